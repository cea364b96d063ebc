# Swap areas: mkswap'd RAM disks switched on and off with busybox, their
# /proc/swaps lines, meminfo and free counts, priorities, and headers
# damaged one field at a time.
debian_initrd(swap PROGRAMS /sbin/mkswap /sbin/swapon /sbin/swapoff APPLETS sh echo mkdir mount mknod mkswap swapon swapoff grep tr printf dd cat free awk
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/swap.sh")
boot_test(swap_areas
  --append "${EARLY}" --initrd ${IRD}/swap.cpio.gz --memory 64 --until-panic --timeout 120
  --expect "Adding 16376k swap on /dev/ram1.  Priority:-1 extents:1 across:16376k\n"
  --expect "swap: on\n"
  --expect "swap: [Filename\t\t\t\tType\t\tSize\tUsed\tPriority]\n"
  --expect "swap: [/dev/ram1                               partition\t16376\t0\t-1]\n"
  --expect "swap: meminfo SwapTotal: 16376 kB SwapFree: 16376 kB \nswap: free 16376 16376\n"
  --expect "swap: second swapon refused\n"
  --expect "swap: [/dev/ram1                               partition\t16376\t0\t-1]\n"
  --expect "swap: [/dev/ram2                               partition\t16376\t0\t5]\n"
  --expect "swap: [/dev/a_swap_device_node_with_a_name_over_forty partition\t16376\t0\t-2]\n"
  --expect "swap: meminfo SwapTotal: 49128 kB SwapFree: 49128 kB \nswap: free 49128 49128\n"
  --expect "swap: off\n" --expect "swap: second swapoff refused\n"
  --expect "swap: meminfo SwapTotal: 0 kB SwapFree: 0 kB \nswap: free 0 0\n"
  --expect "Unable to find swap-space signature\n" --expect "swap: signature refused\n"
  --expect "version 0 swap is no longer supported. Use mkswap -v1 /dev/ram3\n" --expect "swap: old-signature refused\n"
  --expect "Unable to handle swap header version 2\n" --expect "swap: version refused\n"
  --expect "Swap area shorter than signature indicates\n" --expect "swap: last-page-past-the-end refused\n"
  --expect "Empty swap-file\n" --expect "swap: last-page-1 refused\n"
  --expect "swap: 638-bad-pages refused\n" --expect "swap: bad-page-0 refused\n"
  --expect "swap: bad-page-negative refused\n" --expect "swap: bad-page-past-the-end refused\n"
  --expect "Adding 16372k swap on /dev/ram3.  Priority:-3 extents:1 across:16372k\n"
  --expect "swap: bad-page-7 accepted\n"
  --expect "Empty swap-file\n" --expect "swap: all-pages-bad refused\n"
  --expect "swap: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Bad page")

# Memory under pressure: 64 MB of the machine's memory for the kernel, 96 MB
# reserved for the test disk that holds the swap area. Reclaim that frees
# too little sleeps out its congestion waits whenever no write is in flight
# to end them early: in guest time (ICOUNT) those idle tenths of a second
# pass at once, which is most of these runs' wall time otherwise.
debian_initrd(swap_pressure PROGRAMS /sbin/mkswap /sbin/swapon APPLETS sh echo mkdir mount mknod
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /bin/helper_swap 0755 0 0 ${ORVANE_KBUILD}/user/helper_swap"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/swap_pressure.sh"
  DEPENDS ${ORVANE_KBUILD}/user/helper_swap)
boot_test(swap_pressure
  --append "${EARLY} memmap=96M$32M testdisk=98304@32M" --initrd ${IRD}/swap_pressure.cpio.gz --memory 160 ${ICOUNT}
  --until-panic --timeout 240
  --expect "swap: on\n"
  --expect-re "helper_swap: [0-9]+ passed, 0 failed"
  --expect "swap: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Bad page" --reject "Out of memory")

# tmpfs pages on swap: a file larger than memory on the test disk's area,
# truncated, punched and swapped off while its pages are out.
debian_initrd(swap_tmpfs PROGRAMS /sbin/mkswap /sbin/swapon APPLETS sh echo mkdir mount mknod
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /bin/helper_shmem_swap 0755 0 0 ${ORVANE_KBUILD}/user/helper_shmem_swap"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/swap_tmpfs.sh"
  DEPENDS ${ORVANE_KBUILD}/user/helper_shmem_swap)
boot_test(swap_tmpfs
  --append "${EARLY} memmap=96M$32M testdisk=98304@32M" --initrd ${IRD}/swap_tmpfs.cpio.gz --memory 160 ${ICOUNT}
  --until-panic --timeout 240
  --expect "swap: on\n" --expect "swap: tmpfs mounted\n"
  --expect-re "helper_shmem_swap: [0-9]+ passed, 0 failed"
  --expect "swap: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Bad page" --reject "Out of memory")

# Swap files: a whole one of 4 MB (mkswap leaves 1022 slots after the header) (every block allocated, none zero, so
# make_tbfs leaves no hole) and one with a hole of a block.
set(SWAPFILE_DATA ${IRD}/swapfile_data)
set(SWAPFILE_HOLES ${IRD}/swapfile_holes)
add_custom_command(OUTPUT ${SWAPFILE_DATA} ${SWAPFILE_HOLES}
  COMMAND ${Python3_EXECUTABLE} -c "open('${SWAPFILE_DATA}', 'wb').write(b'\\xa5' * (1024 * 4096)); open('${SWAPFILE_HOLES}', 'wb').write(b'\\xa5' * (8 * 4096) + bytes(4096) + b'\\xa5' * (8 * 4096))" VERBATIM)
tbfs_image(swapfiles GZIP ENTRIES "dir /bin 0755 0 0" "file /swapfile 0600 0 0 ${SWAPFILE_DATA}" "file /holes 0600 0 0 ${SWAPFILE_HOLES}")
debian_initrd(swap_file PROGRAMS /sbin/mkswap /sbin/swapon /sbin/swapoff APPLETS sh echo mkdir mount mknod gunzip
  printf dd
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /bin/helper_swap 0755 0 0 ${ORVANE_KBUILD}/user/helper_swap"
  "file /swapfiles.tbfs.gz 0644 0 0 ${IRD}/swapfiles.tbfs.gz"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/swap_file.sh"
  DEPENDS ${ORVANE_KBUILD}/user/helper_swap ${IRD}/swapfiles.tbfs.gz)
boot_test(swap_file
  --append "${EARLY} memmap=96M$32M testdisk=98304@32M" --initrd ${IRD}/swap_file.cpio.gz --memory 160 ${ICOUNT}
  --until-panic --timeout 240
  --expect "swap: mounted\n" --expect "swap: holes made\n"
  --expect "swapon: swapfile has holes\n" --expect "swap: holes refused\n"
  --expect "Swap area shorter than signature indicates\n" --expect "swap: too short refused\n"
  --expect "Adding 4088k swap on /mnt/swapfile.  Priority:10 extents:1 across:4088k\n"
  --expect "swap: file on\n" --expect "swap: partition on\n"
  --expect-re "swap: \\[/mnt/swapfile +file\t\t4088\t0\t10\\]"
  --expect-re "helper_swap: [0-9]+ passed, 0 failed"
  --expect "swap: partition off\n" --expect "swap: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Bad page" --reject "Out of memory")

# In guest instructions: one page out to a RAM-disk area and back.
boot_test(bench_swap
  --append "${EARLY} bench=swap" --log ${BENCH_LOGS}/swap.log --memory 512 --until-panic --timeout 300
  ${BENCH_QEMU}
  --expect "bench swap: start\n"
  --expect-re "bench swap page out\\+in through the swap cache, RAM disk: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench swap: done\n" --reject "bench swap: no" --reject "failed after"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Bad page")
set_tests_properties(boot.bench_swap PROPERTIES LABELS bench)
# The pressure run again in guest instructions, for its swapoff figure.
boot_test(bench_swapoff
  --append "${EARLY} memmap=96M$32M testdisk=98304@32M" --initrd ${IRD}/swap_pressure.cpio.gz --memory 160
  --log ${BENCH_LOGS}/swapoff.log --until-panic --timeout 600
  ${BENCH_QEMU}
  --expect-re "bench swap swapoff of 16 MB, per page: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "helper_swap: [0-9]+ passed, 0 failed"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Bad page")
set_tests_properties(boot.bench_swapoff PROPERTIES LABELS bench)
