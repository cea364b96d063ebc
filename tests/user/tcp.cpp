// TCP sockets from user processes on the loopback device: connect,
// accept, send and receive in one process and across a fork with a
// checksummed megabyte each way, half-close and close in both orders,
// the reset a close with unread data or a zero linger sends, the
// refused and in-use errors, a non-blocking connect, EPIPE with its
// signal, urgent data, the option table of level 6 with TCP_INFO, the
// queue ioctls, IP options on connections, /proc/net/tcp, signed
// connections (TCP_MD5SIG) with their counted drops, and file pages sent
// by sendfile and splice, corked or not.
#include "runtime/inet.h"
#include <kavix/if.h>
#include <kavix/sockios.h>
#include <kavix/tcp.h>
#include <kavix/poll.h>
#include <asm/siginfo.h>

#define PROC "/tcp_proc"
#define TMP "/tcp_tmp"

namespace {

constexpr long F_SETFL = 4, O_NONBLOCK_FLAG = 04000;
constexpr u64 PIPE_MASK = 1ULL << (SIGPIPE - 1);

long tsocket()
{
	long fd = usock(SYS_SOCKET, AF_INET, SOCK_STREAM, 0);
	if (fd >= 0) {
		const long tv[2] = {10, 0};
		usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv));
		usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDTIMEO, (long)tv, sizeof(tv));
	}
	return fd;
}
long sclose(long fd) { return sc(__NR_close, fd); }
long saccept(long fd) { return usock(SYS_ACCEPT, fd, 0, 0); }
long ssend(long fd, const void *b, long n, long flags = 0) { return usock(SYS_SEND, fd, (long)b, n, flags); }
long srecv(long fd, void *b, long n, long flags = 0) { return usock(SYS_RECV, fd, (long)b, n, flags); }

// A listener on an automatic port of lo.
long listener(u16 *port, int backlog = 8)
{
	long fd = tsocket();
	if (fd < 0 || sbind(fd, LOOP, 0) || usock(SYS_LISTEN, fd, backlog)) {
		sclose(fd);
		return -1;
	}
	*port = local_port(fd);
	return fd;
}

// A connected pair through a listener: the connecting end and the
// accepted one.
bool pair(long *c, long *a)
{
	u16 port;
	long l = listener(&port);
	*c = tsocket();
	bool ok = l >= 0 && *c >= 0 && sconnect(*c, LOOP, port) == 0;
	*a = ok ? saccept(l) : -1;
	sclose(l);
	return ok && *a >= 0;
}

// Reads exactly n bytes unless the stream ends or fails first.
long read_all(long fd, void *buf, long n)
{
	long got = 0;
	while (got < n) {
		long r = srecv(fd, (char *)buf + got, n - got);
		if (r <= 0)
			return got ? got : r;
		got += r;
	}
	return got;
}

u8 pattern(u32 n, u32 seed) { return (u8)(n * 7 + (n >> 11) + seed); }

// Sends len bytes of the pattern in uneven pieces; the sum of what went.
u32 send_pattern(long fd, u32 len, u32 seed)
{
	static u8 buf[7001];
	u32 sum = 0, off = 0;
	while (off < len) {
		u32 n = len - off < sizeof(buf) ? len - off : sizeof(buf);
		for (u32 i = 0; i < n; i++)
			buf[i] = pattern(off + i, seed);
		long w = ssend(fd, buf, n);
		if (w <= 0)
			return 0;
		for (long i = 0; i < w; i++)
			sum = sum * 31 + buf[i];
		off += (u32)w;
	}
	return sum;
}

// Reads to the end; the bytes' sum, and whether each matched the pattern.
u32 recv_pattern(long fd, u32 *len, u32 seed, bool *in_order)
{
	static u8 buf[5003];
	u32 sum = 0, off = 0;
	*in_order = true;
	for (;;) {
		long r = srecv(fd, buf, sizeof(buf));
		if (r <= 0)
			break;
		for (long i = 0; i < r; i++) {
			if (buf[i] != pattern(off + (u32)i, seed))
				*in_order = false;
			sum = sum * 31 + buf[i];
		}
		off += (u32)r;
	}
	*len = off;
	return sum;
}

bool contains(const char *hay, const char *needle)
{
	unsigned long n = ustrlen(needle);
	for (; *hay; hay++)
		if (!umemcmp(hay, needle, n))
			return true;
	return false;
}

// The whole listing into out, read in pieces of chunk bytes as a
// program's loop would: one read returns at most a page of it.
long read_proc_tcp(char *out, long size, long chunk)
{
	long fd = sc(__NR_open, (long)(PROC "/net/tcp"), 0, 0);
	if (fd < 0)
		return fd;
	long n = 0, got;
	do {
		long want = chunk < size - 1 - n ? chunk : size - 1 - n;
		got = want > 0 ? sc(__NR_read, fd, (long)(out + n), want) : 0;
		n += got > 0 ? got : 0;
	} while (got > 0);
	sclose(fd);
	out[n] = 0;
	return n;
}

char proc_buf[65536];
const char *proc_tcp()
{
	read_proc_tcp(proc_buf, sizeof(proc_buf), sizeof(proc_buf));
	return proc_buf;
}

void test_basic()
{
	group("connect, accept, send, receive");
	u16 port;
	long l = listener(&port);
	CHECK(l >= 0);
	long c = tsocket();
	CHECK_EQ(sconnect(c, LOOP, port), 0);
	long a = saccept(l);
	CHECK(a >= 0);
	// Both ends see the same 4-tuple.
	sockaddr_in peer;
	int len = sizeof(peer);
	CHECK_EQ(usock(SYS_GETPEERNAME, a, (long)&peer, (long)&len), 0);
	CHECK_EQ(ntohs(peer.sin_port), local_port(c));
	CHECK_EQ(local_port(a), port);
	CHECK_EQ(ssend(c, "hello", 5), 5);
	char buf[64] = {};
	CHECK_EQ(srecv(a, buf, sizeof(buf)), 5);
	CHECK(!umemcmp(buf, "hello", 5));
	CHECK_EQ(ssend(a, "world!", 6), 6);
	CHECK_EQ(srecv(c, buf, sizeof(buf)), 6);
	CHECK(!umemcmp(buf, "world!", 6));
	// Peek leaves the data; the queue ioctls count it.
	CHECK_EQ(ssend(c, "abc", 3), 3);
	usleep_ms(20);
	int n = -1;
	CHECK_EQ(sc(__NR_ioctl, a, SIOCINQ, (long)&n), 0);
	CHECK_EQ(n, 3);
	CHECK_EQ(srecv(a, buf, 2, MSG_PEEK), 2);
	CHECK_EQ(srecv(a, buf, sizeof(buf)), 3);
	CHECK(!umemcmp(buf, "abc", 3));
	// A second accept on a non-blocking listener has nothing.
	CHECK_EQ(sc(__NR_fcntl, l, F_SETFL, O_NONBLOCK_FLAG), 0);
	CHECK_EQ(saccept(l), -EAGAIN);
	// Half-close: the reader sees the end, the other way still works.
	CHECK_EQ(usock(SYS_SHUTDOWN, c, 1), 0);
	CHECK_EQ(srecv(a, buf, sizeof(buf)), 0);
	CHECK_EQ(ssend(a, "late", 4), 4);
	CHECK_EQ(srecv(c, buf, sizeof(buf)), 4);
	CHECK_EQ(ssend(c, "x", 1), -EPIPE);
	CHECK(drain_signals(PIPE_MASK) >= 1);
	sclose(a);
	CHECK_EQ(srecv(c, buf, sizeof(buf)), 0);
	sclose(c);
	sclose(l);
}

struct bulk_args {
	u16 port;
	u32 len;
};

int bulk_child(void *p)
{
	auto *b = (bulk_args *)p;
	long c = tsocket();
	if (sconnect(c, LOOP, b->port))
		return 1;
	// Each way at once: the child sends with seed 2 and echoes a sum.
	u32 sent = send_pattern(c, b->len, 2);
	usock(SYS_SHUTDOWN, c, 1);
	u32 len;
	bool order;
	u32 sum = recv_pattern(c, &len, 1, &order);
	sclose(c);
	return (sent != 0 && len == b->len && order && sum != 0) ? 0 : 2;
}

void test_bulk()
{
	group("a megabyte each way across a fork");
	bulk_args b;
	long l = listener(&b.port);
	b.len = 1 << 20;
	long pid = spawn_child(bulk_child, &b);
	long a = saccept(l);
	CHECK(a >= 0);
	u32 len;
	bool order;
	// Receive first (the child shuts its side after sending), then send.
	u32 sum = recv_pattern(a, &len, 2, &order);
	CHECK_EQ(len, b.len);
	CHECK(order);
	CHECK(sum != 0);
	CHECK(send_pattern(a, b.len, 1) != 0);
	sclose(a);
	CHECK_EQ(child_exit_code(pid), 0);
	sclose(l);
}

void test_errors()
{
	group("refused, in use, non-blocking, broadcast");
	u16 port;
	long l = listener(&port);
	long c = tsocket();
	CHECK_EQ(sconnect(c, LOOP, port == 65535 ? 1 : port + 1), -ECONNREFUSED);
	sclose(c);
	// A second listener on the port: in use; with SO_REUSEADDR on both still
	// in use while one listens.
	long d = tsocket();
	CHECK_EQ(sbind(d, LOOP, port), -EADDRINUSE);
	ssetopt(d, SOL_SOCKET, SO_REUSEADDR, 1);
	ssetopt(l, SOL_SOCKET, SO_REUSEADDR, 1);
	CHECK_EQ(sbind(d, LOOP, port), -EADDRINUSE);
	sclose(d);
	// Non-blocking connect: in progress, then writable and connected.
	c = tsocket();
	CHECK_EQ(sc(__NR_fcntl, c, F_SETFL, O_NONBLOCK_FLAG), 0);
	long r = sconnect(c, LOOP, port);
	CHECK(r == -EINPROGRESS || r == 0);
	struct pollfd pfd = {(int)c, POLLOUT, 0};
	CHECK_EQ(sc(__NR_poll, (long)&pfd, 1, 5000), 1);
	CHECK(pfd.revents & POLLOUT);
	int err = -1;
	CHECK_EQ(sgetopt(c, SOL_SOCKET, SO_ERROR, &err), 0);
	CHECK_EQ(err, 0);
	CHECK_EQ(sconnect(c, LOOP, port), 0); // the pending connect's outcome
	CHECK_EQ(sconnect(c, LOOP, port), -EISCONN);
	long a = saccept(l);
	CHECK(a >= 0);
	sclose(a);
	sclose(c);
	// A connect to a broadcast address has no route to take.
	c = tsocket();
	CHECK_EQ(sconnect(c, 0xffffffff, 80), -ENETUNREACH);
	CHECK_EQ(sconnect(c, LOOP, port), 0); // the socket is still usable
	sclose(c);
	a = saccept(l);
	CHECK(a >= 0);
	sclose(a);
	sclose(l);
}

void test_resets()
{
	group("resets for unread data and a zero linger");
	long c, a;
	CHECK(pair(&c, &a));
	CHECK_EQ(ssend(c, "unread", 6), 6);
	usleep_ms(20);
	sclose(a); // data never read: the peer gets a reset
	char buf[16];
	CHECK_EQ(srecv(c, buf, sizeof(buf)), -ECONNRESET);
	sclose(c);
	CHECK(pair(&c, &a));
	struct {
		int onoff, secs;
	} lg = {1, 0};
	CHECK_EQ(usock(SYS_SETSOCKOPT, c, SOL_SOCKET, SO_LINGER, (long)&lg, sizeof(lg)), 0);
	sclose(c);
	CHECK_EQ(srecv(a, buf, sizeof(buf)), -ECONNRESET);
	sclose(a);
}

void test_urgent()
{
	group("urgent data");
	long c, a;
	CHECK(pair(&c, &a));
	CHECK_EQ(ssend(c, "ab", 2), 2);
	CHECK_EQ(ssend(c, "!", 1, MSG_OOB), 1);
	CHECK_EQ(ssend(c, "cd", 2), 2);
	usleep_ms(20);
	char buf[16] = {};
	CHECK_EQ(srecv(a, buf, 1, MSG_OOB), 1);
	CHECK_EQ(buf[0], '!');
	CHECK_EQ(srecv(a, buf, 1, MSG_OOB), -EINVAL); // read once
	CHECK_EQ(read_all(a, buf, 4), 4);
	CHECK(!umemcmp(buf, "abcd", 4));
	sclose(c);
	sclose(a);
}

void test_options()
{
	group("options of level 6 and TCP_INFO");
	long c, a;
	CHECK(pair(&c, &a));
	static const struct {
		int name, set, get, err;
	} rows[] = {
		{TCP_NODELAY, 1, 1, 0},	     {TCP_NODELAY, 0, 0, 0},	  {TCP_MAXSEG, 7, 0, -EINVAL},
		{TCP_MAXSEG, 32768, 0, -EINVAL}, {TCP_KEEPIDLE, 0, 0, -EINVAL}, {TCP_KEEPIDLE, 30, 30, 0},
		{TCP_KEEPINTVL, 32768, 0, -EINVAL}, {TCP_KEEPINTVL, 9, 9, 0}, {TCP_KEEPCNT, 128, 0, -EINVAL},
		{TCP_KEEPCNT, 4, 4, 0},	     {TCP_SYNCNT, 0, 0, -EINVAL},  {TCP_SYNCNT, 3, 3, 0},
		{TCP_LINGER2, -1, -1, 0},    {TCP_LINGER2, 20, 20, 0},	  {TCP_CORK, 1, 1, 0},
		{TCP_CORK, 0, 0, 0},	     {TCP_QUICKACK, 1, 1, 0},	  {99, 1, 0, -ENOPROTOOPT},
		// Seconds held as SYN-ACK retransmissions, read back as their time.
		{TCP_DEFER_ACCEPT, 1, 3, 0}, {TCP_DEFER_ACCEPT, 10, 12, 0}, {TCP_DEFER_ACCEPT, 3 << 20, 3 << 20, 0},
		{TCP_DEFER_ACCEPT, -4, 0, 0}, {TCP_DEFER_ACCEPT, 0, 0, 0},
	};
	for (const auto &r : rows) {
		long e = ssetopt(c, SOL_TCP, r.name, r.set);
		CHECK_EQ(e, r.err);
		if (e)
			continue;
		int v = -99;
		CHECK_EQ(sgetopt(c, SOL_TCP, r.name, &v), 0);
		CHECK_EQ(v, r.get);
	}
	int v;
	CHECK_EQ(sgetopt(c, SOL_TCP, TCP_MAXSEG, &v), 0);
	CHECK(v > 500 && v <= 16396);
	char name[32] = {};
	int len = sizeof(name);
	CHECK_EQ(usock(SYS_GETSOCKOPT, c, SOL_TCP, TCP_CONGESTION, (long)name, (long)&len), 0);
	CHECK(!umemcmp(name, "cubic", 6));
	CHECK_EQ(usock(SYS_SETSOCKOPT, c, SOL_TCP, TCP_CONGESTION, (long)"reno", 4), 0);
	len = sizeof(name);
	CHECK_EQ(usock(SYS_GETSOCKOPT, c, SOL_TCP, TCP_CONGESTION, (long)name, (long)&len), 0);
	CHECK(!umemcmp(name, "reno", 5));
	CHECK(usock(SYS_SETSOCKOPT, c, SOL_TCP, TCP_CONGESTION, (long)"no-such-algorithm-x", 20) < 0);
	struct tcp_info info;
	len = sizeof(info);
	CHECK_EQ(usock(SYS_GETSOCKOPT, c, SOL_TCP, TCP_INFO, (long)&info, (long)&len), 0);
	CHECK_EQ(len, 104);
	CHECK_EQ(info.tcpi_state, 1);
	CHECK(info.tcpi_options & TCPI_OPT_TIMESTAMPS);
	CHECK(info.tcpi_options & TCPI_OPT_SACK);
	CHECK(info.tcpi_snd_cwnd >= 2);
	CHECK(info.tcpi_rto >= 200000);
	sclose(c);
	sclose(a);
}

// IP options set on a connecting socket ride in every segment, shrink
// its segments, and come back from the accepted end turned around:
// a record route of three slots, the first filled by the sender, the
// second on arrival, the third left for the reply.
void test_ip_options()
{
	group("IP options on connections");
	const u8 rr[16] = {7, 15, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	static const struct {
		u8 bytes[44];
		int len;
	} bad[] = {
		{{1}, 41},		  // more than a header holds
		{{7, 2, 4, 0}, 4},	  // a record shorter than its own head
		{{7, 15, 4, 0}, 8},	  // a record running past the bytes given
		{{7, 7, 2, 0, 0, 0, 0}, 7}, // a pointer into the record's head
	};
	long probe = tsocket();
	for (const auto &b : bad)
		CHECK_EQ(usock(SYS_SETSOCKOPT, probe, SOL_IP, IP_OPTIONS, (long)b.bytes, b.len), -EINVAL);
	sclose(probe);

	long plain_c, plain_a;
	CHECK(pair(&plain_c, &plain_a));
	int plain_mss_c = 0, plain_mss_a = 0;
	CHECK_EQ(sgetopt(plain_c, SOL_TCP, TCP_MAXSEG, &plain_mss_c), 0);
	CHECK_EQ(sgetopt(plain_a, SOL_TCP, TCP_MAXSEG, &plain_mss_a), 0);
	sclose(plain_c);
	sclose(plain_a);

	long raw = usock(SYS_SOCKET, AF_INET, SOCK_RAW, IPPROTO_TCP);
	CHECK(raw >= 0);
	u16 port;
	long l = listener(&port);
	long c = tsocket();
	CHECK_EQ(usock(SYS_SETSOCKOPT, c, SOL_IP, IP_OPTIONS, (long)rr, sizeof(rr)), 0);
	u8 got[44];
	int len = sizeof(got);
	CHECK_EQ(usock(SYS_GETSOCKOPT, c, SOL_IP, IP_OPTIONS, (long)got, (long)&len), 0);
	CHECK_EQ(len, 16);
	CHECK(!umemcmp(got, rr, sizeof(rr)));
	CHECK_EQ(sconnect(c, LOOP, port), 0);
	long a = saccept(l);
	CHECK(a >= 0);
	CHECK_EQ(ssend(a, "reply", 5), 5);
	char buf[8];
	CHECK_EQ(srecv(c, buf, sizeof(buf)), 5);
	int mss_c = 0, mss_a = 0;
	CHECK_EQ(sgetopt(c, SOL_TCP, TCP_MAXSEG, &mss_c), 0);
	CHECK_EQ(sgetopt(a, SOL_TCP, TCP_MAXSEG, &mss_a), 0);
	CHECK_EQ(plain_mss_c - mss_c, 16);
	CHECK_EQ(plain_mss_a - mss_a, 16);
	const u8 echoed[16] = {7, 15, 12, 127, 0, 0, 1, 127, 0, 0, 1, 0, 0, 0, 0, 0};
	len = sizeof(got);
	CHECK_EQ(usock(SYS_GETSOCKOPT, a, SOL_IP, IP_OPTIONS, (long)got, (long)&len), 0);
	CHECK_EQ(len, 16);
	CHECK(!umemcmp(got, echoed, sizeof(echoed)));

	// Every segment of the connection carries the record, each way.
	int syn = 0, synack = 0, data_back = 0, bare = 0;
	u8 pkt[256];
	long n;
	while ((n = usock(SYS_RECV, raw, (long)pkt, sizeof(pkt), MSG_DONTWAIT)) > 0) {
		unsigned ihl = (pkt[0] & 15u) * 4;
		if (n < (long)ihl + 20)
			continue;
		const u8 *th = pkt + ihl;
		u16 sport = (u16)(th[0] << 8 | th[1]), dport = (u16)(th[2] << 8 | th[3]);
		bool from_c = sport == local_port(c) && dport == port, from_a = sport == port && dport == local_port(c);
		if (!from_c && !from_a)
			continue;
		if (ihl != 36 || pkt[20] != 7 || pkt[21] != 15) {
			bare++;
			continue;
		}
		u8 flags = th[13];
		if (from_c && flags == 0x02)
			syn++;
		if (from_a && flags == 0x12)
			synack++;
		if (from_a && n > (long)ihl + (th[12] >> 4) * 4)
			data_back++;
	}
	CHECK_EQ(syn, 1);
	CHECK_EQ(synack, 1);
	CHECK_EQ(data_back, 1);
	CHECK_EQ(bare, 0);

	// Clearing them gives the room back.
	CHECK_EQ(usock(SYS_SETSOCKOPT, c, SOL_IP, IP_OPTIONS, 0, 0), 0);
	len = sizeof(got);
	CHECK_EQ(usock(SYS_GETSOCKOPT, c, SOL_IP, IP_OPTIONS, (long)got, (long)&len), 0);
	CHECK_EQ(len, 0);
	CHECK_EQ(sgetopt(c, SOL_TCP, TCP_MAXSEG, &mss_c), 0);
	CHECK_EQ(mss_c, plain_mss_c);
	sclose(raw);
	sclose(c);
	sclose(a);
	sclose(l);
}

// A port as /proc/net/tcp prints it, four upper-case hex digits at p.
void port_hex(char *p, u16 v)
{
	const char hex[] = "0123456789ABCDEF";
	for (int i = 0; i < 4; i++)
		p[i] = hex[(v >> (12 - 4 * i)) & 15];
}

// A deferred listener makes no child for the bare handshake ACK: the
// connection is accepted with its first data already readable.
void test_defer_accept()
{
	group("deferred accept");
	u16 port;
	long l = listener(&port);
	CHECK_EQ(ssetopt(l, SOL_TCP, TCP_DEFER_ACCEPT, 5), 0);
	CHECK_EQ(sc(__NR_fcntl, l, F_SETFL, O_NONBLOCK_FLAG), 0);
	long c = tsocket();
	CHECK_EQ(sconnect(c, LOOP, port), 0); // the client is established
	pollfd pfd = {(int)l, POLLIN, 0};
	CHECK_EQ(sc(__NR_poll, (long)&pfd, 1, 200), 0);
	CHECK_EQ(saccept(l), -EAGAIN);
	// Still an open request, acknowledged but waiting (state 03).
	char want[40];
	umemcpy(want, "0100007F:XXXX 0100007F:YYYY 03", 31);
	port_hex(want + 9, port);
	port_hex(want + 23, local_port(c));
	CHECK(contains(proc_tcp(), want));
	CHECK_EQ(ssend(c, "GET", 3), 3);
	CHECK_EQ(sc(__NR_poll, (long)&pfd, 1, 5000), 1);
	long a = saccept(l);
	CHECK(a >= 0);
	char buf[4];
	CHECK_EQ(srecv(a, buf, sizeof(buf), MSG_DONTWAIT), 3);
	CHECK(!umemcmp(buf, "GET", 3));
	sclose(a);
	sclose(c);
	sclose(l);
}

// Switching keepalive on an established connection arms its timer at
// once (timer 02 in /proc/net/tcp) and switching it off stops it; a raw
// socket of protocol 6 takes the flag alone, it has no TCP timers.
void test_keepalive()
{
	group("keepalive switched on a connection");
	u16 port;
	long l = listener(&port);
	long c = tsocket();
	CHECK_EQ(sconnect(c, LOOP, port), 0);
	long a = saccept(l);
	char want[60];
	umemcpy(want, "0100007F:XXXX 0100007F:YYYY 01 00000000:00000000 02:", 53);
	port_hex(want + 9, local_port(c));
	port_hex(want + 23, port);
	CHECK(!contains(proc_tcp(), want));
	CHECK_EQ(ssetopt(c, SOL_TCP, TCP_KEEPIDLE, 30), 0);
	CHECK_EQ(ssetopt(c, SOL_SOCKET, SO_KEEPALIVE, 1), 0);
	int v = 0;
	CHECK_EQ(sgetopt(c, SOL_SOCKET, SO_KEEPALIVE, &v), 0);
	CHECK_EQ(v, 1);
	CHECK(contains(proc_tcp(), want));
	CHECK_EQ(ssetopt(c, SOL_SOCKET, SO_KEEPALIVE, 0), 0);
	CHECK(!contains(proc_tcp(), want));

	long raw = usock(SYS_SOCKET, AF_INET, SOCK_RAW, IPPROTO_TCP);
	CHECK(raw >= 0);
	CHECK_EQ(sconnect(raw, LOOP, 0), 0);
	CHECK_EQ(ssetopt(raw, SOL_SOCKET, SO_KEEPALIVE, 1), 0);
	CHECK_EQ(sgetopt(raw, SOL_SOCKET, SO_KEEPALIVE, &v), 0);
	CHECK_EQ(v, 1);
	CHECK_EQ(ssetopt(raw, SOL_SOCKET, SO_KEEPALIVE, 0), 0);
	sclose(raw);
	sclose(a);
	sclose(c);
	sclose(l);
}

void test_proc()
{
	group("/proc/net/tcp");
	u16 port;
	long l = listener(&port);
	long c = tsocket();
	CHECK_EQ(sconnect(c, LOOP, port), 0);
	long a = saccept(l);
	const char *t = proc_tcp();
	CHECK(contains(t, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"));
	char want[40];
	// The listener (state 0A) and both ends of the connection (01).
	umemcpy(want, "0100007F:XXXX 00000000:0000 0A", 31);
	port_hex(want + 9, port);
	CHECK(contains(t, want));
	umemcpy(want, "0100007F:XXXX 0100007F:YYYY 01", 31);
	port_hex(want + 9, port);
	port_hex(want + 23, local_port(c));
	CHECK(contains(t, want));
	// Every line is 149 characters and a newline.
	bool widths = true;
	for (const char *p = t; *p;) {
		const char *e = p;
		while (*e && *e != '\n')
			e++;
		if (e - p != 149)
			widths = false;
		p = *e ? e + 1 : e;
	}
	CHECK(widths);
	// Listeners enough for several pages: small reads, which stop and
	// resume the walk in the middle of it, list each of them once and in
	// the order one large read does, every line numbered after the one
	// before. (Other sockets' timers and time-wait sockets may change
	// between the reads, so only these listeners are compared.)
	long many[40];
	u16 ports[40];
	for (int i = 0; i < 40; i++)
		many[i] = listener(&ports[i]);
	static char whole[65536], pieces[65536];
	long nw = read_proc_tcp(whole, sizeof(whole), sizeof(whole));
	long np = read_proc_tcp(pieces, sizeof(pieces), 97);
	CHECK(nw > 40 * 150);
	// The listeners in the order a listing shows them (-1 when one is
	// missing or shown twice), and whether its whole lines, 150 bytes
	// each, are numbered 0, 1, ...
	auto order = [&](const char *t, long n, int out[40], bool *numbered) {
		int seen[40] = {}, k = 0;
		*numbered = true;
		for (long i = 0; (i + 2) * 150 <= n; i++) {
			const char *line = t + (i + 1) * 150;
			char sl[6] = "    :";
			long v = i, d = 4;
			do {
				sl[--d] = (char)('0' + v % 10);
				v /= 10;
			} while (v && d);
			if (umemcmp(line, sl, 5))
				*numbered = false;
			char want[32];
			umemcpy(want, "0100007F:XXXX 00000000:0000 0A", 31);
			for (int j = 0; j < 40; j++) {
				port_hex(want + 9, ports[j]);
				if (!umemcmp(line + 6, want, 30) && k < 40) {
					out[k++] = j;
					seen[j]++;
				}
			}
		}
		for (int j = 0; j < 40; j++)
			if (seen[j] != 1)
				out[0] = -1;
	};
	int in_whole[40] = {}, in_pieces[40] = {};
	bool numbered_whole, numbered_pieces;
	order(whole, nw, in_whole, &numbered_whole);
	order(pieces, np, in_pieces, &numbered_pieces);
	CHECK(in_whole[0] >= 0 && in_pieces[0] >= 0);
	CHECK(!umemcmp(in_whole, in_pieces, sizeof(in_whole)));
	CHECK(numbered_whole && numbered_pieces);
	for (long m : many)
		sclose(m);
	// After both ends close, the active closer's side is in time-wait (06).
	sclose(c);
	char buf[4];
	CHECK_EQ(srecv(a, buf, sizeof(buf)), 0);
	sclose(a);
	usleep_ms(50);
	t = proc_tcp();
	bool tw = contains(t, " 06 00000000:00000000 03:");
	CHECK(tw);
	sclose(l);
}

bool write_file(const char *path, const char *text)
{
	long fd = sc(__NR_open, (long)path, 01 /* O_WRONLY */);
	if (fd < 0)
		return false;
	long n = (long)ustrlen(text);
	bool ok = sc(__NR_write, fd, (long)text, n) == n;
	sclose(fd);
	return ok;
}

bool set_lo(long fd, bool up)
{
	ifreq ifr;
	umemset(&ifr, 0, sizeof(ifr));
	umemcpy(ifr.ifr_name, "lo", 3);
	if (sc(__NR_ioctl, fd, SIOCGIFFLAGS, (long)&ifr))
		return false;
	ifr.ifr_flags = (short)(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
	return sc(__NR_ioctl, fd, SIOCSIFFLAGS, (long)&ifr) == 0;
}

// A port no socket holds now, as "P P" for the port range. Any fixed
// one may still be held by an earlier connection's time-wait socket,
// which keeps its port for a minute.
u16 free_port_range(char *text)
{
	long probe = tsocket();
	u16 port = 0;
	if (probe >= 0 && !sbind(probe, LOOP, 0))
		port = local_port(probe);
	sclose(probe);
	char digits[6];
	int n = 0;
	for (unsigned v = port; n == 0 || v; v /= 10)
		digits[n++] = (char)('0' + v % 10);
	char *t = text;
	for (int half = 0; half < 2; half++) {
		for (int k = n - 1; k >= 0; k--)
			*t++ = digits[k];
		*t++ = half ? '\0' : ' ';
	}
	return port;
}

// With the one local port held by a time-wait socket, a connect to the
// same peer fails until tcp_tw_reuse lets it take the time-wait 4-tuple
// over, two seconds after the peer's last time stamp.
void test_tw_reuse()
{
	group("time-wait reuse for an automatic port");
	char range[32] = {};
	CHECK(uslurp(PROC "/sys/net/ipv4/ip_local_port_range", range, sizeof(range)) > 0);
	u16 port;
	long l = listener(&port);
	char one[16];
	u16 local = free_port_range(one);
	CHECK(local != 0);
	CHECK(write_file(PROC "/sys/net/ipv4/ip_local_port_range", one));
	long c = tsocket();
	CHECK_EQ(sconnect(c, LOOP, port), 0);
	CHECK_EQ(local_port(c), local);
	long a = saccept(l);
	sclose(c); // the active closer keeps the 4-tuple in time-wait
	char buf[4];
	CHECK_EQ(srecv(a, buf, sizeof(buf)), 0);
	sclose(a);
	usleep_ms(50);
	char held[32];
	umemcpy(held, ": 0100007F:XXXX 0100007F:", 26);
	port_hex(held + 11, local);
	CHECK(contains(proc_tcp(), held));
	long again = tsocket();
	CHECK_EQ(sconnect(again, LOOP, port), -EADDRNOTAVAIL);
	sclose(again);
	CHECK(write_file(PROC "/sys/net/ipv4/tcp_tw_reuse", "1"));
	usleep_ms(2100);
	again = tsocket();
	CHECK_EQ(sconnect(again, LOOP, port), 0);
	CHECK_EQ(local_port(again), local);
	a = saccept(l);
	CHECK(a >= 0);
	CHECK_EQ(ssend(again, "tw", 2), 2);
	CHECK_EQ(read_all(a, buf, 2), 2);
	sclose(again);
	sclose(a);
	sclose(l);
	CHECK(write_file(PROC "/sys/net/ipv4/tcp_tw_reuse", "0"));
	CHECK(write_file(PROC "/sys/net/ipv4/ip_local_port_range", range));
}

// The tw count of /proc/net/sockstat, -1 without one.
int sockstat_tw()
{
	char t[512];
	long n = uslurp(PROC "/net/sockstat", t, sizeof(t) - 1);
	t[n > 0 ? n : 0] = 0;
	for (const char *p = t; *p; p++) {
		if (umemcmp(p, " tw ", 4))
			continue;
		int v = 0;
		for (p += 4; *p >= '0' && *p <= '9'; p++)
			v = v * 10 + (*p - '0');
		return v;
	}
	return -1;
}

// One connection over lo, its client side closed first: whether that
// side's port is then held in time-wait.
bool closes_into_time_wait(long l)
{
	long c = tsocket();
	CHECK_EQ(sconnect(c, LOOP, local_port(l)), 0);
	u16 local = local_port(c);
	long a = saccept(l);
	sclose(c);
	char buf[4];
	CHECK_EQ(srecv(a, buf, sizeof(buf)), 0);
	sclose(a);
	usleep_ms(50);
	char held[32];
	umemcpy(held, ": 0100007F:XXXX 0100007F:", 26);
	port_hex(held + 11, local);
	return contains(proc_tcp(), held);
}

// tcp_max_tw_buckets bounds the time-wait sockets of the host: at 0 a
// close makes none (sockstat's count cannot rise; earlier ones may
// expire meanwhile), with room again it does.
void test_tw_limit()
{
	group("the time-wait limit");
	char saved[32] = {};
	CHECK(uslurp(PROC "/sys/net/ipv4/tcp_max_tw_buckets", saved, sizeof(saved) - 1) > 0);
	u16 port;
	long l = listener(&port);
	int tw = sockstat_tw();
	CHECK(tw >= 0);
	CHECK(write_file(PROC "/sys/net/ipv4/tcp_max_tw_buckets", "0"));
	CHECK(!closes_into_time_wait(l));
	CHECK(sockstat_tw() <= tw);
	CHECK(write_file(PROC "/sys/net/ipv4/tcp_max_tw_buckets", saved));
	CHECK(closes_into_time_wait(l));
	CHECK(sockstat_tw() >= 1);
	sclose(l);
}

void test_timeouts()
{
	group("keep-alive and retransmission give up when the peer is gone");
	CHECK(write_file(PROC "/sys/net/ipv4/tcp_retries2", "3"));
	long k, ka, r, ra;
	CHECK(pair(&k, &ka));
	CHECK(pair(&r, &ra));
	CHECK_EQ(ssetopt(k, SOL_SOCKET, SO_KEEPALIVE, 1), 0);
	CHECK_EQ(ssetopt(k, SOL_TCP, TCP_KEEPIDLE, 1), 0);
	CHECK_EQ(ssetopt(k, SOL_TCP, TCP_KEEPINTVL, 1), 0);
	CHECK_EQ(ssetopt(k, SOL_TCP, TCP_KEEPCNT, 2), 0);
	// With the peer there, the probes are answered and nothing changes.
	usleep_ms(2500);
	struct tcp_info info;
	int len = sizeof(info);
	CHECK_EQ(usock(SYS_GETSOCKOPT, k, SOL_TCP, TCP_INFO, (long)&info, (long)&len), 0);
	CHECK_EQ(info.tcpi_state, 1);
	CHECK_EQ(info.tcpi_probes, 0);
	// Without lo nothing reaches the peer: the unanswered probes and the
	// unacknowledged byte (four time-outs, doubling) end both.
	long fd = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	CHECK(set_lo(fd, false));
	CHECK_EQ(ssend(r, "x", 1), 1);
	char b;
	long e1 = srecv(k, &b, 1), e2 = srecv(r, &b, 1);
	CHECK(set_lo(fd, true));
	sclose(fd);
	CHECK_EQ(e1, -ETIMEDOUT);
	CHECK_EQ(e2, -ETIMEDOUT);
	len = sizeof(info);
	CHECK_EQ(usock(SYS_GETSOCKOPT, r, SOL_TCP, TCP_INFO, (long)&info, (long)&len), 0);
	CHECK_EQ(info.tcpi_state, 7);
	CHECK(write_file(PROC "/sys/net/ipv4/tcp_retries2", "15"));
	sclose(k);
	sclose(ka);
	sclose(r);
	sclose(ra);
}

void test_close_orders()
{
	group("close in every order");
	for (int order = 0; order < 3; order++) {
		long c, a;
		CHECK(pair(&c, &a));
		CHECK_EQ(ssend(c, "q", 1), 1);
		char b;
		CHECK_EQ(srecv(a, &b, 1), 1);
		long first = order == 1 ? a : c, second = order == 1 ? c : a;
		if (order == 2) {
			// Both shut their sending sides before either closes.
			CHECK_EQ(usock(SYS_SHUTDOWN, c, 1), 0);
			CHECK_EQ(usock(SYS_SHUTDOWN, a, 1), 0);
		}
		sclose(first);
		CHECK_EQ(srecv(second, &b, 1), 0);
		sclose(second);
	}
}


// ---- signatures ----

long set_key(long fd, u32 peer, const char *key, int keylen, int optlen = sizeof(tcp_md5sig))
{
	tcp_md5sig r;
	umemset(&r, 0, sizeof(r));
	sockaddr_in a = addr(peer, 0);
	umemcpy(&r.tcpm_addr, &a, sizeof(a));
	r.tcpm_keylen = (u16)keylen;
	umemcpy(r.tcpm_key, key, keylen < TCP_MD5SIG_MAXKEYLEN ? keylen : TCP_MD5SIG_MAXKEYLEN);
	return usock(SYS_SETSOCKOPT, fd, SOL_TCP, TCP_MD5SIG, (long)&r, optlen);
}

long md5_count(const char *name) { return stat_value(PROC "/net/netstat", "TcpExt", name); }

// A connect whose SYN the listener must drop: it never completes, and the
// listener's drop counter names why.
void expect_refused_signature(const char *listen_key, const char *connect_key, const char *counter)
{
	u16 port;
	long l = listener(&port);
	if (listen_key)
		CHECK_EQ(set_key(l, LOOP, listen_key, (int)ustrlen(listen_key)), 0);
	long c = tsocket();
	if (connect_key)
		CHECK_EQ(set_key(c, LOOP, connect_key, (int)ustrlen(connect_key)), 0);
	long before = md5_count(counter);
	CHECK_EQ(sc(__NR_fcntl, c, F_SETFL, O_NONBLOCK_FLAG), 0);
	CHECK_EQ(sconnect(c, LOOP, port), -EINPROGRESS);
	struct pollfd pfd = {(int)c, POLLOUT, 0};
	CHECK_EQ(sc(__NR_poll, (long)&pfd, 1, 500), 0);
	CHECK(md5_count(counter) - before >= 1);
	CHECK_EQ(sc(__NR_fcntl, l, F_SETFL, O_NONBLOCK_FLAG), 0);
	CHECK_EQ(saccept(l), -EAGAIN);
	sclose(c);
	sclose(l);
}

// ---- file pages: sendfile and splice ----

constexpr long FILE_LEN = 300000;
constexpr unsigned SPLICE_F_MORE = 4;
u8 file_buf[FILE_LEN], recv_buf[FILE_LEN + 64];
u8 file_byte(long i) { return (u8)(i * 13 + (i >> 12) + 5); }

long ssendfile(long out, long in, long long *off, long n) { return sc(__NR_sendfile64, out, in, (long)off, n); }

// How the sender hands over the file's bytes [off, off + len).
enum class How { whole, cork, more, framed, framed_corked };
struct sendfile_row {
	const char *name;
	long off, len;
	How how;
};

// Whether the reader can see anything within ms.
bool readable(long fd, int ms)
{
	pollfd pfd = {(int)fd, POLLIN, 0};
	return sc(__NR_poll, (long)&pfd, 1, ms) == 1;
}

struct sendfile_args {
	const sendfile_row *row;
	long sock, file;
	long ready, go; // the sender's word that the held bytes are queued, the reader's to go on
};

// The held bytes are queued: tell the reader, wait for its check.
bool handshake(const sendfile_args *a)
{
	char c = 'r';
	return sc(__NR_write, a->ready, (long)&c, 1) == 1 && sc(__NR_read, a->go, (long)&c, 1) == 1;
}

// The sending child: 0 when every call moved all it was asked to.
int sendfile_child(void *p)
{
	auto *a = (sendfile_args *)p;
	const sendfile_row &r = *a->row;
	long long off = r.off;
	switch (r.how) {
	case How::whole: {
		// In uneven calls, so pieces start inside pages.
		for (long left = r.len; left > 0;) {
			long n = left < 77777 ? left : 77777;
			if (ssendfile(a->sock, a->file, &off, n) != n)
				return 1;
			left -= n;
		}
		break;
	}
	case How::cork: {
		if (ssetopt(a->sock, SOL_TCP, TCP_CORK, 1))
			return 2;
		for (long left = r.len; left > 0;) {
			long n = left < 100 ? left : 100;
			if (ssendfile(a->sock, a->file, &off, n) != n)
				return 3;
			left -= n;
		}
		if (!handshake(a) || ssetopt(a->sock, SOL_TCP, TCP_CORK, 0))
			return 4;
		break;
	}
	case How::more: {
		// Through a pipe, so the page road sees the splice's "more".
		int pp[2];
		if (sc(__NR_pipe, (long)pp))
			return 5;
		long half = r.len / 2;
		if (sc(__NR_splice, a->file, (long)&off, pp[1], 0, r.len, 0) != r.len)
			return 6;
		if (sc(__NR_splice, pp[0], 0, a->sock, 0, half, SPLICE_F_MORE) != half)
			return 7;
		if (!handshake(a))
			return 8;
		if (sc(__NR_splice, pp[0], 0, a->sock, 0, r.len - half, 0) != r.len - half)
			return 9;
		break;
	}
	case How::framed:
	case How::framed_corked: {
		// Copied bytes before and after the pages; corked, all three
		// share one unsent buffer until the cork comes off.
		bool cork = r.how == How::framed_corked;
		if (cork && ssetopt(a->sock, SOL_TCP, TCP_CORK, 1))
			return 10;
		if (ssend(a->sock, "HEAD", 4, MSG_MORE) != 4)
			return 11;
		if (ssendfile(a->sock, a->file, &off, r.len) != r.len)
			return 12;
		if (ssend(a->sock, "TAIL", 4) != 4)
			return 13;
		if (cork && ssetopt(a->sock, SOL_TCP, TCP_CORK, 0))
			return 14;
		break;
	}
	}
	if (off != r.off + r.len)
		return 15;
	usock(SYS_SHUTDOWN, a->sock, 1);
	return 0;
}

void test_sendfile()
{
	group("file pages over a connection: sendfile, splice, cork");
	long r = sc(__NR_mkdir, (long)TMP, 0755);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)TMP, (long)"tmpfs", 0, 0), 0);
	long f = sc(__NR_open, (long)TMP "/pages", 0102 /* O_RDWR | O_CREAT */, 0600);
	CHECK(f >= 0);
	for (long i = 0; i < FILE_LEN; i++)
		file_buf[i] = file_byte(i);
	CHECK_EQ(sc(__NR_write, f, (long)file_buf, FILE_LEN), FILE_LEN);

	static const sendfile_row rows[] = {
		{"whole file", 0, FILE_LEN, How::whole},
		{"odd offset and length", 1001, 150001, How::whole},
		{"one byte at a page's end", 4095, 1, How::whole},
		{"corked pieces", 333, 1000, How::cork},
		{"spliced with more", 8190, 3000, How::more},
		{"between copied bytes", 17, 20000, How::framed},
		{"between copied bytes, corked", 4000, 1000, How::framed_corked},
	};
	for (const sendfile_row &row : rows) {
		long c, a;
		CHECK(pair(&c, &a));
		int go[2], ready[2];
		CHECK_EQ(sc(__NR_pipe, (long)go), 0);
		CHECK_EQ(sc(__NR_pipe, (long)ready), 0);
		sendfile_args args = {&row, c, f, ready[1], go[0]};
		long pid = spawn_child(sendfile_child, &args);
		sclose(c);
		sclose(go[0]);
		sclose(ready[1]);
		if (row.how == How::cork || row.how == How::more) {
			// Held back whole: the corked bytes, or the half sent with
			// "more", are less than a segment. Looked at well inside the
			// retransmission time-out, whose probe would send them.
			char r;
			CHECK_EQ(sc(__NR_read, ready[0], (long)&r, 1), 1);
			CHECK(!readable(a, 20));
			CHECK_EQ(sc(__NR_write, go[1], (long)"g", 1), 1);
		}
		sclose(go[1]);
		sclose(ready[0]);
		bool framed = row.how == How::framed || row.how == How::framed_corked;
		long want = row.len + (framed ? 8 : 0);
		long got = read_all(a, recv_buf, (long)sizeof(recv_buf));
		CHECK_EQ(got, want);
		const u8 *data = recv_buf;
		if (framed) {
			CHECK(!umemcmp(recv_buf, "HEAD", 4));
			CHECK(!umemcmp(recv_buf + 4 + row.len, "TAIL", 4));
			data += 4;
		}
		CHECK_EQ(umemcmp(data, file_buf + row.off, (unsigned long)row.len), 0);
		CHECK_EQ(child_exit_code(pid), 0);
		sclose(a);
	}
	sclose(f);
	CHECK_EQ(sc(__NR_umount2, (long)TMP, 0), 0);
}

void test_md5()
{
	group("MD5 signatures");
	long s = tsocket();
	char k80[TCP_MD5SIG_MAXKEYLEN];
	umemset(k80, 'k', sizeof(k80));
	CHECK_EQ(set_key(s, LOOP, k80, 81), -EINVAL);
	CHECK_EQ(set_key(s, LOOP, "", 0), -ENOENT);
	CHECK_EQ(set_key(s, LOOP, "k", 1, sizeof(tcp_md5sig) - 1), -EINVAL);
	CHECK_EQ(set_key(s, LOOP, k80, 80), 0);
	CHECK_EQ(set_key(s, LOOP, "", 0), 0);
	int v;
	CHECK_EQ(sgetopt(s, SOL_TCP, TCP_MD5SIG, &v), -ENOPROTOOPT);
	sclose(s);

	// A signed pair: the child takes the listener's key for its peer.
	long failures = md5_count("TCPMD5Failure"), missing = md5_count("TCPMD5NotFound"),
	     unexpected = md5_count("TCPMD5Unexpected");
	CHECK(failures >= 0);
	u16 port;
	long l = listener(&port);
	CHECK_EQ(set_key(l, LOOP, "shared secret", 13), 0);
	long c = tsocket();
	CHECK_EQ(set_key(c, LOOP, "shared secret", 13), 0);
	CHECK_EQ(sconnect(c, LOOP, port), 0);
	long a = saccept(l);
	CHECK(a >= 0);
	constexpr u32 LEN = 65536; // fits the buffers: one process writes, then reads
	u32 sent = send_pattern(c, LEN, 3);
	CHECK_EQ(usock(SYS_SHUTDOWN, c, 1), 0);
	u32 got_len = 0;
	bool in_order = false;
	CHECK_EQ(recv_pattern(a, &got_len, 3, &in_order), sent);
	CHECK_EQ(got_len, LEN);
	CHECK(in_order);
	CHECK_EQ(ssend(a, "signed", 6), 6);
	char buf[16] = {};
	CHECK_EQ(srecv(c, buf, sizeof(buf)), 6);
	CHECK(!umemcmp(buf, "signed", 6));
	sclose(a);
	sclose(c);
	sclose(l);
	CHECK_EQ(md5_count("TCPMD5Failure"), failures);
	CHECK_EQ(md5_count("TCPMD5NotFound"), missing);
	CHECK_EQ(md5_count("TCPMD5Unexpected"), unexpected);

	// A wrong key, no key and an unasked-for signature: no connection.
	expect_refused_signature("right", "wrong", "TCPMD5Failure");
	expect_refused_signature("right", nullptr, "TCPMD5NotFound");
	expect_refused_signature(nullptr, "unasked", "TCPMD5Unexpected");
}

} // namespace

int test_main(int, char **)
{
	long r = sc(__NR_mkdir, (long)PROC, 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0), 0);
	long fd = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	ifreq ifr;
	umemset(&ifr, 0, sizeof(ifr));
	umemcpy(ifr.ifr_name, "lo", 3);
	CHECK_EQ(sc(__NR_ioctl, fd, SIOCGIFFLAGS, (long)&ifr), 0);
	ifr.ifr_flags |= IFF_UP;
	CHECK_EQ(sc(__NR_ioctl, fd, SIOCSIFFLAGS, (long)&ifr), 0);
	sclose(fd);
	// SIGPIPE stays pending for the check instead of ending the program.
	u64 mask = PIPE_MASK;
	CHECK_EQ(sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&mask, 0, 8), 0);
	test_basic();
	test_errors();
	test_resets();
	test_urgent();
	test_options();
	test_ip_options();
	test_defer_accept();
	test_close_orders();
	test_proc();
	test_keepalive();
	test_bulk();
	test_tw_reuse();
	test_tw_limit();
	test_timeouts();
	test_md5();
	test_sendfile();
	CHECK_EQ(sc(__NR_umount2, (long)PROC, 0), 0);
	return 0;
}
