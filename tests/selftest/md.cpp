// md arrays on RAM disks through the control ioctls, with the test
// mirror as personality: refused geometries and descriptions, a created
// mirror resyncing, data on both members, failing, removing and
// recovering onto a spare, spares the personality refuses on both paths,
// a check counting mismatches, stop and assembly keeping the UUID, a
// stale member kicked, read-only stops, and a 1.2 array assembled from
// superblocks written here.
#include <kavix/selftest.h>
#include <kavix/blkdev.h>
#include <kavix/delay.h>
#include <kavix/errno.h>
#include <kavix/fs.h>
#include <kavix/genhd.h>
#include <kavix/gfp.h>
#include <kavix/jiffies.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>
#include "../../drivers/md/md.h"
#include "md_mirror.h"
#include "kfile.h"
#include "klog.h"

namespace {

constexpr dev_t RAM(int n) { return MKDEV(1, n); }
const char *const ram_node[] = {"/ktmdr0", "/ktmdr1", "/ktmdr2", "/ktmdr3", "/ktmdr4"};

struct md_fixture {
	long fd = -1; // /ktmd0
	mddev_t *mddev = nullptr;
	char *buf = nullptr, *cmp = nullptr;
};

long add_disk(long fd, int number, dev_t dev, int slot, int state)
{
	mdu_disk_info_t d = {number, (int)MAJOR(dev), (int)MINOR(dev), slot, state};
	return sys_ioctl(fd, ADD_NEW_DISK, (unsigned long)&d);
}

long set_info(long fd, int level, int raid_disks, int chunk, int state, int size_kb = 0)
{
	mdu_array_info_t a = {};
	a.size = size_kb;
	a.level = level;
	a.raid_disks = raid_disks;
	a.chunk_size = chunk;
	a.state = state;
	return sys_ioctl(fd, SET_ARRAY_INFO, (unsigned long)&a);
}

// The mirror uses 1 MB of each member whatever the RAM disks' size, so the
// suite fits small machines; data goes at three places inside it.
constexpr int MIRROR_KB = 1024;
constexpr loff_t OFF_A = 128 << 10, OFF_B = 512 << 10, OFF_C = 768 << 10;

// KB of a RAM disk.
long disk_kb(const char *node)
{
	long fd = sys_open(node, O_RDONLY, 0);
	if (fd < 0)
		return 0;
	long end = sys_lseek(fd, 0, 2);
	sys_close(fd);
	return end >> 10;
}

// Creates a two-way mirror on ram0 and ram1 (dirty, so it resyncs).
long create_mirror(long fd)
{
	long r = set_info(fd, 1, 2, 0, 0, MIRROR_KB);
	if (!r)
		r = add_disk(fd, 0, RAM(0), 0, 6);
	if (!r)
		r = add_disk(fd, 1, RAM(1), 1, 6);
	return r ? r : sys_ioctl(fd, RUN_ARRAY, 0);
}

// Waits up to `ms` for the condition, polling.
template <typename F> bool wait_for(F cond, int ms = 20000)
{
	for (int t = 0; t < ms; t += 10) {
		if (cond())
			return true;
		msleep(10);
	}
	return cond();
}

bool idle(mddev_t *m)
{
	return !m->sync_thread && !test_bit(MD_RECOVERY_RUNNING, &m->recovery_flags) &&
	       !test_bit(MD_RECOVERY_NEEDED, &m->recovery_flags);
}

long pio(const char *node, char *buf, size_t len, loff_t off, bool write)
{
	long fd = sys_open(node, O_RDWR, 0);
	if (fd < 0)
		return fd;
	long n = write ? sys_pwrite64(fd, buf, len, off) : sys_pread64(fd, buf, len, off);
	if (write)
		sys_fsync(fd);
	sys_close(fd);
	return n;
}

bool mdstat_has(const char *text)
{
	static char out[4096];
	long n = kt_read_file("/ktmdproc/mdstat", out, sizeof(out));
	if (n > 0 && strstr(out, text))
		return true;
	printk("mdstat (%ld):\n%s", n, n > 0 ? out : "");
	return false;
}

// Descriptor number of a member in the running array, -1 if unbound.
mdk_rdev_t *member(mddev_t *m, dev_t dev) { return find_rdev(m, dev); }

void check_refusals(struct selftest_ctx *__kt, long fd)
{
	// Descriptions that must be refused, before and at run.
	KT_EXPECT_EQ(sys_ioctl(fd, GET_ARRAY_INFO, 0), -ENODEV);
	mdu_array_info_t bad = {};
	bad.major_version = 7;
	KT_EXPECT_EQ(sys_ioctl(fd, SET_ARRAY_INFO, (unsigned long)&bad), -EINVAL);

	static const struct {
		int level, chunk;
		const char *line;
		bool no_room; // the chunk is larger than a member
	} cases[] = {
		{1, 3000, "chunk_size of 3000 not valid", false},
		{1, 2048, "too small chunk_size: 2048 < 4096", false},
		{1, 0x60000000, "too big chunk_size: 1610612736 > 1073741824", true},
		{5, 0, "md: personality for level 5 is not loaded!", false},
	};
	// Members not running count with their whole 0.90 data area.
	const unsigned long long member_kb = calc_sb_offset_90((u64)disk_kb(ram_node[0]));
	for (const auto &c : cases) {
		KT_EXPECT_EQ(set_info(fd, c.level, 2, c.chunk, 1), 0);
		KT_EXPECT_EQ(set_info(fd, c.level, 2, c.chunk, 1), -EBUSY); // already initialised
		KT_EXPECT_EQ(add_disk(fd, 0, RAM(0), 0, 6), 0);
		KT_EXPECT_EQ(add_disk(fd, 0, RAM(1), 1, 6), -EBUSY); // descriptor 0 taken
		KT_EXPECT_EQ(add_disk(fd, 1, RAM(1), 1, 6), 0);
		const int before = kt_log_count(c.line);
		KT_EXPECT_EQ(sys_ioctl(fd, RUN_ARRAY, 0), -EINVAL);
		KT_EXPECT_EQ(kt_log_count(c.line), before + 1);
		char want[96];
		snprintf(want, sizeof(want), "md0 : inactive ram1[1] ram0[0]\n      %llu blocks\n",
			 c.no_room ? 0 : 2 * member_kb);
		KT_EXPECT(mdstat_has(want));
		KT_EXPECT_EQ(sys_ioctl(fd, STOP_ARRAY, 0), 0);
		KT_EXPECT(!mdstat_has("md0 :"));
	}
}

void check_mirror(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	KT_EXPECT_EQ(create_mirror(f.fd), 0);
	KT_EXPECT(mdstat_has("Personalities : [raid1] "));
	KT_EXPECT(mdstat_has("md0 : active raid1 ram1[1] ram0[0]"));
	KT_EXPECT(wait_for([&] { return m->resync_start == MaxSector && idle(m); }));
	KT_EXPECT(kt_log_count("md: md0: resync done.") >= 1);
	KT_EXPECT(mdstat_has("[2/2] [UU]"));

	// Data reaches both members at the same place (0.90: data from 0).
	memset(f.buf, 0x5a, 65536);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 65536, OFF_A, true), 65536);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(pio(ram_node[i], f.cmp, 65536, OFF_A, false), 65536);
		KT_EXPECT(memcmp(f.buf, f.cmp, 65536) == 0);
	}
	// Clean again after the safe-mode delay: an even count, clean bit set.
	KT_EXPECT(wait_for([&] { return m->in_sync && !m->change_flags; }, 2000));
	KT_EXPECT_EQ(pio(ram_node[0], f.cmp, 4096, (loff_t)member(m, RAM(0))->sb_offset << 10, false), 4096);
	const mdp_super_t *sb = (const mdp_super_t *)f.cmp;
	KT_EXPECT_EQ(sb->md_magic, MD_SB_MAGIC);
	KT_EXPECT_EQ(md_event(sb) & 1, 0ULL);
	KT_EXPECT(sb->state & 1);
	KT_EXPECT_EQ(csum_fold_md(calc_sb_csum(sb)), csum_fold_md(sb->sb_csum));

	mdu_array_info_t info;
	KT_EXPECT_EQ(sys_ioctl(f.fd, GET_ARRAY_INFO, (unsigned long)&info), 0);
	KT_EXPECT(info.level == 1 && info.raid_disks == 2 && info.active_disks == 2 && info.failed_disks == 0);
	mdu_disk_info_t d = {1, 0, 0, 0, 0};
	KT_EXPECT_EQ(sys_ioctl(f.fd, GET_DISK_INFO, (unsigned long)&d), 0);
	KT_EXPECT(d.major == 1 && d.minor == 1 && d.raid_disk == 1 && d.state == 6);
	d = {9, 0, 0, 0, 0};
	KT_EXPECT_EQ(sys_ioctl(f.fd, GET_DISK_INFO, (unsigned long)&d), 0);
	KT_EXPECT(d.raid_disk == -1 && d.state == 8);

	// Fail ram1: the service thread takes it out of its slot.
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_DISK_FAULTY, new_encode_dev(RAM(1))), 0);
	KT_EXPECT(wait_for([&] { return member(m, RAM(1))->raid_disk == -1; }));
	KT_EXPECT(mdstat_has("ram1[1](F)") && mdstat_has("[2/1] [U_]"));
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(RAM(0))), -EBUSY);
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(RAM(1))), 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(RAM(1))), -ENXIO);
	memset(f.buf, 0xa7, 65536);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 65536, OFF_B, true), 65536);

	// A spare the personality refuses: on the recovery path it stays a
	// spare; at ADD_NEW_DISK time (no hot removal) it is not left bound.
	mirror_refuse_spares = true;
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_ADD_DISK, new_encode_dev(RAM(2))), 0);
	md_wakeup_thread(m->main_thread);
	msleep(200);
	KT_EXPECT(member(m, RAM(2)) && member(m, RAM(2))->raid_disk == -1);
	KT_EXPECT(m->degraded == 1 && !m->sync_thread);
	KT_EXPECT(mdstat_has("ram2[2](S)"));
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(RAM(2))), 0);
	mirror_without_remove(true);
	KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(1), 0, 0), -EBUSY);
	KT_EXPECT(!member(m, RAM(1)));
	mirror_without_remove(false);
	mirror_refuse_spares = false;

	// Recovery onto ram2 rebuilds what was written degraded.
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_ADD_DISK, new_encode_dev(RAM(2))), 0);
	KT_EXPECT(wait_for([&] { return m->degraded == 0 && idle(m); }));
	KT_EXPECT(mdstat_has("[2/2] [UU]"));
	KT_EXPECT_EQ(pio(ram_node[2], f.cmp, 65536, OFF_B, false), 65536);
	KT_EXPECT(memcmp(f.buf, f.cmp, 65536) == 0);

	// A check finds a page changed behind the array's back and repairs
	// nothing, leaving resync_start alone.
	memset(f.cmp, 0x11, 4096);
	KT_EXPECT_EQ(pio(ram_node[2], f.cmp, 4096, OFF_C, true), 4096);
	KT_EXPECT_EQ(md_sync_action_store(m, "bogus\n", 6), -EINVAL);
	KT_EXPECT_EQ(md_sync_action_store(m, "check\n", 6), 0);
	KT_EXPECT(wait_for([&] { return idle(m); }));
	KT_EXPECT_EQ(m->mismatch_cnt, 8ULL);
	KT_EXPECT(m->resync_start == MaxSector);
	KT_EXPECT_EQ(pio(ram_node[2], f.buf, 4096, OFF_C, false), 4096);
	KT_EXPECT(memcmp(f.buf, f.cmp, 4096) == 0);
	// A repair puts it right.
	KT_EXPECT_EQ(md_sync_action_store(m, "repair", 6), 0);
	KT_EXPECT(wait_for([&] { return idle(m); }));
	KT_EXPECT_EQ(pio(ram_node[2], f.buf, 4096, OFF_C, false), 4096);
	KT_EXPECT(f.buf[0] == 0 && f.buf[4095] == 0);
}

bool attr_is(const char *name, const char *want)
{
	char path[64], out[64];
	snprintf(path, sizeof(path), "/ktmdsys/block/md0/md/%s", name);
	return kt_read_file(path, out, sizeof(out)) > 0 && strcmp(out, want) == 0;
}

long attr_write(const char *name, const char *text)
{
	char path[64];
	snprintf(path, sizeof(path), "/ktmdsys/block/md0/md/%s", name);
	return kt_write_file(path, text);
}

// The array's sysfs directory on a running clean mirror: what it reports
// and the writes it refuses without changing anything.
void check_attributes(struct selftest_ctx *__kt)
{
	KT_EXPECT(attr_is("array_state", "clean\n"));
	KT_EXPECT(attr_is("level", "raid1\n"));
	KT_EXPECT(attr_is("metadata_version", "0.90\n"));
	KT_EXPECT(attr_is("raid_disks", "2\n"));
	KT_EXPECT(attr_is("sync_action", "idle\n"));
	KT_EXPECT(attr_is("degraded", "0\n"));
	static const struct {
		const char *text;
		long result;
		const char *after;
	} delays[] = {
		{"0.2\n", 4, "0.200\n"},
		{"0.2", 3, "0.200\n"},
		{"1.5", 3, "1.500\n"},
		{"123456789012345678901234567890", -EINVAL, "1.500\n"},
		{"abc", -EINVAL, "1.500\n"},
		{"0", 1, "0.000\n"},
	};
	for (const auto &d : delays) {
		KT_EXPECT_EQ(attr_write("safe_mode_delay", d.text), d.result);
		KT_EXPECT(attr_is("safe_mode_delay", d.after));
	}
	KT_EXPECT_EQ(attr_write("safe_mode_delay", "0.201"), 5);
	KT_EXPECT_EQ(attr_write("array_state", "bogus"), -EINVAL);
	KT_EXPECT_EQ(attr_write("array_state", "active-idle"), -EINVAL);
	KT_EXPECT_EQ(attr_write("sync_action", "frobnicate"), -EINVAL);
	KT_EXPECT_EQ(attr_write("level", "raid5"), -EBUSY);
	KT_EXPECT_EQ(attr_write("raid_disks", "x3"), -EINVAL);
	KT_EXPECT(attr_is("array_state", "clean\n"));
}

void check_assembly(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	char uuid[16];
	memcpy(uuid, m->uuid, 16);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	KT_EXPECT(!mdstat_has("md0 :"));

	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_ARRAY_INFO, 0), 0);
	KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(0), 0, 0), 0);
	KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(2), 0, 0), 0);
	KT_EXPECT(mdstat_has("md0 : inactive ram2[1](S) ram0[0](S)\n"));
	KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
	KT_EXPECT(memcmp(uuid, m->uuid, 16) == 0);
	KT_EXPECT(m->resync_start == MaxSector && m->degraded == 0);
	KT_EXPECT_EQ(pio("/ktmd0", f.cmp, 65536, OFF_B, false), 65536);
	KT_EXPECT(f.cmp[0] == (char)0xa7 && f.cmp[65535] == (char)0xa7);
	// The state dump: each member with its size, flags and descriptor.
	KT_EXPECT_EQ(sys_ioctl(f.fd, PRINT_RAID_DEBUG, 0), 0);
	char line[64];
	const unsigned long long member_kb = calc_sb_offset_90((u64)disk_kb(ram_node[0]));
	snprintf(line, sizeof(line), "md: rdev ram0, SZ:%08llu F:0 S:1 DN:0\n", member_kb);
	KT_EXPECT(kt_log_count(line) >= 1);
	snprintf(line, sizeof(line), "md: rdev ram2, SZ:%08llu F:0 S:1 DN:1\n", member_kb);
	KT_EXPECT(kt_log_count(line) >= 1);

	KT_EXPECT(wait_for([&] { return idle(m); }));
	check_attributes(KT_CTX);

	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY_RO, 0), 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY_RO, 0), -ENXIO);
	KT_EXPECT(mdstat_has("md0 : active (read-only) raid1"));
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(RAM(0))), -EROFS);
	KT_EXPECT_EQ(sys_ioctl(f.fd, RESTART_ARRAY_RW, 0), 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, RESTART_ARRAY_RW, 0), -EBUSY);
	// Another opener keeps the array from stopping.
	long fd2 = sys_open("/ktmd0", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), -EBUSY);
	sys_close(fd2);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);

	// ram1 holds an older superblock of the same array: kicked as stale,
	// the array runs degraded on ram0.
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_ARRAY_INFO, 0), 0);
	KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(0), 0, 0), 0);
	KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(1), 0, 0), 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
	KT_EXPECT(!member(m, RAM(1)));
	KT_EXPECT(kt_log_count("md: kicking non-fresh ram1 from array!") == 1);
	KT_EXPECT(m->degraded == 1);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
}

// A 1.2 superblock for member `role` of a two-way mirror over the first
// 4 MB of its disk.
void write_sb1(char *page, int role)
{
	memset(page, 0, 4096);
	mdp_superblock_1 *sb = (mdp_superblock_1 *)page;
	sb->magic = MD_SB_MAGIC;
	sb->major_version = 1;
	memset(sb->set_uuid, 0x42, 16);
	sb->level = 1;
	sb->data_offset = 16;
	sb->data_size = 8192 - 16;
	sb->size = 8192 - 16;
	sb->raid_disks = 2;
	sb->super_offset = 8;
	sb->dev_number = role;
	sb->events = 10;
	sb->resync_offset = MaxSector;
	sb->max_dev = 2;
	sb1_roles(sb)[0] = 0;
	sb1_roles(sb)[1] = 1;
	sb->sb_csum = calc_sb_1_csum(sb);
}

void check_sb1(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	for (int i = 3; i < 5; i++) {
		write_sb1(f.buf, i - 3);
		KT_EXPECT_EQ(pio(ram_node[i], f.buf, 4096, 8 * 512, true), 4096);
	}
	mdu_array_info_t a = {};
	a.major_version = 1;
	a.minor_version = 2;
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_ARRAY_INFO, (unsigned long)&a), 0);
	KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(3), 0, 0), 0);
	KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(4), 0, 0), 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
	KT_EXPECT(mdstat_has("md0 : active raid1 ram4[1] ram3[0]"));
	KT_EXPECT(mdstat_has("4088 blocks super 1.2 [2/2] [UU]"));
	memset(f.buf, 0x3c, 4096);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, 0, true), 4096);
	KT_EXPECT_EQ(pio(ram_node[4], f.cmp, 4096, 16 * 512, false), 4096);
	KT_EXPECT(memcmp(f.buf, f.cmp, 4096) == 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	KT_EXPECT_EQ(pio(ram_node[3], f.cmp, 4096, 8 * 512, false), 4096);
	const mdp_superblock_1 *sb = (const mdp_superblock_1 *)f.cmp;
	KT_EXPECT(sb->utime != 0 && (sb->events & 1) == 0);
	KT_EXPECT_EQ(sb->sb_csum, calc_sb_1_csum(sb));
	KT_EXPECT(sb->resync_offset == MaxSector);
	(void)m;
}

} // namespace

KSELFTEST_THREADS(md)
{
	md_fixture f;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	sys_mknod("/ktmd0", S_IFBLK | 0600, new_encode_dev(MKDEV(MD_MAJOR, 0)));
	for (int i = 0; i < 5; i++)
		sys_mknod(ram_node[i], S_IFBLK | 0600, new_encode_dev(RAM(i)));
	sys_mkdir("/ktmdproc", 0555);
	sys_mkdir("/ktmdsys", 0555);
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/ktmdsys", (char *)"sysfs", 0, nullptr), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/ktmdproc", (char *)"proc", 0, nullptr), 0);
	f.fd = sys_open("/ktmd0", O_RDWR, 0);
	KT_EXPECT(f.fd >= 0);
	f.buf = (char *)kmalloc(65536, GFP_KERNEL);
	f.cmp = (char *)kmalloc(65536, GFP_KERNEL);
	// The disk holds the record: no reference of ours may count as a user.
	f.mddev = mddev_find(MKDEV(MD_MAJOR, 0));
	if (f.mddev)
		mddev_put(f.mddev);
	if (f.fd >= 0 && f.buf && f.cmp && f.mddev) {
		KT_EXPECT(f.mddev->disk && strcmp(f.mddev->disk->disk_name, "md0") == 0);
		check_refusals(KT_CTX, f.fd);
		check_mirror(KT_CTX, f);
		check_assembly(KT_CTX, f);
		check_sb1(KT_CTX, f);
	}
	if (f.fd >= 0)
		sys_close(f.fd);
	// The RAM disks give their pages back: small machines run more suites.
	for (const char *node : ram_node) {
		long fd = sys_open(node, O_RDONLY, 0);
		if (fd >= 0) {
			KT_EXPECT_EQ(sys_ioctl(fd, BLKFLSBUF, 0), 0);
			sys_close(fd);
		}
	}
	kfree(f.buf);
	kfree(f.cmp);
	sys_umount((char *)"/ktmdproc", 0);
	sys_umount((char *)"/ktmdsys", 0);
	set_fs(old_fs);
}
