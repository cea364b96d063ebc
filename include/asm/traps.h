// Exception vectors: the entry stubs of entry.S, the handlers they call with
// the saved frame and error code, the gate writers, and the oops report with
// the register, stack and call-trace printers that every diagnostic shares.
#pragma once

#include <asm/unistd.h>

// Offsets into the saved frame (struct pt_regs) for the entry code; traps.cpp
// checks each against the record.
#define PT_EBX 0
#define PT_ECX 4
#define PT_EDX 8
#define PT_ESI 12
#define PT_EDI 16
#define PT_EBP 20
#define PT_EAX 24
#define PT_DS 28
#define PT_ES 32
#define PT_FS 36
#define PT_ORIG_EAX 40
#define PT_EIP 44
#define PT_CS 48
#define PT_EFLAGS 52
#define PT_OLDESP 56
#define PT_OLDSS 60

// Slots of the paravirt tables the entry code jumps or calls through.
#define PV_CPU_read_cr0 12
#define PV_CPU_irq_enable_sysexit 112
#define PV_CPU_iret 116
#define PARAVIRT_enabled 8 // pv_info.paravirt_enabled
#define PV_IRQ_irq_disable 12
#define PV_IRQ_irq_enable 16
// Patch types of the first slot of the processor and interrupt tables (a
// site's type is its slot's index in the six tables laid end to end).
#define PARAVIRT_TYPE_CPU 10
#define PARAVIRT_TYPE_IRQ 42

#define TI_addr_limit 24
#define TI_sysenter_return 28
// esp0 of the task-state segment, from the top of the record, where the
// sysenter stack pointer (esp1) points.
#define TSS_sysenter_esp0 (4 - 8704)
#define TSS_SIZE 8704

#define __ESPFIX_SS 0xd0
#define GDT_ENTRY_ESPFIX_SS 26
#define GDT_ENTRY_DOUBLEFAULT_TSS 31

#define X86_EFLAGS_IF 0x00000200
#define X86_EFLAGS_TF 0x00000100
#define X86_EFLAGS_DF 0x00000400
#define X86_EFLAGS_NT 0x00004000
#define X86_EFLAGS_VM 0x00020000

#ifndef __ASSEMBLY__

#include <kavix/compiler.h>
#include <kavix/types.h>

struct pt_regs;
struct task_struct;

// ---- The system-call entry and exit (entry.S) and what they call ----
KAPI void system_call(void);
KAPI void ret_from_fork(void);
KAPI void i386_ret_from_resume(void);
KAPI const void *const sys_call_table[];
// The exit work loop's pending work other than rescheduling.
KAPI void do_notify_resume(struct pt_regs *regs, void *unused, u32 thread_info_flags);
// Tracer stops at system-call entry (0) and exit (1); 1 skips the call.
KAPI int do_syscall_trace(struct pt_regs *regs, int entryexit);
// The espfix segment's base for a return to a 16-bit stack: the stack
// offset to load with it.
KAPI unsigned long patch_espfix_desc(unsigned long uesp, unsigned long kesp);

// ---- Entry stubs (entry.S) ----
KAPI void divide_error(void);
KAPI void debug(void);
KAPI void nmi(void);
KAPI void int3(void);
KAPI void overflow(void);
KAPI void bounds(void);
KAPI void invalid_op(void);
KAPI void device_not_available(void);
KAPI void coprocessor_segment_overrun(void);
KAPI void invalid_TSS(void);
KAPI void segment_not_present(void);
KAPI void stack_segment(void);
KAPI void general_protection(void);
KAPI void page_fault(void);
KAPI void spurious_interrupt_bug(void);
KAPI void coprocessor_error(void);
KAPI void alignment_check(void);
KAPI void machine_check(void);
KAPI void simd_coprocessor_error(void);

// ---- Handlers: (saved frame, error code) ----
KAPI void do_divide_error(struct pt_regs *regs, long error_code);
KAPI void do_debug(struct pt_regs *regs, long error_code);
KAPI void do_nmi(struct pt_regs *regs, long error_code);
KAPI void do_int3(struct pt_regs *regs, long error_code);
KAPI void do_overflow(struct pt_regs *regs, long error_code);
KAPI void do_bounds(struct pt_regs *regs, long error_code);
KAPI void do_invalid_op(struct pt_regs *regs, long error_code);
KAPI void do_coprocessor_segment_overrun(struct pt_regs *regs, long error_code);
KAPI void do_invalid_TSS(struct pt_regs *regs, long error_code);
KAPI void do_segment_not_present(struct pt_regs *regs, long error_code);
KAPI void do_stack_segment(struct pt_regs *regs, long error_code);
KAPI void do_general_protection(struct pt_regs *regs, long error_code);
KAPI void do_page_fault(struct pt_regs *regs, long error_code);
KAPI void do_spurious_interrupt_bug(struct pt_regs *regs, long error_code);
KAPI void do_coprocessor_error(struct pt_regs *regs, long error_code);
KAPI void do_alignment_check(struct pt_regs *regs, long error_code);
KAPI void do_simd_coprocessor_error(struct pt_regs *regs, long error_code);
KAPI void do_iret_error(struct pt_regs *regs, long error_code);
// The machine-check handler the vector-18 stub calls through.
KAPI void (*machine_check_vector)(struct pt_regs *regs, long error_code);
// Device-not-available: the FPU code's handlers.
KAPI void math_state_restore(void);
KAPI void math_emulate(long arg);

// The unmasked pending exceptions of an x87 status word (swd & ~cwd, low
// six bits): none means no signal.
static constexpr unsigned fpu_unmasked_pending(unsigned short swd, unsigned short cwd)
{
	return (unsigned)(swd & ~cwd) & 0x3f;
}

// The si_code of SIGFPE for an x87 exception: the unmasked pending
// exceptions of the status word. Several at once have no single cause
// and give 0; the signal is sent all the same.
static constexpr int fpu_exception_code(unsigned short swd, unsigned short cwd)
{
	switch (fpu_unmasked_pending(swd, cwd)) {
	case 0x000: return 0;  // no unmasked exception: no signal
	case 0x001: return 7;  // invalid operation (FPE_FLTINV)
	case 0x002:            // denormal operand
	case 0x010: return 5;  // underflow (FPE_FLTUND)
	case 0x004: return 3;  // divide by zero (FPE_FLTDIV)
	case 0x008: return 4;  // overflow (FPE_FLTOVF)
	case 0x020: return 6;  // precision (FPE_FLTRES)
	default: return 0;     // several at once
	}
}

// The same for an SSE exception: the flags of MXCSR not masked by its mask
// bits (7-12).
static constexpr int simd_exception_code(unsigned int mxcsr)
{
	return fpu_exception_code(mxcsr & 0x3f, (mxcsr & 0x1f80) >> 7);
}

KAPI void math_error(unsigned long eip);
KAPI void simd_math_error(unsigned long eip);

// ---- Gates ----
KAPI void set_intr_gate(unsigned int n, void *addr);
KAPI void set_trap_gate(unsigned int n, void *addr);
KAPI void set_system_gate(unsigned int n, void *addr);
KAPI void set_task_gate(unsigned int n, unsigned int gdt_entry);
// Vectors that may not be handed to devices: 0-31 and 0x80.
KAPI unsigned long used_vectors[256 / (8 * sizeof(unsigned long))];

// ---- NMI ----
typedef int (*nmi_callback_t)(struct pt_regs *regs, int cpu);
KAPI void set_nmi_ipi_callback(nmi_callback_t callback);
KAPI void unset_nmi_ipi_callback(void);
KAPI unsigned int nmi_count(int cpu);
KAPI void stop_nmi(void);
KAPI void restart_nmi(void);
KAPI void die_nmi(struct pt_regs *regs, const char *msg);
KAPI int panic_on_unrecovered_nmi;
KAPI int show_unhandled_signals;
KAPI int console_silence_loglevel;
// The NMI watchdog's and the NMI IPI's hooks (their own units).
KAPI int nmi_watchdog_tick(struct pt_regs *regs, unsigned reason);
KAPI int do_nmi_callback(struct pt_regs *regs, int cpu);

// The thread record holding a task's last fault (trap_no, error_code, cr2).
KAPI struct thread_struct *task_fault_record(struct task_struct *tsk);

// ---- The double-fault task ----
KAPI void doublefault_fn(void);
KAPI void init_doublefault_tss(void);

// ---- Oops report and stack traces ----
KAPI void die(const char *str, struct pt_regs *regs, long err);
KAPI void show_registers(struct pt_regs *regs);
KAPI void __show_registers(struct pt_regs *regs, int all);
KAPI void show_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack);
KAPI void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			     const char *log_lvl);
KAPI void show_stack(struct task_struct *task, unsigned long *sp);
KAPI void show_stack_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *sp,
			     const char *log_lvl);

struct stacktrace_ops {
	void (*warning)(void *data, const char *msg);
	void (*warning_symbol)(void *data, const char *msg, unsigned long symbol);
	// Called when leaving a stack; a negative result ends the trace.
	int (*stack)(void *data, const char *name);
	void (*address)(void *data, unsigned long address);
};
KAPI void dump_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
		     const struct stacktrace_ops *ops, void *data);

KAPI int die_counter;
KAPI int kstack_depth_to_print;
KAPI unsigned int code_bytes;
KAPI int decode_call_traces;

// ---- Self-test support ----
// Runs fn(arg) so that an oops inside it returns here instead of killing the
// task: die() finishes its report and then resumes at this recovery point.
// For in-kernel self-tests only; returns 1 when fn died, 0 when it returned.
KAPI int selftest_run_catching_oops(void (*fn)(void *), void *arg);
// Oopses caught since boot (reports that ended at a recovery point).
KAPI int selftest_oopses_caught;

#endif
