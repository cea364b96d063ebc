// Device-layer costs in guest instructions: a packet sent through "lo"
// (transmit, loopback, backlog, receive softirq, a protocol handler), and
// the same through a pfifo on a test device that loops frames back the
// way lo does (adding an enqueue, a queue run and a dequeue).
#include <kavix/bench.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/if_ether.h>
#include <kavix/rtnetlink.h>
#include <kavix/bottom_half.h>
#include <kavix/skbuff.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <net/net_namespace.h>
#include <net/sch_generic.h>

namespace {

constexpr u16 BENCH_PROTO = 0x88b6; // local experimental Ethertype
unsigned long received;

int bench_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	received++;
	kfree_skb(skb);
	return 0;
}

struct packet_type bench_pt = {
	.type = htons(BENCH_PROTO),
	.dev = nullptr,
	.func = bench_rcv,
	.gso_segment = nullptr,
	.gso_send_check = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

// One packet a round, each delivered before the next is sent.
void bench_frames(const char *what, struct net_device *dev, unsigned long rounds)
{
	received = 0;
	u64 start = bench_cycles();
	for (unsigned long i = 0; i < rounds; i++) {
		struct sk_buff *skb = alloc_skb(ETH_HLEN + 64, GFP_KERNEL);
		if (!skb)
			break;
		auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN + 46);
		memset(eth, 0, ETH_HLEN + 46);
		memcpy(eth->h_dest, dev->address, ETH_ALEN);
		eth->h_proto = htons(BENCH_PROTO);
		skb->dev = dev;
		skb->protocol = htons(BENCH_PROTO);
		local_bh_disable();
		(void)dev_queue_xmit(skb);
		local_bh_enable();
	}
	u64 cycles = bench_cycles() - start;
	if (received != rounds)
		printk("bench netdev %s: %lu of %lu received\n", what, received, rounds);
	bench_report("netdev", what, rounds, cycles);
}

int loop_xmit(struct sk_buff *skb, struct net_device *dev)
{
	skb_orphan(skb);
	skb->protocol = eth_type_trans(skb, dev);
	netif_rx(skb);
	return NETDEV_TX_OK;
}

void loop_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->hard_start_xmit = loop_xmit;
	dev->destructor = free_netdev;
	dev->tx_queue_len = 100;
	static const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x7b, 1}; // locally administered
	memcpy(dev->address, addr, ETH_ALEN);
}

// A pfifo grafted at the root of an up device, as tc would.
bool graft_pfifo(struct net_device *dev)
{
	struct Qdisc *q = qdisc_create_dflt(dev, &pfifo_qdisc_ops, TC_H_ROOT);
	if (!q)
		return false;
	q->handle = TC_H_MAKE(0x10000U, 0);
	dev_deactivate(dev);
	qdisc_lock_tree(dev);
	struct Qdisc *old = dev->qdisc_sleeping;
	dev->qdisc_sleeping = q;
	list_add_tail(&q->list, &dev->qdisc_list);
	qdisc_destroy(old);
	qdisc_unlock_tree(dev);
	dev_activate(dev);
	return dev->qdisc == q;
}

} // namespace

KBENCH_THREADS(netdev)
{
	dev_add_pack(&bench_pt);
	struct net_device *lo = init_net.loopback_dev;
	{
		RtnlGuard rtnl;
		(void)dev_change_flags(lo, lo->flags | IFF_UP);
	}
	bench_frames("packet through lo", lo, 5000);

	struct net_device *dev = alloc_netdev(0, "bloop%d", loop_setup);
	if (dev && register_netdev(dev) == 0) {
		bool ok;
		{
			RtnlGuard rtnl;
			ok = dev_change_flags(dev, dev->flags | IFF_UP) == 0 && graft_pfifo(dev);
		}
		if (ok)
			bench_frames("packet through pfifo", dev, 5000);
		else
			printk("bench netdev: no pfifo\n");
		unregister_netdev(dev);
	} else {
		printk("bench netdev: no test device\n");
		if (dev)
			free_netdev(dev);
	}
	dev_remove_pack(&bench_pt);
}
