#!/bin/sh
# readprofile over /proc/profile with the image's System.map: after a
# reset, copying from /dev/zero makes __clear_user the busiest function.
mount -t proc proc /proc
readprofile -m /boot/System.map -r
echo "rp: reset $?"
dd if=/dev/zero of=/dev/null bs=64k count=3000 2>/dev/null
readprofile -m /boot/System.map | sort -nr | head -8
set -- $(readprofile -m /boot/System.map | sort -nr | head -2 | tail -1)
echo "rp: busiest $2"
readprofile -m /boot/System.map -i
echo "rp: done"
