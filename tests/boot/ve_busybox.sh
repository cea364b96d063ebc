#!/bin/sh
# Run by busybox as the first program: environments as their users see
# them, through envtest (tests/user/envtest.cpp) and envload.
mount -t proc proc /proc
insmod /lib/qzdev.ko && insmod /lib/envctl.ko || echo "ve: no modules"
echo "ve: start"

# A resource's held value and failcnt in beancounter $1.
held() { awk -v r="$2" '$1 == r { print $2 }' /proc/bc/$1/resources; }
failcnt() { awk -v r="$2" '$1 == r { print $6 }' /proc/bc/$1/resources; }

# Inside: one beancounter, only its own fair-share node, the devices its
# records allow, and no say over I/O priorities.
envtest 101 weight=500,dev=c:1:1:- -- /bin/sh -c '
	mount -t proc proc /proc
	echo "in: $(grep -c "^ *[0-9.]*:" /proc/user_beancounters) beancounter, $(grep -c ":  kmemsize" /proc/user_beancounters) kmemsize line"
	grep -q "^ *101:" /proc/user_beancounters && echo "in: it is 101"
	awk "NR > 2 { print \"in: node\", \$1, \"weight\", \$2 }" /proc/fairsched2
	envload open /dev/null 2
	envload open /dev/mem 0
	envload open /dev/mem 3
	envload ioprio'
echo "ve: envtest $?"

# Held kernel and private memory follow an allocating program; a limit
# lowered below held makes the next charge fail.
await() { while [ ! -e $1 ]; do sleep 0.1; done; }
envtest 102 - -- /bin/envload alloc 65536 &
await /tmp/base
priv=$(held 102 privvmpages); kmem=$(held 102 kmemsize)
echo > /tmp/go1
await /tmp/mapped
priv=$(($(held 102 privvmpages) - priv)); kmem=$(($(held 102 kmemsize) - kmem))
[ $priv -ge 16384 ] && [ $priv -le 16400 ] && echo "ve: privvmpages follows the program"
[ $kmem -ge 32768 ] && [ $kmem -le 131072 ] && echo "ve: kmemsize follows the program"
envtest 102 privvmpages=$(($(held 102 privvmpages) - 1))
echo > /tmp/go2
wait $!
[ "$(failcnt 102 privvmpages)" -ge 1 ] && echo "ve: privvmpages failcnt counted"
echo "ve: deltas $priv $kmem"

# Sockets count in numothersock (a refused one in failcnt) and their
# buffers in othersockbuf while they live, and come back when they close.
envtest 104 numothersock=6 -- /bin/envload socks 10 &
await /tmp/socks
echo "ve: sockets held $(held 104 numothersock), failcnt $(failcnt 104 numothersock)"
[ "$(held 104 othersockbuf)" -ge 1000 ] && echo "ve: their buffer charged"
echo > /tmp/go3
await /tmp/closed
echo "ve: sockets closed $(held 104 numothersock), buffers $(held 104 othersockbuf)"
echo > /tmp/go4
wait $!

# Internet sockets count too: TCP ones in numtcpsock (a refused one in
# failcnt), UDP ones in numothersock.
envtest 107 numtcpsock=3 -- /bin/envload inet 5 &
await /tmp/inet
echo "ve: tcp sockets held $(held 107 numtcpsock), failcnt $(failcnt 107 numtcpsock), others $(held 107 numothersock)"
echo > /tmp/go5
wait $!

# A thread of three execs inside: the new program is alone under the old
# process's pid, and the environment stops with it.
envtest 105 - -- /bin/envload texec
echo "ve: texec $?"
# The sysinfo call inside answers for the environment, as its /proc
# files do: its uptime, its two processes and its loads (busybox's uptime
# shows them; the files are read on both sides of it, against a tick),
# not the host's, which a busy loop has raised.
envload spin 20 > /dev/null &
i=0
while [ "$(awk '{ print $1 }' /proc/loadavg)" = 0.00 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
envtest 106 pidns -- /bin/sh -c '
	mount -t proc proc /proc
	loads() { awk "{ print \$1, \$2, \$3 }" /proc/loadavg; }
	l0=$(loads)
	l=$(uptime | awk -F "average: " "{ gsub(\",\", \"\", \$2); print \$2 }")
	l1=$(loads)
	[ "$l" = "$l0" ] || [ "$l" = "$l1" ] && echo "in: uptime shows its loads" || echo "in: uptime shows $l, not $l0"
	set -- $(envload sysinfo)
	u=$(awk "{ print int(\$1) }" /proc/uptime)
	[ $3 -ge $((u - 1)) ] && [ $3 -le $((u + 1)) ] && echo "in: sysinfo up its own" || echo "in: sysinfo up $3, not $u"
	echo "in: sysinfo procs $5"'
echo "ve: sysinfo $?"
kill $!
i=0
while ! dmesg | grep -q "CT: 105: stopped" && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
echo "ve: done"
