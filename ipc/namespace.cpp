// IPC namespaces: the host's static one, and those the container layer
// makes for environments (CLONE_NEWIPC), each with its own tables and the
// default limits; the last reference destroys every object left in them.
#include "util.h"
#include <kavix/msg.h>
#include <kavix/sched.h>
#include <kavix/slab.h>

static struct ipc_ids init_sem_ids, init_msg_ids, init_shm_ids;

struct ipc_namespace init_ipc_ns = {
	.refs = {ATOMIC_INIT(2)},
	.sem_ids = &init_sem_ids,
	.msg_ids = &init_msg_ids,
	.shm_ids = &init_shm_ids,
};

KAPI struct ipc_namespace *clone_ipc_ns(struct ipc_namespace *)
{
	struct ipc_namespace *ns = (struct ipc_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL_UBC);
	if (!ns)
		return (struct ipc_namespace *)ERR_PTR(-ENOMEM);
	int err = sem_init_ns(ns);
	if (err)
		goto free_ns;
	err = msg_init_ns(ns);
	if (err)
		goto free_sem;
	err = shm_init_ns(ns);
	if (err)
		goto free_msg;
	kref_init(&ns->refs);
	return ns;

free_msg:
	msg_exit_ns(ns);
free_sem:
	sem_exit_ns(ns);
free_ns:
	kfree(ns);
	return (struct ipc_namespace *)ERR_PTR(err);
}

KAPI struct ipc_namespace *copy_ipcs(unsigned long flags, struct ipc_namespace *ns)
{
	get_ipc_ns(ns);
	if (!(flags & CLONE_NEWIPC))
		return ns;
	struct ipc_namespace *new_ns = clone_ipc_ns(ns);
	put_ipc_ns(ns);
	return new_ns;
}

KAPI void free_ipc_ns(struct kref *kref)
{
	struct ipc_namespace *ns = container_of(kref, struct ipc_namespace, refs);
	sem_exit_ns(ns);
	msg_exit_ns(ns);
	shm_exit_ns(ns);
	kfree(ns);
}
