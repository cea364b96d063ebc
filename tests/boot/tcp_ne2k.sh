#!/bin/sh
# Run by busybox as the first program, on QEMU's user-mode network, whose
# TCP stack is the other end: netcat sends a file of random bytes out to
# the host's server through the gateway and compares the SHA-256 the host
# answers with its own; then it listens on the forwarded port 8080 for the
# host's file and reports that file's SHA-256 back for the host to check.
# busybox httpd serves wget on lo, and across the network both ways: the
# guest's wget fetches the host's file from its HTTP server, and the host
# fetches the guest's through a forwarded port to httpd. netstat -tn and
# /proc/net/tcp show the connections meanwhile.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
export LD_PRELOAD=/lib/sockcompat.so
/sbin/modprobe ne2k || echo "tcp: no ne2k"
ifconfig lo 127.0.0.1 up
ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up && echo "tcp: up"
route add default gw 10.0.2.2
port=$(sed -n 's/.*tcphost=\([0-9]*\).*/\1/p' /proc/cmdline)
size=$(sed -n 's/.*tcpsize=\([0-9]*\).*/\1/p' /proc/cmdline)
web=$(sed -n 's/.*httphost=\([0-9]*\).*/\1/p' /proc/cmdline)

# Out: through the gateway to the host.
head -c "$size" /dev/urandom > /tmp/out
mine=$(sha256sum /tmp/out | cut -d ' ' -f 1)
theirs=$(/bin/nc.openbsd -N 10.0.2.2 "$port" < /tmp/out)
[ "$mine" = "$theirs" ] && echo "tcp: out ok" || echo "tcp: out bad [$mine] [$theirs]"
rm /tmp/out

# Out again with software segmentation on the card: TCP builds buffers of
# several segments and the device layer cuts them, so the card sends more
# frames than TCP counts segments (OutSegs counts one a buffer).
outsegs() { awk '/^Tcp:/ { if (!c) { for (i = 1; i <= NF; i++) if ($i == "OutSegs") c = i } else print $c }' /proc/net/snmp; }
frames() { cat /sys/class/net/eth0/statistics/tx_packets; }
/sbin/ethtool -K eth0 gso on && echo "tcp: gso on"
/sbin/ethtool -k eth0 | grep "generic-segmentation-offload" | sed 's/^/tcp: /'
gsosize=4194304
head -c "$gsosize" /dev/urandom > /tmp/out
mine=$(sha256sum /tmp/out | cut -d ' ' -f 1)
segs0=$(outsegs); frames0=$(frames)
theirs=$(/bin/nc.openbsd -N 10.0.2.2 "$port" < /tmp/out)
segs=$(($(outsegs) - segs0)); sent=$(($(frames) - frames0))
[ "$mine" = "$theirs" ] && echo "tcp: gso out ok" || echo "tcp: gso out bad [$mine] [$theirs]"
echo "tcp: gso frames $sent segments $segs"
# A 4 MiB file is about 2900 full frames; cut buffers mean at least twice
# as many frames as buffers.
[ "$sent" -ge 2800 ] && [ "$sent" -ge $((2 * segs)) ] && echo "tcp: gso cut" || echo "tcp: gso not cut"
/sbin/ethtool -K eth0 gso off && echo "tcp: gso off"
rm /tmp/out

# In: the host connects through its forwarded port.
/bin/nc.openbsd -l 8080 < /dev/null > /tmp/in &
i=0
while [ $i -lt 50 ] && ! grep -q ":1F90 00000000:0000 0A" /proc/net/tcp; do sleep 0.2; i=$((i+1)); done
netstat -tln | grep ":8080 " | sed 's/^/tcp: netstat /'
echo ready | /bin/nc.openbsd -N 10.0.2.2 "$port" | sed 's/^/tcp: /'
wait
ls -l /tmp/in | sed 's/  */ /g' | cut -d ' ' -f 5 | sed 's/^/tcp: in bytes /'
echo "in-digest $(sha256sum /tmp/in | cut -d ' ' -f 1)" | /bin/nc.openbsd -N 10.0.2.2 "$port" | sed 's/^/tcp: /'
rm /tmp/in

# HTTP: busybox httpd, first to wget on lo, then to the host.
mkdir -p /www
head -c 1048576 /dev/urandom > /www/out
httpd -p 80 -h /www && echo "tcp: httpd"
wget -q -O /tmp/lo http://127.0.0.1/out && cmp /tmp/lo /www/out && echo "tcp: lo wget ok"
rm -f /tmp/lo
mine=$(sha256sum /www/out | cut -d ' ' -f 1)
theirs=$(echo fetch | /bin/nc.openbsd -N 10.0.2.2 "$port")
[ "$mine" = "$theirs" ] && echo "tcp: host wget ok" || echo "tcp: host wget bad [$mine] [$theirs]"
wget -q -O /tmp/w "http://10.0.2.2:$web/data" && echo "tcp: wget from host"
echo "in-digest $(sha256sum /tmp/w | cut -d ' ' -f 1)" | /bin/nc.openbsd -N 10.0.2.2 "$port" | sed 's/^/tcp: wget /'
netstat -tn | grep -c "TIME_WAIT" | sed 's/^/tcp: netstat time-wait /'
grep -c " 06 " /proc/net/tcp | sed 's/^/tcp: proc time-wait /'
echo "tcp: done"
