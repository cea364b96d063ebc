#!/bin/sh
# Run by busybox as the first program: the NE2000 test driver on a QEMU
# socket network whose other end is the host script, which speaks IGMP
# with the guest's python3 group member.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
/sbin/modprobe ne2k || echo "mc: no ne2k"
/bin/ip link set lo up && /bin/ip link set eth0 up && /bin/ip addr add 10.0.2.15/24 brd + dev eth0 && echo "mc: ready"
/usr/bin/python3.11 /mcast.py || echo "mc: python failed"
echo "mc: done"
