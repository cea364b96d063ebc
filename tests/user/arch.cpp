// The processor state a program may define or own: TLS descriptors through
// set_thread_area and %gs, LDT entries through modify_ldt, port access
// through ioperm and iopl, the return to a 16-bit stack segment, and the FPU
// and SSE registers kept across task switches and fork.
#include "runtime/ulib.h"
#include <kavix/mman.h>
#include <asm/ldt.h>
#include <asm/siginfo.h>

static struct user_desc data_desc(unsigned entry, unsigned base, unsigned limit)
{
	struct user_desc d = {};
	d.entry_number = entry;
	d.base_addr = base;
	d.limit = limit;
	d.seg_32bit = 1;
	return d;
}

static unsigned read_gs_word(void)
{
	unsigned v;
	__asm__ __volatile__("movl %%gs:0, %0" : "=r"(v));
	return v;
}

static void test_tls(void)
{
	group("tls");
	static unsigned slot_data[3] = {0x1111, 0x2222, 0x3333};
	unsigned got[4];
	for (int i = 0; i < 3; i++) {
		struct user_desc d = data_desc(~0U, (unsigned)(long)&slot_data[i], 0xfff);
		CHECK_EQ(sc(__NR_set_thread_area, (long)&d), 0);
		got[i] = d.entry_number;
	}
	CHECK(got[0] == 6 && got[1] == 7 && got[2] == 8);
	struct user_desc d = data_desc(~0U, 0, 0xfff);
	CHECK_EQ(sc(__NR_set_thread_area, (long)&d), -ESRCH);
	d.entry_number = 9;
	CHECK_EQ(sc(__NR_set_thread_area, (long)&d), -EINVAL);
	d.entry_number = 5;
	CHECK_EQ(sc(__NR_get_thread_area, (long)&d), -EINVAL);
	// A 16-bit segment in a GDT slot would be a stack segment whose
	// return leaves the kernel's stack address in the high half of ESP.
	struct user_desc narrow = data_desc(7, 0, 0xffff);
	narrow.seg_32bit = 0;
	CHECK_EQ(sc(__NR_set_thread_area, (long)&narrow), -EINVAL);

	// The descriptor reads back as written.
	struct user_desc r = {};
	r.entry_number = 7;
	CHECK_EQ(sc(__NR_get_thread_area, (long)&r), 0);
	CHECK(r.base_addr == (unsigned)(long)&slot_data[1] && r.limit == 0xfff && r.seg_32bit == 1 &&
	      r.seg_not_present == 0 && r.contents == 0);

	// %gs through slot 8 reaches the data, and keeps doing so across system
	// calls and a fork (the child inherits the slots).
	__asm__ __volatile__("movl %0, %%gs" : : "r"(8 * 8 + 3));
	CHECK_EQ(read_gs_word(), 0x3333u);
	sc(17);
	sc(__NR_sched_yield);
	CHECK_EQ(read_gs_word(), 0x3333u);
	long pid = ufork();
	if (pid == 0)
		uexit(read_gs_word() == 0x3333u ? 0 : 1);
	int status = -1;
	uwait(pid, &status);
	CHECK_EQ(status, 0);
	// A child that points its slot 8 elsewhere sees its own data across
	// switches, and the parent, switched back in, its own.
	pid = ufork();
	if (pid == 0) {
		struct user_desc mine = data_desc(8, (unsigned)(long)&slot_data[0], 0xfff);
		if (sc(__NR_set_thread_area, (long)&mine) != 0)
			uexit(2);
		__asm__ __volatile__("movl %0, %%gs" : : "r"(8 * 8 + 3));
		for (int i = 0; i < 3; i++) {
			sc(__NR_sched_yield);
			if (read_gs_word() != 0x1111u)
				uexit(1);
		}
		uexit(0);
	}
	sc(__NR_sched_yield);
	CHECK_EQ(read_gs_word(), 0x3333u);
	status = -1;
	uwait(pid, &status);
	CHECK_EQ(status, 0);
	CHECK_EQ(read_gs_word(), 0x3333u);
	// Clearing a slot with the empty record.
	struct user_desc empty = {};
	empty.entry_number = 6;
	empty.read_exec_only = 1;
	empty.seg_not_present = 1;
	CHECK_EQ(sc(__NR_set_thread_area, (long)&empty), 0);
	empty.entry_number = 6;
	CHECK_EQ(sc(__NR_get_thread_area, (long)&empty), 0);
	CHECK(empty.base_addr == 0 && empty.limit == 0 && empty.seg_not_present == 1);
	__asm__ __volatile__("movl %0, %%gs" : : "r"(0));
}

static void test_ldt(void)
{
	group("ldt");
	static unsigned ldt_data = 0xabcd;
	struct user_desc d = data_desc(1, (unsigned)(long)&ldt_data, 0xfff);
	d.useable = 1;
	CHECK_EQ(sc(__NR_modify_ldt, 0x11, (long)&d, sizeof(d)), 0);
	unsigned v;
	__asm__ __volatile__("movl %1, %%fs; movl %%fs:0, %0; movl %2, %%fs" : "=&r"(v) : "r"(1 * 8 + 7), "r"(0));
	CHECK_EQ(v, 0xabcdu);

	// Reads give the table (two 8-byte entries so far, in 512-entry steps),
	// zero-filled to the count asked, at most 64 KB.
	static unsigned char buf[70000];
	umemset(buf, 0x55, sizeof(buf));
	CHECK_EQ(sc(__NR_modify_ldt, 0, (long)buf, 100000), 65536);
	CHECK(((unsigned *)buf)[3] & (1u << 20)); // the useable bit, kept in new mode
	CHECK(buf[16] == 0 && buf[65535] == 0 && buf[65536] == 0x55);
	CHECK_EQ(sc(__NR_modify_ldt, 2, (long)buf, 100), 40);

	// Old mode clears the useable bit and refuses code segments.
	d.entry_number = 2;
	CHECK_EQ(sc(__NR_modify_ldt, 1, (long)&d, sizeof(d)), 0);
	sc(__NR_modify_ldt, 0, (long)buf, 24);
	CHECK(!(((unsigned *)buf)[5] & (1u << 20)));
	d.contents = MODIFY_LDT_CONTENTS_CODE;
	CHECK_EQ(sc(__NR_modify_ldt, 1, (long)&d, sizeof(d)), -EINVAL);
	CHECK_EQ(sc(__NR_modify_ldt, 0x11, (long)&d, sizeof(d)), -EINVAL);
	d.seg_not_present = 1;
	CHECK_EQ(sc(__NR_modify_ldt, 0x11, (long)&d, sizeof(d)), 0);

	// The last entry grows the table to 8192; one more is refused.
	d = data_desc(8191, 0, 0xfff);
	CHECK_EQ(sc(__NR_modify_ldt, 0x11, (long)&d, sizeof(d)), 0);
	CHECK_EQ(sc(__NR_modify_ldt, 0, (long)buf, 65536), 65536);
	d.entry_number = 8192;
	CHECK_EQ(sc(__NR_modify_ldt, 0x11, (long)&d, sizeof(d)), -EINVAL);
	CHECK_EQ(sc(__NR_modify_ldt, 0x11, (long)&d, 15), -EINVAL);
	CHECK_EQ(sc(__NR_modify_ldt, 0x11, 0xc0000000L, sizeof(d)), -EFAULT);
	CHECK_EQ(sc(__NR_modify_ldt, 7, (long)buf, 16), -ENOSYS);

	// A forked child has a copy of the table.
	long pid = ufork();
	if (pid == 0) {
		unsigned w;
		__asm__ __volatile__("movl %1, %%fs; movl %%fs:0, %0; movl %2, %%fs" : "=&r"(w) : "r"(1 * 8 + 7), "r"(0));
		uexit(w == 0xabcd ? 0 : 1);
	}
	int status = -1;
	uwait(pid, &status);
	CHECK_EQ(status, 0);
}

// A thread running on another CPU sees each entry its sibling adds, also
// when the addition grew (and so replaced) the table: that CPU reloads it
// before the old one goes. Skipped (77) on one CPU.
static const unsigned ldt_grow_entries[] = {5, 600, 1500}; // 0 -> 512 -> 1024 -> 1536 entries
static unsigned ldt_marks[3] = {0x5a5a0001, 0x5a5a0002, 0x5a5a0003};
static volatile unsigned ldt_stage, ldt_seen[3];
static volatile int ldt_ready;

static void sleep_1ms(void)
{
	struct {
		long sec, nsec;
	} ts = {0, 1000000};
	sc(__NR_nanosleep, (long)&ts, 0);
}

static int ldt_reader(void *)
{
	unsigned long cpu1 = 2;
	if (sc(__NR_sched_setaffinity, 0, sizeof(cpu1), (long)&cpu1))
		return 1;
	ldt_ready = 1;
	for (unsigned k = 0; k < 3; k++) {
		// Stays in user mode on its CPU while the sibling changes the
		// table: only the cross-CPU reload can give it the new one.
		while (ldt_stage <= k)
			ucpu_relax();
		unsigned v;
		__asm__ __volatile__("movl %1, %%fs; movl %%fs:0, %0; movl %2, %%fs"
				     : "=&r"(v)
				     : "r"(ldt_grow_entries[k] * 8 + 7), "r"(0));
		ldt_seen[k] = v;
	}
	return 0;
}

static int ldt_grow_on_other_cpu(void *)
{
	unsigned long cpu0 = 1;
	if (sc(__NR_sched_setaffinity, 0, sizeof(cpu0), (long)&cpu0))
		return 2;
	unsigned long cpu1 = 2;
	if (sc(__NR_sched_setaffinity, 0, sizeof(cpu1), (long)&cpu1))
		return 77;
	sc(__NR_sched_setaffinity, 0, sizeof(cpu0), (long)&cpu0);
	static struct uthread t;
	if (uthread_start(&t, ldt_reader, nullptr))
		return 3;
	for (int i = 0; i < 5000 && !ldt_ready; i++)
		sleep_1ms();
	for (unsigned k = 0; k < 3; k++) {
		struct user_desc d = data_desc(ldt_grow_entries[k], (unsigned)(long)&ldt_marks[k], 0xfff);
		if (sc(__NR_modify_ldt, 0x11, (long)&d, sizeof(d)))
			return 4;
		ldt_stage = k + 1;
		for (int i = 0; i < 5000 && !ldt_seen[k]; i++)
			sleep_1ms();
	}
	uthread_join(&t);
	for (unsigned k = 0; k < 3; k++)
		if (ldt_seen[k] != ldt_marks[k])
			return 10 + (int)k;
	return 0;
}

static void test_ldt_other_cpu(void)
{
	group("ldt on another cpu");
	int status = run_child(ldt_grow_on_other_cpu, nullptr);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
		uprintf("  one CPU: skipped\n");
		return;
	}
	if (status)
		uprintf("  status %x\n", status);
	CHECK_EQ(status, 0);
}

// ---- the return to a 16-bit stack segment ---------------------------------------------

// A 16-bit stack segment with the stack's own base: iret restores only the
// low half of ESP, so the kernel returns through its espfix segment, which
// leaves the user's own high half there.
static void test_espfix(void)
{
	group("espfix");
	unsigned long sp;
	__asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
	struct user_desc d = data_desc(3, (unsigned)(sp & 0xffff0000UL), 0xffff);
	d.seg_32bit = 0;
	CHECK_EQ(sc(__NR_modify_ldt, 0x11, (long)&d, sizeof(d)), 0);
	unsigned long before, after;
	long result;
	__asm__ __volatile__("movl %%esp, %[before]\n\t"
			     "movw %%ss, %%bx\n\t"
			     "movw %[sel], %%ss\n\t"
			     "movl $17, %%eax\n\t"
			     "int $0x80\n\t"
			     "movl %%esp, %[after]\n\t"
			     "movw %%bx, %%ss"
			     : [before] "=&r"(before), [after] "=&r"(after), "=&a"(result)
			     : [sel] "r"((unsigned short)(3 * 8 + 7))
			     : "ebx", "memory");
	CHECK_EQ(result, -ENOSYS);
	CHECK_EQ(after, before);
}

// ---- ports --------------------------------------------------------------------------

static int port_read(void *port)
{
	unsigned char v;
	__asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"((unsigned short)(long)port));
	return v == 0x100 ? 1 : 0;
}

static int unprivileged_ports(void *)
{
	if (drop_capability(17))
		return 10;
	if (sc(__NR_ioperm, 0x80, 1, 1) != -EPERM)
		return 1;
	if (sc(__NR_ioperm, 0x80, 1, 0) != 0) // giving up needs no privilege
		return 2;
	if (sc(__NR_iopl, 3) != -EPERM)
		return 3;
	return 0;
}

static void pin_to(int cpu)
{
	unsigned long one = 1UL << cpu;
	(void)sc(__NR_sched_setaffinity, 0, 4, (long)&one);
}

// Loads a copy of a grant into every processor's bitmap, revokes on the
// first and reads on the last: reaching the end means a processor still
// trusted the copy it loaded before.
static int revoked_everywhere(void *)
{
	unsigned long online = 0;
	if (sc(__NR_sched_getaffinity, 0, 4, (long)&online) != 4 || !online)
		return 20;
	if (sc(__NR_ioperm, 0x80, 1, 1) != 0)
		return 21;
	int first = -1, last = 0;
	for (int cpu = 0; cpu < 32; cpu++) {
		if (!(online & (1UL << cpu)))
			continue;
		pin_to(cpu);
		(void)port_read((void *)0x80L);
		if (first < 0)
			first = cpu;
		last = cpu;
	}
	pin_to(first);
	if (sc(__NR_ioperm, 0x80, 1, 0) != 0)
		return 22;
	pin_to(last);
	(void)port_read((void *)0x80L);
	return 0;
}

// A grant of one port on the given processor leaves every other port
// closed there, however far from it: reaching the end means the copy
// loaded into that processor's bitmap let a port through.
static int far_port_closed(void *cpu)
{
	pin_to((int)(long)cpu);
	if (sc(__NR_ioperm, 0x80, 1, 1) != 0)
		return 30;
	(void)port_read((void *)0x80L);
	(void)port_read((void *)0x1000L);
	return 0;
}

static void test_ports(void)
{
	group("ports");
	int status = run_child(port_read, (void *)0x80L);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 11);
	CHECK_EQ(sc(__NR_ioperm, 0x80, 1, 1), 0);
	CHECK_EQ(port_read((void *)0x80L), 0);
	// The grant is inherited at fork; other ports stay closed.
	CHECK_EQ(run_child(port_read, (void *)0x80L), 0);
	status = run_child(port_read, (void *)0x81L);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 11);
	CHECK_EQ(sc(__NR_ioperm, 0x80, 1, 0), 0);
	status = run_child(port_read, (void *)0x80L);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 11);
	status = run_child(revoked_everywhere, nullptr);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 11);
	unsigned long online = 0;
	CHECK_EQ(sc(__NR_sched_getaffinity, 0, 4, (long)&online), 4);
	for (int cpu = 0; cpu < 32; cpu++) {
		if (!(online & (1UL << cpu)))
			continue;
		status = run_child(far_port_closed, (void *)(long)cpu);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 11);
	}

	CHECK_EQ(sc(__NR_ioperm, 0, 0, 0), -EINVAL);
	CHECK_EQ(sc(__NR_ioperm, 65535, 2, 1), -EINVAL);
	CHECK_EQ(sc(__NR_ioperm, 0x3f8, 8, 1), 0);
	CHECK_EQ(run_child(unprivileged_ports, nullptr), 0);

	CHECK_EQ(sc(__NR_iopl, 4), -EINVAL);
	CHECK_EQ(sc(__NR_iopl, 3), 0);
	CHECK_EQ(port_read((void *)0x81L), 0);
	CHECK_EQ(sc(__NR_iopl, 0), 0);
	status = run_child(port_read, (void *)0x81L);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 11);
}

// ---- FPU and SSE ----------------------------------------------------------------------

static unsigned short fpu_cw(void)
{
	unsigned short cw;
	__asm__ __volatile__("fnstcw %0" : "=m"(cw));
	return cw;
}

static unsigned mxcsr(void)
{
	unsigned v;
	__asm__ __volatile__("stmxcsr %0" : "=m"(v));
	return v;
}

// SSE2 as the processor reports it (CPUID exists on every processor that
// has it).
static bool has_sse2(void)
{
	unsigned long before, after;
	__asm__ __volatile__("pushfl; popl %0; movl %0, %1; xorl $0x200000, %1; pushl %1; popfl; pushfl; popl %1; "
			     "pushl %0; popfl"
			     : "=&r"(before), "=&r"(after));
	if (!((before ^ after) & 0x200000))
		return false;
	unsigned a = 1, b, c, d;
	__asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
	return (d >> 26) & 1;
}
static bool sse;

// Loads a marker into the x87 stack, xmm1 and the control registers.
static void load_marker(unsigned value)
{
	unsigned short cw = (unsigned short)(0x37f & ~0x0c00) | 0x0400; // round down
	unsigned long long q = 0x0101010101010101ULL * (value & 0xff);
	unsigned m = 0x1f80 | 0x6000; // round toward zero
	__asm__ __volatile__("fninit\n\t"
			     "fldcw %0\n\t"
			     "fildl %1"
			     :
			     : "m"(cw), "m"(value)
			     : "memory");
	if (sse)
		__asm__ __volatile__("movq %0, %%xmm1\n\t"
				     "ldmxcsr %1"
				     :
				     : "m"(q), "m"(m)
				     : "memory");
}

static bool check_marker(unsigned value)
{
	unsigned st0;
	unsigned long long q = 0x0101010101010101ULL * (value & 0xff);
	unsigned short cw = fpu_cw();
	unsigned m = 0x6000;
	__asm__ __volatile__("fistl %0" : "=m"(st0));
	if (sse) {
		m = mxcsr();
		__asm__ __volatile__("movq %%xmm1, %0" : "=m"(q));
	}
	return st0 == value && q == 0x0101010101010101ULL * (value & 0xff) && (cw & 0x0c00) == 0x0400 &&
	       (m & 0x6000) == 0x6000;
}

static int fpu_child(void *arg)
{
	// The child starts with the parent's registers, then owns its own.
	if (!check_marker(0x55))
		return 1;
	load_marker((unsigned)(long)arg);
	for (int i = 0; i < 20; i++)
		sc(__NR_sched_yield);
	return check_marker((unsigned)(long)arg) ? 0 : 2;
}

static void test_fpu(void)
{
	group("fpu");
	// A program's first FPU use finds the initial state.
	sse = has_sse2();
	CHECK_EQ(fpu_cw(), 0x37f);
	if (sse)
		CHECK_EQ(mxcsr(), 0x1f80u);
	else
		uprintf("no SSE2: x87 state only\n");

	load_marker(0x55);
	long pids[3];
	for (int i = 0; i < 3; i++) {
		pids[i] = ufork();
		if (pids[i] == 0)
			uexit(fpu_child((void *)(long)(0x10 + i)));
	}
	for (int i = 0; i < 20; i++)
		sc(__NR_sched_yield);
	for (int i = 0; i < 3; i++) {
		int status = -1;
		CHECK_EQ(uwait(pids[i], &status), pids[i]);
		CHECK_EQ(status, 0);
	}
	CHECK(check_marker(0x55));
}

// A status word loaded with exceptions pending: the next waiting
// instruction ends the program with SIGFPE when any is unmasked (several
// at once too), and finds nothing to report when none is; either way it
// does not trap on the same wait forever.
struct pending_fpu {
	unsigned short swd, cwd;
	int status; // the child's wait status
};

static int wait_on_pending(void *arg)
{
	const struct pending_fpu *c = (const struct pending_fpu *)arg;
	unsigned env[7] = {c->cwd, c->swd, 0xffff, 0, 0, 0, 0};
	__asm__ __volatile__("fldenv %0; fwait" : : "m"(env));
	sc(__NR_sched_yield);
	__asm__ __volatile__("fwait");
	return 0;
}

static void test_pending_fpu_exceptions(void)
{
	group("pending fpu exceptions");
	static const struct pending_fpu cases[] = {
		{0x0084, 0x037b, 8},    // divide by zero, unmasked
		{0x0085, 0x037a, 8},    // invalid operation and divide by zero
		{0x00bf, 0x0340, 8},    // all six
		{0x0080, 0x037f, 0},    // the summary bit alone
		{0x0085, 0x037f, 0},    // both masked
	};
	for (const auto &c : cases) {
		long pid = spawn_child(wait_on_pending, (void *)&c);
		int status = -1;
		long r = -1;
		for (int i = 0; i < 2000 && r != pid; i++) {
			r = sc(__NR_wait4, pid, (long)&status, 1 /* WNOHANG */, 0);
			if (r != pid)
				usleep_ms(1);
		}
		if (r != pid) {
			sc(__NR_kill, pid, 9);
			uwait(pid, &status);
			uprintf("  swd %x cwd %x: still waiting\n", c.swd, c.cwd);
		}
		CHECK_EQ(status, c.status);
	}
}

// ---- flags a program takes into a call -------------------------------------------------

// A program may set NT itself (popf); sysenter keeps it, so the kernel runs
// the call with it. A signal handled on the way back (an iret return, not
// sysexit) must run, and the call give its result, as through int $0x80.
static volatile int nt_handled;
static void count_signal(int) { nt_handled = nt_handled + 1; }

static long call_with_nt(bool vdso, long nr, long a, long b)
{
	long ret;
	unsigned long nt = 0x4202;
	if (vdso)
		__asm__ __volatile__("pushfl; pushl %%esi; popfl; call *%%edi; popfl"
				     : "=a"(ret)
				     : "a"(nr), "b"(a), "c"(b), "S"(nt), "D"(vdso_entry)
				     : "memory", "cc", "edx");
	else
		__asm__ __volatile__("pushfl; pushl %%esi; popfl; int $0x80; popfl"
				     : "=a"(ret)
				     : "a"(nr), "b"(a), "c"(b), "S"(nt)
				     : "memory", "cc", "edx");
	return ret;
}

static int nt_calls(void *vdso)
{
	struct {
		void (*h)(int);
		unsigned long flags;
		void *restorer;
		unsigned long mask[2];
	} sa = {count_signal, 0, nullptr, {0, 0}};
	sc(__NR_rt_sigaction, SIGUSR1, (long)&sa, 0, 8);
	long me = sc(__NR_getpid);
	if (call_with_nt(vdso, __NR_getpid, 0, 0) != me)
		return 1;
	if (call_with_nt(vdso, __NR_kill, me, SIGUSR1) != 0)
		return 2;
	return nt_handled == 1 ? 0 : 3;
}

static void test_nt_into_calls(void)
{
	group("nt into calls");
	CHECK_EQ(run_child(nt_calls, (void *)0), 0);
	if (vdso_entry)
		CHECK_EQ(run_child(nt_calls, (void *)1), 0);
	else
		uprintf("  no vDSO: int $0x80 only\n");
}

int test_main(int argc, char **argv)
{
	test_nt_into_calls();
	test_fpu();
	test_pending_fpu_exceptions();
	test_tls();
	test_ldt_other_cpu();
	test_ldt();
	test_espfix();
	test_ports();
	return 0;
}
