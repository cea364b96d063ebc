# The time-outs program (tests/user/timeouts.cpp) as init of its own initrd,
# kept out of the image: every waiting call's relative time-out lasts at
# least the time asked for on the monotonic clock, on one CPU and on two,
# where the tick that counts jiffies may be the other CPU's. The boot ends
# in the panic of init's exit: only a panic of a fault is rejected.
busybox_initrd(timeouts ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "dir /tmp 1777 0 0"
  "file /timeouts 0755 0 0 ${ORVANE_KBUILD}/user/timeouts" DEPENDS ${ORVANE_KBUILD}/user/timeouts)
foreach(cpus 1 2)
  # On one CPU in guest time, where its waits pass at once; on two on the
  # host's clock, so that both CPUs really run at the same time.
  set(clock)
  if(cpus EQUAL 1)
    set(clock ${ICOUNT})
  endif()
  boot_test(timeouts_smp${cpus}
    --append "${EARLY} rdinit=/timeouts" --initrd ${IRD}/timeouts.cpio.gz --memory 256 --smp ${cpus} ${clock}
    --until-panic --timeout 120
    --expect-re "^/timeouts: [0-9]+ passed, 0 failed$"
    --expect "Kernel panic - not syncing: Attempted to kill init!"
    --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
    --reject "Kernel panic - not syncing: Fatal")
endforeach()
