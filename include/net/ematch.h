// Extended matches: pluggable match kinds a classifier joins into a small
// boolean expression, the tree built from and dumped to netlink
// attributes, and its evaluation on a packet (net/sched/ematch.cpp). Trees
// change under RTNL; the packet path only reads them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <net/pkt_cls.h>

struct sk_buff;
struct nlattr;
struct tcf_proto;
struct module;

// Where a kind's match looks in the packet: a pointer it may advance and
// the offset of the next header.
struct tcf_pkt_info {
	unsigned char *ptr;
	int nexthdr;
};

struct tcf_ematch_ops;

// One element of a tree. data is private data, an inline value (simple
// matches) or, for a container, the index its sub-expression starts at.
struct tcf_ematch {
	const struct tcf_ematch_ops *ops; // nullptr for a container
	unsigned long data;
	unsigned int datalen;
	u16 matchid;
	u16 flags;
};

struct tcf_ematch_tree {
	struct tcf_ematch_tree_hdr hdr;
	struct tcf_ematch *matches;
};

struct tcf_ematch_ops {
	int kind;
	int datalen; // the least data a match takes; 0 for none
	int (*change)(struct tcf_proto *tp, void *data, int len, struct tcf_ematch *em);
	int (*match)(struct sk_buff *skb, struct tcf_ematch *em, struct tcf_pkt_info *info);
	void (*destroy)(struct tcf_proto *tp, struct tcf_ematch *em);
	int (*dump)(struct sk_buff *skb, struct tcf_ematch *em);
	struct module *owner;
	struct list_head link;
};

// Nested containers deeper than this make evaluation give up.
#define NET_EMATCH_STACK 32

static inline bool tcf_em_is_container(const struct tcf_ematch *em) { return !em->ops; }
static inline bool tcf_em_is_simple(const struct tcf_ematch *em) { return em->flags & TCF_EM_SIMPLE; }
static inline bool tcf_em_is_inverted(const struct tcf_ematch *em) { return em->flags & TCF_EM_INVERT; }
// Whether a run stops at em with the result so far.
static inline bool tcf_em_early_end(const struct tcf_ematch *em, int result)
{
	switch (em->flags & TCF_EM_REL_MASK) {
	case TCF_EM_REL_AND:
		return !result;
	case TCF_EM_REL_OR:
		return result != 0;
	default:
		return true;
	}
}

KAPI [[nodiscard]] int tcf_em_register(struct tcf_ematch_ops *ops);
KAPI int tcf_em_unregister(struct tcf_ematch_ops *ops);
KAPI [[nodiscard]] int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree);
KAPI void tcf_em_tree_destroy(struct tcf_proto *tp, struct tcf_ematch_tree *tree);
KAPI int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv);
KAPI int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info);

