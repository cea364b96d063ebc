// Process events: while some program listens (identifier {1, 1},
// operation 1), every fork, exec, id change and exit is multicast to
// connector group 1 as a 32-byte record, numbered per processor. Events
// are raised in the context of the task concerned, so the netlink
// broadcast reaches only listeners of that task's environment.
#include <kavix/cn_proc.h>
#include <kavix/connector.h>
#include <kavix/sched.h>
#include <kavix/percpu.h>
#include <kavix/smp.h>
#include <kavix/time.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <asm/atomic.h>

static atomic_t proc_event_num_listeners = ATOMIC_INIT(0);
static DEFINE_PER_CPU(u32, proc_event_counts);
static const struct cb_id cn_proc_event_id = {CN_IDX_PROC, CN_VAL_PROC};

// A connector message with one record, laid out as it goes on the wire.
struct proc_msg {
	alignas(4) u8 bytes[sizeof(struct cn_msg) + sizeof(struct proc_event)] = {};
	struct cn_msg &msg() { return *(struct cn_msg *)bytes; }
	struct proc_event &ev() { return *(struct proc_event *)(bytes + sizeof(struct cn_msg)); }
};

static u64 now_ns(void)
{
	struct timespec ts;
	ktime_get_ts(&ts);
	return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

static void send_msg(struct proc_msg *m)
{
	// The kernel is not preempted between the read and the write.
	int cpu = raw_smp_processor_id();
	m->msg().seq = per_cpu(proc_event_counts, cpu)++;
	m->ev().cpu = (u32)cpu;
	m->msg().id = cn_proc_event_id;
	m->msg().ack = 0;
	m->msg().len = sizeof(struct proc_event);
	m->msg().flags = 0;
	(void)cn_netlink_send(&m->msg(), CN_IDX_PROC, GFP_KERNEL);
}

static bool no_listener(void) { return atomic_read(&proc_event_num_listeners) < 1; }

KAPI void proc_fork_connector(struct task_struct *task)
{
	if (no_listener())
		return;
	struct proc_msg m;
	m.ev().what = PROC_EVENT_FORK;
	m.ev().timestamp_ns = now_ns();
	m.ev().event_data.fork = {task->real_parent->pid, task->real_parent->tgid, task->pid, task->tgid};
	send_msg(&m);
}

KAPI void proc_exec_connector(struct task_struct *task)
{
	if (no_listener())
		return;
	struct proc_msg m;
	m.ev().what = PROC_EVENT_EXEC;
	m.ev().timestamp_ns = now_ns();
	m.ev().event_data.exec = {task->pid, task->tgid};
	send_msg(&m);
}

KAPI void proc_id_connector(struct task_struct *task, int which_id)
{
	if (no_listener())
		return;
	struct proc_msg m;
	m.ev().what = (u32)which_id;
	if (which_id == (int)PROC_EVENT_UID)
		m.ev().event_data.id = {task->pid, task->tgid, task->uid, task->euid};
	else if (which_id == (int)PROC_EVENT_GID)
		m.ev().event_data.id = {task->pid, task->tgid, task->gid, task->egid};
	else
		return;
	m.ev().timestamp_ns = now_ns();
	send_msg(&m);
}

KAPI void proc_exit_connector(struct task_struct *task)
{
	if (no_listener())
		return;
	struct proc_msg m;
	m.ev().what = PROC_EVENT_EXIT;
	m.ev().timestamp_ns = now_ns();
	m.ev().event_data.exit = {task->pid, task->tgid, (u32)task->exit_code, (u32)task->exit_signal};
	send_msg(&m);
}

// The answer to a listen request, to the listeners there are.
static void cn_proc_ack(u32 err, u32 rcvd_seq, u32 rcvd_ack)
{
	if (no_listener())
		return;
	struct proc_msg m;
	m.msg().id = cn_proc_event_id;
	m.msg().seq = rcvd_seq;
	m.msg().ack = rcvd_ack + 1;
	m.msg().len = sizeof(struct proc_event);
	m.ev().what = PROC_EVENT_NONE;
	m.ev().cpu = 0xffffffff;
	m.ev().timestamp_ns = now_ns();
	m.ev().event_data.ack.err = err;
	(void)cn_netlink_send(&m.msg(), CN_IDX_PROC, GFP_KERNEL);
}

static void cn_proc_mcast_ctl(void *data)
{
	auto *msg = (struct cn_msg *)data;
	if (msg->len != sizeof(u32))
		return;
	u32 op;
	memcpy(&op, cn_msg_data(msg), sizeof(op));
	u32 err = 0;
	switch (op) {
	case PROC_CN_MCAST_LISTEN:
		atomic_inc(&proc_event_num_listeners);
		break;
	case PROC_CN_MCAST_IGNORE:
		atomic_dec(&proc_event_num_listeners);
		break;
	default:
		err = EINVAL;
		break;
	}
	cn_proc_ack(err, msg->seq, msg->ack);
}

static int __init cn_proc_init(void)
{
	if (cn_add_callback(&cn_proc_event_id, "cn_proc", cn_proc_mcast_ctl))
		printk(KERN_WARNING "cn_proc failed to register\n");
	return 0;
}
device_initcall(cn_proc_init);
