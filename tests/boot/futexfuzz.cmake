# The futex fuzzer (tests/user/futexfuzz.cpp) as init of its own initrd,
# kept out of the image: seeded futex calls on every kind of address, word
# and timeout, priority-inheritance words forged or left by dead owners,
# robust lists of every shape walked at thread exit, and waits ended by
# wakes, signals and kills; on one and on two CPUs. Any kernel report or a
# hang (the timeout) fails the run; the program's count of calls must show,
# so a run that fuzzed nothing fails. The boot ends in the panic of init's
# exit: only a panic of a fault is rejected.
busybox_initrd(futexfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "dir /tmp 1777 0 0"
  "file /futexfuzz 0755 0 0 ${ORVANE_KBUILD}/user/futexfuzz" DEPENDS ${ORVANE_KBUILD}/user/futexfuzz)
foreach(cpus 1 2)
  # On one CPU in guest time, where its waits pass at once; on two on the
  # host's clock, so that both CPUs really run at the same time.
  set(clock)
  if(cpus EQUAL 1)
    set(clock ${ICOUNT})
  endif()
  boot_test(futexfuzz_smp${cpus}
    --append "${EARLY} rdinit=/futexfuzz" --initrd ${IRD}/futexfuzz.cpio.gz --memory 256 --smp ${cpus} ${clock}
    --until-panic --timeout 180
    --expect-re "futexfuzz: [0-9]{5,} calls checked, [0-9]+ exits walked"
    --expect-re "^/futexfuzz: [0-9]+ passed, 0 failed$"
    --expect "Kernel panic - not syncing: Attempted to kill init!"
    --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
    --reject "Kernel panic - not syncing: Fatal")
endforeach()
