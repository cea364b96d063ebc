#!/bin/sh
# kexec -p, then a crash by SysRq "c": the crash kernel reads this kernel's
# memory, where a text made here lies in a file's page.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
p="kdump-pattern"
p="$p-$$-4711"
echo "$p" > /pattern
mkelfcore /kdump.opts
kexec -p /boot/orvane-kdump --type=multiboot-x86 \
	--command-line="earlyprintk=serial,ttyS0,115200 console=ttyS0 $(cat /kdump.opts) selftest=kdump kdump_pattern=$p kdump_cpus=$(grep -c ^processor /proc/cpuinfo)"
# Through the kernel's log: what waits in the serial line's buffer is lost
# when the crash stops this kernel.
echo "kx: crash loaded $(cat /sys/kernel/kexec_crash_loaded)" > /dev/kmsg
echo c > /proc/sysrq-trigger
echo "kx: still here" > /dev/kmsg
