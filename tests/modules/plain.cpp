// Loader test: a module with nothing but a start and an end, built with
// whatever version magic the test asks of the build.
#include <kavix/module.h>
#include <kavix/init.h>

static int __init plain_init(void) { return 0; }
static void plain_exit(void) {}

module_init(plain_init);
module_exit(plain_exit);
