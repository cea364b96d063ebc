// Network devices as the socket layer meets them: the start of the device
// record (its name and index), the lookup by name and the count of users
// that want received packets stamped. The device layer's own issue builds
// the registry and completes the record; until then no device exists.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <asm/atomic.h>

struct net;

#define IFNAMSIZ 16

// The leading fields of the record, in their order.
struct net_device {
	char name[IFNAMSIZ];
	struct hlist_node name_hlist;
	unsigned long mem_end;
	unsigned long mem_start;
	unsigned long base_addr;
	unsigned int irq;
	unsigned char if_port;
	unsigned char dma;
	unsigned long state;
	struct list_head dev_list;
	struct list_head napi_list;
	int (*init)(struct net_device *dev);
	unsigned long features;
	int ifindex;
};

// The device of that name in the namespace, with a reference; none.
KAPI struct net_device *dev_get_by_name(struct net *net, const char *name);
KAPI void dev_put(struct net_device *dev);

// Users that want receive time stamps.
KAPI atomic_t netstamp_needed;
KAPI void net_enable_timestamp(void);
KAPI void net_disable_timestamp(void);

// A device whose complete checksum proved wrong (reported once the device
// layer is built).
KAPI void netdev_rx_csum_fault(struct net_device *dev);

// The device ioctls a socket passes on.
KAPI int dev_ioctl(struct net *net, unsigned int cmd, void *arg);
