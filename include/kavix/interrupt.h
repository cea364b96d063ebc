// Interrupt handlers and deferred work: the handler chain a driver installs
// on a line (request_irq and friends), softirqs (eight numbered handlers run
// in number order after hard-interrupt work) and tasklets.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/cpumask.h>
#include <kavix/bitops.h>
#include <kavix/bottom_half.h>
#include <kavix/irq.h>
#include <kavix/hardirq.h>
#include <asm/atomic.h>
#include <asm/processor.h>

// ---- Handler chains ----
typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1
#define IRQ_RETVAL(x) ((x) != 0)

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

// Request flags. The low four bits are the trigger type.
#define IRQF_TRIGGER_NONE 0x00000000
#define IRQF_TRIGGER_RISING 0x00000001
#define IRQF_TRIGGER_FALLING 0x00000002
#define IRQF_TRIGGER_HIGH 0x00000004
#define IRQF_TRIGGER_LOW 0x00000008
#define IRQF_TRIGGER_MASK 0x0000000f
#define IRQF_TRIGGER_PROBE 0x00000010
#define IRQF_DISABLED 0x00000020	// run with interrupts disabled
#define IRQF_SAMPLE_RANDOM 0x00000040 // the line feeds the entropy pool
#define IRQF_SHARED 0x00000080
#define IRQF_PROBE_SHARED 0x00000100
#define IRQF_TIMER 0x00000200
#define IRQF_PERCPU 0x00000400
#define IRQF_NOBALANCING 0x00000800
#define IRQF_IRQPOLL 0x00001000

struct irqaction {
	irq_handler_t handler;
	unsigned long flags;
	cpumask_t mask;
	const char *name;
	void *dev_id;
	struct irqaction *next;
	int irq;
	struct proc_dir_entry *dir;
};
static_assert(sizeof(struct irqaction) == 8 * sizeof(void *));

KAPI irqreturn_t no_action(int cpl, void *dev_id);
KAPI [[nodiscard]] int request_irq(unsigned int irq, irq_handler_t handler, unsigned long irqflags,
				   const char *devname, void *dev_id);
KAPI void free_irq(unsigned int irq, void *dev_id);
// The same with the line recorded as a resource of dev: it is freed with
// the device's managed resources unless devm_free_irq frees it first.
struct device;
KAPI [[nodiscard]] int devm_request_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
					unsigned long irqflags, const char *devname, void *dev_id);
KAPI void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);
KAPI [[nodiscard]] int setup_irq(unsigned int irq, struct irqaction *action);
KAPI int can_request_irq(unsigned int irq, unsigned long irqflags);
KAPI void disable_irq_nosync(unsigned int irq);
KAPI void disable_irq(unsigned int irq);
KAPI void enable_irq(unsigned int irq);
KAPI void synchronize_irq(unsigned int irq);
KAPI int set_irq_wake(unsigned int irq, unsigned int on);
static inline int enable_irq_wake(unsigned int irq) { return set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return set_irq_wake(irq, 0); }

// Probing for the line an old device raises.
KAPI unsigned long probe_irq_on(void);
KAPI int probe_irq_off(unsigned long val);
KAPI unsigned int probe_irq_mask(unsigned long val);

// ---- Softirqs ----
enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
};

struct softirq_action {
	void (*action)(struct softirq_action *);
	void *data;
};

KAPI struct softirq_action softirq_vec[32];
KAPI void open_softirq(int nr, void (*action)(struct softirq_action *), void *data);
KAPI void raise_softirq_irqoff(unsigned int nr);
KAPI void raise_softirq(unsigned int nr);
// This CPU's mask of raised softirqs (bit n: softirq n).
KAPI unsigned int local_softirq_pending(void);
// Runs the pending softirqs on this CPU's softirq stack (the architecture's).
KAPI void do_softirq(void);
// The processing loop itself; entered with interrupts disabled.
KAPI void __do_softirq(void);
KAPI void _local_bh_enable(void);
KAPI void __local_bh_enable(void);
KAPI struct task_struct *ksoftirqd_task(int cpu);

// ---- Tasklets ----
struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state; // TASKLET_STATE_* bits
	atomic_t count;	     // nonzero: disabled
	void (*func)(unsigned long);
	unsigned long data;
};
static_assert(sizeof(struct tasklet_struct) == 5 * sizeof(long));

enum {
	TASKLET_STATE_SCHED = 0, // queued on one CPU's list
	TASKLET_STATE_RUN = 1,	 // func running on one CPU
};

#define DECLARE_TASKLET(name, func, data) struct tasklet_struct name = { nullptr, 0, ATOMIC_INIT(0), func, data }
#define DECLARE_TASKLET_DISABLED(name, func, data) \
	struct tasklet_struct name = { nullptr, 0, ATOMIC_INIT(1), func, data }

KAPI void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
KAPI void __tasklet_schedule(struct tasklet_struct *t);
KAPI void __tasklet_hi_schedule(struct tasklet_struct *t);
KAPI void tasklet_kill(struct tasklet_struct *t);
KAPI void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu);

static inline void tasklet_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}
static inline void tasklet_disable_nosync(struct tasklet_struct *t) { atomic_inc(&t->count); }
static inline void tasklet_unlock_wait(struct tasklet_struct *t)
{
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		cpu_relax();
}
static inline void tasklet_disable(struct tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
}
static inline void tasklet_enable(struct tasklet_struct *t) { atomic_dec(&t->count); }
static inline void tasklet_hi_enable(struct tasklet_struct *t) { atomic_dec(&t->count); }

KAPI int on_each_cpu(void (*func)(void *info), void *info, int retry, int wait);
