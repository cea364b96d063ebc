// Environments: the host environment ve0, the list of all environments, the
// clean-up queue of dying ones, and the per-environment state that other
// subsystems reach through the current task's execution environment.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <kavix/seqlock.h>
#include <asm/atomic.h>
#include <kavix/time.h>
#include <kavix/kstat_glob.h>
#include <kavix/rwsem.h>

typedef unsigned int envid_t;

struct dentry;
struct vfsmount;
struct proc_dir_entry;
struct ipv4_devconf;
struct task_struct;
struct tty_driver;
struct idr;
struct file_system_type;
struct devpts_config;
struct kset;
struct net;
struct dev_class;
struct fib_rule;

// CPU-time statistics of an environment, one record per CPU on a cache
// line of its own. The four times are in processor cycles and read from
// other CPUs through seq; the counts are changed under the CPU's runqueue
// lock, and only their sums over CPUs mean anything.
struct ve_cpu_stats {
	u64 idle_time;
	u64 iowait_time;
	u64 strt_idle_time; // start of the idle stretch in progress, 0 when none
	u64 used_time;      // cycles the environment's tasks ran here
	seqcount_t seq;
	int nr_running;
	int nr_unint;
	int nr_iowait;
	u64 user, nice, system; // ticks
} __aligned(128);

struct ve_struct {
	envid_t veid; // 0 for ve0
	// The environment's kernel log: for ve0 these point at the host ring's
	// own objects, for a container at its one-page log (filled at first use).
	wait_queue_head_t *_log_wait;
	unsigned long *_log_start;
	unsigned long *_log_end;
	unsigned long *_logged_chars;
	char *log_buf;

	struct list_head ve_list;   // in ve_list_head
	struct list_head vetask_lh; // the environment's tasks (the idle task is not listed)
	u32 ve_cap_bset;          // capability bounding set
	atomic_t pcounter;        // tasks in the environment
	atomic_t counter;         // references

	struct dentry *fs_root;
	struct vfsmount *fs_rootmnt;
	// The internal tmpfs mount of unlinked shared-memory files, or the
	// error that kept it from being made.
	struct vfsmount *shmem_mount;
	struct list_head sysctl_lh; // the environment's sysctl tables
	struct proc_dir_entry *proc_root;
	// The environment's network namespace and its /proc/net and
	// /proc/net/stat directories (their data names the namespace).
	struct net *ve_netns;
	struct proc_dir_entry *_proc_net;
	struct proc_dir_entry *_proc_net_stat;
	// The class of the network devices registered on its behalf (the
	// host's net_class; the control module gives others theirs), and the
	// network-stop flag under which its loopback drops everything.
	struct dev_class *net_class;
	int disable_net;
	struct ipv4_devconf *_ipv4_devconf;
	struct ipv4_devconf *_ipv4_devconf_dflt;
	// Netfilter's hook lists, [family][hook point]; null until whoever
	// starts the environment gives it a table (init_netfilter).
	struct list_head (*_nf_hooks)[34][8];
	struct ve_cpu_stats *cpu_stats; // one record per CPU
	// Its 1, 5 and 15 minute load averages, fixed point as avenrun;
	// written by the tick under ve_list_lock.
	unsigned long avenrun[3];
	struct kstat_lat_pcpu sched_lat; // of the tasks acting for it
	u64 features;
	struct list_head cleanup_list; // in ve_cleanup_list while dying
	struct timespec start_timespec; // monotonic time of the start; zero for ve0
	// The environment's own sysfs: a null super block means it has none,
	// and sysfs calls made on its behalf create and remove nothing.
	struct vfsmount *sysfs_mnt;
	struct super_block *sysfs_sb;
	struct sysfs_dirent *_sysfs_root;
	// The environment's own device model, set up by whoever made the
	// environment: the set behind /sys/class, the set class devices belong
	// to (it has no directory), and the set behind /sys/devices. The
	// host's are class_subsys, class_obj_subsys and devices_subsys.
	struct kset *class_subsys;
	struct kset *class_obj_subsys;
	struct kset *devices_subsys;
	// Unix98 pseudo-terminals: the master driver and the index map (both
	// null where the environment has none), and the devpts instance whose
	// nodes only this environment sees, with its mount options.
	struct tty_driver *ptm_driver;
	struct idr *allocated_ptys;
	struct file_system_type *devpts_fstype; // the environment's copy; null for ve0
	struct vfsmount *devpts_mnt;
	struct dentry *devpts_root;
	struct devpts_config *devpts_config;
	// The hardening set's settings, the environment's own (its sysctls
	// under kernel.zokelan): once zokel_lock is set they stay.
	int zokel_lock;
	int tpe;              // trusted-path execution on
	int tpe_gid;          // members of this group are untrusted
	int tpe_restrict_all; // every other user but root is restricted too
	u32 tcp_ts_offset;    // added to the tick count to form the environment's TCP clock
	// Its own IPv4 policy rules, made by init_ve_route (a list never
	// made has a null link), and the local table's among them. Lookups
	// still go by the family's one list.
	struct list_head _fib_rules;
	struct fib_rule *_local_rule;
	// Start and stop against each other: is_running goes 1 -> 0 when its
	// init's exit empties the environment, under op_sem held for writing.
	struct rw_semaphore op_sem;
	int is_running;
};

#define VE_FEATURE_DEF_PERMS (1ULL << 2) // default device permissions

KAPI struct ve_struct ve0;
KAPI struct list_head ve_list_head;
// Taken with interrupts off: the tick walks the list for the load averages.
KAPI spinlock_t ve_list_lock;
KAPI struct list_head ve_cleanup_list;
KAPI spinlock_t ve_cleanup_lock;
KAPI struct task_struct *ve_cleanup_thread;
KAPI int ve_allow_kthreads;
// kernel.ve_meminfo, a setting of the container control module.
KAPI int glob_ve_meminfo;
// The control module's destructor of an environment; null without it.
KAPI void (*qz_real_do_env_free)(struct ve_struct *ve);

// The environments' CPU statistics (kernel/cputime.cpp): tasks running,
// in uninterruptible sleep and waiting for I/O over the online CPUs
// (never negative), and idle and I/O-wait cycles of one CPU as the
// environment sees it, the stretch in progress included.
KAPI int nr_running_ve(struct ve_struct *ve);
KAPI int nr_uninterruptible_ve(struct ve_struct *ve);
KAPI int nr_iowait_ve(struct ve_struct *ve);
KAPI u64 ve_sched_get_idle_time(struct ve_struct *ve, int cpu);
KAPI u64 ve_sched_get_iowait_time(struct ve_struct *ve, int cpu);
// An idle stretch of the environment on the CPU ends or starts at cycles
// (its running count went 0 -> 1 or 1 -> 0).
KAPI void ve_stop_idle(struct ve_struct *ve, unsigned int cpu, u64 cycles);
KAPI void ve_strt_idle(struct ve_struct *ve, unsigned int cpu, u64 cycles);
// The current task's CPU time moves to target (its owner is changed next).
KAPI void ve_sched_attach(struct ve_struct *target);

KAPI void prepare_ve0_process(struct task_struct *tsk);
KAPI void init_ve0(void);
KAPI void prepare_ve0_proc_root(void);
KAPI void prepare_ve0_sysctl(void);
KAPI void init_ve_system(void);
KAPI void ve_cleanup_schedule(struct ve_struct *ve);
KAPI void do_env_free(struct ve_struct *ve);
// The end of environment ve once its init exits (the caller): its other
// tasks are killed until only the caller is left, each that outlived the
// kills of its pid namespace reported as lost. Never for the host.
KAPI void zap_ve_processes(struct ve_struct *ve);
// A monotonic time made relative to the caller's environment's start.
KAPI void ve_relative_clock(struct timespec *ts);

#define get_ve0() (&ve0)
#define ve_is_super(env) ((env) == get_ve0())

static inline struct ve_struct *get_ve(struct ve_struct *ve)
{
	if (ve)
		atomic_inc(&ve->counter);
	return ve;
}
static inline void put_ve(struct ve_struct *ve)
{
	if (ve && atomic_dec_and_test(&ve->counter))
		do_env_free(ve);
}

// ---- Start/stop hooks of container modules ----
struct module;

// Run in ascending priority on start, in reverse on stop; a failing init
// unwinds the hooks already run.
struct ve_hook {
	int (*init)(void *data);
	void (*fini)(void *data); // may be null
	struct module *owner;     // may be null
	int priority;
	struct list_head list;
};

enum {
	VE_SS_CHAIN,
	VE_MAX_CHAINS
};

enum {
	HOOK_PRIO_DEFAULT = 0,
	HOOK_PRIO_FS = HOOK_PRIO_DEFAULT,
	HOOK_PRIO_NET_PRE,
	HOOK_PRIO_NET,
	HOOK_PRIO_NET_POST,
	HOOK_PRIO_AFTERALL = 0x7fffffff,
};

KAPI void ve_hook_register(int chain, struct ve_hook *vh);
KAPI void ve_hook_unregister(struct ve_hook *vh);
KAPI [[nodiscard]] int ve_hook_iterate_init(int chain, void *data);
KAPI void ve_hook_iterate_fini(int chain, void *data);
KAPI int ve_hooks_init(void);

// ---- What the control module fills in ----
// A going placeholder: owner pointers of absent modules name it, so that a
// reference on them always fails.
KAPI struct module no_module;
KAPI struct module *qz_mod_ip_tables, *qz_mod_ip6_tables, *qz_mod_iptable_filter, *qz_mod_ip6table_filter,
	*qz_mod_iptable_mangle, *qz_mod_ip6table_mangle, *qz_mod_ip_conntrack, *qz_mod_nf_conntrack,
	*qz_mod_nf_conntrack_ipv4, *qz_mod_nf_conntrack_ipv6, *qz_mod_ip_nat, *qz_mod_nf_nat, *qz_mod_iptable_nat,
	*qz_mod_qzmon, *qz_mod_qzethdev;

struct net_device;
// Per-environment packet-filter set-up and tear-down; the kernel never calls them.
KAPI int (*qz_init_netfilter)(void);
KAPI int (*qz_init_iptables)(void);
KAPI int (*qz_init_ip6tables)(void);
KAPI int (*qz_init_iptable_filter)(void);
KAPI int (*qz_init_ip6table_filter)(void);
KAPI int (*qz_init_iptable_mangle)(void);
KAPI int (*qz_init_ip6table_mangle)(void);
KAPI int (*qz_init_iptable_conntrack)(void);
KAPI int (*qz_nf_conntrack_init_ve)(void);
KAPI int (*qz_init_nf_ct_l3proto_ipv4)(void);
KAPI int (*qz_init_nf_ct_l3proto_ipv6)(void);
KAPI int (*qz_nf_nat_init)(void);
KAPI int (*qz_init_iptable_nat)(void);
KAPI int (*qz_init_nftable_nat)(void);
KAPI void (*qz_fini_iptable_nat)(void);
KAPI void (*qz_fini_nftable_nat)(void);
KAPI void (*qz_nf_nat_cleanup)(void);
KAPI void (*qz_fini_iptable_conntrack)(void);
KAPI void (*qz_nf_conntrack_cleanup_ve)(void);
KAPI void (*qz_fini_nf_ct_l3proto_ipv4)(void);
KAPI void (*qz_fini_nf_ct_l3proto_ipv6)(void);
KAPI void (*qz_fini_iptable_filter)(void);
KAPI void (*qz_fini_ip6table_filter)(void);
KAPI void (*qz_fini_iptable_mangle)(void);
KAPI void (*qz_fini_ip6table_mangle)(void);
KAPI void (*qz_fini_iptables)(void);
KAPI void (*qz_fini_ip6tables)(void);
KAPI void (*qz_fini_netfilter)(void);
KAPI int (*qz_veth_open)(struct net_device *dev);
