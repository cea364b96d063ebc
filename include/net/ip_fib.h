// The IPv4 forwarding information base: route records with their next
// hops, the hash-zone tables of each environment, and the lookups the
// route cache makes on a miss (net/ipv4/fib_*.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <net/route.h>
#include <kavix/rtmsg.h>

struct net;
struct net_device;
struct sk_buff;
struct nl_dump_cb;
struct seq_file;
struct nlattr;

struct fib_nh {
	struct net_device *nh_dev; // holds a reference
	unsigned nh_flags;
	u8 nh_scope;
	int nh_weight;
	int nh_power; // weight left in this round of the multipath choice
	int nh_oif;
	__be32 nh_gw;
	u32 nh_tclassid; // realms: destination in the low 16 bits, source in the high
};

struct fib_info {
	struct list_head fib_list; // the environment's records, for sharing
	struct net *fib_net;
	int fib_treeref; // aliases using it (RTNL)
	atomic_t fib_clntref; // lookups holding it
	int fib_dead;
	unsigned fib_flags;
	int fib_protocol;
	__be32 fib_prefsrc;
	u32 fib_priority;
	u32 fib_metrics[RTAX_MAX];
	int fib_power; // sum of the live next hops' weights
	int fib_nhs;
	struct fib_nh fib_nh[];
};
#define fib_mtu fib_metrics[RTAX_MTU - 1]
#define fib_advmss fib_metrics[RTAX_ADVMSS - 1]

struct fib_result {
	u8 prefixlen;
	u8 nh_sel;
	u8 type;
	u8 scope;
	struct fib_info *fi; // holds a client reference
	struct fib_rule *r; // the rule that chose the table, a reference held
	u32 tb_id; // the table, when the boot rules chose it without a rule record
};
#define FIB_RES_NH(r) ((r).fi->fib_nh[(r).nh_sel])
#define FIB_RES_GW(r) (FIB_RES_NH(r).nh_gw)
#define FIB_RES_DEV(r) (FIB_RES_NH(r).nh_dev)
#define FIB_RES_PREFSRC(r) ((r).fi->fib_prefsrc ?: __fib_res_prefsrc(&(r)))

// What a route change asks for (from rtnetlink, an ioctl or an address).
struct fib_config {
	u8 fc_dst_len;
	u8 fc_tos;
	u8 fc_protocol;
	u8 fc_scope;
	u8 fc_type;
	u32 fc_table;
	__be32 fc_dst;
	__be32 fc_gw;
	int fc_oif;
	u32 fc_flags;
	u32 fc_priority;
	__be32 fc_prefsrc;
	u32 fc_flow;
	struct nlattr *fc_mx;
	int fc_mx_len;
	struct rtnexthop *fc_mp;
	int fc_mp_len;
	u32 fc_nlflags;
	u32 fc_nlpid;
	u32 fc_nlseq;
};

// A lookup asked over netlink unit NETLINK_FIB_LOOKUP: the request's
// fields, then those the answer fills in.
struct fib_result_nl {
	__be32 fl_addr;
	u32 fl_mark;
	u8 fl_tos;
	u8 fl_scope;
	u8 tb_id_in;
	u8 tb_id; // the table searched
	u8 prefixlen;
	u8 nh_sel;
	u8 type;
	u8 scope;
	int err; // 0 found, -ENOENT without the table or a route
};
static_assert(sizeof(struct fib_result_nl) == 20);

struct fn_hash;
struct fib_table {
	struct hlist_node tb_hlist;
	u32 tb_id;
	struct net *tb_net;
	struct fn_hash *tb_data;
};

// The error a route type gives a lookup, and its scope (route types 0..11).
struct fib_prop {
	int error;
	u8 scope;
};
KAPI const struct fib_prop fib_props[RTN_MAX + 1];

// The attribute checks of an IPv4 route message, shared by the route
// changes and the route query.
struct nla_policy;
KAPI const struct nla_policy rtm_ipv4_policy[RTA_MAX + 1];

KAPI struct fib_table *fib_get_table(struct net *net, u32 id);
KAPI struct fib_table *fib_new_table(struct net *net, u32 id);
// The classic add and delete route ioctls, in the caller's environment.
KAPI int ip_rt_ioctl(struct net *net, unsigned int cmd, void *arg);
KAPI int fib_lookup(struct net *net, const struct flowi *flp, struct fib_result *res);
KAPI void fib_res_put(struct fib_result *res);
// The traffic class of the rule that decided a lookup (0 without one).
KAPI u32 fib_rules_tclass(const struct fib_result *res);
KAPI __be32 __fib_res_prefsrc(struct fib_result *res);
KAPI void fib_select_multipath(const struct flowi *flp, struct fib_result *res);
// Among a table's default routes of equal standing, one whose gateway is
// alive, rotating past the one chosen last when all are merely valid.
KAPI void fib_select_default(const struct flowi *flp, struct fib_result *res);
KAPI void fn_hash_select_default(struct fib_table *tb, const struct flowi *flp, struct fib_result *res);
// 0 when the record's gateway answers; else 1, keeping the best dead one.
KAPI int fib_detect_death(struct fib_info *fi, int order, struct fib_info **last_resort, int *last_idx, int dflt);
KAPI void fib_info_put(struct fib_info *fi);
KAPI int fib_validate_source(__be32 src, __be32 dst, u8 tos, int oif, struct net_device *dev, __be32 *spec_dst,
			     u32 *itag);
KAPI [[nodiscard]] int fn_hash_insert(struct fib_table *tb, struct fib_config *cfg);
KAPI [[nodiscard]] int fn_hash_delete(struct fib_table *tb, struct fib_config *cfg);
KAPI int fn_hash_lookup(struct fib_table *tb, const struct flowi *flp, struct fib_result *res);
KAPI int fn_hash_flush(struct fib_table *tb);
KAPI int fn_hash_dump(struct fib_table *tb, struct sk_buff *skb, struct nl_dump_cb *cb);
KAPI struct fib_table *fib_hash_init(struct net *net, u32 id);
KAPI void fib_hash_destroy(struct fib_table *tb);
KAPI struct fib_info *fib_create_info(struct net *net, struct fib_config *cfg, int *err);
KAPI void fib_release_info(struct fib_info *fi);
KAPI int fib_semantic_match(struct list_head *head, const struct flowi *flp, struct fib_result *res,
			    __be32 zone, __be32 mask, int prefixlen);
// The environment's records using local as source, or dev, die.
KAPI int fib_sync_down(struct net *net, __be32 local, struct net_device *dev, int force);
KAPI int fib_sync_up(struct net_device *dev);
// 0 when gw is the gateway of a live next hop through dev (safe in softirq).
KAPI int ip_fib_check_default(struct net *net, __be32 gw, struct net_device *dev);
KAPI int fib_dump_info(struct sk_buff *skb, u32 pid, u32 seq, int event, u32 tb_id, u8 type, u8 scope,
		       __be32 dst, int dst_len, u8 tos, struct fib_info *fi, unsigned flags);
// Tells the route group of the record's namespace; nlm_flags go on the
// message (NLM_F_REPLACE when an alias changed in place).
KAPI void rtmsg_fib(int event, __be32 key, int dst_len, u8 tos, u8 type, u8 scope, u32 tb_id,
		    struct fib_info *fi, struct fib_config *cfg, unsigned nlm_flags);
KAPI void ip_fib_init(void);
// Sets up and takes down an environment's tables with its namespace.
KAPI int fib_net_init(struct net *net);
KAPI void fib_net_exit(struct net *net);
// An environment's own routing state, made and freed by whoever makes the
// environment, from any environment: its default rules. Its tables go
// with its network namespace.
struct ve_struct;
KAPI [[nodiscard]] int init_ve_route(struct ve_struct *ve);
KAPI void fini_ve_route(struct ve_struct *ve);
