#!/bin/sh
# Run by busybox as the first program: Debian's python3 execs from a
# threaded process, alone and under strace -f, which follows the threads
# of a second program from their creation to their exit.
mount -t proc proc /proc
export PATH=/bin:/usr/bin
export LD_PRELOAD=/lib/sockcompat.so
echo "te: start"
/usr/bin/python3.11 /thread_exec.py from-thread
echo "te: from-thread status $?"
/usr/bin/python3.11 /thread_exec.py beside-thread
echo "te: beside-thread status $?"
strace -f -o /tmp/exec.trace /usr/bin/python3.11 /thread_exec.py from-thread
grep -c "^[0-9]* *execve(\"/bin/sh\"" /tmp/exec.trace | sed 's/^/te: traced execs /'
strace -f -e trace=exit -o /tmp/threads.trace /usr/bin/python3.11 /thread_exec.py threads
echo "te: traced threads status $?"
grep -c "exit(0) *= ?" /tmp/threads.trace | sed 's/^/te: thread exits /'
echo "te: done"
exec sleep 3600
