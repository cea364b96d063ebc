// Kernel threads and their daemon. Requests queue on kthread_create_list and
// kthreadd serves them in arrival order; each new thread sleeps until its
// creator wakes it or stops it. One stop runs at a time in the whole system.
#include <kavix/kthread.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/completion.h>
#include <kavix/mutex.h>
#include <kavix/spinlock.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/start_kernel.h>
#include <stdarg.h>

struct kthread_create_info {
	int (*threadfn)(void *data);
	void *data;
	struct completion started;
	struct task_struct *result; // the new task, or an error value
	struct completion done;
	struct list_head list;
};

struct kthread_stop_info {
	struct task_struct *k;
	int err;
	struct completion done;
};

static DEFINE_SPINLOCK(kthread_create_lock);
static LIST_HEAD(kthread_create_list);
static DEFINE_MUTEX(kthread_stop_lock);
static struct kthread_stop_info kthread_stop_info;

KAPI int kthread_should_stop(void) { return kthread_stop_info.k == current; }

// The first function of every new kernel thread.
static int kthread(void *_create)
{
	struct kthread_create_info *create = (struct kthread_create_info *)_create;
	int (*threadfn)(void *data) = create->threadfn;
	void *data = create->data;

	// Asleep before the creator learns of us, so wake_up_process,
	// kthread_bind and kthread_stop all find us sleeping.
	__set_current_state(TASK_UNINTERRUPTIBLE);
	complete(&create->started);
	schedule();

	int ret = -EINTR;
	if (!kthread_should_stop())
		ret = threadfn(data);

	if (kthread_should_stop()) {
		kthread_stop_info.err = ret;
		complete(&kthread_stop_info.done);
	}
	return 0;
}

static void create_kthread(struct kthread_create_info *create)
{
	int pid = kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | 17 /* SIGCHLD */);
	if (pid < 0) {
		create->result = (struct task_struct *)ERR_PTR(pid);
	} else {
		wait_for_completion(&create->started);
		ReadIrqSaveGuard guard(&tasklist_lock);
		create->result = find_task_by_pid(pid);
	}
	// The request lives on the creator's stack: not touched after this.
	complete(&create->done);
}

KAPI struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char namefmt[], ...)
{
	struct kthread_create_info create;
	create.threadfn = threadfn;
	create.data = data;
	init_completion(&create.started);
	init_completion(&create.done);

	spin_lock(&kthread_create_lock);
	list_add_tail(&create.list, &kthread_create_list);
	wake_up_process(kthreadd_task);
	spin_unlock(&kthread_create_lock);

	wait_for_completion(&create.done);

	if (!IS_ERR(create.result)) {
		va_list args;
		va_start(args, namefmt);
		vsnprintf(create.result->comm, sizeof(create.result->comm), namefmt, args);
		va_end(args);
	}
	return create.result;
}

KAPI void kthread_bind(struct task_struct *k, unsigned int cpu)
{
	if (k->state != TASK_UNINTERRUPTIBLE) {
		WARN_ON(1);
		return;
	}
	wait_task_inactive(k);
	set_task_cpu(k, cpu);
	k->cpus_allowed = cpumask_of_cpu(cpu);
	k->flags |= PF_THREAD_BOUND;
}

KAPI int kthread_stop(struct task_struct *k)
{
	mutex_lock(&kthread_stop_lock);

	get_task_struct(k);
	init_completion(&kthread_stop_info.done);
	smp_wmb();
	kthread_stop_info.k = k;
	wake_up_process(k);
	put_task_struct(k);

	wait_for_completion(&kthread_stop_info.done);
	kthread_stop_info.k = nullptr;
	int ret = kthread_stop_info.err;
	mutex_unlock(&kthread_stop_lock);
	return ret;
}

KAPI int kthreadd(void *unused)
{
	struct task_struct *tsk = current;
	strlcpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
	// The threads it starts copy its handlers: they ignore signals too.
	ignore_signals(tsk);
	set_user_nice(tsk, -5);
	set_cpus_allowed(tsk, CPU_MASK_ALL);
	current->flags |= PF_NOFREEZE;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_lock(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			struct kthread_create_info *create =
				list_first_entry(&kthread_create_list, struct kthread_create_info, list);
			list_del_init(&create->list);
			spin_unlock(&kthread_create_lock);
			create_kthread(create);
			spin_lock(&kthread_create_lock);
		}
		spin_unlock(&kthread_create_lock);
	}
	return 0;
}
