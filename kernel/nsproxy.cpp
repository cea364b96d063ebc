// The namespaces a task sees, reached through its nsproxy: shared between
// tasks until one asks for a private mount namespace (capability 21),
// which copies the whole mount tree.
#include <kavix/nsproxy.h>
#include <kavix/mount.h>
#include <kavix/fs_struct.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/err.h>

struct nsproxy init_nsproxy = {ATOMIC_INIT(1), nullptr};

static struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
					     struct fs_struct *new_fs)
{
	struct nsproxy *n = (struct nsproxy *)kmalloc(sizeof(*n), GFP_KERNEL);
	if (!n)
		return (struct nsproxy *)ERR_PTR(-ENOMEM);
	atomic_set(&n->count, 1);
	n->mnt_ns = copy_mnt_ns(flags, tsk->nsproxy->mnt_ns, new_fs);
	if (IS_ERR(n->mnt_ns)) {
		long err = PTR_ERR(n->mnt_ns);
		kfree(n);
		return (struct nsproxy *)ERR_PTR(err);
	}
	return n;
}

KAPI int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	struct nsproxy *old_ns = tsk->nsproxy = current->nsproxy;
	if (!old_ns)
		return 0;
	get_nsproxy(old_ns);
	if (!(flags & CLONE_NEWNS))
		return 0;
	if (!capable(CAP_SYS_ADMIN)) {
		put_nsproxy(old_ns);
		tsk->nsproxy = nullptr;
		return -EPERM;
	}
	struct nsproxy *new_ns = create_new_namespaces(flags, tsk, tsk->fs);
	put_nsproxy(old_ns);
	if (IS_ERR(new_ns)) {
		tsk->nsproxy = nullptr;
		return PTR_ERR(new_ns);
	}
	tsk->nsproxy = new_ns;
	return 0;
}

KAPI void free_nsproxy(struct nsproxy *ns)
{
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	kfree(ns);
}

KAPI int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct fs_struct *new_fs)
{
	if (!(unshare_flags & CLONE_NEWNS))
		return 0;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	*new_nsp = create_new_namespaces(unshare_flags, current, new_fs ? new_fs : current->fs);
	if (IS_ERR(*new_nsp)) {
		int err = PTR_ERR(*new_nsp);
		*new_nsp = nullptr;
		return err;
	}
	return 0;
}

KAPI void switch_task_namespaces(struct task_struct *p, struct nsproxy *n)
{
	task_lock(p);
	struct nsproxy *ns = p->nsproxy;
	p->nsproxy = n;
	task_unlock(p);
	if (ns)
		put_nsproxy(ns);
}

KAPI void exit_task_namespaces(struct task_struct *p) { switch_task_namespaces(p, nullptr); }
