// Traffic-control actions: the kind table `tc_action_ops`, the element of
// an action list, the shared instances every kind's instance starts with
// and their index tables, and the framework that creates, runs, dumps and
// destroys them (net/sched/act_api.cpp). Configured under RTNL; an
// instance's counters are guarded by its own lock on the packet path.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/skbuff.h>
#include <kavix/if.h>
#include <net/gen_stats.h>
#include <net/pkt_cls.h>
#include <net/netlink.h>

struct module;

struct tcf_result {
	unsigned long cls;
	u32 classid;
};

// The head of every kind's instance.
struct tcf_common {
	struct tcf_common *tcfc_next; // hash chain
	u32 tcfc_index;
	int tcfc_refcnt;
	int tcfc_bindcnt;
	u32 tcfc_capab;
	int tcfc_action;
	struct tcf_t tcfc_tm;
	struct gnet_stats_basic tcfc_bstats;
	struct gnet_stats_queue tcfc_qstats;
	struct gnet_stats_rate_est tcfc_rate_est;
	spinlock_t tcfc_lock;
};

struct tcf_hashinfo {
	struct tcf_common **htab;
	unsigned int hmask;
	rwlock_t *lock;
};

static inline unsigned int tcf_hash(u32 index, unsigned int hmask) { return index & hmask; }

#define TCA_OLD_COMPAT 6 // an action list made from an old-style policer
#define TCA_ACT_NOBIND 0
#define TCA_ACT_BIND 1
#define TCA_ACT_NOUNBIND 0
#define TCA_ACT_UNBIND 1
#define TCA_ACT_NOREPLACE 0
#define TCA_ACT_REPLACE 1

struct tc_action_ops;

struct tc_action {
	void *priv; // the shared instance
	const struct tc_action_ops *ops;
	u32 type;
	u32 order;
	struct tc_action *next;
};

struct tc_action_ops {
	struct tc_action_ops *next;
	struct tcf_hashinfo *hinfo;
	char kind[IFNAMSIZ];
	u32 type;
	u32 capab;
	struct module *owner;
	int (*act)(struct sk_buff *skb, struct tc_action *a, struct tcf_result *res);
	int (*get_stats)(struct sk_buff *skb, struct tc_action *a);
	int (*dump)(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
	int (*cleanup)(struct tc_action *a, int bind);
	int (*lookup)(struct tc_action *a, u32 index);
	int (*init)(struct nlattr *nla, struct nlattr *est, struct tc_action *a, int ovr, int bind);
	int (*walk)(struct sk_buff *skb, struct nl_dump_cb *cb, int type, struct tc_action *a);
};

KAPI [[nodiscard]] int tcf_register_action(struct tc_action_ops *a);
KAPI int tcf_unregister_action(struct tc_action_ops *a);
KAPI int tcf_action_exec(struct sk_buff *skb, struct tc_action *a, struct tcf_result *res);
KAPI struct tc_action *tcf_action_init(struct nlattr *nla, struct nlattr *est, const char *name, int ovr, int bind,
				       int *err);
KAPI struct tc_action *tcf_action_init_1(struct nlattr *nla, struct nlattr *est, const char *name, int ovr, int bind,
					 int *err);
KAPI void tcf_action_destroy(struct tc_action *a, int bind);
KAPI int tcf_action_dump(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
KAPI int tcf_action_dump_old(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
KAPI int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref);
KAPI int tcf_action_copy_stats(struct sk_buff *skb, struct tc_action *a, int compat_mode);

KAPI struct tcf_common *tcf_hash_lookup(u32 index, struct tcf_hashinfo *hinfo);
KAPI u32 tcf_hash_new_index(u32 *idx_gen, struct tcf_hashinfo *hinfo);
KAPI int tcf_hash_search(struct tc_action *a, u32 index);
KAPI struct tcf_common *tcf_hash_check(u32 index, struct tc_action *a, int bind, struct tcf_hashinfo *hinfo);
KAPI struct tcf_common *tcf_hash_create(u32 index, struct nlattr *est, struct tc_action *a, int size, int bind,
					u32 *idx_gen, struct tcf_hashinfo *hinfo);
KAPI void tcf_hash_insert(struct tcf_common *p, struct tcf_hashinfo *hinfo);
KAPI int tcf_hash_release(struct tcf_common *p, int bind, struct tcf_hashinfo *hinfo);
KAPI void tcf_hash_destroy(struct tcf_common *p, struct tcf_hashinfo *hinfo);
KAPI int tcf_generic_walker(struct sk_buff *skb, struct nl_dump_cb *cb, int type, struct tc_action *a);
// The same without the 32 instances a dump call.
KAPI int tcf_unlimited_walker(struct sk_buff *skb, struct nl_dump_cb *cb, int type, struct tc_action *a);

// The policer (net/sched/act_police.cpp).
struct tcf_police {
	struct tcf_common common;
	int tcfp_result;
	u32 tcfp_ewma_rate;
	u32 tcfp_burst;
	u32 tcfp_mtu;
	long tcfp_toks;
	long tcfp_ptoks;
	u64 tcfp_t_c;
	struct qdisc_rate_table *tcfp_R_tab;
	struct qdisc_rate_table *tcfp_P_tab;
};
KAPI struct tc_action_ops act_police_ops;
KAPI struct tcf_hashinfo police_hash_info;
