// The out-of-memory killer and its container side: badness scores, victim
// search and kill, the notifiers that may free memory first, and the
// beancounter lock, choice and accounting around each kill.
#pragma once

#include <kavix/types.h>
#include <kavix/gfp.h>

struct task_struct;
struct notifier_block;
struct user_beancounter;
struct zonelist;

// 0 kill, 1 panic instead of killing, 2 panic before anything else.
KAPI int sysctl_panic_on_oom;
// Nonzero: kill the task whose allocation failed instead of searching.
KAPI int sysctl_oom_kill_allocating_task;

// Victims killed and not yet gone; bumped each time one's memory is released.
KAPI int oom_kill_counter;
// A victim has a while to die before the next kill goes ahead regardless.
constexpr long OOM_WAIT_JIFFIES = 5000;
KAPI int oom_generation;

KAPI unsigned long badness(struct task_struct *p, unsigned long uptime);
// A candidate and its score. Given to the search: the victim whose kill was
// refused, so that only candidates ranked below it are taken (null task:
// any); the search leaves its choice there.
struct oom_rank {
	struct task_struct *task;
	unsigned long points;
};
// The victim, null when there is none, or OOM_SEARCH_STOP when a victim is
// already dying. The caller holds the task-list lock from one search to the
// next, so a refused victim is still where the walk passes it.
#define OOM_SEARCH_STOP ((struct task_struct *)-1L)
KAPI struct task_struct *oom_select_bad_process(struct user_beancounter *ub, struct oom_rank *rank);
KAPI int oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, const char *message);
KAPI int oom_kill_task(struct task_struct *p);
KAPI void __oom_kill_task(struct task_struct *p, int verbose);
// Callbacks receive a pointer to an unsigned long count of freed pages.
KAPI int register_oom_notifier(struct notifier_block *nb);
KAPI int unregister_oom_notifier(struct notifier_block *nb);

// kernel/bc/oom_kill.cpp: one kill at a time, and the container choice.
KAPI [[nodiscard]] int ub_oom_lock(void);
KAPI void ub_oom_unlock(void);
KAPI void ub_clear_oom(void);
KAPI struct user_beancounter *ub_oom_select_worst(void);
KAPI int ub_oom_task_skip(struct user_beancounter *ub, struct task_struct *tsk);
KAPI void ub_oom_mm_killed(struct user_beancounter *ub);
KAPI void ub_oom_task_dead(struct task_struct *tsk);
KAPI void ub_out_of_memory(struct user_beancounter *ub);
