#!/bin/sh
# Run by Debian's busybox as the first program: the RAM disks through their
# device files with blockdev and dd, each result after a marker the boot
# test looks for.
echo "bbk: start"
mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mknod /dev/ram0 b 1 0
mknod /dev/ram1 b 1 1
echo "bbk: sizes $(blockdev --getsize64 /dev/ram0) $(blockdev --getsz /dev/ram0) $(blockdev --getss /dev/ram0) $(blockdev --getbsz /dev/ram0) $(blockdev --getro /dev/ram0)"
echo "bbk: zeros $(dd if=/dev/ram0 bs=4096 count=1 2>/dev/null | md5sum)"
printf 'block-layer-hello' | dd of=/dev/ram1 bs=512 seek=3 conv=notrunc 2>/dev/null
echo "bbk: back $(dd if=/dev/ram1 bs=512 skip=3 count=1 2>/dev/null | head -c 17)"
dd if=/dev/zero of=/dev/ram1 bs=1M count=17 2>/dev/null || echo "bbk: past the end refused"
printf 'again' | dd of=/dev/ram1 bs=512 seek=3 conv=notrunc 2>/dev/null
blockdev --flushbufs /dev/ram1 && echo "bbk: flushed"
echo "bbk: after flush $(dd if=/dev/ram1 bs=512 skip=3 count=1 2>/dev/null | md5sum)"
blockdev --setro /dev/ram1 && echo "bbk: ro $(blockdev --getro /dev/ram1)"
printf 'x' | dd of=/dev/ram1 conv=notrunc 2>/dev/null || echo "bbk: read-only refused"
blockdev --setrw /dev/ram1
echo "bbk: sys $(cat /sys/block/ram0/size) $(cat /sys/block/ram0/dev) $(cat /sys/block/ram0/range)"
grep ' ram1 ' /proc/diskstats > /dev/null && echo "bbk: diskstats"
grep ramdisk /proc/devices
echo "bbk: done"
