#!/bin/sh
# Run by busybox as the first program: Debian's iproute2 (through the
# socket-call preload library), ss, nstat and busybox's net applets on
# the two NE2000 cards of one hub, as an administrator types them: link
# settings read back, addresses with labels, secondaries and promotion,
# routes of every type with their metrics, rules, neighbour states, and
# ip monitor seeing each change once. Tools are named by path: busybox's
# shell would run its own applets.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
IP=/bin/ip
# eth0's addresses in list order, on one line.
order() { $IP -o addr show | sed -n 's/^2: .* inet \([0-9./]*\) .*/\1/p' | tr '\n' ' '; }
/sbin/modprobe ne2k || echo "pg: no ne2k"
$IP monitor address route > /tmp/mon 2>&1 &
mon=$!
$IP link set lo up && $IP link set eth0 up && $IP link set eth1 up && echo "pg: up"
# Link settings, several in one request, read back from the dump.
$IP link set eth0 mtu 1400 txqueuelen 500 arp off promisc on multicast off && echo "pg: eth0 set"
$IP -o link show | grep "^2: " | sed -e 's/ *\\.*//' -e 's/^/pg: link /'
$IP link set eth0 address 02:11:22:33:44:55 2>&1 | sed 's/^/pg: address up /'
$IP link set eth0 down && $IP link set eth0 address 02:11:22:33:44:55 name lan0 && echo "pg: renamed"
$IP -o link show | grep "^2: " | sed 's/^/pg: link /'
$IP link set lan0 name eth0 arp on promisc off multicast on up && echo "pg: back"
$IP -o link show | grep "^2: " | sed -e 's/ *\\.*//' -e 's/^/pg: link /'
$IP link set eth0 mtu 67 2>&1 | sed 's/^/pg: mtu 67 /'
# Addresses: labels, a secondary per subnet, a scope that cannot share
# a subnet, an anycast address, and promotion.
$IP addr add 10.0.5.1/24 brd + anycast 10.0.5.100 dev eth0 label eth0:a && echo "pg: anycast added"
$IP addr add 10.0.4.1/24 dev eth0
$IP addr add 10.0.7.1/24 dev eth0
$IP addr add 10.0.7.2/24 dev eth0 label eth0:b
$IP addr add 10.0.7.3/24 dev eth0
$IP addr add 10.0.7.4/24 dev eth0 scope link 2>&1 | sed 's/^/pg: scope /'
$IP addr add 10.0.7.3/24 dev eth0 2>&1 | sed 's/^/pg: again /'
$IP -o addr show | grep "^2: " | sed 's/^/pg: addr /'
echo "pg: order [$(order)]"
echo 1 > /proc/sys/net/ipv4/conf/eth0/promote_secondaries
$IP addr del 10.0.7.1/24 dev eth0 && echo "pg: primary deleted"
$IP -o addr show | grep "^2: " | sed 's/^/pg: promoted /'
echo "pg: order [$(order)]"
echo 0 > /proc/sys/net/ipv4/conf/eth0/promote_secondaries
$IP addr del 10.0.7.2/24 dev eth0 && echo "pg: second primary deleted"
$IP -o addr show | grep "^2: " | sed 's/^/pg: left /'
$IP addr del 10.0.9.1/24 dev eth0 2>&1 | sed 's/^/pg: missing /'
$IP addr flush dev eth0 label eth0:a && echo "pg: flushed"
$IP -o addr show | grep -c "^2: " | sed 's/^/pg: eth0 addresses /'
$IP addr add 10.0.5.1/24 brd + dev eth0 && $IP addr add 10.0.5.9/24 brd + dev eth1 && echo "pg: addresses"
# Routes: each type, metrics, an append and a prepend, duplicates.
$IP route add unreachable 10.6.0.0/16 && $IP route add prohibit 10.7.0.0/16 &&
  $IP route add blackhole 10.8.0.0/16 && echo "pg: reject routes"
$IP route add 10.2.0.0/16 dev eth0 mtu 1300 window 8000 rtt 30 advmss 1200 src 10.0.5.1 && echo "pg: metrics"
$IP route add 10.1.0.0/16 via 10.0.5.254
$IP route append 10.1.0.0/16 via 10.0.5.253 && $IP route prepend 10.1.0.0/16 via 10.0.5.252 && echo "pg: appended"
$IP route add 10.1.0.0/16 via 10.0.5.254 2>&1 | sed 's/^/pg: exists /'
$IP route replace 10.1.0.0/16 via 10.0.5.253 2>&1 | sed 's/^/pg: replace later /'
$IP route change 10.13.0.0/16 via 10.0.5.254 2>&1 | sed 's/^/pg: change missing /'
$IP route add 10.14.0.0/16 via 10.0.6.254 2>&1 | sed 's/^/pg: unreachable gateway /'
$IP route add 10.4.0.0/16 via 10.9.9.9 dev eth0 onlink && echo "pg: onlink"
$IP route add 10.10.0.0/16 via 10.0.5.254 table 50 && echo "pg: table 50"
$IP route show | sed 's/^/pg: route /'
echo "pg: gateways [$($IP route show 10.1.0.0/16 | sed 's/.* via \([0-9.]*\) .*/\1/' | tr '\n' ' ')]"
$IP route show table 50 | sed 's/^/pg: table /'
grep -E "^\*|^eth0	0000020A" /proc/net/route | sed 's/ *$//; s/^/pg: rt /'
/bin/busybox route -n | grep -E "^10[.][678][.]" | sed 's/^/pg: route-n /'
/bin/busybox netstat -rn | grep "^10.2.0.0" | sed 's/^/pg: netstat /'
$IP route get 10.2.3.4 | sed 's/^/pg: get /'
$IP route get 10.1.3.4 from 10.0.5.1 oif eth0 | sed 's/^/pg: get /'
$IP route get 10.6.0.1 2>&1 | sed 's/^/pg: get reject /'
$IP route get 10.0.5.1 from 10.0.5.77 iif eth1 | sed 's/^/pg: get in /'
$IP route get 10.0.5.200 from 10.0.5.77 iif eth1 2>&1 | sed 's/^/pg: get in /'
$IP route del 10.1.0.0/16 via 10.0.5.253 && $IP route del 10.99.0.0/16 2>&1 | sed 's/^/pg: del missing /'
$IP route flush table 50 && $IP route show table 50 | grep -c . | sed 's/^/pg: table 50 flushed /'
# Rules: priorities given and chosen below the lowest, a masked mark.
$IP rule add from 10.0.5.0/24 table 60 && $IP rule add to 10.0.8.0/24 lookup 62 pref 10 &&
  $IP rule add fwmark 0x7/0xff table 63 && echo "pg: rules"
$IP rule show | sed 's/^/pg: rule /'
echo "pg: priorities [$($IP rule show | cut -d: -f1 | tr '\n' ' ')]"
$IP rule del pref 9 && $IP rule del pref 10 && $IP rule del from 10.0.5.0/24 table 60 && echo "pg: rules deleted"
# Neighbour entries in the states ip neigh can set.
$IP neigh add 10.0.5.50 lladdr 02:00:00:00:00:50 dev eth0 &&
  $IP neigh add 10.0.5.51 lladdr 02:00:00:00:00:51 dev eth0 nud noarp &&
  $IP neigh add 10.0.5.52 lladdr 02:00:00:00:00:52 dev eth0 nud stale && echo "pg: neighbours"
$IP neigh change 10.0.5.50 lladdr 02:00:00:00:00:59 dev eth0 && echo "pg: neighbour changed"
$IP neigh change 10.0.5.99 lladdr 02:00:00:00:00:59 dev eth0 2>&1 | sed 's/^/pg: change missing /'
$IP neigh add 10.0.5.53 dev eth0 nud noarp 2>&1 | sed 's/^/pg: no address /'
$IP neigh show nud noarp dev eth0 | sed 's/^/pg: noarp /'
$IP neigh show nud permanent | sed 's/^/pg: permanent /'
$IP neigh show nud stale | sed 's/^/pg: stale /'
# Sockets and counters: a listener seen by ss with its process, pings
# counted by nstat.
/bin/busybox nc -l -p 5000 &
nc=$!
/bin/busybox sleep 1
/bin/ss -tlnp | sed 's/ *$//; s/^/pg: ss /'
/bin/ss -s | grep "^TCP:" | sed 's/^/pg: ss /'
/bin/busybox ping -c 3 127.0.0.1 > /dev/null
/usr/bin/nstat -az IcmpInEchos IcmpOutEchoReps | sed 's/^/pg: nstat /'
kill $nc
/bin/busybox sleep 1
kill $mon
grep -c "inet 10.0.7.2/24 scope global eth0:b" /tmp/mon | sed 's/^/pg: mon promoted /'
grep "^Deleted .*inet 10.0.7" /tmp/mon | sed 's/^/pg: mon /'
grep "any 10.0.5.100" /tmp/mon | sed 's/^/pg: mon /'
grep -E "^(Deleted )?(unreachable|prohibit|blackhole) " /tmp/mon | sed 's/^/pg: mon /'
echo "pg: done"
