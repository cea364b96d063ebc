// The system-call entry: both paths (int $0x80 and the vDSO), empty and
// out-of-range numbers, all six argument registers, the registers the
// kernel must keep, bad user pointers, and the sysenter path's own check of
// the user stack that holds the sixth argument.
#include "runtime/ulib.h"
#include <kavix/mman.h>
#include <kavix/resource.h>

static const enum syscall_path paths[] = {SYSCALL_INT80, SYSCALL_VDSO};
static const char *const path_names[] = {"int80", "vdso"};

static void test_numbers(enum syscall_path p)
{
	// Every empty slot of 0-324 and some past it, the first number past the
	// table and negative numbers.
	static const long empty[] = {17,  31,  32,  35,  44,  53,  56,  58,  98,  112, 127, 130,  137, 167,    188,
				     189, 222, 223, 251, 273, 274, 275, 276, 285, 294, 317, 322,  325, 499,    506,
				     509, 514, 515, 518, 1000, -1, -100000};
	for (long nr : empty)
		CHECK_EQ(sc6_via(p, nr, 0, 0, 0, 0, 0, 0), -ENOSYS);
}

// mmap2 reads all six registers (its file offset, the sixth, overflows
// here); mremap's fifth argument is the address it moves to.
static void test_six_arguments(enum syscall_path p)
{
	const long rw = PROT_READ | PROT_WRITE, anon = MAP_PRIVATE | MAP_ANONYMOUS;
	long a = sc6_via(p, __NR_mmap2, 0x20000000, 2 * 4096, rw, anon | MAP_FIXED, -1, 0);
	CHECK_EQ(a, 0x20000000);
	*(volatile int *)a = 5;
	CHECK_EQ(sc6_via(p, __NR_mmap2, 0, 2 * 4096, rw, anon, -1, (long)0xffffffffUL), -EOVERFLOW);
	CHECK_EQ(sc6_via(p, __NR_mmap2, 0, 0, rw, anon, -1, 0), -EINVAL);          // length
	CHECK_EQ(sc6_via(p, __NR_mmap2, 0, 4096, rw, 0x20, -1, 0), -EINVAL);       // type
	long b = sc6_via(p, __NR_mremap, a, 2 * 4096, 2 * 4096, MREMAP_MAYMOVE | MREMAP_FIXED, 0x21000000, 0);
	CHECK_EQ(b, 0x21000000);
	CHECK_EQ(*(volatile int *)b, 5);
	CHECK_EQ(sc6_via(p, __NR_munmap, b, 2 * 4096, 0, 0, 0, 0), 0);
}

// ebx, esi, edi and ebp come back as they went in, whatever the path.
static void test_kept_registers(enum syscall_path p)
{
	long ebx = 0x11111111, esi = 0x22222222, edi = 0x33333333, ebp = 0x44444444;
	long result;
	long out_ebx, out_esi, out_edi, out_ebp;
	if (p == SYSCALL_VDSO) {
		__asm__ __volatile__("push %%ebp\n\t"
				     "movl %%ecx, %%ebp\n\t"
				     "call *vdso_entry\n\t"
				     "movl %%ebp, %%ecx\n\t"
				     "pop %%ebp"
				     : "=a"(result), "=b"(out_ebx), "=S"(out_esi), "=D"(out_edi), "=c"(out_ebp)
				     : "a"(17L), "b"(ebx), "S"(esi), "D"(edi), "c"(ebp)
				     : "edx", "memory");
	} else {
		__asm__ __volatile__("push %%ebp\n\t"
				     "movl %%ecx, %%ebp\n\t"
				     "int $0x80\n\t"
				     "movl %%ebp, %%ecx\n\t"
				     "pop %%ebp"
				     : "=a"(result), "=b"(out_ebx), "=S"(out_esi), "=D"(out_edi), "=c"(out_ebp)
				     : "a"(17L), "b"(ebx), "S"(esi), "D"(edi), "c"(ebp)
				     : "edx", "memory");
	}
	CHECK_EQ(result, -ENOSYS);
	CHECK_EQ(out_ebx, ebx);
	CHECK_EQ(out_esi, esi);
	CHECK_EQ(out_edi, edi);
	CHECK_EQ(out_ebp, ebp);
}

// ebp goes in and comes out through these (the asm cannot name it as an
// operand while it is the frame pointer).
[[gnu::used]] static volatile long ebp_in __asm__("syscalls_ebp_in"), ebp_out __asm__("syscalls_ebp_out");

// One byte written through the path with every register but eax set; gives
// the result, and whether the six others came back (the vDSO keeps ecx and
// edx itself, int $0x80 keeps them in the kernel).
static long write_keeping(enum syscall_path p, int fd, const char *byte, bool *kept)
{
	const long esi = 0x55555555, edi = 0x66666666;
	ebp_in = 0x77777777;
	long result, out_ebx, out_ecx, out_edx, out_esi, out_edi;
#define KEEPING_CALL(insn)                                                                                   \
	__asm__ __volatile__("push %%ebp\n\t"                                                                 \
			     "movl syscalls_ebp_in, %%ebp\n\t" insn "\n\t"                                      \
			     "movl %%ebp, syscalls_ebp_out\n\t"                                                  \
			     "pop %%ebp"                                                                        \
			     : "=a"(result), "=b"(out_ebx), "=c"(out_ecx), "=d"(out_edx), "=S"(out_esi), "=D"(out_edi) \
			     : "a"((long)__NR_write), "b"((long)fd), "c"(byte), "d"(1L), "S"(esi), "D"(edi)          \
			     : "memory")
	if (p == SYSCALL_VDSO)
		KEEPING_CALL("call *vdso_entry");
	else
		KEEPING_CALL("int $0x80");
#undef KEEPING_CALL
	*kept = out_ebx == fd && out_ecx == (long)byte && out_edx == 1 && out_esi == esi && out_edi == edi &&
		ebp_out == ebp_in;
	return result;
}

static long involuntary_switches(void)
{
	struct rusage ru;
	umemset(&ru, 0, sizeof(ru));
	sc(__NR_getrusage, RUSAGE_SELF, (long)&ru);
	return ru.ru_nivcsw;
}

// The real-time policy of the user ABI.
enum { SCHED_FIFO_ = 1 };

// A write that wakes the reader it feeds hands it the processor at the
// call's exit: through that switch and back the registers and the result
// are still the caller's. The child echoes each byte back, so every write
// finds it asleep in its read.
//
// The switch must be certain, not likely: a fair reader preempts a fair
// writer only once the writer's virtual time is a wake-up granularity
// ahead, and without a time-stamp counter that time moves only at the
// tick, so how many writes give way depends on where the ticks land. The
// reader is real-time on the writer's processor instead: a real-time
// task woken there preempts a fair one whatever its clock says, so each
// write gives way at its exit and each round's count moves.
static void test_kept_registers_preempted(enum syscall_path p)
{
	unsigned long allowed = 0;
	CHECK_EQ(sc(__NR_sched_getaffinity, 0, sizeof(allowed), (long)&allowed), (long)sizeof(allowed));
	unsigned long here = allowed & -allowed; // the child inherits it
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, sizeof(here), (long)&here), 0);
	int to_child[2], back[2];
	CHECK_EQ(sc(__NR_pipe, (long)to_child), 0);
	CHECK_EQ(sc(__NR_pipe, (long)back), 0);
	long pid = ufork();
	if (pid == 0) {
		char c;
		sc(__NR_close, to_child[1]);
		sc(__NR_close, back[0]);
		while (sc(__NR_read, to_child[0], (long)&c, 1) == 1)
			sc(__NR_write, back[1], (long)&c, 1);
		uexit(0);
	}
	sc(__NR_close, to_child[0]);
	sc(__NR_close, back[1]);
	int prio = 1;
	CHECK_EQ(sc(__NR_sched_setscheduler, pid, SCHED_FIFO_, (long)&prio), 0);
	const int rounds = 200;
	int kept = 0, written = 0, echoed = 0, gave_way = 0;
	for (int i = 0; i < rounds; i++) {
		char byte = (char)('a' + i % 26), c = 0;
		bool k = false;
		long before = involuntary_switches();
		written += write_keeping(p, to_child[1], &byte, &k) == 1;
		// Read before the echo, whose wait would be a voluntary switch.
		gave_way += involuntary_switches() > before;
		kept += k;
		echoed += sc(__NR_read, back[0], (long)&c, 1) == 1 && c == byte;
	}
	sc(__NR_close, to_child[1]);
	sc(__NR_close, back[0]);
	uwait(pid, nullptr);
	CHECK_EQ(sc(__NR_sched_setaffinity, 0, sizeof(allowed), (long)&allowed), 0);
	CHECK_EQ(written, rounds);
	CHECK_EQ(kept, rounds);
	CHECK_EQ(echoed, rounds);
	// Other wake-ups may add switches of their own, never take one away.
	CHECK_EQ(gave_way, rounds);
}

static void test_bad_pointers(enum syscall_path p)
{
	CHECK_EQ(sc6_via(p, __NR_write, 1, 0, 5, 0, 0, 0), -EFAULT);
	CHECK_EQ(sc6_via(p, __NR_write, 1, 0xc0000000L, 4, 0, 0, 0), -EFAULT);
	CHECK_EQ(sc6_via(p, __NR_write, 1, 0xbffffffeL, 4, 0, 0, 0), -EFAULT); // wraps past 3 GiB
	CHECK_EQ(sc6_via(p, __NR_write, 1, 0x00001000, 4, 0, 0, 0), -EFAULT);  // unmapped
	CHECK_EQ(sc6_via(p, __NR_write, 9, (long)"x", 1, 0, 0, 0), -EBADF);
	CHECK_EQ(sc6_via(p, __NR_set_thread_area, 0xc0001000L, 0, 0, 0, 0, 0), -EFAULT);
	CHECK_EQ(sc6_via(p, __NR_wait4, -1, 0xc0000000L, 0, 0, 0, 0), -ECHILD);
	CHECK_EQ(sc6_via(p, __NR_mincore, 0x20000000, 4096, 0xc0000000L, 0, 0, 0), -EFAULT);
}

// Enters through sysenter directly, leaving on the stack what the vDSO's
// return path pops (ebp, edx, ecx, the return address); sysexit returns to
// the stack pointer given in ebp.
static long raw_sysenter(long nr, long user_ebp)
{
	long result;
	__asm__ __volatile__("pushl $1f\n\t"
			     "pushl %%ecx\n\t"
			     "pushl %%edx\n\t"
			     "pushl %%ebp\n\t"
			     "testl %2, %2\n\t"
			     "movl %%esp, %%ebp\n\t"
			     "cmovnz %2, %%ebp\n\t"
			     "sysenter\n"
			     "1:"
			     : "=a"(result)
			     : "a"(nr), "r"(user_ebp)
			     : "ecx", "edx", "memory");
	return result;
}

// The kernel refuses a user stack pointer whose four bytes do not lie below
// 3 GiB, or that is not mapped, without touching it; the program then
// returns to that stack and dies there.
static int sysenter_bad_stack(void *ebp)
{
	raw_sysenter(17, (long)ebp);
	return 0;
}

static void test_sysenter_stack_check(void)
{
	// Only the sysenter image of the vDSO starts with pushes of ecx, edx
	// and ebp; the int $0x80 one has no sysenter to test.
	if (!vdso_entry || *(unsigned char *)vdso_entry != 0x51) {
		uprintf("sysenter not in use: stack checks skipped\n");
		return;
	}
	CHECK_EQ(raw_sysenter(17, 0), -ENOSYS);
	static const unsigned long bad[] = {0xbffffffdUL, 0xbfffffffUL, 0xfffffff0UL, 0x00002000UL};
	for (unsigned long ebp : bad) {
		int status = run_child(sysenter_bad_stack, (void *)ebp);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 11);
	}
}

int test_main(int argc, char **argv)
{
	CHECK(vdso_entry != 0);
	CHECK(vdso_base != 0 && vdso_entry == vdso_base + 0x400);
	for (unsigned i = 0; i < 2; i++) {
		group(path_names[i]);
		test_numbers(paths[i]);
		test_six_arguments(paths[i]);
		test_kept_registers(paths[i]);
		test_kept_registers_preempted(paths[i]);
		test_bad_pointers(paths[i]);
	}
	group("sysenter");
	test_sysenter_stack_check();
	return 0;
}
