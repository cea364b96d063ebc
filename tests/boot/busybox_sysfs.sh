#!/bin/sh
# Run by Debian's busybox as the first program: the device tree read
# through /sys, nodes made from the numbers it gives, and a helper program
# recording the uevents the kernel runs it with. (No command substitution:
# this busybox makes its pipes with pipe2.)
echo "sysfs: start"
mount -t sysfs sysfs /sys || echo "sysfs: not mounted"
for d in mem/null mem/zero tty/ttyS0 tty/ptmx tty/console; do
  read n < /sys/class/$d/dev
  echo "$d $n"
done
read c < /sys/devices/system/cpu/cpu0/topology/core_id
echo "core_id $c"
grep -h MAJOR /sys/class/tty/ttyS0/uevent
IFS=: read maj min < /sys/class/mem/null/dev
mknod /dev/null c $maj $min
IFS=: read maj min < /sys/class/tty/ptmx/dev
mknod /dev/ptmx c $maj $min
echo hello > /dev/null && echo "sysfs: /dev/null takes writes"
test -c /dev/ptmx && echo "sysfs: /dev/ptmx made"
echo /bin/record > /sys/kernel/uevent_helper
cat /sys/kernel/uevent_helper
echo add > /sys/class/mem/zero/uevent
echo change > /sys/class/tty/ttyS1/uevent
sleep 1
sort /tmp/uevents
echo "sysfs: done"
# Init stays: its end would panic, and the panic's message, written straight
# to the line, could split what the shell still has queued for it.
exec sleep 3600
