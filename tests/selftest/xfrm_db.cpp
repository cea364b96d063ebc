// The transform databases in the running image: which policy an output
// lookup selects (exact against inexact, priorities, sub-type shadowing),
// identities of states, SPI allocation and the replay window.
#include <kavix/selftest.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <net/xfrm.h>
#include <net/dst.h>
#include <kavix/netdevice.h>
#include <kavix/slab.h>
#include <kavix/if.h>
#include <asm/byteorder.h>

namespace {

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

struct xfrm_policy *make_policy(u8 type, __be32 daddr, u8 dlen, __be32 saddr, u8 slen, u32 priority)
{
	struct xfrm_policy *xp = xfrm_policy_alloc(GFP_KERNEL);
	if (!xp)
		return nullptr;
	xp->type = type;
	xp->family = AF_INET;
	xp->priority = priority;
	xp->selector.family = AF_INET;
	xp->selector.daddr.a4 = daddr;
	xp->selector.prefixlen_d = dlen;
	xp->selector.saddr.a4 = saddr;
	xp->selector.prefixlen_s = slen;
	xp->lft.soft_add_expires_seconds = xp->lft.hard_add_expires_seconds = XFRM_INF;
	xp->lft.soft_use_expires_seconds = xp->lft.hard_use_expires_seconds = XFRM_INF;
	xp->lft.soft_byte_limit = xp->lft.hard_byte_limit = XFRM_INF;
	xp->lft.soft_packet_limit = xp->lft.hard_packet_limit = XFRM_INF;
	return xp;
}

// Which of the policies an output lookup of the flow stamps as used.
int selected(struct xfrm_policy **pols, int n)
{
	for (int i = 0; i < n; i++)
		pols[i]->curlft.use_time = 0;
	struct dst_entry route = {};
	atomic_set(&route.__refcnt, 1);
	struct dst_entry *dst = &route;
	struct flowi fl = {};
	fl.daddr = ip(10, 2, 2, 2);
	fl.saddr = ip(10, 1, 1, 1);
	fl.proto = IPPROTO_UDP;
	if (__xfrm_lookup(&dst, &fl, nullptr, 0))
		return -2;
	for (int i = 0; i < n; i++)
		if (pols[i]->curlft.use_time)
			return i;
	return -1;
}

} // namespace

KSELFTEST_THREADS(xfrm_policy_db)
{
	const __be32 d = ip(10, 2, 2, 2), s = ip(10, 1, 1, 1), dnet = ip(10, 2, 0, 0), snet = ip(10, 1, 0, 0);
	struct xfrm_policy *pols[6] = {
		make_policy(XFRM_POLICY_TYPE_MAIN, d, 32, s, 32, 10),	    // 0 exact, 10
		make_policy(XFRM_POLICY_TYPE_MAIN, dnet, 16, 0, 0, 10),     // 1 inexact, 10
		make_policy(XFRM_POLICY_TYPE_MAIN, dnet, 16, snet, 16, 10), // 2 inexact, 10, later
		make_policy(XFRM_POLICY_TYPE_MAIN, 0, 0, snet, 16, 5),	    // 3 inexact, 5
		make_policy(XFRM_POLICY_TYPE_SUB, 0, 0, 0, 0, 100),	    // 4 sub-type, anything
		make_policy(XFRM_POLICY_TYPE_MAIN, d, 32, s, 32, 1),	    // 5 same selector as 0
	};
	for (auto *p : pols) {
		KT_EXPECT(p != nullptr);
		if (!p)
			return;
	}
	// Each step inserts one and names the policy that must then win.
	static const struct {
		int insert;
		int winner;
	} steps[] = {
		{1, 1}, // only an inexact one
		{2, 1}, // equal priority: the older inexact one stays ahead
		{0, 0}, // equal priority: the exact one beats the inexact ones
		{3, 3}, // a strictly lower value beats the exact one
		{4, 4}, // a sub-type policy shadows every main one
	};
	for (auto &st : steps) {
		KT_EXPECT(xfrm_policy_insert(XFRM_POLICY_OUT, pols[st.insert], 1) == 0);
		KT_EXPECT_EQ(selected(pols, 5), st.winner);
	}
	// The same selector and type again: refused exclusively, else it
	// replaces the old one under the old index.
	KT_EXPECT(xfrm_policy_insert(XFRM_POLICY_OUT, pols[5], 1) == -EEXIST);
	KT_EXPECT(xfrm_policy_insert(XFRM_POLICY_OUT, pols[5], 0) == 0);
	KT_EXPECT_EQ(pols[5]->index, pols[0]->index);
	KT_EXPECT(pols[0]->dead);
	int err;
	KT_EXPECT(xfrm_policy_byid(XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_IN, pols[5]->index, 0, &err) == nullptr);
	KT_EXPECT_EQ(err, -ENOENT);
	struct xfrm_policy *found = xfrm_policy_byid(XFRM_POLICY_TYPE_MAIN, XFRM_POLICY_OUT, pols[5]->index, 0, &err);
	KT_EXPECT(found == pols[5]);
	if (found)
		xfrm_pol_put(found);
	struct xfrm_policy *sub = xfrm_policy_bysel_ctx(XFRM_POLICY_TYPE_SUB, XFRM_POLICY_OUT, &pols[4]->selector,
						       nullptr, 1, &err);
	KT_EXPECT(sub == pols[4]);
	if (sub)
		xfrm_pol_put(sub);
	KT_EXPECT_EQ(selected(pols, 6), 5);
	KT_EXPECT(xfrm_policy_flush(XFRM_POLICY_TYPE_MAIN) == 0);
	KT_EXPECT_EQ(xfrm_policy_count[XFRM_POLICY_OUT], 0u);
	for (auto *p : pols)
		xfrm_pol_put(p);
}

namespace {

struct xfrm_state *make_state(u8 proto, __be32 daddr, __be32 spi)
{
	struct xfrm_state *x = xfrm_state_alloc();
	if (!x)
		return nullptr;
	x->id.proto = proto;
	x->id.daddr.a4 = daddr;
	x->id.spi = spi;
	x->props.family = AF_INET;
	x->props.saddr.a4 = ip(10, 1, 1, 1);
	x->sel.family = AF_INET;
	x->km.state = XFRM_STATE_VALID;
	return x;
}

} // namespace

KSELFTEST_THREADS(xfrm_state_db)
{
	const __be32 d = ip(10, 3, 3, 3);
	struct xfrm_state *a = make_state(IPPROTO_AH, d, htonl(0x200));
	struct xfrm_state *dup = make_state(IPPROTO_AH, d, htonl(0x200));
	struct xfrm_state *larval = make_state(IPPROTO_AH, d, 0);
	struct xfrm_state *missing = make_state(IPPROTO_AH, ip(10, 3, 3, 4), htonl(0x200));
	KT_EXPECT(a && dup && larval && missing);
	if (!a || !dup || !larval || !missing)
		return;
	xfrm_address_t da = a->id.daddr;
	KT_EXPECT(xfrm_state_add(a) == 0);
	KT_EXPECT(xfrm_state_add(dup) == -EEXIST);
	KT_EXPECT(xfrm_state_update(missing) == -ESRCH);
	atomic_set(&a->tunnel_users, 1);
	KT_EXPECT(xfrm_state_update(dup) == -EEXIST);
	atomic_set(&a->tunnel_users, 0);
	struct xfrm_state *x = xfrm_state_lookup(&a->id.daddr, htonl(0x200), IPPROTO_AH, AF_INET);
	KT_EXPECT(x == a);
	if (x)
		xfrm_state_put(x);
	KT_EXPECT(xfrm_state_lookup(&a->id.daddr, htonl(0x200), IPPROTO_ESP, AF_INET) == nullptr);

	// Finding a state without acquiring one: every key must agree, an
	// unspecified source matches any, wildcard-receive states serve no
	// output.
	static const struct {
		__be32 saddr;
		u8 mode, proto;
		u32 reqid;
		u8 flags;
		bool found;
	} only[] = {
		{ip(10, 1, 1, 1), XFRM_MODE_TRANSPORT, IPPROTO_AH, 0, 0, true},
		{0, XFRM_MODE_TRANSPORT, IPPROTO_AH, 0, 0, true},
		{ip(10, 1, 1, 2), XFRM_MODE_TRANSPORT, IPPROTO_AH, 0, 0, false},
		{ip(10, 1, 1, 1), XFRM_MODE_TUNNEL, IPPROTO_AH, 0, 0, false},
		{ip(10, 1, 1, 1), XFRM_MODE_TRANSPORT, IPPROTO_ESP, 0, 0, false},
		{ip(10, 1, 1, 1), XFRM_MODE_TRANSPORT, IPPROTO_AH, 5, 0, false},
		{ip(10, 1, 1, 1), XFRM_MODE_TRANSPORT, IPPROTO_AH, 0, XFRM_STATE_WILDRECV, false},
	};
	for (auto &c : only) {
		xfrm_address_t sa = {};
		sa.a4 = c.saddr;
		a->props.flags = c.flags;
		x = xfrm_stateonly_find(&da, &sa, AF_INET, c.mode, c.proto, c.reqid);
		KT_EXPECT_EQ(x == a, c.found);
		KT_EXPECT(!x || x == a);
		if (x)
			xfrm_state_put(x);
	}
	a->props.flags = 0;

	// The payload room a state leaves: its type's answer while it is
	// valid, the header length otherwise.
	static struct xfrm_type sized = {};
	sized.get_mtu = [](struct xfrm_state *, int size) -> u32 { return (u32)((size - 30) & ~7); };
	static const struct {
		bool typed;
		u8 state;
		u32 mtu;
	} room[] = {
		{false, XFRM_STATE_VALID, 1500 - 12},
		{true, XFRM_STATE_VALID, 1464},
		{true, XFRM_STATE_ACQ, 1500 - 12},
	};
	a->props.header_len = 12;
	for (auto &c : room) {
		a->type = c.typed ? &sized : nullptr;
		a->km.state = c.state;
		KT_EXPECT_EQ(xfrm_state_mtu(a, 1500), c.mtu);
	}
	a->type = nullptr;
	a->km.state = XFRM_STATE_VALID;

	// A tunnel's state is deleted with the last user but the holder.
	for (int users = 2; users <= 3; users++) {
		struct xfrm_state *t = make_state(IPPROTO_IPIP, ip(10, 4, 4, 4), 0);
		struct xfrm_state *user = make_state(IPPROTO_AH, ip(10, 4, 4, 5), htonl(0x400));
		KT_EXPECT(t && user);
		if (!t || !user)
			break;
		KT_EXPECT(xfrm_state_add(t) == 0);
		atomic_set(&t->tunnel_users, users);
		xfrm_state_hold(t);
		user->tunnel = t;
		xfrm_state_hold(t); // ours, to look at it afterwards
		xfrm_state_delete_tunnel(user);
		KT_EXPECT(user->tunnel == nullptr);
		KT_EXPECT_EQ(atomic_read(&t->tunnel_users), users - 1);
		KT_EXPECT_EQ(t->km.state == XFRM_STATE_DEAD, users == 2);
		atomic_set(&t->tunnel_users, 0);
		if (t->km.state != XFRM_STATE_DEAD)
			KT_EXPECT(xfrm_state_delete(t) == 0);
		xfrm_state_put(t);
		user->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(user);
	}

	// SPIs: a single taken value fails, a range finds a free one (random
	// draws, as many as the range is wide: 256 here, so all of them
	// hitting the one taken value does not happen), and a state that has
	// one keeps it.
	xfrm_state_insert(larval);
	KT_EXPECT(xfrm_alloc_spi(larval, 0x200, 0x200) == -ENOENT);
	KT_EXPECT(xfrm_alloc_spi(larval, 0x200, 0x2ff) == 0);
	__be32 spi = larval->id.spi;
	KT_EXPECT(ntohl(spi) > 0x200 && ntohl(spi) <= 0x2ff);
	KT_EXPECT(xfrm_alloc_spi(larval, 0x300, 0x300) == 0);
	KT_EXPECT_EQ(larval->id.spi, spi);
	x = xfrm_state_lookup(&larval->id.daddr, spi, IPPROTO_AH, AF_INET);
	KT_EXPECT(x == larval);
	if (x)
		xfrm_state_put(x);

	// The replay window of 32: sequence 0, numbers behind the window and
	// duplicates are refused, each counted in its own figure.
	a->props.replay_window = 32;
	static const struct {
		u32 seq;
		int check;
		bool advance;
	} steps[] = {
		{0, -EINVAL, false}, {1, 0, true},   {40, 0, true},	  {8, -EINVAL, false}, // 32 behind
		{9, 0, true},	     {9, -EINVAL, false}, {40, -EINVAL, false}, {41, 0, true},
	};
	for (auto &st : steps) {
		KT_EXPECT_EQ(xfrm_replay_check(a, htonl(st.seq)), st.check);
		if (st.advance)
			xfrm_replay_advance(a, htonl(st.seq));
	}
	KT_EXPECT_EQ(a->stats.replay_window, 1u);
	KT_EXPECT_EQ(a->stats.replay, 2u);
	KT_EXPECT_EQ(a->replay.seq, 41u);

	// Lifetimes by packets: the soft limit warns, the hard one expires.
	a->lft.soft_packet_limit = 2;
	a->lft.hard_packet_limit = 3;
	a->curlft.packets = 2;
	KT_EXPECT(xfrm_state_check_expire(a) == 0);
	KT_EXPECT(a->km.dying);
	a->curlft.packets = 3;
	// Under the state's lock, as on input: the timer this arms to delete
	// the state cannot run before the state is looked at.
	spin_lock_bh(&a->lock);
	int hard = xfrm_state_check_expire(a);
	u8 expired = a->km.state;
	spin_unlock_bh(&a->lock);
	KT_EXPECT_EQ(hard, -EINVAL);
	KT_EXPECT_EQ(expired, (u8)XFRM_STATE_EXPIRED);

	KT_EXPECT(xfrm_state_flush(IPPROTO_AH) == 0);
	KT_EXPECT(xfrm_state_lookup(&da, htonl(0x200), IPPROTO_AH, AF_INET) == nullptr);
	struct xfrm_state *unlinked[] = {dup, missing};
	for (struct xfrm_state *y : unlinked) {
		y->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(y);
	}
}

namespace {

struct net_device updev, downdev;

struct xfrm_state *sized_state(unsigned header_len)
{
	struct xfrm_state *x = xfrm_state_alloc();
	if (x) {
		x->km.state = XFRM_STATE_VALID;
		x->props.header_len = (int)header_len;
	}
	return x;
}

} // namespace

// Bundles built by hand: the MTU of each step, kept up with the routes
// underneath, and a flush that takes out only the stale ones.
KSELFTEST_THREADS(xfrm_bundles)
{
	updev.flags = IFF_UP;
	struct xfrm_state *x0 = sized_state(12), *x1 = sized_state(20);
	KT_EXPECT(x0 && x1);
	if (!x0 || !x1)
		return;
	// Two steps over one route; the outer step's own route is the route
	// or a narrower one. Every MTU is checked after the bundle is built
	// and again after a route's MTU changed underneath.
	static const struct {
		bool narrow_outer;
		u32 outer, inner;	    // as built
		u32 route, narrow;	    // the new MTUs
		u32 outer_after, inner_after; // after the next check
	} cases[] = {
		{false, 1468, 1480, 1400, 1000, 1368, 1380},
		{true, 1000, 1480, 1500, 900, 900, 1480},
	};
	for (auto &c : cases) {
		static struct dst_entry route, narrow;
		static struct xfrm_dst s0, s1;
		route = {};
		narrow = {};
		s0 = {};
		s1 = {};
		route.metrics[RTAX_MTU - 1] = 1500;
		narrow.metrics[RTAX_MTU - 1] = 1000;
		s0.u.dst.dev = &updev;
		s0.u.dst.path = &route;
		s0.u.dst.xfrm = x0;
		s0.u.dst.child = &s1.u.dst;
		s0.route = c.narrow_outer ? &narrow : &route;
		s0.genid = x0->genid;
		s1.u.dst.xfrm = x1;
		s1.genid = x1->genid;
		s1.u.dst.child = &route;
		s1.route = &route;
		xfrm_init_pmtu(&s0.u.dst);
		KT_EXPECT_EQ(dst_mtu(&s0.u.dst), c.outer);
		KT_EXPECT_EQ(dst_mtu(&s1.u.dst), c.inner);
		route.metrics[RTAX_MTU - 1] = c.route;
		narrow.metrics[RTAX_MTU - 1] = c.narrow;
		KT_EXPECT(xfrm_bundle_ok(&s0, nullptr));
		KT_EXPECT_EQ(dst_mtu(&s0.u.dst), c.outer_after);
		KT_EXPECT_EQ(dst_mtu(&s1.u.dst), c.inner_after);
		x1->genid++; // the inner state was replaced
		KT_EXPECT(!xfrm_bundle_ok(&s0, nullptr));
	}
	struct xfrm_state *states[] = {x0, x1};
	for (struct xfrm_state *x : states) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
	}

	// Of a policy's two bundles the one on a device that went down goes.
	static struct dst_ops ops;
	ops.family = AF_INET;
	ops.kmem_cachep = kmem_cache_create("xfrm_test_dst", sizeof(struct xfrm_dst), 0, SLAB_PANIC, nullptr);
	struct xfrm_policy *pol = xfrm_policy_alloc(GFP_KERNEL);
	KT_EXPECT(pol != nullptr);
	if (!pol)
		return;
	pol->family = pol->selector.family = AF_INET;
	pol->selector.daddr.a4 = ip(10, 5, 5, 5);
	pol->selector.prefixlen_d = 32;
	pol->lft.soft_add_expires_seconds = pol->lft.hard_add_expires_seconds = XFRM_INF;
	pol->lft.soft_use_expires_seconds = pol->lft.hard_use_expires_seconds = XFRM_INF;
	pol->lft.soft_byte_limit = pol->lft.hard_byte_limit = XFRM_INF;
	pol->lft.soft_packet_limit = pol->lft.hard_packet_limit = XFRM_INF;
	KT_EXPECT(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1) == 0);
	auto *up = (struct dst_entry *)dst_alloc(&ops), *down = (struct dst_entry *)dst_alloc(&ops);
	KT_EXPECT(up && down);
	if (up && down) {
		up->dev = &updev;
		down->dev = &downdev;
		dev_hold(&updev);
		dev_hold(&downdev);
		dst_hold(up);
		dst_hold(down);
		write_lock_bh(&pol->lock);
		down->next = nullptr;
		up->next = down;
		pol->bundles = up;
		write_unlock_bh(&pol->lock);
		xfrm_flush_bundles();
		KT_EXPECT(pol->bundles == up);
		KT_EXPECT(up->next == nullptr);
	}
	KT_EXPECT(xfrm_policy_flush(XFRM_POLICY_TYPE_MAIN) == 0);
	xfrm_pol_put(pol);
}
