// The i386 half of ptrace: the tracee's saved registers through the user
// area's layout, its debug registers, FPU state and TLS slots, the resume
// requests (continue, single-step, system-call stops and emulation),
// stepping by the trap flag, and the system-call hook the entry code calls
// on entry and exit. The tracee is stopped while a request runs (checked by
// the generic half), so its frame and images change without more locking.
#include <kavix/ptrace.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/seccomp.h>
#include <kavix/mm_types.h>
#include <kavix/mm.h>
#include <kavix/mutex.h>
#include <asm/traps.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <asm/i387.h>
#include <asm/user.h>
#include <asm/desc.h>
#include <asm/ldt.h>
#include <asm/tls.h>
#include <asm/asm-offsets.h>

#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_GETFPREGS 14
#define PTRACE_SETFPREGS 15
#define PTRACE_GETFPXREGS 18
#define PTRACE_SETFPXREGS 19
#define PTRACE_GET_THREAD_AREA 25
#define PTRACE_SET_THREAD_AREA 26
#define PTRACE_SYSEMU 31
#define PTRACE_SYSEMU_SINGLESTEP 32

// The user area's register words, in its order (the frame's, but gs sits
// after fs and lives in the thread).
enum user_reg { EBX, ECX, EDX, ESI, EDI, EBP, EAX, DS, ES, FS, GS, ORIG_EAX, EIP, CS, EFL, UESP, SS, NREGS };
#define USER_REGS_SIZE (NREGS * 4)
#define USER_DEBUGREG 252 // u_debugreg[0] in the user area
#define USER_SIZE 284
// Flags a tracer may change: CF PF AF ZF SF TF DF OF RF AC.
#define FLAG_MASK 0x50dd5

static long *frame_word(struct task_struct *child, int reg)
{
	// Above gs the frame is one word behind the user area.
	return (long *)task_pt_regs(child) + (reg > GS ? reg - 1 : reg);
}

static unsigned long getreg(struct task_struct *child, int reg)
{
	switch (reg) {
	case GS:
		return child->thread.gs;
	case DS:
	case ES:
	case FS:
	case CS:
	case SS:
		return *frame_word(child, reg) & 0xffff;
	default:
		return *frame_word(child, reg);
	}
}

static int putreg(struct task_struct *child, int reg, unsigned long value)
{
	switch (reg) {
	case DS:
	case ES:
	case FS:
		if (value && (value & 3) != 3)
			return -EIO;
		*frame_word(child, reg) = (long)(value & 0xffff);
		return 0;
	case GS:
		if (value && (value & 3) != 3)
			return -EIO;
		child->thread.gs = value & 0xffff;
		return 0;
	case CS:
	case SS:
		if ((value & 3) != 3)
			return -EIO;
		*frame_word(child, reg) = (long)(value & 0xffff);
		return 0;
	case EFL: {
		long *fl = frame_word(child, reg);
		*fl = (*fl & ~FLAG_MASK) | (long)(value & FLAG_MASK);
		return 0;
	}
	default:
		*frame_word(child, reg) = (long)value;
		return 0;
	}
}

// ---- single-stepping --------------------------------------------------------------------

static unsigned long convert_eip_to_linear(struct task_struct *child, struct pt_regs *regs)
{
	unsigned long addr = (unsigned long)regs->eip;
	if (regs->eflags & X86_EFLAGS_VM)
		return ((unsigned long)(regs->xcs & 0xffff) << 4) + (addr & 0xffff);
	unsigned int seg = (unsigned int)regs->xcs & 0xffff;
	// GDT code segments start at 0.
	if (!(seg & 4) || !child->mm)
		return addr;
	struct mm_struct *mm = child->mm;
	MutexGuard guard(&mm->context.lock);
	if ((int)(seg >> 3) >= mm->context.size)
		return (unsigned long)-1;
	const struct desc_struct *d = (const struct desc_struct *)mm->context.ldt + (seg >> 3);
	if (!(d->b & (1UL << 22)))
		addr &= 0xffff; // a 16-bit segment
	return get_desc_base(d) + addr;
}

// Does the instruction at the tracee's eip set TF itself (popf, iret)?
static bool instruction_sets_tf(struct task_struct *child, struct pt_regs *regs)
{
	unsigned char opcode[15];
	unsigned long addr = convert_eip_to_linear(child, regs);
	int copied = access_process_vm(child, addr, opcode, sizeof(opcode), 0);
	for (int i = 0; i < copied; i++) {
		switch (opcode[i]) {
		case 0x9d: // popf
		case 0xcf: // iret
			return true;
		case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65: case 0x66: case 0x67:
		case 0xf0: case 0xf2: case 0xf3:
			continue; // prefixes
		default:
			return false;
		}
	}
	return false;
}

static void set_singlestep(struct task_struct *child)
{
	struct pt_regs *regs = task_pt_regs(child);
	// The trap is taken after a system call too, on the way out.
	set_tsk_thread_flag(child, TIF_SINGLESTEP);
	if (regs->eflags & X86_EFLAGS_TF)
		return;
	regs->eflags |= X86_EFLAGS_TF;
	// A program's own popf or iret keeps the flag it sets.
	if (!instruction_sets_tf(child, regs))
		child->ptrace |= PT_DTRACE;
}

static void clear_singlestep(struct task_struct *child)
{
	clear_tsk_thread_flag(child, TIF_SINGLESTEP);
	if (child->ptrace & PT_DTRACE) {
		task_pt_regs(child)->eflags &= ~X86_EFLAGS_TF;
		child->ptrace &= ~PT_DTRACE;
	}
}

KAPI void ptrace_disable(struct task_struct *child)
{
	clear_singlestep(child);
	clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);
}

// ---- the user area's debug registers ----------------------------------------------------

static int poke_debugreg(struct task_struct *child, int n, unsigned long value)
{
	if (n == 4 || n == 5)
		return -EIO;
	// A breakpoint may not watch the kernel.
	if (n < 4 && value > 0xbffffffcUL)
		return -EIO;
	if (n == 7) {
		value &= ~0xfc00UL;
		// Per breakpoint R/W and LEN: no I/O breakpoints, no unaligned or
		// undefined combinations.
		for (int shift = 16; shift < 32; shift += 4)
			if ((0x5f54 >> ((value >> shift) & 0xf)) & 1)
				return -EIO;
		if (value)
			set_tsk_thread_flag(child, TIF_DEBUG);
		else
			clear_tsk_thread_flag(child, TIF_DEBUG);
	}
	child->thread.debugreg[n] = value;
	return 0;
}

// ---- TLS slots -----------------------------------------------------------------------------

static int ptrace_get_thread_area(struct task_struct *child, long idx, struct user_desc *u_info)
{
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	struct user_desc info = {};
	info.entry_number = (unsigned int)idx;
	desc_to_user(&child->thread.tls_array[idx - GDT_ENTRY_TLS_MIN], &info);
	return copy_to_user(u_info, &info, sizeof(info)) ? -EFAULT : 0;
}

static int ptrace_set_thread_area(struct task_struct *child, long idx, struct user_desc *u_info)
{
	struct user_desc info;
	if (copy_from_user(&info, u_info, sizeof(info)))
		return -EFAULT;
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	// The child's slot only: its GDT copy is loaded at its next switch.
	return do_set_thread_area(child, (int)idx, u_info, 0);
}

// ---- requests --------------------------------------------------------------------------------

static long resume(struct task_struct *child, long request, long data)
{
	if (!valid_signal(data))
		return -EIO;
	switch (request) {
	case PTRACE_SYSEMU:
	case PTRACE_SYSEMU_SINGLESTEP:
		set_tsk_thread_flag(child, TIF_SYSCALL_EMU);
		clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
		break;
	case PTRACE_SYSCALL:
		set_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
		clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);
		break;
	case PTRACE_SINGLESTEP:
		clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);
		clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
		break;
	default: // PTRACE_CONT
		clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);
		clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
		break;
	}
	child->exit_code = (int)data;
	if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
		set_singlestep(child);
	else
		clear_singlestep(child);
	wake_up_process(child);
	return 0;
}

KAPI long arch_ptrace(struct task_struct *child, long request, long addr, long data)
{
	unsigned long uaddr = (unsigned long)addr;
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		return generic_ptrace_peekdata(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return generic_ptrace_pokedata(child, addr, data);

	case PTRACE_PEEKUSR: {
		if ((uaddr & 3) || uaddr > USER_SIZE - 3)
			return -EIO;
		unsigned long value = 0;
		if (uaddr < USER_REGS_SIZE)
			value = getreg(child, (int)(uaddr / 4));
		else if (uaddr >= USER_DEBUGREG && uaddr <= USER_DEBUGREG + 7 * 4)
			value = child->thread.debugreg[(uaddr - USER_DEBUGREG) / 4];
		return put_user(value, (unsigned long *)data);
	}
	case PTRACE_POKEUSR:
		if ((uaddr & 3) || addr < 0)
			return -EIO;
		if (uaddr < USER_REGS_SIZE)
			return putreg(child, (int)(uaddr / 4), (unsigned long)data);
		if (uaddr >= USER_DEBUGREG && uaddr <= USER_DEBUGREG + 7 * 4)
			return poke_debugreg(child, (int)((uaddr - USER_DEBUGREG) / 4), (unsigned long)data);
		return -EIO;

	case PTRACE_CONT:
	case PTRACE_SYSCALL:
	case PTRACE_SYSEMU:
	case PTRACE_SINGLESTEP:
	case PTRACE_SYSEMU_SINGLESTEP:
		return resume(child, request, data);
	case PTRACE_KILL:
		if (child->exit_state == EXIT_ZOMBIE)
			return 0;
		child->exit_code = SIGKILL;
		clear_singlestep(child);
		wake_up_process(child);
		return 0;

	case PTRACE_GETREGS: {
		unsigned long *out = (unsigned long *)data;
		if (!access_ok(VERIFY_WRITE, out, USER_REGS_SIZE))
			return -EIO;
		for (int i = 0; i < NREGS; i++)
			if (put_user(getreg(child, i), out + i))
				return -EFAULT;
		return 0;
	}
	case PTRACE_SETREGS: {
		unsigned long *in = (unsigned long *)data;
		if (!access_ok(VERIFY_READ, in, USER_REGS_SIZE))
			return -EIO;
		for (int i = 0; i < NREGS; i++) {
			unsigned long v;
			if (get_user(v, in + i))
				return -EFAULT;
			// A register the rules refuse keeps its value.
			(void)putreg(child, i, v);
		}
		return 0;
	}
	case PTRACE_GETFPREGS:
		if (!access_ok(VERIFY_WRITE, data, sizeof(struct user_i387_struct)))
			return -EIO;
		if (!(child->flags & PF_USED_MATH))
			init_fpu(child);
		return get_fpregs((struct user_i387_struct *)data, child);
	case PTRACE_SETFPREGS:
		if (!access_ok(VERIFY_READ, data, sizeof(struct user_i387_struct)))
			return -EIO;
		child->flags |= PF_USED_MATH;
		return set_fpregs(child, (struct user_i387_struct *)data);
	case PTRACE_GETFPXREGS:
		if (!access_ok(VERIFY_WRITE, data, sizeof(struct user_fxsr_struct)))
			return -EIO;
		if (!(child->flags & PF_USED_MATH))
			init_fpu(child);
		return get_fpxregs((struct user_fxsr_struct *)data, child);
	case PTRACE_SETFPXREGS:
		if (!access_ok(VERIFY_READ, data, sizeof(struct user_fxsr_struct)))
			return -EIO;
		child->flags |= PF_USED_MATH;
		return set_fpxregs(child, (struct user_fxsr_struct *)data);

	case PTRACE_GET_THREAD_AREA:
		return ptrace_get_thread_area(child, addr, (struct user_desc *)data);
	case PTRACE_SET_THREAD_AREA:
		return ptrace_set_thread_area(child, addr, (struct user_desc *)data);
	default:
		return ptrace_request(child, request, addr, data);
	}
}

// ---- traps for the tracer ------------------------------------------------------------------

KAPI void send_sigtrap(struct task_struct *tsk, struct pt_regs *regs, int error_code)
{
	tsk->thread.trap_no = 1;
	tsk->thread.error_code = error_code;
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGTRAP;
	info.si_code = TRAP_BRKPT;
	info.si_addr = user_mode_vm(regs) ? (void *)regs->eip : nullptr;
	force_sig_info(SIGTRAP, &info, tsk);
}

// Entry (0) and exit (1) of a system call with trace work pending: 1 tells
// the entry code to skip the call (emulation).
KAPI int do_syscall_trace(struct pt_regs *regs, int entryexit)
{
	bool emulating = test_thread_flag(TIF_SYSCALL_EMU);
	bool stepping = !emulating && test_thread_flag(TIF_SINGLESTEP);

	if (!entryexit && test_thread_flag(TIF_SECCOMP))
		__secure_computing((int)regs->orig_eax);
	if (!(current->ptrace & PT_PTRACED))
		return 0;
	// A tracer that switched to emulation after the entry stop.
	if (emulating && entryexit)
		return 0;
	if (stepping) {
		current->pn_state = entryexit ? 9 : 3;
		send_sigtrap(current, regs, 0);
		current->pn_state = 0;
	}
	if (!test_thread_flag(TIF_SYSCALL_TRACE) && !emulating)
		return 0;

	ptrace_notify(SIGTRAP | ((current->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
	// The tracer resumed with a signal: it is sent now.
	if (current->exit_code) {
		send_sig(current->exit_code, current, 1);
		current->exit_code = 0;
	}
	if (emulating) {
		regs->orig_eax = -1;
		return 1;
	}
	return 0;
}
