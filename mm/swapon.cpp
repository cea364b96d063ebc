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

// Brings every page of an area back. Slots are handed out only to pages
// going out through the swap cache, which page-out has yet to use, so no
// area has a slot in use here: a slot found in use means an entry was made
// that nothing can read back, and the area stays on.
int try_to_unuse(unsigned type)
{
	struct swap_info_struct *si = &swap_info[type];
	const unsigned i = find_next_to_unuse(si, 0);
	if (!i)
		return 0;
	if (signal_pending(current))
		return -EINTR;
	return -ENOMEM;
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
	destroy_swap_extents(p);
	{
		struct file *swap_file;
		unsigned short *swap_map;
		{
			MutexGuard mguard(&swapon_mutex);
			spin_lock(&swap_lock);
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
