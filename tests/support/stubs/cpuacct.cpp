// CPU accounting for units tested without control groups: the subsystem
// stays in the dummy hierarchy, so the scheduler's charge test is false.
#include "hosted.h"
#include <kavix/cgroup.h>

struct cgroupfs_root rootnode;
struct cgroup_subsys cpuacct_subsys = {.subsys_id = cpuacct_subsys_id, .name = "cpuacct", .root = &rootnode};

void cpuacct_charge(struct task_struct *, u64) {}

bool cpuacct_charging;
void cpuacct_charge_entity(struct sched_entity *, u64) {}
