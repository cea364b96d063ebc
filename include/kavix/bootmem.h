// The boot-time memory allocator: a bitmap of low-memory frames (1 = reserved
// or allocated) from which the first tables are carved before the buddy
// allocator runs; it hands every still-free frame over at mem_init.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/list.h>

struct pglist_data;

typedef struct bootmem_data {
	unsigned long node_boot_start; // physical address of the first covered frame
	unsigned long node_low_pfn;    // first frame beyond the covered range
	void *node_bootmem_map;        // null once released
	unsigned long last_offset;     // bytes used in the last page of the previous allocation
	unsigned long last_pos;        // bitmap index of that page
	unsigned long last_success;    // byte offset where the last search succeeded
	struct list_head list;         // bdata_list, sorted by node_boot_start
} bootmem_data_t;

KAPI unsigned long min_low_pfn, max_low_pfn, max_pfn;
KAPI bootmem_data_t bootmem_node_data[1];

#define SMP_CACHE_BYTES 128
#define MAX_DMA_ADDRESS (PAGE_OFFSET + 0x1000000)

KAPI unsigned long bootmem_bootmap_pages(unsigned long pages);
KAPI unsigned long init_bootmem(unsigned long addr, unsigned long memend);
KAPI unsigned long init_bootmem_node(struct pglist_data *pgdat, unsigned long freepfn, unsigned long startpfn,
				     unsigned long endpfn);
KAPI void reserve_bootmem(unsigned long addr, unsigned long size);
KAPI void reserve_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr, unsigned long size);
KAPI void free_bootmem(unsigned long addr, unsigned long size);
KAPI void free_bootmem_node(struct pglist_data *pgdat, unsigned long addr, unsigned long size);
KAPI unsigned long free_all_bootmem(void);
KAPI unsigned long free_all_bootmem_node(struct pglist_data *pgdat);

KAPI void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
KAPI void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
KAPI void *__alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
				unsigned long goal);
KAPI void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
KAPI void *__alloc_bootmem_low_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
				    unsigned long goal);
// Cache-line aligned, above the DMA zone when possible.
KAPI void *alloc_bootmem(unsigned long size);
#define alloc_bootmem_nopanic(x) __alloc_bootmem_nopanic(x, SMP_CACHE_BYTES, 0x1000000UL)
#define alloc_bootmem_pages(x) __alloc_bootmem(x, 4096, 0x1000000UL)
#define alloc_bootmem_pages_nopanic(x) __alloc_bootmem_nopanic(x, 4096, 0x1000000UL)
#define alloc_bootmem_low(x) __alloc_bootmem_low(x, SMP_CACHE_BYTES, 0)
#define alloc_bootmem_low_pages(x) __alloc_bootmem_low(x, 4096, 0)
#define alloc_bootmem_node(pgdat, x) __alloc_bootmem_node(pgdat, x, SMP_CACHE_BYTES, 0x1000000UL)
#define alloc_bootmem_pages_node(pgdat, x) __alloc_bootmem_node(pgdat, x, 4096, 0x1000000UL)
