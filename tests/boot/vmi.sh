#!/bin/sh
# Run by the VMI boot test as the first program: processes, pipes and a
# large sort, every system call returning through the ROM's iret or
# sysexit and every page-table write going through its SetPxE.
echo "on the rom: start"
mkdir -p /tmp/v
echo "one two three" > /tmp/v/f
cat /tmp/v/f | sed 's/two/2/'
for w in a b c; do echo "loop $w"; done
seq 1 300000 | sort -n | tail -n 1
echo "on the rom: done"
exec sleep 3600
