// Task statistics: the records of a task and of a thread group (its live
// threads plus the totals its exited threads left in the signal record),
// and the per-CPU lists of netlink ports that hear about every task exiting
// on that CPU; the "TASKSTATS" generic netlink family carries the queries
// and the exit messages. Until it registers, exits do nothing here.
#include <kavix/taskstats_kern.h>
#include <kavix/delayacct.h>
#include <kavix/tsacct_kern.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/slab.h>
#include <kavix/rwsem.h>
#include <kavix/cpumask.h>
#include <kavix/percpu.h>
#include <kavix/capability.h>
#include <kavix/ve.h>
#include <kavix/list.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/start_kernel.h>
#include <kavix/printk.h>
#include <kavix/cgroup.h>
#include <kavix/fs.h>
#include <net/genetlink.h>

static struct kmem_cache *taskstats_cache;

// An exit listener: a netlink port, dropped once its socket refuses. The
// socket is the one that registered, known by its inode number: one
// bound to the port after it closed is refused too, or anyone could
// take over an administrator's registration with the port.
struct listener {
	struct list_head list;
	pid_t pid;
	char valid;
	unsigned long ino;
};

// Each CPU's listeners, newest first, under their own semaphore, so that
// exits on different CPUs never share a lock.
struct listener_list {
	struct rw_semaphore sem;
	struct list_head list;
};
static DEFINE_PER_CPU(struct listener_list, listener_array);
atomic_t taskstats_listeners = ATOMIC_INIT(0);

// Set once the family is registered.
static int family_registered;

static struct genl_family family = {
	.id = GENL_ID_GENERATE,
	.hdrsize = 0,
	.name = TASKSTATS_GENL_NAME,
	.version = TASKSTATS_GENL_VERSION,
	.maxattr = TASKSTATS_CMD_ATTR_MAX,
	.attrbuf = nullptr,
	.ops_list = {},
	.family_list = {},
	.mcast_groups = {},
};

// Exit messages are numbered per CPU.
static DEFINE_PER_CPU(u32, taskstats_seqnum);

KAPI void __init taskstats_init_early(void)
{
	taskstats_cache = kmem_cache_create("taskstats", sizeof(struct taskstats), 0, SLAB_PANIC, nullptr);
	int cpu;
	for_each_possible_cpu(cpu) {
		struct listener_list *l = &per_cpu(listener_array, cpu);
		INIT_LIST_HEAD(&l->list);
		init_rwsem(&l->sem);
	}
}

// Only tasks of the caller's own environment are there for it; the host
// sees every task.
static bool visible_to_caller(struct task_struct *tsk)
{
	struct ve_struct *env = get_exec_env();
	return ve_is_super(env) || tsk->ve_task_info.owner_env == env;
}

// The task by its number in the caller's pid space, with a reference.
static struct task_struct *get_visible_task(pid_t nr)
{
	rcu_read_lock();
	struct task_struct *tsk = find_task_by_vpid(nr);
	if (tsk && visible_to_caller(tsk))
		get_task_struct(tsk);
	else
		tsk = nullptr;
	rcu_read_unlock();
	return tsk;
}

KAPI int fill_pid(pid_t pid, struct task_struct *tsk, struct taskstats *stats)
{
	if (!tsk) {
		tsk = get_visible_task(pid);
		if (!tsk)
			return -ESRCH;
	} else {
		get_task_struct(tsk);
	}
	memset(stats, 0, sizeof(*stats));
	delayacct_add_tsk(stats, tsk);
	stats->version = TASKSTATS_VERSION;
	stats->nvcsw = tsk->nvcsw;
	stats->nivcsw = tsk->nivcsw;
	bacct_add_tsk(stats, tsk);
	xacct_add_tsk(stats, tsk);
	put_task_struct(tsk);
	return 0;
}

KAPI int fill_tgid(pid_t tgid, struct task_struct *first, struct taskstats *stats)
{
	if (!first) {
		first = get_visible_task(tgid);
		if (!first)
			return -ESRCH;
	} else {
		get_task_struct(first);
	}
	int rc = -ESRCH;
	unsigned long flags;
	// A group being torn down has no sighand to lock.
	if (lock_task_sighand(first, &flags)) {
		if (first->signal->stats)
			memcpy(stats, first->signal->stats, sizeof(*stats));
		else
			memset(stats, 0, sizeof(*stats));
		struct task_struct *tsk = first;
		do {
			if (tsk->exit_state)
				continue;
			delayacct_add_tsk(stats, tsk);
			stats->nvcsw += tsk->nvcsw;
			stats->nivcsw += tsk->nivcsw;
		} while ((tsk = next_thread(tsk)) != first);
		unlock_task_sighand(first, &flags);
		rc = 0;
	}
	stats->version = TASKSTATS_VERSION;
	put_task_struct(first);
	return rc;
}

static void fill_tgid_exit(struct task_struct *tsk)
{
	unsigned long flags;
	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	if (tsk->signal->stats)
		delayacct_add_tsk(tsk->signal->stats, tsk);
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

// The group's totals, made at the first exit that needs them: allocated
// outside the lock, installed under it unless another thread was first.
static struct taskstats *taskstats_tgid_alloc(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct taskstats *stats = sig->stats;
	if (stats || thread_group_empty(tsk))
		return stats;
	stats = (struct taskstats *)kmem_cache_zalloc(taskstats_cache, GFP_KERNEL);
	spin_lock_irq(&tsk->sighand->siglock);
	if (!sig->stats) {
		sig->stats = stats;
		stats = nullptr;
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (stats)
		kmem_cache_free(taskstats_cache, stats);
	return sig->stats;
}

KAPI void taskstats_tgid_free(struct signal_struct *sig)
{
	if (sig->stats)
		kmem_cache_free(taskstats_cache, sig->stats);
}

// A message of command cmd with size bytes of attributes: an answer to
// info, or with info null an exit message numbered by this CPU.
static struct sk_buff *prepare_reply(struct genl_info *info, u8 cmd, size_t size, void **reply)
{
	struct sk_buff *skb = nlmsg_new((size_t)GENL_HDRLEN + size, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u32 pid = 0, seq;
	if (info) {
		pid = info->snd_pid;
		seq = info->snd_seq;
	} else {
		// The kernel is not preempted between the read and the write.
		seq = per_cpu(taskstats_seqnum, raw_smp_processor_id())++;
	}
	*reply = genlmsg_put(skb, pid, seq, &family, 0, cmd);
	if (!*reply) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

// An aggregate of type PID or TGID naming id, with room for its record;
// the record, or null without room.
static struct taskstats *mk_reply(struct sk_buff *skb, int type, u32 id)
{
	int aggr = type == TASKSTATS_TYPE_PID ? TASKSTATS_TYPE_AGGR_PID : TASKSTATS_TYPE_AGGR_TGID;
	struct nlattr *na = nla_nest_start(skb, aggr);
	if (!na)
		return nullptr;
	if (nla_put_u32(skb, type, id) < 0) {
		nla_nest_cancel(skb, na);
		return nullptr;
	}
	struct nlattr *ret = nla_reserve(skb, TASKSTATS_TYPE_STATS, sizeof(struct taskstats));
	if (!ret) {
		nla_nest_cancel(skb, na);
		return nullptr;
	}
	nla_nest_end(skb, na);
	return (struct taskstats *)nla_data(ret);
}

// An aggregate of one id and one record.
static size_t taskstats_packet_size(void)
{
	return (size_t)nla_total_size(nla_total_size(sizeof(u32)) + nla_total_size(sizeof(struct taskstats)));
}

// Each listener but the last gets a clone, the last the message itself;
// a port whose socket is gone is dropped from the list afterwards.
static void send_cpu_listeners(struct sk_buff *skb, struct listener_list *listeners)
{
	bool gone = false;
	{
		ReadSemGuard g(&listeners->sem);
		for (struct listener *s : list_range<struct listener, &listener::list>(&listeners->list)) {
			struct sk_buff *next = nullptr;
			if (s->list.next != &listeners->list) {
				next = skb_clone(skb, GFP_KERNEL);
				if (!next)
					break;
			}
			if (netlink_unicast_ino(genl_sock, skb, (u32)s->pid, s->ino) == -ECONNREFUSED) {
				s->valid = 0;
				gone = true;
			}
			skb = next;
			if (!skb)
				break;
		}
	}
	if (skb)
		kfree_skb(skb);
	if (!gone)
		return;
	WriteSemGuard g(&listeners->sem);
	struct listener *s, *tmp;
	list_for_each_entry_safe(s, tmp, &listeners->list, list) {
		if (!s->valid) {
			list_del(&s->list);
			atomic_dec(&taskstats_listeners);
			kfree(s);
		}
	}
}

KAPI void __taskstats_exit(struct task_struct *tsk, int group_dead)
{
	if (!family_registered)
		return;
	size_t size = taskstats_packet_size();
	struct taskstats *tgid_totals = taskstats_tgid_alloc(tsk);
	if (tgid_totals) {
		fill_tgid_exit(tsk);
		size *= 2;
	}
	struct listener_list *listeners = &per_cpu(listener_array, raw_smp_processor_id());
	if (list_empty(&listeners->list))
		return;
	void *reply;
	struct sk_buff *skb = prepare_reply(nullptr, TASKSTATS_CMD_NEW, size, &reply);
	if (!skb)
		return;
	struct taskstats *stats = mk_reply(skb, TASKSTATS_TYPE_PID, (u32)tsk->pid);
	if (!stats || fill_pid(tsk->pid, tsk, stats))
		goto err;
	if (group_dead && tgid_totals) {
		stats = mk_reply(skb, TASKSTATS_TYPE_TGID, (u32)tsk->tgid);
		if (!stats)
			goto err;
		memcpy(stats, tgid_totals, sizeof(*stats));
	}
	genlmsg_end(skb, reply);
	send_cpu_listeners(skb, listeners);
	return;
err:
	kfree_skb(skb);
}

// "1-3,7": more than the longest list the family takes is -E2BIG, an empty
// one -EINVAL, else the list parser's verdict.
static int parse(const char *text, size_t len, cpumask_t *mask)
{
	if (len > TASKSTATS_CPUMASK_MAXLEN)
		return -E2BIG;
	if (len < 1 || !text[0])
		return -EINVAL;
	char *data = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	memcpy(data, text, len);
	data[len] = 0;
	int ret = cpulist_parse(data, *mask);
	kfree(data);
	return ret;
}

static int add_del_listener(pid_t pid, cpumask_t *maskp, bool add)
{
	if (!cpus_subset(*maskp, cpu_possible_map))
		return -EINVAL;
	int cpu;
	if (add) {
		const unsigned long ino = netlink_port_ino(genl_sock, (u32)pid);
		for_each_cpu_mask(cpu, *maskp) {
			auto *s = (struct listener *)kmalloc(sizeof(struct listener), GFP_KERNEL);
			if (!s) {
				// Undone over the whole list, and not an error.
				add_del_listener(pid, maskp, false);
				return 0;
			}
			s->pid = pid;
			s->valid = 1;
			s->ino = ino;
			struct listener_list *l = &per_cpu(listener_array, cpu);
			WriteSemGuard g(&l->sem);
			list_add(&s->list, &l->list);
			atomic_inc(&taskstats_listeners);
		}
		return 0;
	}
	for_each_cpu_mask(cpu, *maskp) {
		struct listener_list *l = &per_cpu(listener_array, cpu);
		WriteSemGuard g(&l->sem);
		for (struct listener *s : list_range<struct listener, &listener::list>(&l->list)) {
			if (s->pid == pid) {
				list_del(&s->list);
				atomic_dec(&taskstats_listeners);
				kfree(s);
				break;
			}
		}
	}
	return 0;
}

// Every exit on a CPU reaches its listeners, whatever task or environment
// exits: only the host's administrator may listen. Giving up a port's
// registrations needs nothing.
KAPI int taskstats_listen(pid_t port, const char *cpulist, size_t len, bool add)
{
	if (add && (!capable(CAP_SYS_ADMIN) || !ve_is_super(get_exec_env())))
		return -EPERM;
	cpumask_t mask;
	int rc = parse(cpulist, len, &mask);
	if (rc < 0)
		return rc;
	return add_del_listener(port, &mask, add);
}

static int cmd_attr_listen(struct genl_info *info, int attr, bool add)
{
	struct nlattr *na = info->attrs[attr];
	return taskstats_listen((pid_t)info->snd_pid, (const char *)nla_data(na), (size_t)nla_len(na), add);
}

// The answer for a pid or a thread group, by the caller's numbers.
static int cmd_attr_query(struct genl_info *info, int type, u32 id)
{
	void *reply;
	struct sk_buff *skb = prepare_reply(info, TASKSTATS_CMD_NEW, taskstats_packet_size(), &reply);
	if (!skb)
		return -ENOMEM;
	struct taskstats *stats = mk_reply(skb, type, id);
	int rc = -EMSGSIZE;
	if (stats)
		rc = type == TASKSTATS_TYPE_PID ? fill_pid((pid_t)id, nullptr, stats) : fill_tgid((pid_t)id, nullptr, stats);
	if (rc) {
		kfree_skb(skb);
		return rc;
	}
	genlmsg_end(skb, reply);
	return genlmsg_unicast(skb, info->snd_pid);
}

static int taskstats_user_cmd(struct sk_buff *, struct genl_info *info)
{
	if (info->attrs[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK])
		return cmd_attr_listen(info, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, true);
	if (info->attrs[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK])
		return cmd_attr_listen(info, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, false);
	if (info->attrs[TASKSTATS_CMD_ATTR_PID])
		return cmd_attr_query(info, TASKSTATS_TYPE_PID, nla_get_u32(info->attrs[TASKSTATS_CMD_ATTR_PID]));
	if (info->attrs[TASKSTATS_CMD_ATTR_TGID])
		return cmd_attr_query(info, TASKSTATS_TYPE_TGID, nla_get_u32(info->attrs[TASKSTATS_CMD_ATTR_TGID]));
	return -EINVAL;
}

static const struct nla_policy taskstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
	[TASKSTATS_CMD_ATTR_UNSPEC] = {},
	[TASKSTATS_CMD_ATTR_PID] = {NLA_U32, 0},
	[TASKSTATS_CMD_ATTR_TGID] = {NLA_U32, 0},
	[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK] = {NLA_STRING, 0},
	[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK] = {NLA_STRING, 0},
};

// The tasks of the control group whose directory the descriptor holds
// open, by state. A descriptor that is not open gets no answer.
static int cgroupstats_user_cmd(struct sk_buff *, struct genl_info *info)
{
	struct nlattr *na = info->attrs[CGROUPSTATS_CMD_ATTR_FD];
	if (!na)
		return -EINVAL;
	int fput_needed;
	struct file *file = fget_light(nla_get_u32(na), &fput_needed);
	if (!file)
		return 0;
	void *reply;
	struct sk_buff *skb =
		prepare_reply(info, CGROUPSTATS_CMD_NEW, (size_t)nla_total_size(sizeof(struct cgroupstats)), &reply);
	struct nlattr *attr = skb ? nla_reserve(skb, CGROUPSTATS_TYPE_CGROUP_STATS, sizeof(struct cgroupstats)) : nullptr;
	int rc = skb ? -EMSGSIZE : -ENOMEM;
	if (attr) {
		auto *stats = (struct cgroupstats *)nla_data(attr);
		memset(stats, 0, sizeof(*stats));
		rc = cgroupstats_build(stats, file->f_dentry);
	}
	fput_light(file, fput_needed);
	if (rc < 0) {
		if (skb)
			kfree_skb(skb);
		return rc;
	}
	genlmsg_end(skb, reply);
	return genlmsg_unicast(skb, info->snd_pid);
}

static struct genl_ops taskstats_ops = {
	.cmd = TASKSTATS_CMD_GET,
	.flags = 0,
	.policy = taskstats_cmd_get_policy,
	.doit = taskstats_user_cmd,
	.dumpit = nullptr,
	.done = nullptr,
	.ops_list = {},
};

// The family parses every command's attributes up to its own largest
// type, so each command's policy covers that many.
static_assert((int)CGROUPSTATS_CMD_ATTR_MAX <= (int)TASKSTATS_CMD_ATTR_MAX);
static const struct nla_policy cgroupstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
	[CGROUPSTATS_CMD_ATTR_UNSPEC] = {},
	[CGROUPSTATS_CMD_ATTR_FD] = {NLA_U32, 0},
};

static struct genl_ops cgroupstats_ops = {
	.cmd = CGROUPSTATS_CMD_GET,
	.flags = 0,
	.policy = cgroupstats_cmd_get_policy,
	.doit = cgroupstats_user_cmd,
	.dumpit = nullptr,
	.done = nullptr,
	.ops_list = {},
};

static int __init taskstats_init(void)
{
	int rc = genl_register_family(&family);
	if (rc)
		return rc;
	rc = genl_register_ops(&family, &taskstats_ops);
	if (!rc)
		rc = genl_register_ops(&family, &cgroupstats_ops);
	if (rc) {
		// Unregistering the family takes its operations with it.
		genl_unregister_family(&family);
		return rc;
	}
	family_registered = 1;
	printk("registered taskstats version %d\n", TASKSTATS_GENL_VERSION);
	return 0;
}
late_initcall(taskstats_init);
