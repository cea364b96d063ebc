// Loader test: an init that fails after its module took a reference on
// modsyms: nothing of it may stay behind.
#include "modsyms.h"
#include <kavix/module.h>
#include <kavix/init.h>
#include <kavix/errno.h>

static int __init initfail_init(void) { return modsyms_twice(0) - ENODEV; }
static void initfail_exit(void) {}

module_init(initfail_init);
module_exit(initfail_exit);
