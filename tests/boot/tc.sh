#!/bin/sh
# Run by busybox as the first program: traffic control from Debian's tc
# (with the socket-call preload library) on lo and on an NE2000 card whose
# test module sends one frame through the configured pfifo; police
# actions added, listed, read and deleted.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
M=/lib/modules/2.6.24-qsr006.2/kernel
export LD_PRELOAD=/lib/sockcompat.so
echo "tc: start"
/sbin/tc qdisc add dev lo root pfifo limit 10 && echo "tc: lo pfifo added"
/sbin/tc qdisc show dev lo | sed 's/^/tc: /'
/sbin/tc qdisc add dev lo root pfifo limit 10 || echo "tc: second root refused"
/sbin/tc qdisc del dev lo root && echo "tc: lo root deleted"
/sbin/tc qdisc show dev lo | sed 's/^/tc: after /'
/sbin/modprobe ne2k && /bin/ip link set eth0 up && /bin/ip link set eth1 up && echo "tc: cards up"
/sbin/tc qdisc show dev eth0 | sed 's/^/tc: default /'
/sbin/tc qdisc add dev eth0 root handle 1: pfifo limit 10 && echo "tc: eth0 pfifo added"
/sbin/insmod $M/ne2kframe.ko frames=0
/sbin/rmmod ne2kframe
/sbin/tc -s qdisc show dev eth0 | sed 's/^/tc: stats /'
/sbin/tc actions add action police rate 1mbit burst 10k drop index 5 && echo "tc: police added"
/sbin/tc actions add action police rate 2mbit burst 20k index 6
/sbin/tc actions ls action police | sed 's/^/tc: ls /'
/sbin/tc actions get action police index 5 | sed 's/^/tc: get /'
/sbin/tc actions del action police index 6 && echo "tc: police 6 deleted"
/sbin/tc actions get action police index 6 || echo "tc: police 6 gone"
/sbin/tc actions ls action police | sed 's/^/tc: left /'
cat /proc/net/psched | sed 's/^/tc: psched /'
echo "tc: done"
