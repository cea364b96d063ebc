// The boot task: its record and its 4 KB stack, whose base holds the
// thread_info the entry code's first stack pointer sits above. It heads the
// task list and becomes the boot processor's idle task.
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/mm_types.h>
#include <kavix/beancounter.h>
#include <kavix/fairsched.h>
#include <asm/asm-offsets.h>

// The kernel's address space: the master directory, which kernel threads
// borrow until a user address space has been loaded. One reference on the
// record is its own and never goes; each CPU's first task (the boot task,
// the idle tasks) takes another in cpu_init.
struct mm_struct init_mm = {
	.mm_rb = RB_ROOT,
	.pgd = swapper_pg_dir,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	.mmlist = LIST_HEAD_INIT(init_mm.mmlist),
	.cpu_vm_mask = CPU_MASK_ALL,
	.context = {nullptr, 0, __MUTEX_INITIALIZER(init_mm.context.lock), nullptr},
	.mm_ub = &ub0,
};

union thread_union init_thread_union __section(".data.init_task") __aligned(THREAD_SIZE) = {
	// Every task's thread_info is copied from this one: a restart_syscall
	// with no restart pending must find the refusing restart, not null.
	{&init_task, nullptr, 0, 0, 0, 0, {0xFFFFFFFFUL}, nullptr, 0, {do_no_restart_syscall, 0, 0, 0, 0, 0}},
};

struct task_struct init_task = {
	.state = 0,
	.stack = &init_thread_union,
	.usage = ATOMIC_INIT(2),
	.flags = 0,
	.prio = 120,
	.static_priority = 120,
	.normal_priority = 120,
	.rt_link = LIST_HEAD_INIT(init_task.rt_link),
	.sched_class = nullptr, // set by sched_init
	.se = {},
	.preempt_notifiers = LIST_HEAD_INIT(init_task.preempt_notifiers),
	.policy = SCHED_NORMAL,
	.cpus_allowed = CPU_MASK_ALL,
	.rr_slice = DEF_TIMESLICE,
	.sched_info = {},
	.realtime_priority = 0,
	.cap_effective = ~0U & ~(1U << 8),
	.cap_inheritable = 0,
	.cap_permitted = ~0U,
	.keep_capabilities = 0,
	.comm = "swapper",
	.fpu_counter = 0,
	// Every task inherits the SYSENTER code segment that the switch loads
	// (vm86 tasks clear it for the while).
	.thread = {.tls_array = {}, .esp0 = 0, .sysenter_cs = __KERNEL_CS, .tls_gen = 1},
	.ve_task_info = {&ve0, &ve0, nullptr},
	.exit_state = 0,
	.exit_code = 0,
	.nvcsw = 0,
	.nivcsw = 0,
	.robust_list = nullptr,
	.pi_state_cache = nullptr,
	.task_bc = {},
	.lock_depth = -1,
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.mm = nullptr,
	.active_mm = &init_mm,
	.exit_signal = 0,
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.pid = 0,
	.tgid = 0,
	.group_leader = &init_task,
	.pids = {},
	.pi_lock = __SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.pi_waiters = PLIST_HEAD_INIT(init_task.pi_waiters),
	.pi_blocked_on = nullptr,
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
	.fsched_node = &fairsched_init_node,
};
