#!/bin/sh
# Run by busybox as the first program: the NE2000 test driver on QEMU's
# user-mode network (its own TCP/IP stack at 10.0.2.2). iproute2 brings
# the card up and gives it 10.0.2.15/24 with a default route; busybox's
# ip shows the configuration. The host side sends datagrams through a
# forwarded port: QEMU asks for the guest by ARP (so the guest learns
# 10.0.2.2), and with nothing bound to the port the guest answers "port
# unreachable".
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
echo "ip4: start"
/sbin/modprobe ne2k || echo "ip4: no ne2k"
/bin/ip link set lo up && /bin/ip link set eth0 up && echo "ip4: up"
/bin/ip addr add 10.0.2.15/24 brd + dev eth0 && echo "ip4: address"
/bin/ip route add default via 10.0.2.2 && echo "ip4: default route"
/bin/busybox ip addr | sed 's/^/ip4: addr /'
/bin/busybox ip route | sed 's/^/ip4: route /'
/bin/ip route show table local | sed 's/^/ip4: local /'
sed 's/ *$//; s/^/ip4: rt /' /proc/net/route
/bin/busybox route -n | sed 's/^/ip4: route-n /'
echo "ip4: ready"
i=0
while [ $i -lt 60 ] && ! grep -q "^10.0.2.2 " /proc/net/arp; do sleep 1; i=$((i+1)); done
sleep 2
sed 's/^/ip4: arp /' /proc/net/arp
# Neighbour entries through routing netlink: a learnt one, a permanent
# one added, refused a second time, replaced and deleted, and the table.
/bin/ip neigh show | sed 's/^/ip4: neigh /'
/bin/ip neigh add 10.0.2.77 lladdr 02:00:00:00:00:77 dev eth0 && echo "ip4: neigh added"
/bin/ip neigh add 10.0.2.77 lladdr 02:00:00:00:00:77 dev eth0 2>&1 | sed 's/^/ip4: again /'
/bin/ip neigh show 10.0.2.77 | sed 's/^/ip4: added /'
grep "^10.0.2.77 " /proc/net/arp | sed 's/^/ip4: arp-added /'
/bin/ip neigh replace 10.0.2.77 lladdr 02:00:00:00:00:78 dev eth0 nud reachable && echo "ip4: neigh replaced"
/bin/ip neigh show 10.0.2.77 | sed 's/^/ip4: replaced /'
/bin/ip neigh del 10.0.2.77 dev eth0 && echo "ip4: neigh deleted"
/bin/ip neigh show 10.0.2.77 | sed 's/^/ip4: deleted /'
/bin/ip neigh del 10.0.2.99 dev eth0 2>&1 | sed 's/^/ip4: missing /'
/bin/ip ntable change name arp_cache thresh1 64 && echo "ip4: ntable changed"
/bin/ip ntable show name arp_cache | sed 's/^/ip4: ntable /'
# The same table through its sysctl directory.
d=/proc/sys/net/ipv4/neigh/default
echo "ip4: sysctl thresh1 $(cat $d/gc_thresh1) retrans $(cat $d/retrans_time) gc_interval $(cat $d/gc_interval)"
echo 20000 > $d/base_reachable_time_ms && echo 5 > $d/unres_qlen
echo "ip4: sysctl base $(cat $d/base_reachable_time)"
/bin/ip ntable show name arp_cache | grep -o " queue [0-9]*" | sed 's/^ /ip4: sysctl /'
sed 's/^/ip4: stat /' /proc/net/stat/arp_cache
# Past the ARP reply, each datagram got its ICMP answer (rate-limited).
tx=$(cat /sys/class/net/eth0/statistics/tx_packets)
[ "$tx" -ge 3 ] && echo "ip4: answered"
/bin/ip addr del 10.0.2.15/24 dev eth0 && echo "ip4: address removed"
/bin/busybox ip route | sed 's/^/ip4: after /'
echo "ip4: done"
