#!/bin/sh
# Run by Debian's busybox as the first program: /sys browsed, mdev -s making
# /dev from /sys/dev, and a helper program recording the uevents the kernel
# runs it with: those written to "uevent" files and the ones the kernel
# sends itself when a processor goes off and on line.
echo "mdev: start"
mount -t sysfs sysfs /sys || echo "mdev: sysfs not mounted"
mount -t proc proc /proc || echo "mdev: proc not mounted"
ls -l /sys/class /sys/bus/platform/devices /sys/bus/platform/drivers/serial8250

mdev -s
ls -l /dev/null /dev/ttyS0 /dev/ptmx
echo hello > /dev/null && echo "mdev: /dev/null takes writes"

# The helper is named through the sysctl and read back from /sys/kernel.
echo /bin/record > /proc/sys/kernel/hotplug
cat /sys/kernel/uevent_helper
read first < /sys/kernel/uevent_seqnum
rm /dev/ptmx
test -e /dev/ptmx || echo "mdev: /dev/ptmx removed"
echo add > /sys/class/mem/null/uevent
echo change > /sys/devices/platform/serial8250/uevent
echo add > /sys/class/tty/ptmx/uevent
# The processor's messages wait until the lines above are out, not to
# split them.
sleep 2
echo 0 > /sys/devices/system/cpu/cpu1/online
echo 1 > /sys/devices/system/cpu/cpu1/online
sleep 2
read last < /sys/kernel/uevent_seqnum
echo "mdev: $((last - first)) events"
# The helpers run side by side and may append out of order; by sequence
# number the events are in the order they were caused, every number from
# the first to the last once.
sort -n /tmp/uevents > /tmp/sorted
n=$first
while read seq rest; do
  n=$((n + 1))
  test "$seq" = "$n" || echo "mdev: event $seq where $n was due"
  echo "event $rest"
done < /tmp/sorted
test "$n" = "$last" && echo "mdev: sequence numbers increase, none missed"
# The helper ran mdev for the "add" of ptmx: the node is back.
test -c /dev/ptmx && echo "mdev: /dev/ptmx made again"
# A helper that never ends holds up nobody: the kernel waits for its start only.
echo /bin/stall > /sys/kernel/uevent_helper
echo change > /sys/class/mem/zero/uevent && echo "mdev: a stalled helper blocks no writer"
echo "mdev: done"
# Init stays: its end would panic, and the panic's message, written straight
# to the line, could split what the shell still has queued for it.
exec sleep 3600
