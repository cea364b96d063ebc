#!/bin/sh
# Run by Debian's busybox as the first program: a swap area on the test
# disk (over memory the kernel does not count) made by Debian's mkswap and
# switched on by Debian's swapon, a tmpfs large enough for a file half as
# large again as memory, and the helper that pages the file out and back,
# truncates it and swaps the area off under it.
mkdir -p /proc /mnt
mount -t proc proc /proc
mknod -m 0660 /dev/tda b 240 0
/sbin/mkswap /dev/tda > /dev/null && /sbin/swapon /dev/tda && echo "swap: on"
mount -t tmpfs -o size=200m tmpfs /mnt && echo "swap: tmpfs mounted"
/bin/helper_shmem_swap /dev/tda /mnt
echo "swap: done"
