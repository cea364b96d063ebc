#!/bin/sh
# Run by busybox as the first program, on QEMU's user-mode network: the
# card comes up without an address and busybox udhcpc asks QEMU's DHCP
# server for one through its packet sockets (a datagram socket with a
# socket filter and auxiliary data to receive, one to send broadcasts);
# its script sets the lease with ifconfig and route, and ping reaches
# the gateway the lease names.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
/sbin/modprobe ne2k || echo "dhcp: no ne2k"
ifconfig lo 127.0.0.1 up
ifconfig eth0 up && echo "dhcp: up"
cat > /bin/lease.sh <<'LEASE'
#!/bin/sh
case "$1" in
bound|renew)
	echo "dhcp: lease $ip/$subnet router $router dns $dns"
	ifconfig "$interface" "$ip" netmask "$subnet"
	route add default gw "$router" dev "$interface";;
deconfig)
	ifconfig "$interface" 0.0.0.0;;
esac
exit 0
LEASE
chmod 755 /bin/lease.sh
udhcpc -f -q -n -t 5 -T 2 -i eth0 -s /bin/lease.sh 2>&1 | sed 's/^/dhcp: udhcpc /'
ifconfig eth0 | grep -o "inet addr:[0-9.]*" | sed 's/^/dhcp: /'
ping -c 1 10.0.2.2 | grep -E "transmitted" | sed 's/^/dhcp: ping /'
echo "dhcp: done"
