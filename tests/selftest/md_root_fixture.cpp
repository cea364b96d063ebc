// "md_root_fixture=ram|part": before the root is looked for, a mirror is
// made with the test personality and the file-system image /mdroot.tbfs of
// the initramfs is written through it, then the array is stopped, leaving
// members that md= (RAM disks 0 and 1) or autodetection (partitions 1 and
// 2 of type 0xfd on the boot test disk) assemble as the root.
#include <kavix/init.h>
#include <kavix/blkdev.h>
#include <kavix/errno.h>
#include <kavix/fs.h>
#include <kavix/genhd.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>
#include <kavix/raid/md_u.h>
#include <kavix/raid/md_p.h>

static char fixture_kind[8] __initdata;

static int __init md_root_fixture_setup(char *s)
{
	strlcpy(fixture_kind, s, sizeof(fixture_kind));
	return 1;
}
__setup("md_root_fixture=", md_root_fixture_setup);

// Two partitions of type 0xfd, 8 MB each from sector 64.
static long __init write_table(void)
{
	long fd = sys_open("/fixtda", O_RDWR, 0);
	if (fd < 0)
		return fd;
	unsigned char mbr[512] = {};
	for (int i = 0; i < 2; i++) {
		unsigned char *e = mbr + 446 + 16 * i;
		const u32 start = 64 + i * 16384, len = 16384;
		e[4] = 0xfd;
		memcpy(e + 8, &start, 4);
		memcpy(e + 12, &len, 4);
	}
	mbr[510] = 0x55;
	mbr[511] = 0xaa;
	long r = sys_pwrite64(fd, (char *)mbr, 512, 0);
	sys_fsync(fd);
	if (r == 512)
		r = sys_ioctl(fd, BLKRRPART, 0);
	sys_close(fd);
	return r;
}

static long __init add_member(long md, dev_t dev, int slot)
{
	mdu_disk_info_t d = {slot, (int)MAJOR(dev), (int)MINOR(dev), slot, 6};
	return sys_ioctl(md, ADD_NEW_DISK, (unsigned long)&d);
}

static long __init copy_image(long md)
{
	long img = sys_open("/mdroot.tbfs", O_RDONLY, 0);
	if (img < 0)
		return img;
	char *buf = (char *)kmalloc(65536, GFP_KERNEL);
	long n = buf ? 0 : -ENOMEM, total = 0;
	while (buf && (n = sys_read(img, buf, 65536)) > 0) {
		if (sys_write(md, buf, n) != n) {
			n = -EIO;
			break;
		}
		total += n;
	}
	kfree(buf);
	sys_close(img);
	sys_fsync(md);
	return n < 0 ? n : total;
}

static int __init md_root_fixture(void)
{
	const bool part = strcmp(fixture_kind, "part") == 0;
	if (!part && strcmp(fixture_kind, "ram") != 0)
		return 0;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	dev_t members[2] = {MKDEV(1, 0), MKDEV(1, 1)};
	long r = 0;
	if (part) {
		sys_mknod("/fixtda", S_IFBLK | 0600, new_encode_dev(MKDEV(240, 0)));
		r = write_table();
		sys_unlink("/fixtda");
		members[0] = MKDEV(240, 1);
		members[1] = MKDEV(240, 2);
	}
	sys_mknod("/fixmd0", S_IFBLK | 0600, new_encode_dev(MKDEV(MD_MAJOR, 0)));
	long md = r ? r : sys_open("/fixmd0", O_RDWR, 0);
	if (md >= 0) {
		mdu_array_info_t a = {};
		a.level = 1;
		a.raid_disks = 2;
		a.size = 7936; // KB: below the 0.90 superblock of an 8 MB member
		a.state = 1 << MD_SB_CLEAN;
		r = sys_ioctl(md, SET_ARRAY_INFO, (unsigned long)&a);
		for (int i = 0; i < 2 && !r; i++)
			r = add_member(md, members[i], i);
		if (!r)
			r = sys_ioctl(md, RUN_ARRAY, 0);
		if (!r)
			r = copy_image(md);
		if (r >= 0)
			r = sys_ioctl(md, STOP_ARRAY, 0);
		sys_close(md);
	} else
		r = md;
	sys_unlink("/fixmd0");
	set_fs(old_fs);
	printk(KERN_INFO "md root fixture: %s %ld\n", fixture_kind, r);
	return 0;
}
late_initcall_sync(md_root_fixture);
