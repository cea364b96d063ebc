# The container-call fuzzer (tests/user/vefuzz.cpp) as init of its own
# initrd, kept out of the image, with the two container modules in /lib:
# the beancounter, fair-share and control-device calls with random and
# edge inputs, callers without the right, and an environment's root
# reaching for the host and a second environment; on one and on two CPUs.
# Any kernel report or a hang (the timeout) fails the run; the count of
# calls must show, so a run that made none fails. The boot ends in the
# panic of init's exit.
busybox_initrd(vefuzz ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "nod /dev/qzctl 0600 0 0 c 126 0" "nod /dev/null 0666 0 0 c 1 3" "dir /lib 0755 0 0" "dir /tmp 1777 0 0"
  "file /lib/qzdev.ko 0644 0 0 ${QZDEV_KO}" "file /lib/envctl.ko 0644 0 0 ${TMOD}/envctl.ko"
  "file /vefuzz 0755 0 0 ${ORVANE_KBUILD}/user/vefuzz" DEPENDS ${ORVANE_KBUILD}/user/vefuzz ${QZDEV_KO} ${TMOD}/envctl.ko)
foreach(cpus 1 2)
  boot_test(vefuzz_smp${cpus}
    --append "${EARLY} rdinit=/vefuzz" --initrd ${IRD}/vefuzz.cpio.gz --memory 256 --smp ${cpus}
    --until-panic --timeout 240
    --expect-re "vefuzz: [0-9]{4,} calls made in all"
    --expect-re "^/vefuzz: [0-9]+ passed, 0 failed$"
    --expect "Kernel panic - not syncing: Attempted to kill init!"
    --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
    --reject "Kernel panic - not syncing: Fatal")
endforeach()
