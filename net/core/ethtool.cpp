// The ethtool helpers that simple drivers put in their tables: each reads
// or flips feature bits of the device. The SIOCETHTOOL dispatcher is not
// built yet; these are the parts the drivers here use.
#include <kavix/ethtool.h>
#include <kavix/netdevice.h>

static int set_feature(struct net_device *dev, unsigned long bits, u32 on)
{
	if (on)
		dev->features |= bits;
	else
		dev->features &= ~bits;
	return 0;
}

KAPI u32 ethtool_op_get_link(struct net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }
KAPI u32 ethtool_op_get_tx_csum(struct net_device *dev) { return (dev->features & NETIF_F_ALL_CSUM) != 0; }
KAPI int ethtool_op_set_tx_csum(struct net_device *dev, u32 data) { return set_feature(dev, NETIF_F_IP_CSUM, data); }
KAPI int ethtool_op_set_tx_hw_csum(struct net_device *dev, u32 data) { return set_feature(dev, NETIF_F_HW_CSUM, data); }
KAPI int ethtool_op_set_tx_ipv6_csum(struct net_device *dev, u32 data)
{
	return set_feature(dev, NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM, data);
}
KAPI u32 ethtool_op_get_sg(struct net_device *dev) { return (dev->features & NETIF_F_SG) != 0; }
KAPI int ethtool_op_set_sg(struct net_device *dev, u32 data) { return set_feature(dev, NETIF_F_SG, data); }
KAPI u32 ethtool_op_get_tso(struct net_device *dev) { return (dev->features & NETIF_F_TSO) != 0; }
KAPI int ethtool_op_set_tso(struct net_device *dev, u32 data) { return set_feature(dev, NETIF_F_TSO, data); }
KAPI u32 ethtool_op_get_ufo(struct net_device *dev) { return (dev->features & NETIF_F_UFO) != 0; }
KAPI int ethtool_op_set_ufo(struct net_device *dev, u32 data) { return set_feature(dev, NETIF_F_UFO, data); }
KAPI u32 ethtool_op_get_flags(struct net_device *dev) { return dev->features & NETIF_F_LRO; }
KAPI int ethtool_op_set_flags(struct net_device *dev, u32 data) { return set_feature(dev, NETIF_F_LRO, data & 0x8000); }
