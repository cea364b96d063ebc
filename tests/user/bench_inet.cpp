// IPv4 socket costs on lo in guest time, beside the pipe round trips of
// bench_exec: UDP round trips of 1 byte and of the largest datagram
// (65507 bytes, which lo carries as fragments) between two processes,
// a raw ICMP echo answered by the kernel, and TCP: connect, accept and
// close, and round trips of 1 byte (TCP_NODELAY) and of 64 KB over one
// connection. argv[1] is the counter's rate in kHz.
#include "runtime/inet.h"
#include <kavix/if.h>
#include <kavix/sockios.h>
#include <kavix/tcp.h>

namespace {

sockaddr_in loop_addr(u16 port) { return addr(LOOP, port); }

// A UDP socket on 127.0.0.1:port connected to 127.0.0.1:peer.
long udp_pair_end(u16 port, u16 peer)
{
	long fd = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	sockaddr_in me = loop_addr(port), other = loop_addr(peer);
	int big = 1 << 20;
	usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVBUF, (long)&big, sizeof(big));
	usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDBUF, (long)&big, sizeof(big));
	if (usock(SYS_BIND, fd, (long)&me, sizeof(me)) || usock(SYS_CONNECT, fd, (long)&other, sizeof(other)))
		return -1;
	return fd;
}

// The child echoes every datagram back; the parent times n round trips.
void udp_round_trips(const char *what, long len, unsigned long n)
{
	static char msg[65507];
	long a = udp_pair_end(7900, 7901), b = udp_pair_end(7901, 7900);
	if (a < 0 || b < 0) {
		uprintf("bench inet %s: no sockets\n", what);
		return;
	}
	long pid = ufork();
	if (pid == 0) {
		for (unsigned long i = 0; i < n; i++)
			if (usock(SYS_RECV, b, (long)msg, len, 0) != len || usock(SYS_SEND, b, (long)msg, len, 0) != len)
				uexit(1);
		uexit(0);
	}
	bench_settle_pair();
	unsigned long i = 0;
	unsigned long long t = urdtsc();
	for (; i < n; i++)
		if (usock(SYS_SEND, a, (long)msg, len, 0) != len || usock(SYS_RECV, a, (long)msg, len, 0) != len)
			break;
	unsigned long long cycles = urdtsc() - t;
	if (i == n)
		bench_report(what, n, cycles);
	else
		uprintf("bench inet %s: %lu of %lu round trips\n", what, i, n);
	uwait(pid, nullptr);
	sc(__NR_close, a);
	sc(__NR_close, b);
}

u16 csum16(const unsigned char *b, int len)
{
	u32 sum = 0;
	for (int i = 0; i + 1 < len; i += 2)
		sum += (u32)(b[i] << 8 | b[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}

// An echo request from a raw ICMP socket that lets only replies through;
// the kernel answers it.
void icmp_echoes(unsigned long n)
{
	long fd = usock(SYS_SOCKET, AF_INET, SOCK_RAW, IPPROTO_ICMP);
	u32 only_replies = ~1u;
	if (fd < 0 || usock(SYS_SETSOCKOPT, fd, SOL_RAW, ICMP_FILTER, (long)&only_replies, sizeof(only_replies))) {
		uprintf("bench inet icmp: no raw socket\n");
		return;
	}
	unsigned char req[16] = {8, 0, 0, 0, 0x12, 0x34};
	unsigned char reply[64];
	sockaddr_in to = loop_addr(0);
	unsigned long i = 0;
	unsigned long long t = urdtsc();
	for (; i < n; i++) {
		req[6] = (unsigned char)(i >> 8);
		req[7] = (unsigned char)i;
		req[2] = req[3] = 0;
		u16 c = csum16(req, sizeof(req));
		req[2] = (unsigned char)(c >> 8);
		req[3] = (unsigned char)c;
		if (usock(SYS_SENDTO, fd, (long)req, sizeof(req), 0, (long)&to, sizeof(to)) != sizeof(req))
			break;
		// The reply, with its IPv4 header.
		if (usock(SYS_RECV, fd, (long)reply, sizeof(reply), 0) != 20 + (long)sizeof(req) || reply[20] != 0)
			break;
	}
	unsigned long long cycles = urdtsc() - t;
	if (i == n)
		bench_report("raw icmp echo round trip", n, cycles);
	else
		uprintf("bench inet icmp: %lu of %lu echoes answered\n", i, n);
	sc(__NR_close, fd);
}

long tcp_listener(u16 port)
{
	long fd = usock(SYS_SOCKET, AF_INET, SOCK_STREAM, 0);
	sockaddr_in me = loop_addr(port);
	int one = 1;
	usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof(one));
	if (usock(SYS_BIND, fd, (long)&me, sizeof(me)) || usock(SYS_LISTEN, fd, 64))
		return -1;
	return fd;
}

long tcp_connect_to(u16 port)
{
	long fd = usock(SYS_SOCKET, AF_INET, SOCK_STREAM, 0);
	sockaddr_in to = loop_addr(port);
	if (usock(SYS_CONNECT, fd, (long)&to, sizeof(to))) {
		sc(__NR_close, fd);
		return -1;
	}
	return fd;
}

// Connect, accept and both closes in one process (seven segments).
void tcp_connects(unsigned long n)
{
	long l = tcp_listener(7910);
	unsigned long i = 0;
	unsigned long long t = urdtsc();
	for (; l >= 0 && i < n; i++) {
		long c = tcp_connect_to(7910);
		long a = c >= 0 ? usock(SYS_ACCEPT, l, 0, 0) : -1;
		if (a < 0)
			break;
		sc(__NR_close, c);
		sc(__NR_close, a);
	}
	unsigned long long cycles = urdtsc() - t;
	if (i == n)
		bench_report("tcp connect+accept+close", n, cycles);
	else
		uprintf("bench inet tcp connect: %lu of %lu\n", i, n);
	sc(__NR_close, l);
}

bool tcp_full(long fd, char *b, long len, bool send)
{
	for (long off = 0; off < len;) {
		long r = usock(send ? SYS_SEND : SYS_RECV, fd, (long)(b + off), len - off, 0);
		if (r <= 0)
			return false;
		off += r;
	}
	return true;
}

// The child echoes what it reads; the parent times n round trips.
void tcp_round_trips(const char *what, long len, unsigned long n)
{
	static char msg[65536];
	long l = tcp_listener(7911);
	long pid = ufork();
	if (pid == 0) {
		long a = usock(SYS_ACCEPT, l, 0, 0);
		int one = 1;
		usock(SYS_SETSOCKOPT, a, SOL_TCP, TCP_NODELAY, (long)&one, sizeof(one));
		for (unsigned long i = 0; i < n; i++)
			if (!tcp_full(a, msg, len, false) || !tcp_full(a, msg, len, true))
				uexit(1);
		uexit(0);
	}
	long c = tcp_connect_to(7911);
	int one = 1;
	usock(SYS_SETSOCKOPT, c, SOL_TCP, TCP_NODELAY, (long)&one, sizeof(one));
	bench_settle_pair();
	unsigned long i = 0;
	unsigned long long t = urdtsc();
	for (; c >= 0 && i < n; i++)
		if (!tcp_full(c, msg, len, true) || !tcp_full(c, msg, len, false))
			break;
	unsigned long long cycles = urdtsc() - t;
	if (i == n) {
		bench_report(what, n, cycles);
		if (len > 1)
			bench_bandwidth(what, (unsigned long long)n * len * 2, cycles);
	} else {
		uprintf("bench inet %s: %lu of %lu round trips\n", what, i, n);
	}
	sc(__NR_close, c);
	uwait(pid, nullptr);
	sc(__NR_close, l);
}

} // namespace

int test_main(int argc, char **argv)
{
	bench_start("inet", argc, argv);
	long fd = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	ifreq lo;
	umemset(&lo, 0, sizeof(lo));
	umemcpy(lo.ifr_name, "lo", 3);
	if (sc(__NR_ioctl, fd, SIOCGIFFLAGS, (long)&lo) == 0) {
		lo.ifr_flags |= IFF_UP;
		sc(__NR_ioctl, fd, SIOCSIFFLAGS, (long)&lo);
	}
	sc(__NR_close, fd);
	udp_round_trips("udp round trip 1 byte", 1, 5000);
	udp_round_trips("udp round trip 65507 bytes", 65507, 200);
	icmp_echoes(5000);
	tcp_connects(500);
	tcp_round_trips("tcp round trip 1 byte", 1, 5000);
	tcp_round_trips("tcp round trip 65536 bytes", 65536, 200);
	return 0;
}
