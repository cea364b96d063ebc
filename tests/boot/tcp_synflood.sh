#!/bin/sh
# Run by busybox as the first program: httpd listens on port 80 with SYN
# cookies on and a SYN table of 16; the host script floods it through the
# second card and fetches a page through QEMU's user network on the first,
# then an ARP request from 10.0.3.99 ends the wait and the cookie counters
# are reported.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
/sbin/modprobe ne2k || echo "syn: no ne2k"
ifconfig lo 127.0.0.1 up
ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up && ifconfig eth1 10.0.3.15 netmask 255.255.255.0 up &&
  echo "syn: up"
echo 1 > /proc/sys/net/ipv4/tcp_syncookies
echo 16 > /proc/sys/net/ipv4/tcp_max_syn_backlog
mkdir -p /www
echo "hello through the flood" > /www/index.html
httpd -p 80 -h /www && echo "syn: ready"
i=0
while [ $i -lt 120 ] && ! grep -q "^10.0.3.99 " /proc/net/arp; do sleep 1; i=$((i+1)); done
# SyncookiesSent, SyncookiesRecv and SyncookiesFailed lead the TcpExt values.
set -- $(grep "^TcpExt:" /proc/net/netstat | tail -1)
echo "syn: cookies sent $2 recv $3 failed $4"
grep -q ":0050 00000000:0000 0A " /proc/net/tcp && echo "syn: still listening"
echo "syn: done"
