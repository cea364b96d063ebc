// The FPU and SIMD state of tasks: switched lazily (CR0.TS makes a task's
// first FPU instruction of a slice trap, and math_state_restore loads its
// state), saved when a task is switched out while it owns the registers.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct task_struct;
struct pt_regs;
struct _fpstate;
struct user_i387_struct;
struct user_fxsr_struct;

KAPI unsigned long mxcsr_feature_mask;
KAPI void mxcsr_feature_mask_init(void);
KAPI void init_fpu(struct task_struct *tsk);
// The device-not-available trap and its emulator stand-in are declared with
// the other trap handlers (asm/traps.h).
// Saves a task's live registers into its save area and gives them up.
KAPI void __unlazy_fpu(struct task_struct *tsk);
KAPI void unlazy_fpu(struct task_struct *tsk);
// Drops a task's live registers without saving them.
KAPI void clear_fpu(struct task_struct *tsk);
// The kernel's own short FPU use: no sleeping in between.
KAPI void kernel_fpu_begin(void);
KAPI void kernel_fpu_end(void);

KAPI unsigned short get_fpu_cwd(struct task_struct *tsk);
KAPI unsigned short get_fpu_swd(struct task_struct *tsk);
// Clears the saved status word's busy and error-summary bits.
KAPI void clear_fpu_error_summary(struct task_struct *tsk);
KAPI unsigned short get_fpu_mxcsr(struct task_struct *tsk);

// Signal frames: 1 saved, 0 no state, -1 fault; restore gives 0 or an error.
KAPI int save_i387(struct _fpstate *buf);
KAPI int restore_i387(struct _fpstate *buf);
// ptrace.
KAPI int get_fpregs(struct user_i387_struct *buf, struct task_struct *tsk);
KAPI int set_fpregs(struct task_struct *tsk, struct user_i387_struct *buf);
KAPI int get_fpxregs(struct user_fxsr_struct *buf, struct task_struct *tsk);
KAPI int set_fpxregs(struct task_struct *tsk, struct user_fxsr_struct *buf);
// Core dumps.
KAPI int dump_fpu(struct pt_regs *regs, struct user_i387_struct *fpu);
KAPI int dump_task_fpu(struct task_struct *tsk, struct user_i387_struct *fpu);
KAPI int dump_task_extended_fpu(struct task_struct *tsk, struct user_fxsr_struct *fpu);
