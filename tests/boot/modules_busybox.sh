#!/bin/sh
# Run by busybox as the first program: busybox's own module tools, and an
# oops inside a module, which the report must name.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
M=/lib/modules/2.6.24-qsr006.2/kernel
echo "bbm: start"
insmod $M/qzdev.ko && echo "bbm: insmod qzdev ok"
insmod $M/qzhandler.ko && echo "bbm: insmod qzhandler ok"
lsmod
rmmod qzdev || echo "bbm: qzdev in use"
rmmod qzhandler && rmmod qzdev && echo "bbm: rmmod ok"
echo "bbm: left [$(cat /proc/modules)]"
insmod $M/oopsmod.ko && echo "bbm: insmod oopsmod ok"
# In a child: the oops kills the writer.
(echo 1 > /sys/module/oopsmod/parameters/crash)
echo "bbm: after the oops"
echo "bbm: done"
