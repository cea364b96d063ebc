// Root device names to device numbers over registered disks, as root=
// gives them: whole disks and partitions by name, names with "/" and the
// NpN form, the two numeric forms, and the names that give nothing.
#include <kavix/selftest.h>
#include <kavix/do_mounts.h>
#include <kavix/blkdev.h>
#include <kavix/genhd.h>
#include <kavix/fs.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/syscalls.h>
#include <kavix/stat.h>
#include <asm/uaccess.h>
#include "blk_testdisk.h"

KSELFTEST_THREADS(rootdev)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	const struct {
		const char *name;
		int minors;
	} disks[] = {{"sda", 16}, {"cciss/c0d0", 16}, {"mmcblk0", 8}};
	struct testdisk *tds[3] = {};
	int majors[3] = {};
	for (int i = 0; i < 3; i++) {
		majors[i] = register_blkdev(0, "kt_root");
		tds[i] = testdisk_create(1024, "noop", disks[i].minors);
		KT_EXPECT(majors[i] > 0 && tds[i]);
		if (!tds[i] || majors[i] <= 0)
			continue;
		snprintf(tds[i]->disk->disk_name, sizeof(tds[i]->disk->disk_name), "%s", disks[i].name);
		testdisk_add(tds[i], majors[i]);
	}
	struct kernel_stat64 st;
	const bool had_sys = sys_stat64("/sys", &st) == 0;
	const unsigned sda = majors[0], cciss = majors[1], mmc = majors[2];
	const struct {
		const char *root;
		dev_t dev;
	} cases[] = {
		{"/dev/sda", MKDEV(sda, 0)},
		{"/dev/sda2", MKDEV(sda, 2)},
		{"/dev/sda15", MKDEV(sda, 15)},
		{"/dev/sda16", 0}, // not below the range
		{"/dev/sda0", 0},  // a partition number starting with 0
		{"/dev/cciss/c0d0", MKDEV(cciss, 0)},
		{"/dev/cciss/c0d0p1", MKDEV(cciss, 1)},
		{"/dev/mmcblk0p3", MKDEV(mmc, 3)},
		{"/dev/mmcblk0", MKDEV(mmc, 0)},
		{"/dev/ram0", MKDEV(1, 0)},
		{"/dev/ram15", MKDEV(1, 15)},
		{"/dev/ram", MKDEV(1, 0)},
		{"/dev/nfs", MKDEV(0, 255)},
		{"/dev/nosuch1", 0},
		{"/dev/", 0},
		{"8:3", MKDEV(8, 3)},
		{"803", MKDEV(8, 3)},
		{"4095:1048575", MKDEV(4095u, 1048575u)},
		{"4096:0", 0}, // the major does not fit 12 bits
		{"8:1048576", 0},
		{"8:", 0},
		{"80x", 0},
		{"sda1", 0}, // no /dev/: a number or nothing
	};
	for (const auto &c : cases) {
		const dev_t got = name_to_dev_t(c.root);
		if (got != c.dev)
			printk("rootdev: %s gives %u:%u, not %u:%u\n", c.root, MAJOR(got), MINOR(got), MAJOR(c.dev),
			       MINOR(c.dev));
		KT_EXPECT(got == c.dev);
	}
	KT_EXPECT_EQ(sys_stat64("/sys", &st) == 0, had_sys); // the lookups leave nothing behind
	for (int i = 2; i >= 0; i--) {
		if (tds[i])
			testdisk_destroy(tds[i]);
		if (majors[i] > 0)
			unregister_blkdev(majors[i], "kt_root");
	}
	set_fs(old_fs);
}
