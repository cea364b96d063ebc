// System V message queues: msgget, msgsnd, msgrcv and msgctl in the
// caller's IPC namespace. A sender that finds a receiver waiting for its
// message hands it over directly; otherwise the message is queued. Waiters
// sleep without the queue's lock: a receiver's result is published in two
// stores (null, then the message or error) so that it can be read without
// relocking, and a sender holds a use of the queue while it sleeps.
#include "util.h"
#include "msg_search.h"
#include <kavix/capability.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/seq_file.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/syscalls.h>
#include <kavix/time.h>
#include <asm/uaccess.h>

struct msg_queue {
	struct kern_ipc_perm q_perm;
	time_t q_stime, q_rtime, q_ctime;
	unsigned long q_cbytes, q_qnum, q_qbytes;
	pid_t q_lspid, q_lrpid;
	struct list_head q_messages, q_receivers, q_senders;
};

// A receiver asleep on a queue; r_msg is -EAGAIN while it waits.
struct msg_receiver {
	struct list_head r_list;
	struct task_struct *r_tsk;
	int r_mode;
	long r_msgtype;
	long r_maxsize;
	struct msg_msg *volatile r_msg;
};

// A sender asleep on a queue; a null forward link says that the queue's
// removal woke it.
struct msg_sender {
	struct list_head list;
	struct task_struct *tsk;
};

static struct msg_queue *msg_of(struct kern_ipc_perm *ipcp) { return container_of(ipcp, struct msg_queue, q_perm); }

// Wakes a receiver with a result: the waker's null comes first, so the
// woken task spins until the value is there.
static void deliver(struct msg_receiver *msr, struct msg_msg *value)
{
	msr->r_msg = nullptr;
	wake_up_process(msr->r_tsk);
	smp_mb();
	msr->r_msg = value;
}

// The successor is read before the wake: a receiver handed an error
// other than -EAGAIN returns without the lock, and its entry on its stack
// is gone.
static void expunge_all(struct msg_queue *msq, int res)
{
	struct msg_receiver *msr, *next;
	list_for_each_entry_safe(msr, next, &msq->q_receivers, r_list)
		deliver(msr, (struct msg_msg *)ERR_PTR(res));
}

static void ss_wakeup(struct list_head *h, bool kill)
{
	struct list_head *pos = h->next;
	while (pos != h) {
		struct msg_sender *mss = list_entry(pos, struct msg_sender, list);
		pos = pos->next;
		if (kill)
			mss->list.next = nullptr;
		wake_up_process(mss->tsk);
	}
}

static int newque(struct ipc_namespace *ns, struct ipc_params *params)
{
	struct msg_queue *msq = (struct msg_queue *)ipc_rcu_alloc(sizeof(*msq));
	if (!msq)
		return -ENOMEM;
	msq->q_perm.mode = (u16)(params->flg & S_IRWXUGO);
	msq->q_perm.key = params->key;
	msq->q_perm.security = nullptr;
	int id = ipc_addid(ns->msg_ids, &msq->q_perm, ns->msgmni, params->requested_id);
	if (id < 0) {
		ipc_rcu_putref(msq);
		return id;
	}
	msq->q_perm.id = ipc_buildid(id, msq->q_perm.seq);
	msq->q_stime = msq->q_rtime = 0;
	msq->q_ctime = get_seconds();
	msq->q_cbytes = msq->q_qnum = 0;
	msq->q_qbytes = (unsigned long)ns->msgmnb;
	msq->q_lspid = msq->q_lrpid = 0;
	INIT_LIST_HEAD(&msq->q_messages);
	INIT_LIST_HEAD(&msq->q_receivers);
	INIT_LIST_HEAD(&msq->q_senders);
	ipc_unlock(&msq->q_perm);
	return msq->q_perm.id;
}

static int msg_associate(struct kern_ipc_perm *, int) { return 0; }

static const struct ipc_ops msg_ops = {
	.create = newque,
	.associate = msg_associate,
	.more_checks = nullptr,
};

// Called locked, with the table's rwsem held for writing; unlocks.
static void freeque(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct msg_queue *msq = msg_of(ipcp);
	expunge_all(msq, -EIDRM);
	ss_wakeup(&msq->q_senders, true);
	ipc_rmid(ns->msg_ids, ipcp);
	ipc_unlock(ipcp);
	struct list_head *pos = msq->q_messages.next;
	while (pos != &msq->q_messages) {
		struct msg_msg *msg = list_entry(pos, struct msg_msg, m_list);
		pos = pos->next;
		atomic_dec(&ns->msg_count);
		free_msg(msg);
	}
	atomic_sub((int)msq->q_cbytes, &ns->msg_bytes);
	ipc_rcu_putref(msq);
}

KAPI int msg_init_ns(struct ipc_namespace *ns)
{
	int err = ipc_init_ns_ids(&ns->msg_ids);
	if (err)
		return err;
	ns->msgmax = MSGMAX;
	ns->msgmnb = MSGMNB;
	ns->msgmni = MSGMNI;
	atomic_set(&ns->msg_bytes, 0);
	atomic_set(&ns->msg_count, 0);
	return 0;
}

KAPI void msg_exit_ns(struct ipc_namespace *ns) { ipc_exit_ns_ids(ns, &ns->msg_ids, freeque); }

KAPI long sys_msgget(key_t key, int msgflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct ipc_params params = {};
	params.key = key;
	params.flg = msgflg;
	params.requested_id = -1;
	return ipcget(ns, ns->msg_ids, &msg_ops, &params);
}

KAPI int sysvipc_setup_msg(key_t key, int msqid, int msgflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct ipc_params params = {};
	params.key = key;
	params.flg = msgflg | IPC_CREAT;
	params.requested_id = msqid;
	return ipcget(ns, ns->msg_ids, &msg_ops, &params);
}

KAPI int sysvipc_walk_msg(int (*func)(int id, struct msg_queue *q, void *arg), void *arg)
{
	return ipc_walk_ids(current_ipc_ns()->msg_ids,
			    [&](int id, struct kern_ipc_perm *ipcp) { return func(id, msg_of(ipcp), arg); });
}

// Hands the message to the first receiver whose search takes it; a
// receiver that takes less fails with -E2BIG and the next one is tried.
static bool pipelined_send(struct msg_queue *msq, struct msg_msg *msg)
{
	struct list_head *pos = msq->q_receivers.next;
	while (pos != &msq->q_receivers) {
		struct msg_receiver *msr = list_entry(pos, struct msg_receiver, r_list);
		pos = pos->next;
		if (!testmsg(msg, msr->r_msgtype, msr->r_mode))
			continue;
		list_del(&msr->r_list);
		if (msr->r_maxsize < msg->m_ts) {
			deliver(msr, (struct msg_msg *)ERR_PTR(-E2BIG));
			continue;
		}
		msq->q_lrpid = ipc_task_pid(msr->r_tsk);
		msq->q_rtime = get_seconds();
		deliver(msr, msg);
		return true;
	}
	return false;
}

// Waits for room until woken; 0 to try again, or the error.
static int msgsnd_wait(struct msg_queue *msq)
{
	struct msg_sender s;
	s.tsk = current;
	list_add_tail(&s.list, &msq->q_senders);
	current->state = TASK_INTERRUPTIBLE;
	ipc_rcu_getref(msq);
	ipc_unlock(&msq->q_perm);
	schedule();
	ipc_lock_by_ptr(&msq->q_perm);
	ipc_rcu_putref(msq);
	if (msq->q_perm.deleted)
		return -EIDRM;
	if (s.list.next)
		list_del(&s.list);
	if (signal_pending(current))
		return -ERESTARTNOHAND;
	return 0;
}

KAPI long do_msgsnd(int msqid, long mtype, const void *mtext, size_t msgsz, int msgflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if ((long)msgsz > ns->msgmax || (long)msgsz < 0 || msqid < 0)
		return -EINVAL;
	if (mtype < 1)
		return -EINVAL;
	struct msg_msg *msg = load_msg(mtext, (int)msgsz);
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	msg->m_type = mtype;
	msg->m_ts = (int)msgsz;

	struct kern_ipc_perm *ipcp = ipc_lock_check(ns->msg_ids, msqid);
	if (IS_ERR(ipcp)) {
		free_msg(msg);
		return PTR_ERR(ipcp);
	}
	struct msg_queue *msq = msg_of(ipcp);
	long err;
	for (;;) {
		err = -EACCES;
		if (ipcperms(ipcp, 0222))
			goto out_unlock;
		if (msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes)
			break;
		err = -EAGAIN;
		if (msgflg & IPC_NOWAIT)
			goto out_unlock;
		err = msgsnd_wait(msq);
		if (err)
			goto out_unlock;
	}
	msq->q_lspid = ipc_task_pid(current);
	msq->q_stime = get_seconds();
	if (!pipelined_send(msq, msg)) {
		list_add_tail(&msg->m_list, &msq->q_messages);
		msq->q_cbytes += msgsz;
		msq->q_qnum++;
		atomic_add((int)msgsz, &ns->msg_bytes);
		atomic_inc(&ns->msg_count);
	}
	msg = nullptr;
	err = 0;
out_unlock:
	ipc_unlock(ipcp);
	if (msg)
		free_msg(msg);
	return err;
}

KAPI long sys_msgsnd(int msqid, struct msgbuf *msgp, size_t msgsz, int msgflg)
{
	long mtype;
	if (get_user(mtype, (long *)msgp))
		return -EFAULT;
	return do_msgsnd(msqid, mtype, (char *)msgp + sizeof(long), msgsz, msgflg);
}

// The result a sleeping receiver was handed: spins while a waker is
// between its two stores.
static struct msg_msg *receiver_result(struct msg_receiver *msr)
{
	struct msg_msg *msg;
	while (!(msg = msr->r_msg))
		cpu_relax();
	return msg;
}

// The flags a receive knows. Newer ones (MSG_COPY reads without taking)
// are refused: ignoring them would take a message the caller meant to
// leave.
#define MSGRCV_FLAGS (IPC_NOWAIT | MSG_NOERROR | MSG_EXCEPT)

KAPI long do_msgrcv(int msqid, long *pmtype, void *mtext, size_t msgsz, long msgtyp, int msgflg)
{
	if (msqid < 0 || (long)msgsz < 0 || (msgflg & ~MSGRCV_FLAGS))
		return -EINVAL;
	int mode = convert_mode(&msgtyp, msgflg);
	struct ipc_namespace *ns = current_ipc_ns();
	struct kern_ipc_perm *ipcp = ipc_lock_check(ns->msg_ids, msqid);
	if (IS_ERR(ipcp))
		return PTR_ERR(ipcp);
	struct msg_queue *msq = msg_of(ipcp);
	struct msg_msg *msg;
	for (;;) {
		msg = (struct msg_msg *)ERR_PTR(-EACCES);
		if (ipcperms(ipcp, 0444))
			break;
		struct msg_msg *found = find_msg(&msq->q_messages, msgtyp, mode);
		if (found) {
			msg = (struct msg_msg *)ERR_PTR(-E2BIG);
			if ((size_t)found->m_ts > msgsz && !(msgflg & MSG_NOERROR))
				break;
			list_del(&found->m_list);
			msq->q_qnum--;
			msq->q_rtime = get_seconds();
			msq->q_lrpid = ipc_task_pid(current);
			msq->q_cbytes -= (unsigned long)found->m_ts;
			atomic_sub(found->m_ts, &ns->msg_bytes);
			atomic_dec(&ns->msg_count);
			ss_wakeup(&msq->q_senders, false);
			msg = found;
			break;
		}
		msg = (struct msg_msg *)ERR_PTR(-ENOMSG);
		if (msgflg & IPC_NOWAIT)
			break;

		struct msg_receiver msr;
		list_add_tail(&msr.r_list, &msq->q_receivers);
		msr.r_tsk = current;
		msr.r_msgtype = msgtyp;
		msr.r_mode = mode;
		msr.r_maxsize = (msgflg & MSG_NOERROR) ? INT_MAX : (long)msgsz;
		msr.r_msg = (struct msg_msg *)ERR_PTR(-EAGAIN);
		current->state = TASK_INTERRUPTIBLE;
		ipc_unlock(ipcp);
		schedule();

		// Handed a result: the queue may be gone already, so it is not
		// locked again. Otherwise the queue lives: this task is still
		// on its receivers and has not slept since it woke.
		msg = receiver_result(&msr);
		if (msg != ERR_PTR(-EAGAIN))
			goto out;
		ipc_lock_by_ptr(ipcp);
		msg = receiver_result(&msr);
		if (msg != ERR_PTR(-EAGAIN))
			break;
		list_del(&msr.r_list);
		if (signal_pending(current)) {
			msg = (struct msg_msg *)ERR_PTR(-ERESTARTNOHAND);
			break;
		}
	}
	ipc_unlock(ipcp);
out:
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	size_t n = msgsz > (size_t)msg->m_ts ? (size_t)msg->m_ts : msgsz;
	*pmtype = msg->m_type;
	long err = store_msg(mtext, msg, (int)n) ? -EFAULT : (long)n;
	free_msg(msg);
	return err;
}

KAPI long sys_msgrcv(int msqid, struct msgbuf *msgp, size_t msgsz, long msgtyp, int msgflg)
{
	long mtype;
	long err = do_msgrcv(msqid, &mtype, (char *)msgp + sizeof(long), msgsz, msgtyp, msgflg);
	if (err >= 0 && put_user(mtype, (long *)msgp))
		return -EFAULT;
	return err;
}

// ---- msgctl ----------------------------------------------------------------------------

static u16 clamp16(unsigned long v) { return v > 65535 ? 65535 : (u16)v; }

static long copy_msqid_to_user(void *buf, const struct msqid64_ds *in, int version)
{
	if (version == IPC_64)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	struct msqid_ds out;
	memset(&out, 0, sizeof(out));
	ipc64_perm_to_ipc_perm(&in->msg_perm, &out.msg_perm);
	out.msg_stime = in->msg_stime;
	out.msg_rtime = in->msg_rtime;
	out.msg_ctime = in->msg_ctime;
	out.msg_lcbytes = in->msg_cbytes;
	out.msg_lqbytes = in->msg_qbytes;
	out.msg_cbytes = clamp16(in->msg_cbytes);
	out.msg_qnum = clamp16(in->msg_qnum);
	out.msg_qbytes = clamp16(in->msg_qbytes);
	out.msg_lspid = (u16)in->msg_lspid;
	out.msg_lrpid = (u16)in->msg_lrpid;
	return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

static long msgctl_info(struct ipc_namespace *ns, int cmd, struct msqid_ds *buf)
{
	if (!buf)
		return -EFAULT;
	struct msginfo info;
	memset(&info, 0, sizeof(info));
	info.msgmni = ns->msgmni;
	info.msgmax = ns->msgmax;
	info.msgmnb = ns->msgmnb;
	info.msgssz = 16;
	info.msgseg = 16384;
	int max_id;
	{
		ReadSemGuard g(&ns->msg_ids->rwsem);
		if (cmd == MSG_INFO) {
			info.msgpool = ns->msg_ids->in_use;
			info.msgmap = atomic_read(&ns->msg_count);
			info.msgtql = atomic_read(&ns->msg_bytes);
		} else {
			info.msgmap = 16384;
			info.msgpool = 256;
			info.msgtql = 16384;
		}
		max_id = ipc_get_maxid(ns->msg_ids);
	}
	if (copy_to_user(buf, &info, sizeof(info)))
		return -EFAULT;
	return max_id < 0 ? 0 : max_id;
}

static long msgctl_stat(struct ipc_namespace *ns, int msqid, int cmd, int version, struct msqid_ds *buf)
{
	if (!buf)
		return -EFAULT;
	struct kern_ipc_perm *ipcp = ipc_lock_for_stat(ns->msg_ids, msqid, cmd == MSG_STAT);
	if (IS_ERR(ipcp))
		return PTR_ERR(ipcp);
	struct msg_queue *msq = msg_of(ipcp);
	struct msqid64_ds tbuf;
	memset(&tbuf, 0, sizeof(tbuf));
	kernel_to_ipc64_perm(ipcp, &tbuf.msg_perm);
	tbuf.msg_stime = (u32)msq->q_stime;
	tbuf.msg_rtime = (u32)msq->q_rtime;
	tbuf.msg_ctime = (u32)msq->q_ctime;
	tbuf.msg_cbytes = (u32)msq->q_cbytes;
	tbuf.msg_qnum = (u32)msq->q_qnum;
	tbuf.msg_qbytes = (u32)msq->q_qbytes;
	tbuf.msg_lspid = (u32)msq->q_lspid;
	tbuf.msg_lrpid = (u32)msq->q_lrpid;
	long success = cmd == MSG_STAT ? ipcp->id : 0;
	ipc_unlock(ipcp);
	long err = copy_msqid_to_user(buf, &tbuf, version);
	return err ? err : success;
}

static long msgctl_down(struct ipc_namespace *ns, int msqid, int cmd, int version, struct msqid_ds *buf)
{
	struct ipc_setbuf setbuf = {};
	unsigned long qbytes = 0;
	if (cmd == IPC_SET) {
		if (!buf)
			return -EFAULT;
		union {
			struct msqid64_ds v64;
			struct msqid_ds old;
		} in;
		long err = ipc_copy_setbuf(buf, version, &in, sizeof(in.v64), sizeof(in.old), &setbuf);
		if (err)
			return err;
		// An old record's 16-bit capacity of 0 means its 32-bit copy.
		qbytes = version == IPC_64 ? in.v64.msg_qbytes
					   : in.old.msg_qbytes ? in.old.msg_qbytes : in.old.msg_lqbytes;
	}
	return ipcctl_down(
		ns->msg_ids, msqid, cmd, &setbuf, [ns](struct kern_ipc_perm *ipcp) { freeque(ns, ipcp); },
		[ns, qbytes](struct kern_ipc_perm *ipcp) -> long {
			if (qbytes > (unsigned long)ns->msgmnb && !capable(CAP_SYS_RESOURCE))
				return -EPERM;
			struct msg_queue *msq = msg_of(ipcp);
			msq->q_qbytes = qbytes;
			msq->q_ctime = get_seconds();
			// The receivers look again with the new permissions, the
			// senders with the new capacity.
			expunge_all(msq, -EAGAIN);
			ss_wakeup(&msq->q_senders, false);
			return 0;
		});
}

KAPI long sys_msgctl(int msqid, int cmd, struct msqid_ds *buf)
{
	if (msqid < 0 || cmd < 0)
		return -EINVAL;
	int version = ipc_parse_version(&cmd);
	struct ipc_namespace *ns = current_ipc_ns();
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO:
		return msgctl_info(ns, cmd, buf);
	case IPC_STAT:
	case MSG_STAT:
		return msgctl_stat(ns, msqid, cmd, version, buf);
	case IPC_SET:
	case IPC_RMID:
		return msgctl_down(ns, msqid, cmd, version, buf);
	default:
		return -EINVAL;
	}
}

// ---- /proc/sysvipc/msg -----------------------------------------------------------------

static int sysvipc_msg_proc_show(struct seq_file *s, void *it)
{
	struct msg_queue *msq = msg_of((struct kern_ipc_perm *)it);
	return seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n",
			  msq->q_perm.key, msq->q_perm.id, msq->q_perm.mode, msq->q_cbytes, msq->q_qnum,
			  msq->q_lspid, msq->q_lrpid, msq->q_perm.uid, msq->q_perm.gid, msq->q_perm.cuid,
			  msq->q_perm.cgid, msq->q_stime, msq->q_rtime, msq->q_ctime);
}

KAPI void __init msg_init(void)
{
	msg_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/msg",
				"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid"
				"      stime      rtime      ctime\n",
				1, sysvipc_msg_proc_show);
}
