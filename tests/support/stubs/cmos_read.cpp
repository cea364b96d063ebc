// The CMOS clock read for units tested without the hardware: the epoch.
#include "hosted.h"
#include <asm/mc146818rtc.h>

extern "C" unsigned long read_persistent_clock(void) { return 0; }
