// Read-copy update, classic batch counting: per-CPU callback lists that move
// next -> current (tagged with a batch) -> done, the control blocks whose
// batches complete once every CPU in their mask reported a quiescent state,
// overload forcing, CPU hotplug hand-over, synchronize_rcu and rcu_barrier.
// Callbacks run from each CPU's RCU tasklet, raised by the tick.
#include <kavix/rcupdate.h>
#include <kavix/start_kernel.h>
#include <kavix/semaphore.h>
#include <kavix/string.h>
#include <kavix/moduleparam.h>
#include <kavix/sched.h>
#include <asm/smp.h>
#include <asm/irqflags.h>
#include <kavix/bitops.h>
#include <kavix/preempt.h>
#include <kavix/interrupt.h>
#include <kavix/mutex.h>
#include <kavix/completion.h>
#include <kavix/init.h>
#include <asm/bug.h>

#define MODULE_PARAM_PREFIX "rcupdate."

#define RCU_BATCH_START (-300L) // wrap early in the system's life

struct rcu_ctrlblk rcu_ctrlblk = {RCU_BATCH_START, RCU_BATCH_START, 0, 0, SPIN_LOCK_UNLOCKED, {}};
struct rcu_ctrlblk rcu_bh_ctrlblk = {RCU_BATCH_START, RCU_BATCH_START, 0, 0, SPIN_LOCK_UNLOCKED, {}};
struct rcu_data rcu_cpu_data[NR_CPUS], rcu_bh_cpu_data[NR_CPUS];
cpumask_t nohz_cpu_mask;
// Each CPU's callbacks advance and run in its own tasklet.
static struct tasklet_struct rcu_tasklet[NR_CPUS];

static DEFINE_MUTEX(rcu_barrier_mutex);
static atomic_t rcu_barrier_cpu_count;
static struct completion rcu_barrier_completion;

static int blimit = 10;
static int qhimark = 10000;
static int qlowmark = 100;
module_param(blimit, int, 0);
module_param(qhimark, int, 0);
module_param(qlowmark, int, 0);

#define RCU_NO_LIMIT 0x7fffffffL

// Another CPU's need-reschedule flag is set by its reschedule interrupt; ours
// directly, so the next return from interrupt switches and reports quiet.
static void force_quiescent_state(struct rcu_data *rdp, struct rcu_ctrlblk *rcp)
{
	set_bit(TIF_NEED_RESCHED, &current_thread_info()->flags);
	if (likely(rcp->signaled))
		return;
	rcp->signaled = 1;
	cpumask_t mask = rcp->cpumask;
	cpu_clear(rdp->cpu, mask);
	int cpu;
	for_each_cpu_mask(cpu, mask)
		smp_ops.smp_send_reschedule(cpu);
}

// With interrupts off: the CPU's next list is its own.
static __always_inline void queue_rcu(struct rcu_head *head, void (*func)(struct rcu_head *),
				      struct rcu_ctrlblk *rcp, struct rcu_data *data)
{
	head->func = func;
	head->next = nullptr;
	struct rcu_data *rdp = &data[smp_processor_id()];
	*rdp->nxttail = head;
	rdp->nxttail = &head->next;
	if (unlikely(++rdp->qlen > qhimark)) {
		rdp->blimit = RCU_NO_LIMIT;
		force_quiescent_state(rdp, rcp);
	}
}

// Inline in its callers: the control block and per-CPU array are then
// constants, not arguments passed through the stack.
static __always_inline void __call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *),
				       struct rcu_ctrlblk *rcp, struct rcu_data *data)
{
	IrqSaveGuard irqs;
	queue_rcu(head, func, rcp, data);
}

KAPI void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	__call_rcu(head, func, &rcu_ctrlblk, rcu_cpu_data);
}

KAPI void call_rcu_irqs_off(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	queue_rcu(head, func, &rcu_ctrlblk, rcu_cpu_data);
}

KAPI void call_rcu_bh(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	__call_rcu(head, func, &rcu_bh_ctrlblk, rcu_bh_cpu_data);
}

namespace {
struct rcu_synchronize {
	struct rcu_head head;
	struct semaphore done; // starts taken; the callback releases it
};

void wakeme_after_rcu(struct rcu_head *head)
{
	up(&container_of(head, struct rcu_synchronize, head)->done);
}
} // namespace

KAPI void synchronize_rcu(void)
{
	// Readers neither sleep nor get preempted: a caller that may block on
	// the only online CPU cannot overlap any read-side section, so the grace
	// period is already over. This also keeps early boot, before the tick
	// drives the batches, from waiting forever.
	if (num_online_cpus() <= 1)
		return;
	struct rcu_synchronize rs;
	sema_init(&rs.done, 0);
	call_rcu(&rs.head, wakeme_after_rcu);
	down(&rs.done);
}

KAPI long rcu_batches_completed(void) { return rcu_ctrlblk.completed; }
KAPI long rcu_batches_completed_bh(void) { return rcu_bh_ctrlblk.completed; }

// Starts the requested batch once the previous one completed. rcp->lock held.
static void rcu_start_batch(struct rcu_ctrlblk *rcp)
{
	if (rcp->next_pending && rcp->completed == rcp->cur) {
		rcp->next_pending = 0;
		// A CPU that sees the new cur must also see next_pending cleared,
		// or it would not request the batch after this one.
		smp_wmb();
		rcp->cur++;
		// The new cur is visible before any CPU can report for it.
		smp_mb();
		cpus_andnot(rcp->cpumask, cpu_online_map, nohz_cpu_mask);
		rcp->signaled = 0;
	}
}

// cpu passed a quiescent state for rcp->cur. rcp->lock held.
static void cpu_quiet(int cpu, struct rcu_ctrlblk *rcp)
{
	cpu_clear(cpu, rcp->cpumask);
	if (cpus_empty(rcp->cpumask)) {
		rcp->completed = rcp->cur;
		rcu_start_batch(rcp);
	}
}

// Reports this CPU quiet for the current batch once it has been seen
// passing a quiescent state after the batch began.
static void rcu_check_quiescent_state(struct rcu_ctrlblk *rcp, struct rcu_data *rdp)
{
	if (rdp->quiescbatch != rcp->cur) {
		// A new grace period: quiescent states before now do not count.
		rdp->qs_pending = 1;
		rdp->passed_quiesc = 0;
		rdp->quiescbatch = rcp->cur;
		return;
	}
	if (!rdp->qs_pending || !rdp->passed_quiesc)
		return;
	rdp->qs_pending = 0;
	SpinGuard guard(&rcp->lock);
	// The batch may have completed (this CPU made quiet by a dying CPU's
	// hand-over) and a new one started since quiescbatch was read.
	if (likely(rdp->quiescbatch == rcp->cur))
		cpu_quiet(rdp->cpu, rcp);
}

// Runs at most blimit callbacks of the done list.
static void rcu_do_batch(struct rcu_data *rdp)
{
	struct rcu_head *list = rdp->donelist;
	long count = 0;
	while (list) {
		struct rcu_head *next = list->next;
		list->func(list);
		list = next;
		if (++count >= rdp->blimit)
			break;
	}
	rdp->donelist = list;
	{
		IrqSaveGuard irqs; // qlen is also raised from interrupt context
		rdp->qlen -= count;
	}
	if (rdp->blimit == RCU_NO_LIMIT && rdp->qlen <= qlowmark)
		rdp->blimit = blimit;
	if (!rdp->donelist)
		rdp->donetail = &rdp->donelist;
	else
		tasklet_schedule(&rcu_tasklet[rdp->cpu]); // the rest in the next pass
}

static void __rcu_process_callbacks(struct rcu_ctrlblk *rcp, struct rcu_data *rdp)
{
	if (rdp->curlist && !rcu_batch_after(rdp->batch, rcp->completed)) {
		*rdp->donetail = rdp->curlist;
		rdp->donetail = rdp->curtail;
		rdp->curlist = nullptr;
		rdp->curtail = &rdp->curlist;
	}

	if (rdp->nxtlist && !rdp->curlist) {
		{
			IrqSaveGuard irqs;
			rdp->curlist = rdp->nxtlist;
			rdp->curtail = rdp->nxttail;
			rdp->nxtlist = nullptr;
			rdp->nxttail = &rdp->nxtlist;
		}
		// A batch already running may have begun before these callbacks
		// were queued: they wait for the one after it.
		rdp->batch = rcp->cur + 1;
		// Pairs with the write barrier of rcu_start_batch: next_pending is
		// read no earlier than cur.
		smp_rmb();
		if (!rcp->next_pending) {
			SpinGuard guard(&rcp->lock);
			rcp->next_pending = 1;
			rcu_start_batch(rcp);
		}
	}

	rcu_check_quiescent_state(rcp, rdp);
	if (rdp->donelist)
		rcu_do_batch(rdp);
}

KAPI void rcu_process_callbacks(unsigned long unused)
{
	int cpu = smp_processor_id();
	__rcu_process_callbacks(&rcu_ctrlblk, &rcu_cpu_data[cpu]);
	__rcu_process_callbacks(&rcu_bh_ctrlblk, &rcu_bh_cpu_data[cpu]);
}

static int __rcu_pending(struct rcu_ctrlblk *rcp, struct rcu_data *rdp)
{
	if (rdp->curlist && !rcu_batch_before(rcp->completed, rdp->batch))
		return 1; // the current list's batch completed
	if (!rdp->curlist && rdp->nxtlist)
		return 1; // a batch has to be requested
	if (rdp->donelist)
		return 1;
	if (rdp->quiescbatch != rcp->cur || rdp->qs_pending)
		return 1; // the core waits for this CPU
	return 0;
}

KAPI int rcu_pending(int cpu)
{
	return __rcu_pending(&rcu_ctrlblk, &rcu_cpu_data[cpu]) || __rcu_pending(&rcu_bh_ctrlblk, &rcu_bh_cpu_data[cpu]);
}

KAPI int rcu_needs_cpu(int cpu)
{
	return rcu_cpu_data[cpu].curlist || rcu_bh_cpu_data[cpu].curlist || rcu_pending(cpu);
}

KAPI void rcu_check_callbacks(int cpu, int user)
{
	// The idle task runs no read-side section, unless the tick landed in
	// softirq processing or in an interrupt nested in another.
	bool idle = current->pid == 0 && !in_softirq() && hardirq_count() <= HARDIRQ_OFFSET;
	if (user || idle) {
		rcu_qsctr_inc(cpu);
		rcu_bh_qsctr_inc(cpu);
	} else if (!in_softirq()) {
		rcu_bh_qsctr_inc(cpu);
	}
	tasklet_schedule(&rcu_tasklet[cpu]);
}

static void rcu_init_percpu_data(int cpu, struct rcu_ctrlblk *rcp, struct rcu_data *rdp)
{
	memset(rdp, 0, sizeof(*rdp));
	rdp->curtail = &rdp->curlist;
	rdp->nxttail = &rdp->nxtlist;
	rdp->donetail = &rdp->donelist;
	rdp->quiescbatch = rcp->completed;
	rdp->qs_pending = 0;
	rdp->cpu = cpu;
	rdp->blimit = blimit;
}

static void rcu_barrier_callback(struct rcu_head *unused)
{
	if (atomic_dec_and_test(&rcu_barrier_cpu_count))
		complete(&rcu_barrier_completion);
}

// On every CPU, with interrupts off. The caller spins in on_each_cpu until
// all CPUs ran this, so no grace period (and no barrier callback) can end
// before the count has reached its full value.
static void rcu_barrier_func(void *unused)
{
	struct rcu_data *rdp = &rcu_cpu_data[smp_processor_id()];
	atomic_inc(&rcu_barrier_cpu_count);
	call_rcu(&rdp->barrier, rcu_barrier_callback);
}

// One CPU online and a caller that may block: as for synchronize_rcu, no
// read-side section of the moment any callback was queued is still open,
// so everything queued has had its grace period and runs here, in queue
// order, instead of after the ticks that would age it batch by batch.
// Callbacks queued by these run later, as they are not before the call.
static void rcu_run_queued(struct rcu_data *rdp)
{
	struct rcu_head *list = nullptr, **tail = &list;
	auto take = [&](struct rcu_head *&head, struct rcu_head **&headtail) {
		if (!head)
			return;
		*tail = head;
		tail = headtail;
		head = nullptr;
		headtail = &head;
	};
	// The tasklet must not meet the lists half moved, nor interrupts, which
	// queue on the next list.
	local_bh_disable();
	{
		IrqSaveGuard irqs;
		take(rdp->donelist, rdp->donetail);
		take(rdp->curlist, rdp->curtail);
		take(rdp->nxtlist, rdp->nxttail);
	}
	long count = 0;
	while (list) {
		struct rcu_head *next = list->next;
		list->func(list);
		list = next;
		count++;
	}
	{
		IrqSaveGuard irqs;
		rdp->qlen -= count;
	}
	if (rdp->blimit == RCU_NO_LIMIT && rdp->qlen <= qlowmark)
		rdp->blimit = blimit;
	local_bh_enable();
}

KAPI void rcu_barrier(void)
{
	BUG_ON(in_interrupt());
	if (num_online_cpus() <= 1) {
		rcu_run_queued(&rcu_cpu_data[smp_processor_id()]);
		return;
	}
	// The spare heads are reused: one barrier at a time.
	mutex_lock(&rcu_barrier_mutex);
	init_completion(&rcu_barrier_completion);
	atomic_set(&rcu_barrier_cpu_count, 0);
	on_each_cpu(rcu_barrier_func, nullptr, 0, 1);
	wait_for_completion(&rcu_barrier_completion);
	mutex_unlock(&rcu_barrier_mutex);
}

KAPI void rcu_online_cpu(int cpu)
{
	rcu_init_percpu_data(cpu, &rcu_ctrlblk, &rcu_cpu_data[cpu]);
	rcu_init_percpu_data(cpu, &rcu_bh_ctrlblk, &rcu_bh_cpu_data[cpu]);
	tasklet_init(&rcu_tasklet[cpu], rcu_process_callbacks, 0);
}

// Appends a list to this CPU's next list: the callbacks start over on a
// new batch, which is at worst a longer wait.
static void rcu_move_batch(struct rcu_data *this_rdp, struct rcu_head *list, struct rcu_head **tail)
{
	IrqSaveGuard irqs;
	*this_rdp->nxttail = list;
	if (list)
		this_rdp->nxttail = tail;
}

static void __rcu_offline_cpu(struct rcu_data *this_rdp, struct rcu_ctrlblk *rcp, struct rcu_data *rdp)
{
	// A dead CPU owes nothing; the batch must not wait for it.
	local_bh_disable();
	{
		SpinGuard guard(&rcp->lock);
		if (rcp->cur != rcp->completed)
			cpu_quiet(rdp->cpu, rcp);
	}
	local_bh_enable();
	rcu_move_batch(this_rdp, rdp->curlist, rdp->curtail);
	rcu_move_batch(this_rdp, rdp->nxtlist, rdp->nxttail);
	rcu_move_batch(this_rdp, rdp->donelist, rdp->donetail);
	{
		IrqSaveGuard irqs;
		this_rdp->qlen += rdp->qlen;
	}
	rdp->curlist = rdp->nxtlist = rdp->donelist = nullptr;
	rdp->curtail = &rdp->curlist;
	rdp->nxttail = &rdp->nxtlist;
	rdp->donetail = &rdp->donelist;
	rdp->qlen = 0;
}

KAPI void rcu_offline_cpu(int cpu)
{
	int me = smp_processor_id();
	__rcu_offline_cpu(&rcu_cpu_data[me], &rcu_ctrlblk, &rcu_cpu_data[cpu]);
	__rcu_offline_cpu(&rcu_bh_cpu_data[me], &rcu_bh_ctrlblk, &rcu_bh_cpu_data[cpu]);
	tasklet_kill_immediate(&rcu_tasklet[cpu], cpu);
}

KAPI int rcu_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		rcu_online_cpu(cpu);
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		rcu_offline_cpu(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block rcu_nb = {rcu_cpu_notify, nullptr, 0};

// The boot CPU is up already; later ones are prepared through the chain.
KAPI void __init rcu_init(void)
{
	rcu_cpu_notify(&rcu_nb, CPU_UP_PREPARE, (void *)(unsigned long)smp_processor_id());
	register_cpu_notifier(&rcu_nb);
}
