// Waking tasks on a wait queue. Scaffolding until the scheduler exists: no
// task can sleep yet, so there is never anyone to wake.
#include <kavix/wait.h>

KAPI void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
	(void)q;
	(void)mode;
	(void)nr_exclusive;
	(void)key;
}
