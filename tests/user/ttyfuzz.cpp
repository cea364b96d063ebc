// A seeded fuzzer of the terminal layer through pseudo-terminals: random
// termios settings, bytes and ioctls on both sides of a pair, then the
// properties that must hold whatever came before: raw mode passes every
// byte once and in order both ways across the buffer limits, canonical
// editing and echo give what the mode says, flow control and flushes never
// strand a sleeper, the control ioctls give their error, and hang-ups,
// reopens and the pty limit leave no pty, descriptor or memory behind.
// Blocking calls run in children under an alarm, so a kernel hang is a
// failed check here and not the boot's timeout.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <asm/siginfo.h>
#include <asm/termbits.h>

namespace {

constexpr long O_RDWR = 2, O_NOCTTY = 0400, O_NONBLOCK = 04000;
constexpr int F_GETFD = 1, F_GETFL = 3, F_SETFL = 4;
constexpr long S_IFCHR = 020000;
constexpr short POLLIN = 1, POLLOUT = 4, POLLHUP = 0x10, POLLNVAL = 0x20;
constexpr int CAP_SYS_ADMIN_ = 21, CAP_SYS_TTY_CONFIG_ = 26;
constexpr int NOBODY = 65534;

#define BIT(sig) (1ULL << ((sig)-1))

struct pollfd {
	int fd;
	short events, revents;
};

using rng = urng;

// What the run did, for the line that shows it ran.
struct {
	unsigned long ops, bytes_checked, eagain, pty_opens;
} st;

long ioctl(long fd, unsigned long cmd, long arg = 0) { return sc(__NR_ioctl, fd, (long)cmd, arg); }
long sclose(long fd) { return sc(__NR_close, fd); }
long rd(long fd, void *b, long n) { return sc(__NR_read, fd, (long)b, n); }
long wr(long fd, const void *b, long n) { return sc(__NR_write, fd, (long)b, n); }
long wrs(long fd, const char *s) { return wr(fd, s, (long)ustrlen(s)); }
long getpid_(void) { return sc(__NR_getpid); }
void block(u64 set) { sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&set, 0, 8); }
void set_nonblock(long fd, bool on)
{
	long fl = sc(__NR_fcntl, fd, F_GETFL, 0);
	sc(__NR_fcntl, fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

short poll1(long fd, short events, int ms)
{
	struct pollfd p = {(int)fd, events, 0};
	long r = sc(__NR_poll, (long)&p, 1, ms);
	return r > 0 ? p.revents : (short)r;
}

void slave_path(char *path, unsigned n)
{
	umemcpy(path, "/dev/pts/", 9);
	uput_dec(path + 9, n);
}

// A master and its unlocked slave, both non-blocking unless asked;
// the slave's number in *num.
bool open_pty(long *m, long *s, bool nonblock = true, long slave_flags = O_RDWR | O_NOCTTY, unsigned *num = nullptr)
{
	long nb = nonblock ? O_NONBLOCK : 0;
	*m = sc(__NR_open, (long)"/dev/ptmx", O_RDWR | O_NOCTTY | nb, 0);
	if (*m < 0)
		return false;
	unsigned n = 0;
	int unlock = 0;
	if (ioctl(*m, TIOCI_GPTN, (long)&n) || ioctl(*m, TIOCI_SPTLCK, (long)&unlock)) {
		sclose(*m);
		return false;
	}
	char path[24];
	slave_path(path, n);
	*s = sc(__NR_open, (long)path, slave_flags | nb, 0);
	if (*s < 0) {
		sclose(*m);
		return false;
	}
	if (num)
		*num = n;
	st.pty_opens++;
	return true;
}

void close_pty(long m, long s)
{
	sclose(s);
	sclose(m);
}

// No input or output processing, no echo, no signals: what a program
// that wants the bytes themselves sets.
struct termios raw_termios(void)
{
	struct termios t;
	umemset(&t, 0, sizeof(t));
	t.c_cflag = CS8 | CREAD | B38400;
	t.c_cc[VMIN] = 1;
	return t;
}

bool set_termios(long fd, const struct termios &t) { return ioctl(fd, TCI_SETS, (long)&t) == 0; }

bool set_flags(long fd, tcflag_t iflag, tcflag_t oflag, tcflag_t lflag)
{
	struct termios t;
	if (ioctl(fd, TCI_GETS, (long)&t))
		return false;
	t.c_iflag = iflag;
	t.c_oflag = oflag;
	t.c_lflag = lflag;
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	return set_termios(fd, t);
}

// Reads what a non-blocking fd has now, up to n bytes.
long drain(long fd, char *buf, long n)
{
	long got = 0;
	while (got < n) {
		long r = rd(fd, buf + got, n - got);
		if (r <= 0)
			break;
		got += r;
	}
	return got;
}

void discard(long fd)
{
	static char junk[4096];
	while (rd(fd, junk, sizeof(junk)) > 0)
		;
}

// Runs fn in a child under an alarm of secs seconds; the child's exit code,
// or -1 when it was killed (the alarm: a call that should have returned
// did not) or did not end even after SIGKILL (a sleep that ignores signals).
int guarded(int (*fn)(void *), void *arg, int secs, const char *what)
{
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_alarm, secs);
		uexit(fn(arg));
	}
	if (pid < 0)
		return -1;
	int status = 0;
	for (long waited = 0; waited < (secs + 3) * 1000L; waited += 10) {
		long r = sc(__NR_wait4, pid, (long)&status, 1 /* WNOHANG */, 0);
		if (r == pid) {
			if (WIFEXITED(status)) {
				if (WEXITSTATUS(status))
					uprintf("ttyfuzz: %s: step %d failed\n", what, WEXITSTATUS(status));
				return WEXITSTATUS(status);
			}
			uprintf("ttyfuzz: %s: killed by signal %d\n", what, WTERMSIG(status));
			return -1;
		}
		usleep_ms(10);
	}
	uprintf("ttyfuzz: %s: stuck past its alarm\n", what);
	sc(__NR_kill, pid, 9);
	for (int i = 0; i < 300; i++) {
		if (sc(__NR_wait4, pid, (long)&status, 1, 0) == pid)
			break;
		usleep_ms(10);
	}
	return -1;
}

// ---- the state the run must give back ----

long pty_nr(void)
{
	char buf[32];
	if (uslurp("/proc/sys/kernel/pty/nr", buf, sizeof(buf)) <= 0)
		return -1;
	long v = 0;
	for (char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

long sysctl_write(const char *path, const char *val)
{
	long fd = sc(__NR_open, (long)path, 1 /* O_WRONLY */, 0);
	if (fd < 0)
		return fd;
	long r = wrs(fd, val);
	sclose(fd);
	return r;
}

int open_fds(void)
{
	int n = 0;
	for (int fd = 0; fd < 1024; fd++)
		if (sc(__NR_fcntl, fd, F_GETFD, 0) >= 0)
			n++;
	return n;
}

// Bytes the object caches hold in use, as /proc/slabinfo counts them.
long slab_bytes() { return uslab_bytes("/proc/slabinfo"); }

// ---- raw mode: every byte once and in order ----

// The stream a seed sends: byte i is a function of the seed and i, so the
// reader checks without a copy.
inline u8 stream_byte(u32 seed, unsigned long i)
{
	u32 x = (u32)i * 2654435761u ^ seed;
	x ^= x >> 15;
	x *= 0x2c1b3c6d;
	x ^= x >> 12;
	return (u8)x;
}

char wbuf[65536], rbuf[65536];

struct stream {
	u32 seed;
	unsigned long sent, recv;
	bool bad;
};

// Reads what is there and checks it against the stream.
long take(long fd, stream &sm, long max)
{
	long r = rd(fd, rbuf, max);
	if (r <= 0)
		return r;
	for (long k = 0; k < r; k++)
		if ((u8)rbuf[k] != stream_byte(sm.seed, sm.recv + k)) {
			if (!sm.bad)
				uprintf("ttyfuzz: seed %x: byte %lu is %02x, sent %02x\n", sm.seed, sm.recv + k,
					(u8)rbuf[k], stream_byte(sm.seed, sm.recv + k));
			sm.bad = true;
			break;
		}
	sm.recv += r;
	st.bytes_checked += r;
	return r;
}

// The writer and reader in one process on non-blocking fds: writes of 1
// byte to 64 KB, a reader that reads odd sizes and now and then stops so
// the writer meets a full buffer. Fails on a lost, doubled or changed byte,
// an error other than EAGAIN, or no progress for two seconds.
bool raw_transfer(long wfd, long rfd, u32 seed, unsigned long total)
{
	rng r = {seed};
	stream sm = {seed, 0, 0, false};
	int pause = 0, idle = 0;
	while (sm.recv < total && !sm.bad) {
		bool moved = false;
		if (sm.sent < total) {
			unsigned long len = r.one_in(4) ? 1 + r.below(16) : 1 + r.below(65536);
			if (len > total - sm.sent)
				len = total - sm.sent;
			for (unsigned long k = 0; k < len; k++)
				wbuf[k] = (char)stream_byte(seed, sm.sent + k);
			long w = wr(wfd, wbuf, (long)len);
			if (w > 0) {
				sm.sent += (unsigned long)w;
				moved = true;
			} else if (w == -EAGAIN) {
				st.eagain++;
			} else {
				uprintf("ttyfuzz: seed %x: write gave %ld\n", seed, w);
				return false;
			}
		}
		if (pause > 0) {
			pause--;
		} else {
			long g = take(rfd, sm, r.one_in(3) ? 1 + r.below(64) : 1 + r.below(sizeof(rbuf)));
			if (g > 0)
				moved = true;
			else if (g != -EAGAIN) {
				uprintf("ttyfuzz: seed %x: read gave %ld\n", seed, g);
				return false;
			}
			if (r.one_in(8))
				pause = 1 + (int)r.below(6);
		}
		st.ops++;
		if (moved) {
			idle = 0;
			continue;
		}
		// Neither side moved: the reader must be able to wake.
		if (++idle > 3 && !(poll1(rfd, POLLIN, 2000) & POLLIN)) {
			uprintf("ttyfuzz: seed %x: stalled at %lu sent, %lu read\n", seed, sm.sent, sm.recv);
			return false;
		}
	}
	if (sm.recv != total || sm.sent != total)
		uprintf("ttyfuzz: seed %x: %lu sent, %lu read of %lu\n", seed, sm.sent, sm.recv, total);
	return !sm.bad && sm.recv == total && sm.sent == total && rd(rfd, rbuf, 1) == -EAGAIN;
}

// A blocking writer in a child against a reader here that polls: the
// writer's sleeps on a full buffer must end when the reader drains it.
struct blocking_job {
	long fd;
	u32 seed;
	unsigned long total;
};

int blocking_writer(void *p)
{
	auto *j = (blocking_job *)p;
	rng r = {j->seed ^ 0x55};
	unsigned long sent = 0;
	while (sent < j->total) {
		unsigned long len = 1 + r.below(65536);
		if (len > j->total - sent)
			len = j->total - sent;
		for (unsigned long k = 0; k < len; k++)
			wbuf[k] = (char)stream_byte(j->seed, sent + k);
		long w = wr(j->fd, wbuf, (long)len);
		if (w <= 0)
			return 2;
		sent += (unsigned long)w;
	}
	return 0;
}

bool blocking_transfer(long wfd, long rfd, u32 seed, unsigned long total)
{
	set_nonblock(wfd, false);
	blocking_job job = {wfd, seed, total};
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_alarm, 20);
		uexit(blocking_writer(&job));
	}
	stream sm = {seed, 0, 0, false};
	rng r = {seed};
	while (sm.recv < total && !sm.bad) {
		if (!(poll1(rfd, POLLIN, 3000) & POLLIN))
			break;
		if (r.one_in(5))
			usleep_ms(1);
		if (take(rfd, sm, 1 + r.below(sizeof(rbuf))) < 0 && !sm.bad)
			continue;
		st.ops++;
	}
	int status = -1;
	sc(__NR_kill, pid, 9); // only matters when the transfer stopped short
	uwait(pid, &status);
	set_nonblock(wfd, true);
	if (sm.recv != total)
		uprintf("ttyfuzz: seed %x: blocking writer: %lu of %lu read, status %x\n", seed, sm.recv, total,
			status);
	return !sm.bad && sm.recv == total && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- random settings, bytes and ioctls ----

constexpr tcflag_t IFLAGS[] = {IGNBRK, BRKINT, IGNPAR, PARMRK, INPCK, ISTRIP, INLCR, IGNCR, ICRNL,
				IUCLC,  IXON,   IXANY,  IXOFF,  IMAXBEL, IUTF8};
constexpr tcflag_t OFLAGS[] = {OPOST, OLCUC, ONLCR, OCRNL, ONOCR, ONLRET, XTABS};
constexpr tcflag_t LFLAGS[] = {ISIG,   ICANON,  ECHO,    ECHOE,  ECHOK,  ECHONL, NOFLSH,
				ECHOCTL, ECHOPRT, ECHOKE, PENDIN, IEXTEN, XCASE};
constexpr int SPECIALS[] = {VINTR, VQUIT, VERASE, VKILL, VEOF, VSTART, VSTOP, VSUSP,
			    VEOL,  VREPRINT, VDISCARD, VWERASE, VLNEXT, VEOL2};

template <unsigned N> tcflag_t pick_flags(rng &r, const tcflag_t (&all)[N])
{
	tcflag_t f = 0;
	for (tcflag_t b : all)
		if (r.one_in(3))
			f |= b;
	return f;
}

// A random setting: flags from the lists, special characters left, set
// to 0 (disabled), to another's value, to a random byte or to 0xff;
// VMIN and VTIME from small values and the extremes.
struct termios random_termios(rng &r, const struct termios &now)
{
	struct termios t = now;
	if (r.one_in(4))
		t = raw_termios();
	t.c_iflag = pick_flags(r, IFLAGS);
	t.c_oflag = pick_flags(r, OFLAGS);
	t.c_lflag = pick_flags(r, LFLAGS);
	if (r.one_in(2))
		t.c_lflag |= ICANON;
	t.c_cflag = (t.c_cflag & ~CBAUD) | (r.one_in(2) ? B38400 : r.below(16));
	for (int slot : SPECIALS) {
		switch (r.below(6)) {
		case 0:
			t.c_cc[slot] = 0;
			break;
		case 1:
			t.c_cc[slot] = t.c_cc[SPECIALS[r.below(sizeof(SPECIALS) / sizeof(SPECIALS[0]))]];
			break;
		case 2:
			t.c_cc[slot] = (cc_t)r.next();
			break;
		case 3:
			t.c_cc[slot] = 0xff;
			break;
		default:
			break;
		}
	}
	static const cc_t mins[] = {0, 1, 2, 5, 255};
	t.c_cc[VMIN] = mins[r.below(5)];
	t.c_cc[VTIME] = (cc_t)r.below(3);
	return t;
}

// Bytes with the special characters, line ends and UTF-8 pieces
// over-represented.
void random_bytes(rng &r, char *b, long n, const struct termios &t)
{
	static const char common[] = "\n\r\t\b\004\025\027\026\177\003\023\021\022\017\032\034 a_\xc3\xa9\xff";
	for (long k = 0; k < n; k++) {
		u32 c = r.below(8);
		if (c < 3)
			b[k] = (char)r.next();
		else if (c < 6)
			b[k] = common[r.below(sizeof(common) - 1)];
		else
			b[k] = (char)t.c_cc[SPECIALS[r.below(sizeof(SPECIALS) / sizeof(SPECIALS[0]))]];
	}
}

// The errors a call may give that is not about the terminal's state;
// anything else (a kernel-internal code above all) is a fault.
bool plain_error(long e)
{
	return e == -EINVAL || e == -ENOTTY || e == -EFAULT || e == -EPERM || e == -EIO || e == -EAGAIN;
}

// Ioctl numbers the terminal knows; the unknown ones are drawn outside
// them. TIOCCONS is left out: it would take the console's output away
// from the boot log.
constexpr unsigned KNOWN[] = {
	TCI_GETS, TCI_SETS, TCI_SETSW, TCI_SETSF, TCI_GETA, TCI_SETA, TCI_SETAW, TCI_SETAF, TCI_SBRK, TCI_XONC,
	TCI_FLSH, TIOCI_EXCL, TIOCI_NXCL, TIOCI_SCTTY, TIOCI_GPGRP, TIOCI_SPGRP, TIOCI_OUTQ, TIOCI_STI,
	TIOCI_GWINSZ, TIOCI_SWINSZ, TIOCI_MGET, TIOCI_MBIS, TIOCI_MBIC, TIOCI_MSET, TIOCI_GSOFTCAR,
	TIOCI_SSOFTCAR, TIOCI_INQ, TIOCKAVIX, TIOCI_CONS, TIOCI_GSERIAL, TIOCI_SSERIAL, TIOCI_PKT, FIOI_NBIO,
	TIOCI_NOTTY, TIOCI_SETD, TIOCI_GETD, TCI_SBRKP, TIOCI_SBRK, TIOCI_CBRK, TIOCI_GSID, TCI_GETS2, TCI_SETS2,
	TCI_SETSW2, TCI_SETSF2, TIOCI_GPTN, TIOCI_SPTLCK, TIOCI_GLCKTRMIOS, TIOCI_SLCKTRMIOS, 0x5450, 0x5451,
	0x5452, 0x5460};

bool known_ioctl(unsigned cmd)
{
	for (unsigned k : KNOWN)
		if (k == cmd)
			return true;
	return false;
}

struct pair_state {
	long m, s;
	unsigned num;
	bool packet, locked;
};

long open_slave(const pair_state &p)
{
	char path[24];
	slave_path(path, p.num);
	return sc(__NR_open, (long)path, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
}

// Empties what either side holds for the other, so that the calls that
// wait for output to drain (TCSETSW, TIOCSETD) return at once.
void quiesce(pair_state &p)
{
	discard(p.m);
	ioctl(p.s, TCI_FLSH, TCIFLUSH);
}

// A result the call may not give, said with its call.
bool wrong(const char *what, long e)
{
	uprintf("ttyfuzz: %s gave %ld\n", what, e);
	return false;
}

// One random call; false on a result the call may not give.
bool fuzz_step(rng &r, pair_state &p, struct termios &cur)
{
	static char b[512];
	long side = r.one_in(2) ? p.m : p.s;
	long e = 0;
	const char *what = "";
	switch (r.below(22)) {
	case 0:
	case 1: {
		what = "set termios";
		struct termios t = random_termios(r, cur);
		static const unsigned forms[] = {TCI_SETS, TCI_SETSW, TCI_SETSF, TCI_SETA};
		unsigned form = forms[r.below(4)];
		if (form != TCI_SETS)
			quiesce(p);
		if (form == TCI_SETA) {
			struct termio o = {(unsigned short)t.c_iflag, (unsigned short)t.c_oflag, (unsigned short)t.c_cflag,
					   (unsigned short)t.c_lflag, 0, {}};
			umemcpy(o.c_cc, t.c_cc, NCC);
			e = ioctl(side, form, (long)&o);
		} else {
			e = ioctl(side, form, (long)&t);
		}
		if (e)
			break;
		struct termios got;
		e = ioctl(p.s, TCI_GETS, (long)&got);
		if (e)
			break;
		// What was set reads back, but for the pty's own line bits.
		bool same = form == TCI_SETA ? (got.c_lflag & 0xffff) == (t.c_lflag & 0xffff)
					     : got.c_iflag == t.c_iflag && got.c_oflag == t.c_oflag &&
						       got.c_lflag == t.c_lflag && !umemcmp(got.c_cc, t.c_cc, NCCS);
		if (!same) {
			uprintf("ttyfuzz: termios read back otherwise\n");
			return false;
		}
		cur = got;
		return true;
	}
	case 2:
	case 3:
	case 4: {
		what = "write";
		long n = 1 + r.below(r.one_in(8) ? sizeof(b) : 16);
		random_bytes(r, b, n, cur);
		e = wr(side, b, n);
		if (e > 0 && e <= n)
			return true;
		break;
	}
	case 5:
	case 6: {
		what = "read";
		e = rd(side, b, 1 + r.below(sizeof(b)));
		if (e >= 0 && e <= (long)sizeof(b))
			return true;
		break;
	}
	case 7: {
		what = "TIOCSTI";
		char c = (char)r.next();
		e = ioctl(p.s, TIOCI_STI, (long)&c);
		break;
	}
	case 8: {
		what = "TCFLSH";
		long arg = r.below(4);
		e = ioctl(side, TCI_FLSH, arg);
		if (arg == 3)
			return e == -EINVAL || wrong(what, e);
		break;
	}
	case 9: {
		what = "TCXONC";
		long arg = r.below(5);
		e = ioctl(side, TCI_XONC, arg);
		if (arg == 4)
			return e == -EINVAL || wrong(what, e);
		break;
	}
	case 10: {
		what = "FIONREAD/TIOCOUTQ";
		int n = -1;
		e = ioctl(side, r.one_in(2) ? TIOCI_INQ : TIOCI_OUTQ, (long)&n);
		if (!e && (n < 0 || n > 4096))
			return wrong("queue count", n);
		break;
	}
	case 11: {
		what = "TIOCSETD";
		static const int discs[] = {0, 1, 2, 5, 16, 17, 18, -1, 0x7fffffff, (int)0x80000000};
		int d = discs[r.below(10)];
		quiesce(p);
		e = ioctl(side, TIOCI_SETD, (long)&d);
		int now = -1;
		if (ioctl(side, TIOCI_GETD, (long)&now) || now != 0)
			return wrong("TIOCGETD", now);
		// Only the default discipline is registered.
		return (d == 0 ? e == 0 : e == -EINVAL) || wrong(what, e);
	}
	case 12: {
		what = "TIOCSWINSZ";
		struct winsize ws = {(unsigned short)r.next(), (unsigned short)r.next(), (unsigned short)r.below(3), 0},
			       got = {};
		e = ioctl(side, TIOCI_SWINSZ, (long)&ws);
		if (!e)
			e = ioctl(side == p.m ? p.s : p.m, TIOCI_GWINSZ, (long)&got);
		if (!e && umemcmp(&ws, &got, sizeof(ws)))
			return wrong("TIOCGWINSZ from the other side, rows", got.ws_row);
		break;
	}
	case 13: {
		what = "TIOCPKT";
		int on = (int)r.below(2);
		e = ioctl(p.m, TIOCI_PKT, (long)&on);
		if (!e)
			p.packet = on;
		break;
	}
	case 14: {
		what = "break";
		static const unsigned cmds[] = {TCI_SBRK, TCI_SBRKP, TIOCI_SBRK, TIOCI_CBRK};
		e = ioctl(side, cmds[r.below(4)], r.below(3));
		break;
	}
	case 15: {
		// The slave closed and opened again in whatever state the pair
		// is; a locked slave refuses the open until unlocked.
		what = "slave reopen";
		sclose(p.s);
		p.s = open_slave(p);
		if (p.locked) {
			if (p.s != -EIO)
				return wrong("open of a locked slave", p.s);
			int unlock = 0;
			ioctl(p.m, TIOCI_SPTLCK, (long)&unlock);
			p.locked = false;
			p.s = open_slave(p);
		}
		if (p.s < 0)
			return wrong(what, p.s);
		if (ioctl(p.s, TCI_GETS, (long)&cur))
			return wrong("TCGETS after reopen", -1);
		return true;
	}
	case 16: {
		what = "TIOCSPTLCK";
		int lock = (int)r.below(2);
		e = ioctl(p.m, TIOCI_SPTLCK, (long)&lock);
		if (!e)
			p.locked = lock;
		break;
	}
	case 17: {
		what = "TCSETS2";
		termios2 t2;
		e = ioctl(p.s, TCI_GETS2, (long)&t2);
		if (e)
			break;
		struct termios t = random_termios(r, cur);
		umemcpy(&t2, &t, sizeof(t));
		t2.c_cflag = (t2.c_cflag & ~CBAUD) | BOTHER;
		t2.c_ispeed = t2.c_ospeed = 1 + r.below(4000000);
		quiesce(p);
		static const unsigned forms[] = {TCI_SETS2, TCI_SETSW2, TCI_SETSF2};
		e = ioctl(side, forms[r.below(3)], (long)&t2);
		if (!e)
			e = ioctl(p.s, TCI_GETS, (long)&cur);
		break;
	}
	case 18: {
		what = "TIOCSTI on the master";
		char c = (char)r.next();
		e = ioctl(p.m, TIOCI_STI, (long)&c);
		break;
	}
	case 19: {
		// What poll says is readable reads without waiting.
		what = "poll then read";
		short ev = poll1(side, POLLIN | POLLOUT, 0);
		if (ev < 0 || (ev & POLLNVAL))
			return wrong("poll", ev);
		if (!(ev & POLLIN) || (ev & POLLHUP))
			return true;
		e = rd(side, b, sizeof(b));
		if (e >= 0)
			return true;
		uprintf("ttyfuzz: %s side, lflag %x, VMIN %d VTIME %d, packet %d\n", side == p.m ? "master" : "slave",
			cur.c_lflag, cur.c_cc[VMIN], cur.c_cc[VTIME], p.packet);
		return wrong(what, e);
	}
	case 20: {
		// The counts agree with the data: the slave's output queue is
		// what the master has to read, and the slave's input count is
		// what its reads give until they would block.
		what = "queue counts";
		int outq = -1, inq = -1;
		if (ioctl(p.s, TIOCI_OUTQ, (long)&outq) || ioctl(p.m, TIOCI_INQ, (long)&inq))
			return wrong(what, -1);
		if (outq != inq) {
			uprintf("ttyfuzz: slave's output queue %d, master's input %d\n", outq, inq);
			return false;
		}
		if (ioctl(p.s, TIOCI_INQ, (long)&inq))
			return wrong(what, -1);
		long got = 0;
		for (int k = 0; k < 4200; k++) {
			long n = rd(p.s, b, sizeof(b));
			// An empty canonical line is an end of file, not the end.
			if (n < 0 || (n == 0 && !(cur.c_lflag & ICANON)))
				break;
			got += n;
		}
		if (got != inq) {
			uprintf("ttyfuzz: slave's input count %d, its reads gave %ld; lflag %x\n", inq, got, cur.c_lflag);
			return false;
		}
		return true;
	}
	default: {
		what = "unknown ioctl";
		unsigned cmd;
		do
			cmd = r.one_in(2) ? 0x5400 + r.below(0x100) : r.next();
		while (known_ioctl(cmd) || (cmd & 0xffff) == 0x541D);
		e = ioctl(side, cmd, (long)b);
		if (e == -EINVAL || e == -ENOTTY)
			return true;
		uprintf("ttyfuzz: ioctl %x:\n", cmd);
		return wrong(what, e);
	}
	}
	return e == 0 || (e < 0 && plain_error(e)) || wrong(what, e);
}

// The pair after any sequence of calls: back to raw on both sides, flow
// and packet mode off, queues empty; then it must carry a raw stream.
bool recovers(pair_state &p, u32 seed)
{
	int off = 0;
	ioctl(p.m, TIOCI_PKT, (long)&off);
	ioctl(p.m, TIOCI_SPTLCK, (long)&off);
	p.packet = p.locked = false;
	ioctl(p.m, TCI_XONC, TCOON);
	ioctl(p.s, TCI_XONC, TCOON);
	struct termios raw = raw_termios();
	if (!set_termios(p.s, raw))
		return false;
	discard(p.m);
	discard(p.s);
	return raw_transfer(p.m, p.s, seed, 20000) && raw_transfer(p.s, p.m, seed ^ 1, 20000);
}

struct seed_run {
	u32 seed;
	int steps;
};
constexpr seed_run seeds[] = {
	{0x9e3779b9, 4000}, {0x00000001, 4000}, {0x2545f491, 4000}, {0xdeadbeef, 4000},
	{0x0badcafe, 4000}, {0x13579bdf, 4000}, {0x7f4a7c15, 4000}, {0xa5a5a5a5, 4000},
	{0x6c8e9cf5, 4000}, {0x3c6ef372, 4000}, {0xbb67ae85, 4000}, {0x510e527f, 4000},
};

void test_fuzz(void)
{
	group("random settings, bytes and ioctls, by seed");
	for (const auto &sr : seeds) {
		pair_state p = {};
		CHECK(open_pty(&p.m, &p.s, true, O_RDWR | O_NOCTTY, &p.num));
		struct termios cur;
		CHECK_EQ(ioctl(p.s, TCI_GETS, (long)&cur), 0);
		rng r = {sr.seed};
		int bad = 0;
		for (int i = 0; i < sr.steps && bad < 3; i++, st.ops++)
			if (!fuzz_step(r, p, cur)) {
				uprintf("ttyfuzz: seed %x step %d\n", sr.seed, i);
				bad++;
			}
		CHECK_EQ(bad, 0);
		CHECK(recovers(p, sr.seed));
		close_pty(p.m, p.s);
	}
}

void test_raw(void)
{
	group("raw mode passes every byte once, in order");
	static const u32 raw_seeds[] = {0x1234567, 0xfeedf00d, 0x31415926};
	for (u32 seed : raw_seeds) {
		long m, s;
		CHECK(open_pty(&m, &s));
		CHECK(set_termios(s, raw_termios()));
		CHECK(raw_transfer(m, s, seed, 300000));
		CHECK(raw_transfer(s, m, seed ^ 0xff, 300000));
		CHECK(blocking_transfer(m, s, seed ^ 0xabc, 200000));
		CHECK(blocking_transfer(s, m, seed ^ 0xdef, 200000));
		close_pty(m, s);
	}
}

// Blocking raw reads by VMIN and VTIME: a reader asking for 10 bytes,
// some bytes there before it reads and some written later.
struct timing_case {
	const char *name;
	cc_t vmin, vtime; // VTIME in tenths of a second
	int before, later, later_ms;
	long got;
};

constexpr timing_case timing_cases[] = {
	{"no minimum, no time, nothing there", 0, 0, 0, 1, 300, 0},
	{"no minimum, no time, bytes there", 0, 0, 2, 0, 0, 2},
	{"no minimum, time runs out first", 0, 2, 0, 1, 800, 0},
	{"no minimum, a byte within the time", 0, 8, 0, 1, 100, 1},
	{"minimum reached by a later write", 3, 0, 2, 1, 100, 3},
	{"minimum not reached, byte gap timed", 3, 1, 1, 0, 0, 1},
	{"one byte, a later write", 1, 0, 0, 2, 100, 2},
};

int timed_reader(void *p)
{
	long s = *(long *)p;
	char b[10];
	long n = rd(s, b, sizeof(b));
	return n >= 0 ? (int)n : 100;
}

void test_timing(void)
{
	group("raw reads by VMIN and VTIME");
	for (const auto &c : timing_cases) {
		long m, s;
		CHECK(open_pty(&m, &s));
		struct termios t = raw_termios();
		t.c_cc[VMIN] = c.vmin;
		t.c_cc[VTIME] = c.vtime;
		CHECK(set_termios(s, t));
		set_nonblock(s, false);
		CHECK_EQ(wr(m, "bbbbbbbbbb", c.before), c.before);
		long pid = ufork();
		if (pid == 0) {
			sc(__NR_alarm, 5);
			uexit(timed_reader(&s));
		}
		if (c.later) {
			usleep_ms(c.later_ms);
			CHECK_EQ(wr(m, "llllllllll", c.later), c.later);
		}
		int code = child_exit_code(pid);
		if (code != c.got)
			uprintf("ttyfuzz: %s: read %d\n", c.name, code);
		check(code == c.got, c.name, __FILE__, __LINE__);
		close_pty(m, s);
	}
}

// ---- canonical editing and echo ----

struct echo_case {
	const char *name;
	tcflag_t iflag, oflag, lflag;
	const char *input, *echo, *read; // read null: the read is end of file
};

constexpr tcflag_t STD_L = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
constexpr tcflag_t STD_O = OPOST | ONLCR;

constexpr echo_case echo_cases[] = {
	{"control char as caret", ICRNL, STD_O, STD_L, "a\001\n", "a^A\r\n", "a\001\n"},
	{"control char plain", ICRNL, STD_O, ICANON | ECHO, "a\001\n", "a\001\r\n", "a\001\n"},
	{"echo off, newline echoed", ICRNL, STD_O, ICANON | ECHONL, "hi\n", "\r\n", "hi\n"},
	{"erase past line start", ICRNL, STD_O, STD_L, "\177\177x\177y\n", "x\b \by\r\n", "y\n"},
	{"erase without ECHOE", ICRNL, STD_O, ICANON | ECHO, "ab\177\n", "ab\177\r\n", "a\n"},
	{"kill without ECHOKE", ICRNL, STD_O, ICANON | ECHO | ECHOK, "ab\025c\n", "ab\025\r\nc\r\n", "c\n"},
	{"kill, silent", ICRNL, STD_O, ICANON, "ab\025c\n", "", "c\n"},
	{"word erase", ICRNL, STD_O, STD_L, "foo bar\027x\n", "foo bar\b \b\b \b\b \bx\r\n", "foo x\n"},
	{"literal next", ICRNL, STD_O, STD_L, "a\026\177\n", "a^\b^?\r\n", "a\177\n"},
	{"CR to NL", ICRNL, STD_O, STD_L, "x\r", "x\r\n", "x\n"},
	{"CR ignored", IGNCR | ICRNL, STD_O, STD_L, "x\ry\n", "xy\r\n", "xy\n"},
	{"NL to CR, ended by EOF", INLCR, STD_O, STD_L, "x\n\004", "x^M", "x\r"},
	{"eighth bit stripped", ISTRIP | ICRNL, STD_O, STD_L, "\xe1\n", "a\r\n", "a\n"},
	{"UTF-8 erased whole", IUTF8 | ICRNL, STD_O, STD_L, "a\xc3\xa9\177\n", "a\xc3\xa9\b \b\r\n", "a\n"},
	{"EOF on an empty line", ICRNL, STD_O, STD_L, "\004", "", nullptr},
	{"EOF after erase to start", ICRNL, STD_O, STD_L, "q\177\004", "q\b \b", nullptr},
	{"erase echoed as printed", ICRNL, STD_O, ICANON | ECHO | ECHOPRT, "ab\177\177c\n", "ab\\ba/c\r\n", "c\n"},
	{"no output processing", ICRNL, 0, STD_L, "x\n", "x\n", "x\n"},
	{"raw with echo", 0, STD_O, ECHO, "a\r\001", "a\r\001", "a\r\001"},
};

bool same(const char *a, long n, const char *b) { return n == (long)ustrlen(b) && !umemcmp(a, b, n); }

void test_echo_table(void)
{
	group("echo and read by mode");
	for (const auto &c : echo_cases) {
		long m, s;
		CHECK(open_pty(&m, &s));
		CHECK(set_flags(s, c.iflag, c.oflag, c.lflag));
		CHECK_EQ(wrs(m, c.input), (long)ustrlen(c.input));
		char echo[256], line[256];
		long ne = drain(m, echo, sizeof(echo));
		long nr = rd(s, line, sizeof(line));
		bool ok = same(echo, ne, c.echo) && (c.read ? same(line, nr, c.read) : nr == 0);
		if (!ok)
			uprintf("ttyfuzz: %s: echo %ld bytes, read %ld\n", c.name, ne, nr);
		check(ok, c.name, __FILE__, __LINE__);
		close_pty(m, s);
	}
}

struct output_case {
	const char *name;
	tcflag_t oflag;
	const char *out, *seen;
};

constexpr output_case output_cases[] = {
	{"NL to CR NL", OPOST | ONLCR, "a\nb", "a\r\nb"},
	{"CR to NL", OPOST | OCRNL, "a\rb", "a\nb"},
	{"no CR at column 0", OPOST | ONOCR, "\rab\r", "ab\r"},
	{"tabs to spaces", OPOST | XTABS, "ab\tc", "ab      c"},
	{"upper case", OPOST | OLCUC, "aB1", "AB1"},
	{"processing off", ONLCR | OCRNL, "a\n\r", "a\n\r"},
};

void test_output_table(void)
{
	group("output processing by mode");
	for (const auto &c : output_cases) {
		long m, s;
		CHECK(open_pty(&m, &s));
		CHECK(set_flags(s, 0, c.oflag, 0));
		CHECK_EQ(wrs(s, c.out), (long)ustrlen(c.out));
		char got[64];
		long n = drain(m, got, sizeof(got));
		check(same(got, n, c.seen), c.name, __FILE__, __LINE__);
		close_pty(m, s);
	}
}

// A line over the 4095-byte limit keeps its first 4095 bytes and its end;
// the next line is whole. With echo each refused byte rings the bell.
void test_long_lines(void)
{
	group("canonical lines over the limit");
	static const tcflag_t modes[] = {ICANON, ICANON | ECHO};
	for (tcflag_t lflag : modes) {
		long m, s;
		CHECK(open_pty(&m, &s));
		CHECK(set_flags(s, 0, 0, lflag));
		umemset(wbuf, 'x', 5000);
		long sent = 0;
		for (int k = 0; k < 100 && sent < 5000; k++) {
			long w = wr(m, wbuf + sent, 5000 - sent);
			if (w > 0)
				sent += w;
			discard(m);
		}
		CHECK_EQ(sent, 5000);
		CHECK_EQ(wrs(m, "\n"), 1);
		long n = rd(s, rbuf, sizeof(rbuf));
		CHECK_EQ(n, 4096);
		bool xs = n == 4096 && rbuf[4095] == '\n';
		for (long k = 0; xs && k < 4095; k++)
			xs = rbuf[k] == 'x';
		CHECK(xs);
		CHECK_EQ(wrs(m, "ok\n"), 3);
		n = rd(s, rbuf, sizeof(rbuf));
		CHECK(same(rbuf, n, "ok\n"));
		close_pty(m, s);
	}
}

// ---- flow control and flushes ----

int blocked_slave_writer(void *p)
{
	long s = *(long *)p;
	set_nonblock(s, false);
	return wrs(s, "after start") == 11 ? 0 : 2;
}

void test_flow(void)
{
	group("flow control");
	long m, s;
	CHECK(open_pty(&m, &s));
	CHECK(set_flags(s, IXON, 0, 0));
	char b[64];
	// ^S from the peer stops the slave's output, ^Q starts it.
	CHECK_EQ(wrs(m, "\023"), 1);
	CHECK_EQ(wrs(s, "held"), -EAGAIN);
	CHECK_EQ(rd(m, b, sizeof(b)), -EAGAIN);
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_alarm, 10);
		uexit(blocked_slave_writer(&s));
	}
	usleep_ms(100);
	CHECK_EQ(wrs(m, "\021"), 1);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	set_nonblock(s, true);
	long n = drain(m, b, sizeof(b));
	CHECK(same(b, n, "after start"));
	// TCXONC: the same from the slave's own side, and the stop and start
	// characters sent to the peer.
	CHECK_EQ(ioctl(s, TCI_XONC, TCOOFF), 0);
	CHECK_EQ(wrs(s, "x"), -EAGAIN);
	CHECK_EQ(wrs(m, "\021"), 1); // ^Q does not undo TCOOFF
	CHECK_EQ(wrs(s, "x"), -EAGAIN);
	CHECK_EQ(ioctl(s, TCI_XONC, TCOON), 0);
	CHECK_EQ(wrs(s, "y"), 1);
	CHECK_EQ(ioctl(s, TCI_XONC, TCIOFF), 0);
	CHECK_EQ(ioctl(s, TCI_XONC, TCION), 0);
	n = drain(m, b, sizeof(b));
	CHECK(same(b, n, "y\023\021"));
	CHECK_EQ(ioctl(s, TCI_XONC, 7), -EINVAL);
	// The master's TCIOFF is a ^S in the slave's input: it stops the slave.
	CHECK_EQ(ioctl(m, TCI_XONC, TCIOFF), 0);
	CHECK_EQ(wrs(s, "z"), -EAGAIN);
	CHECK_EQ(ioctl(m, TCI_XONC, TCION), 0);
	CHECK_EQ(wrs(s, "z"), 1);
	// Stopped by ^S, then flow control switched off: nothing could start
	// the output again, so the switch does; a TCOOFF stays.
	CHECK_EQ(wrs(m, "\023"), 1);
	CHECK(set_flags(s, 0, 0, 0));
	CHECK_EQ(wrs(s, "w"), 1);
	CHECK(set_flags(s, IXON, 0, 0));
	CHECK_EQ(ioctl(s, TCI_XONC, TCOOFF), 0);
	CHECK(set_flags(s, 0, 0, 0));
	CHECK_EQ(wrs(s, "w"), -EAGAIN);
	CHECK_EQ(ioctl(s, TCI_XONC, TCOON), 0);
	CHECK_EQ(wrs(s, "w"), 1);
	close_pty(m, s);
}

// Packet mode: the master's reader learns of stops, starts and flushes
// as one status byte, and data comes after a zero byte.
void test_packet(void)
{
	group("packet mode");
	long m, s;
	CHECK(open_pty(&m, &s));
	int on = 1;
	CHECK_EQ(ioctl(s, TIOCI_PKT, (long)&on), -ENOTTY);
	CHECK_EQ(ioctl(m, TIOCI_PKT, (long)&on), 0);
	unsigned char b[16];
	// Flow control by the usual characters switched off and on.
	CHECK(set_flags(s, 0, 0, 0));
	CHECK_EQ(rd(m, b, sizeof(b)), 1);
	CHECK_EQ(b[0], TIOCPKT_NOSTOP);
	CHECK(set_flags(s, IXON, 0, 0));
	CHECK_EQ(rd(m, b, sizeof(b)), 1);
	CHECK_EQ(b[0], TIOCPKT_DOSTOP);
	CHECK_EQ(wrs(m, "\023"), 1);
	CHECK(poll1(m, POLLIN, 1000) & POLLIN);
	CHECK_EQ(rd(m, b, sizeof(b)), 1);
	CHECK_EQ(b[0], TIOCPKT_STOP);
	CHECK_EQ(wrs(m, "\021"), 1);
	CHECK_EQ(rd(m, b, sizeof(b)), 1);
	CHECK_EQ(b[0], TIOCPKT_START);
	CHECK_EQ(wrs(s, "hi"), 2);
	CHECK_EQ(rd(m, b, sizeof(b)), 3);
	CHECK(b[0] == TIOCPKT_DATA && b[1] == 'h' && b[2] == 'i');
	CHECK_EQ(ioctl(s, TCI_FLSH, TCIFLUSH), 0);
	CHECK_EQ(rd(m, b, sizeof(b)), 1);
	CHECK_EQ(b[0], TIOCPKT_FLUSHREAD);
	CHECK_EQ(ioctl(s, TCI_FLSH, TCOFLUSH), 0);
	CHECK_EQ(rd(m, b, sizeof(b)), 1);
	CHECK_EQ(b[0], TIOCPKT_FLUSHWRITE);
	CHECK_EQ(rd(m, b, sizeof(b)), -EAGAIN);
	close_pty(m, s);
}

struct flush_job {
	long fd;
	long len;
};

int blocked_writer(void *p)
{
	auto *j = (flush_job *)p;
	set_nonblock(j->fd, false);
	umemset(wbuf, 'f', (unsigned long)j->len);
	return wr(j->fd, wbuf, j->len) == j->len ? 0 : 2;
}

int blocked_reader(void *p)
{
	long fd = *(long *)p;
	set_nonblock(fd, false);
	char c = 0;
	return rd(fd, &c, 1) == 1 && c == 'z' ? 0 : 2;
}

// Flushing a queue that a writer waits on lets the writer go on; flushing
// under a waiting reader leaves it waiting for what comes next.
void test_flush(void)
{
	group("flushes under sleepers");
	static const long queues[] = {TCIFLUSH, TCIOFLUSH};
	for (long q : queues) {
		long m, s;
		CHECK(open_pty(&m, &s));
		CHECK(set_flags(s, 0, 0, 0));
		flush_job job = {m, 20000};
		long pid = ufork();
		if (pid == 0) {
			sc(__NR_alarm, 10);
			uexit(blocked_writer(&job));
		}
		int status = -1, flushes = 0;
		for (; flushes < 500; flushes++) {
			if (sc(__NR_wait4, pid, (long)&status, 1, 0) == pid)
				break;
			usleep_ms(5);
			CHECK_EQ(ioctl(s, TCI_FLSH, q), 0);
		}
		if (flushes == 500)
			uwait(pid, &status);
		CHECK_EQ(status, 0);
		int inq = -1;
		CHECK_EQ(ioctl(s, TIOCI_INQ, (long)&inq), 0);
		CHECK(inq >= 0 && inq <= 4096);
		discard(s);
		// The slave's reader and the master's flush of its output queue.
		pid = ufork();
		if (pid == 0) {
			sc(__NR_alarm, 10);
			uexit(blocked_reader(&s));
		}
		usleep_ms(50);
		CHECK_EQ(ioctl(m, TCI_FLSH, TCOFLUSH), 0);
		CHECK_EQ(ioctl(s, TCI_FLSH, q), 0);
		CHECK_EQ(wrs(m, "z"), 1);
		CHECK_EQ(uwait(pid, &status), pid);
		CHECK_EQ(status, 0);
		CHECK_EQ(ioctl(s, TCI_FLSH, 3), -EINVAL);
		close_pty(m, s);
	}
}

// The other control calls a pty answers: breaks, waits for the output to
// drain, settings with flushes, the lock and number of the slave, the
// discipline numbers, unknown numbers.
void test_controls(void)
{
	group("control ioctls");
	long m, s;
	unsigned num = 0;
	CHECK(open_pty(&m, &s, true, O_RDWR | O_NOCTTY, &num));
	const long both[] = {m, s};
	for (long fd : both) {
		CHECK_EQ(ioctl(fd, TCI_SBRK, 0), 0);
		CHECK_EQ(ioctl(fd, TCI_SBRK, 1), 0);
		CHECK_EQ(ioctl(fd, TCI_SBRKP, 0), 0);
		CHECK_EQ(ioctl(fd, TIOCI_SBRK), -EINVAL);
		CHECK_EQ(ioctl(fd, TIOCI_CBRK), -EINVAL);
	}
	// Settings with a flush drop what the slave had not read.
	CHECK(set_flags(s, 0, 0, 0));
	CHECK_EQ(wrs(m, "gone"), 4);
	struct termios t;
	CHECK_EQ(ioctl(s, TCI_GETS, (long)&t), 0);
	CHECK_EQ(ioctl(s, TCI_SETSF, (long)&t), 0);
	int inq = -1;
	CHECK_EQ(ioctl(s, TIOCI_INQ, (long)&inq), 0);
	CHECK_EQ(inq, 0);
	CHECK_EQ(wrs(m, "kept"), 4);
	CHECK_EQ(ioctl(s, TCI_SETSW, (long)&t), 0);
	CHECK_EQ(ioctl(s, TIOCI_INQ, (long)&inq), 0);
	CHECK_EQ(inq, 4);
	CHECK_EQ(ioctl(s, TCI_SETS, 16), -EFAULT);
	// The slave's number, and its lock.
	unsigned n = 0;
	CHECK_EQ(ioctl(m, TIOCI_GPTN, (long)&n), 0);
	CHECK_EQ(n, num);
	CHECK_EQ(ioctl(m, TIOCI_GPTN, 16), -EFAULT);
	CHECK_EQ(ioctl(s, TIOCI_GPTN, (long)&n), -EINVAL);
	int lock = 1;
	CHECK_EQ(ioctl(m, TIOCI_SPTLCK, (long)&lock), 0);
	char path[24];
	slave_path(path, num);
	CHECK_EQ(sc(__NR_open, (long)path, O_RDWR | O_NOCTTY, 0), -EIO);
	lock = 0;
	CHECK_EQ(ioctl(m, TIOCI_SPTLCK, (long)&lock), 0);
	long s2 = sc(__NR_open, (long)path, O_RDWR | O_NOCTTY, 0);
	CHECK(s2 >= 0);
	sclose(s2);
	// Every discipline number: the default one is the only one there.
	for (int d = -3; d <= 20; d++) {
		int v = d;
		CHECK_EQ(ioctl(s, TIOCI_SETD, (long)&v), d == 0 ? 0 : -EINVAL);
	}
	int d = -1;
	CHECK_EQ(ioctl(s, TIOCI_GETD, (long)&d), 0);
	CHECK_EQ(d, 0);
	CHECK_EQ(ioctl(s, TIOCI_SETD, 16), -EFAULT);
	// The pair still carries data after all that.
	discard(s);
	CHECK_EQ(wrs(m, "on"), 2);
	char b[8];
	CHECK_EQ(rd(s, b, sizeof(b)), 2);
	// A read that faults reports what it did copy: nothing is -EFAULT,
	// a read cut short by a hole is the bytes before the hole. In raw
	// mode the bytes a fault kept from the caller are still there.
	char *page = page_before_hole();
	CHECK(page != nullptr);
	if (page) {
		char *edge = page + 4095;
		CHECK(set_flags(s, 0, 0, ICANON));
		CHECK_EQ(wrs(m, "ab\n"), 3);
		CHECK_EQ(rd(s, (void *)16, sizeof(b)), -EFAULT);
		discard(s);
		CHECK_EQ(wrs(m, "xyz\n"), 4);
		CHECK_EQ(rd(s, edge, sizeof(b)), 1);
		CHECK_EQ(*edge, 'x');
		discard(s);
		CHECK(set_flags(s, 0, 0, 0));
		CHECK_EQ(wrs(m, "abc"), 3);
		CHECK_EQ(rd(s, (void *)16, sizeof(b)), -EFAULT);
		CHECK_EQ(rd(s, edge, sizeof(b)), 1);
		CHECK_EQ(*edge, 'a');
		CHECK_EQ(rd(s, b, sizeof(b)), 2);
		CHECK(umemcmp(b, "bc", 2) == 0);
		sc(__NR_munmap, (long)page, 4096);
	}
	close_pty(m, s);
}

// ---- the caller's rights: TIOCSTI, TIOCEXCL, vhangup ----

int unprivileged_child(void *)
{
	if (sc(__NR_setsid) < 0)
		return 10;
	long ma, sa, mb, sb;
	unsigned nb = 0;
	// Pair a becomes the controlling terminal; b stays foreign.
	if (!open_pty(&ma, &sa, true, O_RDWR) || !open_pty(&mb, &sb, true, O_RDWR | O_NOCTTY, &nb))
		return 11;
	if (set_flags(sa, 0, 0, 0) != true || set_flags(sb, 0, 0, 0) != true)
		return 12;
	char c = 'r', got = 0;
	if (ioctl(sb, TIOCI_STI, (long)&c) != 0 || rd(sb, &got, 1) != 1 || got != 'r')
		return 13;
	char path[24];
	slave_path(path, nb);
	if (sc(__NR_chmod, (long)path, 0666) != 0)
		return 14;
	if (ioctl(sb, TIOCI_EXCL) != 0)
		return 15;
	long again = sc(__NR_open, (long)path, O_RDWR | O_NOCTTY, 0);
	if (again < 0) // the administrator may still open it
		return 16;
	sclose(again);
	drop_capability(CAP_SYS_ADMIN_);
	drop_capability(CAP_SYS_TTY_CONFIG_);
	if (sc(__NR_setresuid32, NOBODY, NOBODY, NOBODY) != 0)
		return 17;
	if (sc(__NR_open, (long)path, O_RDWR | O_NOCTTY, 0) != -EBUSY)
		return 18;
	if (ioctl(sb, TIOCI_NXCL) != 0)
		return 19;
	again = sc(__NR_open, (long)path, O_RDWR | O_NOCTTY, 0);
	if (again < 0)
		return 20;
	sclose(again);
	// Pushing input: into one's own terminal only.
	c = 'n';
	if (ioctl(sb, TIOCI_STI, (long)&c) != -EPERM || ioctl(ma, TIOCI_STI, (long)&c) != -EPERM)
		return 21;
	if (rd(sb, &got, 1) != -EAGAIN)
		return 22;
	if (ioctl(sa, TIOCI_STI, (long)&c) != 0 || rd(sa, &got, 1) != 1 || got != 'n')
		return 23;
	if (sc(__NR_vhangup) != -EPERM)
		return 24;
	if (ioctl(sa, TIOCI_SLCKTRMIOS, (long)&again) != -EPERM)
		return 25;
	return 0;
}

void test_rights(void)
{
	group("rights: TIOCSTI, TIOCEXCL, vhangup");
	CHECK_EQ(guarded(unprivileged_child, nullptr, 10, "rights"), 0);
}

// ---- sessions and groups ----

struct session_job {
	unsigned num;
	long pgrp;         // the leader's group
	long report, hold; // write 'k' when done; wait on hold to exit
};

// A process of another session and the first session's terminal.
int foreign_session(void *p)
{
	auto *j = (session_job *)p;
	if (sc(__NR_setsid) < 0)
		return 30;
	char path[24];
	slave_path(path, j->num);
	long s = sc(__NR_open, (long)path, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
	if (s < 0)
		return 31;
	int pg = (int)j->pgrp, got = 0;
	if (ioctl(s, TIOCI_SPGRP, (long)&pg) != -ENOTTY)
		return 32;
	if (ioctl(s, TIOCI_GPGRP, (long)&got) != -ENOTTY || ioctl(s, TIOCI_GSID, (long)&got) != -ENOTTY)
		return 33;
	if (ioctl(s, TIOCI_SCTTY, 0) != -EPERM)
		return 34;
	if (ioctl(s, TIOCI_NOTTY) != -ENOTTY)
		return 35;
	// The administrator may take it away with a 1.
	if (ioctl(s, TIOCI_SCTTY, 1) != 0)
		return 36;
	if (ioctl(s, TIOCI_GSID, (long)&got) != 0 || got != getpid_())
		return 37;
	char c = 'k';
	wr(j->report, &c, 1);
	// Hold the terminal until told.
	poll1(j->hold, POLLIN, 5000);
	return 0;
}

int session_child(void *)
{
	if (sc(__NR_setsid) < 0)
		return 10;
	long m, s;
	unsigned num = 0;
	if (!open_pty(&m, &s, true, O_RDWR, &num))
		return 11;
	const u64 sigs = BIT(SIGHUP) | BIT(SIGCONT) | BIT(SIGWINCH);
	block(sigs);
	siginfo_t si;
	int pg = 0;
	if (ioctl(s, TIOCI_GPGRP, (long)&pg) || pg != getpid_())
		return 12;
	// A window size set from the slave's side tells the foreground group.
	struct winsize ws = {40, 132, 0, 0};
	if (ioctl(s, TIOCI_SWINSZ, (long)&ws) || take_signal(sigs, &si, 2) != SIGWINCH)
		return 13;
	// Groups: one that does not exist, one of another session.
	pg = 0x7ffffff0;
	if (ioctl(s, TIOCI_SPGRP, (long)&pg) != -ESRCH)
		return 14;
	long other = ufork();
	if (other == 0) {
		sc(__NR_setsid);
		usleep_ms(3000);
		uexit(0);
	}
	usleep_ms(50);
	pg = (int)other;
	if (ioctl(s, TIOCI_SPGRP, (long)&pg) != -EPERM)
		return 15;
	sc(__NR_kill, other, 9);
	int status;
	uwait(other, &status);
	// Giving the terminal up tells the group; /dev/tty is then gone.
	if (ioctl(s, TIOCI_NOTTY) != 0)
		return 16;
	u64 seen = 0;
	for (int k = 0; k < 2; k++) {
		long sig = take_signal(sigs, &si, 2);
		if (sig > 0)
			seen |= BIT(sig);
	}
	if (seen != (BIT(SIGHUP) | BIT(SIGCONT)))
		return 17;
	if (sc(__NR_open, (long)"/dev/tty", O_RDWR, 0) != -ENXIO)
		return 18;
	if (ioctl(s, TIOCI_SCTTY, 0) != 0)
		return 19;
	long t = sc(__NR_open, (long)"/dev/tty", O_RDWR, 0);
	if (t < 0)
		return 20;
	sclose(t);
	// A process of another session takes it as administrator.
	long p[2], h[2];
	if (sc(__NR_pipe, (long)p) || sc(__NR_pipe, (long)h))
		return 21;
	session_job job = {num, getpid_(), p[1], h[0]};
	long thief = ufork();
	if (thief == 0) {
		sclose(m);
		sc(__NR_alarm, 10);
		uexit(foreign_session(&job));
	}
	char c = 0;
	if (!(poll1(p[0], POLLIN, 5000) & POLLIN) || rd(p[0], &c, 1) != 1 || c != 'k')
		return 22;
	if (sc(__NR_open, (long)"/dev/tty", O_RDWR, 0) != -ENXIO)
		return 23;
	if (ioctl(s, TIOCI_GPGRP, (long)&pg) != -ENOTTY)
		return 24;
	wr(h[1], &c, 1);
	if (uwait(thief, &status) != thief || status != 0)
		return WIFEXITED(status) ? WEXITSTATUS(status) : 9;
	for (int k = 0; k < 2; k++) {
		sclose(p[k]);
		sclose(h[k]);
	}
	drain_signals(sigs);
	close_pty(m, s);
	return 0;
}

void ignore(int sig)
{
	struct {
		unsigned long handler, flags, restorer;
		u64 mask;
	} ign = {1 /* SIG_IGN */, 0, 0, 0};
	sc(__NR_rt_sigaction, sig, (long)&ign, 0, 8);
}

struct bg_job {
	long s;
	int what; // 0: TCSETS, 1: write, 2: TIOCSPGRP to itself ignoring SIGTTOU
};

int background(void *p)
{
	auto *j = (bg_job *)p;
	sc(__NR_setpgid, 0, 0);
	struct termios t;
	if (ioctl(j->s, TCI_GETS, (long)&t))
		return 2;
	switch (j->what) {
	case 0:
		return ioctl(j->s, TCI_SETS, (long)&t) ? 3 : 0;
	case 1:
		return wrs(j->s, "bg") == 2 ? 0 : 3;
	default: {
		ignore(SIGTTOU);
		int me = (int)getpid_();
		return ioctl(j->s, TCI_SETS, (long)&t) || ioctl(j->s, TIOCI_SPGRP, (long)&me) ? 3 : 0;
	}
	}
}

// The state a background job finished in: 'S' stopped by SIGTTOU, 'E'
// exited well, 'F' otherwise.
char run_background(long s, int what)
{
	bg_job job = {s, what};
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_alarm, 5);
		uexit(background(&job));
	}
	sc(__NR_setpgid, pid, pid);
	int status = 0;
	if (sc(__NR_wait4, pid, (long)&status, 2 /* WUNTRACED */, 0) != pid)
		return 'F';
	if (status == ((SIGTTOU << 8) | 0x7f)) {
		sc(__NR_kill, pid, 9);
		uwait(pid, &status);
		return 'S';
	}
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 'E' : 'F';
}

// Background jobs that change the terminal or write with TOSTOP are
// stopped; one that ignores SIGTTOU may, even take the foreground.
int jobctl_child(void *)
{
	if (sc(__NR_setsid) < 0)
		return 10;
	long m, s;
	if (!open_pty(&m, &s, true, O_RDWR))
		return 11;
	block(BIT(SIGHUP)); // the master's close at the end hangs the leader up
	if (run_background(s, 0) != 'S')
		return 12;
	if (run_background(s, 1) != 'E')
		return 13;
	discard(m);
	if (!set_flags(s, ICRNL, OPOST, ICANON | TOSTOP))
		return 14;
	if (run_background(s, 1) != 'S')
		return 15;
	if (run_background(s, 2) != 'E')
		return 16;
	// The foreground went to the job (now gone): the leader, ignoring
	// SIGTTOU, takes it back.
	int pg = 0;
	if (ioctl(s, TIOCI_GPGRP, (long)&pg) || pg == getpid_())
		return 17;
	ignore(SIGTTOU);
	pg = (int)getpid_();
	if (ioctl(s, TIOCI_SPGRP, (long)&pg) || ioctl(s, TIOCI_GPGRP, (long)&pg) || pg != getpid_())
		return 18;
	close_pty(m, s);
	return 0;
}

void test_sessions(void)
{
	group("controlling terminal across sessions and groups");
	CHECK_EQ(guarded(session_child, nullptr, 15, "sessions"), 0);
	CHECK_EQ(guarded(jobctl_child, nullptr, 15, "background jobs"), 0);
}

// ---- lifetimes ----

// A blocking read on the master waits for the slave's output.
int master_reader(void *p)
{
	long m = *(long *)p;
	set_nonblock(m, false);
	char c = 0;
	long r = rd(m, &c, 1);
	return r == 1 && c == 'w' ? 0 : r == 0 ? 2 : 3;
}

int hangup_reader(void *p)
{
	long s = *(long *)p;
	char c;
	long r = rd(s, &c, 1);
	return r == 0 || r == -EIO ? 0 : 2;
}

int hangup_writer(void *p)
{
	long s = *(long *)p;
	umemset(wbuf, 'h', 65536);
	long r = wr(s, wbuf, 65536);
	// The part before the hang-up, or the error.
	return r == -EIO || (r > 0 && r < 65536) ? 0 : 2;
}

int hangup_poller(void *p)
{
	long s = *(long *)p;
	short ev = poll1(s, POLLIN, 8000);
	return ev > 0 && (ev & POLLHUP) ? 0 : 2;
}

// The master closed under a reader, a writer and a poller of the slave:
// each returns, the leader hears SIGHUP, the slave reads end of file and
// refuses writes.
int hangup_child(void *)
{
	if (sc(__NR_setsid) < 0)
		return 10;
	long m, s;
	if (!open_pty(&m, &s, false, O_RDWR))
		return 11;
	if (!set_flags(s, 0, 0, 0))
		return 12;
	const u64 sigs = BIT(SIGHUP) | BIT(SIGCONT);
	block(sigs);
	int (*jobs[])(void *) = {hangup_reader, hangup_writer, hangup_poller};
	long pids[3];
	for (int k = 0; k < 3; k++) {
		pids[k] = ufork();
		if (pids[k] == 0) {
			sclose(m);
			sc(__NR_alarm, 10);
			uexit(jobs[k](&s));
		}
	}
	for (long pid : pids)
		if (!wait_sleeping("/proc", pid))
			return 13;
	sclose(m);
	for (int k = 0; k < 3; k++) {
		int status = -1;
		if (uwait(pids[k], &status) != pids[k] || status != 0)
			return 14 + k;
	}
	siginfo_t si;
	if (take_signal(BIT(SIGHUP), &si, 2) != SIGHUP)
		return 17;
	char c;
	if (rd(s, &c, 1) != 0 || wrs(s, "x") != -EIO)
		return 18;
	if (!(poll1(s, POLLIN, 0) & POLLHUP))
		return 19;
	drain_signals(sigs);
	sclose(s);
	return 0;
}

// Sleepers in the middle of a call when the settings change or the
// master goes: a canonical reader of a partial line when the line goes
// raw, and a TCSETSW waiting for the master to read when it closes.
int partial_line_reader(void *p)
{
	long s = *(long *)p;
	char b[16];
	long n = rd(s, b, sizeof(b));
	return n == 3 && !umemcmp(b, "abc", 3) ? 0 : 2;
}

int drain_waiter(void *p)
{
	long s = *(long *)p;
	struct termios t;
	if (ioctl(s, TCI_GETS, (long)&t))
		return 2;
	return ioctl(s, TCI_SETSW, (long)&t) == 0 ? 0 : 3;
}

void test_midcall(void)
{
	group("sleepers when the settings change or the master goes");
	long m, s;
	CHECK(open_pty(&m, &s, false));
	CHECK(set_flags(s, 0, 0, ICANON));
	long pid = ufork();
	if (pid == 0) {
		sclose(m);
		sc(__NR_alarm, 5);
		uexit(partial_line_reader(&s));
	}
	CHECK_EQ(wrs(m, "abc"), 3);
	CHECK(wait_sleeping("/proc", pid));
	CHECK(set_flags(s, 0, 0, 0));
	CHECK_EQ(child_exit_code(pid), 0);
	// Output the master never reads, and a waiter for it to drain.
	CHECK_EQ(wrs(s, "unread"), 6);
	pid = ufork();
	if (pid == 0) {
		sclose(m);
		sc(__NR_alarm, 5);
		uexit(drain_waiter(&s));
	}
	CHECK(wait_sleeping("/proc", pid));
	sclose(m);
	CHECK_EQ(child_exit_code(pid), 0);
	sclose(s);
}

// Both sides watched by an epoll set that outlives them: the closes,
// the master's first, must not wait for the set's entries.
int epoll_child(void *)
{
	long ep = sc(__NR_epoll_create, 4);
	if (ep < 0)
		return 10;
	long m, s;
	if (!open_pty(&m, &s))
		return 11;
	struct {
		u32 events;
		u64 data;
	} __attribute__((packed)) ev = {POLLIN | POLLOUT, 0}, out[4];
	if (sc(__NR_epoll_ctl, ep, 1 /* ADD */, m, (long)&ev) || sc(__NR_epoll_ctl, ep, 1, s, (long)&ev))
		return 12;
	if (wrs(m, "e\n") != 2 || sc(__NR_epoll_wait, ep, (long)out, 4, 100) != 2)
		return 13;
	sclose(m);
	if (sc(__NR_epoll_wait, ep, (long)out, 4, 100) != 1)
		return 14;
	sclose(s);
	if (sc(__NR_epoll_wait, ep, (long)out, 4, 0) != 0)
		return 15;
	sclose(ep);
	return 0;
}

// vhangup hangs up the caller's controlling terminal.
int vhangup_child(void *)
{
	if (sc(__NR_setsid) < 0)
		return 10;
	long m, s;
	if (!open_pty(&m, &s, true, O_RDWR))
		return 11;
	const u64 sigs = BIT(SIGHUP) | BIT(SIGCONT);
	block(sigs);
	if (sc(__NR_vhangup) != 0)
		return 12;
	siginfo_t si;
	if (take_signal(BIT(SIGHUP), &si, 2) != SIGHUP)
		return 13;
	char c;
	if (rd(s, &c, 1) != 0 || wrs(s, "x") != -EIO)
		return 14;
	if (sc(__NR_open, (long)"/dev/tty", O_RDWR, 0) != -ENXIO)
		return 15;
	drain_signals(sigs);
	close_pty(m, s);
	return 0;
}

int master_eio_reader(void *p)
{
	long m = *(long *)p;
	set_nonblock(m, false);
	char c;
	return rd(m, &c, 1) == -EIO ? 0 : 2;
}

// The legacy pairs: fixed lines whose slave needs its master open, and
// whose master cannot come back while the old slave lives.
void test_legacy(void)
{
	group("legacy pty pairs");
	for (int minor = 0; minor < 3; minor++) {
		char mp[24] = "/dev/ptyp0", sp[24] = "/dev/ttyp0";
		mp[9] = sp[9] = (char)('0' + minor);
		long r = sc(__NR_mknod, (long)mp, S_IFCHR | 0600, (2 << 8) | minor);
		CHECK(r == 0 || r == -EEXIST);
		r = sc(__NR_mknod, (long)sp, S_IFCHR | 0600, (3 << 8) | minor);
		CHECK(r == 0 || r == -EEXIST);
		CHECK_EQ(sc(__NR_open, (long)sp, O_RDWR | O_NOCTTY | O_NONBLOCK, 0), -EIO);
		long m = sc(__NR_open, (long)mp, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
		CHECK(m >= 0);
		CHECK_EQ(sc(__NR_open, (long)mp, O_RDWR | O_NOCTTY | O_NONBLOCK, 0), -EIO);
		long s = sc(__NR_open, (long)sp, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
		CHECK(s >= 0);
		CHECK(set_termios(s, raw_termios()));
		CHECK(raw_transfer(m, s, 0x1e9ac0 + minor, 30000));
		CHECK(raw_transfer(s, m, 0x2e9ac0 + minor, 30000));
		sclose(s);
		s = sc(__NR_open, (long)sp, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
		CHECK(s >= 0);
		// The master gone under an open slave: hung up, and the line
		// stays taken until the slave goes too.
		sclose(m);
		char c;
		CHECK_EQ(rd(s, &c, 1), 0);
		CHECK_EQ(wrs(s, "x"), -EIO);
		CHECK_EQ(sc(__NR_open, (long)mp, O_RDWR | O_NOCTTY, 0), -EIO);
		sclose(s);
		m = sc(__NR_open, (long)mp, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
		CHECK(m >= 0);
		s = sc(__NR_open, (long)sp, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
		CHECK(s >= 0);
		// A reader of the master waiting when the slave closes.
		long pid = ufork();
		if (pid == 0) {
			sclose(s);
			sc(__NR_alarm, 5);
			uexit(master_eio_reader(&m));
		}
		CHECK(wait_sleeping("/proc", pid));
		sclose(s);
		CHECK_EQ(child_exit_code(pid), 0);
		sclose(m);
	}
}

void test_lifetimes(void)
{
	group("hang-ups, reopens and the pty limit");
	long m, s;
	unsigned num = 0;
	CHECK(open_pty(&m, &s, true, O_RDWR | O_NOCTTY, &num));
	CHECK(set_flags(s, 0, 0, 0));
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_alarm, 5);
		uexit(master_reader(&m));
	}
	usleep_ms(100);
	CHECK_EQ(wrs(s, "w"), 1);
	CHECK_EQ(child_exit_code(pid), 0);
	set_nonblock(m, true);
	// The slave closed: what it wrote is still read, then the error; it
	// can be opened again and the pair works.
	CHECK_EQ(wrs(s, "bye"), 3);
	sclose(s);
	char b[16];
	CHECK_EQ(rd(m, b, sizeof(b)), 3);
	CHECK_EQ(rd(m, b, sizeof(b)), -EIO);
	CHECK(poll1(m, POLLIN, 0) & POLLHUP);
	char path[24];
	slave_path(path, num);
	for (int round = 0; round < 3; round++) {
		s = sc(__NR_open, (long)path, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
		CHECK(s >= 0);
		CHECK_EQ(rd(m, b, sizeof(b)), -EAGAIN);
		CHECK_EQ(wrs(m, "again\n"), 6);
		CHECK_EQ(rd(s, b, sizeof(b)), 6);
		discard(m);
		sclose(s);
	}
	sclose(m);
	// The master gone, its slave's node is too.
	CHECK_EQ(sc(__NR_open, (long)path, O_RDWR | O_NOCTTY, 0), -ENOENT);

	CHECK_EQ(guarded(hangup_child, nullptr, 15, "hang-up"), 0);
	CHECK_EQ(guarded(vhangup_child, nullptr, 10, "vhangup"), 0);
	CHECK_EQ(guarded(epoll_child, nullptr, 10, "epoll"), 0);

	// Many pairs up to the limit, the error past it, and all of them back.
	CHECK_EQ(sysctl_write("/proc/sys/kernel/pty/max", "48"), 2);
	static long ms[48], ss[48];
	for (int round = 0; round < 2; round++) {
		int opened = 0;
		while (opened < 48 && open_pty(&ms[opened], &ss[opened]))
			opened++;
		CHECK_EQ(opened, 48);
		CHECK_EQ(sc(__NR_open, (long)"/dev/ptmx", O_RDWR | O_NOCTTY, 0), -EIO);
		CHECK_EQ(pty_nr(), 48);
		for (int k = 0; k < opened; k++)
			close_pty(ms[k], ss[k]);
		CHECK_EQ(pty_nr(), 0);
	}
	CHECK_EQ(sysctl_write("/proc/sys/kernel/pty/max", "4096"), 4);
	// /dev/tty without a controlling terminal.
	CHECK_EQ(sc(__NR_open, (long)"/dev/tty", O_RDWR, 0), -ENXIO);
}

void setup(void)
{
	long r = sc(__NR_mknod, (long)"/dev/ptmx", S_IFCHR | 0666, (5 << 8) | 2);
	CHECK(r == 0 || r == -EEXIST);
	r = sc(__NR_mknod, (long)"/dev/tty", S_IFCHR | 0666, (5 << 8) | 0);
	CHECK(r == 0 || r == -EEXIST);
	r = sc(__NR_mkdir, (long)"/dev/pts", 0755);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0), 0);
	r = sc(__NR_mkdir, (long)"/proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
}

} // namespace

int test_main(int, char **)
{
	setup();
	// One pair opened and closed first: the caches a pty uses are set up.
	long m, s;
	CHECK(open_pty(&m, &s));
	close_pty(m, s);
	long slab_before = slab_bytes();
	int fds_before = open_fds();
	CHECK(slab_before > 0);

	test_echo_table();
	test_output_table();
	test_long_lines();
	test_timing();
	test_raw();
	test_fuzz();
	test_flow();
	test_packet();
	test_flush();
	test_controls();
	test_rights();
	test_sessions();
	test_lifetimes();
	test_midcall();
	test_legacy();

	group("nothing left behind");
	CHECK_EQ(pty_nr(), 0);
	CHECK_EQ(open_fds(), fds_before);
	// Closed files and their dentries go back after a grace period.
	usleep_ms(500);
	long slab_after = slab_bytes();
	uprintf("ttyfuzz: %lu operations, %lu bytes checked, %lu full-buffer refusals, %lu ptys opened\n", st.ops,
		st.bytes_checked, st.eagain, st.pty_opens);
	uprintf("ttyfuzz: slab bytes %ld then %ld\n", slab_before, slab_after);
	CHECK(slab_after - slab_before <= 64 * 1024);
	CHECK_EQ(sc(__NR_umount2, (long)"/dev/pts", 0), 0);
	return 0;
}
