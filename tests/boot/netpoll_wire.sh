#!/bin/sh
# Run by busybox as the first program: the NE2000 test driver on a QEMU
# socket network whose other end is the host script, and the netpoll test
# module sending to it and answering it; the card gets no IPv4 address,
# so only netpoll can answer the script's ARP request.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
M=/lib/modules/2.6.24-qsr006.2/kernel
export LD_PRELOAD=/lib/sockcompat.so
/sbin/modprobe ne2k || echo "np: no ne2k"
/bin/ip link set eth0 up && echo "np: up"
/sbin/insmod $M/npsend.ko target=6665@10.0.2.15/eth0,6666@10.0.2.1/52:54:00:aa:bb:01
echo "np: done"
