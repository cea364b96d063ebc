// The flusher threads ("pdflush"): a small pool of kernel threads that
// run write-back work handed to them (background and periodic writeback,
// laptop-mode syncs). The pool keeps between 2 and 8 threads: a thread
// that finds no idle sibling after its work starts another (at most one a
// second), and the longest-idle thread exits when more than 2 have idled
// for over a second.
#include <kavix/writeback.h>
#include <kavix/kthread.h>
#include <kavix/sched.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <asm/bug.h>

#define MIN_PDFLUSH_THREADS 2
#define MAX_PDFLUSH_THREADS 8

namespace {

struct pdflush_work {
	struct task_struct *who;
	void (*fn)(unsigned long);
	unsigned long arg0;
	struct list_head list; // in pdflush_list while idle
	unsigned long when_i_went_to_sleep;
};

DEFINE_SPINLOCK(pdflush_lock);
LIST_HEAD(pdflush_list); // idle threads, most recently idle first
unsigned long last_empty_jifs; // when pdflush_list last became empty

} // namespace

int nr_pdflush_threads;

static void start_one_pdflush_thread(void);

static __no_lock_analysis int __pdflush(struct pdflush_work *my_work)
{
	current->flags |= PF_FLUSHER | PF_SWAPWRITE;
	my_work->fn = nullptr;
	my_work->who = current;
	INIT_LIST_HEAD(&my_work->list);

	spin_lock_irq(&pdflush_lock);
	nr_pdflush_threads++;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		list_move(&my_work->list, &pdflush_list);
		my_work->when_i_went_to_sleep = jiffies;
		spin_unlock_irq(&pdflush_lock);
		schedule();
		spin_lock_irq(&pdflush_lock);
		if (!list_empty(&my_work->list)) {
			// Woken without work being handed over.
			my_work->fn = nullptr;
			continue;
		}
		if (!my_work->fn) {
			printk("pdflush: bogus wakeup\n");
			continue;
		}
		spin_unlock_irq(&pdflush_lock);

		(*my_work->fn)(my_work->arg0);

		// Every thread busy for a while now: one more, unlocked tests
		// being good enough (a thread too many or too few is righted
		// later).
		if (time_after(jiffies, last_empty_jifs + HZ) && list_empty(&pdflush_list) &&
		    nr_pdflush_threads < MAX_PDFLUSH_THREADS)
			start_one_pdflush_thread();

		spin_lock_irq(&pdflush_lock);
		my_work->fn = nullptr;
		// Too many idle for too long: this one goes. Resetting the
		// oldest sleeper's time lets at most one go per second.
		if (list_empty(&pdflush_list))
			continue;
		if (nr_pdflush_threads <= MIN_PDFLUSH_THREADS)
			continue;
		struct pdflush_work *pdf = list_entry(pdflush_list.prev, struct pdflush_work, list);
		if (time_after(jiffies, pdf->when_i_went_to_sleep + HZ)) {
			pdf->when_i_went_to_sleep = jiffies;
			break;
		}
	}
	nr_pdflush_threads--;
	spin_unlock_irq(&pdflush_lock);
	return 0;
}

// The work record lives on the thread's own stack.
static int pdflush(void *)
{
	struct pdflush_work my_work;
	set_user_nice(current, 0);
	return __pdflush(&my_work);
}

KAPI int pdflush_operation(void (*fn)(unsigned long), unsigned long arg0)
{
	BUG_ON(fn == nullptr);
	SpinIrqSaveGuard g(&pdflush_lock);
	if (list_empty(&pdflush_list))
		return -1;
	struct pdflush_work *pdf = list_entry(pdflush_list.next, struct pdflush_work, list);
	list_del_init(&pdf->list);
	if (list_empty(&pdflush_list))
		last_empty_jifs = jiffies;
	pdf->fn = fn;
	pdf->arg0 = arg0;
	wake_up_process(pdf->who);
	return 0;
}

static void start_one_pdflush_thread(void) { kthread_run(pdflush, nullptr, "pdflush"); }

static int __init pdflush_init(void)
{
	for (int i = 0; i < MIN_PDFLUSH_THREADS; i++)
		start_one_pdflush_thread();
	return 0;
}
module_init(pdflush_init);
