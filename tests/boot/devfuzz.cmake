# The character-device fuzzer (tests/user/devfuzz.cpp) as init of its own
# initrd, kept out of the image: the memory windows and sinks, the random
# devices, the virtual consoles, the serial lines past the boot console's
# (two more UARTs on null lines, a third line without one), misc, /dev/tty,
# /dev/console and SysRq. Any kernel report or a hang (the timeout) fails
# the run; the program's counts must show, so a run that fuzzed nothing
# fails. The boot ends in the panic of init's exit: only a panic of a fault
# is rejected. In guest time: the lines' characters at their baud rates and
# the guarded children's alarms pass at once.
busybox_initrd(devfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /devfuzz 0755 0 0 ${ORVANE_KBUILD}/user/devfuzz" DEPENDS ${ORVANE_KBUILD}/user/devfuzz)
boot_test(devfuzz
  --append "${EARLY} rdinit=/devfuzz" --initrd ${IRD}/devfuzz.cpio.gz --memory 256 ${ICOUNT}
  --qemu-arg=-serial --qemu-arg=null --qemu-arg=-serial --qemu-arg=null
  --until-panic --timeout 240
  --expect-re "devfuzz: [0-9]{4,} operations, [0-9]{5,} requests, [0-9]{7,} bytes checked, [0-9]+ refusals"
  --expect-re "^devfuzz: [0-9]{4,} random requests$"
  --expect-re "^/devfuzz: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal")
