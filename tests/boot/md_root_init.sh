#!/bin/sh
# The root file system on the mirror: says where it runs.
echo "mdroot: up"
mount -t proc proc /proc
grep ' / ' /proc/mounts | sed 's/^/mdroot: mount /'
grep '^md0 :' /proc/mdstat | sed 's/^/mdroot: /'
echo "mdroot: done"
