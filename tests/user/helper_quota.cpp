// Disk quotas from user mode on the tbfs image the boot script mounted at
// /mnt from /dev/ram0: quotactl's refusals, user quota switched on from
// /mnt/aquota.user, a user's writes past its soft limit (grace running),
// to its hard limit and past it (-EDQUOT), the grace running out, an
// owner change refused by the inode limit, group quota beside user quota
// (its own hard limit and a group change), the records found in the file
// after quota-off and read back at the next quota-on, new files charged
// an inode each and refused past the inode limits, and quota switched
// on and off in two processes at once. Limit warnings arrive as messages
// of the "VFS_DQUOT" generic-netlink family.
#include "runtime/ulib.h"
#include "runtime/genl.h"

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0100, O_EXCL = 0200, O_APPEND = 02000;
constexpr long Q_SYNC = 0x800001, Q_QUOTAON = 0x800002, Q_QUOTAOFF = 0x800003, Q_GETFMT = 0x800004,
	       Q_GETINFO = 0x800005, Q_SETINFO = 0x800006, Q_GETQUOTA = 0x800007, Q_SETQUOTA = 0x800008,
	       Q_XGETQSTAT = 0x5805;
constexpr int USR = 0, GRP = 1;
constexpr const char *DEV = "/dev/ram0";
constexpr long BLOCK = 4096; // the image's block: the unit tbfs charges in

struct if_dqblk {
	u64 bhardlimit, bsoftlimit, curspace, ihardlimit, isoftlimit, curinodes, btime, itime;
	u32 valid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(if_dqblk) == 68);
struct if_dqinfo {
	u64 bgrace, igrace;
	u32 flags, valid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(if_dqinfo) == 24);

long quotactl(long cmd, int type, const char *special, long id, void *addr)
{
	return sc(__NR_quotactl, (cmd << 8) | type, (long)special, id, (long)addr);
}
long qc(long cmd, int type, long id = 0, void *addr = nullptr) { return quotactl(cmd, type, DEV, id, addr); }
long quota_on(int type, const char *file, long fmt = 2) { return qc(Q_QUOTAON, type, fmt, (void *)file); }

if_dqblk get(long id, int type = USR)
{
	if_dqblk d;
	umemset(&d, 0xee, sizeof(d));
	CHECK_EQ(qc(Q_GETQUOTA, type, id, &d), 0);
	return d;
}
void set_limits(long id, u64 bsoft, u64 bhard, u32 valid = 1, u64 isoft = 0, u64 ihard = 0, u64 inodes = 0,
		int type = USR)
{
	if_dqblk d = {bhard, bsoft, 0, ihard, isoft, inodes, 0, 0, valid};
	CHECK_EQ(qc(Q_SETQUOTA, type, id, &d), 0);
}
long now()
{
	return sc(__NR_time, 0);
}
long append(const char *path, long bytes)
{
	static char buf[2 * BLOCK];
	umemset(buf, 'q', sizeof(buf));
	const long fd = sc(__NR_open, (long)path, O_WRONLY | O_APPEND);
	if (fd < 0)
		return fd;
	const long n = sc(__NR_write, fd, (long)buf, bytes);
	sc(__NR_close, fd);
	return n;
}

// Runs fn in a child as uid and gid `id`, without any capability.
long as_user(long id, long (*fn)(long), long arg)
{
	const long pid = ufork();
	if (!pid) {
		if (sc(__NR_setresgid32, id, id, id) || sc(__NR_setresuid32, id, id, id))
			uexit(100);
		uexit((int)(fn(arg) & 0xff));
	}
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	return (status >> 8) & 0xff;
}
// Exit codes of the children: the negated error as a byte, 0 for success.
long err_byte(long r) { return r < 0 ? -r : 0; }
// A short write is its own failure: a charge refused half way.
constexpr long SHORT = 77;
long write_to(const char *path, long n)
{
	const long r = append(path, n);
	return r >= 0 && r != n ? SHORT : err_byte(r);
}
long write_blocks(long n) { return write_to("/mnt/u1000", n); }
long write_blocks_1001(long n) { return write_to("/mnt/u1001", n); }

void refusals()
{
	group("quotactl refusals");
	if_dqinfo info;
	CHECK_EQ(qc(Q_GETINFO, USR, 0, &info), -ESRCH);
	CHECK_EQ(qc(Q_GETINFO, 2, 0, &info), -EINVAL);
	CHECK_EQ(qc(0x800009, USR), -EINVAL);
	CHECK_EQ(qc(Q_XGETQSTAT, USR, 0, &info), -ENOSYS);
	CHECK_EQ(quotactl(Q_GETINFO, USR, "/mnt/aquota.user", 0, &info), -ENOTBLK);
	CHECK_EQ(quotactl(Q_GETINFO, USR, "/dev/ram1", 0, &info), -ENODEV);
	CHECK_EQ(quotactl(Q_GETINFO, USR, nullptr, 0, &info), -EFAULT);
	CHECK_EQ(quotactl(Q_SYNC, USR, nullptr, 0, nullptr), 0);
	CHECK_EQ(quota_on(USR, "/mnt/aquota.user", 1), -ESRCH);
	CHECK_EQ(quota_on(USR, "/mnt/aquota.user", 99), -ESRCH);
	CHECK_EQ(quota_on(USR, "/mnt/dir"), -EACCES);
	CHECK_EQ(quota_on(USR, "/proc/version"), -EXDEV);
	CHECK_EQ(quota_on(USR, "/mnt/missing"), -ENOENT);
	CHECK_EQ(quota_on(USR, "/mnt/aquota.group"), -EINVAL); // the other type's magic
	CHECK_EQ(quota_on(USR, "/mnt/aquota.user", 2), 0);
	CHECK_EQ(quota_on(USR, "/mnt/aquota.user", 2), -EBUSY);
	// The file is the kernel's while quota is on.
	CHECK_EQ(sc(__NR_open, (long)"/mnt/aquota.user", O_WRONLY), -EACCES); // immutable
	CHECK_EQ(qc(Q_GETINFO, GRP, 0, &info), -ESRCH);
	// The older command set: statistics without a device, an unknown one.
	u32 stats[9];
	umemset(stats, 0xff, sizeof(stats));
	CHECK_EQ(sc(__NR_quotactl, 0x1100 << 8, 0, 0, (long)stats), 0);
	CHECK_EQ(stats[0] + stats[7], 0);
	CHECK_EQ(stats[8], 60500);
	CHECK_EQ(qc(0x300, USR), -ENOSYS);
	CHECK_EQ(qc(Q_SETQUOTA, USR, 1000, (void *)16), -EFAULT);
}

void info_and_format()
{
	group("format and grace times");
	u32 fmt = 0;
	CHECK_EQ(qc(Q_GETFMT, USR, 0, &fmt), 0);
	CHECK_EQ(fmt, 2);
	if_dqinfo info;
	CHECK_EQ(qc(Q_GETINFO, USR, 0, &info), 0);
	CHECK_EQ(info.bgrace, 604800); // as the file gave them
	CHECK_EQ(info.igrace, 86400);
	CHECK_EQ(info.valid, 7);
	// Two-second grace times; the format's dirty bit cannot be set.
	if_dqinfo set = {2, 2, 0x10000 | 0x5, 7};
	CHECK_EQ(qc(Q_SETINFO, USR, 0, &set), 0);
	CHECK_EQ(qc(Q_GETINFO, USR, 0, &info), 0);
	CHECK_EQ(info.bgrace, 2);
	CHECK_EQ(info.flags, 0x5);
}

long getquota_of(long id)
{
	if_dqblk d;
	return err_byte(qc(Q_GETQUOTA, USR, id, &d));
}
long setquota_of(long id)
{
	if_dqblk d = {};
	d.valid = 1;
	return err_byte(qc(Q_SETQUOTA, USR, id, &d));
}
long quotaoff_user(long) { return err_byte(qc(Q_QUOTAOFF, USR)); }

void privileges()
{
	group("privileges");
	CHECK_EQ(as_user(1001, getquota_of, 1001), 0);
	CHECK_EQ(as_user(1001, getquota_of, 1000), EPERM);
	CHECK_EQ(as_user(1001, setquota_of, 1001), EPERM);
	CHECK_EQ(as_user(1001, quotaoff_user, 0), EPERM);
}

// A socket in the multicast group of the "VFS_DQUOT" family.
long warning_socket()
{
	const long fd = genl_socket();
	struct genl_req r = genl_request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0, 1);
	genl_add_attr(&r, CTRL_ATTR_FAMILY_NAME, "VFS_DQUOT", sizeof("VFS_DQUOT"));
	static u8 buf[1024];
	const long n = genl_ask(fd, &r, buf, sizeof(buf));
	int alen = 0;
	const u8 *id = n > 0 ? genl_msg_attr((const struct nlmsghdr *)buf, CTRL_ATTR_FAMILY_ID, &alen) : nullptr;
	CHECK(id != nullptr);
	u32 group = id ? *(const u16 *)id : 0;
	CHECK_EQ(usock(SYS_SETSOCKOPT, fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (long)&group, sizeof(group)), 0);
	return fd;
}

u64 attr64(const struct nlmsghdr *nlh, u16 type)
{
	int alen = 0;
	const u8 *p = genl_msg_attr(nlh, type, &alen);
	if (!p)
		return ~0ull;
	u64 v = 0;
	umemcpy(&v, p, alen == 8 ? 8 : 4);
	return v;
}

// The code of the next warning waiting on fd (its other attributes
// checked), or -1 when none is waiting.
long next_warning(long fd)
{
	static u8 buf[256];
	const long n = usock(SYS_RECVFROM, fd, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
	if (n < 0)
		return -1;
	auto *nlh = (const struct nlmsghdr *)buf;
	CHECK_EQ(n, 76);
	CHECK_EQ(attr64(nlh, 1), USR);	// quota type
	CHECK_EQ(attr64(nlh, 2), 1000); // the id over its limit
	CHECK_EQ(attr64(nlh, 4), 1);	// /dev/ram0
	CHECK_EQ(attr64(nlh, 5), 0);
	CHECK_EQ(attr64(nlh, 6), 1000); // the one who caused it
	return (long)attr64(nlh, 3);
}

void block_limits()
{
	group("block limits and grace");
	const long warnings = warning_socket();
	// Soft 8 KB, hard 16 KB: two and four of the image's blocks.
	set_limits(1000, 8, 16);
	CHECK_EQ(as_user(1000, write_blocks, 2 * BLOCK), 0);
	if_dqblk d = get(1000);
	CHECK_EQ(d.curspace, 2 * BLOCK);
	CHECK_EQ(d.btime, 0); // at the soft limit, not over it
	const long before = now();
	CHECK_EQ(next_warning(warnings), -1);
	CHECK_EQ(as_user(1000, write_blocks, 1), 0);
	CHECK_EQ(next_warning(warnings), 6); // soft limit exceeded, grace starts
	CHECK_EQ(next_warning(warnings), -1);
	d = get(1000);
	CHECK_EQ(d.curspace, 3 * BLOCK);
	CHECK(d.btime >= (u64)before + 2 && d.btime <= (u64)now() + 2);
	// Within the grace time up to the hard limit exactly, then refused.
	CHECK_EQ(as_user(1000, write_blocks, 2 * BLOCK - 1), 0);
	CHECK_EQ(get(1000).curspace, 4 * BLOCK);
	CHECK_EQ(as_user(1000, write_blocks, 1), EDQUOT);
	CHECK_EQ(next_warning(warnings), 4); // hard limit reached: once
	CHECK_EQ(as_user(1000, write_blocks, 1), EDQUOT);
	CHECK_EQ(next_warning(warnings), -1);
	CHECK_EQ(get(1000).curspace, 4 * BLOCK);
	// Root passes the hard limit.
	CHECK_EQ(append("/mnt/u1000", BLOCK), BLOCK);
	CHECK_EQ(get(1000).curspace, 5 * BLOCK);
	// New limits with the usage over the soft one restart the grace time;
	// once it has run out the soft limit refuses as a hard one would.
	set_limits(1000, 8, 100);
	CHECK(get(1000).btime >= (u64)now() + 1);
	CHECK_EQ(as_user(1000, write_blocks, BLOCK), 0);
	usleep_ms(3200);
	CHECK_EQ(as_user(1000, write_blocks, BLOCK), EDQUOT);
	// Grace over; the hard limit's warning stands for it (no release of
	// space came between), so nothing is sent.
	CHECK_EQ(next_warning(warnings), -1);
	sc(__NR_close, warnings);
	CHECK_EQ(get(1000).curspace, 6 * BLOCK);
	// No limits at all: nothing is checked.
	set_limits(1000, 0, 0);
	CHECK_EQ(as_user(1000, write_blocks, BLOCK), 0);
	CHECK_EQ(get(1000).btime, 0);
	set_limits(1000, 8, 16);
}

// chown of u1001 without the right to pass quota limits.
long chown_limited(long uid, long gid = -1)
{
	const long pid = ufork();
	if (!pid) {
		if (drop_capability(24))
			uexit(100);
		uexit((int)err_byte(sc(__NR_chown32, (long)"/mnt/u1001", uid, gid)));
	}
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	return (status >> 8) & 0xff;
}
long chgrp_limited(long gid) { return chown_limited(-1, gid); }

void inode_limits()
{
	group("inode limit on an owner change");
	CHECK_EQ(append("/mnt/u1001", BLOCK), BLOCK);
	CHECK_EQ(get(1001).curspace, BLOCK);
	// uid 1000 owns one inode (as set here) and may own one: the file of
	// uid 1001 cannot become its own, and stays charged where it was.
	set_limits(1000, 0, 0, 1 | 4 | 8, 0, 1, 1);
	CHECK_EQ(chown_limited(1000), EDQUOT);
	CHECK_EQ(get(1001).curspace, BLOCK);
	CHECK_EQ(get(1000).curinodes, 1);
	set_limits(1000, 0, 0, 4, 0, 2);
	CHECK_EQ(chown_limited(1000), 0);
	CHECK_EQ(get(1000).curinodes, 2);
	CHECK_EQ(get(1001).curspace, 0);
	CHECK_EQ(get(1000).curspace, 8 * BLOCK);
	CHECK_EQ(sc(__NR_chown32, (long)"/mnt/u1001", 1001, -1), 0);
	set_limits(1000, 8, 16, 1 | 4);
}

// Files made in /mnt/new: each new inode is charged to its owner, and
// the owner's inode limits refuse it; a removal gives it back.
long create_file(long n)
{
	char path[] = "/mnt/new/f0";
	path[10] = (char)('0' + n);
	const long fd = sc(__NR_open, (long)path, O_WRONLY | O_CREAT | O_EXCL, 0644);
	if (fd >= 0)
		sc(__NR_close, fd);
	return err_byte(fd);
}
long remove_file(long n)
{
	char path[] = "/mnt/new/f0";
	path[10] = (char)('0' + n);
	return err_byte(sc(__NR_unlink, (long)path));
}

void inode_charges()
{
	group("inode charged on create");
	const long warnings = warning_socket();
	const u64 base = get(1000).curinodes;
	set_limits(1000, 0, 0, 4, base + 1, base + 2);
	CHECK_EQ(as_user(1000, create_file, 1), 0);
	if_dqblk d = get(1000);
	CHECK_EQ(d.curinodes, base + 1);
	CHECK_EQ(d.itime, 0); // at the soft limit, not over it
	CHECK_EQ(next_warning(warnings), -1);
	stat64_rec st;
	CHECK_EQ(sc(__NR_stat64, (long)"/mnt/new/f1", (long)&st), 0);
	CHECK_EQ(st.st_uid, 1000);
	CHECK_EQ(st.st_gid, 1000);
	const long before = now();
	CHECK_EQ(as_user(1000, create_file, 2), 0);
	CHECK_EQ(next_warning(warnings), 3); // soft limit exceeded, grace starts
	d = get(1000);
	CHECK_EQ(d.curinodes, base + 2);
	CHECK(d.itime >= (u64)before + 2 && d.itime <= (u64)now() + 2);
	// The hard limit: refused, nothing charged, no name made.
	CHECK_EQ(as_user(1000, create_file, 3), EDQUOT);
	CHECK_EQ(next_warning(warnings), 1);
	CHECK_EQ(get(1000).curinodes, base + 2);
	CHECK_EQ(sc(__NR_stat64, (long)"/mnt/new/f3", (long)&st), -ENOENT);
	// A removal gives the inode back and, at the soft limit again, ends
	// the grace time.
	CHECK_EQ(as_user(1000, remove_file, 2), 0);
	d = get(1000);
	CHECK_EQ(d.curinodes, base + 1);
	CHECK_EQ(d.itime, 0);
	// Without a hard limit the soft one refuses once its grace is over;
	// limits set with the usage at the soft one start the grace at once,
	// so the next create passes it without a warning.
	set_limits(1000, 0, 0, 4, base + 1, 0);
	CHECK(get(1000).itime >= (u64)now() + 1);
	CHECK_EQ(as_user(1000, create_file, 2), 0);
	CHECK_EQ(next_warning(warnings), -1);
	usleep_ms(3200);
	CHECK_EQ(as_user(1000, create_file, 3), EDQUOT);
	CHECK_EQ(next_warning(warnings), 2); // grace over
	CHECK_EQ(get(1000).curinodes, base + 2);
	sc(__NR_close, warnings);
	CHECK_EQ(remove_file(1), 0);
	CHECK_EQ(remove_file(2), 0);
	CHECK_EQ(get(1000).curinodes, base);
	set_limits(1000, 8, 16, 1 | 4);
}

// Group quota beside user quota, on uid and gid 1001: every charge goes
// to both records, and the group's limit refuses what the user's would
// allow.
void group_limits()
{
	group("group quota");
	CHECK_EQ(quota_on(GRP, "/mnt/aquota.user"), -EINVAL); // the other type's magic
	CHECK_EQ(quota_on(GRP, "/mnt/aquota.group"), 0);
	CHECK_EQ(quota_on(GRP, "/mnt/aquota.group"), -EBUSY);
	set_limits(1001, 0, 0);
	const u64 user_space = get(1001).curspace;
	// Usage before quota-on is not counted: the group starts empty.
	CHECK_EQ(get(1001, GRP).curspace, 0);
	set_limits(1001, 0, 8, 1, 0, 0, 0, GRP);
	CHECK_EQ(as_user(1001, write_blocks_1001, 2 * BLOCK), 0);
	CHECK_EQ(get(1001, GRP).curspace, 2 * BLOCK);
	CHECK_EQ(get(1001).curspace, user_space + 2 * BLOCK);
	// Refused by the group alone, and charged to neither.
	CHECK_EQ(as_user(1001, write_blocks_1001, 1), EDQUOT);
	CHECK_EQ(get(1001, GRP).curspace, 2 * BLOCK);
	CHECK_EQ(get(1001).curspace, user_space + 2 * BLOCK);
	// A group change moves the file's whole space and its inode to the
	// new group's record and leaves the user's as it was; the new
	// group's inode limit refuses it first.
	set_limits(1000, 0, 0, 1 | 4 | 8, 0, 1, 1, GRP);
	const if_dqblk to = get(1000, GRP), owner = get(1001);
	CHECK_EQ(chgrp_limited(1000), EDQUOT);
	CHECK_EQ(get(1001, GRP).curspace, 2 * BLOCK);
	set_limits(1000, 0, 0, 4, 0, 0, 0, GRP);
	CHECK_EQ(chgrp_limited(1000), 0);
	stat64_rec st;
	CHECK_EQ(sc(__NR_stat64, (long)"/mnt/u1001", (long)&st), 0);
	const if_dqblk moved = get(1000, GRP);
	CHECK_EQ(moved.curspace, to.curspace + st.st_blocks * 512);
	CHECK_EQ(moved.curinodes, 2);
	CHECK_EQ(get(1001, GRP).curspace, 0);
	CHECK_EQ(get(1001).curspace, owner.curspace);
	CHECK_EQ(sc(__NR_chown32, (long)"/mnt/u1001", -1, 1001), 0);
	// Off for groups: the group's limit, already reached, no longer counts.
	CHECK_EQ(qc(Q_QUOTAOFF, GRP), 0);
	CHECK_EQ(qc(Q_GETQUOTA, GRP, 1001, nullptr), -ESRCH);
	CHECK_EQ(as_user(1001, write_blocks_1001, BLOCK), 0);
}

// The entry of `id` in a format-2 user quota file, found through its tree.
bool file_entry(u32 id, u32 out[12])
{
	static u32 file[16 * 256];
	const long fd = sc(__NR_open, (long)"/mnt/aquota.user", O_RDONLY);
	if (fd < 0)
		return false;
	const long n = sc(__NR_read, fd, (long)file, sizeof(file));
	sc(__NR_close, fd);
	if (n != (long)sizeof(file))
		return false;
	u32 blk = 1;
	for (int depth = 0; depth < 4; depth++) {
		blk = file[blk * 256 + ((id >> ((3 - depth) * 8)) & 0xff)];
		if (!blk || blk >= 16)
			return false;
	}
	for (int slot = 0; slot < 21; slot++) {
		const u32 *e = &file[blk * 256 + 4 + slot * 12];
		if (e[0] == id) {
			umemcpy(out, e, 48);
			return true;
		}
	}
	return false;
}

void file_round_trip()
{
	group("records in the file");
	CHECK_EQ(quotactl(Q_SYNC, USR, nullptr, 0, nullptr), 0);
	CHECK_EQ(qc(Q_QUOTAOFF, USR), 0);
	CHECK_EQ(qc(Q_QUOTAOFF, USR), -ESRCH);
	const long wfd = sc(__NR_open, (long)"/mnt/aquota.user", O_WRONLY);
	CHECK(wfd >= 0); // its own flags again
	sc(__NR_close, wfd);
	static char stat_buf[64];
	CHECK(uslurp("/proc/sys/fs/quota/lookups", stat_buf, sizeof(stat_buf)) > 0);
	CHECK(stat_buf[0] >= '1' && stat_buf[0] <= '9');
	u32 e[12] = {};
	CHECK(file_entry(1000, e));
	CHECK_EQ(e[4], 16); // block hard limit
	CHECK_EQ(e[5], 8);  // soft
	CHECK_EQ(e[6], 7 * BLOCK); // space, low word
	CHECK_EQ(e[2], 0); // inode soft
	u32 hdr[8];
	const long fd = sc(__NR_open, (long)"/mnt/aquota.user", O_RDONLY);
	CHECK_EQ(sc(__NR_read, fd, (long)hdr, sizeof(hdr)), sizeof(hdr));
	sc(__NR_close, fd);
	CHECK_EQ(hdr[2], 2); // the grace times set before
	CHECK(hdr[5] > 2);   // the tree grew the file
	// The next quota-on reads them back.
	CHECK_EQ(quota_on(USR, "/mnt/aquota.user"), 0);
	const if_dqblk d = get(1000);
	CHECK_EQ(d.bhardlimit, 16);
	CHECK_EQ(d.curspace, 7 * BLOCK);
	if_dqinfo info;
	CHECK_EQ(qc(Q_GETINFO, USR, 0, &info), 0);
	CHECK_EQ(info.igrace, 2);
	CHECK_EQ(as_user(1000, write_blocks, BLOCK), EDQUOT);
}

// The older command set's records: limits, usage, then both in one call.
struct old_dqblk {
	u32 ihardlimit, isoftlimit, curinodes, bhardlimit, bsoftlimit;
	u64 curspace;
	u32 btime, itime;
} __attribute__((packed));
static_assert(sizeof(old_dqblk) == 36);

void older_commands()
{
	group("older commands");
	old_dqblk o = {5, 4, 3, 20, 10, 7777, 0, 0};
	CHECK_EQ(qc(0x700, USR, 2000, &o), 0); // limits only
	if_dqblk d = get(2000);
	CHECK_EQ(d.bsoftlimit, 10);
	CHECK_EQ(d.ihardlimit, 5);
	CHECK_EQ(d.curspace, 0);
	CHECK_EQ(d.curinodes, 0);
	o = {0, 0, 3, 0, 0, 7777, 0, 0};
	CHECK_EQ(qc(0xF00, USR, 2000, &o), 0); // usage only
	d = get(2000);
	CHECK_EQ(d.bsoftlimit, 10);
	CHECK_EQ(d.curspace, 7777);
	CHECK_EQ(d.curinodes, 3);
	old_dqblk back;
	umemset(&back, 0xff, sizeof(back));
	CHECK_EQ(qc(0xD00, USR, 2000, &back), 0);
	CHECK_EQ(back.bhardlimit, 20);
	CHECK_EQ(back.curspace, 7777);
	CHECK_EQ(back.itime, 0);
	o = {};
	CHECK_EQ(qc(0xE00, USR, 2000, &o), 0); // both: the record empties
	d = get(2000);
	CHECK_EQ(d.bhardlimit + d.curspace + d.curinodes, 0);
	u32 oinfo[6];
	CHECK_EQ(qc(0x900, USR, 0, oinfo), 0);
	CHECK_EQ(oinfo[0], 2);
}

// Quota on and off of the same type from two processes at once: each takes
// the quota file's inode and the switching lock, and must not wait for the
// other in the opposite order.
long on_off_loop(long rounds)
{
	long done = 0;
	for (long i = 0; i < rounds; i++) {
		const long on = quota_on(USR, "/mnt/aquota.user");
		const long off = qc(Q_QUOTAOFF, USR);
		if ((on && on != -EBUSY) || (off && off != -ESRCH))
			return 99;
		done += !on;
	}
	return done ? 0 : 98;
}

void concurrent_on_off()
{
	group("quota on and off from two processes");
	CHECK_EQ(qc(Q_QUOTAOFF, USR), 0);
	long pids[2];
	for (long &pid : pids) {
		pid = ufork();
		if (!pid)
			uexit((int)on_off_loop(300));
	}
	for (long pid : pids) {
		int status = -1;
		CHECK_EQ(uwait(pid, &status), pid);
		CHECK_EQ(status, 0);
	}
}

} // namespace

int test_main(int, char **)
{
	refusals();
	info_and_format();
	privileges();
	block_limits();
	inode_limits();
	inode_charges();
	group_limits();
	file_round_trip();
	older_commands();
	concurrent_on_off();
	return 0;
}
