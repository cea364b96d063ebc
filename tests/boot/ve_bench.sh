#!/bin/sh
# Run as the first program, under -icount: the environments' benchmarks,
# chosen by "vebench=" on the command line. Each prints its figure with its
# target and "ok" or "MISSED".
mount -t proc proc /proc
insmod /lib/qzdev.ko && insmod /lib/envctl.ko || echo "vb: no modules"
mode=$(sed -n 's/.*vebench=\([a-z0-9]*\).*/\1/p' /proc/cmdline)
echo "bench ve: start"

# Under -icount a secondary processor sits out its first seconds (its
# ticks count as softirq time and it takes no work): measure once every
# processor's idle time has moved.
idles() { awk '/^cpu[0-9]/ { printf "%s ", $5 }' /proc/stat; }
settled() {
	first=$(idles)
	for n in $(seq 40); do
		sleep 0.5
		awk -v a="$first" -v b="$(idles)" 'BEGIN { n = split(a, x); split(b, y); for (i = 1; i <= n; i++) if (y[i] <= x[i]) exit 1 }' && return
	done
	echo "vb: processors never idle"
}
settled

# The rounds of every loop in the file.
rounds() { awk '/^spin:/ { n += $2 } END { print n }' $1; }
# "ok" when $1 lies within $3 % of $2.
within() { awk -v r=$1 -v w=$2 -v p=$3 'BEGIN { print (r >= w * (1 - p / 100) && r <= w * (1 + p / 100)) ? "ok" : "MISSED" }'; }

# Loops wait for /tmp/go, made once the host has started them all.
go() { sleep 1; : > /tmp/go; wait; rm /tmp/go; }

# The run time of every loop in the file, in microseconds.
runtime() { awk '/^spin:/ { n += $3 } END { print n }' $1; }

# Environments of the given weights, started together, each running a
# busy loop per processor for $1 seconds (so that each could fill every
# processor): each one's share of all the loops' run time against
# 512000 / weight. Under -icount the processors share one instruction
# budget that QEMU hands out by its own timer deadlines, so on two of them
# a loop's rounds tell how QEMU interleaved the processors as much as how
# the kernel shared them; they are shown beside the run time.
shares() {
	secs=$1; shift
	loops=
	for c in $(awk '/^cpu[0-9]/ { print $1 }' /proc/stat); do
		loops="$loops /bin/envload spin $secs /tmp/go &"
	done
	i=0
	for w in "$@"; do
		i=$((i + 1))
		envtest $((300 + i)) weight=$w -- /bin/sh -c "$loops wait" > /tmp/spin$i &
	done
	go
	time=0; all=0; want=0; i=0
	for w in "$@"; do
		i=$((i + 1))
		time=$(awk -v a=$time -v b=$(runtime /tmp/spin$i) 'BEGIN { print a + b }')
		all=$(awk -v a=$all -v b=$(rounds /tmp/spin$i) 'BEGIN { print a + b }')
		want=$((want + 512000 / w))
	done
	i=0
	for w in "$@"; do
		i=$((i + 1))
		got=$(awk -v r=$(runtime /tmp/spin$i) -v t=$time 'BEGIN { printf "%.3f", r / t }')
		work=$(awk -v r=$(rounds /tmp/spin$i) -v t=$all 'BEGIN { printf "%.3f", r / t }')
		exp=$(awk -v s=$((512000 / w)) -v t=$want 'BEGIN { printf "%.3f", s / t }')
		echo "bench ve shares $*: weight $w got $got of the run time, $work of the rounds (target $exp +-5%): $(within $got $exp 5)"
	done
}

# One loop beside an equal-weight neighbour running $2 (under limits $1),
# against the same loop beside a neighbour that sleeps, on one processor:
# a neighbour that wants the processor is owed half of it, however many
# tasks or pages it has, so the loop must keep at least 0.95 of its half.
# (Under -icount the processors share one instruction budget, so a second
# one would not give each loop a processor of its own.) Every run takes
# new ids: an environment stops in the background after its last task.
id=310
beside() {
	envtest $((id + 1)) weight=500 -- /bin/envload spin 3 /tmp/go > /tmp/alone &
	envtest $((id + 2)) weight=500 -- /bin/sleep 4 &
	go
	envtest $((id + 3)) weight=500 -- /bin/envload spin 3 /tmp/go > /tmp/beside &
	envtest $((id + 4)) weight=500,$1 -- $2 > /dev/null &
	go
	id=$((id + 4))
	r=$(awk -v a=$(rounds /tmp/alone) -v b=$(rounds /tmp/beside) 'BEGIN { printf "%.3f", b / a }')
	echo "bench ve isolation beside $3: $r of the work beside a quiet one (target at least 0.95 of its half): $(awk -v r=$r 'BEGIN { print (r >= 0.95 * 0.5) ? "ok" : "MISSED" }')"
}

case "$mode" in
shares)
	shares 5 1 2
	;;
shares4)
	shares 10 1 1 2 4
	;;
isolation)
	beside numproc=100 "/bin/envload spin 4" "a CPU hog"
	beside numproc=20 "/bin/envload bomb 4" "a fork bomb held by numproc"
	beside privvmpages=4096 "/bin/envload memhog 4" "a memory hog held by its limit"
	;;
ops)
	# The host runs before and after: the figures drift by a few per cent
	# over a boot, so the environment's is held against their mean.
	envload bench host > /tmp/host
	envtest 321 - -- /bin/envload bench env > /tmp/env
	envload bench host-after > /tmp/after
	cat /tmp/host /tmp/env /tmp/after
	ns() { awk -v w="$2" '$0 ~ w { sub(" ns/op.*", ""); print $NF }' $1; }
	mean() { awk -v a=$(ns /tmp/host $1) -v b=$(ns /tmp/after $1) 'BEGIN { printf "%.1f", (a + b) / 2 }'; }
	hf=$(mean fork); ef=$(ns /tmp/env fork); ho=$(mean open); eo=$(ns /tmp/env open)
	echo "bench ve fork+exit+wait in an environment: $ef ns against $hf on the host (target at most 1.05 times): $(awk -v e=$ef -v h=$hf 'BEGIN { print (e <= 1.05 * h) ? "ok" : "MISSED" }')"
	echo "bench ve open+close /dev/null in an environment: $eo ns against $ho on the host (target at most 150 more): $(awk -v e=$eo -v h=$ho 'BEGIN { print (e <= h + 150) ? "ok" : "MISSED" }')"
	;;
esac
echo "bench ve: done"
