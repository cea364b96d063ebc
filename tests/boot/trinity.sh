#!/bin/sh
# Debian's trinity as the first program's work: a fixed number of random
# system calls as nobody, then as root, each in its own scratch directory.
# The boot test reads trinity's own count of calls made and fails on any
# kernel report; the machine must still answer afterwards.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mkdir -p /tmp/nobody /tmp/root
chown 65534:65534 /tmp/nobody
# Sockets stay among trinity's descriptors. To pick an ioctl, trinity
# looks the descriptor up in its list of sockets, a list that exists only
# once it has made one: without sockets the walk starts at address 0. That
# mostly just faults the child; but the fuzzing can leave page zero mapped
# in a child and pointing at memory that links to itself (glibc's empty
# robust list), and the walk then loops in user space for good, unseen by
# trinity's watchdog, which spares a child still preparing its call. With
# all four children caught so, the run stopped short of its count.
trinity="/usr/bin/trinity -q -s ${trinity_seed:-7} -N ${trinity_calls:-20000} -C 4 -l off"
echo "trinity: nobody start"
cd /tmp/nobody && su -s /bin/sh -c "$trinity" nobody
status=$?
# The fuzzing may hang the console up (root's vhangup): after each run
# this shell takes it anew.
exec </dev/console >/dev/console 2>&1
echo "trinity: nobody exit $status"
cat /proc/uptime
echo "trinity: root start"
# As root the fuzzing can make a child real-time, and one that then spins
# (on trinity's own locks in shared memory) holds its CPU for good, with
# whatever a task queued behind it holds; and it can pick files to wait on
# that never become ready. Both stall the run until trinity's watchdog, or
# past the test's time-out, without any fault of the kernel: the calls that
# set a real-time policy and those that only sleep are left to the run as
# nobody, where neither can happen.
cd /tmp/root && $trinity --dangerous -x sched_setscheduler -x sched_setparam \
	-x select -x pselect6 -x poll -x ppoll -x nanosleep -x clock_nanosleep
status=$?
exec </dev/console >/dev/console 2>&1
echo "trinity: root exit $status"
cat /proc/uptime
echo "trinity: alive"
echo "trinity: end"
exec sh
