// Loader test: a module that takes three symbols of modsyms (one use, one
// reference), one of them going away, and keeps what they gave at load.
#include "modsyms.h"
#include <kavix/module.h>
#include <kavix/init.h>

KAPI int modsymsuser_result;
int modsymsuser_result;
EXPORT_SYMBOL(modsymsuser_result);

static int __init user_init(void)
{
	modsymsuser_result = modsyms_twice(modsyms_value()) + modsyms_old();
	return 0;
}

static void user_exit(void) {}

module_init(user_init);
module_exit(user_exit);
