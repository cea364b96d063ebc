// Placement of kernel virtual areas in a small window (1022 pages) with no
// page tables behind it: first fit with guard pages and ioremap alignment,
// best fit choosing the tightest gap and its top, and a window without a
// fitting gap refusing rather than overlapping a neighbour.
#include <gtest/gtest.h>
#include <cstdlib>
#include <algorithm>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include <kavix/vmalloc.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <asm/paravirt.h>
#include <asm/thread_info.h>

#include "fake_cpu.h"
static struct thread_info &fake_ti = fakecpu::thread;

extern "C" {
void local_bh_disable(void) {}
void local_bh_enable(void) {}
void local_bh_enable_ip(unsigned long) {}
int printk_ratelimit(void) { return 1; }
// The window [0xd0800000, 0xd0bfe000): what these values give the layout macros.
void *high_memory = (void *)0xcffe0000UL;
unsigned long __FIXADDR_TOP = 0xd11fe000UL;
pgd_t swapper_pg_dir[1024]; // no page tables: unmapping finds nothing to clear
unsigned long num_physpages = 1 << 16;
struct page *mem_map;
unsigned long __PAGE_KERNEL, __PAGE_KERNEL_EXEC;
void flush_tlb_all(void) {}
void vmalloc_sync_all(void) {}
pte_t *pte_alloc_kernel(pmd_t *, unsigned long) { return nullptr; }
struct page *alloc_pages(gfp_t, unsigned int) { return nullptr; }
void __free_pages(struct page *, unsigned int) {}
void *__kmalloc(size_t size, gfp_t) { return malloc(size); }
// Handing areas to processes is exercised by the kernel self-tests.
struct page *vmalloc_to_page(void *) { return nullptr; }
int vm_insert_page(struct vm_area_struct *, unsigned long, struct page *) { return -1; }
void kfree(const void *p) { free(const_cast<void *>(p)); }
}

constexpr unsigned long W0 = 0xd0800000UL, W1 = 0xd0bfe000UL, P = PAGE_SIZE;

class VmArea : public ::testing::Test {
protected:
	std::vector<void *> taken;
	void SetUp() override
	{
		ASSERT_EQ(VMALLOC_START, W0);
		ASSERT_EQ(VMALLOC_END, W1);
		printk_log().clear();
	}
	void TearDown() override
	{
		for (void *a : taken)
			free_area(a);
		EXPECT_EQ(vmlist, nullptr);
	}
	unsigned long first(unsigned long pages, unsigned long flags = VM_ALLOC)
	{
		struct vm_struct *a = get_vm_area(pages * P, flags);
		if (!a)
			return 0;
		taken.push_back(a->addr);
		return (unsigned long)a->addr;
	}
	unsigned long best(unsigned long pages)
	{
		struct vm_struct *a = get_vm_area_best(pages * P, VM_ALLOC);
		if (!a)
			return 0;
		taken.push_back(a->addr);
		return (unsigned long)a->addr;
	}
	void free_area(void *addr)
	{
		struct vm_struct *a = remove_vm_area(addr);
		ASSERT_NE(a, nullptr);
		kfree(a);
	}
	void release(unsigned long addr)
	{
		for (auto it = taken.begin(); it != taken.end(); ++it)
			if (*it == (void *)addr) {
				taken.erase(it);
				break;
			}
		free_area((void *)addr);
	}
};

TEST_F(VmArea, FirstFitPacksAreasWithGuardPages)
{
	unsigned long a = first(1), b = first(3), c = first(2);
	EXPECT_EQ(a, W0);
	EXPECT_EQ(b, W0 + 2 * P);
	EXPECT_EQ(c, W0 + 6 * P);
	EXPECT_EQ(__find_vm_area((void *)b)->size, 4 * P);
	release(b);
	EXPECT_EQ(first(2), W0 + 2 * P) << "the freed hole is reused";
	EXPECT_EQ(first(2), W0 + 9 * P) << "a hole too small is passed over";
	EXPECT_EQ(get_vm_area(0, VM_ALLOC), nullptr);
	struct vm_struct *r = remove_vm_area((void *)c);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->size, 2 * P) << "the removed area comes back without its guard page";
	kfree(r);
	taken.erase(std::find(taken.begin(), taken.end(), (void *)c));
	EXPECT_EQ(remove_vm_area((void *)c), nullptr);
}

TEST_F(VmArea, IoremapAreasAreAlignedToTheirSize)
{
	first(1);
	unsigned long io = first(16, VM_IOREMAP);
	EXPECT_EQ(io % (32 * P), 0u) << "fls of 64 KB: 128 KB alignment";
	unsigned long big = first(300, VM_IOREMAP);
	EXPECT_EQ(big % (1UL << IOREMAP_MAX_ORDER), 0u);
}

TEST_F(VmArea, ExhaustionFailsWithTheReport)
{
	EXPECT_NE(first(1000), 0u);
	EXPECT_EQ(first(30), 0u);
	EXPECT_NE(printk_log().find("allocation failed: out of vmalloc space - use vmalloc=<size> to increase size.\n"),
		  std::string::npos);
	EXPECT_NE(first(20), 0u) << "21 pages still fit at the end";
}

TEST_F(VmArea, BestFitTakesTheTopOfTheTightestGap)
{
	unsigned long a = first(1), b = first(9), c = first(1), d = first(4), e = first(1);
	(void)a, (void)c, (void)e;
	release(b); // a gap of 10 pages
	release(d); // a gap of 5 pages
	EXPECT_EQ(best(3), d + P) << "4 pages (guard included) at the top of the 5-page gap";
	EXPECT_EQ(best(1), b + 8 * P) << "the page left there cannot hold an area and its guard";
	release(b + 8 * P);
	release(d + P);
	EXPECT_EQ(best(8), b + 1 * P) << "9 of the 10 pages, at the top";
	unsigned long f = first(2); // passes the page left below b + P, takes the gap at d
	EXPECT_EQ(f, d);
}

// With gaps smaller than the request everywhere, best fit must fail: a
// wrapped delta of a too-small gap is no candidate.
TEST_F(VmArea, BestFitWithoutAFittingGapFails)
{
	unsigned long area[5];
	for (auto &x : area)
		x = first(200);
	ASSERT_NE(area[4], 0u);
	release(area[2]); // 201 pages free inside, 17 at the end
	EXPECT_EQ(best(300), 0u);
	for (struct vm_struct *v = vmlist; v && v->next; v = v->next)
		EXPECT_LE((unsigned long)v->addr + v->size, (unsigned long)v->next->addr) << "areas never overlap";
	EXPECT_EQ(best(200), area[2]);
}
