// The time-stamp counter as clock source, scheduler clock and delay-loop
// base, and the state that says whether it can still be trusted.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

KAPI unsigned int tsc_khz;
KAPI unsigned long cyc2ns_scale; // ns per cycle << 10
KAPI int tsc_enabled;
KAPI int tsc_unstable;
// The scheduler clock is native_sched_clock past its tick-count stage, so
// the scheduler may read the counter itself: kept by sched_clock_changed()
// from the time operations and the two TSC flags, read on every switch.
KAPI bool sched_clock_is_tsc;
// To be called after any change of pv_time_ops.sched_clock, tsc_enabled or
// tsc_unstable.
KAPI void sched_clock_changed(void);

KAPI void tsc_init(void);
KAPI unsigned long native_calculate_cpu_khz(void);
KAPI unsigned long long native_sched_clock(void);
KAPI void mark_tsc_unstable(const char *reason);
KAPI int check_tsc_unstable(void);
KAPI int unsynchronized_tsc(void);
KAPI int recalibrate_cpu_khz(void);
// Frequency changes rescale the delay loop and the scheduler clock.
struct notifier_block;
KAPI int time_cpufreq_notifier(struct notifier_block *nb, unsigned long val, void *data);
KAPI int cpufreq_tsc(void);

// cycles * (10^6 / kHz) with the quotient kept to 10 fractional bits.
static inline unsigned long tsc_cyc2ns_scale(unsigned int khz) { return (1000000UL << 10) / khz; }
static inline unsigned long long tsc_cycles_2_ns(u64 cyc, unsigned long scale) { return (cyc * scale) >> 10; }

// The counter check of each CPU bring-up (tsc_sync.cpp).
KAPI void check_tsc_warp(void);
KAPI void check_tsc_sync_source(int cpu);
KAPI void check_tsc_sync_target(void);
