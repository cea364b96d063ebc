// User-mode helpers. Scaffolding: the start-up entry points below are empty
// until the user-mode helpers are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>

KAPI void usermodehelper_init(void) {}
