// The architecture half of a task's life: the register frame a new task
// starts from (copy_thread), kernel threads, the task switch (__switch_to,
// entered from the stack switch of <asm/switch_to.h>) and the per-CPU idle
// loop with its interchangeable idle routines.
#include <kavix/sched.h>
#include <kavix/tick.h>
#include <kavix/sched_rq.h>
#include <kavix/start_kernel.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/string.h>
#include <kavix/smp.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/mm.h>
#include <kavix/random.h>
#include <kavix/personality.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/asm-offsets.h>
#include <asm/traps.h>
#include <asm/i387.h>
#include <asm/vm86.h>
#include <asm/ldt.h>
#include <asm/tls.h>
#include <kavix/slab.h>
#include <kavix/signal.h>
#include <kavix/syscalls.h>
#include <kavix/binfmts.h>
#include <kavix/elfcore.h>
#include <kavix/timer.h>
#include <kavix/namei.h>
#include <kavix/err.h>
#include <asm/siginfo.h>
#include <asm/page.h>
#include <asm/smp.h>

#include <asm/switch_to.h>



// ---- kernel threads ------------------------------------------------------------------

KAPI int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	if (!ve_allow_kthreads && get_exec_env() != &ve0) {
		printk("kernel_thread call inside container\n");
		dump_stack();
		return -EPERM;
	}

	struct pt_regs regs;
	kernel_thread_regs(&regs, fn, arg);
	return (int)do_fork(flags | CLONE_VM | CLONE_UNTRACED, 0, &regs, 0, nullptr, nullptr);
}

// ---- fork, exit ------------------------------------------------------------------------

// Live FPU state is saved before the task record is copied, so the child
// starts with the parent's registers rather than stale ones.
KAPI void prepare_to_copy(struct task_struct *tsk)
{
	unlazy_fpu(tsk);
}

// The child's frame sits 8 bytes below the top of its stack; it resumes in
// ret_from_fork with that frame as its stack.
KAPI int copy_thread(int nr, unsigned long clone_flags, unsigned long esp, unsigned long unused,
		     struct task_struct *p, struct pt_regs *regs)
{
	struct pt_regs *childregs = task_pt_regs(p);
	// One string copy: the compiler's word-by-word loop costs several
	// times the instructions.
	memcpy(childregs, regs, sizeof(*regs));
	childregs->eax = 0;
	childregs->esp = esp;

	p->thread.esp = (unsigned long)childregs;
	p->thread.esp0 = (unsigned long)(childregs + 1);
	p->thread.eip = (unsigned long)ret_from_fork;
	savesegment(gs, p->thread.gs);

	// The child's thread record and flags are the parent's: a parent
	// without a bitmap (flag clear, pointer null and length 0 go together)
	// leaves the child none, one with a bitmap gives it a copy of its own.
	struct task_struct *tsk = current;
	if (unlikely(test_tsk_thread_flag(tsk, TIF_IO_BITMAP))) {
		p->thread.io_bitmap_ptr = (unsigned long *)kmemdup(tsk->thread.io_bitmap_ptr, IO_BITMAP_BYTES,
								     GFP_KERNEL);
		if (!p->thread.io_bitmap_ptr) {
			p->thread.io_bitmap_max = 0;
			clear_tsk_thread_flag(p, TIF_IO_BITMAP);
			return -ENOMEM;
		}
	}

	// The new thread's TLS descriptor comes from the user record in esi.
	if (clone_flags & CLONE_SETTLS) {
		int err = do_set_thread_area(p, -1, (struct user_desc *)childregs->esi, 0);
		if (err) {
			kfree(p->thread.io_bitmap_ptr);
			p->thread.io_bitmap_ptr = nullptr;
			p->thread.io_bitmap_max = 0;
			clear_tsk_thread_flag(p, TIF_IO_BITMAP);
			return err;
		}
	}
	return 0;
}

// Out of line, so that the exit of a task without a bitmap saves no
// registers for it.
static noinline __cold void exit_io_bitmap(struct task_struct *me)
{
	struct tss_struct *tss = &per_cpu(init_tss, smp_processor_id());
	kfree(me->thread.io_bitmap_ptr);
	me->thread.io_bitmap_ptr = nullptr;
	me->thread.io_bitmap_max = 0;
	clear_thread_flag(TIF_IO_BITMAP);
	// The processor's copy must not outlive its owner.
	memset(tss->io_bitmap, 0xff, tss->io_bitmap_max);
	tss->io_bitmap_max = 0;
	io_bitmap_disown(&me->thread);
	tss->x86_tss.io_bitmap_base = INVALID_IO_BITMAP_OFFSET;
}

KAPI void exit_thread(void)
{
	struct task_struct *me = current;
	if (unlikely(me->thread.io_bitmap_ptr))
		exit_io_bitmap(me);
}

KAPI void release_thread(struct task_struct *dead)
{
	BUG_ON(dead->mm);
	release_vm86_irqs(dead);
}

// fork, vfork and clone take the whole frame: the child returns through a
// copy of it.
KAPI long sys_fork(struct pt_regs regs)
{
	return do_fork(SIGCHLD, (unsigned long)regs.esp, &regs, 0, nullptr, nullptr);
}

KAPI long sys_vfork(struct pt_regs regs)
{
	return do_fork(CLONE_VFORK | CLONE_VM | SIGCHLD, (unsigned long)regs.esp, &regs, 0, nullptr, nullptr);
}

KAPI long sys_clone(struct pt_regs regs)
{
	unsigned long clone_flags = (unsigned long)regs.ebx;
	unsigned long newsp = (unsigned long)regs.ecx;
	int *parent_tidptr = (int *)regs.edx;
	int *child_tidptr = (int *)regs.edi;
	if (!newsp)
		newsp = (unsigned long)regs.esp;
	return do_fork(clone_flags, newsp, &regs, 0, parent_tidptr, child_tidptr);
}

KAPI void flush_thread(void)
{
	struct task_struct *tsk = current;
	memset(tsk->thread.debugreg, 0, sizeof(tsk->thread.debugreg));
	memset(tsk->thread.tls_array, 0, sizeof(tsk->thread.tls_array));
	tls_array_changed(&tsk->thread);
	clear_tsk_thread_flag(tsk, TIF_DEBUG);
	clear_fpu(tsk);
	tsk->flags &= ~PF_USED_MATH;
}

// A new program's stack starts up to 8 KB lower at random, unless its
// personality or the system turned that off; always 16-byte aligned.
KAPI unsigned long arch_align_stack(unsigned long sp)
{
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		sp -= get_random_int() % 8192;
	return sp & ~0xfUL;
}

// The new program starts from the same frame; it must leave through iret,
// since sysexit would return to the old program's vDSO address.
KAPI long sys_execve(struct pt_regs regs)
{
	char *filename = getname((const char *)regs.ebx);
	long error = PTR_ERR(filename);
	if (IS_ERR(filename))
		return error;
	error = do_execve(filename, (const char *const *)regs.ecx, (const char *const *)regs.edx, &regs);
	if (error == 0)
		set_thread_flag(TIF_IRET);
	putname(filename);
	return error;
}

// A user task's first frame: flat user segments, the entry point and stack.
KAPI void start_thread(struct pt_regs *regs, unsigned long new_eip, unsigned long new_esp)
{
	__asm__ __volatile__("movl %k0, %%gs" : : "r"(0));
	regs->xfs = 0;
	regs->xds = __USER_DS;
	regs->xes = __USER_DS;
	regs->xss = __USER_DS;
	regs->xcs = __USER_CS;
	regs->eip = (long)new_eip;
	regs->esp = (long)new_esp;
	regs->eflags = X86_EFLAGS_IF;
}

// The return to a 16-bit stack: an espfix segment whose base makes the
// kernel stack's offset share its upper half with the user's stack pointer.
KAPI unsigned long patch_espfix_desc(unsigned long uesp, unsigned long kesp)
{
	struct desc_struct *gdt = get_cpu_gdt_table(smp_processor_id());
	unsigned long base = (kesp - uesp) & PAGE_MASK;
	unsigned long new_kesp = kesp - base;
	unsigned long lim_pages = new_kesp >> PAGE_SHIFT;
	struct desc_struct d = gdt[GDT_ENTRY_ESPFIX_SS];
	// Keep the type and flag bits, replace base and limit.
	d.a = ((base & 0xffff) << 16) | (lim_pages & 0xffff);
	d.b = (d.b & 0x00f0ff00) | (base & 0xff000000) | ((base >> 16) & 0xff) | (lim_pages & 0xf0000);
	gdt[GDT_ENTRY_ESPFIX_SS] = d;
	return new_kesp;
}

// ---- the task switch -----------------------------------------------------------------

// The I/O bitmap goes lazily: the outgoing task's copy is only marked stale
// in the TSS, and the first port access of a task with a bitmap faults and
// copies it (general protection handler).
static inline void switch_io_bitmap(struct task_struct *prev_p, struct task_struct *next_p, struct tss_struct *tss)
{
	if (test_tsk_thread_flag(next_p, TIF_IO_BITMAP)) {
		if (tss->io_bitmap_owner == &next_p->thread)
			tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET;
		else
			tss->x86_tss.io_bitmap_base = LAZY_IO_BITMAP_OFFSET;
	} else if (test_tsk_thread_flag(prev_p, TIF_IO_BITMAP)) {
		tss->x86_tss.io_bitmap_base = INVALID_IO_BITMAP_OFFSET;
	}
}

static inline void hard_disable_TSC(void) { write_cr4(read_cr4() | X86_CR4_TSD); }
static inline void hard_enable_TSC(void) { write_cr4(read_cr4() & ~X86_CR4_TSD); }

// The time-stamp counter read becomes privileged for the caller from now on:
// its own switches in and out keep CR4 in step.
KAPI void disable_TSC(void)
{
	IrqSaveGuard irqs; // the flag and CR4 change together
	if (!test_and_set_bit(TIF_NOTSC, &current_thread_info()->flags))
		hard_disable_TSC();
}

KAPI void __switch_to_xtra(struct task_struct *prev_p, struct task_struct *next_p, struct tss_struct *tss)
{
	if (test_tsk_thread_flag(next_p, TIF_DEBUG)) {
		const unsigned long *dr = next_p->thread.debugreg;
		set_debugreg(dr[0], 0);
		set_debugreg(dr[1], 1);
		set_debugreg(dr[2], 2);
		set_debugreg(dr[3], 3);
		set_debugreg(dr[6], 6);
		set_debugreg(dr[7], 7);
	}
	if (test_tsk_thread_flag(prev_p, TIF_NOTSC) != test_tsk_thread_flag(next_p, TIF_NOTSC)) {
		if (test_tsk_thread_flag(next_p, TIF_NOTSC))
			hard_disable_TSC();
		else
			hard_enable_TSC();
	}
	switch_io_bitmap(prev_p, next_p, tss);
}

// The finish of a switch to a new task, called from ret_from_fork on its
// stack with interrupts off.
KAPI struct task_struct *__attribute__((regparm(3))) __switch_to(struct task_struct *prev, struct task_struct *next)
{
	return switch_to_finish(prev, next);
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

static void do_nothing(void *) {}

KAPI void cpu_idle_wait(void)
{
	// Pinned, so that the processor whose mark we clear stays ours.
	cpumask_t saved = current->cpus_allowed;
	set_cpus_allowed(current, cpumask_of_cpu(smp_processor_id()));
	cpumask_t map = CPU_MASK_NONE;
	int cpu;
	for_each_online_cpu(cpu) {
		per_cpu(cpu_idle_state, cpu) = 1;
		cpu_set(cpu, map);
	}
	__get_cpu_var(cpu_idle_state) = 0;
	wmb();
	do {
		msleep(1000);
		for_each_online_cpu(cpu) {
			if (cpu_isset(cpu, map) && !per_cpu(cpu_idle_state, cpu))
				cpu_clear(cpu, map);
		}
		cpus_and(map, map, cpu_online_map);
		// A processor halted in the old routine passes through its loop
		// once an interrupt wakes it.
		if (!cpus_empty(map))
			smp_call_function_mask(map, do_nothing, nullptr, 0);
	} while (!cpus_empty(map));
	set_cpus_allowed(current, saved);
}

// The idle task's body on every CPU; never returns.
KAPI void __noreturn cpu_idle(void)
{
	int cpu = smp_processor_id();
	current_thread_info()->status |= TS_POLLING;
	for (;;) {
		// The tick stops while nothing but timers can give us work.
		tick_nohz_idle_enter();
		while (!need_resched()) {
			if (__get_cpu_var(cpu_idle_state))
				__get_cpu_var(cpu_idle_state) = 0;
			rmb();
			void (*idle)(void) = pm_idle ? pm_idle : default_idle;
			if (!cpu_online(cpu))
				play_dead();
			idle();
		}
		tick_nohz_restart_sched_tick();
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
	// The switch pushed flags, then the frame pointer, and for schedule(),
	// which keeps none, the address of its frame record on top: the word
	// on top is the first link of the chain. (schedule_user_return keeps
	// none either, but its tasks are runnable and never walked.)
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

// A core dump's view of a thread other than the dumper, which is stopped
// off its processor: its gs is the one saved when it was switched out, not
// the dumper's in the processor.
KAPI int dump_task_regs(struct task_struct *tsk, unsigned long *regs)
{
	elf_core_copy_regs(regs, task_pt_regs(tsk), tsk->thread.gs);
	return 1;
}
