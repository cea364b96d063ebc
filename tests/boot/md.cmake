# md arrays on RAM disks through the control ioctls with the test mirror:
# refused geometries, create and resync, fail, remove, refused spares,
# recovery, check and repair, stop and assembly, a stale member kicked,
# read-only stops, a 1.2 array assembled from its superblocks, bitmaps
# next to the superblocks and in a file, write-behind, and the subsystem
# taken down and brought up again.
boot_test(md_selftest
  --append "${EARLY} selftest=md ramdisk_size=4096"
  --until-panic --timeout 180 --selftest md
  --expect "md: raid1 personality registered for level 1\n"
  --expect "md: md0: resync done.\n"
  --expect "md: recovery of RAID array md0\n"
  --expect "md: data-check of RAID array md0\n"
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "Bad page")

# Debian's mdadm drives the test mirror on RAM disks, shrinks it and
# grows it back (resyncing the end), adds an internal bitmap to the
# running array and examines it, and assembles a mirror stopped in the
# middle of its first resync, which resumes from the checkpoint.
debian_initrd(md_mdadm PROGRAMS /sbin/mdadm APPLETS sh mount mknod echo cat grep sleep
  ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
    "dir /proc 0755 0 0" "dir /sys 0755 0 0" "dir /bin 0755 0 0" "dir /run 0755 0 0" "dir /etc 0755 0 0"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/md_mdadm.sh")
# In guest time: its idle waits pass at once.
boot_test(md_mdadm
  --append "${EARLY} console=ttyS0 ramdisk_size=4096" --initrd ${IRD}/md_mdadm.cpio.gz --until "mda: done" ${ICOUNT}
  --timeout 180
  --expect "mda: start\n" --expect "mda: create 0\n"
  --expect-re "^      \\[=*>\\.*\\]  resync = *[0-9]+\\.[0-9]% \\([0-9]+/4032\\) finish=[0-9.]+min speed=[0-9]+K/sec$"
  --expect "md: md0: resync done.\n"
  --expect "md0 : active raid1 ram1[1] ram0[0]\n      4032 blocks [2/2] [UU]\n      \n"
  --expect "        Version : 0.90.00\n" --expect "          State : clean\n"
  --expect "mda: fail 0\n" --expect "mda: remove 0\n" --expect "mda: add 0\n"
  # The recovery starts as the add returns: its lines may come before the
  # tool's own.
  --expect-re "^md: recovery of RAID array md0$" --expect-re "^md: md0: recovery done\\.$"
  --expect "md0 : active raid1 ram2[1] ram0[0]\n      4032 blocks [2/2] [UU]\n"
  --expect "mda: stop 0\n" --expect "mda: assemble 0\n" --expect "mda: same uuid\n"
  --expect "mda: size 0\n" --expect "md0 : active raid1 ram0[0] ram2[1]\n      2048 blocks [2/2] [UU]\n"
  --expect "mda: size max 0\n" --expect "md0 : active raid1 ram0[0] ram2[1]\n      4032 blocks [2/2] [UU]\n      \n"
  --expect "mda: grow 0\n" --expect "      4032 blocks [2/2] [UU]\n      bitmap: 1/1 pages [4KB], 65536KB chunk\n"
  --expect "           Magic : 6d746962\n" --expect "       Sync Size : 4032\n"
  --expect-re "^          Bitmap : 1 bits \\(chunks\\), [01] dirty"
  --expect "raid_disks for /dev/md0 set to 3\n" --expect "mda: grow3 0\n"
  --expect "md0 : active raid1 ram1[2] ram0[0] ram2[1]\n      4032 blocks [3/3] [UUU]\n"
  --expect "mda: recreate 0\n" --expect "md: checkpointing resync of md0.\n" --expect "mda: stop mid-resync 0\n"
  --expect "          State : active\n" --expect "md: md0: raid array is not clean -- starting background reconstruction\n"
  --expect "mda: assemble unclean 0\n" --expect "md: resuming resync of md0 from checkpoint.\n"
  --expect "mda: resumed from checkpoint\n" --expect "md0 : active raid1 ram0[0] ram1[1]\n      4032 blocks [2/2] [UU]\n"
  --expect "mda: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault")

# Debian's mdadm writes a mirror in each superblock format; the console
# log with the dumped superblock regions is the host decoder test's input
# (unit.md_superblock_test requires this fixture).
debian_initrd(md_images PROGRAMS /sbin/mdadm APPLETS sh mount mknod echo grep dd od dmesg
  ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
    "nod /dev/zero 0666 0 0 c 1 5" "dir /proc 0755 0 0" "dir /sys 0755 0 0" "dir /run 0755 0 0"
    "dir /etc 0755 0 0" "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/md_images.sh")
boot_test(md_images
  --append "${EARLY} console=ttyS0 ramdisk_size=4096" --initrd ${IRD}/md_images.cpio.gz --until "mdimg done"
  --timeout 120 --log ${CMAKE_BINARY_DIR}/md_images.log
  --expect "mdimg create 0.90 0\n" --expect "        Version : 0.90.00\n"
  --expect "mdimg create 1.0 0\n" --expect "        Version : 1.0\n"
  --expect "mdimg create 1.1 0\n" --expect "        Version : 1.1\n"
  --expect "mdimg create 1.2 0\n" --expect "        Version : 1.2\n" --expect "   Device Role : Active device 1\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault")
set_tests_properties(boot.md_images PROPERTIES FIXTURES_SETUP md_images)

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

# A root file system on a mirror: an initramfs without /init holds the
# image, which a fixture writes through a mirror on RAM disks 0 and 1 (for
# md=) or on two 0xfd partitions of the boot test disk (autodetected).
# Members leaving an array go back on the autodetection list, so the md=
# boot turns autodetection off.
tbfs_image(mdroot APPLETS sh echo mount grep sed
  ENTRIES "dir /bin 0755 0 0" "dir /sbin 0755 0 0" "dir /proc 0755 0 0" "dir /dev 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1" "file /sbin/init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/md_root_init.sh")
debian_initrd(md_root ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /mdroot.tbfs 0644 0 0 ${IRD}/mdroot.tbfs" DEPENDS ${IRD}/mdroot.tbfs)
boot_test(md_root_from_md_option
  --append "${EARLY} ramdisk_size=8192 md_root_fixture=ram md=0,/dev/ram0,/dev/ram1 raid=noautodetect root=/dev/md0"
  --initrd ${IRD}/md_root.cpio.gz --memory 64 --until "mdroot: done" --timeout 120
  --expect "md root fixture: ram 0\n"
  --expect "md: Loading md0: /dev/ram0\n"
  --expect "mdroot: up\n" --expect-re "^mdroot: mount /dev/root / tbfs "
  --expect "mdroot: md0 : active raid1 ram1[1] ram0[0]\n"
  --reject "Oops" --reject "kernel BUG at")
boot_test(md_root_autodetected
  --append "${EARLY} testdisk=40000 md_root_fixture=part root=/dev/md0"
  --initrd ${IRD}/md_root.cpio.gz --memory 64 --until "mdroot: done" --timeout 120
  --expect "md root fixture: part 0\n"
  --expect "md: Autodetecting RAID arrays.\n"
  --expect-re "^md: Scanned [0-9]+ and added 2 devices\\.$"
  --expect "mdroot: up\n" --expect-re "^mdroot: mount /dev/root / tbfs "
  --expect "mdroot: md0 : active raid1 tda2[1] tda1[0]\n"
  --reject "Oops" --reject "kernel BUG at")
