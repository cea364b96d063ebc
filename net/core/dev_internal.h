// What the units of the device layer share among themselves and with their
// tests: the handler lists, the receive time stamp, the start-up steps that
// net_dev_init runs, and the name hash.
#pragma once

#include <kavix/netdevice.h>
#include <kavix/ktime.h>
#include <kavix/interrupt.h>
#include <net/net_namespace.h>

// Taps, and the handlers of other types in 16 buckets by the low bits of
// the host-order type (readers under RCU, writers under ptype_lock).
#define PTYPE_HASH_SIZE 16
KAPI struct list_head ptype_all;
KAPI struct list_head ptype_base[PTYPE_HASH_SIZE];
static inline struct list_head *ptype_bucket(__be16 type) { return &ptype_base[ntohs(type) & (PTYPE_HASH_SIZE - 1)]; }

static inline void net_timestamp(struct sk_buff *skb)
{
	skb->stamp = atomic_read(&netstamp_needed) ? ktime_get_real() : 0;
}

// The bridge's transmit hook (the bridging module is not part of the system).
KAPI int (*br_xmit_hook)(struct sk_buff *skb, struct net_bridge_port *p);

KAPI void net_tx_action(struct softirq_action *h);
KAPI int ing_filter(struct sk_buff *skb);

// A /proc/net file over the namespace's devices (under dev_base_lock),
// SEQ_START_TOKEN first.
struct seq_file;
struct seq_operations;
struct inode;
struct file;
KAPI void *dev_seq_start(struct seq_file *seq, loff_t *pos);
KAPI void *dev_seq_next(struct seq_file *seq, void *v, loff_t *pos);
KAPI void dev_seq_stop(struct seq_file *seq, void *v);
// A /proc/net file walking the namespace's devices; released with
// seq_release_net.
static inline int dev_seq_open(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
	return seq_open_net(inode, file, ops, sizeof(struct seq_net_private));
}

// Promiscuity without the receive-filter reload (the reload's own use).
KAPI void __dev_set_promiscuity(struct net_device *dev, int inc);

// Start-up steps of net_dev_init.
KAPI int dev_proc_init(void);	     // the /proc/net files of every namespace
KAPI int netdev_register_pernet(void); // the hashes and the namespace-exit moves
KAPI void dst_init(void);
KAPI void dev_mcast_init(void);

// The registry's name hash before its bucket mask.
KAPI unsigned int dev_name_hash_value(const char *name);
