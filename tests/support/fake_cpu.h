// The processor as unit tests see it: an interrupt flag kept in memory behind
// the paravirt interrupt table, the current thread record, and the lock-text
// bounds. Link it with STUBS fake_cpu (tests/support/stubs/fake_cpu.cpp);
// include after hosted.h.
#pragma once

#include <asm/thread_info.h>

namespace fakecpu {
// The thread record kt_current_thread_info points at.
extern struct thread_info thread;
bool irqs_enabled();
void set_irqs(bool on);
} // namespace fakecpu
