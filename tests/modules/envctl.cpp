// A small container-control module for the tests (envctl.h has the
// commands): it makes environments from the kernel's exported pieces, moves
// tasks into them, runs the clean-up thread that stops an environment once
// its last task is released, and frees the record with its last reference.
// An environment holds a reference on the module while it exists.
#include "envctl.h"
#include <qzdev/qzioctl.h>
#include <kavix/module.h>
#include <kavix/init.h>
#include <kavix/capability.h>
#include <kavix/beancounter.h>
#include <kavix/devperms.h>
#include <kavix/syscalls.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/nsproxy.h>
#include <kavix/pid_namespace.h>
#include <kavix/fairsched.h>
#include <kavix/fs_struct.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/shmem_fs.h>
#include <kavix/kthread.h>
#include <kavix/pty.h>
#include <kavix/devpts.h>
#include <net/tcp_conn.h>
#include <net/ip_fib.h>
#include <kavix/ktime.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

namespace {

struct env {
	struct ve_struct ve;
	struct proc_dir_entry proc_root;
	struct file_system_type *proc_fstype; // the environment's own proc
	struct file_system_type *tmpfs_fstype; // its own tmpfs
	struct user_beancounter *ub;           // referenced
	struct nsproxy *ns;                    // made for it, referenced
	// The environment's kernel log (the page comes at first use).
	wait_queue_head_t log_wait;
	unsigned long log_start, log_end, logged_chars;
};

struct env *env_of(struct ve_struct *ve) { return container_of(ve, struct env, ve); }

// Never in an environment: loading modules and the container controls.
constexpr u32 ENV_CAP_DROP = CAP_TO_MASK(CAP_SYS_MODULE) | CAP_TO_MASK(CAP_SETVEID);

DEFINE_MUTEX(env_mutex); // creation against creation and entry
struct task_struct *cleanup_task;
// Records whose last reference went while their pty drivers were still live.
LIST_HEAD(env_freeing);
DEFINE_SPINLOCK(env_freeing_lock);

// A running environment with this id, its task count raised for the
// caller about to join it; null for none or one that is stopping.
struct ve_struct *find_and_join(u32 veid)
{
	SpinIrqGuard guard(&ve_list_lock);
	for (struct ve_struct *ve : list_range<struct ve_struct, &ve_struct::ve_list>(&ve_list_head))
		if (ve->veid == veid)
			return atomic_add_unless(&ve->pcounter, 1, 0) ? ve : nullptr;
	return nullptr;
}

bool veid_taken(u32 veid)
{
	SpinIrqGuard guard(&ve_list_lock);
	for (struct ve_struct *ve : list_range<struct ve_struct, &ve_struct::ve_list>(&ve_list_head))
		if (ve->veid == veid)
			return true;
	return false;
}

// Woken when a stop has given up its id.
DECLARE_WAIT_QUEUE_HEAD(env_stopped);

// An environment whose last task has gone keeps its id until the clean-up
// thread has stopped it. A listed environment's count is 0 only then: it is
// set before the environment is listed.
bool veid_stopping(u32 veid)
{
	SpinIrqGuard guard(&ve_list_lock);
	for (struct ve_struct *ve : list_range<struct ve_struct, &ve_struct::ve_list>(&ve_list_head))
		if (ve->veid == veid)
			return !atomic_read(&ve->pcounter);
	return false;
}

// The caller becomes a task of ve, whose task count already counts it.
void move_in(struct ve_struct *ve)
{
	struct task_struct *tsk = current;
	struct ve_struct *old = tsk->ve_task_info.owner_env;
	ve_sched_attach(ve);
	get_ve(ve);
	{
		WriteIrqSaveGuard guard(&tasklist_lock);
		list_move_tail(&tsk->ve_task_info.vetask_list, &ve->vetask_lh);
		tsk->ve_task_info.owner_env = ve;
		tsk->ve_task_info.exec_env = ve;
	}
	tsk->cap_effective &= ve->ve_cap_bset;
	tsk->cap_inheritable &= ve->ve_cap_bset;
	tsk->cap_permitted &= ve->ve_cap_bset;
	// The host's count never reaches 0, but a caller holding the device
	// opened on the host may leave an environment it was the last task of.
	if (atomic_dec_and_test(&old->pcounter))
		ve_cleanup_schedule(old);
	put_ve(old);
}

void env_release(struct ve_struct *ve)
{
	struct env *e = env_of(ve);
	put_beancounter(e->ub);
	free_page((unsigned long)ve->log_buf);
	kfree(ve->cpu_stats);
	kfree(e);
	module_put(THIS_MODULE);
}

// What may go with the record's last reference, from any context. Pty
// drivers kept by a pair open across the stop go in the clean-up thread:
// taking them off the driver list sleeps.
void env_free(struct ve_struct *ve)
{
	if (!ve->ptm_driver) {
		env_release(ve);
		return;
	}
	{
		SpinIrqSaveGuard guard(&env_freeing_lock);
		list_add_tail(&ve->cleanup_list, &env_freeing);
	}
	wake_up_process(cleanup_task);
}

// The stop, in the clean-up thread once the last task is released.
void env_stop(struct ve_struct *ve)
{
	struct env *e = env_of(ve);
	// Its processes are gone, but their connections may linger as
	// orphans retransmitting for minutes: reset and finish them now.
	tcp_v4_kill_ve_sockets(ve);
	fini_ve_route(ve);
	// A pair still open (a master passed to the host) keeps the drivers,
	// and they the record, until it closes.
	(void)fini_ve_pty(ve);
	fini_ve_devpts(ve);
	ve_hook_iterate_fini(VE_SS_CHAIN, ve);
	clean_device_perms_ve(ve->veid);
	// A task that left for another environment may still be on the
	// node: it goes with that task.
	fairsched_retire(ve->veid, ve);
	unregister_ve_fs_type(e->proc_fstype, nullptr);
	unregister_ve_fs_type(e->tmpfs_fstype, ve->shmem_mount);
	ve->shmem_mount = nullptr;
	put_nsproxy(e->ns);
	{
		SpinIrqGuard guard(&ve_list_lock);
		list_del(&ve->ve_list);
	}
	printk(KERN_INFO "CT: %u: stopped\n", ve->veid);
	put_ve(ve);
	wake_up_all(&env_stopped);
}

int cleanup_thread(void *)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		struct ve_struct *ve = nullptr;
		{
			SpinGuard guard(&ve_cleanup_lock);
			if (!list_empty(&ve_cleanup_list)) {
				ve = list_first_entry(&ve_cleanup_list, struct ve_struct, cleanup_list);
				list_del_init(&ve->cleanup_list);
			}
		}
		if (ve) {
			__set_current_state(TASK_RUNNING);
			env_stop(ve);
			continue;
		}
		{
			SpinIrqSaveGuard guard(&env_freeing_lock);
			if (!list_empty(&env_freeing)) {
				ve = list_first_entry(&env_freeing, struct ve_struct, cleanup_list);
				list_del_init(&ve->cleanup_list);
			}
		}
		if (ve) {
			__set_current_state(TASK_RUNNING);
			WARN_ON(fini_ve_pty(ve));
			env_release(ve);
			continue;
		}
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

long env_create(const struct envctl_create *req)
{
	// The new mount namespace moves the caller's root and directory: they
	// must be its own.
	if (!req->veid || !thread_group_empty(current) || atomic_read(&current->fs->count) > 1)
		return -EINVAL;
	// Starting an environment again right after its last task ended waits
	// for the stop instead of finding the id taken.
	if (wait_event_interruptible(env_stopped, !veid_stopping(req->veid)))
		return -EINTR;
	MutexGuard guard(&env_mutex);
	if (veid_taken(req->veid))
		return -EEXIST;
	if (!try_module_get(THIS_MODULE))
		return -ENODEV;
	long err = -ENOMEM;
	auto *e = (struct env *)kzalloc(sizeof(struct env), GFP_KERNEL);
	if (!e)
		goto out_module;
	{
		struct ve_struct *ve = &e->ve;
		ve->cpu_stats = (struct ve_cpu_stats *)kzalloc(sizeof(struct ve_cpu_stats) * NR_CPUS, GFP_KERNEL);
		if (!ve->cpu_stats)
			goto out_free;
		ve->veid = req->veid;
		ve->features = req->features;
		ve->ve_cap_bset = ve0.ve_cap_bset & ~ENV_CAP_DROP;
		INIT_LIST_HEAD(&ve->ve_list);
		INIT_LIST_HEAD(&ve->vetask_lh);
		INIT_LIST_HEAD(&ve->sysctl_lh);
		INIT_LIST_HEAD(&ve->cleanup_list);
		init_rwsem(&ve->op_sem);
		ve->is_running = 1;
		atomic_set(&ve->counter, 1);
		ve->start_timespec = ktime_to_timespec(ktime_get());
		init_waitqueue_head(&e->log_wait);
		ve->_log_wait = &e->log_wait;
		ve->_log_start = &e->log_start;
		ve->_log_end = &e->log_end;
		ve->_logged_chars = &e->logged_chars;
		{
			ReadGuard fs(&current->fs->lock);
			ve->fs_root = current->fs->root;
			ve->fs_rootmnt = current->fs->rootmnt;
		}
		// The environment's own /proc tree, over the global one.
		e->proc_root = ve0_proc_root;
		e->proc_root.parent = &e->proc_root;
		e->proc_root.subdir = nullptr;
		e->proc_root.nlink = 2;
		atomic_set(&e->proc_root.count, 1);
		ve->proc_root = &e->proc_root;
		err = register_ve_fs_type(ve, &proc_fs_type, &e->proc_fstype, nullptr);
		if (err)
			goto out_free;
		// Its tmpfs, and the internal mount behind its System V segments
		// and shared anonymous mappings: without it both fail inside.
		err = register_ve_fs_type(ve, &tmpfs_fs_type, &e->tmpfs_fstype, &ve->shmem_mount);
		if (err)
			goto out_fstype;
		// Host name, mounts and System V IPC tables of its own, and when
		// asked a pid namespace whose init the caller becomes, its
		// children born in it.
		err = unshare_nsproxy_namespaces(CLONE_NEWUTS | CLONE_NEWNS | CLONE_NEWIPC |
							 (req->flags & ENVCTL_NEWPID ? CLONE_NEWPID : 0),
						 &e->ns, nullptr);
		if (err)
			goto out_shm;
		err = ve_hook_iterate_init(VE_SS_CHAIN, ve);
		if (err)
			goto out_ns;
		err = init_ve_route(ve);
		if (err)
			goto out_hooks;
		// Pseudo-terminals numbered from 0 in a devpts instance of its own.
		err = init_ve_pty(ve);
		if (err)
			goto out_hooks;
		err = init_ve_devpts(ve);
		if (err)
			goto out_hooks;
		// The node is the environment's own, so its tasks see it listed.
		if (req->weight) {
			struct ve_struct *host = set_exec_env(ve);
			err = sys_fairsched_mknod(0, req->weight, ve->veid);
			set_exec_env(host);
			if (err >= 0)
				err = sys_fairsched_mvpr(task_pid_vnr(current), ve->veid);
			if (err < 0)
				goto out_hooks;
		}
		// The last step that can fail: a task cannot leave a namespace.
		if (req->flags & ENVCTL_NEWPID) {
			err = pid_ns_attach_init(e->ns->pid_ns, current);
			if (err) {
				if (req->weight)
					(void)sys_fairsched_mvpr(task_pid_vnr(current), FAIRSCHED_INIT_NODE_ID);
				goto out_hooks;
			}
		}
		e->ub = get_beancounter(get_exec_ub());
		get_nsproxy(e->ns);
		switch_task_namespaces(current, e->ns);
		atomic_set(&ve->pcounter, 1);
		{
			SpinIrqGuard list_guard(&ve_list_lock);
			list_add(&ve->ve_list, &ve_list_head);
		}
		move_in(ve);
		return 0;
	}
out_hooks:
	fini_ve_devpts(&e->ve);
	if (e->ve.ptm_driver)
		(void)fini_ve_pty(&e->ve);
	fini_ve_route(&e->ve);
	(void)sys_fairsched_rmnod(e->ve.veid);
	ve_hook_iterate_fini(VE_SS_CHAIN, &e->ve);
out_ns:
	put_nsproxy(e->ns);
out_shm:
	unregister_ve_fs_type(e->tmpfs_fstype, e->ve.shmem_mount);
out_fstype:
	unregister_ve_fs_type(e->proc_fstype, nullptr);
out_free:
	kfree(e->ve.cpu_stats);
	kfree(e);
out_module:
	module_put(THIS_MODULE);
	return err;
}

long env_enter(u32 veid)
{
	if (!thread_group_empty(current))
		return -EINVAL;
	MutexGuard guard(&env_mutex);
	struct ve_struct *ve = find_and_join(veid);
	if (!ve)
		return -ESRCH;
	move_in(ve);
	return 0;
}

long envctl_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	switch (cmd) {
	case ENVCTL_CREATE: {
		struct envctl_create req;
		if (copy_from_user(&req, (const void *)arg, sizeof(req)))
			return -EFAULT;
		return env_create(&req);
	}
	case ENVCTL_ENTER:
		return env_enter((u32)arg);
	case ENVCTL_DEVPERMS: {
		struct envctl_devperms req;
		if (copy_from_user(&req, (const void *)arg, sizeof(req)))
			return -EFAULT;
		return set_device_perms_ve(req.veid, req.type, req.dev, req.mask);
	}
	default:
		return -ENOTTY;
	}
}

struct qzioctlinfo envctl_handler = {ENVCTL_TYPE, envctl_ioctl, nullptr, THIS_MODULE,
				     LIST_HEAD_INIT(envctl_handler.list)};

} // namespace

static int __init envctl_init(void)
{
	struct task_struct *t = kthread_run(cleanup_thread, nullptr, "envctl_cleanup");
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	cleanup_task = t;
	ve_cleanup_thread = t;
	qz_real_do_env_free = env_free;
	qz_mod_qzmon = THIS_MODULE;
	qzioctl_register(&envctl_handler);
	return 0;
}

// Every environment holds the module: none is left by now.
static void envctl_exit(void)
{
	qzioctl_unregister(&envctl_handler);
	qz_real_do_env_free = nullptr;
	qz_mod_qzmon = &no_module;
	ve_cleanup_thread = nullptr;
	kthread_stop(cleanup_task);
}

module_init(envctl_init);
module_exit(envctl_exit);
