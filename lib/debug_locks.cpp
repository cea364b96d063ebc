// The lock-debugging switch, and the switch that lets the consoles ignore
// their locks while a crash is being reported.
#include <kavix/kernel.h>
#include <kavix/console.h>
#include <kavix/smp.h>
#include <asm/atomic.h>

int debug_locks = 1;
int debug_locks_silent;
int oops_in_progress;

KAPI int debug_locks_off(void)
{
	if (xchg(&debug_locks, 0)) {
		if (!debug_locks_silent) {
			// Make the console verbose so the report that follows is seen.
			if (console_loglevel)
				console_loglevel = 15;
			return 1;
		}
	}
	return 0;
}

KAPI void bust_spinlocks(int yes)
{
	if (printk_no_wake_var[smp_processor_id()].flag)
		return;
	if (yes) {
		++oops_in_progress;
	} else {
		console_unblank();
		if (--oops_in_progress == 0)
			wake_up_klogd();
	}
}
