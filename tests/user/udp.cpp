// IPv4 datagram sockets and the family's ioctls from a user process, on
// the loopback device: interface flags, addresses, aliases and masks set
// and read back with the interface list; routes added and removed through
// the classic ioctls as /proc/net/route shows them; UDP binds and their
// conflicts, automatic ports, the scored choice between a connected and a
// bound socket, broadcast to every socket of a port, truncation, the
// largest datagram, the refused-port error, and /proc/net/udp; raw
// sockets with the ICMP filter, header inclusion, copies beside UDP and
// /proc/net/raw; the IP-level options as a table and the control
// messages they ask for; multicast memberships and source filters; the
// ARP table ioctls.
#include "runtime/inet.h"
#include <kavix/if.h>
#include <kavix/route.h>
#include <kavix/sockios.h>
#include <kavix/capability.h>
#include <kavix/if_arp.h>
#include <kavix/errqueue.h>
#include <kavix/udp.h>

#define PROC "/udp_proc"

namespace {


// Every socket waits at most five seconds for a datagram: a lost one
// fails its check instead of hanging the program.
long ssocket(long type, long protocol = 0)
{
	long fd = usock(SYS_SOCKET, AF_INET, type, protocol);
	if (fd >= 0) {
		const long tv[2] = {5, 0};
		usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof(tv));
	}
	return fd;
}

// The machine's memory in MB (sysinfo: total RAM at 16, unit at 52).
unsigned long total_mb()
{
	alignas(4) unsigned char info[64] = {};
	if (sc(__NR_sysinfo, (long)info))
		return 0;
	unsigned long ram = *(unsigned long *)(info + 16), unit = *(unsigned *)(info + 52);
	return ram / (1024 * 1024) * (unit ? unit : 1);
}
long sclose(long fd) { return sc(__NR_close, fd); }
long sioctl(long fd, unsigned long cmd, void *arg) { return sc(__NR_ioctl, fd, (long)cmd, (long)arg); }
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
	CHECK(ufile_has(PROC "/net/route", "lo\t0000630A\t00000000\t0001\t0\t0\t0\t0000FFFF"));
	CHECK_EQ(sioctl(fd, SIOCADDRT, &rt), -EEXIST);
	CHECK_EQ(sioctl(fd, SIOCDELRT, &rt), 0);
	CHECK(!ufile_has(PROC "/net/route", "0000630A"));
	CHECK_EQ(sioctl(fd, SIOCDELRT, &rt), -ESRCH);

	// A host route with a metric and a reject route.
	rtentry host = route(0x0a630101, 0, RTF_UP | RTF_HOST, "lo");
	host.rt_metric = 3;
	CHECK_EQ(sioctl(fd, SIOCADDRT, &host), 0);
	CHECK(ufile_has(PROC "/net/route", "lo\t0101630A\t00000000\t0005\t0\t0\t2\tFFFFFFFF"));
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
	CHECK(ufile_has(PROC "/net/udp", ": 0100007F:1B59 00000000:0000 07 "));
	const long fds[] = {a, b, c, d, e};
	for (long fd : fds)
		sclose(fd);
	CHECK(!ufile_has(PROC "/net/udp", ":1B59 "));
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
	long bc_in = stat_value(PROC "/net/netstat", "IpExt", "InBcastPkts");
	long bc_out = stat_value(PROC "/net/netstat", "IpExt", "OutBcastPkts");
	CHECK_EQ(ssendto(tx, "all", 3, 0x7fffffff, 7200), 3);
	for (long fd : rx) {
		umemset(buf, 0, sizeof(buf));
		CHECK_EQ(srecvfrom(fd, buf, sizeof(buf), 0, &from), 3);
		CHECK(!umemcmp(buf, "all", 3));
		sclose(fd);
	}
	CHECK_EQ(stat_value(PROC "/net/netstat", "IpExt", "InBcastPkts") - bc_in, 1L);
	CHECK_EQ(stat_value(PROC "/net/netstat", "IpExt", "OutBcastPkts") - bc_out, 1L);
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

	// The largest datagram crosses lo in fragments and arrives whole
	// (with room for its 64 KB buffers: not on the smallest machines),
	// from and to buffers on and off the kernel's word alignment.
	static unsigned char out[65536 + 8], in[65536 + 8];
	for (int i = 0; i < 65536 + 8; i++)
		out[i] = (unsigned char)(i * 7 + (i >> 8));
	static const struct {
		int from, to;
	} places[] = {{0, 0}, {1, 3}, {4, 0}, {0, 6}};
	if (total_mb() >= 48) {
		for (const auto &p : places) {
			umemset(in, 0, sizeof(in));
			CHECK_EQ(ssendto(tx, out + p.from, 65507, LOOP, 7300), 65507);
			CHECK_EQ(srecvfrom(rx, in + p.to, 65536, 0, &from), 65507);
			CHECK(!umemcmp(in + p.to, out + p.from, 65507));
			CHECK(in[p.to + 65507] == 0);
		}
	} else {
		uprintf("udp: %lu MB: the 65507-byte datagram skipped\n", total_mb());
	}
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

// One error-queue read: the offending data, the record and the
// addresses; the length or the error.
struct queued_error {
	long len;
	int flags;
	sock_extended_err ee;
	sockaddr_in offender, name;
	char data[32];
};
queued_error read_error(long fd)
{
	queued_error q;
	umemset(&q, 0, sizeof(q));
	iovec iov = {q.data, sizeof(q.data)};
	alignas(4) unsigned char control[128];
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_name = &q.name;
	msg.msg_namelen = sizeof(q.name);
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	q.len = usock(SYS_RECVMSG, fd, (long)&msg, MSG_ERRQUEUE);
	q.flags = msg.msg_flags;
	for (unsigned off = 0; off + sizeof(cmsghdr) <= msg.msg_controllen;) {
		auto *cm = (cmsghdr *)(control + off);
		if (cm->cmsg_level == SOL_IP && cm->cmsg_type == IP_RECVERR && cm->cmsg_len == CMSG_LEN(32)) {
			umemcpy(&q.ee, CMSG_DATA(cm), sizeof(q.ee));
			umemcpy(&q.offender, CMSG_DATA(cm) + sizeof(q.ee), sizeof(q.offender));
		}
		if (cm->cmsg_len < sizeof(cmsghdr))
			break;
		off += CMSG_ALIGN(cm->cmsg_len);
	}
	return q;
}

int sock_error(long fd)
{
	int err = -1, len = sizeof(err);
	usock(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_ERROR, (long)&err, (long)&len);
	return err;
}

// With extended reports on, an unconnected socket gets each port
// unreachable as an error record with the datagram it drew, and a send
// too large for the path without fragmenting as a local one.
void test_error_queue()
{
	group("error queue");
	long u = ssocket(SOCK_DGRAM);
	CHECK_EQ(ssetopt(u, SOL_IP, IP_RECVERR, 1), 0);
	CHECK_EQ(read_error(u).len, -EAGAIN);
	// Each report is the socket's error too (which a send would return).
	for (int i = 0; i < 2; i++) {
		CHECK_EQ(ssendto(u, i ? "second" : "first", 6 - !i, LOOP, (u16)(7401 + i)), 6L - !i);
		usleep_ms(20);
		CHECK_EQ(sock_error(u), ECONNREFUSED);
		CHECK_EQ(sock_error(u), 0); // read once
	}
	queued_error q = read_error(u);
	CHECK_EQ(q.len, 5L);
	CHECK(!umemcmp(q.data, "first", 5));
	CHECK(q.flags & MSG_ERRQUEUE);
	CHECK_EQ(q.ee.ee_errno, (u32)ECONNREFUSED);
	CHECK_EQ(q.ee.ee_origin, SO_EE_ORIGIN_ICMP);
	CHECK_EQ(q.ee.ee_type, 3);
	CHECK_EQ(q.ee.ee_code, 3);
	CHECK_EQ(q.offender.sin_family, AF_INET);
	CHECK_EQ(q.offender.sin_addr.s_addr, htonl(LOOP));
	CHECK_EQ(q.name.sin_addr.s_addr, htonl(LOOP));
	CHECK_EQ(q.name.sin_port, htons(7401));
	// The next entry's error is the socket's again.
	CHECK_EQ(sock_error(u), ECONNREFUSED);
	q = read_error(u);
	CHECK_EQ(q.len, 6L);
	CHECK_EQ(q.name.sin_port, htons(7402));
	CHECK_EQ(sock_error(u), 0);
	CHECK_EQ(read_error(u).len, -EAGAIN);

	// A local error: larger than lo's MTU with fragmenting forbidden.
	static char big[20000];
	CHECK_EQ(ssetopt(u, SOL_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO), 0);
	CHECK_EQ(ssendto(u, big, sizeof(big), LOOP, 7403), -EMSGSIZE);
	q = read_error(u);
	CHECK_EQ(q.len, 0L);
	CHECK_EQ(q.ee.ee_errno, (u32)EMSGSIZE);
	CHECK_EQ(q.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
	CHECK_EQ(q.offender.sin_family, AF_UNSPEC);
	CHECK(q.ee.ee_info >= 1500 && q.ee.ee_info < sizeof(big));
	CHECK_EQ(q.name.sin_addr.s_addr, htonl(LOOP));
	CHECK_EQ(q.name.sin_port, htons(7403));
	// Turning reports off empties the queue.
	CHECK_EQ(ssendto(u, big, sizeof(big), LOOP, 7403), -EMSGSIZE);
	CHECK_EQ(ssetopt(u, SOL_IP, IP_RECVERR, 0), 0);
	CHECK_EQ(ssetopt(u, SOL_IP, IP_RECVERR, 1), 0);
	CHECK_EQ(read_error(u).len, -EAGAIN);
	sclose(u);
}


long snmp(const char *group, const char *name) { return stat_value(PROC "/net/snmp", group, name); }

// A count of /proc/net/sockstat, whose lines pair names and values:
// "UDP: inuse 3".
long sockstat(const char *line_head)
{
	static char buf[1024];
	long n = uslurp(PROC "/net/sockstat", buf, sizeof(buf) - 1);
	if (n < 0)
		return MISSING;
	buf[n] = 0;
	unsigned long len = ustrlen(line_head);
	for (char *p = buf; *p; p++)
		if ((p == buf || p[-1] == '\n') && !umemcmp(p, line_head, len)) {
			long val = 0;
			for (p += len; *p >= '0' && *p <= '9'; p++)
				val = val * 10 + (*p - '0');
			return val;
		}
	return MISSING;
}

// The statistics files: MIB counters move with the traffic they count.
void test_statistics()
{
	group("statistics");
	CHECK_EQ(snmp("Ip", "Forwarding"), 2L);
	CHECK_EQ(snmp("Ip", "DefaultTTL"), 64L);
	CHECK_EQ(snmp("Tcp", "MaxConn"), -1L);
	CHECK_EQ(snmp("Tcp", "RtoMax"), 120000L);
	CHECK_EQ(snmp("UdpLite", "InDatagrams"), 0L);
	CHECK_EQ(stat_value(PROC "/net/netstat", "IpExt", "InNoRoutes"), 0L);
	CHECK_EQ(stat_value(PROC "/net/netstat", "TcpExt", "TCPSpuriousRTOs"), 0L);
	long in = snmp("Udp", "InDatagrams"), out = snmp("Udp", "OutDatagrams"), noports = snmp("Udp", "NoPorts");
	long ip_in = snmp("Ip", "InReceives"), ip_out = snmp("Ip", "OutRequests");
	long unreach_out = snmp("Icmp", "OutDestUnreachs"), unreach_in = snmp("Icmp", "InDestUnreachs");
	long icmp_out = snmp("Icmp", "OutMsgs");
	long fd = ssocket(SOCK_DGRAM);
	CHECK_EQ(sbind(fd, LOOP, 7700), 0);
	for (int i = 0; i < 3; i++)
		CHECK_EQ(ssendto(fd, "s", 1, LOOP, 7700), 1);
	CHECK_EQ(ssendto(fd, "s", 1, LOOP, 7701), 1);
	usleep_ms(20);
	CHECK_EQ(snmp("Udp", "InDatagrams") - in, 3L);
	CHECK_EQ(snmp("Udp", "OutDatagrams") - out, 4L);
	CHECK_EQ(snmp("Udp", "NoPorts") - noports, 1L);
	CHECK_EQ(snmp("Icmp", "OutDestUnreachs") - unreach_out, 1L);
	CHECK_EQ(snmp("Icmp", "InDestUnreachs") - unreach_in, 1L);
	CHECK_EQ(snmp("Icmp", "OutMsgs") - icmp_out, 1L);
	CHECK(snmp("IcmpMsg", "OutType3") >= 1);
	CHECK(snmp("IcmpMsg", "InType3") >= 1);
	CHECK_EQ(snmp("Ip", "InReceives") - ip_in, 5L);
	CHECK_EQ(snmp("Ip", "OutRequests") - ip_out, 5L);

	long used = sockstat("UDP: inuse ");
	long other = ssocket(SOCK_DGRAM);
	CHECK_EQ(sbind(other, LOOP, 7702), 0);
	CHECK_EQ(sockstat("UDP: inuse ") - used, 1L);
	CHECK(sockstat("sockets: used ") >= 2);
	CHECK_EQ(sockstat("FRAG: inuse "), 0L);
	sclose(other);
	sclose(fd);
}

u16 csum16(const void *p, int len)
{
	const unsigned char *b = (const unsigned char *)p;
	u32 sum = 0;
	for (int i = 0; i + 1 < len; i += 2)
		sum += (u32)(b[i] << 8 | b[i + 1]);
	if (len & 1)
		sum += (u32)b[len - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}

// An ICMP message of the type with a 4-byte payload, checksummed.
int icmp_msg(unsigned char *m, int type, u16 seq)
{
	umemset(m, 0, 12);
	m[0] = (unsigned char)type;
	m[6] = (unsigned char)(seq >> 8);
	m[7] = (unsigned char)seq;
	umemcpy(m + 8, "ping", 4);
	u16 c = csum16(m, 12);
	m[2] = (unsigned char)(c >> 8);
	m[3] = (unsigned char)c;
	return 12;
}

// A UDP-Lite datagram from 7801 to 7800 on lo as a raw socket sends it:
// its length field is the coverage, the checksum over the pseudo-header
// and that many bytes (all with coverage 0) unless given.
long udplite_segment(unsigned char *seg, const char *data, int n, int cov, int check = -1)
{
	unsigned char buf[12 + 64];
	int len = 8 + n;
	umemcpy(seg + 8, data, (unsigned long)n);
	seg[0] = 7801 >> 8;
	seg[1] = 7801 & 0xff;
	seg[2] = 7800 >> 8;
	seg[3] = 7800 & 0xff;
	seg[4] = (unsigned char)(cov >> 8);
	seg[5] = (unsigned char)cov;
	seg[6] = seg[7] = 0;
	const u32 a = htonl(LOOP);
	umemcpy(buf, &a, 4);
	umemcpy(buf + 4, &a, 4);
	buf[8] = 0;
	buf[9] = IPPROTO_UDPLITE;
	buf[10] = (unsigned char)(len >> 8);
	buf[11] = (unsigned char)len;
	umemcpy(buf + 12, seg, (unsigned long)len);
	int covered = cov == 0 || cov > len ? len : cov;
	u16 c = check >= 0 ? (u16)check : csum16(buf, 12 + covered);
	if (check < 0 && c == 0)
		c = 0xffff;
	seg[6] = (unsigned char)(c >> 8);
	seg[7] = (unsigned char)c;
	return len;
}

// UDP-Lite: its own port table and listing, coverage options, partial
// sums sent and checked, and the datagrams its checks refuse.
void test_udplite()
{
	group("UDP-Lite");
	long rx = ssocket(SOCK_DGRAM, IPPROTO_UDPLITE), tx = ssocket(SOCK_DGRAM, IPPROTO_UDPLITE);
	long udp = ssocket(SOCK_DGRAM);
	CHECK(rx >= 0 && tx >= 0 && udp >= 0);
	CHECK_EQ(sbind(rx, LOOP, 7800), 0);
	CHECK_EQ(sbind(udp, LOOP, 7800), 0); // another table
	CHECK_EQ(sbind(tx, LOOP, 7801), 0);
	CHECK(ufile_has(PROC "/net/udplite", ": 0100007F:1E78 00000000:0000 07 "));
	CHECK(ufile_has(PROC "/net/udp", ": 0100007F:1E78 00000000:0000 07 "));
	CHECK_EQ(ssetopt(udp, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 20), -ENOPROTOOPT);
	CHECK_EQ(ssetopt(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 5), 0);
	int v = 0, vlen = sizeof(v);
	CHECK_EQ(usock(SYS_GETSOCKOPT, tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, (long)&v, (long)&vlen), 0);
	CHECK_EQ(v, 8);

	long in = snmp("UdpLite", "InDatagrams"), errors = snmp("UdpLite", "InErrors");
	long udp_in = snmp("Udp", "InDatagrams");
	char buf[64];
	sockaddr_in from;
	// Covering the header only, then all of it: both arrive, at the
	// UDP-Lite socket alone.
	CHECK_EQ(ssendto(tx, "partial", 7, LOOP, 7800), 7);
	CHECK_EQ(ssetopt(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 0), 0);
	CHECK_EQ(ssendto(tx, "full", 4, LOOP, 7800), 4);
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), 0, &from), 7L);
	CHECK(!umemcmp(buf, "partial", 7));
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), 0, &from), 4L);
	CHECK_EQ(from.sin_port, htons(7801));
	CHECK_EQ(srecvfrom(udp, buf, sizeof(buf), MSG_DONTWAIT, &from), -EAGAIN);
	CHECK_EQ(snmp("UdpLite", "InDatagrams") - in, 2L);
	CHECK_EQ(snmp("Udp", "InDatagrams"), udp_in);

	// A receiver that wants 16 covered bytes takes no less; one that
	// wants all takes only full coverage.
	// (24-byte datagrams, so that 12 and 16 are partial.)
	CHECK_EQ(ssetopt(rx, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 16), 0);
	CHECK_EQ(ssetopt(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 12), 0);
	CHECK_EQ(ssendto(tx, "covered 12 bytes", 16, LOOP, 7800), 16);
	CHECK_EQ(ssetopt(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 16), 0);
	CHECK_EQ(ssendto(tx, "covered 16 bytes", 16, LOOP, 7800), 16);
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), 0, &from), 16L);
	CHECK(!umemcmp(buf, "covered 16 bytes", 16));
	CHECK_EQ(ssetopt(rx, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 0), 0);
	CHECK_EQ(ssendto(tx, "covered 16 bytes", 16, LOOP, 7800), 16);
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, &from), -EAGAIN);
	CHECK_EQ(snmp("UdpLite", "InErrors") - errors, 2L);
	CHECK_EQ(ssetopt(rx, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 8), 0);

	// Crafted datagrams: each refused one counts an error, the good ones
	// arrive.
	long raw = ssocket(SOCK_RAW, IPPROTO_UDPLITE);
	CHECK(raw >= 0);
	unsigned char seg[64];
	struct {
		int cov, check;
		bool taken;
	} cases[] = {
		{0, -1, true},     // coverage 0: all of it
		{10, -1, true},    // partial, correct
		{8, 0, false},     // zero checksum field
		{4, -1, false},    // under the header
		{40, -1, false},   // past the packet
	};
	errors = snmp("UdpLite", "InErrors");
	int refused = 0;
	for (auto &c : cases) {
		long n = udplite_segment(seg, "crafted", 7, c.cov, c.check);
		CHECK_EQ(ssendto(raw, seg, n, LOOP, 0), n);
		long got = srecvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, &from);
		if (c.taken)
			CHECK_EQ(got, 7L);
		else
			CHECK_EQ(got, -EAGAIN);
		refused += !c.taken;
	}
	CHECK_EQ(snmp("UdpLite", "InErrors") - errors, (long)refused);
	sclose(raw);
	sclose(rx);
	sclose(tx);
	sclose(udp);
}

// Corked sends: pieces sent with MSG_MORE or under UDP_CORK leave as
// one datagram when the cork comes off; past the largest datagram the
// pending data is dropped.
void test_cork()
{
	group("cork");
	long rx = ssocket(SOCK_DGRAM), tx = ssocket(SOCK_DGRAM);
	CHECK_EQ(sbind(rx, LOOP, 7950), 0);
	char buf[64];
	sockaddr_in from, to = addr(LOOP, 7950);
	CHECK_EQ(usock(SYS_SENDTO, tx, (long)"ab", 2, MSG_MORE, (long)&to, sizeof(to)), 2L);
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, &from), -EAGAIN);
	CHECK_EQ(usock(SYS_SEND, tx, (long)"cd", 2, MSG_MORE), 2L); // the first send named the peer
	CHECK_EQ(usock(SYS_SEND, tx, (long)"ef", 2, 0), 2L);
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), 0, &from), 6L);
	CHECK(!umemcmp(buf, "abcdef", 6));
	CHECK_EQ(from.sin_port, htons(local_port(tx)));

	CHECK_EQ(ssetopt(tx, SOL_UDP, UDP_CORK, 1), 0);
	int v = 0, vlen = sizeof(v);
	CHECK_EQ(usock(SYS_GETSOCKOPT, tx, SOL_UDP, UDP_CORK, (long)&v, (long)&vlen), 0);
	CHECK_EQ(v, 1);
	const char *pieces[] = {"one ", "two ", "three"};
	for (const char *piece : pieces)
		CHECK_EQ(ssendto(tx, piece, (long)ustrlen(piece), LOOP, 7950), (long)ustrlen(piece));
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, &from), -EAGAIN);
	CHECK_EQ(ssetopt(tx, SOL_UDP, UDP_CORK, 0), 0);
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), 0, &from), 13L);
	CHECK(!umemcmp(buf, "one two three", 13));

	// The piece that would pass 65535 bytes is refused with a report
	// of lo's MTU on the error queue.
	static char big[65000];
	CHECK_EQ(ssetopt(tx, SOL_IP, IP_RECVERR, 1), 0);
	CHECK_EQ(usock(SYS_SENDTO, tx, (long)big, sizeof(big), MSG_MORE, (long)&to, sizeof(to)), (long)sizeof(big));
	CHECK_EQ(usock(SYS_SEND, tx, (long)big, 1000, MSG_MORE), -EMSGSIZE);
	queued_error q = read_error(tx);
	CHECK_EQ(q.len, 0L);
	CHECK_EQ(q.ee.ee_errno, (u32)EMSGSIZE);
	CHECK_EQ(q.ee.ee_origin, SO_EE_ORIGIN_LOCAL);
	CHECK_EQ(q.ee.ee_info, 16436u);
	CHECK_EQ(q.name.sin_addr.s_addr, htonl(LOOP));
	CHECK_EQ(ssetopt(tx, SOL_IP, IP_RECVERR, 0), 0);
	CHECK_EQ(ssendto(tx, "alone", 5, LOOP, 7950), 5L);
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), 0, &from), 5L);
	CHECK(!umemcmp(buf, "alone", 5));
	// Without a peer the first piece has nowhere to go; closed with data
	// pending, nothing leaves.
	CHECK_EQ(usock(SYS_SEND, tx, (long)"never", 5, MSG_MORE), -EDESTADDRREQ);
	CHECK_EQ(ssetopt(tx, SOL_UDP, UDP_CORK, 1), 0);
	CHECK_EQ(ssendto(tx, "pending", 7, LOOP, 7950), 7L);
	sclose(tx);
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, &from), -EAGAIN);
	sclose(rx);
}

// A file's bytes sent with sendfile go out as pages: one datagram a call,
// or, under UDP_CORK, one datagram of every piece when the cork comes off.
void test_sendfile()
{
	group("sendfile");
	long rx = ssocket(SOCK_DGRAM), tx = ssocket(SOCK_DGRAM);
	CHECK_EQ(sbind(rx, LOOP, 7951), 0);
	sockaddr_in to = addr(LOOP, 7951), from;
	CHECK_EQ(usock(SYS_CONNECT, tx, (long)&to, sizeof(to)), 0);
	long fd = sc(__NR_open, (long)"/udp-sendfile", 0102 /* O_RDWR | O_CREAT */, 0600);
	CHECK(fd >= 0);
	static char data[3000], buf[4000];
	for (unsigned i = 0; i < sizeof(data); i++)
		data[i] = (char)('a' + i % 26);
	CHECK_EQ(sc(__NR_write, fd, (long)data, sizeof(data)), (long)sizeof(data));
	long off = 0;
	CHECK_EQ(sc(__NR_sendfile, tx, fd, (long)&off, 1000), 1000L);
	CHECK_EQ(off, 1000L);
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), 0, &from), 1000L);
	CHECK(!umemcmp(buf, data, 1000));
	CHECK_EQ(ssetopt(tx, SOL_UDP, UDP_CORK, 1), 0);
	CHECK_EQ(sc(__NR_sendfile, tx, fd, (long)&off, 500), 500L);
	CHECK_EQ(sc(__NR_sendfile, tx, fd, (long)&off, 1500), 1500L);
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, &from), -EAGAIN);
	CHECK_EQ(ssetopt(tx, SOL_UDP, UDP_CORK, 0), 0);
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), 0, &from), 2000L);
	CHECK(!umemcmp(buf, data + 1000, 2000));
	CHECK_EQ(from.sin_port, htons(local_port(tx)));
	sclose(fd);
	CHECK_EQ(sc(__NR_unlink, (long)"/udp-sendfile"), 0);
	sclose(tx);
	sclose(rx);
}

#define IPV4_SYS PROC "/sys/net/ipv4/"

// A write of text to a sysctl file: the write's result.
long write_sysctl(const char *name, const char *text)
{
	long fd = sc(__NR_open, (long)name, 1 /* O_WRONLY */);
	if (fd < 0)
		return fd;
	long r = sc(__NR_write, fd, (long)text, (long)ustrlen(text));
	sc(__NR_close, fd);
	return r;
}

bool sysctl_is(const char *name, const char *text)
{
	char buf[128];
	long n = uslurp(name, buf, sizeof(buf) - 1);
	if (n < 0)
		return false;
	buf[n] = 0;
	return !umemcmp(buf, text, ustrlen(text) + 1);
}

// The binary call on net.ipv4.<id>.
long binary_sysctl(int id, void *oldval, unsigned long *oldlen, const void *newval, unsigned long newlen)
{
	int name[3] = {3 /* net */, 5 /* ipv4 */, id};
	struct {
		int *name;
		int nlen;
		void *oldval;
		unsigned long *oldlenp;
		const void *newval;
		unsigned long newlen;
		unsigned long unused[4];
	} args = {name, 3, oldval, oldlen, newval, newlen, {}};
	static_assert(sizeof(args) == 40);
	return sc(__NR__sysctl, (long)&args);
}

// net.ipv4: the port range and its refusals, the environment's own
// settings the statistics show, and the binary call's checks.
void test_sysctls()
{
	group("net.ipv4 sysctls");
	const char *range = IPV4_SYS "ip_local_port_range";
	CHECK(sysctl_is(range, "32768\t61000\n"));
	CHECK_EQ(write_sysctl(range, "40000 30000\n"), -EINVAL);
	CHECK_EQ(write_sysctl(range, "0 100\n"), -EINVAL);
	CHECK(sysctl_is(range, "32768\t61000\n"));
	CHECK_EQ(write_sysctl(range, "45000 45001\n"), 12L);
	long fd = ssocket(SOCK_DGRAM);
	CHECK_EQ(sbind(fd, LOOP, 0), 0);
	u16 port = local_port(fd);
	CHECK(port == 45000 || port == 45001);
	sclose(fd);
	CHECK_EQ(write_sysctl(range, "32768 61000\n"), 12L);

	CHECK(sysctl_is(IPV4_SYS "ip_default_ttl", "64\n"));
	CHECK_EQ(write_sysctl(IPV4_SYS "ip_default_ttl", "33\n"), 3L);
	CHECK_EQ(snmp("Ip", "DefaultTTL"), 33L);
	CHECK_EQ(write_sysctl(IPV4_SYS "ip_default_ttl", "64\n"), 3L);
	CHECK_EQ(write_sysctl(IPV4_SYS "ip_forward", "1\n"), 2L);
	CHECK_EQ(snmp("Ip", "Forwarding"), 1L);
	CHECK(sysctl_is(PROC "/sys/net/ipv4/ip_forward", "1\n"));
	int zero = 0, old = -1;
	unsigned long oldlen = sizeof(old);
	CHECK_EQ(binary_sysctl(8, &old, &oldlen, &zero, 2), -EINVAL);
	CHECK_EQ(binary_sysctl(8, &old, &oldlen, &zero, sizeof(zero)), 0L);
	CHECK_EQ(old, 1);
	CHECK_EQ(snmp("Ip", "Forwarding"), 2L);

	CHECK(sysctl_is(IPV4_SYS "ipfrag_time", "30\n"));
	CHECK(sysctl_is(IPV4_SYS "igmp_max_memberships", "20\n"));
	CHECK(write_sysctl(IPV4_SYS "tcp_available_congestion_control", "reno\n") < 0);
	// The binary read of the allowed list gives the allowed list.
	CHECK_EQ(write_sysctl(IPV4_SYS "tcp_allowed_congestion_control", "reno\n"), 5L);
	char allowed[64] = {};
	unsigned long allowed_len = sizeof(allowed);
	CHECK_EQ(binary_sysctl(123, allowed, &allowed_len, nullptr, 0), 0L);
	CHECK(!umemcmp(allowed, "reno", 5));
	CHECK_EQ(write_sysctl(IPV4_SYS "tcp_allowed_congestion_control", "cubic reno\n"), 11L);
}

// The ICMP types a raw socket reads until it would block.
int read_types(long fd, int *types, int max)
{
	unsigned char buf[256];
	sockaddr_in from;
	int n = 0;
	for (long r; n < max && (r = srecvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, &from)) > 20;)
		types[n++] = buf[(buf[0] & 15) * 4];
	return n;
}

void test_raw()
{
	group("raw");
	CHECK_EQ(ssocket(SOCK_RAW, 0), -EPROTONOSUPPORT);
	long icmp = ssocket(SOCK_RAW, IPPROTO_ICMP), filt = ssocket(SOCK_RAW, IPPROTO_ICMP);
	CHECK(icmp >= 0 && filt >= 0);
	CHECK(ufile_has(PROC "/net/raw", ": 00000000:0001 00000000:0000 07 "));
	// The filter drops echo requests (8) and keeps replies (0).
	u32 mask = 1u << 8;
	CHECK_EQ(usock(SYS_SETSOCKOPT, filt, SOL_RAW, ICMP_FILTER, (long)&mask, sizeof(mask)), 0);
	u32 got = 0;
	int glen = sizeof(got);
	CHECK_EQ(usock(SYS_GETSOCKOPT, filt, SOL_RAW, ICMP_FILTER, (long)&got, (long)&glen), 0);
	CHECK_EQ(got, mask);
	long udp = ssocket(SOCK_DGRAM);
	CHECK_EQ(usock(SYS_SETSOCKOPT, udp, SOL_RAW, ICMP_FILTER, (long)&mask, sizeof(mask)), -ENOPROTOOPT);

	unsigned char m[64];
	int len = icmp_msg(m, 8, 1);
	CHECK_EQ(ssendto(icmp, m, len, LOOP, 0), len);
	usleep_ms(20);
	// Both see the request go in and the reply come back; the filtered
	// one only the reply.
	int types[4];
	CHECK_EQ(read_types(icmp, types, 4), 2);
	CHECK(types[0] == 8 && types[1] == 0);
	CHECK_EQ(read_types(filt, types, 4), 1);
	CHECK_EQ(types[0], 0);

	// A header of the caller's own through a protocol-255 socket: its
	// checksum and length are ours to complete.
	long hdr = ssocket(SOCK_RAW, IPPROTO_RAW);
	int on = 0;
	int olen = sizeof(on);
	CHECK_EQ(usock(SYS_GETSOCKOPT, hdr, SOL_IP, IP_HDRINCL, (long)&on, (long)&olen), 0);
	CHECK_EQ(on, 1);
	unsigned char pkt[64];
	umemset(pkt, 0, 20);
	pkt[0] = 0x45;
	pkt[8] = 64;
	pkt[9] = IPPROTO_ICMP;
	*(u32 *)(pkt + 12) = htonl(LOOP);
	*(u32 *)(pkt + 16) = htonl(LOOP);
	len = icmp_msg(pkt + 20, 8, 2);
	CHECK_EQ(ssendto(hdr, pkt, 20 + len, LOOP, 0), 20 + len);
	usleep_ms(20);
	CHECK_EQ(read_types(filt, types, 4), 1);
	CHECK_EQ(types[0], 0);
	CHECK_EQ(read_types(icmp, types, 4), 2);

	// A raw socket of UDP gets a copy, and UDP still delivers.
	long rawudp = ssocket(SOCK_RAW, IPPROTO_UDP), rx = ssocket(SOCK_DGRAM);
	CHECK_EQ(sbind(rx, LOOP, 7500), 0);
	CHECK_EQ(ssendto(udp, "dup", 3, LOOP, 7500), 3);
	char buf[64];
	sockaddr_in from;
	CHECK_EQ(srecvfrom(rx, buf, sizeof(buf), 0, &from), 3);
	CHECK_EQ(srecvfrom(rawudp, buf, sizeof(buf), MSG_DONTWAIT, &from), 20 + 8 + 3);
	CHECK(!umemcmp(buf + 28, "dup", 3));
	CHECK_EQ(srecvfrom(rawudp, buf, 10, MSG_DONTWAIT | MSG_TRUNC, &from), -EAGAIN);

	// MSG_MORE holds a raw send for the next, which goes in the same
	// datagram; a socket of the protocol hears it whole.
	long exp = ssocket(SOCK_RAW, 253);
	sockaddr_in lo = {};
	lo.sin_family = AF_INET;
	lo.sin_addr.s_addr = htonl(LOOP);
	CHECK_EQ(usock(SYS_SENDTO, exp, (long)"ab", 2, MSG_MORE, (long)&lo, sizeof(lo)), 2L);
	usleep_ms(20);
	CHECK_EQ(srecvfrom(exp, buf, sizeof(buf), MSG_DONTWAIT, &from), -EAGAIN);
	CHECK_EQ(usock(SYS_SENDTO, exp, (long)"cd", 2, 0, (long)&lo, sizeof(lo)), 2L);
	CHECK_EQ(srecvfrom(exp, buf, sizeof(buf), 0, &from), 20 + 4);
	CHECK(buf[9] == (char)253 && !umemcmp(buf + 20, "abcd", 4));

	// No raw access without its capability.
	struct child {
		static int run(void *)
		{
			if (drop_capability(CAP_NET_RAW))
				return 2;
			return ssocket(SOCK_RAW, IPPROTO_ICMP) == -EPERM ? 0 : 1;
		}
	};
	CHECK_EQ(run_child(child::run, nullptr), 0);
	const long fds[] = {icmp, filt, udp, hdr, rawudp, rx, exp};
	for (long fd : fds)
		sclose(fd);
	CHECK(!ufile_has(PROC "/net/raw", ": 00000000:0001 "));
}

// Memberships on lo, found by its address: the join's refusals, the
// per-socket limits, /proc/net/igmp and mcfilter, and delivery through
// each socket's source filter.
long mc_req(long fd, long opt, u32 group, u32 iface = LOOP)
{
	ip_mreqn m = {};
	m.imr_multiaddr.s_addr = htonl(group);
	m.imr_address.s_addr = htonl(iface);
	return usock(SYS_SETSOCKOPT, fd, SOL_IP, opt, (long)&m, sizeof(m));
}
long mc_src(long fd, long opt, u32 group, u32 src)
{
	ip_mreq_source m = {htonl(group), htonl(LOOP), htonl(src)};
	return usock(SYS_SETSOCKOPT, fd, SOL_IP, opt, (long)&m, sizeof(m));
}
long mc_filter(long fd, u32 group, u32 mode, u32 n, const u32 *srcs, long len = 0)
{
	alignas(4) unsigned char buf[IP_MSFILTER_SIZE(12)] = {};
	auto *f = (ip_msfilter *)buf;
	f->imsf_multiaddr = htonl(group);
	f->imsf_interface = htonl(LOOP);
	f->imsf_fmode = mode;
	f->imsf_numsrc = n;
	for (u32 i = 0; i < n && i < 12; i++)
		f->imsf_slist[i] = htonl(srcs[i]);
	return usock(SYS_SETSOCKOPT, fd, SOL_IP, IP_MSFILTER, (long)buf, len ? len : (long)IP_MSFILTER_SIZE(n));
}
// Whether fd has a datagram now (after one reached a sibling socket).
bool has_datagram(long fd)
{
	char buf[8];
	sockaddr_in from;
	return srecvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, &from) > 0;
}

void test_multicast()
{
	group("multicast memberships");
	constexpr u32 G = 0xef010203, G2 = 0xef010204;
	long a = ssocket(SOCK_DGRAM);
	static const struct {
		u32 group, iface;
		long err;
	} joins[] = {
		{0x0a000001, LOOP, -EINVAL},	    // not a group
		{G, 0x0a0b0c0d, -ENODEV},	    // no device has the address
		{G, LOOP, 0}, {G, LOOP, -EADDRINUSE}, // once per device
	};
	for (auto &j : joins)
		CHECK_EQ(mc_req(a, IP_ADD_MEMBERSHIP, j.group, j.iface), j.err);
	CHECK_EQ(mc_req(a, IP_DROP_MEMBERSHIP, G2), -EADDRNOTAVAIL);
	ip_mreqn short_req = {};
	CHECK_EQ(usock(SYS_SETSOCKOPT, a, SOL_IP, IP_ADD_MEMBERSHIP, (long)&short_req, 7), -EINVAL);
	// 20 memberships a socket, then no more.
	long many = ssocket(SOCK_DGRAM);
	for (u32 i = 0; i < 20; i++)
		CHECK_EQ(mc_req(many, IP_ADD_MEMBERSHIP, 0xef020000 + i), 0);
	CHECK_EQ(mc_req(many, IP_ADD_MEMBERSHIP, 0xef020014), -ENOBUFS);
	CHECK(ufile_has(PROC "/net/igmp", "\t\t\t\t130002EF     1 0:00000000\t\t0\n"));
	sclose(many);
	CHECK(!ufile_has(PROC "/net/igmp", "130002EF"));
	// The group is listed once with its users; lo speaks version 3.
	CHECK(ufile_has(PROC "/net/igmp", "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"));
	CHECK(ufile_has(PROC "/net/igmp", "V3\n"));
	CHECK(ufile_has(PROC "/net/igmp", "\t\t\t\t030201EF     1 0:00000000\t\t0\n"));
	CHECK(ufile_has(PROC "/net/igmp", "\t\t\t\t010000E0     1 0:00000000\t\t0\n"));

	// Three sockets on the port: a filters, b joined without a filter,
	// c never joined (the host's membership brings it the datagrams).
	long b = ssocket(SOCK_DGRAM), c = ssocket(SOCK_DGRAM), tx = ssocket(SOCK_DGRAM);
	const long rx[] = {a, b, c};
	for (long fd : rx) {
		CHECK_EQ(ssetopt(fd, SOL_SOCKET, SO_REUSEADDR, 1), 0);
		CHECK_EQ(sbind(fd, 0, 7300), 0);
	}
	CHECK_EQ(mc_req(b, IP_ADD_MEMBERSHIP, G), 0);
	CHECK(ufile_has(PROC "/net/igmp", "\t\t\t\t030201EF     2 0:00000000\t\t0\n"));
	u32 lo_if = htonl(LOOP);
	CHECK_EQ(usock(SYS_SETSOCKOPT, tx, SOL_IP, IP_MULTICAST_IF, (long)&lo_if, 4), 0);
	u32 bad_if = htonl(0x0a0b0c0d);
	CHECK_EQ(usock(SYS_SETSOCKOPT, tx, SOL_IP, IP_MULTICAST_IF, (long)&bad_if, 4), -EADDRNOTAVAIL);
	u32 got_if = 0;
	int got_len = 4;
	CHECK_EQ(usock(SYS_GETSOCKOPT, tx, SOL_IP, IP_MULTICAST_IF, (long)&got_if, (long)&got_len), 0);
	CHECK_EQ(got_if, htonl(LOOP));
	char buf[8];
	sockaddr_in from;
	// Each row: a filter change on a, then whether a takes the next
	// datagram from 127.0.0.1.
	auto sent_reaches_a = [&]() {
		CHECK_EQ(ssendto(tx, "grp", 3, G, 7300), 3);
		CHECK_EQ(srecvfrom(b, buf, sizeof(buf), 0, &from), 3);
		CHECK(has_datagram(c));
		return has_datagram(a);
	};
	long mc_in = stat_value(PROC "/net/netstat", "IpExt", "InMcastPkts");
	long mc_out = stat_value(PROC "/net/netstat", "IpExt", "OutMcastPkts");
	CHECK(sent_reaches_a());
	CHECK_EQ(stat_value(PROC "/net/netstat", "IpExt", "InMcastPkts") - mc_in, 1L);
	CHECK_EQ(stat_value(PROC "/net/netstat", "IpExt", "OutMcastPkts") - mc_out, 1L);
	CHECK_EQ(mc_src(a, IP_BLOCK_SOURCE, G, LOOP), 0);
	CHECK_EQ(mc_src(a, IP_BLOCK_SOURCE, G, LOOP), -EADDRNOTAVAIL);
	CHECK(ufile_has(PROC "/net/mcfilter", "Idx Device        MCA        SRC    INC    EXC\n"));
	CHECK(ufile_has(PROC "/net/mcfilter", "     lo 0xef010203 0x7f000001      0      1\n"));
	CHECK(!sent_reaches_a());
	CHECK_EQ(mc_src(a, IP_ADD_SOURCE_MEMBERSHIP, G, LOOP), -EINVAL); // an exclude filter has sources
	CHECK_EQ(mc_src(a, IP_UNBLOCK_SOURCE, G, LOOP), 0);
	CHECK_EQ(mc_src(a, IP_UNBLOCK_SOURCE, G, LOOP), -EADDRNOTAVAIL);
	CHECK(!ufile_has(PROC "/net/mcfilter", "0x7f000001"));
	CHECK(sent_reaches_a());
	// Ten sources a membership.
	for (u32 i = 1; i <= 10; i++)
		CHECK_EQ(mc_src(a, IP_BLOCK_SOURCE, G, 0x0a000000 + i), 0);
	CHECK_EQ(mc_src(a, IP_BLOCK_SOURCE, G, 0x0a00000b), -ENOBUFS);
	CHECK(sent_reaches_a());

	// Whole filters: include only 127.0.0.1 and four others.
	const u32 five[] = {0x0a000001, 0x0a000002, LOOP, 0x0a000003, 0x0a000004};
	const u32 eleven[11] = {};
	CHECK_EQ(mc_filter(a, G, 2, 1, five), -EINVAL);
	CHECK_EQ(mc_filter(a, G, MCAST_INCLUDE, 11, eleven), -ENOBUFS);
	CHECK_EQ(mc_filter(a, G, MCAST_INCLUDE, 5, five, IP_MSFILTER_SIZE(4)), -EINVAL);
	CHECK_EQ(mc_filter(a, 0x0a000001, MCAST_INCLUDE, 5, five), -EINVAL);
	CHECK_EQ(mc_filter(a, G, MCAST_INCLUDE, 5, five), 0);
	CHECK(sent_reaches_a());
	CHECK_EQ(mc_filter(a, G, MCAST_INCLUDE, 2, five), 0);
	CHECK(!sent_reaches_a());
	CHECK_EQ(mc_filter(a, G, MCAST_INCLUDE, 5, five), 0);
	{
		// Room for two of the five sources.
		alignas(4) unsigned char fbuf[IP_MSFILTER_SIZE(2)] = {};
		auto *f = (ip_msfilter *)fbuf;
		f->imsf_multiaddr = htonl(G);
		f->imsf_interface = htonl(LOOP);
		f->imsf_numsrc = 2;
		int len = sizeof(fbuf);
		CHECK_EQ(usock(SYS_GETSOCKOPT, a, SOL_IP, IP_MSFILTER, (long)fbuf, (long)&len), 0);
		CHECK_EQ(len, 24);
		CHECK_EQ(f->imsf_numsrc, 5u);
		CHECK_EQ(f->imsf_fmode, (u32)MCAST_INCLUDE);
		CHECK_EQ(f->imsf_slist[0], htonl(five[0]));
		CHECK_EQ(ntohl(*(u32 *)(fbuf + 20)), five[1]);
		f->imsf_multiaddr = htonl(G2);
		CHECK_EQ(usock(SYS_GETSOCKOPT, a, SOL_IP, IP_MSFILTER, (long)fbuf, (long)&len), -EADDRNOTAVAIL);
	}
	{
		// The same through the protocol-independent form.
		alignas(4) unsigned char gbuf[GROUP_FILTER_SIZE(1)] = {};
		auto *g = (group_filter *)gbuf;
		g->gf_interface = 1;
		auto *gs = (sockaddr_in *)&g->gf_group;
		gs->sin_family = AF_INET;
		gs->sin_addr.s_addr = htonl(G);
		g->gf_numsrc = 1;
		int len = sizeof(gbuf);
		CHECK_EQ(usock(SYS_GETSOCKOPT, a, SOL_IP, MCAST_MSFILTER, (long)gbuf, (long)&len), 0);
		CHECK_EQ(len, (int)GROUP_FILTER_SIZE(1));
		CHECK_EQ(g->gf_numsrc, 5u);
		auto *s0 = (sockaddr_in *)&g->gf_slist[0];
		CHECK_EQ(s0->sin_family, AF_INET);
		CHECK_EQ(s0->sin_addr.s_addr, htonl(five[0]));
		gs->sin_family = AF_UNIX;
		CHECK_EQ(usock(SYS_GETSOCKOPT, a, SOL_IP, MCAST_MSFILTER, (long)gbuf, (long)&len), -EINVAL);
	}
	// Dropping sources of an include filter; the last one leaves.
	for (u32 s : five)
		if (s != LOOP)
			CHECK_EQ(mc_src(a, IP_DROP_SOURCE_MEMBERSHIP, G, s), 0);
	CHECK(sent_reaches_a());
	CHECK_EQ(mc_src(a, IP_DROP_SOURCE_MEMBERSHIP, G, LOOP), 0);
	CHECK_EQ(mc_req(a, IP_DROP_MEMBERSHIP, G), -EADDRNOTAVAIL);
	CHECK(ufile_has(PROC "/net/igmp", "\t\t\t\t030201EF     1 0:00000000\t\t0\n"));
	// Not joined any more: the filter check lets all through again.
	CHECK(sent_reaches_a());
	// A source join joins too; an include filter of no sources leaves.
	CHECK_EQ(mc_src(a, IP_ADD_SOURCE_MEMBERSHIP, G2, LOOP), 0);
	CHECK(ufile_has(PROC "/net/mcfilter", "     lo 0xef010204 0x7f000001      1      0\n"));
	CHECK_EQ(mc_filter(a, G2, MCAST_INCLUDE, 0, nullptr), 0);
	CHECK(!ufile_has(PROC "/net/igmp", "040201EF"));
	{
		struct group_req greq = {};
		greq.gr_interface = 1;
		auto *gs = (sockaddr_in *)&greq.gr_group;
		gs->sin_family = AF_INET6;
		gs->sin_addr.s_addr = htonl(G2);
		CHECK_EQ(usock(SYS_SETSOCKOPT, a, SOL_IP, MCAST_JOIN_GROUP, (long)&greq, sizeof(greq)), -EINVAL);
		gs->sin_family = AF_INET;
		CHECK_EQ(usock(SYS_SETSOCKOPT, a, SOL_IP, MCAST_JOIN_GROUP, (long)&greq, sizeof(greq)), 0);
		CHECK(ufile_has(PROC "/net/igmp", "\t\t\t\t040201EF     1 0:00000000\t\t0\n"));
	}
	// Closing takes the memberships with it.
	for (long fd : rx)
		sclose(fd);
	sclose(tx);
	CHECK(!ufile_has(PROC "/net/igmp", "030201EF"));
	CHECK(!ufile_has(PROC "/net/igmp", "040201EF"));
}

void test_ip_options()
{
	group("ip options");
	long fd = ssocket(SOCK_DGRAM);
	static const struct {
		int name, value;
		long err;
		int read_back;
	} opts[] = {
		{IP_TTL, 17, 0, 17},	     {IP_TTL, 0, -EINVAL, 17},	    {IP_TTL, 256, -EINVAL, 17},
		{IP_TTL, -1, 0, 64},	     {IP_TOS, 0x10, 0, 0x10},	    {IP_MTU_DISCOVER, 2, 0, 2},
		{IP_MTU_DISCOVER, 4, -EINVAL, 2}, {IP_MULTICAST_TTL, -1, 0, 1}, {IP_MULTICAST_TTL, 300, -EINVAL, 1},
		{IP_RECVERR, 5, 0, 1},	     {IP_PKTINFO, 1, 0, 1},	    {IP_HDRINCL, 1, -ENOPROTOOPT, -1},
	};
	for (auto &o : opts) {
		CHECK_EQ(ssetopt(fd, SOL_IP, o.name, o.value), o.err);
		if (o.read_back < 0)
			continue;
		int v = -5, l = sizeof(v);
		CHECK_EQ(usock(SYS_GETSOCKOPT, fd, SOL_IP, o.name, (long)&v, (long)&l), 0);
		CHECK_EQ(v, o.read_back);
	}
	// A one-byte buffer takes a one-byte answer.
	unsigned char c = 0;
	int l = 1;
	CHECK_EQ(usock(SYS_GETSOCKOPT, fd, SOL_IP, IP_TOS, (long)&c, (long)&l), 0);
	CHECK(l == 1 && c == 0x10);
	int v, vl = sizeof(v);
	CHECK_EQ(usock(SYS_GETSOCKOPT, fd, SOL_IP, IP_MTU, (long)&v, (long)&vl), -ENOTCONN);

	// The packet information and TTL of a datagram as control messages.
	CHECK_EQ(ssetopt(fd, SOL_IP, IP_RECVTTL, 1), 0);
	CHECK_EQ(sbind(fd, LOOP, 7600), 0);
	long tx = ssocket(SOCK_DGRAM);
	CHECK_EQ(ssetopt(tx, SOL_IP, IP_TTL, 33), 0);
	CHECK_EQ(ssendto(tx, "cm", 2, LOOP, 7600), 2);
	char data[8];
	iovec iov = {data, sizeof(data)};
	alignas(4) unsigned char control[64];
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof(control);
	CHECK_EQ(usock(SYS_RECVMSG, fd, (long)&msg, 0), 2);
	bool pktinfo = false, ttl = false;
	for (unsigned off = 0; off + sizeof(cmsghdr) <= msg.msg_controllen;) {
		auto *h = (cmsghdr *)(control + off);
		const unsigned char *d = (const unsigned char *)(h + 1);
		if (h->cmsg_level == SOL_IP && h->cmsg_type == IP_PKTINFO)
			pktinfo = ((const in_pktinfo *)d)->ipi_addr.s_addr == htonl(LOOP);
		if (h->cmsg_level == SOL_IP && h->cmsg_type == IP_TTL)
			ttl = *(const int *)d == 33;
		if (h->cmsg_len < sizeof(cmsghdr))
			break;
		off += (h->cmsg_len + 3) & ~3u;
	}
	CHECK(pktinfo);
	CHECK(ttl);
	sclose(tx);
	sclose(fd);
}

} // namespace

arpreq arp_req(u32 ip, int flags, const char *dev, u32 mask = 0)
{
	arpreq r = {};
	sockaddr_in a = addr(ip, 0);
	umemcpy(&r.arp_pa, &a, sizeof(a));
	sockaddr_in m = addr(mask, 0);
	umemcpy(&r.arp_netmask, &m, sizeof(m));
	r.arp_ha.sa_family = ARPHRD_LOOPBACK;
	for (int i = 0; i < 6; i++)
		r.arp_ha.sa_data[i] = (char)(0x20 + i);
	r.arp_flags = flags;
	for (int i = 0; dev && dev[i] && i < 15; i++)
		r.arp_dev[i] = dev[i];
	return r;
}

// The dotted address at the start of a /proc/net/arp line, or 0.
static u32 arp_line_ip(const char *line)
{
	u32 ip = 0;
	for (int part = 0; part < 4; part++) {
		u32 v = 0;
		if (*line < '0' || *line > '9')
			return 0;
		while (*line >= '0' && *line <= '9')
			v = v * 10 + (u32)(*line++ - '0');
		if (part < 3 && *line++ != '.')
			return 0;
		ip = ip << 8 | v;
	}
	return *line == ' ' ? ip : 0;
}

// A table longer than a page comes out whole through small reads, each
// entry once, the proxy entries after them.
void test_arp_listing(long fd)
{
	group("arp listing");
	constexpr int N = 300;
	const u32 base = 0x7f000200, proxy = 0x7f0001fe; // 127.0.2.0, 127.0.1.254
	int added = 0;
	for (int i = 0; i < N; i++) {
		arpreq r = arp_req(base + (u32)i, ATF_PERM, "lo");
		added += sioctl(fd, SIOCSARP, &r) == 0;
	}
	CHECK_EQ(added, N);
	arpreq p = arp_req(proxy, ATF_PUBL | ATF_NETMASK, "lo", 0xffffffff);
	CHECK_EQ(sioctl(fd, SIOCSARP, &p), 0);

	static char buf[65536];
	long f = sc(__NR_open, (long)PROC "/net/arp", 0, 0);
	CHECK(f >= 0);
	long len = 0, n;
	while (len < (long)sizeof(buf) - 98 && (n = sc(__NR_read, f, (long)buf + len, 97)) > 0)
		len += n;
	sc(__NR_close, f);
	buf[len] = 0;
	CHECK(len > 4096 && len < (long)sizeof(buf) - 98);

	static int seen[N];
	int headers = 0, line = 0, last_entry = -1, proxy_line = -1, proxies = 0;
	for (char *l = buf; *l; line++) {
		if (!umemcmp(l, "IP address ", 11))
			headers++;
		u32 ip = arp_line_ip(l);
		if (ip >= base && ip < base + N) {
			seen[ip - base]++;
			last_entry = line;
		} else if (ip == proxy && ucontains(l, "0xc ")) {
			proxies++;
			proxy_line = line;
		}
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	int once = 0;
	for (int i = 0; i < N; i++)
		once += seen[i] == 1;
	CHECK_EQ(once, N);
	CHECK_EQ(headers, 1);
	CHECK_EQ(proxies, 1);
	CHECK(proxy_line > last_entry);

	for (int i = 0; i < N; i++) {
		arpreq r = arp_req(base + (u32)i, 0, "lo");
		(void)sioctl(fd, SIOCDARP, &r);
	}
	CHECK_EQ(sioctl(fd, SIOCDARP, &p), 0);
}

void test_arp(long fd)
{
	group("arp ioctls");
	const u32 host = 0x7f000063; // 127.0.0.99
	arpreq r = arp_req(host, ATF_PERM, "lo");
	CHECK_EQ(sioctl(fd, SIOCSARP, &r), 0);
	arpreq g = arp_req(host, 0, "lo");
	CHECK_EQ(sioctl(fd, SIOCGARP, &g), 0);
	CHECK_EQ(g.arp_flags, ATF_PERM | ATF_COM);
	CHECK_EQ(g.arp_ha.sa_family, ARPHRD_LOOPBACK);
	CHECK(!umemcmp(g.arp_ha.sa_data, r.arp_ha.sa_data, 6));
	CHECK(!umemcmp(g.arp_dev, "lo", 3));
	CHECK(ufile_has(PROC "/net/arp", "127.0.0.99       0x304       0x6         20:21:22:23:24:25     *        lo"));
	CHECK_EQ(sioctl(fd, SIOCDARP, &g), 0);
	g = arp_req(host, 0, "lo");
	CHECK_EQ(sioctl(fd, SIOCGARP, &g), 0);
	CHECK_EQ(g.arp_flags, 0); // a deleted entry is a failed one
	CHECK(!ufile_has(PROC "/net/arp", "0x6         20:21:22"));

	// A published entry for one address is a proxy entry; a whole net
	// only as the proxy switch (mask 0), nothing in between.
	arpreq p = arp_req(0x7f000062, ATF_PUBL | ATF_NETMASK, "lo", 0xffffffff);
	CHECK_EQ(sioctl(fd, SIOCSARP, &p), 0);
	CHECK(ufile_has(PROC "/net/arp", "127.0.0.98       0x304       0xc         00:00:00:00:00:00     *        lo"));
	CHECK_EQ(sioctl(fd, SIOCDARP, &p), 0);
	CHECK(!ufile_has(PROC "/net/arp", "127.0.0.98 "));
	p = arp_req(0x7f000000, ATF_PUBL | ATF_NETMASK, "lo", 0xffffff00);
	CHECK_EQ(sioctl(fd, SIOCSARP, &p), -EINVAL);

	struct {
		unsigned long cmd;
		arpreq r;
		long err;
	} bad[] = {
		{SIOCGARP, arp_req(host, 0, nullptr), -ENODEV},
		{SIOCGARP, arp_req(host, 0, "nosuch0"), -ENODEV},
		{SIOCGARP, arp_req(0x7f000061, 0, "lo"), -ENXIO},
		{SIOCSARP, arp_req(host, ATF_NETMASK, "lo"), -EINVAL},  // a mask without publishing
		{SIOCSARP, arp_req(host, ATF_DONTPUB, "lo"), -EINVAL},
		{SIOCDARP, arp_req(0x7f000061, 0, "lo"), -ENXIO},
	};
	for (auto &b : bad)
		CHECK_EQ(sioctl(fd, b.cmd, &b.r), b.err);
	arpreq wrong = arp_req(host, ATF_COM, "lo");
	wrong.arp_ha.sa_family = ARPHRD_ETHER;
	CHECK_EQ(sioctl(fd, SIOCSARP, &wrong), -EINVAL);
	arpreq v6 = arp_req(host, 0, "lo");
	v6.arp_pa.sa_family = 10;
	CHECK_EQ(sioctl(fd, SIOCGARP, &v6), -EPFNOSUPPORT);
	CHECK_EQ(sioctl(fd, SIOCGARP, (void *)16), -EFAULT);

	// Changing the table needs the network administrator; reading it not.
	struct child {
		static int run(void *)
		{
			// The environment administrator's capability would do too.
			if (drop_capability(CAP_NET_ADMIN) || drop_capability(CAP_VE_ADMIN))
				return 2;
			long s = ssocket(SOCK_DGRAM);
			arpreq c = arp_req(0x7f000064, ATF_PERM, "lo");
			arpreq q = arp_req(0x7f000061, 0, "lo");
			return sioctl(s, SIOCSARP, &c) == -EPERM && sioctl(s, SIOCGARP, &q) == -ENXIO ? 0 : 1;
		}
	};
	CHECK_EQ(run_child(child::run, nullptr), 0);
}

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
	test_error_queue();
	test_statistics();
	test_udplite();
	test_cork();
	test_sendfile();
	test_sysctls();
	test_raw();
	test_ip_options();
	test_multicast();
	test_arp(fd);
	test_arp_listing(fd);
	sclose(fd);
	CHECK_EQ(sc(__NR_umount2, (long)PROC, 0), 0);
	return 0;
}
