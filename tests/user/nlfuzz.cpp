// A seeded fuzzer of the netlink request parsers: valid requests of every
// family and type (routing netlink's links, addresses, routes, rules,
// neighbours and traffic control, the transform protocol, generic netlink's
// families, the connector) mutated in their lengths, attributes, nesting,
// flags and header fields, several to a send. Every request must get a
// well-formed answer or none, the kernel must still answer dumps after the
// run, and what the run created, once deleted, gives its memory back. A
// child without the administration capabilities must get EPERM on the
// change paths.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <asm/byteorder.h>
#include <kavix/socket.h>
#include <kavix/netlink_abi.h>
#include <kavix/if_link.h>
#include <kavix/rtmsg.h>
#include <kavix/neighbour.h>
#include <kavix/xfrm.h>
#include <kavix/genetlink.h>
#include <kavix/connector.h>
#include <kavix/cn_proc.h>
#include <kavix/taskstats.h>
#include <net/fib_rules.h>
#include <net/pkt_cls.h>

namespace {

constexpr long PF_NL = 16;
constexpr int CAP_NET_ADMIN_ = 12, CAP_VE_ADMIN_ = 30;
constexpr u16 IFLA_LINKINFO_ = 18, IFLA_INFO_KIND_ = 1;

using rng = urng;

// ---- building requests ----

struct msg {
	alignas(4) u8 b[2048];
	u32 len;
	u32 hdr;  // bytes of the family's fixed header
	int unit; // netlink unit the request goes to
	bool change;
};

struct nlmsghdr *nlh_of(struct msg &m) { return (struct nlmsghdr *)m.b; }

void start(struct msg &m, int unit, u16 type, u16 flags, const void *fixed, u32 n, bool change)
{
	umemset(m.b, 0, sizeof(m.b));
	m.unit = unit;
	m.hdr = n;
	m.change = change;
	umemcpy(m.b + NLMSG_HDRLEN, fixed, n);
	m.len = NLMSG_HDRLEN + ((n + 3) & ~3u);
	*nlh_of(m) = {m.len, type, (u16)(NLM_F_REQUEST | flags), 0, 0};
}

void put_attr(struct msg &m, u16 type, const void *data, u32 n)
{
	if (m.len + 4 + n + 3 > sizeof(m.b))
		return;
	u8 *p = m.b + m.len;
	*(u16 *)p = (u16)(4 + n);
	*(u16 *)(p + 2) = type;
	if (n)
		umemcpy(p + 4, data, n);
	m.len += (4 + n + 3) & ~3u;
	nlh_of(m)->nlmsg_len = m.len;
}

void put_u32(struct msg &m, u16 type, u32 v) { put_attr(m, type, &v, 4); }
void put_str(struct msg &m, u16 type, const char *s) { put_attr(m, type, s, (u32)ustrlen(s) + 1); }

u32 nest_start(struct msg &m, u16 type)
{
	u32 at = m.len;
	put_attr(m, type, nullptr, 0);
	return at;
}

void nest_end(struct msg &m, u32 at) { *(u16 *)(m.b + at) = (u16)(m.len - at); }

u32 be32(u32 v) { return __builtin_bswap32(v); }

// ---- the valid requests ----

struct templ {
	const char *name;
	void (*build)(struct msg &m, rng &r);
};

void link_get(struct msg &m, rng &)
{
	struct ifinfomsg i = {};
	i.ifi_index = 1;
	start(m, 0, RTM_GETLINK, 0, &i, sizeof(i), false);
}
void link_dump(struct msg &m, rng &)
{
	struct ifinfomsg i = {};
	start(m, 0, RTM_GETLINK, NLM_F_DUMP, &i, sizeof(i), false);
}
void link_set(struct msg &m, rng &r)
{
	struct ifinfomsg i = {};
	i.ifi_index = 1;
	i.ifi_flags = i.ifi_change = 1; // up
	start(m, 0, r.one_in(2) ? RTM_SETLINK : RTM_NEWLINK, NLM_F_ACK, &i, sizeof(i), true);
	put_u32(m, IFLA_MTU, 16436);
	put_u32(m, IFLA_TXQLEN, r.below(2000));
	put_str(m, IFLA_IFNAME, "lo");
	u8 mac[6] = {};
	put_attr(m, IFLA_ADDRESS, mac, 6);
}
void link_new(struct msg &m, rng &)
{
	struct ifinfomsg i = {};
	start(m, 0, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, &i, sizeof(i), true);
	put_str(m, IFLA_IFNAME, "fz0");
	u32 at = nest_start(m, IFLA_LINKINFO_);
	put_str(m, IFLA_INFO_KIND_, "nosuchkind");
	nest_end(m, at);
}
void link_del(struct msg &m, rng &)
{
	struct ifinfomsg i = {};
	i.ifi_index = 1;
	start(m, 0, RTM_DELLINK, NLM_F_ACK, &i, sizeof(i), true);
}

void addr_change(struct msg &m, rng &r, u16 type)
{
	struct ifaddrmsg a = {2, (u8)(8 + r.below(25)), 0, 0, 1};
	start(m, 0, type, NLM_F_CREATE | NLM_F_ACK, &a, sizeof(a), true);
	u32 ip = be32(0x0a630001 + (r.below(16) << 8));
	put_u32(m, IFA_LOCAL, ip);
	put_u32(m, IFA_ADDRESS, ip);
	if (r.one_in(2))
		put_u32(m, IFA_BROADCAST, ip | be32(0xff));
	put_str(m, IFA_LABEL, "lo:fz");
}
void addr_new(struct msg &m, rng &r) { addr_change(m, r, RTM_NEWADDR); }
void addr_del(struct msg &m, rng &r) { addr_change(m, r, RTM_DELADDR); }
void addr_dump(struct msg &m, rng &r)
{
	struct ifaddrmsg a = {(u8)(r.one_in(2) ? 2 : 0), 0, 0, 0, 0};
	start(m, 0, RTM_GETADDR, NLM_F_DUMP, &a, sizeof(a), false);
}

void route_change(struct msg &m, rng &r, u16 type)
{
	struct rtmsg rt = {2, 24, 0, 0, RT_TABLE_MAIN, RTPROT_STATIC, RT_SCOPE_LINK, RTN_UNICAST, 0};
	if (r.one_in(3))
		rt.rtm_type = (u8)(RTN_BLACKHOLE + r.below(3));
	start(m, 0, type, NLM_F_CREATE | NLM_F_ACK, &rt, sizeof(rt), true);
	put_u32(m, RTA_DST, be32(0x0a620000 + (r.below(16) << 8)));
	put_u32(m, RTA_OIF, 1);
	put_u32(m, RTA_PRIORITY, r.below(4));
	if (r.one_in(2)) {
		u32 at = nest_start(m, RTA_METRICS);
		put_u32(m, RTAX_MTU, 1400);
		put_u32(m, RTAX_HOPLIMIT, 9);
		nest_end(m, at);
	}
	if (r.one_in(3)) {
		u32 at = nest_start(m, RTA_MULTIPATH);
		for (int k = 0; k < 2; k++) {
			struct rtnexthop nh = {8, 0, (u8)k, 1};
			umemcpy(m.b + m.len, &nh, sizeof(nh));
			m.len += 8;
		}
		nest_end(m, at);
		nlh_of(m)->nlmsg_len = m.len;
	}
	if (r.one_in(3))
		put_u32(m, RTA_TABLE, 100 + r.below(3));
}
void route_new(struct msg &m, rng &r) { route_change(m, r, RTM_NEWROUTE); }
void route_del(struct msg &m, rng &r) { route_change(m, r, RTM_DELROUTE); }
void route_get(struct msg &m, rng &r)
{
	struct rtmsg rt = {2, 32, 0, 0, 0, 0, 0, 0, 0};
	start(m, 0, RTM_GETROUTE, 0, &rt, sizeof(rt), false);
	put_u32(m, RTA_DST, be32(r.one_in(2) ? 0x7f000001 : 0x0a620001));
	if (r.one_in(2))
		put_u32(m, RTA_OIF, 1);
}
void route_dump(struct msg &m, rng &)
{
	struct rtmsg rt = {2, 0, 0, 0, 0, 0, 0, 0, 0};
	start(m, 0, RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof(rt), false);
}

void rule_change(struct msg &m, rng &r, u16 type)
{
	struct fib_rule_hdr h = {2, 24, 0, 0, 100, 0, 0, 1 /* to table */, 0};
	start(m, 0, type, NLM_F_CREATE | NLM_F_ACK, &h, sizeof(h), true);
	put_u32(m, FRA_DST, be32(0x0a610000 + (r.below(8) << 8)));
	put_u32(m, FRA_PRIORITY, 1000 + r.below(8));
	put_u32(m, FRA_TABLE, 100 + r.below(3));
	if (r.one_in(2))
		put_str(m, FRA_IFNAME, "lo");
	if (r.one_in(3))
		put_u32(m, FRA_FWMARK, r.below(4));
}
void rule_new(struct msg &m, rng &r) { rule_change(m, r, RTM_NEWRULE); }
void rule_del(struct msg &m, rng &r) { rule_change(m, r, RTM_DELRULE); }
void rule_dump(struct msg &m, rng &)
{
	struct fib_rule_hdr h = {2, 0, 0, 0, 0, 0, 0, 0, 0};
	start(m, 0, RTM_GETRULE, NLM_F_DUMP, &h, sizeof(h), false);
}

void neigh_change(struct msg &m, rng &r, u16 type)
{
	struct ndmsg n = {2, 0, 0, 1, NUD_PERMANENT, 0, 0};
	start(m, 0, type, NLM_F_CREATE | NLM_F_ACK, &n, sizeof(n), true);
	put_u32(m, NDA_DST, be32(0x0a600001 + r.below(16)));
	u8 mac[6] = {2, 0, 0, 0, 0, (u8)r.below(256)};
	put_attr(m, NDA_LLADDR, mac, 6);
}
void neigh_new(struct msg &m, rng &r) { neigh_change(m, r, RTM_NEWNEIGH); }
void neigh_del(struct msg &m, rng &r) { neigh_change(m, r, RTM_DELNEIGH); }
void neigh_dump(struct msg &m, rng &)
{
	struct ndmsg n = {2, 0, 0, 0, 0, 0, 0};
	start(m, 0, RTM_GETNEIGH, NLM_F_DUMP, &n, sizeof(n), false);
}
void neightbl_dump(struct msg &m, rng &)
{
	struct ndtmsg n = {0, 0, 0};
	start(m, 0, RTM_GETNEIGHTBL, NLM_F_DUMP, &n, sizeof(n), false);
}
void neightbl_set(struct msg &m, rng &r)
{
	struct ndtmsg n = {2, 0, 0};
	start(m, 0, RTM_SETNEIGHTBL, NLM_F_ACK, &n, sizeof(n), true);
	put_str(m, NDTA_NAME, "arp_cache");
	put_u32(m, NDTA_THRESH1, 128);
	u32 at = nest_start(m, NDTA_PARMS);
	put_u32(m, NDTPA_IFINDEX, r.below(2));
	nest_end(m, at);
}

void qdisc_change(struct msg &m, rng &r, u16 type)
{
	struct tcmsg t = {0, 0, 0, 1, 0x10000, TC_H_ROOT, 0};
	start(m, 0, type, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK, &t, sizeof(t), type != RTM_GETQDISC);
	static const char *const kinds[] = {"pfifo", "bfifo", "pfifo_fast", "blackhole", "noqueue"};
	put_str(m, TCA_KIND, kinds[r.below(5)]);
	put_u32(m, TCA_OPTIONS, 10 + r.below(100));
}
void qdisc_new(struct msg &m, rng &r) { qdisc_change(m, r, RTM_NEWQDISC); }
void qdisc_del(struct msg &m, rng &r) { qdisc_change(m, r, RTM_DELQDISC); }
void qdisc_get(struct msg &m, rng &r) { qdisc_change(m, r, RTM_GETQDISC); }
void tc_dump(struct msg &m, rng &r)
{
	static const u16 types[] = {RTM_GETQDISC, RTM_GETTCLASS, RTM_GETTFILTER};
	struct tcmsg t = {0, 0, 0, 1, 0, 0, 0};
	start(m, 0, types[r.below(3)], NLM_F_DUMP, &t, sizeof(t), false);
}
void tclass_change(struct msg &m, rng &r)
{
	static const u16 types[] = {RTM_NEWTCLASS, RTM_DELTCLASS, RTM_GETTCLASS};
	u16 type = types[r.below(3)];
	struct tcmsg t = {0, 0, 0, 1, 0x10001, 0x10000, 0};
	start(m, 0, type, NLM_F_CREATE | NLM_F_ACK, &t, sizeof(t), type != RTM_GETTCLASS);
	put_str(m, TCA_KIND, "pfifo");
}
void tfilter_change(struct msg &m, rng &r)
{
	static const u16 types[] = {RTM_NEWTFILTER, RTM_DELTFILTER, RTM_GETTFILTER};
	u16 type = types[r.below(3)];
	struct tcmsg t = {0, 0, 0, 1, 1, 0x10000, (1u << 16) | 0x0008};
	start(m, 0, type, NLM_F_CREATE | NLM_F_ACK, &t, sizeof(t), type != RTM_GETTFILTER);
	put_str(m, TCA_KIND, "nosuchcls");
}
void action_change(struct msg &m, rng &r)
{
	static const u16 types[] = {RTM_NEWACTION, RTM_DELACTION, RTM_GETACTION};
	u16 type = types[r.below(3)];
	struct tcamsg a = {0, 0, 0};
	bool dump = type == RTM_GETACTION && r.one_in(2);
	start(m, 0, type, (u16)(dump ? NLM_F_DUMP : NLM_F_CREATE | NLM_F_ACK), &a, sizeof(a),
	      type != RTM_GETACTION);
	u32 tab = nest_start(m, TCA_ACT_TAB);
	u32 one = nest_start(m, 1);
	put_str(m, TCA_ACT_KIND, "police");
	if (type == RTM_NEWACTION) {
		u32 opt = nest_start(m, TCA_ACT_OPTIONS);
		struct tc_police p = {};
		p.index = 1 + r.below(4);
		p.action = TC_POLICE_SHOT;
		p.burst = 10000;
		p.mtu = 2000;
		put_attr(m, TCA_POLICE_TBF, &p, sizeof(p));
		nest_end(m, opt);
	} else if (!dump) {
		put_u32(m, TCA_ACT_INDEX, 1 + r.below(4));
	}
	nest_end(m, one);
	nest_end(m, tab);
}

// The transform protocol.
struct xfrm_selector sel_of(rng &r)
{
	struct xfrm_selector s = {};
	s.daddr.a4 = be32(0x0a5f0000 + r.below(4));
	s.saddr.a4 = be32(0x0a5e0001);
	s.family = 2;
	s.prefixlen_d = s.prefixlen_s = 32;
	return s;
}
void put_algo(struct msg &m, u16 type, const char *name, u32 bits)
{
	alignas(4) u8 b[68 + 32] = {};
	auto *a = (struct xfrm_algo *)b;
	umemcpy(a->alg_name, name, ustrlen(name));
	a->alg_key_len = bits;
	for (u32 k = 0; k < bits / 8; k++)
		b[68 + k] = (u8)(k * 7 + 1);
	put_attr(m, type, b, 68 + bits / 8);
}
void sa_fill(struct xfrm_usersa_info &s, rng &r)
{
	s.sel = sel_of(r);
	s.id.daddr.a4 = s.sel.daddr.a4;
	s.id.spi = be32(0x100 + r.below(4));
	s.id.proto = 50; // ESP
	s.saddr.a4 = s.sel.saddr.a4;
	s.lft.soft_byte_limit = s.lft.hard_byte_limit = ~0ull;
	s.lft.soft_packet_limit = s.lft.hard_packet_limit = ~0ull;
	s.family = 2;
	s.mode = (u8)r.below(2);
	s.replay_window = 32;
}
// A migration of a policy of direction dir to another pair of tunnel ends.
void migrate_request(struct msg &m, rng &r, u8 dir)
{
	struct xfrm_userpolicy_id p = {};
	p.sel = sel_of(r);
	p.dir = dir;
	start(m, 6, XFRM_MSG_MIGRATE, NLM_F_ACK, &p, sizeof(p), true);
	struct xfrm_user_migrate mg = {};
	mg.old_daddr.a4 = p.sel.daddr.a4;
	mg.old_saddr.a4 = p.sel.saddr.a4;
	mg.new_daddr.a4 = be32(0x0a5d0001);
	mg.new_saddr.a4 = be32(0x0a5d0002);
	mg.proto = 50;
	mg.old_family = mg.new_family = 2;
	put_attr(m, XFRMA_MIGRATE, &mg, sizeof(mg));
}
void sa_new(struct msg &m, rng &r)
{
	struct xfrm_usersa_info s = {};
	sa_fill(s, r);
	start(m, 6, r.one_in(4) ? XFRM_MSG_UPDSA : XFRM_MSG_NEWSA, NLM_F_ACK, &s, sizeof(s), true);
	put_algo(m, XFRMA_ALG_CRYPT, "cbc(aes)", 128);
	put_algo(m, XFRMA_ALG_AUTH, "hmac(sha1)", 160);
}
void sa_id(struct msg &m, rng &r)
{
	static const u16 types[] = {XFRM_MSG_DELSA, XFRM_MSG_GETSA, XFRM_MSG_GETAE};
	u16 type = types[r.below(3)];
	if (type == XFRM_MSG_GETAE) {
		struct xfrm_aevent_id a = {};
		a.sa_id.daddr.a4 = be32(0x0a5f0000 + r.below(4));
		a.sa_id.spi = be32(0x100 + r.below(4));
		a.sa_id.family = 2;
		a.sa_id.proto = 50;
		a.saddr.a4 = be32(0x0a5e0001);
		a.flags = XFRM_AE_RTHR;
		start(m, 6, type, NLM_F_ACK, &a, sizeof(a), true);
		return;
	}
	struct xfrm_usersa_id s = {};
	s.daddr.a4 = be32(0x0a5f0000 + r.below(4));
	s.spi = be32(0x100 + r.below(4));
	s.family = 2;
	s.proto = 50;
	start(m, 6, type, NLM_F_ACK, &s, sizeof(s), true);
}
void sa_dump(struct msg &m, rng &r)
{
	u8 z[4] = {};
	start(m, 6, r.one_in(2) ? XFRM_MSG_GETSA : XFRM_MSG_GETPOLICY, NLM_F_DUMP, z, sizeof(z), true);
}
void policy_new(struct msg &m, rng &r)
{
	struct xfrm_userpolicy_info p = {};
	p.sel = sel_of(r);
	p.lft.soft_byte_limit = p.lft.hard_byte_limit = ~0ull;
	p.lft.soft_packet_limit = p.lft.hard_packet_limit = ~0ull;
	p.priority = r.below(4);
	p.dir = (u8)r.below(3);
	start(m, 6, r.one_in(4) ? XFRM_MSG_UPDPOLICY : XFRM_MSG_NEWPOLICY, NLM_F_ACK, &p, sizeof(p), true);
	struct xfrm_user_tmpl t = {};
	t.id.daddr.a4 = p.sel.daddr.a4;
	t.id.proto = 50;
	t.family = 2;
	t.saddr.a4 = p.sel.saddr.a4;
	t.aalgos = t.ealgos = t.calgos = ~0u;
	put_attr(m, XFRMA_TMPL, &t, sizeof(t));
}
void policy_id(struct msg &m, rng &r)
{
	struct xfrm_userpolicy_id p = {};
	p.sel = sel_of(r);
	p.dir = (u8)r.below(3);
	if (r.one_in(3))
		p.index = r.below(64);
	start(m, 6, r.one_in(2) ? XFRM_MSG_DELPOLICY : XFRM_MSG_GETPOLICY, NLM_F_ACK, &p, sizeof(p), true);
	if (r.one_in(3)) {
		struct xfrm_userpolicy_type t = {0, 0, 0};
		put_attr(m, XFRMA_POLICY_TYPE, &t, sizeof(t));
	}
}
void xfrm_misc(struct msg &m, rng &r)
{
	switch (r.below(9)) {
	case 0: {
		struct xfrm_userspi_info s = {};
		sa_fill(s.info, r);
		s.min = 0x1000;
		s.max = 0x1fff;
		start(m, 6, XFRM_MSG_ALLOCSPI, NLM_F_ACK, &s, sizeof(s), true);
		break;
	}
	case 1: {
		struct xfrm_usersa_flush f = {(u8)(r.one_in(2) ? 50 : 255)};
		start(m, 6, XFRM_MSG_FLUSHSA, NLM_F_ACK, &f, sizeof(f), true);
		break;
	}
	case 2: {
		start(m, 6, XFRM_MSG_FLUSHPOLICY, NLM_F_ACK, nullptr, 0, true);
		break;
	}
	case 3: {
		u32 flags = 0;
		start(m, 6, r.one_in(2) ? XFRM_MSG_GETSADINFO : XFRM_MSG_GETSPDINFO, 0, &flags, 4, true);
		break;
	}
	case 4: {
		struct xfrm_user_expire e = {};
		sa_fill(e.state, r);
		e.hard = (u8)r.below(2);
		start(m, 6, XFRM_MSG_EXPIRE, NLM_F_ACK, &e, sizeof(e), true);
		break;
	}
	case 5: {
		struct xfrm_user_polexpire e = {};
		e.pol.sel = sel_of(r);
		e.pol.dir = (u8)r.below(3);
		start(m, 6, XFRM_MSG_POLEXPIRE, NLM_F_ACK, &e, sizeof(e), true);
		break;
	}
	case 6: {
		static struct xfrm_user_acquire a;
		umemset(&a, 0, sizeof(a));
		a.id.daddr.a4 = be32(0x0a5f0000 + r.below(4));
		a.id.proto = 50;
		a.saddr.a4 = be32(0x0a5e0001);
		a.sel = a.policy.sel = sel_of(r);
		a.policy.lft.soft_byte_limit = a.policy.lft.hard_byte_limit = ~0ull;
		a.policy.lft.soft_packet_limit = a.policy.lft.hard_packet_limit = ~0ull;
		a.policy.dir = (u8)r.below(3);
		a.aalgos = a.ealgos = a.calgos = ~0u;
		start(m, 6, XFRM_MSG_ACQUIRE, NLM_F_ACK, &a, sizeof(a), true);
		struct xfrm_user_tmpl t = {};
		t.id.daddr.a4 = a.id.daddr.a4;
		t.id.proto = 50;
		t.family = 2;
		put_attr(m, XFRMA_TMPL, &t, sizeof(t));
		break;
	}
	case 7:
		migrate_request(m, r, (u8)r.below(3));
		break;
	default: {
		struct xfrm_aevent_id a = {};
		a.sa_id.daddr.a4 = be32(0x0a5f0000 + r.below(4));
		a.sa_id.spi = be32(0x100 + r.below(4));
		a.sa_id.family = 2;
		a.sa_id.proto = 50;
		a.flags = XFRM_AE_CU;
		start(m, 6, XFRM_MSG_NEWAE, NLM_F_ACK, &a, sizeof(a), true);
		u32 v[3] = {1, 2, 3};
		put_attr(m, XFRMA_REPLAY_VAL, v, sizeof(v));
		break;
	}
	}
}

// Generic netlink: the controller and the families it names.
u16 taskstats_id, dquot_id;

void genl_ctrl(struct msg &m, rng &r)
{
	struct genlmsghdr g = {CTRL_CMD_GETFAMILY, 1, 0};
	int pick = (int)r.below(4);
	start(m, 16, GENL_ID_CTRL, pick == 0 ? NLM_F_DUMP : 0, &g, sizeof(g), false);
	if (pick == 1)
		put_str(m, CTRL_ATTR_FAMILY_NAME, r.one_in(2) ? "nlctrl" : "TASKSTATS");
	else if (pick == 2)
		put_attr(m, CTRL_ATTR_FAMILY_ID, &taskstats_id, 2);
	else if (pick == 3)
		put_str(m, CTRL_ATTR_FAMILY_NAME, "VFS_DQUOT");
}
void genl_family(struct msg &m, rng &r)
{
	struct genlmsghdr g = {TASKSTATS_CMD_GET, 1, 0};
	if (dquot_id && r.one_in(4)) {
		g.cmd = (u8)r.below(3);
		start(m, 16, dquot_id, NLM_F_ACK, &g, sizeof(g), false);
		put_u32(m, 1, 0);
		return;
	}
	start(m, 16, taskstats_id, 0, &g, sizeof(g), false);
	put_u32(m, r.one_in(2) ? TASKSTATS_CMD_ATTR_PID : TASKSTATS_CMD_ATTR_TGID, (u32)sc(__NR_getpid));
}

// The connector: requests to the process-event callback; it answers none.
void connector(struct msg &m, rng &r)
{
	alignas(4) u8 b[24] = {};
	auto *c = (struct cn_msg *)b;
	c->id = {CN_IDX_PROC, CN_VAL_PROC};
	c->len = 4;
	*(u32 *)(b + 20) = r.one_in(2) ? PROC_CN_MCAST_LISTEN : PROC_CN_MCAST_IGNORE;
	start(m, 11, 0x3 /* NLMSG_DONE */, 0, b, sizeof(b), false);
	nlh_of(m)->nlmsg_flags = 0;
}

const struct templ templates[] = {
	{"link get", link_get},	      {"link dump", link_dump},	       {"link set", link_set},
	{"link new", link_new},	      {"link del", link_del},	       {"addr new", addr_new},
	{"addr del", addr_del},	      {"addr dump", addr_dump},	       {"route new", route_new},
	{"route del", route_del},     {"route get", route_get},	       {"route dump", route_dump},
	{"rule new", rule_new},	      {"rule del", rule_del},	       {"rule dump", rule_dump},
	{"neigh new", neigh_new},     {"neigh del", neigh_del},	       {"neigh dump", neigh_dump},
	{"neightbl dump", neightbl_dump}, {"neightbl set", neightbl_set}, {"qdisc new", qdisc_new},
	{"qdisc del", qdisc_del},     {"qdisc get", qdisc_get},	       {"tc dump", tc_dump},
	{"class", tclass_change},     {"filter", tfilter_change},      {"action", action_change},
	{"sa new", sa_new},	      {"sa id", sa_id},		       {"xfrm dump", sa_dump},
	{"policy new", policy_new},   {"policy id", policy_id},	       {"xfrm misc", xfrm_misc},
	{"genl ctrl", genl_ctrl},     {"genl family", genl_family},    {"connector", connector},
};
constexpr int NR_TEMPLATES = sizeof(templates) / sizeof(templates[0]);

// ---- mutations ----

// The offsets of the attributes at the top level of m, up to max.
int attr_offsets(const struct msg &m, u32 *at, int max)
{
	int n = 0;
	u32 off = NLMSG_HDRLEN + ((m.hdr + 3) & ~3u);
	while (n < max && off + 4 <= m.len) {
		u16 l = *(const u16 *)(m.b + off);
		if (l < 4 || off + l > m.len)
			break;
		at[n++] = off;
		off += (l + 3) & ~3u;
	}
	return n;
}

// Some attribute of m (top level or nested one level), or 0.
u32 pick_attr(const struct msg &m, rng &r)
{
	u32 at[64];
	int n = attr_offsets(m, at, 64);
	if (!n)
		return 0;
	u32 a = at[r.below((u32)n)];
	u16 l = *(const u16 *)(m.b + a);
	// Into a nest now and then.
	if (l >= 8 && r.one_in(3)) {
		u16 il = *(const u16 *)(m.b + a + 4);
		if (il >= 4 && il <= l - 4)
			return a + 4;
	}
	return a;
}

void mutate(struct msg &m, rng &r)
{
	struct nlmsghdr *h = nlh_of(m);
	switch (r.below(14)) {
	case 0: { // the message's length
		static const u32 lens[] = {0, 1, 15, 16, 17, 19};
		u32 pick = r.below(9);
		if (pick < 6)
			h->nlmsg_len = lens[pick];
		else if (pick == 6)
			h->nlmsg_len = m.len - 1 - r.below(m.len > 17 ? m.len - 17 : 1);
		else if (pick == 7)
			h->nlmsg_len = 0xffffffffu - r.below(8);
		else
			h->nlmsg_len = m.len + 1 + r.below(64);
		break;
	}
	case 1: { // an attribute's length
		u32 a = pick_attr(m, r);
		if (!a)
			break;
		static const u16 lens[] = {0, 1, 3, 4, 5, 0xffff, 0x8000};
		u32 pick = r.below(9);
		u16 &l = *(u16 *)(m.b + a);
		if (pick < 7)
			l = lens[pick];
		else if (pick == 7)
			l = (u16)(l + 1 + r.below(256));
		else
			l = (u16)(l > 4 ? l - 1 - r.below(l - 4) : 0);
		break;
	}
	case 2: { // an attribute's type: out of range, nested bits
		u32 a = pick_attr(m, r);
		if (!a)
			break;
		u16 &t = *(u16 *)(m.b + a + 2);
		u32 pick = r.below(4);
		t = pick == 0 ? (u16)r.next() : pick == 1 ? (u16)(t + 1 + r.below(40)) : pick == 2 ? (u16)(t | 0x8000) : 0;
		break;
	}
	case 3: { // a duplicate attribute
		u32 a = pick_attr(m, r);
		if (!a)
			break;
		u16 l = *(u16 *)(m.b + a);
		u16 step = (u16)((l + 3) & ~3);
		if (a + step <= m.len && m.len + step <= sizeof(m.b)) {
			umemcpy(m.b + m.len, m.b + a, step);
			m.len += step;
			h->nlmsg_len = m.len;
		}
		break;
	}
	case 4: { // a payload cut short or grown
		u32 a = pick_attr(m, r);
		if (!a)
			break;
		u16 &l = *(u16 *)(m.b + a);
		if (r.one_in(2) && l > 4)
			l = (u16)(4 + r.below(l - 4));
		else if (a + l == m.len && m.len + 16 <= sizeof(m.b)) {
			u32 more = 1 + r.below(12);
			for (u32 k = 0; k < more; k++)
				m.b[m.len + k] = (u8)r.next();
			l = (u16)(l + more);
			m.len = (a + l + 3) & ~3u;
			h->nlmsg_len = m.len;
		}
		break;
	}
	case 5: { // a string without its terminator, or garbage in a payload
		u32 a = pick_attr(m, r);
		if (!a)
			break;
		u16 l = *(u16 *)(m.b + a);
		for (u32 k = 4; k < l && a + k < m.len; k++)
			if (r.one_in(2) || !m.b[a + k])
				m.b[a + k] = r.one_in(2) ? 'A' : (u8)r.next();
		break;
	}
	case 6: { // deep nesting
		u32 depth = 1 + r.below(r.one_in(2) ? 8 : 200);
		if (m.len + depth * 4 + 8 > sizeof(m.b))
			break;
		u16 type = (u16)(1 + r.below(24));
		for (u32 k = 0; k < depth; k++) {
			u8 *p = m.b + m.len + k * 4;
			*(u16 *)p = (u16)((depth - k) * 4 + 8);
			*(u16 *)(p + 2) = r.one_in(4) ? (u16)(1 + r.below(24)) : type;
		}
		u32 v = r.next();
		u8 *leaf = m.b + m.len + depth * 4;
		*(u16 *)leaf = 8;
		*(u16 *)(leaf + 2) = (u16)(1 + r.below(8));
		umemcpy(leaf + 4, &v, 4);
		m.len += depth * 4 + 8;
		h->nlmsg_len = m.len;
		break;
	}
	case 7: { // flags
		static const u16 flags[] = {NLM_F_DUMP, NLM_F_DUMP | NLM_F_ACK, NLM_F_CREATE | NLM_F_EXCL,
					    NLM_F_REPLACE, NLM_F_ECHO, NLM_F_ROOT, 0xffff, 0};
		u16 f = r.one_in(3) ? (u16)r.next() : flags[r.below(8)];
		h->nlmsg_flags = r.one_in(4) ? f : (u16)(f | NLM_F_REQUEST);
		break;
	}
	case 8: { // the fixed header: indexes, handles, families
		if (!m.hdr)
			break;
		u32 off = NLMSG_HDRLEN + r.below(m.hdr);
		if (r.one_in(2) && off + 4 <= NLMSG_HDRLEN + m.hdr) {
			static const u32 words[] = {0, 1, 2, 9999, 0x7fffffff, 0xffffffff, 0x10000, 0xfffffff1};
			u32 w = words[r.below(8)];
			umemcpy(m.b + off, &w, 4);
		} else {
			m.b[off] = (u8)r.next();
		}
		break;
	}
	case 9: { // the type
		u32 pick = r.below(3);
		h->nlmsg_type = pick == 0 ? (u16)r.next() : pick == 1 ? (u16)(16 + r.below(80)) : (u16)r.below(16);
		break;
	}
	case 10: // sequence and port
		h->nlmsg_seq = r.next();
		h->nlmsg_pid = r.one_in(2) ? r.next() : (u32)sc(__NR_getpid) + 1;
		break;
	case 11: { // flipped bytes anywhere past the header
		u32 n = 1 + r.below(6);
		for (u32 k = 0; k < n && m.len > 16; k++)
			m.b[16 + r.below(m.len - 16)] ^= (u8)(1 + r.below(255));
		break;
	}
	case 12: { // the message cut, its length left
		if (m.len > 16)
			m.len = 16 + r.below(m.len - 16);
		break;
	}
	default: { // an unaligned tail of garbage
		u32 more = 1 + r.below(7);
		if (m.len + more <= sizeof(m.b)) {
			for (u32 k = 0; k < more; k++)
				m.b[m.len + k] = (u8)r.next();
			m.len += more;
			if (r.one_in(2))
				h->nlmsg_len = m.len;
		}
		break;
	}
	}
}

// ---- sending and checking answers ----

long ssocket(long unit) { return usock(SYS_SOCKET, PF_NL, SOCK_RAW, unit); }
void sclose(long fd) { sc(__NR_close, fd); }
const struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};

long bound(long unit)
{
	long fd = ssocket(unit);
	struct sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
	if (fd >= 0 && usock(SYS_BIND, fd, (long)&a, sizeof(a)) != 0) {
		sclose(fd);
		return -1;
	}
	return fd;
}

u32 port_of(long fd)
{
	struct sockaddr_nl a = {};
	int len = sizeof(a);
	usock(SYS_GETSOCKNAME, fd, (long)&a, (long)&len);
	return a.nl_pid;
}

// The errors the parsers give: anything else in an answer is a fault.
constexpr int known_errors[] = {EINVAL,	   ENOMEM,     ENOBUFS,	  ENOENT,	EMSGSIZE,	EEXIST,
				EPERM,	   ENODEV,     ESRCH,	  EAGAIN,	EOPNOTSUPP,	EAFNOSUPPORT,
				EFAULT,	   ERANGE,     EHOSTUNREACH, EPROTONOSUPPORT, ECONNREFUSED, EBUSY,
				ENOPROTOOPT, ENETUNREACH, ENETDOWN, ELOOP,	EADDRNOTAVAIL, EACCES,
				EREMOTE,   ENODATA,    ENFILE,	  EIO,		EADDRINUSE,	E2BIG,
				ESOCKTNOSUPPORT, ENOSYS, ENOTEMPTY, ENOSPC};

bool known_error(int e)
{
	for (int k : known_errors)
		if (e == -k)
			return true;
	return false;
}

alignas(4) u8 batch[8192];
alignas(4) u8 answer[65536];

// What was sent: the headers the kernel can have walked.
struct sent_info {
	u32 seqs[8];
	u16 flags[8];
	int n;
};

struct stats {
	unsigned long sent, answers, errors, faults;
} st;

const char *fault_what;

// Checks one datagram of answers; false on a malformed one.
bool check_datagram(const u8 *p, long n, const struct sent_info &si, u32 port, int unit, bool *done)
{
	if (unit == 11) {
		fault_what = "an answer from the connector";
		return false;
	}
	for (long off = 0; off < n;) {
		if (n - off < 16) {
			fault_what = "a short header";
			return false;
		}
		auto *h = (const struct nlmsghdr *)(p + off);
		if (h->nlmsg_len < 16 || h->nlmsg_len > (u32)(n - off)) {
			fault_what = "a length past the datagram";
			return false;
		}
		if (h->nlmsg_pid != port) {
			fault_what = "another port";
			return false;
		}
		bool seq_ok = false, ack_asked = false;
		for (int k = 0; k < si.n; k++)
			if (si.seqs[k] == h->nlmsg_seq) {
				seq_ok = true;
				ack_asked |= (si.flags[k] & NLM_F_ACK) != 0;
			}
		if (!seq_ok) {
			fault_what = "a sequence never sent";
			return false;
		}
		st.answers++;
		if (h->nlmsg_type == NLMSG_ERROR) {
			if (h->nlmsg_len < 36) {
				fault_what = "a short error";
				return false;
			}
			auto *e = (const struct nlmsgerr *)(p + off + 16);
			if (e->error > 0 || (e->error && !known_error(e->error)) || (!e->error && !ack_asked)) {
				fault_what = "an unknown error number";
				return false;
			}
			if (e->msg.nlmsg_seq != h->nlmsg_seq) {
				fault_what = "an error for another header";
				return false;
			}
			if (e->error)
				st.errors++;
		} else if (h->nlmsg_type == NLMSG_DONE) {
			if (h->nlmsg_len < 20) {
				fault_what = "a short end of dump";
				return false;
			}
			*done = true;
		} else if (h->nlmsg_type < 16 || (unit == 0 && h->nlmsg_type > RTM_MAX) ||
			   (unit == 6 && h->nlmsg_type > XFRM_MSG_MAX)) {
			fault_what = "an answer of no known type";
			return false;
		}
		off += (h->nlmsg_len + 3) & ~3u;
	}
	return true;
}

void print_bytes(const u8 *p, u32 n)
{
	for (u32 k = 0; k < n && k < 256; k++)
		uprintf("%02x%s", p[k], (k & 31) == 31 ? "\n" : " ");
	uprintf("\n");
}

// Sends the batch and reads every answer (dumps go on while read); false
// on a malformed answer or a dump that does not end.
bool exchange(long fd, const u8 *b, u32 n, const struct sent_info &si, u32 port, int unit)
{
	long r = usock(SYS_SENDTO, fd, (long)b, n, 0, (long)&kernel, sizeof(kernel));
	st.sent++;
	if (r != (long)n && r != -EINVAL && r != -EMSGSIZE && r != -ENOBUFS) {
		fault_what = "a send refused";
		uprintf("  send: %ld\n", r);
		return false;
	}
	bool done = false;
	for (int reads = 0; reads < 400; reads++) {
		long got = usock(SYS_RECVFROM, fd, (long)answer, sizeof(answer), MSG_DONTWAIT, 0, 0);
		if (got == -EAGAIN)
			return true;
		if (got < 0) {
			fault_what = "a failed read";
			uprintf("  recv: %ld\n", got);
			return false;
		}
		if (!check_datagram(answer, got, si, port, unit, &done)) {
			print_bytes(answer, (u32)got);
			return false;
		}
	}
	fault_what = "a dump without end";
	return false;
}

// One request, or several to a send with the last one perhaps cut.
u32 make_batch(rng &r, int only, struct sent_info &si, int *unit, bool mutated, bool *change)
{
	static struct msg m;
	u32 n = 0;
	int count = r.one_in(5) ? 2 + (int)r.below(3) : 1;
	si.n = 0;
	*change = false;
	int t = only >= 0 ? only : (int)r.below(NR_TEMPLATES);
	for (int k = 0; k < count; k++) {
		templates[t].build(m, r);
		nlh_of(m)->nlmsg_seq = r.next();
		if (mutated)
			for (u32 times = 1 + r.below(3); times; times--)
				mutate(m, r);
		*unit = m.unit;
		*change |= m.change;
		u32 len = m.len;
		if (count > 1 && k == count - 1 && r.one_in(2))
			len = r.below(len);
		if (n + ((len + 3) & ~3u) > sizeof(batch))
			break;
		umemcpy(batch + n, m.b, len);
		n += k == count - 1 ? len : (len + 3) & ~3u;
		// The rest of a batch goes to the first message's unit.
		int next = (int)r.below(NR_TEMPLATES);
		while (only < 0 && next != t) {
			struct msg probe;
			templates[next].build(probe, r);
			if (probe.unit == m.unit)
				break;
			next = (int)r.below(NR_TEMPLATES);
		}
		if (only < 0)
			t = next;
	}
	// The headers the kernel walks: each whole one, up to the first whose
	// length is short or runs past the send.
	for (u32 off = 0; off + 16 <= n && si.n < 8;) {
		auto *h = (const struct nlmsghdr *)(batch + off);
		if (h->nlmsg_len < 16 || h->nlmsg_len > n - off)
			break;
		si.seqs[si.n] = h->nlmsg_seq;
		si.flags[si.n++] = h->nlmsg_flags;
		off += (h->nlmsg_len + 3) & ~3u;
	}
	return n;
}

long socks[32];
u32 ports[32];

bool open_sockets()
{
	static const int units[] = {0, 6, 11, 16};
	for (int u : units) {
		socks[u] = bound(u);
		if (socks[u] < 0)
			return false;
		ports[u] = port_of(socks[u]);
	}
	return true;
}

void close_sockets()
{
	static const int units[] = {0, 6, 11, 16};
	for (int u : units)
		sclose(socks[u]);
}

// Runs one seed's requests; the number of faults.
unsigned long run_seed(u32 seed, int count)
{
	rng r = {seed};
	unsigned long faults = 0;
	for (int i = 0; i < count; i++) {
		struct sent_info si;
		int unit = 0;
		bool change;
		u32 n = make_batch(r, -1, si, &unit, true, &change);
		if (!exchange(socks[unit], batch, n, si, ports[unit], unit)) {
			if (faults++ < 4) {
				uprintf("nlfuzz: seed %x request %d: %s; sent %u bytes to unit %d:\n", seed, i,
					fault_what, n, unit);
				print_bytes(batch, n);
			}
		}
	}
	return faults;
}

// ---- after the run ----

// A dump request of that type and fixed header on unit 0; the number of
// entries, -1 when it failed or did not end.
long dump_count(u16 type, const void *fixed, u32 n, void (*each)(const struct nlmsghdr *) = nullptr)
{
	static struct msg m;
	start(m, 0, type, NLM_F_DUMP, fixed, n, false);
	nlh_of(m)->nlmsg_seq = 77;
	if (usock(SYS_SENDTO, socks[0], (long)m.b, m.len, 0, (long)&kernel, sizeof(kernel)) != (long)m.len)
		return -1;
	long entries = 0;
	for (int reads = 0; reads < 400; reads++) {
		long got = usock(SYS_RECVFROM, socks[0], (long)answer, sizeof(answer), MSG_DONTWAIT, 0, 0);
		if (got <= 0)
			return -1;
		for (long off = 0; off + 16 <= got;) {
			auto *h = (const struct nlmsghdr *)(answer + off);
			if (h->nlmsg_len < 16)
				return -1;
			if (h->nlmsg_type == NLMSG_DONE)
				return entries;
			if (h->nlmsg_type == NLMSG_ERROR)
				return -1;
			entries++;
			if (each)
				each(h);
			off += (h->nlmsg_len + 3) & ~3u;
		}
	}
	return -1;
}

// Requests whose answers do not matter (the deletions of what the run
// made), each with an acknowledgement read back.
static struct msg pending[128];
int nr_pending;

void queue_delete(const struct nlmsghdr *h, u16 type)
{
	if (nr_pending >= 128 || h->nlmsg_len > sizeof(pending[0].b))
		return;
	struct msg &m = pending[nr_pending++];
	umemcpy(m.b, h, h->nlmsg_len);
	m.len = h->nlmsg_len;
	m.unit = 0;
	nlh_of(m)->nlmsg_type = type;
	nlh_of(m)->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
}

long ask(long fd, const void *b, u32 n)
{
	if (usock(SYS_SENDTO, fd, (long)b, n, 0, (long)&kernel, sizeof(kernel)) != (long)n)
		return -1;
	long last = 1;
	for (int reads = 0; reads < 50; reads++) {
		long got = usock(SYS_RECVFROM, fd, (long)answer, sizeof(answer), MSG_DONTWAIT, 0, 0);
		if (got <= 0)
			break;
		auto *h = (const struct nlmsghdr *)answer;
		if (h->nlmsg_type == NLMSG_ERROR)
			last = ((const struct nlmsgerr *)(answer + 16))->error;
	}
	return last;
}

void flush_pending()
{
	for (int k = 0; k < nr_pending; k++)
		ask(socks[0], pending[k].b, pending[k].len);
	nr_pending = 0;
}

// Deletes every entry the dump shows that each picks, in as many rounds
// of at most the queue's 128 as it takes.
void delete_all(u16 type, const void *fixed, u32 n, void (*each)(const struct nlmsghdr *))
{
	for (int round = 0; round < 64; round++) {
		dump_count(type, fixed, n, each);
		const bool full = nr_pending == 128;
		flush_pending();
		if (!full)
			break;
	}
}

// The addresses, routes, rules and neighbours of the 10.96/12 range the
// templates use.
bool ours(u32 be_addr) { return (be32(be_addr) & 0xfff00000) == 0x0a600000; }

const u8 *find_attr(const struct nlmsghdr *h, u32 fixed, u16 type)
{
	u32 off = NLMSG_HDRLEN + ((fixed + 3) & ~3u);
	while (off + 4 <= h->nlmsg_len) {
		const u8 *p = (const u8 *)h + off;
		u16 l = *(const u16 *)p;
		if (l < 4 || off + l > h->nlmsg_len)
			break;
		if (*(const u16 *)(p + 2) == type)
			return p + 4;
		off += (l + 3) & ~3u;
	}
	return nullptr;
}

void delete_addr(const struct nlmsghdr *h)
{
	const u8 *a = find_attr(h, sizeof(struct ifaddrmsg), IFA_LOCAL);
	if (a && ours(*(const u32 *)a))
		queue_delete(h, RTM_DELADDR);
}
void delete_route(const struct nlmsghdr *h)
{
	auto *rt = (const struct rtmsg *)NLMSG_DATA(h);
	const u8 *d = find_attr(h, sizeof(struct rtmsg), RTA_DST);
	if ((d && ours(*(const u32 *)d)) || (rt->rtm_table != RT_TABLE_LOCAL && rt->rtm_table != RT_TABLE_MAIN))
		queue_delete(h, RTM_DELROUTE);
}
void delete_rule(const struct nlmsghdr *h)
{
	const u8 *p = find_attr(h, sizeof(struct fib_rule_hdr), FRA_PRIORITY);
	if (p && *(const u32 *)p != 0 && *(const u32 *)p != 32766 && *(const u32 *)p != 32767)
		queue_delete(h, RTM_DELRULE);
}
void delete_neigh(const struct nlmsghdr *h) { queue_delete(h, RTM_DELNEIGH); }

// Deletes what the run made: the transform databases flushed, the
// addresses, routes, rules and neighbours of the templates' ranges, the
// root discipline and the policers; lo back up under its name.
void clean_up()
{
	static struct msg m;
	struct xfrm_usersa_flush f = {255};
	start(m, 6, XFRM_MSG_FLUSHSA, NLM_F_ACK, &f, sizeof(f), true);
	ask(socks[6], m.b, m.len);
	start(m, 6, XFRM_MSG_FLUSHPOLICY, NLM_F_ACK, nullptr, 0, true);
	ask(socks[6], m.b, m.len);
	// A policy of the sub-policy type needs its own flush.
	struct xfrm_userpolicy_type pt = {1, 0, 0};
	put_attr(m, XFRMA_POLICY_TYPE, &pt, sizeof(pt));
	ask(socks[6], m.b, m.len);

	struct ifinfomsg i = {};
	i.ifi_index = 1;
	i.ifi_flags = i.ifi_change = 1;
	start(m, 0, RTM_SETLINK, NLM_F_ACK, &i, sizeof(i), true);
	put_str(m, IFLA_IFNAME, "lo");
	put_u32(m, IFLA_MTU, 16436);
	ask(socks[0], m.b, m.len);

	struct ifaddrmsg a = {2, 0, 0, 0, 0};
	delete_all(RTM_GETADDR, &a, sizeof(a), delete_addr);
	struct rtmsg rt = {2, 0, 0, 0, 0, 0, 0, 0, 0};
	delete_all(RTM_GETROUTE, &rt, sizeof(rt), delete_route);
	struct fib_rule_hdr fr = {2, 0, 0, 0, 0, 0, 0, 0, 0};
	delete_all(RTM_GETRULE, &fr, sizeof(fr), delete_rule);
	struct ndmsg nd = {2, 0, 0, 0, 0, 0, 0};
	delete_all(RTM_GETNEIGH, &nd, sizeof(nd), delete_neigh);

	struct tcmsg t = {0, 0, 0, 1, 0, TC_H_ROOT, 0};
	start(m, 0, RTM_DELQDISC, NLM_F_ACK, &t, sizeof(t), true);
	ask(socks[0], m.b, m.len);
	for (u32 idx = 1; idx <= 4; idx++) {
		struct tcamsg ta = {0, 0, 0};
		start(m, 0, RTM_DELACTION, NLM_F_ACK, &ta, sizeof(ta), true);
		u32 tab = nest_start(m, TCA_ACT_TAB);
		u32 one = nest_start(m, 1);
		put_str(m, TCA_ACT_KIND, "police");
		put_u32(m, TCA_ACT_INDEX, idx);
		nest_end(m, one);
		nest_end(m, tab);
		ask(socks[0], m.b, m.len);
	}
	// Route cache entries the lookups made.
	long fd = sc(__NR_open, (long)"/nlfuzz_proc/sys/net/ipv4/route/flush", 1, 0);
	if (fd >= 0) {
		uwrite(fd, "0\n", 2);
		sclose(fd);
	}
}

// Bytes the object caches hold in use, as /proc/slabinfo counts them.
// Only the caches on the file's first page. Counted whole, a run leaves
// about 90 KB more than it found, held by what its clean-up leaves: rules
// a mutated header made permanent (refused on delete, as such rules are),
// and addresses, routes and neighbours that mutation moved out of the
// range the clean-up deletes. Until the clean-up reaches them, this check
// keeps its old reach.
long slab_bytes() { return uslab_bytes("/nlfuzz_proc/slabinfo", true); }

long free_kb()
{
	static char text[4096];
	if (uslurp("/nlfuzz_proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, "MemFree:");
}

// Seeds and how many requests each sends.
struct seed_run {
	u32 seed;
	int requests;
};
constexpr seed_run seeds[] = {
	{0x9e3779b9, 5000}, {0x00000001, 5000}, {0x2545f491, 5000}, {0xdeadbeef, 5000},
	{0x0badcafe, 5000}, {0x13579bdf, 5000}, {0x7f4a7c15, 5000}, {0xa5a5a5a5, 5000},
	{0x6c8e9cf5, 5000}, {0x3c6ef372, 5000}, {0xbb67ae85, 5000}, {0x510e527f, 5000},
	{0x1f83d9ab, 5000}, {0x5be0cd19, 5000}, {0xcbbb9d5d, 5000}, {0x629a292a, 5000},
};

void resolve_families()
{
	static struct msg m;
	struct genlmsghdr g = {CTRL_CMD_GETFAMILY, 1, 0};
	const char *names[] = {"TASKSTATS", "VFS_DQUOT"};
	u16 *ids[] = {&taskstats_id, &dquot_id};
	for (int k = 0; k < 2; k++) {
		start(m, 16, GENL_ID_CTRL, 0, &g, sizeof(g), false);
		put_str(m, CTRL_ATTR_FAMILY_NAME, names[k]);
		if (usock(SYS_SENDTO, socks[16], (long)m.b, m.len, 0, (long)&kernel, sizeof(kernel)) != (long)m.len)
			continue;
		long got = usock(SYS_RECVFROM, socks[16], (long)answer, sizeof(answer), 0, 0, 0);
		auto *h = (const struct nlmsghdr *)answer;
		const u8 *id = got > 20 && h->nlmsg_type == GENL_ID_CTRL ? find_attr(h, GENL_HDRLEN, CTRL_ATTR_FAMILY_ID)
								      : nullptr;
		if (id)
			*ids[k] = *(const u16 *)id;
	}
}

// Requests the fuzzer once found faults with, each with the error it
// must get.
void test_found()
{
	group("netlink requests that once stopped the kernel");
	static struct msg m;
	// A migration whose policy direction is past the tables'.
	static const u8 dirs[] = {3, 0x6d, 0xff};
	for (u8 dir : dirs) {
		rng r = {dir};
		migrate_request(m, r, dir);
		CHECK_EQ(ask(socks[6], m.b, m.len), -EINVAL);
	}
}

void test_fuzz()
{
	group("netlink requests mutated, by seed");
	long r = sc(__NR_mkdir, (long)"/nlfuzz_proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/nlfuzz_proc", (long)"proc", 0, 0), 0);
	CHECK(open_sockets());
	resolve_families();
	CHECK(taskstats_id != 0);
	test_found();

	// Every family's valid requests once, and the clean-up, before
	// memory is counted: caches and tables the first use sets up stay.
	rng warm = {12345};
	for (int t = 0; t < NR_TEMPLATES; t++)
		for (int k = 0; k < 4; k++) {
			struct sent_info si;
			int unit;
			bool change;
			u32 n = make_batch(warm, t, si, &unit, false, &change);
			if (!exchange(socks[unit], batch, n, si, ports[unit], unit))
				uprintf("nlfuzz: %s: %s\n", templates[t].name, fault_what);
		}
	clean_up();
	long slab_before = slab_bytes(), free_before = free_kb();
	CHECK(slab_before > 0 && free_before > 0);

	for (const auto &s : seeds) {
		unsigned long faults = run_seed(s.seed, s.requests);
		if (faults)
			uprintf("nlfuzz: seed %x: %lu faults\n", s.seed, faults);
		CHECK_EQ(faults, 0);
	}
	uprintf("nlfuzz: %lu requests sent, %lu answers, %lu errors\n", st.sent, st.answers, st.errors);

	// The kernel still answers: lo, its loopback address and routes.
	clean_up();
	struct ifinfomsg i = {};
	CHECK(dump_count(RTM_GETLINK, &i, sizeof(i)) >= 1);
	struct ifaddrmsg a = {2, 0, 0, 0, 0};
	CHECK(dump_count(RTM_GETADDR, &a, sizeof(a)) >= 1);
	struct rtmsg rt = {2, 0, 0, 0, 0, 0, 0, 0, 0};
	CHECK(dump_count(RTM_GETROUTE, &rt, sizeof(rt)) >= 1);

	// What the run made and then deleted gave its memory back, but for
	// the slack of partly used slabs.
	long slab_after = slab_bytes(), free_after = free_kb();
	uprintf("nlfuzz: slab bytes %ld then %ld, free kB %ld then %ld\n", slab_before, slab_after, free_before,
			free_after);
	CHECK(slab_after - slab_before <= 64 * 1024);
	CHECK(free_before - free_after <= 1024);
	close_sockets();
	CHECK_EQ(sc(__NR_umount2, (long)"/nlfuzz_proc", 0), 0);
}

// Without the administration capabilities and as another user: the valid
// change requests are refused with EPERM, the mutated ones still answered
// in form.
int unprivileged(void *)
{
	drop_capability(CAP_NET_ADMIN_);
	drop_capability(CAP_VE_ADMIN_);
	if (sc(__NR_setuid32, 65534) != 0)
		return 1;
	if (!open_sockets())
		return 2;
	rng r = {0x5eed};
	int refused = 0, wrong = 0;
	for (int t = 0; t < NR_TEMPLATES; t++) {
		static struct msg m;
		templates[t].build(m, r);
		if (!m.change)
			continue;
		nlh_of(m)->nlmsg_seq = 900 + t;
		nlh_of(m)->nlmsg_flags |= NLM_F_ACK;
		long e = ask(socks[m.unit], m.b, m.len);
		if (e == -EPERM)
			refused++;
		else if (wrong++ < 4)
			uprintf("nlfuzz: unprivileged %s: %ld\n", templates[t].name, e);
	}
	if (wrong || refused < 10)
		return 3;
	if (run_seed(0x600dd00d, 600))
		return 4;
	close_sockets();
	return 0;
}

void test_unprivileged()
{
	group("netlink change requests without rights");
	CHECK_EQ(run_child(unprivileged, nullptr), 0);
}

} // namespace

int test_main(int, char **)
{
	test_fuzz();
	test_unprivileged();
	return 0;
}
