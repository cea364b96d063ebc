// Policy routing rules: the family-independent engine. A family registers
// its operations with the rule list every lookup walks; routing netlink
// adds, deletes and lists rules (types 32, 33, 34) through the engine.
#pragma once

#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/rcupdate.h>
#include <asm/atomic.h>
#include <kavix/compiler.h>

struct sk_buff;
struct nlmsghdr;
struct nlattr;
struct nla_policy;
struct flowi;
struct module;

#define RTM_NEWRULE 32
#define RTM_DELRULE 33
#define RTM_GETRULE 34

// The fixed header of a rule message.
struct fib_rule_hdr {
	u8 family;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	u8 table;
	u8 res1;
	u8 res2;
	u8 action;
	u32 flags;
};
static_assert(sizeof(struct fib_rule_hdr) == 12);

enum {
	FRA_UNSPEC,
	FRA_DST,
	FRA_SRC,
	FRA_IFNAME,
	FRA_GOTO,
	FRA_UNUSED2,
	FRA_PRIORITY,
	FRA_UNUSED3,
	FRA_UNUSED4,
	FRA_UNUSED5,
	FRA_FWMARK,
	FRA_FLOW,
	FRA_UNUSED6,
	FRA_UNUSED7,
	FRA_UNUSED8,
	FRA_TABLE,
	FRA_FWMASK,
	__FRA_MAX
};
#define FRA_MAX (__FRA_MAX - 1)

enum {
	FR_ACT_UNSPEC,
	FR_ACT_TO_TBL,
	FR_ACT_GOTO,
	FR_ACT_NOP,
	FR_ACT_RES3,
	FR_ACT_RES4,
	FR_ACT_BLACKHOLE,
	FR_ACT_UNREACHABLE,
	FR_ACT_PROHIBIT,
};

#define FIB_RULE_PERMANENT 0x00000001
#define FIB_RULE_INVERT 0x00000002
#define FIB_RULE_UNRESOLVED 0x00000004
#define FIB_RULE_DEV_DETACHED 0x00000008

struct fib_rule {
	struct list_head list;
	atomic_t refcnt;
	int ifindex; // 0 any, -1 named device absent
	char ifname[16];
	u32 mark;
	u32 mark_mask;
	u32 pref;
	u32 flags;
	u32 table;
	u8 action;
	u32 target;
	struct fib_rule *ctarget;
	struct rcu_head rcu;
};
static_assert(sizeof(struct fib_rule) == 72);

// The lookup's argument: the family's result, the rule that decided (a
// reference held) and the namespace whose tables answer.
struct fib_lookup_arg {
	void *result;
	struct fib_rule *rule;
	struct net *net;
};

struct fib_rules_ops {
	int family;
	struct list_head list;
	int rule_size;
	int addr_size;
	int unresolved_rules;
	int nr_goto_rules;
	int (*action)(struct fib_rule *rule, struct flowi *flp, int flags, struct fib_lookup_arg *arg);
	int (*match)(struct fib_rule *rule, struct flowi *flp, int flags);
	int (*configure)(struct fib_rule *rule, struct sk_buff *skb, struct nlmsghdr *nlh, struct fib_rule_hdr *frh,
			 struct nlattr **tb);
	int (*compare)(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb);
	int (*fill)(struct fib_rule *rule, struct sk_buff *skb, struct nlmsghdr *nlh, struct fib_rule_hdr *frh);
	u32 (*default_pref)(void);
	size_t (*nlmsg_payload)(struct fib_rule *rule);
	void (*flush_cache)(void);
	int nlgroup;
	const struct nla_policy *policy;
	struct list_head rules_list;
	struct module *owner;
};

static inline void fib_rule_get(struct fib_rule *rule) { atomic_inc(&rule->refcnt); }
KAPI void fib_rule_put(struct fib_rule *rule);

KAPI [[nodiscard]] int fib_rules_register(struct fib_rules_ops *ops);
KAPI int fib_rules_unregister(struct fib_rules_ops *ops);
// Before the list is reachable: no locking.
KAPI [[nodiscard]] int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags);
KAPI int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *flp, int flags, struct fib_lookup_arg *arg);
