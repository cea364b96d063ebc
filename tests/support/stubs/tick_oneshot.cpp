// The tick's one-shot mode for units tested without it: no CPU goes
// high-resolution.
#include "hosted.h"
#include <kavix/tick.h>
#include <kavix/errno.h>

extern "C" {
int tick_program_event(ktime_t expires, int force) { return 0; }
int tick_init_highres(void) { return -ENODEV; }
}
