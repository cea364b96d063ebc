// The NMI watchdog: long busy waits touch it so it does not fire.
#pragma once
#include <kavix/compiler.h>
KAPI void touch_nmi_watchdog(void);
