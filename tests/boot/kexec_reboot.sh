#!/bin/sh
# kexec -l then kexec -e: the same kernel again, entered without the firmware.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
kexec -l /boot/orvane --type=multiboot-x86 \
	--command-line="earlyprintk=serial,ttyS0,115200 console=ttyS0 selftest=kexec second"
echo "kx: loaded $(cat /sys/kernel/kexec_loaded)"
kexec -e
echo "kx: still here"
