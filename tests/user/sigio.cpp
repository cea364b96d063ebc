// I/O signals: a file's signal owner (a process or a process group) set and
// read back through fcntl, the signal number it asks for, pipes that signal
// their asynchronous readers and writers with the reason, band and
// descriptor, and directory notification signalling its owner once or
// every time, by event kind.
#include "runtime/ulib.h"
#include <asm/siginfo.h>

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_DIRECTORY = 0200000, O_ASYNC = 020000;
constexpr int F_GETFL = 3, F_SETFL = 4, F_SETOWN = 8, F_GETOWN = 9, F_SETSIG = 10, F_GETSIG = 11,
	      F_NOTIFY = 0x402;
constexpr unsigned long DN_ACCESS = 1, DN_MODIFY = 2, DN_CREATE = 4, DN_DELETE = 8, DN_RENAME = 0x10,
			DN_MULTISHOT = 0x80000000UL;
constexpr int FIOASYNC = 0x5452;
constexpr int SIG_A = SIGRTMIN + 8, SIG_B = SIGRTMIN + 9;

#define BIT(sig) (1ULL << ((sig)-1))

long fcntl(long fd, long cmd, long arg = 0) { return sc(__NR_fcntl, fd, cmd, arg); }
long sclose(long fd) { return sc(__NR_close, fd); }
long getpid_(void) { return sc(__NR_getpid); }
void block(u64 set) { sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&set, 0, 8); }

void test_owner(void)
{
	group("owner");
	long p[2];
	CHECK_EQ(sc(__NR_pipe, (long)p), 0);
	CHECK_EQ(fcntl(p[0], F_GETOWN), 0);
	CHECK_EQ(fcntl(p[0], F_SETOWN, getpid_()), 0);
	CHECK_EQ(fcntl(p[0], F_GETOWN), getpid_());
	// A process group comes back negative, not as an error.
	long pgrp = sc(__NR_getpgrp);
	CHECK(pgrp > 0);
	CHECK_EQ(fcntl(p[0], F_SETOWN, -pgrp), 0);
	CHECK_EQ(fcntl(p[0], F_GETOWN), -pgrp);
	// Numbers that name nothing clear the owner.
	static const long nobody[] = {999999, -999999, (long)0x80000000UL, 0};
	for (long who : nobody) {
		CHECK_EQ(fcntl(p[0], F_SETOWN, getpid_()), 0);
		CHECK_EQ(fcntl(p[0], F_SETOWN, who), 0);
		CHECK_EQ(fcntl(p[0], F_GETOWN), 0);
	}
	// The other end of the pipe is another file with its own owner.
	CHECK_EQ(fcntl(p[0], F_SETOWN, getpid_()), 0);
	CHECK_EQ(fcntl(p[1], F_GETOWN), 0);

	CHECK_EQ(fcntl(p[0], F_GETSIG), 0);
	CHECK_EQ(fcntl(p[0], F_SETSIG, 64), 0);
	CHECK_EQ(fcntl(p[0], F_GETSIG), 64);
	CHECK_EQ(fcntl(p[0], F_SETSIG, 65), -EINVAL);
	CHECK_EQ(fcntl(p[0], F_SETSIG, -1), -EINVAL);
	CHECK_EQ(fcntl(p[0], F_GETSIG), 64);
	CHECK_EQ(fcntl(100, F_SETOWN, getpid_()), -EBADF);
	CHECK_EQ(fcntl(100, F_GETOWN), -EBADF);
	sclose(p[0]);
	sclose(p[1]);
}

void test_pipe_signals(void)
{
	group("pipe signals");
	const u64 set = BIT(SIGIO) | BIT(SIG_A) | BIT(SIG_B);
	block(set);
	drain_signals(set);
	long p[2];
	CHECK_EQ(sc(__NR_pipe, (long)p), 0);
	char c = 'x';
	siginfo_t si;

	// Asynchronous mode without an owner: nobody to tell.
	CHECK_EQ(fcntl(p[0], F_SETFL, O_ASYNC), 0);
	CHECK_EQ(fcntl(p[0], F_GETFL) & (O_ASYNC | 3), O_ASYNC | O_RDONLY);
	CHECK_EQ(sc(__NR_write, p[1], (long)&c, 1), 1);
	CHECK_EQ(drain_signals(set), 0);

	// Plain SIGIO for data to read.
	CHECK_EQ(fcntl(p[0], F_SETOWN, getpid_()), 0);
	CHECK_EQ(sc(__NR_write, p[1], (long)&c, 1), 1);
	CHECK_EQ(take_signal(set, &si), SIGIO);
	CHECK_EQ(drain_signals(set), 0);

	// A chosen signal carries the reason, its band and the descriptor.
	CHECK_EQ(fcntl(p[0], F_SETSIG, SIG_A), 0);
	CHECK_EQ(sc(__NR_write, p[1], (long)&c, 1), 1);
	CHECK_EQ(take_signal(set, &si), SIG_A);
	CHECK_EQ(si.si_code, POLL_IN & 0xffff);
	CHECK_EQ(si.si_band, 0x41);
	CHECK_EQ(si.si_fd, p[0]);
	CHECK_EQ(drain_signals(set), 0);

	// The writing side hears of room after a read.
	CHECK_EQ(fcntl(p[1], F_SETOWN, getpid_()), 0);
	CHECK_EQ(fcntl(p[1], F_SETSIG, SIG_B), 0);
	int on = 1;
	CHECK_EQ(sc(__NR_ioctl, p[1], FIOASYNC, (long)&on), 0);
	CHECK(fcntl(p[1], F_GETFL) & O_ASYNC);
	char buf[8];
	CHECK_EQ(sc(__NR_read, p[0], (long)buf, sizeof(buf)), 3);
	CHECK_EQ(take_signal(set, &si), SIG_B);
	CHECK_EQ(si.si_code, POLL_OUT & 0xffff);
	CHECK_EQ(si.si_band, 0x304);
	CHECK_EQ(si.si_fd, p[1]);
	CHECK_EQ(drain_signals(set), 0);

	// Switched off: silence again, and F_SETFL keeps the access mode.
	CHECK_EQ(fcntl(p[0], F_SETFL, O_RDWR), 0);
	CHECK_EQ(fcntl(p[0], F_GETFL) & (O_ASYNC | 3), O_RDONLY);
	CHECK_EQ(sc(__NR_write, p[1], (long)&c, 1), 1);
	CHECK_EQ(drain_signals(set), 0);

	// Closing the writer tells the asynchronous reader.
	CHECK_EQ(fcntl(p[0], F_SETFL, O_ASYNC), 0);
	sclose(p[1]);
	CHECK_EQ(take_signal(set, &si), SIG_A);
	CHECK_EQ(si.si_fd, p[0]);
	CHECK_EQ(drain_signals(set), 0);
	sclose(p[0]);

	// A closed registration is gone: a new pipe's events reach only
	// its own files.
	CHECK_EQ(sc(__NR_pipe, (long)p), 0);
	CHECK_EQ(sc(__NR_write, p[1], (long)&c, 1), 1);
	CHECK_EQ(drain_signals(set), 0);
	sclose(p[0]);
	sclose(p[1]);
}

// In a process group of its own, a member that exists when the pipe is
// written gets the signal too.
int group_owner_child(void *)
{
	if (sc(__NR_setpgid, 0, 0))
		return 10;
	const u64 set = BIT(SIGIO);
	block(set);
	long p[2], sync[2];
	if (sc(__NR_pipe, (long)p) || sc(__NR_pipe, (long)sync))
		return 11;
	if (fcntl(p[0], F_SETOWN, -getpid_()) || fcntl(p[0], F_SETFL, O_ASYNC))
		return 12;
	long pid = ufork();
	if (pid == 0) {
		siginfo_t si;
		char c = 0;
		sc(__NR_write, sync[1], (long)&c, 1);
		uexit(take_signal(set, &si, 10) == SIGIO ? 0 : 1);
	}
	char c = 0;
	sc(__NR_read, sync[0], (long)&c, 1);
	sc(__NR_write, p[1], (long)&c, 1);
	siginfo_t si;
	bool mine = take_signal(set, &si) == SIGIO;
	int status = -1;
	uwait(pid, &status);
	if (!mine)
		return 13;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 14;
}

void test_group_owner(void)
{
	group("group owner");
	int status = run_child(group_owner_child, nullptr);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

const char *const DIR = "/sigio-dir";
const char *const F1 = "/sigio-dir/a";
const char *const F2 = "/sigio-dir/b";

long create(const char *path)
{
	long fd = sc(__NR_open, (long)path, O_RDWR | O_CREAT, 0644);
	if (fd >= 0)
		sclose(fd);
	return fd;
}

void test_dnotify(void)
{
	group("dnotify");
	const u64 set = BIT(SIGIO) | BIT(SIG_A);
	block(set);
	drain_signals(set);
	CHECK_EQ(sc(__NR_mkdir, (long)DIR, 0755), 0);
	long d = sc(__NR_open, (long)DIR, O_RDONLY | O_DIRECTORY, 0);
	CHECK(d >= 0);
	siginfo_t si;

	// One-shot: the first creation signals, the registration is gone.
	CHECK_EQ(fcntl(d, F_NOTIFY, DN_CREATE), 0);
	CHECK_EQ(fcntl(d, F_GETOWN), getpid_());
	CHECK(create(F1) >= 0);
	CHECK_EQ(take_signal(set, &si), SIGIO);
	CHECK(create(F2) >= 0);
	CHECK_EQ(drain_signals(set), 0);
	CHECK_EQ(sc(__NR_unlink, (long)F2), 0);

	// Multi-shot with a chosen signal: every matching event, none other.
	CHECK_EQ(fcntl(d, F_SETSIG, SIG_A), 0);
	CHECK_EQ(fcntl(d, F_NOTIFY, DN_DELETE | DN_MULTISHOT), 0);
	CHECK(create(F2) >= 0);
	CHECK_EQ(drain_signals(set), 0);
	CHECK_EQ(sc(__NR_unlink, (long)F2), 0);
	CHECK_EQ(take_signal(set, &si), SIG_A);
	CHECK_EQ(si.si_code, POLL_MSG & 0xffff);
	CHECK_EQ(si.si_band, 0x441);
	CHECK_EQ(si.si_fd, d);
	CHECK_EQ(drain_signals(set), 0);
	// A second request adds its events to the registration.
	CHECK_EQ(fcntl(d, F_NOTIFY, DN_RENAME | DN_MODIFY | DN_ACCESS), 0);
	CHECK_EQ(sc(__NR_rename, (long)F1, (long)F2), 0);
	CHECK_EQ(take_signal(set, &si), SIG_A);
	long f = sc(__NR_open, (long)F2, O_RDWR, 0);
	CHECK(f >= 0);
	CHECK_EQ(sc(__NR_write, f, (long)"data", 4), 4);
	CHECK_EQ(take_signal(set, &si), SIG_A);
	CHECK_EQ(sc(__NR_lseek, f, 0, 0), 0);
	char buf[4];
	CHECK_EQ(sc(__NR_read, f, (long)buf, 4), 4);
	CHECK_EQ(take_signal(set, &si), SIG_A);
	sclose(f);
	CHECK_EQ(drain_signals(set), 0);
	CHECK_EQ(sc(__NR_unlink, (long)F2), 0);
	CHECK_EQ(take_signal(set, &si), SIG_A);

	// F_NOTIFY 0 removes it.
	CHECK_EQ(fcntl(d, F_NOTIFY, 0), 0);
	CHECK(create(F1) >= 0);
	CHECK_EQ(sc(__NR_unlink, (long)F1), 0);
	CHECK_EQ(drain_signals(set), 0);

	// Closing the directory ends the registration.
	CHECK_EQ(fcntl(d, F_NOTIFY, DN_CREATE | DN_MULTISHOT), 0);
	sclose(d);
	CHECK(create(F1) >= 0);
	CHECK_EQ(drain_signals(set), 0);

	// Only directories.
	f = sc(__NR_open, (long)F1, O_RDONLY, 0);
	CHECK_EQ(fcntl(f, F_NOTIFY, DN_MODIFY), -ENOTDIR);
	sclose(f);
	CHECK_EQ(sc(__NR_unlink, (long)F1), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)DIR), 0);
}

// fs.dir-notify-enable 0 refuses new registrations.
void test_dnotify_disabled(void)
{
	group("dnotify disabled");
	long r = sc(__NR_mkdir, (long)"/proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
	long ctl = sc(__NR_open, (long)"/proc/sys/fs/dir-notify-enable", O_WRONLY, 0);
	CHECK(ctl >= 0);
	CHECK_EQ(sc(__NR_write, ctl, (long)"0", 1), 1);
	long d = sc(__NR_open, (long)"/", O_RDONLY | O_DIRECTORY, 0);
	CHECK_EQ(fcntl(d, F_NOTIFY, DN_CREATE), -EINVAL);
	CHECK_EQ(fcntl(d, F_NOTIFY, 0), 0); // removing is always allowed
	CHECK_EQ(sc(__NR_write, ctl, (long)"1", 1), 1);
	CHECK_EQ(fcntl(d, F_NOTIFY, DN_CREATE), 0);
	sclose(d);
	sclose(ctl);
	CHECK_EQ(sc(__NR_umount2, (long)"/proc", 0), 0);
}

} // namespace

int test_main(int, char **)
{
	test_owner();
	test_pipe_signals();
	test_group_owner();
	test_dnotify();
	test_dnotify_disabled();
	return 0;
}
