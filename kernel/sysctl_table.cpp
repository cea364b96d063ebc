// The sysctl tree that exists from boot, shared by every environment; only
// the host may write its entries.
#include <kavix/sysctl.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/reboot.h>
#include <kavix/stat.h>
#include <kavix/pid.h>
#include <kavix/mm.h>
#include <kavix/oom.h>
#include <kavix/swap.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/binfmts.h>
#include <kavix/cred.h>
#include <asm/vdso.h>

static int zero;
static int one_hundred = 100;
static int minolduid;
static int maxolduid = 65535;
static int ngroups_max = NGROUPS_MAX;
// fs.lease-break-time boots at 45 seconds; its bounds must contain that.
static int lease_break_min;
static int lease_break_max = 0x7fffffff;

static int proc_nr_files(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	files_stat.nr_files = get_nr_files();
	return proc_dointvec(table, write, filp, buffer, lenp, ppos);
}

#define INT_ENTRY(id, name, var, mode) {id, name, &(var), sizeof(int), mode, nullptr, nullptr, proc_dointvec}

static struct ctl_table kern_table[] = {
	INT_ENTRY(15, "panic", panic_timeout, 0644),
	INT_ENTRY(52, "core_uses_pid", core_uses_pid, 0644),
	{56, "core_pattern", core_pattern, 128, 0644, nullptr, nullptr, proc_dostring, sysctl_string},
	INT_ENTRY(0, "tainted", tainted, 0444),
	INT_ENTRY(0, "print-fatal-signals", print_fatal_signals, 0644),
	INT_ENTRY(22, "ctrl-alt-del", C_A_D, 0644),
	{23, "printk", console_printk, 4 * sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	INT_ENTRY(39, "threads-max", max_threads, 0644),
	{46, "overflowuid", &overflowuid, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec,
	 &minolduid, &maxolduid},
	{47, "overflowgid", &overflowgid, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec,
	 &minolduid, &maxolduid},
	{55, "pid_max", &pid_max, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec,
	 &pid_max_min, &pid_max_max},
	INT_ENTRY(57, "panic_on_oops", panic_on_oops, 0644),
	INT_ENTRY(63, "ngroups_max", ngroups_max, 0444),
	INT_ENTRY(68, "randomize_va_space", randomize_va_space, 0644),
	{},
};

static struct ctl_table vm_table[] = {
	INT_ENTRY(5, "overcommit_memory", sysctl_overcommit_memory, 0644),
	INT_ENTRY(16, "overcommit_ratio", sysctl_overcommit_ratio, 0644),
	INT_ENTRY(33, "panic_on_oom", sysctl_panic_on_oom, 0644),
	{19, "swappiness", &vm_swappiness, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec,
	 &zero, &one_hundred},
	INT_ENTRY(0, "oom_kill_allocating_task", sysctl_oom_kill_allocating_task, 0644),
	{29, "drop_caches", &sysctl_drop_caches, sizeof(int), 0644, nullptr, nullptr, drop_caches_sysctl_handler,
	 sysctl_intvec},
	INT_ENTRY(22, "max_map_count", sysctl_max_map_count, 0644),
	{26, "vfs_cache_pressure", &sysctl_vfs_cache_pressure, sizeof(int), 0644, nullptr, nullptr, proc_dointvec,
	 sysctl_intvec, &zero},
	{34, "vdso_enabled", &vdso_enabled, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, sysctl_intvec, &zero},
	{},
};

static struct ctl_table fs_table[] = {
	{1, "inode-nr", &inodes_stat, 2 * sizeof(int), 0444, nullptr, nullptr, proc_dointvec},
	{2, "inode-state", &inodes_stat, 7 * sizeof(int), 0444, nullptr, nullptr, proc_dointvec},
	{0, "file-nr", &files_stat, 3 * sizeof(int), 0444, nullptr, nullptr, proc_nr_files},
	{7, "file-max", &files_stat.max_files, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{8, "dentry-state", &dentry_stat, 6 * sizeof(int), 0444, nullptr, nullptr, proc_dointvec},
	INT_ENTRY(13, "leases-enable", leases_enable, 0644),
	{15, "lease-break-time", &lease_break_time, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax,
	 sysctl_intvec, &lease_break_min, &lease_break_max},
	INT_ENTRY(69, "suid_dumpable", suid_dumpable, 0644),
	{},
};

static struct ctl_table debug_table[] = {
	{},
};

static struct ctl_table dev_table[] = {
	{},
};

struct ctl_table root_table[] = {
	{CTL_KERN, "kernel", nullptr, 0, 0555, kern_table},
	{CTL_VM, "vm", nullptr, 0, 0555, vm_table},
	{CTL_FS, "fs", nullptr, 0, 0555, fs_table},
	{CTL_DEBUG, "debug", nullptr, 0, 0555, debug_table},
	{CTL_DEV, "dev", nullptr, 0, 0555, dev_table},
	{},
};
