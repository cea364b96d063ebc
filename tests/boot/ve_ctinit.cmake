# A container's init (tests/user/ctinit.cpp) as init of its own initrd,
# with the two container modules in /lib: numbers inside its pid
# namespace, orphans reaped by it, the signals its processes cannot send
# it, and its exit ending the container, with a task outside the
# namespace reported lost. The caches stay apart (slub_nomerge), so that
# /proc/slabinfo counts the pids and namespaces. The boot ends in the
# panic of init's exit.
busybox_initrd(ctinit ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "nod /dev/qzctl 0600 0 0 c 126 0" "dir /lib 0755 0 0" "dir /tmp 1777 0 0"
  "file /lib/qzdev.ko 0644 0 0 ${QZDEV_KO}" "file /lib/envctl.ko 0644 0 0 ${TMOD}/envctl.ko"
  "file /ctinit 0755 0 0 ${ORVANE_KBUILD}/user/ctinit" DEPENDS ${ORVANE_KBUILD}/user/ctinit ${QZDEV_KO} ${TMOD}/envctl.ko)
boot_test(ctinit
  --append "${EARLY} slub_nomerge rdinit=/ctinit" --initrd ${IRD}/ctinit.cpio.gz --memory 128
  --until-panic --timeout 120
  --expect-re "^/ctinit: [0-9]+ passed, 0 failed$"
  --expect "Kernel panic - not syncing: Attempted to kill init!"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING"
  --reject "Kernel panic - not syncing: Fatal")
