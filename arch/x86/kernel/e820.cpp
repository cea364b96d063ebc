// The machine memory map `e820`: turning the firmware's list into a sorted,
// non-overlapping map, the "mem", "memmap", "highmem" and "vmalloc" options,
// the frame limits derived from it and the gap left for PCI devices.
#include <asm/e820.h>
#include <asm/processor.h>
#include <kavix/efi.h>
#include <kavix/bitops.h>
#include <kavix/bootmem.h>
#include <kavix/cmdline.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <asm/page.h>
#include <asm/pgtable.h>

#define X86_FEATURE_PSE 3 // large pages, word 0 of the feature words

// Booted through EFI the EFI memory map rules and e820 stays as built here.
static bool efi_booted(void) { return efi_enabled; }

struct e820map e820;
unsigned long saved_max_pfn;
int user_defined_memmap;
unsigned int highmem_pages = -1;
unsigned int __VMALLOC_RESERVE = 128 << 20;
int disable_pse;
unsigned long pci_mem_start = 0x10000000;

// One end of a firmware entry while sorting: a start when addr is the
// entry's start, else its end (entries of size 0 never get points).
struct change_member {
	struct e820entry *pbios;
	u64 addr;
};

static bool is_start(const struct change_member *c) { return c->addr == c->pbios->addr; }

static struct change_member change_point_list[2 * E820MAX] __initdata;
static struct change_member *change_point[2 * E820MAX] __initdata;
static struct e820entry *overlap_list[E820MAX] __initdata;
static struct e820entry new_bios[E820MAX] __initdata;

KAPI int __init sanitize_e820_map(struct e820entry *biosmap, u8 *pnr_map)
{
	int old_nr = *pnr_map, new_nr, chg_nr, chgidx, overlap_entries, new_bios_entry, i;
	u32 current_type, last_type;
	u64 last_addr;
	bool still_changing;

	// The count is a firmware byte: more entries than the list can hold
	// means the list is garbage, not that we should read past it.
	if (old_nr < 2 || old_nr > E820MAX)
		return -1;

	for (i = 0; i < old_nr; i++)
		if (biosmap[i].addr + biosmap[i].size < biosmap[i].addr)
			return -1;

	for (i = 0; i < 2 * old_nr; i++)
		change_point[i] = &change_point_list[i];

	chgidx = 0;
	for (i = 0; i < old_nr; i++) {
		if (biosmap[i].size != 0) {
			change_point[chgidx]->addr = biosmap[i].addr;
			change_point[chgidx++]->pbios = &biosmap[i];
			change_point[chgidx]->addr = biosmap[i].addr + biosmap[i].size;
			change_point[chgidx++]->pbios = &biosmap[i];
		}
	}
	chg_nr = chgidx;

	// At one address, starts sort before ends so that touching entries of
	// the same type come out as one.
	do {
		still_changing = false;
		for (i = 1; i < chg_nr; i++) {
			struct change_member *a = change_point[i - 1], *b = change_point[i];
			if (b->addr < a->addr || (b->addr == a->addr && is_start(b) && !is_start(a))) {
				change_point[i] = a;
				change_point[i - 1] = b;
				still_changing = true;
			}
		}
	} while (still_changing);

	overlap_entries = 0;
	new_bios_entry = 0;
	last_type = 0;
	last_addr = 0;
	for (chgidx = 0; chgidx < chg_nr; chgidx++) {
		struct change_member *cp = change_point[chgidx];

		if (is_start(cp)) {
			overlap_list[overlap_entries++] = cp->pbios;
		} else {
			for (i = 0; i < overlap_entries; i++)
				if (overlap_list[i] == cp->pbios)
					overlap_list[i] = overlap_list[overlap_entries - 1];
			overlap_entries--;
		}

		// Reserved and firmware types outrank usable memory.
		current_type = 0;
		for (i = 0; i < overlap_entries; i++)
			if (overlap_list[i]->type > current_type)
				current_type = overlap_list[i]->type;

		if (current_type != last_type) {
			if (last_type != 0) {
				new_bios[new_bios_entry].size = cp->addr - last_addr;
				if (new_bios[new_bios_entry].size != 0)
					if (++new_bios_entry >= E820MAX)
						break;
			}
			if (current_type != 0) {
				new_bios[new_bios_entry].addr = cp->addr;
				new_bios[new_bios_entry].type = current_type;
				last_addr = cp->addr;
			}
			last_type = current_type;
		}
	}
	new_nr = new_bios_entry;

	memcpy(biosmap, new_bios, new_nr * sizeof(struct e820entry));
	*pnr_map = new_nr;
	return 0;
}

KAPI void __init add_memory_region(u64 start, u64 size, int type)
{
	if (efi_booted())
		return;

	int x = e820.nr_map;
	if (x == E820MAX) {
		printk(KERN_ERR "Ooops! Too many entries in the memory map!\n");
		return;
	}
	e820.map[x].addr = start;
	e820.map[x].size = size;
	e820.map[x].type = type;
	e820.nr_map++;
}

// Appends the firmware list to e820, keeping usable memory out of the legacy
// hole between 640 KB and 1 MB (video memory and ROMs, whatever it claims).
KAPI int __init copy_e820_map(struct e820entry *biosmap, int nr_map)
{
	if (nr_map < 2 || nr_map > E820MAX)
		return -1;

	for (; nr_map; biosmap++, nr_map--) {
		u64 start = biosmap->addr;
		u64 size = biosmap->size;
		u64 end = start + size;
		u32 type = biosmap->type;

		if (start > end)
			return -1;

		if (type == E820_RAM && start < 0x100000ULL && end > 0xa0000ULL) {
			if (start < 0xa0000ULL)
				add_memory_region(start, 0xa0000ULL - start, type);
			if (end <= 0x100000ULL)
				continue;
			start = 0x100000ULL;
			size = end - start;
		}
		add_memory_region(start, size, type);
	}
	return 0;
}

KAPI void __init print_memory_map(const char *who)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];

		printk(" %s: %016Lx - %016Lx ", who, (unsigned long long)ei->addr,
		       (unsigned long long)(ei->addr + ei->size));
		switch (ei->type) {
		case E820_RAM:
			printk("(usable)\n");
			break;
		case E820_RESERVED:
			printk("(reserved)\n");
			break;
		case E820_ACPI:
			printk("(ACPI data)\n");
			break;
		case E820_NVS:
			printk("(ACPI NVS)\n");
			break;
		default:
			printk("type %u\n", ei->type);
			break;
		}
	}
}

KAPI void __init limit_regions(u64 size)
{
	print_memory_map("limit_regions start");
	for (u32 i = 0; i < e820.nr_map; i++) {
		u64 current_addr = e820.map[i].addr + e820.map[i].size;

		if (current_addr < size || e820.map[i].type != E820_RAM)
			continue;

		// Everything after the entry that reaches the limit goes, reserved
		// ranges included: nothing above the limit may be probed.
		if (e820.map[i].addr >= size) {
			e820.nr_map = i;
		} else {
			e820.nr_map = i + 1;
			e820.map[i].size -= current_addr - size;
		}
		print_memory_map("limit_regions endfor");
		return;
	}
	print_memory_map("limit_regions endfunc");
}

static unsigned long pfn_clamp(u64 pfn) { return pfn > ~0UL ? ~0UL : (unsigned long)pfn; }

KAPI void __init find_max_pfn(void)
{
	max_pfn = 0;
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];

		if (ei->type != E820_RAM)
			continue;
		u64 start = (ei->addr + (1 << PAGE_SHIFT) - 1) >> PAGE_SHIFT;
		u64 end = (ei->addr + ei->size) >> PAGE_SHIFT;
		if (start >= end)
			continue;
		if (pfn_clamp(end) > max_pfn)
			max_pfn = pfn_clamp(end);
	}
}

#define MAXMEM_PFN ((0x40000000UL - __VMALLOC_RESERVE) >> PAGE_SHIFT)
#define MAX_NONPAE_PFN (1UL << (32 - PAGE_SHIFT))
#define pages_to_mb(x) ((x) >> (20 - PAGE_SHIFT))

// The end of directly mapped memory; lowers max_pfn when the high memory in
// use is limited ("highmem=", or the 4 GB a 32-bit page table reaches).
KAPI unsigned long __init find_max_low_pfn(void)
{
	unsigned long low_pfn = max_pfn;

	if (low_pfn > MAXMEM_PFN) {
		if (highmem_pages == -1U)
			highmem_pages = max_pfn - MAXMEM_PFN;
		if (highmem_pages + MAXMEM_PFN < max_pfn)
			max_pfn = MAXMEM_PFN + highmem_pages;
		if (highmem_pages + MAXMEM_PFN > max_pfn) {
			printk("only %luMB highmem pages available, ignoring highmem size of %uMB.\n",
			       pages_to_mb(max_pfn - MAXMEM_PFN), pages_to_mb(highmem_pages));
			highmem_pages = 0;
		}
		low_pfn = MAXMEM_PFN;
		if (max_pfn > MAX_NONPAE_PFN) {
			max_pfn = MAX_NONPAE_PFN;
			printk(KERN_WARNING "Warning only 4GB will be used.\n");
			printk(KERN_WARNING "Use a kernel built for more than 4GB.\n");
		}
	} else {
		if (highmem_pages == -1U)
			highmem_pages = 0;
		if (highmem_pages >= max_pfn) {
			printk(KERN_ERR "highmem size specified (%uMB) is bigger than pages available (%luMB)!.\n",
			       pages_to_mb(highmem_pages), pages_to_mb(max_pfn));
			highmem_pages = 0;
		}
		if (highmem_pages) {
			if (low_pfn - highmem_pages < (64UL << 20) >> PAGE_SHIFT) {
				printk(KERN_ERR "highmem size %uMB results in smaller than 64MB lowmem, ignoring it.\n",
				       pages_to_mb(highmem_pages));
				highmem_pages = 0;
			}
			low_pfn -= highmem_pages;
		}
	}
	return low_pfn;
}

// PCI memory goes into the largest hole below 4 GB (at least the 4 MB at
// 256 MB assumed otherwise), rounded so that device windows align well.
KAPI void __init e820_register_memory(void)
{
	u64 gapstart = 0x10000000, gapsize = 0x400000, last = 0x100000000ULL;
	unsigned long round;

	for (int i = e820.nr_map - 1; i >= 0; i--) {
		u64 start = e820.map[i].addr;
		u64 end = start + e820.map[i].size;

		if (last > end && last - end > gapsize) {
			gapsize = last - end;
			gapstart = end;
		}
		if (start < last)
			last = start;
	}

	round = 0x100000;
	while ((gapsize >> 4) > round)
		round += round;
	pci_mem_start = ((unsigned long)gapstart + round) & -round;

	printk("Allocating PCI resources starting at %08lx (gap: %08lx:%08lx)\n", pci_mem_start,
	       (unsigned long)gapstart, (unsigned long)gapsize);
}

KAPI int e820_any_mapped(u64 start, u64 end, unsigned int type)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];

		if (type && ei->type != type)
			continue;
		if (ei->addr >= end || ei->addr + ei->size <= start)
			continue;
		return 1;
	}
	return 0;
}

// Coverage is accumulated in map order, which the sanitised map sorts by
// address; a range covered only by entries out of order is not found.
KAPI int e820_all_mapped(u64 start, u64 end, unsigned int type)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry *ei = &e820.map[i];

		if (type && ei->type != type)
			continue;
		if (ei->addr >= end || ei->addr + ei->size <= start)
			continue;
		if (ei->addr <= start)
			start = ei->addr + ei->size;
		if (start >= end)
			return 1;
	}
	return 0;
}

KAPI int __init parse_mem(char *arg)
{
	if (!arg)
		return -EINVAL;

	if (strcmp(arg, "nopentium") == 0) {
		clear_bit(X86_FEATURE_PSE, (unsigned long *)boot_cpu_data.x86_capability);
		disable_pse = 1;
	} else {
		// A size trims the firmware's map; "memmap=exactmap" replaces it.
		u64 mem_size = memparse(arg, &arg);
		limit_regions(mem_size);
		user_defined_memmap = 1;
	}
	return 0;
}
early_param("mem", parse_mem);

KAPI int __init parse_memmap(char *arg)
{
	if (!arg)
		return -EINVAL;

	if (strcmp(arg, "exactmap") == 0) {
		// A crash-dump kernel still needs to know how much memory the
		// machine really has.
		find_max_pfn();
		saved_max_pfn = max_pfn;
		e820.nr_map = 0;
		user_defined_memmap = 1;
	} else {
		u64 start_at, mem_size = memparse(arg, &arg);

		if (*arg == '@') {
			start_at = memparse(arg + 1, &arg);
			add_memory_region(start_at, mem_size, E820_RAM);
		} else if (*arg == '#') {
			start_at = memparse(arg + 1, &arg);
			add_memory_region(start_at, mem_size, E820_ACPI);
		} else if (*arg == '$') {
			start_at = memparse(arg + 1, &arg);
			add_memory_region(start_at, mem_size, E820_RESERVED);
		} else {
			limit_regions(mem_size);
			user_defined_memmap = 1;
		}
	}
	return 0;
}
early_param("memmap", parse_memmap);

KAPI int __init parse_highmem(char *arg)
{
	if (!arg)
		return -EINVAL;
	highmem_pages = memparse(arg, &arg) >> PAGE_SHIFT;
	return 0;
}
early_param("highmem", parse_highmem);

KAPI int __init parse_vmalloc(char *arg)
{
	if (!arg)
		return -EINVAL;
	// Too small a reserve maps low memory over the kmap and fixed
	// mappings; too large a one leaves no room for the kernel itself.
	const char *given = arg;
	u64 size = memparse(arg, &arg);
	if (vmalloc_reserve_fits(size, __FIXADDR_TOP))
		__VMALLOC_RESERVE = (unsigned int)size;
	else
		printk(KERN_ERR "vmalloc=%s ignored: the reserve must be %lluMB to %luMB\n", given,
		       vmalloc_reserve_min(__FIXADDR_TOP) >> 20, VMALLOC_RESERVE_MAX >> 20);
	return 0;
}
early_param("vmalloc", parse_vmalloc);
