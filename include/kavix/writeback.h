// The write-back request a page's or a mapping's writer is handed: how much
// to write, which range, and why it is asked for.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/gfp.h>

struct backing_dev_info;
struct address_space;
struct inode;
struct page;
struct super_block;
struct ctl_table;
struct file;

enum writeback_sync_modes {
	WB_SYNC_NONE = 0, // do not wait for pages already under writeback
	WB_SYNC_ALL = 1,  // wait for them
	WB_SYNC_HOLD = 2, // as none, but written inodes go back to the dirty list
};

struct writeback_control {
	struct backing_dev_info *bdi; // only this device, or null for any
	enum writeback_sync_modes sync_mode;
	unsigned long *older_than_this; // only inodes dirtied before this time
	long nr_to_write;
	long pages_skipped;
	loff_t range_start; // bytes
	loff_t range_end;
	unsigned nonblocking : 1;
	unsigned encountered_congestion : 1;
	unsigned for_kupdate : 1;
	unsigned for_reclaim : 1; // page reclaim wants the page gone
	unsigned for_writepages : 1;
	unsigned range_cyclic : 1;
};

// Tunables (vm sysctls): percentages of dirtyable memory, and intervals
// kept in jiffies.
KAPI int dirty_background_ratio;
KAPI int vm_dirty_ratio;
KAPI int dirty_writeback_interval;
KAPI int dirty_expire_interval;
KAPI int block_dump;
KAPI int laptop_mode;
KAPI int nr_pdflush_threads;

// Pages: dirtying, cleaning for I/O, the writeback state.
KAPI int __set_page_dirty_nobuffers(struct page *page);
KAPI int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);
KAPI int clear_page_dirty_for_io(struct page *page);
KAPI int test_set_page_writeback(struct page *page);
KAPI int test_clear_page_writeback(struct page *page);
KAPI void end_page_writeback(struct page *page);
KAPI int mapping_tagged(struct address_space *mapping, int tag);
#define PAGECACHE_TAG_DIRTY 0
#define PAGECACHE_TAG_WRITEBACK 1

// Writing a mapping's dirty pages.
typedef int (*writepage_t)(struct page *page, struct writeback_control *wbc, void *data);
KAPI int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
			   void *data);
KAPI int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);
KAPI int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
KAPI int write_one_page(struct page *page, int wait);

// Limits and throttling.
KAPI void get_dirty_limits(long *pbackground, long *pdirty, long *pbdi_dirty, struct backing_dev_info *bdi);
KAPI void balance_dirty_pages_ratelimited_nr(struct address_space *mapping, unsigned long nr_pages_dirtied);
static inline void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
	balance_dirty_pages_ratelimited_nr(mapping, 1);
}
KAPI void throttle_vm_writeout(gfp_t gfp_mask);
KAPI int wakeup_pdflush(long nr_pages);
KAPI void laptop_io_completion(void);
KAPI void laptop_sync_completion(void);
KAPI int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
					   size_t *length, loff_t *ppos);
KAPI int dirty_ratio_handler(struct ctl_table *table, int write, struct file *file, void *buffer, size_t *length,
			     loff_t *ppos);

// The flusher threads ("pdflush"): 0 when an idle one took the work, -1
// when none is idle.
KAPI int pdflush_operation(void (*fn)(unsigned long), unsigned long arg0);

// Inodes.
KAPI void __mark_inode_dirty(struct inode *inode, int flags);
KAPI void writeback_inodes(struct writeback_control *wbc);
KAPI void sync_sb_inodes(struct super_block *sb, struct writeback_control *wbc);
KAPI int sb_has_dirty_inodes(struct super_block *sb);
KAPI void sync_inodes_sb(struct super_block *sb, int wait);
KAPI void sync_inodes(int wait);
KAPI int write_inode_now(struct inode *inode, int sync);
KAPI int sync_inode(struct inode *inode, struct writeback_control *wbc);
#define OSYNC_METADATA 1
#define OSYNC_DATA 2
#define OSYNC_INODE 4
KAPI int generic_osync_inode(struct inode *inode, struct address_space *mapping, int what);
KAPI int writeback_acquire(struct backing_dev_info *bdi);
KAPI int writeback_in_progress(struct backing_dev_info *bdi);
KAPI void writeback_release(struct backing_dev_info *bdi);
