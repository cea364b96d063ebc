// The pid object with one number per namespace level, and the pid namespace:
// its bitmap of numbers, its init, its level and parent. A process made in a
// container has a global number and a smaller one inside.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/pid.h>
#include <kavix/rcupdate.h>
#include <kavix/rculist.h>
#include <asm/atomic.h>
#include <asm/page.h>

#define PID_MAX_DEFAULT 0x8000
#define PID_MAX_LIMIT PID_MAX_DEFAULT
#define RESERVED_PIDS 300 // after the first wrap numbers restart here
#define BITS_PER_PAGE (PAGE_SIZE * 8)
#define BITS_PER_PAGE_MASK (BITS_PER_PAGE - 1)
// One bitmap page covers every number a namespace can hand out.
#define PIDMAP_ENTRIES ((PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE)
static_assert(PIDMAP_ENTRIES == 1);

#define CLONE_THREAD 0x00010000
#define CLONE_NEWPID 0x20000000

// pid_namespace flags.
#define PID_NS_HIDE_CHILD 0x1 // namespaces made below this one are hidden
#define PID_NS_HIDDEN 0x2     // numbers of outer levels are not hashed

struct pidmap {
	atomic_t nr_free;
	void *page; // zero-filled on first use
};

struct pid_cache;
struct vfsmount;
struct user_beancounter;

struct pid_namespace {
	atomic_t kref; // the initial namespace's count never drops
	struct pidmap pidmap[PIDMAP_ENTRIES];
	int last_pid; // a plain store: allocation itself is lock-free
	struct task_struct *child_reaper;
	struct pid_cache *pid_cachep; // objects of this level's pids
	int level;
	struct pid_namespace *parent; // referenced; null for the initial one
	unsigned int flags;
	struct vfsmount *proc_mnt;
};
static_assert(sizeof(struct pid_namespace) == 40);

// One level's number; both hash links null when the level is not hashed.
struct upid {
	int nr;
	struct pid_namespace *ns;
	struct hlist_node pid_chain;
};
static_assert(sizeof(struct upid) == 16);

struct pid {
	atomic_t count;
	struct hlist_head tasks[PIDTYPE_MAX]; // tasks using it, per role
	struct user_beancounter *ub;          // charged for the object (referenced)
	struct rcu_head rcu;
	int level; // of the innermost namespace
	struct upid numbers[1]; // level + 1 of them, 0 the initial namespace
};
static_assert(sizeof(struct pid) == 32 + sizeof(struct upid));

// Attaching tasks takes no reference: a count above the first means a
// holder besides them, such as every proc inode made for the pid's task.
static inline bool pid_held_elsewhere(const struct pid *pid) { return atomic_read(&pid->count) != 1; }

KAPI struct pid_namespace init_pid_ns;
// The initial task's pid: number 0, never hashed, never freed.
KAPI struct pid init_struct_pid;

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		atomic_inc(&pid->count);
	return pid;
}

// attach_pid's step, for a link of the task's pids[type]: inline where a
// fork links its new task, up to three times under tasklist_lock.
static inline void link_pid(struct pid_link *link, enum pid_type type, struct pid *pid)
{
	link->pid = pid;
	hlist_add_head_rcu(&link->node, &pid->tasks[type]);
}

static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	atomic_inc(&ns->kref);
	return ns;
}

KAPI void put_pid(struct pid *pid);
KAPI void put_pid_ns(struct pid_namespace *ns);

static inline pid_t pid_nr(const struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }
// The number inside the pid's own (innermost) namespace.
static inline pid_t pid_vnr(const struct pid *pid) { return pid ? pid->numbers[pid->level].nr : 0; }

// Numbers. set_pidmap returns nr, -EBUSY when it is taken, -EINVAL when no
// bitmap can hold it, -ENOMEM; alloc_pidmap a number or -1.
KAPI int alloc_pidmap(struct pid_namespace *ns);
KAPI int set_pidmap(struct pid_namespace *ns, int nr);
KAPI void free_pidmap(struct pid_namespace *ns, int nr);
KAPI int next_pidmap(struct pid_namespace *ns, int last);

// A pid with a number in ns and every namespace above it: nr (non-zero) is
// requested in ns itself. Null on failure.
KAPI struct pid *alloc_pid(struct pid_namespace *ns, pid_t nr);
KAPI void free_pid(struct pid *pid);

// Moves the calling task (single-threaded, its process pid nobody else's
// group or session) into ns, one level below its own namespace: its pid
// gains a number in ns, any free one or, for the init, 1 (and the init
// becomes ns's reaper). It leads a session and a group of its own there.
// -ENOMEM when the number is taken or no memory or charge is left, -EBUSY
// when the task does not qualify.
KAPI [[nodiscard]] int pid_ns_attach_task(struct pid_namespace *ns, struct task_struct *task);
KAPI [[nodiscard]] int pid_ns_attach_init(struct pid_namespace *ns, struct task_struct *task);
// The end of a namespace whose init (the caller) exits: every other
// process in it is killed and reaped, then those of the caller's
// environment, and ns is left without a reaper.
KAPI void zap_pid_ns_processes(struct pid_namespace *ns);

KAPI struct pid_namespace *create_pid_namespace(int level);
// The namespace a child made with these clone flags gets, referenced; an
// error pointer on failure.
KAPI struct pid_namespace *copy_pid_ns(unsigned long flags, struct pid_namespace *old_ns);
KAPI void free_pid_ns(struct pid_namespace *ns);

KAPI void pidhash_init(void);
KAPI void pidmap_init(void);
