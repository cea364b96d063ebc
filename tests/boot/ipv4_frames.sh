#!/bin/sh
# Run by busybox as the first program: the NE2000 test driver on a QEMU
# socket network whose other end is the host script, which plays its
# frames once the card answers ARP for 10.0.2.15 and ends with an ARP
# request from 10.0.2.99.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
/sbin/modprobe ne2k || echo "fr: no ne2k"
# Errors about datagrams sent to a broadcast are shown and dropped.
echo 0 > /proc/sys/net/ipv4/icmp_ignore_bogus_error_responses
# The host starts as soon as ARP is answered, and an address answers ARP
# from its local route on, before its subnet's route is in: the card stays
# silent until the address is whole.
echo 8 > /proc/sys/net/ipv4/conf/eth0/arp_ignore
/bin/ip link set lo up && /bin/ip link set eth0 up && /bin/ip addr add 10.0.2.15/24 brd + dev eth0 &&
  echo 0 > /proc/sys/net/ipv4/conf/eth0/arp_ignore && echo "fr: ready"
i=0
while [ $i -lt 90 ] && ! grep -q "^10.0.2.99 " /proc/net/arp; do sleep 1; i=$((i+1)); done
sed 's/^/fr: arp /' /proc/net/arp
# The route cache's tunables in their units; "flush" is written only.
R=net.ipv4.route
echo "fr: route $(sysctl -n $R.min_delay) $(sysctl -n $R.gc_min_interval_ms) $(sysctl -n $R.gc_timeout) $(sysctl -n $R.error_burst)"
cat /proc/sys/net/ipv4/route/flush 2>/dev/null || echo "fr: flush unreadable"
echo 0 > /proc/sys/net/ipv4/route/flush && echo "fr: flushed"
# Martians are logged only where asked: eth0's switch, read back.
sysctl -w net.ipv4.conf.eth0.log_martians=1 >/dev/null
echo "fr: log_martians $(sysctl -n net.ipv4.conf.eth0.log_martians) all $(sysctl -n net.ipv4.conf.all.log_martians)"
# The host sends its martians as the ping is answered: the line waits for
# their log lines, which would otherwise land in the middle of it.
ping -c 1 -W 10 10.0.2.1 >/dev/null && pinged=1
sleep 4
[ -n "$pinged" ] && echo "fr: pinged"
# The device's directory goes with the device.
echo "fr: conf" $(ls /proc/sys/net/ipv4/conf)
/bin/ip link set eth0 down
/sbin/modprobe -r ne2k || echo "fr: ne2k stays"
echo "fr: conf" $(ls /proc/sys/net/ipv4/conf)
echo "fr: done"
