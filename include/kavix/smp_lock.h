// The big kernel lock: a recursive sleeping lock held across schedule(),
// which drops it for the task that sleeps and takes it again on its return.
#pragma once

#include <kavix/compiler.h>

KAPI void lock_kernel(void);
KAPI void unlock_kernel(void);
KAPI void __release_kernel_lock(void);
KAPI int __reacquire_kernel_lock(void);
// Whether the current task holds it.
KAPI int kernel_locked(void);
