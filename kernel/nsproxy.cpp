// The namespace proxy: every task points at one counted nsproxy holding its
// UTS, IPC, mount, PID, user and network namespaces. Process creation shares
// the parent's proxy unless a new namespace is asked for; then a new proxy is
// built from the old one, each member copied or shared by its own flag.
#include <kavix/nsproxy.h>
#include <kavix/cpuset.h>
#include <kavix/mount.h>
#include <kavix/fs_struct.h>
#include <kavix/utsname.h>
#include <kavix/user_namespace.h>
#include <kavix/pid_namespace.h>
#include <kavix/ipc_namespace.h>
#include <kavix/sem.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <net/net_namespace.h>

static struct kmem_cache *nsproxy_cachep;

struct nsproxy init_nsproxy = {
	.count = ATOMIC_INIT(2),
	.uts_ns = &init_uts_ns,
	.ipc_ns = &init_ipc_ns,
	.mnt_ns = nullptr, // filled when the root file system is mounted
	.pid_ns = &init_pid_ns,
	.user_ns = &init_user_ns,
	.net_ns = &init_net,
};

// Before the root is mounted there is no mount namespace to share or copy.
static struct mnt_namespace *copy_mnt_namespace(unsigned long flags, struct mnt_namespace *old, struct fs_struct *new_fs)
{
	if (!old)
		return (flags & CLONE_NEWNS) ? (struct mnt_namespace *)ERR_PTR(-EINVAL) : nullptr;
	return copy_mnt_ns(flags, old, new_fs);
}

KAPI struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk, struct fs_struct *new_fs)
{
	struct nsproxy *n = (struct nsproxy *)kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL);
	if (!n)
		return (struct nsproxy *)ERR_PTR(-ENOMEM);
	*n = *tsk->nsproxy;
	atomic_set(&n->count, 1);
	long err;

	n->mnt_ns = copy_mnt_namespace(flags, tsk->nsproxy->mnt_ns, new_fs);
	if (IS_ERR(n->mnt_ns)) {
		err = PTR_ERR(n->mnt_ns);
		goto out_ns;
	}
	n->uts_ns = copy_utsname(flags, tsk->nsproxy->uts_ns);
	if (IS_ERR(n->uts_ns)) {
		err = PTR_ERR(n->uts_ns);
		goto out_uts;
	}
	n->ipc_ns = copy_ipcs(flags, tsk->nsproxy->ipc_ns);
	if (IS_ERR(n->ipc_ns)) {
		err = PTR_ERR(n->ipc_ns);
		goto out_ipc;
	}
	n->pid_ns = copy_pid_ns(flags, tsk->nsproxy->pid_ns);
	if (IS_ERR(n->pid_ns)) {
		err = PTR_ERR(n->pid_ns);
		goto out_pid;
	}
	n->user_ns = copy_user_ns(flags, tsk->nsproxy->user_ns);
	if (IS_ERR(n->user_ns)) {
		err = PTR_ERR(n->user_ns);
		goto out_user;
	}
	n->net_ns = copy_net_ns(flags, tsk->nsproxy->net_ns);
	if (IS_ERR(n->net_ns)) {
		err = PTR_ERR(n->net_ns);
		goto out_net;
	}
	return n;

out_net:
	put_user_ns(n->user_ns);
out_user:
	if (n->pid_ns != &init_pid_ns)
		put_pid_ns(n->pid_ns);
out_pid:
	put_ipc_ns(n->ipc_ns);
out_ipc:
	put_uts_ns(n->uts_ns);
out_uts:
	if (n->mnt_ns)
		put_mnt_ns(n->mnt_ns);
out_ns:
	kmem_cache_free(nsproxy_cachep, n);
	return (struct nsproxy *)ERR_PTR(err);
}

// A new namespace of any kind needs CAP_SYS_ADMIN: without the check any
// user could hide a mount tree or host name of its own from the
// administrator. Out of line: a fork that keeps its creator's namespaces
// saves no registers for it.
static noinline int copy_new_namespaces(unsigned long flags, struct task_struct *tsk, struct nsproxy *old_ns)
{
	int err = 0;
	if (!capable(CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto out;
	}
	{
		struct nsproxy *new_ns = create_new_namespaces(flags, tsk, tsk->fs);
		if (IS_ERR(new_ns)) {
			err = PTR_ERR(new_ns);
			goto out;
		}
		err = ns_cgroup_clone(tsk);
		if (err) {
			put_nsproxy(new_ns);
			goto out;
		}
		tsk->nsproxy = new_ns;
	}
out:
	put_nsproxy(old_ns);
	return err;
}

KAPI int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	// The child starts with the creator's proxy, counted once more.
	struct nsproxy *old_ns = tsk->nsproxy = current->nsproxy;
	if (!old_ns)
		return 0;
	get_nsproxy(old_ns);
	if (!(flags & CLONE_NAMESPACE_FLAGS))
		return 0;
	return copy_new_namespaces(flags, tsk, old_ns);
}

KAPI void free_nsproxy(struct nsproxy *ns)
{
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	if (ns->uts_ns)
		put_uts_ns(ns->uts_ns);
	if (ns->ipc_ns)
		put_ipc_ns(ns->ipc_ns);
	if (ns->pid_ns && ns->pid_ns != &init_pid_ns)
		put_pid_ns(ns->pid_ns);
	if (ns->user_ns)
		put_user_ns(ns->user_ns);
	if (ns->net_ns)
		put_net(ns->net_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

// unshare: a new proxy for the caller when it asks for a new namespace.
KAPI int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct fs_struct *new_fs)
{
	if (!(unshare_flags & CLONE_NAMESPACE_FLAGS))
		return 0;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	*new_nsp = create_new_namespaces(unshare_flags, current, new_fs ? new_fs : current->fs);
	if (IS_ERR(*new_nsp)) {
		int err = PTR_ERR(*new_nsp);
		*new_nsp = nullptr;
		return err;
	}
	int err = ns_cgroup_clone(current);
	if (err) {
		put_nsproxy(*new_nsp);
		*new_nsp = nullptr;
	}
	return err;
}

// Other tasks read a task's proxy under its task lock; the old one goes at
// once, so a private mount namespace ends with its last task's exit.
KAPI void switch_task_namespaces(struct task_struct *p, struct nsproxy *n)
{
	// Undo entries name their sets by identifier only: a task moving to
	// another IPC namespace settles its share of the list in the one the
	// sets live in, and makes a new list there on its next undo.
	if (n && p->nsproxy && n->ipc_ns != p->nsproxy->ipc_ns)
		exit_sem(p);
	task_lock(p);
	struct nsproxy *ns = p->nsproxy;
	p->nsproxy = n;
	task_unlock(p);
	if (ns)
		put_nsproxy(ns);
}

KAPI void exit_task_namespaces(struct task_struct *p) { switch_task_namespaces(p, nullptr); }

KAPI struct mnt_namespace *get_task_mnt_ns(struct task_struct *tsk)
{
	task_lock(tsk);
	struct mnt_namespace *mnt_ns = tsk->nsproxy ? tsk->nsproxy->mnt_ns : nullptr;
	if (mnt_ns)
		get_mnt_ns(mnt_ns);
	task_unlock(tsk);
	return mnt_ns;
}

KAPI int __init nsproxy_cache_init(void)
{
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 4, SLAB_PANIC, nullptr);
	return 0;
}
device_initcall(nsproxy_cache_init);
