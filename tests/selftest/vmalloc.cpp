// Kernel virtual areas on the real page tables: megabytes written and read
// back through the window, guard pages, best-fit placement, vmap of given
// pages, copies through the window, and what freeing gives back.
#include <kavix/selftest.h>
#include <kavix/vmalloc.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <kavix/kernel.h>
#include <asm/pgtable.h>
#include "vmstat_fold.h"

static struct vm_struct *area_of(void *addr)
{
	read_lock(&vmlist_lock);
	struct vm_struct *a = __find_vm_area(addr);
	read_unlock(&vmlist_lock);
	return a;
}

static bool mapped(const void *addr)
{
	pte_t *pte = lookup_address((unsigned long)addr);
	return pte && pte_present(*pte);
}

static long free_pages_now(void)
{
	drain_all_local_pages();
	kt_fold_vm_stats();
	return global_page_state(NR_FREE_PAGES);
}

KSELFTEST(vmalloc)
{
	// Several megabytes from single pages, every word read back as written:
	// 6 MB, or on a small machine (16 MB, most of it the image with every
	// self-test) what leaves 1 MB free, as long as the page array still
	// needs more than a page of its own.
	long free_before = free_pages_now();
	const unsigned long want = min_t(unsigned long, 6UL << 20, free_before > 256 ? (free_before - 256) * PAGE_SIZE : 0);
	const unsigned long size = want & PAGE_MASK;
	KT_EXPECT(size / PAGE_SIZE * sizeof(struct page *) > PAGE_SIZE);
	u32 *p = (u32 *)vmalloc(size);
	KT_EXPECT(p != nullptr);
	if (p) {
		struct vm_struct *a = area_of(p);
		KT_EXPECT(a && a->nr_pages == size / PAGE_SIZE);
		KT_EXPECT(a && (a->flags & VM_ALLOC) && (a->flags & VM_VPAGES)); // over 1024 pages: the array is vmalloc'd too
		KT_EXPECT((unsigned long)p >= VMALLOC_START && (unsigned long)p + size < VMALLOC_END);
		for (unsigned long i = 0; i < size / 4; i++)
			p[i] = i * 2654435761u;
		unsigned long bad = 0;
		for (unsigned long i = 0; i < size / 4; i++)
			bad += p[i] != i * 2654435761u;
		KT_EXPECT_EQ(bad, 0UL);
		KT_EXPECT(!mapped((char *)p + size)); // the guard page
		vfree(p);
		KT_EXPECT(area_of(p) == nullptr);
		KT_EXPECT(!mapped(p));
	}
	// Everything but the page tables built for the area comes back.
	long free_after = free_pages_now();
	KT_EXPECT(free_after <= free_before && free_after >= free_before - 4);

	// Sizes round up to pages, plus a guard page.
	KT_EXPECT(vmalloc(0) == nullptr);
	char *one = (char *)vmalloc(1);
	struct vm_struct *a1 = one ? area_of(one) : nullptr;
	KT_EXPECT(a1 && a1->size == 2 * PAGE_SIZE && a1->nr_pages == 1);
	KT_EXPECT(one && mapped(one) && !mapped(one + PAGE_SIZE));

	// Freeing an address inside an area, or a misaligned one, frees nothing.
	vfree(one + PAGE_SIZE / 2);
	vfree(one + PAGE_SIZE);
	KT_EXPECT(area_of(one) == a1);
	vfree(one);
	vfree(nullptr);

	// Best fit: gaps of 2 and 4 pages (guards included) left by freed areas.
	char *v[5];
	static const int npages[5] = {1, 1, 1, 3, 1};
	bool packed = true;
	for (int i = 0; i < 5; i++) {
		v[i] = (char *)vmalloc(npages[i] * PAGE_SIZE);
		KT_EXPECT(v[i] != nullptr);
		if (i && v[i] != v[i - 1] + (npages[i - 1] + 1) * PAGE_SIZE)
			packed = false;
	}
	KT_EXPECT(packed);
	if (packed) {
		vfree(v[1]);
		vfree(v[3]);
		char *b1 = (char *)vmalloc_best(PAGE_SIZE);
		KT_EXPECT(b1 == v[1]); // exact fit
		char *b2 = (char *)vmalloc_best(2 * PAGE_SIZE);
		KT_EXPECT(b2 == v[3] + PAGE_SIZE); // the top of the 4-page gap
		vfree(b1);
		vfree(b2);
		vfree(v[0]);
		vfree(v[2]);
		vfree(v[4]);
	}

	// vmap maps the caller's pages and vunmap leaves them alone.
	struct page *pages[3];
	for (auto &pg : pages)
		pg = alloc_page(GFP_KERNEL);
	KT_EXPECT(pages[0] && pages[1] && pages[2]);
	if (pages[0] && pages[1] && pages[2]) {
		char *m = (char *)vmap(pages, 3, VM_MAP, PAGE_KERNEL);
		KT_EXPECT(m != nullptr);
		if (m) {
			for (int i = 0; i < 3; i++)
				memset(m + i * PAGE_SIZE, 'a' + i, PAGE_SIZE);
			for (int i = 0; i < 3; i++)
				KT_EXPECT(((char *)page_address(pages[i]))[123] == 'a' + i);
			vunmap(m);
			KT_EXPECT(!mapped(m));
			KT_EXPECT(((char *)page_address(pages[2]))[0] == 'c');
		}
	}
	for (auto pg : pages)
		if (pg)
			__free_page(pg);

	// Copies through the window, and the user variants' zeroed pages.
	char *u = (char *)vmalloc_user(3 * PAGE_SIZE);
	KT_EXPECT(u && (area_of(u)->flags & VM_USERMAP));
	if (u) {
		bool zero = true;
		for (unsigned long i = 0; i < 3 * PAGE_SIZE; i++)
			zero &= u[i] == 0;
		KT_EXPECT(zero);
		char src[64], dst[64];
		for (int i = 0; i < 64; i++)
			src[i] = (char)(i * 7 + 1);
		KT_EXPECT_EQ(vwrite(src, u + PAGE_SIZE - 32, 64), 64L);
		KT_EXPECT(!memcmp(u + PAGE_SIZE - 32, src, 64));
		KT_EXPECT_EQ(vread(dst, u + PAGE_SIZE - 32, 64), 64L);
		KT_EXPECT(!memcmp(dst, src, 64));
		vfree(u);
	}
	char *low = (char *)vmalloc_32(PAGE_SIZE);
	KT_EXPECT(low && !PageHighMem(area_of(low)->pages[0]));
	vfree(low);

	// A window too small for the request fails with the report.
	KT_EXPECT(__get_vm_area(4 * PAGE_SIZE, VM_ALLOC, VMALLOC_START, VMALLOC_START + 4 * PAGE_SIZE) == nullptr);

	// Pre-built page tables for areas filled from atomic context.
	struct vm_struct *pre = alloc_vm_area(2 * PAGE_SIZE);
	KT_EXPECT(pre && lookup_address((unsigned long)pre->addr) != nullptr);
	if (pre)
		free_vm_area(pre);
	vprintstat();
}
