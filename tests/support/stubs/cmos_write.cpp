// The CMOS clock write-back for units tested without the hardware: refused.
#include "hosted.h"
#include <asm/mc146818rtc.h>
#include <kavix/time.h>

extern "C" int update_persistent_clock(struct timespec now) { return -1; }
// No platform keeps NTP from writing the clock back.
int no_sync_cmos_clock;
