# The register-state fuzzer (tests/user/regfuzz.cpp) as init of its own
# initrd, kept out of the image: forged signal frames, a tracer's register
# writes, descriptors of one's own and vm86 state, on one and on two CPUs.
# Any kernel report or a hang (the timeout) fails the run; the count of
# cases must show, so a run that fuzzed nothing fails. The boot ends in the
# panic of init's exit: only a panic of a fault is rejected.
busybox_initrd(regfuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /regfuzz 0755 0 0 ${ORVANE_KBUILD}/user/regfuzz" DEPENDS ${ORVANE_KBUILD}/user/regfuzz)
foreach(cpus 1 2)
  boot_test(regfuzz_smp${cpus}
    --append "${EARLY} rdinit=/regfuzz" --initrd ${IRD}/regfuzz.cpio.gz --memory 256 --smp ${cpus}
    --until-panic --timeout 240
    --expect-re "regfuzz: [0-9]{4,} cases, [0-9]+ exited, [0-9]+ by signal, 0 leaks"
    --expect-re "^/regfuzz: [0-9]+ passed, 0 failed$"
    --expect "Kernel panic - not syncing: Attempted to kill init!"
    --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
    --reject "Kernel panic - not syncing: Fatal")
endforeach()
