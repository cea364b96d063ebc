// The world around the clock-event and tick units in their unit tests: a
// fake monotonic clock, counters of what the tick did, fake devices that
// record their modes and programming, two CPUs (CPU 1 with its own tick
// device), interrupt lines whose affinity may or may not move, and the
// calls to another CPU run in place. Include after hosted.h.
#pragma once
#include <string>
#include <vector>

#include <kavix/clockchips.h>
#include <kavix/tick.h>
#include <kavix/cpumask.h>
#include <asm/ptrace.h>

namespace tickfake {
extern ktime_t now_ns; // the fake monotonic clock
extern int do_timer_calls, process_ticks, user_ticks;
extern bool affinity_settable;
extern std::vector<std::pair<unsigned, unsigned long>> pinned; // (irq, mask) of irq_set_affinity
extern pt_regs *interrupted;
extern struct tick_device cpu1_tick_device; // CPU 1's copy of the per-CPU variable

struct FakeDev {
	clock_event_device dev{};
	std::vector<int> modes;
	std::vector<unsigned long> programmed;
	std::vector<unsigned long> broadcasts; // masks handed to the broadcast operation
	int handled = 0;                        // calls of a recording event handler
	int fail_next = 0; // set_next_event fails this many times with -ETIME
};

FakeDev *of(clock_event_device *d);
// Devices stay linked in the registry for the life of the test program.
FakeDev *make_dev(const char *name, unsigned features, int rating, cpumask_t mask);
// An event handler that only counts its calls.
void count_event(clock_event_device *d);
// Gives CPU 1 its own per-CPU tick device; call once before tick_init.
void setup_two_cpus();
} // namespace tickfake
