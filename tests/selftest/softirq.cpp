// Softirqs handed to ksoftirqd, from the init thread: the per-CPU thread
// exists under its name, a tasklet that keeps rescheduling itself runs ten
// passes where it was started and the rest in the thread, and a raise from
// task context wakes the thread at once.
#include <kavix/selftest.h>
#include <kavix/interrupt.h>
#include <kavix/bottom_half.h>
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <kavix/timer.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/pid.h>
#include <kavix/spinlock.h>

namespace {

constexpr int FLOOD_RUNS = 100;

struct Flood {
	int runs;
	int in_starter;  // runs in the task that enabled bottom halves
	int in_ksoftirqd; // runs in the CPU's softirq thread
	int in_irq_exit;  // runs on the way out of a timer interrupt meanwhile
	struct task_struct *starter;
	bool enabling;    // the starter is inside local_bh_enable
} flood;

void flood_fn(unsigned long data)
{
	auto *t = reinterpret_cast<struct tasklet_struct *>(data);
	flood.runs++;
	if (current == flood.starter && flood.enabling)
		flood.in_starter++;
	else if (current == ksoftirqd_task(smp_processor_id()))
		flood.in_ksoftirqd++;
	else
		flood.in_irq_exit++;
	if (flood.runs < FLOOD_RUNS)
		tasklet_schedule(t);
}

int woken_runs;
void woken_fn(unsigned long) { woken_runs++; }

// The task of that name in the task list, as a listing of tasks finds it.
struct task_struct *find_task_by_comm(const char *name)
{
	ReadIrqSaveGuard guard(&tasklist_lock);
	for (struct list_head *i = init_task.tasks.next; i != &init_task.tasks; i = i->next) {
		struct task_struct *p = list_entry(i, struct task_struct, tasks);
		if (!strcmp(p->comm, name))
			return p;
	}
	return nullptr;
}

// Gives the softirq thread the CPU until cond holds or a second has passed.
template <typename Cond> bool wait_for(Cond cond)
{
	for (int i = 0; i < 1000 && !cond(); i++)
		schedule_timeout_uninterruptible(1);
	return cond();
}

} // namespace

KSELFTEST_THREADS(softirq)
{
	// Raises go to the raising CPU's thread: stay on one CPU throughout.
	cpumask_t saved_mask = current->cpus_allowed;
	int cpu = smp_processor_id();
	set_cpus_allowed(current, cpumask_of_cpu(cpu));
	struct task_struct *k = ksoftirqd_task(cpu);
	KT_EXPECT(k != nullptr);
	if (!k) {
		set_cpus_allowed(current, saved_mask);
		return;
	}
	char name[16];
	snprintf(name, sizeof(name), "ksoftirqd/%d", cpu);
	KT_EXPECT(find_task_by_comm(name) == k);
	KT_EXPECT(task_cpu(k) == (unsigned)cpu);

	// Raised with bottom halves off, the raise does not wake the thread;
	// enabling them runs ten passes here, the rest goes to the thread.
	static struct tasklet_struct flood_t;
	tasklet_init(&flood_t, flood_fn, reinterpret_cast<unsigned long>(&flood_t));
	// A tick after local_bh_enable may run the rest on its way out of the
	// interrupt, in this task's context: those runs are counted apart.
	flood = {0, 0, 0, 0, current, false};
	local_bh_disable();
	tasklet_schedule(&flood_t);
	flood.enabling = true;
	local_bh_enable();
	flood.enabling = false;
	// Ten passes, then the rest is handed to the thread. A tick landing just
	// as the passes end runs another round of ten on its way out of the
	// interrupt, still in this task: whole rounds only, never the lot.
	KT_EXPECT(flood.in_starter >= 10 && flood.in_starter % 10 == 0 && flood.in_starter < FLOOD_RUNS);
	KT_EXPECT(wait_for([] { return flood.runs == FLOOD_RUNS; }));
	KT_EXPECT_EQ(flood.runs, FLOOD_RUNS);
	KT_EXPECT(flood.in_ksoftirqd > 0);
	KT_EXPECT_EQ(flood.in_starter + flood.in_ksoftirqd + flood.in_irq_exit, FLOOD_RUNS);
	tasklet_kill(&flood_t);

	// From task context the thread is woken by the raise itself.
	KT_EXPECT(wait_for([k] { return k->state == TASK_INTERRUPTIBLE; }));
	static struct tasklet_struct woken_t;
	tasklet_init(&woken_t, woken_fn, 0);
	woken_runs = 0;
	{
		IrqSaveGuard irqs;
		tasklet_schedule(&woken_t);
		KT_EXPECT(k->state == TASK_RUNNING);
	}
	KT_EXPECT(wait_for([] { return woken_runs == 1; }));
	tasklet_kill(&woken_t);
	set_cpus_allowed(current, saved_mask);
}
