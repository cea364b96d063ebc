// The entry points that the start-up sequence calls once, in its fixed order.
// Each is defined by the unit that owns its subsystem.
#pragma once

#include <kavix/syscalls.h>

#include <kavix/compiler.h>
#include <kavix/types.h>

struct task_struct;

// Container layer
KAPI void ub_init_early(void);
KAPI void ub_init_late(void);
KAPI void ub_init_pbc(void);
KAPI void fairsched_init_late(void);

// Core kernel
KAPI void cgroup_init_early(void);
KAPI void cgroup_init(void);
KAPI void cpuset_init_early(void);
KAPI void cpuset_init(void);
KAPI void cpuset_init_smp(void);
KAPI void tick_init(void);
KAPI void sched_init(void);
KAPI void sched_init_smp(void);
KAPI void migration_init(void);
KAPI void rcu_init(void);
KAPI void pidhash_init(void);
KAPI void pidmap_init(void);
KAPI void init_timers(void);
KAPI void hrtimers_init(void);
KAPI void softirq_init(void);
KAPI void spawn_ksoftirqd(void);
KAPI void timekeeping_init(void);
KAPI void profile_init(void);
KAPI void fork_init(unsigned long mempages);
KAPI void proc_caches_init(void);
KAPI void signals_init(void);
KAPI void taskstats_init_early(void);
KAPI void delayacct_init(void);
KAPI void init_workqueues(void);
KAPI void flush_scheduled_work(void);
KAPI void usermodehelper_init(void);
KAPI void init_irq_proc(void);
KAPI int kthreadd(void *unused);
KAPI void init_idle_bootup_task(struct task_struct *idle);
KAPI void schedule(void);
#include <kavix/cpumask.h>
KAPI int set_cpus_allowed(struct task_struct *p, cpumask_t new_mask);
KAPI void __set_special_pids(pid_t session);
KAPI void init_pid_ns_set_child_reaper(struct task_struct *tsk);
KAPI struct task_struct *find_task_by_pid(pid_t nr);
KAPI pid_t task_pid_nr(struct task_struct *tsk);
KAPI void lock_kernel(void);
KAPI void unlock_kernel(void);
KAPI void __print_symbol(const char *fmt, unsigned long address);
#define print_fn_descriptor_symbol(fmt, addr) __print_symbol(fmt, (unsigned long)(addr))

// Memory management
KAPI void page_address_init(void);
KAPI void build_all_zonelists(void);
KAPI void page_alloc_init(void);
KAPI void kmem_cache_init(void);
KAPI void anon_vma_init(void);
KAPI void page_writeback_init(void);
KAPI unsigned long num_physpages;

// Architecture
KAPI void trap_init(void);
KAPI void time_init(void);
KAPI void (*late_time_init)(void);
KAPI void mem_init(void);
KAPI void pgtable_cache_init(void);
KAPI void free_initmem(void);
KAPI void check_bugs(void);
KAPI void calibrate_delay(void);
KAPI int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
KAPI void __noreturn cpu_idle(void);
KAPI int kernel_execve(const char *filename, const char *const argv[], const char *const envp[]);
KAPI int efi_enabled;
KAPI void efi_enter_virtual_mode(void);

// File systems, block, keys, drivers
KAPI void vfs_caches_init_early(void);
KAPI void vfs_caches_init(unsigned long mempages);
KAPI void buffer_init(void);
KAPI void unnamed_dev_init(void);
KAPI void key_init(void);
KAPI void radix_tree_init(void);
KAPI void proc_root_init(void);
KAPI void console_init(void);
KAPI void driver_init(void);
KAPI void acpi_early_init(void);
KAPI void prepare_namespace(void);
KAPI void zokelan_init(void);

// The initial RAM disk handed over by the loader.
KAPI unsigned long initrd_start, initrd_end;
KAPI int initrd_below_start_ok;

#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
