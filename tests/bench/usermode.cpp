// User-mode costs, measured by user programs of their own (tests/user/
// bench_*.cpp) that print their figures in the benchmarks' format: each is
// started as a process from the init thread and given the counter rate.
#include <kavix/bench.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <asm/vmi.h>
#include <asm/paravirt.h>
#include <kavix/string.h>
#include "../selftest/user_loader.h"

namespace {

const char *bench_image, *bench_suite;
DECLARE_COMPLETION(bench_done);

int start_bench(void *)
{
	const struct user_image *img = ul_find(bench_image);
	char khz[32];
	// One instruction is one nanosecond under -icount shift=0.
	snprintf(khz, sizeof(khz), bench_suite ? "%u,%s" : "%u", cpu_khz ? cpu_khz : 1000000, bench_suite);
	// The figures go to standard output: the console, as for the user
	// self-test programs.
	if (!ul_console_fds())
		printk(KERN_ERR "bench: %s: no console descriptors\n", bench_image);
	else if (img)
		ul_exec(img, khz);
	return 1;
}

int bench_parent(void *)
{
	ut_default_sigchld();
	long pid = ut_spawn(start_bench, nullptr, SIGCHLD);
	if (pid > 0)
		sys_wait4(pid, nullptr, 0, nullptr);
	complete(&bench_done);
	return 0;
}

// The init thread sleeps while the program runs: a thread spinning in
// yield would take turns with it and be counted in its figures.
void run_bench_program(const char *image, const char *suite = nullptr)
{
	int threads = nr_threads;
	bench_image = image;
	bench_suite = suite;
	INIT_COMPLETION(bench_done);
	if (kernel_thread(bench_parent, nullptr, SIGCHLD) > 0)
		wait_for_completion(&bench_done);
	while (nr_threads != threads)
		yield();
}

} // namespace

KBENCH_THREADS(usermode)
{
	run_bench_program("bench_usermode");
	run_bench_program("bench_brk", "usermode");
}

// The same program on a VMI ROM: its interrupt-flag, iret and sysexit
// sites are calls and jumps into the ROM.
KBENCH_THREADS(vmi)
{
	if (!vmi_rom) {
		printk(KERN_ERR "bench vmi: no VMI ROM\n");
		return;
	}
	run_bench_program("bench_usermode", "vmi");
}

// The same program in a quelvo guest: system calls go straight to the
// guest's gate, faults and interrupts through the host.
KBENCH_THREADS(quelvo)
{
	if (strcmp(pv_info.name, "quelvo")) {
		printk(KERN_ERR "bench quelvo: not a quelvo guest\n");
		return;
	}
	run_bench_program("bench_usermode", "quelvo");
}

// A signal sent to oneself and handled, and a block and unblock of the mask.
KBENCH_THREADS(signals)
{
	run_bench_program("bench_signals");
}

// Running programs and moving file data: the program execs itself, so it
// goes to /bin first.
KBENCH_THREADS(exec)
{
	const struct user_image *img = ul_find("bench_exec");
	if (img && ul_install(img))
		run_bench_program("bench_exec");
}

// Its pipe figures on a machine of four processors, where a woken partner
// may run on another one.
KBENCH_THREADS(exec4)
{
	const struct user_image *img = ul_find("bench_exec");
	if (img && ul_install(img))
		run_bench_program("bench_exec", "exec4");
}

// Local sockets: round trips over stream and datagram pairs, and a
// descriptor passed and received.
KBENCH_THREADS(net)
{
	run_bench_program("bench_net");
}

// IPv4 sockets on lo: UDP round trips of 1 byte and of the largest
// datagram, and a raw ICMP echo the kernel answers.
KBENCH_THREADS(inet)
{
	run_bench_program("bench_inet");
}

// System V and POSIX IPC: semop, message round trips and attaching a
// segment.
KBENCH_THREADS(ipc)
{
	run_bench_program("bench_ipc");
}
