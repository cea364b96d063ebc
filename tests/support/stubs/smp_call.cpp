// Calls on other processors for units tested on the one processor a unit
// test has: a call to this processor runs here with interrupts off, as the
// others would run it; no other processor can be reached.
#include "hosted.h"
#include <kavix/smp.h>
#include <kavix/errno.h>
#include <asm/irqflags.h>

extern "C" {
int smp_call_function(void (*func)(void *info), void *info, int retry, int wait) { return 0; }

int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int nonatomic, int wait)
{
	if (cpu != (int)smp_processor_id())
		return -ENXIO;
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}
}
