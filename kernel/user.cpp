// Per-user accounting: the user_struct of each uid in each user namespace,
// found through the namespace's hash under uidhash_lock, counting processes
// (checked against RLIMIT_NPROC at fork and setuid) and pending signals
// (checked against RLIMIT_SIGPENDING). Also user namespaces themselves and
// the switch of a task from one user to another.
#include <kavix/user_namespace.h>
#include <kavix/nsproxy.h>
#include <kavix/key.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/string.h>
#include <asm/bug.h>
#include <asm/processor.h>

DEFINE_SPINLOCK(uidhash_lock);
static struct kmem_cache *uid_cachep;

struct user_struct root_user = {
	.__count = ATOMIC_INIT(1),
	.processes = ATOMIC_INIT(1), // the boot task
	.files = ATOMIC_INIT(0),
	.sigpending = ATOMIC_INIT(0),
	.inotify_watches = ATOMIC_INIT(0),
	.inotify_devs = ATOMIC_INIT(0),
	.mq_bytes = 0,
	.locked_shm = 0,
	.uidhash_node = {nullptr, nullptr},
	.uid = 0,
};

struct user_namespace init_user_ns = {
	.kref = ATOMIC_INIT(2),
	.uidhash_table = {},
	.root_user = &root_user,
};

KAPI int sched_create_user(struct user_struct *) { return 0; }
KAPI void sched_destroy_user(struct user_struct *) {}
KAPI void sched_switch_user(struct task_struct *) {}

// ---- the hash (uidhash_lock held) ---------------------------------------------------

KAPI void uid_hash_insert(struct user_struct *up, struct hlist_head *hashent)
{
	hlist_add_head(&up->uidhash_node, hashent);
}

KAPI void uid_hash_remove(struct user_struct *up) { hlist_del_init(&up->uidhash_node); }

KAPI struct user_struct *uid_hash_find(uid_t uid, struct hlist_head *hashent)
{
	for (struct hlist_node *n = hashent->first; n; n = n->next) {
		struct user_struct *user = container_of(n, struct user_struct, uidhash_node);
		if (user->uid == uid)
			return get_uid(user);
	}
	return nullptr;
}

static struct user_namespace *current_user_ns(void)
{
	struct nsproxy *ns = current->nsproxy;
	return ns && ns->user_ns ? ns->user_ns : &init_user_ns;
}

KAPI struct user_struct *find_user(uid_t uid)
{
	struct user_namespace *ns = current_user_ns();
	SpinIrqSaveGuard guard(&uidhash_lock);
	return uid_hash_find(uid, &ns->uidhash_table[uidhashfn(uid)]);
}

// The count drops to zero and the structure leaves the hash in one step
// under the lock, so a lookup never hands out a structure being freed.
KAPI void free_uid(struct user_struct *up)
{
	if (!up)
		return;
	// Fast path: not the last reference.
	for (int c = atomic_read(&up->__count); c > 1; c = atomic_read(&up->__count))
		if (atomic_cmpxchg(&up->__count, c, c - 1) == c)
			return;
	{
		SpinIrqSaveGuard guard(&uidhash_lock);
		if (!atomic_dec_and_test(&up->__count))
			return;
		uid_hash_remove(up);
	}
	sched_destroy_user(up);
	// Its user keyrings in every environment may go now.
	key_uid_gone(up->uid);
	kmem_cache_free(uid_cachep, up);
}

KAPI struct user_struct *alloc_uid(struct user_namespace *ns, uid_t uid)
{
	struct hlist_head *hashent = &ns->uidhash_table[uidhashfn(uid)];
	struct user_struct *up;
	{
		SpinIrqSaveGuard guard(&uidhash_lock);
		up = uid_hash_find(uid, hashent);
	}
	if (up)
		return up;

	struct user_struct *n = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
	if (!n)
		return nullptr;
	n->uid = uid;
	atomic_set(&n->__count, 1);
	INIT_HLIST_NODE(&n->uidhash_node);
	if (alloc_uid_keyring(n, current) < 0) {
		kmem_cache_free(uid_cachep, n);
		return nullptr;
	}
	if (sched_create_user(n) < 0) {
		// Its keyrings stay with the uid's key record until the next
		// reap finds no user for them.
		kmem_cache_free(uid_cachep, n);
		key_uid_gone(uid);
		return nullptr;
	}

	// Another task may have made the same user while we allocated.
	{
		SpinIrqSaveGuard guard(&uidhash_lock);
		up = uid_hash_find(uid, hashent);
		if (!up) {
			uid_hash_insert(n, hashent);
			return n;
		}
	}
	sched_destroy_user(n);
	kmem_cache_free(uid_cachep, n);
	return up;
}

KAPI void switch_uid(struct user_struct *new_user)
{
	struct user_struct *old_user = current->user;
	atomic_inc(&new_user->processes);
	atomic_dec(&old_user->processes);
	current->user = new_user;
	sched_switch_user(current);

	// A sender queueing a signal may have read the old pointer under our
	// siglock and be taking a reference on it: let it finish first.
	smp_mb();
	while (spin_is_locked(&current->sighand->siglock))
		cpu_relax();
	free_uid(old_user);
}

// ---- user namespaces ------------------------------------------------------------

KAPI struct user_namespace *clone_user_ns(struct user_namespace *old_ns)
{
	struct user_namespace *ns = (struct user_namespace *)kmalloc(sizeof(*ns), GFP_KERNEL);
	if (!ns)
		return (struct user_namespace *)ERR_PTR(-ENOMEM);
	atomic_set(&ns->kref, 1);
	for (struct hlist_head &h : ns->uidhash_table)
		h.first = nullptr;

	ns->root_user = alloc_uid(ns, 0);
	if (!ns->root_user) {
		kfree(ns);
		return (struct user_namespace *)ERR_PTR(-ENOMEM);
	}
	struct user_struct *new_user = alloc_uid(ns, current->uid);
	if (!new_user) {
		free_uid(ns->root_user);
		kfree(ns);
		return (struct user_namespace *)ERR_PTR(-ENOMEM);
	}
	switch_uid(new_user);
	return ns;
}

KAPI struct user_namespace *copy_user_ns(int flags, struct user_namespace *old_ns)
{
	BUG_ON(!old_ns);
	get_user_ns(old_ns);
	if (!(flags & CLONE_NEWUSER))
		return old_ns;
	struct user_namespace *new_ns = clone_user_ns(old_ns);
	put_user_ns(old_ns);
	return new_ns;
}

// The users stay alive for their holders, outside any hash, and go with
// their last free_uid.
KAPI void release_uids(struct user_namespace *ns)
{
	SpinIrqSaveGuard guard(&uidhash_lock);
	for (struct hlist_head &h : ns->uidhash_table)
		while (h.first)
			uid_hash_remove(container_of(h.first, struct user_struct, uidhash_node));
}

KAPI void free_user_ns(struct user_namespace *ns)
{
	release_uids(ns);
	free_uid(ns->root_user);
	kfree(ns);
}

KAPI void put_user_ns(struct user_namespace *ns)
{
	if (ns && atomic_dec_and_test(&ns->kref))
		free_user_ns(ns);
}

KAPI int __init uid_cache_init(void)
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	SpinIrqSaveGuard guard(&uidhash_lock);
	uid_hash_insert(&root_user, &init_user_ns.uidhash_table[uidhashfn(0)]);
	return 0;
}
core_initcall(uid_cache_init);
