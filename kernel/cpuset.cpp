// Cpusets: the state of the cgroup subsystem "cpuset" in each group (the
// CPUs and memory nodes its tasks may use, exclusivity and balancing
// flags, a memory-pressure meter), its control files and their validation,
// the scheduler domains it shapes, and what the scheduler, the allocator
// and /proc ask of it. cgroup_mutex serialises every change; callback_mutex
// guards what the scheduler and the allocator read (CPUs, nodes, flags),
// so they need no cgroup_mutex.
#include <kavix/cpuset.h>
#include <kavix/cgroup.h>
#include <kavix/start_kernel.h>
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/mm.h>
#include <kavix/cpu.h>
#include <kavix/notifier.h>
#include <kavix/prio_heap.h>
#include <kavix/seq_file.h>
#include <kavix/libfs.h>
#include <kavix/fs.h>
#include <kavix/mount.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/mmzone.h>
#include <kavix/preempt.h>
#include <kavix/bitmap.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/time.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/security.h>
#include <kavix/proc_fs.h>
#include <kavix/pid.h>
#include <asm/uaccess.h>

namespace {

// cpuset flag bits.
enum {
	// These are bit numbers for set_bit and test_bit, not masks, so a static initialiser has to
	// shift them, as top_cpuset does.
	CS_CPU_EXCLUSIVE,
	CS_MEM_EXCLUSIVE,
	CS_MEMORY_MIGRATE,
	CS_SCHED_LOAD_BALANCE,
	CS_SPREAD_PAGE,
	CS_SPREAD_SLAB,
};

// The memory-pressure meter: events decay by 0.933 a second (scale 1000).
struct fmeter {
	// Events not yet folded into val, each counted as 1000 and capped at FM_MAXCNT.
	int cnt;
	// The decayed rate as of time; it is stale until fmeter_update runs.
	int val;
	time_t time; // seconds
	spinlock_t lock;
};

} // namespace

// One per group. The cgroup core sees only css, and container_of leads back from it. cpuset_create
// allocates the record and cpuset_destroy frees it, except for the top one, which is static.
struct cpuset {
	struct cgroup_subsys_state css;
	unsigned long flags;
	// Empty in a new group until it is written or cloned; a group that holds tasks may not be
	// emptied again by a write.
	cpumask_t cpus_allowed;
	nodemask_t mems_allowed;
	struct cpuset *parent;
	// Compared with the task's own copy to tell whether its nodes and spread flags are out of
	// date.
	int mems_generation;
	struct fmeter fmeter;
	int pn; // partition number while the domains are rebuilt
};

namespace {

// The root of the tree. Both exclusive bits are set because a child may be exclusive only where
// its parent is, and because the climb in nearest_exclusive_ancestor should end here at the
// latest. The balancing bit follows in cpuset_init.
struct cpuset top_cpuset = {
	.css = {},
	.flags = (1UL << CS_CPU_EXCLUSIVE) | (1UL << CS_MEM_EXCLUSIVE),
	.cpus_allowed = CPU_MASK_ALL,
	.mems_allowed = NODE_MASK_ALL,
	.parent = nullptr,
	.mems_generation = 0,
	.fmeter = {0, 0, 0, __SPIN_LOCK_UNLOCKED(top_cpuset.fmeter.lock)},
	.pn = 0,
};

// Taken inside cgroup_mutex and outside task_lock. It is not recursive, hence the separate _locked
// lookup for callers that already hold it.
DEFINE_MUTEX(callback_mutex);
// The next number to hand out. All cpusets draw from this one counter, so a task that moves to
// another cpuset sees a different generation too, not just one whose cpuset was changed.
int cpuset_mems_generation;
// Set by update_nodemask while it works through the tasks' address spaces, null otherwise.
struct cpuset *cpuset_being_rebound;

struct cpuset *cgroup_cs(struct cgroup *cgrp)
{
	return container_of(cgrp->subsys[cpuset_subsys_id], struct cpuset, css);
}

struct cpuset *task_cs(struct task_struct *task)
{
	return container_of(task_subsys_state(task, cpuset_subsys_id), struct cpuset, css);
}

bool is_cpu_exclusive(const struct cpuset *cs) { return test_bit(CS_CPU_EXCLUSIVE, &cs->flags); }
bool is_mem_exclusive(const struct cpuset *cs) { return test_bit(CS_MEM_EXCLUSIVE, &cs->flags); }
bool is_memory_migrate(const struct cpuset *cs) { return test_bit(CS_MEMORY_MIGRATE, &cs->flags); }
bool is_sched_load_balance(const struct cpuset *cs) { return test_bit(CS_SCHED_LOAD_BALANCE, &cs->flags); }
bool is_spread_page(const struct cpuset *cs) { return test_bit(CS_SPREAD_PAGE, &cs->flags); }
bool is_spread_slab(const struct cpuset *cs) { return test_bit(CS_SPREAD_SLAB, &cs->flags); }

// The node-set helpers down to nodes_equal look at bit 0 alone: they hold for a system whose one
// memory node is node 0, and would ignore further nodes.
bool nodes_empty(nodemask_t m) { return !(m.bits[0] & 1); }
bool nodes_subset(nodemask_t a, nodemask_t b) { return !(a.bits[0] & ~b.bits[0] & 1); }
bool nodes_intersects(nodemask_t a, nodemask_t b) { return a.bits[0] & b.bits[0] & 1; }
bool nodes_equal(nodemask_t a, nodemask_t b) { return (a.bits[0] & 1) == (b.bits[0] & 1); }
// Unlike the helpers above, this tests the bit of the given node, within the first word of the
// mask.
bool node_allowed(nodemask_t m, int nid) { return (m.bits[0] >> nid) & 1; }
int zone_nid(const struct zone *z) { return z->zone_pgdat->node_id; }

// The children of a cpuset's group, as cpusets.
template <typename Fn>
void for_each_child(struct cpuset *cs, Fn fn)
{
	// The list must stay unchanged during the walk, so fn may not add or remove groups. A return
	// inside fn merely goes on to the next child.
	for (struct cgroup *c : list_range<struct cgroup, &cgroup::sibling>(&cs->css.cgroup->children))
		fn(cgroup_cs(c));
}

// ---- the meter -----------------------------------------------------------------------------

constexpr int FM_COEF = 933;
// Bounds the decay loop after a long idle time: 0.933 to the 99th power is about 0.001, so little
// of the old value is left by then.
constexpr int FM_MAXTICKS = 99;
// Keeps the int arithmetic in range: 67 * 1000000 fits, and val itself cannot climb past 1000000,
// so 933 * val fits as well.
constexpr int FM_MAXCNT = 1000000;
constexpr int FM_SCALE = 1000;

void fmeter_init(struct fmeter *fmp)
{
	fmp->cnt = 0;
	fmp->val = 0;
	fmp->time = 0;
	spin_lock_init(&fmp->lock);
}

// Brings val up to now; the caller holds the lock. One decay step is made per second elapsed, then
// the waiting events are added with weight 0.067. With val 1000, cnt 2000 and two seconds gone:
// 1000 becomes 933, then 870, and 67 * 2000 / 1000 = 134 is added, giving 1004.
void fmeter_update(struct fmeter *fmp, time_t now)
{
	time_t ticks = now - fmp->time;
	// Within the same second nothing is folded in; the events wait in cnt for a later update.
	if (ticks == 0)
		return;
	for (time_t i = 0; i < min(ticks, (time_t)FM_MAXTICKS); i++)
		fmp->val = (FM_COEF * fmp->val) / FM_SCALE;
	fmp->time = now;
	fmp->val += ((FM_SCALE - FM_COEF) * fmp->cnt) / FM_SCALE;
	fmp->cnt = 0;
}

time_t now_seconds(void) { return get_seconds(); }

// The update comes first, so that older events are folded in before this one is counted. A steady
// one event a second brings val close to 1000, so the rate reads as events per second times 1000.
void fmeter_markevent(struct fmeter *fmp)
{
	SpinGuard guard(&fmp->lock);
	fmeter_update(fmp, now_seconds());
	fmp->cnt = min(FM_MAXCNT, fmp->cnt + FM_SCALE);
}

// Updating before reading lets the rate fall even when no events arrive.
int fmeter_getrate(struct fmeter *fmp)
{
	SpinGuard guard(&fmp->lock);
	fmeter_update(fmp, now_seconds());
	return fmp->val;
}

// ---- online masks --------------------------------------------------------------------------

// The cpuset's CPUs that are online, or those of its nearest ancestor that
// has any; callback_mutex held.
void guarantee_online_cpus(const struct cpuset *cs, cpumask_t *pmask)
{
	// An empty set intersects nothing, so an unconfigured cpuset climbs as well. With CPUs 2-3
	// here, 0-3 in the parent and 0-1 online, the walk stops at the parent and the result is 0-1.
	while (cs && !cpus_intersects(cs->cpus_allowed, cpu_online_map))
		cs = cs->parent;
	// A null cs means that not even the top cpuset had an online CPU; the whole online map then
	// stands in, so the result is not empty while a CPU runs.
	if (cs)
		cpus_and(*pmask, cs->cpus_allowed, cpu_online_map);
	else
		*pmask = cpu_online_map;
}

// The same climb for memory nodes, with the nodes that have memory in place of the online CPUs;
// callback_mutex held here too.
void guarantee_online_mems(const struct cpuset *cs, nodemask_t *pmask)
{
	while (cs && !nodes_intersects(cs->mems_allowed, node_states_memory))
		cs = cs->parent;
	pmask->bits[0] = cs ? cs->mems_allowed.bits[0] & node_states_memory.bits[0] : node_states_memory.bits[0];
}

} // namespace

// ---- for the scheduler and the allocator ---------------------------------------------------

KAPI void cpuset_lock(void) { mutex_lock(&callback_mutex); }
KAPI void cpuset_unlock(void) { mutex_unlock(&callback_mutex); }

// For callers that already hold callback_mutex through cpuset_lock; cpuset_cpus_allowed would
// deadlock on it.
KAPI cpumask_t cpuset_cpus_allowed_locked(struct task_struct *p)
{
	cpumask_t mask;
	// The task's lock keeps it from changing cpuset between the lookup and the use of the result.
	task_lock(p);
	guarantee_online_cpus(task_cs(p), &mask);
	task_unlock(p);
	return mask;
}

KAPI cpumask_t cpuset_cpus_allowed(struct task_struct *p)
{
	MutexGuard guard(&callback_mutex);
	return cpuset_cpus_allowed_locked(p);
}

KAPI void cpuset_init_current_mems_allowed(void) { current->mems_allowed = NODE_MASK_ALL; }

// Tasks pull changes in rather than having them pushed: a change to a cpuset's nodes or spread
// flags moves its generation, and the task refreshes its copies on its next call here. With cpuset
// generation 7 and task generation 5 the copies are renewed and 7 is noted; the next call returns
// early without the mutex. May sleep on callback_mutex.
KAPI void cpuset_update_task_memory_state(void)
{
	struct task_struct *tsk = current;
	int generation;
	// RCU keeps the cpuset in place for this one read, which spares the common case both locks.
	rcu_read_lock();
	generation = task_cs(tsk)->mems_generation;
	rcu_read_unlock();
	if (generation == tsk->cpuset_mems_generation)
		return;
	MutexGuard guard(&callback_mutex);
	task_lock(tsk);
	// Looked up afresh, since the task may have been moved after the unlocked check.
	struct cpuset *cs = task_cs(tsk);
	guarantee_online_mems(cs, &tsk->mems_allowed);
	// Noted under the same locks as the nodes are copied, so a later change of the nodes shows up
	// as a new mismatch.
	tsk->cpuset_mems_generation = cs->mems_generation;
	if (is_spread_page(cs))
		tsk->flags |= PF_SPREAD_PAGE;
	else
		tsk->flags &= ~PF_SPREAD_PAGE;
	if (is_spread_slab(cs))
		tsk->flags |= PF_SPREAD_SLAB;
	else
		tsk->flags &= ~PF_SPREAD_SLAB;
	task_unlock(tsk);
}

// Round-robin over the allowed nodes for spread page-cache and slab
// allocations; only the task itself moves its rotor, so no lock.
KAPI int cpuset_mem_spread_node(void)
{
	struct task_struct *tsk = current;
	const unsigned long *mask = tsk->mems_allowed.bits;
	// The search starts one past the last node used and wraps if nothing follows. With only node 0
	// allowed and the rotor at 0, it starts at 1, finds nothing and comes back to 0. The mask must
	// not be empty, or MAX_NUMNODES would be returned.
	unsigned long node = find_next_bit(mask, MAX_NUMNODES, (unsigned long)(tsk->cpuset_mem_spread_rotor + 1));
	if (node >= MAX_NUMNODES)
		node = find_first_bit(mask, MAX_NUMNODES);
	tsk->cpuset_mem_spread_rotor = (int)node;
	return (int)node;
}

// Charges one event to the current task's own cpuset; its ancestors' meters are not touched. The
// task lock holds the task in that cpuset meanwhile.
KAPI void __cpuset_memory_pressure_bump(void)
{
	task_lock(current);
	fmeter_markevent(&task_cs(current)->fmeter);
	task_unlock(current);
}

// The cpuset whose nodes bound a request that may leave its own cpuset's:
// the nearest mem-exclusive ancestor (the top cpuset is one).
static const struct cpuset *nearest_exclusive_ancestor(const struct cpuset *cs)
{
	// The parent check ends the climb at the top even if its flag were clear.
	while (!is_mem_exclusive(cs) && cs->parent)
		cs = cs->parent;
	return cs;
}

// The current task's own nodes, or its being the out-of-memory killer's
// victim, which must be able to exit.
static bool task_may_use(const struct zone *z)
{
	return node_allowed(current->mems_allowed, zone_nid(z)) || test_thread_flag(TIF_MEMDIE);
}

// Decides whether the current task may allocate from z, from the cheapest test to the dearest. Its
// own nodes count first; a request without __GFP_HARDWALL may then spill over into the nodes of
// the nearest mem-exclusive ancestor.
KAPI int __cpuset_zone_allowed_softwall(struct zone *z, gfp_t gfp_mask)
{
	// In an interrupt the current task is merely the one interrupted, so its cpuset says nothing
	// about the request; a __GFP_THISNODE caller has already fixed the node.
	if (in_interrupt() || (gfp_mask & __GFP_THISNODE))
		return 1;
	// Only a hard-walled request may come from where sleeping is wrong:
	// the other one may take callback_mutex below.
	if (!(gfp_mask & __GFP_HARDWALL))
		cond_resched();
	if (task_may_use(z))
		return 1;
	if (gfp_mask & __GFP_HARDWALL)
		return 0;
	// An exiting task may take memory anywhere, so that it can finish and give its own back.
	if (current->flags & PF_EXITING)
		return 1;
	// From here on the call may sleep. The mutex holds the ancestors' flags and nodes still, and
	// the task lock inside it holds the task's cpuset.
	MutexGuard guard(&callback_mutex);
	task_lock(current);
	bool allowed = node_allowed(nearest_exclusive_ancestor(task_cs(current))->mems_allowed, zone_nid(z));
	task_unlock(current);
	return allowed;
}

// The strict variant: no climb to an ancestor and no lock, so it does not sleep.
KAPI int __cpuset_zone_allowed_hardwall(struct zone *z, gfp_t gfp_mask)
{
	return in_interrupt() || (gfp_mask & __GFP_THISNODE) || task_may_use(z);
}

// Compares the copies held by the tasks, without locks, so the answer is a snapshot and may lag
// behind their cpusets.
KAPI int cpuset_mems_allowed_intersects(const struct task_struct *tsk1, const struct task_struct *tsk2)
{
	return nodes_intersects(tsk1->mems_allowed, tsk2->mems_allowed);
}

// Works from the cpuset itself rather than tsk->mems_allowed, which is renewed only when the task
// next refreshes it.
KAPI nodemask_t cpuset_mems_allowed(struct task_struct *tsk)
{
	nodemask_t mask;
	MutexGuard guard(&callback_mutex);
	task_lock(tsk);
	guarantee_online_mems(task_cs(tsk), &mask);
	task_unlock(tsk);
	return mask;
}

// A null pointer ends the list. One zone on an allowed node is enough; an empty list gives 0.
KAPI int cpuset_zonelist_valid_mems_allowed(struct zonelist *zl)
{
	for (struct zone **z = zl->zones; *z; z++)
		if (node_allowed(current->mems_allowed, zone_nid(*z)))
			return 1;
	return 0;
}

// Read without a lock: only the task's own cpuset's rebind can make it true
// for the task, and that rebind is what the caller tells apart.
KAPI int current_cpuset_is_being_rebound(void) { return task_cs(current) == cpuset_being_rebound; }

// Page migration between nodes does not exist here: the current task's
// nodes only follow the move.
static void cpuset_migrate_mm(struct mm_struct *, const nodemask_t *, const nodemask_t *to)
{
	cpuset_update_task_memory_state();
	{
		// The inner braces release the mutex before the second guard below takes it again.
		MutexGuard guard(&callback_mutex);
		current->mems_allowed = *to;
	}
	MutexGuard guard(&callback_mutex);
	// What remains in the end are the nodes of the current task's own cpuset; *to holds only
	// between the two locked steps.
	guarantee_online_mems(task_cs(current), &current->mems_allowed);
}

// ---- validation ----------------------------------------------------------------------------

namespace {

// p fits inside q: CPUs and nodes, and exclusive only where q is.
bool is_cpuset_subset(const struct cpuset *p, const struct cpuset *q)
{
	// On bools <= reads as "implies": an exclusive p under a non-exclusive q gives 1 <= 0 and
	// fails, while the other three pairs pass.
	return cpus_subset(p->cpus_allowed, q->cpus_allowed) && nodes_subset(p->mems_allowed, q->mems_allowed) &&
	       is_cpu_exclusive(p) <= is_cpu_exclusive(q) && is_mem_exclusive(p) <= is_mem_exclusive(q);
}

// Checks a proposed state before it is stored. trial is a changed copy of cur; cur supplies the
// place in the tree. The errors tell the cases apart: -EBUSY when a child would no longer fit,
// -EACCES when the parent is exceeded, -EINVAL on a clash with a sibling, -ENOSPC when tasks would
// be left without CPUs or nodes.
[[nodiscard]] int validate_change(struct cpuset *cur, const struct cpuset *trial)
{
	int err = 0;
	for_each_child(cur, [&](struct cpuset *c) {
		if (!is_cpuset_subset(c, trial))
			err = -EBUSY;
	});
	// The top cpuset has neither parent nor siblings to be checked against.
	if (err || cur == &top_cpuset)
		return err;
	struct cpuset *par = cur->parent;
	if (!is_cpuset_subset(trial, par))
		return -EACCES;
	for_each_child(par, [&](struct cpuset *c) {
		// cur is compared by address, since trial is a copy; without this an exclusive cpuset
		// would clash with its own old CPUs.
		if (c == cur)
			return;
		// Exclusivity on either side is enough: trial CPUs 1-2 against an exclusive sibling's 2-3
		// share CPU 2 and are refused, though trial is not exclusive itself.
		if ((is_cpu_exclusive(trial) || is_cpu_exclusive(c)) &&
		    cpus_intersects(trial->cpus_allowed, c->cpus_allowed))
			err = -EINVAL;
		if ((is_mem_exclusive(trial) || is_mem_exclusive(c)) &&
		    nodes_intersects(trial->mems_allowed, c->mems_allowed))
			err = -EINVAL;
	});
	if (err)
		return err;
	// Empty sets are fine while the group has no tasks, which is how a new group starts.
	if (cgroup_task_count(cur->css.cgroup) && (cpus_empty(trial->cpus_allowed) || nodes_empty(trial->mems_allowed)))
		return -ENOSPC;
	return 0;
}

// ---- scheduler domains ---------------------------------------------------------------------

bool cpusets_overlap(const struct cpuset *a, const struct cpuset *b)
{
	return cpus_intersects(a->cpus_allowed, b->cpus_allowed);
}

// cgroup_mutex held, never callback_mutex.
void rebuild_sched_domains(void)
{
	int ndoms = 0;
	cpumask_t *doms = nullptr;
	struct cpuset **csa = nullptr;

	// With the top cpuset balanced, one domain spans everything and the cpusets below make no
	// difference, so the tree is not walked.
	if (is_sched_load_balance(&top_cpuset)) {
		ndoms = 1;
		doms = (cpumask_t *)kmalloc(sizeof(cpumask_t), GFP_KERNEL);
		if (doms)
			*doms = top_cpuset.cpus_allowed;
		goto rebuild;
	}
	{
		// Breadth first from the top: a queue of every cpuset.
		auto **q = (struct cpuset **)kmalloc(number_of_cpusets * sizeof(struct cpuset *), GFP_KERNEL);
		// Giving up here or just below leaves the present domains in force.
		if (!q)
			return;
		csa = (struct cpuset **)kmalloc(number_of_cpusets * sizeof(struct cpuset *), GFP_KERNEL);
		if (!csa) {
			kfree(q);
			return;
		}
		int head = 0, tail = 0, csn = 0;
		q[tail++] = &top_cpuset;
		while (head < tail) {
			struct cpuset *cp = q[head++];
			// A cpuset that is not balanced contributes no CPUs of its own, yet its children are
			// still queued and may.
			if (is_sched_load_balance(cp))
				csa[csn++] = cp;
			for_each_child(cp, [&](struct cpuset *child) {
				// Both arrays have number_of_cpusets slots; the check keeps the queue within them.
				if (tail < number_of_cpusets)
					q[tail++] = child;
			});
		}
		kfree(q);

		// To begin with, each balanced cpuset is a partition by itself.
		for (int i = 0; i < csn; i++)
			csa[i]->pn = i;
		ndoms = csn;
	restart:
		// Cpusets whose CPUs overlap share one partition.
		for (int i = 0; i < csn; i++) {
			for (int j = 0; j < csn; j++) {
				struct cpuset *a = csa[i], *b = csa[j];
				if (a->pn == b->pn || !cpusets_overlap(a, b))
					continue;
				// Remembered because the loop overwrites b->pn on its way and would then miss the
				// later members of b's partition.
				int bpn = b->pn;
				for (int k = 0; k < csn; k++)
					if (csa[k]->pn == bpn)
						csa[k]->pn = a->pn;
				// Each merge leaves one domain fewer, so the restarts come to an end. CPUs 0-1,
				// 1-2 and 4 start as partitions 0, 1 and 2; the first two overlap and both become
				// 0, ndoms goes from 3 to 2, and the masks built below are 0-2 and 4.
				ndoms--;
				goto restart;
			}
		}

		doms = (cpumask_t *)kmalloc(ndoms * sizeof(cpumask_t), GFP_KERNEL);
		if (doms) {
			int nslot = 0;
			for (int i = 0; i < csn; i++) {
				struct cpuset *a = csa[i];
				int apn = a->pn;
				// Already gathered into the slot of an earlier member.
				if (apn < 0)
					continue;
				cpumask_t *dp = doms + nslot++;
				cpus_clear(*dp);
				// Starting at i is enough: had an earlier entry belonged to this partition, this
				// one would be marked -1 by now.
				for (int j = i; j < csn; j++) {
					struct cpuset *b = csa[j];
					if (b->pn == apn) {
						cpus_or(*dp, *dp, b->cpus_allowed);
						b->pn = -1;
					}
				}
			}
			// The partitions found must equal the count kept by the merges, since the array was
			// sized by it.
			BUG_ON(nslot != ndoms);
		}
		kfree(csa);
	}
rebuild:
	// The scheduler takes the array.
	lock_cpu_hotplug();
	{
		// Taken inside the hotplug lock and released before it, so the online set holds still
		// while the domains are replaced.
		MutexGuard guard(&sched_hotcpu_mutex);
		partition_sched_domains(ndoms, doms);
	}
	unlock_cpu_hotplug();
}

// ---- changing a cpuset ---------------------------------------------------------------------

[[nodiscard]] int update_flag(int bit, struct cpuset *cs, const char *buf)
{
	// Any non-zero number sets the flag; text that does not start with a number parses as 0 and
	// clears it.
	bool on = simple_strtoul(buf, nullptr, 10) != 0;
	// The change is made on a copy, so a refusal leaves the cpuset as it was.
	struct cpuset trial = *cs;
	if (on)
		set_bit(bit, &trial.flags);
	else
		clear_bit(bit, &trial.flags);
	int err = validate_change(cs, &trial);
	if (err)
		return err;
	// Worked out before the store below, after which the two would be equal.
	bool balance_changed = is_sched_load_balance(cs) != is_sched_load_balance(&trial);
	{
		MutexGuard guard(&callback_mutex);
		cs->flags = trial.flags;
	}
	// Comes after the guard's block because the rebuild must not run under callback_mutex. A
	// cpuset without CPUs adds nothing to the domains, so its switch needs no rebuild.
	if (!cpus_empty(trial.cpus_allowed) && balance_changed)
		rebuild_sched_domains();
	return 0;
}

// A task's place in start order: start time, then address as tie-break.
struct start_key {
	// Not unique by itself: tasks may share a start time, hence the address.
	u64 time;
	uintptr_t addr;
};

start_key key_of(const struct task_struct *t) { return {t->start_time, (uintptr_t)t}; }

// A strict order: a key is not later than itself, so the task that set the mark is not picked
// again.
bool later(start_key a, start_key b) { return a.time != b.time ? a.time > b.time : a.addr > b.addr; }

// The heap keeps the earliest starters: the latest is dropped when it is
// full, to be found in a later round.
int started_after(void *p1, void *p2)
{
	return later(key_of((struct task_struct *)p1), key_of((struct task_struct *)p2));
}

// Every task of the cpuset gets its CPUs, a heap's worth a round, each
// round taking only tasks that started after the last one handled (which
// also catches children forked meanwhile), until a round finds none.
void update_tasks_cpus(struct cpuset *cs, struct ptr_heap *heap)
{
	struct cgroup *cgrp = cs->css.cgroup;
	bool have_latest = false;
	start_key latest = {};
	for (;;) {
		heap->size = 0;
		struct cgroup_iter it;
		cgroup_iter_start(cgrp, &it);
		while (struct task_struct *p = cgroup_iter_next(cgrp, &it)) {
			// Tasks that already have the right CPUs take up no room in the heap.
			if (cpus_equal(p->cpus_allowed, cs->cpus_allowed))
				continue;
			if (have_latest && !later(key_of(p), latest))
				continue;
			// Returns null if there was room, p itself if p is later than everything in a full
			// heap, or else the task p displaced. A heap of three holding start times 1, 3 and 5
			// drops 5 when 4 arrives; the mark then becomes 4 and the next round picks up 5.
			struct task_struct *dropped = (struct task_struct *)heap_insert(heap, p);
			if (dropped == p)
				continue;
			// Held tasks are used after the iteration has ended, so each needs a reference; a
			// displaced one gives its reference back.
			get_task_struct(p);
			if (dropped)
				put_task_struct(dropped);
		}
		cgroup_iter_end(cgrp, &it);
		if (!heap->size)
			return;
		for (int i = 0; i < heap->size; i++) {
			// The key is copied by value, so later rounds can compare against it even when the
			// task itself has been freed.
			start_key k = key_of((struct task_struct *)heap->ptrs[i]);
			if (!have_latest || later(k, latest))
				latest = k;
			have_latest = true;
		}
		for (int i = 0; i < heap->size; i++) {
			struct task_struct *p = (struct task_struct *)heap->ptrs[i];
			(void)set_cpus_allowed(p, cs->cpus_allowed);
			put_task_struct(p);
		}
	}
}

[[nodiscard]] int update_cpumask(struct cpuset *cs, char *buf)
{
	if (cs == &top_cpuset)
		return -EACCES;
	struct cpuset trial = *cs;
	buf = strstrip(buf);
	// An empty line clears the set; it is handled here rather than by the list parser.
	if (!*buf) {
		cpus_clear(trial.cpus_allowed);
	} else {
		int err = cpulist_parse(buf, trial.cpus_allowed);
		if (err < 0)
			return err;
	}
	// Offline CPUs are dropped without an error: writing 0-3 with only 0 and 1 online stores 0-1.
	cpus_and(trial.cpus_allowed, trial.cpus_allowed, cpu_online_map);
	int err = validate_change(cs, &trial);
	if (err < 0)
		return err;
	if (cpus_equal(cs->cpus_allowed, trial.cpus_allowed))
		return 0;
	struct ptr_heap heap;
	// Allocated before the new CPUs are stored, so running out of memory leaves the cpuset
	// unchanged.
	if (heap_init(&heap, PAGE_SIZE, GFP_KERNEL, started_after))
		return -ENOMEM;
	{
		MutexGuard guard(&callback_mutex);
		cs->cpus_allowed = trial.cpus_allowed;
	}
	// Runs after the store because it hands out cs->cpus_allowed, and outside callback_mutex.
	update_tasks_cpus(cs, &heap);
	heap_free(&heap);
	if (is_sched_load_balance(cs))
		rebuild_sched_domains();
	return 0;
}

[[nodiscard]] int update_nodemask(struct cpuset *cs, char *buf)
{
	if (cs == &top_cpuset)
		return -EACCES;
	struct cpuset trial = *cs;
	buf = strstrip(buf);
	if (!*buf) {
		trial.mems_allowed = NODE_MASK_NONE;
	} else {
		int err = bitmap_parselist(buf, trial.mems_allowed.bits, MAX_NUMNODES);
		if (err < 0)
			return err;
	}
	// Nodes without memory are dropped without an error, as offline CPUs are above.
	trial.mems_allowed.bits[0] &= node_states_memory.bits[0];
	if (nodes_equal(cs->mems_allowed, trial.mems_allowed))
		return 0;
	int err = validate_change(cs, &trial);
	if (err < 0)
		return err;
	// Kept from before the store, as the "from" side of a migration.
	nodemask_t oldmem = cs->mems_allowed;
	{
		MutexGuard guard(&callback_mutex);
		cs->mems_allowed = trial.mems_allowed;
		// Moved together with the nodes: without a new generation the tasks would keep their old
		// copies.
		cs->mems_generation = cpuset_mems_generation++;
	}
	cpuset_being_rebound = cs;

	// The address spaces of the cpuset's tasks, counted under the lock
	// that keeps the count true while they are gathered.
	struct mm_struct **mmarray = nullptr;
	int n = 0;
	for (;;) {
		int ntasks = cgroup_task_count(cs->css.cgroup);
		// The extra room allows for forks between the count and the lock: 20 tasks and 2 CPUs give
		// 32 slots.
		int room = ntasks + 10 + (int)cpus_weight(cs->cpus_allowed);
		mmarray = (struct mm_struct **)kmalloc(room * sizeof(*mmarray), GFP_KERNEL);
		// The new nodes are already stored and stay in force; only the pass over the address
		// spaces is skipped.
		if (!mmarray)
			goto done;
		// A spinning lock, under which a GFP_KERNEL allocation could not sleep, so the array is
		// made first and its size checked again here.
		read_lock(&tasklist_lock);
		if (cgroup_task_count(cs->css.cgroup) <= room) {
			struct cgroup_iter it;
			cgroup_iter_start(cs->css.cgroup, &it);
			while (struct task_struct *p = cgroup_iter_next(cs->css.cgroup, &it)) {
				if (n >= room) {
					printk(KERN_WARNING "Cpuset mempolicy rebind incomplete.\n");
					break;
				}
				// Kernel threads have no address space and are passed over. The reference taken
				// here is dropped in the loop below.
				if (struct mm_struct *mm = get_task_mm(p))
					mmarray[n++] = mm;
			}
			cgroup_iter_end(cs->css.cgroup, &it);
			read_unlock(&tasklist_lock);
			break;
		}
		read_unlock(&tasklist_lock);
		// Outgrown while unlocked: start again with a larger count.
		kfree(mmarray);
	}
	for (int i = 0; i < n; i++) {
		if (is_memory_migrate(cs))
			cpuset_migrate_mm(mmarray[i], &oldmem, &cs->mems_allowed);
		mmput(mmarray[i]);
	}
	kfree(mmarray);
done:
	cpuset_being_rebound = nullptr;
	return 0;
}

// ---- the control files ---------------------------------------------------------------------

enum cpuset_filetype {
	// Stored in a file's private_, where the shared read and write handlers find which file they
	// serve.
	FILE_MEMORY_MIGRATE,
	FILE_CPULIST,
	FILE_MEMLIST,
	FILE_CPU_EXCLUSIVE,
	FILE_MEM_EXCLUSIVE,
	FILE_SCHED_LOAD_BALANCE,
	FILE_MEMORY_PRESSURE_ENABLED,
	FILE_MEMORY_PRESSURE,
	FILE_SPREAD_PAGE,
	FILE_SPREAD_SLAB,
};

// 100 characters and six per CPU: room for any list of this system's CPUs.
constexpr size_t CPUSET_WRITE_MAX = 100 + 6 * NR_CPUS;
// Ties the limit to the CPU count, 100 + 6 * 32 = 292, so a changed NR_CPUS stops the build here.
static_assert(CPUSET_WRITE_MAX == 292);

// Gets the written text as a kernel string that it may modify, as strstrip does. The result is 0
// or a negative error.
static int cpuset_common_file_apply(struct cgroup *cgrp, struct cgroup_file_type *cft, char *buffer, size_t)
{
	struct cpuset *cs = cgroup_cs(cgrp);
	int retval;
	switch (cft->private_) {
	case FILE_CPULIST:
		return update_cpumask(cs, buffer);
	case FILE_MEMLIST:
		return update_nodemask(cs, buffer);
	case FILE_CPU_EXCLUSIVE:
		return update_flag(CS_CPU_EXCLUSIVE, cs, buffer);
	case FILE_MEM_EXCLUSIVE:
		return update_flag(CS_MEM_EXCLUSIVE, cs, buffer);
	case FILE_SCHED_LOAD_BALANCE:
		return update_flag(CS_SCHED_LOAD_BALANCE, cs, buffer);
	case FILE_MEMORY_MIGRATE:
		return update_flag(CS_MEMORY_MIGRATE, cs, buffer);
	case FILE_MEMORY_PRESSURE_ENABLED:
		// A system-wide switch; the group plays no part.
		cpuset_memory_pressure_enabled = simple_strtoul(buffer, nullptr, 10) != 0;
		return 0;
	case FILE_MEMORY_PRESSURE:
		return -EACCES;
	case FILE_SPREAD_PAGE:
		retval = update_flag(CS_SPREAD_PAGE, cs, buffer);
		// Tasks copy the spread flags only when the generation differs, so it has to move along
		// with the flag.
		cs->mems_generation = cpuset_mems_generation++;
		return retval;
	case FILE_SPREAD_SLAB:
		retval = update_flag(CS_SPREAD_SLAB, cs, buffer);
		cs->mems_generation = cpuset_mems_generation++;
		return retval;
	default:
		return -EINVAL;
	}
}

ssize_t cpuset_common_file_write(struct cgroup *cgrp, struct cgroup_file_type *cft, struct file *, const char *userbuf,
				 size_t nbytes, loff_t *)
{
	return cgroup_write_string(cgrp, cft, userbuf, nbytes, CPUSET_WRITE_MAX, cpuset_common_file_apply);
}

ssize_t cpuset_common_file_read(struct cgroup *cgrp, struct cgroup_file_type *cft, struct file *, char *buf,
				size_t nbytes, loff_t *ppos)
{
	struct cpuset *cs = cgroup_cs(cgrp);
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	int len = 0;
	auto flag = [&](int bit) { len = snprintf(page, PAGE_SIZE, "%d", test_bit(bit, &cs->flags) ? 1 : 0); };
	switch (cft->private_) {
	case FILE_CPULIST: {
		cpumask_t mask;
		{
			// The set is copied under the mutex and formatted after its release.
			MutexGuard guard(&callback_mutex);
			mask = cs->cpus_allowed;
		}
		len = cpulist_scnprintf(page, PAGE_SIZE, mask);
		break;
	}
	case FILE_MEMLIST: {
		nodemask_t mask;
		{
			MutexGuard guard(&callback_mutex);
			mask = cs->mems_allowed;
		}
		len = bitmap_scnlistprintf(page, PAGE_SIZE, mask.bits, MAX_NUMNODES);
		break;
	}
	case FILE_CPU_EXCLUSIVE:
		flag(CS_CPU_EXCLUSIVE);
		break;
	case FILE_MEM_EXCLUSIVE:
		flag(CS_MEM_EXCLUSIVE);
		break;
	case FILE_SCHED_LOAD_BALANCE:
		flag(CS_SCHED_LOAD_BALANCE);
		break;
	case FILE_MEMORY_MIGRATE:
		flag(CS_MEMORY_MIGRATE);
		break;
	case FILE_MEMORY_PRESSURE_ENABLED:
		len = snprintf(page, PAGE_SIZE, "%d", cpuset_memory_pressure_enabled ? 1 : 0);
		break;
	case FILE_MEMORY_PRESSURE:
		// Reading the meter also brings its decay up to date.
		len = snprintf(page, PAGE_SIZE, "%d", fmeter_getrate(&cs->fmeter));
		break;
	case FILE_SPREAD_PAGE:
		flag(CS_SPREAD_PAGE);
		break;
	case FILE_SPREAD_SLAB:
		flag(CS_SPREAD_SLAB);
		break;
	default:
		free_page((unsigned long)page);
		return -EINVAL;
	}
	// Replaces the terminating null; the length is passed on, so none is needed. "1" with length 1
	// becomes two bytes.
	page[len++] = '\n';
	// The text is made anew on every read and *ppos selects the part to copy, so a read at the end
	// returns 0.
	ssize_t ret = simple_read_from_buffer(buf, nbytes, ppos, page, (size_t)len);
	free_page((unsigned long)page);
	return ret;
}

#define CPUSET_FILE(fname, kind)                                                                         \
	{                                                                                                \
		.name = fname, .private_ = kind, .open = nullptr, .read = cpuset_common_file_read,      \
		.read_uint = nullptr, .write = cpuset_common_file_write, .write_uint = nullptr,          \
		.release = nullptr,                                                                      \
	}

// In the order they are added.
const struct cgroup_file_type cpuset_files[] = {
	CPUSET_FILE("cpus", FILE_CPULIST),
	CPUSET_FILE("mems", FILE_MEMLIST),
	CPUSET_FILE("cpu_exclusive", FILE_CPU_EXCLUSIVE),
	CPUSET_FILE("mem_exclusive", FILE_MEM_EXCLUSIVE),
	CPUSET_FILE("memory_migrate", FILE_MEMORY_MIGRATE),
	CPUSET_FILE("sched_load_balance", FILE_SCHED_LOAD_BALANCE),
	CPUSET_FILE("memory_pressure", FILE_MEMORY_PRESSURE),
	CPUSET_FILE("memory_spread_page", FILE_SPREAD_PAGE),
	CPUSET_FILE("memory_spread_slab", FILE_SPREAD_SLAB),
};
// Kept out of the array because the setting is global and its file appears in the root group
// alone.
const struct cgroup_file_type cft_memory_pressure_enabled =
	CPUSET_FILE("memory_pressure_enabled", FILE_MEMORY_PRESSURE_ENABLED);

// ---- subsystem operations ------------------------------------------------------------------

int cpuset_populate(struct cgroup_subsys *ss, struct cgroup *cgrp)
{
	int err = cgroup_add_files(cgrp, ss, cpuset_files, ARRAY_SIZE(cpuset_files));
	if (err)
		return err;
	if (!cgrp->parent)
		err = cgroup_add_file(cgrp, ss, &cft_memory_pressure_enabled);
	return err;
}

struct cgroup_subsys_state *cpuset_create(struct cgroup_subsys *, struct cgroup *cgrp)
{
	// The root group gets the static cpuset; nothing is allocated or counted for it here.
	if (!cgrp->parent) {
		top_cpuset.mems_generation = cpuset_mems_generation++;
		return &top_cpuset.css;
	}
	struct cpuset *parent = cgroup_cs(cgrp->parent);
	auto *cs = (struct cpuset *)kmalloc(sizeof(struct cpuset), GFP_KERNEL);
	if (!cs)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	cpuset_update_task_memory_state();
	cs->css = {};
	// Only the spread flags are inherited. CPUs and nodes start empty, so cpuset_can_attach
	// refuses tasks until both are filled in.
	cs->flags = 0;
	if (is_spread_page(parent))
		set_bit(CS_SPREAD_PAGE, &cs->flags);
	if (is_spread_slab(parent))
		set_bit(CS_SPREAD_SLAB, &cs->flags);
	set_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
	cpus_clear(cs->cpus_allowed);
	cs->mems_allowed = NODE_MASK_NONE;
	cs->mems_generation = cpuset_mems_generation++;
	fmeter_init(&cs->fmeter);
	cs->parent = parent;
	cs->pn = 0;
	// rebuild_sched_domains sizes its arrays by this count, so it has to cover each cpuset in the
	// tree.
	number_of_cpusets++;
	return &cs->css;
}

void cpuset_destroy(struct cgroup_subsys *, struct cgroup *cgrp)
{
	struct cpuset *cs = cgroup_cs(cgrp);
	cpuset_update_task_memory_state();
	// Switched off through update_flag so that the domains are rebuilt if this cpuset had CPUs;
	// this must come before the count drops and the memory goes.
	if (is_sched_load_balance(cs))
		(void)update_flag(CS_SCHED_LOAD_BALANCE, cs, "0");
	number_of_cpusets--;
	kfree(cs);
}

int cpuset_can_attach(struct cgroup_subsys *, struct cgroup *cgrp, struct task_struct *tsk)
{
	struct cpuset *cs = cgroup_cs(cgrp);
	if (cpus_empty(cs->cpus_allowed) || nodes_empty(cs->mems_allowed))
		return -ENOSPC;
	// The security check on changing the task's scheduling decides the rest, since attaching
	// changes its CPUs.
	return cap_task_setscheduler(tsk, 0, nullptr);
}

void cpuset_attach(struct cgroup_subsys *, struct cgroup *cgrp, struct cgroup *oldcgrp, struct task_struct *tsk)
{
	struct cpuset *cs = cgroup_cs(cgrp);
	cpumask_t cpus;
	{
		// Held across both steps, so the task gets CPUs that match the cpuset at that moment.
		MutexGuard guard(&callback_mutex);
		guarantee_online_cpus(cs, &cpus);
		(void)set_cpus_allowed(tsk, cpus);
	}
	nodemask_t from = cgroup_cs(oldcgrp)->mems_allowed, to = cs->mems_allowed;
	// Without the migrate flag the address space is left alone; the task picks up its new nodes
	// through the generation check.
	if (is_memory_migrate(cs))
		if (struct mm_struct *mm = get_task_mm(tsk)) {
			cpuset_migrate_mm(mm, &from, &to);
			mmput(mm);
		}
}

// A clone's new group takes its parent's CPUs and nodes, unless a sibling
// keeps them to itself.
void cpuset_post_clone(struct cgroup_subsys *, struct cgroup *cgrp)
{
	struct cgroup *parent = cgrp->parent;
	bool exclusive = false;
	for (struct cgroup *c : list_range<struct cgroup, &cgroup::sibling>(&parent->children)) {
		struct cpuset *cs = cgroup_cs(c);
		if (is_mem_exclusive(cs) || is_cpu_exclusive(cs))
			exclusive = true;
	}
	// The new group then stays empty and takes no tasks until someone configures it.
	if (exclusive)
		return;
	struct cpuset *cs = cgroup_cs(cgrp), *parent_cs = cgroup_cs(parent);
	cs->mems_allowed = parent_cs->mems_allowed;
	cs->cpus_allowed = parent_cs->cpus_allowed;
}

} // namespace

// The hooks for the cgroup core. A move can be refused only in can_attach; attach returns nothing
// and so cannot report a failure.
struct cgroup_subsys cpuset_subsys = {
	.create = cpuset_create,
	.destroy = cpuset_destroy,
	.can_attach = cpuset_can_attach,
	.attach = cpuset_attach,
	.fork = nullptr,
	.exit = nullptr,
	.populate = cpuset_populate,
	.post_clone = cpuset_post_clone,
	.bind = nullptr,
	.subsys_id = cpuset_subsys_id,
	.active = 0,
	.early_init = 1,
	.name = "cpuset",
};

// Stays 0 until cpuset_init has registered the file system, then counts the top cpuset and each
// one created.
int number_of_cpusets;
int cpuset_memory_pressure_enabled;

// ---- CPU hotplug ---------------------------------------------------------------------------

namespace {

// Children before parents, so a parent's narrowing never leaves a child
// wider than it.
void narrow_to_online(struct cpuset *cs)
{
	for_each_child(cs, narrow_to_online);
	if (cs == &top_cpuset)
		return;
	// An empty set stays empty; the call would otherwise fill it from an ancestor. For a child
	// with CPU 3 under a parent with 2-3, the loss of CPU 3 sends the child up to the parent's
	// set, and both end with CPU 2.
	if (!cpus_empty(cs->cpus_allowed))
		guarantee_online_cpus(cs, &cs->cpus_allowed);
	if (!nodes_empty(cs->mems_allowed))
		guarantee_online_mems(cs, &cs->mems_allowed);
}

int cpuset_handle_cpuhp(struct notifier_block *, unsigned long action, void *)
{
	// These arrive on the dying CPU with the others stopped, where waiting for a mutex is
	// impossible.
	if (action == CPU_DYING || action == CPU_DYING_FROZEN)
		return NOTIFY_DONE;
	MutexGuard cg(&cgroup_mutex);
	MutexGuard guard(&callback_mutex);
	narrow_to_online(&top_cpuset);
	// The top cpuset follows the maps directly, after the walk has narrowed those below it.
	top_cpuset.cpus_allowed = cpu_online_map;
	top_cpuset.mems_allowed = node_states_memory;
	return NOTIFY_DONE;
}

struct notifier_block cpuset_cpuhp_nb = {cpuset_handle_cpuhp, nullptr, 0};

// ---- the "cpuset" file system --------------------------------------------------------------

int cpuset_get_sb(struct file_system_type *, int flags, const char *unused_dev_name, void *, struct vfsmount *mnt)
{
	// Takes a reference on the file system type, dropped once the mount call is done.
	struct file_system_type *cgroup_fs = get_fs_type("cgroup");
	if (!cgroup_fs)
		return -ENODEV;
	// Mounting "cpuset" is a cgroup mount with fixed options: this one subsystem and file names
	// without its prefix. It is a local array rather than a literal, so the text is writable.
	char mountopts[] = "cpuset,noprefix,release_agent=/sbin/cpuset_release_agent";
	int ret = cgroup_fs->get_sb(cgroup_fs, flags, unused_dev_name, mountopts, mnt);
	put_filesystem(cgroup_fs);
	return ret;
}

struct file_system_type cpuset_fs_type = {
	.name = "cpuset",
	.get_sb = cpuset_get_sb,
};

} // namespace

// ---- start-up ------------------------------------------------------------------------------

KAPI void __init cpuset_init_early(void) { top_cpuset.mems_generation = cpuset_mems_generation++; }

KAPI void __init cpuset_init(void)
{
	// Everything is allowed during start-up; cpuset_init_smp cuts this down to what is really
	// there.
	cpus_setall(top_cpuset.cpus_allowed);
	top_cpuset.mems_allowed = NODE_MASK_ALL;
	fmeter_init(&top_cpuset.fmeter);
	top_cpuset.mems_generation = cpuset_mems_generation++;
	set_bit(CS_SCHED_LOAD_BALANCE, &top_cpuset.flags);
	if (register_filesystem(&cpuset_fs_type) < 0)
		return;
	number_of_cpusets = 1;
}

KAPI void __init cpuset_init_smp(void)
{
	top_cpuset.cpus_allowed = cpu_online_map;
	top_cpuset.mems_allowed = node_states_memory;
	// From here on the hotplug handler keeps the cpusets in step with the online map.
	register_cpu_notifier(&cpuset_cpuhp_nb);
}

// ---- /proc ---------------------------------------------------------------------------------

KAPI char *cpuset_task_status_allowed(struct task_struct *task, char *buffer)
{
	// Appends at buffer and returns the new end, so the caller can carry on from there; no size is
	// passed, so providing the room is up to the caller.
	buffer += sprintf(buffer, "Cpus_allowed:\t");
	buffer += cpumask_scnprintf(buffer, PAGE_SIZE, task->cpus_allowed);
	buffer += sprintf(buffer, "\nMems_allowed:\t");
	buffer += bitmap_scnprintf(buffer, PAGE_SIZE, task->mems_allowed.bits, MAX_NUMNODES);
	buffer += sprintf(buffer, "\n");
	return buffer;
}

static int proc_cpuset_show(struct seq_file *m, void *)
{
	struct pid *pid = (struct pid *)m->private_;
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	// Stands if the task has gone since the file was opened.
	int ret = -ESRCH;
	rcu_read_lock();
	// RCU keeps the task in place just long enough to take a reference, which is needed because
	// waiting for cgroup_mutex below may sleep.
	struct task_struct *tsk = pid_task(pid, PIDTYPE_PID);
	if (tsk)
		get_task_struct(tsk);
	rcu_read_unlock();
	if (tsk) {
		MutexGuard guard(&cgroup_mutex);
		ret = cgroup_path(task_cgroup(tsk, cpuset_subsys_id), buf, PAGE_SIZE);
		if (ret >= 0) {
			seq_puts(m, buf);
			seq_putc(m, '\n');
			ret = 0;
		}
		put_task_struct(tsk);
	}
	kfree(buf);
	return ret;
}

static int cpuset_open(struct inode *inode, struct file *file)
{
	// The pid rather than the task is handed on, so an open file does not keep an exited task
	// alive.
	return single_open(file, proc_cpuset_show, PROC_I(inode)->pid);
}

const struct file_operations proc_cpuset_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cpuset_open,
	.release = single_release,
};
