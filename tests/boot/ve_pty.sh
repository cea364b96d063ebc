#!/bin/sh
# Run by busybox as the first program: pseudo-terminals in environments.
# The host holds three pairs; an environment mounts its own devpts, numbers
# its pairs from 0 and runs the terminal program's pty groups (job control
# on a pty included) there, also with a pid namespace of its own (below its
# init shell: the init does not get the SIGIO its own processes send);
# neither side lists the other's nodes; mount options shape the
# environment's new nodes and a bogus option is told in its own log; the
# pseudo-terminal limit holds; a master passed out to the host outlives its
# environment.
mount -t proc proc /proc
insmod /lib/qzdev.ko && insmod /lib/envctl.ko || echo "ve: no modules"
echo "pty: start"
mount -t devpts devpts /dev/pts
exec 3<>/dev/ptmx 4<>/dev/ptmx 5<>/dev/ptmx
echo "pty: host has" $(ls /dev/pts)
envtest 301 - -- /bin/ptys env
echo "pty: envtest $?"
envtest 304 pidns -- /bin/sh -c '/bin/ptys env; exit $?'
echo "pty: pidns envtest $?"
rm -f /tmp/held /tmp/listed
envtest 302 - -- /bin/sh -c '
	mount -t devpts devpts /dev/pts
	mount -o remount,bogus /dev/pts 2>/dev/null || echo "in: bogus option refused"
	echo "in: logged $(dmesg | grep -c "^devpts: called with bogus options$")"
	mount -o remount,uid=7,gid=5,mode=0620 /dev/pts
	exec 3<>/dev/ptmx 4<>/dev/ptmx 5<>/dev/ptmx 6<>/dev/ptmx
	echo "in: has" $(ls /dev/pts)
	mount -o remount /dev/pts
	exec 7<>/dev/ptmx
	ls -ln /dev/pts | awk "\$NF >= 3 { print \"in: node\", \$NF, \$1, \$3, \$4 }"
	touch /tmp/held
	while [ ! -e /tmp/listed ]; do sleep 0.1; done' &
i=0
while [ ! -e /tmp/held ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
echo "pty: host has" $(ls /dev/pts) "while 302 holds 5"
touch /tmp/listed
wait
echo "pty: host logged $(dmesg | grep -c "^devpts: called with bogus options$")"
mount -o remount,bogus /dev/pts 2>/dev/null || echo "pty: host bogus option refused"
echo "pty: host logged $(dmesg | grep -c "^devpts: called with bogus options$")"
envtest 305 numpty=2 -- /bin/sh -c '
	mount -t proc proc /proc
	mount -t devpts devpts /dev/pts
	exec 3<>/dev/ptmx 4<>/dev/ptmx
	(exec 5<>/dev/ptmx) 2>/dev/null || echo "in: third master refused"
	echo "in: numpty" $(awk "\$1 == \"numpty\" || \$2 == \"numpty\" { print \$(NF - 4), \$NF }" /proc/user_beancounters)
	exec 4<&-
	(exec 5<>/dev/ptmx; echo "in: again" $(ls /dev/pts))'
echo "pty: numpty envtest $?"
ptys hold 303
echo "pty: hold $?"
echo "pty: done"
