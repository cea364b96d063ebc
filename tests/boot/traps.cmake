# Kernel faults: the oops report of a divide error, a BUG() and a bad kernel
# pointer, each survived through the self-tests' recovery point and naming
# the function it happened in and the callers on the stack; warnings;
# user-memory copies on bad addresses; and the normal end of an oops of the
# boot task.
boot_test(traps_oops
  --append "${EARLY} selftest=traps"
  --until-panic --timeout 60 --selftest traps
  --expect "divide error: 0000 [#1] SMP \n"
  --expect "Modules linked in:\n"
  --expect "Pid: 0, comm: swapper Not tainted (2.6.24-qsr006.2 #1 qsr006)\n"
  --expect "EIP is at divide_by_zero+0x"
  --expect "Process swapper (pid: 0, veid: 0, ti="
  --expect "Stack: "
  --expect " Call Trace:\n"
  --expect " oops_from+0x"
  --expect " =======================\n"
  --expect "Code: "
  --expect " SS:ESP 0068:"
  --expect " end trace "
  --expect "------------[ cut here ]------------\n"
  --expect "kernel BUG at tests/selftest/traps.cpp:"
  --expect "invalid opcode: 0000 [#2] SMP \n"
  --expect "Pid: 0, comm: swapper Tainted:  G      D (2.6.24-qsr006.2 #1 qsr006)\n"
  --expect "BUG: unable to handle kernel paging request at virtual address "
  --expect "printing eip: "
  --expect "Oops: 0000 [#3] SMP \n"
  --expect "${STOP}"
  --reject "Attempted to kill the idle task")

boot_test(traps_usercopy_warn
  --append "${EARLY} selftest=usercopy,warn"
  --until-panic --timeout 60 --selftest usercopy --selftest warn
  --expect "WARNING: at tests/selftest/traps.cpp:"
  --expect " =======================\n"
  --expect "${STOP}"
  --reject "SMP \n")

boot_test(traps_oops_kills_boot_task
  --append "${EARLY} selftest=oops_fatal oops_fatal_test"
  --until-panic --timeout 60
  --expect "kernel BUG at tests/selftest/traps.cpp:"
  --expect "invalid opcode: 0000 [#1] SMP \n"
  --expect " end trace "
  --expect "Kernel panic - not syncing: Attempted to kill the idle task!")

boot_test(traps_double_fault
  --append "${EARLY} selftest=doublefault doublefault_test"
  --until "esi = " --timeout 60
  --expect "PANIC: double fault, gdt at "
  --expect "double fault, tss at "
  --expect "eip = "
  --expect "eax = ")

# The suite gives the report its own code width, whatever "code_bytes=" says.
boot_test(traps_code_bytes
  --append "${EARLY} selftest=traps code_bytes=4"
  --until-panic --timeout 60 --selftest traps)
