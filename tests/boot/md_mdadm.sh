#!/bin/sh
# Debian's mdadm on RAM disks with the test mirror: create a 0.90 mirror,
# watch it resync, examine a member, fail, remove and add a spare, watch
# the recovery, stop and assemble it again with the same UUID, shrink it
# and grow it back to the members' size (which resyncs the end), then grow
# an internal bitmap and examine it, grow the mirror to three members, and
# stop a new mirror in the middle of its first resync: assembled again, it
# resumes from the checkpoint the stop recorded.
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
mdadm --grow /dev/md0 --size=2048 2>&1
echo "mda: size $?"
cat /proc/mdstat
mdadm --grow /dev/md0 --size=max 2>&1
echo "mda: size max $?"
sleep 0.2
synced
cat /proc/mdstat
mdadm --grow /dev/md0 --bitmap=internal 2>&1
echo "mda: grow $?"
cat /proc/mdstat
mdadm -X /dev/ram0 2>&1
mdadm /dev/md0 --add /dev/ram1 2>&1
mdadm --grow /dev/md0 --raid-devices=3 2>&1
echo "mda: grow3 $?"
sleep 0.2
synced
cat /proc/mdstat
mdadm --stop /dev/md0 2>&1
echo 100 > /proc/sys/dev/raid/speed_limit_min
echo 100 > /proc/sys/dev/raid/speed_limit_max
mdadm --create /dev/md0 --run --metadata=0.90 --level=1 --raid-devices=2 /dev/ram0 /dev/ram1 </dev/null 2>&1
echo "mda: recreate $?"
# Stopped once the resync is under way, however slowly the machine runs.
n=0
while [ "$(cut -d' ' -f1 /sys/block/md0/md/sync_completed)" -lt 512 ] 2>/dev/null || \
	[ "$(cat /sys/block/md0/md/sync_completed)" = none ]; do
	n=$((n + 1)); [ $n -gt 300 ] && break
	sleep 0.1
done
mdadm --stop /dev/md0 2>&1
echo "mda: stop mid-resync $?"
mdadm --examine /dev/ram0 | grep -e "State :" -e "Events :"
mdadm --assemble /dev/md0 /dev/ram0 /dev/ram1 2>&1
echo "mda: assemble unclean $?"
cp=$(cat /sys/block/md0/md/resync_start)
done=$(cut -d' ' -f1 /sys/block/md0/md/sync_completed)
echo "mda: checkpoint $cp, at $done of 8064"
[ "$cp" -gt 0 ] && [ "$cp" -lt 8064 ] && [ "$done" -ge "$cp" ] && echo "mda: resumed from checkpoint"
echo 1000 > /proc/sys/dev/raid/speed_limit_min
echo 200000 > /proc/sys/dev/raid/speed_limit_max
synced
cat /proc/mdstat
echo "mda: done"
