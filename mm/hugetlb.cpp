// The huge-page pool: persistent 4 MB pages set up by "hugepages=" and
// vm.nr_hugepages, surplus pages allocated on demand up to
// vm.nr_overcommit_hugepages, reservations for shared mappings (with the
// per-file map of reserved indices), and the huge-page side of faults,
// copy-on-write, fork, unmapping, protection changes and get_user_pages.
// One memory node: the per-node counts have one element.
#include <kavix/hugetlb.h>
#include <kavix/mm.h>
#include <kavix/fs.h>
#include <kavix/pagemap.h>
#include <kavix/highmem.h>
#include <kavix/mutex.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/sysctl.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/bug.h>
#include <asm/tlbflush.h>
#include <asm/bug.h>

DEFINE_SPINLOCK(hugetlb_lock);
unsigned long max_huge_pages;
unsigned long nr_huge_pages, free_huge_pages, resv_huge_pages, surplus_huge_pages;
unsigned long nr_overcommit_huge_pages;
int hugepages_treat_as_movable;
gfp_t htlb_alloc_mask = GFP_HIGHUSER;

static unsigned long nr_huge_pages_node[1], free_huge_pages_node[1], surplus_huge_pages_node[1];
static LIST_HEAD(hugepage_freelist);
// Two processors must never both instantiate the same page.
static DEFINE_MUTEX(hugetlb_instantiation_mutex);

#define persistent_huge_pages (nr_huge_pages - surplus_huge_pages)

namespace {

void clear_huge_page(struct page *page)
{
	for (unsigned i = 0; i < (1U << HUGETLB_PAGE_ORDER); i++) {
		cond_resched();
		clear_highpage(page + i);
	}
}

void copy_huge_page(struct page *dst, struct page *src)
{
	for (unsigned i = 0; i < (1U << HUGETLB_PAGE_ORDER); i++) {
		cond_resched();
		copy_highpage(dst + i, src + i);
	}
}

void enqueue_huge_page(struct page *page) __requires(hugetlb_lock)
{
	list_add(&page->lru, &hugepage_freelist);
	free_huge_pages++;
	free_huge_pages_node[0]++;
}

struct page *dequeue_huge_page(struct vm_area_struct *vma) __requires(hugetlb_lock)
{
	if (list_empty(&hugepage_freelist))
		return nullptr;
	struct page *page = list_entry(hugepage_freelist.next, struct page, lru);
	list_del(&page->lru);
	free_huge_pages--;
	free_huge_pages_node[0]--;
	if (vma && (vma->vm_flags & VM_MAYSHARE))
		resv_huge_pages--; // a shared mapping's page was reserved
	return page;
}

void update_and_free_page(struct page *page) __requires(hugetlb_lock)
{
	nr_huge_pages--;
	nr_huge_pages_node[0]--;
	for (unsigned i = 0; i < (1U << HUGETLB_PAGE_ORDER); i++)
		page[i].flags &= ~((1UL << PG_locked) | (1UL << PG_error) | (1UL << PG_referenced) |
				   (1UL << PG_dirty) | (1UL << PG_active) | (1UL << PG_reserved) |
				   (1UL << PG_private) | (1UL << PG_writeback));
	set_compound_page_dtor(page, nullptr);
	set_page_count(page, 1);
	__free_pages(page, HUGETLB_PAGE_ORDER);
}

} // namespace

// The destructor of every huge page: back to the free list, or to the page
// allocator when it was a surplus page.
static void free_huge_page(struct page *page)
{
	struct address_space *mapping = (struct address_space *)page_private(page);
	set_page_private(page, 0);
	BUG_ON(page_count(page));
	INIT_LIST_HEAD(&page->lru);
	{
		SpinGuard g(&hugetlb_lock);
		if (surplus_huge_pages_node[0]) {
			update_and_free_page(page);
			surplus_huge_pages--;
			surplus_huge_pages_node[0]--;
		} else {
			enqueue_huge_page(page);
		}
	}
	if (mapping)
		hugetlb_put_quota(mapping, 1);
}

namespace {

bool alloc_fresh_huge_page(void)
{
	struct page *page = alloc_pages(htlb_alloc_mask | __GFP_COMP | __GFP_NOWARN, HUGETLB_PAGE_ORDER);
	if (!page)
		return false;
	set_compound_page_dtor(page, free_huge_page);
	{
		SpinGuard g(&hugetlb_lock);
		nr_huge_pages++;
		nr_huge_pages_node[0]++;
	}
	put_page(page); // to the free list, through the destructor
	return true;
}

// A surplus page with no reference, or null when the overcommit allows
// none or memory has none.
struct page *alloc_buddy_huge_page(void)
{
	{
		SpinGuard g(&hugetlb_lock);
		if (surplus_huge_pages >= nr_overcommit_huge_pages)
			return nullptr;
		// Counted first, so that racing allocations see the limit.
		nr_huge_pages++;
		surplus_huge_pages++;
	}
	struct page *page = alloc_pages(htlb_alloc_mask | __GFP_COMP | __GFP_NOWARN, HUGETLB_PAGE_ORDER);
	SpinGuard g(&hugetlb_lock);
	if (page) {
		put_page_testzero(page);
		set_compound_page_dtor(page, free_huge_page);
		nr_huge_pages_node[0]++;
		surplus_huge_pages_node[0]++;
	} else {
		nr_huge_pages--;
		surplus_huge_pages--;
	}
	return page;
}

// Makes the free list hold the reservations plus delta, with surplus
// pages when it must; called and returning with hugetlb_lock held.
__no_lock_analysis int gather_surplus_pages(long delta)
{
	long needed = (long)(resv_huge_pages + delta) - (long)free_huge_pages;
	if (needed <= 0)
		return 0;
	LIST_HEAD(surplus_list);
	long allocated = 0;
	int ret = 0;
	for (;;) {
		spin_unlock(&hugetlb_lock);
		for (long i = 0; i < needed; i++) {
			struct page *page = alloc_buddy_huge_page();
			if (!page) {
				spin_lock(&hugetlb_lock);
				needed = 0; // all of them go back
				ret = -ENOMEM;
				goto free;
			}
			list_add(&page->lru, &surplus_list);
		}
		allocated += needed;
		spin_lock(&hugetlb_lock);
		needed = (long)(resv_huge_pages + delta) - (long)(free_huge_pages + allocated);
		if (needed <= 0)
			break;
	}
	needed += allocated;
free:
	while (!list_empty(&surplus_list)) {
		struct page *page = list_entry(surplus_list.next, struct page, lru);
		list_del(&page->lru);
		if (--needed >= 0) {
			enqueue_huge_page(page);
		} else {
			spin_unlock(&hugetlb_lock);
			free_huge_page(page);
			spin_lock(&hugetlb_lock);
		}
	}
	return ret;
}

void return_unused_surplus_pages(unsigned long n) __requires(hugetlb_lock)
{
	if (n > surplus_huge_pages)
		n = surplus_huge_pages;
	while (n-- && surplus_huge_pages_node[0] && !list_empty(&hugepage_freelist)) {
		struct page *page = list_entry(hugepage_freelist.next, struct page, lru);
		list_del(&page->lru);
		update_and_free_page(page);
		free_huge_pages--;
		free_huge_pages_node[0]--;
		surplus_huge_pages--;
		surplus_huge_pages_node[0]--;
	}
}

int hugetlb_acct_memory(long delta)
{
	SpinGuard g(&hugetlb_lock);
	if (delta > 0) {
		if (gather_surplus_pages(delta) < 0)
			return -ENOMEM;
		if ((unsigned long)delta > free_huge_pages) {
			return_unused_surplus_pages((unsigned long)delta);
			return -ENOMEM;
		}
	}
	resv_huge_pages += delta;
	if (delta < 0)
		return_unused_surplus_pages((unsigned long)-delta);
	return 0;
}

// Turns one page between persistent and surplus (delta -1 or +1).
int adjust_pool_surplus(int delta) __requires(hugetlb_lock)
{
	if (delta < 0 && !surplus_huge_pages_node[0])
		return 0;
	if (delta > 0 && surplus_huge_pages_node[0] >= nr_huge_pages_node[0])
		return 0;
	surplus_huge_pages += delta;
	surplus_huge_pages_node[0] += delta;
	return 1;
}

// Free pages in low memory go first: low memory is the scarcer.
void try_to_free_low(unsigned long count) __requires(hugetlb_lock)
{
	struct list_head *p, *next;
	list_for_each_safe(p, next, &hugepage_freelist) {
		if (count >= nr_huge_pages)
			return;
		struct page *page = list_entry(p, struct page, lru);
		if (PageHighMem(page))
			continue;
		list_del(&page->lru);
		update_and_free_page(page);
		free_huge_pages--;
		free_huge_pages_node[0]--;
	}
}

} // namespace

KAPI __no_lock_analysis unsigned long set_max_huge_pages(unsigned long count)
{
	spin_lock(&hugetlb_lock);
	while (surplus_huge_pages && count > persistent_huge_pages)
		if (!adjust_pool_surplus(-1))
			break;
	while (count > persistent_huge_pages) {
		spin_unlock(&hugetlb_lock);
		bool ok = alloc_fresh_huge_page();
		spin_lock(&hugetlb_lock);
		if (!ok)
			goto out;
	}
	{
		// Pages in use and reserved stay.
		unsigned long min_count = resv_huge_pages + nr_huge_pages - free_huge_pages;
		if (min_count < count)
			min_count = count;
		try_to_free_low(min_count);
		while (min_count < persistent_huge_pages) {
			struct page *page = dequeue_huge_page(nullptr);
			if (!page)
				break;
			update_and_free_page(page);
		}
		while (count < persistent_huge_pages)
			if (!adjust_pool_surplus(1))
				break;
	}
out:
	unsigned long ret = persistent_huge_pages;
	spin_unlock(&hugetlb_lock);
	return ret;
}

// ---- configuration and reports ---------------------------------------------------------

static int __init hugetlb_setup(char *s)
{
	if (sscanf(s, "%lu", &max_huge_pages) <= 0)
		max_huge_pages = 0;
	return 1;
}
__setup("hugepages=", hugetlb_setup);

static int __init hugetlb_init(void)
{
	unsigned long i;
	for (i = 0; i < max_huge_pages; i++)
		if (!alloc_fresh_huge_page())
			break;
	{
		SpinGuard g(&hugetlb_lock);
		max_huge_pages = free_huge_pages = nr_huge_pages = i;
		free_huge_pages_node[0] = nr_huge_pages_node[0] = i;
	}
	printk("Total HugeTLB memory allocated, %ld\n", (long)free_huge_pages);
	return 0;
}
module_init(hugetlb_init);

KAPI int hugetlb_sysctl_handler(struct ctl_table *table, int write, struct file *file, void *buffer, size_t *length,
				loff_t *ppos)
{
	(void)proc_doulongvec_minmax(table, write, file, buffer, length, ppos);
	max_huge_pages = set_max_huge_pages(max_huge_pages);
	return 0;
}

KAPI int hugetlb_treat_movable_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
				       size_t *length, loff_t *ppos)
{
	(void)proc_dointvec(table, write, file, buffer, length, ppos);
	htlb_alloc_mask = hugepages_treat_as_movable ? GFP_HIGHUSER_MOVABLE : GFP_HIGHUSER;
	return 0;
}

KAPI int hugetlb_overcommit_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
				    size_t *length, loff_t *ppos)
{
	SpinGuard g(&hugetlb_lock);
	(void)proc_doulongvec_minmax(table, write, file, buffer, length, ppos);
	return 0;
}

KAPI int hugetlb_report_meminfo(char *buf)
{
	return sprintf(buf,
		       "HugePages_Total: %5lu\nHugePages_Free:  %5lu\nHugePages_Rsvd:  %5lu\nHugePages_Surp:  %5lu\n"
		       "Hugepagesize:    %5lu kB\n",
		       nr_huge_pages, free_huge_pages, resv_huge_pages, surplus_huge_pages, HPAGE_SIZE / 1024);
}

KAPI int hugetlb_report_node_meminfo(int nid, char *buf)
{
	return sprintf(buf, "Node %d HugePages_Total: %5u\nNode %d HugePages_Free:  %5u\n", nid,
		       (unsigned)nr_huge_pages_node[0], nid, (unsigned)free_huge_pages_node[0]);
}

KAPI unsigned long hugetlb_total_pages(void) { return nr_huge_pages * (HPAGE_SIZE / PAGE_SIZE); }

// ---- reservations ------------------------------------------------------------------------

namespace {

// A run [from, to) of huge-page indices of a file that are reserved.
struct file_region {
	struct list_head link;
	long from;
	long to;
};

struct file_region *first_ending_at_or_after(struct list_head *head, long f)
{
	struct list_head *p;
	list_for_each(p, head) {
		struct file_region *rg = list_entry(p, struct file_region, link);
		if (f <= rg->to)
			return rg;
	}
	return nullptr;
}

// The indices of [f, t) not reserved yet. An empty record is put in place
// when none covers f, so that region_add cannot fail later.
long region_chg(struct list_head *head, long f, long t)
{
	struct file_region *rg = first_ending_at_or_after(head, f);
	if (!rg || t < rg->from) {
		struct file_region *nrg = (struct file_region *)kmalloc(sizeof(*nrg), GFP_KERNEL);
		if (!nrg)
			return -ENOMEM;
		nrg->from = nrg->to = f;
		INIT_LIST_HEAD(&nrg->link);
		list_add(&nrg->link, rg ? rg->link.prev : head->prev);
		return t - f;
	}
	if (f > rg->from)
		f = rg->from;
	long chg = t - f;
	for (struct list_head *p = &rg->link; p != head; p = p->next) {
		struct file_region *r = list_entry(p, struct file_region, link);
		if (r->from > t)
			break;
		if (r->to > t) {
			chg += r->to - t;
			t = r->to;
		}
		chg -= r->to - r->from;
	}
	return chg;
}

void region_add(struct list_head *head, long f, long t)
{
	struct file_region *rg = first_ending_at_or_after(head, f);
	if (f > rg->from)
		f = rg->from;
	// The record may reach past t itself: a range already reserved
	// is never cut by a smaller one.
	if (rg->to > t)
		t = rg->to;
	struct list_head *p = rg->link.next;
	while (p != head) {
		struct file_region *r = list_entry(p, struct file_region, link);
		if (r->from > t)
			break;
		if (r->to > t)
			t = r->to;
		p = p->next;
		list_del(&r->link);
		kfree(r);
	}
	rg->from = f;
	rg->to = t;
}

long region_truncate(struct list_head *head, long end)
{
	struct file_region *rg = first_ending_at_or_after(head, end);
	if (!rg)
		return 0;
	long chg = 0;
	struct list_head *p = &rg->link;
	if (end > rg->from) {
		chg = rg->to - end;
		rg->to = end;
		p = p->next;
	}
	while (p != head) {
		struct file_region *r = list_entry(p, struct file_region, link);
		p = p->next;
		chg += r->to - r->from;
		list_del(&r->link);
		kfree(r);
	}
	return chg;
}

} // namespace

KAPI int hugetlb_reserve_pages(struct inode *inode, long from, long to)
{
	long chg = region_chg(&inode->i_mapping->private_list, from, to);
	if (chg < 0)
		return (int)chg;
	if (hugetlb_get_quota(inode->i_mapping, chg))
		return -ENOSPC;
	int ret = hugetlb_acct_memory(chg);
	if (ret < 0) {
		hugetlb_put_quota(inode->i_mapping, chg);
		return ret;
	}
	region_add(&inode->i_mapping->private_list, from, to);
	return 0;
}

KAPI void hugetlb_unreserve_pages(struct inode *inode, long offset, long freed)
{
	long chg = region_truncate(&inode->i_mapping->private_list, offset);
	{
		SpinGuard g(&inode->i_lock);
		inode->i_blocks -= BLOCKS_PER_HUGEPAGE * freed;
	}
	hugetlb_put_quota(inode->i_mapping, chg - freed);
	(void)hugetlb_acct_memory(-(chg - freed));
}

// ---- mappings ------------------------------------------------------------------------------

static int hugetlb_vm_op_fault(struct vm_area_struct *, struct vm_fault *)
{
	BUG(); // huge-page faults go to hugetlb_fault
	return 0;
}

const struct vm_operations_struct hugetlb_vm_ops = {
	.fault = hugetlb_vm_op_fault,
};

namespace {

// A page for a fault: shared mappings use their reservation; private ones
// take quota and an unreserved free page or a surplus one. An error
// pointer carries the fault result.
struct page *alloc_huge_page(struct vm_area_struct *vma)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	struct page *page = nullptr;
	if (vma->vm_flags & VM_MAYSHARE) {
		SpinGuard g(&hugetlb_lock);
		page = dequeue_huge_page(vma);
		if (!page)
			return (struct page *)ERR_PTR(-VM_FAULT_OOM);
	} else {
		if (hugetlb_get_quota(mapping, 1))
			return (struct page *)ERR_PTR(-VM_FAULT_SIGBUS);
		{
			SpinGuard g(&hugetlb_lock);
			if (free_huge_pages > resv_huge_pages)
				page = dequeue_huge_page(vma);
		}
		if (!page)
			page = alloc_buddy_huge_page();
		if (!page) {
			hugetlb_put_quota(mapping, 1);
			return (struct page *)ERR_PTR(-VM_FAULT_OOM);
		}
	}
	set_page_count(page, 1);
	set_page_private(page, (unsigned long)mapping);
	return page;
}

pte_t make_huge_pte(struct vm_area_struct *vma, struct page *page, bool writable)
{
	pte_t entry = mk_pte(page, vma->vm_page_prot);
	entry = writable ? pte_mkwrite(pte_mkdirty(entry)) : pte_wrprotect(entry);
	return pte_mkhuge(pte_mkyoung(entry));
}

void set_huge_pte_at(pte_t *ptep, pte_t pte) { ptep->pte_low = pte.pte_low; }

// Copy on write, with the page-table lock held (dropped meanwhile).
__no_lock_analysis int hugetlb_cow(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
				   pte_t *ptep, pte_t pte)
{
	struct page *old_page = pte_page(pte);
	if (page_count(old_page) == 1) {
		// The only user: just make it writable.
		pte_t entry = pte_mkwrite(pte_mkdirty(pte));
		if (!pte_same(*ptep, entry)) {
			set_huge_pte_at(ptep, entry);
			flush_tlb_page(vma, address & HPAGE_MASK);
		}
		return 0;
	}
	get_page(old_page);
	// The allocation may sleep: not under the page-table lock.
	spin_unlock(&mm->page_table_lock);
	struct page *new_page = alloc_huge_page(vma);
	if (IS_ERR(new_page)) {
		put_page(old_page);
		spin_lock(&mm->page_table_lock);
		return (int)-PTR_ERR(new_page);
	}
	copy_huge_page(new_page, old_page);
	spin_lock(&mm->page_table_lock);
	ptep = huge_pte_offset(mm, address & HPAGE_MASK);
	if (likely(ptep && pte_same(*ptep, pte))) {
		set_huge_pte_at(ptep, make_huge_pte(vma, new_page, true));
		flush_tlb_page(vma, address & HPAGE_MASK);
		new_page = old_page; // the old page loses the entry's reference below
	}
	put_page(new_page);
	put_page(old_page);
	return 0;
}

__no_lock_analysis int hugetlb_no_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
				       pte_t *ptep, int write_access)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	struct inode *inode = mapping->host;
	unsigned long idx = ((address - vma->vm_start) >> HPAGE_SHIFT) + (vma->vm_pgoff >> HUGETLB_PAGE_ORDER);
	struct page *page;
	int ret = VM_FAULT_SIGBUS;
	for (;;) {
		page = find_lock_page(mapping, idx);
		if (page)
			break;
		if (idx >= (unsigned long)(i_size_read(inode) >> HPAGE_SHIFT))
			return VM_FAULT_SIGBUS;
		page = alloc_huge_page(vma);
		if (IS_ERR(page))
			return (int)-PTR_ERR(page);
		clear_huge_page(page);
		if (vma->vm_flags & VM_SHARED) {
			int err = add_to_page_cache(page, mapping, idx, GFP_KERNEL);
			if (err) {
				put_page(page);
				if (err == -EEXIST)
					continue;
				return VM_FAULT_SIGBUS;
			}
			SpinGuard g(&inode->i_lock);
			inode->i_blocks += BLOCKS_PER_HUGEPAGE;
		} else {
			lock_page(page);
		}
		break;
	}
	spin_lock(&mm->page_table_lock);
	bool beyond = idx >= (unsigned long)(i_size_read(inode) >> HPAGE_SHIFT);
	if (beyond || !pte_none(*ptep)) {
		ret = beyond ? VM_FAULT_SIGBUS : 0; // truncated meanwhile, or another fault was first
		spin_unlock(&mm->page_table_lock);
		unlock_page(page);
		put_page(page);
		return ret;
	}
	pte_t new_pte = make_huge_pte(vma, page, (vma->vm_flags & VM_WRITE) && (vma->vm_flags & VM_SHARED));
	set_huge_pte_at(ptep, new_pte);
	ret = 0;
	if (write_access && !(vma->vm_flags & VM_SHARED))
		ret = hugetlb_cow(mm, vma, address, ptep, new_pte);
	spin_unlock(&mm->page_table_lock);
	unlock_page(page);
	return ret;
}

} // namespace

KAPI int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, int write_access)
{
	pte_t *ptep = huge_pte_alloc(mm, address);
	if (!ptep)
		return VM_FAULT_OOM;
	MutexGuard serial(&hugetlb_instantiation_mutex);
	pte_t entry = *ptep;
	if (pte_none(entry))
		return hugetlb_no_page(mm, vma, address, ptep, write_access);
	SpinGuard g(&mm->page_table_lock);
	if (pte_same(entry, *ptep) && write_access && !pte_write(entry))
		return hugetlb_cow(mm, vma, address, ptep, entry);
	return 0;
}

KAPI int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma)
{
	bool cow = (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
	for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += HPAGE_SIZE) {
		pte_t *src_pte = huge_pte_offset(src, addr);
		if (!src_pte)
			continue;
		pte_t *dst_pte = huge_pte_alloc(dst, addr);
		if (!dst_pte)
			return -ENOMEM;
		if (dst_pte == src_pte)
			continue; // a shared page table
		SpinGuard gd(&dst->page_table_lock);
		SpinGuard gs(&src->page_table_lock);
		if (!pte_none(*src_pte)) {
			if (cow)
				ptep_set_wrprotect(src, addr, src_pte);
			pte_t entry = *src_pte;
			get_page(pte_page(entry));
			set_huge_pte_at(dst_pte, entry);
		}
	}
	return 0;
}

KAPI void __unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	WARN_ON(!is_vm_hugetlb_page(vma));
	BUG_ON(start & ~HPAGE_MASK);
	BUG_ON(end & ~HPAGE_MASK);
	// The pages are collected in batches: a page may be unmapped by several
	// address spaces at once, so nothing in the page itself can link them.
	struct page *batch[16];
	unsigned long address = start;
	while (address < end) {
		unsigned n = 0;
		unsigned long batch_start = address;
		{
			SpinGuard g(&mm->page_table_lock);
			for (; address < end && n < ARRAY_SIZE(batch); address += HPAGE_SIZE) {
				pte_t *ptep = huge_pte_offset(mm, address);
				if (!ptep || huge_pmd_unshare(mm, &address, ptep))
					continue;
				pte_t pte = ptep_get_and_clear(mm, address, ptep);
				if (pte_none(pte))
					continue;
				struct page *page = pte_page(pte);
				if (pte_dirty(pte))
					set_page_dirty(page);
				batch[n++] = page;
			}
		}
		flush_tlb_range(vma, batch_start, address);
		for (unsigned i = 0; i < n; i++)
			put_page(batch[i]);
	}
}

KAPI void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	// A failed mmap being undone has no file yet.
	if (!vma->vm_file)
		return;
	SpinGuard g(&vma->vm_file->f_mapping->i_mmap_lock);
	__unmap_hugepage_range(vma, start, end);
}

KAPI void hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address, unsigned long end,
				   pgprot_t newprot)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long start = address;
	BUG_ON(address >= end);
	{
		SpinGuard gm(&vma->vm_file->f_mapping->i_mmap_lock);
		SpinGuard g(&mm->page_table_lock);
		for (; address < end; address += HPAGE_SIZE) {
			pte_t *ptep = huge_pte_offset(mm, address);
			if (!ptep || huge_pmd_unshare(mm, &address, ptep))
				continue;
			if (!pte_none(*ptep)) {
				pte_t pte = ptep_get_and_clear(mm, address, ptep);
				set_huge_pte_at(ptep, pte_mkhuge(pte_modify(pte, newprot)));
			}
		}
	}
	flush_tlb_range(vma, start, end);
}

KAPI __no_lock_analysis int follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma,
						struct page **pages, struct vm_area_struct **vmas,
						unsigned long *position, int *length, int i, int write)
{
	unsigned long vaddr = *position;
	int remainder = *length;
	spin_lock(&mm->page_table_lock);
	while (vaddr < vma->vm_end && remainder) {
		pte_t *pte = huge_pte_offset(mm, vaddr & HPAGE_MASK);
		if (!pte || pte_none(*pte) || (write && !pte_write(*pte))) {
			spin_unlock(&mm->page_table_lock);
			int ret = hugetlb_fault(mm, vma, vaddr, write);
			spin_lock(&mm->page_table_lock);
			if (!(ret & VM_FAULT_ERROR))
				continue;
			remainder = 0;
			if (!i)
				i = -EFAULT;
			break;
		}
		unsigned long pfn_offset = (vaddr & ~HPAGE_MASK) >> PAGE_SHIFT;
		struct page *page = pte_page(*pte);
		do {
			if (pages) {
				get_page(page);
				pages[i] = page + pfn_offset;
			}
			if (vmas)
				vmas[i] = vma;
			vaddr += PAGE_SIZE;
			pfn_offset++;
			remainder--;
			i++;
		} while (vaddr < vma->vm_end && remainder && pfn_offset < (1UL << HUGETLB_PAGE_ORDER));
	}
	spin_unlock(&mm->page_table_lock);
	*length = remainder;
	*position = vaddr;
	return i;
}
