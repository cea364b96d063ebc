// 802.2 LLC and its clients on an Ethernet device: received frames go to
// the station, to a SAP's own function (a clone) and to the handler of
// their class, or are dropped (unknown SAP, unknown command, another
// host's, another namespace's, too short), with 802.3 padding cut; SNAP
// clients are found by their descriptor; and the frames the 802.2, SNAP
// and Ethernet II clients send carry the right link and LLC headers.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fake_slab.h"
#include "hosted.h"
#include "net_fakes.h"
#include <net/llc.h>
#include <net/datalink.h>
#include <net/net_namespace.h>
#include <kavix/etherdevice.h>
#include <kavix/netdevice.h>
#include <kavix/trdevice.h>
#include <kavix/if_ether.h>
#include <kavix/if_arp.h>
#include <kavix/skbuff.h>
#include <kavix/string.h>
#include <asm/byteorder.h>

using bytes = std::vector<u8>;

namespace {
// Holds copies, because dev_queue_xmit frees the buffer before a test can look at it.
std::vector<bytes> sent;		// frames given to dev_queue_xmit
int routed;				// Token Ring headers source-routed
std::vector<struct packet_type *> packs;
} // namespace

extern "C" {
struct net init_net;
rwlock_t dev_base_lock;
void dev_add_pack(struct packet_type *pt) { packs.push_back(pt); }
void synchronize_net(void) {}
int dev_queue_xmit(struct sk_buff *skb)
{
	sent.emplace_back(skb->data, skb->data + skb->len);
	kfree_skb(skb);
	return 0;
}
// Only counts the call and leaves the header as built, so LinkHeaders can expect all 32 bytes of
// it.
void tr_source_route(struct sk_buff *, struct trh_hdr *, struct net_device *) { routed++; }
struct net_device *alloc_netdev_mq(int, const char *, void (*)(struct net_device *), unsigned int) { return nullptr; }
int arp_find(unsigned char *, struct sk_buff *) { return 1; }
}

namespace {

const bytes self = {0x02, 0, 0, 0, 0, 1}, peer = {0x02, 0, 0, 0, 0, 2};
struct net other_net;
struct net_device eth0;

void setup_device()
{
	// The tests share one initialised stack. A second llc_init would register its packet types
	// again and break the count of two below. A failed ASSERT here returns from this helper only,
	// and later calls do not retry.
	static bool done;
	if (done)
		return;
	done = true;
	netfake::skb_caches();
	ether_setup(&eth0);
	memcpy(eth0.address, self.data(), 6);
	strcpy(eth0.name, "eth0");
	eth0.nd_net = &init_net;
	INIT_LIST_HEAD(&init_net.dev_base_head);
	rwlock_init(&dev_base_lock);
	ASSERT_EQ(llc_init(), 0);
	ASSERT_EQ(packs.size(), 2u);
	ASSERT_EQ(snap_init(), 0);
}

// An Ethernet frame to dst with an 802.3 length and the given LLC bytes
// and payload, padded to 60 bytes, classified as the device would.
struct sk_buff *frame_in(const bytes &dst, const bytes &llc, size_t payload, int length_adjust = 0)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	// The length field counts LLC bytes and payload but not the padding: 3 + 5 bytes give a length
	// of 8 in a 60-byte frame, with 38 bytes of padding for the receiver to cut. length_adjust
	// changes the field alone, never the bytes present.
	size_t body = llc.size() + payload, wire = ETH_HLEN + body < 60 ? 60 : ETH_HLEN + body;
	u8 *f = (u8 *)skb_put(skb, (unsigned)wire);
	memset(f, 0, wire);
	memcpy(f, dst.data(), 6);
	memcpy(f + 6, peer.data(), 6);
	int length = (int)body + length_adjust;
	f[12] = (u8)(length >> 8);
	f[13] = (u8)length;
	memcpy(f + ETH_HLEN, llc.data(), llc.size());
	memset(f + ETH_HLEN + llc.size(), 0x77, payload);
	// Pulls the Ethernet header, sets skb->dev and classes the destination against eth0's address,
	// so setup_device must have run. A value this small in the type field is read as an 802.3
	// length, which gives ETH_P_802_2.
	skb->protocol = eth_type_trans(skb, &eth0);
	return skb;
}

// What a handler was given; an empty who means it was not called. Each handler owns its buffer and
// must free it, or the live counts in the tests would not come back to their start.
struct Heard {
	std::string who;
	unsigned len;
} heard_sap, heard_class, heard_station, heard_snap;
int heard_class_type;
int sap_func(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	heard_sap = {"sap", skb->len};
	kfree_skb(skb);
	return 0;
}
void sap_frames(struct llc_sap *, struct sk_buff *skb)
{
	heard_class = {"sap frames", skb->len};
	heard_class_type = LLC_DEST_SAP;
	kfree_skb(skb);
}
void conn_frames(struct llc_sap *, struct sk_buff *skb)
{
	heard_class = {"connection frames", skb->len};
	heard_class_type = LLC_DEST_CONN;
	kfree_skb(skb);
}
void station(struct sk_buff *skb)
{
	heard_station = {"station", skb->len};
	kfree_skb(skb);
}
struct packet_type *snap_pt;
int snap_client(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
	heard_snap = {"snap", skb->len};
	snap_pt = pt;
	kfree_skb(skb);
	return 0;
}

TEST(Llc, Receive)
{
	setup_device();
	struct llc_sap *sap = llc_sap_open(0x42, sap_func);
	ASSERT_NE(sap, nullptr);
	EXPECT_EQ(llc_sap_open(0x42, nullptr), nullptr); // taken
	llc_add_pack(LLC_DEST_SAP, sap_frames);
	llc_add_pack(LLC_DEST_CONN, conn_frames);
	llc_set_station_handler(station);
	// Taken after the SAP is opened, so its own allocation is in the baseline and every frame must
	// bring the count back to exactly this.
	long live = fakeslab::live();

	struct {
		const char *what;
		bytes dst;
		bytes llc;
		size_t payload;
		int length_adjust;
		struct net *net;
		// Separate from klass because the SAP's function does not depend on the command: the
		// unknown 0x07 still reaches it, though no class handler is called.
		bool sap_func;
		int klass; // 0: no class handler
		unsigned class_len;
		bool station;
	} rows[] = {
		{"UI to the SAP, padding cut", self, {0x42, 0x10, 0x03}, 5, 0, &init_net, true, LLC_DEST_SAP, 5, false},
		{"TEST with the poll bit", self, {0x42, 0x10, 0xF3}, 20, 0, &init_net, true, LLC_DEST_SAP, 20, false},
		{"XID", self, {0x42, 0x10, 0xAF}, 50, 0, &init_net, true, LLC_DEST_SAP, 50, false},
		{"SABME", self, {0x42, 0x10, 0x6F}, 0, 0, &init_net, true, LLC_DEST_CONN, 0, false},
		{"I frame, 4-byte header", self, {0x42, 0x10, 0x00, 0x00}, 10, 0, &init_net, true, LLC_DEST_CONN, 10, false},
		{"S frame", self, {0x42, 0x10, 0x01, 0x00}, 0, 0, &init_net, true, LLC_DEST_CONN, 0, false},
		{"unknown U command", self, {0x42, 0x10, 0x07}, 4, 0, &init_net, true, 0, 0, false},
		{"broadcast UI", bytes(6, 0xff), {0x42, 0x10, 0x03}, 4, 0, &init_net, true, LLC_DEST_SAP, 4, false},
		{"length longer than the frame", self, {0x42, 0x10, 0x03}, 50, 40, &init_net, true, LLC_DEST_SAP, 50, false},
		{"no such SAP", self, {0x43, 0x10, 0x03}, 4, 0, &init_net, false, 0, 0, false},
		{"to the station", self, {0x00, 0x10, 0xAF}, 6, 0, &init_net, false, 0, 0, true},
		{"another host's", peer, {0x42, 0x10, 0x03}, 4, 0, &init_net, false, 0, 0, false},
		{"another namespace's", self, {0x42, 0x10, 0x03}, 4, 0, &other_net, false, 0, 0, false},
	};
	for (auto &r : rows) {
		// Cleared for each row, since a result left from the row before would pass for a delivery.
		heard_sap = heard_class = heard_station = {};
		heard_class_type = 0;
		eth0.nd_net = r.net;
		struct sk_buff *skb = frame_in(r.dst, r.llc, r.payload, r.length_adjust);
		EXPECT_EQ(ntohs(skb->protocol), ETH_P_802_2) << r.what;
		llc_rcv(skb, &eth0, &llc_packet_type, &eth0);
		eth0.nd_net = &init_net;
		EXPECT_EQ(heard_sap.who == "sap", r.sap_func) << r.what;
		EXPECT_EQ(heard_class_type, r.klass) << r.what;
		if (r.klass)
			EXPECT_EQ(heard_class.len, r.class_len) << r.what;
		EXPECT_EQ(heard_station.who == "station", r.station) << r.what;
		EXPECT_EQ(fakeslab::live(), live) << r.what; // nothing held
	}
	// Too short for an LLC header: dropped.
	struct sk_buff *tiny = alloc_skb(64, GFP_KERNEL);
	// Built by hand because frame_in pads to 60 bytes. Two bytes are one short of the smallest LLC
	// header, and dev is set here as eth_type_trans does not run.
	memset(skb_put(tiny, 2), 0x42, 2);
	tiny->dev = &eth0;
	llc_rcv(tiny, &eth0, &llc_packet_type, &eth0);
	EXPECT_EQ(fakeslab::live(), live);

	// Without a class handler or station handler the frames go.
	llc_remove_pack(LLC_DEST_SAP);
	llc_set_station_handler(nullptr);
	heard_class_type = 0;
	// SAP 0x42 is still open, so this frame is lost for want of a class handler and not for want
	// of a SAP.
	llc_rcv(frame_in(self, {0x42, 0x10, 0x03}, 4), &eth0, &llc_packet_type, &eth0);
	llc_rcv(frame_in(self, {0x00, 0x10, 0x03}, 4), &eth0, &llc_packet_type, &eth0);
	EXPECT_EQ(heard_class_type, 0);
	EXPECT_EQ(fakeslab::live(), live);
	llc_remove_pack(LLC_DEST_CONN);

	// The last reference closes the SAP: its number is free again.
	struct llc_sap *found = llc_sap_find(0x42);
	EXPECT_EQ(found, sap);
	// The find took a reference of its own, so this put leaves the one from llc_sap_open, and only
	// the next put closes the SAP.
	llc_sap_put(found);
	llc_sap_put(sap);
	EXPECT_EQ(llc_sap_find(0x42), nullptr);
}

TEST(Llc, SnapClients)
{
	setup_device();
	// Both end in the same protocol bytes, 80 9b, and differ in the first three, so a lookup that
	// compared the protocol alone would deliver the second frame too.
	const u8 desc[5] = {0x00, 0x00, 0xf8, 0x80, 0x9b}, other[5] = {0x08, 0x00, 0x07, 0x80, 0x9b};
	struct datalink_proto *client = register_snap_client(desc, snap_client);
	ASSERT_NE(client, nullptr);
	EXPECT_EQ(client->header_length, 8);
	EXPECT_EQ(register_snap_client(desc, snap_client), nullptr);
	long live = fakeslab::live();
	struct {
		const u8 *desc;
		bool heard;
	} rows[] = {{desc, true}, {other, false}};
	for (auto &r : rows) {
		heard_snap = {};
		bytes llc = {0xAA, 0xAA, 0x03};
		llc.insert(llc.end(), r.desc, r.desc + 5);
		llc_rcv(frame_in(self, llc, 30), &eth0, &llc_packet_type, &eth0);
		EXPECT_EQ(heard_snap.who == "snap", r.heard);
		if (r.heard) {
			// 14 + 8 + 30 is 52, so the frame carries 8 bytes of padding. Seeing 30 shows that the
			// padding was cut and both the LLC and the SNAP header pulled.
			EXPECT_EQ(heard_snap.len, 30u);
			EXPECT_EQ(snap_pt, &snap_packet_type);
		}
		EXPECT_EQ(fakeslab::live(), live);
	}
	unregister_snap_client(client);
	heard_snap = {};
	bytes llc = {0xAA, 0xAA, 0x03};
	llc.insert(llc.end(), desc, desc + 5);
	llc_rcv(frame_in(self, llc, 30), &eth0, &llc_packet_type, &eth0);
	EXPECT_EQ(heard_snap.who, "");
}

// What each client puts before 4 payload bytes sent to peer.
TEST(Llc, ClientsSend)
{
	setup_device();
	const u8 desc[5] = {0x00, 0x00, 0x00, 0x81, 0x37};
	struct datalink_proto *p8022 = register_8022_client(0xE0, nullptr);
	ASSERT_NE(p8022, nullptr);
	EXPECT_EQ(p8022->header_length, 3);
	EXPECT_EQ(register_8022_client(0xE0, nullptr), nullptr); // the SAP is taken
	struct datalink_proto *snap = register_snap_client(desc, snap_client), *eii = make_EII_client();
	ASSERT_TRUE(snap && eii);
	struct {
		struct datalink_proto *client;
		// The 802.3 length covers the headers after it and the 4 payload bytes: 3 + 4 = 0x07 for
		// 802.2 and 8 + 4 = 0x0c for SNAP. Ethernet II has a type there and no LLC bytes.
		bytes after_addresses; // type or length, then the LLC and SNAP bytes
	} rows[] = {
		{p8022, {0x00, 0x07, 0xE0, 0xE0, 0x03}},
		{snap, {0x00, 0x0c, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x81, 0x37}},
		{eii, {0x81, 0x37}},
	};
	for (auto &r : rows) {
		sent.clear();
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		// Headers are pushed in front of the payload, so the room must exist beforehand; the
		// longest here is 14 + 8 = 22 bytes.
		skb_reserve(skb, 64);
		memset(skb_put(skb, 4), 0x66, 4);
		skb->dev = &eth0;
		EXPECT_EQ(r.client->request(r.client, skb, peer.data()), 0);
		ASSERT_EQ(sent.size(), 1u);
		const bytes &f = sent[0];
		ASSERT_EQ(f.size(), 12 + r.after_addresses.size() + 4);
		EXPECT_EQ(bytes(f.begin(), f.begin() + 6), peer);
		EXPECT_EQ(bytes(f.begin() + 6, f.begin() + 12), self);
		EXPECT_EQ(bytes(f.begin() + 12, f.end() - 4), r.after_addresses);
	}
	unregister_8022_client(p8022);
	unregister_snap_client(snap);
	destroy_EII_client(eii);
	EXPECT_EQ(llc_sap_find(0xE0), nullptr);
}

// A Token Ring device gets its 32-byte header, source-routed; a medium
// LLC does not know gets -EINVAL, and the frame is not kept.
TEST(Llc, LinkHeaders)
{
	setup_device();
	struct llc_sap *sap = llc_sap_open(0x50, nullptr);
	ASSERT_NE(sap, nullptr);
	struct net_device tr0 = {}, odd = {};
	tr0.type = ARPHRD_IEEE802_TR;
	memcpy(tr0.address, self.data(), 6);
	odd.type = ARPHRD_FDDI;
	long live = fakeslab::live();
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 64);
	memset(skb_put(skb, 4), 0x66, 4);
	skb->dev = &tr0;
	sent.clear();
	routed = 0;
	EXPECT_EQ(llc_build_and_send_ui_pkt(sap, skb, peer.data(), 0x51), 0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(routed, 1);
	const bytes &f = sent[0];
	// 32 bytes of link header, 3 of LLC and 4 of payload. The addresses end at 14 and the routing
	// fields fill the rest up to 32, where the LLC header starts with the destination SAP, then
	// the sender's own.
	ASSERT_EQ(f.size(), 32u + 3 + 4);
	EXPECT_EQ(f[0], AC);
	EXPECT_EQ(f[1], LLC_FRAME);
	EXPECT_EQ(bytes(f.begin() + 2, f.begin() + 8), peer);
	EXPECT_EQ(bytes(f.begin() + 8, f.begin() + 14), self);
	EXPECT_EQ(bytes(f.begin() + 32, f.begin() + 35), (bytes{0x51, 0x50, 0x03}));

	skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 64);
	skb->dev = &odd;
	EXPECT_EQ(llc_build_and_send_ui_pkt(sap, skb, peer.data(), 0x51), -EINVAL);
	// The test does not free the refused buffer itself, so an unchanged count means the send path
	// did so on its error return.
	EXPECT_EQ(fakeslab::live(), live);
	llc_sap_put(sap);
}

} // namespace
