// POSIX message queues from user mode: priority order, the open rules and
// attribute limits, sends and receives on full and empty queues with their
// timeouts, waiters served by task priority, notification by signal (one
// owner, gone after it fires or at close), the status text and names seen
// through a mount of the file system, poll, and mq_getsetattr; notification
// by netlink: the cookie arrives on the socket when a message comes and
// when the registration goes, and a full socket holds the registration
// back until its reader makes room.
#include "runtime/ulib.h"
#include <kavix/mqueue.h>
#include <kavix/socket.h>
#include <kavix/time.h>
#include <kavix/posix-timers.h>
#include <kavix/netlink_abi.h>
#include <asm/siginfo.h>

namespace {

constexpr long BAD_PTR = 0xc0001000L;
constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_EXCL = 0200, O_NONBLOCK = 04000;
constexpr int CAP_SYS_RESOURCE = 24;
#define MNT "/mqm"
#define PROC "/mq_proc"

long mq_open(const char *name, int oflag, int mode = 0600, const struct mq_attr *attr = nullptr)
{
	return sc(__NR_mq_open, (long)name, oflag, mode, (long)attr);
}
long mq_unlink(const char *name) { return sc(__NR_mq_unlink, (long)name); }
long mq_send(long fd, const char *msg, long len, unsigned prio, const struct timespec *ts = nullptr)
{
	return sc(__NR_mq_timedsend, fd, (long)msg, len, prio, (long)ts);
}
long mq_receive(long fd, char *buf, long len, unsigned *prio = nullptr, const struct timespec *ts = nullptr)
{
	return sc(__NR_mq_timedreceive, fd, (long)buf, len, (long)prio, (long)ts);
}
long mq_notify(long fd, const struct sigevent *ev) { return sc(__NR_mq_notify, fd, (long)ev); }
long mq_getsetattr(long fd, const struct mq_attr *in, struct mq_attr *out)
{
	return sc(__NR_mq_getsetattr, fd, (long)in, (long)out);
}
long close(long fd) { return sc(__NR_close, fd); }

struct mq_attr attr_of(long maxmsg, long msgsize) { return {0, maxmsg, msgsize, 0, {}}; }

// The absolute real time ms from now.
struct timespec in_ms(long ms)
{
	struct timespec now;
	sc(__NR_clock_gettime, 0, (long)&now);
	long long ns = (long long)now.tv_sec * 1000000000LL + now.tv_nsec + ms * 1000000LL;
	return {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
}


char *utoa(long v, char *p)
{
	char d[12];
	int n = 0;
	do
		d[n++] = (char)('0' + v % 10);
	while (v /= 10);
	while (n)
		*p++ = d[--n];
	*p = 0;
	return p;
}


long block(int sig)
{
	u64 set = 1ULL << (sig - 1);
	return sc(__NR_rt_sigprocmask, 0, (long)&set, 0, 8);
}

void test_priority_order(void)
{
	group("priority order");
	struct mq_attr attr = attr_of(10, 16);
	long fd = mq_open("prio", O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
	CHECK(fd >= 0);
	static const struct {
		unsigned prio;
		const char *text;
	} sent[] = {{1, "one"}, {5, "five-a"}, {5, "five-b"}, {3, "three"}, {0, "zero"}, {32767, "top"}};
	for (auto &m : sent)
		CHECK_EQ(mq_send(fd, m.text, (long)ustrlen(m.text), m.prio), 0);
	static const char *const order[] = {"top", "five-a", "five-b", "three", "one", "zero"};
	static const unsigned prios[] = {32767, 5, 5, 3, 1, 0};
	for (int i = 0; i < 6; i++) {
		char buf[16];
		unsigned prio = 99;
		long n = mq_receive(fd, buf, 16, &prio);
		CHECK_EQ(n, (long)ustrlen(order[i]));
		CHECK(n > 0 && !umemcmp(buf, order[i], (unsigned long)n));
		CHECK_EQ(prio, prios[i]);
	}
	close(fd);
	CHECK_EQ(mq_unlink("prio"), 0);
}

int open_denied_child(void *)
{
	if (sc(__NR_setresuid32, 1000, 1000, 1000))
		return 10;
	if (mq_open("rules", O_RDONLY) != -EACCES)
		return 11;
	if (mq_open("rules", O_WRONLY) != -EACCES)
		return 12;
	// The root directory is sticky: only the owner unlinks.
	return mq_unlink("rules") == -EPERM ? 0 : 13;
}

// Attribute limits for a caller without CAP_SYS_RESOURCE.
int attr_limits_child(void *)
{
	if (drop_capability(CAP_SYS_RESOURCE))
		return 10;
	struct mq_attr over_msg = attr_of(11, 16), over_size = attr_of(2, 8193), at_limit = attr_of(10, 8192);
	if (mq_open("lim", O_RDWR | O_CREAT, 0600, &over_msg) != -EINVAL)
		return 11;
	if (mq_open("lim", O_RDWR | O_CREAT, 0600, &over_size) != -EINVAL)
		return 12;
	long fd = mq_open("lim", O_RDWR | O_CREAT, 0600, &at_limit);
	if (fd < 0)
		return 13;
	close(fd);
	return mq_unlink("lim") ? 14 : 0;
}

void test_open_rules(void)
{
	group("open rules");
	struct mq_attr ok = attr_of(4, 32);
	long fd = mq_open("rules", O_RDWR | O_CREAT, 0600, &ok);
	CHECK(fd >= 0);
	long flags = sc(__NR_fcntl64, fd, 1 /* F_GETFD */);
	CHECK_EQ(flags, 1); // close-on-exec
	struct mq_attr zero_msg = attr_of(0, 32), zero_size = attr_of(4, 0), neg = attr_of(-1, 32),
		       cap_max = attr_of(32768, 1), cap_over = attr_of(32769, 1),
		       wraps = attr_of(32768, 0x7fffffff), over_rlimit = attr_of(10, 100000);
	struct {
		const char *name;
		int oflag;
		const struct mq_attr *attr;
		long expect; // 0: opened
	} cases[] = {
		{"rules", O_RDWR | O_CREAT | O_EXCL, &ok, -EEXIST},
		{"rules", O_RDWR | O_CREAT, &zero_msg, 0}, // exists: the attributes are not read
		{"rules", O_RDWR | O_WRONLY, nullptr, -EINVAL},
		{"missing", O_RDWR, nullptr, -ENOENT},
		{"a/b", O_RDWR | O_CREAT, nullptr, -EACCES},
		{"/rules", O_RDWR, nullptr, -EACCES},
		{"", O_RDWR | O_CREAT, nullptr, -ENOENT},
		{(const char *)BAD_PTR, O_RDWR, nullptr, -EFAULT},
		{"new", O_RDWR | O_CREAT, &zero_msg, -EINVAL},
		{"new", O_RDWR | O_CREAT, &zero_size, -EINVAL},
		{"new", O_RDWR | O_CREAT, &neg, -EINVAL},
		{"new", O_RDWR | O_CREAT, &cap_over, -EINVAL},
		{"new", O_RDWR | O_CREAT, &wraps, -EINVAL},
		{"new", O_RDWR | O_CREAT, &over_rlimit, -ENOMEM}, // beyond RLIMIT_MSGQUEUE
		{"new", O_RDWR | O_CREAT, (const struct mq_attr *)BAD_PTR, -EFAULT},
		{"new", O_RDWR, nullptr, -ENOENT}, // none of the failures above made it
		{"new", O_RDWR | O_CREAT, &cap_max, 0},
	};
	for (auto &c : cases) {
		long r = mq_open(c.name, c.oflag, 0600, c.attr);
		if (c.expect)
			CHECK_EQ(r, c.expect);
		else
			CHECK(r >= 0 && close(r) == 0);
	}
	CHECK_EQ(mq_unlink("new"), 0);
	int status = run_child(open_denied_child, nullptr);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	status = run_child(attr_limits_child, nullptr);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(mq_unlink("missing"), -ENOENT);
	CHECK_EQ(mq_unlink("a/b"), -EACCES);
	CHECK_EQ(mq_unlink((const char *)BAD_PTR), -EFAULT);
	// Unlinked while open: the descriptor still works, the name is gone.
	CHECK_EQ(mq_unlink("rules"), 0);
	CHECK_EQ(mq_send(fd, "x", 1, 0), 0);
	char buf[32];
	CHECK_EQ(mq_receive(fd, buf, 32), 1);
	CHECK_EQ(mq_open("rules", O_RDWR), -ENOENT);
	close(fd);
}

int blocked_receiver(void *arg)
{
	long fd = *(long *)arg;
	char buf[32];
	long n = mq_receive(fd, buf, 32);
	if (n < 0)
		return (int)-n;
	return buf[0] == 'h' ? 100 + (int)n : 99;
}

int blocked_sender(void *arg)
{
	long fd = *(long *)arg;
	long r = mq_send(fd, "late", 4, 7);
	return (int)(r < 0 ? -r : 100);
}

void test_send_receive(void)
{
	group("send and receive");
	struct mq_attr attr = attr_of(2, 32);
	long fd = mq_open("sr", O_RDWR | O_CREAT, 0600, &attr);
	long nb = mq_open("sr", O_RDWR | O_NONBLOCK);
	long ro = mq_open("sr", O_RDONLY), wo = mq_open("sr", O_WRONLY);
	CHECK(fd >= 0 && nb >= 0 && ro >= 0 && wo >= 0);
	char buf[64];
	struct timespec bad_ns = {0, 1000000000}, past = {1, 0};
	// Calls refused before the queue is looked at.
	struct {
		long fd;
		const char *msg;
		long len;
		unsigned prio;
		long expect;
	} sends[] = {
		{fd, "x", 1, 32768, -EINVAL},
		{ro, "x", 1, 0, -EBADF},
		{1, "x", 1, 0, -EBADF}, // not a queue
		{999, "x", 1, 0, -EBADF},
		{fd, "x", 33, 0, -EMSGSIZE},
		{fd, (const char *)BAD_PTR, 1, 0, -EFAULT},
	};
	for (auto &s : sends)
		CHECK_EQ(mq_send(s.fd, s.msg, s.len, s.prio), s.expect);
	CHECK_EQ(mq_receive(wo, buf, 64), -EBADF);
	CHECK_EQ(mq_receive(fd, buf, 31), -EMSGSIZE);
	// Empty: no wait, or a wait that times out; a bad time only matters
	// once the call must wait.
	CHECK_EQ(mq_receive(nb, buf, 64), -EAGAIN);
	CHECK_EQ(mq_receive(fd, buf, 64, nullptr, &past), -ETIMEDOUT);
	struct timespec soon = in_ms(30);
	CHECK_EQ(mq_receive(fd, buf, 64, nullptr, &soon), -ETIMEDOUT);
	CHECK_EQ(mq_receive(fd, buf, 64, nullptr, &bad_ns), -EINVAL);
	CHECK_EQ(mq_send(fd, "a", 1, 0, &bad_ns), 0);
	CHECK_EQ(mq_send(fd, "b", 1, 0, (struct timespec *)BAD_PTR), 0);
	// Full.
	CHECK_EQ(mq_send(nb, "c", 1, 0), -EAGAIN);
	CHECK_EQ(mq_send(fd, "c", 1, 0, &past), -ETIMEDOUT);
	CHECK_EQ(mq_send(fd, "c", 1, 0, &bad_ns), -EINVAL);
	CHECK_EQ(mq_receive(fd, buf, 64, nullptr, &bad_ns), 1); // not empty: the time is not used
	CHECK_EQ(mq_receive(fd, (char *)BAD_PTR, 64), -EFAULT); // the message is gone anyway
	CHECK_EQ(mq_receive(nb, buf, 64), -EAGAIN);
	// A waiting receiver is handed the message; a waiting sender's
	// message takes the slot a receive frees.
	long r = spawn_child(blocked_receiver, &fd);
	CHECK(wait_sleeping(PROC, r));
	CHECK_EQ(mq_send(fd, "hand", 4, 0), 0);
	CHECK_EQ(child_exit_code(r), 104);
	CHECK_EQ(mq_send(fd, "1", 1, 1), 0);
	CHECK_EQ(mq_send(fd, "2", 1, 2), 0);
	long s = spawn_child(blocked_sender, &fd);
	CHECK(wait_sleeping(PROC, s));
	unsigned prio;
	CHECK_EQ(mq_receive(fd, buf, 64, &prio), 1);
	CHECK_EQ(prio, 2);
	CHECK_EQ(child_exit_code(s), 100);
	CHECK_EQ(mq_receive(fd, buf, 64, &prio), 4);
	CHECK_EQ(prio, 7);
	CHECK(!umemcmp(buf, "late", 4));
	CHECK_EQ(mq_receive(fd, buf, 64, &prio), 1);
	CHECK_EQ(prio, 1);
	close(fd);
	close(nb);
	close(ro);
	close(wo);
	mq_unlink("sr");
}

// Receives once and exits with the message's first letter.
int ranked_receiver(void *arg)
{
	const long *a = (const long *)arg; // fd, nice
	sc(__NR_setpriority, 0, 0, a[1]);
	char buf[32];
	long n = mq_receive(a[0], buf, 32);
	return n > 0 ? buf[0] : 0;
}

void test_waiter_order(void)
{
	group("waiters by priority");
	struct mq_attr attr = attr_of(4, 32);
	long fd = mq_open("rank", O_RDWR | O_CREAT, 0600, &attr);
	// Lower priority first in time; the higher one is still served first.
	// Among equals the one waiting longest.
	struct {
		long nice_first, nice_second;
		char first_gets;
	} cases[] = {{10, 0, 'B'}, {0, 10, 'A'}, {5, 5, 'A'}};
	for (auto &c : cases) {
		long a1[2] = {fd, c.nice_first}, a2[2] = {fd, c.nice_second};
		long p1 = spawn_child(ranked_receiver, a1);
		CHECK(wait_sleeping(PROC, p1));
		long p2 = spawn_child(ranked_receiver, a2);
		CHECK(wait_sleeping(PROC, p2));
		CHECK_EQ(mq_send(fd, "A", 1, 0), 0);
		CHECK_EQ(mq_send(fd, "B", 1, 0), 0);
		CHECK_EQ(child_exit_code(p1), c.first_gets);
		CHECK_EQ(child_exit_code(p2), c.first_gets == 'A' ? 'B' : 'A');
	}
	close(fd);
	mq_unlink("rank");
}

int second_owner_child(void *arg)
{
	long fd = *(long *)arg;
	struct sigevent ev;
	umemset(&ev, 0, sizeof(ev));
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = SIGUSR2;
	if (mq_notify(fd, &ev) != -EBUSY)
		return 10;
	// Not the owner: removing does nothing to the registration.
	if (mq_notify(fd, nullptr) != 0)
		return 11;
	return mq_notify(fd, &ev) == -EBUSY ? 0 : 12;
}

// The queue's status text, read through the mount: its length.
long status_of(const char *name, char *buf, long size)
{
	char path[64];
	char *p = path;
	for (const char *s = MNT "/"; *s; s++)
		*p++ = *s;
	for (; *name; name++)
		*p++ = *name;
	*p = 0;
	return uslurp(path, buf, size);
}

// The status text as it should read: each number left-justified in its
// field.
const char *status_text(long qsize, long notify, long signo, long pid)
{
	static char out[96];
	char *p = out;
	const struct {
		const char *label;
		long value;
		int width;
	} fields[] = {{"QSIZE:", qsize, 10}, {" NOTIFY:", notify, 5}, {" SIGNO:", signo, 5}, {" NOTIFY_PID:", pid, 6}};
	for (auto &f : fields) {
		for (const char *l = f.label; *l; l++)
			*p++ = *l;
		char *end = utoa(f.value, p);
		while (end - p < f.width)
			*end++ = ' ';
		p = end;
	}
	*p++ = '\n';
	*p = 0;
	return out;
}

// Through a descriptor opened once: closing one would end a registration
// of this process.
bool status_is(long f, long qsize, long notify, long signo, long pid)
{
	char text[96];
	umemset(text, 0, sizeof(text));
	if (sc(__NR_pread64, f, (long)text, sizeof(text) - 1, 0, 0) <= 0)
		return false;
	const char *want = status_text(qsize, notify, signo, pid);
	if (!umemcmp(text, want, ustrlen(want) + 1))
		return true;
	uprintf("  status %s, want %s", text, want);
	return false;
}

void test_notify(void)
{
	group("notification");
	struct mq_attr attr = attr_of(4, 32);
	long fd = mq_open("note", O_RDWR | O_CREAT, 0600, &attr);
	long status = sc(__NR_open, (long)MNT "/note", O_RDONLY);
	block(SIGUSR1);
	struct sigevent ev;
	umemset(&ev, 0, sizeof(ev));
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = SIGUSR1;
	ev.sigev_value.sival_int = 1234;
	CHECK_EQ(mq_notify(fd, &ev), 0);
	CHECK_EQ(mq_notify(fd, &ev), -EBUSY);
	int st = run_child(second_owner_child, &fd);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	long me = sc(__NR_getpid);
	CHECK(status_is(status, 0, SIGEV_SIGNAL, SIGUSR1, me));
	// The first message into the empty queue signals, once.
	CHECK_EQ(mq_send(fd, "hello", 5, 0), 0);
	struct siginfo si;
	CHECK_EQ(take_signal(1ULL << (SIGUSR1 - 1), &si, 2), SIGUSR1);
	CHECK_EQ(si.si_code, (short)SI_MESGQ);
	CHECK_EQ(si.si_value.sival_int, 1234);
	CHECK_EQ(si.si_pid, sc(__NR_getpid));
	CHECK_EQ(si.si_uid, 0);
	CHECK(status_is(status, 5, 0, 0, 0));
	// Registered on a queue that is not empty: the next message does not
	// signal.
	CHECK_EQ(mq_notify(fd, &ev), 0);
	CHECK_EQ(mq_send(fd, "again", 5, 0), 0);
	CHECK_EQ(take_signal(1ULL << (SIGUSR1 - 1), &si, 0), 0);
	CHECK_EQ(mq_notify(fd, nullptr), 0);
	CHECK_EQ(mq_notify(fd, &ev), 0); // removed: a new one is taken
	// Closing any descriptor of the queue ends the registration.
	long other = mq_open("note", O_RDONLY);
	CHECK_EQ(close(other), 0);
	CHECK(status_is(status, 10, 0, 0, 0));
	// SIGEV_NONE: registered, nothing sent.
	struct sigevent none = ev;
	none.sigev_notify = SIGEV_NONE;
	CHECK_EQ(mq_notify(fd, &none), 0);
	CHECK(status_is(status, 10, SIGEV_NONE, 0, me));
	CHECK_EQ(mq_notify(fd, nullptr), 0);
	// Bad requests.
	struct sigevent bad_kind = ev, bad_sig = ev, thread = ev, thread_badfd = ev, thread_badcookie = ev;
	bad_kind.sigev_notify = 3;
	bad_sig.sigev_signo = 65;
	thread.sigev_notify = SIGEV_THREAD;
	static char cookie[32];
	thread.sigev_value.sival_ptr = cookie;
	thread.sigev_signo = (int)fd;
	thread_badfd = thread;
	thread_badfd.sigev_signo = 999;
	thread_badcookie = thread;
	thread_badcookie.sigev_value.sival_ptr = (void *)BAD_PTR;
	// Netlink notification is refused for a descriptor that is no netlink
	// socket: the queue's own, or a local socket.
	int pair[2];
	CHECK_EQ(usock(SYS_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, (long)pair), 0);
	struct sigevent thread_unix = thread;
	thread_unix.sigev_signo = pair[0];
	struct {
		long fd;
		const struct sigevent *ev;
		long expect;
	} bad[] = {
		{fd, &bad_kind, -EINVAL},
		{fd, &bad_sig, -EINVAL},
		{fd, (const struct sigevent *)BAD_PTR, -EFAULT},
		{999, &ev, -EBADF},
		{1, &ev, -EBADF},
		{fd, &thread_badcookie, -EFAULT},
		{fd, &thread_badfd, -EBADF},
		{fd, &thread, -ENOTSOCK},
		{fd, &thread_unix, -EINVAL},
	};
	for (auto &b : bad)
		CHECK_EQ(mq_notify(b.fd, b.ev), b.expect);
	// None of them registered anything.
	CHECK(status_is(status, 10, 0, 0, 0));
	close(pair[0]);
	close(pair[1]);
	close(status);
	close(fd);
	mq_unlink("note");
}

// A netlink socket of the routing unit, bound (an autobound pid).
long netlink_socket(void)
{
	long nl = usock(SYS_SOCKET, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
	struct sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
	CHECK_EQ(usock(SYS_BIND, nl, (long)&a, sizeof(a)), 0);
	return nl;
}

// The next datagram on nl, without waiting: its length, the cookie's
// bytes checked against want with its last byte why.
bool cookie_is(long nl, const char *want, char why)
{
	char got[64];
	long n = usock(SYS_RECVFROM, nl, (long)got, sizeof(got), MSG_DONTWAIT, 0, 0);
	if (n != NOTIFY_COOKIE_LEN || umemcmp(got, want, NOTIFY_COOKIE_LEN - 1) || got[NOTIFY_COOKIE_LEN - 1] != why) {
		uprintf("  cookie: %ld bytes, last %d, want %d\n", n, n > 0 ? got[NOTIFY_COOKIE_LEN - 1] : -1, why);
		return false;
	}
	return true;
}

struct drain_args {
	long nl, pipe_w, parent;
};

// Once the parent sleeps in mq_notify, says so on the pipe and then
// empties the socket it waits on.
int drain_child(void *p)
{
	auto *a = (struct drain_args *)p;
	if (!wait_sleeping(PROC, a->parent))
		return 1;
	if (sc(__NR_write, a->pipe_w, (long)"d", 1) != 1)
		return 2;
	char buf[2048];
	while (usock(SYS_RECVFROM, a->nl, (long)buf, sizeof(buf), MSG_DONTWAIT, 0, 0) > 0)
		;
	return 0;
}

struct register_args {
	long fd;
	const struct sigevent *ev;
};

int register_child(void *p)
{
	auto *a = (struct register_args *)p;
	return mq_notify(a->fd, a->ev) ? 1 : 0;
}

void test_notify_netlink(void)
{
	group("netlink notification");
	struct mq_attr attr = attr_of(4, 32);
	long fd = mq_open("nlnote", O_RDWR | O_CREAT, 0600, &attr);
	long status = sc(__NR_open, (long)MNT "/nlnote", O_RDONLY);
	long nl = netlink_socket();
	static char cookie[NOTIFY_COOKIE_LEN];
	for (int i = 0; i < NOTIFY_COOKIE_LEN; i++)
		cookie[i] = (char)(0x40 + i);
	struct sigevent ev;
	umemset(&ev, 0, sizeof(ev));
	ev.sigev_notify = SIGEV_THREAD;
	ev.sigev_signo = (int)nl;
	ev.sigev_value.sival_ptr = cookie;
	long me = sc(__NR_getpid);
	// A message into the empty queue sends the cookie, marked woken, once.
	CHECK_EQ(mq_notify(fd, &ev), 0);
	CHECK_EQ(mq_notify(fd, &ev), -EBUSY);
	CHECK(status_is(status, 0, SIGEV_THREAD, 0, me));
	CHECK_EQ(mq_send(fd, "hi", 2, 0), 0);
	CHECK(cookie_is(nl, cookie, NOTIFY_WOKENUP));
	CHECK(status_is(status, 2, 0, 0, 0));
	CHECK_EQ(mq_send(fd, "hi", 2, 0), 0);
	CHECK_EQ(usock(SYS_RECVFROM, nl, (long)cookie, 1, MSG_DONTWAIT, 0, 0), -EAGAIN);
	// Removed by the owner or by its close: the cookie comes marked removed.
	CHECK_EQ(mq_notify(fd, &ev), 0);
	CHECK_EQ(mq_notify(fd, nullptr), 0);
	CHECK(cookie_is(nl, cookie, NOTIFY_REMOVED));
	CHECK_EQ(mq_notify(fd, &ev), 0);
	CHECK_EQ(close(status), 0);
	CHECK(cookie_is(nl, cookie, NOTIFY_REMOVED));
	status = sc(__NR_open, (long)MNT "/nlnote", O_RDONLY);
	// A refused registration takes its cookie back: nothing is queued.
	CHECK_EQ(mq_notify(999, &ev), -EBADF);
	CHECK_EQ(mq_notify(fd, &ev), 0);
	struct sigevent again = ev;
	CHECK_EQ(mq_notify(fd, &again), -EBUSY);
	CHECK_EQ(mq_notify(fd, nullptr), 0);
	CHECK(cookie_is(nl, cookie, NOTIFY_REMOVED));
	CHECK_EQ(usock(SYS_RECVFROM, nl, (long)cookie, 1, MSG_DONTWAIT, 0, 0), -EAGAIN);
	// A socket whose receive buffer is full: the registration waits until
	// a reader has made room, then goes through.
	int small = 1;
	CHECK_EQ(usock(SYS_SETSOCKOPT, nl, SOL_SOCKET, SO_RCVBUF, (long)&small, sizeof(small)), 0);
	long filler = netlink_socket();
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	int len = sizeof(to);
	usock(SYS_GETSOCKNAME, nl, (long)&to, (long)&len);
	static char big[1024];
	CHECK_EQ(usock(SYS_SENDTO, filler, (long)big, sizeof(big), MSG_DONTWAIT, (long)&to, sizeof(to)), 1024);
	CHECK_EQ(usock(SYS_SENDTO, filler, (long)big, sizeof(big), MSG_DONTWAIT, (long)&to, sizeof(to)), -EAGAIN);
	int pipe[2];
	CHECK_EQ(sc(__NR_pipe, (long)pipe), 0);
	struct drain_args args = {nl, pipe[1], me};
	long child = spawn_child(drain_child, &args);
	CHECK_EQ(mq_notify(fd, &ev), 0);
	char said = 0;
	sc(__NR_fcntl, pipe[0], 4 /* F_SETFL */, O_NONBLOCK);
	CHECK_EQ(sc(__NR_read, pipe[0], (long)&said, 1), 1); // the child drained first
	CHECK_EQ(child_exit_code(child), 0);
	CHECK(status_is(status, 4, SIGEV_THREAD, 0, me));
	char buf[32];
	CHECK_EQ(mq_receive(fd, buf, sizeof(buf)), 2);
	CHECK_EQ(mq_receive(fd, buf, sizeof(buf)), 2);
	CHECK_EQ(mq_send(fd, "hi", 2, 0), 0);
	CHECK(cookie_is(nl, cookie, NOTIFY_WOKENUP));
	// Registered by a process that shares this one's descriptors and
	// never closes the queue itself: the queue goes with this process's
	// last close, and its registration with it.
	long gone = mq_open("nlgone", O_RDWR | O_CREAT, 0600, &attr);
	CHECK_EQ(mq_unlink("nlgone"), 0);
	static char stack[16384];
	struct register_args reg = {gone, &ev};
	long owner = uclone(0x400 /* CLONE_FILES */ | SIGCHLD, stack + sizeof(stack), register_child, &reg);
	CHECK_EQ(child_exit_code(owner), 0);
	CHECK_EQ(close(gone), 0);
	CHECK(cookie_is(nl, cookie, NOTIFY_REMOVED));
	close(pipe[0]);
	close(pipe[1]);
	close(filler);
	close(nl);
	close(status);
	close(fd);
	mq_unlink("nlnote");
}

void test_file_system(void)
{
	group("file system");
	struct mq_attr attr = attr_of(2, 16);
	long fd = mq_open("fsq", O_RDWR | O_CREAT, 0640, &attr);
	CHECK_EQ(mq_send(fd, "abc", 3, 0), 0);
	char text[96];
	CHECK_EQ(status_of("fsq", text, sizeof(text)), 61); // the text and its zero byte
	long f = sc(__NR_open, (long)MNT "/fsq", O_RDONLY);
	CHECK(f >= 0);
	CHECK(status_is(f, 3, 0, 0, 0));
	CHECK_EQ(sc(__NR_read, f, (long)text, 0), 0);
	CHECK_EQ(sc(__NR_read, f, (long)text, 6), 6);
	CHECK(!umemcmp(text, "QSIZE:", 6));
	CHECK_EQ(sc(__NR_read, f, (long)text, 96), 55);
	CHECK_EQ(sc(__NR_read, f, (long)text, 96), 0);
	// A descriptor opened through the mount is a queue like any other.
	char buf[16];
	CHECK_EQ(mq_receive(f, buf, 16), 3);
	close(f);
	struct {
		int fd;
		short events, revents;
	} pfd = {(int)fd, 0x145, 0};
	CHECK_EQ(sc(__NR_poll, (long)&pfd, 1, 0), 1);
	CHECK_EQ(pfd.revents, 0x104); // empty: writable only
	mq_send(fd, "1", 1, 0);
	mq_send(fd, "2", 1, 0);
	CHECK_EQ(sc(__NR_poll, (long)&pfd, 1, 0), 1);
	CHECK_EQ(pfd.revents, 0x41); // full: readable only
	// Unlinked through the mount, gone by name.
	CHECK_EQ(sc(__NR_unlink, (long)MNT "/fsq"), 0);
	CHECK_EQ(mq_open("fsq", O_RDWR), -ENOENT);
	close(fd);
	// A file made through the mount is a queue with the default attributes.
	f = sc(__NR_open, (long)MNT "/made", O_RDWR | O_CREAT, 0600);
	CHECK(f >= 0);
	close(f);
	fd = mq_open("made", O_RDWR);
	struct mq_attr got;
	CHECK_EQ(mq_getsetattr(fd, nullptr, &got), 0);
	CHECK(got.mq_maxmsg == 10 && got.mq_msgsize == 8192);
	close(fd);
	CHECK_EQ(mq_unlink("made"), 0);
}

void test_getsetattr(void)
{
	group("getsetattr");
	struct mq_attr attr = attr_of(3, 24);
	long fd = mq_open("attr", O_RDWR | O_CREAT, 0600, &attr);
	mq_send(fd, "x", 1, 0);
	struct mq_attr got;
	CHECK_EQ(mq_getsetattr(fd, nullptr, &got), 0);
	CHECK(got.mq_flags == 0 && got.mq_maxmsg == 3 && got.mq_msgsize == 24 && got.mq_curmsgs == 1);
	struct mq_attr set = attr_of(99, 99);
	set.mq_flags = O_NONBLOCK;
	CHECK_EQ(mq_getsetattr(fd, &set, &got), 0);
	CHECK_EQ(got.mq_flags, 0);
	CHECK_EQ(got.mq_maxmsg, 3); // only the flag changes
	char buf[32];
	CHECK_EQ(mq_receive(fd, buf, 32), 1);
	CHECK_EQ(mq_receive(fd, buf, 32), -EAGAIN);
	CHECK_EQ(mq_getsetattr(fd, nullptr, &got), 0);
	CHECK_EQ(got.mq_flags, O_NONBLOCK);
	set.mq_flags = 1;
	CHECK_EQ(mq_getsetattr(fd, &set, nullptr), -EINVAL);
	CHECK_EQ(mq_getsetattr(999, nullptr, &got), -EBADF);
	CHECK_EQ(mq_getsetattr(fd, (struct mq_attr *)BAD_PTR, nullptr), -EFAULT);
	CHECK_EQ(mq_getsetattr(fd, nullptr, (struct mq_attr *)BAD_PTR), -EFAULT);
	close(fd);
	mq_unlink("attr");
}

} // namespace

int test_main(int, char **)
{
	sc(__NR_mkdir, (long)MNT, 0755);
	sc(__NR_mkdir, (long)PROC, 0755);
	CHECK_EQ(sc(__NR_mount, (long)"mqueue", (long)MNT, (long)"mqueue", 0, 0), 0);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0), 0);
	test_priority_order();
	test_open_rules();
	test_send_receive();
	test_waiter_order();
	test_notify();
	test_notify_netlink();
	test_file_system();
	test_getsetattr();
	sc(__NR_umount, (long)MNT);
	sc(__NR_umount, (long)PROC);
	sc(__NR_rmdir, (long)MNT);
	sc(__NR_rmdir, (long)PROC);
	return 0;
}
