// The stack switch between two tasks. Flags and frame pointer are saved on
// prev's stack, its stack pointer and resume address in prev->thread; next's
// are loaded and the jump to next's resume address carries the task that
// ran before in eax and next in edx. A task switched away here resumes at
// the label, where switch_to_finish completes the processor state in line;
// a new task resumes in ret_from_fork, which calls __switch_to for it.
// Every other register holds the other task's values afterwards, so all
// are clobbered.
#pragma once

#include <kavix/compiler.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <asm/asm-offsets.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/ptrace.h>

struct tss_struct;

#ifndef __KAVIX_HOSTED_TEST
#include <asm/desc.h>
#include <asm/i387.h>
#include <asm/percpu.h>
#include <asm/processor.h>
#include <asm/tls.h>
#include <asm/traps.h>

// What a switch involving a task with debug registers, a privileged
// time-stamp counter or an I/O bitmap does besides the rest.
KAPI void __switch_to_xtra(struct task_struct *prev_p, struct task_struct *next_p, struct tss_struct *tss);

// Whether *gen differs from this CPU's tls_gen_loaded: both words compared
// in place through the per-CPU segment, where the copy's address would
// take a load of this CPU's offset and an add. The words are loaded here,
// so that no copy of them outlives the test.
static __always_inline bool tls_gen_differs(const u64 *gen)
{
	unsigned long lo, hi;
	bool differs;
	static_assert(sizeof(per_cpu__tls_gen_loaded) == 8);
	__asm__("movl %3, %0\n\t"
		"movl 4+%3, %1\n\t"
		"xorl %%fs:%4, %0\n\t"
		"xorl %%fs:4+%4, %1\n\t"
		"orl %1, %0"
		: "=&r"(lo), "=&r"(hi), "=@ccnz"(differs)
		: "m"(*gen), "m"(per_cpu__tls_gen_loaded));
	return differs;
}

// On next's stack with interrupts off, right after the stack switch. next
// is current by now, but it is passed in: a read of the stack pointer made
// before the switch could stand in for current here.
static __always_inline struct task_struct *switch_to_finish(struct task_struct *prev, struct task_struct *next)
{
	struct thread_struct *prev_t = &prev->thread, *next_t = &next->thread;
	// This CPU's TSS: its two words of the common case through the
	// per-CPU segment, its address only where an operation takes it.
	struct i386_hw_tss &tss = per_cpu__init_tss.x86_tss;

	if (task_thread_info(prev)->status & TS_USEDFPU)
		__unlazy_fpu(prev);
	else
		prev->fpu_counter = 0;

	// Natively, with the SYSENTER code segment already the one next
	// needs (every switch but those of vm86 tasks), loading the stack
	// is the one store the operation would make.
	if (likely(pv_cpu_ops.load_esp0 == native_load_esp0 &&
		   x86_read_percpu_member16(tss.ss1) == next_t->sysenter_cs))
		x86_write_percpu_member(tss.esp0, next_t->esp0);
	else
		load_esp0(&__get_cpu_var(init_tss), next_t);
	savesegment(gs, prev_t->gs);
	// Threads of one process, and kernel threads, mostly share their
	// descriptors and so their tls_gen: a switch between them leaves the
	// GDT as it is.
	if (tls_gen_differs(&next_t->tls_gen)) {
		load_TLS(next_t, smp_processor_id());
		__get_cpu_var(tls_gen_loaded) = next_t->tls_gen;
	}
	if (unlikely(pv_info.kernel_rpl) && prev_t->iopl != next_t->iopl)
		PVOP_VCALL(pv_cpu_ops.set_iopl_mask, next_t->iopl);
	// One test of both tasks' flags.
	constexpr unsigned long prev_work = (1UL << TIF_IO_BITMAP) | (1UL << TIF_NOTSC);
	constexpr unsigned long next_work = prev_work | (1UL << TIF_DEBUG);
	if (unlikely((task_thread_info(prev)->flags & prev_work) | (task_thread_info(next)->flags & next_work)))
		__switch_to_xtra(prev, next, &__get_cpu_var(init_tss));

	arch_leave_lazy_cpu_mode();
	// A task that used the FPU in each of its last slices gets its state
	// loaded at once instead of through the trap. math_state_restore
	// finds next as current: it reads the stack pointer itself.
	if (next->fpu_counter > 5)
		math_state_restore();
	// next's saved selector may name a descriptor that changed since (a
	// TLS slot or LDT entry rewritten, a tracer's write): it loads null.
	if (prev_t->gs | next_t->gs)
		loadsegment_safe(gs, next_t->gs);
	return prev;
}
#else
// The hosted tests never switch stacks; their __switch_to stands in.
static inline struct task_struct *switch_to_finish(struct task_struct *prev, struct task_struct *next)
{
	return __switch_to(prev, next);
}
#endif

// The stack switch both forms share: flags and frame pointer pushed, then
// what push adds (pop takes it off again on the way back in), the stack
// and resume address saved, next's taken; the arguments after pop are
// more input operands, each led by a comma.
#define __switch_stacks(prev, next, last, push, pop, ...)                                                 \
	do {                                                                                              \
		unsigned long __ebx, __ecx, __esi, __edi;                                                 \
		struct task_struct *__prev, *__next;                                                      \
		__asm__ __volatile__("pushfl\n\t"                                                         \
				     "pushl %%ebp\n\t" push "movl %%esp, %[prev_sp]\n\t"                   \
				     "movl %[next_sp], %%esp\n\t"                                         \
				     "movl $1f, %[prev_ip]\n\t"                                           \
				     "jmp *%[next_ip]\n"                                                  \
				     "1:\t" pop "popl %%ebp\n\t"                                           \
				     "popfl\n"                                                            \
				     : [prev_sp] "=m"((prev)->thread.esp), [prev_ip] "=m"((prev)->thread.eip), \
				       "=a"(__prev), "=b"(__ebx), "=c"(__ecx), "=d"(__next), "=S"(__esi), \
				       "=D"(__edi)                                                        \
				     : [next_sp] "m"((next)->thread.esp), [next_ip] "m"((next)->thread.eip), \
				       [prev] "a"(prev), [next] "d"(next)__VA_ARGS__                      \
				     : "memory");                                                         \
		(void)__ebx, (void)__ecx, (void)__esi, (void)__edi;                                       \
		(last) = switch_to_finish(__prev, __next);                                                \
	} while (0)

#define switch_to(prev, next, last) __switch_stacks(prev, next, last, "", "")

// switch_to for a function without a frame pointer: link pushed last, over
// the frame pointer, so that the wait-channel walk (get_wchan) still finds
// the address of a two-word frame record (caller's frame pointer, return
// address) in the word it starts from; ebp, which may hold any of the
// compiler's values, is kept as switch_to keeps it. link is a register
// operand: a stack slot's address would be off by the words pushed before.
#ifndef __KAVIX_HOSTED_TEST
#define switch_to_linked(prev, next, last, link) \
	__switch_stacks(prev, next, last, "pushl %[frame]\n\t", "popl %%ecx\n\t", , [frame] "r"(link))
#else
#define switch_to_linked(prev, next, last, link) \
	do {                                     \
		(void)(link);                    \
		switch_to(prev, next, last);     \
	} while (0)
#endif

// Where a new kernel thread's saved frame first resumes, after ret_from_fork
// (entry.S, declared in <asm/traps.h>) finished the switch: it calls the
// thread function (switch_to.S).
KAPI void kernel_thread_helper(void);

// The frame a kernel thread is forked from: it resumes in
// kernel_thread_helper, which calls fn(arg) (ebx, edx) with interrupts on.
static inline void kernel_thread_regs(struct pt_regs *regs, int (*fn)(void *), void *arg)
{
	// Word by word: an initialiser of the whole frame is compiled into a
	// zeroing loop followed by stores over most of what it cleared. The
	// sixteen stores below are every word of the frame.
	static_assert(sizeof(struct pt_regs) == 16 * sizeof(long), "a word of the frame is left unset");
	regs->ebx = (long)fn;
	regs->ecx = 0;
	regs->edx = (long)arg;
	regs->esi = 0;
	regs->edi = 0;
	regs->ebp = 0;
	regs->eax = 0;
	regs->xds = __USER_DS;
	regs->xes = __USER_DS;
	regs->xfs = __KERNEL_PERCPU;
	regs->orig_eax = -1;
	regs->eip = (long)kernel_thread_helper;
	regs->xcs = (int)(__KERNEL_CS | pv_info.kernel_rpl);
	regs->eflags = X86_EFLAGS_IF | 0x86; // interrupts on; SF, PF and the reserved bit
	regs->esp = 0;
	regs->xss = 0;
}
