# The terminal fuzzer (tests/user/ttyfuzz.cpp) as init of its own initrd,
# kept out of the image: random settings, bytes and ioctls on
# pseudo-terminals, then the raw, canonical, flow, session and hang-up
# properties that must still hold. Any kernel report or a hang (the
# timeout) fails the run, and so do the terminal layer's own reports of
# counts gone wrong; the program's count of operations must show, so
# a run that fuzzed nothing fails. The boot ends in the panic of init's
# exit: only a panic of a fault is rejected.
busybox_initrd(ttyfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /ttyfuzz 0755 0 0 ${ORVANE_KBUILD}/user/ttyfuzz" DEPENDS ${ORVANE_KBUILD}/user/ttyfuzz)
# In guest time: its idle waits pass at once.
boot_test(ttyfuzz
  --append "${EARLY} rdinit=/ttyfuzz" --initrd ${IRD}/ttyfuzz.cpio.gz --memory 256 ${ICOUNT}
  --until-panic --timeout 180
  --expect-re "ttyfuzz: [0-9]{5,} operations, [0-9]{7,} bytes checked, [0-9]+ full-buffer refusals"
  --expect-re "^/ttyfuzz: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal"
  --reject "tty->count" --reject "release_dev: " --reject "tty->pgrp")
