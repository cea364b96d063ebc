#!/bin/sh
# Debian's mdadm writes a two-way mirror in each superblock format on RAM
# disks; each member's superblock region is dumped for the host's decoder
# test, between "mdimg begin" and "mdimg end" lines.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
for i in 0 1; do mknod /dev/ram$i b 1 $i; done
mknod /dev/md0 b 9 0
dmesg -n 1
for meta in 0.90 1.0 1.1 1.2; do
	mdadm --create /dev/md0 --run --assume-clean --metadata=$meta --level=1 --raid-devices=2 \
		/dev/ram0 /dev/ram1 </dev/null >/dev/null 2>&1
	echo "mdimg create $meta $?"
	mdadm --examine /dev/ram1 | grep -e "Version :" -e "Device Role :" -e "this "
	mdadm --stop /dev/md0 >/dev/null 2>&1
	# 0.90 and 1.0 sit in the last 64 KB, 1.1 and 1.2 in the first.
	case $meta in 0.90|1.0) skip=63 ;; *) skip=0 ;; esac
	for i in 0 1; do
		echo "mdimg begin $meta $i $((skip * 65536))"
		dd if=/dev/ram$i bs=65536 skip=$skip count=1 2>/dev/null | od -A d -t x1
		echo "mdimg end"
	done
	for i in 0 1; do dd if=/dev/zero of=/dev/ram$i bs=65536 count=64 2>/dev/null; done
done
echo "mdimg done"
