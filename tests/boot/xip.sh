#!/bin/sh
# Run by busybox as the first program: the xip image goes onto the test
# disk, which lies in memory reserved at boot, and is mounted to be used in
# place; /bin/helper_xip does the rest.
mkdir -p /proc /mnt
mount -t proc proc /proc
mknod -m 0660 /dev/tda b 240 0
mknod -m 0660 /dev/ram0 b 1 0
gunzip -c /xip.tbfs.gz > /dev/tda
sync
gunzip -c /xip.tbfs.gz > /dev/ram0
mount -t tbfs -o xip /dev/ram0 /mnt 2>/dev/null || echo "xip: RAM disk refused"
mount -t tbfs -o xip /dev/tda /mnt && echo "xip: mounted"
/bin/helper_xip
umount /mnt && echo "xip: done"
