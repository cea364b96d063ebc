#!/bin/sh
# Run by the MTRR boot test as the first program: ranges added and removed
# through /proc/mtrr's text lines by a shell, the listing read after each.
echo "mtrr: start"
mount -t proc proc /proc
cat /proc/mtrr
echo "base=0xd8000000 size=0x200000 type=write-combining" > /proc/mtrr && echo "mtrr: added"
printf "base=0xd8000000 size=0x200000 type=write-combining" > /proc/mtrr && echo "mtrr: added again"
echo "base=0xd8000000 size=0x200000 type=write-back" > /proc/mtrr || echo "mtrr: other type refused"
cat /proc/mtrr
echo "disable=1" > /proc/mtrr
echo "disable=1" > /proc/mtrr
cat /proc/mtrr
echo "disable=1" > /proc/mtrr || echo "mtrr: free register refused"
echo "mtrr: done"
exec sleep 3600
