#!/bin/sh
# Run by busybox as the first program: the test transform types over the
# NE2000 card, whose far end is the host script (ipv4_host.py xfrm). The
# guest's datagrams to 10.0.2.1 leave framed by the test AH type and by
# ESP in UDP; the host's framed datagrams come back in (tests/boot/xfrm_card.py,
# which also adds the ESP state: iproute2 wants a cipher for ESP, and
# the test type needs none).
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
/sbin/modprobe ne2k || echo "xc: no ne2k"
/sbin/insmod /lib/xfrmtest.ko || echo "xc: no test type"
/bin/ip link set eth0 up
/bin/ip addr add 10.0.2.15/24 dev eth0
# A known peer: datagrams queued behind an ARP request could be dropped.
/bin/ip neigh add 10.0.2.1 lladdr 52:54:00:aa:bb:01 dev eth0
G=10.0.2.15
P=10.0.2.1
K=0x000102030405060708090a0b0c0d0e0f10111213
/bin/ip xfrm state add src $G dst $P proto ah spi 0x501 mode transport replay-window 32 auth sha1 $K &&
/bin/ip xfrm state add src $P dst $G proto ah spi 0x502 mode transport replay-window 32 auth sha1 $K &&
/bin/ip xfrm policy add dir out src $G dst $P proto 17 dport 7001 tmpl proto ah mode transport &&
/bin/ip xfrm policy add dir in src $P dst $G proto 17 dport 7002 tmpl proto ah mode transport &&
/bin/ip xfrm policy add dir out src $G dst $P proto 17 dport 7003 tmpl proto esp reqid 3 mode transport &&
echo "xc: configured"
/usr/bin/python3.11 /xfrm_card.py
echo "xc: done"
