// Loader test: a module calling what nobody exports.
#include <kavix/module.h>
#include <kavix/init.h>

KAPI int unknownsym_nowhere(void);

static int __init unknownsym_init(void) { return unknownsym_nowhere(); }

module_init(unknownsym_init);
