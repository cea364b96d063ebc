// The host environment ve0, the environment list and the clean-up queue of
// dying environments. Creating and destroying other environments is the
// control module's work; the kernel keeps the exported entry points.
// Container modules add start/stop hooks to one registry here. ve0 is
// completed at start-up in kernel/ve/init.cpp.
#include <kavix/proc_fs.h>
#include <kavix/ve.h>
#include <kavix/init.h>
#include <kavix/module.h>
#include <kavix/rwsem.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/smp.h>
#include <asm/bug.h>

// Holds the host environment's static record and moves environments through setup, hooks and
// teardown. At boot, init_ve0 gives ve0 its counts, statistics and place on the environment list,
// and prepare_ve0_process attaches tasks to it. A dying environment is put on a locked list for
// the clean-up thread, and its final free is forwarded through a function pointer while the owning
// module is pinned. Hook chains are sorted by priority, run forwards to start and backwards to
// stop, and each callback runs with a reference on its owner.
struct ve_struct ve0 = {
	.veid = 0,
	.ve_list = LIST_HEAD_INIT(ve0.ve_list),
	.vetask_lh = LIST_HEAD_INIT(ve0.vetask_lh),
	.sysctl_lh = LIST_HEAD_INIT(ve0.sysctl_lh),
	.cleanup_list = LIST_HEAD_INIT(ve0.cleanup_list),
	.op_sem = __RWSEM_INITIALIZER(ve0.op_sem),
	.is_running = 1,
};

LIST_HEAD(ve_list_head);
DEFINE_SPINLOCK(ve_list_lock);
LIST_HEAD(ve_cleanup_list);
DEFINE_SPINLOCK(ve_cleanup_lock);
struct task_struct *ve_cleanup_thread;
int ve_allow_kthreads = 1;
int glob_ve_meminfo;
void (*qz_real_do_env_free)(struct ve_struct *ve);

static struct ve_cpu_stats ve0_cpu_stats_data[NR_CPUS];
struct kernel_stat_glob kstat_glob;
DEFINE_SPINLOCK(kstat_glb_lock);

KAPI void prepare_ve0_process(struct task_struct *tsk)
{
	tsk->ve_task_info.owner_env = get_ve0();
	tsk->ve_task_info.exec_env = get_ve0();
	memset(tsk->ve_task_info.env_words, 0, sizeof(tsk->ve_task_info.env_words));
	// Tasks with pid 0 get their environment pointers but are neither listed nor counted, so
	// pcounter and vetask_lh leave them out.
	if (tsk->pid) {
		list_add(&tsk->ve_task_info.vetask_list, &ve0.vetask_lh);
		atomic_inc(&ve0.pcounter);
	}
}

KAPI void __init init_ve0(void)
{
	struct ve_struct *ve = get_ve0();

	atomic_inc(&ve->counter);
	// Overwrites the count, so a task counted by prepare_ve0_process before this point would stay
	// on the list but drop out of pcounter.
	atomic_set(&ve->pcounter, 1);
	ve->cpu_stats = ve0_cpu_stats_data;
	list_add(&ve->ve_list, &ve_list_head);
}

KAPI void prepare_ve0_proc_root(void) { ve0.proc_root = &ve0_proc_root; }

KAPI void __init prepare_ve0_sysctl(void)
{
	INIT_LIST_HEAD(&ve0.sysctl_lh);
}

KAPI void ve_cleanup_schedule(struct ve_struct *ve)
{
	// The thread must exist before the first environment is queued, since nothing else here would
	// wake up to empty the list.
	BUG_ON(!ve_cleanup_thread);
	{
		SpinGuard guard(&ve_cleanup_lock);
		list_add_tail(&ve->cleanup_list, &ve_cleanup_list);
	}
	// Woken after the entry is linked and the lock dropped, so the thread finds the work and
	// doesn't spin on a lock still held here.
	wake_up_process(ve_cleanup_thread);
}

// ---- Module references ----

struct module no_module = { .state = MODULE_STATE_GOING, .list = LIST_HEAD_INIT(no_module.list), .name = "" };

// Pointing at no_module, whose state is going, makes get_owner refuse; a null pointer would
// instead mean built in and let the call through.
struct module *qz_mod_ip_tables = &no_module, *qz_mod_ip6_tables = &no_module, *qz_mod_iptable_filter = &no_module,
	      *qz_mod_ip6table_filter = &no_module, *qz_mod_iptable_mangle = &no_module,
	      *qz_mod_ip6table_mangle = &no_module, *qz_mod_ip_conntrack = &no_module,
	      *qz_mod_nf_conntrack = &no_module, *qz_mod_nf_conntrack_ipv4 = &no_module,
	      *qz_mod_nf_conntrack_ipv6 = &no_module, *qz_mod_ip_nat = &no_module, *qz_mod_nf_nat = &no_module,
	      *qz_mod_iptable_nat = &no_module, *qz_mod_qzmon = &no_module, *qz_mod_qzethdev = &no_module;

int (*qz_init_netfilter)(void), (*qz_init_iptables)(void), (*qz_init_ip6tables)(void),
	(*qz_init_iptable_filter)(void), (*qz_init_ip6table_filter)(void), (*qz_init_iptable_mangle)(void),
	(*qz_init_ip6table_mangle)(void), (*qz_init_iptable_conntrack)(void), (*qz_nf_conntrack_init_ve)(void),
	(*qz_init_nf_ct_l3proto_ipv4)(void), (*qz_init_nf_ct_l3proto_ipv6)(void), (*qz_nf_nat_init)(void),
	(*qz_init_iptable_nat)(void), (*qz_init_nftable_nat)(void);
void (*qz_fini_iptable_nat)(void), (*qz_fini_nftable_nat)(void), (*qz_nf_nat_cleanup)(void),
	(*qz_fini_iptable_conntrack)(void), (*qz_nf_conntrack_cleanup_ve)(void), (*qz_fini_nf_ct_l3proto_ipv4)(void),
	(*qz_fini_nf_ct_l3proto_ipv6)(void), (*qz_fini_iptable_filter)(void), (*qz_fini_ip6table_filter)(void),
	(*qz_fini_iptable_mangle)(void), (*qz_fini_ip6table_mangle)(void), (*qz_fini_iptables)(void),
	(*qz_fini_ip6tables)(void), (*qz_fini_netfilter)(void);
int (*qz_veth_open)(struct net_device *dev);

// A going module takes no new reference; without the loader every other
// record counts as built in.
[[nodiscard]] static bool get_owner(struct module *mod)
{
	if (!mod)
		return true;
	if (module_is_going(mod))
		return false;
	return try_module_get(mod);
}

static void put_owner(struct module *mod)
{
	if (mod)
		module_put(mod);
}

// Without the control module an environment is never destroyed; while it
// is being unloaded the record stays allocated.
KAPI void do_env_free(struct ve_struct *ve)
{
	// Read once, so that the reference taken and the one dropped belong to the same module even if
	// the pointer changes during the call.
	struct module *mod = qz_mod_qzmon;
	if (mod && !get_owner(mod))
		return;
	if (qz_real_do_env_free)
		qz_real_do_env_free(ve);
	put_owner(mod);
}

// ---- Start/stop hooks ----

static struct list_head ve_hooks[VE_MAX_CHAINS] = { LIST_HEAD_INIT(ve_hooks[0]) };
// Iteration holds this for reading while callbacks run, so a callback must not register or
// unregister a hook: it would wait for its own reader.
static DECLARE_RWSEM(ve_hook_sem);

KAPI void ve_hook_register(int chain, struct ve_hook *vh)
{
	BUG_ON(chain < 0 || chain >= VE_MAX_CHAINS);
	down_write(&ve_hook_sem);
	struct list_head *lh = &ve_hooks[chain];
	struct ve_hook *tmp;
	// Before the first of higher priority: equal ones keep their order.
	list_for_each_entry(tmp, &ve_hooks[chain], list) {
		// With priorities 10, 20, 20 on the chain, a new 15 goes before the first 20, while a new
		// 20 finds nothing higher and goes to the tail.
		if (vh->priority < tmp->priority) {
			lh = &tmp->list;
			break;
		}
	}
	list_add_tail(&vh->list, lh);
	up_write(&ve_hook_sem);
}

KAPI void ve_hook_unregister(struct ve_hook *vh)
{
	// Waits for running iterations to finish, so no walk on any chain still uses the hook once
	// this returns.
	down_write(&ve_hook_sem);
	list_del_init(&vh->list);
	up_write(&ve_hook_sem);
}

static void run_fini(struct ve_hook *vh, void *data)
{
	// A hook without fini, or whose owner is going, is skipped and the walk carries on.
	if (!vh->fini || !get_owner(vh->owner))
		return;
	vh->fini(data);
	put_owner(vh->owner);
}

KAPI int ve_hook_iterate_init(int chain, void *data)
{
	BUG_ON(chain < 0 || chain >= VE_MAX_CHAINS);
	int err = 0;
	ReadSemGuard guard(&ve_hook_sem);
	struct ve_hook *vh;
	list_for_each_entry(vh, &ve_hooks[chain], list) {
		if (!get_owner(vh->owner))
			continue;
		// Called without a null test, so unlike fini, init is required. Only a negative result
		// stops the walk; a positive one counts as success and the caller gets 0.
		err = vh->init(data);
		put_owner(vh->owner);
		if (err < 0)
			break;
	}
	if (err >= 0)
		return 0;
	// Undo the hooks before the failed one, latest first.
	for (vh = list_entry(vh->list.prev, struct ve_hook, list); &vh->list != &ve_hooks[chain];
	     vh = list_entry(vh->list.prev, struct ve_hook, list))
		run_fini(vh, data);
	return err;
}

KAPI void ve_hook_iterate_fini(int chain, void *data)
{
	BUG_ON(chain < 0 || chain >= VE_MAX_CHAINS);
	ReadSemGuard guard(&ve_hook_sem);
	struct ve_hook *vh;
	list_for_each_entry_reverse(vh, &ve_hooks[chain], list)
		run_fini(vh, data);
}

KAPI int __init ve_hooks_init(void)
{
	for (int i = 0; i < VE_MAX_CHAINS; i++)
		if (list_empty(&ve_hooks[i]))
			INIT_LIST_HEAD(&ve_hooks[i]);
	return 0;
}
core_initcall(ve_hooks_init);
