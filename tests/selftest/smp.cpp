// Many processors at work: every processor's delay loop calibrated alike,
// a function called on every CPU and on each one,
// a cross-CPU call refused with interrupts off, a TLB shootdown seen by
// another CPU, CPU-bound threads spread one per CPU, affinity, stop_machine,
// a sequence-lock reader that meets a writer inside,
// and a CPU taken offline and back with its tasks, timers, waiting
// high-resolution timer callbacks, RCU callbacks, per-CPU pages and pages
// batched for the LRU lists moved; a CPU taken down just after the last
// task of a fair-share node ended there and the node was removed.
// Every spinning loop here pauses, so an emulator that runs its processors
// in turn moves on to the others.
#include <kavix/selftest.h>
#include <kavix/vmstat.h>
#include <kavix/cpu.h>
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/kthread.h>
#include <kavix/interrupt.h>
#include <kavix/hrtimer.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include <kavix/delay.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>
#include <kavix/swap.h>
#include <kavix/vmalloc.h>
#include <kavix/rcupdate.h>
#include <kavix/notifier.h>
#include <kavix/percpu_counter.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <kavix/seqlock.h>
#include <kavix/fairsched.h>
#include <kavix/syscalls.h>
#include <kavix/pid.h>
#include <kavix/completion.h>
#include <asm/atomic.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/tlbflush.h>
#include "vmstat_fold.h"

namespace {

// ---- Delay calibration -------------------------------------------------------------

// Every processor timed its delay loop against the same tick, and the
// loop runs on the time-stamp counter, whose rate all share: each
// estimate is within an eighth of the truth, so any two within a quarter.
// A processor whose measurement kept the tick's owner from running saw
// the tick too seldom and reads many times the boot processor's rate.
void test_calibration(struct selftest_ctx *__kt)
{
	unsigned long boot_lpj = cpu_data(0).loops_per_jiffy;
	KT_EXPECT(boot_lpj > 0);
	int cpu;
	for_each_online_cpu(cpu) {
		unsigned long lpj = cpu_data(cpu).loops_per_jiffy;
		bool close = lpj > boot_lpj - boot_lpj / 4 && lpj < boot_lpj + boot_lpj / 4;
		if (!close)
			printk(KERN_INFO "smp: CPU%d calibrated lpj=%lu, the boot CPU lpj=%lu\n", cpu, lpj, boot_lpj);
		KT_EXPECT(close);
	}
}

// ---- Function calls ---------------------------------------------------------------

atomic_t hits[NR_CPUS];
atomic_t hits_irqs_off;

void record_call(void *info)
{
	atomic_inc(&hits[smp_processor_id()]);
	if (irqs_disabled())
		atomic_inc(&hits_irqs_off);
	if (info)
		*(int *)info = smp_processor_id();
}

void clear_hits(void)
{
	for (auto &h : hits)
		atomic_set(&h, 0);
	atomic_set(&hits_irqs_off, 0);
}

void test_calls(struct selftest_ctx *__kt)
{
	// Every online CPU once, all with interrupts off.
	clear_hits();
	KT_EXPECT_EQ(on_each_cpu(record_call, nullptr, 0, 1), 0);
	int cpu, once = 0;
	for_each_online_cpu(cpu)
		once += atomic_read(&hits[cpu]) == 1;
	KT_EXPECT_EQ(once, (int)num_online_cpus());
	KT_EXPECT_EQ(atomic_read(&hits_irqs_off), (int)num_online_cpus());

	// Each CPU on its own, the caller's included, and no other.
	for_each_online_cpu(cpu) {
		clear_hits();
		int where = -1;
		KT_EXPECT_EQ(smp_call_function_single(cpu, record_call, &where, 0, 1), 0);
		KT_EXPECT_EQ(where, cpu);
		int total = 0;
		for (auto &h : hits)
			total += atomic_read(&h);
		KT_EXPECT_EQ(total, 1);
	}

	// All but the caller, without waiting for the function to finish.
	clear_hits();
	KT_EXPECT_EQ(smp_call_function(record_call, nullptr, 0, 0), 0);
	unsigned long until = jiffies + HZ;
	while (atomic_read(&hits_irqs_off) < (int)num_online_cpus() - 1 && time_before(jiffies, until))
		cpu_relax();
	KT_EXPECT_EQ(atomic_read(&hits[smp_processor_id()]), 0);
	KT_EXPECT_EQ(atomic_read(&hits_irqs_off), (int)num_online_cpus() - 1);

	// With interrupts off the caller could not answer a call made to it
	// while it waits: the call is refused, and nothing runs.
	clear_hits();
	local_irq_disable();
	int ret = smp_call_function(record_call, nullptr, 0, 1);
	local_irq_enable();
	KT_EXPECT_EQ(ret, -EDEADLK);
	mdelay(5);
	int total = 0;
	for (auto &h : hits)
		total += atomic_read(&h);
	KT_EXPECT_EQ(total, 0);
}

// ---- TLB shootdown ----------------------------------------------------------------

volatile unsigned long *tlb_word;
unsigned long tlb_seen;
void read_tlb_word(void *) { tlb_seen = *tlb_word; }

// A kernel mapping without the global bit is changed here; the other CPU,
// which has read it through its TLB, must see the new page after the
// shootdown.
void test_tlb_shootdown(struct selftest_ctx *__kt, int other)
{
	struct page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL);
	KT_EXPECT(a && b);
	if (!a || !b)
		goto out;
	{
		*(unsigned long *)page_address(a) = 0xaaaa5555;
		*(unsigned long *)page_address(b) = 0xbbbb6666;
		pgprot_t prot = __pgprot(__PAGE_KERNEL & ~_PAGE_GLOBAL);
		void *va = vmap(&a, 1, VM_MAP, prot);
		KT_EXPECT(va != nullptr);
		if (!va)
			goto out;
		tlb_word = (volatile unsigned long *)va;
		KT_EXPECT_EQ(smp_call_function_single(other, read_tlb_word, nullptr, 0, 1), 0);
		KT_EXPECT_EQ(tlb_seen, 0xaaaa5555ul);

		pte_t *pte = lookup_address((unsigned long)va);
		set_pte(pte, mk_pte(b, prot));
		__flush_tlb_one((unsigned long)va);
		KT_EXPECT_EQ(*tlb_word, 0xbbbb6666ul);
		(void)smp_call_function_single(other, read_tlb_word, nullptr, 0, 1);
		if (tlb_seen == 0xaaaa5555ul)
			printk(KERN_INFO "selftest smp: CPU%d still read the old page before the shootdown\n", other);

		flush_tlb_all();
		KT_EXPECT_EQ(smp_call_function_single(other, read_tlb_word, nullptr, 0, 1), 0);
		KT_EXPECT_EQ(tlb_seen, 0xbbbb6666ul);

		set_pte(pte, mk_pte(a, prot));
		flush_tlb_all();
		vunmap(va);
	}
out:
	if (a)
		__free_page(a);
	if (b)
		__free_page(b);
}

// ---- CPU-bound threads -------------------------------------------------------------

struct spinner {
	struct task_struct *task;
	volatile unsigned long loops;
	volatile int cpu;
};
spinner spinners[NR_CPUS];

int spin_fn(void *arg)
{
	struct spinner *s = (struct spinner *)arg;
	while (!kthread_should_stop()) {
		s->loops = s->loops + 1;
		s->cpu = smp_processor_id();
		cpu_relax();
		if (need_resched())
			schedule();
	}
	return 0;
}

int start_spinners(int n)
{
	int started = 0;
	for (int i = 0; i < n; i++) {
		spinners[i] = {};
		struct task_struct *t = kthread_run(spin_fn, &spinners[i], "smpspin%d", i);
		if (IS_ERR(t))
			break;
		spinners[i].task = t;
		started++;
	}
	return started;
}

void stop_spinners(int n)
{
	for (int i = 0; i < n; i++)
		if (spinners[i].task)
			kthread_stop(spinners[i].task);
}

// One CPU-bound thread per CPU: the balancer spreads them, one to a CPU,
// and each then runs close to all the time.
void test_spread(struct selftest_ctx *__kt, int n)
{
	schedule_timeout_uninterruptible(HZ / 2); // settle
	u64 r0[NR_CPUS];
	for (int i = 0; i < n; i++)
		r0[i] = spinners[i].task->se.total_runtime;
	u64 t0 = ktime_to_ns(ktime_get());
	schedule_timeout_uninterruptible(HZ);
	u64 window = ktime_to_ns(ktime_get()) - t0;
	cpumask_t where = CPU_MASK_NONE;
	int full = 0;
	for (int i = 0; i < n; i++) {
		u64 ran = spinners[i].task->se.total_runtime - r0[i];
		cpu_set(task_cpu(spinners[i].task), where);
		if (ran * 10 >= window * 8)
			full++;
		else
			printk(KERN_INFO "selftest smp: spinner %d ran %llu of %llu ns on CPU%d\n", i, ran, window,
			       task_cpu(spinners[i].task));
	}
	KT_EXPECT_EQ(cpus_weight(where), n);
	KT_EXPECT_EQ(full, n);
}

// Holds every other CPU: the spinners stop counting while fn runs.
struct stop_probe {
	unsigned long before, after;
	int irqs_off, cpu;
};

int stop_fn(void *data)
{
	struct stop_probe *p = (struct stop_probe *)data;
	p->irqs_off = irqs_disabled();
	p->cpu = smp_processor_id();
	p->before = 0;
	for (auto &s : spinners)
		p->before += s.loops;
	mdelay(20);
	p->after = 0;
	for (auto &s : spinners)
		p->after += s.loops;
	return 42;
}

void test_stop_machine(struct selftest_ctx *__kt, int other)
{
	struct stop_probe probe = {};
	KT_EXPECT_EQ(stop_machine_run(stop_fn, &probe, NR_CPUS), 42);
	KT_EXPECT(probe.irqs_off);
	KT_EXPECT_EQ(probe.before, probe.after);
	// On a chosen CPU.
	probe = {};
	KT_EXPECT_EQ(stop_machine_run(stop_fn, &probe, other), 42);
	KT_EXPECT_EQ(probe.cpu, other);
	KT_EXPECT_EQ(probe.before, probe.after);
}

// ---- Affinity ----------------------------------------------------------------------

struct affine {
	volatile unsigned long rounds;
	volatile unsigned long seen; // bit per CPU
};

int affine_fn(void *arg)
{
	struct affine *a = (struct affine *)arg;
	while (!kthread_should_stop()) {
		set_bit(smp_processor_id(), &a->seen);
		a->rounds = a->rounds + 1;
		schedule_timeout_uninterruptible(1);
	}
	return 0;
}

// Runs the thread for some rounds and says which CPUs it ran on.
unsigned long rounds_seen(struct affine *a, unsigned long rounds)
{
	a->seen = 0;
	unsigned long r0 = a->rounds, until = jiffies + 5 * HZ;
	while (a->rounds - r0 < rounds && time_before(jiffies, until))
		schedule_timeout_uninterruptible(1);
	return a->rounds - r0 >= rounds ? a->seen : 0;
}

void test_affinity(struct selftest_ctx *__kt)
{
	static struct affine a;
	a = {};
	struct task_struct *t = kthread_run(affine_fn, &a, "smpaffine");
	KT_EXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	int cpu, last = 0;
	for_each_online_cpu(cpu) {
		KT_EXPECT_EQ(set_cpus_allowed(t, cpumask_of_cpu(cpu)), 0);
		KT_EXPECT_EQ(rounds_seen(&a, 20), 1ul << cpu);
		last = cpu;
	}
	// No online CPU in the mask: refused, the old mask stays.
	cpumask_t none = CPU_MASK_NONE;
	KT_EXPECT_EQ(set_cpus_allowed(t, none), -EINVAL);
	cpumask_t absent = CPU_MASK_NONE;
	for (int i = NR_CPUS - 1; i >= 0; i--)
		if (!cpu_possible(i)) {
			cpu_set(i, absent);
			break;
		}
	if (!cpus_empty(absent))
		KT_EXPECT_EQ(set_cpus_allowed(t, absent), -EINVAL);
	KT_EXPECT(cpus_equal(t->cpus_allowed, cpumask_of_cpu(last)));
	KT_EXPECT_EQ(rounds_seen(&a, 10), 1ul << last);
	kthread_stop(t);
}

// ---- Sequence-lock readers -------------------------------------------------------

// Pins the caller to its CPU (its mask saved in *saved) and starts fn on
// another CPU; null when the thread could not be made, the mask restored.
struct task_struct *start_on_other_cpu(struct selftest_ctx *__kt, int (*fn)(void *), void *arg, const char *name,
				       cpumask_t *saved)
{
	*saved = current->cpus_allowed;
	int here = smp_processor_id();
	KT_EXPECT_EQ(set_cpus_allowed(current, cpumask_of_cpu(here)), 0);
	int there = here, cpu;
	for_each_online_cpu(cpu)
		if (cpu != here)
			there = cpu;
	struct task_struct *t = kthread_create(fn, arg, name);
	KT_EXPECT(!IS_ERR(t));
	if (IS_ERR(t)) {
		set_cpus_allowed(current, *saved);
		return nullptr;
	}
	kthread_bind(t, there);
	wake_up_process(t);
	return t;
}

// A reader on another CPU starts while the writer is inside: it must wait
// for the writer and read the section once, not spin through it the whole
// time (those passes take the writer's turns on an emulator that runs its
// processors in turn).
DEFINE_SEQLOCK(probe_lock);

struct seq_probe {
	volatile int value;
	volatile int writer_inside, reading;
	unsigned long passes;
	int seen, odd_starts;
};

int seq_reader_fn(void *arg)
{
	struct seq_probe *p = (struct seq_probe *)arg;
	while (!p->writer_inside)
		cpu_relax();
	p->reading = 1;
	unsigned seq;
	do {
		seq = read_seqbegin(&probe_lock);
		if (seq & 1)
			p->odd_starts++;
		p->passes++;
		p->seen = p->value;
	} while (read_seqretry(&probe_lock, seq));
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

void test_seqlock_reader(struct selftest_ctx *__kt)
{
	static struct seq_probe p;
	p = {};
	p.value = 1;
	// The writer stays on its CPU, the reader runs on another.
	cpumask_t saved;
	struct task_struct *t = start_on_other_cpu(__kt, seq_reader_fn, &p, "smpseq", &saved);
	if (!t)
		return;
	write_seqlock(&probe_lock);
	p.writer_inside = 1;
	while (!p.reading)
		cpu_relax();
	mdelay(5); // the reader is in its section meanwhile
	p.value = 2;
	write_sequnlock(&probe_lock);
	kthread_stop(t);
	set_cpus_allowed(current, saved);
	KT_EXPECT_EQ(p.seen, 2);
	KT_EXPECT_EQ(p.odd_starts, 0);
	KT_EXPECT_EQ(p.passes, 1ul);
}

// ---- Reader-writer locks ----------------------------------------------------------

// Each side meets the other holding the lock on another CPU: the taker must
// wait out the holder (the inline attempt fails and the share it took is
// given back before the out-of-line wait), then get in once it is released,
// and the lock ends with its whole bias, no share lost or left behind.
DEFINE_RWLOCK(probe_rw);

struct rw_probe {
	volatile int step; // 1: take for writing, 2: take for reading
	volatile int inside, done;
	int value, seen;
};

int rw_taker_fn(void *arg)
{
	struct rw_probe *p = (struct rw_probe *)arg;
	while (p->step != 1)
		cpu_relax();
	unsigned long flags;
	write_lock_irqsave(&probe_rw, flags);
	p->inside = 1;
	p->value = 1;
	write_unlock_irqrestore(&probe_rw, flags);
	p->done = 1;
	while (p->step != 2)
		cpu_relax();
	read_lock(&probe_rw);
	p->inside = 2;
	p->seen = p->value;
	read_unlock(&probe_rw);
	p->done = 2;
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

void test_rwlock_contention(struct selftest_ctx *__kt)
{
	static struct rw_probe p;
	p = {};
	cpumask_t saved;
	struct task_struct *t = start_on_other_cpu(__kt, rw_taker_fn, &p, "smprw", &saved);
	if (!t)
		return;

	read_lock(&probe_rw);
	p.step = 1;
	mdelay(5); // the writer is spinning meanwhile
	KT_EXPECT_EQ(p.inside, 0);
	read_unlock(&probe_rw);
	while (p.done != 1)
		cpu_relax();
	KT_EXPECT_EQ(p.value, 1);

	write_lock_irq(&probe_rw);
	p.step = 2;
	mdelay(5); // the reader is spinning meanwhile
	KT_EXPECT_EQ(p.inside, 1);
	p.value = 2;
	write_unlock_irq(&probe_rw);
	while (p.done != 2)
		cpu_relax();
	KT_EXPECT_EQ(p.seen, 2);

	kthread_stop(t);
	set_cpus_allowed(current, saved);
	KT_EXPECT_EQ(probe_rw.lock, RW_LOCK_BIAS);
}

// ---- CPU hotplug -------------------------------------------------------------------

atomic_t timer_runs;
volatile int timer_cpu = -1;
void timer_fn(unsigned long) { timer_cpu = smp_processor_id(); atomic_inc(&timer_runs); }

atomic_t hr_runs;
enum hrtimer_restart hr_fn(struct hrtimer *) { atomic_inc(&hr_runs); return HRTIMER_NORESTART; }

atomic_t rcu_runs;
void rcu_fn(struct rcu_head *) { atomic_inc(&rcu_runs); }
struct rcu_head rcu_item;
void queue_rcu_here(void *) { call_rcu(&rcu_item, rcu_fn); }
void add_to_counter(void *counter) { percpu_counter_add((struct percpu_counter *)counter, 5); }

// Frees pages on the CPU it runs on, so they sit on that CPU's lists.
struct page *pcp_pages[64];
int pcp_filled;
void fill_pcp(void *)
{
	pcp_filled = 0;
	for (auto &p : pcp_pages) {
		p = alloc_page(GFP_ATOMIC);
		if (p)
			pcp_filled++;
	}
	for (auto &p : pcp_pages)
		if (p)
			__free_page(p);
}

// A page batched for the LRU lists on the CPU it runs on.
struct page *lru_batched;
void batch_lru_page(void *)
{
	lru_batched = alloc_page(GFP_ATOMIC);
	if (lru_batched)
		lru_cache_add(lru_batched);
}

long pcp_count(int cpu)
{
	long n = 0;
	struct zone *zone;
	for_each_zone(zone)
		for (auto &pcp : zone->pageset[cpu].pcp)
			n += pcp.count;
	return n;
}

long free_pages_now(void)
{
	kt_fold_vm_stats();
	long n = 0;
	struct zone *zone;
	for_each_zone(zone)
		n += zone_page_state(zone, NR_FREE_PAGES);
	return n;
}

int veto_cpu = -1;
int veto_calls;
int veto_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	if ((long)hcpu != veto_cpu)
		return NOTIFY_OK;
	veto_calls++;
	return (action & ~CPU_TASKS_FROZEN) == CPU_DOWN_PREPARE ? NOTIFY_BAD : NOTIFY_OK;
}
struct notifier_block veto_nb = {veto_notify, nullptr, 0};

void test_hotplug(struct selftest_ctx *__kt, int x)
{
	KT_EXPECT_EQ(cpu_up(x), -EINVAL); // already online
	KT_EXPECT_EQ(cpu_up(NR_CPUS), -EINVAL);

	// A notifier that refuses: the CPU stays.
	veto_cpu = x;
	veto_calls = 0;
	KT_EXPECT_EQ(register_cpu_notifier(&veto_nb), 0);
	KT_EXPECT_EQ(cpu_down(x), -EINVAL);
	unregister_cpu_notifier(&veto_nb);
	KT_EXPECT(veto_calls >= 1);
	KT_EXPECT(cpu_online(x));

	// What lives on x: a thread that may run anywhere, one bound to x,
	// a timer, a high-resolution timer whose callback waits for x's
	// softirq, an RCU callback and pages on x's per-CPU lists.
	static struct affine free_t, bound_t;
	free_t = {};
	bound_t = {};
	struct task_struct *tf = kthread_create(affine_fn, &free_t, "smpfree");
	struct task_struct *tb = kthread_create(affine_fn, &bound_t, "smpbound");
	KT_EXPECT(!IS_ERR(tf) && !IS_ERR(tb));
	if (IS_ERR(tf) || IS_ERR(tb))
		return;
	kthread_bind(tb, x);
	wake_up_process(tb);
	wake_up_process(tf);
	KT_EXPECT_EQ(set_cpus_allowed(tf, cpumask_of_cpu(x)), 0);
	KT_EXPECT_EQ(rounds_seen(&free_t, 5), 1ul << x);
	KT_EXPECT_EQ(set_cpus_allowed(tf, CPU_MASK_ALL), 0);
	KT_EXPECT_EQ(rounds_seen(&bound_t, 5), 1ul << x);

	static struct timer_list timer;
	atomic_set(&timer_runs, 0);
	timer_cpu = -1;
	setup_timer(&timer, timer_fn, 0);
	timer.expires = jiffies + 2 * HZ;
	add_timer_on(&timer, x);

	static struct hrtimer hr;
	atomic_set(&hr_runs, 0);
	hrtimer_init(&hr, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hr.function = hr_fn;
	hr.cb_mode = HRTIMER_CB_SOFTIRQ;
	{
		// As if it had expired on x just before x went down: queued for
		// the callback, which x's softirq would have run.
		struct hrtimer_cpu_base *base = &per_cpu(hrtimer_bases, x);
		unsigned long flags;
		spin_lock_irqsave(&base->lock, flags);
		hr.base = &base->clock_base[CLOCK_MONOTONIC];
		hr.state = HRTIMER_STATE_PENDING;
		list_add_tail(&hr.cb_entry, &base->cb_pending);
		spin_unlock_irqrestore(&base->lock, flags);
	}

	atomic_set(&rcu_runs, 0);
	KT_EXPECT_EQ(smp_call_function_single(x, queue_rcu_here, nullptr, 0, 1), 0);
	KT_EXPECT_EQ(smp_call_function_single(x, fill_pcp, nullptr, 0, 1), 0);
	KT_EXPECT_EQ(smp_call_function_single(x, batch_lru_page, nullptr, 0, 1), 0);
	long on_x = pcp_count(x);
	long free_before = free_pages_now();
	// x's page events (its frees among them) outlive it.
	unsigned long frees_on_x = vm_event_states[x].event[PGFREE], frees_before = vm_events(PGFREE);
	KT_EXPECT(frees_on_x > 0);
	static struct percpu_counter counter;
	KT_EXPECT_EQ(percpu_counter_init(&counter, 0), 0);
	KT_EXPECT_EQ(smp_call_function_single(x, add_to_counter, &counter, 0, 1), 0);

	int down = cpu_down(x);
	if (down)
		printk(KERN_INFO "selftest smp: cpu_down(%d) gave %d\n", x, down);
	KT_EXPECT_EQ(down, 0);
	KT_EXPECT(!cpu_online(x));
	// Already offline; the last online CPU never goes.
	KT_EXPECT_EQ(cpu_down(x), num_online_cpus() == 1 ? -EBUSY : -EINVAL);
	if (num_online_cpus() == 1)
		KT_EXPECT_EQ(cpu_down(smp_processor_id()), -EBUSY);

	// Nothing of x's is left there, and everything still runs.
	KT_EXPECT_EQ(pcp_count(x), 0);
	KT_EXPECT(free_pages_now() - free_before >= on_x - 64);
	KT_EXPECT_EQ(vm_event_states[x].event[PGFREE], 0ul);
	KT_EXPECT(vm_events(PGFREE) >= frees_before);
	KT_EXPECT(lru_batched && PageLRU(lru_batched));
	if (lru_batched)
		put_page(lru_batched);
	KT_EXPECT_EQ(percpu_counter_sum(&counter), 5); // x's delta was folded in
	percpu_counter_destroy(&counter);
	unsigned long elsewhere = ~(1ul << x);
	unsigned long seen = rounds_seen(&free_t, 5);
	KT_EXPECT(seen && !(seen & ~elsewhere));
	seen = rounds_seen(&bound_t, 5);
	KT_EXPECT(seen && !(seen & ~elsewhere));
	KT_EXPECT(task_cpu(tb) != (unsigned)x && task_cpu(tf) != (unsigned)x);
	unsigned long until = jiffies + 5 * HZ;
	while ((!atomic_read(&timer_runs) || !atomic_read(&hr_runs)) && time_before(jiffies, until))
		schedule_timeout_uninterruptible(1);
	KT_EXPECT_EQ(atomic_read(&timer_runs), 1);
	KT_EXPECT(timer_cpu != x);
	KT_EXPECT(!timer_pending(&timer));
	KT_EXPECT_EQ(atomic_read(&hr_runs), 1);
	KT_EXPECT(!hrtimer_active(&hr));
	rcu_barrier();
	KT_EXPECT_EQ(atomic_read(&rcu_runs), 1);

	// Back again, with its per-CPU threads, and tasks may run there.
	KT_EXPECT_EQ(cpu_up(x), 0);
	KT_EXPECT(cpu_online(x));
	KT_EXPECT_EQ(set_cpus_allowed(tf, cpumask_of_cpu(x)), 0);
	KT_EXPECT_EQ(rounds_seen(&free_t, 5), 1ul << x);
	clear_hits();
	KT_EXPECT_EQ(smp_call_function_single(x, record_call, nullptr, 0, 1), 0);
	KT_EXPECT_EQ(atomic_read(&hits[x]), 1);
	kthread_stop(tf);
	kthread_stop(tb);
}

int exits_when_told(void *arg)
{
	wait_for_completion((struct completion *)arg);
	return 0;
}

// The last task of a fair-share node ends on x and is reaped from here;
// the node is removed and x taken down at once, while the task may still
// be on its way to its final switch. That switch is made on x before x
// goes: a released task is never left queued there for the dead CPU's
// tasks to be moved, which would follow its pointer to the node just
// freed.
void test_hotplug_after_reap(struct selftest_ctx *__kt, int x)
{
	constexpr unsigned int NODE = 907;
	// The children stay zombies until reaped; their signals interrupt
	// nothing and are dropped at the end.
	allow_signal(SIGCHLD);
	sigset_t chld;
	siginitset(&chld, sigmask(SIGCHLD));
	sigprocmask(SIG_BLOCK, &chld, nullptr);
	for (int round = 0; round < 4; round++) {
		KT_EXPECT_EQ(sys_fairsched_mknod(0, 1, NODE), (long)NODE);
		static struct completion go;
		init_completion(&go);
		long pid = kernel_thread(exits_when_told, &go, SIGCHLD);
		KT_EXPECT(pid > 0);
		if (pid <= 0)
			break;
		struct task_struct *t;
		{
			ReadIrqSaveGuard guard(&tasklist_lock);
			t = find_task_by_pid((pid_t)pid);
			if (t)
				get_task_struct(t);
		}
		KT_EXPECT(t != nullptr);
		if (!t)
			break;
		KT_EXPECT_EQ(set_cpus_allowed(t, cpumask_of_cpu(x)), 0);
		KT_EXPECT_EQ(sys_fairsched_mvpr((pid_t)pid, NODE), 0);
		complete(&go);
		KT_EXPECT_EQ(sys_wait4((pid_t)pid, nullptr, 0, nullptr), pid);
		KT_EXPECT_EQ(sys_fairsched_rmnod(NODE), 0);
		KT_EXPECT_EQ(cpu_down(x), 0);
		KT_EXPECT(t->state == TASK_DEAD && !t->se.queued);
		KT_EXPECT_EQ(task_cpu(t), (unsigned)x);
		put_task_struct(t);
		KT_EXPECT_EQ(cpu_up(x), 0);
	}
	disallow_signal(SIGCHLD);
	flush_signals(current);
	sigprocmask(SIG_UNBLOCK, &chld, nullptr);
}

void wake_only(void *) {}

// The idle routine being replaced: which processors are inside it now.
atomic_t in_old_idle[NR_CPUS];

void old_idle(void)
{
	atomic_inc(&in_old_idle[smp_processor_id()]);
	default_idle();
	atomic_dec(&in_old_idle[smp_processor_id()]);
}

// Once the routine is changed, cpu_idle_wait returns only when no
// processor is still inside the old one, halted or not.
void test_idle_wait(struct selftest_ctx *__kt)
{
	cpumask_t saved = current->cpus_allowed;
	void (*prev)(void) = pm_idle;
	pm_idle = old_idle;
	int cpu;
	// Every other processor into the old routine first: a call wakes the
	// halted ones to pick it up.
	unsigned long until = jiffies + 5 * HZ;
	bool all;
	for (;;) {
		all = true;
		for_each_online_cpu(cpu)
			if (cpu != (int)smp_processor_id() && !atomic_read(&in_old_idle[cpu]))
				all = false;
		if (all || !time_before(jiffies, until))
			break;
		smp_call_function(wake_only, nullptr, 0, 0);
		schedule_timeout_uninterruptible(1);
	}
	KT_EXPECT(all);
	pm_idle = prev;
	cpu_idle_wait();
	for_each_online_cpu(cpu)
		KT_EXPECT_EQ(atomic_read(&in_old_idle[cpu]), 0);
	KT_EXPECT(cpus_equal(current->cpus_allowed, saved));
}

} // namespace

KSELFTEST_THREADS(smp)
{
	if (num_online_cpus() < 2) {
		KT_SKIP("one processor");
		return;
	}
	// The last online CPU that is not ours.
	int me = smp_processor_id();
	int other = -1, cpu;
	for_each_online_cpu(cpu)
		if (cpu != me)
			other = cpu;

	test_calibration(__kt);
	test_calls(__kt);
	test_tlb_shootdown(__kt, other);

	int n = start_spinners(num_online_cpus());
	KT_EXPECT_EQ(n, (int)num_online_cpus());
	test_spread(__kt, n);
	test_stop_machine(__kt, other);
	stop_spinners(n);

	test_affinity(__kt);
	test_idle_wait(__kt);
	test_seqlock_reader(__kt);
	test_rwlock_contention(__kt);

	// The boot CPU never goes (some interrupts only reach it); the test
	// thread stays there and takes the last CPU away.
	KT_EXPECT_EQ(cpu_down(0), -EBUSY);
	KT_EXPECT(cpu_online(0));
	cpumask_t saved = current->cpus_allowed;
	set_cpus_allowed(current, cpumask_of_cpu(0));
	test_hotplug(__kt, other > 0 ? other : me);
	test_hotplug_after_reap(__kt, other > 0 ? other : me);
	set_cpus_allowed(current, saved);
}
