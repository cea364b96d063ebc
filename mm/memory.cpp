// User page tables and page faults. Page tables are allocated on demand and
// freed with the areas that covered them; fork copies the entries of areas
// that cannot simply fault again, munmap and exit remove entries in budgets
// and free the pages through a TLB gather. The fault path maps anonymous
// zero-filled pages, copies on write, serves area operations (special
// mappings and file pages, those of nonlinear areas from the offsets their
// file entries keep) and raw frames; every page
// mapped into user space joins the reverse map, the address space's resident
// counters and its beancounter's owner set.
#include <kavix/mm.h>
#include <kavix/hugetlb.h>
#include <kavix/err.h>
#include <kavix/rmap.h>
#include <kavix/swap.h>
#include <kavix/highmem.h>
#include <kavix/bootmem.h>
#include <kavix/pagemap.h>
#include <kavix/sched.h>
#include <kavix/beancounter.h>
#include <kavix/virtinfo.h>
#include <kavix/delayacct.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/hardirq.h>
#include <kavix/fs.h>
#include <kavix/resource.h>
#include <kavix/signal.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

struct page *mem_map;
unsigned long max_mapnr;
unsigned long num_physpages;
void *high_memory;

// ---- page tables ------------------------------------------------------------------

KAPI int __pte_alloc(struct mm_struct *mm, pmd_t *pmd, unsigned long address)
{
	struct page *table = pte_alloc_one(mm, address);
	if (!table)
		return -ENOMEM;
	spin_lock_init(pte_lockptr_page(table));

	SpinGuard guard(&mm->page_table_lock);
	if (pmd_present(*pmd)) { // another thread was first
		table->mapping = nullptr;
		set_page_private(table, 0);
		__free_page(table);
		return 0;
	}
	mm->nr_ptes++;
	__inc_zone_state(page_zone(table), NR_PAGETABLE);
	PVOP_VCALL(pv_mmu_ops.alloc_pt, mm, page_to_pfn(table));
	pmd_populate(mm, pmd, page_to_pfn(table));
	return 0;
}

KAPI int __pte_alloc_kernel(pmd_t *pmd, unsigned long address)
{
	return pte_alloc_kernel(pmd, address) ? 0 : -ENOMEM;
}

// The upper and middle levels are folded into the directory.
KAPI int __pud_alloc(struct mm_struct *, pgd_t *, unsigned long) { return 0; }
KAPI int __pmd_alloc(struct mm_struct *, pgd_t *, unsigned long) { return 0; }

static void report_bad_entry(unsigned long val, int line)
{
	printk("%s:%d: bad pgd %08lx.\n", "mm/memory", line, val);
}
KAPI void pgd_clear_bad(pgd_t *pgd) { report_bad_entry(pgd_val(*pgd), __LINE__); }
KAPI void pud_clear_bad(pgd_t *pud) { report_bad_entry(pgd_val(*pud), __LINE__); }
KAPI void pmd_clear_bad(pmd_t *pmd)
{
	report_bad_entry(pmd_val(*pmd), __LINE__);
	pmd_clear(pmd);
}

KAPI void print_bad_pte(struct vm_area_struct *vma, pte_t pte, unsigned long vaddr)
{
	printk(KERN_ERR "Bad pte = %08llx, process = %s, vm_flags = %lx, vaddr = %lx\n",
	       (unsigned long long)pte_val(pte), vma->vm_mm == current->mm ? current->comm : "???", vma->vm_flags,
	       vaddr);
	dump_stack();
}

KAPI struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);
	if (unlikely(vma->vm_flags & VM_PFNMAP)) {
		unsigned long off = (addr - vma->vm_start) >> PAGE_SHIFT;
		if (pfn == vma->vm_pgoff + off)
			return nullptr;
		if (!is_cow_mapping(vma->vm_flags))
			return nullptr;
	}
	if (unlikely(!pfn_valid(pfn))) {
		print_bad_pte(vma, pte, addr);
		return nullptr;
	}
	return pfn_to_page(pfn);
}

static pmd_t *lookup_pmd(struct mm_struct *mm, unsigned long addr)
{
	return pmd_offset(pgd_offset(mm, addr), addr);
}

KAPI pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	pmd_t *pmd = lookup_pmd(mm, addr);
	return pte_alloc_map_lock(mm, pmd, addr, ptl);
}

// ---- the TLB gather ---------------------------------------------------------------

static struct mmu_gather mmu_gathers[NR_CPUS];

// Pages wait for the flush only while another CPU may still reach them
// through its TLB: the question is whether a second CPU is online, which
// a word test answers without counting the map's bits.
static inline bool several_cpus_online(void)
{
	bool one = false;
	for (unsigned long w : cpus_addr(cpu_online_map)) {
		if (w & (w - 1) || (w && one))
			return true;
		one |= w != 0;
	}
	return false;
}

static __always_inline struct mmu_gather *__tlb_gather_mmu(struct mm_struct *mm, unsigned int full_mm_flush)
{
	struct mmu_gather *tlb = &mmu_gathers[smp_processor_id()];
	tlb->mm = mm;
	tlb->nr = several_cpus_online() ? 0U : ~0U;
	tlb->fullmm = full_mm_flush;
	tlb->need_flush = 0;
	return tlb;
}

KAPI struct mmu_gather *tlb_gather_mmu(struct mm_struct *mm, unsigned int full_mm_flush)
{
	return __tlb_gather_mmu(mm, full_mm_flush);
}

KAPI void tlb_flush_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end)
{
	if (!tlb->need_flush)
		return;
	tlb->need_flush = 0;
	flush_tlb_mm(tlb->mm);
	if (tlb->nr != ~0U) {
		free_pages_and_swap_cache(tlb->pages, (int)tlb->nr);
		tlb->nr = 0;
	}
}

KAPI void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end)
{
	tlb_flush_mmu(tlb, start, end);
	check_pgt_cache();
}

KAPI void tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
	tlb->need_flush = 1;
	if (tlb->nr == ~0U) {
		free_page_and_swap_cache(page);
		return;
	}
	tlb->pages[tlb->nr++] = page;
	if (tlb->nr >= FREE_PTE_NR)
		tlb_flush_mmu(tlb, 0, 0);
}

// ---- freeing page tables ----------------------------------------------------------

static void free_pte_table(struct mmu_gather *tlb, pmd_t *pmd)
{
	struct page *table = pmd_page(*pmd);
	pmd_clear(pmd);
	table->mapping = nullptr;
	set_page_private(table, 0);
	PVOP_VCALL(pv_mmu_ops.release_pt, page_to_pfn(table));
	tlb->need_flush = 1;
	__dec_zone_state(page_zone(table), NR_PAGETABLE);
	tlb->mm->nr_ptes--;
	// Page tables go back only after the flush: until then a walk of the
	// hardware may still read them. The fast mode frees at once anyway,
	// and every entry of the table was cleared before it came here.
	if (tlb->nr == ~0U)
		pte_free_empty(table);
	else
		tlb_remove_page(tlb, table);
}

// The page tables wholly inside [addr, end), both ends on table bounds.
static noinline void free_pte_tables(struct mmu_gather *tlb, unsigned long addr, unsigned long end)
{
	do {
		unsigned long next = pgd_addr_end(addr, end);
		pmd_t *pmd = lookup_pmd(tlb->mm, addr);
		if (!pmd_none(*pmd)) {
			if (pmd_bad(*pmd))
				pmd_clear_bad(pmd);
			else
				free_pte_table(tlb, pmd);
		}
		addr = next;
	} while (addr != end);
}

// The page tables that go with [*addr, *end) between floor and ceiling:
// false when none, else their bounds in *addr and *end.
static __always_inline bool pgd_range_to_free(unsigned long *addrp, unsigned long *endp, unsigned long floor,
					      unsigned long ceiling)
{
	unsigned long addr = *addrp & PGDIR_MASK, end = *endp;
	if (addr < floor) {
		addr += PGDIR_SIZE;
		if (!addr)
			return false;
	}
	if (ceiling) {
		ceiling &= PGDIR_MASK;
		if (!ceiling)
			return false;
	}
	if (end - 1 > ceiling - 1)
		end -= PGDIR_SIZE;
	if (addr > end - 1)
		return false;
	*addrp = addr;
	*endp = end;
	return true;
}

// Inline in free_pgtables: the unmap of a small area among others, the
// common case, shares its tables with the neighbours and frees none, which
// these bounds tell without a call.
static __always_inline void __free_pgd_range(struct mmu_gather **tlbp, unsigned long addr, unsigned long end,
					     unsigned long floor, unsigned long ceiling)
{
	if (pgd_range_to_free(&addr, &end, floor, ceiling))
		free_pte_tables(*tlbp, addr, end);
}

KAPI void free_pgd_range(struct mmu_gather **tlbp, unsigned long addr, unsigned long end, unsigned long floor,
			 unsigned long ceiling)
{
	__free_pgd_range(tlbp, addr, end, floor, ceiling);
}

// Hides an area from the reverse map and from truncation; an anonymous
// area never faulted in has neither record, and calls nothing.
static __always_inline void unlink_from_rmap(struct vm_area_struct *vma)
{
	if (vma->anon_vma)
		anon_vma_unlink(vma);
	if (vma->vm_file)
		unlink_file_vma(vma);
}

KAPI void free_pgtables(struct mmu_gather **tlb, struct vm_area_struct *vma, unsigned long floor,
			unsigned long ceiling)
{
	while (vma) {
		struct vm_area_struct *next = vma->vm_next;
		unsigned long addr = vma->vm_start;

		unlink_from_rmap(vma);
		if (!is_vm_hugetlb_page(vma)) {
			while (next && next->vm_start <= vma->vm_end + PGDIR_SIZE && !is_vm_hugetlb_page(next)) {
				vma = next;
				next = vma->vm_next;
				unlink_from_rmap(vma);
			}
		}
		__free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
		vma = next;
	}
}

// ---- fork: copying entries ----------------------------------------------------------

static void copy_one_pte(struct mm_struct *dst_mm, struct mm_struct *src_mm, pte_t *dst_pte, pte_t *src_pte,
			 struct vm_area_struct *vma, unsigned long addr, int rss[2], struct page_beancounter **pbc)
{
	unsigned long vm_flags = vma->vm_flags;
	pte_t pte = *src_pte;

	if (unlikely(!pte_present(pte))) {
		// A file entry is copied as it is; a swap entry gains a user,
		// and the child joins the list swapoff searches.
		if (!pte_file(pte)) {
			swap_duplicate(pte_to_swp_entry(pte));
			if (unlikely(list_empty(&dst_mm->mmlist))) {
				SpinGuard guard(&mmlist_lock);
				if (list_empty(&dst_mm->mmlist))
					list_add(&dst_mm->mmlist, &src_mm->mmlist);
			}
		}
		set_pte_at(dst_mm, addr, dst_pte, pte);
		return;
	}
	if (is_cow_mapping(vm_flags)) {
		ptep_set_wrprotect(src_mm, addr, src_pte);
		pte = pte_wrprotect(pte);
	}
	if (vm_flags & VM_SHARED)
		pte = pte_mkclean(pte);
	pte = pte_mkold(pte);

	struct page *page = vm_normal_page(vma, addr, pte);
	if (page) {
		get_page(page);
		atomic_inc(&page->_mapcount);
		pb_dup_ref(page, dst_mm, pbc);
		rss[!!PageAnon(page)]++;
	}
	set_pte_at(dst_mm, addr, dst_pte, pte);
}

static int copy_pte_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd, pmd_t *src_pmd,
			  struct vm_area_struct *dst_vma, struct vm_area_struct *vma, unsigned long addr,
			  unsigned long end)
{
	struct page_beancounter *pbc = nullptr;
again:
	int rss[2] = {0, 0};
	int progress = 0;
	if (dst_mm->mm_ub == src_mm->mm_ub) {
		pbc = PBC_COPY_SAME;
	} else if (pb_alloc_list(&pbc, (int)(PTRS_PER_PTE - pte_index(addr)))) {
		return -ENOMEM;
	}
	spinlock_t *dst_ptl;
	pte_t *dst_pte = pte_alloc_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
	if (!dst_pte) {
		pb_free_list(&pbc);
		return -ENOMEM;
	}
	pte_t *src_pte = pte_offset_map_nested(src_pmd, addr);
	spinlock_t *src_ptl = pte_lockptr(src_mm, src_pmd);
	spin_lock(src_ptl);
	pte_t *dst_first = dst_pte, *src_first = src_pte;

	do {
		if (progress >= 32) {
			progress = 0;
			if (need_resched())
				break;
		}
		if (pte_none(*src_pte)) {
			progress++;
			continue;
		}
		copy_one_pte(dst_mm, src_mm, dst_pte, src_pte, vma, addr, rss, &pbc);
		progress += 8;
	} while (dst_pte++, src_pte++, addr += PAGE_SIZE, addr != end);

	spin_unlock(src_ptl);
	pte_unmap_nested(src_first);
	ub_unused_privvm_sub(dst_mm, dst_vma, (unsigned long)(rss[0] + rss[1]));
	add_mm_counter(dst_mm, _file_rss, rss[0]);
	add_mm_counter(dst_mm, _anon_rss, rss[1]);
	pte_unmap_unlock(dst_first, dst_ptl);
	cond_resched();
	if (addr != end)
		goto again;
	pb_free_list(&pbc);
	return 0;
}

KAPI int __copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *vma, unsigned long addr,
			   size_t size)
{
	struct mm_struct *dst_mm = dst_vma->vm_mm, *src_mm = vma->vm_mm;
	unsigned long end = addr + size;

	// Areas that fault correctly need no entries copied.
	if (!(vma->vm_flags & (VM_HUGETLB | VM_NONLINEAR | VM_PFNMAP | VM_INSERTPAGE)) && !vma->anon_vma)
		return 0;
	if (is_vm_hugetlb_page(vma))
		return copy_hugetlb_page_range(dst_mm, src_mm, vma);

	do {
		unsigned long next = pgd_addr_end(addr, end);
		pmd_t *src_pmd = lookup_pmd(src_mm, addr);
		if (pmd_none(*src_pmd))
			continue;
		if (pmd_bad(*src_pmd)) {
			pmd_clear_bad(src_pmd);
			continue;
		}
		pmd_t *dst_pmd = lookup_pmd(dst_mm, addr);
		if (copy_pte_range(dst_mm, src_mm, dst_pmd, src_pmd, dst_vma, vma, addr, next))
			return -ENOMEM;
	} while (addr = pgd_addr_end(addr, end), addr != end);
	return 0;
}

KAPI int copy_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *dst_vma,
			 struct vm_area_struct *vma)
{
	BUG_ON(vma->vm_mm != src || dst_vma->vm_mm != dst);
	return __copy_page_range(dst_vma, vma, vma->vm_start, vma->vm_end - vma->vm_start);
}

// ---- removing entries -------------------------------------------------------------

#define ZAP_BLOCK_SIZE (1024 * PAGE_SIZE)

static __always_inline unsigned long zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd,
						    unsigned long addr, unsigned long end, long *zap_work,
						    struct zap_details *details)
{
	struct mm_struct *mm = tlb->mm;
	int file_rss = 0, anon_rss = 0;
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t *first = pte;
	// The budget lives in a register: the calls below cannot see it.
	long work = *zap_work;

	do {
		pte_t ptent = *pte;
		if (pte_none(ptent)) {
			// Most of an area is never touched: the empty entries
			// after this one, each a unit of work, are passed in one
			// tight loop bounded by the range and the budget, and the
			// step below passes the last of them.
			long n = (long)((end - addr) >> PAGE_SHIFT) - 1, run = 0;
			if (n >= work)
				n = work - 1;
			while (run < n && pte_none(pte[run + 1]))
				run++;
			pte += run;
			addr += (unsigned long)run << PAGE_SHIFT;
			work -= run + 1;
			continue;
		}
		work -= PAGE_SIZE;

		if (pte_present(ptent)) {
			struct page *page = vm_normal_page(vma, addr, ptent);
			if (unlikely(details) && page) {
				if (details->check_mapping && details->check_mapping != page->mapping)
					continue;
				if (details->nonlinear_vma &&
				    (page->index < details->first_index || page->index > details->last_index))
					continue;
			}
			ptent = ptep_get_and_clear_full(mm, addr, pte, tlb->fullmm);
			tlb->need_flush = 1;
			if (!page)
				continue;
			if (unlikely(details && details->nonlinear_vma) &&
			    linear_page_index(vma, addr) != page->index)
				set_pte_at(mm, addr, pte, pgoff_to_pte(page->index));
			if (PageAnon(page)) {
				anon_rss++;
			} else {
				// Through the mapping's accounting: a dirty
				// bit carried over bare would be written by no
				// one and never leave the counts.
				if (pte_dirty(ptent))
					set_page_dirty(page);
				if (pte_young(ptent))
					SetPageReferenced(page);
				file_rss++;
			}
			page_remove_rmap(page, vma);
			pb_remove_ref(page, mm);
			tlb_remove_page(tlb, page);
			continue;
		}
		// Truncation and nonlinear unmapping keep file and swap entries.
		if (unlikely(details))
			continue;
		// A file entry only means something to its nonlinear area.
		if (!pte_file(ptent))
			free_swap_and_cache(pte_to_swp_entry(ptent));
		pte_clear(mm, addr, pte);
	} while (pte++, addr += PAGE_SIZE, addr != end && work > 0);

	*zap_work = work;
	// Most unmaps of fresh areas find nothing present: no counter moves.
	if (file_rss | anon_rss) {
		ub_unused_privvm_add(mm, vma, (unsigned long)(file_rss + anon_rss));
		add_mm_counter(mm, _file_rss, -file_rss);
		add_mm_counter(mm, _anon_rss, -anon_rss);
	}
	pte_unmap_unlock(first, ptl);
	return addr;
}

static unsigned long unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
				      unsigned long end, long *zap_work, struct zap_details *details)
{
	if (details && !details->check_mapping && !details->nonlinear_vma)
		details = nullptr;
	do {
		unsigned long next = pgd_addr_end(addr, end);
		pmd_t *pmd = lookup_pmd(vma->vm_mm, addr);
		if (pmd_none(*pmd) || unlikely(pmd_bad(*pmd))) {
			if (!pmd_none(*pmd))
				pmd_clear_bad(pmd);
			(*zap_work)--;
			addr = next;
			continue;
		}
		addr = zap_pte_range(tlb, vma, pmd, addr, next, zap_work, details);
	} while (addr != end && *zap_work > 0);
	return addr;
}

KAPI unsigned long unmap_vmas(struct mmu_gather **tlbp, struct vm_area_struct *vma, unsigned long start_addr,
			      unsigned long end_addr, unsigned long *nr_accounted, struct zap_details *details)
{
	long zap_work = ZAP_BLOCK_SIZE;
	int fullmm = (*tlbp)->fullmm;
	spinlock_t *i_mmap_lock = details ? details->i_mmap_lock : nullptr;
	unsigned long start = start_addr;

	for (; vma && vma->vm_start < end_addr; vma = vma->vm_next) {
		start = start_addr > vma->vm_start ? start_addr : vma->vm_start;
		unsigned long end = end_addr < vma->vm_end ? end_addr : vma->vm_end;
		if (end <= vma->vm_start)
			continue;
		if (vma->vm_flags & VM_ACCOUNT)
			*nr_accounted += (end - start) >> PAGE_SHIFT;

		while (start != end) {
			if (unlikely(is_vm_hugetlb_page(vma))) {
				// Flushes its own entries; counts as one unit per small page.
				unmap_hugepage_range(vma, start, end);
				zap_work -= (long)((end - start) / (HPAGE_SIZE / PAGE_SIZE));
				start = end;
			} else {
				start = unmap_page_range(*tlbp, vma, start, end, &zap_work, details);
			}
			if (zap_work > 0) {
				BUG_ON(start != end);
				break;
			}
			tlb_finish_mmu(*tlbp, start_addr, start);
			if (need_resched()) {
				if (i_mmap_lock) {
					*tlbp = nullptr;
					return start;
				}
				cond_resched();
			}
			*tlbp = tlb_gather_mmu(vma->vm_mm, fullmm);
			zap_work = ZAP_BLOCK_SIZE;
		}
	}
	return start;
}

static __always_inline bool pte_run_none(const pte_t *pte, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		if (!pte_none(pte[i]))
			return false;
	return true;
}

// A table in high memory, mapped for the look.
static noinline bool high_ptes_none(pmd_t *pmd, unsigned long addr, unsigned long end)
{
	pte_t *pte = pte_offset_map(pmd, addr);
	bool none = pte_run_none(pte, (end - addr) >> PAGE_SHIFT);
	pte_unmap(pte);
	return none;
}

// Whether [addr, end), inside one table, has no entry at all. Read without
// the table's lock by one who holds mmap_sem for writing: an empty entry is
// filled only by a fault or a lookup of the pages, both under mmap_sem, and
// the table itself goes only under it too; what the lock-holders change
// (the reverse map, swapoff) are entries already in use.
// A table in low memory is read through the direct map, without its page
// record's zone test or a temporary map: nothing sleeps while it is read.
static __always_inline bool ptes_none(pmd_t *pmd, unsigned long addr, unsigned long end)
{
	if (unlikely(pmd_pfn(*pmd) >= max_low_pfn))
		return high_ptes_none(pmd, addr, end);
	return pte_run_none((pte_t *)pmd_page_vaddr(*pmd) + pte_index(addr), (end - addr) >> PAGE_SHIFT);
}

// Whether the page table of an area lying inside the one table at
// table can go with it: no area between floor (the end of the one
// below, 0 for none) and ceiling (the start of the one above, 0 for
// none) shares it. pgd_range_to_free's answer for one table.
static __always_inline bool lone_table_free(unsigned long table, unsigned long floor, unsigned long ceiling)
{
	return floor <= table && (!ceiling || ceiling - table >= PGDIR_SIZE);
}

// The rest of a lone area's unmap once entries were found: they go
// through a gather, and the table too when the area was alone in it.
static noinline void unmap_lone_entries(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd, bool table)
{
	unsigned long start = vma->vm_start, end = vma->vm_end;
	struct mmu_gather *tlb = __tlb_gather_mmu(mm, 0);
	update_hiwater_rss(mm);
	long work = ZAP_BLOCK_SIZE;
	zap_pte_range(tlb, vma, pmd, start, end, &work, nullptr);
	// The pages batched for the LRU may hold the last references.
	lru_add_drain();
	if (vma->vm_flags & VM_ACCOUNT)
		vm_unacct_memory((long)((end - start) >> PAGE_SHIFT));
	// Out of the reverse map only once no entry leads to the area.
	unlink_from_rmap(vma);
	if (table) {
		free_pte_tables(tlb, start & PGDIR_MASK, end);
		tlb_finish_mmu(tlb, start, end);
	} else {
		tlb_flush_mmu(tlb, start, end);
	}
}

static noinline void free_lone_table(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct mmu_gather *tlb = __tlb_gather_mmu(mm, 0);
	free_pte_tables(tlb, start & PGDIR_MASK, end);
	tlb_finish_mmu(tlb, start, end);
}

// The munmap of one whole area inside one page table, the common small
// unmap: its entries are one run of one table, which needs neither the
// range walk nor its reschedule points (a table is at most one work
// block), and its tables go as free_pgtables would free them for it. An
// area with no page present that frees no table (one never touched among
// neighbours) needs no TLB gather at all, and takes the short path here.
KAPI void unmap_lone_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long floor,
			 unsigned long ceiling)
{
	unsigned long start = vma->vm_start, end = vma->vm_end;
	const bool table = lone_table_free(start & PGDIR_MASK, floor, ceiling);

	pmd_t *pmd = lookup_pmd(mm, start);
	if (!pmd_none(*pmd)) {
		if (unlikely(pmd_bad(*pmd)))
			pmd_clear_bad(pmd);
		else if (!ptes_none(pmd, start, end))
			return unmap_lone_entries(mm, vma, pmd, table);
	}
	if (vma->vm_flags & VM_ACCOUNT)
		vm_unacct_memory((long)((end - start) >> PAGE_SHIFT));
	unlink_from_rmap(vma);
	if (table)
		free_lone_table(mm, start, end);
}

KAPI unsigned long zap_page_range(struct vm_area_struct *vma, unsigned long address, unsigned long size,
				  struct zap_details *details)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = address + size;
	unsigned long nr_accounted = 0;

	lru_add_drain();
	struct mmu_gather *tlb = tlb_gather_mmu(mm, 0);
	update_hiwater_rss(mm);
	end = unmap_vmas(&tlb, vma, address, end, &nr_accounted, details);
	if (tlb)
		tlb_finish_mmu(tlb, address, end);
	return end;
}

// ---- truncation of mappings ---------------------------------------------------------

// An area's vm_truncate_count holds either the truncate_count of the last
// run that finished it or the page-aligned address a run stopped at.
static inline bool is_restart_addr(unsigned long truncate_count)
{
	return truncate_count && !(truncate_count & ~PAGE_MASK);
}

static void reset_vma_truncate_counts(struct address_space *mapping)
{
	struct vm_area_struct *vma;
	struct prio_tree_iter iter;
	vma_prio_tree_foreach(vma, &iter, &mapping->i_mmap, 0, ~0UL)
		vma->vm_truncate_count = 0;
	list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.vm_set.list)
		vma->vm_truncate_count = 0;
}

// Removes [start_addr, end_addr) of one area; -EINTR when it gave up
// i_mmap_lock for a reschedule (the caller walks again from the start, and
// the area's recorded progress spares the work already done).
static __no_lock_analysis int unmap_mapping_range_vma(struct vm_area_struct *vma, unsigned long start_addr,
						      unsigned long end_addr, struct zap_details *details)
{
	for (;;) {
		unsigned long restart_addr = vma->vm_truncate_count;
		if (is_restart_addr(restart_addr) && start_addr < restart_addr) {
			start_addr = restart_addr;
			if (start_addr >= end_addr) {
				vma->vm_truncate_count = details->truncate_count;
				return 0;
			}
		}
		restart_addr = zap_page_range(vma, start_addr, end_addr - start_addr, details);
		bool need_break = need_resched();
		if (restart_addr >= end_addr) {
			vma->vm_truncate_count = details->truncate_count;
			if (!need_break)
				return 0;
		} else {
			vma->vm_truncate_count = restart_addr;
			if (!need_break)
				continue;
		}
		spin_unlock(details->i_mmap_lock);
		cond_resched();
		spin_lock(details->i_mmap_lock);
		return -EINTR;
	}
}

static void unmap_mapping_range_tree(struct prio_tree_root *root, struct zap_details *details)
{
	struct vm_area_struct *vma;
	struct prio_tree_iter iter;
restart:
	vma_prio_tree_foreach(vma, &iter, root, details->first_index, details->last_index) {
		if (vma->vm_truncate_count == details->truncate_count)
			continue; // done before a lock break
		// Huge-page files truncate their own areas.
		if (unlikely(is_vm_hugetlb_page(vma)))
			continue;
		unsigned long vba = vma->vm_pgoff;
		unsigned long vea = vba + vma_pages(vma) - 1;
		unsigned long zba = details->first_index > vba ? details->first_index : vba;
		unsigned long zea = details->last_index < vea ? details->last_index : vea;
		if (unmap_mapping_range_vma(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start,
					    ((zea - vba + 1) << PAGE_SHIFT) + vma->vm_start, details) < 0)
			goto restart;
	}
}

// A nonlinear area may hold any page of the file anywhere: all of it is
// looked at, and only pages of the range are taken.
static void unmap_mapping_range_list(struct list_head *head, struct zap_details *details)
{
	struct vm_area_struct *vma;
restart:
	list_for_each_entry(vma, head, shared.vm_set.list) {
		if (vma->vm_truncate_count == details->truncate_count)
			continue;
		details->nonlinear_vma = vma;
		if (unmap_mapping_range_vma(vma, vma->vm_start, vma->vm_end, details) < 0)
			goto restart;
	}
	details->nonlinear_vma = nullptr;
}

KAPI void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin, loff_t const holelen,
			      int even_cows)
{
	unsigned long hba = (unsigned long)(holebegin >> PAGE_SHIFT);
	unsigned long hlen = (unsigned long)((holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);
	// A hole reaching past the largest page offset ends there.
	unsigned long long holeend = (unsigned long long)(holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (holeend > (unsigned long long)~0UL)
		hlen = ~0UL - hba + 1;

	struct zap_details details;
	details.check_mapping = even_cows ? nullptr : mapping;
	details.nonlinear_vma = nullptr;
	details.first_index = hba;
	details.last_index = hba + hlen - 1;
	if (details.last_index < details.first_index)
		details.last_index = ~0UL; // a length of 0: to the end of the file
	details.i_mmap_lock = &mapping->i_mmap_lock;

	SpinGuard g(&mapping->i_mmap_lock);
	mapping->truncate_count++;
	if (unlikely(is_restart_addr(mapping->truncate_count))) {
		if (mapping->truncate_count == 0)
			reset_vma_truncate_counts(mapping);
		mapping->truncate_count++;
	}
	details.truncate_count = mapping->truncate_count;
	if (unlikely(!prio_tree_empty(&mapping->i_mmap)))
		unmap_mapping_range_tree(&mapping->i_mmap, &details);
	if (unlikely(!list_empty(&mapping->i_mmap_nonlinear)))
		unmap_mapping_range_list(&mapping->i_mmap_nonlinear, &details);
}

KAPI int vmtruncate(struct inode *inode, loff_t offset)
{
	struct address_space *mapping = inode->i_mapping;
	if (inode->i_size < offset) {
		unsigned long limit = rlimit_cur(RLIMIT_FSIZE);
		if (limit != RLIM_INFINITY && (unsigned long long)offset > limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if ((unsigned long long)offset > inode->i_sb->s_maxbytes)
			return -EFBIG;
		i_size_write(inode, offset);
	} else {
		if (IS_SWAPFILE(inode))
			return -ETXTBSY;
		i_size_write(inode, offset);
		// The new size is visible first, so a fault from here on finds
		// nothing past it; the second pass catches faults that raced
		// the first.
		unmap_mapping_range(mapping, offset + PAGE_SIZE - 1, 0, 1);
		truncate_inode_pages(mapping, offset);
		unmap_mapping_range(mapping, offset + PAGE_SIZE - 1, 0, 1);
	}
	if (inode->i_op && inode->i_op->truncate)
		inode->i_op->truncate(inode);
	return 0;
}

KAPI int vmtruncate_range(struct inode *inode, loff_t offset, loff_t end)
{
	struct address_space *mapping = inode->i_mapping;
	if (!inode->i_op || !inode->i_op->truncate_range)
		return -ENOSYS;
	mutex_lock(&inode->i_mutex);
	down_write(&inode->i_alloc_sem);
	// Unlike a truncation the file keeps its size: a private copy of a
	// page in the hole is its process's own data and stays.
	unmap_mapping_range(mapping, offset, end - offset, 0);
	truncate_inode_pages_range(mapping, offset, end);
	unmap_mapping_range(mapping, offset, end - offset, 0);
	inode->i_op->truncate_range(inode, offset, end);
	up_write(&inode->i_alloc_sem);
	mutex_unlock(&inode->i_mutex);
	return 0;
}

// ---- driver insertions --------------------------------------------------------------

KAPI int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	if (!page_count(page) || PageAnon(page))
		return -EINVAL;
	vma->vm_flags |= VM_INSERTPAGE;

	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *pte = get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int ret = -EBUSY;
	if (pte_none(*pte)) {
		get_page(page);
		inc_mm_counter(mm, _file_rss);
		page_add_file_rmap(page);
		set_pte_at(mm, addr, pte, mk_pte(page, vma->vm_page_prot));
		ret = 0;
	}
	pte_unmap_unlock(pte, ptl);
	return ret;
}

KAPI int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	BUG_ON(!(vma->vm_flags & VM_PFNMAP));
	BUG_ON(is_cow_mapping(vma->vm_flags));
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *pte = get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int ret = -EBUSY;
	if (pte_none(*pte)) {
		set_pte_at(mm, addr, pte, pfn_pte(pfn, vma->vm_page_prot));
		ret = 0;
	}
	pte_unmap_unlock(pte, ptl);
	return ret;
}

KAPI int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
			 pgprot_t prot)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = addr + PAGE_ALIGN(size);

	// A private writable raw mapping may only cover its whole area, so that
	// vm_pgoff tells its raw frames from copied pages.
	if (is_cow_mapping(vma->vm_flags)) {
		if (addr != vma->vm_start || end != vma->vm_end)
			return -EINVAL;
		vma->vm_pgoff = pfn;
	}
	vma->vm_flags |= VM_IO | VM_RESERVED | VM_PFNMAP;
	BUG_ON(addr >= end);
	pfn -= addr >> PAGE_SHIFT;
	do {
		unsigned long next = pgd_addr_end(addr, end);
		spinlock_t *ptl;
		pte_t *pte = pte_alloc_map_lock(mm, lookup_pmd(mm, addr), addr, &ptl);
		if (!pte)
			return -ENOMEM;
		pte_t *first = pte;
		do {
			BUG_ON(!pte_none(*pte));
			set_pte_at(mm, addr, pte, pfn_pte(pfn + (addr >> PAGE_SHIFT), prot));
		} while (pte++, addr += PAGE_SIZE, addr != next);
		pte_unmap_unlock(first, ptl);
	} while (addr != end);
	return 0;
}

KAPI int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
	unsigned long end = addr + size;
	BUG_ON(addr >= end);
	do {
		unsigned long next = pgd_addr_end(addr, end);
		pmd_t *pmd = lookup_pmd(mm, addr);
		BUG_ON(pmd_large(*pmd));
		pte_t *pte, *first;
		spinlock_t *ptl = nullptr;
		if (mm == &init_mm) {
			pte = pte_alloc_kernel(pmd, addr);
		} else {
			pte = pte_alloc_map_lock(mm, pmd, addr, &ptl);
		}
		if (!pte)
			return -ENOMEM;
		first = pte;
		struct page *pmd_pg = pmd_page(*pmd);
		int err = 0;
		do {
			err = fn(pte, pmd_pg, addr, data);
			if (err)
				break;
		} while (pte++, addr += PAGE_SIZE, addr != next);
		if (ptl)
			pte_unmap_unlock(first, ptl);
		if (err)
			return err;
	} while (addr != end);
	return 0;
}

KAPI struct page *vmalloc_to_page(void *vmalloc_addr)
{
	unsigned long addr = (unsigned long)vmalloc_addr;
	pmd_t *pmd = pmd_offset(pgd_offset_k(addr), addr);
	if (pmd_none(*pmd))
		return nullptr;
	pte_t pte = *pte_offset_kernel(pmd, addr);
	if (!pte_present(pte))
		return nullptr;
	return pte_page(pte);
}

KAPI unsigned long vmalloc_to_pfn(void *vmalloc_addr) { return page_to_pfn(vmalloc_to_page(vmalloc_addr)); }

// ---- faults -------------------------------------------------------------------------

static inline pte_t maybe_mkwrite(pte_t pte, struct vm_area_struct *vma)
{
	return (vma->vm_flags & VM_WRITE) ? pte_mkwrite(pte) : pte;
}

static inline void update_mmu_pte(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry)
{
	set_pte_at(vma->vm_mm, address, ptep, entry);
	PVOP_VCALL(pv_mmu_ops.pte_update, vma->vm_mm, address, &ptep->pte_low);
	flush_tlb_page(vma, address);
}

static struct page *alloc_user_page(struct vm_area_struct *vma, unsigned long address, bool zero)
{
	return alloc_page(GFP_HIGHUSER_MOVABLE | (zero ? __GFP_ZERO : 0));
}

// Copies the page the user saw: from its page when it has one, else (a raw
// frame) through the user address itself, zero-filled if that faults.
static void cow_user_page(struct page *dst, struct page *src, unsigned long va)
{
	if (src) {
		copy_highpage(dst, src);
		return;
	}
	void *kaddr = kmap_atomic(dst, KM_USER0);
	if (__copy_from_user_inatomic(kaddr, (void *)(va & PAGE_MASK), PAGE_SIZE))
		memset(kaddr, 0, PAGE_SIZE);
	kunmap_atomic(kaddr, KM_USER0);
}

static int do_anonymous_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			     pte_t *page_table, pmd_t *pmd, int write_access)
{
	struct page_beancounter *pbc;
	pte_unmap(page_table);
	if (pb_alloc(&pbc))
		return VM_FAULT_OOM;
	if (anon_vma_prepare(vma))
		goto oom;
	{
		struct page *page = alloc_user_page(vma, address, true);
		if (!page)
			goto oom;
		pte_t entry = maybe_mkwrite(pte_mkdirty(mk_pte(page, vma->vm_page_prot)), vma);

		spinlock_t *ptl;
		page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
		if (!pte_none(*page_table)) {
			put_page(page);
		} else {
			inc_mm_counter(mm, _anon_rss);
			lru_cache_add_active(page);
			page_add_new_anon_rmap(page, vma, address);
			pb_add_ref(page, mm, &pbc);
			ub_unused_privvm_sub(mm, vma, 1);
			set_pte_at(mm, address, page_table, entry);
			PVOP_VCALL(pv_mmu_ops.pte_update, mm, address, &page_table->pte_low);
		}
		pte_unmap_unlock(page_table, ptl);
		pb_free(&pbc);
		return 0;
	}
oom:
	pb_free(&pbc);
	return VM_FAULT_OOM;
}

// A kernel-memory charge left on a page that is being mapped into user space
// would be counted twice: reported once per boot and removed.
static void drop_kmem_charge(struct page *page)
{
	struct user_beancounter *ub = page->bc.page_ub;
	if (!ub || (page->bc.page_bc_word & 1) || ub->magic != UB_MAGIC)
		return;
	static bool warned;
	if (!warned) {
		warned = true;
		printk("WARNING: at %s:%d %s()\n", "mm/memory", __LINE__, "__do_fault");
		dump_stack();
	}
	ub_page_uncharge(page, 0);
}

static int __do_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pmd_t *pmd,
		      unsigned long pgoff, unsigned int flags, pte_t orig_pte)
{
	struct page_beancounter *pbc;
	struct page *page, *dirty_page = nullptr;
	bool anon = false, page_mkwrite_called = false;
	struct vm_fault vmf = {flags, pgoff, (void *)(address & PAGE_MASK), nullptr};
	int ret;

	BUG_ON(vma->vm_flags & VM_PFNMAP);
	if (pb_alloc(&pbc))
		return VM_FAULT_OOM;

	if (vma->vm_ops->fault) {
		ret = vma->vm_ops->fault(vma, &vmf);
		if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
			pb_free(&pbc);
			return ret;
		}
	} else {
		ret = 0;
		vmf.page = vma->vm_ops->nopage(vma, address & PAGE_MASK, nullptr);
		if (unlikely(!vmf.page)) {
			pb_free(&pbc);
			return VM_FAULT_SIGBUS;
		}
		if (unlikely(vmf.page == NOPAGE_OOM)) {
			pb_free(&pbc);
			return VM_FAULT_OOM;
		}
	}
	if (!(ret & VM_FAULT_LOCKED))
		lock_page(vmf.page);
	page = vmf.page;

	if (flags & FAULT_FLAG_WRITE) {
		if (!(vma->vm_flags & VM_SHARED)) {
			anon = true;
			if (anon_vma_prepare(vma)) {
				ret = VM_FAULT_OOM;
				goto out;
			}
			page = alloc_user_page(vma, address, false);
			if (!page) {
				ret = VM_FAULT_OOM;
				goto out;
			}
			copy_highpage(page, vmf.page);
		} else if (vma->vm_ops->page_mkwrite) {
			unlock_page(page);
			if (vma->vm_ops->page_mkwrite(vma, page) < 0) {
				ret = VM_FAULT_SIGBUS;
				anon = true; // release the page
				goto out_unlocked;
			}
			lock_page(page);
			if (!page->mapping) {
				ret = 0;
				anon = true; // truncated meanwhile: release it
				goto out;
			}
			page_mkwrite_called = true;
		}
	}

	{
		spinlock_t *ptl;
		pte_t *page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
		if (likely(pte_same(*page_table, orig_pte))) {
			pte_t entry = mk_pte(page, vma->vm_page_prot);
			if (flags & FAULT_FLAG_WRITE)
				entry = maybe_mkwrite(pte_mkdirty(entry), vma);
			set_pte_at(mm, address, page_table, entry);
			if (anon) {
				inc_mm_counter(mm, _anon_rss);
				lru_cache_add_active(page);
				page_add_new_anon_rmap(page, vma, address);
			} else {
				inc_mm_counter(mm, _file_rss);
				page_add_file_rmap(page);
				if (flags & FAULT_FLAG_WRITE) {
					dirty_page = page;
					get_page(dirty_page);
				}
			}
			drop_kmem_charge(page);
			pb_add_ref(page, mm, &pbc);
			ub_unused_privvm_sub(mm, vma, 1);
			PVOP_VCALL(pv_mmu_ops.pte_update, mm, address, &page_table->pte_low);
		} else if (anon) {
			put_page(page);
		} else {
			anon = true; // not mapped: release the faulted page
		}
		pte_unmap_unlock(page_table, ptl);
	}
out:
	unlock_page(vmf.page);
out_unlocked:
	if (anon)
		put_page(vmf.page);
	else if (dirty_page) {
		set_page_dirty_balance(dirty_page, page_mkwrite_called);
		put_page(dirty_page);
	}
	pb_free(&pbc);
	return ret;
}

static inline unsigned long linear_pgoff(struct vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

static int do_linear_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			   pte_t *page_table, pmd_t *pmd, int write_access, pte_t orig_pte)
{
	pte_unmap(page_table);
	return __do_fault(mm, vma, address, pmd, linear_pgoff(vma, address), write_access ? FAULT_FLAG_WRITE : 0,
			  orig_pte);
}

static int do_nonlinear_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
			      pte_t *page_table, pmd_t *pmd, int write_access, pte_t orig_pte)
{
	unsigned int flags = FAULT_FLAG_NONLINEAR | (write_access ? FAULT_FLAG_WRITE : 0);
	pte_unmap(page_table);
	if (unlikely(!(vma->vm_flags & VM_NONLINEAR) || !(vma->vm_flags & VM_CAN_NONLINEAR))) {
		// A file entry where no nonlinear mapping can be: the page table
		// is corrupt. The task cannot have the page, but the machine is
		// not out of memory: a signal, not the OOM killer.
		print_bad_pte(vma, orig_pte, address);
		return VM_FAULT_SIGBUS;
	}
	return __do_fault(mm, vma, address, pmd, pte_to_pgoff(orig_pte), flags, orig_pte);
}

static int do_no_pfn(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *page_table,
		     pmd_t *pmd, int write_access)
{
	pte_unmap(page_table);
	BUG_ON(!(vma->vm_flags & VM_PFNMAP));
	BUG_ON(is_cow_mapping(vma->vm_flags));

	unsigned long pfn = vma->vm_ops->nopfn(vma, address & PAGE_MASK);
	if (unlikely(pfn == NOPFN_OOM))
		return VM_FAULT_OOM;
	if (unlikely(pfn == NOPFN_SIGBUS))
		return VM_FAULT_SIGBUS;
	if (unlikely(pfn == NOPFN_REFAULT))
		return 0;

	spinlock_t *ptl;
	page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
	if (pte_none(*page_table)) {
		pte_t entry = pfn_pte(pfn, vma->vm_page_prot);
		if (write_access)
			entry = maybe_mkwrite(pte_mkdirty(entry), vma);
		set_pte_at(mm, address, page_table, entry);
	}
	pte_unmap_unlock(page_table, ptl);
	return 0;
}

static int do_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *page_table,
		      pmd_t *pmd, spinlock_t *ptl, pte_t orig_pte);

// A page coming back from swap: found in the swap cache or read into it,
// then mapped in place of the entry, which loses this user.
static __no_lock_analysis int do_swap_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
					   pte_t *page_table, pmd_t *pmd, int write_access, pte_t orig_pte)
{
	struct page_beancounter *pbc;
	spinlock_t *ptl;
	int ret = 0;
	pte_unmap(page_table);
	if (pb_alloc(&pbc))
		return VM_FAULT_OOM;
	BUG_ON(pte_file(orig_pte));
	const swp_entry_t entry = pte_to_swp_entry(orig_pte);
	delayacct_set_flag(DELAYACCT_PF_SWAPIN);
	struct page *page = lookup_swap_cache(entry);
	if (!page) {
		grab_swap_token();
		swapin_readahead(entry, address, vma);
		page = read_swap_cache_async(entry, vma, address);
		if (!page) {
			// No page: another thread mapped it back and freed the
			// slot (the entry changed), or memory ran out.
			page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
			if (likely(pte_same(*page_table, orig_pte)))
				ret = VM_FAULT_OOM;
			delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
			pte_unmap_unlock(page_table, ptl);
			goto out;
		}
		ret = VM_FAULT_MAJOR;
		count_vm_event(PGMAJFAULT);
	}
	mark_page_accessed(page);
	lock_page(page);
	delayacct_clear_flag(DELAYACCT_PF_SWAPIN);

	page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
	if (unlikely(!pte_same(*page_table, orig_pte)))
		goto out_nomap;
	if (unlikely(!PageUptodate(page))) {
		ret = VM_FAULT_SIGBUS;
		goto out_nomap;
	}
	inc_mm_counter(mm, _anon_rss);
	if (mm->mm_ub)
		mm->mm_ub->stat_percpu[smp_processor_id()].swapin++;
	{
		pte_t pte = mk_pte(page, vma->vm_page_prot);
		if (write_access && can_share_swap_page(page)) {
			pte = maybe_mkwrite(pte_mkdirty(pte), vma);
			write_access = 0;
		}
		set_pte_at(mm, address, page_table, pte);
		PVOP_VCALL(pv_mmu_ops.pte_update, mm, address, &page_table->pte_low);
	}
	page_add_anon_rmap(page, vma, address);
	pb_add_ref(page, mm, &pbc);
	ub_unused_privvm_sub(mm, vma, 1);
	swap_free(entry);
	try_to_remove_exclusive_swap_page(page);
	unlock_page(page);
	if (write_access) {
		if (do_wp_page(mm, vma, address, page_table, pmd, ptl, *page_table) & VM_FAULT_OOM)
			ret = VM_FAULT_OOM;
		goto out;
	}
	pte_unmap_unlock(page_table, ptl);
out:
	pb_free(&pbc);
	return ret;
out_nomap:
	pte_unmap_unlock(page_table, ptl);
	pb_free(&pbc);
	unlock_page(page);
	page_cache_release(page);
	return ret;
}

// Entered with the page-table lock held; leaves it released.
static int do_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *page_table,
		      pmd_t *pmd, spinlock_t *ptl, pte_t orig_pte)
{
	struct page *old_page = vm_normal_page(vma, address, orig_pte);
	struct page *dirty_page = nullptr;
	bool page_mkwrite_called = false;
	struct page_beancounter *pbc = nullptr;
	int ret = 0;

	if (!old_page)
		goto gotten;

	if (PageAnon(old_page)) {
		if (TestSetPageLocked(old_page))
			goto gotten;
		const bool reuse = can_share_swap_page(old_page);
		unlock_page(old_page);
		if (!reuse)
			goto gotten;
	} else if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED)) {
		if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
			get_page(old_page);
			pte_unmap_unlock(page_table, ptl);
			if (vma->vm_ops->page_mkwrite(vma, old_page) < 0) {
				put_page(old_page);
				return VM_FAULT_SIGBUS;
			}
			page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
			put_page(old_page);
			if (!pte_same(*page_table, orig_pte))
				goto unlock;
			page_mkwrite_called = true;
		}
		dirty_page = old_page;
		get_page(dirty_page);
	} else {
		goto gotten;
	}

	// Reuse in place.
	{
		pte_t entry = maybe_mkwrite(pte_mkdirty(pte_mkyoung(orig_pte)), vma);
		clear_bit(PG_uncached, &old_page->flags);
		if (!pte_same(entry, orig_pte))
			update_mmu_pte(vma, address, page_table, entry);
		ret |= VM_FAULT_WRITE;
		goto unlock;
	}

gotten:
	if (old_page)
		get_page(old_page);
	pte_unmap_unlock(page_table, ptl);

	if (pb_alloc(&pbc))
		goto oom_nopb;
	if (anon_vma_prepare(vma))
		goto oom;
	{
		struct page *new_page = alloc_user_page(vma, address, false);
		if (!new_page)
			goto oom;
		cow_user_page(new_page, old_page, address);

		page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
		if (likely(pte_same(*page_table, orig_pte))) {
			if (old_page) {
				page_remove_rmap(old_page, vma);
				pb_remove_ref(old_page, mm);
				if (!PageAnon(old_page)) {
					dec_mm_counter(mm, _file_rss);
					inc_mm_counter(mm, _anon_rss);
				}
			} else {
				ub_unused_privvm_sub(mm, vma, 1);
				inc_mm_counter(mm, _anon_rss);
			}
			pte_t entry = maybe_mkwrite(pte_mkdirty(mk_pte(new_page, vma->vm_page_prot)), vma);
			ptep_get_and_clear(mm, address, page_table);
			flush_tlb_page(vma, address);
			set_pte_at(mm, address, page_table, entry);
			PVOP_VCALL(pv_mmu_ops.pte_update, mm, address, &page_table->pte_low);
			lru_cache_add_active(new_page);
			page_add_new_anon_rmap(new_page, vma, address);
			pb_add_ref(new_page, mm, &pbc);
			// The old page loses its mapping's reference below, with
			// the one taken above.
			if (old_page)
				put_page(old_page);
			new_page = nullptr;
			ret |= VM_FAULT_WRITE;
		}
		if (new_page)
			put_page(new_page);
		if (old_page)
			put_page(old_page);
	}
unlock:
	pte_unmap_unlock(page_table, ptl);
	pb_free(&pbc);
	if (dirty_page) {
		set_page_dirty_balance(dirty_page, page_mkwrite_called);
		put_page(dirty_page);
	}
	return ret;
oom:
	pb_free(&pbc);
oom_nopb:
	if (old_page)
		put_page(old_page);
	return VM_FAULT_OOM;
}

// Takes and drops the page-table lock on branches the lock analysis cannot pair.
static __no_lock_analysis int handle_pte_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *pte,
			    pmd_t *pmd, int write_access)
{
	pte_t entry = *pte;
	if (!pte_present(entry)) {
		if (pte_none(entry)) {
			if (vma->vm_ops) {
				if (vma->vm_ops->fault || vma->vm_ops->nopage)
					return do_linear_fault(mm, vma, address, pte, pmd, write_access, entry);
				if (unlikely(vma->vm_ops->nopfn))
					return do_no_pfn(mm, vma, address, pte, pmd, write_access);
			}
			return do_anonymous_page(mm, vma, address, pte, pmd, write_access);
		}
		if (pte_file(entry))
			return do_nonlinear_fault(mm, vma, address, pte, pmd, write_access, entry);
		return do_swap_page(mm, vma, address, pte, pmd, write_access, entry);
	}

	spinlock_t *ptl = pte_lockptr(mm, pmd);
	spin_lock(ptl);
	if (unlikely(!pte_same(*pte, entry))) {
		pte_unmap_unlock(pte, ptl);
		return 0;
	}
	if (write_access) {
		if (!pte_write(entry))
			return do_wp_page(mm, vma, address, pte, pmd, ptl, entry);
		entry = pte_mkdirty(entry);
	}
	entry = pte_mkyoung(entry);
	if (!pte_same(*pte, entry)) {
		update_mmu_pte(vma, address, pte, entry);
	} else if (write_access) {
		// A write fault on an entry that is already writable and dirty:
		// this CPU holds a stale read-only TLB entry.
		flush_tlb_page(vma, address);
	}
	pte_unmap_unlock(pte, ptl);
	return 0;
}

KAPI int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, int write_access)
{
	// The container layer may fail or swallow a fault before any work.
	struct task_beancounter *tbc = &current->task_bc;
	if ((mm->mm_ub && (mm->mm_ub->notify_flags & 1)) || !tbc->fault_allot) {
		int r = virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_PAGE_FAULT, (void *)1);
		if (r & VIRTNOTIFY_FAIL)
			return VM_FAULT_SIGBUS;
		if (r & VIRTNOTIFY_CHANGE)
			return 0;
	} else {
		tbc->fault_allot--;
	}

	__set_current_state(TASK_RUNNING);
	count_vm_event(PGFAULT);
	if (unlikely(is_vm_hugetlb_page(vma)))
		return hugetlb_fault(mm, vma, address, write_access);

	pmd_t *pmd = lookup_pmd(mm, address);
	pte_t *pte = pte_alloc_map(mm, pmd, address);
	if (!pte)
		return VM_FAULT_OOM;
	return handle_pte_fault(mm, vma, address, pte, pmd, write_access);
}

// ---- pinning and touching user pages ------------------------------------------------

KAPI struct page *follow_page(struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page *huge = follow_huge_addr(mm, address, flags & FOLL_WRITE);
	if (!IS_ERR(huge)) {
		BUG_ON(flags & FOLL_GET);
		return huge;
	}
	pmd_t *pmd = lookup_pmd(mm, address);
	if (pmd_huge(*pmd)) {
		struct page *page = follow_huge_pmd(mm, address, pmd, flags & FOLL_WRITE);
		if (page && (flags & FOLL_GET))
			get_page(page);
		return page;
	}
	if (pmd_none(*pmd) || unlikely(pmd_bad(*pmd))) {
		if (!(flags & FOLL_ANON))
			return nullptr;
		BUG_ON(flags & FOLL_WRITE);
		struct page *page = ZERO_PAGE(address);
		if (flags & FOLL_GET)
			get_page(page);
		return page;
	}

	spinlock_t *ptl;
	pte_t *ptep = pte_offset_map_lock(mm, pmd, address, &ptl);
	pte_t pte = *ptep;
	struct page *page = nullptr;
	if (pte_present(pte) && !(pte_val(pte) & _PAGE_PROTNONE) && (!(flags & FOLL_WRITE) || pte_write(pte))) {
		page = vm_normal_page(vma, address, pte);
		if (page) {
			if (flags & FOLL_GET)
				get_page(page);
			if (flags & FOLL_TOUCH) {
				if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageDirty(page))
					set_page_dirty(page);
				mark_page_accessed(page);
			}
		}
	}
	pte_unmap_unlock(ptep, ptl);
	return page;
}

KAPI int get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, int len, int write,
			int force, struct page **pages, struct vm_area_struct **vmas)
{
	if (len <= 0)
		return 0;
	unsigned long vm_flags = write ? (force ? VM_MAYWRITE : VM_WRITE) : (force ? VM_MAYREAD : VM_READ);
	unsigned int foll_flags;
	int i = 0;

	do {
		struct vm_area_struct *vma = find_extend_vma(mm, start);
		if (!vma && in_gate_area(tsk, start)) {
			if (write)
				return i ? i : -EFAULT;
			pmd_t *pmd = start >= PAGE_OFFSET ? pmd_offset(pgd_offset_k(start), start)
							  : lookup_pmd(mm, start);
			if (pmd_none(*pmd))
				return i ? i : -EFAULT;
			pte_t *pte = pte_offset_map(pmd, start);
			pte_t e = *pte;
			pte_unmap(pte);
			if (pte_none(e))
				return i ? i : -EFAULT;
			struct vm_area_struct *gate = get_gate_vma(tsk);
			if (pages) {
				struct page *page = vm_normal_page(gate, start, e);
				pages[i] = page;
				if (page)
					get_page(page);
			}
			if (vmas)
				vmas[i] = gate;
			i++;
			start += PAGE_SIZE;
			len--;
			continue;
		}
		if (!vma || (vma->vm_flags & (VM_IO | VM_PFNMAP)) || !(vm_flags & vma->vm_flags))
			return i ? i : -EFAULT;
		if (is_vm_hugetlb_page(vma)) {
			i = follow_hugetlb_page(mm, vma, pages, vmas, &start, &len, i, write);
			continue;
		}

		foll_flags = FOLL_TOUCH;
		if (pages)
			foll_flags |= FOLL_GET;
		if (!write && !(vma->vm_flags & VM_LOCKED) &&
		    (!vma->vm_ops || (!vma->vm_ops->nopage && !vma->vm_ops->fault)))
			foll_flags |= FOLL_ANON;

		do {
			if (unlikely(test_tsk_thread_flag(tsk, TIF_MEMDIE)))
				return i ? i : -ENOMEM;
			if (write)
				foll_flags |= FOLL_WRITE;
			cond_resched();
			struct page *page;
			while (!(page = follow_page(vma, start, foll_flags))) {
				int ret = handle_mm_fault(mm, vma, start, foll_flags & FOLL_WRITE);
				if (ret & VM_FAULT_ERROR) {
					if (ret & VM_FAULT_OOM)
						return i ? i : -ENOMEM;
					if (ret & VM_FAULT_SIGBUS)
						return i ? i : -EFAULT;
					BUG();
				}
				if (ret & VM_FAULT_MAJOR)
					tsk->maj_flt++;
				else
					tsk->min_flt++;
				// The write was done by copying, even if the entry
				// stayed read-only.
				if (ret & VM_FAULT_WRITE)
					foll_flags &= ~FOLL_WRITE;
				cond_resched();
			}
			if (pages)
				pages[i] = page;
			if (vmas)
				vmas[i] = vma;
			i++;
			start += PAGE_SIZE;
			len--;
		} while (len && start < vma->vm_end);
	} while (len);
	return i;
}

KAPI int make_pages_present(unsigned long addr, unsigned long end)
{
	struct vm_area_struct *vma = find_vma(current->mm, addr);
	if (!vma)
		return -1;
	int write = (vma->vm_flags & VM_WRITE) != 0;
	BUG_ON(addr >= end);
	BUG_ON(end > vma->vm_end);
	int len = (int)(DIV_ROUND_UP(end, PAGE_SIZE) - addr / PAGE_SIZE);
	int ret = get_user_pages(current, current->mm, addr, len, write, 0, nullptr, nullptr);
	if (ret < 0)
		return ret;
	return ret == len ? 0 : -1;
}

KAPI int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write)
{
	struct mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	char *cbuf = (char *)buf;
	down_read(&mm->mmap_sem);
	while (len) {
		struct page *page;
		struct vm_area_struct *vma;
		if (get_user_pages(tsk, mm, addr, 1, write, 1, &page, &vma) <= 0)
			break;
		int offset = (int)(addr & (PAGE_SIZE - 1));
		int bytes = len < (int)PAGE_SIZE - offset ? len : (int)PAGE_SIZE - offset;
		char *maddr = (char *)kmap(page);
		if (write) {
			memcpy(maddr + offset, cbuf, bytes);
			set_page_dirty_lock(page);
		} else {
			memcpy(cbuf, maddr + offset, bytes);
		}
		kunmap(page);
		put_page(page);
		len -= bytes;
		cbuf += bytes;
		addr += bytes;
	}
	up_read(&mm->mmap_sem);
	mmput(mm);
	return (int)(cbuf - (char *)buf);
}
