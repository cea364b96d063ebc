// Asynchronous I/O from user processes: the completion ring's header as
// mapped into the caller, reads and writes (single and vectored) completed
// into the ring and compared byte for byte, the event counter signalled per
// completion, a ring that admits no more requests than it has free slots,
// an event kept when its copy to the caller faults, contexts ended by
// io_destroy and by exit, and the errors of every call.
#include "runtime/ulib.h"
#include <kavix/mman.h>
#include <kavix/aio_abi.h>

namespace {

constexpr long O_RDWR = 2, O_WRONLY = 1, O_CREAT = 0100;
constexpr u16 PREAD = 0, PWRITE = 1, FSYNC = 2, PREADV = 7, PWRITEV = 8;

struct uiovec {
	void *base;
	unsigned long len;
};
struct utimespec {
	long sec, nsec;
};

long setup(unsigned n, unsigned long *ctx) { return sc(__NR_io_setup, n, (long)ctx); }
long submit(unsigned long ctx, long n, iocb **v) { return sc(__NR_io_submit, (long)ctx, n, (long)v); }
long getevents(unsigned long ctx, long min, long n, io_event *ev, utimespec *t = nullptr)
{
	return sc(__NR_io_getevents, (long)ctx, min, n, (long)ev, (long)t);
}
long destroy(unsigned long ctx) { return sc(__NR_io_destroy, (long)ctx); }

iocb make(u16 op, long fd, void *buf, unsigned long n, long long off, u64 data)
{
	iocb c = {};
	c.aio_data = data;
	c.aio_lio_opcode = op;
	c.aio_fildes = (u32)fd;
	c.aio_buf = (unsigned long)buf;
	c.aio_nbytes = n;
	c.aio_offset = off;
	return c;
}

char data[8192], back[8192];

void test_ring_and_io(void)
{
	group("ring and transfers");
	unsigned long ctx = 0;
	CHECK_EQ(setup(1, &ctx), 0);
	CHECK(ctx != 0);
	const aio_ring *r = (const aio_ring *)ctx;
	CHECK_EQ(r->id, ctx);
	CHECK_EQ(r->nr, 127);
	CHECK_EQ(r->magic, 0xa10a10a1);
	CHECK_EQ(r->header_length, 32);
	CHECK_EQ(r->compat_features, 1);
	CHECK_EQ(r->head, 0);
	CHECK_EQ(r->tail, 0);

	for (int i = 0; i < 8192; i++)
		data[i] = (char)(i * 13 + 1);
	long fd = sc(__NR_open, (long)"/aio-file", O_RDWR | O_CREAT, 0600);
	iocb w = make(PWRITE, fd, data, 5000, 100, 11);
	w.aio_key = 77; // the kernel writes 0 there
	iocb *list[3] = {&w};
	CHECK_EQ(submit(ctx, 1, list), 1);
	CHECK_EQ(w.aio_key, 0);
	iocb rd = make(PREAD, fd, back, 5000, 100, 12);
	list[0] = &rd;
	CHECK_EQ(submit(ctx, 1, list), 1);
	io_event ev[4];
	CHECK_EQ(getevents(ctx, 2, 4, ev), 2);
	CHECK_EQ(ev[0].data, 11);
	CHECK_EQ(ev[0].obj, (unsigned long)&w);
	CHECK_EQ(ev[0].res, 5000);
	CHECK_EQ(ev[1].data, 12);
	CHECK_EQ(ev[1].res, 5000);
	CHECK_EQ(umemcmp(back, data, 5000), 0);
	CHECK_EQ(r->head, 2);
	CHECK_EQ(r->tail, 2);

	// Vectored, across the segments; reads past the end are short.
	uiovec wv[2] = {{data, 3000}, {data + 6000, 2000}};
	iocb wvc = make(PWRITEV, fd, wv, 2, 8000, 21);
	umemset(back, 0, sizeof(back));
	uiovec rv[2] = {{back, 1000}, {back + 4000, 9000}};
	iocb rvc = make(PREADV, fd, rv, 2, 8000, 22);
	list[0] = &wvc;
	list[1] = &rvc;
	CHECK_EQ(submit(ctx, 2, list), 2);
	CHECK_EQ(getevents(ctx, 2, 2, ev), 2);
	CHECK_EQ(ev[0].res, 5000);
	CHECK_EQ(ev[1].res, 5000); // the file ends at 13000
	CHECK_EQ(umemcmp(back, data, 1000), 0);
	CHECK_EQ(umemcmp(back + 4000, data + 1000, 2000), 0);
	CHECK_EQ(umemcmp(back + 6000, data + 6000, 2000), 0);

	// Nothing waiting: 0 at once, with or without a zero time-out.
	utimespec zero = {0, 0};
	CHECK_EQ(getevents(ctx, 0, 4, ev), 0);
	CHECK_EQ(getevents(ctx, 1, 4, ev, &zero), 0);
	utimespec short_ = {0, 20000000};
	CHECK_EQ(getevents(ctx, 1, 4, ev, &short_), 0);

	// The event counter rises once per completion.
	long efd = sc(__NR_eventfd, 0);
	iocb e1 = make(PREAD, fd, back, 10, 0, 31), e2 = make(PREAD, fd, back, 10, 10, 32);
	e1.aio_flags = e2.aio_flags = 1;
	e1.aio_resfd = e2.aio_resfd = (u32)efd;
	list[0] = &e1;
	list[1] = &e2;
	CHECK_EQ(submit(ctx, 2, list), 2);
	u64 count = 0;
	CHECK_EQ(sc(__NR_read, efd, (long)&count, 8), 8);
	CHECK_EQ(count, 2);
	CHECK_EQ(getevents(ctx, 2, 2, ev), 2);
	// A completed request cannot be cancelled.
	io_event res;
	CHECK_EQ(sc(__NR_io_cancel, (long)ctx, (long)&e1, (long)&res), -EINVAL);
	sc(__NR_close, efd);
	sc(__NR_close, fd);
	CHECK_EQ(destroy(ctx), 0);
	CHECK_EQ(destroy(ctx), -EINVAL);
	CHECK_EQ(getevents(ctx, 0, 1, ev), -EINVAL);
}

void test_limits_and_faults(void)
{
	group("ring room and faults");
	unsigned long ctx = 0;
	CHECK_EQ(setup(1, &ctx), 0);
	long fd = sc(__NR_open, (long)"/aio-file", O_RDWR, 0);
	// Requests are admitted only while a completion slot is free.
	static iocb reqs[130];
	static iocb *list[130];
	for (int i = 0; i < 130; i++) {
		reqs[i] = make(PREAD, fd, back, 1, i, (u64)i);
		list[i] = &reqs[i];
	}
	CHECK_EQ(submit(ctx, 130, list), 126);
	CHECK_EQ(submit(ctx, 1, list), -EAGAIN);
	static io_event ev[130];
	// A copy that faults leaves the event in the ring.
	long a = sc(__NR_mmap2, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	sc(__NR_munmap, a, 4096);
	CHECK_EQ(getevents(ctx, 1, 1, (io_event *)a), -EFAULT);
	CHECK_EQ(getevents(ctx, 0, 130, ev), 126);
	CHECK_EQ(ev[0].data, 0);
	CHECK_EQ(ev[125].data, 125);
	CHECK_EQ(submit(ctx, 1, list), 1);
	CHECK_EQ(getevents(ctx, 1, 1, ev), 1);

	// Bad requests: the ones before still count.
	iocb bad_fd = make(PREAD, 999, back, 1, 0, 0);
	iocb *three[3] = {&reqs[0], &reqs[1], &bad_fd};
	CHECK_EQ(submit(ctx, 3, three), 2);
	CHECK_EQ(getevents(ctx, 2, 2, ev), 2);
	CHECK_EQ(submit(ctx, 1, &three[2]), -EBADF);
	CHECK_EQ(submit(ctx, 0, list), 0);
	CHECK_EQ(submit(ctx, -1, list), -EINVAL);
	static const struct {
		iocb c;
		long err;
	} cases[] = {
		{make(4, 0, back, 1, 0, 0), -EINVAL},
		{make(9, 0, back, 1, 0, 0), -EINVAL},
		{make(FSYNC, 0, back, 0, 0, 0), -EINVAL}, // no file here syncs asynchronously
		{make(PREAD, 0, (void *)0xc0000000, 16, 0, 0), -EFAULT},
	};
	for (const auto &t : cases) {
		iocb c = t.c;
		c.aio_fildes = (u32)fd;
		iocb *one = &c;
		CHECK_EQ(submit(ctx, 1, &one), t.err);
	}
	iocb res2 = make(PREAD, fd, back, 1, 0, 0);
	res2.aio_reserved2 = 1;
	iocb *one = &res2;
	CHECK_EQ(submit(ctx, 1, &one), -EINVAL);
	iocb big = make(PREAD, fd, back, 1, 0, 0);
	big.aio_nbytes = 1ULL << 32;
	one = &big;
	CHECK_EQ(submit(ctx, 1, &one), -EINVAL);
	long wo = sc(__NR_open, (long)"/aio-file", O_WRONLY, 0);
	iocb rd_wo = make(PREAD, wo, back, 1, 0, 0);
	one = &rd_wo;
	CHECK_EQ(submit(ctx, 1, &one), -EBADF);
	sc(__NR_close, wo);
	CHECK_EQ(submit(ctx, 1, (iocb **)0xc0000000), -EFAULT);
	CHECK_EQ(getevents(ctx, 2, 1, ev), -EINVAL);

	// A buffer that runs into a hole: the bytes before it count, as for
	// a short read or write, not the fault after them.
	char *edge = page_before_hole();
	CHECK(edge != nullptr);
	long sf = sc(__NR_open, (long)"/aio-short", O_RDWR | O_CREAT, 0600);
	umemcpy(edge, data, 4096);
	iocb short_w = make(PWRITE, sf, edge, 8192, 0, 61);
	one = &short_w;
	CHECK_EQ(submit(ctx, 1, &one), 1);
	CHECK_EQ(getevents(ctx, 1, 1, ev), 1);
	CHECK_EQ(ev[0].res, 4096);
	CHECK_EQ(sc(__NR_pwrite64, sf, (long)data, 8192, 4096, 0), 8192);
	umemset(edge, 0, 4096);
	iocb short_r = make(PREAD, sf, edge, 8192, 0, 62);
	one = &short_r;
	CHECK_EQ(submit(ctx, 1, &one), 1);
	CHECK_EQ(getevents(ctx, 1, 1, ev), 1);
	CHECK_EQ(ev[0].res, 4096);
	CHECK_EQ(umemcmp(edge, data, 4096), 0);
	sc(__NR_close, sf);
	sc(__NR_unlink, (long)"/aio-short");
	CHECK_EQ(getevents(ctx + 4096, 0, 1, ev), -EINVAL);
	CHECK_EQ(destroy(ctx), 0);

	unsigned long c2 = 5;
	CHECK_EQ(setup(1, &c2), -EINVAL);
	c2 = 0;
	CHECK_EQ(setup(0, &c2), -EINVAL);
	CHECK_EQ(setup(65537, &c2), -EAGAIN);
	CHECK_EQ(setup(1, (unsigned long *)0xc0000000), -EFAULT);

	// A context the process never destroys ends with its address space.
	long pid = ufork();
	if (pid == 0) {
		unsigned long cc = 0;
		if (setup(10, &cc))
			uexit(1);
		iocb c = make(PREAD, fd, back, 10, 0, 1);
		iocb *p = &c;
		uexit(submit(cc, 1, &p) == 1 ? 0 : 2);
	}
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	sc(__NR_close, fd);
	sc(__NR_unlink, (long)"/aio-file");
}

} // namespace

// A pipe through its asynchronous slots: a write and a vectored write go
// in whole, a read takes what the pipe holds (no more than was asked), and
// the ends refuse the other direction.
void test_pipes(void)
{
	group("pipes");
	unsigned long ctx = 0;
	CHECK_EQ(setup(4, &ctx), 0);
	int p[2];
	CHECK_EQ(sc(__NR_pipe, (long)p), 0);
	iocb w = make(PWRITE, p[1], (void *)"hello ", 6, 0, 41);
	uiovec wv[3] = {{(void *)"vec", 3}, {nullptr, 0}, {(void *)"tor", 3}};
	iocb wvc = make(PWRITEV, p[1], wv, 3, 0, 42);
	iocb *list[2] = {&w, &wvc};
	CHECK_EQ(submit(ctx, 2, list), 2);
	io_event ev[2];
	CHECK_EQ(getevents(ctx, 2, 2, ev), 2);
	CHECK(ev[0].data == 41 && ev[0].res == 6 && ev[1].data == 42 && ev[1].res == 6);
	char got[32] = {};
	iocb rd = make(PREAD, p[0], got, sizeof(got), 0, 43);
	list[0] = &rd;
	CHECK_EQ(submit(ctx, 1, list), 1);
	CHECK_EQ(getevents(ctx, 1, 1, ev), 1);
	CHECK(ev[0].data == 43 && ev[0].res == 12);
	CHECK_EQ(umemcmp(got, "hello vector", 12), 0);
	// readv through the same slot: across segments.
	CHECK_EQ(sc(__NR_write, p[1], (long)"abcdef", 6), 6);
	char x[2], y[8];
	uiovec rv[2] = {{x, 2}, {y, 8}};
	CHECK_EQ(sc(__NR_readv, p[0], (long)rv, 2), 6);
	CHECK(umemcmp(x, "ab", 2) == 0 && umemcmp(y, "cdef", 4) == 0);
	// The read end takes no writes and the write end no reads.
	iocb wrong = make(PWRITE, p[0], got, 1, 0, 44);
	list[0] = &wrong;
	CHECK_EQ(submit(ctx, 1, list), -EBADF);
	wrong = make(PREAD, p[1], got, 1, 0, 45);
	CHECK_EQ(submit(ctx, 1, list), -EBADF);
	sc(__NR_close, p[0]);
	sc(__NR_close, p[1]);
	CHECK_EQ(destroy(ctx), 0);
}

// A socket's protocol consumes the request's vector as it copies: each
// write still reports what it sent, and the reader gets exactly that.
void test_sockets(void)
{
	group("sockets");
	unsigned long ctx = 0;
	CHECK_EQ(setup(4, &ctx), 0);
	int s[2];
	long args[4] = {1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, (long)s};
	CHECK_EQ(sc(__NR_socketcall, 8 /* socketpair */, (long)args), 0);
	iocb w = make(PWRITE, s[0], (void *)"socket ", 7, 0, 51);
	uiovec wv[3] = {{(void *)"vec", 3}, {nullptr, 0}, {(void *)"tor", 3}};
	iocb wvc = make(PWRITEV, s[0], wv, 3, 0, 52);
	iocb *list[2] = {&w, &wvc};
	CHECK_EQ(submit(ctx, 2, list), 2);
	io_event ev[2];
	CHECK_EQ(getevents(ctx, 2, 2, ev), 2);
	CHECK(ev[0].data == 51 && ev[0].res == 7);
	CHECK(ev[1].data == 52 && ev[1].res == 6);
	char got[32] = {};
	CHECK_EQ(sc(__NR_read, s[1], (long)got, sizeof(got)), 13);
	CHECK_EQ(umemcmp(got, "socket vector", 13), 0);
	sc(__NR_close, s[0]);
	sc(__NR_close, s[1]);
	CHECK_EQ(destroy(ctx), 0);
}

int test_main(int, char **)
{
	test_ring_and_io();
	test_limits_and_faults();
	test_pipes();
	test_sockets();
	return 0;
}
