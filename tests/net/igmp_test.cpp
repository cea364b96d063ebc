// A device's group records (net/ipv4/igmp.cpp) against a fake device
// whose reports are caught at the route's output: source filters of
// several members merged into one record, undone when an allocation
// fails, the check of received packets against them, the version-3
// change records they report, and the version a device speaks after the
// queries it heard, with the delays their codes give.
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "fake_slab.h"
#include "hosted.h"
#include "net_fakes.h"
#include <kavix/igmp.h>
#include <kavix/inetdevice.h>
#include <kavix/netdevice.h>
#include <kavix/skbuff.h>
#include <kavix/ip.h>
#include <kavix/seq_file.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <net/route.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <asm/checksum.h>

// ---- the kernel around the unit ----

volatile unsigned long jiffies = 1000;
int sysctl_igmp_max_memberships = 20, sysctl_igmp_max_msf = 10;
rwlock_t dev_base_lock = {RW_LOCK_BIAS};

namespace {
struct ipv4_devconf conf_all;
struct net_device card;
struct rtable route;
// What the device sent: destination and the IGMP message.
struct Sent {
	__be32 dst;
	std::string msg;
};
std::vector<Sent> sent;
std::map<struct timer_list *, bool> armed;
int rtnl_depth;
} // namespace

extern "C" {
int __mod_timer(struct timer_list *t, unsigned long expires)
{
	int was = timer_pending(t);
	t->expires = expires;
	t->entry.next = &t->entry;
	armed[t] = true;
	return was;
}
int mod_timer(struct timer_list *t, unsigned long expires) { return __mod_timer(t, expires); }
int del_timer(struct timer_list *t)
{
	int was = timer_pending(t);
	t->entry.next = nullptr;
	armed.erase(t);
	return was;
}
void init_timer(struct timer_list *t) { t->entry.next = nullptr; }
// Report delays come out the same every run: the largest ones.
u32 random32(void) { return 0xffffffff; }
int nf_hook_slow(int, unsigned int, struct sk_buff *, struct net_device *, struct net_device *, int (*)(struct sk_buff *),
		 int)
{
	return 1;
}
void rtnl_lock(void) { rtnl_depth++; }
void rtnl_unlock(void) { rtnl_depth--; }
int rtnl_is_locked(void) { return rtnl_depth > 0; }
void rtnl_assert_failed(const char *file, int line) { ADD_FAILURE() << "RTNL not held at " << file << ":" << line; }
struct in_device *in_dev_get(const struct net_device *dev)
{
	auto *idev = (struct in_device *)dev->ip_ptr;
	if (idev)
		atomic_inc(&idev->refcnt);
	return idev;
}
void in_dev_put(struct in_device *idev)
{
	if (atomic_dec_and_test(&idev->refcnt))
		kfree(idev);
}
struct ipv4_devconf *ipv4_devconf_all(struct net *) { return &conf_all; }
// The route cache as a test sets it: a route cached before the card had
// an address has no source until the cache is flushed at once; the
// card's address is what the source choice finds.
bool cached_without_src;
__be32 card_addr;
int flushes;
int ip_route_output_key(struct net *, struct rtable **rp, struct flowi *fl)
{
	route.rt_dst = fl->daddr;
	route.rt_src = cached_without_src ? 0 : htonl(0x0a000001);
	route.dst.dev = &card;
	*rp = &route;
	return 0;
}
void ip_rt_put(struct rtable *) {}
void rt_cache_flush(struct net *, int delay)
{
	flushes++;
	if (delay == 0)
		cached_without_src = false;
}
__be32 inet_select_addr(const struct net_device *, __be32, int) { return card_addr; }
int register_pernet_subsys(struct pernet_operations *) { return 0; }
void ip_rt_multicast_event(struct in_device *) {}
// Registers are multicast routing's, which these tests leave out.
int pim_rcv_v1(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
void ip_send_check(struct iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}
int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *, int)
{
	memcpy(haddr, &addr, 4);
	return 0;
}
int dev_mc_add(struct net_device *dev, void *, int, int) { return dev->mc_count++, 0; }
int dev_mc_delete(struct net_device *dev, void *, int, int) { return dev->mc_count--, 0; }
struct net_device *__dev_get_by_index(struct net *, int ifindex) { return ifindex == card.ifindex ? &card : nullptr; }
struct net_device *dev_get_by_index(struct net *net, int ifindex) { return __dev_get_by_index(net, ifindex); }
struct net_device *ip_dev_find(struct net *, __be32) { return nullptr; }
void dev_put_slow(struct net_device *) {}
int inet_add_protocol(const struct net_protocol *, unsigned char) { return 0; }
void *sock_kmalloc(struct sock *, int size, gfp_t) { return kmalloc((size_t)size, GFP_KERNEL); }
void sock_kfree_s(struct sock *, void *mem, int) { kfree(mem); }
clock_t jiffies_to_clock_t(long x) { return x / 10; }
struct proc_dir_entry *proc_net_fops_create(struct net *, const char *, umode_t, const struct file_operations *)
{
	return nullptr;
}
void proc_net_remove(struct net *, const char *) {}
}
int dst_output(struct sk_buff *skb)
{
	auto *iph = ip_hdr(skb);
	EXPECT_EQ(iph->ttl, 1);
	EXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0);
	const unsigned char *m = skb->transport_header;
	std::string msg((const char *)m, (size_t)(skb->data + skb->len - m));
	EXPECT_EQ(csum_fold(csum_partial(msg.data(), (int)msg.size(), 0)), 0) << "message sum";
	sent.push_back({iph->daddr, msg});
	skb->dst = nullptr;
	kfree_skb(skb);
	return 0;
}
int ipv4_proc_open(struct inode *, struct file *, int (*)(struct seq_file *, void *)) { return -ENXIO; }
int ipv4_proc_release(struct inode *, struct file *) { return 0; }

namespace {

constexpr __be32 G = htonl(0xef010203), S1 = htonl(0x0a000101), S2 = htonl(0x0a000102), S3 = htonl(0x0a000103),
		 S4 = htonl(0x0a000104);

// Runs the timers due within the next ticks in the order they are due,
// the clock following each, as the wheel would.
void run_timers(unsigned long ticks)
{
	const unsigned long end = jiffies + ticks;
	for (;;) {
		struct timer_list *next = nullptr;
		for (auto &a : armed)
			if ((long)(a.first->expires - end) <= 0 && (!next || (long)(a.first->expires - next->expires) < 0))
				next = a.first;
		if (!next)
			break;
		armed.erase(next);
		next->entry.next = nullptr;
		if ((long)(next->expires - jiffies) > 0)
			jiffies = next->expires;
		next->function(next->data);
	}
	jiffies = end;
}

struct Record {
	int type;
	__be32 group;
	std::vector<__be32> sources;
	bool operator==(const Record &o) const = default;
};

std::vector<Record> records_of(const std::string &m)
{
	std::vector<Record> out;
	auto *rep = (const struct igmpv3_report *)m.data();
	size_t off = sizeof(*rep);
	for (int i = 0; i < ntohs(rep->ngrec); i++) {
		auto *g = (const struct igmpv3_grec *)(m.data() + off);
		Record r{g->grec_type, g->grec_mca, {}};
		for (int s = 0; s < ntohs(g->grec_nsrcs); s++)
			r.sources.push_back(g->grec_src[s]);
		out.push_back(r);
		off += sizeof(*g) + 4 * ntohs(g->grec_nsrcs);
	}
	return out;
}

// Every version-3 record the device sent, in order.
std::vector<Record> v3_records()
{
	std::vector<Record> all;
	for (auto &s : sent)
		if (s.msg[0] == IGMPV3_HOST_MEMBERSHIP_REPORT)
			for (auto &r : records_of(s.msg))
				all.push_back(r);
	return all;
}

class IgmpTest : public ::testing::Test {
protected:
	struct in_device *idev;

	void SetUp() override
	{
		netfake::skb_caches();
		sent.clear();
		cached_without_src = false;
		card_addr = 0;
		flushes = 0;
		armed.clear();
		conf_all = {};
		card = {};
		strcpy(card.name, "eth0");
		card.ifindex = 2;
		card.mtu = 1500;
		card.flags = IFF_UP | IFF_MULTICAST;
		atomic_set(&card.refcnt, 100);
		idev = (struct in_device *)kzalloc(sizeof(*idev), GFP_KERNEL);
		idev->dev = &card;
		atomic_set(&idev->refcnt, 1);
		card.ip_ptr = idev;
		rtnl_lock();
		ip_mc_init_dev(idev);
		ip_mc_up(idev);
	}
	void TearDown() override
	{
		idev->dead = 1;
		ip_mc_destroy_dev(idev);
		rtnl_unlock();
		card.ip_ptr = nullptr;
		in_dev_put(idev);
		EXPECT_EQ(card.mc_count, 0);
		EXPECT_TRUE(armed.empty());
		EXPECT_EQ(fakeslab::live(), 0);
	}
	struct ip_mc_list *group(__be32 g)
	{
		for (struct ip_mc_list *im = idev->mc_list; im; im = im->next)
			if (im->multiaddr == g)
				return im;
		return nullptr;
	}
	// The device's counts for one source: include, exclude (-1: none).
	std::pair<long, long> counts(__be32 src)
	{
		for (struct ip_sf_list *psf = group(G)->sources; psf; psf = psf->sf_next)
			if (psf->sf_inaddr == src)
				return {(long)psf->sf_count[MCAST_INCLUDE], (long)psf->sf_count[MCAST_EXCLUDE]};
		return {-1, -1};
	}
	int admits(__be32 src, u16 proto = IPPROTO_UDP) { return ip_check_mc(idev, G, src, proto); }
	// Receives an IGMP message on the device as a link-layer multicast.
	void receive(std::string msg)
	{
		u16 c = csum_fold(csum_partial(msg.data(), (int)msg.size(), 0));
		memcpy(&msg[2], &c, 2);
		struct sk_buff *skb = alloc_skb(msg.size() + 16, GFP_KERNEL);
		skb_reserve(skb, 16);
		memcpy(skb_put(skb, (unsigned)msg.size()), msg.data(), msg.size());
		skb_reset_transport_header(skb);
		skb->dev = &card;
		skb->packet_kind = PACKET_MULTICAST;
		static struct rtable in_route;
		in_route.fl.in_ifindex = card.ifindex;
		skb->dst = &in_route.dst;
		struct sk_buff *copy = skb;
		EXPECT_EQ(igmp_rcv(copy), 0);
	}
};

std::string query(u8 code, __be32 group, int len = 8)
{
	std::string m(len, '\0');
	m[0] = IGMP_HOST_MEMBERSHIP_QUERY;
	m[1] = (char)code;
	memcpy(&m[4], &group, 4);
	return m;
}

// Members join and change their filters; the record merges them, each
// row checked after its step: the mode, and whether S1, S3 and S4 pass.
TEST_F(IgmpTest, MembersFiltersMerge)
{
	ip_mc_inc_group(idev, G);
	__be32 g = G, s1 = S1, s3 = S3;
	struct {
		const char *step;
		std::function<int()> change;
		unsigned mode;
		int s1, s3, s4;
	} rows[] = {
		{"one member, no filter", [] { return 0; }, MCAST_EXCLUDE, 1, 1, 1},
		{"it excludes S1", [&] { return ip_mc_add_src(idev, &g, MCAST_EXCLUDE, 1, &s1, 1); }, MCAST_EXCLUDE, 0, 1, 1},
		{"a second member without filter", [&] { ip_mc_inc_group(idev, G); return 0; }, MCAST_EXCLUDE, 1, 1, 1},
		{"the second turns to include S3",
		 [&] {
			 int e = ip_mc_add_src(idev, &g, MCAST_INCLUDE, 0, nullptr, 0);
			 e |= ip_mc_del_src(idev, &g, MCAST_EXCLUDE, 0, nullptr, 0);
			 return e | ip_mc_add_src(idev, &g, MCAST_INCLUDE, 1, &s3, 1);
		 },
		 MCAST_EXCLUDE, 0, 1, 1},
		{"the first leaves", [&] {
			 int e = ip_mc_del_src(idev, &g, MCAST_EXCLUDE, 1, &s1, 0);
			 ip_mc_dec_group(idev, G);
			 return e;
		 },
		 MCAST_INCLUDE, 0, 1, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.step);
		EXPECT_EQ(r.change(), 0);
		EXPECT_EQ(group(G)->sfmode, r.mode);
		EXPECT_EQ(admits(S1), r.s1);
		EXPECT_EQ(admits(S3), r.s3);
		EXPECT_EQ(admits(S4), r.s4);
		EXPECT_EQ(admits(S4, IPPROTO_IGMP), 1); // IGMP of a member group always
	}
	EXPECT_EQ(ip_check_mc(idev, htonl(0xef090909), S1, IPPROTO_IGMP), 0);
	// Removing what is not there.
	EXPECT_EQ(ip_mc_del_src(idev, &g, MCAST_EXCLUDE, 0, nullptr, 0), -EINVAL);
	__be32 other = htonl(0xef090909);
	EXPECT_EQ(ip_mc_add_src(idev, &other, MCAST_INCLUDE, 0, nullptr, 0), -ESRCH);
	EXPECT_EQ(ip_mc_add_src(nullptr, &other, MCAST_INCLUDE, 0, nullptr, 0), -ENODEV);
	ip_mc_dec_group(idev, G);
	EXPECT_EQ(group(G), nullptr);
}

// Three sources for an include filter, the allocation for the third
// failing: the call is undone and the two that existed keep their counts.
TEST_F(IgmpTest, FailedAddLeavesCountsAsTheyWere)
{
	ip_mc_inc_group(idev, G);
	__be32 g = G, srcs[] = {S1, S2, S3};
	ASSERT_EQ(ip_mc_add_src(idev, &g, MCAST_INCLUDE, 2, srcs, 0), 0);
	const unsigned long inc = group(G)->sfcount[MCAST_INCLUDE];
	fakeslab::fail_next(1);
	EXPECT_EQ(ip_mc_add_src(idev, &g, MCAST_INCLUDE, 3, srcs, 0), -ENOBUFS);
	EXPECT_EQ(group(G)->sfcount[MCAST_INCLUDE], inc);
	EXPECT_EQ(counts(S1), std::make_pair(1L, 0L));
	EXPECT_EQ(counts(S2), std::make_pair(1L, 0L));
	EXPECT_EQ(counts(S3), std::make_pair(-1L, -1L));
	ASSERT_EQ(ip_mc_add_src(idev, &g, MCAST_INCLUDE, 3, srcs, 0), 0);
	EXPECT_EQ(counts(S1), std::make_pair(2L, 0L));
	EXPECT_EQ(counts(S3), std::make_pair(1L, 0L));
	ip_mc_dec_group(idev, G);
}

// Version 3: a join is reported as a change to exclude mode robustness
// times; a member's source change as allow and block records; the leave
// as a change to include mode with no sources, then nothing.
TEST_F(IgmpTest, ChangeReports)
{
	ip_mc_inc_group(idev, G);
	run_timers(30000);
	const Record join{IGMPV3_CHANGE_TO_EXCLUDE, G, {}};
	EXPECT_EQ(v3_records(), (std::vector<Record>{join, join}));
	for (auto &s : sent)
		EXPECT_EQ(s.dst, htonl(0xe0000016));
	sent.clear();
	__be32 g = G, s1 = S1;
	ASSERT_EQ(ip_mc_add_src(idev, &g, MCAST_EXCLUDE, 1, &s1, 1), 0);
	run_timers(30000);
	const Record block{IGMPV3_BLOCK_OLD_SOURCES, G, {S1}};
	EXPECT_EQ(v3_records(), (std::vector<Record>{block, block}));
	sent.clear();
	ASSERT_EQ(ip_mc_del_src(idev, &g, MCAST_EXCLUDE, 1, &s1, 1), 0);
	run_timers(30000);
	const Record allow{IGMPV3_ALLOW_NEW_SOURCES, G, {S1}};
	EXPECT_EQ(v3_records(), (std::vector<Record>{allow, allow}));
	sent.clear();
	ip_mc_dec_group(idev, G);
	run_timers(30000);
	const Record left{IGMPV3_CHANGE_TO_INCLUDE, G, {}};
	EXPECT_EQ(v3_records(), (std::vector<Record>{left, left}));
	EXPECT_EQ(idev->mc_tomb, nullptr);
}

// A general version-3 query is answered with the current state of every
// group but all-hosts, within the delay its code gives.
TEST_F(IgmpTest, GeneralQueryAnswers)
{
	ip_mc_inc_group(idev, G);
	__be32 g = G, s2 = S2;
	ASSERT_EQ(ip_mc_add_src(idev, &g, MCAST_EXCLUDE, 1, &s2, 1), 0);
	run_timers(30000);
	sent.clear();
	receive(query(0x8A, 0, 12));
	EXPECT_EQ(idev->mr_maxdelay, 20800u);
	run_timers(20800 + 2);
	EXPECT_EQ(v3_records(), (std::vector<Record>{{IGMPV3_MODE_IS_EXCLUDE, G, {S2}}}));
	ip_mc_dec_group(idev, G);
}

// The version follows the routers heard: each row a query, then the
// report type the next join sends and its delay bound; bad messages
// change nothing.
TEST_F(IgmpTest, VersionFollowsQueries)
{
	struct {
		const char *step;
		std::string msg;
		bool bad_sum;
		int report;
	} rows[] = {
		{"none heard", "", false, IGMPV3_HOST_MEMBERSHIP_REPORT},
		{"version 2 query", query(100, 0), false, IGMPV2_HOST_MEMBERSHIP_REPORT},
		{"truncated version 1 query", query(0, 0).substr(0, 6), false, IGMPV2_HOST_MEMBERSHIP_REPORT},
		{"version 1 query with a bad sum", query(0, 0), true, IGMPV2_HOST_MEMBERSHIP_REPORT},
		{"version 1 query", query(0, 0), false, IGMP_HOST_MEMBERSHIP_REPORT},
	};
	__be32 next = htonl(0xef000100);
	for (auto &r : rows) {
		SCOPED_TRACE(r.step);
		if (!r.msg.empty()) {
			if (r.bad_sum) {
				std::string m = r.msg;
				receive(m + std::string("\x01", 1)); // the sum covers a byte more than it says
			} else {
				receive(r.msg);
			}
		}
		run_timers(30000);
		sent.clear();
		next = htonl(ntohl(next) + 1);
		ip_mc_inc_group(idev, next);
		run_timers(2);
		ASSERT_FALSE(sent.empty());
		EXPECT_EQ(sent[0].msg[0], (char)r.report);
		if (r.report != IGMPV3_HOST_MEMBERSHIP_REPORT) {
			EXPECT_EQ(sent[0].dst, next);
			EXPECT_EQ(sent[0].msg.size(), 8u);
		}
		ip_mc_dec_group(idev, next);
	}
	// Routers are forgotten 400 s after their queries: version 3 again.
	run_timers(400 * HZ);
	sent.clear();
	ip_mc_inc_group(idev, next);
	run_timers(2);
	ASSERT_FALSE(sent.empty());
	EXPECT_EQ(sent[0].msg[0], (char)IGMPV3_HOST_MEMBERSHIP_REPORT);
	ip_mc_dec_group(idev, next);
}

// Under version 2 another member's report stops this host's, and then
// the leave is not sent (this host did not report last).
TEST_F(IgmpTest, AnotherMembersReportSuppresses)
{
	receive(query(100, 0));
	ip_mc_inc_group(idev, G);
	std::string report(8, '\0');
	report[0] = IGMPV2_HOST_MEMBERSHIP_REPORT;
	memcpy(&report[4], &G, 4);
	receive(report);
	run_timers(30000);
	EXPECT_TRUE(sent.empty());
	ip_mc_dec_group(idev, G);
	EXPECT_TRUE(sent.empty());
	// Reporting last makes the leave go to all routers.
	ip_mc_inc_group(idev, G);
	run_timers(30000);
	ASSERT_FALSE(sent.empty());
	sent.clear();
	ip_mc_dec_group(idev, G);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].msg[0], (char)IGMP_HOST_LEAVE_MESSAGE);
	EXPECT_EQ(sent[0].dst, htonl(0xe0000002));
}

// A route cached while the card had no address has no source. With an
// address on the card now, the report a rejoin makes due flushes the
// cache at once and goes; without one, nothing is sent or flushed. Rows
// in the version the card speaks: 3, then 2 once a router is heard.
TEST_F(IgmpTest, RejoinReportsPastARouteWithoutSource)
{
	for (bool v2 : {false, true}) {
		if (v2)
			receive(query(100, 0));
		for (bool addr : {true, false}) {
			SCOPED_TRACE(std::string(v2 ? "v2" : "v3") + (addr ? " with an address" : " without"));
			ip_mc_inc_group(idev, G);
			run_timers(30000);
			sent.clear();
			flushes = 0;
			cached_without_src = true;
			card_addr = addr ? S1 : 0;
			ip_mc_rejoin_group(group(G));
			run_timers(30000);
			if (addr) {
				ASSERT_FALSE(sent.empty());
				EXPECT_EQ(sent[0].msg[0], (char)(v2 ? IGMPV2_HOST_MEMBERSHIP_REPORT : IGMPV3_HOST_MEMBERSHIP_REPORT));
				EXPECT_EQ(flushes, 1);
			} else {
				EXPECT_TRUE(sent.empty());
				EXPECT_EQ(flushes, 0);
			}
			cached_without_src = false;
			ip_mc_dec_group(idev, G);
			run_timers(30000);
			sent.clear();
		}
	}
}

} // namespace
