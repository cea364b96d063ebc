// The semaphores' slow-path entries: down, down_interruptible,
// down_trylock and up reach lib/semaphore.cpp through them.
#include <kavix/semaphore.h>
#include <asm/sleeping_lock_entry.h>

__asm__(".pushsection .sched.text, \"ax\"\n"
	SLOW_PATH_ENTRY(__down_failed, __down, KEEP_EAX)
	SLOW_PATH_ENTRY(__down_failed_interruptible, __down_interruptible, RESULT_IN_EAX)
	SLOW_PATH_ENTRY(__down_failed_trylock, __down_trylock, RESULT_IN_EAX)
	SLOW_PATH_ENTRY(__up_wakeup, __up, KEEP_EAX)
	".popsection");
