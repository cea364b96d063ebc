// Readahead: reading file pages before they are asked for. Each open file
// keeps a window (file_ra_state); a sequential reader's window grows (4x
// while small, then 2x, up to ra_pages) and the next one is started when
// the reader reaches the page carrying the readahead mark, so reading
// overlaps with consuming. Random readers get exactly what they ask for.
// Also the forced readahead of the readahead call and posix_fadvise.
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/pagevec.h>
#include <kavix/backing-dev.h>
#include <kavix/swap.h>
#include <kavix/init.h>
#include <kavix/sched.h>
#include <kavix/rcupdate.h>
#include <kavix/syscalls.h>
#include <kavix/errno.h>
#include <asm/bug.h>

// Forced readahead goes in chunks of this many pages (2 MB).
#define MAX_FORCED_RA_PAGES 512

KAPI void default_unplug_io_fn(struct backing_dev_info *, struct page *) {}

KAPI void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	ra->ra_pages = mapping->backing_dev_info->ra_pages;
	ra->prev_pos = -1;
}

KAPI unsigned long max_sane_readahead(unsigned long nr)
{
	unsigned long avail = (unsigned long)(global_page_state(NR_INACTIVE) + global_page_state(NR_FREE_PAGES));
	return nr < avail / 2 ? nr : avail / 2;
}

static inline struct page *page_cache_alloc_cold(struct address_space *mapping)
{
	return alloc_page(mapping_gfp_mask(mapping) | __GFP_COLD);
}

KAPI int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	int ret = add_to_page_cache(page, mapping, index, gfp);
	if (ret == 0)
		lru_cache_add(page);
	return ret;
}

KAPI int read_cache_pages(struct address_space *mapping, struct list_head *pages,
			  int (*filler)(void *, struct page *), void *data)
{
	while (!list_empty(pages)) {
		struct page *page = list_entry(pages->prev, struct page, lru);
		list_del(&page->lru);
		if (add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL)) {
			page_cache_release(page);
			continue;
		}
		page_cache_release(page);
		int ret = filler(data, page);
		if (unlikely(ret)) {
			put_pages_list(pages);
			return ret;
		}
	}
	return 0;
}

// Hands the allocated pages (on a list, lowest offset last) to the file
// system; I/O errors are left for the reader to meet.
static void read_pages(struct address_space *mapping, struct file *filp, struct list_head *pages, unsigned nr_pages)
{
	if (mapping->a_ops->readpages) {
		mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
		put_pages_list(pages); // what it did not take
		return;
	}
	for (unsigned i = 0; i < nr_pages; i++) {
		struct page *page = list_entry(pages->prev, struct page, lru);
		list_del(&page->lru);
		if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL))
			(void)mapping->a_ops->readpage(filp, page);
		page_cache_release(page);
	}
}

// Reads the pages of [offset, offset + nr_to_read) that are not cached; the
// page lookahead_size before the end gets the mark. Returns how many pages
// were allocated for reading.
KAPI int __do_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
				   unsigned long nr_to_read, unsigned long lookahead_size)
{
	struct inode *inode = mapping->host;
	loff_t isize = i_size_read(inode);
	if (isize == 0)
		return 0;
	unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
	LIST_HEAD(page_pool);
	int ret = 0;
	for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
		unsigned long page_offset = offset + page_idx;
		if (page_offset > end_index)
			break;
		struct page *page;
		{
			ReadIrqSaveGuard g(&mapping->tree_lock);
			page = (struct page *)radix_tree_lookup(&mapping->page_tree, page_offset);
		}
		if (page)
			continue;
		page = page_cache_alloc_cold(mapping);
		if (!page)
			break;
		page->index = page_offset;
		list_add(&page->lru, &page_pool);
		if (page_idx == nr_to_read - lookahead_size)
			SetPageReadahead(page);
		ret++;
	}
	if (ret)
		read_pages(mapping, filp, &page_pool, (unsigned)ret);
	BUG_ON(!list_empty(&page_pool));
	return ret;
}

KAPI int force_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
				   unsigned long nr_to_read)
{
	if (unlikely(!mapping->a_ops->readpage && !mapping->a_ops->readpages))
		return -EINVAL;
	int ret = 0;
	while (nr_to_read) {
		unsigned long chunk = nr_to_read < MAX_FORCED_RA_PAGES ? nr_to_read : MAX_FORCED_RA_PAGES;
		int err = __do_page_cache_readahead(mapping, filp, offset, chunk, 0);
		if (err < 0) {
			ret = err;
			break;
		}
		ret += err;
		offset += chunk;
		nr_to_read -= chunk;
	}
	return ret;
}

KAPI int do_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
				 unsigned long nr_to_read)
{
	if (bdi_read_congested(mapping->backing_dev_info))
		return -1;
	return __do_page_cache_readahead(mapping, filp, offset, nr_to_read, 0);
}

static unsigned long ra_submit(struct file_ra_state *ra, struct address_space *mapping, struct file *filp)
{
	return (unsigned long)__do_page_cache_readahead(mapping, filp, ra->start, ra->size, ra->async_size);
}

static unsigned long roundup_pow_of_two_ul(unsigned long n)
{
	unsigned long r = 1;
	while (r < n)
		r <<= 1;
	return r;
}

static unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
	unsigned long newsize = roundup_pow_of_two_ul(size);
	if (newsize <= max / 32)
		newsize *= 4;
	else if (newsize <= max / 4)
		newsize *= 2;
	else
		newsize = max;
	return newsize;
}

static unsigned long get_next_ra_size(struct file_ra_state *ra, unsigned long max)
{
	unsigned long cur = ra->size;
	unsigned long newsize = cur < max / 16 ? 4 * cur : 2 * cur;
	return newsize < max ? newsize : max;
}

static unsigned long ondemand_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
					bool hit_readahead_marker, unsigned long offset, unsigned long req_size)
{
	unsigned long max = ra->ra_pages;
	// The reader reached the mark or the end of the current window.
	if (offset && (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size)) {
		ra->start += ra->size;
		ra->size = (unsigned)get_next_ra_size(ra, max);
		ra->async_size = ra->size;
		return ra_submit(ra, mapping, filp);
	}

	unsigned long prev_offset = (unsigned long)(ra->prev_pos >> PAGE_SHIFT);
	bool sequential = offset - prev_offset <= 1UL || req_size > max;

	if (!hit_readahead_marker && !sequential)
		return (unsigned long)__do_page_cache_readahead(mapping, filp, offset, req_size, 0);

	if (hit_readahead_marker) {
		// A mark of a window this state does not know (another reader
		// of the file left it): go on from the first page not cached.
		unsigned long start;
		{
			ReadIrqSaveGuard g(&mapping->tree_lock);
			start = radix_tree_next_hole(&mapping->page_tree, offset, max + 1);
		}
		if (!start || start - offset > max)
			return 0;
		ra->start = start;
		ra->size = (unsigned)(start - offset);
		ra->size = (unsigned)get_next_ra_size(ra, max);
		ra->async_size = ra->size;
		return ra_submit(ra, mapping, filp);
	}

	ra->start = offset;
	ra->size = (unsigned)get_init_ra_size(req_size, max);
	ra->async_size = ra->size > req_size ? ra->size - (unsigned)req_size : ra->size;
	return ra_submit(ra, mapping, filp);
}

KAPI void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				   unsigned long offset, unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}

KAPI void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				    struct page *page, unsigned long offset, unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	if (PageWriteback(page))
		return;
	ClearPageReadahead(page);
	if (bdi_read_congested(mapping->backing_dev_info))
		return;
	ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}

static int __init readahead_init(void) { return bdi_init(&default_backing_dev_info); }
subsys_initcall(readahead_init);

// ---- posix_fadvise ------------------------------------------------------------------------

#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5

static long fadvise_file(struct file *file, loff_t offset, loff_t len, int advice)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	struct address_space *mapping = file->f_mapping;
	if (!mapping || len < 0)
		return -EINVAL;
	if (mapping->a_ops->get_xip_page) {
		// Such files are not cached: advice changes nothing.
		return advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE ? 0 : -EINVAL;
	}
	loff_t endbyte = offset + len;
	if (!len || endbyte < len)
		endbyte = -1;
	else
		endbyte--;
	struct backing_dev_info *bdi = mapping->backing_dev_info;

	switch (advice) {
	case POSIX_FADV_NORMAL:
		file->f_ra.ra_pages = bdi->ra_pages;
		return 0;
	case POSIX_FADV_RANDOM:
		file->f_ra.ra_pages = 0;
		return 0;
	case POSIX_FADV_SEQUENTIAL:
		file->f_ra.ra_pages = bdi->ra_pages * 2;
		return 0;
	case POSIX_FADV_WILLNEED: {
		if (!mapping->a_ops->readpage)
			return -EINVAL;
		unsigned long start_index = (unsigned long)(offset >> PAGE_SHIFT);
		unsigned long end_index = (unsigned long)(endbyte >> PAGE_SHIFT);
		unsigned long nrpages = end_index - start_index + 1;
		if (!nrpages)
			nrpages = ~0UL;
		int ret = force_page_cache_readahead(mapping, file, start_index, max_sane_readahead(nrpages));
		return ret > 0 ? 0 : ret;
	}
	case POSIX_FADV_NOREUSE:
		return 0;
	case POSIX_FADV_DONTNEED: {
		// Start writing what is dirty, so that a later call finds it
		// clean; only clean pages can be dropped now.
		if (!bdi_write_congested(bdi))
			(void)filemap_flush(mapping);
		unsigned long start_index = (unsigned long)((offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
		unsigned long end_index = (unsigned long)(endbyte >> PAGE_SHIFT);
		if (end_index >= start_index)
			invalidate_mapping_pages(mapping, start_index, end_index);
		return 0;
	}
	default:
		return -EINVAL;
	}
}

KAPI long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
	struct file *file = fget((unsigned)fd);
	if (!file)
		return -EBADF;
	long ret = fadvise_file(file, offset, len, advice);
	fput(file);
	return ret;
}

KAPI long sys_fadvise64(int fd, loff_t offset, size_t len, int advice)
{
	return sys_fadvise64_64(fd, offset, (loff_t)len, advice);
}
