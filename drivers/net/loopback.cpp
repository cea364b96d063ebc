// The loopback device: every namespace has its own "lo", made when the
// namespace is set up and unregistered when it goes. Sending turns each
// buffer straight into a received one on the same processor; an
// environment whose network is stopped has its traffic dropped. The
// counters are per processor, updated without locks from the transmit
// road (bottom halves off) and summed by readers.
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/ethtool.h>
#include <kavix/percpu.h>
#include <kavix/beancounter.h>
#include <kavix/jiffies.h>
#include <kavix/init.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/errno.h>
#include <net/net_namespace.h>

// Sends frames straight back up the receive path and keeps count of them. The per-namespace init
// allocates and registers the device. Registration runs the device init, which hangs the
// per-processor counters on dev->priv, where the transmit path adds to them and get_stats sums
// them. Unregistering ends in the destructor, which releases both counters and device, so the
// namespace exit hook frees nothing itself.
struct pcpu_lstats {
	unsigned long packets;
	unsigned long bytes;
};

static int loopback_xmit(struct sk_buff *skb, struct net_device *dev)
{
	if (unlikely(get_exec_env()->disable_net)) {
		kfree_skb(skb);
		return 0;
	}
	ub_skb_uncharge(skb);
	skb_orphan(skb);
	// eth_type_trans takes the Ethernet header off, so the length counted below leaves it out: a
	// 98-byte frame adds 84 bytes.
	skb->protocol = eth_type_trans(skb, dev);
	skb->checksum_state = CHECKSUM_UNNECESSARY;
	dev->last_rx = jiffies;
	struct pcpu_lstats *lb_stats = percpu_ptr((struct pcpu_lstats *)dev->priv, smp_processor_id());
	// Counted before netif_rx, which gives the buffer away: afterwards skb may already be freed.
	lb_stats->bytes += skb->len;
	lb_stats->packets++;
	netif_rx(skb);
	return 0;
}

static struct net_device_stats *get_stats(struct net_device *dev)
{
	struct net_device_stats *stats = &dev->stats;
	const struct pcpu_lstats *pcpu_lstats = (const struct pcpu_lstats *)dev->priv;
	if (!pcpu_lstats)
		return stats;
	unsigned long bytes = 0, packets = 0;
	int i;
	// Walks possible rather than online processors, so counts made on one that has since gone
	// offline stay in the sum.
	for_each_possible_cpu(i) {
		const struct pcpu_lstats *lb_stats = percpu_ptr(pcpu_lstats, i);
		bytes += lb_stats->bytes;
		packets += lb_stats->packets;
	}
	stats->rx_packets = stats->tx_packets = packets;
	stats->rx_bytes = stats->tx_bytes = bytes;
	return stats;
}

static u32 always_on(struct net_device *) { return 1; }

static const struct ethtool_ops loopback_ethtool_ops = {
	.get_link = always_on,
	.get_rx_csum = always_on,
	.get_tx_csum = always_on,
	.get_sg = always_on,
	.set_tso = ethtool_op_set_tso,
};

static int loopback_dev_init(struct net_device *dev)
{
	struct pcpu_lstats *lstats = alloc_percpu(struct pcpu_lstats);
	if (!lstats)
		return -ENOMEM;
	dev->priv = lstats;
	return 0;
}

static void loopback_dev_free(struct net_device *dev)
{
	free_percpu(dev->priv);
	dev->priv = nullptr;
	free_netdev(dev);
}

static void loopback_setup(struct net_device *dev)
{
	dev->get_stats = &get_stats;
	dev->mtu = 16436;
	dev->hard_start_xmit = loopback_xmit;
	dev->hard_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 0;
	dev->type = ARPHRD_LOOPBACK;
	dev->flags = IFF_LOOPBACK;
	// NETIF_F_LLTX makes the core skip its transmit lock, so loopback_xmit may run on several
	// processors at once; that works because each adds to its own counters.
	dev->features = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_NO_CSUM | NETIF_F_HIGHDMA | NETIF_F_LLTX |
			NETIF_F_NETNS_LOCAL | NETIF_F_VIRTUAL;
	dev->ethtool_ops = &loopback_ethtool_ops;
	dev->header_ops = &eth_header_ops;
	dev->init = loopback_dev_init;
	dev->destructor = loopback_dev_free;
}
static_assert((NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_NO_CSUM | NETIF_F_HIGHDMA | NETIF_F_LLTX |
	       NETIF_F_NETNS_LOCAL | NETIF_F_VIRTUAL) == 0x7065);

static int loopback_net_init(struct net *net)
{
	// Preset for a failed allocation. Either failure panics for init_net, while another namespace
	// gets the error back.
	int err = -ENOMEM;
	struct net_device *dev = alloc_netdev(0, "lo", loopback_setup);
	if (!dev)
		goto out;
	dev->nd_net = net;
	err = register_netdev(dev);
	if (err)
		goto out_free_netdev;
	net->loopback_dev = dev;
	return 0;

out_free_netdev:
	free_netdev(dev);
out:
	if (net == &init_net)
		panic("loopback: Failed to register netdevice: %d\n", err);
	return err;
}

static void loopback_net_exit(struct net *net)
{
	struct net_device *dev = net->loopback_dev;
	unregister_netdev(dev);
}

static struct pernet_operations loopback_net_ops = {
	.list = LIST_HEAD_INIT(loopback_net_ops.list),
	.init = loopback_net_init,
	.exit = loopback_net_exit,
};

static int __init loopback_init(void) { return register_pernet_device(&loopback_net_ops); }
fs_initcall(loopback_init);
