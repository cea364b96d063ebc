#!/bin/sh
# A fork bomb as root beside a bystander loop: the bomb runs in a session
# of its own (setsid, with no job control, keeps the shell's pid: $! leads
# the session and names its process group) for a while and is then killed
# off; the bystander must keep printing throughout, and the console shell
# must answer afterwards. The bystander and this script wait with read's
# timeout on a pipe nobody writes, so that neither needs a fork of its own
# while memory is gone.
mount -t proc proc /proc
mkfifo /quiet
( n=0; while :; do n=$((n + 1)); echo "bystander $n"; read -t 1 x <> /quiet; done ) &
setsid sh -c 'bomb() { bomb & bomb; }; bomb' 2>/dev/null &
bomb=$!
echo "forkbomb: started $bomb"
read -t ${bomb_seconds:-30} x <> /quiet
while kill -9 -$bomb 2>/dev/null; do :; done
echo "forkbomb: over"
exec sh
