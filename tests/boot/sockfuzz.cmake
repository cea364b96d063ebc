# The socket-call fuzzer (tests/user/sockfuzz.cpp) as init of its own
# initrd, kept out of the image: mutated options, addresses, control
# messages, vectors and ioctls on sockets of every family, then a part as
# nobody. Any kernel report or a hang (the timeout) fails the run; the
# program's count of calls must show, so a run that fuzzed nothing fails.
# The boot ends in the panic of init's exit: only a panic of a fault is
# rejected.
busybox_initrd(sockfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /sockfuzz 0755 0 0 ${ORVANE_KBUILD}/user/sockfuzz" DEPENDS ${ORVANE_KBUILD}/user/sockfuzz)
boot_test(sockfuzz
  --append "${EARLY} rdinit=/sockfuzz" --initrd ${IRD}/sockfuzz.cpio.gz --memory 256
  --until-panic --timeout 120
  --expect-re "sockfuzz: [0-9]{6,} calls made, 0 faults"
  --expect-re "^/sockfuzz: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal")
