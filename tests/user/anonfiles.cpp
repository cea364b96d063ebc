// Event counters and signal files from user processes: the counter's
// add-and-drain semantics with its ceiling, non-blocking and blocking ends
// and poll bits; signal files taking queued signals of their set as
// 128-byte records, in the reading process (not the creator), with the
// set's update and the errors of bad sizes, descriptors and sets.
#include "runtime/ulib.h"
#include <asm/siginfo.h>

namespace {

constexpr long O_NONBLOCK = 04000, F_GETFL = 3, F_SETFL = 4;
constexpr short POLLIN = 1, POLLOUT = 4, POLLERR = 8;

struct pollfd {
	int fd;
	short events, revents;
};
struct utimespec {
	long sec, nsec;
};
struct sfd_info {
	u32 signo;
	s32 err;
	s32 code;
	u32 pid, uid;
	s32 fd;
	u32 tid, band, overrun, trapno;
	s32 status, int_;
	u64 ptr, utime, stime, addr;
	u8 pad[48];
};
static_assert(sizeof(sfd_info) == 128);

long sread(long fd, void *b, long n) { return sc(__NR_read, fd, (long)b, n); }
long swrite(long fd, const void *b, long n) { return sc(__NR_write, fd, (long)b, n); }
long sclose(long fd) { return sc(__NR_close, fd); }
void set_nonblock(long fd) { sc(__NR_fcntl, fd, F_SETFL, sc(__NR_fcntl, fd, F_GETFL) | O_NONBLOCK); }
short revents(long fd, short events)
{
	pollfd p = {(int)fd, events, 0};
	return sc(__NR_poll, (long)&p, 1, 0) == 1 ? p.revents : 0;
}
void msleep(long ms)
{
	utimespec ts = {ms / 1000, (ms % 1000) * 1000000};
	sc(__NR_nanosleep, (long)&ts, 0);
}
long eventfd(unsigned n) { return sc(__NR_eventfd, n); }
long put(long fd, u64 v) { return swrite(fd, &v, 8); }
u64 take(long fd)
{
	u64 v = ~0ULL;
	return sread(fd, &v, 8) == 8 ? v : ~0ULL - 1;
}

#define BIT(sig) (1ULL << ((sig)-1))
long signalfd(long fd, u64 set, long size = 8) { return sc(__NR_signalfd, fd, (long)&set, size); }
long block(u64 set) { return sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&set, 0, 8); }
long getpid_(void) { return sc(__NR_getpid); }

void test_eventfd_counter(void)
{
	group("eventfd counter");
	long fd = eventfd(5);
	CHECK(fd >= 0);
	CHECK_EQ(take(fd), 5);
	set_nonblock(fd);
	u64 v;
	CHECK_EQ(sread(fd, &v, 8), -EAGAIN);
	// Writes add up until a read drains them.
	CHECK_EQ(put(fd, 3), 8);
	CHECK_EQ(put(fd, 4), 8);
	CHECK_EQ(revents(fd, POLLIN | POLLOUT), POLLIN | POLLOUT);
	CHECK_EQ(take(fd), 7);
	CHECK_EQ(revents(fd, POLLIN | POLLOUT), POLLOUT);
	// Short buffers and the reserved value.
	CHECK_EQ(sread(fd, &v, 7), -EINVAL);
	CHECK_EQ(swrite(fd, &v, 4), -EINVAL);
	CHECK_EQ(put(fd, ~0ULL), -EINVAL);
	// The largest count a write can reach: nothing more fits.
	CHECK_EQ(put(fd, ~0ULL - 1), 8);
	CHECK_EQ(put(fd, 1), -EAGAIN);
	CHECK_EQ(revents(fd, POLLIN | POLLOUT), POLLIN);
	CHECK_EQ(take(fd), ~0ULL - 1);
	// A faulting buffer is refused.
	CHECK_EQ(swrite(fd, (void *)0xc0000000, 8), -EFAULT);
	sclose(fd);
	(void)POLLERR;
}

int add_later(void *arg)
{
	msleep(30);
	return put((long)arg, 9) == 8 ? 0 : 1;
}

void test_eventfd_blocking(void)
{
	group("eventfd blocking");
	long fd = eventfd(0);
	// A blocking read sleeps until another process adds.
	long pid = ufork();
	if (pid == 0)
		uexit(add_later((void *)fd));
	CHECK_EQ(take(fd), 9);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	// A blocking writer sleeps until a read makes room.
	CHECK_EQ(put(fd, ~0ULL - 1), 8);
	pid = ufork();
	if (pid == 0) {
		msleep(30);
		uexit(take(fd) == ~0ULL - 1 ? 0 : 1);
	}
	CHECK_EQ(put(fd, 2), 8);
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(take(fd), 2);
	sclose(fd);
}

void test_signalfd_reads(void)
{
	group("signalfd reads");
	CHECK_EQ(block(BIT(SIGUSR1) | BIT(SIGUSR2) | BIT(SIGRTMIN)), 0);
	long fd = signalfd(-1, BIT(SIGUSR1) | BIT(SIGRTMIN));
	CHECK(fd >= 0);
	set_nonblock(fd);
	sfd_info r[2];
	CHECK_EQ(sread(fd, r, 128), -EAGAIN);
	CHECK_EQ(revents(fd, POLLIN), 0);
	CHECK_EQ(sc(__NR_kill, getpid_(), SIGUSR1), 0);
	CHECK_EQ(revents(fd, POLLIN), POLLIN);
	CHECK_EQ(sread(fd, r, 127), -EINVAL);
	// Room for two records, one pending: one record, no wait.
	umemset(r, 0xff, sizeof(r));
	CHECK_EQ(sread(fd, r, 256), 128);
	CHECK_EQ(r[0].signo, SIGUSR1);
	CHECK_EQ(r[0].code, 0);
	CHECK_EQ(r[0].pid, getpid_());
	CHECK_EQ(r[0].uid, sc(__NR_getuid32));
	CHECK_EQ(r[0].ptr, 0);
	CHECK_EQ(r[0].pad[47], 0);
	// A queued record from user space (a negative code) with its value.
	siginfo_t si;
	umemset(&si, 0, sizeof(si));
	si.si_signo = SIGRTMIN;
	si.si_code = -1;
	si._sifields._rt._pid = (int)getpid_();
	si._sifields._rt._sigval.sival_int = 0x1234;
	CHECK_EQ(sc(__NR_rt_sigqueueinfo, getpid_(), SIGRTMIN, (long)&si), 0);
	CHECK_EQ(sc(__NR_kill, getpid_(), SIGUSR2), 0);
	CHECK_EQ(sread(fd, r, 256), 128);
	CHECK_EQ(r[0].signo, SIGRTMIN);
	CHECK_EQ(r[0].code, -1);
	CHECK_EQ(r[0].int_, 0x1234);
	CHECK_EQ(r[0].ptr, 0x1234);
	// SIGUSR2 stays pending: not in the set. Changing the set takes it.
	CHECK_EQ(sread(fd, r, 128), -EAGAIN);
	CHECK_EQ(signalfd(fd, BIT(SIGUSR2)), fd);
	CHECK_EQ(sread(fd, r, 128), 128);
	CHECK_EQ(r[0].signo, SIGUSR2);
	sclose(fd);
}

void test_signalfd_errors(void)
{
	group("signalfd errors");
	CHECK_EQ(signalfd(-1, BIT(SIGUSR1), 4), -EINVAL);
	CHECK_EQ(sc(__NR_signalfd, -1, 0xc0000000, 8), -EINVAL);
	CHECK_EQ(signalfd(1000, BIT(SIGUSR1)), -EBADF);
	long efd = eventfd(0);
	CHECK_EQ(signalfd(efd, BIT(SIGUSR1)), -EINVAL);
	sclose(efd);
	// A set of SIGKILL alone is empty once SIGKILL is taken out.
	long fd = signalfd(-1, BIT(SIGKILL) | BIT(SIGSTOP));
	set_nonblock(fd);
	CHECK_EQ(sc(__NR_kill, getpid_(), SIGUSR1), 0);
	sfd_info r;
	CHECK_EQ(sread(fd, &r, 128), -EAGAIN);
	sclose(fd);
	// Take the SIGUSR1 back out of the pending set.
	fd = signalfd(-1, BIT(SIGUSR1));
	set_nonblock(fd);
	CHECK_EQ(sread(fd, &r, 128), 128);
	sclose(fd);
}

void test_signalfd_other_process(void)
{
	group("signalfd in another process");
	long fd = signalfd(-1, BIT(SIGUSR1));
	CHECK_EQ(sc(__NR_kill, getpid_(), SIGUSR1), 0);
	// The child reads its own signals through the inherited file: the
	// parent's pending SIGUSR1 is not there.
	long pid = ufork();
	if (pid == 0) {
		set_nonblock(fd);
		sfd_info r;
		if (sread(fd, &r, 128) != -EAGAIN)
			uexit(1);
		sc(__NR_kill, getpid_(), SIGUSR1);
		if (sread(fd, &r, 128) != 128 || r.pid != (u32)getpid_())
			uexit(2);
		uexit(0);
	}
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	// The file is non-blocking now (shared): make it block again and
	// take the parent's own signal, then wait for one a child sends.
	sc(__NR_fcntl, fd, F_SETFL, 0);
	sfd_info r;
	CHECK_EQ(sread(fd, &r, 128), 128);
	CHECK_EQ(r.pid, getpid_());
	long parent = getpid_();
	pid = ufork();
	if (pid == 0) {
		msleep(30);
		sc(__NR_kill, parent, SIGUSR1);
		uexit(0);
	}
	CHECK_EQ(sread(fd, &r, 128), 128);
	CHECK_EQ(r.signo, SIGUSR1);
	CHECK_EQ(r.pid, pid);
	CHECK_EQ(uwait(pid, &status), pid);
	sclose(fd);
}

} // namespace

int test_main(int, char **)
{
	test_eventfd_counter();
	test_eventfd_blocking();
	test_signalfd_reads();
	test_signalfd_errors();
	test_signalfd_other_process();
	return 0;
}
