# md arrays on RAM disks through the control ioctls with the test mirror:
# refused geometries, create and resync, fail, remove, refused spares,
# recovery, check and repair, stop and assembly, a stale member kicked,
# read-only stops, and a 1.2 array assembled from its superblocks.
boot_test(md_selftest
  --append "${EARLY} selftest=md ramdisk_size=4096"
  --until-panic --timeout 180 --selftest md
  --expect "md: raid1 personality registered for level 1\n"
  --expect "md: md0: resync done.\n"
  --expect "md: recovery of RAID array md0\n"
  --expect "md: data-check of RAID array md0\n"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")
