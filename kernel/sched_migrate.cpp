// Moving tasks between CPUs: allowed-CPU masks, the per-CPU migration
// thread "migration/%d" that moves running tasks on request (and pushes a
// task away for the load balancer), and the scheduler's part of CPU hotplug:
// the idle task that takes over a CPU going down, and the tasks a dead CPU
// leaves behind. Requests sit on the target runqueue and are waited for with
// a completion; hotplug is serialised by sched_hotcpu_mutex.
#include <kavix/sched.h>
#include <kavix/start_kernel.h>
#include <kavix/sched_rq.h>
#include <kavix/completion.h>
#include <kavix/cpu.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/mm_types.h>
#include <kavix/init.h>
#include <kavix/kthread.h>
#include <kavix/list.h>
#include <kavix/mutex.h>
#include <kavix/notifier.h>
#include <kavix/pid.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>
#include <asm/bug.h>

DEFINE_MUTEX(sched_hotcpu_mutex);

struct migration_req {
	struct list_head list;
	struct task_struct *task;
	int dest_cpu;
	struct completion done;
};

// ---- Moving one task ----

// 1 when the task was moved. Both runqueues locked inside; interrupts off.
KAPI int __migrate_task(struct task_struct *p, int src_cpu, int dest_cpu)
{
	if (unlikely(!cpu_online(dest_cpu)))
		return 0;
	struct rq *rq_src = cpu_rq(src_cpu), *rq_dest = cpu_rq(dest_cpu);
	int ret = 0;
	double_rq_lock(rq_src, rq_dest);
	// Moved meanwhile, or no longer allowed there: nothing to do.
	if (task_cpu(p) == (unsigned)src_cpu && cpu_isset(dest_cpu, p->cpus_allowed)) {
		int queued = p->se.queued;
		if (queued)
			deactivate_task(rq_src, p, 0);
		set_task_cpu(p, dest_cpu);
		if (queued) {
			activate_task(rq_dest, p, 0);
			rq_dest->curr->sched_class->check_preempt_curr(rq_dest, p);
		}
		ret = 1;
	}
	double_rq_unlock(rq_src, rq_dest);
	return ret;
}

// Under p's runqueue lock: 1 when the migration thread must move it.
KAPI int migrate_task(struct task_struct *p, int dest_cpu, struct migration_req *req)
{
	struct rq *rq = task_rq(p);
	if (!p->se.queued && !task_curr(p)) {
		set_task_cpu(p, dest_cpu);
		return 0;
	}
	init_completion(&req->done);
	req->task = p;
	req->dest_cpu = dest_cpu;
	list_add(&req->list, &rq->migration_requests);
	return 1;
}

// Moves p to dest_cpu, at once when it neither runs nor waits to, else by
// its CPU's migration thread; rq (p's, locked by task_rq_lock) is unlocked.
static __no_lock_analysis void move_task_locked(struct rq *rq, struct task_struct *p, int dest_cpu,
						unsigned long *flags)
{
	struct migration_req req;
	if (!migrate_task(p, dest_cpu, &req)) {
		task_rq_unlock(rq, flags);
		return;
	}
	// Held across the wake-up: the thread may be stopped once we unlock.
	struct task_struct *mt = rq->migration_thread;
	get_task_struct(mt);
	task_rq_unlock(rq, flags);
	wake_up_process(mt);
	put_task_struct(mt);
	wait_for_completion(&req.done);
}

KAPI int set_cpus_allowed(struct task_struct *p, cpumask_t new_mask)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	if (!cpus_intersects(new_mask, cpu_online_map)) {
		task_rq_unlock(rq, &flags);
		return -EINVAL;
	}
	p->cpus_allowed = new_mask;
	if (cpu_isset(task_cpu(p), new_mask)) {
		task_rq_unlock(rq, &flags);
		return 0;
	}
	move_task_locked(rq, p, any_online_cpu(new_mask), &flags);
	return 0;
}

// The current task onto dest_cpu (exec balancing), when it may go there.
KAPI void sched_migrate_task(struct task_struct *p, int dest_cpu)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	if (!cpu_isset(dest_cpu, p->cpus_allowed) || unlikely(!cpu_online(dest_cpu))) {
		task_rq_unlock(rq, &flags);
		return;
	}
	move_task_locked(rq, p, dest_cpu, &flags);
}

// ---- The migration thread ----

static int migration_thread(void *data)
{
	int cpu = (int)(long)data;
	struct rq *rq = cpu_rq(cpu);
	BUG_ON(rq->migration_thread != current);

	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		spin_lock_irq(&rq->lock);
		if (!cpu_online(cpu)) {
			spin_unlock_irq(&rq->lock);
			// Its CPU is gone: wait to be stopped.
			while (!kthread_should_stop()) {
				schedule();
				set_current_state(TASK_INTERRUPTIBLE);
			}
			break;
		}
		if (rq->push_requested) {
			active_load_balance(rq, cpu);
			rq->push_requested = 0;
		}
		struct list_head *head = &rq->migration_requests;
		if (list_empty(head)) {
			spin_unlock_irq(&rq->lock);
			schedule();
			set_current_state(TASK_INTERRUPTIBLE);
			continue;
		}
		struct migration_req *req = list_entry(head->next, struct migration_req, list);
		list_del_init(head->next);
		spin_unlock(&rq->lock);
		(void)__migrate_task(req->task, cpu, req->dest_cpu);
		local_irq_enable();
		complete(&req->done);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// ---- CPU hotplug ----

static int migrate_task_irq(struct task_struct *p, int src_cpu, int dest_cpu)
{
	IrqSaveGuard irqs;
	return __migrate_task(p, src_cpu, dest_cpu);
}

// Somewhere it may run; a task allowed only on dead CPUs is set free.
static void move_task_off_dead_cpu(int dead_cpu, struct task_struct *p)
{
	int dest_cpu;
	do {
		dest_cpu = any_online_cpu(p->cpus_allowed);
		if (dest_cpu >= NR_CPUS) {
			unsigned long flags;
			struct rq *rq = task_rq_lock(p, &flags);
			cpus_setall(p->cpus_allowed);
			dest_cpu = any_online_cpu(p->cpus_allowed);
			task_rq_unlock(rq, &flags);
			if (p->mm && printk_ratelimit())
				printk(KERN_INFO "process %d (%s) no longer affine to cpu%d\n", task_pid_nr(p), p->comm,
				       dead_cpu);
		}
	} while (!migrate_task_irq(p, dead_cpu, dest_cpu));
}

static void migrate_live_tasks(int src_cpu)
{
	ReadIrqSaveGuard guard(&tasklist_lock);
	for (struct task_struct *g : list_range<struct task_struct, &task_struct::tasks>(&init_task.tasks)) {
		struct task_struct *p = g;
		do {
			if (p != current && task_cpu(p) == (unsigned)src_cpu)
				move_task_off_dead_cpu(src_cpu, p);
			p = next_thread(p);
		} while (p != g);
	}
}

// What is still queued on a dead CPU is exiting and has not made its last
// switch: moved with the lock dropped. The dead runqueue's lock is held.
static __no_lock_analysis void migrate_dead_tasks(int dead_cpu)
{
	struct rq *rq = cpu_rq(dead_cpu);
	while (rq->nr_running) {
		struct task_struct *next = nullptr;
		for (const struct sched_class *c = &rt_sched_class; c != &idle_sched_class && !next; c = c->next)
			next = c->pick_next_task(rq);
		if (!next)
			break;
		// Picking made it the queue's running entity: give that back,
		// or the dead queue would keep charging a task that left.
		next->sched_class->put_prev_task(rq, next);
		BUG_ON(!next->exit_state);
		BUG_ON(next->state == TASK_DEAD);
		get_task_struct(next);
		spin_unlock_irq(&rq->lock);
		move_task_off_dead_cpu(dead_cpu, next);
		spin_lock_irq(&rq->lock);
		put_task_struct(next);
	}
}

// Only the sum over CPUs means anything: hand the dead CPU's count on.
static void migrate_nr_uninterruptible(struct rq *rq_src)
{
	struct rq *rq_dest = cpu_rq(any_online_cpu(cpu_online_map));
	IrqSaveGuard irqs;
	double_rq_lock(rq_src, rq_dest);
	rq_dest->nr_uninterruptible += rq_src->nr_uninterruptible;
	rq_src->nr_uninterruptible = 0;
	double_rq_unlock(rq_src, rq_dest);
}

// On the CPU going down (offline already): its idle task runs next.
KAPI void sched_idle_next(void)
{
	int this_cpu_id = smp_processor_id();
	struct rq *rq = cpu_rq(this_cpu_id);
	struct task_struct *p = rq->idle;
	BUG_ON(cpu_online(this_cpu_id));

	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	__setscheduler(rq, p, SCHED_FIFO, MAX_RT_PRIO - 1);
	update_rq_clock(rq);
	activate_task(rq, p, 0);
	spin_unlock_irqrestore(&rq->lock, flags);
}

// The dying CPU's idle task stops using whatever address space it borrowed:
// the kernel's own is loaded and the borrower's reference dropped (a
// borrowed user address space would otherwise never be freed). cpu_init
// takes a fresh reference on the kernel's when the CPU comes back.
KAPI void idle_task_exit(void)
{
	int cpu = smp_processor_id();
	BUG_ON(cpu_online(cpu));
	struct mm_struct *mm = current->active_mm;
	if (mm != &init_mm)
		switch_mm(mm, &init_mm, current);
	mmdrop(mm);
	per_cpu(cpu_tlbstate, cpu).active_mm = &init_mm;
	per_cpu(cpu_tlbstate, cpu).state = 0;
}

static __no_lock_analysis int migration_call(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	struct rq *rq;
	unsigned long flags;

	switch (action) {
	case CPU_LOCK_ACQUIRE:
		mutex_lock(&sched_hotcpu_mutex);
		break;
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN: {
		struct task_struct *p = kthread_create(migration_thread, hcpu, "migration/%d", cpu);
		if (IS_ERR(p))
			return NOTIFY_BAD;
		kthread_bind(p, cpu);
		// Must be high priority: stop_machine expects to yield to it.
		rq = task_rq_lock(p, &flags);
		__setscheduler(rq, p, SCHED_FIFO, MAX_RT_PRIO - 1);
		task_rq_unlock(rq, &flags);
		cpu_rq(cpu)->migration_thread = p;
		break;
	}
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
		wake_up_process(cpu_rq(cpu)->migration_thread);
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
		if (!cpu_rq(cpu)->migration_thread)
			break;
		// Bound to a CPU that never came: it must run elsewhere to stop.
		kthread_bind(cpu_rq(cpu)->migration_thread, any_online_cpu(cpu_online_map));
		kthread_stop(cpu_rq(cpu)->migration_thread);
		cpu_rq(cpu)->migration_thread = nullptr;
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN: {
		migrate_live_tasks(cpu);
		rq = cpu_rq(cpu);
		kthread_stop(rq->migration_thread);
		rq->migration_thread = nullptr;

		spin_lock_irq(&rq->lock);
		update_rq_clock(rq);
		deactivate_task(rq, rq->idle, 0);
		rq->idle->static_priority = MAX_PRIO;
		__setscheduler(rq, rq->idle, SCHED_NORMAL, 0);
		rq->idle->sched_class = &idle_sched_class;
		migrate_dead_tasks(cpu);
		spin_unlock_irq(&rq->lock);
		migrate_nr_uninterruptible(rq);
		BUG_ON(rq->nr_running != 0);

		// Requests for a dead CPU are answered without moving anything.
		spin_lock_irq(&rq->lock);
		while (!list_empty(&rq->migration_requests)) {
			struct migration_req *req =
				list_entry(rq->migration_requests.next, struct migration_req, list);
			list_del_init(&req->list);
			complete(&req->done);
		}
		spin_unlock_irq(&rq->lock);
		break;
	}
	case CPU_LOCK_RELEASE:
		mutex_unlock(&sched_hotcpu_mutex);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

// Before the notifiers of the other subsystems: tasks move first.
static struct notifier_block migration_notifier = {migration_call, nullptr, 10};

KAPI void __init migration_init(void)
{
	void *cpu = (void *)(long)smp_processor_id();
	int err = migration_call(&migration_notifier, CPU_UP_PREPARE, cpu);
	BUG_ON(err == NOTIFY_BAD);
	migration_call(&migration_notifier, CPU_ONLINE, cpu);
	register_cpu_notifier(&migration_notifier);
}
