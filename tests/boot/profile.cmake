# Kernel profiling: the self-test with profile=2 and without profiling, the
# refused sleep profiling, and util-linux's readprofile with the image's
# System.map.
boot_test(profile_selftest
  --append "${EARLY} profile=2 selftest=profile" --until-panic --timeout 90 --selftest profile
  --expect "kernel profiling enabled (shift: 2)\n" --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
boot_test(profile_off_selftest
  --append "${EARLY} profile=sleep selftest=profile" --until-panic --timeout 90 --selftest profile
  --expect "kernel sleep profiling requires scheduler statistics\n" --reject "profiling enabled"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")

debian_initrd(readprofile PROGRAMS /usr/sbin/readprofile APPLETS sh mount echo dd sort head tail
  ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/zero 0666 0 0 c 1 5"
    "nod /dev/null 0666 0 0 c 1 3" "dir /proc 0755 0 0" "dir /boot 0755 0 0"
    "file /boot/System.map 0644 0 0 ${ORVANE_KBUILD}/System.map"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/profile.sh"
  DEPENDS ${ORVANE_KBUILD}/System.map)
boot_test(profile_readprofile
  --append "${EARLY} console=ttyS0 profile=2" --initrd ${IRD}/readprofile.cpio.gz --until "rp: done" --timeout 90
  --expect "rp: reset 0\n" --expect-re "^ +[0-9]+ total +[0-9.]+$" --expect "rp: busiest __clear_user\n"
  --expect "Sampling_step: 4\n" --reject "Oops" --reject "kernel BUG at")
