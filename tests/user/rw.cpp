// Reading and writing files on rootfs from a user process: positions and
// seeking (a position that does not fit the 32-bit call leaves the file
// where it was), positional and vector calls with their limits,
// truncation, fsync, fcntl on descriptors, directory listing, and file
// mappings: a shared mapping and read/write see each other, a private one
// keeps its copy, and a page past the end of the file is SIGBUS, also after
// the file was cut while mapped. Readahead and access advice, residency
// of mapped pages, the write checks, file times, the sync calls and the
// writeback tunables, and what they refuse.
#include "runtime/ulib.h"

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000, O_APPEND = 02000;
constexpr long PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_ANON = 0x20;
constexpr long F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4;

struct iovec {
	void *base;
	unsigned long len;
};

long sopen(const char *p, long flags, long mode = 0644) { return sc(__NR_open, (long)p, flags, mode); }
long sread(long fd, void *b, long n) { return sc(__NR_read, fd, (long)b, n); }
long swrite(long fd, const void *b, long n) { return sc(__NR_write, fd, (long)b, n); }
long sclose(long fd) { return sc(__NR_close, fd); }
long long llseek(long fd, long long off, int whence, long *err)
{
	long long res = -1;
	*err = sc(__NR__llseek, fd, (long)(off >> 32), (long)(off & 0xffffffff), (long)&res, whence);
	return res;
}
long pread(long fd, void *b, long n, long long pos)
{
	return sc(__NR_pread64, fd, (long)b, n, (long)(pos & 0xffffffff), (long)(pos >> 32));
}
long pwrite(long fd, const void *b, long n, long long pos)
{
	return sc(__NR_pwrite64, fd, (long)b, n, (long)(pos & 0xffffffff), (long)(pos >> 32));
}
long llseek_to(long fd, long long off)
{
	long err;
	long long res = llseek(fd, off, 0, &err);
	return err ? err : (long)res;
}
long mmap(long addr, long len, long prot, long flags, long fd, long pgoff = 0)
{
	return sc(__NR_mmap2, addr, len, prot, flags, fd, pgoff);
}

void test_positions(void)
{
	group("positions");
	long fd = sopen("/rw_a", O_RDWR | O_CREAT | O_TRUNC);
	CHECK(fd >= 0);
	CHECK_EQ(swrite(fd, "0123456789", 10), 10);
	CHECK_EQ(sc(__NR_lseek, fd, 0, 1), 10);
	CHECK_EQ(sc(__NR_lseek, fd, -4, 2), 6);
	char b[16] = {};
	CHECK_EQ(sread(fd, b, 16), 4);
	CHECK(umemcmp(b, "6789", 4) == 0);
	CHECK_EQ(sread(fd, b, 16), 0);
	CHECK_EQ(sc(__NR_lseek, fd, -11, 2), -EINVAL);
	CHECK_EQ(sc(__NR_lseek, fd, 0, 3), -EINVAL);
	CHECK_EQ(sc(__NR_lseek, fd, 0, 1), 10);

	// A position past 2 GiB: the 64-bit call reaches it, the 32-bit call
	// cannot report it and leaves the position alone.
	long err;
	CHECK_EQ(llseek(fd, 3LL << 30, 0, &err), 3LL << 30);
	CHECK_EQ(err, 0);
	CHECK_EQ(sc(__NR_lseek, fd, 1, 1), -EOVERFLOW);
	CHECK_EQ(llseek(fd, 0, 1, &err), 3LL << 30);
	CHECK_EQ(llseek(fd, -1, 0, &err), -1);
	CHECK_EQ(err, -EINVAL);

	// Positional calls leave the file position as it is.
	sc(__NR_lseek, fd, 2, 0);
	CHECK_EQ(pwrite(fd, "AB", 2, 8), 2);
	CHECK_EQ(pread(fd, b, 3, 7), 3);
	CHECK(umemcmp(b, "7AB", 3) == 0);
	CHECK_EQ(sc(__NR_lseek, fd, 0, 1), 2);
	CHECK_EQ(pread(999, b, 1, -1), -EINVAL); // before the descriptor is looked at
	// The end of the range must stay below 2^63, also when the low word's
	// carry is what reaches the sign; past the file's end a read is empty.
	const struct {
		long long pos;
		long n, want;
	} ranges[] = {
		{0x7fffffffffffffffLL, 1, -EINVAL},
		{0x7ffffffffffffff0LL, 0x10, -EINVAL},
		{0x7fffffff00000000LL + 0xfffffff0LL, 0x20, -EINVAL},
		{0x7ffffffffffffffeLL, 1, 0},
		{0x7fffffff00000000LL, 0x10, 0},
		{0xfffffff0LL, 0x10, 0}, // the carry into a high word of 0
	};
	for (const auto &r : ranges) {
		long got = pread(fd, b, r.n, r.pos);
		if (got != r.want)
			uprintf("  pread at %lx:%08lx, %ld bytes\n", (unsigned long)(r.pos >> 32), (unsigned long)r.pos, r.n);
		CHECK_EQ(got, r.want);
	}
	CHECK_EQ(pread(999, b, 1, 0), -EBADF);
	CHECK_EQ(sread(fd, (void *)0xbffffff0, 100), -EFAULT);
	CHECK_EQ(sread(fd, b, -1), -EFAULT);
	sclose(fd);

	// Appending writes go to the end whatever the position says.
	fd = sopen("/rw_a", O_WRONLY | O_APPEND);
	CHECK_EQ(sc(__NR_lseek, fd, 0, 0), 0);
	CHECK_EQ(swrite(fd, "Z", 1), 1);
	CHECK_EQ(sc(__NR_lseek, fd, 0, 1), 11);
	CHECK_EQ(sread(fd, b, 1), -EBADF);
	sclose(fd);
}

void test_vectors(void)
{
	group("vectors");
	long fd = sopen("/rw_v", O_RDWR | O_CREAT | O_TRUNC);
	char a[] = "abc", c[] = "defgh";
	iovec out[3] = {{a, 3}, {nullptr, 0}, {c, 5}};
	CHECK_EQ(sc(__NR_writev, fd, (long)out, 3), 8);
	CHECK_EQ(sc(__NR_writev, fd, (long)out, 0), 0);
	CHECK_EQ(sc(__NR_writev, fd, (long)out, 1025), -EINVAL);
	iovec neg[1] = {{a, 0x80000000UL}};
	CHECK_EQ(sc(__NR_writev, fd, (long)neg, 1), -EINVAL);
	iovec wraps[2] = {{nullptr, 0x7fffffff}, {nullptr, 2}};
	CHECK_EQ(sc(__NR_writev, fd, (long)wraps, 2), -EINVAL);
	iovec bad[1] = {{(void *)0xc0000000, 4}};
	CHECK_EQ(sc(__NR_writev, fd, (long)bad, 1), -EFAULT);
	CHECK_EQ(sc(__NR_writev, fd, 0xc0000000, 1), -EFAULT);

	sc(__NR_lseek, fd, 0, 0);
	char x[2], y[10];
	iovec in[2] = {{x, 2}, {y, 10}};
	// The file ends inside the second segment.
	CHECK_EQ(sc(__NR_readv, fd, (long)in, 2), 8);
	CHECK(umemcmp(x, "ab", 2) == 0 && umemcmp(y, "cdefgh", 6) == 0);
	CHECK_EQ(sc(__NR_readv, fd, (long)in, 2), 0);

	// A source that runs into an unmapped page where the file's next page
	// begins: the bytes before it are written, from one buffer or from a
	// vector's later segment.
	char *edge = page_before_hole();
	CHECK(edge != nullptr);
	if (edge) {
		umemset(edge, 'q', 4096);
		CHECK_EQ(sc(__NR_ftruncate, fd, 0), 0);
		// Within one page of the file, the copy that falls short counts
		// what it took: at most the 10 readable bytes of the second
		// segment (the copy may stop a few before the hole).
		iovec within[2] = {{a, 3}, {edge + 4096 - 10, 30}};
		CHECK_EQ(llseek_to(fd, 0), 0);
		long took = sc(__NR_writev, fd, (long)within, 2);
		CHECK(took > 3 && took <= 13);
		char got[16] = {};
		CHECK_EQ(pread(fd, got, 16, 0), took);
		CHECK(umemcmp(got, "abcqqqqqqqqqq", (unsigned long)took) == 0);
		CHECK_EQ(pwrite(fd, edge + 4096 - 100, 200, 4096 - 100), 100);
		CHECK_EQ(llseek_to(fd, 4096 - 13), 4096 - 13);
		iovec span[2] = {{a, 3}, {edge + 4096 - 10, 30}};
		CHECK_EQ(sc(__NR_writev, fd, (long)span, 2), 13);
		char back[16];
		CHECK_EQ(pread(fd, back, 16, 4096 - 16), 16);
		CHECK(umemcmp(back, "qqqabcqqqqqqqqqq", 16) == 0);
	}
	sclose(fd);
}

void test_truncate(void)
{
	group("truncate");
	long fd = sopen("/rw_t", O_RDWR | O_CREAT | O_TRUNC);
	char page[4096];
	umemset(page, 'q', sizeof(page));
	CHECK_EQ(swrite(fd, page, 4096), 4096);
	CHECK_EQ(sc(__NR_ftruncate, fd, 100), 0);
	CHECK_EQ(sc(__NR_lseek, fd, 0, 2), 100);
	// Growing again: the cut part comes back as zeros.
	CHECK_EQ(sc(__NR_ftruncate, fd, 8192), 0);
	char b[8];
	CHECK_EQ(pread(fd, b, 8, 100), 8);
	bool zeros = true;
	for (char ch : b)
		zeros = zeros && ch == 0;
	CHECK(zeros);
	CHECK_EQ(pread(fd, b, 1, 99), 1);
	CHECK_EQ(b[0], 'q');
	CHECK_EQ(sc(__NR_ftruncate, fd, -1), -EINVAL);
	CHECK_EQ(sc(__NR_fsync, fd), 0);
	CHECK_EQ(sc(__NR_fdatasync, fd), 0);
	sclose(fd);
	fd = sopen("/rw_t", O_RDONLY);
	CHECK_EQ(sc(__NR_ftruncate, fd, 10), -EINVAL);
	sclose(fd);
	CHECK_EQ(sc(__NR_truncate, (long)"/rw_t", 10), 0);
	CHECK_EQ(sc(__NR_truncate, (long)"/", 10), -EISDIR);
	CHECK_EQ(sc(__NR_truncate, (long)"/rw_none", 10), -ENOENT);
}

void test_fcntl(void)
{
	group("fcntl");
	long fd = sopen("/rw_a", O_RDWR);
	CHECK_EQ(sc(__NR_fcntl, fd, F_GETFD), 0);
	CHECK_EQ(sc(__NR_fcntl, fd, F_SETFD, 1), 0);
	CHECK_EQ(sc(__NR_fcntl, fd, F_GETFD), 1);
	long dup = sc(__NR_fcntl, fd, F_DUPFD, 20);
	CHECK_EQ(dup, 20);
	CHECK_EQ(sc(__NR_fcntl, dup, F_GETFD), 0); // the copy does not inherit it
	CHECK_EQ(sc(__NR_fcntl, fd, F_DUPFD, 100000), -EINVAL);
	// Only the status bits change; the access mode stays.
	CHECK_EQ(sc(__NR_fcntl, fd, F_SETFL, O_WRONLY | O_APPEND), 0);
	CHECK_EQ(sc(__NR_fcntl, fd, F_GETFL) & (O_APPEND | 3), O_APPEND | O_RDWR);
	CHECK_EQ(sc(__NR_fcntl, fd, 12345), -EINVAL);
	CHECK_EQ(sc(__NR_fcntl, 999, F_GETFD), -EBADF);
	// ioctl: close-on-exec by request, bytes left to read, unknown requests.
	CHECK_EQ(sc(__NR_ioctl, dup, 0x5451), 0);
	CHECK_EQ(sc(__NR_fcntl, dup, F_GETFD), 1);
	int avail = -1;
	sc(__NR_lseek, fd, 4, 0);
	CHECK_EQ(sc(__NR_ioctl, fd, 0x541B, (long)&avail), 0);
	CHECK_EQ(avail, 7);
	CHECK_EQ(sc(__NR_ioctl, fd, 0x5401, 0), -ENOTTY);
	sclose(fd);
	sclose(dup);
}

void test_getdents(void)
{
	group("getdents");
	CHECK_EQ(sc(__NR_mkdir, (long)"/rw_d", 0755), 0);
	const char *names[] = {"one", "two", "three"};
	for (const char *n : names) {
		char path[32] = "/rw_d/";
		umemcpy(path + 6, n, ustrlen(n) + 1);
		sclose(sopen(path, O_WRONLY | O_CREAT));
	}
	long fd = sopen("/rw_d", O_RDONLY | 0200000);
	char buf[512];
	long n = sc(__NR_getdents64, fd, (long)buf, sizeof(buf));
	CHECK(n > 0);
	int found = 0, entries = 0;
	long long last_off = 0;
	for (long off = 0; off < n;) {
		char *rec = buf + off;
		unsigned short reclen = *(unsigned short *)(rec + 16);
		const char *name = rec + 19;
		for (const char *want : names)
			if (!umemcmp(name, want, ustrlen(want) + 1))
				found++;
		CHECK(reclen % 8 == 0);
		CHECK_EQ((unsigned char)rec[18], ustrlen(name) <= 2 && name[0] == '.' ? 4 : 8);
		umemcpy(&last_off, rec + 8, 8);
		entries++;
		off += reclen;
	}
	CHECK_EQ(found, 3);
	CHECK_EQ(entries, 5);
	long err;
	CHECK_EQ(llseek(fd, 0, 1, &err), last_off);
	CHECK_EQ(sc(__NR_getdents64, fd, (long)buf, sizeof(buf)), 0);
	// Too small for the first record: -EINVAL, and the entry stays.
	llseek(fd, 0, 0, &err);
	CHECK_EQ(sc(__NR_getdents64, fd, (long)buf, 8), -EINVAL);
	CHECK(sc(__NR_getdents, fd, (long)buf, sizeof(buf)) > 0);
	sclose(fd);
	CHECK_EQ(sc(__NR_getdents64, 0, (long)buf, sizeof(buf)), -ENOTDIR);
}

int write_past_end(void *addr)
{
	*(volatile char *)addr = 1;
	return 0;
}

void test_mappings(void)
{
	group("mappings");
	long fd = sopen("/rw_m", O_RDWR | O_CREAT | O_TRUNC);
	char page[4096];
	umemset(page, 'm', sizeof(page));
	CHECK_EQ(swrite(fd, page, 4096), 4096);
	CHECK_EQ(swrite(fd, "tail", 4), 4);

	long shared = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	CHECK(is_addr(shared));
	char *s = (char *)shared;
	CHECK_EQ(s[0], 'm');
	CHECK(umemcmp(s + 4096, "tail", 4) == 0);
	CHECK_EQ(s[4100], 0); // the rest of the last page reads as zeros
	s[10] = 'S';
	char b[4];
	CHECK_EQ(pread(fd, b, 1, 10), 1);
	CHECK_EQ(b[0], 'S');
	CHECK_EQ(pwrite(fd, "W", 1, 20), 1);
	CHECK_EQ(s[20], 'W');
	CHECK_EQ(sc(__NR_msync, shared, 8192, 4), 0);

	long priv = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd);
	CHECK(is_addr(priv));
	char *p = (char *)priv;
	CHECK_EQ(p[10], 'S');
	p[30] = 'P'; // copied: the file does not see it
	CHECK_EQ(pread(fd, b, 1, 30), 1);
	CHECK_EQ(b[0], 'm');
	CHECK_EQ(s[30], 'm');
	CHECK_EQ(pwrite(fd, "X", 1, 31), 1);
	CHECK_EQ(p[31], 'm'); // the copy keeps what it had
	sc(__NR_munmap, priv, 4096);

	// The whole second page is inside the file; a third is past its end.
	long big = mmap(0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	CHECK(is_addr(big));
	int status = run_child(write_past_end, (void *)(big + 2 * 4096));
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 7);
	CHECK_EQ(run_child(write_past_end, (void *)(big + 4096 + 100)), 0);
	sc(__NR_munmap, big, 3 * 4096);

	// Access rules: a read-only file is not mapped for shared writing.
	long ro = sopen("/rw_m", O_RDONLY);
	CHECK_EQ(mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ro), -EACCES);
	long rp = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, ro);
	CHECK(is_addr(rp));
	sc(__NR_munmap, rp, 4096);
	long wo = sopen("/rw_m", O_WRONLY);
	CHECK_EQ(mmap(0, 4096, PROT_READ, MAP_PRIVATE, wo), -EACCES);
	CHECK_EQ(mmap(0, 4096, PROT_READ, MAP_SHARED, 999), -EBADF);
	long dir = sopen("/", O_RDONLY);
	CHECK_EQ(mmap(0, 4096, PROT_READ, MAP_SHARED, dir), -ENODEV);
	sclose(ro);
	sclose(wo);
	sclose(dir);
	// The mapping outlives the descriptor.
	sclose(fd);
	CHECK_EQ(s[20], 'W');
	sc(__NR_munmap, shared, 8192);
	(void)MAP_ANON;
}

int read_at(void *addr) { return *(volatile char *)addr; }

// A fault past the end of the file from a child: its wait status.
int touch_status(char *addr, bool write)
{
	return run_child(write ? write_past_end : read_at, addr);
}

bool killed_by_sigbus(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == 7; }

// Maps the file, touches page 2, cuts the file before it and touches it
// again: that last touch must be SIGBUS, not the old page.
int cut_under_own_mapping(void *arg)
{
	long fd = *(long *)arg;
	volatile char *m = (volatile char *)mmap(0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	if (!is_addr((long)m))
		return 2;
	if (m[2 * 4096] != 'c')
		return 3;
	if (sc(__NR_ftruncate, fd, 4096 + 100))
		return 4;
	return m[2 * 4096] == 'c' ? 5 : 6;
}

// Cutting a mapped file: pages past the new end leave every mapping (a
// later touch is SIGBUS, private copies included), the kept part stays, the
// cut part of the last page reads as zeros, and growing the file again
// shows zeros, not the old pages. Punching a hole through a shared mapping
// works where the file system can free a range.
void test_truncate_mapped(void)
{
	group("truncating mapped files");
	CHECK_EQ(sc(__NR_mkdir, (long)"/rw_tmpfs", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)"/rw_tmpfs", (long)"tmpfs", 0, (long)"size=1m"), 0);
	struct {
		const char *path;
		long punch; // MADV_REMOVE result
	} const cases[] = {
		{"/rw_cut", -ENOSYS},
		{"/rw_tmpfs/cut", 0},
	};
	for (const auto &c : cases) {
		long fd = sopen(c.path, O_RDWR | O_CREAT | O_TRUNC);
		CHECK(fd >= 0);
		char page[4096];
		for (const char *fill = "abcd"; *fill; fill++) {
			umemset(page, *fill, sizeof(page));
			CHECK_EQ(swrite(fd, page, 4096), 4096);
		}
		char *s = (char *)mmap(0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
		char *p = (char *)mmap(0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd);
		CHECK(is_addr((long)s) && is_addr((long)p));
		// Every page is mapped before the cut; page 2 of the private
		// mapping is a copy of its own.
		CHECK(s[0] == 'a' && s[4096] == 'b' && s[2 * 4096] == 'c' && s[3 * 4096] == 'd');
		p[2 * 4096] = 'P';
		CHECK_EQ(p[4096], 'b');

		CHECK(killed_by_sigbus(run_child(cut_under_own_mapping, &fd)));
		CHECK_EQ(sc(__NR_ftruncate, fd, 4096 + 100), 0); // already that size
		CHECK_EQ(s[0], 'a');
		CHECK_EQ(s[4096 + 99], 'b');
		CHECK_EQ(s[4096 + 100], 0); // the cut tail of the last page
		CHECK_EQ(p[4096 + 100], 0);
		CHECK(killed_by_sigbus(touch_status(s + 2 * 4096, false)));
		CHECK(killed_by_sigbus(touch_status(s + 3 * 4096, true)));
		CHECK(killed_by_sigbus(touch_status(p + 2 * 4096, false)));
		// A write into the kept part still reaches the file.
		s[50] = 'S';
		char b[8] = {};
		CHECK_EQ(pread(fd, b, 1, 50), 1);
		CHECK_EQ(b[0], 'S');

		// Grown again: the old pages are gone from the mappings too.
		CHECK_EQ(sc(__NR_ftruncate, fd, 4 * 4096), 0);
		CHECK_EQ(s[2 * 4096], 0);
		CHECK_EQ(s[3 * 4096 + 7], 0);
		CHECK_EQ(p[2 * 4096], 0);
		CHECK_EQ(run_child(write_past_end, s + 3 * 4096), 0);
		CHECK_EQ(pread(fd, b, 1, 3 * 4096), 1);
		CHECK_EQ(b[0], 1);

		// A hole punched through the shared mapping reads as zeros
		// through both the mapping and read.
		umemset(s + 4096, 'h', 4096);
		CHECK_EQ(sc(__NR_madvise, (long)s + 4096, 4096, 9 /* MADV_REMOVE */), c.punch);
		if (c.punch == 0) {
			CHECK_EQ(s[4096], 0);
			CHECK_EQ(pread(fd, b, 1, 4096 + 10), 1);
			CHECK_EQ(b[0], 0);
			CHECK_EQ(s[50], 'S');
		} else {
			CHECK_EQ(s[4096], 'h');
		}
		CHECK_EQ(sc(__NR_madvise, (long)p, 4096, 9), -EACCES); // private

		sc(__NR_munmap, (long)s, 4 * 4096);
		sc(__NR_munmap, (long)p, 4 * 4096);
		sclose(fd);
		CHECK_EQ(sc(__NR_unlink, (long)c.path), 0);
	}
	CHECK_EQ(sc(__NR_umount2, (long)"/rw_tmpfs", 0), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/rw_tmpfs"), 0);
}

long fadvise(long fd, long long off, long long len, long advice)
{
	return sc(__NR_fadvise64_64, fd, (long)(off & 0xffffffff), (long)(off >> 32), (long)(len & 0xffffffff),
		  (long)(len >> 32), advice);
}
long readahead(long fd, long long off, long count)
{
	return sc(__NR_readahead, fd, (long)(off & 0xffffffff), (long)(off >> 32), count);
}

// Readahead and access advice: their refusals, and advice to drop cached
// pages never losing data of memory-only files (their pages exist nowhere
// else), holes read ahead included.
void test_advice(void)
{
	group("readahead and advice");
	CHECK_EQ(sc(__NR_mkdir, (long)"/rw_adv", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)"/rw_adv", (long)"tmpfs", 0, (long)"size=1m"), 0);
	const char *const paths[] = {"/rw_advise", "/rw_adv/f"};
	for (const char *path : paths) {
		long fd = sopen(path, O_RDWR | O_CREAT | O_TRUNC);
		char page[4096];
		umemset(page, 'v', sizeof(page));
		CHECK_EQ(pwrite(fd, page, 4096, 0), 4096);
		CHECK_EQ(pwrite(fd, page, 4096, 3 * 4096), 4096); // pages 1-2 a hole
		for (long advice = 0; advice <= 5; advice++)
			CHECK_EQ(fadvise(fd, 0, 0, advice), 0);
		CHECK_EQ(readahead(fd, 0, 4 * 4096), 0);
		CHECK_EQ(fadvise(fd, 0, 1LL << 40, 3), 0);
		CHECK_EQ(fadvise(fd, 0, 0, 4), 0);
		CHECK_EQ(sc(__NR_fadvise64, fd, 4096, 0, 8192, 4), 0);
		char b[4096];
		CHECK_EQ(pread(fd, b, 4096, 0), 4096);
		CHECK(umemcmp(b, page, 4096) == 0);
		CHECK_EQ(pread(fd, b, 4096, 3 * 4096), 4096);
		CHECK(umemcmp(b, page, 4096) == 0);
		CHECK_EQ(pread(fd, b, 4096, 4096), 4096);
		CHECK(b[0] == 0 && b[4095] == 0);
		CHECK_EQ(fadvise(fd, 0, 0, 6), -EINVAL);
		CHECK_EQ(fadvise(fd, 0, -1, 0), -EINVAL);
		sclose(fd);
		long wo = sopen(path, O_WRONLY);
		CHECK_EQ(readahead(wo, 0, 4096), -EBADF);
		sclose(wo);
		CHECK_EQ(sc(__NR_unlink, (long)path), 0);
	}
	long fds[2];
	CHECK_EQ(sc(__NR_pipe, (long)fds), 0);
	CHECK_EQ(fadvise(fds[0], 0, 0, 0), -ESPIPE);
	CHECK_EQ(readahead(fds[0], 0, 4096), -EINVAL);
	sclose(fds[0]);
	sclose(fds[1]);
	CHECK_EQ(readahead(999, 0, 4096), -EBADF);
	CHECK_EQ(fadvise(999, 0, 0, 0), -EBADF);
	CHECK_EQ(sc(__NR_umount2, (long)"/rw_adv", 0), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/rw_adv"), 0);
}

long sync_file_range(long fd, long long off, long long len, long flags)
{
	return sc(__NR_sync_file_range, fd, (long)(off & 0xffffffff), (long)(off >> 32), (long)(len & 0xffffffff),
		  (long)(len >> 32), flags);
}

// Reads a sysctl file into buf (NUL-terminated); its length or an error.
long read_file(const char *path, char *buf, long size)
{
	long fd = sopen(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = sread(fd, buf, size - 1);
	sclose(fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

long write_file(const char *path, const char *text) { return uwrite_file(path, text, (long)ustrlen(text)); }

// The sync calls and their refusals; the writeback tunables in /proc/sys/vm
// (ranges, units, a read-only count of flusher threads); dropping clean
// caches keeps the data of memory-only files.
// A file mapping's pages are resident when the file's cache holds them,
// mapped in or not; read-ahead advice and a synchronous msync reach the
// file.
void test_residency(void)
{
	group("residency, advice and msync of file mappings");
	long fd = sopen("/rw_res", O_RDWR | O_CREAT | O_TRUNC);
	static char data[3 * 4096];
	umemset(data, 'r', sizeof(data));
	CHECK_EQ(swrite(fd, data, sizeof(data)), (long)sizeof(data));
	long m = mmap(0, 5 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd);
	CHECK(is_addr(m));
	if (!is_addr(m))
		return;
	unsigned char vec[5];
	// Nothing touched: the three cached pages, not the two past the end.
	CHECK_EQ(sc(__NR_mincore, m, 5 * 4096, (long)vec), 0);
	CHECK(vec[0] == 1 && vec[1] == 1 && vec[2] == 1 && vec[3] == 0 && vec[4] == 0);
	CHECK_EQ(((volatile char *)m)[4096], 'r');
	CHECK_EQ(sc(__NR_ftruncate, fd, 4096), 0);
	CHECK_EQ(sc(__NR_mincore, m, 5 * 4096, (long)vec), 0);
	CHECK(vec[0] == 1 && vec[1] == 0 && vec[2] == 0);
	// A hole read with read() comes into the cache like any page.
	CHECK_EQ(sc(__NR_ftruncate, fd, 4 * 4096), 0);
	char hole[8];
	CHECK_EQ(pread(fd, hole, 8, 2 * 4096 + 5), 8);
	CHECK(hole[0] == 0 && hole[7] == 0);
	CHECK_EQ(sc(__NR_mincore, m, 5 * 4096, (long)vec), 0);
	CHECK(vec[1] == 0 && vec[2] == 1 && vec[3] == 0);
	CHECK_EQ(sc(__NR_ftruncate, fd, 4096), 0);
	CHECK_EQ(sc(__NR_madvise, m, 5 * 4096, 3 /* MADV_WILLNEED */), 0);
	((volatile char *)m)[7] = 'd';
	CHECK_EQ(sc(__NR_msync, m, 5 * 4096, 4 /* MS_SYNC */), 0);
	CHECK_EQ(sc(__NR_msync, m, 4096, 1 | 4), -EINVAL);
	// A hole: -ENOMEM.
	CHECK_EQ(sc(__NR_munmap, m + 4 * 4096, 4096), 0);
	CHECK_EQ(sc(__NR_msync, m + 4 * 4096, 4096, 4), -ENOMEM);
	char b = 0;
	CHECK_EQ(pread(fd, &b, 1, 7), 1);
	CHECK_EQ(b, 'd');
	sc(__NR_munmap, m, 4 * 4096);
	sclose(fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/rw_res"), 0);
}

// File times: seconds through utime, microseconds through utimes, and
// utimensat's specials, a descriptor for a path, and who may set what.
void test_times(void)
{
	group("file times");
	constexpr long AT_FDCWD = -100, NOW = (1L << 30) - 1, OMIT = (1L << 30) - 2;
	long fd = sopen("/rw_t", O_RDWR | O_CREAT | O_TRUNC, 0666);
	CHECK(fd >= 0);
	stat64_rec st;
	auto times_are = [&](unsigned long as, unsigned long ans, unsigned long ms, unsigned long mns) {
		if (sc(__NR_fstat64, fd, (long)&st))
			return false;
		bool ok = st.times[0] == as && st.times[1] == ans && st.times[2] == ms && st.times[3] == mns;
		if (!ok)
			uprintf("  times %lu.%lu %lu.%lu\n", st.times[0], st.times[1], st.times[2], st.times[3]);
		return ok;
	};
	struct {
		long actime, modtime;
	} ub = {1000, 2000};
	CHECK_EQ(sc(__NR_utime, (long)"/rw_t", (long)&ub), 0);
	CHECK(times_are(1000, 0, 2000, 0));
	struct {
		long sec, usec;
	} tv[2] = {{3000, 5}, {4000, 999999}};
	CHECK_EQ(sc(__NR_utimes, (long)"/rw_t", (long)tv), 0);
	CHECK(times_are(3000, 5000, 4000, 999999000));
	tv[1].usec = 1000000;
	CHECK_EQ(sc(__NR_utimes, (long)"/rw_t", (long)tv), -EINVAL);
	CHECK_EQ(sc(__NR_futimesat, AT_FDCWD, (long)"/rw_t", (long)tv), -EINVAL);

	struct {
		long sec, nsec;
	} ts[2] = {{0, OMIT}, {5000, 7}};
	CHECK_EQ(sc(__NR_utimensat, AT_FDCWD, (long)"/rw_t", (long)ts, 0), 0);
	CHECK(times_are(3000, 5000, 5000, 7));
	ts[0] = {0, NOW};
	ts[1] = {0, OMIT};
	CHECK_EQ(sc(__NR_utimensat, AT_FDCWD, (long)"/rw_t", (long)ts, 0), 0);
	CHECK_EQ(sc(__NR_fstat64, fd, (long)&st), 0);
	CHECK(st.times[0] > 5000 && st.times[2] == 5000 && st.times[3] == 7);
	// The descriptor's own file.
	ts[0] = {6000, 0};
	ts[1] = {7000, 0};
	CHECK_EQ(sc(__NR_utimensat, fd, 0, (long)ts, 0), 0);
	CHECK(times_are(6000, 0, 7000, 0));
	CHECK_EQ(sc(__NR_utimensat, fd, 0, (long)ts, 0x100), -EINVAL);
	// A special ignores the seconds beside it, whatever they hold.
	ts[0] = {0x5a5a5a5a, NOW};
	ts[1] = {-1, OMIT};
	CHECK_EQ(sc(__NR_utimensat, AT_FDCWD, (long)"/rw_t", (long)ts, 0), 0);
	CHECK_EQ(sc(__NR_fstat64, fd, (long)&st), 0);
	CHECK(st.times[0] != 6000 && st.times[0] != 0x5a5a5a5a && st.times[2] == 7000 && st.times[3] == 0);
	// Both omitted: nothing to do, not even a lookup.
	ts[0] = {123, OMIT};
	ts[1] = {456, OMIT};
	CHECK_EQ(sc(__NR_utimensat, AT_FDCWD, (long)"/no/such", (long)ts, 0), 0);
	// Bad values, flags, addresses and paths.
	ts[0] = {1, 1000000000};
	CHECK_EQ(sc(__NR_utimensat, AT_FDCWD, (long)"/rw_t", (long)ts, 0), -EINVAL);
	ts[0] = ts[1] = {1, 0};
	CHECK_EQ(sc(__NR_utimensat, AT_FDCWD, (long)"/rw_t", (long)ts, 1), -EINVAL);
	CHECK_EQ(sc(__NR_utimensat, AT_FDCWD, (long)"/no/such", (long)ts, 0), -ENOENT);
	CHECK_EQ(sc(__NR_utimensat, AT_FDCWD, (long)"/rw_t", 0xc0000000, 0), -EFAULT);
	CHECK_EQ(sc(__NR_utime, (long)"/rw_t", 0xc0000000), -EFAULT);
	CHECK_EQ(sc(__NR_utimensat, 999, 0, (long)ts, 0), -EBADF);

	// Someone else may set "now" with write permission, but no given time.
	tv[1].usec = 0;
	CHECK_EQ(sc(__NR_chmod, (long)"/rw_t", 0666), 0);
	long pid = ufork();
	if (pid == 0) {
		if (sc(__NR_setuid32, 500))
			uexit(10);
		if (sc(__NR_utimes, (long)"/rw_t", 0))
			uexit(11);
		if (sc(__NR_utimes, (long)"/rw_t", (long)tv) != -EPERM)
			uexit(12);
		uexit(0);
	}
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(sc(__NR_chmod, (long)"/rw_t", 0644), 0);
	pid = ufork();
	if (pid == 0)
		uexit(sc(__NR_setuid32, 500) ? 10 : sc(__NR_utimes, (long)"/rw_t", 0) == -EACCES ? 0 : 11);
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	sclose(fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/rw_t"), 0);
}

// The *at forms of chmod and chown, the container calls that act on a
// link itself (and their switch), and fallocate's checks, which every file
// system here ends in -EOPNOTSUPP because none keeps blocks without data.
void test_attr_calls(void)
{
	group("attribute calls");
	constexpr long AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100;
	CHECK_EQ(sc(__NR_mkdir, (long)"/rw_at", 0755), 0);
	long dfd = sopen("/rw_at", O_RDONLY);
	long fd = sopen("/rw_at/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK(dfd >= 0 && fd >= 0);
	CHECK_EQ(sc(__NR_symlink, (long)"f", (long)"/rw_at/l"), 0);
	stat64_rec st, lst;
	auto mode_of = [&](const char *path, bool link) {
		stat64_rec r;
		return sc(link ? __NR_lstat64 : __NR_stat64, (long)path, (long)&r) ? -1L : (long)(r.st_mode & 07777);
	};

	CHECK_EQ(sc(__NR_fchmodat, dfd, (long)"f", 0600), 0);
	CHECK_EQ(mode_of("/rw_at/f", false), 0600);
	CHECK_EQ(sc(__NR_fchmodat, dfd, (long)"l", 0640), 0); // follows the link
	CHECK_EQ(mode_of("/rw_at/f", false), 0640);
	CHECK_EQ(sc(__NR_fchmodat, fd, (long)"f", 0600), -ENOTDIR);
	CHECK_EQ(sc(__NR_fchmodat, 999, (long)"f", 0600), -EBADF);
	CHECK_EQ(sc(__NR_fchmodat, AT_FDCWD, (long)"/rw_at/none", 0600), -ENOENT);

	CHECK_EQ(sc(__NR_fchownat, dfd, (long)"f", 7, 8, 0), 0);
	CHECK_EQ(sc(__NR_stat64, (long)"/rw_at/f", (long)&st), 0);
	CHECK(st.st_uid == 7 && st.st_gid == 8);
	CHECK_EQ(sc(__NR_fchownat, dfd, (long)"l", 9, -1, AT_SYMLINK_NOFOLLOW), 0);
	CHECK_EQ(sc(__NR_lstat64, (long)"/rw_at/l", (long)&lst), 0);
	CHECK_EQ(sc(__NR_stat64, (long)"/rw_at/f", (long)&st), 0);
	CHECK(lst.st_uid == 9 && st.st_uid == 7 && st.st_gid == 8);
	CHECK_EQ(sc(__NR_fchownat, dfd, (long)"f", 0, 0, 0x200), -EINVAL);

	// lchmod and lutime change the link, never its target.
	long target_mode = mode_of("/rw_at/f", false), link_mode = mode_of("/rw_at/l", true);
	CHECK_EQ(sc(__NR_lchmod, (long)"/rw_at/l", 0700), 0);
	CHECK_EQ(mode_of("/rw_at/l", true), 0700);
	CHECK_EQ(mode_of("/rw_at/f", false), target_mode);
	struct {
		long actime, modtime;
	} ub = {1111, 2222};
	CHECK_EQ(sc(__NR_utime, (long)"/rw_at/f", (long)&ub), 0);
	ub = {3333, 4444};
	CHECK_EQ(sc(__NR_lutime, (long)"/rw_at/l", (long)&ub), 0);
	CHECK_EQ(sc(__NR_lstat64, (long)"/rw_at/l", (long)&lst), 0);
	CHECK_EQ(sc(__NR_stat64, (long)"/rw_at/f", (long)&st), 0);
	CHECK(lst.times[0] == 3333 && lst.times[2] == 4444);
	CHECK(st.times[0] == 1111 && st.times[2] == 2222);
	CHECK_EQ(sc(__NR_lutime, (long)"/rw_at/l", 0xc0000000), -EFAULT);
	// Switched off, both answer as if they did not exist.
	CHECK_EQ(sc(__NR_mkdir, (long)"/rw_atp", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/rw_atp", (long)"proc", 0, 0), 0);
	CHECK_EQ(write_file("/rw_atp/sys/fs/lsyscall_enable", "0"), 1);
	CHECK_EQ(sc(__NR_lchmod, (long)"/rw_at/l", 0755), -ENOSYS);
	CHECK_EQ(sc(__NR_lutime, (long)"/rw_at/l", 0), -ENOSYS);
	CHECK_EQ(mode_of("/rw_at/l", true), 0700);
	CHECK_EQ(write_file("/rw_atp/sys/fs/lsyscall_enable", "1"), 1);
	CHECK_EQ(sc(__NR_lchmod, (long)"/rw_at/l", link_mode), 0);
	CHECK_EQ(sc(__NR_umount, (long)"/rw_atp"), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/rw_atp"), 0);

	// fallocate(fd, mode, offset, len): 64-bit offset and length, low word first.
	auto falloc = [](long f, long mode, long long off, long long len) {
		return sc(__NR_fallocate, f, mode, (long)off, (long)(off >> 32), (long)len, (long)(len >> 32));
	};
	long rfd = sopen("/rw_at/f", O_RDONLY);
	long fds[2];
	CHECK_EQ(sc(__NR_pipe, (long)fds), 0);
	long nul = sopen("/dev/null", O_WRONLY);
	const struct {
		long fd, mode;
		long long off, len;
		long want;
	} cases[] = {
		{fd, 0, -1, 10, -EINVAL},
		{fd, 0, 0, 0, -EINVAL},
		{fd, 0, 0, -5, -EINVAL},
		{fd, 2, 0, 10, -EOPNOTSUPP},	// a mode without the keep-size bit
		{999, 0, 0, 10, -EBADF},
		{rfd, 0, 0, 10, -EBADF},	// not open for writing
		{fds[1], 0, 0, 10, -ESPIPE},
		{nul, 0, 0, 10, nul < 0 ? -EBADF : -ENODEV},
		{fd, 0, 0x7fffffffffffffffLL, 10, -EFBIG}, // wraps
		{fd, 0, 1LL << 62, 10, -EFBIG},		   // past the largest file
		{fd, 0, 0, 4096, -EOPNOTSUPP},		   // no file system here keeps blocks
		{fd, 3, 0, 4096, -EOPNOTSUPP},		   // the mode reaches the file system
	};
	for (const auto &c : cases) {
		long got = falloc(c.fd, c.mode, c.off, c.len);
		if (got != c.want)
			uprintf("  fallocate(%ld, %ld, %lld, %lld)\n", c.fd, c.mode, c.off, c.len);
		CHECK_EQ(got, c.want);
	}
	sclose(nul);
	sclose(fds[0]);
	sclose(fds[1]);
	sclose(rfd);
	sclose(fd);
	sclose(dfd);
	CHECK_EQ(sc(__NR_unlink, (long)"/rw_at/l"), 0);
	CHECK_EQ(sc(__NR_unlink, (long)"/rw_at/f"), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/rw_at"), 0);
}

// The write checks and a write's source in a mapping of the page it
// writes.
void test_writes(void)
{
	group("writes");
	constexpr long O_LARGEFILE = 0100000;
	const long long small_max = 0x7fffffffLL;
	long fd = sopen("/rw_big", O_RDWR | O_CREAT | O_TRUNC);
	CHECK(fd >= 0);
	// Without O_LARGEFILE a write stops at 2 GiB - 1; one starting there
	// fails. With it the file grows past.
	long err;
	CHECK_EQ(llseek(fd, small_max - 9, 0, &err), small_max - 9);
	CHECK_EQ(swrite(fd, "abcdefghijklmnop", 16), 9);
	CHECK_EQ(swrite(fd, "x", 1), -EFBIG);
	CHECK_EQ(pwrite(fd, "x", 1, small_max + 5), -EFBIG);
	sclose(fd);
	fd = sopen("/rw_big", O_RDWR | O_LARGEFILE);
	CHECK_EQ(llseek(fd, small_max, 0, &err), small_max);
	CHECK_EQ(swrite(fd, "0123", 4), 4);
	CHECK_EQ(llseek(fd, 0, 2, &err), small_max + 4);
	sclose(fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/rw_big"), 0);

	// The source is the very page being written, not yet mapped in: the
	// write faults it in before it locks the page.
	fd = sopen("/rw_self", O_RDWR | O_CREAT | O_TRUNC);
	CHECK(fd >= 0);
	static char pattern[2 * 4096];
	for (int i = 0; i < 2 * 4096; i++)
		pattern[i] = (char)('a' + i % 23);
	CHECK_EQ(swrite(fd, pattern, 2 * 4096), 2 * 4096);
	long m = mmap(0, 2 * 4096, PROT_READ, MAP_SHARED, fd);
	CHECK(is_addr(m));
	if (is_addr(m)) {
		CHECK_EQ(pwrite(fd, (const void *)(m + 100), 4096, 0), 4096);
		char back[4096];
		CHECK_EQ(pread(fd, back, 4096, 0), 4096);
		CHECK(umemcmp(back, pattern + 100, 4096) == 0);
		sc(__NR_munmap, m, 2 * 4096);
	}
	sclose(fd);

	// Writing drops set-user-id and set-group-id (with group execute) for
	// a writer without the right to keep them; root keeps them.
	CHECK_EQ(sc(__NR_chmod, (long)"/rw_self", 06775), 0);
	fd = sopen("/rw_self", O_WRONLY);
	CHECK_EQ(swrite(fd, "k", 1), 1);
	stat64_rec st;
	CHECK_EQ(sc(__NR_fstat64, fd, (long)&st), 0);
	CHECK_EQ(st.st_mode & 07777, 06775u);
	long pid = ufork();
	if (pid == 0) {
		drop_capability(4 /* CAP_FSETID */);
		uexit(swrite(fd, "k", 1) == 1 ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(sc(__NR_fstat64, fd, (long)&st), 0);
	CHECK_EQ(st.st_mode & 07777, 0775u);
	sclose(fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/rw_self"), 0);
}

void test_sync(void)
{
	group("syncing and writeback tunables");
	CHECK_EQ(sc(__NR_sync), 0);
	long fd = sopen("/rw_sync", O_RDWR | O_CREAT | O_TRUNC);
	char page[4096];
	umemset(page, 's', sizeof(page));
	CHECK_EQ(swrite(fd, page, 4096), 4096);
	struct {
		long long off, len;
		long flags, result;
	} const ranges[] = {
		{0, 0, 7, 0},     {0, 4096, 2, 0},  {0, 0, 0, 0},       {0, 0, 8, -EINVAL}, {-1, 0, 2, -EINVAL},
		{4096, -8192, 2, -EINVAL}, {1LL << 44, 1, 7, 0}, {100, 1LL << 50, 7, 0},
	};
	for (const auto &r : ranges)
		CHECK_EQ(sync_file_range(fd, r.off, r.len, r.flags), r.result);
	CHECK_EQ(sync_file_range(999, 0, 0, 2), -EBADF);
	long fds[2];
	CHECK_EQ(sc(__NR_pipe, (long)fds), 0);
	CHECK_EQ(sync_file_range(fds[0], 0, 0, 2), -ESPIPE);
	sclose(fds[0]);
	sclose(fds[1]);

	CHECK_EQ(sc(__NR_mkdir, (long)"/rw_proc", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/rw_proc", (long)"proc", 0, 0), 0);
	char buf[64];
	CHECK(read_file("/rw_proc/sys/vm/dirty_ratio", buf, sizeof(buf)) > 0);
	CHECK(umemcmp(buf, "10\n", 4) == 0);
	CHECK(read_file("/rw_proc/sys/vm/dirty_background_ratio", buf, sizeof(buf)) > 0);
	CHECK(umemcmp(buf, "5\n", 3) == 0);
	// Kept in jiffies (5000 and 30000), shown in hundredths of a second
	// of the tick's true length (999848 ns): 5 s shows as 499.
	CHECK(read_file("/rw_proc/sys/vm/dirty_writeback_centisecs", buf, sizeof(buf)) > 0);
	CHECK(umemcmp(buf, "499\n", 5) == 0);
	CHECK(read_file("/rw_proc/sys/vm/dirty_expire_centisecs", buf, sizeof(buf)) > 0);
	CHECK(umemcmp(buf, "2999\n", 6) == 0);
	CHECK_EQ(write_file("/rw_proc/sys/vm/dirty_ratio", "20"), 2);
	CHECK(read_file("/rw_proc/sys/vm/dirty_ratio", buf, sizeof(buf)) > 0);
	CHECK(umemcmp(buf, "20\n", 4) == 0);
	CHECK_EQ(write_file("/rw_proc/sys/vm/dirty_ratio", "101"), -EINVAL);
	CHECK_EQ(write_file("/rw_proc/sys/vm/dirty_ratio", "10"), 2);
	CHECK(read_file("/rw_proc/sys/vm/nr_pdflush_threads", buf, sizeof(buf)) > 0);
	CHECK(buf[0] >= '2' && buf[0] <= '8' && buf[1] == '\n');
	CHECK_EQ(write_file("/rw_proc/sys/vm/nr_pdflush_threads", "3"), -EACCES);
	CHECK(read_file("/rw_proc/sys/vm/laptop_mode", buf, sizeof(buf)) > 0);
	CHECK(umemcmp(buf, "0\n", 3) == 0);

	// Clean caches dropped: the file's data is all still there.
	CHECK_EQ(sc(__NR_mkdir, (long)"/rw_dc", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)"/rw_dc", (long)"tmpfs", 0, (long)"size=1m"), 0);
	long tfd = sopen("/rw_dc/f", O_RDWR | O_CREAT | O_TRUNC);
	CHECK_EQ(pwrite(tfd, page, 4096, 8192), 4096);
	CHECK_EQ(write_file("/rw_proc/sys/vm/drop_caches", "3"), 1);
	char b[4096];
	CHECK_EQ(pread(fd, b, 4096, 0), 4096);
	CHECK(umemcmp(b, page, 4096) == 0);
	CHECK_EQ(pread(tfd, b, 4096, 8192), 4096);
	CHECK(umemcmp(b, page, 4096) == 0);
	sclose(tfd);
	sclose(fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/rw_sync"), 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/rw_dc", 0), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/rw_dc"), 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/rw_proc", 0), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/rw_proc"), 0);
}

} // namespace

// The file size limit from two processes at once, each with its own limit
// and file, as a load generator's workers do: a write that starts at the
// limit fails with -EFBIG and has its SIGXFSZ handled before the call
// returns; one that crosses it stops at the limit without the signal;
// ignored, the signal goes and the write still fails; by default it kills.
constexpr int SIG_XFSZ = 25;
constexpr long RLIM_FSIZE = 1, FSIZE_ROUNDS = 300;
volatile long xfsz_seen;
void on_xfsz(int) { xfsz_seen = xfsz_seen + 1; }
long set_fsize_limit(unsigned long limit)
{
	unsigned long rl[2] = {limit, ~0UL};
	return sc(__NR_setrlimit, RLIM_FSIZE, (long)rl);
}
long set_xfsz_action(unsigned long handler)
{
	uaction sa = {handler, 0, 0, {0, 0}};
	return sc(__NR_rt_sigaction, SIG_XFSZ, (long)&sa, 0, 8);
}
int fsize_writer(void *arg)
{
	const long id = (long)arg;
	char path[] = "/rw_fsize0";
	path[9] = (char)('0' + id);
	long fd = sopen(path, O_RDWR | O_CREAT | O_TRUNC);
	if (fd < 0 || set_xfsz_action((unsigned long)on_xfsz) != 0)
		return 64;
	int bad = 0;
	unsigned long limit = 0;
	for (long i = 0; i < FSIZE_ROUNDS; i++) {
		limit = 2 + (unsigned long)(i * 7919 + id * 104729) % 300000;
		if (set_fsize_limit(limit) != 0)
			return 65;
		const long before = xfsz_seen;
		if (pwrite(fd, "a", 1, limit - 1) != 1 || xfsz_seen != before)
			bad |= 1;
		if (pwrite(fd, "b", 1, limit) != -EFBIG || xfsz_seen != before + 1)
			bad |= 2;
		if (pwrite(fd, "cdef", 4, limit - 2) != 2 || xfsz_seen != before + 1)
			bad |= 4;
		if (sc(__NR_ftruncate, fd, 0) != 0)
			bad |= 8;
	}
	const long before = xfsz_seen;
	if (set_xfsz_action(1) != 0 || pwrite(fd, "b", 1, limit) != -EFBIG || xfsz_seen != before)
		bad |= 16;
	sclose(fd);
	sc(__NR_unlink, (long)path);
	return bad;
}
int write_at_limit_default(void *)
{
	long fd = sopen("/rw_fsize_dfl", O_RDWR | O_CREAT | O_TRUNC);
	if (fd < 0 || set_fsize_limit(4096) != 0)
		return 64;
	pwrite(fd, "x", 1, 4096);
	return 0;
}

void test_fsize_limit(void)
{
	group("file size limit, two writers");
	long pid[2];
	for (long w = 0; w < 2; w++)
		pid[w] = spawn_child(fsize_writer, (void *)w);
	for (long w = 0; w < 2; w++)
		CHECK_EQ(child_exit_code(pid[w]), 0);
	int status = run_child(write_at_limit_default, nullptr);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIG_XFSZ);
	sc(__NR_unlink, (long)"/rw_fsize_dfl");
}

int test_main(int, char **)
{
	test_positions();
	test_vectors();
	test_truncate();
	test_fcntl();
	test_getdents();
	test_mappings();
	test_truncate_mapped();
	test_advice();
	test_residency();
	test_writes();
	test_fsize_limit();
	test_times();
	test_attr_calls();
	test_sync();
	return 0;
}
