# Memory: the firmware map, low and high memory, zones and the final report on
# machines of 32 MB to 3.5 GB; the mem= and memmap= options; the allocator's
# self-tests (buddy orders to exhaustion, per-CPU lists, bad frees, kmap and
# its wait for a slot).
set(MEMRE "Memory: [0-9]+k/[0-9]+k available \\([0-9]+k kernel code, [0-9]+k reserved, [0-9]+k data, [0-9]+k init, ")

boot_test(mm_32m
  --append "${EARLY}" --memory 32 --until-panic --timeout 60
  --expect "BIOS-provided physical RAM map:\n"
  --expect " BIOS-e820: 0000000000000000 - 000000000009fc00 (usable)\n"
  --expect "0MB HIGHMEM available.\n" --expect "31MB LOWMEM available.\n"
  --expect "Zone PFN ranges:\n" --expect "  DMA             0 ->     4096\n"
  --expect "  Normal       4096 ->     8160\n"
  --expect "Built 1 zonelists in Zone order, mobility grouping on.  Total pages: "
  --expect-re "${MEMRE}0k highmem\\)"
  --expect "virtual kernel memory layout:\n"
  --expect "    lowmem  : 0xc0000000 - 0xc1fe0000   (  31 MB)\n"
  --expect "${STOP}")

# A machine too small for the image itself (the test image ends near
# 12 MB) is turned away by the loader's entry with a plain message instead
# of running off the end of memory; one with a few megabytes to spare
# still boots.
foreach(mb 6 8)
  boot_test(mm_too_small_${mb}m
    --append "${EARLY}" --memory ${mb} --until "halting." --timeout 30
    --last-line "This machine's memory is too small to hold the kernel image: halting."
    --reject "Kavix version")
endforeach()
boot_test(mm_16m --append "${EARLY}" --memory 16 --until-panic --timeout 60 --expect "${STOP}")

boot_test(mm_512m
  --append "${EARLY}" --memory 512 --until-panic --timeout 60
  --expect "511MB LOWMEM available.\n"
  --expect "  Normal       4096 ->   131040\n"
  --expect "  HighMem    131040 ->   131040\n"
  --expect-re "${MEMRE}0k highmem\\)"
  --expect "${STOP}")

boot_test(mm_2g
  --append "${EARLY}" --memory 2048 --until-panic --timeout 60
  --expect "1151MB HIGHMEM available.\n" --expect "896MB LOWMEM available.\n"
  --expect "  Normal       4096 ->   229376\n"
  --expect "  HighMem    229376 ->   524256\n"
  --expect-re "${MEMRE}1179520k highmem\\)"
  --expect "    lowmem  : 0xc0000000 - 0xf8000000   ( 896 MB)\n"
  --expect "${STOP}")

# qemu puts 512 MB of this machine above 4 GB, where no frame can reach.
boot_test(mm_3584m
  --append "${EARLY}" --memory 3584 --until-panic --timeout 90
  --expect "Warning only 4GB will be used.\n" --expect "Use a kernel built for more than 4GB.\n"
  --expect "3200MB HIGHMEM available.\n" --expect "896MB LOWMEM available.\n"
  --expect "  HighMem    229376 ->  1048576\n"
  --expect-re "${MEMRE}2228096k highmem\\)"
  --expect "${STOP}")

boot_test(mm_mem_option
  --append "${EARLY} mem=64M" --memory 512 --until-panic --timeout 60
  --expect " limit_regions endfor: 0000000000100000 - 0000000004000000 (usable)\n"
  --expect "user-defined physical RAM map:\n"
  --expect " user: 0000000000100000 - 0000000004000000 (usable)\n"
  --expect "64MB LOWMEM available.\n"
  --expect "  Normal       4096 ->    16384\n"
  --expect-re "Memory: [56][0-9]{4}k/65536k available"
  --expect "${STOP}")

boot_test(mm_memmap_exactmap
  --append "${EARLY} memmap=exactmap memmap=640K@0 memmap=255M@1M" --memory 512 --until-panic --timeout 60
  --expect "user-defined physical RAM map:\n"
  --expect " user: 0000000000000000 - 00000000000a0000 (usable)\n"
  --expect " user: 0000000000100000 - 0000000010000000 (usable)\n"
  --expect "256MB LOWMEM available.\n"
  --expect-re "Memory: 2[0-9]{5}k/262144k available"
  --expect "${STOP}")

# A reserved range inside usable memory is kept from the allocator: the
# self-test finds every frame of it reserved.
boot_test(mm_memmap_reserved
  --append "${EARLY} memmap=16M\$64M selftest=mm_reserved" --memory 512 --until-panic --timeout 60
  --selftest mm_reserved
  --expect "${STOP}")

# A map on the command line that covers the legacy hole: its frames (video
# memory and ROMs, reading back as all ones) stay reserved, and the small
# machine boots to the clean panic for the missing init.
boot_test(mm_memmap_over_hole
  --append "${EARLY} memmap=exactmap memmap=16M@0 selftest=mm_reserved" --memory 256 --until-panic --timeout 60
  --expect " user: 0000000000000000 - 0000000001000000 (usable)\n"
  --selftest mm_reserved
  --expect "${STOP}" --reject "BUG" --reject "Oops")

boot_test(mm_buddy_small
  --append "${EARLY} selftest=mm_buddy,mm_badpage" --memory 32 --until-panic --timeout 90
  --selftest mm_buddy --selftest mm_badpage
  --expect "Bad page state in process 'swapper'\n")
boot_test(mm_buddy_2g
  --append "${EARLY} selftest=mm_buddy,mm_pcp,mm_highmem,mm_kmap_wait,mm_pageblock" --memory 2048 --until-panic --timeout 120
  --selftest mm_buddy --selftest mm_pcp --selftest mm_highmem --selftest mm_kmap_wait --selftest mm_pageblock)

# A charge refused by the beancounter fails the allocation, except a no-fail one.
boot_test(mm_charge
  --append "${EARLY} selftest=mm_charge" --memory 64 --until-panic --timeout 60
  --selftest mm_charge)
boot_test(mm_charge_reserve
  --append "${EARLY} selftest=mm_charge_reserve" --memory 64 --until-panic --timeout 60
  --selftest mm_charge_reserve)

# "vmalloc=" and "reservetop=" values at and past their bounds, on a machine
# with more memory than can be mapped directly so that low memory reaches as
# far as the reserve lets it: an accepted value gives a consistent layout (no
# BUG in mem_init), a refused one is named and the default layout kept.
# Each case: name | options | lines that must appear, in order, split by ^.
set(DEFAULT_LAYOUT "    vmalloc : 0xf8800000 - 0xff7fe000   ( 111 MB)\n")
set(layout_cases
  "vmalloc_1m|vmalloc=1M|vmalloc=1M ignored: the reserve must be 24MB to 960MB\n^${DEFAULT_LAYOUT}"
  "vmalloc_below_min|vmalloc=23M|vmalloc=23M ignored: the reserve must be 24MB to 960MB\n"
  "vmalloc_min|vmalloc=24M|    vmalloc : 0xff000000 - 0xff7fe000   (   7 MB)\n"
  "vmalloc_max|vmalloc=960M|    lowmem  : 0xc0000000 - 0xc4000000   (  64 MB)\n"
  "vmalloc_above_max|vmalloc=961M|vmalloc=961M ignored: the reserve must be 24MB to 960MB\n"
  "vmalloc_4g|vmalloc=4G|vmalloc=4G ignored"
  "reservetop_1g|reservetop=1G|reservetop=1G ignored: it leaves too little low memory or vmalloc space\n"
  "reservetop_2g|reservetop=2G|reservetop=2G ignored"
  "reservetop_4g|reservetop=4G|reservetop=4G ignored"
  "reservetop_max|reservetop=832M|Reserving virtual address space above 0xcc000000\n"
  "reservetop_above_max|reservetop=833M|reservetop=833M ignored"
  "reservetop_then_vmalloc|reservetop=64M vmalloc=24M|vmalloc=24M ignored: the reserve must be 88MB to 960MB\n"
  "vmalloc_then_reservetop|vmalloc=24M reservetop=4M|    vmalloc : 0xff000000 - 0xff3fe000   (   3 MB)\n")
foreach(c ${layout_cases})
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 opts)
  list(GET f 2 lines)
  string(REPLACE "^" ";" lines "${lines}")
  set(expects)
  foreach(l ${lines})
    list(APPEND expects --expect "${l}")
  endforeach()
  boot_test(mm_layout_${name}
    --append "${EARLY} ${opts}" --memory 1200 --until-panic --timeout 60
    ${expects} --reject "BUG" --expect "${STOP}")
endforeach()

# Maps that leave no usable memory where the kernel lies (its text begins a
# page above the load address, after the entry's page) stop with a panic
# that says so, not a raw fault, and the panic leaves interrupts off while
# only the early interrupt table exists.
set(no_room_cases "mem=0" "mem=1M" "mem=abc" "memmap=exactmap" "memmap=4M" "memmap=exactmap memmap=2M@8M")
foreach(opts ${no_room_cases})
  string(REGEX REPLACE "[^a-zA-Z0-9]+" "_" name "${opts}")
  boot_test(mm_no_room_${name}
    --append "${EARLY} ${opts}" --memory 256 --until-panic --timeout 60
    --expect "Kernel panic - not syncing: The memory map leaves no usable memory for the kernel at 4100k-"
    --reject "BUG" --reject "Unknown interrupt or fault")
endforeach()

# The zone counters' per-CPU deltas and thresholds, on one and on eight
# processors; a node's active, inactive and free totals.
boot_test(vmstat_selftest
  --append "${EARLY} selftest=vmstat,vmstat_zone_counts"
  --until-panic --timeout 60 --selftest vmstat --selftest vmstat_zone_counts --reject "kernel BUG at" --reject "Oops")
boot_test(vmstat_selftest_smp8
  --append "${EARLY} selftest=vmstat" --smp 8
  --until-panic --timeout 120 --selftest vmstat --reject "kernel BUG at" --reject "Oops")
