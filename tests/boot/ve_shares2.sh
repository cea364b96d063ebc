#!/bin/sh
# Run as the first program, under -icount: two environments of weights 1
# and 2 on two processors, a busy loop of each pinned to each processor.
# The weight-2 environment runs alone for two seconds first while the
# other's loops poll their gate, so each processor's floor moves on
# under the weight-1 group: once both run, each processor must still
# split 2 : 1 (the group coming back may not take the processor for
# seconds on credit).
mount -t proc proc /proc
insmod /lib/qzdev.ko && insmod /lib/envctl.ko || echo "sh2: no modules"
echo "sh2: start"
# A secondary processor sits out its first seconds under -icount.
sleep 3

# Each loop's run time (microseconds), as the scheduler shared it; the
# rounds depend as much on how QEMU interleaves the two processors under
# -icount.
runtime() { awk '/^spin:/ { print $3 }' $1; }
for c in 0 1; do
	envtest $((501 + c)) weight=1 -- /usr/bin/taskset -c $c /bin/envload spin 4 /tmp/go2 > /tmp/a$c &
	envtest $((503 + c)) weight=2 -- /usr/bin/taskset -c $c /bin/sh -c \
		"/bin/envload spin 2 /tmp/go > /dev/null & exec /bin/envload spin 4 /tmp/go2" > /tmp/b$c &
done
sleep 1
: > /tmp/go
sleep 2
: > /tmp/go2
wait
for c in 0 1; do
	a=$(runtime /tmp/a$c); b=$(runtime /tmp/b$c)
	echo "sh2: cpu $c: weight 1 got $(awk -v a=$a -v b=$b 'BEGIN { r = a / (a + b); printf "%.3f %s", r, (r >= 0.667 * 0.95 && r <= 0.667 * 1.05) ? "ok" : "MISSED" }')"
done
echo "sh2: done"
