#!/bin/sh
# Run by the cache boot test as the first program: every processor's cache
# files as sysfs gives them, then Debian's lscpu reading the same tree.
# This lscpu insists on the processor list file "possible", which this
# kernel's sysfs does not have: it reads a copy of /proc/cpuinfo and of the
# processors' directories, to which the list is added.
echo "caches: start"
mount -t proc proc /proc
mount -t sysfs sysfs /sys
n=0
for d in /sys/devices/system/cpu/cpu*/cache/index*; do
  for f in type level coherency_line_size physical_line_partition ways_of_associativity number_of_sets size shared_cpu_map; do
    read v < $d/$f
    echo "${d#/sys/devices/system/cpu/} $f $v"
  done
done
echo x > /sys/devices/system/cpu/cpu0/cache/index0/size 2>/dev/null || echo "caches: size not writable"
mkdir -p /tmp/root/proc /tmp/root/sys/devices/system
cp /proc/cpuinfo /tmp/root/proc/cpuinfo
cp -r /sys/devices/system/cpu /tmp/root/sys/devices/system/cpu
last=-1
for c in /sys/devices/system/cpu/cpu[0-9]*; do last=$((last + 1)); done
echo "0-$last" > /tmp/root/sys/devices/system/cpu/possible
cp /tmp/root/sys/devices/system/cpu/possible /tmp/root/sys/devices/system/cpu/online
lscpu --sysroot /tmp/root -C
lscpu --sysroot /tmp/root | grep -i cache
echo "caches: done"
exec sleep 3600
