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
