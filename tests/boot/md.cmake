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

# Debian's mdadm drives the test mirror on RAM disks.
debian_initrd(md_mdadm PROGRAMS /sbin/mdadm APPLETS sh mount mknod echo cat grep sleep
  ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
    "dir /proc 0755 0 0" "dir /sys 0755 0 0" "dir /bin 0755 0 0" "dir /run 0755 0 0" "dir /etc 0755 0 0"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/md_mdadm.sh")
boot_test(md_mdadm
  --append "${EARLY} console=ttyS0 ramdisk_size=4096" --initrd ${IRD}/md_mdadm.cpio.gz --until "mda: done"
  --timeout 180
  --expect "mda: start\n" --expect "mda: create 0\n"
  --expect-re "^      \\[=*>\\.*\\]  resync = *[0-9]+\\.[0-9]% \\([0-9]+/4032\\) finish=[0-9.]+min speed=[0-9]+K/sec$"
  --expect "md: md0: resync done.\n"
  --expect "md0 : active raid1 ram1[1] ram0[0]\n      4032 blocks [2/2] [UU]\n      \n"
  --expect "        Version : 0.90.00\n" --expect "          State : clean\n"
  --expect "mda: fail 0\n" --expect "mda: remove 0\n" --expect "mda: add 0\n"
  --expect "md: recovery of RAID array md0\n" --expect "md: md0: recovery done.\n"
  --expect "md0 : active raid1 ram2[1] ram0[0]\n      4032 blocks [2/2] [UU]\n"
  --expect "mda: stop 0\n" --expect "mda: assemble 0\n" --expect "mda: same uuid\n" --expect "mda: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault")

# Arrays described on the command line, before the root is mounted: a
# second md=0 replaces the first, a raid0 description is tried and fails
# for want of a personality, a member list ends at a name that gives no
# device, and raid=noautodetect skips the autodetection. The member list
# is cut in place, so the loading line names the first member only.
boot_test(md_boot_options
  --append "${EARLY} md=0,/dev/ram5 md=0,/dev/ram0,/dev/ram1 md=1,0,4,0,/dev/ram2,/dev/ram3 md=d2,/dev/ram4,/dev/nosuch,/dev/ram6 raid=noauto,part md=x"
  --until-panic --timeout 60
  --expect "md: Will configure md0 (super-block) from /dev/ram5, below.\n"
  --expect "md: md=0, Specified more than once. Replacing previous definition.\n"
  --expect "md: Will configure md0 (super-block) from /dev/ram0,/dev/ram1, below.\n"
  --expect "md: Will configure md1 (raid0) from /dev/ram2,/dev/ram3, below.\n"
  --expect "md: Will configure md2 (super-block) from /dev/ram4,/dev/nosuch,/dev/ram6, below.\n"
  --expect "md: Too few arguments supplied to md=.\n"
  --expect "md: Skipping autodetection of RAID arrays. (raid=noautodetect)\n"
  --expect "md: Loading md0: /dev/ram0\n"
  --expect "md: ram0 does not have a valid v0.0 superblock, not importing!\n"
  --expect "md: starting md0 failed\n"
  --expect "md: Loading md1: /dev/ram2\n"
  --expect "md: bind<ram2>\n" --expect "md: bind<ram3>\n"
  --expect "md: personality for level 0 is not loaded!\n"
  --expect "md: starting md1 failed\n"
  --expect "md: Unknown device name: nosuch\n"
  --expect "md: Loading md_d2: /dev/ram4\n"
  --reject "md: Loading md0: /dev/ram5" --reject "Oops" --reject "kernel BUG at")
