// Multi-page bio I/O and the buffer-less and zero-filling page writes on a
// test disk, through a file of 1 KiB blocks whose block map the test sets
// (its get_block maps runs, allocates on demand, and can fail, end a run
// at a boundary, fill a block itself or allocate only in order): bios
// counted from the disk's request log, confused pages on the buffer path,
// read and write errors, the bytes on the disk read back from its store;
// and the blocks a shared mapping's first write to a page makes.
#include <kavix/selftest.h>
#include <kavix/mpage.h>
#include <kavix/buffer_head.h>
#include <kavix/blkdev.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/writeback.h>
#include <kavix/highmem.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/resource.h>
#include <kavix/string.h>
#include <kavix/kernel.h>
#include <kavix/err.h>
#include <kavix/sprintf.h>
#include "blk_testdisk.h"

namespace {

constexpr unsigned BS = 1024, BPP = PAGE_SIZE / BS, NBLOCKS = 64;

struct fixture {
	struct testdisk *td;
	struct block_device *bdev;
	struct super_block sb;
	struct inode inode;
	u32 map[NBLOCKS]; // device block of each file block, 0 for a hole
	u32 next_free;    // the device block the next allocation takes
	int fail_block;   // get_block of this file block fails
	int boundary;     // a run ends at this file block, marked boundary
	int self_block;   // get_block fills this block into the page itself
	bool cont;        // blocks only at the initialised end, which they advance
	loff_t initialised;
	unsigned calls; // get_block calls
	unsigned writepages;
	loff_t seen[8]; // the initialised count at each write_end
	unsigned nr_seen;
};
struct fixture fx;

struct address_space *mapping() { return &fx.inode.i_data; }

int fx_get_block(struct inode *, sector_t iblock, struct buffer_head *bh, int create)
{
	fx.calls++;
	if (iblock >= NBLOCKS || (int)iblock == fx.fail_block)
		return -EIO;
	if (!fx.map[iblock]) {
		if (!create)
			return 0;
		if (fx.cont) {
			if (fx.initialised != (loff_t)iblock * BS)
				return -EIO;
			fx.initialised += BS;
		}
		fx.map[iblock] = fx.next_free++;
		set_buffer_new(bh);
	}
	unsigned max = create ? 1 : (unsigned)(bh->b_size / BS);
	unsigned n = 1;
	// A run stops short of a block that fails or that get_block fills.
	while (n < max && iblock + n < NBLOCKS && fx.map[iblock + n] == fx.map[iblock] + n &&
	       (int)(iblock + n) != fx.fail_block && (int)(iblock + n) != fx.self_block)
		n++;
	map_bh(bh, &fx.sb, fx.map[iblock]);
	if (fx.boundary >= (int)iblock && fx.boundary < (int)(iblock + n)) {
		n = fx.boundary - (unsigned)iblock + 1;
		set_buffer_boundary(bh);
	}
	bh->b_size = n * BS;
	if ((int)iblock == fx.self_block && bh->b_page) {
		zero_user_page(bh->b_page, (unsigned)(iblock % BPP) * BS, BS);
		char *p = (char *)kmap_atomic(bh->b_page, KM_USER0);
		memset(p + (iblock % BPP) * BS, 0x5a, BS);
		kunmap_atomic(p, KM_USER0);
		bh->b_size = BS;
		set_buffer_uptodate(bh);
	}
	return 0;
}

int fx_readpage(struct file *, struct page *page) { return mpage_readpage(page, fx_get_block); }
int fx_readpages(struct file *, struct address_space *m, struct list_head *pages, unsigned nr)
{
	return mpage_readpages(m, pages, nr, fx_get_block);
}
int fx_writepage(struct page *page, struct writeback_control *wbc)
{
	fx.writepages++;
	return nobh_writepage(page, fx_get_block, wbc);
}
int fx_writepages(struct address_space *m, struct writeback_control *wbc)
{
	return mpage_writepages(m, wbc, fx_get_block);
}
int fx_write_begin(struct file *file, struct address_space *m, loff_t pos, unsigned len, unsigned flags,
		   struct page **pagep, void **fsdata)
{
	if (fx.cont)
		return cont_write_begin(file, m, pos, len, flags, pagep, fsdata, fx_get_block, &fx.initialised);
	return nobh_write_begin(file, m, pos, len, flags, pagep, fsdata, fx_get_block);
}
int fx_write_end(struct file *file, struct address_space *m, loff_t pos, unsigned len, unsigned copied,
		 struct page *page, void *fsdata)
{
	if (!fx.cont)
		return nobh_write_end(file, m, pos, len, copied, page, fsdata);
	if (fx.nr_seen < ARRAY_SIZE(fx.seen))
		fx.seen[fx.nr_seen++] = fx.initialised;
	return generic_write_end(file, m, pos, len, copied, page, fsdata);
}

const struct address_space_operations fx_aops = {
	.writepage = fx_writepage,
	.readpage = fx_readpage,
	.sync_page = block_sync_page,
	.writepages = fx_writepages,
	.readpages = fx_readpages,
	.write_begin = fx_write_begin,
	.write_end = fx_write_end,
};
const struct super_operations fx_sops = {};

// ---- the disk and the expected bytes ----

// Device blocks hold bytes below 0x80, the test's writes bytes from 0x80.
u8 disk_pat(u32 b, unsigned i) { return (u8)(((b * 29 + i * 3) & 0x7f) | 1); }
u8 file_pat(loff_t off) { return (u8)(((off * 7) ^ (off >> 8)) | 0x80); }

u8 *disk_block(u32 b)
{
	struct page **slot = &fx.td->pages[b / BPP];
	if (!*slot)
		*slot = alloc_page(GFP_KERNEL | __GFP_ZERO);
	return (u8 *)page_address(*slot) + (b % BPP) * BS;
}

void disk_fill(u32 b, int value) // -1: the block's pattern
{
	u8 *p = disk_block(b);
	for (unsigned i = 0; i < BS; i++)
		p[i] = value < 0 ? disk_pat(b, i) : (u8)value;
}

// Maps file blocks [first, first + n) to device blocks from dev on, with
// the device blocks' pattern on the disk.
void place(unsigned first, unsigned n, u32 dev)
{
	for (unsigned i = 0; i < n; i++) {
		fx.map[first + i] = dev + i;
		disk_fill(dev + i, -1);
	}
}

template <typename F> bool bytes_are(const u8 *p, unsigned from, unsigned to, F want)
{
	for (unsigned i = from; i < to; i++)
		if (p[i] != want(i))
			return false;
	return true;
}

// The page reads as the disk under the file's map: each block its device
// block's pattern, a hole zeros.
bool page_matches_disk(struct page *page)
{
	const u8 *p = (const u8 *)kmap_atomic(page, KM_USER0);
	bool ok = true;
	for (unsigned k = 0; k < BPP && ok; k++) {
		const u32 b = fx.map[page->index * BPP + k];
		ok = bytes_are(p + k * BS, 0, BS, [&](unsigned i) { return b ? disk_pat(b, i) : (u8)0; });
	}
	kunmap_atomic((void *)p, KM_USER0);
	return ok;
}

int bios(bool write)
{
	int n = 0;
	for (int i = 0; i < fx.td->nr_log; i++)
		if (!fx.td->log[i].flush && !!(fx.td->log[i].cmd_flags & REQ_RW) == write)
			n += fx.td->log[i].nr_bios;
	return n;
}

void quiet(void)
{
	fx.td->nr_log = 0;
	fx.calls = 0;
	fx.writepages = 0;
}

// An empty file of the given size with no page cached and no block.
void fresh(loff_t size)
{
	truncate_inode_pages(mapping(), 0);
	memset(fx.map, 0, sizeof(fx.map));
	fx.next_free = 200;
	fx.fail_block = fx.boundary = fx.self_block = -1;
	fx.cont = false;
	fx.initialised = 0;
	fx.nr_seen = 0;
	fx.td->fail_reads = fx.td->fail_writes = false;
	clear_bit(AS_EIO, &mapping()->flags);
	clear_bit(AS_ENOSPC, &mapping()->flags);
	i_size_write(&fx.inode, size);
	quiet();
}

// A cached, uptodate, dirty page holding the file pattern.
void dirty_page(unsigned long index)
{
	struct page *page = find_or_create_page(mapping(), index, GFP_KERNEL);
	u8 *p = (u8 *)kmap_atomic(page, KM_USER0);
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		p[i] = file_pat((loff_t)index * PAGE_SIZE + i);
	kunmap_atomic(p, KM_USER0);
	SetPageUptodate(page);
	set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
}

// A page read with mpage_readpage, waited for; held.
struct page *read_page(unsigned long index)
{
	struct page *page = find_or_create_page(mapping(), index, GFP_KERNEL);
	mpage_readpage(page, fx_get_block);
	wait_on_page_locked(page);
	return page;
}

bool setup(struct selftest_ctx *__kt)
{
	const int major = register_blkdev(0, "mpagedisk");
	fx.td = major > 0 ? testdisk_create(2048, "noop") : nullptr;
	KT_EXPECT(fx.td != nullptr);
	if (!fx.td) {
		if (major > 0)
			unregister_blkdev(major, "mpagedisk");
		return false;
	}
	// Requests run as they come: reads land before the code that issued
	// them goes on, as on a fast disk.
	fx.td->q->unplug_thresh = 1;
	snprintf(fx.td->disk->disk_name, sizeof(fx.td->disk->disk_name), "mpagedisk");
	testdisk_add(fx.td, major);
	fx.bdev = open_by_devnum(MKDEV(major, 0), FMODE_READ | FMODE_WRITE);
	KT_EXPECT(!IS_ERR(fx.bdev));
	if (IS_ERR(fx.bdev)) {
		testdisk_destroy(fx.td);
		unregister_blkdev(major, "mpagedisk");
		return false;
	}
	KT_EXPECT_EQ(set_blocksize(fx.bdev, BS), 0);

	memset(&fx.sb, 0, sizeof(fx.sb));
	INIT_LIST_HEAD(&fx.sb.s_dirty);
	INIT_LIST_HEAD(&fx.sb.s_io);
	INIT_LIST_HEAD(&fx.sb.s_more_io);
	INIT_LIST_HEAD(&fx.sb.s_inodes);
	fx.sb.s_op = &fx_sops;
	fx.sb.s_bdev = fx.bdev;
	fx.sb.s_blocksize = BS;
	fx.sb.s_blocksize_bits = 10;
	fx.sb.s_maxbytes = (unsigned long long)NBLOCKS * BS;
	strcpy(fx.sb.s_id, "mpagefs");
	inode_init_once(&fx.inode);
	fx.inode.i_sb = &fx.sb;
	fx.inode.i_ino = 0x7fff0002;
	fx.inode.i_mode = S_IFREG;
	fx.inode.i_blkbits = 10;
	atomic_set(&fx.inode.i_count, 1); // ours, for good
	fx.inode.i_mapping = mapping();
	mapping()->host = &fx.inode;
	mapping()->a_ops = &fx_aops;
	mapping()->backing_dev_info = blk_get_backing_dev_info(fx.bdev);
	mapping()->flags = GFP_KERNEL;
	fresh(0);
	return true;
}

// ---- reading ----

// Four pages read through readpages: the layouts that stay in bios, the
// confused ones and the cached page skipped.
void readpages_layouts(struct selftest_ctx *__kt)
{
	struct row {
		const char *name;
		u8 layout[16]; // per file block: 0 hole, else device block - 100 (n: runs on)
		loff_t size;
		int cached;     // this page is in the cache before
		int self_block; // get_block fills it in the page
		int bios;
		int get_blocks; // -1: not checked
		u8 buffers;     // bit per page: read through buffers
		u8 mapped;      // bit per page: mapped to disk
	} rows[] = {
		{"contiguous", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 4 * PAGE_SIZE, -1, -1, 1, 1, 0, 0xf},
		// Page 1 starts elsewhere: a second bio, nothing confused.
		{"two runs", {1, 2, 3, 4, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52}, 4 * PAGE_SIZE, -1, -1, 2, 2, 0,
		 0xf},
		// Page 1: a hole before a mapped block; page 2 out of order.
		{"confused",
		 {1, 2, 3, 4, 5, 0, 7, 8, 31, 32, 21, 22, 13, 14, 15, 16},
		 4 * PAGE_SIZE,
		 -1,
		 -1,
		 2 + 3 + 4,
		 -1,
		 0x6,
		 0x9},
		// Page 2 all hole: zeros, no I/O; page 3's tail a hole.
		{"holes", {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 13, 14, 0, 0}, 4 * PAGE_SIZE, -1, -1, 2, -1, 0, 0x3},
		// Past the end of file the blocks are not asked for.
		{"end of file", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 2 * PAGE_SIZE + 1500, -1, -1, 1,
		 1, 0, 0x3},
		{"cached page", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 4 * PAGE_SIZE, 1, -1, 2, 1, 0,
		 0xf},
		// get_block filled block 6 itself: page 1 keeps it, read by buffers.
		{"filled by get_block", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 4 * PAGE_SIZE, -1, 6,
		 1 + 3 + 1, -1, 0x2, 0xd},
	};
	for (const auto &r : rows) {
		fresh(r.size);
		const loff_t blocks_in_file = (r.size + BS - 1) / BS;
		for (unsigned b = 0; b < 16; b++)
			if (r.layout[b] && (loff_t)b < blocks_in_file)
				place(b, 1, 100 + r.layout[b]);
		for (unsigned b = 0; b < 16; b++) // data past the end stays on the disk unread
			if (r.layout[b] && (loff_t)b >= blocks_in_file)
				fx.map[b] = 0;
		if (r.cached >= 0) {
			struct page *page = read_page(r.cached);
			page_cache_release(page);
		}
		fx.self_block = r.self_block;
		quiet();
		LIST_HEAD(pages);
		for (unsigned long i = 0; i < 4; i++) {
			struct page *page = alloc_page(GFP_KERNEL);
			page->index = i;
			list_add(&page->lru, &pages);
		}
		KT_EXPECT_EQ(mpage_readpages(mapping(), &pages, 4, fx_get_block), 0);
		bool ok = true;
		for (unsigned long i = 0; i < 4; i++) {
			struct page *page = find_get_page(mapping(), i);
			if (!page) {
				ok = false;
				continue;
			}
			wait_on_page_locked(page);
			const bool want_buffers = r.buffers >> i & 1, want_mapped = r.mapped >> i & 1;
			if (!PageUptodate(page) || PageError(page) || !!page_has_buffers(page) != want_buffers ||
			    !!PageMappedToDisk(page) != want_mapped)
				ok = false;
			if (r.self_block >= 0 && (unsigned long)r.self_block / BPP == i) {
				const u8 *p = (const u8 *)kmap_atomic(page, KM_USER0);
				const unsigned k = r.self_block % BPP;
				ok = ok && bytes_are(p + k * BS, 0, BS, [](unsigned) { return (u8)0x5a; });
				kunmap_atomic((void *)p, KM_USER0);
			} else if (!page_matches_disk(page)) {
				ok = false;
			}
			page_cache_release(page);
		}
		if (!ok)
			printk("mpage: readpages %s: wrong pages\n", r.name);
		KT_EXPECT(ok);
		if (bios(false) != r.bios || (r.get_blocks >= 0 && (int)fx.calls != r.get_blocks))
			printk("mpage: readpages %s: %d bios, %u get_block calls\n", r.name, bios(false), fx.calls);
		KT_EXPECT_EQ(bios(false), r.bios);
		if (r.get_blocks >= 0)
			KT_EXPECT_EQ((int)fx.calls, r.get_blocks);
	}
	// One request of 32 sectors carried the contiguous file.
	fresh(4 * PAGE_SIZE);
	place(0, 16, 300);
	LIST_HEAD(pages);
	for (unsigned long i = 0; i < 4; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		page->index = i;
		list_add(&page->lru, &pages);
	}
	mpage_readpages(mapping(), &pages, 4, fx_get_block);
	struct page *last = find_get_page(mapping(), 3);
	wait_on_page_locked(last);
	page_cache_release(last);
	KT_EXPECT(fx.td->nr_log == 1 && fx.td->log[0].sector == 600 && fx.td->log[0].nr_sectors == 32);
}

// readpage on a page with buffers goes by the buffers; a read error marks
// the page; a get_block error too, on the buffer path.
void readpage_cases(struct selftest_ctx *__kt)
{
	fresh(PAGE_SIZE);
	place(0, 4, 100);
	struct page *page = find_or_create_page(mapping(), 0, GFP_KERNEL);
	create_empty_buffers(page, BS, 0);
	quiet();
	mpage_readpage(page, fx_get_block);
	wait_on_page_locked(page);
	KT_EXPECT(PageUptodate(page) && page_matches_disk(page));
	KT_EXPECT_EQ(bios(false), 4);
	page_cache_release(page);

	fresh(PAGE_SIZE);
	place(0, 4, 100);
	fx.td->fail_reads = true;
	page = read_page(0);
	KT_EXPECT(!PageLocked(page) && !PageUptodate(page) && PageError(page));
	KT_EXPECT(!page_has_buffers(page) && bios(false) == 1);
	page_cache_release(page);

	fresh(PAGE_SIZE);
	place(0, 4, 100);
	fx.fail_block = 2;
	page = read_page(0);
	KT_EXPECT(!PageLocked(page) && !PageUptodate(page) && PageError(page) && page_has_buffers(page));
	page_cache_release(page);
}

// ---- writing ----

// Dirty pages written back through writepages: the bios, the blocks
// allocated, the bytes on the disk.
void writepages_layouts(struct selftest_ctx *__kt)
{
	struct row {
		const char *name;
		loff_t size;
		u32 premap[2]; // device blocks of file blocks 0-3 and 4-7 placed first, 0 for none
		int boundary;
		int bios;
		unsigned blocks_written; // blocks of the file on the disk after
	} rows[] = {
		{"allocated in order", 4 * PAGE_SIZE, {0, 0}, -1, 1, 16},
		{"apart on disk", 2 * PAGE_SIZE, {100, 140}, -1, 2, 8},
		{"boundary", 4 * PAGE_SIZE, {0, 0}, 7, 2, 16},
		// The last page: blocks 8 and 9 only, its tail zeroed.
		{"end of file", 2 * PAGE_SIZE + 1500, {0, 0}, -1, 1, 10},
	};
	for (const auto &r : rows) {
		fresh(r.size);
		for (unsigned k = 0; k < 2; k++)
			if (r.premap[k])
				place(k * BPP, BPP, r.premap[k]);
		for (u32 b = 200; b < 220; b++)
			disk_fill(b, 0xee);
		fx.boundary = r.boundary;
		const unsigned long pages = (unsigned long)((r.size + PAGE_SIZE - 1) / PAGE_SIZE);
		for (unsigned long i = 0; i < pages; i++)
			dirty_page(i);
		quiet();
		KT_EXPECT_EQ(filemap_write_and_wait(mapping()), 0);
		if (bios(true) != r.bios)
			printk("mpage: writepages %s: %d bios\n", r.name, bios(true));
		KT_EXPECT_EQ(bios(true), r.bios);
		KT_EXPECT_EQ(fx.writepages, 0u);
		bool ok = true;
		for (unsigned b = 0; b < NBLOCKS; b++) {
			if (b >= r.blocks_written) {
				ok = ok && !fx.map[b];
				continue;
			}
			const u8 *p = fx.map[b] ? disk_block(fx.map[b]) : nullptr;
			const loff_t base = (loff_t)b * BS;
			ok = ok && p && bytes_are(p, 0, BS, [&](unsigned i) {
				return base + i < r.size ? file_pat(base + i) : (u8)0;
			});
		}
		for (unsigned long i = 0; i < pages; i++) {
			struct page *page = find_get_page(mapping(), i);
			ok = ok && page && !PageDirty(page) && !PageWriteback(page) && !page_has_buffers(page);
			if (page)
				page_cache_release(page);
		}
		if (!ok)
			printk("mpage: writepages %s: wrong disk or pages\n", r.name);
		KT_EXPECT(ok);
	}
}

// Pages with buffers: all mapped and dirty in a row go into the bio, a
// dirty unmapped one is confused (writepage from writepages, -EAGAIN from
// mpage_writepage); a failed write marks the page and the mapping.
void writepage_cases(struct selftest_ctx *__kt)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 16;

	fresh(PAGE_SIZE);
	place(0, 4, 100);
	dirty_page(0);
	struct page *page = find_lock_page(mapping(), 0);
	create_empty_buffers(page, BS, (1 << BH_Dirty) | (1 << BH_Uptodate));
	struct buffer_head *bh = page_buffers(page);
	for (unsigned k = 0; k < BPP; k++, bh = bh->b_this_page)
		map_bh(bh, &fx.sb, 100 + k);
	unlock_page(page);
	quiet();
	KT_EXPECT_EQ(filemap_write_and_wait(mapping()), 0);
	KT_EXPECT(bios(true) == 1 && fx.writepages == 0 && fx.calls == 0);
	bh = page_buffers(page);
	bool clean = true;
	for (unsigned k = 0; k < BPP; k++, bh = bh->b_this_page)
		clean = clean && !buffer_dirty(bh);
	KT_EXPECT(clean);
	KT_EXPECT(bytes_are(disk_block(102), 0, BS, [](unsigned i) { return file_pat(2 * BS + i); }));
	page_cache_release(page);

	// Written through a shared mapping: dirty buffers without blocks.
	fresh(PAGE_SIZE);
	dirty_page(0);
	page = find_lock_page(mapping(), 0);
	create_empty_buffers(page, BS, 0);
	set_page_dirty(page);
	quiet();
	KT_EXPECT(clear_page_dirty_for_io(page));
	KT_EXPECT_EQ(mpage_writepage(page, fx_get_block, &wbc), -EAGAIN);
	KT_EXPECT(PageLocked(page) && !PageWriteback(page) && fx.td->nr_log == 0 && fx.calls == 0);
	set_page_dirty(page);
	unlock_page(page);
	KT_EXPECT_EQ(filemap_write_and_wait(mapping()), 0);
	KT_EXPECT(fx.writepages == 1 && bios(true) == 4 && fx.map[3] != 0);
	KT_EXPECT(bytes_are(disk_block(fx.map[3]), 0, BS, [](unsigned i) { return file_pat(3 * BS + i); }));
	page_cache_release(page);

	fresh(2 * PAGE_SIZE);
	dirty_page(0);
	dirty_page(1);
	fx.td->fail_writes = true;
	KT_EXPECT_EQ(filemap_write_and_wait(mapping()), -EIO);
	page = find_get_page(mapping(), 1);
	KT_EXPECT(PageError(page) && !PageWriteback(page));
	page_cache_release(page);

	// A page wholly past the end is left to the truncation.
	fresh(PAGE_SIZE);
	dirty_page(1);
	page = find_lock_page(mapping(), 1);
	quiet();
	KT_EXPECT(clear_page_dirty_for_io(page));
	KT_EXPECT_EQ(nobh_writepage(page, fx_get_block, &wbc), 0);
	KT_EXPECT(!PageLocked(page) && page->mapping == mapping() && fx.calls == 0 && fx.td->nr_log == 0);
	// Nor do writepages allocate blocks for it past the size.
	set_page_dirty(page);
	KT_EXPECT_EQ(filemap_write_and_wait(mapping()), 0);
	KT_EXPECT(fx.writepages == 1 && !fx.map[BPP] && fx.td->nr_log == 0);
	page_cache_release(page);
}

// ---- writes without buffers and truncation ----

// One write of len bytes of 0xab at pos through nobh_write_begin and
// nobh_write_end; the result of write_begin.
int nobh_write(loff_t pos, unsigned len, unsigned copied = ~0u)
{
	struct page *page;
	void *fsdata;
	int err = nobh_write_begin(nullptr, mapping(), pos, len, 0, &page, &fsdata, fx_get_block);
	if (err)
		return err;
	if (copied == ~0u)
		copied = len;
	char *p = (char *)kmap_atomic(page, KM_USER0);
	memset(p + (pos & (PAGE_SIZE - 1)), 0xab, copied);
	kunmap_atomic(p, KM_USER0);
	return nobh_write_end(nullptr, mapping(), pos, len, copied, page, fsdata);
}

// After writing back: block b of the file holds the disk pattern of its
// device block with [from, to) of it 0xab (zero) and what follows end
// zeroed.
bool block_after(unsigned b, u32 dev_pattern, unsigned from, unsigned to, unsigned end = BS)
{
	if (!fx.map[b])
		return false;
	return bytes_are(disk_block(fx.map[b]), 0, BS, [&](unsigned i) -> u8 {
		if (i >= end)
			return 0;
		if (i >= from && i < to)
			return 0xab;
		return dev_pattern ? disk_pat(dev_pattern, i) : 0;
	});
}

bool no_buffers(unsigned long index)
{
	struct page *page = find_get_page(mapping(), index);
	const bool ok = page && !page_has_buffers(page);
	if (page)
		page_cache_release(page);
	return ok;
}

void nobh_writes(struct selftest_ctx *__kt)
{
	// Over data: the blocks the write covers in part are read, one it
	// covers whole is not (and is no read error).
	struct {
		unsigned from, len;
		int reads;
	} over[] = {{1100, 100, 4}, {1024, 1024, 3}, {0, 4096, 0}};
	for (const auto &w : over) {
		fresh(PAGE_SIZE);
		place(0, 4, 100);
		quiet();
		KT_EXPECT_EQ(nobh_write(w.from, w.len), (int)w.len);
		KT_EXPECT(no_buffers(0));
		KT_EXPECT_EQ(bios(false), w.reads);
		KT_EXPECT_EQ(filemap_write_and_wait(mapping()), 0);
		bool ok = true;
		for (unsigned k = 0; k < BPP; k++) {
			const unsigned s = k * BS, e = s + BS;
			const unsigned a = max(w.from, s), z = min(w.from + w.len, e);
			ok = ok && (a < z ? block_after(k, 100 + k, a - s, z - s) : block_after(k, 100 + k, 0, 0));
		}
		KT_EXPECT(ok);
		KT_EXPECT(no_buffers(0));
	}

	// Into a hole past the end: the new block zeroed around the write,
	// the holes after it left unallocated; the size grows.
	fresh(PAGE_SIZE);
	place(0, 4, 100);
	for (u32 b = 200; b < 210; b++)
		disk_fill(b, 0xee);
	quiet();
	KT_EXPECT_EQ(nobh_write(PAGE_SIZE + 100, 100), 100);
	KT_EXPECT(i_size_read(&fx.inode) == PAGE_SIZE + 200 && fx.map[4] == 200 && !fx.map[5]);
	KT_EXPECT(no_buffers(1) && bios(false) == 0);
	KT_EXPECT_EQ(filemap_write_and_wait(mapping()), 0);
	KT_EXPECT(block_after(4, 0, 100, 200, 200) && !fx.map[5]);

	// A hole after a block the write covers in part: zeroing the hole
	// leaves the block's tail, read already, alone.
	fresh(PAGE_SIZE);
	place(0, 2, 100);
	quiet();
	KT_EXPECT_EQ(nobh_write(1124, 100), 100);
	KT_EXPECT_EQ(filemap_write_and_wait(mapping()), 0);
	KT_EXPECT(block_after(0, 100, 0, 0) && block_after(1, 101, 100, 200));
	KT_EXPECT(block_after(2, 0, 0, 0) && block_after(3, 0, 0, 0));

	// A page mapped to disk and uptodate needs no mapping and no I/O.
	fresh(PAGE_SIZE);
	place(0, 4, 100);
	struct page *page = read_page(0);
	KT_EXPECT(PageMappedToDisk(page) && PageUptodate(page));
	page_cache_release(page);
	quiet();
	KT_EXPECT_EQ(nobh_write(10, 20), 20);
	KT_EXPECT(fx.calls == 0 && fx.td->nr_log == 0 && no_buffers(0));

	// Mapped to disk but its read failed: the write reads what it does
	// not cover instead of writing the failed read's page back.
	fresh(PAGE_SIZE);
	place(0, 4, 100);
	fx.td->fail_reads = true;
	page = read_page(0);
	KT_EXPECT(PageMappedToDisk(page) && !PageUptodate(page));
	page_cache_release(page);
	fx.td->fail_reads = false;
	quiet();
	KT_EXPECT_EQ(nobh_write(10, 20), 20);
	KT_EXPECT(fx.calls == 4 && bios(false) == 4);
	KT_EXPECT_EQ(filemap_write_and_wait(mapping()), 0);
	KT_EXPECT(block_after(0, 100, 10, 30) && block_after(3, 103, 0, 0));

	// get_block failing past the end: the error, no page handed out, the
	// page dropped again with the size.
	fresh(PAGE_SIZE);
	place(0, 4, 100);
	fx.fail_block = 5;
	struct page *got = (struct page *)1;
	void *fsdata;
	KT_EXPECT_EQ(nobh_write_begin(nullptr, mapping(), PAGE_SIZE + 1500, 100, 0, &got, &fsdata, fx_get_block),
		     -EIO);
	KT_EXPECT(got == nullptr && find_get_page(mapping(), 1) == nullptr);
	KT_EXPECT_EQ(i_size_read(&fx.inode), (loff_t)PAGE_SIZE);

	// A copy that fell short keeps the buffers to track the page, and the
	// write counts as none.
	fresh(PAGE_SIZE);
	KT_EXPECT_EQ(nobh_write(PAGE_SIZE + 100, 100, 40), 0);
	page = find_get_page(mapping(), 1);
	KT_EXPECT(page && page_has_buffers(page) && !PageUptodate(page));
	if (page)
		page_cache_release(page);
}

// block_truncate_page and nobh_truncate_page: nothing at a block boundary,
// nothing allocated in a hole, else exactly the tail of the block zeroed;
// only block_truncate_page leaves buffers. A failed read is -EIO.
void truncations(struct selftest_ctx *__kt)
{
	struct row {
		bool nobh;
		loff_t from;
		bool hole;
		bool fail_read;
		int err;
	} rows[] = {
		{false, 2 * BS, false, false, 0}, {true, 2 * BS, false, false, 0},
		{false, 2 * BS + 300, true, false, 0}, {true, 2 * BS + 300, true, false, 0},
		{false, 2 * BS + 300, false, false, 0}, {true, 2 * BS + 300, false, false, 0},
		{false, 2 * BS + 300, false, true, -EIO}, {true, 2 * BS + 300, false, true, -EIO},
	};
	for (const auto &r : rows) {
		fresh(PAGE_SIZE);
		place(0, 4, 100);
		if (r.hole)
			fx.map[2] = 0;
		fx.td->fail_reads = r.fail_read;
		quiet();
		const int err = r.nobh ? nobh_truncate_page(mapping(), r.from, fx_get_block)
				       : block_truncate_page(mapping(), r.from, fx_get_block);
		KT_EXPECT_EQ(err, r.err);
		fx.td->fail_reads = false;
		struct page *page = find_get_page(mapping(), 0);
		if (r.from % BS == 0) {
			KT_EXPECT(page == nullptr && fx.calls == 0);
		} else {
			KT_EXPECT(page != nullptr && !PageLocked(page));
			KT_EXPECT(fx.map[2] == (r.hole ? 0u : 102u));
		}
		if (page && !r.err && !r.hole) {
			KT_EXPECT(!!page_has_buffers(page) == !r.nobh && PageDirty(page));
			i_size_write(&fx.inode, r.from);
			KT_EXPECT_EQ(filemap_write_and_wait(mapping()), 0);
			const unsigned cut = (unsigned)(r.from % BS);
			KT_EXPECT(block_after(1, 101, 0, 0) && block_after(2, 102, 0, 0, cut));
			KT_EXPECT(bytes_are(disk_block(103), 0, BS, [](unsigned i) { return disk_pat(103, i); }));
		}
		if (page)
			page_cache_release(page);
	}
}

// generic_cont_expand_simple: above the file-size limit (SIGXFSZ) or the
// super block's maximum -EFBIG; else the file grows, zero-filled from the
// initialised end page by page, blocks allocated in order.
void cont_expand(struct selftest_ctx *__kt)
{
	struct rlimit *fsize = &current->signal->rlim[RLIMIT_FSIZE];
	const unsigned long saved = fsize->rlim_cur;
	sigset_t xfsz, old;
	sigemptyset(&xfsz);
	sigaddset(&xfsz, SIGXFSZ);
	sigprocmask(SIG_BLOCK, &xfsz, &old);
	struct row {
		unsigned long limit;
		unsigned long long maxbytes;
		loff_t size;
		int err;
		bool signal;
	} rows[] = {
		{3 * PAGE_SIZE, NBLOCKS * BS, 3 * PAGE_SIZE + 1, -EFBIG, true},
		{RLIM_INFINITY, 3 * PAGE_SIZE, 3 * PAGE_SIZE + 1, -EFBIG, false},
		{3 * PAGE_SIZE, 3 * PAGE_SIZE, 3 * PAGE_SIZE, 0, false},
	};
	for (const auto &r : rows) {
		fresh(0);
		fx.cont = true;
		fsize->rlim_cur = r.limit;
		fx.sb.s_maxbytes = r.maxbytes;
		flush_signals(current);
		KT_EXPECT_EQ(generic_cont_expand_simple(&fx.inode, r.size), r.err);
		KT_EXPECT_EQ(!!sigismember(&current->pending.signal, SIGXFSZ), r.signal);
		KT_EXPECT_EQ(i_size_read(&fx.inode), r.err ? 0 : r.size);
	}
	flush_signals(current);
	fsize->rlim_cur = saved;
	fx.sb.s_maxbytes = (unsigned long long)NBLOCKS * BS;
	sigprocmask(SIG_SETMASK, &old, nullptr);

	// 1500 bytes written; the disk under new blocks holds old data.
	fresh(1500);
	fx.cont = true;
	place(0, 2, 100);
	fx.initialised = 1500;
	for (u32 b = 200; b < 220; b++)
		disk_fill(b, 0xee);
	const loff_t size = 3 * PAGE_SIZE + 100;
	KT_EXPECT_EQ(generic_cont_expand_simple(&fx.inode, size), 0);
	KT_EXPECT_EQ(i_size_read(&fx.inode), size);
	KT_EXPECT_EQ(fx.initialised, (loff_t)13 * BS);
	const loff_t seen[] = {PAGE_SIZE, 2 * PAGE_SIZE, 3 * PAGE_SIZE, 13 * BS, 13 * BS};
	bool steps = fx.nr_seen == ARRAY_SIZE(seen);
	for (unsigned i = 0; steps && i < ARRAY_SIZE(seen); i++)
		steps = fx.seen[i] == seen[i];
	KT_EXPECT(steps);
	KT_EXPECT_EQ(filemap_write_and_wait(mapping()), 0);
	bool ok = block_after(0, 100, 0, 0) && bytes_are(disk_block(101), 0, BS, [](unsigned i) {
			  return i < 1500 - BS ? disk_pat(101, i) : (u8)0;
		  });
	for (unsigned b = 2; b < 13; b++)
		ok = ok && fx.map[b] == 200 + b - 2 && block_after(b, 0, 0, 0);
	KT_EXPECT(ok && !fx.map[13]);
}

// block_page_mkwrite on a page read from holes: the blocks under the part
// of the page inside the file are made and the page is dirty; a page cut
// off by truncation or starting past the end is -EINVAL without asking
// get_block; get_block's failure is the result.
void page_mkwrite_cases(struct selftest_ctx *__kt)
{
	struct file file = {};
	file.f_mapping = mapping();
	struct vm_area_struct vma = {};
	vma.vm_file = &file;
	struct row {
		loff_t size;
		unsigned long index;
		int fail_block;
		bool truncate; // the page leaves the cache before the call
		int err;
		unsigned made; // blocks the page has afterwards, from its first
	} rows[] = {
		{2 * PAGE_SIZE, 0, -1, false, 0, BPP},
		{PAGE_SIZE + 3000, 1, -1, false, 0, 3},	// the last page, up to the end
		{PAGE_SIZE + 1, 1, -1, false, 0, 1},
		{PAGE_SIZE, 1, -1, false, 0, 0},	// starts at the end: nothing inside
		{PAGE_SIZE - 1, 1, -1, false, -EINVAL, 0}, // starts past it
		{2 * PAGE_SIZE, 0, -1, true, -EINVAL, 0},
		{2 * PAGE_SIZE, 0, 2, false, -EIO, 2},
	};
	for (const auto &r : rows) {
		fresh(r.size);
		struct page *page = read_page(r.index);
		KT_EXPECT(PageUptodate(page) && !PageDirty(page));
		if (r.truncate)
			truncate_inode_pages(mapping(), 0);
		fx.fail_block = r.fail_block;
		quiet();
		KT_EXPECT_EQ(block_page_mkwrite(&vma, page, fx_get_block), r.err);
		KT_EXPECT(!PageLocked(page));
		unsigned made = 0;
		while (made < BPP && fx.map[r.index * BPP + made])
			made++;
		KT_EXPECT_EQ(made, r.made);
		KT_EXPECT(r.err || made == 0 || PageDirty(page));
		if (r.err == -EINVAL)
			KT_EXPECT_EQ(fx.calls, 0u);
		fx.fail_block = -1;
		page_cache_release(page);
	}
}

} // namespace

KSELFTEST_THREADS(mpage)
{
	if (!setup(KT_CTX))
		return;
	readpages_layouts(KT_CTX);
	readpage_cases(KT_CTX);
	writepages_layouts(KT_CTX);
	writepage_cases(KT_CTX);
	nobh_writes(KT_CTX);
	truncations(KT_CTX);
	cont_expand(KT_CTX);
	page_mkwrite_cases(KT_CTX);
	fresh(0);
	blkdev_put(fx.bdev);
	const int major = fx.td->disk->major;
	testdisk_destroy(fx.td);
	unregister_blkdev(major, "mpagedisk");
}
