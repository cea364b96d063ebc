# Debian's busybox with /sys mounted: class devices read for their numbers,
# nodes made from them, and a shell-script uevent helper recording the
# events it is run with. Skipped without busybox.
set(BUSYBOX "/var/cache/orvane/busybox" CACHE FILEPATH "Debian's busybox-static for i386")
set(IRD ${CMAKE_CURRENT_BINARY_DIR}/initrds)
if(EXISTS ${BUSYBOX})
  set(SYSFS_APPLETS sh cat mount mknod grep echo sleep sort test)
  set(SYSFS_ENTRIES "dir /bin 0755 0 0" "dir /tmp 1777 0 0" "dir /dev 0755 0 0" "dir /sys 0755 0 0"
    "nod /dev/console 0600 0 0 c 5 1" "file /bin/busybox 0755 0 0 ${BUSYBOX}"
    "file /bin/record 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/uevent_record.sh"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/busybox_sysfs.sh")
  foreach(a ${SYSFS_APPLETS})
    list(APPEND SYSFS_ENTRIES "slink /bin/${a} busybox 0777 0 0")
  endforeach()
  add_custom_command(OUTPUT ${IRD}/sysfs.cpio.gz
    COMMAND ${Python3_EXECUTABLE} ${KROOT}/scripts/gen_initramfs.py ${IRD}/sysfs.cpio.gz --gzip ${SYSFS_ENTRIES}
    DEPENDS ${KROOT}/scripts/gen_initramfs.py ${CMAKE_CURRENT_SOURCE_DIR}/busybox_sysfs.sh
      ${CMAKE_CURRENT_SOURCE_DIR}/uevent_record.sh ${BUSYBOX})
  add_custom_target(sysfs_initrd ALL DEPENDS ${IRD}/sysfs.cpio.gz)
  boot_test(busybox_sysfs
    --append "${EARLY} console=ttyS0" --initrd ${IRD}/sysfs.cpio.gz --until-panic --timeout 120
    --expect "sysfs: start\n" --expect "mem/null 1:3\n" --expect "mem/zero 1:5\n" --expect "tty/ttyS0 4:64\n"
    --expect "tty/ptmx 5:2\n" --expect "tty/console 5:1\n"
    --expect "0\n" --expect "MAJOR=4\n"
    --expect "sysfs: /dev/null takes writes\n" --expect "sysfs: /dev/ptmx made\n" --expect "/bin/record\n"
    --expect "event mem add /class/mem/zero\n" --expect "event tty change /class/tty/ttyS1\n"
    --expect "sysfs: done\n"
    --reject "Oops" --reject "kernel BUG at" --reject "segfault" --reject "sysfs: not mounted"
    --reject "No such file")
else()
  add_test(NAME boot.busybox_sysfs COMMAND sh -c "echo 'busybox not fetched (${BUSYBOX})'; exit 77")
  set_tests_properties(boot.busybox_sysfs PROPERTIES SKIP_RETURN_CODE 77)
endif()
