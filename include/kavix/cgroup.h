// Control groups: hierarchies of named task groups, the per-group state of
// the subsystems bound to each hierarchy, the css sets that tasks share, and
// the "cgroup" file system through which user space administers them.
// Changes of groups, hierarchies and memberships serialise on cgroup_mutex;
// css_set_lock guards the css-set list, link lists and task lists; a task's
// css-set pointer is replaced under its task lock and read under RCU.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/kref.h>
#include <kavix/rcupdate.h>
#include <kavix/spinlock.h>
#include <kavix/mutex.h>
#include <kavix/sched.h>
#include <asm/atomic.h>

struct task_struct;
struct inode;
struct file;
struct dentry;
struct super_block;
struct seq_file;

// The subsystems, by fixed id.
enum cgroup_subsys_id {
	cpuset_subsys_id = 0,
	ns_subsys_id = 1,
	cpuacct_subsys_id = 2,
	CGROUP_SUBSYS_COUNT
};

#define MAX_CGROUP_TYPE_NAMELEN 32
#define MAX_CFTYPE_NAME 64
#define CGROUP_SUPER_MAGIC 0x27E0EB

// cgroup_subsys_state flags.
#define CSS_ROOT 0 // the state of a top group of the dummy hierarchy

// cgroup flags.
#define CGRP_REMOVED 0
#define CGRP_RELEASABLE 1
#define CGRP_NOTIFY_ON_RELEASE 2

// cgroupfs_root flags.
#define ROOT_NOPREFIX 0

struct cgroup;
struct cgroupfs_root;
struct cgroup_subsys;

// The first member of each subsystem's own per-group record.
struct cgroup_subsys_state {
	struct cgroup *cgroup;
	atomic_t refcnt; // pins by other code, dropped with __css_put
	unsigned long flags;
};

// One per directory of a hierarchy.
struct cgroup {
	unsigned long flags;
	atomic_t count; // (css set, subsystem) pairs that refer to this group
	struct list_head sibling; // in the parent's children
	struct list_head children;
	struct cgroup *parent; // null for a top group
	struct dentry *dentry;
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT]; // null where not bound here
	struct cgroupfs_root *root;
	struct cgroup *top_cgroup;
	struct list_head css_sets;     // css_set_link.cgrp_link_list, under css_set_lock
	struct list_head release_list; // in release_list, under release_list_lock
	struct rcu_head rcu_head;      // the grace period before the record is freed
};

// Tasks that share the same group in every hierarchy share one css set.
struct css_set {
	struct kref ref; // one per task pointing at it, plus transient holders
	struct list_head list;     // in init_css_set.list, under css_set_lock
	struct list_head tasks;    // task_struct.cg_list, once iteration is enabled
	struct list_head cg_links; // css_set_link.cg_link_list, one per hierarchy
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	struct rcu_head rcu_head; // readers of a task's pointer may still hold it
};

// Ties a css set to its group in one hierarchy.
struct css_set_link {
	struct list_head cgrp_link_list; // in cgroup.css_sets
	struct list_head cg_link_list;   // in css_set.cg_links
	struct css_set *cg;
};

// One per mounted hierarchy, plus the dummy rootnode.
struct cgroupfs_root {
	struct super_block *sb;
	unsigned long subsys_bits;        // requested
	unsigned long actual_subsys_bits; // bound
	struct list_head subsys_list;     // cgroup_subsys.sibling
	struct cgroup top_cgroup;
	int number_of_cgroups; // the top group included
	struct list_head root_list; // in roots
	unsigned long flags;
	char release_agent_path[4096];
};

struct cgroup_subsys {
	struct cgroup_subsys_state *(*create)(struct cgroup_subsys *ss, struct cgroup *cgrp);
	void (*destroy)(struct cgroup_subsys *ss, struct cgroup *cgrp);
	int (*can_attach)(struct cgroup_subsys *ss, struct cgroup *cgrp, struct task_struct *task);
	void (*attach)(struct cgroup_subsys *ss, struct cgroup *cgrp, struct cgroup *old_cgrp, struct task_struct *task);
	void (*fork)(struct cgroup_subsys *ss, struct task_struct *task);
	void (*exit)(struct cgroup_subsys *ss, struct task_struct *task);
	int (*populate)(struct cgroup_subsys *ss, struct cgroup *cgrp);
	void (*post_clone)(struct cgroup_subsys *ss, struct cgroup *cgrp);
	void (*bind)(struct cgroup_subsys *ss, struct cgroup *root);
	int subsys_id;
	int active;
	int early_init;
	const char *name;
	struct cgroupfs_root *root; // rootnode while unbound; read under RCU
	struct list_head sibling;   // in root->subsys_list
	void *private_;
};

// A control file: the generic ones and those a subsystem's populate adds.
struct cgroup_file_type {
	char name[MAX_CFTYPE_NAME];
	int private_; // the file kind
	int (*open)(struct inode *inode, struct file *file);
	ssize_t (*read)(struct cgroup *cgrp, struct cgroup_file_type *cft, struct file *file, char *buf, size_t nbytes,
			loff_t *ppos);
	u64 (*read_uint)(struct cgroup *cgrp, struct cgroup_file_type *cft);
	ssize_t (*write)(struct cgroup *cgrp, struct cgroup_file_type *cft, struct file *file, const char *buf,
			 size_t nbytes, loff_t *ppos);
	int (*write_uint)(struct cgroup *cgrp, struct cgroup_file_type *cft, u64 val);
	int (*release)(struct inode *inode, struct file *file);
};

// A write of at most max_bytes to a control file: copies it in with a
// terminating NUL and calls apply under cgroup_mutex unless the group is
// being removed (-ENODEV). Longer writes are -E2BIG. Returns apply's error
// or nbytes.
KAPI ssize_t cgroup_write_string(struct cgroup *cgrp, struct cgroup_file_type *cft, const char *userbuf,
				 size_t nbytes, size_t max_bytes,
				 int (*apply)(struct cgroup *cgrp, struct cgroup_file_type *cft, char *buf, size_t nbytes));

// Walks the tasks of a group; css_set_lock is held for reading from start to end.
struct cgroup_iter {
	struct list_head *cg_link;
	struct list_head *task;
};

KAPI struct cgroup_subsys *subsys[CGROUP_SUBSYS_COUNT];
KAPI struct cgroup_subsys cpuacct_subsys;
KAPI struct cgroupfs_root rootnode;
KAPI struct css_set init_css_set;
KAPI struct css_set_link init_css_set_link;
KAPI struct mutex cgroup_mutex;
KAPI rwlock_t css_set_lock;
KAPI spinlock_t release_list_lock;
KAPI struct list_head release_list;
KAPI struct list_head roots;
KAPI int root_count;
KAPI int css_set_count;
KAPI int use_task_css_set_links;
KAPI int need_forkexit_callback;
KAPI const struct super_operations cgroup_ops;
KAPI const struct file_operations proc_cgroup_operations;
KAPI const struct file_operations proc_cgroupstats_operations;

KAPI void cgroup_init_early(void);
KAPI int cgroup_init(void);

KAPI void cgroup_lock(void);
KAPI void cgroup_unlock(void);
KAPI [[nodiscard]] int cgroup_path(const struct cgroup *cgrp, char *buf, int buflen);
KAPI int cgroup_task_count(struct cgroup *cgrp);
// Adds the tasks of the group a directory of a cgroup file system names
// to stats by state; -EINVAL for any other entry.
struct cgroupstats;
struct dentry;
KAPI [[nodiscard]] int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry);
KAPI void cgroup_iter_start(struct cgroup *cgrp, struct cgroup_iter *it) __acquires_shared(css_set_lock);
KAPI struct task_struct *cgroup_iter_next(struct cgroup *cgrp, struct cgroup_iter *it);
KAPI void cgroup_iter_end(struct cgroup *cgrp, struct cgroup_iter *it) __releases_shared(css_set_lock);
KAPI void cgroup_fork(struct task_struct *child);
KAPI void cgroup_fork_callbacks(struct task_struct *child);
KAPI void cgroup_post_fork(struct task_struct *child);
KAPI void cgroup_exit(struct task_struct *tsk, int run_callbacks);
KAPI [[nodiscard]] int attach_task(struct cgroup *cgrp, struct task_struct *tsk);
KAPI [[nodiscard]] int attach_task_by_pid(struct cgroup *cgrp, char *pidbuf);
KAPI [[nodiscard]] int cgroup_clone(struct task_struct *tsk, struct cgroup_subsys *ss);
KAPI int cgroup_is_descendant(const struct cgroup *cgrp);
KAPI void __css_put(struct cgroup_subsys_state *css);
KAPI [[nodiscard]] int cgroup_add_file(struct cgroup *cgrp, struct cgroup_subsys *ss,
				       const struct cgroup_file_type *cft);
KAPI [[nodiscard]] int cgroup_add_files(struct cgroup *cgrp, struct cgroup_subsys *ss,
					const struct cgroup_file_type cft[], int count);

// A task's state of a subsystem; the caller holds the RCU read side, the
// task's lock or cgroup_mutex.
static inline struct cgroup_subsys_state *task_subsys_state(struct task_struct *task, int subsys_id)
{
	return rcu_dereference(task->cgroups)->subsys[subsys_id];
}
// A task's group in the hierarchy that carries the subsystem.
static inline struct cgroup *task_cgroup(struct task_struct *task, int subsys_id)
{
	return task_subsys_state(task, subsys_id)->cgroup;
}

// The CPU-accounting subsystem.
KAPI struct cgroup_subsys_state *cpuacct_create(struct cgroup_subsys *ss, struct cgroup *cgrp);
KAPI void cpuacct_destroy(struct cgroup_subsys *ss, struct cgroup *cgrp);
KAPI int cpuacct_populate(struct cgroup_subsys *ss, struct cgroup *cgrp);
KAPI u64 cpuusage_read(struct cgroup *cgrp, struct cgroup_file_type *cft);
KAPI void cpuacct_charge(struct task_struct *task, u64 cputime);

// The scheduler's charge paths test this before calling cpuacct_charge, so
// they pay one load and compare while no mounted hierarchy carries cpuacct.
static inline bool cpuacct_bound(void) { return __builtin_expect(cpuacct_charging, 0); }

