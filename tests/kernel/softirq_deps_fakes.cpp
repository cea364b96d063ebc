// What kernel/softirq.cpp needs beyond the time fakes when a test links it
// only for raising and opening softirqs: the host beancounter, the RCU
// quiescent-state flags and the architecture's do_softirq (no stack switch).
#include "hosted.h"
#include <kavix/interrupt.h>
#include <kavix/beancounter.h>
#include <kavix/rcupdate.h>
#include <asm/irqflags.h>

extern "C" {
struct user_beancounter ub0;
struct rcu_data rcu_bh_cpu_data[NR_CPUS];

void do_softirq(void)
{
	if (in_interrupt())
		return;
	IrqSaveGuard irqs;
	if (local_softirq_pending())
		__do_softirq();
}
}
