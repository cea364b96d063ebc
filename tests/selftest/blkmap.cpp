// Pass-through mapping on the test disk's queue: user buffers mapped in
// place when aligned (the device's data lands in the user's pages) and
// through a copy otherwise (copied in for writes, back for reads), the
// length limits, 1 MB chunks and the page a misaligned chunk gives up,
// kernel buffers, and the user pages' references given back.
#include "blk_testdisk.h"
#include "user_env.h"
#include <kavix/selftest.h>
#include <kavix/bio.h>
#include <kavix/blkdev.h>
#include <kavix/highmem.h>
#include <kavix/mman.h>
#include <kavix/mm.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long AREA = 4UL << 20;

char *map_user(unsigned long len)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(nullptr, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	up_write(&mm->mmap_sem);
	return IS_ERR((void *)a) ? nullptr : (char *)a;
}

struct page *user_page(unsigned long addr)
{
	struct page *page = nullptr;
	down_read(&current->mm->mmap_sem);
	const int got = get_user_pages(current, current->mm, addr, 1, 1, 0, &page, nullptr);
	up_read(&current->mm->mmap_sem);
	return got == 1 ? page : nullptr;
}

// What the device would put into the request's memory on a read.
void device_fill(struct request *rq, char c)
{
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next)
		for (int i = 0; i < bio->bi_vcnt; i++) {
			struct bio_vec *bv = &bio->bi_io_vec[i];
			char *p = (char *)kmap(bv->bv_page);
			memset(p + bv->bv_offset, c, bv->bv_len);
			kunmap(bv->bv_page);
		}
}

bool user_is(const char *u, unsigned long len, char c)
{
	char buf[256];
	for (unsigned long off = 0; off < len; off += sizeof(buf)) {
		const unsigned long n = len - off < sizeof(buf) ? len - off : sizeof(buf);
		if (copy_from_user(buf, u + off, n))
			return false;
		for (unsigned long i = 0; i < n; i++)
			if (buf[i] != c)
				return false;
	}
	return true;
}

int nr_bios(struct request *rq)
{
	int n = 0;
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next)
		n++;
	return n;
}

struct request *pc_request(struct request_queue *q, int rw)
{
	struct request *rq = blk_get_request(q, rw, GFP_KERNEL);
	if (rq)
		rq->cmd_type = REQ_TYPE_BLOCK_PC;
	return rq;
}

void done(struct request *rq)
{
	rq->bio = rq->biotail = nullptr;
	blk_put_request(rq);
}

void mappings(struct selftest_ctx *__kt)
{
	char *u = ut_enter_new_mm() ? map_user(AREA + PAGE_SIZE) : nullptr;
	struct testdisk *td = testdisk_create(16384, "noop");
	KT_EXPECT(u != nullptr && td != nullptr);
	if (!u || !td)
		return;
	struct request_queue *q = td->q;
	// User pages in high memory would be bounced, and the bounce copied
	// back only when the request completes: the test looks at the mapping.
	blk_queue_bounce_limit(q, BLK_BOUNCE_ANY);

	// The default limit of 255 sectors, and empty buffers.
	struct request *rq = pc_request(q, READ);
	KT_EXPECT_EQ(blk_rq_map_user(q, rq, u, 130561), -EINVAL);
	KT_EXPECT_EQ(blk_rq_map_user(q, rq, u, 0), -EINVAL);
	KT_EXPECT_EQ(blk_rq_map_user(q, rq, nullptr, 4096), -EINVAL);
	KT_EXPECT(rq->bio == nullptr);

	// Aligned: the user's own pages, holding the device's data after the
	// unmap, each page's references as before.
	struct page *first = user_page((unsigned long)u);
	KT_EXPECT(first != nullptr);
	const int refs = first ? page_count(first) : 0;
	KT_EXPECT_EQ(blk_rq_map_user(q, rq, u, 8192), 0);
	KT_EXPECT(rq->bio && bio_flagged(rq->bio, BIO_USER_MAPPED) && rq->bio->bi_io_vec[0].bv_page == first);
	KT_EXPECT_EQ(rq->data_len, 8192u);
	device_fill(rq, 'd');
	KT_EXPECT_EQ(blk_rq_unmap_user(rq->bio), 0);
	KT_EXPECT(user_is(u, 8192, 'd'));
	if (first) {
		KT_EXPECT_EQ(page_count(first), refs);
		put_page(first);
	}
	done(rq);

	// Misaligned: a copy, filled from the user for a write and copied back
	// for a read.
	rq = pc_request(q, WRITE);
	KT_EXPECT(!clear_user(u, 8192) && !clear_user(u + 100, 100));
	char wbuf[100];
	memset(wbuf, 'w', sizeof(wbuf));
	KT_EXPECT(!copy_to_user(u + 100, wbuf, sizeof(wbuf)));
	KT_EXPECT_EQ(blk_rq_map_user(q, rq, u + 100, 100), 0);
	KT_EXPECT(rq->bio && !bio_flagged(rq->bio, BIO_USER_MAPPED) && bio_data_dir(rq->bio) == WRITE);
	if (rq->bio) {
		char *p = (char *)kmap(rq->bio->bi_io_vec[0].bv_page);
		KT_EXPECT(p[0] == 'w' && p[99] == 'w');
		kunmap(rq->bio->bi_io_vec[0].bv_page);
	}
	KT_EXPECT_EQ(blk_rq_unmap_user(rq->bio), 0);
	done(rq);
	rq = pc_request(q, READ);
	KT_EXPECT_EQ(blk_rq_map_user(q, rq, u + 100, 1000), 0);
	device_fill(rq, 'r');
	KT_EXPECT_EQ(blk_rq_unmap_user(rq->bio), 0);
	KT_EXPECT(user_is(u + 100, 1000, 'r') && user_is(u + 1100, 100, 0));
	done(rq);

	// Large limits: 1 MB a bio, and a chunk that starts inside a page
	// gives up its last page to the next bio.
	blk_queue_max_sectors(q, 8192);
	blk_queue_max_phys_segments(q, 1024);
	blk_queue_max_hw_segments(q, 1024);
	rq = pc_request(q, READ);
	KT_EXPECT_EQ(blk_rq_map_user(q, rq, u, 3UL << 20), 0);
	KT_EXPECT_EQ(nr_bios(rq), 3);
	KT_EXPECT(rq->bio && rq->bio->bi_size == 1U << 20 && rq->data_len == 3U << 20);
	KT_EXPECT_EQ(blk_rq_unmap_user(rq->bio), 0);
	done(rq);
	rq = pc_request(q, READ);
	KT_EXPECT_EQ(blk_rq_map_user(q, rq, u + 512, 1UL << 20), 0);
	KT_EXPECT_EQ(nr_bios(rq), 2);
	KT_EXPECT(rq->bio && rq->bio->bi_size == (1U << 20) - PAGE_SIZE && rq->biotail->bi_size == PAGE_SIZE);
	KT_EXPECT_EQ(blk_rq_unmap_user(rq->bio), 0);
	done(rq);

	// Kernel memory: mapped where it is; more than the queue takes is
	// refused.
	rq = pc_request(q, WRITE);
	void *kbuf = kmalloc(8192, GFP_KERNEL);
	KT_EXPECT_EQ(blk_rq_map_kern(q, rq, kbuf, (8192U << 9) + 512, GFP_KERNEL), -EINVAL);
	KT_EXPECT_EQ(blk_rq_map_kern(q, rq, kbuf, 8192, GFP_KERNEL), 0);
	KT_EXPECT(rq->bio && rq->bio->bi_size == 8192 && bio_data_dir(rq->bio) == WRITE &&
		  rq->bio->bi_io_vec[0].bv_page == virt_to_page(kbuf));
	if (rq->bio)
		bio_put(rq->bio);
	done(rq);
	kfree(kbuf);
	testdisk_destroy(td);
}

} // namespace

KSELFTEST_THREADS(blkmap)
{
	ut_run_in_thread(__kt, mappings);
}
