# A root fork bomb with no process limit below the default, at 64 and
# 256 MB, beside a bystander loop: reclaim and the out-of-memory killer must
# come to an end, the bystander keep printing while the bomb runs (its 30
# lines take the bomb's 30 seconds), the bomb die when killed, and the
# console shell answer afterwards. Killing the bomb off still takes from 10
# to over 100 seconds at times, hence the long guard.
busybox_initrd(forkbomb APPLETS sh echo setsid kill mount mkfifo
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "dir /proc 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/forkbomb.sh")
foreach(mb 64 256)
  boot_test(forkbomb_${mb}m
    --append "${EARLY} console=ttyS0" --initrd ${IRD}/forkbomb.cpio.gz --memory ${mb} --smp 2
    --timeout 300 --send-after "forkbomb: over" "echo answer=$((6*7))\\r" --until "answer=42"
    --expect "forkbomb: started" --expect "bystander 30\n" --expect "forkbomb: over"
    --reject "Oops" --reject "BUG" --reject "Kernel panic")
  set_tests_properties(boot.forkbomb_${mb}m PROPERTIES TIMEOUT 330)
endforeach()
