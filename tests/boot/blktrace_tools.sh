#!/bin/sh
# Run as the first program: Debian's blktrace on the boot test disk for
# three seconds, its events piped into blkparse, while dd reads eight
# 4 KB blocks directly; then each event kind of the dd's reads is counted
# after a marker the test looks for. The preload library answers the two
# later interfaces blktrace's C library asks for (the class-level CPU
# list and the bitset futex).
echo "bt: start"
mkdir -p /proc /sys /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t debugfs debugfs /sys/kernel/debug
mknod /dev/tda b 240 0
export LD_PRELOAD=/lib/sockcompat.so
(blktrace -d /dev/tda -w 3 -o - 2>/tmp/bt.err; echo "bt: blktrace exit $?" > /tmp/bt.rc) |
	blkparse -i - > /tmp/parsed 2>&1 &
sleep 1
dd if=/dev/tda of=/dev/null bs=4k count=8 iflag=direct 2>/dev/null &
dd=$!
wait $dd
wait
cat /tmp/bt.rc /tmp/bt.err
# Queued, got a request, inserted, dispatched, completed: eight reads of
# eight sectors each, all under the dd's pid.
for a in Q G I D C; do
	n=$(grep -cE "^ *240,0 +[0-9]+ +[0-9]+ +[0-9.]+ +$dd +$a +R [0-9]+ \+ 8 " /tmp/parsed)
	echo "bt: $a $n"
done
echo "bt: done"
