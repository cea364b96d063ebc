#!/bin/sh
# Run by Debian's busybox as the first program: a Rock Ridge and Joliet CD
# image on /dev/ram0 (2048-byte sectors) seen through each of its trees and
# compared with the host's views, the mount options, and damaged copies of
# the image that must mount or fail but never bring the kernel down; a
# zisofs image on /dev/ram1; with a test disk, the image on it instead;
# with 4096-byte RAM disk blocks, the image refused.
echo "iso: start"
mkdir -p /proc /mnt /tmp
mount -t proc proc /proc
mknod /dev/ram0 b 1 0
dd if=/iso/rr.iso of=/dev/ram0 bs=64k 2>/dev/null

# One line per path: see make_iso.py for the format.
manifest() {
	find . | sort | while IFS= read -r f; do
		set -- $(stat -c '%A %u %g %s %Y %t %T' "$f")
		case $1 in
		d*) echo "$f $1 $2 $3 $5" ;;
		l*) echo "$f $1 $2 $3 $4 $5 -> $(readlink "$f")" ;;
		-*) echo "$f $1 $2 $3 $4 $5 $(md5sum < "$f" | cut -d' ' -f1)" ;;
		[cb]*) echo "$f $1 $2 $3 $4 $5 $6,$7" ;;
		*) echo "$f $1 $2 $3 $4 $5" ;;
		esac
	done
}
names() { (cd /mnt && find . | sort); }

# Booted with a test disk (512-byte sectors): the image there, its
# descriptors read in 512-byte blocks.
if grep -q ' tda$' /proc/partitions; then
	mknod /dev/tda b 240 0
	dd if=/iso/rr.iso of=/dev/tda bs=64k 2>/dev/null
	mount -t iso9660 -o ro,block=512 /dev/tda /mnt && echo "iso: test disk mounted"
	(cd /mnt && manifest) > /tmp/rr.txt
	diff /iso/rr.txt /tmp/rr.txt && echo "iso: test disk rock ridge equal"
	umount /mnt
	echo "iso: done"
	exit 0
fi

# Booted with the RAM disks' default 4096-byte blocks: the descriptors are
# found inside those blocks, and the image's 2048-byte zones are then
# refused; a blank disk is no CD at all. Neither asks the block layer for
# a block past the device.
if [ "$(blockdev --getss /dev/ram0)" = 4096 ]; then
	mount -t iso9660 -o ro /dev/ram0 /mnt 2>/dev/null || echo "iso: 4096-byte blocks refused"
	mknod /dev/ram1 b 1 1
	mount -t iso9660 -o ro /dev/ram1 /mnt 2>/dev/null || echo "iso: blank disk refused"
	echo "iso: done"
	exit 0
fi

mount -t iso9660 -o ro /dev/ram0 /mnt && echo "iso: mounted"
grep -q '^/dev/ram0 /mnt iso9660 ro' /proc/mounts && echo "iso: read-only mount"
(cd /mnt && manifest) > /tmp/rr.txt
diff /iso/rr.txt /tmp/rr.txt && echo "iso: rock ridge equal"
echo "iso: statfs $(stat -f -c '%t %S %b %a' /mnt)"
touch /mnt/new 2>/dev/null || echo "iso: create refused"
umount /mnt

mount -t iso9660 -o ro,norock,utf8 /dev/ram0 /mnt && names > /tmp/j.txt
diff /iso/joliet_utf8.txt /tmp/j.txt && echo "iso: joliet utf8 equal"
echo "iso: joliet relaxed $(cat /mnt/readme.txt) $(stat -c %A /mnt/big.bin)"
umount /mnt
mount -t iso9660 -o ro,norock,iocharset=cp437 /dev/ram0 /mnt && names > /tmp/j.txt
diff /iso/joliet_cp437.txt /tmp/j.txt && echo "iso: joliet cp437 equal"
umount /mnt
mount -t iso9660 -o ro,norock,nojoliet,mode=0444,uid=7,gid=8 /dev/ram0 /mnt && names > /tmp/p.txt
diff /iso/plain.txt /tmp/p.txt && echo "iso: plain names equal"
echo "iso: plain owner $(stat -c '%A %u %g' /mnt/readme.txt)"
cat /mnt/README.TXT 2>/dev/null || echo "iso: strict case"
umount /mnt
mount -t iso9660 -o ro,norock,nojoliet,map=off /dev/ram0 /mnt && echo "iso: stored $(ls /mnt | grep README)"
umount /mnt
for o in bogus session=100 block=4096 block=3000 iocharset=nosuch; do
	mount -t iso9660 -o ro,$o /dev/ram0 /mnt 2>/dev/null && umount /mnt || echo "iso: $o refused"
done
mount -t iso9660 -o ro,block=2048,session=0,conv=auto,,cruft,hide /dev/ram0 /mnt && echo "iso: options accepted" && umount /mnt

# A file recorded in three extents reads as one; hidden and associated
# records by the options.
mknod /dev/ram2 b 1 2
dd if=/iso/multi.iso of=/dev/ram2 bs=64k 2>/dev/null
mount -t iso9660 -o ro,showassoc /dev/ram2 /mnt
echo "$(stat -c %s /mnt/three.bin) $(md5sum < /mnt/three.bin | cut -d' ' -f1)" > /tmp/multi.txt
diff /iso/multi.txt /tmp/multi.txt && echo "iso: multi-extent equal"
echo "iso: listed" $(ls /mnt)
umount /mnt
mount -t iso9660 -o ro,hide /dev/ram2 /mnt && echo "iso: hide" $(ls /mnt) && umount /mnt
mount -t iso9660 -o ro /dev/ram2 /mnt && echo "iso: default" $(ls /mnt) && umount /mnt

# zisofs: inflated as on the host; stored bytes (the header's magic, header
# size and block shift) with nocompress or a block shift of 18.
mknod /dev/ram1 b 1 1
dd if=/iso/z.iso of=/dev/ram1 bs=64k 2>/dev/null
mount -t iso9660 -o ro /dev/ram1 /mnt
while read -r name size sum; do
	echo "$name $(stat -c %s /mnt/$name) $(md5sum < /mnt/$name | cut -d' ' -f1)"
done < /iso/z.txt > /tmp/z.txt
umount /mnt
diff /iso/z.txt /tmp/z.txt && echo "iso: zisofs equal"
stored() { od -An -tx1 -N8 "$1" | tr -d ' '; }
mount -t iso9660 -o ro,nocompress /dev/ram1 /mnt
echo "iso: nocompress $(stored /mnt/text.txt)" $(od -An -tu1 -j12 -N2 /mnt/text.txt)
umount /mnt
printf '\022' | dd of=/dev/ram1 bs=1 seek=$(cat /iso/z_shift.txt) conv=notrunc 2>/dev/null
mount -t iso9660 -o ro /dev/ram1 /mnt
echo "iso: shift 18 stored $(stored /mnt/text.txt)"
umount /mnt

i=0
m=0
while read -r line; do
	dd if=/iso/rr.iso of=/dev/ram0 bs=64k 2>/dev/null
	set -- $line
	while [ $# -ge 2 ]; do
		printf "\\$(printf %o $2)" | dd of=/dev/ram0 bs=1 seek=$1 conv=notrunc 2>/dev/null
		shift 2
	done
	if mount -t iso9660 -o ro /dev/ram0 /mnt 2>/dev/null; then
		ls -lR /mnt > /dev/null 2>&1
		find /mnt -type f 2>/dev/null | while IFS= read -r f; do cat "$f" > /dev/null 2>&1; done
		find /mnt -type l 2>/dev/null | while IFS= read -r f; do readlink "$f" > /dev/null 2>&1; done
		umount /mnt
		m=$((m + 1))
	fi
	i=$((i + 1))
done < /iso/fuzz.txt
echo "iso: fuzz $i cases, $m mounted"
echo "iso: done"
