// Machine set-up: the boot parameter page the entry code copied, and
// setup_arch, which builds the memory map, runs the early options, sizes low
// and high memory, starts the boot allocator, builds the kernel page tables
// and the zones, and hands back the command line.
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/cmdline.h>
#include <kavix/crash_dump.h>
#include <kavix/bootmem.h>
#include <kavix/mm.h>
#include <kavix/start_kernel.h>
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/vmi.h>
#include <asm/smp.h>
#include <asm/mptable.h>
#include <asm/genapic.h>
#include <kavix/acpi.h>
#include <asm/page.h>
#include <asm/sections.h>

struct boot_params boot_params;
static char command_line[COMMAND_LINE_SIZE] __initdata;

unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;
int bootloader_type;
unsigned long highstart_pfn, highend_pfn;


#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((x) << PAGE_SHIFT)
#define pages_to_mb(x) ((x) >> (20 - PAGE_SHIFT))

#define LOWMEMSIZE 0x9f000UL
#define HIGH_MEMORY_START 0x100000UL
#define ISA_HOLE_START 0xa0000UL

// The firmware's list, cleaned up; when it is unusable, the two
// extended-memory sizes of the parameter page describe a minimal map.
KAPI char *__init machine_specific_memory_setup(void)
{
	const char *who = "BIOS-e820";
	struct e820entry *biosmap = (struct e820entry *)boot_params.e820_map;
	u8 nr = boot_params.e820_entries;

	sanitize_e820_map(biosmap, &nr);
	boot_params.e820_entries = nr;
	if (copy_e820_map(biosmap, nr) < 0) {
		unsigned long mem_size;
		if (boot_params.screen_info.ext_mem_k > boot_params.alt_mem_k) {
			mem_size = boot_params.screen_info.ext_mem_k;
			who = "BIOS-88";
		} else {
			mem_size = boot_params.alt_mem_k;
			who = "BIOS-e801";
		}
		e820.nr_map = 0;
		add_memory_region(0, LOWMEMSIZE, E820_RAM);
		add_memory_region(HIGH_MEMORY_START, (u64)mem_size << 10, E820_RAM);
	}
	return (char *)who;
}

static void __init free_bootmem_pfns(u64 first, u64 last)
{
	if (first < last)
		free_bootmem((unsigned long)PFN_PHYS(first), (unsigned long)PFN_PHYS(last - first));
}

// Frees every usable map range below max_low_pfn to the boot allocator. The
// legacy hole (video memory and ROMs) is never RAM, whatever a map given on
// the command line claims: the firmware's own entries are already split
// around it, but "memmap=6M@0" covers it, and pages handed out from there
// read back as all ones.
static void __init register_bootmem_low_pages(unsigned long low_limit)
{
	const u64 hole_first = PFN_DOWN(ISA_HOLE_START), hole_last = PFN_UP(HIGH_MEMORY_START);
	for (u32 i = 0; i < e820.nr_map; i++) {
		if (e820.map[i].type != E820_RAM)
			continue;
		u64 curr_pfn = PFN_UP(e820.map[i].addr);
		if (curr_pfn >= low_limit)
			continue;
		u64 last_pfn = PFN_DOWN(e820.map[i].addr + e820.map[i].size);
		if (last_pfn > low_limit)
			last_pfn = low_limit;
		free_bootmem_pfns(curr_pfn, min(last_pfn, hole_first));
		free_bootmem_pfns(max(curr_pfn, hole_last), last_pfn);
	}
}

// The Extended BIOS Data Area: its segment is in the BIOS data area at 0x40e.
static void __init reserve_ebda_region(void)
{
	unsigned int addr = *(unsigned short *)__va(0x40e);
	addr <<= 4;
	if (addr)
		reserve_bootmem(addr, PAGE_SIZE);
}

static void __init setup_bootmem_allocator(void)
{
	unsigned long bootmap_size = init_bootmem(min_low_pfn, max_low_pfn);
	register_bootmem_low_pages(max_low_pfn);

	// The kernel image, the initial page tables and the bitmap itself.
	unsigned long kernel_start = __pa(_text);
	reserve_bootmem(kernel_start, (PFN_PHYS(min_low_pfn) + bootmap_size + PAGE_SIZE - 1) - kernel_start);

	// Page 0 holds the BIOS data area.
	reserve_bootmem(0, PAGE_SIZE);
	reserve_ebda_region();
	// Some AMD family-6 BIOSes put tables just below 640 KB without saying so.
	if (boot_cpu_data.x86_vendor == 2 && boot_cpu_data.x86 == 6)
		reserve_bootmem(0x9f000, PAGE_SIZE);
	// Page 1 takes the secondary processors' start-up code.
	reserve_bootmem(PAGE_SIZE, PAGE_SIZE);
	acpi_reserve_bootmem();
	find_smp_config();

	if (boot_params.hdr.type_of_loader && boot_params.hdr.ramdisk_image) {
		unsigned long ramdisk_image = boot_params.hdr.ramdisk_image;
		unsigned long ramdisk_size = boot_params.hdr.ramdisk_size;
		unsigned long ramdisk_end = ramdisk_image + ramdisk_size;
		unsigned long end_of_lowmem = max_low_pfn << PAGE_SHIFT;
		if (ramdisk_end <= end_of_lowmem) {
			reserve_bootmem(ramdisk_image, ramdisk_size);
			initrd_start = (unsigned long)__va(ramdisk_image);
			initrd_end = initrd_start + ramdisk_size;
		} else {
			printk(KERN_ERR "initrd extends beyond end of memory (0x%08lx > 0x%08lx)\ndisabling initrd\n",
			       ramdisk_end, end_of_lowmem);
			initrd_start = 0;
		}
	}
	reserve_crashkernel();
}

static unsigned long __init setup_memory(void)
{
	// The first frame after the entry code's page tables.
	min_low_pfn = PFN_UP(init_pg_tables_end);
	find_max_pfn();
	max_low_pfn = find_max_low_pfn();
	// "mem=", "memmap=" or a firmware map can leave the image, its page
	// tables or the room just past them outside usable low memory; the boot
	// allocator would then fault with nothing said.
	unsigned long kernel_start = __pa(_text);
	if (max_low_pfn <= min_low_pfn || !e820_all_mapped(kernel_start, PFN_PHYS(min_low_pfn) + PAGE_SIZE, E820_RAM))
		panic("The memory map leaves no usable memory for the kernel at %luk-%luk",
		      kernel_start >> 10, (unsigned long)(PFN_PHYS(min_low_pfn) >> 10) + 4);

	highend_pfn = max_pfn;
	highstart_pfn = min(max_low_pfn, max_pfn);
	printk(KERN_NOTICE "%ldMB HIGHMEM available.\n", (long)pages_to_mb(highend_pfn - highstart_pfn));
	printk(KERN_NOTICE "%ldMB LOWMEM available.\n", (long)pages_to_mb(max_low_pfn));
	num_physpages = max_mapnr = highend_pfn;
	high_memory = (void *)((unsigned long)__va(highstart_pfn * PAGE_SIZE - 1) + 1);

	setup_bootmem_allocator();
	return max_low_pfn;
}

static void __init zone_sizes_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
	max_zone_pfns[ZONE_DMA] = __pa(MAX_DMA_ADDRESS) >> PAGE_SHIFT;
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	max_zone_pfns[ZONE_HIGHMEM] = highend_pfn;
	add_active_range(0, 0, highend_pfn);
	free_area_init_nodes(max_zone_pfns);
}

static int __init parse_reservetop(char *arg)
{
	if (!arg)
		return -EINVAL;
	// The reserved top comes on top of the vmalloc reserve; refuse a size
	// that would wrap the fixed mappings or squeeze low memory or the
	// vmalloc area out of the layout.
	const char *given = arg;
	u64 bytes = (memparse(arg, &arg) + PAGE_SIZE - 1) & ~(u64)(PAGE_SIZE - 1);
	if (bytes < (1ULL << 30) && vmalloc_reserve_fits(__VMALLOC_RESERVE + bytes, (1ULL << 32) - bytes - PAGE_SIZE))
		reserve_top_address((unsigned long)bytes);
	else
		printk(KERN_ERR "reservetop=%s ignored: it leaves too little low memory or vmalloc space\n", given);
	return 0;
}
early_param("reservetop", parse_reservetop);

static int __init parse_elfcorehdr(char *arg)
{
	if (!arg)
		return -EINVAL;
	elfcorehdr_addr = memparse(arg, &arg);
	return 0;
}
early_param("elfcorehdr", parse_elfcorehdr);

KAPI void __init setup_arch(char **cmdline_p)
{
	// The loader's string need not end inside the copied 2048 bytes.
	boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	memcpy(&boot_cpu_data, &new_cpu_data, sizeof(new_cpu_data));
	bootloader_type = boot_params.hdr.type_of_loader;

	// Processor identification: the vendor records and the boot CPU's vendor.
	early_cpu_init();

	printk(KERN_INFO "BIOS-provided physical RAM map:\n");
	print_memory_map(memory_setup());

	// The early options see the firmware map, so "mem" and "memmap" can change it.
	parse_early_param();
	// "memmap=" ranges are appended as given; one that overlaps usable
	// memory must win over it, or the boot allocator would free it.
	u8 nr = (u8)e820.nr_map;
	if (sanitize_e820_map(e820.map, &nr) == 0)
		e820.nr_map = nr;
	if (user_defined_memmap) {
		printk(KERN_INFO "user-defined physical RAM map:\n");
		print_memory_map("user");
	}

	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	max_low_pfn = setup_memory();
	vmi_init();
	smp_alloc_memory();
	paging_init();
	zone_sizes_init();

	// The interrupt-controller driver, then the firmware's description of
	// processors and interrupt wiring: the MADT first, the MP table for
	// what it does not cover.
	generic_apic_probe();
	acpi_boot_table_init();
	acpi_boot_init();
	if (smp_found_config)
		get_smp_config();

	e820_register_memory();
}
