// A seeded fuzzer of the paths that copy results out to user memory: the
// system calls that take a buffer and a length (every length from 0 past
// the true size, odd huge ones, a buffer running into an unmapped page or
// into one it may not write) and those that fill a fixed record, each
// checked for its result and for the guard bytes around the buffer; then
// every /proc and /sys file read whole, in small pieces, at random offsets
// and past the end, written with bad values and restored, as root and in
// part as nobody. Runs as init of its own initrd; the kernel must give back
// the files and memory it took.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <asm/termbits.h>
#include <kavix/capability.h>
#include <kavix/ipc.h>
#include <kavix/key.h>
#include <kavix/mqueue.h>
#include <kavix/msg.h>
#include <kavix/sem.h>
#include <kavix/shm.h>

namespace {

constexpr long O_RDONLY_ = 0, O_WRONLY_ = 1, O_RDWR_ = 2, O_CREAT_ = 0100, O_NOCTTY_ = 0400, O_NONBLOCK_ = 04000,
	       O_DIRECTORY_ = 0200000;
constexpr long S_IFBLK_ = 0060000, S_IFCHR_ = 0020000;
constexpr long SIGUSR2_ = 12;
constexpr long V1 = 1L << 16; // the ipc call word's layout version
constexpr long PAGE = 4096;
#define PROC "/cf_proc"
#define SYS "/cf_sys"
#define DIR "/cf_dir"
#define ACL_ACCESS "system.posix_acl_access"
#define ACL_DEFAULT "system.posix_acl_default"

using rng = urng;
rng seed = {0x6a09e667};

bool is_err(long r) { return r < 0 && r > -4096; }

struct utimespec {
	long sec, nsec;
};
utimespec zero_ts = {0, 0};
// A call whose own set-up (a message sent first, a request submitted) failed.
constexpr long SETUP_FAILED = -EPROTO;
constexpr long ANY_ERR = 1;

// ---- the guarded buffer ----

// The buffer a call writes: PRE guard bytes before it, the rest after.
constexpr long PRE = 64, SPAN = 12288;
alignas(16) u8 area[PRE + SPAN];
u8 full[SPAN]; // what the call wrote with room to spare

struct shot {
	long ret;
	long extent;  // bytes from the buffer's start to the last one changed
	bool before;  // a byte before the buffer changed
	bool differs; // the two patterns gave different results
};

// Calls fn twice, under two fill patterns, so that a byte the kernel
// writes with the pattern's own value still shows.
template <typename F> shot fire(long mis, F fn)
{
	shot s = {0, 0, false, false};
	static const u8 pats[2] = {0xa5, 0x5a};
	for (int k = 0; k < 2; k++) {
		umemset(area, pats[k], sizeof(area));
		u8 *buf = area + PRE + mis;
		long r = fn(buf);
		if (k == 0)
			s.ret = r;
		else if (r != s.ret)
			s.differs = true;
		for (long i = 0; i < PRE + mis; i++)
			if (area[i] != pats[k])
				s.before = true;
		for (long i = SPAN - mis - 1; i >= 0; i--)
			if (buf[i] != pats[k]) {
				if (i + 1 > s.extent)
					s.extent = i + 1;
				break;
			}
	}
	return s;
}

char *hole_page, *ro_page;
// A buffer whose last byte sits `room` bytes before the unmapped page.
u8 *at_hole(long room) { return (u8 *)hole_page + PAGE - room; }
// The same at the end of a page the caller may read but not write: the
// kernel must refuse to write it as the caller could not.
u8 *read_only(long room) { return (u8 *)ro_page + PAGE - room; }
bool ro_page_clean()
{
	for (long i = 0; i < PAGE; i++)
		if (ro_page[i])
			return false;
	return true;
}

unsigned long calls;

void report(const char *name, const char *what, long n, long got, long want)
{
	uprintf("copyfuzz: %s: %s at length %ld: %ld, not %ld\n", name, what, n, got, want);
}

// ---- calls with a buffer and a length ----

enum class rule : u8 {
	exact,    // below the need: the short error; from it, the whole result
	truncate, // the result cut to the length
	report,   // the whole size always; the bytes copied no further than the length
	bounded,  // any count up to the length, each counted unit written and no more
};
constexpr long FOLLOW = -100000, QUERY = -100001; // what a length of 0 gives, when not a result or an error

struct len_case {
	const char *name;
	long (*call)(u8 *buf, long n);
	rule r;
	long short_err; // exact: below the need
	long at_zero;   // FOLLOW the rule, QUERY the size without a copy, or this result
	long unit;      // bytes one unit of the length counts
	long extra;     // bytes written besides the counted ones
	long need;      // exact: the length it needs; 0 is its result
};

long expected(const len_case &c, long n, long R, long *allowed)
{
	long need = c.need ? c.need : R;
	if (n == 0 && c.at_zero != FOLLOW) {
		*allowed = 0;
		return c.at_zero == QUERY ? R : c.at_zero;
	}
	switch (c.r) {
	case rule::exact:
		if (n < need) {
			*allowed = 0;
			return c.short_err;
		}
		*allowed = R * c.unit + c.extra;
		return R;
	case rule::truncate: {
		long m = n < R ? n : R;
		*allowed = m * c.unit + c.extra;
		return m;
	}
	case rule::report:
	default: {
		long m = R * c.unit + c.extra;
		*allowed = n * c.unit < m ? n * c.unit : m;
		return R;
	}
	}
}

// The length at which the whole result fits.
long fit_length(const len_case &c, long R)
{
	long need = c.need ? c.need : R;
	if (c.r == rule::exact)
		return need > R ? need : R;
	if (c.r == rule::truncate)
		return R;
	return (R * c.unit + c.extra + c.unit - 1) / c.unit;
}

bool one_bounded(const len_case &c, long n, long mis)
{
	shot s = fire(mis, [&](u8 *b) { return c.call(b, n); });
	calls += 2;
	bool zero_ok = n == 0 && c.at_zero != FOLLOW && s.ret == c.at_zero && s.extent == 0;
	if (zero_ok || (s.ret >= 0 && s.ret <= n && s.extent <= s.ret * c.unit && !s.before))
		return true;
	report(c.name, "count or bytes written", n, s.ret, s.extent);
	return false;
}

bool one_length(const len_case &c, long n, long R, long mis)
{
	if (c.r == rule::bounded)
		return one_bounded(c, n, mis);
	long allowed;
	long want = expected(c, n, R, &allowed);
	shot s = fire(mis, [&](u8 *b) { return c.call(b, n); });
	calls += 2;
	bool ok = true;
	if (s.ret != want) {
		report(c.name, "result", n, s.ret, want);
		ok = false;
	}
	if (s.extent > allowed) {
		report(c.name, "bytes written", n, s.extent, allowed);
		ok = false;
	}
	if (s.before || s.differs) {
		report(c.name, s.before ? "wrote before the buffer" : "unsteady", n, 1, 0);
		ok = false;
	}
	// A string cut short ends in its zero (the extra byte of the report rule).
	long same = s.extent;
	const u8 *got = area + PRE + mis;
	if (c.r == rule::report && c.extra && same && same < R * c.unit + c.extra) {
		same--;
		if (got[same] != 0) {
			report(c.name, "cut string not ended", n, got[same], 0);
			ok = false;
		}
	}
	if (ok && same && umemcmp(got, full, same)) {
		report(c.name, "bytes differ from the whole result", n, 1, 0);
		ok = false;
	}
	return ok;
}

bool fuzz_len_case(const len_case &c)
{
	long R;
	{
		shot s = fire(0, [&](u8 *b) { return c.call(b, (SPAN - 16) / c.unit); });
		R = s.ret;
		if (is_err(R) || s.differs || s.before || s.extent > R * c.unit + c.extra + 1) {
			uprintf("copyfuzz: %s: whole result %ld, %ld bytes\n", c.name, R, s.extent);
			return false;
		}
		fire(0, [&](u8 *b) { return c.call(b, (SPAN - 16) / c.unit); });
		umemcpy(full, area + PRE, SPAN);
	}
	bool ok = true;
	long top = fit_length(c, R) + 8;
	for (long n = 0; n <= top && ok; n++)
		ok = one_length(c, n, R, n & 3);
	for (int k = 0; k < 24 && ok; k++)
		ok = one_length(c, (long)seed.below((u32)(SPAN - 16) / (u32)c.unit), R, seed.below(4));

	// Huge and negative lengths: an error or the whole result, never a
	// byte past it.
	static const long odd[] = {0x7fffffff, -1, (long)0x80000000, 0x10000};
	for (long n : odd) {
		shot s = fire(0, [&](u8 *b) { return c.call(b, n); });
		bool good = (s.ret == R || s.ret == -EINVAL || s.ret == -EFAULT || s.ret == -ENOMEM || s.ret == -E2BIG ||
			     s.ret == -ERANGE) &&
			    !s.before && s.extent <= R * c.unit + c.extra;
		if (!good) {
			report(c.name, "odd length", n, s.ret, R);
			ok = false;
		}
	}

	// The whole result ends on the last mapped byte: it fits, also when
	// the length says there is more room; one byte less and it faults.
	long fit = fit_length(c, R), bytes = R * c.unit + c.extra;
	if (c.r != rule::bounded && bytes > 0 && bytes <= PAGE) {
		long dummy, want = expected(c, fit, R, &dummy);
		long r1 = c.call(at_hole(bytes), fit), r2 = c.call(at_hole(bytes), fit + 64 / c.unit);
		long r3 = c.call(at_hole(bytes - 1), fit), r4 = c.call(read_only(bytes), fit);
		calls += 4;
		if (r1 != want || r2 != want || r3 != -EFAULT || r4 != -EFAULT || !ro_page_clean()) {
			uprintf("copyfuzz: %s: at the hole %ld, %ld, %ld, read-only %ld; want %ld, %ld, %d, %d\n", c.name,
				r1, r2, r3, r4, want, want, -EFAULT, -EFAULT);
			ok = false;
		}
	}
	return ok;
}

// State the calls share, set up once.
long signal_fd, event_fd, inotify_fd, epoll_fd, plain_fd, key_id, msq_id, sem_id, shm_id, mq_fd, tty_fd, pipe_fds[2], blk_fd, rnd_fd, file_fd, dir_fd;
unsigned long aio_ctx;
constexpr long NSEMS = 7, MQ_MSGSIZE = 64, MQ_TEXT = 50, MSG_TEXT = 100;
char msg_text[MSG_TEXT + 4];
const char link_target[] = "a/target/of/thirty-seven/bytes/xxxxxx";

long ipc(long call, long first, long second = 0, long third = 0, const void *ptr = nullptr, long fifth = 0)
{
	return sc(__NR_ipc, call, first, second, third, (long)ptr, fifth);
}

// A message of MSG_TEXT bytes, received with a text room of n.
long msg_round(u8 *buf, long n, long flags)
{
	if (ipc(MSGSND, msq_id, MSG_TEXT, IPC_NOWAIT, msg_text) != 0)
		return SETUP_FAILED;
	long r = ipc(MSGRCV | V1, msq_id, n, IPC_NOWAIT | flags, buf, 0);
	static u8 drain[MSG_TEXT + 8];
	while (ipc(MSGRCV | V1, msq_id, MSG_TEXT, IPC_NOWAIT, drain, 0) >= 0)
		;
	return r;
}

long mq_round(u8 *buf, long n)
{
	static const char text[MQ_TEXT] = "a message of fifty bytes for the short receive...";
	struct {
		long sec, nsec;
	} now = {0, 0};
	if (sc(__NR_mq_timedsend, mq_fd, (long)text, MQ_TEXT, 3, (long)&now) != 0)
		return SETUP_FAILED;
	long r = sc(__NR_mq_timedreceive, mq_fd, (long)buf, n, 0, (long)&now);
	static u8 drain[MQ_MSGSIZE];
	while (sc(__NR_mq_timedreceive, mq_fd, (long)drain, MQ_MSGSIZE, 0, (long)&now) >= 0)
		;
	return r;
}

// Reads of the descriptors that hand out whole records: each refuses a
// length too short for one and never cuts a record.
long signalfd_round(u8 *buf, long n)
{
	sc(__NR_kill, sc(__NR_getpid), SIGUSR2_);
	long r = sc(__NR_read, signal_fd, (long)buf, n);
	u64 set = 1ULL << (SIGUSR2_ - 1);
	sc(__NR_rt_sigtimedwait, (long)&set, 0, (long)&zero_ts, 8);
	return r;
}

long eventfd_round(u8 *buf, long n)
{
	u64 one = 5;
	if (sc(__NR_write, event_fd, (long)&one, 8) != 8)
		return SETUP_FAILED;
	long r = sc(__NR_read, event_fd, (long)buf, n);
	u64 drain;
	sc(__NR_read, event_fd, (long)&drain, 8);
	return r;
}

long inotify_round(u8 *buf, long n)
{
	long fd = sc(__NR_open, (long)DIR "/watched-name", O_CREAT_ | O_WRONLY_, 0644);
	if (fd < 0)
		return SETUP_FAILED;
	sc(__NR_close, fd);
	sc(__NR_unlink, (long)DIR "/watched-name");
	long r = sc(__NR_read, inotify_fd, (long)buf, n);
	static u8 drain[1024];
	while (sc(__NR_read, inotify_fd, (long)drain, sizeof(drain)) > 0)
		;
	return r;
}

// The binary sysctl call reading the kernel table's entry `entry`; the
// length it leaves, or its error.
long sysctl_read(int entry, u8 *buf, long n)
{
	int name[2] = {1, entry};
	unsigned long oldlen = (unsigned long)n;
	struct {
		int *name;
		int nlen;
		void *oldval;
		unsigned long *oldlenp;
		void *newval;
		unsigned long newlen;
		unsigned long unused[4];
	} args = {name, 2, buf, &oldlen, nullptr, 0, {}};
	long r = sc(__NR__sysctl, (long)&args);
	return r ? r : (long)oldlen;
}

const len_case len_cases[] = {
	{"readlink", [](u8 *b, long n) { return sc(__NR_readlink, (long)DIR "/link", (long)b, n); }, rule::truncate, 0,
	 -EINVAL, 1, 0, 0},
	{"readlinkat", [](u8 *b, long n) { return sc(__NR_readlinkat, dir_fd, (long)"link", (long)b, n); },
	 rule::truncate, 0, -EINVAL, 1, 0, 0},
	{"readlink of /proc/self/exe", [](u8 *b, long n) { return sc(__NR_readlink, (long)PROC "/self/exe", (long)b, n); },
	 rule::truncate, 0, -EINVAL, 1, 0, 0},
	{"readlink of /proc/self/cwd", [](u8 *b, long n) { return sc(__NR_readlink, (long)PROC "/self/cwd", (long)b, n); },
	 rule::truncate, 0, -EINVAL, 1, 0, 0},
	{"readlink of a pipe's fd", [](u8 *b, long n) { return sc(__NR_readlink, (long)PROC "/self/fd/3", (long)b, n); },
	 rule::truncate, 0, -EINVAL, 1, 0, 0},
	{"getcwd", [](u8 *b, long n) { return sc(__NR_getcwd, (long)b, n); }, rule::exact, -ERANGE, FOLLOW, 1, 0, 0},
	{"getgroups", [](u8 *b, long n) { return sc(__NR_getgroups32, n, (long)b); }, rule::exact, -EINVAL, QUERY, 4, 0,
	 0},
	{"getgroups16", [](u8 *b, long n) { return sc(__NR_getgroups, n, (long)b); }, rule::exact, -EINVAL, QUERY, 2, 0,
	 0},
	{"getxattr", [](u8 *b, long n) { return sc(__NR_getxattr, (long)DIR "/t/f", (long)ACL_ACCESS, (long)b, n); },
	 rule::exact, -ERANGE, QUERY, 1, 0, 0},
	{"lgetxattr", [](u8 *b, long n) { return sc(__NR_lgetxattr, (long)DIR "/t/d", (long)ACL_DEFAULT, (long)b, n); },
	 rule::exact, -ERANGE, QUERY, 1, 0, 0},
	{"fgetxattr", [](u8 *b, long n) { return sc(__NR_fgetxattr, file_fd, (long)ACL_ACCESS, (long)b, n); },
	 rule::exact, -ERANGE, QUERY, 1, 0, 0},
	{"listxattr", [](u8 *b, long n) { return sc(__NR_listxattr, (long)DIR "/t/d", (long)b, n); }, rule::exact,
	 -ERANGE, QUERY, 1, 0, 0},
	{"llistxattr", [](u8 *b, long n) { return sc(__NR_llistxattr, (long)DIR "/t/d", (long)b, n); }, rule::exact,
	 -ERANGE, QUERY, 1, 0, 0},
	{"flistxattr", [](u8 *b, long n) { return sc(__NR_flistxattr, file_fd, (long)b, n); }, rule::exact, -ERANGE,
	 QUERY, 1, 0, 0},
	{"msgrcv, a longer message", [](u8 *b, long n) { return msg_round(b, n, 0); }, rule::exact, -E2BIG, FOLLOW, 1,
	 4, 0},
	{"msgrcv with MSG_NOERROR", [](u8 *b, long n) { return msg_round(b, n, MSG_NOERROR); }, rule::truncate, 0,
	 FOLLOW, 1, 4, 0},
	{"mq_timedreceive", mq_round, rule::exact, -EMSGSIZE, FOLLOW, 1, 0, MQ_MSGSIZE},
	{"keyctl describe", [](u8 *b, long n) { return sc(__NR_keyctl, KEYCTL_DESCRIBE, key_id, (long)b, n); },
	 rule::report, 0, FOLLOW, 1, 0, 0},
	{"keyctl read", [](u8 *b, long n) { return sc(__NR_keyctl, KEYCTL_READ, key_id, (long)b, n); }, rule::report, 0,
	 FOLLOW, 1, 0, 0},
	{"sched_getaffinity", [](u8 *b, long n) { return sc(__NR_sched_getaffinity, 0, n, (long)b); }, rule::exact,
	 -EINVAL, FOLLOW, 1, 0, 0},
	{"signalfd read", signalfd_round, rule::exact, -EINVAL, FOLLOW, 1, 0, 0},
	{"eventfd read", eventfd_round, rule::exact, -EINVAL, FOLLOW, 1, 0, 0},
	// one event with its name; what was refused stays queued and is
	// drained; a read of nothing is 0
	{"inotify read", inotify_round, rule::exact, -EINVAL, 0, 1, 0, 0},
	{"syslog, the whole log", [](u8 *b, long n) { return sc(__NR_syslog, 3, (long)b, n); }, rule::bounded, 0, 0, 1, 0,
	 0},
	// both ends of the pipe are ready, handed out in turn
	{"epoll_wait", [](u8 *b, long n) { return sc(__NR_epoll_wait, epoll_fd, (long)b, n, 0); }, rule::bounded, 0,
	 -EINVAL, 12, 0, 0},
	// no room: nothing copied and the length left as it was
	{"sysctl of the type name", [](u8 *b, long n) { return sysctl_read(1, b, n); }, rule::report, 0, 0, 1, 1, 0},
	{"sysctl of pid_max", [](u8 *b, long n) { return sysctl_read(55, b, n); }, rule::truncate, 0, FOLLOW, 1, 0, 0},
};

// ---- calls that fill a record ----

struct rec_case {
	const char *name;
	long size; // bytes it writes
	long (*call)(u8 *buf);
	long err;   // 0: it succeeds; else the error it gives (ANY_ERR: some error), writing nothing
	bool whole; // its last byte is written, so a record running into the hole faults
};

u8 scratch[4096];

long capget_with(u32 version, u8 *data)
{
	__user_cap_header_struct h = {version, 0};
	return sc(__NR_capget, (long)&h, (long)data);
}

long sigwait_size(u8 *info, long size)
{
	u64 set = 1ULL << (SIGUSR2_ - 1);
	sc(__NR_kill, sc(__NR_getpid), SIGUSR2_);
	long r = sc(__NR_rt_sigtimedwait, (long)&set, (long)info, (long)&zero_ts, size);
	sc(__NR_rt_sigtimedwait, (long)&set, (long)scratch, (long)&zero_ts, 8);
	return r;
}

long aio_one(u8 *ev)
{
	struct iocb {
		u64 aio_data;
		u32 aio_key, aio_reserved1;
		u16 aio_lio_opcode;
		s16 aio_reqprio;
		u32 aio_fildes;
		u64 aio_buf, aio_nbytes;
		s64 aio_offset;
		u64 aio_reserved2;
		u32 aio_flags, aio_resfd;
	} c = {};
	static_assert(sizeof(iocb) == 64);
	c.aio_fildes = (u32)plain_fd;
	c.aio_buf = (unsigned long)scratch;
	c.aio_nbytes = 16;
	iocb *list[1] = {&c};
	long sub = sc(__NR_io_submit, (long)aio_ctx, 1, (long)list);
	if (sub != 1)
		return sub < 0 ? sub : SETUP_FAILED;
	long r = sc(__NR_io_getevents, (long)aio_ctx, 1, 1, (long)ev, 0);
	static u8 drain[32];
	if (r != 1)
		sc(__NR_io_getevents, (long)aio_ctx, 1, 1, (long)drain, 0);
	return r;
}

alignas(4096) u8 three_pages[3 * PAGE];

// A child that exits at once, waited for with its status at b and its
// usage after it.
long wait4_child(u8 *b)
{
	long pid = ufork();
	if (pid == 0)
		uexit(3);
	long r = sc(__NR_wait4, pid, (long)b, 0, (long)(b + 4));
	return r == pid ? 0 : r;
}

long waitid_child(u8 *b)
{
	long pid = ufork();
	if (pid == 0)
		uexit(3);
	return sc(__NR_waitid, 1 /* P_PID */, pid, (long)b, 4 /* WEXITED */, 0);
}

long ioctl(long fd, unsigned long cmd, u8 *b) { return sc(__NR_ioctl, fd, (long)cmd, (long)b); }

// The *_STAT commands name an object by its slot; they give its id back.
long stat_by_index(long call, long id, long cmd, u8 *b)
{
	long slot = id % IPCMNI, arg = (long)b, r;
	if (call == SEMCTL)
		r = ipc(SEMCTL, slot, 0, cmd, &arg);
	else
		r = ipc(call, slot, cmd, 0, b);
	return r == id ? 0 : is_err(r) ? r : SETUP_FAILED;
}

long semctl(long num, long cmd, u8 *b)
{
	long arg = (long)b;
	return ipc(SEMCTL, sem_id, num, cmd, &arg);
}

const rec_case rec_cases[] = {
	{"uname", 390, [](u8 *b) { return sc(__NR_uname, (long)b); }, 0, true},
	{"old uname", 325, [](u8 *b) { return sc(__NR_olduname, (long)b); }, 0, true},
	{"oldest uname", 45, [](u8 *b) { return sc(__NR_oldolduname, (long)b); }, 0, true},
	{"sysinfo", 64, [](u8 *b) { return sc(__NR_sysinfo, (long)b); }, 0, true},
	{"times", 16,
	 [](u8 *b) {
		 long r = sc(__NR_times, (long)b);
		 return is_err(r) ? r : 0L;
	 },
	 0, true},
	{"getresuid", 12, [](u8 *b) { return sc(__NR_getresuid32, (long)b, (long)(b + 4), (long)(b + 8)); }, 0, true},
	{"getresgid", 12, [](u8 *b) { return sc(__NR_getresgid32, (long)b, (long)(b + 4), (long)(b + 8)); }, 0, true},
	{"getresuid16", 6, [](u8 *b) { return sc(__NR_getresuid, (long)b, (long)(b + 2), (long)(b + 4)); }, 0, true},
	{"getresgid16", 6, [](u8 *b) { return sc(__NR_getresgid, (long)b, (long)(b + 2), (long)(b + 4)); }, 0, true},
	{"sigaltstack", 12, [](u8 *b) { return sc(__NR_sigaltstack, 0, (long)b); }, 0, true},
	{"rt_sigprocmask", 8, [](u8 *b) { return sc(__NR_rt_sigprocmask, 0, 0, (long)b, 8); }, 0, true},
	{"rt_sigprocmask, 4-byte set", 0, [](u8 *b) { return sc(__NR_rt_sigprocmask, 0, 0, (long)b, 4); }, -EINVAL},
	{"rt_sigprocmask, 16-byte set", 0, [](u8 *b) { return sc(__NR_rt_sigprocmask, 0, 0, (long)b, 16); }, -EINVAL},
	{"rt_sigprocmask, huge set", 0, [](u8 *b) { return sc(__NR_rt_sigprocmask, 0, 0, (long)b, -1); }, -EINVAL},
	{"sigprocmask", 4, [](u8 *b) { return sc(__NR_sigprocmask, 0, 0, (long)b); }, 0, true},
	{"rt_sigaction", 20, [](u8 *b) { return sc(__NR_rt_sigaction, SIGUSR2_, 0, (long)b, 8); }, 0, true},
	{"rt_sigaction, 4-byte set", 0, [](u8 *b) { return sc(__NR_rt_sigaction, SIGUSR2_, 0, (long)b, 4); }, -EINVAL},
	{"rt_sigaction, 0-byte set", 0, [](u8 *b) { return sc(__NR_rt_sigaction, SIGUSR2_, 0, (long)b, 0); }, -EINVAL},
	{"rt_sigaction, 12-byte set", 0, [](u8 *b) { return sc(__NR_rt_sigaction, SIGUSR2_, 0, (long)b, 12); },
	 -EINVAL},
	{"sigaction", 16, [](u8 *b) { return sc(__NR_sigaction, SIGUSR2_, 0, (long)b); }, 0, true},
	{"rt_sigpending", 8, [](u8 *b) { return sc(__NR_rt_sigpending, (long)b, 8); }, 0, true},
	{"rt_sigpending, 4-byte set", 4, [](u8 *b) { return sc(__NR_rt_sigpending, (long)b, 4); }, 0, true},
	{"rt_sigpending, 9-byte set", 0, [](u8 *b) { return sc(__NR_rt_sigpending, (long)b, 9); }, -EINVAL},
	{"rt_sigpending, huge set", 0, [](u8 *b) { return sc(__NR_rt_sigpending, (long)b, -1); }, -EINVAL},
	{"sigpending", 4, [](u8 *b) { return sc(__NR_sigpending, (long)b); }, 0, true},
	// only the fields of the signal's kind are written
	{"rt_sigtimedwait", 128, [](u8 *b) { return sigwait_size(b, 8) == SIGUSR2_ ? 0L : -1L; }, 0, false},
	{"rt_sigtimedwait, 4-byte set", 0, [](u8 *b) { return sigwait_size(b, 4); }, -EINVAL},
	{"rt_sigtimedwait, 16-byte set", 0, [](u8 *b) { return sigwait_size(b, 16); }, -EINVAL},
	{"capget, version 1", 12, [](u8 *b) { return capget_with(_KAVIX_CAPABILITY_VERSION, b); }, 0, true},
	{"capget, version 2", 0, [](u8 *b) { return capget_with(0x20071026, b); }, -EINVAL},
	{"capget, version 3", 0, [](u8 *b) { return capget_with(0x20080522, b); }, -EINVAL},
	{"capget, version 0", 0, [](u8 *b) { return capget_with(0, b); }, -EINVAL},
	{"capget, version ~0", 0, [](u8 *b) { return capget_with(0xffffffff, b); }, -EINVAL},
	{"capget's header back", 8,
	 [](u8 *b) {
		 *(u32 *)b = 0x20080522;
		 *(u32 *)(b + 4) = 0;
		 long r = sc(__NR_capget, (long)b, (long)scratch);
		 return r == -EINVAL && *(u32 *)b == _KAVIX_CAPABILITY_VERSION ? 0L : -1L;
	 },
	 0, false},
	{"statfs64", 84, [](u8 *b) { return sc(__NR_statfs64, (long)"/", 84, (long)b); }, 0, true},
	{"statfs64, size 83", 0, [](u8 *b) { return sc(__NR_statfs64, (long)"/", 83, (long)b); }, -EINVAL},
	{"statfs64, size 88", 0, [](u8 *b) { return sc(__NR_statfs64, (long)"/", 88, (long)b); }, -EINVAL},
	{"statfs64, size 0", 0, [](u8 *b) { return sc(__NR_statfs64, (long)"/", 0, (long)b); }, -EINVAL},
	{"fstatfs64", 84, [](u8 *b) { return sc(__NR_fstatfs64, file_fd, 84, (long)b); }, 0, true},
	{"fstatfs64, size 4096", 0, [](u8 *b) { return sc(__NR_fstatfs64, file_fd, 4096, (long)b); }, -EINVAL},
	{"statfs", 64, [](u8 *b) { return sc(__NR_statfs, (long)"/", (long)b); }, 0, true},
	{"stat64", 96, [](u8 *b) { return sc(__NR_stat64, (long)"/", (long)b); }, 0, true},
	{"fstat64", 96, [](u8 *b) { return sc(__NR_fstat64, file_fd, (long)b); }, 0, true},
	{"stat", 64, [](u8 *b) { return sc(__NR_stat, (long)"/", (long)b); }, 0, true},
	{"old stat", 32, [](u8 *b) { return sc(__NR_oldstat, (long)"/", (long)b); }, 0, true},
	{"get_robust_list", 8, [](u8 *b) { return sc(__NR_get_robust_list, 0, (long)b, (long)(b + 4)); }, 0, true},
	{"getrusage", 72, [](u8 *b) { return sc(__NR_getrusage, 0, (long)b); }, 0, true},
	{"getrlimit", 8, [](u8 *b) { return sc(__NR_ugetrlimit, 7, (long)b); }, 0, true},
	{"getitimer", 16, [](u8 *b) { return sc(__NR_getitimer, 0, (long)b); }, 0, true},
	{"gettimeofday", 8, [](u8 *b) { return sc(__NR_gettimeofday, (long)b, 0); }, 0, true},
	{"clock_getres", 8, [](u8 *b) { return sc(__NR_clock_getres, 1, (long)b); }, 0, true},
	{"sched_rr_get_interval", 8, [](u8 *b) { return sc(__NR_sched_rr_get_interval, 0, (long)b); }, 0, true},
	{"sched_getparam", 4, [](u8 *b) { return sc(__NR_sched_getparam, 0, (long)b); }, 0, true},
	{"getcpu", 8, [](u8 *b) { return sc(__NR_getcpu, (long)b, (long)(b + 4), 0); }, 0, true},
	{"io_getevents", 32, aio_one, 0, true},
	{"io_getevents, no context", 0, [](u8 *b) { return sc(__NR_io_getevents, 1, 1, 1, (long)b, 0); }, -EINVAL},
	{"io_getevents, none wanted", 0,
	 [](u8 *b) { return sc(__NR_io_getevents, (long)aio_ctx, 0, 0, (long)b, (long)&zero_ts); }, 0, false},
	{"mq_getsetattr", 32, [](u8 *b) { return sc(__NR_mq_getsetattr, mq_fd, 0, (long)b); }, 0, true},
	// System V IPC control, both layouts.
	{"semctl GETALL", NSEMS * 2, [](u8 *b) { return semctl(0, GETALL, b); }, 0, true},
	{"semctl GETVAL past the set", 0, [](u8 *b) { return semctl(NSEMS, GETVAL, b); }, -EINVAL},
	{"semctl GETVAL at -1", 0, [](u8 *b) { return semctl(-1, GETVAL, b); }, -EINVAL},
	{"semctl GETNCNT past the set", 0, [](u8 *b) { return semctl(NSEMS + 1000, GETNCNT, b); }, -EINVAL},
	{"semctl IPC_STAT", 44, [](u8 *b) { return semctl(0, IPC_STAT, b); }, 0, true},
	{"semctl IPC_STAT, 64-bit", 64, [](u8 *b) { return semctl(0, IPC_STAT | IPC_64, b); }, 0, true},
	{"semctl IPC_INFO", 40, [](u8 *b) {
		 long r = semctl(0, IPC_INFO, b);
		 return r >= 0 ? 0L : r;
	 }, 0, true},
	{"semctl SEM_INFO, 64-bit", 40, [](u8 *b) {
		 long r = semctl(0, SEM_INFO | IPC_64, b);
		 return r >= 0 ? 0L : r;
	 }, 0, true},
	{"semctl SEM_STAT at a bad index", 0,
	 [](u8 *b) {
		 long arg = (long)b;
		 return ipc(SEMCTL, 30000, 0, SEM_STAT, &arg);
	 },
	 -EINVAL},
	{"semctl SEM_STAT", 44, [](u8 *b) { return stat_by_index(SEMCTL, sem_id, SEM_STAT, b); }, 0, true},
	{"semctl SEM_STAT, 64-bit", 64, [](u8 *b) { return stat_by_index(SEMCTL, sem_id, SEM_STAT | IPC_64, b); }, 0,
	 true},
	{"shmctl SHM_STAT", 48, [](u8 *b) { return stat_by_index(SHMCTL, shm_id, SHM_STAT, b); }, 0, true},
	{"shmctl SHM_STAT, 64-bit", 84, [](u8 *b) { return stat_by_index(SHMCTL, shm_id, SHM_STAT | IPC_64, b); }, 0,
	 true},
	{"msgctl MSG_STAT", 56, [](u8 *b) { return stat_by_index(MSGCTL, msq_id, MSG_STAT, b); }, 0, true},
	{"msgctl MSG_STAT, 64-bit", 88, [](u8 *b) { return stat_by_index(MSGCTL, msq_id, MSG_STAT | IPC_64, b); }, 0,
	 true},
	{"shmctl IPC_STAT", 48, [](u8 *b) { return ipc(SHMCTL, shm_id, IPC_STAT, 0, b); }, 0, true},
	{"shmctl IPC_STAT, 64-bit", 84, [](u8 *b) { return ipc(SHMCTL, shm_id, IPC_STAT | IPC_64, 0, b); }, 0, true},
	{"shmctl IPC_INFO", 20, [](u8 *b) {
		 long r = ipc(SHMCTL, 0, IPC_INFO, 0, b);
		 return r >= 0 ? 0L : r;
	 }, 0, true},
	{"shmctl IPC_INFO, 64-bit", 36, [](u8 *b) {
		 long r = ipc(SHMCTL, 0, IPC_INFO | IPC_64, 0, b);
		 return r >= 0 ? 0L : r;
	 }, 0,
	 true},
	{"shmctl SHM_INFO", 24, [](u8 *b) {
		 long r = ipc(SHMCTL, 0, SHM_INFO, 0, b);
		 return r >= 0 ? 0L : r;
	 }, 0, true},
	{"shmctl SHM_STAT at a bad index", 0, [](u8 *b) { return ipc(SHMCTL, 30000, SHM_STAT, 0, b); }, -EINVAL},
	{"msgctl IPC_STAT", 56, [](u8 *b) { return ipc(MSGCTL, msq_id, IPC_STAT, 0, b); }, 0, true},
	{"msgctl IPC_STAT, 64-bit", 88, [](u8 *b) { return ipc(MSGCTL, msq_id, IPC_STAT | IPC_64, 0, b); }, 0, true},
	{"msgctl IPC_INFO", 32, [](u8 *b) {
		 long r = ipc(MSGCTL, 0, IPC_INFO, 0, b);
		 return r >= 0 ? 0L : r;
	 }, 0, true},
	{"msgctl MSG_INFO, 64-bit", 32, [](u8 *b) {
		 long r = ipc(MSGCTL, 0, MSG_INFO | IPC_64, 0, b);
		 return r >= 0 ? 0L : r;
	 }, 0,
	 true},
	{"msgctl MSG_STAT at a bad index", 0, [](u8 *b) { return ipc(MSGCTL, 30000, MSG_STAT, 0, b); }, -EINVAL},
	// ioctls that copy out.
	{"TCGETS", 36, [](u8 *b) { return ioctl(tty_fd, TCI_GETS, b); }, 0, true},
	{"TCGETS2", 44, [](u8 *b) { return ioctl(tty_fd, TCI_GETS2, b); }, 0, true},
	{"TCGETA", 18, [](u8 *b) { return ioctl(tty_fd, TCI_GETA, b); }, 0, true},
	{"TIOCGWINSZ", 8, [](u8 *b) { return ioctl(tty_fd, TIOCI_GWINSZ, b); }, 0, true},
	{"TIOCGETD", 4, [](u8 *b) { return ioctl(tty_fd, TIOCI_GETD, b); }, 0, true},
	{"TIOCOUTQ", 4, [](u8 *b) { return ioctl(tty_fd, TIOCI_OUTQ, b); }, 0, true},
	{"TIOCINQ", 4, [](u8 *b) { return ioctl(tty_fd, TIOCI_INQ, b); }, 0, true},
	{"TIOCMGET", 4, [](u8 *b) { return ioctl(tty_fd, TIOCI_MGET, b); }, 0, true},
	{"TIOCGSOFTCAR", 4, [](u8 *b) { return ioctl(tty_fd, TIOCI_GSOFTCAR, b); }, 0, true},
	{"TIOCGSERIAL", 60, [](u8 *b) { return ioctl(tty_fd, TIOCI_GSERIAL, b); }, 0, true},
	{"TIOCGICOUNT", 80, [](u8 *b) { return ioctl(tty_fd, TIOCI_GICOUNT, b); }, 0, true},
	{"TIOCGLCKTRMIOS", 36, [](u8 *b) { return ioctl(tty_fd, TIOCI_GLCKTRMIOS, b); }, 0, true},
	{"FIONREAD of a pipe", 4, [](u8 *b) { return ioctl(pipe_fds[0], 0x541B, b); }, 0, true},
	{"FIONREAD of a file", 4, [](u8 *b) { return ioctl(file_fd, 0x541B, b); }, 0, true},
	{"FIGETBSZ", 4, [](u8 *b) { return ioctl(file_fd, 2, b); }, 0, true},
	{"FIOQSIZE", 8, [](u8 *b) { return ioctl(file_fd, 0x5460, b); }, 0, true},
	{"BLKGETSIZE", 4, [](u8 *b) { return ioctl(blk_fd, 0x1260, b); }, 0, true},
	{"BLKGETSIZE64", 8, [](u8 *b) { return ioctl(blk_fd, 0x80041272, b); }, 0, true},
	{"BLKSSZGET", 4, [](u8 *b) { return ioctl(blk_fd, 0x1268, b); }, 0, true},
	{"BLKBSZGET", 4, [](u8 *b) { return ioctl(blk_fd, 0x80041270, b); }, 0, true},
	{"BLKROGET", 4, [](u8 *b) { return ioctl(blk_fd, 0x125e, b); }, 0, true},
	{"BLKRAGET", 4, [](u8 *b) { return ioctl(blk_fd, 0x1263, b); }, 0, true},
	{"BLKFRAGET", 4, [](u8 *b) { return ioctl(blk_fd, 0x1265, b); }, 0, true},
	{"BLKSECTGET", 2, [](u8 *b) { return ioctl(blk_fd, 0x1267, b); }, 0, true},
	{"HDIO_GETGEO of a RAM disk", 0, [](u8 *b) { return ioctl(blk_fd, 0x0301, b); }, ANY_ERR},
	{"RNDGETENTCNT", 4, [](u8 *b) { return ioctl(rnd_fd, 0x80045200, b); }, 0, true},
	{"TIOCGPGRP without a controlling tty", 0, [](u8 *b) { return ioctl(tty_fd, TIOCI_GPGRP, b); }, ANY_ERR},
	// The quota calls on a disk that holds no mounted file system.
	{"quotactl Q_GETFMT", 0, [](u8 *b) { return sc(__NR_quotactl, 0x800004 << 8, (long)"/dev/cf_ram", 0, (long)b); },
	 ANY_ERR},
	{"quotactl Q_GETINFO", 0,
	 [](u8 *b) { return sc(__NR_quotactl, 0x800005 << 8, (long)"/dev/cf_ram", 0, (long)b); }, ANY_ERR},
	{"quotactl Q_GETQUOTA", 0,
	 [](u8 *b) { return sc(__NR_quotactl, 0x800007 << 8, (long)"/dev/cf_ram", 0, (long)b); }, ANY_ERR},
	{"keyctl get_security", 0, [](u8 *b) { return sc(__NR_keyctl, 17, key_id, (long)b, 256); }, ANY_ERR},
	{"wait4, status and usage", 76, wait4_child, 0, true},
	// only the fields of a child's exit are written
	{"waitid", 128, waitid_child, 0, false},
	// reads the slot it is asked for from the record itself
	{"get_thread_area", 16,
	 [](u8 *b) {
		 *(u32 *)b = 6; // the first TLS slot
		 return sc(__NR_get_thread_area, (long)b);
	 },
	 0, false},
	{"clock_gettime", 8, [](u8 *b) { return sc(__NR_clock_gettime, 1, (long)b); }, 0, true},
	{"mincore of three pages", 3,
	 [](u8 *b) { return sc(__NR_mincore, (long)three_pages, 3 * PAGE, (long)b); }, 0, true},
};

bool fuzz_rec_case(const rec_case &c)
{
	bool ok = true;
	for (long mis = 0; mis < 4; mis++) {
		shot s = fire(mis, c.call);
		calls += 2;
		long want = c.err;
		bool refused = c.err == ANY_ERR ? is_err(s.ret) : s.ret == c.err;
		bool good = c.err ? refused && s.extent == 0 : !is_err(s.ret) && s.extent <= c.size;
		if (!good || s.before || s.differs) {
			uprintf("copyfuzz: %s: %ld, %ld bytes written%s%s; want %ld, at most %ld\n", c.name, s.ret,
				s.extent, s.before ? ", before the buffer" : "", s.differs ? ", unsteady" : "", want,
				c.err ? 0 : c.size);
			ok = false;
		}
	}
	if (!c.err && c.whole && c.size) {
		long r1 = c.call(at_hole(c.size)), r2 = c.call(at_hole(c.size - 1)), r3 = c.call(read_only(c.size));
		calls += 3;
		if (is_err(r1) || r2 != -EFAULT || r3 != -EFAULT || !ro_page_clean()) {
			uprintf("copyfuzz: %s: at the hole %ld, one byte short %ld, read-only %ld\n", c.name, r1, r2, r3);
			ok = false;
		}
	}
	return ok;
}

// ---- directory reads ----

// Reads every entry of DIR with room for n bytes a call; the names one
// after another, or null when a call went wrong.
struct dent_layout {
	const char *name;
	long nr, reclen_at, name_at;
};
const dent_layout dents[] = {{"getdents", __NR_getdents, 8, 10}, {"getdents64", __NR_getdents64, 16, 19}};

char names_whole[8192], names_now[8192];

long list_dir(const dent_layout &d, long n, char *names, long mis)
{
	long fd = sc(__NR_open, (long)DIR, O_RDONLY_ | O_DIRECTORY_);
	if (fd < 0)
		return -1;
	long len = 0, r;
	bool first = true;
	for (;;) {
		umemset(area, 0xa5, sizeof(area));
		u8 *buf = area + PRE + mis;
		r = sc(d.nr, fd, (long)buf, n);
		calls++;
		if (r <= 0)
			break;
		first = false;
		// Records fill exactly what the call says it wrote.
		for (long i = r; i < SPAN - mis; i++)
			if (buf[i] != 0xa5) {
				uprintf("copyfuzz: %s: room %ld, %ld bytes given, byte %ld written\n", d.name, n, r, i);
				sc(__NR_close, fd);
				return -1;
			}
		for (long off = 0; off < r;) {
			u16 rl = *(u16 *)(buf + off + d.reclen_at);
			if (rl < d.name_at + 1 || off + rl > r) {
				uprintf("copyfuzz: %s: room %ld, bad record length %u\n", d.name, n, rl);
				sc(__NR_close, fd);
				return -1;
			}
			const char *nm = (const char *)buf + off + d.name_at;
			unsigned long l = ustrlen(nm);
			if (len + (long)l + 2 < (long)sizeof(names_now)) {
				umemcpy(names + len, nm, l);
				len += (long)l;
				names[len++] = '/';
			}
			off += rl;
		}
	}
	sc(__NR_close, fd);
	for (long i = 0; i < PRE + mis; i++)
		if (area[i] != 0xa5)
			return -1;
	names[len] = 0;
	// A record that does not fit is EINVAL; a call that listed nothing yet
	// has no other way to say so.
	if (r < 0 && r != -EINVAL)
		return -1;
	return first && r == -EINVAL ? -2 : len;
}

void test_dirents()
{
	group("directory entries into short buffers");
	for (const auto &d : dents) {
		long whole = list_dir(d, 8192, names_whole, 0);
		CHECK(whole > 0);
		long smallest_ok = -1;
		bool ok = true;
		for (long n = 0; n <= 300 && ok; n++) {
			long got = list_dir(d, n, names_now, n & 3);
			if (got == -2)
				continue;
			if (smallest_ok < 0)
				smallest_ok = n;
			// Short of the longest record the listing may stop early, but
			// never loses, repeats or mangles a name before it stops.
			bool good = got >= 0 && got <= whole && !umemcmp(names_now, names_whole, (unsigned long)got) &&
				    (got == whole || n < 80);
			if (!good) {
				uprintf("copyfuzz: %s: room %ld lists %ld bytes of names, not %ld\n", d.name, n, got,
					whole);
				ok = false;
			}
		}
		CHECK(ok);
		// No room even for one record is refused, not cut.
		CHECK(smallest_ok > d.name_at);
	}
}

// ---- /proc and /sys ----

constexpr long BIG = 65536;   // a large read, and the most of a file compared
constexpr long SMALL_CAP = 8300; // the most read a byte or a few at a time: past two pages' edges
u8 whole_a[BIG], whole_b[BIG], pieces[BIG], pieces_again[BIG];
constexpr long RGUARD = 64;
alignas(16) u8 rbuf[RGUARD + BIG + RGUARD];

struct walk_stats {
	unsigned long files, links, unreadable, stable, pieces, seeks, writes, accepted, faults;
};
walk_stats ws;

bool equal_words(const char *a, const char *b) { return !umemcmp(a, b, ustrlen(b) + 1); }
bool starts_with(const char *s, const char *p) { return !umemcmp(s, p, ustrlen(p)); }
bool ends_with(const char *s, const char *p)
{
	unsigned long n = ustrlen(s), m = ustrlen(p);
	return n >= m && !umemcmp(s + n - m, p, m);
}

// Files a read of which would take the run's time or the kernel's log.
bool skip_read(const char *name)
{
	static const char *const names[] = {"kmsg", "kcore"};
	for (const char *n : names)
		if (equal_words(name, n))
			return true;
	return false;
}

// Files whose writing could stop, reboot, starve or lock the test
// machine, or change it for good; never written.
bool skip_write(const char *path)
{
	static const char *const parts[] = {"sysrq", "power", "kexec", "oom", "drop_caches", "compact", "panic",
					    "reboot", "poweroff", "min_free", "hugepages", "lowmem", "modules_disabled",
					    "remove", "rescan", "delete", "reset", "eject", "bind", "new_id", "online",
					    "/mem", "loginuid", "ctrl-alt-del", "cad_pid", "hung_task", "core_pattern",
					    "modprobe", "hotplug", "uevent_helper", "max_map", "threads-max", "pid_max",
					    "file-max", "nr_open", "overcommit", "printk", "console", "clear_refs",
					    "sched_", "timer_migration", "softlockup", "watchdog", "nmi"};
	for (const char *p : parts) {
		unsigned long n = ustrlen(p);
		for (const char *q = path; *q; q++)
			if (!umemcmp(q, p, n))
				return true;
	}
	return false;
}

void fault(const char *path, const char *what, long a, long b)
{
	uprintf("copyfuzz: %s: %s (%ld, %ld)\n", path, what, a, b);
	ws.faults++;
}

long pread(long fd, u8 *buf, long n, long long off)
{
	return sc(__NR_pread64, fd, (long)buf, n, (long)(u32)off, (long)(u32)((u64)off >> 32));
}

// A read (at off, or at the file's offset when off is -1) of n bytes into
// a buffer with guard bytes on both sides; none may change but the ones
// the result counts. What was read goes to dest.
long guarded_read(const char *path, long fd, u8 *dest, long n, long long off = -1)
{
	u8 *b = rbuf + RGUARD;
	umemset(rbuf, 0xa5, (unsigned long)(RGUARD + n + RGUARD));
	long r = off < 0 ? sc(__NR_read, fd, (long)b, n) : pread(fd, b, n, off);
	calls++;
	long from = r > 0 && r <= n ? r : 0;
	for (long i = -RGUARD; i < n + RGUARD; i++)
		if ((i < 0 || i >= from) && b[i] != 0xa5) {
			fault(path, off < 0 ? "read wrote outside what it gave" : "pread wrote outside what it gave",
			      r, i);
			break;
		}
	if (r > n)
		fault(path, "read gave more than asked", r, n);
	else if (r > 0)
		umemcpy(dest, b, r);
	return r;
}

// Reads the file at path chunk bytes a call until cap bytes or its end;
// the bytes read, or the error of the open or of a read.
long read_pieces(const char *path, long chunk, long cap, u8 *out, bool *ended)
{
	*ended = false;
	long fd = sc(__NR_open, (long)path, O_RDONLY_ | O_NONBLOCK_);
	if (fd < 0)
		return fd;
	long len = 0;
	while (len < cap) {
		long want = cap - len < chunk ? cap - len : chunk;
		long r = guarded_read(path, fd, out + len, want);
		if (r < 0) {
			sc(__NR_close, fd);
			return len ? len : r;
		}
		if (r > want)
			break;
		if (r == 0) {
			*ended = true;
			break;
		}
		len += r;
	}
	sc(__NR_close, fd);
	return len;
}

// Whether the file still reads whole as it did: a file whose text moved
// meanwhile (counters, times) proves nothing by a mismatch.
bool still_same(const char *path, long len)
{
	bool ended;
	long n = read_pieces(path, BIG, BIG, whole_b, &ended);
	return n == len && !umemcmp(whole_a, whole_b, len);
}

// Whether n bytes read at off are the ones the whole read held there:
// short of the end a read may give fewer bytes, never other ones.
bool as_whole(long n, const u8 *got, long off, long len)
{
	long want = len - off < 64 ? len - off : 64;
	return n >= 0 && n <= want && !umemcmp(got, whole_a + off, n);
}

// Whether a read at off that gave other bytes than the whole read is the
// file's fault and not the moment's. An attribute's text is taken once, at
// the first read of an open file, so a count that moved and moved back
// just then (a slab's partial count while freed objects come back) reads
// wrong through that file only. A fresh open, read at from first when from
// is not -1, must read wrong at off again while the file reads whole the
// same before and after.
bool wrong_again(const char *path, long from, long off, long len)
{
	if (!still_same(path, len))
		return false;
	long fd = sc(__NR_open, (long)path, O_RDONLY_ | O_NONBLOCK_);
	if (fd < 0)
		return false;
	static u8 got[128];
	if (from >= 0 && sc(__NR_lseek, fd, from, 0) == from)
		guarded_read(path, fd, got, 64);
	long r = sc(__NR_lseek, fd, off, 0);
	long n = r == off ? guarded_read(path, fd, got, 64) : -1;
	calls += 2;
	sc(__NR_close, fd);
	return !as_whole(n, got, off, len) && still_same(path, len);
}

// Offsets the file is read at besides its start, and what it must give.
void check_offsets(const char *path, long len, bool ended)
{
	long fd = sc(__NR_open, (long)path, O_RDONLY_ | O_NONBLOCK_);
	if (fd < 0)
		return;
	static u8 got[128];
	long last = -1;
	for (int k = 0; k < 4; k++) {
		long off = (long)seed.below((u32)len + 1);
		long r = sc(__NR_lseek, fd, off, 0);
		calls++;
		if (r == -ESPIPE || r == -EINVAL)
			break;
		if (r != off) {
			fault(path, "lseek to an offset", r, off);
			break;
		}
		long n = guarded_read(path, fd, got, 64);
		ws.seeks++;
		if (n == -EIO && (off & 3)) // read in whole words only
			continue;
		if (!as_whole(n, got, off, len) && wrong_again(path, last, off, len)) {
			fault(path, "read after lseek", n, off);
			break;
		}
		last = off;
	}
	if (sc(__NR_lseek, fd, 0, 0) == 0) {
		long n = guarded_read(path, fd, got, 64);
		if (!as_whole(n, got, 0, len) && wrong_again(path, last, 0, len))
			fault(path, "read after lseek back to 0", n, len < 64 ? len : 64);
	}
	// Past the end, huge, negative: the end of the file or an error.
	if (ended) {
		long r = guarded_read(path, fd, got, 100, len), r2 = guarded_read(path, fd, got, 100, len + 5000);
		if ((r != 0 && r != -ESPIPE) || (r2 != 0 && r2 != -ESPIPE))
			fault(path, "pread past the end", r, r2);
	}
	long r = guarded_read(path, fd, got, 100, 1LL << 40);
	if (r != 0 && !(is_err(r) && r != -EFAULT))
		fault(path, "pread at 2^40", r, 0);
	r = pread(fd, got, 100, -1);
	calls++;
	if (r != -EINVAL && r != -ESPIPE)
		fault(path, "pread at -1", r, -EINVAL);
	r = sc(__NR_lseek, fd, 0, 2);
	if (r < 0 && r != -EINVAL && r != -ESPIPE)
		fault(path, "lseek to the end", r, 0);
	r = sc(__NR_lseek, fd, -1, 0);
	if (r != -EINVAL && r != -ESPIPE)
		fault(path, "lseek to -1", r, -EINVAL);
	calls += 6;
	sc(__NR_close, fd);
}

void read_file(const char *path)
{
	bool ended_a, ended_b, ended;
	long la = read_pieces(path, BIG, BIG, whole_a, &ended_a);
	if (la < 0) {
		ws.unreadable++;
		return;
	}
	long lb = read_pieces(path, BIG, BIG, whole_b, &ended_b);
	if (la != lb || ended_a != ended_b || umemcmp(whole_a, whole_b, la))
		return;
	ws.stable++;
	static const long chunks[] = {1, 2, 3, 7, 64, 4095};
	for (long chunk : chunks) {
		long cap = chunk < 8 ? SMALL_CAP : BIG;
		long n = read_pieces(path, chunk, cap, pieces, &ended);
		ws.pieces++;
		// A file read in whole words says so for any other size.
		if (n == -EIO && (chunk & 3))
			continue;
		long want = la < cap ? la : cap;
		bool good = n == want && !umemcmp(pieces, whole_a, n) && (!ended_a || la >= cap || ended);
		if (!good) {
			// Only a file that reads the same whole after the pieces too,
			// and the same in pieces again, has lost or changed bytes: a
			// count that moved and moved back (a run queue's, say) while
			// the pieces were read is not a fault.
			long lc = read_pieces(path, BIG, BIG, whole_b, &ended_b);
			long again = read_pieces(path, chunk, cap, pieces_again, &ended);
			bool same_again = again == n && !umemcmp(pieces_again, pieces, n);
			if (lc == la && !umemcmp(whole_a, whole_b, la) && same_again) {
				long at = 0;
				while (at < n && at < la && pieces[at] == whole_a[at])
					at++;
				uprintf("copyfuzz: %s: read %ld at a time: %ld bytes, not %ld, first differing at %ld\n",
					path, chunk, n, want, at);
				ws.faults++;
			}
			return;
		}
	}
	// Our own stat shows the stack pointer of the read that made it, which
	// differs from one call site to another.
	if (!(starts_with(path, PROC "/1/") && ends_with(path, "/stat")))
		check_offsets(path, la, ended_a);
}

// Bad values for a file that can be written, then what it held.
void write_file(const char *path, bool readable)
{
	static char longv[5000];
	if (!longv[0])
		umemset(longv, 'x', sizeof(longv));
	struct bad {
		const char *v;
		long n;
		bool numeric;
	} const bads[] = {{"", 0, false},	     {longv, sizeof(longv), false},
			  {"zz", 2, false},	     {"abc\n", 4, false},
			  {"12345", 5, true},	     {"99999999999999999999999\n", 24, true},
			  {"-1\n", 3, true},	     {"4294967296\n", 11, true}};
	bool ended;
	long orig = readable ? read_pieces(path, BIG, 4096, whole_b, &ended) : -1;
	if (readable && (orig < 0 || !ended))
		return;
	for (const auto &b : bads) {
		// A value out of range goes only where what was there can be put back.
		if (b.numeric && !readable)
			continue;
		long fd = sc(__NR_open, (long)path, O_WRONLY_ | O_NONBLOCK_);
		if (fd < 0)
			return;
		long r = sc(__NR_write, fd, (long)b.v, b.n);
		sc(__NR_close, fd);
		calls += 3;
		ws.writes++;
		if (r > b.n || (r < 0 && !is_err(r)))
			fault(path, "write result", r, b.n);
		if (r == b.n && b.n)
			ws.accepted++;
	}
	if (readable) {
		long fd = sc(__NR_open, (long)path, O_WRONLY_ | O_NONBLOCK_);
		if (fd >= 0) {
			sc(__NR_write, fd, (long)whole_b, orig);
			sc(__NR_close, fd);
		}
	}
}

struct dirent_ptrs {
	const char *name;
	u8 type;
};

constexpr u8 DT_DIR_ = 4, DT_REG_ = 8, DT_LNK_ = 10;

// How a walk treats the files besides reading them.
enum class as : u8 {
	root_writing, // bad values, then the old one back
	root_reading,
	nobody, // a write open of root's files must be refused
};

// Every file under path, depth levels down at most.
void walk(char *path, int depth, as who, bool top_proc)
{
	long fd = sc(__NR_open, (long)path, O_RDONLY_ | O_DIRECTORY_ | O_NONBLOCK_);
	if (fd < 0)
		return;
	static u8 dbuf[16][4096];
	u8 *buf = dbuf[depth];
	unsigned long at = ustrlen(path);
	bool other_pid = false;
	for (;;) {
		long n = sc(__NR_getdents64, fd, (long)buf, 4096);
		if (n <= 0)
			break;
		for (long off = 0; off < n;) {
			u16 rl = *(u16 *)(buf + off + 16);
			u8 type = buf[off + 18];
			const char *name = (const char *)buf + off + 19;
			off += rl;
			if (equal_words(name, ".") || equal_words(name, ".."))
				continue;
			unsigned long nl = ustrlen(name);
			if (at + nl + 2 > 1024)
				continue;
			// Of the processes: ourselves and one other.
			if (top_proc && name[0] >= '0' && name[0] <= '9') {
				if (!equal_words(name, "1")) {
					if (other_pid)
						continue;
					other_pid = true;
				}
			}
			path[at] = '/';
			umemcpy(path + at + 1, name, nl + 1);
			if (type == DT_DIR_) {
				if (depth < 12)
					walk(path, depth + 1, who, false);
			} else if (type == DT_LNK_) {
				ws.links++;
				static char target[256];
				long r = sc(__NR_readlink, (long)path, (long)target, sizeof(target));
				long r1 = sc(__NR_readlink, (long)path, (long)target, 1);
				if (r > (long)sizeof(target) || (r > 0 && r1 != 1))
					fault(path, "readlink", r, r1);
			} else if (type == DT_REG_ && !skip_read(name)) {
				ws.files++;
				read_file(path);
				stat64_rec st;
				if (sc(__NR_lstat64, (long)path, (long)&st) != 0)
					continue;
				if (who == as::root_writing && (st.st_mode & 0222) && !skip_write(path))
					write_file(path, (st.st_mode & 0444) != 0);
				else if (who == as::nobody && (st.st_mode & 0222) && !(st.st_mode & 0002) && st.st_uid == 0) {
					long w = sc(__NR_open, (long)path, O_WRONLY_ | O_NONBLOCK_);
					if (w >= 0) {
						fault(path, "opened for writing by nobody", w, st.st_mode);
						sc(__NR_close, w);
					}
				}
			}
			path[at] = 0;
		}
	}
	sc(__NR_close, fd);
}

long count_fds()
{
	long fd = sc(__NR_open, (long)PROC "/self/fd", O_RDONLY_ | O_DIRECTORY_);
	if (fd < 0)
		return -1;
	static u8 buf[4096];
	long count = -3; // ".", ".." and the directory's own descriptor
	for (long n; (n = sc(__NR_getdents64, fd, (long)buf, sizeof(buf))) > 0;)
		for (long off = 0; off < n; off += *(u16 *)(buf + off + 16))
			count++;
	sc(__NR_close, fd);
	return count;
}

long slab_bytes() { return uslab_bytes(PROC "/slabinfo"); }

void walk_tree(const char *root, as who)
{
	static char path[1024];
	umemcpy(path, root, ustrlen(root) + 1);
	walk(path, 0, who, equal_words(root, PROC));
}

int as_nobody(void *)
{
	if (sc(__NR_setgroups32, 0, 0) || sc(__NR_setresgid32, 65534, 65534, 65534) ||
	    sc(__NR_setresuid32, 65534, 65534, 65534))
		return 100;
	ws = {};
	walk_tree(PROC "/sys", as::nobody);
	walk_tree(PROC "/1", as::nobody);
	walk_tree(SYS "/kernel", as::nobody);
	walk_tree(SYS "/devices/system", as::nobody);
	uprintf("copyfuzz: as nobody %lu files, %lu faults\n", ws.files, ws.faults);
	return ws.files < 50 ? 101 : (int)(ws.faults > 99 ? 99 : ws.faults);
}

void test_files()
{
	group("/proc and /sys read in pieces and written with bad values");
	walk_tree(PROC, as::root_writing);
	walk_tree(SYS, as::root_writing);
	uprintf("copyfuzz: %lu files (%lu stable, %lu unreadable), %lu links, %lu piecewise reads, %lu seeks, "
		"%lu writes (%lu taken), %lu faults\n",
		ws.files, ws.stable, ws.unreadable, ws.links, ws.pieces, ws.seeks, ws.writes, ws.accepted, ws.faults);
	CHECK(ws.files > 500 && ws.stable > 300);
	CHECK_EQ(ws.faults, 0);

	group("/proc and /sys as nobody");
	CHECK_EQ(run_child(as_nobody, nullptr), 0);

	group("a second walk takes no more memory");
	long slab_before = slab_bytes();
	ws = {};
	seed.s ^= 0x5bd1e995;
	walk_tree(PROC, as::root_reading);
	walk_tree(SYS, as::root_reading);
	long slab_after = slab_bytes();
	uprintf("copyfuzz: slab bytes %ld then %ld\n", slab_before, slab_after);
	CHECK(slab_before > 0);
	CHECK(slab_after - slab_before <= 128 * 1024);
	CHECK_EQ(ws.faults, 0);
}

// ---- the set-up the calls share ----

// A set-up step; one that fails names its line.
bool step(bool ok, int line)
{
	if (!ok)
		uprintf("copyfuzz: set-up step at line %d failed\n", line);
	return ok;
}

bool set_up()
{
	bool ok = true;
	long r = sc(__NR_mkdir, (long)PROC, 0555);
	ok &= step(r == 0 || r == -EEXIST, __LINE__);
	ok &= step(sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0) == 0, __LINE__);
	// The user-registered formats' files, with one entry.
	ok &= step(sc(__NR_mount, (long)"none", (long)PROC "/sys/fs/binfmt_misc", (long)"binfmt_misc", 0, 0) == 0,
		   __LINE__);
	long reg = sc(__NR_open, (long)PROC "/sys/fs/binfmt_misc/register", O_WRONLY_);
	static const char entry[] = ":cf:E::cfz::/cf_dir/plain:";
	ok &= step(reg >= 0 && sc(__NR_write, reg, (long)entry, sizeof(entry) - 1) == sizeof(entry) - 1, __LINE__);
	sc(__NR_close, reg);
	r = sc(__NR_mkdir, (long)SYS, 0555);
	ok &= step(sc(__NR_mount, (long)"sysfs", (long)SYS, (long)"sysfs", 0, 0) == 0, __LINE__);
	sc(__NR_mkdir, (long)DIR, 0755);
	ok &= step(sc(__NR_symlink, (long)link_target, (long)DIR "/link") == 0, __LINE__);
	// Names of every length up to well past a record's fixed part.
	for (int k = 1; k <= 40; k++) {
		char name[64] = DIR "/";
		long at = (long)ustrlen(name);
		for (int i = 0; i < k; i++)
			name[at + i] = (char)('a' + (k + i) % 26);
		name[at + k] = 0;
		long fd = sc(__NR_open, (long)name, O_CREAT_ | O_WRONLY_, 0644);
		ok &= step(fd >= 0, __LINE__);
		sc(__NR_close, fd);
	}
	ok &= step(sc(__NR_pipe, (long)pipe_fds) == 0 && pipe_fds[0] == 3, __LINE__);
	dir_fd = sc(__NR_open, (long)DIR, O_RDONLY_ | O_DIRECTORY_);
	ok &= step(uwrite((int)pipe_fds[1], "seven b", 7) == 7, __LINE__);
	plain_fd = sc(__NR_open, (long)DIR "/plain", O_CREAT_ | O_RDWR_, 0644);
	ok &= step(plain_fd >= 0 && uwrite((int)plain_fd, "on the root file system", 23) == 23, __LINE__);
	sc(__NR_mkdir, (long)DIR "/t", 0755);
	ok &= step(sc(__NR_mount, (long)"none", (long)DIR "/t", (long)"tmpfs", 0, 0) == 0, __LINE__);
	file_fd = sc(__NR_open, (long)DIR "/t/f", O_CREAT_ | O_RDWR_, 0644);
	ok &= step(file_fd >= 0 && uwrite((int)file_fd, "contents of the file", 20) == 20, __LINE__);
	// owner rw, a named user r, group r, mask r, other none
	static const u32 acl[] = {2, 0x00060001, 0xffffffff, 0x00040002, 5, 0x00040004, 0xffffffff,
				  0x00040010, 0xffffffff, 0x00000020, 0xffffffff};
	ok &= step(sc(__NR_setxattr, (long)DIR "/t/f", (long)"system.posix_acl_access", (long)acl, sizeof(acl), 0) == 0,
		   __LINE__);
	ok &= step(sc(__NR_mkdir, (long)DIR "/t/d", 0755) == 0, __LINE__);
	ok &= step(sc(__NR_setxattr, (long)DIR "/t/d", (long)"system.posix_acl_access", (long)acl, sizeof(acl), 0) == 0,
		   __LINE__);
	ok &= step(sc(__NR_setxattr, (long)DIR "/t/d", (long)"system.posix_acl_default", (long)acl, sizeof(acl), 0) == 0,
		   __LINE__);
	ok &= step(sc(__NR_chdir, (long)DIR "/t") == 0, __LINE__);
	static const u32 groups[] = {5, 100, 65534, 7, 12345};
	ok &= step(sc(__NR_setgroups32, 5, (long)groups) == 0, __LINE__);

	static const char payload[] = "forty-nine bytes of key payload, read in pieces.";
	key_id = sc(__NR_add_key, (long)"user", (long)"copyfuzz:key", (long)payload, 49, KEY_SPEC_PROCESS_KEYRING);
	ok &= step(key_id > 0, __LINE__);
	msq_id = ipc(MSGGET, IPC_PRIVATE, IPC_CREAT | 0600);
	*(long *)msg_text = 7;
	for (long i = 0; i < MSG_TEXT; i++)
		msg_text[4 + i] = (char)('A' + i % 26);
	sem_id = ipc(SEMGET, IPC_PRIVATE, NSEMS, IPC_CREAT | 0600);
	shm_id = ipc(SHMGET, IPC_PRIVATE, 8192, IPC_CREAT | 0600);
	ok &= step(msq_id >= 0 && sem_id >= 0 && shm_id >= 0, __LINE__);
	struct mq_attr attr = {0, 4, MQ_MSGSIZE, 0, {}};
	mq_fd = sc(__NR_mq_open, (long)"copyfuzz", O_RDWR_ | O_CREAT_ | O_NONBLOCK_, 0600, (long)&attr);
	ok &= step(mq_fd >= 0, __LINE__);
	ok &= step(sc(__NR_io_setup, 4, (long)&aio_ctx) == 0, __LINE__);
	sc(__NR_mknod, (long)"/dev/cf_tty", S_IFCHR_ | 0600, (5 << 8) | 1);
	tty_fd = sc(__NR_open, (long)"/dev/cf_tty", O_RDWR_ | O_NOCTTY_ | O_NONBLOCK_);
	sc(__NR_mknod, (long)"/dev/cf_ram", S_IFBLK_ | 0600, (1 << 8) | 5);
	blk_fd = sc(__NR_open, (long)"/dev/cf_ram", O_RDONLY_);
	sc(__NR_mknod, (long)"/dev/cf_random", S_IFCHR_ | 0600, (1 << 8) | 8);
	rnd_fd = sc(__NR_open, (long)"/dev/cf_random", O_RDONLY_);
	ok &= step(tty_fd >= 0 && blk_fd >= 0 && rnd_fd >= 0, __LINE__);
	// SIGUSR2 stays blocked and is only ever taken by sigtimedwait; init
	// gets a signal with a handler only.
	struct uaction act = {1, 0, 0, {0, 0}};
	act.handler = (unsigned long)&set_up;
	u64 block = 1ULL << (SIGUSR2_ - 1);
	ok &= step(sc(__NR_rt_sigprocmask, 0, (long)&block, 0, 8) == 0, __LINE__);
	ok &= step(sc(__NR_rt_sigaction, SIGUSR2_, (long)&act, 0, 8) == 0, __LINE__);
	u64 usr2 = 1ULL << (SIGUSR2_ - 1);
	signal_fd = sc(__NR_signalfd, -1, (long)&usr2, 8);
	event_fd = sc(__NR_eventfd, 0);
	inotify_fd = sc(__NR_inotify_init);
	ok &= step(signal_fd >= 0 && event_fd >= 0 && inotify_fd >= 0, __LINE__);
	ok &= step(sc(__NR_fcntl, inotify_fd, 4 /* F_SETFL */, O_NONBLOCK_) == 0 &&
			   sc(__NR_fcntl, event_fd, 4, O_NONBLOCK_) == 0 && sc(__NR_fcntl, signal_fd, 4, O_NONBLOCK_) == 0,
		   __LINE__);
	ok &= step(sc(__NR_inotify_add_watch, inotify_fd, (long)DIR, 0x100 /* IN_CREATE */) > 0, __LINE__);
	epoll_fd = sc(__NR_epoll_create, 4);
	ok &= step(epoll_fd >= 0, __LINE__);
	for (int k = 0; k < 2; k++) {
		struct {
			u32 events;
			u64 data;
		} __attribute__((packed)) ev = {k ? 4u : 1u, (u64)k};
		ok &= step(sc(__NR_epoll_ctl, epoll_fd, 1, pipe_fds[k], (long)&ev) == 0, __LINE__);
	}
	hole_page = page_before_hole();
	ok &= step(hole_page != nullptr, __LINE__);
	long ro = sc(__NR_mmap2, 0, PAGE, 1 /* PROT_READ */, 0x22 /* MAP_PRIVATE | MAP_ANONYMOUS */, -1, 0);
	ro_page = (char *)ro;
	ok &= step(is_addr(ro), __LINE__);
	return ok;
}

void tear_down()
{
	sc(__NR_io_destroy, (long)aio_ctx);
	sc(__NR_close, mq_fd);
	sc(__NR_mq_unlink, (long)"copyfuzz");
	ipc(MSGCTL, msq_id, IPC_RMID);
	long arg = 0;
	ipc(SEMCTL, sem_id, 0, IPC_RMID, &arg);
	ipc(SHMCTL, shm_id, IPC_RMID);
	sc(__NR_keyctl, 3, key_id); // revoke
	const long fds[] = {signal_fd, event_fd, inotify_fd, epoll_fd, plain_fd, tty_fd, blk_fd, rnd_fd, file_fd, dir_fd, pipe_fds[0], pipe_fds[1]};
	for (long fd : fds)
		sc(__NR_close, fd);
	sc(__NR_chdir, (long)"/");
	sc(__NR_umount2, (long)DIR "/t", 0);
}

void test_copy_out()
{
	group("calls with a buffer and a length");
	for (const auto &c : len_cases) {
		bool ok = fuzz_len_case(c);
		if (!ok)
			uprintf("copyfuzz: %s failed\n", c.name);
		CHECK(ok);
	}
	group("calls that fill a record");
	for (const auto &c : rec_cases) {
		bool ok = fuzz_rec_case(c);
		CHECK(ok);
	}
}

} // namespace

int test_main(int, char **)
{
	group("set-up");
	bool up = set_up();
	CHECK(up);
	if (!up)
		return 0;
	long fds_before = count_fds();
	test_copy_out();
	test_dirents();
	test_files();
	group("descriptors given back");
	CHECK(fds_before > 0);
	CHECK_EQ(count_fds(), fds_before);
	tear_down();
	uprintf("copyfuzz: %lu calls\n", calls);
	return 0;
}
