// Generic netlink: the family registry on netlink unit 16 (families by id
// in 16 chains, their commands and multicast groups), the input path that
// dispatches each request to its family's command, and the controller
// family "nlctrl" that names families and announces them. genl_mutex
// serialises registration, request handling (the families' shared
// attribute arrays) and controller dumps.
#include <net/genetlink.h>
#include <kavix/genetlink.h>
#include <kavix/netlink_abi.h>
#include <kavix/security.h>
#include <kavix/capability.h>
#include <kavix/mutex.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/bitops.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <net/sock.h>
#include <net/net_namespace.h>

static DEFINE_MUTEX(genl_mutex);

struct sock *genl_sock = nullptr;

#define GENL_FAM_TAB_SIZE 16
#define GENL_FAM_TAB_MASK (GENL_FAM_TAB_SIZE - 1)
static struct list_head family_ht[GENL_FAM_TAB_SIZE];

// Group numbers in use; bit 0 is never a group, and the controller's 16
// is taken for good.
static unsigned long mc_group_start = 0x1;
static unsigned long *mc_groups = &mc_group_start;
static unsigned long mc_groups_longs = 1;

static u16 id_gen_idx;

static struct list_head *genl_family_chain(unsigned int id) { return &family_ht[id & GENL_FAM_TAB_MASK]; }

static struct genl_family *genl_family_find_byid(unsigned int id)
{
	for (struct genl_family *f : list_range<struct genl_family, &genl_family::family_list>(genl_family_chain(id)))
		if (f->id == id)
			return f;
	return nullptr;
}

static struct genl_family *genl_family_find_byname(const char *name)
{
	for (auto &chain : family_ht)
		for (struct genl_family *f : list_range<struct genl_family, &genl_family::family_list>(&chain))
			if (!strcmp(f->name, name))
				return f;
	return nullptr;
}

static struct genl_ops *genl_get_cmd(u8 cmd, struct genl_family *family)
{
	for (struct genl_ops *ops : list_range<struct genl_ops, &genl_ops::ops_list>(&family->ops_list))
		if (ops->cmd == cmd)
			return ops;
	return nullptr;
}

// 17 first, wrapping once past GENL_MAX_ID; 0 when every id is taken.
static u16 genl_generate_id(void)
{
	bool wrapped = false;
	for (;;) {
		if (id_gen_idx == 0)
			id_gen_idx = GENL_MIN_ID;
		if (++id_gen_idx > GENL_MAX_ID) {
			if (wrapped)
				return 0;
			wrapped = true;
			id_gen_idx = 0;
			continue;
		}
		if (!genl_family_find_byid(id_gen_idx))
			return id_gen_idx;
	}
}

// ---- the controller ----

static struct genl_family genl_ctrl = {
	.id = GENL_ID_CTRL,
	.hdrsize = 0,
	.name = "nlctrl",
	.version = GENL_CTRL_VERSION,
	.maxattr = CTRL_ATTR_MAX,
	.attrbuf = nullptr,
	.ops_list = LIST_HEAD_INIT(genl_ctrl.ops_list),
	.family_list = LIST_HEAD_INIT(genl_ctrl.family_list),
	.mcast_groups = LIST_HEAD_INIT(genl_ctrl.mcast_groups),
};

static struct genl_multicast_group notify_grp = {
	.family = nullptr,
	.list = LIST_HEAD_INIT(notify_grp.list),
	.name = "notify",
	.id = 0,
};

// Entry idx of a groups nest: the group's id and name.
static bool put_mcgrp_entry(struct sk_buff *skb, int idx, const struct genl_multicast_group *grp)
{
	struct nlattr *entry = nla_nest_start(skb, idx);
	if (!entry || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp->id) ||
	    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
		return false;
	nla_nest_end(skb, entry);
	return true;
}

static int ctrl_fill_info(struct genl_family *family, u32 pid, u32 seq, int flags, struct sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, pid, seq, &genl_ctrl, flags, cmd);
	if (!hdr)
		return -1;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
	    nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
	    nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
	    nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
		goto cancel;
	if (!list_empty(&family->ops_list)) {
		struct nlattr *nest = nla_nest_start(skb, CTRL_ATTR_OPS);
		if (!nest)
			goto cancel;
		int idx = 1;
		for (struct genl_ops *ops : list_range<struct genl_ops, &genl_ops::ops_list>(&family->ops_list)) {
			struct nlattr *entry = nla_nest_start(skb, idx++);
			if (!entry || nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) ||
			    nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, ops->flags))
				goto cancel;
			nla_nest_end(skb, entry);
		}
		nla_nest_end(skb, nest);
	}
	if (!list_empty(&family->mcast_groups)) {
		struct nlattr *nest = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
		if (!nest)
			goto cancel;
		int idx = 1;
		for (struct genl_multicast_group *grp :
		     list_range<struct genl_multicast_group, &genl_multicast_group::list>(&family->mcast_groups))
			if (!put_mcgrp_entry(skb, idx++, grp))
				goto cancel;
		nla_nest_end(skb, nest);
	}
	return genlmsg_end(skb, hdr);
cancel:
	genlmsg_cancel(skb, hdr);
	return -1;
}

static int ctrl_fill_mcgrp_info(struct genl_multicast_group *grp, struct sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, 0, 0, &genl_ctrl, 0, cmd);
	if (!hdr)
		return -1;
	struct nlattr *nest;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, grp->family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)grp->family->id))
		goto cancel;
	nest = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
	if (!nest || !put_mcgrp_entry(skb, 1, grp))
		goto cancel;
	nla_nest_end(skb, nest);
	return genlmsg_end(skb, hdr);
cancel:
	genlmsg_cancel(skb, hdr);
	return -1;
}

// Announces a family or a group to the controller's "notify" group; a
// message that cannot be built is dropped.
static void genl_ctrl_event(int event, void *what)
{
	if (!genl_sock)
		return;
	struct sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE - NLMSG_HDRLEN, GFP_KERNEL);
	if (!skb)
		return;
	int ret = -1;
	switch (event) {
	case CTRL_CMD_NEWFAMILY:
	case CTRL_CMD_DELFAMILY:
		ret = ctrl_fill_info((struct genl_family *)what, 0, 0, 0, skb, (u8)event);
		break;
	case CTRL_CMD_NEWMCAST_GRP:
	case CTRL_CMD_DELMCAST_GRP:
		ret = ctrl_fill_mcgrp_info((struct genl_multicast_group *)what, skb, (u8)event);
		break;
	default:
		break;
	}
	if (ret < 0) {
		kfree_skb(skb);
		return;
	}
	(void)genlmsg_multicast(skb, 0, GENL_CTRL_NOTIFY_GROUP, GFP_KERNEL);
}

static int ctrl_getfamily(struct sk_buff *, struct genl_info *info)
{
	struct genl_family *family = nullptr;
	if (info->attrs[CTRL_ATTR_FAMILY_NAME])
		family = genl_family_find_byname((const char *)nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
	else if (info->attrs[CTRL_ATTR_FAMILY_ID])
		family = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
	if (!family)
		return -ENOENT;
	struct sk_buff *msg = nlmsg_new(NLMSG_GOODSIZE - NLMSG_HDRLEN, GFP_KERNEL);
	if (!msg)
		return -ENOBUFS;
	if (ctrl_fill_info(family, info->snd_pid, info->snd_seq, 0, msg, CTRL_CMD_NEWFAMILY) < 0) {
		kfree_skb(msg);
		return -EMSGSIZE;
	}
	return genlmsg_unicast(msg, info->snd_pid);
}

// Cursor: args[0] the chain, args[1] the families of it already sent.
static int ctrl_dumpfamily(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	MutexGuard guard(&genl_mutex);
	long chain = cb->args[0], skip = cb->args[1];
	for (; chain < GENL_FAM_TAB_SIZE; chain++, skip = 0) {
		long n = 0;
		for (struct genl_family *f :
		     list_range<struct genl_family, &genl_family::family_list>(&family_ht[chain])) {
			if (n++ < skip)
				continue;
			if (ctrl_fill_info(f, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
					   CTRL_CMD_NEWFAMILY) < 0) {
				cb->args[0] = chain;
				cb->args[1] = n - 1;
				return (int)skb->len;
			}
		}
	}
	cb->args[0] = chain;
	cb->args[1] = 0;
	return (int)skb->len;
}

static const struct nla_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
	[CTRL_ATTR_UNSPEC] = {},
	[CTRL_ATTR_FAMILY_ID] = {NLA_U16, 0},
	[CTRL_ATTR_FAMILY_NAME] = {NLA_NUL_STRING, GENL_NAMSIZ - 1},
};

static struct genl_ops genl_ctrl_ops = {
	.cmd = CTRL_CMD_GETFAMILY,
	.flags = 0,
	.policy = ctrl_policy,
	.doit = ctrl_getfamily,
	.dumpit = ctrl_dumpfamily,
	.done = nullptr,
	.ops_list = LIST_HEAD_INIT(genl_ctrl_ops.ops_list),
};

// ---- registration ----

KAPI int genl_register_mc_group(struct genl_family *family, struct genl_multicast_group *grp)
{
	BUG_ON(grp->name[0] == '\0');
	MutexGuard guard(&genl_mutex);
	unsigned long id;
	if (grp == &notify_grp) {
		id = GENL_CTRL_NOTIFY_GROUP;
	} else {
		id = find_first_zero_bit(mc_groups, mc_groups_longs * BITS_PER_LONG);
	}
	if (id >= mc_groups_longs * BITS_PER_LONG) {
		size_t nlen = (mc_groups_longs + 1) * sizeof(unsigned long);
		unsigned long *grown;
		if (mc_groups == &mc_group_start) {
			grown = (unsigned long *)kzalloc(nlen, GFP_KERNEL);
			if (!grown)
				return -ENOMEM;
			grown[0] = mc_group_start;
		} else {
			grown = (unsigned long *)krealloc(mc_groups, nlen, GFP_KERNEL);
			if (!grown)
				return -ENOMEM;
			grown[mc_groups_longs] = 0;
		}
		mc_groups = grown;
		mc_groups_longs++;
	}
	if (int err = netlink_change_ngroups(genl_sock, (unsigned)(mc_groups_longs * BITS_PER_LONG)))
		return err;
	grp->id = (u32)id;
	set_bit(id, mc_groups);
	list_add_tail(&grp->list, &family->mcast_groups);
	grp->family = family;
	genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, grp);
	return 0;
}

// With genl_mutex held.
static void __genl_unregister_mc_group(struct genl_family *family, struct genl_multicast_group *grp)
{
	BUG_ON(grp->family != family);
	netlink_clear_multicast_users(genl_sock, grp->id);
	clear_bit(grp->id, mc_groups);
	list_del(&grp->list);
	genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, grp);
	grp->id = 0;
	grp->family = nullptr;
}

KAPI void genl_unregister_mc_group(struct genl_family *family, struct genl_multicast_group *grp)
{
	MutexGuard guard(&genl_mutex);
	__genl_unregister_mc_group(family, grp);
}

// With genl_mutex held.
static void genl_unregister_mc_groups(struct genl_family *family)
{
	while (!list_empty(&family->mcast_groups))
		__genl_unregister_mc_group(family, list_first_entry(&family->mcast_groups,
								     struct genl_multicast_group, list));
}

KAPI int genl_register_ops(struct genl_family *family, struct genl_ops *ops)
{
	if (!ops->dumpit && !ops->doit)
		return -EINVAL;
	MutexGuard guard(&genl_mutex);
	// Looked for under the mutex, so that two racing registrations of one
	// command cannot both pass.
	if (genl_get_cmd(ops->cmd, family))
		return -EEXIST;
	if (ops->dumpit)
		ops->flags |= GENL_CMD_CAP_DUMP;
	if (ops->doit)
		ops->flags |= GENL_CMD_CAP_DO;
	if (ops->policy)
		ops->flags |= GENL_CMD_CAP_HASPOL;
	list_add_tail(&ops->ops_list, &family->ops_list);
	genl_ctrl_event(CTRL_CMD_NEWOPS, ops);
	return 0;
}

KAPI int genl_unregister_ops(struct genl_family *family, struct genl_ops *ops)
{
	MutexGuard guard(&genl_mutex);
	for (struct genl_ops *rc : list_range<struct genl_ops, &genl_ops::ops_list>(&family->ops_list)) {
		if (rc == ops) {
			list_del(&ops->ops_list);
			genl_ctrl_event(CTRL_CMD_DELOPS, ops);
			return 0;
		}
	}
	return -ENOENT;
}

KAPI int genl_register_family(struct genl_family *family)
{
	if (family->id && family->id < GENL_MIN_ID)
		return -EINVAL;
	if (family->id > GENL_MAX_ID)
		return -EINVAL;
	INIT_LIST_HEAD(&family->ops_list);
	INIT_LIST_HEAD(&family->mcast_groups);
	MutexGuard guard(&genl_mutex);
	if (genl_family_find_byname(family->name))
		return -EEXIST;
	if (family->id == GENL_ID_GENERATE) {
		u16 id = genl_generate_id();
		if (!id)
			return -ENOMEM;
		family->id = id;
	} else if (genl_family_find_byid(family->id)) {
		return -EEXIST;
	}
	if (family->maxattr) {
		family->attrbuf =
			(struct nlattr **)kmalloc((family->maxattr + 1) * sizeof(struct nlattr *), GFP_KERNEL);
		if (!family->attrbuf)
			return -ENOMEM;
	} else {
		family->attrbuf = nullptr;
	}
	list_add_tail(&family->family_list, genl_family_chain(family->id));
	genl_ctrl_event(CTRL_CMD_NEWFAMILY, family);
	return 0;
}

KAPI int genl_unregister_family(struct genl_family *family)
{
	MutexGuard guard(&genl_mutex);
	genl_unregister_mc_groups(family);
	for (struct genl_family *rc :
	     list_range<struct genl_family, &genl_family::family_list>(genl_family_chain(family->id))) {
		if (family->id != rc->id || strcmp(rc->name, family->name))
			continue;
		list_del(&rc->family_list);
		INIT_LIST_HEAD(&family->ops_list);
		kfree(family->attrbuf);
		family->attrbuf = nullptr;
		genl_ctrl_event(CTRL_CMD_DELFAMILY, family);
		return 0;
	}
	return -ENOENT;
}

// ---- input ----

// With genl_mutex held, from genl_rcv.
static int genl_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
	if (!family)
		return -ENOENT;
	int hdrlen = GENL_HDRLEN + (int)family->hdrsize;
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	auto *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
	struct genl_ops *ops = genl_get_cmd(hdr->cmd, family);
	if (!ops)
		return -EOPNOTSUPP;
	if ((ops->flags & GENL_ADMIN_PERM) && cap_netlink_recv(skb, CAP_VE_ADMIN))
		return -EPERM;
	if (nlh->nlmsg_flags & NLM_F_DUMP) {
		if (!ops->dumpit)
			return -EOPNOTSUPP;
		// The first pass runs at once and takes the mutex itself, as
		// every later pass from the reader's receive does.
		mutex_unlock(&genl_mutex);
		int err = netlink_dump_start(genl_sock, skb, nlh, ops->dumpit, ops->done);
		mutex_lock(&genl_mutex);
		return err;
	}
	if (!ops->doit)
		return -EOPNOTSUPP;
	if (family->attrbuf) {
		int attrs_at = NLMSG_HDRLEN + NLMSG_ALIGN(hdrlen);
		int attrlen = (int)nlh->nlmsg_len - attrs_at;
		if (int err = nla_parse(family->attrbuf, (int)family->maxattr, (struct nlattr *)((char *)nlh + attrs_at),
					attrlen, ops->policy))
			return err;
	}
	struct genl_info info = {
		.snd_seq = nlh->nlmsg_seq,
		.snd_pid = NETLINK_CB(skb).pid,
		.nlhdr = nlh,
		.genlhdr = hdr,
		.userhdr = (char *)hdr + GENL_HDRLEN,
		.attrs = family->attrbuf,
	};
	return ops->doit(skb, &info);
}

static void genl_rcv(struct sk_buff *skb)
{
	MutexGuard guard(&genl_mutex);
	(void)netlink_rcv_skb(skb, genl_rcv_msg);
}

static int __init genl_init(void)
{
	for (auto &chain : family_ht)
		INIT_LIST_HEAD(&chain);
	int err = genl_register_family(&genl_ctrl);
	if (!err)
		err = genl_register_ops(&genl_ctrl, &genl_ctrl_ops);
	if (err)
		goto problem;
	netlink_set_nonroot(NETLINK_GENERIC, NL_NONROOT_RECV);
	genl_sock = netlink_kernel_create(&init_net, NETLINK_GENERIC, 0, genl_rcv, nullptr, nullptr);
	if (!genl_sock)
		panic("GENL: Cannot initialize generic netlink\n");
	err = genl_register_mc_group(&genl_ctrl, &notify_grp);
	if (err)
		goto problem;
	return 0;
problem:
	genl_unregister_family(&genl_ctrl);
	panic("GENL: Cannot register controller: %d\n", err);
}
subsys_initcall(genl_init);
