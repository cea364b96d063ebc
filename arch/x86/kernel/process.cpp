// Kernel threads and the idle loop. Scaffolding: without the scheduler no
// thread can be started, so the start-up sequence stops here with a panic
// that names the missing piece.
#include <kavix/kernel.h>
#include <kavix/start_kernel.h>
#include <asm/irqflags.h>

KAPI int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	panic("kernel_thread: no scheduler yet, the first kernel threads cannot start");
}

KAPI void cpu_idle(void)
{
	for (;;)
		safe_halt();
}
