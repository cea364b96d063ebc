// The 8253/8254 programmable interval timer: its ports, its input clock and
// the lock every user of its registers (the tick, the clock source, the TSC
// calibration, the speaker) holds around a register sequence.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/jiffies.h>

#define PIT_MODE 0x43
#define PIT_CH0 0x40
#define PIT_CH2 0x42
#define PIT_GATE 0x61 // speaker and channel-2 gate control

#define CLOCK_TICK_RATE 1193182 // Hz
#define LATCH ((CLOCK_TICK_RATE + HZ / 2) / HZ)
static_assert(LATCH == 1193);

struct clock_event_device;

KAPI spinlock_t i8253_lock;
KAPI struct clock_event_device pit_clockevent;
KAPI void setup_pit_timer(void);
// Channel 0's count as it runs down to the next reload, latched (the
// caller holds i8253_lock).
KAPI int pit_latched_count(void);
// The PIT as a clock source, registered once the tick no longer needs it alone.
KAPI int init_pit_clocksource(void);
