# The block and md fuzzer (tests/user/blkfuzz.cpp) as init of its own
# initrd, kept out of the image: RAM disks, the test disk with room for
# partitions and its bsg device, and arrays made of the RAM disks. Any
# kernel report or a hang (the timeout) fails the run; the program's count
# of calls must show, so a run that fuzzed nothing fails. The boot ends in
# the panic of init's exit: only a panic of a fault is rejected.
busybox_initrd(blkfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /blkfuzz 0755 0 0 ${ORVANE_KBUILD}/user/blkfuzz" DEPENDS ${ORVANE_KBUILD}/user/blkfuzz)
boot_test(blkfuzz
  --append "${EARLY} rdinit=/blkfuzz ramdisk_size=4096 testdisk=8192" --initrd ${IRD}/blkfuzz.cpio.gz
  --memory 256 --until-panic --timeout 240
  --expect-re "blkfuzz: [0-9]{5,} calls, 0 faults"
  --expect-re "^/blkfuzz: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal")
