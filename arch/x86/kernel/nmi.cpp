// The NMI watchdog. Scaffolding until the watchdog is built: there is nothing
// to touch.
#include <kavix/nmi.h>

KAPI void touch_nmi_watchdog(void) {}
