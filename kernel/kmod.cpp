// User-mode helpers. Scaffolding: the start-up entry points below are empty
// until the user-mode helpers are built; the start-up sequence calls them in order already.
#include <kavix/start_kernel.h>
#include <kavix/module.h>
#include <kavix/errno.h>

KAPI void usermodehelper_init(void) {}

// Filled in when the user-mode helpers and the module loader are built:
// until then nothing can be loaded on demand, and the caller finds what it
// asked for missing as before.
KAPI int request_module(const char *fmt, ...) { return -ENOSYS; }
