#!/bin/sh
# The TCP entries of net.ipv4: the engine's tunables and the
# congestion-control registry behind them.
mount -t proc proc /proc
d=/proc/sys/net/ipv4
echo "tcpctl: default $(cat $d/tcp_congestion_control)"
echo "tcpctl: available $(cat $d/tcp_available_congestion_control)"
echo reno > $d/tcp_congestion_control && echo "tcpctl: now $(cat $d/tcp_congestion_control)"
echo nosuch > $d/tcp_congestion_control 2>/dev/null || echo "tcpctl: nosuch refused, still $(cat $d/tcp_congestion_control)"
echo cubic > $d/tcp_available_congestion_control 2>/dev/null || echo "tcpctl: available read-only"
echo "reno nosuch" > $d/tcp_allowed_congestion_control 2>/dev/null || echo "tcpctl: allowed nosuch refused"
echo "reno" > $d/tcp_allowed_congestion_control && echo "tcpctl: allowed $(cat $d/tcp_allowed_congestion_control)"
set -- $(cat $d/tcp_rmem)
[ "$1" -gt 0 ] && [ "$3" -ge "$2" ] && echo "tcpctl: rmem set"
echo 0 > $d/tcp_timestamps && echo "tcpctl: timestamps $(cat $d/tcp_timestamps)"
echo "tcpctl: mtu_probing $(cat $d/tcp_mtu_probing) base_mss $(cat $d/tcp_base_mss)"
echo "tcpctl: done"
