// Process creation. Scaffolding: the task caches and copying of tasks are not
// built yet.
#include <kavix/start_kernel.h>

KAPI void fork_init(unsigned long mempages) {}
KAPI void proc_caches_init(void) {}
