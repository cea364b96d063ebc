// The entry points that the start-up sequence calls once, in its fixed order.
// Each is defined by the unit that owns its subsystem.
#pragma once

#include <kavix/syscalls.h>

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/efi.h>
#include <kavix/smp_lock.h>

struct task_struct;

// Container layer
KAPI void fairsched_init_early(void);
KAPI void fairsched_init_late(void);

// Core kernel
KAPI void cpuset_init_early(void);
KAPI void cpuset_init(void);
KAPI void cpuset_init_smp(void);
KAPI void tick_init(void);
KAPI void sched_init(void);
KAPI void sched_init_smp(void);
KAPI void migration_init(void);
KAPI void rcu_init(void);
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
KAPI void usermodehelper_init(void);
KAPI void init_irq_proc(void);
#include <kavix/cpumask.h>
KAPI void __set_special_pids(pid_t session);
KAPI void set_special_pids(struct pid *pid);
KAPI void init_pid_ns_set_child_reaper(struct task_struct *tsk);
#include <kavix/kallsyms.h>

// Memory management
KAPI void page_address_init(void);
KAPI void build_all_zonelists(void);
KAPI void page_alloc_init(void);
KAPI void kmem_cache_init(void);
KAPI void anon_vma_init(void);
KAPI void page_writeback_init(void);

// Architecture
KAPI void smp_setup_processor_id(void);
KAPI void trap_init(void);
KAPI void time_init(void);
KAPI void (*late_time_init)(void);
KAPI void mem_init(void);
KAPI void pgtable_cache_init(void);
KAPI void free_initmem(void);
KAPI void check_bugs(void);
KAPI void __noreturn cpu_idle(void);
KAPI int kernel_execve(const char *filename, const char *const argv[], const char *const envp[]);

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

// The first program's arguments and environment ("init=" and the unknown
// boot words fill them), and the "maxcpus=" limit.
KAPI const char *argv_init[], *envp_init[];
KAPI unsigned int max_cpus;

// The initial RAM disk handed over by the loader.
KAPI unsigned long initrd_start, initrd_end;
KAPI int initrd_below_start_ok;
// The root device an initrd's program may choose (kernel.real-root-dev).
KAPI int real_root_dev;

#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
