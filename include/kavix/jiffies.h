// The tick counter: 1000 ticks a second. It starts five minutes before its
// 32-bit wrap so code that mishandles the wrap fails early.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

#define HZ 1000
#define USER_HZ 100
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

KAPI u64 jiffies_64;
KAPI volatile unsigned long jiffies; // the low word of jiffies_64, aliased by the linker

#define time_after(a, b) ((long)(b) - (long)(a) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)(a) - (long)(b) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

// The whole 64-bit count, read consistently against the tick's update.
KAPI u64 get_jiffies_64(void);
