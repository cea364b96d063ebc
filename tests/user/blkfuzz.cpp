// A seeded fuzzer of the block layer's and the md driver's change paths:
// the generic block ioctls on RAM disks, partitions added and deleted on
// the test disk, SCSI pass-through through SG_IO, the older records and
// the bsg device, block tracing set up and torn down in every order while
// a child reads and splices its files, and md arrays made, run, reshaped
// and stopped through their ioctls and their sysfs attributes while a
// child does I/O to them. Every call must get a
// well-formed answer; the bytes no call was meant to write must stay; at
// the end no array, partition, descriptor or memory the run made is left.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <kavix/blkpg.h>

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_NONBLOCK = 04000, O_DIRECT = 040000,
	       O_DIRECTORY = 0200000;
constexpr long S_IFBLK = 060000, S_IFCHR = 020000;
constexpr long PROT_RW = 3, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20;
constexpr long SPLICE_F_NONBLOCK = 2;
constexpr long PAGE = 4096;
constexpr int CAP_SYS_RAWIO_ = 17, CAP_SYS_ADMIN_ = 21;

// The block ioctls.
constexpr unsigned long HDIO_GETGEO = 0x0301, BLKROSET = 0x125d, BLKROGET = 0x125e, BLKRRPART = 0x125f,
			BLKGETSIZE = 0x1260, BLKFLSBUF = 0x1261, BLKRASET = 0x1262, BLKRAGET = 0x1263,
			BLKFRASET = 0x1264, BLKFRAGET = 0x1265, BLKSECTSET = 0x1266, BLKSECTGET = 0x1267,
			BLKSSZGET = 0x1268, BLKPG = 0x1269, BLKBSZGET = 0x80041270, BLKBSZSET = 0x40041271,
			BLKGETSIZE64 = 0x80041272, BLKTRACESETUP = 0xc0401273, BLKTRACESTART = 0x1274,
			BLKTRACESTOP = 0x1275, BLKTRACETEARDOWN = 0x1276, BLKDISCARD = 0x1277;
// SCSI pass-through.
constexpr unsigned long SCSI_IOCTL_SEND_COMMAND = 1, SG_SET_TIMEOUT = 0x2201, SG_GET_TIMEOUT = 0x2202,
			SG_EMULATED_HOST = 0x2203, SG_GET_RESERVED_SIZE = 0x2272, SG_SET_RESERVED_SIZE = 0x2275,
			SG_GET_VERSION_NUM = 0x2282, SG_IO = 0x2285, CDROMEJECT = 0x5309, CDROMCLOSETRAY = 0x5319,
			SCSI_IOCTL_GET_IDLUN = 0x5382, SCSI_IOCTL_GET_BUS_NUMBER = 0x5386, CDROM_SEND_PACKET = 0x5393;
// md.
constexpr unsigned long RAID_VERSION = 0x800c0910, GET_ARRAY_INFO = 0x80480911, GET_DISK_INFO = 0x80140912,
			GET_BITMAP_FILE = 0x90000915, ADD_NEW_DISK = 0x40140921, HOT_REMOVE_DISK = 0x922,
			SET_ARRAY_INFO = 0x40480923, HOT_ADD_DISK = 0x928, SET_DISK_FAULTY = 0x929,
			SET_BITMAP_FILE = 0x4004092b, RUN_ARRAY = 0x400c0930, STOP_ARRAY = 0x932, STOP_ARRAY_RO = 0x933,
			RESTART_ARRAY_RW = 0x934;

struct sg_io_hdr {
	int interface_id, dxfer_direction;
	unsigned char cmd_len, mx_sb_len;
	unsigned short iovec_count;
	unsigned int dxfer_len;
	void *dxferp;
	unsigned char *cmdp;
	void *sbp;
	unsigned int timeout, flags;
	int pack_id;
	void *usr_ptr;
	unsigned char status, masked_status, msg_status, sb_len_wr;
	unsigned short host_status, driver_status;
	int resid;
	unsigned int duration, info;
};
static_assert(sizeof(sg_io_hdr) == 64);
struct sg_iovec {
	void *base;
	unsigned long len;
};
struct cdrom_cmd {
	unsigned char cmd[12];
	unsigned char *buffer;
	unsigned int buflen;
	int stat;
	void *sense;
	unsigned char data_direction;
	int quiet, timeout;
	void *reserved;
};
static_assert(sizeof(cdrom_cmd) == 44);
struct sg_io_v4 {
	s32 guard;
	u32 protocol, subprotocol, request_len;
	u64 request, request_tag;
	u32 request_attr, request_priority, request_extra, max_response_len;
	u64 response;
	u32 dout_iovec_count, dout_xfer_len, din_iovec_count, din_xfer_len;
	u64 dout_xferp, din_xferp;
	u32 timeout, flags;
	u64 usr_ptr;
	u32 spare_in, driver_status, transport_status, device_status, retry_delay, info, duration, response_len;
	s32 din_resid, dout_resid;
	u64 generated_tag;
	u32 spare_out, padding;
};
static_assert(sizeof(sg_io_v4) == 160);

struct trace_setup {
	char name[32];
	u16 act_mask;
	u32 buf_size, buf_nr;
	u64 start_lba, end_lba;
	u32 pid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(trace_setup) == 64);

struct md_array_info {
	int major_version, minor_version, patch_version, ctime, level, size, nr_disks, raid_disks, md_minor,
		not_persistent, utime, state, active_disks, working_disks, failed_disks, spare_disks, layout, chunk_size;
};
static_assert(sizeof(md_array_info) == 72);
struct md_disk_info {
	int number, major, minor, raid_disk, state;
};

using rng = urng;

long ioctl(long fd, unsigned long cmd, long arg) { return sc(__NR_ioctl, fd, (long)cmd, arg); }
long uopen(const char *p, long flags) { return sc(__NR_open, (long)p, flags, 0600); }
void uclose(long fd) { sc(__NR_close, fd); }
long pread(long fd, void *b, long n, long long off)
{
	return sc(__NR_pread64, fd, (long)b, n, (long)(u32)off, (long)(u32)(off >> 32));
}
long pwrite(long fd, const void *b, long n, long long off)
{
	return sc(__NR_pwrite64, fd, (long)b, n, (long)(u32)off, (long)(u32)(off >> 32));
}
long write_str(const char *path, const char *s, long n = -1)
{
	long fd = uopen(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = sc(__NR_write, fd, (long)s, n < 0 ? (long)ustrlen(s) : n);
	uclose(fd);
	return r;
}

// Answers a caller may get: a result, or an error number of the user
// range (the kernel's internal ones must never leak).
unsigned long calls, faults;
bool well_formed(long r) { return r >= 0 || r >= -133; }
long note(long r, const char *what, unsigned long cmd)
{
	calls++;
	if (!well_formed(r)) {
		faults++;
		uprintf("blkfuzz: %s %lx gave %ld\n", what, cmd, r);
	}
	return r;
}

// ---- the devices ----

constexpr int NR_RAM = 8, MEMBERS = 4; // ram0..3 may join arrays, ram4..7 keep their pattern
constexpr long RAM_BYTES = 4L << 20, TDA_BYTES = 8L << 20, TDA_SECTORS = TDA_BYTES / 512;
int mdp_major, bsg_major;
char ram_path[NR_RAM][16];
long ram_fd[NR_RAM];
long tda_fd;

u32 pattern_word(int disk, long off) { return (u32)(disk + 1) * 0x9e3779b9u ^ (u32)off * 0x85ebca6bu; }
void fill_pattern(u32 *buf, int disk, long off)
{
	for (long i = 0; i < PAGE / 4; i++)
		buf[i] = pattern_word(disk, off + i * 4);
}

alignas(4096) u32 pbuf[PAGE / 4], rbuf[PAGE / 4];

bool write_pattern(long fd, int disk, long bytes)
{
	for (long off = 0; off < bytes; off += PAGE) {
		fill_pattern(pbuf, disk, off);
		if (pwrite(fd, pbuf, PAGE, off) != PAGE)
			return false;
	}
	return sc(__NR_fsync, fd) == 0;
}

// The offset of the first page that no longer holds the pattern, or -1.
long pattern_broken(long fd, int disk, long bytes)
{
	for (long off = 0; off < bytes; off += PAGE) {
		fill_pattern(pbuf, disk, off);
		const long got = pread(fd, rbuf, PAGE, off);
		if (got != PAGE || umemcmp(pbuf, rbuf, PAGE)) {
			uprintf("blkfuzz: disk %d at %ld: read %ld, %x for %x\n", disk, off, got, rbuf[0], pbuf[0]);
			return off;
		}
	}
	return -1;
}

int major_of(const char *name)
{
	static char text[4096];
	if (uslurp("/bf_proc/devices", text, sizeof(text)) <= 0)
		return -1;
	// "NNN name\n": the number in front of the name.
	const unsigned long n = ustrlen(name);
	for (char *line = text; *line;) {
		char *p = line;
		while (*p == ' ')
			p++;
		long v = 0;
		while (*p >= '0' && *p <= '9')
			v = v * 10 + (*p++ - '0');
		if (*p == ' ' && !umemcmp(p + 1, name, n) && p[1 + n] == '\n')
			return (int)v;
		while (*line && *line != '\n')
			line++;
		if (*line)
			line++;
	}
	return -1;
}

void node(const char *path, long mode, int major, int minor)
{
	long r = sc(__NR_mknod, (long)path, mode | 0600, ((long)major << 8) | (minor & 0xff) | ((long)(minor & ~0xff) << 12));
	if (r && r != -EEXIST)
		uprintf("blkfuzz: mknod %s: %ld\n", path, r);
}

void fmt_path(char *out, const char *prefix, int n)
{
	int i = 0;
	for (; prefix[i]; i++)
		out[i] = prefix[i];
	if (n >= 10)
		out[i++] = (char)('0' + n / 10);
	out[i++] = (char)('0' + n % 10);
	out[i] = 0;
}

long slab_bytes() { return uslab_bytes("/bf_proc/slabinfo"); }

int open_fds()
{
	long d = uopen("/bf_proc/self/fd", O_RDONLY | O_DIRECTORY);
	if (d < 0)
		return -1;
	static char buf[4096];
	int n = 0;
	for (;;) {
		long got = sc(__NR_getdents64, d, (long)buf, sizeof(buf));
		if (got <= 0)
			break;
		for (long at = 0; at < got;) {
			const u16 reclen = *(u16 *)(buf + at + 16);
			if (buf[at + 19] != '.')
				n++;
			at += reclen;
		}
	}
	uclose(d);
	return n - 1; // the directory's own descriptor
}

void setup()
{
	group("set-up");
	sc(__NR_mkdir, (long)"/dev", 0755);
	const char *dirs[] = {"/bf_proc", "/bf_sys", "/bf_dbg"};
	for (const char *d : dirs)
		sc(__NR_mkdir, (long)d, 0555);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/bf_proc", (long)"proc", 0, 0), 0);
	CHECK_EQ(sc(__NR_mount, (long)"sysfs", (long)"/bf_sys", (long)"sysfs", 0, 0), 0);
	CHECK_EQ(sc(__NR_mount, (long)"debugfs", (long)"/bf_dbg", (long)"debugfs", 0, 0), 0);
	for (int i = 0; i < NR_RAM; i++) {
		fmt_path(ram_path[i], "/dev/ram", i);
		node(ram_path[i], S_IFBLK, 1, i);
	}
	node("/dev/tda", S_IFBLK, 240, 0);
	char p[24];
	for (int i = 1; i < 16; i++) {
		fmt_path(p, "/dev/tda", i);
		node(p, S_IFBLK, 240, i);
	}
	mdp_major = major_of("mdp");
	bsg_major = major_of("bsg");
	CHECK(mdp_major > 0);
	CHECK(bsg_major > 0);
	node("/dev/md0", S_IFBLK, 9, 0);
	node("/dev/md_d0", S_IFBLK, mdp_major, 0);
	for (int i = 1; i < 8; i++) {
		fmt_path(p, "/dev/md_d0p", i);
		node(p, S_IFBLK, mdp_major, i);
	}
	for (int i = 0; i < NR_RAM; i++) {
		ram_fd[i] = uopen(ram_path[i], O_RDWR);
		CHECK(ram_fd[i] >= 0);
		if (i >= MEMBERS)
			CHECK(write_pattern(ram_fd[i], i, RAM_BYTES));
	}
	tda_fd = uopen("/dev/tda", O_RDWR);
	CHECK(tda_fd >= 0);
	CHECK(write_pattern(tda_fd, 100, TDA_BYTES));
}

// ---- generic block ioctls ----

// Arguments of every kind: small numbers, pointers to numbers (in a
// record larger than any command's), to unmapped memory, to the top of
// the address space.
long gone_page;
struct arg_slot {
	int value;
	u8 room[252];
};
long any_arg(rng &r, arg_slot *slot)
{
	static const long plain[] = {0, 1, -1, 8, 255, 256, 4096, 0x7fffffff, (long)0x80000000, 1 << 20};
	switch (r.below(4)) {
	case 0:
		return r.pick(plain);
	case 1:
		umemset(slot, 0, sizeof(*slot));
		slot->value = (int)r.pick(plain);
		return (long)slot;
	case 2:
		return gone_page + (long)r.below(PAGE);
	default:
		return (long)0xc0000000 + (long)r.below(PAGE);
	}
}

void fuzz_block_ioctls(u32 seed, int rounds)
{
	rng r = {seed};
	static const unsigned long cmds[] = {HDIO_GETGEO, BLKROSET,   BLKROGET,     BLKRRPART, BLKGETSIZE, BLKFLSBUF,
					     BLKRASET,    BLKRAGET,   BLKFRASET,    BLKFRAGET, BLKSECTSET, BLKSECTGET,
					     BLKSSZGET,   BLKBSZGET,  BLKBSZSET,    BLKGETSIZE64, BLKDISCARD, 0x12ff,
					     0x1200,      0x80041200, 0xc0101278,   0x5401,    0xdeadbeef};
	for (int i = 0; i < rounds; i++) {
		const int disk = MEMBERS + (int)r.below(NR_RAM - MEMBERS);
		unsigned long cmd = r.one_in(8) ? r.next() : r.pick(cmds);
		// Flushing drops a RAM disk's contents by design; with the disk
		// open twice it must be refused and keep them.
		long extra = -1;
		if (cmd == BLKFLSBUF)
			extra = uopen(ram_path[disk], O_RDONLY);
		arg_slot slot;
		const long arg = any_arg(r, &slot);
		const long got = note(ioctl(ram_fd[disk], cmd, arg), "ram ioctl", cmd);
		if (cmd == BLKFLSBUF && got == 0) {
			uprintf("blkfuzz: flush with two openers: %ld\n", got);
			faults++;
		}
		if (extra >= 0)
			uclose(extra);
	}
	// Every block size once, set and put back.
	for (int size = -4096; size <= 16384; size += (size < 0 || size >= 8192) ? 512 : 1) {
		int n = size;
		const long got = note(ioctl(ram_fd[MEMBERS], BLKBSZSET, (long)&n), "block size", (unsigned long)size);
		int bsz = 0;
		ioctl(ram_fd[MEMBERS], BLKBSZGET, (long)&bsz);
		if ((got == 0) != (size == 4096) || bsz != 4096) {
			uprintf("blkfuzz: block size %d: %ld, now %d\n", size, got, bsz);
			faults++;
		}
	}
	int off = 0;
	for (int i = MEMBERS; i < NR_RAM; i++) {
		ioctl(ram_fd[i], BLKROSET, (long)&off);
		ioctl(ram_fd[i], BLKRASET, 256);
	}
}

void test_block_ioctls()
{
	group("block ioctls on RAM disks, by seed");
	static const u32 seeds[] = {0x9e3779b9, 0x2545f491, 0xdeadbeef, 0x0badcafe};
	for (u32 s : seeds) {
		const unsigned long before = faults;
		fuzz_block_ioctls(s, 1500);
		CHECK_EQ(faults - before, 0);
	}
	for (int i = MEMBERS; i < NR_RAM; i++) {
		const long at = pattern_broken(ram_fd[i], i, RAM_BYTES);
		if (at >= 0)
			uprintf("  ram%d differs at %ld\n", i, at);
		CHECK_EQ(at, -1);
	}
}

// ---- partitions on the test disk ----

// What the disk's partitions should be: start and length in sectors, 0
// length for none.
struct part_model {
	long long start[16], length[16];
};

long blkpg(long fd, int op, long long start, long long length, int pno, int datalen = (int)sizeof(blkpg_partition))
{
	static blkpg_partition p;
	umemset(&p, 0, sizeof(p));
	p.start = start;
	p.length = length;
	p.pno = pno;
	blkpg_ioctl_arg a = {op, 0, datalen, &p};
	return ioctl(fd, BLKPG, (long)&a);
}

// Whether the kernel's idea of partition pno matches the model: its size
// in sysfs, or no directory.
bool part_matches(const part_model &m, int pno)
{
	char path[64] = "/bf_sys/block/tda/tda";
	char num[8];
	fmt_path(num, "", pno);
	int at = (int)ustrlen(path);
	for (int i = 0; num[i]; i++)
		path[at++] = num[i];
	const char *tail = "/size";
	for (int i = 0; tail[i]; i++)
		path[at++] = tail[i];
	path[at] = 0;
	static char text[64];
	const long n = uslurp(path, text, sizeof(text));
	if (!m.length[pno])
		return n < 0;
	return n > 0 && unumber_after(text, "") == m.length[pno];
}

// A request's outcome as the model sees it.
long expected_add(const part_model &m, long long start, long long length, int pno)
{
	if (pno <= 0 || pno >= 16)
		return -EINVAL;
	if (start < 0 || length < 512 || start > 0x7fffffffffffffffLL - length ||
	    (start >> 9) + (length >> 9) > TDA_SECTORS)
		return -EINVAL;
	if (m.length[pno])
		return -EBUSY;
	const long long s = start >> 9, l = length >> 9;
	for (int i = 1; i < 16; i++)
		if (m.length[i] && s < m.start[i] + m.length[i] && m.start[i] < s + l)
			return -EBUSY;
	return 0;
}

void fuzz_partitions(u32 seed, int rounds, part_model &m)
{
	rng r = {seed};
	static const long long starts[] = {0, 512, 4096, 1 << 20, TDA_BYTES - 4096, TDA_BYTES, TDA_BYTES + 512, -512,
					   -1, 0x7fffffffffffffffLL, (long long)1 << 41, 511};
	static const long long lengths[] = {0, 512, 4096, 1 << 20, 2 << 20, TDA_BYTES, TDA_BYTES + 4096, -4096, -1,
					    0x7fffffffffffffffLL, (long long)1 << 41, 1000};
	static const int pnos[] = {1, 2, 3, 4, 5, 7, 15, 0, -1, 16, 64, 1000, (int)0x80000000};
	for (int i = 0; i < rounds; i++) {
		const int pno = r.one_in(3) ? r.pick(pnos) : 1 + (int)r.below(4);
		switch (r.below(6)) {
		case 0:
		case 1:
		case 2: {
			long long start = r.one_in(3) ? r.pick(starts) : (long long)r.below(16) << 19;
			long long length = r.one_in(3) ? r.pick(lengths) : (long long)(1 + r.below(8)) << 19;
			const long want = expected_add(m, start, length, pno);
			const long got = note(blkpg(tda_fd, 1, start, length, pno), "partition add", (unsigned long)pno);
			if (got != want) {
				uprintf("blkfuzz: add %d at %ld+%ld: %ld, want %ld\n", pno, (long)start, (long)length, got, want);
				faults++;
			}
			if (got == 0) {
				m.start[pno] = start >> 9;
				m.length[pno] = length >> 9;
			}
			break;
		}
		case 3: {
			// A partition held open cannot go.
			long held = -1;
			if (pno > 0 && pno < 16 && m.length[pno] && r.one_in(2)) {
				char p[24];
				fmt_path(p, "/dev/tda", pno);
				held = uopen(p, O_RDONLY);
			}
			const long want = pno <= 0 || pno >= 16 ? -EINVAL : !m.length[pno] ? -ENXIO : held >= 0 ? -EBUSY : 0;
			const long got = note(blkpg(tda_fd, 2, 0, 0, pno), "partition delete", (unsigned long)pno);
			if (got != want) {
				uprintf("blkfuzz: delete %d: %ld, want %ld\n", pno, got, want);
				faults++;
			}
			if (got == 0)
				m.length[pno] = 0;
			if (held >= 0)
				uclose(held);
			break;
		}
		case 4: {
			// Bad operations and lengths of the record.
			static const int ops[] = {0, 3, -1, 1000};
			const long got = note(blkpg(tda_fd, r.pick(ops), 0, 4096, 1), "partition op", 0);
			if (got != -EINVAL) {
				uprintf("blkfuzz: bad partition op: %ld\n", got);
				faults++;
			}
			// A record that is not there.
			const long nowhere[] = {0, gone_page, (long)0xc0000000, (long)0xfffff000};
			note(ioctl(tda_fd, BLKPG, r.pick(nowhere)), "partition record", 0);
			break;
		}
		default: {
			// A re-read with partitions open is refused; without, the
			// disk's table (none: the pattern) gives no partitions.
			long held = -1;
			for (int k = 1; k < 16 && held < 0; k++)
				if (m.length[k]) {
					char p[24];
					fmt_path(p, "/dev/tda", k);
					held = uopen(p, O_RDONLY);
				}
			const long got = note(ioctl(tda_fd, BLKRRPART, 0), "re-read", 0);
			if (held >= 0) {
				if (got != -EBUSY) {
					uprintf("blkfuzz: re-read while open: %ld\n", got);
					faults++;
				}
				uclose(held);
			} else if (got == 0)
				umemset(&m, 0, sizeof(m));
			break;
		}
		}
		for (int k = 1; k < 16; k++)
			if (!part_matches(m, k)) {
				uprintf("blkfuzz: partition %d is not %ld+%ld\n", k, (long)m.start[k], (long)m.length[k]);
				faults++;
				m.length[k] = 0;
			}
	}
}

void test_partitions()
{
	group("partitions added and deleted, by seed");
	part_model m = {};
	gone_page = sc(__NR_mmap2, 0, PAGE, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	sc(__NR_munmap, gone_page, PAGE);
	static const u32 seeds[] = {0x13579bdf, 0x7f4a7c15, 0xa5a5a5a5, 0x6c8e9cf5};
	for (u32 s : seeds) {
		const unsigned long before = faults;
		fuzz_partitions(s, 400, m);
		CHECK_EQ(faults - before, 0);
	}
	// A partition reads the disk's bytes at its place and no further.
	for (int k = 1; k < 16; k++)
		if (m.length[k])
			CHECK_EQ(blkpg(tda_fd, 2, 0, 0, k), 0);
	CHECK_EQ(blkpg(tda_fd, 1, 1 << 20, 1 << 20, 3), 0);
	long p3 = uopen("/dev/tda3", O_RDWR);
	CHECK(p3 >= 0);
	CHECK_EQ(pread(p3, rbuf, PAGE, 4096), PAGE);
	fill_pattern(pbuf, 100, (1 << 20) + 4096);
	CHECK_EQ(umemcmp(pbuf, rbuf, PAGE), 0);
	CHECK_EQ(pread(p3, rbuf, PAGE, 1 << 20), 0);
	CHECK(pwrite(p3, rbuf, PAGE, 1 << 20) < 0);
	uclose(p3);
	CHECK_EQ(blkpg(tda_fd, 2, 0, 0, 3), 0);
	CHECK_EQ(ioctl(tda_fd, BLKRRPART, 0), 0);
	CHECK_EQ(pattern_broken(tda_fd, 100, TDA_BYTES), -1);
}

// ---- SCSI pass-through ----

// Data buffers of the commands: four pages and a guard page behind them,
// so that a length past them faults instead of reaching the program's own
// memory.
unsigned char *xfer;
unsigned char sense[256 + 16];
unsigned char cdb[32];

// Opcodes the test disk's data cannot change by: the writing ones are
// sent on their own, in range, with their bytes checked.
bool writes(unsigned char op) { return op == 0x0a || op == 0x2a || op == 0x2e || op == 0x8a || op == 0xaa || op == 0x3b; }

void random_cdb(rng &r)
{
	static const unsigned char ops[] = {0x00, 0x12, 0x25, 0x28, 0x1b, 0x03, 0x5a, 0xff, 0xc0, 0x04, 0x1d, 0xa5};
	for (unsigned char &c : cdb)
		c = (unsigned char)r.next();
	cdb[0] = r.one_in(4) ? (unsigned char)r.next() : r.pick(ops);
	if (writes(cdb[0]))
		cdb[0] = 0x28;
	if (cdb[0] == 0x28) {
		// Reads anywhere, past the end included, of a few sectors.
		cdb[7] = 0;
		cdb[8] = (unsigned char)r.below(16);
	}
}

// One SG_IO header of any shape on fd; the sense buffer's bytes past
// mx_sb_len must stay as they were.
void fuzz_sg_io(long fd, rng &r)
{
	static const unsigned char lens[] = {0, 1, 6, 10, 12, 16, 17, 32, 255};
	static const int dirs[] = {-1, -2, -3, -4, -5, 0, 1, -6};
	static const unsigned dlens[] = {0, 1, 36, 512, 4096, 8192, 65536, 1 << 20, 0xffffffff};
	static const unsigned char sblens[] = {0, 1, 8, 18, 32, 255};
	static sg_io_hdr h;
	static sg_iovec iov[8];
	umemset(&h, 0, sizeof(h));
	random_cdb(r);
	h.interface_id = r.one_in(8) ? (int)r.next() : 'S';
	h.dxfer_direction = r.pick(dirs);
	h.cmd_len = r.pick(lens);
	h.mx_sb_len = r.pick(sblens);
	h.dxfer_len = r.one_in(3) ? r.below(3 * PAGE) : r.pick(dlens);
	h.cmdp = r.one_in(16) ? (unsigned char *)gone_page : cdb;
	h.sbp = r.one_in(8) ? nullptr : sense;
	h.timeout = r.one_in(4) ? r.next() : r.below(1000);
	h.dxferp = r.one_in(16) ? (void *)gone_page : xfer + r.below(64);
	if (h.dxfer_direction == -2 && writes(cdb[0]))
		h.dxfer_direction = -3;
	if (r.one_in(4)) {
		static const unsigned short counts[] = {1, 2, 3, 8, 1000, 65535};
		h.iovec_count = r.pick(counts);
		unsigned long total = 0;
		for (auto &v : iov) {
			v.base = xfer + r.below(2 * PAGE);
			v.len = r.one_in(4) ? r.next() : r.below(PAGE);
			total += v.len;
		}
		if (r.one_in(2))
			h.dxfer_len = (unsigned)total;
		h.dxferp = r.one_in(8) ? (void *)gone_page : iov;
	}
	umemset(sense, 0xa5, sizeof(sense));
	note(ioctl(fd, SG_IO, (long)&h), "SG_IO", cdb[0]);
	for (unsigned i = h.mx_sb_len; i < sizeof(sense); i++)
		if (sense[i] != 0xa5) {
			uprintf("blkfuzz: sense written at %u past %u\n", i, h.mx_sb_len);
			faults++;
			break;
		}
	if (h.sb_len_wr > h.mx_sb_len) {
		uprintf("blkfuzz: %u sense bytes for %u\n", h.sb_len_wr, h.mx_sb_len);
		faults++;
	}
}

void fuzz_scsi_other(long fd, rng &r)
{
	static const unsigned long cmds[] = {SCSI_IOCTL_SEND_COMMAND, SG_SET_TIMEOUT,	     SG_GET_TIMEOUT,
					     SG_EMULATED_HOST,	      SG_GET_RESERVED_SIZE,  SG_SET_RESERVED_SIZE,
					     SG_GET_VERSION_NUM,      CDROMEJECT,	     CDROMCLOSETRAY,
					     SCSI_IOCTL_GET_IDLUN,    SCSI_IOCTL_GET_BUS_NUMBER, CDROM_SEND_PACKET,
					     0x2200,		      0x5300,		     0x22ff};
	const unsigned long cmd = r.pick(cmds);
	arg_slot slot;
	long arg = any_arg(r, &slot);
	static u32 rec[3 * PAGE / 4 + 64];
	if (cmd == SCSI_IOCTL_SEND_COMMAND && r.one_in(2)) {
		// in_len, out_len and the command block, then the data.
		static const u32 sizes[] = {0, 1, 36, 512, 4096, 4097, 0xffffffff};
		rec[0] = r.one_in(2) ? r.pick(sizes) : 0;
		rec[1] = r.pick(sizes);
		random_cdb(r);
		umemcpy(rec + 2, cdb, 16);
		arg = (long)rec;
	} else if (cmd == CDROM_SEND_PACKET && r.one_in(2)) {
		static cdrom_cmd c;
		random_cdb(r);
		umemcpy(c.cmd, cdb, 12);
		c.buffer = r.one_in(8) ? (unsigned char *)gone_page : xfer;
		c.buflen = r.one_in(2) ? r.below(2 * PAGE) : r.next();
		c.sense = r.one_in(2) ? sense : nullptr;
		c.data_direction = (unsigned char)r.below(6);
		c.timeout = (int)r.next();
		arg = (long)&c;
	}
	note(ioctl(fd, cmd, arg), "scsi ioctl", cmd);
}

long bsg_open(long flags)
{
	static char text[32];
	if (uslurp("/bf_sys/class/bsg/tda/dev", text, sizeof(text)) <= 0)
		return -ENOENT;
	const long minor = unumber_after(text, ":");
	node("/dev/bsg_tda", S_IFCHR, bsg_major, (int)minor);
	return uopen("/dev/bsg_tda", flags);
}

void fuzz_bsg(long fd, rng &r)
{
	static sg_io_v4 h[4];
	const int n = 1 + (int)r.below(4);
	for (int k = 0; k < n; k++) {
		sg_io_v4 &v = h[k];
		umemset(&v, 0, sizeof(v));
		random_cdb(r);
		v.guard = r.one_in(8) ? (s32)r.next() : 'Q';
		v.protocol = r.one_in(8) ? r.next() : 0;
		v.subprotocol = r.one_in(8) ? r.next() : 0;
		static const u32 rlens[] = {0, 1, 6, 10, 16, 17, 255, 0xffffffff};
		v.request_len = r.pick(rlens);
		v.request = r.one_in(16) ? (u64)gone_page : (u64)(unsigned long)cdb;
		v.max_response_len = r.pick(rlens);
		v.response = (u64)(unsigned long)sense;
		static const u32 xlens[] = {0, 1, 512, 4096, 8192, 1 << 20, 0xffffffff};
		if (r.one_in(2))
			v.din_xfer_len = r.one_in(2) ? r.below(2 * PAGE) : r.pick(xlens);
		else if (r.one_in(3) && !writes(cdb[0]))
			v.dout_xfer_len = r.pick(xlens);
		v.din_xferp = v.dout_xferp = (u64)(unsigned long)(r.one_in(16) ? (void *)gone_page : xfer);
		v.din_iovec_count = r.one_in(8) ? r.below(4) : 0;
		v.timeout = r.next();
		v.flags = r.one_in(4) ? r.next() : 0;
	}
	// Every command sent gives its response into the one buffer, up to
	// the length it allowed: the largest is the limit for the call.
	static u32 sent_max;
	umemset(sense, 0xa5, sizeof(sense));
	u32 limit = 0;
	int answered = 0;
	switch (r.below(3)) {
	case 0:
		if (note(ioctl(fd, SG_IO, (long)&h[0]), "bsg SG_IO", cdb[0]) == 0)
			answered = 1;
		limit = h[0].max_response_len;
		break;
	case 1: {
		const long len = r.one_in(4) ? (long)r.below(4 * sizeof(sg_io_v4)) : n * (long)sizeof(sg_io_v4);
		for (int k = 0; k < n; k++)
			if (h[k].max_response_len > sent_max)
				sent_max = h[k].max_response_len;
		note(sc(__NR_write, fd, (long)h, len), "bsg write", (unsigned long)len);
		limit = sent_max;
		break;
	}
	default: {
		const long len = r.one_in(4) ? (long)r.below(4 * sizeof(sg_io_v4)) : n * (long)sizeof(sg_io_v4);
		const long got = note(sc(__NR_read, fd, (long)h, len), "bsg read", (unsigned long)len);
		if (got > len) {
			uprintf("blkfuzz: bsg read %ld of %ld\n", got, len);
			faults++;
		}
		answered = got > 0 ? (int)(got / (long)sizeof(sg_io_v4)) : 0;
		limit = sent_max;
		break;
	}
	}
	for (int k = 0; k < answered; k++)
		if (h[k].response_len > h[k].max_response_len) {
			uprintf("blkfuzz: bsg response of %u for %u\n", h[k].response_len, h[k].max_response_len);
			faults++;
		}
	for (unsigned i = limit; i < sizeof(sense); i++)
		if (sense[i] != 0xa5) {
			uprintf("blkfuzz: bsg response written at %u past %u\n", i, limit);
			faults++;
			break;
		}
}

void test_scsi()
{
	group("SCSI pass-through, by seed");
	xfer = (unsigned char *)sc(__NR_mmap2, 0, 5 * PAGE, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr((long)xfer));
	CHECK_EQ(sc(__NR_mprotect, (long)xfer + 4 * PAGE, PAGE, 0), 0);
	long bsg = bsg_open(O_RDWR | O_NONBLOCK);
	CHECK(bsg >= 0);
	long ro = uopen("/dev/tda", O_RDONLY);
	CHECK(ro >= 0);
	static const u32 seeds[] = {0x3c6ef372, 0xbb67ae85, 0x510e527f, 0x1f83d9ab};
	for (u32 s : seeds) {
		rng r = {s};
		const unsigned long before = faults;
		for (int i = 0; i < 1500; i++) {
			const u32 k = r.below(8);
			if (k < 4)
				fuzz_sg_io(k & 1 ? ro : tda_fd, r);
			else if (k < 6)
				fuzz_scsi_other(k & 1 ? ro : tda_fd, r);
			else if (bsg >= 0)
				fuzz_bsg(bsg, r);
		}
		CHECK_EQ(faults - before, 0);
	}
	// Drain what the bsg device still holds, then close it with none.
	for (int i = 0; bsg >= 0 && i < 64; i++) {
		static sg_io_v4 h;
		if (sc(__NR_read, bsg, (long)&h, sizeof(h)) != (long)sizeof(h))
			break;
	}
	if (bsg >= 0)
		uclose(bsg);
	uclose(ro);
	int t = 0;
	ioctl(tda_fd, SG_SET_TIMEOUT, (long)&t);
	CHECK_EQ(pattern_broken(tda_fd, 100, TDA_BYTES), -1);
}

// The command filter: without the raw-I/O right, a read-only opener may
// read and ask, not write and not send what the filter does not know.
int unprivileged_scsi(void *)
{
	if (drop_capability(CAP_SYS_RAWIO_) || drop_capability(CAP_SYS_ADMIN_))
		return 1;
	long fd = uopen("/dev/tda", O_RDONLY);
	if (fd < 0)
		return 2;
	struct {
		unsigned char op;
		int dir;
		long want;
	} cases[] = {
		{0x12, -3, 0},	    // inquiry
		{0x00, -1, 0},	    // test unit ready
		{0x2a, -2, -EPERM}, // write(10) on a read-only open
		{0x04, -1, -EPERM}, // format unit
		{0xc0, -1, -EPERM}, // vendor, unknown to the filter
	};
	int bad = 0;
	for (auto &c : cases) {
		static sg_io_hdr h;
		umemset(&h, 0, sizeof(h));
		umemset(cdb, 0, sizeof(cdb));
		cdb[0] = c.op;
		cdb[8] = 1;
		h.interface_id = 'S';
		h.cmd_len = 10;
		h.cmdp = cdb;
		h.dxfer_direction = c.dir;
		h.dxfer_len = c.dir == -1 ? 0 : 512;
		h.dxferp = xfer;
		const long got = ioctl(fd, SG_IO, (long)&h);
		if (got != c.want) {
			uprintf("blkfuzz: unprivileged opcode %x: %ld, want %ld\n", c.op, got, c.want);
			bad++;
		}
	}
	// The change paths of the block layer and md want the right too.
	int on = 1;
	if (ioctl(fd, BLKROSET, (long)&on) != -EACCES || blkpg(fd, 1, 0, 4096, 1) != -EACCES)
		bad++;
	uclose(fd);
	long md = uopen("/dev/md_d0", O_RDONLY);
	if (md < 0 || ioctl(md, RUN_ARRAY, 0) != -EACCES || ioctl(md, STOP_ARRAY, 0) != -EACCES)
		bad++;
	if (md >= 0)
		uclose(md);
	if (write_str("/bf_sys/block/md_d0/md/array_state", "clear") != -EACCES)
		bad++;
	return bad ? 10 + bad : 0;
}

void test_unprivileged()
{
	group("without the rights");
	CHECK_EQ(run_child(unprivileged_scsi, nullptr), 0);
}

// ---- block tracing ----

long trace_setup_call(long fd, rng &r, trace_setup &t)
{
	umemset(&t, 0, sizeof(t));
	static const u32 sizes[] = {0, 1, 64, 4096, 65536, 1 << 20, 0x7fffffff, 0xffffffff};
	static const u32 counts[] = {0, 1, 2, 4, 64, 1 << 16, 0xffffffff};
	t.buf_size = r.pick(sizes);
	t.buf_nr = r.pick(counts);
	t.act_mask = (u16)r.next();
	t.start_lba = r.one_in(2) ? 0 : r.next();
	t.end_lba = r.one_in(2) ? 0 : r.next();
	t.pid = r.one_in(2) ? 0 : r.next();
	// Names: empty, long and unterminated, with slashes and dots.
	switch (r.below(4)) {
	case 0:
		break;
	case 1:
		umemset(t.name, 'x', sizeof(t.name));
		break;
	case 2:
		umemcpy(t.name, "../../..", 9);
		break;
	default:
		umemcpy(t.name, "tda", 4);
	}
	return ioctl(fd, BLKTRACESETUP, (long)&t);
}

// A reader of every relay file under the debugfs directory, until told
// to stop through the shared word. Every other pass splices the trace
// files into a pipe instead and reads the pipe only after closing the
// file and yielding to the tearing down: every byte spliced must still
// come out. Exits with the number of pipes that came out short.
volatile u32 *stop_word;
int trace_reader(void *)
{
	static char buf[8192];
	const char *files[] = {"/bf_dbg/block/ram4/trace0", "/bf_dbg/block/ram4/dropped", "/bf_dbg/block/tda/trace0",
			       "/bf_dbg/block/tda/dropped"};
	int pipefd[2];
	const bool piped = sc(__NR_pipe, (long)pipefd) == 0;
	int short_pipes = 0;
	for (unsigned pass = 0; !*stop_word; pass++) {
		for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
			long fd = uopen(files[i], O_RDONLY | O_NONBLOCK);
			if (fd < 0)
				continue;
			if (piped && i % 2 == 0 && pass % 2) {
				const long got = sc(__NR_splice, fd, 0, pipefd[1], 0, sizeof(buf), SPLICE_F_NONBLOCK);
				uclose(fd);
				sc(__NR_sched_yield);
				long left = got;
				while (left > 0) {
					const long n = sc(__NR_read, pipefd[0], (long)buf, left);
					if (n <= 0)
						break;
					left -= n;
				}
				short_pipes += left > 0;
				continue;
			}
			for (int k = 0; k < 4; k++)
				if (sc(__NR_read, fd, (long)buf, sizeof(buf)) <= 0)
					break;
			uclose(fd);
		}
		sc(__NR_sched_yield);
	}
	return short_pipes;
}

void test_blktrace()
{
	group("block tracing set up and torn down, by seed");
	*stop_word = 0;
	const long reader = spawn_child(trace_reader, nullptr);
	static const u32 seeds[] = {0x5be0cd19, 0xcbbb9d5d, 0x629a292a, 0x00000001};
	const long fds[] = {ram_fd[4], ram_fd[5], tda_fd};
	for (u32 s : seeds) {
		rng r = {s};
		const unsigned long before = faults;
		for (int i = 0; i < 400; i++) {
			const long fd = r.pick(fds);
			static const unsigned long ops[] = {BLKTRACESTART, BLKTRACESTOP, BLKTRACETEARDOWN};
			static trace_setup t;
			long got;
			if (r.one_in(3))
				got = note(trace_setup_call(fd, r, t), "trace set-up", 0);
			else
				got = note(ioctl(fd, r.pick(ops), 0), "trace", 0);
			(void)got;
			// Traced I/O: a read the trace records (when running).
			if (r.one_in(4))
				pread(fd, rbuf, PAGE, (long long)r.below(64) * PAGE);
			// Closing and opening the device again keeps the trace.
			if (r.one_in(50) && fd == ram_fd[5]) {
				uclose(ram_fd[5]);
				ram_fd[5] = uopen(ram_path[5], O_RDWR);
			}
		}
		CHECK_EQ(faults - before, 0);
	}
	for (long fd : fds) {
		ioctl(fd, BLKTRACESTOP, 0);
		ioctl(fd, BLKTRACETEARDOWN, 0);
		ioctl(fd, BLKTRACESTOP, 0);
		// Once torn down, start and stop have nothing to act on.
		CHECK_EQ(ioctl(fd, BLKTRACESTART, 0), -EINVAL);
		CHECK_EQ(ioctl(fd, BLKTRACETEARDOWN, 0), -EINVAL);
	}
	*stop_word = 1;
	CHECK_EQ(child_exit_code(reader), 0);
}

// ---- md ----

long md_fd;
// Files offered as bitmaps: a fresh one, one nobody may write, a block
// device, none.
long files[4] = {-2, -2, -2, -2};
const char *MDSYS = "/bf_sys/block/md_d0/md/";

long md_path(char *out, const char *a, const char *b = "")
{
	int n = 0;
	for (const char *s = MDSYS; *s; s++)
		out[n++] = *s;
	for (const char *s = a; *s; s++)
		out[n++] = *s;
	for (const char *s = b; *s; s++)
		out[n++] = *s;
	out[n] = 0;
	return n;
}

// Device numbers as md's ioctls take them: members, nothing there, the
// array itself and its partitions, the other array.
u32 any_dev(rng &r)
{
	const u32 self = (u32)mdp_major << 8;
	const u32 devs[] = {1 << 8 | 0, 1 << 8 | 1, 1 << 8 | 2, 1 << 8 | 3, 1 << 8 | 200, self, self | 1, self | 2,
			    9 << 8, 0, 0xffffffff};
	return r.one_in(4) ? devs[5 + r.below(6)] : devs[r.below(4)];
}

void fill_array_info(md_array_info &a, rng &r)
{
	umemset(&a, 0, sizeof(a));
	static const int levels[] = {1, 1, 1, 0, -1, -4, -5, 4, 5, 6, 10, 1000, (int)0x80000000};
	static const int chunks[] = {0, 4096, 65536, 512, 3, -1, 1 << 30, (int)0x80000000, 1 << 31 >> 1};
	static const int disks[] = {2, 2, 3, 1, 0, -1, 26, 27, 28, 1000};
	static const int sizes[] = {0, 1, 1024, 4000, -1, 0x7fffffff, 4032};
	a.major_version = r.one_in(8) ? r.pick(levels) : 0;
	a.minor_version = r.one_in(8) ? r.pick(levels) : 90;
	a.level = r.pick(levels);
	a.layout = r.one_in(4) ? (int)r.next() : 0;
	a.chunk_size = r.pick(chunks);
	a.raid_disks = r.pick(disks);
	a.size = r.pick(sizes);
	a.not_persistent = r.one_in(4);
	a.state = r.one_in(4) ? (int)r.next() : (r.one_in(2) ? 1 : 0);
}

void fuzz_md_ioctl(rng &r, bool keep_open)
{
	static const unsigned long cmds[] = {SET_ARRAY_INFO, ADD_NEW_DISK,  ADD_NEW_DISK,	 HOT_ADD_DISK,
					     HOT_REMOVE_DISK, SET_DISK_FAULTY, RUN_ARRAY,	 STOP_ARRAY,
					     STOP_ARRAY_RO,  RESTART_ARRAY_RW, GET_ARRAY_INFO,	 GET_DISK_INFO,
					     SET_BITMAP_FILE, GET_BITMAP_FILE, RAID_VERSION,	 0x0915,
					     0x0920,	     BLKPG,	       BLKRRPART};
	unsigned long cmd = r.pick(cmds);
	if (keep_open && (cmd == STOP_ARRAY || cmd == STOP_ARRAY_RO))
		cmd = GET_ARRAY_INFO;
	static md_array_info a;
	static md_disk_info d;
	static char big[4096 + 64];
	long arg = 0;
	switch (cmd) {
	case SET_ARRAY_INFO:
		fill_array_info(a, r);
		arg = r.one_in(16) ? 0 : (long)&a;
		break;
	case ADD_NEW_DISK: {
		const u32 dev = any_dev(r);
		static const int numbers[] = {0, 1, 2, 3, -1, 26, 27, 28, 1000, (int)0x80000000};
		d.number = r.pick(numbers);
		d.major = r.one_in(16) ? (int)r.next() : (int)(dev >> 8);
		d.minor = (int)(dev & 0xff);
		d.raid_disk = r.pick(numbers);
		d.state = r.one_in(3) ? (int)r.next() : (int)r.below(8) << 1;
		arg = (long)&d;
		break;
	}
	case HOT_ADD_DISK:
	case HOT_REMOVE_DISK:
	case SET_DISK_FAULTY:
		arg = (long)any_dev(r);
		break;
	case GET_DISK_INFO: {
		static const int numbers[] = {0, 1, 2, 3, -1, 26, 27, 1000};
		d.number = r.pick(numbers);
		arg = r.one_in(16) ? gone_page : (long)&d;
		break;
	}
	case SET_BITMAP_FILE: {
		if (files[0] == -2) {
			files[0] = uopen("/bf_bitmap", O_RDWR | O_CREAT);
			files[1] = uopen("/bf_proc/version", O_RDONLY);
			files[2] = uopen("/dev/ram7", O_RDONLY);
			files[3] = -1;
		}
		static const long other[] = {-1, 9999, 0x7fffffff};
		arg = r.one_in(2) ? r.pick(other) : files[r.below(4)];
		break;
	}
	case GET_BITMAP_FILE:
		arg = r.one_in(8) ? gone_page : (long)big;
		break;
	case BLKPG: {
		// Partitions of the array, inside and past it.
		const long got = note(blkpg(md_fd, r.one_in(3) ? 2 : 1, (long long)r.below(8) << 19,
					    (long long)(1 + r.below(8)) << 19, 1 + (int)r.below(4)),
				      "md partition", 0);
		(void)got;
		return;
	}
	default:
		arg = r.one_in(4) ? (long)&a : 0;
	}
	note(ioctl(md_fd, cmd, arg), "md ioctl", cmd);
}

// Values for the attributes: empty, long, not numbers, negative, out of
// range, and each attribute's own words in any state.
void fuzz_md_sysfs(rng &r, bool keep_open)
{
	static const char *const attrs[] = {"level",	     "raid_disks",     "chunk_size",	   "layout",
					    "component_size", "resync_start",  "metadata_version", "array_state",
					    "safe_mode_delay", "new_dev",       "reshape_position", "sync_action",
					    "bitmap_set_bits", "sync_speed_min", "sync_speed_max",   "suspend_lo",
					    "suspend_hi",      "mismatch_cnt",  "degraded"};
	static const char *const rdev_attrs[] = {"state", "errors", "slot", "offset", "size"};
	static const char *const words[] = {
		"",	      "\n",	      "abc",	       "-1",	     "0",	    "1",	 "2",
		"4096",	      "65536",	      "99999999999999999999999",   "18446744073709551615", "0x10",
		"raid1",      "raid0",	      "linear",	       "multipath", "faulty",	   "raid5",	 "none",
		"clear",      "inactive",     "suspended",     "readonly",  "read-auto",   "clean",	 "active",
		"write-pending", "active-idle", "idle",	       "resync",    "recover",	   "check",	 "repair",
		"frozen",     "reshape",      "1:0",	       "1:1",	     "1:2",	    "1:3",	 "1:200",
		"9:0",	      "0:0",	      "1:",	       ":",	     "faulty",	    "remove",	 "writemostly",
		"-writemostly", "0.90",	      "1.0",	       "1.2",	     "external:x",  "0-100",	 "5-2",
		"0-18446744073709551615", "100 200", "1.5",   "-0",	     "+1",	    "1 ",	 " 1",
		"self",	      "self0"};
	static char path[128], value[512];
	const char *v = r.pick(words);
	// The array's partition and the array itself as members.
	if (!umemcmp(v, "self", 4)) {
		char *p = value;
		fmt_path(p, "", mdp_major);
		p += ustrlen(p);
		*p++ = ':';
		*p++ = v[4] ? '0' : '1';
		*p = 0;
		v = value;
	}
	long n = (long)ustrlen(v);
	if (r.one_in(16)) {
		// A long value of digits or letters, maybe without a newline.
		n = 1 + (long)r.below(sizeof(value));
		const char c = r.one_in(2) ? '9' : 'z';
		umemset(value, c, (unsigned long)n);
		v = value;
	}
	if (r.one_in(3)) {
		static const char *const members[] = {"dev-ram0/", "dev-ram1/", "dev-ram2/", "dev-ram3/"};
		md_path(path, r.pick(members), r.pick(rdev_attrs));
	} else
		md_path(path, r.pick(attrs));
	// With a child holding the array, it may not go.
	if (keep_open && ucontains(path, "array_state") &&
	    (!umemcmp(v, "clear", 5) || !umemcmp(v, "inactive", 8) || !umemcmp(v, "readonly", 8)))
		v = "active";
	if (keep_open && ucontains(path, "level"))
		return;
	const long fd = uopen(path, O_WRONLY);
	if (fd < 0)
		return;
	const long got = note(sc(__NR_write, fd, (long)v, n), "md attribute", 0);
	if (got > n) {
		uprintf("blkfuzz: %s took %ld of %ld\n", path, got, n);
		faults++;
	}
	// The same open file written again: the member may have gone.
	if (r.one_in(4))
		note(sc(__NR_write, fd, (long)v, n), "md attribute again", 0);
	uclose(fd);
	static char shown[4096];
	if (r.one_in(4))
		uslurp(path, shown, sizeof(shown));
}

// I/O to the array through its own cache-free descriptor: each block
// written reads back as written, or the call fails.
int md_io(void *)
{
	long fd = uopen("/dev/md_d0", O_RDWR | O_DIRECT);
	if (fd < 0)
		return 1;
	alignas(4096) static u32 w[PAGE / 4], back[PAGE / 4];
	rng r = {0x10f00d};
	int wrong = 0;
	for (u32 k = 0; !*stop_word; k++) {
		const long long off = (long long)r.below(256) * PAGE;
		for (long i = 0; i < PAGE / 4; i++)
			w[i] = k * 0x10001u + (u32)i;
		if (pwrite(fd, w, PAGE, off) != PAGE)
			continue;
		if (pread(fd, back, PAGE, off) == PAGE && umemcmp(w, back, PAGE)) {
			if (wrong++ < 4)
				uprintf("blkfuzz: array block %ld read back otherwise\n", (long)off);
		}
	}
	uclose(fd);
	return wrong ? 2 : 0;
}

// A running mirror of ram0 and ram1 made through the ioctls.
bool make_mirror()
{
	md_array_info a = {};
	a.major_version = 0;
	a.minor_version = 90;
	a.level = 1;
	a.raid_disks = 2;
	a.state = 1;
	if (ioctl(md_fd, SET_ARRAY_INFO, (long)&a))
		return false;
	for (int i = 0; i < 2; i++) {
		md_disk_info d = {i, 1, i, i, 6};
		if (ioctl(md_fd, ADD_NEW_DISK, (long)&d))
			return false;
	}
	return ioctl(md_fd, RUN_ARRAY, 0) == 0;
}

void stop_all_arrays()
{
	for (int k = 0; k < 8; k++) {
		if (ioctl(md_fd, STOP_ARRAY, 0) != 0)
			break;
	}
	// A description without members stops as well.
	ioctl(md_fd, STOP_ARRAY, 0);
}

bool mdstat_clean()
{
	static char text[4096];
	if (uslurp("/bf_proc/mdstat", text, sizeof(text)) <= 0)
		return false;
	if (ucontains(text, "md_d0 :") || ucontains(text, "md0 :")) {
		uprintf("%s", text);
		return false;
	}
	return true;
}

// The calls the fuzzer once stopped or hung the kernel with, each with
// the answer it must get.
void test_found()
{
	group("calls that once stopped the kernel");
	// Partitions of no whole sector, before the disk or past it.
	static const struct {
		long long start, length;
	} ranges[] = {{1 << 20, 0}, {1 << 20, 511}, {-512, 4096}, {TDA_BYTES - 4096, 8192},
		      {0x7ffffffffffffe00LL, 0x1000}};
	for (auto &g : ranges)
		for (int twice = 0; twice < 2; twice++)
			CHECK_EQ(blkpg(tda_fd, 1, g.start, g.length, 3), -EINVAL);
	CHECK_EQ(blkpg(tda_fd, 2, 0, 0, 3), -ENXIO);

	md_fd = uopen("/dev/md_d0", O_RDWR);
	CHECK(md_fd >= 0);
	CHECK(make_mirror());
	char path[128];
	// The array's own device or partition as its member.
	const int self_minors[] = {0, 1, 7};
	md_path(path, "new_dev");
	for (int minor : self_minors) {
		md_disk_info d = {5, mdp_major, minor, -1, 0};
		CHECK_EQ(ioctl(md_fd, ADD_NEW_DISK, (long)&d), -EINVAL);
		CHECK_EQ(ioctl(md_fd, HOT_ADD_DISK, (long)mdp_major << 8 | minor), -EINVAL);
		char dev[16];
		fmt_path(dev, "", mdp_major);
		const int at = (int)ustrlen(dev);
		dev[at] = ':';
		fmt_path(dev + at + 1, "", minor);
		CHECK_EQ(write_str(path, dev), -EINVAL);
	}
	// Reads of a mirror whose every member failed end in an error.
	CHECK_EQ(ioctl(md_fd, SET_DISK_FAULTY, 1 << 8 | 0), 0);
	CHECK_EQ(ioctl(md_fd, SET_DISK_FAULTY, 1 << 8 | 1), 0);
	CHECK_EQ(ioctl(md_fd, BLKFLSBUF, 0), 0);
	CHECK(pread(md_fd, rbuf, PAGE, 0) < 0);
	CHECK_EQ(ioctl(md_fd, BLKRRPART, 0), -EIO);
	stop_all_arrays();
	// A member removed twice through one open file of its state.
	md_array_info a = {};
	a.minor_version = 90;
	a.level = 1;
	a.raid_disks = 2;
	CHECK_EQ(ioctl(md_fd, SET_ARRAY_INFO, (long)&a), 0);
	md_disk_info d = {0, 1, 2, -1, 0};
	CHECK_EQ(ioctl(md_fd, ADD_NEW_DISK, (long)&d), 0);
	md_path(path, "dev-ram2/state");
	const long st = uopen(path, O_WRONLY);
	CHECK(st >= 0);
	CHECK_EQ(sc(__NR_write, st, (long)"remove", 6), 6);
	CHECK_EQ(sc(__NR_write, st, (long)"remove", 6), -ENODEV);
	CHECK_EQ(sc(__NR_write, st, (long)"faulty", 6), -ENODEV);
	uclose(st);
	stop_all_arrays();
	CHECK(mdstat_clean());
	uclose(md_fd);
}

void test_md()
{
	group("md arrays through ioctls and attributes, by seed");
	md_fd = uopen("/dev/md_d0", O_RDWR);
	CHECK(md_fd >= 0);
	static const u32 seeds[] = {0xc001d00d, 0x8badf00d, 0xfeedface, 0x0ddba11, 0x1badb002, 0xabad1dea};
	for (u32 s : seeds) {
		rng r = {s};
		const unsigned long before = faults;
		// Made and stopped in every order, without I/O.
		for (int i = 0; i < 600; i++) {
			if (r.one_in(2))
				fuzz_md_ioctl(r, false);
			else
				fuzz_md_sysfs(r, false);
			if (r.one_in(40))
				make_mirror();
		}
		// Reshaped while a child writes and reads the array.
		stop_all_arrays();
		if (make_mirror()) {
			*stop_word = 0;
			const long io = spawn_child(md_io, nullptr);
			for (int i = 0; i < 300; i++) {
				if (r.one_in(2))
					fuzz_md_ioctl(r, true);
				else
					fuzz_md_sysfs(r, true);
			}
			// Writes to a suspended range wait, as asked, until it
			// is lifted: a start past its end lifts it.
			char path[128];
			md_path(path, "suspend_lo");
			write_str(path, "18446744073709551615");
			*stop_word = 1;
			const int code = child_exit_code(io);
			if (code != 0) {
				uprintf("blkfuzz: array I/O child: %d\n", code);
				faults++;
			}
		} else {
			uprintf("blkfuzz: no mirror after seed %x\n", s);
			faults++;
		}
		stop_all_arrays();
		CHECK_EQ(faults - before, 0);
		CHECK(mdstat_clean());
	}
	// A bitmap file attached goes with the array: its writers may come
	// back.
	for (long &f : files)
		if (f >= 0)
			uclose(f);
	uclose(md_fd);
}

} // namespace

int test_main(int, char **)
{
	setup();
	const int fds_before = open_fds();
	long slab_before = slab_bytes();
	// Shared with the children: set when they are to stop.
	stop_word = (volatile u32 *)sc(__NR_mmap2, 0, PAGE, PROT_RW, 0x21, -1, 0);
	CHECK(is_addr((long)stop_word));
	test_block_ioctls();
	test_partitions();
	test_scsi();
	test_unprivileged();
	test_blktrace();
	test_found();
	test_md();
	group("after the run");
	uprintf("blkfuzz: %lu calls, %lu faults\n", calls, faults);
	CHECK_EQ(faults, 0);
	CHECK(calls > 20000);
	for (int i = MEMBERS; i < NR_RAM; i++)
		CHECK_EQ(pattern_broken(ram_fd[i], i, RAM_BYTES), -1);
	CHECK_EQ(pattern_broken(tda_fd, 100, TDA_BYTES), -1);
	static char parts[4096];
	CHECK(uslurp("/bf_proc/partitions", parts, sizeof(parts)) > 0);
	CHECK(!ucontains(parts, "tda1") && !ucontains(parts, "md_d0p"));
	CHECK(mdstat_clean());
	sc(__NR_unlink, (long)"/bf_bitmap");
	long slab_after = slab_bytes();
	const int fds_after = open_fds();
	uprintf("blkfuzz: slab bytes %ld then %ld, descriptors %d then %d\n", slab_before, slab_after, fds_before,
		fds_after);
	CHECK_EQ(fds_after, fds_before);
	CHECK(slab_after - slab_before <= 128 * 1024);
	return 0;
}
