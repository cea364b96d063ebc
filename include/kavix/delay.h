// Busy-wait delays calibrated by loops_per_jiffy.
#pragma once

#include <kavix/compiler.h>

KAPI unsigned long loops_per_jiffy;
KAPI void __delay(unsigned long loops);
KAPI void __const_udelay(unsigned long xloops);
KAPI void __udelay(unsigned long usecs);
KAPI void __ndelay(unsigned long nsecs);
KAPI void use_tsc_delay(void);
KAPI int read_current_timer(unsigned long *timer_value);

#define udelay(n) __udelay(n)
#define ndelay(n) __ndelay(n)

static inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		__udelay(1000);
}
