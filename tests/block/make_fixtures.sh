#!/bin/sh
# Partition-table images written by Debian's sfdisk and sgdisk (i386, run
# under qemu-i386 from the Debian root) for the parsers' tests. The tables
# here and the slots partition_test.cpp expects must agree.
# Usage: make_fixtures.sh OUTDIR DEBIAN_ROOT
set -e
out=$1
root=$2
run() {
	qemu-i386 -L "$root" -E LD_LIBRARY_PATH="$root/lib/i386-linux-gnu:$root/usr/lib/i386-linux-gnu" "$@" > /dev/null
}
mkdir -p "$out"
rm -f "$out"/*.img

# MS-DOS: two primaries (one bootable, one RAID) and an extended partition
# holding three logical ones.
truncate -s 64M "$out/sfdisk-dos.img"
printf '%s\n' 'label: dos' 'label-id: 0x51515151' \
	'start=2048, size=8192, type=83, bootable' 'start=10240, size=40960, type=5' \
	'start=51200, size=16384, type=fd' 'start=12288, size=4096, type=82' \
	'start=18432, size=8192, type=83' 'start=28672, size=2048, type=8e' |
	run "$root/sbin/sfdisk" -q "$out/sfdisk-dos.img"

# GPT by sfdisk: a Linux, a RAID and a default-typed partition.
truncate -s 64M "$out/sfdisk-gpt.img"
printf '%s\n' 'label: gpt' 'start=2048, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4' \
	'start=10240, size=20480, type=A19D880F-05FC-4D3B-A006-743F0F84911E' 'start=30720, size=4096' |
	run "$root/sbin/sfdisk" -q "$out/sfdisk-gpt.img"

# GPT by sgdisk, the last partition up to the end of the usable space, and
# the same with a hybrid MBR (a protective entry beside an MS-DOS copy of
# the first partition).
truncate -s 32M "$out/sgdisk-gpt.img"
run "$root/sbin/sgdisk" -o -n 1:2048:+4M -n 2:0:+8M -n 3:0:0 -t 3:fd00 "$out/sgdisk-gpt.img"
cp "$out/sgdisk-gpt.img" "$out/sgdisk-hybrid.img"
run "$root/sbin/sgdisk" -h 1 "$out/sgdisk-hybrid.img"
