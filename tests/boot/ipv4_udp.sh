#!/bin/sh
# Run by busybox as the first program, on QEMU's user-mode network:
# busybox ifconfig and route configure the card through the IPv4 socket
# ioctls; netcat sends a datagram to the host's echo server through the
# gateway (its port is on the command line) and prints the answer, then
# waits for the datagram the host sends through a forwarded port; busybox
# ping's raw ICMP socket gets QEMU's echo answers.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
/sbin/modprobe ne2k || echo "udp: no ne2k"
ifconfig lo 127.0.0.1 up
ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up && echo "udp: ifconfig"
route add default gw 10.0.2.2 && echo "udp: route add"
route add -net 192.168.7.0 netmask 255.255.255.0 dev eth0 && echo "udp: net route"
route add -net 192.168.8.1 netmask 255.255.255.0 dev eth0 || echo "udp: host bits refused"
ifconfig eth0 | sed 's/^/udp: if /'
ifconfig | grep -c "^[a-z]" | sed 's/^/udp: listed /'
route -n | sort | sed 's/^/udp: rt /'
ping -c 2 10.0.2.2 | grep -E "bytes from|transmitted" | sed 's/time=.*//; s/^/udp: ping /'
port=$(sed -n 's/.*udpecho=\([0-9]*\).*/\1/p' /proc/cmdline)
echo "hello from guest" | /bin/nc.openbsd -u -w 3 10.0.2.2 "$port" | sed 's/^/udp: reply /'
# A listener nothing is sent to, for netstat to find (9001 is 2329).
/bin/nc.openbsd -u -l 9001 > /dev/null &
idle=$!
i=0
while [ $i -lt 60 ] && ! grep -q ":2329 " /proc/net/udp; do sleep 1; i=$((i+1)); done
netstat -uan | sed 's/^/udp: netstat /'
kill $idle
echo "udp: listening"
/bin/nc.openbsd -u -l -W 1 9000 | sed 's/^/udp: got /'

route del -net 192.168.7.0 netmask 255.255.255.0 && echo "udp: net route removed"
ifconfig eth0 netmask 255.255.0.0 && ifconfig eth0 | grep -o "Mask:[0-9.]*" | sed 's/^/udp: /'
ifconfig eth0 down && echo "udp: down"
route -n | grep -c eth0 | sed "s/^/udp: routes left /"
echo "udp: done"
