// The ranges of socket options netfilter modules serve, the families'
// queueing support, and the sysctl paths their tables hang under.
#include "nf_internals.h"
#include <kavix/mutex.h>
#include <kavix/module.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sysctl.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/rcupdate.h>

static LIST_HEAD(nf_sockopts);
static DEFINE_MUTEX(nf_sockopt_mutex);

static bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

KAPI int nf_register_sockopt(struct nf_sockopt_ops *reg)
{
	if (mutex_lock_interruptible(&nf_sockopt_mutex))
		return -EINTR;
	int err = 0;
	for (struct nf_sockopt_ops *ops : list_range<struct nf_sockopt_ops, &nf_sockopt_ops::list>(&nf_sockopts)) {
		if (ops->pf == reg->pf && (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
					   overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax))) {
			err = -EBUSY;
			break;
		}
	}
	if (!err)
		list_add(&reg->list, &nf_sockopts);
	mutex_unlock(&nf_sockopt_mutex);
	return err;
}

KAPI void nf_unregister_sockopt(struct nf_sockopt_ops *reg)
{
	MutexGuard g(&nf_sockopt_mutex);
	list_del(&reg->list);
}

// The range serving the option, its owner pinned; an error pointer when
// there is none.
static struct nf_sockopt_ops *nf_sockopt_find(int pf, int val, bool get)
{
	if (!get_exec_env()->_nf_hooks)
		return (struct nf_sockopt_ops *)ERR_PTR(-ENOPROTOOPT);
	if (mutex_lock_interruptible(&nf_sockopt_mutex))
		return (struct nf_sockopt_ops *)ERR_PTR(-EINTR);
	struct nf_sockopt_ops *found = (struct nf_sockopt_ops *)ERR_PTR(-ENOPROTOOPT);
	for (struct nf_sockopt_ops *ops : list_range<struct nf_sockopt_ops, &nf_sockopt_ops::list>(&nf_sockopts)) {
		if (ops->pf != pf)
			continue;
		if (!try_module_get(ops->owner))
			break; // its module is going away
		if (get ? val >= ops->get_optmin && val < ops->get_optmax
			: val >= ops->set_optmin && val < ops->set_optmax) {
			found = ops;
			break;
		}
		module_put(ops->owner);
	}
	mutex_unlock(&nf_sockopt_mutex);
	return found;
}

KAPI int nf_setsockopt(struct sock *sk, int pf, int val, char *opt, int len)
{
	struct nf_sockopt_ops *ops = nf_sockopt_find(pf, val, false);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	int ret = ops->set(sk, val, opt, (unsigned)len);
	module_put(ops->owner);
	return ret;
}

KAPI int nf_getsockopt(struct sock *sk, int pf, int val, char *opt, int *len)
{
	struct nf_sockopt_ops *ops = nf_sockopt_find(pf, val, true);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	int ret = ops->get(sk, val, opt, len);
	module_put(ops->owner);
	return ret;
}

struct nf_afinfo *nf_afinfo[NPROTO_NF];
static DEFINE_MUTEX(afinfo_mutex);

KAPI int nf_register_afinfo(struct nf_afinfo *afinfo)
{
	int err = mutex_lock_interruptible(&afinfo_mutex);
	if (err)
		return err;
	rcu_assign_pointer(nf_afinfo[afinfo->family], afinfo);
	mutex_unlock(&afinfo_mutex);
	return 0;
}

KAPI void nf_unregister_afinfo(struct nf_afinfo *afinfo)
{
	{
		MutexGuard g(&afinfo_mutex);
		rcu_assign_pointer(nf_afinfo[afinfo->family], nullptr);
	}
	synchronize_rcu();
}

// The binary numbers of net.ipv4 (as IPv4's own tables use); the
// netfilter directories have none.
enum { NET_IPV4 = 5 };
const struct ctl_path nf_net_netfilter_sysctl_path[] = {
	{"net", CTL_NET},
	{"netfilter", 0},
	{},
};
const struct ctl_path nf_net_ipv4_netfilter_sysctl_path[] = {
	{"net", CTL_NET},
	{"ipv4", NET_IPV4},
	{"netfilter", 0},
	{},
};

static void path_free(struct ctl_table *path, struct ctl_table *table)
{
	while (path && path != table) {
		struct ctl_table *next = path->child;
		kfree(path);
		path = next;
	}
}

// The path's directories as two-entry tables, linked through their
// children down to the given table.
KAPI struct ctl_table_header *nf_register_sysctl_table(const struct ctl_path *path, struct ctl_table *table)
{
	struct ctl_table *top = nullptr, **link = &top;
	for (; path->procname; path++) {
		auto *dir = (struct ctl_table *)kzalloc(2 * sizeof(struct ctl_table), GFP_KERNEL);
		if (!dir) {
			*link = nullptr;
			path_free(top, nullptr);
			return nullptr;
		}
		dir->ctl_name = path->ctl_name;
		dir->procname = path->procname;
		dir->mode = 0555;
		*link = dir;
		link = &dir->child;
	}
	*link = table;
	struct ctl_table_header *header = register_sysctl_table(top);
	if (!header)
		path_free(top, table);
	return header;
}

KAPI void nf_unregister_sysctl_table(struct ctl_table_header *header, struct ctl_table *table)
{
	struct ctl_table *top = header->ctl_table;
	unregister_sysctl_table(header);
	path_free(top, table);
}
