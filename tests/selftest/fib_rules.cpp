// Policy rules from the init thread through routing netlink and IPv4's
// lookups: each action's answer, a goto skipping the rules between and,
// unresolved once its target goes, skipped itself, and keeping its target
// when another rule of that priority comes; the end of the list;
// refused requests (short, unknown family, backward goto, the permanent
// rule); and every change refused to another environment, whose lookups
// still run through the one list.
#include <kavix/selftest.h>
#include <kavix/netlink_abi.h>
#include <kavix/net.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/in.h>
#include <asm/uaccess.h>
#include <net/fib_rules.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include "nl_socket.h"

namespace {

// A rule request: header, then u32 attributes.
struct rule_req {
	struct nlmsghdr nlh;
	struct fib_rule_hdr frh;
	char attrs[64];
	int len;
	rule_req(int type, u8 family, u8 action, u8 dst_len) : nlh(), frh(), attrs(), len(0)
	{
		nlh.nlmsg_type = (u16)type;
		nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWRULE ? NLM_F_CREATE : 0);
		nlh.nlmsg_seq = 1;
		frh.family = family;
		frh.action = action;
		frh.dst_len = dst_len;
	}
	rule_req &u32_attr(u16 type, u32 value)
	{
		auto *a = (struct nlattr *)(attrs + len);
		*a = {8, type};
		memcpy(a + 1, &value, 4);
		len += 8;
		return *this;
	}
	size_t size()
	{
		nlh.nlmsg_len = (u32)(NLMSG_HDRLEN + sizeof(frh) + (size_t)len);
		return nlh.nlmsg_len;
	}
};

// The acknowledgement's error, 1 without one, 2 when the send failed.
int request(struct socket *sock, rule_req &r, size_t len = 0)
{
	size_t n = len ? len : r.size();
	if (len)
		r.nlh.nlmsg_len = (u32)len;
	if (nl_send(sock, &r, n) != (long)n)
		return 2;
	char buf[256];
	long got = nl_recv(sock, buf, sizeof(buf));
	auto *nlh = (struct nlmsghdr *)buf;
	if (got != 36 || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
}

int add(struct socket *sock, u8 action, u32 pref, __be32 dst, u32 target = 0)
{
	rule_req r(RTM_NEWRULE, AF_INET, action, dst ? 16 : 0);
	r.u32_attr(FRA_PRIORITY, pref);
	if (dst)
		r.u32_attr(FRA_DST, dst);
	if (target)
		r.u32_attr(FRA_GOTO, target);
	return request(sock, r);
}

int del(struct socket *sock, u32 pref)
{
	rule_req r(RTM_DELRULE, AF_INET, 0, 0);
	r.u32_attr(FRA_PRIORITY, pref);
	return request(sock, r);
}

// IPv4's lookup of daddr in the host's tables.
int lookup(__be32 daddr)
{
	struct flowi fl = {};
	fl.daddr = daddr;
	struct fib_result res = {};
	int err = fib_lookup(&init_net, &fl, &res);
	if (!err)
		fib_res_put(&res);
	return err;
}

constexpr __be32 net_of(u8 b) { return htonl(0x0a000000u | (u32)b << 16); }

} // namespace

KSELFTEST_THREADS(fib_rules)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	struct socket *sock = nl_user_socket(NETLINK_ROUTE, SOCK_RAW, 0);
	KT_EXPECT(sock != nullptr);
	if (!sock) {
		set_fs(old_fs);
		return;
	}
	// Nothing routes 10.99/16: no rule decides.
	KT_EXPECT_EQ(lookup(net_of(99) | htonl(1)), -ESRCH);

	// Each action's answer for the destinations it matches.
	struct {
		u8 action;
		u32 pref;
		u8 net;
		int answer;
	} actions[] = {
		{FR_ACT_PROHIBIT, 1000, 71, -EACCES},
		{FR_ACT_UNREACHABLE, 1001, 72, -ENETUNREACH},
		{FR_ACT_BLACKHOLE, 1002, 73, -EINVAL},
	};
	for (auto &a : actions) {
		KT_EXPECT_EQ(add(sock, a.action, a.pref, net_of(a.net)), 0);
		KT_EXPECT_EQ(lookup(net_of(a.net) | htonl(5)), a.answer);
	}
	// A goto jumps over a prohibit rule to an unreachable one; once its
	// target goes it is unresolved and skipped, so the prohibit decides.
	KT_EXPECT_EQ(add(sock, FR_ACT_GOTO, 1100, 0, 1300), 0);
	KT_EXPECT_EQ(add(sock, FR_ACT_PROHIBIT, 1200, net_of(78)), 0);
	KT_EXPECT_EQ(lookup(net_of(78) | htonl(1)), -EACCES);
	KT_EXPECT_EQ(add(sock, FR_ACT_UNREACHABLE, 1300, net_of(78)), 0);
	KT_EXPECT_EQ(lookup(net_of(78) | htonl(1)), -ENETUNREACH);
	KT_EXPECT_EQ(del(sock, 1300), 0);
	KT_EXPECT_EQ(lookup(net_of(78) | htonl(1)), -EACCES);
	// And resolved again when a new target comes.
	KT_EXPECT_EQ(add(sock, FR_ACT_UNREACHABLE, 1300, net_of(78)), 0);
	KT_EXPECT_EQ(lookup(net_of(78) | htonl(1)), -ENETUNREACH);
	// A second rule of the target's priority, added while another goto
	// waits for its target, leaves the resolved goto as it was.
	KT_EXPECT_EQ(add(sock, FR_ACT_GOTO, 1500, 0, 1600), 0);
	KT_EXPECT_EQ(add(sock, FR_ACT_PROHIBIT, 1300, net_of(78)), 0);
	KT_EXPECT_EQ(lookup(net_of(78) | htonl(1)), -ENETUNREACH);
	KT_EXPECT_EQ(del(sock, 1500), 0);

	// Refused requests.
	rule_req short_req(RTM_NEWRULE, AF_INET, FR_ACT_TO_TBL, 0);
	KT_EXPECT_EQ(request(sock, short_req, NLMSG_HDRLEN + 8), -EINVAL);
	rule_req family(RTM_NEWRULE, 7, FR_ACT_TO_TBL, 0);
	KT_EXPECT_EQ(request(sock, family), -EAFNOSUPPORT);
	KT_EXPECT_EQ(add(sock, FR_ACT_GOTO, 1400, 0, 1300), -EINVAL);
	KT_EXPECT_EQ(add(sock, FR_ACT_GOTO, 1400, 0, 1400), -EINVAL);
	rule_req no_target(RTM_NEWRULE, AF_INET, FR_ACT_GOTO, 0);
	KT_EXPECT_EQ(request(sock, no_target.u32_attr(FRA_PRIORITY, 1401)), -EINVAL);
	KT_EXPECT_EQ(del(sock, 0), -EPERM);
	KT_EXPECT_EQ(del(sock, 4242), -ENOENT);

	// Another environment changes nothing, and its lookups meet the
	// host's rules.
	static struct ve_struct env;
	env.veid = 4302;
	{
		ExecEnvGuard as(&env);
		KT_EXPECT_EQ(add(sock, FR_ACT_PROHIBIT, 900, net_of(72)), -EPERM);
		KT_EXPECT_EQ(del(sock, 1001), -EPERM);
		KT_EXPECT_EQ(del(sock, 32766), -EPERM);
		KT_EXPECT_EQ(lookup(net_of(72) | htonl(5)), -ENETUNREACH);
	}
	KT_EXPECT_EQ(lookup(net_of(72) | htonl(5)), -ENETUNREACH);

	static const u32 added[] = {1000, 1001, 1002, 1100, 1200, 1300, 1300};
	for (u32 pref : added)
		KT_EXPECT_EQ(del(sock, pref), 0);
	KT_EXPECT_EQ(lookup(net_of(71) | htonl(5)), -ESRCH);
	sock_release(sock);
	set_fs(old_fs);
}
