// The boot task: its record and its 4 KB stack, whose base holds the
// thread_info the entry code's first stack pointer sits above.
#include <kavix/sched.h>
#include <kavix/ve.h>

KAPI struct task_struct init_task;

union thread_union init_thread_union __section(".data.init_task") __aligned(THREAD_SIZE) = {
	{&init_task, nullptr, 0, 0, 0, 0, {0xFFFFFFFFUL}, nullptr, 0},
};

struct task_struct init_task = {
	.state = 0,
	.stack = &init_thread_union,
	.flags = 0,
	.prio = 120,
	.static_prio = 120,
	.normal_prio = 120,
	.pid = 0,
	.tgid = 0,
	.cap_effective = ~0U & ~(1U << 8),
	.cap_inheritable = 0,
	.cap_permitted = ~0U,
	.keep_capabilities = 0,
	.comm = "swapper",
	.ve_task_info = {&ve0, &ve0, nullptr},
	.task_bc = {},
	.group_leader = &init_task,
};
