# Debian's static busybox (i386) as the first program, running a shell
# script of common commands from the initramfs. The binary is fetched by the
# prerequisites step into a cache outside the tree; without it the build
# stops with the command that fetches it.
debian_initrd(busybox APPLETS sh cat cp mv ls rm mkdir test sort wc sed grep printf echo seq tail
  ENTRIES "dir /bin 0755 0 0" "dir /tmp 1777 0 0" "dir /dev 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/busybox.sh")
boot_test(busybox_script
  --append "${EARLY}" --initrd ${IRD}/busybox.cpio.gz --until-panic --timeout 120
  --expect "bb: start\n" --expect "hello\n" --expect "bb: test ok\n" --expect "bb: removed\n"
  --expect "apple\nfig\npear\n" --expect "3\n" --expect "x=one y=2\n" --expect "apple\n"
  --expect "loop a\nloop b\n" --expect "bb: big sort\n" --expect-re "^300000$" --expect "bb: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault")
# The tools that read /proc and the system information show figures the
# kernel knows: the mount itself, memory totals, uptime and loads, a
# sysctl with its bounds, the names, a process's own stat line, the
# process list with states and parents, top's CPU split (time slept is
# idle, not interrupt time), the whole sysctl tree, a misc minor nobody
# registered asking for its module (which a recording modprobe notes) and
# the kernel log.
debian_initrd(busybox_proc APPLETS sh echo mkdir mount free uptime sysctl uname cat ps top grep dmesg head mknod
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "dir /sbin 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1"
  "file /sbin/modprobe 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/modprobe_record.sh"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/busybox_proc.sh")
boot_test(busybox_proc
  --append "${EARLY}" --initrd ${IRD}/busybox_proc.cpio.gz --until-panic --timeout 120
  --expect "bbp: start\n" --expect "bbp: mounted\n" --expect "proc on /proc type proc (rw)\n"
  --expect "bbp: free\n" --expect-re "^Mem: +[1-9][0-9]* +[1-9][0-9]* +[1-9][0-9]* +0 "
  --expect "bbp: uptime\n" --expect-re "up +[0-9]+ min, +0 users, +load average: [0-9]+[.][0-9][0-9], [0-9]+[.][0-9][0-9], [0-9]+[.][0-9][0-9]"
  --expect "bbp: sysctl\n" --expect "kernel.pid_max = 32768\n" --expect "bbp: refused\n"
  --expect "kernel.pid_max = 30000\n" --expect "30000\n"
  --expect "bbp: uname\n" --expect-re "^Kavix [(]none[)] 2[.]6[.]24"
  --expect "bbp: stat\n" --expect-re "^[0-9]+ [(]cat[)] R 1 1 1 0 -1 "
  --expect "bbp: ps\n" --expect-re "^ +1 +0 [RS] +init$" --expect-re "^ +2 +0 SW< +kthreadd$"
  --expect-re "^ +[0-9]+ +2 SW< +kswapd0$" --expect-re "^ +[0-9]+ +1 R +ps$"
  --expect "bbp: top\n" --expect-re "^Load average: [0-9]+[.][0-9][0-9] [0-9]+[.][0-9][0-9] [0-9]+[.][0-9][0-9] 1/[0-9]+ [0-9]+$"
  --expect-re "^CPU: +[0-9]+% usr +[0-9]+% sys +0% nic +[0-9]+% idle +0% io +0% irq"
  --expect-re "^ +[0-9]+ +1 0 +R +[0-9]+ +[0-9]+% +[0-9]+% top -b -n 2 -d 1$"
  --expect "bbp: sysctl -a\n" --expect-re "^bbp: [0-9]+ entries$" --expect "kernel.pid_max = 30000\n"
  --expect "kernel.hostname = (none)\n" --expect-re "^fs.file-max = [1-9][0-9]*$"
  --expect "bbp: sysctl entries\n"
  --expect-re "^kernel.real-root-dev = 0$" --expect-re "^kernel.acct = 4\t2\t30$" --expect-re "^kernel.sysrq-key = 99$"
  --expect-re "^kernel.ve_meminfo = 0$" --expect-re "^kernel.acpi_video_flags = 0$"
  --expect-re "^kernel.pid_ns_hide_child = 0$" --expect-re "^fs.overflowuid = 65534$"
  --expect-re "^fs.overflowgid = 65534$" --expect-re "^fs.ve-area-access-check = 0$"
  --expect-re "^vm.stat_interval = 1$"
  --expect "bbp: misc\n" --expect "cat: can't open '/dev/misc200': No such device\n" --expect "bbp: misc refused\n"
  --expect "modprobe -q -- char-major-10-200\n"
  --expect "bbp: dmesg\n" --expect "Initializing cgroup subsys cpuset\n" --expect "Kavix version 2.6.24"
  --expect "bbp: no exe\n" --expect "bbp: kthreadd dir\n" --expect "bbp: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault")
# tmpfs through the tools: a 1 MB mount filled past its limit by dd
# (254 pages fit beside the two index pages), df's figures, a remount
# with a larger size, and a malformed size refused.
debian_initrd(busybox_tmpfs APPLETS sh echo mkdir mount grep dd ls df rm
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0"
  "nod /dev/console 0600 0 0 c 5 1" "nod /dev/zero 0666 0 0 c 1 5"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/busybox_tmpfs.sh")
boot_test(busybox_tmpfs
  --append "${EARLY}" --initrd ${IRD}/busybox_tmpfs.cpio.gz --until-panic --timeout 120
  --expect "bbt: start\n" --expect "bbt: mounted\n" --expect "none /mnt tmpfs rw 0 0\n"
  --expect "bbt: dd\n" --expect-re "No space left on device"
  --expect-re "^254[+]0 records out" --expect "bbt: dd refused\n"
  --expect-re "^-rw-r--r-- +1 0 +0 +1040384 .* /mnt/fill"
  --expect "bbt: df\n" --expect-re "^none +1024 +1024 +0 100% /mnt"
  --expect "bbt: remounted\n" --expect-re "^none +2048 +1024 +1024 +50% /mnt"
  --expect-re "^none +2048 +0 +2048 +0% /mnt"
  --expect "tmpfs: Bad value '1q' for mount option 'size'\n" --expect "bbt: bad size refused\n"
  --expect "bbt: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "segfault")
# The interactive shell `make run` starts (the same initrd, built from the
# same script), typed at through the serial line: a command, the line's
# termios, a line edited by the terminal itself (the shell's read takes a
# canonical line), ^C killing the foreground job, ^Z stopping one and job
# control reporting it, and reboot -f leaving QEMU.
add_custom_command(OUTPUT ${IRD}/busybox_run.cpio.gz
  COMMAND ${Python3_EXECUTABLE} ${KROOT}/scripts/busybox_initrd.py ${IRD}/busybox_run.cpio.gz --busybox ${BUSYBOX}
  DEPENDS ${KROOT}/scripts/busybox_initrd.py ${KROOT}/scripts/gen_initramfs.py ${BUSYBOX})
add_custom_target(busybox_run_initrd ALL DEPENDS ${IRD}/busybox_run.cpio.gz)
boot_test(busybox_shell
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/busybox_run.cpio.gz --timeout 150
  --send-after "busybox shell on ttyS0" "echo $((6*7))\\r"
  --send-after "42" "stty -a\\r"
  --send-after "speed 9600 baud" "read v && echo got=$v\\r"
  --send-after "got=$v" "ab\\x7fc\\r"
  --send-after "got=" "sh -c 'echo re\"\"ady && exec sleep 60'\\r"
  --send-after "ready" "\\x03"
  --send-after "/ # " "echo rc=$?\\r"
  --send-after "rc=13" "sh -c 'echo st\"\"opme && exec sleep 60'\\r"
  --send-after "stopme" "\\x1a"
  --send-after "Stopped" "kill -9 %1\\r"
  --send-after "/ # " "echo done\\r"
  --send-after "Killed" "reboot -f\\r"
  --expect "42\n" --expect "speed 9600 baud" --expect "isig icanon iexten echo"
  --expect "got=ac\n" --expect "ready\n" --expect "rc=130\n"
  --expect-re "^\\[1\\]\\+ +Stopped +sh -c"
  --expect-re "^\\[1\\]\\+ +Killed +sh -c"
  --expect "Restarting system."
  --reject "Oops" --reject "kernel BUG at" --reject "job control turned off")
# A break on the console's line, then 'h' within the five seconds: the
# system-request help comes out through the very port whose receive path
# called it, and the shell still answers; on one and on two CPUs.
foreach(cpus 1 2)
  boot_test(serial_sysrq_help_smp${cpus}
    --append "${EARLY} console=ttyS0" --initrd ${IRD}/busybox_run.cpio.gz --smp ${cpus} --timeout 60
    --serial-mux --send-after "busybox shell on ttyS0" "\\x01bh"
    --send-after "SysRq HELP : " "echo $((6*7))\\r" --send-after "42" "reboot -f\\r"
    --until "Restarting system." --expect "SysRq HELP : loglevel0-8 reBoot" --expect "42\n"
    --reject "Oops" --reject "BUG")
endforeach()
