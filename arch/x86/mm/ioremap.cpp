// Device memory in the kernel's address space: ioremap places it in the
// vmalloc area (keeping the linear mapping of low pages uncached when the
// device mapping is), bt_ioremap borrows fixed slots before the page
// allocator runs, boot_ioremap borrows a buffer of the initial page tables.
#include <kavix/mm.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/bootmem.h>
#include <kavix/slab.h>
#include <kavix/vmalloc.h>
#include <asm/sections.h>
#include <asm/bug.h>
#include <asm/fixmap.h>
#include <asm/io.h>
#include <asm/pgtable.h>

#define ISA_START_ADDRESS 0xa0000UL
#define ISA_END_ADDRESS 0x100000UL

// Set on an area whose low pages ioremap_nocache made uncached in the linear
// mapping: iounmap restores exactly those and nothing else.
#define VM_IOREMAP_LINEAR 0x00000100UL
static_assert((VM_IOREMAP_LINEAR & (VM_IOREMAP | VM_ALLOC | VM_MAP | VM_USERMAP | VM_VPAGES)) == 0);
static_assert(VM_IOREMAP_LINEAR < (1UL << 20));

static bool is_isa_range(unsigned long phys, unsigned long last)
{
	return phys >= ISA_START_ADDRESS && last < ISA_END_ADDRESS;
}

static unsigned long lowmem_end(void) { return __pa((unsigned long)high_memory); }

// RAM in use must not be remapped; reserved pages (firmware, holes) may be.
static bool maps_ram_in_use(unsigned long phys, unsigned long last)
{
	if (phys > lowmem_end() - 1)
		return false;
	for (unsigned long pfn = phys >> PAGE_SHIFT; pfn <= (last >> PAGE_SHIFT) && pfn < max_pfn; pfn++)
		if (!PageReserved(pfn_to_page(pfn)))
			return true;
	return false;
}

static void *ioremap_area(unsigned long phys_addr, unsigned long size, unsigned long flags,
			  struct vm_struct **areap)
{
	*areap = nullptr;
	unsigned long last_addr = phys_addr + size - 1;
	if (!size || last_addr < phys_addr)
		return nullptr;
	if (is_isa_range(phys_addr, last_addr))
		return __va(phys_addr);
	if (maps_ram_in_use(phys_addr, last_addr))
		return nullptr;

	unsigned long offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	// The last page of the 4 GB space rounds up to 0: compute in 64 bits.
	u64 span = ((u64)last_addr + PAGE_SIZE) / PAGE_SIZE * PAGE_SIZE - phys_addr;

	struct vm_struct *area = get_vm_area((unsigned long)span, VM_IOREMAP | (flags << 20));
	if (!area)
		return nullptr;
	area->phys_addr = phys_addr;
	unsigned long addr = (unsigned long)area->addr;
	pgprot_t prot = __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED | flags);
	if (ioremap_page_range(addr, addr + (unsigned long)span, phys_addr, prot)) {
		vunmap((void *)addr);
		return nullptr;
	}
	*areap = area;
	return (void *)(addr + offset);
}

KAPI void *__ioremap(unsigned long phys_addr, unsigned long size, unsigned long flags)
{
	struct vm_struct *area;
	return ioremap_area(phys_addr, size, flags, &area);
}

KAPI void *ioremap_nocache(unsigned long phys_addr, unsigned long size)
{
	struct vm_struct *area;
	void *p = ioremap_area(phys_addr, size, _PAGE_PCD, &area);
	if (!p)
		return p;
	unsigned long last_addr = phys_addr + size - 1;
	if (last_addr < lowmem_end() - 1) {
		// Every page the device mapping covers, so that iounmap's restore
		// (page-rounded, from the area) undoes exactly this change.
		unsigned long first = phys_addr >> PAGE_SHIFT;
		int nrpages = (int)((last_addr >> PAGE_SHIFT) - first + 1);
		int done = 0, err = 0;
		// Page by page, so that a failure undoes exactly what was changed.
		for (; done < nrpages; done++) {
			err = change_page_attr(pfn_to_page(first + done), 1, PAGE_KERNEL_NOCACHE);
			if (err < 0)
				break;
		}
		if (err < 0) {
			if (done)
				change_page_attr(pfn_to_page(first), done, PAGE_KERNEL);
			iounmap(p);
			p = nullptr;
		} else if (area) {
			area->flags |= VM_IOREMAP_LINEAR;
		}
		global_flush_tlb();
	}
	return p;
}

KAPI void iounmap(volatile void *addr)
{
	if ((void *)addr <= high_memory)
		return; // the linear mapping, ISA window included
	void *base = (void *)((unsigned long)addr & PAGE_MASK);

	read_lock(&vmlist_lock);
	struct vm_struct *p = __find_vm_area(base);
	read_unlock(&vmlist_lock);
	if (!p) {
		printk("iounmap: bad address %p\n", (void *)addr);
		dump_stack();
		return;
	}
	if ((p->flags >> 20) && (p->flags & VM_IOREMAP_LINEAR) && p->phys_addr < lowmem_end()) {
		int nrpages = (int)((p->size - PAGE_SIZE) >> PAGE_SHIFT);
		change_page_attr(pfn_to_page(p->phys_addr >> PAGE_SHIFT), nrpages, PAGE_KERNEL);
		global_flush_tlb();
	}
	struct vm_struct *o = remove_vm_area(base);
	BUG_ON(p != o || !o);
	kfree(p);
}

// ---- Before the page allocator: borrowed fixed slots ----

KAPI void *__init bt_ioremap(unsigned long phys_addr, unsigned long size)
{
	unsigned long last_addr = phys_addr + size - 1;
	if (!size || last_addr < phys_addr)
		return nullptr;
	if (is_isa_range(phys_addr, last_addr))
		return __va(phys_addr);

	unsigned long offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	u64 span = ((u64)last_addr + PAGE_SIZE) / PAGE_SIZE * PAGE_SIZE - phys_addr;
	unsigned long nrpages = (unsigned long)(span >> PAGE_SHIFT);
	if (nrpages > FIX_BTMAPS_NESTING)
		return nullptr;
	for (unsigned int idx = FIX_BTMAP_BEGIN; nrpages > 0; idx--, nrpages--) {
		set_fixmap((enum fixed_addresses)idx, phys_addr);
		phys_addr += PAGE_SIZE;
	}
	return (void *)(offset + fix_to_virt(FIX_BTMAP_BEGIN));
}

KAPI void __init bt_iounmap(void *addr, unsigned long size)
{
	unsigned long virt_addr = (unsigned long)addr;
	if (virt_addr < fix_to_virt(FIX_BTMAP_BEGIN))
		return;
	unsigned long offset = virt_addr & ~PAGE_MASK;
	unsigned long nrpages = PAGE_ALIGN(offset + size) >> PAGE_SHIFT;
	// Slots below the boot-time ones belong to others (the atomic kmaps).
	if (nrpages > FIX_BTMAPS_NESTING)
		nrpages = FIX_BTMAPS_NESTING;
	for (unsigned int idx = FIX_BTMAP_BEGIN; nrpages > 0; idx--, nrpages--)
		clear_fixmap((enum fixed_addresses)idx);
}

// ---- Before paging_init: a buffer of the initial page tables ----

#define BOOT_IOREMAP_PAGES 4
#define BOOT_IOREMAP_SIZE (BOOT_IOREMAP_PAGES * PAGE_SIZE)

static __initdata char boot_ioremap_space[BOOT_IOREMAP_SIZE] __aligned(PAGE_SIZE);

KAPI int __init boot_pte_index(unsigned long vaddr) { return (int)(__pa(vaddr) >> PAGE_SHIFT); }

KAPI void __init __boot_ioremap(unsigned long phys_addr, unsigned long nrpages, unsigned long virtual_addr)
{
	pte_t *boot_pte = (pte_t *)pg0 + boot_pte_index(virtual_addr);
	for (unsigned long i = 0; i < nrpages; i++) {
		set_pte(&boot_pte[i], pfn_pte((phys_addr >> PAGE_SHIFT) + i, PAGE_KERNEL));
		__flush_tlb_one(virtual_addr + i * PAGE_SIZE);
	}
}

KAPI void *__init boot_ioremap(unsigned long phys_addr, unsigned long size)
{
	unsigned long last_addr = phys_addr + size - 1;
	if (!size || last_addr < phys_addr)
		return nullptr;
	unsigned long offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	// Pages actually spanned: a range crossing into a fifth page would
	// repoint the entry after the buffer.
	u64 span = ((u64)last_addr + PAGE_SIZE) / PAGE_SIZE * PAGE_SIZE - phys_addr;
	unsigned long nrpages = (unsigned long)(span >> PAGE_SHIFT);
	if (nrpages > BOOT_IOREMAP_PAGES)
		return nullptr;
	__boot_ioremap(phys_addr, nrpages, (unsigned long)boot_ioremap_space);
	return &boot_ioremap_space[offset];
}
