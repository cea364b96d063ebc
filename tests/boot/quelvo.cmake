# The kernel as a quelvo guest, inside the project's test host (tests/quelvo):
# a multiboot program that loads the image and its initrd as modules, runs
# the kernel at privilege level 1 and serves its hypercalls, with the
# guest's console on the serial port.
set(QUELVO_SRC ${KROOT}/tests/quelvo)
set(QUELVO_HOST ${CMAKE_CURRENT_BINARY_DIR}/quelvo/host.bin)
add_custom_command(OUTPUT ${QUELVO_HOST}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/quelvo
  COMMAND ${CMAKE_CXX_COMPILER} -m32 -march=i686 -O2 -ffreestanding -fno-pic -fno-pie -fno-stack-protector
    -fno-exceptions -fno-rtti -fno-delete-null-pointer-checks -fno-asynchronous-unwind-tables -mgeneral-regs-only -std=gnu++20 -Wall -Wextra -Werror
    -nostdlib -static -Wl,--build-id=none -Wl,-T,${QUELVO_SRC}/host.lds
    ${QUELVO_SRC}/host.S ${QUELVO_SRC}/host.cpp -lgcc -o ${CMAKE_CURRENT_BINARY_DIR}/quelvo/host.elf
  COMMAND ${CMAKE_OBJCOPY} -O binary ${CMAKE_CURRENT_BINARY_DIR}/quelvo/host.elf ${QUELVO_HOST}
  DEPENDS ${QUELVO_SRC}/host.S ${QUELVO_SRC}/host.cpp ${QUELVO_SRC}/host.lds)
add_custom_target(quelvo_host ALL DEPENDS ${QUELVO_HOST})
set(QUELVO_BOOT --kernel ${QUELVO_HOST} --memory 256)

busybox_initrd(quelvo APPLETS sh echo mkdir cat sed seq sort tail poweroff
  ENTRIES "dir /bin 0755 0 0" "dir /tmp 1777 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/quelvo.sh")
# Then a power-off, which the host carries out: QEMU leaves. Guest time
# counts instructions, so that msleep's bounds hold on a loaded machine.
boot_test(quelvo_guest
  ${QUELVO_BOOT} --initrd ${ORVANE_IMAGE},${IRD}/quelvo.cpio.gz --append "console=hvc0 selftest=quelvo,msleep"
  --qemu-arg=-icount --qemu-arg=shift=4,sleep=off --timeout 150 --selftest quelvo --selftest msleep
  --expect "quelvo host: guest of 124 MB"
  --expect "QUELVO: 0000000000000000 - 0000000007c00000 (usable)"
  --expect "Kernel command line: console=hvc0 selftest=quelvo,msleep\n"
  --expect "Booting paravirtualized kernel on quelvo\n"
  --expect "Time: quelvo clocksource has been installed."
  # Line by line: a kernel message may come between two of the shell's.
  --expect "in the guest: start\n" --expect "one 2 three\n" --expect "loop a\n" --expect "loop b\n"
  --expect "loop c\n" --expect "300000\n" --expect "in the guest: done"
  --expect "quelvo host: guest stops: Power down\n"
  --reject "Oops" --reject "segfault" --reject "small delta")
# Without a root file system the guest panics: the crash call carries the
# message to the host, which stops.
boot_test(quelvo_panic
  ${QUELVO_BOOT} --initrd ${ORVANE_IMAGE} --append "console=hvc0" --timeout 150
  --expect "Kernel panic - not syncing: VFS: Unable to mount root fs"
  --expect "quelvo host: guest stops: VFS: Unable to mount root fs on unknown-block(0,0)"
  --reject "Oops")

# The user-mode costs in the guest, in guest time (make bench).
boot_test(bench_quelvo
  ${QUELVO_BOOT} --initrd ${ORVANE_IMAGE} --append "console=hvc0 bench=quelvo" --log ${BENCH_LOGS}/quelvo.log
  --until-panic --timeout 240 ${BENCH_QEMU}
  --expect "bench quelvo: start\n"
  --expect-re "bench quelvo null call int80: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench quelvo anonymous fault: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench quelvo process switch: [0-9]+ ops"
  --expect "bench quelvo: done\n")
set_tests_properties(boot.bench_quelvo PROPERTIES LABELS bench)
