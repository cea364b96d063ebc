// The per-thread record at the base of every 4 KB kernel stack.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/asm-offsets.h>

struct task_struct;
struct exec_domain;

typedef struct {
	unsigned long seg;
} mm_segment_t;

// How an interrupted system call carries on through restart_syscall: the
// function and its saved arguments.
struct restart_block {
	long (*fn)(struct restart_block *);
	unsigned long arg0, arg1, arg2, arg3, arg4;
};
// The restart that refuses (-EINTR): what a finished or cancelled restart
// leaves in the block.
KAPI long do_no_restart_syscall(struct restart_block *param);

struct thread_info {
	struct task_struct *task;
	struct exec_domain *exec_domain;
	unsigned long flags; // TIF_* work bits, changed atomically
	unsigned long status;
	u32 cpu;
	int preempt_count; // bits 0-7 preemption, 8-15 softirq, 16-27 hard irq
	mm_segment_t addr_limit;
	void *sysenter_return;
	unsigned long previous_esp; // stack pointer of the interrupted context on an irq stack
	struct restart_block restart_block;
};

#define TIF_SYSCALL_TRACE 0
#define TIF_SIGPENDING 1
#define TIF_NEED_RESCHED 2
#define TIF_SINGLESTEP 3
#define TIF_IRET 4
#define TIF_SYSCALL_EMU 5
#define TIF_SYSCALL_AUDIT 6
#define TIF_SECCOMP 7
#define TIF_RESTORE_SIGMASK 8

#define KERNEL_DS ((mm_segment_t){0xFFFFFFFFUL})
#define USER_DS ((mm_segment_t){0xC0000000UL})

#ifdef __KAVIX_HOSTED_TEST
// Unit tests run on an ordinary user stack: they supply the record themselves.
extern "C" struct thread_info *kt_current_thread_info;
static inline struct thread_info *current_thread_info(void) { return kt_current_thread_info; }
#else
static inline struct thread_info *current_thread_info(void)
{
	unsigned long sp;
	__asm__("movl %%esp, %0" : "=r"(sp));
	return (struct thread_info *)(sp & ~(THREAD_SIZE - 1UL));
}
#endif

static inline void set_thread_flag(int flag) { __atomic_or_fetch(&current_thread_info()->flags, 1UL << flag, __ATOMIC_SEQ_CST); }
static inline void clear_thread_flag(int flag)
{
	__atomic_and_fetch(&current_thread_info()->flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}
static inline int test_thread_flag(int flag) { return (current_thread_info()->flags >> flag) & 1; }

#define _TIF_SYSCALL_TRACE (1UL << TIF_SYSCALL_TRACE)
#define _TIF_SIGPENDING (1UL << TIF_SIGPENDING)
#define _TIF_NEED_RESCHED (1UL << TIF_NEED_RESCHED)
#define _TIF_SINGLESTEP (1UL << TIF_SINGLESTEP)
#define _TIF_IRET (1UL << TIF_IRET)
#define _TIF_RESTORE_SIGMASK (1UL << TIF_RESTORE_SIGMASK)
#define TIF_MEMDIE 16
#define TIF_DEBUG 17
#define TIF_IO_BITMAP 18
#define TIF_FREEZE 19
#define TIF_NOTSC 20

// Thread status bits.
#define TS_USEDFPU 0x0001 // the FPU registers hold this thread's live state
#define TS_POLLING 0x0002 // the idle loop polls need_resched instead of halting

union thread_union {
	struct thread_info thread_info;
	unsigned long stack[THREAD_SIZE / sizeof(long)];
};
