// Netfilter: hook lists per protocol family and hook point (a table of
// them per environment), the verdict loop, queueing to a user-space
// handler, loggers, the socket-option ranges netfilter modules serve, and
// the records a socket buffer holds a reference on (its connection-tracking
// entry and the bridge's record). Hook functions, loggers, queue handlers
// and option ranges all come from modules.
#pragma once

#include <kavix/compiler.h>
#include <kavix/skbuff.h>
#include <kavix/slab.h>

KAPI void nf_conntrack_destroy(struct nf_conntrack *nfct);
static inline void nf_conntrack_get(struct nf_conntrack *nfct)
{
	if (nfct)
		atomic_inc(&nfct->use);
}
static inline void nf_conntrack_put(struct nf_conntrack *nfct)
{
	if (nfct && atomic_dec_and_test(&nfct->use))
		nf_conntrack_destroy(nfct);
}
static inline void nf_bridge_get(struct nf_bridge_info *nf_bridge)
{
	if (nf_bridge)
		atomic_inc(&nf_bridge->use);
}
static inline void nf_bridge_put(struct nf_bridge_info *nf_bridge)
{
	if (nf_bridge && atomic_dec_and_test(&nf_bridge->use))
		kfree(nf_bridge);
}

// The netfilter core's start-up, run by the socket layer's.
KAPI void netfilter_init(void);

#include <kavix/list.h>
#include <kavix/types.h>
#include <kavix/ve.h>
#include <kavix/sched.h>

#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2
#define NF_QUEUE 3
#define NF_REPEAT 4
#define NF_STOP 5
#define NF_MAX_VERDICT NF_STOP
#define NF_VERDICT_MASK 0x0000ffff
#define NF_VERDICT_BITS 16
#define NF_VERDICT_QBITS 16
#define NF_QUEUE_NR(x) ((((x) << NF_VERDICT_BITS) & 0xffff0000) | NF_QUEUE)

#define NPROTO_NF 34
#define NF_MAX_HOOKS 8

// ARP's family and its hook points.
#define NF_ARP 0
#define NF_ARP_IN 0
#define NF_ARP_OUT 1
#define NF_IP_PRI_FIRST (-2147483647 - 1)

// IPv4's hook points.
#define NF_IP_PRE_ROUTING 0
#define NF_IP_LOCAL_IN 1
#define NF_IP_FORWARD 2
#define NF_IP_LOCAL_OUT 3
#define NF_IP_POST_ROUTING 4

struct net_device;
struct module;
struct sock;
struct seq_file;

typedef unsigned int nf_hookfn(unsigned int hooknum, struct sk_buff *skb, const struct net_device *in,
			       const struct net_device *out, int (*okfn)(struct sk_buff *));

struct nf_hook_ops {
	struct list_head list;
	nf_hookfn *hook;
	struct module *owner;
	int pf;
	int hooknum;
	int priority; // lists run in ascending order
};

// An environment's hook lists, one page: [family][hook point].
typedef struct list_head nf_hook_table[NPROTO_NF][NF_MAX_HOOKS];
static_assert(sizeof(nf_hook_table) <= 4096);

KAPI [[nodiscard]] int nf_register_hook(struct nf_hook_ops *reg);
KAPI void nf_unregister_hook(struct nf_hook_ops *reg);
KAPI [[nodiscard]] int nf_register_hooks(struct nf_hook_ops *reg, unsigned int n);
KAPI void nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n);
// 1: the caller passes the packet on; -EPERM: dropped (and freed); 0:
// stolen or queued.
KAPI int nf_hook_slow(int pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
		      struct net_device *outdev, int (*okfn)(struct sk_buff *), int thresh);

// The hook sites: an environment without a table (none set up yet, or
// already taken down) has no hooks, so its packets pass.
static inline int nf_hook_thresh(int pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
				 struct net_device *outdev, int (*okfn)(struct sk_buff *), int thresh)
{
	nf_hook_table *hooks = get_exec_env()->_nf_hooks;
	if (!hooks || list_empty(&(*hooks)[pf][hook]))
		return 1;
	return nf_hook_slow(pf, hook, skb, indev, outdev, okfn, thresh);
}
static inline int NF_HOOK_THRESH(int pf, unsigned int hook, struct sk_buff *skb, struct net_device *in,
				 struct net_device *out, int (*okfn)(struct sk_buff *), int thresh)
{
	int ret = nf_hook_thresh(pf, hook, skb, in, out, okfn, thresh);
	return ret == 1 ? okfn(skb) : ret;
}
static inline int NF_HOOK(int pf, unsigned int hook, struct sk_buff *skb, struct net_device *in,
			  struct net_device *out, int (*okfn)(struct sk_buff *))
{
	return NF_HOOK_THRESH(pf, hook, skb, in, out, okfn, NF_IP_PRI_FIRST);
}

// A queued packet waiting for its verdict.
struct nf_info {
	struct nf_hook_ops *elem;
	int pf;
	unsigned int hook;
	struct net_device *indev, *outdev;
	int (*okfn)(struct sk_buff *);
	// route_key_size bytes of the family's routing key follow.
};

struct nf_queue_handler {
	int (*outfn)(struct sk_buff *skb, struct nf_info *info, unsigned int queuenum, void *data);
	void *data;
	const char *name;
};
KAPI int nf_register_queue_handler(int pf, struct nf_queue_handler *qh);
KAPI int nf_unregister_queue_handler(int pf, struct nf_queue_handler *qh);
KAPI void nf_unregister_queue_handlers(struct nf_queue_handler *qh);
KAPI void nf_reinject(struct sk_buff *skb, struct nf_info *info, unsigned int verdict);

struct nf_loginfo;
typedef void nf_logfn(unsigned int pf, unsigned int hooknum, const struct sk_buff *skb, const struct net_device *in,
		      const struct net_device *out, const struct nf_loginfo *li, const char *prefix);
struct nf_logger {
	struct module *me;
	nf_logfn *logfn;
	const char *name;
};
KAPI int nf_log_register(int pf, struct nf_logger *logger);
KAPI void nf_log_unregister(struct nf_logger *logger);
KAPI void nf_log_unregister_pf(int pf);
KAPI void nf_log_packet(int pf, unsigned int hooknum, const struct sk_buff *skb, const struct net_device *in,
			const struct net_device *out, const struct nf_loginfo *li, const char *fmt, ...)
	__printf(7, 8);

// A family's support for queueing: save the routing key of a packet and
// route it again when it comes back.
struct nf_afinfo {
	unsigned short family;
	u16 (*checksum)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
	void (*saveroute)(const struct sk_buff *skb, struct nf_info *info);
	int (*reroute)(struct sk_buff *skb, const struct nf_info *info);
	int route_key_size;
};
KAPI struct nf_afinfo *nf_afinfo[NPROTO_NF];
KAPI int nf_register_afinfo(struct nf_afinfo *afinfo);
KAPI void nf_unregister_afinfo(struct nf_afinfo *afinfo);

// A range of socket options a netfilter module serves: [set_optmin,
// set_optmax) and [get_optmin, get_optmax).
struct nf_sockopt_ops {
	struct list_head list;
	int pf;
	int set_optmin;
	int set_optmax;
	int (*set)(struct sock *sk, int optval, void *user, unsigned int len);
	int (*compat_set)(struct sock *sk, int optval, void *user, unsigned int len);
	int get_optmin;
	int get_optmax;
	int (*get)(struct sock *sk, int optval, void *user, int *len);
	int (*compat_get)(struct sock *sk, int optval, void *user, int *len);
	struct module *owner;
};
KAPI int nf_register_sockopt(struct nf_sockopt_ops *reg);
KAPI void nf_unregister_sockopt(struct nf_sockopt_ops *reg);
KAPI int nf_setsockopt(struct sock *sk, int pf, int optval, char *opt, int len);
KAPI int nf_getsockopt(struct sock *sk, int pf, int optval, char *opt, int *len);

struct ctl_table;
struct ctl_path {
	const char *procname;
	int ctl_name;
};
KAPI const struct ctl_path nf_net_netfilter_sysctl_path[];
KAPI const struct ctl_path nf_net_ipv4_netfilter_sysctl_path[];
KAPI struct ctl_table_header *nf_register_sysctl_table(const struct ctl_path *path, struct ctl_table *table);
KAPI void nf_unregister_sysctl_table(struct ctl_table_header *header, struct ctl_table *table);

// Packet utilities of netfilter modules.
KAPI int skb_make_writable(struct sk_buff *skb, unsigned int writable_len);
KAPI void nf_proto_csum_replace4(u16 *sum, struct sk_buff *skb, __be32 from, __be32 to, int pseudohdr);

// Set by a connection-tracking module.
KAPI void (*ip_ct_attach)(struct sk_buff *, struct sk_buff *);
KAPI void (*nf_ct_destroy)(struct nf_conntrack *);
KAPI void nf_ct_attach(struct sk_buff *nskb, struct sk_buff *skb);

// The current environment's hook table, made and freed by whoever starts
// and stops it (the host's at start-up).
KAPI [[nodiscard]] int init_netfilter(void);
KAPI void fini_netfilter(void);
