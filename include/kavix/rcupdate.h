// Read-copy update: readers walk shared data without locks or shared writes,
// writers publish with rcu_assign_pointer and free old versions only after a
// grace period, once every CPU has passed a quiescent state. Two flavours share
// the code: the normal one and the bottom-half one (quiescent outside softirqs).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/bottom_half.h>
#include <kavix/notifier.h>
#include <asm/atomic.h>

struct rcu_head {
	struct rcu_head *next;
	void (*func)(struct rcu_head *head);
};

#define RCU_HEAD_INIT { nullptr, nullptr }
#define INIT_RCU_HEAD(ptr) ((ptr)->next = nullptr, (ptr)->func = nullptr)

// The kernel is not preemptible, so a read-side section only has to keep the
// compiler from moving accesses out of it; it must not sleep.
#define rcu_read_lock() barrier()
#define rcu_read_unlock() barrier()
#define rcu_read_lock_bh() local_bh_disable()
#define rcu_read_unlock_bh() local_bh_enable()

// x86 keeps dependent loads in order: reading the pointer once is enough.
#define rcu_dereference(p) (*(volatile __typeof__(p) *)&(p))
// The pointee's initialisation is visible before the pointer is.
#define rcu_assign_pointer(p, v)  \
	({                        \
		smp_wmb();        \
		(p) = (v);        \
	})

// Batch numbers wrap: compare them by signed difference only.
static inline bool rcu_batch_before(long a, long b) { return (long)((unsigned long)a - (unsigned long)b) < 0; }
static inline bool rcu_batch_after(long a, long b) { return (long)((unsigned long)a - (unsigned long)b) > 0; }

// Global state of one flavour. cur and completed are read without the lock;
// the lock and the mask of CPUs owing a quiescent state sit on their own cache
// line so that the readers of the counters do not bounce it.
struct rcu_ctrlblk {
	long cur;       // current batch
	long completed; // last completed batch
	int next_pending; // another batch has been requested
	int signaled;     // the forcing interrupts of cur were sent
	spinlock_t lock __aligned(64);
	cpumask_t cpumask; // CPUs that still owe a quiescent state for cur
} __aligned(64);

// One CPU's callbacks and quiescent-state tracking for one flavour; touched
// by its own CPU with interrupts off, and by the CPU handling its death. A
// cache line each, so that no two CPUs share one.
struct __aligned(64) rcu_data {
	long quiescbatch;  // batch the tracking below refers to
	int passed_quiesc; // a quiescent state was seen since
	int qs_pending;    // the core waits for this CPU
	long batch;        // batch the current list waits for
	struct rcu_head *nxtlist; // queued since the current list was started
	struct rcu_head **nxttail;
	long qlen; // queued here and not yet run
	struct rcu_head *curlist; // waiting for batch to complete
	struct rcu_head **curtail;
	struct rcu_head *donelist; // ready to run
	struct rcu_head **donetail;
	long blimit; // most callbacks run in one pass
	int cpu;
	struct rcu_head barrier;
};
static_assert(sizeof(struct rcu_data) == 64);

KAPI struct rcu_ctrlblk rcu_ctrlblk, rcu_bh_ctrlblk;
KAPI struct rcu_data rcu_cpu_data[NR_CPUS], rcu_bh_cpu_data[NR_CPUS];
// CPUs in tick-less idle: they owe no quiescent state.
KAPI cpumask_t nohz_cpu_mask;

// A context switch is a quiescent state of the normal flavour; leaving
// softirq processing one of the bottom-half flavour.
static inline void rcu_qsctr_inc(int cpu) { rcu_cpu_data[cpu].passed_quiesc = 1; }
static inline void rcu_bh_qsctr_inc(int cpu) { rcu_bh_cpu_data[cpu].passed_quiesc = 1; }

// Both may be called with interrupts in any state.
KAPI void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head));
KAPI void call_rcu_bh(struct rcu_head *head, void (*func)(struct rcu_head *head));
// call_rcu for a caller that has interrupts off already: it does
// not turn them off and on again.
KAPI void call_rcu_irqs_off(struct rcu_head *head, void (*func)(struct rcu_head *head));
// Sleeps until every read-side section begun before the call has ended.
KAPI void synchronize_rcu(void);
// Sleeps until every callback queued (by call_rcu) before the call has run;
// not from interrupt context.
KAPI void rcu_barrier(void);

KAPI long rcu_batches_completed(void);
KAPI long rcu_batches_completed_bh(void);

// 1 when either flavour has work on cpu (the tick then calls
// rcu_check_callbacks); rcu_needs_cpu also counts callbacks merely waiting
// for a batch, so the tick is not stopped under them.
KAPI int rcu_pending(int cpu);
KAPI int rcu_needs_cpu(int cpu);
// From the tick; user: the tick interrupted user mode.
KAPI void rcu_check_callbacks(int cpu, int user);
// The per-CPU tasklet's function: advances both flavours on this CPU.
KAPI void rcu_process_callbacks(unsigned long unused);

// CPU hotplug: records made ready before a CPU comes up; a dead CPU's
// callbacks move to the CPU handling its death.
KAPI void rcu_online_cpu(int cpu);
KAPI void rcu_offline_cpu(int cpu);
KAPI int rcu_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
