// Kernel profiling: the tick's and the scheduler's samples in a histogram
// over the kernel text (/proc/profile), and the event chains profilers
// hook.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

// prof_on: what is profiled (0 off).
#define CPU_PROFILING 1
#define SCHED_PROFILING 2
#define KVM_PROFILING 4
KAPI int prof_on;

KAPI void profile_tick(int type);
KAPI void profile_hits(int type, void *ip, unsigned int nr_hits);
static inline void profile_hit(int type, void *ip) { profile_hits(type, ip, 1); }

struct pt_regs;
// The code address a profiling sample charges: the caller's for time spent
// in lock functions.
KAPI unsigned long profile_pc(struct pt_regs *regs);

// Each CPU's queue of hits: 512 entries in 64 groups of 8, a page.
struct profile_hit {
	u32 pc, hits;
};
#define PROFILE_GRPSHIFT 3
#define PROFILE_GRPSZ (1 << PROFILE_GRPSHIFT)
#define NR_PROFILE_HIT (4096 / sizeof(struct profile_hit))
#define NR_PROFILE_GRP (NR_PROFILE_HIT / PROFILE_GRPSZ)

// The counter of an address (the last for one beyond the text), the first
// entry of its queue group and the step between the groups it tries.
static constexpr unsigned long profile_index(unsigned long addr, unsigned long text, int shift, unsigned long len)
{
	unsigned long i = (addr - text) >> shift;
	return i < len - 1 ? i : len - 1;
}
static constexpr unsigned int profile_group(unsigned long index)
{
	return (unsigned int)((index & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT);
}
static constexpr unsigned int profile_group_step(unsigned long index)
{
	return (unsigned int)((~(index << 1) & (NR_PROFILE_GRP - 1)) << PROFILE_GRPSHIFT);
}

struct proc_dir_entry;
KAPI void create_prof_cpu_mask(struct proc_dir_entry *root_irq_dir);

// One hook on every profiling tick (-EBUSY when taken).
KAPI int register_timer_hook(int (*hook)(struct pt_regs *));
KAPI void unregister_timer_hook(int (*hook)(struct pt_regs *));

enum profile_type { PROFILE_TASK_EXIT, PROFILE_MUNMAP };
struct notifier_block;
struct task_struct;
KAPI int profile_event_register(enum profile_type type, struct notifier_block *n);
KAPI int profile_event_unregister(enum profile_type type, struct notifier_block *n);
// A listener of the task-free chain that answers NOTIFY_OK takes over
// freeing the task.
KAPI int task_handoff_register(struct notifier_block *n);
KAPI int task_handoff_unregister(struct notifier_block *n);
KAPI void profile_task_exit(struct task_struct *task);
KAPI int profile_handoff_task(struct task_struct *task);
KAPI void profile_munmap(unsigned long addr);
