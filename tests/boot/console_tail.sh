#!/bin/sh
# Run as the first program on two processors: pinned to the one that takes
# no serial interrupts, it writes more than the line can carry before it
# exits, and the kernel's panic at its exit stops the other processor.
taskset -p 2 $$ > /dev/null
for i in 1 2 3 4 5 6 7 8; do
	echo "tail: line $i .........................................................................."
done
echo "tail: done"
