#!/bin/sh
# Run by busybox as the first program: the NE2000 test driver on a QEMU
# socket network whose other end is the host script, which plays its
# frames once the card answers ARP for 10.0.2.15 and ends with an ARP
# request from 10.0.2.99.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
/sbin/modprobe ne2k || echo "fr: no ne2k"
/bin/ip link set lo up && /bin/ip link set eth0 up && /bin/ip addr add 10.0.2.15/24 brd + dev eth0 && echo "fr: ready"
i=0
while [ $i -lt 90 ] && ! grep -q "^10.0.2.99 " /proc/net/arp; do sleep 1; i=$((i+1)); done
sed 's/^/fr: arp /' /proc/net/arp
echo "fr: done"
