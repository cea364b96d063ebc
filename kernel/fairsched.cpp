// Fair-share nodes: the node list under fairsched_mutex, the six system
// calls that make, weigh, remove and fill nodes, and the two /proc files
// that list them. Each node is backed by a scheduler task group whose
// shares are 512000 / weight; a task's node pointer and the nodes' task
// counts change under tasklist_lock (fork counts a child into its parent's
// node, release counts it out), so a node with tasks is never removed: an
// environment's stop retires its node instead, and the last task to leave
// a retired node frees it (from a release, only after a grace period).
#include <kavix/fairsched.h>
#include <kavix/start_kernel.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/capability.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/vmalloc.h>
#include <kavix/slab.h>
#include <kavix/pid.h>
#include <kavix/cpumask.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/ve.h>

struct fairsched_node fairsched_init_node = {
	.group = &init_task_group,
	.nr_tasks = 0,
	.id = FAIRSCHED_INIT_NODE_ID,
	.nodelist = LIST_HEAD_INIT(fairsched_init_node.nodelist),
	.weight = 1,
	.rate_limited = 0,
	.rate = 0,
	.owner_env = &ve0,
};

LIST_HEAD(fairsched_node_head);
int fairsched_nr_nodes;
DEFINE_MUTEX(fairsched_mutex);

KAPI void fairsched_init_early(void)
{
	list_add(&fairsched_init_node.nodelist, &fairsched_node_head);
	fairsched_nr_nodes++;
}

KAPI struct fairsched_node *fairsched_find(unsigned int id)
{
	for (struct fairsched_node *node : list_range<struct fairsched_node, &fairsched_node::nodelist>(&fairsched_node_head))
		if (node->id == id)
			return node;
	return nullptr;
}

static bool weight_valid(unsigned int weight) { return weight >= 1 && weight <= FAIRSCHED_MAX_WEIGHT; }

static unsigned long weight_shares(unsigned int weight) { return FAIRSCHED_SHARES_BASE / weight; }

// ---- the calls -------------------------------------------------------------------------

KAPI int do_fairsched_mknod(unsigned int, unsigned int weight, unsigned int newid)
{
	if (!weight_valid(weight) || (int)newid < 0)
		return -EINVAL;
	if (fairsched_find(newid))
		return -EBUSY;
	auto *node = (struct fairsched_node *)kzalloc(sizeof(struct fairsched_node), GFP_KERNEL);
	if (!node)
		return -ENOMEM;
	struct task_group *group = sched_create_group();
	if (IS_ERR(group)) {
		kfree(node);
		return -ENOMEM;
	}
	node->group = group;
	node->id = newid;
	node->weight = weight;
	(void)sched_group_set_shares(group, weight_shares(weight));
	// The dump reads the owner's counters while the node lives.
	node->owner_env = get_ve(get_exec_env());
	list_add(&node->nodelist, &fairsched_node_head);
	fairsched_nr_nodes++;
	return (int)newid;
}

KAPI int do_fairsched_rmnod(unsigned int id)
{
	struct fairsched_node *node = fairsched_find(id);
	if (!node || node == &fairsched_init_node)
		return -EINVAL;
	{
		// A fork counts its child in under the lock.
		ReadGuard guard(&tasklist_lock);
		if (node->nr_tasks)
			return -EBUSY;
	}
	list_del(&node->nodelist);
	fairsched_nr_nodes--;
	fairsched_free(node);
	return 0;
}

KAPI void fairsched_free(struct fairsched_node *node)
{
	sched_destroy_group(node->group);
	put_ve(node->owner_env);
	kfree(node);
}

static void fairsched_free_work(struct work_struct *work)
{
	fairsched_free(container_of(work, struct fairsched_node, free_work));
}

// The released task may not have made its final switch yet: it is queued
// on the group until then, and the switch still follows its node pointer.
// It runs in the kernel up to that switch, so a grace period begun now
// ends after it. The free itself, which takes every runqueue lock and may
// drop the owner's last reference, waits for the shared work queue.
static void fairsched_free_rcu(struct rcu_head *head)
{
	struct fairsched_node *node = container_of(head, struct fairsched_node, rcu);
	INIT_WORK(&node->free_work, fairsched_free_work);
	schedule_work(&node->free_work);
}

KAPI void fairsched_free_released(struct fairsched_node *node) { call_rcu(&node->rcu, fairsched_free_rcu); }

KAPI void fairsched_retire(unsigned int id, struct ve_struct *owner)
{
	MutexGuard guard(&fairsched_mutex);
	struct fairsched_node *node = fairsched_find(id);
	if (!node || node == &fairsched_init_node || node->owner_env != owner)
		return;
	bool empty;
	{
		// Against the last task's leaving: it frees the node when it
		// sees it unlisted, or this does when no task is left.
		WriteIrqSaveGuard tasks(&tasklist_lock);
		list_del_init(&node->nodelist);
		empty = !node->nr_tasks;
	}
	fairsched_nr_nodes--;
	if (empty)
		fairsched_free(node);
}

KAPI int do_fairsched_chwt(unsigned int id, unsigned int weight)
{
	if (id == 0 || !weight_valid(weight))
		return -EINVAL;
	struct fairsched_node *node = fairsched_find(id);
	if (!node)
		return -ENOENT;
	node->weight = weight;
	(void)sched_group_set_shares(node->group, weight_shares(weight));
	return 0;
}

// The pid is the caller's: a container's tools name its tasks by the
// numbers they see.
KAPI int do_fairsched_mvpr(pid_t pid, unsigned int nodeid)
{
	struct fairsched_node *node = fairsched_find(nodeid);
	if (!node)
		return -ENOENT;
	struct task_struct *p;
	struct fairsched_node *left = nullptr;
	{
		WriteIrqSaveGuard guard(&tasklist_lock);
		p = find_task_by_vpid(pid);
		if (!p)
			return -ESRCH;
		get_task_struct(p);
		if (fairsched_leave(p->fsched_node))
			left = p->fsched_node;
		p->fsched_node = node;
		node->nr_tasks++;
	}
	sched_move_task(p);
	put_task_struct(p);
	// The task was queued in the old node's group until the move.
	if (left)
		fairsched_free(left);
	return 0;
}

KAPI int do_fairsched_rate(unsigned int id, int op, int rate)
{
	if (id == 0 || (op == FAIRSCHED_SET_RATE && rate <= 0))
		return -EINVAL;
	struct fairsched_node *node = fairsched_find(id);
	if (!node)
		return -ENOENT;
	switch (op) {
	case FAIRSCHED_SET_RATE:
		node->rate = rate;
		node->rate_limited = 1;
		return rate;
	case FAIRSCHED_DROP_RATE:
		node->rate = 0;
		node->rate_limited = 0;
		return 0;
	case FAIRSCHED_GET_RATE:
		return node->rate_limited ? node->rate : -ENODATA;
	default:
		return -EINVAL;
	}
}

static int fairsched_vcpus(unsigned int id)
{
	if (id == 0)
		return -EINVAL;
	return fairsched_find(id) ? 0 : -ENOENT;
}

// Every call needs the container-control capability and runs under the mutex.
template <typename Fn>
static long fairsched_call(Fn fn)
{
	if (!capable(CAP_SETVEID))
		return -EPERM;
	MutexGuard guard(&fairsched_mutex);
	return fn();
}

KAPI long sys_fairsched_mknod(unsigned int parent, unsigned int weight, unsigned int newid)
{
	return fairsched_call([=] { return do_fairsched_mknod(parent, weight, newid); });
}

KAPI long sys_fairsched_rmnod(unsigned int id)
{
	return fairsched_call([=] { return do_fairsched_rmnod(id); });
}

KAPI long sys_fairsched_chwt(unsigned int id, unsigned int weight)
{
	return fairsched_call([=] { return do_fairsched_chwt(id, weight); });
}

KAPI long sys_fairsched_mvpr(pid_t pid, unsigned int nodeid)
{
	return fairsched_call([=] { return do_fairsched_mvpr(pid, nodeid); });
}

KAPI long sys_fairsched_rate(unsigned int id, int op, int rate)
{
	return fairsched_call([=] { return do_fairsched_rate(id, op, rate); });
}

// The count is accepted and has no effect.
KAPI long sys_fairsched_vcpus(unsigned int id, unsigned int)
{
	return fairsched_call([=] { return fairsched_vcpus(id); });
}

// ---- /proc/fairsched and /proc/fairsched2 ----------------------------------------------

namespace {

struct dump_rec {
	unsigned int id;
	unsigned int weight;
	int rate;
	bool rate_limited;
	unsigned int cpus;
	int nr_tasks;   // of the node's owner environment
	int nr_running; // of the node's owner environment
};

struct fairsched_dump {
	bool compat; // "fairsched", the 2.6 format
	int count;
	struct dump_rec recs[];
};

// The caller's view: the host sees every node, a container those it made.
struct fairsched_dump *fairsched_do_dump(bool compat)
{
	struct ve_struct *env = get_exec_env();
	bool host = ve_is_super(env);
	int room = host ? fairsched_nr_nodes + 16 : 1;
	for (;;) {
		auto *dump = (struct fairsched_dump *)ub_vmalloc(sizeof(struct fairsched_dump) +
								 sizeof(struct dump_rec) * (unsigned long)room);
		if (!dump)
			return nullptr;
		MutexGuard guard(&fairsched_mutex);
		if (host && fairsched_nr_nodes > room) {
			room = fairsched_nr_nodes + 16;
			vfree(dump);
			continue;
		}
		dump->compat = compat;
		dump->count = 0;
		struct fairsched_node *node;
		list_for_each_entry_reverse(node, &fairsched_node_head, nodelist) {
			if (dump->count == room)
				break;
			if (!host && node->owner_env != env)
				continue;
			dump->recs[dump->count++] = {node->id,
						     node->weight,
						     node->rate,
						     node->rate_limited != 0,
						     (unsigned int)num_online_cpus(),
						     atomic_read(&node->owner_env->pcounter),
						     nr_running_ve(node->owner_env)};
		}
		return dump;
	}
}

long end_pos(const struct fairsched_dump *dump)
{
	return dump->compat ? 3L * dump->count + 1 : dump->count + 2L;
}

void *fs_start(struct seq_file *m, loff_t *pos)
{
	auto *dump = (const struct fairsched_dump *)m->private_;
	return *pos < end_pos(dump) ? (void *)(long)(*pos + 1) : nullptr;
}

void *fs_next(struct seq_file *m, void *, loff_t *pos)
{
	++*pos;
	return fs_start(m, pos);
}

void fs_stop(struct seq_file *, void *) {}

// The identifying columns of the compat rows: the oldest record (normally
// the root node) shows as the host's node, every other as a container's
// three rows.
struct compat_ids {
	unsigned int veid, id, parent;
};

compat_ids compat_row(unsigned int node_id, bool first, int r)
{
	if (first)
		return r == 1 ? compat_ids{0, 0, 0} : compat_ids{0, node_id, 0};
	switch (r) {
	case 0:
		return {0, node_id, 0};
	case 1:
		return {node_id, 0, node_id};
	default:
		return {node_id, 1, 0};
	}
}

int fs_show(struct seq_file *m, void *v)
{
	auto *dump = (const struct fairsched_dump *)m->private_;
	long pos = (long)v - 1;
	if (pos == 0) {
		seq_puts(m, dump->compat ? "Version: 2.6 debug\n" : "Version: 2.7 debug\n");
		return 0;
	}
	if (pos == 1) {
		seq_puts(m, dump->compat ? "      veid         id     parent weight  rate tasks   run cpus flg ready"
					   "            start_tag                value                delay\n"
					 : "        id weight  rate   run cpus flg ready            start_tag"
					   "                value                delay\n");
		return 0;
	}
	if (!dump->compat) {
		const struct dump_rec &rec = dump->recs[pos - 2];
		seq_printf(m, "%10u %6u %5u %5u %4u  %c%c %5u %20Lu %20Lu %20Lu\n", rec.id, rec.weight,
			   (unsigned)rec.rate, (unsigned)rec.nr_running, rec.cpus, rec.rate_limited ? 'L' : '.', '.',
			   (unsigned)rec.nr_running, 0ULL, 0ULL, 0ULL);
		return 0;
	}
	long index = (pos + 5) / 3 - 2;
	int r = (int)((pos + 5) % 3);
	const struct dump_rec &rec = dump->recs[index];
	compat_ids ids = compat_row(rec.id, index == 0, r);
	seq_printf(m, "%10u %10u %10u %6u %5u %5u %5u %4u  %c%c %5u %20Lu %20Lu %20Lu\n", ids.veid, ids.id, ids.parent,
		   rec.weight, (unsigned)rec.rate, (unsigned)rec.nr_tasks, (unsigned)rec.nr_running, rec.cpus,
		   rec.rate_limited ? 'L' : '.', '.', (unsigned)rec.nr_running, 0ULL, 0ULL, 0ULL);
	return 0;
}

const struct seq_operations fairsched_seq_op = {
	.start = fs_start,
	.stop = fs_stop,
	.next = fs_next,
	.show = fs_show,
};

int fairsched_seq_open(struct inode *inode, struct file *file)
{
	// "fairsched" has nine characters, "fairsched2" ten.
	struct fairsched_dump *dump = fairsched_do_dump(PDE(inode)->namelen == 9);
	if (!dump)
		return -ENOMEM;
	int ret = seq_open(file, &fairsched_seq_op);
	if (ret) {
		vfree(dump);
		return ret;
	}
	((struct seq_file *)file->private_data)->private_ = dump;
	return 0;
}

int fairsched_seq_release(struct inode *inode, struct file *file)
{
	vfree(((struct seq_file *)file->private_data)->private_);
	return seq_release(inode, file);
}

const struct file_operations proc_fairsched_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fairsched_seq_open,
	.release = fairsched_seq_release,
};

} // namespace

KAPI void fairsched_init_late(void)
{
	static const char *const names[] = {"fairsched", "fairsched2"};
	for (const char *name : names)
		if (struct proc_dir_entry *entry = create_proc_glob_entry(name, S_IFREG | 0444, nullptr))
			entry->proc_fops = &proc_fairsched_operations;
}
