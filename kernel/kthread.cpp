// Kernel threads and their daemon. Scaffolding: kthreadd's loop needs the
// scheduler.
#include <kavix/start_kernel.h>

KAPI int kthreadd(void *unused) { return 0; }
