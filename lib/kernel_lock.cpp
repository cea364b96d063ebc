// The big kernel lock. Scaffolding: only the boot task runs until the
// scheduler exists, so the lock is tracked but never contended; the sleeping
// semaphore form arrives with the scheduler.
#include <kavix/start_kernel.h>

static int kernel_lock_depth = -1;

KAPI void lock_kernel(void) { ++kernel_lock_depth; }
KAPI void unlock_kernel(void) { --kernel_lock_depth; }
