// IPv4's policy rules: the address-specific half of the rule engine
// (match on source, destination and TOS, the table actions) and
// fib_lookup, the entry point every routing lookup takes. The boot rules
// send lookups through the local, main and default tables in turn; each
// environment is given the same three of its own.
#include "internal.h"
#include <net/fib_rules.h>
#include <kavix/netdevice.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <kavix/rtmsg.h>
#include <kavix/socket.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/rculist.h>
#include <kavix/rtnetlink.h>

struct fib4_rule {
	struct fib_rule common;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	__be32 src;
	__be32 srcmask;
	__be32 dst;
	__be32 dstmask;
	u32 tclassid;
};
static_assert(sizeof(struct fib4_rule) == 96);

#define RTNLGRP_IPV4_RULE 8

static int fib4_rule_action(struct fib_rule *rule, struct flowi *flp, int, struct fib_lookup_arg *arg)
{
	switch (rule->action) {
	case FR_ACT_TO_TBL:
		break;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
		return -EACCES;
	default:
		return -EINVAL;
	}
	struct fib_table *tb = fib_get_table(arg->net, rule->table);
	if (!tb)
		return -EAGAIN;
	int err = fn_hash_lookup(tb, flp, (struct fib_result *)arg->result);
	return err > 0 ? -EAGAIN : err;
}

static int fib4_rule_match(struct fib_rule *rule, struct flowi *fl, int)
{
	auto *r = (struct fib4_rule *)rule;
	if (((fl->saddr ^ r->src) & r->srcmask) || ((fl->daddr ^ r->dst) & r->dstmask))
		return 0;
	return !r->tos || r->tos == fl->tos;
}

static __be32 prefix_mask(int len) { return len ? htonl(~((1u << (32 - len)) - 1)) : 0; }

static int fib4_rule_configure(struct fib_rule *rule, struct sk_buff *, struct nlmsghdr *, struct fib_rule_hdr *frh,
			       struct nlattr **tb)
{
	auto *r = (struct fib4_rule *)rule;
	if (frh->tos & ~0x1E)
		return -EINVAL;
	if (rule->action == FR_ACT_TO_TBL && !rule->table) {
		// The first unused id becomes the rule's own table.
		u32 id = 1;
		while (id < RT_TABLE_MAX && fib_get_table(&init_net, id))
			id++;
		struct fib_table *table = id < RT_TABLE_MAX ? fib_new_table(&init_net, id) : nullptr;
		if (!table)
			return -ENOBUFS;
		rule->table = table->tb_id;
	}
	if (frh->src_len)
		r->src = nla_get_u32(tb[FRA_SRC]);
	if (frh->dst_len)
		r->dst = nla_get_u32(tb[FRA_DST]);
	if (tb[FRA_FLOW])
		r->tclassid = nla_get_u32(tb[FRA_FLOW]);
	r->src_len = frh->src_len;
	r->srcmask = prefix_mask(r->src_len);
	r->dst_len = frh->dst_len;
	r->dstmask = prefix_mask(r->dst_len);
	r->tos = frh->tos;
	return 0;
}

static int fib4_rule_compare(struct fib_rule *rule, struct fib_rule_hdr *frh, struct nlattr **tb)
{
	auto *r = (struct fib4_rule *)rule;
	if ((frh->src_len && r->src_len != frh->src_len) || (frh->dst_len && r->dst_len != frh->dst_len) ||
	    (frh->tos && r->tos != frh->tos))
		return 0;
	if (tb[FRA_FLOW] && r->tclassid != nla_get_u32(tb[FRA_FLOW]))
		return 0;
	if ((frh->src_len && nla_get_u32(tb[FRA_SRC]) != r->src) ||
	    (frh->dst_len && nla_get_u32(tb[FRA_DST]) != r->dst))
		return 0;
	return 1;
}

static int fib4_rule_fill(struct fib_rule *rule, struct sk_buff *skb, struct nlmsghdr *, struct fib_rule_hdr *frh)
{
	auto *r = (struct fib4_rule *)rule;
	frh->family = AF_INET;
	frh->dst_len = r->dst_len;
	frh->src_len = r->src_len;
	frh->tos = r->tos;
	if ((r->dst_len && nla_put_u32(skb, FRA_DST, r->dst) < 0) ||
	    (r->src_len && nla_put_u32(skb, FRA_SRC, r->src) < 0) ||
	    (r->tclassid && nla_put_u32(skb, FRA_FLOW, r->tclassid) < 0))
		return -ENOBUFS;
	return 0;
}

static u32 fib4_rule_default_pref(void);
static size_t fib4_rule_nlmsg_payload(struct fib_rule *) { return 3 * nla_total_size(4); }

// Until the first rule change the list holds only the boot rules, whose
// walk is the local, main and default tables in turn: lookups take that
// road directly, without a rule reference to take and give back.
static bool fib4_boot_rules_only = true;

// Rules steer every environment's lookups.
static void fib4_rule_flush_cache(void)
{
	ACCESS_ONCE(fib4_boot_rules_only) = false;
	rt_cache_flush(nullptr, -1);
}

// Destination and source are not typed: the engine checks their length.
static const struct nla_policy fib4_rule_policy[FRA_MAX + 1] = {
	{}, {}, {},
	{NLA_STRING, 15}, // FRA_IFNAME
	{NLA_U32, 0},	  // FRA_GOTO
	{},
	{NLA_U32, 0}, // FRA_PRIORITY
	{}, {}, {},
	{NLA_U32, 0}, // FRA_FWMARK
	{NLA_U32, 0}, // FRA_FLOW
	{}, {}, {},
	{NLA_U32, 0}, // FRA_TABLE
	{NLA_U32, 0}, // FRA_FWMASK
};

static struct fib_rules_ops fib4_rules_ops = {
	.family = AF_INET,
	.list = LIST_HEAD_INIT(fib4_rules_ops.list),
	.rule_size = sizeof(struct fib4_rule),
	.addr_size = sizeof(u32),
	.unresolved_rules = 0,
	.nr_goto_rules = 0,
	.action = fib4_rule_action,
	.match = fib4_rule_match,
	.configure = fib4_rule_configure,
	.compare = fib4_rule_compare,
	.fill = fib4_rule_fill,
	.default_pref = fib4_rule_default_pref,
	.nlmsg_payload = fib4_rule_nlmsg_payload,
	.flush_cache = fib4_rule_flush_cache,
	.nlgroup = RTNLGRP_IPV4_RULE,
	.policy = fib4_rule_policy,
	.rules_list = LIST_HEAD_INIT(fib4_rules_ops.rules_list),
	.owner = nullptr,
};

// One below the second rule's: new rules go in front of the main table's.
static u32 fib4_rule_default_pref(void)
{
	struct list_head *pos = fib4_rules_ops.rules_list.next;
	if (pos == &fib4_rules_ops.rules_list || pos->next == &fib4_rules_ops.rules_list)
		return 0;
	struct fib_rule *rule = list_entry(pos->next, struct fib_rule, list);
	return rule->pref ? rule->pref - 1 : 0;
}

KAPI int fib_lookup(struct net *net, const struct flowi *flp, struct fib_result *res)
{
	res->fi = nullptr;
	res->r = nullptr;
	res->tb_id = 0;
	if (likely(ACCESS_ONCE(fib4_boot_rules_only))) {
		static constexpr u32 tables[] = {RT_TABLE_LOCAL, RT_TABLE_MAIN, RT_TABLE_DEFAULT};
		for (u32 id : tables) {
			struct fib_table *tb = fib_get_table(net, id);
			int err = tb ? fn_hash_lookup(tb, flp, res) : 1;
			// No match, or a throw route: on to the next rule.
			if (err <= 0 && err != -EAGAIN) {
				res->tb_id = id;
				return err;
			}
		}
		return -ESRCH;
	}
	struct fib_lookup_arg arg = {res, nullptr, net};
	int err = fib_rules_lookup(&fib4_rules_ops, const_cast<struct flowi *>(flp), 0, &arg);
	// Callers put a result only after a success.
	if (err && arg.rule)
		fib_rule_put(arg.rule);
	else
		res->r = arg.rule;
	return err;
}

KAPI void fib_select_default(const struct flowi *flp, struct fib_result *res)
{
	u32 id = res->tb_id;
	if (res->r)
		id = res->r->action == FR_ACT_TO_TBL ? res->r->table : 0;
	if (!id || !res->fi || FIB_RES_GW(*res) == 0 || FIB_RES_NH(*res).nh_scope != RT_SCOPE_LINK ||
	    !FIB_RES_DEV(*res))
		return;
	// The tables are those of the namespace the route's device is in.
	struct fib_table *tb = fib_get_table(dev_net(FIB_RES_DEV(*res)), id);
	if (tb)
		fn_hash_select_default(tb, flp, res);
}

KAPI u32 fib_rules_tclass(const struct fib_result *res)
{
	return res->r ? ((const struct fib4_rule *)res->r)->tclassid : 0;
}

// The environment the caller acts for gets its own default rules, from
// its beancounter: local, main, default in that order. 0, or -1 when one
// cannot be allocated (none is kept then).
int fib_rules_create(void)
{
	struct ve_struct *ve = get_exec_env();
	static const struct {
		u32 pref, table;
	} defaults[] = {{0, RT_TABLE_LOCAL}, {0x7FFE, RT_TABLE_MAIN}, {0x7FFF, RT_TABLE_DEFAULT}};
	struct fib4_rule *rules[3];
	for (size_t i = 0; i < 3; i++) {
		rules[i] = (struct fib4_rule *)kzalloc(sizeof(struct fib4_rule), GFP_KERNEL_UBC);
		if (!rules[i]) {
			while (i--)
				kfree(rules[i]);
			return -1;
		}
		atomic_set(&rules[i]->common.refcnt, 1);
		rules[i]->common.action = FR_ACT_TO_TBL;
		rules[i]->common.pref = defaults[i].pref;
		rules[i]->common.table = defaults[i].table;
	}
	INIT_LIST_HEAD(&ve->_fib_rules);
	for (auto *r : rules)
		list_add_tail(&r->common.list, &ve->_fib_rules);
	ve->_local_rule = &rules[0]->common;
	return 0;
}

void fib_rules_destroy(void)
{
	struct ve_struct *ve = get_exec_env();
	RtnlGuard g;
	if (!ve->_fib_rules.next)
		return;
	struct fib_rule *r, *n;
	list_for_each_entry_safe(r, n, &ve->_fib_rules, list) {
		list_del_rcu(&r->list);
		fib_rule_put(r);
	}
	ve->_local_rule = nullptr;
}

// The boot rules: local (permanent), main, default; the first error.
static int fib_default_rules_init(void)
{
	int err = fib_default_rule_add(&fib4_rules_ops, 0, RT_TABLE_LOCAL, FIB_RULE_PERMANENT);
	if (!err)
		err = fib_default_rule_add(&fib4_rules_ops, 0x7FFE, RT_TABLE_MAIN, 0);
	if (!err)
		err = fib_default_rule_add(&fib4_rules_ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
	return err;
}

void fib4_rules_init(void)
{
	if (fib_default_rules_init() || fib_rules_register(&fib4_rules_ops))
		panic("IPv4: cannot set up the policy rules\n");
}
