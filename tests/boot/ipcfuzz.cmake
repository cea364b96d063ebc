# The IPC fuzzer (tests/user/ipcfuzz.cpp) as init of its own initrd, kept
# out of the image, on two processors: message queues, semaphore sets,
# shared memory, POSIX queues and keys driven against the program's model,
# then a part as nobody. Any kernel report or a hang (the timeout) fails the
# run; the program's count of calls must show, so a run that fuzzed nothing
# fails. The boot ends in the panic of init's exit: only a panic of a fault
# is rejected.
busybox_initrd(ipcfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /ipcfuzz 0755 0 0 ${ORVANE_KBUILD}/user/ipcfuzz" DEPENDS ${ORVANE_KBUILD}/user/ipcfuzz)
# In guest time: its idle waits pass at once.
boot_test(ipcfuzz
  --append "${EARLY} rdinit=/ipcfuzz" --initrd ${IRD}/ipcfuzz.cpio.gz --memory 256 --smp 2 ${ICOUNT}
  --until-panic --timeout 180
  --expect-re "ipcfuzz: [0-9]{5,} calls made, 0 faults"
  --expect-re "^/ipcfuzz: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal")
