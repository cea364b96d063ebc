// The stack switch between two tasks. Flags and frame pointer are saved on
// prev's stack, its stack pointer and resume address in prev->thread; next's
// are loaded and __switch_to finishes the processor state, "returning" to
// next's resume address with the task that ran before in eax. Every other
// register holds the other task's values afterwards, so all are clobbered.
#pragma once

#define switch_to(prev, next, last)                                                                       \
	do {                                                                                              \
		unsigned long __ebx, __ecx, __edx, __esi, __edi;                                          \
		__asm__ __volatile__("pushfl\n\t"                                                         \
				     "pushl %%ebp\n\t"                                                    \
				     "movl %%esp, %[prev_sp]\n\t"                                         \
				     "movl %[next_sp], %%esp\n\t"                                         \
				     "movl $1f, %[prev_ip]\n\t"                                           \
				     "pushl %[next_ip]\n\t"                                               \
				     "jmp __switch_to\n"                                                  \
				     "1:\t"                                                               \
				     "popl %%ebp\n\t"                                                     \
				     "popfl\n"                                                            \
				     : [prev_sp] "=m"((prev)->thread.esp), [prev_ip] "=m"((prev)->thread.eip), \
				       "=a"(last), "=b"(__ebx), "=c"(__ecx), "=d"(__edx), "=S"(__esi),    \
				       "=D"(__edi)                                                        \
				     : [next_sp] "m"((next)->thread.esp), [next_ip] "m"((next)->thread.eip), \
				       [prev] "a"(prev), [next] "d"(next)                                 \
				     : "memory");                                                         \
		(void)__ebx, (void)__ecx, (void)__edx, (void)__esi, (void)__edi;                          \
	} while (0)

#include <kavix/compiler.h>
#include <kavix/string.h>
#include <asm/asm-offsets.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/ptrace.h>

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
