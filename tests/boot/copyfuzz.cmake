# The copy-out fuzzer (tests/user/copyfuzz.cpp) as init of its own initrd,
# kept out of the image: the calls that write user memory given short,
# exact and huge lengths and buffers that run into a hole, then every /proc
# and /sys file read in pieces and written with bad values. Any kernel
# report or a hang (the timeout) fails the run; the count of calls made
# must show, so a run that tried nothing fails. The boot ends in the panic
# of init's exit: only a panic of a fault is rejected.
busybox_initrd(copyfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /copyfuzz 0755 0 0 ${ORVANE_KBUILD}/user/copyfuzz" DEPENDS ${ORVANE_KBUILD}/user/copyfuzz)
boot_test(copyfuzz
  --append "${EARLY} rdinit=/copyfuzz profile=2" --initrd ${IRD}/copyfuzz.cpio.gz --memory 256
  --until-panic --timeout 180
  --expect-re "copyfuzz: [0-9]{5,} calls"
  --expect-re "^/copyfuzz: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal")
