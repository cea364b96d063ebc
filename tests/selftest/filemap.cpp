// The generic read and write paths from inside the kernel, on a file whose
// page reads and direct I/O are recorded and on rootfs files whose mapping
// operations are swapped: buffered reads across pages and the end of file,
// a failing read, holes read into the cache, direct reads and writes with
// the buffered rest, the prepare/commit write, the iterator over a vector,
// the page-cache helpers other subsystems use, and the page lock's waits
// unplugging the device.
#include <kavix/selftest.h>
#include <kavix/fs.h>
#include <kavix/aio.h>
#include <kavix/uio.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/swap.h>
#include <kavix/backing-dev.h>
#include <kavix/highmem.h>
#include <kavix/syscalls.h>
#include <kavix/libfs.h>
#include <kavix/string.h>
#include <kavix/namei.h>
#include <kavix/dcache.h>
#include <kavix/jiffies.h>
#include <kavix/timer.h>
#include <kavix/err.h>
#include <kavix/uaccess.h>
#include <asm/uaccess.h>
#include "kfile.h"

namespace {

struct fixture {
	struct inode inode;
	struct file file;
	unsigned long reads[16];
	unsigned nr_reads;
	// The last direct I/O: its direction, offset and bytes asked for; it
	// answers with direct_answer (the bytes asked for when 0).
	int direct_rw;
	loff_t direct_offset;
	size_t direct_len;
	ssize_t direct_answer;
};
struct fixture fx;

// Page i reads as 'A' + i in each byte.
int recording_readpage(struct file *, struct page *page)
{
	if (fx.nr_reads < ARRAY_SIZE(fx.reads))
		fx.reads[fx.nr_reads] = page->index;
	fx.nr_reads++;
	char *kaddr = (char *)kmap_atomic(page, KM_USER0);
	memset(kaddr, 'A' + (int)(page->index % 26), PAGE_SIZE);
	kunmap_atomic(kaddr, KM_USER0);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

// The device answered, but the page did not come up to date.
int failing_readpage(struct file *, struct page *page)
{
	fx.nr_reads++;
	unlock_page(page);
	return 0;
}

ssize_t recording_direct_IO(int rw, struct kiocb *, const struct iovec *iov, loff_t offset, unsigned long nr_segs)
{
	fx.direct_rw = rw;
	fx.direct_offset = offset;
	fx.direct_len = iov_length(iov, nr_segs);
	return fx.direct_answer ? fx.direct_answer : (ssize_t)fx.direct_len;
}

const struct address_space_operations recording_aops = {.readpage = recording_readpage,
							 .direct_IO = recording_direct_IO};
const struct address_space_operations failing_aops = {.readpage = failing_readpage};
struct backing_dev_info no_ra_bdi = {0, 0, BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK, nullptr, 0};

struct address_space *setup(loff_t size)
{
	// The last user's pages go first: left in a cache made anew, reclaim
	// would still find them on the LRU lists and count them out of it.
	truncate_inode_pages(&fx.inode.i_data, 0);
	inode_init_once(&fx.inode);
	struct address_space *mapping = &fx.inode.i_data;
	fx.inode.i_mapping = mapping;
	mapping->host = &fx.inode;
	mapping->a_ops = &recording_aops;
	mapping->backing_dev_info = &no_ra_bdi;
	mapping->flags = GFP_HIGHUSER;
	fx.inode.i_size = size;
	memset(&fx.file, 0, sizeof(fx.file));
	fx.file.f_mapping = mapping;
	fx.file.f_flags = O_NOATIME;
	file_ra_state_init(&fx.file.f_ra, mapping);
	fx.nr_reads = 0;
	return mapping;
}

// A read of the fixture's file through its asynchronous operation, as the
// synchronous adapter makes it.
ssize_t fixture_read(char *buf, size_t len, loff_t pos, loff_t *end = nullptr)
{
	struct iovec iov = {buf, len};
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, &fx.file);
	kiocb.ki_pos = pos;
	ssize_t ret = generic_file_aio_read(&kiocb, &iov, 1, pos);
	if (end)
		*end = kiocb.ki_pos;
	return ret;
}

bool all_bytes(const char *p, size_t n, char c)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != c)
			return false;
	return true;
}

// The suite's buffers, taken for its run: three pages to read into, and a
// pattern written and read back by the write tests.
char *buf, *pattern, *back;
constexpr size_t PATTERN_MAX = 10000;

void fill_pattern(char first, size_t n)
{
	for (size_t i = 0; i < n; i++)
		pattern[i] = (char)(first + i % 26);
}

void buffered_reads(struct selftest_ctx *__kt)
{
	struct address_space *mapping = setup(10000);
	loff_t end;
	// Across pages 0-2; each page is read once.
	KT_EXPECT_EQ(fixture_read(buf, 6000, 3000, &end), 6000);
	KT_EXPECT_EQ(end, 9000);
	KT_EXPECT(all_bytes(buf, 4096 - 3000, 'A') && all_bytes(buf + 1096, 4096, 'B') && all_bytes(buf + 5192, 808, 'C'));
	KT_EXPECT_EQ(fx.nr_reads, 3u);
	// Up to the end of the file, then nothing.
	KT_EXPECT_EQ(fixture_read(buf, 5000, 8000), 2000);
	KT_EXPECT_EQ(fx.nr_reads, 3u);
	KT_EXPECT_EQ(fixture_read(buf, 10, 10000), 0);
	// A page past the end is read before the size is looked at, and
	// stays cached.
	KT_EXPECT_EQ(fixture_read(buf, 10, 20000), 0);
	KT_EXPECT_EQ(mapping->nrpages, 4ul);
	// Two segments, the second across a page boundary.
	struct iovec two[2] = {{buf, 100}, {buf + 100, 200}};
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, &fx.file);
	kiocb.ki_pos = 4000;
	KT_EXPECT_EQ(generic_file_aio_read(&kiocb, two, 2, 4000), 300);
	KT_EXPECT(all_bytes(buf, 96, 'A') && all_bytes(buf + 96, 204, 'B'));
	struct iovec negative[1] = {{buf, (size_t)-5}};
	KT_EXPECT_EQ(generic_file_aio_read(&kiocb, negative, 1, 0), -EINVAL);

	// A page that fails to come up to date: -EIO, or the bytes before it,
	// and a quarter of the window.
	mapping->a_ops = &failing_aops;
	fx.inode.i_size = 5 * PAGE_SIZE;
	fx.file.f_ra.ra_pages = 32;
	KT_EXPECT_EQ(fixture_read(buf, 100, 3 * PAGE_SIZE), -EIO);
	KT_EXPECT_EQ(fx.file.f_ra.ra_pages, 8u);
	KT_EXPECT_EQ(fixture_read(buf, 2 * PAGE_SIZE, 2 * PAGE_SIZE + 4000), 96);
	truncate_inode_pages(mapping, 0);
}

// A page nobody has read in comes through readpage and stays in the cache,
// holes included (here the file system's reader zero-fills).
void holes_are_cached(struct selftest_ctx *__kt)
{
	long fd = sys_open("/kt-fm-hole", O_CREAT | O_RDWR | O_TRUNC, 0600);
	KT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	KT_EXPECT_EQ(sys_pwrite64((unsigned)fd, "z", 1, 5 * PAGE_SIZE), 1);
	struct file *f = fget((unsigned)fd);
	struct address_space *mapping = f->f_mapping;
	KT_EXPECT(find_get_page(mapping, 2) == nullptr);
	memset(buf, 1, 100);
	KT_EXPECT_EQ(sys_pread64((unsigned)fd, buf, 100, 2 * PAGE_SIZE + 10), 100);
	KT_EXPECT(all_bytes(buf, 100, 0));
	struct page *page = find_get_page(mapping, 2);
	KT_EXPECT(page && PageUptodate(page));
	if (page)
		page_cache_release(page);
	fput(f);
	sys_close((unsigned)fd);
	sys_unlink("/kt-fm-hole");
}

void direct_reads(struct selftest_ctx *__kt)
{
	struct address_space *mapping = setup(10000);
	fx.file.f_flags |= O_DIRECT;
	fx.direct_answer = 0;
	loff_t end;
	KT_EXPECT_EQ(fixture_read(buf, 5000, 100, &end), 5000);
	KT_EXPECT(fx.direct_rw == READ && fx.direct_offset == 100 && fx.direct_len == 5000);
	KT_EXPECT_EQ(end, 5100);
	KT_EXPECT_EQ(fx.nr_reads, 0u);
	KT_EXPECT_EQ(mapping->nrpages, 0ul);
	// Past the end the device is not asked; the buffered path finds
	// nothing.
	fx.direct_len = 0;
	KT_EXPECT_EQ(fixture_read(buf, 100, 10000), 0);
	KT_EXPECT_EQ(fx.direct_len, 0u);
	// The device's error is the read's.
	fx.direct_answer = -EIO;
	KT_EXPECT_EQ(fixture_read(buf, 100, 0), -EIO);
	fx.direct_answer = 0;
}

void cache_helpers(struct selftest_ctx *__kt)
{
	struct address_space *mapping = setup(16 * PAGE_SIZE);
	// A new page, then the same one again, locked each time.
	struct page *page = find_or_create_page(mapping, 3, GFP_KERNEL);
	KT_EXPECT(page && PageLocked(page) && page->index == 3 && page->mapping == mapping);
	if (!page)
		return;
	KT_EXPECT(grab_cache_page_nowait(mapping, 3) == nullptr); // we hold its lock
	unlock_page(page);
	struct page *again = find_or_create_page(mapping, 3, GFP_KERNEL);
	KT_EXPECT(again == page && PageLocked(again));
	unlock_page(again);
	page_cache_release(again);
	struct page *nowait = grab_cache_page_nowait(mapping, 3);
	KT_EXPECT(nowait == page);
	if (nowait) {
		unlock_page(nowait);
		page_cache_release(nowait);
	}
	nowait = grab_cache_page_nowait(mapping, 4);
	KT_EXPECT(nowait && PageLocked(nowait) && nowait->index == 4);
	if (nowait) {
		unlock_page(nowait);
		page_cache_release(nowait);
	}
	page_cache_release(page);

	// Through a filler: a missing page is filled, a page up to date is
	// not; a filler that leaves the page stale gives -EIO.
	fx.nr_reads = 0;
	filler_t *filler = (filler_t *)mapping->a_ops->readpage;
	page = read_cache_page(mapping, 7, filler, nullptr);
	KT_EXPECT(!IS_ERR(page) && PageUptodate(page) && fx.nr_reads == 1);
	if (!IS_ERR(page))
		page_cache_release(page);
	page = read_cache_page(mapping, 7, filler, nullptr);
	KT_EXPECT(!IS_ERR(page) && fx.nr_reads == 1);
	if (!IS_ERR(page))
		page_cache_release(page);
	page = read_cache_page(mapping, 8, (filler_t *)failing_readpage, nullptr);
	KT_EXPECT(IS_ERR(page) && PTR_ERR(page) == -EIO);
	truncate_inode_pages(mapping, 0);
}

// The pages the cache helpers make are on the LRU lists, where reclaim
// finds them (off the lists, a written file's pages would stay until it
// is truncated): clean ones that only the cache holds leave it under a
// whole-memory shrink.
void made_pages_reclaimable(struct selftest_ctx *__kt)
{
	struct address_space *mapping = setup(16 * PAGE_SIZE);
	struct page *made[] = {find_or_create_page(mapping, 10, GFP_KERNEL), __grab_cache_page(mapping, 11),
			       grab_cache_page_nowait(mapping, 12)};
	for (struct page *p : made) {
		KT_EXPECT(p != nullptr);
		if (p) {
			SetPageUptodate(p);
			unlock_page(p);
		}
	}
	lru_add_drain();
	for (struct page *p : made) {
		if (p) {
			KT_EXPECT(PageLRU(p));
			page_cache_release(p);
		}
	}
	(void)shrink_all_memory(totalram_pages);
	KT_EXPECT_EQ(mapping->nrpages, 0UL);
	truncate_inode_pages(mapping, 0);
}

// The device's unplug: counted, and it finishes the "I/O" the waiter is
// waiting for by unlocking the page.
int unplugs;
void unplugging_sync_page(struct page *page)
{
	unplugs++;
	unlock_page(page);
}
const struct address_space_operations unplugging_aops = {.sync_page = unplugging_sync_page};

void unlock_later(unsigned long page) { unlock_page((struct page *)page); }

// A lock or locked-bit wait unplugs the page's device before it sleeps (a
// device holding back its I/O would leave it asleep for ever); the nosync
// lock does not, and waits for whoever unlocks.
void page_lock_waits(struct selftest_ctx *__kt)
{
	struct address_space *mapping = setup(PAGE_SIZE);
	struct page *page = find_or_create_page(mapping, 0, GFP_KERNEL);
	KT_EXPECT(page && PageLocked(page));
	if (!page)
		return;
	mapping->a_ops = &unplugging_aops;
	unplugs = 0;
	lock_page(page);
	KT_EXPECT(PageLocked(page));
	KT_EXPECT_EQ(unplugs, 1);
	wait_on_page_locked(page);
	KT_EXPECT(!PageLocked(page));
	KT_EXPECT_EQ(unplugs, 2);

	KT_EXPECT(trylock_page(page));
	struct timer_list t;
	setup_timer(&t, unlock_later, (unsigned long)page);
	mod_timer(&t, jiffies + msecs_to_jiffies(20));
	lock_page_nosync(page);
	KT_EXPECT(PageLocked(page));
	KT_EXPECT_EQ(unplugs, 2);
	del_timer_sync(&t);
	unlock_page(page);
	page_cache_release(page);
	mapping->a_ops = &recording_aops;
	truncate_inode_pages(mapping, 0);

	// A read-only file system's mapping refuses only what could write back.
	static const struct {
		unsigned long flags;
		int ret;
	} maps[] = {
		{VM_READ | VM_MAYREAD | VM_MAYWRITE, 0},
		{VM_READ | VM_MAYREAD | VM_SHARED, 0},
		{VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYWRITE, -EINVAL},
	};
	for (const auto &m : maps) {
		struct vm_area_struct vma = {};
		vma.vm_flags = m.flags;
		KT_EXPECT_EQ(generic_file_readonly_mmap(&fx.file, &vma), m.ret);
		KT_EXPECT(m.ret ? vma.vm_ops == nullptr : vma.vm_ops != nullptr);
	}
}

// A link body as a file system with its own reads keeps it: read into the
// page, zeros behind it.
int link_readpage(struct file *, struct page *page)
{
	fx.nr_reads++;
	char *kaddr = (char *)kmap_atomic(page, KM_USER0);
	memset(kaddr, 0, PAGE_SIZE);
	memcpy(kaddr, "/far/away", 9);
	kunmap_atomic(kaddr, KM_USER0);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}
const struct address_space_operations link_aops = {.readpage = link_readpage};

// Page-cache symlinks whose body is not in the cache yet are read through
// the mapping, for readlink (cut to the buffer) and for a walk.
void page_links(struct selftest_ctx *__kt)
{
	struct address_space *mapping = setup(9);
	mapping->a_ops = &link_aops;
	static struct dentry d;
	d.d_inode = &fx.inode;
	char out[16] = {};
	KT_EXPECT_EQ(page_readlink(&d, out, sizeof(out)), 9);
	KT_EXPECT(!memcmp(out, "/far/away", 10));
	KT_EXPECT_EQ(fx.nr_reads, 1u);
	KT_EXPECT_EQ(page_readlink(&d, out, 4), 4);
	KT_EXPECT_EQ(fx.nr_reads, 1u); // the page stayed in the cache
	truncate_inode_pages(mapping, 0);
	struct nameidata nd;
	nd.depth = 0;
	void *cookie = page_follow_link_light(&d, &nd);
	KT_EXPECT(cookie != nullptr && !strcmp(nd_get_link(&nd), "/far/away"));
	KT_EXPECT_EQ(fx.nr_reads, 2u);
	page_put_link(&d, &nd, cookie);
	truncate_inode_pages(mapping, 0);
	mapping->a_ops = &recording_aops;
}

// ---- writes on rootfs files ------------------------------------------------------------

// rootfs's own operations with prepare_write/commit_write in place of
// write_begin/write_end, or with a direct_IO.
struct address_space_operations two_step_aops, failing_prepare_aops, direct_aops;

int refusing_prepare_write(struct file *, struct page *, unsigned, unsigned) { return -ENOSPC; }

struct file *open_file(const char *path, long *fd)
{
	*fd = sys_open(path, O_CREAT | O_RDWR | O_TRUNC, 0600);
	return *fd >= 0 ? fget((unsigned)*fd) : nullptr;
}

void close_file(long fd, struct file *f, const char *path)
{
	fput(f);
	sys_close((unsigned)fd);
	sys_unlink(path);
}

void two_step_writes(struct selftest_ctx *__kt)
{
	constexpr size_t N = PATTERN_MAX;
	fill_pattern('a', N);
	long fd;
	struct file *f = open_file("/kt-fm-2step", &fd);
	KT_EXPECT(f != nullptr);
	if (!f)
		return;
	struct address_space *mapping = f->f_mapping;
	const struct address_space_operations *own = mapping->a_ops;
	two_step_aops = *own;
	two_step_aops.write_begin = nullptr;
	two_step_aops.write_end = nullptr;
	two_step_aops.prepare_write = simple_prepare_write;
	two_step_aops.commit_write = simple_commit_write;
	mapping->a_ops = &two_step_aops;
	KT_EXPECT_EQ(sys_pwrite64((unsigned)fd, pattern, N, 1000), (long)N);
	KT_EXPECT_EQ(i_size_read(mapping->host), 11000);
	KT_EXPECT_EQ(sys_pread64((unsigned)fd, back, N, 1000), (long)N);
	KT_EXPECT(!memcmp(back, pattern, N));
	KT_EXPECT_EQ(sys_pread64((unsigned)fd, back, 1000, 0), 1000);
	KT_EXPECT(all_bytes(back, 1000, 0));

	// The page steps other writers use, either way.
	struct page *page;
	void *fsdata;
	KT_EXPECT_EQ(pagecache_write_begin(f, mapping, 20000, 5, AOP_FLAG_UNINTERRUPTIBLE, &page, &fsdata), 0);
	char *kaddr = (char *)kmap(page);
	memcpy(kaddr + (20000 & (PAGE_SIZE - 1)), "hello", 5);
	kunmap(page);
	KT_EXPECT_EQ(pagecache_write_end(f, mapping, 20000, 5, 5, page, fsdata), 5);
	KT_EXPECT_EQ(i_size_read(mapping->host), 20005);
	KT_EXPECT_EQ(sys_pread64((unsigned)fd, back, 5, 20000), 5);
	KT_EXPECT(!memcmp(back, "hello", 5));

	// A refused step past the end leaves the size as it was.
	failing_prepare_aops = two_step_aops;
	failing_prepare_aops.prepare_write = refusing_prepare_write;
	mapping->a_ops = &failing_prepare_aops;
	KT_EXPECT_EQ(sys_pwrite64((unsigned)fd, pattern, 100, 30000), -ENOSPC);
	KT_EXPECT_EQ(i_size_read(mapping->host), 20005);
	mapping->a_ops = own;
	close_file(fd, f, "/kt-fm-2step");
}

void direct_writes(struct selftest_ctx *__kt)
{
	constexpr size_t N = 8192;
	fill_pattern('A', N);
	long fd;
	struct file *f = open_file("/kt-fm-direct", &fd);
	KT_EXPECT(f != nullptr);
	if (!f)
		return;
	struct address_space *mapping = f->f_mapping;
	const struct address_space_operations *own = mapping->a_ops;
	direct_aops = *own;
	direct_aops.direct_IO = recording_direct_IO;
	mapping->a_ops = &direct_aops;
	f->f_flags |= O_DIRECT;

	// The device takes the first page; the second goes through the cache.
	fx.direct_answer = 4096;
	KT_EXPECT_EQ(sys_pwrite64((unsigned)fd, pattern, N, 0), (long)N);
	KT_EXPECT(fx.direct_rw == WRITE && fx.direct_offset == 0 && fx.direct_len == N);
	KT_EXPECT_EQ(i_size_read(mapping->host), 8192);
	struct page *page = find_get_page(mapping, 0);
	KT_EXPECT(page == nullptr); // the direct part never went through the cache
	if (page)
		page_cache_release(page);
	f->f_flags &= ~O_DIRECT;
	KT_EXPECT_EQ(sys_pread64((unsigned)fd, back, 4096, 4096), 4096);
	KT_EXPECT(!memcmp(back, pattern + 4096, 4096));
	f->f_flags |= O_DIRECT;

	// All of it directly, past the size: the size follows.
	fx.direct_answer = 0;
	KT_EXPECT_EQ(sys_pwrite64((unsigned)fd, pattern, 100, 10000), 100);
	KT_EXPECT_EQ(i_size_read(mapping->host), 10100);
	// The device's error ends the write.
	fx.direct_answer = -EIO;
	KT_EXPECT_EQ(sys_pwrite64((unsigned)fd, pattern, 100, 0), -EIO);
	fx.direct_answer = 0;
	f->f_flags &= ~O_DIRECT;
	mapping->a_ops = own;
	close_file(fd, f, "/kt-fm-direct");
}

// The iterator over a writer's vector: empty segments are stepped over, a
// copy runs across segments.
void vector_iterator(struct selftest_ctx *__kt)
{
	char a[] = "ab", c[] = "cdefg";
	struct iovec v[3] = {{a, 2}, {a, 0}, {c, 5}};
	struct iov_iter i;
	iov_iter_init(&i, v, 3, 7, 0);
	KT_EXPECT(i.iov == &v[0] && i.count == 7 && iov_iter_single_seg_count(&i) == 2);
	struct page *page = alloc_page(GFP_KERNEL);
	KT_EXPECT(page != nullptr);
	if (!page)
		return;
	{
		PagefaultDisabledGuard nofault;
		KT_EXPECT_EQ(iov_iter_copy_from_user_atomic(page, &i, 10, 7), 7u);
	}
	char *kaddr = (char *)kmap(page);
	KT_EXPECT(!memcmp(kaddr + 10, "abcdefg", 7));
	kunmap(page);
	iov_iter_advance(&i, 1);
	KT_EXPECT(i.iov == &v[0] && i.iov_offset == 1 && i.count == 6);
	iov_iter_advance(&i, 1); // past the first and the empty second
	KT_EXPECT(i.iov == &v[2] && i.iov_offset == 0 && i.count == 5);
	KT_EXPECT_EQ(iov_iter_single_seg_count(&i), 5u);
	KT_EXPECT_EQ(iov_iter_copy_from_user(page, &i, 0, 5), 5u);
	kaddr = (char *)kmap(page);
	KT_EXPECT(!memcmp(kaddr, "cdefg", 5));
	kunmap(page);
	iov_iter_advance(&i, 5);
	KT_EXPECT_EQ(i.count, 0u);
	// Started with some of it written already.
	iov_iter_init(&i, v, 3, 4, 3);
	KT_EXPECT(i.iov == &v[2] && i.iov_offset == 1 && i.count == 4);
	__free_page(page);
}

} // namespace

KSELFTEST_THREADS(filemap)
{
	kt_scratch scratch(3 * PAGE_SIZE + 2 * PATTERN_MAX);
	KT_EXPECT(scratch.p != nullptr);
	if (!scratch.p)
		return;
	buf = scratch.p;
	pattern = buf + 3 * PAGE_SIZE;
	back = pattern + PATTERN_MAX;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	buffered_reads(__kt);
	holes_are_cached(__kt);
	direct_reads(__kt);
	cache_helpers(__kt);
	made_pages_reclaimable(__kt);
	page_lock_waits(__kt);
	page_links(__kt);
	two_step_writes(__kt);
	direct_writes(__kt);
	vector_iterator(__kt);
	set_fs(old_fs);
}
