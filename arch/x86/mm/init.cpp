// The kernel's final page tables and the hand-over of memory to the page
// allocator: paging_init builds swapper_pg_dir (all low memory at
// PAGE_OFFSET, tables for the fixed and kmap areas), mem_init releases boot
// and high memory and reports the layout, free_initmem returns the boot-only
// sections.
#include <kavix/mm.h>
#include <kavix/bootmem.h>
#include <kavix/highmem.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/string.h>
#include <kavix/start_kernel.h>
#include <asm/bug.h>
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/highmem.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <kavix/initramfs.h>
#include <kavix/proc_fs.h>
#include <asm/sections.h>


unsigned long __PAGE_KERNEL = __PAGE_KERNEL_BASE;
unsigned long __PAGE_KERNEL_EXEC = __PAGE_KERNEL_BASE;

// Capability bits of CPUID leaf 1 EDX (word 0 of the capability words).
#define CAP_PSE 3
#define CAP_PGE 13
static bool boot_has(int bit) { return test_bit(bit, (unsigned long *)boot_cpu_data.x86_capability); }

KAPI int page_is_ram(unsigned long pagenr)
{
	for (u32 i = 0; i < e820.nr_map; i++) {
		if (e820.map[i].type != E820_RAM)
			continue;
		// Only whole pages count: partial ones may hold firmware data.
		u64 addr = (e820.map[i].addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
		u64 end = (e820.map[i].addr + e820.map[i].size) >> PAGE_SHIFT;
		if (pagenr >= addr && pagenr < end)
			return 1;
	}
	return 0;
}

// No middle level: the directory entry is the middle entry.
static pmd_t *__init one_md_table_init(pgd_t *pgd) { return pmd_offset(pgd, 0); }

static pte_t *__init one_page_table_init(pmd_t *pmd)
{
	if (!(pmd_val(*pmd) & _PAGE_PRESENT)) {
		pte_t *page_table = (pte_t *)alloc_bootmem_low_pages(PAGE_SIZE);
		set_pmd(pmd, __pmd(__pa(page_table) | _PAGE_TABLE));
		BUG_ON(page_table != pte_offset_kernel(pmd, 0));
	}
	return pte_offset_kernel(pmd, 0);
}

// Empty page tables for [start, end), filled later slot by slot.
static void __init page_table_range_init(unsigned long start, unsigned long end, pgd_t *pgd_base)
{
	unsigned long vaddr = start;
	int pgd_idx = (int)pgd_index(vaddr);
	pgd_t *pgd = pgd_base + pgd_idx;
	for (; pgd_idx < PTRS_PER_PGD && vaddr != end; pgd++, pgd_idx++) {
		pmd_t *pmd = one_md_table_init(pgd);
		one_page_table_init(pmd);
		vaddr += PGDIR_SIZE;
		if (!vaddr)
			break;
	}
}

static bool is_kernel_text(unsigned long addr)
{
	return addr >= PAGE_OFFSET && addr <= (unsigned long)__init_end;
}

// All low memory at PAGE_OFFSET: 4 MB pages where the processor has them.
static void __init kernel_physical_mapping_init(pgd_t *pgd_base)
{
	int pgd_idx = (int)pgd_index(PAGE_OFFSET);
	pgd_t *pgd = pgd_base + pgd_idx;
	unsigned long pfn = 0;

	for (; pgd_idx < PTRS_PER_PGD; pgd++, pgd_idx++) {
		pmd_t *pmd = one_md_table_init(pgd);
		if (pfn >= max_low_pfn)
			continue;
		unsigned long address = pfn * PAGE_SIZE + PAGE_OFFSET;
		if (boot_has(CAP_PSE)) {
			unsigned long address2 = address + PGDIR_SIZE - 1;
			pgprot_t prot = is_kernel_text(address) || is_kernel_text(address2) ? PAGE_KERNEL_LARGE_EXEC
											       : PAGE_KERNEL_LARGE;
			set_pmd(pmd, __pmd((pfn << PAGE_SHIFT) | pgprot_val(prot)));
			pfn += PTRS_PER_PTE;
		} else {
			pte_t *pte = one_page_table_init(pmd);
			for (int ofs = 0; ofs < PTRS_PER_PTE && pfn < max_low_pfn; pte++, pfn++, ofs++) {
				pgprot_t prot = is_kernel_text(address) ? PAGE_KERNEL_EXEC : PAGE_KERNEL;
				set_pte(pte, pfn_pte(pfn, prot));
				address += PAGE_SIZE;
			}
		}
	}
}

pte_t *kmap_pte;
pgprot_t kmap_prot;
pte_t *pkmap_page_table;

static pte_t *kmap_get_fixmap_pte(unsigned long vaddr)
{
	return pte_offset_kernel(pmd_offset(pgd_offset_k(vaddr), vaddr), vaddr);
}

KAPI void __init kmap_init(void)
{
	kmap_pte = kmap_get_fixmap_pte(fix_to_virt(FIX_KMAP_BEGIN));
	kmap_prot = PAGE_KERNEL;
}

static void __init permanent_kmaps_init(pgd_t *pgd_base)
{
	unsigned long vaddr = PKMAP_BASE;
	page_table_range_init(vaddr, vaddr + PAGE_SIZE * LAST_PKMAP, pgd_base);
	pkmap_page_table = kmap_get_fixmap_pte(vaddr);
}

static void __init pagetable_init(void)
{
	pgd_t *pgd_base = swapper_pg_dir;
	native_pagetable_setup_start(pgd_base);

	if (boot_has(CAP_PSE) && !disable_pse) {
		mmu_cr4_features |= 1UL << 4;
		write_cr4(read_cr4() | (1UL << 4));
	} else {
		clear_bit(CAP_PSE, (unsigned long *)boot_cpu_data.x86_capability);
	}
	if (boot_has(CAP_PGE)) {
		mmu_cr4_features |= 1UL << 7;
		write_cr4(read_cr4() | (1UL << 7));
		__PAGE_KERNEL |= _PAGE_GLOBAL;
		__PAGE_KERNEL_EXEC |= _PAGE_GLOBAL;
	}

	kernel_physical_mapping_init(pgd_base);

	// The fixed mappings, boot-time slots included.
	unsigned long vaddr = fix_to_virt(__end_of_fixed_addresses - 1) & PGDIR_MASK;
	unsigned long end = (FIXADDR_TOP + PGDIR_SIZE - 1) & PGDIR_MASK;
	page_table_range_init(vaddr, end, pgd_base);

	permanent_kmaps_init(pgd_base);
	native_pagetable_setup_done(pgd_base);
}

KAPI void __init paging_init(void)
{
	pagetable_init();
	write_cr3(__pa(swapper_pg_dir));
	__flush_tlb_all();
	kmap_init();
}

// ---- Releasing memory to the page allocator ----

// A high page joins the allocator, at boot and on hot-add alike.
static void free_new_highpage(struct page *page)
{
	init_page_count(page);
	__free_page(page);
	totalhigh_pages++;
}

static void __init add_one_highpage_init(struct page *page, unsigned long pfn, int bad_ppro)
{
	if (page_is_ram(pfn) && !(bad_ppro && pfn >= 0x70000 && pfn < 0x70040)) {
		__ClearPageReserved(page);
		free_new_highpage(page);
	} else {
		__SetPageReserved(page);
	}
}

static void __init set_highmem_pages_init(int bad_ppro)
{
	for (unsigned long pfn = highstart_pfn; pfn < highend_pfn; pfn++)
		add_one_highpage_init(pfn_to_page(pfn), pfn, bad_ppro);
	totalram_pages += totalhigh_pages;
}

// A hot-added page is counted as RAM at once; boot counts its high pages
// after the loop instead.
static void add_one_highpage_hotplug(struct page *page, unsigned long pfn)
{
	free_new_highpage(page);
	totalram_pages++;
	num_physpages++;
	if (pfn > max_mapnr)
		max_mapnr = pfn;
}

KAPI void online_page(struct page *page)
{
	__ClearPageReserved(page);
	add_one_highpage_hotplug(page, page_to_pfn(page));
}

// Reads a byte of a read-only mapping and writes it back: 1 when the write
// faulted, as it must on a processor that honours WP in supervisor mode.
static int do_test_wp_bit(void)
{
	char tmp_reg;
	int flag;
	__asm__ __volatile__("	movb %0, %1	\n"
			     "1:	movb %1, %0	\n"
			     "	xorl %2, %2	\n"
			     "2:			\n"
			     ".pushsection __ex_table, \"a\"\n"
			     "	.align 4	\n"
			     "	.long 1b, 2b	\n"
			     ".popsection"
			     : "=m"(*(char *)fix_to_virt(FIX_WP_TEST)), "=q"(tmp_reg), "=r"(flag)
			     : "2"(1)
			     : "memory");
	return flag;
}

static void __init test_wp_bit(void)
{
	printk("Checking if this processor honours the WP bit even in supervisor mode... ");
	__set_fixmap(FIX_WP_TEST, __pa(&swapper_pg_dir), PAGE_READONLY);
	boot_cpu_data.wp_works_ok = (char)do_test_wp_bit();
	clear_fixmap(FIX_WP_TEST);
	if (!boot_cpu_data.wp_works_ok) {
		printk("No.\n");
		panic("This kernel doesn't support CPU's with broken WP. Recompile it for a 386!");
	}
	printk("Ok.\n");
}

static struct kcore_list kcore_mem, kcore_vmalloc;

KAPI void __init mem_init(void)
{
	BUG_ON(!mem_map);
	int bad_ppro = ppro_with_ram_bug();

	if (PKMAP_BASE + LAST_PKMAP * PAGE_SIZE >= FIXADDR_START) {
		printk(KERN_ERR "fixmap and kmap areas overlap - this will crash\n");
		printk(KERN_ERR "pkstart: %lxh pkend: %lxh fixstart %lxh\n", PKMAP_BASE,
		       PKMAP_BASE + LAST_PKMAP * PAGE_SIZE, FIXADDR_START);
		BUG();
	}

	totalram_pages += free_all_bootmem();

	int reservedpages = 0;
	for (unsigned long tmp = 0; tmp < max_low_pfn; tmp++)
		if (page_is_ram(tmp) && PageReserved(pfn_to_page(tmp)))
			reservedpages++;

	set_highmem_pages_init(bad_ppro);

	kclist_add(&kcore_mem, __va(0), max_low_pfn << PAGE_SHIFT);
	kclist_add(&kcore_vmalloc, (void *)VMALLOC_START, VMALLOC_END - VMALLOC_START);

	unsigned long codesize = (unsigned long)_etext - (unsigned long)_text;
	unsigned long datasize = (unsigned long)_edata - (unsigned long)_etext;
	unsigned long initsize = (unsigned long)__init_end - (unsigned long)__init_begin;

	printk(KERN_INFO "Memory: %luk/%luk available (%dk kernel code, %dk reserved, %dk data, %dk init, "
			 "%ldk highmem)\n",
	       (unsigned long)global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), num_physpages << (PAGE_SHIFT - 10),
	       (int)(codesize >> 10), reservedpages << (PAGE_SHIFT - 10), (int)(datasize >> 10), (int)(initsize >> 10),
	       (long)(totalhigh_pages << (PAGE_SHIFT - 10)));

	printk("virtual kernel memory layout:\n"
	       "    fixmap  : 0x%08lx - 0x%08lx   (%4ld kB)\n"
	       "    pkmap   : 0x%08lx - 0x%08lx   (%4ld kB)\n"
	       "    vmalloc : 0x%08lx - 0x%08lx   (%4ld MB)\n"
	       "    lowmem  : 0x%08lx - 0x%08lx   (%4ld MB)\n"
	       "      .init : 0x%08lx - 0x%08lx   (%4ld kB)\n"
	       "      .data : 0x%08lx - 0x%08lx   (%4ld kB)\n"
	       "      .text : 0x%08lx - 0x%08lx   (%4ld kB)\n",
	       FIXADDR_START, FIXADDR_TOP, (long)((FIXADDR_TOP - FIXADDR_START) >> 10), PKMAP_BASE,
	       PKMAP_BASE + LAST_PKMAP * PAGE_SIZE, (long)((LAST_PKMAP * PAGE_SIZE) >> 10), VMALLOC_START, VMALLOC_END,
	       (long)((VMALLOC_END - VMALLOC_START) >> 20), (unsigned long)__va(0), (unsigned long)high_memory,
	       (long)(((unsigned long)high_memory - (unsigned long)__va(0)) >> 20), (unsigned long)__init_begin,
	       (unsigned long)__init_end, (long)(initsize >> 10), (unsigned long)_etext, (unsigned long)_edata,
	       (long)(datasize >> 10), (unsigned long)_text, (unsigned long)_etext, (long)(codesize >> 10));

	BUG_ON(PKMAP_BASE + LAST_PKMAP * PAGE_SIZE > FIXADDR_START);
	BUG_ON(VMALLOC_END > PKMAP_BASE);
	BUG_ON(VMALLOC_START > VMALLOC_END);
	BUG_ON((unsigned long)high_memory > VMALLOC_START);

	if (boot_cpu_data.wp_works_ok < 0)
		test_wp_bit();
}

// No cache of page-table pages: nothing to set up.
KAPI void __init pgtable_cache_init(void) {}

KAPI void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	for (unsigned long addr = begin; addr < end; addr += PAGE_SIZE) {
		struct page *page = virt_to_page(addr);
		__ClearPageReserved(page);
		init_page_count(page);
		memset((void *)addr, 0xcc, PAGE_SIZE);
		free_page(addr);
		totalram_pages++;
	}
	printk(KERN_INFO "Freeing %s: %luk freed\n", what, (end - begin) >> 10);
}

KAPI void free_initmem(void)
{
	free_init_pages("unused kernel memory", (unsigned long)__init_begin, (unsigned long)__init_end);
}

KAPI void free_initrd_mem(unsigned long start, unsigned long end)
{
	free_init_pages("initrd memory", start & PAGE_MASK, PAGE_ALIGN(end));
}

// ---- Report ----

KAPI void show_mem(void)
{
	int total = 0, reserved = 0, shared = 0, cached = 0, highmem = 0;
	printk(KERN_INFO "Mem-info:\n");
	show_free_areas();
	printk(KERN_INFO "Free swap:       %6ldkB\n", (long)(nr_swap_pages << (PAGE_SHIFT - 10)));
	struct pglist_data *pgdat = &contig_page_data;
	for (unsigned long i = 0; i < pgdat->node_spanned_pages; ++i) {
		struct page *page = pgdat->node_mem_map + i;
		total++;
		if (PageHighMem(page))
			highmem++;
		if (PageReserved(page))
			reserved++;
		else if (PageSwapCache(page))
			cached++;
		else if (page_count(page))
			shared += page_count(page) - 1;
	}
	printk(KERN_INFO "%d pages of RAM\n", total);
	printk(KERN_INFO "%d pages of HIGHMEM\n", highmem);
	printk(KERN_INFO "%d reserved pages\n", reserved);
	printk(KERN_INFO "%d pages shared\n", shared);
	printk(KERN_INFO "%d pages swap cached\n", cached);
	printk(KERN_INFO "%lu pages dirty\n", (unsigned long)global_page_state(NR_FILE_DIRTY));
	printk(KERN_INFO "%lu pages writeback\n", (unsigned long)global_page_state(NR_WRITEBACK));
	printk(KERN_INFO "%lu pages mapped\n", (unsigned long)global_page_state(NR_FILE_MAPPED));
	printk(KERN_INFO "%lu pages slab\n", (unsigned long)(global_page_state(NR_SLAB_RECLAIMABLE) +
							     global_page_state(NR_SLAB_UNRECLAIMABLE)));
	printk(KERN_INFO "%lu pages pagetables\n", (unsigned long)global_page_state(NR_PAGETABLE));
}
