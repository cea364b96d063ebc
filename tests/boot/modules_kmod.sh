#!/bin/sh
# Run by busybox as the first program: Debian's kmod tools on the
# modules of /lib/modules, whose modules.dep the host's depmod wrote. The
# tools are named by path: busybox's shell would run its own applets.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "km: start"
echo "km: description $(/sbin/modinfo -F description qzdev)"
echo "km: vermagic [$(/sbin/modinfo -F vermagic qzdev)]"
# The handler needs the device: modprobe loads both.
/sbin/modprobe qzhandler && echo "km: modprobe ok"
/sbin/lsmod
/sbin/rmmod qzdev || echo "km: qzdev stays"
/sbin/modprobe -r qzhandler && echo "km: modprobe -r ok"
echo "km: left [$(cat /proc/modules)]"
/sbin/insmod /lib/modules/2.6.24-qsr006.2/kernel/modsyms.ko count=7 && echo "km: insmod ok"
echo "km: count $(cat /sys/module/modsyms/parameters/count)"
/sbin/rmmod modsyms && echo "km: rmmod ok"
# Its dependency loads; its init fails and gives the reference back.
/sbin/modprobe initfail || echo "km: initfail refused"
echo "km: left [$(cut -d ' ' -f 1,3,4,5 /proc/modules)]"
/sbin/rmmod modsyms
echo "km: left [$(cat /proc/modules)]"
# Nobody has major 125: the open asks for char-major-125-0.
cat /dev/charmod
echo "km: requested [$(cut -d ' ' -f 1,3,4,5 /proc/modules)]"
echo "km: done"
