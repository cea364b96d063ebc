// stop_machine: a function runs on one CPU while every other online CPU
// spins in a thread of its own with interrupts off. A controlling thread
// "kstopmachine" starts one spinner per other CPU and steps them through
// the states together; every state change waits for all acknowledgements.
// One run at a time.
#include <kavix/cpu.h>
#include <kavix/completion.h>
#include <kavix/err.h>
#include <kavix/kthread.h>
#include <kavix/mutex.h>
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <kavix/timer.h>
#include <asm/atomic.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

enum stopmachine_state {
	STOPMACHINE_WAIT,
	STOPMACHINE_PREPARE,
	STOPMACHINE_DISABLE_IRQ,
	STOPMACHINE_EXIT,
};

static volatile enum stopmachine_state stopmachine_state;
static unsigned int stopmachine_num_threads;
static atomic_t stopmachine_thread_ack;
static DEFINE_MUTEX(stopmachine_mutex);

// One per other online CPU.
static int stopmachine(void *cpu)
{
	int irqs_off = 0, prepared = 0;
	(void)set_cpus_allowed(current, cpumask_of_cpu((int)(long)cpu));

	// Acknowledge only after the barrier, so the controller never counts
	// a spinner that has not seen the state it acknowledges.
	smp_mb();
	atomic_inc(&stopmachine_thread_ack);

	while (stopmachine_state != STOPMACHINE_EXIT) {
		if (stopmachine_state == STOPMACHINE_DISABLE_IRQ && !irqs_off) {
			local_irq_disable();
			irqs_off = 1;
			smp_mb();
			atomic_inc(&stopmachine_thread_ack);
		} else if (stopmachine_state == STOPMACHINE_PREPARE && !prepared) {
			prepared = 1;
			smp_mb();
			atomic_inc(&stopmachine_thread_ack);
		}
		// Until prepared, sleep so the migration threads can move us
		// to our CPU; then spin.
		if (!prepared && !irqs_off)
			msleep(10);
		else
			cpu_relax();
	}

	smp_mb();
	atomic_inc(&stopmachine_thread_ack);
	if (irqs_off)
		local_irq_enable();
	return 0;
}

static void stopmachine_set_state(enum stopmachine_state state)
{
	atomic_set(&stopmachine_thread_ack, 0);
	smp_wmb();
	stopmachine_state = state;
	while (atomic_read(&stopmachine_thread_ack) != (int)stopmachine_num_threads)
		cpu_relax();
}

static int stop_machine(void)
{
	int ret = 0;
	atomic_set(&stopmachine_thread_ack, 0);
	stopmachine_num_threads = 0;
	stopmachine_state = STOPMACHINE_WAIT;

	int i;
	for_each_online_cpu(i) {
		if (i == (int)smp_processor_id())
			continue;
		ret = kernel_thread(stopmachine, (void *)(long)i, CLONE_FS | CLONE_FILES | CLONE_SIGHAND);
		if (ret < 0)
			break;
		stopmachine_num_threads++;
	}

	while (atomic_read(&stopmachine_thread_ack) != (int)stopmachine_num_threads)
		msleep(10);

	// Releases the spinners already started.
	if (ret < 0) {
		stopmachine_set_state(STOPMACHINE_EXIT);
		return ret;
	}

	stopmachine_set_state(STOPMACHINE_PREPARE);
	local_irq_disable();
	stopmachine_set_state(STOPMACHINE_DISABLE_IRQ);
	return 0;
}

static void restart_machine(void)
{
	stopmachine_set_state(STOPMACHINE_EXIT);
	local_irq_enable();
}

struct stop_machine_data {
	int (*fn)(void *);
	void *data;
	struct completion done;
};

static int do_stop(void *_smdata)
{
	struct stop_machine_data *smdata = (struct stop_machine_data *)_smdata;
	int ret = stop_machine();
	if (ret == 0) {
		ret = smdata->fn(smdata->data);
		restart_machine();
	}

	complete(&smdata->done);
	// The result is collected by kthread_stop.
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return ret;
}

KAPI struct task_struct *__stop_machine_run(int (*fn)(void *), void *data, unsigned int cpu)
{
	struct stop_machine_data smdata;
	smdata.fn = fn;
	smdata.data = data;
	init_completion(&smdata.done);

	MutexGuard guard(&stopmachine_mutex);
	if (cpu == NR_CPUS)
		cpu = smp_processor_id();
	struct task_struct *p = kthread_create(do_stop, &smdata, "kstopmachine");
	if (!IS_ERR(p)) {
		struct sched_param param = {MAX_RT_PRIO - 1};
		(void)sched_setscheduler(p, SCHED_FIFO, &param);
		kthread_bind(p, cpu);
		wake_up_process(p);
		wait_for_completion(&smdata.done);
	}
	return p;
}

KAPI int stop_machine_run(int (*fn)(void *), void *data, unsigned int cpu)
{
	lock_cpu_hotplug();
	struct task_struct *p = __stop_machine_run(fn, data, cpu);
	int ret = IS_ERR(p) ? PTR_ERR(p) : kthread_stop(p);
	unlock_cpu_hotplug();
	return ret;
}
