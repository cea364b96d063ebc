# The netlink fuzzer (tests/user/nlfuzz.cpp) as init of its own initrd, kept
# out of the image: mutated requests of every netlink family as root, then
# a part without the administration rights. Any kernel report or a hang
# (the timeout) fails the run; the program's count of requests sent must
# show, so a run that fuzzed nothing fails. The boot ends in the panic of
# init's exit: only a panic of a fault is rejected.
busybox_initrd(nlfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /nlfuzz 0755 0 0 ${ORVANE_KBUILD}/user/nlfuzz" DEPENDS ${ORVANE_KBUILD}/user/nlfuzz)
boot_test(nlfuzz
  --append "${EARLY} rdinit=/nlfuzz" --initrd ${IRD}/nlfuzz.cpio.gz --memory 256
  --until-panic --timeout 180
  --expect-re "nlfuzz: [0-9]{5,} requests sent, [0-9]+ answers"
  --expect-re "^/nlfuzz: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal")
