// Terminals through a pseudo-terminal pair: canonical and raw reads with
// and without echo, I/O signals from either side, the controlling terminal
// (TIOCSCTTY, foreground group, /dev/tty), keyboard signals and window-size
// changes reaching the foreground group, background reads stopped by
// SIGTTIN, the hang-up a master close brings, a session leader's exit
// telling its foreground group, and the console's open count while several
// processes open and close it.
//
// "tty env" runs the pty groups inside a container environment, its own
// Unix98 pairs numbered from 0 while the host holds three; "tty hold ID"
// passes a master made in new environment ID out to the host, where it
// outlives the environment's stop and keeps its record until closed.
#include "runtime/ulib.h"
#include "../modules/envctl.h"
#include <asm/siginfo.h>
#include <asm/termbits.h>

namespace {

constexpr long O_RDONLY = 0, O_RDWR = 2, O_NOCTTY = 0400, O_NONBLOCK = 04000, O_ASYNC = 020000;
constexpr int F_SETFL = 4, F_SETOWN = 8, F_GETOWN = 9, F_SETSIG = 10;
constexpr long S_IFCHR = 020000;
constexpr int WUNTRACED = 2;
constexpr unsigned long CLONE_PARENT = 0x8000;
constexpr int SIG_A = SIGRTMIN + 3;

#define BIT(sig) (1ULL << ((sig)-1))

long ioctl(long fd, unsigned long cmd, long arg = 0) { return sc(__NR_ioctl, fd, (long)cmd, arg); }
long fcntl(long fd, long cmd, long arg = 0) { return sc(__NR_fcntl, fd, cmd, arg); }
long sclose(long fd) { return sc(__NR_close, fd); }
long getpid_(void) { return sc(__NR_getpid); }
long wr(long fd, const char *s) { return sc(__NR_write, fd, (long)s, (long)ustrlen(s)); }
void block(u64 set) { sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&set, 0, 8); }
void unblock(u64 set) { sc(__NR_rt_sigprocmask, 1 /* SIG_UNBLOCK */, (long)&set, 0, 8); }

struct pollfd {
	int fd;
	short events, revents;
};

// What fd gives once it is readable, or -ETIMEDOUT when it does not become
// readable within ms milliseconds.
long read_wait(long fd, char *buf, long n, int ms = 5000)
{
	struct pollfd p = {(int)fd, 1 /* POLLIN */, 0};
	long r = sc(__NR_poll, (long)&p, 1, ms);
	if (r <= 0)
		return r ? r : -ETIMEDOUT;
	return sc(__NR_read, fd, (long)buf, n);
}

// Throws away whatever is waiting on fd (echoes the test does not check).
void discard(long fd)
{
	char buf[64];
	while (read_wait(fd, buf, sizeof(buf), 100) > 0)
		;
}

// Reads until want bytes have come or nothing more arrives.
long read_all(long fd, char *buf, long want)
{
	long got = 0;
	while (got < want) {
		long r = read_wait(fd, buf + got, want - got);
		if (r <= 0)
			return got ? got : r;
		got += r;
	}
	return got;
}

bool same(const char *a, long n, const char *b) { return n == (long)ustrlen(b) && !umemcmp(a, b, n); }

// Writes n in decimal at out, zero-terminated; returns the end.
char *put_dec(char *out, unsigned long n)
{
	char digits[12];
	int k = 0;
	do
		digits[k++] = (char)('0' + n % 10);
	while (n /= 10);
	while (k)
		*out++ = digits[--k];
	*out = 0;
	return out;
}

// A master and its unlocked slave.
bool open_pty(long *master, long *slave, long slave_flags = O_RDWR | O_NOCTTY)
{
	*master = sc(__NR_open, (long)"/dev/ptmx", O_RDWR | O_NOCTTY, 0);
	if (*master < 0)
		return false;
	unsigned int n = 0;
	int unlock = 0;
	if (ioctl(*master, TIOCI_GPTN, (long)&n) || ioctl(*master, TIOCI_SPTLCK, (long)&unlock))
		return false;
	char path[24] = "/dev/pts/";
	put_dec(path + 9, n);
	*slave = sc(__NR_open, (long)path, slave_flags, 0);
	return *slave >= 0;
}

void close_pty(long m, long s)
{
	sclose(s);
	sclose(m);
}

bool set_lflag(long fd, tcflag_t on, tcflag_t off, int vmin = 1)
{
	struct termios t;
	if (ioctl(fd, TCI_GETS, (long)&t))
		return false;
	t.c_lflag = (t.c_lflag | on) & ~off;
	t.c_cc[VMIN] = (cc_t)vmin;
	t.c_cc[VTIME] = 0;
	return ioctl(fd, TCI_SETS, (long)&t) == 0;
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
}

// kernel.pty.max bounds the masters open at once; kernel.pty.nr counts them.
long sysctl_write(const char *path, const char *val)
{
	long fd = sc(__NR_open, (long)path, 1 /* O_WRONLY */, 0);
	if (fd < 0)
		return fd;
	long r = wr(fd, val);
	sclose(fd);
	return r;
}

void test_pty_limit(void)
{
	group("pty limit");
	long r = sc(__NR_mkdir, (long)"/proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
	char buf[32];
	CHECK(uslurp("/proc/sys/kernel/pty/max", buf, sizeof(buf)) > 0 && same(buf, 5, "4096\n"));
	CHECK_EQ(sysctl_write("/proc/sys/kernel/pty/max", "2"), 1);
	long m1, s1, m2, s2;
	CHECK(open_pty(&m1, &s1));
	CHECK(open_pty(&m2, &s2));
	CHECK(uslurp("/proc/sys/kernel/pty/nr", buf, sizeof(buf)) > 0 && same(buf, 2, "2\n"));
	CHECK_EQ(sc(__NR_open, (long)"/dev/ptmx", O_RDWR | O_NOCTTY, 0), -EIO);
	// The refused open took no index: one freed is the next one given.
	close_pty(m1, s1);
	CHECK(open_pty(&m1, &s1));
	close_pty(m1, s1);
	close_pty(m2, s2);
	CHECK(uslurp("/proc/sys/kernel/pty/nr", buf, sizeof(buf)) > 0 && same(buf, 2, "0\n"));
	// Out of range, and back.
	CHECK_EQ(sysctl_write("/proc/sys/kernel/pty/max", "1048577"), -EINVAL);
	CHECK_EQ(sysctl_write("/proc/sys/kernel/pty/max", "-1"), -EINVAL);
	CHECK_EQ(sysctl_write("/proc/sys/kernel/pty/nr", "5"), -EACCES);
	CHECK_EQ(sysctl_write("/proc/sys/kernel/pty/max", "4096"), 4);
	CHECK_EQ(sc(__NR_umount2, (long)"/proc", 0), 0);
}

// ---- line discipline seen from both sides -----------------------------------------

void test_canonical(void)
{
	group("canonical");
	long m, s;
	CHECK(open_pty(&m, &s));
	char buf[64];
	// Erase and kill edit the line before the reader sees it; the echo
	// shows the edits and the newline comes back as CR LF.
	CHECK_EQ(wr(m, "ab\177c\n"), 5);
	long n = read_wait(s, buf, sizeof(buf));
	CHECK(same(buf, n, "ac\n"));
	n = read_all(m, buf, 8);
	CHECK(same(buf, n, "ab\b \bc\r\n"));
	CHECK_EQ(wr(m, "junk\025ok\n"), 8);
	n = read_wait(s, buf, sizeof(buf));
	CHECK(same(buf, n, "ok\n"));
	discard(m);
	// A line is not readable before its end; EOF ends it without a
	// newline, and on an empty line reads as end of file.
	CHECK_EQ(wr(m, "xy"), 2);
	CHECK_EQ(read_wait(s, buf, sizeof(buf), 100), -ETIMEDOUT);
	CHECK_EQ(wr(m, "\004"), 1);
	n = read_wait(s, buf, sizeof(buf));
	CHECK(same(buf, n, "xy"));
	CHECK_EQ(wr(m, "\004"), 1);
	CHECK_EQ(read_wait(s, buf, sizeof(buf)), 0);
	// A reader asking for less than the line gets the rest next time.
	CHECK_EQ(wr(m, "long line\n"), 10);
	CHECK_EQ(read_wait(s, buf, 4), 4);
	n = read_wait(s, buf, sizeof(buf));
	CHECK(same(buf, n, " line\n"));
	close_pty(m, s);
}

void test_raw_and_echo(void)
{
	group("raw and echo");
	long m, s;
	CHECK(open_pty(&m, &s));
	char buf[64];
	// Raw: bytes are readable as they come, control characters included,
	// and nothing is echoed.
	CHECK(set_lflag(s, 0, ICANON | ECHO | ISIG));
	CHECK_EQ(wr(m, "x\177\003"), 3);
	long n = read_all(s, buf, 3);
	CHECK(same(buf, n, "x\177\003"));
	CHECK_EQ(read_wait(m, buf, sizeof(buf), 100), -ETIMEDOUT);
	// VMIN 3 holds the reader until three bytes have come.
	CHECK(set_lflag(s, 0, ICANON | ECHO | ISIG, 3));
	CHECK_EQ(wr(m, "ab"), 2);
	CHECK_EQ(read_wait(s, buf, sizeof(buf), 100), -ETIMEDOUT);
	CHECK_EQ(wr(m, "c"), 1);
	n = read_wait(s, buf, sizeof(buf));
	CHECK(same(buf, n, "abc"));
	// Canonical without echo: the line arrives, the master hears nothing.
	CHECK(set_lflag(s, ICANON, ECHO));
	CHECK_EQ(wr(m, "quiet\n"), 6);
	n = read_wait(s, buf, sizeof(buf));
	CHECK(same(buf, n, "quiet\n"));
	CHECK_EQ(read_wait(m, buf, sizeof(buf), 100), -ETIMEDOUT);
	// Output processing on the slave: a newline goes out as CR LF.
	CHECK_EQ(wr(s, "out\n"), 4);
	n = read_all(m, buf, 5);
	CHECK(same(buf, n, "out\r\n"));
	// One window size for the pair, whichever side sets it.
	struct winsize ws = {24, 80, 0, 0}, got = {};
	CHECK_EQ(ioctl(s, TIOCI_SWINSZ, (long)&ws), 0);
	CHECK_EQ(ioctl(m, TIOCI_GWINSZ, (long)&got), 0);
	CHECK(got.ws_row == 24 && got.ws_col == 80);
	// An empty master is not at its end: a non-blocking read would block.
	CHECK_EQ(fcntl(m, F_SETFL, O_RDWR | O_NONBLOCK), 0);
	CHECK_EQ(sc(__NR_read, m, (long)buf, sizeof(buf)), -EAGAIN);
	close_pty(m, s);
}

// ---- I/O signals ---------------------------------------------------------------------

void test_sigio(void)
{
	group("sigio");
	const u64 set = BIT(SIGIO) | BIT(SIG_A);
	block(set);
	drain_signals(set);
	long m, s;
	CHECK(open_pty(&m, &s));
	char buf[16];
	siginfo_t si;
	// Asking for SIGIO on a terminal without a foreground group makes the
	// caller the owner.
	CHECK_EQ(fcntl(s, F_SETFL, O_RDWR | O_ASYNC), 0);
	CHECK_EQ(fcntl(s, F_GETOWN), getpid_());
	// A partial line says nothing; its end does.
	CHECK_EQ(wr(m, "par"), 3);
	CHECK_EQ(take_signal(set, &si, 0), 0);
	CHECK_EQ(wr(m, "t\n"), 2);
	CHECK_EQ(take_signal(set, &si, 5), SIGIO);
	CHECK_EQ(read_wait(s, buf, sizeof(buf)), 5);
	// Switched off: the slave's side says nothing more.
	CHECK_EQ(fcntl(s, F_SETFL, O_RDWR), 0);
	discard(m); // the echo of the line above
	drain_signals(set);
	// The master (raw) signals each arrival, with the chosen signal's
	// reason and descriptor.
	CHECK_EQ(fcntl(m, F_SETSIG, SIG_A), 0);
	CHECK_EQ(fcntl(m, F_SETOWN, getpid_()), 0);
	CHECK_EQ(fcntl(m, F_SETFL, O_RDWR | O_ASYNC), 0);
	CHECK_EQ(wr(s, "z"), 1);
	CHECK_EQ(take_signal(set, &si, 5), SIG_A);
	CHECK_EQ(si.si_code, POLL_IN & 0xffff);
	CHECK_EQ(si.si_fd, m);
	CHECK_EQ(read_wait(m, buf, sizeof(buf)), 1);
	CHECK_EQ(wr(m, "q\n"), 2);
	CHECK_EQ(read_wait(s, buf, sizeof(buf)), 2);
	discard(m);
	CHECK_EQ(drain_signals(BIT(SIGIO)), 0);
	drain_signals(set);
	// A closed file's registration is gone with it.
	sclose(m);
	CHECK_EQ(drain_signals(set), 0);
	sclose(s);
	unblock(set);
}

// ---- controlling terminal and job control -------------------------------------------

// The child's result codes say which step failed.
int ctty_child(void *)
{
	if (sc(__NR_setsid) < 0)
		return 10;
	long m, s;
	if (!open_pty(&m, &s))
		return 11;
	// Not ours yet: no foreground group to read, no /dev/tty.
	int pgrp = 0, sid = 0;
	if (ioctl(s, TIOCI_GPGRP, (long)&pgrp) != -ENOTTY)
		return 12;
	if (sc(__NR_open, (long)"/dev/tty", O_RDWR, 0) != -ENXIO)
		return 13;
	if (ioctl(s, TIOCI_SCTTY, 0))
		return 14;
	if (ioctl(s, TIOCI_GPGRP, (long)&pgrp) || pgrp != getpid_())
		return 15;
	if (ioctl(s, TIOCI_GSID, (long)&sid) || sid != getpid_())
		return 16;
	long t = sc(__NR_open, (long)"/dev/tty", O_RDWR, 0);
	if (t < 0 || wr(t, "via tty\n") != 8)
		return 17;
	sclose(t);
	char buf[32];
	if (read_all(m, buf, 9) != 9)
		return 18;
	// Bad foreground groups.
	int bad = -1;
	if (ioctl(s, TIOCI_SPGRP, (long)&bad) != -EINVAL)
		return 19;
	bad = 0x7ffffff0;
	if (ioctl(s, TIOCI_SPGRP, (long)&bad) != -ESRCH)
		return 20;
	if (ioctl(s, TIOCI_SPGRP, 4) != -EFAULT)
		return 21;
	// Only a session leader may take a terminal.
	long pid = ufork();
	if (pid == 0) {
		long m2, s2;
		if (!open_pty(&m2, &s2))
			uexit(1);
		uexit(ioctl(s2, TIOCI_SCTTY, 0) == -EPERM ? 0 : 2);
	}
	int status = -1;
	uwait(pid, &status);
	if (status != 0)
		return 22;
	// A leader that already has a terminal cannot take a second one.
	long m3, s3;
	if (!open_pty(&m3, &s3))
		return 23;
	if (ioctl(s3, TIOCI_SCTTY, 0) != -EPERM)
		return 24;
	close_pty(m3, s3);
	// I/O signals of the controlling terminal go to its foreground group.
	if (fcntl(s, F_SETFL, O_RDWR | O_ASYNC) || fcntl(s, F_GETOWN) != -getpid_())
		return 25;
	return 0;
}

void test_controlling_terminal(void)
{
	group("controlling terminal");
	int status = run_child(ctty_child, nullptr);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

// A foreground job in its own group: it reports each signal it takes on
// the pipe, by number.
void foreground_job(long report)
{
	const u64 set = BIT(SIGINT) | BIT(SIGTSTP) | BIT(SIGQUIT) | BIT(SIGWINCH);
	block(set);
	char ready = 'r';
	sc(__NR_write, report, (long)&ready, 1);
	for (;;) {
		siginfo_t si;
		long sig = take_signal(set, &si, 10);
		char c = (char)sig;
		sc(__NR_write, report, (long)&c, 1);
		if (sig <= 0)
			uexit(0);
	}
}

// The signal the job reported next (0 when none came).
int next_report(long fd, int ms = 5000)
{
	char c = 0;
	return read_wait(fd, &c, 1, ms) == 1 ? c : 0;
}

int jobs_child(void *)
{
	if (sc(__NR_setsid) < 0)
		return 10;
	long m, s;
	if (!open_pty(&m, &s, O_RDWR)) // a leader's first terminal becomes its own
		return 11;
	int pgrp = 0;
	if (ioctl(s, TIOCI_GPGRP, (long)&pgrp) || pgrp != getpid_())
		return 12;
	long p[2];
	if (sc(__NR_pipe, (long)p))
		return 13;
	long job = ufork();
	if (job == 0) {
		sc(__NR_setpgid, 0, 0);
		foreground_job(p[1]);
	}
	sc(__NR_setpgid, job, job);
	if (next_report(p[0]) != 'r')
		return 14;
	int fg = (int)job;
	if (ioctl(s, TIOCI_SPGRP, (long)&fg))
		return 15;
	// The keyboard's signals go to the foreground job only.
	const u64 mine = BIT(SIGINT) | BIT(SIGTSTP) | BIT(SIGWINCH);
	block(mine);
	if (wr(m, "\003") != 1 || next_report(p[0]) != SIGINT)
		return 16;
	if (wr(m, "\032") != 1 || next_report(p[0]) != SIGTSTP)
		return 17;
	if (wr(m, "\034") != 1 || next_report(p[0]) != SIGQUIT)
		return 18;
	// A new window size tells the foreground job; the same size again
	// tells nobody.
	struct winsize ws = {30, 100, 0, 0}, got = {};
	if (ioctl(m, TIOCI_SWINSZ, (long)&ws) || next_report(p[0]) != SIGWINCH)
		return 19;
	if (ioctl(s, TIOCI_GWINSZ, (long)&got) || got.ws_row != 30 || got.ws_col != 100)
		return 20;
	if (ioctl(s, TIOCI_SWINSZ, (long)&ws) || next_report(p[0], 300) != 0)
		return 21;
	siginfo_t si;
	if (take_signal(mine, &si) != 0)
		return 22;
	// A background reader is stopped by SIGTTIN; one that ignores it is
	// refused.
	long bg = ufork();
	if (bg == 0) {
		sc(__NR_setpgid, 0, 0);
		char c;
		uexit(sc(__NR_read, s, (long)&c, 1) == -EIO ? 3 : 4);
	}
	int status = 0;
	if (sc(__NR_wait4, bg, (long)&status, WUNTRACED, 0) != bg || status != ((SIGTTIN << 8) | 0x7f))
		return 23;
	sc(__NR_kill, bg, SIGKILL);
	uwait(bg, &status);
	bg = ufork();
	if (bg == 0) {
		sc(__NR_setpgid, 0, 0);
		struct {
			unsigned long handler, flags, restorer;
			u64 mask;
		} ign = {1 /* SIG_IGN */, 0, 0, 0};
		sc(__NR_rt_sigaction, SIGTTIN, (long)&ign, 0, 8);
		char c;
		uexit(sc(__NR_read, s, (long)&c, 1) == -EIO ? 3 : 4);
	}
	if (uwait(bg, &status) != bg || !WIFEXITED(status) || WEXITSTATUS(status) != 3)
		return 24;
	sc(__NR_kill, job, SIGKILL);
	uwait(job, &status);
	return 0;
}

void test_job_control(void)
{
	group("job control");
	int status = run_child(jobs_child, nullptr);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

// ---- hang-ups -----------------------------------------------------------------------

int hangup_child(void *)
{
	if (sc(__NR_setsid) < 0)
		return 10;
	long m, s;
	if (!open_pty(&m, &s, O_RDWR))
		return 11;
	const u64 set = BIT(SIGHUP) | BIT(SIGCONT);
	block(set);
	// Closing the master hangs the slave up: its leader hears SIGHUP and
	// SIGCONT, reads see end of file, writes fail, and the terminal is no
	// longer anybody's.
	sclose(m);
	siginfo_t si;
	u64 seen = 0;
	for (int i = 0; i < 2; i++) {
		long sig = take_signal(set, &si, 5);
		if (sig > 0)
			seen |= BIT(sig);
	}
	if (seen != set)
		return 12;
	char c;
	if (sc(__NR_read, s, (long)&c, 1) != 0)
		return 13;
	if (wr(s, "x") != -EIO)
		return 14;
	int pgrp;
	if (ioctl(s, TIOCI_GPGRP, (long)&pgrp) != -EIO)
		return 15;
	if (sc(__NR_open, (long)"/dev/tty", O_RDONLY, 0) != -ENXIO)
		return 16;
	sclose(s);
	return 0;
}

// The leader of a session exits while its foreground job runs: the job
// hears SIGHUP, and (the terminal being a pty) the line stays usable. The
// job is a sibling of the leader, so that the test can reap it.
long exit_report;

int leader_exit_child(void *)
{
	if (sc(__NR_setsid) < 0)
		return 10;
	long m, s;
	if (!open_pty(&m, &s, O_RDWR))
		return 11;
	long sync[2];
	if (sc(__NR_pipe, (long)sync))
		return 12;
	long job = sc(__NR_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
	if (job == 0) {
		sc(__NR_setpgid, 0, 0);
		const u64 set = BIT(SIGHUP);
		block(set);
		char c = 'r';
		sc(__NR_write, sync[1], (long)&c, 1);
		siginfo_t si;
		c = take_signal(set, &si, 10) == SIGHUP ? 'H' : 'N';
		sc(__NR_write, exit_report, (long)&c, 1);
		c = wr(s, "still\n") == 6 ? 'W' : 'X';
		sc(__NR_write, exit_report, (long)&c, 1);
		uexit(0);
	}
	char c = 0;
	if (read_wait(sync[0], &c, 1) != 1)
		return 13;
	int fg = (int)job;
	if (ioctl(s, TIOCI_SPGRP, (long)&fg))
		return 14;
	return 0;
}

void test_hangups(void)
{
	group("hang-ups");
	int status = run_child(hangup_child, nullptr);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);

	long p[2];
	CHECK_EQ(sc(__NR_pipe, (long)p), 0);
	exit_report = p[1];
	status = run_child(leader_exit_child, nullptr);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	CHECK_EQ(next_report(p[0]), 'H');
	CHECK_EQ(next_report(p[0]), 'W');
	CHECK(uwait(-1, &status) > 0);
	CHECK_EQ(status, 0);
	sclose(p[0]);
	sclose(p[1]);
}

// The console's open count against its open files: four processes open
// and close it at once by the names it has (the console device, its serial
// line, their own descriptor through /proc, the test's output, which the
// children reach as their parent's). The kernel compares the count with
// the files at every open and release and says "Warning: dev ... tty->count"
// when they differ; the boot tests reject that.
int console_churn(const char *const *names)
{
	for (int round = 0; round < 500; round++)
		for (int i = 0; names[i]; i++) {
			long fd = sc(__NR_open, (long)names[i], O_RDWR | O_NOCTTY, 0);
			if (fd < 0) {
				uprintf("  open %s: %ld\n", names[i], fd);
				return 1;
			}
			sclose(fd);
		}
	return 0;
}

void test_console_count(void)
{
	group("console count");
	long r = sc(__NR_mknod, (long)"/dev/ttyS0", S_IFCHR | 0600, (4 << 8) | 64);
	CHECK(r == 0 || r == -EEXIST);
	r = sc(__NR_mkdir, (long)"/proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
	char test_out[32] = "/proc/";
	umemcpy(put_dec(test_out + 6, (unsigned long)getpid_()), "/fd/1", 6);
	const char *names[] = {"/dev/console", "/dev/ttyS0", "/proc/self/fd/0", test_out, nullptr};
	long pids[3];
	for (long &pid : pids) {
		pid = ufork();
		if (pid == 0)
			uexit(console_churn(names));
	}
	CHECK_EQ(console_churn(names), 0);
	for (long pid : pids) {
		int status = -1;
		CHECK_EQ(uwait(pid, &status), pid);
		CHECK_EQ(status, 0);
	}
	CHECK_EQ(sc(__NR_umount2, (long)"/proc", 0), 0);
}

// ---- environments ------------------------------------------------------------------

long stat_path(const char *path)
{
	char st[128];
	return sc(__NR_stat64, (long)path, (long)st);
}

// The caller's environment numbers its pairs from 0 and sees no node of the
// host's three.
void test_own_numbers(void)
{
	group("own numbers");
	long m[2], s[2];
	for (int i = 0; i < 2; i++) {
		CHECK(open_pty(&m[i], &s[i]));
		unsigned int n = 99;
		CHECK_EQ(ioctl(m[i], TIOCI_GPTN, (long)&n), 0);
		CHECK_EQ(n, i);
	}
	CHECK_EQ(stat_path("/dev/pts/1"), 0);
	CHECK_EQ(stat_path("/dev/pts/2"), -ENOENT);
	for (int i = 0; i < 2; i++)
		close_pty(m[i], s[i]);
	CHECK_EQ(stat_path("/dev/pts/0"), -ENOENT);
}

// The references envctl holds: one per environment record.
long envctl_refs(void)
{
	static char buf[4096];
	long n = uslurp("/proc/modules", buf, sizeof(buf) - 1);
	if (n < 0)
		return n;
	buf[n] = 0;
	for (char *line = buf; *line;) {
		if (!umemcmp(line, "envctl ", 7)) {
			char *p = line + 7;
			while (*p && *p != ' ') // the size
				p++;
			long refs = 0;
			for (p++; *p >= '0' && *p <= '9'; p++)
				refs = refs * 10 + (*p - '0');
			return refs;
		}
		while (*line && *line++ != '\n')
			;
	}
	return -ENOENT;
}

// Polls for up to two seconds until envctl holds want references.
bool envctl_refs_become(long want)
{
	for (int i = 0; i < 200; i++) {
		if (envctl_refs() == want)
			return true;
		struct {
			long sec, nsec;
		} ts = {0, 10000000};
		sc(__NR_nanosleep, (long)&ts, 0);
	}
	return false;
}

u32 hold_veid;

// Shares its descriptor table with the test: makes the environment, leaves
// a master and a line written on its slave behind, and exits, its last task,
// with the master's descriptor (100 and up: a step that failed).
int hold_child(void *)
{
	long ctl = sc(__NR_open, (long)"/dev/qzctl", O_RDWR, 0);
	if (ctl < 0)
		return 101;
	struct envctl_create req = {hold_veid, 0, 4 /* default device permissions */, 0, 0};
	if (ioctl(ctl, ENVCTL_CREATE, (long)&req))
		return 102;
	sclose(ctl);
	if (sc(__NR_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0))
		return 103;
	long m, s;
	if (!open_pty(&m, &s))
		return 104;
	if (wr(s, "held\n") != 5)
		return 105;
	sclose(s);
	return (int)m;
}

void test_held_across_stop(u32 veid)
{
	group("held across the stop");
	static char stack[16384];
	hold_veid = veid;
	long pid = uclone(0x400 /* CLONE_FILES */ | SIGCHLD, stack + sizeof(stack), hold_child, nullptr);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) < 100);
	long m = WEXITSTATUS(status);
	// What the slave wrote before the environment went is still read,
	// then the closed slave's end.
	char buf[16];
	long got = read_all(m, buf, 6);
	CHECK(same(buf, got, "held\r\n"));
	CHECK_EQ(read_wait(m, buf, sizeof(buf)), -EIO);
	unsigned int n = 99;
	CHECK_EQ(ioctl(m, TIOCI_GPTN, (long)&n), 0);
	CHECK_EQ(n, 0);
	// Stopped, the environment keeps its record for the pair (the one
	// left once those before it have gone, which may still be going when
	// it starts); the host's pairs are untouched.
	CHECK(envctl_refs_become(1));
	long hm, hs;
	CHECK(open_pty(&hm, &hs));
	close_pty(hm, hs);
	sclose(m);
	CHECK(envctl_refs_become(0));
}

// What a pair's user sees of it, on the host or inside an environment.
void test_pty_groups(void)
{
	test_canonical();
	test_raw_and_echo();
	test_sigio();
	test_controlling_terminal();
	test_job_control();
	test_hangups();
}

} // namespace

int test_main(int argc, char **argv)
{
	if (argc > 1 && !umemcmp(argv[1], "env", 4)) {
		setup();
		test_own_numbers();
		test_pty_groups();
		CHECK_EQ(sc(__NR_umount2, (long)"/dev/pts", 0), 0);
		return 0;
	}
	if (argc > 2 && !umemcmp(argv[1], "hold", 5)) {
		u32 veid = 0;
		for (const char *p = argv[2]; *p >= '0' && *p <= '9'; p++)
			veid = veid * 10 + (u32)(*p - '0');
		test_held_across_stop(veid);
		return 0;
	}
	setup();
	test_pty_limit();
	test_pty_groups();
	test_console_count();
	CHECK_EQ(sc(__NR_umount2, (long)"/dev/pts", 0), 0);
	return 0;
}
