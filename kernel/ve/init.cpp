// ve0's completion in the init thread: its capability bound, its root, its
// /proc (what start-up registered becomes the host's, less the files every
// environment shares) and its own sysctl entries.
#include <kavix/ve.h>
#include <kavix/proc_fs.h>
#include <kavix/sysctl.h>
#include <kavix/fs_struct.h>
#include <kavix/pid_namespace.h>
#include <kavix/dcache.h>
#include <kavix/sched.h>
#include <kavix/init.h>
#include <kavix/kernel.h>

// Everything /proc registered at start-up lives in the host's tree; the
// files every environment needs are shared from the global tree.
static void __init init_ve0_proc(void)
{
	static const char *const shared[] = {"loadavg", "uptime", "meminfo", "version", "stat", "filesystems",
					     "locks", "swaps", "mounts", "net", "cpuinfo", "sysvipc", "sys", "fs",
					     "qz", "cmdline", "vmstat", "modules"};
	proc_move_to_global(shared, (int)ARRAY_SIZE(shared));
	proc_mkdir("qz", nullptr);
	proc_mkdir("sysvipc", nullptr);
	proc_root_fs = proc_mkdir("fs", nullptr);
	create_proc_glob_entry("qz", S_IFDIR | 0555, nullptr);
}

// The host's own sysctl entries; the routing source check joins them with
// IPv4 routing.
static struct ctl_table ve0_fs_table[] = {
	{0, "ve-area-access-check", &ve_area_access_check, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{},
};

static struct ctl_table ve0_sysctl_tables[] = {
	{CTL_FS, "fs", nullptr, 0, 0555, ve0_fs_table},
	{},
};

KAPI void __init init_ve_system(void)
{
	// Every capability but CAP_SYS_MODULE (8).
	ve0.ve_cap_bset = 0xfffffeffU;
	// The host's root is the first program's, without references: ve0
	// never goes. (Its IPv4 device configuration comes with IPv4.)
	struct fs_struct *fs = init_pid_ns.child_reaper->fs;
	read_lock(&fs->lock);
	ve0.fs_root = fs->root;
	ve0.fs_rootmnt = fs->rootmnt;
	read_unlock(&fs->lock);
	struct ve_struct *old = get_exec_env();
	set_exec_env(&ve0);
	init_ve0_proc();
	register_sysctl_table(ve0_sysctl_tables);
	set_exec_env(old);
}

