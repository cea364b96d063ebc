// Mounting the root file system. Scaffolding: the start-up entry points below are empty
// until root mounting is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void prepare_namespace(void) {}

int real_root_dev;
