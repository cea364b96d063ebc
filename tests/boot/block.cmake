# The block layer on a test disk: queue defaults and attributes, request
# allocation, merging under noop and deadline, page limits, partial
# completion, deadline's order, barrier sequences and refused bios.
boot_test(blkqueue_selftest
  --append "${EARLY} selftest=blkqueue"
  --until-panic --timeout 120 --selftest blkqueue
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")

# Requests finished on a processor that goes off line before its block
# softirq runs complete on a live one.
boot_test(blkcpu_selftest
  --append "${EARLY} selftest=blkcpu" --smp 2
  --until-panic --timeout 120 --selftest blkcpu --reject ", 1 skipped"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")

# Disks and block devices on a registered test disk: majors, the /proc and
# /sys views, a partition's bio remapped and counted, opens of missing
# partitions, claims, block sizes, refused rescans and disk deletion.
boot_test(blkdisk_selftest
  --append "${EARLY} selftest=blkdisk"
  --until-panic --timeout 120 --selftest blkdisk
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")

# The RAM disk through a device file: zeros, data through the page cache
# and bios, the size and sector ioctls, the end of the disk and flushing.
boot_test(ramdisk_selftest
  --append "${EARLY} selftest=ramdisk"
  --until-panic --timeout 120 --selftest ramdisk
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")

# root= names over registered disks, the numeric forms, and the names
# that give no device.
boot_test(rootdev_selftest
  --append "${EARLY} selftest=rootdev"
  --until-panic --timeout 120 --selftest rootdev
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops")

# Root mounting: a root= naming no disk cannot be opened by the block file
# system and ends in the partition list and the panic; with rootwait the
# kernel waits for it instead.
boot_test(root_bad_name
  --append "${EARLY} root=/dev/sdz1" --until-panic --timeout 60
  --expect-re "^VFS: Cannot open root device .sdz1. or unknown-block\\(0,0\\)$"
  --expect " here are the available partitions:\n"
  --expect "${STOP}")
boot_test(root_wait
  --append "${EARLY} root=/dev/sdz1 rootwait" --until "Waiting for root device /dev/sdz1..."
  --still-running --timeout 60 --reject "Kernel panic")

# RAM-disk images given as an initrd: found at block 0, loaded into
# /dev/ram0 (which then is the root to mount), refused when cut short, too
# big or unknown, and left alone with noinitrd.
boot_test(initrd_romfs_image
  --append "${EARLY} root=/dev/ram0" --initrd ${IRD}/romfs.img --until-panic --timeout 60
  --expect "RAMDISK: romfs filesystem found at block 0\n"
  --expect "RAMDISK: Loading 4KiB [1 disk] into ram disk... "
  --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(1,0)")
boot_test(initrd_gzip_image
  --append "${EARLY} root=/dev/ram0" --initrd ${IRD}/gzip.img --until-panic --timeout 60
  --expect "RAMDISK: Compressed image found at block 0\n"
  --reject "RAMDISK: ran out of compressed data" --reject "crc error"
  --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(1,0)")
boot_test(initrd_gzip_cut
  --append "${EARLY} root=/dev/ram0" --initrd ${IRD}/gzip_cut.img --until-panic --timeout 60
  --expect "RAMDISK: Compressed image found at block 0\n" --expect "RAMDISK: ran out of compressed data\n"
  --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(1,0)"
  --reject "Oops" --reject "kernel BUG at")
boot_test(initrd_too_big
  --append "${EARLY}" --initrd ${IRD}/romfs_big.img --until-panic --timeout 60
  --expect "RAMDISK: image too big! (32768KiB/16384KiB)\n" --expect "${STOP}")
boot_test(initrd_unknown_image
  --append "${EARLY}" --initrd ${IRD}/notcpio.img --until-panic --timeout 60
  --expect "RAMDISK: Couldn't find valid RAM disk image starting at 0.\n" --expect "${STOP}")
boot_test(initrd_noinitrd
  --append "${EARLY} noinitrd root=/dev/ram0" --initrd ${IRD}/romfs.img --until-panic --timeout 60
  --reject "RAMDISK: romfs" --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(1,0)")

# Debian's busybox on the RAM disks: blockdev's queries, dd through the
# page cache, the end of the disk, flushing and the read-only state.
debian_initrd(busybox_blk APPLETS sh echo mkdir mount mknod blockdev dd md5sum printf head grep cat
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/busybox_blk.sh")
boot_test(busybox_blockdev
  --append "${EARLY}" --initrd ${IRD}/busybox_blk.cpio.gz --until-panic --timeout 120
  --expect "bbk: start\n" --expect "bbk: sizes 16777216 32768 4096 4096 0\n"
  --expect "bbk: zeros 620f0b67a91f7f74151bc5be745b7110  -\n" --expect "bbk: back block-layer-hello\n"
  --expect "bbk: past the end refused\n" --expect "bbk: flushed\n"
  --expect "bbk: after flush bf619eac0cdf3f68d496ea9344137e8b  -\n" --expect "bbk: ro 1\n"
  --expect "bbk: read-only refused\n" --expect "bbk: sys 32768 1:0 1\n" --expect "bbk: diskstats\n"
  --expect "  1 ramdisk\n" --expect "bbk: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault")

# A RAM-disk sector size that is no power of two from 512 to 4096 goes
# back to the default, 4096.
boot_test(ramdisk_bad_blocksize
  --append "${EARLY} ramdisk_blocksize=3000" --until-panic --timeout 60
  --expect "RAMDISK: wrong blocksize 3000, reverting to defaults\n"
  --expect "RAMDISK driver initialized: 16 RAM disks of 16384K size 4096 blocksize\n")

# tbfs images (tests/boot/make_tbfs.py) holding busybox with APPLETS and
# the ENTRIES: ${IRD}/NAME.tbfs, or NAME.tbfs.gz when GZIP is given.
function(tbfs_image name)
  cmake_parse_arguments(TB "GZIP" "" "APPLETS;ENTRIES;DEPENDS" ${ARGN})
  set(entries ${TB_ENTRIES} "file /bin/busybox 0755 0 0 ${BUSYBOX}")
  foreach(a ${TB_APPLETS})
    list(APPEND entries "slink /bin/${a} busybox 0777 0 0")
  endforeach()
  set(inputs ${CMAKE_CURRENT_SOURCE_DIR}/make_tbfs.py ${BUSYBOX_DEPENDS} ${TB_DEPENDS})
  foreach(e ${entries})
    if(e MATCHES "^file [^ ]+ [0-7]+ [0-9]+ [0-9]+ (.+)$")
      list(APPEND inputs ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(out ${IRD}/${name}.tbfs)
  set(opts)
  if(TB_GZIP)
    set(out ${out}.gz)
    set(opts --gzip)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_tbfs.py ${out} ${opts} ${entries}
    DEPENDS ${inputs})
  add_custom_target(${name}_tbfs ALL DEPENDS ${out})
endfunction()

# A file with a hole of two blocks between data, and a short tail.
set(TBFS_HOLES ${IRD}/tbfs_holes)
add_custom_command(OUTPUT ${TBFS_HOLES}
  COMMAND ${Python3_EXECUTABLE} -c "open('${TBFS_HOLES}', 'wb').write(b'a' * 4096 + bytes(8192) + b'b' * 100)" VERBATIM)
set(TBFS_HOLES_MD5 adbc4c8b2bdd489dd1a5f21e2f3b845b)
set(TBFS_ROOT_ENTRIES "dir /bin 0755 0 0" "dir /sbin 0755 0 0" "dir /etc 0755 0 0" "dir /proc 0755 0 0"
  "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
  "nod /dev/ram0 0600 0 0 b 1 0" "file /etc/hello 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/tbfs_hello.txt"
  "file /sbin/init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/tbfs_init.sh" "file /etc/holes 0644 0 0 ${TBFS_HOLES}")
if(EXISTS ${BUSYBOX})
  file(MD5 ${BUSYBOX} BUSYBOX_MD5)
endif()
tbfs_image(tbroot GZIP APPLETS sh echo mount grep sed cat md5sum cut dd blockdev ENTRIES ${TBFS_ROOT_ENTRIES})
# A compressed tbfs image as the initrd with root=/dev/ram0: loaded into
# the RAM disk and mounted as the root, busybox runs as its init.
boot_test(root_ramdisk
  --append "${EARLY} root=/dev/ram0" --initrd ${IRD}/tbroot.tbfs.gz --until-panic --timeout 120
  --expect "RAMDISK: Compressed image found at block 0\n"
  --expect "VFS: Mounted root (tbfs filesystem) readonly.\n"
  --expect "tbroot: up\n" --expect-re "^tbroot: mount /dev/root / tbfs ro"
  --expect "tbroot: hello hello-from-tbfs\n"
  --expect "tbroot: busybox ${BUSYBOX_MD5}\n" --expect "tbroot: direct ${BUSYBOX_MD5}\n"
  --expect "tbroot: holes ${TBFS_HOLES_MD5}\n" --expect "tbroot: holes direct ${TBFS_HOLES_MD5}\n"
  --expect "tbroot: flush refused\n" --expect "tbroot: disk kept\n" --expect "tbroot: done\n"
  --reject "Oops" --reject "kernel BUG at")

# A file system that refuses every mount (-EACCES) is tried once more
# read-only, then the search ends in the panic instead of going round.
boot_test(root_refused
  --append "${EARLY} root=/dev/ram0 rw rootfstype=tbfs rootflags=refuse" --initrd ${IRD}/tbroot.tbfs.gz
  --until-panic --timeout 60
  --expect "tbfs: refused a read-write mount\ntbfs: refused a read-only mount\n"
  --expect "No filesystem could mount root, tried:  tbfs\n"
  --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(1,0)")

# An initrd before the real root: its /kavixrc writes a root image onto the
# boot test disk named by root=, which is mounted once the program exits;
# the initrd then moves to the real root's /initrd, still mounted.
tbfs_image(handroot APPLETS sh echo mount grep sed
  ENTRIES "dir /bin 0755 0 0" "dir /sbin 0755 0 0" "dir /proc 0755 0 0" "dir /initrd 0755 0 0" "dir /dev 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1" "file /sbin/init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/tbfs_handover_init.sh")
tbfs_image(handinit GZIP APPLETS sh echo dd
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
  "nod /dev/tda 0600 0 0 b 240 0" "file /kavixrc 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/tbfs_kavixrc.sh"
  "file /root.tbfs 0644 0 0 ${IRD}/handroot.tbfs")
boot_test(initrd_then_root
  --append "${EARLY} testdisk=8192 root=/dev/tda" --initrd ${IRD}/handinit.tbfs.gz --memory 64
  --until-panic --timeout 120
  --expect "RAMDISK: Compressed image found at block 0\n"
  --expect "initrd: up\n" --expect "initrd: root written\n"
  --expect "Trying to move old root to /initrd ... okay\n"
  --expect "realroot: up\n"
  --expect-re "^realroot: mount /dev/root.old /initrd tbfs "
  --expect-re "^realroot: mount /dev/root / tbfs "
  --expect "realroot: initrd kept\n" --expect "realroot: done\n"
  --reject "Oops" --reject "kernel BUG at")


# Pass-through requests over user and kernel buffers on the test disk.
boot_test(blkmap_selftest
  --append "${EARLY} selftest=blkmap"
  --until-panic --timeout 120 --selftest blkmap
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")

# Debian's blockdev, sfdisk and partx on the RAM disk and on a test disk:
# queries and settings, a table written and read again, partitions deleted
# and added with their uevents, a busy re-read; past 2 TB the 32-bit size
# is refused.
debian_initrd(blkutil PROGRAMS /sbin/blockdev /sbin/sfdisk /usr/bin/partx
  APPLETS sh echo mkdir mount mknod dd head grep cat printf chmod sleep sort sed rm wc
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/blkutil.sh")
boot_test(blkutil_disks
  --append "${EARLY} testdisk=8192" --initrd ${IRD}/blkutil.cpio.gz --memory 64 --until-panic --timeout 120
  --expect "bu: start\n" --expect "bu: ram 16777216 4096 4096\nbu: ram ro 1\nbu: ram rw 0\nbu: ram ra 256\n"
  --expect "bu: ram flushed\nbu: disk 16384 512\n" --expect " tda: tda1 tda2 tda3 < tda5 >\n"
  --expect "bu: sfdisk wrote\nbu: event add /block/tda block 240:0\nbu: event add /block/tda/tda1 block 240:1\n"
  --expect "bu: event add /block/tda/tda2 block 240:2\nbu: event add /block/tda/tda3 block 240:3\n"
  --expect "bu: event add /block/tda/tda5 block 240:5\nbu: part 240 0 8192 tda\nbu: part 240 1 2048 tda1\nbu: part 240 2 1024 tda2\n"
  --expect "bu: part 240 3 1 tda3\nbu: part 240 5 512 tda5\nbu: sizes 4096 2048 1024\nbu: start 10240 1024\n"
  --expect "/dev/tda3 : start=        8192, size=        8192, type=5\n"
  --expect "bu: at through-partition\n"
  --expect " 2  6144    2048\n 3  8192    8192\n 5 10240    1024\n"
  --expect "bu: tda2 deleted\nbu: tda2 added\nbu: existing tda1 refused\n"
  --expect "bu: event add /block/tda/tda2 block 240:2\nbu: event remove /block/tda/tda2 block 240:2\nbu: re-read busy\n"
  --expect " tda: tda1 tda2 tda3 < tda5 >\nbu: re-read\nbu: report\nbu: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault")
boot_test(blkutil_big_disk
  --append "${EARLY} testdisk=2147483656" --initrd ${IRD}/blkutil.cpio.gz --memory 64 --until-panic --timeout 120
  --expect "bu: big 2199023263744\nbu: 32-bit size refused\nbu: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault")
