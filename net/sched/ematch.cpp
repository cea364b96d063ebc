// Extended matches: the registry of match kinds (none is built in; they
// come from modules on demand) and the trees classifier kinds build from
// netlink attributes, dump back and evaluate on packets. Trees are built
// and destroyed under RTNL by their classifier; evaluation only reads.
#include <net/ematch.h>
#include <net/netlink.h>
#include <kavix/rtnetlink.h>
#include <kavix/skbuff.h>
#include <kavix/module.h>
#include <kavix/net_ratelimit.h>
#include <kavix/spinlock.h>
#include <kavix/slab.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>

// ---- the registry of kinds ---------------------------------------------------------------

static DEFINE_RWLOCK(ematch_mod_lock);
static struct list_head ematch_ops __guarded_by(ematch_mod_lock) = LIST_HEAD_INIT(ematch_ops);

using ematch_kinds = list_range<struct tcf_ematch_ops, &tcf_ematch_ops::link>;

KAPI int tcf_em_register(struct tcf_ematch_ops *ops)
{
	if (!ops->match)
		return -EINVAL;
	WriteGuard guard(&ematch_mod_lock);
	for (struct tcf_ematch_ops *e : ematch_kinds(&ematch_ops))
		if (e->kind == ops->kind)
			return -EEXIST;
	list_add_tail(&ops->link, &ematch_ops);
	return 0;
}

KAPI int tcf_em_unregister(struct tcf_ematch_ops *ops)
{
	WriteGuard guard(&ematch_mod_lock);
	for (struct tcf_ematch_ops *e : ematch_kinds(&ematch_ops)) {
		if (e == ops) {
			list_del(&ops->link);
			return 0;
		}
	}
	return -ENOENT;
}

// The kind with a reference on its module; a module on its way out counts
// as absent.
static const struct tcf_ematch_ops *tcf_em_lookup(u16 kind)
{
	ReadGuard guard(&ematch_mod_lock);
	for (struct tcf_ematch_ops *e : ematch_kinds(&ematch_ops))
		if (e->kind == kind)
			return try_module_get(e->owner) ? e : nullptr;
	return nullptr;
}

// ---- building and destroying trees -------------------------------------------------------

// A kind that appears only after its module was asked for makes the whole
// request replay (-EAGAIN): RTNL was let go in between, so whatever the
// caller looked up before may be stale.
static int tcf_em_load_kind(u16 kind)
{
	rtnl_unlock();
	(void)request_module("ematch-kind-%u", (unsigned)kind);
	rtnl_lock();
	const struct tcf_ematch_ops *ops = tcf_em_lookup(kind);
	if (!ops)
		return -ENOENT;
	module_put(ops->owner);
	return -EAGAIN;
}

static int tcf_em_validate(struct tcf_proto *tp, const struct tcf_ematch_tree_hdr *tree_hdr, struct tcf_ematch *em,
			   struct nlattr *nla, int idx)
{
	auto *em_hdr = (struct tcf_ematch_hdr *)nla_data(nla);
	int data_len = nla_len(nla) - (int)sizeof(*em_hdr);
	void *data = (char *)em_hdr + sizeof(*em_hdr);

	if ((em_hdr->flags & TCF_EM_REL_MASK) == TCF_EM_REL_MASK)
		return -EINVAL;

	if (em_hdr->kind == TCF_EM_CONTAINER) {
		// Forward jumps only: no loops and no recursion into itself.
		if (data_len < (int)sizeof(u32))
			return -EINVAL;
		u32 ref = *(u32 *)data;
		if (ref >= tree_hdr->nmatches || ref <= (u32)idx)
			return -EINVAL;
		em->data = ref;
	} else {
		const struct tcf_ematch_ops *ops = tcf_em_lookup(em_hdr->kind);
		if (!ops)
			return tcf_em_load_kind(em_hdr->kind);
		em->ops = ops;
		int err = 0;
		if (ops->datalen && data_len < ops->datalen) {
			err = -EINVAL;
		} else if (ops->change) {
			err = ops->change(tp, data, data_len, em);
		} else if (data_len > 0) {
			if (em_hdr->flags & TCF_EM_SIMPLE) {
				if (data_len < (int)sizeof(u32))
					err = -EINVAL;
				else
					em->data = *(u32 *)data;
			} else {
				void *copy = kmemdup(data, (size_t)data_len, GFP_KERNEL);
				if (copy)
					em->data = (unsigned long)copy;
				else
					err = -ENOBUFS;
			}
		}
		if (err < 0) {
			// Not part of the tree: destroy must not see it.
			em->ops = nullptr;
			em->data = 0;
			module_put(ops->owner);
			return err;
		}
	}

	em->matchid = em_hdr->matchid;
	em->flags = em_hdr->flags;
	em->datalen = (unsigned)(data_len > 0 ? data_len : 0);
	return 0;
}

KAPI int tcf_em_tree_validate(struct tcf_proto *tp, struct nlattr *nla, struct tcf_ematch_tree *tree)
{
	memset(tree, 0, sizeof(*tree));
	if (!nla)
		return 0;

	struct nlattr *tb[TCA_EMATCH_TREE_MAX + 1];
	int err = nla_parse(tb, TCA_EMATCH_TREE_MAX, (struct nlattr *)nla_data(nla), nla_len(nla), nullptr);
	if (err < 0)
		return err;
	struct nlattr *rt_hdr = tb[TCA_EMATCH_TREE_HDR], *rt_list = tb[TCA_EMATCH_TREE_LIST];
	if (!rt_hdr || nla_len(rt_hdr) < (int)sizeof(struct tcf_ematch_tree_hdr) || !rt_list ||
	    nla_len(rt_list) < (int)sizeof(u32))
		return -EINVAL;

	memcpy(&tree->hdr, nla_data(rt_hdr), sizeof(tree->hdr));
	tree->matches = (struct tcf_ematch *)kzalloc(tree->hdr.nmatches * sizeof(struct tcf_ematch), GFP_KERNEL);
	if (!tree->matches) {
		tree->hdr.nmatches = 0;
		return -EINVAL;
	}

	int idx = 0;
	int rem = nla_len(rt_list);
	err = 0;
	for (auto *rt_match = (struct nlattr *)nla_data(rt_list); nla_ok(rt_match, rem);
	     rt_match = nla_next(rt_match, &rem)) {
		if (rt_match->nla_type != idx + 1 || idx >= tree->hdr.nmatches ||
		    nla_len(rt_match) < (int)sizeof(struct tcf_ematch_hdr)) {
			err = -EINVAL;
			break;
		}
		err = tcf_em_validate(tp, &tree->hdr, &tree->matches[idx], rt_match, idx);
		if (err < 0)
			break;
		idx++;
	}
	if (!err && idx != tree->hdr.nmatches)
		err = -EINVAL;
	if (err < 0)
		tcf_em_tree_destroy(tp, tree);
	return err;
}

KAPI void tcf_em_tree_destroy(struct tcf_proto *tp, struct tcf_ematch_tree *tree)
{
	if (!tree->matches)
		return;
	for (int i = 0; i < tree->hdr.nmatches; i++) {
		struct tcf_ematch *em = &tree->matches[i];
		if (!em->ops)
			continue;
		if (em->ops->destroy)
			em->ops->destroy(tp, em);
		else if (!tcf_em_is_simple(em))
			kfree((void *)em->data);
		module_put(em->ops->owner);
	}
	tree->hdr.nmatches = 0;
	kfree(tree->matches);
	tree->matches = nullptr;
}

// ---- dumping -----------------------------------------------------------------------------

static int tcf_em_dump_data(struct sk_buff *skb, struct tcf_ematch *em)
{
	if (em->ops && em->ops->dump)
		return em->ops->dump(skb, em) < 0 ? -1 : 0;
	if (tcf_em_is_container(em) || tcf_em_is_simple(em)) {
		u32 value = (u32)em->data;
		return nla_put_nohdr(skb, sizeof(value), &value);
	}
	if (em->datalen)
		return nla_put_nohdr(skb, (int)em->datalen, (void *)em->data);
	return 0;
}

KAPI int tcf_em_tree_dump(struct sk_buff *skb, struct tcf_ematch_tree *tree, int tlv)
{
	unsigned char *start = skb->tail;
	struct nlattr *top = nla_nest_start(skb, tlv);
	if (!top || nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(tree->hdr), &tree->hdr) < 0)
		goto cancel;
	{
		struct nlattr *list = nla_nest_start(skb, TCA_EMATCH_TREE_LIST);
		if (!list)
			goto cancel;
		for (int i = 0; i < tree->hdr.nmatches; i++) {
			struct tcf_ematch *em = &tree->matches[i];
			struct nlattr *match = nla_nest_start(skb, i + 1);
			struct tcf_ematch_hdr em_hdr = {
				.matchid = em->matchid,
				.kind = (u16)(em->ops ? em->ops->kind : TCF_EM_CONTAINER),
				.flags = em->flags,
				.pad = 0,
			};
			if (!match || nla_put_nohdr(skb, sizeof(em_hdr), &em_hdr) < 0 || tcf_em_dump_data(skb, em) < 0)
				goto cancel;
			nla_nest_end(skb, match);
		}
		nla_nest_end(skb, list);
	}
	nla_nest_end(skb, top);
	return 0;
cancel:
	nlmsg_trim(skb, start);
	return -1;
}

// ---- evaluation --------------------------------------------------------------------------

static int tcf_em_match(struct sk_buff *skb, struct tcf_ematch *em, struct tcf_pkt_info *info)
{
	int r = em->ops->match(skb, em, info);
	return tcf_em_is_inverted(em) ? !r : r;
}

// Runs of matches joined by their relations; a container opens a run at
// its target and, when that run ends, the container's own relation decides
// whether its run goes on.
KAPI int __tcf_em_tree_match(struct sk_buff *skb, struct tcf_ematch_tree *tree, struct tcf_pkt_info *info)
{
	int stack[NET_EMATCH_STACK];
	int stackp = 0, idx = 0, res = 0;

	for (;;) {
		while (idx < tree->hdr.nmatches) {
			struct tcf_ematch *em = &tree->matches[idx];
			if (tcf_em_is_container(em)) {
				if (stackp >= NET_EMATCH_STACK) {
					if (net_ratelimit())
						printk(KERN_WARNING "Local stack overflow, increase NET_EMATCH_STACK\n");
					return -1;
				}
				stack[stackp++] = idx;
				idx = (int)em->data;
				continue;
			}
			res = tcf_em_match(skb, em, info);
			if (tcf_em_early_end(em, res))
				break;
			idx++;
		}
		// Climb out of the containers whose runs also end here.
		for (;;) {
			if (stackp == 0)
				return res;
			idx = stack[--stackp];
			if (!tcf_em_early_end(&tree->matches[idx], res))
				break;
		}
		idx++;
	}
}
