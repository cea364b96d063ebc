// Restarting and stopping the machine.
#pragma once
#include <kavix/compiler.h>
KAPI void emergency_restart(void);
KAPI void machine_emergency_restart(void);
