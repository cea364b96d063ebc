# /proc/vmcore in a crash kernel: QEMU puts the memory a crashed kernel would
# leave (headers, notes, load segments; see make_vmcore.py) at 64 MB, which
# the command line keeps out of the kernel's memory map, and elfcorehdr=
# names one of the headers there. A bad header leaves the file empty with the
# two warnings; without elfcorehdr= the file is empty and silent.
set(VMC ${CMAKE_CURRENT_BINARY_DIR}/vmcore)
add_custom_command(OUTPUT ${VMC}/oldmem.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VMC}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_vmcore.py ${VMC}/oldmem.bin
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_vmcore.py)
add_custom_target(vmcore_oldmem ALL DEPENDS ${VMC}/oldmem.bin)

set(VMC_MAP "memmap=exactmap memmap=640K@0 memmap=63M@1M memmap=64K$64M memmap=190M@65M")
set(VMC_LOAD --qemu-arg=-device --qemu-arg=loader,file=${VMC}/oldmem.bin,addr=0x4000000,force-raw=on)
set(VMC_REJECT --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops")

foreach(case "32;0x4000000" "64;0x400d000")
  list(GET case 0 class)
  list(GET case 1 addr)
  boot_test(vmcore_elf${class}
    --append "${EARLY} ${VMC_MAP} elfcorehdr=${addr} selftest=vmcore vmcore_expect=${class}"
    ${VMC_LOAD} --until-panic --timeout 120 --selftest vmcore
    --reject "Kdump: vmcore not initialized" ${VMC_REJECT})
endforeach()

boot_test(vmcore_oversized_note
  --append "${EARLY} ${VMC_MAP} elfcorehdr=0x400c000 selftest=vmcore vmcore_expect=note"
  ${VMC_LOAD} --until-panic --timeout 120 --selftest vmcore
  --reject "Kdump: vmcore not initialized" ${VMC_REJECT})
boot_test(vmcore_no_magic
  --append "${EARLY} ${VMC_MAP} elfcorehdr=0x400e000 selftest=vmcore vmcore_expect=bad"
  ${VMC_LOAD} --until-panic --timeout 120 --selftest vmcore
  --expect "Warning: Core image elf header not found\n" --expect "Kdump: vmcore not initialized\n" ${VMC_REJECT})
boot_test(vmcore_class3
  --append "${EARLY} ${VMC_MAP} elfcorehdr=0x400f000 selftest=vmcore vmcore_expect=bad"
  ${VMC_LOAD} --until-panic --timeout 120 --selftest vmcore
  --expect "Warning: Core image elf header is not sane\n" --expect "Kdump: vmcore not initialized\n" ${VMC_REJECT})
boot_test(vmcore_none
  --append "${EARLY} selftest=vmcore vmcore_expect=none"
  --until-panic --timeout 120 --selftest vmcore
  --reject "Kdump:" --reject "Core image" ${VMC_REJECT})
