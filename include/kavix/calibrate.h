// Delay-loop and cycle calibration: loops_per_jiffy measured against the
// tick (or preset with "lpj="), and the cycle counter's rate per tick.
#pragma once

#include <kavix/compiler.h>

KAPI unsigned long preset_lpj;
// Counter cycles per tick; -1 when a tick is more than 2^32 cycles.
KAPI unsigned long cycles_per_jiffy;
// Cycles per 1/100 s (USER_HZ), for the container statistics.
KAPI unsigned long cycles_per_clock;

KAPI void calibrate_delay(void);
KAPI unsigned long calibrate_delay_direct(void);
KAPI void calc_cycles_per_jiffy(void);
