// Architecture ptrace. Scaffolding: filled in when ptrace is built; until
// then no task is traced, so no trace bit sends a call here.
#include <kavix/sched.h>
#include <asm/traps.h>
#include <asm/ptrace.h>

KAPI int do_syscall_trace(struct pt_regs *regs, int entryexit) { return 0; }
