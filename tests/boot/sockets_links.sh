#!/bin/sh
# Run by busybox as the first program: the dummy module through Debian's
# kmod and iproute2 (with the socket-call preload library), and the link
# requests busybox's ip makes. Tools are named by path: busybox's shell
# would run its own applets.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
echo "dl: start"
/sbin/modprobe dummy numdummies=3 && echo "dl: loaded"
echo "dl: links [$(ls /sys/class/net | tr '\n' ' ')]"
echo "dl: numdummies=abc"
/sbin/rmmod dummy && echo "dl: removed [$(ls /sys/class/net | tr '\n' ' ')]"
/sbin/insmod /lib/modules/2.6.24-qsr006.2/kernel/dummy.ko numdummies=abc || echo "dl: abc refused [$(cat /proc/modules)]"
# The kind is unknown until the module loads: ip's request loads it.
/bin/ip link add d0 type dummy && echo "dl: added"
echo "dl: modules [$(cut -d ' ' -f 1,3 /proc/modules)]"
/bin/ip -o link show | grep -E "^[0-9]+: (d0|dummy0)" | sed -e 's/link\/ether [0-9a-f:]*/link\/ether X/' -e 's/^/dl: /'
/bin/ip link add d0 type dummy || echo "dl: d0 exists"
/bin/ip link set d0 mtu 1400 up && echo "dl: d0 up"
/bin/ip -o link show | grep "d0:" | grep -q "mtu 1400" && echo "dl: mtu 1400"
/bin/ip link set d0 address 01:00:5e:00:00:01 || echo "dl: multicast address refused"
/bin/ip link delete d0 && echo "dl: deleted [$(ls /sys/class/net | tr '\n' ' ')]"
# busybox's ip lists the links from a dump (naming one device would ask an
# IPv4 socket, which this system does not have yet).
/bin/busybox ip link show | sed -n 's/^\([0-9]*: [a-z0-9]*:.*\)$/dl: bb \1/p'
/sbin/rmmod dummy && echo "dl: unloaded [$(ls /sys/class/net | tr '\n' ' ')] [$(cat /proc/modules)]"
echo "dl: done"
