#!/bin/sh
# Run by busybox as the first program: the ekon chip core and the NE2000
# test driver on QEMU's two ISA cards (one hub), iproute2 to bring
# them up, and the frame test module between them.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
M=/lib/modules/2.6.24-qsr006.2/kernel
echo "ne: start"
/sbin/modprobe ne2k && echo "ne: loaded [$(cut -d ' ' -f 1,3,4 /proc/modules | tr '\n' ',')]"
echo "ne: links [$(ls /sys/class/net | tr '\n' ' ')]"
echo "ne: eth0 $(cat /sys/class/net/eth0/address) eth1 $(cat /sys/class/net/eth1/address)"
export LD_PRELOAD=/lib/sockcompat.so
/bin/ip link set eth0 up && /bin/ip link set eth1 up && echo "ne: up"
# A configured discipline on the card counts the frame module's frames
# (not in the bench run, which measures the default one).
[ "${CHECKS:-1}" = 1 ] && /sbin/tc qdisc add dev eth0 root pfifo limit 100 && echo "ne: eth0 pfifo added"
/sbin/insmod $M/ne2kframe.ko frames=${FRAMES:-0} checks=${CHECKS:-1}
/sbin/rmmod ne2kframe
/sbin/tc -s qdisc show dev eth0 | sed 's/^ */ne: tc /'
/sbin/ethtool -i eth0 | sed 's/^/ne: ethtool /'
/sbin/ethtool eth0 | grep "Link detected" | sed 's/^\s*/ne: ethtool /'
/sbin/ethtool -S eth0 | sed 's/^ */ne: stat /'
/sbin/ethtool -k eth0 | sed 's/^/ne: offload /'
/sbin/ethtool -S lo > /dev/null 2>&1 || echo "ne: lo has no statistics"
echo "ne: eth0 tx $(cat /sys/class/net/eth0/statistics/tx_packets) eth1 rx $(cat /sys/class/net/eth1/statistics/rx_packets) bytes $(cat /sys/class/net/eth1/statistics/rx_bytes)"
grep -E "eth[01]:" /proc/net/dev | sed 's/^ */ne: dev /'
/sbin/rmmod ekon || echo "ne: ekon in use"
/bin/ip link set eth0 down && /bin/ip link set eth1 down
/sbin/rmmod ne2k && /sbin/rmmod ekon && echo "ne: unloaded [$(cat /proc/modules)] [$(ls /sys/class/net | tr '\n' ' ')]"
echo "ne: done"
