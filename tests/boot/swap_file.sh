#!/bin/sh
# Run by Debian's busybox as the first program: swap files on a tbfs image
# in /dev/ram0 mounted for writing in place. Debian's mkswap writes their
# headers; a file with a hole and a header past the file's end are refused;
# the whole one comes first by priority before the partition on the test
# disk while a program larger than memory runs, and is switched off again
# with pages out.
mkdir -p /proc /mnt
mount -t proc proc /proc
mknod -m 0660 /dev/tda b 240 0
mknod -m 0660 /dev/ram0 b 1 0
gunzip -c /swapfiles.tbfs.gz > /dev/ram0
mount -t tbfs -o inplace /dev/ram0 /mnt && echo "swap: mounted"
/sbin/mkswap /mnt/holes > /dev/null && echo "swap: holes made"
/sbin/swapon /mnt/holes 2>/dev/null || echo "swap: holes refused"
# A header claiming more pages than the file has (last page 1025 of 1024).
/sbin/mkswap /mnt/swapfile > /dev/null
printf '\001\004\000\000' | dd of=/mnt/swapfile bs=1 seek=1028 conv=notrunc 2>/dev/null
/sbin/swapon /mnt/swapfile 2>/dev/null || echo "swap: too short refused"
/sbin/mkswap /mnt/swapfile > /dev/null && /sbin/swapon -p 10 /mnt/swapfile && echo "swap: file on"
/sbin/mkswap /dev/tda > /dev/null && /sbin/swapon /dev/tda && echo "swap: partition on"
while IFS= read -r l; do echo "swap: [$l]"; done < /proc/swaps
/bin/helper_swap /mnt/swapfile
/sbin/swapoff /dev/tda && echo "swap: partition off"
echo "swap: done"
