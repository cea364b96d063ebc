// The constants the assembly takes from <asm/asm-offsets.h> and
// <asm/traps.h>, checked against the records and constants of C++: a changed
// layout fails the build instead of the entry code. (The pt_regs, paravirt
// and cpuinfo offsets are checked next to their users in traps.cpp and
// cpu/common.cpp.)
#include <asm/asm-offsets.h>
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <kavix/irq.h>

static_assert(__builtin_offsetof(struct thread_info, task) == TI_task);
static_assert(__builtin_offsetof(struct thread_info, flags) == TI_flags);
static_assert(__builtin_offsetof(struct thread_info, cpu) == TI_cpu);
static_assert(__builtin_offsetof(struct thread_info, preempt_count) == TI_preempt_count);
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == TI_addr_limit);
static_assert(sizeof(union thread_union) == THREAD_SIZE, "the stack and its thread_info fill THREAD_SIZE");

static_assert(__PAGE_OFFSET == PAGE_OFFSET);
static_assert(__KERNEL_CS == GDT_ENTRY_KERNEL_CS * 8);
static_assert(__KERNEL_DS == GDT_ENTRY_KERNEL_DS * 8);
static_assert(__USER_CS == GDT_ENTRY_DEFAULT_USER_CS * 8 + 3);
static_assert(__USER_DS == GDT_ENTRY_DEFAULT_USER_DS * 8 + 3);
static_assert(__KERNEL_PERCPU == __KERNEL_PERCPU_SEL);
static_assert(__ESPFIX_SS == GDT_ENTRY_ESPFIX_SS * 8);

static_assert(_TIF_WORK_MASK == (0xffff & ~((1 << TIF_SYSCALL_TRACE) | (1 << TIF_SYSCALL_EMU) |
					    (1 << TIF_SYSCALL_AUDIT) | (1 << TIF_SECCOMP))));
