// Record locks and flock locks between processes: merging and splitting of
// one owner's ranges seen through another process's F_GETLK, conflicts,
// the deadlock error of a two-process cycle, waiters woken when the holder
// exits, every lock of a file released by the close of any descriptor,
// flock conversions and conflicts between open files, mandatory locks
// refusing or holding back reads, writes and truncating opens, and the
// errors of bad types, whences, ranges and open modes.
#include "runtime/ulib.h"

namespace {

constexpr long O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0100;
constexpr int F_GETLK = 5, F_SETLK = 6, F_SETLKW = 7, F_GETLK64 = 12, F_SETLK64 = 13;
constexpr short RD = 0, WR = 1, UN = 2;
constexpr int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;

struct uflock {
	short type, whence;
	long start, len;
	int pid;
};
static_assert(sizeof(uflock) == 16);
struct uflock64 {
	short type, whence;
	long long start, len;
	int pid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(uflock64) == 24);
struct utimespec {
	long sec, nsec;
};

const char *const PATH = "/locks-file";

long sclose(long fd) { return sc(__NR_close, fd); }
long sopen(long flags) { return sc(__NR_open, (long)PATH, flags, 0600); }
void msleep(long ms)
{
	utimespec ts = {ms / 1000, (ms % 1000) * 1000000};
	sc(__NR_nanosleep, (long)&ts, 0);
}
long setlk(long fd, short type, long start, long len, int cmd = F_SETLK, short whence = 0)
{
	uflock l = {type, whence, start, len, 0};
	return sc(__NR_fcntl, fd, cmd, (long)&l);
}
// What F_GETLK reports for a write (or read) request over the range.
uflock getlk(long fd, short type, long start, long len)
{
	uflock l = {type, 0, start, len, -7};
	long r = sc(__NR_fcntl, fd, F_GETLK, (long)&l);
	if (r)
		l.type = (short)r;
	return l;
}
long getpid_(void) { return sc(__NR_getpid); }

// Runs fn in a child with its own open file of PATH; its exit status.
int in_child(int (*fn)(long fd))
{
	long pid = ufork();
	if (pid == 0) {
		long fd = sopen(O_RDWR);
		uexit(fn(fd));
	}
	int status = -1;
	uwait(pid, &status);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

long parent_pid;

// The locks the parent holds, as seen from the child: range by range.
int see_merge(long fd)
{
	uflock l = getlk(fd, WR, 0, 0);
	if (l.type != WR || l.start != 0 || l.len != 20 || l.pid != parent_pid)
		return 1;
	return 0;
}

int see_split(long fd)
{
	// 0-4 write, 5-14 read, 15-19 write.
	uflock a = getlk(fd, RD, 0, 20);
	if (a.type != WR || a.start != 0 || a.len != 5)
		return 1;
	uflock b = getlk(fd, RD, 5, 10);
	if (b.type != UN || b.start != 5 || b.len != 10 || b.pid != -7)
		return 2; // a free range leaves the record as passed, except the type
	uflock c = getlk(fd, WR, 5, 10);
	if (c.type != RD || c.start != 5 || c.len != 10)
		return 3;
	uflock d = getlk(fd, RD, 15, 100);
	if (d.type != WR || d.start != 15 || d.len != 5)
		return 4;
	// Conflicts refuse without waiting.
	if (setlk(fd, WR, 7, 1) != -EAGAIN || setlk(fd, RD, 17, 1) != -EAGAIN)
		return 5;
	if (setlk(fd, RD, 7, 1) != 0 || setlk(fd, WR, 20, 5) != 0)
		return 6;
	return 0;
}

int see_hole(long fd)
{
	// Unlocking 5-9 of 0-19 left 0-4 and 10-19.
	if (getlk(fd, WR, 5, 5).type != UN)
		return 1;
	uflock a = getlk(fd, WR, 0, 100);
	uflock b = getlk(fd, WR, 5, 100);
	if (a.start != 0 || a.len != 5 || b.start != 10 || b.len != 10)
		return 2;
	return 0;
}

int see_nothing(long fd) { return getlk(fd, WR, 0, 0).type == UN ? 0 : 1; }

int see_eof_lock(long fd)
{
	uflock l = getlk(fd, RD, 0, 0);
	return l.type == WR && l.start == 100 && l.len == 0 ? 0 : 1;
}

int see_far_lock(long fd)
{
	// The 32-bit record cannot show a lock that starts at 2^31.
	uflock l = {WR, 0, 0, 0, 0};
	if (sc(__NR_fcntl, fd, F_GETLK, (long)&l) != -EOVERFLOW)
		return 1;
	uflock64 l64 = {WR, 0, 0, 0, 0};
	if (sc(__NR_fcntl64, fd, F_GETLK64, (long)&l64) != 0)
		return 2;
	return l64.type == WR && l64.start == 0x80000000LL && l64.len == 16 ? 0 : 3;
}

void test_ranges(void)
{
	group("ranges of one owner");
	parent_pid = getpid_();
	long fd = sopen(O_RDWR | O_CREAT);
	CHECK(fd >= 0);
	CHECK_EQ(setlk(fd, WR, 0, 10), 0);
	CHECK_EQ(setlk(fd, WR, 10, 10), 0);
	CHECK_EQ(in_child(see_merge), 0);
	CHECK_EQ(setlk(fd, RD, 5, 10), 0);
	CHECK_EQ(in_child(see_split), 0);
	CHECK_EQ(setlk(fd, UN, 0, 0), 0);
	CHECK_EQ(in_child(see_nothing), 0);
	CHECK_EQ(setlk(fd, WR, 0, 20), 0);
	CHECK_EQ(setlk(fd, UN, 5, 5), 0);
	CHECK_EQ(in_child(see_hole), 0);
	// A negative length counts back from the start: 10, -5 is 5-9.
	CHECK_EQ(setlk(fd, UN, 0, 0), 0);
	CHECK_EQ(setlk(fd, WR, 10, -5), 0);
	uflock l = {WR, 0, 0, 0, 0};
	long pid = ufork();
	if (pid == 0) {
		long cfd = sopen(O_RDWR);
		uflock g = getlk(cfd, WR, 0, 0);
		uexit(g.start == 5 && g.len == 5 ? 0 : 1);
	}
	int status = -1;
	uwait(pid, &status);
	CHECK_EQ(status, 0);
	CHECK_EQ(setlk(fd, UN, 0, 0), 0);
	// To end of file, reported with length 0; and beyond 32 bits.
	CHECK_EQ(setlk(fd, WR, 100, 0), 0);
	CHECK_EQ(in_child(see_eof_lock), 0);
	CHECK_EQ(setlk(fd, UN, 0, 0), 0);
	uflock64 far = {WR, 0, 0x80000000LL, 16, 0};
	CHECK_EQ(sc(__NR_fcntl64, fd, F_SETLK64, (long)&far), 0);
	CHECK_EQ(in_child(see_far_lock), 0);
	CHECK_EQ(setlk(fd, UN, 0, 0), 0);
	(void)l;
	sclose(fd);
}

void test_errors(void)
{
	group("errors");
	long fd = sopen(O_RDWR);
	CHECK_EQ(setlk(fd, WR, 2, -5), -EINVAL);
	CHECK_EQ(setlk(fd, WR, -1, 5), -EINVAL);
	CHECK_EQ(setlk(fd, WR, 0, 5, F_SETLK, 3), -EINVAL);
	CHECK_EQ(setlk(fd, 3, 0, 5), -EINVAL);
	CHECK_EQ(setlk(fd, WR, 0x7ffffff0, 0x100), -EOVERFLOW);
	uflock64 big = {WR, 0, 0x7ffffffffffffff0LL, 0x100, 0};
	CHECK_EQ(sc(__NR_fcntl64, fd, F_SETLK64, (long)&big), -EOVERFLOW);
	uflock u = {UN, 0, 0, 0, 0};
	CHECK_EQ(sc(__NR_fcntl, fd, F_GETLK, (long)&u), -EINVAL);
	CHECK_EQ(sc(__NR_fcntl, fd, F_GETLK, 0xc0000000), -EFAULT);
	CHECK_EQ(sc(__NR_fcntl, fd, F_SETLK, 0xc0000000), -EFAULT);
	long ro = sopen(O_RDONLY);
	CHECK_EQ(setlk(ro, WR, 0, 1), -EBADF);
	CHECK_EQ(setlk(ro, RD, 0, 1), 0);
	CHECK_EQ(setlk(ro, UN, 0, 1), 0);
	sclose(ro);
	CHECK_EQ(setlk(999, RD, 0, 1), -EBADF);
	sclose(fd);
}

int pipe_fds[2];

int deadlock_partner(long fd)
{
	// B holds 1-1, then lets A (the parent) block on it.
	if (setlk(fd, WR, 1, 1) != 0)
		return 1;
	sc(__NR_write, pipe_fds[1], (long)"b", 1);
	msleep(80);
	// A holds 0-0 and waits for 1-1: asking for 0-0 closes the cycle.
	if (setlk(fd, WR, 0, 1, F_SETLK) != -EAGAIN)
		return 2;
	if (setlk(fd, WR, 0, 1, F_SETLKW) != -EDEADLK)
		return 3;
	return 0; // exiting releases 1-1 and wakes A
}

void test_conflicts(void)
{
	group("waiting and deadlock");
	sc(__NR_pipe, (long)pipe_fds);
	long fd = sopen(O_RDWR);
	CHECK_EQ(setlk(fd, WR, 0, 1), 0);
	long pid = ufork();
	if (pid == 0)
		uexit(deadlock_partner(sopen(O_RDWR)));
	char c;
	CHECK_EQ(sc(__NR_read, pipe_fds[0], (long)&c, 1), 1);
	CHECK_EQ(setlk(fd, WR, 1, 1, F_SETLKW), 0);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	// Closing any descriptor of the file drops all of this process's locks.
	long other = sopen(O_RDWR);
	sclose(other);
	CHECK_EQ(in_child(see_nothing), 0);
	sclose(fd);
	sclose(pipe_fds[0]);
	sclose(pipe_fds[1]);
}

long flock(long fd, int cmd) { return sc(__NR_flock, fd, cmd); }

int try_ex(long fd) { return (int)-flock(fd, LOCK_EX | LOCK_NB); }
int try_sh(long fd) { return (int)-flock(fd, LOCK_SH | LOCK_NB); }

void test_flock(void)
{
	group("flock");
	long fd = sopen(O_RDWR);
	CHECK_EQ(flock(fd, LOCK_SH), 0);
	CHECK_EQ(in_child(try_sh), 0);
	CHECK_EQ(in_child(try_ex), EAGAIN);
	// Conversion on the same open file.
	CHECK_EQ(flock(fd, LOCK_EX), 0);
	CHECK_EQ(in_child(try_sh), EAGAIN);
	// A forked child shares the open file, and so the lock.
	long pid = ufork();
	if (pid == 0)
		uexit((int)-flock(fd, LOCK_EX | LOCK_NB));
	int status = -1;
	uwait(pid, &status);
	CHECK_EQ(status, 0);
	CHECK_EQ(flock(fd, 3), -EINVAL);
	CHECK_EQ(flock(999, LOCK_SH), -EBADF);
	// flock and POSIX locks do not see each other.
	CHECK_EQ(setlk(fd, WR, 0, 0), 0);
	CHECK_EQ(flock(fd, LOCK_UN), 0);
	CHECK_EQ(in_child(try_ex), 0);
	CHECK_EQ(flock(fd, LOCK_EX), 0);
	// The last close of the file releases it.
	sclose(fd);
	CHECK_EQ(in_child(try_ex), 0);
	CHECK_EQ(in_child(see_nothing), 0);
	sc(__NR_unlink, (long)PATH);
}

int read_blocked(long fd)
{
	char b[10];
	// Blocks on the parent's lock until it is released.
	return sc(__NR_pread64, fd, (long)b, 10, 0, 0) == 10 ? 0 : 1;
}

void test_mandatory(void)
{
	group("mandatory locks");
	CHECK_EQ(sc(__NR_mkdir, (long)"/mand", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)"/mand", (long)"ramfs", 64 /* MS_MANDLOCK */, 0), 0);
	// Set-group-id without group execute: the locks are mandatory.
	long fd = sc(__NR_open, (long)"/mand/f", O_RDWR | O_CREAT, 02644);
	long plain = sc(__NR_open, (long)"/mand/g", O_RDWR | O_CREAT, 0644);
	char b[100] = {};
	CHECK_EQ(sc(__NR_write, fd, (long)b, 100), 100);
	CHECK_EQ(sc(__NR_write, plain, (long)b, 100), 100);
	CHECK_EQ(setlk(fd, WR, 0, 10), 0);
	CHECK_EQ(setlk(plain, WR, 0, 10), 0);
	long pid = ufork();
	if (pid == 0) {
		long nb = sc(__NR_open, (long)"/mand/f", O_RDWR | 04000 /* O_NONBLOCK */, 0);
		if (sc(__NR_pread64, nb, (long)b, 10, 0, 0) != -EAGAIN)
			uexit(1);
		if (sc(__NR_pwrite64, nb, (long)b, 10, 5, 0) != -EAGAIN)
			uexit(2);
		// Outside the locked range, and advisory files, are free.
		if (sc(__NR_pread64, nb, (long)b, 10, 50, 0) != 10)
			uexit(3);
		long g = sc(__NR_open, (long)"/mand/g", O_RDWR, 0);
		if (sc(__NR_pread64, g, (long)b, 10, 0, 0) != 10)
			uexit(4);
		// Truncating another owner's locked file is refused.
		if (sc(__NR_open, (long)"/mand/f", O_RDWR | 01000 /* O_TRUNC */, 0) != -EAGAIN)
			uexit(5);
		uexit(read_blocked(sc(__NR_open, (long)"/mand/f", O_RDWR, 0)));
	}
	msleep(80);
	CHECK_EQ(setlk(fd, UN, 0, 0), 0);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	sclose(fd);
	sclose(plain);
	sc(__NR_unlink, (long)"/mand/f");
	sc(__NR_unlink, (long)"/mand/g");
	CHECK_EQ(sc(__NR_umount2, (long)"/mand", 0), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/mand"), 0);
}

} // namespace

int test_main(int, char **)
{
	test_ranges();
	test_errors();
	test_conflicts();
	test_flock();
	test_mandatory();
	return 0;
}
