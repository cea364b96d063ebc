// Netpoll: UDP over IPv4 on one Ethernet device for a kernel client (a
// network console, a debugger) when interrupts and the stack cannot be
// relied on: it sends by calling the driver, polls the hardware through
// the driver's poll_controller and NAPI instances, answers ARP for its own
// address, and while trapped swallows everything received
// (net/core/netpoll.cpp). The receive road asks the hooks below first.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/netdevice.h>
#include <kavix/workqueue.h>
#include <kavix/spinlock.h>
#include <kavix/rcupdate.h>

struct netpoll {
	struct net_device *dev; // holds a reference while set up
	char dev_name[IFNAMSIZ];
	const char *name; // the client's, for messages
	void (*rx_hook)(struct netpoll *np, int port, char *msg, int len);
	u32 local_ip, remote_ip; // host byte order
	u16 local_port, remote_port;
	u8 local_mac[ETH_ALEN], remote_mac[ETH_ALEN];
};

// Bits of netpoll_info's rx_flags.
#define NETPOLL_RX_ENABLED 1 // a client with a receive hook is attached
#define NETPOLL_RX_DROP 2    // netpoll itself polls NAPI

struct netpoll_info {
	atomic_t refcnt;
	int rx_flags;
	spinlock_t rx_lock;
	struct netpoll *rx_np; // the receiving client
	struct sk_buff_head arp_tx; // requests to answer
	struct sk_buff_head txq;    // buffers the driver did not take
	struct delayed_work tx_work;
};

KAPI int netpoll_parse_options(struct netpoll *np, char *opt);
KAPI void netpoll_print_options(struct netpoll *np);
KAPI int netpoll_setup(struct netpoll *np);
KAPI void netpoll_cleanup(struct netpoll *np);
KAPI void netpoll_send_udp(struct netpoll *np, const char *msg, int len);
KAPI void netpoll_poll(struct netpoll *np);
KAPI void netpoll_set_trap(int trap);
KAPI int __netpoll_rx(struct sk_buff *skb);

// True when netpoll took the buffer.
static inline bool netpoll_rx(struct sk_buff *skb)
{
	struct netpoll_info *npinfo = skb->dev->npinfo;
	if (!npinfo || (!npinfo->rx_np && !npinfo->rx_flags))
		return false;
	bool ret = false;
	unsigned long flags;
	spin_lock_irqsave(&npinfo->rx_lock, flags);
	if (npinfo->rx_flags && __netpoll_rx(skb))
		ret = true;
	spin_unlock_irqrestore(&npinfo->rx_lock, flags);
	return ret;
}

static inline bool netpoll_receive_skb(struct sk_buff *skb)
{
	return !list_empty(&skb->dev->napi_list) && netpoll_rx(skb);
}

// Around a NAPI poll of the receive softirq: a device with a netpoll
// client has the instance owned by this processor, so netpoll does not
// poll it at the same time.
static inline void *netpoll_poll_lock(struct napi_struct *napi) __no_lock_analysis
{
	struct net_device *dev = napi->dev;
	rcu_read_lock();
	if (dev && dev->npinfo) {
		spin_lock(&napi->poll_lock);
		napi->poll_owner = smp_processor_id();
		return napi;
	}
	return nullptr;
}
static inline void netpoll_poll_unlock(void *have) __no_lock_analysis
{
	struct napi_struct *napi = (struct napi_struct *)have;
	if (napi) {
		napi->poll_owner = -1;
		spin_unlock(&napi->poll_lock);
	}
	rcu_read_unlock();
}
