# The signal, timer and clock fuzzer (tests/user/sigfuzz.cpp) as init of
# its own initrd, kept out of the image: seeded sends to processes, threads
# and groups judged by a model of the pending sets, masks and actions, the
# alternate stack, interval, alarm and POSIX timers on every clock, and
# clocks and sleeps with their errors; on one and on two CPUs. Any kernel
# report or a hang (the timeout) fails the run; the program's counts must
# show, so a run that fuzzed nothing fails. The boot ends in the panic of
# init's exit: only a panic of a fault is rejected.
busybox_initrd(sigfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "dir /tmp 1777 0 0"
  "file /sigfuzz 0755 0 0 ${ORVANE_KBUILD}/user/sigfuzz" DEPENDS ${ORVANE_KBUILD}/user/sigfuzz)
foreach(cpus 1 2)
  # On one CPU in guest time, where its waits pass at once; on two on the
  # host's clock, so that both CPUs really run at the same time.
  set(clock)
  if(cpus EQUAL 1)
    set(clock ${ICOUNT})
  endif()
  boot_test(sigfuzz_smp${cpus}
    --append "${EARLY} rdinit=/sigfuzz" --initrd ${IRD}/sigfuzz.cpio.gz --memory 256 --smp ${cpus} ${clock}
    --until-panic --timeout 240
    --expect-re "sigfuzz: [0-9]{5,} calls checked, [0-9]{4,} signals taken, [0-9]{2,} expiries"
    --expect-re "^/sigfuzz: [0-9]+ passed, 0 failed$"
    --expect "Kernel panic - not syncing: Attempted to kill init!"
    --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
    --reject "Kernel panic - not syncing: Fatal")
endforeach()
