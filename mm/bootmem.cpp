// Boot-time memory. Scaffolding until the memory map and the boot allocator's
// bitmap are built: allocations are carved, zeroed, from the memory the entry
// code mapped beyond its initial page tables, and never freed.
#include <kavix/bootmem.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <asm/page.h>
#include <asm/setup.h>

unsigned long min_low_pfn, max_low_pfn, max_pfn;
static unsigned long boot_alloc_next; // physical

// The entry code maps this much beyond the end of its tables.
#define BOOT_MAPPED_BEYOND 0x424000UL

KAPI void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	if (!boot_alloc_next)
		boot_alloc_next = init_pg_tables_end;
	unsigned long start = (boot_alloc_next + align - 1) & ~(align - 1);
	if (start + size > init_pg_tables_end + BOOT_MAPPED_BEYOND)
		panic("Out of memory in the boot allocator (%lu bytes wanted)", size);
	boot_alloc_next = start + size;
	min_low_pfn = PAGE_ALIGN(boot_alloc_next) >> PAGE_SHIFT;
	void *p = __va(start);
	memset(p, 0, size);
	return p;
}

KAPI void *alloc_bootmem(unsigned long size) { return __alloc_bootmem(size, 16, 0); }
