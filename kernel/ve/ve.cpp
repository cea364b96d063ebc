// The host environment ve0 and the start-up hooks of the container layer.
// Scaffolding beyond the record itself: the environment list, start/stop
// hooks and per-environment tables arrive with the container layer.
#include <kavix/ve.h>
#include <kavix/sched.h>

struct ve_struct ve0;

KAPI void prepare_ve0_process(struct task_struct *tsk)
{
	tsk->ve_task_info.owner_env = &ve0;
	tsk->ve_task_info.exec_env = &ve0;
}

KAPI void init_ve0(void) {}
KAPI void prepare_ve0_proc_root(void) {}
KAPI void prepare_ve0_sysctl(void) {}
KAPI void init_ve_system(void) {}
