// The time-stamp counter check of each CPU bring-up: the CPU bringing
// another up and the new CPU read their counters alternately under one lock
// for 20 ms, looking for a reading that went backwards across CPUs. Any such
// warp takes the counter away as a clock source.
#include <asm/tsc.h>
#include <asm/atomic.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <kavix/init.h>
#include <kavix/nmi.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <kavix/spinlock.h>

static atomic_t start_count;
static atomic_t stop_count;
static DEFINE_SPINLOCK(sync_lock);
static u64 last_tsc;
static u64 max_warp;
static int nr_warps;

// The number of CPUs that take part in one check.
constexpr int NR_SYNC_CPUS = 2;

// CPUID serialises: no reading is taken early by out-of-order execution.
static u64 get_cycles_sync(void)
{
	unsigned int eax, ebx, ecx, edx;
	cpuid(1, &eax, &ebx, &ecx, &edx);
	return read_tsc();
}

// Both CPUs at once: each reading is compared with the last one either CPU
// took, in the order the lock gave them.
KAPI void check_tsc_warp(void)
{
	u64 start = get_cycles_sync();
	u64 end = start + (u64)tsc_khz * 20ULL;
	u64 now = 0;

	for (unsigned long i = 0;; i++) {
		u64 prev;
		{
			SpinGuard guard(&sync_lock);
			prev = last_tsc;
			now = get_cycles_sync();
			last_tsc = now;
		}
		// Every 8th round: time up? A counter that does not count must not
		// keep us here either.
		if (!(i & 7)) {
			if (now > end || i > 100000000UL)
				break;
			cpu_relax();
			touch_nmi_watchdog();
		}
		if (unlikely(prev > now)) {
			SpinGuard guard(&sync_lock);
			if (prev - now > max_warp)
				max_warp = prev - now;
			nr_warps++;
		}
	}
}

KAPI void check_tsc_sync_source(int cpu)
{
	if (unsynchronized_tsc())
		return;

	printk(KERN_INFO "checking TSC synchronization [CPU#%d -> CPU#%d]:", smp_processor_id(), cpu);

	atomic_set(&stop_count, 0);
	while (atomic_read(&start_count) != NR_SYNC_CPUS - 1)
		cpu_relax();
	atomic_inc(&start_count);

	check_tsc_warp();

	while (atomic_read(&stop_count) != NR_SYNC_CPUS - 1)
		cpu_relax();
	atomic_set(&start_count, 0);

	if (nr_warps) {
		printk("\n");
		printk(KERN_WARNING "Measured %Ld cycles TSC warp between CPUs, turning off TSC clock.\n",
		       (long long)max_warp);
		mark_tsc_unstable("check_tsc_sync_source failed");
		nr_warps = 0;
		max_warp = 0;
		last_tsc = 0;
	} else {
		printk(" passed.\n");
	}

	// The wake-up stamp was taken on the old counter: restart it.
	current->ve_task_info.wakeup_cycles = 0;
	atomic_inc(&stop_count);
}

KAPI void check_tsc_sync_target(void)
{
	if (unsynchronized_tsc())
		return;

	atomic_inc(&start_count);
	while (atomic_read(&start_count) != NR_SYNC_CPUS)
		cpu_relax();

	check_tsc_warp();

	atomic_inc(&stop_count);
	while (atomic_read(&stop_count) != NR_SYNC_CPUS)
		cpu_relax();
}
