// Classifiers of traffic control: a chain's element `tcf_proto` and its
// kind `tcf_proto_ops`, the classification loop, a filter's extensions
// (an action list or an old-style policer), and the filter messages that
// configure chains (net/sched/cls_api.cpp). Chains change under RTNL and
// the device's queue and ingress locks; the packet path walks them with
// bottom halves off.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <net/act_api.h>
#include <net/sch_generic.h>

struct tcf_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(struct tcf_proto *tp, unsigned long fh, struct tcf_walker *w);
};

struct tcf_proto_ops {
	struct tcf_proto_ops *next;
	char kind[IFNAMSIZ];
	int (*classify)(struct sk_buff *skb, struct tcf_proto *tp, struct tcf_result *res);
	int (*init)(struct tcf_proto *tp);
	void (*destroy)(struct tcf_proto *tp);
	unsigned long (*get)(struct tcf_proto *tp, u32 handle);
	void (*put)(struct tcf_proto *tp, unsigned long fh);
	int (*change)(struct tcf_proto *tp, unsigned long base, u32 handle, struct nlattr **tca, unsigned long *arg);
	int (*delete_filter)(struct tcf_proto *tp, unsigned long fh);
	void (*walk)(struct tcf_proto *tp, struct tcf_walker *arg);
	int (*dump)(struct tcf_proto *tp, unsigned long fh, struct sk_buff *skb, struct tcmsg *t);
	struct module *owner;
};

struct tcf_proto {
	struct tcf_proto *next;
	void *root;
	int (*classify)(struct sk_buff *skb, struct tcf_proto *tp, struct tcf_result *res);
	u16 protocol; // network order; ETH_P_ALL takes every protocol
	u32 prio;     // the upper 16 bits count
	u32 classid;
	struct Qdisc *q;
	void *data;
	const struct tcf_proto_ops *ops;
};

// A filter's extensions and where its messages carry them.
struct tcf_exts {
	struct tc_action *action;
};
struct tcf_ext_map {
	int action;
	int police;
};

KAPI [[nodiscard]] int register_tcf_proto_ops(struct tcf_proto_ops *ops);
KAPI int unregister_tcf_proto_ops(struct tcf_proto_ops *ops);
KAPI int tc_classify_compat(struct sk_buff *skb, struct tcf_proto *tp, struct tcf_result *res);
KAPI int tc_classify(struct sk_buff *skb, struct tcf_proto *tp, struct tcf_result *res);
KAPI void tcf_destroy(struct tcf_proto *tp);
KAPI void tcf_destroy_chain(struct tcf_proto *fl);
KAPI int tcf_exts_validate(struct tcf_proto *tp, struct nlattr **tb, struct nlattr *rate_tlv, struct tcf_exts *exts,
			   const struct tcf_ext_map *map);
KAPI void tcf_exts_change(struct tcf_proto *tp, struct tcf_exts *dst, struct tcf_exts *src);
KAPI void tcf_exts_destroy(struct tcf_proto *tp, struct tcf_exts *exts);
KAPI int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts, const struct tcf_ext_map *map);
KAPI int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts, const struct tcf_ext_map *map);
