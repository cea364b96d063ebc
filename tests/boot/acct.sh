#!/bin/sh
# accton, then programs that end in different ways (one dumping its
# core); a four-thread process writes one record. With a check every
# second, a file system left with less than 2% free pauses the records
# and one with room again resumes them. lastcomm, dump-acct and sa read
# the file.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /var/account
mount -t tmpfs -o size=256k tmpfs /var/account
: > /var/account/pacct
echo "4 2 1" > /proc/sys/kernel/acct
accton /var/account/pacct
echo "ac: on $?"
sh -c 'exec /bin/true'
sh -c 'exec /bin/false'
sh -c 'kill -9 $$'
# A dump of its core, into a file system of its own: the fill below
# counts the record file's blocks only.
mkdir -p /core
mount -t tmpfs tmpfs /core
cd /core
mthreads core
cd /
echo "ac: cores $(ls /core | grep -c core)"
mthreads
# 64 blocks, 2 of them the record file's: 1 left is below 2%.
dd if=/dev/zero of=/var/account/fill bs=4k count=61 2>/dev/null
sleep 2
uname > /dev/null
rm /var/account/fill
sleep 2
hostname > /dev/null
accton off
echo "ac: off $?"
echo "ac: mthreads records $(lastcomm -f /var/account/pacct mthreads | grep -c mthreads)"
echo "ac: uname records $(lastcomm -f /var/account/pacct uname | grep -c uname)"
lastcomm -f /var/account/pacct
dump-acct /var/account/pacct
sa -a /var/account/pacct
echo "ac: done"
