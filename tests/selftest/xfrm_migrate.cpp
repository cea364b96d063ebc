// Migration of tunnel and BEET transforms to new endpoints in the running
// image: the state moves (through add for a new destination, in place for
// a new source alone), the policy's template follows, bundles built on the
// old endpoints go and the next lookup routes to the new tunnel end; a
// template on other endpoints refuses and leaves everything as it was.
#include <kavix/selftest.h>
#include <kavix/errno.h>
#include <kavix/in.h>
#include <net/xfrm.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <asm/byteorder.h>
#include "xfrm_test.h"

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

// Loopback addresses, so that every tunnel end has a route and every
// source is local.
const __be32 LOCAL = ip(127, 0, 0, 1), LOCAL2 = ip(127, 0, 0, 4), PEER = ip(127, 0, 0, 2),
	     NEW_PEER = ip(127, 0, 0, 3), INNER = ip(127, 0, 0, 9), ELSEWHERE = ip(127, 0, 0, 7);
constexpr u8 PROTO = IPPROTO_AH;
constexpr __be32 SPI = htonl(0x7100);

// The modes and the type carry nothing: only the databases and bundle
// building run here.
struct xfrm_type test_type = {"migrate test", nullptr, PROTO, 0, nullptr, nullptr, nullptr, nullptr,
			      nullptr, nullptr, nullptr, nullptr, nullptr};
struct xfrm_mode tunnel = {nullptr, nullptr, nullptr, nullptr, XFRM_MODE_TUNNEL, XFRMI_MODE_FLAG_TUNNEL};
struct xfrm_mode beet = {nullptr, nullptr, nullptr, nullptr, XFRM_MODE_BEET, XFRMI_MODE_FLAG_TUNNEL};

struct xfrm_state *add_state(u8 mode, u32 reqid, __be32 daddr, __be32 saddr)
{
	struct xfrm_state *x = xfrm_state_alloc();
	if (!x)
		return nullptr;
	x->id.proto = PROTO;
	x->id.daddr.a4 = daddr;
	x->id.spi = SPI;
	x->props.family = AF_INET;
	x->props.saddr.a4 = saddr;
	x->props.mode = mode;
	x->props.reqid = reqid;
	x->sel.family = AF_INET;
	x->lft.soft_byte_limit = x->lft.hard_byte_limit = XFRM_INF;
	x->lft.soft_packet_limit = x->lft.hard_packet_limit = XFRM_INF;
	if (xfrm_init_state(x) || xfrm_state_add(x)) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
		return nullptr;
	}
	return x;
}

struct xfrm_policy *add_policy(u8 mode, u32 reqid, __be32 tdaddr, __be32 tsaddr)
{
	struct xfrm_policy *xp = xfrm_test_policy(XFRM_POLICY_OUT, XFRM_POLICY_ALLOW, {INNER, 32, 0, 0, 0});
	if (!xp)
		return nullptr;
	write_lock_bh(&xp->lock);
	struct xfrm_tmpl *t = &xp->xfrm_vec[0];
	t->id.proto = PROTO;
	t->id.daddr.a4 = tdaddr;
	t->saddr.a4 = tsaddr;
	t->encap_family = AF_INET;
	t->mode = mode;
	t->reqid = reqid;
	t->aalgos = t->ealgos = t->calgos = ~0u;
	xp->xfrm_nr = 1;
	write_unlock_bh(&xp->lock);
	return xp;
}

// The bundle an output lookup gives a flow to the inner address, or null.
struct dst_entry *bundle(void)
{
	struct flowi fl = {};
	fl.daddr = INNER;
	fl.saddr = LOCAL;
	fl.proto = IPPROTO_UDP;
	struct rtable *rt;
	if (__ip_route_output_key(&init_net, &rt, &fl))
		return nullptr;
	struct dst_entry *dst = &rt->dst;
	if (xfrm_lookup(&dst, &fl, nullptr, 0))
		return nullptr;
	if (!dst->xfrm) {
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

struct xfrm_state *lookup(__be32 daddr)
{
	xfrm_address_t a = {};
	a.a4 = daddr;
	return xfrm_state_lookup(&a, SPI, PROTO, AF_INET);
}

struct xfrm_migrate entry(u8 mode, u32 reqid, __be32 od, __be32 os, __be32 nd, __be32 ns)
{
	struct xfrm_migrate m = {};
	m.old_daddr.a4 = od;
	m.old_saddr.a4 = os;
	m.new_daddr.a4 = nd;
	m.new_saddr.a4 = ns;
	m.proto = PROTO;
	m.mode = mode;
	m.reqid = reqid;
	m.old_family = m.new_family = AF_INET;
	return m;
}

} // namespace

KSELFTEST_THREADS(xfrm_migrate)
{
	xfrm_test_lo_on(&init_net);
	KT_EXPECT_EQ(xfrm_register_type(&test_type, AF_INET), 0);
	KT_EXPECT_EQ(xfrm_register_mode(&tunnel, AF_INET), 0);
	KT_EXPECT_EQ(xfrm_register_mode(&beet, AF_INET), 0);
	static const struct {
		const char *name;
		u8 mode;
		__be32 new_daddr, new_saddr;
		__be32 tmpl_daddr; // where the policy's template points
		int err;
	} cases[] = {
		{"tunnel to a new peer", XFRM_MODE_TUNNEL, NEW_PEER, LOCAL, PEER, 0},
		{"tunnel from a new source", XFRM_MODE_TUNNEL, PEER, LOCAL2, PEER, 0},
		{"beet to a new peer", XFRM_MODE_BEET, NEW_PEER, LOCAL, PEER, 0},
		{"beet from a new source", XFRM_MODE_BEET, PEER, LOCAL2, PEER, 0},
		{"tunnel template elsewhere", XFRM_MODE_TUNNEL, NEW_PEER, LOCAL, ELSEWHERE, -ENODATA},
		{"beet template elsewhere", XFRM_MODE_BEET, NEW_PEER, LOCAL, ELSEWHERE, -ENODATA},
	};
	u32 reqid = 40;
	for (auto &c : cases) {
		reqid++;
		struct xfrm_state *x = add_state(c.mode, reqid, PEER, LOCAL);
		struct xfrm_policy *xp = add_policy(c.mode, reqid, c.tmpl_daddr, LOCAL);
		selftest_check(__kt, x && xp, c.name, __FILE__, __LINE__);
		if (!x || !xp) {
			if (x)
				(void)xfrm_state_delete(x);
			if (xp) {
				(void)xfrm_policy_delete(xp, XFRM_POLICY_OUT);
				xfrm_pol_put(xp);
			}
			continue;
		}
		xfrm_state_hold(x); // the database's goes with migration
		struct dst_entry *before = c.err ? nullptr : bundle();
		if (!c.err) {
			selftest_check(__kt, before && before->xfrm == x, c.name, __FILE__, __LINE__);
			// Only a tunnel is routed to its far end.
			__be32 via = c.mode == XFRM_MODE_TUNNEL ? PEER : INNER;
			selftest_check(__kt, before && ((struct rtable *)before->path)->rt_dst == via, c.name, __FILE__,
				       __LINE__);
			// A smaller path MTU heard through the bundle reaches the
			// route under it.
			struct dst_entry *route = before ? ((struct xfrm_dst *)before)->route : nullptr;
			u32 mtu = route ? dst_mtu(route) - 100 : 0;
			if (route && before->ops->update_pmtu)
				before->ops->update_pmtu(before, mtu);
			selftest_check(__kt, route && dst_mtu(route) == mtu, c.name, __FILE__, __LINE__);
		}

		struct xfrm_migrate m = entry(c.mode, reqid, PEER, LOCAL, c.new_daddr, c.new_saddr);
		struct xfrm_selector sel = xp->selector;
		selftest_check(__kt, xfrm_migrate(&sel, XFRM_POLICY_OUT, XFRM_POLICY_TYPE_MAIN, &m, 1) == c.err, c.name,
			       __FILE__, __LINE__);

		struct xfrm_tmpl *t = &xp->xfrm_vec[0];
		struct xfrm_state *at_old = lookup(PEER), *at_new = lookup(c.new_daddr);
		if (c.err) {
			// Refused: the clone made for the state is gone again.
			selftest_check(__kt, at_old == x, c.name, __FILE__, __LINE__);
			selftest_check(__kt, !at_new || at_new == x, c.name, __FILE__, __LINE__);
			selftest_check(__kt, x->km.state == XFRM_STATE_VALID, c.name, __FILE__, __LINE__);
			selftest_check(__kt, t->id.daddr.a4 == ELSEWHERE, c.name, __FILE__, __LINE__);
		} else {
			struct xfrm_state *moved = at_new;
			selftest_check(__kt, moved && moved != x, c.name, __FILE__, __LINE__);
			selftest_check(__kt, x->km.state == XFRM_STATE_DEAD, c.name, __FILE__, __LINE__);
			if (c.new_daddr != PEER)
				selftest_check(__kt, !at_old, c.name, __FILE__, __LINE__);
			if (moved) {
				selftest_check(__kt, moved->props.mode == c.mode && moved->props.reqid == reqid &&
							     moved->props.saddr.a4 == c.new_saddr &&
							     moved->km.state == XFRM_STATE_VALID,
					       c.name, __FILE__, __LINE__);
			}
			selftest_check(__kt, t->id.daddr.a4 == c.new_daddr && t->saddr.a4 == c.new_saddr, c.name,
				       __FILE__, __LINE__);
			// The old bundle is stale; the next lookup builds on the
			// moved state, and a tunnel's on the route to its new end.
			selftest_check(__kt, before && !xfrm_bundle_ok((struct xfrm_dst *)before, nullptr), c.name,
				       __FILE__, __LINE__);
			struct dst_entry *after = bundle();
			selftest_check(__kt, after && after != before && after->xfrm == moved, c.name, __FILE__,
				       __LINE__);
			__be32 via = c.mode == XFRM_MODE_TUNNEL ? c.new_daddr : INNER;
			selftest_check(__kt, after && ((struct rtable *)after->path)->rt_dst == via, c.name, __FILE__,
				       __LINE__);
			if (after)
				dst_release(after);
		}
		if (before)
			dst_release(before);
		struct xfrm_state *found[] = {at_old, at_new};
		for (struct xfrm_state *y : found) {
			if (y) {
				(void)xfrm_state_delete(y);
				xfrm_state_put(y);
			}
		}
		(void)xfrm_state_delete(x);
		xfrm_state_put(x);
		(void)xfrm_policy_delete(xp, XFRM_POLICY_OUT);
		xfrm_pol_put(xp);
	}
	KT_EXPECT_EQ(xfrm_unregister_mode(&beet, AF_INET), 0);
	KT_EXPECT_EQ(xfrm_unregister_mode(&tunnel, AF_INET), 0);
	KT_EXPECT_EQ(xfrm_unregister_type(&test_type, AF_INET), 0);
}
