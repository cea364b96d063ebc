#!/bin/sh
# Run by busybox as the first program: Debian's iproute2 (through the
# socket-call preload library) configuring and listing the transform
# databases once the test transform type is loaded, then python3 with raw
# unit-6 messages and the sends that policies stop (tests/boot/xfrm.py).
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
echo "xf: start"
/bin/ip link set lo up
# Loopback skips transforms and their policy unless told otherwise.
echo 0 > /proc/sys/net/ipv4/conf/lo/disable_xfrm
echo 0 > /proc/sys/net/ipv4/conf/lo/disable_policy
/bin/ip route add 10.0.0.0/8 dev lo
KEY=0x000102030405060708090a0b0c0d0e0f10111213
SA="src 10.0.0.1 dst 10.0.0.2 proto ah spi 0x100"
/bin/ip xfrm state add $SA mode transport auth sha1 $KEY 2>&1 | sed 's/^/xf: no type /'
/bin/busybox insmod /lib/xfrmtest.ko && echo "xf: type loaded"
/bin/ip xfrm monitor > /tmp/monitor 2>&1 &
MON=$!
sleep 1
/bin/ip xfrm state add $SA reqid 7 mode transport auth sha1 $KEY && echo "xf: state added"
/bin/ip xfrm state add $SA reqid 7 mode transport auth sha1 $KEY 2>&1 | sed 's/^/xf: again /'
/bin/ip xfrm state list | sed 's/^/xf: state /'
/bin/ip xfrm state update $SA reqid 7 mode transport auth sha1 $KEY limit time-hard 600 && echo "xf: updated"
/bin/ip -s xfrm state get $SA | grep "expire add" | sed "s/^/xf: get /"
/bin/ip xfrm state update src 10.0.0.1 dst 10.0.0.9 proto ah spi 0x100 mode transport auth sha1 $KEY 2>&1 |
  sed 's/^/xf: update missing /'
POL="src 10.0.0.1/32 dst 10.0.0.2/32 dir out"
TMPL="tmpl src 10.0.0.1 dst 10.0.0.2 proto ah reqid 7 mode transport"
/bin/ip xfrm policy add $POL priority 10 $TMPL && echo "xf: policy added"
/bin/ip xfrm policy add $POL priority 10 $TMPL 2>&1 | sed 's/^/xf: policy again /'
/bin/ip xfrm policy add src 10.0.0.0/8 dst 10.0.0.0/8 dir in priority 20 && echo "xf: inexact added"
/bin/ip xfrm policy update $POL priority 5 $TMPL && echo "xf: policy updated"
/bin/ip xfrm policy list | sed 's/^/xf: policy /'
/bin/ip xfrm policy get $POL | grep priority | sed 's/^/xf: policy get /'
/bin/ip xfrm policy delete $POL && echo "xf: policy deleted"
/bin/ip xfrm policy flush && echo "xf: policies flushed"
/bin/ip xfrm state flush && echo "xf: states flushed"
/bin/ip xfrm state list | wc -l | sed 's/^/xf: states left /'
/bin/ip xfrm policy list | wc -l | sed 's/^/xf: policies left /'
sleep 1
kill $MON
sed 's/^/xf: monitor /' /tmp/monitor
/usr/bin/python3.11 /xfrm.py
/bin/ip xfrm state list | grep -c "proto ah spi 0x00000000" | sed 's/^/xf: larval /'
echo "xf: done"
