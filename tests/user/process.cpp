// Processes from user mode: fork and copy-on-write isolation, vfork, a
// thread sharing the address space, waitid's record of an exit, and faults
// of every kind ending the program with the right signal while the kernel
// carries on.
#include "runtime/ulib.h"
#include <kavix/mman.h>
#include <asm/ldt.h>
#include <asm/siginfo.h>

#define PAGE 4096L
static const long RW = PROT_READ | PROT_WRITE, ANON = MAP_PRIVATE | MAP_ANONYMOUS;
static long mmap_(long addr, long len, long prot, long flags) { return sc(__NR_mmap2, addr, len, prot, flags, -1, 0); }

static int shared_global = 1;
static volatile int thread_mark;

static int set_mark(void *arg)
{
	*(volatile int *)arg = 8;
	return 3;
}

static void test_fork_cow(void)
{
	group("fork");
	long a = mmap_(0, 2 * PAGE, RW, ANON);
	*(int *)a = 10;
	*(int *)(a + PAGE) = 20;
	shared_global = 30;
	long pid = ufork();
	if (pid == 0) {
		// The child sees the parent's memory and gets its own copy on
		// its first write.
		int ok = *(int *)a == 10 && *(int *)(a + PAGE) == 20 && shared_global == 30;
		*(int *)a = 11;
		shared_global = 31;
		uexit(ok && *(int *)a == 11 ? 0 : 1);
	}
	CHECK(pid > 0);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(*(int *)a, 10);
	CHECK_EQ(shared_global, 30);
	// Neither side writes: the pages stay shared and read the same.
	CHECK_EQ(*(int *)(a + PAGE), 20);

	// A child's exit code and a signal that ends it reach wait.
	pid = ufork();
	if (pid == 0)
		uexit(42);
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 42);
	CHECK_EQ(uwait(-1, &status), -ECHILD);

	// vfork: the child runs in the parent's memory until it exits.
	static volatile int vfork_mark;
	vfork_mark = 0;
	pid = uvfork();
	if (pid == 0) {
		vfork_mark = 5;
		uexit(0);
	}
	CHECK(pid > 0);
	CHECK_EQ(vfork_mark, 5);
	CHECK_EQ(uwait(pid, &status), pid);

	// A thread of the same memory (clone with CLONE_VM and its own stack).
	long stack = mmap_(0, 4 * PAGE, RW, ANON);
	thread_mark = 0;
	long tid = uclone(0x100 /* CLONE_VM */ | 17 /* SIGCHLD */, (void *)(stack + 4 * PAGE), set_mark,
			  (void *)&thread_mark);
	CHECK(tid > 0);
	CHECK_EQ(uwait(tid, &status), tid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 3);
	CHECK_EQ(thread_mark, 8);
	// A child of its own mount namespace may not share our root and
	// directory: they would move into its namespace with it.
	CHECK_EQ(uclone(0x20000 /* CLONE_NEWNS */ | 0x200 /* CLONE_FS */ | 17, (void *)(stack + 4 * PAGE), set_mark,
			(void *)&thread_mark),
		 -EINVAL);
	sc(__NR_munmap, stack, 4 * PAGE);
	sc(__NR_munmap, a, 2 * PAGE);
}

// ---- waitid ----------------------------------------------------------------------

// Exits 7 as the user its argument names.
static int exit_seven_as(void *uid)
{
	if ((long)uid && sc(__NR_setresuid32, (long)uid, (long)uid, (long)uid))
		return 1;
	return 7;
}

// The record lands in a buffer full of old bytes: every field of it must
// be written whole, the child's user among them.
static void test_waitid_record(void)
{
	group("waitid record");
	static const long uids[] = {0, 1000, 70000};
	for (long uid : uids) {
		long pid = spawn_child(exit_seven_as, (void *)uid);
		CHECK(pid > 0);
		siginfo_t si;
		umemset(&si, 0xa5, sizeof(si));
		CHECK_EQ(sc(__NR_waitid, 1 /* P_PID */, pid, (long)&si, 4 /* WEXITED */, 0), 0);
		CHECK_EQ(si.si_signo, SIGCHLD);
		CHECK_EQ(si.si_code, 1 /* CLD_EXITED */);
		CHECK_EQ(si._sifields._sigchld._pid, pid);
		CHECK_EQ(si._sifields._sigchld._uid, uid);
		CHECK_EQ(si._sifields._sigchld._status, 7);
	}
}

// ---- faults -----------------------------------------------------------------------

static int null_read(void *)
{
	return *(volatile int *)0;
}
static int write_to_code(void *)
{
	*(volatile int *)(void *)&test_main = 0;
	return 0;
}
static int jump_to_kernel(void *)
{
	((void (*)(void))0xc0100000)();
	return 0;
}
static int jump_to_nowhere(void *)
{
	((void (*)(void))0x0bad0000)();
	return 0;
}
static int undefined_instruction(void *)
{
	__asm__ __volatile__("ud2");
	return 0;
}
static int privileged_instruction(void *)
{
	__asm__ __volatile__("hlt");
	return 0;
}
static int cli_instruction(void *)
{
	__asm__ __volatile__("cli");
	return 0;
}
static int divide_by_zero(void *arg)
{
	volatile int zero = (int)(long)arg;
	return 10 / zero;
}
static int breakpoint(void *)
{
	__asm__ __volatile__("int3");
	return 0;
}
static int kernel_data_segment(void *)
{
	__asm__ __volatile__("movl $0x68, %%eax; movl %%eax, %%ds" ::: "eax");
	return 0;
}
static int random_selector(void *)
{
	__asm__ __volatile__("movl $0x1234, %%eax; movl %%eax, %%es" ::: "eax");
	return 0;
}
// A data segment defined not present: loading it raises "segment not
// present", which is a bus error.
static int not_present_segment(void *)
{
	struct user_desc d = {};
	d.entry_number = 0;
	d.limit = 0xfffff;
	d.seg_32bit = 1;
	d.limit_in_pages = 1;
	d.seg_not_present = 1;
	if (sc(__NR_modify_ldt, 0x11, (long)&d, sizeof(d)))
		return 50;
	__asm__ __volatile__("movl $7, %%eax; movl %%eax, %%fs" ::: "eax");
	return 0;
}
// The kernel's own memory is out of reach from user mode.
static int read_kernel(void *)
{
	return *(volatile int *)0xc0001000;
}

struct fault_case {
	const char *name;
	int (*fn)(void *);
	int signal;
};

static const struct fault_case faults[] = {
	{"null read", null_read, 11},
	{"write to code", write_to_code, 11},
	{"jump to kernel", jump_to_kernel, 11},
	{"jump to nowhere", jump_to_nowhere, 11},
	{"read kernel", read_kernel, 11},
	{"ud2", undefined_instruction, 4},
	{"hlt", privileged_instruction, 11},
	{"cli", cli_instruction, 11},
	{"divide by zero", divide_by_zero, 8},
	{"int3", breakpoint, 5},
	{"kernel data segment", kernel_data_segment, 11},
	{"random selector", random_selector, 11},
	{"segment not present", not_present_segment, 7},
};

static void test_faults(void)
{
	group("faults");
	for (const struct fault_case &f : faults) {
		int status = run_child(f.fn, nullptr);
		if (!(WIFSIGNALED(status) && WTERMSIG(status) == f.signal))
			uprintf("  %s: status %x\n", f.name, status);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == f.signal);
	}
}

int test_main(int argc, char **argv)
{
	test_fork_cow();
	test_waitid_record();
	test_faults();
	return 0;
}
