// Cpusets: the cgroup subsystem "cpuset" that confines a group's tasks to
// CPUs and memory nodes (one node in this system), keeps exclusive
// siblings apart, meters memory pressure and shapes the scheduler's
// domains; and the small "ns" subsystem that gives each new namespace its
// own child group.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/cpumask.h>
#include <kavix/nodemask.h>

struct task_struct;
struct cgroup_subsys;
struct file_operations;
struct zone;
struct zonelist;


KAPI struct cgroup_subsys cpuset_subsys;
KAPI struct cgroup_subsys ns_subsys;
KAPI int number_of_cpusets;
KAPI int cpuset_memory_pressure_enabled;

// The scheduler's view: the online CPUs of the task's cpuset (or of its
// nearest ancestor with any); the locked form under cpuset_lock.
KAPI cpumask_t cpuset_cpus_allowed(struct task_struct *p);
KAPI cpumask_t cpuset_cpus_allowed_locked(struct task_struct *p);
KAPI void cpuset_lock(void);
KAPI void cpuset_unlock(void);

// The current task's nodes and spread flags follow its cpuset's changes.
KAPI void cpuset_update_task_memory_state(void);
// The node after the current task's rotor among its allowed nodes (the
// first one after the last), stored back in the rotor.
KAPI int cpuset_mem_spread_node(void);
// Whether the current task may take memory from the zone. The soft wall
// lets a request without __GFP_HARDWALL go up to the nearest mem-exclusive
// ancestor's nodes and may sleep for it; the hard wall never sleeps. The
// allocator asks only while more than one cpuset exists.
KAPI int __cpuset_zone_allowed_softwall(struct zone *z, gfp_t gfp_mask);
KAPI int __cpuset_zone_allowed_hardwall(struct zone *z, gfp_t gfp_mask);
// The out-of-memory killer favours tasks whose nodes meet the allocating
// task's.
KAPI int cpuset_mems_allowed_intersects(const struct task_struct *tsk1, const struct task_struct *tsk2);
// The task's cpuset's nodes that have memory.
KAPI nodemask_t cpuset_mems_allowed(struct task_struct *tsk);
// Whether some zone of the list is on a node the current task may use.
KAPI int cpuset_zonelist_valid_mems_allowed(struct zonelist *zl);
// Whether the current task's cpuset is having its nodes changed.
KAPI int current_cpuset_is_being_rebound(void);
// One event in the memory-pressure meter of the current task's cpuset.
KAPI void __cpuset_memory_pressure_bump(void);
static inline void cpuset_memory_pressure_bump(void)
{
	if (cpuset_memory_pressure_enabled)
		__cpuset_memory_pressure_bump();
}

// The "Cpus_allowed" and "Mems_allowed" lines of /proc/<pid>/status at
// buffer; the new end.
KAPI char *cpuset_task_status_allowed(struct task_struct *task, char *buffer);
KAPI const struct file_operations proc_cpuset_operations;

// A task with new namespaces gets a child group of the ns hierarchy.
KAPI [[nodiscard]] int ns_cgroup_clone(struct task_struct *tsk);
