// Leases: taking, changing and giving up read and write leases with their
// conflicts and errors; another process's open or truncate breaking a lease
// (the holder is signalled, a non-blocking opener refused, a blocking one
// let in once the holder gives way or the break time runs out, a reader
// only downgrading a write lease); the sysctl switches; and /proc/locks
// listing leases, locks and their waiters.
#include "runtime/ulib.h"
#include <asm/siginfo.h>

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_NONBLOCK = 04000, O_DIRECTORY = 0200000;
constexpr int F_SETLKW = 7, F_SETSIG = 10, F_SETLEASE = 1024, F_GETLEASE = 1025;
constexpr long RD = 0, WR = 1, UN = 2;
constexpr int LOCK_EX = 2;
constexpr int SIG_A = SIGRTMIN + 8;

#define BIT(sig) (1ULL << ((sig)-1))

const char *const PATH = "/lease-file";
// A file without a pinned name (ramfs pins every name it holds).
const char *const VPATH = "/proc/version";

long fcntl(long fd, long cmd, long arg = 0) { return sc(__NR_fcntl, fd, cmd, arg); }
long sopen(const char *p, long flags) { return sc(__NR_open, (long)p, flags, 0644); }
long sclose(long fd) { return sc(__NR_close, fd); }
long lease(long fd, long type) { return fcntl(fd, F_SETLEASE, type); }
long getlease(long fd) { return fcntl(fd, F_GETLEASE); }
long getpid_(void) { return sc(__NR_getpid); }

struct utimespec {
	long sec, nsec;
};

void msleep(long ms)
{
	utimespec ts = {ms / 1000, (ms % 1000) * 1000000};
	sc(__NR_nanosleep, (long)&ts, 0);
}

char buf[4096];

// /proc/locks, zero-terminated.
const char *proc_locks(void)
{
	long fd = sopen("/proc/locks", O_RDONLY);
	long total = 0;
	if (fd >= 0) {
		for (long n; (n = sc(__NR_read, fd, (long)(buf + total), (long)(sizeof(buf) - 1 - total))) > 0;)
			total += n;
		sclose(fd);
	}
	buf[total] = 0;
	return buf;
}

// Whether /proc/locks comes to show the text while another process
// settles into a wait (it is left in buf).
bool proc_locks_shows(const char *what)
{
	for (int i = 0; i < 500; i++) {
		if (ucontains(proc_locks(), what))
			return true;
		msleep(10);
	}
	return false;
}

void write_sysctl(const char *path, const char *value)
{
	long fd = sopen(path, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_write, fd, (long)value, (long)ustrlen(value)), (long)ustrlen(value));
	sclose(fd);
}

// A child that opens (or truncates) the file and then writes one byte to
// the sync pipe; its pid.
long sync_pipe[2];
long start_opener(long flags, bool truncate = false, const char *path = PATH)
{
	long pid = ufork();
	if (pid == 0) {
		long r = truncate ? sc(__NR_truncate, (long)path, 0) : sopen(path, flags);
		char c = r >= 0 ? 'y' : 'n';
		sc(__NR_write, sync_pipe[1], (long)&c, 1);
		uexit(0);
	}
	return pid;
}

// Whether the opener finished (without waiting), and how.
long opener_result(bool wait)
{
	char c = 0;
	if (!wait) {
		long fl = fcntl(sync_pipe[0], 3 /* F_GETFL */);
		fcntl(sync_pipe[0], 4 /* F_SETFL */, fl | O_NONBLOCK);
		long r = sc(__NR_read, sync_pipe[0], (long)&c, 1);
		fcntl(sync_pipe[0], 4, fl);
		return r == 1 ? c : r;
	}
	return sc(__NR_read, sync_pipe[0], (long)&c, 1) == 1 ? c : -1;
}

void reap(long pid)
{
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void test_taking(void)
{
	group("taking");
	long fd = sopen(PATH, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(getlease(fd), UN);
	CHECK_EQ(lease(fd, RD), 0);
	CHECK_EQ(getlease(fd), RD);
	// A ramfs name holds its own use of the entry, which counts as
	// another user: no write lease there.
	CHECK_EQ(lease(fd, WR), -EAGAIN);
	CHECK_EQ(lease(fd, 7), -EINVAL);
	CHECK_EQ(getlease(fd), RD);
	CHECK_EQ(lease(fd, UN), 0);
	CHECK_EQ(getlease(fd), UN);
	CHECK_EQ(lease(fd, UN), 0);

	// Two open files may both hold read leases; a writer allows none.
	long fd2 = sopen(PATH, O_RDONLY);
	CHECK_EQ(lease(fd, RD), 0);
	CHECK_EQ(lease(fd2, RD), 0);
	CHECK_EQ(getlease(fd2), RD);
	sclose(fd2);
	// The holder's own open for writing breaks its lease and is refused.
	CHECK_EQ(sopen(PATH, O_WRONLY), -EWOULDBLOCK);
	CHECK_EQ(getlease(fd), UN);
	CHECK_EQ(lease(fd, UN), 0);

	// The only opener of a file whose name is not pinned may have a
	// write lease; its own read open is refused while it breaks it to a
	// read lease.
	long v = sopen(VPATH, O_RDONLY);
	CHECK_EQ(lease(v, WR), 0);
	CHECK_EQ(getlease(v), WR);
	CHECK_EQ(lease(v, RD), 0);
	CHECK_EQ(lease(v, WR), 0);
	CHECK_EQ(sopen(VPATH, O_RDONLY), -EWOULDBLOCK);
	CHECK_EQ(getlease(v), RD);
	CHECK_EQ(lease(v, RD), 0);
	CHECK_EQ(lease(v, WR), 0);
	CHECK_EQ(lease(v, UN), 0);
	sclose(v);
	long w = sopen(PATH, O_WRONLY);
	CHECK(w >= 0);
	CHECK_EQ(lease(fd, RD), -EAGAIN);
	sclose(w);
	sclose(fd);

	long p[2];
	CHECK_EQ(sc(__NR_pipe, (long)p), 0);
	CHECK_EQ(lease(p[0], RD), -EINVAL);
	sclose(p[0]);
	sclose(p[1]);
	long d = sopen("/", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(lease(d, RD), -EINVAL);
	sclose(d);
	CHECK_EQ(lease(100, RD), -EBADF);
	CHECK_EQ(getlease(100), -EBADF);
}

int not_owner(void *)
{
	if (sc(__NR_setresuid32, 1000, 1000, 1000))
		return 1;
	long fd = sopen(PATH, O_RDONLY);
	if (fd < 0)
		return 2;
	return lease(fd, RD) == -EACCES ? 0 : 3;
}

void test_not_owner(void)
{
	group("not the owner");
	int status = run_child(not_owner, nullptr);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

void test_breaking(void)
{
	group("breaking");
	const u64 set = BIT(SIGIO) | BIT(SIG_A);
	siginfo_t si;
	while (take_signal(set, &si) > 0) // from the holder's own break above
		;
	long fd = sopen(PATH, O_RDONLY);
	CHECK_EQ(lease(fd, RD), 0);

	// A non-blocking writer is refused at once; the break goes on, and
	// the holder hears of it with plain SIGIO.
	long pid = start_opener(O_WRONLY | O_NONBLOCK);
	CHECK_EQ(opener_result(true), 'n');
	reap(pid);
	CHECK_EQ(take_signal(set, &si, 5), SIGIO);
	CHECK_EQ(getlease(fd), UN);
	CHECK(ucontains(proc_locks(), "LEASE  BREAKING  UNLCK "));
	CHECK_EQ(lease(fd, UN), 0);
	CHECK(!ucontains(proc_locks(), "LEASE"));

	// A blocking writer waits until the holder gives the lease up; the
	// holder's chosen signal names its descriptor.
	CHECK_EQ(fcntl(fd, F_SETSIG, SIG_A), 0);
	CHECK_EQ(lease(fd, RD), 0);
	pid = start_opener(O_WRONLY);
	CHECK_EQ(take_signal(set, &si, 10), SIG_A);
	CHECK_EQ(si.si_fd, fd);
	CHECK_EQ(si.si_code, POLL_MSG & 0xffff);
	// The waiting opener shows as a breaker behind the lease.
	CHECK(proc_locks_shows("1: -> LEASE  BREAKER   WRITE "));
	CHECK(ucontains(buf, "1: LEASE  BREAKING  UNLCK "));
	CHECK_EQ(opener_result(false), -EAGAIN);
	CHECK_EQ(lease(fd, UN), 0);
	CHECK_EQ(opener_result(true), 'y');
	reap(pid);
	// The lease took the file's signal owner and number with it.
	CHECK_EQ(fcntl(fd, 9 /* F_GETOWN */), 0);
	CHECK_EQ(fcntl(fd, 11 /* F_GETSIG */), 0);

	// A reader only makes a write lease a read lease.
	long v = sopen(VPATH, O_RDONLY);
	CHECK_EQ(fcntl(v, F_SETSIG, SIG_A), 0);
	CHECK_EQ(lease(v, WR), 0);
	pid = start_opener(O_RDONLY, false, VPATH);
	CHECK_EQ(take_signal(set, &si, 10), SIG_A);
	CHECK_EQ(si.si_fd, v);
	CHECK_EQ(getlease(v), RD);
	CHECK_EQ(opener_result(false), -EAGAIN);
	CHECK_EQ(lease(v, RD), 0);
	CHECK_EQ(opener_result(true), 'y');
	reap(pid);
	CHECK_EQ(getlease(v), RD);
	sclose(v);

	CHECK_EQ(fcntl(fd, F_SETSIG, SIG_A), 0);
	CHECK_EQ(lease(fd, RD), 0);
	// Readers leave read leases alone.
	long r = sopen(PATH, O_RDONLY);
	CHECK(r >= 0);
	sclose(r);
	CHECK_EQ(take_signal(set, &si), 0);

	// truncate breaks it as a writer does.
	pid = start_opener(0, true);
	CHECK_EQ(take_signal(set, &si, 10), SIG_A);
	CHECK_EQ(lease(fd, UN), 0);
	CHECK_EQ(opener_result(true), 'y');
	reap(pid);

	// A holder that never answers loses the lease when the break time
	// runs out.
	write_sysctl("/proc/sys/fs/lease-break-time", "1");
	CHECK_EQ(fcntl(fd, F_SETSIG, SIG_A), 0);
	CHECK_EQ(lease(fd, RD), 0);
	pid = start_opener(O_WRONLY);
	CHECK_EQ(take_signal(set, &si, 10), SIG_A);
	CHECK_EQ(opener_result(true), 'y');
	reap(pid);
	CHECK_EQ(getlease(fd), UN);
	write_sysctl("/proc/sys/fs/lease-break-time", "45");

	// Closing the file ends its lease: nobody waits on it afterwards.
	CHECK_EQ(lease(fd, RD), 0);
	sclose(fd);
	long w = sopen(PATH, O_WRONLY | O_NONBLOCK);
	CHECK(w >= 0);
	sclose(w);
	CHECK_EQ(take_signal(set, &si), 0);
}

void test_enable(void)
{
	group("leases-enable");
	long fd = sopen(PATH, O_RDONLY);
	CHECK_EQ(lease(fd, RD), 0);
	write_sysctl("/proc/sys/fs/leases-enable", "0");
	// A lease held may still change and go; no new one is granted.
	CHECK_EQ(lease(fd, RD), 0);
	CHECK_EQ(lease(fd, UN), 0);
	CHECK_EQ(lease(fd, RD), -EINVAL);
	write_sysctl("/proc/sys/fs/leases-enable", "1");
	CHECK_EQ(lease(fd, RD), 0);
	sclose(fd);
}

int lock_and_report(void *)
{
	long fd = sopen(PATH, O_RDWR);
	struct {
		short type, whence;
		long start, len;
		int pid;
	} l = {(short)WR, 0, 0, 10, 0};
	// Waits until the parent unlocks.
	return sc(__NR_fcntl, fd, F_SETLKW, (long)&l) == 0 ? 0 : 1;
}

void test_proc_locks(void)
{
	group("/proc/locks");
	long fd = sopen(PATH, O_RDWR);
	long other = sopen("/lease-other", O_RDWR | O_CREAT);
	CHECK(fd >= 0 && other >= 0);
	struct {
		short type, whence;
		long start, len;
		int pid;
	} l = {(short)WR, 0, 0, 10, 0};
	CHECK_EQ(sc(__NR_fcntl, fd, 6 /* F_SETLK */, (long)&l), 0);
	CHECK_EQ(sc(__NR_flock, other, LOCK_EX), 0);
	char me[16];
	int ml = 0;
	for (long v = getpid_(), div = 1000000000; div; div /= 10)
		if (v / div || ml || div == 1)
			me[ml++] = (char)('0' + v / div % 10);
	me[ml] = 0;

	const char *text = proc_locks();
	CHECK(!umemcmp(text, "1: ", 3));
	CHECK(ucontains(text, ": POSIX  ADVISORY  WRITE "));
	CHECK(ucontains(text, ": FLOCK  ADVISORY  WRITE "));
	CHECK(ucontains(text, me));
	CHECK(ucontains(text, " 0 9\n"));   // the POSIX range
	CHECK(ucontains(text, " 0 EOF\n")); // the flock lock's
	CHECK(!ucontains(text, "3: "));

	// A waiter follows its blocker with the same number.
	long pid = ufork();
	if (pid == 0)
		uexit(lock_and_report(nullptr));
	CHECK(proc_locks_shows(": -> POSIX  ADVISORY  WRITE "));
	l.type = (short)UN;
	CHECK_EQ(sc(__NR_fcntl, fd, 6, (long)&l), 0);
	reap(pid);
	sclose(fd);
	sclose(other);
	CHECK(!ucontains(proc_locks(), "ADVISORY"));
	CHECK_EQ(sc(__NR_unlink, (long)"/lease-other"), 0);
}

} // namespace

int test_main(int, char **)
{
	// Break signals come as SIGIO unless a file chose another.
	const u64 set = BIT(SIGIO) | BIT(SIG_A);
	sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&set, 0, 8);
	long r = sc(__NR_mkdir, (long)"/proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
	long fd = sopen(PATH, O_RDWR | O_CREAT);
	CHECK(fd >= 0);
	sclose(fd);
	CHECK_EQ(sc(__NR_pipe, (long)sync_pipe), 0);
	test_taking();
	test_not_owner();
	test_breaking();
	test_enable();
	test_proc_locks();
	CHECK_EQ(sc(__NR_unlink, (long)PATH), 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/proc", 0), 0);
	return 0;
}
