// Many short processes, each with memory of its own: run twice by the
// kernel, which compares its free pages and beancounter charges around the
// second run.
#include "runtime/ulib.h"
#include <kavix/mman.h>

#define PAGE 4096L

static int child_work(void *arg)
{
	long a = sc(__NR_mmap2, 0, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!is_addr(a))
		return 1;
	for (int i = 0; i < 8; i++)
		*(volatile int *)(a + i * PAGE) = i;
	// Half the time leave the mapping for exit to take down.
	if (((long)arg >> 2) & 1)
		sc(__NR_munmap, a, 8 * PAGE);
	*(volatile int *)arg = 0; // a copy-on-write fault on the parent's data
	return 0;
}

int test_main(int argc, char **argv)
{
	group("churn");
	static int data[16];
	int failed = 0;
	for (long i = 0; i < 1000; i++) {
		data[i & 15] = (int)i;
		if (run_child(child_work, (void *)(long)&data[i & 15]) != 0)
			failed++;
	}
	CHECK_EQ(failed, 0);
	long brk0 = sc(__NR_brk, 0);
	for (int i = 0; i < 200; i++) {
		sc(__NR_brk, brk0 + 64 * PAGE);
		*(volatile int *)(brk0 + 63 * PAGE) = i;
		sc(__NR_brk, brk0);
	}
	CHECK_EQ(sc(__NR_brk, 0), brk0);
	return 0;
}
