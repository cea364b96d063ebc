# The block layer on a test disk: queue defaults and attributes, request
# allocation, merging under noop and deadline, page limits, partial
# completion, deadline's order, barrier sequences and refused bios.
boot_test(blkqueue_selftest
  --append "${EARLY} selftest=blkqueue"
  --until-panic --timeout 120 --selftest blkqueue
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

# Root mounting: a root= naming no disk ends in the partition list and the
# panic; with rootwait the kernel waits for it instead.
boot_test(root_bad_name
  --append "${EARLY} root=/dev/sdz1" --until-panic --timeout 60
  --expect "List of all partitions:\n" --expect "No filesystem could mount root, tried: \n" --expect "${STOP}")
boot_test(root_wait
  --append "${EARLY} root=/dev/sdz1 rootwait" --until "Waiting for root device /dev/sdz1..."
  --still-running --timeout 60 --reject "Kernel panic")

# RAM-disk images given as an initrd: found at block 0, loaded into
# /dev/ram0 (which then is the root to mount), refused when too big or
# unknown, and left alone with noinitrd.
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
