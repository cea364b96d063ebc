# Debian's trinity, the system-call fuzzer, on two CPUs with a fixed seed:
# 20,000 calls as nobody, then as many as root. Any kernel report, or a
# hang (the timeout), fails the run; trinity's own count of the calls it
# made must show for both, so that a run which fuzzed nothing cannot pass.
debian_initrd(trinity PROGRAMS /usr/bin/trinity
  APPLETS sh echo mount mkdir chown cat su
  ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
  "nod /dev/zero 0666 0 0 c 1 5" "nod /dev/full 0666 0 0 c 1 7" "nod /dev/random 0666 0 0 c 1 8"
  "nod /dev/urandom 0666 0 0 c 1 9" "nod /dev/tty 0666 0 0 c 5 0"
  "dir /proc 0755 0 0" "dir /sys 0755 0 0" "dir /tmp 1777 0 0" "dir /etc 0755 0 0"
  "file /etc/passwd 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/trinity.passwd"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/trinity.sh")
set(trinity_ran "syscalls. Successes: ")
boot_test(trinity
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/trinity.cpio.gz --smp 2 --memory 256
  --until "trinity: end" --timeout 2400
  --expect "trinity: nobody start" --expect "${trinity_ran}" --expect "trinity: nobody exit 0"
  --expect "trinity: root start" --expect "${trinity_ran}" --expect "trinity: root exit 0"
  --expect "trinity: alive" --expect-re "^\\[main\\] Ran [0-9]{5} syscalls"
  --reject "Oops" --reject "kernel BUG at" --reject "BUG: " --reject "WARNING" --reject "Kernel panic")
set_tests_properties(boot.trinity PROPERTIES TIMEOUT 2460)
