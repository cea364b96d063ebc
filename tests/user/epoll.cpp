// epoll from user processes: level-triggered items that stay ready,
// edge-triggered ones reported once per wake-up, one-shot items re-armed by
// a modify, one file under two descriptors, items that leave with the
// file's last reference, instances watching each other, waits woken by
// another process, an event kept when the copy to the caller faults, and
// the errors of every argument.
#include "runtime/ulib.h"
#include "runtime/sigmask_wait.h"
#include <kavix/mman.h>
#include <asm/siginfo.h>

namespace {

constexpr u32 EPOLLIN = 1, EPOLLOUT = 4, EPOLLERR = 8, EPOLLHUP = 0x10, EPOLLONESHOT = 1U << 30, EPOLLET = 1U << 31;
constexpr int ADD = 1, DEL = 2, MOD = 3;

struct ev {
	u32 events;
	u64 data;
} __attribute__((packed));
static_assert(sizeof(ev) == 12);
struct utimespec {
	long sec, nsec;
};

long spipe(int fds[2]) { return sc(__NR_pipe, (long)fds); }
long sread(long fd, void *b, long n) { return sc(__NR_read, fd, (long)b, n); }
long swrite(long fd, const void *b, long n) { return sc(__NR_write, fd, (long)b, n); }
long sclose(long fd) { return sc(__NR_close, fd); }
void msleep(long ms)
{
	utimespec ts = {ms / 1000, (ms % 1000) * 1000000};
	sc(__NR_nanosleep, (long)&ts, 0);
}
long ep_create(long size = 1) { return sc(__NR_epoll_create, size); }
long ctl(long ep, int op, long fd, u32 events = 0, u64 data = 0)
{
	ev e = {events, data};
	return sc(__NR_epoll_ctl, ep, op, fd, (long)&e);
}
long wait(long ep, ev *evs, long max, long ms) { return sc(__NR_epoll_wait, ep, (long)evs, max, ms); }
// The number of ready events now, their first record in *first.
long ready(long ep, ev *first = nullptr)
{
	ev evs[8];
	long n = wait(ep, evs, 8, 0);
	if (first && n > 0)
		*first = evs[0];
	return n;
}

void test_triggers(void)
{
	group("level, edge and one-shot");
	int p[3][2];
	for (auto &q : p)
		CHECK_EQ(spipe(q), 0);
	long ep = ep_create();
	CHECK(ep >= 0);
	CHECK_EQ(ctl(ep, ADD, p[0][0], EPOLLIN, 100), 0);
	CHECK_EQ(ctl(ep, ADD, p[1][0], EPOLLIN | EPOLLET, 101), 0);
	CHECK_EQ(ctl(ep, ADD, p[2][0], EPOLLIN | EPOLLONESHOT, 102), 0);
	CHECK_EQ(ready(ep), 0);

	// Level: ready as long as data waits.
	ev e;
	swrite(p[0][1], "ab", 2);
	CHECK_EQ(ready(ep, &e), 1);
	CHECK_EQ(e.events, EPOLLIN);
	CHECK_EQ(e.data, 100);
	CHECK_EQ(ready(ep), 1);
	char b[8];
	sread(p[0][0], b, 8);
	CHECK_EQ(ready(ep), 0);

	// Edge: once per wake-up, even with the data still there.
	swrite(p[1][1], "ab", 2);
	CHECK_EQ(ready(ep, &e), 1);
	CHECK_EQ(e.data, 101);
	CHECK_EQ(ready(ep), 0);
	swrite(p[1][1], "c", 1);
	CHECK_EQ(ready(ep, &e), 1);
	CHECK_EQ(e.data, 101);
	CHECK_EQ(ready(ep), 0);

	// One-shot: once, then nothing until a modify re-arms it.
	swrite(p[2][1], "ab", 2);
	CHECK_EQ(ready(ep, &e), 1);
	CHECK_EQ(e.data, 102);
	swrite(p[2][1], "c", 1);
	CHECK_EQ(ready(ep), 0);
	CHECK_EQ(ctl(ep, MOD, p[2][0], EPOLLIN | EPOLLONESHOT, 103), 0);
	CHECK_EQ(ready(ep, &e), 1);
	CHECK_EQ(e.data, 103);
	CHECK_EQ(ready(ep), 0);

	// Removed items report nothing; a hang-up is reported unasked.
	CHECK_EQ(ctl(ep, DEL, p[1][0]), 0);
	CHECK_EQ(ctl(ep, MOD, p[0][0], 0, 104), 0);
	CHECK_EQ(ready(ep), 0);
	sclose(p[0][1]);
	CHECK_EQ(ready(ep, &e), 1);
	CHECK_EQ(e.events, EPOLLHUP);
	CHECK_EQ(e.data, 104);
	sclose(ep);
	for (auto &q : p) {
		sclose(q[0]);
		sclose(q[1]);
	}
}

void test_descriptors(void)
{
	group("descriptors and files");
	int p[2];
	spipe(p);
	long ep = ep_create();
	// One file under two descriptors: two items.
	long d = sc(__NR_dup, p[1]);
	CHECK_EQ(ctl(ep, ADD, p[1], EPOLLOUT, 1), 0);
	CHECK_EQ(ctl(ep, ADD, d, EPOLLOUT, 2), 0);
	ev evs[4];
	CHECK_EQ(wait(ep, evs, 4, 0), 2);
	CHECK_EQ(evs[0].data + evs[1].data, 3);
	// Closing one descriptor keeps both items while the file lives on;
	// the last reference takes them with it.
	sclose(p[1]);
	CHECK_EQ(wait(ep, evs, 4, 0), 2);
	sclose(d);
	CHECK_EQ(wait(ep, evs, 4, 0), 0);
	// A short batch leaves the rest for the next call.
	int q[2];
	spipe(q);
	for (long i = 0; i < 3; i++)
		CHECK_EQ(ctl(ep, ADD, sc(__NR_dup, q[1]), EPOLLOUT, 10 + i), 0);
	CHECK_EQ(wait(ep, evs, 2, 0), 2);
	CHECK_EQ(wait(ep, evs, 4, 0), 3);
	sclose(ep);
	sclose(p[0]);
	sclose(q[0]);
	sclose(q[1]);
}

long pwait_ep;

// epoll_pwait on an instance with nothing ready, for check_wait_sigmask.
long pwait_nothing_ready(const u64 *mask, long ms)
{
	ev e;
	return sc(__NR_epoll_pwait, pwait_ep, (long)&e, 1, ms, (long)mask, 8);
}

void test_errors(void)
{
	group("errors");
	CHECK_EQ(ep_create(0), -EINVAL);
	CHECK_EQ(ep_create(-1), -EINVAL);
	long ep = ep_create(1000);
	int p[2];
	spipe(p);
	CHECK_EQ(ctl(ep, ADD, p[0], EPOLLIN), 0);
	CHECK_EQ(ctl(ep, ADD, p[0], EPOLLIN), -EEXIST);
	CHECK_EQ(ctl(ep, DEL, p[1]), -ENOENT);
	CHECK_EQ(ctl(ep, MOD, p[1], EPOLLIN), -ENOENT);
	CHECK_EQ(ctl(ep, 4, p[0], EPOLLIN), -EINVAL);
	CHECK_EQ(ctl(ep, ADD, ep, EPOLLIN), -EINVAL);
	CHECK_EQ(ctl(p[0], ADD, p[1], EPOLLIN), -EINVAL);
	CHECK_EQ(ctl(ep, ADD, 999, EPOLLIN), -EBADF);
	CHECK_EQ(ctl(999, ADD, p[0], EPOLLIN), -EBADF);
	CHECK_EQ(sc(__NR_epoll_ctl, ep, ADD, p[1], 0xc0000000), -EFAULT);
	// A file without a poll operation cannot be watched.
	long f = sc(__NR_open, (long)"/epoll-plain", 0100 | 2, 0600);
	CHECK(f >= 0);
	CHECK_EQ(ctl(ep, ADD, f, EPOLLIN), -EPERM);
	sclose(f);
	sc(__NR_unlink, (long)"/epoll-plain");
	ev evs[1];
	CHECK_EQ(wait(ep, evs, 0, 0), -EINVAL);
	CHECK_EQ(wait(ep, evs, 178956971, 0), -EINVAL);
	CHECK_EQ(wait(ep, (ev *)0xbffffff0, 2, 0), -EFAULT);
	CHECK_EQ(wait(999, evs, 1, 0), -EBADF);
	CHECK_EQ(wait(p[0], evs, 1, 0), -EINVAL);
	unsigned long mask[2] = {0, 0};
	CHECK_EQ(sc(__NR_epoll_pwait, ep, (long)evs, 1, 0, (long)mask, 4), -EINVAL);
	CHECK_EQ(sc(__NR_epoll_pwait, ep, (long)evs, 1, 0, (long)mask, 8), 0);
	// The mask it is given holds only while it waits (p[0] stays empty).
	pwait_ep = ep;
	check_wait_sigmask(pwait_nothing_ready);
	sclose(ep);
	sclose(p[0]);
	sclose(p[1]);
}

void test_fault_keeps_event(void)
{
	group("fault keeps the event");
	int p[2];
	spipe(p);
	long ep = ep_create();
	CHECK_EQ(ctl(ep, ADD, p[0], EPOLLIN | EPOLLET, 7), 0);
	swrite(p[1], "x", 1);
	// An unmapped page: the copy faults, and the edge-triggered event
	// must still be there for the next call.
	long a = sc(__NR_mmap2, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(a));
	sc(__NR_munmap, a, 4096);
	CHECK_EQ(wait(ep, (ev *)a, 1, 0), -EFAULT);
	ev e;
	CHECK_EQ(ready(ep, &e), 1);
	CHECK_EQ(e.data, 7);
	sclose(ep);
	sclose(p[0]);
	sclose(p[1]);
}

int write_later(void *arg)
{
	msleep(30);
	return swrite((long)arg, "w", 1) == 1 ? 0 : 1;
}

void test_wakeups(void)
{
	group("wake-ups and nesting");
	int p[2];
	spipe(p);
	long ep = ep_create();
	CHECK_EQ(ctl(ep, ADD, p[0], EPOLLIN, 5), 0);
	// Time-outs: nothing ready.
	ev evs[2];
	CHECK_EQ(wait(ep, evs, 2, 20), 0);
	// A wait without a limit ends when another process writes.
	long pid = ufork();
	if (pid == 0)
		uexit(write_later((void *)(long)p[1]));
	CHECK_EQ(wait(ep, evs, 2, -1), 1);
	CHECK_EQ(evs[0].data, 5);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	char b[4];
	sread(p[0], b, 4);
	// The level-triggered item stays queued until a wait finds it drained.
	CHECK_EQ(wait(ep, evs, 2, 0), 0);

	// Instances watching each other: a wake-up goes round once, not
	// forever, and each sees the other ready.
	long ep2 = ep_create();
	CHECK_EQ(ctl(ep2, ADD, ep, EPOLLIN, 20), 0);
	CHECK_EQ(ctl(ep, ADD, ep2, EPOLLIN, 21), 0);
	CHECK_EQ(wait(ep2, evs, 2, 0), 0);
	swrite(p[1], "y", 1);
	CHECK_EQ(wait(ep2, evs, 2, 0), 1);
	CHECK_EQ(evs[0].data, 20);
	CHECK(wait(ep, evs, 2, 0) >= 1);
	// A nested instance wakes its watcher's waiter.
	sread(p[0], b, 4);
	CHECK_EQ(ctl(ep, DEL, ep2), 0);
	CHECK_EQ(wait(ep, evs, 2, 0), 0);
	CHECK_EQ(wait(ep2, evs, 2, 0), 0);
	pid = ufork();
	if (pid == 0)
		uexit(write_later((void *)(long)p[1]));
	CHECK_EQ(wait(ep2, evs, 2, 5000), 1);
	CHECK_EQ(evs[0].data, 20);
	CHECK_EQ(uwait(pid, &status), pid);
	sclose(ep2);
	sclose(ep);
	sclose(p[0]);
	sclose(p[1]);
	(void)EPOLLERR;
}

void test_other_files(void)
{
	group("event counters and signal files");
	long ep = ep_create();
	long efd = sc(__NR_eventfd, 0);
	unsigned long set[2] = {1UL << (SIGUSR1 - 1), 0};
	CHECK_EQ(sc(__NR_rt_sigprocmask, 0, (long)set, 0, 8), 0);
	long sfd = sc(__NR_signalfd, -1, (long)set, 8);
	CHECK_EQ(ctl(ep, ADD, efd, EPOLLIN, 1), 0);
	CHECK_EQ(ctl(ep, ADD, sfd, EPOLLIN, 2), 0);
	CHECK_EQ(ready(ep), 0);
	u64 one = 1;
	swrite(efd, &one, 8);
	ev e;
	CHECK_EQ(ready(ep, &e), 1);
	CHECK_EQ(e.data, 1);
	sread(efd, &one, 8);
	sc(__NR_kill, sc(__NR_getpid), SIGUSR1);
	CHECK_EQ(ready(ep, &e), 1);
	CHECK_EQ(e.data, 2);
	char rec[128];
	CHECK_EQ(sread(sfd, rec, 128), 128);
	CHECK_EQ(ready(ep), 0);
	sclose(ep);
	sclose(efd);
	sclose(sfd);
}

// An instance that watches a signal file added by another process outlives
// that process's signal-handler table: when the table goes, the item is
// woken (so the instance reads ready) and leaves the table's queue, and a
// process that gets the table's memory next does not wake it.
void test_watch_outlives_table(void)
{
	group("signal file watch outliving its table");
	const unsigned long usr1[2] = {1UL << (SIGUSR1 - 1), 0};
	CHECK_EQ(sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)usr1, 0, 8), 0);
	long ep = ep_create();
	long sfd = sc(__NR_signalfd, -1, (long)usr1, 8);
	CHECK(ep >= 0 && sfd >= 0);
	long pid = ufork();
	if (pid == 0)
		uexit(ctl(ep, ADD, sfd, EPOLLIN, 3) == 0 ? 0 : 1);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	struct pollfd {
		int fd;
		short events, revents;
	} pf = {(int)ep, 1 /* POLLIN */, 0};
	CHECK_EQ(sc(__NR_poll, (long)&pf, 1, 0), 1);
	// Nothing of ours is pending: the item reports nothing.
	CHECK_EQ(ready(ep), 0);

	// A signal of ours pending would show through a wrongly woken item.
	CHECK_EQ(sc(__NR_kill, sc(__NR_getpid), SIGUSR1), 0);
	int go[2];
	CHECK_EQ(spipe(go), 0);
	long next = ufork();
	if (next == 0) {
		char c;
		sread(go[0], &c, 1);
		uexit(0);
	}
	CHECK_EQ(sc(__NR_kill, next, SIGUSR1), 0);
	msleep(10);
	CHECK_EQ(ready(ep), 0);
	swrite(go[1], "g", 1);
	CHECK_EQ(uwait(next, &status), next);
	struct siginfo si;
	CHECK_EQ(take_signal(1ULL << (SIGUSR1 - 1), &si), SIGUSR1);
	CHECK_EQ(sc(__NR_rt_sigprocmask, 1 /* SIG_UNBLOCK */, (long)usr1, 0, 8), 0);
	sclose(go[0]);
	sclose(go[1]);
	sclose(sfd);
	sclose(ep);
}

} // namespace

int test_main(int, char **)
{
	test_triggers();
	test_descriptors();
	test_errors();
	test_fault_keeps_event();
	test_wakeups();
	test_other_files();
	test_watch_outlives_table();
	return 0;
}
