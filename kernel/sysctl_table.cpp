// The sysctl tree that exists from boot, shared by every environment; only
// the host may write its entries.
#include <kavix/acct.h>
#include <kavix/sysctl.h>
#include <kavix/zokelan.h>
#include <kavix/kmod.h>
#include <kavix/random.h>
#include <kavix/kobject.h>
#include <kavix/proc_fs.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/reboot.h>
#include <kavix/stat.h>
#include <kavix/highuid.h>
#include <kavix/pid.h>
#include <kavix/mm.h>
#include <kavix/hugetlb.h>
#include <kavix/oom.h>
#include <kavix/swap.h>
#include <kavix/fs.h>
#include <kavix/writeback.h>
#include <kavix/dcache.h>
#include <kavix/binfmts.h>
#include <kavix/cred.h>
#include <kavix/inotify.h>
#include <kavix/dnotify.h>
#include <kavix/aio.h>
#include <kavix/sched_fair.h>
#include <kavix/sysrq.h>
#include <kavix/rtmutex.h>
#include <kavix/mmzone.h>
#include <kavix/acct.h>
#include <kavix/acpi.h>
#include <kavix/ve.h>
#include <kavix/start_kernel.h>
#include <asm/nmi.h>
#include <asm/setup.h>
#include <asm/traps.h>
#include <asm/vdso.h>

// Ties kernel variables to names and numbers through a tree of arrays: root_table points to one
// array per area, and some of those point on to deeper ones such as inotify_table. A leaf row
// usually gives the address of its variable, a size in bytes, an access mode and the handler that
// turns text into the stored value and back; a directory row has no data, only a child array. Rows
// with limits carry pointers to them, which is why the small integers below are variables and not
// plain constants. Each array here ends in an empty row, so new rows go above it.
static int zero;
// Upper bound of the percentage rows, paired with zero: 0 and 100 are both allowed for swappiness,
// 101 is out of range. Several rows share these two variables, so changing one moves the limit of
// all of them.
static int one_hundred = 100;
static int minolduid;
// The largest 16-bit value, 0xffff. With minolduid it bounds the overflow uid and gid rows in both
// kern_table and fs_table, so an id set there still fits a 16-bit field.
static int maxolduid = 65535;
// A constant has no address for a row to point at, so this holds a copy. Its row is 0444, which
// keeps the copy equal to NGROUPS_MAX.
static int ngroups_max = NGROUPS_MAX;
// Lower bound handed to the handler of percpu_pagelist_fraction; that row names no upper bound.
static int min_percpu_pagelist_fract = 8;
// fs.lease-break-time boots at 45 seconds; its bounds must contain that.
static int lease_break_min;
// The largest 32-bit signed int, so in effect only negative times fall outside the range.
static int lease_break_max = 0x7fffffff;
// The huge page counts are unsigned long, so their bounds must be too: a bound is reached through
// an untyped pointer, and an int here would be read past its end.
static unsigned long hugetlb_zero;
// All bits set, so no unsigned long is above it and the upper bound excludes nothing.
static unsigned long hugetlb_infinity = ~0UL;

// Serves the fs row "file-nr", whose data is the whole of files_stat, read as three ints.
// Refreshing the one field in place is enough for the generic handler to print all three.
static int proc_nr_files(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	// Must come before proc_dointvec, which prints what files_stat holds at that moment; the other
	// way round a reader would get the count from before this call.
	files_stat.nr_files = get_nr_files();
	return proc_dointvec(table, write, filp, buffer, lenp, ppos);
}

// A row for one plain int without limits: the strategy and bound fields are left out and so become
// null. The size is fixed at sizeof(int), so var must be an int; arrays, strings, longs and
// bounded values need a full row. INT_ENTRY(15, "panic", panic_timeout, 0644) gives number 15,
// &panic_timeout, four bytes and proc_dointvec.
#define INT_ENTRY(id, name, var, mode) {id, name, &(var), sizeof(int), mode, nullptr, nullptr, proc_dointvec}

// Many rows have number 0, so only the name tells them apart. For strings the size is the buffer's
// capacity and must not exceed the real array; "printk" and "acct" expose four and three ints in a
// row. "cad_pid" has no data pointer, so its handler has to find the value itself.
static struct ctl_table kern_table[] = {
	INT_ENTRY(0, "sched_compat_yield", sysctl_sched_compat_yield, 0644),
	INT_ENTRY(15, "panic", panic_timeout, 0644),
	INT_ENTRY(52, "core_uses_pid", core_uses_pid, 0644),
	{56, "core_pattern", core_pattern, 128, 0644, nullptr, nullptr, proc_dostring, sysctl_string},
	{0, "tainted", &tainted, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_taint},
	INT_ENTRY(16, "real-root-dev", real_root_dev, 0644),
	INT_ENTRY(0, "print-fatal-signals", print_fatal_signals, 0644),
	INT_ENTRY(0, "silence-level", console_silence_loglevel, 0644),
	INT_ENTRY(0, "alloc_fail_warn", alloc_fail_warn, 0644),
	INT_ENTRY(22, "ctrl-alt-del", C_A_D, 0644),
	{23, "printk", console_printk, 4 * sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{28, "modprobe", modprobe_path, sizeof(modprobe_path), 0644, nullptr, nullptr, proc_dostring, sysctl_string},
	{49, "hotplug", uevent_helper, UEVENT_HELPER_PATH_LEN, 0644, nullptr, nullptr, proc_do_uevent_helper,
	 sysctl_uevent_helper},
	{30, "acct", acct_parm, 3 * sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	INT_ENTRY(38, "sysrq", __sysrq_enabled, 0644),
	{0, "cad_pid", nullptr, sizeof(int), 0600, nullptr, nullptr, proc_do_cad_pid},
	INT_ENTRY(39, "threads-max", max_threads, 0644),
	{40, "random", nullptr, 0, 0555, random_table},
	{46, "overflowuid", &overflowuid, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec,
	 &minolduid, &maxolduid},
	{47, "overflowgid", &overflowgid, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec,
	 &minolduid, &maxolduid},
	{55, "pid_max", &pid_max, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec,
	 &pid_max_min, &pid_max_max},
	INT_ENTRY(0, "ve_meminfo", glob_ve_meminfo, 0644),
	INT_ENTRY(0, "sysrq-key", sysrq_key_scancode, 0644),
	INT_ENTRY(57, "panic_on_oops", panic_on_oops, 0644),
	{60, "printk_ratelimit", &printk_ratelimit_jiffies, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_jiffies,
	 sysctl_jiffies},
	INT_ENTRY(61, "printk_ratelimit_burst", printk_ratelimit_burst, 0644),
	INT_ENTRY(63, "ngroups_max", ngroups_max, 0444),
	INT_ENTRY(66, "unknown_nmi_panic", unknown_nmi_panic, 0644),
	{0, "nmi_watchdog", &nmi_watchdog_enabled, sizeof(int), 0644, nullptr, nullptr, proc_nmi_enabled},
	INT_ENTRY(76, "panic_on_unrecovered_nmi", panic_on_unrecovered_nmi, 0644),
	INT_ENTRY(67, "bootloader_type", bootloader_type, 0444),
	INT_ENTRY(0, "kstack_depth_to_print", kstack_depth_to_print, 0644),
	INT_ENTRY(68, "randomize_va_space", randomize_va_space, 0644),
	{0, "acpi_video_flags", &acpi_realmode_flags, sizeof(acpi_realmode_flags), 0644, nullptr, nullptr,
	 proc_doulongvec_minmax},
	INT_ENTRY(74, "max_lock_depth", max_lock_depth, 0644),
	INT_ENTRY(0, "maps_protect", maps_protect, 0644),
	{0, "poweroff_cmd", poweroff_cmd, POWEROFF_CMD_PATH_LEN, 0644, nullptr, nullptr, proc_dostring, sysctl_string},
	{98, "zokelan", nullptr, 0, 0500, zokelan_table},
	{},
};

// Units depend on the handler. The jiffies handlers take seconds: at 1000 ticks a second, writing
// 5 to stat_interval stores 5000. dirty_expire_centisecs takes hundredths, so 3000 means 30
// seconds and is stored as 30000. Replacing such a handler with proc_dointvec would expose raw
// ticks.
static struct ctl_table vm_table[] = {
	INT_ENTRY(5, "overcommit_memory", sysctl_overcommit_memory, 0644),
	INT_ENTRY(16, "overcommit_ratio", sysctl_overcommit_ratio, 0644),
	INT_ENTRY(33, "panic_on_oom", sysctl_panic_on_oom, 0644),
	{19, "swappiness", &vm_swappiness, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec,
	 &zero, &one_hundred},
	INT_ENTRY(0, "oom_kill_allocating_task", sysctl_oom_kill_allocating_task, 0644),
	INT_ENTRY(10, "page-cluster", page_cluster, 0644),
	// Dirty-page limits and writeback (mm/page-writeback.cpp, mm/pdflush.cpp).
	{11, "dirty_background_ratio", &dirty_background_ratio, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec_minmax, sysctl_intvec, &zero, &one_hundred},
	{12, "dirty_ratio", &vm_dirty_ratio, sizeof(int), 0644, nullptr, nullptr, dirty_ratio_handler, sysctl_intvec,
	 &zero, &one_hundred},
	{0, "dirty_writeback_centisecs", &dirty_writeback_interval, sizeof(int), 0644, nullptr, nullptr,
	 dirty_writeback_centisecs_handler},
	{0, "dirty_expire_centisecs", &dirty_expire_interval, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec_userhz_jiffies},
	INT_ENTRY(15, "nr_pdflush_threads", nr_pdflush_threads, 0444),
	{23, "laptop_mode", &laptop_mode, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_jiffies, sysctl_jiffies},
	{24, "block_dump", &block_dump, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, sysctl_intvec, &zero},
	{20, "lowmem_reserve_ratio", sysctl_lowmem_reserve_ratio, sizeof(sysctl_lowmem_reserve_ratio), 0644, nullptr,
	 nullptr, lowmem_reserve_ratio_sysctl_handler, sysctl_intvec},
	{29, "drop_caches", &sysctl_drop_caches, sizeof(int), 0644, nullptr, nullptr, drop_caches_sysctl_handler,
	 sysctl_intvec},
	{21, "min_free_kbytes", &min_free_kbytes, sizeof(int), 0644, nullptr, nullptr, min_free_kbytes_sysctl_handler,
	 sysctl_intvec, &zero},
	{30, "percpu_pagelist_fraction", &percpu_pagelist_fraction, sizeof(int), 0644, nullptr, nullptr,
	 percpu_pagelist_fraction_sysctl_handler, sysctl_intvec, &min_percpu_pagelist_fract},
	INT_ENTRY(22, "max_map_count", sysctl_max_map_count, 0644),
	{26, "vfs_cache_pressure", &sysctl_vfs_cache_pressure, sizeof(int), 0644, nullptr, nullptr, proc_dointvec,
	 sysctl_intvec, &zero},
	{27, "legacy_va_layout", &sysctl_legacy_va_layout, sizeof(int), 0644, nullptr, nullptr, proc_dointvec,
	 sysctl_intvec, &zero},
	{0, "stat_interval", &sysctl_stat_interval, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_jiffies,
	 sysctl_jiffies},
	{34, "vdso_enabled", &vdso_enabled, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, sysctl_intvec, &zero},
	{0, "nr_hugepages", &max_huge_pages, sizeof(unsigned long), 0644, nullptr, nullptr, hugetlb_sysctl_handler,
	 nullptr, &hugetlb_zero, &hugetlb_infinity},
	INT_ENTRY(25, "hugetlb_shm_group", sysctl_hugetlb_shm_group, 0644),
	{0, "hugepages_treat_as_movable", &hugepages_treat_as_movable, sizeof(int), 0644, nullptr, nullptr,
	 hugetlb_treat_movable_handler},
	{0, "nr_overcommit_hugepages", &nr_overcommit_huge_pages, sizeof(unsigned long), 0644, nullptr, nullptr,
	 hugetlb_overcommit_handler, nullptr, &hugetlb_zero, &hugetlb_infinity},
	{},
};

// Limits with a floor of zero and no ceiling, as the last field is left null. Numbers need to be
// unique only within one array, so 1 to 3 may recur in fs_table.
static struct ctl_table inotify_table[] = {
	{1, "max_user_instances", &inotify_max_user_instances, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec_minmax, sysctl_intvec, &zero},
	{2, "max_user_watches", &inotify_max_user_watches, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax,
	 sysctl_intvec, &zero},
	{3, "max_queued_events", &inotify_max_queued_events, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec_minmax, sysctl_intvec, &zero},
	{},
};

// Filled by the misc binary-format code's own files, not by this tree.
static struct ctl_table binfmt_misc_table[] = {
	{},
};

// Some rows are views of one structure: "inode-nr" shows the first two of the seven ints that
// "inode-state" shows, and "file-max" makes a single field of files_stat writable while "file-nr"
// stays read-only. The int counts must follow the layout of those structures.
static struct ctl_table fs_table[] = {
	{1, "inode-nr", &inodes_stat, 2 * sizeof(int), 0444, nullptr, nullptr, proc_dointvec},
	{2, "inode-state", &inodes_stat, 7 * sizeof(int), 0444, nullptr, nullptr, proc_dointvec},
	{0, "file-nr", &files_stat, 3 * sizeof(int), 0444, nullptr, nullptr, proc_nr_files},
	{7, "file-max", &files_stat.max_files, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{8, "dentry-state", &dentry_stat, 6 * sizeof(int), 0444, nullptr, nullptr, proc_dointvec},
	{11, "overflowuid", &fs_overflowuid, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec,
	 &minolduid, &maxolduid},
	{12, "overflowgid", &fs_overflowgid, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec,
	 &minolduid, &maxolduid},
	INT_ENTRY(13, "leases-enable", leases_enable, 0644),
	INT_ENTRY(14, "dir-notify-enable", dir_notify_enable, 0644),
	{15, "lease-break-time", &lease_break_time, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax,
	 sysctl_intvec, &lease_break_min, &lease_break_max},
	{0, "aio-nr", &aio_nr, sizeof(aio_nr), 0444, nullptr, nullptr, proc_doulongvec_minmax},
	{0, "aio-max-nr", &aio_max_nr, sizeof(aio_max_nr), 0644, nullptr, nullptr, proc_doulongvec_minmax},
	{20, "inotify", nullptr, 0, 0555, inotify_table},
	INT_ENTRY(69, "suid_dumpable", suid_dumpable, 0644),
	{0, "binfmt_misc", nullptr, 0, 0555, binfmt_misc_table},
	INT_ENTRY(0, "vsyscall", sysctl_at_vsyscall, 0644),
	INT_ENTRY(0, "odirect_enable", odirect_enable, 0644),
	INT_ENTRY(0, "lsyscall_enable", lsyscall_enable, 0644),
	{},
};

static struct ctl_table debug_table[] = {
	INT_ENTRY(0, "decode_call_traces", decode_call_traces, 0644),
	INT_ENTRY(0, "exception-trace", show_unhandled_signals, 0644),
	{},
};

// Holds only the end row, so that "dev" exists as a directory with nothing listed here.
static struct ctl_table dev_table[] = {
	{},
};

// Not static, so other files can reach the tree from here. A lookup goes down one array per path
// part: kernel, then random, leads through kern_table to random_table. Mode 0555 lets everyone
// list these directories and gives no one a write bit.
struct ctl_table root_table[] = {
	{CTL_KERN, "kernel", nullptr, 0, 0555, kern_table},
	{CTL_VM, "vm", nullptr, 0, 0555, vm_table},
	{CTL_NET, "net", nullptr, 0, 0555, net_table},
	{CTL_FS, "fs", nullptr, 0, 0555, fs_table},
	{CTL_DEBUG, "debug", nullptr, 0, 0555, debug_table},
	{CTL_DEV, "dev", nullptr, 0, 0555, dev_table},
	{},
};
