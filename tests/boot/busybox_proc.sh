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
echo "bbp: daemons"
# Kernel threads have the first pids; the shell cannot list /proc itself.
i=1
while [ $i -le 64 ]; do
	cat /proc/$i/stat 2>/dev/null
	i=$((i + 1))
done
echo "bbp: done"
