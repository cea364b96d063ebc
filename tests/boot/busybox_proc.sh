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
# The shell cannot list /proc itself: try every pid the boot may have
# reached (helper programs run for each device take many), with the
# shell's own read so that the walk forks nothing.
i=1
while [ $i -le 4096 ]; do
	{ read line < /proc/$i/stat && echo "$line"; } 2>/dev/null
	i=$((i + 1))
done
echo "bbp: done"
