# CD images: a Rock Ridge and Joliet image recorded by the host's xorriso
# (tests/boot/make_iso.py) on /dev/ram0 with 2048-byte sectors, through
# each of its trees against the host's views, the mount options, and
# damaged copies that must never bring the kernel down; files recorded
# through xorriso's zisofs filter, read inflated, as stored with
# "nocompress", and as stored when their block size is out of range; a
# hand-made image with a file in three extents and hidden and associated
# files; on RAM disks of 4096-byte blocks the image is refused for its
# 2048-byte zones.
set(ISO_DIR ${IRD}/iso)
set(ISO_OUT ${ISO_DIR}/rr.iso ${ISO_DIR}/rr.txt ${ISO_DIR}/joliet_utf8.txt ${ISO_DIR}/joliet_cp437.txt
  ${ISO_DIR}/plain.txt)
add_custom_command(OUTPUT ${ISO_OUT}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_iso.py tree ${ISO_DIR}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_iso.py)
set(ZISO_OUT ${ISO_DIR}/z.iso ${ISO_DIR}/z.txt ${ISO_DIR}/z_shift.txt)
add_custom_command(OUTPUT ${ZISO_OUT}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_iso.py zisofs ${ISO_DIR}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_iso.py)
add_custom_command(OUTPUT ${ISO_DIR}/multi.iso ${ISO_DIR}/multi.txt
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_iso.py craft ${ISO_DIR}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_iso.py)
add_custom_command(OUTPUT ${ISO_DIR}/fuzz.txt
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_iso.py fuzz ${ISO_DIR}/rr.iso ${ISO_DIR}/fuzz.txt 60
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_iso.py ${ISO_DIR}/rr.iso)
set(iso_entries)
foreach(f rr.iso rr.txt joliet_utf8.txt joliet_cp437.txt plain.txt fuzz.txt z.iso z.txt z_shift.txt multi.iso multi.txt)
  list(APPEND iso_entries "file /iso/${f} 0644 0 0 ${ISO_DIR}/${f}")
endforeach()
debian_initrd(iso9660 APPLETS sh echo mkdir mount umount mknod dd find sort stat readlink md5sum cut grep diff
  ls wc cat touch printf od tr blockdev
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "dir /iso 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  ${iso_entries} "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/iso9660.sh"
  DEPENDS ${ISO_OUT} ${ZISO_OUT} ${ISO_DIR}/fuzz.txt ${ISO_DIR}/multi.iso ${ISO_DIR}/multi.txt)
boot_test(iso9660_ramdisk
  --append "${EARLY} ramdisk_blocksize=2048" --initrd ${IRD}/iso9660.cpio.gz --memory 128
  --until-panic --timeout 200
  --expect "iso: mounted\n" --expect "iso: read-only mount\n" --expect "iso: rock ridge equal\n"
  --expect-re "^iso: statfs 9660 2048 [0-9]+ 0$"
  --expect "iso: create refused\n"
  --expect "iso: joliet utf8 equal\n" --expect "iso: joliet relaxed iso9660 hello -r-xr-xr-x\n"
  --expect "iso: joliet cp437 equal\n" --expect "iso: plain names equal\n"
  --expect "iso: plain owner -r--r--r-- 7 8\n" --expect "iso: strict case\n"
  --expect-re "^iso: stored README.TXT.1$"
  --expect "iso: bogus refused\n" --expect "iso: session=100 refused\n" --expect "iso: block=4096 refused\n"
  --expect "iso: block=3000 refused\n" --expect "iso: iocharset=nosuch refused\n"
  --expect "iso: options accepted\n"
  --expect "iso: multi-extent equal\n" --expect "iso: listed assoc.txt hidden.txt three.bin\n"
  --expect "iso: hide three.bin\n" --expect "iso: default hidden.txt three.bin\n"
  --expect "iso: zisofs equal\n" --expect "iso: nocompress 37e45396c9dbd607 4 15\n"
  --expect "isofs: Can't handle ZF block size of 2^18\n" --expect "iso: shift 18 stored 37e45396c9dbd607\n"
  --expect "iso: fuzz 60 cases" --expect "iso: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Bad page" --reject "segfault")
boot_test(iso9660_testdisk
  --append "${EARLY} testdisk=4096" --initrd ${IRD}/iso9660.cpio.gz --memory 128
  --until-panic --timeout 120
  --expect "iso: test disk mounted\n" --expect "iso: test disk rock ridge equal\n" --expect "iso: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "segfault")
boot_test(iso9660_4k_blocks
  --append "${EARLY}" --initrd ${IRD}/iso9660.cpio.gz --memory 128
  --until-panic --timeout 120
  --expect "ISOFS: Logical zone size(2048) < hardware blocksize(4096)\n"
  --expect "iso: 4096-byte blocks refused\n" --expect "iso: blank disk refused\n" --expect "iso: done\n"
  --reject "bread failed" --reject "out-of-range block" --reject "__find_get_block_slow"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "segfault")

# The iso9660 benchmark: both images in the initrd, copied to RAM disks.
busybox_initrd(isobench ENTRIES "dir /iso 0755 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /iso/rr.iso 0644 0 0 ${ISO_DIR}/rr.iso" "file /iso/z.iso 0644 0 0 ${ISO_DIR}/z.iso"
  DEPENDS ${ISO_OUT} ${ZISO_OUT})
boot_test(bench_isofs
  --append "${EARLY} bench=isofs ramdisk_blocksize=2048" --initrd ${IRD}/isobench.cpio.gz
  --log ${BENCH_LOGS}/isofs.log --memory 512 --until-panic --timeout 300
  ${BENCH_QEMU}
  --expect "bench isofs: start\n"
  --expect-re "bench isofs read 4KB cached: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench isofs zisofs inflate: [0-9.]+ bytes per instruction"
  --expect "bench isofs: done\n" --reject "bench isofs: no")
set_tests_properties(boot.bench_isofs PROPERTIES LABELS bench)
