// Buffer heads. Scaffolding: the start-up entry points below are empty
// until the buffer cache is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void buffer_init(void) {}
