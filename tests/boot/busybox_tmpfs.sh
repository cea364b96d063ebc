#!/bin/sh
# Run by Debian's busybox as the first program: a 1 MB tmpfs filled past its
# limit by dd, then the figures df shows for it, each after a marker the
# boot test looks for.
echo "bbt: start"
mkdir -p /proc /mnt
mount -t proc proc /proc
mount -t tmpfs -o size=1m none /mnt && echo "bbt: mounted"
grep ' /mnt ' /proc/mounts
echo "bbt: dd"
dd if=/dev/zero of=/mnt/fill bs=4k count=300 || echo "bbt: dd refused"
ls -l /mnt/fill
echo "bbt: df"
df /mnt
mount -o remount,size=2m /mnt && echo "bbt: remounted"
df /mnt
rm /mnt/fill
df /mnt
mount -t tmpfs -o size=1q none /mnt || echo "bbt: bad size refused"
echo "bbt: done"
