// FPU and SIMD state. Each task owns one save area; the registers stay loaded
// until another task uses the FPU, which traps (CR0.TS) and gets its own
// state loaded. The classic instructions (fnsave, frstor) or the FXSR ones
// (fxsave, fxrstor) are chosen by the processor's FXSR feature. Also the
// conversions between the FXSAVE image and the classic record that signal
// frames, ptrace and core dumps show.
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/signal.h>
#include <kavix/errno.h>
#include <asm/i387.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/sigcontext.h>
#include <asm/user.h>
#include <asm/uaccess.h>
#include <asm/traps.h>
#include <asm/siginfo.h>

unsigned long mxcsr_feature_mask = 0xffffffff;

static inline void fxsave(struct i387_fxsave_struct *fx) { __asm__ __volatile__("fxsave %0" : "=m"(*fx)); }
static inline void fxrstor(const struct i387_fxsave_struct *fx) { __asm__ __volatile__("fxrstor %0" : : "m"(*fx)); }
static inline void fnsave(struct i387_fsave_struct *fs) { __asm__ __volatile__("fnsave %0; fwait" : "=m"(*fs)); }
static inline void frstor(const struct i387_fsave_struct *fs) { __asm__ __volatile__("frstor %0" : : "m"(*fs)); }

KAPI void mxcsr_feature_mask_init(void)
{
	clts();
	// With no coprocessor (no387 sets CR0.EM) FXSAVE would trap before the
	// FPU check can stop the boot with its own message.
	if (cpu_has_fxsr && boot_cpu_data.hard_math) {
		struct i387_fxsave_struct *fx = &current->thread.i387.fxsave;
		memset(fx, 0, sizeof(*fx));
		fxsave(fx);
		unsigned long mask = (unsigned long)fx->mxcsr_mask;
		if (!mask)
			mask = 0x0000ffbf;
		mxcsr_feature_mask &= mask;
	}
	stts();
}

KAPI void init_fpu(struct task_struct *tsk)
{
	union i387_union *st = &tsk->thread.i387;
	if (cpu_has_fxsr) {
		memset(&st->fxsave, 0, sizeof(st->fxsave));
		st->fxsave.cwd = 0x37f;
		if (cpu_has_xmm)
			st->fxsave.mxcsr = 0x1f80;
	} else {
		memset(&st->fsave, 0, sizeof(st->fsave));
		st->fsave.cwd = 0xffff037fu;
		st->fsave.swd = 0xffff0000u;
		st->fsave.twd = 0xffffffffu;
		st->fsave.fos = 0xffff0000u;
	}
	tsk->flags |= PF_USED_MATH;
}

// Stores the live registers (fnsave also re-initialises the x87).
static void __save_init_fpu(struct task_struct *tsk)
{
	if (cpu_has_fxsr) {
		fxsave(&tsk->thread.i387.fxsave);
		// Pending x87 exceptions would fire in whoever uses the FPU next.
		__asm__ __volatile__("fnclex");
	} else {
		fnsave(&tsk->thread.i387.fsave);
	}
	task_thread_info(tsk)->status &= ~TS_USEDFPU;
}

KAPI void __unlazy_fpu(struct task_struct *tsk)
{
	if (task_thread_info(tsk)->status & TS_USEDFPU) {
		__save_init_fpu(tsk);
		stts();
	} else {
		tsk->fpu_counter = 0;
	}
}

KAPI void unlazy_fpu(struct task_struct *tsk)
{
	// Only the task's own first FPU instruction makes its state live, never
	// an interrupt: a clear bit stays clear without the guard.
	if (!(task_thread_info(tsk)->status & TS_USEDFPU)) {
		tsk->fpu_counter = 0;
		return;
	}
	IrqSaveGuard irqs; // stands for disabled preemption
	__unlazy_fpu(tsk);
}

KAPI void clear_fpu(struct task_struct *tsk)
{
	IrqSaveGuard irqs;
	if (task_thread_info(tsk)->status & TS_USEDFPU) {
		__asm__ __volatile__("fnclex; fwait");
		task_thread_info(tsk)->status &= ~TS_USEDFPU;
		stts();
	}
}

// The device-not-available trap: this task's first FPU use of the slice.
KAPI void math_state_restore(void)
{
	struct task_struct *tsk = current;
	clts();
	if (!(tsk->flags & PF_USED_MATH))
		init_fpu(tsk);
	if (cpu_has_fxsr)
		fxrstor(&tsk->thread.i387.fxsave);
	else
		frstor(&tsk->thread.i387.fsave);
	task_thread_info(tsk)->status |= TS_USEDFPU;
	tsk->fpu_counter++;
}

// No coprocessor and no emulator.
KAPI void math_emulate(long arg)
{
	printk(KERN_EMERG "math-emulation not enabled and no coprocessor found.\n");
	printk(KERN_EMERG "killing %s.\n", current->comm);
	force_sig(SIGFPE, current);
	schedule();
}

KAPI void kernel_fpu_begin(void)
{
	struct thread_info *me = current_thread_info();
	if (me->status & TS_USEDFPU) {
		__save_init_fpu(me->task);
		return;
	}
	clts();
}

KAPI void kernel_fpu_end(void) { stts(); }

KAPI unsigned short get_fpu_cwd(struct task_struct *tsk)
{
	return cpu_has_fxsr ? tsk->thread.i387.fxsave.cwd : (unsigned short)tsk->thread.i387.fsave.cwd;
}

KAPI unsigned short get_fpu_swd(struct task_struct *tsk)
{
	return cpu_has_fxsr ? tsk->thread.i387.fxsave.swd : (unsigned short)tsk->thread.i387.fsave.swd;
}

KAPI void clear_fpu_error_summary(struct task_struct *tsk)
{
	constexpr unsigned short summary = 0x8080; // busy and error summary
	if (cpu_has_fxsr)
		tsk->thread.i387.fxsave.swd &= (unsigned short)~summary;
	else
		tsk->thread.i387.fsave.swd &= ~(long)summary;
}

KAPI unsigned short get_fpu_mxcsr(struct task_struct *tsk)
{
	return cpu_has_xmm ? (unsigned short)tsk->thread.i387.fxsave.mxcsr : 0x1f80;
}

// ---- FXSAVE image <-> classic record ---------------------------------------------

// The classic two-bit tag of each physical register from the abridged tag
// and the register contents.
static unsigned long twd_fxsr_to_i387(const struct i387_fxsave_struct *fxsave)
{
	const struct _fpxreg *st = (const struct _fpxreg *)fxsave->st_space;
	unsigned long tos = (fxsave->swd >> 11) & 7;
	unsigned long twd = fxsave->twd;
	unsigned long ret = 0xffff0000u;
	for (unsigned i = 0; i < 8; i++) {
		unsigned long tag;
		if (twd & 0x1) {
			const struct _fpxreg *reg = st + ((i - tos) & 7);
			switch (reg->exponent & 0x7fff) {
			case 0x7fff:
				tag = 2; // special
				break;
			case 0x0000:
				tag = (!reg->significand[0] && !reg->significand[1] && !reg->significand[2] &&
				       !reg->significand[3])
					      ? 1  // zero
					      : 2; // special
				break;
			default:
				tag = (reg->significand[3] & 0x8000) ? 0 /* valid */ : 2;
				break;
			}
		} else {
			tag = 3; // empty
		}
		ret |= tag << (2 * i);
		twd >>= 1;
	}
	return ret;
}

// One bit per register, set unless its two-bit tag says empty.
static unsigned short twd_i387_to_fxsr(unsigned short twd)
{
	unsigned int tmp = ~twd;
	tmp = (tmp | (tmp >> 1)) & 0x5555;
	tmp = (tmp | (tmp >> 1)) & 0x3333;
	tmp = (tmp | (tmp >> 2)) & 0x0f0f;
	tmp = (tmp | (tmp >> 4)) & 0x00ff;
	return (unsigned short)tmp;
}

// The first 108 bytes of a classic record, from an FXSAVE image, in kernel
// memory.
static void fxsr_to_classic(struct user_i387_struct *env, const struct i387_fxsave_struct *fxsave)
{
	env->cwd = (unsigned short)fxsave->cwd | 0xffff0000u;
	env->swd = (unsigned short)fxsave->swd | 0xffff0000u;
	env->twd = (long)twd_fxsr_to_i387(fxsave);
	env->fip = fxsave->fip;
	env->fcs = (fxsave->fcs & 0xffff) | ((unsigned long)fxsave->fop << 16);
	env->foo = fxsave->foo;
	env->fos = fxsave->fos | 0xffff0000u;
	char *to = (char *)env->st_space;
	const char *from = (const char *)fxsave->st_space;
	for (int i = 0; i < 8; i++, to += 10, from += 16)
		memcpy(to, from, 10);
}

static void classic_to_fxsr(struct i387_fxsave_struct *fxsave, const struct user_i387_struct *env)
{
	fxsave->cwd = (unsigned short)(env->cwd & 0xffff);
	fxsave->swd = (unsigned short)(env->swd & 0xffff);
	fxsave->twd = twd_i387_to_fxsr((unsigned short)(env->twd & 0xffff));
	fxsave->fop = (unsigned short)((unsigned long)env->fcs >> 16);
	fxsave->fip = env->fip;
	fxsave->fcs = env->fcs & 0xffff;
	fxsave->foo = env->foo;
	fxsave->fos = env->fos;
	char *to = (char *)fxsave->st_space;
	const char *from = (const char *)env->st_space;
	for (int i = 0; i < 8; i++, to += 16, from += 10)
		memcpy(to, from, 10);
}

// ---- signal frames ----------------------------------------------------------------

KAPI int save_i387(struct _fpstate *buf)
{
	struct task_struct *tsk = current;
	if (!(tsk->flags & PF_USED_MATH))
		return 0;
	// The handler starts with a fresh FPU on its first use.
	tsk->flags &= ~PF_USED_MATH;
	unlazy_fpu(tsk);
	if (cpu_has_fxsr) {
		struct user_i387_struct env;
		fxsr_to_classic(&env, &tsk->thread.i387.fxsave);
		if (copy_to_user(buf, &env, sizeof(env)))
			return -1;
		if (put_user((unsigned short)tsk->thread.i387.fxsave.swd, &buf->status) ||
		    put_user((unsigned short)X86_FXSR_MAGIC, &buf->magic))
			return -1;
		if (copy_to_user(&buf->_fxsr_env[0], &tsk->thread.i387.fxsave, sizeof(struct i387_fxsave_struct)))
			return -1;
	} else {
		tsk->thread.i387.fsave.status = tsk->thread.i387.fsave.swd;
		if (copy_to_user(buf, &tsk->thread.i387.fsave, sizeof(struct i387_fsave_struct)))
			return -1;
	}
	return 1;
}

KAPI int restore_i387(struct _fpstate *buf)
{
	struct task_struct *tsk = current;
	int err = 0;
	clear_fpu(tsk);
	if (cpu_has_fxsr) {
		struct i387_fxsave_struct *fx = &tsk->thread.i387.fxsave;
		struct user_i387_struct env;
		if (copy_from_user(fx, &buf->_fxsr_env[0], sizeof(*fx)))
			err = 1;
		fx->mxcsr &= mxcsr_feature_mask;
		// The classic part wins over the image's environment and registers.
		if (!err && copy_from_user(&env, buf, sizeof(env)))
			err = 1;
		if (!err)
			classic_to_fxsr(fx, &env);
	} else {
		if (copy_from_user(&tsk->thread.i387.fsave, buf, sizeof(struct i387_fsave_struct)))
			err = 1;
	}
	tsk->flags |= PF_USED_MATH;
	return err;
}

// ---- ptrace and core dumps ------------------------------------------------------------

static void task_classic_record(struct task_struct *tsk, struct user_i387_struct *rec)
{
	if (cpu_has_fxsr)
		fxsr_to_classic(rec, &tsk->thread.i387.fxsave);
	else
		memcpy(rec, &tsk->thread.i387.fsave, sizeof(*rec));
}

KAPI int get_fpregs(struct user_i387_struct *buf, struct task_struct *tsk)
{
	struct user_i387_struct rec;
	task_classic_record(tsk, &rec);
	return copy_to_user(buf, &rec, sizeof(rec)) ? -EFAULT : 0;
}

KAPI int set_fpregs(struct task_struct *tsk, struct user_i387_struct *buf)
{
	struct user_i387_struct rec;
	if (copy_from_user(&rec, buf, sizeof(rec)))
		return -EFAULT;
	if (cpu_has_fxsr)
		classic_to_fxsr(&tsk->thread.i387.fxsave, &rec);
	else
		memcpy(&tsk->thread.i387.fsave, &rec, sizeof(rec));
	return 0;
}

KAPI int get_fpxregs(struct user_fxsr_struct *buf, struct task_struct *tsk)
{
	if (!cpu_has_fxsr)
		return -EIO;
	return copy_to_user(buf, &tsk->thread.i387.fxsave, sizeof(*buf)) ? -EFAULT : 0;
}

KAPI int set_fpxregs(struct task_struct *tsk, struct user_fxsr_struct *buf)
{
	if (!cpu_has_fxsr)
		return -EIO;
	if (copy_from_user(&tsk->thread.i387.fxsave, buf, sizeof(*buf)))
		return -EFAULT;
	tsk->thread.i387.fxsave.mxcsr &= mxcsr_feature_mask;
	return 0;
}

KAPI int dump_task_fpu(struct task_struct *tsk, struct user_i387_struct *fpu)
{
	if (!(tsk->flags & PF_USED_MATH))
		return 0;
	if (tsk == current)
		unlazy_fpu(tsk);
	task_classic_record(tsk, fpu);
	return 1;
}

KAPI int dump_fpu(struct pt_regs *regs, struct user_i387_struct *fpu) { return dump_task_fpu(current, fpu); }

KAPI int dump_task_extended_fpu(struct task_struct *tsk, struct user_fxsr_struct *fpu)
{
	if (!cpu_has_fxsr || !(tsk->flags & PF_USED_MATH))
		return 0;
	if (tsk == current)
		unlazy_fpu(tsk);
	memcpy(fpu, &tsk->thread.i387.fxsave, sizeof(*fpu));
	return 1;
}
