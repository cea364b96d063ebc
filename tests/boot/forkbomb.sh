#!/bin/sh
# A fork bomb as root beside a bystander loop, started by init (which reaps
# the bomb's orphans, as on any real system: an unreaped zombie keeps its
# stack). The bomb runs in a session of its own (setsid, with no job
# control, keeps the shell's pid: $! leads the session and names its
# process group); the bystander starts it, prints once a second and after
# its 30th line kills the bomb off and notes the uptime in /over, for the
# console shell to tell how long it took to answer. The bystander runs only
# shell builtins (read's timeout on a pipe nobody writes stands in for
# sleep), so it needs no fork while memory is gone, and it opens that pipe
# once: an open each second wants fresh memory each time, and a task that
# waits for memory has no precedence over the bomb's members, which take
# the pages each kill frees before it looks again (on a slow guest it then
# waited minutes for a single page). A line then needs nothing but
# processor time, which a task waking from its sleep is given at once.
mount -t proc proc /proc
mkfifo /quiet

# Killed members linger as zombies until reaped, and a kill of the group
# still reaches those: the bomb is over once no member lives.
bomb_alive() {
	for stat in /proc/[0-9]*/stat; do
		read -r line 2>/dev/null < "$stat" || continue
		set -- $line
		[ "$5" = "$bomb" ] && [ "$3" != Z ] && return 0
	done
	return 1
}
(
	# The bystander stands for the services an administrator exempts from
	# the killer. Unexempt, it is a fair choice once the members with
	# children are gone: of the size of a member with none yet and older
	# than all of them, it wins the tie.
	echo -17 > /proc/self/oom_adj
	exec 3<> /quiet
	# The bystander is there and exempt before the bomb's first fork: on
	# a slow processor the bomb can take all memory before this script
	# gets to fork again. The bomb drops the exemption it inherits before
	# it forks.
	setsid sh -c 'echo 0 > /proc/self/oom_adj; bomb() { bomb & bomb; }; bomb' 3<&- 2>/dev/null &
	bomb=$!
	echo "forkbomb: started $bomb"
	n=0
	while :; do
		n=$((n + 1))
		echo "bystander $n"
		if [ $n = ${bomb_seconds:-30} ]; then
			while kill -9 -$bomb 2>/dev/null && bomb_alive; do :; done
			read -r up rest < /proc/uptime
			echo "${up%.*}" > /over
			echo "forkbomb: over"
		fi
		read -t 1 x <&3
	done
) &
