// The test transform types as a module, for the user-space tests.
#include <kavix/module.h>
#include <kavix/init.h>
#include "xfrmtest.h"

static int __init xfrmtest_init(void) { return xfrmtest_register(); }
static void xfrmtest_exit(void) { xfrmtest_unregister(); }
module_init(xfrmtest_init);
module_exit(xfrmtest_exit);
