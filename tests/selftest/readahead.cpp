// Readahead and page-cache dropping on a file whose readpage records the
// pages asked for: the window of a sequential reader (its size, the mark,
// the next window started at the mark), a random reader getting exactly what
// it asks for, the end of the file, forced readahead; truncation zeroing a
// partial page and dropping what follows; invalidation leaving dirty, locked
// and held pages alone.
#include <kavix/selftest.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/backing-dev.h>
#include <kavix/highmem.h>
#include <kavix/swap.h>
#include <kavix/string.h>

namespace {

constexpr unsigned long file_pages = 256;

struct fixture {
	struct inode inode;
	struct file file;
	unsigned long reads[600];
	unsigned nr_reads;
};
struct fixture fx;

// Every page reads as its index in each byte (with the top bit set, so no
// page is all zeros).
int recording_readpage(struct file *, struct page *page)
{
	if (fx.nr_reads < ARRAY_SIZE(fx.reads))
		fx.reads[fx.nr_reads] = page->index;
	fx.nr_reads++;
	char *kaddr = (char *)kmap_atomic(page, KM_USER0);
	memset(kaddr, 0x80 | (int)(page->index & 0x7f), PAGE_SIZE);
	kunmap_atomic(kaddr, KM_USER0);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

const struct address_space_operations recording_aops = {.readpage = recording_readpage};
const struct address_space_operations no_read_aops = {};
struct backing_dev_info ra_bdi = {32, 0, BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK, nullptr, 0};

struct address_space *setup(void)
{
	inode_init_once(&fx.inode);
	struct address_space *mapping = &fx.inode.i_data;
	fx.inode.i_mapping = mapping;
	mapping->host = &fx.inode;
	mapping->a_ops = &recording_aops;
	mapping->backing_dev_info = &ra_bdi;
	mapping->flags = GFP_HIGHUSER;
	fx.inode.i_size = file_pages * PAGE_SIZE;
	memset(&fx.file, 0, sizeof(fx.file));
	fx.file.f_mapping = mapping;
	file_ra_state_init(&fx.file.f_ra, mapping);
	return mapping;
}

// The pages read since the last call are exactly [first, first + n).
bool read_exactly(unsigned long first, unsigned n)
{
	bool ok = fx.nr_reads == n;
	for (unsigned i = 0; ok && i < n; i++)
		ok = fx.reads[i] == first + i;
	fx.nr_reads = 0;
	return ok;
}

bool marked(struct address_space *mapping, unsigned long index)
{
	struct page *page = find_get_page(mapping, index);
	if (!page)
		return false;
	bool mark = PageReadahead(page);
	put_page(page);
	return mark;
}

} // namespace

KSELFTEST_THREADS(readahead)
{
	struct address_space *mapping = setup();
	struct file_ra_state *ra = &fx.file.f_ra;
	KT_EXPECT_EQ(ra->ra_pages, 32u);

	// A first one-page read: a window of 4 pages marked at the second;
	// reaching the mark starts a window of 8 at page 4, marked at its
	// first page.
	page_cache_sync_readahead(mapping, ra, &fx.file, 0, 1);
	KT_EXPECT(read_exactly(0, 4));
	KT_EXPECT(ra->start == 0 && ra->size == 4 && ra->async_size == 3);
	KT_EXPECT(marked(mapping, 1) && !marked(mapping, 0) && !marked(mapping, 2));
	struct page *page = find_get_page(mapping, 1);
	page_cache_async_readahead(mapping, ra, &fx.file, page, 1, 1);
	put_page(page);
	KT_EXPECT(read_exactly(4, 8));
	KT_EXPECT(!marked(mapping, 1) && marked(mapping, 4));
	KT_EXPECT(ra->start == 4 && ra->size == 8 && ra->async_size == 8);

	// A random read far from the last position reads what it asks for
	// and leaves the window alone.
	ra->prev_pos = 0;
	page_cache_sync_readahead(mapping, ra, &fx.file, 200, 2);
	KT_EXPECT(read_exactly(200, 2));
	KT_EXPECT(ra->start == 4 && ra->size == 8);

	// A read larger than the largest window: one full window, the mark on
	// its first page.
	file_ra_state_init(ra, mapping);
	page_cache_sync_readahead(mapping, ra, &fx.file, 100, 64);
	KT_EXPECT(read_exactly(100, 32));
	KT_EXPECT(ra->size == 32 && ra->async_size == 32 && marked(mapping, 100));

	// Nothing past the end of the file is read (a first read away from
	// the start counts as random); cached pages are not read again.
	file_ra_state_init(ra, mapping);
	page_cache_sync_readahead(mapping, ra, &fx.file, 254, 4);
	KT_EXPECT(read_exactly(254, 2));
	KT_EXPECT_EQ(force_page_cache_readahead(mapping, &fx.file, 0, 20), 8); // pages 12-19
	KT_EXPECT(read_exactly(12, 8));
	mapping->a_ops = &no_read_aops;
	KT_EXPECT_EQ(force_page_cache_readahead(mapping, &fx.file, 0, 20), -EINVAL);
	mapping->a_ops = &recording_aops;
	// A window turned off reads nothing.
	ra->ra_pages = 0;
	page_cache_sync_readahead(mapping, ra, &fx.file, 40, 4);
	KT_EXPECT_EQ(fx.nr_reads, 0u);

	// Invalidation takes clean pages nobody holds: a dirty, a locked and a
	// held page stay.
	unsigned long cached = mapping->nrpages;
	KT_EXPECT_EQ(cached, 4ul + 8 + 2 + 32 + 2 + 8);
	struct page *dirty = find_get_page(mapping, 5);
	SetPageDirty(dirty);
	struct page *locked = find_lock_page(mapping, 6);
	struct page *held = find_get_page(mapping, 7);
	put_page(dirty);
	KT_EXPECT_EQ(invalidate_mapping_pages(mapping, 0, 11), 12ul - 3);
	KT_EXPECT_EQ(mapping->nrpages, cached - 9);
	KT_EXPECT(find_get_page(mapping, 0) == nullptr);
	unlock_page(locked);
	put_page(locked);
	ClearPageDirty(dirty);

	// Truncating to 5000 bytes: page 1 keeps bytes 0-903 and reads zeros
	// after them, pages from 2 on go. The held page is gone from the
	// cache but still the caller's.
	KT_EXPECT_EQ(force_page_cache_readahead(mapping, &fx.file, 0, 3), 3); // pages 0-2 again
	fx.nr_reads = 0;
	fx.inode.i_size = 5000;
	truncate_inode_pages(mapping, 5000);
	KT_EXPECT_EQ(mapping->nrpages, 2ul);
	KT_EXPECT(held->mapping == nullptr);
	put_page(held);
	page = find_get_page(mapping, 1);
	if (page) {
		const unsigned char *kaddr = (const unsigned char *)kmap_atomic(page, KM_USER0);
		KT_EXPECT(kaddr[0] == 0x81 && kaddr[903] == 0x81 && kaddr[904] == 0 && kaddr[4095] == 0);
		kunmap_atomic((void *)kaddr, KM_USER0);
		put_page(page);
	}
	truncate_inode_pages(mapping, 0);
	KT_EXPECT_EQ(mapping->nrpages, 0ul);
}
