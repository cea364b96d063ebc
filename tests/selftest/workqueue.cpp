// Workqueues with their worker threads, from the init thread: the "events"
// queue and its worker, queueing twice and from the item itself, delayed
// items and their cancelling, nested flushes from inside a work function,
// synchronous execution in process context, and a private single-threaded
// queue created and destroyed.
#include <kavix/selftest.h>
#include <kavix/workqueue.h>
#include <kavix/sched.h>
#include <kavix/kthread.h>
#include <kavix/completion.h>
#include <kavix/jiffies.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <kavix/start_kernel.h>

static int runs, requeues;
static struct task_struct *ran_in;
static int was_keventd;

static void count_fn(struct work_struct *work)
{
	runs++;
	ran_in = current;
	was_keventd = current_is_keventd();
}

static void requeue_fn(struct work_struct *work)
{
	if (++requeues < 3)
		schedule_work(work);
}

static DECLARE_COMPLETION(slow_started);
static volatile int slow_release;
static int slow_done;
static void slow_fn(struct work_struct *work)
{
	complete(&slow_started);
	while (!slow_release) {
		yield();
		cpu_relax();
	}
	slow_done = 1;
}

// Each level queues the next one and flushes "events" from inside it, so
// the worker runs its own queue nested.
static int depth_reached;
static struct work_struct nest[4];
static void nest_fn(struct work_struct *work)
{
	int level = (int)(work - nest);
	if (level + 1 > depth_reached)
		depth_reached = level + 1;
	if (level + 1 < 4) {
		schedule_work(&nest[level + 1]);
		flush_scheduled_work();
	}
}

static void sync_fn(struct work_struct *work) { ran_in = current; }

KSELFTEST_THREADS(workqueue)
{
	KT_EXPECT(keventd_up());
	KT_EXPECT(!current_is_keventd());

	// Twice before it runs: queued once, run once, in the worker of the
	// CPU it was queued on.
	struct work_struct w;
	INIT_WORK(&w, count_fn);
	int cpu = smp_processor_id(); // no schedule point until queued
	KT_EXPECT_EQ(schedule_work(&w), 1);
	KT_EXPECT_EQ(schedule_work(&w), 0);
	flush_scheduled_work();
	KT_EXPECT_EQ(runs, 1);
	char worker[16];
	snprintf(worker, sizeof(worker), "events/%d", cpu);
	KT_EXPECT(ran_in && !strcmp(ran_in->comm, worker));
	KT_EXPECT_EQ(ran_in->static_priority, NICE_TO_PRIO(-5));
	KT_EXPECT_EQ(was_keventd, 1);
	KT_EXPECT(!work_pending(&w));

	// An item may queue itself again from its own function.
	struct work_struct r;
	INIT_WORK(&r, requeue_fn);
	schedule_work(&r);
	for (int i = 0; i < 3; i++)
		flush_scheduled_work();
	KT_EXPECT_EQ(requeues, 3);

	// A delayed item with no delay is queued at once.
	struct delayed_work d;
	INIT_DELAYED_WORK(&d, count_fn);
	KT_EXPECT_EQ(schedule_delayed_work(&d, 0), 1);
	KT_EXPECT(!timer_pending(&d.timer));
	flush_scheduled_work();
	KT_EXPECT_EQ(runs, 2);

	// Cancelled before its timer fires: 1, and the function never runs.
	KT_EXPECT_EQ(schedule_delayed_work(&d, 10000), 1);
	KT_EXPECT(timer_pending(&d.timer));
	KT_EXPECT_EQ(cancel_delayed_work_sync(&d), 1);
	KT_EXPECT(!delayed_work_pending(&d));
	flush_scheduled_work();
	KT_EXPECT_EQ(runs, 2);
	// ...and it can be queued again afterwards.
	KT_EXPECT_EQ(schedule_delayed_work(&d, 2), 1);
	unsigned long until = jiffies + 1000;
	while (runs == 2 && (long)(jiffies - until) < 0)
		schedule_timeout_uninterruptible(1);
	KT_EXPECT_EQ(runs, 3);

	// Never queued: 0 at once.
	struct work_struct idle;
	INIT_WORK(&idle, count_fn);
	KT_EXPECT_EQ(cancel_work_sync(&idle), 0);

	// Cancelling a running item waits until its function returns.
	struct work_struct s;
	INIT_WORK(&s, slow_fn);
	schedule_work(&s);
	wait_for_completion(&slow_started);
	slow_release = 1; // it finishes once it runs again
	KT_EXPECT_EQ(cancel_work_sync(&s), 0);
	KT_EXPECT_EQ(slow_done, 1);

	// Flushes from inside work functions run the queue nested; the fourth
	// level reports the depth and still runs. A flush waits only for the
	// items queued before it: with another CPU free, ours may return
	// while the worker is still on a level queued after our flush began.
	for (auto &n : nest)
		INIT_WORK(&n, nest_fn);
	schedule_work(&nest[0]);
	for (int i = 0; i < 4 && depth_reached < 4; i++)
		flush_scheduled_work();
	KT_EXPECT_EQ(depth_reached, 4);

	// In process context the function runs at once, in the caller.
	struct execute_work ew;
	ran_in = nullptr;
	KT_EXPECT_EQ(execute_in_process_context(sync_fn, &ew), 0);
	KT_EXPECT(ran_in == current);

	// A private single-threaded queue: one worker named after the queue.
	struct workqueue_struct *wq = create_singlethread_workqueue("selftestq");
	KT_EXPECT(wq != nullptr);
	if (wq) {
		struct work_struct p;
		INIT_WORK(&p, count_fn);
		int threads = nr_threads;
		KT_EXPECT_EQ(queue_work(wq, &p), 1);
		flush_workqueue(wq);
		KT_EXPECT_EQ(runs, 4);
		KT_EXPECT(ran_in && !strcmp(ran_in->comm, "selftestq"));
		KT_EXPECT_EQ(was_keventd, 0);
		destroy_workqueue(wq);
		while (nr_threads != threads - 1) {
			yield();
			cpu_relax();
		}
		KT_EXPECT_EQ(nr_threads, threads - 1);
	}

	// One item on every CPU.
	runs = 0;
	KT_EXPECT_EQ(schedule_on_each_cpu(count_fn), 0);
	KT_EXPECT_EQ(runs, (int)num_online_cpus());
}
