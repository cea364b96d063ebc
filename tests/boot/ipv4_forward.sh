#!/bin/sh
# Run by busybox as the first program: two NE2000 test cards on QEMU
# socket networks whose far ends are the host script; the guest forwards
# between them, the second link with an MTU of 1000, until the script's
# ARP request from 10.0.2.99 ends the wait.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
/sbin/modprobe ne2k || echo "fw: no ne2k"
# Transform policies on the way through: a block for 10.0.3.9, and for
# 10.0.3.8 a template that no key manager can meet.
/bin/ip xfrm policy add dst 10.0.3.9/32 dir fwd action block &&
  /bin/ip xfrm policy add dst 10.0.3.8/32 dir out tmpl dst 10.0.3.8 proto ah mode transport ||
  echo "fw: no policies"
# The peer starts sending through as soon as both addresses answer ARP,
# so forwarding is on before the far side's address is added.
echo 1 > /proc/sys/net/ipv4/ip_forward &&
  echo 1 > /proc/sys/net/ipv4/conf/all/accept_source_route &&
  /bin/ip link set lo up && /bin/ip link set eth0 up && /bin/ip link set eth1 up &&
  /bin/ip link set eth1 mtu 1000 && /bin/ip addr add 10.0.2.15/24 brd + dev eth0 &&
  /bin/ip addr add 10.0.3.15/24 brd + dev eth1 &&
  /bin/ip route add 10.0.9.0/24 via 10.0.3.1 && echo "fw: ready"
i=0
while [ $i -lt 90 ] && ! grep -q "^10.0.2.99 " /proc/net/arp; do sleep 1; i=$((i+1)); done
/bin/ip xfrm policy list | grep -c "^src" | sed "s/^/fw: policies /"
grep "^Ip:" /proc/net/snmp | sed 's/^/fw: /'
/usr/bin/nstat -asz IpForwDatagrams IpInHdrErrors IpFragFails 2>&1 | sed 's/^/fw: nstat /'
# Routes resolved on request: out to the far side, through from the
# near one, and back out the link it came from (a redirect).
/bin/ip route get 10.0.3.1 2>&1 | sed 's/^/fw: get /'
/bin/ip route get 10.0.3.1 from 10.0.2.1 iif eth0 2>&1 | sed 's/^/fw: get /'
/bin/ip route get 10.0.2.77 from 10.0.2.1 iif eth0 2>&1 | sed 's/^/fw: get /'
/bin/ip route get 10.0.3.1 from 10.0.2.1 iif nosuch0 2>&1 | sed 's/^/fw: get /'
/bin/ip route show cache 10.0.3.1 2>&1 | sed 's/^/fw: cache /'
echo "fw: rt_cache width $(head -1 /proc/net/rt_cache | wc -c)"
grep "^eth1	0103000A	0103000A	" /proc/net/rt_cache | cut -f1-4 | sort | sed 's/^/fw: rt_cache /'
arping -c 1 -w 5 -I eth0 10.0.2.1 2>&1 | sed 's/^/fw: arping /'
echo "fw: done"
