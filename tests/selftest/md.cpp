// md arrays on RAM disks through the control ioctls, with the test
// mirror as personality: refused geometries and descriptions, a created
// mirror resyncing, data on both members, failing, removing and
// recovering onto a spare, spares the personality refuses on both paths,
// a check counting mismatches, stop and assembly keeping the UUID, a
// stale member kicked, read-only stops, a 1.2 array assembled from
// superblocks written here, and with a bitmap: resync after an unclean
// stop and recovery of a returning member limited to marked chunks,
// writes behind on a write-mostly member, and a bitmap in a file.
#include <kavix/selftest.h>
#include <kavix/bio.h>
#include <kavix/blkdev.h>
#include <kavix/delay.h>
#include <kavix/errno.h>
#include <kavix/fs.h>
#include <kavix/genhd.h>
#include <kavix/gfp.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/completion.h>
#include <kavix/err.h>
#include <kavix/sched.h>
#include <kavix/kthread.h>
#include <kavix/notifier.h>
#include <kavix/poll.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>
#include "../../drivers/md/md.h"
#include <kavix/raid/bitmap.h>
#include "md_mirror.h"
#include "blk_testdisk.h"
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

// The array's lock, as its sysfs files, mdstat and the ioctls take it.
// Letting it go wakes the service thread, whose pass may have found it
// taken meanwhile and given up.
class ArrayLock {
public:
	explicit ArrayLock(mddev_t *m) : m_(m), held_(mddev_lock(m) == 0) {}
	~ArrayLock()
	{
		if (held_)
			mddev_unlock(m_);
	}
	ArrayLock(const ArrayLock &) = delete;
	ArrayLock &operator=(const ArrayLock &) = delete;
	bool held() const { return held_; }

private:
	mddev_t *m_;
	bool held_;
};

// Read under the array's lock: the service thread decides on a sync
// under it, clearing NEEDED before it sets RUNNING, and a look in
// between would take a sync about to start for none.
bool idle(mddev_t *m)
{
	ArrayLock lock(m);
	return lock.held() && !m->sync_thread && !test_bit(MD_RECOVERY_RUNNING, &m->recovery_flags) &&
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

// The buffer is taken for the read only: the image keeps no room for it
// (the smallest machines boot with little to spare).
bool mdstat_has(const char *text)
{
	constexpr int SIZE = 4096;
	char *out = (char *)kmalloc(SIZE, GFP_KERNEL);
	if (!out)
		return false;
	long n = kt_read_file("/ktmdproc/mdstat", out, SIZE);
	const bool found = n > 0 && strstr(out, text);
	if (!found)
		printk("mdstat (%ld):\n%s", n, n > 0 ? out : "");
	kfree(out);
	return found;
}

// Descriptor number of a member in the running array, -1 if unbound.
mdk_rdev_t *member(mddev_t *m, dev_t dev) { return find_rdev(m, dev); }

// The files an array has only while a personality with resync runs.
constexpr const char *REDUNDANCY_ATTRS[] = {
	"sync_action",	"mismatch_cnt", "sync_speed_min", "sync_speed_max",  "sync_speed",
	"sync_completed", "suspend_lo",	"suspend_hi",	  "bitmap_set_bits", "degraded",
};

// How many of them can be read (bitmap_set_bits is write-only: opened).
int redundancy_attrs_present(void)
{
	int n = 0;
	for (const char *name : REDUNDANCY_ATTRS) {
		char path[64];
		snprintf(path, sizeof(path), "/ktmdsys/block/md0/md/%s", name);
		long fd = sys_open(path, strcmp(name, "bitmap_set_bits") ? O_RDONLY : O_WRONLY, 0);
		if (fd >= 0) {
			n++;
			sys_close(fd);
		}
	}
	return n;
}

struct bio_wait {
	struct completion done;
	int error;
};

void bio_wait_end(struct bio *bio, int error)
{
	auto *w = (bio_wait *)bio->bi_private;
	w->error = error;
	complete(&w->done);
}

// A one-page write bio sent straight to the array, as a writer admitted
// before the array's switch to read-only sends it: its result.
int direct_array_write(mddev_t *m)
{
	struct block_device *bdev = open_by_devnum(m->unit, FMODE_READ | FMODE_WRITE);
	if (IS_ERR(bdev))
		return (int)PTR_ERR(bdev);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	bio_wait w = {{}, 1};
	if (bio && page) {
		init_completion(&w.done);
		bio->bi_bdev = bdev;
		bio->bi_sector = 0;
		bio->bi_private = &w;
		bio->bi_end_io = bio_wait_end;
		bio_add_page(bio, page, PAGE_SIZE, 0);
		submit_bio(WRITE | (1 << BIO_RW_SYNC), bio);
		wait_for_completion(&w.done);
	} else
		w.error = -ENOMEM;
	if (bio)
		bio_put(bio);
	if (page)
		__free_page(page);
	blkdev_put(bdev);
	return w.error;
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
	// Both read under the lock they change under: the service thread sets
	// in_sync a store ahead of the change that has the superblock written.
	auto clean = [&] {
		SpinIrqSaveGuard g(&m->write_lock);
		return m->in_sync && !m->change_flags;
	};
	KT_EXPECT(wait_for(clean, 2000));
	KT_EXPECT_EQ(pio(ram_node[0], f.cmp, 4096, (loff_t)member(m, RAM(0))->sb_offset << 10, false), 4096);
	const mdp_super_t *sb = (const mdp_super_t *)f.cmp;
	KT_EXPECT_EQ(sb->md_magic, MD_SB_MAGIC);
	KT_EXPECT_EQ(md_event(sb) & 1, 0ULL);
	KT_EXPECT(sb->state & 1);
	KT_EXPECT_EQ(csum_fold_md(calc_sb_csum(sb)), csum_fold_md(sb->sb_csum));

	mdu_array_info_t info;
	KT_EXPECT_EQ(sys_ioctl(f.fd, GET_ARRAY_INFO, (unsigned long)&info), 0);
	KT_EXPECT(info.level == 1 && info.raid_disks == 2 && info.active_disks == 2 && info.failed_disks == 0);
	struct hd_geometry geo = {};
	KT_EXPECT_EQ(sys_ioctl(f.fd, HDIO_GETGEO, (unsigned long)&geo), 0);
	KT_EXPECT(geo.heads == 2 && geo.sectors == 4 && geo.cylinders == MIRROR_KB * 2 / 8 && geo.start == 0);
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
	KT_EXPECT_EQ(attr_write("sync_action", "check\n"), 6);
	KT_EXPECT(wait_for([&] { return idle(m); }));
	KT_EXPECT_EQ(m->mismatch_cnt, 8ULL);
	KT_EXPECT(m->resync_start == MaxSector);
	KT_EXPECT_EQ(pio(ram_node[2], f.buf, 4096, OFF_C, false), 4096);
	KT_EXPECT(memcmp(f.buf, f.cmp, 4096) == 0);
	// A repair puts it right.
	KT_EXPECT_EQ(attr_write("sync_action", "repair"), 6);
	KT_EXPECT(wait_for([&] { return idle(m); }));
	KT_EXPECT_EQ(pio(ram_node[2], f.buf, 4096, OFF_C, false), 4096);
	KT_EXPECT(f.buf[0] == 0 && f.buf[4095] == 0);
}

// A recovery cut short by a switch to read-only ends with the run: back
// in read-write with no spare to take over, nothing runs, and a spare
// added later is recovered.
void check_stopped_recovery(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_DISK_FAULTY, new_encode_dev(RAM(2))), 0);
	KT_EXPECT(wait_for([&] { return member(m, RAM(2))->raid_disk == -1 && idle(m); }));
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(RAM(2))), 0);
	// Slow enough to be caught in the middle.
	KT_EXPECT_EQ(attr_write("sync_speed_min", "1"), 1);
	KT_EXPECT_EQ(attr_write("sync_speed_max", "1"), 1);
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_ADD_DISK, new_encode_dev(RAM(1))), 0);
	KT_EXPECT(wait_for([&] { return m->resync_position > 2 && m->sync_thread; }));
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY_RO, 0), 0);
	KT_EXPECT(!m->sync_thread);
	KT_EXPECT_EQ(kt_write_file("/ktmdsys/block/md0/md/dev-ram1/state", "faulty"), 6);
	KT_EXPECT_EQ(sys_ioctl(f.fd, RESTART_ARRAY_RW, 0), 0);
	KT_EXPECT(wait_for([&] { return member(m, RAM(1))->raid_disk == -1 && idle(m); }));
	KT_EXPECT(attr_is("sync_action", "idle\n"));
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(RAM(1))), 0);
	KT_EXPECT_EQ(attr_write("sync_speed_min", "system"), 6);
	KT_EXPECT_EQ(attr_write("sync_speed_max", "system"), 6);
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_ADD_DISK, new_encode_dev(RAM(2))), 0);
	KT_EXPECT(wait_for([&] { return m->degraded == 0 && idle(m); }, 5000));
	KT_EXPECT_EQ(pio(ram_node[2], f.cmp, 65536, OFF_B, false), 65536);
	KT_EXPECT(f.cmp[0] == (char)0xa7 && f.cmp[65535] == (char)0xa7);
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
		// Past 2^32 milliseconds times the tick rate.
		{"5000", 4, "5000.000\n"},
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
	// Speed limits: the array's own, or the system's again.
	KT_EXPECT(attr_is("sync_speed_max", "200000 (system)\n"));
	KT_EXPECT_EQ(attr_write("sync_speed_max", "0"), -EINVAL);
	KT_EXPECT_EQ(attr_write("sync_speed_max", "12k"), -EINVAL);
	KT_EXPECT_EQ(attr_write("sync_speed_max", "5000\n"), 5);
	KT_EXPECT(attr_is("sync_speed_max", "5000 (local)\n"));
	KT_EXPECT_EQ(attr_write("sync_speed_max", "system"), 6);
	KT_EXPECT(attr_is("sync_speed_min", "1000 (system)\n"));
	KT_EXPECT_EQ(attr_write("array_state", "bogus"), -EINVAL);
	KT_EXPECT_EQ(attr_write("array_state", "active-idle"), -EINVAL);
	KT_EXPECT_EQ(attr_write("sync_action", "frobnicate"), -EINVAL);
	KT_EXPECT_EQ(attr_write("level", "raid5"), -EBUSY);
	KT_EXPECT_EQ(attr_write("raid_disks", "x3"), -EINVAL);
	// A running mirror keeps its slots while a member holds one.
	KT_EXPECT_EQ(attr_write("raid_disks", "0"), -EINVAL);
	KT_EXPECT_EQ(attr_write("raid_disks", "27"), -EINVAL);
	KT_EXPECT_EQ(attr_write("raid_disks", "1"), -EBUSY);
	KT_EXPECT(attr_is("raid_disks", "2\n"));
	KT_EXPECT(attr_is("array_state", "clean\n"));
}

bool sys_is(const char *path, const char *want)
{
	char out[64];
	long n = kt_read_file(path, out, sizeof(out));
	if (n > 0 && strcmp(out, want) == 0)
		return true;
	printk("%s: %ld '%s'\n", path, n, n > 0 ? out : "");
	return false;
}

// A two-way mirror without superblocks on members d0 and d1, running.
void run_plain_mirror(struct selftest_ctx *__kt, md_fixture &f, dev_t d0, dev_t d1)
{
	mdu_array_info_t a = {};
	a.size = MIRROR_KB;
	a.level = 1;
	a.raid_disks = 2;
	a.state = 1;
	a.not_persistent = 1;
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_ARRAY_INFO, (unsigned long)&a), 0);
	KT_EXPECT_EQ(add_disk(f.fd, 0, d0, 0, 6), 0);
	KT_EXPECT_EQ(add_disk(f.fd, 1, d1, 1, 6), 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
}

// A spare that asks for a slot another member holds, as ADD_NEW_DISK on
// a running array without superblocks lets it: it takes the free slot,
// the holder keeps its own, and each slot's link names its one holder.
void check_spare_slots(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	run_plain_mirror(__kt, f, RAM(0), RAM(1));
	KT_EXPECT(wait_for([&] { return idle(m); }));
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_DISK_FAULTY, new_encode_dev(RAM(1))), 0);
	KT_EXPECT(wait_for([&] { return member(m, RAM(1))->raid_disk == -1; }));
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(RAM(1))), 0);
	const int refused = kt_log_count("md: cannot register");
	KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(2), 0, 4), 0);
	KT_EXPECT(wait_for([&] { return member(m, RAM(2))->raid_disk >= 0 && idle(m); }));
	KT_EXPECT_EQ(member(m, RAM(0))->raid_disk, 0);
	KT_EXPECT_EQ(member(m, RAM(2))->raid_disk, 1);
	KT_EXPECT_EQ(m->degraded, 0);
	KT_EXPECT_EQ(kt_log_count("md: cannot register"), refused);
	KT_EXPECT(sys_is("/ktmdsys/block/md0/md/rd0/block/dev", "1:0\n"));
	KT_EXPECT(sys_is("/ktmdsys/block/md0/md/rd1/block/dev", "1:2\n"));
	KT_EXPECT(mdstat_has("[2/2] [UU]"));

	// A stop that keeps the members keeps their links, and slots given
	// before the next run move them: swapped, and then both members on
	// slot 0, where the one bound last holds it and the other is a spare
	// that recovery puts into slot 1.
	sys_close(f.fd); // an opener keeps the array from stopping this way
	static const struct {
		const char *ram0_slot, *ram2_slot;
		int ram0_runs_in, ram2_runs_in;
		const char *rd0, *rd1;
	} moves[] = {
		{"1", "0", 1, 0, "1:2\n", "1:0\n"},
		{"0", "0", -1, 0, "1:2\n", "1:0\n"},
	};
	for (const auto &mv : moves) {
		KT_EXPECT_EQ(attr_write("array_state", "inactive"), 8);
		KT_EXPECT(sys_is("/ktmdsys/block/md0/md/rd0/block/dev", "1:0\n") ||
			  sys_is("/ktmdsys/block/md0/md/rd0/block/dev", "1:2\n"));
		KT_EXPECT_EQ(kt_write_file("/ktmdsys/block/md0/md/dev-ram0/slot", mv.ram0_slot), 1);
		KT_EXPECT_EQ(kt_write_file("/ktmdsys/block/md0/md/dev-ram2/slot", mv.ram2_slot), 1);
		KT_EXPECT_EQ(attr_write("array_state", "active"), 6);
		// The spare may be in recovery's slot already: the run wakes it
		// before this look, and another CPU can take it that soon.
		const int ram0_disk = member(m, RAM(0))->raid_disk;
		if (mv.ram0_runs_in < 0)
			KT_EXPECT(ram0_disk == -1 || ram0_disk == 1);
		else
			KT_EXPECT_EQ(ram0_disk, mv.ram0_runs_in);
		KT_EXPECT_EQ(member(m, RAM(2))->raid_disk, mv.ram2_runs_in);
		KT_EXPECT(wait_for([&] { return m->degraded == 0 && idle(m); }));
		KT_EXPECT(sys_is("/ktmdsys/block/md0/md/rd0/block/dev", mv.rd0));
		KT_EXPECT(sys_is("/ktmdsys/block/md0/md/rd1/block/dev", mv.rd1));
		KT_EXPECT_EQ(kt_log_count("md: cannot register"), refused);
	}
	f.fd = sys_open("/ktmd0", O_RDWR, 0);
	KT_EXPECT(f.fd >= 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	KT_EXPECT_EQ(kt_read_file("/ktmdsys/block/md0/md/rd0/block/dev", f.cmp, 64), -ENOENT);
}

// The members' directories of a running mirror on ram0 and ram2, their
// slot links and the holder links of the block tree.
void check_members(struct selftest_ctx *__kt)
{
	KT_EXPECT(sys_is("/ktmdsys/block/md0/md/dev-ram0/state", "in_sync\n"));
	KT_EXPECT(sys_is("/ktmdsys/block/md0/md/dev-ram2/slot", "1\n"));
	KT_EXPECT(sys_is("/ktmdsys/block/md0/md/rd1/slot", "1\n"));
	KT_EXPECT(sys_is("/ktmdsys/block/md0/md/rd0/block/dev", "1:0\n"));
	KT_EXPECT(sys_is("/ktmdsys/block/md0/md/dev-ram0/offset", "0\n"));
	KT_EXPECT(sys_is("/ktmdsys/block/ram2/holders/md0/dev", "9:0\n"));
	KT_EXPECT(sys_is("/ktmdsys/block/md0/slaves/ram0/dev", "1:0\n"));
	static const struct {
		const char *attr, *text;
		long result;
	} writes[] = {
		{"state", "bogus", -EINVAL},
		{"state", "remove", -EBUSY},
		{"slot", "0", -EBUSY},
		{"slot", "x", -EINVAL},
		{"offset", "8", -EBUSY},
		{"size", "12", -EBUSY},
		{"errors", "1x", -EINVAL},
		{"errors", "5\n", 2},
		{"state", "writemostly", 11},
	};
	for (const auto &w : writes) {
		char path[64];
		snprintf(path, sizeof(path), "/ktmdsys/block/md0/md/dev-ram2/%s", w.attr);
		KT_EXPECT_EQ(kt_write_file(path, w.text), w.result);
	}
	KT_EXPECT(sys_is("/ktmdsys/block/md0/md/dev-ram2/errors", "5\n"));
	KT_EXPECT(sys_is("/ktmdsys/block/md0/md/dev-ram2/state", "in_sync,write_mostly\n"));
	KT_EXPECT(mdstat_has("ram2[1](W)"));
	KT_EXPECT_EQ(kt_write_file("/ktmdsys/block/md0/md/dev-ram2/state", "-writemostly"), 12);
}

struct suspended_write {
	char *buf;
	volatile long result;
	struct completion done;
};

int write_first_page(void *arg)
{
	auto *w = (suspended_write *)arg;
	set_fs(KERNEL_DS);
	w->result = pio("/ktmd0", w->buf, 4096, 0, true);
	complete(&w->done);
	return 0;
}

// Writes page 0 of the array, filled with `fill`, from a thread of its own,
// which a suspended range may hold; false when the thread cannot start.
bool start_first_page_write(suspended_write &w, md_fixture &f, int fill, const char *name)
{
	w.buf = f.buf;
	w.result = 0;
	init_completion(&w.done);
	memset(f.buf, fill, 4096);
	return !IS_ERR(kthread_run(write_first_page, &w, name));
}

// A write into the suspended region waits until the region moves past it.
void check_suspend(struct selftest_ctx *__kt, md_fixture &f)
{
	KT_EXPECT_EQ(attr_write("suspend_hi", "64"), 2);
	KT_EXPECT(attr_is("suspend_hi", "64\n"));
	suspended_write w;
	const bool started = start_first_page_write(w, f, 0x2d, "ktmdsusp");
	KT_EXPECT(started);
	if (!started)
		return;
	msleep(200);
	KT_EXPECT_EQ(w.result, 0);
	KT_EXPECT_EQ(attr_write("suspend_hi", "32"), -EINVAL);
	KT_EXPECT_EQ(attr_write("suspend_lo", "64"), 2);
	wait_for_completion(&w.done);
	// The region only shrinks from below.
	KT_EXPECT_EQ(attr_write("suspend_lo", "10"), -EINVAL);
	KT_EXPECT_EQ(w.result, 4096);
	KT_EXPECT_EQ(pio(ram_node[2], f.cmp, 4096, 0, false), 4096);
	KT_EXPECT(f.cmp[0] == 0x2d && f.cmp[4095] == 0x2d);
	KT_EXPECT_EQ(attr_write("suspend_hi", "0"), 1);
	KT_EXPECT_EQ(attr_write("suspend_lo", "0"), 1);
}

// A writer waiting for the array to be marked dirty: the state word
// "active" lets it go on, and the mark is on the members by then, so a
// crash before the write ends still leaves the array to be resynced. The
// service thread is kept out of it meanwhile, or it would write the mark
// first whatever the attribute does.
struct dirty_writer {
	mddev_t *mddev;
	struct bio *bio;
	struct completion passed;
};

int start_dirty_write(void *arg)
{
	auto *w = (dirty_writer *)arg;
	md_write_start(w->mddev, w->bio);
	complete(&w->passed);
	return 0;
}

void check_dirty_first(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	auto clean = [&] {
		SpinIrqSaveGuard g(&m->write_lock);
		return m->in_sync && !m->change_flags;
	};
	KT_EXPECT(wait_for(clean, 2000));
	mdk_thread_t *service = m->main_thread;
	dirty_writer w = {m, bio_alloc(GFP_KERNEL, 0), {}};
	KT_EXPECT(service && w.bio);
	if (!service || !w.bio)
		return;
	w.bio->bi_rw = WRITE;
	init_completion(&w.passed);
	{
		ArrayLock lock(m);
		m->main_thread = nullptr;
	}
	// Asleep with no wake-up pending: no pass of its own is under way.
	KT_EXPECT(wait_for([&] {
		return !test_bit(THREAD_WAKEUP, &service->flags) && service->tsk->state == TASK_INTERRUPTIBLE;
	}));
	struct task_struct *t = kthread_run(start_dirty_write, &w, "ktmddirty");
	KT_EXPECT(!IS_ERR(t));
	if (!IS_ERR(t)) {
		KT_EXPECT(wait_for([&] {
			SpinIrqSaveGuard g(&m->write_lock);
			return !m->in_sync && test_bit(MD_CHANGE_CLEAN, &m->change_flags);
		}));
		KT_EXPECT(!wait_for_completion_timeout(&w.passed, msecs_to_jiffies(100)));
		KT_EXPECT_EQ(attr_write("array_state", "active"), 6);
		wait_for_completion(&w.passed);
		for (int i : (const int[]){0, 2}) {
			KT_EXPECT_EQ(pio(ram_node[i], f.cmp, 4096, (loff_t)member(m, RAM(i))->sb_offset << 10, false), 4096);
			const mdp_super_t *sb = (const mdp_super_t *)f.cmp;
			KT_EXPECT(sb->md_magic == MD_SB_MAGIC && !(sb->state & (1 << MD_SB_CLEAN)));
			KT_EXPECT_EQ(md_event(sb), m->events);
		}
		md_write_end(m);
	}
	{
		ArrayLock lock(m);
		m->main_thread = service;
	}
	KT_EXPECT(wait_for(clean, 2000));
	bio_put(w.bio);
}

// One page of I/O through the array from a thread of its own, so that a
// write held by a member cannot hold the test.
struct array_io {
	struct block_device *bdev;
	struct page *page;
	sector_t sector;
	int rw, ok;
	bool ended; // seen to end
	struct completion done;
};

int array_io_thread(void *arg)
{
	auto *io = (array_io *)arg;
	io->ok = sync_page_io(io->bdev, io->sector, 4096, io->page, io->rw);
	complete(&io->done);
	return 0;
}

bool page_filled(struct page *page, int byte)
{
	const unsigned char *p = (const unsigned char *)page_address(page);
	for (int i = 0; i < 4096; i++)
		if (p[i] != byte)
			return false;
	return true;
}

// I/O of the page at sector 0 from a thread of its own, waited for until
// the test mirror holds it at its entry (held; before md_write_start for
// a write) or, for a write, it is counted in writes_pending; false when
// the thread cannot start.
bool start_io(struct selftest_ctx *__kt, array_io &io, struct block_device *bdev, struct page *page, mddev_t *m,
	      int rw, bool held, const char *name)
{
	io = {bdev, page, 0, rw, 0, false, {}};
	init_completion(&io.done);
	if (IS_ERR(kthread_run(array_io_thread, &io, name))) {
		KT_EXPECT(false);
		mirror_hold_writes(false);
		mirror_hold_reads(false);
		return false;
	}
	if (held)
		KT_EXPECT(mirror_bios_held(1, 2000));
	else
		KT_EXPECT(wait_for([&] { return atomic_read(&m->writes_pending) == 1; }, 2000));
	return true;
}

// A switch to read-only from a thread of its own, through array_state.
struct state_switch {
	const char *word;
	long result;
	struct completion done;
};

int switch_state_thread(void *arg)
{
	auto *s = (state_switch *)arg;
	set_fs(KERNEL_DS);
	s->result = attr_write("array_state", s->word);
	complete(&s->done);
	return 0;
}

// Writes let into the mirror just before a switch to read-only. One held
// past the array's read-only test before md_write_start (on a clean
// array, so that it waits for the dirty mark the switch has to write) is
// waited for, also while a range elsewhere is suspended, and the array is
// then marked clean. One waiting on a suspended range after md_write_start
// is not: the switch's caller may be the one to move the range, and the
// write ends when it does, on members still marked dirty.
void check_switch_under_writes(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	static const struct {
		const char *name;
		bool held;	      // by the mirror, before md_write_start
		const char *lo, *hi; // the suspended range, none without hi
		const char *word, *state;
		bool waits;
		bool back; // switched back to read-write while the switch waits
		char byte;
	} rows[] = {
		{"held", true, nullptr, nullptr, "readonly", "readonly\n", true, false, 0x61},
		{"held, a range apart", true, "1024", "2048", "readonly", "readonly\n", true, false, 0x62},
		{"held, switched back", true, nullptr, nullptr, "readonly", nullptr, true, true, 0x64},
		{"in a suspended range", false, nullptr, "64", "read-auto", "read-auto\n", false, false, 0x63},
	};
	struct block_device *bdev = bdget(m->unit); // opened by f.fd
	struct page *page = alloc_page(GFP_KERNEL);
	KT_EXPECT(bdev && page);
	for (const auto &row : rows) {
		if (!bdev || !page)
			break;
		printk("md: switch under a write %s\n", row.name);
		auto clean = [&] {
			SpinIrqSaveGuard g(&m->write_lock);
			return m->in_sync && !m->change_flags;
		};
		KT_EXPECT(wait_for(clean, 2000));
		memset(page_address(page), row.byte, 4096);
		if (row.hi)
			KT_EXPECT_EQ(attr_write("suspend_hi", row.hi), (long)strlen(row.hi));
		if (row.lo)
			KT_EXPECT_EQ(attr_write("suspend_lo", row.lo), (long)strlen(row.lo));
		mirror_hold_writes(row.held);
		array_io io;
		if (!start_io(__kt, io, bdev, page, m, WRITE, row.held, "ktmdro"))
			break;
		state_switch sw = {row.word, 0, {}};
		init_completion(&sw.done);
		KT_EXPECT(!IS_ERR(kthread_run(switch_state_thread, &sw, "ktmdsw")));
		bool io_ended = false, sw_ended;
		if (row.waits) {
			KT_EXPECT(wait_for([&] { return ACCESS_ONCE(m->readonly_mode) == 1; }, 2000));
			sw_ended = wait_for_completion_timeout(&sw.done, msecs_to_jiffies(100)) != 0;
			KT_EXPECT(!sw_ended);
			// The array's lock is free while the switch waits.
			if (row.back)
				KT_EXPECT_EQ(sys_ioctl(f.fd, RESTART_ARRAY_RW, 0), 0);
			mirror_hold_writes(false);
		} else {
			sw_ended = wait_for_completion_timeout(&sw.done, msecs_to_jiffies(5000)) != 0;
			KT_EXPECT(sw_ended);
			io_ended = wait_for_completion_timeout(&io.done, 1) != 0;
			KT_EXPECT(!io_ended);
		}
		// Moving the range up to its end lifts it.
		if (row.hi)
			KT_EXPECT_EQ(attr_write("suspend_lo", row.hi), (long)strlen(row.hi));
		if (!io_ended)
			wait_for_completion(&io.done);
		KT_EXPECT_EQ(io.ok, 1);
		if (!sw_ended)
			wait_for_completion(&sw.done);
		// Switched back meanwhile, the switch gives way.
		KT_EXPECT_EQ(sw.result, row.back ? -EBUSY : (long)strlen(row.word));
		if (row.state)
			KT_EXPECT(attr_is("array_state", row.state));
		else
			KT_EXPECT_EQ(m->readonly_mode, 0);
		KT_EXPECT_EQ(atomic_read(&m->writes_pending), 0);
		for (int i : (const int[]){0, 2}) {
			KT_EXPECT_EQ(pio(ram_node[i], f.cmp, 4096, 0, false), 4096);
			KT_EXPECT(f.cmp[0] == row.byte && f.cmp[4095] == row.byte);
			if (row.back)
				continue;
			KT_EXPECT_EQ(pio(ram_node[i], f.cmp, 4096, (loff_t)member(m, RAM(i))->sb_offset << 10, false), 4096);
			const mdp_super_t *sb = (const mdp_super_t *)f.cmp;
			// A write left to the range landed on a dirty array.
			KT_EXPECT_EQ(!!(sb->state & (1 << MD_SB_CLEAN)), row.waits);
			KT_EXPECT_EQ(md_event(sb), m->events);
		}
		if (row.hi) {
			KT_EXPECT_EQ(attr_write("suspend_hi", "0"), 1);
			KT_EXPECT_EQ(attr_write("suspend_lo", "0"), 1);
		}
		if (!row.back)
			KT_EXPECT_EQ(sys_ioctl(f.fd, RESTART_ARRAY_RW, 0), 0);
	}
	if (page)
		__free_page(page);
	if (bdev)
		bdput(bdev);
}

// Lets held I/O go after a while, from a thread of its own, so that a
// stop that waits for it can be seen to: with the range set, by moving
// the suspended range past the write.
struct io_release {
	bool range;
	bool released;
	struct completion done;
};

int io_release_thread(void *arg)
{
	auto *r = (io_release *)arg;
	set_fs(KERNEL_DS);
	msleep(300);
	ACCESS_ONCE(r->released) = true;
	if (r->range)
		attr_write("suspend_lo", "64");
	else {
		mirror_hold_writes(false);
		mirror_hold_reads(false);
	}
	complete(&r->done);
	return 0;
}

// The mirror on ram0 and ram2 assembled and running again after a stop.
long restart_mirror(md_fixture &f)
{
	long r = sys_ioctl(f.fd, SET_ARRAY_INFO, 0);
	if (!r)
		r = add_disk(f.fd, 0, RAM(0), 0, 0);
	if (!r)
		r = add_disk(f.fd, 0, RAM(2), 0, 0);
	return r ? r : sys_ioctl(f.fd, RUN_ARRAY, 0);
}

// An array stopped outright while I/O through the fixture's open is
// inside the mirror: a write held before md_write_start or waiting on a
// suspended range after it, or a read held before it picks a member. The
// ioctl on that open passes the openers' check: it waits for the held
// write, which reaches both members before they are marked clean and let
// go, and for the held read, which gets the data; it gives way to the
// write in the range, which may wait for the stop's own caller to move
// it. A second open, or array_state while the array is open, is refused
// by the openers' check already.
void check_stop_under_io(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	enum class via { own_open, second_open, state };
	static const struct {
		const char *name;
		via route;
		const char *word; // for array_state
		bool range;	  // the write waits on a suspended range
		int rw;
		long result;	  // the stop's; one that goes through tears down
		char byte;
	} rows[] = {
		{"ioctl, the writer's open", via::own_open, nullptr, false, WRITE, 0, 0x71},
		{"ioctl, a second open", via::second_open, nullptr, false, WRITE, -EBUSY, 0x72},
		{"clear", via::state, "clear", false, WRITE, -EBUSY, 0x73},
		{"inactive", via::state, "inactive", false, WRITE, -EBUSY, 0x74},
		{"ioctl, in a suspended range", via::own_open, nullptr, true, WRITE, -EBUSY, 0x77},
		{"ioctl, a read on the stopper's open", via::own_open, nullptr, false, READ, 0, 0x78},
	};
	struct block_device *bdev = bdget(m->unit); // opened by f.fd
	struct page *page = alloc_page(GFP_KERNEL);
	KT_EXPECT(bdev && page);
	for (const auto &row : rows) {
		if (!bdev || !page)
			break;
		printk("md: stop under I/O, %s\n", row.name);
		KT_EXPECT(wait_for([&] { return idle(m); }));
		loff_t sb_at[2];
		for (int i = 0; i < 2; i++)
			sb_at[i] = (loff_t)member(m, RAM(i * 2))->sb_offset << 10;
		memset(page_address(page), row.byte, 4096);
		if (row.rw == READ) {
			KT_EXPECT_EQ(sync_page_io(bdev, 0, 4096, page, WRITE), 1);
			memset(page_address(page), 0, 4096);
			mirror_hold_reads(true);
		} else if (row.range)
			KT_EXPECT_EQ(attr_write("suspend_hi", "64"), 2);
		else
			mirror_hold_writes(true);
		array_io io;
		if (!start_io(__kt, io, bdev, page, m, row.rw, !row.range, "ktmdst"))
			break;
		const long fd2 = row.route == via::second_open ? sys_open("/ktmd0", O_RDWR, 0) : -1;
		io_release rel = {row.range, false, {}};
		init_completion(&rel.done);
		KT_EXPECT(!IS_ERR(kthread_run(io_release_thread, &rel, "ktmdrel")));
		long result;
		if (row.route == via::state)
			result = attr_write("array_state", row.word);
		else
			result = sys_ioctl(row.route == via::second_open ? fd2 : f.fd, STOP_ARRAY, 0);
		// A stop that goes through waits for the write; one that gives
		// way does not.
		const bool waits = row.result >= 0;
		KT_EXPECT_EQ(ACCESS_ONCE(rel.released), waits);
		KT_EXPECT_EQ(result, row.result);
		wait_for_completion(&rel.done);
		wait_for_completion(&io.done);
		KT_EXPECT_EQ(io.ok, 1);
		KT_EXPECT(page_filled(page, row.byte));
		if (fd2 >= 0)
			sys_close(fd2);
		if (waits)
			KT_EXPECT(attr_is("array_state", "clear\n"));
		else
			KT_EXPECT(m->personality && !m->readonly_mode);
		for (int i = 0; i < 2; i++) {
			KT_EXPECT_EQ(pio(ram_node[i * 2], f.cmp, 4096, 0, false), 4096);
			KT_EXPECT(f.cmp[0] == row.byte && f.cmp[4095] == row.byte);
			if (!waits)
				continue;
			KT_EXPECT_EQ(pio(ram_node[i * 2], f.cmp, 4096, sb_at[i], false), 4096);
			KT_EXPECT(((const mdp_super_t *)f.cmp)->state & (1 << MD_SB_CLEAN));
		}
		if (row.range) {
			KT_EXPECT_EQ(attr_write("suspend_hi", "0"), 1);
			KT_EXPECT_EQ(attr_write("suspend_lo", "0"), 1);
		}
		if (waits)
			KT_EXPECT_EQ(restart_mirror(f), 0);
	}
	if (page)
		__free_page(page);
	if (bdev)
		bdput(bdev);
}

// A write the array's page cache holds for a suspended range, when a
// stop or a switch to read-only flushes the cache: the write would wait
// under the array's lock for someone to move the range, who needs that
// lock, so they give way with -EBUSY and the write lands once the range
// moves. One for a page below or above the range is flushed.
void check_cached_write_in_range(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	static const struct {
		const char *name;
		const char *lo, *hi; // the suspended range, from 0 without lo
		loff_t at;	     // the write's
		const char *word;    // for array_state; STOP_ARRAY without
		long result;
		char byte;
	} rows[] = {
		{"stop", nullptr, "64", 0, nullptr, -EBUSY, 0x51},
		{"readonly", nullptr, "64", 0, "readonly", -EBUSY, 0x52},
		{"readonly, the range above", "1024", "2048", 0, "readonly", 8, 0x53},
		{"readonly, the range below", nullptr, "64", OFF_B, "readonly", 8, 0x54},
	};
	for (const auto &row : rows) {
		printk("md: cached write in a suspended range, %s\n", row.name);
		KT_EXPECT(wait_for([&] { return idle(m); }));
		KT_EXPECT_EQ(attr_write("suspend_hi", row.hi), (long)strlen(row.hi));
		if (row.lo)
			KT_EXPECT_EQ(attr_write("suspend_lo", row.lo), (long)strlen(row.lo));
		memset(f.buf, row.byte, 4096);
		KT_EXPECT_EQ(sys_pwrite64(f.fd, f.buf, 4096, row.at), 4096);
		const long result = row.word ? attr_write("array_state", row.word) : sys_ioctl(f.fd, STOP_ARRAY, 0);
		KT_EXPECT_EQ(result, row.result);
		KT_EXPECT(m->personality != nullptr);
		KT_EXPECT_EQ(m->readonly_mode, row.result < 0 ? 0 : 1);
		// Flushed by the switch, or once the range moves.
		for (int pass = 0; pass < 2; pass++) {
			const bool landed = row.result >= 0 || pass;
			for (int i : (const int[]){0, 2}) {
				KT_EXPECT_EQ(pio(ram_node[i], f.cmp, 4096, row.at, false), 4096);
				KT_EXPECT_EQ(f.cmp[0] == row.byte && f.cmp[4095] == row.byte, landed);
			}
			if (!pass) {
				KT_EXPECT_EQ(attr_write("suspend_lo", row.hi), (long)strlen(row.hi));
				KT_EXPECT_EQ(sys_fsync(f.fd), 0);
			}
		}
		KT_EXPECT_EQ(attr_write("suspend_hi", "0"), 1);
		KT_EXPECT_EQ(attr_write("suspend_lo", "0"), 1);
		if (m->readonly_mode)
			KT_EXPECT_EQ(sys_ioctl(f.fd, RESTART_ARRAY_RW, 0), 0);
	}
}

// The disk's read-only flag after array_state turns an array read-only,
// running or started so: set for "readonly", where a write through the
// device is refused (not taken into the cache and lost when the array
// refuses it); clear for "read-auto", whose first write makes the array
// read-write and reaches the members.
void check_read_only_flag(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	static const struct {
		const char *word;
		bool from_inactive;
		int ro;
		long written;
		int mode_after;
		char byte;
	} rows[] = {
		{"readonly", false, 1, -EPERM, 1, 0x64},
		{"read-auto", false, 0, 4096, 0, 0x65},
		{"readonly", true, 1, -EPERM, 1, 0x66},
		{"read-auto", true, 0, 4096, 0, 0x67},
	};
	for (const auto &row : rows) {
		if (row.from_inactive) {
			// Our descriptor would count as a user of the array.
			sys_close(f.fd);
			KT_EXPECT_EQ(attr_write("array_state", "inactive"), 8);
			KT_EXPECT_EQ(attr_write("array_state", row.word), (long)strlen(row.word));
			f.fd = sys_open("/ktmd0", O_RDWR, 0);
			KT_EXPECT(f.fd >= 0);
		} else
			KT_EXPECT_EQ(attr_write("array_state", row.word), (long)strlen(row.word));
		int ro = -1;
		KT_EXPECT_EQ(sys_ioctl(f.fd, BLKROGET, (unsigned long)&ro), 0);
		KT_EXPECT_EQ(ro, row.ro);
		memset(f.buf, row.byte, 4096);
		KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, OFF_C, true), row.written);
		KT_EXPECT_EQ(m->readonly_mode, row.mode_after);
		ro = -1;
		KT_EXPECT_EQ(sys_ioctl(f.fd, BLKROGET, (unsigned long)&ro), 0);
		KT_EXPECT_EQ(ro, row.ro);
		if (row.written > 0)
			for (int i : (const int[]){0, 2}) {
				KT_EXPECT_EQ(pio(ram_node[i], f.cmp, 4096, OFF_C, false), 4096);
				KT_EXPECT(f.cmp[0] == row.byte && f.cmp[4095] == row.byte);
			}
		if (m->readonly_mode)
			KT_EXPECT_EQ(sys_ioctl(f.fd, RESTART_ARRAY_RW, 0), 0);
	}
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
	KT_EXPECT(attr_is("array_state", "inactive\n"));
	KT_EXPECT_EQ(redundancy_attrs_present(), 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
	KT_EXPECT_EQ(redundancy_attrs_present(), (int)ARRAY_SIZE(REDUNDANCY_ATTRS));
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
	check_members(KT_CTX);
	check_suspend(KT_CTX, f);
	check_dirty_first(KT_CTX, f);
	check_switch_under_writes(KT_CTX, f);
	check_read_only_flag(KT_CTX, f);
	check_stop_under_io(KT_CTX, f);
	check_cached_write_in_range(KT_CTX, f);

	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY_RO, 0), 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY_RO, 0), -ENXIO);
	KT_EXPECT(mdstat_has("md0 : active (read-only) raid1"));
	KT_EXPECT_EQ(redundancy_attrs_present(), (int)ARRAY_SIZE(REDUNDANCY_ATTRS));
	KT_EXPECT_EQ(direct_array_write(m), -EROFS);
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(RAM(0))), -EROFS);
	KT_EXPECT_EQ(sys_ioctl(f.fd, RESTART_ARRAY_RW, 0), 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, RESTART_ARRAY_RW, 0), -EBUSY);
	// Another opener keeps the array from stopping.
	long fd2 = sys_open("/ktmd0", O_RDONLY, 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), -EBUSY);
	sys_close(fd2);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	KT_EXPECT_EQ(redundancy_attrs_present(), 0);
	KT_EXPECT(attr_is("array_state", "clear\n"));
	KT_EXPECT_EQ(kt_read_file("/ktmdsys/block/md0/md/dev-ram0/state", f.cmp, 64), -ENOENT);
	KT_EXPECT_EQ(kt_read_file("/ktmdsys/block/ram2/holders/md0/dev", f.cmp, 64), -ENOENT);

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

// ---- the write-intent bitmap ----

constexpr int BM_CHUNK = 64 << 10;

// A page holding a bitmap superblock and no bits.
void fill_bitmap_sb(char *page, const char *uuid, u64 events, u32 chunk, u32 write_behind)
{
	memset(page, 0, 4096);
	bitmap_super_t *sb = (bitmap_super_t *)page;
	*sb = {BITMAP_MAGIC, 4, {}, events, events, 0, 0, chunk, 5, write_behind, {}};
	memcpy(sb->uuid, uuid, 16);
}

// A bitmap superblock of this array's UUID and events at sector 8 past
// the 0.90 superblock of each member (ram0 and `second`).
void write_bitmap_sb(md_fixture &f, const char *uuid, u64 events, u32 chunk, u32 write_behind = 0,
		     const char *second = ram_node[1])
{
	fill_bitmap_sb(f.buf, uuid, events, chunk, write_behind);
	const char *const nodes[] = {ram_node[0], second};
	for (const char *node : nodes)
		pio(node, f.buf, 4096, (calc_sb_offset_90((u64)disk_kb(node)) + 4) << 10, true);
}

// The member's superblock and bitmap area (8 KB) into `out`, or from it.
long member_meta(int i, char *io, bool write)
{
	return pio(ram_node[i], io, 8192, calc_sb_offset_90((u64)disk_kb(ram_node[i])) << 10, write);
}

bool area_bit(const char *meta, int chunk)
{
	const unsigned char *area = (const unsigned char *)meta + 4096 + BITMAP_SB_BYTES;
	return area[chunk / 8] & (1 << (chunk % 8));
}

bool assemble(md_fixture &f)
{
	return sys_ioctl(f.fd, SET_ARRAY_INFO, 0) == 0 && add_disk(f.fd, 0, RAM(0), 0, 0) == 0 &&
	       add_disk(f.fd, 0, RAM(1), 0, 0) == 0;
}

// A reshape recorded in the superblocks (version 0.91): the mirror can
// start none, so the array does not run; assembled, the description's
// geometry attributes show and take the reshape's target values.
void check_recorded_reshape(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	KT_EXPECT_EQ(create_mirror(f.fd), 0);
	KT_EXPECT(wait_for([&] { return m->resync_start == MaxSector && idle(m); }));
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(member_meta(i, f.buf, false), 8192);
		mdp_super_t *sb = (mdp_super_t *)f.buf;
		sb->minor_version = 91;
		sb->reshape_position = 256;
		sb->new_level = 1;
		sb->delta_disks = 1;
		sb->new_layout = 0;
		sb->new_chunk = 0;
		sb->sb_csum = calc_sb_csum(sb);
		KT_EXPECT_EQ(member_meta(i, f.buf, true), 8192);
	}
	KT_EXPECT(assemble(f));
	KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), -EINVAL);
	KT_EXPECT(!m->personality);
	static const struct {
		const char *name, *text;
		long result;
		const char *after;
	} writes[] = {
		{"reshape_position", nullptr, 0, "256\n"},
		{"raid_disks", nullptr, 0, "2 (1)\n"},
		{"raid_disks", "4", 1, "4 (1)\n"},
		{"layout", "2\n", 2, "2 (0)\n"},
		{"chunk_size", "65536", 5, "65536 (0)\n"},
		// Numbers past the field refuse the write rather than wrap
		// into range (2^32 + 4096, 2^32 + 2, 2^32 + 1).
		{"chunk_size", "4294971392", -EINVAL, "65536 (0)\n"},
		{"layout", "4294967298", -EINVAL, "2 (0)\n"},
		{"raid_disks", "4294967297", -EINVAL, "4 (1)\n"},
		{"reshape_position", "12x", -EINVAL, "256\n"},
		// A new position starts from the current geometry.
		{"reshape_position", "64", 2, "64\n"},
		{"layout", nullptr, 0, "0\n"},
		{"raid_disks", nullptr, 0, "4\n"},
		{"resync_start", "-1", -EINVAL, "18446744073709551615\n"},
		{"resync_start", "100\n", 4, "100\n"},
		// 2^64 + 5 and 2^64 + 512.
		{"resync_start", "18446744073709551621", -EINVAL, "100\n"},
		{"component_size", "1025", -ENOSPC, "1024\n"},
		{"component_size", "18446744073709552128", -EINVAL, "1024\n"},
		{"component_size", "512", 3, "512\n"},
	};
	for (const auto &w : writes) {
		if (w.text)
			KT_EXPECT_EQ(attr_write(w.name, w.text), w.result);
		KT_EXPECT(attr_is(w.name, w.after));
	}
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
}

// A running mirror shrunk and grown again: openers see each size, and
// the grown end, apart on the members, is resynced.
void check_resize(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	KT_EXPECT_EQ(create_mirror(f.fd), 0);
	KT_EXPECT(wait_for([&] { return m->resync_start == MaxSector && idle(m); }));
	memset(f.buf, 0x3c, 4096);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, OFF_C, true), 4096);
	char text[24];
	snprintf(text, sizeof(text), "%llu", (unsigned long long)member(m, RAM(0))->size + 1);
	KT_EXPECT_EQ(attr_write("component_size", text), -ENOSPC);
	KT_EXPECT_EQ(attr_write("component_size", "512"), 3);
	KT_EXPECT_EQ(sys_lseek(f.fd, 0, 2), 512 << 10);
	KT_EXPECT(mdstat_has("md0 : active raid1 ram1[1] ram0[0]\n      512 blocks [2/2] [UU]\n"));
	memset(f.buf, 0xc3, 4096);
	KT_EXPECT_EQ(pio(ram_node[1], f.buf, 4096, OFF_C, true), 4096);
	const long done = kt_log_count("md: md0: resync done.");
	mdu_array_info_t info;
	KT_EXPECT_EQ(sys_ioctl(f.fd, GET_ARRAY_INFO, (unsigned long)&info), 0);
	info.size = MIRROR_KB;
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_ARRAY_INFO, (unsigned long)&info), 0);
	KT_EXPECT_EQ(sys_lseek(f.fd, 0, 2), MIRROR_KB << 10);
	KT_EXPECT(wait_for([&] { return kt_log_count("md: md0: resync done.") > done && idle(m); }));
	KT_EXPECT_EQ(pio(ram_node[1], f.cmp, 4096, OFF_C, false), 4096);
	KT_EXPECT(f.cmp[0] == 0x3c && f.cmp[4095] == 0x3c);
	KT_EXPECT_EQ(m->resync_start, MaxSector);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
}

// An internal bitmap added to a running mirror; writes in flight when the
// array goes down uncleanly leave their chunks marked, and the resync at
// the next start copies those chunks only; a stale bitmap copies all.
void check_bitmap(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	KT_EXPECT_EQ(create_mirror(f.fd), 0);
	KT_EXPECT(wait_for([&] { return m->resync_start == MaxSector && idle(m); }));
	struct gendisk *ram1 = member(m, RAM(1))->bdev->bd_contains->bd_disk;
	char uuid[16];
	memcpy(uuid, m->uuid, 16);

	// Added through SET_ARRAY_INFO, as mdadm --grow does.
	write_bitmap_sb(f, uuid, m->events, BM_CHUNK);
	mdu_array_info_t info;
	KT_EXPECT_EQ(sys_ioctl(f.fd, GET_ARRAY_INFO, (unsigned long)&info), 0);
	info.state |= 1 << MD_SB_BITMAP_PRESENT;
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_ARRAY_INFO, (unsigned long)&info), 0);
	KT_EXPECT(m->bitmap != nullptr);
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_ARRAY_INFO, (unsigned long)&info), 0);
	KT_EXPECT(mdstat_has("bitmap: 0/1 pages [0KB], 64KB chunk\n"));
	KT_EXPECT_EQ(sys_ioctl(f.fd, GET_ARRAY_INFO, (unsigned long)&info), 0);
	KT_EXPECT(info.state & (1 << MD_SB_BITMAP_PRESENT));

	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	KT_EXPECT_EQ(member_meta(0, f.cmp, false), 8192);
	KT_EXPECT(((const mdp_super_t *)f.cmp)->state & (1 << MD_SB_BITMAP_PRESENT));

	// Reassembled from the superblocks with its bitmap; writes to chunks 2
	// and 8 reach the disk with their bits. No safe mode: the array stays
	// dirty, and the metadata as a crash would leave it is kept.
	KT_EXPECT(assemble(f));
	KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
	KT_EXPECT(m->bitmap != nullptr);
	KT_EXPECT(wait_for([&] { return idle(m); }));
	m->safe_mode_delay = 0;
	memset(f.buf, 0x6e, 8192);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, 2 * BM_CHUNK, true), 4096);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, 8 * BM_CHUNK + 4096, true), 4096);
	char *crash[2] = {(char *)kmalloc(8192, GFP_KERNEL), (char *)kmalloc(8192, GFP_KERNEL)};
	if (!crash[0] || !crash[1]) {
		kfree(crash[0]);
		kfree(crash[1]);
		KT_EXPECT(false);
		return;
	}
	for (int i = 0; i < 2; i++)
		KT_EXPECT_EQ(member_meta(i, crash[i], false), 8192);
	KT_EXPECT(area_bit(crash[0], 2) && area_bit(crash[0], 8) && !area_bit(crash[0], 3));
	KT_EXPECT(!(((const mdp_super_t *)crash[0])->state & (1 << MD_SB_CLEAN)));
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	for (int i = 0; i < 2; i++)
		KT_EXPECT_EQ(member_meta(i, crash[i], true), 8192);
	// ram1 differs from ram0 in dirty chunk 2 and in clean chunk 12.
	memset(f.buf, 0x99, 4096);
	KT_EXPECT_EQ(pio(ram_node[1], f.buf, 4096, 2 * BM_CHUNK, true), 4096);
	KT_EXPECT_EQ(pio(ram_node[1], f.buf, 4096, 12 * BM_CHUNK, true), 4096);

	const int before = atomic_read(&ram1->sync_io);
	KT_EXPECT(assemble(f));
	KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
	KT_EXPECT(kt_log_count("md0: bitmap initialized from disk: read 1/1 pages, set 2 bits") >= 1);
	KT_EXPECT(wait_for([&] { return m->resync_start == MaxSector && idle(m); }));
	// Written on ram1 by the resync: the two dirty chunks, not the array.
	KT_EXPECT_EQ(atomic_read(&ram1->sync_io) - before, 2 * (BM_CHUNK >> 9));
	KT_EXPECT_EQ(pio(ram_node[0], f.buf, 4096, 2 * BM_CHUNK, false), 4096);
	KT_EXPECT_EQ(pio(ram_node[1], f.cmp, 4096, 2 * BM_CHUNK, false), 4096);
	KT_EXPECT(f.buf[0] == 0x6e && memcmp(f.buf, f.cmp, 4096) == 0);
	KT_EXPECT_EQ(pio(ram_node[1], f.cmp, 4096, 12 * BM_CHUNK, false), 4096);
	KT_EXPECT(f.cmp[0] == (char)0x99);
	// The resynced chunks' bits clear two daemon passes later at the
	// earliest: a stop's flush runs the passes.
	KT_EXPECT_EQ(member_meta(1, f.cmp, false), 8192);
	KT_EXPECT(area_bit(f.cmp, 2) && area_bit(f.cmp, 8));

	// Garbage marks nothing; a list of chunks and ranges marks them as
	// needing resync, which a clean stop keeps.
	KT_EXPECT_EQ(attr_write("bitmap_set_bits", "1-2 x"), -EINVAL);
	KT_EXPECT_EQ(attr_write("bitmap_set_bits", "3-"), -EINVAL);
	KT_EXPECT_EQ(attr_write("bitmap_set_bits", "13-14 15\n"), 9);
	KT_EXPECT_EQ(member_meta(0, f.cmp, false), 8192);
	KT_EXPECT(area_bit(f.cmp, 13) && area_bit(f.cmp, 14) && area_bit(f.cmp, 15));
	KT_EXPECT(!area_bit(f.cmp, 1) && !area_bit(f.cmp, 3) && !area_bit(f.cmp, 12));
	const u64 events = m->events;
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	KT_EXPECT_EQ(member_meta(1, f.cmp, false), 8192);
	KT_EXPECT(!area_bit(f.cmp, 2) && !area_bit(f.cmp, 8) && area_bit(f.cmp, 13));

	// A bitmap older than the array: every chunk is resynced.
	write_bitmap_sb(f, uuid, events - 2, BM_CHUNK);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(member_meta(i, crash[i], false), 8192);
		mdp_super_t *sb = (mdp_super_t *)crash[i];
		sb->state &= ~(1u << MD_SB_CLEAN);
		sb->recovery_cp = 0;
		sb->sb_csum = calc_sb_csum(sb);
		KT_EXPECT_EQ(member_meta(i, crash[i], true), 8192);
	}
	const int before_full = atomic_read(&ram1->sync_io);
	KT_EXPECT(assemble(f));
	KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
	KT_EXPECT(kt_log_count("md0: bitmap file is out of date, doing full recovery") >= 1);
	KT_EXPECT(kt_log_count("bitmap initialized from disk: read 1/1 pages, set 16 bits") >= 1);
	KT_EXPECT(wait_for([&] { return m->resync_start == MaxSector && idle(m); }));
	KT_EXPECT_EQ(atomic_read(&ram1->sync_io) - before_full, MIRROR_KB * 2);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);

	// A bitmap superblock refused at start: the array does not run.
	write_bitmap_sb(f, uuid, events, 2048);
	KT_EXPECT(assemble(f));
	KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), -EINVAL);
	KT_EXPECT(kt_log_count("md0: invalid bitmap file superblock: bitmap chunksize too small") >= 1);
	KT_EXPECT(!m->personality && !m->bitmap);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	kfree(crash[0]);
	kfree(crash[1]);
}

// Starts the I/O; true when it ends within `ms`.
bool array_io_within(array_io &io, struct block_device *bdev, struct page *page, sector_t sector, int rw, int ms)
{
	io = {bdev, page, sector, rw, 0, false, {}};
	init_completion(&io.done);
	if (IS_ERR(kthread_run(array_io_thread, &io, "ktmdio"))) {
		io.ended = true;
		return false;
	}
	io.ended = wait_for_completion_timeout(&io.done, msecs_to_jiffies(ms)) != 0;
	return io.ended;
}

// A member that comes back to its slot after a short absence recovers the
// chunks written while it was away, not the whole device; one that stayed
// away past a recovery onto another member is copied in full.
void check_bitmap_recovery(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	KT_EXPECT_EQ(create_mirror(f.fd), 0);
	KT_EXPECT(wait_for([&] { return m->resync_start == MaxSector && idle(m); }));
	write_bitmap_sb(f, m->uuid, m->events, BM_CHUNK);
	mdu_array_info_t info;
	KT_EXPECT_EQ(sys_ioctl(f.fd, GET_ARRAY_INFO, (unsigned long)&info), 0);
	info.state |= 1 << MD_SB_BITMAP_PRESENT;
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_ARRAY_INFO, (unsigned long)&info), 0);
	if (!m->bitmap) {
		KT_EXPECT(false);
		return;
	}
	struct gendisk *ram1 = member(m, RAM(1))->bdev->bd_contains->bd_disk;
	auto leave = [&](dev_t dev) {
		KT_EXPECT_EQ(sys_ioctl(f.fd, SET_DISK_FAULTY, new_encode_dev(dev)), 0);
		KT_EXPECT(wait_for([&] { return member(m, dev)->raid_disk == -1 && idle(m); }));
		KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(dev)), 0);
	};
	auto same_on = [&](int disk, loff_t off, char byte) {
		return pio(ram_node[disk], f.cmp, 4096, off, false) == 4096 && f.cmp[0] == byte && f.cmp[4095] == byte;
	};
	constexpr int WHOLE = MIRROR_KB * 2, CHUNK = BM_CHUNK >> 9;

	leave(RAM(1));
	memset(f.buf, 0x3c, 4096);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, 3 * BM_CHUNK, true), 4096);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, 9 * BM_CHUNK + 8192, true), 4096);
	int before = atomic_read(&ram1->sync_io);
	KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(1), 0, 0), 0);
	KT_EXPECT(wait_for([&] { return m->degraded == 0 && idle(m); }));
	KT_EXPECT(kt_log_count("md: md0: recovery done.") >= 1);
	KT_EXPECT_EQ(atomic_read(&ram1->sync_io) - before, 2 * CHUNK);
	KT_EXPECT(same_on(1, 3 * BM_CHUNK, 0x3c) && same_on(1, 9 * BM_CHUNK + 8192, 0x3c));

	// Without hot removal the returning member takes its slot at ADD time,
	// still missing a chunk written meanwhile: it serves no read, even with
	// the other member write-mostly, until a recovery brings it up to date.
	leave(RAM(1));
	memset(f.buf, 0x4b, 4096);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, 4 * BM_CHUNK, true), 4096);
	if (struct block_device *md = bdget(MKDEV(MD_MAJOR, 0))) {
		struct page *page = alloc_page(GFP_KERNEL);
		set_bit(WriteMostly, &member(m, RAM(0))->state_flags);
		mirror_without_remove(true);
		KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(1), 0, 0), 0);
		mdk_rdev_t *back = member(m, RAM(1));
		KT_EXPECT(back && back->raid_disk == 1 && !test_bit(In_sync, &back->state_flags));
		array_io read;
		KT_EXPECT(page && array_io_within(read, md, page, 4 * (BM_CHUNK >> 9), READ, 5000));
		KT_EXPECT(page && read.ok == 1 && page_filled(page, 0x4b));
		mirror_without_remove(false);
		clear_bit(WriteMostly, &member(m, RAM(0))->state_flags);
		md_wakeup_thread(m->main_thread);
		KT_EXPECT(wait_for([&] { return m->degraded == 0 && idle(m); }));
		KT_EXPECT(same_on(1, 4 * BM_CHUNK, 0x4b));
		if (page)
			__free_page(page);
		bdput(md);
	} else
		KT_EXPECT(false);

	// Away while ram2 took the slot and the array was whole again: the
	// bitmap no longer covers what ram1 missed.
	leave(RAM(1));
	memset(f.buf, 0xc5, 4096);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, 5 * BM_CHUNK, true), 4096);
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_ADD_DISK, new_encode_dev(RAM(2))), 0);
	KT_EXPECT(wait_for([&] { return m->degraded == 0 && idle(m); }));
	KT_EXPECT(same_on(2, 5 * BM_CHUNK, (char)0xc5));
	leave(RAM(2));
	before = atomic_read(&ram1->sync_io);
	KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(1), 0, 0), 0);
	KT_EXPECT(wait_for([&] { return m->degraded == 0 && idle(m); }));
	KT_EXPECT_EQ(atomic_read(&ram1->sync_io) - before, WHOLE);
	KT_EXPECT(same_on(1, 5 * BM_CHUNK, (char)0xc5));

	// Every chunk marked while a slot was empty is clear once the array is
	// whole and the stop has flushed the bitmap.
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	KT_EXPECT_EQ(member_meta(0, f.cmp, false), 8192);
	KT_EXPECT(!area_bit(f.cmp, 3) && !area_bit(f.cmp, 5) && !area_bit(f.cmp, 9));
}

// An array started auto-read-only with a member to recover: nothing is
// copied until the first write or md command makes it writable, and then
// the recovery runs, whichever of them it was; so it does when the array
// is switched to read-only meanwhile and then back.
void check_auto_read_only(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	enum class wake { write, ioctl, readonly_and_back };
	static const struct {
		const char *name;
		wake how;
		char byte;
	} rows[] = {
		{"write", wake::write, 0x71},
		{"ioctl", wake::ioctl, 0x72},
		{"read-only and back", wake::readonly_and_back, 0x73},
	};
	for (const auto &row : rows) {
		memset(f.buf, row.byte, 4096);
		KT_EXPECT_EQ(pio(ram_node[0], f.buf, 4096, OFF_A, true), 4096);
		KT_EXPECT_EQ(set_info(f.fd, 1, 2, 0, 1, MIRROR_KB), 0);
		KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(0), 0, 6), 0);
		KT_EXPECT_EQ(add_disk(f.fd, 1, RAM(1), 1, 0), 0); // a slot, not in sync
		start_readonly = 1;
		KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
		start_readonly = 0;
		KT_EXPECT(mdstat_has("md0 : active(auto-read-only) raid1"));
		msleep(100);
		KT_EXPECT(m->degraded == 1 && m->readonly_mode == 2);
		switch (row.how) {
		case wake::write:
			KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, OFF_B, true), 4096);
			break;
		case wake::ioctl:
			KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(RAM(3))), -ENXIO);
			break;
		case wake::readonly_and_back:
			KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY_RO, 0), 0);
			KT_EXPECT(!m->sync_thread);
			KT_EXPECT_EQ(sys_ioctl(f.fd, RESTART_ARRAY_RW, 0), 0);
			break;
		}
		KT_EXPECT_EQ(m->readonly_mode, 0);
		const bool recovered = wait_for([&] { return m->degraded == 0 && idle(m); }, 5000);
		if (!recovered)
			printk("md: no recovery after the %s\n", row.name);
		KT_EXPECT(recovered);
		KT_EXPECT_EQ(pio(ram_node[1], f.cmp, 4096, OFF_A, false), 4096);
		KT_EXPECT(f.cmp[0] == row.byte && f.cmp[4095] == row.byte);
		KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	}
}

// Lets a member held by the test disk go after a while, from a thread of
// its own, so that a stop that waits for its read can be seen to.
struct member_release {
	struct testdisk *td;
	bool released;
	struct completion done;
};

int member_release_thread(void *arg)
{
	auto *r = (member_release *)arg;
	msleep(300);
	ACCESS_ONCE(r->released) = true;
	testdisk_release(r->td);
	complete(&r->done);
	return 0;
}

// A read the member holds when the array is stopped outright through the
// reader's open: past the mirror's entry, it ends on the member, which the
// stop must not let go (nor free its record) before it does. The array
// has no superblocks, whose writes would queue behind the read and hold
// the stop anyway.
void check_stop_under_member_read(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	const int major = register_blkdev(0, "ktmdrd");
	struct testdisk *td = major > 0 ? testdisk_create((sector_t)disk_kb(ram_node[0]) * 2, "noop") : nullptr;
	struct page *page = alloc_page(GFP_KERNEL);
	struct block_device *md = bdget(MKDEV(MD_MAJOR, 0)); // opened by f.fd
	KT_EXPECT(td && page && md);
	if (td && page && md) {
		snprintf(td->disk->disk_name, sizeof(td->disk->disk_name), "mdrd");
		testdisk_add(td, major);
		// The held member first, where the mirror reads.
		run_plain_mirror(__kt, f, MKDEV(major, 0), RAM(0));
		KT_EXPECT(wait_for([&] { return m->resync_start == MaxSector && idle(m); }));
		mdk_rdev_t *held = member(m, MKDEV(major, 0));
		array_io write, read;
		memset(page_address(page), 0x5e, 4096);
		KT_EXPECT(array_io_within(write, md, page, 64, WRITE, 5000) && write.ok == 1);
		memset(page_address(page), 0, 4096);
		td->hold = true;
		KT_EXPECT(!array_io_within(read, md, page, 64, READ, 100));
		KT_EXPECT(held && atomic_read(&held->nr_pending) == 1);
		member_release rel = {td, false, {}};
		init_completion(&rel.done);
		KT_EXPECT(!IS_ERR(kthread_run(member_release_thread, &rel, "ktmdrdrel")));
		KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
		KT_EXPECT(ACCESS_ONCE(rel.released));
		wait_for_completion(&rel.done);
		if (!read.ended)
			wait_for_completion(&read.done);
		KT_EXPECT(read.ok == 1 && page_filled(page, 0x5e));
		KT_EXPECT(attr_is("array_state", "clear\n"));
	}
	if (md)
		bdput(md);
	if (page)
		__free_page(page);
	if (td) {
		testdisk_release(td);
		testdisk_destroy(td);
	}
	if (major > 0)
		unregister_blkdev(major, "ktmdrd");
}

// A write-mostly member whose writes are held: with a write-behind limit
// of one, a write ends once the other member has it (the held member
// later gets the data as written, though the writer reused its page),
// reads keep off it, and a second write beyond the limit waits for it.
// The member's disk also refuses barriers.
void check_write_behind(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	const int major = register_blkdev(0, "ktmdwb");
	struct testdisk *td = major > 0 ? testdisk_create((sector_t)disk_kb(ram_node[0]) * 2, "noop") : nullptr;
	struct page *page[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	struct block_device *md = bdget(MKDEV(MD_MAJOR, 0));
	KT_EXPECT(td && page[0] && page[1] && md);
	if (!td || !page[0] || !page[1] || !md)
		goto out;
	snprintf(td->disk->disk_name, sizeof(td->disk->disk_name), "mdwb");
	testdisk_add(td, major);
	sys_mknod("/ktmdwb", S_IFBLK | 0600, new_encode_dev(MKDEV(major, 0)));
	{
		// The held member first, where a plain mirror would read.
		KT_EXPECT_EQ(set_info(f.fd, 1, 2, 0, 0, MIRROR_KB), 0);
		KT_EXPECT_EQ(add_disk(f.fd, 0, MKDEV(major, 0), 0, 6 | 1 << MD_DISK_WRITEMOSTLY), 0);
		KT_EXPECT_EQ(add_disk(f.fd, 1, RAM(0), 1, 6), 0);
		KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
		KT_EXPECT(mdstat_has("md0 : active raid1 ram0[1] mdwb[0](W)\n"));
		KT_EXPECT(wait_for([&] { return m->resync_start == MaxSector && idle(m); }));
		// The test disk refuses barriers: its superblock came the plain way,
		// and the array no longer counts on barriers.
		mdk_rdev_t *held = member(m, MKDEV(major, 0));
		KT_EXPECT(held && test_bit(BarriersNotsupp, &held->state_flags) && !m->barriers_work);
		const sector_t sb = (sector_t)calc_sb_offset_90((u64)disk_kb(ram_node[0])) * 2;
		const char *sb_page = td->pages[sb / 8] ? (const char *)page_address(td->pages[sb / 8]) : nullptr;
		KT_EXPECT(sb_page && ((const mdp_super_t *)(sb_page + (sb % 8) * 512))->md_magic == MD_SB_MAGIC &&
			  md_event((const mdp_super_t *)(sb_page + (sb % 8) * 512)) == m->events);
		write_bitmap_sb(f, m->uuid, m->events, BM_CHUNK, 1, "/ktmdwb");
		mdu_array_info_t info;
		KT_EXPECT_EQ(sys_ioctl(f.fd, GET_ARRAY_INFO, (unsigned long)&info), 0);
		info.state |= 1 << MD_SB_BITMAP_PRESENT;
		KT_EXPECT_EQ(sys_ioctl(f.fd, SET_ARRAY_INFO, (unsigned long)&info), 0);
		KT_EXPECT(m->bitmap && m->bitmap->max_write_behind == 1);
		if (!m->bitmap)
			goto stop;

		// Superblock and bitmap writes go to every member and wait, so
		// the array is dirty and the chunk's bit set before the hold.
		m->safe_mode_delay = 0;
		array_io first, second, read;
		memset(page_address(page[0]), 0x40, 4096);
		KT_EXPECT(array_io_within(first, md, page[0], 64, WRITE, 5000));
		td->hold = true;
		memset(page_address(page[0]), 0x41, 4096);
		KT_EXPECT(array_io_within(first, md, page[0], 64, WRITE, 5000));
		KT_EXPECT_EQ(first.ok, 1);
		KT_EXPECT_EQ(atomic_read(&m->bitmap->behind_writes), 1);
		memset(page_address(page[0]), 0xee, 4096);
		KT_EXPECT(array_io_within(read, md, page[1], 64, READ, 5000));
		KT_EXPECT(read.ok == 1 && page_filled(page[1], 0x41));
		memset(page_address(page[1]), 0x42, 4096);
		KT_EXPECT(!array_io_within(second, md, page[1], 72, WRITE, 300));
		testdisk_release(td);
		array_io *const started[] = {&first, &read, &second};
		for (array_io *io : started)
			if (!io->ended)
				wait_for_completion(&io->done);
		KT_EXPECT_EQ(second.ok, 1);
		KT_EXPECT(wait_for([&] { return atomic_read(&m->bitmap->behind_writes) == 0; }, 5000));
		KT_EXPECT(td->pages[8] && page_filled(td->pages[8], 0x41));
		KT_EXPECT(td->pages[9] && page_filled(td->pages[9], 0x42));
	}
stop:
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	sys_unlink("/ktmdwb");
out:
	if (md)
		bdput(md);
	for (struct page *p : page)
		if (p)
			__free_page(p);
	if (td)
		testdisk_destroy(td);
	if (major > 0)
		unregister_blkdev(major, "ktmdwb");
}

// A file system image of 4 KB blocks for bitmap files: the root directory
// holds "bitmap" (two allocated blocks) and "holey" (one block, a hole).
constexpr int IMG_BLOCKS = 5;
void write_tbfs_image(char *img)
{
	memset(img, 0, IMG_BLOCKS * 4096);
	const u32 super[] = {0x53464254, 4096, IMG_BLOCKS, 3, 1};
	memcpy(img, super, sizeof(super));
	// mode, uid, gid, size, mtime, links, rdev, blocks, direct blocks
	const u32 inodes[3][9] = {{040755, 0, 0, 4 * 32, 0, 2, 0, 1, 2},
				  {0100600, 0, 0, 8192, 0, 1, 0, 2, 3},
				  {0100600, 0, 0, 4096, 0, 1, 0, 1, 0}};
	for (int i = 0; i < 3; i++)
		memcpy(img + 4096 + 128 * i, inodes[i], sizeof(inodes[i]));
	memcpy(img + 4096 + 128 + 36, "\4\0\0\0", 4); // bitmap's second block
	const char *const names[] = {".", "..", "bitmap", "holey"};
	const u32 numbers[] = {1, 1, 2, 3};
	for (int i = 0; i < 4; i++) {
		memcpy(img + 2 * 4096 + 32 * i, &numbers[i], 4);
		strcpy(img + 2 * 4096 + 32 * i + 4, names[i]);
	}
}

bool bitmap_file_is(long fd, const char *want)
{
	static mdu_bitmap_file_t rec;
	return sys_ioctl(fd, GET_BITMAP_FILE, (unsigned long)&rec) == 0 && strcmp(rec.pathname, want) == 0;
}

// A bitmap kept in a file on another file system: refused when the file
// is not ours alone or not fully allocated; attached to a running array it
// takes the bits of writes, in the file's own blocks and not next to the
// superblocks, and nobody may open the file for writing meanwhile;
// attached before an unclean array runs, it limits the resync to its
// dirty chunks. The file system lies on a test disk that can fail writes.
void check_bitmap_file(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	const int major = register_blkdev(0, "ktmdbd");
	struct testdisk *td = major > 0 ? testdisk_create(IMG_BLOCKS * 8, "noop") : nullptr;
	KT_EXPECT(td != nullptr);
	if (!td) {
		if (major > 0)
			unregister_blkdev(major, "ktmdbd");
		return;
	}
	snprintf(td->disk->disk_name, sizeof(td->disk->disk_name), "mdbd");
	testdisk_add(td, major);
	sys_mknod("/ktmdbd", S_IFBLK | 0600, new_encode_dev(MKDEV(major, 0)));
	write_tbfs_image(f.buf);
	KT_EXPECT_EQ(pio("/ktmdbd", f.buf, IMG_BLOCKS * 4096, 0, true), IMG_BLOCKS * 4096);
	sys_mkdir("/ktmdbm", 0755);
	KT_EXPECT_EQ(sys_mount((char *)"/ktmdbd", (char *)"/ktmdbm", (char *)"tbfs", 0, (void *)"inplace"), 0);
	KT_EXPECT_EQ(create_mirror(f.fd), 0);
	KT_EXPECT(wait_for([&] { return m->resync_start == MaxSector && idle(m); }));
	struct gendisk *ram1 = member(m, RAM(1))->bdev->bd_contains->bd_disk;
	long bm = sys_open("/ktmdbm/bitmap", O_RDWR, 0), holey = sys_open("/ktmdbm/holey", O_RDWR, 0);
	KT_EXPECT(bm >= 0 && holey >= 0);
	char uuid[16];
	memcpy(uuid, m->uuid, 16);
	auto write_sb = [&](u64 events, int dirty_chunk) {
		memset(f.cmp + 4096, 0, 4096);
		fill_bitmap_sb(f.cmp, uuid, events, BM_CHUNK, 0);
		if (dirty_chunk >= 0)
			f.cmp[BITMAP_SB_BYTES + dirty_chunk / 8] |= (char)(1 << (dirty_chunk % 8));
		return sys_pwrite64(bm, f.cmp, 8192, 0) == 8192 && sys_fsync(bm) == 0;
	};
	// The bits as the test disk holds them (the device's cache may not).
	auto file_bit = [&](int chunk) {
		const unsigned char *blk = td->pages[3] ? (const unsigned char *)page_address(td->pages[3]) : nullptr;
		return blk && (blk[BITMAP_SB_BYTES + chunk / 8] & (1 << (chunk % 8)));
	};
	KT_EXPECT(write_sb(m->events, -1));

	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_BITMAP_FILE, 999), -EBADF);
	KT_EXPECT(kt_log_count("md0: error: failed to get bitmap file") >= 1);
	long other = sys_open("/ktmdbm/bitmap", O_WRONLY, 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_BITMAP_FILE, bm), -ETXTBSY);
	KT_EXPECT(kt_log_count("md0: error: bitmap file is already in use") >= 1);
	sys_close(other);
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_BITMAP_FILE, holey), -EINVAL);
	KT_EXPECT(!m->bitmap && !m->bitmap_file);
	other = sys_open("/ktmdbm/holey", O_WRONLY, 0);
	KT_EXPECT(other >= 0);
	sys_close(other);

	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_BITMAP_FILE, bm), 0);
	KT_EXPECT(m->bitmap != nullptr);
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_BITMAP_FILE, bm), -EEXIST);
	KT_EXPECT(mdstat_has("bitmap: 0/1 pages [0KB], 64KB chunk, file: /ktmdbm/bitmap\n"));
	KT_EXPECT(bitmap_file_is(f.fd, "/ktmdbm/bitmap"));
	KT_EXPECT_EQ(sys_open("/ktmdbm/bitmap", O_WRONLY, 0), -ETXTBSY);
	memset(f.buf, 0x71, 4096);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, 6 * BM_CHUNK, true), 4096);
	KT_EXPECT(file_bit(6) && !file_bit(5));
	KT_EXPECT_EQ(member_meta(0, f.cmp, false), 8192);
	KT_EXPECT(!(((const mdp_super_t *)f.cmp)->state & (1 << MD_SB_BITMAP_PRESENT)) && !area_bit(f.cmp, 6));
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_BITMAP_FILE, -1), 0);
	KT_EXPECT(!m->bitmap && bitmap_file_is(f.fd, ""));
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_BITMAP_FILE, -1), -ENOENT);
	other = sys_open("/ktmdbm/bitmap", O_WRONLY, 0);
	KT_EXPECT(other >= 0);
	sys_close(other);

	// As a crash leaves it: chunk 6 marked in the file, the members dirty
	// and apart there and in unmarked chunk 11.
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(member_meta(i, f.buf, false), 8192);
		mdp_super_t *sb = (mdp_super_t *)f.buf;
		sb->state &= ~(1u << MD_SB_CLEAN);
		sb->recovery_cp = 0;
		sb->sb_csum = calc_sb_csum(sb);
		KT_EXPECT_EQ(member_meta(i, f.buf, true), 8192);
	}
	KT_EXPECT(write_sb(md_event((const mdp_super_t *)f.buf), 6));
	memset(f.buf, 0x99, 4096);
	KT_EXPECT_EQ(pio(ram_node[1], f.buf, 4096, 6 * BM_CHUNK, true), 4096);
	KT_EXPECT_EQ(pio(ram_node[1], f.buf, 4096, 11 * BM_CHUNK, true), 4096);
	const int before = atomic_read(&ram1->sync_io);
	KT_EXPECT(assemble(f));
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_BITMAP_FILE, bm), 0);
	KT_EXPECT(!m->bitmap && bitmap_file_is(f.fd, "/ktmdbm/bitmap"));
	KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
	KT_EXPECT(kt_log_count("md0: bitmap initialized from disk: read 1/1 pages, set 1 bits") >= 1);
	KT_EXPECT(wait_for([&] { return m->resync_start == MaxSector && idle(m); }));
	KT_EXPECT_EQ(atomic_read(&ram1->sync_io) - before, BM_CHUNK >> 9);
	KT_EXPECT_EQ(pio(ram_node[1], f.cmp, 4096, 6 * BM_CHUNK, false), 4096);
	KT_EXPECT(f.cmp[0] == 0x71 && f.cmp[4095] == 0x71);
	// Stopped keeping its members and run again, the array reads its
	// bitmap anew and the first run's lets the file go: after the final
	// stop only our descriptor holds the file, and its file system can go.
	sys_close(f.fd);
	KT_EXPECT_EQ(attr_write("array_state", "inactive"), 8);
	KT_EXPECT_EQ(attr_write("array_state", "active"), 6);
	f.fd = sys_open("/ktmd0", O_RDWR, 0);
	KT_EXPECT(f.fd >= 0 && m->bitmap && m->bitmap->file);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	KT_EXPECT(!m->bitmap_file && !file_bit(6));
	if (struct file *file = fget((unsigned)bm)) {
		KT_EXPECT_EQ(atomic_read(&file->f_count), 2);
		fput(file);
	} else
		KT_EXPECT(false);
	other = sys_open("/ktmdbm/bitmap", O_WRONLY, 0);
	KT_EXPECT(other >= 0);
	sys_close(other);

	// The file's disk fails a write: the file is let go once, the array
	// writes on with its counters, and the file is writable after the stop.
	KT_EXPECT(assemble(f));
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_BITMAP_FILE, bm), 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
	KT_EXPECT(wait_for([&] { return m->bitmap && idle(m); }));
	td->fail_writes = true;
	memset(f.buf, 0x5a, 4096);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, 9 * BM_CHUNK, true), 4096);
	KT_EXPECT_EQ(kt_log_count("md0: kicking failed bitmap file /ktmdbm/bitmap from array!"), 1);
	KT_EXPECT(m->bitmap && !m->bitmap->file);
	KT_EXPECT_EQ(pio("/ktmd0", f.buf, 4096, 12 * BM_CHUNK, true), 4096);
	KT_EXPECT_EQ(kt_log_count("md0: kicking failed bitmap file"), 1);
	td->fail_writes = false;
	KT_EXPECT_EQ(pio(ram_node[1], f.cmp, 4096, 12 * BM_CHUNK, false), 4096);
	KT_EXPECT(f.cmp[0] == 0x5a && f.cmp[4095] == 0x5a);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	other = sys_open("/ktmdbm/bitmap", O_WRONLY, 0);
	KT_EXPECT(other >= 0);
	sys_close(other);
	sys_close(bm);
	sys_close(holey);
	KT_EXPECT_EQ(sys_umount((char *)"/ktmdbm", 0), 0);
	sys_unlink("/ktmdbd");
	testdisk_destroy(td);
	unregister_blkdev(major, "ktmdbd");
}

// "idle" written while a run goes on keeps the work done: a resync
// records its checkpoint and the service thread resumes it there, a
// recovery leaves the member's offset at the point reached, and a run
// that finished while the word waited for the array's lock is collected
// as done, not started over.
void check_idle(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	const int min = sysctl_speed_limit_min, max = sysctl_speed_limit_max;
	// At 1 KB/s a run stops after its first window and sleeps there.
	auto crawl = [&](bool on) {
		sysctl_speed_limit_min = on ? 1 : min;
		sysctl_speed_limit_max = on ? 1 : max;
	};
	auto mid_run = [&] { return wait_for([&] { return m->sync_thread && m->resync_position > 2; }); };
	printk("md test: idle\n");
	crawl(true);
	KT_EXPECT_EQ(create_mirror(f.fd), 0);
	KT_EXPECT(mid_run());
	KT_EXPECT_EQ(attr_write("sync_action", "idle"), 4);
	KT_EXPECT(wait_for([&] {
		return kt_log_count_after("md test: idle", "md: resuming resync of md0 from checkpoint.") == 1;
	}));
	KT_EXPECT_EQ(kt_log_count_after("md test: idle", "md: checkpointing resync of md0."), 1);
	crawl(false);
	KT_EXPECT(wait_for([&] { return m->resync_start == MaxSector && idle(m); }));

	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_DISK_FAULTY, new_encode_dev(RAM(1))), 0);
	KT_EXPECT(wait_for([&] { return member(m, RAM(1))->raid_disk == -1 && idle(m); }));
	// An event reaches those polling sync_action too.
	long action = sys_open("/ktmdsys/block/md0/md/sync_action", O_RDONLY, 0);
	KT_EXPECT(action >= 0);
	char text[16];
	KT_EXPECT_EQ(sys_read(action, text, sizeof(text)), 5);
	struct pollfd p = {.fd = (int)action, .events = POLLPRI, .revents = 0};
	KT_EXPECT_EQ(sys_poll(&p, 1, 0), 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(RAM(1))), 0);
	KT_EXPECT_EQ(sys_poll(&p, 1, 0), 1);
	KT_EXPECT_EQ(p.revents, POLLPRI | POLLERR);
	sys_close(action);
	crawl(true);
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_ADD_DISK, new_encode_dev(RAM(1))), 0);
	KT_EXPECT(mid_run());
	{
		ArrayLock lock(m);
		KT_EXPECT_EQ(md_sync_action_store(m, "idle", 4), 0);
		const mdk_rdev_t *r = member(m, RAM(1));
		KT_EXPECT(r && r->raid_disk == 1 && r->recovery_offset > 2 &&
			  r->recovery_offset < (sector_t)MIRROR_KB * 2);
	}
	// The service thread puts the member back and recovers it again.
	KT_EXPECT(mid_run());
	{
		ArrayLock lock(m);
		crawl(false);
		KT_EXPECT(wait_for([&] { return test_bit(MD_RECOVERY_DONE, &m->recovery_flags); }));
		printk("md test: idle after done\n");
		KT_EXPECT_EQ(md_sync_action_store(m, "idle\n", 5), 0);
	}
	KT_EXPECT(wait_for([&] { return m->degraded == 0 && idle(m); }));
	KT_EXPECT(test_bit(In_sync, &member(m, RAM(1))->state_flags));
	KT_EXPECT_EQ(kt_log_count_after("md test: idle after done", "md: recovery of RAID array md0"), 0);
	crawl(false);
	// A finished recovery holds the end-of-run position until its thread
	// ends: mdstat shows it as the end of the array (the per mille, scaled
	// down by 2^10 first, is 50.0 for 1024 blocks done of 1024).
	{
		ArrayLock lock(m);
		m->resync_position = MaxSector;
	}
	KT_EXPECT(mdstat_has("]  recovery = 50.0% (1024/1024) finish=0.0min"));
	{
		ArrayLock lock(m);
		m->resync_position = 0;
	}
}

// A switch to read-only, and the reboot notifier's, which takes a
// reference on each array as it walks them: an array another opener
// holds counts as in use and is left read-write.
void check_reboot(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	// Writes still in the array's page cache reach it before it turns
	// read-only, none after: from a clean array, and from one started
	// auto-read-only that those writes switch to read-write.
	for (int start_ro = 0; start_ro < 2; start_ro++) {
		KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
		KT_EXPECT_EQ(set_info(f.fd, 1, 2, 0, 1, MIRROR_KB), 0);
		KT_EXPECT_EQ(add_disk(f.fd, 0, RAM(0), 0, 6), 0);
		KT_EXPECT_EQ(add_disk(f.fd, 1, RAM(1), 1, 6), 0);
		start_readonly = start_ro;
		KT_EXPECT_EQ(sys_ioctl(f.fd, RUN_ARRAY, 0), 0);
		start_readonly = 0;
		// An array read-only until written never starts its service pass.
		KT_EXPECT(wait_for([&] { return m->in_sync && (start_ro || idle(m)); }));
		KT_EXPECT_EQ(m->readonly_mode, start_ro ? 2 : 0);
		const char byte = (char)(0x6d + start_ro);
		memset(f.buf, byte, 4096);
		KT_EXPECT_EQ(sys_pwrite64(f.fd, f.buf, 4096, OFF_A), 4096);
		KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY_RO, 0), 0);
		KT_EXPECT_EQ(m->readonly_mode, 1);
		KT_EXPECT(!timer_pending(&m->safe_mode_timer));
		KT_EXPECT_EQ(sys_fsync(f.fd), 0);
		KT_EXPECT_EQ(pio(ram_node[1], f.cmp, 4096, OFF_A, false), 4096);
		KT_EXPECT(f.cmp[0] == byte && f.cmp[4095] == byte);
		KT_EXPECT_EQ(sys_ioctl(f.fd, RESTART_ARRAY_RW, 0), 0);
	}
	printk("md test: reboot\n");
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_HALT, nullptr);
	KT_EXPECT_EQ(kt_log_count_after("md test: reboot", "md: md0 still in use."), 1);
	KT_EXPECT_EQ(m->readonly_mode, 0);
	sys_close(f.fd);
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_POWER_OFF, nullptr);
	KT_EXPECT_EQ(kt_log_count_after("md test: reboot", "md: md0 switched to read-only mode."), 1);
	KT_EXPECT_EQ(m->readonly_mode, 1);
	f.fd = sys_open("/ktmd0", O_RDWR, 0);
	KT_EXPECT(f.fd >= 0);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
}

// Members of an array without superblocks are sized by their devices: a
// running array refuses one smaller than the size it uses on both adding
// paths, and a size change goes no further than every member holds. The
// mirror uses 1 MB of the RAM disks, as the others do.
void check_plain_sizes(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	constexpr int SMALL_KB = 512;
	const int major = register_blkdev(0, "ktmdsm");
	struct testdisk *td = major > 0 ? testdisk_create(SMALL_KB * 2, "noop") : nullptr;
	KT_EXPECT(td != nullptr);
	if (!td) {
		if (major > 0)
			unregister_blkdev(major, "ktmdsm");
		return;
	}
	snprintf(td->disk->disk_name, sizeof(td->disk->disk_name), "mdsm");
	testdisk_add(td, major);
	const dev_t small = MKDEV(major, 0);
	run_plain_mirror(__kt, f, RAM(0), RAM(1));
	KT_EXPECT_EQ(m->component_size, (sector_t)MIRROR_KB);
	KT_EXPECT(wait_for([&] { return idle(m); }));
	KT_EXPECT_EQ(sys_ioctl(f.fd, SET_DISK_FAULTY, new_encode_dev(RAM(1))), 0);
	KT_EXPECT(wait_for([&] { return member(m, RAM(1))->raid_disk == -1 && idle(m); }));
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_REMOVE_DISK, new_encode_dev(RAM(1))), 0);
	KT_EXPECT_EQ(add_disk(f.fd, 1, small, 1, 6), -ENOSPC);
	KT_EXPECT(!member(m, small));
	KT_EXPECT_EQ(sys_ioctl(f.fd, HOT_ADD_DISK, new_encode_dev(small)), -ENOSPC);
	KT_EXPECT(!member(m, small));

	// Shrunk below it, the array takes the small disk; growing again stops
	// where the small disk ends.
	KT_EXPECT_EQ(attr_write("component_size", "256"), 3);
	KT_EXPECT_EQ(add_disk(f.fd, 1, small, 1, 6), 0);
	KT_EXPECT(wait_for([&] { return m->degraded == 0 && idle(m); }));
	KT_EXPECT_EQ(attr_write("component_size", "513"), -ENOSPC);
	KT_EXPECT_EQ(attr_write("component_size", "0"), 1);
	KT_EXPECT_EQ(m->component_size, (sector_t)SMALL_KB);
	KT_EXPECT_EQ(sys_lseek(f.fd, 0, 2), (long)SMALL_KB << 10);
	KT_EXPECT(wait_for([&] { return idle(m); }));
	// Numbers past 32 bits name no device, not the one they wrap to.
	KT_EXPECT_EQ(attr_write("new_dev", "4294967297:3"), -EOVERFLOW);
	KT_EXPECT_EQ(attr_write("new_dev", "1:4294967299"), -EOVERFLOW);
	KT_EXPECT(!member(m, RAM(3)));
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	KT_EXPECT_EQ(attr_write("metadata_version", "4294967296.90"), -ENOENT);
	KT_EXPECT(attr_is("metadata_version", "none\n"));
	testdisk_destroy(td);
	unregister_blkdev(major, "ktmdsm");
}

// A torn-down array leaves nothing of itself to the next one made in
// its record: a suspended range kept would hold that array's writes for
// good, and a mismatch count kept would report mismatches it never had.
void check_teardown_forgets(struct selftest_ctx *__kt, md_fixture &f)
{
	mddev_t *m = f.mddev;
	run_plain_mirror(__kt, f, RAM(0), RAM(1));
	KT_EXPECT(wait_for([&] { return idle(m); }));
	memset(f.cmp, 0x3c, 4096);
	KT_EXPECT_EQ(pio(ram_node[1], f.cmp, 4096, OFF_C, true), 4096);
	KT_EXPECT_EQ(attr_write("sync_action", "check"), 5);
	KT_EXPECT(wait_for([&] { return idle(m); }));
	KT_EXPECT(attr_is("mismatch_cnt", "8\n"));
	KT_EXPECT_EQ(attr_write("suspend_hi", "64"), 2);
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
	KT_EXPECT(attr_is("array_state", "clear\n"));

	run_plain_mirror(__kt, f, RAM(0), RAM(1));
	KT_EXPECT(wait_for([&] { return idle(m); }));
	KT_EXPECT(attr_is("suspend_lo", "0\n"));
	KT_EXPECT(attr_is("suspend_hi", "0\n"));
	KT_EXPECT(attr_is("mismatch_cnt", "0\n"));
	suspended_write w;
	const bool started = start_first_page_write(w, f, 0x4e, "ktmdclear");
	KT_EXPECT(started);
	if (started) {
		const bool written = wait_for_completion_timeout(&w.done, msecs_to_jiffies(2000)) != 0;
		KT_EXPECT(written);
		// A write held by a stale range goes once the range moves.
		if (!written) {
			KT_EXPECT_EQ(attr_write("suspend_lo", "64"), 2);
			wait_for_completion(&w.done);
		}
		KT_EXPECT_EQ(w.result, 4096);
	}
	KT_EXPECT_EQ(sys_ioctl(f.fd, STOP_ARRAY, 0), 0);
}

// A partition's number looked up before its array names the array: the
// record found for the whole disk is the one that owns the disk.
void check_partition_probe(struct selftest_ctx *__kt)
{
	const dev_t whole = MKDEV(mdp_major, 128), part2 = MKDEV(mdp_major, 130);
	KT_EXPECT_EQ(sys_mknod("/ktmdd2p2", S_IFBLK | 0600, new_encode_dev(part2)), 0);
	long fd = sys_open("/ktmdd2p2", O_RDONLY, 0); // no such partition yet
	if (fd >= 0)
		sys_close(fd);
	mddev_t *m = mddev_find(whole);
	KT_EXPECT(m && m->unit == whole && m->minor_index == 2);
	KT_EXPECT(m && m->disk && strcmp(m->disk->disk_name, "md_d2") == 0);
	if (m)
		mddev_put(m);
	char want[16];
	snprintf(want, sizeof(want), "%d:128\n", mdp_major);
	KT_EXPECT(sys_is("/ktmdsys/block/md_d2/dev", want));
	sys_unlink("/ktmdd2p2");
}

// True when the RAM disk can be claimed, i.e. no array holds it.
bool ram_free(int n)
{
	static int holder;
	struct block_device *bdev = open_by_devnum(RAM(n), FMODE_READ);
	if (IS_ERR(bdev))
		return false;
	const bool ok = bd_claim(bdev, &holder) == 0;
	if (ok)
		bd_release(bdev);
	blkdev_put(bdev);
	return ok;
}

// The subsystem taken down: the majors, the probe regions, the sysctl tree
// and /proc/mdstat go, and an array left assembled but not running gives
// its members and its disk back; then it comes up again as at boot.
void check_exit(struct selftest_ctx *__kt, char *buf)
{
	long fd = sys_open("/ktmd0", O_RDWR, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_ioctl(fd, SET_ARRAY_INFO, 0), 0);
	KT_EXPECT_EQ(add_disk(fd, 0, RAM(0), 0, 0), 0);
	KT_EXPECT_EQ(add_disk(fd, 0, RAM(1), 0, 0), 0);
	sys_close(fd);
	KT_EXPECT(!ram_free(0) && !ram_free(1));
	KT_EXPECT(kt_read_file("/ktmdproc/sys/dev/raid/speed_limit_max", buf, 64) > 0);

	md_exit();
	KT_EXPECT(ram_free(0) && ram_free(1));
	KT_EXPECT_EQ(kt_read_file("/ktmdproc/mdstat", buf, 64), -ENOENT);
	KT_EXPECT_EQ(kt_read_file("/ktmdproc/sys/dev/raid/speed_limit_max", buf, 64), -ENOENT);
	KT_EXPECT_EQ(kt_read_file("/ktmdsys/block/md0/dev", buf, 64), -ENOENT);
	KT_EXPECT(sys_open("/ktmd0", O_RDWR, 0) < 0);
	KT_EXPECT_EQ(register_blkdev(MD_MAJOR, "ktmdx"), 0);
	unregister_blkdev(MD_MAJOR, "ktmdx");

	KT_EXPECT_EQ(md_init(), 0);
	KT_EXPECT(mdstat_has("Personalities : [raid1] "));
	fd = sys_open("/ktmd0", O_RDWR, 0);
	KT_EXPECT(fd >= 0);
	mdu_array_info_t info;
	KT_EXPECT_EQ(sys_ioctl(fd, GET_ARRAY_INFO, (unsigned long)&info), -ENODEV);
	sys_close(fd);
	KT_EXPECT(kt_read_file("/ktmdsys/block/md0/dev", buf, 64) > 0);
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
		check_spare_slots(KT_CTX, f);
		check_mirror(KT_CTX, f);
		check_stopped_recovery(KT_CTX, f);
		check_assembly(KT_CTX, f);
		check_sb1(KT_CTX, f);
		check_recorded_reshape(KT_CTX, f);
		check_resize(KT_CTX, f);
		check_bitmap(KT_CTX, f);
		check_bitmap_recovery(KT_CTX, f);
		check_auto_read_only(KT_CTX, f);
		check_write_behind(KT_CTX, f);
		check_stop_under_member_read(KT_CTX, f);
		check_bitmap_file(KT_CTX, f);
		check_idle(KT_CTX, f);
		check_reboot(KT_CTX, f);
		check_plain_sizes(KT_CTX, f);
		check_teardown_forgets(KT_CTX, f);
		check_partition_probe(KT_CTX);
	}
	if (f.fd >= 0) {
		sys_close(f.fd);
		if (f.buf)
			check_exit(KT_CTX, f.buf);
	}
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
