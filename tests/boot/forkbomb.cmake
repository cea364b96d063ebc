# A root fork bomb with no process limit below the default, at 64 and
# 256 MB, beside a bystander: reclaim and the out-of-memory killer must
# come to an end, the bystander keep printing while the bomb runs (its 30
# lines take the bomb's 30 seconds), the bomb die when killed, and the
# console shell answer within 60 seconds of the bomb's end (the guest
# measures it). The guard is long because the guest runs slowly when
# the host is loaded, not because any step may take that long.
busybox_initrd(forkbomb APPLETS init sh echo setsid mount
  ENTRIES "dir /bin 0755 0 0" "dir /sbin 0755 0 0" "dir /etc 0755 0 0" "dir /dev 0755 0 0"
  "dir /proc 0755 0 0" "slink /sbin/init /bin/busybox 0777 0 0"
  "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
  "file /etc/inittab 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/forkbomb.inittab"
  "file /forkbomb.sh 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/forkbomb.sh"
  "file /bin/bystander 0755 0 0 ${ORVANE_KBUILD}/user/bystander" DEPENDS ${ORVANE_KBUILD}/user/bystander)
foreach(mb 64 256)
  boot_test(forkbomb_${mb}m
    --append "${EARLY} console=ttyS0 rdinit=/sbin/init" --initrd ${IRD}/forkbomb.cpio.gz --memory ${mb} --smp 2
    --timeout 600 --send-after "forkbomb: over"
    "read -r o < /over\; read -r up x < /proc/uptime\; echo \"ov\"\"er-lag\" $((\${up%.*} - o))\r"
    --until "over-lag "
    --expect "forkbomb: started" --expect "bystander 30\n" --expect "forkbomb: over"
    --expect-re "^over-lag ([0-9]|[1-5][0-9])\\r?$"
    --reject "Oops" --reject "BUG" --reject "Kernel panic")
  set_tests_properties(boot.forkbomb_${mb}m PROPERTIES TIMEOUT 630)
endforeach()
