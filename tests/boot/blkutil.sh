#!/bin/sh
# Run as the first program: Debian's blockdev, sfdisk and partx on the boot
# test disk (testdisk=) and a RAM disk, each result after a marker the boot
# test looks for.
echo "bu: start"
# util-linux's own, not the busybox applet of the same name.
BD=/sbin/blockdev
mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mknod /dev/ram0 b 1 0
mknod /dev/tda b 240 0
for i in 1 2 3 4 5 6; do mknod /dev/tda$i b 240 $i; done

if [ "$($BD --getsz /dev/tda)" -gt 4294967295 ]; then
	# Past 2 TB the 32-bit sector count cannot hold the size.
	echo "bu: big $($BD --getsize64 /dev/tda)"
	$BD --getsize /dev/tda 2>&1 | grep -q "File too large" && echo "bu: 32-bit size refused"
	echo "bu: done"
	exit 0
fi

echo "bu: ram $($BD --getsize64 /dev/ram0) $($BD --getss /dev/ram0) $($BD --getbsz /dev/ram0)"
$BD --setro /dev/ram0 && echo "bu: ram ro $($BD --getro /dev/ram0)"
$BD --setrw /dev/ram0 && echo "bu: ram rw $($BD --getro /dev/ram0)"
$BD --setra 256 /dev/ram0 && echo "bu: ram ra $($BD --getra /dev/ram0)"
$BD --flushbufs /dev/ram0 && echo "bu: ram flushed"

echo "bu: disk $($BD --getsz /dev/tda) $($BD --getss /dev/tda)"
# Each uevent from here on is logged by a helper program.
printf '#!/bin/sh\necho "$ACTION $DEVPATH $SUBSYSTEM $MAJOR:$MINOR" >> /ev.log\n' > /bin/ev
chmod 755 /bin/ev
echo /bin/ev > /sys/kernel/uevent_helper
echo add > /sys/block/tda/uevent
# The helpers run on their own: wait for N events (10 s at most), then
# show them in order.
events() {
	n=0
	while [ "$(cat /ev.log 2> /dev/null | wc -l)" -lt "$1" ] && [ $n -lt 100 ]; do
		sleep 0.1
		n=$((n + 1))
	done
	sort /ev.log | sed 's/^/bu: event /'
	rm /ev.log
}
# Two primaries, an extended partition with one logical one; sfdisk
# writes the table and has the kernel read it again.
printf 'label: dos\nstart=2048, size=4096, type=83\nstart=6144, size=2048, type=82\nstart=8192, type=5\nstart=10240, size=1024, type=83\n' |
	sfdisk -q /dev/tda > /dev/null 2>&1 && echo "bu: sfdisk wrote"
events 5
grep ' tda' /proc/partitions | while read major minor blocks name; do
	echo "bu: part $major $minor $blocks $name"
done
echo "bu: sizes $($BD --getsz /dev/tda1) $($BD --getsz /dev/tda2) $($BD --getsz /dev/tda5)"
echo "bu: start $(cat /sys/block/tda/tda5/start) $(cat /sys/block/tda/tda5/size)"
sfdisk --dump /dev/tda | grep '^/dev'

# Data written through a partition lands at its offset on the disk.
printf 'through-partition' | dd of=/dev/tda5 bs=512 seek=1 conv=notrunc 2>/dev/null
echo "bu: at $(dd if=/dev/tda bs=512 skip=10241 count=1 2>/dev/null | head -c 17)"

# partx: the kernel's view, then a partition deleted and added back.
partx --show -o NR,START,SECTORS /dev/tda
partx -d --nr 2 /dev/tda && ! grep -q ' tda2$' /proc/partitions && echo "bu: tda2 deleted"
partx -a --nr 2 /dev/tda && grep -q ' tda2$' /proc/partitions && echo "bu: tda2 added"
partx -a --nr 1 /dev/tda 2> /dev/null || echo "bu: existing tda1 refused"
events 2

# A partition held open keeps the table from being read again.
exec 3< /dev/tda1
$BD --rereadpt /dev/tda 2> /dev/null || echo "bu: re-read busy"
exec 3<&-
$BD --rereadpt /dev/tda && echo "bu: re-read"
$BD --report /dev/tda | grep -q "^rw   256   512  4096 .* 8388608   /dev/tda$" && echo "bu: report"
echo "bu: done"
