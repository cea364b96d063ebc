// The LRU lists' own flag bits share a page's flags word with bits that
// other processors change without the LRU lock: the page lock above all.
// One CPU puts a page on its zone's list through a pagevec, activates it
// and takes it off again, over and over, while a thread on another CPU
// locks and unlocks the same page; the lock must never be lost to the
// list moves (an unlock would find it clear) nor come back by itself (the
// next lock would find it held). Only real parallel processors show this,
// so the boot that runs the suite gives the emulator one thread per CPU.
#include <kavix/selftest.h>
#include <kavix/printk.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>
#include <kavix/gfp.h>
#include <kavix/pagemap.h>
#include <kavix/pagevec.h>
#include <kavix/swap.h>
#include <kavix/sched.h>
#include <kavix/kthread.h>
#include <kavix/err.h>
#include <kavix/smp.h>
#include <kavix/cpumask.h>
#include <kavix/vmstat.h>
#include <kavix/spinlock.h>
#include <asm/processor.h>

namespace {

constexpr unsigned long rounds = 200000;

struct locker {
	struct page *page;
	volatile int started;
	unsigned long held, lost, stuck;
};

// The only locker of the page: every lock it tries must succeed and every
// unlock must find the bit still set.
int locker_fn(void *arg)
{
	struct locker *l = (struct locker *)arg;
	l->started = 1;
	while (!kthread_should_stop()) {
		if (TestSetPageLocked(l->page)) {
			l->stuck++;
			ClearPageLocked(l->page);
			continue;
		}
		l->held++;
		cpu_relax();
		if (!TestClearPageLocked(l->page))
			l->lost++;
	}
	return 0;
}

// Takes the page off its zone's active list, as isolation would.
void take_off_lru(struct page *page)
{
	struct zone *zone = page_zone(page);
	SpinIrqSaveGuard g(&zone->lru_lock);
	list_del(&page->lru);
	ClearPageLRU(page);
	if (TestClearPageActive(page))
		__dec_zone_state(zone, NR_ACTIVE);
	else
		__dec_zone_state(zone, NR_INACTIVE);
}

} // namespace

KSELFTEST_THREADS(lruflags)
{
	if (num_online_cpus() < 2) {
		KT_SKIP("one processor");
		return;
	}
	static struct locker l;
	l = {};
	l.page = alloc_page(GFP_HIGHUSER);
	KT_EXPECT(l.page != nullptr);
	if (!l.page)
		return;

	cpumask_t saved = current->cpus_allowed;
	const int here = smp_processor_id();
	KT_EXPECT_EQ(set_cpus_allowed(current, cpumask_of_cpu(here)), 0);
	int there = here, cpu;
	for_each_online_cpu(cpu)
		if (cpu != here)
			there = cpu;
	struct task_struct *t = kthread_create(locker_fn, &l, "lruflags");
	KT_EXPECT(!IS_ERR(t));
	if (IS_ERR(t)) {
		set_cpus_allowed(current, saved);
		__free_page(l.page);
		return;
	}
	kthread_bind(t, there);
	wake_up_process(t);
	while (!l.started)
		cpu_relax();

	// The emulator may hand the locker's processor few turns while this
	// loop runs; go on until the two sides have really overlapped, within
	// a bound, so the check below does not hang on how turns fall.
	unsigned long not_added = 0, not_active = 0, done = 0;
	for (; done < rounds || (l.held <= rounds / 100 && done < 20 * rounds); done++) {
		struct pagevec pvec;
		pagevec_init(&pvec, 0);
		get_page(l.page); // the pagevec's reference, dropped by the move
		pagevec_add(&pvec, l.page);
		__pagevec_lru_add(&pvec);
		if (!PageLRU(l.page))
			not_added++;
		activate_page(l.page);
		if (!PageActive(l.page))
			not_active++;
		take_off_lru(l.page);
	}
	kthread_stop(t);
	set_cpus_allowed(current, saved);
	printk("lruflags: %lu rounds, %lu holds; lost %lu, stuck %lu, not added %lu, not active %lu\n", done,
	       l.held, l.lost, l.stuck, not_added, not_active);

	KT_EXPECT_EQ(not_added, 0UL);
	KT_EXPECT_EQ(not_active, 0UL);
	KT_EXPECT_EQ(l.lost, 0UL);
	KT_EXPECT_EQ(l.stuck, 0UL);
	// Only sides that overlapped say anything: an emulator that runs its
	// processors in turn (as under -icount, where the locker's pause ends
	// its turn) lets the locker in a few times a tick and cannot show the
	// race at all; the boot that runs this suite alone runs them at once.
	if (l.held <= rounds / 100)
		KT_SKIP("the two processors did not run side by side");
	KT_EXPECT(!PageLocked(l.page) && !PageLRU(l.page) && !PageActive(l.page));
	KT_EXPECT_EQ(page_count(l.page), 1);
	__free_page(l.page);
}
