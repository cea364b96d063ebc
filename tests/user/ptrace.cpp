// A small tracer: a child asks to be traced and stops; the parent reads and
// writes its memory and registers through the user-area layout, stops it at
// system-call entry and exit and changes a call's result, emulates a call,
// single-steps it instruction by instruction, sees its signals first, and
// attaches to and detaches from a running process, sees a traced exec stop
// and the stops of a traced fork and of the new child; and the requests a
// tracer may not make.
#include "runtime/ulib.h"
#include <asm/siginfo.h>

enum {
	TRACEME = 0, PEEKDATA = 2, PEEKUSR = 3, POKEDATA = 5, POKEUSR = 6, CONT = 7, KILL = 8, SINGLESTEP = 9,
	GETREGS = 12, SETREGS = 13, GETFPREGS = 14, ATTACH = 16, DETACH = 17, SYSCALL = 24, SYSEMU = 31,
	SETOPTIONS = 0x4200, GETEVENTMSG = 0x4201, GETSIGINFO = 0x4202,
};
// The user area's register words.
enum { EBX, ECX, EDX, ESI, EDI, EBP, EAX, DS, ES, FS, GS, ORIG_EAX, EIP, CS, EFL, UESP, SS, NREGS };

static long ptrace_(long req, long pid, long addr = 0, long data = 0) { return sc(__NR_ptrace, req, pid, addr, data); }
static long wait_(long pid, int *status) { return sc(__NR_wait4, pid, (long)status, 0x40000000 /* __WALL */, 0); }
static long getpid_(void) { return sc(__NR_getpid); }
static long peekusr(long pid, int reg)
{
	unsigned long v = 0xdeadbeef;
	long r = ptrace_(PEEKUSR, pid, reg * 4, (long)&v);
	return r ? r : (long)v;
}
#define STOPPED_BY(sig) (((sig) << 8) | 0x7f)

static volatile long target_word = 11;

// Asks to be traced and stops itself; what follows is the tracer's.
static void trace_me(void)
{
	ptrace_(TRACEME, 0);
	sc(__NR_kill, getpid_(), SIGSTOP);
}

static void test_memory_and_user_area(void)
{
	group("memory and user area");
	int status;
	long pid = ufork();
	if (pid == 0) {
		trace_me();
		uexit(target_word == 99 ? 0 : 1);
	}
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGSTOP));
	// The child's copy of the word, not ours.
	target_word = 12;
	unsigned long word = 0;
	CHECK_EQ(ptrace_(PEEKDATA, pid, (long)&target_word, (long)&word), 0);
	CHECK_EQ(word, 11);
	CHECK_EQ(ptrace_(POKEDATA, pid, (long)&target_word, 99), 0);
	CHECK_EQ(ptrace_(PEEKDATA, pid, 0x1000, (long)&word), -EIO);

	// Registers through the user area.
	unsigned long regs[NREGS];
	CHECK_EQ(ptrace_(GETREGS, pid, 0, (long)regs), 0);
	CHECK_EQ(regs[CS], 0x73);
	CHECK_EQ(regs[SS], 0x7b);
	CHECK_EQ(peekusr(pid, EIP), (long)regs[EIP]);
	CHECK_EQ(ptrace_(PEEKUSR, pid, 282, (long)&word), -EIO);
	CHECK_EQ(ptrace_(PEEKUSR, pid, 100, (long)&word), 0);
	CHECK_EQ(word, 0);
	// Privilege stays with the kernel: no ring-0 selectors, no IOPL.
	CHECK_EQ(ptrace_(POKEUSR, pid, CS * 4, 0x60), -EIO);
	CHECK_EQ(ptrace_(POKEUSR, pid, SS * 4, 0x68), -EIO);
	CHECK_EQ(ptrace_(POKEUSR, pid, DS * 4, 0), 0);
	CHECK_EQ(ptrace_(POKEUSR, pid, DS * 4, 0x7b), 0);
	CHECK_EQ(ptrace_(POKEUSR, pid, EFL * 4, regs[EFL] | 0x3000), 0);
	CHECK_EQ(peekusr(pid, EFL) & 0x3000, 0);
	CHECK_EQ(ptrace_(SETREGS, pid, 0, (long)regs), 0);
	// Debug registers: no kernel addresses, no I/O breakpoints.
	CHECK_EQ(ptrace_(POKEUSR, pid, 252, (long)0xc0000000), -EIO);
	CHECK_EQ(ptrace_(POKEUSR, pid, 252 + 7 * 4, 2 << 16), -EIO);
	CHECK_EQ(ptrace_(POKEUSR, pid, 252 + 4 * 4, 0), -EIO);
	CHECK_EQ(ptrace_(POKEUSR, pid, 252, (long)&target_word), 0);
	CHECK_EQ(ptrace_(PEEKUSR, pid, 252, (long)&word), 0);
	CHECK_EQ(word, (unsigned long)&target_word);
	CHECK_EQ(ptrace_(POKEUSR, pid, 252, 0), 0);
	unsigned char fp[108];
	CHECK_EQ(ptrace_(GETFPREGS, pid, 0, (long)fp), 0);
	CHECK_EQ(*(unsigned short *)fp, 0x37f); // a fresh FPU's control word

	// Bad requests.
	CHECK_EQ(ptrace_(SETOPTIONS, pid, 0, 0x80), -EINVAL);
	CHECK_EQ(ptrace_(DETACH, pid, 0, 65), -EIO);
	CHECK_EQ(ptrace_(CONT, pid, 0, 65), -EIO);
	CHECK_EQ(ptrace_(0x7777, pid, 0, 0), -EIO);

	// A %gs of privilege 3 whose descriptor is past the GDT: the switch
	// back to the child loads null instead.
	CHECK_EQ(ptrace_(POKEUSR, pid, GS * 4, 0xfff3), 0);
	CHECK_EQ(ptrace_(CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, 0);
}

static void test_syscall_stops(void)
{
	group("system-call stops");
	int status;
	long pid = ufork();
	if (pid == 0) {
		trace_me();
		long r = getpid_();
		long e = sc(__NR_getppid);
		uexit(r == 4242 && e == 77 ? 0 : 1);
	}
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(ptrace_(SETOPTIONS, pid, 0, 1 /* TRACESYSGOOD */), 0);
	// Entry: the call's number, the result not there yet.
	CHECK_EQ(ptrace_(SYSCALL, pid, 0, 0), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGTRAP | 0x80));
	CHECK_EQ(peekusr(pid, ORIG_EAX), __NR_getpid);
	CHECK_EQ(peekusr(pid, EAX), -ENOSYS);
	// Exit: the result, which the tracer replaces.
	CHECK_EQ(ptrace_(SYSCALL, pid, 0, 0), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGTRAP | 0x80));
	CHECK_EQ(peekusr(pid, EAX), pid);
	CHECK_EQ(ptrace_(POKEUSR, pid, EAX * 4, 4242), 0);
	// Emulation: the call stops at entry and does not run; its result
	// is what the tracer leaves.
	CHECK_EQ(ptrace_(SYSEMU, pid, 0, 0), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGTRAP | 0x80));
	CHECK_EQ(peekusr(pid, ORIG_EAX), __NR_getppid);
	CHECK_EQ(ptrace_(POKEUSR, pid, EAX * 4, 77), 0);
	CHECK_EQ(ptrace_(CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, 0);
}

// Stops itself with int $0x80, then counts in esi one instruction at a time.
static int stepped_child(void *)
{
	ptrace_(TRACEME, 0);
	long eax = __NR_kill, esi;
	__asm__ __volatile__("xorl %%esi, %%esi\n\t"
			     "int $0x80\n\t"
			     "incl %%esi\n\t"
			     "incl %%esi\n\t"
			     "incl %%esi"
			     : "+a"(eax), "=&S"(esi)
			     : "b"(getpid_()), "c"(SIGSTOP)
			     : "memory", "edx");
	return (int)esi;
}

static void test_single_step(void)
{
	group("single-step");
	int status;
	long pid = ufork();
	if (pid == 0)
		uexit(stepped_child(nullptr));
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGSTOP));
	long eip0 = peekusr(pid, EIP);
	CHECK_EQ(peekusr(pid, ESI), 0);
	// Each step runs one incl (one byte) and reports SIGTRAP.
	for (int i = 1; i <= 2; i++) {
		CHECK_EQ(ptrace_(SINGLESTEP, pid, 0, 0), 0);
		CHECK_EQ(wait_(pid, &status), pid);
		CHECK_EQ(status, STOPPED_BY(SIGTRAP));
		CHECK_EQ(peekusr(pid, EIP), eip0 + i);
		CHECK_EQ(peekusr(pid, ESI), i);
		siginfo_t info;
		CHECK_EQ(ptrace_(GETSIGINFO, pid, 0, (long)&info), 0);
		CHECK_EQ(info.si_signo, SIGTRAP);
		CHECK_EQ(info.si_code, 1 /* TRAP_BRKPT */);
	}
	// The tracer's trap flag is gone after a continue; a changed register
	// carries on.
	CHECK_EQ(peekusr(pid, EFL) & 0x100, 0x100);
	CHECK_EQ(ptrace_(POKEUSR, pid, ESI * 4, 40), 0);
	CHECK_EQ(ptrace_(CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 41);
}

static int pause_forever(void *)
{
	for (;;)
		sc(__NR_pause);
}

// Ends the program: 0 when the signal came as SIGUSR2 sent by the
// tracer (its parent), not as the queued record it replaced.
static void changed_signal_handler(int sig, siginfo_t *info, void *)
{
	bool ok = sig == SIGUSR2 && info->si_signo == SIGUSR2 && info->si_code == SI_USER &&
		  info->si_pid == sc(__NR_getppid) && info->si_int != 77;
	uexit(ok ? 0 : 1);
}

static void test_attach_and_signals(void)
{
	group("attach and signals");
	int status;
	long pid = ufork();
	if (pid == 0)
		pause_forever(nullptr);
	CHECK_EQ(ptrace_(PEEKUSR, pid, 0, (long)&status), -ESRCH); // not traced yet
	CHECK_EQ(ptrace_(ATTACH, pid), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGSTOP));
	CHECK_EQ(ptrace_(ATTACH, pid), -EPERM); // already traced
	// A signal stops the tracee first; resumed without it, it is gone.
	CHECK_EQ(ptrace_(CONT, pid, 0, 0), 0);
	CHECK_EQ(sc(__NR_kill, pid, SIGTERM), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGTERM));
	siginfo_t info;
	CHECK_EQ(ptrace_(GETSIGINFO, pid, 0, (long)&info), 0);
	CHECK(info.si_signo == SIGTERM && info.si_code == SI_USER && info.si_pid == getpid_());
	CHECK_EQ(ptrace_(CONT, pid, 0, 0), 0);
	// Detached, it runs on its own again; then a delivered SIGTERM ends it.
	CHECK_EQ(sc(__NR_kill, pid, SIGUSR1), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGUSR1));
	CHECK_EQ(ptrace_(DETACH, pid, 0, 0), 0);
	CHECK_EQ(ptrace_(PEEKUSR, pid, 0, (long)&status), -ESRCH);
	CHECK_EQ(sc(__NR_kill, pid, SIGTERM), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, SIGTERM);

	// A tracer that resumes with another signal delivers that one, as
	// if it had sent it: the record of the queued original is gone.
	pid = ufork();
	if (pid == 0) {
		struct {
			void (*h)(int, siginfo_t *, void *);
			unsigned long flags;
			void (*restorer)(void);
			unsigned long mask[2];
		} sa = {changed_signal_handler, 4 /* SA_SIGINFO */, nullptr, {0, 0}};
		sc(__NR_rt_sigaction, SIGUSR2, (long)&sa, 0, 8);
		trace_me();
		pause_forever(nullptr);
	}
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(ptrace_(CONT, pid, 0, 0), 0);
	siginfo_t queued;
	umemset(&queued, 0, sizeof(queued));
	queued.si_signo = SIGUSR1;
	queued.si_code = SI_QUEUE;
	queued.si_int = 77;
	CHECK_EQ(sc(__NR_rt_sigqueueinfo, pid, SIGUSR1, (long)&queued), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGUSR1));
	CHECK_EQ(ptrace_(CONT, pid, 0, SIGUSR2), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	// PTRACE_KILL needs no stop.
	pid = ufork();
	if (pid == 0) {
		trace_me();
		pause_forever(nullptr);
	}
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(ptrace_(KILL, pid), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, SIGKILL);

	// Who may not be traced: init, one's own process, nobody at all; an
	// unprivileged tracer, another user's process.
	CHECK_EQ(ptrace_(ATTACH, 1), -EPERM);
	CHECK_EQ(ptrace_(ATTACH, getpid_()), -EPERM);
	CHECK_EQ(ptrace_(ATTACH, 99999), -ESRCH);
	long me = getpid_();
	pid = ufork();
	if (pid == 0) {
		sc(__NR_setuid32, 4242);
		uexit(ptrace_(ATTACH, me) == -EPERM ? 0 : 1);
	}
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, 0);
}

// A traced exec: the new image stops before its first instruction, with
// plain SIGTRAP, or with the exec event when the tracer asked for it.
static void test_exec_stops(void)
{
	group("exec stops");
	static const struct {
		long options;
		int status;
	} cases[] = {
		{0, STOPPED_BY(SIGTRAP)},
		{0x10 /* TRACEEXEC */, STOPPED_BY(SIGTRAP | (4 /* EVENT_EXEC */ << 8))},
	};
	for (const auto &c : cases) {
		int status;
		long pid = ufork();
		if (pid == 0) {
			trace_me();
			const char *argv[] = {"ptrace", "exit-7", nullptr};
			const char *envp[] = {"HOME=/", nullptr};
			sc(__NR_execve, (long)"/bin/ptrace", (long)argv, (long)envp);
			uexit(1);
		}
		CHECK_EQ(wait_(pid, &status), pid);
		CHECK_EQ(status, STOPPED_BY(SIGSTOP));
		CHECK_EQ(ptrace_(SETOPTIONS, pid, 0, c.options), 0);
		CHECK_EQ(ptrace_(CONT, pid, 0, 0), 0);
		CHECK_EQ(wait_(pid, &status), pid);
		CHECK_EQ(status, c.status);
		CHECK_EQ(ptrace_(CONT, pid, 0, 0), 0);
		CHECK_EQ(wait_(pid, &status), pid);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
	}
}

// A traced process forks with fork tracing on: the tracer sees the call's
// entry, the fork event naming the child, and the call's exit. The child
// starts traced with its parent's options; its first stop is the attach
// SIGSTOP (not an exit stop of a fork it never entered), then the stops of
// its own calls, and its exec reports entry, the exec event and exit.
static void test_fork_stops(void)
{
	group("fork stops");
	int status;
	long pid = ufork();
	if (pid == 0) {
		trace_me();
		long c = ufork();
		if (c == 0) {
			sc(__NR_getppid);
			const char *argv[] = {"ptrace", "exit-7", nullptr};
			const char *envp[] = {"HOME=/", nullptr};
			sc(__NR_execve, (long)"/bin/ptrace", (long)argv, (long)envp);
			uexit(1);
		}
		int st;
		uexit(uwait(c, &st) == c && WIFEXITED(st) && WEXITSTATUS(st) == 7 ? 0 : 1);
	}
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGSTOP));
	CHECK_EQ(ptrace_(SETOPTIONS, pid, 0, 0x1 | 0x2 | 0x10 /* TRACESYSGOOD, TRACEFORK, TRACEEXEC */), 0);
	CHECK_EQ(ptrace_(SYSCALL, pid, 0, 0), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGTRAP | 0x80));
	CHECK_EQ(peekusr(pid, ORIG_EAX), __NR_fork);
	CHECK_EQ(ptrace_(SYSCALL, pid, 0, 0), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGTRAP | (1 /* EVENT_FORK */ << 8)));
	unsigned long child = 0;
	CHECK_EQ(ptrace_(GETEVENTMSG, pid, 0, (long)&child), 0);
	CHECK_EQ(ptrace_(SYSCALL, pid, 0, 0), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGTRAP | 0x80));
	CHECK_EQ(peekusr(pid, EAX), (long)child);
	CHECK_EQ(ptrace_(CONT, pid, 0, 0), 0);

	long c = (long)child;
	CHECK_EQ(wait_(c, &status), c);
	CHECK_EQ(status, STOPPED_BY(SIGSTOP));
	// Each stop names its call; the exit stops also show the result.
	static const struct {
		int status;
		long nr;
		bool exit;
		long result;
	} stops[] = {
		{STOPPED_BY(SIGTRAP | 0x80), __NR_getppid, false, 0},
		{STOPPED_BY(SIGTRAP | 0x80), __NR_getppid, true, pid},
		{STOPPED_BY(SIGTRAP | 0x80), __NR_execve, false, 0},
		{STOPPED_BY(SIGTRAP | (4 /* EVENT_EXEC */ << 8)), __NR_execve, false, 0},
		{STOPPED_BY(SIGTRAP | 0x80), __NR_execve, true, 0},
	};
	for (const auto &st : stops) {
		CHECK_EQ(ptrace_(SYSCALL, c, 0, 0), 0);
		CHECK_EQ(wait_(c, &status), c);
		CHECK_EQ(status, st.status);
		CHECK_EQ(peekusr(c, ORIG_EAX), st.nr);
		if (st.exit)
			CHECK_EQ(peekusr(c, EAX), st.result);
	}
	CHECK_EQ(ptrace_(DETACH, c, 0, 0), 0);
	// The child's exit signals its parent, which stops for us to pass the
	// signal on; then it reaps the child and ends.
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, STOPPED_BY(SIGCHLD));
	CHECK_EQ(ptrace_(CONT, pid, 0, SIGCHLD), 0);
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, 0);
}

int test_main(int argc, char **argv)
{
	// The image test_exec_stops starts.
	if (argc == 2 && !umemcmp(argv[1], "exit-7", 7))
		uexit(7);
	test_memory_and_user_area();
	test_syscall_stops();
	test_single_step();
	test_attach_and_signals();
	test_exec_stops();
	test_fork_stops();
	return 0;
}
