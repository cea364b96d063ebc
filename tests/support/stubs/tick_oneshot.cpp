// The tick's one-shot mode for units tested without it: no CPU goes
// high-resolution, and every tick device stays periodic unless a test sets
// its mode.
#include "hosted.h"
#include <kavix/tick.h>
#include <kavix/errno.h>

namespace {
struct tick_device tick_devices[NR_CPUS];
} // namespace

extern "C" {
struct tick_device *tick_get_device(int cpu) { return &tick_devices[cpu]; }
int tick_program_event(ktime_t expires, int force) { return 0; }
int tick_init_highres(void) { return -ENODEV; }
}
