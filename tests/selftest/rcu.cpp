// RCU on the running kernel, from the init thread: callbacks wait for the
// read-side sections of their moment and then run from the tasklet, the
// bottom-half flavour ends its grace period on kernel-mode ticks, and
// rcu_barrier, synchronize_rcu and the release of pid objects complete.
#include <kavix/selftest.h>
#include <kavix/rcupdate.h>
#include <kavix/interrupt.h>
#include <kavix/sched.h>
#include <kavix/jiffies.h>
#include <kavix/completion.h>
#include <kavix/pid_namespace.h>
#include <asm/processor.h>

namespace {

struct Probe {
	struct rcu_head head;
	volatile int ran;
	int in_softirq; // ran from the tasklet
	long completed; // batches of its flavour completed when it was queued
};

void probe_fn(struct rcu_head *head)
{
	Probe *p = container_of(head, Probe, head);
	p->in_softirq = in_softirq() != 0;
	p->ran = 1;
}

void queue(Probe *p, bool bh)
{
	p->ran = 0;
	p->in_softirq = 0;
	p->completed = bh ? rcu_batches_completed_bh() : rcu_batches_completed();
	(bh ? call_rcu_bh : call_rcu)(&p->head, probe_fn);
}

// Busy in kernel mode, interrupts on, no context switch.
void spin_ticks(unsigned long ticks, volatile int *until = nullptr)
{
	unsigned long end = jiffies + ticks;
	while (time_before(jiffies, end) && !(until && *until))
		cpu_relax();
}

// Sleeps a tick at a time, for at most ~3 s.
void sleep_until(volatile int *flag)
{
	for (int i = 0; i < 3000 && !*flag; i++)
		schedule_timeout_uninterruptible(1);
}

void test_normal_waits_for_reader(struct selftest_ctx *__kt)
{
	Probe p;
	rcu_read_lock();
	queue(&p, false);
	spin_ticks(30); // ticks raise the tasklet, but the reader is still here
	KT_EXPECT(!p.ran);
	rcu_read_unlock();
	sleep_until(&p.ran);
	KT_EXPECT(p.ran);
	KT_EXPECT(p.in_softirq);
	KT_EXPECT(rcu_batch_after(rcu_batches_completed(), p.completed));
}

void test_bh_flavour(struct selftest_ctx *__kt)
{
	Probe bh, normal;
	rcu_read_lock_bh();
	queue(&bh, true);
	spin_ticks(30);
	KT_EXPECT(!bh.ran);
	rcu_read_unlock_bh();

	// Kernel-mode ticks outside softirqs end a bottom-half grace period, not
	// a normal one.
	queue(&normal, false);
	spin_ticks(1000, &bh.ran);
	KT_EXPECT(bh.ran);
	KT_EXPECT(bh.in_softirq);
	KT_EXPECT(rcu_batch_after(rcu_batches_completed_bh(), bh.completed));
	KT_EXPECT(!normal.ran);
	sleep_until(&normal.ran);
	KT_EXPECT(normal.ran);
}

constexpr int MANY = 25; // more than one pass of the tasklet runs

struct Many {
	struct rcu_head heads[MANY];
	int runs;
} many;

void count_fn(struct rcu_head *) { many.runs++; }

void test_barrier(struct selftest_ctx *__kt)
{
	many.runs = 0;
	for (auto &h : many.heads)
		call_rcu(&h, count_fn);
	rcu_barrier();
	KT_EXPECT_EQ(many.runs, MANY);
	KT_EXPECT_EQ(rcu_cpu_data[smp_processor_id()].qlen, 0);
	rcu_barrier(); // nothing queued: returns after its own callback
	KT_EXPECT_EQ(many.runs, MANY);
}

struct Sync {
	struct completion done;
};

int sync_thread(void *arg)
{
	synchronize_rcu();
	complete(&static_cast<Sync *>(arg)->done);
	return 0;
}

void test_synchronize(struct selftest_ctx *__kt)
{
	Sync s;
	init_completion(&s.done);
	KT_EXPECT(kernel_thread(sync_thread, &s, 0) > 0);
	KT_EXPECT(wait_for_completion_timeout(&s.done, 3 * HZ) != 0);
	synchronize_rcu();
}

// free_pid hands its reference to a callback: once a grace period passed,
// only ours is left.
void test_pid_release(struct selftest_ctx *__kt)
{
	struct pid *pid = alloc_pid(&init_pid_ns, 0);
	KT_EXPECT(pid != nullptr);
	if (!pid)
		return;
	get_pid(pid);
	free_pid(pid);
	KT_EXPECT_EQ(atomic_read(&pid->count), 2);
	rcu_barrier();
	KT_EXPECT_EQ(atomic_read(&pid->count), 1);
	put_pid(pid);
}

} // namespace

KSELFTEST_THREADS(rcu)
{
	test_normal_waits_for_reader(__kt);
	test_bh_flavour(__kt);
	test_barrier(__kt);
	test_synchronize(__kt);
	test_pid_release(__kt);
}
