// Completions: a count of signals not yet consumed and the queue of tasks
// waiting for one. complete() hands one signal to one waiter; complete_all()
// lets every present and later waiter through.
#pragma once

#include <kavix/wait.h>

struct completion {
	unsigned int done;
	wait_queue_head_t wait;
};

#define COMPLETION_INITIALIZER(work) { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

static inline void init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}

#define INIT_COMPLETION(x) ((x).done = 0)

KAPI void wait_for_completion(struct completion *x);
KAPI int wait_for_completion_interruptible(struct completion *x);
KAPI unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
KAPI long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
KAPI void complete(struct completion *x);
KAPI void complete_all(struct completion *x);
