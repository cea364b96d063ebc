// Reboot and power-off entry points.
#include <kavix/reboot.h>

KAPI void emergency_restart(void) { machine_emergency_restart(); }
