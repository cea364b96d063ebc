// Kernel threads. Every one is started by the daemon kthreadd, so it
// inherits the daemon's context rather than its requester's; it can be asked
// to stop and hand back its function's result.
#pragma once

#include <kavix/compiler.h>
#include <kavix/err.h>

struct task_struct;

KAPI struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char namefmt[], ...)
	__printf(3, 4);
KAPI void kthread_bind(struct task_struct *k, unsigned int cpu);
KAPI int kthread_stop(struct task_struct *k);
KAPI int kthread_should_stop(void);
KAPI int kthreadd(void *unused);
KAPI struct task_struct *kthreadd_task;

// Creates and wakes the thread; an error value when creation failed.
#define kthread_run(threadfn, data, namefmt, ...)                                        \
	({                                                                               \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                        \
			wake_up_process(__k);                                            \
		__k;                                                                     \
	})
