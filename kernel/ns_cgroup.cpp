// The namespace cgroup "ns": every task that gets new namespaces is put in
// a child group of its own (cgroup_clone), and tasks move only down from
// their namespace group, into groups that have no members yet.
#include <kavix/cpuset.h>
#include <kavix/cgroup.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/err.h>
#include <kavix/errno.h>

namespace {

struct ns_cgroup {
	struct cgroup_subsys_state css;
	spinlock_t lock;
};

struct ns_cgroup *cgroup_to_ns(struct cgroup *cgrp)
{
	return container_of(cgrp->subsys[ns_subsys_id], struct ns_cgroup, css);
}

int ns_can_attach(struct cgroup_subsys *, struct cgroup *new_cgroup, struct task_struct *task)
{
	if (current != task && (!capable(CAP_SYS_ADMIN) || !cgroup_is_descendant(new_cgroup)))
		return -EPERM;
	if (atomic_read(&new_cgroup->count) != 0)
		return -EPERM;
	struct cgroup *orig = task_cgroup(task, ns_subsys_id);
	if (orig && orig != new_cgroup->parent)
		return -EPERM;
	return 0;
}

struct cgroup_subsys_state *ns_create(struct cgroup_subsys *, struct cgroup *cgroup)
{
	if (!capable(CAP_SYS_ADMIN))
		return (struct cgroup_subsys_state *)ERR_PTR(-EPERM);
	if (!cgroup_is_descendant(cgroup))
		return (struct cgroup_subsys_state *)ERR_PTR(-EPERM);
	auto *ns = (struct ns_cgroup *)kzalloc(sizeof(struct ns_cgroup), GFP_KERNEL);
	if (!ns)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	spin_lock_init(&ns->lock);
	return &ns->css;
}

void ns_destroy(struct cgroup_subsys *, struct cgroup *cgroup) { kfree(cgroup_to_ns(cgroup)); }

} // namespace

struct cgroup_subsys ns_subsys = {
	.create = ns_create,
	.destroy = ns_destroy,
	.can_attach = ns_can_attach,
	.subsys_id = ns_subsys_id,
	.name = "ns",
};

KAPI int ns_cgroup_clone(struct task_struct *tsk) { return cgroup_clone(tsk, &ns_subsys); }
