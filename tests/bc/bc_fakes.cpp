// Fakes shared by the beancounter and environment tests (see bc_fakes.h):
// the current task on the shared fake processor, and bottom halves.
#include <cstdlib>
#include <cstring>
#include "hosted.h"
#include "bc_fakes.h"
#include "fake_cpu.h"
#include <kavix/sched.h>
#include <asm/thread_info.h>

namespace bcfake {
struct task_struct task;
void reset_task()
{
	__builtin_memset(&task, 0, sizeof(task));
	fakecpu::thread.task = &task;
}
} // namespace bcfake

extern "C" {
void local_bh_disable(void) {}
void local_bh_enable(void) {}
void local_bh_enable_ip(unsigned long) {}
}

// No CFQ instance runs in these tests: a released beancounter has no
// group records to drop.
#include <kavix/cfq-iosched.h>
extern "C" void bc_fini_ioprio(struct ub_iopriv *) {}
