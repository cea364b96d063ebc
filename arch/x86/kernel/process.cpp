// The architecture half of a task's life: the register frame a new task
// starts from (copy_thread), kernel threads, the task switch (__switch_to,
// entered from the stack switch of <asm/switch_to.h>) and the per-CPU idle
// loop with its interchangeable idle routines.
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/start_kernel.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/string.h>
#include <kavix/smp.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/asm-offsets.h>

extern "C" void kernel_thread_helper(void);
extern "C" void ret_from_fork(void);

// ret_from_fork jumps through this slot by offset.
static_assert(__builtin_offsetof(struct pv_cpu_ops, iret) == 116, "PV_CPU_iret in switch_to.S");


#define TS_POLLING 0x0002

#define savesegment(seg, value) __asm__("mov %%" #seg ", %0" : "=r"(value) : : "memory")
#define loadsegment(seg, value) __asm__ __volatile__("movl %k0, %%" #seg : : "rm"(value))

// ---- kernel threads ------------------------------------------------------------------

KAPI int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	if (!ve_allow_kthreads && get_exec_env() != &ve0) {
		printk("kernel_thread call inside container\n");
		dump_stack();
		return -EPERM;
	}

	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	regs.ebx = (unsigned long)fn;
	regs.edx = (unsigned long)arg;
	regs.xds = __USER_DS;
	regs.xes = __USER_DS;
	regs.xfs = __KERNEL_PERCPU;
	regs.orig_eax = -1;
	regs.eip = (unsigned long)kernel_thread_helper;
	regs.xcs = __KERNEL_CS | pv_info.kernel_rpl;
	regs.eflags = X86_EFLAGS_IF | 0x86; // interrupts on; SF, PF and the reserved bit

	return (int)do_fork(flags | CLONE_VM | CLONE_UNTRACED, 0, &regs, 0, nullptr, nullptr);
}

// ---- fork, exit ------------------------------------------------------------------------

// Live FPU state is saved before the task record is copied, so the child
// starts with the parent's registers rather than stale ones.
KAPI void prepare_to_copy(struct task_struct *tsk)
{
	if (task_thread_info(tsk)->status & 0x0001 /* TS_USEDFPU */)
		return; // no task owns the FPU yet: its state handling joins here
	tsk->fpu_counter = 0;
}

// The child's frame sits 8 bytes below the top of its stack; it resumes in
// ret_from_fork with that frame as its stack.
KAPI int copy_thread(int nr, unsigned long clone_flags, unsigned long esp, unsigned long unused,
		     struct task_struct *p, struct pt_regs *regs)
{
	struct pt_regs *childregs = (struct pt_regs *)((char *)p->stack + THREAD_SIZE - 8) - 1;
	*childregs = *regs;
	childregs->eax = 0;
	childregs->esp = esp;

	p->thread.esp = (unsigned long)childregs;
	p->thread.esp0 = (unsigned long)(childregs + 1);
	p->thread.eip = (unsigned long)ret_from_fork;
	savesegment(gs, p->thread.gs);

	// The I/O bitmap and TLS descriptors of user tasks join with the
	// system calls that set them; a new task starts with neither.
	p->thread.io_bitmap_ptr = nullptr;
	p->thread.io_bitmap_max = 0;
	return 0;
}

KAPI void exit_thread(void)
{
	struct task_struct *me = current;
	if (unlikely(me->thread.io_bitmap_ptr)) {
		me->thread.io_bitmap_ptr = nullptr;
		me->thread.io_bitmap_max = 0;
	}
}

KAPI void release_thread(struct task_struct *dead) { BUG_ON(dead->mm); }

// ---- the task switch -----------------------------------------------------------------

// Entered on next's stack with interrupts off, from the stack switch.
KAPI struct task_struct *__attribute__((regparm(3))) __switch_to(struct task_struct *prev, struct task_struct *next)
{
	struct thread_struct *prev_t = &prev->thread, *next_t = &next->thread;
	int cpu = smp_processor_id();
	struct tss_struct *tss = &per_cpu(init_tss, cpu);

	// No task owns live FPU registers yet (the lazy FPU switch joins with
	// the FPU state): a task that did not use it restarts its count.
	prev->fpu_counter = 0;

	load_esp0(tss, next_t);
	savesegment(gs, prev_t->gs);
	load_TLS(next_t, cpu);
	if (unlikely(pv_info.kernel_rpl) && prev_t->iopl != next_t->iopl)
		pv_cpu_ops.set_iopl_mask(next_t->iopl);

	arch_leave_lazy_cpu_mode();
	if (prev_t->gs | next_t->gs)
		loadsegment(gs, next_t->gs);
	return prev;
}

// ---- the idle loop ---------------------------------------------------------------------

void (*pm_idle)(void);
int boot_option_idle_override;
int force_mwait;
static int hlt_counter;
DEFINE_PER_CPU(unsigned char, cpu_idle_state);

KAPI void disable_hlt(void) { hlt_counter++; }
KAPI void enable_hlt(void) { hlt_counter--; }

// Halts until the next interrupt unless a reschedule is already pending;
// the test and the halt are atomic against an interrupt that sets it.
KAPI void default_idle(void)
{
	if (!hlt_counter && boot_cpu_data.hlt_works_ok) {
		current_thread_info()->status &= ~TS_POLLING;
		smp_mb();
		local_irq_disable();
		if (!need_resched())
			safe_halt();
		else
			local_irq_enable();
		current_thread_info()->status |= TS_POLLING;
	} else {
		cpu_relax();
	}
}

KAPI void poll_idle(void)
{
	local_irq_enable();
	cpu_relax();
}

KAPI void mwait_idle_with_hints(unsigned long eax, unsigned long ecx)
{
	if (need_resched())
		return;
	__asm__ __volatile__("monitor" : : "a"(&current_thread_info()->flags), "c"(0), "d"(0));
	smp_mb();
	if (!need_resched())
		__asm__ __volatile__("mwait" : : "a"(eax), "c"(ecx));
}

KAPI void mwait_idle(void)
{
	local_irq_enable();
	mwait_idle_with_hints(0, 0);
}

KAPI void select_idle_routine(const struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_MWAIT)) {
		printk("monitor/mwait feature present.\n");
		if (!pm_idle) {
			printk("using mwait in idle threads.\n");
			pm_idle = mwait_idle;
		}
	}
}

static int __init idle_setup(char *str)
{
	if (!str) // a bare "idle" names no routine
		return -1;
	if (!strcmp(str, "poll")) {
		printk("using polling idle threads.\n");
		pm_idle = poll_idle;
		if (smp_num_siblings > 1)
			printk("WARNING: polling idle and HT enabled, performance may degrade.\n");
	} else if (!strcmp(str, "mwait")) {
		force_mwait = 1;
	} else {
		return -1;
	}
	boot_option_idle_override = 1;
	return 0;
}
early_param("idle", idle_setup);

// The idle task's body on every CPU; never returns.
KAPI void __noreturn cpu_idle(void)
{
	int cpu = smp_processor_id();
	current_thread_info()->status |= TS_POLLING;
	for (;;) {
		while (!need_resched()) {
			if (__get_cpu_var(cpu_idle_state))
				__get_cpu_var(cpu_idle_state) = 0;
			rmb();
			void (*idle)(void) = pm_idle ? pm_idle : default_idle;
			idle();
		}
		(void)cpu;
		schedule();
	}
}

// ---- wait channel --------------------------------------------------------------------

// The first return address outside the scheduler on a sleeping task's stack.
KAPI unsigned long get_wchan(struct task_struct *p)
{
	if (!p || p == current || p->state == TASK_RUNNING)
		return 0;
	unsigned long stack_page = (unsigned long)p->stack;
	unsigned long esp = p->thread.esp;
	if (!stack_page || esp < stack_page || esp > THREAD_SIZE - 4 + stack_page)
		return 0;
	// The switch pushed flags, then the frame pointer: that is the first
	// link of the chain.
	unsigned long ebp = *(unsigned long *)esp;
	for (int count = 0; count < 16; count++) {
		if (ebp < stack_page || ebp > THREAD_SIZE - 8 + stack_page)
			return 0;
		unsigned long eip = *(unsigned long *)(ebp + 4);
		if (!in_sched_functions(eip))
			return eip;
		ebp = *(unsigned long *)ebp;
	}
	return 0;
}

KAPI unsigned long thread_saved_pc(struct task_struct *tsk) { return ((unsigned long *)tsk->thread.esp)[3]; }
