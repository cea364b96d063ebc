// The interface ioctls every socket passes on: the device listing, the
// name of an index, and the per-device queries and settings of an ifreq.
// Queries read under dev_base_lock; settings run under RTNL with the
// capability each one needs (flags, MTU and hardware address also with
// an environment's administrator capability).
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/capability.h>
#include <kavix/sockios.h>
#include <kavix/if.h>
#include <kavix/ethtool.h>
#include <kavix/uaccess.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <net/net_namespace.h>

// Answers the interface ioctls in two passes: dev_ioctl sorts a command into a kind, and the kind
// decides the lock, the permission and whether the ifreq goes back to the caller. Queries run in
// dev_ifsioc_locked under dev_base_lock, the rest in dev_ifsioc under RTNL. SIOCGIFCONF and
// SIOCGIFNAME branch off earlier, since neither starts from a device name. A new command needs an
// entry in ioctl_kind and a case in the matching switch: without the first it gets -EINVAL, and
// without the second a setting falls through to the driver's do_ioctl.
static gifconf_func_t *gifconf_list[NPROTO];

// A later call for the same family replaces the earlier handler, and a null handler unregisters
// it, because dev_ifconf skips empty slots.
KAPI int register_gifconf(unsigned int family, gifconf_func_t *gifconf)
{
	if (family >= NPROTO)
		return -EINVAL;
	gifconf_list[family] = gifconf;
	return 0;
}

static int dev_ifconf(struct net *net, char *arg)
{
	struct ifconf ifc;
	if (copy_from_user(&ifc, arg, sizeof(ifc)))
		return -EFAULT;
	char *pos = ifc.ifc_buf;
	int len = ifc.ifc_len;
	int total = 0;
	struct net_device *dev;
	for_each_netdev(net, dev) {
		for (gifconf_func_t *fn : gifconf_list) {
			if (!fn)
				continue;
			// pos stays at the start of the caller's buffer and total is the offset: if the first
			// handler writes 40 bytes, the next gets pos + 40 and len - 40. With a null buffer the
			// handlers are asked for sizes alone.
			int done = pos ? fn(dev, pos + total, len - total) : fn(dev, nullptr, 0);
			if (done < 0)
				return -EFAULT;
			total += done;
		}
	}
	// The caller learns the byte count here: what was written, or with a null ifc_buf the sum of
	// the sizes the handlers reported.
	ifc.ifc_len = total;
	return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

static int dev_ifname(struct net *net, struct ifreq *arg)
{
	struct ifreq ifr;
	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	{
		// The guard's block ends before the copy to user space, which may fault and sleep and so
		// must not run under a spinning lock. The name is copied into ifr because dev may not be
		// used once the lock is dropped.
		ReadGuard guard(&dev_base_lock);
		struct net_device *dev = __dev_get_by_index(net, ifr.ifr_ifindex);
		if (!dev)
			return -ENODEV;
		strcpy(ifr.ifr_name, dev->name);
	}
	return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}

// The queries, under dev_base_lock for reading.
static int dev_ifsioc_locked(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCGIFFLAGS:
		ifr->ifr_flags = (short)dev_get_flags(dev);
		return 0;
	case SIOCGIFMETRIC:
		ifr->ifr_metric = 0;
		return 0;
	case SIOCGIFMTU:
		ifr->ifr_mtu = (int)dev->mtu;
		return 0;
	case SIOCGIFHWADDR: {
		unsigned n = dev->addr_len < sizeof(ifr->ifr_hwaddr.sa_data) ? dev->addr_len
									  : sizeof(ifr->ifr_hwaddr.sa_data);
		// The buffer is cleared first so that bytes past a short address read as zero rather than
		// as what the caller passed in. With 14 bytes of sa_data, a 6 byte address leaves 8 zeros
		// and a 20 byte one is cut to its first 14.
		memset(ifr->ifr_hwaddr.sa_data, 0, sizeof(ifr->ifr_hwaddr.sa_data));
		memcpy(ifr->ifr_hwaddr.sa_data, dev->address, n);
		ifr->ifr_hwaddr.sa_family = dev->type;
		return 0;
	}
	case SIOCGIFSLAVE:
		return -EINVAL;
	case SIOCGIFMAP:
		ifr->ifr_map.mem_start = dev->mem_start;
		ifr->ifr_map.mem_end = dev->mem_end;
		// The ifmap fields for base_addr and irq are narrower than the device's, so the casts keep
		// the low bits: irq 300 is reported as 44.
		ifr->ifr_map.base_addr = (unsigned short)dev->base_addr;
		ifr->ifr_map.irq = (unsigned char)dev->irq;
		ifr->ifr_map.dma = dev->dma;
		ifr->ifr_map.port = dev->if_port;
		return 0;
	case SIOCGIFINDEX:
		ifr->ifr_ifindex = dev->ifindex;
		return 0;
	case SIOCGIFTXQLEN:
		ifr->ifr_qlen = (int)dev->tx_queue_len;
		return 0;
	}
	return -EINVAL;
}

static bool sa_matches_dev(const struct sockaddr *sa, const struct net_device *dev)
{
	return sa->sa_family == dev->type;
}

// The settings and the commands drivers answer, under RTNL.
static int dev_ifsioc(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCETHTOOL:
		return dev_ethtool(net, ifr);
	case SIOCSIFFLAGS:
		// ifr_flags is a signed short; without the cast a set bit 15 would be sign-extended,
		// turning 0x8000 into 0xffff8000 and setting all the upper flags.
		return dev_change_flags(dev, (unsigned short)ifr->ifr_flags);
	case SIOCSIFMETRIC:
		return -EOPNOTSUPP;
	case SIOCSIFMTU:
		return dev_set_mtu(dev, ifr->ifr_mtu);
	case SIOCSIFHWADDR:
		return dev_set_mac_address(dev, &ifr->ifr_hwaddr);
	case SIOCSIFHWBROADCAST: {
		if (!sa_matches_dev(&ifr->ifr_hwaddr, dev))
			return -EINVAL;
		unsigned n = dev->addr_len < sizeof(ifr->ifr_hwaddr.sa_data) ? dev->addr_len
									  : sizeof(ifr->ifr_hwaddr.sa_data);
		memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data, n);
		// This case writes dev->broadcast directly, so it has to tell the notifier chain of the
		// change itself.
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
		return 0;
	}
	case SIOCSIFMAP:
		if (!dev->set_config)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return dev->set_config(dev, &ifr->ifr_map);
	case SIOCADDMULTI:
	case SIOCDELMULTI:
		if ((!dev->set_multicast_list && !dev->set_rx_mode) || ifr->ifr_hwaddr.sa_family != AF_UNSPEC)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		// The final 1 marks the address as held globally: repeated SIOCADDMULTI calls count as one
		// user, and one SIOCDELMULTI undoes them all.
		if (cmd == SIOCADDMULTI)
			return dev_mc_add(dev, ifr->ifr_hwaddr.sa_data, dev->addr_len, 1);
		return dev_mc_delete(dev, ifr->ifr_hwaddr.sa_data, dev->addr_len, 1);
	case SIOCSIFTXQLEN:
		// A negative length would become enormous in the unsigned tx_queue_len, -1 giving the
		// largest unsigned long.
		if (ifr->ifr_qlen < 0)
			return -EINVAL;
		dev->tx_queue_len = (unsigned long)ifr->ifr_qlen;
		return 0;
	case SIOCSIFNAME:
		// The new name comes from user space and may fill the field with no terminator, so one is
		// forced before it is used as a string.
		ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
		return dev_change_name(dev, ifr->ifr_newname);
	}
	// MII, bonding, bridge, WAN and private commands belong to the driver.
	if (!dev->do_ioctl)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return dev->do_ioctl(dev, ifr, (int)cmd);
}

// Both admin kinds need CAP_NET_ADMIN, net_or_ve_admin also accepts CAP_VE_ADMIN, and the open
// kinds are let through without a capability test here. The _copy suffix means that the ifreq is
// written back on success; query does so too.
enum class IoctlKind { query, admin_copy, admin, net_or_ve_admin, open_rtnl, open_rtnl_copy, invalid };

static IoctlKind ioctl_kind(unsigned int cmd)
{
	switch (cmd) {
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFHWADDR:
	case SIOCGIFSLAVE:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN:
	case SIOCGIFMAP:
		return IoctlKind::query;
	case SIOCSIFNAME:
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
		return IoctlKind::admin_copy;
	case SIOCSIFFLAGS:
	case SIOCSIFMTU:
	case SIOCSIFHWADDR:
		return IoctlKind::net_or_ve_admin;
	case SIOCSIFMETRIC:
	case SIOCSIFSLAVE:
	case SIOCADDMULTI:
	case SIOCDELMULTI:
	case SIOCSIFHWBROADCAST:
	case SIOCSIFTXQLEN:
	case SIOCSMIIREG:
	case SIOCSIFMAP:
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDCHANGEACTIVE:
	case SIOCBRADDIF:
	case SIOCBRDELIF:
		return IoctlKind::admin;
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
		return IoctlKind::open_rtnl;
	case SIOCWANDEV:
	case SIOCETHTOOL: // each command checks its own permission
		return IoctlKind::open_rtnl_copy;
	}
	// The driver-private range is 16 commands, SIOCDEVPRIVATE to SIOCDEVPRIVATE + 15 inclusive.
	// They pass without a capability test at this level and reach do_ioctl.
	if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
		return IoctlKind::open_rtnl_copy;
	return IoctlKind::invalid;
}

KAPI int dev_ioctl(struct net *net, unsigned int cmd, void *arg)
{
	if (cmd == SIOCGIFCONF) {
		// RTNL keeps the device list still during the walk, and as a sleeping lock it allows the
		// handlers to write to user memory.
		RtnlGuard guard;
		return dev_ifconf(net, (char *)arg);
	}
	if (cmd == SIOCGIFNAME)
		return dev_ifname(net, (struct ifreq *)arg);

	IoctlKind kind = ioctl_kind(cmd);
	// Wireless extensions (0x8b00-0x8bff) are not built yet: they fall
	// with the unknown commands.
	if (kind == IoctlKind::invalid)
		return -EINVAL;

	struct ifreq ifr;
	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	// User space may fill all of ifr_name, so it is terminated before strchr and the lookups read
	// it.
	ifr.ifr_name[IFNAMSIZ - 1] = '\0';
	// An alias such as "eth0:1" is looked up as its device: the colon becomes a terminator,
	// leaving "eth0", and its place is remembered for the reply.
	char *colon = strchr(ifr.ifr_name, ':');
	if (colon)
		*colon = '\0';

	// Called before dev_base_lock or RTNL is taken, and before the permission test, so it runs for
	// callers that are then refused too.
	dev_load(net, ifr.ifr_name);
	int ret;
	bool copy_back;
	if (kind == IoctlKind::query) {
		ReadGuard guard(&dev_base_lock);
		ret = dev_ifsioc_locked(net, &ifr, cmd);
		copy_back = true;
	} else {
		bool allowed = kind == IoctlKind::open_rtnl || kind == IoctlKind::open_rtnl_copy ||
			       capable(CAP_NET_ADMIN) || (kind == IoctlKind::net_or_ve_admin && capable(CAP_VE_ADMIN));
		if (!allowed)
			return -EPERM;
		RtnlGuard guard;
		ret = dev_ifsioc(net, &ifr, cmd);
		copy_back = kind == IoctlKind::admin_copy || kind == IoctlKind::open_rtnl_copy;
	}
	// Any nonzero result, including a positive one from a driver, is returned as it is and leaves
	// the caller's ifreq untouched.
	if (ret || !copy_back)
		return ret;
	// Puts the alias name together again, so the caller gets back "eth0:1" and not "eth0".
	if (colon)
		*colon = ':';
	return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}
