// Tracing one process by another: the request numbers and option bits of
// the ptrace call, the tracing flags kept in task_struct.ptrace, and the
// services exit, wait, fork and the signal code use.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3
#define PTRACE_POKETEXT 4
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_SINGLESTEP 9
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_SYSCALL 24
#define PTRACE_OLDSETOPTIONS 21
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_GETSIGINFO 0x4202
#define PTRACE_SETSIGINFO 0x4203

// Options of PTRACE_SETOPTIONS.
#define PTRACE_O_TRACESYSGOOD 0x00000001
#define PTRACE_O_TRACEFORK 0x00000002
#define PTRACE_O_TRACEVFORK 0x00000004
#define PTRACE_O_TRACECLONE 0x00000008
#define PTRACE_O_TRACEEXEC 0x00000010
#define PTRACE_O_TRACEVFORKDONE 0x00000020
#define PTRACE_O_TRACEEXIT 0x00000040
#define PTRACE_O_MASK 0x0000007f

// Events reported in bits 8-15 of a SIGTRAP stop.
#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_EXEC 4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT 6

// task_struct.ptrace bits.
#define PT_PTRACED 0x00000001
#define PT_DTRACE 0x00000002 // the trap flag was set by the tracer's single-step
#define PT_TRACESYSGOOD 0x00000004
#define PT_PTRACE_CAP 0x00000008 // the tracer had CAP_SYS_PTRACE when it attached
#define PT_TRACE_FORK 0x00000010
#define PT_TRACE_VFORK 0x00000020
#define PT_TRACE_CLONE 0x00000040
#define PT_TRACE_EXEC 0x00000080
#define PT_TRACE_VFORK_DONE 0x00000100
#define PT_TRACE_EXIT 0x00000200
#define PT_ATTACHED 0x00000400 // attached by a process other than the real parent
#define PT_TRACE_MASK 0x000003f4

struct task_struct;

KAPI int ptrace_traceme(void);
KAPI int ptrace_attach(struct task_struct *task);
KAPI int ptrace_detach(struct task_struct *child, unsigned int data);
KAPI int ptrace_check_attach(struct task_struct *child, int kill);
KAPI int ptrace_may_attach(struct task_struct *task);
KAPI int __ptrace_may_attach(struct task_struct *task);
KAPI struct task_struct *ptrace_get_task_struct(pid_t pid);
KAPI void __ptrace_link(struct task_struct *child, struct task_struct *new_parent);
KAPI void __ptrace_unlink(struct task_struct *child);
KAPI void ptrace_untrace(struct task_struct *child);
KAPI int ptrace_readdata(struct task_struct *tsk, unsigned long src, char *dst, int len);
KAPI int ptrace_writedata(struct task_struct *tsk, char *src, unsigned long dst, int len);
KAPI int ptrace_request(struct task_struct *child, long request, long addr, long data);
KAPI int generic_ptrace_peekdata(struct task_struct *tsk, long addr, long data);
KAPI int generic_ptrace_pokedata(struct task_struct *tsk, long addr, long data);
// The architecture's requests; the rest go to ptrace_request.
KAPI long arch_ptrace(struct task_struct *child, long request, long addr, long data);
KAPI void ptrace_disable(struct task_struct *child);
// SIGTRAP for a step or breakpoint, with the trap's record.
KAPI void send_sigtrap(struct task_struct *tsk, struct pt_regs *regs, int error_code);
