// Loader test: writing its parameter "crash" faults inside the module, so
// the oops report names it.
#include <kavix/module.h>
#include <kavix/moduleparam.h>
#include <kavix/init.h>

namespace {

int *volatile nowhere;

int crash_set(const char *, const struct kernel_param *)
{
	*nowhere = 1;
	return 0;
}

} // namespace

module_param_call(crash, crash_set, nullptr, nullptr, 0200);

static int __init oopsmod_init(void) { return 0; }
static void oopsmod_exit(void) {}

module_init(oopsmod_init);
module_exit(oopsmod_exit);
