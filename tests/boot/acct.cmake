# BSD process accounting with Debian's acct: accton, lastcomm, dump-acct
# and sa over the records of programs run under busybox (see acct.sh). In
# guest time: the script's waits for accounting's once-a-second check of
# free space pass at once.
debian_initrd(acct
  PROGRAMS /usr/sbin/accton /usr/bin/lastcomm /usr/sbin/dump-acct /usr/sbin/sa
  APPLETS sh mount mkdir echo true false kill dd sleep uname rm hostname grep ls
  ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/zero 0666 0 0 c 1 5"
    "nod /dev/null 0666 0 0 c 1 3" "dir /proc 0755 0 0" "dir /sys 0755 0 0" "dir /bin 0755 0 0"
    "file /bin/mthreads 0755 0 0 ${ORVANE_KBUILD}/user/mthreads"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/acct.sh"
  DEPENDS ${ORVANE_KBUILD}/user/mthreads)
boot_test(acct_lastcomm
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/acct.cpio.gz ${ICOUNT} --until "ac: done" --timeout 120
  --expect "ac: on 0\n" --expect "ac: cores 1\n"
  --expect "Process accounting paused\n" --expect "Process accounting resumed\n"
  --expect "ac: off 0\n" --expect "ac: mthreads records 1\n" --expect "ac: uname records 0\n"
  --expect-re "^accton +S +0 +__ +[0-9.]+ secs "
  --expect-re "^true +0 +__ +[0-9.]+ secs " --expect-re "^false +0 +__ +[0-9.]+ secs "
  --expect-re "^sh +X +0 +__ +[0-9.]+ secs " --expect-re "^mthreads +0 +__ +[0-9.]+ secs "
  --expect-re "^dumper +DX +0 +__ +[0-9.]+ secs "
  --expect-re "^hostname +F +0 +__ +[0-9.]+ secs "
  --expect-re "^false +\\|v2\\|.*\\| +1\\|__ +\\|"
  --expect-re "^mthreads +\\|v2\\|.*\\| +5\\|__ +\\|"
  --expect-re "^dumper +\\|v2\\|.*\\|   DX\\|"
  --expect-re "^ +1 +[0-9.]+re +[0-9.]+cp +[0-9]+avio +[0-9]+k +mthreads$"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
# The same from the kernel's side: refusals, the record's fields, a
# read-only remount and an unmount of the file's file system.
boot_test(acct_selftest
  --append "${EARLY} selftest=acct" --until-panic --timeout 90 --selftest acct
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
