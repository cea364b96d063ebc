// The neighbour tables, on a table of a test family whose timers are set
// so far out that only the test fires them (each firing is the clock
// reaching the timer; time passing is the entry's stamps moved back):
// resolution with its queue of 3 and failure, reachable through delay
// and probe to failed, the update rules, duplicates, the collection
// threshold, proxy entries and the proxy queue bound; then the routing
// netlink requests on the ARP table with their errors, and a change
// announced to group 3.
#include <kavix/selftest.h>
#include <kavix/net.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/netlink_abi.h>
#include <kavix/neighbour.h>
#include <kavix/if_ether.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/inet.h>
#include <kavix/bottom_half.h>
#include <asm/uaccess.h>
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/ip.h>
#include "nl_socket.h"

namespace {

constexpr int FAMILY = 30; // no other table's
constexpr int FAR = 1000 * HZ;

struct counts {
	int solicits, solicits_with_packet, reports, resolving, connected;
} cnt;

void t_solicit(struct neighbour *, struct sk_buff *skb)
{
	cnt.solicits++;
	cnt.solicits_with_packet += skb != nullptr;
}
void t_report(struct neighbour *, struct sk_buff *skb)
{
	cnt.reports++;
	kfree_skb(skb);
}
int t_resolving(struct sk_buff *skb)
{
	cnt.resolving++;
	kfree_skb(skb);
	return 0;
}
int t_connected(struct sk_buff *skb)
{
	cnt.connected++;
	kfree_skb(skb);
	return 0;
}

const struct neigh_ops t_ops = {FAMILY, t_solicit, t_report, t_resolving, t_connected, t_connected, t_connected};

u32 t_hash(const void *pkey, const struct net_device *dev, u32 rnd)
{
	u32 k;
	memcpy(&k, pkey, 4);
	return k ^ rnd ^ (u32)dev->ifindex;
}

int t_constructor(struct neighbour *n)
{
	n->ops = &t_ops;
	n->output = t_ops.output;
	return 0;
}

struct neigh_table t_tbl;

void t_tbl_fill()
{
	memset(&t_tbl, 0, sizeof(t_tbl));
	t_tbl.family = FAMILY;
	t_tbl.entry_size = sizeof(struct neighbour) + 4;
	t_tbl.key_len = 4;
	t_tbl.hash = t_hash;
	t_tbl.constructor = t_constructor;
	t_tbl.id = "kt_neigh";
	struct neigh_parms &p = t_tbl.parms;
	p.tbl = &t_tbl;
	p.base_reachable_time = p.reachable_time = p.retrans_time = p.delay_first_probe_time = FAR;
	p.gc_stale_time = FAR;
	p.unres_qlen = 3;
	p.ucast_solicit = 3;
	p.mcast_solicit = 3;
	p.proxy_delay = FAR;
	p.proxy_qlen = 2;
	t_tbl.gc_interval = FAR;
	t_tbl.gc_thresh1 = t_tbl.gc_thresh2 = t_tbl.gc_thresh3 = 1000;
}

int tdev_xmit(struct sk_buff *skb, struct net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void tdev_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->hard_start_xmit = tdev_xmit;
	dev->destructor = free_netdev;
	static const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x45, 1};
	memcpy(dev->address, addr, ETH_ALEN);
}

const u8 ha1[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1}, ha2[ETH_ALEN] = {0x02, 0, 0, 0, 0, 2};

struct neighbour *entry(struct net_device *dev, u32 key)
{
	struct neighbour *n = neigh_create(&t_tbl, &key, dev);
	return IS_ERR(n) ? nullptr : n;
}

// The clock reaching the entry's timer: false when none was armed.
bool fire(struct neighbour *n)
{
	if (!del_timer(&n->timer))
		return false;
	n->timer.function(n->timer.data); // the timer's reference goes with it
	return true;
}

struct sk_buff *packet()
{
	struct sk_buff *skb = alloc_skb(64, GFP_ATOMIC);
	if (skb)
		skb_reset_network_header(skb);
	return skb;
}

void test_resolution(struct selftest_ctx *__kt, struct net_device *dev)
{
	// Softirqs stay off so that no real tick fires the timers meanwhile.
	local_bh_disable();
	cnt = {};
	struct neighbour *n = entry(dev, 1);
	KT_EXPECT(n);
	if (!n) {
		local_bh_enable();
		return;
	}
	struct sk_buff *sent[4];
	int queued = 0;
	for (auto &skb : sent) {
		skb = packet();
		queued += neigh_event_send(n, skb);
	}
	KT_EXPECT_EQ(queued, 4);
	KT_EXPECT_EQ(n->state, NUD_INCOMPLETE);
	// The fourth packet pushed the first out.
	KT_EXPECT_EQ(skb_queue_len(&n->pending), 3u);
	KT_EXPECT(skb_peek(&n->pending) == sent[1]);
	// Three multicast probes (the unicast ones are counted as spent),
	// each with the oldest waiting packet, then failure: the waiting
	// packets go to the error report.
	int fired = 0;
	while (fire(n) && fired < 10)
		fired++;
	KT_EXPECT_EQ(fired, 4);
	KT_EXPECT_EQ(cnt.solicits, 3);
	KT_EXPECT_EQ(cnt.solicits_with_packet, 3);
	KT_EXPECT_EQ(n->state, NUD_FAILED);
	KT_EXPECT_EQ(cnt.reports, 3);
	KT_EXPECT_EQ(skb_queue_len(&n->pending), 0u);

	// Without multicast or application probes the first send fails at
	// once and frees the packet.
	t_tbl.parms.mcast_solicit = 0;
	struct neighbour *m = entry(dev, 2);
	KT_EXPECT(m);
	if (m) {
		KT_EXPECT_EQ(neigh_event_send(m, packet()), 1);
		KT_EXPECT_EQ(m->state, NUD_FAILED);
		KT_EXPECT(!timer_pending(&m->timer));
		neigh_release(m);
	}
	t_tbl.parms.mcast_solicit = 3;

	// A failed entry resolves again on the next send; an answer sends
	// what waited through the connected output.
	cnt = {};
	KT_EXPECT_EQ(neigh_event_send(n, packet()), 1);
	KT_EXPECT_EQ(neigh_event_send(n, packet()), 1);
	KT_EXPECT_EQ(n->state, NUD_INCOMPLETE);
	KT_EXPECT_EQ(neigh_update(n, ha1, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	KT_EXPECT_EQ(cnt.connected, 2);
	KT_EXPECT(n->output == t_ops.connected_output);
	KT_EXPECT(!memcmp(n->hw_addr, ha1, ETH_ALEN));
	neigh_release(n);
	local_bh_enable();
}

void test_reachability(struct selftest_ctx *__kt, struct net_device *dev)
{
	local_bh_disable();
	cnt = {};
	struct neighbour *n = entry(dev, 3);
	KT_EXPECT(n);
	if (!n) {
		local_bh_enable();
		return;
	}
	long rt = n->parms->reachable_time, dp = n->parms->delay_first_probe_time;
	KT_EXPECT_EQ(neigh_update(n, ha1, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	// Confirmed a moment ago: still reachable.
	n->confirmed = jiffies - 1;
	KT_EXPECT(fire(n));
	KT_EXPECT_EQ(n->state, NUD_REACHABLE);
	// Unconfirmed for longer than reachable_time but used lately: delay,
	// resolving output.
	n->confirmed = jiffies - rt - 1;
	n->used = jiffies;
	KT_EXPECT(fire(n));
	KT_EXPECT_EQ(n->state, NUD_DELAY);
	KT_EXPECT(n->output == t_ops.output);
	// A confirmation within the delay: reachable again, connected.
	n->confirmed = jiffies;
	KT_EXPECT(fire(n));
	KT_EXPECT_EQ(n->state, NUD_REACHABLE);
	KT_EXPECT(n->output == t_ops.connected_output);
	// Through delay again, and no confirmation: probe, with the first
	// unicast probe at once; ucast_solicit probes, then failure.
	n->confirmed = jiffies - rt - 1;
	n->used = jiffies;
	KT_EXPECT(fire(n));
	KT_EXPECT_EQ(n->state, NUD_DELAY);
	n->confirmed = jiffies - dp - 1;
	KT_EXPECT(fire(n));
	KT_EXPECT_EQ(n->state, NUD_PROBE);
	KT_EXPECT_EQ(cnt.solicits, 1);
	KT_EXPECT_EQ(neigh_event_send(n, nullptr), 0); // probing still sends
	KT_EXPECT(fire(n));
	KT_EXPECT(fire(n));
	KT_EXPECT_EQ(cnt.solicits, 3);
	KT_EXPECT_EQ(n->state, NUD_PROBE);
	KT_EXPECT(fire(n));
	KT_EXPECT_EQ(n->state, NUD_FAILED);
	KT_EXPECT_EQ(cnt.solicits, 3);
	KT_EXPECT(!fire(n));

	// Reachable, unconfirmed and unused: stale without a timer; a send
	// from stale starts the delay.
	KT_EXPECT_EQ(neigh_update(n, ha1, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	n->confirmed = jiffies - rt - 1;
	n->used = jiffies - dp - 1;
	KT_EXPECT(fire(n));
	KT_EXPECT_EQ(n->state, NUD_STALE);
	KT_EXPECT(!timer_pending(&n->timer));
	KT_EXPECT_EQ(neigh_event_send(n, nullptr), 0);
	KT_EXPECT_EQ(n->state, NUD_DELAY);
	KT_EXPECT(timer_pending(&n->timer));
	neigh_release(n);
	local_bh_enable();
}

void test_update_rules(struct selftest_ctx *__kt, struct net_device *dev)
{
	struct neighbour *n = entry(dev, 4);
	KT_EXPECT(n);
	if (!n)
		return;
	struct {
		const u8 *from_addr;
		u8 from_state;
		const u8 *addr;
		u8 state;
		u32 flags;
		int err;
		u8 want_state;
		const u8 *want_addr;
	} cases[] = {
		// A permanent entry takes only administrative changes.
		{ha1, NUD_PERMANENT, ha2, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, -EPERM, NUD_PERMANENT, ha1},
		{ha1, NUD_PERMANENT, ha2, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0, NUD_STALE, ha2},
		// Another address without override: nothing changes.
		{ha1, NUD_REACHABLE, ha2, NUD_REACHABLE, 0, 0, NUD_REACHABLE, ha1},
		// Weak override of a connected entry: its address, but stale.
		{ha1, NUD_REACHABLE, ha2, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE, 0, NUD_STALE, ha1},
		// The same address as stale keeps a connected state.
		{ha1, NUD_REACHABLE, ha1, NUD_STALE, 0, 0, NUD_REACHABLE, ha1},
		// No address for an entry without one.
		{nullptr, NUD_FAILED, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, -EINVAL, NUD_FAILED, nullptr},
	};
	for (auto &c : cases) {
		if (c.from_addr)
			KT_EXPECT_EQ(neigh_update(n, c.from_addr, c.from_state,
						  NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN),
				     0);
		else
			KT_EXPECT_EQ(neigh_update(n, nullptr, c.from_state, NEIGH_UPDATE_F_ADMIN), 0);
		KT_EXPECT_EQ(neigh_update(n, c.addr, c.state, c.flags), c.err);
		KT_EXPECT_EQ(n->state, c.want_state);
		if (c.want_addr)
			KT_EXPECT(!memcmp(n->hw_addr, c.want_addr, ETH_ALEN));
	}
	// The router flag follows the is-router bit only when asked.
	KT_EXPECT_EQ(neigh_update(n, ha1, NUD_STALE,
				  NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER),
		     0);
	KT_EXPECT(n->flags & NTF_ROUTER);
	KT_EXPECT_EQ(neigh_update(n, ha1, NUD_STALE, NEIGH_UPDATE_F_ADMIN), 0);
	KT_EXPECT(n->flags & NTF_ROUTER);
	local_bh_disable();
	(void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN); // stops any timer
	local_bh_enable();
	neigh_release(n);
}

void test_limits(struct selftest_ctx *__kt, struct net_device *dev)
{
	neigh_ifdown(&t_tbl, dev); // only what this test makes counts below
	// A second creation for the same key and device finds the first.
	struct neighbour *a = entry(dev, 5), *b = entry(dev, 5);
	KT_EXPECT(a && a == b);
	if (b)
		neigh_release(b);
	// With gc_thresh3 entries, all held, another is refused.
	int held = atomic_read(&t_tbl.entries);
	t_tbl.gc_thresh2 = t_tbl.gc_thresh3 = held;
	u32 key = 6;
	struct neighbour *c = neigh_create(&t_tbl, &key, dev);
	KT_EXPECT(IS_ERR(c) && PTR_ERR(c) == -ENOBUFS);
	KT_EXPECT_EQ(atomic_read(&t_tbl.entries), held);
	// Released ones are collected to make room.
	if (a)
		neigh_release(a);
	c = neigh_create(&t_tbl, &key, dev);
	KT_EXPECT(!IS_ERR(c));
	if (!IS_ERR(c))
		neigh_release(c);
	t_tbl.gc_thresh2 = t_tbl.gc_thresh3 = 1000;

	// Proxy entries: one for every device matches any; deletion wants
	// the exact device.
	u32 pk = 0x0a000001;
	rtnl_lock();
	struct pneigh_entry *any = pneigh_lookup(&t_tbl, &pk, nullptr, 1);
	rtnl_unlock();
	KT_EXPECT(any);
	KT_EXPECT(pneigh_lookup(&t_tbl, &pk, dev, 0) == any);
	KT_EXPECT_EQ(pneigh_delete(&t_tbl, &pk, dev), -ENOENT);
	KT_EXPECT_EQ(pneigh_delete(&t_tbl, &pk, nullptr), 0);
	KT_EXPECT(!pneigh_lookup(&t_tbl, &pk, dev, 0));

	// The proxy queue holds proxy_qlen + 1 packets.
	for (int i = 0; i < 5; i++) {
		struct sk_buff *skb = packet();
		if (skb) {
			skb->dev = dev;
			pneigh_enqueue(&t_tbl, &t_tbl.parms, skb);
		}
	}
	KT_EXPECT_EQ(skb_queue_len(&t_tbl.proxy_queue), (unsigned)t_tbl.parms.proxy_qlen + 1);
}

// ---- routing netlink on the ARP table ----

struct neigh_req {
	struct nlmsghdr nlh;
	struct ndmsg ndm;
	char attrs[64];
	int len;

	neigh_req(u16 type, u16 flags, int ifindex, u16 state, u8 ndflags) : nlh{}, ndm{}, attrs{}, len(0)
	{
		nlh.nlmsg_type = type;
		nlh.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
		nlh.nlmsg_seq = 9;
		ndm.ndm_family = AF_INET;
		ndm.ndm_ifindex = ifindex;
		ndm.ndm_state = state;
		ndm.ndm_flags = ndflags;
	}
	neigh_req &attr(u16 type, const void *data, int dlen)
	{
		auto *a = (struct nlattr *)(attrs + len);
		a->nla_type = type;
		a->nla_len = (u16)(NLA_HDRLEN + dlen);
		memcpy(a + 1, data, (size_t)dlen);
		len += NLA_ALIGN(NLA_HDRLEN + dlen);
		return *this;
	}
	size_t size()
	{
		nlh.nlmsg_len = (u32)(NLMSG_HDRLEN + sizeof(ndm) + (size_t)len);
		return nlh.nlmsg_len;
	}
};

// The error of the acknowledgement waiting on sock, or 1 for none.
int ack_error(struct socket *sock)
{
	char buf[256];
	long n = nl_recv(sock, buf, sizeof(buf));
	auto *nlh = (struct nlmsghdr *)buf;
	if (n != 36 || nlh->nlmsg_type != NLMSG_ERROR)
		return 1;
	return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
}

int request(struct socket *sock, neigh_req &r)
{
	size_t len = r.size();
	if (nl_send(sock, &r, len) != (long)len)
		return 2;
	return ack_error(sock);
}

void test_messages(struct selftest_ctx *__kt, struct net_device *dev)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	struct socket *sock = nl_user_socket(NETLINK_ROUTE, SOCK_RAW, 0);
	struct socket *watch = nl_user_socket(NETLINK_ROUTE, SOCK_RAW, 1u << (RTNLGRP_NEIGH - 1));
	KT_EXPECT(sock && watch);
	if (!sock || !watch)
		goto out;
	{
		int ifi = dev->ifindex;
		__be32 ip = in_aton("10.5.0.9");
		// Built one at a time: the kernel stack has no room for them all.
		enum { DEV, NODEV, BADDEV };
		static const struct {
			const char *what;
			u16 type, flags;
			int dev;
			u8 ndflags;
			int key_len, ll_len;
			const u8 *ll;
			bool extra; // an attribute past the largest
			int err;
		} cases[] = {
			{"no key", RTM_NEWNEIGH, NLM_F_CREATE, DEV, 0, 0, 6, ha1, false, -EINVAL},
			{"short key", RTM_NEWNEIGH, NLM_F_CREATE, DEV, 0, 2, 6, ha1, false, -EINVAL},
			{"short address", RTM_NEWNEIGH, NLM_F_CREATE, DEV, 0, 4, 3, ha1, false, -EINVAL},
			{"no such device", RTM_NEWNEIGH, NLM_F_CREATE, BADDEV, 0, 4, 6, ha1, false, -ENODEV},
			{"device needed", RTM_NEWNEIGH, NLM_F_CREATE, NODEV, 0, 4, 6, ha1, false, -EINVAL},
			{"absent without create", RTM_NEWNEIGH, 0, DEV, 0, 4, 6, ha1, false, -ENOENT},
			{"delete absent", RTM_DELNEIGH, 0, DEV, 0, 4, 0, nullptr, false, -ENOENT},
			{"created", RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, DEV, 0, 4, 6, ha1, false, 0},
			{"exclusive again", RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, DEV, 0, 4, 6, ha2, false, -EEXIST},
			{"no replace keeps the address", RTM_NEWNEIGH, NLM_F_CREATE, DEV, 0, 4, 6, ha2, false, 0},
			{"attribute past the largest passed over", RTM_NEWNEIGH, NLM_F_CREATE, DEV, 0, 4, 6, ha2, true, 0},
			{"proxy added", RTM_NEWNEIGH, 0, DEV, NTF_PROXY, 4, 0, nullptr, false, 0},
			{"proxy deleted", RTM_DELNEIGH, 0, DEV, NTF_PROXY, 4, 0, nullptr, false, 0},
			{"proxy deleted twice", RTM_DELNEIGH, 0, DEV, NTF_PROXY, 4, 0, nullptr, false, -ENOENT},
		};
		for (auto &c : cases) {
			int index = c.dev == DEV ? ifi : c.dev == BADDEV ? 9999 : 0;
			neigh_req r(c.type, c.flags, index, NUD_PERMANENT, c.ndflags);
			if (c.key_len)
				r.attr(NDA_DST, &ip, c.key_len);
			if (c.ll_len)
				r.attr(NDA_LLADDR, c.ll, c.ll_len);
			if (c.extra)
				r.attr(NDA_MAX + 5, &ip, 4);
			int err = request(sock, r);
			KT_EXPECT_EQ(err, c.err);
			if (err != c.err)
				printk("neigh: %s: %d\n", c.what, err);
		}
		// A message shorter than the neighbour header.
		neigh_req shortreq(RTM_NEWNEIGH, NLM_F_CREATE, ifi, NUD_PERMANENT, 0);
		shortreq.size();
		shortreq.nlh.nlmsg_len = NLMSG_HDRLEN + 8;
		KT_EXPECT_EQ(nl_send(sock, &shortreq, shortreq.nlh.nlmsg_len), (long)shortreq.nlh.nlmsg_len);
		KT_EXPECT_EQ(ack_error(sock), -EINVAL);
		struct neighbour *n = neigh_lookup(net_ipv4(&init_net)->arp, &ip, dev);
		KT_EXPECT(n && n->state == NUD_PERMANENT && !memcmp(n->hw_addr, ha1, ETH_ALEN));
		// The creation was announced to group 3 with key and address.
		char buf[512];
		long got = nl_recv(watch, buf, sizeof(buf));
		auto *nlh = (struct nlmsghdr *)buf;
		KT_EXPECT(got > (long)NLMSG_HDRLEN && nlh->nlmsg_type == RTM_NEWNEIGH);
		if (got > (long)NLMSG_HDRLEN) {
			auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
			KT_EXPECT_EQ(ndm->ndm_ifindex, ifi);
			KT_EXPECT_EQ(ndm->ndm_state, NUD_PERMANENT);
			struct nlattr *dst = nla_find((struct nlattr *)(ndm + 1), nlmsg_len(nlh) - (int)sizeof(*ndm), NDA_DST);
			struct nlattr *ll = nla_find((struct nlattr *)(ndm + 1), nlmsg_len(nlh) - (int)sizeof(*ndm), NDA_LLADDR);
			KT_EXPECT(dst && nla_len(dst) == 4 && !memcmp(nla_data(dst), &ip, 4));
			KT_EXPECT(ll && nla_len(ll) == 6 && !memcmp(nla_data(ll), ha1, 6));
		}
		neigh_req del(RTM_DELNEIGH, 0, ifi, 0, 0);
		del.attr(NDA_DST, &ip, 4);
		KT_EXPECT_EQ(request(sock, del), 0);
		if (n) {
			KT_EXPECT_EQ(n->state, NUD_FAILED);
			neigh_release(n);
		}
	}
out:
	if (sock)
		sock_release(sock);
	if (watch)
		sock_release(watch);
	set_fs(old_fs);
}

} // namespace

KSELFTEST_THREADS(neigh)
{
	struct net_device *dev = alloc_netdev(0, "kneigh0", tdev_setup);
	KT_EXPECT(dev);
	if (!dev)
		return;
	if (register_netdev(dev)) {
		free_netdev(dev);
		KT_EXPECT(false);
		return;
	}
	{
		RtnlGuard g;
		(void)dev_change_flags(dev, dev->flags | IFF_UP);
	}
	// An IPv4 device for the ARP table's constructor.
	{
		RtnlGuard g;
		KT_EXPECT(__in_dev_get(dev) || inetdev_init(dev));
	}
	t_tbl_fill();
	KT_EXPECT_EQ(neigh_table_init(&t_tbl), 0);
	test_resolution(KT_CTX, dev);
	test_reachability(KT_CTX, dev);
	test_update_rules(KT_CTX, dev);
	test_limits(KT_CTX, dev);
	neigh_ifdown(&t_tbl, nullptr);
	KT_EXPECT_EQ(skb_queue_len(&t_tbl.proxy_queue), 0u);
	neigh_table_clear(&t_tbl);
	KT_EXPECT_EQ(atomic_read(&t_tbl.entries), 0);
	test_messages(KT_CTX, dev);
	unregister_netdev(dev);
}
