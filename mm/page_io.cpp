// Swap I/O: one page of a swap area read or written by a single bio,
// straight to the slot's device block (the extents of a swap file were
// mapped at swapon, so no file system is involved here).
#include <kavix/swap.h>
#include <kavix/mm.h>
#include <kavix/fs.h>
#include <kavix/bio.h>
#include <kavix/blkdev.h>
#include <kavix/pagemap.h>
#include <kavix/writeback.h>
#include <kavix/printk.h>

namespace {

struct bio *get_swap_bio(gfp_t gfp_flags, unsigned long index, struct page *page, bio_end_io_t end_io)
{
	struct bio *bio = bio_alloc(gfp_flags, 1);
	if (!bio)
		return nullptr;
	const swp_entry_t entry{index};
	struct swap_info_struct *sis = get_swap_info_struct(swp_type(entry));
	bio->bi_sector = (sector_t)(map_swap_page(sis, swp_offset(entry)) * (PAGE_SIZE >> 9));
	bio->bi_bdev = sis->bdev;
	bio->bi_io_vec[0].bv_page = page;
	bio->bi_io_vec[0].bv_len = PAGE_SIZE;
	bio->bi_io_vec[0].bv_offset = 0;
	bio->bi_vcnt = 1;
	bio->bi_idx = 0;
	bio->bi_size = PAGE_SIZE;
	bio->bi_end_io = end_io;
	return bio;
}

void report_io_error(const char *what, struct bio *bio)
{
	const dev_t dev = bio->bi_bdev->bd_dev;
	printk(KERN_ALERT "%s-error on swap-device (%u:%u:%Lu)\n", what, (unsigned)(dev >> 20),
	       (unsigned)(dev & 0xfffff), (unsigned long long)bio->bi_sector);
}

void end_swap_bio_write(struct bio *bio, int)
{
	struct page *page = bio->bi_io_vec[0].bv_page;
	if (!bio_flagged(bio, BIO_UPTODATE)) {
		// Dirty again so that a later pass writes it once more.
		SetPageError(page);
		set_page_dirty(page);
		report_io_error("Write", bio);
		ClearPageReclaim(page);
	}
	end_page_writeback(page);
	bio_put(bio);
}

void end_swap_bio_read(struct bio *bio, int)
{
	struct page *page = bio->bi_io_vec[0].bv_page;
	if (!bio_flagged(bio, BIO_UPTODATE)) {
		SetPageError(page);
		ClearPageUptodate(page);
		report_io_error("Read", bio);
	} else {
		SetPageUptodate(page);
	}
	unlock_page(page);
	bio_put(bio);
}

} // namespace

KAPI int swap_writepage(struct page *page, struct writeback_control *wbc)
{
	if (remove_exclusive_swap_page(page)) {
		unlock_page(page);
		return 0;
	}
	struct bio *bio = get_swap_bio(GFP_NOIO, page_private(page), page, end_swap_bio_write);
	if (!bio) {
		set_page_dirty(page);
		unlock_page(page);
		return -ENOMEM;
	}
	const int rw = wbc->sync_mode == WB_SYNC_ALL ? (WRITE | (1 << BIO_RW_SYNC)) : WRITE;
	count_vm_event(PSWPOUT);
	test_set_page_writeback(page);
	unlock_page(page);
	submit_bio(rw, bio);
	return 0;
}

KAPI int swap_readpage(struct file *, struct page *page)
{
	BUG_ON(!PageLocked(page));
	ClearPageUptodate(page);
	struct bio *bio = get_swap_bio(GFP_KERNEL, page_private(page), page, end_swap_bio_read);
	if (!bio) {
		unlock_page(page);
		return -ENOMEM;
	}
	count_vm_event(PSWPIN);
	submit_bio(READ, bio);
	return 0;
}
