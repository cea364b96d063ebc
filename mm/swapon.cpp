// Switching swap areas on and off: swapon reads and checks the header of a
// block device or regular file and puts the area on the priority list,
// swapoff takes it off and waits for every slot to come back, and /proc/swaps
// lists the areas. The area records themselves are mm/swapfile.cpp's.
#include <kavix/swap.h>
#include <kavix/mm.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/namei.h>
#include <kavix/blkdev.h>
#include <kavix/pagemap.h>
#include <kavix/highmem.h>
#include <kavix/capability.h>
#include <kavix/security.h>
#include <kavix/sched.h>
#include <kavix/mutex.h>
#include <kavix/vmalloc.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/syscalls.h>
#include <kavix/delay.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/rmap.h>
#include <kavix/beancounter.h>
#include <kavix/writeback.h>
#include <kavix/shmem_fs.h>
#include <asm/pgtable.h>

namespace {

DEFINE_MUTEX(swapon_mutex);

constexpr int SWAP_FLAG_PREFER = 0x8000, SWAP_FLAG_PRIO_MASK = 0x7fff, SWAP_FLAG_NOALLOC = 0x40000000;

// The next slot of an area still in use after prev, cyclically from slot
// 1; 0 when a whole lap finds none.
unsigned find_next_to_unuse(struct swap_info_struct *si, unsigned prev)
{
	const unsigned max = si->max;
	unsigned i = prev;
	for (;;) {
		if (++i >= max) {
			if (!prev)
				return 0;
			i = 1;
			prev = 0;
		}
		const unsigned count = si->swap_map[i];
		if (count && count != SWAP_MAP_BAD)
			return i;
		if (i == prev)
			return 0;
	}
}

// Where the last entry was found: slots given out together usually hold
// neighbouring pages of one area, so the next slot's entry is most often
// just after it. Starting there spares a walk of the whole area from its
// start for every page. The address space is only compared, never used.
struct unuse_cursor {
	struct mm_struct *mm;
	unsigned long addr;
};

// Puts the page back in place of the one entry of pte's table that holds
// the swap entry, if there is one between addr and end.
bool unuse_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, unsigned long end,
		     swp_entry_t entry, struct page *page, struct page_beancounter **pb,
		     unuse_cursor *cursor) __no_lock_analysis
{
	struct mm_struct *mm = vma->vm_mm;
	const pte_t swp_pte = swp_entry_to_pte(entry);
	spinlock_t *ptl;
	pte_t *first = pte_offset_map_lock(mm, pmd, addr, &ptl), *pte = first;
	bool found = false;
	do {
		if (!pte_same(*pte, swp_pte))
			continue;
		inc_mm_counter(mm, _anon_rss);
		ub_unused_privvm_sub(mm, vma, 1);
		pb_add_ref(page, mm, pb);
		get_page(page);
		set_pte_at(mm, addr, pte, pte_mkold(mk_pte(page, vma->vm_page_prot)));
		page_add_anon_rmap(page, vma, addr);
		swap_free(entry);
		activate_page(page);
		*cursor = {mm, addr + PAGE_SIZE};
		found = true;
		break;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	pte_unmap_unlock(first, ptl);
	return found;
}

bool unuse_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end, swp_entry_t entry,
		 struct page *page, struct page_beancounter **pb, unuse_cursor *cursor)
{
	pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
	do {
		const unsigned long next = pgd_addr_end(addr, end);
		pmd_t *pmd = pmd_offset(pgd, addr);
		if (pmd_none(*pmd))
			continue;
		if (unlikely(pmd_bad(*pmd))) {
			pmd_clear_bad(pmd);
			continue;
		}
		if (unuse_pte_range(vma, pmd, addr, next, entry, page, pb, cursor))
			return true;
	} while (pgd++, addr = pgd_addr_end(addr, end), addr != end);
	return false;
}

bool unuse_vma(struct vm_area_struct *vma, swp_entry_t entry, struct page *page, struct page_beancounter **pb,
	       unuse_cursor *cursor)
{
	if (page->mapping) {
		// Already anonymous: only its own address can hold the entry.
		const unsigned long addr = page_address_in_vma(page, vma);
		return addr != (unsigned long)-EFAULT && unuse_range(vma, addr, addr + PAGE_SIZE, entry, page, pb, cursor);
	}
	const unsigned long from = cursor->mm == vma->vm_mm && cursor->addr > vma->vm_start &&
						   cursor->addr < vma->vm_end
					   ? cursor->addr
					   : vma->vm_start;
	if (unuse_range(vma, from, vma->vm_end, entry, page, pb, cursor))
		return true;
	return from != vma->vm_start && unuse_range(vma, vma->vm_start, from, entry, page, pb, cursor);
}

// Replaces at most one entry of the address space with the page.
void unuse_mm(struct mm_struct *mm, swp_entry_t entry, struct page *page, struct page_beancounter **pb,
	      unuse_cursor *cursor)
{
	if (!down_read_trylock(&mm->mmap_sem)) {
		// The holder may be waiting for this very page.
		activate_page(page);
		unlock_page(page);
		down_read(&mm->mmap_sem);
		lock_page(page);
	}
	// The cursor's area first, then the others in order.
	struct vm_area_struct *hinted = nullptr;
	if (cursor->mm == mm && !page->mapping) {
		hinted = find_vma(mm, cursor->addr);
		if (hinted && hinted->anon_vma && unuse_vma(hinted, entry, page, pb, cursor)) {
			up_read(&mm->mmap_sem);
			return;
		}
	}
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		if (vma != hinted && vma->anon_vma && unuse_vma(vma, entry, page, pb, cursor))
			break;
	up_read(&mm->mmap_sem);
}

// One address space's turn for the slot; init_mm's turn searches the
// tmpfs indices, and *shmem says whether a file held the entry.
void unuse_in(struct mm_struct *mm, swp_entry_t entry, struct page *page, struct page_beancounter **pb,
	      unuse_cursor *cursor, bool *shmem)
{
	if (mm == &init_mm)
		*shmem = shmem_unuse(entry, page);
	else
		unuse_mm(mm, entry, page, pb, cursor);
}

// Offers the slot's page to every address space on init_mm's list after
// start_mm until the slot has no user besides the swap cache. Returns the
// address space to start from for the next slot (with a user held): the
// first one where the count went down, unless it went down in start_mm.
struct mm_struct *unuse_others(struct mm_struct *start_mm, unsigned short *swap_map, unsigned short start_count,
			       swp_entry_t entry, struct page *page, struct page_beancounter **pb,
			       unuse_cursor *cursor, bool *shmem) __no_lock_analysis
{
	bool set_start_mm = *swap_map >= start_count;
	struct mm_struct *new_start_mm = start_mm, *prev_mm = start_mm;
	atomic_inc(&new_start_mm->mm_users);
	atomic_inc(&prev_mm->mm_users);
	struct list_head *p = &start_mm->mmlist;
	spin_lock(&mmlist_lock);
	while (*swap_map > 1 && (p = p->next) != &start_mm->mmlist) {
		struct mm_struct *mm = list_entry(p, struct mm_struct, mmlist);
		if (atomic_inc_return(&mm->mm_users) == 1) {
			atomic_dec(&mm->mm_users); // on its way out
			continue;
		}
		spin_unlock(&mmlist_lock);
		mmput(prev_mm);
		prev_mm = mm;
		cond_resched();
		const unsigned short swcount = *swap_map;
		if (swcount > 1) {
			unuse_in(mm, entry, page, pb, cursor, shmem);
			if (set_start_mm && *swap_map < swcount) {
				mmput(new_start_mm);
				atomic_inc(&mm->mm_users);
				new_start_mm = mm;
				set_start_mm = false;
			}
		}
		spin_lock(&mmlist_lock);
	}
	spin_unlock(&mmlist_lock);
	mmput(prev_mm);
	mmput(start_mm);
	return new_start_mm;
}

// Empties init_mm's list once no area has a slot in use.
void drain_mmlist(void) __requires(swap_lock)
{
	for (unsigned i = 0; i < nr_swapfiles; i++)
		if (swap_info[i].inuse_pages)
			return;
	SpinGuard guard(&mmlist_lock);
	while (!list_empty(&init_mm.mmlist))
		list_del_init(init_mm.mmlist.next);
}

// Frees the record of an area that was not switched on.
void release_area(struct swap_info_struct *p) __excludes(swap_lock)
{
	SpinGuard guard(&swap_lock);
	p->swap_file = nullptr;
	p->swap_map = nullptr;
	p->flags = 0;
}

} // namespace

KAPI int try_to_unuse(unsigned type)
{
	struct swap_info_struct *si = &swap_info[type];
	struct mm_struct *start_mm = &init_mm;
	atomic_inc(&init_mm.mm_users);
	bool reset_overflow = false;
	int retval = 0;
	unsigned i = 0;
	unuse_cursor cursor = {};
	while ((i = find_next_to_unuse(si, i)) != 0) {
		if (signal_pending(current)) {
			retval = -EINTR;
			break;
		}
		unsigned short *swap_map = &si->swap_map[i];
		const swp_entry_t entry = swp_entry(type, i);
		struct page *page = read_swap_cache_async(entry, nullptr, 0);
		if (!page) {
			if (!*swap_map)
				continue; // freed meanwhile
			retval = -ENOMEM;
			break;
		}
		struct page_beancounter *pb = nullptr;
		if (pb_alloc_all(&pb)) {
			page_cache_release(page);
			retval = -ENOMEM;
			break;
		}
		if (atomic_read(&start_mm->mm_users) == 1) {
			mmput(start_mm);
			start_mm = &init_mm;
			atomic_inc(&init_mm.mm_users);
		}
		wait_on_page_locked(page);
		wait_on_page_writeback(page);
		lock_page(page);
		wait_on_page_writeback(page);
		if (!PageUptodate(page)) {
			unlock_page(page);
			page_cache_release(page);
			pb_free_list(&pb);
			retval = -EIO;
			break;
		}
		const unsigned short swcount = *swap_map;
		bool shmem = false;
		if (swcount > 1)
			unuse_in(start_mm, entry, page, &pb, &cursor, &shmem);
		if (*swap_map > 1)
			start_mm = unuse_others(start_mm, swap_map, swcount, entry, page, &pb, &cursor, &shmem);
		if (*swap_map == SWAP_MAP_OVERFLOW) {
			SpinGuard guard(&swap_lock);
			*swap_map = 1;
			reset_overflow = true;
		}
		// Users still out of reach find the page in the swap cache.
		if (*swap_map > 1 && PageDirty(page) && PageSwapCache(page)) {
			struct writeback_control wbc = {};
			wbc.sync_mode = WB_SYNC_NONE;
			swap_writepage(page, &wbc);
			lock_page(page);
			wait_on_page_writeback(page);
		}
		// A file that could not take the page back keeps its entry,
		// which needs the use shmem_unuse dropped; a later lap retries.
		if (PageSwapCache(page)) {
			if (shmem)
				swap_duplicate(entry);
			else
				delete_from_swap_cache(page);
		}
		SetPageDirty(page);
		unlock_page(page);
		page_cache_release(page);
		pb_free_list(&pb);
		cond_resched();
	}
	mmput(start_mm);
	if (reset_overflow) {
		printk(KERN_WARNING "swapoff: cleared swap entry overflow\n");
		swap_overflow = 0;
	}
	return retval;
}

KAPI asmlinkage long sys_swapon(const char *specialfile, int swap_flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct swap_info_struct *p;
	unsigned type;
	{
		SpinGuard guard(&swap_lock);
		for (type = 0; type < nr_swapfiles; type++)
			if (!(swap_info[type].flags & SWP_USED))
				break;
		if (type >= MAX_SWAPFILES)
			return -EPERM;
		if (type >= nr_swapfiles)
			nr_swapfiles = type + 1;
		p = &swap_info[type];
		*p = {};
		INIT_LIST_HEAD(&p->extent_list);
		p->flags = SWP_USED;
		p->next = -1;
		p->prio = (swap_flags & SWAP_FLAG_PREFER) ? (swap_flags & SWAP_FLAG_PRIO_MASK) : --least_priority;
	}
	const bool auto_prio = !(swap_flags & SWAP_FLAG_PREFER);
	struct file *swap_file = nullptr;
	struct block_device *bdev = nullptr;
	struct inode *inode = nullptr;
	struct page *page = nullptr;
	unsigned short *swap_map = nullptr;
	bool claimed = false, locked = false;
	unsigned maxpages = 0;
	int nr_extents = 0, good;
	unsigned long long span = 0;
	long error;
	char *name = getname(specialfile);
	if (IS_ERR(name)) {
		error = PTR_ERR(name);
		name = nullptr;
		goto bad_swap_2;
	}
	swap_file = filp_open(name, O_RDWR | O_LARGEFILE, 0);
	if (IS_ERR(swap_file)) {
		error = PTR_ERR(swap_file);
		swap_file = nullptr;
		goto bad_swap_2;
	}
	p->swap_file = swap_file;
	{
		struct address_space *mapping = swap_file->f_mapping;
		inode = mapping->host;
		error = -EBUSY;
		for (unsigned i = 0; i < nr_swapfiles; i++) {
			struct swap_info_struct *q = &swap_info[i];
			if (i != type && q->swap_file && q->swap_file->f_mapping == mapping)
				goto bad_swap;
		}
		error = -EINVAL;
		if (S_ISBLK(inode->i_mode)) {
			bdev = I_BDEV(inode);
			if (bd_claim(bdev, (void *)sys_swapon) < 0) {
				bdev = nullptr;
				goto bad_swap;
			}
			claimed = true;
			p->old_block_size = bdev->bd_block_size;
			error = set_blocksize(bdev, PAGE_SIZE);
			if (error < 0)
				goto bad_swap;
			p->bdev = bdev;
		} else if (S_ISREG(inode->i_mode)) {
			p->bdev = inode->i_sb->s_bdev;
			mutex_lock(&inode->i_mutex);
			locked = true;
			if (IS_SWAPFILE(inode)) {
				error = -EBUSY;
				goto bad_swap;
			}
		} else {
			goto bad_swap;
		}
		const unsigned long file_pages = (unsigned long)(i_size_read(inode) >> PAGE_SHIFT);
		if (!mapping->a_ops->readpage) {
			error = -EINVAL;
			goto bad_swap;
		}
		page = read_cache_page(mapping, 0, (filler_t *)mapping->a_ops->readpage, swap_file);
		if (IS_ERR(page)) {
			error = PTR_ERR(page);
			page = nullptr;
			goto bad_swap;
		}
		const unsigned char *header = (const unsigned char *)kmap(page);
		error = swap_header_check(header, name, file_pages, S_ISREG(inode->i_mode), &maxpages);
		if (error)
			goto bad_swap;
		p->lowest_bit = p->cluster_next = 1;
		p->highest_bit = maxpages - 1;
		swap_map = (unsigned short *)vmalloc(maxpages * sizeof(short));
		if (!swap_map) {
			error = -ENOMEM;
			goto bad_swap;
		}
		memset(swap_map, 0, maxpages * sizeof(short));
		good = swap_header_badpages(header, swap_map, maxpages);
		if (good < 0) {
			error = good;
			goto bad_swap;
		}
		p->swap_map = swap_map;
		p->max = maxpages;
		p->pages = (unsigned)good;
		error = ub_swap_init(p, maxpages);
		if (error)
			goto bad_swap;
		nr_extents = setup_swap_extents(p, &span);
		if (nr_extents < 0) {
			error = nr_extents;
			goto bad_swap;
		}
		if (!p->pages) {
			printk(KERN_WARNING "Empty swap-file\n");
			error = -EINVAL;
			goto bad_swap;
		}
	}
	{
		MutexGuard mguard(&swapon_mutex);
		SpinGuard guard(&swap_lock);
		enable_swap_info(p, p->prio, swap_flags & SWAP_FLAG_NOALLOC);
		printk(KERN_INFO "Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk\n",
		       p->pages << (PAGE_SHIFT - 10), name, p->prio, nr_extents, span << (PAGE_SHIFT - 10));
	}
	error = 0;
	goto out;
bad_swap:
	if (claimed) {
		set_blocksize(bdev, (int)p->old_block_size);
		bd_release(bdev);
	}
	destroy_swap_extents(p);
	ub_swap_fini(p);
bad_swap_2:
	release_area(p);
	if (auto_prio) {
		SpinGuard guard(&swap_lock);
		++least_priority;
	}
	vfree(swap_map);
	if (swap_file)
		filp_close(swap_file, nullptr);
out:
	if (page) {
		kunmap(page);
		page_cache_release(page);
	}
	if (name)
		putname(name);
	if (locked) {
		if (!error)
			inode->i_flags |= S_SWAPFILE;
		mutex_unlock(&inode->i_mutex);
	}
	return error;
}

KAPI asmlinkage long sys_swapoff(const char *specialfile)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	char *pathname = getname(specialfile);
	if (IS_ERR(pathname))
		return PTR_ERR(pathname);
	struct file *victim = filp_open(pathname, O_RDWR | O_LARGEFILE, 0);
	putname(pathname);
	if (IS_ERR(victim))
		return PTR_ERR(victim);
	struct address_space *mapping = victim->f_mapping;
	struct swap_info_struct *p = nullptr;
	int type;
	{
		SpinGuard guard(&swap_lock);
		for (type = swap_list.head; type >= 0; type = swap_info[type].next) {
			struct swap_info_struct *q = &swap_info[type];
			if ((q->flags & SWP_WRITEOK) == SWP_WRITEOK && q->swap_file->f_mapping == mapping) {
				p = q;
				break;
			}
		}
	}
	long err = -EINVAL;
	if (!p)
		goto out;
	if (cap_vm_enough_memory(current->mm, p->pages)) {
		err = -ENOMEM;
		goto out;
	}
	vm_acct_memory(-(long)p->pages);
	{
		SpinGuard guard(&swap_lock);
		disable_swap_info(p);
	}
	current->flags |= PF_SWAPOFF;
	err = try_to_unuse((unsigned)type);
	current->flags &= ~PF_SWAPOFF;
	if (err) {
		SpinGuard guard(&swap_lock);
		enable_swap_info(p, p->prio, p->flags & SWP_NOALLOC);
		goto out;
	}
	// Unplugs in flight still look at the area's device.
	down_write(&swap_unplug_sem);
	up_write(&swap_unplug_sem);
	destroy_swap_extents(p);
	{
		struct file *swap_file;
		unsigned short *swap_map;
		{
			MutexGuard mguard(&swapon_mutex);
			spin_lock(&swap_lock);
			drain_mmlist();
			p->highest_bit = 0;
			// Scans in progress hold on to the map.
			while (p->flags >= SWP_SCANNING) {
				spin_unlock(&swap_lock);
				schedule_timeout_uninterruptible(1);
				spin_lock(&swap_lock);
			}
			swap_file = p->swap_file;
			swap_map = p->swap_map;
			p->swap_file = nullptr;
			p->max = 0;
			p->swap_map = nullptr;
			p->flags = 0;
			spin_unlock(&swap_lock);
		}
		vfree(swap_map);
		ub_swap_fini(p);
		struct inode *inode = mapping->host;
		if (S_ISBLK(inode->i_mode)) {
			struct block_device *bdev = I_BDEV(inode);
			set_blocksize(bdev, (int)p->old_block_size);
			bd_release(bdev);
		} else {
			mutex_lock(&inode->i_mutex);
			inode->i_flags &= ~S_SWAPFILE;
			mutex_unlock(&inode->i_mutex);
		}
		filp_close(swap_file, nullptr);
	}
	err = 0;
out:
	filp_close(victim, nullptr);
	return err;
}

namespace {

// Holds swapon_mutex from start to stop.
void *swap_start(struct seq_file *, loff_t *pos)
{
	mutex_lock(&swapon_mutex);
	if (!*pos)
		return SEQ_START_TOKEN;
	loff_t l = *pos;
	for (unsigned i = 0; i < nr_swapfiles; i++) {
		struct swap_info_struct *ptr = &swap_info[i];
		if (!(ptr->flags & SWP_USED) || !ptr->swap_map)
			continue;
		if (!--l)
			return ptr;
	}
	return nullptr;
}

void *swap_next(struct seq_file *, void *v, loff_t *pos)
{
	const unsigned from = v == SEQ_START_TOKEN ? 0 : (unsigned)((struct swap_info_struct *)v - swap_info) + 1;
	for (unsigned i = from; i < nr_swapfiles; i++) {
		struct swap_info_struct *ptr = &swap_info[i];
		if (!(ptr->flags & SWP_USED) || !ptr->swap_map)
			continue;
		++*pos;
		return ptr;
	}
	return nullptr;
}

void swap_stop(struct seq_file *, void *) { mutex_unlock(&swapon_mutex); }

int swap_show(struct seq_file *swap, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(swap, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
		return 0;
	}
	const struct swap_info_struct *ptr = (const struct swap_info_struct *)v;
	struct file *file = ptr->swap_file;
	const int len = seq_path(swap, file->f_path.mnt, file->f_path.dentry, " \t\n\\");
	seq_printf(swap, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
		   S_ISBLK(file->f_mapping->host->i_mode) ? "partition" : "file\t", ptr->pages << (PAGE_SHIFT - 10),
		   ptr->inuse_pages << (PAGE_SHIFT - 10), ptr->prio);
	return 0;
}

const struct seq_operations swaps_op = {swap_start, swap_stop, swap_next, swap_show};

int swaps_open(struct inode *, struct file *file) { return seq_open(file, &swaps_op); }

const struct file_operations proc_swaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = swaps_open,
	.release = seq_release,
};

int __init procswaps_init(void)
{
	struct proc_dir_entry *entry = create_proc_entry("swaps", 0, nullptr);
	if (entry)
		entry->proc_fops = &proc_swaps_operations;
	return 0;
}

} // namespace

__initcall(procswaps_init);
