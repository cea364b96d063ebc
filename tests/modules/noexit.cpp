// Loader test: a module that starts but has no end, so can never be removed.
#include <kavix/module.h>
#include <kavix/init.h>

static int __init noexit_init(void) { return 0; }

module_init(noexit_init);
