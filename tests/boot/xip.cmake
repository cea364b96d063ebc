# Execute-in-place files: a tbfs image on the test disk in memory reserved
# at boot, mounted "xip" (a RAM disk, whose pages are not all in place, is
# refused), driven by tests/user/helper_xip.cpp.
set(XIP_DATA ${IRD}/xip_data)
set(XIP_HOLES ${IRD}/xip_holes)
add_custom_command(OUTPUT ${XIP_DATA} ${XIP_HOLES}
  COMMAND ${Python3_EXECUTABLE} -c "open('${XIP_DATA}', 'wb').write(bytes((i * 7 + i // 4096 + 1) & 255 for i in range(3 * 4096))); open('${XIP_HOLES}', 'wb').write(b'A' * 4096 + bytes(4096) + b'B' * 4096)" VERBATIM)
tbfs_image(xip GZIP ENTRIES "dir /bin 0755 0 0" "file /data 0644 0 0 ${XIP_DATA}" "file /holes 0644 0 0 ${XIP_HOLES}"
  "room /room 0644 0 0 8192" DEPENDS ${XIP_DATA} ${XIP_HOLES})
busybox_initrd(xip APPLETS sh echo mkdir mount umount mknod gunzip sync
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /bin/helper_xip 0755 0 0 ${ORVANE_KBUILD}/user/helper_xip"
  "file /xip.tbfs.gz 0644 0 0 ${IRD}/xip.tbfs.gz"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/xip.sh"
  DEPENDS ${ORVANE_KBUILD}/user/helper_xip ${IRD}/xip.tbfs.gz)
boot_test(xip
  --append "${EARLY} memmap=16M$32M testdisk=16384@32M" --initrd ${IRD}/xip.cpio.gz --memory 96
  --until-panic --timeout 120
  --expect "tbfs: ram0 cannot execute in place\n" --expect "xip: RAM disk refused\n"
  --expect "xip: mounted\n"
  --expect-re "helper_xip: [0-9]+ passed, 0 failed"
  --expect "xip: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Bad page")
