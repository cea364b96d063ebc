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
vmi_rom(odd -DIODELAY_NOP -DGETTR_TYPE=7)
vmi_rom(major2 -DROM_MAJOR=2)

set(VMI_SEEN --expect "VMI: Found orvane test hypervisor, API version 3.0, ROM version 1.2\n"
  --expect "Reserving virtual address space above 0xff800000\n")
if(EXISTS ${BUSYBOX})
  # User space too: every system call returns through the ROM's iret or
  # sysexit, and page tables are written through its SetPxE.
  boot_test(vmi_rom
    --append "${EARLY} selftest=vmi" --smp 2 --initrd ${IRD}/busybox.cpio.gz
    --qemu-arg=-option-rom --qemu-arg=${VMIROMS}/full.rom --until-panic --timeout 150 --selftest vmi
    ${VMI_SEEN} --expect "Brought up 2 CPUs" --expect "Booting paravirtualized kernel on vmi\n"
    --expect "bb: big sort\n300000\n" --expect "bb: done\n" --reject "Oops" --reject "segfault")
endif()
boot_test(vmi_disable_tsc
  --append "${EARLY} selftest=vmi vmi=disable_tsc"
  --qemu-arg=-option-rom --qemu-arg=${VMIROMS}/full.rom --until-panic --timeout 100 --selftest vmi
  ${VMI_SEEN} --reject "Oops")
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
  --qemu-arg=-icount --qemu-arg=shift=0,sleep=off --qemu-arg=-option-rom --qemu-arg=${VMIROMS}/full.rom
  --expect "bench vmi: start\n"
  --expect-re "bench vmi null call int80: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench vmi null call sysenter: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench vmi process switch: [0-9]+ ops"
  --expect "bench vmi: done\n")
set_tests_properties(boot.bench_vmi PROPERTIES LABELS bench)
