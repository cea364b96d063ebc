# Debian's python3 replaces a process of several threads by another
# program (tests/boot/thread_exec.py), from a thread other than the main
# one and from the main thread beside a running one: the new program has
# the process's pid and its status reaches the parent; the same under
# Debian's strace -f, which also follows three threads to their exits.
debian_initrd(thread_exec PROGRAMS /usr/bin/python3.11 /usr/bin/strace TREES /usr/lib/python3.11
  APPLETS sh echo grep sed mount sleep
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "dir /tmp 1777 0 0" "dir /proc 0555 0 0"
  "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3" "nod /dev/urandom 0444 0 0 c 1 9"
  "dir /lib 0755 0 0" "file /lib/sockcompat.so 0755 0 0 ${PRELOAD}"
  "file /thread_exec.py 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/thread_exec.py"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/thread_exec.sh"
  DEPENDS ${PRELOAD})
boot_test(thread_exec
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/thread_exec.cpio.gz --memory 256 --until "te: done" --timeout 120
  --expect "te: start\n"
  --expect-re "^te: thread exec pid ([0-9]+) of \\1$" --expect "te: from-thread status 0\n"
  --expect-re "^te: main exec pid ([0-9]+) of \\1$" --expect "te: beside-thread status 0\n"
  --expect "te: traced execs 1\n"
  --expect "te: thread 0\n" --expect "te: thread 1\n" --expect "te: thread 2\n" --expect "te: threads joined\n"
  --expect "te: traced threads status 0\n" --expect "te: thread exits 3\n" --expect "te: done\n"
  --reject "did not happen" --reject "Traceback" --reject "Resource temporarily unavailable"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault")
