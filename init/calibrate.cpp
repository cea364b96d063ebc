// Delay-loop calibration. Scaffolding until the timer interrupt exists: the
// rough default of loops_per_jiffy stays.
#include <kavix/start_kernel.h>

KAPI void calibrate_delay(void) {}

// Set by "lpj=": skips the calibration.
unsigned long preset_lpj;
