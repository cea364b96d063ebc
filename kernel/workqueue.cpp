// Workqueues: per-CPU queues of work items served by worker threads, delayed
// items armed on a timer, flushing through barrier items, cancelling with
// the pending bit as the ownership token, and the shared "events" queue.
// Each queue's lock is taken with interrupts off, so items may be queued
// from interrupt context; workqueue_mutex serialises creation, destruction
// and CPU hotplug of the workers.
#include <kavix/workqueue.h>
#include <kavix/sched.h>
#include <kavix/kthread.h>
#include <kavix/completion.h>
#include <kavix/mutex.h>
#include <kavix/wait.h>
#include <kavix/slab.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/preempt.h>
#include <kavix/notifier.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/errno.h>
#include <kavix/start_kernel.h>


// Runs queued functions in worker threads and lets callers wait for them or cancel them. An item's
// data word carries both its pending bit and the address of its per-CPU queue: whoever sets the
// bit may queue the item, directly or through a timer, and run_workqueue clears it just before the
// call. Flushing and cancelling put a barrier item on the queue and sleep until the worker reaches
// it. Workers are created with the queue or by the hotplug callback, and must be flushed before
// they are stopped, because a stopping worker leaves its list unread.
struct cpu_workqueue_struct {
	spinlock_t lock;
	struct list_head worklist;
	wait_queue_head_t more_work; // the worker sleeps here
	struct work_struct *current_work; // running now, or null
	struct workqueue_struct *wq;
	struct task_struct *thread;
	int run_depth; // nesting of run_workqueue
} __aligned(128);

struct workqueue_struct {
	struct cpu_workqueue_struct *cpu_wq; // one per possible CPU
	struct list_head list;               // in workqueues (multi-threaded only)
	const char *name;                    // the caller's string
	int singlethread;
	int freezeable;
};
static_assert(sizeof(struct workqueue_struct) == 24);

static DEFINE_MUTEX(workqueue_mutex); // guards workqueues and CPU hotplug of workers
static LIST_HEAD(workqueues);
// Since a CPU is never removed, walks over this map can reach one that is down; its queue must
// therefore stay initialised, and an empty one costs a flush nothing.
static cpumask_t cpu_populated_map; // CPUs that came up since boot; only grows
static int singlethread_cpu;
static cpumask_t cpu_singlethread_map;
static struct workqueue_struct *keventd_wq;


static inline int is_single_threaded(struct workqueue_struct *wq) { return wq->singlethread; }

static const cpumask_t *wq_cpu_map(struct workqueue_struct *wq)
{
	return is_single_threaded(wq) ? &cpu_singlethread_map : &cpu_populated_map;
}

static struct cpu_workqueue_struct *wq_per_cpu(struct workqueue_struct *wq, int cpu)
{
	// Whatever CPU the caller is on, a single-threaded queue has only this one slot with a worker,
	// so all its items end up in one list.
	if (unlikely(is_single_threaded(wq)))
		cpu = singlethread_cpu;
	return &wq->cpu_wq[cpu];
}

static inline struct cpu_workqueue_struct *get_wq_data(struct work_struct *work)
{
	return (struct cpu_workqueue_struct *)(ACCESS_ONCE(work->data) & WORK_STRUCT_WQ_DATA_MASK);
}

// Only the owner of the pending bit may do this.
static inline void set_wq_data(struct work_struct *work, struct cpu_workqueue_struct *cwq)
{
	BUG_ON(!work_pending(work));
	// Address and flags share the word, so the flag bits, pending among them, are carried over
	// when the queue changes.
	work->data = (unsigned long)cwq | (work->data & WORK_STRUCT_FLAG_MASK);
}

static void insert_work(struct cpu_workqueue_struct *cwq, struct work_struct *work, int tail)
{
	set_wq_data(work, cwq);
	// A grabber that finds the item on the list must see its queue.
	smp_wmb();
	if (tail)
		list_add_tail(&work->entry, &cwq->worklist);
	else
		list_add(&work->entry, &cwq->worklist);
	wake_up(&cwq->more_work);
}

static void __queue_work(struct cpu_workqueue_struct *cwq, struct work_struct *work)
{
	SpinIrqSaveGuard guard(&cwq->lock);
	insert_work(cwq, work, 1);
}

KAPI int queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	// An item already pending isn't queued twice: the caller gets 0, and the one run still to come
	// serves both requests.
	if (test_and_set_bit(WORK_STRUCT_PENDING, work_data_bits(work)))
		return 0;
	BUG_ON(!list_empty(&work->entry));
	__queue_work(wq_per_cpu(wq, smp_processor_id()), work);
	return 1;
}

static void delayed_work_timer_fn(unsigned long __data)
{
	struct delayed_work *dwork = (struct delayed_work *)__data;
	struct workqueue_struct *wq = get_wq_data(&dwork->work)->wq;
	// The CPU is chosen again here, so on a multi-threaded queue the item runs where the timer
	// fired, which need not be where it was armed.
	__queue_work(wq_per_cpu(wq, smp_processor_id()), &dwork->work);
}

KAPI int queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct work_struct *work = &dwork->work;
	// The bit stays set from arming until the worker takes the item, so a second call meanwhile
	// returns 0 and leaves the first delay unchanged.
	if (test_and_set_bit(WORK_STRUCT_PENDING, work_data_bits(work)))
		return 0;
	BUG_ON(timer_pending(timer));
	BUG_ON(!list_empty(&work->entry));
	// The timer function finds the workqueue through this.
	set_wq_data(work, wq_per_cpu(wq, smp_processor_id()));
	timer->expires = jiffies + delay;
	timer->data = (unsigned long)dwork;
	timer->function = delayed_work_timer_fn;
	if (unlikely(cpu >= 0))
		add_timer_on(timer, cpu);
	else
		add_timer(timer);
	return 1;
}

KAPI int queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	if (delay == 0)
		return queue_work(wq, &dwork->work);
	return queue_delayed_work_on(-1, wq, dwork, delay);
}

// ---- the workers ----------------------------------------------------------------------

static void run_workqueue(struct cpu_workqueue_struct *cwq)
{
	spin_lock_irq(&cwq->lock);
	cwq->run_depth++;
	// The worker's own loop is depth 1 and each item that flushes its own queue adds one, so the
	// report starts at the third nested flush, depth 4. The items are still run.
	if (cwq->run_depth > 3) {
		printk("%s: recursion depth exceeded: %d\n", "run_workqueue", cwq->run_depth);
		dump_stack();
	}
	while (!list_empty(&cwq->worklist)) {
		struct work_struct *work = list_first_entry(&cwq->worklist, struct work_struct, entry);
		// Saved because the function may free its item: after the call work is not touched again,
		// and the report below prints f instead.
		work_func_t f = work->func;
		// Set under the same lock hold that unlinks the item, so a flusher sees it either on the
		// list or as current_work, never in neither place.
		cwq->current_work = work;
		list_del_init(&work->entry);
		spin_unlock_irq(&cwq->lock);

		BUG_ON(get_wq_data(work) != cwq);
		// Cleared before the call, so the function may queue its own
		// item again.
		work_clear_pending(work);
		f(work);

		// A function must return with the preempt count at zero; anything else points to a lock
		// still held. This is only reported, and the worker goes on.
		if (unlikely(preempt_count() & ~PREEMPT_ACTIVE)) {
			printk(KERN_ERR "BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n", current->comm,
			       preempt_count(), task_pid_nr(current));
			printk(KERN_ERR "    last function: ");
			__print_symbol("%s\n", (unsigned long)f);
			dump_stack();
		}

		spin_lock_irq(&cwq->lock);
		cwq->current_work = nullptr;
	}
	cwq->run_depth--;
	spin_unlock_irq(&cwq->lock);
}

static int worker_thread(void *__cwq)
{
	struct cpu_workqueue_struct *cwq = (struct cpu_workqueue_struct *)__cwq;
	DEFINE_WAIT(wait);

	// There is no freezer yet: a freezable worker only gives up its
	// exemption, so that it is frozen once there is one.
	if (cwq->wq->freezeable)
		current->flags &= ~PF_NOFREEZE;
	set_user_nice(current, -5);

	for (;;) {
		// Queued as a sleeper before the list is tested: an item added between the test and
		// schedule() makes the worker runnable again, so the wake-up isn't lost.
		prepare_to_wait(&cwq->more_work, &wait, TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && list_empty(&cwq->worklist))
			schedule();
		finish_wait(&cwq->more_work, &wait);
		// Stop is tested before the list, so items still queued at this point would not run;
		// cleanup_workqueue_thread flushes first for that reason.
		if (kthread_should_stop())
			break;
		run_workqueue(cwq);
	}
	return 0;
}

// ---- flushing and cancelling -----------------------------------------------------------

struct wq_barrier {
	// Lives on the waiter's stack. That works because the waiter sleeps until done completes and
	// run_workqueue leaves an item alone after calling its function.
	struct work_struct work;
	struct completion done;
};

static void wq_barrier_func(struct work_struct *work)
{
	struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
	complete(&barr->done);
}

// Queue lock held.
static void insert_wq_barrier(struct cpu_workqueue_struct *cwq, struct wq_barrier *barr, int tail)
{
	INIT_WORK(&barr->work, wq_barrier_func);
	// insert_work insists on a pending item. The plain bit operation is enough, as no one else can
	// see the barrier yet.
	__set_bit(WORK_STRUCT_PENDING, work_data_bits(&barr->work));
	init_completion(&barr->done);
	insert_work(cwq, &barr->work, tail);
}

static void flush_cpu_workqueue(struct cpu_workqueue_struct *cwq)
{
	if (cwq->thread == current) {
		// Waiting on ourselves would never end: run the queue nested.
		run_workqueue(cwq);
		return;
	}
	struct wq_barrier barr;
	int active = 0;
	spin_lock_irq(&cwq->lock);
	// An empty list isn't enough to skip the wait, since the last item may have left it and still
	// be running.
	if (!list_empty(&cwq->worklist) || cwq->current_work) {
		insert_wq_barrier(cwq, &barr, 1);
		active = 1;
	}
	spin_unlock_irq(&cwq->lock);
	if (active)
		wait_for_completion(&barr.done);
}

// Waits for what was queued before the call; later items may still be
// pending when it returns.
KAPI void flush_workqueue(struct workqueue_struct *wq)
{
	cond_resched();
	int cpu;
	for_each_cpu_mask(cpu, *wq_cpu_map(wq)) flush_cpu_workqueue(&wq->cpu_wq[cpu]);
}

// 1: the item was taken off its queue; 0: it was idle and the pending bit
// is ours now; -1: someone is queueing it right now, try again.
static int try_to_grab_pending(struct work_struct *work)
{
	if (!test_and_set_bit(WORK_STRUCT_PENDING, work_data_bits(work)))
		return 0;
	struct cpu_workqueue_struct *cwq = get_wq_data(work);
	// Pending but with no queue recorded yet: another caller has set the bit and not reached
	// set_wq_data.
	if (!cwq)
		return -1;
	int ret = -1;
	spin_lock_irq(&cwq->lock);
	if (!list_empty(&work->entry)) {
		// Pairs with the write barrier of insert_work.
		smp_rmb();
		// The item may have been requeued elsewhere before the lock was taken. Its list then
		// belongs to another queue's lock, and unlinking it under this one could corrupt that
		// list, so the caller retries.
		if (cwq == get_wq_data(work)) {
			list_del_init(&work->entry);
			ret = 1;
		}
	}
	spin_unlock_irq(&cwq->lock);
	return ret;
}

static void wait_on_cpu_work(struct cpu_workqueue_struct *cwq, struct work_struct *work)
{
	struct wq_barrier barr;
	int running = 0;
	spin_lock_irq(&cwq->lock);
	if (unlikely(cwq->current_work == work)) {
		// Put at the head, so it runs right after the current item and the wait doesn't extend to
		// everything else queued.
		insert_wq_barrier(cwq, &barr, 0);
		running = 1;
	}
	spin_unlock_irq(&cwq->lock);
	if (unlikely(running))
		wait_for_completion(&barr.done);
}

static void wait_on_work(struct work_struct *work)
{
	struct cpu_workqueue_struct *cwq = get_wq_data(work);
	if (!cwq)
		return; // never queued
	struct workqueue_struct *wq = cwq->wq;
	int cpu;
	// Data names only the last queue used, while an earlier run may still be going on another CPU,
	// so every CPU in the queue's map is checked.
	for_each_cpu_mask(cpu, *wq_cpu_map(wq)) wait_on_cpu_work(&wq->cpu_wq[cpu], work);
}

static int __cancel_work_timer(struct work_struct *work, struct timer_list *timer)
{
	int ret;
	do {
		// A timer stopped before firing leaves the pending bit set by queue_delayed_work_on, which
		// now belongs to this caller, so nothing needs grabbing.
		ret = timer && del_timer(timer);
		if (!ret)
			ret = try_to_grab_pending(work);
		// Waits with the pending bit held once the grab succeeds, so a function that requeues
		// itself gets 0 and can't start again. Must not be called from the item's own function,
		// which would wait for itself.
		wait_on_work(work);
	} while (unlikely(ret < 0));
	// Gives the bit back; from here on the item can be queued again.
	work_clear_pending(work);
	return ret;
}

KAPI int cancel_work_sync(struct work_struct *work) { return __cancel_work_timer(work, nullptr); }

KAPI int cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_timer(&dwork->work, &dwork->timer);
}

// ---- the shared queue ---------------------------------------------------------------------

KAPI int schedule_work(struct work_struct *work) { return queue_work(keventd_wq, work); }

KAPI int schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(keventd_wq, dwork, delay);
}

KAPI int schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, keventd_wq, dwork, delay);
}

KAPI void flush_scheduled_work(void) { flush_workqueue(keventd_wq); }

KAPI int schedule_on_each_cpu(work_func_t func)
{
	struct work_struct *works = (struct work_struct *)kmalloc(NR_CPUS * sizeof(*works), GFP_KERNEL);
	if (!works)
		return -ENOMEM;
	int cpu;
	{
		MutexGuard guard(&workqueue_mutex); // no CPU comes or goes meanwhile
		for_each_online_cpu(cpu) {
			struct work_struct *work = &works[cpu];
			INIT_WORK(work, func);
			// These items bypass queue_work, so the bit that set_wq_data checks is set by hand.
			set_bit(WORK_STRUCT_PENDING, work_data_bits(work));
			__queue_work(&keventd_wq->cpu_wq[cpu], work);
		}
	}
	// The array can be freed only after each item has run, and the flush also waits for unrelated
	// items already on the shared queue.
	flush_workqueue(keventd_wq);
	kfree(works);
	return 0;
}

KAPI int keventd_up(void) { return keventd_wq != nullptr; }

KAPI int current_is_keventd(void)
{
	BUG_ON(!keventd_wq);
	return current == keventd_wq->cpu_wq[smp_processor_id()].thread;
}

KAPI int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	// Returns 0 when fn has already run and 1 when it was handed to the shared queue; in that case
	// ew must stay valid until the worker has called fn.
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

// ---- creation and destruction ---------------------------------------------------------------

static struct cpu_workqueue_struct *init_cpu_workqueue(struct workqueue_struct *wq, int cpu)
{
	struct cpu_workqueue_struct *cwq = &wq->cpu_wq[cpu];
	cwq->wq = wq;
	spin_lock_init(&cwq->lock);
	INIT_LIST_HEAD(&cwq->worklist);
	init_waitqueue_head(&cwq->more_work);
	return cwq;
}

static int create_workqueue_thread(struct cpu_workqueue_struct *cwq, int cpu)
{
	struct workqueue_struct *wq = cwq->wq;
	// A queue named "events" gets "events/2" for CPU 2; a single-threaded one uses the bare name
	// and the extra argument is ignored.
	const char *fmt = is_single_threaded(wq) ? "%s" : "%s/%d";
	struct task_struct *p = kthread_create(worker_thread, cwq, fmt, wq->name, cpu);
	if (IS_ERR(p))
		return PTR_ERR(p);
	cwq->thread = p;
	return 0;
}

static void start_workqueue_thread(struct cpu_workqueue_struct *cwq, int cpu)
{
	if (struct task_struct *p = cwq->thread) {
		// A negative cpu wakes the worker without binding it, as for single-threaded queues.
		if (cpu >= 0)
			kthread_bind(p, cpu);
		wake_up_process(p);
	}
}

static void cleanup_workqueue_thread(struct cpu_workqueue_struct *cwq)
{
	if (!cwq->thread)
		return;
	flush_cpu_workqueue(cwq);
	kthread_stop(cwq->thread);
	cwq->thread = nullptr;
}

KAPI void destroy_workqueue(struct workqueue_struct *wq)
{
	{
		MutexGuard guard(&workqueue_mutex);
		// Taken off the list first, so that the hotplug callback can't give the queue a new worker
		// while it is torn down. A single-threaded queue's entry links to itself, which makes this
		// harmless.
		list_del(&wq->list);
	}
	int cpu;
	for_each_cpu_mask(cpu, *wq_cpu_map(wq)) cleanup_workqueue_thread(&wq->cpu_wq[cpu]);
	kfree(wq->cpu_wq);
	kfree(wq);
}

KAPI struct workqueue_struct *__create_workqueue_key(const char *name, int singlethread, int freezeable)
{
	struct workqueue_struct *wq = (struct workqueue_struct *)kzalloc(sizeof(*wq), GFP_KERNEL);
	if (!wq)
		return nullptr;
	wq->cpu_wq = (struct cpu_workqueue_struct *)kzalloc(NR_CPUS * sizeof(*wq->cpu_wq), GFP_KERNEL);
	if (!wq->cpu_wq) {
		kfree(wq);
		return nullptr;
	}
	// Only the pointer is kept, so the string must outlive the queue: a CPU coming up later names
	// its worker from it.
	wq->name = name;
	wq->singlethread = singlethread;
	wq->freezeable = freezeable;
	INIT_LIST_HEAD(&wq->list);

	int err = 0;
	if (singlethread) {
		struct cpu_workqueue_struct *cwq = init_cpu_workqueue(wq, singlethread_cpu);
		err = create_workqueue_thread(cwq, singlethread_cpu);
		start_workqueue_thread(cwq, -1);
	} else {
		MutexGuard guard(&workqueue_mutex);
		list_add(&wq->list, &workqueues);
		int cpu;
		for_each_possible_cpu(cpu) {
			// Done for each possible CPU, even offline or after an error, because a later hotplug
			// creates only the thread and expects lock and list to be ready.
			struct cpu_workqueue_struct *cwq = init_cpu_workqueue(wq, cpu);
			if (err || !cpu_online(cpu))
				continue;
			err = create_workqueue_thread(cwq, cpu);
			start_workqueue_thread(cwq, cpu);
		}
	}
	if (err) {
		// Reached after the mutex guard's scope has ended, as destroy_workqueue takes the mutex
		// itself. CPUs that got no worker are skipped there by their null thread.
		destroy_workqueue(wq);
		return nullptr;
	}
	return wq;
}

// ---- CPU hotplug ------------------------------------------------------------------------------

static int workqueue_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	int cpu = (long)hcpu;
	// The suspend and resume variants of an action are handled like the plain ones.
	action &= ~CPU_TASKS_FROZEN;

	switch (action) {
	case CPU_LOCK_ACQUIRE:
		// Kept until CPU_LOCK_RELEASE: the actions in between walk workqueues without locking and
		// rely on it.
		mutex_lock(&workqueue_mutex);
		return NOTIFY_OK;
	case CPU_LOCK_RELEASE:
		mutex_unlock(&workqueue_mutex);
		return NOTIFY_OK;
	case CPU_UP_PREPARE:
		cpu_set(cpu, cpu_populated_map);
	}

	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		struct cpu_workqueue_struct *cwq = &wq->cpu_wq[cpu];
		switch (action) {
		case CPU_UP_PREPARE:
			if (!create_workqueue_thread(cwq, cpu))
				break;
			printk(KERN_ERR "workqueue for %i failed\n", cpu);
			return NOTIFY_BAD;
		case CPU_ONLINE:
			start_workqueue_thread(cwq, cpu);
			break;
		case CPU_UP_CANCELED:
			// The new worker was created but not yet woken or bound. It is started unbound, as its
			// CPU didn't come up, so that it can serve the flush and the stop; a queue without a
			// thread is passed over.
			start_workqueue_thread(cwq, -1);
			cleanup_workqueue_thread(cwq);
			break;
		case CPU_DEAD:
			cleanup_workqueue_thread(cwq);
			break;
		}
	}
	return NOTIFY_OK;
}

static struct notifier_block workqueue_cpu_nb = {workqueue_cpu_callback, nullptr, 0};

KAPI void __init init_workqueues(void)
{
	// CPUs already up are copied here, since the callback adds only those that come up later. The
	// maps and singlethread_cpu must be set before the first queue is created.
	cpu_populated_map = cpu_online_map;
	singlethread_cpu = first_cpu(cpu_possible_map);
	cpu_singlethread_map = cpumask_of_cpu(singlethread_cpu);
	register_cpu_notifier(&workqueue_cpu_nb);
	keventd_wq = create_workqueue("events");
	BUG_ON(!keventd_wq);
}
