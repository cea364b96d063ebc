// Received Ethernet frames sorted by eth_type_trans: to this host, to a
// group, broadcast or to another host by destination; and by the type
// field, an Ethernet II type, raw 802.3 (a payload opening 0xFFFF) or an
// 802.2 frame behind an 802.3 length. The Ethernet, FDDI and Fibre
// Channel headers with and without a known destination, their rebuild
// once ARP answers, FDDI's classifier and the media's MTU ranges.
#include <gtest/gtest.h>
#include <vector>
#include "hosted.h"
#include "net_fakes.h"
#include <kavix/etherdevice.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/skbuff.h>
#include <kavix/fddidevice.h>
#include <kavix/if_arp.h>
#include <asm/byteorder.h>
#include <string>

namespace {
struct net_device allocated;
std::string allocated_pattern;
std::vector<u8> arp_answer; // empty: still resolving
} // namespace

extern "C" struct net_device *alloc_netdev_mq(int, const char *pattern, void (*setup)(struct net_device *),
					       unsigned int)
{
	allocated = {};
	allocated_pattern = pattern;
	setup(&allocated);
	return &allocated;
}

extern "C" int arp_find(unsigned char *haddr, struct sk_buff *)
{
	if (arp_answer.empty())
		return 1;
	memcpy(haddr, arp_answer.data(), arp_answer.size());
	return 0;
}

namespace {

TEST(EthTypeTrans, PacketKinds)
{
	netfake::skb_caches();
	static struct net_device dev;
	const u8 self[ETH_ALEN] = {0x02, 0, 0, 0, 0, 7};
	memcpy(dev.address, self, ETH_ALEN);
	memset(dev.broadcast, 0xff, ETH_ALEN);
	using mac = std::vector<u8>;
	const mac host(self, self + ETH_ALEN), other = {0x02, 0, 0, 0, 0, 8}, bcast(6, 0xff),
		group = {0x01, 0x00, 0x5e, 0, 0, 1};
	struct row {
		const char *what;
		mac dest;
		u16 type; // as on the wire
		u16 first; // the first payload bytes
		u8 kind;
		u16 protocol;
	} rows[] = {
		{"to this host", host, 0x0800, 0x4500, PACKET_HOST, ETH_P_IP},
		{"to another host", other, 0x0806, 0, PACKET_OTHERHOST, ETH_P_ARP},
		{"broadcast", bcast, 0x0806, 0, PACKET_BROADCAST, ETH_P_ARP},
		{"to a group", group, 0x86dd, 0, PACKET_MULTICAST, ETH_P_IPV6},
		{"lowest Ethernet II type", host, 0x0600, 0, PACKET_HOST, 0x0600},
		{"802.3 length, 802.2 inside", host, 0x0040, 0xaaaa, PACKET_HOST, ETH_P_802_2},
		{"largest 802.3 length", host, 0x05ff, 0xe0e0, PACKET_HOST, ETH_P_802_2},
		{"raw 802.3", other, 0x0040, 0xffff, PACKET_OTHERHOST, ETH_P_802_3},
	};
	for (const row &r : rows) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN + 46);
		memset(eth, 0, ETH_HLEN + 46);
		memcpy(eth->h_dest, r.dest.data(), ETH_ALEN);
		memcpy(eth->h_source, other.data(), ETH_ALEN);
		eth->h_proto = htons(r.type);
		u8 *payload = (u8 *)(eth + 1);
		payload[0] = (u8)(r.first >> 8);
		payload[1] = (u8)r.first;
		EXPECT_EQ(ntohs(eth_type_trans(skb, &dev)), r.protocol) << r.what;
		EXPECT_EQ(skb->packet_kind, r.kind) << r.what;
		EXPECT_EQ(skb->len, 46u) << r.what;
		EXPECT_EQ(skb->data, payload) << r.what;
		EXPECT_EQ(skb->dev, &dev) << r.what;
		kfree_skb(skb);
	}
}

using mac = std::vector<u8>;
const mac station = {0x02, 0, 0, 0, 0, 7}, peer = {0x02, 0, 0, 0, 0, 9};

struct net_device *make_dev(struct net_device *(*alloc)())
{
	struct net_device *dev = alloc();
	memcpy(dev->address, station.data(), 6);
	strcpy(dev->name, "x0");
	return dev;
}
struct net_device *eth_dev() { return make_dev([] { return alloc_etherdev(0); }); }
struct net_device *fddi_dev() { return make_dev([] { return alloc_fddidev(0); }); }
struct net_device *fc_dev() { return make_dev([] { return alloc_fcdev(0); }); }

TEST(LinkLayers, Setup)
{
	struct {
		struct net_device *(*make)();
		const char *pattern;
		unsigned short type, hard_header_len;
		unsigned mtu, tx_queue_len, flags;
	} rows[] = {
		{eth_dev, "eth%d", ARPHRD_ETHER, 14, 1500, 1000, IFF_BROADCAST | IFF_MULTICAST},
		{fddi_dev, "fddi%d", ARPHRD_FDDI, 24, 4470, 100, IFF_BROADCAST | IFF_MULTICAST},
		{fc_dev, "fc%d", ARPHRD_IEEE802, 20, 2024, 100, IFF_BROADCAST},
	};
	for (auto &r : rows) {
		struct net_device *dev = r.make();
		EXPECT_EQ(allocated_pattern, r.pattern);
		EXPECT_EQ(dev->type, r.type) << r.pattern;
		EXPECT_EQ(dev->hard_header_len, r.hard_header_len) << r.pattern;
		EXPECT_EQ(dev->mtu, r.mtu) << r.pattern;
		EXPECT_EQ(dev->tx_queue_len, r.tx_queue_len) << r.pattern;
		EXPECT_EQ(dev->flags, r.flags) << r.pattern;
		EXPECT_EQ(dev->addr_len, 6) << r.pattern;
		EXPECT_EQ(mac(dev->broadcast, dev->broadcast + 6), mac(6, 0xff)) << r.pattern;
	}
	// Each medium's MTU range, at its edges.
	struct {
		struct net_device *(*make)();
		int mtu;
		int result;
	} mtus[] = {
		{eth_dev, 67, -EINVAL}, {eth_dev, 68, 0},	 {eth_dev, 1500, 0},	   {eth_dev, 1501, -EINVAL},
		{fddi_dev, 20, -EINVAL}, {fddi_dev, 21, 0}, {fddi_dev, 4470, 0}, {fddi_dev, 4471, -EINVAL},
		{eth_dev, -1, -EINVAL},
	};
	for (auto &m : mtus) {
		struct net_device *dev = m.make();
		unsigned before = dev->mtu;
		EXPECT_EQ(dev->change_mtu(dev, m.mtu), m.result) << m.mtu;
		EXPECT_EQ(dev->mtu, m.result ? before : (unsigned)m.mtu) << m.mtu;
	}
}

// The header each medium puts before a 20-byte payload: its length (its
// negative without a destination), the bytes before the addresses, where
// the addresses sit and whether a SNAP trailer names the type.
TEST(LinkLayers, Headers)
{
	netfake::skb_caches();
	struct {
		const char *what;
		struct net_device *(*make)();
		unsigned short type;
		bool to_peer;
		int created;
		int lead; // bytes before the destination address
		int snap_at; // -1: no trailer
	} rows[] = {
		{"ethernet IPv4", eth_dev, ETH_P_IP, true, 14, 0, -1},
		{"ethernet unresolved", eth_dev, ETH_P_IP, false, -14, 0, -1},
		{"fddi IPv4", fddi_dev, ETH_P_IP, true, 21, 1, 13},
		{"fddi IPv6", fddi_dev, ETH_P_IPV6, true, 21, 1, 13},
		{"fddi ARP unresolved", fddi_dev, ETH_P_ARP, false, -21, 1, 13},
		{"fddi other type", fddi_dev, 0x8137, true, 13, 1, -1},
		{"fc IPv4", fc_dev, ETH_P_IP, true, 20, 0, 12},
		{"fc ARP", fc_dev, ETH_P_ARP, true, 20, 0, 12},
		{"fc IPv6 has no trailer", fc_dev, ETH_P_IPV6, true, 12, 0, -1},
		{"fc unresolved", fc_dev, ETH_P_IP, false, -20, 0, 12},
	};
	for (auto &r : rows) {
		struct net_device *dev = r.make();
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 64);
		memset(skb_put(skb, 20), 0x45, 20);
		int created = dev->header_ops->create(skb, dev, r.type, r.to_peer ? peer.data() : nullptr, nullptr, 20);
		EXPECT_EQ(created, r.created) << r.what;
		int len = created < 0 ? -created : created;
		EXPECT_EQ(skb->len, 20u + (unsigned)len) << r.what;
		const u8 *h = skb->data;
		if (r.lead)
			EXPECT_EQ(h[0], FDDI_FC_K_ASYNC_LLC_DEF) << r.what;
		if (r.to_peer)
			EXPECT_EQ(mac(h + r.lead, h + r.lead + 6), peer) << r.what;
		int src = r.lead + 6;
		EXPECT_EQ(mac(h + src, h + src + 6), station) << r.what;
		if (r.snap_at >= 0) {
			const u8 *t = h + r.snap_at;
			EXPECT_EQ(mac(t, t + 8), (mac{0xaa, 0xaa, 0x03, 0, 0, 0, (u8)(r.type >> 8), (u8)r.type}))
				<< r.what;
		}
		kfree_skb(skb);
	}
}

// A header made without a destination is finished by rebuild: IPv4 asks
// ARP (1 while it waits, the header untouched), other types are
// reported and left.
TEST(LinkLayers, Rebuild)
{
	netfake::skb_caches();
	struct {
		const char *what;
		struct net_device *(*make)();
		unsigned short type;
		bool answered;
		int result;
		int dest_at; // -1: the destination stays unknown
	} rows[] = {
		{"ethernet IPv4 resolved", eth_dev, ETH_P_IP, true, 0, 0},
		{"ethernet IPv4 waiting", eth_dev, ETH_P_IP, false, 1, -1},
		{"ethernet other type", eth_dev, 0x8137, true, 0, -1},
		{"fddi IPv4 resolved", fddi_dev, ETH_P_IP, true, 0, 1},
		{"fddi IPv4 waiting", fddi_dev, ETH_P_IP, false, 1, -1},
		{"fddi ARP is not resolved", fddi_dev, ETH_P_ARP, true, 0, -1},
		{"fc IPv4 resolved", fc_dev, ETH_P_IP, true, 0, 0},
		{"fc ARP is not resolved", fc_dev, ETH_P_ARP, true, 0, -1},
	};
	for (auto &r : rows) {
		struct net_device *dev = r.make();
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 64);
		memset(skb_put(skb, 20), 0x45, 20);
		skb->dev = dev;
		int created = dev->header_ops->create(skb, dev, r.type, nullptr, nullptr, 20);
		ASSERT_LT(created, 0) << r.what;
		int lead = dev->type == ARPHRD_FDDI ? 1 : 0;
		memset(skb->data + lead, 0, 6);
		arp_answer = r.answered ? peer : mac();
		EXPECT_EQ(dev->header_ops->rebuild(skb), r.result) << r.what;
		EXPECT_EQ(skb->len, 20u - (unsigned)created) << r.what;
		const u8 *d = skb->data + lead;
		EXPECT_EQ(mac(d, d + 6), r.dest_at >= 0 ? peer : mac(6, 0)) << r.what;
		kfree_skb(skb);
	}
}

// FDDI frames: the SAP tells 802.2 from SNAP; a frame too short for the
// trailer is not read past its end; other hosts' frames only count as
// such in promiscuous mode.
TEST(LinkLayers, FddiTypeTrans)
{
	netfake::skb_caches();
	struct {
		const char *what;
		mac dest;
		u8 dsap;
		unsigned len;
		bool promisc;
		u16 protocol;
		unsigned left;
		u8 kind;
	} rows[] = {
		{"SNAP IPv4 to us", station, 0xaa, 60, false, ETH_P_IP, 39, PACKET_HOST},
		{"802.2 to us", station, 0xe0, 60, false, ETH_P_802_2, 47, PACKET_HOST},
		{"SNAP broadcast", mac(6, 0xff), 0xaa, 60, false, ETH_P_IP, 39, PACKET_BROADCAST},
		{"SNAP to a group", {0x01, 0, 0x5e, 0, 0, 1}, 0xaa, 60, false, ETH_P_IP, 39, PACKET_MULTICAST},
		{"another host, promiscuous", peer, 0xaa, 60, true, ETH_P_IP, 39, PACKET_OTHERHOST},
		{"another host, not promiscuous", peer, 0xaa, 60, false, ETH_P_IP, 39, PACKET_HOST},
		{"too short for a trailer", station, 0xaa, 16, false, ETH_P_802_2, 3, PACKET_HOST},
	};
	for (auto &r : rows) {
		struct net_device *dev = fddi_dev();
		if (r.promisc)
			dev->flags |= IFF_PROMISC;
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		u8 *f = (u8 *)skb_put(skb, r.len);
		memset(f, 0, r.len);
		f[0] = FDDI_FC_K_ASYNC_LLC_DEF;
		memcpy(f + 1, r.dest.data(), 6);
		memcpy(f + 7, peer.data(), 6);
		f[13] = r.dsap;
		if (r.len >= 21) {
			f[19] = 0x08;
			f[20] = 0x00;
		}
		EXPECT_EQ(ntohs(fddi_type_trans(skb, dev)), r.protocol) << r.what;
		EXPECT_EQ(skb->len, r.left) << r.what;
		EXPECT_EQ(skb->packet_kind, r.kind) << r.what;
		EXPECT_EQ(skb->link_header, f) << r.what;
		kfree_skb(skb);
	}
}

} // namespace
