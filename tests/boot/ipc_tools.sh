#!/bin/sh
# Run by Debian's busybox as the first program: util-linux's IPC tools make,
# list, describe and remove one object of each kind, and show the limits,
# one of them as written through /proc/sys.
echo "ipct: start"
mount -t proc proc /proc
ipcmk -Q -p 0640
ipcmk -M 65536 -p 0600
ipcmk -S 3 -p 0644
echo "ipct: ipcs"
ipcs -a
echo "ipct: ipcs -m -i"
ipcs -m -i 0
echo "ipct: lsipc"
lsipc
echo "ipct: lsipc -q"
lsipc -q
echo 32 > /proc/sys/kernel/msgmni
echo "ipct: ipcs -l"
ipcs -l
echo "ipct: ipcrm"
ipcrm -q 0
ipcrm -m 0
ipcrm -s 0
ipcs -a | grep -c 0x
cat /proc/sysvipc/msg /proc/sysvipc/shm /proc/sysvipc/sem | grep -c "^ *[0-9]"
echo "ipct: done"
