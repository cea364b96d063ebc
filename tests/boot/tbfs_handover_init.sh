#!/bin/sh
# The real root's first program, after the initrd's: the initrd is still
# mounted, at /initrd.
echo "realroot: up"
mount -t proc proc /proc
grep ' / \| /initrd ' /proc/mounts | sed 's/^/realroot: mount /'
[ -x /initrd/kavixrc ] && echo "realroot: initrd kept"
echo "realroot: done"
