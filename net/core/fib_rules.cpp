// Policy routing rules: the ordered rule list of each registered family,
// its evaluation with goto and no-op rules, the routing-netlink messages
// that add, delete and list rules, and the binding of rules to devices by
// name. Lists change under RTNL and are walked under RCU.
//
// A family keeps one list for every environment: only the host
// environment may change it, since a rule added or deleted anywhere else
// would steer (or stop) the lookups of all of them.
#include <net/fib_rules.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/route.h>
#include <kavix/rtnetlink.h>
#include <kavix/netdevice.h>
#include <kavix/netlink_abi.h>
#include <kavix/rculist.h>
#include <kavix/spinlock.h>
#include <kavix/module.h>
#include <kavix/notifier.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <asm/bug.h>

// Keeps a registry of rule families and, for each, a list of rules in ascending priority, which
// decides what a route lookup does with a flow. A lookup walks the family's list until an action
// gives a final answer, and hands the chosen rule back with a reference held. Netlink requests to
// add or delete pass through one shared check, change the list, then tell listeners and flush the
// route cache. Goto rules store a direct pointer to their target, so adding or deleting a rule
// also repairs those pointers and the two goto counters of the family. Device events rebind rules
// that name a device as it comes and goes.
static LIST_HEAD(rules_ops);
static DEFINE_SPINLOCK(rules_mod_lock);

static void fib_rule_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct fib_rule, rcu)); }

// Drops one reference. The last one frees the rule only after a grace period, since a walker under
// RCU may still be reading it or its list link.
KAPI void fib_rule_put(struct fib_rule *rule)
{
	if (atomic_dec_and_test(&rule->refcnt))
		call_rcu(&rule->rcu, fib_rule_free_rcu);
}

// Appends at the tail without looking at the priorities, so a family must add its defaults in
// ascending order of pref: fib_nl_newrule stops at the first larger one and relies on a sorted
// list. The single reference belongs to the list.
KAPI int fib_default_rule_add(struct fib_rules_ops *ops, u32 pref, u32 table, u32 flags)
{
	auto *r = (struct fib_rule *)kzalloc((size_t)ops->rule_size, GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	atomic_set(&r->refcnt, 1);
	r->action = FR_ACT_TO_TBL;
	r->pref = pref;
	r->table = table;
	r->flags = flags;
	list_add_tail(&r->list, &ops->rules_list);
	return 0;
}

KAPI int fib_rules_register(struct fib_rules_ops *ops)
{
	// Rules are allocated with rule_size bytes and used as struct fib_rule, so a family may add
	// fields of its own but may not go below the common part.
	if (ops->rule_size < (int)sizeof(struct fib_rule))
		return -EINVAL;
	// These callbacks are called without a test elsewhere. The others, default_pref, flush_cache
	// and nlmsg_payload, are optional and tested at each use.
	if (!ops->match || !ops->configure || !ops->compare || !ops->fill || !ops->action)
		return -EINVAL;
	SpinGuard g(&rules_mod_lock);
	for (struct fib_rules_ops *o : list_range<struct fib_rules_ops, &fib_rules_ops::list>(&rules_ops))
		if (o->family == ops->family)
			return -EEXIST;
	list_add_tail_rcu(&ops->list, &rules_ops);
	return 0;
}

// Takes the family off the registry, then drops the list's reference on every rule. A rule that a
// lookup handed out lives on until its holder puts it.
KAPI int fib_rules_unregister(struct fib_rules_ops *ops)
{
	{
		SpinGuard g(&rules_mod_lock);
		bool found = false;
		for (struct fib_rules_ops *o : list_range<struct fib_rules_ops, &fib_rules_ops::list>(&rules_ops))
			found |= o == ops;
		if (!found)
			return -ENOENT;
		list_del_rcu(&ops->list);
		struct fib_rule *r, *n;
		list_for_each_entry_safe(r, n, &ops->rules_list, list) {
			list_del_rcu(&r->list);
			fib_rule_put(r);
		}
	}
	// Waits outside the spinlock, because this sleeps. After it, no walker that found ops in the
	// registry under RCU is still using it.
	synchronize_rcu();
	return 0;
}

// The family's operations, pinned through their module; null when none.
static struct fib_rules_ops *lookup_rules_ops(int family)
{
	rcu_read_lock();
	struct fib_rules_ops *ops;
	list_for_each_entry_rcu(ops, &rules_ops, list) {
		if (ops->family == family) {
			// A module already being unloaded cannot be pinned; its family is then reported as not
			// there. The pin must be taken before the RCU read lock is dropped.
			if (!try_module_get(ops->owner))
				ops = nullptr;
			rcu_read_unlock();
			return ops;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

static void rules_ops_put(struct fib_rules_ops *ops)
{
	if (ops)
		module_put(ops->owner);
}

// Tests device, then mark, then the family's own selectors. An early mismatch goes to out instead
// of returning, so that FIB_RULE_INVERT applies to it too: an inverted rule for device 3 matches a
// flow that came in on device 5.
static int fib_rule_match(struct fib_rule *rule, struct fib_rules_ops *ops, struct flowi *fl, int flags)
{
	int ret = 0;
	// An ifindex of 0 means any device. The value -1 marks a named device that is absent, so the
	// comparison fails for real indexes.
	if (rule->ifindex && rule->ifindex != fl->in_ifindex)
		goto out;
	// Only bits set in the mask count. With mark 0x10 and mask 0xf0, a flow marked 0x15 differs by
	// 0x05, which the mask clears, so it matches; a mask of 0 accepts any mark.
	if ((rule->mark ^ fl->mark) & rule->mark_mask)
		goto out;
	ret = ops->match(rule, fl, flags);
out:
	return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

// Returns the first action result other than -EAGAIN, with arg->rule set and a reference the
// caller must put. That holds for error results too; only -ESRCH from running off the list leaves
// arg->rule untouched.
KAPI int fib_rules_lookup(struct fib_rules_ops *ops, struct flowi *fl, int flags, struct fib_lookup_arg *arg)
{
	int err = -ESRCH;
	rcu_read_lock();
	struct fib_rule *rule;
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
	jumped:
		if (!fib_rule_match(rule, ops, fl, flags))
			continue;
		if (rule->action == FR_ACT_GOTO) {
			// The target can be cleared by a delete at any moment, so it is read once. A goto
			// without a target behaves like a no-op and the walk moves on to the next rule.
			struct fib_rule *target = rcu_dereference(rule->ctarget);
			if (!target)
				continue;
			// The loop variable itself moves, so the target is matched like any other rule and, if
			// it does not match, the walk goes on from there. Rules between the goto and its
			// target are skipped.
			rule = target;
			goto jumped;
		}
		if (rule->action == FR_ACT_NOP)
			continue;
		err = ops->action(rule, fl, flags, arg);
		if (err != -EAGAIN) {
			// Must be taken inside the read-side section; once that ends, a delete may drop the
			// list's reference and the rule could be freed.
			fib_rule_get(rule);
			arg->rule = rule;
			goto out;
		}
	}
	// The last action may have left -EAGAIN in err, so the code for "no rule decided" is set
	// again.
	err = -ESRCH;
out:
	rcu_read_unlock();
	return err;
}

// A nonzero prefix length needs a whole address attribute and may not exceed the address width.
// With addr_size 4, a length of 24 needs a 4-byte FRA_SRC, and 33 is refused. A length of 0 leaves
// the attribute unchecked.
static int validate_rulemsg(struct fib_rule_hdr *frh, struct nlattr **tb, struct fib_rules_ops *ops)
{
	if (frh->src_len && (!tb[FRA_SRC] || frh->src_len > 8 * ops->addr_size ||
			     nla_len(tb[FRA_SRC]) != ops->addr_size))
		return -EINVAL;
	if (frh->dst_len && (!tb[FRA_DST] || frh->dst_len > 8 * ops->addr_size ||
			     nla_len(tb[FRA_DST]) != ops->addr_size))
		return -EINVAL;
	return 0;
}

// The header has room for only 8 bits of table number, so the 32-bit attribute wins when present.
static u32 frh_get_table(struct fib_rule_hdr *frh, struct nlattr **tb)
{
	return tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
}

static struct net *request_net(struct sk_buff *skb) { return skb->owner_sock->sk_net; }

// The first steps shared by add and delete: the length, the sender, the
// family and the attributes. On success ops is pinned.
static int rule_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **tb,
			struct fib_rules_ops **opsp)
{
	// The header fields are read below, so the message must be known to hold them first.
	if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(struct fib_rule_hdr)))
		return -EINVAL;
	if (!ve_is_super(skb->owner_env))
		return -EPERM;
	auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	struct fib_rules_ops *ops = lookup_rules_ops(frh->family);
	if (!ops)
		return -EAFNOSUPPORT;
	int hdrlen = NLMSG_ALIGN(sizeof(struct fib_rule_hdr));
	int err = nla_parse(tb, FRA_MAX, (struct nlattr *)((char *)frh + hdrlen),
			    (int)nlh->nlmsg_len - NLMSG_HDRLEN - hdrlen, ops->policy);
	// Any failure from here on drops the pin, so callers may return at once on error and owe
	// rules_ops_put only after success.
	if (!err)
		err = validate_rulemsg(frh, tb, ops);
	if (err) {
		rules_ops_put(ops);
		return err;
	}
	*opsp = ops;
	return 0;
}

// Must cover everything fib_nl_fill_rule can put. Attributes added by the family's fill have to be
// counted by its nlmsg_payload; a size too small shows up as -EMSGSIZE and a warning in
// notify_rule_change.
static size_t fib_rule_nlmsg_size(struct fib_rules_ops *ops, struct fib_rule *rule)
{
	size_t payload = NLMSG_ALIGN(sizeof(struct fib_rule_hdr)) + nla_total_size(16) /* FRA_IFNAME */ +
			 5 * nla_total_size(4); // priority, table, mark, mask, goto
	if (ops->nlmsg_payload)
		payload += ops->nlmsg_payload(rule);
	return payload;
}

static int fib_nl_fill_rule(struct sk_buff *skb, struct fib_rule *rule, u32 pid, u32 seq, int type, int flags,
			    struct fib_rules_ops *ops)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct fib_rule_hdr), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	// Only the low byte fits: table 300 appears here as 44, and FRA_TABLE below carries the full
	// number.
	frh->table = (u8)rule->table;
	frh->res1 = frh->res2 = 0;
	frh->action = rule->action;
	frh->flags = rule->flags;
	// This flag and the detached one are worked out from the rule's present state on each message
	// and are not stored in the rule.
	if (rule->action == FR_ACT_GOTO && !rule->ctarget)
		frh->flags |= FIB_RULE_UNRESOLVED;
	if (nla_put_u32(skb, FRA_TABLE, rule->table) < 0)
		goto failure;
	if (rule->ifname[0]) {
		if (nla_put_string(skb, FRA_IFNAME, rule->ifname) < 0)
			goto failure;
		if (rule->ifindex == -1)
			frh->flags |= FIB_RULE_DEV_DETACHED;
	}
	// Zero values are left out, except that a mask of 0 is sent when there is a mark:
	// fib_nl_newrule takes a mark without a mask to mean all 32 bits.
	if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref) < 0) ||
	    (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark) < 0) ||
	    ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask) < 0) ||
	    (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target) < 0))
		goto failure;
	if (ops->fill(rule, skb, nlh, frh) < 0)
		goto failure;
	return nlmsg_end(skb, nlh);
// Removes the half-written message, so the buffer again ends after the last complete one. A dump
// depends on this when a rule does not fit.
failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// The change is already made when this runs, so failure is not returned to the requester. Instead
// an error is set on the listening sockets of the group, telling them that they missed an event.
static void notify_rule_change(int event, struct fib_rule *rule, struct fib_rules_ops *ops,
			       struct nlmsghdr *nlh, u32 pid)
{
	struct net *net = get_exec_env()->ve_netns;
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
	if (skb) {
		err = fib_nl_fill_rule(skb, rule, pid, nlh->nlmsg_seq, event, 0, ops);
		if (err < 0) {
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			err = rtnl_notify(skb, net, pid, (u32)ops->nlgroup, nlh, GFP_KERNEL);
		}
	}
	if (err < 0)
		rtnl_set_sk_err(net, (u32)ops->nlgroup, err);
}

static void flush_route_cache(struct fib_rules_ops *ops)
{
	if (ops->flush_cache)
		ops->flush_cache();
}

// Builds the rule in private memory, links it in priority order and then resolves gotos that were
// waiting for its priority. Until it is linked no walker can see it, so errors free it directly
// with kfree.
static int fib_nl_newrule(struct sk_buff *skb, struct nlmsghdr *nlh, void *)
{
	struct nlattr *tb[FRA_MAX + 1];
	struct fib_rules_ops *ops;
	int err = rule_request(skb, nlh, tb, &ops);
	if (err)
		return err;
	auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	auto *rule = (struct fib_rule *)kzalloc((size_t)ops->rule_size, GFP_KERNEL);
	if (!rule) {
		err = -ENOMEM;
		goto out;
	}
	atomic_set(&rule->refcnt, 1);
	if (tb[FRA_PRIORITY])
		rule->pref = nla_get_u32(tb[FRA_PRIORITY]);
	if (tb[FRA_IFNAME]) {
		// Set before the search, so a rule may name a device that does not exist yet;
		// fib_rules_event fills in the index when it is registered.
		rule->ifindex = -1;
		nla_strlcpy(rule->ifname, tb[FRA_IFNAME], sizeof(rule->ifname));
		struct net_device *dev = __dev_get_by_name(request_net(skb), rule->ifname);
		if (dev)
			rule->ifindex = dev->ifindex;
	}
	if (tb[FRA_FWMARK]) {
		rule->mark = nla_get_u32(tb[FRA_FWMARK]);
		// A nonzero mark alone asks for an exact match. A mark of 0 keeps the mask at 0, which
		// matches every mark, unless FRA_FWMASK says otherwise.
		if (rule->mark)
			rule->mark_mask = 0xffffffff;
	}
	if (tb[FRA_FWMASK])
		rule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
	rule->action = frh->action;
	rule->flags = frh->flags;
	rule->table = frh_get_table(frh, tb);
	// This must come before the goto check, which compares the target with the final priority.
	if (!rule->pref && ops->default_pref)
		rule->pref = ops->default_pref();
	err = -EINVAL;
	// FRA_GOTO and the goto action must come together; either one alone gives -EINVAL. A target
	// priority that has no rule yet is accepted and stays unresolved.
	if (tb[FRA_GOTO]) {
		if (rule->action != FR_ACT_GOTO)
			goto errout_free;
		rule->target = nla_get_u32(tb[FRA_GOTO]);
		// Only forward jumps: a walk always ends.
		if (rule->target <= rule->pref)
			goto errout_free;
		for (struct fib_rule *r : list_range<struct fib_rule, &fib_rule::list>(&ops->rules_list)) {
			if (r->pref == rule->target) {
				rule->ctarget = r;
				break;
			}
		}
	} else if (rule->action == FR_ACT_GOTO) {
		goto errout_free;
	}
	err = ops->configure(rule, skb, nlh, frh, tb);
	if (err < 0)
		goto errout_free;
	{
		// Finds the last rule whose priority is not larger, so equal priorities keep their order
		// of arrival. With 10, 20, 20, 30 in the list, a new 20 goes after the second 20.
		struct fib_rule *last = nullptr;
		for (struct fib_rule *r : list_range<struct fib_rule, &fib_rule::list>(&ops->rules_list)) {
			if (r->pref > rule->pref)
				break;
			last = r;
		}
		// Counted only after configure succeeded, so no error path has to undo it.
		if (rule->action == FR_ACT_GOTO && !rule->ctarget)
			ops->unresolved_rules++;
		// A second reference, for the list. The first one keeps the rule alive through the
		// notification and is dropped after it.
		fib_rule_get(rule);
		if (last)
			list_add_rcu(&rule->list, &last->list);
		else
			list_add_rcu(&rule->list, &ops->rules_list);
	}
	if (ops->unresolved_rules) {
		// A goto already resolved keeps its target (the first rule of
		// that priority): only the unresolved ones take the new rule.
		for (struct fib_rule *r : list_range<struct fib_rule, &fib_rule::list>(&ops->rules_list)) {
			if (r->action == FR_ACT_GOTO && r->target == rule->pref && !r->ctarget) {
				// For example, a goto at 100 with target 200 waits with a null pointer until a
				// rule of priority 200 arrives here. The rule is already fully built and linked,
				// so a lookup may jump to it at once.
				rcu_assign_pointer(r->ctarget, rule);
				if (--ops->unresolved_rules == 0)
					break;
			}
		}
	}
	if (rule->action == FR_ACT_GOTO)
		ops->nr_goto_rules++;
	notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).pid);
	fib_rule_put(rule);
	flush_route_cache(ops);
	rules_ops_put(ops);
	return 0;

errout_free:
	kfree(rule);
out:
	rules_ops_put(ops);
	return err;
}

// Deletes the first rule that agrees with every selector the request gives; selectors left out
// match anything. Returns -ENOENT when no rule fits.
static int fib_nl_delrule(struct sk_buff *skb, struct nlmsghdr *nlh, void *)
{
	struct nlattr *tb[FRA_MAX + 1];
	struct fib_rules_ops *ops;
	int err = rule_request(skb, nlh, tb, &ops);
	if (err)
		return err;
	auto *frh = (struct fib_rule_hdr *)nlmsg_data(nlh);
	err = -ENOENT;
	for (struct fib_rule *rule : list_range<struct fib_rule, &fib_rule::list>(&ops->rules_list)) {
		if (frh->action && frh->action != rule->action)
			continue;
		if (frh->table && frh_get_table(frh, tb) != rule->table)
			continue;
		if (tb[FRA_PRIORITY] && rule->pref != nla_get_u32(tb[FRA_PRIORITY]))
			continue;
		if (tb[FRA_IFNAME] && nla_strcmp(tb[FRA_IFNAME], rule->ifname))
			continue;
		if (tb[FRA_FWMARK] && rule->mark != nla_get_u32(tb[FRA_FWMARK]))
			continue;
		if (tb[FRA_FWMASK] && rule->mark_mask != nla_get_u32(tb[FRA_FWMASK]))
			continue;
		if (!ops->compare(rule, frh, tb))
			continue;
		// The search ends here with -EPERM and does not go on to a later rule that would fit as
		// well.
		if (rule->flags & FIB_RULE_PERMANENT) {
			err = -EPERM;
			break;
		}
		// The removed rule keeps its forward link, so a walker standing on it can still reach the
		// rest of the list.
		list_del_rcu(&rule->list);
		if (rule->action == FR_ACT_GOTO) {
			ops->nr_goto_rules--;
			if (!rule->ctarget)
				ops->unresolved_rules--;
		}
		// Gotos that pointed at this rule become unresolved again and are skipped by lookups until
		// a rule of that priority is added. The counter spares the walk when no gotos are left.
		if (ops->nr_goto_rules > 0) {
			for (struct fib_rule *r : list_range<struct fib_rule, &fib_rule::list>(&ops->rules_list)) {
				if (r->ctarget == rule) {
					rcu_assign_pointer(r->ctarget, nullptr);
					ops->unresolved_rules++;
				}
			}
		}
		// Comes after the unlinking and the clearing of jump pointers: once it returns, no lookup
		// can still reach the rule and take a reference, so the list's own may be dropped.
		synchronize_rcu();
		notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).pid);
		fib_rule_put(rule);
		flush_route_cache(ops);
		err = 0;
		break;
	}
	rules_ops_put(ops);
	return err;
}

// Cursor: args[0] the family's index in the registry, args[1] the rules
// of that family already sent.
static int dump_rules(struct sk_buff *skb, struct nl_dump_cb *cb, struct fib_rules_ops *ops)
{
	long idx = 0;
	struct fib_rule *rule;
	list_for_each_entry_rcu(rule, &ops->rules_list, list) {
		if (idx++ < cb->args[1])
			continue;
		if (fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, RTM_NEWRULE, NLM_F_MULTI,
				     ops) < 0) {
			// The rule that did not fit was already counted, hence the minus one. If the fifth
			// rule fails, idx is 5 and the cursor 4, so the next call skips four rules and starts
			// with the fifth.
			cb->args[1] = idx - 1;
			return -1;
		}
	}
	// The next family in a full dump must start from its first rule.
	cb->args[1] = 0;
	return 0;
}

static int fib_nl_dumprule(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	// A request too short to hold a family byte is treated as one for all families.
	int family = cb->nlh->nlmsg_len >= (u32)NLMSG_LENGTH(1) ? ((u8 *)nlmsg_data(cb->nlh))[0] : 0;
	if (family != AF_UNSPEC) {
		// args[0] turns 1 once the family's last rule went out.
		if (cb->args[0])
			return 0;
		struct fib_rules_ops *ops = lookup_rules_ops(family);
		if (!ops)
			return -EAFNOSUPPORT;
		rcu_read_lock();
		cb->args[0] = !dump_rules(skb, cb, ops);
		rcu_read_unlock();
		rules_ops_put(ops);
		// A positive length makes netlink call again for more; an empty buffer ends the dump.
		return (int)skb->len;
	}
	long idx = 0;
	rcu_read_lock();
	struct fib_rules_ops *ops;
	list_for_each_entry_rcu(ops, &rules_ops, list) {
		// Skipped families still advance idx, because the cursor is a position in the registry.
		if (idx < cb->args[0] || !try_module_get(ops->owner)) {
			idx++;
			continue;
		}
		int full = dump_rules(skb, cb, ops);
		module_put(ops->owner);
		if (full)
			break;
		idx++;
	}
	rcu_read_unlock();
	cb->args[0] = idx;
	return (int)skb->len;
}

static int fib_rules_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (struct net_device *)ptr;
	// Rules are made by the host and name its devices; a container's
	// device of the same name or index is none of theirs.
	if (dev_net(dev) != &init_net || (event != NETDEV_REGISTER && event != NETDEV_UNREGISTER))
		return NOTIFY_DONE;
	// The walk and the ifindex writes rely on RTNL to keep rule changes out.
	ASSERT_RTNL();
	for (struct fib_rules_ops *ops : list_range<struct fib_rules_ops, &fib_rules_ops::list>(&rules_ops)) {
		for (struct fib_rule *r : list_range<struct fib_rule, &fib_rule::list>(&ops->rules_list)) {
			// Binding goes by name: if eth0 disappears its rules fall to -1, and a new eth0 with
			// another index picks them up again. Rules without a device have index 0 and are not
			// touched.
			if (event == NETDEV_REGISTER && r->ifindex == -1 && !strcmp(dev->name, r->ifname))
				r->ifindex = dev->ifindex;
			else if (event == NETDEV_UNREGISTER && r->ifindex == dev->ifindex)
				r->ifindex = -1;
		}
	}
	return NOTIFY_DONE;
}

static struct notifier_block fib_rules_notifier = {.notifier_call = fib_rules_event};

static int __init fib_rules_init(void)
{
	// Registered for the unspecified family, so one set of handlers serves all; each request's
	// header then selects the family through lookup_rules_ops.
	rtnl_register(PF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule);
	// Failure here is only logged: rules still work, but their device indexes no longer follow
	// devices that come and go.
	if (register_netdevice_notifier(&fib_rules_notifier))
		printk(KERN_ERR "fib_rules: cannot watch devices\n");
	return 0;
}
subsys_initcall(fib_rules_init);
