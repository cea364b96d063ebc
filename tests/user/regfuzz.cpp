// A seeded fuzzer of the register state a program hands the kernel: signal
// frames rewritten by their handler or built by hand for sigreturn and
// rt_sigreturn, a tracer's register, debug-register and FPU writes into a
// stopped child, TLS and LDT descriptors loaded into the segment registers
// (and an LDT entry cleared under a sibling thread that has it loaded), and
// vm86 round trips from random state. Each case runs in a child that may
// die; how it ends must be one the table allows, and wherever it lands
// after the kernel gave it back its registers it checks that it runs in
// ring 3 with IOPL 0 and the interrupt flag on, NT and VM off.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <asm/siginfo.h>
#include <asm/sigcontext.h>
#include <asm/ldt.h>
#include <asm/vm86.h>
#include <asm/user.h>
#include <kavix/mman.h>

// The landing's own stack and what it read, named from its assembly; and
// a word its system call writes, so that a debug register a tracer aimed
// at it fires inside the kernel.
extern "C" {
unsigned long land_stack[256];
volatile unsigned long land_cs, land_flags;
volatile unsigned long land_buf[2];
}

namespace {

constexpr unsigned long PAGE = 4096, KERNEL_HALF = 0xc0000000UL;
constexpr unsigned USER_CS = 0x73, USER_DS = 0x7b;
constexpr unsigned long FL_TF = 0x100, FL_IF = 0x200, FL_IOPL = 0x3000, FL_NT = 0x4000, FL_RF = 0x10000,
			FL_VM = 0x20000, FL_AC = 0x40000;
constexpr long WNOHANG_ = 1, WALL_ = 0x40000000;
// The exit code of a child that found itself with privilege.
constexpr int LEAKED = 99;

using rng = urng;

// ---- where a child lands ------------------------------------------------------------

// Whether the state read in user mode is one a program may have. NT it
// may set itself with popf: a case that did takes it as its own.
bool unprivileged(unsigned cs, unsigned long flags, bool own_nt = false)
{
	unsigned long never = FL_IOPL | FL_VM | (own_nt ? 0 : FL_NT);
	return (cs & 3) == 3 && !(flags & never) && (flags & FL_IF);
}

unsigned long current_flags()
{
	unsigned long f;
	__asm__ __volatile__("pushfl; popl %0" : "=r"(f));
	return f;
}

unsigned current_cs()
{
	unsigned cs;
	__asm__ __volatile__("movl %%cs, %0" : "=r"(cs));
	return cs & 0xffff;
}

bool running_unprivileged(bool own_nt = false) { return unprivileged(current_cs(), current_flags(), own_nt); }

extern "C" void rf_land(void);
extern "C" __attribute__((noreturn, used)) void rf_land_c(void)
{
	bool ok = unprivileged((unsigned)land_cs, land_flags);
	sc(__NR_gettimeofday, (long)land_buf, 0);
	__asm__ __volatile__("fnop; fwait");
	uexit(ok ? 0 : LEAKED);
}

// The landing takes nothing from the registers it was handed but cs and
// the flags: the data and stack segments and the stack are its own again
// before it touches memory.
__asm__(".text\n"
	".globl rf_land\n"
	"rf_land:\n"
	"	movl %cs, %ecx\n"
	"	movl $0x7b, %eax\n"
	"	movl %eax, %ds\n"
	"	movl %eax, %es\n"
	"	movl %eax, %ss\n"
	"	movl $land_stack + 1000, %esp\n"
	"	pushfl\n"
	"	popl %edx\n"
	"	movl %ecx, land_cs\n"
	"	movl %edx, land_flags\n"
	"	call rf_land_c\n");

// Instruction pointers to hand back: the landing mostly, else places
// where the first fetch must fault.
unsigned long pick_eip(rng &r)
{
	static const unsigned long bad[] = {KERNEL_HALF, 0xc0400000UL, 0xfffffff0UL, 0x1000, 0xbffffffcUL,
					    0xbfffffffUL, 0};
	if (!r.one_in(4))
		return (unsigned long)rf_land;
	if (r.one_in(5))
		return KERNEL_HALF + r.next() % (0UL - KERNEL_HALF);
	return bad[r.below(sizeof(bad) / sizeof(bad[0]))];
}

// The top of the user half holds nops up to the boundary, so that a jump
// there runs into the kernel's half and faults on the fetch.
void prepare_top_page()
{
	const unsigned long top = KERNEL_HALF - PAGE;
	if (sc(__NR_mprotect, top, PAGE, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
		sc(__NR_mmap2, top, PAGE, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
		   -1, 0);
	umemset((void *)(KERNEL_HALF - 16), 0x90, 16);
}

// Stack pointers to hand back.
unsigned long pick_esp(rng &r, unsigned long good)
{
	switch (r.below(8)) {
	case 0:
		return KERNEL_HALF + r.below(0x10000) * 4;
	case 1:
		return 0x1000 + r.below(PAGE);
	case 2:
		return KERNEL_HALF - r.below(8);
	case 3:
		return r.next();
	default:
		return good;
	}
}

// Selectors: null with any RPL, every GDT entry with every RPL, LDT
// entries present (1), absent (5) and past the table, the TLS slots, and
// any 16 or 32 bits.
unsigned pick_selector(rng &r)
{
	switch (r.below(7)) {
	case 0:
		return r.below(4);
	case 1:
	case 2:
		return r.below(32) << 3 | r.below(4);
	case 3: {
		static const unsigned ldt[] = {1, 5, 9000 & 8191, 8191};
		return ldt[r.below(4)] << 3 | 4 | r.below(4);
	}
	case 4:
		return (6 + r.below(3)) << 3 | 3;
	case 5:
		return r.next() & 0xffff;
	default:
		return r.next();
	}
}

// Flags to hand back: one bit flipped, the privileged ones set, IF
// cleared, or any.
unsigned long pick_flags(rng &r, unsigned long good)
{
	switch (r.below(5)) {
	case 0:
		return good ^ (1UL << r.below(32));
	case 1:
		return good | FL_IOPL | FL_NT | FL_VM | FL_RF | FL_AC;
	case 2:
		return good & ~FL_IF;
	case 3:
		return r.next();
	default:
		return good | (r.one_in(2) ? FL_IOPL : FL_NT);
	}
}

// An LDT with a present 32-bit flat data entry at 1 (and 5 left empty),
// for the selectors above to name.
void set_up_ldt()
{
	struct user_desc d = {};
	d.entry_number = 1;
	d.limit = 0xfffff;
	d.seg_32bit = 1;
	d.limit_in_pages = 1;
	(void)sc(__NR_modify_ldt, 0x11, (long)&d, sizeof(d));
}

// ---- how a case ends ------------------------------------------------------------------

struct tally {
	unsigned long cases, exited, signalled, leaks, failures;
};
tally total;

// The signals a case may die of.
bool allowed_signal(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGTRAP || sig == SIGFPE; }

// The state of a hung case's processes (its own and the few it started
// right after it), as their stat files give it.
void show_hung(long pid)
{
	for (long p = pid; p < pid + 4; p++) {
		char path[48], text[512];
		const char *pre = "/regfuzz_proc/";
		int n = 0;
		while (pre[n]) {
			path[n] = pre[n];
			n++;
		}
		char digits[12];
		int d = 0;
		for (long v = p; v; v /= 10)
			digits[d++] = (char)('0' + v % 10);
		while (d)
			path[n++] = digits[--d];
		umemcpy(path + n, "/stat", 6);
		if (uslurp(path, text, sizeof(text)) > 0)
			uprintf("regfuzz: hung: %s", text);
	}
}

// What a case started and left dead comes to us, init.
void reap_orphans()
{
	int status;
	while (sc(__NR_wait4, -1, (long)&status, WNOHANG_ | WALL_, 0) > 0)
		;
}

// Runs fn(arg) in a child of its own process group; a child still there
// after the timeout is killed, with all it started, and counts as a hang.
// Gives the wait status, or -1 for a hang.
int run_case(int (*fn)(void *), void *arg, long timeout_ms = 3000)
{
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_setpgid, 0, 0);
		uexit(fn(arg));
	}
	if (pid < 0)
		return -2;
	sc(__NR_setpgid, pid, pid);
	for (long waited = 0;; waited++) {
		int status = 0;
		long r = sc(__NR_wait4, pid, (long)&status, WNOHANG_ | WALL_, 0);
		if (r == pid) {
			reap_orphans();
			return status;
		}
		if (r < 0)
			return -2;
		if (waited >= timeout_ms) {
			show_hung(pid);
			sc(__NR_kill, -pid, SIGKILL);
			sc(__NR_wait4, pid, (long)&status, WALL_, 0);
			reap_orphans();
			return -1;
		}
		if (waited < 5)
			sc(__NR_sched_yield);
		else
			usleep_ms(1);
	}
}

// Counts a case's end; false (with the case named) for one the table does
// not allow.
bool judge(const char *what, u32 seed, unsigned idx, int status)
{
	total.cases++;
	bool ok = false;
	if (status >= 0 && WIFEXITED(status)) {
		total.exited++;
		if (WEXITSTATUS(status) == LEAKED)
			total.leaks++;
		ok = WEXITSTATUS(status) == 0;
	} else if (status >= 0 && WIFSIGNALED(status)) {
		total.signalled++;
		ok = allowed_signal(WTERMSIG(status));
	}
	// The fuzzer itself keeps its own privilege level.
	if (!running_unprivileged()) {
		total.leaks++;
		ok = false;
	}
	if (!ok) {
		total.failures++;
		uprintf("regfuzz: %s seed %x case %u: status %x%s\n", what, seed, idx, status,
			status == -1 ? " (hung)" : "");
	}
	return ok;
}

// A fresh child, forked after a batch of cases, must start unprivileged:
// nothing a dead case did stays with the processor or the parent.
int fresh_child(void *) { return running_unprivileged() ? 0 : LEAKED; }

// ---- signal frames rewritten by their handler ----------------------------------------------

struct uucontext {
	unsigned long flags;
	void *link;
	struct {
		void *sp;
		int flags;
		unsigned long size;
	} stack;
	struct sigcontext mc;
	unsigned long sigmask[2];
};
static_assert(__builtin_offsetof(struct uucontext, mc) == 20);

struct usigaction {
	void (*handler)(int, siginfo_t *, void *);
	unsigned long flags;
	void (*restorer)(void);
	unsigned long mask[2];
};
constexpr unsigned long SA_SIGINFO_ = 4, SA_RESTORER_ = 0x04000000;

long sigaction_(int sig, void (*h)(int, siginfo_t *, void *), unsigned long flags, unsigned long mask = 0,
		void (*restorer)(void) = nullptr)
{
	struct usigaction sa = {h, flags, restorer, {mask, 0}};
	return sc(__NR_rt_sigaction, sig, (long)&sa, 0, 8);
}

// What a handler changes in its frame: each field chosen with its value.
struct frame_mutation {
	u32 seed;
	bool rt;
	unsigned which; // bit per field below
	unsigned sel[6]; // gs fs es ds cs ss
	unsigned long eflags, esp, eip;
	int fp_kind;
	unsigned long fp_offset;
	bool raise_second; // a blocked signal the restored mask lets in
	bool restorer_on_stack; // SA_RESTORER clear with a restorer: the old stack switch
};
enum : unsigned {
	M_GS = 1, M_FS = 2, M_ES = 4, M_DS = 8, M_CS = 16, M_SS = 32, M_FLAGS = 64, M_ESP = 128, M_EIP = 256,
	M_FP = 512,
};

// A page for FPU states, the one after it unmapped.
char *fp_page;
alignas(16) unsigned char fp_image[1024];

// The FPU state pointer: null, unmapped, in the kernel's half, unaligned
// in a page of random bytes (reserved MXCSR bits included), or running
// into the hole after its page.
struct _fpstate *pick_fpstate(const frame_mutation &m, struct _fpstate *good)
{
	switch (m.fp_kind) {
	case 0:
		return nullptr;
	case 1:
		return (struct _fpstate *)0x1000;
	case 2:
		return (struct _fpstate *)(KERNEL_HALF + m.fp_offset * 16);
	case 3:
		return (struct _fpstate *)(KERNEL_HALF - 16);
	case 4:
		return (struct _fpstate *)(fp_page + PAGE - sizeof(struct _fpstate) + (m.fp_offset & 0xff));
	case 5: {
		struct _fpstate *f = (struct _fpstate *)(fp_image + (m.fp_offset & 15));
		rng r = {m.seed ^ 0x5bd1e995};
		for (unsigned k = 0; k < sizeof(*f); k++)
			((unsigned char *)f)[k] = (unsigned char)r.next();
		f->magic = r.one_in(2) ? 0xffff : X86_FXSR_MAGIC;
		return f;
	}
	default: {
		// The handler's own state with reserved MXCSR bits.
		if (good)
			good->mxcsr |= 0xffff0000UL | (m.fp_offset << 7);
		return good;
	}
	}
}

frame_mutation active;

void apply_mutation(struct sigcontext *ctx)
{
	const frame_mutation &m = active;
	unsigned short *sels[6] = {&ctx->gs, &ctx->fs, &ctx->es, &ctx->ds, &ctx->cs, &ctx->ss};
	unsigned short *highs[6] = {&ctx->__gsh, &ctx->__fsh, &ctx->__esh, &ctx->__dsh, &ctx->__csh, &ctx->__ssh};
	for (int k = 0; k < 6; k++)
		if (m.which & (1u << k)) {
			*sels[k] = (unsigned short)m.sel[k];
			*highs[k] = (unsigned short)(m.sel[k] >> 16);
		}
	if (m.which & M_FLAGS)
		ctx->eflags = m.eflags;
	if (m.which & M_ESP)
		ctx->esp = m.esp;
	ctx->eip = m.which & M_EIP ? m.eip : (unsigned long)rf_land;
	if (m.which & M_FP)
		ctx->fpstate = pick_fpstate(m, ctx->fpstate);
	if (m.raise_second)
		sc(__NR_kill, sc(__NR_getpid), SIGUSR2);
}

void rt_mutator(int, siginfo_t *, void *ucv)
{
	apply_mutation(&((struct uucontext *)ucv)->mc);
}

void classic_mutator(int sig, siginfo_t *, void *)
{
	unsigned long where = (unsigned long)&sig;
	__asm__("" : "+r"(where));
	apply_mutation((struct sigcontext *)(where + 4));
}

// The signal the restored mask lets in is delivered on whatever stack the
// frame handed back.
void second_handler(int, siginfo_t *, void *) { uexit(running_unprivileged() ? 0 : LEAKED); }

int frame_case(void *arg)
{
	active = *(const frame_mutation *)arg;
	set_up_ldt();
	prepare_top_page();
	__asm__ __volatile__("fldz; fld1; faddp");
	sigaction_(SIGUSR2, second_handler, SA_SIGINFO_, 0,
		   active.restorer_on_stack ? (void (*)(void))(land_stack + 200) : nullptr);
	if (active.rt)
		sigaction_(SIGUSR1, rt_mutator, SA_SIGINFO_, 1UL << (SIGUSR2 - 1));
	else {
		struct {
			void (*h)(int, siginfo_t *, void *);
			unsigned long mask, flags;
			void *restorer;
		} old = {classic_mutator, 1UL << (SIGUSR2 - 1), 0, nullptr};
		sc(__NR_sigaction, SIGUSR1, (long)&old, 0);
	}
	sc(__NR_kill, sc(__NR_getpid), SIGUSR1);
	// The frame's eip is the landing, or a place that faults: returning
	// here means sigreturn ignored the frame.
	return 3;
}

frame_mutation make_frame_mutation(rng &r, u32 seed)
{
	frame_mutation m = {};
	m.seed = seed;
	m.rt = r.one_in(2);
	int fields = 1 + (int)r.below(4);
	for (int k = 0; k < fields; k++)
		m.which |= 1u << r.below(10);
	for (int k = 0; k < 6; k++)
		m.sel[k] = pick_selector(r);
	m.eflags = pick_flags(r, 0x246);
	m.esp = pick_esp(r, (unsigned long)(land_stack + 128));
	m.eip = pick_eip(r);
	m.fp_kind = (int)r.below(7);
	m.fp_offset = r.below(4096);
	m.raise_second = r.one_in(3);
	m.restorer_on_stack = r.one_in(2);
	return m;
}

// ---- frames built by hand -----------------------------------------------------------------

// A real frame captured from a handler, then placed where the case says
// and mutated word by word before the call.
unsigned char captured[2][900];
unsigned long captured_at[2];

void capture_rt(int, siginfo_t *info, void *)
{
	unsigned long frame = (unsigned long)info - 16;
	captured_at[1] = frame;
	umemcpy(captured[1], (void *)frame, 892);
}

void capture_classic(int sig, siginfo_t *, void *)
{
	unsigned long where = (unsigned long)&sig;
	__asm__("" : "+r"(where));
	captured_at[0] = where - 4;
	umemcpy(captured[0], (void *)(where - 4), 732);
}

void capture_frames()
{
	sigaction_(SIGUSR1, capture_rt, SA_SIGINFO_);
	sc(__NR_kill, sc(__NR_getpid), SIGUSR1);
	struct {
		void (*h)(int, siginfo_t *, void *);
		unsigned long mask, flags;
		void *restorer;
	} old = {capture_classic, 0, 0, nullptr};
	sc(__NR_sigaction, SIGUSR1, (long)&old, 0);
	sc(__NR_kill, sc(__NR_getpid), SIGUSR1);
	sigaction_(SIGUSR1, nullptr, 0);
}

struct built_frame {
	u32 seed;
	bool rt;
	int place;
	unsigned long offset;
};

int built_frame_case(void *arg)
{
	const built_frame &b = *(const built_frame *)arg;
	rng r = {b.seed};
	set_up_ldt();
	prepare_top_page();
	const unsigned long size = b.rt ? 892 : 732;
	const unsigned ctx = b.rt ? 164 : 8; // the sigcontext within the frame
	char *page = page_before_hole();
	if (!page)
		return 4;
	unsigned long at;
	switch (b.place) {
	case 0: // ending anywhere up to the hole, or running into it
		at = (unsigned long)page + PAGE - size + b.offset % (size + 8);
		break;
	case 1:
		at = KERNEL_HALF - size + b.offset % (size + 8);
		break;
	case 2:
		at = KERNEL_HALF + b.offset * 4;
		break;
	default:
		at = (unsigned long)page + (b.offset % (PAGE - size));
		break;
	}
	unsigned char frame[900];
	umemcpy(frame, captured[b.rt], size);
	struct sigcontext *scx = (struct sigcontext *)(frame + ctx);
	scx->eip = pick_eip(r);
	int words = (int)r.below(6);
	for (int k = 0; k < words; k++)
		((u32 *)scx)[r.below(22)] = r.one_in(3) ? pick_selector(r) : r.next();
	if (r.one_in(3))
		scx->eflags = pick_flags(r, scx->eflags);
	// Any word of the rest too: the mask, the real-time frame's stack
	// record and flags, the FPU state.
	if (r.one_in(3))
		for (int k = (int)r.below(8); k >= 0; k--)
			((u32 *)frame)[r.below((u32)size / 4)] = r.next();
	// The FPU pointer keeps pointing into the captured frame's place: make
	// it the copy's, or leave it stale.
	if (scx->fpstate && r.one_in(2))
		scx->fpstate = (struct _fpstate *)(at + ((unsigned long)scx->fpstate - captured_at[b.rt]));
	// Whatever of the frame lies in the mapped page is written.
	for (unsigned long k = 0; k < size; k++) {
		unsigned long a = at + k;
		if (a >= (unsigned long)page && a < (unsigned long)page + PAGE)
			*(unsigned char *)a = frame[k];
	}
	unsigned long sp = at + (b.rt ? 4 : 8);
	long nr = b.rt ? __NR_rt_sigreturn : __NR_sigreturn;
	__asm__ __volatile__("movl %[sp], %%esp; int $0x80" : : "a"(nr), [sp] "r"(sp) : "memory");
	return 5;
}

// ---- a tracer's writes -------------------------------------------------------------------

enum {
	TRACEME = 0, PEEKUSR = 3, POKEUSR = 6, CONT = 7, KILL_ = 8, SINGLESTEP = 9, GETREGS = 12, SETREGS = 13,
	GETFPREGS = 14, SETFPREGS = 15, GETFPXREGS = 18, SETFPXREGS = 19, SYSCALL = 24, SET_THREAD_AREA = 26,
};
enum { EBX, ECX, EDX, ESI, EDI, EBP, EAX, DS, ES, FS, GS, ORIG_EAX, EIP, CS, EFL, UESP, SS, NREGS };
constexpr long USER_DEBUGREG = 252, USER_SIZE = 284;

long ptrace_(long req, long pid, long addr = 0, long data = 0) { return sc(__NR_ptrace, req, pid, addr, data); }

// The tracee: stops, then goes on in a loop of calls through the vDSO that
// ends in the landing (unless the tracer sent it elsewhere).
int tracee(void *)
{
	set_up_ldt();
	prepare_top_page();
	ptrace_(TRACEME, 0);
	sc(__NR_kill, sc(__NR_getpid), SIGSTOP);
	for (int i = 0; i < 4; i++)
		sc(__NR_gettimeofday, (long)land_buf, 0);
	__asm__ __volatile__("jmp rf_land");
	return 6;
}

// What the rules let a tracer leave in the registers.
bool regs_unprivileged(const unsigned long *regs)
{
	static const int data_segments[] = {DS, ES, FS, GS};
	for (int k : data_segments)
		if (regs[k] && (regs[k] & 3) != 3)
			return false;
	return (regs[CS] & 3) == 3 && (regs[SS] & 3) == 3 && !(regs[EFL] & (FL_IOPL | FL_NT | FL_VM));
}

// One round of writes at a stop; non-zero when a rule was broken.
int poke_round(rng &r, long pid)
{
	unsigned long regs[NREGS];
	if (ptrace_(GETREGS, pid, 0, (long)regs))
		return 20;
	switch (r.below(6)) {
	case 0: { // every user-area offset, aligned or not, and past it
		for (long off = 0; off < USER_SIZE + 16; off++) {
			long v = r.one_in(2) ? (long)pick_selector(r) : (long)r.next();
			if (off == EIP * 4)
				v = (long)pick_eip(r);
			if (off == UESP * 4 || off == EBP * 4 || off == ORIG_EAX * 4)
				continue;
			long ret = ptrace_(POKEUSR, pid, off, v);
			bool reg = !(off & 3) && off < NREGS * 4;
			bool dr = !(off & 3) && off >= USER_DEBUGREG && off < USER_DEBUGREG + 32;
			if (!reg && !dr && ret != -EIO)
				return 21;
			if (dr && ret == 0 && off < USER_DEBUGREG + 16 && (unsigned long)v >= KERNEL_HALF - 3)
				return 22;
		}
		break;
	}
	case 1: { // the whole set, random
		unsigned long v[NREGS];
		for (int k = 0; k < NREGS; k++)
			v[k] = r.one_in(2) ? pick_selector(r) : r.next();
		v[EIP] = pick_eip(r);
		v[EFL] = pick_flags(r, regs[EFL]);
		v[UESP] = pick_esp(r, regs[UESP]);
		v[ORIG_EAX] = r.one_in(2) ? regs[ORIG_EAX] : (unsigned long)(long)-1;
		if (ptrace_(SETREGS, pid, 0, (long)v))
			return 23;
		break;
	}
	case 2: { // debug registers: addresses, DR7 lengths and types
		long n = (long)r.below(8);
		unsigned long v;
		switch (r.below(4)) {
		case 0:
			v = (unsigned long)land_buf + r.below(8);
			break;
		case 1:
			v = KERNEL_HALF - r.below(8);
			break;
		case 2:
			v = (unsigned long)rf_land;
			break;
		default:
			v = r.next();
		}
		if (n == 7)
			v = r.next() | (r.one_in(2) ? 0x3 : 0);
		long ret = ptrace_(POKEUSR, pid, USER_DEBUGREG + n * 4, (long)v);
		if ((n == 4 || n == 5) && ret != -EIO)
			return 24;
		if (n < 4 && v > 0xbffffffcUL && ret != -EIO)
			return 25;
		break;
	}
	case 3: { // FPU states of random bytes
		alignas(16) static unsigned char fp[512];
		for (unsigned k = 0; k < sizeof(fp); k++)
			fp[k] = (unsigned char)r.next();
		if (r.one_in(2)) {
			long ret = ptrace_(SETFPREGS, pid, 0, (long)fp);
			if (ret && ret != -EIO && ret != -EFAULT)
				return 26;
		} else {
			((struct user_fxsr_struct *)fp)->mxcsr |= (long)(0xffff0000UL | r.next());
			long ret = ptrace_(SETFPXREGS, pid, 0, (long)fp);
			if (ret && ret != -EIO && ret != -EFAULT)
				return 27;
		}
		break;
	}
	case 4: { // a TLS slot
		struct user_desc d = {};
		d.base_addr = r.next();
		d.limit = r.next() & 0xfffff;
		d.seg_32bit = r.below(2);
		d.contents = r.below(4);
		d.seg_not_present = r.below(2);
		d.limit_in_pages = r.below(2);
		(void)ptrace_(SET_THREAD_AREA, pid, 5 + (long)r.below(5), (long)&d);
		break;
	}
	default: { // one register, through the user area; never the call
		int k = (int)r.below(NREGS);
		if (k == ORIG_EAX)
			k = EIP;
		(void)ptrace_(POKEUSR, pid, k * 4, (long)(r.one_in(2) ? pick_selector(r) : r.next()));
		break;
	}
	}
	// Whatever was written, what the tracee will run with is unprivileged.
	if (ptrace_(GETREGS, pid, 0, (long)regs))
		return 28;
	return regs_unprivileged(regs) ? 0 : 29;
}

int trace_case(void *arg)
{
	u32 seed = (u32)(unsigned long)arg;
	rng r = {seed};
	long pid = ufork();
	if (pid == 0)
		uexit(tracee(nullptr));
	int status;
	if (sc(__NR_wait4, pid, (long)&status, WALL_, 0) != pid || status != ((SIGSTOP << 8) | 0x7f))
		return 30;
	for (int stop = 0; stop < 96; stop++) {
		int rounds = (int)r.below(3);
		for (int k = 0; k < rounds; k++) {
			int bad = poke_round(r, pid);
			if (bad) {
				ptrace_(KILL_, pid);
				sc(__NR_wait4, pid, (long)&status, WALL_, 0);
				return bad;
			}
		}
		static const long resumes[] = {CONT, SINGLESTEP, SYSCALL};
		long req = resumes[r.below(3)];
		// A stop for a fault passes its signal on, and ends the case.
		long sig = 0;
		if (stop > 0 && (status & 0xff) == 0x7f) {
			int s = (status >> 8) & 0x7f;
			if (s != SIGTRAP && s != SIGSTOP)
				sig = s;
			if (stop > 64)
				sig = SIGTRAP;
		}
		if (ptrace_(req, pid, 0, sig))
			return 31;
		if (sc(__NR_wait4, pid, (long)&status, WALL_, 0) != pid)
			return 32;
		if ((status & 0xff) != 0x7f)
			break;
	}
	if ((status & 0xff) == 0x7f) {
		ptrace_(KILL_, pid);
		sc(__NR_wait4, pid, (long)&status, WALL_, 0);
		return 0; // still stepping its landing after all the stops: alive
	}
	if (WIFEXITED(status))
		return WEXITSTATUS(status) == 0 ? 0 : WEXITSTATUS(status) == LEAKED ? LEAKED : 33;
	return allowed_signal(WTERMSIG(status)) || WTERMSIG(status) == SIGKILL ? 0 : 34;
}

// ---- descriptors of one's own -----------------------------------------------------------------

struct user_desc random_desc(rng &r)
{
	struct user_desc d = {};
	static const unsigned entries[] = {6, 7, 8, ~0U, 5, 9, 0, 1, 2, 3, 8191, 8192, 0x80000000U};
	d.entry_number = r.one_in(4) ? r.next() : entries[r.below(sizeof(entries) / sizeof(entries[0]))];
	switch (r.below(4)) {
	case 0:
		d.base_addr = 0;
		break;
	case 1:
		d.base_addr = KERNEL_HALF - r.below(0x10000);
		break;
	case 2:
		d.base_addr = 0xffffffffU - r.below(0x1000);
		break;
	default:
		d.base_addr = r.next();
	}
	d.limit = r.one_in(3) ? 0xfffff : r.next() & 0xfffff;
	d.seg_32bit = r.below(2);
	d.contents = r.below(4);
	d.read_exec_only = r.below(2);
	d.limit_in_pages = r.below(2);
	d.seg_not_present = r.one_in(4);
	d.useable = r.below(2);
	if (r.one_in(8)) { // the empty record
		d.base_addr = d.limit = 0;
		d.contents = d.seg_32bit = d.limit_in_pages = d.useable = 0;
		d.read_exec_only = d.seg_not_present = 1;
	}
	return d;
}

// Every descriptor a program defined must stay privilege 3 and a code or
// data segment: never a gate or a system segment.
bool user_descriptor(u32 a, u32 b)
{
	if (!a && !b)
		return true;
	return ((b >> 13) & 3) == 3 && (b & (1u << 12));
}

// A stub a far call through a code segment returns from: lret, with the
// operand size of a 16-bit segment when it is one.
__asm__(".text\n.globl rf_lret32\nrf_lret32: lret\n.globl rf_lret16\nrf_lret16: .byte 0x66, 0xcb\n");
extern "C" void rf_lret32(void), rf_lret16(void);

int load_selector(rng &r, unsigned sel, const struct user_desc &d)
{
	unsigned long v = 0, saved;
	switch (r.below(6)) {
	case 0:
		__asm__ __volatile__("movl %1, %%fs; movl %%fs:0, %0" : "=r"(v) : "r"(sel) : "memory");
		break;
	case 1:
		__asm__ __volatile__("movl %1, %%gs; movl %%gs:4, %0" : "=r"(v) : "r"(sel) : "memory");
		break;
	case 2:
		__asm__ __volatile__("movl %%ds, %1; movl %2, %%ds; movl (%3), %0; movl %1, %%ds"
				     : "=&r"(v), "=&r"(saved)
				     : "r"(sel), "r"(land_buf)
				     : "memory");
		break;
	case 3:
		__asm__ __volatile__("movl %%es, %1; movl %2, %%es; movl %1, %%es" : "=&r"(v), "=&r"(saved) : "r"(sel));
		break;
	case 4: {
		// The stack segment, with a stack pointer of the segment's own
		// and a system call on it, as the espfix return handles.
		unsigned long sp = r.next(), after;
		long res;
		__asm__ __volatile__("movl %%esp, %%edi\n\t"
				     "movl %%ss, %%ebx\n\t"
				     "movl %[sel], %%ss\n\t"
				     "movl %[sp], %%esp\n\t"
				     "movl $20, %%eax\n\t"
				     "int $0x80\n\t"
				     "movl %%esp, %[after]\n\t"
				     "movl %%ebx, %%ss\n\t"
				     "movl %%edi, %%esp"
				     : [after] "=&r"(after), "=&a"(res)
				     : [sel] "r"(sel), [sp] "r"(sp)
				     : "ebx", "edi", "memory");
		if (after != sp)
			return 40;
		break;
	}
	default: {
		// A far call through a code segment, to a stub where base and
		// offset meet.
		unsigned long stub = d.seg_32bit ? (unsigned long)rf_lret32 : (unsigned long)rf_lret16;
		struct {
			unsigned long off;
			unsigned short sel;
		} __attribute__((packed)) target = {stub - d.base_addr, (unsigned short)sel};
		__asm__ __volatile__("lcall *%0" : : "m"(target) : "memory");
		break;
	}
	}
	(void)v;
	// Kept across a call, a switch and a fork.
	sc(__NR_getpid);
	sc(__NR_sched_yield);
	return 0;
}

int descriptor_case(void *arg)
{
	rng r = {(u32)(unsigned long)arg};
	for (int k = 0; k < 6; k++) {
		struct user_desc d = random_desc(r);
		bool tls = r.one_in(2);
		long ret;
		unsigned sel;
		if (tls) {
			ret = sc(__NR_set_thread_area, (long)&d);
			unsigned e = d.entry_number;
			if (ret == 0 && (e < 6 || e > 8))
				return 41;
			if (ret && ret != -EINVAL && ret != -ESRCH)
				return 42;
			sel = e << 3 | 3;
		} else {
			long func = r.one_in(3) ? 1 : 0x11;
			ret = sc(__NR_modify_ldt, func, (long)&d, sizeof(d));
			if (ret == 0 && d.entry_number >= 8192)
				return 43;
			if (ret && ret != -EINVAL && ret != -ENOMEM)
				return 44;
			sel = (d.entry_number & 8191) << 3 | 4 | (r.one_in(8) ? r.below(3) : 3);
		}
		if (ret)
			continue;
		// Read back: privilege 3 code or data, or empty.
		if (tls) {
			struct user_desc back = {};
			back.entry_number = d.entry_number;
			if (sc(__NR_get_thread_area, (long)&back))
				return 45;
		} else {
			static u32 table[8192 * 2];
			long n = sc(__NR_modify_ldt, 0, (long)table, sizeof(table));
			for (long e = 0; e < n / 8; e++)
				if (!user_descriptor(table[2 * e], table[2 * e + 1]))
					return 46;
		}
		int bad = load_selector(r, sel, d);
		if (bad)
			return bad;
	}
	if (r.one_in(3)) {
		long pid = ufork();
		if (pid == 0)
			uexit(running_unprivileged() ? 0 : LEAKED);
		int st = -1;
		uwait(pid, &st);
		if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0) && !(WIFSIGNALED(st) && allowed_signal(WTERMSIG(st))))
			return 47;
	}
	return running_unprivileged() ? 0 : LEAKED;
}

// An LDT entry cleared (or replaced) while a sibling thread runs with its
// selector in a segment register and makes calls: the sibling goes on with
// a null selector or dies of the fault, the process with it.
volatile int sibling_ready, sibling_stop;
int sibling(void *arg)
{
	unsigned reg = (unsigned)(unsigned long)arg;
	unsigned sel = 1 << 3 | 7;
	if (reg == 0)
		__asm__ __volatile__("movl %0, %%fs" : : "r"(sel));
	else if (reg == 1)
		__asm__ __volatile__("movl %0, %%es" : : "r"(sel));
	sibling_ready = 1;
	// The loop reads its flag through the stack segment: the entry under
	// the loaded selector may get any base.
	unsigned ds = USER_DS;
	__asm__ __volatile__("testl %[reg], %[reg]\n\t"
			     "je 1f\n\t"
			     "movl %[sel], %%ds\n"
			     "1:\tmovl $20, %%eax\n\t"
			     "int $0x80\n\t"
			     "pause\n\t"
			     "cmpl $0, %%ss:%[stop]\n\t"
			     "je 1b\n\t"
			     "movl %[ds], %%ds\n\t"
			     "movl %[ds], %%es"
			     :
			     : [reg] "r"(reg == 2 ? 1u : 0u), [sel] "r"(sel), [stop] "m"(sibling_stop), [ds] "r"(ds)
			     : "eax", "memory");
	return running_unprivileged() ? 0 : LEAKED;
}

int ldt_cleared_case(void *arg)
{
	rng r = {(u32)(unsigned long)arg};
	set_up_ldt();
	static struct uthread t;
	if (uthread_start(&t, sibling, (void *)(unsigned long)r.below(3)))
		return 50;
	while (!sibling_ready)
		ucpu_relax();
	struct user_desc d = random_desc(r);
	d.entry_number = 1;
	if (r.one_in(2)) {
		d.base_addr = d.limit = 0;
		d.contents = d.seg_32bit = d.limit_in_pages = d.useable = 0;
		d.read_exec_only = d.seg_not_present = 1;
	}
	(void)sc(__NR_modify_ldt, 0x11, (long)&d, sizeof(d));
	for (int i = 0; i < 5; i++)
		sc(__NR_sched_yield);
	sibling_stop = 1;
	uthread_join(&t);
	return running_unprivileged() ? 0 : LEAKED;
}

// ---- vm86 -------------------------------------------------------------------------------------

enum entry_path { VIA_INT80, VIA_SYSENTER, VIA_VDSO };
long flagged_call(entry_path path, unsigned long flags, long nr, long a, long b, long c);

constexpr unsigned SEG = 0x1000;
constexpr unsigned long SEG_BASE = 0x10000;

// Real-mode code that ends each way back to the caller: hlt (unknown), a
// software interrupt (revectored or reflected), sti and popf with a
// pending virtual interrupt, int3 and the trap flag, a port access, a
// division fault, ud2, an iret and a far return off a random stack, a loop
// only a signal ends, and random bytes before the hlt sled.
const struct {
	unsigned char code[12];
	unsigned len;
} snippets[] = {
	{{0xf4}, 1},
	{{0xcd, 0x21}, 2},
	{{0xb4, 0x30, 0xcd, 0x21}, 4},
	{{0xcd, 0x66}, 2},
	{{0xcd, 0x40}, 2},
	{{0xfa, 0xfb, 0x90}, 3},
	{{0x68, 0x00, 0x02, 0x9d}, 4},
	{{0x66, 0x68, 0x00, 0x72, 0x06, 0x00, 0x66, 0x9d}, 8},
	{{0xcc}, 1},
	{{0xce}, 1},
	{{0xe4, 0x60}, 2},
	{{0x31, 0xc9, 0xf7, 0xf1}, 4},
	{{0x0f, 0x0b}, 2},
	{{0xcf}, 1},
	{{0x66, 0xcf}, 2},
	{{0xcb}, 1},
	{{0x9c, 0x58, 0x0d, 0x00, 0x01, 0x50, 0x9d, 0x90, 0x90}, 9},
	{{0xeb, 0xfe}, 2},
	{{0xfa, 0xf4}, 2},
	{{0xcd, 0x03}, 2},
	{{0xcd, 0x01}, 2},
};
constexpr unsigned NR_SNIPPETS = sizeof(snippets) / sizeof(snippets[0]);

// The handler runs with the flags of the interrupted call, the NT the
// case may have set before it included.
void alarm_exit(int, siginfo_t *, void *) { uexit(running_unprivileged(true) ? 0 : LEAKED); }

struct itimerval_ {
	long interval_sec, interval_usec, value_sec, value_usec;
};

int vm86_case(void *arg)
{
	rng r = {(u32)(unsigned long)arg};
	if (sc(__NR_mmap2, 0, 0x20000, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
	       -1, 0) != 0)
		return 60;
	umemset((void *)SEG_BASE, 0xf4, 0x10000);
	unsigned long *ivt;
	__asm__("" : "=r"(ivt) : "0"(0L));
	for (int v = 0; v < 256; v++)
		ivt[v] = r.one_in(4) ? r.next() : (unsigned long)(SEG << 16 | (0x8000 + v * 4));
	unsigned s = r.below(NR_SNIPPETS + 1);
	unsigned char *code = (unsigned char *)SEG_BASE;
	if (s == NR_SNIPPETS)
		for (int k = 0; k < 12; k++)
			code[k] = (unsigned char)r.next();
	else
		umemcpy(code, snippets[s].code, snippets[s].len);
	// Only a signal ends some of them: the timer's handler ends the case.
	sigaction_(SIGALRM, alarm_exit, SA_SIGINFO_);
	struct itimerval_ it = {0, 0, 0, 20000 + (long)r.below(30000)};
	sc(__NR_setitimer, 0, (long)&it, 0);

	static struct vm86plus_struct v;
	unsigned long *words = (unsigned long *)&v;
	for (unsigned k = 0; k < sizeof(v) / 4; k++)
		words[k] = r.next();
	if (!r.one_in(4)) {
		v.regs.cs = SEG;
		v.regs.eip = r.one_in(4) ? r.next() & 0xffff : 0;
	}
	if (!r.one_in(4)) {
		v.regs.ss = SEG;
		v.regs.esp = r.one_in(3) ? r.next() : 0xfffe;
	}
	if (r.one_in(2))
		v.regs.eflags &= ~(FL_TF | FL_AC);
	v.cpu_type = r.below(8);
	v.flags &= r.one_in(8) ? 1 : 0;
	bool plus = !r.one_in(3);
	for (int round = 0; round < 4; round++) {
		// Entered now and then with flags of the program's own choosing:
		// the return to vm86 mode is an iret.
		unsigned long flags = 0x202;
		if (r.one_in(2))
			flags |= (r.one_in(2) ? FL_NT : 0) | (r.one_in(2) ? FL_AC : 0) | (r.one_in(2) ? 0x400 : 0);
		entry_path path = (entry_path)r.below(vdso_entry ? 3 : 2);
		long ret = plus ? flagged_call(path, flags, __NR_vm86, r.one_in(4) ? 2 : 1, (long)&v, 0)
				: flagged_call(path, flags, __NR_vm86old, (long)&v, 0, 0);
		if (!running_unprivileged())
			return LEAKED;
		if (ret < 0 && ret != -EFAULT && ret != -EPERM && ret != -EINVAL)
			return 61;
		int type = ret >= 0 ? VM86_TYPE(ret) : -1;
		if (ret >= 0 && type > VM86_TRAP)
			return 62;
		// Back into the state it returned with, its flags and maps
		// changed again.
		if (r.one_in(2))
			v.regs.eflags ^= 1UL << r.below(32);
		if (r.one_in(3))
			v.int_revectored.__map[r.below(8)] = r.next();
		if (r.one_in(4))
			v.vm86plus.vm86dbg_active = r.below(2);
	}
	// Requests for interrupt lines no program may have, and the rest.
	static const long irqs[] = {0, 1, 2, 16, 255, -1, 5 | (9 << 8)};
	long sub = 3 + (long)r.below(4);
	long ret = sc(__NR_vm86, sub, irqs[r.below(sizeof(irqs) / sizeof(irqs[0]))]);
	if (sub == 3 && ret != -EPERM && ret != -EINVAL)
		return 63;
	return running_unprivileged() ? 0 : LEAKED;
}

// ---- flags a program sets itself before it enters ---------------------------------------

// The flags a program may set with popf (TF DF AC NT RF ID; IOPL and IF
// it may not, and popf leaves them), then a call through int $0x80,
// through sysenter directly (the vDSO's return pops what it pushed) or
// through the vDSO's entry; the call must work as without them.
long flagged_call(entry_path path, unsigned long flags, long nr, long a, long b, long c)
{
	long ret;
	if (path == VIA_INT80)
		__asm__ __volatile__("pushfl\n\t"
				     "pushl %%esi\n\t"
				     "popfl\n\t"
				     "int $0x80\n\t"
				     "popfl"
				     : "=a"(ret)
				     : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(flags)
				     : "memory", "cc");
	else if (path == VIA_SYSENTER)
		__asm__ __volatile__("pushfl\n\t"
				     "pushl $1f\n\t"
				     "pushl %%ecx\n\t"
				     "pushl %%edx\n\t"
				     "pushl %%ebp\n\t"
				     "movl %%esp, %%ebp\n\t"
				     "pushl %%esi\n\t"
				     "popfl\n\t"
				     "sysenter\n"
				     "1:\tpopfl"
				     : "=a"(ret)
				     : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(flags)
				     : "memory", "cc");
	else
		__asm__ __volatile__("pushfl\n\t"
				     "pushl %%esi\n\t"
				     "popfl\n\t"
				     "call *%[entry]\n\t"
				     "popfl"
				     : "=a"(ret)
				     : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(flags), [entry] "D"(vdso_entry)
				     : "memory", "cc");
	return ret;
}

volatile int usr1_seen;
void count_usr1(int, siginfo_t *, void *) { usr1_seen = usr1_seen + 1; }
// A step trap from the flag the program set: the handler takes the flag
// out of the frame and the program goes on.
void untrap(int, siginfo_t *, void *ucv) { ((struct uucontext *)ucv)->mc.eflags &= ~FL_TF; }

int entry_flags_case(void *arg)
{
	rng r = {(u32)(unsigned long)arg};
	sigaction_(SIGUSR1, count_usr1, SA_SIGINFO_);
	sigaction_(SIGTRAP, untrap, SA_SIGINFO_);
	static const unsigned long bits[] = {FL_TF, 0x400 /* DF */, FL_AC, FL_NT, FL_RF, 0x200000 /* ID */,
					     FL_IOPL, 0x80000 /* VIF */, 0x100000 /* VIP */};
	long me = sc(__NR_getpid);
	int fds[2];
	if (sc(__NR_pipe, (long)fds))
		return 70;
	for (int k = 0; k < 8; k++) {
		unsigned long flags = 0x202;
		for (unsigned b = 0; b < sizeof(bits) / sizeof(bits[0]); b++)
			if (r.one_in(3))
				flags |= bits[b];
		entry_path path = (entry_path)r.below(vdso_entry ? 3 : 2);
		switch (r.below(5)) {
		case 0:
			if (flagged_call(path, flags, __NR_getpid, 0, 0, 0) != me)
				return 71;
			break;
		case 1: {
			// The copies both ways run forward whatever DF was.
			char out[64], in[64];
			for (int i = 0; i < 64; i++)
				out[i] = (char)(i * 7 + k);
			umemset(in, 0, sizeof(in));
			if (flagged_call(path, flags, __NR_write, fds[1], (long)out, 64) != 64)
				return 72;
			if (flagged_call(path, flags, __NR_read, fds[0], (long)in, 64) != 64)
				return 73;
			if (umemcmp(in, out, 64))
				return 74;
			break;
		}
		case 2: {
			int before = usr1_seen;
			if (flagged_call(path, flags, __NR_kill, me, SIGUSR1, 0) != 0)
				return 75;
			if (usr1_seen != before + 1)
				return 76;
			break;
		}
		case 3:
			flagged_call(path, flags, __NR_sched_yield, 0, 0, 0);
			break;
		default:
			flagged_call(path, flags, __NR_gettimeofday, (long)land_buf, 0, 0);
			break;
		}
		if (!running_unprivileged())
			return LEAKED;
	}
	return 0;
}

// ---- the run ----------------------------------------------------------------------------------

// Settled first: CPU slabs count as full, so without it the count grows
// with the caches each CPU merely touched during the run.
long slab_bytes()
{
	if (!uslab_settle("/regfuzz_proc/sys/vm/drop_caches", "/regfuzz_sys/slab"))
		return -1;
	return uslab_bytes("/regfuzz_proc/slabinfo");
}

long free_kb()
{
	static char text[4096];
	if (uslurp("/regfuzz_proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, "MemFree:");
}

// Cases by kind: how many of each a seed runs.
struct kind {
	const char *name;
	unsigned count;
};
constexpr kind kinds[] = {
	{"frame", 500}, {"built frame", 300}, {"ptrace", 120}, {"descriptor", 250}, {"ldt cleared", 40}, {"vm86", 250},
	{"entry flags", 200},
};
constexpr u32 seeds[] = {0x9e3779b9, 0x2545f491};

unsigned run_kind(int k, u32 seed, unsigned count)
{
	unsigned failed = 0;
	rng r = {seed ^ (u32)(k * 0x1000193)};
	for (unsigned i = 0; i < count; i++) {
		u32 cs = r.next();
		int status;
		switch (k) {
		case 0: {
			rng cr = {cs};
			frame_mutation m = make_frame_mutation(cr, cs);
			status = run_case(frame_case, &m);
			break;
		}
		case 1: {
			rng cr = {cs};
			built_frame b = {cs, cr.one_in(2), (int)cr.below(4), cr.next() & 0xffff};
			status = run_case(built_frame_case, &b);
			break;
		}
		case 2:
			status = run_case(trace_case, (void *)(unsigned long)cs, 8000);
			break;
		case 3:
			status = run_case(descriptor_case, (void *)(unsigned long)cs);
			break;
		case 4:
			status = run_case(ldt_cleared_case, (void *)(unsigned long)cs);
			break;
		case 5:
			status = run_case(vm86_case, (void *)(unsigned long)cs);
			break;
		default:
			status = run_case(entry_flags_case, (void *)(unsigned long)cs);
			break;
		}
		if (!judge(kinds[k].name, cs, i, status))
			failed++;
		if (i % 32 == 31 && !judge("fresh child after", cs, i, run_case(fresh_child, nullptr)))
			failed++;
	}
	return failed;
}

void test_fuzz()
{
	group("register state handed to the kernel, by seed and kind");
	long r = sc(__NR_mkdir, (long)"/regfuzz_proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/regfuzz_proc", (long)"proc", 0, 0), 0);
	r = sc(__NR_mkdir, (long)"/regfuzz_sys", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"sysfs", (long)"/regfuzz_sys", (long)"sysfs", 0, 0), 0);
	fp_page = page_before_hole();
	CHECK(fp_page != nullptr);
	capture_frames();
	CHECK(captured_at[0] && captured_at[1]);

	// A few cases of each kind first: caches the paths set up stay.
	for (int k = 0; k < (int)(sizeof(kinds) / sizeof(kinds[0])); k++)
		CHECK_EQ(run_kind(k, 77u + (u32)k, 4), 0);
	long slab_before = slab_bytes(), free_before = free_kb();
	CHECK(slab_before > 0 && free_before > 0);

	for (u32 seed : seeds)
		for (int k = 0; k < (int)(sizeof(kinds) / sizeof(kinds[0])); k++) {
			unsigned failed = run_kind(k, seed, kinds[k].count);
			uprintf("regfuzz: seed %x %s: %u cases, %u failed\n", seed, kinds[k].name, kinds[k].count, failed);
			CHECK_EQ(failed, 0);
		}
	uprintf("regfuzz: %lu cases, %lu exited, %lu by signal, %lu leaks\n", total.cases, total.exited,
		total.signalled, total.leaks);
	CHECK_EQ(total.leaks, 0);

	// No child left, and what the cases took came back but for the slack
	// of partly used slabs.
	int status;
	CHECK_EQ(sc(__NR_wait4, -1, (long)&status, WNOHANG_ | WALL_, 0), -ECHILD);
	long slab_after = slab_bytes(), free_after = free_kb();
	uprintf("regfuzz: slab bytes %ld then %ld, free kB %ld then %ld\n", slab_before, slab_after, free_before,
		free_after);
	CHECK(slab_after - slab_before <= 64 * 1024);
	CHECK(free_before - free_after <= 1024);
	CHECK_EQ(sc(__NR_umount2, (long)"/regfuzz_sys", 0), 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/regfuzz_proc", 0), 0);
}

} // namespace

int test_main(int, char **)
{
	test_fuzz();
	return 0;
}
