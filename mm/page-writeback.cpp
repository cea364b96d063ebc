// Dirty-page throttling and writeback. Scaffolding: the start-up entry points below are empty
// until writeback is built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void page_writeback_init(void) {}
