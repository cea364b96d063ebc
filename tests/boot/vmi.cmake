# The kernel on a VMI ROM of the project's own (tests/vmi): QEMU's firmware
# places it in the option-ROM area, the kernel finds it, takes its routines
# and patches its call sites; the self-test checks every patched site and
# slot against the ROM's lookup. Variants: a ROM reporting IODelay as a
# no-op and GetTR with an unknown relocation type, and one of the wrong API
# version, which leaves the kernel native.
set(VMIROMS ${CMAKE_CURRENT_BINARY_DIR}/vmiroms)
set(VMISRC ${KROOT}/tests/vmi)
function(vmi_rom name)
  add_custom_command(OUTPUT ${VMIROMS}/${name}.rom
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VMIROMS}
    COMMAND ${CMAKE_C_COMPILER} -m32 -c ${ARGN} ${VMISRC}/vmirom.S -o ${VMIROMS}/${name}.o
    COMMAND ${CMAKE_OBJCOPY} -O binary -j .text ${VMIROMS}/${name}.o ${VMIROMS}/${name}.raw
    COMMAND ${Python3_EXECUTABLE} ${VMISRC}/vmirom.py ${VMIROMS}/${name}.raw ${VMIROMS}/${name}.rom
    DEPENDS ${VMISRC}/vmirom.S ${VMISRC}/vmirom.py)
  add_custom_target(vmirom_${name} ALL DEPENDS ${VMIROMS}/${name}.rom)
endfunction()
vmi_rom(full)
vmi_rom(timer -DTIMER)
vmi_rom(odd -DIODELAY_NOP -DGETTR_TYPE=7)
vmi_rom(major2 -DROM_MAJOR=2)

set(VMI_SEEN --expect "VMI: Found orvane test hypervisor, API version 3.0, ROM version 1.2\n"
  --expect "Reserving virtual address space above 0xff800000\n")
# User space too: every system call returns through the ROM's iret or
# sysexit, and page tables are written through its SetPxE.
busybox_initrd(vmi APPLETS sh echo mkdir cat sed seq sort tail sleep
  ENTRIES "dir /bin 0755 0 0" "dir /tmp 1777 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/vmi.sh")
boot_test(vmi_rom
  --append "${EARLY} selftest=vmi" --smp 2 --initrd ${IRD}/vmi.cpio.gz
  --qemu-arg=-option-rom --qemu-arg=${VMIROMS}/full.rom --until "on the rom: done" --timeout 150 --selftest vmi
  ${VMI_SEEN} --expect "Brought up 2 CPUs" --expect "Booting paravirtualized kernel on vmi\n"
  # Line by line: a kernel message may come between two of the shell's.
  --expect "on the rom: start\n" --expect "one 2 three\n" --expect "loop a\n" --expect "loop b\n"
  --expect "loop c\n" --expect "300000\n" --expect "on the rom: done"
  --reject "Oops" --reject "segfault" --reject "vmi: registering clock")
# The ROM's timer at two CPUs: a clock-event device per CPU on its APIC
# timer, the ROM's counter as the clock source; the self-test checks each
# CPU ticks, and msleep's that sleeps last.
boot_test(vmi_timer
  --append "${EARLY} selftest=vmi,msleep" --smp 2 --qemu-arg=-option-rom --qemu-arg=${VMIROMS}/timer.rom
  --qemu-arg=-icount --qemu-arg=shift=4,sleep=off --until-panic --timeout 150 --selftest vmi --selftest msleep
  ${VMI_SEEN} --expect "vmi: registering clock event vmi-timer. mult=4194304 shift=22\n"
  --expect "vmi: registering clock event vmi-timer. mult=4194304 shift=22\n" --expect "Brought up 2 CPUs"
  --expect "vmi: registering clock source khz=1000000\n" --expect "Time: vmi-timer clocksource has been installed."
  --reject "Oops")
# Options: the TSC hidden, and the ROM's timer declined.
boot_test(vmi_options
  --append "${EARLY} selftest=vmi vmi=disable_tsc vmi=disable_timer"
  --qemu-arg=-option-rom --qemu-arg=${VMIROMS}/timer.rom --until-panic --timeout 100 --selftest vmi
  ${VMI_SEEN} --reject "vmi: registering clock" --reject "Oops")
boot_test(vmi_odd_relocations
  --append "${EARLY} selftest=vmi"
  --qemu-arg=-option-rom --qemu-arg=${VMIROMS}/odd.rom --until-panic --timeout 100 --selftest vmi
  ${VMI_SEEN} --expect "VMI: Unknown relocation type 7 for GetTR\n" --reject "Oops")
boot_test(vmi_wrong_version
  --append "${EARLY}" --qemu-arg=-option-rom --qemu-arg=${VMIROMS}/major2.rom --until-panic --timeout 100
  --expect "VMI: Found mismatched rom version 2.0\n" --expect "Booting paravirtualized kernel on bare hardware\n"
  --reject "Reserving virtual address space" --reject "Oops")

# The user-mode costs on the ROM, in guest time (make bench).
boot_test(bench_vmi
  --append "${EARLY} bench=vmi" --log ${BENCH_LOGS}/vmi.log --memory 512 --until-panic --timeout 240
  ${BENCH_QEMU} --qemu-arg=-option-rom --qemu-arg=${VMIROMS}/full.rom
  --expect "bench vmi: start\n"
  --expect-re "bench vmi null call int80: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench vmi null call sysenter: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench vmi process switch: [0-9]+ ops"
  --expect "bench vmi: done\n")
set_tests_properties(boot.bench_vmi PROPERTIES LABELS bench)
