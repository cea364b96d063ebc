# The process-call fuzzer (tests/user/procfuzz.cpp) as init of its own
# initrd, kept out of the image: credential sequences against a model,
# waits on a pool of children, clone flags, job control, scheduling,
# limits, tracing and the system names, on one and on two CPUs. Any kernel
# report or a hang (the timeout) fails the run; the count of calls must
# show, so a run that judged nothing fails. The boot ends in the panic of
# init's exit: only a panic of a fault is rejected.
busybox_initrd(procfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "dir /tmp 1777 0 0"
  "file /procfuzz 0755 0 0 ${ORVANE_KBUILD}/user/procfuzz" DEPENDS ${ORVANE_KBUILD}/user/procfuzz)
foreach(cpus 1 2)
  # On one CPU in guest time, where its waits pass at once; on two on the
  # host's clock, so that both CPUs really run at the same time.
  set(clock)
  if(cpus EQUAL 1)
    set(clock ${ICOUNT})
  endif()
  boot_test(procfuzz_smp${cpus}
    --append "${EARLY} rdinit=/procfuzz" --initrd ${IRD}/procfuzz.cpio.gz --memory 256 --smp ${cpus} ${clock}
    --until-panic --timeout 300
    --expect-re "procfuzz: [0-9]{4,} calls judged in all"
    --expect-re "^/procfuzz: [0-9]+ passed, 0 failed$"
    --expect "Kernel panic - not syncing: Attempted to kill init!"
    --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
    --reject "Kernel panic - not syncing: Fatal")
endforeach()
