// Netlink sockets from user processes and routing netlink's link
// messages: socket types and units, binding (autobind from the
// thread-group id, then -4097 down; taken and changed pids), unicast
// between user sockets and group delivery that skips the sender, the
// 36-byte acknowledgement of a refused request, link get, dump and set
// with their errors, a second dump while one runs, capability checks
// in a child, the link event a listener of group 1 receives, and the
// errors of refused address, route, neighbour and rule requests.
#include "runtime/ulib.h"
#include <kavix/socket.h>
#include <kavix/netlink_abi.h>
#include <kavix/if_link.h>
#include <kavix/rtmsg.h>
#include <kavix/neighbour.h>

namespace {

constexpr long PF_NL = 16;
constexpr int CAP_NET_ADMIN_ = 12, CAP_VE_ADMIN_ = 30;
constexpr u16 RTM_NEWRULE_ = 32, RTM_DELRULE_ = 33; // the rule engine's header is the kernel's

long ssocket(long type, long unit) { return usock(SYS_SOCKET, PF_NL, type, unit); }
long sbind(long fd, const struct sockaddr_nl *a) { return usock(SYS_BIND, fd, (long)a, sizeof(*a)); }
long sgetname(long fd, struct sockaddr_nl *a)
{
	int len = sizeof(*a);
	return usock(SYS_GETSOCKNAME, fd, (long)a, (long)&len);
}
long ssendto(long fd, const void *b, long n, const struct sockaddr_nl *a)
{
	return usock(SYS_SENDTO, fd, (long)b, n, 0, (long)a, a ? sizeof(*a) : 0);
}
long srecvfrom(long fd, void *b, long n, long flags, struct sockaddr_nl *a)
{
	int len = sizeof(*a);
	return usock(SYS_RECVFROM, fd, (long)b, n, flags, (long)a, a ? (long)&len : 0);
}
long ssetopt(long fd, long name, int v)
{
	return usock(SYS_SETSOCKOPT, fd, SOL_NETLINK, name, (long)&v, sizeof(v));
}
void sclose(long fd) { sc(__NR_close, fd); }

void close_all(long a, long b, long c, long d)
{
	sclose(a);
	sclose(b);
	sclose(c);
	sclose(d);
}

u32 pid_of(long fd)
{
	struct sockaddr_nl a = {};
	sgetname(fd, &a);
	return a.nl_pid;
}

long bound(long unit, u32 pid = 0, u32 groups = 0)
{
	long fd = ssocket(SOCK_RAW, unit);
	struct sockaddr_nl a = {AF_NETLINK, 0, pid, groups};
	if (fd >= 0 && sbind(fd, &a) != 0) {
		sclose(fd);
		return -1;
	}
	return fd;
}

const struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};

// A link request: header, link header and one optional u32 attribute.
struct link_req {
	struct nlmsghdr nlh;
	struct ifinfomsg ifm;
	struct {
		u16 len, type;
		u32 value;
	} attr;
};

struct link_req link_request(u16 type, u16 flags, int index, u32 seq, u16 attr = 0, u32 value = 0)
{
	struct link_req r = {};
	r.nlh.nlmsg_len = attr ? sizeof(r) : sizeof(r.nlh) + sizeof(r.ifm);
	r.nlh.nlmsg_type = type;
	r.nlh.nlmsg_flags = (u16)(NLM_F_REQUEST | flags);
	r.nlh.nlmsg_seq = seq;
	r.ifm.ifi_index = index;
	r.attr = {8, attr, value};
	return r;
}

unsigned char buf[16384];

// The attribute of that type in a link message, or none.
const u8 *link_attr(const struct nlmsghdr *nlh, u16 type, int *len)
{
	long left = (long)nlh->nlmsg_len - NLMSG_LENGTH(sizeof(struct ifinfomsg));
	const u8 *p = (const u8 *)nlh + NLMSG_LENGTH(sizeof(struct ifinfomsg));
	while (left >= 4) {
		u16 alen = *(const u16 *)p, atype = *(const u16 *)(p + 2);
		if (alen < 4 || alen > left)
			break;
		if (atype == type) {
			*len = alen - 4;
			return p + 4;
		}
		long step = (alen + 3) & ~3;
		p += step;
		left -= step;
	}
	return nullptr;
}

// The error an acknowledgement carries; 1 when the reply is none.
long ack_error(long n, u32 seq)
{
	auto *nlh = (struct nlmsghdr *)buf;
	if (n != 36 || nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_len != 36 || nlh->nlmsg_seq != seq)
		return 1;
	auto *e = (struct nlmsgerr *)NLMSG_DATA(nlh);
	return e->msg.nlmsg_seq == seq ? e->error : 1;
}

void test_sockets_and_binding()
{
	group("netlink sockets and binding");
	CHECK_EQ(ssocket(SOCK_STREAM, 0), -ESOCKTNOSUPPORT);
	CHECK_EQ(ssocket(SOCK_RAW, 32), -EPROTONOSUPPORT);
	long dg = ssocket(SOCK_DGRAM, 0);
	CHECK(dg >= 0);
	sclose(dg);

	long a = bound(0), b = bound(0), c = bound(0);
	CHECK(a >= 0 && b >= 0 && c >= 0);
	CHECK_EQ(pid_of(a), sc(__NR_getpid));
	s32 pb = (s32)pid_of(b), pc = (s32)pid_of(c);
	CHECK(pb <= -4097);
	CHECK_EQ(pc, pb - 1);

	long d = ssocket(SOCK_RAW, 0);
	struct sockaddr_nl taken = {AF_NETLINK, 0, pid_of(a), 0};
	CHECK_EQ(sbind(d, &taken), -EADDRINUSE);
	struct sockaddr_nl other = {AF_NETLINK, 0, 12345, 0};
	CHECK_EQ(sbind(a, &other), -EINVAL);
	CHECK_EQ(sbind(a, &taken), 0);
	struct sockaddr_nl bad = {AF_UNIX, 0, 0, 0};
	CHECK_EQ(sbind(d, &bad), -EINVAL);
	// Another unit has its own pids.
	long e = bound(20, pid_of(a));
	CHECK(e >= 0);
	close_all(a, b, c, d);
	sclose(e);
}

// Enough sockets of one unit to make its port hash grow: each is still
// found by its pid, and /proc/net/netlink lists each once.
void test_many()
{
	group("netlink port hash growth");
	constexpr int N = 40;
	long fds[N];
	int made = 0;
	for (; made < N; made++)
		if ((fds[made] = bound(21)) < 0)
			break;
	CHECK_EQ(made, N);
	struct nlmsghdr msg = {sizeof(msg), 0x77, 0, 1, 0};
	int got = 0;
	for (int i = 0; i < made; i++) {
		struct sockaddr_nl to = {AF_NETLINK, 0, pid_of(fds[i]), 0};
		if (ssendto(fds[0], &msg, sizeof(msg), &to) == (long)sizeof(msg) &&
		    srecvfrom(fds[i], buf, sizeof(buf), MSG_DONTWAIT, nullptr) == (long)sizeof(msg))
			got++;
	}
	CHECK_EQ(got, made);
	long r = sc(__NR_mkdir, (long)"/nl_proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/nl_proc", (long)"proc", 0, 0), 0);
	long n = uslurp("/nl_proc/net/netlink", (char *)buf, sizeof(buf) - 1);
	CHECK(n > 0);
	buf[n > 0 ? n : 0] = 0;
	CHECK(!umemcmp(buf, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks\n", 62));
	// The unit column follows the 8-digit address.
	int unit21 = 0;
	for (char *line = (char *)buf; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		if (end - line > 12 && !umemcmp(line + 9, "21  ", 4))
			unit21++;
		line = *end ? end + 1 : end;
	}
	CHECK_EQ(unit21, made);
	CHECK_EQ(sc(__NR_umount2, (long)"/nl_proc", 0), 0);
	for (int i = 0; i < made; i++)
		sclose(fds[i]);
}

void test_delivery()
{
	group("netlink unicast and groups");
	long a = bound(0), b = bound(0), m = bound(0);
	CHECK_EQ(ssetopt(m, NETLINK_ADD_MEMBERSHIP, 7), 0);
	CHECK_EQ(ssetopt(m, NETLINK_ADD_MEMBERSHIP, 0), -EINVAL);
	CHECK_EQ(ssetopt(m, NETLINK_ADD_MEMBERSHIP, 33), -EINVAL);
	CHECK_EQ(ssetopt(m, 99, 1), -ENOPROTOOPT);
	struct nlmsghdr msg = {sizeof(msg), 0x77, 0, 5, 0};

	// Unicast: the receiver sees the sender's pid and no group.
	struct sockaddr_nl to_b = {AF_NETLINK, 0, pid_of(b), 0}, from = {};
	CHECK_EQ(ssendto(a, &msg, sizeof(msg), &to_b), (long)sizeof(msg));
	CHECK_EQ(srecvfrom(b, buf, sizeof(buf), MSG_DONTWAIT, &from), (long)sizeof(msg));
	CHECK(from.nl_pid == pid_of(a) && from.nl_groups == 0);
	struct sockaddr_nl nobody = {AF_NETLINK, 0, 777777, 0};
	CHECK_EQ(ssendto(a, &msg, sizeof(msg), &nobody), -ECONNREFUSED);

	// To group 7 and b: the member by the group, b by its pid (both see
	// the message's group), the sender not at all.
	CHECK_EQ(ssetopt(a, NETLINK_ADD_MEMBERSHIP, 7), 0);
	struct sockaddr_nl to_group = {AF_NETLINK, 0, pid_of(b), 1u << 6};
	CHECK_EQ(ssendto(a, &msg, sizeof(msg), &to_group), (long)sizeof(msg));
	CHECK_EQ(srecvfrom(m, buf, sizeof(buf), MSG_DONTWAIT, &from), (long)sizeof(msg));
	CHECK_EQ(from.nl_groups, 1u << 6);
	CHECK_EQ(srecvfrom(b, buf, sizeof(buf), MSG_DONTWAIT, &from), (long)sizeof(msg));
	CHECK(from.nl_pid == pid_of(a) && from.nl_groups == 1u << 6);
	CHECK_EQ(srecvfrom(a, buf, sizeof(buf), MSG_DONTWAIT, nullptr), -EAGAIN);
	CHECK_EQ(srecvfrom(m, buf, sizeof(buf), MSG_DONTWAIT, nullptr), -EAGAIN);
	// After dropping the group nothing more arrives.
	CHECK_EQ(ssetopt(m, NETLINK_DROP_MEMBERSHIP, 7), 0);
	CHECK_EQ(ssendto(a, &msg, sizeof(msg), &to_group), (long)sizeof(msg));
	CHECK_EQ(srecvfrom(m, buf, sizeof(buf), MSG_DONTWAIT, nullptr), -EAGAIN);
	close_all(a, b, m, -1);
}

void test_link_requests()
{
	group("routing netlink link requests");
	long s = bound(0);
	// Get lo by index: one link message with its name and MTU.
	struct link_req r = link_request(RTM_GETLINK, 0, 1, 10);
	CHECK_EQ(ssendto(s, &r, r.nlh.nlmsg_len, &kernel), (long)r.nlh.nlmsg_len);
	long n = srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr);
	auto *nlh = (struct nlmsghdr *)buf;
	CHECK(n > 32 && nlh->nlmsg_type == RTM_NEWLINK && nlh->nlmsg_seq == 10 && nlh->nlmsg_pid == pid_of(s));
	int len = 0;
	const u8 *name = link_attr(nlh, IFLA_IFNAME, &len);
	CHECK(name && len == 3 && !umemcmp(name, "lo", 3));
	const u8 *mtu = link_attr(nlh, IFLA_MTU, &len);
	CHECK(mtu && len == 4);
	u32 lo_mtu = mtu ? *(const u32 *)mtu : 0;
	bool was_up = ((struct ifinfomsg *)NLMSG_DATA(nlh))->ifi_flags & 1; // IFF_UP

	// Refused requests: each one 36-byte acknowledgement with its error
	// and the request's header.
	static const struct {
		u16 type, flags;
		int index;
		u16 attr;
		u32 value;
		long err;
	} refused[] = {
		{RTM_GETLINK, 0, 0, 0, 0, -EINVAL},		// no index (no lookup by name)
		{RTM_GETLINK, 0, 9999, 0, 0, -ENODEV},	// no such device
		{72, 0, 1, 0, 0, -EOPNOTSUPP},		// past the last type
		{RTM_SETLINK, 0, 9999, 0, 0, -ENODEV},
		{RTM_SETLINK, 0, 1, IFLA_ADDRESS, 0, -EINVAL}, // 4 bytes for a 6-byte address
		{RTM_SETLINK, 0, 1, 200, 0, -EINVAL},		// attribute past the group's largest
		{RTM_NEWLINK, 0, 9999, 0, 0, -ENODEV},	// missing, no create flag
		{RTM_NEWLINK, NLM_F_EXCL, 1, 0, 0, -EEXIST},
		{RTM_DELLINK, 0, 1, 0, 0, -EOPNOTSUPP},	// lo has no kind
		{RTM_NEWLINK, NLM_F_CREATE, 0, 0, 0, -EOPNOTSUPP}, // no kind
	};
	u32 seq = 100;
	for (const auto &c : refused) {
		r = link_request(c.type, c.flags, c.index, ++seq, c.attr, c.value);
		CHECK_EQ(ssendto(s, &r, r.nlh.nlmsg_len, &kernel), (long)r.nlh.nlmsg_len);
		n = srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr);
		CHECK_EQ(ack_error(n, seq), c.err);
	}
	// A 16-byte message has no family byte: no effect, no answer; an
	// acknowledgement when asked for.
	struct nlmsghdr bare = {16, RTM_SETLINK, NLM_F_REQUEST, 200, 0};
	CHECK_EQ(ssendto(s, &bare, 16, &kernel), 16);
	CHECK_EQ(srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr), -EAGAIN);
	bare.nlmsg_flags |= NLM_F_ACK;
	CHECK_EQ(ssendto(s, &bare, 16, &kernel), 16);
	CHECK_EQ(ack_error(srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr), 200), 0);
	// A length field under 16 ends the walk silently.
	struct nlmsghdr shortlen = {8, RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, 201, 0};
	CHECK_EQ(ssendto(s, &shortlen, 16, &kernel), 16);
	CHECK_EQ(srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr), -EAGAIN);

	// Bringing lo up and setting its MTU are announced to group 1.
	long mon = bound(0, 0, 1u << (RTNLGRP_LINK - 1));
	auto *ifi = (struct ifinfomsg *)NLMSG_DATA(nlh);
	r = link_request(RTM_SETLINK, NLM_F_ACK, 1, 299);
	r.ifm.ifi_flags = r.ifm.ifi_change = 1; // IFF_UP
	CHECK_EQ(ssendto(s, &r, r.nlh.nlmsg_len, &kernel), (long)r.nlh.nlmsg_len);
	CHECK_EQ(ack_error(srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr), 299), 0);
	if (!was_up) {
		n = srecvfrom(mon, buf, sizeof(buf), MSG_DONTWAIT, nullptr);
		CHECK(n > 32 && nlh->nlmsg_type == RTM_NEWLINK && ifi->ifi_index == 1);
		CHECK((ifi->ifi_flags & 1) && ifi->ifi_change == 0x41);
	}
	r = link_request(RTM_SETLINK, NLM_F_ACK, 1, 300, IFLA_MTU, 1500);
	CHECK_EQ(ssendto(s, &r, r.nlh.nlmsg_len, &kernel), (long)r.nlh.nlmsg_len);
	CHECK_EQ(ack_error(srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr), 300), 0);
	n = srecvfrom(mon, buf, sizeof(buf), MSG_DONTWAIT, nullptr);
	CHECK(n > 32 && nlh->nlmsg_type == RTM_NEWLINK && ifi->ifi_index == 1 && ifi->ifi_change == 0);
	mtu = link_attr(nlh, IFLA_MTU, &len);
	CHECK(mtu && *(const u32 *)mtu == 1500);
	r = link_request(RTM_SETLINK, NLM_F_ACK, 1, 301, IFLA_MTU, lo_mtu);
	CHECK_EQ(ssendto(s, &r, r.nlh.nlmsg_len, &kernel), (long)r.nlh.nlmsg_len);
	CHECK_EQ(ack_error(srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr), 301), 0);
	if (!was_up) {
		r = link_request(RTM_SETLINK, NLM_F_ACK, 1, 302);
		r.ifm.ifi_change = 1;
		CHECK_EQ(ssendto(s, &r, r.nlh.nlmsg_len, &kernel), (long)r.nlh.nlmsg_len);
		CHECK_EQ(ack_error(srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr), 302), 0);
	}
	sclose(mon);
	sclose(s);
}

// A group listener whose receive buffer overflows while link events keep
// coming: it learns of the loss once, as the error ENOBUFS, gets what was
// queued before, and no read returns a count that is not a message.
void test_overrun()
{
	group("netlink overrun of a group listener");
	long s = bound(0), mon = bound(0, 0, 1u << (RTNLGRP_LINK - 1));
	int tiny = 1;
	CHECK_EQ(usock(SYS_SETSOCKOPT, mon, SOL_SOCKET, SO_RCVBUF, (long)&tiny, sizeof(tiny)), 0);
	struct link_req r = link_request(RTM_GETLINK, 0, 1, 600);
	CHECK_EQ(ssendto(s, &r, r.nlh.nlmsg_len, &kernel), (long)r.nlh.nlmsg_len);
	int len = 0;
	long n = srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr);
	const u8 *mtu = n > 32 ? link_attr((struct nlmsghdr *)buf, IFLA_MTU, &len) : nullptr;
	CHECK(mtu && len == 4);
	u32 lo_mtu = mtu ? *(const u32 *)mtu : 1500;
	bool was_up = ((struct ifinfomsg *)NLMSG_DATA((struct nlmsghdr *)buf))->ifi_flags & 1; // IFF_UP
	// lo up, three MTU changes, then lo as it was: each is announced to
	// group 1, and all but the first find the listener's buffer full.
	static const struct {
		u32 flags, change, mtu;
	} steps[] = {{1, 1, 0}, {0, 0, 1400}, {0, 0, 1401}, {0, 0, 1402}, {0, 0, 0}, {0, 1, 0}};
	u32 seq = 601;
	for (const auto &st : steps) {
		if (st.change && was_up)
			continue;
		r = link_request(RTM_SETLINK, NLM_F_ACK, 1, seq, st.change ? 0 : IFLA_MTU, st.mtu ? st.mtu : lo_mtu);
		r.ifm.ifi_flags = st.flags;
		r.ifm.ifi_change = st.change;
		CHECK_EQ(ssendto(s, &r, r.nlh.nlmsg_len, &kernel), (long)r.nlh.nlmsg_len);
		CHECK_EQ(ack_error(srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr), seq), 0);
		seq++;
	}
	int errors = 0, links = 0, other = 0;
	long first = 0;
	for (int i = 0; i < 8; i++) {
		n = srecvfrom(mon, buf, sizeof(buf), MSG_DONTWAIT, nullptr);
		if (!i)
			first = n;
		if (n == -EAGAIN)
			break;
		auto *nlh = (struct nlmsghdr *)buf;
		if (n < 0)
			errors++;
		else if (n > 32 && nlh->nlmsg_len == (u32)n && nlh->nlmsg_type == RTM_NEWLINK)
			links++;
		else
			other++;
	}
	CHECK_EQ(first, -ENOBUFS);
	CHECK_EQ(errors, 1);
	CHECK(links >= 1);
	CHECK_EQ(other, 0);
	sclose(mon);
	sclose(s);
}

void test_dump()
{
	group("routing netlink link dump");
	long s = bound(0);
	struct link_req r = link_request(RTM_GETLINK, NLM_F_DUMP | NLM_F_ACK, 0, 400);
	CHECK_EQ(ssendto(s, &r, r.nlh.nlmsg_len, &kernel), (long)r.nlh.nlmsg_len);
	// The first pass is queued; a second dump meanwhile is refused.
	r.nlh.nlmsg_seq = 401;
	CHECK_EQ(ssendto(s, &r, r.nlh.nlmsg_len, &kernel), (long)r.nlh.nlmsg_len);
	int links = 0, lo = 0, done = 0, busy = 0, other = 0;
	for (int i = 0; i < 20 && !done; i++) {
		long n = srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr);
		if (n <= 0)
			break;
		for (long off = 0; off + 16 <= n;) {
			auto *nlh = (struct nlmsghdr *)(buf + off);
			if (nlh->nlmsg_type == RTM_NEWLINK && nlh->nlmsg_seq == 400 && (nlh->nlmsg_flags & NLM_F_MULTI)) {
				links++;
				int len;
				const u8 *name = link_attr(nlh, IFLA_IFNAME, &len);
				lo += name && !umemcmp(name, "lo", 3);
			} else if (nlh->nlmsg_type == NLMSG_DONE && nlh->nlmsg_len == 20 && nlh->nlmsg_seq == 400) {
				done++;
			} else if (nlh->nlmsg_type == NLMSG_ERROR && nlh->nlmsg_seq == 401 &&
				   ((struct nlmsgerr *)NLMSG_DATA(nlh))->error == -EBUSY) {
				busy++;
			} else {
				other++;
			}
			off += (nlh->nlmsg_len + 3) & ~3u;
		}
	}
	CHECK(links >= 1);
	CHECK_EQ(lo, 1);
	CHECK_EQ(done, 1);
	CHECK_EQ(busy, 1);
	CHECK_EQ(other, 0); // the started dump sends no acknowledgement
	sclose(s);
}

// A request of another object group: its fixed header as bytes, then
// attributes of up to four value bytes each (a shorter length makes a
// short attribute).
struct raw_attr {
	u16 type, len;
	u32 value;
};

long raw_request_error(long s, u32 seq, u16 type, u16 flags, const u8 *fixed, int flen, const raw_attr *attrs,
		       int nattrs)
{
	static u8 m[256];
	umemset(m, 0, sizeof(m));
	umemcpy(m + NLMSG_HDRLEN, fixed, (unsigned long)flen);
	int off = NLMSG_HDRLEN + ((flen + 3) & ~3);
	for (int i = 0; i < nattrs; i++) {
		*(u16 *)(m + off) = (u16)(4 + attrs[i].len);
		*(u16 *)(m + off + 2) = attrs[i].type;
		umemcpy(m + off + 4, &attrs[i].value, attrs[i].len);
		off += (4 + attrs[i].len + 3) & ~3;
	}
	if (!nattrs)
		off = NLMSG_HDRLEN + flen;
	auto *nlh = (struct nlmsghdr *)m;
	nlh->nlmsg_len = (u32)off;
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = (u16)(NLM_F_REQUEST | flags);
	nlh->nlmsg_seq = seq;
	if (ssendto(s, m, off, &kernel) != off)
		return 1;
	return ack_error(srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr), seq);
}

// Malformed and impossible requests for addresses, routes, neighbours
// and rules: each gets its own error.
void test_refused_objects()
{
	group("routing netlink refused object requests");
	long s = bound(0);
	constexpr u32 ip_10_9_9_9 = 0x0909090a, ip_127_0_0_99 = 0x6300007f;
	// Address header: family, prefix length, flags, scope, index.
	static const u8 addr_lo8[8] = {2, 8, 0, 0, 1, 0, 0, 0}, addr_lo33[8] = {2, 33, 0, 0, 1, 0, 0, 0},
			addr_none[8] = {2, 8, 0, 0, 0x0f, 0x27, 0, 0}, addr_fam99[8] = {99, 8, 0, 0, 1, 0, 0, 0},
			addr_fam10[8] = {10, 8, 0, 0, 1, 0, 0, 0};
	// Route header: family, lengths, TOS, table, protocol, scope, type.
	static const u8 route_main[12] = {2, 16, 0, 0, 254, 3, 0, 1},
			route_type12[12] = {2, 16, 0, 0, 254, 3, 0, 12};
	// Neighbour header: family, pads, index, state, flags, type.
	static const u8 neigh_lo[12] = {2, 0, 0, 0, 1, 0, 0, 0, 0x80, 0}, neigh_none[12] = {2, 0, 0, 0, 0x0f, 0x27, 0, 0},
			neigh_nodev[12] = {2}, neigh_fam7[12] = {7};
	// Rule header: family, lengths, TOS, table, reserved, action.
	static const u8 rule_src[12] = {2, 0, 24, 0, 254, 0, 0, 1}, rule_fam9[12] = {9, 0, 0, 0, 254, 0, 0, 1},
			rule_plain[12] = {2, 0, 0, 0, 0, 0, 0, 1};
	static const raw_attr local = {IFA_LOCAL, 4, ip_10_9_9_9}, short_local = {IFA_LOCAL, 2, 0},
			      addr_flags = {8, 4, 0}, dst = {1, 4, 0x0000630a}, mark = {16, 4, 5},
			      key = {1, 4, ip_127_0_0_99}, src2 = {2, 2, 0}, pref = {6, 4, 12345};
	static const struct {
		u16 type, flags;
		const u8 *fixed;
		int flen;
		const raw_attr *attr;
		long err;
	} refused[] = {
		{RTM_NEWADDR, 0, addr_lo33, 8, &local, -EINVAL},		 // prefix past 32
		{RTM_NEWADDR, 0, addr_lo8, 8, nullptr, -EINVAL},		 // no local address
		{RTM_NEWADDR, 0, addr_none, 8, &local, -ENODEV},		 // index 9999
		{RTM_NEWADDR, 0, addr_lo8, 8, &addr_flags, -EINVAL},	 // type past the group's largest
		{RTM_NEWADDR, 0, addr_lo8, 8, &short_local, -ERANGE},	 // two bytes for a u32
		{RTM_NEWADDR, 0, addr_lo8, 4, nullptr, -EINVAL},		 // shorter than the group's minimum
		{RTM_NEWADDR, 0, addr_fam99, 8, &local, -EAFNOSUPPORT},	 // family past the table
		{RTM_NEWADDR, 0, addr_fam10, 8, &local, -EOPNOTSUPP},	 // family without handler
		{RTM_DELADDR, 0, addr_lo8, 8, &local, -EADDRNOTAVAIL},	 // lo has no 10.9.9.9
		{RTM_DELADDR, 0, addr_none, 8, &local, -ENODEV},
		{RTM_NEWROUTE, NLM_F_CREATE, route_main, 12, &mark, -EINVAL}, // type past the group's largest
		{RTM_NEWROUTE, NLM_F_CREATE, route_type12, 12, &dst, -EINVAL},
		{RTM_DELROUTE, 0, route_main, 12, &dst, -ESRCH},		 // no 10.99.0.0/16
		{RTM_NEWNEIGH, NLM_F_CREATE, neigh_lo, 4, nullptr, -EINVAL},	 // shorter than its header
		{RTM_NEWNEIGH, NLM_F_CREATE, neigh_lo, 12, nullptr, -EINVAL}, // no key
		{RTM_NEWNEIGH, NLM_F_CREATE, neigh_none, 12, &key, -ENODEV},
		{RTM_NEWNEIGH, NLM_F_CREATE, neigh_fam7, 12, &key, -EAFNOSUPPORT}, // no table of that family
		{RTM_NEWNEIGH, NLM_F_CREATE, neigh_nodev, 12, &key, -EINVAL},  // no device, not a proxy
		{RTM_NEWNEIGH, 0, neigh_lo, 12, &key, -ENOENT},		 // missing, no create flag
		{RTM_DELNEIGH, 0, neigh_lo, 12, &key, -ENOENT},
		{RTM_NEWRULE_, NLM_F_CREATE, rule_src, 12, &src2, -EINVAL},	 // two-byte source
		{RTM_NEWRULE_, NLM_F_CREATE, rule_fam9, 12, nullptr, -EAFNOSUPPORT},
		{RTM_DELRULE_, 0, rule_plain, 12, &pref, -ENOENT},		 // no rule 12345
	};
	u32 seq = 900;
	for (const auto &c : refused)
		CHECK_EQ(raw_request_error(s, ++seq, c.type, c.flags, c.fixed, c.flen, c.attr, c.attr ? 1 : 0), c.err);

	// Neighbour messages have no pre-parsed attributes, whatever their
	// length: one past 64 KiB (the key, then two long attributes of a
	// type the handler passes over) is refused as a short one is.
	static u8 big[12 + 16 + 8 + 2 * 32768];
	umemset(big, 0, sizeof(big));
	auto *nlh = (struct nlmsghdr *)big;
	*nlh = {(u32)sizeof(big), RTM_DELNEIGH, NLM_F_REQUEST, ++seq, 0};
	umemcpy(big + NLMSG_HDRLEN, neigh_lo, sizeof(neigh_lo));
	u8 *a = big + NLMSG_HDRLEN + sizeof(neigh_lo);
	*(u16 *)a = 8;
	*(u16 *)(a + 2) = 1; // NDA_DST
	umemcpy(a + 4, &ip_127_0_0_99, 4);
	for (a += 8; a < big + sizeof(big); a += 32768) {
		*(u16 *)a = 32768;
		*(u16 *)(a + 2) = 99;
	}
	// Past the send buffer of a small machine's defaults; a 16 MB one may
	// also have no 128 KiB block left for the kernel's copy.
	int sndbuf = (int)sizeof(big);
	CHECK_EQ(usock(SYS_SETSOCKOPT, s, SOL_SOCKET, SO_SNDBUFFORCE, (long)&sndbuf, sizeof(sndbuf)), 0);
	long sent = ssendto(s, big, sizeof(big), &kernel);
	if (sent != -ENOBUFS) {
		CHECK_EQ(sent, (long)sizeof(big));
		CHECK_EQ(ack_error(srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr), seq), -ENOENT);
	}
	sclose(s);
}

// Without capabilities 12 and 30: gets pass, sets are refused, groups
// of the routing unit may still be joined.
int unprivileged(void *)
{
	drop_capability(CAP_NET_ADMIN_);
	drop_capability(CAP_VE_ADMIN_);
	long s = bound(0, 0, 1);
	if (s < 0)
		return 1;
	struct link_req r = link_request(RTM_SETLINK, 0, 1, 500, IFLA_MTU, 1500);
	ssendto(s, &r, r.nlh.nlmsg_len, &kernel);
	if (ack_error(srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr), 500) != -EPERM)
		return 2;
	r = link_request(RTM_GETLINK, 0, 1, 501);
	ssendto(s, &r, r.nlh.nlmsg_len, &kernel);
	if (srecvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, nullptr) <= 36)
		return 3;
	// Unit 20 allows no unprivileged groups.
	struct sockaddr_nl g = {AF_NETLINK, 0, 0, 1};
	long t = ssocket(SOCK_RAW, 20);
	if (sbind(t, &g) != -EPERM)
		return 4;
	return 0;
}

void test_rights()
{
	group("netlink rights");
	CHECK_EQ(run_child(unprivileged, nullptr), 0);
}

} // namespace

int test_main(int, char **)
{
	test_sockets_and_binding();
	test_many();
	test_delivery();
	test_link_requests();
	test_overrun();
	test_dump();
	test_refused_objects();
	test_rights();
	return 0;
}
