// The jiffies job while the CPU that holds it cannot tick: that CPU sits in
// the serial console's transmitter wait with interrupts off, on a second
// line that never drains (the boot test gives the machine one), while
// another CPU keeps comparing jiffies with the monotonic clock. A console
// write there spins for up to 10 ms a character; jiffies must not wait for
// it.
#include <kavix/selftest.h>
#include <kavix/completion.h>
#include <kavix/console.h>
#include <kavix/cpumask.h>
#include <kavix/delay.h>
#include <kavix/hrtimer.h>
#include <kavix/jiffies.h>
#include <kavix/kthread.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <kavix/string.h>
#include <kavix/timer.h>
#include <kavix/tick.h>
#include <kavix/time.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

namespace {

// How far jiffies may trail the monotonic clock, in ticks: the job moves
// once its holder has missed a whole tick, and the CPU that takes it is up
// to a tick and its stagger away from its own next tick.
constexpr long MAX_LAG = 4;
constexpr unsigned STALL_CHARS = 100; // each waits out 10000 delays of 1 us: over a second

// One per CPU. Until the run starts each polls in short sleeps: whatever
// CPU ends up holding the jiffies job, no one has to wake a sampler while
// that CPU must stay busy.
struct lag_probe {
	int cpu;
	long worst; // ticks of ktime_get not yet in jiffies
	long samples;
	struct completion done;
};
volatile int run_on_holder = -1; // the holder's number once the run starts
volatile int run_stop;

int lag_sampler(void *data)
{
	auto *p = (struct lag_probe *)data;
	while (run_on_holder < 0 && !run_stop)
		msleep(1);
	if (run_on_holder != p->cpu) {
		// Busy, never idle, so that this CPU's tick keeps coming.
		unsigned long j0 = jiffies;
		ktime_t t0 = ktime_get();
		while (!run_stop) {
			ktime_t t = ktime_get();
			unsigned long j = jiffies;
			long lag = (long)(ktime_to_ns(ktime_sub(t, t0)) / ktime_to_ns(tick_period)) - (long)(j - j0);
			if (lag > p->worst)
				p->worst = lag;
			p->samples++;
			cpu_relax();
		}
	}
	complete(&p->done);
	return 0;
}

struct console *serial_console(void)
{
	for (struct console *co = console_drivers; co; co = co->next)
		if (!strcmp(co->name, "ttyS"))
			return co;
	return nullptr;
}

// Moves to the CPU that holds the jiffies job and stays busy there, so that
// it keeps it (only a CPU going idle gives the job away); with no holder,
// this CPU's tick takes it.
bool hold_jiffies_job(void)
{
	for (int i = 0; i < 1000; i++) {
		int cpu = tick_do_timer_cpu;
		if (cpu == (int)raw_smp_processor_id())
			return true;
		if (cpu >= 0 && cpu_online(cpu))
			(void)set_cpus_allowed(current, cpumask_of_cpu(cpu));
		else
			mdelay(1);
	}
	return false;
}

} // namespace

KSELFTEST_THREADS(tickkeeper)
{
	if (num_online_cpus() < 2) {
		KT_SKIP("one processor");
		return;
	}
	struct console *ttyS = serial_console();
	KT_EXPECT(ttyS != nullptr);
	if (!ttyS)
		return;
	// The console's own write routine, aimed at the stuck second line.
	struct console stuck = *ttyS;
	stuck.index = 1;
	stuck.next = nullptr;
	// One character tells whether that line holds the transmitter (a
	// missing or draining one answers at once): the boot tests that
	// give the machine such a line reject this skip.
	ktime_t p0 = ktime_get();
	stuck.write(&stuck, "x", 1);
	if (ktime_to_ns(ktime_sub(ktime_get(), p0)) < 5000000) {
		KT_SKIP("the second serial line drains");
		return;
	}

	cpumask_t saved = current->cpus_allowed;
	static struct lag_probe probes[NR_CPUS];
	static char text[STALL_CHARS + 1];
	memset(text, 'x', STALL_CHARS);
	run_on_holder = -1;
	run_stop = 0;
	int cpu, started = 0;
	for_each_online_cpu(cpu) {
		probes[cpu] = {cpu, 0, 0, {}};
		init_completion(&probes[cpu].done);
		struct task_struct *k = kthread_create(lag_sampler, &probes[cpu], "tickkeeper/%d", cpu);
		KT_EXPECT(!IS_ERR(k));
		if (IS_ERR(k))
			continue;
		kthread_bind(k, (unsigned)cpu);
		wake_up_process(k);
		started |= 1 << cpu;
	}

	bool held = false;
	s64 stall_ms = 0;
	if (hold_jiffies_job()) {
		int holder = (int)raw_smp_processor_id();
		run_on_holder = holder;
		// The samplers elsewhere leave their sleeps within a jiffy.
		mdelay(5);
		unsigned long flags;
		local_irq_save(flags);
		if (tick_do_timer_cpu == holder) {
			held = true;
			ktime_t t0 = ktime_get();
			stuck.write(&stuck, text, STALL_CHARS);
			stall_ms = ktime_to_ns(ktime_sub(ktime_get(), t0)) / 1000000;
		}
		local_irq_restore(flags);
	}
	run_stop = 1;
	long worst = 0, samples = 0;
	for_each_online_cpu(cpu) {
		if (!(started & (1 << cpu)))
			continue;
		wait_for_completion(&probes[cpu].done);
		if (probes[cpu].worst > worst)
			worst = probes[cpu].worst;
		samples += probes[cpu].samples;
	}
	set_cpus_allowed(current, saved);
	KT_EXPECT(held);
	if (!held)
		return;
	printk(KERN_INFO "tickkeeper: console stalled %lld ms, jiffies trailed by at most %ld (%ld samples)\n",
	       stall_ms, worst, samples);
	// The line really held the CPU: otherwise nothing was shown.
	KT_EXPECT(stall_ms >= 500);
	KT_EXPECT(samples > 0);
	KT_EXPECT(worst <= MAX_LAG);
}
