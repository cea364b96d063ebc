#!/bin/sh
# Run by the ipc_stress self-test. With "warm": one short run of stress-ng
# that makes what its first run keeps (the self-test counts from there).
# Otherwise each System V and POSIX IPC stressor for ten seconds, one after
# the other, then the listings (the self-test checks that every object and
# count is gone).
mkdir -p /proc /tmp
mount -t proc proc /proc
cd /tmp
if [ "$1" = warm ]; then
  stress-ng --null 1 -t 1s > /dev/null
  echo "ipcs: warm exit $?"
else
  echo "ipcs: start"
  for s in sem-sysv msg shm-sysv mq; do
    stress-ng --$s 1 -t 10s --metrics-brief
    echo "ipcs: $s exit $?"
  done
  # A stressor's own children may still be ending when stress-ng
  # returns: the listing, and the self-test's counts after it, come once
  # no stress-ng process is left (at most ten seconds).
  i=0
  while cat /proc/[0-9]*/stat 2>/dev/null | grep -q "(stress-ng" && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  cat /proc/sysvipc/msg /proc/sysvipc/sem /proc/sysvipc/shm
  echo "ipcs: done"
fi
umount /proc
