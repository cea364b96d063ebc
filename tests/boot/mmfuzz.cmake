# The memory-call fuzzer (tests/user/mmfuzz.cpp) as init of its own initrd,
# kept out of the image: seeded sequences of mapping, unmapping,
# protecting, moving, advising, locking and syncing calls, brk, SysV
# segments, forks and threads, each step checked against the program's
# model of its pages and of /proc/self/maps, on one and on two CPUs, and
# with debug caches, which are not merged (slabinfo then lists more caches
# than one read of it gives, and a leak is named in any of them). Any
# kernel report or a hang (the timeout) fails the run; the count of steps
# must show, so a run that did nothing fails. The boot ends in the panic of
# init's exit: only a panic of a fault is rejected.
busybox_initrd(mmfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /mmfuzz 0755 0 0 ${ORVANE_KBUILD}/user/mmfuzz" DEPENDS ${ORVANE_KBUILD}/user/mmfuzz)
foreach(run smp1 smp2 slub_debug)
  set(cpus 1)
  set(extra "")
  if(run STREQUAL smp2)
    set(cpus 2)
  elseif(run STREQUAL slub_debug)
    set(extra " slub_debug")
  endif()
  boot_test(mmfuzz_${run}
    --append "${EARLY} rdinit=/mmfuzz${extra}" --initrd ${IRD}/mmfuzz.cpio.gz --memory 256 --smp ${cpus}
    --until-panic --timeout 180
    --expect-re "mmfuzz: [0-9]{3,} steps, [0-9]{4,} calls, .*, 0 mismatches"
    --expect-re "^/mmfuzz: [0-9]+ passed, 0 failed$"
    --expect "Kernel panic - not syncing: Attempted to kill init!"
    --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
    --reject "Kernel panic - not syncing: Fatal" --reject "Bad page")
endforeach()
