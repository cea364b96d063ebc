#!/bin/sh
# Run by Debian's busybox as the first program: Debian's stress-ng, one
# stressor after another for three seconds each, with its checks of the
# results where the stressor has them. The command line names the
# stressors: "stress=a,b" are judged by the boot test (each ends with
# "stress: NAME rc=N"), "stress_quiet=c,d" run with their own output thrown
# away, so that only what the kernel says of them counts,
# "stress_instances=N" sets the processes per stressor (2) and
# "stress_time=N" the seconds each runs for (3). With "stress_validate"
# every object cache is checked through its sysfs validate file
# afterwards, which reports damage to the objects still in use (on a
# kernel booted with slub_debug).
mkdir -p /proc /sys /tmp /dev/shm /dev/pts
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /dev/shm
# The pty stressor opens the slave sides of its pseudo-terminals here.
mount -t devpts devpts /dev/pts
# The socket stressors talk over the loopback device: down, their
# connections fail and the stressors give up quietly with no work done.
ip link set lo up
# stress-ng asks after its children's capabilities with a header version
# newer than this kernel's, which refuses it: the preload library asks
# with the kernel's own.
export LD_PRELOAD=/lib/sockcompat.so
# Each msg stressor instance takes its queue, then up to 1024 more until
# the limit refuses: below twice that, the first instance can leave the
# second none to start with.
echo 4096 > /proc/sys/kernel/msgmni
cd /tmp
judged=""
quiet=""
n=2
t=3
validate=""
for a in $(cat /proc/cmdline); do
	case $a in
	stress=*) judged=$(echo ${a#stress=} | tr , ' ') ;;
	stress_quiet=*) quiet=$(echo ${a#stress_quiet=} | tr , ' ') ;;
	stress_instances=*) n=${a#stress_instances=} ;;
	stress_time=*) t=${a#stress_time=} ;;
	stress_validate) validate=1 ;;
	esac
done
run() {
	# The exec stressor refuses to run as root.
	if [ $1 = exec ]; then
		su -s /bin/sh nobody -c "stress-ng --$1 $n --timeout $t $2"
	else
		stress-ng --$1 $n --timeout $t $2
	fi
}
echo "stress: start"
for s in $judged; do
	echo "stress: $s"
	run $s "--verify --metrics-brief" 2>&1
	echo "stress: $s rc=$?"
done
for s in $quiet; do
	echo "stress: $s (kernel only)"
	run $s >/dev/null 2>&1
done
if [ -n "$validate" ]; then
	for v in /sys/slab/*/validate; do
		echo 1 > $v || echo "stress: $v refused"
	done
	echo "stress: validated"
fi
echo "stress: done"
# Let the serial line drain before the machine goes.
sleep 2
reboot -f
