// The oops report and the diagnostic printers it shares with the rest of the
// kernel: registers, the raw kernel stack, the code around the faulting
// instruction and the call trace (a scan of the stack for code addresses).
#include <kavix/kernel.h>
#include <kavix/start_kernel.h>
#include <kavix/kdebug.h>
#include <kavix/extable.h>
#include <kavix/init.h>
#include <kavix/sched.h>
#include <kavix/preempt.h>
#include <kavix/spinlock.h>
#include <kavix/string.h>
#include <kavix/kexec.h>
#include <kavix/nmi.h>
#include <kavix/ve.h>
#include <kavix/module.h>
#include <kavix/utsname.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/processor.h>
#include <asm/irqflags.h>
#include <asm/siginfo.h>
#include <asm/uaccess.h>
#include <asm/page.h>

// Turns a trap frame or a stack pointer into console text, and decides what follows a fatal kernel
// error. die() prints the report under a lock through show_registers(), which for a kernel-mode
// frame adds the raw stack, the call trace and the code bytes; then it crashes into a dump kernel,
// panics, resumes a self-test or kills the task. The traces go through dump_trace(), which hands
// each address found to callbacks, with the log prefix as their data. The three settings here
// shape the output, and the recovery points armed by selftest_run_catching_oops() are used up by
// die() on the same CPU.
int kstack_depth_to_print = 24;
unsigned int code_bytes = 64;
int decode_call_traces = 1;

static int __init kstack_setup(char *s)
{
	// Base 0 accepts decimal, octal and hex, so "kstack=0x20" asks for 32 words. Zero prints no
	// raw words, but the call trace still follows.
	kstack_depth_to_print = simple_strtoul(s, nullptr, 0);
	return 1;
}
__setup("kstack=", kstack_setup);

static int __init code_bytes_setup(char *s)
{
	code_bytes = simple_strtoul(s, nullptr, 0);
	// The cap bounds the report and also keeps code_bytes * 43 in show_registers far from
	// overflow.
	if (code_bytes > 8192)
		code_bytes = 8192;
	return 1;
}
__setup("code_bytes=", code_bytes_setup);

// ---- Small helpers ----

// A kernel byte read that answers false instead of faulting.
static bool probe_kernel_byte(const u8 *p, u8 *out)
{
	// The copy returns the number of bytes it could not read, so 0 means success. A bad address is
	// caught by the exception table, which lets a report touch doubtful pointers.
	return !__copy_from_user_ll_nozero(out, p, 1);
}

static inline unsigned short current_ss(void)
{
	unsigned short ss;
	__asm__("movw %%ss, %0" : "=r"(ss));
	return ss;
}

static inline unsigned short current_gs(void)
{
	unsigned short gs;
	savesegment(gs, gs);
	return gs;
}

// The version string begins with the build number ("#1 SMP ..."): reports
// carry only that word.
static int version_word_len(void) { return (int)strcspn(init_utsname()->version, " "); }

// ---- Call traces ----

// At the end of a 4 KB stack page.
static inline bool kstack_end(const void *addr)
{
	// True once the address has reached a page boundary. With 4096-byte stacks, 0x1000 gives
	// 0x1003 & 0xffc = 0, the end, while 0x0ffc, the last word, gives 0xffc and may still be read.
	return !(((unsigned long)addr + sizeof(void *) - 1) & (THREAD_SIZE - sizeof(void *)));
}

// The whole 4-byte word must lie inside the stack area: with 4096 bytes the last accepted offset
// is 4092. The base itself is refused.
static inline bool valid_stack_ptr(const struct thread_info *tinfo, const void *p)
{
	return p > (const void *)tinfo && (const char *)p - (const char *)tinfo <= THREAD_SIZE - 4;
}

// Every word that looks like a kernel text address is reported, so return addresses left over from
// finished calls can appear among the real ones.
KAPI void dump_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
		     const struct stacktrace_ops *ops, void *data)
{
	unsigned long dummy;

	if (!task)
		task = current;
	if (!stack) {
		// Another task's saved stack pointer comes with the process
		// switch; until then only the current stack can be walked.
		stack = &dummy;
	}

	for (;;) {
		// thread_info sits at the bottom of the stack area, so rounding the pointer down to
		// THREAD_SIZE finds it.
		auto *context = (struct thread_info *)((unsigned long)stack & ~(THREAD_SIZE - 1UL));
		while (valid_stack_ptr(context, stack)) {
			unsigned long addr = *stack++;
			if (__kernel_text_address(addr))
				ops->address(data, addr);
		}
		// previous_esp links an interrupt stack to the stack it interrupted; zero marks the last
		// one.
		stack = (unsigned long *)context->previous_esp;
		if (!stack)
			break;
		if (ops->stack(data, "IRQ") < 0)
			break;
		// Printing to a slow console can take long enough for the NMI watchdog to see a lockup.
		touch_nmi_watchdog();
	}
}

static void print_trace_warning(void *data, const char *msg)
{
	printk("%s%s\n", (const char *)data, msg);
}

static void print_trace_warning_symbol(void *data, const char *msg, unsigned long symbol)
{
	printk("%s", (const char *)data);
	print_fn_descriptor_symbol(msg, symbol);
	printk("\n");
}

// A result of 0 lets dump_trace go on to the next stack; a negative one would end the walk there.
static int print_trace_stack(void *data, const char *name)
{
	return 0;
}

static void print_trace_address(void *data, unsigned long addr)
{
	printk("%s [<%08lx>] ", (const char *)data, addr);
	// The newline comes with the symbol. Without decoding the addresses run on along one line, and
	// the callers of the trace end it.
	if (decode_call_traces)
		__print_symbol("%s\n", addr);
	touch_nmi_watchdog();
}

static const struct stacktrace_ops print_trace_ops = {
	print_trace_warning,
	print_trace_warning_symbol,
	print_trace_stack,
	print_trace_address,
};

KAPI void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			     const char *log_lvl)
{
	// The cast only drops const to fit the void pointer; the callbacks read the prefix back as a
	// const string.
	dump_trace(task, regs, stack, &print_trace_ops, (void *)log_lvl);
	if (decode_call_traces)
		printk("%s =======================\n", log_lvl);
	else
		printk("%s =<ctx>=", log_lvl);
}

KAPI void show_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack)
{
	show_trace_log_lvl(task, regs, stack, "");
}

KAPI void show_stack_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *sp,
			     const char *log_lvl)
{
	unsigned long dummy;

	if (!sp)
		sp = &dummy;
	unsigned long *stack = sp;
	for (int i = 0; i < kstack_depth_to_print; i++) {
		// Stops at the page end even if fewer words than asked for were printed, as what lies
		// beyond is not this stack.
		if (kstack_end(stack))
			break;
		// Eight words to a row: the default depth of 24 breaks the line before words 8 and 16.
		if (i && (i % 8) == 0)
			printk("\n%s       ", log_lvl);
		printk("%08lx ", *stack++);
	}
	printk(decode_call_traces ? "\n%s Call Trace:\n" : "\n%s Call Trace: ", log_lvl);
	// Passes sp, not the advanced copy, so the trace starts from the first word dumped.
	show_trace_log_lvl(task, regs, sp, log_lvl);
	if (!decode_call_traces)
		printk("\n");
}

KAPI void show_stack(struct task_struct *task, unsigned long *sp)
{
	printk("       ");
	show_stack_log_lvl(task, nullptr, sp, "");
}

KAPI void dump_stack(void)
{
	unsigned long stack;

	printk("Pid: %d, comm: %.20s %s %s %.*s\n", current->pid, current->comm, print_tainted(),
	       init_utsname()->release, version_word_len(), init_utsname()->version);
	// The address of a local variable serves as the starting point, so no trap frame is needed.
	show_trace(current, nullptr, &stack);
	if (!decode_call_traces)
		printk("\n");
}

// ---- Registers ----

KAPI void __show_registers(struct pt_regs *regs, int all)
{
	unsigned long esp;
	unsigned short ss;

	if (user_mode_vm(regs)) {
		esp = regs->esp;
		ss = regs->xss & 0xffff;
	} else {
		// A kernel-mode trap pushes no stack pointer: the interrupted
		// stack continues where the frame's esp slot is.
		esp = (unsigned long)&regs->esp;
		ss = current_ss();
	}

	printk("\n");
	printk("Pid: %d, comm: %s %s (%s %.*s %s)\n", current->pid, current->comm, print_tainted(),
	       init_utsname()->release, version_word_len(), init_utsname()->version, "qsr006");
	printk("EIP: %04x:[<%08lx>] EFLAGS: %08lx CPU: %d\n", 0xffff & regs->xcs, regs->eip, regs->eflags,
	       smp_processor_id());
	if (decode_call_traces)
		__print_symbol("EIP is at %s\n", regs->eip);
	printk("EAX: %08lx EBX: %08lx ECX: %08lx EDX: %08lx\n", regs->eax, regs->ebx, regs->ecx, regs->edx);
	printk("ESI: %08lx EDI: %08lx EBP: %08lx ESP: %08lx\n", regs->esi, regs->edi, regs->ebp, esp);
	// GS is read from the processor, unlike DS, ES and FS, which come from the frame.
	printk(" DS: %04x ES: %04x FS: %04x GS: %04x SS: %04x\n", regs->xds & 0xffff, regs->xes & 0xffff,
	       regs->xfs & 0xffff, current_gs(), ss);
	if (!all)
		return;

	unsigned long d0, d1, d2, d3, d6, d7;
	// CR4 is read by the safe variant, because early processors lack the register and fault on the
	// access.
	printk("CR0: %08lx CR2: %08lx CR3: %08lx CR4: %08lx\n", read_cr0(), read_cr2(), read_cr3(), read_cr4_safe());
	get_debugreg(d0, 0);
	get_debugreg(d1, 1);
	get_debugreg(d2, 2);
	get_debugreg(d3, 3);
	printk("DR0: %08lx DR1: %08lx DR2: %08lx DR3: %08lx\n", d0, d1, d2, d3);
	get_debugreg(d6, 6);
	get_debugreg(d7, 7);
	printk("DR6: %08lx DR7: %08lx\n", d6, d7);
}

KAPI void show_regs(struct pt_regs *regs)
{
	__show_registers(regs, 1);
	show_trace(nullptr, regs, (unsigned long *)&regs->esp);
	if (!decode_call_traces)
		printk(" EIP: [<%08lx>]\n", regs->eip);
}

KAPI void show_registers(struct pt_regs *regs)
{
	print_modules();
	__show_registers(regs, 0);
	printk(KERN_EMERG "Process %.*s (pid: %d, veid: %d, ti=%p task=%p task.ti=%p)", 16, current->comm,
	       current->pid, current->ve_task_info.owner_env ? (int)current->ve_task_info.owner_env->veid : 0,
	       current_thread_info(), current, current->stack);

	// For a user-mode frame the kernel stack and the code bytes are left out.
	if (!user_mode_vm(regs)) {
		// About two thirds of the window lies before the faulting instruction: of the default 64
		// bytes, 43 come before it and 21 start at it.
		unsigned int code_prologue = code_bytes * 43 / 64;
		unsigned int code_len = code_bytes;
		u8 c;

		printk("\n" KERN_EMERG "Stack: ");
		show_stack_log_lvl(nullptr, regs, (unsigned long *)&regs->esp, KERN_EMERG);

		printk(KERN_EMERG "Code: ");
		const u8 *ip = (const u8 *)regs->eip - code_prologue;
		if ((unsigned long)ip < PAGE_OFFSET || !probe_kernel_byte(ip, &c)) {
			// Try starting at the faulting instruction itself.
			ip = (const u8 *)regs->eip;
			// With the defaults this leaves 64 - 43 + 1 = 22 bytes from the instruction on.
			code_len = code_len - code_prologue + 1;
		}
		for (unsigned int i = 0; i < code_len; i++, ip++) {
			// Each byte is probed anew, since the window may run into an unmapped page.
			if ((unsigned long)ip < PAGE_OFFSET || !probe_kernel_byte(ip, &c)) {
				printk(" Bad EIP value.");
				break;
			}
			if (ip == (const u8 *)regs->eip)
				printk("<%02x> ", c);
			else
				printk("%02x ", c);
		}
	}
	printk("\n");
}

// ---- The oops report ----

// Serialises oopses of different CPUs; the owning CPU may re-enter (an oops
// inside the report), counted by the depth.
static struct {
	spinlock_t lock;
	// -1 matches no CPU. die() may compare this without the lock, because a CPU's own number is
	// stored here only by that CPU.
	int lock_owner;
	int lock_owner_depth;
} die_lock_state = {{1}, -1, 0};

int die_counter; // the number after "#" in each report; only grows

// Self-tests that provoke an oops resume at a recovery point instead of
// killing the task; one per CPU, armed only inside selftest_run_catching_oops.
struct oops_recovery {
	// The order is fixed by the assembly below, which uses byte offsets 0 for ebx up to 28 for fs.
	// Moving a field means changing both routines.
	unsigned long ebx, esi, edi, ebp, esp, eip, eflags, fs;
};
// Each pointer leads into the stack frame of a running selftest_run_catching_oops; null makes
// die() end the task.
static struct oops_recovery *oops_recovery_point[NR_CPUS];
int selftest_oopses_caught;

KAPI asmlinkage int oops_recovery_save(struct oops_recovery *r);
// The flags are pushed just below the restored stack pointer, in the slot that held the return
// address. That address is already in ecx by then, and the record, higher up in the caller's
// frame, stays intact.
KAPI asmlinkage void __noreturn oops_recovery_resume(struct oops_recovery *r);

// save: 0 when saving, 1 when resumed. The saved context is the caller's
// frame, so the caller must still be running when resume is used.
__asm__(".text\n"
	".globl oops_recovery_save, oops_recovery_resume\n"
	"oops_recovery_save:\n\t"
	"movl 4(%esp), %eax\n\t"
	"movl %ebx, 0(%eax)\n\t"
	"movl %esi, 4(%eax)\n\t"
	"movl %edi, 8(%eax)\n\t"
	"movl %ebp, 12(%eax)\n\t"
	"leal 4(%esp), %ecx\n\t"
	"movl %ecx, 16(%eax)\n\t"
	"movl (%esp), %ecx\n\t"
	"movl %ecx, 20(%eax)\n\t"
	"pushfl\n\t"
	"popl 24(%eax)\n\t"
	"xorl %ecx, %ecx\n\t"
	"movw %fs, %cx\n\t"
	"movl %ecx, 28(%eax)\n\t"
	"xorl %eax, %eax\n\t"
	"ret\n"
	"oops_recovery_resume:\n\t"
	"movl 4(%esp), %eax\n\t"
	"movl 0(%eax), %ebx\n\t"
	"movl 4(%eax), %esi\n\t"
	"movl 8(%eax), %edi\n\t"
	"movl 12(%eax), %ebp\n\t"
	"movl 28(%eax), %ecx\n\t"
	"movl %ecx, %fs\n\t"
	"movl 20(%eax), %ecx\n\t"
	"movl 16(%eax), %esp\n\t"
	"pushl 24(%eax)\n\t"
	"popfl\n\t"
	"movl $1, %eax\n\t"
	"jmp *%ecx\n");

// Returns 0 if fn came back and 1 if it was cut short by an oops. Nothing fn held at that moment
// is released.
KAPI int selftest_run_catching_oops(void (*fn)(void *), void *arg)
{
	struct oops_recovery here;
	int cpu = smp_processor_id();
	struct oops_recovery *outer = oops_recovery_point[cpu];

	if (oops_recovery_save(&here)) {
		// die() has cleared the slot, so an enclosing catch must be put back here too.
		oops_recovery_point[cpu] = outer;
		selftest_oopses_caught++;
		return 1;
	}
	// Armed only after the context is saved, as an oops before that would resume from an unfilled
	// record. The barriers keep the compiler from moving the stores across the call.
	oops_recovery_point[cpu] = &here;
	barrier();
	fn(arg);
	barrier();
	oops_recovery_point[cpu] = outer;
	return 0;
}

// The die lock is recursive for its owner (an oops while reporting one).
KAPI __no_lock_analysis void die(const char *str, struct pt_regs *regs, long err)
{
	unsigned long flags;
	int cpu = smp_processor_id();

	oops_enter();

	if (die_lock_state.lock_owner != cpu) {
		// A level of 0 is respected and keeps the console quiet.
		if (console_loglevel)
			console_loglevel = 15;
		local_irq_save(flags);
		spin_lock(&die_lock_state.lock);
		die_lock_state.lock_owner = cpu;
		die_lock_state.lock_owner_depth = 0;
		bust_spinlocks(1);
	} else {
		local_irq_save(flags);
	}

	// The first report and one nested inside it are printed in full; a third level gets one line
	// only, which stops a report that keeps faulting.
	if (++die_lock_state.lock_owner_depth < 3) {
		report_bug(regs->eip, regs);
		printk(KERN_EMERG "%s: %04lx [#%d] ", str, err & 0xffff, ++die_counter);
		printk("SMP ");
		printk("\n");

		if (notify_die(DIE_OOPS, str, regs, err, task_fault_record(current)->trap_no, SIGSEGV) == NOTIFY_STOP) {
			// A handler that claims the event clears regs, so die() returns after unlocking and
			// the task lives on.
			regs = nullptr;
		} else {
			unsigned long esp;
			unsigned short ss;

			show_registers(regs);
			if (user_mode_vm(regs)) {
				esp = regs->esp;
				ss = regs->xss & 0xffff;
			} else {
				esp = (unsigned long)&regs->esp;
				ss = current_ss();
			}
			printk(KERN_EMERG "EIP: [<%08lx>] ", regs->eip);
			__print_symbol("%s", regs->eip);
			printk(" SS:ESP %04x:%08lx\n", ss, esp);
		}
	} else {
		printk(KERN_EMERG "Recursive die() failure, output suppressed\n");
	}

	if (kernel_text_csum_broken)
		printk("Kernel code checksum mismatch detected %d times\n", kernel_text_csum_broken);

	bust_spinlocks(0);
	// Must precede the unlock: done later, it could wipe out the number of the next owner.
	die_lock_state.lock_owner = -1;
	add_taint(TAINT_DIE);
	spin_unlock(&die_lock_state.lock);
	local_irq_restore(flags);

	if (!regs)
		return;

	// Done after the lock is released and before any panic. crash_kexec returns if no crash kernel
	// is loaded, and the endings below then apply.
	if (kexec_should_crash(current))
		crash_kexec(regs);

	// In interrupt context there is no task that could be killed for the fault. This test and
	// panic_on_oops come before the recovery point, so they also end a self-test's oops.
	if (in_interrupt())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");

	oops_exit();
	if (struct oops_recovery *r = oops_recovery_point[cpu]) {
		// Cleared first, so that a second oops before the self-test restores its slot kills the
		// task instead of resuming again.
		oops_recovery_point[cpu] = nullptr;
		oops_recovery_resume(r);
	}
	do_exit(SIGSEGV);
}
