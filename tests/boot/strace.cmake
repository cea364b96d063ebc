# Debian's strace (i386, glibc) follows a busybox shell's children: a forked
# subshell and a child that executes a program each show their own calls
# under their pid, from their first call to their exit, and the parent's
# fork returns the child's pid. A child's write may show split in two
# (unfinished, then resumed) when another process's call comes between.
debian_initrd(strace PROGRAMS /usr/bin/strace APPLETS sh echo cat
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "dir /tmp 1777 0 0"
  "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/strace.sh")
boot_test(strace_follows_children
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/strace.cpio.gz --until "st: done" --timeout 120
  --expect "st: traced 0\n"
  --expect-re "^([0-9]+) +clone\\(child_stack=NULL, flags=CLONE_CHILD_CLEARTID\\|CLONE_CHILD_SETTID\\|SIGCHLD <unfinished ...>$"
  --expect-re "^[0-9]+ +(write\\(1, \"child\\\\n\", 6\\)|<... write resumed>\\)) += 6$"
  --expect-re "^[0-9]+ +<... clone resumed>, child_tidptr=0x[0-9a-f]+\\) = [0-9]+$"
  --expect-re "^[0-9]+ +execve\\(\"/bin/echo\", \\[\"/bin/echo\", \"exec\"\\], 0x[0-9a-f]+ /\\* [0-9]+ vars \\*/\\) = 0$"
  --expect-re "^[0-9]+ +(write\\(1, \"exec\\\\n\", 5\\)|<... write resumed>\\)) += 5$"
  --expect-re "^[0-9]+ +write\\(1, \"parent\\\\n\", 7\\) += 7$"
  --expect "st: done\n"
  --reject "Stray" --reject "syscall_0x" --reject "clone() = -1"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault")
