# Kexec with Debian's kexec-tools: the kernel restarts itself without the
# firmware (kexec -l, kexec -e), and a crash kernel loaded with kexec -p
# into the region crashkernel= keeps is entered by SysRq "c" and finds the
# crashed kernel's notes and memory in /proc/vmcore. Both kernels of each
# boot run self-tests of their own.
# kexec-tools jumps to the image's ELF entry as it stands, with paging off;
# the archive's copies are the images without their debugging sections.
set(KX ${CMAKE_CURRENT_BINARY_DIR}/kexec)
add_custom_command(OUTPUT ${KX}/orvane ${KX}/orvane-kdump
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KX}
  COMMAND objcopy --strip-debug ${ORVANE_IMAGE} ${KX}/orvane
  COMMAND objcopy --strip-debug ${ORVANE_KBUILD}/orvane-kdump ${KX}/orvane-kdump
  DEPENDS ${ORVANE_IMAGE} ${ORVANE_KBUILD}/orvane-kdump)
set(KX_ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/mem 0600 0 0 c 1 1"
  "dir /proc 0755 0 0" "dir /sys 0755 0 0" "dir /boot 0755 0 0" "dir /bin 0755 0 0")
set(KX_REJECT --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Unable to handle")

# The second kernel gets the first one's console options and its own
# self-test (and no crash region, so the test takes the other branch).
debian_initrd(kexec_reboot PROGRAMS /sbin/kexec APPLETS sh mount echo cat
  ENTRIES ${KX_ENTRIES} "file /boot/orvane 0644 0 0 ${KX}/orvane"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/kexec_reboot.sh"
  DEPENDS ${KX}/orvane)
boot_test(kexec_reboot
  --append "${EARLY} console=ttyS0 crashkernel=64M@16M selftest=kexec" --initrd ${IRD}/kexec_reboot.cpio.gz
  --memory 256 --until-panic --timeout 180 --selftest kexec
  --expect "Reserving 64MB of memory at 16MB for crashkernel (System RAM: "
  --expect "selftest kexec: done" --expect "kx: loaded 1\n" --expect "Starting new kernel\n"
  --expect "Kavix version" --expect "Kernel command line: ${EARLY} console=ttyS0 selftest=kexec second\n"
  --expect "selftest kexec: done" --expect "${STOP}"
  --reject "kx: still here" ${KX_REJECT})

# The crash kernel is the image linked at 16 MB; the header tool stands in
# for the loader's crash-dump headers, which kexec-tools makes for bzImage
# kernels only.
debian_initrd(kexec_crash PROGRAMS /sbin/kexec APPLETS sh mount echo cat grep
  ENTRIES ${KX_ENTRIES} "nod /dev/kmsg 0600 0 0 c 1 11" "file /boot/orvane-kdump 0644 0 0 ${KX}/orvane-kdump"
    "file /bin/mkelfcore 0755 0 0 ${ORVANE_KBUILD}/user/mkelfcore"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/kexec_crash.sh"
  DEPENDS ${KX}/orvane-kdump ${ORVANE_KBUILD}/user/mkelfcore)
boot_test(kexec_crash
  --append "${EARLY} console=ttyS0 crashkernel=64M@16M" --initrd ${IRD}/kexec_crash.cpio.gz
  --memory 256 --smp 2 --until-panic --timeout 180 --selftest kdump
  --expect "mkelfcore: " --expect "kx: crash loaded 1\n" --expect "Trigger a crashdump\n"
  --expect "Kavix version" --expect "kdump: pattern found\n" --expect "${STOP}"
  --reject "kx: still here" ${KX_REJECT})

# make bench: a cold boot to the "Memory:" line and kexec -e to the second
# kernel's, in guest instructions (-icount shift=0) from the printk stamps;
# the jump skips the firmware, so it must not cost more than the cold boot.
# The run stops just after the second kernel's "Memory:" line.
debian_initrd(kexec_bench PROGRAMS /sbin/kexec APPLETS sh mount echo
  ENTRIES ${KX_ENTRIES} "file /boot/orvane 0644 0 0 ${KX}/orvane"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/kexec_bench.sh"
  DEPENDS ${KX}/orvane)
list(JOIN BENCH_QEMU " " KX_BENCH_QEMU) # one shell command line
add_test(NAME boot.bench_kexec COMMAND sh -c "${Python3_EXECUTABLE} ${KROOT}/scripts/boottest.py --kernel ${ORVANE_IMAGE} \
--append '${EARLY} console=ttyS0 printk.time=1' --initrd ${IRD}/kexec_bench.cpio.gz --memory 256 \
${KX_BENCH_QEMU} --log ${BENCH_LOGS}/kexec.log --until 'Calibrating delay loop (skipped)' --timeout 180 \
--expect 'Starting new kernel' --expect 'Memory:' --reject 'kx: still here' \
&& ${Python3_EXECUTABLE} ${KROOT}/scripts/bench.py kexec ${BENCH_LOGS}/kexec.log")
set_tests_properties(boot.bench_kexec PROPERTIES TIMEOUT 240 LABELS bench)
