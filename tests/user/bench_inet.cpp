// IPv4 socket costs on lo in guest time, beside the pipe round trips of
// bench_exec: UDP round trips of 1 byte and of the largest datagram
// (65507 bytes, which lo carries as fragments) between two processes,
// and a raw ICMP echo answered by the kernel. argv[1] is the counter's
// rate in kHz.
#include "runtime/ulib.h"
#include <kavix/socket.h>
#include <kavix/in.h>
#include <kavix/if.h>
#include <kavix/sockios.h>

namespace {

constexpr u32 LOOP = 0x7f000001;

sockaddr_in loop_addr(u16 port)
{
	sockaddr_in s;
	umemset(&s, 0, sizeof(s));
	s.sin_family = AF_INET;
	s.sin_port = htons(port);
	s.sin_addr.s_addr = htonl(LOOP);
	return s;
}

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
	return 0;
}
