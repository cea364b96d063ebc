// The device layer's share the socket layer needs: the receive time-stamp
// user count, the checksum-fault report, and (scaffolding until the device
// registry is built, when no device exists yet) the lookup by name and the
// reference drop.
#include <kavix/netdevice.h>
#include <kavix/errno.h>
#include <kavix/net_ratelimit.h>
#include <kavix/printk.h>
#include <asm/bug.h>

atomic_t netstamp_needed = ATOMIC_INIT(0);

KAPI void net_enable_timestamp(void) { atomic_inc(&netstamp_needed); }

KAPI void net_disable_timestamp(void) { atomic_dec(&netstamp_needed); }

KAPI struct net_device *dev_get_by_name(struct net *, const char *) { return nullptr; }

KAPI void dev_put(struct net_device *) {}

KAPI void netdev_rx_csum_fault(struct net_device *dev)
{
	if (net_ratelimit()) {
		printk(KERN_ERR "%s: hw csum failure.\n", dev ? dev->name : "<unknown>");
		dump_stack();
	}
}

// Scaffolding until the device layer's configuration calls are built:
// with no device there is nothing to name or configure.
KAPI int dev_ioctl(struct net *, unsigned int, void *) { return -EINVAL; }
