// The Token Ring route cache on a fake clock: frames to unknown stations
// go as limited broadcasts with a routing field of 2 bytes; a directed
// frame teaches its source's route, which frames back then take reversed,
// or marks the source as on the local ring (no routing field); broadcasts
// teach nothing; unused routes expire with the timer, used ones stay; and
// /proc/net/tr_rif lists what is left.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#include "hosted.h"
#include "net_fakes.h"
#include <kavix/string.h>
#include <kavix/trdevice.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/timer.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/init.h>
#include <kavix/sprintf.h>
#include <asm/byteorder.h>
#include <net/net_namespace.h>
#include <kavix/sysctl.h>

namespace {
struct timer_list *rif_timer_seen;
unsigned long rif_timer_expires;
const struct file_operations *rif_fops;
int (*rif_show)(struct seq_file *, void *);
std::string listing;
struct net_device tr0;
std::vector<u8> arp_answer; // empty: the next hop is still being resolved
struct ctl_table *sysctl_root;
} // namespace

extern "C" {
volatile unsigned long jiffies;
struct net init_net;
void init_timer(struct timer_list *) {}
int mod_timer(struct timer_list *timer, unsigned long expires)
{
	rif_timer_seen = timer;
	rif_timer_expires = expires;
	return 0;
}
struct proc_dir_entry *proc_net_fops_create(struct net *, const char *name, umode_t, const struct file_operations *fops)
{
	if (!strcmp(name, "tr_rif"))
		rif_fops = fops;
	return nullptr;
}
int single_open(struct file *, int (*show)(struct seq_file *, void *), void *)
{
	rif_show = show;
	return 0;
}
int single_release(struct inode *, struct file *) { return 0; }
ssize_t seq_read(struct file *, char *, size_t, loff_t *) { return 0; }
loff_t seq_lseek(struct file *, loff_t, int) { return 0; }
int seq_puts(struct seq_file *, const char *s)
{
	listing += s;
	return 0;
}
int seq_putc(struct seq_file *, char c)
{
	listing += c;
	return 0;
}
int seq_printf(struct seq_file *, const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	listing += buf;
	return 0;
}
struct net_device *__dev_get_by_index(struct net *, int ifindex) { return ifindex == tr0.ifindex ? &tr0 : nullptr; }
int arp_find(unsigned char *haddr, struct sk_buff *)
{
	if (arp_answer.empty())
		return 1;
	memcpy(haddr, arp_answer.data(), arp_answer.size());
	return 0;
}
struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	sysctl_root = table;
	return nullptr;
}
int proc_dointvec(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *) { return 0; }
struct net_device *alloc_netdev_mq(int, const char *, void (*setup)(struct net_device *), unsigned int)
{
	setup(&tr0);
	return &tr0;
}
}

namespace {

using mac = std::vector<u8>;
const mac self = {0x02, 0, 0, 0, 0, 1}, far_station = {0x02, 0, 0, 0, 0, 5}, near_station = {0x02, 0, 0, 0, 0, 6},
	  loud_station = {0x02, 0, 0, 0, 0, 7};

// A received IPv4 frame from src to dst, with the routing field rif (its
// routing control first) when given.
struct sk_buff *frame_in(const mac &src, const mac &dst, std::vector<u16> rif)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	auto *trh = (struct trh_hdr *)skb_put(skb, 14 + rif.size() * 2);
	trh->ac = AC;
	trh->fc = LLC_FRAME;
	memcpy(trh->daddr, dst.data(), TR_ALEN);
	memcpy(trh->saddr, src.data(), TR_ALEN);
	if (!rif.empty())
		trh->saddr[0] |= TR_RII;
	u8 *field = (u8 *)trh + 14;
	for (size_t i = 0; i < rif.size(); i++) {
		field[2 * i] = (u8)(rif[i] >> 8);
		field[2 * i + 1] = (u8)rif[i];
	}
	auto *llc = (struct llc_snap *)skb_put(skb, sizeof(struct llc_snap));
	*llc = {EXTENDED_SAP, EXTENDED_SAP, UI_CMD, {0, 0, 0}, htons(ETH_P_IP)};
	memset(skb_put(skb, 20), 0x45, 20);
	skb->dev = &tr0;
	return skb;
}

// The header tr0 builds for an IPv4 frame to dst: its routing control
// (0 without a routing field) and its length before the SNAP trailer.
struct sent {
	int created;
	unsigned header;
	u16 rcf;
	std::vector<u16> segs;
};
sent frame_out(const mac &dst)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 64);
	memset(skb_put(skb, 20), 0x45, 20);
	int created = tr0.header_ops->create(skb, &tr0, ETH_P_IP, dst.data(), nullptr, 20);
	sent s = {created, skb->len - 20 - (unsigned)sizeof(struct llc_snap), 0, {}};
	auto *trh = (struct trh_hdr *)skb->data;
	EXPECT_EQ(memcmp(trh->daddr, dst.data(), TR_ALEN), 0);
	auto *llc = (struct llc_snap *)(skb->data + s.header);
	EXPECT_EQ(llc->ethertype, htons(ETH_P_IP));
	if (trh->saddr[0] & TR_RII) {
		s.rcf = ntohs(trh->rcf);
		const u8 *field = (const u8 *)trh + 16;
		for (unsigned i = 0; i + 16 < s.header; i += 2)
			s.segs.push_back((u16)(field[i] << 8 | field[i + 1]));
	}
	kfree_skb(skb);
	return s;
}

void expire()
{
	jiffies = rif_timer_expires;
	rif_timer_seen->function(rif_timer_seen->data);
}

std::string proc_listing()
{
	listing.clear();
	EXPECT_TRUE(rif_fops && rif_fops->open(nullptr, nullptr) == 0 && rif_show);
	if (rif_show)
		rif_show(nullptr, nullptr);
	return listing;
}

TEST(TokenRing, RouteCache)
{
	netfake::skb_caches();
	jiffies = 1000;
	ASSERT_EQ(alloc_trdev(0), &tr0);
	EXPECT_EQ(tr0.hard_header_len, 40);
	EXPECT_EQ(tr0.mtu, 2000u);
	memcpy(tr0.address, self.data(), TR_ALEN);
	strcpy(tr0.name, "tr0");
	tr0.ifindex = 3;
	ASSERT_EQ(rif_init(), 0);
	ASSERT_NE(rif_timer_seen, nullptr);
	EXPECT_EQ(rif_timer_expires, 1000u + 600000u);

	// Nobody known yet: a limited broadcast, 16 bytes short of 32.
	sent s = frame_out(far_station);
	EXPECT_EQ(s.created, 40);
	EXPECT_EQ(s.header, 16u);
	EXPECT_EQ(s.rcf, 0xC220);

	// A directed frame over two bridges, one from the local ring, and a
	// broadcast over a route: each classified as IPv4.
	struct {
		const mac &src;
		const mac &dst;
		std::vector<u16> rif;
		u8 kind;
	} arrivals[] = {
		{far_station, self, {0x0600, 0x0011, 0x0022}, PACKET_HOST},
		{near_station, self, {}, PACKET_HOST},
		{loud_station, mac(6, 0xff), {0xC600, 0x0011, 0x0022}, PACKET_BROADCAST},
	};
	for (auto &a : arrivals) {
		struct sk_buff *skb = frame_in(a.src, a.dst, a.rif);
		EXPECT_EQ(tr_type_trans(skb, &tr0), htons(ETH_P_IP));
		EXPECT_EQ(skb->packet_kind, a.kind);
		EXPECT_EQ(skb->len, 20u); // header, routing field and trailer pulled
		kfree_skb(skb);
	}
	// Back the way it came, the direction flipped; the local station with
	// no routing field at all; the broadcaster unknown still.
	s = frame_out(far_station);
	EXPECT_EQ(s.header, 20u);
	EXPECT_EQ(s.rcf, 0x0680);
	EXPECT_EQ(s.segs, (std::vector<u16>{0x0011, 0x0022}));
	s = frame_out(near_station);
	EXPECT_EQ(s.header, 14u);
	EXPECT_EQ(s.rcf, 0);
	EXPECT_EQ(frame_out(loud_station).rcf, 0xC220);

	EXPECT_EQ(proc_listing(), "if     TR address       TTL   rcf   routing segments\n"
				  "tr0 02:00:00:00:00:05     600 0600  001-1-002\n"
				  "tr0 02:00:00:00:00:06     600 local\n");

	// Halfway the far station is used again; at the timeout only the
	// near one, unused since, is gone.
	jiffies = 1000 + 300000;
	(void)frame_out(far_station);
	expire();
	EXPECT_EQ(proc_listing(), "if     TR address       TTL   rcf   routing segments\n"
				  "tr0 02:00:00:00:00:05     300 0600  001-1-002\n");
	EXPECT_EQ(frame_out(near_station).rcf, 0xC220);
	// The timer comes back when the far station's route runs out.
	EXPECT_EQ(rif_timer_expires, 1000u + 300000u + 600000u);
	expire();
	EXPECT_EQ(frame_out(far_station).rcf, 0xC220);
	EXPECT_EQ(proc_listing(), "if     TR address       TTL   rcf   routing segments\n");
}

// The timeout is the tunable net.token-ring.rif_timeout: a shorter one
// set there makes routes go sooner. A header made before ARP knew the
// next hop gets its destination and then its route when rebuilt, and
// stays whole while ARP still waits.
TEST(TokenRing, TimeoutTunableAndRebuild)
{
	ASSERT_NE(sysctl_root, nullptr);
	ASSERT_STREQ(sysctl_root[0].procname, "net");
	const struct ctl_table *dir = sysctl_root[0].child;
	ASSERT_STREQ(dir[0].procname, "token-ring");
	const struct ctl_table *leaf = dir[0].child;
	ASSERT_STREQ(leaf[0].procname, "rif_timeout");
	EXPECT_EQ(leaf[0].mode, 0644);
	ASSERT_EQ(leaf[0].maxlen, (int)sizeof(int));
	*(int *)leaf[0].data = 1000;

	struct sk_buff *in = frame_in(far_station, self, {0x0600, 0x0011, 0x0022});
	(void)tr_type_trans(in, &tr0);
	kfree_skb(in);

	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 64);
	memset(skb_put(skb, 20), 0x45, 20);
	skb->dev = &tr0;
	ASSERT_EQ(tr0.header_ops->create(skb, &tr0, ETH_P_IP, nullptr, nullptr, 20), -40);
	arp_answer.clear();
	EXPECT_EQ(tr0.header_ops->rebuild(skb), 1);
	EXPECT_EQ(skb->len, 60u);
	arp_answer = far_station;
	EXPECT_EQ(tr0.header_ops->rebuild(skb), 0);
	auto *trh = (struct trh_hdr *)skb->data;
	EXPECT_EQ(memcmp(trh->daddr, far_station.data(), TR_ALEN), 0);
	EXPECT_EQ(ntohs(trh->rcf), 0x0680);
	EXPECT_EQ(skb->len, 20u + 20u + 8u); // addresses, a 6-byte routing field, trailer, payload
	kfree_skb(skb);

	jiffies = jiffies + 1000;
	rif_timer_seen->function(rif_timer_seen->data);
	EXPECT_EQ(proc_listing(), "if     TR address       TTL   rcf   routing segments\n");
	sysctl_tr_rif_timeout = 600000;
}

} // namespace
