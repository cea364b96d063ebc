// A seeded fuzzer of asynchronous I/O and of the administrator's calls, run
// as init of its own initrd: io_submit's requests with random fields on
// files, pipes, sockets and a RAM disk opened for direct I/O, each event
// judged against a model of the data; swap areas with damaged headers and
// one used under memory pressure; kexec_load's segment tables (never
// entered, crash images in the region kept for them); process accounting's
// records; the log's reads; quota switched on and off on a tbfs image;
// sysfs, ustat, reboot and the obsolete calls. Callers without the right
// are refused, and at the end no context, area, image or memory is left.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <kavix/mman.h>
#include <kavix/aio_abi.h>

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000, O_NONBLOCK = 04000,
	       O_DIRECT = 040000, O_APPEND = 02000;
constexpr long F_SETFL = 4;
constexpr u16 PREAD = 0, PWRITE = 1, FSYNC = 2, FDSYNC = 3, PREADV = 7, PWRITEV = 8;
constexpr u32 FLAG_RESFD = 1;
constexpr long PAGE = 4096;
constexpr unsigned long BLKSSZGET = 0x1268, BLKFLSBUF = 0x1261, FIONREAD = 0x541b;
constexpr u32 NOBODY = 65534;

struct uiovec {
	void *base;
	unsigned long len;
};
struct utimespec {
	long sec, nsec;
};
struct kseg {
	const void *buf;
	unsigned long bufsz, mem, memsz;
};
static_assert(sizeof(kseg) == 16);

unsigned long calls;

long xc(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	calls++;
	return sc(nr, a, b, c, d, e, f);
}

long io_setup(unsigned n, unsigned long *ctx) { return xc(__NR_io_setup, n, (long)ctx); }
long io_submit(unsigned long ctx, long n, iocb **v) { return xc(__NR_io_submit, (long)ctx, n, (long)v); }
long io_getevents(unsigned long ctx, long min, long n, io_event *ev, utimespec *t = nullptr)
{
	return xc(__NR_io_getevents, (long)ctx, min, n, (long)ev, (long)t);
}
long io_destroy(unsigned long ctx) { return xc(__NR_io_destroy, (long)ctx); }
long submit_one(unsigned long ctx, iocb *c) { return io_submit(ctx, 1, &c); }

iocb make(u16 op, long fd, const void *buf, unsigned long long n, long long off, u64 data)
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

long proc_number(const char *path)
{
	static char text[256];
	if (uslurp(path, text, sizeof(text)) <= 0)
		return -1;
	long v = 0;
	for (char *p = text; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}
long aio_nr() { return proc_number("/proc/sys/fs/aio-nr"); }

long mem_free_kb()
{
	static char text[4096];
	return uslurp("/proc/meminfo", text, sizeof(text)) <= 0 ? -1 : unumber_after(text, "MemFree:");
}

// Free memory with this program's own resident pages counted as free: its
// buffers fill in as it goes, and they are not what a call left behind.
long mem_free_but_mine_kb()
{
	static char text[256];
	if (uslurp("/proc/self/statm", text, sizeof(text)) <= 0)
		return -1;
	const char *p = text;
	while (*p && *p != ' ')
		p++;
	long resident = 0;
	for (p++; *p >= '0' && *p <= '9'; p++)
		resident = resident * 10 + (*p - '0');
	return mem_free_kb() + resident * (PAGE / 1024);
}
// Counted settled: unused dentries and inodes are reclaimable, and CPU
// slabs count as full.
long slab_bytes()
{
	if (!uslab_settle("/proc/sys/vm/drop_caches", "/sys/slab"))
		return -1;
	return uslab_bytes("/proc/slabinfo");
}

// Runs fn as a child that drops to nobody first; its exit code.
int as_nobody(int (*fn)(void *))
{
	long pid = ufork();
	if (pid == 0) {
		if (sc(__NR_setresgid32, NOBODY, NOBODY, NOBODY) || sc(__NR_setresuid32, NOBODY, NOBODY, NOBODY))
			uexit(100);
		uexit(fn(nullptr));
	}
	int status = -1;
	if (uwait(pid, &status) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

long mapped(long bytes)
{
	return sc(__NR_mmap2, 0, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

// A user address that no access may touch: a page kept without access
// (an unmapped one would soon hold some later mapping).
char *hole_address()
{
	static long a;
	if (!a) {
		a = mapped(PAGE);
		sc(__NR_mprotect, a, PAGE, PROT_NONE);
	}
	return (char *)a;
}

// A page whose successor cannot be touched, for copies that run into it.
u8 *page_before_guard()
{
	long a = mapped(2 * PAGE);
	if (!is_addr(a) || sc(__NR_mprotect, a + PAGE, PAGE, PROT_NONE))
		return nullptr;
	return (u8 *)a;
}

// ---- asynchronous I/O -------------------------------------------------------------------------------------

constexpr long FILE_MAX = 96 * 1024;
u8 model[FILE_MAX + 16384];
long model_size;
u8 rbuf[40000], scratch[FILE_MAX + 16384];
u8 *buf_end_hole; // a page whose successor cannot be touched
bool hole_taken;  // by a request of the batch being made

void test_aio_calls()
{
	group("aio: the calls' errors");
	unsigned long ctx = 0;
	long max_nr = proc_number("/proc/sys/fs/aio-max-nr");
	CHECK(max_nr > 0);
	static const struct {
		unsigned n;
		unsigned long initial;
		bool bad_ptr;
		long err;
	} setups[] = {
		{0, 0, false, -EINVAL},
		{1, 5, false, -EINVAL},
		{1, 0, true, -EFAULT},
		{0xffffffffU, 0, false, -EINVAL}, // a ring near the address space's size
		{0x80000000U, 0, false, -EINVAL},
		{0x10001U, 0, false, -EAGAIN},
	};
	for (const auto &t : setups) {
		ctx = t.initial;
		CHECK_EQ(io_setup(t.n, t.bad_ptr ? (unsigned long *)hole_address() : &ctx), t.err);
		CHECK_EQ(ctx, t.initial);
	}
	CHECK_EQ(io_setup(1, (unsigned long *)0xc0000000UL), -EFAULT);
	CHECK_EQ(io_setup((unsigned)max_nr + 1, &ctx), -EAGAIN);
	CHECK_EQ(aio_nr(), 0);
	// A context pointer that can be read but not written: nothing stays.
	long ro = sc(__NR_mmap2, 0, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_EQ(io_setup(8, (unsigned long *)ro), -EFAULT);
	sc(__NR_munmap, ro, PAGE);
	CHECK_EQ(aio_nr(), 0);

	// The system maximum counts all contexts together.
	char lower[] = "300\n";
	long fd = sc(__NR_open, (long)"/proc/sys/fs/aio-max-nr", O_WRONLY, 0);
	CHECK_EQ(sc(__NR_write, fd, (long)lower, 4), 4);
	unsigned long a = 0, b = 0;
	CHECK_EQ(io_setup(200, &a), 0);
	long held = aio_nr();
	CHECK(held >= 200 && held <= 300);
	CHECK_EQ(io_setup(200, &b), -EAGAIN);
	CHECK_EQ(io_destroy(a), 0);
	CHECK_EQ(aio_nr(), 0);
	CHECK_EQ(io_setup(200, &b), 0);
	CHECK_EQ(io_destroy(b), 0);
	char restore[24];
	int k = 0;
	char digits[16];
	int d = 0;
	for (long v = max_nr; v; v /= 10)
		digits[d++] = (char)('0' + v % 10);
	while (d)
		restore[k++] = digits[--d];
	restore[k++] = '\n';
	CHECK_EQ(sc(__NR_write, fd, (long)restore, k), k);
	sc(__NR_close, fd);
	CHECK_EQ(proc_number("/proc/sys/fs/aio-max-nr"), max_nr);

	ctx = 0;
	CHECK_EQ(io_setup(4, &ctx), 0);
	io_event ev[8];
	iocb c = make(PREAD, 0, rbuf, 1, 0, 0);
	iocb *one = &c;
	CHECK_EQ(io_submit(ctx, -1, &one), -EINVAL);
	CHECK_EQ(io_submit(ctx, (long)0x80000000UL, &one), -EINVAL);
	CHECK_EQ(io_submit(ctx, 0, &one), 0);
	CHECK_EQ(io_submit(ctx, 0, nullptr), 0);
	CHECK_EQ(io_submit(ctx, 1, (iocb **)hole_address()), -EFAULT);
	iocb *unmapped = (iocb *)hole_address();
	CHECK_EQ(io_submit(ctx, 1, &unmapped), -EFAULT);
	CHECK_EQ(io_submit(ctx + PAGE, 1, &one), -EINVAL);
	CHECK_EQ(io_submit(0, 1, &one), -EINVAL);
	CHECK_EQ(io_getevents(ctx, 2, 1, ev), -EINVAL);
	CHECK_EQ(io_getevents(ctx, -1, 1, ev), -EINVAL);
	CHECK_EQ(io_getevents(ctx, 0, -1, ev), -EINVAL);
	CHECK_EQ(io_getevents(ctx, 0, 8, ev), 0);
	CHECK_EQ(io_getevents(0, 0, 8, ev), -EINVAL);
	utimespec zero = {0, 0};
	CHECK_EQ(io_getevents(ctx, 1, 8, ev, &zero), 0);
	CHECK_EQ(io_getevents(ctx, 1, 8, ev, (utimespec *)hole_address()), -EFAULT);
	utimespec tiny = {0, 1};
	CHECK_EQ(io_getevents(ctx, 1, 8, ev, &tiny), 0);
	// Time-outs outside the usual form are not refused: they name the
	// moment they add up to. One at or before the call's start ends the
	// wait at once; one ahead (a second's worth of nanoseconds, or half a
	// second left after negative ones) lasts that long and no longer. An
	// alarm ends a child that waits on; the parent times each wait.
	static const struct {
		utimespec t;
		long min_ms, max_ms;
	} odd_times[] = {
		{{-1, 0}, 0, 500},
		{{(long)0x80000000UL, 0}, 0, 500},
		{{0, -1}, 0, 500},
		{{-5, -5}, 0, 500},
		{{0, -1000000}, 0, 500},
		{{0, (long)0x80000000UL}, 0, 500},
		{{1, -1000000000}, 0, 500},
		{{1, -999999999}, 0, 500}, // one nanosecond: one tick
		{{0, 1000000000}, 900, 2000},
		{{2, -1500000000}, 400, 1500},
	};
	for (const auto &ot : odd_times) {
		static utimespec t;
		t = ot.t;
		long pid = ufork();
		if (pid == 0) {
			// The context is the parent's alone: the child makes its own.
			unsigned long own = 0;
			if (io_setup(1, &own))
				uexit(3);
			sc(__NR_alarm, 3);
			io_event e[1];
			long got = io_getevents(own, 1, 1, e, &t);
			uexit(got == 0 ? 0 : got == -EINVAL ? 1 : 2);
		}
		utimespec t0, t1;
		sc(__NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, (long)&t0);
		int st = -1;
		CHECK_EQ(uwait(pid, &st), pid);
		sc(__NR_clock_gettime, 1, (long)&t1);
		const long ms = (t1.sec - t0.sec) * 1000 + (t1.nsec - t0.nsec) / 1000000;
		if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || ms < ot.min_ms || ms > ot.max_ms)
			uprintf("  time-out %ld s %ld ns: wait status %x after %ld ms\n", ot.t.sec, ot.t.nsec, st, ms);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
		CHECK(ms >= ot.min_ms && ms <= ot.max_ms);
	}
	io_event res;
	CHECK_EQ(xc(__NR_io_cancel, (long)ctx, (long)&c, (long)&res), -EINVAL);
	CHECK_EQ(xc(__NR_io_cancel, (long)ctx, (long)hole_address(), (long)&res), -EFAULT);
	CHECK_EQ(xc(__NR_io_cancel, (long)ctx + 1, (long)&c, (long)&res), -EINVAL);
	CHECK_EQ(io_destroy(ctx), 0);
	CHECK_EQ(io_destroy(ctx), -EINVAL);
	CHECK_EQ(io_destroy(0), -EINVAL);
	CHECK_EQ(io_destroy(0xc0000000UL), -EINVAL);
	CHECK_EQ(aio_nr(), 0);
}

long file_fd, rdonly_fd, wronly_fd, pipe_fds[2], sock_fds[2], efd, disk_fd, dir_fd;
long sector;

// A byte stream (pipe or socket) modelled as the bytes written and not read.
struct stream {
	u8 data[16384];
	long len;
	long claimed; // by the reads of the batch being made
};
stream pipe_model, sock_model;

// What a read of len bytes at off from the file model must give.
long file_read_len(long long off, long len)
{
	if (off >= model_size)
		return 0;
	return len < model_size - off ? len : (long)(model_size - off);
}

void model_write(long long off, const u8 *src, long len)
{
	if (off > model_size)
		umemset(model + model_size, 0, (unsigned long)(off - model_size));
	umemcpy(model + off, src, (unsigned long)len);
	if (off + len > model_size)
		model_size = (long)(off + len);
}

// Checks the whole file against the model with ordinary reads.
bool file_matches()
{
	stat64_rec st;
	if (sc(__NR_fstat64, file_fd, (long)&st) || st.st_size != model_size) {
		uprintf("  file size %ld, model %ld\n", (long)st.st_size, model_size);
		return false;
	}
	long got = sc(__NR_pread64, file_fd, (long)scratch, model_size, 0, 0);
	if (got != model_size || umemcmp(scratch, model, (unsigned long)model_size)) {
		long at = 0;
		while (at < got && scratch[at] == model[at])
			at++;
		uprintf("  file read %ld bytes, differs from the model at %ld\n", got, at);
		return false;
	}
	return true;
}

// One request the fuzzer made and what its event must say.
struct expect {
	iocb c;
	uiovec iov[8];
	long res;   // the event's result
	bool loose; // a guard in the buffer: from 1 to res bytes (a disk may fail whole)
	int kind;   // 0 none, 1 file read, 2 pipe read, 3 socket read, 4 disk read, 5 file write, 6 disk write
	long long off;
	long len;
	const u8 *src; // a write's bytes, gathered
};
constexpr int BATCH = 12;
constexpr long SLOT = 20480; // a request's own buffers and its own stretch of the disk
expect reqs[BATCH];
iocb *reqp[BATCH];
u8 rbufs[BATCH][SLOT] __attribute__((aligned(4096)));
u8 wbufs[BATCH][SLOT] __attribute__((aligned(4096)));
u8 gathered[BATCH][SLOT];
u8 expected[BATCH][SLOT]; // a file read's bytes as the file held them at submit
u8 disk_model[BATCH * SLOT];
u8 disk_back[BATCH * SLOT] __attribute__((aligned(4096)));

void fill(u8 *p, long n, urng &r)
{
	for (long i = 0; i < n; i++)
		p[i] = (u8)r.next();
}

// Builds one random request into reqs[idx]; its submit error (0 when
// admitted, its event's result then in e.res).
long build(urng &r, int idx, bool may_fail)
{
	expect &e = reqs[idx];
	umemset(&e, 0, sizeof(e));
	// File, pipe, socket, disk; the event counter and others only last.
	const int drawn = may_fail && r.one_in(4) ? 4 + (int)r.below(2) : (int)r.below(4);
	static const u16 ops[] = {PREAD, PWRITE, PREADV, PWRITEV}, bad_ops[] = {FSYNC, FDSYNC, 4, 5, 6, 9, 0x7fff};
	const u16 op = may_fail && r.one_in(6) ? r.pick(bad_ops) : r.pick(ops);
	const bool reading = op == PREAD || op == PREADV, vectored = op == PREADV || op == PWRITEV;
	const bool rw = reading || op == PWRITE || op == PWRITEV;
	static const long others[] = {0, 0, 0, 999, -1, 0x7fffffff}; // 0: a file of one direction, or a directory
	long fd = file_fd;
	switch (drawn) {
	case 1:
		fd = pipe_fds[reading ? 0 : 1];
		break;
	case 2:
		fd = sock_fds[reading ? 1 : 0];
		break;
	case 3:
		fd = disk_fd;
		break;
	case 4:
		fd = efd;
		break;
	case 5: {
		const long which = r.pick(others);
		fd = which ? which : r.pick((const long[]){rdonly_fd, wronly_fd, dir_fd});
		break;
	}
	}
	// The file through its descriptors of one direction.
	const int target = fd == rdonly_fd || fd == wronly_fd ? 0 : drawn;
	const bool stream_target = target == 1 || target == 2;
	stream *s = target == 1 ? &pipe_model : &sock_model;
	long len = (long)r.below(target == 3 ? 16384 : 6000);
	if (target == 3 && !r.one_in(4))
		len = len / sector * sector;
	if (stream_target && !reading && len > (long)sizeof(s->data) - s->len - 4096)
		len = 0;
	long long off = (long long)r.below(FILE_MAX - 8192);
	if (target == 3) {
		off = idx * SLOT + (long long)r.below(SLOT - 16384);
		if (!r.one_in(4))
			off = off / sector * sector;
	}
	if (target == 2 && !r.one_in(8))
		off = 0; // a socket takes no other
	if (r.one_in(12))
		off = -(long long)(r.one_in(2) ? (1 + r.below(100000)) : (1 + r.below(64)) * sector);
	u8 *buf = reading ? rbufs[idx] : wbufs[idx];
	if (r.one_in(4))
		buf += r.below(64);
	if (!reading)
		fill(wbufs[idx], SLOT, r);
	iocb &c = e.c;
	c = make(op, fd, buf, (unsigned long long)len, off, 1000 + (u64)idx);
	long err = 0;
	const int fault = may_fail ? (int)r.below(16) : 5 + (int)r.below(16);
	if (fault == 0)
		c.aio_reserved1 = r.next() | 1;
	else if (fault == 1)
		c.aio_reserved2 = (u64)r.next() << (r.below(2) * 32) | 1;
	else if (fault == 2)
		c.aio_nbytes = 0x80000000ULL + r.below(0x7fffffff);
	else if (fault == 3)
		c.aio_nbytes = (1ULL << 32) + r.below(100);
	else if (fault == 4)
		c.aio_buf = (1ULL << 32) + (unsigned long)buf;
	if (fault <= 4)
		err = -EINVAL;
	else if (drawn == 5 && fd != rdonly_fd && fd != wronly_fd && fd != dir_fd)
		err = -EBADF;
	if (r.one_in(3)) {
		c.aio_flags = FLAG_RESFD;
		c.aio_resfd = (u32)efd;
		if (!err && may_fail && r.one_in(6)) {
			c.aio_resfd = (u32)r.pick((const long[]){999, file_fd, pipe_fds[0]});
			err = c.aio_resfd == 999 ? -EBADF : -EINVAL;
		}
	} else if (r.one_in(5)) {
		c.aio_flags = r.next() & ~FLAG_RESFD; // no other flag is looked at
		c.aio_resfd = r.next();
	}
	if (err)
		return err;
	if (!rw && op != FSYNC && op != FDSYNC)
		return -EINVAL;
	if (rw && reading && (fd == wronly_fd || (target == 1 && fd == pipe_fds[1])))
		return -EBADF;
	if (rw && !reading && (fd == rdonly_fd || fd == dir_fd))
		return -EBADF;
	if (op == FSYNC || op == FDSYNC)
		return -EINVAL; // no file here syncs asynchronously
	// A read of a huge length where only a little can come.
	if (fault == 5 && reading && !vectored && (target == 0 || stream_target)) {
		off = model_size > 16000 ? model_size - (long long)r.below(16000) : 0;
		c.aio_offset = off;
		c.aio_nbytes = 0x7fff0000ULL;
		len = 0x7fff0000L;
	}
	// The buffer: in place, unmapped, ending in a hole, or the kernel's.
	int bufcase = may_fail ? (int)r.below(16) : 5 + (int)r.below(11);
	const u8 *src = buf;
	if (vectored) {
		int n = (int)r.below(9);
		long left = len;
		u8 *p = buf;
		for (int i = 0; i < n; i++) {
			long l = i == n - 1 ? left : (long)r.below((unsigned)left + 1);
			if (target == 3 && i != n - 1)
				l = l / sector * sector;
			e.iov[i] = {p, (unsigned long)l};
			p += l + (target == 3 ? 0 : r.below(3));
			left -= l;
		}
		if (n == 0)
			len = 0;
		c.aio_buf = (unsigned long)e.iov;
		c.aio_nbytes = (unsigned long long)n;
		if (bufcase == 0 && n) {
			e.iov[r.below(n)].len = 0x80000000UL + r.below(1000);
			return -EINVAL;
		}
		if (bufcase == 1 && n) {
			e.iov[r.below(n)].base = (void *)0xc0001000UL;
			return -EFAULT;
		}
		if (bufcase == 2 && n) {
			c.aio_buf = (unsigned long)hole_address();
			return -EFAULT;
		}
		if (bufcase == 3) {
			c.aio_nbytes = 1025 + r.below(100);
			return -EINVAL;
		}
		if (bufcase == 4 && n >= 2) {
			e.iov[0].len = 0x7ffffff0UL;
			e.iov[1].len = 0x7ffffff0UL;
			return -EINVAL;
		}
		bufcase = 99;
		if (!reading) {
			long k = 0;
			for (int i = 0; i < n; i++) {
				umemcpy(gathered[idx] + k, e.iov[i].base, e.iov[i].len);
				k += (long)e.iov[i].len;
			}
			src = gathered[idx];
		}
	} else if (bufcase == 0 && len > 0) {
		c.aio_buf = 0xc0000000UL + r.below(2) * PAGE;
		return -EFAULT;
	}
	// A directory's file and the event counter have no asynchronous
	// transfers: refused once the buffer passed.
	if (fd == dir_fd || fd == efd)
		return -EINVAL;
	const bool unmapped = !stream_target && !vectored && bufcase == 1 && len > 0;
	// One request a batch at most uses the guarded page: what a write
	// takes from it is what the page held when it was made.
	const bool at_hole = !stream_target && !vectored && bufcase == 2 && len > PAGE && len < 0x10000 && !hole_taken;
	hole_taken = hole_taken || at_hole;
	if (unmapped)
		c.aio_buf = (unsigned long)hole_address();
	if (at_hole) {
		c.aio_buf = (unsigned long)buf_end_hole;
		umemcpy(gathered[idx], buf_end_hole, PAGE);
		src = gathered[idx];
	}
	e.off = off;
	e.len = len;
	e.src = src;
	e.loose = unmapped || at_hole;
	if (len == 0) {
		// Nothing to move: whatever the attempt says, the event says 0.
		e.res = 0;
		e.loose = false;
		return 0;
	}
	if (target == 0) {
		if (off < 0) {
			// A write there is refused; a read finds nothing.
			e.res = reading ? 0 : -EINVAL;
			e.loose = false;
			return 0;
		}
		if (reading) {
			e.kind = 1;
			e.res = file_read_len(off, len);
			if (e.res > 0)
				umemcpy(expected[idx], model + off, (unsigned long)e.res);
		} else {
			e.kind = 5;
			e.res = len;
		}
		// Nothing can be copied from or to an unmapped buffer; one that
		// ends in a guard takes at least the first page's share.
		if (unmapped && e.res)
			e.res = -EFAULT;
		if (at_hole && e.res > PAGE)
			e.res = PAGE;
		e.loose = at_hole && e.res > 0;
		return 0;
	}
	if (target == 3) {
		bool aligned = off % sector == 0 && len % sector == 0 && (vectored || c.aio_buf % sector == 0);
		if (vectored)
			for (int i = 0; i < (int)c.aio_nbytes; i++)
				aligned = aligned && e.iov[i].len % sector == 0 &&
					  (unsigned long)e.iov[i].base % sector == 0;
		if (off < 0 && aligned && reading) {
			e.res = 0; // nothing is found before the start
			e.loose = false;
			return 0;
		}
		if (off < 0 || !aligned) {
			e.res = -EINVAL;
			e.loose = false;
			return 0;
		}
		e.kind = reading ? 4 : 6;
		e.res = at_hole ? PAGE : unmapped ? -EFAULT : len;
		e.loose = at_hole;
		return 0;
	}
	// A pipe ignores the offset, a socket refuses any but 0; a read gives
	// what there is.
	if (target == 2 && off != 0) {
		e.res = -ESPIPE;
		e.loose = false;
		return 0;
	}
	if (reading) {
		e.kind = target == 1 ? 2 : 3;
		const long there = s->len - s->claimed;
		e.res = len < there ? len : there;
		if (there == 0)
			e.res = -EAGAIN;
		else
			s->claimed += e.res;
	} else {
		e.res = len;
		umemcpy(s->data + s->len, src, (unsigned long)len);
		s->len += len;
	}
	return 0;
}

// The bytes a read's event reports, gathered from its buffer or segments,
// against the models; a stream's model drops what was read.
bool judge_read(int idx, long res)
{
	const expect &e = reqs[idx];
	static u8 got[SLOT + 64];
	if (res <= 0)
		return true;
	if (e.c.aio_lio_opcode == PREADV) {
		long k = 0;
		for (int i = 0; i < (int)e.c.aio_nbytes && k < res; i++) {
			long l = (long)e.iov[i].len < res - k ? (long)e.iov[i].len : res - k;
			umemcpy(got + k, e.iov[i].base, (unsigned long)l);
			k += l;
		}
	} else {
		umemcpy(got, (void *)(unsigned long)e.c.aio_buf, (unsigned long)res);
	}
	switch (e.kind) {
	case 1:
		return !umemcmp(got, expected[idx], (unsigned long)res);
	case 4:
		return !umemcmp(got, disk_model + e.off, (unsigned long)res);
	case 2:
	case 3: {
		stream &s = e.kind == 2 ? pipe_model : sock_model;
		bool same = !umemcmp(got, s.data, (unsigned long)res);
		umemcpy(s.data, s.data + res, (unsigned long)(s.len - res));
		s.len -= res;
		return same;
	}
	}
	return true;
}

unsigned long aio_events, aio_mismatches;

void fuzz_aio(u32 seed)
{
	urng r{seed};
	unsigned long ctx = 0;
	if (io_setup(32 + r.below(64), &ctx)) {
		CHECK(false);
		return;
	}
	u64 drained = 0;
	sc(__NR_read, efd, (long)&drained, 8); // the counter starts from zero
	u64 efd_expected = 0;
	for (int round = 0; round < 60; round++) {
		const int n = 1 + (int)r.below(BATCH);
		int made = 0;
		long first_err = 0;
		while (made < n) {
			const int idx = made;
			long err = build(r, idx, idx == n - 1 && r.one_in(2));
			reqp[made++] = &reqs[idx].c;
			if (err) {
				first_err = err; // a bad request ends the batch
				break;
			}
			const expect &e = reqs[idx];
			// Files complete at submit, in order: the model follows each
			// write at once. One that faults ends the batch, as what it
			// left is known only from its event.
			if (e.kind == 5 && !e.loose && e.res > 0)
				model_write(e.off, e.src, e.res);
			if (e.kind == 5 && e.loose)
				break;
			if (e.kind == 6 && !e.loose && e.res > 0)
				umemcpy(disk_model + e.off, e.src, (unsigned long)e.res);
		}
		const int good = first_err ? made - 1 : made;
		pipe_model.claimed = sock_model.claimed = 0;
		hole_taken = false;
		long got = io_submit(ctx, made, reqp);
		const long want = good ? good : first_err;
		if (got != want) {
			const iocb &c = reqs[good].c;
			uprintf("adminfuzz: seed %u round %d: submit of %d gave %ld, not %ld (op %u fd %u flags %u)\n", seed,
				round, made, got, want, c.aio_lio_opcode, c.aio_fildes, c.aio_flags);
			aio_mismatches++;
			break;
		}
		for (int i = 0; i < good; i++)
			if (reqs[i].c.aio_flags & FLAG_RESFD)
				efd_expected++;
		static io_event ev[BATCH];
		utimespec wait = {5, 0};
		long nev = io_getevents(ctx, good, BATCH, ev, &wait);
		if (nev != good) {
			uprintf("adminfuzz: seed %u round %d: %ld events of %d\n", seed, round, nev, good);
			aio_mismatches++;
			break;
		}
		for (long k = 0; k < nev; k++) {
			aio_events++;
			const int idx = (int)(ev[k].data - 1000);
			if (idx < 0 || idx >= good || ev[k].obj != (unsigned long)&reqs[idx].c) {
				uprintf("adminfuzz: seed %u: event for %lu, obj %lx\n", seed, (unsigned long)ev[k].data,
					(unsigned long)ev[k].obj);
				aio_mismatches++;
				continue;
			}
			const expect &e = reqs[idx];
			const long res = (long)ev[k].res;
			// A guard in the buffer: a short count (direct transfers may
			// also fail whole), never an error after bytes moved.
			bool ok = e.loose ? (res > 0 && res <= e.res) || (e.kind >= 4 && e.kind != 5 && res == -EFAULT)
					  : res == e.res;
			if (ok && e.kind >= 1 && e.kind <= 4)
				ok = judge_read(idx, res);
			if (ok && e.loose && e.kind == 5 && res > 0)
				model_write(e.off, e.src, res);
			if (ok && e.loose && e.kind == 6 && res > 0)
				umemcpy(disk_model + e.off, e.src, (unsigned long)res);
			if (!ok) {
				uprintf("adminfuzz: seed %u round %d: op %u fd %u len %ld off %ld buf %lx: res %ld, "
					"want %s%ld\n",
					seed, round, e.c.aio_lio_opcode, e.c.aio_fildes, e.len, (long)e.off,
					(unsigned long)e.c.aio_buf, res,
					e.loose ? "at most " : "", e.res);
				if (e.c.aio_lio_opcode == PREADV || e.c.aio_lio_opcode == PWRITEV)
					for (int i = 0; i < (int)e.c.aio_nbytes; i++)
						uprintf("    segment %lx %lu\n", (unsigned long)e.iov[i].base, e.iov[i].len);
				aio_mismatches++;
			}
		}
		int in_pipe = -1, in_sock = -1;
		sc(__NR_ioctl, pipe_fds[0], FIONREAD, (long)&in_pipe);
		sc(__NR_ioctl, sock_fds[1], FIONREAD, (long)&in_sock);
		if (in_pipe != pipe_model.len || in_sock != sock_model.len) {
			uprintf("adminfuzz: seed %u round %d: %d bytes in the pipe and %d in the socket, not %ld and %ld\n",
				seed, round, in_pipe, in_sock, pipe_model.len, sock_model.len);
			aio_mismatches++;
			break;
		}
		if (!file_matches()) {
			uprintf("adminfuzz: seed %u round %d: file differs\n", seed, round);
			aio_mismatches++;
			break;
		}
		if (r.one_in(8)) {
			// The ring's header is the caller's memory: scribbles on it
			// may confuse the caller, never the kernel.
			aio_ring *rg = (aio_ring *)ctx;
			const u32 h = rg->head, t = rg->tail;
			rg->head = r.next();
			rg->tail = r.next();
			io_getevents(ctx, 0, 4, ev);
			rg->head = h;
			rg->tail = t;
			CHECK_EQ(io_getevents(ctx, 0, BATCH, ev), 0);
		}
	}
	// Every write to the disk reads back, around the page cache.
	long got = sc(__NR_pread64, disk_fd, (long)disk_back, sizeof(disk_back), 0, 0);
	CHECK_EQ(got, (long)sizeof(disk_back));
	CHECK(!umemcmp(disk_back, disk_model, sizeof(disk_model)));
	u64 count = 0;
	long rd = sc(__NR_read, efd, (long)&count, 8);
	if (efd_expected) {
		if (rd != 8 || count != efd_expected)
			uprintf("  counter %ld: %lu, want %lu\n", rd, (unsigned long)count, (unsigned long)efd_expected);
		CHECK(rd == 8 && count == efd_expected);
	} else {
		CHECK_EQ(rd, -EAGAIN);
	}
	if (r.one_in(2)) {
		// The ring unmapped under the context before its end.
		sc(__NR_munmap, (long)ctx, PAGE);
		io_event ev[2];
		long g = io_getevents(ctx, 0, 2, ev);
		CHECK(g == 0 || g == -EINVAL);
	}
	CHECK_EQ(io_destroy(ctx), 0);
	CHECK_EQ(io_destroy(ctx), -EINVAL);
}

long open_disk(const char *path)
{
	return sc(__NR_open, (long)path, O_RDWR | O_DIRECT, 0);
}

void setup_aio_targets()
{
	file_fd = sc(__NR_open, (long)"/tmp/aio-file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	rdonly_fd = sc(__NR_open, (long)"/tmp/aio-file", O_RDONLY, 0);
	wronly_fd = sc(__NR_open, (long)"/tmp/aio-file", O_WRONLY, 0);
	dir_fd = sc(__NR_open, (long)"/tmp", O_RDONLY, 0);
	CHECK(file_fd >= 0 && rdonly_fd >= 0 && wronly_fd >= 0 && dir_fd >= 0);
	int p[2];
	CHECK_EQ(sc(__NR_pipe, (long)p), 0);
	pipe_fds[0] = p[0];
	pipe_fds[1] = p[1];
	sc(__NR_fcntl64, p[0], F_SETFL, O_NONBLOCK);
	sc(__NR_fcntl64, p[1], F_SETFL, O_NONBLOCK);
	int s[2];
	CHECK_EQ(usock(8 /* socketpair */, 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, (long)s), 0);
	sock_fds[0] = s[0];
	sock_fds[1] = s[1];
	sc(__NR_fcntl64, s[0], F_SETFL, O_NONBLOCK);
	sc(__NR_fcntl64, s[1], F_SETFL, O_NONBLOCK);
	efd = sc(__NR_eventfd, 0);
	CHECK(efd >= 0);
	sc(__NR_fcntl64, efd, F_SETFL, O_NONBLOCK);
	disk_fd = open_disk("/dev/ram0");
	CHECK(disk_fd >= 0);
	int ss = 0;
	CHECK_EQ(sc(__NR_ioctl, disk_fd, BLKSSZGET, (long)&ss), 0);
	sector = ss > 0 ? ss : 512;
	CHECK(sector >= 512 && sector <= PAGE);
	// The disk starts as zeros; so does its model.
	buf_end_hole = page_before_guard();
	CHECK(buf_end_hole != nullptr);
}

// A context the child inherits is not its own; one it makes dies with it,
// direct reads still in flight.
int child_with_context(void *arg)
{
	unsigned long parent_ctx = *(unsigned long *)arg;
	iocb c = make(PREAD, file_fd, rbuf, 16, 0, 1);
	if (submit_one(parent_ctx, &c) != -EINVAL || io_destroy(parent_ctx) != -EINVAL)
		return 1;
	unsigned long mine = 0;
	if (io_setup(64, &mine))
		return 2;
	long fd = open_disk("/dev/ram0");
	static u8 big[64 * 4096] __attribute__((aligned(4096)));
	static iocb cs[16];
	static iocb *list[16];
	for (int i = 0; i < 16; i++) {
		cs[i] = make(i & 1 ? PWRITE : PREAD, fd, big + i * 16384, 16384, i * 16384, (u64)i);
		list[i] = &cs[i];
	}
	if (io_submit(mine, 16, list) != 16)
		return 3;
	// Another fork with the context live: the grandchild's exit must
	// leave the context to this child.
	long pid = ufork();
	if (pid == 0)
		uexit(io_destroy(mine) == -EINVAL ? 0 : 1);
	int st = -1;
	if (uwait(pid, &st) != pid || st != 0)
		return 4;
	return 0; // exits with the context and its requests
}

struct waiter {
	unsigned long ctx;
	long got;
	volatile u32 done;
};

int wait_events(void *arg)
{
	waiter *w = (waiter *)arg;
	io_event ev[4];
	utimespec t = {3, 0};
	w->got = io_getevents(w->ctx, 1, 4, ev, &t);
	w->done = 1;
	return 0;
}

struct submitter {
	unsigned long ctx;
	long fd;
	int base;
	long made;
};

// Direct reads of the disk in flight from a second thread while the first
// one submits its own and collects them all.
int submit_reads(void *arg)
{
	submitter *s = (submitter *)arg;
	static u8 bufs[2][8 * 4096] __attribute__((aligned(4096)));
	u8 *mine = bufs[s->base];
	for (int i = 0; i < 40; i++) {
		iocb c = make(PREAD, s->fd, mine + (i % 8) * 4096, 4096, (s->base * 8 + i % 8) * 4096L, (u64)i);
		if (submit_one(s->ctx, &c) == 1)
			s->made++;
		else
			ucpu_relax();
	}
	return 0;
}

// Direct reads of the disk still in flight when their context, their
// event counter or their cancel comes.
void test_aio_in_flight()
{
	group("aio: requests in flight");
	static u8 big[16][4096] __attribute__((aligned(4096)));
	static iocb cs[16];
	static iocb *list[16];
	for (int round = 0; round < 8; round++) {
		unsigned long ctx = 0;
		CHECK_EQ(io_setup(32, &ctx), 0);
		long counter = sc(__NR_eventfd, 0);
		for (int i = 0; i < 16; i++) {
			cs[i] = make(PREAD, disk_fd, big[i], 4096, (long long)i * 4096, (u64)i);
			cs[i].aio_flags = FLAG_RESFD;
			cs[i].aio_resfd = (u32)counter;
			list[i] = &cs[i];
		}
		CHECK_EQ(io_submit(ctx, 16, list), 16);
		sc(__NR_close, counter); // the requests hold it
		io_event res;
		for (int i = 0; i < 16; i += 5) {
			long c = xc(__NR_io_cancel, (long)ctx, (long)&cs[i], (long)&res);
			CHECK(c == -EINVAL || c == -EAGAIN || c == 0);
		}
		if (round & 1) {
			// The events partly collected, into a buffer that ends in
			// a hole: what did not fit stays for the next call.
			io_event *edge = (io_event *)(buf_end_hole + PAGE - sizeof(io_event));
			utimespec wait = {5, 0};
			long got = io_getevents(ctx, 16, 16, edge, &wait);
			CHECK_EQ(got, 1);
			static io_event ev[16];
			CHECK_EQ(io_getevents(ctx, 15, 16, ev, &wait), 15);
		}
		CHECK_EQ(io_destroy(ctx), 0);
	}
	usleep_ms(100);
	CHECK_EQ(aio_nr(), 0);
}

// A file open for appending takes every write at its end, whatever the
// request's offset, as write does.
void test_aio_append()
{
	group("aio: appending");
	unsigned long ctx = 0;
	CHECK_EQ(io_setup(8, &ctx), 0);
	long fd = sc(__NR_open, (long)"/tmp/aio-append", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
	static const char *const parts[3] = {"first part, ", "second, ", "third"};
	static iocb cs[3];
	static iocb *list[3];
	for (int i = 0; i < 3; i++) {
		cs[i] = make(PWRITE, fd, parts[i], ustrlen(parts[i]), i == 1 ? 5000 : 0, (u64)i);
		list[i] = &cs[i];
	}
	CHECK_EQ(io_submit(ctx, 3, list), 3);
	io_event ev[3];
	CHECK_EQ(io_getevents(ctx, 3, 3, ev), 3);
	static char back[64];
	umemset(back, 0, sizeof(back));
	CHECK_EQ(uslurp("/tmp/aio-append", back, sizeof(back)), 25);
	CHECK(!umemcmp(back, "first part, second, third", 25));
	// Completions on an event counter near its top: it does not wrap.
	long counter = sc(__NR_eventfd, 0);
	const u64 high = ~0ULL - 1;
	CHECK_EQ(sc(__NR_write, counter, (long)&high, 8), 8);
	for (int i = 0; i < 3; i++) {
		cs[i].aio_flags = FLAG_RESFD;
		cs[i].aio_resfd = (u32)counter;
	}
	CHECK_EQ(io_submit(ctx, 3, list), 3);
	CHECK_EQ(io_getevents(ctx, 3, 3, ev), 3);
	u64 count = 0;
	CHECK_EQ(sc(__NR_read, counter, (long)&count, 8), 8);
	CHECK(count >= high);
	sc(__NR_close, counter);
	sc(__NR_close, fd);
	sc(__NR_unlink, (long)"/tmp/aio-append");
	CHECK_EQ(io_destroy(ctx), 0);
}

void test_aio_threads()
{
	group("aio: threads of one context");
	// A waiter's context destroyed under it: the wait ends.
	waiter w = {0, 99, 0};
	CHECK_EQ(io_setup(8, &w.ctx), 0);
	static uthread t;
	CHECK_EQ(uthread_start(&t, wait_events, &w), 0);
	usleep_ms(100);
	CHECK_EQ(io_destroy(w.ctx), 0);
	uthread_join(&t);
	CHECK(w.done && (w.got == 0 || w.got == -EINVAL));
	// Two threads submit to one context; every request comes back once.
	unsigned long ctx = 0;
	CHECK_EQ(io_setup(128, &ctx), 0);
	static submitter other, self;
	other = {ctx, disk_fd, 1, 0};
	self = {ctx, disk_fd, 0, 0};
	CHECK_EQ(uthread_start(&t, submit_reads, &other), 0);
	submit_reads(&self);
	uthread_join(&t);
	CHECK_EQ(self.made + other.made, 80);
	static io_event ev[128];
	utimespec wait = {5, 0};
	long got = 0;
	while (got < self.made + other.made) {
		long n = io_getevents(ctx, 1, 128, ev, &wait);
		if (n <= 0)
			break;
		for (long k = 0; k < n; k++)
			CHECK_EQ(ev[k].res, 4096);
		got += n;
	}
	CHECK_EQ(got, self.made + other.made);
	CHECK_EQ(io_destroy(ctx), 0);
	CHECK_EQ(aio_nr(), 0);
}

void test_aio_fork_exit()
{
	group("aio: contexts across fork and exit");
	unsigned long ctx = 0;
	CHECK_EQ(io_setup(8, &ctx), 0);
	for (int i = 0; i < 6; i++) {
		int st = run_child(child_with_context, &ctx);
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	}
	// The parent's context still works, and its ring as it maps it
	// shows what the kernel puts there, after it has written to it.
	aio_ring *rg = (aio_ring *)ctx;
	rg->head = rg->head;
	const u32 tail = rg->tail;
	iocb c = make(PREAD, file_fd, rbuf, 16, 0, 77);
	CHECK_EQ(submit_one(ctx, &c), 1);
	CHECK_EQ(rg->tail, (tail + 1) % rg->nr);
	io_event ev;
	CHECK_EQ(io_getevents(ctx, 1, 1, &ev), 1);
	CHECK_EQ(ev.data, 77);
	CHECK_EQ(rg->head, rg->tail);
	CHECK_EQ(io_destroy(ctx), 0);
	// Exit with thread siblings: the context goes with the last.
	for (int i = 0; i < 3; i++) {
		long pid = ufork();
		if (pid == 0) {
			unsigned long cc = 0;
			io_setup(4, &cc);
			iocb w = make(PWRITE, pipe_fds[1], "x", 1, 0, 1);
			submit_one(cc, &w);
			uexit(0);
		}
		int st = -1;
		CHECK_EQ(uwait(pid, &st), pid);
		char x;
		CHECK_EQ(sc(__NR_read, pipe_fds[0], (long)&x, 1), 1);
	}
	usleep_ms(200);
	CHECK_EQ(aio_nr(), 0);
}

// ---- swap areas -------------------------------------------------------------------------------------------

constexpr long SW_VERSION = 1024, SW_LAST = 1028, SW_NRBAD = 1032, SW_BAD = 1536, SW_MAGIC = 4086;
u8 header[PAGE];

void put32(u8 *p, u32 v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (u8)(v >> (8 * i));
}

void make_header(u32 last_page)
{
	umemset(header, 0, sizeof(header));
	put32(header + SW_VERSION, 1);
	put32(header + SW_LAST, last_page);
	umemcpy(header + SW_MAGIC, "SWAPSPACE2", 10);
}

bool write_header(const char *dev)
{
	long fd = sc(__NR_open, (long)dev, O_RDWR, 0);
	if (fd < 0)
		return false;
	bool ok = sc(__NR_pwrite64, fd, (long)header, PAGE, 0, 0) == PAGE;
	sc(__NR_fsync, fd);
	sc(__NR_close, fd);
	return ok;
}

long swapon(const char *path, long flags) { return xc(__NR_swapon, (long)path, flags); }
long swapoff(const char *path) { return xc(__NR_swapoff, (long)path); }

// The number of areas /proc/swaps lists.
int swaps_listed()
{
	static char text[2048];
	if (uslurp("/proc/swaps", text, sizeof(text)) <= 0)
		return -1;
	int lines = 0;
	for (char *p = text; *p; p++)
		lines += *p == '\n';
	return lines - 1;
}
long meminfo(const char *key)
{
	static char text[4096];
	return uslurp("/proc/meminfo", text, sizeof(text)) <= 0 ? -1 : unumber_after(text, key);
}

constexpr u32 RAM_PAGES = 4096; // the 16 MB RAM disk

void fuzz_swap_headers(u32 seed)
{
	urng r{seed};
	for (int i = 0; i < 30; i++) {
		u32 last = RAM_PAGES - r.below(64);
		make_header(last);
		long want = 0;
		u32 nr_bad = 0;
		int what = (int)r.below(12);
		switch (what) {
		case 0:
			header[SW_MAGIC + r.below(10)] ^= (u8)(1 + r.below(255));
			want = -EINVAL;
			break;
		case 1:
			umemcpy(header + SW_MAGIC, "SWAP-SPACE", 10);
			want = -EINVAL;
			break;
		case 2:
			put32(header + SW_VERSION, r.one_in(2) ? 0 : 2 + r.next() % 1000);
			want = -EINVAL;
			break;
		case 3:
			put32(header + SW_LAST, RAM_PAGES + 1 + r.below(100000));
			want = -EINVAL;
			break;
		case 4:
			put32(header + SW_LAST, r.below(2));
			want = -EINVAL;
			break;
		case 5:
			put32(header + SW_NRBAD, 638 + r.below(100000));
			want = -EINVAL;
			break;
		case 7:
			last = RAM_PAGES; // the whole device, to its last page
			put32(header + SW_LAST, last);
			break;
		default: {
			nr_bad = what == 8 ? 637 : r.below(20); // 637: as many as the header holds
			put32(header + SW_NRBAD, nr_bad);
			for (u32 k = 0; k < nr_bad; k++) {
				u32 bad = 1 + r.below(last - 1);
				if (what == 6 && k == nr_bad - 1) {
					bad = r.pick((const u32[]){0, last, last + 1, 0x80000000U, 0xffffffffU});
					want = -EINVAL;
				}
				put32(header + SW_BAD + 4 * k, bad);
			}
			break;
		}
		}
		CHECK(write_header("/dev/ram1"));
		long flags = r.one_in(2) ? 0x8000 | (long)r.below(0x8000) : 0;
		if (r.one_in(4))
			flags |= (long)(r.next() & 0x3fff0000);
		long got = swapon("/dev/ram1", flags);
		if (got != want) {
			uprintf("adminfuzz: swap seed %u case %d: swapon gave %ld, not %ld\n", seed, what, got, want);
			CHECK(false);
		}
		if (got == 0) {
			CHECK_EQ(swaps_listed(), 1);
			CHECK_EQ(swapon("/dev/ram1", 0), -EBUSY);
			CHECK_EQ(swapon("/dev/ram1-again", 0), -EBUSY); // another node of the device
			CHECK_EQ(swaps_listed(), 1);
			// Every page but the header and the bad ones (an entry given
			// twice counts twice).
			CHECK_EQ(meminfo("SwapTotal:"), (long)(last - 1 - nr_bad) * 4);
			static char text[1024];
			uslurp("/proc/swaps", text, sizeof(text));
			if (flags & 0x8000) {
				char prio[16] = "\t";
				int k = 1;
				char digits[8];
				int d = 0;
				for (long v = flags & 0x7fff; d == 0 || v; v /= 10)
					digits[d++] = (char)('0' + v % 10);
				while (d)
					prio[k++] = digits[--d];
				prio[k++] = '\n';
				CHECK(ucontains(text, prio));
			} else {
				CHECK(ucontains(text, "\t-"));
			}
			CHECK_EQ(swapoff("/dev/ram1"), 0);
			CHECK_EQ(swapoff("/dev/ram1"), -EINVAL);
		}
		CHECK_EQ(swaps_listed(), 0);
	}
}

int nobody_swap(void *)
{
	if (swapon("/dev/ram1", 0) != -EPERM || swapoff("/dev/ram1") != -EPERM)
		return 1;
	return 0;
}

void test_swap_calls()
{
	group("swap: files that are no area");
	make_header(RAM_PAGES - 1);
	CHECK(write_header("/dev/ram1"));
	static const struct {
		const char *path;
		long on, off; // the errors of swapon and swapoff
	} cases[] = {
		{"/tmp", -EISDIR, -EISDIR},	     // opened for writing
		{"/dev/null", -EINVAL, -EINVAL},      // neither a block device nor a file
		{"/fifo", -EINVAL, -EINVAL},	     // opened for both ends, so at once
		{"/tmp/aio-file", -EINVAL, -EINVAL}, // a file on a file system without block maps
		{"/nonexistent", -ENOENT, -ENOENT},
		{"", -ENOENT, -ENOENT},
	};
	for (const auto &t : cases) {
		CHECK_EQ(swapon(t.path, 0), t.on);
		CHECK_EQ(swapoff(t.path), t.off);
	}
	CHECK_EQ(swapon((const char *)hole_address(), 0), -EFAULT);
	CHECK_EQ(swapoff((const char *)hole_address()), -EFAULT);
	static char longname[5000];
	umemset(longname, 'a', sizeof(longname) - 1);
	longname[0] = '/';
	CHECK_EQ(swapon(longname, 0), -ENAMETOOLONG);
	CHECK_EQ(swapoff("/dev/ram2"), -EINVAL);
	CHECK_EQ(as_nobody(nobody_swap), 0);
	CHECK_EQ(swaps_listed(), 0);
}

// Fills a mapping larger than free memory, checks it, and keeps part of
// it while the parent switches the area off.
constexpr long HOG = 88L << 20, KEEP = 24L << 20;
int swap_hog(void *arg)
{
	long *fds = (long *)arg;
	long a = mapped(HOG);
	if (!is_addr(a))
		return 1;
	u32 *w = (u32 *)a;
	for (long i = 0; i < HOG / 4; i += PAGE / 4)
		w[i] = (u32)i * 2654435761U;
	for (long i = 0; i < HOG / 4; i += PAGE / 4)
		if (w[i] != (u32)i * 2654435761U)
			return 2;
	sc(__NR_munmap, a + KEEP, HOG - KEEP);
	// A second process shares the pages out on swap, and both keep
	// reading them back while the area goes off.
	long sibling = ufork();
	char x = 'r';
	if (sibling)
		sc(__NR_write, fds[1], (long)&x, 1);
	sc(__NR_fcntl64, fds[2], F_SETFL, O_NONBLOCK);
	int bad = 0;
	do {
		for (long i = 0; i < KEEP / 4; i += PAGE / 4)
			bad += w[i] != (u32)i * 2654435761U;
		ucpu_relax();
	} while (sc(__NR_read, fds[2], (long)&x, 1) == -EAGAIN);
	// The area is off now: every page is back in memory.
	for (long i = 0; i < KEEP / 4; i += PAGE / 4)
		bad += w[i] != (u32)i * 2654435761U;
	if (!sibling)
		uexit(bad ? 4 : 0);
	return bad ? 3 : child_exit_code(sibling);
}

void test_swap_in_use()
{
	group("swap: an area used and switched off with pages out");
	make_header(24575); // the test disk: 96 MB
	CHECK(write_header("/dev/tda"));
	CHECK_EQ(swapon("/dev/tda", 0x8000 | 7), 0);
	CHECK_EQ(swapon("/dev/tda", 0), -EBUSY);
	int up[2], down[2];
	CHECK_EQ(sc(__NR_pipe, (long)up), 0);
	CHECK_EQ(sc(__NR_pipe, (long)down), 0);
	long fds[3] = {up[0], up[1], down[0]};
	long pid = spawn_child(swap_hog, fds);
	char x = 0;
	CHECK_EQ(sc(__NR_read, up[0], (long)&x, 1), 1);
	long used = meminfo("SwapTotal:") - meminfo("SwapFree:");
	uprintf("adminfuzz: %ld kB swapped out\n", used);
	CHECK(used > 0);
	static char text[2048];
	CHECK(uslurp("/proc/swaps", text, sizeof(text)) > 0 && ucontains(text, "/dev/tda") &&
	      ucontains(text, "\t7\n"));
	CHECK_EQ(swapoff("/dev/tda"), 0);
	CHECK_EQ(meminfo("SwapTotal:"), 0);
	static const char two[2] = {'d', 'd'}; // one for each process
	CHECK_EQ(sc(__NR_write, down[1], (long)two, 2), 2);
	CHECK_EQ(child_exit_code(pid), 0);
	CHECK_EQ(swaps_listed(), 0);
	for (int fd : (const int[]){up[0], up[1], down[0], down[1]})
		sc(__NR_close, fd);
}

// ---- kexec ------------------------------------------------------------------------------------------------

constexpr unsigned long KEXEC_ON_CRASH = 1, ARCH_386 = 3UL << 16;
u8 image[3 * PAGE];

long kexec_load(unsigned long entry, unsigned long n, const kseg *s, unsigned long flags)
{
	return xc(__NR_kexec_load, (long)entry, (long)n, (long)s, (long)flags);
}

int nobody_kexec(void *)
{
	kseg s = {image, PAGE, 0x1000000, PAGE};
	return kexec_load(0x1000000, 1, &s, 0) == -EPERM && kexec_load(0, 0, nullptr, 0) == -EPERM ? 0 : 1;
}

unsigned long crash_start, crash_end; // the region crashkernel= keeps
unsigned long loads, crash_loads;

void find_crash_region()
{
	static char text[4096];
	CHECK(uslurp("/proc/iomem", text, sizeof(text)) > 0);
	for (char *line = text; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		if (*end)
			*end++ = 0;
		while (*line == ' ')
			line++;
		if (ucontains(line, ": Crash kernel")) {
			unsigned long v[2] = {};
			char *p = line;
			for (int k = 0; k < 2; k++, p++)
				for (; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); p++)
					v[k] = v[k] * 16 + (unsigned long)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
			crash_start = v[0];
			crash_end = v[1];
		}
		line = end;
	}
	CHECK(crash_start == 0x1000000UL && crash_end == 0x17fffffUL);
}

void fuzz_kexec(u32 seed)
{
	urng r{seed};
	for (int i = 0; i < 60; i++) {
		kseg s[20];
		const unsigned long n = r.one_in(10) ? 17 + r.below(3) : r.below(6);
		const unsigned long n_tab = n < 20 ? n : 20;
		unsigned long at = 0x1000000UL + r.below(64) * PAGE;
		long want = 0;
		for (unsigned long k = 0; k < n_tab; k++) {
			unsigned long memsz = (1 + r.below(3)) * PAGE;
			s[k] = {image, r.below((unsigned)memsz + 1), at, memsz};
			if (s[k].bufsz > sizeof(image))
				s[k].bufsz = sizeof(image);
			at += memsz + r.below(4) * PAGE;
		}
		unsigned long flags = r.one_in(2) ? ARCH_386 : 0;
		int fault = n && n <= 16 ? (int)r.below(15) : -1;
		const unsigned long k = n ? r.below(n < 16 ? (unsigned)n : 16) : 0;
		switch (fault) {
		case 0:
			s[k].mem += 1 + r.below(PAGE - 1);
			want = -EADDRNOTAVAIL;
			break;
		case 1:
			s[k].memsz += 1 + r.below(PAGE - 1);
			want = -EADDRNOTAVAIL;
			break;
		case 2:
			s[k].mem = 0xfffff000UL;
			s[k].memsz = 2 * PAGE;
			want = -EADDRNOTAVAIL;
			break;
		case 3:
			s[k].bufsz = s[k].memsz + 1;
			want = -EINVAL;
			break;
		case 4:
			if (n >= 2) {
				unsigned long j = (k + 1) % n;
				s[j].mem = s[k].mem + (s[k].memsz > PAGE ? PAGE : 0);
				want = -EINVAL;
			}
			break;
		case 5:
			flags |= 2UL << r.below(15);
			want = -EINVAL;
			break;
		case 6:
			flags = (flags & 0xffff) | (unsigned long)(4 + r.below(60)) << 16;
			want = -EINVAL;
			break;
		case 7:
		case 12:
			flags |= KEXEC_ON_CRASH; // into the region kept for it
			break;
		case 8:
			s[k].buf = hole_address();
			s[k].bufsz = s[k].bufsz ? s[k].bufsz : 1;
			if (s[k].memsz < s[k].bufsz)
				s[k].memsz = PAGE;
			want = -EIO;
			break;
		case 13:
			// The buffer runs into a guard after its first page.
			s[k].buf = buf_end_hole;
			s[k].memsz = 3 * PAGE;
			s[k].bufsz = PAGE + 1 + r.below(PAGE);
			for (unsigned long j = 0; j < n; j++)
				if (j != k && s[j].mem < s[k].mem + s[k].memsz && s[k].mem < s[j].mem + s[j].memsz)
					s[k].memsz = s[k].bufsz = 0; // would overlap: an empty one instead
			if (s[k].bufsz)
				want = -EIO;
			break;
		case 9:
			s[k].mem = 0x80000000UL + r.below(1000) * PAGE; // past the machine's memory
			for (unsigned long j = 0; j < n; j++)
				if (j != k && s[j].mem < s[k].mem + s[k].memsz && s[k].mem < s[j].mem + s[j].memsz)
					want = -EINVAL;
			break;
		case 10:
			s[k].mem = 0x100000UL; // over this kernel's own image
			for (unsigned long j = 0; j < n; j++)
				if (j != k && s[j].mem < s[k].mem + s[k].memsz && s[k].mem < s[j].mem + s[j].memsz)
					want = -EINVAL;
			break;
		}
		if (n > 16)
			want = -EINVAL;
		const kseg *table = s;
		if (fault == 11 && n) {
			table = (const kseg *)hole_address();
			want = -EFAULT;
		}
		// The entry is not checked against the segments.
		const unsigned long entry = r.one_in(2) ? s[0].mem : r.next();
		if (flags & KEXEC_ON_CRASH) {
			// Entry and segments inside the region, or nothing.
			bool inside = entry >= crash_start && entry <= crash_end;
			for (unsigned long j = 0; j < n; j++)
				inside = inside && s[j].mem >= crash_start && s[j].mem + s[j].memsz - 1 <= crash_end;
			if (!inside)
				want = -EADDRNOTAVAIL;
		}
		long got = kexec_load(entry, n, table, flags);
		if (!got)
			(flags & KEXEC_ON_CRASH ? crash_loads : loads)++;
		if (got != want) {
			uprintf("adminfuzz: kexec seed %u try %d (fault %d, %lu segments): %ld, not %ld\n", seed, i, fault,
				n, got, want);
			CHECK(false);
		}
		if (r.one_in(3) || got == 0)
			CHECK_EQ(kexec_load(0, 0, nullptr, r.one_in(2) ? ARCH_386 : 0), 0);
	}
	CHECK_EQ(kexec_load(0, 0, nullptr, KEXEC_ON_CRASH), 0);
}

// Loads and unloads from two threads at once: one of them may find the
// other's load under way, nothing else.
int kexec_loader(void *arg)
{
	long *odd = (long *)arg;
	kseg s = {image, sizeof(image), 0x2000000, 4 * PAGE};
	for (int i = 0; i < 50; i++) {
		long r = kexec_load(0x2000000, i & 1 ? 0 : 1, &s, 0);
		if (r != 0 && r != -EBUSY)
			(*odd)++;
	}
	return 0;
}

void test_kexec_race()
{
	static long odd_a, odd_b;
	static uthread t;
	CHECK_EQ(uthread_start(&t, kexec_loader, &odd_b), 0);
	kexec_loader(&odd_a);
	uthread_join(&t);
	CHECK_EQ(odd_a + odd_b, 0);
	long r;
	while ((r = kexec_load(0, 0, nullptr, 0)) == -EBUSY)
		ucpu_relax();
	CHECK_EQ(r, 0);
}

// ---- accounting -------------------------------------------------------------------------------------------

struct acct_rec {
	char ac_flag, ac_version;
	u16 ac_uid16, ac_gid16, ac_tty;
	u32 ac_btime;
	u16 ac_utime, ac_stime, ac_etime, ac_mem, ac_io, ac_rw, ac_minflt, ac_majflt, ac_swaps, ac_ahz;
	u32 ac_exitcode;
	char ac_comm[17];
	u8 ac_etime_hi;
	u16 ac_etime_lo;
	u32 ac_uid, ac_gid;
} __attribute__((packed));
static_assert(sizeof(acct_rec) == 64);
constexpr int AFORK = 1, AXSIG = 0x10;

long acct(const char *path) { return xc(__NR_acct, (long)path); }

int nobody_acct(void *) { return acct("/tmp/acct") == -EPERM && acct(nullptr) == -EPERM ? 0 : 1; }

struct acct_child {
	char comm[16];
	int code, sig;
	u32 uid;
};

void test_acct(u32 seed)
{
	group("acct: files it refuses, and the records of what ran");
	CHECK_EQ(sc(__NR_close, sc(__NR_open, (long)"/tmp/acct-ro", O_CREAT | O_WRONLY | O_TRUNC, 0400)), 0);
	CHECK_EQ(sc(__NR_close, sc(__NR_open, (long)"/tmp/acct", O_CREAT | O_WRONLY | O_TRUNC, 0600)), 0);
	static char longname[5000];
	umemset(longname, 'a', sizeof(longname) - 1);
	longname[0] = '/';
	static char long_component[300];
	umemset(long_component, 'b', sizeof(long_component) - 1);
	long_component[0] = '/';
	static const struct {
		const char *path;
		long err;
	} refused[] = {
		{"/tmp", -EISDIR},
		{"/dev/null", -EACCES},
		{"/dev/ram2", -EACCES},
		{"/nonexistent/acct", -ENOENT},
		{"", -ENOENT},
		{longname, -ENAMETOOLONG},
		{long_component, -ENAMETOOLONG},
	};
	for (const auto &t : refused) {
		long got = acct(t.path);
		if (got != t.err)
			uprintf("  acct %s: %ld\n", ustrlen(t.path) < 64 ? t.path : "(long)", got);
		CHECK_EQ(got, t.err);
	}
	CHECK_EQ(acct((const char *)hole_address()), -EFAULT);
	CHECK_EQ(acct(nullptr), 0);
	CHECK_EQ(as_nobody(nobody_acct), 0);
	// Root writes anyway into a file without the write bit; a nobody
	// child could not, but it is refused before the open.
	CHECK_EQ(acct("/tmp/acct-ro"), 0);
	CHECK_EQ(acct(nullptr), 0);

	CHECK_EQ(acct("/tmp/acct"), 0);
	urng r{seed};
	static acct_child kids[12];
	const int n = 4 + (int)r.below(8);
	for (int i = 0; i < n; i++) {
		acct_child &k = kids[i];
		umemset(k.comm, 0, sizeof(k.comm));
		umemcpy(k.comm, "acct-", 5);
		k.comm[5] = (char)('a' + i);
		k.comm[6] = (char)('a' + r.below(26));
		k.code = (int)r.below(256);
		k.sig = r.one_in(4) ? 9 : 0;
		k.uid = r.one_in(2) ? NOBODY : 0;
		long pid = ufork();
		if (pid == 0) {
			sc(__NR_prctl, 15 /* PR_SET_NAME */, (long)k.comm);
			if (k.uid)
				sc(__NR_setresuid32, k.uid, k.uid, k.uid);
			if (k.sig)
				sc(__NR_kill, sc(__NR_getpid), k.sig);
			uexit(k.code);
		}
		int st = -1;
		CHECK_EQ(uwait(pid, &st), pid);
	}
	CHECK_EQ(acct(nullptr), 0);
	// Turned off: nothing more is written.
	long pid = ufork();
	if (pid == 0)
		uexit(0);
	uwait(pid, nullptr);

	static acct_rec recs[32];
	long fd = sc(__NR_open, (long)"/tmp/acct", O_RDONLY, 0);
	long bytes = sc(__NR_read, fd, (long)recs, sizeof(recs));
	sc(__NR_close, fd);
	// One record per child, then the caller's own as it switched off.
	CHECK_EQ(bytes, (n + 1) * (long)sizeof(acct_rec));
	long now = sc(__NR_time, 0);
	for (int i = 0; i < n && i < bytes / (long)sizeof(acct_rec); i++) {
		const acct_rec &a = recs[i];
		const acct_child &k = kids[i];
		CHECK_EQ(a.ac_version, 2);
		CHECK_EQ(a.ac_ahz, 100);
		CHECK(!umemcmp(a.ac_comm, k.comm, 8));
		CHECK_EQ(a.ac_uid, k.uid);
		CHECK_EQ(a.ac_uid16, k.uid);
		CHECK_EQ(a.ac_gid, 0);
		CHECK_EQ(a.ac_exitcode, k.sig ? (u32)k.sig : (u32)k.code << 8);
		CHECK_EQ(a.ac_flag & (AFORK | AXSIG), AFORK | (k.sig ? AXSIG : 0));
		CHECK((long)a.ac_btime <= now && (long)a.ac_btime >= now - 600);
	}
	const acct_rec &self = recs[n];
	CHECK(!umemcmp(self.ac_comm, "adminfuzz", 9));
	CHECK_EQ(self.ac_uid, 0);

	// The file's mount goes while records are written to it: the
	// records stop, and the next exits find no file.
	sc(__NR_mkdir, (long)"/mnt", 0755);
	CHECK_EQ(sc(__NR_mount, (long)"tmpfs", (long)"/mnt", (long)"tmpfs", 0, 0), 0);
	CHECK_EQ(sc(__NR_close, sc(__NR_open, (long)"/mnt/acct", O_CREAT | O_WRONLY, 0600)), 0);
	CHECK_EQ(acct("/mnt/acct"), 0);
	CHECK_EQ(run_child([](void *) { return 0; }, nullptr), 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/mnt", 0), 0);
	CHECK_EQ(run_child([](void *) { return 0; }, nullptr), 0);
	CHECK_EQ(acct(nullptr), 0);
	CHECK_EQ(sc(__NR_mount, (long)"tmpfs", (long)"/mnt", (long)"tmpfs", 0, 0), 0);
	CHECK_EQ(sc(__NR_close, sc(__NR_open, (long)"/mnt/acct", O_CREAT | O_WRONLY, 0600)), 0);
	CHECK_EQ(acct("/mnt/acct"), 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/mnt", 2 /* MNT_DETACH */), 0);
	CHECK_EQ(run_child([](void *) { return 0; }, nullptr), 0);
	CHECK_EQ(acct(nullptr), 0);
}

// ---- logs and the small calls ------------------------------------------------------------------------------

long syslog(long type, void *buf, long len) { return xc(__NR_syslog, type, (long)buf, len); }

int nobody_syslog(void *)
{
	static char b[64];
	for (int t : (const int[]){0, 1, 2, 4, 5, 6, 7, 8, 9})
		if (syslog(t, b, 8) != -EPERM)
			return 1 + t;
	if (syslog(3, b, 8) < 0 || syslog(10, nullptr, 0) <= 0)
		return 20;
	return 0;
}

// Writes to the log from a second process while the first reads it.
int log_writer(void *)
{
	long fd = sc(__NR_open, (long)"/dev/kmsg", O_WRONLY, 0);
	for (int i = 0; i < 300; i++) {
		if (fd >= 0)
			sc(__NR_write, fd, (long)"<7>a line for the log's readers\n", 33);
		else
			xc(__NR_bdflush, 0, 0);
	}
	return 0;
}

// The console_printk words: console, default message, minimum console and
// default console levels.
void printk_levels(long v[4])
{
	static char text[64];
	umemset(v, 0, 4 * sizeof(long));
	if (uslurp("/proc/sys/kernel/printk", text, sizeof(text)) <= 0)
		return;
	char *p = text;
	for (int k = 0; k < 4; k++) {
		while (*p == ' ' || *p == '\t')
			p++;
		while (*p >= '0' && *p <= '9')
			v[k] = v[k] * 10 + (*p++ - '0');
	}
}

void log_line(const char *text)
{
	long fd = sc(__NR_open, (long)"/dev/kmsg", O_WRONLY, 0);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_write, fd, (long)text, (long)ustrlen(text)), (long)ustrlen(text));
	sc(__NR_close, fd);
}

void test_syslog(u32 seed)
{
	group("syslog: actions, lengths and buffers");
	urng r{seed};
	const long size = syslog(10, nullptr, 0);
	CHECK(size >= 4096 && !(size & (size - 1)));
	static char logbuf[1 << 18];
	static const long lens[] = {-1, -4096, (long)0x80000000UL};
	for (int t : (const int[]){2, 3, 4}) {
		for (long l : lens)
			CHECK_EQ(syslog(t, logbuf, l), -EINVAL);
		CHECK_EQ(syslog(t, nullptr, 16), -EINVAL);
		CHECK_EQ(syslog(t, logbuf, 0), 0);
		CHECK_EQ(syslog(t, (void *)0xbffffff0UL, 64), -EFAULT);
	}
	// Unmapped but in user space: the copy faults.
	CHECK_EQ(syslog(3, hole_address(), 64), -EFAULT);
	for (int t : (const int[]){-1, 11, 12, 100, (int)0x80000000U})
		CHECK_EQ(syslog(t, logbuf, 16), -EINVAL);
	CHECK_EQ(syslog(0, nullptr, 0), 0);
	CHECK_EQ(syslog(1, nullptr, 0), 0);
	for (long l : (const long[]){-1L, 0L, 9L, 100L, (long)0x80000000UL})
		CHECK_EQ(syslog(8, nullptr, l), -EINVAL);
	// The console level within its bounds, never under the minimum.
	long levels[4];
	printk_levels(levels);
	const long console_was = levels[0], minimum = levels[2], deflt = levels[3];
	CHECK(minimum >= 1 && minimum <= 8);
	for (int i = 0; i < 20; i++) {
		long l = 1 + (long)r.below(8);
		CHECK_EQ(syslog(8, nullptr, l), 0);
		printk_levels(levels);
		CHECK_EQ(levels[0], l < minimum ? minimum : l);
	}
	CHECK_EQ(syslog(6, nullptr, 0), 0);
	printk_levels(levels);
	CHECK_EQ(levels[0], minimum);
	CHECK_EQ(syslog(7, nullptr, 0), 0);
	printk_levels(levels);
	CHECK_EQ(levels[0], deflt);
	CHECK_EQ(syslog(8, nullptr, console_was), 0);

	// A read of all the ring with a writer appending: the text read is
	// whole lines of the log, never more than asked.
	long pid = spawn_child(log_writer, nullptr);
	for (int i = 0; i < 40; i++) {
		long want = 1 + (long)r.below(sizeof(logbuf) - 1);
		long got = syslog(r.one_in(5) ? 4 : 3, logbuf, want);
		CHECK(got >= 0 && got <= want && got <= size);
		long unread = syslog(9, nullptr, 0);
		CHECK(unread >= 0 && unread <= size);
		if (unread > 0 && r.one_in(2)) {
			long n = syslog(2, logbuf, 1 + (long)r.below(4096));
			CHECK(n > 0);
		}
		if (r.one_in(4))
			CHECK_EQ(syslog(5, nullptr, 0), 0);
	}
	CHECK_EQ(child_exit_code(pid), 0);

	// Settled: a shorter read of all is the end of a longer one, and
	// the newest text is the line written last.
	static char whole[1 << 18];
	log_line("<7>adminfuzz marker 1\n");
	const long all = syslog(3, whole, sizeof(whole));
	CHECK(all >= 19 && all <= size);
	CHECK(!umemcmp(whole + all - 19, "adminfuzz marker 1\n", 19));
	for (int i = 0; i < 20; i++) {
		long l = 1 + (long)r.below((unsigned)all + 100);
		long got = syslog(3, logbuf, l);
		long want = l < all ? l : all;
		CHECK_EQ(got, want);
		CHECK(got != want || !umemcmp(logbuf, whole + all - want, (unsigned long)want));
	}
	// The unread text is read once: drained, a new line is all there is.
	long left;
	while ((left = syslog(9, nullptr, 0)) > 0)
		CHECK(syslog(2, logbuf, sizeof(logbuf)) > 0);
	CHECK_EQ(left, 0);
	log_line("<7>adminfuzz marker 2\n");
	left = syslog(9, nullptr, 0);
	CHECK(left >= 19);
	CHECK_EQ(syslog(2, logbuf, sizeof(logbuf)), left);
	CHECK(!umemcmp(logbuf + left - 19, "adminfuzz marker 2\n", 19));
	CHECK_EQ(syslog(9, nullptr, 0), 0);
	// Cleared, read-all has nothing; the unread count is not touched.
	CHECK_EQ(syslog(5, nullptr, 0), 0);
	CHECK_EQ(syslog(3, logbuf, 100), 0);
	log_line("<7>adminfuzz marker 3\n");
	CHECK_EQ(syslog(4, logbuf, 100), syslog(9, nullptr, 0));
	CHECK_EQ(syslog(3, logbuf, 100), 0);
	CHECK(syslog(2, logbuf, sizeof(logbuf)) > 0);

	// A read into a buffer that ends in a hole: the copy faults.
	log_writer(nullptr);
	CHECK_EQ(syslog(3, buf_end_hole + 100, PAGE), -EFAULT);
	CHECK_EQ(as_nobody(nobody_syslog), 0);
}

int nobody_small(void *)
{
	int v = 0x0201;
	if (xc(__NR_bdflush, 2, 0) != -EPERM || xc(__NR_nfsservctl, 0, (long)&v, 0) != -EPERM ||
	    xc(__NR_lookup_dcookie, 0, 0, (long)scratch, 100) != -EPERM ||
	    xc(__NR_reboot, (long)0xfee1dead, 672274793, 0x12345678, 0) != -EPERM)
		return 1;
	return 0;
}

void test_small_calls(u32 seed)
{
	group("sysfs, ustat, bdflush, nfsservctl, lookup_dcookie, uselib, reboot");
	urng r{seed};
	const long count = xc(__NR_sysfs, 3);
	CHECK(count > 3);
	char name[64];
	for (long i = 0; i < count; i++) {
		umemset(name, 0, sizeof(name));
		CHECK_EQ(xc(__NR_sysfs, 2, i, (long)name), 0);
		CHECK(name[0] != 0);
		CHECK_EQ(xc(__NR_sysfs, 1, (long)name), i);
	}
	for (long i : (const long[]){count, count + 1, (long)0x7fffffff, -1L, (long)0x80000000UL})
		CHECK_EQ(xc(__NR_sysfs, 2, i, (long)name), -EINVAL);
	CHECK_EQ(xc(__NR_sysfs, 2, 0, (long)hole_address()), -EFAULT);
	CHECK_EQ(xc(__NR_sysfs, 2, 0, (long)0xc0000000UL), -EFAULT);
	CHECK_EQ(xc(__NR_sysfs, 1, (long)"no-such-fs"), -EINVAL);
	CHECK_EQ(xc(__NR_sysfs, 1, (long)""), -ENOENT);
	CHECK_EQ(xc(__NR_sysfs, 1, (long)hole_address()), -EFAULT);
	for (int o : (const int[]){0, 4, -1, 1000})
		CHECK_EQ(xc(__NR_sysfs, o, 0, 0), -EINVAL);

	// ustat: the device of a mounted file system, others none.
	stat64_rec st;
	CHECK_EQ(sc(__NR_stat64, (long)"/proc", (long)&st), 0);
	const unsigned dev = (unsigned)st.st_dev;
	u32 us[5];
	CHECK_EQ(xc(__NR_ustat, dev, (long)us), 0);
	CHECK_EQ(xc(__NR_ustat, dev, (long)hole_address()), -EFAULT);
	CHECK_EQ(xc(__NR_ustat, 0x0101, (long)us), -EINVAL); // ram1 holds no file system
	for (int i = 0; i < 20; i++) {
		unsigned d = r.next() | 0xf0000;
		long got = xc(__NR_ustat, d, (long)us);
		CHECK(got == -EINVAL || got == 0);
	}

	// bdflush is a no-op for any function but 1 (which exits).
	for (long f : (const long[]){0L, 2L, 3L, -1L, 1000L})
		CHECK_EQ(xc(__NR_bdflush, f, (long)r.next()), 0);
	long pid = ufork();
	if (pid == 0) {
		xc(__NR_bdflush, 1, 0);
		uexit(9);
	}
	int st2 = -1;
	CHECK_EQ(uwait(pid, &st2), pid);
	CHECK(WIFEXITED(st2) && WEXITSTATUS(st2) == 0);

	// nfsservctl: the version word first, then the command.
	int v = 0x0201;
	int badv = 0x0200;
	CHECK_EQ(xc(__NR_nfsservctl, 0, (long)hole_address(), 0), -EFAULT);
	CHECK_EQ(xc(__NR_nfsservctl, 0, (long)&badv, 0), -EINVAL);
	for (int c : (const int[]){-1, 1000, (int)0x80000000U})
		CHECK_EQ(xc(__NR_nfsservctl, c, (long)&v, 0), -EINVAL);
	for (int c = 0; c < 12; c++) {
		long got = xc(__NR_nfsservctl, c, (long)&v, (long)scratch);
		CHECK(got == -EINVAL || got == -ENOENT || got == -ENODEV);
	}

	// No profiler holds cookies.
	for (int i = 0; i < 4; i++)
		CHECK_EQ(xc(__NR_lookup_dcookie, (long)r.next(), (long)r.next(), (long)scratch, 100), -EINVAL);

	// uselib: only regular files that some format can load.
	CHECK_EQ(xc(__NR_uselib, (long)"/tmp"), -EINVAL);
	CHECK_EQ(xc(__NR_uselib, (long)"/dev/null"), -EINVAL);
	CHECK_EQ(xc(__NR_uselib, (long)"/nonexistent"), -ENOENT);
	CHECK_EQ(xc(__NR_uselib, (long)hole_address()), -EFAULT);
	sc(__NR_chmod, (long)"/tmp/aio-file", 0755);
	long lib = xc(__NR_uselib, (long)"/tmp/aio-file");
	CHECK(lib == -ENOEXEC || lib == -EINVAL);
	sc(__NR_chmod, (long)"/tmp/aio-file", 0600);

	// reboot: wrong magic is refused whatever the command; a command no
	// one knows is refused with the right magic too.
	for (int i = 0; i < 20; i++) {
		long m1 = (long)r.next(), m2 = (long)r.next();
		if ((u32)m1 == 0xfee1dead)
			m1++;
		CHECK_EQ(xc(__NR_reboot, m1, 672274793, (long)0x01234567, 0), -EINVAL);
		CHECK_EQ(xc(__NR_reboot, (long)0xfee1dead, m2 | 1, (long)0xCDEF0123, 0), -EINVAL);
	}
	for (unsigned long cmd : (const unsigned long[]){0x12345678UL, 0xffffffffUL, 1UL})
		CHECK_EQ(xc(__NR_reboot, (long)0xfee1dead, 672274793, (long)cmd, 0), -EINVAL);
	CHECK_EQ(xc(__NR_reboot, (long)0xfee1dead, 672274793, (long)0xD000FCE2UL, 0), -ENOSYS); // no suspend
	CHECK_EQ(xc(__NR_reboot, (long)0xfee1dead, 85072278, 0, 0), 0); // Ctrl-Alt-Del off
	CHECK_EQ(as_nobody(nobody_small), 0);
}

void test_quotactl(u32 seed)
{
	group("quotactl: commands, devices and addresses");
	urng r{seed};
	auto q = [](long cmd, const char *dev, long id, void *addr) {
		return xc(__NR_quotactl, cmd, (long)dev, id, (long)addr);
	};
	auto QCMD = [](long c, long t) { return (c << 8) | t; };
	constexpr long Q_SYNC = 0x800001, Q_QUOTAON = 0x800002, Q_QUOTAOFF = 0x800003, Q_GETFMT = 0x800004,
		       Q_GETINFO = 0x800005, Q_GETQUOTA = 0x800007;
	u8 rec[128];
	CHECK_EQ(q(QCMD(Q_SYNC, 0), nullptr, 0, nullptr), 0);
	CHECK_EQ(q(QCMD(Q_SYNC, 1), nullptr, 0, nullptr), 0);
	CHECK_EQ(q(QCMD(Q_SYNC, 0), (const char *)hole_address(), 0, nullptr), -EFAULT);
	CHECK_EQ(q(QCMD(Q_GETQUOTA, 0), "/nonexistent", 0, rec), -ENOENT);
	CHECK_EQ(q(QCMD(Q_GETQUOTA, 0), "/tmp", 0, rec), -ENOTBLK);
	CHECK_EQ(q(QCMD(Q_GETQUOTA, 0), nullptr, 0, rec), -EFAULT);
	// A block device without a mounted file system.
	for (long c : (const long[]){Q_QUOTAON, Q_QUOTAOFF, Q_GETFMT, Q_GETINFO, Q_GETQUOTA, Q_SYNC})
		CHECK_EQ(q(QCMD(c, 0), "/dev/ram2", 0, rec), -ENODEV);
	for (int i = 0; i < 40; i++) {
		long cmd = (long)r.next();
		long got = q(cmd, r.one_in(2) ? "/dev/ram2" : nullptr, (long)r.next(), r.one_in(2) ? rec : nullptr);
		CHECK(got < 0 && got >= -4095);
	}
	// The old commands that need no file system.
	u32 stats[9];
	CHECK_EQ(q(QCMD(0x1100, 0), nullptr, 0, stats), 0);
	CHECK_EQ(stats[8], 60500);
	CHECK_EQ(q(QCMD(0x1100, 0), nullptr, 0, hole_address()), -EFAULT);
	CHECK_EQ(q(QCMD(0x2f00, 0), nullptr, 0, stats), -ENOSYS);
}

struct qblk {
	u64 bhardlimit, bsoftlimit, curspace, ihardlimit, isoftlimit, curinodes, btime, itime;
	u32 valid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(qblk) == 68);
struct qinfo {
	u64 bgrace, igrace;
	u32 flags, valid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(qinfo) == 24);

// Quota switched on and off at random on a mounted image with quota
// files, against a model of which types are on and of the limits set:
// a type that is off answers -ESRCH, a second on -EBUSY, and limits
// set survive off and on again (they live in the files).
void fuzz_quota_sequences(u32 seed)
{
	group("quotactl: on and off sequences");
	urng r{seed};
	constexpr long Q_SYNC = 0x800001, Q_ON = 0x800002, Q_OFF = 0x800003, Q_GETFMT = 0x800004,
		       Q_GETINFO = 0x800005, Q_SETINFO = 0x800006, Q_GETQUOTA = 0x800007, Q_SETQUOTA = 0x800008;
	auto q = [](long cmd, int type, long id, void *addr) {
		return xc(__NR_quotactl, (cmd << 8) | type, (long)"/dev/ram3", id, (long)addr);
	};
	static const char *const files[2] = {"/qmnt/aquota.user", "/qmnt/aquota.group"};
	static const long ids[] = {0, 1000, 1001, 5000, 65534};
	static u64 limits[2][5][4]; // bhard, bsoft, ihard, isoft
	bool on[2] = {false, false};
	for (int step = 0; step < 300; step++) {
		const int type = (int)r.below(2), k = (int)r.below(5);
		const long id = ids[k];
		const int what = (int)r.below(9);
		long got = 0, want = 0;
		if (what == 0) {
			got = q(Q_ON, type, 2, (void *)files[type]);
			want = on[type] ? -EBUSY : 0;
			on[type] = true;
		} else if (what == 1) {
			got = q(Q_OFF, type, 0, nullptr);
			want = on[type] ? 0 : -ESRCH;
			on[type] = false;
		} else if (what == 2 || what == 3) {
			qblk d = {};
			d.bhardlimit = r.below(1000);
			d.bsoftlimit = r.below(1000);
			d.ihardlimit = r.below(100);
			d.isoftlimit = r.below(100);
			d.valid = 1 | 4; // block and inode limits
			got = q(Q_SETQUOTA, type, id, &d);
			want = on[type] ? 0 : -ESRCH;
			if (!got) {
				limits[type][k][0] = d.bhardlimit;
				limits[type][k][1] = d.bsoftlimit;
				limits[type][k][2] = d.ihardlimit;
				limits[type][k][3] = d.isoftlimit;
			}
		} else if (what == 4 || what == 5) {
			qblk d;
			umemset(&d, 0xee, sizeof(d));
			got = q(Q_GETQUOTA, type, id, &d);
			want = on[type] ? 0 : -ESRCH;
			if (!got && (d.bhardlimit != limits[type][k][0] || d.bsoftlimit != limits[type][k][1] ||
				     d.ihardlimit != limits[type][k][2] || d.isoftlimit != limits[type][k][3])) {
				uprintf("adminfuzz: quota seed %u step %d: type %d id %ld has other limits\n", seed, step,
					type, id);
				CHECK(false);
			}
		} else if (what == 6) {
			u32 fmt = 0;
			got = q(Q_GETFMT, type, 0, &fmt);
			want = on[type] ? 0 : -ESRCH;
			CHECK(got || fmt == 2);
		} else if (what == 7) {
			qinfo info;
			got = q(Q_GETINFO, type, 0, &info);
			want = on[type] ? 0 : -ESRCH;
			if (!got && r.one_in(2)) {
				info.valid = 3; // the grace times
				info.bgrace = 1 + r.below(100000);
				CHECK_EQ(q(Q_SETINFO, type, 0, &info), 0);
			}
		} else {
			// Errors whatever the state: bad addresses, types, commands.
			static const long bad[][3] = {{Q_SETQUOTA, 0, -EFAULT}, {Q_GETINFO, 2, -EINVAL},
						      {0x80000a, 0, -EINVAL}, {Q_SYNC, 3, -EINVAL},
						      {Q_GETQUOTA, 0xff, -EINVAL}};
			const auto &b = bad[r.below(5)];
			got = q(b[0], (int)b[1], id, b[0] == Q_SETQUOTA ? hole_address() : (void *)scratch);
			want = b[2];
			if (b[0] == Q_SETQUOTA && !on[0])
				want = -ESRCH;
			if (r.one_in(3))
				CHECK_EQ(q(Q_SYNC, type, 0, nullptr), 0);
		}
		if (got != want) {
			uprintf("adminfuzz: quota seed %u step %d (%d, type %d, id %ld): %ld, not %ld\n", seed, step, what,
				type, id, got, want);
			CHECK(false);
		}
	}
	// Unmounted with quota on: it goes off with the mount.
	CHECK_EQ(sc(__NR_umount2, (long)"/qmnt", 0), 0);
	CHECK_EQ(q(Q_GETINFO, 0, 0, scratch), -ENODEV);
	CHECK_EQ(sc(__NR_mount, (long)"/dev/ram3", (long)"/qmnt", (long)"tbfs", 0, (long)"inplace"), 0);
	CHECK_EQ(q(Q_GETINFO, 0, 0, scratch), -ESRCH);
}

// The quota image from the initrd onto the RAM disk, mounted in place.
bool mount_quota_image()
{
	long in = sc(__NR_open, (long)"/quota.tbfs", O_RDONLY, 0), out = sc(__NR_open, (long)"/dev/ram3", O_WRONLY, 0);
	if (in < 0 || out < 0)
		return false;
	long n;
	while ((n = sc(__NR_read, in, (long)scratch, 65536)) > 0)
		if (sc(__NR_write, out, (long)scratch, n) != n)
			return false;
	sc(__NR_close, in);
	sc(__NR_fsync, out);
	sc(__NR_close, out);
	sc(__NR_mkdir, (long)"/qmnt", 0755);
	return sc(__NR_mount, (long)"/dev/ram3", (long)"/qmnt", (long)"tbfs", 0, (long)"inplace") == 0;
}

// ---- the run ----------------------------------------------------------------------------------------------

const u32 seeds[] = {1u, 0x9e3779b9u, 12345u, 0xdeadbeefu, 7u, 0x51ed270bu};

} // namespace

int test_main(int, char **)
{
	long r = sc(__NR_mkdir, (long)"/proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
	r = sc(__NR_mkdir, (long)"/sys", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0), 0);
	sc(__NR_mkdir, (long)"/tmp", 01777);
	sc(__NR_mkdir, (long)"/dev", 0755);
	for (int i = 0; i < 4; i++) {
		char path[] = "/dev/ramX";
		path[8] = (char)('0' + i);
		sc(__NR_mknod, (long)path, 060600, 0x100 + i);
	}
	sc(__NR_mknod, (long)"/dev/tda", 060600, 240 << 8);
	sc(__NR_mknod, (long)"/dev/ram1-again", 060600, 0x101);
	sc(__NR_mknod, (long)"/dev/null", 020666, 0x103);
	sc(__NR_mknod, (long)"/dev/kmsg", 020600, 0x10b);
	sc(__NR_mknod, (long)"/fifo", 010600, 0);

	long slab_before = slab_bytes(), free_before = mem_free_but_mine_kb();
	CHECK(slab_before > 0 && free_before > 0);

	test_aio_calls();
	setup_aio_targets();
	group("aio: random requests against the models");
	for (u32 s : seeds)
		fuzz_aio(s);
	uprintf("adminfuzz: %lu events judged, %lu mismatches\n", aio_events, aio_mismatches);
	CHECK(aio_events > 1000);
	CHECK_EQ(aio_mismatches, 0);
	test_aio_in_flight();
	test_aio_append();
	test_aio_threads();
	test_aio_fork_exit();

	test_swap_calls();
	group("swap: damaged headers");
	for (u32 s : seeds)
		fuzz_swap_headers(s);
	test_swap_in_use();

	group("kexec: segment tables");
	find_crash_region();
	long free_kexec = mem_free_kb();
	for (u32 s : seeds)
		fuzz_kexec(s);
	CHECK_EQ(as_nobody(nobody_kexec), 0);
	test_kexec_race();
	long free_after_kexec = mem_free_kb();
	uprintf("adminfuzz: %lu images and %lu crash images loaded; free kB %ld before, %ld after\n", loads, crash_loads,
		free_kexec, free_after_kexec);
	CHECK(loads > 20 && crash_loads > 5);
	CHECK(free_kexec - free_after_kexec <= 256);

	test_acct(seeds[1]);
	test_syslog(seeds[2]);
	test_small_calls(seeds[3]);
	test_quotactl(seeds[4]);
	CHECK(mount_quota_image());
	for (u32 s : seeds)
		fuzz_quota_sequences(s);
	CHECK_EQ(sc(__NR_umount2, (long)"/qmnt", 0), 0);

	group("nothing left behind");
	for (long fd : (const long[]){file_fd, rdonly_fd, wronly_fd, dir_fd, pipe_fds[0], pipe_fds[1], sock_fds[0], sock_fds[1], efd,
			disk_fd})
		sc(__NR_close, fd);
	sc(__NR_unlink, (long)"/tmp/aio-file");
	for (const char *d : (const char *const[]){"/dev/ram0", "/dev/ram1", "/dev/ram2", "/dev/ram3", "/dev/tda"}) {
		long fd = sc(__NR_open, (long)d, O_RDONLY, 0);
		if (fd >= 0) {
			sc(__NR_ioctl, fd, BLKFLSBUF, 0);
			sc(__NR_close, fd);
		}
	}
	usleep_ms(500);
	CHECK_EQ(aio_nr(), 0);
	CHECK_EQ(swaps_listed(), 0);
	CHECK_EQ(meminfo("SwapTotal:"), 0);
	long slab_after = slab_bytes(), free_after = mem_free_but_mine_kb();
	uprintf("adminfuzz: slab bytes %ld then %ld, free kB %ld then %ld\n", slab_before, slab_after, free_before,
		free_after);
	// Most of it is the records of its own pages, one a page it touched.
	CHECK(slab_after - slab_before <= 64 * 1024);
	CHECK(free_before - free_after <= 1024);
	uprintf("adminfuzz: %lu calls made in all\n", calls);
	return 0;
}
