// Costs between processors in guest time, from the init thread on CPU 0: a
// function call on another CPU waited for (IPI there, answer back), a TLB
// shootdown of one page to one and to seven other CPUs, and the wake-up of
// a thread bound to another CPU, timed as a round trip of two wake-ups.
#include <kavix/bench.h>
#include <kavix/completion.h>
#include <kavix/cpumask.h>
#include <kavix/err.h>
#include <kavix/kthread.h>
#include <kavix/mm_types.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <asm/paravirt.h>
#include <asm/tlbflush.h>

namespace {

void nothing(void *) {}

DECLARE_COMPLETION(ping);
DECLARE_COMPLETION(pong);

int ponger(void *arg)
{
	unsigned long rounds = (unsigned long)arg;
	for (unsigned long i = 0; i < rounds; i++) {
		wait_for_completion(&ping);
		complete(&pong);
	}
	return 0;
}

void bench_shootdown(int others, unsigned long rounds)
{
	cpumask_t mask = CPU_MASK_NONE;
	int cpu, n = 0;
	for_each_online_cpu(cpu) {
		if (cpu != (int)smp_processor_id() && n < others) {
			cpu_set(cpu, mask);
			n++;
		}
	}
	if (n < others) {
		printk(KERN_INFO "bench smp: %d other CPUs needed for the shootdown, %d online\n", others, n);
		return;
	}
	// A kernel page: the receivers borrow other address spaces, so they
	// only answer; the protocol's cost is what is measured.
	unsigned long va = (unsigned long)&ping;
	u64 t0 = bench_cycles();
	for (unsigned long i = 0; i < rounds; i++)
		pv_mmu_ops.flush_tlb_others(&mask, &init_mm, va);
	const char *what = others == 1 ? "tlb shootdown to 1 CPU" : "tlb shootdown to 7 CPUs";
	bench_report("smp", what, rounds, bench_cycles() - t0);
}

} // namespace

KBENCH_THREADS(smp)
{
	if (num_online_cpus() < 2) {
		printk(KERN_INFO "bench smp: needs two CPUs\n");
		return;
	}
	cpumask_t saved = current->cpus_allowed;
	set_cpus_allowed(current, cpumask_of_cpu(0));
	int other = next_cpu(0, cpu_online_map);
	const unsigned long rounds = 2000;

	u64 t0 = bench_cycles();
	for (unsigned long i = 0; i < rounds; i++)
		(void)smp_call_function_single(other, nothing, nullptr, 0, 1);
	bench_report("smp", "call function round trip", rounds, bench_cycles() - t0);

	bench_shootdown(1, rounds);
	bench_shootdown(7, rounds);

	struct task_struct *k = kthread_create(ponger, (void *)rounds, "ponger");
	if (!IS_ERR(k)) {
		kthread_bind(k, other);
		wake_up_process(k);
		t0 = bench_cycles();
		for (unsigned long i = 0; i < rounds; i++) {
			complete(&ping);
			wait_for_completion(&pong);
		}
		bench_report("smp", "remote wake-up round trip", rounds, bench_cycles() - t0);
	}
	set_cpus_allowed(current, saved);
}
