// Multi-page bio I/O for block-mapped file systems: a page whose blocks
// follow on disk goes into a bio whole, without buffer heads, and the bio
// grows across the following pages while their blocks keep following on.
// A page that is not that simple (a hole before a mapped block, blocks out
// of order, buffers not all mapped and dirty, data get_block made itself)
// is "confused" and takes the buffer path of buffer_io.cpp instead. Pages
// are handled locked by their callers; the completions run in interrupt
// context and touch only page flags.
#include <kavix/mpage.h>
#include <kavix/buffer_head.h>
#include <kavix/bio.h>
#include <kavix/blkdev.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/writeback.h>
#include <kavix/highmem.h>
#include <kavix/sched.h>
#include <kavix/kernel.h>
#include <asm/bug.h>

// Blocks of at least 512 bytes in a page.
constexpr unsigned MAX_BLOCKS_PER_PAGE = PAGE_SIZE / 512;

// Vectors from the last to the first: the pages in the order they were
// added would wake their readers back to front otherwise.
static void mpage_end_io_read(struct bio *bio, int)
{
	const bool uptodate = test_bit(BIO_UPTODATE, &bio->bi_flags);
	for (int i = bio->bi_vcnt - 1; i >= 0; i--) {
		struct page *page = bio->bi_io_vec[i].bv_page;
		if (uptodate) {
			SetPageUptodate(page);
		} else {
			ClearPageUptodate(page);
			SetPageError(page);
		}
		unlock_page(page);
	}
	bio_put(bio);
}

static void mpage_end_io_write(struct bio *bio, int)
{
	const bool uptodate = test_bit(BIO_UPTODATE, &bio->bi_flags);
	for (int i = bio->bi_vcnt - 1; i >= 0; i--) {
		struct page *page = bio->bi_io_vec[i].bv_page;
		if (!uptodate) {
			SetPageError(page);
			if (page->mapping)
				set_bit(AS_EIO, &page->mapping->flags);
		}
		end_page_writeback(page);
	}
	bio_put(bio);
}

static struct bio *mpage_bio_submit(int rw, struct bio *bio)
{
	bio->bi_end_io = rw == WRITE ? mpage_end_io_write : mpage_end_io_read;
	submit_bio(rw, bio);
	return nullptr;
}

// Reclaim writing pages out must go on when bios are short: a smaller one
// rather than none.
static struct bio *mpage_alloc(struct block_device *bdev, sector_t first_sector, int nr_vecs, gfp_t gfp)
{
	struct bio *bio = bio_alloc(gfp, nr_vecs);
	if (!bio && (current->flags & PF_MEMALLOC)) {
		while (!bio && (nr_vecs /= 2))
			bio = bio_alloc(gfp, nr_vecs);
	}
	if (bio) {
		bio->bi_bdev = bdev;
		bio->bi_sector = first_sector;
	}
	return bio;
}

// Adds the first length bytes of the page to *biop, submitting a bio that
// is full and starting another at the sector. False when no bio could be
// had or a new one refuses the page.
static bool mpage_add_page(struct bio **biop, int rw, struct page *page, unsigned length,
			   struct block_device *bdev, sector_t sector, int nr_vecs, gfp_t gfp)
{
	for (;;) {
		const bool fresh = *biop == nullptr;
		if (fresh) {
			*biop = mpage_alloc(bdev, sector, nr_vecs, gfp);
			if (!*biop)
				return false;
		}
		if (bio_add_page(*biop, page, length, 0) >= (int)length)
			return true;
		if (fresh) {
			bio_put(*biop);
			*biop = nullptr;
			return false;
		}
		*biop = mpage_bio_submit(rw, *biop);
	}
}

// ---- reading ----

// What one page's read hands the next: the bio being filled, the device
// block that ends it, and the last get_block answer, which may map past
// the page it was asked for.
struct mpage_read_state {
	struct bio *bio;
	sector_t last_block_in_bio;
	struct buffer_head map_bh;
	sector_t first_logical_block; // the file block map_bh starts at
};

// get_block put the block's data into the page itself: the page keeps that
// state in a buffer of its own, which the buffer path then trusts.
static void map_buffer_to_page(struct page *page, struct buffer_head *bh, unsigned page_block)
{
	struct inode *inode = page->mapping->host;
	if (!page_has_buffers(page)) {
		if (inode->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
			SetPageUptodate(page);
			return;
		}
		create_empty_buffers(page, 1u << inode->i_blkbits, 0);
	}
	struct buffer_head *page_bh = page_buffers(page);
	for (unsigned i = 0; i < page_block; i++)
		page_bh = page_bh->b_this_page;
	page_bh->b_state = bh->b_state;
	page_bh->b_bdev = bh->b_bdev;
	page_bh->b_blocknr = bh->b_blocknr;
}

// Maps the page and puts it into st->bio, or finishes it without I/O when
// it is all hole. False: the page is confused, and untouched but for
// zeroes past a hole.
static bool mpage_read_simple(struct mpage_read_state *st, struct page *page, unsigned nr_pages,
			      get_block_t *get_block)
{
	struct inode *inode = page->mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	struct buffer_head *map_bh = &st->map_bh;
	sector_t blocks[MAX_BLOCKS_PER_PAGE];
	unsigned page_block = 0, first_hole = blocks_per_page;
	struct block_device *bdev = nullptr;

	sector_t block_in_file = (sector_t)page->index << (PAGE_SHIFT - blkbits);
	sector_t last_block = block_in_file + (sector_t)nr_pages * blocks_per_page;
	const sector_t last_block_in_file = (sector_t)((i_size_read(inode) + (1 << blkbits) - 1) >> blkbits);
	if (last_block > last_block_in_file)
		last_block = last_block_in_file;

	// Takes the device blocks map_bh maps from its block `from` on, as far
	// as the page needs; a mapping used up is forgotten.
	auto take = [&](unsigned from) {
		const unsigned nblocks = (unsigned)(map_bh->b_size >> blkbits);
		unsigned k = from;
		while (k < nblocks && page_block < blocks_per_page) {
			blocks[page_block++] = map_bh->b_blocknr + k++;
			block_in_file++;
		}
		if (k == nblocks)
			clear_buffer_mapped(map_bh);
		bdev = map_bh->b_bdev;
	};

	if (buffer_mapped(map_bh) && block_in_file > st->first_logical_block &&
	    block_in_file < st->first_logical_block + (map_bh->b_size >> blkbits))
		take((unsigned)(block_in_file - st->first_logical_block));

	map_bh->b_page = page;
	while (page_block < blocks_per_page) {
		map_bh->b_state = 0;
		map_bh->b_size = 0;
		if (block_in_file < last_block) {
			// The rest of the window at once: one call may map it all.
			map_bh->b_size = (size_t)(last_block - block_in_file) << blkbits;
			if (get_block(inode, block_in_file, map_bh, 0))
				return false;
			st->first_logical_block = block_in_file;
		}
		if (!buffer_mapped(map_bh)) {
			if (first_hole == blocks_per_page)
				first_hole = page_block;
			page_block++;
			block_in_file++;
			continue;
		}
		if (buffer_uptodate(map_bh)) {
			map_buffer_to_page(page, map_bh, page_block);
			return false;
		}
		if (first_hole != blocks_per_page)
			return false; // data after a hole
		if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
			return false;
		take(0);
	}

	if (first_hole != blocks_per_page) {
		zero_user_page(page, first_hole << blkbits, PAGE_SIZE - (first_hole << blkbits));
		if (first_hole == 0) {
			SetPageUptodate(page);
			unlock_page(page);
			return true;
		}
	} else {
		SetPageMappedToDisk(page);
	}

	if (st->bio && st->last_block_in_bio != blocks[0] - 1)
		st->bio = mpage_bio_submit(READ, st->bio);
	const int nr_vecs = min((int)nr_pages, bio_get_nr_vecs(bdev));
	if (!mpage_add_page(&st->bio, READ, page, first_hole << blkbits, bdev, blocks[0] << (blkbits - 9), nr_vecs,
			    GFP_KERNEL))
		return false;
	// A boundary block means the file system reads its metadata next:
	// that read must not queue behind this bio.
	if (buffer_boundary(map_bh) || first_hole != blocks_per_page)
		st->bio = mpage_bio_submit(READ, st->bio);
	else
		st->last_block_in_bio = blocks[blocks_per_page - 1];
	return true;
}

static void do_mpage_readpage(struct mpage_read_state *st, struct page *page, unsigned nr_pages,
			      get_block_t *get_block)
{
	if (!page_has_buffers(page) && mpage_read_simple(st, page, nr_pages, get_block))
		return;
	if (st->bio)
		st->bio = mpage_bio_submit(READ, st->bio);
	if (PageUptodate(page))
		unlock_page(page);
	else
		block_read_full_page(page, get_block);
}

KAPI int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
			 get_block_t *get_block)
{
	struct mpage_read_state st = {};
	// The list holds the lowest offset last.
	for (unsigned i = 0; i < nr_pages; i++) {
		struct page *page = list_entry(pages->prev, struct page, lru);
		list_del(&page->lru);
		if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL))
			do_mpage_readpage(&st, page, nr_pages - i, get_block);
		page_cache_release(page);
	}
	BUG_ON(!list_empty(pages));
	if (st.bio)
		mpage_bio_submit(READ, st.bio);
	return 0;
}

KAPI int mpage_readpage(struct page *page, get_block_t *get_block)
{
	struct mpage_read_state st = {};
	do_mpage_readpage(&st, page, 1, get_block);
	if (st.bio)
		mpage_bio_submit(READ, st.bio);
	return 0;
}

// ---- writing ----

struct mpage_data {
	struct bio *bio;
	sector_t last_block_in_bio;
	get_block_t *get_block;
	bool use_writepage; // a confused page goes to writepage, not back with -EAGAIN
};

// Puts the page into mpd->bio and starts its writeback; false when it is
// confused (still locked and unwritten).
static bool mpage_write_simple(struct page *page, struct mpage_data *mpd)
{
	struct inode *inode = page->mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
	const loff_t i_size = i_size_read(inode);
	sector_t blocks[MAX_BLOCKS_PER_PAGE];
	unsigned page_block = 0, first_unmapped = blocks_per_page;
	struct block_device *bdev = nullptr, *boundary_bdev = nullptr;
	sector_t boundary_block = 0;
	bool boundary = false;

	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page), *bh = head;
		do {
			BUG_ON(buffer_locked(bh));
			if (!buffer_mapped(bh)) {
				// Dirty and unmapped: written through a shared
				// mapping, the buffer path allocates it.
				if (buffer_dirty(bh))
					return false;
				if (first_unmapped == blocks_per_page)
					first_unmapped = page_block;
				continue;
			}
			if (first_unmapped != blocks_per_page)
				return false; // data after a hole
			if (!buffer_dirty(bh) || !buffer_uptodate(bh))
				return false;
			if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
				return false;
			blocks[page_block++] = bh->b_blocknr;
			boundary = buffer_boundary(bh);
			if (boundary) {
				boundary_block = bh->b_blocknr;
				boundary_bdev = bh->b_bdev;
			}
			bdev = bh->b_bdev;
		} while ((bh = bh->b_this_page) != head);
		if (first_unmapped == 0)
			return false;
	} else {
		BUG_ON(!PageUptodate(page));
		// A page at or past the end of the file (a truncation under
		// way) gets no blocks: allocating them would leave them past
		// the size, and no block of the page would be written anyway.
		if (((loff_t)page->index << PAGE_SHIFT) >= i_size)
			return false;
		sector_t block_in_file = (sector_t)page->index << (PAGE_SHIFT - blkbits);
		const sector_t last_block = (sector_t)((i_size - 1) >> blkbits);
		struct buffer_head map_bh = {};
		map_bh.b_page = page;
		for (;;) {
			map_bh.b_state = 0;
			map_bh.b_size = 1u << blkbits;
			if (mpd->get_block(inode, block_in_file, &map_bh, 1))
				return false;
			if (buffer_new(&map_bh))
				unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr);
			if (buffer_boundary(&map_bh)) {
				boundary_block = map_bh.b_blocknr;
				boundary_bdev = map_bh.b_bdev;
			}
			if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1)
				return false;
			blocks[page_block++] = map_bh.b_blocknr;
			boundary = buffer_boundary(&map_bh);
			bdev = map_bh.b_bdev;
			if (block_in_file == last_block || page_block == blocks_per_page)
				break;
			block_in_file++;
		}
		first_unmapped = page_block;
	}

	const unsigned long end_index = (unsigned long)(i_size >> PAGE_SHIFT);
	if (page->index >= end_index) {
		const unsigned offset = i_size & (PAGE_SIZE - 1);
		if (page->index > end_index || !offset)
			return false;
		// The tail may be mapped into memory: zeroed each time.
		zero_user_page(page, offset, PAGE_SIZE - offset);
	}

	if (mpd->bio && mpd->last_block_in_bio != blocks[0] - 1)
		mpd->bio = mpage_bio_submit(WRITE, mpd->bio);
	if (!mpage_add_page(&mpd->bio, WRITE, page, first_unmapped << blkbits, bdev, blocks[0] << (blkbits - 9),
			    bio_get_nr_vecs(bdev), GFP_NOFS | __GFP_HIGH))
		return false;

	// Only now that the page is in the bio are its buffers clean.
	if (page_has_buffers(page)) {
		struct buffer_head *head = page_buffers(page), *bh = head;
		unsigned n = 0;
		do {
			if (n++ == first_unmapped)
				break;
			clear_buffer_dirty(bh);
			bh = bh->b_this_page;
		} while (bh != head);
		if (buffer_heads_over_limit && PageUptodate(page))
			try_to_free_buffers(page);
	}

	BUG_ON(PageWriteback(page));
	test_set_page_writeback(page);
	unlock_page(page);
	if (boundary || first_unmapped != blocks_per_page) {
		mpd->bio = mpage_bio_submit(WRITE, mpd->bio);
		if (boundary_bdev)
			write_boundary_block(boundary_bdev, boundary_block, 1u << blkbits);
	} else {
		mpd->last_block_in_bio = blocks[blocks_per_page - 1];
	}
	return true;
}

static int __mpage_writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	auto *mpd = (struct mpage_data *)data;
	if (mpage_write_simple(page, mpd))
		return 0;
	if (mpd->bio)
		mpd->bio = mpage_bio_submit(WRITE, mpd->bio);
	if (!mpd->use_writepage)
		return -EAGAIN;
	struct address_space *mapping = page->mapping;
	const int ret = mapping->a_ops->writepage(page, wbc);
	mapping_set_error(mapping, ret);
	return ret;
}

KAPI int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t *get_block)
{
	if (!get_block)
		return generic_writepages(mapping, wbc);
	struct mpage_data mpd = {nullptr, 0, get_block, true};
	const int ret = write_cache_pages(mapping, wbc, __mpage_writepage, &mpd);
	if (mpd.bio)
		mpage_bio_submit(WRITE, mpd.bio);
	return ret;
}

KAPI int mpage_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
	struct mpage_data mpd = {nullptr, 0, get_block, false};
	const int ret = __mpage_writepage(page, wbc, &mpd);
	if (mpd.bio)
		mpage_bio_submit(WRITE, mpd.bio);
	return ret;
}
