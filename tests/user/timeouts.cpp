// Relative time-outs of the waiting calls measured on the monotonic clock: a
// wait that nothing ends lasts at least the time asked for, whatever part of
// the current tick it starts in (poll, ppoll, select, pselect6, epoll_wait,
// epoll_pwait, sigtimedwait, futex, semtimedop, message-queue receive and
// send, socket receive and send time-outs, io_getevents, nanosleep), again
// on two processors with the other one kept busy; and a select or ppoll cut
// short by a signal writes back a remaining time that, added to the time
// already waited, still covers the time asked for.
#include "runtime/ulib.h"
#include <kavix/time.h>
#include <kavix/posix-timers.h>
#include <kavix/poll.h>
#include <kavix/futex.h>
#include <kavix/sem.h>
#include <kavix/ipc.h>
#include <kavix/mqueue.h>
#include <kavix/socket.h>
#include <kavix/aio_abi.h>
#include <asm/siginfo.h>

namespace {

constexpr int O_RDWR = 2, O_CREAT = 0100, O_NONBLOCK = 04000;
constexpr long REPEATS = 20;
// Completed reads io_getevents collects before it waits: copying them takes
// long enough that the tick boundary the clock had passed at the call is
// counted in jiffies by the time the wait is armed.
constexpr long AIO_MANY = 2000;
// One tick of the conversion to ticks (just under a millisecond), then whole
// milliseconds; calls that take a coarser unit get the time rounded up.
constexpr long TIMEOUTS_NS[] = {999848, 1000000, 3000000, 7000000, 20000000};

struct fd_bits {
	unsigned long w[32];
};
struct ep_event {
	u32 events;
	u64 data;
} __attribute__((packed));
struct sigact {
	unsigned long handler, flags, restorer, mask[2];
};

long long mono_ns(void)
{
	struct timespec ts;
	sc(__NR_clock_gettime, CLOCK_MONOTONIC, (long)&ts);
	return (long long)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

struct timespec ts_of(long ns) { return {ns / NSEC_PER_SEC, ns % NSEC_PER_SEC}; }
struct timeval tv_of(long ns)
{
	long us = (ns + 999) / 1000;
	return {us / 1000000, us % 1000000};
}
long ms_of(long ns) { return (ns + 999999) / 1000000; }

// What every row waits on: descriptors and objects that never become ready.
struct fixture {
	int pipe[2];
	long ep;
	volatile u32 futex_word;
	long sem;
	long mq_full, mq_empty;
	int rcv_pair[2];
	int snd_pair[2];
	unsigned long aio;
	unsigned long aio_many; // a ring with room for many completed reads
	long file;
};
fixture fx;

long set_sock_timeout(int fd, int opt, long ns)
{
	struct timeval tv = tv_of(ns);
	return usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, opt, (long)&tv, sizeof(tv));
}

bool make_fixture(void)
{
	bool ok = !sc(__NR_pipe, (long)fx.pipe);
	fx.ep = sc(__NR_epoll_create, 1);
	ep_event e = {1 /* in */, 0};
	ok &= fx.ep >= 0 && !sc(__NR_epoll_ctl, fx.ep, 1 /* add */, fx.pipe[0], (long)&e);
	u64 usr1 = 1ULL << (SIGUSR1 - 1);
	ok &= !sc(__NR_rt_sigprocmask, 0 /* block */, (long)&usr1, 0, 8);
	fx.sem = sc(__NR_ipc, SEMGET, IPC_PRIVATE, 1, 0600);
	ok &= fx.sem >= 0;
	struct mq_attr attr = {0, 1, 16, 0, {}};
	fx.mq_full = sc(__NR_mq_open, (long)"timeouts_full", O_RDWR | O_CREAT, 0600, (long)&attr);
	fx.mq_empty = sc(__NR_mq_open, (long)"timeouts_empty", O_RDWR | O_CREAT, 0600, (long)&attr);
	ok &= fx.mq_full >= 0 && fx.mq_empty >= 0;
	char one[16] = {};
	ok &= !sc(__NR_mq_timedsend, fx.mq_full, (long)one, 1, 0, 0);
	ok &= !usock(SYS_SOCKETPAIR, AF_UNIX, SOCK_DGRAM, 0, (long)fx.rcv_pair);
	ok &= !usock(SYS_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (long)fx.snd_pair);
	static char chunk[4096];
	long sent = 0;
	while (usock(SYS_SEND, fx.snd_pair[0], (long)chunk, sizeof(chunk), MSG_DONTWAIT) > 0 && sent < (64L << 20))
		sent += sizeof(chunk);
	ok &= sent > 0;
	ok &= !sc(__NR_io_setup, 4, (long)&fx.aio);
	ok &= !sc(__NR_io_setup, AIO_MANY + 1, (long)&fx.aio_many);
	fx.file = sc(__NR_open, (long)"/tmp/timeouts_file", O_RDWR | O_CREAT, 0600);
	ok &= fx.file >= 0 && sc(__NR_write, fx.file, (long)one, 1) == 1;
	if (!ok)
		uprintf("  fixture incomplete\n");
	return ok;
}

// ---- the waits: each starts with a time-out of ns and gives the call's result ----

long wait_poll(long ns)
{
	struct pollfd p = {fx.pipe[0], 1, 0};
	return sc(__NR_poll, (long)&p, 1, ms_of(ns));
}
long wait_ppoll(long ns)
{
	struct pollfd p = {fx.pipe[0], 1, 0};
	struct timespec ts = ts_of(ns);
	return sc(__NR_ppoll, (long)&p, 1, (long)&ts, 0, 8);
}
long wait_select(long ns)
{
	fd_bits in = {};
	in.w[0] = 1UL << fx.pipe[0];
	struct timeval tv = tv_of(ns);
	return sc(__NR__newselect, fx.pipe[0] + 1, (long)&in, 0, 0, (long)&tv);
}
long wait_select_none(long ns)
{
	struct timeval tv = tv_of(ns);
	return sc(__NR__newselect, 0, 0, 0, 0, (long)&tv);
}
long wait_pselect6(long ns)
{
	fd_bits in = {};
	in.w[0] = 1UL << fx.pipe[0];
	struct timespec ts = ts_of(ns);
	return sc(__NR_pselect6, fx.pipe[0] + 1, (long)&in, 0, 0, (long)&ts, 0);
}
long wait_epoll(long ns)
{
	ep_event e;
	return sc(__NR_epoll_wait, fx.ep, (long)&e, 1, ms_of(ns));
}
long wait_epoll_pwait(long ns)
{
	ep_event e;
	u64 mask = 1ULL << (SIGUSR1 - 1);
	return sc(__NR_epoll_pwait, fx.ep, (long)&e, 1, ms_of(ns), (long)&mask, 8);
}
long wait_sigtimedwait(long ns)
{
	u64 set = 1ULL << (SIGUSR1 - 1);
	struct timespec ts = ts_of(ns);
	return sc(__NR_rt_sigtimedwait, (long)&set, 0, (long)&ts, 8);
}
long wait_futex(long ns)
{
	struct timespec ts = ts_of(ns);
	return ufutex(&fx.futex_word, FUTEX_WAIT, 0, &ts);
}
long wait_semtimedop(long ns)
{
	struct sembuf down = {0, -1, 0};
	struct timespec ts = ts_of(ns);
	return sc(__NR_ipc, SEMTIMEDOP, fx.sem, 1, 0, (long)&down, (long)&ts);
}
struct timespec real_in(long ns)
{
	struct timespec now;
	sc(__NR_clock_gettime, CLOCK_REALTIME, (long)&now);
	long long at = (long long)now.tv_sec * NSEC_PER_SEC + now.tv_nsec + ns;
	return {(long)(at / NSEC_PER_SEC), (long)(at % NSEC_PER_SEC)};
}
long wait_mq_receive(long ns)
{
	char buf[16];
	struct timespec at = real_in(ns);
	return sc(__NR_mq_timedreceive, fx.mq_empty, (long)buf, sizeof(buf), 0, (long)&at);
}
long wait_mq_send(long ns)
{
	char one[1] = {1};
	struct timespec at = real_in(ns);
	return sc(__NR_mq_timedsend, fx.mq_full, (long)one, 1, 0, (long)&at);
}
long wait_recv(long ns)
{
	char c;
	if (set_sock_timeout(fx.rcv_pair[0], SO_RCVTIMEO, ns))
		return 1;
	return usock(SYS_RECV, fx.rcv_pair[0], (long)&c, 1, 0);
}
long wait_send(long ns)
{
	static char chunk[4096];
	if (set_sock_timeout(fx.snd_pair[0], SO_SNDTIMEO, ns))
		return 1;
	return usock(SYS_SEND, fx.snd_pair[0], (long)chunk, sizeof(chunk), 0);
}
long wait_io_getevents(long ns)
{
	struct io_event ev;
	struct timespec ts = ts_of(ns);
	return sc(__NR_io_getevents, (long)fx.aio, 1, 1, (long)&ev, (long)&ts);
}
// Reads that complete at once, so that the wait's first pass has them all
// to copy out; one event more is asked for than there are.
void queue_many_reads(void)
{
	static char byte;
	static iocb reads[AIO_MANY];
	static iocb *list[AIO_MANY];
	for (long i = 0; i < AIO_MANY; i++) {
		reads[i] = iocb{};
		reads[i].aio_fildes = (u32)fx.file;
		reads[i].aio_buf = (unsigned long)&byte;
		reads[i].aio_nbytes = 1;
		list[i] = &reads[i];
	}
	if (sc(__NR_io_submit, (long)fx.aio_many, AIO_MANY, (long)list) != AIO_MANY)
		uprintf("  reads not queued\n");
}
long wait_io_getevents_many(long ns)
{
	static struct io_event ev[AIO_MANY + 1];
	struct timespec ts = ts_of(ns);
	long r = sc(__NR_io_getevents, (long)fx.aio_many, AIO_MANY + 1, AIO_MANY + 1, (long)ev, (long)&ts);
	return r == AIO_MANY ? 0 : r;
}
long wait_nanosleep(long ns)
{
	struct timespec ts = ts_of(ns);
	return sc(__NR_nanosleep, (long)&ts, 0);
}
long wait_clock_nanosleep(long ns)
{
	struct timespec ts = ts_of(ns);
	return sc(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, (long)&ts, 0);
}

struct wait_row {
	const char *call;
	long (*wait)(long ns);
	long timed_out; // the call's result when the time ran out
	void (*prepare)(void) = nullptr; // before the clock starts
};
const wait_row WAITS[] = {
	{"poll", wait_poll, 0},
	{"ppoll", wait_ppoll, 0},
	{"select", wait_select, 0},
	{"select without descriptors", wait_select_none, 0},
	{"pselect6", wait_pselect6, 0},
	{"epoll_wait", wait_epoll, 0},
	{"epoll_pwait", wait_epoll_pwait, 0},
	{"rt_sigtimedwait", wait_sigtimedwait, -EAGAIN},
	{"futex wait", wait_futex, -ETIMEDOUT},
	{"semtimedop", wait_semtimedop, -EAGAIN},
	{"mq_timedreceive", wait_mq_receive, -ETIMEDOUT},
	{"mq_timedsend", wait_mq_send, -ETIMEDOUT},
	{"recv with SO_RCVTIMEO", wait_recv, -EAGAIN},
	{"send with SO_SNDTIMEO", wait_send, -EAGAIN},
	{"io_getevents", wait_io_getevents, 0},
	{"io_getevents with events to collect first", wait_io_getevents_many, 0, queue_many_reads},
	{"nanosleep", wait_nanosleep, 0},
	{"clock_nanosleep", wait_clock_nanosleep, 0},
};

// Each row's waits start at a different point of the tick: a little busy
// work of varying length first.
void waits_last_their_time(const char *name)
{
	group(name);
	unsigned long spin = 1;
	for (const wait_row &row : WAITS) {
		for (long ns : TIMEOUTS_NS) {
			long wrong = 0, wrong_result = 0;
			long long shortest = -1;
			for (long rep = 0; rep < REPEATS; rep++) {
				spin = spin * 1103515245UL + 12345UL;
				if (row.prepare)
					row.prepare();
				uspin((spin >> 16) % 2000);
				long long start = mono_ns();
				long r = row.wait(ns);
				long long took = mono_ns() - start;
				if (r != row.timed_out) {
					wrong++;
					wrong_result = r;
				}
				if (shortest < 0 || took < shortest)
					shortest = took;
			}
			bool ok = !wrong && shortest >= ns;
			if (!ok)
				uprintf("  %s %ld ns: shortest wait %lld ns, %ld results %ld\n", row.call, ns, shortest,
					wrong, wrong_result);
			check(ok, row.call, __FILE__, __LINE__);
		}
	}
}

// ---- remaining time written back after a signal --------------------------------

volatile int alarms;
void on_alarm(int) { alarms = alarms + 1; }

long arm_alarm_us(long us)
{
	struct itimerval it = {{0, 0}, {0, us}};
	return sc(__NR_setitimer, ITIMER_REAL, (long)&it, 0);
}

// select and ppoll interrupted part-way: the time written back is within
// what was asked and, with the time already spent, not less than it (a
// program that retries with it waits long enough). A signal that comes too
// late on a loaded host lets the wait time out instead, which must leave 0;
// most of the waits must have been interrupted.
void interrupted_waits_leave_enough(void)
{
	group("remaining time after a signal");
	sigact act = {(unsigned long)on_alarm, 0, 0, {0, 0}};
	CHECK_EQ(sc(__NR_rt_sigaction, SIGALRM, (long)&act, 0, 8), 0);
	constexpr long ASK_MS = 40;
	for (int which = 0; which < 2; which++) {
		long bad = 0, worst_sum = -1, worst_left = 0, interrupted = 0;
		for (long rep = 0; rep < REPEATS; rep++) {
			long long start = mono_ns();
			CHECK_EQ(arm_alarm_us(3000 + rep * 700), 0);
			long r, left_us;
			if (which == 0) {
				fd_bits in = {};
				in.w[0] = 1UL << fx.pipe[0];
				struct timeval tv = {0, ASK_MS * 1000};
				r = sc(__NR__newselect, fx.pipe[0] + 1, (long)&in, 0, 0, (long)&tv);
				left_us = tv.tv_sec * 1000000L + tv.tv_usec;
			} else {
				struct pollfd p = {fx.pipe[0], 1, 0};
				struct timespec ts = ts_of(ASK_MS * 1000000);
				r = sc(__NR_ppoll, (long)&p, 1, (long)&ts, 0, 8);
				left_us = ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
			}
			long spent_us = (long)((mono_ns() - start) / 1000);
			long sum = spent_us + left_us;
			interrupted += r == -EINTR;
			if ((r != -EINTR && r != 0) || (r == 0 && left_us) || left_us < 0 || left_us > ASK_MS * 1000 ||
			    sum < ASK_MS * 1000) {
				bad++;
				if (worst_sum < 0 || sum < worst_sum) {
					worst_sum = sum;
					worst_left = left_us;
				}
			}
		}
		arm_alarm_us(0);
		if (bad)
			uprintf("  %s: %ld bad, left %ld us with %ld us in all\n", which ? "ppoll" : "select", bad,
				worst_left, worst_sum);
		if (interrupted <= REPEATS / 2)
			uprintf("  %s: %ld of %ld interrupted\n", which ? "ppoll" : "select", interrupted, REPEATS);
		check(!bad && interrupted > REPEATS / 2, which ? "ppoll write-back" : "select write-back", __FILE__,
		      __LINE__);
	}
}

int spin_forever(void *)
{
	unsigned long cpu1 = 2;
	sc(__NR_sched_setaffinity, 0, sizeof(cpu1), (long)&cpu1);
	for (;;)
		uspin(100000);
	return 0;
}

// On two processors the jiffies job can sit with the one that keeps
// ticking while this one sleeps: its tick is staggered into the period, and
// a late one may hold jiffies back further. The waits run again on the first
// processor while the second is kept busy.
void waits_with_the_other_cpu_busy(void)
{
	unsigned long cpu0 = 1, both = 3, got = 0;
	if (sc(__NR_sched_getaffinity, 0, sizeof(got), (long)&got) < 0 || (got & both) != both)
		return;
	long pid = spawn_child(spin_forever, nullptr);
	CHECK(pid > 0);
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, sizeof(cpu0), (long)&cpu0), 0);
	if (pid > 0) {
		waits_last_their_time("waits last at least their time-out, the other CPU busy");
		sc(__NR_kill, pid, 9);
		child_exit_code(pid);
	}
	sc(__NR_sched_setaffinity, 0, sizeof(got), (long)&got);
}

} // namespace

int test_main(int, char **)
{
	bool ready = make_fixture();
	CHECK(ready);
	if (ready) {
		waits_last_their_time("waits last at least their time-out");
		interrupted_waits_leave_enough();
		waits_with_the_other_cpu_busy();
	}
	sc(__NR_mq_unlink, (long)"timeouts_full");
	sc(__NR_mq_unlink, (long)"timeouts_empty");
	sc(__NR_unlink, (long)"/tmp/timeouts_file");
	return 0;
}
