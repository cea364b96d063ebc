#!/bin/sh
# Run as the first program: Debian's sg3-utils (over SG_IO) and ionice on
# the boot test disk (testdisk=), each result after a marker the boot test
# looks for.
echo "io: start"
mkdir -p /proc /sys
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mknod /dev/tda b 240 0
echo "io: scheduler $(cat /sys/block/tda/queue/scheduler)"

sg_inq /dev/tda 2>&1 | grep -E "Vendor identification|Product identification|Peripheral device type"
sg_readcap /dev/tda 2>&1 | grep -E "Last LBA|Logical block length"
sg_turs /dev/tda && echo "io: unit ready"

# The same commands through the disk's bsg device.
IFS=: read bmaj bmin < /sys/class/bsg/tda/dev
mknod /dev/bsg-tda c $bmaj $bmin
echo "io: bsg link $(cat /sys/block/tda/queue/bsg/dev)"
sg_inq /dev/bsg-tda 2>&1 | grep -E "Vendor identification" | sed "s/^/bsg:/"
sg_readcap /dev/bsg-tda 2>&1 | grep -E "Last LBA" | sed "s/^/bsg:/"

ionice -c 2 -n 7 sh -c 'echo "io: ionice $(ionice)"'
ionice -c 3 -p $$ && echo "io: idle as root $(ionice -p $$)"
echo "io: done"
