#!/bin/sh
# Run by Debian's busybox as the first program: the quota image goes to
# /dev/ram0 and is mounted for writing in place; /bin/helper_quota does the rest.
mkdir -p /proc /mnt
mount -t proc proc /proc
mknod -m 0660 /dev/ram0 b 1 0
mknod -m 0660 /dev/ram1 b 1 1
gunzip -c /quota.tbfs.gz > /dev/ram0
mount -t tbfs -o inplace /dev/ram0 /mnt && echo "quota: mounted"
/bin/helper_quota
echo "quota: done"
