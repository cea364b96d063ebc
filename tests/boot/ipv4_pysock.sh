#!/bin/sh
# Run by busybox as the first program: python3's datagram and packet
# sockets on lo.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
/bin/ip link set lo up
/usr/bin/python3.11 /pysock.py || echo "py: python failed"
echo "py: done"
