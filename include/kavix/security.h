// The security decisions of the kernel. There is no pluggable module: every
// decision point calls the default capability checks declared here directly.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/capability.h>

struct task_struct;

// 0 when the capability's bit is in the task's effective set, else -EPERM.
KAPI [[nodiscard]] int cap_capable(struct task_struct *tsk, int cap);

// capget/capset policy. The caller holds task_capability_lock and
// tasklist_lock, so the target's sets cannot change between check and set.
KAPI int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted);
KAPI [[nodiscard]] int cap_capset_check(struct task_struct *target, const kernel_cap_t *effective,
					const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
KAPI void cap_capset_set(struct task_struct *target, const kernel_cap_t *effective,
			 const kernel_cap_t *inheritable, const kernel_cap_t *permitted);

struct mm_struct;
// Commits pages of virtual memory to an address space (0 or -ENOMEM); the
// super-user digs a little deeper into what is left.
KAPI [[nodiscard]] int cap_vm_enough_memory(struct mm_struct *mm, long pages);
