// Disks and block devices on a registered test disk: majors and their
// listing, the /proc and /sys views of a disk and its partitions, a bio on
// a partition remapped to the disk with both counted, opens of missing
// partitions, claims and their holder links, freezing, block sizes, a rescan
// refused while a partition is open, and the disk gone from every view
// once deleted.
#include <kavix/selftest.h>
#include <kavix/blkdev.h>
#include <kavix/fs.h>
#include <kavix/device.h>
#include <kavix/delay.h>
#include <kavix/poll.h>
#include <kavix/bsg.h>
#include <kavix/genhd.h>
#include <kavix/err.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/syscalls.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <asm/uaccess.h>
#include "kfile.h"
#include "blk_testdisk.h"
#include "ktask.h"

static char buf[4096];

static bool file_has(const char *path, const char *text)
{
	return kt_read_file(path, buf, sizeof(buf)) > 0 && strstr(buf, text) != nullptr;
}

static void majors(struct selftest_ctx *__kt)
{
	const int a = register_blkdev(0, "kt_a");
	const int b = register_blkdev(0, "kt_b");
	KT_EXPECT(a > 0 && b > 0 && b < a);
	const struct {
		unsigned major;
		const char *name;
		int ret;
	} cases[] = {
		{(unsigned)a, "kt_again", -EBUSY}, // taken
		{300, "kt_big", 0},		   // hashed to slot 45
		{300, "kt_big2", -EBUSY},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(register_blkdev(c.major, c.name), c.ret);
	char line[32];
	snprintf(line, sizeof(line), "%3d kt_a\n", a);
	KT_EXPECT(file_has("/bkproc/devices", line));
	KT_EXPECT(file_has("/bkproc/devices", "300 kt_big\n"));
	// Block majors follow the heading of their half.
	KT_EXPECT(strstr(buf, "\nBlock devices:\n") != nullptr && strstr(buf, "300 kt_big") > strstr(buf, "Block devices"));
	unregister_blkdev(300, "kt_big");
	unregister_blkdev(b, "kt_b");
	unregister_blkdev(a, "kt_a");
	KT_EXPECT(!file_has("/bkproc/devices", "kt_"));
}

static void disk_views(struct selftest_ctx *__kt, struct testdisk *td, int major)
{
	char want[96];
	KT_EXPECT(file_has("/bkproc/partitions", "major minor  #blocks  name\n\n"));
	snprintf(want, sizeof(want), "%4d  %4d %10llu %s\n", major, 0, 1024ULL, "testdisk");
	KT_EXPECT(file_has("/bkproc/partitions", want));
	snprintf(want, sizeof(want), "%4d  %4d %10llu %s\n", major, 1, 32ULL, "testdisk1");
	KT_EXPECT(file_has("/bkproc/partitions", want));
	KT_EXPECT(!file_has("/bkproc/partitions", "testdisk3")); // a slot of size 0

	snprintf(want, sizeof(want), "%d:0\n", major);
	const struct {
		const char *path, *value;
	} attrs[] = {
		{"/syst/block/testdisk/dev", want},
		{"/syst/block/testdisk/size", "2048\n"},
		{"/syst/block/testdisk/range", "16\n"},
		{"/syst/block/testdisk/removable", "0\n"},
		{"/syst/block/testdisk/testdisk1/start", "8\n"},
		{"/syst/block/testdisk/testdisk1/size", "64\n"},
		{"/syst/block/testdisk/queue/nr_requests", "128\n"},
		{"/syst/block/testdisk/queue/scheduler", "[noop] anticipatory deadline cfq \n"},
		{"/syst/block/testdisk/queue/iosched/fifo_batch", nullptr},
	};
	for (const auto &a : attrs) {
		const long n = kt_read_file(a.path, buf, sizeof(buf));
		const bool ok = a.value ? n > 0 && !strcmp(buf, a.value) : n < 0; // noop has no tunables
		if (!ok)
			printk("blkdisk: %s reads %ld \"%s\"\n", a.path, n, n > 0 ? buf : "");
		KT_EXPECT(ok);
	}
	KT_EXPECT(kt_exists("/syst/block/testdisk/holders"));
	KT_EXPECT(kt_exists("/syst/block/testdisk/slaves"));
	KT_EXPECT(kt_exists("/syst/block/testdisk/testdisk1/holders"));
	KT_EXPECT(kt_exists("/syst/block/testdisk/subsystem"));
	// Switching the scheduler through the file shows its tunables.
	KT_EXPECT_EQ(kt_write_file("/syst/block/testdisk/queue/scheduler", "deadline"), 8);
	KT_EXPECT(file_has("/syst/block/testdisk/queue/iosched/fifo_batch", "16\n"));
	KT_EXPECT_EQ(kt_write_file("/syst/block/testdisk/queue/nr_requests", "many"), -EINVAL);
	(void)td;
}

// A read of partition 1's first page reaches the disk at the partition's
// start; the disk and the partition both count it.
static void partition_io(struct selftest_ctx *__kt, struct testdisk *td, int major)
{
	struct block_device *part = open_by_devnum(MKDEV(major, 1), FMODE_READ);
	KT_EXPECT(!IS_ERR(part));
	if (IS_ERR(part))
		return;
	KT_EXPECT(part->bd_contains && part->bd_contains->bd_dev == (dev_t)MKDEV(major, 0));
	KT_EXPECT_EQ(i_size_read(part->bd_inode), 64LL << 9);
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = part;
	bio->bi_sector = 0;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	// The disk has counted the reads of its table scan already.
	const unsigned long reads = disk_stat_read(td->disk, ios[READ]);
	const unsigned long merges = disk_stat_read(td->disk, merges[READ]);
	const unsigned long long sectors = disk_stat_read(td->disk, sectors[READ]);
	td->nr_log = 0;
	submit_bio(READ | (1 << BIO_RW_SYNC), bio);
	KT_EXPECT(td->nr_log == 1 && td->log[0].sector == 8 && td->log[0].nr_sectors == 8);
	KT_EXPECT(part->bd_part->ios[READ] == 1 && part->bd_part->sectors[READ] == 8);
	bio_put(bio);
	__free_page(page);

	char want[96];
	snprintf(want, sizeof(want), "%4d %4d %s %u %u %u %u\n", major, 1, "testdisk1", 1, 8, 0, 0);
	KT_EXPECT(file_has("/bkproc/diskstats", want));
	snprintf(want, sizeof(want), "%4d %4d %s %lu %lu %llu ", major, 0, "testdisk", reads + 1, merges, sectors + 8);
	KT_EXPECT(file_has("/bkproc/diskstats", want));

	// A partition open keeps the table: no rescan under it.
	KT_EXPECT_EQ(rescan_partitions(td->disk, part->bd_contains), -EBUSY);
	KT_EXPECT(td->disk->part[0] != nullptr);

	// Claims: the same holder twice, another partition beside it, but
	// not the whole disk.
	struct block_device *part2 = open_by_devnum(MKDEV(major, 2), FMODE_READ);
	struct block_device *whole = open_by_devnum(MKDEV(major, 0), FMODE_READ);
	KT_EXPECT(!IS_ERR(part2) && !IS_ERR(whole));
	if (!IS_ERR(part2) && !IS_ERR(whole)) {
		int holder_a, holder_b, holder_c;
		const struct {
			struct block_device *bdev;
			void *holder;
			int ret;
		} claims[] = {
			{part, &holder_a, 0},	   {part, &holder_a, 0},	{part, &holder_b, -EBUSY},
			{part2, &holder_b, 0},	   {whole, &holder_c, -EBUSY},
		};
		for (const auto &c : claims)
			KT_EXPECT_EQ(bd_claim(c.bdev, c.holder), c.ret);
		bd_release(part);
		bd_release(part);
		bd_release(part2);
		KT_EXPECT(whole->bd_holder == nullptr && whole->bd_holders == 0);
		KT_EXPECT_EQ(bd_claim(whole, &holder_c), 0);
		KT_EXPECT_EQ(bd_claim(part2, &holder_a), -EBUSY);
		bd_release(whole);
		blkdev_put(whole);
		blkdev_put(part2);
	}
	blkdev_put(part);
}

// A claim recorded by a holding disk: the links both ways while any of
// its claims lasts, one record however often it claims, and a claim by
// another holder refused with the links left as they were.
static void holder_links(struct selftest_ctx *__kt, int major)
{
	const int hmajor = register_blkdev(0, "holddisk");
	struct testdisk *hd = testdisk_create(64, "noop");
	struct block_device *part = open_by_devnum(MKDEV(major, 1), FMODE_READ);
	KT_EXPECT(hmajor > 0 && hd != nullptr && !IS_ERR(part));
	if (hmajor > 0 && hd && !IS_ERR(part)) {
		snprintf(hd->disk->disk_name, sizeof(hd->disk->disk_name), "holddisk");
		testdisk_add(hd, hmajor);
		char part_dev[16], hold_dev[16];
		snprintf(part_dev, sizeof(part_dev), "%d:1\n", major);
		snprintf(hold_dev, sizeof(hold_dev), "%d:0\n", hmajor);
		const char *slave = "/syst/block/holddisk/slaves/testdisk1/dev";
		const char *holder = "/syst/block/testdisk/testdisk1/holders/holddisk/dev";
		auto linked = [&] {
			return kt_read_file(slave, buf, sizeof(buf)) > 0 && !strcmp(buf, part_dev) &&
			       kt_read_file(holder, buf, sizeof(buf)) > 0 && !strcmp(buf, hold_dev);
		};
		int member, other;
		KT_EXPECT_EQ(bd_claim_by_kobject(part, &member, nullptr), -EINVAL);
		KT_EXPECT(!kt_exists(slave) && !kt_exists(holder));
		KT_EXPECT_EQ(bd_claim(part, &member), 0);
		KT_EXPECT_EQ(bd_claim_by_disk(part, &member, hd->disk), 0);
		KT_EXPECT(linked());
		KT_EXPECT_EQ(bd_claim_by_disk(part, &member, hd->disk), 0);
		const struct list_head *records = &part->bd_holder_list;
		KT_EXPECT(records->next != records && records->next->next == records && part->bd_holders == 3);
		KT_EXPECT_EQ(bd_claim_by_disk(part, &other, hd->disk), -EBUSY);
		KT_EXPECT_EQ(bd_claim(part, &other), -EBUSY);
		KT_EXPECT(part->bd_holders == 3 && linked());
		bd_release_from_disk(part, hd->disk);
		KT_EXPECT(linked());
		bd_release_from_disk(part, hd->disk);
		KT_EXPECT(!kt_exists(slave) && !kt_exists(holder));
		KT_EXPECT(list_empty(&part->bd_holder_list) && part->bd_holders == 1 && part->bd_holder == &member);
		bd_release(part);
		KT_EXPECT(part->bd_holder == nullptr && part->bd_contains->bd_holders == 0);
	}
	if (!IS_ERR(part))
		blkdev_put(part);
	if (hd)
		testdisk_destroy(hd);
	if (hmajor > 0)
		unregister_blkdev(hmajor, "holddisk");
}

struct later_thaw {
	struct block_device *bdev;
	struct super_block *sb;
	volatile bool thawing, done;
};

static int thaw_later(void *data)
{
	auto *t = (struct later_thaw *)data;
	schedule_timeout_uninterruptible(HZ / 10);
	t->thawing = true;
	thaw_bdev(t->bdev, t->sb);
	t->done = true;
	return 0;
}

// A tbfs image of four 4 KB blocks: the super block, two inodes, the root
// directory and the one block of its file "f".
static void write_freeze_image(char *img)
{
	memset(img, 0, 4 * 4096);
	const u32 super[] = {0x53464254, 4096, 4, 2, 1};
	memcpy(img, super, sizeof(super));
	// mode, uid, gid, size, mtime, links, rdev, blocks, first block
	const u32 inodes[2][9] = {{040755, 0, 0, 3 * 32, 0, 2, 0, 1, 2}, {0100600, 0, 0, 4096, 0, 1, 0, 1, 3}};
	for (int i = 0; i < 2; i++)
		memcpy(img + 4096 + 128 * i, inodes[i], sizeof(inodes[i]));
	const char *const names[] = {".", "..", "f"};
	const u32 numbers[] = {1, 1, 2};
	for (int i = 0; i < 3; i++) {
		memcpy(img + 2 * 4096 + 32 * i, &numbers[i], 4);
		strcpy(img + 2 * 4096 + 32 * i + 4, names[i]);
	}
}

// Freezing partition 2: with tbfs mounted on it, a write waits until the
// thaw; a freeze holds the mount semaphore with or without a file system.
static void freeze_thaw(struct selftest_ctx *__kt, int major)
{
	static char img[4 * 4096];
	write_freeze_image(img);
	KT_EXPECT_EQ(sys_mknod("/bkfrz", S_IFBLK | 0600, new_encode_dev(MKDEV(major, 2))), 0);
	long dev = sys_open("/bkfrz", O_RDWR, 0);
	KT_EXPECT(dev >= 0);
	KT_EXPECT_EQ(sys_pwrite64((unsigned int)dev, img, sizeof(img), 0), (long)sizeof(img));
	sys_close((unsigned int)dev);
	KT_EXPECT_EQ(sys_mkdir("/bkfrzm", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"/bkfrz", (char *)"/bkfrzm", (char *)"tbfs", 0, (void *)"inplace"), 0);
	struct block_device *bdev = open_by_devnum(MKDEV(major, 2), FMODE_READ);
	KT_EXPECT(!IS_ERR(bdev));
	if (IS_ERR(bdev))
		return;
	long fd = sys_open("/bkfrzm/f", O_RDWR, 0);
	KT_EXPECT(fd >= 0);
	struct super_block *sb = freeze_bdev(bdev);
	KT_EXPECT(sb && sb->s_bdev == bdev && sb->s_frozen == SB_FREEZE_TRANS);
	KT_EXPECT(down_trylock(&bdev->bd_mount_sem) != 0);
	struct later_thaw t = {bdev, sb, false, false};
	const long pid = kernel_thread(thaw_later, &t, SIGCHLD);
	KT_EXPECT(pid > 0);
	if (pid <= 0)
		thaw_bdev(bdev, sb);
	// The write returns only once the thaw has begun.
	KT_EXPECT_EQ(sys_pwrite64((unsigned int)fd, "thaw", 4, 0), 4);
	KT_EXPECT(t.thawing || pid <= 0);
	KT_EXPECT(wait_until([&] { return t.done || pid <= 0; }));
	KT_EXPECT(sb && sb->s_frozen == SB_UNFROZEN);
	sys_close((unsigned int)fd);
	KT_EXPECT_EQ(sys_umount((char *)"/bkfrzm", 0), 0);

	// Nothing mounted: no super block, the semaphore still held.
	KT_EXPECT(freeze_bdev(bdev) == nullptr);
	KT_EXPECT(down_trylock(&bdev->bd_mount_sem) != 0);
	thaw_bdev(bdev, nullptr);
	KT_EXPECT(down_trylock(&bdev->bd_mount_sem) == 0);
	up(&bdev->bd_mount_sem);
	blkdev_put(bdev);
	sys_rmdir("/bkfrzm");
	sys_unlink("/bkfrz");
}

struct blkpg_partition {
	long long start, length;
	int pno;
	char devname[64], volname[64];
};
struct blkpg_ioctl_arg {
	int op, flags, datalen;
	void *data;
};

static int blkpg(struct block_device *whole, int op, int pno, long long start_sector, long long sectors)
{
	struct blkpg_partition p = {};
	p.start = start_sector << 9;
	p.length = sectors << 9;
	p.pno = pno;
	struct blkpg_ioctl_arg a = {op, 0, (int)sizeof(p), &p};
	return ioctl_by_bdev(whole, BLKPG, (unsigned long)&a);
}

// Partition editing and the other ioctls with rules of their own.
static void ioctls(struct selftest_ctx *__kt, struct testdisk *td, int major)
{
	struct block_device *whole = open_by_devnum(MKDEV(major, 0), FMODE_READ);
	KT_EXPECT(!IS_ERR(whole));
	if (IS_ERR(whole))
		return;
	// Partition 1 covers sectors 8-71, partition 2 100-299.
	const struct {
		const char *what;
		int op, pno;
		long long start, len;
		int ret;
	} edits[] = {
		{"overlap", 1, 4, 60, 20, -EBUSY},
		{"used slot", 1, 2, 1000, 8, -EBUSY},
		{"adjacent", 1, 4, 72, 28, 0},
		{"inside another", 1, 5, 120, 8, -EBUSY},
		{"number 0", 1, 0, 1000, 8, -EINVAL},
		{"number 16", 1, 16, 1000, 8, -EINVAL},
		{"bad op", 3, 6, 1000, 8, -EINVAL},
		{"delete missing", 2, 7, 0, 0, -ENXIO},
		{"delete", 2, 4, 0, 0, 0},
	};
	for (const auto &e : edits) {
		const int ret = blkpg(whole, e.op, e.pno, e.start, e.len);
		if (ret != e.ret)
			printk("blkdisk: BLKPG %s: %d\n", e.what, ret);
		KT_EXPECT_EQ(ret, e.ret);
	}
	struct block_device *part = open_by_devnum(MKDEV(major, 1), FMODE_READ);
	KT_EXPECT(!IS_ERR(part));
	if (!IS_ERR(part)) {
		KT_EXPECT_EQ(blkpg(whole, 2, 1, 0, 0), -EBUSY); // open
		KT_EXPECT_EQ(ioctl_by_bdev(whole, BLKRRPART, 0), -EBUSY);
		KT_EXPECT_EQ(ioctl_by_bdev(part, BLKRRPART, 0), -EINVAL); // a partition has no table
		KT_EXPECT(td->disk->part[0] && td->disk->part[0]->nr_sects == 64);
		blkdev_put(part);
	}

	// Setting read-only needs the capability before the driver is asked.
	const kernel_cap_t saved = current->cap_effective;
	int ro = 1;
	td->nr_ioctls = 0;
	current->cap_effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
	KT_EXPECT_EQ(ioctl_by_bdev(whole, BLKROSET, (unsigned long)&ro), -EACCES);
	current->cap_effective = saved;
	KT_EXPECT_EQ(td->nr_ioctls, 0);
	KT_EXPECT_EQ(ioctl_by_bdev(whole, BLKROSET, (unsigned long)&ro), 0);
	KT_EXPECT(td->nr_ioctls == 1 && td->last_ioctl == BLKROSET);
	KT_EXPECT_EQ(bdev_read_only(whole), 0); // the driver decided alone
	blkdev_put(whole);
}

// A disk past 2 TB: its sector count no longer fits 32 bits.
static void huge_disk(struct selftest_ctx *__kt, int major)
{
	struct testdisk *td = testdisk_create(1ULL << 32, "noop", 1);
	KT_EXPECT(td != nullptr);
	if (!td)
		return;
	snprintf(td->disk->disk_name, sizeof(td->disk->disk_name), "hugedisk");
	td->disk->first_minor = 0;
	testdisk_add(td, major);
	struct block_device *bdev = open_by_devnum(MKDEV(major, 0), FMODE_READ);
	KT_EXPECT(!IS_ERR(bdev));
	if (!IS_ERR(bdev)) {
		unsigned long sectors = 0;
		unsigned long long bytes = 0;
		KT_EXPECT_EQ(ioctl_by_bdev(bdev, BLKGETSIZE, (unsigned long)&sectors), -EFBIG);
		KT_EXPECT_EQ(ioctl_by_bdev(bdev, BLKGETSIZE64, (unsigned long)&bytes), 0);
		KT_EXPECT_EQ(bytes, 1ULL << 41);
		blkdev_put(bdev);
	}
	testdisk_destroy(td);
}

static void opens_and_sizes(struct selftest_ctx *__kt, struct testdisk *td, int major)
{
	// An empty slot cannot be opened, and leaves the whole disk closed.
	struct block_device *missing = open_by_devnum(MKDEV(major, 5), FMODE_READ);
	KT_EXPECT(IS_ERR(missing) && PTR_ERR(missing) == -ENXIO);
	struct block_device *whole = bdget(MKDEV(major, 0));
	KT_EXPECT(whole && whole->bd_openers == 0 && whole->bd_contains == nullptr);

	if (whole && !blkdev_get(whole, FMODE_READ, 0)) {
		const struct {
			loff_t size;
			unsigned block;
		} sizes[] = {{3 * 512, 512}, {8 << 20, 4096}, {6 * 1024, 2048}};
		for (const auto &s : sizes) {
			bd_set_size(whole, s.size);
			KT_EXPECT_EQ(whole->bd_block_size, s.block);
		}
		bd_set_size(whole, (loff_t)get_capacity(td->disk) << 9);
		KT_EXPECT_EQ(set_blocksize(whole, 1000), -EINVAL);
		KT_EXPECT_EQ(set_blocksize(whole, 8192), -EINVAL);
		blk_queue_hardsect_size(td->q, 4096);
		KT_EXPECT_EQ(set_blocksize(whole, 2048), -EINVAL);
		KT_EXPECT_EQ(set_blocksize(whole, 4096), 0);
		KT_EXPECT_EQ(whole->bd_inode->i_blkbits, 12u);
		blk_queue_hardsect_size(td->q, 512);
		blkdev_put(whole);
	} else {
		KT_EXPECT(false);
	}
}

// The disk's bsg device: a command by ioctl, the header checks, queued
// commands by write and read up to max_queue, and the refusals of a
// non-blocking descriptor.
static void bsg_commands(struct selftest_ctx *__kt, struct testdisk *td)
{
	struct class_device *cd = td->q->bsg_dev.class_dev;
	KT_EXPECT(cd != nullptr);
	if (!cd)
		return;
	KT_EXPECT(kt_exists("/syst/class/bsg/testdisk/dev"));
	KT_EXPECT_EQ(sys_mknod("/bsg0", S_IFCHR | 0600, new_encode_dev(cd->devt)), 0);
	const int fd = (int)sys_open("/bsg0", O_RDWR | O_NONBLOCK, 0);
	KT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0}, ready[6] = {};
	char data[36] = {};
	const auto header = [&](unsigned char *cdb) {
		struct sg_io_v4 h = {};
		h.guard = 'Q';
		h.request_len = 6;
		h.request = (unsigned long)cdb;
		if (cdb == inquiry) {
			h.din_xfer_len = sizeof(data);
			h.din_xferp = (unsigned long)data;
		}
		return h;
	};
	constexpr unsigned SG_IO_V4 = 0x2285, SET_COMMAND_Q = 0x2271, GET_COMMAND_Q = 0x2270;
	struct sg_io_v4 h = header(inquiry);
	KT_EXPECT_EQ(sys_ioctl(fd, SG_IO_V4, (unsigned long)&h), 0);
	KT_EXPECT(memcmp(data + 8, "ORVANE  TESTDISK", 16) == 0);
	KT_EXPECT(h.device_status == 0 && h.info == 0 && h.din_resid == 0);

	const struct {
		const char *what;
		void (*spoil)(struct sg_io_v4 *);
		long ret;
	} bad[] = {
		{"guard", [](struct sg_io_v4 *b) { b->guard = 'S'; }, -EINVAL},
		{"long command", [](struct sg_io_v4 *b) { b->request_len = 17; }, -EINVAL},
		{"protocol", [](struct sg_io_v4 *b) { b->protocol = 1; }, -EINVAL},
		{"subprotocol 1", [](struct sg_io_v4 *b) { b->subprotocol = 1; }, -EINVAL},
		{"length past the queue", [](struct sg_io_v4 *b) { b->din_xfer_len = 1u << 24; }, -EIO},
		{"both directions", [](struct sg_io_v4 *b) { b->dout_xfer_len = 512; }, -EOPNOTSUPP},
		{"command pointer", [](struct sg_io_v4 *b) { b->request = 1ULL << 40; }, -EFAULT},
	};
	for (const auto &c : bad) {
		h = header(inquiry);
		c.spoil(&h);
		const long r = sys_ioctl(fd, SG_IO_V4, (unsigned long)&h);
		if (r != c.ret)
			printk("bsg %s: %ld\n", c.what, r);
		KT_EXPECT_EQ(r, c.ret);
	}

	// Queued commands: a held disk keeps them; a third beyond a queue of
	// two is refused, and poll says so.
	struct sg_io_v4 three[3] = {header(ready), header(ready), header(ready)};
	KT_EXPECT_EQ(sys_write(fd, (const char *)three, 100), -EINVAL);
	KT_EXPECT_EQ(sys_read(fd, (char *)three, sizeof(three[0])), -EAGAIN);
	int depth = 0;
	KT_EXPECT(sys_ioctl(fd, GET_COMMAND_Q, (unsigned long)&depth) == 0 && depth == 64);
	depth = 0;
	KT_EXPECT_EQ(sys_ioctl(fd, SET_COMMAND_Q, (unsigned long)&depth), -EINVAL);
	depth = 2;
	KT_EXPECT_EQ(sys_ioctl(fd, SET_COMMAND_Q, (unsigned long)&depth), 0);
	td->hold = true;
	KT_EXPECT_EQ(sys_write(fd, (const char *)three, sizeof(three)), -EINVAL);
	struct pollfd p = {fd, POLLIN | POLLOUT, 0};
	KT_EXPECT(sys_poll(&p, 1, 0) == 0 && p.revents == 0);
	KT_EXPECT_EQ(sys_read(fd, (char *)three, sizeof(three[0])), -EAGAIN);
	testdisk_release(td);
	// Done but unread, the two still take their slots.
	for (int i = 0; i < 2000 && !(sys_poll(&p, 1, 0) == 1 && p.revents == POLLIN); i++)
		msleep(1);
	KT_EXPECT_EQ(p.revents, POLLIN);
	memset(three, 0xff, sizeof(three));
	KT_EXPECT_EQ(sys_read(fd, (char *)three, sizeof(three)), (long)(2 * sizeof(three[0])));
	KT_EXPECT(three[0].guard == 'Q' && three[0].device_status == 0 && three[1].info == 0);
	KT_EXPECT(three[2].guard == -1); // nothing for a third
	KT_EXPECT(sys_poll(&p, 1, 0) == 1 && p.revents == POLLOUT);
	KT_EXPECT_EQ(sys_close(fd), 0);
	KT_EXPECT_EQ(sys_unlink("/bsg0"), 0);
}

// The old send-command record: an INQUIRY comes back in place of the
// command; one whose buffer the queue cannot take is refused with the
// error and sends nothing, rather than reporting status 0 and zeroes.
static void send_command(struct selftest_ctx *__kt, struct testdisk *td)
{
	constexpr unsigned SEND_COMMAND = 1;
	struct {
		unsigned int in_len, out_len;
		unsigned char data[96];
	} sic = {};
	const auto inquiry = [&](unsigned out_len) {
		memset(&sic, 0xaa, sizeof(sic));
		sic.in_len = 0;
		sic.out_len = out_len;
		memset(sic.data, 0, 6);
		sic.data[0] = 0x12;
		sic.data[4] = (unsigned char)out_len;
		return scsi_cmd_ioctl(nullptr, td->q, td->disk, SEND_COMMAND, &sic);
	};
	KT_EXPECT_EQ(inquiry(36), 0);
	KT_EXPECT(memcmp(sic.data + 8, "ORVANE  TESTDISK", 16) == 0);

	const unsigned saved = td->q->max_hw_sectors;
	td->q->max_hw_sectors = 0;
	const int sent = td->nr_log;
	KT_EXPECT_EQ(inquiry(36), -EINVAL);
	td->q->max_hw_sectors = saved;
	KT_EXPECT_EQ(td->nr_log, sent);
	KT_EXPECT(sic.data[0] == 0x12 && sic.data[8] == 0xaa);
}

KSELFTEST_THREADS(blkdisk)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/syst", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/syst", (char *)"sysfs", 0, nullptr), 0);
	KT_EXPECT_EQ(sys_mkdir("/bkproc", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/bkproc", (char *)"proc", 0, nullptr), 0);
	majors(KT_CTX);

	const int major = register_blkdev(0, "testdisk");
	struct testdisk *td = testdisk_create(2048, "noop", 16);
	KT_EXPECT(major > 0 && td != nullptr);
	if (td && major > 0) {
		testdisk_add(td, major);
		add_partition(td->disk, 1, 8, 64, 0);
		add_partition(td->disk, 2, 100, 200, 0);
		add_partition(td->disk, 3, 400, 0, 0);
		disk_views(KT_CTX, td, major);
		partition_io(KT_CTX, td, major);
		holder_links(KT_CTX, major);
		freeze_thaw(KT_CTX, major);
		opens_and_sizes(KT_CTX, td, major);
		ioctls(KT_CTX, td, major);
		send_command(KT_CTX, td);
		bsg_commands(KT_CTX, td);
		testdisk_destroy(td);
		huge_disk(KT_CTX, major);
		KT_EXPECT(!file_has("/bkproc/partitions", "testdisk"));
		KT_EXPECT(!file_has("/bkproc/diskstats", "testdisk"));
		KT_EXPECT(!kt_exists("/syst/block/testdisk"));
		unregister_blkdev(major, "testdisk");
	}
	KT_EXPECT_EQ(sys_umount((char *)"/bkproc", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/bkproc"), 0);
	KT_EXPECT_EQ(sys_umount((char *)"/syst", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/syst"), 0);
	set_fs(old_fs);
}
