// Dummy network devices: Ethernet-type links that count what they are
// given and drop it. The module makes "numdummies" of them when it loads
// and registers the link kind "dummy", through which routing netlink
// creates more (and loads this module on demand by its alias).
#include <kavix/module.h>
#include <kavix/moduleparam.h>
#include <kavix/init.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/skbuff.h>
#include <kavix/errno.h>
#include <net/netlink.h>

// Creates network devices whose transmit routine frees the packet after counting it. dummy_setup
// installs the device operations both for devices made at load time and for those asked for over
// netlink. Loading holds the rtnl lock throughout: the link kind is registered first, then the
// devices one by one, and a failure takes the kind out again.
MODULE_ALIAS("rtnl-link-dummy");

namespace {

int numdummies = 1;

int dummy_xmit(struct sk_buff *skb, struct net_device *dev)
{
	dev->stats.tx_packets++;
	// The length has to be read before the buffer is freed on the next line.
	dev->stats.tx_bytes += skb->len;
	dev_kfree_skb(skb);
	return 0;
}

void set_multicast_list(struct net_device *) {}

int dummy_set_address(struct net_device *dev, void *p)
{
	const struct sockaddr *sa = (const struct sockaddr *)p;
	if (!is_valid_ether_addr((const u8 *)sa->sa_data))
		return -EADDRNOTAVAIL;
	memcpy(dev->address, sa->sa_data, ETH_ALEN);
	return 0;
}

void dummy_setup(struct net_device *dev)
{
	// The Ethernet defaults go in first because the lines below alter some of them, such as the
	// flags.
	ether_setup(dev);
	dev->hard_start_xmit = dummy_xmit;
	dev->set_multicast_list = set_multicast_list;
	dev->set_mac_address = dummy_set_address;
	// Once registered, a device is freed through this destructor when it is unregistered, so no
	// other code may free it.
	dev->destructor = free_netdev;
	dev->tx_queue_len = 0;
	dev->change_mtu = nullptr;
	dev->flags |= IFF_NOARP;
	dev->flags &= ~IFF_MULTICAST;
	random_ether_addr(dev->address);
}

int dummy_validate(struct nlattr *tb[], struct nlattr *[])
{
	// The address is optional. Its length is checked before its six bytes are read.
	if (tb[IFLA_ADDRESS]) {
		if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
			return -EINVAL;
		if (!is_valid_ether_addr((const u8 *)nla_data(tb[IFLA_ADDRESS])))
			return -EADDRNOTAVAIL;
	}
	return 0;
}

struct rtnl_link_ops dummy_link_ops = {
	.list = {},
	.kind = "dummy",
	.priv_size = 0,
	.setup = dummy_setup,
	.maxtype = 0,
	.policy = nullptr,
	.validate = dummy_validate,
	.newlink = nullptr,
	.changelink = nullptr,
	.dellink = nullptr,
	.get_size = nullptr,
	.fill_info = nullptr,
	.get_xstats_size = nullptr,
	.fill_xstats = nullptr,
};

int dummy_init_one(void)
{
	struct net_device *dev = alloc_netdev(0, "dummy%d", dummy_setup);
	if (!dev)
		return -ENOMEM;
	// The result is the unit number chosen, 3 for "dummy3", so a positive value is success too.
	int err = dev_alloc_name(dev, dev->name);
	if (err >= 0) {
		dev->rtnl_link_ops = &dummy_link_ops;
		err = register_netdevice(dev);
	}
	// An unregistered device has no other owner, so it is freed here.
	if (err < 0)
		free_netdev(dev);
	return err;
}

int __init dummy_init_module(void)
{
	RtnlGuard rtnl;
	int err = __rtnl_link_register(&dummy_link_ops);
	// Stops at the first failure. A count of zero or less makes no device but leaves the kind
	// registered.
	for (int i = 0; i < numdummies && !err; i++)
		err = dummy_init_one();
	if (err < 0)
		__rtnl_link_unregister(&dummy_link_ops);
	return err > 0 ? 0 : err;
}

void dummy_cleanup_module(void) { rtnl_link_unregister(&dummy_link_ops); }

} // namespace

module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");
module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
