// Dirty pages and their writeback on a file whose device counts dirty pages
// and whose writepage records what it is asked to write: the dirty and
// writeback counts through dirtying, writing and truncation, errors kept
// for the next wait, cyclic writeback resuming where it stopped, the dirty
// limits' floors, the dirty inode lists of a super block and the write of
// an inode, the task's written and cancelled bytes, its share of recent
// dirtying in its limit, and work handed to a flusher thread.
#include <kavix/selftest.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/writeback.h>
#include <kavix/backing-dev.h>
#include <kavix/completion.h>
#include <kavix/sched.h>
#include <kavix/jiffies.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/kthread.h>
#include <kavix/beancounter.h>
#include <kavix/cpumask.h>
#include <kavix/err.h>
#include "vmstat_fold.h"

namespace {

struct fixture {
	struct super_block sb;
	struct inode inode;
	unsigned long written[64];
	unsigned nr_written;
	int fail_index; // writepage of this page fails
	int fail_error;
	int inode_writes;
};
struct fixture fx;

// Written at once: the I/O ends before writepage returns.
int recording_writepage(struct page *page, struct writeback_control *wbc)
{
	if (fx.nr_written < ARRAY_SIZE(fx.written))
		fx.written[fx.nr_written] = page->index;
	fx.nr_written++;
	if ((int)page->index == fx.fail_index) {
		if (fx.fail_error == AOP_WRITEPAGE_ACTIVATE) {
			set_page_dirty(page);
			return AOP_WRITEPAGE_ACTIVATE; // still locked
		}
		set_page_dirty(page);
		unlock_page(page);
		return fx.fail_error;
	}
	test_set_page_writeback(page);
	unlock_page(page);
	end_page_writeback(page);
	return 0;
}

int recording_write_inode(struct inode *, int)
{
	fx.inode_writes++;
	return 0;
}

const struct address_space_operations wb_aops = {.writepage = recording_writepage};
const struct super_operations wb_sops = {.write_inode = recording_write_inode};
struct file_system_type wb_fs_type = {.name = "wbtest"};
struct backing_dev_info wb_bdi = {0, 0, 0, nullptr, 0};

struct address_space *setup(void)
{
	memset(&fx.sb, 0, sizeof(fx.sb));
	INIT_LIST_HEAD(&fx.sb.s_dirty);
	INIT_LIST_HEAD(&fx.sb.s_io);
	INIT_LIST_HEAD(&fx.sb.s_more_io);
	INIT_LIST_HEAD(&fx.sb.s_inodes);
	fx.sb.s_op = &wb_sops;
	fx.sb.s_type = &wb_fs_type;
	strcpy(fx.sb.s_id, "wbtest");
	inode_init_once(&fx.inode);
	struct address_space *mapping = &fx.inode.i_data;
	fx.inode.i_sb = &fx.sb;
	fx.inode.i_ino = 0x7fff0001;
	fx.inode.i_mapping = mapping;
	fx.inode.i_mode = S_IFREG;
	atomic_set(&fx.inode.i_count, 1); // ours, for good
	mapping->host = &fx.inode;
	mapping->a_ops = &wb_aops;
	mapping->backing_dev_info = &wb_bdi;
	mapping->flags = GFP_HIGHUSER;
	fx.inode.i_size = 64 * PAGE_SIZE;
	fx.fail_index = -1;
	return mapping;
}

bool add_pages(struct selftest_ctx *__kt, struct address_space *mapping, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++) {
		struct page *page = alloc_page(GFP_HIGHUSER);
		if (!page)
			return false;
		KT_EXPECT_EQ(add_to_page_cache(page, mapping, i, GFP_KERNEL), 0);
		SetPageUptodate(page);
		unlock_page(page);
		put_page(page);
	}
	return true;
}

void dirty(struct address_space *mapping, unsigned long index)
{
	struct page *page = find_lock_page(mapping, index);
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
}

template <unsigned N> bool written_exactly(const unsigned long (&want)[N])
{
	bool ok = fx.nr_written == N;
	for (unsigned i = 0; ok && i < N; i++)
		ok = fx.written[i] == want[i];
	fx.nr_written = 0;
	return ok;
}

template <unsigned N> void dirty_all(struct address_space *mapping, const unsigned long (&indexes)[N])
{
	for (unsigned i = 0; i < N; i++)
		dirty(mapping, indexes[i]);
}

long dirty_pages(void)
{
	kt_fold_vm_stats();
	return atomic_read(&vm_stat[NR_FILE_DIRTY]);
}
long writeback_pages(void)
{
	kt_fold_vm_stats();
	return atomic_read(&vm_stat[NR_WRITEBACK]);
}

struct completion flusher_done;
struct task_struct *flusher;
unsigned long flusher_flags;

void flusher_work(unsigned long arg)
{
	flusher = current;
	flusher_flags = current->flags;
	complete((struct completion *)arg);
}

// The device limit of a thread that dirtied nothing.
struct limit_probe {
	struct completion done;
	long bdi_limit;
};

int probe_limit(void *arg)
{
	struct limit_probe *p = (struct limit_probe *)arg;
	long bg, dirty;
	get_dirty_limits(&bg, &dirty, &p->bdi_limit, &wb_bdi);
	complete(&p->done);
	return 0;
}

u64 bc_cancelled(void)
{
	struct user_beancounter *ub = top_beancounter(get_exec_ub());
	u64 sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += ub->stat_percpu[cpu].bytes_cancelled;
	return sum;
}

} // namespace

KSELFTEST_THREADS(writeback)
{
	KT_EXPECT_EQ(bdi_init(&wb_bdi), 0);
	struct address_space *mapping = setup();
	if (!add_pages(__kt, mapping, 8))
		return;
	const long dirty0 = dirty_pages(), wb0 = writeback_pages();
	const long bdi0 = bdi_stat(&wb_bdi, BDI_RECLAIMABLE);

	// Dirtying counts each page once and tags it; the inode is dirty for
	// its pages (it is not hashed, so it is on no super block list).
	const u64 written0 = current->ioac.write_bytes;
	dirty_all(mapping, {5, 1, 3});
	dirty(mapping, 3);
	KT_EXPECT_EQ(dirty_pages() - dirty0, 3);
	KT_EXPECT_EQ(current->ioac.write_bytes - written0, 3 * PAGE_SIZE);
	KT_EXPECT_EQ(bdi_stat(&wb_bdi, BDI_RECLAIMABLE) - bdi0, 3);
	KT_EXPECT(mapping_tagged(mapping, PAGECACHE_TAG_DIRTY));
	KT_EXPECT(fx.inode.i_state & I_DIRTY_PAGES);
	KT_EXPECT(list_empty(&fx.sb.s_dirty));

	// Writing the file writes exactly the dirty pages, in order; the
	// counts go back and no tag is left.
	KT_EXPECT_EQ(filemap_write_and_wait(mapping), 0);
	KT_EXPECT(written_exactly({1, 3, 5}));
	KT_EXPECT_EQ(dirty_pages(), dirty0);
	KT_EXPECT_EQ(writeback_pages(), wb0);
	KT_EXPECT_EQ(bdi_stat(&wb_bdi, BDI_RECLAIMABLE), bdi0);
	KT_EXPECT(!mapping_tagged(mapping, PAGECACHE_TAG_DIRTY));
	KT_EXPECT(!mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK));

	// A failed write is reported by the next wait, once; a page the file
	// system keeps (activate) is no error.
	dirty(mapping, 2);
	fx.fail_index = 2;
	fx.fail_error = -ENOSPC;
	KT_EXPECT_EQ(filemap_fdatawrite(mapping), -ENOSPC);
	KT_EXPECT_EQ(filemap_fdatawait(mapping), -ENOSPC);
	KT_EXPECT_EQ(filemap_fdatawait(mapping), 0);
	fx.fail_error = AOP_WRITEPAGE_ACTIVATE;
	KT_EXPECT_EQ(filemap_fdatawrite(mapping), 0);
	KT_EXPECT_EQ(filemap_fdatawait(mapping), 0);
	fx.fail_index = -1;
	fx.nr_written = 0;
	KT_EXPECT_EQ(filemap_write_and_wait(mapping), 0);
	KT_EXPECT(written_exactly({2}));

	// Cyclic writeback of two pages at a time resumes where it stopped
	// and wraps to the start.
	dirty_all(mapping, {0, 4, 6, 7});
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.range_cyclic = 1;
	mapping->writeback_index = 5;
	wbc.nr_to_write = 2;
	KT_EXPECT_EQ(do_writepages(mapping, &wbc), 0);
	KT_EXPECT(written_exactly({6, 7}));
	wbc.nr_to_write = 2;
	KT_EXPECT_EQ(do_writepages(mapping, &wbc), 0);
	KT_EXPECT(written_exactly({0, 4}));

	// A dirty page thrown away leaves the counts; its bytes count as a
	// cancelled write of the task and of its beancounter. A clean one
	// thrown away cancels nothing.
	dirty(mapping, 6);
	dirty(mapping, 7);
	const u64 cancelled0 = current->ioac.cancelled_write_bytes, bc_cancelled0 = bc_cancelled();
	truncate_inode_pages(mapping, 5 * PAGE_SIZE);
	KT_EXPECT_EQ(current->ioac.cancelled_write_bytes - cancelled0, 2 * PAGE_SIZE);
	KT_EXPECT_EQ(bc_cancelled() - bc_cancelled0, 2 * PAGE_SIZE);
	KT_EXPECT_EQ(dirty_pages(), dirty0);
	KT_EXPECT_EQ(bdi_stat(&wb_bdi, BDI_RECLAIMABLE), bdi0);
	KT_EXPECT_EQ(mapping->nrpages, 5ul);

	// The limits: a dirty ratio below 5 counts as 5, and a background
	// ratio not below the dirty ratio as half of it.
	int saved_ratio = vm_dirty_ratio, saved_bg = dirty_background_ratio;
	long bg_a, dirty_a, bg_b, dirty_b;
	vm_dirty_ratio = 2;
	get_dirty_limits(&bg_a, &dirty_a, nullptr, nullptr);
	vm_dirty_ratio = 5;
	get_dirty_limits(&bg_b, &dirty_b, nullptr, nullptr);
	KT_EXPECT(dirty_a > 0 && dirty_a - dirty_b < 16 && dirty_b - dirty_a < 16);
	vm_dirty_ratio = 10;
	dirty_background_ratio = 10;
	get_dirty_limits(&bg_a, &dirty_a, nullptr, nullptr);
	dirty_background_ratio = 5;
	get_dirty_limits(&bg_b, &dirty_b, nullptr, nullptr);
	KT_EXPECT(bg_a > 0 && bg_a - bg_b < 16 && bg_b - bg_a < 16 && bg_a < dirty_a);
	vm_dirty_ratio = saved_ratio;
	dirty_background_ratio = saved_bg;

	// A hashed inode joins its super block's dirty list once, keeping its
	// time; writing the super block's inodes writes its pages and the
	// inode, and leaves it clean and in use.
	insert_inode_hash(&fx.inode);
	fx.inode.i_state &= ~I_DIRTY;
	dirty(mapping, 0);
	KT_EXPECT(!list_empty(&fx.sb.s_dirty) && fx.sb.s_dirty.next == &fx.inode.i_list);
	unsigned long when = fx.inode.dirtied_when;
	mark_inode_dirty_sync(&fx.inode);
	dirty(mapping, 3);
	KT_EXPECT_EQ(fx.inode.dirtied_when, when);
	KT_EXPECT(sb_has_dirty_inodes(&fx.sb));
	wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = LONG_MAX;
	wbc.range_end = LLONG_MAX;
	fx.nr_written = 0;
	fx.inode_writes = 0;
	spin_lock(&inode_lock);
	sync_sb_inodes(&fx.sb, &wbc);
	bool clean = !(fx.inode.i_state & (I_DIRTY | I_SYNC)) && !sb_has_dirty_inodes(&fx.sb);
	list_del_init(&fx.inode.i_list); // off inode_in_use again
	spin_unlock(&inode_lock);
	KT_EXPECT(written_exactly({0, 3}));
	KT_EXPECT_EQ(fx.inode_writes, 1);
	KT_EXPECT(clean);
	KT_EXPECT_EQ(dirty_pages(), dirty0);
	remove_inode_hash(&fx.inode);

	truncate_inode_pages(mapping, 0);
	KT_EXPECT_EQ(mapping->nrpages, 0ul);

	// A task's share of recent dirtying takes up to an eighth off its
	// part of the device's limit, never more than half: this thread, which
	// did most of the dirtying of late, gets less than a thread that
	// dirtied nothing. (The two limits are read at different moments, and
	// the device's own limit moves with free memory meanwhile, so the
	// eighth is not checked to the page.)
	if (add_pages(__kt, mapping, 8)) {
		// Shares are counted over a period of about the dirty limit's
		// worth of pages: a few thousand dirtyings make this thread's
		// share (and the device's) count.
		int write_errors = 0;
		for (int round = 0; round < 1024; round++) {
			dirty_all(mapping, {0, 1, 2, 3, 4, 5, 6, 7});
			write_errors += filemap_write_and_wait(mapping) != 0;
		}
		KT_EXPECT_EQ(write_errors, 0);
		fx.nr_written = 0;
		struct limit_probe probe;
		init_completion(&probe.done);
		struct task_struct *t = kthread_run(probe_limit, &probe, "wbprobe");
		KT_EXPECT(!IS_ERR(t));
		if (!IS_ERR(t)) {
			wait_for_completion(&probe.done);
			long bg, dirty, mine;
			get_dirty_limits(&bg, &dirty, &mine, &wb_bdi);
			if (!(mine < probe.bdi_limit && mine >= probe.bdi_limit / 2))
				printk("writeback: device limit %ld, this task's %ld\n", probe.bdi_limit, mine);
			KT_EXPECT(probe.bdi_limit >= 16);
			KT_EXPECT(mine < probe.bdi_limit && mine >= probe.bdi_limit / 2);
		}
		truncate_inode_pages(mapping, 0);
	}

	// Work handed to the flusher pool runs on a flusher thread.
	KT_EXPECT(nr_pdflush_threads >= 2);
	init_completion(&flusher_done);
	int handed = -1;
	for (int tries = 0; tries < 100 && handed < 0; tries++) {
		handed = pdflush_operation(flusher_work, (unsigned long)&flusher_done);
		if (handed < 0)
			schedule_timeout_uninterruptible(1);
	}
	KT_EXPECT_EQ(handed, 0);
	if (handed == 0) {
		wait_for_completion(&flusher_done);
		KT_EXPECT(flusher != current && (flusher_flags & PF_FLUSHER));
		KT_EXPECT(!strcmp(flusher->comm, "pdflush"));
	}
	bdi_destroy(&wb_bdi);
}
