// The device layer on the host's loopback and on test devices: a frame
// sent through "lo" comes back to a protocol handler and is counted, names
// with "%d" take the lowest free unit and bad names are refused, clashing
// offload features are cut at registration, removal
// is completed when RTNL is released, pfifo_fast sends its bands in order
// and requeues what a busy driver refused, the backlog drops and
// counts what exceeds netdev_max_backlog, a segmented buffer waits whole
// at a stopped queue, and the writable sysfs
// attributes take numbers in any base from an administrator only. Two
// receive-ring set-ups racing on one packet socket: the second is refused.
#include <kavix/selftest.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/if_ether.h>
#include <kavix/rtnetlink.h>
#include <kavix/skbuff.h>
#include <kavix/bottom_half.h>
#include <kavix/interrupt.h>
#include <net/pkt_sched.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <asm/uaccess.h>
#include <kavix/sprintf.h>
#include <kavix/err.h>
#include "kfile.h"
#include "ktask.h"
#include <kavix/completion.h>
#include <kavix/if_packet.h>
#include <kavix/kthread.h>
#include <kavix/net.h>
#include <net/sock.h>

namespace {

constexpr u16 TEST_PROTO = 0x88b5; // local experimental Ethertype

struct Seen {
	int frames;
	unsigned len;
	u8 pkt_type;
	struct net_device *dev;
	u32 priorities[16];
} seen;

int test_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	if (seen.frames < 16)
		seen.priorities[seen.frames] = skb->priority;
	seen.frames++;
	seen.len = skb->len;
	seen.pkt_type = skb->packet_kind;
	seen.dev = dev;
	kfree_skb(skb);
	return 0;
}

struct packet_type test_pt = {
	.type = htons(TEST_PROTO),
	.dev = nullptr,
	.func = test_rcv,
	.gso_segment = nullptr,
	.gso_send_check = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

struct sk_buff *test_frame(struct net_device *dev, unsigned payload, u32 priority)
{
	struct sk_buff *skb = alloc_skb(ETH_HLEN + payload + 16, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	memset(skb_put(skb, payload), 0x5a, payload);
	skb->dev = dev;
	skb->protocol = htons(TEST_PROTO);
	skb->priority = priority;
	if (dev_hard_header(skb, dev, TEST_PROTO, dev->broadcast, dev->address, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

void test_loopback(struct selftest_ctx *__kt)
{
	struct net_device *lo = dev_get_by_name(&init_net, "lo");
	KT_EXPECT(lo != nullptr);
	if (!lo)
		return;
	KT_EXPECT(init_net.loopback_dev == lo);
	KT_EXPECT_EQ(lo->ifindex, 1);
	KT_EXPECT((lo->flags & IFF_LOOPBACK) != 0);
	bool was_up = lo->flags & IFF_UP;
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP), 0);
	}
	KT_EXPECT((dev_get_flags(lo) & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING));

	struct net_device_stats before = *lo->get_stats(lo);
	dev_add_pack(&test_pt);
	memset(&seen, 0, sizeof(seen));
	struct sk_buff *skb = test_frame(lo, 100, 0);
	KT_EXPECT(skb != nullptr);
	if (skb)
		KT_EXPECT_EQ(dev_queue_xmit(skb), 0);
	// The backlog runs as the bottom halves are enabled again.
	local_bh_disable();
	local_bh_enable();
	KT_EXPECT_EQ(seen.frames, 1);
	KT_EXPECT_EQ(seen.len, 100u); // the link header is pulled
	KT_EXPECT_EQ(seen.pkt_type, PACKET_HOST); // lo's addresses are all zeros
	KT_EXPECT(seen.dev == lo);
	const struct net_device_stats *after = lo->get_stats(lo);
	KT_EXPECT_EQ(after->rx_packets - before.rx_packets, 1ul);
	KT_EXPECT_EQ(after->rx_bytes - before.rx_bytes, 100ul);
	KT_EXPECT(after->tx_packets == after->rx_packets && after->tx_bytes == after->rx_bytes);
	dev_remove_pack(&test_pt);

	// lo cannot leave its namespace.
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_change_net_namespace(lo, &init_net, "lo"), -EINVAL);
		if (!was_up)
			KT_EXPECT_EQ(dev_change_flags(lo, lo->flags & ~IFF_UP), 0);
	}
	dev_put(lo);
}

// ---- a test device with a queue ------------------------------------------------------------

struct TestDev {
	int sent;
	int busy_left; // refusals still to give
	u32 order[16];
	int destroyed;
	int stop_after; // the queue stops after this many more sends (0: never)
} tdev;

int tdev_xmit(struct sk_buff *skb, struct net_device *dev)
{
	if (tdev.busy_left > 0) {
		tdev.busy_left--;
		return NETDEV_TX_BUSY;
	}
	if (tdev.sent < 16)
		tdev.order[tdev.sent] = skb->priority;
	tdev.sent++;
	kfree_skb(skb);
	if (tdev.stop_after > 0 && !--tdev.stop_after)
		netif_stop_queue(dev);
	return NETDEV_TX_OK;
}

void tdev_destructor(struct net_device *dev)
{
	tdev.destroyed++;
	free_netdev(dev);
}

void tdev_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->hard_start_xmit = tdev_xmit;
	dev->destructor = tdev_destructor;
	dev->tx_queue_len = 100;
	static const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 1}; // locally administered
	memcpy(dev->address, addr, ETH_ALEN);
}

struct net_device *new_tdev(const char *name, int *err)
{
	struct net_device *dev = alloc_netdev(0, name, tdev_setup);
	if (!dev) {
		*err = -ENOMEM;
		return nullptr;
	}
	*err = register_netdev(dev);
	if (*err) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

void test_names(struct selftest_ctx *__kt)
{
	int err;
	struct net_device *a = new_tdev("tst%d", &err), *b = new_tdev("tst%d", &err);
	KT_EXPECT(a && b);
	if (!a || !b)
		return;
	KT_EXPECT(!strcmp(a->name, "tst0") && !strcmp(b->name, "tst1"));
	KT_EXPECT(a->ifindex > 1 && b->ifindex > a->ifindex);
	KT_EXPECT(__dev_get_by_index(&init_net, b->ifindex) == b);

	static const struct {
		const char *name;
		int err;
	} bad[] = {
		{"", -EINVAL}, {".", -EINVAL}, {"..", -EINVAL}, {"a/b", -EINVAL}, {"a b", -EINVAL},
		{"tst1", -EEXIST}, {"t%d%d", -EINVAL},
	};
	for (const auto &c : bad) {
		struct net_device *d = new_tdev(c.name, &err);
		KT_EXPECT(d == nullptr);
		KT_EXPECT_EQ(err, c.err);
		if (d)
			unregister_netdev(d);
	}

	// Removal: gone from the lookups at once, destroyed when RTNL goes.
	tdev.destroyed = 0;
	rtnl_lock();
	unregister_netdevice(a);
	KT_EXPECT(__dev_get_by_name(&init_net, "tst0") == nullptr);
	KT_EXPECT_EQ(tdev.destroyed, 0);
	rtnl_unlock();
	KT_EXPECT_EQ(tdev.destroyed, 1);
	// The freed unit is the next one given.
	struct net_device *c = new_tdev("tst%d", &err);
	KT_EXPECT(c && !strcmp(c->name, "tst0"));
	if (c)
		unregister_netdev(c);
	unregister_netdev(b);
	KT_EXPECT_EQ(tdev.destroyed, 3);
}

// Offload claims that contradict each other or lack what they build on are
// cut at registration.
void test_feature_fixups(struct selftest_ctx *__kt)
{
	constexpr unsigned long IP = NETIF_F_IP_CSUM, V6 = NETIF_F_IPV6_CSUM, HW = NETIF_F_HW_CSUM, NO = NETIF_F_NO_CSUM,
				SG = NETIF_F_SG, TSO = NETIF_F_TSO, UFO = NETIF_F_UFO;
	static const struct {
		unsigned long in, out;
	} rows[] = {
		{IP | SG | TSO, IP | SG | TSO},
		{HW | IP | V6 | SG, HW | SG},      // hardware checksumming covers the rest
		{NO | HW | IP | SG, NO | SG},      // nothing to checksum
		{SG | TSO, 0},                     // no checksum: no SG, so no TSO
		{IP | TSO, IP},                    // TSO needs SG
		{HW | SG | UFO, HW | SG | UFO},
		{IP | SG | UFO, IP | SG},          // UFO needs hardware checksumming
		{HW | UFO, HW},                    // and SG
	};
	const unsigned long mask = IP | V6 | HW | NO | SG | TSO | UFO;
	for (const auto &r : rows) {
		struct net_device *dev = alloc_netdev(0, "tft%d", tdev_setup);
		KT_EXPECT(dev != nullptr);
		if (!dev)
			return;
		dev->features = r.in;
		int err = register_netdev(dev);
		KT_EXPECT_EQ(err, 0);
		if (err) {
			free_netdev(dev);
			continue;
		}
		KT_EXPECT_EQ(dev->features & mask, r.out);
		unregister_netdev(dev);
	}
}

// The features a master device (a bridge, a bond) keeps from those of all
// its ports and one more port.
void test_compute_features(struct selftest_ctx *__kt)
{
	constexpr unsigned long IP = NETIF_F_IP_CSUM, HW = NETIF_F_HW_CSUM, NO = NETIF_F_NO_CSUM, SG = NETIF_F_SG,
				TSO = NETIF_F_TSO, GSO = NETIF_F_GSO, VE = NETIF_F_VENET;
	static const struct {
		unsigned long all, one, out;
	} rows[] = {
		{HW | SG | TSO, HW | SG | TSO, HW | SG | TSO},
		{NO | SG, IP | SG, IP | SG},             // no checksum needed falls to what the port does
		{HW | SG | TSO, IP | SG | GSO, IP | SG | TSO}, // software segmentation stands in
		{HW | SG | TSO, HW, HW},                 // without SG no segmentation
		{SG | TSO | VE, SG | TSO | VE, VE},      // no checksum, no SG; the link bit stays
		{HW | SG | VE, HW | SG | VE, HW | SG | VE},
	};
	for (const auto &r : rows)
		KT_EXPECT_EQ(netdev_compute_features(r.all, r.one), r.out);
}

// Softirqs run (the transmit one among them) until the device has sent
// that many.
void run_softirqs_until_sent(int sent)
{
	for (int i = 0; i < 100 && tdev.sent < sent; i++) {
		local_bh_disable();
		local_bh_enable();
	}
}

void test_pfifo_fast(struct selftest_ctx *__kt)
{
	int err;
	struct net_device *dev = new_tdev("tq%d", &err);
	KT_EXPECT(dev != nullptr);
	if (!dev)
		return;
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
	}
	KT_EXPECT(dev->qdisc != &noop_qdisc && dev->qdisc->ops == &pfifo_fast_ops);
	memset(&tdev, 0, sizeof(tdev));

	// Held back while the queue is stopped, then sent band 0 first: the
	// priorities give bands 2, 1, 0, 2, 0.
	netif_stop_queue(dev);
	static constexpr u32 prios[] = {TC_PRIO_BULK, TC_PRIO_BESTEFFORT, TC_PRIO_INTERACTIVE, TC_PRIO_FILLER,
					 TC_PRIO_CONTROL};
	for (u32 p : prios) {
		struct sk_buff *skb = test_frame(dev, 46, p);
		KT_EXPECT(skb && dev_queue_xmit(skb) == NET_XMIT_SUCCESS);
	}
	KT_EXPECT_EQ(tdev.sent, 0);
	KT_EXPECT_EQ(dev->qdisc->q.qlen, 5u);
	// A busy driver refuses the first try: the buffer goes back to the
	// head and the order is kept.
	tdev.busy_left = 1;
	netif_wake_queue(dev);
	run_softirqs_until_sent(5);
	static constexpr u32 expect[] = {TC_PRIO_INTERACTIVE, TC_PRIO_CONTROL, TC_PRIO_BESTEFFORT, TC_PRIO_BULK,
					  TC_PRIO_FILLER};
	KT_EXPECT_EQ(tdev.sent, 5);
	for (int i = 0; i < 5; i++)
		KT_EXPECT_EQ(tdev.order[i], expect[i]);
	KT_EXPECT_EQ(dev->qdisc->q.qlen, 0u);
	KT_EXPECT(dev->qdisc->qstats.requeues >= 1);
	unregister_netdev(dev);
}

void test_backlog_limit(struct selftest_ctx *__kt)
{
	struct net_device *lo = init_net.loopback_dev;
	dev_add_pack(&test_pt);
	memset(&seen, 0, sizeof(seen));
	int saved = netdev_max_backlog;
	netdev_max_backlog = 20;
	unsigned dropped = __get_cpu_var(netdev_rx_stat).dropped;
	int drops = 0;
	local_bh_disable();
	for (int i = 0; i < 30; i++) {
		struct sk_buff *skb = test_frame(lo, 46, 0);
		if (!skb)
			break;
		skb->protocol = eth_type_trans(skb, lo);
		if (netif_rx(skb) == NET_RX_DROP)
			drops++;
	}
	local_bh_enable();
	netdev_max_backlog = saved;
	dev_remove_pack(&test_pt);
	// The queue holds the limit and one more.
	KT_EXPECT_EQ(drops, 30 - 21);
	KT_EXPECT_EQ(__get_cpu_var(netdev_rx_stat).dropped - dropped, 9u);
	KT_EXPECT_EQ(seen.frames, 21);
}

// A large buffer the device cannot take whole is cut into three
// segments (priorities 1, 2, 3) by its protocol's handler; the driver
// stops the queue after the first, and the other two wait at the head of
// the queue, before a frame queued later, until it wakes. The large
// buffer is released once, after its last segment.
int gso_released;
void gso_destructor(struct sk_buff *) { gso_released++; }
struct sk_buff *gso_cut(struct sk_buff *skb, int)
{
	struct sk_buff *first = nullptr, **link = &first;
	for (u32 i = 1; i <= 3; i++) {
		struct sk_buff *seg = alloc_skb(64, GFP_ATOMIC);
		if (!seg)
			break;
		memset(skb_put(seg, 60), 0x5a, 60);
		seg->dev = skb->dev;
		seg->priority = i;
		*link = seg;
		link = &seg->next;
	}
	return first ? first : (struct sk_buff *)ERR_PTR(-ENOMEM);
}

struct packet_type gso_pt = {
	.type = htons(TEST_PROTO),
	.dev = nullptr,
	.func = test_rcv,
	.gso_segment = gso_cut,
	.gso_send_check = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

void test_gso_stopped(struct selftest_ctx *__kt)
{
	int err;
	struct net_device *dev = new_tdev("tg%d", &err);
	KT_EXPECT(dev != nullptr);
	if (!dev)
		return;
	{
		RtnlGuard rtnl;
		KT_EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP), 0);
	}
	KT_EXPECT(!(dev->features & NETIF_F_TSO));
	dev_add_pack(&gso_pt);
	memset(&tdev, 0, sizeof(tdev));
	gso_released = 0;
	struct sk_buff *big = test_frame(dev, 400, 0);
	KT_EXPECT(big != nullptr);
	if (big) {
		big->network_header = big->data + ETH_HLEN;
		skb_shinfo(big)->gso_size = 100;
		skb_shinfo(big)->gso_type = SKB_GSO_TCPV4;
		big->checksum_state = CHECKSUM_PARTIAL;
		big->destructor = gso_destructor;
		tdev.stop_after = 1;
		KT_EXPECT_EQ(dev_queue_xmit(big), NET_XMIT_SUCCESS);
		KT_EXPECT_EQ(tdev.sent, 1);
		KT_EXPECT(netif_queue_stopped(dev) && dev->gso_skb == big && gso_released == 0);
		struct sk_buff *later = test_frame(dev, 46, 50);
		KT_EXPECT(later && dev_queue_xmit(later) == NET_XMIT_SUCCESS);
		KT_EXPECT_EQ(tdev.sent, 1);
		netif_wake_queue(dev);
		run_softirqs_until_sent(4);
		KT_EXPECT_EQ(tdev.sent, 4);
		static constexpr u32 order[] = {1, 2, 3, 50};
		for (int i = 0; i < 4; i++)
			KT_EXPECT_EQ(tdev.order[i], order[i]);
		KT_EXPECT(dev->gso_skb == nullptr && gso_released == 1);
	}
	dev_remove_pack(&gso_pt);
	unregister_netdev(dev);
}

// The three writable attributes through a sysfs mount: hexadecimal and
// octal text, text with no digit, a change the device refuses, and a
// writer without CAP_NET_ADMIN; reads show what was set.
void test_sysfs_writes(struct selftest_ctx *__kt)
{
	int err;
	struct net_device *dev = new_tdev("tsy%d", &err);
	KT_EXPECT(dev != nullptr);
	if (!dev)
		return;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/sysn", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/sysn", (char *)"sysfs", 0, nullptr), 0);
	static const struct {
		const char *file;
		const char *text;
		bool admin;
		long result; // the written length or an error
		const char *reads;
	} writes[] = {
		{"mtu", "0x5dc", true, 5, "1500\n"},
		{"mtu", "01000", true, 5, "512\n"},
		{"mtu", "abc", true, -EINVAL, "512\n"},
		{"mtu", "67", true, -EINVAL, "512\n"},
		{"mtu", "1400", false, -EPERM, "512\n"},
		{"tx_queue_len", "7", true, 1, "7\n"},
		{"tx_queue_len", "9", false, -EPERM, "7\n"},
		{"flags", "0x1003", true, 6, "0x1003\n"},
		{"flags", "x", true, -EINVAL, "0x1003\n"},
	};
	kernel_cap_t saved = current->cap_effective;
	for (const auto &w : writes) {
		char path[64], got[32];
		snprintf(path, sizeof(path), "/sysn/class/net/tsy0/%s", w.file);
		if (!w.admin)
			cap_lower(current->cap_effective, CAP_NET_ADMIN);
		KT_EXPECT_EQ(kt_write_file(path, w.text), w.result);
		current->cap_effective = saved;
		KT_EXPECT(kt_read_file(path, got, sizeof(got)) > 0 && !strcmp(got, w.reads));
	}
	KT_EXPECT_EQ(sys_umount((char *)"/sysn", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/sysn"), 0);
	set_fs(old_fs);
	unregister_netdev(dev);
}

// Both set-ups are started while the test owns the socket, so each has
// found no ring and made its blocks before either may install them.
struct ring_racer {
	struct socket *sock;
	int result;
	struct completion done;
};

int set_ring(void *arg)
{
	auto *r = (struct ring_racer *)arg;
	struct ring_request req = {4096, 2, 2048, 4};
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	r->result = r->sock->ops->setsockopt(r->sock, SOL_PACKET, PACKET_RX_RING, (char *)&req, sizeof(req));
	set_fs(old_fs);
	complete(&r->done);
	return 0;
}

void test_ring_setup_race(struct selftest_ctx *__kt)
{
	struct socket *sock = nullptr;
	KT_EXPECT_EQ(sock_create(AF_PACKET, SOCK_RAW, 0, &sock), 0);
	if (!sock)
		return;
	struct sock *sk = sock->sk;
	struct ring_racer racers[2];
	lock_sock(sk);
	for (struct ring_racer &r : racers) {
		r.sock = sock;
		r.result = 1;
		init_completion(&r.done);
		kthread_run(set_ring, &r, "kt-ring");
	}
	auto waiting = [&] {
		int n = 0;
		SpinIrqSaveGuard guard(&sk->sk_owner_lock.wq.lock);
		for (struct list_head *pos = sk->sk_owner_lock.wq.task_list.next; pos != &sk->sk_owner_lock.wq.task_list;
		     pos = pos->next)
			n++;
		return n;
	};
	KT_EXPECT(wait_until([&] { return waiting() == 2; }));
	release_sock(sk);
	for (struct ring_racer &r : racers)
		wait_for_completion(&r.done);
	KT_EXPECT_EQ(racers[0].result + racers[1].result, -EBUSY);
	KT_EXPECT(racers[0].result == 0 || racers[1].result == 0);
	sock_release(sock);
}

} // namespace

KSELFTEST_THREADS(netdev)
{
	test_loopback(__kt);
	test_names(__kt);
	test_feature_fixups(__kt);
	test_compute_features(__kt);
	test_pfifo_fast(__kt);
	test_backlog_limit(__kt);
	test_sysfs_writes(__kt);
	test_gso_stopped(__kt);
	test_ring_setup_race(__kt);
}
