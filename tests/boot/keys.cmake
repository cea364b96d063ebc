# Debian's keyutils: keyctl against the key calls and /proc/keys, and the
# upcall through /sbin/request-key, one rule that instantiates the key and
# one that leaves it negative for 60 seconds without a second run. Guest
# time runs on instructions, so the minute's wait passes at once.
debian_initrd(keys PROGRAMS /bin/keyctl /sbin/request-key
  APPLETS sh mount echo cat grep wc sleep
  ENTRIES "dir /bin 0755 0 0" "dir /sbin 0755 0 0" "dir /etc 0755 0 0" "dir /proc 0755 0 0"
  "dir /tmp 1777 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
  "file /etc/request-key.conf 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/request-key.conf"
  "file /bin/keys_fail.sh 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/keys_fail.sh"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/keys.sh")
boot_test(keyutils
  --append "${EARLY}" --initrd ${IRD}/keys.cpio.gz --until-panic --timeout 120
  --qemu-arg=-icount --qemu-arg=shift=4,sleep=off --qemu-arg=-rtc --qemu-arg=clock=vm
  --expect "keys: start\n" --expect-re "^keys: added [0-9]+$"
  --expect-re "^ +1 --alswrv +0 +0  keyring: _uid_ses.0$"
  --expect-re "^ +2 --alswrv +0 +0   .. keyring: _uid.0$"
  --expect-re "^ *[0-9]+ --alswrv +0 +0   .. user: k1$"
  --expect "secret\n"
  --expect-re "^[0-9a-f]{8} I--Q-- +[0-9]+ +1m 3b3f0000 +0 +0 user +k1: 6$"
  --expect "keys: revoked\n"
  --expect "keys: request\n" --expect "built-by-request-key\n"
  --expect-re "^user.0.0.3f000000.test:good$"
  --expect "keys: failing helper\n" --expect "request_key: Required key not available\n"
  --expect "keys: refused once\n" --expect "keys: refused twice\n"
  --expect "keys: helper ran 1 times\n"
  --expect-re "^ *[0-9]+ --alswrv +0 +0   .. user: test:good$"
  --expect-re "^[0-9]+: key inaccessible [(]Permission denied[)]$"
  --expect "keys: refused after the timeout\n"
  --expect "keys: helper ran 2 times\n"
  --expect-re "^    0: +[0-9]+ [0-9]+/[0-9]+ [0-9]+/100 [0-9]+/10000$"
  --expect "keys: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
