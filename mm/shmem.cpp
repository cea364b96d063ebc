// tmpfs file contents: pages live in the page cache, and under memory
// pressure reclaim sends them to swap; each file keeps a swap index (16
// direct entries, then index pages) with the slot of every page that is
// out. Page lookup (from the cache, from swap or a new zeroed page),
// writing a page to swap, truncation, swapoff's search of the indices,
// reading and writing, the mapping of tmpfs files, and the unlinked files
// behind shared anonymous memory are here; the file system around them is
// mm/shmem_inode.cpp.
#include <kavix/shmem_fs.h>
#include <kavix/aio.h>
#include <kavix/fs.h>
#include <kavix/pagemap.h>
#include <kavix/writeback.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/gfp.h>
#include <kavix/highmem.h>
#include <kavix/swap.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/security.h>
#include <kavix/beancounter.h>
#include <kavix/backing-dev.h>
#include <kavix/vmstat.h>
#include <asm/uaccess.h>
#include <asm/pgtable.h>
#include <asm/bug.h>

DEFINE_SPINLOCK(shmem_swaplist_lock);
LIST_HEAD(shmem_swaplist);

namespace {

// The commitment of a file: an accounted file committed its whole size at
// creation; the others commit page by page as pages appear.
int shmem_acct_size(unsigned long flags, loff_t size)
{
	if (!(flags & SHMEM_ACCOUNT))
		return 0;
	return cap_vm_enough_memory(current->mm, (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT));
}

int shmem_acct_block(unsigned long flags)
{
	return (flags & SHMEM_ACCOUNT) ? 0 : cap_vm_enough_memory(current->mm, 1);
}

void shmem_unacct_blocks(unsigned long flags, long pages)
{
	if (!(flags & SHMEM_ACCOUNT))
		vm_unacct_memory(pages);
}

// Blocks of the mount's limit go back, and the inode's sectors with them.
void shmem_free_blocks(struct inode *inode, long pages)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	if (sbinfo->max_blocks) {
		SpinGuard g(&sbinfo->stat_lock);
		sbinfo->free_blocks += pages;
		inode->i_blocks -= pages * BLOCKS_PER_PAGE;
	}
}

// One block for a page (data or index) when the mount is limited; false
// when none is left beyond `keep`.
bool shmem_take_block(struct inode *inode, unsigned long keep)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	if (!sbinfo->max_blocks)
		return true;
	SpinGuard g(&sbinfo->stat_lock);
	if (sbinfo->free_blocks <= keep)
		return false;
	sbinfo->free_blocks--;
	inode->i_blocks += BLOCKS_PER_PAGE;
	return true;
}

// ---- the index ---------------------------------------------------------------------

// Index pages are mapped only for a short look (an atomic mapping: never
// held across a sleep). Pointer pages (the top and the middles) use the
// first slot, leaves of entries the second.
unsigned long *map_dir(struct page *page) { return (unsigned long *)kmap_atomic(page, KM_USER0); }
void unmap_dir(unsigned long *dir) { kunmap_atomic(dir, KM_USER0); }

swp_entry_t *map_leaf(struct page *page) { return (swp_entry_t *)kmap_atomic(page, KM_USER1); }

void shmem_swp_unmap(struct shmem_inode_info *info, swp_entry_t *entry)
{
	if (entry < info->i_direct || entry >= info->i_direct + SHMEM_NR_DIRECT)
		kunmap_atomic((void *)((unsigned long)entry & PAGE_MASK), KM_USER1);
}

// Stores an entry and keeps the counts: swapped, the leaf's count of
// non-zero entries, and the file's resident pages.
void shmem_swp_set(struct shmem_inode_info *info, swp_entry_t *entry, unsigned long value) __requires(info->lock)
{
	const long incdec = value ? 1 : -1;
	entry->val = value;
	info->swapped += incdec;
	if (entry < info->i_direct || entry >= info->i_direct + SHMEM_NR_DIRECT) {
		struct page *leaf = kmap_atomic_to_page(entry);
		set_page_private(leaf, page_private(leaf) + incdec);
	}
	if (value)
		ub_tmpfs_respages_sub(info, 1);
	else
		ub_tmpfs_respages_inc(info);
}

// The leaf page covering index (at least SHMEM_NR_DIRECT), or null; *next
// gets the first index after what a missing page on the way covers.
struct page *shmem_leaf_page(struct shmem_inode_info *info, unsigned long index, unsigned long *next)
{
	const unsigned long rel = index - SHMEM_NR_DIRECT;
	*next = SHMEM_NR_DIRECT + (rel / ENTRIES_PER_PAGE + 1) * ENTRIES_PER_PAGE;
	if (!info->i_indirect)
		return nullptr;
	unsigned long *dir = map_dir(info->i_indirect);
	struct page *leaf;
	if (rel < ENTRIES_PER_PAGEPAGE / 2) {
		leaf = (struct page *)dir[rel / ENTRIES_PER_PAGE];
	} else {
		const unsigned long mrel = rel - ENTRIES_PER_PAGEPAGE / 2;
		struct page *middle = (struct page *)dir[ENTRIES_PER_PAGE / 2 + mrel / ENTRIES_PER_PAGEPAGE];
		unmap_dir(dir);
		if (!middle) {
			*next = SHMEM_NR_DIRECT + ENTRIES_PER_PAGEPAGE / 2 + (mrel / ENTRIES_PER_PAGEPAGE + 1) * ENTRIES_PER_PAGEPAGE;
			return nullptr;
		}
		dir = map_dir(middle);
		leaf = (struct page *)dir[(mrel / ENTRIES_PER_PAGE) % ENTRIES_PER_PAGE];
	}
	unmap_dir(dir);
	return leaf;
}

// Calls fn(index, mapped entry) for every non-zero entry in [from, to),
// leaves without entries skipped, until fn returns true; returns whether
// it did. The leaf is mapped while fn runs: fn must not sleep.
template <typename Fn>
bool shmem_walk_entries(struct shmem_inode_info *info, unsigned long from, unsigned long to, Fn fn)
{
	unsigned long i = from;
	for (; i < to && i < SHMEM_NR_DIRECT; i++)
		if (info->i_direct[i].val && fn(i, &info->i_direct[i]))
			return true;
	while (i < to) {
		unsigned long next;
		struct page *leaf = shmem_leaf_page(info, i, &next);
		if (leaf && page_private(leaf)) {
			const unsigned long base = next - ENTRIES_PER_PAGE;
			swp_entry_t *entries = map_leaf(leaf);
			for (; i < next && i < to; i++)
				if (entries[i - base].val && fn(i, &entries[i - base])) {
					kunmap_atomic(entries, KM_USER1);
					return true;
				}
			kunmap_atomic(entries, KM_USER1);
		}
		i = next;
	}
	return false;
}

struct page *shmem_dir_alloc(gfp_t gfp)
{
	struct page *page = alloc_page((gfp & ~GFP_MOVABLE_MASK) | __GFP_ZERO | __GFP_UBC);
	if (page)
		set_page_private(page, 0); // non-zero entries of a leaf
	return page;
}

void shmem_dir_free(struct page *page) { __free_page(page); }

// The entry of `index`, mapped, or null when an index page on the way is
// missing: a spare page offered by the caller is then put in its place
// (and *spare cleared), so that the caller looks again.
swp_entry_t *shmem_swp_entry(struct shmem_inode_info *info, unsigned long index, struct page **spare)
{
	if (index < SHMEM_NR_DIRECT)
		return info->i_direct + index;
	if (!info->i_indirect) {
		if (spare) {
			info->i_indirect = *spare;
			*spare = nullptr;
		}
		return nullptr;
	}
	index -= SHMEM_NR_DIRECT;
	unsigned long offset = index % ENTRIES_PER_PAGE;
	index /= ENTRIES_PER_PAGE;
	unsigned long *dir = map_dir(info->i_indirect);
	if (index >= ENTRIES_PER_PAGE / 2) {
		index -= ENTRIES_PER_PAGE / 2;
		unsigned long *slot = dir + ENTRIES_PER_PAGE / 2 + index / ENTRIES_PER_PAGE;
		index %= ENTRIES_PER_PAGE;
		struct page *middle = (struct page *)*slot;
		if (!middle) {
			if (spare) {
				*slot = (unsigned long)*spare;
				*spare = nullptr;
			}
			unmap_dir(dir);
			return nullptr;
		}
		unmap_dir(dir);
		dir = map_dir(middle);
	}
	struct page *leaf = (struct page *)dir[index];
	if (!leaf) {
		if (spare && *spare) {
			dir[index] = (unsigned long)*spare;
			*spare = nullptr;
		}
		unmap_dir(dir);
		return nullptr;
	}
	unmap_dir(dir);
	return map_leaf(leaf) + offset;
}

// The entry of `index`, set up (index pages allocated) as the mode allows,
// under info->lock (dropped around the allocation). Raising next_index
// keeps the file's shmpages charge for the indices up to `index`.
swp_entry_t *shmem_swp_alloc(struct shmem_inode_info *info, unsigned long index, enum sgp_type sgp)
	__requires(info->lock)
{
	struct inode *inode = &info->vfs_inode;
	if (sgp != SGP_WRITE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode))
		return (swp_entry_t *)ERR_PTR(-EINVAL);

	unsigned long charged = 0;
	if (index >= info->next_index) {
		charged = index - info->next_index + 1;
		if (ub_shmpages_charge(info, charged))
			return (swp_entry_t *)ERR_PTR(-ENOSPC);
	}
	struct page *spare = nullptr;
	swp_entry_t *entry;
	while (!(entry = shmem_swp_entry(info, index, &spare))) {
		if (sgp == SGP_READ) {
			// A hole read through: nothing is set up, so nothing stays charged.
			if (charged && info->next_index <= index)
				ub_shmpages_uncharge(info, charged);
			return map_leaf(ZERO_PAGE(0));
		}
		// One block stays for the data page the index is made for.
		if (!shmem_take_block(inode, 1)) {
			entry = (swp_entry_t *)ERR_PTR(-ENOSPC);
			break;
		}
		spin_unlock(&info->lock);
		spare = shmem_dir_alloc(mapping_gfp_mask(inode->i_mapping));
		spin_lock(&info->lock);
		if (!spare) {
			shmem_free_blocks(inode, 1);
			entry = (swp_entry_t *)ERR_PTR(-ENOMEM);
			break;
		}
		if (sgp != SGP_WRITE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode)) {
			entry = (swp_entry_t *)ERR_PTR(-EINVAL);
			break;
		}
		if (info->next_index <= index)
			info->next_index = index + 1;
	}
	if (spare) {
		// Another task put its page in first, or the walk failed.
		shmem_free_blocks(inode, 1);
		shmem_dir_free(spare);
	}
	if (IS_ERR(entry)) {
		if (charged && info->next_index <= index)
			ub_shmpages_uncharge(info, charged);
		return entry;
	}
	if (info->next_index <= index)
		info->next_index = index + 1;
	return entry;
}

// Collects the index pages that lie wholly inside [first, upper) and below
// `limit` on `list`, clearing their slots; returns how many.
unsigned long shmem_detach_index(struct shmem_inode_info *info, unsigned long first, unsigned long upper,
				 unsigned long limit, struct list_head *list)
{
	if (!info->i_indirect)
		return 0;
	unsigned long freed = 0;
	auto detach = [&](unsigned long *slot) {
		list_add(&((struct page *)*slot)->lru, list);
		*slot = 0;
		freed++;
	};
	unsigned long *dir = map_dir(info->i_indirect);
	for (unsigned long s = 0; s < ENTRIES_PER_PAGE / 2; s++) {
		unsigned long start = SHMEM_NR_DIRECT + s * ENTRIES_PER_PAGE;
		if (start >= limit)
			break;
		if (dir[s] && start >= first && start + ENTRIES_PER_PAGE <= upper)
			detach(&dir[s]);
	}
	for (unsigned long m = 0; m < ENTRIES_PER_PAGE / 2; m++) {
		unsigned long mstart = SHMEM_NR_DIRECT + ENTRIES_PER_PAGEPAGE / 2 + m * ENTRIES_PER_PAGEPAGE;
		if (mstart >= limit)
			break;
		unsigned long *mslot = &dir[ENTRIES_PER_PAGE / 2 + m];
		if (!*mslot || mstart + ENTRIES_PER_PAGEPAGE <= first)
			continue;
		bool whole = mstart >= first && mstart + ENTRIES_PER_PAGEPAGE <= upper;
		unsigned long *leaves = (unsigned long *)kmap_atomic((struct page *)*mslot, KM_USER1);
		for (unsigned long l = 0; l < ENTRIES_PER_PAGE; l++) {
			unsigned long start = mstart + l * ENTRIES_PER_PAGE;
			if (start >= limit && !whole)
				break;
			if (leaves[l] && (whole || (start >= first && start + ENTRIES_PER_PAGE <= upper)))
				detach(&leaves[l]);
		}
		kunmap_atomic(leaves, KM_USER1);
		if (whole)
			detach(mslot);
	}
	unmap_dir(dir);
	return freed;
}

} // namespace

// ---- counts and pages --------------------------------------------------------------

KAPI void shmem_unacct_size(unsigned long flags, loff_t size)
{
	if (flags & SHMEM_ACCOUNT)
		vm_unacct_memory((long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT));
}

KAPI void shmem_recalc_inode(struct inode *inode, unsigned long swp_freed)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	long freed = (long)(info->alloced - info->swapped - inode->i_mapping->nrpages);
	if (freed <= 0)
		return;
	info->alloced -= freed;
	shmem_unacct_blocks(info->flags, freed);
	shmem_free_blocks(inode, freed);
	if ((unsigned long)freed > swp_freed)
		ub_tmpfs_respages_sub(info, freed - swp_freed);
}

namespace {

// Clears the entry of idx, which the caller saw holding a slot under the
// lock it still holds.
void shmem_swp_clear(struct shmem_inode_info *info, unsigned long idx) __requires(info->lock)
{
	swp_entry_t *entry = shmem_swp_entry(info, idx, nullptr);
	BUG_ON(!entry || !entry->val);
	shmem_swp_set(info, entry, 0);
	shmem_swp_unmap(info, entry);
}

// The page of idx, whose entry holds swap, back from the swap cache or
// the area; entered with info->lock held, left with it dropped. 0 with
// *filepage the page (locked; a page the caller passed in is filled);
// -EAGAIN when a race means looking again from the start; else an error.
int shmem_swapin(struct shmem_inode_info *info, unsigned long idx, swp_entry_t swap, enum sgp_type sgp,
		 struct page **filepage, int *type, bool *major) __releases(info->lock) __no_lock_analysis
{
	struct inode *inode = &info->vfs_inode;
	struct page *swappage = lookup_swap_cache(swap);
	if (!swappage) {
		spin_unlock(&info->lock);
		if (!*major) {
			*major = true;
			count_vm_event(PGMAJFAULT);
			if (type)
				*type |= VM_FAULT_MAJOR;
		}
		swapin_readahead(swap, 0, nullptr);
		swappage = read_swap_cache_async(swap, nullptr, 0);
		if (!swappage) {
			int error = 0;
			spin_lock(&info->lock);
			swp_entry_t *entry = shmem_swp_alloc(info, idx, sgp);
			if (IS_ERR(entry)) {
				error = (int)PTR_ERR(entry);
			} else {
				if (entry->val == swap.val)
					error = -ENOMEM;
				shmem_swp_unmap(info, entry);
			}
			spin_unlock(&info->lock);
			return error ? error : -EAGAIN;
		}
		wait_on_page_locked(swappage);
		page_cache_release(swappage);
		return -EAGAIN;
	}
	// Only a locked swap page may leave the swap cache.
	if (TestSetPageLocked(swappage)) {
		spin_unlock(&info->lock);
		wait_on_page_locked(swappage);
		page_cache_release(swappage);
		return -EAGAIN;
	}
	if (PageWriteback(swappage)) {
		spin_unlock(&info->lock);
		wait_on_page_writeback(swappage);
		unlock_page(swappage);
		page_cache_release(swappage);
		return -EAGAIN;
	}
	if (!PageUptodate(swappage)) {
		spin_unlock(&info->lock);
		unlock_page(swappage);
		page_cache_release(swappage);
		return -EIO;
	}
	if (*filepage) {
		// readpage's page stays the file's: the contents are copied over.
		shmem_swp_clear(info, idx);
		delete_from_swap_cache(swappage);
		spin_unlock(&info->lock);
		copy_highpage(*filepage, swappage);
		unlock_page(swappage);
		page_cache_release(swappage);
		SetPageUptodate(*filepage);
		set_page_dirty(*filepage);
		swap_free(swap);
		return 0;
	}
	const int error = move_from_swap_cache(swappage, idx, inode->i_mapping);
	if (error) {
		spin_unlock(&info->lock);
		unlock_page(swappage);
		page_cache_release(swappage);
		if (error == -ENOMEM)
			congestion_wait(WRITE, HZ / 50); // let reclaim write something out
		return -EAGAIN;
	}
	info->flags |= SHMEM_PAGEIN;
	shmem_swp_clear(info, idx);
	spin_unlock(&info->lock);
	swap_free(swap);
	*filepage = swappage;
	return 0;
}

} // namespace

KAPI int shmem_getpage(struct inode *inode, unsigned long idx, struct page **pagep, enum sgp_type sgp, int *type)
{
	struct address_space *mapping = inode->i_mapping;
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct page *filepage = *pagep;
	int error = 0;
	bool major = false;

	if (idx >= SHMEM_MAX_INDEX)
		return -EFBIG;
	if (type)
		*type = 0;
repeat:
	if (!filepage)
		filepage = find_lock_page(mapping, idx);
	if (filepage && PageUptodate(filepage))
		goto done;
	if (sgp == SGP_QUICK)
		goto failed;

	{
		spin_lock(&info->lock);
		shmem_recalc_inode(inode, 0);
		swp_entry_t *entry = shmem_swp_alloc(info, idx, sgp);
		if (IS_ERR(entry)) {
			spin_unlock(&info->lock);
			error = (int)PTR_ERR(entry);
			goto failed;
		}
		swp_entry_t swap = *entry;
		shmem_swp_unmap(info, entry);
		if (swap.val) {
			error = shmem_swapin(info, idx, swap, sgp, &filepage, type, &major);
			if (error == -EAGAIN)
				goto repeat;
			if (error)
				goto failed;
			goto done;
		}
		if (sgp == SGP_READ && !filepage) {
			filepage = find_get_page(mapping, idx);
			if (filepage && (!PageUptodate(filepage) || !trylock_page(filepage))) {
				spin_unlock(&info->lock);
				// Being filled by its maker: wait for the lock, look again.
				lock_page(filepage);
				unlock_page(filepage);
				put_page(filepage);
				filepage = nullptr;
				goto repeat;
			}
			spin_unlock(&info->lock);
			goto done_or_hole;
		}

		// A new page: a block of the limit and the commitment first.
		if (!shmem_take_block(inode, 0)) {
			spin_unlock(&info->lock);
			error = -ENOSPC;
			goto failed;
		}
		if (shmem_acct_block(info->flags)) {
			shmem_free_blocks(inode, 1);
			spin_unlock(&info->lock);
			error = -ENOSPC;
			goto failed;
		}
		if (!filepage) {
			spin_unlock(&info->lock);
			filepage = alloc_page(mapping_gfp_mask(mapping));
			if (!filepage) {
				shmem_unacct_blocks(info->flags, 1);
				shmem_free_blocks(inode, 1);
				error = -ENOMEM;
				goto failed;
			}
			spin_lock(&info->lock);
			entry = shmem_swp_alloc(info, idx, sgp);
			if (IS_ERR(entry)) {
				error = (int)PTR_ERR(entry);
			} else {
				swap = *entry;
				shmem_swp_unmap(info, entry);
			}
			if (error || swap.val || add_to_page_cache_lru(filepage, mapping, idx, GFP_ATOMIC)) {
				spin_unlock(&info->lock);
				put_page(filepage);
				shmem_unacct_blocks(info->flags, 1);
				shmem_free_blocks(inode, 1);
				filepage = nullptr;
				if (error)
					goto failed;
				goto repeat;
			}
			info->flags |= SHMEM_PAGEIN;
		}
		info->alloced++;
		spin_unlock(&info->lock);
		clear_highpage(filepage);
		SetPageUptodate(filepage);
		ub_tmpfs_respages_inc(info);
	}
done:
	if (*pagep != filepage) {
		*pagep = filepage;
		if (sgp != SGP_FAULT)
			unlock_page(filepage);
	}
	return 0;
done_or_hole:
	// Read mode: the page, unlocked, or null for a hole.
	if (filepage)
		unlock_page(filepage);
	*pagep = filepage;
	return 0;
failed:
	if (filepage && *pagep != filepage) {
		unlock_page(filepage);
		put_page(filepage);
	}
	return error;
}

// ---- truncation -----------------------------------------------------------------------

KAPI void shmem_truncate_range(struct inode *inode, loff_t start, loff_t end)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
	unsigned long idx = (unsigned long)((start + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (idx >= info->next_index)
		return;

	LIST_HEAD(pages_to_free);
	unsigned long limit, upper, nr_freed, nr_swaps_freed = 0;
	bool punch_hole;
	{
		SpinGuard g(&info->lock);
		info->flags |= SHMEM_TRUNCATE;
		if (end == (loff_t)-1) {
			ub_shmpages_uncharge(info, info->next_index - idx);
			limit = info->next_index;
			upper = SHMEM_MAX_INDEX;
			info->next_index = idx;
			punch_hole = false;
		} else {
			loff_t size = i_size_read(inode);
			if (end + 1 >= size) { // a little more may go
				limit = (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
				upper = SHMEM_MAX_INDEX;
			} else {
				limit = (unsigned long)((end + 1) >> PAGE_SHIFT);
				upper = limit;
			}
			punch_hole = true;
		}
		// The slots go before the index pages that name them.
		shmem_walk_entries(info, idx, limit, [&](unsigned long, swp_entry_t *e) {
			free_swap_and_cache(*e);
			e->val = 0;
			if (e < info->i_direct || e >= info->i_direct + SHMEM_NR_DIRECT) {
				struct page *leaf = kmap_atomic_to_page(e);
				set_page_private(leaf, page_private(leaf) - 1);
			}
			nr_swaps_freed++;
			return false;
		});
		info->swapped -= nr_swaps_freed;
		if (!punch_hole && idx <= SHMEM_NR_DIRECT && info->i_indirect) {
			// Everything from the direct part on goes: the whole index.
			shmem_detach_index(info, 0, SHMEM_MAX_INDEX, SHMEM_MAX_INDEX, &pages_to_free);
			list_add(&info->i_indirect->lru, &pages_to_free);
			info->i_indirect = nullptr;
		} else {
			shmem_detach_index(info, idx, upper, limit, &pages_to_free);
		}
	}
	nr_freed = 0;
	for (struct list_head *p = pages_to_free.next; p != &pages_to_free; p = p->next)
		nr_freed++;

	// A fault may have brought a page back while the index was cut.
	if (inode->i_mapping->nrpages && (info->flags & SHMEM_PAGEIN))
		truncate_inode_pages_range(inode->i_mapping, (loff_t)idx << PAGE_SHIFT,
					   punch_hole ? ((loff_t)limit << PAGE_SHIFT) - 1 : (loff_t)-1);

	{
		SpinGuard g(&info->lock);
		info->flags &= ~SHMEM_TRUNCATE;
		shmem_free_blocks(inode, (long)nr_freed);
		shmem_recalc_inode(inode, nr_swaps_freed);
	}
	unsigned long n = 0;
	while (!list_empty(&pages_to_free)) {
		struct page *page = list_entry(pages_to_free.next, struct page, lru);
		list_del(&page->lru);
		shmem_dir_free(page);
		if (!(++n % 64))
			cond_resched();
	}
}

KAPI void shmem_truncate(struct inode *inode) { shmem_truncate_range(inode, i_size_read(inode), (loff_t)-1); }

// ---- swap ---------------------------------------------------------------------------------

KAPI int shmem_writepage(struct page *page, struct writeback_control *wbc)
{
	BUG_ON(!PageLocked(page));
	if (!wbc->for_reclaim) {
		set_page_dirty(page);
		unlock_page(page);
		return 0;
	}
	BUG_ON(page_mapped(page));
	const unsigned long index = page->index;
	struct inode *inode = page->mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	if (info->flags & SHMEM_LOCKED)
		goto redirty;
	{
		const swp_entry_t swap = get_swap_page(info->shmi_ub);
		if (!swap.val)
			goto redirty;
		bool moved = false;
		{
			SpinGuard g(&info->lock);
			shmem_recalc_inode(inode, 0);
			if (index < info->next_index) {
				swp_entry_t *entry = shmem_swp_entry(info, index, nullptr);
				BUG_ON(!entry);
				BUG_ON(entry->val);
				if (!move_to_swap_cache(page, swap)) {
					shmem_swp_set(info, entry, swap.val);
					moved = true;
				}
				shmem_swp_unmap(info, entry);
			} else {
				// Only a truncation running drops next_index below a
				// cached page.
				BUG_ON(!(info->flags & SHMEM_TRUNCATE));
			}
		}
		if (moved) {
			if (list_empty(&info->swaplist)) {
				SpinGuard g(&shmem_swaplist_lock);
				// Move, not add: another write-out may have won.
				list_move_tail(&info->swaplist, &shmem_swaplist);
			}
			unlock_page(page);
			return 0;
		}
		swap_free(swap);
	}
redirty:
	set_page_dirty(page);
	return AOP_WRITEPAGE_ACTIVATE; // the page stays locked
}

KAPI int shmem_insertpage(struct inode *inode, unsigned long index, swp_entry_t swap)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	{
		SpinGuard g(&info->lock);
		shmem_recalc_inode(inode, 0);
		swp_entry_t *entry = shmem_swp_alloc(info, index, SGP_WRITE);
		if (IS_ERR(entry))
			return (int)PTR_ERR(entry);
		if (entry->val) {
			shmem_swp_unmap(info, entry);
			return -EBUSY;
		}
		if (!swap_duplicate(swap)) {
			shmem_swp_unmap(info, entry);
			return -EINVAL;
		}
		info->alloced++;
		// Stored as resident first: shmem_swp_set counts it out again.
		ub_tmpfs_respages_inc(info);
		inode->i_blocks += BLOCKS_PER_PAGE;
		shmem_swp_set(info, entry, swap.val);
		shmem_swp_unmap(info, entry);
	}
	if (list_empty(&info->swaplist)) {
		SpinGuard g(&shmem_swaplist_lock);
		list_move_tail(&info->swaplist, &shmem_swaplist);
	}
	return 0;
}

namespace {

// Puts the page of entry back into info's file if the file holds the
// entry; true when it does. The slot use of the index goes either way.
bool shmem_unuse_inode(struct shmem_inode_info *info, swp_entry_t entry, struct page *page)
	__requires(shmem_swaplist_lock)
{
	SpinGuard g(&info->lock);
	// The walk runs under info->lock, which the analysis cannot follow
	// into the callback.
	return shmem_walk_entries(info, 0, info->next_index, [&](unsigned long idx, swp_entry_t *e) __no_lock_analysis {
		if (e->val != entry.val)
			return false;
		if (!move_from_swap_cache(page, idx, info->vfs_inode.i_mapping)) {
			info->flags |= SHMEM_PAGEIN;
			shmem_swp_set(info, e, 0);
		}
		// Otherwise the entry stays and swapoff gives the slot its use
		// back, to try again on a later lap.
		swap_free(entry);
		return true;
	});
}

} // namespace

KAPI int shmem_unuse(swp_entry_t entry, struct page *page)
{
	SpinGuard g(&shmem_swaplist_lock);
	struct list_head *p, *next;
	list_for_each_safe(p, next, &shmem_swaplist) {
		struct shmem_inode_info *info = list_entry(p, struct shmem_inode_info, swaplist);
		if (!info->swapped) {
			SpinGuard ig(&info->lock);
			if (!info->swapped)
				list_del_init(&info->swaplist);
			continue;
		}
		if (shmem_unuse_inode(info, entry, page)) {
			// The next slot most likely belongs to this file too.
			list_move_tail(&shmem_swaplist, &info->swaplist);
			return 1;
		}
	}
	return 0;
}

// ---- reading, writing, mapping --------------------------------------------------------

KAPI int shmem_readpage(struct file *file, struct page *page)
{
	struct inode *inode = page->mapping->host;
	int error = shmem_getpage(inode, page->index, &page, SGP_CACHE, nullptr);
	unlock_page(page);
	return error;
}

KAPI int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			   unsigned flags, struct page **pagep, void **fsdata)
{
	*pagep = nullptr;
	return shmem_getpage(mapping->host, (unsigned long)(pos >> PAGE_SHIFT), pagep, SGP_WRITE, nullptr);
}

KAPI int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			 unsigned copied, struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	if (pos + copied > inode->i_size)
		i_size_write(inode, pos + copied);
	set_page_dirty(page);
	put_page(page);
	return (int)copied;
}

KAPI ssize_t shmem_file_read(struct file *filp, char *buf, size_t count, loff_t *ppos)
{
	if ((ssize_t)count < 0)
		return -EINVAL;
	if (!access_ok(VERIFY_WRITE, buf, count))
		return -EFAULT;
	struct inode *inode = filp->f_path.dentry->d_inode;
	loff_t pos = *ppos;
	size_t done = 0;
	int error = 0;
	while (done < count) {
		unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
		unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
		if (pos >= i_size_read(inode))
			break;
		struct page *page = nullptr;
		error = shmem_getpage(inode, index, &page, SGP_READ, nullptr);
		if (error) {
			if (error == -EINVAL) // truncated under us: end of file
				error = 0;
			break;
		}
		// The size again: the file may have shrunk meanwhile.
		loff_t isize = i_size_read(inode);
		if (pos >= isize) {
			if (page)
				put_page(page);
			break;
		}
		size_t nr = PAGE_SIZE - offset;
		if ((loff_t)nr > isize - pos)
			nr = (size_t)(isize - pos);
		if (nr > count - done)
			nr = count - done;
		if (page && !offset)
			mark_page_accessed(page);
		unsigned long left = copy_page_to_user(page, offset, buf + done, nr);
		if (page)
			put_page(page);
		nr -= left;
		done += nr;
		pos += nr;
		if (left) {
			error = -EFAULT;
			break;
		}
	}
	*ppos = pos;
	if (!(filp->f_flags & O_NOATIME))
		touch_atime(filp->f_path.mnt, filp->f_path.dentry);
	return done ? (ssize_t)done : error;
}

KAPI ssize_t shmem_file_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	if ((ssize_t)count < 0)
		return -EINVAL;
	if (!access_ok(VERIFY_READ, buf, count))
		return -EFAULT;
	// The common page-cache writer under the inode's mutex: size limits,
	// append, set-id bits, times, then shmem_write_begin/shmem_write_end
	// page by page.
	struct iovec iov = {(void *)buf, count};
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = *ppos;
	kiocb.ki_left = count;
	ssize_t ret = generic_file_aio_write(&kiocb, &iov, 1, *ppos);
	*ppos = kiocb.ki_pos;
	return ret;
}

KAPI int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct inode *inode = vma->vm_file->f_path.dentry->d_inode;
	if (((loff_t)vmf->pgoff << PAGE_SHIFT) >= i_size_read(inode))
		return VM_FAULT_SIGBUS;
	int ret = 0;
	int error = shmem_getpage(inode, vmf->pgoff, &vmf->page, SGP_FAULT, &ret);
	if (error)
		return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
	mark_page_accessed(vmf->page);
	return ret | VM_FAULT_LOCKED;
}

const struct vm_operations_struct shmem_vm_ops = {
	.fault = shmem_fault,
};

KAPI int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(file->f_path.mnt, file->f_path.dentry);
	vma->vm_ops = &shmem_vm_ops;
	vma->vm_flags |= VM_CAN_NONLINEAR;
	return 0;
}

KAPI int is_shmem_mapping(struct address_space *mapping) { return mapping && mapping->a_ops == &shmem_aops; }

// ---- unlinked files ---------------------------------------------------------------------

KAPI struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	struct vfsmount *mnt = get_exec_env()->shmem_mount;
	if (!mnt)
		return (struct file *)ERR_PTR(-ENOENT);
	if (IS_ERR(mnt))
		return (struct file *)mnt;
	if (size < 0 || (unsigned long long)size > SHMEM_MAX_BYTES)
		return (struct file *)ERR_PTR(-EINVAL);
	if (shmem_acct_size(flags, size))
		return (struct file *)ERR_PTR(-ENOMEM);

	int error = -ENOMEM;
	struct dentry *root = mnt->mnt_root;
	struct qstr this_name;
	this_name.name = (const unsigned char *)name;
	this_name.len = strlen(name);
	this_name.hash = 0; // never hashed: the file has no name to look up
	struct dentry *dentry = d_alloc(root, &this_name);
	struct file *file = nullptr;
	struct inode *inode;
	if (!dentry)
		goto put_memory;
	error = -ENFILE;
	file = get_empty_filp();
	if (!file)
		goto put_dentry;
	error = -ENOSPC;
	inode = shmem_get_inode(root->d_sb, S_IFREG | S_IRWXUGO, 0);
	if (!inode)
		goto close_file;
	SHMEM_I(inode)->flags = flags & SHMEM_ACCOUNT;
	d_instantiate(dentry, inode);
	inode->i_size = size;
	inode->i_nlink = 0; // unlinked from the start
	init_file(file, mnt, dentry, FMODE_WRITE | FMODE_READ, &shmem_file_operations);
	if (size) {
		// Charges the file's shmpages for the whole size at once.
		struct shmem_inode_info *info = SHMEM_I(inode);
		spin_lock(&info->lock);
		swp_entry_t *entry = shmem_swp_alloc(info, (unsigned long)((size - 1) >> PAGE_SHIFT), SGP_CACHE);
		if (!IS_ERR(entry))
			shmem_swp_unmap(info, entry);
		spin_unlock(&info->lock);
		if (IS_ERR(entry)) {
			fput(file); // gives back the commitment as the inode goes
			return (struct file *)entry;
		}
	}
	return file;

close_file:
	put_filp(file);
put_dentry:
	dput(dentry);
put_memory:
	shmem_unacct_size(flags, size);
	return (struct file *)ERR_PTR(error);
}

KAPI int shmem_zero_setup(struct vm_area_struct *vma)
{
	loff_t size = vma->vm_end - vma->vm_start;
	struct file *file = shmem_file_setup("dev/zero", size, vma->vm_flags);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (vma->vm_file)
		fput(vma->vm_file);
	else if (vma->vm_flags & VM_WRITE)
		// Counted in the file's shmpages from now on.
		__ub_unused_privvm_dec(vma->vm_mm, (long)(size >> PAGE_SHIFT));
	vma->vm_file = file;
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

KAPI int shmem_lock(struct file *file, int lock, struct user_struct *user)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	struct shmem_inode_info *info = SHMEM_I(inode);
	loff_t size = i_size_read(inode);
	// The inode's beancounter pays locked pages as well as the user's
	// locked-memory allowance.
	unsigned long charge = PAGE_ALIGN((unsigned long)size);
	SpinGuard g(&info->lock);
	if (lock && !(info->flags & SHMEM_LOCKED)) {
		if (ub_lockedshm_charge(info, charge))
			return -ENOMEM;
		if (!user_shm_lock((size_t)size, user)) {
			ub_lockedshm_uncharge(info, charge);
			return -ENOMEM;
		}
		info->flags |= SHMEM_LOCKED;
	}
	if (!lock && (info->flags & SHMEM_LOCKED) && user) {
		ub_lockedshm_uncharge(info, charge);
		user_shm_unlock((size_t)size, user);
		info->flags &= ~SHMEM_LOCKED;
	}
	return 0;
}
