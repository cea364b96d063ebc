// The action framework of traffic control: the registry of action kinds,
// the index tables of shared instances with their walkers, running an
// action list on a packet, creating, dumping and destroying lists, and the
// routing-netlink action messages (new, delete, get, flush and dump).
// Configuration runs under RTNL; a table's lock guards its chains, an
// instance's lock its counters on the packet path.
#include <net/act_api.h>
#include <net/sch_generic.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <kavix/rtnetlink.h>
#include <kavix/netlink.h>
#include <kavix/module.h>
#include <kavix/jiffies.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>

// Both names share the value 1 but are compared with different results: ACT_P_CREATED with what a
// kind's init returns, ACT_P_DELETED with what its cleanup returns. Each match moves the module
// reference that belongs to one instance.
#define ACT_P_CREATED 1
#define ACT_P_DELETED 1

// ---- shared instances ----------------------------------------------------------------------

KAPI void tcf_hash_destroy(struct tcf_common *p, struct tcf_hashinfo *hinfo)
{
	{
		WriteGuard guard(hinfo->lock);
		for (struct tcf_common **p1p = &hinfo->htab[tcf_hash(p->tcfc_index, hinfo->hmask)]; *p1p;
		     p1p = &(*p1p)->tcfc_next) {
			if (*p1p == p) {
				*p1p = p->tcfc_next;
				break;
			}
		}
	}
	// The estimator works on fields inside the instance, so it has to be stopped before the memory
	// goes.
	gen_kill_estimator(&p->tcfc_bstats, &p->tcfc_rate_est);
	kfree(p);
}

// Drops one reference, and one binding too if bind is set; the instance goes once both counts are
// down to zero. Created without bind (ref 1, bind 0) and then bound by a filter (ref 2, bind 1),
// it survives a release with bind 0 (ref 1, bind 1) and dies when the filter releases it (0, 0).
KAPI int tcf_hash_release(struct tcf_common *p, int bind, struct tcf_hashinfo *hinfo)
{
	if (!p)
		return 0;
	if (bind)
		p->tcfc_bindcnt--;
	p->tcfc_refcnt--;
	if (p->tcfc_bindcnt <= 0 && p->tcfc_refcnt <= 0) {
		tcf_hash_destroy(p, hinfo);
		// The 1 equals ACT_P_DELETED, so a cleanup that passes this result on makes its caller put
		// the module reference.
		return 1;
	}
	return 0;
}

// The read lock is dropped on return and no reference is taken, so the pointer stays good just as
// long as the caller keeps releases out, which RTNL does for configuration.
KAPI struct tcf_common *tcf_hash_lookup(u32 index, struct tcf_hashinfo *hinfo)
{
	ReadGuard guard(hinfo->lock);
	for (struct tcf_common *p = hinfo->htab[tcf_hash(index, hinfo->hmask)]; p; p = p->tcfc_next)
		if (p->tcfc_index == index)
			return p;
	return nullptr;
}

// Picks the next free index after the last one handed out. With *idx_gen at 5 and index 6 in use,
// 7 is returned and stored.
KAPI u32 tcf_hash_new_index(u32 *idx_gen, struct tcf_hashinfo *hinfo)
{
	u32 val = *idx_gen;
	do {
		// Zero means "choose an index for me" in tcf_hash_check and tcf_hash_create, so the wrap
		// from 0xFFFFFFFF goes on to 1.
		if (++val == 0)
			val = 1;
	} while (tcf_hash_lookup(val, hinfo));
	// Storing the value keeps two creations in a row apart even if the first has not been inserted
	// yet.
	return *idx_gen = val;
}

// Returns 1 and sets a->priv on a hit, 0 on a miss. Neither count is raised, so the caller borrows
// the reference the instance already has.
KAPI int tcf_hash_search(struct tc_action *a, u32 index)
{
	struct tcf_common *p = tcf_hash_lookup(index, a->ops->hinfo);
	if (!p)
		return 0;
	a->priv = p;
	return 1;
}

KAPI struct tcf_common *tcf_hash_check(u32 index, struct tc_action *a, int bind, struct tcf_hashinfo *hinfo)
{
	struct tcf_common *p = index ? tcf_hash_lookup(index, hinfo) : nullptr;
	if (p) {
		// A filter that shares an existing instance adds a binding and a reference together,
		// matching what tcf_hash_release takes away with bind set. Without bind the counts stay as
		// they are.
		if (bind) {
			p->tcfc_bindcnt++;
			p->tcfc_refcnt++;
		}
		a->priv = p;
	}
	return p;
}

// Allocates an instance with one reference, but does not link it: lookups can't find it until
// tcf_hash_insert, which leaves the caller room to fill in its own fields first. Failure comes
// back as an ERR_PTR, not as null.
KAPI struct tcf_common *tcf_hash_create(u32 index, struct nlattr *est, struct tc_action *a, int size, int bind,
					u32 *idx_gen, struct tcf_hashinfo *hinfo)
{
	// The size is the kind's own structure, which must begin with the tcf_common; zeroing leaves
	// the binding count at 0 when bind is not set.
	auto *p = (struct tcf_common *)kzalloc((size_t)size, GFP_KERNEL);
	if (!p)
		return (struct tcf_common *)ERR_PTR(-ENOMEM);
	p->tcfc_refcnt = 1;
	if (bind)
		p->tcfc_bindcnt = 1;
	spin_lock_init(&p->tcfc_lock);
	p->tcfc_index = index ? index : tcf_hash_new_index(idx_gen, hinfo);
	p->tcfc_tm.install = p->tcfc_tm.lastuse = jiffies;
	if (est) {
		int err = gen_new_estimator(&p->tcfc_bstats, &p->tcfc_rate_est, &p->tcfc_lock, est);
		if (err) {
			// The instance is not in the table yet, so a plain kfree is enough here.
			kfree(p);
			return (struct tcf_common *)ERR_PTR(err);
		}
	}
	a->priv = p;
	return p;
}

// Links at the head of the chain without looking for a duplicate index; the caller has to have
// checked that first.
KAPI void tcf_hash_insert(struct tcf_common *p, struct tcf_hashinfo *hinfo)
{
	WriteGuard guard(hinfo->lock);
	struct tcf_common **head = &hinfo->htab[tcf_hash(p->tcfc_index, hinfo->hmask)];
	p->tcfc_next = *head;
	*head = p;
}

// Lists a table's instances from the stored position, at most 32 a call,
// each nested under its running number.
static int tcf_dump_walker(struct sk_buff *skb, struct nl_dump_cb *cb, struct tc_action *a, unsigned limit)
{
	struct tcf_hashinfo *hinfo = a->ops->hinfo;
	// cb->args[0] holds how many instances earlier calls have listed. With 40 instances, a limit
	// of 32 and enough room, the first call lists positions 0 to 31 and stores 32, the second
	// lists 32 to 39 and stores 40, and the third returns 0.
	int index = -1, s_i = (int)cb->args[0];
	unsigned n_i = 0;
	ReadGuard guard(hinfo->lock);
	for (unsigned i = 0; i <= hinfo->hmask; i++) {
		for (struct tcf_common *p = hinfo->htab[i]; p; p = p->tcfc_next) {
			if (++index < s_i)
				continue;
			a->priv = p;
			a->order = n_i + 1;
			unsigned char *b = skb->tail;
			struct nlattr *nest = nla_nest_start(skb, (int)a->order);
			if (!nest || tcf_action_dump_1(skb, a, 0, 0) < 0) {
				// The message is full: the half-written entry is cut off and not counted, so the
				// next call starts again with this same instance.
				nlmsg_trim(skb, b);
				goto done;
			}
			nla_nest_end(skb, nest);
			if (++n_i >= limit)
				goto done;
		}
	}
done:
	cb->args[0] += n_i;
	return (int)n_i;
}

// A flush: every instance gives up the table's reference (one still bound
// to a filter stays until the filter lets it go); the reply names the kind
// and the count destroyed.
static int tcf_del_walker(struct sk_buff *skb, struct tc_action *a)
{
	// The table lock is not taken here, because a cleanup that ends in tcf_hash_destroy takes it
	// for writing and would deadlock. RTNL keeps the chains steady instead.
	struct tcf_hashinfo *hinfo = a->ops->hinfo;
	unsigned char *b = skb->tail;
	struct nlattr *nest = nla_nest_start(skb, (int)a->order);
	if (!nest || nla_put(skb, TCA_KIND, (int)strlen(a->ops->kind) + 1, a->ops->kind))
		goto fail;
	{
		u32 n_i = 0;
		for (unsigned i = 0; i <= hinfo->hmask; i++) {
			struct tcf_common *p = hinfo->htab[i];
			while (p) {
				// Read before the cleanup, which may free p.
				struct tcf_common *next = p->tcfc_next;
				a->priv = p;
				if (a->ops->cleanup(a, 0) == ACT_P_DELETED) {
					// Gives back the module reference the instance has held since its creation; an
					// instance that is still bound keeps both.
					module_put(a->ops->owner);
					n_i++;
				}
				p = next;
			}
		}
		a->priv = nullptr;
		if (nla_put(skb, TCA_FCNT, sizeof(n_i), &n_i))
			goto fail;
		nla_nest_end(skb, nest);
		return (int)n_i;
	}
fail:
	nlmsg_trim(skb, b);
	return -EINVAL;
}

KAPI int tcf_generic_walker(struct sk_buff *skb, struct nl_dump_cb *cb, int type, struct tc_action *a)
{
	if (type == RTM_DELACTION)
		return tcf_del_walker(skb, a);
	if (type == RTM_GETACTION)
		return tcf_dump_walker(skb, cb, a, TCA_ACT_MAX_PRIO);
	printk(KERN_WARNING "tcf_generic_walker: unknown action %d\n", type);
	return -EINVAL;
}

// The policer's walker: its dump has no limit a call.
KAPI int tcf_unlimited_walker(struct sk_buff *skb, struct nl_dump_cb *cb, int type, struct tc_action *a)
{
	if (type == RTM_DELACTION)
		return tcf_del_walker(skb, a);
	return tcf_dump_walker(skb, cb, a, ~0U);
}

// ---- the registry of kinds ---------------------------------------------------------------

static DEFINE_RWLOCK(act_mod_lock);
static struct tc_action_ops *act_base __guarded_by(act_mod_lock);

// Appends the kind to the list. A clash in either the type number or the name is refused, as kinds
// are looked up by name and the first match would hide the other.
KAPI int tcf_register_action(struct tc_action_ops *act)
{
	WriteGuard guard(&act_mod_lock);
	struct tc_action_ops **ap;
	for (ap = &act_base; *ap; ap = &(*ap)->next)
		if (act->type == (*ap)->type || !strcmp(act->kind, (*ap)->kind))
			return -EEXIST;
	act->next = nullptr;
	*ap = act;
	return 0;
}

KAPI int tcf_unregister_action(struct tc_action_ops *act)
{
	WriteGuard guard(&act_mod_lock);
	for (struct tc_action_ops **ap = &act_base; *ap; ap = &(*ap)->next) {
		if (*ap == act) {
			*ap = act->next;
			act->next = nullptr;
			return 0;
		}
	}
	return -ENOENT;
}

// The kind by name, with its module pinned.
static struct tc_action_ops *tc_lookup_action_n(const char *kind)
{
	ReadGuard guard(&act_mod_lock);
	for (struct tc_action_ops *a = act_base; a; a = a->next)
		if (!strcmp(kind, a->kind))
			return try_module_get(a->owner) ? a : nullptr;
	return nullptr;
}

static struct tc_action_ops *tc_lookup_action(const struct nlattr *kind)
{
	char name[IFNAMSIZ];
	// nla_strlcpy returns the full source length, so a name that doesn't fit is refused rather
	// than cut short and matched against some other kind.
	if (!kind || nla_strlcpy(name, kind, IFNAMSIZ) >= IFNAMSIZ)
		return nullptr;
	return tc_lookup_action_n(name);
}

// Serves as the check given to tc_load_kind, so the pin taken by the lookup is dropped at once.
static bool action_kind_exists(const char *name)
{
	struct tc_action_ops *ops = tc_lookup_action_n(name);
	if (ops)
		module_put(ops->owner);
	return ops != nullptr;
}

// ---- running, creating, dumping, destroying lists ------------------------------------------

KAPI int tcf_action_exec(struct sk_buff *skb, struct tc_action *act, struct tcf_result *res)
{
	// The flag lets a packet skip the actions once: it is cleared here, so a later pass runs them.
	if (skb->tc_verdict & TC_NCLS) {
		skb->tc_verdict &= (u16)~TC_NCLS;
		return TC_ACT_OK;
	}
	// This is the result for an empty list, or one in which no element has an act function.
	int ret = TC_ACT_UNSPEC;
	for (struct tc_action *a = act; a; a = a->next) {
		if (!a->ops || !a->ops->act)
			continue;
		do {
			ret = a->ops->act(skb, a, res);
			// An action that changed the packet sets TC_MUNGED; it is turned into TC_OK2MUNGE
			// before the next action, or a repeat of this one, sees the packet.
			if (skb->tc_verdict & TC_MUNGED)
				skb->tc_verdict = (u16)((skb->tc_verdict | TC_OK2MUNGE) & ~TC_MUNGED);
		} while (ret == TC_ACT_REPEAT);
		// TC_ACT_PIPE hands the packet to the next action and any other verdict ends the list. Two
		// actions returning PIPE and then SHOT give SHOT, and a list that pipes to its end returns
		// PIPE.
		if (ret != TC_ACT_PIPE)
			break;
	}
	return ret;
}

// Releases each element's instance through its kind's cleanup and frees the element itself. The
// module reference is put back just for instances that were really destroyed, since a shared one
// that lives on still needs it.
KAPI void tcf_action_destroy(struct tc_action *act, int bind)
{
	while (act) {
		struct tc_action *next = act->next;
		if (act->ops && act->ops->cleanup) {
			if (act->ops->cleanup(act, bind) == ACT_P_DELETED)
				module_put(act->ops->owner);
		} else {
			printk(KERN_WARNING "tcf_action_destroy: BUG? destroying NULL ops\n");
		}
		kfree(act);
		act = next;
	}
}

// Frees the list's elements, leaving the instances.
static void free_action_list(struct tc_action *act)
{
	while (act) {
		struct tc_action *next = act->next;
		kfree(act);
		act = next;
	}
}

KAPI int tcf_action_dump_old(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	return a->ops && a->ops->dump ? a->ops->dump(skb, a, bind, ref) : -EINVAL;
}

KAPI int tcf_action_copy_stats(struct sk_buff *skb, struct tc_action *a, int compat_mode)
{
	// Relies on priv pointing at a structure that starts with tcf_common. An element without an
	// instance fails here, and tcf_action_dump_1 fails with it.
	auto *h = (struct tcf_common *)a->priv;
	if (!h)
		return -1;
	if (a->ops && a->ops->get_stats && a->ops->get_stats(skb, a) < 0)
		return -1;
	struct stats_dump_state d;
	int err;
	if (compat_mode) {
		// In compat mode an action of another type writes nothing and still counts as success.
		if (a->type != TCA_OLD_COMPAT)
			return 0;
		err = gnet_stats_start_copy_compat(skb, 0, TCA_STATS, TCA_XSTATS, &h->tcfc_lock, &d);
	} else {
		err = gnet_stats_start_copy(skb, TCA_ACT_STATS, &h->tcfc_lock, &d);
	}
	// The copies between start and finish run under the instance's lock, so the counters belong
	// together. The chain stops at the first one that finds no room.
	if (err < 0 || gnet_stats_copy_basic(&d, &h->tcfc_bstats) < 0 ||
	    gnet_stats_copy_rate_est(&d, &h->tcfc_rate_est) < 0 || gnet_stats_copy_queue(&d, &h->tcfc_qstats) < 0 ||
	    gnet_stats_finish_copy(&d) < 0)
		return -1;
	return 0;
}

// Writes the kind, the statistics and the nested options, or nothing at all: each failure past
// this check trims the message back to where it began.
KAPI int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
	if (!a->ops || !a->ops->dump)
		return -EINVAL;
	unsigned char *b = skb->tail;
	if (nla_put(skb, TCA_KIND, (int)strlen(a->ops->kind) + 1, a->ops->kind) || tcf_action_copy_stats(skb, a, 0))
		goto fail;
	{
		struct nlattr *nest = nla_nest_start(skb, TCA_OPTIONS);
		if (!nest)
			goto fail;
		int err = tcf_action_dump_old(skb, a, bind, ref);
		// A dump must return a positive value to count as success; zero falls through to the trim
		// like an error.
		if (err > 0) {
			nla_nest_end(skb, nest);
			return err;
		}
	}
fail:
	nlmsg_trim(skb, b);
	return -1;
}

KAPI int tcf_action_dump(struct sk_buff *skb, struct tc_action *act, int bind, int ref)
{
	for (struct tc_action *a = act; a; a = a->next) {
		unsigned char *b = skb->tail;
		// The nest's type is the element's order, so the reply numbers its actions as the request
		// did.
		struct nlattr *nest = nla_nest_start(skb, (int)a->order);
		if (!nest || tcf_action_dump_1(skb, a, bind, ref) < 0) {
			nlmsg_trim(skb, b);
			return -EINVAL;
		}
		nla_nest_end(skb, nest);
	}
	return 0;
}

static int parse_nested(struct nlattr **tb, int maxtype, struct nlattr *nla)
{
	return nla_parse(tb, maxtype, (struct nlattr *)nla_data(nla), nla_len(nla), nullptr);
}

// Builds one list element. Without a name, nla holds the kind and the nested options; with a name,
// nla is itself the options. On failure null is returned, *errp holds the reason and no module pin
// is left.
KAPI struct tc_action *tcf_action_init_1(struct nlattr *nla, struct nlattr *est, const char *name, int ovr, int bind,
					 int *errp)
{
	char act_name[IFNAMSIZ];
	struct nlattr *tb[TCA_ACT_MAX + 1] = {};
	int err = -EINVAL;
	if (!name) {
		err = parse_nested(tb, TCA_ACT_MAX, nla);
		if (err < 0)
			goto err_out;
		// The parse left a success value in err, so the error is set again for the checks that
		// follow.
		err = -EINVAL;
		if (!tb[TCA_ACT_KIND] || nla_strlcpy(act_name, tb[TCA_ACT_KIND], IFNAMSIZ) >= IFNAMSIZ)
			goto err_out;
	} else {
		if (strlcpy(act_name, name, IFNAMSIZ) >= IFNAMSIZ)
			goto err_out;
	}
	{
		struct tc_action_ops *a_o = tc_lookup_action_n(act_name);
		if (!a_o) {
			// Loading a module drops RTNL, so what was looked up before may be stale. -EAGAIN
			// tells the caller to run the whole request again, not just this lookup.
			err = tc_load_kind("act_%s", act_name, action_kind_exists) ? -EAGAIN : -ENOENT;
			goto err_out;
		}
		auto *a = (struct tc_action *)kzalloc(sizeof(struct tc_action), GFP_KERNEL);
		if (!a) {
			err = -ENOMEM;
			module_put(a_o->owner);
			goto err_out;
		}
		a->ops = a_o;
		// The options attribute may be absent, in which case init receives null.
		err = a_o->init(name ? nla : tb[TCA_ACT_OPTIONS], est, a, ovr, bind);
		if (err < 0) {
			kfree(a);
			module_put(a_o->owner);
			goto err_out;
		}
		// A newly created instance keeps the kind's module pinned.
		if (err != ACT_P_CREATED)
			module_put(a_o->owner);
		*errp = 0;
		return a;
	}
err_out:
	*errp = err;
	return nullptr;
}

// Builds a list from attributes numbered from 1, stopping at the first gap: with 1, 2 and 4
// present, 4 is ignored. One failure undoes the elements built so far and returns null with *errp
// set.
KAPI struct tc_action *tcf_action_init(struct nlattr *nla, struct nlattr *est, const char *name, int ovr, int bind,
				       int *errp)
{
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	*errp = parse_nested(tb, TCA_ACT_MAX_PRIO, nla);
	if (*errp < 0)
		return nullptr;
	struct tc_action *head = nullptr, **tail = &head;
	for (u32 i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
		struct tc_action *act = tcf_action_init_1(tb[i], est, name, ovr, bind, errp);
		if (!act) {
			// Undone with the same bind value, so the counts taken by the init calls are matched.
			tcf_action_destroy(head, bind);
			return nullptr;
		}
		act->order = i;
		*tail = act;
		tail = &act->next;
	}
	if (!head)
		*errp = -EINVAL;
	return head;
}

// ---- messages ----------------------------------------------------------------------------

static constexpr unsigned ACT_MSG_SIZE = 3840;

static int tca_get_fill(struct sk_buff *skb, struct tc_action *a, u32 pid, u32 seq, int flags, int event, int bind,
			int ref)
{
	unsigned char *b = skb->tail;
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(struct tcamsg), flags);
	if (!nlh)
		return -1;
	*(struct tcamsg *)nlmsg_data(nlh) = {0, 0, 0};
	struct nlattr *nest = nla_nest_start(skb, TCA_ACT_TAB);
	if (!nest || tcf_action_dump(skb, a, bind, ref) < 0) {
		nlmsg_trim(skb, b);
		return -1;
	}
	nla_nest_end(skb, nest);
	// The length is set once all attributes are in, since nlmsg_put knew just the fixed header.
	nlh->nlmsg_len = (u32)(skb->tail - b);
	return (int)skb->len;
}

// Builds the message and hands it to rtnetlink_send for the traffic control group; NLM_F_ECHO asks
// for a copy to the sender as well.
static int tcf_add_notify(struct tc_action *a, u32 pid, u32 seq, int event, u16 flags)
{
	struct sk_buff *skb = alloc_skb(ACT_MSG_SIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (tca_get_fill(skb, a, pid, seq, flags, event, 0, 0) < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return rtnetlink_send(skb, &init_net, pid, RTNLGRP_TC, flags & NLM_F_ECHO);
}

// One action of a get or delete request, found by kind and index.
static struct tc_action *tcf_action_get_1(struct nlattr *nla, int *errp)
{
	struct nlattr *tb[TCA_ACT_MAX + 1];
	*errp = parse_nested(tb, TCA_ACT_MAX, nla);
	if (*errp < 0)
		return nullptr;
	*errp = -EINVAL;
	// The attributes were parsed without a policy, so the length has to be checked before four
	// bytes are read.
	if (!tb[TCA_ACT_INDEX] || nla_len(tb[TCA_ACT_INDEX]) < (int)sizeof(u32))
		return nullptr;
	u32 index = *(u32 *)nla_data(tb[TCA_ACT_INDEX]);
	struct tc_action_ops *ops = tc_lookup_action(tb[TCA_ACT_KIND]);
	if (!ops)
		return nullptr;
	struct tc_action *a = nullptr;
	if (!ops->lookup) {
		*errp = -EINVAL;
	} else if (!(a = (struct tc_action *)kzalloc(sizeof(struct tc_action), GFP_KERNEL))) {
		*errp = -ENOMEM;
	} else {
		a->ops = ops;
		// The lookup fills a->priv. On a miss the element is freed and -ENOENT returned, which
		// sets an unknown index apart from the -EINVAL of an unknown kind.
		if (ops->lookup(a, index)) {
			*errp = 0;
		} else {
			*errp = -ENOENT;
			kfree(a);
			a = nullptr;
		}
	}
	// The pin covers the lookup call and is dropped on every outcome. On a hit, a->ops stays
	// usable through the module reference held by the instance itself.
	module_put(ops->owner);
	return a;
}

// Flushes one kind's table, using an element with no instance of its own just to carry ops and
// order to the walker. The reply is written while the walker works.
static int tca_action_flush(struct nlattr *nla, struct nlmsghdr *n, u32 pid)
{
	auto *a = (struct tc_action *)kzalloc(sizeof(struct tc_action), GFP_KERNEL);
	if (!a) {
		printk(KERN_WARNING "tca_action_flush: couldnt create tc_action\n");
		return -ENOMEM;
	}
	struct sk_buff *skb = alloc_skb(ACT_MSG_SIZE, GFP_KERNEL);
	if (!skb) {
		printk(KERN_WARNING "tca_action_flush: failed skb alloc\n");
		kfree(a);
		return -ENOBUFS;
	}
	struct nlattr *tb[TCA_ACT_MAX + 1];
	int err = parse_nested(tb, TCA_ACT_MAX, nla);
	if (err >= 0) {
		err = -EINVAL;
		a->ops = tc_lookup_action(tb[TCA_ACT_KIND]);
	}
	// Still null from kzalloc if the parse failed, so a bad request and an unknown kind both end
	// at the common cleanup with their own err.
	if (a->ops) {
		unsigned char *b = skb->tail;
		struct nlmsghdr *nlh = nlmsg_put(skb, pid, n->nlmsg_seq, RTM_DELACTION, sizeof(struct tcamsg), 0);
		struct nlattr *nest = nlh ? nla_nest_start(skb, TCA_ACT_TAB) : nullptr;
		if (nest) {
			*(struct tcamsg *)nlmsg_data(nlh) = {0, 0, 0};
			a->order = 1;
			err = a->ops->walk(skb, nullptr, RTM_DELACTION, a);
		}
		module_put(a->ops->owner);
		// rtnetlink_send takes over the skb here, so this path frees the element alone; the other
		// paths free both below.
		if (nest && err >= 0) {
			nla_nest_end(skb, nest);
			nlh->nlmsg_len = (u32)(skb->tail - b);
			nlh->nlmsg_flags |= NLM_F_ROOT;
			kfree(a);
			return rtnetlink_send(skb, &init_net, pid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
		}
	}
	kfree(a);
	kfree_skb(skb);
	return err;
}

// RTM_GETACTION and RTM_DELACTION of listed actions, or a flush.
static int tca_action_gd(struct nlattr *nla, struct nlmsghdr *n, u32 pid, int event)
{
	struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
	int err = parse_nested(tb, TCA_ACT_MAX_PRIO, nla);
	if (err < 0)
		return err;
	if (event == RTM_DELACTION && (n->nlmsg_flags & NLM_F_ROOT)) {
		// A flush names exactly one kind, in slot 1; a second entry makes the request invalid.
		if (tb[1] && !tb[2])
			return tca_action_flush(tb[1], n, pid);
		return -EINVAL;
	}
	struct tc_action *head = nullptr, **tail = &head;
	for (u32 i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
		// All entries are looked up before any is touched, so one unknown index fails the request
		// with nothing deleted.
		struct tc_action *act = tcf_action_get_1(tb[i], &err);
		if (!act) {
			free_action_list(head);
			return err;
		}
		act->order = i;
		*tail = act;
		tail = &act->next;
	}
	if (!head)
		return -EINVAL;
	struct sk_buff *skb = alloc_skb(ACT_MSG_SIZE, GFP_KERNEL);
	if (!skb) {
		free_action_list(head);
		return -ENOBUFS;
	}
	// The reply is filled before anything is destroyed because the dump reads the instances. For a
	// delete, ref is 1, telling the kind's dump that a reference is held for this request.
	if (tca_get_fill(skb, head, pid, n->nlmsg_seq, 0, event, 0, event == RTM_DELACTION) <= 0) {
		kfree_skb(skb);
		free_action_list(head);
		return -EINVAL;
	}
	if (event == RTM_GETACTION) {
		// A get merely borrowed the instances, so the elements alone are freed and the answer goes
		// to the requester.
		free_action_list(head);
		return rtnl_unicast(skb, &init_net, pid);
	}
	tcf_action_destroy(head, 0);
	return rtnetlink_send(skb, &init_net, pid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
}

static int tc_ctl_action(struct sk_buff *skb, struct nlmsghdr *n, void *)
{
	if (!tc_request_from_host(skb))
		return -EPERM;
	struct nlattr *tca[TCA_ACT_TAB + 1];
	if (nlmsg_len(n) < (int)sizeof(struct tcamsg))
		return -EINVAL;
	// The attributes start after the tcamsg header, padded to netlink alignment; the length check
	// above keeps the remaining length from going negative.
	int err = nla_parse(tca, TCA_ACT_TAB, (struct nlattr *)((char *)nlmsg_data(n) + NLMSG_ALIGN(sizeof(struct tcamsg))),
			    nlmsg_len(n) - (int)NLMSG_ALIGN(sizeof(struct tcamsg)), nullptr);
	if (err < 0)
		return err;
	if (!tca[TCA_ACT_TAB]) {
		printk(KERN_NOTICE "tc_ctl_action: received NO action attribs\n");
		return -EINVAL;
	}
	u32 pid = NETLINK_CB(skb).pid;
	switch (n->nlmsg_type) {
	case RTM_NEWACTION: {
		int ovr = n->nlmsg_flags & NLM_F_REPLACE ? 1 : 0;
		struct tc_action *act;
		do // a kind's module was loaded with RTNL dropped
			act = tcf_action_init(tca[TCA_ACT_TAB], nullptr, nullptr, ovr, 0, &err);
		while (!act && err == -EAGAIN);
		if (!act)
			return err;
		err = tcf_add_notify(act, pid, n->nlmsg_seq, RTM_NEWACTION, n->nlmsg_flags);
		// The instances outlive the request, so just the list elements go; tcf_action_destroy
		// would drop the references they live on.
		free_action_list(act);
		return err;
	}
	case RTM_DELACTION:
	case RTM_GETACTION:
		return tca_action_gd(tca[TCA_ACT_TAB], n, pid, n->nlmsg_type);
	}
	return -EINVAL;
}

// The kind of the first action a dump request names.
static struct nlattr *find_dump_kind(const struct nlmsghdr *n)
{
	struct nlattr *tb1[TCA_ACT_TAB + 1], *tb2[TCA_ACT_MAX_PRIO + 1], *tb[TCA_ACT_MAX + 1];
	// The order of the tests matters: each parse reads a table entry that the step before it has
	// filled and checked. The result points into the request message, not into a copy.
	if (nlmsg_len(n) < (int)sizeof(struct tcamsg) ||
	    nla_parse(tb1, TCA_ACT_TAB, (struct nlattr *)((char *)nlmsg_data(n) + NLMSG_ALIGN(sizeof(struct tcamsg))),
		      nlmsg_len(n) - (int)NLMSG_ALIGN(sizeof(struct tcamsg)), nullptr) < 0 ||
	    !tb1[TCA_ACT_TAB] || parse_nested(tb2, TCA_ACT_MAX_PRIO, tb1[TCA_ACT_TAB]) < 0 || !tb2[1] ||
	    parse_nested(tb, TCA_ACT_MAX, tb2[1]) < 0)
		return nullptr;
	return tb[TCA_ACT_KIND];
}

static int tc_dump_action(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	if (!tc_request_from_host(cb->skb))
		return -EPERM;
	struct nlattr *kind = find_dump_kind(cb->nlh);
	if (!kind) {
		printk(KERN_INFO "tc_dump_action: action bad kind\n");
		// Returning 0 ends the dump with no entries, so a request without a usable kind gives an
		// empty listing rather than an error.
		return 0;
	}
	struct tc_action_ops *a_o = tc_lookup_action(kind);
	if (!a_o)
		return 0;
	unsigned char *b = skb->tail;
	if (!a_o->walk) {
		printk(KERN_INFO "tc_dump_action: %s !capable of dumping table\n", a_o->kind);
	} else {
		// An element on the stack will do, as the walker sets priv and order for each instance it
		// lists.
		struct tc_action a = {};
		a.ops = a_o;
		struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq,
						 cb->nlh->nlmsg_type, sizeof(struct tcamsg), 0);
		struct nlattr *nest = nlh ? nla_nest_start(skb, TCA_ACT_TAB) : nullptr;
		if (nest) {
			*(struct tcamsg *)nlmsg_data(nlh) = {0, 0, 0};
			int ret = a_o->walk(skb, cb, RTM_GETACTION, &a);
			// With nothing listed, the message header is trimmed away below. An skb that was empty
			// on entry then has length 0, which tells netlink that the dump is finished.
			if (ret > 0) {
				nla_nest_end(skb, nest);
				nlh->nlmsg_len = (u32)(skb->tail - b);
				if (NETLINK_CB(cb->skb).pid)
					nlh->nlmsg_flags |= NLM_F_MULTI;
				module_put(a_o->owner);
				return (int)skb->len;
			}
		}
	}
	module_put(a_o->owner);
	nlmsg_trim(skb, b);
	return (int)skb->len;
}

static int __init tc_action_init(void)
{
	// One handler serves all three message types and tells them apart by nlmsg_type; RTM_GETACTION
	// alone also has a dump callback.
	rtnl_register(PF_UNSPEC, RTM_NEWACTION, tc_ctl_action, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELACTION, tc_ctl_action, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETACTION, tc_ctl_action, tc_dump_action);
	return 0;
}
subsys_initcall(tc_action_init);
