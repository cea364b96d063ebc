#!/bin/sh
# Run by busybox as the first program: Debian's iproute2 (through the
# socket-call preload library) on the policy rules, the generic netlink
# controller and link events. Tools are named by path: busybox's shell
# would run its own applets.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
echo "nt: start"
/bin/ip rule | sed 's/^/nt: boot /'
/bin/ip rule add from 10.1.0.0/16 table 100 && echo "nt: added"
/bin/ip rule add from 10.2.0.0/16 pref 32765 table 101 && echo "nt: same pref added"
/bin/ip rule add pref 200 goto 300 && echo "nt: goto added"
/bin/ip rule add pref 300 goto 300 2>&1 | sed 's/^/nt: self /'
/bin/ip rule add pref 300 goto 250 2>&1 | sed 's/^/nt: back /'
/bin/ip rule add pref 250 iif nosuch table 5 && echo "nt: iif added"
/bin/ip rule add pref 260 tos 0x01 table 5 2>&1 | sed 's/^/nt: tos /'
/bin/ip rule add pref 260 tos 0x02 table 5
/bin/ip rule | sed 's/^/nt: rules /'
/bin/ip rule add pref 300 table main && echo "nt: target added"
/bin/ip rule | grep "^200:" | sed 's/^/nt: resolved /'
/bin/ip rule del pref 300 && echo "nt: target deleted"
/bin/ip rule | grep "^200:" | sed 's/^/nt: unresolved /'
/bin/ip rule del pref 0 2>&1 | sed 's/^/nt: permanent /'
/bin/ip rule del pref 12345 2>&1 | sed 's/^/nt: missing /'
# A prohibit rule in front of the main table stops a route it holds.
/bin/ip link set lo up
/bin/ip route add 10.9.0.0/16 dev lo
/bin/busybox ping -c 1 -W 1 10.9.0.1 2>&1 | grep -c "Network is unreachable" | sed 's/^/nt: unreachable before /'
/bin/ip rule add to 10.9.0.0/16 prohibit pref 500 && echo "nt: prohibit added"
# Rule changes flush the route cache after a delay: the cached route
# goes now.
echo 0 > /proc/sys/net/ipv4/route/flush
/bin/busybox ping -c 1 -W 1 10.9.0.1 2>&1 | grep -o "Network is unreachable" | sed 's/^/nt: ping after /'
/bin/ip rule del pref 500 && echo "nt: prohibit deleted"
# A device's own ARP parameters: its sysctl directory and ip ntable's
# dev reach them, the table's defaults stay.
N=/proc/sys/net/ipv4/neigh
echo "nt: lo retrans $(cat $N/lo/retrans_time_ms) default $(cat $N/default/retrans_time_ms)"
echo 500 > $N/lo/retrans_time_ms
/bin/ip ntable show dev lo | grep -o "retrans [0-9]*" | sed 's/^/nt: ntable lo /'
/bin/ip ntable change name arp_cache dev lo queue 7 && echo "nt: lo queue $(cat $N/lo/unres_qlen) default $(cat $N/default/unres_qlen)"
echo "nt: default retrans $(cat $N/default/retrans_time_ms)"
# The controller's family list.
/usr/sbin/genl ctrl list | grep -E "^Name: " | sed 's/^/nt: genl /'
/usr/sbin/genl ctrl get name nlctrl | grep -E "^Name: |ID: " | sed 's/^/nt: get /'
# Link events: ip monitor prints the change ip link set makes.
/bin/ip monitor link > /tmp/mon 2>&1 &
mon=$!
/bin/busybox sleep 1
/bin/ip link set lo mtu 1500 && echo "nt: mtu set"
/bin/busybox sleep 1
kill $mon
grep -E "^[0-9]+: lo: .* mtu 1500 " /tmp/mon | sed -e 's/ qdisc.*//' -e 's/^/nt: event /'
# A request naming the link carries attributes newer than this system's
# (refused); the dump skips them.
/bin/ip -s link | grep -A1 -E "^ +RX:" | sed 's/^/nt: stats /'
echo "nt: done"
