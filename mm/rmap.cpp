// Reverse mapping: the map count of a page, the anonymous-memory records that
// find every area that may map an anonymous page, and the walks that test
// (page_referenced), remove (try_to_unmap) and write-protect (page_mkclean)
// all mappings of a page. File pages are found through their file's tree of
// areas, and in nonlinear areas by a walk that ages them a cluster at a time.
#include <kavix/rmap.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/fs.h>
#include <kavix/swap.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/beancounter.h>
#include <kavix/rcupdate.h>
#include <kavix/start_kernel.h>
#include <asm/tlbflush.h>
#include <asm/bug.h>
#include <kavix/printk.h>

static struct kmem_cache *anon_vma_cachep;

static inline struct anon_vma *anon_vma_alloc(void)
{
	return (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
}
static inline void anon_vma_free(struct anon_vma *anon_vma) { kmem_cache_free(anon_vma_cachep, anon_vma); }

KAPI int anon_vma_prepare(struct vm_area_struct *vma)
{
	if (likely(vma->anon_vma))
		return 0;
	struct mm_struct *mm = vma->vm_mm;
	struct anon_vma *allocated = nullptr;
	struct anon_vma *anon_vma = find_mergeable_anon_vma(vma);
	if (anon_vma) {
		spin_lock(&anon_vma->lock);
	} else {
		anon_vma = anon_vma_alloc();
		if (unlikely(!anon_vma))
			return -ENOMEM;
		allocated = anon_vma;
		spin_lock(&anon_vma->lock);
	}
	spin_lock(&mm->page_table_lock);
	if (likely(!vma->anon_vma)) {
		vma->anon_vma = anon_vma;
		list_add_tail(&vma->anon_vma_node, &anon_vma->head);
		allocated = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	spin_unlock(&anon_vma->lock);
	if (unlikely(allocated))
		anon_vma_free(allocated);
	return 0;
}

KAPI void __anon_vma_merge(struct vm_area_struct *vma, struct vm_area_struct *next)
{
	BUG_ON(vma->anon_vma != next->anon_vma);
	list_del(&next->anon_vma_node);
}

KAPI void __anon_vma_link(struct vm_area_struct *vma)
{
	struct anon_vma *anon_vma = vma->anon_vma;
	if (anon_vma)
		list_add_tail(&vma->anon_vma_node, &anon_vma->head);
}

KAPI void anon_vma_link(struct vm_area_struct *vma)
{
	struct anon_vma *anon_vma = vma->anon_vma;
	if (anon_vma) {
		SpinGuard guard(&anon_vma->lock);
		list_add_tail(&vma->anon_vma_node, &anon_vma->head);
	}
}

KAPI void anon_vma_unlink(struct vm_area_struct *vma)
{
	struct anon_vma *anon_vma = vma->anon_vma;
	if (!anon_vma)
		return;
	bool empty;
	{
		SpinGuard guard(&anon_vma->lock);
		list_del(&vma->anon_vma_node);
		empty = list_empty(&anon_vma->head);
	}
	if (empty)
		anon_vma_free(anon_vma);
}

// Run once per object: a freed record stays a valid, unlocked, empty one.
static void anon_vma_ctor(struct kmem_cache *, void *data)
{
	struct anon_vma *anon_vma = (struct anon_vma *)data;
	spin_lock_init(&anon_vma->lock);
	INIT_LIST_HEAD(&anon_vma->head);
}

KAPI void __init anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_DESTROY_BY_RCU | SLAB_PANIC | SLAB_UBC, anon_vma_ctor);
}

// Returns with the returned anon_vma's lock held: not analysed.
KAPI __no_lock_analysis struct anon_vma *page_lock_anon_vma(struct page *page)
{
	rcu_read_lock();
	unsigned long anon_mapping = (unsigned long)ACCESS_ONCE(page->mapping);
	if ((anon_mapping & PAGE_MAPPING_ANON) && page_mapcount(page)) {
		struct anon_vma *anon_vma = (struct anon_vma *)(anon_mapping - PAGE_MAPPING_ANON);
		spin_lock(&anon_vma->lock);
		return anon_vma;
	}
	rcu_read_unlock();
	return nullptr;
}

KAPI __no_lock_analysis void page_unlock_anon_vma(struct anon_vma *anon_vma)
{
	spin_unlock(&anon_vma->lock);
	rcu_read_unlock();
}

static inline unsigned long vma_address(struct page *page, struct vm_area_struct *vma)
{
	unsigned long pgoff = page->index;
	unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
	if (unlikely(address < vma->vm_start || address >= vma->vm_end))
		return -EFAULT;
	return address;
}

KAPI unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
	if (PageAnon(page)) {
		if ((struct anon_vma *)((unsigned long)page->mapping - PAGE_MAPPING_ANON) != vma->anon_vma)
			return -EFAULT;
	} else if (page->mapping && !(vma->vm_flags & VM_NONLINEAR)) {
		if (!vma->vm_file)
			return -EFAULT;
	} else {
		return -EFAULT;
	}
	return vma_address(page, vma);
}

// Returns with *ptlp held when it finds the entry: not analysed.
KAPI __no_lock_analysis pte_t *page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp)
{
	pmd_t *pmd = pmd_offset(pgd_offset(mm, address), address);
	if (!pmd_present(*pmd))
		return nullptr;
	pte_t *pte = pte_offset_map(pmd, address);
	if (!pte_present(*pte)) {
		pte_unmap(pte);
		return nullptr;
	}
	spinlock_t *ptl = pte_lockptr(mm, pmd);
	spin_lock(ptl);
	if (pte_present(*pte) && page_to_pfn(page) == pte_pfn(*pte)) {
		*ptlp = ptl;
		return pte;
	}
	pte_unmap_unlock(pte, ptl);
	return nullptr;
}

// ---- map counts -------------------------------------------------------------------

static void __page_set_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	struct anon_vma *anon_vma = vma->anon_vma;
	BUG_ON(!anon_vma);
	page->mapping = (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON);
	page->index = linear_page_index(vma, address);
	__inc_zone_state(page_zone(page), NR_ANON_PAGES);
}

KAPI void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	if (atomic_inc_and_test(&page->_mapcount))
		__page_set_anon_rmap(page, vma, address);
}

KAPI void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	BUG_ON(address < vma->vm_start || address >= vma->vm_end);
	atomic_set(&page->_mapcount, 0);
	__page_set_anon_rmap(page, vma, address);
}

KAPI void page_add_file_rmap(struct page *page)
{
	if (atomic_inc_and_test(&page->_mapcount))
		__inc_zone_state(page_zone(page), NR_FILE_MAPPED);
}

KAPI void page_remove_rmap(struct page *page, struct vm_area_struct *vma)
{
	if (!atomic_add_negative(-1, &page->_mapcount))
		return;
	if (unlikely(page_mapcount(page) < 0)) {
		printk(KERN_EMERG "Eeek! page_mapcount(page) went negative! (%d)\n", page_mapcount(page));
		printk(KERN_EMERG "  page pfn = %lx\n", page_to_pfn(page));
		printk(KERN_EMERG "  page->flags = %lx\n", page->flags);
		printk(KERN_EMERG "  page->count = %x\n", page_count(page));
		printk(KERN_EMERG "  page->mapping = %p\n", page->mapping);
		__print_symbol(KERN_EMERG "  vma->vm_ops = %s\n", (unsigned long)vma->vm_ops);
		if (vma->vm_ops) {
			__print_symbol(KERN_EMERG "  vma->vm_ops->nopage = %s\n", (unsigned long)vma->vm_ops->nopage);
			__print_symbol(KERN_EMERG "  vma->vm_ops->fault = %s\n", (unsigned long)vma->vm_ops->fault);
		}
		BUG();
	}
	clear_bit(PG_uncached, &page->flags);
	__dec_zone_state(page_zone(page), PageAnon(page) ? NR_ANON_PAGES : NR_FILE_MAPPED);
}

// ---- walks ------------------------------------------------------------------------

// The entry mapping the page in the area, locked (*ptlp), and its address;
// null when the area does not map it. Returns with the lock held: not
// analysed.
static __no_lock_analysis pte_t *page_pte_in_vma(struct page *page, struct vm_area_struct *vma,
						  unsigned long *address, spinlock_t **ptlp)
{
	*address = vma_address(page, vma);
	if (*address == (unsigned long)-EFAULT)
		return nullptr;
	return page_check_address(page, vma->vm_mm, *address, ptlp);
}

static int page_referenced_one(struct page *page, struct vm_area_struct *vma, unsigned int *mapcount)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long address;
	spinlock_t *ptl;
	pte_t *pte = page_pte_in_vma(page, vma, &address, &ptl);
	if (!pte)
		return 0;
	int referenced = 0;
	if (ptep_test_and_clear_young_raw(pte)) {
		PVOP_VCALL(pv_mmu_ops.pte_update, mm, address, &pte->pte_low);
		flush_tlb_page(vma, address);
		referenced++;
	}
	// The token holder in the middle of a fault keeps its working set.
	if (mm != current->mm && has_swap_token(mm) && rwsem_is_locked(&mm->mmap_sem))
		referenced++;
	(*mapcount)--;
	pte_unmap_unlock(pte, ptl);
	return referenced;
}

static int page_referenced_anon(struct page *page)
{
	struct anon_vma *anon_vma = page_lock_anon_vma(page);
	if (!anon_vma)
		return 0;
	int referenced = 0;
	unsigned int mapcount = (unsigned int)page_mapcount(page);
	struct vm_area_struct *vma;
	list_for_each_entry(vma, &anon_vma->head, anon_vma_node) {
		referenced += page_referenced_one(page, vma, &mapcount);
		if (!mapcount)
			break;
	}
	page_unlock_anon_vma(anon_vma);
	return referenced;
}

// The page is locked, so it cannot leave its file meanwhile; the areas
// mapping its offset are found in the file's tree.
static int page_referenced_file(struct page *page)
{
	struct address_space *mapping = page->mapping;
	BUG_ON(PageAnon(page));
	BUG_ON(!PageLocked(page));
	unsigned long pgoff = page->index;
	unsigned int mapcount = (unsigned int)page_mapcount(page);
	int referenced = 0;
	struct vm_area_struct *vma;
	struct prio_tree_iter iter;
	SpinGuard g(&mapping->i_mmap_lock);
	vma_prio_tree_foreach(vma, &iter, &mapping->i_mmap, pgoff, pgoff) {
		// A locked shared area pins the page wherever it is mapped:
		// reclaim need look no further.
		if ((vma->vm_flags & (VM_LOCKED | VM_MAYSHARE)) == (VM_LOCKED | VM_MAYSHARE)) {
			referenced++;
			break;
		}
		referenced += page_referenced_one(page, vma, &mapcount);
		if (!mapcount)
			break;
	}
	return referenced;
}

KAPI int page_referenced(struct page *page, int is_locked)
{
	int referenced = TestClearPageReferenced(page) ? 1 : 0;
	if (!page_mapped(page) || !page->mapping)
		return referenced;
	if (PageAnon(page))
		return referenced + page_referenced_anon(page);
	if (is_locked)
		return referenced + page_referenced_file(page);
	// Someone else holding the page lock is using the page.
	if (TestSetPageLocked(page))
		return referenced + 1;
	if (page->mapping) // not truncated while unlocked
		referenced += page_referenced_file(page);
	unlock_page(page);
	return referenced;
}

static int try_to_unmap_one(struct page *page, struct vm_area_struct *vma, int migration)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long address;
	spinlock_t *ptl;
	pte_t *pte = page_pte_in_vma(page, vma, &address, &ptl);
	if (!pte)
		return SWAP_AGAIN;

	int ret = SWAP_AGAIN;
	if (!migration) {
		if (vma->vm_flags & VM_LOCKED) {
			ret = SWAP_FAIL;
			goto out_unmap;
		}
		if (ptep_test_and_clear_young_raw(pte)) {
			flush_tlb_page(vma, address);
			ret = SWAP_FAIL;
			goto out_unmap;
		}
	}
	{
		pte_t pteval = ptep_get_and_clear(mm, address, pte);
		flush_tlb_page(vma, address);
		if (pte_dirty(pteval))
			set_page_dirty(page);
		update_hiwater_rss(mm);
		if (PageAnon(page)) {
			// Reclaim put it in the swap cache; migration moves
			// pages that may not be.
			if (PageSwapCache(page)) {
				const swp_entry_t entry{page_private(page)};
				swap_duplicate(entry);
				if (list_empty(&mm->mmlist)) {
					SpinGuard guard(&mmlist_lock);
					if (list_empty(&mm->mmlist))
						list_add(&mm->mmlist, &init_mm.mmlist);
				}
				set_pte_at(mm, address, pte, swp_entry_to_pte(entry));
				BUG_ON(pte_file(*pte));
			}
			dec_mm_counter(mm, _anon_rss);
		} else {
			dec_mm_counter(mm, _file_rss);
		}
		page_remove_rmap(page, vma);
		ub_unused_privvm_add(mm, vma, 1);
		if (mm->mm_ub)
			mm->mm_ub->stat_percpu[smp_processor_id()].unmap++;
		pb_remove_ref(page, mm);
		put_page(page);
	}
out_unmap:
	pte_unmap_unlock(pte, ptl);
	return ret;
}

static int try_to_unmap_anon(struct page *page, int migration)
{
	int ret = SWAP_AGAIN;
	struct anon_vma *anon_vma = page_lock_anon_vma(page);
	if (!anon_vma)
		return ret;
	struct vm_area_struct *vma;
	list_for_each_entry(vma, &anon_vma->head, anon_vma_node) {
		ret = try_to_unmap_one(page, vma, migration);
		if (ret == SWAP_FAIL || !page_mapped(page))
			break;
	}
	page_unlock_anon_vma(anon_vma);
	return ret;
}

// Reclaim of nonlinear areas works in clusters of this many bytes.
#define CLUSTER_SIZE (32 * PAGE_SIZE)
#define CLUSTER_MASK (~(CLUSTER_SIZE - 1))

// The page's own entry cannot be found in a nonlinear area, so the areas
// are aged a cluster at a time instead: idle pages of the cluster go, each
// one counting against the map count of the page that started the walk.
static void try_to_unmap_cluster(unsigned long cursor, int *mapcount, struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long address = (vma->vm_start + cursor) & CLUSTER_MASK;
	unsigned long end = address + CLUSTER_SIZE;
	if (address < vma->vm_start)
		address = vma->vm_start;
	if (end > vma->vm_end)
		end = vma->vm_end;

	pmd_t *pmd = pmd_offset(pgd_offset(mm, address), address);
	if (!pmd_present(*pmd))
		return;
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, address, &ptl);
	pte_t *first = pte;
	update_hiwater_rss(mm);
	for (; address < end; pte++, address += PAGE_SIZE) {
		if (!pte_present(*pte))
			continue;
		struct page *page = vm_normal_page(vma, address, *pte);
		// A forced write (ptrace) into a read-only shared area leaves a
		// private copy, which a file entry cannot describe: it stays.
		if (!page || PageAnon(page))
			continue;
		if (ptep_test_and_clear_young_raw(pte)) {
			flush_tlb_page(vma, address);
			continue;
		}
		pte_t pteval = ptep_get_and_clear(mm, address, pte);
		flush_tlb_page(vma, address);
		if (page->index != linear_page_index(vma, address))
			set_pte_at(mm, address, pte, pgoff_to_pte(page->index));
		if (pte_dirty(pteval))
			set_page_dirty(page);
		page_remove_rmap(page, vma);
		if (mm->mm_ub)
			mm->mm_ub->stat_percpu[smp_processor_id()].unmap++;
		pb_remove_ref(page, mm);
		ub_unused_privvm_add(mm, vma, 1);
		put_page(page);
		dec_mm_counter(mm, _file_rss);
		(*mapcount)--;
	}
	pte_unmap_unlock(first, ptl);
}

#define nonlinear_cursor(vma) ((unsigned long)(vma)->vm_private_data)
#define set_nonlinear_cursor(vma, c) ((vma)->vm_private_data = (void *)(unsigned long)(c))

// Walks every nonlinear area of the file a cluster at a time, starting where
// the last walk stopped, until as many pages went as the page had mappings
// or every area was swept once. Called and returns with i_mmap_lock held.
static int try_to_unmap_nonlinear(struct page *page, struct address_space *mapping, int migration)
{
	unsigned long max_nl_cursor = 0, max_nl_size = 0;
	struct vm_area_struct *vma;
	list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.vm_set.list) {
		if ((vma->vm_flags & VM_LOCKED) && !migration)
			continue;
		unsigned long cursor = nonlinear_cursor(vma);
		if (cursor > max_nl_cursor)
			max_nl_cursor = cursor;
		unsigned long size = vma->vm_end - vma->vm_start;
		if (size > max_nl_size)
			max_nl_size = size;
	}
	if (!max_nl_size) // only locked areas
		return SWAP_FAIL;

	int mapcount_left = page_mapcount(page);
	if (!mapcount_left)
		return SWAP_AGAIN;
	cond_resched_lock(&mapping->i_mmap_lock);

	max_nl_size = (max_nl_size + CLUSTER_SIZE - 1) & CLUSTER_MASK;
	if (!max_nl_cursor)
		max_nl_cursor = CLUSTER_SIZE;
	do {
		list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.vm_set.list) {
			if ((vma->vm_flags & VM_LOCKED) && !migration)
				continue;
			unsigned long cursor = nonlinear_cursor(vma);
			while (cursor < max_nl_cursor && cursor < vma->vm_end - vma->vm_start) {
				try_to_unmap_cluster(cursor, &mapcount_left, vma);
				cursor += CLUSTER_SIZE;
				set_nonlinear_cursor(vma, cursor);
				if (mapcount_left <= 0)
					return SWAP_AGAIN;
			}
			set_nonlinear_cursor(vma, max_nl_cursor);
		}
		cond_resched_lock(&mapping->i_mmap_lock);
		max_nl_cursor += CLUSTER_SIZE;
	} while (max_nl_cursor <= max_nl_size);

	// A full sweep: the next walk starts from the beginning.
	list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.vm_set.list)
		set_nonlinear_cursor(vma, 0);
	return SWAP_AGAIN;
}

// The areas of the file's tree that map the page's offset are searched
// first; pages in nonlinear areas are found only by the cluster walk.
static int try_to_unmap_file(struct page *page, int migration)
{
	struct address_space *mapping = page->mapping;
	unsigned long pgoff = page->index;
	int ret = SWAP_AGAIN;
	struct vm_area_struct *vma;
	struct prio_tree_iter iter;
	SpinGuard g(&mapping->i_mmap_lock);
	vma_prio_tree_foreach(vma, &iter, &mapping->i_mmap, pgoff, pgoff) {
		ret = try_to_unmap_one(page, vma, migration);
		if (ret == SWAP_FAIL || !page_mapped(page))
			return ret;
	}
	if (list_empty(&mapping->i_mmap_nonlinear))
		return ret;
	return try_to_unmap_nonlinear(page, mapping, migration);
}

KAPI int try_to_unmap(struct page *page, int migration)
{
	BUG_ON(!PageLocked(page));
	int ret = PageAnon(page) ? try_to_unmap_anon(page, migration) : try_to_unmap_file(page, migration);
	if (!page_mapped(page))
		ret = SWAP_SUCCESS;
	return ret;
}

static int page_mkclean_one(struct page *page, struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long address;
	spinlock_t *ptl;
	pte_t *pte = page_pte_in_vma(page, vma, &address, &ptl);
	if (!pte)
		return 0;
	int ret = 0;
	if (pte_dirty(*pte) || pte_write(*pte)) {
		pte_t entry = ptep_get_and_clear(mm, address, pte);
		flush_tlb_page(vma, address);
		entry = pte_wrprotect(entry);
		entry = pte_mkclean(entry);
		set_pte_at(mm, address, pte, entry);
		ret = 1;
	}
	pte_unmap_unlock(pte, ptl);
	return ret;
}

// Write-protects and cleans every shared mapping of a locked file page, so
// that the next write through one of them faults and dirties the page
// again; the count of entries that were dirty or writable.
KAPI int page_mkclean(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!page_mapped(page))
		return 0;
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		return 0; // anonymous memory is never shared this way
	unsigned long pgoff = page->index;
	int ret = 0;
	struct vm_area_struct *vma;
	struct prio_tree_iter iter;
	SpinGuard g(&mapping->i_mmap_lock);
	vma_prio_tree_foreach(vma, &iter, &mapping->i_mmap, pgoff, pgoff) {
		if (vma->vm_flags & VM_SHARED)
			ret += page_mkclean_one(page, vma);
	}
	return ret;
}
