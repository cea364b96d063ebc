#!/bin/sh
# Run by Debian's busybox as the first program: a swap area on the test
# disk (over memory the kernel does not count, so paging to it frees memory
# for real) made by Debian's mkswap and switched on by Debian's swapon, then
# a program half as large again as memory that checks its data, and
# swapoff with pages still out.
mkdir -p /proc
mount -t proc proc /proc
mknod -m 0660 /dev/tda b 240 0
/sbin/mkswap /dev/tda > /dev/null && /sbin/swapon /dev/tda && echo "swap: on"
/bin/helper_swap /dev/tda
echo "swap: done"
