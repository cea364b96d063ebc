// What the netfilter core's files share.
#pragma once

#include <kavix/netfilter.h>

struct proc_dir_entry;

// The traversal: continues after *i, skipping hooks below the threshold;
// returns the verdict that ended it (accept at the list's end) with *i at
// the hook that gave it.
unsigned int nf_iterate(struct list_head *head, struct sk_buff *skb, unsigned int hook,
			const struct net_device *indev, const struct net_device *outdev, struct list_head **i,
			int (*okfn)(struct sk_buff *), int hook_thresh);

// Queues a packet a hook at elem gave verdict queue; 0 when the hook's
// module is going away (the caller goes on after it), 1 otherwise.
int nf_queue(struct sk_buff *skb, struct list_head *elem, int pf, unsigned int hook, struct net_device *indev,
	     struct net_device *outdev, int (*okfn)(struct sk_buff *), unsigned int queuenum);

extern struct proc_dir_entry *proc_net_netfilter;
int netfilter_queue_init(void);
int netfilter_log_init(void);
