// The scheduler with real threads, run from the init thread: the boot
// threads, kernel-thread creation and stopping, completions and wait queues
// between threads, mutexes, reader-writer and counting semaphores and the
// big kernel lock under contention, CPU shares of nice levels over a few
// seconds of the tick, and a real-time thread preempting fair ones.
#include <kavix/selftest.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/sched_rq.h>
#include <kavix/kthread.h>
#include <kavix/completion.h>
#include <kavix/wait.h>
#include <kavix/mutex.h>
#include <kavix/rwsem.h>
#include <kavix/semaphore.h>
#include <kavix/jiffies.h>
#include <kavix/string.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/start_kernel.h>
#include <kavix/errno.h>
#include <asm/div64.h>
#include <asm/atomic.h>
#include <kavix/smp.h>
#include <kavix/timer.h>
#include <asm/processor.h>
#include <kavix/ve.h>
#include <kavix/kstat_glob.h>

// Lets the other threads (here and on other CPUs) run until cond holds;
// bounded by ten seconds of jiffies, or by a count of rounds while no tick
// runs, so a test that fails never hangs. Each round pauses as a spinning
// wait should: a machine that runs its processors in turn (an emulator)
// then moves on to the others instead of running this loop to the end of
// its time slice.
#define yield_until(cond)                                                               \
	do {                                                                            \
		unsigned long __end = jiffies + 10 * HZ;                                 \
		for (long __i = 0; !(cond) && (__i < 100000 || time_before(jiffies, __end)) && \
				   __i < 100000000;                                      \
		     __i++) {                                                           \
			yield();                                                        \
			cpu_relax();                                                    \
		}                                                                       \
	} while (0)

static void sleep_jiffies(long n) { schedule_timeout_uninterruptible(n); }

// ---- kernel threads -----------------------------------------------------------------

static int ran;
static int return_arg(void *arg)
{
	ran = 1;
	while (!kthread_should_stop()) {
		yield();
		cpu_relax();
	}
	return (int)(long)arg;
}

static void test_kthreads(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(current->pid, 1);
	int threads = nr_threads;
	struct task_struct *k = kthread_create(return_arg, (void *)42L, "selftest/%d", 7);
	KT_EXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	// The daemon has run now, and its children inherit its nice level.
	KT_EXPECT(kthreadd_task && kthreadd_task->pid == 2 && !strcmp(kthreadd_task->comm, "kthreadd"));
	KT_EXPECT_EQ(kthreadd_task->static_priority, NICE_TO_PRIO(-5));
	KT_EXPECT_EQ(k->static_priority, NICE_TO_PRIO(-5));
	// The daemon ignores every signal, and so do the threads it starts.
	int ignored = 0;
	for (int i = 0; i < _NSIG; i++)
		ignored += kthreadd_task->sighand->action[i].sa.sa_handler == SIG_IGN &&
			   k->sighand->action[i].sa.sa_handler == SIG_IGN;
	KT_EXPECT_EQ(ignored, _NSIG);
	KT_EXPECT(!strcmp(k->comm, "selftest/7"));
	KT_EXPECT_EQ(k->state, TASK_UNINTERRUPTIBLE); // created asleep
	KT_EXPECT(k->real_parent == kthreadd_task);
	KT_EXPECT_EQ(nr_threads, threads + 1);
	wake_up_process(k);
	yield_until(ran);
	KT_EXPECT_EQ(ran, 1);
	KT_EXPECT_EQ(kthread_stop(k), 42);
	yield_until(nr_threads == threads);
	KT_EXPECT_EQ(nr_threads, threads); // exited and unhashed

	// Stopped before it ever ran: the function is never called.
	ran = 0;
	k = kthread_create(return_arg, nullptr, "%s", "abcdefghijklmnopqrstuvwxyz");
	KT_EXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	KT_EXPECT(!strcmp(k->comm, "abcdefghijklmno")); // cut to 15 characters
	KT_EXPECT_EQ(kthread_stop(k), -EINTR);
	KT_EXPECT_EQ(ran, 0);
}

static int bind_target(void *arg)
{
	while (!kthread_should_stop()) {
		yield();
		cpu_relax();
	}
	return 0;
}

static void test_bind(struct selftest_ctx *__kt)
{
	// A thread that was never woken is bound where it sleeps.
	struct task_struct *k = kthread_create(bind_target, nullptr, "bind");
	KT_EXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	kthread_bind(k, 0);
	KT_EXPECT(cpus_equal(k->cpus_allowed, cpumask_of_cpu(0)));
	KT_EXPECT_EQ(task_cpu(k), 0u);
	KT_EXPECT_EQ(kthread_stop(k), -EINTR);

	// One that already runs is left alone, with a warning.
	k = kthread_run(bind_target, nullptr, "bind");
	KT_EXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	kthread_bind(k, 0);
	KT_EXPECT(cpus_equal(k->cpus_allowed, CPU_MASK_ALL));
	kthread_stop(k);
}

// ---- schedule() itself -----------------------------------------------------------------

static int sched_ins, sched_outs;
static struct task_struct *switched_to;
// The suite runs pinned to CPU 0.
static void note_in(struct preempt_notifier *, int cpu) { sched_ins += cpu == 0; }
static void note_out(struct preempt_notifier *, struct task_struct *next)
{
	sched_outs++;
	switched_to = next;
}
static struct preempt_ops note_ops = {note_in, note_out};

static DECLARE_COMPLETION(never);
static int waits_forever(void *arg)
{
	wait_for_completion(&never);
	return 0;
}

static void test_schedule(struct selftest_ctx *__kt)
{
	// A pending signal keeps an interruptible sleeper on the runqueue.
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	unsigned long nvcsw = current->nvcsw;
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	KT_EXPECT_EQ(current->state, TASK_RUNNING);
	KT_EXPECT_EQ(current->se.queued, 1u);
	struct completion c;
	init_completion(&c);
	KT_EXPECT_EQ(wait_for_completion_interruptible(&c), -ERESTARTSYS);
	KT_EXPECT_EQ(wait_for_completion_interruptible_timeout(&c, 10), -ERESTARTSYS);
	KT_EXPECT(list_empty(&c.wait.task_list));
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	(void)nvcsw;

	// During start-up cond_resched never reschedules.
	set_tsk_need_resched(current);
	KT_EXPECT_EQ(cond_resched(), 0);
	schedule(); // takes the request
	KT_EXPECT(!need_resched());

	// The notifiers see us go and come back.
	struct preempt_notifier n = {{}, &note_ops};
	preempt_notifier_register(&n);
	unsigned long switches = nr_context_switches();
	// A tick between arming the one-tick timer and schedule() wakes us
	// before we go, and we may run on without a switch: sleep again (the
	// other processors' switches say nothing about ours).
	for (int i = 0; i < 10 && !sched_outs; i++)
		schedule_timeout_uninterruptible(1);
	preempt_notifier_unregister(&n);
	KT_EXPECT(sched_outs >= 1 && sched_ins == sched_outs);
	KT_EXPECT(switched_to && switched_to != current);
	KT_EXPECT(nr_context_switches() > switches);

	// A sleeper's wait channel is its own code, not the scheduler's.
	struct task_struct *k = kthread_run(waits_forever, nullptr, "wchan");
	KT_EXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	yield_until(k->state == TASK_UNINTERRUPTIBLE && !k->se.queued);
	// Off the runqueue is not yet off the processor: until the switch away
	// has saved its stack pointer, the one in the task record is stale.
	wait_task_inactive(k);
	unsigned long wchan = get_wchan(k);
	KT_EXPECT(wchan > (unsigned long)waits_forever && wchan < (unsigned long)waits_forever + 64);
	KT_EXPECT(in_sched_functions((unsigned long)schedule) && !in_sched_functions(wchan));
	KT_EXPECT_EQ(get_wchan(current), 0ul);
	complete(&never);
}

// ---- completions ----------------------------------------------------------------------

static DECLARE_COMPLETION(ping);
static DECLARE_COMPLETION(pong);
static int pings;
static volatile int last_ping;

// The end of the game is a ping of its own: a stop request alone may come
// while the thread is between its check and its wait, and a wait for a
// completion sleeps again after a wake-up that brought none.
static int ponger(void *arg)
{
	for (;;) {
		wait_for_completion(&ping);
		if (last_ping)
			break;
		pings++;
		complete(&pong);
	}
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

static struct completion gate;
static atomic_t passed_gate;
static int gate_waiter(void *arg)
{
	wait_for_completion(&gate);
	atomic_inc(&passed_gate);
	return 0;
}

static void test_completions(struct selftest_ctx *__kt, bool tick)
{
	struct completion c;
	init_completion(&c);
	complete(&c);
	complete(&c);
	KT_EXPECT_EQ(c.done, 2u);
	wait_for_completion(&c); // counts consumed one by one, no sleep
	wait_for_completion(&c);
	KT_EXPECT_EQ(c.done, 0u);

	// Nobody completes: the timed wait gives up after its time.
	if (tick) {
		unsigned long t0 = jiffies;
		KT_EXPECT_EQ(wait_for_completion_timeout(&c, 5), 0ul);
		KT_EXPECT((long)(jiffies - t0) >= 5);
	}
	complete(&c);
	KT_EXPECT(wait_for_completion_timeout(&c, 5) > 0);
	complete(&c);
	KT_EXPECT_EQ(wait_for_completion_interruptible(&c), 0);

	// A ping-pong between two threads: every round sleeps and wakes both.
	last_ping = 0;
	struct task_struct *k = kthread_run(ponger, nullptr, "ponger");
	KT_EXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	for (int i = 0; i < 1000; i++) {
		complete(&ping);
		wait_for_completion(&pong);
	}
	KT_EXPECT_EQ(pings, 1000);
	last_ping = 1;
	complete(&ping);
	kthread_stop(k);

	// complete_all lets present and later waiters through.
	init_completion(&gate);
	struct task_struct *w[3];
	for (auto &t : w)
		t = kthread_run(gate_waiter, nullptr, "gate");
	yield_until(w[0]->state == TASK_UNINTERRUPTIBLE && w[2]->state == TASK_UNINTERRUPTIBLE);
	KT_EXPECT_EQ(atomic_read(&passed_gate), 0);
	complete_all(&gate);
	yield_until(atomic_read(&passed_gate) == 3);
	KT_EXPECT_EQ(atomic_read(&passed_gate), 3);
	wait_for_completion(&gate);
	wait_for_completion(&gate);
}

// ---- wait queues ---------------------------------------------------------------------

static DECLARE_WAIT_QUEUE_HEAD(wq);
static int woken[4];
static atomic_t asleep;

static int sleeper(void *arg)
{
	int i = (int)(long)arg;
	DEFINE_WAIT(wait);
	if (i >= 2)
		prepare_to_wait_exclusive(&wq, &wait, TASK_UNINTERRUPTIBLE);
	else
		prepare_to_wait(&wq, &wait, TASK_UNINTERRUPTIBLE);
	atomic_inc(&asleep);
	schedule();
	finish_wait(&wq, &wait);
	woken[i] = 1;
	return 0;
}

static int flag;
static DECLARE_WAIT_QUEUE_HEAD(flag_wq);
static int flag_waiter(void *arg)
{
	wait_event(flag_wq, flag);
	flag = 2;
	return 0;
}

static void test_wait_queues(struct selftest_ctx *__kt)
{
	// Two non-exclusive and two exclusive sleepers: one wake-up reaches the
	// non-exclusive ones and one exclusive one only (whichever queued first:
	// on several CPUs that need not be the first started).
	for (long i = 0; i < 4; i++)
		kthread_run(sleeper, (void *)i, "sleeper%ld", i);
	yield_until(atomic_read(&asleep) == 4);
	KT_EXPECT_EQ(atomic_read(&asleep), 4);
	wake_up(&wq);
	yield_until(woken[0] && woken[1] && (woken[2] || woken[3]));
	KT_EXPECT(woken[0] && woken[1]);
	KT_EXPECT_EQ(woken[2] + woken[3], 1);
	wake_up_all(&wq);
	yield_until(woken[2] && woken[3]);
	KT_EXPECT(woken[2] && woken[3]);
	KT_EXPECT(!waitqueue_active(&wq));

	// prepare_to_wait twice queues the entry once.
	DEFINE_WAIT(w);
	prepare_to_wait(&wq, &w, TASK_UNINTERRUPTIBLE);
	prepare_to_wait(&wq, &w, TASK_UNINTERRUPTIBLE);
	KT_EXPECT(wq.task_list.next == &w.task_list && wq.task_list.prev == &w.task_list);
	finish_wait(&wq, &w);
	KT_EXPECT(!waitqueue_active(&wq) && current->state == TASK_RUNNING);

	// A wake-up whose mask does not match changes nothing.
	kthread_run(flag_waiter, nullptr, "flagwait");
	yield_until(waitqueue_active(&flag_wq));
	wake_up_interruptible(&flag_wq); // the waiter sleeps uninterruptibly
	flag = 1;
	wake_up_interruptible(&flag_wq);
	yield();
	KT_EXPECT_EQ(flag, 1);
	wake_up(&flag_wq);
	yield_until(flag == 2);
	KT_EXPECT_EQ(flag, 2);
}

// A synchronous wake-up on several CPUs: the waker is about to sleep, so the
// woken thread stays on the waker's CPU even when a sibling is idle.
static int partner_go;
static DECLARE_WAIT_QUEUE_HEAD(partner_wq);
static int partner(void *)
{
	wait_event_interruptible(partner_wq, partner_go);
	return 0;
}

static void test_sync_wakeup(struct selftest_ctx *__kt)
{
	if (num_online_cpus() < 2)
		return;
	struct task_struct *k = kthread_create(partner, nullptr, "partner");
	KT_EXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	get_task_struct(k);
	kthread_bind(k, 0);
	wake_up_process(k);
	yield_until(waitqueue_active(&partner_wq));
	KT_EXPECT(waitqueue_active(&partner_wq));
	// Free to go anywhere once woken, like a pipe's reader.
	(void)set_cpus_allowed(k, CPU_MASK_ALL);
	partner_go = 1;
	wake_up_interruptible_sync(&partner_wq);
	KT_EXPECT_EQ(task_cpu(k), 0u);
	yield_until(k->exit_state);
	put_task_struct(k);
}

// ---- sleeping locks under contention ------------------------------------------------

#define LOCKERS 4
#define ROUNDS 200

static DEFINE_MUTEX(test_mutex);
static DECLARE_RWSEM(test_rwsem);
static DECLARE_MUTEX(test_sem);
static int counter, inside, overlap;
static atomic_t done_lockers, started_lockers, readers_inside;
static int max_readers, writer_inside, rw_violations;
// Every rw locker reads: no writer can queue between two readers.
static bool rw_readers_only;

static int mutex_locker(void *arg)
{
	for (int i = 0; i < ROUNDS; i++) {
		mutex_lock(&test_mutex);
		if (inside++)
			overlap++;
		int v = counter;
		yield(); // let the others queue up behind us
		counter = v + 1;
		inside--;
		mutex_unlock(&test_mutex);
	}
	atomic_inc(&done_lockers);
	return 0;
}

static int sem_locker(void *arg)
{
	for (int i = 0; i < ROUNDS; i++) {
		down(&test_sem);
		if (inside++)
			overlap++;
		int v = counter;
		yield();
		counter = v + 1;
		inside--;
		up(&test_sem);
	}
	atomic_inc(&done_lockers);
	return 0;
}

static int rw_locker(void *arg)
{
	bool writer = !rw_readers_only && ((long)arg & 1);
	// Readers alone meet only if another is runnable when one yields
	// inside: the first must not finish before the last is created.
	atomic_inc(&started_lockers);
	if (rw_readers_only)
		yield_until(atomic_read(&started_lockers) == LOCKERS);
	for (int i = 0; i < ROUNDS; i++) {
		if (writer) {
			down_write(&test_rwsem);
			if (writer_inside++ || atomic_read(&readers_inside))
				rw_violations++;
			int v = counter;
			yield();
			counter = v + 1;
			writer_inside--;
			up_write(&test_rwsem);
		} else {
			down_read(&test_rwsem);
			if (writer_inside)
				rw_violations++;
			// Readers share the lock, on other CPUs too.
			int now_inside = atomic_inc_return(&readers_inside);
			if (now_inside > 1)
				max_readers = now_inside > max_readers ? now_inside : max_readers;
			yield();
			atomic_dec(&readers_inside);
			up_read(&test_rwsem);
		}
	}
	atomic_inc(&done_lockers);
	return 0;
}

// The lockers run wherever the scheduler puts them, or all on one CPU
// (cpu >= 0), where a yield inside the lock hands it to the next locker.
static void run_lockers(int (*fn)(void *), const char *name, int cpu = -1)
{
	counter = inside = overlap = 0;
	atomic_set(&done_lockers, 0);
	atomic_set(&started_lockers, 0);
	for (long i = 0; i < LOCKERS; i++) {
		struct task_struct *t = kthread_create(fn, (void *)i, "%s%ld", name, i);
		if (IS_ERR(t)) {
			atomic_inc(&started_lockers);
			atomic_inc(&done_lockers);
			continue;
		}
		if (cpu >= 0)
			kthread_bind(t, cpu);
		wake_up_process(t);
	}
	yield_until(atomic_read(&done_lockers) == LOCKERS);
}

static atomic_t blocked_reader_done;
static int blocked_reader(void *arg)
{
	down_read(&test_rwsem);
	up_read(&test_rwsem);
	// Counted once the lock is given back, so that the writer's own trylock
	// afterwards meets no reader still on its way out.
	atomic_inc(&blocked_reader_done);
	return 0;
}

static void test_locks(struct selftest_ctx *__kt)
{
	run_lockers(mutex_locker, "mutex");
	KT_EXPECT_EQ(counter, LOCKERS * ROUNDS);
	KT_EXPECT_EQ(overlap, 0);
	KT_EXPECT_EQ(atomic_read(&test_mutex.count), 1); // the last waiter left the fast path free
	KT_EXPECT(list_empty(&test_mutex.wait_list));
	KT_EXPECT_EQ(mutex_trylock(&test_mutex), 1);
	KT_EXPECT_EQ(mutex_trylock(&test_mutex), 0);
	mutex_unlock(&test_mutex);

	run_lockers(sem_locker, "sem");
	KT_EXPECT_EQ(counter, LOCKERS * ROUNDS);
	KT_EXPECT_EQ(overlap, 0);
	KT_EXPECT_EQ(atomic_read(&test_sem.count), 1);

	run_lockers(rw_locker, "rw");
	KT_EXPECT_EQ(counter, LOCKERS / 2 * ROUNDS);
	KT_EXPECT_EQ(rw_violations, 0);
	KT_EXPECT_EQ(atomic_read(&test_rwsem.count), 0);
	// Readers share the lock: on one CPU a reader that yields inside lets
	// the next reader in. With writers among them a queued writer holds
	// later readers back, so whether two readers meet is a matter of
	// timing; readers alone must meet.
	run_lockers(rw_locker, "rw", smp_processor_id());
	KT_EXPECT_EQ(counter, LOCKERS / 2 * ROUNDS);
	KT_EXPECT_EQ(rw_violations, 0);
	KT_EXPECT_EQ(atomic_read(&test_rwsem.count), 0);
	max_readers = 0;
	rw_readers_only = true;
	run_lockers(rw_locker, "rd", smp_processor_id());
	rw_readers_only = false;
	KT_EXPECT_EQ(counter, 0);
	KT_EXPECT(max_readers > 1);
	KT_EXPECT_EQ(atomic_read(&test_rwsem.count), 0);

	// A writer's downgrade lets the queued readers in while it still reads.
	down_write(&test_rwsem);
	atomic_set(&blocked_reader_done, 0);
	kthread_run(blocked_reader, nullptr, "rdr0");
	kthread_run(blocked_reader, nullptr, "rdr1");
	yield_until(!list_empty(&test_rwsem.wait_list) && test_rwsem.wait_list.next->next != &test_rwsem.wait_list);
	KT_EXPECT_EQ(down_read_trylock(&test_rwsem), 0);
	KT_EXPECT_EQ(atomic_read(&blocked_reader_done), 0);
	downgrade_write(&test_rwsem);
	yield_until(atomic_read(&blocked_reader_done) == 2);
	KT_EXPECT_EQ(atomic_read(&blocked_reader_done), 2);
	KT_EXPECT_EQ(down_write_trylock(&test_rwsem), 0); // we still read
	up_read(&test_rwsem);
	KT_EXPECT_EQ(down_write_trylock(&test_rwsem), 1);
	up_write(&test_rwsem);
}

// ---- the big kernel lock -------------------------------------------------------------

static int bkl_taken;
static DECLARE_COMPLETION(bkl_done);
static int bkl_taker(void *arg)
{
	lock_kernel();
	bkl_taken = 1;
	unlock_kernel();
	complete(&bkl_done);
	return 0;
}

static void test_bkl(struct selftest_ctx *__kt)
{
	// The init thread runs the initialisation calls holding it.
	KT_EXPECT_EQ(current->lock_depth, 0);
	lock_kernel();
	lock_kernel();
	KT_EXPECT_EQ(current->lock_depth, 2);
	kthread_run(bkl_taker, nullptr, "bkl");
	// Giving the processor up let the lock go for that time, and we had
	// it back at the same depth before running on.
	wait_for_completion(&bkl_done);
	KT_EXPECT_EQ(bkl_taken, 1);
	KT_EXPECT_EQ(current->lock_depth, 2);
	unlock_kernel();
	unlock_kernel();
	KT_EXPECT_EQ(current->lock_depth, 0);
}

// ---- CPU shares and real-time preemption ---------------------------------------------

struct spinner {
	unsigned long loops;
	struct task_struct *task;
};
static struct spinner spinners[2];

// CPU-bound, giving the processor up only where the tick asked for it. The
// spin-wait hint now and then lets an emulator that runs the processors in
// turn reach the others: without it the thread that stops us may never run.
static int spin(void *arg)
{
	struct spinner *s = (struct spinner *)arg;
	while (!kthread_should_stop()) {
		ACCESS_ONCE(s->loops) = s->loops + 1;
		if (!(s->loops & 63))
			cpu_relax();
		if (need_resched())
			schedule();
	}
	return 0;
}

// The latency is counted in ticks of the thread's own CPU, not in jiffies:
// under emulation the clock can leap tens of jiffies between two ticks (a
// CPU waking from a tickless sleep catches them all up at once), so a timer
// then fires that many jiffies after its expiry although nothing was late.
static unsigned long cpu_ticks(void) { return cpu_rq(smp_processor_id())->load_updates; }

static unsigned long rt_latency, rt_fair_loops, rt_rounds, rt_fired_at;
static void rt_wake(unsigned long data)
{
	rt_fired_at = cpu_ticks();
	wake_up_process((struct task_struct *)data);
}

static int rt_thread(void *arg)
{
	struct timer_list timer;
	setup_timer(&timer, rt_wake, (unsigned long)current);
	while (!kthread_should_stop()) {
		__set_current_state(TASK_UNINTERRUPTIBLE);
		mod_timer(&timer, jiffies + 20);
		schedule();
		del_timer_sync(&timer);
		if (kthread_should_stop())
			break;
		// Woken from the timer while the fair threads spin: we must run
		// at once, and nothing fair may run while we hold the CPU.
		rt_latency += cpu_ticks() - rt_fired_at;
		unsigned long before = spinners[0].loops + spinners[1].loops;
		unsigned long until = jiffies + 5;
		while ((long)(jiffies - until) < 0)
			cpu_relax();
		rt_fair_loops += spinners[0].loops + spinners[1].loops - before;
		rt_rounds++;
	}
	return 0;
}

static bool tick_runs(void)
{
	unsigned long j = jiffies;
	for (unsigned long i = 0; i < 20000000 && jiffies == j; i++)
		cpu_relax();
	return jiffies != j;
}

static void test_shares(struct selftest_ctx *__kt)
{
	for (int i = 0; i < 2; i++) {
		spinners[i].loops = 0;
		spinners[i].task = kthread_create(spin, &spinners[i], "spin%d", i);
		KT_EXPECT(!IS_ERR(spinners[i].task));
		if (IS_ERR(spinners[i].task))
			return;
	}
	set_user_nice(spinners[0].task, 0);
	set_user_nice(spinners[1].task, 5);
	// Shares are a property of one runqueue: on several processors the two
	// would each have one to themselves.
	for (auto &s : spinners)
		kthread_bind(s.task, smp_processor_id());
	KT_EXPECT_EQ(spinners[0].task->se.load.weight, 1024ul);
	KT_EXPECT_EQ(spinners[1].task->se.load.weight, 335ul);
	wake_up_process(spinners[0].task);
	wake_up_process(spinners[1].task);

	// Settle, then measure over three seconds of the tick.
	sleep_jiffies(200);
	u64 r0 = spinners[0].task->se.total_runtime, r1 = spinners[1].task->se.total_runtime;
	sleep_jiffies(3000);
	u64 d0 = spinners[0].task->se.total_runtime - r0, d1 = spinners[1].task->se.total_runtime - r1;
	// nice 0 against nice 5 is 1024:335, a share of 75.3% for nice 0.
	do_div(d0, 1000000);
	do_div(d1, 1000000);
	u32 ms0 = (u32)d0, ms1 = (u32)d1;
	u32 share = ms0 + ms1 ? ms0 * 1000 / (ms0 + ms1) : 0;
	printk(KERN_INFO "selftest sched: nice 0 ran %u ms, nice 5 ran %u ms (share %u/1000)\n", ms0, ms1, share);
	KT_EXPECT(ms0 + ms1 > 2500); // they had the CPU between them
	KT_EXPECT(share >= 723 && share <= 783);

	// A FIFO thread woken by its timer preempts them at once.
	struct task_struct *rt = kthread_create(rt_thread, nullptr, "rt");
	KT_EXPECT(!IS_ERR(rt));
	if (!IS_ERR(rt)) {
		kthread_bind(rt, smp_processor_id());
		struct sched_param param = {50};
		KT_EXPECT_EQ(sched_setscheduler(rt, SCHED_FIFO, &param), 0);
		KT_EXPECT(rt->sched_class == &rt_sched_class && rt->prio == 49);
		wake_up_process(rt);
		sleep_jiffies(500);
		kthread_stop(rt);
		printk(KERN_INFO "selftest sched: real-time rounds %lu, wake-up latency %lu ticks in all\n",
		       rt_rounds, rt_latency);
		KT_EXPECT(rt_rounds >= 10);
		KT_EXPECT(rt_latency <= rt_rounds); // at most a tick each
		KT_EXPECT_EQ(rt_fair_loops, 0ul);
	}

	kthread_stop(spinners[0].task);
	kthread_stop(spinners[1].task);
}

// ---- What a switch loads for a task that asks for more -----------------------------

struct xtra_probe {
	unsigned long dr[4];
	bool tsd;
	struct completion done;
};

static int xtra_fn(void *arg)
{
	struct xtra_probe *p = (struct xtra_probe *)arg;
	for (int i = 0; i < 4; i++)
		get_debugreg(p->dr[i], i);
	p->tsd = read_cr4() & X86_CR4_TSD;
	complete(&p->done);
	return 0;
}

// Runs xtra_fn once on this CPU, in a thread that setup (task) prepares
// before its first switch; false when the thread could not be made.
template <typename Setup> static bool run_probe(struct selftest_ctx *__kt, struct xtra_probe *p, Setup setup)
{
	*p = {};
	init_completion(&p->done);
	struct task_struct *t = kthread_create(xtra_fn, p, "xtra");
	KT_EXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return false;
	setup(t);
	kthread_bind(t, smp_processor_id());
	wake_up_process(t);
	wait_for_completion(&p->done);
	return true;
}

// A task with its own debug registers gets them loaded when it is switched
// in; a task whose counter read is privileged gets CR4.TSD, and the next
// task without the flag gets it cleared again.
static void test_switch_xtra(struct selftest_ctx *__kt)
{
	static constexpr unsigned long addrs[4] = {0xc0001000, 0xc0002000, 0xc0003000, 0xc0004000};
	for (int i = 0; i < 4; i++)
		set_debugreg(0UL, i);

	struct xtra_probe p;
	bool started = run_probe(__kt, &p, [](struct task_struct *t) {
		for (int i = 0; i < 4; i++)
			t->thread.debugreg[i] = addrs[i];
		t->thread.debugreg[6] = 0;
		t->thread.debugreg[7] = 0; // nothing enabled: the addresses are only loaded
		set_tsk_thread_flag(t, TIF_DEBUG);
		set_tsk_thread_flag(t, TIF_NOTSC);
	});
	if (!started)
		return;
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(p.dr[i], addrs[i]);
	KT_EXPECT(p.tsd);
	KT_EXPECT(!(read_cr4() & X86_CR4_TSD));

	// Without the flag nothing is loaded.
	for (int i = 0; i < 4; i++)
		set_debugreg(0UL, i);
	if (!run_probe(__kt, &p, [](struct task_struct *t) { t->thread.debugreg[0] = addrs[0]; }))
		return;
	KT_EXPECT_EQ(p.dr[0], 0ul);
	KT_EXPECT(!p.tsd);
}

// Every switch to a task that was woken or preempted records its wait, on
// this CPU's slot, for the host and for the environment the task acts for.
static void test_sched_latency(struct selftest_ctx *__kt)
{
	int cpu = smp_processor_id();
	struct kstat_lat_snap *host = &kstat_glob.sched_lat.cur[cpu];
	struct kstat_lat_snap *env = &get_exec_env()->sched_lat.cur[cpu];
	struct kstat_lat_snap host0 = *host, env0 = *env;

	// Its start after the wake-up, then ours after its complete.
	struct xtra_probe p;
	if (!run_probe(__kt, &p, [](struct task_struct *) {}))
		return;

	struct {
		struct kstat_lat_snap *now;
		struct kstat_lat_snap before;
	} slots[] = {{host, host0}, {env, env0}};
	for (auto &slot : slots) {
		const struct kstat_lat_snap *s = slot.now, &s0 = slot.before;
		KT_EXPECT(s->count >= s0.count + 2);
		KT_EXPECT(s->totlat > s0.totlat);
		KT_EXPECT(s->maxlat >= s0.maxlat && s->maxlat <= s->totlat);
		KT_EXPECT_EQ(s->seq % 2, 0u);
		KT_EXPECT_EQ(s->seq - s0.seq, 2 * (s->count - s0.count));
	}
}

struct delay_probe {
	unsigned long runs;
	u64 queued_when_run; // its own stamp, read once it runs
};

static int delay_fn(void *arg)
{
	struct delay_probe *p = (struct delay_probe *)arg;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		p->queued_when_run = current->sched_info.last_queued;
		p->runs++;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// Delay accounting: a wake-up stamps the task with the runqueue clock of
// that moment, whatever an earlier wait left, and the switch to it adds
// the wait since then to its run delay, counts the run and clears the
// stamp, so that the next wake-up starts a wait of its own.
static void test_run_delay(struct selftest_ctx *__kt, bool tick)
{
	if (!delayacct_on)
		return;
	int cpu = smp_processor_id();
	struct delay_probe p = {};
	struct task_struct *t = kthread_create(delay_fn, &p, "delayq");
	KT_EXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	kthread_bind(t, cpu);
	wake_up_process(t);
	for (int round = 0; round < 3; round++) {
		// Asleep off its queue, as the wait of each round starts.
		yield_until(p.runs == (unsigned long)round + 1 && !t->se.queued);
		KT_EXPECT_EQ(p.queued_when_run, 0ULL);
		unsigned long pcount = t->sched_info.pcount;
		u64 delay = t->sched_info.run_delay;
		// With interrupts off nothing moves this CPU's clock between the
		// wake-up and the read. The thread then waits two ticks before
		// it may run (this one is never preempted in the kernel): a clock
		// that only moves with the tick (no cycle counter) has moved by
		// then too.
		local_irq_disable();
		wake_up_process(t);
		u64 queued = t->sched_info.last_queued, clock = cpu_rq(cpu)->clock;
		local_irq_enable();
		if (tick) {
			unsigned long j = jiffies;
			while (jiffies - j < 2)
				cpu_relax();
		}
		KT_EXPECT(queued != 0);
		KT_EXPECT_EQ(queued, clock);
		yield_until(p.runs == (unsigned long)round + 2);
		KT_EXPECT(t->sched_info.pcount > pcount);
		u64 added = t->sched_info.run_delay - delay;
		KT_EXPECT(added <= cpu_rq(cpu)->clock - queued);
		if (tick)
			KT_EXPECT(added > 0);
	}
	kthread_stop(t);
}

KSELFTEST_THREADS(sched)
{
	// A yield goes behind the other runnable threads, so the lock tests
	// below really contend.
	unsigned int compat_yield = sysctl_sched_compat_yield;
	sysctl_sched_compat_yield = 1;
	// On one CPU, so the per-CPU properties below (preemption notifiers,
	// shares, real-time preemption) are measured where the threads run.
	cpumask_t allowed = current->cpus_allowed;
	(void)set_cpus_allowed(current, cpumask_of_cpu(0));
	bool tick = tick_runs();
	if (!tick)
		printk(KERN_WARNING "selftest sched: no timer tick, the timed parts are left out\n");
	test_kthreads(KT_CTX);
	test_bind(KT_CTX);
	if (tick)
		test_schedule(KT_CTX);
	test_completions(KT_CTX, tick);
	test_wait_queues(KT_CTX);
	test_sync_wakeup(KT_CTX);
	test_locks(KT_CTX);
	test_bkl(KT_CTX);
	test_switch_xtra(KT_CTX);
	test_sched_latency(KT_CTX);
	test_run_delay(KT_CTX, tick);
	sysctl_sched_compat_yield = compat_yield;
	if (tick)
		test_shares(KT_CTX);
	(void)set_cpus_allowed(current, allowed);
}

// Run with "isolcpus=1,40,3": numbers past the last CPU are ignored.
KSELFTEST(sched_isolcpus)
{
	if (!strstr(saved_command_line, "isolcpus=1,40,3")) {
		KT_SKIP("needs isolcpus=1,40,3");
		return;
	}
	cpumask_t expect = CPU_MASK_NONE;
	cpu_set(1, expect);
	cpu_set(3, expect);
	KT_EXPECT(cpus_equal(cpu_isolated_map, expect));
}
