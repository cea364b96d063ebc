// The RAM disk through its device file: zeros before any write, data kept
// in the page cache and seen by bios, the size, sector and read-ahead
// ioctls, the end of the disk, a flush that frees the contents, and a
// flush refused while another opener holds the disk.
#include <kavix/selftest.h>
#include <kavix/blkdev.h>
#include <kavix/genhd.h>
#include <kavix/err.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>
#include "kfile.h"

static const long RD_BYTES = 16L << 20;

static bool all_bytes(const char *p, size_t n, char c)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != c)
			return false;
	return true;
}

static void ramdisk_file(struct selftest_ctx *__kt, char *a, char *b)
{
	long fd = sys_open("/ktram0", O_RDWR, 0);
	KT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	KT_EXPECT_EQ(sys_pread64(fd, a, 4096, 8192), 4096);
	KT_EXPECT(all_bytes(a, 4096, 0));

	memset(a, 0x5a, 4096);
	memset(a + 1000, 0x33, 100);
	KT_EXPECT_EQ(sys_pwrite64(fd, a, 4096, 8192), 4096);
	KT_EXPECT_EQ(sys_pread64(fd, b, 4096, 8192), 4096);
	KT_EXPECT(!memcmp(a, b, 4096));
	// A part of a block, across a page.
	KT_EXPECT_EQ(sys_pwrite64(fd, "tail", 4, 8192 + 4094), 4);
	KT_EXPECT_EQ(sys_pread64(fd, b, 8, 8192 + 4092), 8);
	KT_EXPECT(!memcmp(b, "\x5a\x5atail\0\0", 8));

	const struct {
		unsigned cmd;
		unsigned long long want;
		int size;
	} queries[] = {
		{BLKGETSIZE64, (unsigned long long)RD_BYTES, 8},
		{BLKGETSIZE, (unsigned long long)RD_BYTES / 512, 4},
		{BLKSSZGET, 4096, 4},
		{BLKBSZGET, 4096, 4},
		{BLKROGET, 0, 4},
		{BLKRAGET, 256, 4}, // the queue's 128 KB default
	};
	for (const auto &q : queries) {
		unsigned long long v = ~0ULL;
		const long r = sys_ioctl(fd, q.cmd, (unsigned long)&v);
		const unsigned long long got = q.size == 8 ? v : (unsigned)v;
		if (r != 0 || got != q.want)
			printk("ramdisk: ioctl %#x: %ld, %llu\n", q.cmd, r, got);
		KT_EXPECT(r == 0 && got == q.want);
	}
	KT_EXPECT_EQ(sys_ioctl(fd, BLKRAGET, 0), -EINVAL);
	KT_EXPECT_EQ(sys_ioctl(fd, 0x12ff, 0), -ENOTTY); // nobody knows it

	// The last page, then the end.
	KT_EXPECT_EQ(sys_pwrite64(fd, a, 4096, RD_BYTES - 4096), 4096);
	KT_EXPECT_EQ(sys_pread64(fd, b, 8192, RD_BYTES - 4096), 4096);
	KT_EXPECT_EQ(sys_pread64(fd, b, 4096, RD_BYTES), 0);
	KT_EXPECT_EQ(sys_pwrite64(fd, a, 4096, RD_BYTES), -ENOSPC);

	// A bio reads what the file wrote: the same page-cache pages.
	struct block_device *bdev = open_by_devnum(MKDEV(1, 0), FMODE_READ);
	KT_EXPECT(!IS_ERR(bdev));
	if (!IS_ERR(bdev)) {
		struct page *page = alloc_page(GFP_KERNEL);
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_bdev = bdev;
		bio->bi_sector = 16;
		bio_add_page(bio, page, PAGE_SIZE, 0);
		submit_bio(READ, bio);
		KT_EXPECT(test_bit(BIO_UPTODATE, &bio->bi_flags));
		KT_EXPECT(!memcmp(page_address(page), a, 4000));
		bio_put(bio);
		// One sector past the end fails.
		bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_bdev = bdev;
		bio->bi_sector = RD_BYTES / 512 - 7;
		bio_add_page(bio, page, PAGE_SIZE, 0);
		submit_bio(READ, bio);
		KT_EXPECT(!test_bit(BIO_UPTODATE, &bio->bi_flags));
		bio_put(bio);
		__free_page(page);
		blkdev_put(bdev);
	}

	// Flush: refused while another opener holds the disk, then the
	// contents go and read back as zeros.
	long fd2 = sys_open("/ktram0", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_ioctl(fd, BLKFLSBUF, 0), -EBUSY);
	KT_EXPECT_EQ(sys_pread64(fd, b, 4096, 8192), 4096);
	KT_EXPECT(!memcmp(a, b, 1000));
	sys_close(fd2);
	KT_EXPECT_EQ(sys_ioctl(fd, BLKFLSBUF, 0), 0);
	KT_EXPECT_EQ(sys_pread64(fd, b, 4096, 8192), 4096);
	KT_EXPECT(all_bytes(b, 4096, 0));
	KT_EXPECT_EQ(sys_ioctl(fd, BLKRASET, 64), 0);
	unsigned long ra = 0;
	KT_EXPECT_EQ(sys_ioctl(fd, BLKRAGET, (unsigned long)&ra), 0);
	KT_EXPECT_EQ(ra, 64UL);
	KT_EXPECT_EQ(sys_ioctl(fd, BLKRASET, 256), 0);
	sys_close(fd);
}

KSELFTEST_THREADS(ramdisk)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mknod("/ktram0", S_IFBLK | 0600, (1 << 8) | 0), 0);
	char *a = (char *)kmalloc(8192, GFP_KERNEL), *b = (char *)kmalloc(8192, GFP_KERNEL);
	ramdisk_file(KT_CTX, a, b);
	kfree(a);
	kfree(b);
	KT_EXPECT_EQ(sys_unlink("/ktram0"), 0);
	// RAM disks say nothing in the partition listing.
	KT_EXPECT_EQ(sys_mkdir("/rdproc", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/rdproc", (char *)"proc", 0, nullptr), 0);
	static char buf[4096];
	KT_EXPECT(kt_read_file("/rdproc/partitions", buf, sizeof(buf)) > 0 && !strstr(buf, "ram0"));
	KT_EXPECT(kt_read_file("/rdproc/diskstats", buf, sizeof(buf)) > 0 && strstr(buf, "   1    0 ram0 ") &&
		  strstr(buf, "   1   15 ram15 "));
	KT_EXPECT(kt_read_file("/rdproc/devices", buf, sizeof(buf)) > 0 && strstr(buf, "  1 ramdisk\n"));
	KT_EXPECT_EQ(sys_umount((char *)"/rdproc", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/rdproc"), 0);
	set_fs(old_fs);
}
