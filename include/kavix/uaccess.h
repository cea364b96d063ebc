// User-memory access from code that holds spinlocks: with page faults
// disabled a fault on a user address is not serviced (that could sleep) but
// repaired through the exception table, so the access fails with -EFAULT and
// the caller faults the page in after dropping its locks.
#pragma once

#include <kavix/preempt.h>
#include <kavix/compiler.h>
#include <asm/uaccess.h>

// The fault handler services no fault while the preemption count is raised.
static inline void pagefault_disable(void)
{
	add_preempt_count(1);
	barrier();
}

static inline void pagefault_enable(void)
{
	barrier();
	sub_preempt_count(1);
	barrier();
}

class PagefaultDisabledGuard {
public:
	PagefaultDisabledGuard() { pagefault_disable(); }
	~PagefaultDisabledGuard() { pagefault_enable(); }
	PagefaultDisabledGuard(const PagefaultDisabledGuard &) = delete;
	PagefaultDisabledGuard &operator=(const PagefaultDisabledGuard &) = delete;
};
