#!/bin/sh
# Run by busybox as the first program: an environment writing and reading
# the boot test disk (testdisk=) sees its own I/O counters move and the
# host's stay, by a sync of its own and by the flusher's write-back.
mount -t proc proc /proc
insmod /lib/qzdev.ko && insmod /lib/envctl.ko || echo "ve: no modules"
mknod /dev/tda b 240 0
echo "io: start"

# A counter of beancounter $1's ioacct; the host is 0.
acct() { awk -v k="$2" '$1 == k { print $2 }' /proc/bc/$1/ioacct; }
await() { while [ ! -e $1 ]; do sleep 0.1; done; }
host() { echo "$(acct 0 read) $(acct 0 write) $(acct 0 dirty) $(acct 0 io_pbs)"; }

echo "io: lines $(awk '{ printf "%s ", $1 }' /proc/bc/0/ioacct)"
h0=$(host)
envtest 101 dev=b:240:*:rw -- /bin/sh -c '
	await() { while [ ! -e $1 ]; do sleep 0.1; done; }
	# Held open, so that the last close does not write the pages back.
	exec 3</dev/tda
	dd if=/dev/zero of=/dev/tda bs=4096 count=32 2>/dev/null
	echo > /tmp/dirtied; await /tmp/go1
	sync
	echo > /tmp/synced; await /tmp/go2
	dd if=/dev/tda of=/dev/null bs=4096 skip=1024 count=16 2>/dev/null
	mount -t proc proc /proc
	awk "/^pgpg/ { print \$2 }" /proc/vmstat > /tmp/vmstat
	echo > /tmp/read; await /tmp/go3
	dd if=/dev/zero of=/dev/tda bs=4096 seek=1536 count=16 2>/dev/null
	echo > /tmp/dirtied2; await /tmp/go4' &

await /tmp/dirtied
w0=$(acct 101 write)
[ "$(acct 101 dirty)" -ge 131072 ] && [ "$(acct 101 io_pbs)" -ge 32 ] && echo "io: dirtied 32 pages"
echo > /tmp/go1
await /tmp/synced
[ $(($(acct 101 write) - w0)) -ge 131072 ] && [ "$(acct 101 io_pbs)" -eq 0 ] && echo "io: sync wrote them"
[ "$(acct 101 syncs_total)" -eq 1 ] && [ "$(acct 101 syncs_active)" -eq 0 ] && echo "io: one sync, done"
echo > /tmp/go2
await /tmp/read
[ "$(acct 101 read)" -ge 65536 ] && echo "io: read counted"
set -- $(cat /tmp/vmstat)
[ "$1" -ge 64 ] && [ "$1" -eq $(($(acct 101 read) / 1024)) ] && [ "$2" -eq $(($(acct 101 write) / 1024)) ] &&
	echo "io: vmstat inside follows"
w1=$(acct 101 write)
echo 50 > /proc/sys/vm/dirty_writeback_centisecs
echo 50 > /proc/sys/vm/dirty_expire_centisecs
echo > /tmp/go3
await /tmp/dirtied2
[ "$(acct 101 io_pbs)" -ge 1 ] && echo "io: dirty again"

# Nobody in the environment syncs now: the flusher writes the pages back.
n=0
while [ "$(acct 101 io_pbs)" -ne 0 ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
[ $(($(acct 101 write) - w1)) -ge 65536 ] && echo "io: flusher's write-back charged to the writer"
[ "$(host)" = "$h0" ] && echo "io: host unchanged"
echo "io: host $h0 / $(host)"
echo > /tmp/go4
wait
echo "io: done"
