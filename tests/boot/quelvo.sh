#!/bin/sh
# Run by the quelvo boot test as the first program: processes, pipes and a
# large sort in the guest, every fault and interrupt passing through the
# host and every system call going straight to the guest's gate; then a
# power-off, which the host carries out.
echo "in the guest: start"
mkdir -p /tmp/q
echo "one two three" > /tmp/q/f
cat /tmp/q/f | sed 's/two/2/'
for w in a b c; do echo "loop $w"; done
seq 1 300000 | sort -n | tail -n 1
echo "in the guest: done"
exec poweroff -f
