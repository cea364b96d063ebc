// Loader test: a module exporting a name the kernel already exports.
#include <kavix/module.h>
#include <kavix/capability.h>

KAPI int capable(int cap) { return 0; }
EXPORT_SYMBOL(capable);
