#!/bin/sh
# Debian's mdadm on RAM disks with the test mirror: create a 0.90 mirror,
# watch it resync, examine a member, fail, remove and add a spare, watch
# the recovery, then stop and assemble it again with the same UUID.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
for i in 0 1 2; do mknod /dev/ram$i b 1 $i; done
mknod /dev/md0 b 9 0
echo "mda: start"
synced() {
	n=0
	while grep -q -e resync -e recovery /proc/mdstat; do
		n=$((n + 1)); [ $n -gt 600 ] && break
		sleep 0.1
	done
}
# Slow enough that the progress bar shows, then full speed again.
echo 1000 > /proc/sys/dev/raid/speed_limit_max
mdadm --create /dev/md0 --run --metadata=0.90 --level=1 --raid-devices=2 /dev/ram0 /dev/ram1 2>&1
echo "mda: create $?"
sleep 1
cat /proc/mdstat
echo 200000 > /proc/sys/dev/raid/speed_limit_max
synced
cat /proc/mdstat
uuid=$(mdadm --examine /dev/ram0 | grep UUID)
echo "mda: examine $uuid"
mdadm --examine /dev/ram0 2>&1
mdadm /dev/md0 --fail /dev/ram1 2>&1
echo "mda: fail $?"
mdadm /dev/md0 --remove /dev/ram1 2>&1
echo "mda: remove $?"
mdadm /dev/md0 --add /dev/ram2 2>&1
echo "mda: add $?"
sleep 0.2
synced
cat /proc/mdstat
mdadm --stop /dev/md0 2>&1
echo "mda: stop $?"
mdadm --assemble /dev/md0 /dev/ram0 /dev/ram2 2>&1
echo "mda: assemble $?"
cat /proc/mdstat
uuid2=$(mdadm --examine /dev/ram2 | grep UUID)
[ "$uuid" = "$uuid2" ] && echo "mda: same uuid"
echo "mda: done"
