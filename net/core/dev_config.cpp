// Changing a registered device: bringing it up and down, its flags with the
// promiscuous and all-multicast counters behind them, its MTU, hardware
// address and master device, and the announcements of its changes. All of
// it runs under RTNL.
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/bug.h>
#include <net/sch_generic.h>
#include "dev_internal.h"

KAPI int dev_open(struct net_device *dev)
{
	ASSERT_RTNL();
	if (dev->flags & IFF_UP)
		return 0;
	if (!netif_device_present(dev))
		return -ENODEV;
	set_bit(__LINK_STATE_START, &dev->state);
	int ret = 0;
	if (dev->validate_addr)
		ret = dev->validate_addr(dev);
	if (!ret && dev->open)
		ret = dev->open(dev);
	if (ret) {
		clear_bit(__LINK_STATE_START, &dev->state);
		return ret;
	}
	dev->flags |= IFF_UP;
	dev_set_rx_mode(dev);
	dev_activate(dev);
	call_netdevice_notifiers(NETDEV_UP, dev);
	return 0;
}

KAPI int dev_close(struct net_device *dev)
{
	ASSERT_RTNL();
	cond_resched();
	if (!(dev->flags & IFF_UP))
		return 0;
	call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
	clear_bit(__LINK_STATE_START, &dev->state);
	// The start bit is cleared before the queue is: a scheduled poll or
	// transmit that sees it gone does no more.
	smp_mb__after_clear_bit();
	dev_deactivate(dev);
	if (dev->stop)
		dev->stop(dev);
	dev->flags &= ~IFF_UP;
	call_netdevice_notifiers(NETDEV_DOWN, dev);
	return 0;
}

KAPI unsigned dev_get_flags(const struct net_device *dev)
{
	unsigned flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
			 (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
	if (netif_running(dev)) {
		if (netif_oper_up(dev))
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
		if (netif_dormant(dev))
			flags |= IFF_DORMANT;
	}
	return flags;
}

KAPI void __dev_set_promiscuity(struct net_device *dev, int inc)
{
	ASSERT_RTNL();
	unsigned short old_flags = (unsigned short)dev->flags;
	dev->promiscuity += inc;
	if (dev->promiscuity)
		dev->flags |= IFF_PROMISC;
	else
		dev->flags &= ~IFF_PROMISC;
	if (dev->flags != old_flags && !(dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) {
		ve_printk(VE_LOG, KERN_INFO "device %s %s promiscuous mode\n", dev->name,
			  (dev->flags & IFF_PROMISC) ? "entered" : "left");
		if (dev->change_rx_flags)
			dev->change_rx_flags(dev, IFF_PROMISC);
	}
}

KAPI void dev_set_promiscuity(struct net_device *dev, int inc)
{
	unsigned old_flags = dev->flags;
	__dev_set_promiscuity(dev, inc);
	if (dev->flags != old_flags)
		dev_set_rx_mode(dev);
}

KAPI void dev_set_allmulti(struct net_device *dev, int inc)
{
	ASSERT_RTNL();
	unsigned short old_flags = (unsigned short)dev->flags;
	dev->allmulti += inc;
	if (dev->allmulti)
		dev->flags |= IFF_ALLMULTI;
	else
		dev->flags &= ~IFF_ALLMULTI;
	if (dev->flags == old_flags)
		return;
	if (dev->change_rx_flags)
		dev->change_rx_flags(dev, IFF_ALLMULTI);
	dev_set_rx_mode(dev);
}

KAPI int dev_change_flags(struct net_device *dev, unsigned flags)
{
	ASSERT_RTNL();
	unsigned old_flags = dev->flags;
	dev->flags = (flags & (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL |
			       IFF_AUTOMEDIA)) |
		     (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));
	dev_set_rx_mode(dev);

	int ret = 0;
	if ((old_flags ^ flags) & IFF_UP) {
		ret = (old_flags & IFF_UP) ? dev_close(dev) : dev_open(dev);
		if (!ret)
			dev_set_rx_mode(dev);
	}
	if ((dev->flags & IFF_UP) && ((old_flags ^ dev->flags) & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE)))
		call_netdevice_notifiers(NETDEV_CHANGE, dev);
	if ((flags ^ dev->gflags) & IFF_PROMISC) {
		int inc = (flags & IFF_PROMISC) ? +1 : -1;
		dev->gflags ^= IFF_PROMISC;
		dev_set_promiscuity(dev, inc);
	}
	if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
		int inc = (flags & IFF_ALLMULTI) ? +1 : -1;
		dev->gflags ^= IFF_ALLMULTI;
		dev_set_allmulti(dev, inc);
	}
	unsigned changes = old_flags ^ dev->flags;
	if (changes & ~(IFF_UP | IFF_RUNNING))
		rtmsg_ifinfo(RTM_NEWLINK, dev, changes);
	return ret;
}

KAPI int dev_set_mtu(struct net_device *dev, int new_mtu)
{
	if ((unsigned)new_mtu == dev->mtu)
		return 0;
	if (new_mtu < 0)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = 0;
	if (dev->change_mtu)
		err = dev->change_mtu(dev, new_mtu);
	else
		dev->mtu = (unsigned)new_mtu;
	if (!err && (dev->flags & IFF_UP))
		call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
	return err;
}

KAPI int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa)
{
	if (!dev->set_mac_address)
		return -EOPNOTSUPP;
	if (sa->sa_family != dev->type)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = dev->set_mac_address(dev, sa);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}

KAPI int netdev_set_master(struct net_device *slave, struct net_device *master)
{
	ASSERT_RTNL();
	struct net_device *old = slave->master;
	if (master) {
		if (old)
			return -EBUSY;
		dev_hold(master);
	}
	slave->master = master;
	synchronize_net();
	if (old)
		dev_put(old);
	if (master)
		slave->flags |= IFF_SLAVE;
	else
		slave->flags &= ~IFF_SLAVE;
	rtmsg_ifinfo(RTM_NEWLINK, slave, IFF_SLAVE);
	return 0;
}

KAPI void netdev_state_change(struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		call_netdevice_notifiers(NETDEV_CHANGE, dev);
		rtmsg_ifinfo(RTM_NEWLINK, dev, 0);
	}
}

KAPI void netdev_features_change(struct net_device *dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }
