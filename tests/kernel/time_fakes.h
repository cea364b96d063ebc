// The surroundings of the time units in the unit tests: interrupt flags,
// spinlocks that count their holders, the current thread, a privilege switch,
// user memory with a faulting range and an allocator. Include after hosted.h.
#pragma once

#include <kavix/types.h>

namespace timefake {
// Locks currently held (every lock taken through the fakes).
extern int locks_held;
// Lock acquisitions so far.
extern long lock_calls;
// Whether the caller has the time-setting privilege.
extern bool privileged;
// Copies to or from this range fail.
extern unsigned char bad_user[64];
// Interrupts are on.
bool irqs_on();
// Next kzalloc fails.
extern bool fail_alloc;
// Timeouts asked of schedule_timeout_*, each sleep completing at once.
extern long slept_timeouts[8];
extern int sleeps;
void reset();
} // namespace timefake
