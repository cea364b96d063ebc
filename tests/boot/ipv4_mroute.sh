#!/bin/sh
# Run by busybox as the first program: two NE2000 test cards on QEMU
# socket networks whose far ends are the host script; python3 routes
# group traffic between them, then tries the same inside a container.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
/sbin/modprobe ne2k || echo "mr: no ne2k"
/bin/ip link set lo up && /bin/ip link set eth0 up && /bin/ip link set eth1 up &&
  /bin/ip addr add 10.0.2.15/24 brd + dev eth0 && /bin/ip addr add 10.0.3.15/24 brd + dev eth1 &&
  echo "mr: ready"
/usr/bin/python3.11 /mroute.py || echo "mr: python failed"
/sbin/insmod /lib/qzdev.ko && /sbin/insmod /lib/envctl.ko &&
  /bin/envtest 160 - -- /usr/bin/python3.11 /mroute.py inside || echo "mr: envtest failed"
echo "mr: done"
