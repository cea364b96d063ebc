// splice, tee, vmsplice and sendfile from user processes: file pages moved
// into a pipe by reference (a later change to the file shows through the
// pipe), pipe data written into a file at an offset, buffers duplicated by
// tee without consuming them and kept from later writes, a splice back
// into the page it came from, which file systems take splices from a
// pipe, user memory spliced both ways, every transfer compared byte for
// byte, and the errors of bad descriptors, offsets, flags and vectors.
#include "runtime/ulib.h"

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000, O_NONBLOCK = 04000;
constexpr long F_GETFL = 3, F_SETFL = 4;
constexpr unsigned SPLICE_F_NONBLOCK = 2, SPLICE_F_GIFT = 8;

struct uiovec {
	const void *base;
	unsigned long len;
};

long spipe(int fds[2]) { return sc(__NR_pipe, (long)fds); }
long sread(long fd, void *b, long n) { return sc(__NR_read, fd, (long)b, n); }
long swrite(long fd, const void *b, long n) { return sc(__NR_write, fd, (long)b, n); }
long sclose(long fd) { return sc(__NR_close, fd); }
long sopen(const char *p, long flags) { return sc(__NR_open, (long)p, flags, 0600); }
long pread(long fd, void *b, long n, long long off)
{
	return sc(__NR_pread64, fd, (long)b, n, (long)(unsigned)off, (long)(off >> 32));
}
void set_nonblock(long fd) { sc(__NR_fcntl, fd, F_SETFL, sc(__NR_fcntl, fd, F_GETFL) | O_NONBLOCK); }
long splice(long in, long long *off_in, long out, long long *off_out, long len, unsigned flags = 0)
{
	return sc(__NR_splice, in, (long)off_in, out, (long)off_out, len, flags);
}
long tee(long in, long out, long len, unsigned flags = 0) { return sc(__NR_tee, in, out, len, flags); }
long vmsplice(long fd, const uiovec *iov, long n, unsigned flags = 0)
{
	return sc(__NR_vmsplice, fd, (long)iov, n, flags);
}

// The files live on tmpfs, which splices both ways; rootfs only into pipes.
constexpr const char *MNT = "/splice", *SRC = "/splice/src", *DST = "/splice/dst", *SETID = "/splice/setid";
constexpr const char *ROOTFS_FILE = "/splice-ram";

constexpr long SRC_LEN = 70000;
unsigned char pattern[SRC_LEN];
unsigned char got[SRC_LEN];

unsigned char byte_at(long i) { return (unsigned char)(i * 7 + (i >> 9)); }

// Reads exactly n bytes from a pipe.
long drain(long fd, unsigned char *b, long n)
{
	long total = 0;
	while (total < n) {
		long r = sread(fd, b + total, n - total);
		if (r <= 0)
			return r < 0 ? r : total;
		total += r;
	}
	return total;
}

void test_file_to_pipe(void)
{
	group("file to pipe");
	for (long i = 0; i < SRC_LEN; i++)
		pattern[i] = byte_at(i);
	long f = sopen(SRC, O_RDWR | O_CREAT | O_TRUNC);
	CHECK(f >= 0);
	CHECK_EQ(swrite(f, pattern, SRC_LEN), SRC_LEN);
	int p[2];
	spipe(p);
	// One pass fills at most the pipe's 16 pages.
	long long off = 100;
	long n = splice(f, &off, p[1], nullptr, SRC_LEN);
	CHECK_EQ(n, 16 * 4096 - 100);
	CHECK_EQ(off, 100 + n);
	CHECK_EQ(drain(p[0], got, n), n);
	CHECK_EQ(umemcmp(got, pattern + 100, n), 0);
	// The rest up to the end of the file, through the file's position.
	CHECK_EQ(sc(__NR_lseek, f, off, 0), off);
	n = splice(f, nullptr, p[1], nullptr, SRC_LEN);
	CHECK_EQ(n, SRC_LEN - off);
	CHECK_EQ(sc(__NR_lseek, f, 0, 1), SRC_LEN);
	CHECK_EQ(drain(p[0], got, n), n);
	CHECK_EQ(umemcmp(got, pattern + off, n), 0);
	// At and past the end: nothing.
	off = SRC_LEN;
	CHECK_EQ(splice(f, &off, p[1], nullptr, 10), 0);
	off = SRC_LEN + 5000;
	CHECK_EQ(splice(f, &off, p[1], nullptr, 10), 0);

	// The pipe holds the file's pages, not copies: a write to the file
	// before the pipe is read shows through.
	off = 0;
	CHECK_EQ(splice(f, &off, p[1], nullptr, 8), 8);
	CHECK_EQ(sc(__NR_pwrite64, f, (long)"ABCDEFGH", 8, 0, 0), 8);
	char b[8];
	CHECK_EQ(sread(p[0], b, 8), 8);
	CHECK_EQ(umemcmp(b, "ABCDEFGH", 8), 0);

	// A full pipe: a non-blocking splice returns at once.
	set_nonblock(p[1]);
	while (swrite(p[1], pattern, 4096) > 0) {
	}
	off = 0;
	CHECK_EQ(splice(f, &off, p[1], nullptr, 100, SPLICE_F_NONBLOCK), -EAGAIN);
	sclose(p[0]);
	sclose(p[1]);
	sclose(f);
}

void test_pipe_to_file(void)
{
	group("pipe to file");
	long f = sopen(DST, O_RDWR | O_CREAT | O_TRUNC);
	int p[2];
	spipe(p);
	CHECK_EQ(swrite(p[1], pattern, 10000), 10000);
	long long off = 5;
	CHECK_EQ(splice(p[0], nullptr, f, &off, 6000), 6000);
	CHECK_EQ(off, 6005);
	CHECK_EQ(sc(__NR_lseek, f, 0, 1), 0);
	// The rest at the file's position, which advances.
	CHECK_EQ(sc(__NR_lseek, f, 6005, 0), 6005);
	CHECK_EQ(splice(p[0], nullptr, f, nullptr, 20000), 4000);
	CHECK_EQ(sc(__NR_lseek, f, 0, 1), 10005);
	CHECK_EQ(pread(f, got, 6000, 5), 6000);
	CHECK_EQ(umemcmp(got, pattern, 6000), 0);
	CHECK_EQ(pread(f, got, 4000, 6005), 4000);
	CHECK_EQ(umemcmp(got, pattern + 6000, 4000), 0);
	// A round trip through a second pipe, across page boundaries.
	long g = sopen(SRC, O_RDONLY);
	int q[2];
	spipe(q);
	long long in = 3000, out = 20000;
	long moved = 0;
	while (moved < 50000) {
		long n = splice(g, &in, q[1], nullptr, 50000 - moved);
		CHECK(n > 0);
		if (n <= 0)
			break;
		CHECK_EQ(splice(q[0], nullptr, f, &out, n), n);
		moved += n;
	}
	CHECK_EQ(pread(f, got, 50000, 20000), 50000);
	CHECK_EQ(umemcmp(got + 5, pattern + 3005, 49995), 0); // its first 8 bytes were overwritten above
	// Empty pipe without writers: end of file.
	sclose(q[1]);
	CHECK_EQ(splice(q[0], nullptr, f, nullptr, 10), 0);
	sclose(q[0]);
	sclose(g);
	sclose(p[0]);
	sclose(p[1]);
	sclose(f);
}

// Splices four bytes into the file as the given user (0 keeps root and its
// CAP_FSETID): 0, or what failed.
int splice_as(long uid)
{
	if (uid && sc(__NR_setuid32, uid))
		return 1;
	long f = sopen(SETID, O_WRONLY);
	int p[2];
	if (f < 0 || spipe(p) || swrite(p[1], "data", 4) != 4)
		return 2;
	return splice(p[0], nullptr, f, nullptr, 4) == 4 ? 0 : 3;
}
int splice_as_user(void *) { return splice_as(1000); }
int splice_as_root(void *) { return splice_as(0); }

void test_setid_bits(void)
{
	group("set-id bits");
	// As a write would: a writer without CAP_FSETID takes set-user-id
	// off, and set-group-id where group execute marks it as such (not
	// where it marks mandatory locking).
	static const struct {
		unsigned mode;
		int (*writer)(void *);
		unsigned after;
	} cases[] = {
		{06777, splice_as_user, 0777},
		{04777, splice_as_user, 0777},
		{02667, splice_as_user, 02667},
		{06777, splice_as_root, 06777},
	};
	for (const auto &c : cases) {
		long f = sopen(SETID, O_WRONLY | O_CREAT | O_TRUNC);
		sclose(f);
		CHECK_EQ(sc(__NR_chmod, (long)SETID, c.mode), 0);
		CHECK_EQ(run_child(c.writer, nullptr), 0);
		stat64_rec st;
		CHECK_EQ(sc(__NR_stat64, (long)SETID, (long)&st), 0);
		if ((st.st_mode & 07777) != c.after)
			uprintf("  mode %x after the splice: %x\n", c.mode, st.st_mode & 07777);
		CHECK_EQ(st.st_mode & 07777, c.after);
		CHECK_EQ(st.st_size, 4);
	}
	CHECK_EQ(sc(__NR_unlink, (long)SETID), 0);
}

void test_splice_errors(void)
{
	group("splice errors");
	int p[2];
	spipe(p);
	long f = sopen(SRC, O_RDWR);
	long long off = 0;
	swrite(p[1], "x", 1);
	CHECK_EQ(splice(p[0], &off, f, nullptr, 1), -ESPIPE);
	CHECK_EQ(splice(f, nullptr, p[1], &off, 1), -ESPIPE);
	CHECK_EQ(splice(f, nullptr, f, nullptr, 1), -EINVAL);
	CHECK_EQ(splice(999, nullptr, p[1], nullptr, 1), -EBADF);
	CHECK_EQ(splice(f, nullptr, 999, nullptr, 1), -EBADF);
	CHECK_EQ(splice(p[1], nullptr, f, nullptr, 1), -EBADF); // the write end cannot be read
	CHECK_EQ(splice(f, nullptr, p[0], nullptr, 1), -EBADF);
	CHECK_EQ(splice(f, nullptr, p[1], (long long *)0xc0000000, 1), -ESPIPE);
	CHECK_EQ(splice(p[0], nullptr, f, (long long *)0xc0000000, 1), -EFAULT);
	CHECK_EQ(splice(f, nullptr, p[1], nullptr, 0), 0);
	long ro = sopen(SRC, O_RDONLY);
	CHECK_EQ(splice(p[0], nullptr, ro, nullptr, 1), -EBADF);
	sclose(ro);
	// sendfile needs a splice-read source and a sendpage target.
	CHECK_EQ(sc(__NR_sendfile, f, p[0], 0, 1), -EINVAL);
	CHECK_EQ(sc(__NR_sendfile, f, f, 0, 1), -EINVAL);
	CHECK_EQ(sc(__NR_sendfile, 999, f, 0, 1), -EBADF);
	CHECK_EQ(sc(__NR_sendfile64, f, 999, 0, 1), -EBADF);
	// Into a socket: from an offset (the file's position stays, the
	// offset moves on), then from the file's position.
	int sv[2];
	long args[4] = {1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, (long)sv};
	CHECK_EQ(sc(__NR_socketcall, 8 /* socketpair */, (long)args), 0);
	set_nonblock(sv[1]); // a transfer that failed must not hang the reads
	long long soff = 1000;
	CHECK_EQ(sc(__NR_sendfile64, sv[0], f, (long)&soff, 3000), 3000);
	CHECK_EQ(soff, 4000);
	CHECK_EQ(drain(sv[1], got, 3000), 3000);
	CHECK_EQ(umemcmp(got, pattern + 1000, 3000), 0);
	CHECK_EQ(sc(__NR_lseek, f, 0, 1), 0);
	CHECK_EQ(sc(__NR_lseek, f, SRC_LEN - 10, 0), SRC_LEN - 10);
	CHECK_EQ(sc(__NR_sendfile, sv[0], f, 0, 100), 10);
	CHECK_EQ(sc(__NR_lseek, f, 0, 1), SRC_LEN);
	CHECK_EQ(drain(sv[1], got, 10), 10);
	CHECK_EQ(umemcmp(got, pattern + SRC_LEN - 10, 10), 0);
	CHECK_EQ(sc(__NR_sendfile, sv[0], f, 0, 100), 0);
	sclose(sv[0]);
	sclose(sv[1]);
	sclose(f);
	sclose(p[0]);
	sclose(p[1]);
}

void test_tee(void)
{
	group("tee");
	int a[2], b[2];
	spipe(a);
	spipe(b);
	CHECK_EQ(swrite(a[1], pattern, 9000), 9000);
	CHECK_EQ(tee(a[0], b[1], 5000), 5000);
	CHECK_EQ(drain(b[0], got, 5000), 5000);
	CHECK_EQ(umemcmp(got, pattern, 5000), 0);
	// The input keeps everything.
	CHECK_EQ(drain(a[0], got, 9000), 9000);
	CHECK_EQ(umemcmp(got, pattern, 9000), 0);
	// A buffer both pipes hold takes no more writes of either: each reads
	// its own data after what the tee copied.
	CHECK_EQ(swrite(a[1], "AAAA", 4), 4);
	CHECK_EQ(tee(a[0], b[1], 4), 4);
	CHECK_EQ(swrite(a[1], "CCCC", 4), 4);
	CHECK_EQ(swrite(b[1], "BBBB", 4), 4);
	CHECK_EQ(drain(b[0], got, 8), 8);
	CHECK_EQ(umemcmp(got, "AAAABBBB", 8), 0);
	CHECK_EQ(drain(a[0], got, 8), 8);
	CHECK_EQ(umemcmp(got, "AAAACCCC", 8), 0);
	CHECK_EQ(tee(a[0], a[1], 10), -EINVAL);
	long f = sopen(SRC, O_RDWR);
	CHECK_EQ(tee(f, b[1], 10), -EINVAL);
	sclose(f);
	CHECK_EQ(tee(a[0], b[1], 10, SPLICE_F_NONBLOCK), -EAGAIN);
	sclose(a[1]);
	CHECK_EQ(tee(a[0], b[1], 10), 0);
	CHECK_EQ(tee(999, b[1], 10), -EBADF);
	sclose(a[0]);
	sclose(b[0]);
	sclose(b[1]);
}

// A splice from a file into a pipe and back into the same page of the
// file at another offset moves the bytes; rootfs (ramfs) takes no splice
// from a pipe, and the pipe keeps what it was offered.
void test_same_page_and_file_systems(void)
{
	group("same page and file systems");
	long f = sopen(SRC, O_RDWR | O_CREAT | O_TRUNC);
	CHECK_EQ(swrite(f, pattern, 4096), 4096);
	int p[2];
	spipe(p);
	long long in = 0, out = 1000;
	CHECK_EQ(splice(f, &in, p[1], nullptr, 100), 100);
	CHECK_EQ(splice(p[0], nullptr, f, &out, 100), 100);
	CHECK_EQ(pread(f, got, 4096, 0), 4096);
	CHECK_EQ(umemcmp(got + 1000, pattern, 100), 0);
	CHECK_EQ(umemcmp(got, pattern, 1000), 0);
	CHECK_EQ(umemcmp(got + 1100, pattern + 1100, 4096 - 1100), 0);
	sclose(f);

	long r = sopen(ROOTFS_FILE, O_RDWR | O_CREAT | O_TRUNC);
	CHECK_EQ(swrite(p[1], pattern, 300), 300);
	CHECK_EQ(splice(p[0], nullptr, r, nullptr, 300), -EINVAL);
	CHECK_EQ(drain(p[0], got, 300), 300);
	CHECK_EQ(umemcmp(got, pattern, 300), 0);
	CHECK_EQ(swrite(r, pattern, 300), 300);
	in = 0;
	CHECK_EQ(splice(r, &in, p[1], nullptr, 300), 300);
	CHECK_EQ(drain(p[0], got, 300), 300);
	CHECK_EQ(umemcmp(got, pattern, 300), 0);
	sclose(r);
	sc(__NR_unlink, (long)ROOTFS_FILE);
	sclose(p[0]);
	sclose(p[1]);
}

unsigned char gift[2 * 4096] __attribute__((aligned(4096)));

void test_vmsplice(void)
{
	group("vmsplice");
	int p[2];
	spipe(p);
	uiovec iov[2] = {{pattern + 10, 5000}, {pattern + 20000, 3000}};
	CHECK_EQ(vmsplice(p[1], iov, 2), 8000);
	CHECK_EQ(drain(p[0], got, 8000), 8000);
	CHECK_EQ(umemcmp(got, pattern + 10, 5000), 0);
	CHECK_EQ(umemcmp(got + 5000, pattern + 20000, 3000), 0);
	// Out to user memory through the read end.
	CHECK_EQ(swrite(p[1], pattern, 7000), 7000);
	umemset(got, 0, 8000);
	uiovec out[2] = {{got, 1000}, {got + 4000, 6000}};
	CHECK_EQ(vmsplice(p[0], out, 2), 7000);
	CHECK_EQ(umemcmp(got, pattern, 1000), 0);
	CHECK_EQ(umemcmp(got + 4000, pattern + 1000, 6000), 0);
	// Gifts must be whole pages.
	uiovec bad = {gift + 1, 4096};
	CHECK_EQ(vmsplice(p[1], &bad, 1, SPLICE_F_GIFT), -EINVAL);
	uiovec whole = {gift, 8192};
	umemcpy(gift, pattern, 8192);
	CHECK_EQ(vmsplice(p[1], &whole, 1, SPLICE_F_GIFT), 8192);
	CHECK_EQ(drain(p[0], got, 8192), 8192);
	CHECK_EQ(umemcmp(got, pattern, 8192), 0);
	CHECK_EQ(vmsplice(p[1], iov, 1025), -EINVAL);
	CHECK_EQ(vmsplice(p[1], iov, 0), 0);
	uiovec wild = {(void *)0xc0000000, 100};
	CHECK_EQ(vmsplice(p[1], &wild, 1), -EFAULT);
	CHECK_EQ(vmsplice(p[0], &wild, 1), -EFAULT);
	long f = sopen(SRC, O_RDONLY);
	CHECK_EQ(vmsplice(f, iov, 1), -EBADF);
	sclose(f);
	sclose(p[0]);
	sclose(p[1]);
	(void)O_WRONLY;
}

} // namespace

int test_main(int, char **)
{
	CHECK_EQ(sc(__NR_mkdir, (long)MNT, 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)MNT, (long)"tmpfs", 0, 0), 0);
	test_file_to_pipe();
	test_pipe_to_file();
	test_setid_bits();
	test_splice_errors();
	test_tee();
	test_same_page_and_file_systems();
	test_vmsplice();
	sc(__NR_unlink, (long)SRC);
	sc(__NR_unlink, (long)DST);
	CHECK_EQ(sc(__NR_umount2, (long)MNT, 0), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)MNT), 0);
	return 0;
}
