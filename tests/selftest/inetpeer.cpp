// The peer store in the running kernel: one record per address with its
// references, thousands of records inserted in order and reclaimed in
// another order all stay findable (a rebalancing slip loses nodes or
// walks deeper than the path holds), a full store reclaims its oldest
// unused record and never a referenced one; header identifications per
// destination, per socket under DF and wrapping; and reassembly restarting
// a queue whose source sent too many other fragments meanwhile.
#include <kavix/selftest.h>
#include <kavix/bottom_half.h>
#include <kavix/if_ether.h>
#include <kavix/in.h>
#include <kavix/netdevice.h>
#include <kavix/skbuff.h>
#include <kavix/string.h>
#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include "ipv4_frag.h"
#include <net/net_namespace.h>
#include <net/route.h>

namespace {

constexpr int MANY = 3000;

__be32 addr_of(u32 n) { return htonl(0x0a400000 + n); } // 10.64.x.y

// Empties the unused list whatever the records' ages.
void reclaim_all_unused()
{
	int threshold = inet_peer_threshold, minttl = inet_peer_minttl;
	inet_peer_threshold = 0;
	inet_peer_minttl = 0;
	for (int before = -1; before != inet_peer_count();) {
		before = inet_peer_count();
		inet_peer_collect();
	}
	inet_peer_threshold = threshold;
	inet_peer_minttl = minttl;
}

void test_store(struct selftest_ctx *__kt)
{
	reclaim_all_unused();
	int base = inet_peer_count();

	struct inet_peer *a = inet_getpeer(addr_of(1), 1), *again = inet_getpeer(addr_of(1), 1);
	KT_EXPECT(a && a == again);
	KT_EXPECT_EQ(atomic_read(&a->refcount), 2);
	KT_EXPECT(inet_getpeer(addr_of(2), 0) == nullptr);
	KT_EXPECT_EQ(inet_peer_count(), base + 1);
	inet_putpeer(again);
	inet_putpeer(a);
	KT_EXPECT_EQ(atomic_read(&a->refcount), 0);

	// Ascending keys are the unbalanced tree's worst case.
	static struct inet_peer *held[MANY];
	for (int i = 0; i < MANY; i++)
		held[i] = inet_getpeer(addr_of(100 + (u32)i), 1);
	bool all = true;
	for (int i = 0; i < MANY; i++)
		all &= held[i] && held[i]->addr == addr_of(100 + (u32)i);
	KT_EXPECT(all);
	KT_EXPECT_EQ(inet_peer_count(), base + 1 + MANY);
	// Release every third, then the rest: removals from the middle, with
	// and without left subtrees.
	for (int i = 0; i < MANY; i += 3)
		inet_putpeer(held[i]);
	reclaim_all_unused();
	bool kept = true, gone = true;
	for (int i = 0; i < MANY; i++) {
		struct inet_peer *p = inet_getpeer(addr_of(100 + (u32)i), 0);
		if (i % 3 == 0) {
			gone &= p == nullptr;
		} else {
			kept &= p == held[i];
			if (p)
				inet_putpeer(p);
		}
	}
	KT_EXPECT(kept);
	KT_EXPECT(gone);
	KT_EXPECT(inet_getpeer(addr_of(1), 0) == nullptr); // unused since the start
	for (int i = 0; i < MANY; i++)
		if (i % 3)
			inet_putpeer(held[i]);
	reclaim_all_unused();
	KT_EXPECT_EQ(inet_peer_count(), base);

	// At the threshold a new record costs the oldest unused one, young as
	// it is; with every record referenced the store grows past it.
	int threshold = inet_peer_threshold;
	struct inet_peer *old = inet_getpeer(addr_of(1), 1);
	struct inet_peer *young = inet_getpeer(addr_of(2), 1);
	inet_putpeer(old);
	inet_putpeer(young);
	inet_peer_threshold = inet_peer_count() + 1;
	struct inet_peer *n = inet_getpeer(addr_of(3), 1);
	KT_EXPECT(inet_getpeer(addr_of(1), 0) == nullptr);
	struct inet_peer *y = inet_getpeer(addr_of(2), 0);
	KT_EXPECT(y == young);
	inet_peer_threshold = inet_peer_count();
	struct inet_peer *m = inet_getpeer(addr_of(4), 1);
	KT_EXPECT(m && n && y);
	KT_EXPECT_EQ(inet_peer_count(), inet_peer_threshold + 1);
	inet_peer_threshold = threshold;
	struct inet_peer *mine[] = {n, y, m};
	for (struct inet_peer *p : mine)
		if (p)
			inet_putpeer(p);
	reclaim_all_unused();
	KT_EXPECT_EQ(inet_peer_count(), base);
}

void test_idents(struct selftest_ctx *__kt)
{
	static struct rtable rt;
	memset(&rt, 0, sizeof(rt));
	rt.rt_dst = addr_of(7);
	struct iphdr iph;
	memset(&iph, 0, sizeof(iph));
	iph.daddr = rt.rt_dst;

	ip_select_ident(&iph, &rt.dst, nullptr);
	KT_EXPECT(rt.peer != nullptr);
	if (!rt.peer)
		return;
	u16 first = ntohs(iph.id);
	ip_select_ident_more(&iph, &rt.dst, nullptr, 2); // a packet of three segments
	KT_EXPECT_EQ(ntohs(iph.id), (u16)(first + 1));
	ip_select_ident(&iph, &rt.dst, nullptr);
	KT_EXPECT_EQ(ntohs(iph.id), (u16)(first + 4));
	rt.peer->next_ip_id = 0xffff;
	ip_select_ident(&iph, &rt.dst, nullptr);
	KT_EXPECT_EQ(ntohs(iph.id), 0xffff);
	ip_select_ident(&iph, &rt.dst, nullptr);
	KT_EXPECT_EQ(ntohs(iph.id), 0);

	// DF: a connected socket's own counter, 0 for an unconnected one.
	static struct inet_sock inet;
	inet.peer_addr = rt.rt_dst;
	inet.id = 41;
	iph.frag_off = htons(IP_DF);
	ip_select_ident_more(&iph, &rt.dst, &inet, 1);
	KT_EXPECT_EQ(ntohs(iph.id), 41);
	KT_EXPECT_EQ(inet.id, 43);
	inet.peer_addr = 0;
	ip_select_ident(&iph, &rt.dst, &inet);
	KT_EXPECT_EQ(iph.id, 0);

	inet_putpeer(rt.peer);
	rt.peer = nullptr;
}

// A piece of datagram id from 10.9.9.9 to 127.0.0.1: 8 bytes at offset
// off, more to come or not. The whole datagram when it completed one.
struct sk_buff *piece_in(u16 id, int off, bool more)
{
	return ipv4_fragment_in(init_net.loopback_dev, htonl(0x0a090909), htonl(0x7f000001), id, off, 8, more, 0);
}

bool completes(struct sk_buff *whole)
{
	if (!whole)
		return false;
	kfree_skb(whole);
	return true;
}

void test_frag_distance(struct selftest_ctx *__kt)
{
	const struct {
		int others; // whole datagrams from the same source in between
		bool joined;
	} cases[] = {{10, true}, {63, true}, {64, false}};
	u16 id = 1000;
	for (const auto &c : cases) {
		u16 mine = id++;
		KT_EXPECT(!completes(piece_in(mine, 0, true)));
		for (int i = 0; i < c.others; i++)
			KT_EXPECT(completes(piece_in(id++, 0, false)));
		KT_EXPECT_EQ(completes(piece_in(mine, 8, false)), c.joined);
		if (!c.joined) // restarted with the newer piece: the first completes it
			KT_EXPECT(completes(piece_in(mine, 0, true)));
	}
}

} // namespace

KSELFTEST_THREADS(inet_peer)
{
	test_store(__kt);
	test_idents(__kt);
	test_frag_distance(__kt);
}
