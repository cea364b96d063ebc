// Received Ethernet frames sorted by eth_type_trans: to this host, to a
// group, broadcast or to another host by destination; and by the type
// field, an Ethernet II type, raw 802.3 (a payload opening 0xFFFF) or an
// 802.2 frame behind an 802.3 length.
#include <gtest/gtest.h>
#include <vector>
#include "hosted.h"
#include "net_fakes.h"
#include <kavix/etherdevice.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/skbuff.h>
#include <asm/byteorder.h>

// The allocator eth.cpp wraps; these frames need no device of their own.
extern "C" struct net_device *alloc_netdev_mq(int, const char *, void (*)(struct net_device *), unsigned int)
{
	ADD_FAILURE();
	return nullptr;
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

} // namespace
