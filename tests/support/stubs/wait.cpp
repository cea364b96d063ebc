// Wait queues for units tested without the scheduler's sleeps: with the
// one task of the sched stub nothing ever waits, so there is none to wake.
#include "hosted.h"
#include <kavix/wait.h>

extern "C" {
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state) {}
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state) {}
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait) {}
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key) { return 0; }
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key) {}
}
