// The md core's paths in guest instructions: a 4 KB O_DIRECT write to a
// two-way mirror on RAM disks against the same write to a RAM disk, the
// same with a bitmap whose chunk is already dirty, and the resync of a
// 16 MB mirror on idle members at the default speed limits.
#include <kavix/bench.h>
#include <kavix/blkdev.h>
#include <kavix/completion.h>
#include <kavix/delay.h>
#include <kavix/err.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>
#include <kavix/raid/bitmap.h>
#include "../../drivers/md/md.h"
#include "../../drivers/md/md_super.h"
#include "../selftest/user_env.h"

namespace {

constexpr unsigned WRITES = 2000;
constexpr int ARRAY_KB = 16384;
const char *const ram[] = {"/dev/bench-md-ram0", "/dev/bench-md-ram1", "/dev/bench-md-ram2"};
constexpr const char *MD = "/dev/bench-md0";

struct md_run {
	struct completion done;
};

long make_mirror(int state)
{
	long fd = sys_open(MD, O_RDWR, 0);
	if (fd < 0)
		return fd;
	mdu_array_info_t a = {};
	a.level = 1;
	a.raid_disks = 2;
	a.size = ARRAY_KB;
	a.state = state;
	long r = sys_ioctl(fd, SET_ARRAY_INFO, (unsigned long)&a);
	for (int i = 0; i < 2 && !r; i++) {
		mdu_disk_info_t d = {i, 1, i, i, 6};
		r = sys_ioctl(fd, ADD_NEW_DISK, (unsigned long)&d);
	}
	if (!r)
		r = sys_ioctl(fd, RUN_ARRAY, 0);
	sys_close(fd);
	return r;
}

long md_ctl(unsigned cmd, void *arg)
{
	long fd = sys_open(MD, O_RDWR, 0);
	if (fd < 0)
		return fd;
	long r = sys_ioctl(fd, cmd, (unsigned long)arg);
	sys_close(fd);
	return r;
}

// Guest cycles of WRITES 4 KB O_DIRECT writes from a user page, all in
// the first 1 MB of the device.
u64 direct_writes(const char *node, char *ubuf)
{
	const long fd = sys_open(node, O_RDWR | O_DIRECT, 0);
	if (fd < 0) {
		printk("bench md: no %s (%ld)\n", node, fd);
		return 0;
	}
	set_fs(USER_DS);
	(void)sys_pwrite64(fd, ubuf, 4096, 0);
	const u64 t0 = bench_cycles();
	for (unsigned i = 0; i < WRITES; i++)
		(void)sys_pwrite64(fd, ubuf, 4096, (loff_t)(i % 256) * 4096);
	const u64 cycles = bench_cycles() - t0;
	set_fs(KERNEL_DS);
	sys_close(fd);
	return cycles;
}

// A bitmap of 1 MB chunks written next to both members' superblocks.
bool write_bitmap_sb(mddev_t *m)
{
	static char page[4096];
	memset(page, 0, sizeof(page));
	bitmap_super_t *sb = (bitmap_super_t *)page;
	sb->magic = BITMAP_MAGIC;
	sb->version = 4;
	memcpy(sb->uuid, m->uuid, 16);
	sb->events = sb->events_cleared = m->events;
	sb->chunksize = 1 << 20;
	sb->daemon_sleep = 5;
	for (int i = 0; i < 2; i++) {
		const long fd = sys_open(ram[i], O_RDWR, 0);
		const long end = fd < 0 ? 0 : sys_lseek(fd, 0, 2);
		const bool ok = fd >= 0 && sys_pwrite64(fd, page, 4096, (loff_t)(calc_sb_offset_90((u64)end >> 10) + 4) << 10) == 4096;
		if (fd >= 0) {
			sys_fsync(fd);
			sys_close(fd);
		}
		if (!ok)
			return false;
	}
	return true;
}

bool resynced(mddev_t *m) { return m->resync_start == MaxSector && !m->sync_thread && !m->recovery_flags; }

int md_writes(void *arg)
{
	auto *run = (md_run *)arg;
	unsigned long a = 0;
	if (ut_enter_new_mm()) {
		down_write(&current->mm->mmap_sem);
		a = do_mmap_pgoff(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
		up_write(&current->mm->mmap_sem);
	}
	mddev_t *m = mddev_find(MKDEV(MD_MAJOR, 0));
	if (m)
		mddev_put(m);
	if (!a || IS_ERR((void *)a) || !m || make_mirror(1 << MD_SB_CLEAN) != 0) {
		printk("bench md: no mirror\n");
		complete(&run->done);
		return 0;
	}
	char *ubuf = (char *)a;
	const u64 plain = direct_writes(ram[2], ubuf);
	const u64 mirror = direct_writes(MD, ubuf);
	bench_report("md", "write 4KB O_DIRECT to /dev/ram", WRITES, plain);
	bench_report("md", "write 4KB O_DIRECT to a two-way mirror", WRITES, mirror);
	bench_target("md", "mirror write over a RAM disk write", plain ? mirror * 1000 / plain : 0, 2200, true);

	mdu_array_info_t info;
	long r = md_ctl(GET_ARRAY_INFO, &info);
	info.state |= 1 << MD_SB_BITMAP_PRESENT;
	if (!r && write_bitmap_sb(m) && md_ctl(SET_ARRAY_INFO, &info) == 0 && m->bitmap) {
		const u64 bitmap = direct_writes(MD, ubuf);
		bench_report("md", "write 4KB O_DIRECT to a mirror, chunk dirty", WRITES, bitmap);
		bench_target("md", "dirty-chunk bitmap write over a plain mirror write",
			     mirror ? bitmap * 1000 / mirror : 0, 1050, true);
	} else
		printk("bench md: no bitmap\n");
	if (md_ctl(STOP_ARRAY, nullptr) != 0)
		printk("bench md: no stop\n");

	// A dirty mirror without a bitmap resyncs all of it.
	const u64 t0 = bench_cycles();
	if (make_mirror(0) == 0) {
		while (!resynced(m))
			msleep(1);
		const u64 cycles = bench_cycles() - t0;
		(void)bench_report_rate("md", "resync 16 MB mirror", (unsigned long)ARRAY_KB << 10, cycles);
		// Bytes per instruction are bytes per nanosecond: KB/s of guest time.
		const u64 kbs = cycles ? ((u64)ARRAY_KB * 1000000000ULL) / cycles : 0;
		bench_target("md", "resync KB/s over the maximum", kbs * 1000 / (u64)sysctl_speed_limit_max, 900, false);
		md_ctl(STOP_ARRAY, nullptr);
	} else
		printk("bench md: no resync\n");
	complete(&run->done);
	return 0;
}

} // namespace

KBENCH_THREADS(md)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	for (int i = 0; i < 3; i++)
		(void)sys_mknod(ram[i], S_IFBLK | 0600, new_encode_dev(MKDEV(1, i)));
	(void)sys_mknod(MD, S_IFBLK | 0600, new_encode_dev(MKDEV(MD_MAJOR, 0)));
	md_run run;
	init_completion(&run.done);
	if (kernel_thread(md_writes, &run, SIGCHLD) > 0)
		wait_for_completion(&run.done);
	for (const char *n : ram)
		(void)sys_unlink(n);
	(void)sys_unlink(MD);
	set_fs(old_fs);
}
