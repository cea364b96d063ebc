// The machine memory map: the firmware's list of usable and reserved physical
// ranges, cleaned up into `e820` (sorted, no overlaps) and queried by every
// subsystem that must know what lies at a physical address.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

#define E820MAX 128 // entries in the map and in the boot protocol's list
#define E820MAP 0x2d0 // boot parameter page: the firmware's list
#define E820NR 0x1e8 // boot parameter page: its entry count (one byte)

#define E820_RAM 1
#define E820_RESERVED 2
#define E820_ACPI 3
#define E820_NVS 4

// The boot protocol's entry layout, used unchanged for our own map.
struct e820entry {
	u64 addr;
	u64 size;
	u32 type;
} __packed;

struct e820map {
	u32 nr_map;
	struct e820entry map[E820MAX];
} __packed;

static_assert(sizeof(struct e820entry) == 20, "boot protocol e820 entry is 20 bytes");
static_assert(sizeof(struct e820map) == 4 + 20 * E820MAX, "e820map is a count and 128 entries");

KAPI struct e820map e820;

KAPI unsigned long saved_max_pfn;
KAPI int user_defined_memmap;
KAPI unsigned int highmem_pages; // frames to use as high memory; -1 until decided
KAPI unsigned int __VMALLOC_RESERVE;
KAPI unsigned long pci_mem_start;

// Sorts a firmware list in place and removes overlaps, the higher type
// winning; 0, or -1 when the list was left alone.
KAPI int sanitize_e820_map(struct e820entry *biosmap, u8 *pnr_map);
KAPI int copy_e820_map(struct e820entry *biosmap, int nr_map);
KAPI void add_memory_region(u64 start, u64 size, int type);
KAPI void print_memory_map(const char *who);
KAPI void limit_regions(u64 size);

KAPI void find_max_pfn(void);
KAPI unsigned long find_max_low_pfn(void);
KAPI void e820_register_memory(void);

KAPI int e820_any_mapped(u64 start, u64 end, unsigned int type);
KAPI int e820_all_mapped(u64 start, u64 end, unsigned int type);

// The map, the kernel image and the ROMs below 1 MB in the resource tree.
struct resource;
KAPI void legacy_init_iomem_resources(struct resource *code, struct resource *data, struct resource *bss);
KAPI void probe_roms(void);
KAPI int romsignature(unsigned long phys);
KAPI int romchecksum(unsigned long phys, unsigned long length);

KAPI int parse_mem(char *arg);
KAPI int parse_memmap(char *arg);
KAPI int parse_highmem(char *arg);
KAPI int parse_vmalloc(char *arg);
