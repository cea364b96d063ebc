// Pipes, FIFOs, select and poll from user processes: data through a pipe
// and its capacity (16 pages, small writes merged into one), non-blocking
// ends, a writer that blocks until a reader makes room, end of file and
// SIGPIPE once one side is gone, FIFOs opened in every mode, and readiness
// with time-outs and signal masks through select, pselect6, poll and ppoll;
// copies that fault, plain transfers at a buffer's edges and the inode's
// times.
#include "runtime/ulib.h"
#include "runtime/sigmask_wait.h"

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_NONBLOCK = 04000;
constexpr long F_GETFL = 3, F_SETFL = 4;
constexpr short POLLIN = 1, POLLOUT = 4, POLLERR = 8, POLLHUP = 0x10, POLLNVAL = 0x20;

struct pollfd {
	int fd;
	short events, revents;
};
struct timeval {
	long sec, usec;
};
struct timespec {
	long sec, nsec;
};

long spipe(int fds[2]) { return sc(__NR_pipe, (long)fds); }
long sread(long fd, void *b, long n) { return sc(__NR_read, fd, (long)b, n); }
long swrite(long fd, const void *b, long n) { return sc(__NR_write, fd, (long)b, n); }
long sclose(long fd) { return sc(__NR_close, fd); }
void set_nonblock(long fd) { sc(__NR_fcntl, fd, F_SETFL, sc(__NR_fcntl, fd, F_GETFL) | O_NONBLOCK); }
long poll(pollfd *p, long n, long ms) { return sc(__NR_poll, (long)p, n, ms); }

long now_ms(void)
{
	timeval tv;
	sc(__NR_gettimeofday, (long)&tv, 0);
	return tv.sec * 1000 + tv.usec / 1000;
}

char page[4096];

// Fills the pipe without blocking; the bytes it took.
long fill(long wfd, long chunk)
{
	long total = 0;
	for (;;) {
		long n = swrite(wfd, page, chunk);
		if (n < 0)
			return n == -EAGAIN ? total : n;
		total += n;
	}
}

void test_basics(void)
{
	group("basics");
	int p[2];
	CHECK_EQ(spipe(p), 0);
	CHECK_EQ(swrite(p[1], "hello", 5), 5);
	char b[16];
	CHECK_EQ(sread(p[0], b, 16), 5);
	CHECK(umemcmp(b, "hello", 5) == 0);
	CHECK_EQ(sread(p[0], b, 0), 0);
	CHECK_EQ(swrite(p[0], "x", 1), -EBADF);
	CHECK_EQ(sread(p[1], b, 1), -EBADF);
	CHECK_EQ(sc(__NR_lseek, p[0], 0, 0), -ESPIPE);
	CHECK_EQ(sc(__NR_pread64, p[0], (long)b, 1, 0, 0), -ESPIPE);
	char st[96];
	CHECK_EQ(sc(__NR_fstat64, p[0], (long)st), 0);
	CHECK_EQ(*(unsigned *)(st + 16) & 0170777, 0010600u); // a FIFO, owner read and write
	CHECK_EQ(spipe((int *)0xc0000000), -EFAULT);

	// Bytes waiting, through the one request pipes know.
	for (int i = 0; i < 3; i++)
		swrite(p[1], page, 100);
	int avail = 0;
	CHECK_EQ(sc(__NR_ioctl, p[0], 0x541B, (long)&avail), 0);
	CHECK_EQ(avail, 300);
	CHECK_EQ(sc(__NR_ioctl, p[0], 0x5401, 0), -EINVAL);
	CHECK_EQ(sread(p[0], page, 4096), 300);

	// Non-blocking ends: nothing to read is -EAGAIN while a writer exists.
	set_nonblock(p[0]);
	CHECK_EQ(sread(p[0], b, 1), -EAGAIN);
	sclose(p[1]);
	CHECK_EQ(sread(p[0], b, 1), 0); // end of file
	sclose(p[0]);
}

// pipe2's flags land on both ends before the descriptors exist; a flag it
// does not know refuses the call without taking descriptors.
void test_pipe2(void)
{
	group("pipe2");
	constexpr long O_CLOEXEC = 02000000, F_GETFD = 1;
	int p[2];
	CHECK_EQ(sc(__NR_pipe2, (long)p, O_CLOEXEC | O_NONBLOCK), 0);
	for (int fd : p) {
		CHECK_EQ(sc(__NR_fcntl, fd, F_GETFD), 1);
		CHECK(sc(__NR_fcntl, fd, F_GETFL) & O_NONBLOCK);
	}
	char b[4];
	CHECK_EQ(sread(p[0], b, 1), -EAGAIN);
	CHECK_EQ(fill(p[1], 4096), 16 * 4096);
	sclose(p[0]);
	sclose(p[1]);
	CHECK_EQ(sc(__NR_pipe2, (long)p, 0), 0);
	CHECK_EQ(sc(__NR_fcntl, p[0], F_GETFD), 0);
	CHECK_EQ(sc(__NR_fcntl, p[1], F_GETFL) & O_NONBLOCK, 0);
	sclose(p[1]);
	sclose(p[0]);
	long lowest = p[0];
	CHECK_EQ(sc(__NR_pipe2, (long)p, 1), -EINVAL);
	CHECK_EQ(sc(__NR_pipe2, (long)p, O_CLOEXEC | 0100), -EINVAL);
	CHECK_EQ(sc(__NR_pipe2, 0xc0000000, O_CLOEXEC), -EFAULT);
	CHECK_EQ(sc(__NR_pipe2, (long)p, 0), 0); // nothing was left open by the refusals
	CHECK_EQ(p[0], lowest);
	sclose(p[0]);
	sclose(p[1]);
}

void test_capacity(void)
{
	group("capacity");
	int p[2];
	spipe(p);
	set_nonblock(p[1]);
	CHECK_EQ(fill(p[1], 4096), 16 * 4096);
	CHECK_EQ(swrite(p[1], "x", 1), -EAGAIN);
	// One page read makes room for one page.
	CHECK_EQ(sread(p[0], page, 4096), 4096);
	CHECK_EQ(fill(p[1], 4096), 4096);
	sclose(p[0]);
	sclose(p[1]);

	// Small writes merge into one buffer: 16 single bytes leave room for
	// 15 more pages.
	spipe(p);
	set_nonblock(p[1]);
	for (int i = 0; i < 16; i++)
		swrite(p[1], "b", 1);
	CHECK_EQ(fill(p[1], 4096), 15 * 4096);
	sclose(p[0]);
	sclose(p[1]);

	// 4097 bytes make a full buffer and a one-byte one: 14 pages remain.
	spipe(p);
	set_nonblock(p[1]);
	static char big[4097];
	CHECK_EQ(swrite(p[1], big, 4097), 4097);
	CHECK_EQ(fill(p[1], 4096), 14 * 4096);
	sclose(p[0]);
	sclose(p[1]);
}

struct iovec {
	const void *base;
	unsigned long len;
};

// A vector write is one write: with too little room it is refused whole,
// as a plain write of its total is, and when it fits it lands in order.
void test_vectors(void)
{
	group("vectors");
	int p[2];
	spipe(p);
	set_nonblock(p[1]);
	// Fifteen full pages and one of 4000 bytes: 96 bytes of room.
	for (int i = 0; i < 15; i++)
		CHECK_EQ(swrite(p[1], page, 4096), 4096);
	CHECK_EQ(swrite(p[1], page, 4000), 4000);
	static char a[50], b[100];
	umemset(a, 'a', sizeof(a));
	umemset(b, 'b', sizeof(b));
	iovec too_long[2] = {{a, 50}, {b, 100}};
	CHECK_EQ(sc(__NR_writev, p[1], (long)too_long, 2), -EAGAIN);
	CHECK_EQ(swrite(p[1], page, 150), -EAGAIN);
	iovec fits[2] = {{a, 50}, {b, 46}};
	CHECK_EQ(sc(__NR_writev, p[1], (long)fits, 2), 96);
	// One vector read takes it all back, across the buffers.
	static char head[16 * 4096 - 96], tail[200];
	iovec in[2] = {{head, sizeof(head)}, {tail, sizeof(tail)}};
	CHECK_EQ(sc(__NR_readv, p[0], (long)in, 2), 16 * 4096);
	CHECK(!umemcmp(tail, a, 50) && !umemcmp(tail + 50, b, 46));

	// Segments that straddle the buffers, with an empty one between: the
	// write moves exactly its total, and a read whose vector holds less
	// than the pipe stops at the vector's end, in order.
	static char x[3000], y[3000], out[3000];
	umemset(x, 'x', sizeof(x));
	umemset(y, 'y', sizeof(y));
	iovec split[3] = {{x, sizeof(x)}, {nullptr, 0}, {y, sizeof(y)}};
	CHECK_EQ(sc(__NR_writev, p[1], (long)split, 3), 6000);
	static char first[100];
	iovec short_in[3] = {{first, sizeof(first)}, {nullptr, 0}, {out, sizeof(out)}};
	CHECK_EQ(sc(__NR_readv, p[0], (long)short_in, 3), 3100);
	CHECK(!umemcmp(first, x, 100) && !umemcmp(out, x, 2900) && !umemcmp(out + 2900, y, 100));
	CHECK_EQ(sread(p[0], out, sizeof(out)), 2900);
	CHECK(!umemcmp(out, y, 2900));
	sclose(p[0]);
	sclose(p[1]);
}

int pipe_fds[2];

int blocked_writer(void *)
{
	sclose(pipe_fds[0]);
	// Blocks until the parent reads: the pipe is full.
	long n = swrite(pipe_fds[1], page, 4096);
	return n == 4096 ? 0 : 1;
}

int write_to_closed(void *)
{
	swrite(pipe_fds[1], "x", 1);
	return 0; // not reached: SIGPIPE ends the process
}

void test_blocking(void)
{
	group("blocking");
	spipe(pipe_fds);
	long wfd = pipe_fds[1];
	set_nonblock(wfd);
	CHECK_EQ(fill(wfd, 4096), 16 * 4096);
	sc(__NR_fcntl, wfd, F_SETFL, O_WRONLY);
	long pid = ufork();
	if (pid == 0)
		uexit(blocked_writer(nullptr));
	// The writer sleeps until a page is free; then it completes.
	pollfd w = {(int)wfd, POLLOUT, 0};
	CHECK_EQ(poll(&w, 1, 50), 0);
	CHECK_EQ(sread(pipe_fds[0], page, 4096), 4096);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	long total = 0, n;
	set_nonblock(pipe_fds[0]);
	while ((n = sread(pipe_fds[0], page, 4096)) > 0)
		total += n;
	CHECK_EQ(total, 16 * 4096);
	sclose(pipe_fds[0]);

	// No reader left: the writer gets SIGPIPE.
	status = run_child(write_to_closed, nullptr);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 13);
	pollfd e = {(int)wfd, POLLOUT, 0};
	CHECK_EQ(poll(&e, 1, 0), 1);
	CHECK_EQ(e.revents, POLLOUT | POLLERR);
	sclose(wfd);
}

void test_fifo(void)
{
	group("fifo");
	CHECK_EQ(sc(__NR_mknod, (long)"/pf", 0010644, 0), 0);
	// No reader: a non-blocking writer is refused; a reader is not.
	CHECK_EQ(sc(__NR_open, (long)"/pf", O_WRONLY | O_NONBLOCK), -ENXIO);
	long r = sc(__NR_open, (long)"/pf", O_RDONLY | O_NONBLOCK);
	CHECK(r >= 0);
	// Before any writer came there is no hang-up to report.
	pollfd pr = {(int)r, POLLIN, 0};
	CHECK_EQ(poll(&pr, 1, 0), 0);
	long w = sc(__NR_open, (long)"/pf", O_WRONLY | O_NONBLOCK);
	CHECK(w >= 0);
	CHECK_EQ(swrite(w, "fifo", 4), 4);
	char b[8];
	CHECK_EQ(sread(r, b, 8), 4);
	CHECK(umemcmp(b, "fifo", 4) == 0);
	sclose(w);
	CHECK_EQ(poll(&pr, 1, 0), 1);
	CHECK_EQ(pr.revents, POLLHUP);
	CHECK_EQ(sread(r, b, 8), 0);
	sclose(r);
	// Read-write opens never wait; the data is gone with the last close.
	long rw = sc(__NR_open, (long)"/pf", O_RDWR);
	CHECK_EQ(swrite(rw, "kept", 4), 4);
	sclose(rw);
	rw = sc(__NR_open, (long)"/pf", O_RDWR | O_NONBLOCK);
	CHECK_EQ(sread(rw, b, 8), -EAGAIN);
	sclose(rw);
}

long empty_fd;

// ppoll on the read end of an empty pipe, for check_wait_sigmask.
long ppoll_empty_pipe(const u64 *mask, long ms)
{
	pollfd fd = {(int)empty_fd, POLLIN, 0};
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	return sc(__NR_ppoll, (long)&fd, 1, ms < 0 ? 0 : (long)&ts, (long)mask, 8);
}

// pselect6 on the read end of an empty pipe, for check_wait_sigmask.
long pselect_empty_pipe(const u64 *mask, long ms)
{
	unsigned long rd[2] = {1UL << empty_fd, 0};
	unsigned long sig[2] = {(unsigned long)mask, 8};
	timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	return sc(__NR_pselect6, empty_fd + 1, (long)rd, 0, 0, ms < 0 ? 0 : (long)&ts, (long)sig);
}

void test_poll(void)
{
	group("poll");
	int p[2];
	spipe(p);
	pollfd fds[4] = {{p[0], POLLIN, 0}, {p[1], POLLOUT, 0}, {-1, POLLIN, 77}, {55, POLLIN, 0}};
	// The negative descriptor reports nothing and is not counted; the
	// closed one reports POLLNVAL and is.
	CHECK_EQ(poll(fds, 4, 0), 2);
	CHECK_EQ(fds[0].revents, 0);
	CHECK_EQ(fds[1].revents, POLLOUT);
	CHECK_EQ(fds[2].revents, 0);
	CHECK_EQ(fds[3].revents, POLLNVAL);
	long t0 = now_ms();
	CHECK_EQ(poll(fds, 1, 60), 0);
	long waited = now_ms() - t0;
	CHECK(waited >= 55 && waited < 2000);
	// ppoll's mask holds only while it waits.
	empty_fd = p[0];
	check_wait_sigmask(ppoll_empty_pipe);
	swrite(p[1], "x", 1);
	CHECK_EQ(poll(fds, 2, -1), 2);
	CHECK_EQ(fds[0].revents, POLLIN);
	CHECK_EQ(poll((pollfd *)0xc0000000, 1, 0), -EFAULT);
	CHECK_EQ(poll(fds, 100000, 0), -EINVAL);
	sclose(p[1]);
	CHECK_EQ(poll(fds, 1, 0), 1);
	CHECK_EQ(fds[0].revents, POLLIN | POLLHUP);
	sclose(p[0]);
}

void test_select(void)
{
	group("select");
	int p[2];
	spipe(p);
	unsigned long rd[2] = {1UL << p[0], 0}, wr[2] = {1UL << p[1], 0};
	timeval tv = {0, 0};
	CHECK_EQ(sc(__NR__newselect, p[1] + 1, (long)rd, (long)wr, 0, (long)&tv), 1);
	CHECK_EQ(rd[0], 0);
	CHECK_EQ(wr[0], 1UL << p[1]);

	// A time-out of 80 ms with nothing ready: 0 after waiting, and the
	// time left is written back.
	rd[0] = 1UL << p[0];
	tv = {0, 80000};
	long t0 = now_ms();
	CHECK_EQ(sc(__NR__newselect, p[0] + 1, (long)rd, 0, 0, (long)&tv), 0);
	long waited = now_ms() - t0;
	CHECK(waited >= 75 && waited < 2000);
	CHECK(tv.sec == 0 && tv.usec < 80000);
	// n = 0 just sleeps.
	tv = {0, 20000};
	CHECK_EQ(sc(__NR__newselect, 0, 0, 0, 0, (long)&tv), 0);

	swrite(p[1], "y", 1);
	rd[0] = 1UL << p[0];
	CHECK_EQ(sc(__NR__newselect, p[0] + 1, (long)rd, 0, 0, 0), 1);
	CHECK_EQ(rd[0], 1UL << p[0]);

	// A closed descriptor in a set: -EBADF before any waiting.
	rd[0] = 1UL << 30;
	tv = {5, 0};
	CHECK_EQ(sc(__NR__newselect, 31, (long)rd, 0, 0, (long)&tv), -EBADF);
	CHECK_EQ(sc(__NR__newselect, -1, 0, 0, 0, 0), -EINVAL);
	tv = {-1, 0};
	CHECK_EQ(sc(__NR__newselect, 0, 0, 0, 0, (long)&tv), -EINVAL);

	// pselect6: a mask of the wrong size is refused.
	sread(p[0], page, 1);
	rd[0] = 1UL << p[0];
	unsigned long mask[2] = {0, 0};
	unsigned long sig[2] = {(unsigned long)mask, 4};
	timespec ts = {0, 0};
	CHECK_EQ(sc(__NR_pselect6, p[0] + 1, (long)rd, 0, 0, (long)&ts, (long)sig), -EINVAL);
	sig[1] = 8;
	CHECK_EQ(sc(__NR_pselect6, p[0] + 1, (long)rd, 0, 0, (long)&ts, (long)sig), 0);
	// The {mask, size} block and the mask are read from the caller; the
	// time is checked before the mask.
	constexpr unsigned long OURS = 0, BAD = 0xc0000000;
	static const struct {
		unsigned long block_at, mask_at, size;
		long nsec, want;
	} blocks[] = {
		{BAD, OURS, 8, 0, -EFAULT},	// the block itself unreadable
		{OURS, BAD, 8, 0, -EFAULT},	// the mask unreadable
		{OURS, OURS, 16, 0, -EINVAL},	// a mask of 16 bytes
		{OURS, BAD, 8, -1, -EINVAL},	// the time is refused before the mask is read
		{OURS, 1, 4, 0, 0},		// no mask (1 stands for null): no size check
	};
	for (const auto &b : blocks) {
		unsigned long blk[2] = {b.mask_at == 1 ? 0 : b.mask_at == OURS ? (unsigned long)mask : b.mask_at, b.size};
		timespec t = {0, b.nsec};
		rd[0] = 1UL << p[0];
		CHECK_EQ(sc(__NR_pselect6, p[0] + 1, (long)rd, 0, 0, (long)&t,
			    (long)(b.block_at == OURS ? (unsigned long)blk : b.block_at)),
			 b.want);
	}
	// The time left comes back in nanoseconds, in whole milliseconds:
	// here 2 s less about the 80 ms until a child's write (the child may
	// start its nap a little before the wait begins).
	long writer = ufork();
	if (writer == 0) {
		timespec nap = {0, 80000000};
		sc(__NR_nanosleep, (long)&nap, 0);
		uexit(swrite(p[1], "w", 1) == 1 ? 0 : 1);
	}
	rd[0] = 1UL << p[0];
	timespec left = {2, 0};
	CHECK_EQ(sc(__NR_pselect6, p[0] + 1, (long)rd, 0, 0, (long)&left, (long)sig), 1);
	CHECK(left.sec == 1 && left.nsec >= 500000000 && left.nsec <= 960000000 && left.nsec % 1000000 == 0);
	int wstatus = -1;
	CHECK_EQ(uwait(writer, &wstatus), writer);
	CHECK_EQ(wstatus, 0);
	sread(p[0], page, 1);

	// A null time waits until something is ready: here a child's write
	// 80 ms later, on a pipe that was empty.
	long pid = ufork();
	if (pid == 0) {
		timespec nap = {0, 80000000};
		sc(__NR_nanosleep, (long)&nap, 0);
		uexit(swrite(p[1], "z", 1) == 1 ? 0 : 1);
	}
	rd[0] = 1UL << p[0];
	long t1 = now_ms();
	CHECK_EQ(sc(__NR_pselect6, p[0] + 1, (long)rd, 0, 0, 0, 0), 1);
	CHECK(now_ms() - t1 >= 75);
	CHECK_EQ(rd[0], 1UL << p[0]);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	sread(p[0], page, 1);

	// The mask it is given holds only while it waits.
	empty_fd = p[0];
	check_wait_sigmask(pselect_empty_pipe);
	sclose(p[0]);
	sclose(p[1]);
}

long avail_bytes(long fd)
{
	int avail = -1;
	sc(__NR_ioctl, fd, 0x541B, (long)&avail);
	return avail;
}

// A copy that faults moves nothing: a write queues no byte, neither into a
// new buffer nor merged into the newest, and a read leaves its bytes for the
// next one. The last byte lying in a hole fails the copy; a fresh page,
// of several bytes or of a single one, is faulted in on the way.
void test_copy_faults(void)
{
	group("copy faults");
	char *h = page_before_hole(), *fresh = page_before_hole(), *fresh1 = page_before_hole();
	CHECK(h && fresh && fresh1);
	if (!h || !fresh || !fresh1)
		return;
	int p[2];
	CHECK_EQ(spipe(p), 0);
	set_nonblock(p[0]);
	CHECK_EQ(swrite(p[1], h + 4095, 2), -EFAULT); // into an empty pipe
	CHECK_EQ(avail_bytes(p[0]), 0);
	CHECK_EQ(sread(p[0], page, 1), -EAGAIN);
	CHECK_EQ(swrite(p[1], "ab", 2), 2);
	CHECK_EQ(swrite(p[1], h + 4095, 2), -EFAULT); // merged into "ab"
	CHECK_EQ(avail_bytes(p[0]), 2);
	CHECK_EQ(sread(p[0], h + 4095, 2), -EFAULT);
	CHECK_EQ(avail_bytes(p[0]), 2);
	CHECK_EQ(swrite(p[1], h + 4096, 1), -EFAULT); // a single byte, in the hole
	CHECK_EQ(sread(p[0], h + 4096, 1), -EFAULT);
	CHECK_EQ(avail_bytes(p[0]), 2);
	CHECK_EQ(sread(p[0], fresh + 100, 2), 2);
	CHECK(fresh[100] == 'a' && fresh[101] == 'b');
	CHECK_EQ(swrite(p[1], h + 10, 1), 1); // a byte never written reads as zero
	CHECK_EQ(sread(p[0], page, 4096), 1);
	CHECK_EQ(page[0], 0);
	CHECK_EQ(swrite(p[1], "z", 1), 1);
	CHECK_EQ(sread(p[0], fresh1 + 5, 1), 1);
	CHECK(fresh1[5] == 'z');
	sclose(p[0]);
	sclose(p[1]);
}

// Plain reads and writes at a buffer's edges: a short write merges into
// the newest buffer when it fits there and opens a new one when it does
// not; a read takes part of a buffer and leaves the rest in order, and one
// read takes all it asks for across buffers. The bytes are a running
// pattern, so a byte lost, repeated or out of order shows. Then a reader
// asleep on an empty pipe is woken by a single byte, or by the last
// writer's close.
void test_plain_edges(void)
{
	group("plain edges");
	struct edge_case {
		const char *what;
		long writes[4], reads[4]; // sizes, up to the first 0
	};
	static const edge_case cases[] = {
		{"merged, read in parts", {2, 2, 1}, {1, 3, 10}},
		{"single bytes", {1, 1, 1}, {1, 1, 1}},
		{"a page and a byte, in one read", {4096, 1}, {4097}},
		{"a tail too long for its buffer", {4000, 200}, {4200}},
		{"part of a buffer, then the rest and the next", {4096, 1}, {3, 5000}},
		{"a read that asks for more than there is", {5}, {4096}},
	};
	static unsigned char pattern[8448], got[8448];
	for (unsigned i = 0; i < sizeof(pattern); i++)
		pattern[i] = (unsigned char)(i * 7 + i / 251);
	for (const edge_case &c : cases) {
		int p[2];
		CHECK_EQ(spipe(p), 0);
		set_nonblock(p[0]);
		long wrote = 0, read = 0;
		for (long n : c.writes) {
			if (!n)
				break;
			CHECK_EQ(swrite(p[1], pattern + wrote, n), n);
			wrote += n;
		}
		for (long n : c.reads) {
			if (!n)
				break;
			long want = n < wrote - read ? n : wrote - read;
			long r = sread(p[0], got + read, n);
			if (r != want)
				uprintf("  %s: read of %ld gave %ld, not %ld\n", c.what, n, r, want);
			CHECK_EQ(r, want);
			if (r > 0)
				read += r;
		}
		CHECK_EQ(read, wrote);
		CHECK(!umemcmp(got, pattern, (unsigned long)read));
		CHECK_EQ(sread(p[0], got, 1), -EAGAIN);
		sclose(p[0]);
		sclose(p[1]);
	}

	// A count over the largest transfer is cut down to it; one with the
	// sign bit set is refused, whatever the pipe holds.
	{
		int p[2];
		CHECK_EQ(spipe(p), 0);
		set_nonblock(p[0]);
		CHECK((unsigned long)got < 0x40000000UL); // the counts below stay in range
		CHECK_EQ(swrite(p[1], "abcde", 5), 5);
		CHECK_EQ(sread(p[0], got, (long)0x80000000UL), -EINVAL);
		CHECK_EQ(sread(p[0], got, 0x7ffff001L), 5);
		CHECK(!umemcmp(got, "abcde", 5));
		CHECK_EQ(sread(p[0], got, 0x7fffffffL), -EAGAIN);
		CHECK_EQ(swrite(p[1], got, (long)0xa0000000UL), -EINVAL);
		sclose(p[0]);
		sclose(p[1]);
	}

	// The sleeper wakes to the byte, or to end of file when the child held
	// the last write end and closes it instead.
	for (int last_writer = 0; last_writer < 2; last_writer++) {
		int p[2];
		CHECK_EQ(spipe(p), 0);
		long pid = ufork();
		if (pid == 0) {
			if (last_writer)
				sclose(p[0]);
			usleep_ms(50);
			uexit(last_writer ? sclose(p[1]) : swrite(p[1], "w", 1) == 1 ? 0 : 1);
		}
		if (last_writer)
			sclose(p[1]);
		char b[16] = {};
		CHECK_EQ(sread(p[0], b, sizeof(b)), last_writer ? 0 : 1);
		CHECK_EQ(b[0], last_writer ? 0 : 'w');
		int status = -1;
		CHECK_EQ(uwait(pid, &status), pid);
		CHECK_EQ(status, 0);
		sclose(p[0]);
		if (!last_writer)
			sclose(p[1]);
	}
}

// The times of a pipe's inode at the clock's resolution: (seconds,
// nanoseconds) of access, modification and change.
struct pipe_times {
	unsigned long long at, mt, ct;
};

pipe_times times_of(long fd)
{
	stat64_rec st;
	umemset(&st, 0, sizeof(st));
	sc(__NR_fstat64, fd, (long)&st);
	auto both = [&](int i) { return (unsigned long long)st.times[i] << 32 | st.times[i + 1]; };
	return {both(0), both(2), both(4)};
}

// A write that moved bytes sets the modification and change times, a read
// that moved bytes the access time; a failed or empty transfer and the
// other direction leave them. Each step waits for the clock to move first.
void test_times(void)
{
	group("times");
	int p[2];
	CHECK_EQ(spipe(p), 0);
	set_nonblock(p[0]);
	char *h = page_before_hole();
	pipe_times t0 = times_of(p[1]);
	usleep_ms(30);
	CHECK_EQ(swrite(p[1], "x", 1), 1);
	pipe_times t1 = times_of(p[1]);
	CHECK(t1.mt > t0.mt && t1.ct > t0.ct);
	CHECK(t1.mt == t1.ct && t1.at == t0.at);
	usleep_ms(30);
	CHECK_EQ(sread(p[0], page, 1), 1);
	pipe_times t2 = times_of(p[0]);
	CHECK(t2.at > t1.at && t2.mt == t1.mt && t2.ct == t1.ct);
	usleep_ms(30);
	CHECK_EQ(sread(p[0], page, 1), -EAGAIN);
	if (h)
		CHECK_EQ(swrite(p[1], h + 4095, 2), -EFAULT);
	pipe_times t3 = times_of(p[0]);
	CHECK(t3.at == t2.at && t3.mt == t2.mt && t3.ct == t2.ct);
	sclose(p[0]);
	sclose(p[1]);
}

} // namespace

int test_main(int, char **)
{
	test_basics();
	test_pipe2();
	test_capacity();
	test_vectors();
	test_blocking();
	test_fifo();
	test_poll();
	test_select();
	test_copy_faults();
	test_plain_edges();
	test_times();
	(void)O_RDWR;
	return 0;
}
