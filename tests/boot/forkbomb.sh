#!/bin/sh
# A fork bomb as root beside a bystander, started by init (which reaps the
# bomb's orphans, as on any real system: an unreaped zombie keeps its
# stack). The bystander (tests/user/bystander.cpp) starts the bomb in a
# session of its own, prints once a second and after its 30th line kills
# the bomb off and notes the uptime in /over, for the console shell to tell
# how long it took to answer. It is a program of its own, locked in memory,
# because a shell loop is not enough: each line wants some fresh memory
# (an open, or a fault on busybox's code, which reclaim unmaps), and a
# task that waits for memory has no precedence over the bomb's members,
# which take the pages each kill frees before it looks again (on a slow
# guest it waited minutes for a single page).
mount -t proc proc /proc
/bin/bystander &
