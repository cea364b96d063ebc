// Local sockets from user processes, every call through socketcall: the
// argument checks of each call, stream, datagram and sequenced-packet
// sockets (backlogs, queue limits, resets, credentials that never merge),
// path and abstract names with autobind and /proc/net/unix, passed
// descriptors and credentials in control messages, the level-1 options,
// socket filters, the collector of descriptor cycles, and the sockets of
// /proc/net/unix back to their number once everything is closed (the
// user self-test runs this program three times and checks that memory
// and charges come back too).
#include "runtime/ulib.h"
#include <kavix/socket.h>
#include <kavix/un.h>
#include <kavix/filter.h>
#include <kavix/sockios.h>
#include <asm/siginfo.h>

#define PROC "/sk_proc"

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_NONBLOCK = 04000;
constexpr long F_GETFD = 1, F_GETFL = 3, F_SETFL = 4;
constexpr short POLLIN = 1, POLLOUT = 4, POLLHUP = 0x10;

struct pollfd {
	int fd;
	short events, revents;
};
struct timeval {
	long sec, usec;
};
struct utimespec {
	long sec, nsec;
};

long ssocket(long family, long type, long protocol = 0) { return usock(SYS_SOCKET, family, type, protocol); }
long spair(long type, int fds[2]) { return usock(SYS_SOCKETPAIR, AF_UNIX, type, 0, (long)fds); }
long sbind(long fd, const void *a, long len) { return usock(SYS_BIND, fd, (long)a, len); }
long sconnect(long fd, const void *a, long len) { return usock(SYS_CONNECT, fd, (long)a, len); }
long slisten(long fd, long backlog) { return usock(SYS_LISTEN, fd, backlog); }
long saccept(long fd, void *a = nullptr, int *len = nullptr) { return usock(SYS_ACCEPT, fd, (long)a, (long)len); }
long ssend(long fd, const void *b, long n, long flags = 0) { return usock(SYS_SEND, fd, (long)b, n, flags); }
long srecv(long fd, void *b, long n, long flags = 0) { return usock(SYS_RECV, fd, (long)b, n, flags); }
long ssendto(long fd, const void *b, long n, long flags, const void *a, long alen)
{
	return usock(SYS_SENDTO, fd, (long)b, n, flags, (long)a, alen);
}
long srecvfrom(long fd, void *b, long n, long flags, void *a, int *alen)
{
	return usock(SYS_RECVFROM, fd, (long)b, n, flags, (long)a, (long)alen);
}
long ssendmsg(long fd, const struct msghdr *m, long flags = 0) { return usock(SYS_SENDMSG, fd, (long)m, flags); }
long srecvmsg(long fd, struct msghdr *m, long flags = 0) { return usock(SYS_RECVMSG, fd, (long)m, flags); }
long ssetopt(long fd, long level, long name, const void *v, long len)
{
	return usock(SYS_SETSOCKOPT, fd, level, name, (long)v, len);
}
long sgetopt(long fd, long level, long name, void *v, int *len)
{
	return usock(SYS_GETSOCKOPT, fd, level, name, (long)v, (long)len);
}
long ssetint(long fd, long name, int v) { return ssetopt(fd, SOL_SOCKET, name, &v, sizeof(v)); }
int sgetint(long fd, long name)
{
	int v = -12345, len = sizeof(v);
	long r = sgetopt(fd, SOL_SOCKET, name, &v, &len);
	return r ? (int)r : v;
}
long sshutdown(long fd, long how) { return usock(SYS_SHUTDOWN, fd, how); }
long sname(long fd, void *a, int *len) { return usock(SYS_GETSOCKNAME, fd, (long)a, (long)len); }
long speer(long fd, void *a, int *len) { return usock(SYS_GETPEERNAME, fd, (long)a, (long)len); }
long sclose(long fd) { return sc(__NR_close, fd); }
template <typename... Fds> void close_all(Fds... fds) { (sclose((long)fds), ...); }
long swrite(long fd, const void *b, long n) { return sc(__NR_write, fd, (long)b, n); }
long sread(long fd, void *b, long n) { return sc(__NR_read, fd, (long)b, n); }
void nonblock(long fd) { sc(__NR_fcntl, fd, F_SETFL, sc(__NR_fcntl, fd, F_GETFL) | O_NONBLOCK); }
long getpid_(void) { return sc(__NR_getpid); }

void ustrcpy(char *d, const char *s)
{
	while ((*d++ = *s++))
		;
}

// A path address and its length (family, path, terminating zero).
long path_addr(struct sockaddr_un *a, const char *path)
{
	umemset(a, 0, sizeof(*a));
	a->sun_family = AF_UNIX;
	ustrcpy(a->sun_path, path);
	return 2 + (long)ustrlen(path) + 1;
}

// An abstract address: a zero byte, then the name without terminator.
long abstract_addr(struct sockaddr_un *a, const char *name)
{
	umemset(a, 0, sizeof(*a));
	a->sun_family = AF_UNIX;
	umemcpy(a->sun_path + 1, name, ustrlen(name));
	return 2 + 1 + (long)ustrlen(name);
}


long count_lines(const char *s)
{
	long n = 0;
	for (; *s; s++)
		n += *s == '\n';
	return n;
}

char procbuf[32768];

// Sockets of this namespace in /proc/net/unix (the header excluded).
long unix_sockets(void)
{
	long n = uslurp(PROC "/net/unix", procbuf, sizeof(procbuf));
	return n > 0 ? count_lines(procbuf) - 1 : -1;
}

// A one-byte message with room for N bytes of control data; init makes
// data its byte and offers control_len bytes of the control buffer.
template <size_t N> struct ctl_msg {
	struct msghdr msg;
	struct iovec iov;
	char byte;
	alignas(4) unsigned char ctl[N];

	void init(size_t control_len, char data = 0)
	{
		umemset(this, 0, sizeof(*this));
		byte = data;
		iov = {&byte, 1};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = ctl;
		msg.msg_controllen = control_len;
	}
	struct cmsghdr *first() { return (struct cmsghdr *)ctl; }
};
using rights_msg = ctl_msg<CMSG_SPACE(256 * sizeof(int))>;
using cred_msg = ctl_msg<CMSG_SPACE(sizeof(struct ucred))>;

// A rights message of n descriptors, with data[0] as its byte.
void build_rights(rights_msg *r, const int *fds, int n, const char *data = "x")
{
	r->init(CMSG_SPACE(n * sizeof(int)), data[0]);
	struct cmsghdr *c = r->first();
	c->cmsg_len = CMSG_LEN(n * sizeof(int));
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	umemcpy(CMSG_DATA(c), fds, n * sizeof(int));
}

long send_fds(long via, const int *fds, int n)
{
	rights_msg r;
	build_rights(&r, fds, n);
	return ssendmsg(via, &r.msg);
}

// Receives one byte and the descriptors passed with it into fds (room for
// room of them); the number of descriptors, or an error.
long recv_fds(long from, int *fds, int room, unsigned *flags = nullptr, long rflags = 0)
{
	rights_msg r;
	r.init(CMSG_LEN(room * sizeof(int)));
	long got = srecvmsg(from, &r.msg, rflags);
	if (flags)
		*flags = r.msg.msg_flags;
	if (got < 0)
		return got;
	struct cmsghdr *c = r.first();
	if (r.msg.msg_controllen < sizeof(*c) || c->cmsg_type != SCM_RIGHTS)
		return 0;
	int n = (int)((c->cmsg_len - sizeof(*c)) / sizeof(int));
	umemcpy(fds, CMSG_DATA(c), n * sizeof(int));
	return n;
}

// ---- every call's argument checks ---------------------------------------------------------

void test_call_checks(void)
{
	group("call checks");
	int sv[2];
	CHECK_EQ(spair(SOCK_STREAM, sv), 0);
	long dg = ssocket(AF_UNIX, SOCK_DGRAM);
	long st = ssocket(AF_UNIX, SOCK_STREAM);
	int pipefd[2];
	sc(__NR_pipe, (long)pipefd);
	struct sockaddr_un a;
	char big[200];
	umemset(big, 'a', sizeof(big));
	struct msghdr msg = {};
	struct iovec iov = {big, 1};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	static struct iovec many[1025];
	for (auto &v : many)
		v = {big, 1};
	struct msghdr too_many = msg;
	too_many.msg_iov = many;
	too_many.msg_iovlen = 1025;
	struct msghdr neg_ctl = msg;
	neg_ctl.msg_control = big;
	neg_ctl.msg_controllen = 0x80000000U;
	alignas(4) unsigned char ctl[32];
	struct cmsghdr *c = (struct cmsghdr *)ctl;
	struct msghdr short_cmsg = msg, long_cmsg = msg, bad_type = msg;
	short_cmsg.msg_control = long_cmsg.msg_control = bad_type.msg_control = ctl;
	short_cmsg.msg_controllen = long_cmsg.msg_controllen = bad_type.msg_controllen = sizeof(ctl);
	int one = 1;
	struct linger ling = {1, 5};

	struct row {
		const char *what;
		long got;
		long want;
	};
	// Each row is built when the table is: the calls run in order.
	umemset(ctl, 0, sizeof(ctl));
	c->cmsg_len = 11;
	c->cmsg_level = SOL_SOCKET;
	long r_short_cmsg = ssendmsg(sv[0], &short_cmsg);
	c->cmsg_len = 33;
	long r_long_cmsg = ssendmsg(sv[0], &long_cmsg);
	c->cmsg_len = 12;
	c->cmsg_type = 77;
	long r_bad_type = ssendmsg(sv[0], &bad_type);
	c->cmsg_level = 5; // other levels are skipped
	bad_type.msg_controllen = 12;
	long r_other_level = ssendmsg(sv[0], &bad_type);
	const row rows[] = {
		{"socketcall 0", sc(__NR_socketcall, 0, (long)big), -EINVAL},
		{"socketcall 18 (accept4)", sc(__NR_socketcall, 18, (long)big), -EINVAL},
		{"socketcall -1", sc(__NR_socketcall, -1, (long)big), -EINVAL},
		{"socketcall args unmapped", sc(__NR_socketcall, SYS_SOCKET, 0xc0000000L), -EFAULT},
		{"family 34", ssocket(34, SOCK_STREAM), -EAFNOSUPPORT},
		{"family -1", ssocket(-1, SOCK_STREAM), -EAFNOSUPPORT},
		{"type 11", ssocket(AF_UNIX, 11), -EINVAL},
		{"close-on-exec in the type", ssocket(AF_UNIX, SOCK_DGRAM | 0x80000), -EINVAL},
		{"non-blocking in the type", ssocket(AF_UNIX, SOCK_STREAM | 0x800), -EINVAL},
		{"local protocol 2", ssocket(AF_UNIX, SOCK_STREAM, 2), -EPROTONOSUPPORT},
		{"local reliable datagrams", ssocket(AF_UNIX, SOCK_RDM), -ESOCKTNOSUPPORT},
		{"family 15 (no module)", ssocket(15, SOCK_RAW), -EAFNOSUPPORT},
		{"socketpair unmapped vector", usock(SYS_SOCKETPAIR, AF_UNIX, SOCK_STREAM, 0, 0xc0000000L), -EFAULT},
		{"bind on a pipe", sbind(pipefd[0], &a, 4), -ENOTSOCK},
		{"bind on a closed descriptor", sbind(999, &a, 4), -EBADF},
		{"bind 129 bytes", sbind(dg, big, 129), -EINVAL},
		{"bind negative length", sbind(dg, big, -1), -EINVAL},
		{"bind family only part", sbind(dg, &a, 1), -EINVAL},
		{"bind wrong family", (a.sun_family = AF_INET, sbind(dg, &a, 16)), -EINVAL},
		{"bind name of 111 bytes", (big[0] = AF_UNIX, big[1] = 0, sbind(dg, big, 111)), -EINVAL},
		{"connect name of 111 bytes", sconnect(st, big, 111), -EINVAL},
		{"connect family only", sconnect(st, big, 2), -EINVAL},
		{"getpeername unconnected", speer(dg, &a, &one), -ENOTCONN},
		{"listen on datagrams", slisten(dg, 5), -EOPNOTSUPP},
		{"listen unbound", slisten(st, 5), -EINVAL},
		{"accept not listening", saccept(sv[0]), -EINVAL},
		{"accept on datagrams", saccept(dg), -EOPNOTSUPP},
		{"sendmsg 1025 elements", ssendmsg(sv[0], &too_many), -EMSGSIZE},
		{"sendmsg header unmapped", ssendmsg(sv[0], (struct msghdr *)0xc0000000L), -EFAULT},
		{"sendmsg negative control length", ssendmsg(sv[0], &neg_ctl), -ENOBUFS},
		{"control message under 12 bytes", r_short_cmsg, -EINVAL},
		{"control message past its buffer", r_long_cmsg, -EINVAL},
		{"unknown control message", r_bad_type, -EINVAL},
		{"control message of another level", r_other_level, 1},
		{"setsockopt negative length", ssetopt(sv[0], SOL_SOCKET, SO_SNDBUF, &one, -1), -EINVAL},
		{"setsockopt short length", ssetopt(sv[0], SOL_SOCKET, SO_SNDBUF, &one, 2), -EINVAL},
		{"setsockopt unmapped value", ssetopt(sv[0], SOL_SOCKET, SO_SNDBUF, (void *)0xc0000000L, 4), -EFAULT},
		{"setsockopt unknown option", ssetopt(sv[0], SOL_SOCKET, 99, &one, 4), -ENOPROTOOPT},
		{"setsockopt linger 4 bytes", ssetopt(sv[0], SOL_SOCKET, SO_LINGER, &ling, 4), -EINVAL},
		{"setsockopt huge length", ssetopt(sv[0], SOL_SOCKET, SO_SNDBUF, &one, 0x7fffffff), 0},
		{"setsockopt level 0", ssetopt(sv[0], 0, 1, &one, 4), -EOPNOTSUPP},
		{"getsockopt negative length", (one = -1, sgetopt(sv[0], SOL_SOCKET, SO_TYPE, big, &one)), -EINVAL},
		{"getsockopt unmapped length", sgetopt(sv[0], SOL_SOCKET, SO_TYPE, big, (int *)0xc0000000L), -EFAULT},
		{"getsockopt level 0", (one = 4, sgetopt(sv[0], 0, 1, big, &one)), -EOPNOTSUPP},
		{"shutdown how 3 shuts nothing", sshutdown(sv[0], 3), 0},
		{"send after shutdown how 3", ssend(sv[0], "z", 1), 1},
		{"recv on an unconnected stream", srecv(st, big, 1), -EINVAL},
		{"send on an unconnected stream", ssend(st, "x", 1), -ENOTCONN},
		{"sendto on a connected stream", ssendto(sv[0], "x", 1, 0, &a, 4), -EISCONN},
		{"out-of-band data", ssend(sv[0], "x", 1, MSG_OOB), -EOPNOTSUPP},
		{"lseek on a socket", sc(__NR_lseek, sv[0], 0, 0), -ESPIPE},
		{"pread on a socket", sc(__NR_pread64, sv[0], (long)big, 1, 0, 0), -ESPIPE},
		{"unknown ioctl", sc(__NR_ioctl, sv[0], 0x5401, 0), -EINVAL},
	};
	for (const row &r : rows)
		if (r.got != r.want)
			uprintf("  %s: %ld, not %ld\n", r.what, r.got, r.want);
	for (const row &r : rows)
		CHECK_EQ(r.got, r.want);

	// A name shorter than the caller's buffer is copied whole, a longer
	// one cut; the real length always comes back.
	struct sockaddr_un got;
	long alen = path_addr(&a, "/sk-getname");
	CHECK_EQ(sbind(dg, &a, alen), 0);
	int len = 4;
	umemset(&got, 0x55, sizeof(got));
	CHECK_EQ(sname(dg, &got, &len), 0);
	CHECK_EQ(len, alen);
	CHECK(umemcmp(&got, &a, 4) == 0 && got.sun_path[2] == 0x55);
	len = sizeof(got);
	CHECK_EQ(sname(sv[0], &got, &len), 0);
	CHECK_EQ(len, 2); // unbound
	// Opening a socket's node is refused.
	CHECK_EQ(sc(__NR_open, (long)"/sk-getname", O_RDWR), -ENXIO);
	CHECK_EQ(sc(__NR_unlink, (long)"/sk-getname"), 0);

	char b[8];
	CHECK_EQ(srecv(sv[1], b, sizeof(b)), 2); // the two one-byte sends above
	close_all(sv[0], sv[1], dg, st, pipefd[0], pipefd[1]);
}

// ---- stream sockets -----------------------------------------------------------------------

void test_stream(void)
{
	group("stream");
	struct sockaddr_un a;
	long alen = path_addr(&a, "/sk-stream");
	long srv = ssocket(AF_UNIX, SOCK_STREAM);
	CHECK_EQ(sbind(srv, &a, alen), 0);
	CHECK_EQ(slisten(srv, 1), 0);
	CHECK_EQ(sgetint(srv, SO_ACCEPTCONN), 1);

	// A backlog of one takes two waiting clients; the third finds it full.
	long cl[3];
	for (int i = 0; i < 3; i++) {
		cl[i] = ssocket(AF_UNIX, SOCK_STREAM);
		nonblock(cl[i]);
	}
	CHECK_EQ(sconnect(cl[0], &a, alen), 0);
	CHECK_EQ(sconnect(cl[1], &a, alen), 0);
	CHECK_EQ(sconnect(cl[2], &a, alen), -EAGAIN);
	int inq = -1;
	CHECK_EQ(sc(__NR_ioctl, srv, SIOCINQ, (long)&inq), -EINVAL);

	// The accepted socket knows its client; data flows both ways.
	struct sockaddr_un peer;
	int plen = sizeof(peer);
	long s0 = saccept(srv, &peer, &plen);
	CHECK(s0 >= 0);
	CHECK_EQ(plen, 2); // the client is unbound
	CHECK_EQ(sconnect(cl[0], &a, alen), -EISCONN);
	plen = sizeof(peer);
	CHECK_EQ(speer(cl[0], &peer, &plen), 0);
	CHECK_EQ(plen, alen);
	CHECK(umemcmp(peer.sun_path, "/sk-stream", 11) == 0);
	CHECK_EQ(swrite(cl[0], "hello", 5), 5);
	char b[64];
	CHECK_EQ(sc(__NR_ioctl, s0, SIOCINQ, (long)&inq), 0);
	CHECK_EQ(inq, 5);
	CHECK_EQ(sread(s0, b, sizeof(b)), 5);
	CHECK(umemcmp(b, "hello", 5) == 0);
	CHECK_EQ(ssend(s0, "back", 4), 4);
	CHECK_EQ(srecv(cl[0], b, 2, MSG_PEEK), 2);
	CHECK_EQ(srecv(cl[0], b, sizeof(b)), 4);
	nonblock(s0);
	CHECK_EQ(srecv(s0, b, 1), -EAGAIN);

	// The peer's shut send side reads as end of file; writing to a shut
	// peer is a broken pipe.
	CHECK_EQ(sshutdown(cl[0], SHUT_WR), 0);
	CHECK_EQ(srecv(s0, b, 1), 0);
	CHECK_EQ(ssend(cl[0], "x", 1, MSG_NOSIGNAL), -EPIPE);
	struct pollfd p = {(int)s0, POLLIN, 0};
	CHECK_EQ(sc(__NR_poll, (long)&p, 1, 0), 1);
	CHECK(p.revents & POLLIN);

	// Closing the listener resets the client still waiting to be accepted.
	sclose(srv);
	CHECK_EQ(srecv(cl[1], b, 1), -ECONNRESET);
	CHECK_EQ(srecv(cl[1], b, 1), 0);
	sclose(s0);
	// A closed peer with unread data resets, without it reads end of file.
	CHECK_EQ(srecv(cl[0], b, 1), 0);
	for (long fd : cl)
		sclose(fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/sk-stream"), 0);

	// Two senders' bytes never merge in one read: a child writes through
	// the same socket as its parent, with its own credentials.
	int sv[2];
	CHECK_EQ(spair(SOCK_STREAM, sv), 0);
	CHECK_EQ(swrite(sv[0], "aaaa", 4), 4);
	long pid = ufork();
	if (pid == 0)
		uexit(swrite(sv[0], "bbbb", 4) == 4 ? 0 : 1);
	int status;
	uwait(pid, &status);
	CHECK_EQ(swrite(sv[0], "cc", 2), 2);
	CHECK_EQ(sread(sv[1], b, sizeof(b)), 4);
	CHECK(umemcmp(b, "aaaa", 4) == 0);
	CHECK_EQ(sread(sv[1], b, sizeof(b)), 4);
	CHECK(umemcmp(b, "bbbb", 4) == 0);
	CHECK_EQ(sread(sv[1], b, sizeof(b)), 2);
	sclose(sv[0]);
	sclose(sv[1]);

	// A large write comes through whole, in buffers of at most 16128
	// bytes, to a reader in another process.
	static char chunk[65536];
	CHECK_EQ(spair(SOCK_STREAM, sv), 0);
	pid = ufork();
	if (pid == 0) {
		sclose(sv[0]);
		long total = 0, n;
		while ((n = sread(sv[1], chunk, sizeof(chunk))) > 0)
			total += n;
		uexit(total == 4 * 65536 ? 0 : 1);
	}
	sclose(sv[1]);
	for (int i = 0; i < 4; i++)
		CHECK_EQ(swrite(sv[0], chunk, sizeof(chunk)), (long)sizeof(chunk));
	sclose(sv[0]);
	uwait(pid, &status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	// SIGPIPE comes with a broken pipe unless the flag says no.
	CHECK_EQ(spair(SOCK_STREAM, sv), 0);
	sclose(sv[1]);
	CHECK_EQ(ssend(sv[0], "x", 1, MSG_NOSIGNAL), -EPIPE);
	CHECK_EQ(drain_signals(1ULL << (SIGPIPE - 1)), 0);
	u64 pipe_set = 1ULL << (SIGPIPE - 1);
	sc(__NR_rt_sigprocmask, 0, (long)&pipe_set, 0, 8);
	CHECK_EQ(ssend(sv[0], "x", 1), -EPIPE);
	CHECK_EQ(drain_signals(pipe_set), 1);
	sc(__NR_rt_sigprocmask, 1, (long)&pipe_set, 0, 8);
	sclose(sv[0]);
}

// A poller waiting for room is woken when the peer's reads free it, for
// the stream poll and the datagram one.
void test_room(void)
{
	group("room");
	static char big[30000];
	const long types[] = {SOCK_STREAM, SOCK_DGRAM};
	for (long type : types) {
		int sv[2];
		CHECK_EQ(spair(type, sv), 0);
		// Filled until poll finds no room (no send fails, which would mark
		// the socket itself).
		long queued = 0, n = 0;
		struct pollfd p = {sv[0], POLLOUT, 0};
		while (sc(__NR_poll, (long)&p, 1, 0) == 1 && (n = ssend(sv[0], big, sizeof(big))) > 0)
			queued += n;
		CHECK(queued > 0 && n > 0);
		long pid = ufork();
		if (pid == 0) {
			utimespec ts = {0, 100000000};
			sc(__NR_nanosleep, (long)&ts, 0);
			while (queued > 0 && (n = srecv(sv[1], big, sizeof(big))) > 0)
				queued -= n;
			uexit(0);
		}
		// Woken by the reads, not by the timeout's last look.
		struct timeval t0, t1;
		sc(__NR_gettimeofday, (long)&t0, 0);
		CHECK_EQ(sc(__NR_poll, (long)&p, 1, 3000), 1);
		sc(__NR_gettimeofday, (long)&t1, 0);
		CHECK(p.revents & POLLOUT);
		CHECK((t1.sec - t0.sec) * 1000 + (t1.usec - t0.usec) / 1000 < 2000);
		uwait(pid, nullptr);
		close_all(sv[0], sv[1]);
	}
}

// ---- datagram and sequenced-packet sockets ------------------------------------------------

void test_dgram(void)
{
	group("datagram");
	struct sockaddr_un ra, ta;
	long ralen = abstract_addr(&ra, "sk-dgram-r");
	long talen = abstract_addr(&ta, "sk-dgram-t");
	long r = ssocket(AF_UNIX, SOCK_DGRAM), s = ssocket(AF_UNIX, SOCK_DGRAM), t = ssocket(AF_UNIX, SOCK_DGRAM);
	CHECK_EQ(sbind(r, &ra, ralen), 0);
	CHECK_EQ(sbind(t, &ta, talen), 0);
	nonblock(s);

	// A receiver that reads nothing takes max_dgram_qlen + 1 datagrams
	// from a sender that is not its peer.
	char uqlen[8];
	CHECK(uslurp(PROC "/sys/net/unix/max_dgram_qlen", uqlen, sizeof(uqlen)) > 0);
	CHECK(umemcmp(uqlen, "10\n", 3) == 0);
	int sent = 0;
	while (ssendto(s, "d", 1, 0, &ra, ralen) == 1 && sent < 100)
		sent++;
	CHECK_EQ(sent, 11);
	CHECK_EQ(ssendto(s, "d", 1, 0, &ra, ralen), -EAGAIN);
	char b[64];
	CHECK_EQ(srecv(r, b, sizeof(b)), 1);
	CHECK_EQ(ssendto(s, "d", 1, 0, &ra, ralen), 1);
	for (int i = 0; i < 11; i++)
		CHECK_EQ(srecv(r, b, sizeof(b), MSG_DONTWAIT), 1);
	CHECK_EQ(srecv(r, b, sizeof(b), MSG_DONTWAIT), -EAGAIN);

	// Connected peers are never held back by the queue length.
	int sv[2];
	CHECK_EQ(spair(SOCK_DGRAM, sv), 0);
	for (int i = 0; i < 20; i++)
		CHECK_EQ(ssend(sv[0], "p", 1, MSG_DONTWAIT), 1);

	// A datagram is read whole or cut with the truncation flag; a peek
	// leaves it queued.
	CHECK_EQ(ssendto(s, "datagram", 8, 0, &ra, ralen), 8);
	CHECK_EQ(srecv(r, b, 4, MSG_PEEK), 4);
	struct msghdr msg = {};
	struct iovec iov = {b, 4};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	CHECK_EQ(srecvmsg(r, &msg), 4);
	CHECK(msg.msg_flags & MSG_TRUNC);
	CHECK(umemcmp(b, "data", 4) == 0);

	// The sender's name comes with its datagram: none for an unbound one.
	struct sockaddr_un from;
	int flen = sizeof(from);
	CHECK_EQ(ssendto(t, "x", 1, 0, &ra, ralen), 1);
	CHECK_EQ(srecvfrom(r, b, sizeof(b), 0, &from, &flen), 1);
	CHECK_EQ(flen, talen);
	CHECK(umemcmp(&from, &ta, (unsigned long)talen) == 0);
	CHECK_EQ(ssendto(s, "x", 1, 0, &ra, ralen), 1);
	flen = sizeof(from);
	CHECK_EQ(srecvfrom(r, b, sizeof(b), 0, &from, &flen), 1);
	CHECK_EQ(flen, 0);

	// A receiver connected to a third socket refuses others.
	CHECK_EQ(sconnect(r, &ta, talen), 0);
	CHECK_EQ(ssendto(s, "x", 1, 0, &ra, ralen), -EPERM);
	CHECK_EQ(ssendto(t, "x", 1, 0, &ra, ralen), 1);
	CHECK_EQ(sconnect(s, &ra, ralen), -EPERM);
	struct sockaddr unspec = {AF_UNSPEC, {}};
	CHECK_EQ(sconnect(r, &unspec, sizeof(unspec)), 0);
	CHECK_EQ(ssendto(s, "x", 1, 0, &ra, ralen), 1);
	CHECK_EQ(ssend(s, "x", 1), -ENOTCONN);

	// A datagram longer than the send limit less 32 is refused.
	int sndbuf = sgetint(s, SO_SNDBUF);
	static char huge[300000];
	CHECK_EQ(ssendto(s, huge, sndbuf - 31, 0, &ra, ralen), -EMSGSIZE);

	// Sequenced packets keep their boundaries on a connection.
	int sq[2];
	CHECK_EQ(spair(SOCK_SEQPACKET, sq), 0);
	CHECK_EQ(ssend(sq[0], "one", 3), 3);
	CHECK_EQ(ssend(sq[0], "two!", 4), 4);
	CHECK_EQ(srecv(sq[1], b, sizeof(b)), 3);
	CHECK_EQ(srecv(sq[1], b, sizeof(b)), 4);
	CHECK_EQ(sshutdown(sq[0], SHUT_WR), 0);
	CHECK_EQ(srecv(sq[1], b, sizeof(b), MSG_DONTWAIT), 0);
	long unconn = ssocket(AF_UNIX, SOCK_SEQPACKET);
	CHECK_EQ(ssend(unconn, "x", 1), -ENOTCONN);
	CHECK_EQ(srecv(unconn, b, 1), -ENOTCONN);

	close_all(r, s, t, sv[0], sv[1], sq[0], sq[1], unconn);
}

// ---- names --------------------------------------------------------------------------------

long proc_line_for(long ino, char *line, long size)
{
	if (uslurp(PROC "/net/unix", procbuf, sizeof(procbuf)) <= 0)
		return -1;
	char want[16];
	int n = 0;
	char tmp[16];
	do
		tmp[n++] = (char)('0' + ino % 10);
	while (ino /= 10);
	for (int i = 0; i < n; i++)
		want[i] = tmp[n - 1 - i];
	want[n] = 0;
	for (char *p = procbuf; *p;) {
		char *end = p;
		while (*end && *end != '\n')
			end++;
		// The inode column ends before the name (or the line).
		for (char *q = p; q + n <= end; q++)
			if (q[-1] == ' ' && !umemcmp(q, want, (unsigned long)n) && (q + n == end || q[n] == ' ')) {
				long len = end - p < size - 1 ? end - p : size - 1;
				umemcpy(line, p, (unsigned long)len);
				line[len] = 0;
				return len;
			}
		p = *end ? end + 1 : end;
	}
	return 0;
}

long ino_of(long fd)
{
	struct stat64_rec st;
	return sc(__NR_fstat64, fd, (long)&st) ? -1 : (long)st.st_ino;
}

void test_names(void)
{
	group("names");
	struct sockaddr_un a;
	long alen = path_addr(&a, "/sk-name");
	long s1 = ssocket(AF_UNIX, SOCK_DGRAM), s2 = ssocket(AF_UNIX, SOCK_DGRAM), s3 = ssocket(AF_UNIX, SOCK_STREAM);
	CHECK_EQ(sbind(s1, &a, alen), 0);
	CHECK_EQ(sbind(s2, &a, alen), -EADDRINUSE);
	CHECK_EQ(sbind(s1, &a, alen), -EINVAL); // bound already
	struct stat64_rec st;
	CHECK_EQ(sc(__NR_stat64, (long)"/sk-name", (long)&st), 0);
	CHECK_EQ(st.st_mode & 0170000, 0140000u);
	// A stream connect to a datagram name has the wrong type; a name that
	// is no socket refuses, one that does not exist is not found.
	CHECK_EQ(sconnect(s3, &a, alen), -EPROTOTYPE);
	long f = sc(__NR_open, (long)"/sk-plain", O_CREAT | O_WRONLY, 0644);
	sclose(f);
	struct sockaddr_un b;
	long blen = path_addr(&b, "/sk-plain");
	CHECK_EQ(sconnect(s3, &b, blen), -ECONNREFUSED);
	blen = path_addr(&b, "/sk-nowhere/x");
	CHECK_EQ(sconnect(s3, &b, blen), -ENOENT);
	CHECK_EQ(sbind(s2, &b, blen), -ENOENT);
	sc(__NR_unlink, (long)"/sk-plain");

	// An abstract name is taken per type.
	long alen2 = abstract_addr(&a, "sk-abs");
	CHECK_EQ(sbind(s2, &a, alen2), 0);
	long s4 = ssocket(AF_UNIX, SOCK_DGRAM);
	CHECK_EQ(sbind(s4, &a, alen2), -EADDRINUSE);
	CHECK_EQ(sbind(s3, &a, alen2), 0);
	CHECK(sc(__NR_stat64, (long)"sk-abs", (long)&st) < 0);

	// Autobind: a zero byte and five hexadecimal digits, listed with an
	// at-sign.
	CHECK_EQ(sbind(s4, &a, 2), 0);
	struct sockaddr_un got;
	int glen = sizeof(got);
	CHECK_EQ(sname(s4, &got, &glen), 0);
	CHECK_EQ(glen, 8);
	CHECK_EQ(got.sun_path[0], 0);
	char line[160];
	CHECK(proc_line_for(ino_of(s4), line, sizeof(line)) > 0);
	char want[8] = "@";
	umemcpy(want + 1, got.sun_path + 1, 5);
	want[6] = 0;
	CHECK(ucontains(line, want));
	// The header, then "address: refcount protocol flags type state inode".
	CHECK(uslurp(PROC "/net/unix", procbuf, sizeof(procbuf)) > 0);
	CHECK(umemcmp(procbuf, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56) == 0);
	CHECK(proc_line_for(ino_of(s1), line, sizeof(line)) > 0);
	CHECK(ucontains(line, " /sk-name"));
	CHECK(ucontains(line, ": 00000002 00000000 00000000 0002 01 "));

	// Kernel addresses are the host administrator's: others read zeros.
	CHECK(umemcmp(line, "00000000:", 9) != 0);
	long pid = ufork();
	if (pid == 0) {
		drop_capability(21);
		if (uslurp(PROC "/net/unix", procbuf, sizeof(procbuf)) <= 0)
			uexit(2);
		long lines = 0, zeroed = 0;
		for (char *p = procbuf; *p; p++)
			if (p == procbuf || p[-1] == '\n') {
				lines++;
				zeroed += !umemcmp(p, "00000000: ", 10);
			}
		uexit(lines > 1 && zeroed == lines - 1 ? 0 : 1);
	}
	int status;
	uwait(pid, &status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	// Passing credentials binds on connect.
	long s5 = ssocket(AF_UNIX, SOCK_DGRAM);
	CHECK_EQ(ssetint(s5, SO_PASSCRED, 1), 0);
	CHECK_EQ(sconnect(s5, &a, alen2), 0);
	glen = sizeof(got);
	CHECK_EQ(sname(s5, &got, &glen), 0);
	CHECK_EQ(glen, 8);

	close_all(s1, s2, s3, s4, s5);
	sc(__NR_unlink, (long)"/sk-name");
}

// While one process autobinds past a run of names in use, another keeps
// taking the table lock: it must never find the lock held by a process
// that gave the processor up.
void test_autobind_yield(void)
{
	group("autobind");
	long probe = ssocket(AF_UNIX, SOCK_DGRAM);
	CHECK_EQ(sbind(probe, "\1", 2), 0);
	struct sockaddr_un got;
	int glen = sizeof(got);
	CHECK_EQ(sname(probe, &got, &glen), 0);
	unsigned long next = 0;
	for (int i = 1; i <= 5; i++) {
		char c = got.sun_path[i];
		next = next * 16 + (unsigned long)(c <= '9' ? c - '0' : c - 'a' + 10);
	}
	// Hold the next 300 names (a counter value with a low byte of zero
	// among them) for datagram sockets.
	static long held[300];
	for (int i = 0; i < 300; i++) {
		unsigned long v = (next + 1 + (unsigned long)i) & 0xFFFFF;
		struct sockaddr_un a = {AF_UNIX, {}};
		for (int d = 5; d >= 1; d--, v >>= 4)
			a.sun_path[d] = "0123456789abcdef"[v & 15];
		held[i] = ssocket(AF_UNIX, SOCK_DGRAM);
		CHECK_EQ(sbind(held[i], &a, 8), 0);
	}
	long pid = ufork();
	if (pid == 0) {
		struct sockaddr_un a;
		long alen = abstract_addr(&a, "sk-spin");
		for (int i = 0; i < 2000; i++) {
			long s = ssocket(AF_UNIX, SOCK_STREAM);
			sbind(s, &a, alen);
			sclose(s);
		}
		uexit(0);
	}
	long s = ssocket(AF_UNIX, SOCK_DGRAM);
	CHECK_EQ(sbind(s, "\1", 2), 0);
	glen = sizeof(got);
	CHECK_EQ(sname(s, &got, &glen), 0);
	int status;
	uwait(pid, &status);
	CHECK(WIFEXITED(status));
	sclose(s);
	sclose(probe);
	for (long fd : held)
		sclose(fd);
}

// ---- passed descriptors and credentials ---------------------------------------------------

void test_rights(void)
{
	group("rights");
	int sv[2];
	CHECK_EQ(spair(SOCK_DGRAM, sv), 0);
	int p[2];
	CHECK_EQ(sc(__NR_pipe, (long)p), 0);

	// 255 descriptors go in one message, 256 do not; a closed one or a
	// negative one is refused; none at all passes nothing.
	static int fds[256], got[256];
	for (int &fd : fds)
		fd = p[0];
	CHECK_EQ(send_fds(sv[0], fds, 256), -EINVAL);
	fds[3] = 999;
	CHECK_EQ(send_fds(sv[0], fds, 10), -EBADF);
	fds[3] = -1;
	CHECK_EQ(send_fds(sv[0], fds, 10), -EBADF);
	fds[3] = p[0];
	CHECK_EQ(send_fds(sv[0], fds, 0), 1);
	CHECK_EQ(recv_fds(sv[1], got, 4), 0);
	CHECK_EQ(send_fds(sv[0], fds, 255), 1);
	CHECK_EQ(recv_fds(sv[1], got, 255), 255);
	char b[8];
	CHECK_EQ(swrite(p[1], "255", 3), 3);
	CHECK_EQ(sread(got[254], b, sizeof(b)), 3);
	for (int i = 0; i < 255; i++)
		sclose(got[i]);

	// Room for 2 of 3: two are installed, the flag says the rest was
	// cut, and the third (the only other reader of a pipe) is closed
	// with the message.
	int q[2];
	CHECK_EQ(sc(__NR_pipe, (long)q), 0);
	int three[3] = {q[1], q[1], q[0]};
	CHECK_EQ(send_fds(sv[0], three, 3), 1);
	sclose(q[0]);
	unsigned flags = 0;
	CHECK_EQ(recv_fds(sv[1], got, 2, &flags), 2);
	CHECK(flags & MSG_CTRUNC);
	sclose(got[0]);
	sclose(got[1]);
	u64 pipe_set = 1ULL << (SIGPIPE - 1);
	sc(__NR_rt_sigprocmask, 0, (long)&pipe_set, 0, 8);
	CHECK_EQ(swrite(q[1], "x", 1), -EPIPE);
	drain_signals(pipe_set);
	sc(__NR_rt_sigprocmask, 1, (long)&pipe_set, 0, 8);
	sclose(q[1]);

	// A passed pipe end works in the receiver; close-on-exec when asked.
	CHECK_EQ(send_fds(sv[0], &p[1], 1), 1);
	CHECK_EQ(recv_fds(sv[1], got, 1, nullptr, MSG_CMSG_CLOEXEC), 1);
	CHECK_EQ(sc(__NR_fcntl, got[0], F_GETFD), 1);
	CHECK_EQ(swrite(got[0], "via", 3), 3);
	CHECK_EQ(sread(p[0], b, sizeof(b)), 3);
	sclose(got[0]);

	// Without a control buffer only the truncation flag tells.
	CHECK_EQ(send_fds(sv[0], &p[1], 1), 1);
	struct msghdr msg = {};
	struct iovec iov = {b, 1};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	CHECK_EQ(srecvmsg(sv[1], &msg), 1);
	CHECK(msg.msg_flags & MSG_CTRUNC);

	// On a stream, files end a read: the next bytes wait for the next.
	int ss[2];
	CHECK_EQ(spair(SOCK_STREAM, ss), 0);
	CHECK_EQ(send_fds(ss[0], &p[0], 1), 1);
	CHECK_EQ(swrite(ss[0], "yz", 2), 2);
	CHECK_EQ(recv_fds(ss[1], got, 1), 1);
	sclose(got[0]);
	CHECK_EQ(sread(ss[1], b, sizeof(b)), 2);

	close_all(sv[0], sv[1], ss[0], ss[1], p[0], p[1]);
}

long send_creds(long fd, const struct ucred *cr, size_t len)
{
	cred_msg m;
	m.init(sizeof(m.ctl), 'c');
	struct cmsghdr *c = m.first();
	c->cmsg_len = CMSG_LEN(len);
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_CREDENTIALS;
	umemcpy(CMSG_DATA(c), cr, sizeof(*cr));
	return ssendmsg(fd, &m.msg);
}

// The credentials that came with the next message, or pid 0.
struct ucred recv_creds(long fd)
{
	cred_msg m;
	m.init(sizeof(m.ctl));
	struct ucred cr = {0, 0, 0};
	struct cmsghdr *c = m.first();
	if (srecvmsg(fd, &m.msg) == 1 && c->cmsg_type == SCM_CREDENTIALS)
		umemcpy(&cr, CMSG_DATA(c), sizeof(cr));
	return cr;
}

int creds_child(void *arg)
{
	int fd = *(int *)arg;
	// Without the environment-administrator capability another process's
	// id is refused; its own is taken.
	if (drop_capability(30))
		return 10;
	struct ucred other = {1, 0, 0};
	if (send_creds(fd, &other, sizeof(other)) != -EPERM)
		return 11;
	struct ucred own = {(u32)getpid_(), 0, 0};
	return send_creds(fd, &own, sizeof(own)) == 1 ? 0 : 12;
}

void test_creds(void)
{
	group("credentials");
	int sv[2];
	CHECK_EQ(spair(SOCK_DGRAM, sv), 0);
	CHECK_EQ(ssetint(sv[1], SO_PASSCRED, 1), 0);
	CHECK_EQ(sgetint(sv[1], SO_PASSCRED), 1);
	CHECK_EQ(ssend(sv[0], "x", 1), 1);
	struct ucred cr = recv_creds(sv[1]);
	CHECK_EQ(cr.pid, getpid_());
	CHECK_EQ(cr.uid, 0);

	struct ucred bad = {(u32)getpid_(), 0, 0};
	CHECK_EQ(send_creds(sv[0], &bad, 8), -EINVAL);
	struct ucred init = {1, 0, 0};
	CHECK_EQ(send_creds(sv[0], &init, sizeof(init)), 1); // with capability 30
	CHECK_EQ(recv_creds(sv[1]).pid, 1);
	int status = run_child(creds_child, &sv[0]);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(recv_creds(sv[1]).pid > 1);

	// SO_PEERCRED: the pair's creator; a short buffer takes the pid only.
	struct ucred peer;
	int plen = sizeof(peer);
	CHECK_EQ(sgetopt(sv[0], SOL_SOCKET, SO_PEERCRED, &peer, &plen), 0);
	CHECK_EQ(plen, 12);
	CHECK_EQ(peer.pid, getpid_());
	umemset(&peer, 0, sizeof(peer));
	plen = 4;
	CHECK_EQ(sgetopt(sv[0], SOL_SOCKET, SO_PEERCRED, &peer, &plen), 0);
	CHECK_EQ(plen, 4);
	CHECK(peer.pid == (u32)getpid_() && peer.uid == 0 && peer.gid == 0);
	sclose(sv[0]);
	sclose(sv[1]);
}

// ---- options and filters ------------------------------------------------------------------

void test_options(void)
{
	group("options");
	int sv[2];
	CHECK_EQ(spair(SOCK_STREAM, sv), 0);
	long s = sv[0];
	CHECK_EQ(sgetint(s, SO_TYPE), SOCK_STREAM);
	CHECK_EQ(ssetint(s, SO_SNDBUF, 1), 0);
	CHECK_EQ(sgetint(s, SO_SNDBUF), 2048);
	CHECK_EQ(ssetint(s, SO_RCVBUF, 1), 0);
	CHECK_EQ(sgetint(s, SO_RCVBUF), 256);
	char rmax[16];
	CHECK(uslurp(PROC "/sys/net/core/rmem_max", rmax, sizeof(rmax)) > 0);
	long rm = 0;
	for (const char *p = rmax; *p >= '0' && *p <= '9'; p++)
		rm = rm * 10 + (*p - '0');
	CHECK_EQ(ssetint(s, SO_RCVBUF, 0x7fffffff), 0);
	CHECK_EQ(sgetint(s, SO_RCVBUF), 2 * rm);
	CHECK_EQ(ssetint(s, SO_SNDBUF, -1), 0); // unsigned: clamped
	CHECK(sgetint(s, SO_SNDBUF) > 2048);
	CHECK_EQ(ssetint(s, SO_PRIORITY, 6), 0);
	CHECK_EQ(sgetint(s, SO_PRIORITY), 6);
	CHECK_EQ(ssetint(s, SO_REUSEADDR, 5), 0);
	CHECK_EQ(sgetint(s, SO_REUSEADDR), 1);
	CHECK_EQ(ssetint(s, SO_KEEPALIVE, 1), 0);
	CHECK_EQ(sgetint(s, SO_KEEPALIVE), 1);
	CHECK_EQ(ssetint(s, SO_RCVLOWAT, 0), 0);
	CHECK_EQ(sgetint(s, SO_RCVLOWAT), 1);
	CHECK_EQ(ssetint(s, SO_RCVLOWAT, -5), 0);
	CHECK_EQ(sgetint(s, SO_RCVLOWAT), 0x7fffffff);
	CHECK_EQ(sgetint(s, SO_SNDLOWAT), 1);
	CHECK_EQ(sgetint(s, SO_ERROR), 0);
	CHECK_EQ(sgetint(s, SO_ACCEPTCONN), 0);
	CHECK_EQ(ssetint(s, SO_TIMESTAMP, 1), 0);
	CHECK_EQ(sgetint(s, SO_TIMESTAMP), 1);
	CHECK_EQ(ssetint(s, SO_TIMESTAMPNS, 1), 0);
	CHECK_EQ(sgetint(s, SO_TIMESTAMP), 0);
	CHECK_EQ(sgetint(s, SO_TIMESTAMPNS), 1);
	CHECK_EQ(ssetint(s, SO_BINDTODEVICE, 0), 0); // an empty name: any device
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_BINDTODEVICE, "nodev0", 7), -ENODEV);

	struct linger l = {1, 7}, lr;
	int len = sizeof(lr);
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof(l)), 0);
	CHECK_EQ(sgetopt(s, SOL_SOCKET, SO_LINGER, &lr, &len), 0);
	CHECK(len == 8 && lr.l_onoff == 1 && lr.l_linger == 7);

	// Time-outs round to whole ticks; microseconds out of range are
	// refused; a negative time-out is none; {0, 0} is forever.
	struct timeval tv = {2, 500001}, tr;
	len = sizeof(tr);
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
	CHECK_EQ(sgetopt(s, SOL_SOCKET, SO_RCVTIMEO, &tr, &len), 0);
	CHECK(tr.sec == 2 && tr.usec == 501000);
	tv = {0, 1000000};
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)), -EDOM);
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, 4), -EINVAL);
	tv = {-1, 0};
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)), 0);
	tv = {0, 0};
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
	CHECK_EQ(sgetopt(s, SOL_SOCKET, SO_RCVTIMEO, &tr, &len), 0);
	CHECK(tr.sec == 0 && tr.usec == 0);
	// A time-out ends a blocking read.
	tv = {0, 20000};
	CHECK_EQ(ssetopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
	char b[4];
	CHECK_EQ(srecv(sv[1], b, 1), -EAGAIN);

	// The peer name option needs room for the whole name.
	struct sockaddr_un pn;
	len = 3;
	CHECK_EQ(sgetopt(s, SOL_SOCKET, SO_PEERNAME, &pn, &len), -EINVAL);
	len = 2;
	CHECK_EQ(sgetopt(s, SOL_SOCKET, SO_PEERNAME, &pn, &len), 0);
	long lone = ssocket(AF_UNIX, SOCK_STREAM);
	CHECK_EQ(sgetopt(lone, SOL_SOCKET, SO_PEERNAME, &pn, &len), -ENOTCONN);

	// A process without network administration keeps to priorities 0..6
	// and cannot force buffer sizes or switch debugging on.
	long pid = ufork();
	if (pid == 0) {
		drop_capability(12);
		bool ok = ssetint(s, SO_PRIORITY, 7) == -EPERM && ssetint(s, SO_PRIORITY, 6) == 0 &&
			  ssetint(s, SO_SNDBUFFORCE, 1000000) == -EPERM && ssetint(s, SO_DEBUG, 1) == -EACCES &&
			  ssetint(s, SO_DEBUG, 0) == 0 && ssetint(s, SO_BINDTODEVICE, 0) == 0;
		drop_capability(13);
		ok = ok && ssetint(s, SO_BINDTODEVICE, 0) == -EPERM;
		uexit(ok ? 0 : 1);
	}
	int status;
	uwait(pid, &status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(ssetint(s, SO_SNDBUFFORCE, 1000000), 0);
	CHECK_EQ(sgetint(s, SO_SNDBUF), 2000000);

	// Filters: a program descriptor of 8 bytes, checked when attached.
	static struct sock_filter prog[4097];
	struct sock_fprog fp = {1, prog};
	prog[0] = {6, 0, 0, 0xffff}; // return 65535
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_DETACH_FILTER, &fp, 4), -ENOENT);
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &fp, 4), -EINVAL);
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof(fp)), 0);
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_DETACH_FILTER, &fp, 4), 0);
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_DETACH_FILTER, &fp, 4), -ENOENT);
	struct sock_fprog none = {1, nullptr};
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &none, sizeof(none)), -EINVAL);
	fp.len = 0;
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof(fp)), -EINVAL);
	struct sock_filter bad[][2] = {
		{{0x15, 5, 0, 1}, {6, 0, 0, 1}}, // a conditional jump out of the program
		{{5, 0, 0, 1}, {6, 0, 0, 1}},	 // an unconditional one
		{{0x34, 0, 0, 0}, {6, 0, 0, 1}}, // division by a constant 0
		{{6, 0, 0, 1}, {0, 0, 0, 1}},	 // no return at the end
		{{0x60, 0, 0, 16}, {6, 0, 0, 1}}, // scratch word 16
		{{0xff, 0, 0, 0}, {6, 0, 0, 1}}, // no such instruction
	};
	for (auto &b2 : bad) {
		struct sock_fprog bp = {2, b2};
		CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &bp, sizeof(bp)), -EINVAL);
	}
	// 4097 instructions exceed the option memory, and the checker once the
	// memory allows them.
	for (auto &i : prog)
		i = {6, 0, 0, 1};
	fp = {4097, prog};
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof(fp)), -ENOMEM);
	long fd = sc(__NR_open, (long)PROC "/sys/net/core/optmem_max", O_WRONLY);
	CHECK_EQ(swrite(fd, "65536\n", 6), 6);
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof(fp)), -EINVAL);
	fp.len = 4096;
	CHECK_EQ(ssetopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof(fp)), 0);
	CHECK_EQ(swrite(fd, "10240\n", 6), 6);
	sclose(fd);
	sclose(lone);
	sclose(sv[0]);
	sclose(sv[1]);
}

// ---- the collector ------------------------------------------------------------------------

void test_collector(void)
{
	group("collector");
	long before = unix_sockets();
	// A socket sent over itself: its only reference is a message in its
	// own queue.
	int sv[2];
	CHECK_EQ(spair(SOCK_STREAM, sv), 0);
	CHECK_EQ(send_fds(sv[0], &sv[1], 1), 1);
	sclose(sv[0]);
	sclose(sv[1]);
	// Two pairs, each carrying an end of the other.
	int a[2], b[2];
	CHECK_EQ(spair(SOCK_STREAM, a), 0);
	CHECK_EQ(spair(SOCK_DGRAM, b), 0);
	CHECK_EQ(send_fds(a[0], &b[1], 1), 1);
	CHECK_EQ(send_fds(b[0], &a[1], 1), 1);
	close_all(a[0], a[1], b[0], b[1]);
	// A listener whose waiting connection carries the listener itself.
	struct sockaddr_un la;
	long lalen = abstract_addr(&la, "sk-gc-listen");
	long l = ssocket(AF_UNIX, SOCK_STREAM);
	CHECK_EQ(sbind(l, &la, lalen), 0);
	CHECK_EQ(slisten(l, 5), 0);
	long c = ssocket(AF_UNIX, SOCK_STREAM);
	CHECK_EQ(sconnect(c, &la, lalen), 0);
	int lfd = (int)l;
	CHECK_EQ(send_fds(c, &lfd, 1), 1);
	sclose(l);
	sclose(c);
	// The next release collects all of them.
	long trigger = ssocket(AF_UNIX, SOCK_DGRAM);
	sclose(trigger);
	CHECK_EQ(unix_sockets(), before);

	// A socket sent and still open elsewhere survives, and so does one
	// that only a message on a socket with a descriptor reaches.
	int p[2], q[2];
	CHECK_EQ(spair(SOCK_DGRAM, p), 0);
	CHECK_EQ(spair(SOCK_DGRAM, q), 0);
	CHECK_EQ(send_fds(p[0], &q[0], 1), 1); // q[0] keeps its descriptor
	CHECK_EQ(send_fds(p[0], &q[1], 1), 1);
	sclose(q[1]); // now only p[1]'s queue reaches it
	trigger = ssocket(AF_UNIX, SOCK_DGRAM);
	sclose(trigger);
	int got[2] = {-1, -1};
	CHECK_EQ(recv_fds(p[1], &got[0], 1), 1);
	CHECK_EQ(recv_fds(p[1], &got[1], 1), 1);
	CHECK_EQ(ssend(got[1], "alive", 5), 5);
	char buf[8];
	CHECK_EQ(srecv(q[0], buf, sizeof(buf), MSG_DONTWAIT), 5);
	CHECK_EQ(srecv(got[0], buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
	close_all(p[0], p[1], q[0], got[0], got[1]);
	CHECK_EQ(unix_sockets(), before);

	// A cycle a live socket also reaches survives a collection with its
	// counts whole, and is collected once that socket goes.
	int r[2], s[2], t[2];
	CHECK_EQ(spair(SOCK_DGRAM, r), 0);
	CHECK_EQ(spair(SOCK_DGRAM, s), 0);
	CHECK_EQ(spair(SOCK_DGRAM, t), 0);
	CHECK_EQ(send_fds(r[0], &s[1], 1), 1);
	CHECK_EQ(send_fds(s[0], &r[1], 1), 1);
	CHECK_EQ(send_fds(t[0], &r[1], 1), 1);
	close_all(r[0], r[1], s[0], s[1]);
	trigger = ssocket(AF_UNIX, SOCK_DGRAM);
	sclose(trigger);
	CHECK_EQ(unix_sockets(), before + 4);
	close_all(t[0], t[1]);
	CHECK_EQ(unix_sockets(), before);
}

// ---- edges of the main paths, as one table ------------------------------------------------

// Without the set-uid and set-gid capabilities another user or group is
// refused in presented credentials.
int foreign_ids_child(void *arg)
{
	int fd = *(int *)arg;
	if (drop_capability(7) || drop_capability(6))
		return 10;
	struct ucred user = {(u32)getpid_(), 5, 0}, grp = {(u32)getpid_(), 0, 5};
	if (send_creds(fd, &user, sizeof(user)) != -EPERM)
		return 11;
	return send_creds(fd, &grp, sizeof(grp)) == -EPERM ? 0 : 12;
}

void test_edges(void)
{
	group("edges");
	char b[16];
	struct row {
		const char *what;
		long got;
		long want;
	};

	// A datagram receiver shut for reading is a broken pipe to senders.
	struct sockaddr_un ra, aa, ba, ca;
	long ralen = abstract_addr(&ra, "sk-edge-r");
	long r = ssocket(AF_UNIX, SOCK_DGRAM), s = ssocket(AF_UNIX, SOCK_DGRAM);
	sbind(r, &ra, ralen);
	sshutdown(r, SHUT_RD);
	long shut_rd_dgram = ssendto(s, "x", 1, MSG_NOSIGNAL, &ra, ralen);

	// Two datagram sockets connected to each other: one moving to a third
	// loses what the other sent it, and the other learns of the loss.
	long aal = abstract_addr(&aa, "sk-edge-a"), bal = abstract_addr(&ba, "sk-edge-b");
	long cal = abstract_addr(&ca, "sk-edge-c");
	long A = ssocket(AF_UNIX, SOCK_DGRAM), B = ssocket(AF_UNIX, SOCK_DGRAM), C = ssocket(AF_UNIX, SOCK_DGRAM);
	sbind(A, &aa, aal);
	sbind(B, &ba, bal);
	sbind(C, &ca, cal);
	sconnect(A, &ba, bal);
	sconnect(B, &aa, aal);
	ssend(B, "q", 1);
	long reconnect = sconnect(A, &ca, cal);
	long purged = srecv(A, b, 1, MSG_DONTWAIT);
	long reset = srecv(B, b, 1, MSG_DONTWAIT);

	// Foreign ids; a peeked descriptor is installed, and again when read;
	// credentials with no room for them only set the truncation flag.
	int sv[2], p[2];
	spair(SOCK_DGRAM, sv);
	int status = run_child(foreign_ids_child, &sv[0]);
	long foreign = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	sc(__NR_pipe, (long)p);
	send_fds(sv[0], &p[0], 1);
	int got[2] = {-1, -1};
	long peeked = recv_fds(sv[1], &got[0], 1, nullptr, MSG_PEEK);
	long taken = recv_fds(sv[1], &got[1], 1);
	long two_fds = got[0] >= 0 && got[1] >= 0 && got[0] != got[1];
	close_all(got[0], got[1]);
	ssetint(sv[1], SO_PASSCRED, 1);
	ssend(sv[0], "c", 1);
	cred_msg m;
	m.init(11);
	long no_room = srecvmsg(sv[1], &m.msg);
	long ctrunc = m.msg.msg_flags & MSG_CTRUNC, ctl_len = (long)m.msg.msg_controllen;

	// 200 and 56 descriptors in two rights messages exceed one list.
	static int fds[256];
	for (int &fd : fds)
		fd = p[0];
	rights_msg rm;
	rm.init(CMSG_SPACE(200 * sizeof(int)) + CMSG_SPACE(56 * sizeof(int)), 'z');
	struct cmsghdr *c = rm.first();
	const int counts[] = {200, 56};
	for (int n : counts) {
		c->cmsg_len = CMSG_LEN(n * sizeof(int));
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		umemcpy(CMSG_DATA(c), fds, n * sizeof(int));
		c = (struct cmsghdr *)((char *)c + CMSG_SPACE(n * sizeof(int)));
	}
	long over_two = ssendmsg(sv[0], &rm.msg);

	// The longest path: 108 bytes without a terminator; a listener's line.
	static struct sockaddr_un la;
	la.sun_family = AF_UNIX;
	la.sun_path[0] = '/';
	umemset(la.sun_path + 1, 'p', 107);
	static char longest[109];
	umemcpy(longest, la.sun_path, 108);
	long L = ssocket(AF_UNIX, SOCK_STREAM);
	long bind_longest = sbind(L, &la, sizeof(la));
	struct sockaddr_un name;
	int nlen = sizeof(name);
	sname(L, &name, &nlen);
	slisten(L, 4);
	char line[300] = "";
	proc_line_for(ino_of(L), line, sizeof(line));
	long listed = ucontains(line, ": 00000002 00000000 00010000 0001 01 ");

	// A listener cannot connect; an accepted socket has its listener's
	// name; a receive shut is the peer's send shut.
	struct sockaddr_un xa;
	long xal = abstract_addr(&xa, "sk-edge-x");
	long X = ssocket(AF_UNIX, SOCK_STREAM);
	sbind(X, &xa, xal);
	slisten(X, 4);
	long listener_connect = sconnect(L, &xa, xal);
	long cl = ssocket(AF_UNIX, SOCK_STREAM);
	sconnect(cl, &xa, xal);
	long acc = saccept(X);
	int alen = sizeof(name);
	sname(acc, &name, &alen);
	sshutdown(acc, SHUT_RD);
	long mirrored = ssend(cl, "x", 1, MSG_NOSIGNAL);

	// A sequenced packet read short is cut and the rest dropped; the
	// queued bytes count every packet, a datagram socket's only the first.
	int sq[2], dv[2];
	spair(SOCK_SEQPACKET, sq);
	ssend(sq[0], "abcdef", 6);
	struct msghdr msg = {};
	struct iovec iov = {b, 3};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	long seq_cut = srecvmsg(sq[1], &msg);
	long seq_flag = msg.msg_flags & MSG_TRUNC;
	long seq_rest = srecv(sq[1], b, sizeof(b), MSG_DONTWAIT);
	spair(SOCK_DGRAM, dv);
	int seq_inq = -1, dgram_inq = -1;
	const long senders[] = {sq[0], dv[0]};
	for (long fd : senders) {
		ssend(fd, "abc", 3);
		ssend(fd, "de", 2);
	}
	sc(__NR_ioctl, sq[1], SIOCINQ, (long)&seq_inq);
	sc(__NR_ioctl, dv[1], SIOCINQ, (long)&dgram_inq);

	// A path-bound sender's name counts up to its terminator, whatever
	// length it was bound with; an abstract name of a stream socket is
	// not a datagram socket's.
	struct sockaddr_un pa, from;
	long pal = path_addr(&pa, "/sk-edge-snd");
	long ps = ssocket(AF_UNIX, SOCK_DGRAM), pr = ssocket(AF_UNIX, SOCK_DGRAM);
	sbind(ps, &pa, pal + 10);
	struct sockaddr_un qa;
	long qal = abstract_addr(&qa, "sk-edge-q");
	sbind(pr, &qa, qal);
	ssendto(ps, "x", 1, 0, &qa, qal);
	int flen = sizeof(from);
	srecvfrom(pr, b, 1, 0, &from, &flen);
	long stream_name = ssendto(s, "x", 1, 0, &xa, xal);

	// A sequenced-packet listener has connections, not packets, to read:
	// its waiting client stays for accept.
	struct sockaddr_un za;
	long zal = abstract_addr(&za, "sk-edge-z");
	long Z = ssocket(AF_UNIX, SOCK_SEQPACKET), zc = ssocket(AF_UNIX, SOCK_SEQPACKET);
	sbind(Z, &za, zal);
	slisten(Z, 4);
	sconnect(zc, &za, zal);
	long listener_read = srecv(Z, b, sizeof(b), MSG_DONTWAIT);
	nonblock(Z);
	long za_acc = saccept(Z);
	long still_accepted = za_acc >= 0;

	const row rows[] = {
		{"datagram receiver shut for reading", shut_rd_dgram, -EPIPE},
		{"reconnect elsewhere", reconnect, 0},
		{"reconnect drops what was queued", purged, -EAGAIN},
		{"the old partner is reset", reset, -ECONNRESET},
		{"foreign user and group", foreign, 0},
		{"peeked rights", peeked, 1},
		{"the same rights read", taken, 1},
		{"two descriptors", two_fds, 1},
		{"credentials without room", no_room, 1},
		{"credentials without room: flag", ctrunc, MSG_CTRUNC},
		{"credentials without room: nothing written", ctl_len, 0},
		{"rights over two messages", over_two, -EINVAL},
		{"bind the longest path", bind_longest, 0},
		{"the longest path's length", nlen, 111},
		{"listener's flags, type and state", listed, 1},
		{"connect from a listener", listener_connect, -EINVAL},
		{"accepted socket's name", alen, xal},
		{"send to a peer shut for reading", mirrored, -EPIPE},
		{"short sequenced-packet read", seq_cut, 3},
		{"short sequenced-packet read: flag", seq_flag, MSG_TRUNC},
		{"short sequenced-packet read: rest dropped", seq_rest, -EAGAIN},
		{"sequenced packets queued", seq_inq, 5},
		{"datagrams queued", dgram_inq, 3},
		{"path sender's name length", flen, pal},
		{"datagram to a stream's name", stream_name, -ECONNREFUSED},
		{"read on a sequenced-packet listener", listener_read, -EINVAL},
		{"its client is still accepted", still_accepted, 1},
	};
	for (const row &rw : rows)
		if (rw.got != rw.want)
			uprintf("  %s: %ld, not %ld\n", rw.what, rw.got, rw.want);
	for (const row &rw : rows)
		CHECK_EQ(rw.got, rw.want);

	close_all(r, s, A, B, C, sv[0], sv[1], p[0], p[1], L, X, cl, acc, sq[0], sq[1], dv[0], dv[1], ps, pr, Z, zc);
	if (za_acc >= 0)
		sclose(za_acc);
	CHECK_EQ(sc(__NR_unlink, (long)longest), 0);
	CHECK_EQ(sc(__NR_unlink, (long)"/sk-edge-snd"), 0);
}

} // namespace

int test_main(int, char **)
{
	long r = sc(__NR_mkdir, (long)PROC, 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0), 0);
	long sockets = unix_sockets();
	test_call_checks();
	test_stream();
	test_room();
	test_dgram();
	test_names();
	test_autobind_yield();
	test_rights();
	test_creds();
	test_edges();
	test_options();
	test_collector();
	group("counts");
	CHECK_EQ(unix_sockets(), sockets);
	CHECK_EQ(sc(__NR_umount2, (long)PROC, 0), 0);
	return 0;
}
