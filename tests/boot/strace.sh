#!/bin/sh
# Run by the strace boot test as the first program: Debian's strace follows
# a shell's children, one forked for a subshell and one that executes a
# program, and its log shows every process's calls under its own pid.
echo "st: start"
strace -f -o /tmp/trace sh -c '(echo child); /bin/echo exec; echo parent'
echo "st: traced $?"
cat /tmp/trace
echo "st: done"
