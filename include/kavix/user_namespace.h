// Per-user accounting and user namespaces: one user_struct per uid and
// namespace counts that user's processes, open files and pending signals;
// each namespace finds its users through a 256-bucket hash and has its own
// root user.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <asm/atomic.h>

struct user_struct {
	atomic_t __count; // references
	atomic_t processes;
	atomic_t files;
	atomic_t sigpending;
	atomic_t inotify_watches;
	atomic_t inotify_devs;
	unsigned long mq_bytes;
	unsigned long locked_shm;
	struct hlist_node uidhash_node;
	uid_t uid;
};

#define UIDHASH_BITS 8
#define UIDHASH_SZ (1 << UIDHASH_BITS)
#define UIDHASH_MASK (UIDHASH_SZ - 1)
static inline unsigned uidhashfn(uid_t uid) { return (uid + (uid >> UIDHASH_BITS)) & UIDHASH_MASK; }

struct user_namespace {
	atomic_t kref; // the initial namespace's count never drops to zero
	struct hlist_head uidhash_table[UIDHASH_SZ];
	struct user_struct *root_user;
};


KAPI struct user_struct root_user;
KAPI struct user_namespace init_user_ns;
// Guards every chain of every namespace; taken with interrupts off because
// a queued signal freed in an interrupt drops its user.
KAPI spinlock_t uidhash_lock;

static inline struct user_struct *get_uid(struct user_struct *u)
{
	atomic_inc(&u->__count);
	return u;
}

// The namespace's user for uid with a reference taken, created when absent;
// null when memory is short.
KAPI struct user_struct *alloc_uid(struct user_namespace *ns, uid_t uid);
// Lookup only, in the current task's user namespace, with a reference.
KAPI struct user_struct *find_user(uid_t uid);
KAPI void free_uid(struct user_struct *up);
// The current task takes over the caller's reference on new_user.
KAPI void switch_uid(struct user_struct *new_user);
KAPI void uid_hash_insert(struct user_struct *up, struct hlist_head *hashent);
KAPI void uid_hash_remove(struct user_struct *up);
KAPI struct user_struct *uid_hash_find(uid_t uid, struct hlist_head *hashent);

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	atomic_inc(&ns->kref);
	return ns;
}
KAPI void put_user_ns(struct user_namespace *ns);
KAPI struct user_namespace *copy_user_ns(int flags, struct user_namespace *old_ns);
KAPI struct user_namespace *clone_user_ns(struct user_namespace *old_ns);
KAPI void free_user_ns(struct user_namespace *ns);
KAPI void release_uids(struct user_namespace *ns);
KAPI int uid_cache_init(void);

// Per-user scheduling hooks: this scheduler does not group tasks by user.
KAPI int sched_create_user(struct user_struct *up);
KAPI void sched_destroy_user(struct user_struct *up);
KAPI void sched_switch_user(struct task_struct *p);
