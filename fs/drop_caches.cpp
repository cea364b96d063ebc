// vm.drop_caches: writing 1 frees clean page cache, 2 the unused dentries
// and inodes, 3 both. Reads show the last value written.
#include <kavix/sysctl.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/gfp.h>
#include <kavix/pagemap.h>

int sysctl_drop_caches;

// Clean, unmapped, unlocked pages only: nothing that is not elsewhere too
// (on disk, or zeros) goes.
static void drop_pagecache_sb(struct super_block *sb)
{
	SpinGuard g(&inode_lock);
	for (struct inode *inode : list_range<struct inode, &inode::i_sb_list>(&sb->s_inodes)) {
		if (inode->i_state & (I_FREEING | I_WILL_FREE))
			continue;
		__invalidate_mapping_pages(inode->i_mapping, 0, ~0UL, true);
	}
}

static __no_lock_analysis void drop_pagecache(void)
{
	spin_lock(&sb_lock);
restart:
	for (struct list_head *pos = super_blocks.next; pos != &super_blocks; pos = pos->next) {
		struct super_block *sb = list_entry(pos, struct super_block, s_list);
		sb->s_count++;
		spin_unlock(&sb_lock);
		down_read(&sb->s_umount);
		if (sb->s_root)
			drop_pagecache_sb(sb);
		up_read(&sb->s_umount);
		spin_lock(&sb_lock);
		if (__put_super_and_need_restart(sb))
			goto restart;
	}
	spin_unlock(&sb_lock);
}

static void drop_slab(void)
{
	// Bounded: entries still in use stay counted as unused candidates.
	for (int pass = 0; pass < 16; pass++) {
		int left = shrink_dcache_memory(1000, GFP_KERNEL);
		left += shrink_icache_memory(1000, GFP_KERNEL);
		if (left <= 10)
			break;
	}
}

KAPI int drop_caches_sysctl_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
				    size_t *length, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, file, buffer, length, ppos);
	if (ret || !write)
		return ret;
	if (sysctl_drop_caches & 1)
		drop_pagecache();
	if (sysctl_drop_caches & 2)
		drop_slab();
	return 0;
}
