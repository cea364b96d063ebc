// A seeded fuzzer of the socket calls: sockets of every family and type
// the kernel builds, driven from a table of valid calls whose options,
// addresses, lengths, control messages, vectors, flags and ioctls are
// mutated. Every buffer the kernel writes back has guard bytes behind it:
// a call must answer with its error, write no byte past the length it was
// given, and leave behind no socket, no descriptor and no memory. A child
// as nobody without the network capabilities must be refused the changes
// that need them.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <kavix/socket.h>
#include <kavix/in.h>
#include <kavix/un.h>
#include <kavix/tcp.h>
#include <kavix/udp.h>
#include <kavix/if.h>
#include <kavix/if_packet.h>
#include <kavix/sockios.h>
#include <kavix/uio.h>
#include <kavix/netlink_abi.h>

namespace {

constexpr int CAP_NET_BIND_SERVICE_ = 10, CAP_NET_ADMIN_ = 12, CAP_NET_RAW_ = 13, CAP_VE_ADMIN_ = 30;
constexpr int F_GETFD_ = 1;
constexpr u16 ETH_P_ALL_BE = 0x0300;
constexpr long MAX_ERRNO = 4095;
constexpr u32 SCM_MAX_FD_ = 255;

using rng = urng;

void sclose(long fd) { sc(__NR_close, fd); }
long sioctl(long fd, unsigned long cmd, void *arg) { return sc(__NR_ioctl, fd, (long)cmd, (long)arg); }
// A result is a count or a negated error number, nothing else.
bool is_result(long r) { return r >= 0 || r >= -MAX_ERRNO; }

// ---- what went wrong, counted and the first few printed ----

unsigned long faults, calls;
void fault(const char *what, long a = 0, long b = 0, long c = 0, long d = 0)
{
	if (faults++ < 40)
		uprintf("sockfuzz: %s (%ld %ld %ld %ld)\n", what, a, b, c, d);
}

// ---- the socket kinds ----

struct kind {
	const char *name;
	int family, type, protocol;
	bool needs_raw; // CAP_NET_RAW to make
};
constexpr kind kinds[] = {
	{"unix stream", AF_UNIX, SOCK_STREAM, 0, false},
	{"unix dgram", AF_UNIX, SOCK_DGRAM, 0, false},
	{"unix seqpacket", AF_UNIX, SOCK_SEQPACKET, 0, false},
	{"tcp", AF_INET, SOCK_STREAM, 0, false},
	{"udp", AF_INET, SOCK_DGRAM, 0, false},
	{"udplite", AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE, false},
	{"raw icmp", AF_INET, SOCK_RAW, 1, true},
	{"raw igmp", AF_INET, SOCK_RAW, IPPROTO_IGMP, true},
	{"raw 255", AF_INET, SOCK_RAW, IPPROTO_RAW, true},
	{"packet raw", AF_PACKET, SOCK_RAW, ETH_P_ALL_BE, true},
	{"packet dgram", AF_PACKET, SOCK_DGRAM, ETH_P_ALL_BE, true},
	{"packet spkt", AF_PACKET, SOCK_PACKET, ETH_P_ALL_BE, true},
	{"netlink route", AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, false},
	{"netlink xfrm", AF_NETLINK, SOCK_DGRAM, NETLINK_XFRM, false},
	{"netlink fib", AF_NETLINK, SOCK_RAW, NETLINK_FIB_LOOKUP, false},
	{"netlink connector", AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR, false},
	{"netlink uevent", AF_NETLINK, SOCK_RAW, NETLINK_KOBJECT_UEVENT, false},
	{"netlink generic", AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, false},
};
constexpr int NR_KINDS = sizeof(kinds) / sizeof(kinds[0]);

long make(const kind &k) { return usock(SYS_SOCKET, k.family, k.type, k.protocol); }

// ---- guarded buffers ----

// The kernel writes into buf[0, given); the 64 bytes behind it stay as
// they were filled, and so do those of the length word's neighbours.
constexpr u32 GUARD = 64, ROOM = 2048;
struct guarded {
	alignas(8) u8 b[ROOM + GUARD];
	struct {
		u32 before;
		int len;
		u32 after;
	} l;
	void fill(u8 seed)
	{
		for (u32 k = 0; k < sizeof(b); k++)
			b[k] = (u8)(seed + k * 29);
		l.before = l.after = 0x5a5a5a5au;
	}
	// Whether nothing past the first n bytes changed.
	bool intact(u8 seed, u32 n) const
	{
		for (u32 k = n; k < sizeof(b); k++)
			if (b[k] != (u8)(seed + k * 29))
				return false;
		return l.before == 0x5a5a5a5au && l.after == 0x5a5a5a5au;
	}
};
guarded g;

// Lengths a caller may pass for a buffer: none, short, the sizes of the
// records, the whole room, and what no buffer is.
constexpr int lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 12, 15, 16, 20, 28, 64, 104, 108, 110, 111, 128, 256,
			   (int)ROOM, 0x10000, 0x7fffffff, -1, -4};

// One getsockopt into the guarded buffer with length len; its result.
long guarded_get(long fd, int level, int name, int len)
{
	u8 seed = (u8)(level * 7 + name);
	g.fill(seed);
	g.l.len = len;
	long r = usock(SYS_GETSOCKOPT, fd, level, name, (long)g.b, (long)&g.l.len);
	calls++;
	u32 room = len < 0 ? 0 : (u32)len > ROOM ? ROOM : (u32)len;
	if (!is_result(r) || r > 0)
		fault("getsockopt: not a result", level, name, len, r);
	if (!g.intact(seed, room))
		fault("getsockopt wrote past the length given", level, name, len, r);
	if (r == 0 && (g.l.len < 0 || (len >= 0 && g.l.len > len)))
		fault("getsockopt gave a length past the one given", level, name, len, g.l.len);
	return r;
}

// ---- option names by level: every one the code knows, the gaps and
// ---- some past the end ----

struct level_names {
	int level;
	int first, last; // a range of names
	int extra[6];
};
constexpr int SOL_UDP_ = 17, SOL_UDPLITE_ = 136, SOL_RAW_ = 255;
constexpr level_names levels[] = {
	{SOL_SOCKET, 0, 40, {-1, 0x7fffffff, 64, 0, 0, 0}},
	{SOL_IP, 0, 52, {196, 206, 207, 208, 209, -1}},
	{SOL_TCP, 0, 16, {-1, 0x100, 0, 0, 0, 0}},
	{SOL_UDP_, 0, 12, {100, 101, -1, 0, 0, 0}},
	{SOL_UDPLITE_, 0, 12, {100, -1, 0, 0, 0, 0}},
	{SOL_RAW_, 0, 3, {-1, 0, 0, 0, 0, 0}},
	{SOL_PACKET, 0, 11, {-1, 0, 0, 0, 0, 0}},
	{SOL_NETLINK, 0, 5, {-1, 0, 0, 0, 0, 0}},
	{2, 0, 2, {0, 0, 0, 0, 0, 0}},
	{300, 0, 2, {0, 0, 0, 0, 0, 0}},
	{-1, 0, 2, {0, 0, 0, 0, 0, 0}},
};

// Every name of every level, read at every length.
void get_every_option(long fd)
{
	for (const auto &lv : levels) {
		for (int name = lv.first; name <= lv.last + 6; name++) {
			int n = name <= lv.last ? name : lv.extra[name - lv.last - 1];
			if (name > lv.last && !n)
				continue;
			for (int len : lengths)
				guarded_get(fd, lv.level, n, len);
		}
	}
}

// A value for an option: integers at and past the limits the code has,
// records of zeroes or ones, or noise.
constexpr int edges[] = {0, 1, -1, 2, 3, 4, 7, 8, 9, 16, 32, 64, 127, 128, 255, 256, 511, 1024, 2047, 2048,
			 4096, 32767, 32768, 65535, 65536, 536, 1500, 16436, 0x10000, 0x3ffffffc, 0x7fffffff,
			 (int)0x80000000};
u8 value[ROOM];
void make_value(rng &r)
{
	switch (r.below(5)) {
	case 0:
		umemset(value, 0, sizeof(value));
		break;
	case 1:
		umemset(value, 0xff, sizeof(value));
		break;
	case 2:
		for (u32 k = 0; k < sizeof(value); k++)
			value[k] = (u8)r.next();
		break;
	default:
		umemset(value, 0, sizeof(value));
		for (u32 k = 0; k < 8; k++)
			((int *)value)[k] = r.one_in(3) ? (int)r.next() : r.pick(edges);
		// Names for the options that take one.
		if (r.one_in(4)) {
			static const char *const names[] = {"lo", "cubic", "reno", "eth0", "nosuch0", "lo:1", ""};
			const char *s = r.pick(names);
			umemcpy(value, s, ustrlen(s) + 1);
		}
		break;
	}
}

// Where the value lies: our buffer, nowhere, at the end of a page whose
// successor is unmapped, or in the kernel.
char *hole_page;
const void *value_place(rng &r, int len)
{
	switch (r.below(12)) {
	case 0:
		return nullptr;
	case 1:
		return (const void *)0xc0000000ul;
	case 2:
		if (hole_page && len > 0 && len <= 4096) {
			umemcpy(hole_page + 4096 - len, value, (unsigned long)len);
			return hole_page + 4096 - len + (r.one_in(2) ? 1 : 0);
		}
		return value;
	default:
		return value;
	}
}

int pick_length(rng &r)
{
	if (r.one_in(3))
		return r.pick(lengths);
	static const int usual[] = {4, 4, 4, 8, 12, 16, 20, 24, 32, 40, 44, 64};
	return r.pick(usual) + (r.one_in(6) ? (int)r.below(5) - 2 : 0);
}

// Mutated settings of one socket, each read back in the guarded buffer.
void set_options(long fd, rng &r, int count)
{
	for (int i = 0; i < count; i++) {
		const level_names &lv = r.pick(levels);
		int name = r.one_in(8) ? lv.extra[r.below(6)] : lv.first + (int)r.below((u32)(lv.last - lv.first + 1));
		int len = pick_length(r);
		make_value(r);
		// A filter program's record points into the noise.
		if (lv.level == SOL_SOCKET && name == SO_ATTACH_FILTER && r.one_in(2)) {
			((u32 *)value)[0] = r.below(40);
			((u32 *)value)[1] = (u32)(unsigned long)(value + 8);
			len = 8;
		}
		long rc = usock(SYS_SETSOCKOPT, fd, lv.level, name, (long)value_place(r, len), len);
		calls++;
		if (!is_result(rc) || rc > 0)
			fault("setsockopt: not a result", lv.level, name, len, rc);
		guarded_get(fd, lv.level, name, r.pick(lengths));
		// The length word itself nowhere, or at a page's end.
		if (r.one_in(16)) {
			long rg = usock(SYS_GETSOCKOPT, fd, lv.level, name, (long)g.b, r.one_in(2) ? 0 : 0xc0000000l);
			if (rg >= 0)
				fault("getsockopt took a length from nowhere", lv.level, name, rg);
		}
		if (r.one_in(16) && hole_page) {
			int *at = (int *)(hole_page + 4096 - 4);
			*at = (int)r.pick(lengths);
			int given = *at;
			char *buf = hole_page + 4096 - (given > 0 && given < 64 ? given : 4);
			long rg = usock(SYS_GETSOCKOPT, fd, lv.level, name, (long)buf, (long)at);
			if (!is_result(rg))
				fault("getsockopt at a page's end: not a result", lv.level, name, rg);
		}
	}
}

// ---- a value set reads back as the code defines it ----

struct readback {
	const char *what;
	int family, type, protocol;
	int level, name;
	int set;     // the value set (an int)
	long result; // setsockopt's result
	int read;    // the value read back after it
};
constexpr int INT_MAX_ = 0x7fffffff;
constexpr readback readbacks[] = {
	{"reuse address is a flag", AF_INET, SOCK_STREAM, 0, SOL_SOCKET, SO_REUSEADDR, 7, 0, 1},
	{"keepalive is a flag", AF_INET, SOCK_STREAM, 0, SOL_SOCKET, SO_KEEPALIVE, -3, 0, 1},
	{"send buffer is doubled", AF_INET, SOCK_DGRAM, 0, SOL_SOCKET, SO_SNDBUF, 8192, 0, 16384},
	{"send buffer has a floor", AF_INET, SOCK_DGRAM, 0, SOL_SOCKET, SO_SNDBUF, 1, 0, 2048},
	{"receive buffer has a floor", AF_UNIX, SOCK_DGRAM, 0, SOL_SOCKET, SO_RCVBUF, 0, 0, 256},
	{"priority up to 6 for anyone", AF_INET, SOCK_DGRAM, 0, SOL_SOCKET, SO_PRIORITY, 6, 0, 6},
	{"low-water mark zero is one", AF_INET, SOCK_STREAM, 0, SOL_SOCKET, SO_RCVLOWAT, 0, 0, 1},
	{"negative low-water mark is the largest", AF_UNIX, SOCK_STREAM, 0, SOL_SOCKET, SO_RCVLOWAT, -5, 0, INT_MAX_},
	{"type is read only", AF_INET, SOCK_DGRAM, 0, SOL_SOCKET, SO_TYPE, 1, -ENOPROTOOPT, SOCK_DGRAM},
	{"an unknown socket option", AF_INET, SOCK_DGRAM, 0, SOL_SOCKET, 99, 1, -ENOPROTOOPT, -ENOPROTOOPT},
	{"ttl in range", AF_INET, SOCK_DGRAM, 0, SOL_IP, IP_TTL, 255, 0, 255},
	{"ttl zero", AF_INET, SOCK_DGRAM, 0, SOL_IP, IP_TTL, 0, -EINVAL, 64},
	{"ttl past a byte", AF_INET, SOCK_DGRAM, 0, SOL_IP, IP_TTL, 256, -EINVAL, 64},
	{"ttl -1 is the default", AF_INET, SOCK_RAW, 1, SOL_IP, IP_TTL, -1, 0, 64},
	{"tos of a datagram", AF_INET, SOCK_DGRAM, 0, SOL_IP, IP_TOS, 0x13, 0, 0x13},
	{"tos of a stream keeps the low bits", AF_INET, SOCK_STREAM, 0, SOL_IP, IP_TOS, 0x13, 0, 0x10},
	{"multicast ttl -1 is one", AF_INET, SOCK_DGRAM, 0, SOL_IP, IP_MULTICAST_TTL, -1, 0, 1},
	{"multicast ttl past a byte", AF_INET, SOCK_DGRAM, 0, SOL_IP, IP_MULTICAST_TTL, 256, -EINVAL, 1},
	{"multicast ttl of a stream", AF_INET, SOCK_STREAM, 0, SOL_IP, IP_MULTICAST_TTL, 2, -EINVAL, 1},
	{"path mtu discovery past its modes", AF_INET, SOCK_DGRAM, 0, SOL_IP, IP_MTU_DISCOVER, 4, -EINVAL, 1},
	{"path mtu probe", AF_INET, SOCK_DGRAM, 0, SOL_IP, IP_MTU_DISCOVER, 3, 0, 3},
	{"header included on a datagram", AF_INET, SOCK_DGRAM, 0, SOL_IP, IP_HDRINCL, 1, -ENOPROTOOPT, 0},
	{"header included on a raw", AF_INET, SOCK_RAW, 1, SOL_IP, IP_HDRINCL, 9, 0, 1},
	{"packet info is a flag", AF_INET, SOCK_DGRAM, 0, SOL_IP, IP_PKTINFO, 5, 0, 1},
	{"mtu of an unconnected socket", AF_INET, SOCK_DGRAM, 0, SOL_IP, IP_MTU, 1, -ENOPROTOOPT, -ENOTCONN},
	{"segment size in range", AF_INET, SOCK_STREAM, 0, SOL_TCP, TCP_MAXSEG, 1000, 0, 1000},
	{"segment size below", AF_INET, SOCK_STREAM, 0, SOL_TCP, TCP_MAXSEG, 7, -EINVAL, 536},
	{"segment size past", AF_INET, SOCK_STREAM, 0, SOL_TCP, TCP_MAXSEG, 32768, -EINVAL, 536},
	{"no delay is a flag", AF_INET, SOCK_STREAM, 0, SOL_TCP, TCP_NODELAY, 3, 0, 1},
	{"keepalive idle at its limit", AF_INET, SOCK_STREAM, 0, SOL_TCP, TCP_KEEPIDLE, 32767, 0, 32767},
	{"keepalive idle past", AF_INET, SOCK_STREAM, 0, SOL_TCP, TCP_KEEPIDLE, 32768, -EINVAL, 7200},
	{"keepalive count at its limit", AF_INET, SOCK_STREAM, 0, SOL_TCP, TCP_KEEPCNT, 127, 0, 127},
	{"keepalive count past", AF_INET, SOCK_STREAM, 0, SOL_TCP, TCP_KEEPCNT, 128, -EINVAL, 9},
	{"syn count zero", AF_INET, SOCK_STREAM, 0, SOL_TCP, TCP_SYNCNT, 0, -EINVAL, 5},
	{"fin wait negative", AF_INET, SOCK_STREAM, 0, SOL_TCP, TCP_LINGER2, -9, 0, -1},
	{"window clamp has a floor", AF_INET, SOCK_STREAM, 0, SOL_TCP, TCP_WINDOW_CLAMP, 5, 0, 1024},
	{"udp cork is a flag", AF_INET, SOCK_DGRAM, 0, SOL_UDP_, UDP_CORK, 4, 0, 1},
	{"udp coverage below the header", AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE, SOL_UDPLITE_, UDPLITE_SEND_CSCOV, 3,
	 0, 8},
	{"udp coverage of plain udp", AF_INET, SOCK_DGRAM, 0, SOL_UDP_, UDPLITE_RECV_CSCOV, 20, -ENOPROTOOPT, 0},
	{"udp unknown encapsulation", AF_INET, SOCK_DGRAM, 0, SOL_UDP_, UDP_ENCAP, 9, -ENOPROTOOPT, 0},
	{"icmp filter", AF_INET, SOCK_RAW, 1, SOL_RAW_, ICMP_FILTER, 0x1234, 0, 0x1234},
	{"icmp filter of another protocol", AF_INET, SOCK_RAW, IPPROTO_RAW, SOL_RAW_, ICMP_FILTER, 1, -EOPNOTSUPP,
	 -EOPNOTSUPP},
	{"packet auxiliary data is a flag", AF_PACKET, SOCK_RAW, ETH_P_ALL_BE, SOL_PACKET, PACKET_AUXDATA, 8, 0, 1},
	{"packet original device is a flag", AF_PACKET, SOCK_DGRAM, ETH_P_ALL_BE, SOL_PACKET, PACKET_ORIGDEV, 2, 0, 1},
	{"netlink packet info is a flag", AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, SOL_NETLINK, NETLINK_PKTINFO, 6, 0, 1},
	{"netlink group zero", AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 0, -EINVAL,
	 -ENOPROTOOPT},
	{"netlink group past the limit", AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP,
	 100000, -EINVAL, -ENOPROTOOPT},
};

// Reads with a negative length, each refused before a byte is written.
struct negative_read {
	const char *what;
	int family, type, protocol;
	int level, name;
};
constexpr int MRT_VERSION_ = 206, MRT_ASSERT_ = 207, MRT_PIM_ = 208;
constexpr negative_read negative_reads[] = {
	{"a socket option", AF_INET, SOCK_DGRAM, 0, SOL_SOCKET, SO_TYPE},
	{"an IP option", AF_INET, SOCK_DGRAM, 0, SOL_IP, IP_TTL},
	{"a TCP option", AF_INET, SOCK_STREAM, 0, SOL_TCP, TCP_INFO},
	{"a packet option", AF_PACKET, SOCK_RAW, ETH_P_ALL_BE, SOL_PACKET, PACKET_STATISTICS},
	// The multicast routing reads once took the length as unsigned
	// and wrote four bytes.
	{"the multicast routing version", AF_INET, SOCK_RAW, IPPROTO_IGMP, SOL_IP, MRT_VERSION_},
	{"the multicast routing assert flag", AF_INET, SOCK_DGRAM, 0, SOL_IP, MRT_ASSERT_},
	{"the multicast routing PIM flag", AF_INET, SOCK_STREAM, 0, SOL_IP, MRT_PIM_},
};

void test_negative_reads()
{
	group("reads with a negative length");
	for (const auto &t : negative_reads) {
		long fd = usock(SYS_SOCKET, t.family, t.type, t.protocol);
		CHECK(fd >= 0);
		g.fill(9);
		g.l.len = -1;
		long r = usock(SYS_GETSOCKOPT, fd, t.level, t.name, (long)g.b, (long)&g.l.len);
		if (r != -EINVAL || !g.intact(9, 0))
			uprintf("  %s: %ld\n", t.what, r);
		CHECK(r == -EINVAL && g.intact(9, 0) && g.l.len == -1);
		sclose(fd);
	}
}

void test_readback()
{
	group("a set option reads back as defined");
	for (const auto &t : readbacks) {
		long fd = usock(SYS_SOCKET, t.family, t.type, t.protocol);
		CHECK(fd >= 0);
		int v = t.set;
		long rc = usock(SYS_SETSOCKOPT, fd, t.level, t.name, (long)&v, sizeof(v));
		int got = -1;
		int len = sizeof(got);
		long rg = usock(SYS_GETSOCKOPT, fd, t.level, t.name, (long)&got, (long)&len);
		long read = rg ? rg : got;
		if (rc != t.result || read != t.read || (!rg && len != 4))
			uprintf("  %s: set %ld read %ld (length %d)\n", t.what, rc, read, len);
		CHECK(rc == t.result && read == t.read && (rg || len == 4));
		sclose(fd);
	}

	// A short buffer gets the low byte of a small value, one long.
	long fd = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	u8 ttl = 9;
	CHECK_EQ(usock(SYS_SETSOCKOPT, fd, SOL_IP, IP_TTL, (long)&ttl, 1), 0);
	g.fill(3);
	g.l.len = 1;
	CHECK_EQ(usock(SYS_GETSOCKOPT, fd, SOL_IP, IP_TTL, (long)g.b, (long)&g.l.len), 0);
	CHECK(g.l.len == 1 && g.b[0] == 9 && g.intact(3, 1));

	// Time-outs and linger are records.
	struct {
		long sec, usec;
	} tv = {1, 500000}, back = {};
	CHECK_EQ(usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof(tv)), 0);
	int len = sizeof(back);
	CHECK_EQ(usock(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&back, (long)&len), 0);
	CHECK(len == 8 && back.sec == 1 && back.usec == 500000);
	tv = {0, 1000000};
	CHECK_EQ(usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDTIMEO, (long)&tv, sizeof(tv)), -EDOM);
	CHECK_EQ(usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDTIMEO, (long)&tv, 7), -EINVAL);
	struct linger ling = {1, 5}, lback = {};
	CHECK_EQ(usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_LINGER, (long)&ling, sizeof(ling)), 0);
	len = sizeof(lback);
	CHECK_EQ(usock(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_LINGER, (long)&lback, (long)&len), 0);
	CHECK(len == 8 && lback.l_onoff == 1 && lback.l_linger == 5);
	// Forced sizes past half the range double to the largest even size,
	// never to a negative limit that no buffer could ever fit under.
	static const struct {
		int set, read, value, want;
	} forced[] = {
		{SO_SNDBUFFORCE, SO_SNDBUF, 0x40000000, INT_MAX_ - 1}, {SO_SNDBUFFORCE, SO_SNDBUF, INT_MAX_, INT_MAX_ - 1},
		{SO_SNDBUFFORCE, SO_SNDBUF, -1, 2048},		       {SO_RCVBUFFORCE, SO_RCVBUF, 0x40000000, INT_MAX_ - 1},
		{SO_RCVBUFFORCE, SO_RCVBUF, INT_MAX_, INT_MAX_ - 1}, {SO_RCVBUFFORCE, SO_RCVBUF, -1, 256},
	};
	for (const auto &f : forced) {
		CHECK_EQ(usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, f.set, (long)&f.value, sizeof(int)), 0);
		int got = 0;
		len = sizeof(got);
		CHECK_EQ(usock(SYS_GETSOCKOPT, fd, SOL_SOCKET, f.read, (long)&got, (long)&len), 0);
		CHECK_EQ(got, f.want);
	}
	sclose(fd);

	// The congestion control by name, cut to the buffer.
	fd = usock(SYS_SOCKET, AF_INET, SOCK_STREAM, 0);
	CHECK_EQ(usock(SYS_SETSOCKOPT, fd, SOL_TCP, TCP_CONGESTION, (long)"reno", 4), 0);
	g.fill(5);
	g.l.len = 3;
	CHECK_EQ(usock(SYS_GETSOCKOPT, fd, SOL_TCP, TCP_CONGESTION, (long)g.b, (long)&g.l.len), 0);
	CHECK(g.l.len == 3 && !umemcmp(g.b, "ren", 3) && g.intact(5, 3));
	CHECK_EQ(usock(SYS_SETSOCKOPT, fd, SOL_TCP, TCP_CONGESTION, (long)"nosuchcc", 8), -ENOENT);
	sclose(fd);
}

// ---- addresses ----

struct sockaddr_in inet_addr(u32 a, u16 port)
{
	struct sockaddr_in s;
	umemset(&s, 0, sizeof(s));
	s.sin_family = AF_INET;
	s.sin_port = __builtin_bswap16(port);
	s.sin_addr.s_addr = __builtin_bswap32(a);
	return s;
}

// An address of the kind's family, or of another, or noise, at a length
// of the table's.
u8 address[512];
int make_address(rng &r, const kind &k)
{
	umemset(address, 0, sizeof(address));
	int family = r.one_in(6) ? (int)r.pick(edges) & 0xffff : k.family;
	switch (family) {
	case AF_UNIX: {
		auto *su = (struct sockaddr_un *)address;
		su->sun_family = AF_UNIX;
		// Abstract names only: a path would leave files behind.
		u32 n = 1 + r.below(UNIX_PATH_MAX);
		for (u32 j = 1; j < n; j++)
			su->sun_path[j] = (char)('a' + r.below(4));
		return r.one_in(2) ? (int)(2 + n) : r.pick(lengths);
	}
	case AF_INET: {
		static const u32 hosts[] = {0x7f000001, 0, 0xffffffff, 0xe0000001, 0x0a000001, 0x7f000002};
		struct sockaddr_in s = inet_addr(r.pick(hosts), (u16)(r.one_in(2) ? 0 : 20000 + r.below(8)));
		umemcpy(address, &s, sizeof(s));
		return r.one_in(2) ? (int)sizeof(s) : r.pick(lengths);
	}
	case AF_PACKET: {
		auto *l = (struct link_sockaddr *)address;
		l->family = AF_PACKET;
		l->protocol = ETH_P_ALL_BE;
		l->ifindex = (int)r.below(4) - 1;
		l->hw_addr_len = (u8)r.below(10);
		if (k.type == SOCK_PACKET) {
			static const char *const devs[] = {"lo", "nosuch0", "lo0123456789abcdef"};
			const char *d = r.pick(devs);
			umemcpy(address + 2, d, ustrlen(d) > 14 ? 14 : ustrlen(d));
		}
		return r.one_in(2) ? (int)(k.type == SOCK_PACKET ? 16 : sizeof(*l)) : r.pick(lengths);
	}
	case AF_NETLINK: {
		u32 nl[3] = {AF_NETLINK, r.one_in(2) ? 0 : r.below(5), r.one_in(2) ? 0 : r.next()};
		umemcpy(address, nl, sizeof(nl));
		return r.one_in(2) ? 12 : r.pick(lengths);
	}
	default:
		for (u32 j = 0; j < 64; j++)
			address[j] = (u8)r.next();
		*(u16 *)address = (u16)family;
		return r.pick(lengths);
	}
}

const void *address_place(rng &r, int len)
{
	if (r.one_in(10))
		return r.one_in(2) ? nullptr : (const void *)0xc0000000ul;
	if (hole_page && r.one_in(10) && len > 0 && len <= 4096) {
		u32 n = len > (int)sizeof(address) ? sizeof(address) : (u32)len;
		umemcpy(hole_page + 4096 - len, address, n);
		return hole_page + 4096 - len + 1;
	}
	return address;
}

// A name-giving call into the guarded buffer: the kernel tells the real
// length, but writes no more than it was given.
long guarded_name(int call, long fd, int len, long flags = MSG_DONTWAIT)
{
	u8 seed = (u8)(call * 13 + len);
	g.fill(seed);
	g.l.len = len;
	long r;
	if (call == SYS_RECVFROM)
		r = usock(call, fd, (long)value, sizeof(value), flags, (long)g.b, (long)&g.l.len);
	else
		r = usock(call, fd, (long)g.b, (long)&g.l.len);
	calls++;
	u32 room = len < 0 ? 0 : (u32)len > ROOM ? ROOM : (u32)len;
	if (!is_result(r))
		fault("a name call: not a result", call, len, r);
	if (!g.intact(seed, room))
		fault("a name call wrote past the length given", call, len, r);
	if (r >= 0 && (g.l.len < 0 || g.l.len > MAX_SOCK_ADDR))
		fault("a name call gave a length no address has", call, len, g.l.len);
	if (call == SYS_ACCEPT && r >= 0)
		sclose(r);
	return r;
}

void fuzz_addresses(long fd, const kind &k, rng &r, int count)
{
	static const int calls_with_address[] = {SYS_BIND, SYS_CONNECT, SYS_SENDTO, SYS_SENDTO};
	for (int i = 0; i < count; i++) {
		int call = r.pick(calls_with_address);
		int len = make_address(r, k);
		const void *at = address_place(r, len);
		long rc;
		if (call == SYS_SENDTO)
			rc = usock(SYS_SENDTO, fd, (long)value, r.below(64), MSG_DONTWAIT | MSG_NOSIGNAL, (long)at,
				   len);
		else
			rc = usock(call, fd, (long)at, len);
		calls++;
		if (!is_result(rc))
			fault("an address call: not a result", call, len, rc);
		static const int names[] = {SYS_GETSOCKNAME, SYS_GETPEERNAME, SYS_ACCEPT, SYS_RECVFROM};
		// An accept blocks unless the socket does not: only where the
		// socket cannot listen or nothing can be queued.
		int nc = r.pick(names);
		if (nc == SYS_ACCEPT)
			sc(__NR_fcntl64, fd, 4 /* F_SETFL */, 04000 /* O_NONBLOCK */);
		guarded_name(nc, fd, r.pick(lengths));
	}
}

// Local names: paths at and past their room, unterminated, abstract,
// and the short lengths that ask for an automatic name.
struct unix_name {
	const char *what;
	char first;   // the path's first byte (0 for an abstract name)
	int fill;     // bytes of the path after it
	int len;      // the length passed
	long result;  // bind's
	int name_len; // what getsockname then reports
};
constexpr unix_name unix_names[] = {
	{"the family alone asks for a name", 0, 0, 2, 0, 8},
	{"a length short of the family", 0, 0, 1, -EINVAL, 0},
	{"no length", 0, 0, 0, -EINVAL, 0},
	{"past the record", 0, 0, 111, -EINVAL, 0},
	{"abstract, one byte", 0, 0, 3, 0, 3},
	{"abstract, the whole room", 0, 107, 110, 0, 110},
	{"a path filling the room, unterminated", 'u', 107, 110, 0, 111},
	{"a path into a missing folder", '/', 0, 110, -ENOENT, 0},
};

void test_unix_names()
{
	group("local names at and past their room");
	CHECK_EQ(sc(__NR_chdir, (long)"/sockfuzz_dir"), 0);
	for (const auto &t : unix_names) {
		long fd = usock(SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
		static struct {
			struct sockaddr_un su;
			char tail[18];
		} a;
		umemset(&a, 0, sizeof(a));
		a.su.sun_family = AF_UNIX;
		a.su.sun_path[0] = t.first;
		for (int j = 1; j <= t.fill; j++)
			a.su.sun_path[j] = 'a' + (char)(j % 26);
		if (t.first == '/')
			umemcpy(a.su.sun_path, "/nosuch/x", 10);
		// What lies behind the record must not become part of the name.
		umemset(a.tail, 'z', sizeof(a.tail));
		long rc = usock(SYS_BIND, fd, (long)&a, t.len);
		if (rc != t.result)
			uprintf("  %s: bind %ld\n", t.what, rc);
		CHECK_EQ(rc, t.result);
		if (rc == 0) {
			g.fill(1);
			g.l.len = 128;
			CHECK_EQ(usock(SYS_GETSOCKNAME, fd, (long)g.b, (long)&g.l.len), 0);
			if (g.l.len != t.name_len)
				uprintf("  %s: name length %d\n", t.what, g.l.len);
			CHECK_EQ(g.l.len, t.name_len);
			CHECK(g.intact(1, (u32)t.name_len));
			// The name given, but for the automatic one.
			if (t.len > 2)
				CHECK(!umemcmp(g.b + 2, a.su.sun_path, t.name_len > 110 ? 108 : (u32)t.name_len - 2));
			// Cut short, the name says how long it is and writes
			// only what fits.
			g.fill(2);
			g.l.len = 5;
			CHECK_EQ(usock(SYS_GETSOCKNAME, fd, (long)g.b, (long)&g.l.len), 0);
			CHECK(g.l.len == t.name_len && g.intact(2, 5));
		}
		sclose(fd);
		if (t.first == 'u') {
			a.tail[0] = 0;
			CHECK_EQ(sc(__NR_unlink, (long)a.su.sun_path), 0);
		}
	}
	CHECK_EQ(sc(__NR_chdir, (long)"/"), 0);
}

// ---- control messages and vectors ----

constexpr int SOL_IP_ = 0;
u8 control[2048 + GUARD];

// A control message appended at *off; cmsg_len may lie.
void put_cmsg(u32 *off, int level, int type, const void *data, u32 n, long len_delta = 0)
{
	if (*off + CMSG_SPACE(n) > 2048)
		return;
	auto *c = (struct cmsghdr *)(control + *off);
	c->cmsg_len = (size_t)((long)CMSG_LEN(n) + len_delta);
	c->cmsg_level = level;
	c->cmsg_type = type;
	umemcpy(CMSG_DATA(c), data, n);
	*off += (u32)CMSG_SPACE(n);
}

// A message of the one vector v whose control block is control[0, len).
struct msghdr control_msg(struct iovec *v, size_t len)
{
	struct msghdr m = {};
	m.msg_iov = v;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = len;
	return m;
}

// A descriptor number that was open and is closed, high enough that no
// socket made meanwhile takes it.
long closed_fd(long any)
{
	sc(__NR_dup2, any, 240);
	sclose(240);
	return 240;
}

// Descriptors open now, of the first 256.
int open_fds()
{
	int n = 0;
	for (long fd = 0; fd < 256; fd++)
		if (sc(__NR_fcntl64, fd, F_GETFD_) >= 0)
			n++;
	return n;
}

// A mutated control block for a send on a socket of that family.
u32 make_control(rng &r, int family, long spare_fd, long closed_fd)
{
	u32 off = 0;
	for (u32 n = r.below(4); n; n--) {
		static const long deltas[] = {0, 0, 0, 0, -1, -12, -13, 1, 4, 100, -(long)CMSG_LEN(0)};
		long delta = r.pick(deltas);
		switch (r.below(family == AF_UNIX ? 5 : 7)) {
		case 0: {
			int fds[300];
			static const u32 counts[] = {0, 1, 2, 3, 253, 254, 255, 256, 300};
			u32 c = r.pick(counts);
			for (u32 j = 0; j < c; j++) {
				static const long bad[] = {-1, 999, 0x7fffffff};
				fds[j] = r.one_in(8) ? (int)r.pick(bad) : r.one_in(8) ? (int)closed_fd : (int)spare_fd;
			}
			put_cmsg(&off, SOL_SOCKET, SCM_RIGHTS, fds, c * 4, delta);
			break;
		}
		case 1: {
			struct ucred cr = {(u32)sc(__NR_getpid), (u32)sc(__NR_getuid32), (u32)sc(__NR_getgid32)};
			if (r.one_in(2)) {
				static const u32 pids[] = {1, 0, 0xffffffff, 2};
				cr.pid = r.pick(pids);
			}
			if (r.one_in(3))
				cr.uid = r.one_in(2) ? 0 : 12345;
			put_cmsg(&off, SOL_SOCKET, SCM_CREDENTIALS, &cr, r.one_in(4) ? 8 : sizeof(cr), delta);
			break;
		}
		case 2: {
			u8 junk[16];
			for (auto &b : junk)
				b = (u8)r.next();
			int level = r.one_in(2) ? SOL_SOCKET : (int)r.next();
			put_cmsg(&off, level, (int)r.below(40), junk, r.below(17), delta);
			break;
		}
		case 3:
		case 4: {
			// A header alone, lengths that do not fit.
			u8 none[4] = {};
			put_cmsg(&off, SOL_SOCKET, r.one_in(2) ? SCM_RIGHTS : SCM_CREDENTIALS, none, r.below(5), delta);
			break;
		}
		case 5: {
			struct in_pktinfo info = {};
			info.ipi_ifindex = (int)r.below(4) - 1;
			info.ipi_spec_dst.s_addr = r.one_in(2) ? 0 : __builtin_bswap32(0x7f000001);
			put_cmsg(&off, SOL_IP_, IP_PKTINFO, &info, r.one_in(4) ? 8 : sizeof(info), delta);
			break;
		}
		default: {
			static const int types[] = {IP_RETOPTS, IP_RETOPTS, IP_TTL, IP_TOS, IP_OPTIONS, 99};
			u8 opts[48];
			// Options of the record-route, timestamp and noise kinds.
			opts[0] = r.one_in(2) ? 7 : r.one_in(2) ? 68 : (u8)r.next();
			opts[1] = (u8)r.below(48);
			opts[2] = (u8)(4 + r.below(45));
			for (u32 j = 3; j < sizeof(opts); j++)
				opts[j] = r.one_in(2) ? 1 : (u8)r.next();
			put_cmsg(&off, SOL_IP_, r.pick(types), opts, r.below(49), delta);
			break;
		}
		}
	}
	// Lengths that end inside a header, or that leave space after it.
	static const long tails[] = {0, 0, 0, 0, -1, -4, 1, 3, 12};
	long total = (long)off + r.pick(tails);
	return total < 0 ? 0 : (u32)total;
}

// Vectors over the guarded buffer: empty ones, many, overlapping, some
// pointing nowhere.
struct iovec iovs[UIO_MAXIOV + 2];
u32 make_iovecs(rng &r, u8 *base, u32 room)
{
	static const u32 counts[] = {0, 1, 1, 1, 2, 3, 8, 9, 64, UIO_MAXIOV, UIO_MAXIOV + 1};
	u32 n = r.pick(counts);
	for (u32 j = 0; j < n; j++) {
		u32 at = r.below(room), len = r.below(room - at + 1);
		if (r.one_in(4))
			len = 0;
		iovs[j].iov_base = base + at;
		iovs[j].iov_len = len;
		if (r.one_in(50))
			iovs[j].iov_base = r.one_in(2) ? nullptr : (void *)0xc0000000ul;
	}
	return n;
}

constexpr u32 known_flags = MSG_OOB | MSG_PEEK | MSG_DONTROUTE | MSG_CTRUNC | MSG_PROBE | MSG_TRUNC |
			    MSG_DONTWAIT | MSG_EOR | MSG_WAITALL | MSG_NOSIGNAL | MSG_MORE | MSG_CONFIRM |
			    MSG_ERRQUEUE | MSG_CMSG_CLOEXEC;
u32 make_flags(rng &r)
{
	u32 f = 0;
	static const u32 one[] = {MSG_PEEK, MSG_TRUNC, MSG_WAITALL, MSG_OOB, MSG_CTRUNC, MSG_EOR, MSG_MORE,
				  MSG_ERRQUEUE, MSG_CMSG_CLOEXEC, MSG_DONTROUTE, MSG_CONFIRM, 0x10000, 0x80000000u,
				  0x20000000};
	for (u32 n = r.below(3); n; n--)
		f |= r.pick(one);
	// Nothing may wait: a fuzzed call that sleeps would hang the run.
	return f | MSG_DONTWAIT | MSG_NOSIGNAL;
}

// One mutated sendmsg and one mutated recvmsg on a connected pair; the
// received control block and name are guarded.
void fuzz_messages(long a, long b, int family, rng &r, int count, long spare, long closed)
{
	static u8 payload[4096];
	for (int i = 0; i < count; i++) {
		long from = r.one_in(2) ? a : b, to = from == a ? b : a;
		struct msghdr m = {};
		u32 clen = make_control(r, family, spare, closed);
		m.msg_control = r.one_in(20) ? (void *)0xc0000000ul : (clen || r.one_in(2)) ? control : nullptr;
		m.msg_controllen = clen;
		if (r.one_in(10))
			m.msg_controllen = r.one_in(2) ? 0xfffffff0u : 11;
		u32 n = make_iovecs(r, payload, sizeof(payload));
		m.msg_iov = iovs;
		m.msg_iovlen = n;
		if (r.one_in(20))
			m.msg_iovlen = 0x40000000u;
		if (r.one_in(8)) {
			m.msg_name = address;
			m.msg_namelen = r.pick(lengths);
		}
		long rs = usock(SYS_SENDMSG, from, (long)&m, make_flags(r));
		calls++;
		if (!is_result(rs))
			fault("sendmsg: not a result", family, rs);

		// The receive: a control buffer of a chosen room, guarded.
		static const u32 rooms[] = {0, 0, 4, 11, 12, 15, 16, 20, 24, 28, 64, 1024};
		u32 room = r.pick(rooms);
		u8 seed = (u8)r.next();
		for (u32 j = 0; j < sizeof(control); j++)
			control[j] = (u8)(seed + j * 31);
		g.fill(seed);
		struct msghdr rm = {};
		rm.msg_control = room || r.one_in(2) ? control : nullptr;
		rm.msg_controllen = room;
		u32 nv = make_iovecs(r, g.b, ROOM);
		rm.msg_iov = iovs;
		rm.msg_iovlen = nv;
		int nlen = r.pick(lengths);
		if (r.one_in(2)) {
			rm.msg_name = value;
			rm.msg_namelen = nlen;
		}
		u32 flags = make_flags(r);
		long rr = usock(SYS_RECVMSG, to, (long)&rm, flags);
		calls++;
		if (!is_result(rr))
			fault("recvmsg: not a result", family, rr);
		bool ok = true;
		for (u32 j = room; j < sizeof(control); j++)
			ok &= control[j] == (u8)(seed + j * 31);
		if (!ok)
			fault("recvmsg wrote control past its room", family, room, rr, (long)rm.msg_controllen);
		if (rr >= 0 && rm.msg_controllen > room)
			fault("recvmsg gave a control length past its room", family, room, (long)rm.msg_controllen);
		if (!g.intact(seed, ROOM))
			fault("recvmsg wrote past the vectors", family, rr);
		if (rr >= 0 && rm.msg_name && (rm.msg_namelen < 0 || rm.msg_namelen > MAX_SOCK_ADDR))
			fault("recvmsg gave a name length no address has", family, nlen, rm.msg_namelen);
		// Descriptors that came: closed again, so a leak shows.
		if (rr >= 0 && room >= sizeof(struct cmsghdr)) {
			for (u32 off = 0; off + sizeof(struct cmsghdr) <= rm.msg_controllen;) {
				auto *c = (struct cmsghdr *)(control + off);
				if (c->cmsg_len < sizeof(struct cmsghdr) || off + c->cmsg_len > rm.msg_controllen)
					break;
				if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
					for (u32 k = 0; k < (c->cmsg_len - sizeof(struct cmsghdr)) / 4; k++)
						sclose(((int *)CMSG_DATA(c))[k]);
				off += (u32)CMSG_ALIGN(c->cmsg_len);
			}
		}
		// Any other descriptor now open came with no message to tell
		// of it.
		for (long fd = 3; fd < 16; fd++) {
			if (fd != a && fd != b && fd != spare && fd != closed && sc(__NR_fcntl64, fd, F_GETFD_) >= 0) {
				fault("recvmsg left a descriptor no message told of", family, rr, room, flags);
				sclose(fd);
			}
		}
	}
}

// The queue emptied, with every descriptor that came closed.
void drain(long fd)
{
	for (int k = 0; k < 600; k++) {
		static u8 sink[4096];
		struct iovec v = {sink, sizeof(sink)};
		alignas(4) static u8 ctl[CMSG_SPACE(SCM_MAX_FD_ * 4)];
		struct msghdr m = {};
		m.msg_iov = &v;
		m.msg_iovlen = 1;
		m.msg_control = ctl;
		m.msg_controllen = sizeof(ctl);
		long rr = usock(SYS_RECVMSG, fd, (long)&m, MSG_DONTWAIT);
		if (rr < 0)
			return;
		for (u32 off = 0; off + sizeof(struct cmsghdr) <= m.msg_controllen;) {
			auto *c = (struct cmsghdr *)(ctl + off);
			if (c->cmsg_len < sizeof(struct cmsghdr) || off + c->cmsg_len > m.msg_controllen)
				break;
			if (c->cmsg_type == SCM_RIGHTS)
				for (u32 j = 0; j < (c->cmsg_len - sizeof(struct cmsghdr)) / 4; j++)
					sclose(((int *)CMSG_DATA(c))[j]);
			off += (u32)CMSG_ALIGN(c->cmsg_len);
		}
		if (rr == 0 && !m.msg_controllen)
			return;
	}
}

// A connected pair of the family: local ones by socketpair, TCP through
// a listener on lo, UDP by connecting two bound ends.
bool make_pair(int family, int type, long *a, long *b)
{
	if (family == AF_UNIX) {
		int sv[2];
		if (usock(SYS_SOCKETPAIR, AF_UNIX, type, 0, (long)sv))
			return false;
		*a = sv[0];
		*b = sv[1];
		return true;
	}
	struct sockaddr_in any = inet_addr(0x7f000001, 0), na;
	int len = sizeof(na);
	if (type == SOCK_STREAM) {
		long l = usock(SYS_SOCKET, AF_INET, SOCK_STREAM, 0);
		if (usock(SYS_BIND, l, (long)&any, sizeof(any)) || usock(SYS_LISTEN, l, 4) ||
		    usock(SYS_GETSOCKNAME, l, (long)&na, (long)&len))
			return false;
		*a = usock(SYS_SOCKET, AF_INET, SOCK_STREAM, 0);
		if (usock(SYS_CONNECT, *a, (long)&na, sizeof(na)))
			return false;
		*b = usock(SYS_ACCEPT, l, 0, 0);
		sclose(l);
		return *b >= 0;
	}
	*a = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	*b = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in nb;
	int lb = sizeof(nb);
	if (usock(SYS_BIND, *a, (long)&any, sizeof(any)) || usock(SYS_BIND, *b, (long)&any, sizeof(any)) ||
	    usock(SYS_GETSOCKNAME, *a, (long)&na, (long)&len) || usock(SYS_GETSOCKNAME, *b, (long)&nb, (long)&lb))
		return false;
	return !usock(SYS_CONNECT, *a, (long)&nb, sizeof(nb)) && !usock(SYS_CONNECT, *b, (long)&na, sizeof(na));
}

void enable_ip_cmsgs(long fd)
{
	static const int opts[] = {IP_PKTINFO, IP_RECVTTL, IP_RECVTOS, IP_RECVOPTS, IP_RETOPTS};
	int one = 1;
	for (int o : opts)
		(void)usock(SYS_SETSOCKOPT, fd, SOL_IP, o, (long)&one, sizeof(one));
	(void)usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_TIMESTAMP, (long)&one, sizeof(one));
}

// ---- ioctls ----

void fuzz_ioctls(long fd, rng &r, int count)
{
	static const unsigned long cmds[] = {
		SIOCGIFCONF, SIOCGIFNAME, SIOCGIFFLAGS, SIOCGIFMETRIC, SIOCGIFMTU, SIOCGIFHWADDR, SIOCGIFINDEX,
		SIOCGIFTXQLEN, SIOCGIFMAP, SIOCGIFADDR, SIOCGIFDSTADDR, SIOCGIFBRDADDR, SIOCGIFNETMASK,
		SIOCGIFMEM, SIOCGIFSLAVE, SIOCINQ, SIOCOUTQ, SIOCGSTAMP, SIOCGSTAMPNS, SIOCATMARK, FIOGETOWN,
		SIOCGPGRP, SIOCETHTOOL, SIOCGMIIPHY, SIOCGIFBR, SIOCGIFVLAN, SIOCDEVPRIVATE, SIOCIWFIRST + 1,
		0x8900, 0x89ff, 0x5401, 0, 0xffffffffu, 0x40045432, 0x8b01};
	for (int i = 0; i < count; i++) {
		unsigned long cmd = r.pick(cmds);
		u8 seed = (u8)r.next();
		g.fill(seed);
		auto *ifr = (struct ifreq *)g.b;
		static const char *const devs[] = {"lo", "lo", "nosuch0", "lo:0", "", "0123456789abcdefgh"};
		const char *d = r.pick(devs);
		umemcpy(ifr->ifr_name, d, ustrlen(d) > 16 ? 16 : ustrlen(d) + 1);
		ifr->ifr_ifindex = (int)r.below(4);
		u32 room = sizeof(struct ifreq);
		if (cmd == SIOCGIFCONF) {
			// The list of addresses into a room of 0, short, exact
			// or more, or none to ask its size.
			static const int sizes[] = {0, 10, 32, 33, 64, 96, -5, 1024};
			auto *ifc = (struct ifconf *)g.b;
			ifc->ifc_len = r.pick(sizes);
			ifc->ifc_buf = r.one_in(5) ? nullptr : (char *)g.b + 64;
			room = 64 + (ifc->ifc_buf && ifc->ifc_len > 0 ? (u32)ifc->ifc_len : 0);
			int given = ifc->ifc_len;
			long rc = sioctl(fd, cmd, g.b);
			calls++;
			if (!g.intact(seed, room) && !(room == 64 && g.intact(seed, 8)))
				fault("SIOCGIFCONF wrote past its room", given, rc);
			if (rc == 0 && ifc->ifc_buf && (ifc->ifc_len < 0 || (given >= 0 && ifc->ifc_len > given) ||
							ifc->ifc_len % (int)sizeof(struct ifreq)))
				fault("SIOCGIFCONF gave a length past its room", given, ifc->ifc_len);
			if (rc == 0 && !ifc->ifc_buf && (ifc->ifc_len <= 0 || ifc->ifc_len % (int)sizeof(struct ifreq)))
				fault("SIOCGIFCONF gave no size", given, ifc->ifc_len);
			continue;
		}
		void *arg = g.b;
		if (r.one_in(10))
			arg = r.one_in(2) ? nullptr : (void *)0xc0000000ul;
		if (hole_page && r.one_in(10)) {
			umemcpy(hole_page + 4096 - 20, g.b, 20);
			arg = hole_page + 4096 - 20;
		}
		long rc = sioctl(fd, cmd, arg);
		calls++;
		if (!is_result(rc))
			fault("ioctl: not a result", (long)cmd, rc);
		// SIOCGSTAMP writes a time record, the rest an int or an ifreq.
		if (arg == g.b && !g.intact(seed, room))
			fault("ioctl wrote past its record", (long)cmd, rc);
	}
}

// The counts of /proc that must come back after the run.
long sockets_used()
{
	static char text[1024];
	if (uslurp("/sockfuzz_proc/net/sockstat", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, "sockets: used");
}

// lo up with its address, as the pairs over IPv4 need.
bool loopback_up()
{
	long fd = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr = {};
	umemcpy(ifr.ifr_name, "lo", 3);
	struct sockaddr_in a = inet_addr(0x7f000001, 0);
	umemcpy(&ifr.ifr_addr, &a, sizeof(a));
	bool ok = !sioctl(fd, SIOCSIFADDR, &ifr);
	ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
	ok &= !sioctl(fd, SIOCSIFFLAGS, &ifr);
	sclose(fd);
	return ok;
}

// ---- the run over every kind ----

void fuzz_kind(const kind &k, rng &r, bool as_root)
{
	long fd = make(k);
	if (fd < 0) {
		if (!(k.needs_raw && !as_root && fd == -EPERM))
			fault("a socket kind could not be made", k.family, k.type, fd);
		return;
	}
	get_every_option(fd);
	set_options(fd, r, 600);
	fuzz_ioctls(fd, r, 200);
	sclose(fd);
	// A fresh one for the addresses: options set above change what
	// binds and sends may do.
	fd = make(k);
	fuzz_addresses(fd, k, r, 400);
	fuzz_ioctls(fd, r, 50);
	sclose(fd);

	// Listen backlogs, accept and shutdown of a socket in any state.
	fd = make(k);
	sc(__NR_fcntl64, fd, 4 /* F_SETFL */, 04000 /* O_NONBLOCK */);
	static const int backlogs[] = {0, -1, 1, 0x7fffffff, (int)0x80000000, 128};
	for (int b : backlogs) {
		long rc = usock(SYS_LISTEN, fd, b);
		if (!is_result(rc) || rc > 0)
			fault("listen: not a result", k.family, k.type, b, rc);
		guarded_name(SYS_ACCEPT, fd, r.pick(lengths));
	}
	static const int hows[] = {-1, 3, 99, SHUT_RD, SHUT_WR, SHUT_RDWR, SHUT_RDWR};
	for (int h : hows) {
		long rc = usock(SYS_SHUTDOWN, fd, h);
		// The local family's shutdown takes any other how as
		// nothing to shut; the rest refuse it.
		long bad = k.family == AF_UNIX ? 0 : -EINVAL;
		if (!is_result(rc) || rc > 0 || ((h < 0 || h > 2) && rc != bad && rc != -EOPNOTSUPP))
			fault("shutdown: not the error", k.family, k.type, h, rc);
	}
	get_every_option(fd);
	sclose(fd);

	// A socket pair of every family but the local one is refused.
	int sv[2] = {-1, -1};
	long rp = usock(SYS_SOCKETPAIR, k.family, k.type, k.protocol, (long)sv);
	if (k.family == AF_UNIX ? rp != 0 : rp != -EOPNOTSUPP && rp != -EPERM)
		fault("socketpair: not the result", k.family, k.type, rp);
	if (rp == 0) {
		sclose(sv[0]);
		sclose(sv[1]);
	}
}

// Messages over connected pairs of the kinds that have peers.
void fuzz_pairs(rng &r, int count)
{
	struct pair_kind {
		int family, type;
	};
	static const pair_kind pairs[] = {{AF_UNIX, SOCK_STREAM},
					  {AF_UNIX, SOCK_DGRAM},
					  {AF_UNIX, SOCK_SEQPACKET},
					  {AF_INET, SOCK_STREAM},
					  {AF_INET, SOCK_DGRAM}};
	long spare = usock(SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
	long closed = closed_fd(spare);
	for (const auto &p : pairs) {
		long a = -1, b = -1;
		if (!make_pair(p.family, p.type, &a, &b)) {
			fault("a pair could not be made", p.family, p.type);
			continue;
		}
		if (p.family == AF_INET) {
			enable_ip_cmsgs(a);
			enable_ip_cmsgs(b);
		} else if (r.one_in(2)) {
			int one = 1;
			(void)usock(SYS_SETSOCKOPT, b, SOL_SOCKET, SO_PASSCRED, (long)&one, sizeof(one));
		}
		// Connected, the options of peers and routes have values.
		get_every_option(a);
		fuzz_messages(a, b, p.family, r, count, spare, closed);
		get_every_option(b);
		set_options(b, r, 100);
		drain(a);
		drain(b);
		sclose(a);
		sclose(b);
	}
	sclose(spare);
}

// ---- the cases every run makes ----

// Descriptors that do not fit the receiver's room are closed, not left
// behind, and the receive says it was cut.
void test_rights_cut()
{
	group("passed descriptors that do not fit");
	int before = open_fds();
	static const u32 rooms[] = {0, 4, CMSG_LEN(0), CMSG_LEN(4), CMSG_SPACE(4), CMSG_SPACE(8)};
	for (u32 room : rooms) {
		long a = -1, b = -1;
		CHECK(make_pair(AF_UNIX, SOCK_DGRAM, &a, &b));
		int fds[3] = {(int)a, (int)a, (int)b};
		u32 off = 0;
		put_cmsg(&off, SOL_SOCKET, SCM_RIGHTS, fds, sizeof(fds));
		struct iovec v = {value, 1};
		struct msghdr m = control_msg(&v, off);
		CHECK_EQ(usock(SYS_SENDMSG, a, (long)&m, 0), 1);
		for (u32 j = 0; j < sizeof(control); j++)
			control[j] = (u8)(j * 31 + 1);
		m.msg_controllen = room;
		m.msg_flags = 0;
		CHECK_EQ(usock(SYS_RECVMSG, b, (long)&m, MSG_DONTWAIT), 1);
		bool ok = true;
		for (u32 j = room; j < sizeof(control); j++)
			ok &= control[j] == (u8)(j * 31 + 1);
		CHECK(ok && m.msg_controllen <= room && (m.msg_flags & MSG_CTRUNC));
		auto *c = (struct cmsghdr *)control;
		u32 got = m.msg_controllen >= CMSG_LEN(0) ? (u32)(c->cmsg_len - CMSG_LEN(0)) / 4 : 0;
		for (u32 j = 0; j < got; j++)
			sclose(((int *)CMSG_DATA(c))[j]);
		sclose(a);
		sclose(b);
	}
	CHECK_EQ(open_fds(), before);

	// A receive refused for its name's length takes nothing: it once
	// failed only after the message was taken and its descriptor
	// installed, where no one would learn of it.
	long a = -1, b = -1;
	CHECK(make_pair(AF_UNIX, SOCK_DGRAM, &a, &b));
	int fd = (int)a;
	u32 off = 0;
	put_cmsg(&off, SOL_SOCKET, SCM_RIGHTS, &fd, sizeof(fd));
	struct iovec v = {value, 1};
	struct msghdr m = control_msg(&v, off);
	CHECK_EQ(usock(SYS_SENDMSG, a, (long)&m, 0), 1);
	static const int bad_lengths[] = {-1, -128, (int)0x80000000};
	for (int len : bad_lengths) {
		m.msg_name = address;
		m.msg_namelen = len;
		m.msg_controllen = 64;
		CHECK_EQ(usock(SYS_RECVMSG, b, (long)&m, MSG_DONTWAIT), -EINVAL);
	}
	m.msg_name = nullptr;
	m.msg_namelen = 0;
	m.msg_controllen = 64;
	CHECK_EQ(usock(SYS_RECVMSG, b, (long)&m, MSG_DONTWAIT), 1);
	auto *c = (struct cmsghdr *)control;
	CHECK(m.msg_controllen == CMSG_LEN(4) && c->cmsg_type == SCM_RIGHTS);
	sclose(*(int *)CMSG_DATA(c));
	sclose(a);
	sclose(b);
	CHECK_EQ(open_fds(), before);
}

// Control messages the send must refuse, each with its error.
struct bad_send {
	const char *what;
	int family, level, type;
	u32 data;      // bytes of data
	long delta;    // cmsg_len off the right one
	long tail;     // msg_controllen off the block's end
	int fd;        // what the rights carry (-2: a closed one)
	bool second;   // behind an empty message of the same level
	long result;
};
constexpr bad_send bad_sends[] = {
	{"rights with a bad descriptor", AF_UNIX, SOL_SOCKET, SCM_RIGHTS, 4, 0, 0, -1, false, -EBADF},
	{"rights with a closed descriptor", AF_UNIX, SOL_SOCKET, SCM_RIGHTS, 4, 0, 0, -2, false, -EBADF},
	{"rights past the most a message carries", AF_UNIX, SOL_SOCKET, SCM_RIGHTS, 4 * 256, 0, 0, 0, false, -EINVAL},
	{"a length short of the header", AF_UNIX, SOL_SOCKET, SCM_RIGHTS, 4, -5, 0, 0, false, -EINVAL},
	{"a zero length", AF_UNIX, SOL_SOCKET, SCM_RIGHTS, 4, -16, 0, 0, false, -EINVAL},
	{"a length past the block", AF_UNIX, SOL_SOCKET, SCM_RIGHTS, 4, 8, 0, 0, false, -EINVAL},
	{"credentials short of their record", AF_UNIX, SOL_SOCKET, SCM_CREDENTIALS, 8, 0, 0, 0, false, -EINVAL},
	{"an unknown type", AF_UNIX, SOL_SOCKET, 77, 4, 0, 0, 0, false, -EINVAL},
	// A length of 2^32 - 1, of a level the walk skips, once wrapped
	// the end check around, and its aligned step of zero walked the
	// same message for ever.
	{"a length that wraps, to a local socket", AF_UNIX, SOL_IP_, 1, 0, -13, 0, 0, true, -EINVAL},
	{"a length that wraps, to IPv4", AF_INET, SOL_SOCKET, SCM_RIGHTS, 0, -13, 0, 0, true, -EINVAL},
};

void test_bad_sends()
{
	group("control messages a send refuses");
	long spare = usock(SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0), closed = closed_fd(spare);
	for (const auto &t : bad_sends) {
		long a = -1, b = -1;
		CHECK(make_pair(t.family, SOCK_DGRAM, &a, &b));
		static int fds[256];
		for (int &f : fds)
			f = t.fd == -2 ? (int)closed : t.fd == -1 ? 999 : (int)spare;
		u32 off = 0;
		if (t.second)
			put_cmsg(&off, t.level, t.type, nullptr, 0);
		put_cmsg(&off, t.level, t.type, fds, t.data, t.delta);
		struct iovec v = {value, 3};
		struct msghdr m = control_msg(&v, (size_t)((long)off + t.tail));
		long rc = usock(SYS_SENDMSG, a, (long)&m, MSG_DONTWAIT);
		if (rc != t.result)
			uprintf("  %s: %ld\n", t.what, rc);
		CHECK_EQ(rc, t.result);
		// Nothing was queued.
		CHECK_EQ(usock(SYS_RECV, b, (long)value, 8, MSG_DONTWAIT), -EAGAIN);
		sclose(a);
		sclose(b);
	}
	sclose(spare);
}

// Local sockets passed over themselves and in cycles, then closed: only
// the messages in flight hold them, and the collector must free them.
void test_cycles()
{
	group("local sockets in flight in cycles");
	long before = sockets_used();
	CHECK(before > 0);
	for (int round = 0; round < 40; round++) {
		long a = -1, b = -1, c = -1, d = -1;
		CHECK(make_pair(AF_UNIX, round % 2 ? SOCK_STREAM : SOCK_DGRAM, &a, &b));
		CHECK(make_pair(AF_UNIX, SOCK_DGRAM, &c, &d));
		auto pass = [](long over, long what, long what2) {
			int fds[2] = {(int)what, (int)what2};
			u32 off = 0;
			put_cmsg(&off, SOL_SOCKET, SCM_RIGHTS, fds, what2 >= 0 ? 8 : 4);
			struct iovec v = {value, 1};
			struct msghdr m = control_msg(&v, off);
			return usock(SYS_SENDMSG, over, (long)&m, MSG_DONTWAIT);
		};
		// Each end over itself, and a cycle through the other pair.
		CHECK_EQ(pass(a, a, b), 1);
		CHECK_EQ(pass(b, b, -1), 1);
		CHECK_EQ(pass(c, a, d), 1);
		CHECK_EQ(pass(d, c, -1), 1);
		sclose(a);
		sclose(b);
		sclose(c);
		sclose(d);
	}
	// A close of an unrelated local socket gives the collector a turn.
	for (int k = 0; k < 3; k++)
		sclose(usock(SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0));
	long after = sockets_used();
	if (after != before)
		uprintf("  sockets used %ld then %ld\n", before, after);
	CHECK_EQ(after, before);
}

// Bytes the object caches hold in use, as /proc/slabinfo counts them.
long slab_bytes() { return uslab_bytes("/sockfuzz_proc/slabinfo"); }

constexpr u32 seeds[] = {0x9e3779b9, 0x00000001, 0x2545f491, 0xdeadbeef};

void run_all(u32 seed, bool as_root)
{
	rng r = {seed};
	for (const auto &k : kinds) {
		fuzz_kind(k, r, as_root);
	}
	fuzz_pairs(r, 1500);
}

void test_fuzz()
{
	group("socket calls mutated, by seed");
	int fds_before = open_fds();
	long socks_before = sockets_used();
	// One warm run first: caches and tables the first use sets up stay.
	run_all(0x1234567, true);
	long slab_before = slab_bytes();
	CHECK(slab_before > 0 && socks_before > 0);
	for (u32 s : seeds)
		run_all(s, true);
	uprintf("sockfuzz: %lu calls made, %lu faults\n", calls, faults);
	CHECK_EQ(faults, 0);
	long slab_after = slab_bytes();
	uprintf("sockfuzz: slab bytes %ld then %ld\n", slab_before, slab_after);
	CHECK(slab_after - slab_before <= 64 * 1024);
	CHECK_EQ(open_fds(), fds_before);
	CHECK_EQ(sockets_used(), socks_before);
}

// As nobody without the network capabilities: raw and packet sockets,
// forged credentials and the privileged options are refused; the mutated
// calls still answer in form.
int unprivileged(void *)
{
	drop_capability(CAP_NET_ADMIN_);
	drop_capability(CAP_NET_RAW_);
	drop_capability(CAP_NET_BIND_SERVICE_);
	drop_capability(CAP_VE_ADMIN_);
	if (sc(__NR_setgid32, 65534) != 0 || sc(__NR_setuid32, 65534) != 0)
		return 1;
	int wrong = 0;
	for (const auto &k : kinds)
		if (k.needs_raw && make(k) != -EPERM)
			wrong |= 2;
	long fd = usock(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
	int v = 7;
	if (usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_PRIORITY, (long)&v, 4) != -EPERM ||
	    usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDBUFFORCE, (long)&v, 4) != -EPERM ||
	    usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_DEBUG, (long)&v, 4) != -EACCES ||
	    usock(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_BINDTODEVICE, (long)"lo", 3) != -EPERM)
		wrong |= 4;
	struct ifreq ifr = {};
	umemcpy(ifr.ifr_name, "lo", 3);
	ifr.ifr_mtu = 1000;
	if (sioctl(fd, SIOCSIFMTU, &ifr) != -EPERM)
		wrong |= 8;
	sclose(fd);
	// Credentials of another process or user.
	static const struct ucred forged[] = {{1, 65534, 65534}, {(u32)sc(__NR_getpid), 0, 65534},
					      {(u32)sc(__NR_getpid), 65534, 0}};
	for (const auto &cr : forged) {
		long a = -1, b = -1;
		if (!make_pair(AF_UNIX, SOCK_DGRAM, &a, &b))
			return 16;
		u32 off = 0;
		put_cmsg(&off, SOL_SOCKET, SCM_CREDENTIALS, &cr, sizeof(cr));
		struct iovec iv = {value, 1};
		struct msghdr m = control_msg(&iv, off);
		if (usock(SYS_SENDMSG, a, (long)&m, MSG_DONTWAIT) != -EPERM)
			wrong |= 32;
		sclose(a);
		sclose(b);
	}
	run_all(0x600dd00d, false);
	if (faults)
		return 64;
	return wrong;
}

void test_unprivileged()
{
	group("socket calls without rights");
	int st = run_child(unprivileged, nullptr);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);
}

} // namespace

int test_main(int, char **)
{
	long r = sc(__NR_mkdir, (long)"/sockfuzz_proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/sockfuzz_proc", (long)"proc", 0, 0), 0);
	r = sc(__NR_mkdir, (long)"/sockfuzz_dir", 0777);
	CHECK(r == 0 || r == -EEXIST);
	hole_page = page_before_hole();
	CHECK(loopback_up());
	CHECK(hole_page != nullptr);
	test_readback();
	test_negative_reads();
	test_unix_names();
	test_rights_cut();
	test_bad_sends();
	test_cycles();
	test_fuzz();
	test_unprivileged();
	uprintf("sockfuzz: %lu calls made in all\n", calls);
	return 0;
}
