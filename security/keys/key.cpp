// The key-retention service. Scaffolding: the start-up entry points below are empty
// until keys are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void key_init(void) {}
