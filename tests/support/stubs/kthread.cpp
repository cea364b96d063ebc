// Kernel threads for units tested without them: none can be created.
#include "hosted.h"
#include <kavix/kthread.h>
#include <kavix/err.h>
#include <kavix/errno.h>

extern "C" {
struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char namefmt[], ...)
{
	return (struct task_struct *)ERR_PTR(-ENOMEM);
}
void kthread_bind(struct task_struct *k, unsigned int cpu) {}
int kthread_stop(struct task_struct *k) { return 0; }
int kthread_should_stop(void) { return 0; }
}
