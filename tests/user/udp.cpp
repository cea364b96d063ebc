// IPv4 datagram sockets and the family's ioctls from a user process, on
// the loopback device: interface flags, addresses, aliases and masks set
// and read back with the interface list; routes added and removed through
// the classic ioctls as /proc/net/route shows them; UDP binds and their
// conflicts, automatic ports, the scored choice between a connected and a
// bound socket, broadcast to every socket of a port, truncation, the
// largest datagram, the refused-port error, and /proc/net/udp.
#include "runtime/ulib.h"
#include <kavix/socket.h>
#include <kavix/in.h>
#include <kavix/if.h>
#include <kavix/route.h>
#include <kavix/sockios.h>

#define PROC "/udp_proc"

namespace {

constexpr u32 LOOP = 0x7f000001;

long ssocket(long type, long protocol = 0) { return usock(SYS_SOCKET, AF_INET, type, protocol); }
long sclose(long fd) { return sc(__NR_close, fd); }
long sioctl(long fd, unsigned long cmd, void *arg) { return sc(__NR_ioctl, fd, (long)cmd, (long)arg); }
long ssetopt(long fd, long level, long name, int v)
{
	return usock(SYS_SETSOCKOPT, fd, level, name, (long)&v, sizeof(v));
}

sockaddr_in addr(u32 a, u16 port)
{
	sockaddr_in s;
	umemset(&s, 0, sizeof(s));
	s.sin_family = AF_INET;
	s.sin_port = htons(port);
	s.sin_addr.s_addr = htonl(a);
	return s;
}

long sbind(long fd, u32 a, u16 port)
{
	sockaddr_in s = addr(a, port);
	return usock(SYS_BIND, fd, (long)&s, sizeof(s));
}
long sconnect(long fd, u32 a, u16 port)
{
	sockaddr_in s = addr(a, port);
	return usock(SYS_CONNECT, fd, (long)&s, sizeof(s));
}
long ssendto(long fd, const void *b, long n, u32 a, u16 port)
{
	sockaddr_in s = addr(a, port);
	return usock(SYS_SENDTO, fd, (long)b, n, 0, (long)&s, sizeof(s));
}
long srecvfrom(long fd, void *b, long n, long flags, sockaddr_in *from)
{
	int len = sizeof(*from);
	return usock(SYS_RECVFROM, fd, (long)b, n, flags, (long)from, (long)&len);
}
u16 local_port(long fd)
{
	sockaddr_in s;
	int len = sizeof(s);
	if (usock(SYS_GETSOCKNAME, fd, (long)&s, (long)&len))
		return 0;
	return ntohs(s.sin_port);
}

bool contains(const char *hay, const char *needle)
{
	unsigned long n = ustrlen(needle);
	for (; *hay; hay++)
		if (!umemcmp(hay, needle, n))
			return true;
	return false;
}

bool file_has(const char *path, const char *needle)
{
	static char buf[16384];
	long n = uslurp(path, buf, sizeof(buf) - 1);
	if (n < 0)
		return false;
	buf[n] = 0;
	return contains(buf, needle);
}

ifreq req(const char *name, u32 a = 0)
{
	ifreq r;
	umemset(&r, 0, sizeof(r));
	umemcpy(r.ifr_name, name, ustrlen(name));
	auto *s = (sockaddr_in *)&r.ifr_addr;
	s->sin_family = AF_INET;
	s->sin_addr.s_addr = htonl(a);
	return r;
}

u32 get_addr(long fd, unsigned long cmd, const char *name, long *err)
{
	ifreq r = req(name);
	*err = sioctl(fd, cmd, &r);
	return ntohl(((sockaddr_in *)&r.ifr_addr)->sin_addr.s_addr);
}

void test_interfaces(long fd)
{
	group("interface ioctls");
	ifreq r = req("lo");
	CHECK_EQ(sioctl(fd, SIOCGIFFLAGS, &r), 0);
	r.ifr_flags |= IFF_UP;
	CHECK_EQ(sioctl(fd, SIOCSIFFLAGS, &r), 0);
	long err;
	CHECK_EQ(get_addr(fd, SIOCGIFADDR, "lo", &err), LOOP);
	CHECK_EQ(err, 0);
	CHECK_EQ(get_addr(fd, SIOCGIFNETMASK, "lo", &err), 0xff000000);
	get_addr(fd, SIOCGIFADDR, "nosuch0", &err);
	CHECK_EQ(err, -ENODEV);
	get_addr(fd, SIOCGIFADDR, "lo:7", &err);
	CHECK_EQ(err, -EADDRNOTAVAIL);

	// Addresses the classful rules refuse, and a mask with a hole.
	static const struct {
		unsigned long cmd;
		u32 value;
	} refused[] = {{SIOCSIFADDR, 0xe0000001}, {SIOCSIFADDR, 0xf0000001}, {SIOCSIFNETMASK, 0xff00ff00}};
	for (auto &c : refused) {
		ifreq s = req("lo", c.value);
		CHECK_EQ(sioctl(fd, c.cmd, &s), -EINVAL);
	}
	ifreq wrong = req("lo", 0x7f000009);
	wrong.ifr_addr.sa_family = AF_UNIX;
	CHECK_EQ(sioctl(fd, SIOCSIFADDR, &wrong), -EINVAL);

	// An alias: a class-A address gets /8, then a mask of its own; it
	// shows in the interface list under its label, and taking the
	// alias down removes only it.
	ifreq a = req("lo:1", 0x0a090001);
	CHECK_EQ(sioctl(fd, SIOCSIFADDR, &a), 0);
	CHECK_EQ(get_addr(fd, SIOCGIFADDR, "lo:1", &err), 0x0a090001);
	CHECK_EQ(get_addr(fd, SIOCGIFNETMASK, "lo:1", &err), 0xff000000);
	ifreq m = req("lo:1", 0xffff0000);
	CHECK_EQ(sioctl(fd, SIOCSIFNETMASK, &m), 0);
	CHECK_EQ(get_addr(fd, SIOCGIFNETMASK, "lo:1", &err), 0xffff0000);
	CHECK_EQ(get_addr(fd, SIOCGIFADDR, "lo", &err), LOOP);

	ifreq list[16];
	ifconf ifc;
	ifc.ifc_len = sizeof(list);
	ifc.ifc_req = list;
	CHECK_EQ(sioctl(fd, SIOCGIFCONF, &ifc), 0);
	bool seen_lo = false, seen_alias = false;
	for (int i = 0; i < ifc.ifc_len / (int)sizeof(ifreq); i++) {
		u32 v = ntohl(((sockaddr_in *)&list[i].ifr_addr)->sin_addr.s_addr);
		seen_lo |= !umemcmp(list[i].ifr_name, "lo", 3) && v == LOOP;
		seen_alias |= !umemcmp(list[i].ifr_name, "lo:1", 5) && v == 0x0a090001;
	}
	CHECK(seen_lo);
	CHECK(seen_alias);
	// Too small a buffer for two entries: only whole ones.
	ifc.ifc_len = (int)sizeof(ifreq) + 8;
	CHECK_EQ(sioctl(fd, SIOCGIFCONF, &ifc), 0);
	CHECK_EQ(ifc.ifc_len, (int)sizeof(ifreq));

	ifreq down = req("lo:1");
	CHECK_EQ(sioctl(fd, SIOCGIFFLAGS, &down), 0);
	down.ifr_flags &= ~IFF_UP;
	CHECK_EQ(sioctl(fd, SIOCSIFFLAGS, &down), 0);
	get_addr(fd, SIOCGIFADDR, "lo:1", &err);
	CHECK_EQ(err, -EADDRNOTAVAIL);
	CHECK_EQ(get_addr(fd, SIOCGIFADDR, "lo", &err), LOOP);
	ifreq up = req("lo");
	CHECK_EQ(sioctl(fd, SIOCGIFFLAGS, &up), 0);
	CHECK(up.ifr_flags & IFF_UP);
}

rtentry route(u32 dst, u32 mask, unsigned short flags, const char *dev, u32 gw = 0)
{
	rtentry rt;
	umemset(&rt, 0, sizeof(rt));
	*(sockaddr_in *)&rt.rt_dst = addr(dst, 0);
	*(sockaddr_in *)&rt.rt_genmask = addr(mask, 0);
	*(sockaddr_in *)&rt.rt_gateway = addr(gw, 0);
	rt.rt_flags = flags;
	rt.rt_dev = (char *)dev;
	return rt;
}

void test_routes(long fd)
{
	group("route ioctls");
	rtentry rt = route(0x0a630000, 0xffff0000, RTF_UP, "lo");
	CHECK_EQ(sioctl(fd, SIOCADDRT, &rt), 0);
	// 10.99.0.0/16 on lo in the main table, as /proc/net/route shows it.
	CHECK(file_has(PROC "/net/route", "lo\t0000630A\t00000000\t0001\t0\t0\t0\t0000FFFF"));
	CHECK_EQ(sioctl(fd, SIOCADDRT, &rt), -EEXIST);
	CHECK_EQ(sioctl(fd, SIOCDELRT, &rt), 0);
	CHECK(!file_has(PROC "/net/route", "0000630A"));
	CHECK_EQ(sioctl(fd, SIOCDELRT, &rt), -ESRCH);

	// A host route with a metric and a reject route.
	rtentry host = route(0x0a630101, 0, RTF_UP | RTF_HOST, "lo");
	host.rt_metric = 3;
	CHECK_EQ(sioctl(fd, SIOCADDRT, &host), 0);
	CHECK(file_has(PROC "/net/route", "lo\t0101630A\t00000000\t0005\t0\t0\t2\tFFFFFFFF"));
	CHECK_EQ(sioctl(fd, SIOCDELRT, &host), 0);

	static const struct {
		rtentry rt;
		long err;
	} bad[] = {
		{route(0x0a630001, 0xffff0000, RTF_UP, "lo"), -EINVAL},	      // host bits
		{route(0x0a630000, 0xff00ff00, RTF_UP, "lo"), -EINVAL},	      // mask with a hole
		{route(0x0a630000, 0xffff0000, RTF_UP, "nosuch0"), -ENODEV},
		{route(0x0a630000, 0xffff0000, RTF_UP, "lo:9"), -ENODEV},     // no such label
		{route(0x0a630000, 0xffff0000, RTF_UP | RTF_GATEWAY, "lo"), -EINVAL}, // no gateway
	};
	for (auto &c : bad) {
		rtentry r = c.rt;
		CHECK_EQ(sioctl(fd, SIOCADDRT, &r), c.err);
	}
	rtentry fam = rt;
	fam.rt_dst.sa_family = AF_UNIX;
	CHECK_EQ(sioctl(fd, SIOCADDRT, &fam), -EAFNOSUPPORT);
	CHECK_EQ(sioctl(fd, SIOCADDRT, (void *)16), -EFAULT);
	CHECK_EQ(sioctl(fd, SIOCRTMSG, &rt), -EINVAL);
}

void test_binds()
{
	group("binds");
	long a = ssocket(SOCK_DGRAM), b = ssocket(SOCK_DGRAM);
	CHECK(a >= 0 && b >= 0);
	CHECK_EQ(sbind(a, LOOP, 7001), 0);
	CHECK_EQ(sbind(a, LOOP, 7002), -EINVAL); // bound already
	CHECK_EQ(sbind(b, LOOP, 7001), -EADDRINUSE);
	CHECK_EQ(sbind(b, 0, 7001), -EADDRINUSE); // any address meets the bound one
	CHECK_EQ(sbind(b, 0x0a0b0c0d, 7003), -EADDRNOTAVAIL);
	sockaddr_in shortaddr = addr(LOOP, 7004);
	CHECK_EQ(usock(SYS_BIND, b, (long)&shortaddr, 8), -EINVAL);
	// Both asking for reuse share the port.
	long c = ssocket(SOCK_DGRAM), d = ssocket(SOCK_DGRAM);
	CHECK_EQ(ssetopt(c, SOL_SOCKET, SO_REUSEADDR, 1), 0);
	CHECK_EQ(sbind(c, LOOP, 7005), 0);
	CHECK_EQ(sbind(d, LOOP, 7005), -EADDRINUSE);
	CHECK_EQ(ssetopt(d, SOL_SOCKET, SO_REUSEADDR, 1), 0);
	CHECK_EQ(sbind(d, LOOP, 7005), 0);
	// Port 0 picks one of the automatic range, different each time.
	CHECK_EQ(sbind(b, 0, 0), 0);
	u16 p = local_port(b);
	CHECK(p >= 32768 && p <= 61000);
	long e = ssocket(SOCK_DGRAM);
	CHECK_EQ(ssendto(e, "x", 1, LOOP, 7001), 1); // binds on first send
	u16 q = local_port(e);
	CHECK(q >= 32768 && q <= 61000 && q != p);
	sockaddr_in peer;
	int plen = sizeof(peer);
	CHECK_EQ(usock(SYS_GETPEERNAME, e, (long)&peer, (long)&plen), -ENOTCONN);
	char buf[4];
	CHECK_EQ(usock(SYS_SEND, e, (long)"x", 1, 0), -EDESTADDRREQ);
	sockaddr_in from;
	CHECK_EQ(srecvfrom(a, buf, sizeof(buf), 0, &from), 1);
	CHECK_EQ(ntohs(from.sin_port), q);
	CHECK_EQ(ntohl(from.sin_addr.s_addr), LOOP);
	// The listing shows the bound port (7001 is 1B59) on 127.0.0.1.
	CHECK(file_has(PROC "/net/udp", ": 0100007F:1B59 00000000:0000 07 "));
	const long fds[] = {a, b, c, d, e};
	for (long fd : fds)
		sclose(fd);
	CHECK(!file_has(PROC "/net/udp", ":1B59 "));
}

void test_delivery()
{
	group("delivery");
	// A socket connected to one peer port wins that peer's datagrams;
	// the others go to the socket bound only.
	long bound = ssocket(SOCK_DGRAM), conn = ssocket(SOCK_DGRAM);
	long peer1 = ssocket(SOCK_DGRAM), peer2 = ssocket(SOCK_DGRAM);
	const long pair[] = {bound, conn};
	for (long fd : pair)
		CHECK_EQ(ssetopt(fd, SOL_SOCKET, SO_REUSEADDR, 1), 0);
	CHECK_EQ(sbind(bound, 0, 7100), 0);
	CHECK_EQ(sbind(conn, 0, 7100), 0);
	CHECK_EQ(sbind(peer1, LOOP, 7101), 0);
	CHECK_EQ(sbind(peer2, LOOP, 7102), 0);
	CHECK_EQ(sconnect(conn, LOOP, 7101), 0);
	CHECK_EQ(ssendto(peer2, "two", 3, LOOP, 7100), 3);
	CHECK_EQ(ssendto(peer1, "one", 3, LOOP, 7100), 3);
	char buf[8];
	sockaddr_in from;
	CHECK_EQ(srecvfrom(conn, buf, sizeof(buf), MSG_DONTWAIT, &from), 3);
	CHECK(!umemcmp(buf, "one", 3));
	CHECK_EQ(srecvfrom(bound, buf, sizeof(buf), MSG_DONTWAIT, &from), 3);
	CHECK(!umemcmp(buf, "two", 3));
	CHECK_EQ(srecvfrom(conn, buf, sizeof(buf), MSG_DONTWAIT, &from), -EAGAIN);
	// The connected socket sends without an address, and forgets its
	// peer on AF_UNSPEC.
	CHECK_EQ(usock(SYS_SEND, conn, (long)"back", 4, 0), 4);
	CHECK_EQ(srecvfrom(peer1, buf, sizeof(buf), MSG_DONTWAIT, &from), 4);
	CHECK_EQ(ntohs(from.sin_port), 7100);
	sockaddr unspec = {AF_UNSPEC, {}};
	CHECK_EQ(usock(SYS_CONNECT, conn, (long)&unspec, sizeof(unspec)), 0);
	CHECK_EQ(usock(SYS_SEND, conn, (long)"x", 1, 0), -EDESTADDRREQ);
	const long all[] = {bound, conn, peer1, peer2};
	for (long fd : all)
		sclose(fd);

	// A broadcast reaches every socket of the port, and needs the
	// broadcast option.
	long rx[3], tx = ssocket(SOCK_DGRAM);
	for (long &fd : rx) {
		fd = ssocket(SOCK_DGRAM);
		CHECK_EQ(ssetopt(fd, SOL_SOCKET, SO_REUSEADDR, 1), 0);
		CHECK_EQ(sbind(fd, 0, 7200), 0);
	}
	CHECK_EQ(ssendto(tx, "all", 3, 0x7fffffff, 7200), -EACCES);
	CHECK_EQ(ssetopt(tx, SOL_SOCKET, SO_BROADCAST, 1), 0);
	CHECK_EQ(ssendto(tx, "all", 3, 0x7fffffff, 7200), 3);
	for (long fd : rx) {
		umemset(buf, 0, sizeof(buf));
		CHECK_EQ(srecvfrom(fd, buf, sizeof(buf), 0, &from), 3);
		CHECK(!umemcmp(buf, "all", 3));
		sclose(fd);
	}
	sclose(tx);
}

void test_sizes()
{
	group("sizes");
	long rx = ssocket(SOCK_DGRAM), tx = ssocket(SOCK_DGRAM);
	CHECK_EQ(sbind(rx, LOOP, 7300), 0);
	int big = 1 << 20;
	CHECK_EQ(usock(SYS_SETSOCKOPT, rx, SOL_SOCKET, SO_RCVBUF, (long)&big, sizeof(big)), 0);
	// Truncation: the rest of the datagram is gone; MSG_TRUNC asks for
	// its real length.
	CHECK_EQ(ssendto(tx, "0123456789", 10, LOOP, 7300), 10);
	CHECK_EQ(ssendto(tx, "abcdefghij", 10, LOOP, 7300), 10);
	char buf[8];
	sockaddr_in from;
	CHECK_EQ(srecvfrom(rx, buf, 4, 0, &from), 4);
	CHECK(!umemcmp(buf, "0123", 4));
	CHECK_EQ(srecvfrom(rx, buf, 4, MSG_TRUNC, &from), 10);
	CHECK(!umemcmp(buf, "abcd", 4));
	CHECK_EQ(srecvfrom(rx, buf, 4, MSG_DONTWAIT, &from), -EAGAIN);

	// The largest datagram crosses lo in fragments and arrives whole.
	static unsigned char out[65536], in[65536];
	for (int i = 0; i < 65536; i++)
		out[i] = (unsigned char)(i * 7 + (i >> 8));
	CHECK_EQ(ssendto(tx, out, 65507, LOOP, 7300), 65507);
	CHECK_EQ(srecvfrom(rx, in, sizeof(in), 0, &from), 65507);
	CHECK(!umemcmp(in, out, 65507));
	CHECK_EQ(ssendto(tx, out, 65508, LOOP, 7300), -EMSGSIZE);
	CHECK_EQ(ssendto(tx, out, 0, LOOP, 7300), 0);
	CHECK_EQ(srecvfrom(rx, in, sizeof(in), 0, &from), 0);
	sclose(rx);
	sclose(tx);
}

void test_refused()
{
	group("refused");
	// A connected socket hears of the port unreachable its datagram
	// drew; an unconnected one does not.
	long s = ssocket(SOCK_DGRAM), u = ssocket(SOCK_DGRAM);
	CHECK_EQ(sconnect(s, LOOP, 7400), 0);
	CHECK_EQ(usock(SYS_SEND, s, (long)"x", 1, 0), 1);
	char buf[4];
	CHECK_EQ(usock(SYS_RECV, s, (long)buf, sizeof(buf), 0), -ECONNREFUSED);
	CHECK_EQ(usock(SYS_RECV, s, (long)buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN); // read once
	CHECK_EQ(ssendto(u, "x", 1, LOOP, 7400), 1);
	usleep_ms(20);
	CHECK_EQ(usock(SYS_RECV, u, (long)buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
	sclose(s);
	sclose(u);
}

} // namespace

int test_main(int, char **)
{
	long r = sc(__NR_mkdir, (long)PROC, 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0), 0);
	long fd = ssocket(SOCK_DGRAM);
	CHECK(fd >= 0);
	CHECK_EQ(ssocket(SOCK_DGRAM, IPPROTO_TCP), -EPROTONOSUPPORT);
	test_interfaces(fd);
	test_routes(fd);
	test_binds();
	test_delivery();
	test_sizes();
	test_refused();
	sclose(fd);
	CHECK_EQ(sc(__NR_umount2, (long)PROC, 0), 0);
	return 0;
}
