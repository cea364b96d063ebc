// The system-call entry: both paths (int $0x80 and the vDSO), empty and
// out-of-range numbers, all six argument registers, the registers the
// kernel must keep, bad user pointers, and the sysenter path's own check of
// the user stack that holds the sixth argument.
#include "runtime/ulib.h"
#include <kavix/mman.h>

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
		test_bad_pointers(paths[i]);
	}
	group("sysenter");
	test_sysenter_stack_check();
	return 0;
}
