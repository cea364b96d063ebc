# The name-space fuzzer (tests/user/pathfuzz.cpp) as init of its own
# initrd, kept out of the image, on two processors: seeded steps on tmpfs
# and ramfs each predicted by a model of the tree and checked against it
# (listings, lstat of every name, contents, link bodies), a table of edge
# cases, refusals as nobody by the mode bits, and processes racing on one
# directory judged after they settle. Any kernel report or a hang (the
# timeout, or a run's alarm) fails the boot; the count of steps must show,
# so a run that did nothing fails. The boot ends in the panic of init's
# exit: only a panic of a fault is rejected.
busybox_initrd(pathfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /pathfuzz 0755 0 0 ${ORVANE_KBUILD}/user/pathfuzz" DEPENDS ${ORVANE_KBUILD}/user/pathfuzz)
boot_test(pathfuzz
  --append "${EARLY} rdinit=/pathfuzz" --initrd ${IRD}/pathfuzz.cpio.gz --memory 256 --smp 2
  --until-panic --timeout 300
  --expect-re "pathfuzz: [0-9]{4,} steps, [0-9]{5,} calls \\([0-9]{4,} predicted to work, [0-9]{4,} refusals\\), 0 mismatches"
  --expect-re "^/pathfuzz: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal")
