# The file-call fuzzer (tests/user/fsfuzz.cpp) as init of its own initrd,
# kept out of the image, on two processors: ACL and attribute blobs, record
# locks, flock and leases between processes, splices against a plain copy,
# and the notifiers, each against a model, then a part as nobody. Any
# kernel report or a hang (the timeout, or a child's alarm) fails the run;
# the count of calls must show, so a run that fuzzed nothing fails. The
# boot ends in the panic of init's exit: only a panic of a fault is
# rejected. On the host's clock, not in guest time: the two processors
# then take turns by the host's time slices, and what the run leaves in
# the caches, which the leak check bounds, varied with the host's load.
busybox_initrd(fsfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /fsfuzz 0755 0 0 ${ORVANE_KBUILD}/user/fsfuzz" DEPENDS ${ORVANE_KBUILD}/user/fsfuzz)
boot_test(fsfuzz
  --append "${EARLY} rdinit=/fsfuzz" --initrd ${IRD}/fsfuzz.cpio.gz --memory 256 --smp 2
  --until-panic --timeout 240
  --expect-re "fsfuzz: [0-9]{5,} calls made, 0 faults"
  --expect-re "^/fsfuzz: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal")
