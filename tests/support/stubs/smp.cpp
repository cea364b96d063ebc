// Cross-processor calls on the one processor a unit test has: run here,
// with interrupts off as on the others.
#include "hosted.h"
#include <kavix/interrupt.h>
#include <asm/irqflags.h>

extern "C" int on_each_cpu(void (*func)(void *info), void *info, int retry, int wait)
{
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}
