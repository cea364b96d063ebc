// Large receive offload against a fake driver: segments of one flow
// merged into a packet whose headers and checksums a receiver accepts,
// and each reason a segment breaks a session (no payload, FIN, IP
// options, a gap, congestion marks, an older time stamp, padding, the
// segment and size limits, no free session). Buffers and fragments,
// with and without a tag the hardware took off.
#include <gtest/gtest.h>
#include <vector>
#include "hosted.h"
#include "net_fakes.h"
#include "skb_fixture.h"
#include <kavix/inet_lro.h>
#include <kavix/ip.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/if_ether.h>
#include <kavix/if_vlan.h>
#include <kavix/jiffies.h>
#include <kavix/mm.h>
#include <net/tcp.h>
#include <asm/byteorder.h>
#include <asm/checksum.h>

volatile unsigned long jiffies;

namespace {
std::vector<struct sk_buff *> delivered;
int napi_calls;
} // namespace

extern "C" int netif_rx(struct sk_buff *skb)
{
	delivered.push_back(skb);
	return 0;
}
extern "C" int netif_receive_skb(struct sk_buff *skb)
{
	napi_calls++;
	return netif_rx(skb);
}

// The Ethernet unit's other neighbours, never reached from here.
extern "C" int arp_find(unsigned char *, struct sk_buff *) { return 1; }
extern "C" struct net_device *alloc_netdev_mq(int, const char *, void (*)(struct net_device *), unsigned int)
{
	return nullptr;
}

namespace {

constexpr u32 SRC = 0x0a000002, DST = 0x0a00000f;
constexpr u32 ISN = 1000;

struct Seg {
	u32 seq = ISN;
	u16 sport = 4000;
	u8 flags = TCPH_ACK;
	unsigned payload = 100;
	bool ts = true;
	u32 tsval = 500, tsecr = 77;
	u8 tos = 0;
	bool ip_option = false;
	unsigned pad = 0; // bytes after the IP packet
	u32 ack = 9000;
	u16 window = 1000;
};

u8 payload_byte(u32 seq) { return (u8)(seq * 7 + 3); }

// The IP packet of s, checksums right.
std::vector<u8> packet(const Seg &s)
{
	unsigned ihl = s.ip_option ? 24 : 20, thl = s.ts ? 32 : 20;
	std::vector<u8> p(ihl + thl + s.payload + s.pad, 0);
	auto *iph = reinterpret_cast<struct iphdr *>(p.data());
	iph->version = 4;
	iph->ihl = (u8)(ihl / 4);
	iph->tos = s.tos;
	iph->tot_len = htons((u16)(ihl + thl + s.payload));
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = htonl(SRC);
	iph->daddr = htonl(DST);
	if (s.ip_option)
		p[20] = 1, p[21] = 1, p[22] = 1, p[23] = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
	auto *th = reinterpret_cast<struct tcphdr *>(p.data() + ihl);
	th->source = htons(s.sport);
	th->dest = htons(80);
	th->seq = htonl(s.seq);
	th->ack_seq = htonl(s.ack);
	th->doff_res = (u8)((thl / 4) << 4);
	th->flags = s.flags;
	th->window = htons(s.window);
	u8 *o = p.data() + ihl + 20;
	if (s.ts) {
		o[0] = 1, o[1] = 1, o[2] = 8, o[3] = 10;
		u32 v = htonl(s.tsval), e = htonl(s.tsecr);
		memcpy(o + 4, &v, 4);
		memcpy(o + 8, &e, 4);
	}
	for (unsigned i = 0; i < s.payload; i++)
		p[ihl + thl + i] = payload_byte(s.seq + i);
	th->check = csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)(thl + s.payload), IPPROTO_TCP,
				      csum_partial(th, (int)(thl + s.payload), 0));
	return p;
}

// Every byte of a delivered buffer: its head, its pages, its chain.
std::vector<u8> bytes_of(const struct sk_buff *skb)
{
	std::vector<u8> out(skb->data, skb->data + skb_headlen(skb));
	const struct skb_shared_info *sh = skb_shinfo(skb);
	for (unsigned i = 0; i < sh->nr_frags; i++) {
		const u8 *b = netfake::page_bytes(sh->frags[i].page) + sh->frags[i].page_offset;
		out.insert(out.end(), b, b + sh->frags[i].size);
	}
	for (const struct sk_buff *n = sh->frag_list; n; n = n->next) {
		std::vector<u8> more = bytes_of(n);
		out.insert(out.end(), more.begin(), more.end());
	}
	return out;
}

// What a receiver checks of a delivered packet, and its stream bytes.
struct Seen {
	unsigned payload = 0;
	u32 seq = 0, ack = 0, tsecr = 0;
	u16 window = 0;
	u8 flags = 0;
	bool sums_ok = false;
	bool bytes_ok = true;
	u16 gso_size = 0;
};

Seen receive(const struct sk_buff *skb, unsigned skip = 0)
{
	std::vector<u8> p = bytes_of(skb);
	p.erase(p.begin(), p.begin() + skip);
	Seen s;
	auto *iph = reinterpret_cast<const struct iphdr *>(p.data());
	unsigned ihl = iph->ihl * 4u, tot = ntohs(iph->tot_len);
	EXPECT_EQ(tot, p.size());
	auto *th = reinterpret_cast<const struct tcphdr *>(p.data() + ihl);
	unsigned thl = (th->doff_res >> 4) * 4u;
	s.payload = tot - ihl - thl;
	s.seq = ntohl(th->seq);
	s.ack = ntohl(th->ack_seq);
	s.window = ntohs(th->window);
	s.flags = th->flags;
	if (thl == 32) {
		u32 e;
		memcpy(&e, p.data() + ihl + 28, 4);
		s.tsecr = ntohl(e);
	}
	s.sums_ok = ip_fast_csum(iph, iph->ihl) == 0 &&
		    csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)(tot - ihl), IPPROTO_TCP,
				      csum_partial(th, (int)(tot - ihl), 0)) == 0;
	for (unsigned i = 0; i < s.payload; i++)
		s.bytes_ok &= p[ihl + thl + i] == payload_byte(s.seq + i);
	s.gso_size = skb_shinfo(skb)->gso_size;
	return s;
}

// A driver that finds IP behind an 802.1Q header left in the frame.
int skb_header(struct sk_buff *skb, void **ip, void **tcp, u64 *flags, void *)
{
	if (skb->protocol != htons(ETH_P_IP) && skb->protocol != htons(ETH_P_8021Q))
		return -1;
	auto *iph = reinterpret_cast<struct iphdr *>(skb->data + (skb->protocol == htons(ETH_P_8021Q) ? 4 : 0));
	*ip = iph;
	*tcp = reinterpret_cast<u8 *>(iph) + iph->ihl * 4;
	*flags = LRO_IPV4 | (iph->protocol == IPPROTO_TCP ? LRO_TCP : 0);
	return 0;
}

// Frames as fragments: an Ethernet header, then the IP packet.
int frag_header(skb_frag_t *frag, void **mac, void **ip, void **tcp, u64 *flags, void *)
{
	u8 *m = netfake::page_bytes(frag->page) + frag->page_offset;
	auto *iph = reinterpret_cast<struct iphdr *>(m + ETH_HLEN);
	*mac = m;
	*ip = iph;
	*tcp = reinterpret_cast<u8 *>(iph) + iph->ihl * 4;
	*flags = LRO_IPV4 | LRO_TCP;
	return 0;
}

struct LroTest : SkbLeakTest {
	struct net_device dev = {};
	struct lro_session sessions[2] = {};
	struct lro_manager mgr = {};
	// VLAN 5 on dev, in the group's first block; the other blocks absent.
	struct net_device vdev = {};
	struct vlan_dev_info vinfo = {};
	struct net_device *block0[VLAN_GROUP_ARRAY_PART_LEN] = {};
	struct vlan_group vgrp = {};
	static constexpr u8 VLAN_MAC[ETH_ALEN] = {2, 0, 0, 0, 0, 5};
	void SetUp() override
	{
		SkbLeakTest::SetUp();
		delivered.clear();
		napi_calls = 0;
		dev.mtu = 1500;
		dev.addr_len = ETH_ALEN;
		memset(dev.broadcast, 0xff, ETH_ALEN);
		vdev.priv_flags = IFF_802_1Q_VLAN;
		vdev.priv = &vinfo;
		memcpy(vdev.address, VLAN_MAC, ETH_ALEN);
		for (u32 i = 0; i < 8; i++)
			vinfo.ingress_priority_map[i] = 100 + i;
		vgrp.real_dev = &dev;
		vgrp.vlan_devices_arrays[0] = block0;
		vlan_group_set_device(&vgrp, 5, &vdev);
		mgr.dev = &dev;
		mgr.features = LRO_F_NAPI;
		mgr.ip_summed = CHECKSUM_NONE;
		mgr.ip_summed_aggr = CHECKSUM_UNNECESSARY;
		mgr.max_desc = 2;
		mgr.max_aggr = 8;
		mgr.lro_arr = sessions;
		mgr.get_skb_header = skb_header;
		mgr.get_frag_header = frag_header;
	}
	void TearDown() override
	{
		free_delivered();
		SkbLeakTest::TearDown();
	}
	// Gives back what the receive path handed up, for the next row.
	static void free_delivered()
	{
		for (struct sk_buff *skb : delivered)
			kfree_skb(skb);
		delivered.clear();
	}
	void offer(const Seg &s)
	{
		std::vector<u8> p = packet(s);
		struct sk_buff *skb = alloc_skb((unsigned)p.size() + 64, GFP_ATOMIC);
		skb_reserve(skb, 32);
		memcpy(skb_put(skb, (unsigned)p.size()), p.data(), p.size());
		skb->protocol = htons(ETH_P_IP);
		skb->dev = &dev;
		if (vlan)
			lro_vlan_hwaccel_receive_skb(&mgr, skb, &vgrp, tag, nullptr);
		else
			lro_receive_skb(&mgr, skb, nullptr);
	}
	// A received frame as a driver hands it over: Ethernet header read,
	// an 802.1Q header in front of IP when in_frame_tag is set.
	struct sk_buff *frame(const Seg &s, const u8 *dest, __be16 proto = htons(ETH_P_IP), bool in_frame_tag = false)
	{
		std::vector<u8> p = packet(s);
		struct sk_buff *skb = alloc_skb((unsigned)p.size() + 96, GFP_ATOMIC);
		skb_reserve(skb, 32);
		u8 *e = skb_put(skb, ETH_HLEN);
		memcpy(e, dest, ETH_ALEN);
		memset(e + 6, 0, ETH_ALEN);
		memcpy(e + 12, in_frame_tag ? "\x81\x00" : reinterpret_cast<const char *>(&proto), 2);
		if (in_frame_tag)
			memcpy(skb_put(skb, 4), "\x00\x05\x08\x00", 4);
		memcpy(skb_put(skb, (unsigned)p.size()), p.data(), p.size());
		skb->protocol = eth_type_trans(skb, &dev);
		return skb;
	}
	// The frame in a page of its own.
	void offer_frag(const Seg &s, const u8 *dest = nullptr)
	{
		std::vector<u8> p = packet(s);
		struct page *pg = netfake::new_page(0);
		u8 *b = netfake::page_bytes(pg) + 16;
		memset(b, 0, ETH_HLEN);
		memcpy(b, dest ? dest : dev.address, ETH_ALEN);
		b[12] = 0x08;
		memcpy(b + ETH_HLEN, p.data(), p.size());
		skb_frag_t frag = {pg, 16, (u32)(ETH_HLEN + p.size())};
		if (vlan)
			lro_vlan_hwaccel_receive_frags(&mgr, &frag, (int)frag.size, 4096, &vgrp, tag, nullptr, 0);
		else
			lro_receive_frags(&mgr, &frag, (int)frag.size, 4096, nullptr, 0);
	}
	// Whether offers go through the VLAN variants, and with which tag.
	bool vlan = false;
	u16 tag = 0;
	// n segments of one flow from seq on, each with its own ACK and window.
	u32 stream(int n, u32 seq = ISN, unsigned payload = 100, u16 sport = 4000)
	{
		for (int i = 0; i < n; i++) {
			Seg s;
			s.seq = seq;
			s.sport = sport;
			s.payload = payload;
			s.ack = 9000 + (u32)i;
			s.window = (u16)(1000 + i);
			s.tsecr = 77 + (u32)i;
			offer(s);
			seq += payload;
		}
		return seq;
	}
};

TEST_F(LroTest, InOrderSegmentsBecomeOnePacketAReceiverAccepts)
{
	// Odd payloads put later sums at odd offsets.
	stream(5, ISN, 101);
	EXPECT_TRUE(delivered.empty());
	lro_flush_all(&mgr);
	ASSERT_EQ(delivered.size(), 1u);
	Seen s = receive(delivered[0]);
	EXPECT_TRUE(s.sums_ok);
	EXPECT_TRUE(s.bytes_ok);
	EXPECT_EQ(s.payload, 505u);
	EXPECT_EQ(s.seq, ISN);
	// The latest ACK, window and echo; the first segment's own value.
	EXPECT_EQ(s.ack, 9004u);
	EXPECT_EQ(s.window, 1004);
	EXPECT_EQ(s.tsecr, 81u);
	EXPECT_EQ(s.gso_size, 101);
	EXPECT_EQ(delivered[0]->checksum_state, CHECKSUM_UNNECESSARY);
	EXPECT_EQ(napi_calls, 1);
	EXPECT_EQ(mgr.stats.aggregated, 5u);
	EXPECT_EQ(mgr.stats.flushed, 1u);
	EXPECT_FALSE(sessions[0].active);
}

// A segment that may not join: the session so far goes up first, then
// the segment alone, as it came.
TEST_F(LroTest, SegmentsThatBreakASessionPassUpAloneAfterIt)
{
	struct Row {
		const char *name;
		void (*change)(Seg &);
	} rows[] = {
		{"pure ACK", [](Seg &s) { s.payload = 0; }},
		{"FIN", [](Seg &s) { s.flags |= TCPH_FIN; }},
		{"URG", [](Seg &s) { s.flags |= TCPH_URG; }},
		{"IP options", [](Seg &s) { s.ip_option = true; }},
		{"gap", [](Seg &s) { s.seq += 1; }},
		{"congestion mark", [](Seg &s) { s.tos = 3; }},
		{"older time stamp", [](Seg &s) { s.tsval = 499; }},
		{"padded frame", [](Seg &s) { s.pad = 6; }},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		free_delivered();
		u32 next = stream(3);
		Seg odd;
		odd.seq = next;
		odd.tsval = 500;
		r.change(odd);
		offer(odd);
		ASSERT_EQ(delivered.size(), 2u);
		Seen merged = receive(delivered[0]);
		EXPECT_EQ(merged.payload, 300u);
		EXPECT_TRUE(merged.sums_ok);
		EXPECT_EQ(skb_shinfo(delivered[1])->frag_list, nullptr);
		EXPECT_EQ(delivered[1]->checksum_state, CHECKSUM_NONE);
		EXPECT_EQ(delivered[1]->len, packet(odd).size());
		EXPECT_FALSE(sessions[0].active);
	}
}

TEST_F(LroTest, TheSegmentAndSizeLimitsFlushWithoutBeingAsked)
{
	// The eighth segment fills a session of eight.
	stream(8);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(receive(delivered[0]).payload, 800u);
	// Full-sized segments stop before the packet could pass 65535 - MTU.
	mgr.max_aggr = 100;
	u32 seq = stream(45, 50000, 1448);
	ASSERT_EQ(delivered.size(), 2u);
	Seen big = receive(delivered[1]);
	EXPECT_TRUE(big.sums_ok);
	EXPECT_EQ(big.payload, 45u * 1448);
	EXPECT_GT(delivered[1]->len, 65535u - dev.mtu);
	EXPECT_LE(delivered[1]->len - 1448, 65535u - dev.mtu);
	(void)seq;
}

TEST_F(LroTest, FlowsKeepTheirOwnSessionsWhileSessionsLast)
{
	u32 a = ISN, b = 70000;
	for (int i = 0; i < 3; i++) {
		a = stream(1, a, 100, 4000);
		b = stream(1, b, 100, 4001);
	}
	EXPECT_TRUE(delivered.empty());
	// A third flow finds no session and passes up at once.
	stream(1, 5, 100, 4002);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(mgr.stats.no_desc, 1u);
	// Flushing one connection leaves the other merging.
	Seg probe;
	probe.sport = 4001;
	std::vector<u8> p = packet(probe);
	auto *iph = reinterpret_cast<struct iphdr *>(p.data());
	lro_flush_pkt(&mgr, iph, reinterpret_cast<struct tcphdr *>(p.data() + 20));
	ASSERT_EQ(delivered.size(), 2u);
	EXPECT_EQ(receive(delivered[1]).seq, 70000u);
	EXPECT_EQ(receive(delivered[1]).payload, 300u);
	probe.sport = 4009; // no session: nothing happens
	p = packet(probe);
	lro_flush_pkt(&mgr, reinterpret_cast<struct iphdr *>(p.data()),
		      reinterpret_cast<struct tcphdr *>(p.data() + 20));
	EXPECT_EQ(delivered.size(), 2u);
	lro_flush_all(&mgr);
	ASSERT_EQ(delivered.size(), 3u);
	Seen s = receive(delivered[2]);
	EXPECT_EQ(s.seq, ISN);
	EXPECT_EQ(s.payload, 300u);
	EXPECT_TRUE(s.bytes_ok);
}

TEST_F(LroTest, FramesInPagesMergeIntoTheFirstFramesFragments)
{
	mgr.features = 0; // delivered with netif_rx
	u32 seq = ISN;
	for (int i = 0; i < 3; i++) {
		Seg s;
		s.seq = seq;
		s.ack = 9000 + (u32)i;
		offer_frag(s);
		seq += s.payload;
	}
	EXPECT_TRUE(delivered.empty());
	// A FIN ends the packet and goes up in a buffer of its own.
	Seg fin;
	fin.seq = seq;
	fin.flags |= TCPH_FIN;
	offer_frag(fin);
	ASSERT_EQ(delivered.size(), 2u);
	EXPECT_EQ(napi_calls, 0);
	struct sk_buff *merged = delivered[0];
	EXPECT_EQ(merged->protocol, htons(ETH_P_IP));
	EXPECT_EQ(skb_shinfo(merged)->nr_frags, 3u);
	Seen s = receive(merged);
	EXPECT_TRUE(s.sums_ok);
	EXPECT_TRUE(s.bytes_ok);
	EXPECT_EQ(s.payload, 300u);
	EXPECT_EQ(s.ack, 9002u);
	Seen f = receive(delivered[1]);
	EXPECT_EQ(f.flags, TCPH_ACK | TCPH_FIN);
	EXPECT_TRUE(f.sums_ok);
	EXPECT_EQ(delivered[1]->checksum_state, CHECKSUM_NONE);
}

// The tag's id picks the VLAN device, its three top bits the priority
// through that device's map; the CFI bit is neither.
TEST_F(LroTest, TaggedSegmentsMergeAndGoUpOnTheirVlanDevice)
{
	struct Row {
		u16 tag;
		bool known;
		u32 priority;
	} rows[] = {
		{0x2005, true, 101},
		{0xE005, true, 107},
		{0x1005, true, 100},
		{0x0006, false, 0}, // a block with no device for it
		{0x0A05, false, 0}, // a block never allocated
	};
	vlan = true;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.tag);
		free_delivered();
		vdev.stats = {};
		vdev.last_rx = 0;
		jiffies = 4321;
		tag = r.tag;
		u32 next = stream(3);
		EXPECT_TRUE(delivered.empty());
		// A FIN breaks the session: the merged packet, then the FIN alone.
		Seg fin;
		fin.seq = next;
		fin.flags |= TCPH_FIN;
		offer(fin);
		if (!r.known) {
			EXPECT_TRUE(delivered.empty()); // freed: the leak check sees them go
			continue;
		}
		ASSERT_EQ(delivered.size(), 2u);
		Seen s = receive(delivered[0]);
		EXPECT_EQ(s.payload, 300u);
		EXPECT_TRUE(s.sums_ok);
		for (struct sk_buff *skb : delivered) {
			EXPECT_EQ(skb->dev, &vdev);
			EXPECT_EQ(skb->priority, r.priority);
		}
		EXPECT_EQ(vdev.stats.rx_packets, 2u);
		EXPECT_EQ(vdev.stats.rx_bytes, delivered[0]->len + delivered[1]->len);
		EXPECT_EQ(vdev.last_rx, 4321u);
		EXPECT_FALSE(sessions[0].active);
	}
}

// One connection's segments under a tag and without one belong to two
// devices: they keep apart and each goes up on its own.
TEST_F(LroTest, TheSameFlowOnAnotherVlanIsAnotherSession)
{
	tag = 0x0005;
	vlan = true;
	u32 next = stream(2);
	vlan = false;
	stream(2, next);
	EXPECT_TRUE(delivered.empty());
	lro_flush_all(&mgr);
	ASSERT_EQ(delivered.size(), 2u);
	int on_vlan = 0;
	for (struct sk_buff *skb : delivered) {
		EXPECT_EQ(receive(skb).payload, 200u);
		on_vlan += skb->dev == &vdev;
	}
	EXPECT_EQ(on_vlan, 1);
}

// What an inactive slave may still pass up; everything else is freed.
TEST_F(LroTest, AnInactiveBondingSlavePassesOnlyWhatItsMasterNeeds)
{
	static const u8 BCAST[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	struct net_device master = {};
	struct Row {
		const char *name;
		unsigned short slave, master;
		bool has_master;
		u16 proto;
		bool broadcast;
		bool passes;
	} rows[] = {
		{"active slave", 0, 0, true, ETH_P_IP, false, true},
		{"inactive, no master", IFF_SLAVE_INACTIVE, 0, false, ETH_P_IP, false, true},
		{"inactive", IFF_SLAVE_INACTIVE, 0, true, ETH_P_IP, false, false},
		{"ARP, needs ARP", IFF_SLAVE_INACTIVE | IFF_SLAVE_NEEDARP, 0, true, ETH_P_ARP, false, true},
		{"ARP, no need", IFF_SLAVE_INACTIVE, 0, true, ETH_P_ARP, false, false},
		{"ALB unicast", IFF_SLAVE_INACTIVE, IFF_MASTER_ALB, true, ETH_P_IP, false, true},
		{"ALB broadcast", IFF_SLAVE_INACTIVE, IFF_MASTER_ALB, true, ETH_P_IP, true, false},
		{"802.3ad slow", IFF_SLAVE_INACTIVE, IFF_MASTER_8023AD, true, ETH_P_SLOW, false, true},
		{"802.3ad IP", IFF_SLAVE_INACTIVE, IFF_MASTER_8023AD, true, ETH_P_IP, false, false},
	};
	tag = 5;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		free_delivered();
		dev.priv_flags = r.slave;
		master.priv_flags = r.master;
		dev.master = r.has_master ? &master : nullptr;
		// A pure ACK is never merged: this is the unmerged path.
		Seg s;
		s.payload = 0;
		lro_vlan_hwaccel_receive_skb(&mgr, frame(s, r.broadcast ? BCAST : dev.address, htons(r.proto)), &vgrp, tag,
					     nullptr);
		// And a merged packet is filtered the same at its flush.
		if (r.proto == ETH_P_IP) {
			Seg d;
			lro_vlan_hwaccel_receive_skb(&mgr, frame(d, r.broadcast ? BCAST : dev.address), &vgrp, tag,
						     nullptr);
			lro_flush_all(&mgr);
		}
		size_t offered = r.proto == ETH_P_IP ? 2 : 1;
		EXPECT_EQ(delivered.size(), r.passes ? offered : 0u);
		for (struct sk_buff *skb : delivered)
			EXPECT_EQ(skb->dev, &vdev);
	}
	dev.master = nullptr;
}

// A tag the hardware left in the frame is 4 bytes the length check must
// not count; a manager that says the hardware takes tags off counts them.
TEST_F(LroTest, TagsLeftInTheFrameMergeLikeUntaggedFrames)
{
	for (unsigned long features : {LRO_F_NAPI, LRO_F_NAPI | LRO_F_EXTRACT_VLAN_ID}) {
		SCOPED_TRACE(features);
		free_delivered();
		mgr.features = features;
		u32 seq = ISN;
		for (int i = 0; i < 3; i++) {
			Seg s;
			s.seq = seq;
			seq += s.payload;
			struct sk_buff *skb = frame(s, dev.address, 0, true);
			ASSERT_EQ(skb->protocol, htons(ETH_P_8021Q));
			lro_receive_skb(&mgr, skb, nullptr);
		}
		lro_flush_all(&mgr);
		if (features & LRO_F_EXTRACT_VLAN_ID) {
			EXPECT_EQ(delivered.size(), 3u); // each looks padded by 4 bytes
			continue;
		}
		ASSERT_EQ(delivered.size(), 1u);
		Seen s = receive(delivered[0], 4);
		EXPECT_EQ(s.payload, 300u);
		EXPECT_TRUE(s.sums_ok);
		EXPECT_TRUE(s.bytes_ok);
		EXPECT_EQ(delivered[0]->dev, &dev);
	}
}

// Frames in pages through the VLAN variant: the merged packet and the one
// that broke it go up on the VLAN device, counted and classed there.
TEST_F(LroTest, TaggedFramesInPagesGoUpOnTheirVlanDevice)
{
	static const u8 MCAST[ETH_ALEN] = {0x01, 0, 0x5e, 0, 0, 1};
	static const u8 ELSEWHERE[ETH_ALEN] = {2, 0, 0, 0, 0, 9};
	struct Row {
		const char *name;
		const u8 *dest;
		u8 kind;
		unsigned long multicast;
	} rows[] = {
		{"the VLAN's own address", VLAN_MAC, PACKET_HOST, 0},
		{"multicast", MCAST, PACKET_MULTICAST, 2},
		{"another host", ELSEWHERE, PACKET_OTHERHOST, 0},
	};
	mgr.features = 0;
	vlan = true;
	tag = 0x6005;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		free_delivered();
		vdev.stats = {};
		u32 seq = ISN;
		for (int i = 0; i < 3; i++) {
			Seg s;
			s.seq = seq;
			offer_frag(s, r.dest);
			seq += s.payload;
		}
		Seg fin;
		fin.seq = seq;
		fin.flags |= TCPH_FIN;
		offer_frag(fin, r.dest);
		ASSERT_EQ(delivered.size(), 2u);
		EXPECT_EQ(napi_calls, 0);
		EXPECT_EQ(skb_shinfo(delivered[0])->nr_frags, 3u);
		Seen s = receive(delivered[0]);
		EXPECT_TRUE(s.sums_ok);
		EXPECT_TRUE(s.bytes_ok);
		EXPECT_EQ(s.payload, 300u);
		EXPECT_EQ(receive(delivered[1]).flags, TCPH_ACK | TCPH_FIN);
		for (struct sk_buff *skb : delivered) {
			EXPECT_EQ(skb->dev, &vdev);
			EXPECT_EQ(skb->packet_kind, r.kind);
			EXPECT_EQ(skb->priority, 103u);
		}
		EXPECT_EQ(vdev.stats.rx_packets, 2u);
		EXPECT_EQ(vdev.stats.multicast, r.multicast);
	}
}

} // namespace
