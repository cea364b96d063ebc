#!/bin/sh
# Run by busybox as the first program: the NE2000 card on QEMU's user-mode
# network, and python3 against the host's peer (tcp_wire.py).
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
/sbin/modprobe ne2k || echo "tw: no ne2k"
/bin/ip link set lo up
/bin/ip addr add 10.0.2.15/24 dev eth0 && /bin/ip link set eth0 up && echo "tw: up"
/bin/ip route add default via 10.0.2.2
cd / && /usr/bin/python3.11 /tcp_wire.py || echo "tw: python failed"
echo "tw: done"
