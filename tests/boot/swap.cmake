# Swap areas: mkswap'd RAM disks switched on and off with busybox, their
# /proc/swaps lines and meminfo counts, priorities, and headers damaged one
# field at a time.
debian_initrd(swap PROGRAMS /sbin/mkswap /sbin/swapon /sbin/swapoff APPLETS sh echo mkdir mount mknod mkswap swapon swapoff grep tr printf dd cat
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/swap.sh")
boot_test(swap_areas
  --append "${EARLY}" --initrd ${IRD}/swap.cpio.gz --memory 64 --until-panic --timeout 120
  --expect "Adding 16376k swap on /dev/ram1.  Priority:-1 extents:1 across:16376k\n"
  --expect "swap: on\n"
  --expect "swap: [Filename\t\t\t\tType\t\tSize\tUsed\tPriority]\n"
  --expect "swap: [/dev/ram1                               partition\t16376\t0\t-1]\n"
  --expect "swap: meminfo SwapTotal: 16376 kB SwapFree: 16376 kB \n"
  --expect "swap: second swapon refused\n"
  --expect "swap: [/dev/ram1                               partition\t16376\t0\t-1]\n"
  --expect "swap: [/dev/ram2                               partition\t16376\t0\t5]\n"
  --expect "swap: [/dev/a_swap_device_node_with_a_name_over_forty partition\t16376\t0\t-2]\n"
  --expect "swap: meminfo SwapTotal: 49128 kB SwapFree: 49128 kB \n"
  --expect "swap: off\n" --expect "swap: second swapoff refused\n"
  --expect "swap: meminfo SwapTotal: 0 kB SwapFree: 0 kB \n"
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
