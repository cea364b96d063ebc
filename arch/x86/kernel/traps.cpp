// Exception vectors 0-19: the interrupt descriptor table set-up, the trap
// handlers (user-mode faults become signals, kernel-mode faults exception-
// table fix-ups or an oops), the NMI with its hardware reasons, and the
// consistency-check address test. The oops report itself is dumpstack.cpp.
#include <kavix/kernel.h>
#include <kavix/start_kernel.h>
#include <kavix/init.h>
#include <kavix/cmdline.h>
#include <kavix/kdebug.h>
#include <kavix/extable.h>
#include <kavix/sched.h>
#include <kavix/ptrace.h>
#include <kavix/signal.h>
#include <kavix/preempt.h>
#include <kavix/spinlock.h>
#include <kavix/delay.h>
#include <kavix/nmi.h>
#include <kavix/ve.h>
#include <kavix/beancounter.h>
#include <asm/ptrace.h>
#include <asm/bug.h>
#include <asm/hw_irq.h>
#include <asm/mc146818rtc.h>
#include <asm/traps.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/siginfo.h>
#include <asm/i387.h>
#include <asm/vm86.h>
#include <asm/uaccess.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/asm-offsets.h>
#include <kavix/kexec.h>

static_assert(__builtin_offsetof(struct pt_regs, ebx) == PT_EBX);
static_assert(__builtin_offsetof(struct pt_regs, ecx) == PT_ECX);
static_assert(__builtin_offsetof(struct pt_regs, edx) == PT_EDX);
static_assert(__builtin_offsetof(struct pt_regs, esi) == PT_ESI);
static_assert(__builtin_offsetof(struct pt_regs, edi) == PT_EDI);
static_assert(__builtin_offsetof(struct pt_regs, ebp) == PT_EBP);
static_assert(__builtin_offsetof(struct pt_regs, eax) == PT_EAX);
static_assert(__builtin_offsetof(struct pt_regs, xds) == PT_DS);
static_assert(__builtin_offsetof(struct pt_regs, xes) == PT_ES);
static_assert(__builtin_offsetof(struct pt_regs, xfs) == PT_FS);
static_assert(__builtin_offsetof(struct pt_regs, orig_eax) == PT_ORIG_EAX);
static_assert(__builtin_offsetof(struct pt_regs, eip) == PT_EIP);
static_assert(__builtin_offsetof(struct pt_regs, xcs) == PT_CS);
static_assert(__builtin_offsetof(struct pt_regs, eflags) == PT_EFLAGS);
static_assert(__builtin_offsetof(struct pt_regs, esp) == PT_OLDESP);
static_assert(__builtin_offsetof(struct pt_regs, xss) == PT_OLDSS);
static_assert(__builtin_offsetof(struct pv_cpu_ops, read_cr0) == PV_CPU_read_cr0);
static_assert(__builtin_offsetof(struct pv_cpu_ops, iret) == PV_CPU_iret);
static_assert(__builtin_offsetof(struct pv_irq_ops, irq_disable) == PV_IRQ_irq_disable);
static_assert(__builtin_offsetof(struct pv_irq_ops, irq_enable) == PV_IRQ_irq_enable);
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == TI_addr_limit);
static_assert(__builtin_offsetof(struct thread_info, sysenter_return) == TI_sysenter_return);
static_assert(__builtin_offsetof(struct pv_cpu_ops, irq_enable_sysexit) == PV_CPU_irq_enable_sysexit);
static_assert(__builtin_offsetof(struct pv_info, paravirt_enabled) == PARAVIRT_enabled);
static_assert(PARAVIRT_PATCH(pv_cpu_ops) == PARAVIRT_TYPE_CPU && PARAVIRT_PATCH(pv_irq_ops) == PARAVIRT_TYPE_IRQ);
static_assert(sizeof(struct tss_struct) == TSS_SIZE);
static_assert(__builtin_offsetof(struct tss_struct, x86_tss.esp0) - sizeof(struct tss_struct) ==
	      (unsigned long)TSS_sysenter_esp0);

int panic_on_unrecovered_nmi;
int show_unhandled_signals = 1;
int console_silence_loglevel;
unsigned long used_vectors[256 / (8 * sizeof(unsigned long))];

// "silencelevel=N": a word without a number is not this option's and
// goes on to the first program.
static int __init setup_console_silencelevel(char *str)
{
	int level;
	if (!get_option(&str, &level))
		return 0;
	console_silence_loglevel = level;
	return 1;
}
__setup("silencelevel=", setup_console_silencelevel);


// ---- Platform hooks ----

// The default platform has no extra trap set-up.
KAPI void trap_init_hook(void) {}

// The thread record of a task carries its last fault.
static struct thread_struct *thread_of(struct task_struct *tsk) { return &tsk->thread; }

KAPI struct thread_struct *task_fault_record(struct task_struct *tsk)
{
	return thread_of(tsk);
}

static void record_fault(int trapnr, long error_code)
{
	struct thread_struct *t = thread_of(current);
	t->error_code = error_code;
	t->trap_no = trapnr;
}

// ---- Gates ----

KAPI void set_intr_gate(unsigned int n, void *addr)
{
	_set_gate(n, DESCTYPE_INT, addr, __KERNEL_CS);
}

KAPI void set_trap_gate(unsigned int n, void *addr)
{
	_set_gate(n, DESCTYPE_TRAP, addr, __KERNEL_CS);
}

// Callable from user mode (int3, into, int $0x80).
static void set_system_intr_gate(unsigned int n, void *addr)
{
	_set_gate(n, DESCTYPE_INT | DESCTYPE_DPL3, addr, __KERNEL_CS);
}

KAPI void set_system_gate(unsigned int n, void *addr)
{
	_set_gate(n, DESCTYPE_TRAP | DESCTYPE_DPL3, addr, __KERNEL_CS);
}

KAPI void set_task_gate(unsigned int n, unsigned int gdt_entry)
{
	_set_gate(n, DESCTYPE_TASK, nullptr, gdt_entry << 3);
}

// ---- Common trap handling ----

static void do_trap(int trapnr, int signr, const char *str, int vm86, struct pt_regs *regs, long error_code,
		    siginfo_t *info)
{
	if (regs->eflags & X86_EFLAGS_VM) {
		// The vm86 monitor may reflect the trap into the vm86 program.
		if (vm86 && !handle_vm86_trap((struct kernel_vm86_regs *)regs, error_code, trapnr))
			return;
		goto trap_signal;
	}
	if (!user_mode(regs))
		goto kernel_trap;

trap_signal:
	record_fault(trapnr, error_code);
	if (info)
		force_sig_info(signr, info, current);
	else
		force_sig(signr, current);
	return;

kernel_trap:
	if (!fixup_exception(regs)) {
		record_fault(trapnr, error_code);
		die(str, regs, error_code);
	}
}

#define DO_ERROR(trapnr, signr, str, name)                                                        \
	KAPI void do_##name(struct pt_regs *regs, long error_code)                                \
	{                                                                                         \
		if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP)   \
			return;                                                                   \
		do_trap(trapnr, signr, str, 0, regs, error_code, nullptr);                        \
	}

#define DO_VM86_ERROR(trapnr, signr, str, name)                                                   \
	KAPI void do_##name(struct pt_regs *regs, long error_code)                                \
	{                                                                                         \
		if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP)   \
			return;                                                                   \
		do_trap(trapnr, signr, str, 1, regs, error_code, nullptr);                        \
	}

#define DO_ERROR_INFO(trapnr, signr, str, name, vm86, sicode, siaddr)                             \
	KAPI void do_##name(struct pt_regs *regs, long error_code)                                \
	{                                                                                         \
		siginfo_t info = {};                                                              \
		info.si_signo = signr;                                                            \
		info.si_errno = 0;                                                                \
		info.si_code = sicode;                                                            \
		info.si_addr = (void *)(siaddr);                                                  \
		if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP)   \
			return;                                                                   \
		do_trap(trapnr, signr, str, vm86, regs, error_code, &info);                       \
	}

DO_ERROR_INFO(0, SIGFPE, "divide error", divide_error, 1, FPE_INTDIV, regs->eip)
DO_VM86_ERROR(4, SIGSEGV, "overflow", overflow)
DO_VM86_ERROR(5, SIGSEGV, "bounds", bounds)
DO_ERROR_INFO(6, SIGILL, "invalid opcode", invalid_op, 0, ILL_ILLOPN, regs->eip)
DO_ERROR(9, SIGFPE, "coprocessor segment overrun", coprocessor_segment_overrun)
DO_ERROR(10, SIGSEGV, "invalid TSS", invalid_TSS)
DO_ERROR(11, SIGBUS, "segment not present", segment_not_present)
DO_ERROR(12, SIGBUS, "stack segment", stack_segment)
DO_ERROR_INFO(17, SIGBUS, "alignment check", alignment_check, 0, BUS_ADRALN, 0)

KAPI void do_iret_error(struct pt_regs *regs, long error_code)
{
	siginfo_t info = {};
	info.si_signo = SIGSEGV;
	info.si_code = ILL_BADSTK;
	info.si_addr = nullptr;
	local_irq_enable();
	if (notify_die(DIE_TRAP, "iret exception", regs, error_code, 32, SIGSEGV) == NOTIFY_STOP)
		return;
	do_trap(32, SIGSEGV, "iret exception", 0, regs, error_code, &info);
}

KAPI void __kprobes do_int3(struct pt_regs *regs, long error_code)
{
	if (notify_die(DIE_INT3, "int3", regs, error_code, 3, SIGTRAP) == NOTIFY_STOP)
		return;
	// An interrupt gate, so that a probe sees the state of the breakpoint;
	// the rest runs as the interrupted context did.
	if (regs->eflags & X86_EFLAGS_IF)
		local_irq_enable();
	do_trap(3, SIGTRAP, "int3", 1, regs, error_code, nullptr);
}

KAPI void do_spurious_interrupt_bug(struct pt_regs *regs, long error_code) {}

// ---- General protection ----


KAPI void __kprobes do_general_protection(struct pt_regs *regs, long error_code)
{
	struct tss_struct *tss = &per_cpu(init_tss, smp_processor_id());
	struct thread_struct *thread = thread_of(current);

	// The switch leaves the I/O bitmap stale and marked; copy it in on the
	// first port access and let the instruction retry.
	if (thread->io_bitmap_ptr && tss->x86_tss.io_bitmap_base == LAZY_IO_BITMAP_OFFSET) {
		__builtin_memcpy(tss->io_bitmap, thread->io_bitmap_ptr, thread->io_bitmap_max);
		if (thread->io_bitmap_max < tss->io_bitmap_max)
			__builtin_memset((char *)tss->io_bitmap + thread->io_bitmap_max, 0xff,
					 tss->io_bitmap_max - thread->io_bitmap_max);
		tss->io_bitmap_max = thread->io_bitmap_max;
		tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET;
		tss->io_bitmap_owner = thread;
		return;
	}

	if (regs->eflags & X86_EFLAGS_VM) {
		// The interrupt-flag instructions of vm86 code come here to be
		// emulated.
		local_irq_enable();
		handle_vm86_fault((struct kernel_vm86_regs *)regs, error_code);
		return;
	}

	if (!user_mode(regs))
		goto gp_in_kernel;

	record_fault(13, error_code);
	if (show_unhandled_signals && printk_ratelimit())
		printk(KERN_INFO "%s[%d] general protection eip:%lx esp:%lx error:%lx\n", current->comm,
		       current->pid, regs->eip, regs->esp, error_code);
	force_sig(SIGSEGV, current);
	return;

gp_in_kernel:
	if (!fixup_exception(regs)) {
		record_fault(13, error_code);
		if (notify_die(DIE_GPF, "general protection fault", regs, error_code, 13, SIGSEGV) == NOTIFY_STOP)
			return;
		die("general protection fault", regs, error_code);
	}
}

// ---- Debug trap ----

KAPI void __kprobes do_debug(struct pt_regs *regs, long error_code)
{
	unsigned long condition;
	struct task_struct *tsk = current;
	struct thread_struct *thread = thread_of(tsk);

	get_debugreg(condition, 6);

	if (notify_die(DIE_DEBUG, "debug", regs, condition, error_code, SIGTRAP) == NOTIFY_STOP)
		return;
	if (regs->eflags & X86_EFLAGS_IF)
		local_irq_enable();

	// A breakpoint hit while the task has none set is a stale one of the
	// kernel's: just clear the control register.
	if ((condition & 0xf) && !thread->debugreg[7])
		goto clear_dr7;

	thread->debugreg[6] = condition;

	if (!(regs->eflags & X86_EFLAGS_VM) && (condition & (1UL << 14)) && !user_mode(regs)) {
		// Single-stepping into the kernel (a system call): deliver the
		// trap on the way back to user mode instead.
		__atomic_or_fetch(&current_thread_info()->flags, 1UL << TIF_SINGLESTEP, __ATOMIC_SEQ_CST);
		regs->eflags &= ~X86_EFLAGS_TF;
		return;
	}

	if (regs->eflags & X86_EFLAGS_VM) {
		handle_vm86_trap((struct kernel_vm86_regs *)regs, error_code, 1);
		return;
	}

	send_sigtrap(tsk, regs, (int)error_code);

clear_dr7:
	set_debugreg(0, 7);
}

// ---- Coprocessor and SIMD errors ----

int ignore_fpu_irq;

static void send_fpu_signal(int trapnr, unsigned long eip, int code, bool always)
{
	struct thread_struct *thread = thread_of(current);

	thread->trap_no = trapnr;
	thread->error_code = 0;
	if (!code && !always)
		return;
	siginfo_t info = {};
	info.si_signo = SIGFPE;
	info.si_code = code;
	info.si_addr = (void *)eip;
	force_sig_info(SIGFPE, &info, current);
}

// The pending exception is read from the task's saved state: saving gives
// the registers up (and clears the exception), so the next FPU use traps
// and reloads them.
KAPI void math_error(unsigned long eip)
{
	struct task_struct *task = current;
	unlazy_fpu(task);
	unsigned short cwd = get_fpu_cwd(task), swd = get_fpu_swd(task);
	bool pending = fpu_unmasked_pending(swd, cwd) != 0;
	// Nothing unmasked is pending, yet the status word (loaded by the
	// program, a frame or a tracer) says there is: reloaded as it is, it
	// would trap on the same wait for ever.
	if (!pending)
		clear_fpu_error_summary(task);
	send_fpu_signal(16, eip, fpu_exception_code(swd, cwd), pending);
}

KAPI void simd_math_error(unsigned long eip)
{
	struct task_struct *task = current;
	unlazy_fpu(task);
	unsigned short mxcsr = get_fpu_mxcsr(task);
	send_fpu_signal(19, eip, simd_exception_code(mxcsr), true);
}

KAPI void do_coprocessor_error(struct pt_regs *regs, long error_code)
{
	ignore_fpu_irq = 1;
	math_error(regs->eip);
}

KAPI void do_simd_coprocessor_error(struct pt_regs *regs, long error_code)
{
	if (cpu_has_xmm) {
		ignore_fpu_irq = 1;
		simd_math_error(regs->eip);
		return;
	}
	// Without SSE this vector meant a refused cache flush.
	if (regs->eflags & X86_EFLAGS_VM) {
		force_sig(SIGSEGV, current);
		return;
	}
	record_fault(19, error_code);
	if (!user_mode(regs))
		die("cache flush denied", regs, error_code);
	else
		force_sig(SIGSEGV, current);
}

// ---- NMI ----

static DEFINE_SPINLOCK(nmi_print_lock);
static int ignore_nmis;
static unsigned int nmi_counts[NR_CPUS];

static int dummy_nmi_callback(struct pt_regs *regs, int cpu) { return 0; }
static nmi_callback_t nmi_callback = dummy_nmi_callback;

KAPI void set_nmi_ipi_callback(nmi_callback_t callback)
{
	ACCESS_ONCE(nmi_callback) = callback;
}

KAPI void unset_nmi_ipi_callback(void)
{
	ACCESS_ONCE(nmi_callback) = dummy_nmi_callback;
}

KAPI unsigned int nmi_count(int cpu)
{
	return nmi_counts[cpu];
}


static void reassert_nmi(void)
{
	unsigned long mine = (unsigned long)(smp_processor_id() + 1) << 8;
	unsigned long held = cmos_lock;
	bool had_lock = (held & 0xff00) == mine;

	if (!had_lock) {
		while (!__sync_bool_compare_and_swap(&cmos_lock, 0, mine))
			cpu_relax();
	}
	outb(0x8f, 0x70);
	inb(0x71);
	outb(0x0f, 0x70);
	inb(0x71);
	if (had_lock)
		outb(held & 0xff, 0x70);
	else
		__sync_lock_release(&cmos_lock);
}

static void mem_parity_error(unsigned char reason, struct pt_regs *regs)
{
	printk(KERN_EMERG "Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason, smp_processor_id());
	printk(KERN_EMERG "You have some hardware problem, likely on the PCI bus.\n");
	if (panic_on_unrecovered_nmi)
		panic("NMI: Not continuing");
	printk(KERN_EMERG "Dazed and confused, but trying to continue\n");
	// Clear and disable the memory parity / SERR line.
	outb((reason & 0x0f) | 0x04, 0x61);
}

static void io_check_error(unsigned char reason, struct pt_regs *regs)
{
	printk(KERN_EMERG "NMI: IOCK error (debug interrupt?)\n");
	show_registers(regs);

	// Pulse the I/O check line's clear bit.
	reason = (reason & 0x0f) | 0x08;
	outb(reason, 0x61);
	for (int i = 1999; i; i--)
		udelay(1000);
	reason &= ~0x08;
	outb(reason, 0x61);
}

static void unknown_nmi_error(unsigned char reason, struct pt_regs *regs)
{
	printk(KERN_EMERG "Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason, smp_processor_id());
	printk(KERN_EMERG "Do you have a strange power saving mode enabled?\n");
	if (panic_on_unrecovered_nmi)
		panic("NMI: Not continuing");
	printk(KERN_EMERG "Dazed and confused, but trying to continue\n");
}

KAPI void die_nmi(struct pt_regs *regs, const char *msg)
{
	if (notify_die(DIE_NMIWATCHDOG, msg, regs, 0, 2, SIGINT) == NOTIFY_STOP)
		return;

	spin_lock(&nmi_print_lock);
	bust_spinlocks(1);
	printk(KERN_EMERG "%s", msg);
	printk(" on CPU%d, eip %08lx, registers:\n", smp_processor_id(), regs->eip);
	show_registers(regs);
	// The other CPUs' registers join here with the cross-CPU NMI call.
	bust_spinlocks(1);
	if (!decode_call_traces)
		show_registers(regs);
	if (console_loglevel > console_silence_loglevel) {
		printk(KERN_EMERG "console shuts up ...\n");
		console_loglevel = 0;
	}
	spin_unlock(&nmi_print_lock);
	bust_spinlocks(0);

	if (!user_mode_vm(regs)) {
		thread_of(current)->trap_no = 2;
		crash_kexec(regs);
	}
	do_exit(SIGSEGV);
}

static void default_do_nmi(struct pt_regs *regs)
{
	unsigned char reason = 0;
	int cpu = smp_processor_id();

	// Only the boot CPU sees the platform's NMI reasons.
	if (!cpu)
		reason = inb(0x61);

	if (!(reason & 0xc0)) {
		if (notify_die(DIE_NMI_IPI, "nmi_ipi", regs, reason, 2, SIGINT) == NOTIFY_STOP)
			return;
		if (nmi_watchdog_tick(regs, reason))
			return;
		if (!do_nmi_callback(regs, cpu) || nmi_callback == dummy_nmi_callback)
			unknown_nmi_error(reason, regs);
		return;
	}
	if (notify_die(DIE_NMI, "nmi", regs, reason, 2, SIGINT) == NOTIFY_STOP)
		return;
	if (reason & 0x80)
		mem_parity_error(reason, regs);
	if (reason & 0x40)
		io_check_error(reason, regs);
	reassert_nmi();
}

KAPI void do_nmi(struct pt_regs *regs, long error_code)
{
	int cpu = smp_processor_id();
	struct ve_struct *saved_env = nullptr;
	struct user_beancounter *saved_ub = nullptr;
	bool outermost = !hardirq_count();

	add_preempt_count(HARDIRQ_OFFSET);
	// NMI work is never charged to a container.
	if (outermost) {
		saved_env = set_exec_env(&ve0);
		saved_ub = set_exec_ub(&ub0);
	}

	nmi_counts[cpu]++;
	if (!ignore_nmis) {
		default_do_nmi(regs);
		ACCESS_ONCE(nmi_callback)(regs, cpu);
	}

	if (outermost) {
		set_exec_ub(saved_ub);
		set_exec_env(saved_env);
	}
	sub_preempt_count(HARDIRQ_OFFSET);
}

// The ACPI NMI source is switched with the ACPI tables; the count is ours.
KAPI void stop_nmi(void)
{
	ignore_nmis++;
}

KAPI void restart_nmi(void)
{
	ignore_nmis--;
}

// ---- Set-up ----

KAPI void __init trap_init(void)
{
	// The firmware leaves the 8259s delivering on vectors 8-15, which are
	// exceptions: until the interrupt-controller set-up remaps them, their
	// lines stay masked so no device interrupt reaches an exception stub.
	outb(0xff, 0xa1);
	outb(0xff, 0x21);

	init_apic_mappings();
	set_trap_gate(0, (void *)divide_error);
	set_intr_gate(1, (void *)debug);
	set_intr_gate(2, (void *)nmi);
	set_system_intr_gate(3, (void *)int3);
	set_system_gate(4, (void *)overflow);
	set_trap_gate(5, (void *)bounds);
	set_trap_gate(6, (void *)invalid_op);
	set_trap_gate(7, (void *)device_not_available);
	init_doublefault_tss();
	set_task_gate(8, GDT_ENTRY_DOUBLEFAULT_TSS);
	set_trap_gate(9, (void *)coprocessor_segment_overrun);
	set_trap_gate(10, (void *)invalid_TSS);
	set_trap_gate(11, (void *)segment_not_present);
	set_trap_gate(12, (void *)stack_segment);
	set_trap_gate(13, (void *)general_protection);
	set_intr_gate(14, (void *)page_fault);
	set_trap_gate(15, (void *)spurious_interrupt_bug);
	set_trap_gate(16, (void *)coprocessor_error);
	set_trap_gate(17, (void *)alignment_check);
	set_trap_gate(18, (void *)machine_check);
	set_trap_gate(19, (void *)simd_coprocessor_error);

	if (cpu_has_fxsr) {
		printk(KERN_INFO "Enabling fast FPU save and restore... ");
		set_in_cr4(X86_CR4_OSFXSR);
		printk("done.\n");
	}
	if (cpu_has_xmm) {
		printk(KERN_INFO "Enabling unmasked SIMD FPU exception support... ");
		set_in_cr4(X86_CR4_OSXMMEXCPT);
		printk("done.\n");
	}

	set_system_gate(0x80, (void *)system_call);

	for (int i = 0; i < 32; i++)
		used_vectors[i / 32] |= 1UL << (i % 32);
	used_vectors[0x80 / 32] |= 1UL << (0x80 % 32);

	cpu_init();
	trap_init_hook();
}

// ---- Consistency checks ----

// A check site is a ud2 instruction in kernel space; the bytes are read so
// that an unmapped address answers "no" instead of faulting.
KAPI int is_valid_bugaddr(unsigned long eip)
{
	unsigned short ud2;

	if (eip < PAGE_OFFSET)
		return 0;
	if (__copy_from_user_ll_nozero(&ud2, (const void *)eip, sizeof(ud2)))
		return 0;
	return ud2 == 0x0b0f;
}
