// The host environment ve0, the environment list and the clean-up queue of
// dying environments. Creating and destroying other environments is the
// control module's work; the kernel keeps the exported entry points.
// Still scaffolds: the host /proc root and the host sysctl entries (no
// /proc or sysctl yet), and the start/stop hook registry with the module
// references of do_env_free (no module records yet).
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/smp.h>
#include <asm/bug.h>

struct ve_struct ve0 = {
	.veid = 0,
	.ve_list = LIST_HEAD_INIT(ve0.ve_list),
	.vetask_lh = LIST_HEAD_INIT(ve0.vetask_lh),
	.sysctl_lh = LIST_HEAD_INIT(ve0.sysctl_lh),
	.cleanup_list = LIST_HEAD_INIT(ve0.cleanup_list),
};

LIST_HEAD(ve_list_head);
DEFINE_SPINLOCK(ve_list_lock);
LIST_HEAD(ve_cleanup_list);
DEFINE_SPINLOCK(ve_cleanup_lock);
struct task_struct *ve_cleanup_thread;
int ve_allow_kthreads = 1;
void (*qz_real_do_env_free)(struct ve_struct *ve);

static struct ve_cpu_stats ve0_cpu_stats[NR_CPUS];

// The scheduler's wake-up; weak until the scheduler exists (and with it
// the control module's clean-up thread).
extern "C" int wake_up_process(struct task_struct *tsk) __attribute__((weak));

KAPI void prepare_ve0_process(struct task_struct *tsk)
{
	tsk->ve_task_info.owner_env = get_ve0();
	tsk->ve_task_info.exec_env = get_ve0();
	memset(tsk->ve_task_info.env_words, 0, sizeof(tsk->ve_task_info.env_words));
	if (tsk->pid) {
		list_add(&tsk->ve_task_info.vetask_list, &ve0.vetask_lh);
		atomic_inc(&ve0.pcounter);
	}
}

KAPI void __init init_ve0(void)
{
	struct ve_struct *ve = get_ve0();

	atomic_inc(&ve->counter);
	atomic_set(&ve->pcounter, 1);
	ve->cpu_stats = ve0_cpu_stats;
	list_add(&ve->ve_list, &ve_list_head);
}

// The host /proc root arrives with /proc.
KAPI void prepare_ve0_proc_root(void) {}

KAPI void __init prepare_ve0_sysctl(void)
{
	INIT_LIST_HEAD(&ve0.sysctl_lh);
}

KAPI void __init init_ve_system(void)
{
	// Every capability but CAP_SYS_MODULE (8).
	ve0.ve_cap_bset = 0xfffffeffU;
	// The IPv4 device configuration, the root of the init task's file
	// system context, the host /proc split and the host sysctl entries
	// join here as networking, the VFS, /proc and sysctl are built.
}

KAPI void ve_cleanup_schedule(struct ve_struct *ve)
{
	BUG_ON(!ve_cleanup_thread);
	{
		SpinGuard guard(&ve_cleanup_lock);
		list_add_tail(&ve->cleanup_list, &ve_cleanup_list);
	}
	if (wake_up_process)
		wake_up_process(ve_cleanup_thread);
}

// Without the control module an environment is never destroyed.
KAPI void do_env_free(struct ve_struct *ve)
{
	if (qz_real_do_env_free)
		qz_real_do_env_free(ve);
}
