#!/bin/sh
# Run by Debian's busybox as the first program: the tools that read /proc
# and the system information, each after a marker the boot test looks for.
echo "bbp: start"
mkdir -p /proc
mount -t proc proc /proc && echo "bbp: mounted"
mount
echo "bbp: free"
free
echo "bbp: uptime"
uptime
echo "bbp: sysctl"
sysctl kernel.pid_max
sysctl -w kernel.pid_max=40000 || echo "bbp: refused"
sysctl -w kernel.pid_max=30000
cat /proc/sys/kernel/pid_max
echo "bbp: uname"
uname -a
echo "bbp: stat"
cat /proc/self/stat
echo "bbp: ps"
ps -o pid,ppid,stat,comm
echo "bbp: top"
# The shell that starts top stays runnable until it reaches its wait, and
# a forked child runs first, so the first frame's running count may hold
# the shell too; the second, a second later, is read with top alone.
top -b -n 2 -d 1
echo "bbp: sysctl -a"
mkdir -p /tmp
sysctl -a > /tmp/all
n=$(grep -c " = " /tmp/all)
[ "$n" -gt 50 ] && echo "bbp: $n entries"
grep -e "^kernel.pid_max" -e "^fs.file-max" -e "^kernel.hostname" /tmp/all
echo "bbp: sysctl entries"
grep -e "^kernel.real-root-dev" -e "^kernel.acct " -e "^kernel.sysrq-key" -e "^kernel.ve_meminfo" \
  -e "^kernel.acpi_video_flags" -e "^kernel.pid_ns_hide_child" -e "^fs.overflow" -e "^fs.ve-area-access-check" \
  -e "^vm.stat_interval" /tmp/all
echo "bbp: misc"
mknod /dev/misc200 c 10 200
cat /dev/misc200 || echo "bbp: misc refused"
cat /tmp/modprobe.log
echo "bbp: dmesg"
dmesg | head -n 2
# Following the executable link of a kernel thread fails, and leaves the
# thread's directory as it was.
cat /proc/2/exe 2>/dev/null || echo "bbp: no exe"
cat /proc/2/exe 2>/dev/null || (cd /proc/2 && echo "bbp: kthreadd dir")
echo "bbp: done"
