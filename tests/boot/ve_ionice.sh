#!/bin/sh
# Run as the first program: Debian's ionice inside an environment, which
# may not set I/O priorities of any class, and on the host, which may.
mount -t proc proc /proc
insmod /lib/qzdev.ko && insmod /lib/envctl.ko || echo "ve: no modules"
echo "ion: start"
for c in "1 -n 0" "2 -n 7" "3"; do
	envtest 101 - -- /usr/bin/ionice -c $c /bin/echo "ion: class $c set inside" 2>&1 |
		sed "s/^/ion: inside $c: /"
done
ionice -c 1 -n 0 /bin/echo "ion: real-time on the host"
echo "ion: done"
