// Softirqs, tasklets and the interrupt-context brackets. The eight numbered
// softirqs run in number order at hard-interrupt exit, when bottom halves are
// enabled again, or in ksoftirqd; tasklets ride on softirqs HI and TASKLET.
// All interrupt and softirq work runs for the host: environment ve0,
// beancounter ub0. Each CPU's ksoftirqd thread takes over what interrupt
// exits leave behind and what is raised from task context.
#include <kavix/start_kernel.h>
#include <kavix/bottom_half.h>
#include <kavix/interrupt.h>
#include <kavix/tick.h>
#include <kavix/hardirq.h>
#include <kavix/preempt.h>
#include <kavix/smp.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/beancounter.h>
#include <kavix/rcupdate.h>
#include <kavix/printk.h>
#include <kavix/kthread.h>
#include <kavix/notifier.h>
#include <kavix/cpumask.h>
#include <kavix/err.h>
#include <kavix/init.h>
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

irq_cpustat_t irq_stat[NR_CPUS];
struct softirq_action softirq_vec[32] __aligned(64);

#define softirq_pending_of(cpu) (irq_stat[cpu].__softirq_pending)
#define local_pending() softirq_pending_of(smp_processor_id())

// Each CPU's softirq thread; null before it is created and after its CPU died.
static struct task_struct *ksoftirqd[NR_CPUS];

KAPI struct task_struct *ksoftirqd_task(int cpu) { return ksoftirqd[cpu]; }

KAPI unsigned int local_softirq_pending(void) { return local_pending(); }


static bool irq_context_now() { return in_interrupt(); }

static void wakeup_softirqd(void)
{
	struct task_struct *tsk = ksoftirqd[smp_processor_id()];
	if (tsk && tsk->state != TASK_RUNNING)
		wake_up_process(tsk);
}

// ---- Bottom-half disabling ----

KAPI void local_bh_disable(void) { add_preempt_count(SOFTIRQ_OFFSET); }

KAPI void __local_bh_enable(void)
{
	WARN_ON_ONCE(in_irq());
	WARN_ON_ONCE(softirq_count() == SOFTIRQ_OFFSET);
	sub_preempt_count(SOFTIRQ_OFFSET);
}

// Leaves softirq processing without running anything.
KAPI void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_irq());
	WARN_ON_ONCE(!irqs_disabled());
	sub_preempt_count(SOFTIRQ_OFFSET);
}

// The softirq level is left first while preemption stays off by one, so the
// pending softirqs run here and not on some other task after a switch.
static void bh_enable(void)
{
	sub_preempt_count(SOFTIRQ_OFFSET - 1);
	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();
	sub_preempt_count(1);
}

KAPI void local_bh_enable(void)
{
	WARN_ON_ONCE(irqs_disabled());
	bh_enable();
}

KAPI void local_bh_enable_ip(unsigned long ip) { bh_enable(); }

// ---- Raising and processing ----

// Boot only: no locking against a softirq that runs the entry.
KAPI void open_softirq(int nr, void (*action)(struct softirq_action *), void *data)
{
	softirq_vec[nr].data = data;
	softirq_vec[nr].action = action;
}

KAPI void raise_softirq_irqoff(unsigned int nr)
{
	local_pending() |= 1U << nr;
	// Outside interrupt context nobody would run it soon: the thread does.
	if (!irq_context_now())
		wakeup_softirqd();
}

KAPI void raise_softirq(unsigned int nr)
{
	IrqSaveGuard irqs;
	raise_softirq_irqoff(nr);
}

// At most this many passes at one exit; the rest goes to ksoftirqd so a
// flood of softirqs cannot starve the tasks.
static constexpr int MAX_SOFTIRQ_RESTART = 10;

KAPI void __do_softirq(void)
{
	int max_restart = MAX_SOFTIRQ_RESTART;
	struct ve_struct *saved_env = get_exec_env();
	set_exec_env(&ve0);

	unsigned int pending = local_pending();
	add_preempt_count(SOFTIRQ_OFFSET);
	int cpu = smp_processor_id();

	do {
		local_pending() = 0;
		local_irq_enable();
		struct user_beancounter *saved_ub = set_exec_ub(get_ub0());

		struct softirq_action *h = softirq_vec;
		do {
			if (pending & 1) {
				h->action(h);
				rcu_bh_qsctr_inc(cpu);
			}
			h++;
			pending >>= 1;
		} while (pending);

		set_exec_ub(saved_ub);
		local_irq_disable();
		pending = local_pending();
	} while (pending && --max_restart);

	if (pending)
		wakeup_softirqd();
	set_exec_env(saved_env);
	_local_bh_enable();
}

KAPI void irq_enter(void)
{
	add_preempt_count(HARDIRQ_OFFSET);
	// Only the outermost level switches: nested ones find the host already.
	if (hardirq_count() == HARDIRQ_OFFSET) {
		struct task_struct *tsk = current;
		tsk->ve_task_info.saved_env = tsk->ve_task_info.exec_env;
		tsk->ve_task_info.exec_env = &ve0;
		tsk->task_bc.saved_exec_bc = tsk->task_bc.exec_bc;
		tsk->task_bc.exec_bc = get_ub0();
	}
	if (idle_cpu(smp_processor_id()))
		tick_nohz_update_jiffies();
}

KAPI void irq_exit(void)
{
	// Restored before softirqs run; __do_softirq switches again by itself.
	if (hardirq_count() == HARDIRQ_OFFSET) {
		struct task_struct *tsk = current;
		tsk->ve_task_info.exec_env = tsk->ve_task_info.saved_env;
		tsk->task_bc.exec_bc = tsk->task_bc.saved_exec_bc;
	}
	sub_preempt_count(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending())
		do_softirq();
	if (!in_interrupt() && idle_cpu(smp_processor_id()) &&
	    !test_bit(TIF_NEED_RESCHED, &current_thread_info()->flags))
		tick_nohz_stop_sched_tick();
}

// ---- Tasklets ----

// Per-CPU lists, singly linked, pushed at the head; changed only by their own
// CPU with interrupts off (and by the CPU that takes over a dead one's).
struct tasklet_head {
	struct tasklet_struct *list;
};
static struct tasklet_head tasklet_vec[NR_CPUS];
static struct tasklet_head tasklet_hi_vec[NR_CPUS];

static void tasklet_queue(struct tasklet_head *heads, struct tasklet_struct *t, unsigned int nr)
{
	IrqSaveGuard irqs;
	struct tasklet_head *head = &heads[smp_processor_id()];
	t->next = head->list;
	head->list = t;
	raise_softirq_irqoff(nr);
}

KAPI void __tasklet_schedule(struct tasklet_struct *t) { tasklet_queue(tasklet_vec, t, TASKLET_SOFTIRQ); }

KAPI void __tasklet_hi_schedule(struct tasklet_struct *t) { tasklet_queue(tasklet_hi_vec, t, HI_SOFTIRQ); }

static void tasklet_run_list(struct tasklet_head *heads, unsigned int nr)
{
	local_irq_disable();
	struct tasklet_head *head = &heads[smp_processor_id()];
	struct tasklet_struct *list = head->list;
	head->list = nullptr;
	local_irq_enable();

	while (list) {
		struct tasklet_struct *t = list;
		list = list->next;

		// The run bit keeps one tasklet from running on two CPUs at once.
		if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
			if (!atomic_read(&t->count)) {
				if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
					BUG();
				t->func(t->data);
				clear_bit(TASKLET_STATE_RUN, &t->state);
				continue;
			}
			clear_bit(TASKLET_STATE_RUN, &t->state);
		}

		// Running elsewhere, or disabled: try again on the next pass.
		local_irq_disable();
		head = &heads[smp_processor_id()];
		t->next = head->list;
		head->list = t;
		local_pending() |= 1U << nr;
		local_irq_enable();
	}
}

static void tasklet_action(struct softirq_action *a) { tasklet_run_list(tasklet_vec, TASKLET_SOFTIRQ); }
static void tasklet_hi_action(struct softirq_action *a) { tasklet_run_list(tasklet_hi_vec, HI_SOFTIRQ); }

KAPI void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->data = data;
}

KAPI void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt())
		printk("Attempt to kill tasklet from interrupt\n");

	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
		do {
			yield();
		} while (test_bit(TASKLET_STATE_SCHED, &t->state));
	}
	tasklet_unlock_wait(t);
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}

// For a CPU that is already dead: takes t off its normal list.
KAPI void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu)
{
	BUG_ON(cpu_online(cpu));
	BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));
	if (!test_bit(TASKLET_STATE_SCHED, &t->state))
		return;
	for (struct tasklet_struct **i = &tasklet_vec[cpu].list; *i; i = &(*i)->next) {
		if (*i == t) {
			*i = t->next;
			return;
		}
	}
	BUG();
}

// Runs func on every other CPU through the IPI code, then here with
// interrupts off.
KAPI int on_each_cpu(void (*func)(void *info), void *info, int retry, int wait)
{
	int ret = 0;
	add_preempt_count(1);
	ret = smp_call_function(func, info, retry, wait);
	{
		IrqSaveGuard irqs;
		func(info);
	}
	sub_preempt_count(1);
	return ret;
}

KAPI void softirq_init(void)
{
	open_softirq(TASKLET_SOFTIRQ, tasklet_action, nullptr);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action, nullptr);
}

// ---- ksoftirqd and CPU hotplug ----

static int ksoftirqd_fn(void *__bind_cpu)
{
	unsigned int cpu = (unsigned int)(long)__bind_cpu;

	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		// Kernel code is not preempted: a raise from task context on this
		// CPU cannot slip in between the check and the sleep, and one from
		// an interrupt is served at its exit.
		if (!local_softirq_pending())
			schedule();
		__set_current_state(TASK_RUNNING);

		while (local_softirq_pending()) {
			// A dead CPU's leftovers are the surviving CPU's business.
			if (!cpu_online(cpu))
				goto wait_to_die;
			do_softirq();
			cond_resched();
		}
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;

wait_to_die:
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// Appends a dead CPU's list to ours: its tasklets run after our own.
static void takeover_list(struct tasklet_head *heads, unsigned int cpu, unsigned int nr)
{
	struct tasklet_head *dead = &heads[cpu];
	if (!dead->list)
		return;
	struct tasklet_struct **tail = &heads[smp_processor_id()].list;
	while (*tail)
		tail = &(*tail)->next;
	*tail = dead->list;
	dead->list = nullptr;
	raise_softirq_irqoff(nr);
}

// Runs on a surviving CPU once cpu is dead. Its pending mask stays behind:
// the tasklets raise their own softirqs here.
static void takeover_tasklets(unsigned int cpu)
{
	local_irq_disable();
	takeover_list(tasklet_vec, cpu, TASKLET_SOFTIRQ);
	takeover_list(tasklet_hi_vec, cpu, HI_SOFTIRQ);
	local_irq_enable();
}

static int cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	int hotcpu = (int)(long)hcpu;
	struct task_struct *p;

	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		p = kthread_create(ksoftirqd_fn, hcpu, "ksoftirqd/%d", hotcpu);
		if (IS_ERR(p)) {
			printk("ksoftirqd for %i failed\n", hotcpu);
			return NOTIFY_BAD;
		}
		kthread_bind(p, hotcpu);
		ksoftirqd[hotcpu] = p;
		break;
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
		wake_up_process(ksoftirqd[hotcpu]);
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
		if (!ksoftirqd[hotcpu])
			break;
		// It was bound to a CPU that never came up: it must run to stop.
		for (unsigned int c = 0; c < NR_CPUS; c++) {
			if (cpu_online(c)) {
				kthread_bind(ksoftirqd[hotcpu], c);
				break;
			}
		}
		[[fallthrough]];
	case CPU_DEAD:
	case CPU_DEAD_FROZEN: {
		struct sched_param param = {MAX_RT_PRIO - 1};
		p = ksoftirqd[hotcpu];
		ksoftirqd[hotcpu] = nullptr;
		// Top priority so the stop is not held up behind other work.
		sched_setscheduler(p, SCHED_FIFO, &param);
		kthread_stop(p);
		takeover_tasklets(hotcpu);
		break;
	}
	default:
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block cpu_nfb = {cpu_callback, nullptr, 0};

// The boot CPU is already up: it gets its thread directly, later CPUs
// through the hotplug chain.
KAPI void __init spawn_ksoftirqd(void)
{
	void *cpu = (void *)(long)smp_processor_id();
	int err = cpu_callback(&cpu_nfb, CPU_UP_PREPARE, cpu);
	BUG_ON(err == NOTIFY_BAD);
	cpu_callback(&cpu_nfb, CPU_ONLINE, cpu);
	register_cpu_notifier(&cpu_nfb);
}
