// Signals from user mode: handler frames (record, context, FPU state, the
// return through sigreturn), restarts and -EINTR by call type, the
// alternate stack, SA_NODEFER/SA_RESETHAND, masks, pending sets,
// sigsuspend, sigtimedwait, queued real-time signals and their limit,
// SIGCHLD records and an ignored SIGCHLD, stops and continues seen by
// wait, process-group and broadcast kills, and the wait status of every
// default action (with and without a core limit, the stop signals in a
// plain and an orphaned group), and the actions a fork hands on and an exec
// leaves.
#include "runtime/ulib.h"
#include <asm/siginfo.h>
#include <asm/sigcontext.h>
#include <kavix/mman.h>

#define PAGE 4096L

// ---- the user ABI, written out from its layout -------------------------------------------

typedef void (*handler_t)(int, siginfo_t *, void *);
struct usigaction {
	handler_t handler;
	unsigned long flags;
	void (*restorer)(void);
	unsigned long mask[2];
};
struct ustack {
	void *sp;
	int flags;
	unsigned long size;
};
struct uucontext {
	unsigned long flags;
	void *link;
	struct ustack stack;
	struct sigcontext mc;
	unsigned long sigmask[2];
};
static_assert(sizeof(struct usigaction) == 20 && sizeof(struct ustack) == 12);
static_assert(__builtin_offsetof(struct uucontext, mc) == 20 && __builtin_offsetof(struct uucontext, sigmask) == 108);
struct utimespec {
	long sec, nsec;
};

enum : unsigned long {
	F_SIGINFO = 0x4,
	F_ONSTACK = 0x08000000,
	F_RESTART = 0x10000000,
	F_NODEFER = 0x40000000,
	F_RESETHAND = 0x80000000,
};
#define BIT(sig) (1UL << ((sig)-1))
#define H_DFL ((handler_t)0)
#define H_IGN ((handler_t)1)

static long getpid_(void) { return sc(__NR_getpid); }
static long kill_(long pid, int sig) { return sc(__NR_kill, pid, sig); }
static long sigaction_(int sig, handler_t h, unsigned long flags, unsigned long mask = 0)
{
	struct usigaction sa = {h, flags, nullptr, {mask, 0}};
	return sc(__NR_rt_sigaction, sig, (long)&sa, 0, 8);
}
static long mask_(int how, unsigned long set, unsigned long *old = nullptr)
{
	unsigned long s[2] = {set, 0}, o[2] = {0, 0};
	long r = sc(__NR_rt_sigprocmask, how, (long)&s, (long)o, 8);
	if (old)
		*old = o[0];
	return r;
}
static unsigned long blocked_now(void)
{
	unsigned long o[2];
	sc(__NR_rt_sigprocmask, 0, 0, (long)o, 8);
	return o[0];
}
static long sleep_ms(long ms, struct utimespec *rem = nullptr)
{
	struct utimespec t = {ms / 1000, (ms % 1000) * 1000000};
	return sc(__NR_nanosleep, (long)&t, (long)rem);
}
static long wait_(long pid, int *status, int options) { return sc(__NR_wait4, pid, (long)status, options, 0); }
static long mmap_(long len) { return sc(__NR_mmap2, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }
static unsigned short fpu_cw(void)
{
	unsigned short cw;
	__asm__ __volatile__("fnstcw %0" : "=m"(cw));
	return cw;
}
static void set_fpu_cw(unsigned short cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }

// What the last handler saw.
static volatile struct {
	int calls, sig, code, pid, value;
	unsigned long frame, esp_local, blocked;
	unsigned short cw;
	int order[8];
} seen;

static void reset_seen(void) { umemset((void *)&seen, 0, sizeof(seen)); }

static void record(int sig, siginfo_t *info, void *)
{
	int n = seen.calls;
	seen.calls = n + 1;
	seen.sig = sig;
	if (info) {
		seen.code = info->si_code;
		seen.pid = info->si_pid;
		seen.value = info->si_int;
	}
	if (n < 8)
		seen.order[n] = sig * 100 + (info ? info->si_int : 0);
	seen.blocked = blocked_now();
	int local;
	seen.esp_local = (unsigned long)&local;
}

// ---- frames -------------------------------------------------------------------------

static volatile long rt_eax_seen;
static volatile unsigned long rt_pretcode;
static void rt_frame_handler(int sig, siginfo_t *info, void *ucv)
{
	struct uucontext *uc = (struct uucontext *)ucv;
	record(sig, info, ucv);
	// pinfo sits 16 bytes into the frame, whose address ends in 0xc.
	seen.frame = (unsigned long)info - 16;
	rt_pretcode = *(unsigned long *)seen.frame;
	rt_eax_seen = (long)uc->mc.eax;
	seen.cw = fpu_cw();
	// Returned through rt_sigreturn: the interrupted call's result.
	uc->mc.eax = 1234;
	// Flags a frame may not hand back: IOPL and the interrupt flag.
	uc->mc.eflags = (uc->mc.eflags | 0x3000) & ~0x200UL;
	set_fpu_cw(0x7f);
}

static int classic_sig;
static unsigned long classic_oldmask, classic_eip;
static void classic_handler(int sig)
{
	// The frame: return address, then sig, then the context.
	unsigned long where = (unsigned long)&sig;
	__asm__("" : "+r"(where)); // an address in the frame, not just of sig
	unsigned long *frame = (unsigned long *)(where - 4);
	struct sigcontext *scx = (struct sigcontext *)(frame + 2);
	classic_sig = sig;
	classic_oldmask = scx->oldmask;
	classic_eip = scx->eip;
	seen.frame = (unsigned long)frame;
	seen.calls = seen.calls + 1;
}

static void test_frames(void)
{
	group("frames");
	reset_seen();
	CHECK_EQ(sigaction_(SIGUSR1, rt_frame_handler, F_SIGINFO), 0);
	set_fpu_cw(0x27f);
	unsigned long flags_before;
	__asm__ __volatile__("pushfl; popl %0" : "=r"(flags_before));
	// The handler runs on the way out of kill and changes its result.
	CHECK_EQ(kill_(getpid_(), SIGUSR1), 1234);
	CHECK_EQ(seen.calls, 1);
	CHECK_EQ(seen.sig, SIGUSR1);
	CHECK_EQ(seen.code, SI_USER);
	CHECK_EQ(seen.pid, getpid_());
	CHECK_EQ(rt_eax_seen, 0);
	CHECK_EQ(seen.frame & 15, 12);
	// The handler returns into the vDSO's rt_sigreturn, or without a vDSO
	// into the frame's own return code.
	if (vdso_base)
		CHECK_EQ(rt_pretcode, vdso_base + 0x600);
	else
		CHECK_EQ(rt_pretcode, seen.frame + 884);
	CHECK(seen.esp_local < seen.frame);
	// The signal is blocked in its handler, and unblocked after.
	CHECK(seen.blocked & BIT(SIGUSR1));
	CHECK_EQ(blocked_now(), 0);
	// The handler's FPU starts afresh; the program's comes back.
	CHECK_EQ(seen.cw, 0x37f);
	CHECK_EQ(fpu_cw(), 0x27f);
	unsigned long flags_after;
	__asm__ __volatile__("pushfl; popl %0" : "=r"(flags_after));
	CHECK_EQ(flags_after & 0x3200, flags_before & 0x3200);
	set_fpu_cw(0x37f);

	// The classic frame through the old sigaction record.
	struct {
		void (*h)(int);
		unsigned long mask, flags;
		void *restorer;
	} old_sa = {classic_handler, BIT(SIGUSR2), 0, nullptr}, prev;
	CHECK_EQ(sc(__NR_sigaction, SIGUSR1, (long)&old_sa, (long)&prev), 0);
	CHECK(prev.h == (void (*)(int))rt_frame_handler && prev.flags == F_SIGINFO);
	CHECK_EQ(mask_(0, BIT(SIGHUP)), 0);
	CHECK_EQ(kill_(getpid_(), SIGUSR1), 0);
	CHECK_EQ(classic_sig, SIGUSR1);
	CHECK_EQ(classic_oldmask, BIT(SIGHUP));
	// Just after the call's entry: in the program or in the vDSO.
	CHECK((classic_eip > 0x08048000 && classic_eip < 0x09000000) || classic_eip - vdso_base < 4096);
	CHECK_EQ((seen.frame + 4) & 15, 0);
	CHECK_EQ(blocked_now(), BIT(SIGHUP));
	mask_(2, 0);
	CHECK_EQ(sc(__NR_sigaction, SIGUSR1, 0, (long)&prev), 0);
	CHECK(prev.h == classic_handler && prev.mask == BIT(SIGUSR2));
	sigaction_(SIGUSR1, H_DFL, 0);
}

// A handler that forges its frame: a kernel code selector, or a dropped
// FPU state. The first must not return to privilege 0; it kills the child.
static void forge_cs(int, siginfo_t *, void *ucv) { ((struct uucontext *)ucv)->mc.cs = 0x60; }
static void drop_fpstate(int, siginfo_t *, void *ucv) { ((struct uucontext *)ucv)->mc.fpstate = nullptr; }

static int forged_cs_child(void *)
{
	sigaction_(SIGUSR1, forge_cs, F_SIGINFO);
	kill_(getpid_(), SIGUSR1);
	return 0; // reached only if the forged return went anywhere
}

static int sigreturn_without_frame(void *nr)
{
	__asm__ __volatile__("movl $0x2000, %%esp; int $0x80" : : "a"(nr));
	return 0;
}

// A frame that cannot be written whole (the page below a boundary is not
// mapped): the kill's return builds it on that stack, faults, and the
// program dies of SIGSEGV without its handler running. The stack pointer
// is restored after the call, so a frame that was wrongly taken as
// written lets the child exit 0.
struct torn_frame {
	unsigned long flags;  // the handler's: classic or SA_SIGINFO frame
	unsigned long below;  // where the frame starts, below the boundary
};
static void not_reached(int, siginfo_t *, void *) { uexit(3); }

static int frame_on_torn_stack(void *arg)
{
	const struct torn_frame *row = (const struct torn_frame *)arg;
	long base = mmap_(2 * PAGE);
	if (!is_addr(base) || sc(__NR_munmap, base, PAGE) != 0)
		return 1;
	unsigned long size = row->flags & F_SIGINFO ? 892 : 732;
	// The frame lands at sp - size, already as aligned as the kernel
	// wants it: ((frame + 4) mod 16) == 0.
	unsigned long sp = base + PAGE - row->below + size;
	sigaction_(SIGUSR1, not_reached, row->flags);
	long pid = getpid_();
	__asm__ __volatile__("movl %%esp, %%edi; movl %[sp], %%esp; int $0x80; movl %%edi, %%esp"
			     :
			     : "a"(__NR_kill), "b"(pid), "c"(SIGUSR1), [sp] "d"(sp)
			     : "edi", "memory");
	return 0;
}

static void test_forged_frames(void)
{
	group("forged frames");
	int status = run_child(forged_cs_child, nullptr);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);

	// A frame without FPU state leaves the program a fresh FPU.
	sigaction_(SIGUSR1, drop_fpstate, F_SIGINFO);
	set_fpu_cw(0x27f);
	kill_(getpid_(), SIGUSR1);
	CHECK_EQ(fpu_cw(), 0x37f);
	sigaction_(SIGUSR1, H_DFL, 0);

	// sigreturn with no frame behind it (the stack pointer at an
	// unmapped page): the caller dies, nobody else.
	static const long calls[] = {__NR_sigreturn, __NR_rt_sigreturn};
	for (long nr : calls) {
		status = run_child(sigreturn_without_frame, (void *)nr);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	}

	// Faults at the first word of the classic context (its FPU state,
	// above, saved), at the return address after a whole context, and
	// the same for the real-time frame.
	static const struct torn_frame torn[] = {{0, 52}, {0, 4}, {F_SIGINFO, 4}, {F_SIGINFO, 212}};
	for (const struct torn_frame &row : torn) {
		status = run_child(frame_on_torn_stack, (void *)&row);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	}
}

// ---- restarts ----------------------------------------------------------------------

// A child that signals its parent after the parent has gone to sleep in a
// call, then exits after a further pause.
static int signal_parent_later(void *arg)
{
	sleep_ms(40);
	kill_(sc(__NR_getppid), (int)(long)arg);
	sleep_ms(40);
	return 7;
}

static void test_restarts(void)
{
	group("restarts");
	int status = 0;
	// wait4 restarts under SA_RESTART and reports the child.
	sigaction_(SIGUSR1, record, F_SIGINFO | F_RESTART);
	reset_seen();
	long pid = ufork();
	if (pid == 0)
		uexit(signal_parent_later((void *)SIGUSR1));
	CHECK_EQ(wait_(pid, &status, 0), pid);
	CHECK_EQ(seen.calls, 1);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);

	// Without it, the wait fails with -EINTR.
	sigaction_(SIGUSR1, record, F_SIGINFO);
	reset_seen();
	pid = ufork();
	if (pid == 0)
		uexit(signal_parent_later((void *)SIGUSR1));
	CHECK_EQ(wait_(pid, &status, 0), -EINTR);
	CHECK_EQ(seen.calls, 1);
	CHECK_EQ(wait_(pid, &status, 0), pid);

	// pause and nanosleep end with -EINTR whatever the flags; nanosleep
	// tells what was left.
	sigaction_(SIGUSR1, record, F_SIGINFO | F_RESTART);
	pid = ufork();
	if (pid == 0)
		uexit(signal_parent_later((void *)SIGUSR1));
	CHECK_EQ(sc(__NR_pause), -EINTR);
	wait_(pid, &status, 0);
	pid = ufork();
	if (pid == 0)
		uexit(signal_parent_later((void *)SIGUSR1));
	struct utimespec rem = {0, 0};
	CHECK_EQ(sleep_ms(2000, &rem), -EINTR);
	CHECK(rem.sec >= 1 && rem.sec <= 2);
	wait_(pid, &status, 0);
	sigaction_(SIGUSR1, H_DFL, 0);

	// Stopped and continued without a handler, a sleep carries on through
	// restart_syscall and sleeps its whole time.
	pid = ufork();
	if (pid == 0)
		uexit(sleep_ms(150) == 0 ? 0 : 1);
	sleep_ms(30);
	CHECK_EQ(kill_(pid, SIGSTOP), 0);
	CHECK_EQ(wait_(pid, &status, 2 /* WUNTRACED */), pid);
	CHECK_EQ(status, 0x137f);
	CHECK_EQ(kill_(pid, SIGCONT), 0);
	CHECK_EQ(wait_(pid, &status, 8 /* WCONTINUED */), pid);
	CHECK_EQ(status, 0xffff);
	CHECK_EQ(wait_(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

// restart_syscall with no restart pending refuses, before this process
// has taken any signal (whose return sets the block) and in a child.
static void test_no_restart(void)
{
	group("restart_syscall without a restart");
	CHECK_EQ(sc(__NR_restart_syscall), -EINTR);
	int status;
	long pid = ufork();
	if (pid == 0)
		uexit(sc(__NR_restart_syscall) == -EINTR ? 0 : 1);
	CHECK_EQ(wait_(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

// A child that signals its parent while the parent sleeps in a call on
// the pipe, then writes to the pipe.
static int signal_then_write(void *fdp)
{
	sleep_ms(40);
	kill_(sc(__NR_getppid), SIGUSR1);
	sleep_ms(40);
	return sc(__NR_write, (long)fdp, (long)"x", 1) == 1 ? 0 : 1;
}

enum class blocking_call { read, poll, select };

static long call_on_pipe(blocking_call call, int fd)
{
	char c;
	switch (call) {
	case blocking_call::read:
		return sc(__NR_read, fd, (long)&c, 1);
	case blocking_call::poll: {
		struct {
			int fd;
			short events, revents;
		} p = {fd, 1 /* POLLIN */, 0};
		return sc(__NR_poll, (long)&p, 1, 2000);
	}
	case blocking_call::select: {
		unsigned long readable[32] = {};
		readable[fd / 32] = 1UL << (fd % 32);
		struct {
			long sec, usec;
		} tv = {2, 0};
		return sc(__NR__newselect, fd + 1, (long)readable, 0, 0, (long)&tv);
	}
	}
	return -1;
}

// A handled signal and the call it interrupts, by call type: a read
// carries on under SA_RESTART and gets what comes later, and fails with
// -EINTR without it; poll and select fail with -EINTR either way.
static void test_restarts_by_call(void)
{
	group("restarts by call");
	static const struct {
		const char *name;
		blocking_call call;
		unsigned long flags;
		long result;
	} cases[] = {
		{"read, SA_RESTART", blocking_call::read, F_RESTART, 1},
		{"read", blocking_call::read, 0, -EINTR},
		{"poll, SA_RESTART", blocking_call::poll, F_RESTART, -EINTR},
		{"poll", blocking_call::poll, 0, -EINTR},
		{"select, SA_RESTART", blocking_call::select, F_RESTART, -EINTR},
		{"select", blocking_call::select, 0, -EINTR},
	};
	for (const auto &c : cases) {
		int fds[2];
		CHECK_EQ(sc(__NR_pipe, (long)fds), 0);
		sigaction_(SIGUSR1, record, F_SIGINFO | c.flags);
		reset_seen();
		long pid = ufork();
		if (pid == 0)
			uexit(signal_then_write((void *)(long)fds[1]));
		long r = call_on_pipe(c.call, fds[0]);
		if (r != c.result)
			uprintf("  %s: %ld\n", c.name, r);
		CHECK_EQ(r, c.result);
		CHECK_EQ(seen.calls, 1);
		int status;
		CHECK_EQ(wait_(pid, &status, 0), pid);
		CHECK_EQ(status, 0);
		sc(__NR_close, fds[0]);
		sc(__NR_close, fds[1]);
	}
	sigaction_(SIGUSR1, H_DFL, 0);
}

// ---- the alternate stack --------------------------------------------------------------

static unsigned long alt_base, alt_size = 4 * PAGE;
static volatile unsigned long nested_esp, outer_esp;
static volatile long inner_altstack_flags, outer_change;

static void inner_on_stack(int, siginfo_t *, void *)
{
	int local;
	nested_esp = (unsigned long)&local;
}

static void outer_on_stack(int, siginfo_t *, void *ucv)
{
	int local;
	outer_esp = (unsigned long)&local;
	struct ustack now, other = {(void *)alt_base, 0, alt_size};
	sc(__NR_sigaltstack, 0, (long)&now);
	inner_altstack_flags = now.flags;
	// The stack in use cannot be replaced.
	outer_change = sc(__NR_sigaltstack, (long)&other, 0);
	// A nested signal continues below, on the same stack.
	kill_(getpid_(), SIGUSR2);
}

static void test_altstack(void)
{
	group("sigaltstack");
	alt_base = (unsigned long)mmap_((long)alt_size);
	struct ustack ss = {(void *)alt_base, 0, alt_size}, old;
	CHECK_EQ(sc(__NR_sigaltstack, (long)&ss, (long)&old), 0);
	CHECK_EQ(old.flags, 2 /* SS_DISABLE */);
	sigaction_(SIGUSR1, outer_on_stack, F_SIGINFO | F_ONSTACK);
	sigaction_(SIGUSR2, inner_on_stack, F_SIGINFO | F_ONSTACK);
	kill_(getpid_(), SIGUSR1);
	CHECK(outer_esp >= alt_base && outer_esp < alt_base + alt_size);
	CHECK(nested_esp >= alt_base && nested_esp < outer_esp);
	CHECK_EQ(inner_altstack_flags, 1 /* SS_ONSTACK */);
	CHECK_EQ(outer_change, -EPERM);
	// Without SA_ONSTACK the frame stays on the program's stack.
	sigaction_(SIGUSR2, inner_on_stack, F_SIGINFO);
	kill_(getpid_(), SIGUSR2);
	CHECK(nested_esp < alt_base || nested_esp >= alt_base + alt_size);

	// Bad records.
	struct ustack small = {(void *)alt_base, 0, 1024}, bad_flags = {(void *)alt_base, 7, alt_size};
	CHECK_EQ(sc(__NR_sigaltstack, (long)&small, 0), -ENOMEM);
	CHECK_EQ(sc(__NR_sigaltstack, (long)&bad_flags, 0), -EINVAL);
	CHECK_EQ(sc(__NR_sigaltstack, 0x10, 0), -EFAULT);
	struct ustack off = {nullptr, 2, 0};
	CHECK_EQ(sc(__NR_sigaltstack, (long)&off, (long)&old), 0);
	CHECK(old.sp == (void *)alt_base && old.size == alt_size && old.flags == 0);
	sigaction_(SIGUSR1, H_DFL, 0);
	sigaction_(SIGUSR2, H_DFL, 0);
	sc(__NR_munmap, (long)alt_base, (long)alt_size);
}

// ---- flags, masks, pending sets -------------------------------------------------------

static void test_flags_and_masks(void)
{
	group("flags and masks");
	struct usigaction cur;
	// SA_RESETHAND: one handled delivery, then the default action.
	reset_seen();
	sigaction_(SIGUSR1, record, F_SIGINFO | F_RESETHAND);
	kill_(getpid_(), SIGUSR1);
	CHECK_EQ(seen.calls, 1);
	CHECK_EQ(sc(__NR_rt_sigaction, SIGUSR1, 0, (long)&cur, 8), 0);
	CHECK(cur.handler == H_DFL);
	// SA_NODEFER leaves the signal unblocked in its handler; the action's
	// mask is added either way.
	reset_seen();
	sigaction_(SIGUSR1, record, F_SIGINFO | F_NODEFER, BIT(SIGHUP));
	kill_(getpid_(), SIGUSR1);
	CHECK_EQ(seen.blocked & (BIT(SIGUSR1) | BIT(SIGHUP)), BIT(SIGHUP));

	// Blocked: pending until unblocked, delivered once for two sends.
	reset_seen();
	CHECK_EQ(mask_(0, BIT(SIGUSR1)), 0);
	kill_(getpid_(), SIGUSR1);
	kill_(getpid_(), SIGUSR1);
	unsigned long pend[2] = {0, 0};
	CHECK_EQ(sc(__NR_rt_sigpending, (long)pend, 8), 0);
	CHECK_EQ(pend[0], BIT(SIGUSR1));
	CHECK_EQ(seen.calls, 0);
	CHECK_EQ(mask_(1, BIT(SIGUSR1)), 0);
	CHECK_EQ(seen.calls, 1);
	// SIGKILL and SIGSTOP cannot be blocked or caught.
	mask_(2, BIT(SIGKILL) | BIT(SIGSTOP) | BIT(SIGHUP));
	CHECK_EQ(blocked_now(), BIT(SIGHUP));
	mask_(2, 0);

	// Bad input.
	CHECK_EQ(sigaction_(SIGKILL, record, 0), -EINVAL);
	CHECK_EQ(sigaction_(SIGSTOP, H_IGN, 0), -EINVAL);
	CHECK_EQ(sigaction_(0, record, 0), -EINVAL);
	CHECK_EQ(sigaction_(65, record, 0), -EINVAL);
	struct usigaction sa = {record, 0, nullptr, {0, 0}};
	CHECK_EQ(sc(__NR_rt_sigaction, SIGUSR1, (long)&sa, 0, 4), -EINVAL);
	CHECK_EQ(sc(__NR_rt_sigaction, SIGUSR1, 0x10, 0, 8), -EFAULT);
	unsigned long set[2] = {0, 0};
	CHECK_EQ(sc(__NR_rt_sigprocmask, 3, (long)set, 0, 8), -EINVAL);
	CHECK_EQ(sc(__NR_rt_sigprocmask, 0, (long)set, 0, 16), -EINVAL);
	CHECK_EQ(kill_(getpid_(), 65), -EINVAL);
	CHECK_EQ(kill_(getpid_(), -1), -EINVAL);
	CHECK_EQ(kill_(99999, SIGUSR1), -ESRCH);
	// Signal 0 only checks.
	CHECK_EQ(kill_(getpid_(), 0), 0);
	sigaction_(SIGUSR1, H_DFL, 0);
}

static void test_suspend_and_wait(void)
{
	group("sigsuspend and sigtimedwait");
	// sigsuspend: the pending signal runs its handler, the call ends with
	// -EINTR and the old mask is back.
	reset_seen();
	sigaction_(SIGUSR1, record, F_SIGINFO);
	mask_(2, BIT(SIGUSR1));
	kill_(getpid_(), SIGUSR1);
	unsigned long none[2] = {0, 0};
	CHECK_EQ(sc(__NR_rt_sigsuspend, (long)none, 8), -EINTR);
	CHECK_EQ(seen.calls, 1);
	CHECK_EQ(blocked_now(), BIT(SIGUSR1));
	// The old call with a one-word mask.
	kill_(getpid_(), SIGUSR1);
	CHECK_EQ(sc(__NR_sigsuspend, 0, 0, 0), -EINTR);
	CHECK_EQ(seen.calls, 2);
	CHECK_EQ(blocked_now(), BIT(SIGUSR1));

	// sigtimedwait takes a blocked signal with its record, without the handler.
	unsigned long these[2] = {BIT(SIGUSR1), 0};
	siginfo_t info;
	umemset(&info, 0, sizeof(info));
	kill_(getpid_(), SIGUSR1);
	struct utimespec ts = {1, 0};
	CHECK_EQ(sc(__NR_rt_sigtimedwait, (long)these, (long)&info, (long)&ts, 8), SIGUSR1);
	CHECK_EQ(info.si_signo, SIGUSR1);
	CHECK_EQ(info.si_pid, getpid_());
	CHECK_EQ(seen.calls, 2);
	// Nothing comes: -EAGAIN once the time is up.
	ts.sec = 0;
	ts.nsec = 20000000;
	CHECK_EQ(sc(__NR_rt_sigtimedwait, (long)these, (long)&info, (long)&ts, 8), -EAGAIN);
	ts.nsec = 2000000000;
	CHECK_EQ(sc(__NR_rt_sigtimedwait, (long)these, (long)&info, (long)&ts, 8), -EINVAL);
	mask_(2, 0);
	sigaction_(SIGUSR1, H_DFL, 0);
}

// pselect6 and ppoll with a temporary mask that lets a blocked, pending
// signal in: its handler runs once, under that mask, the call fails with
// -EINTR and the old mask is back afterwards.
static void test_temporary_masks(void)
{
	group("temporary masks");
	unsigned long temp[2] = {BIT(SIGUSR2), 0};
	struct utimespec ts = {2, 0};
	struct {
		unsigned long mask;
		long size;
	} pselect_mask = {(unsigned long)temp, 8};
	static const int calls[] = {__NR_pselect6, __NR_ppoll};
	sigaction_(SIGUSR1, record, F_SIGINFO);
	for (int nr : calls) {
		reset_seen();
		mask_(2, BIT(SIGUSR1));
		kill_(getpid_(), SIGUSR1);
		long r = nr == __NR_pselect6 ? sc(nr, 0, 0, 0, 0, (long)&ts, (long)&pselect_mask)
					     : sc(nr, 0, 0, (long)&ts, (long)temp, 8);
		CHECK_EQ(r, -EINTR);
		CHECK_EQ(seen.calls, 1);
		CHECK_EQ(seen.blocked, BIT(SIGUSR1) | BIT(SIGUSR2));
		CHECK_EQ(blocked_now(), BIT(SIGUSR1));
	}
	mask_(2, 0);
	sigaction_(SIGUSR1, H_DFL, 0);
}

static long queue_(long pid, int sig, int code, int value)
{
	siginfo_t info;
	umemset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_code = code;
	info.si_int = value;
	return sc(__NR_rt_sigqueueinfo, pid, sig, (long)&info);
}

static void test_realtime(void)
{
	group("real-time signals");
	const int rt1 = SIGRTMIN + 1, rt2 = SIGRTMIN + 2;
	reset_seen();
	sigaction_(rt1, record, F_SIGINFO);
	sigaction_(rt2, record, F_SIGINFO);
	unsigned long both[2] = {0, BIT(rt1 - 32) | BIT(rt2 - 32)}, none[2] = {0, 0};
	sc(__NR_rt_sigprocmask, 2, (long)both, 0, 8);
	// Every real-time send is queued; the lower number is taken first,
	// each number in the order sent.
	CHECK_EQ(queue_(getpid_(), rt2, SI_QUEUE, 1), 0);
	CHECK_EQ(queue_(getpid_(), rt2, SI_QUEUE, 2), 0);
	CHECK_EQ(queue_(getpid_(), rt1, SI_QUEUE, 9), 0);
	CHECK_EQ(queue_(getpid_(), rt2, SI_QUEUE, 3), 0);
	static const int expected[][2] = {{rt1, 9}, {rt2, 1}, {rt2, 2}, {rt2, 3}};
	for (const auto &e : expected) {
		siginfo_t info;
		struct utimespec ts = {0, 0};
		CHECK_EQ(sc(__NR_rt_sigtimedwait, (long)both, (long)&info, (long)&ts, 8), e[0]);
		CHECK(info.si_int == e[1] && info.si_code == SI_QUEUE);
	}
	// Delivered to handlers: each takes the next one from the queue, the
	// later ones nesting inside the earlier.
	CHECK_EQ(queue_(getpid_(), rt2, SI_QUEUE, 5), 0);
	CHECK_EQ(queue_(getpid_(), rt2, SI_QUEUE, 6), 0);
	sc(__NR_rt_sigprocmask, 2, (long)none, 0, 8);
	CHECK_EQ(seen.calls, 2);
	CHECK_EQ(seen.order[0] + seen.order[1], rt2 * 200 + 11);
	CHECK_EQ(seen.code, SI_QUEUE);

	// A program may not pretend to be the kernel or kill.
	CHECK_EQ(queue_(getpid_(), rt1, SI_USER, 0), -EPERM);
	CHECK_EQ(queue_(getpid_(), rt1, SI_KERNEL, 0), -EPERM);

	// The pending limit: queued records beyond it are refused.
	struct {
		unsigned long cur, max;
	} lim, small;
	CHECK_EQ(sc(__NR_ugetrlimit, 11 /* RLIMIT_SIGPENDING */, (long)&lim), 0);
	small.cur = 2;
	small.max = lim.max;
	CHECK_EQ(sc(__NR_setrlimit, 11, (long)&small), 0);
	sc(__NR_rt_sigprocmask, 2, (long)both, 0, 8);
	CHECK_EQ(queue_(getpid_(), rt1, SI_QUEUE, 1), 0);
	CHECK_EQ(queue_(getpid_(), rt1, SI_QUEUE, 2), 0);
	CHECK_EQ(queue_(getpid_(), rt1, SI_QUEUE, 3), -EAGAIN);
	reset_seen();
	sc(__NR_rt_sigprocmask, 2, (long)none, 0, 8);
	CHECK_EQ(seen.calls, 2);
	CHECK_EQ(sc(__NR_setrlimit, 11, (long)&lim), 0);
	sigaction_(rt1, H_DFL, 0);
	sigaction_(rt2, H_DFL, 0);
}

// ---- children ---------------------------------------------------------------------------

static volatile struct {
	int code, status, pid;
} chld;
static void on_sigchld(int, siginfo_t *info, void *)
{
	chld.code = info->si_code;
	chld.status = info->si_status;
	chld.pid = info->si_pid;
}

static int pause_forever(void *)
{
	for (;;)
		sc(__NR_pause);
}

static void test_children(void)
{
	group("children");
	sigaction_(SIGCHLD, on_sigchld, F_SIGINFO | F_RESTART);
	int status;
	long pid = ufork();
	if (pid == 0)
		uexit(3);
	CHECK_EQ(wait_(pid, &status, 0), pid);
	CHECK_EQ(chld.code, 1 /* CLD_EXITED */);
	CHECK_EQ(chld.status, 3);
	CHECK_EQ(chld.pid, pid);

	pid = ufork();
	if (pid == 0)
		pause_forever(nullptr);
	CHECK_EQ(kill_(pid, SIGSTOP), 0);
	CHECK_EQ(wait_(pid, &status, 2), pid);
	CHECK_EQ(status, (SIGSTOP << 8) | 0x7f);
	CHECK_EQ(chld.code, 5 /* CLD_STOPPED */);
	CHECK_EQ(kill_(pid, SIGCONT), 0);
	CHECK_EQ(wait_(pid, &status, 8), pid);
	CHECK_EQ(status, 0xffff);
	CHECK_EQ(chld.code, 6 /* CLD_CONTINUED */);
	CHECK_EQ(kill_(pid, SIGKILL), 0);
	CHECK_EQ(wait_(pid, &status, 0), pid);
	CHECK_EQ(status, SIGKILL);
	CHECK_EQ(chld.code, 2 /* CLD_KILLED */);
	CHECK_EQ(chld.status, SIGKILL);
	sigaction_(SIGCHLD, H_DFL, 0);

	// Ignoring SIGCHLD drops one already pending, blocked or not, and
	// children then leave no zombie: wait finds none.
	mask_(0, BIT(SIGCHLD));
	pid = ufork();
	if (pid == 0)
		uexit(0);
	unsigned long pend[2] = {0, 0};
	for (int i = 0; i < 100 && !(pend[0] & BIT(SIGCHLD)); i++) {
		sleep_ms(10);
		sc(__NR_rt_sigpending, (long)pend, 8);
	}
	CHECK(pend[0] & BIT(SIGCHLD));
	sigaction_(SIGCHLD, H_IGN, 0);
	sc(__NR_rt_sigpending, (long)pend, 8);
	CHECK_EQ(pend[0] & BIT(SIGCHLD), 0);
	CHECK_EQ(wait_(pid, &status, 0), pid); // it was a zombie before
	long quiet = ufork();
	if (quiet == 0)
		uexit(0);
	CHECK_EQ(wait_(quiet, &status, 0), -ECHILD);
	sigaction_(SIGCHLD, H_DFL, 0);
	mask_(1, BIT(SIGCHLD));

	// kill(-pgrp) reaches every member of the group.
	long a = ufork();
	if (a == 0) {
		sc(__NR_setpgid, 0, 0);
		pause_forever(nullptr);
	}
	sc(__NR_setpgid, a, a);
	long b = ufork();
	if (b == 0)
		pause_forever(nullptr);
	CHECK_EQ(sc(__NR_setpgid, b, a), 0);
	CHECK_EQ(kill_(-a, SIGTERM), 0);
	CHECK_EQ(wait_(a, &status, 0), a);
	CHECK_EQ(status, SIGTERM);
	CHECK_EQ(wait_(b, &status, 0), b);
	CHECK_EQ(status, SIGTERM);
	CHECK_EQ(kill_(-a, SIGTERM), -ESRCH);

	// kill(-1) from an unprivileged process reaches the processes of its
	// own user and not itself, nor anybody else's.
	pid = ufork();
	if (pid == 0) {
		sc(__NR_setuid32, 4242);
		long c1 = ufork();
		if (c1 == 0)
			pause_forever(nullptr);
		long c2 = ufork();
		if (c2 == 0)
			pause_forever(nullptr);
		int s1 = 0, s2 = 0;
		long r = kill_(-1, SIGKILL);
		bool ok = r == 0 && wait_(c1, &s1, 0) == c1 && wait_(c2, &s2, 0) == c2 && s1 == SIGKILL && s2 == SIGKILL;
		uexit(ok ? 0 : 1);
	}
	CHECK_EQ(wait_(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

// Each default action, as the parent's wait sees it: the signal number,
// and no core bit while the core limit is 0.
static int raise_sig(void *arg)
{
	kill_(getpid_(), (int)(long)arg);
	return 100;
}

static void test_default_actions(void)
{
	group("default actions");
	static const struct {
		int sig;
		bool ends;
	} table[] = {
		{SIGHUP, true},   {SIGINT, true},   {SIGQUIT, true},  {SIGILL, true},   {SIGTRAP, true},
		{SIGABRT, true},  {SIGBUS, true},   {SIGFPE, true},   {SIGUSR1, true},  {SIGSEGV, true},
		{SIGPIPE, true},  {SIGALRM, true},  {SIGTERM, true},  {SIGXCPU, true},  {SIGSYS, true},
		{SIGKILL, true},  {SIGRTMIN, true}, {SIGCHLD, false}, {SIGURG, false},  {SIGWINCH, false},
		{SIGCONT, false},
	};
	for (const auto &row : table) {
		int status = run_child(raise_sig, (void *)(long)row.sig);
		if (row.ends)
			CHECK_EQ(status, row.sig);
		else
			CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 100);
	}
}

// With a core size limit, the core-dump class adds the core bit to the
// wait status, leaves a core file and tells the parent CLD_DUMPED; the
// terminating class ends the same as without a limit.
static int raise_with_core(void *arg)
{
	struct {
		unsigned long cur, max;
	} unlimited = {~0UL, ~0UL};
	if (sc(__NR_setrlimit, 4 /* RLIMIT_CORE */, (long)&unlimited) || sc(__NR_chdir, (long)"/sigcore"))
		return 99;
	kill_(getpid_(), (int)(long)arg);
	return 100;
}

static void test_core_actions(void)
{
	group("default actions with a core limit");
	static const struct {
		int sig;
		bool core;
	} table[] = {
		{SIGQUIT, true},  {SIGILL, true},   {SIGTRAP, true},  {SIGABRT, true},  {SIGBUS, true},
		{SIGFPE, true},   {SIGSEGV, true},  {SIGXCPU, true},  {SIGXFSZ, true},  {SIGSYS, true},
		{SIGHUP, false},  {SIGTERM, false}, {SIGUSR2, false}, {SIGPIPE, false}, {SIGKILL, false},
		{SIGPROF, false}, {SIGRTMAX, false},
	};
	CHECK_EQ(sc(__NR_mkdir, (long)"/sigcore", 0755), 0);
	sigaction_(SIGCHLD, on_sigchld, F_SIGINFO | F_RESTART);
	for (const auto &row : table) {
		chld.code = 0;
		int status = run_child(raise_with_core, (void *)(long)row.sig);
		if (status != (row.core ? 0x80 : 0) + row.sig)
			uprintf("  signal %d: status %x\n", row.sig, status);
		CHECK_EQ(status, (row.core ? 0x80 : 0) + row.sig);
		CHECK_EQ(chld.code, row.core ? 3 /* CLD_DUMPED */ : 2 /* CLD_KILLED */);
		CHECK_EQ(chld.status, row.sig);
		CHECK_EQ(sc(__NR_unlink, (long)"/sigcore/core"), row.core ? 0 : -ENOENT);
	}
	sigaction_(SIGCHLD, H_DFL, 0);
	sc(__NR_rmdir, (long)"/sigcore");
}

// The stop class stops a process whose group has a parent outside it in
// the same session; in an orphaned group (a session of its own) the
// terminal stops are discarded and only SIGSTOP stops.
static int raise_stop(void *arg)
{
	long sig = (long)arg;
	if (sig < 0 ? sc(__NR_setsid) < 0 : sc(__NR_setpgid, 0, 0) != 0)
		return 99;
	kill_(getpid_(), (int)(sig < 0 ? -sig : sig));
	return 100;
}

static void test_stop_actions(void)
{
	group("stop actions");
	static const struct {
		int sig;
		bool orphaned, stops;
	} table[] = {
		{SIGSTOP, false, true}, {SIGTSTP, false, true}, {SIGTTIN, false, true}, {SIGTTOU, false, true},
		{SIGSTOP, true, true},  {SIGTSTP, true, false}, {SIGTTIN, true, false}, {SIGTTOU, true, false},
	};
	for (const auto &row : table) {
		long pid = ufork();
		if (pid == 0)
			uexit(raise_stop((void *)(long)(row.orphaned ? -row.sig : row.sig)));
		int status = 0;
		CHECK_EQ(wait_(pid, &status, 2 /* WUNTRACED */), pid);
		if (row.stops) {
			CHECK_EQ(status, (row.sig << 8) | 0x7f);
			CHECK_EQ(kill_(pid, SIGCONT), 0);
			CHECK_EQ(wait_(pid, &status, 0), pid);
		}
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 100)
			uprintf("  signal %d%s: status %x\n", row.sig, row.orphaned ? " orphaned" : "", status);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 100);
	}
}

// ---- actions handed on by fork and exec ------------------------------------------------

static void never_called(int, siginfo_t *, void *) {}

// Two tables of one action of each kind (handled with flags, a mask and a
// restorer; ignored; handled without a restorer), which exec leaves as
// handlers back to the default unless ignored and no flags or masks, the
// restorers kept. After exec the highest action left is the ignored one in
// the first, one with only its restorer in the second.
static void sample_actions(struct uaction want[64], int sample, bool after_exec)
{
	umemset(want, 0, 64 * sizeof(want[0]));
	unsigned long h = (unsigned long)never_called;
	int ignored = sample == 0 ? 50 : 40, restored = sample == 0 ? 40 : 50;
	want[SIGUSR1 - 1] = {h, F_SIGINFO | F_RESTART, h + 1, {BIT(SIGUSR2), 0}};
	want[ignored - 1] = {(unsigned long)H_IGN, F_RESTART, 0, {BIT(SIGINT), 0}};
	want[restored - 1] = {h, F_NODEFER, h + 2, {0, 1UL << 31}};
	want[64 - 1] = {h, F_RESETHAND, 0, {0, 1UL << 31}};
	if (after_exec)
		for (int i = 0; i < 64; i++) {
			if (want[i].handler != (unsigned long)H_IGN)
				want[i].handler = 0;
			want[i].flags = want[i].mask[0] = want[i].mask[1] = 0;
		}
}

// What a child must read back.
static struct uaction inherited[64];
static int reads_back_inherited(void *) { return uactions_differ(inherited) ? 1 : 0; }

// Leaves tables with every action set to the object cache, where the next
// forks find them: children that set them all and exit, reaped together.
static void scribble_actions(void)
{
	long pids[8];
	for (long &pid : pids) {
		pid = ufork();
		if (pid == 0) {
			struct uaction all[64];
			for (int i = 0; i < 64; i++)
				all[i] = {(unsigned long)never_called, F_SIGINFO | F_ONSTACK, 0x1000UL + (unsigned long)i,
					  {~0UL, ~0UL}};
			uactions_set(all);
			uexit(0);
		}
	}
	for (long pid : pids) {
		int status = -1;
		CHECK(pid > 0 && uwait(pid, &status) == pid && status == 0);
	}
}

static int exec_after(void *sample)
{
	char which[2] = {(char)('0' + (long)sample), 0};
	const char *argv[] = {"signals", "after-exec", which, nullptr};
	const char *envp[] = {nullptr};
	sc(__NR_execve, (long)"/bin/signals", (long)argv, (long)envp);
	return 99;
}

// This program run by exec_after: its actions are what exec left of the
// sample, and a child of its own gets them all.
static int after_exec(int sample)
{
	sample_actions(inherited, sample, true);
	if (uactions_differ(inherited))
		return 1;
	return run_child(reads_back_inherited, nullptr) == 0 ? 0 : 2;
}

static void test_actions(void)
{
	group("actions across fork and exec");
	long stack = mmap_(4 * PAGE);
	CHECK(is_addr(stack));
	for (int sample = 0; sample < 2; sample++) {
		scribble_actions();
		sample_actions(inherited, sample, false);
		uactions_set(inherited);
		CHECK_EQ(uactions_differ(inherited), 0);
		CHECK_EQ(run_child(reads_back_inherited, nullptr), 0);
		// exec from a table of the child's own and from one it shares
		// with us (which it then copies).
		scribble_actions();
		CHECK_EQ(run_child(exec_after, (void *)(long)sample), 0);
		scribble_actions();
		long pid = uclone(0x100 /* CLONE_VM */ | 0x800 /* CLONE_SIGHAND */ | SIGCHLD, (void *)(stack + 4 * PAGE),
				  exec_after, (void *)(long)sample);
		int status = -1;
		CHECK(pid > 0 && uwait(pid, &status) == pid);
		CHECK_EQ(status, 0);
	}
	struct uaction none[64];
	umemset(none, 0, sizeof(none));
	uactions_set(none);
	sc(__NR_munmap, stack, 4 * PAGE);
}

int test_main(int argc, char **argv)
{
	if (argc > 2 && !umemcmp(argv[1], "after-exec", 11))
		uexit(after_exec(argv[2][0] - '0'));
	test_no_restart();
	test_frames();
	test_forged_frames();
	test_restarts();
	test_restarts_by_call();
	test_altstack();
	test_flags_and_masks();
	test_suspend_and_wait();
	test_temporary_masks();
	test_realtime();
	test_children();
	test_default_actions();
	test_core_actions();
	test_stop_actions();
	test_actions();
	return 0;
}
