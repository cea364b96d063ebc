// Device mappings on the real page tables: the ISA window, refused RAM, an
// I/O mapping of a reserved page read and written through, the uncached
// variant splitting and re-merging the linear 4 MB page, and the boot-time
// slots.
#include <kavix/selftest.h>
#include <kavix/vmalloc.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include "vmstat_fold.h"

// Kernel image pages are reserved: a safe stand-in for device memory.
static char fake_device[2 * PAGE_SIZE] __aligned(PAGE_SIZE);

static struct vm_struct *area_of(void *addr)
{
	read_lock(&vmlist_lock);
	struct vm_struct *a = __find_vm_area((void *)((unsigned long)addr & PAGE_MASK));
	read_unlock(&vmlist_lock);
	return a;
}

static long free_pages_now(void)
{
	drain_all_local_pages();
	kt_fold_vm_stats();
	return global_page_state(NR_FREE_PAGES);
}

KSELFTEST(ioremap)
{
	// The ISA window comes back linear, with no area; unmapping it is a no-op.
	void *isa = ioremap(0xa0000, 0x10000);
	KT_EXPECT_EQ((unsigned long)isa, 0xc00a0000UL);
	KT_EXPECT(area_of(isa) == nullptr);
	iounmap(isa);
	volatile u16 *vga = (volatile u16 *)ioremap(0xb8000, 4000);
	KT_EXPECT_EQ((unsigned long)vga, (unsigned long)__va(0xb8000));
	iounmap(vga);

	// Empty, wrapping and in-use RAM ranges are refused.
	KT_EXPECT(ioremap(0x100000, 0) == nullptr);
	KT_EXPECT(ioremap(0xfffff000UL, 0x2000) == nullptr);
	struct page *ram = alloc_page(GFP_KERNEL);
	KT_EXPECT(ram != nullptr);
	if (ram) {
		KT_EXPECT(ioremap(page_to_pfn(ram) << PAGE_SHIFT, 16) == nullptr);
		__free_page(ram);
	}

	// A reserved page through the vmalloc area, at the right offset.
	unsigned long phys = __pa(fake_device);
	memset(fake_device, 0, sizeof(fake_device));
	u8 *io = (u8 *)ioremap(phys + 0x10, PAGE_SIZE); // spans both pages
	KT_EXPECT(io != nullptr);
	if (io) {
		KT_EXPECT((unsigned long)io >= VMALLOC_START && (unsigned long)io < VMALLOC_END);
		KT_EXPECT_EQ((unsigned long)io & ~PAGE_MASK, 0x10UL);
		struct vm_struct *a = area_of(io);
		KT_EXPECT(a && (a->flags & VM_IOREMAP) && a->phys_addr == phys && a->size == 3 * PAGE_SIZE);
		writel(0x5a5aa5a5, io);
		writeb(0x77, io + PAGE_SIZE - 1);
		KT_EXPECT_EQ(*(u32 *)(fake_device + 0x10), 0x5a5aa5a5U);
		KT_EXPECT_EQ((u8)fake_device[PAGE_SIZE + 0xf], (u8)0x77);
		fake_device[0x20] = 0x42;
		KT_EXPECT_EQ(readb(io + 0x10), (u8)0x42);
		void *base = (void *)((unsigned long)io & PAGE_MASK);
		iounmap(io);
		KT_EXPECT(area_of(base) == nullptr);
		pte_t *pte = lookup_address((unsigned long)base);
		KT_EXPECT(!pte || !pte_present(*pte));
	}

	// Device memory above RAM: the entries point at the frames asked for.
	u8 *hole = (u8 *)ioremap_nocache(0xfebff000UL, 2 * PAGE_SIZE);
	KT_EXPECT(hole != nullptr);
	if (hole) {
		for (unsigned long i = 0; i < 2; i++) {
			pte_t *pte = lookup_address((unsigned long)hole + i * PAGE_SIZE);
			KT_EXPECT(pte && pte_pfn(*pte) == 0xfebffUL + i && (pte_val(*pte) & _PAGE_PCD));
		}
		iounmap(hole);
		KT_EXPECT(area_of(hole) == nullptr);
	}

	// Uncached: the linear mapping of the page follows, split from its large
	// page, and returns (merged again, the table freed) on iounmap.
	unsigned long lin = (unsigned long)fake_device;
	pte_t *before = lookup_address(lin);
	bool was_large = before && pte_huge(*before);
	long free_before = free_pages_now();
	u8 *nc = (u8 *)ioremap_nocache(phys, PAGE_SIZE);
	KT_EXPECT(nc != nullptr);
	if (nc) {
		pte_t *pte = lookup_address(lin);
		KT_EXPECT(pte && !pte_huge(*pte) && (pte_val(*pte) & _PAGE_PCD));
		pte_t *other = lookup_address(lin + PAGE_SIZE);
		KT_EXPECT(other && !(pte_val(*other) & _PAGE_PCD));
		writel(0x12345678, nc + 8);
		KT_EXPECT_EQ(*(volatile u32 *)(fake_device + 8), 0x12345678U);
		iounmap(nc);
		pte = lookup_address(lin);
		KT_EXPECT(pte && !(pte_val(*pte) & _PAGE_PCD));
		KT_EXPECT_EQ(pte && pte_huge(*pte), was_large);
		KT_EXPECT_EQ(free_pages_now(), free_before);
	}
	KT_EXPECT(!cpu_has_pse || was_large);

	// Boot-time slots: at most 16 pages, from slot 507 down, cleared again.
	KT_EXPECT(bt_ioremap(phys, 17 * PAGE_SIZE) == nullptr);
	KT_EXPECT_EQ((unsigned long)bt_ioremap(0xb8000, 16), (unsigned long)__va(0xb8000));
	fake_device[PAGE_SIZE + 4] = 0x3c;
	u8 *bt = (u8 *)bt_ioremap(phys + 0xff0, 0x20);
	KT_EXPECT_EQ((unsigned long)bt, fix_to_virt(FIX_BTMAP_BEGIN) + 0xff0);
	if (bt) {
		KT_EXPECT_EQ(bt[0x14], (u8)0x3c);
		bt_iounmap(bt, 0x20);
		for (unsigned int idx = FIX_BTMAP_BEGIN; idx > FIX_BTMAP_BEGIN - 2; idx--) {
			pte_t *pte = lookup_address(fix_to_virt(idx));
			KT_EXPECT(pte && pte_none(*pte));
		}
	}
	// A one-byte mapping at a page start is cleared too.
	u8 *one = (u8 *)bt_ioremap(phys, 1);
	KT_EXPECT_EQ((unsigned long)one, fix_to_virt(FIX_BTMAP_BEGIN));
	bt_iounmap(one, 1);
	pte_t *slot = lookup_address(fix_to_virt(FIX_BTMAP_BEGIN));
	KT_EXPECT(slot && pte_none(*slot));

	// One page'"'"'s change takes the attribute lock itself: a split of the
	// large mapping drops and retakes it, which must leave it free for the
	// change back.
	struct page *pg = alloc_page(GFP_KERNEL);
	KT_EXPECT(pg != nullptr);
	if (pg) {
		KT_EXPECT_EQ(__change_page_attr(pg, PAGE_KERNEL_NOCACHE), 0);
		pte_t *pte = lookup_address((unsigned long)page_address(pg));
		KT_EXPECT(pte && (pte_val(*pte) & _PAGE_PCD));
		KT_EXPECT_EQ(change_page_attr(pg, 1, PAGE_KERNEL), 0);
		global_flush_tlb();
		pte = lookup_address((unsigned long)page_address(pg));
		KT_EXPECT(pte && !(pte_val(*pte) & _PAGE_PCD));
		__free_page(pg);
	}
}
