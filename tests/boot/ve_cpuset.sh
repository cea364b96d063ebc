#!/bin/sh
# Run as the first program: cpusets through their files and taskset, the
# namespace cgroup, and the cgroup hierarchies kept from environments.
mount -t proc proc /proc
insmod /lib/qzdev.ko && insmod /lib/envctl.ko || echo "cs: no modules"
echo "cs: start"
# Writes $2 to $1 and says what came of it.
wr() { r=$( (echo "$2" > "$1") 2>&1 ); echo "cs: $1 <- '$2': ${r:-ok}"; }

mkdir -p /cg /ns /tmp/x
# The cpuset file system: the cgroup one with cpuset alone and no prefix.
mount -t cpuset none /cg && echo "cs: mounted"
echo "cs: top $(cat /cg/cpus) $(cat /cg/mems) $(cat /cg/memory_pressure_enabled)"
mkdir /cg/a /cg/b
# A new cpuset has no CPUs and no nodes: nobody may join until both are set.
wr /cg/a/tasks $$
wr /cg/a/cpus 1
wr /cg/a/tasks $$
wr /cg/a/mems 0
wr /cg/a/tasks $$
echo "cs: in $(cat /proc/self/cpuset)"
grep Cpus_allowed /proc/self/status
taskset -p $$
taskset -p 3 $$ > /dev/null
echo "cs: after taskset 3: $(taskset -p $$)"
# Lists that do not parse, CPUs the parent lacks, an empty list with tasks.
wr /cg/a/cpus 0-
wr /cg/a/cpus 3-1
wr /cg/a/cpus 99
wr /cg/a/cpus ""
wr /cg/cpus 0
# Exclusive siblings: b may not take a's CPU once a holds it alone.
wr /cg/a/cpu_exclusive 1
wr /cg/b/cpus 1
wr /cg/b/cpus 0
echo "cs: a $(cat /cg/a/cpus) b $(cat /cg/b/cpus) pressure $(cat /cg/a/memory_pressure)"
wr /cg/a/memory_pressure 5
wr /cg/tasks $$
echo "cs: agent [$(cat /cg/release_agent)]"
rmdir /cg/a /cg/b && umount /cg && echo "cs: unmounted"

# Each new namespace gets its group in the ns hierarchy.
mount -t cgroup -o ns none /ns && echo "cs: ns mounted"
unshare -m cat /proc/self/cgroup
umount /ns

# From inside an environment: no new hierarchy, no agent, no host task.
mount -t cgroup -o cpuacct none /cg && echo "cs: cpuacct mounted"
sleep 30 &
host=$!
envtest 104 pidns -- /bin/sh -c "
	mount -t cgroup -o cpuacct none /tmp/x 2>&1 || echo 'in: mount refused'
	mount -o remount,release_agent=/bin/evil none /cg 2>&1 || echo 'in: remount refused'
	(echo /bin/evil > /cg/release_agent) 2>&1 || echo 'in: agent refused'
	(echo $host > /cg/tasks) 2>&1 || echo 'in: host task not found'
	(echo 1 > /cg/tasks) 2>&1 && echo 'in: moved its own task'"
kill $host
# The environment stops behind the shell's back, with a kernel message of
# its own; let it come first so that it splits no line of ours.
i=0
while ! dmesg | grep -q "CT: 104: stopped" && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
echo "cs: agent [$(cat /cg/release_agent)]"
echo "cs: done"
