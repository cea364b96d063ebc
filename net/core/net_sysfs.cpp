// Network devices in sysfs: each registered device is an object of the
// class "net" of the environment that registered it, with its identity and
// state, three writable settings (mtu, flags, tx_queue_len) and the
// "statistics" group; hot-plug events carry its name and index.
// Environments other than the host get their class from the container
// control module, built with the read-only table.
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/capability.h>
#include <kavix/kobject.h>
#include <kavix/sysfs.h>
#include <kavix/sprintf.h>
#include <kavix/slab.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/bug.h>
#include <net/iw_handler.h>

static const char *const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown",
					 "testing", "dormant", "up"};

static bool dev_isalive(const struct net_device *dev) { return dev->reg_state <= NETREG_REGISTERED; }

// A value formatted under dev_base_lock, for a device still alive.
template <typename Format> static ssize_t netdev_show(struct device *d, char *buf, Format format)
{
	struct net_device *net = to_net_dev(d);
	ReadGuard guard(&dev_base_lock);
	return dev_isalive(net) ? format(net, buf) : -EINVAL;
}

static ssize_t netdev_store(struct device *d, const char *buf, size_t len, int (*set)(struct net_device *, unsigned long))
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	char *endp;
	unsigned long new_value = simple_strtoul(buf, &endp, 0);
	if (endp == buf)
		return -EINVAL;
	struct net_device *net = to_net_dev(d);
	rtnl_lock();
	ssize_t ret = -EINVAL;
	if (dev_isalive(net)) {
		int err = set(net, new_value);
		ret = err ? err : (ssize_t)len;
	}
	rtnl_unlock();
	return ret;
}

#define NETDEV_SHOW(field, fmt)                                                                        \
	static ssize_t show_##field(struct device *d, struct device_attribute *, char *buf)            \
	{                                                                                              \
		return netdev_show(d, buf, [](struct net_device *net, char *b) -> ssize_t {           \
			return sprintf(b, fmt, net->field);                                            \
		});                                                                                    \
	}

NETDEV_SHOW(addr_len, "%d\n")
NETDEV_SHOW(iflink, "%d\n")
NETDEV_SHOW(ifindex, "%d\n")
NETDEV_SHOW(features, "%#lx\n")
NETDEV_SHOW(type, "%d\n")
NETDEV_SHOW(link_mode, "%d\n")
NETDEV_SHOW(mtu, "%d\n")
NETDEV_SHOW(flags, "%#x\n")
NETDEV_SHOW(tx_queue_len, "%lu\n")

// "aa:bb:..." of len bytes and a newline.
static ssize_t format_addr(char *buf, const unsigned char *addr, int len)
{
	char *cp = buf;
	for (int i = 0; i < len; i++)
		cp += sprintf(cp, "%02x%c", addr[i], i == len - 1 ? '\n' : ':');
	return cp - buf;
}

static ssize_t show_address(struct device *d, struct device_attribute *, char *buf)
{
	return netdev_show(d, buf, [](struct net_device *net, char *b) { return format_addr(b, net->address, net->addr_len); });
}

static ssize_t show_broadcast(struct device *d, struct device_attribute *, char *buf)
{
	return netdev_show(d, buf,
			   [](struct net_device *net, char *b) { return format_addr(b, net->broadcast, net->addr_len); });
}

static ssize_t show_carrier(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *net = to_net_dev(d);
	if (!netif_running(net))
		return -EINVAL;
	return sprintf(buf, "%d\n", netif_carrier_ok(net) ? 1 : 0);
}

static ssize_t show_dormant(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *net = to_net_dev(d);
	if (!netif_running(net))
		return -EINVAL;
	return sprintf(buf, "%d\n", netif_dormant(net) ? 1 : 0);
}

static ssize_t show_operstate(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *net = to_net_dev(d);
	unsigned char operstate;
	{
		ReadGuard guard(&dev_base_lock);
		operstate = net->operstate;
		if (!netif_running(net))
			operstate = IF_OPER_DOWN;
	}
	if (operstate >= sizeof(operstates) / sizeof(operstates[0]))
		return -EINVAL;
	return sprintf(buf, "%s\n", operstates[operstate]);
}

static int change_mtu(struct net_device *net, unsigned long new_mtu) { return dev_set_mtu(net, (int)new_mtu); }

static int change_flags(struct net_device *net, unsigned long new_flags)
{
	return dev_change_flags(net, (unsigned)new_flags);
}

static int change_tx_queue_len(struct net_device *net, unsigned long new_len)
{
	net->tx_queue_len = new_len;
	return 0;
}

static ssize_t store_mtu(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_mtu);
}

static ssize_t store_flags(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_flags);
}

static ssize_t store_tx_queue_len(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_tx_queue_len);
}

#define NETDEV_ATTRS(rw_mode, mtu_store, flags_store, txq_store)                                       \
	{                                                                                              \
		__ATTR(addr_len, 0444, show_addr_len, nullptr),                                     \
		__ATTR(iflink, 0444, show_iflink, nullptr),                                         \
		__ATTR(ifindex, 0444, show_ifindex, nullptr),                                       \
		__ATTR(features, 0444, show_features, nullptr),                                     \
		__ATTR(type, 0444, show_type, nullptr),                                             \
		__ATTR(link_mode, 0444, show_link_mode, nullptr),                                   \
		__ATTR(address, 0444, show_address, nullptr),                                       \
		__ATTR(broadcast, 0444, show_broadcast, nullptr),                                   \
		__ATTR(carrier, 0444, show_carrier, nullptr),                                       \
		__ATTR(dormant, 0444, show_dormant, nullptr),                                       \
		__ATTR(operstate, 0444, show_operstate, nullptr),                                   \
		__ATTR(mtu, rw_mode, show_mtu, mtu_store),                                             \
		__ATTR(flags, rw_mode, show_flags, flags_store),                                       \
		__ATTR(tx_queue_len, rw_mode, show_tx_queue_len, txq_store),                           \
		{ .attr = {.name = nullptr, .owner = nullptr, .mode = 0}, .show = nullptr, .store = nullptr } \
	}

static struct device_attribute net_class_attributes[] =
	NETDEV_ATTRS(0644, store_mtu, store_flags, store_tx_queue_len);
struct device_attribute ve_net_class_attributes[] = NETDEV_ATTRS(0444, nullptr, nullptr, nullptr);

// ---- the statistics group ----------------------------------------------------------------

static ssize_t netstat_show(const struct device *d, char *buf, unsigned long offset)
{
	struct net_device *dev = to_net_dev(d);
	WARN_ON(offset > sizeof(struct net_device_stats) || offset % sizeof(unsigned long) != 0);
	ReadGuard guard(&dev_base_lock);
	if (dev_isalive(dev) && dev->get_stats) {
		struct net_device_stats *stats = dev->get_stats(dev);
		if (stats)
			return sprintf(buf, "%lu\n", *(unsigned long *)((u8 *)stats + offset));
	}
	return -EINVAL;
}

#define NETSTAT_ENTRY(name)                                                                             \
	static ssize_t show_##name(struct device *d, struct device_attribute *, char *buf)             \
	{                                                                                              \
		return netstat_show(d, buf, __builtin_offsetof(struct net_device_stats, name));        \
	}                                                                                              \
	static struct device_attribute dev_attr_##name = __ATTR(name, 0444, show_##name, nullptr);

NETSTAT_ENTRY(rx_packets)
NETSTAT_ENTRY(tx_packets)
NETSTAT_ENTRY(rx_bytes)
NETSTAT_ENTRY(tx_bytes)
NETSTAT_ENTRY(rx_errors)
NETSTAT_ENTRY(tx_errors)
NETSTAT_ENTRY(rx_dropped)
NETSTAT_ENTRY(tx_dropped)
NETSTAT_ENTRY(multicast)
NETSTAT_ENTRY(collisions)
NETSTAT_ENTRY(rx_length_errors)
NETSTAT_ENTRY(rx_over_errors)
NETSTAT_ENTRY(rx_crc_errors)
NETSTAT_ENTRY(rx_frame_errors)
NETSTAT_ENTRY(rx_fifo_errors)
NETSTAT_ENTRY(rx_missed_errors)
NETSTAT_ENTRY(tx_aborted_errors)
NETSTAT_ENTRY(tx_carrier_errors)
NETSTAT_ENTRY(tx_fifo_errors)
NETSTAT_ENTRY(tx_heartbeat_errors)
NETSTAT_ENTRY(tx_window_errors)
NETSTAT_ENTRY(rx_compressed)
NETSTAT_ENTRY(tx_compressed)

static struct attribute *netstat_attrs[] = {
	&dev_attr_rx_packets.attr,	   &dev_attr_tx_packets.attr,	     &dev_attr_rx_bytes.attr,
	&dev_attr_tx_bytes.attr,	   &dev_attr_rx_errors.attr,	     &dev_attr_tx_errors.attr,
	&dev_attr_rx_dropped.attr,	   &dev_attr_tx_dropped.attr,	     &dev_attr_multicast.attr,
	&dev_attr_collisions.attr,	   &dev_attr_rx_length_errors.attr,  &dev_attr_rx_over_errors.attr,
	&dev_attr_rx_crc_errors.attr,	   &dev_attr_rx_frame_errors.attr,   &dev_attr_rx_fifo_errors.attr,
	&dev_attr_rx_missed_errors.attr,   &dev_attr_tx_aborted_errors.attr, &dev_attr_tx_carrier_errors.attr,
	&dev_attr_tx_fifo_errors.attr,	   &dev_attr_tx_heartbeat_errors.attr, &dev_attr_tx_window_errors.attr,
	&dev_attr_rx_compressed.attr,	   &dev_attr_tx_compressed.attr,     nullptr,
};

static struct attribute_group netstat_group = {
	.name = "statistics",
	.attrs = netstat_attrs,
};

// ---- the wireless group ------------------------------------------------------------------

// A field of the driver's wireless statistics, for a live device that has
// them.
template <typename Format> static ssize_t wireless_show(struct device *d, char *buf, Format format)
{
	struct net_device *dev = to_net_dev(d);
	ReadGuard guard(&dev_base_lock);
	if (dev_isalive(dev) && dev->wireless_handlers && dev->wireless_handlers->get_wireless_stats) {
		struct iw_statistics *iw = dev->wireless_handlers->get_wireless_stats(dev);
		if (iw)
			return format(iw, buf);
	}
	return -EINVAL;
}

#define WIRELESS_SHOW(name, field, fmt)                                                                 \
	static ssize_t show_iw_##name(struct device *d, struct device_attribute *, char *buf)          \
	{                                                                                              \
		return wireless_show(d, buf, [](struct iw_statistics *iw, char *b) -> ssize_t {       \
			return sprintf(b, fmt, iw->field);                                             \
		});                                                                                    \
	}                                                                                              \
	static struct device_attribute dev_attr_iw_##name = __ATTR(name, 0444, show_iw_##name, nullptr);

WIRELESS_SHOW(status, status, "%#x\n")
WIRELESS_SHOW(link, qual.qual, "%d\n")
WIRELESS_SHOW(level, qual.level, "%d\n")
WIRELESS_SHOW(noise, qual.noise, "%d\n")
WIRELESS_SHOW(nwid, discard.nwid, "%d\n")
WIRELESS_SHOW(crypt, discard.code, "%d\n")
WIRELESS_SHOW(fragment, discard.fragment, "%d\n")
WIRELESS_SHOW(misc, discard.misc, "%d\n")
WIRELESS_SHOW(retries, discard.retries, "%d\n")
WIRELESS_SHOW(beacon, miss.beacon, "%d\n")

static struct attribute *wireless_attrs[] = {
	&dev_attr_iw_status.attr,   &dev_attr_iw_link.attr,  &dev_attr_iw_level.attr,
	&dev_attr_iw_noise.attr,    &dev_attr_iw_nwid.attr,  &dev_attr_iw_crypt.attr,
	&dev_attr_iw_fragment.attr, &dev_attr_iw_retries.attr, &dev_attr_iw_misc.attr,
	&dev_attr_iw_beacon.attr,   nullptr,
};

struct attribute_group wireless_group = {
	.name = "wireless",
	.attrs = wireless_attrs,
};

// ---- the class ---------------------------------------------------------------------------

static int netdev_uevent(struct device *d, struct kobj_uevent_env *env)
{
	struct net_device *dev = to_net_dev(d);
	int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
	if (retval)
		return retval;
	return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// The memory goes with the last reference, which free_netdev gives.
static void netdev_release(struct device *d)
{
	struct net_device *dev = to_net_dev(d);
	BUG_ON(dev->reg_state != NETREG_RELEASED);
	kfree((char *)dev - dev->padded);
}

static struct dev_class net_class = {
	.name = "net",
	.dev_attrs = net_class_attributes,
	.dev_uevent = netdev_uevent,
	.dev_release = netdev_release,
};

KAPI void netdev_unregister_kobject(struct net_device *net)
{
	struct device *dev = &net->dev;
	kobject_get(&dev->kobj);
	device_del(dev);
}

KAPI int netdev_register_kobject(struct net_device *net)
{
	struct device *dev = &net->dev;
	struct attribute_group **groups = net->sysfs_groups;
	device_initialize(dev);
	dev->cls = get_exec_env()->net_class;
	dev->driver_data = net;
	dev->groups = groups;
	static_assert(BUS_ID_SIZE == IFNAMSIZ + 4);
	strlcpy(dev->bus_id, net->name, BUS_ID_SIZE);
	if (net->get_stats)
		*groups++ = &netstat_group;
	if (net->wireless_handlers && net->wireless_handlers->get_wireless_stats)
		*groups++ = &wireless_group;
	*groups = nullptr;
	return device_add(dev);
}

KAPI int netdev_kobject_init(void)
{
	get_ve0()->net_class = &net_class;
	return class_register(&net_class);
}
