# Each processor's cache files under /sys/devices/system/cpu/cpuN/cache at
# four processors on one die (L1 and L2 per core, L3 shared by all four),
# and Debian's lscpu reading them: from leaf 4 on core2duo, from AMD's
# extended leaves on phenom.
debian_initrd(caches PROGRAMS /usr/bin/lscpu APPLETS sh mount echo grep sleep cp mkdir
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "dir /proc 0755 0 0" "dir /sys 0755 0 0" "dir /tmp 1777 0 0"
  "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/caches.sh")
set(CACHE_CHECKS --until "caches: done" --timeout 150
  --reject "Oops" --reject "kernel BUG at" --reject "No such file" --reject "lscpu:")
boot_test(caches_leaf4_smp4
  --append "${EARLY} console=ttyS0" --cpu core2duo --smp 4,sockets=1,cores=4 --initrd ${IRD}/caches.cpio.gz
  ${CACHE_CHECKS}
  --expect "cpu0/cache/index0 type Data\n" --expect "cpu0/cache/index0 level 1\n"
  --expect "cpu0/cache/index0 coherency_line_size 64\n" --expect "cpu0/cache/index0 physical_line_partition 1\n"
  --expect "cpu0/cache/index0 ways_of_associativity 8\n" --expect "cpu0/cache/index0 number_of_sets 64\n"
  --expect "cpu0/cache/index0 size 32K\n" --expect "cpu0/cache/index0 shared_cpu_map 00000001\n"
  --expect "cpu0/cache/index1 type Instruction\n"
  --expect "cpu0/cache/index2 type Unified\n" --expect "cpu0/cache/index2 level 2\n"
  --expect "cpu0/cache/index2 size 4096K\n"
  --expect "cpu0/cache/index3 level 3\n" --expect "cpu0/cache/index3 shared_cpu_map 0000000f\n"
  --expect "cpu3/cache/index2 shared_cpu_map 00000008\n" --expect "cpu3/cache/index3 shared_cpu_map 0000000f\n"
  --expect "caches: size not writable\n"
  --expect-re "^L1d +32K +128K +8 Data +1 +64 +1 +64$"
  --expect-re "^L2 +4M +16M +16 Unified +2 +4096 +1 +64$"
  --expect-re "^L3 +16M +16M +16 Unified +3 +16384 +1 +64$"
  --expect-re "^L3 cache: +16 MiB \\(1 instance\\)$")
boot_test(caches_amd_smp4
  --append "${EARLY} console=ttyS0" --cpu phenom --smp 4,sockets=1,cores=4 --initrd ${IRD}/caches.cpio.gz
  ${CACHE_CHECKS}
  --expect "cpu0/cache/index0 type Data\n" --expect "cpu0/cache/index0 ways_of_associativity 2\n"
  --expect "cpu0/cache/index0 number_of_sets 512\n" --expect "cpu0/cache/index0 size 64K\n"
  --expect "cpu0/cache/index1 type Instruction\n" --expect "cpu0/cache/index2 size 512K\n"
  --expect "cpu0/cache/index2 shared_cpu_map 00000001\n"
  --expect "cpu0/cache/index3 size 16384K\n" --expect "cpu0/cache/index3 shared_cpu_map 0000000f\n"
  --expect-re "^L1d cache: +256 KiB \\(4 instances\\)$" --expect-re "^L3 cache: +16 MiB \\(1 instance\\)$")
