// The reader-writer semaphores' slow-path entries: the lock and release
// steps of include/kavix/rwsem.h reach lib/rwsem.cpp through them.
#include <kavix/rwsem.h>
#include <asm/sleeping_lock_entry.h>

__asm__(".pushsection .sched.text, \"ax\"\n"
	SLOW_PATH_ENTRY(call_rwsem_down_read_failed, rwsem_down_read_failed, RESULT_IN_EAX)
	SLOW_PATH_ENTRY(call_rwsem_down_write_failed, rwsem_down_write_failed, RESULT_IN_EAX)
	SLOW_PATH_ENTRY(call_rwsem_downgrade_wake, rwsem_downgrade_wake, RESULT_IN_EAX)
	// Entered after a release left the count negative, with the count
	// before the release in %edx: only the last active holder, whose
	// share was the whole active part, wakes the queue.
	SLOW_PATH_ENTRY_IF(call_rwsem_wake, rwsem_wake, "\tcmpw $1, %dx\n\tjne 1f\n", RESULT_IN_EAX, "1:\tret\n")
	".popsection");
