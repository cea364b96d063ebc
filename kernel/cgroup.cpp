// Control groups: the core. Groups arranged in hierarchies, the css sets
// that tasks with the same groups share, moving a task between groups, the
// fork and exit hooks, walking a group's tasks, release notification and
// the two proc files. The "cgroup" file system that administers it all is
// in kernel/cgroup_fs.cpp; lock order: directory inode lock, cgroup_mutex,
// then a task's lock or css_set_lock; release_list_lock nests inside
// cgroup_mutex and is taken alone.
#include "cgroup_internal.h"
#include <kavix/cpuset.h>
#include <kavix/start_kernel.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <kavix/kmod.h>
#include <kavix/workqueue.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/pid.h>
#include <kavix/ve.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/fs.h>
#include <kavix/sprintf.h>
#include <kavix/init.h>
#include <asm/page.h>

// The subsystems by id.
struct cgroup_subsys *subsys[CGROUP_SUBSYS_COUNT] = {
	[cpuset_subsys_id] = &cpuset_subsys,
	[ns_subsys_id] = &ns_subsys,
	[cpuacct_subsys_id] = &cpuacct_subsys,
};

DEFINE_MUTEX(cgroup_mutex);
DEFINE_RWLOCK(css_set_lock);
DEFINE_SPINLOCK(release_list_lock);
LIST_HEAD(release_list);
LIST_HEAD(roots);
struct cgroupfs_root rootnode;
int root_count;
int css_set_count;
int use_task_css_set_links;
int need_forkexit_callback;
struct css_set init_css_set;
struct css_set_link init_css_set_link;

static void cgroup_release_agent(struct work_struct *work);
static DECLARE_WORK(release_agent_work, cgroup_release_agent);

KAPI void cgroup_lock(void) { mutex_lock(&cgroup_mutex); }
KAPI void cgroup_unlock(void) { mutex_unlock(&cgroup_mutex); }

// ---- css sets ------------------------------------------------------------------

static inline void get_css_set(struct css_set *cg) { kref_get(&cg->ref); }

static void free_css_set_rcu(struct rcu_head *head) { kfree(container_of(head, struct css_set, rcu_head)); }

static int cgroup_releasable(const struct cgroup *cgrp)
{
	return test_bit(CGRP_RELEASABLE, &cgrp->flags) && test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
}

// The last reference goes under the write lock, so a concurrent
// find_css_set, which searches under the read lock, never takes a reference
// on a set on its way out.
static noinline void put_last_css_set(struct css_set *cg, bool taskexit)
{
	{
		WriteGuard g(&css_set_lock);
		if (!atomic_dec_and_test(&cg->ref.refcount))
			return;
		list_del(&cg->list);
		css_set_count--;
		struct list_head *pos, *n;
		list_for_each_safe(pos, n, &cg->cg_links) {
			struct css_set_link *link = list_entry(pos, struct css_set_link, cg_link_list);
			list_del(&link->cg_link_list);
			list_del(&link->cgrp_link_list);
			kfree(link);
		}
	}
	// A group whose count falls to 0 may be removed at once; its record
	// lives on until a grace period has passed.
	rcu_read_lock();
	for_each_subsys_id(i) {
		struct cgroup *cgrp = cg->subsys[i]->cgroup;
		if (atomic_dec_and_test(&cgrp->count) && test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags)) {
			if (taskexit)
				set_bit(CGRP_RELEASABLE, &cgrp->flags);
			check_for_release(cgrp);
		}
	}
	rcu_read_unlock();
	// Readers of a task's css-set pointer (the scheduler's charge, the
	// proc files) may still be looking at the set.
	call_rcu(&cg->rcu_head, free_css_set_rcu);
}

// A reference that is not the set's last, as most are, goes without the
// lock or the call.
static __always_inline void __put_css_set(struct css_set *cg, bool taskexit)
{
	if (!atomic_add_unless(&cg->ref.refcount, -1, 1))
		put_last_css_set(cg, taskexit);
}

KAPI void put_css_set(struct css_set *cg) { __put_css_set(cg, false); }
static void put_css_set_taskexit(struct css_set *cg) { __put_css_set(cg, true); }

static void free_links(struct list_head *head)
{
	struct list_head *pos, *n;
	list_for_each_safe(pos, n, head) {
		list_del(pos);
		kfree(list_entry(pos, struct css_set_link, cgrp_link_list));
	}
}

KAPI int allocate_links(int count, struct list_head *head)
{
	INIT_LIST_HEAD(head);
	for (int i = 0; i < count; i++) {
		auto *link = (struct css_set_link *)kmalloc(sizeof(struct css_set_link), GFP_KERNEL);
		if (!link) {
			free_links(head);
			return -ENOMEM;
		}
		list_add(&link->cgrp_link_list, head);
	}
	return 0;
}

KAPI void free_cg_links(struct list_head *head) { free_links(head); }

// Ties the set to the group through one of the prepared records.
KAPI void link_css_set(struct list_head *tmp_links, struct css_set *cg, struct cgroup *cgrp)
{
	BUG_ON(list_empty(tmp_links));
	auto *link = list_first_entry(tmp_links, struct css_set_link, cgrp_link_list);
	link->cg = cg;
	list_move(&link->cgrp_link_list, &cgrp->css_sets);
	list_add(&link->cg_link_list, &cg->cg_links);
}

// The set for a task of oldcg moving into cgrp, with one reference for the
// caller; null without memory. Called with cgroup_mutex held, so no other
// set is made meanwhile.
static struct css_set *find_css_set(struct css_set *oldcg, struct cgroup *cgrp)
{
	struct cgroup_subsys_state *wanted[CGROUP_SUBSYS_COUNT];
	struct cgroupfs_root *root = cgrp->root;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		wanted[i] = (root->subsys_bits & (1UL << i)) ? cgrp->subsys[i] : oldcg->subsys[i];

	{
		ReadGuard g(&css_set_lock);
		struct css_set *cg = &init_css_set;
		do {
			if (!memcmp(wanted, cg->subsys, sizeof(wanted))) {
				get_css_set(cg);
				return cg;
			}
			cg = list_entry(cg->list.next, struct css_set, list);
		} while (cg != &init_css_set);
	}

	auto *res = (struct css_set *)kzalloc(sizeof(struct css_set), GFP_KERNEL);
	if (!res)
		return nullptr;
	struct list_head tmp_links;
	if (allocate_links(root_count, &tmp_links) < 0) {
		kfree(res);
		return nullptr;
	}
	kref_init(&res->ref);
	INIT_LIST_HEAD(&res->list);
	INIT_LIST_HEAD(&res->tasks);
	INIT_LIST_HEAD(&res->cg_links);
	memcpy(res->subsys, wanted, sizeof(wanted));

	{
		WriteGuard g(&css_set_lock);
		for_each_subsys_id(i) {
			struct cgroup_subsys *ss = subsys[i];
			struct cgroup *c = res->subsys[i]->cgroup;
			atomic_inc(&c->count);
			// One record per hierarchy: through the head of its list.
			if (ss->root->subsys_list.next == &ss->sibling)
				link_css_set(&tmp_links, res, c);
		}
		if (list_empty(&rootnode.subsys_list))
			link_css_set(&tmp_links, res, &rootnode.top_cgroup);
		list_add(&res->list, &init_css_set.list);
		css_set_count++;
	}
	free_links(&tmp_links);
	return res;
}

// ---- release notification ------------------------------------------------------

KAPI bool cgroup_has_css_refs(const struct cgroup *cgrp)
{
	for_each_subsys_id(i) {
		const struct cgroup_subsys_state *css = cgrp->subsys[i];
		// Subsystems not bound here have no state in this group.
		if (css && atomic_read(&css->refcnt))
			return true;
	}
	return false;
}

KAPI void check_for_release(struct cgroup *cgrp)
{
	if (!cgroup_releasable(cgrp) || atomic_read(&cgrp->count) || !list_empty(&cgrp->children) ||
	    cgroup_has_css_refs(cgrp))
		return;
	bool need_schedule = false;
	{
		SpinGuard g(&release_list_lock);
		if (!test_bit(CGRP_REMOVED, &cgrp->flags) && list_empty(&cgrp->release_list)) {
			list_add(&cgrp->release_list, &release_list);
			need_schedule = true;
		}
	}
	if (need_schedule)
		schedule_work(&release_agent_work);
}

KAPI void __css_put(struct cgroup_subsys_state *css)
{
	struct cgroup *cgrp = css->cgroup;
	rcu_read_lock();
	if (atomic_dec_and_test(&css->refcnt) && test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags)) {
		set_bit(CGRP_RELEASABLE, &cgrp->flags);
		check_for_release(cgrp);
	}
	rcu_read_unlock();
}

static void cgroup_release_agent(struct work_struct *)
{
	MutexGuard g(&cgroup_mutex);
	for (;;) {
		struct cgroup *cgrp;
		{
			SpinGuard lg(&release_list_lock);
			if (list_empty(&release_list))
				break;
			cgrp = list_first_entry(&release_list, struct cgroup, release_list);
			list_del_init(&cgrp->release_list);
		}
		char *pathbuf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!pathbuf)
			continue;
		if (cgroup_path(cgrp, pathbuf, PAGE_SIZE) < 0 || !cgrp->root->release_agent_path[0]) {
			kfree(pathbuf);
			continue;
		}
		char *agent = kstrdup(cgrp->root->release_agent_path, GFP_KERNEL);
		if (!agent) {
			kfree(pathbuf);
			continue;
		}
		char *argv[] = {agent, pathbuf, nullptr};
		char *envp[] = {(char *)"HOME=/", (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};
		// The agent may itself write to control files: run it without
		// the mutex, waiting only until it has started.
		mutex_unlock(&cgroup_mutex);
		(void)call_usermodehelper(agent, argv, envp, UMH_WAIT_EXEC);
		kfree(agent);
		kfree(pathbuf);
		mutex_lock(&cgroup_mutex);
	}
}

// ---- paths and walks -------------------------------------------------------------

KAPI int cgroup_path(const struct cgroup *cgrp, char *buf, int buflen)
{
	if (buflen < 2)
		return -ENAMETOOLONG;
	// The dummy hierarchy's top group has no directory.
	if (!cgrp->dentry) {
		strcpy(buf, "/");
		return 0;
	}
	char *start = buf + buflen - 1;
	*start = '\0';
	for (; cgrp->parent; cgrp = cgrp->parent) {
		int len = cgrp->dentry->d_name.len;
		start -= len;
		if (start < buf)
			return -ENAMETOOLONG;
		memcpy(start, cgrp->dentry->d_name.name, len);
		if (!cgrp->parent->parent)
			break;
		if (--start < buf)
			return -ENAMETOOLONG;
		*start = '/';
	}
	if (--start < buf)
		return -ENAMETOOLONG;
	*start = '/';
	memmove(buf, start, buf + buflen - start);
	return 0;
}

KAPI int cgroup_task_count(struct cgroup *cgrp)
{
	int count = 0;
	ReadGuard g(&css_set_lock);
	for (struct css_set_link *link : list_range<struct css_set_link, &css_set_link::cgrp_link_list>(&cgrp->css_sets))
		count += atomic_read(&link->cg->ref.refcount);
	return count;
}

// Links every thread into its set's task list; from then on fork and exit
// keep the lists current.
static void cgroup_enable_task_cg_lists(void)
{
	WriteGuard g(&css_set_lock);
	use_task_css_set_links = 1;
	// Pairs with cgroup_exit: a task that has not seen the flag yet is
	// seen exiting here, and is left out.
	smp_mb();
	ReadGuard tg(&tasklist_lock);
	struct task_struct *leader = &init_task;
	do {
		struct task_struct *t = leader;
		do {
			if (!(t->flags & PF_EXITING) && list_empty(&t->cg_list))
				list_add(&t->cg_list, &t->cgroups->tasks);
			t = next_thread(t);
		} while (t != leader);
		leader = list_entry(leader->tasks.next, struct task_struct, tasks);
	} while (leader != &init_task);
}

// Steps to the next link whose set has tasks; the end leaves cg_link null.
static void cgroup_advance_iter(struct cgroup *cgrp, struct cgroup_iter *it)
{
	struct list_head *l = it->cg_link;
	for (;;) {
		l = l->next;
		if (l == &cgrp->css_sets) {
			it->cg_link = nullptr;
			return;
		}
		struct css_set *cg = list_entry(l, struct css_set_link, cgrp_link_list)->cg;
		if (!list_empty(&cg->tasks)) {
			it->cg_link = l;
			it->task = cg->tasks.next;
			return;
		}
	}
}

KAPI void cgroup_iter_start(struct cgroup *cgrp, struct cgroup_iter *it) __acquires_shared(css_set_lock)
{
	if (!use_task_css_set_links)
		cgroup_enable_task_cg_lists();
	read_lock(&css_set_lock);
	it->cg_link = &cgrp->css_sets;
	cgroup_advance_iter(cgrp, it);
}

KAPI struct task_struct *cgroup_iter_next(struct cgroup *cgrp, struct cgroup_iter *it)
{
	if (!it->cg_link)
		return nullptr;
	struct task_struct *res = list_entry(it->task, struct task_struct, cg_list);
	struct list_head *l = it->task->next;
	struct css_set_link *link = list_entry(it->cg_link, struct css_set_link, cgrp_link_list);
	if (l == &link->cg->tasks)
		cgroup_advance_iter(cgrp, it);
	else
		it->task = l;
	return res;
}

KAPI void cgroup_iter_end(struct cgroup *, struct cgroup_iter *) __releases_shared(css_set_lock)
{
	read_unlock(&css_set_lock);
}

// ---- fork and exit ---------------------------------------------------------------

KAPI void cgroup_fork(struct task_struct *child)
{
	struct task_struct *const parent = current; // read once, not after each lock step
	task_lock(parent);
	struct css_set *cg = parent->cgroups;
	child->cgroups = cg;
	get_css_set(cg);
	task_unlock(parent);
	INIT_LIST_HEAD(&child->cg_list);
}

KAPI void cgroup_fork_callbacks(struct task_struct *child)
{
	if (!need_forkexit_callback)
		return;
	for_each_subsys_id(i) {
		if (subsys[i]->fork)
			subsys[i]->fork(subsys[i], child);
	}
}

KAPI void cgroup_post_fork(struct task_struct *child)
{
	if (!use_task_css_set_links)
		return;
	WriteGuard g(&css_set_lock);
	if (list_empty(&child->cg_list))
		list_add(&child->cg_list, &child->cgroups->tasks);
}

KAPI void cgroup_exit(struct task_struct *tsk, int run_callbacks)
{
	if (run_callbacks && need_forkexit_callback) {
		for_each_subsys_id(i) {
			if (subsys[i]->exit)
				subsys[i]->exit(subsys[i], tsk);
		}
	}
	// A first walk of a group's tasks may be linking this task at this
	// very moment, so once walks are in use the test needs the lock; the
	// walk leaves out tasks already exiting, which covers a walk that
	// starts after the flag was read here.
	if (use_task_css_set_links) {
		WriteGuard g(&css_set_lock);
		if (!list_empty(&tsk->cg_list))
			list_del_init(&tsk->cg_list);
	}
	// Nobody moves an exiting task: a move tests PF_EXITING under the task
	// lock, which the exit took (for its files) after setting the flag, and
	// a record that creation gives up was never seen. So the set is read
	// without the lock, and a task already in the root set, as most are,
	// needs no store.
	struct css_set *cg = tsk->cgroups;
	if (cg != &init_css_set) {
		task_lock(tsk);
		tsk->cgroups = &init_css_set;
		task_unlock(tsk);
	}
	if (cg)
		put_css_set_taskexit(cg);
}

// ---- moving tasks ----------------------------------------------------------------

// The task's group in the hierarchy of cgrp.
KAPI struct cgroup *task_cgroup_in(struct task_struct *task, const struct cgroupfs_root *root)
{
	if (list_empty(&root->subsys_list))
		return (struct cgroup *)&root->top_cgroup;
	auto *ss = list_first_entry(&root->subsys_list, struct cgroup_subsys, sibling);
	return task_cgroup(task, ss->subsys_id);
}

KAPI int attach_task(struct cgroup *cgrp, struct task_struct *tsk)
{
	struct cgroupfs_root *root = cgrp->root;
	struct cgroup *oldcgrp = task_cgroup_in(tsk, root);
	if (cgrp == oldcgrp)
		return 0;
	for (struct cgroup_subsys *ss : list_range<struct cgroup_subsys, &cgroup_subsys::sibling>(&root->subsys_list)) {
		if (ss->can_attach) {
			int retval = ss->can_attach(ss, cgrp, tsk);
			if (retval)
				return retval;
		}
	}

	task_lock(tsk);
	struct css_set *cg = tsk->cgroups;
	get_css_set(cg);
	task_unlock(tsk);
	struct css_set *newcg = find_css_set(cg, cgrp);
	put_css_set(cg);
	if (!newcg)
		return -ENOMEM;

	task_lock(tsk);
	if (tsk->flags & PF_EXITING) {
		task_unlock(tsk);
		put_css_set(newcg);
		return -ESRCH;
	}
	cg = tsk->cgroups;
	rcu_assign_pointer(tsk->cgroups, newcg);
	task_unlock(tsk);

	{
		WriteGuard g(&css_set_lock);
		if (!list_empty(&tsk->cg_list))
			list_move(&tsk->cg_list, &newcg->tasks);
	}

	for (struct cgroup_subsys *ss : list_range<struct cgroup_subsys, &cgroup_subsys::sibling>(&root->subsys_list)) {
		if (ss->attach)
			ss->attach(ss, cgrp, oldcgrp, tsk);
	}
	set_bit(CGRP_RELEASABLE, &oldcgrp->flags);
	synchronize_rcu();
	put_css_set(cg);
	return 0;
}

KAPI int attach_task_by_pid(struct cgroup *cgrp, char *pidbuf)
{
	int pid;
	if (sscanf(pidbuf, "%d", &pid) != 1)
		return -EIO;
	struct task_struct *tsk;
	if (pid) {
		{
			// By the number the writer sees; a container moves only its
			// own tasks.
			ReadGuard g(&tasklist_lock);
			tsk = find_task_by_vpid(pid);
			struct ve_struct *env = get_exec_env();
			if (!tsk || (tsk->flags & PF_EXITING) ||
			    (!ve_is_super(env) && tsk->ve_task_info.owner_env != env))
				return -ESRCH;
			get_task_struct(tsk);
		}
		if (current->euid && current->euid != tsk->uid && current->euid != tsk->suid) {
			put_task_struct(tsk);
			return -EACCES;
		}
	} else {
		tsk = current;
		get_task_struct(tsk);
	}
	int ret = attach_task(cgrp, tsk);
	put_task_struct(tsk);
	return ret;
}

KAPI int cgroup_is_descendant(const struct cgroup *cgrp)
{
	if (cgrp == &rootnode.top_cgroup)
		return 1;
	const struct cgroup *target = task_cgroup_in(current, cgrp->root);
	while (cgrp != target && cgrp != cgrp->top_cgroup)
		cgrp = cgrp->parent;
	return cgrp == target;
}

KAPI int cgroup_clone(struct task_struct *tsk, struct cgroup_subsys *ss)
{
	char nodename[32];
	for (;;) {
		struct cgroupfs_root *root;
		struct cgroup *parent;
		struct css_set *cg;
		{
			MutexGuard g(&cgroup_mutex);
			root = ss->root;
			if (root == &rootnode)
				return 0;
			task_lock(tsk);
			parent = task_cgroup(tsk, ss->subsys_id);
			snprintf(nodename, sizeof(nodename), "node_%d", tsk->pid);
			cg = tsk->cgroups;
			get_css_set(cg);
			task_unlock(tsk);
			atomic_inc(&root->sb->s_active);
		}

		struct inode *inode = parent->dentry->d_inode;
		mutex_lock(&inode->i_mutex);
		struct dentry *dentry = lookup_one_len(nodename, parent->dentry, strlen(nodename));
		int ret;
		if (IS_ERR(dentry)) {
			printk(KERN_INFO "cgroup: Couldn't allocate dentry for %s: %ld\n", nodename, PTR_ERR(dentry));
			ret = (int)PTR_ERR(dentry);
			goto out_release;
		}
		ret = vfs_mkdir(inode, dentry, S_IFDIR | 0755);
		{
			struct cgroup *child = (struct cgroup *)dentry->d_fsdata;
			dput(dentry);
			if (ret) {
				printk(KERN_INFO "Failed to create cgroup %s: %d\n", nodename, ret);
				goto out_release;
			}
			if (!child) {
				printk(KERN_INFO "Couldn't find new cgroup %s\n", nodename);
				ret = -ENOMEM;
				goto out_release;
			}
			mutex_lock(&cgroup_mutex);
			if (ss->root != root || parent != task_cgroup(tsk, ss->subsys_id)) {
				mutex_unlock(&cgroup_mutex);
				mutex_unlock(&inode->i_mutex);
				put_css_set(cg);
				deactivate_super(root->sb);
				printk(KERN_INFO "Race in cgroup_clone() - leaking cgroup %s\n", nodename);
				continue;
			}
			for_each_subsys_id(i) {
				if (child->subsys[i] && subsys[i]->post_clone)
					subsys[i]->post_clone(subsys[i], child);
			}
			ret = attach_task(child, tsk);
			mutex_unlock(&cgroup_mutex);
		}
	out_release:
		mutex_unlock(&inode->i_mutex);
		mutex_lock(&cgroup_mutex);
		put_css_set(cg);
		mutex_unlock(&cgroup_mutex);
		deactivate_super(root->sb);
		return ret;
	}
}

// ---- proc files ------------------------------------------------------------------

static int proc_cgroup_show(struct seq_file *m, void *)
{
	auto *pid = (struct pid *)m->private_;
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	int retval = 0;
	struct task_struct *tsk;
	rcu_read_lock();
	tsk = pid_task(pid, PIDTYPE_PID);
	if (tsk)
		get_task_struct(tsk);
	rcu_read_unlock();
	if (!tsk) {
		kfree(buf);
		return -ESRCH;
	}
	{
		MutexGuard g(&cgroup_mutex);
		for (struct cgroupfs_root *root : list_range<struct cgroupfs_root, &cgroupfs_root::root_list>(&roots)) {
			if (!root->actual_subsys_bits)
				continue;
			int count = 0;
			for (struct cgroup_subsys *ss :
			     list_range<struct cgroup_subsys, &cgroup_subsys::sibling>(&root->subsys_list))
				seq_printf(m, "%s%s", count++ ? "," : "", ss->name);
			seq_putc(m, ':');
			struct cgroup *cgrp;
			{
				rcu_read_lock();
				cgrp = task_cgroup_in(tsk, root);
				rcu_read_unlock();
			}
			retval = cgroup_path(cgrp, buf, PAGE_SIZE);
			if (retval < 0)
				break;
			seq_puts(m, buf);
			seq_putc(m, '\n');
		}
	}
	put_task_struct(tsk);
	kfree(buf);
	return retval;
}

static int cgroup_open(struct inode *inode, struct file *file)
{
	return single_open(file, proc_cgroup_show, PROC_I(inode)->pid);
}

const struct file_operations proc_cgroup_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cgroup_open,
	.release = single_release,
};

static int proc_cgroupstats_show(struct seq_file *m, void *)
{
	seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\n");
	MutexGuard g(&cgroup_mutex);
	for_each_subsys_id(i) {
		struct cgroup_subsys *ss = subsys[i];
		seq_printf(m, "%s\t%lu\t%d\n", ss->name, ss->root->subsys_bits, ss->root->number_of_cgroups);
	}
	return 0;
}

static int cgroupstats_open(struct inode *, struct file *file) { return single_open(file, proc_cgroupstats_show, nullptr); }

const struct file_operations proc_cgroupstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cgroupstats_open,
	.release = single_release,
};

// ---- boot ------------------------------------------------------------------------

KAPI void init_cgroup_housekeeping(struct cgroup *cgrp)
{
	INIT_LIST_HEAD(&cgrp->sibling);
	INIT_LIST_HEAD(&cgrp->children);
	INIT_LIST_HEAD(&cgrp->css_sets);
	INIT_LIST_HEAD(&cgrp->release_list);
}

KAPI void init_cgroup_root(struct cgroupfs_root *root)
{
	struct cgroup *cgrp = &root->top_cgroup;
	INIT_LIST_HEAD(&root->subsys_list);
	INIT_LIST_HEAD(&root->root_list);
	root->number_of_cgroups = 1;
	cgrp->root = root;
	cgrp->top_cgroup = cgrp;
	init_cgroup_housekeeping(cgrp);
}

KAPI void init_cgroup_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss, struct cgroup *cgrp)
{
	css->cgroup = cgrp;
	atomic_set(&css->refcnt, 0);
	css->flags = 0;
	if (cgrp == &rootnode.top_cgroup)
		set_bit(CSS_ROOT, &css->flags);
	BUG_ON(cgrp->subsys[ss->subsys_id]);
	cgrp->subsys[ss->subsys_id] = css;
}

static void __init cgroup_init_subsys(struct cgroup_subsys *ss)
{
	printk(KERN_INFO "Initializing cgroup subsys %s\n", ss->name);
	list_add(&ss->sibling, &rootnode.subsys_list);
	ss->root = &rootnode;
	struct cgroup_subsys_state *css = ss->create(ss, &rootnode.top_cgroup);
	BUG_ON(IS_ERR(css));
	init_cgroup_css(css, ss, &rootnode.top_cgroup);
	{
		WriteGuard g(&css_set_lock);
		struct css_set *cg = &init_css_set;
		do {
			cg->subsys[ss->subsys_id] = css;
			cg = list_entry(cg->list.next, struct css_set, list);
		} while (cg != &init_css_set);
	}
	if (ss->fork) {
		ReadGuard g(&tasklist_lock);
		struct task_struct *leader = &init_task;
		do {
			struct task_struct *t = leader;
			do {
				ss->fork(ss, t);
				t = next_thread(t);
			} while (t != leader);
			leader = list_entry(leader->tasks.next, struct task_struct, tasks);
		} while (leader != &init_task);
	}
	need_forkexit_callback |= ss->fork || ss->exit;
	ss->active = 1;
}

KAPI void __init cgroup_init_early(void)
{
	kref_init(&init_css_set.ref);
	kref_get(&init_css_set.ref);
	INIT_LIST_HEAD(&init_css_set.list);
	INIT_LIST_HEAD(&init_css_set.cg_links);
	INIT_LIST_HEAD(&init_css_set.tasks);
	css_set_count = 1;
	init_cgroup_root(&rootnode);
	list_add(&rootnode.root_list, &roots);
	root_count = 1;
	init_task.cgroups = &init_css_set;
	INIT_LIST_HEAD(&init_task.cg_list);

	init_css_set_link.cg = &init_css_set;
	list_add(&init_css_set_link.cgrp_link_list, &rootnode.top_cgroup.css_sets);
	list_add(&init_css_set_link.cg_link_list, &init_css_set.cg_links);

	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys *ss = subsys[i];
		if (!ss)
			continue;
		if (!ss->name || strlen(ss->name) > MAX_CGROUP_TYPE_NAMELEN || !ss->create || !ss->destroy ||
		    ss->subsys_id != i) {
			printk(KERN_ERR "cgroup: Subsys %s id == %d\n", ss->name ? ss->name : "(null)", ss->subsys_id);
			BUG();
		}
		if (ss->early_init)
			cgroup_init_subsys(ss);
	}
}

KAPI int __init cgroup_init(void)
{
	int err = bdi_init(&cgroup_backing_dev_info);
	if (err)
		return err;
	for_each_subsys_id(i) {
		if (!subsys[i]->early_init)
			cgroup_init_subsys(subsys[i]);
	}
	err = register_filesystem(&cgroup_fs_type);
	if (err < 0) {
		bdi_destroy(&cgroup_backing_dev_info);
		return err;
	}
	if (struct proc_dir_entry *entry = create_proc_entry("cgroups", 0, nullptr))
		entry->proc_fops = &proc_cgroupstats_operations;
	return 0;
}
