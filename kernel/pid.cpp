// Process identifiers: number bitmaps per pid namespace, pid objects with one
// number per namespace level and the global hash of (number, namespace) that
// lookups walk under RCU, the task links to pids, and the namespaces' life.
// Lock order: tasklist_lock, then pidmap_lock (always with interrupts off).
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/rculist.h>
#include <kavix/sched.h>
#include <kavix/kernel.h>
#include <kavix/bitops.h>
#include <kavix/bootmem.h>
#include <kavix/slab.h>
#include <kavix/semaphore.h>
#include <kavix/beancounter.h>
#include <kavix/err.h>
#include <kavix/start_kernel.h>
#include <asm/irqflags.h>

DEFINE_RWLOCK(tasklist_lock);

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

// Guards hash insertions and removals and bitmap page installation; may be
// taken under tasklist_lock held for writing with interrupts off.
static DEFINE_SPINLOCK(pidmap_lock);

static struct hlist_head *pid_hash;
static int pidhash_shift;

// Objects of the pids with nr_ids levels, shared by every namespace of that
// depth; the charge is what one object costs its beancounter.
struct pid_cache {
	int nr_ids;
	char name[16];
	struct kmem_cache *cachep;
	unsigned long charge;
	struct list_head list;
};

static LIST_HEAD(pid_caches_lh);
// Namespace records in a cache of their own, so /proc/slabinfo counts them.
static struct kmem_cache *pid_ns_cachep;
static DECLARE_MUTEX(pid_caches_mutex);
static struct pid_cache init_pid_cache;

// The initial namespace's map must exist before the page allocator does.
static unsigned long init_pidmap_page[PAGE_SIZE / sizeof(unsigned long)] __aligned(PAGE_SIZE);

struct pid_namespace init_pid_ns = {
	ATOMIC_INIT(2),
	{{ATOMIC_INIT(BITS_PER_PAGE), nullptr}},
	0,
	&init_task,
	nullptr,
	0,
	nullptr,
	0,
	nullptr,
};

struct pid init_struct_pid = {
	ATOMIC_INIT(1),
	{{nullptr}, {nullptr}, {nullptr}},
	nullptr,
	RCU_HEAD_INIT,
	0,
	{{0, &init_pid_ns, {nullptr, nullptr}}},
};

static inline unsigned int pid_hashfn(int nr, const struct pid_namespace *ns)
{
	return (u32)(((unsigned long)nr + (unsigned long)ns) * 0x9e370001UL) >> (32 - pidhash_shift);
}

// The task whose link for type is node.
static inline struct task_struct *task_of_link(struct hlist_node *node, enum pid_type type)
{
	return (struct task_struct *)((char *)node - __builtin_offsetof(struct task_struct, pids) -
				      type * sizeof(struct pid_link) - __builtin_offsetof(struct pid_link, node));
}

// The pid whose record for the upid's own level is upid.
static inline struct pid *pid_of_upid(struct upid *upid)
{
	return (struct pid *)((char *)upid - __builtin_offsetof(struct pid, numbers) -
			      upid->ns->level * sizeof(struct upid));
}


// The namespace the caller lives in: that of its innermost number.
static struct pid_namespace *current_pid_ns(void)
{
	struct pid *pid = task_pid(current);
	return pid ? pid->numbers[pid->level].ns : &init_pid_ns;
}

// ---- number bitmaps -----------------------------------------------------------

static inline int mk_pid(struct pid_namespace *ns, struct pidmap *map, int off)
{
	return (int)((map - ns->pidmap) * BITS_PER_PAGE + off);
}

static inline int find_next_offset(struct pidmap *map, int off)
{
	return (int)find_next_zero_bit((unsigned long *)map->page, BITS_PER_PAGE, off);
}

// A racing allocator may install a page first; its page wins. False when
// there is still none.
static bool pidmap_ensure_page(struct pidmap *map)
{
	if (likely(map->page))
		return true;
	void *page = kzalloc(PAGE_SIZE, GFP_KERNEL);
	unsigned long flags;
	spin_lock_irqsave(&pidmap_lock, flags);
	if (map->page) {
		spin_unlock_irqrestore(&pidmap_lock, flags);
		kfree(page);
		return true;
	}
	map->page = page;
	spin_unlock_irqrestore(&pidmap_lock, flags);
	return page != nullptr;
}

// The scan from pid (at offset in map) when the number after the last,
// last + 1, was not free: out of line, so that the usual allocation saves
// no registers for it.
static noinline int scan_pidmap(struct pid_namespace *ns, int last, int pid, struct pidmap *map, int offset)
{
	// Every page once, and the start page a second time for the numbers
	// below the start when the scan did not begin at a page start.
	int max_scan = (int)((pid_max + BITS_PER_PAGE - 1) / BITS_PER_PAGE) - !offset;

	for (int i = 0; i <= max_scan; ++i) {
		if (unlikely(!pidmap_ensure_page(map)))
			break;
		if (likely(atomic_read(&map->nr_free))) {
			do {
				if (!test_and_set_bit(offset, (unsigned long *)map->page)) {
					atomic_dec(&map->nr_free);
					ns->last_pid = pid;
					return pid;
				}
				offset = find_next_offset(map, offset);
				pid = mk_pid(ns, map, offset);
			} while (offset < (int)BITS_PER_PAGE && pid < pid_max &&
				 (i != max_scan || pid < last || !((last + 1) & BITS_PER_PAGE_MASK)));
		}
		if (map < &ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
			++map;
			offset = 0;
		} else {
			map = &ns->pidmap[0];
			offset = RESERVED_PIDS;
			if (unlikely(last == offset))
				break;
		}
		pid = mk_pid(ns, map, offset);
	}
	return -1;
}

KAPI int alloc_pidmap(struct pid_namespace *ns)
{
	int last = ns->last_pid;
	int pid = last + 1;
	if (pid >= pid_max)
		pid = RESERVED_PIDS;
	int offset = pid & BITS_PER_PAGE_MASK;
	struct pidmap *map = &ns->pidmap[pid / BITS_PER_PAGE];
	// Mostly the number after the last is free: taken before the scan's
	// bounds are worked out. Otherwise the scan starts at the same number,
	// which it then finds taken.
	if (likely(map->page && atomic_read(&map->nr_free)) && !test_and_set_bit(offset, (unsigned long *)map->page)) {
		atomic_dec(&map->nr_free);
		ns->last_pid = pid;
		return pid;
	}
	return scan_pidmap(ns, last, pid, map, offset);
}

KAPI int set_pidmap(struct pid_namespace *ns, int nr)
{
	// The bitmap holds 0 to PID_MAX_LIMIT - 1: anything else would index
	// past its page.
	if (nr < 0 || nr >= PID_MAX_LIMIT)
		return -EINVAL;
	struct pidmap *map = &ns->pidmap[nr / BITS_PER_PAGE];
	if (!pidmap_ensure_page(map))
		return -ENOMEM;
	if (test_and_set_bit(nr & BITS_PER_PAGE_MASK, (unsigned long *)map->page))
		return -EBUSY;
	atomic_dec(&map->nr_free);
	return nr;
}

KAPI void free_pidmap(struct pid_namespace *ns, int nr)
{
	struct pidmap *map = &ns->pidmap[nr / BITS_PER_PAGE];
	clear_bit(nr & BITS_PER_PAGE_MASK, (unsigned long *)map->page);
	atomic_inc(&map->nr_free);
}

KAPI int next_pidmap(struct pid_namespace *ns, int last)
{
	if (last < -1 || last + 1 >= PID_MAX_LIMIT)
		return -1;
	int offset = (last + 1) & BITS_PER_PAGE_MASK;
	for (struct pidmap *map = &ns->pidmap[(last + 1) / BITS_PER_PAGE]; map < &ns->pidmap[PIDMAP_ENTRIES];
	     map++, offset = 0) {
		if (unlikely(!map->page))
			continue;
		offset = (int)find_next_bit((unsigned long *)map->page, BITS_PER_PAGE, offset);
		if (offset < (int)BITS_PER_PAGE)
			return mk_pid(ns, map, offset);
	}
	return -1;
}

// ---- pid objects ----------------------------------------------------------------

static struct pid_cache *pid_cache_of(const struct pid *pid)
{
	return pid->numbers[pid->level].ns->pid_cachep;
}

static void free_pid_numbers(struct pid *pid, int from, int to)
{
	// Bounds as pointers: the bitmap writes cannot change them.
	for (struct upid *upid = &pid->numbers[from], *last = &pid->numbers[to]; upid <= last; upid++)
		free_pidmap(upid->ns, upid->nr);
}

KAPI void put_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns && atomic_dec_and_test(&ns->kref))
		free_pid_ns(ns);
}

KAPI void put_pid(struct pid *pid)
{
	if (!pid)
		return;
	struct pid_namespace *ns = pid->numbers[pid->level].ns;
	// The last reference needs no atomic decrement: nobody else can see it.
	if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count)) {
		kmem_cache_free(ns->pid_cachep->cachep, pid);
		put_pid_ns(ns);
	}
}

static void delayed_put_pid(struct rcu_head *rhp)
{
	put_pid(container_of(rhp, struct pid, rcu));
}

static __always_inline void unhash_pid(struct pid *pid)
{
	for (struct upid *upid = pid->numbers, *last = &pid->numbers[pid->level]; upid <= last; upid++)
		hlist_del_init_rcu(&upid->pid_chain); // hidden levels were never hashed
}

// The rest of a free once the pid is off the hash, with interrupts off:
// the charge goes back to the task's reserve without turning them off
// again, and so does the queueing of the free.
static __always_inline void release_unhashed_pid(struct pid *pid)
{
	free_pid_numbers(pid, 0, pid->level);
	if (struct user_beancounter *ub = pid->ub) {
		ub_kmemsize_uncharge_irqsoff(ub, pid_cache_of(pid)->charge);
		put_beancounter(ub);
	}
	// Lookups under RCU may still be looking at it.
	call_rcu_irqs_off(&pid->rcu, delayed_put_pid);
}

KAPI void free_pid(struct pid *pid)
{
	unsigned long flags;
	spin_lock_irqsave(&pidmap_lock, flags);
	unhash_pid(pid);
	spin_unlock(&pidmap_lock);
	release_unhashed_pid(pid);
	local_irq_restore(flags);
}

KAPI struct pid *alloc_pid(struct pid_namespace *ns, pid_t nr)
{
	struct pid_cache *cache = ns->pid_cachep;
	struct pid *pid = (struct pid *)kmem_cache_alloc(cache->cachep, GFP_KERNEL);
	if (!pid)
		return nullptr;

	struct pid_namespace *tmp = ns;
	for (int i = ns->level; i >= 0; i--, tmp = tmp->parent) {
		int n = (i == ns->level && nr) ? set_pidmap(tmp, nr) : alloc_pidmap(tmp);
		if (n < 0) {
			free_pid_numbers(pid, i + 1, ns->level);
			kmem_cache_free(cache->cachep, pid);
			return nullptr;
		}
		pid->numbers[i].nr = n;
		pid->numbers[i].ns = tmp;
	}

	if (ns != &init_pid_ns)
		get_pid_ns(ns);
	pid->level = ns->level;
	atomic_set(&pid->count, 1);
	for (int type = 0; type < PIDTYPE_MAX; ++type)
		INIT_HLIST_HEAD(&pid->tasks[type]);

	unsigned long flags;
	local_irq_save(flags);
	// Charged like a slab object: from the creator's reserve when the
	// beancounter is its own.
	struct user_beancounter *ub = get_exec_ub();
	if (ub && ub_kmemsize_charge_irqsoff(ub, cache->charge, UB_BARRIER)) {
		local_irq_restore(flags);
		put_pid_ns(ns);
		free_pid_numbers(pid, 0, ns->level);
		kmem_cache_free(cache->cachep, pid);
		return nullptr;
	}
	pid->ub = get_beancounter(ub);

	spin_lock(&pidmap_lock);
	for (int i = ns->level; i >= 0; i--) {
		struct upid *upid = &pid->numbers[i];
		hlist_add_head_rcu(&upid->pid_chain, &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
		// A hidden namespace's processes cannot be found from outside.
		if (upid->ns->flags & PID_NS_HIDDEN) {
			while (i--)
				INIT_HLIST_NODE(&pid->numbers[i].pid_chain);
			break;
		}
	}
	spin_unlock(&pidmap_lock);
	local_irq_restore(flags);
	return pid;
}

// ---- task links -----------------------------------------------------------------

KAPI void attach_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	link_pid(&task->pids[type], type, pid);
}

KAPI void detach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid_link *link = &task->pids[type];
	struct pid *pid = link->pid;
	hlist_del_rcu(&link->node);
	link->pid = nullptr;
	for (int t = 0; t < PIDTYPE_MAX; ++t)
		if (!hlist_empty(&pid->tasks[t]))
			return;
	free_pid(pid);
}

KAPI void transfer_pid(struct task_struct *old, struct task_struct *n, enum pid_type type)
{
	n->pids[type].pid = old->pids[type].pid;
	hlist_replace_rcu(&old->pids[type].node, &n->pids[type].node);
	old->pids[type].pid = nullptr;
}

KAPI struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	struct hlist_node *first = rcu_dereference(pid->tasks[type].first);
	return first ? task_of_link(first, type) : nullptr;
}

KAPI struct task_struct *next_pid_task(struct task_struct *task, enum pid_type type)
{
	struct hlist_node *next = rcu_dereference(task->pids[type].node.next);
	return next ? task_of_link(next, type) : nullptr;
}

// Groups and sessions belong to the whole process: ask its leader.
KAPI struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	rcu_read_lock();
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	struct pid *pid = get_pid(task->pids[type].pid);
	rcu_read_unlock();
	return pid;
}

KAPI struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, type);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	return task;
}

// ---- lookups --------------------------------------------------------------------

KAPI struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	struct hlist_node *elem;
	hlist_for_each(elem, &pid_hash[pid_hashfn(nr, ns)]) {
		struct upid *upid = hlist_entry(rcu_dereference(elem), struct upid, pid_chain);
		if (upid->nr == nr && upid->ns == ns)
			return pid_of_upid(upid);
	}
	return nullptr;
}

KAPI struct pid *find_pid(int nr) { return find_pid_ns(nr, &init_pid_ns); }
KAPI struct pid *find_vpid(int nr) { return find_pid_ns(nr, current_pid_ns()); }

KAPI struct pid *find_get_pid(int nr)
{
	rcu_read_lock();
	struct pid *pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}

KAPI struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	struct pid *pid;
	do {
		pid = find_pid_ns(nr, ns);
		if (pid)
			break;
		nr = next_pidmap(ns, nr);
	} while (nr > 0);
	return pid;
}

KAPI struct task_struct *find_task_by_pid_type_ns(int type, int nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), (enum pid_type)type);
}

KAPI struct task_struct *find_task_by_pid(pid_t nr) { return find_task_by_pid_type_ns(PIDTYPE_PID, nr, &init_pid_ns); }
KAPI struct task_struct *find_task_by_vpid(pid_t nr)
{
	return find_task_by_pid_type_ns(PIDTYPE_PID, nr, current_pid_ns());
}
KAPI struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	return find_task_by_pid_type_ns(PIDTYPE_PID, nr, ns);
}

KAPI pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	if (pid && ns->level <= pid->level) {
		struct upid *upid = &pid->numbers[ns->level];
		if (upid->ns == ns)
			return upid->nr;
	}
	return 0;
}

KAPI pid_t task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns) { return pid_nr_ns(task_pid(tsk), ns); }
KAPI pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return pid_nr_ns(task_pid(tsk->group_leader), ns);
}
KAPI pid_t task_pgrp_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return pid_nr_ns(tsk->group_leader->pids[PIDTYPE_PGID].pid, ns);
}
KAPI pid_t task_session_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	return pid_nr_ns(tsk->group_leader->pids[PIDTYPE_SID].pid, ns);
}

KAPI pid_t task_pid_nr(struct task_struct *tsk) { return tsk->pid; }
KAPI pid_t task_pid_vnr(struct task_struct *tsk) { return pid_nr_ns(task_pid(tsk), current_pid_ns()); }
KAPI pid_t task_tgid_vnr(struct task_struct *tsk) { return task_tgid_nr_ns(tsk, current_pid_ns()); }
KAPI pid_t task_pgrp_vnr(struct task_struct *tsk) { return task_pgrp_nr_ns(tsk, current_pid_ns()); }
KAPI pid_t task_session_vnr(struct task_struct *tsk) { return task_session_nr_ns(tsk, current_pid_ns()); }

KAPI struct pid_namespace *task_active_pid_ns(struct task_struct *tsk)
{
	struct pid *pid = task_pid(tsk);
	return pid ? pid->numbers[pid->level].ns : &init_pid_ns;
}

KAPI pid_t pid_to_vpid(pid_t nr)
{
	struct pid *pid = find_pid(nr);
	return pid ? pid->numbers[pid->level].nr : -1;
}

KAPI int is_container_init(struct task_struct *tsk)
{
	struct pid *pid = task_pid(tsk);
	return pid && pid->numbers[pid->level].nr == 1;
}

// The caller's process leads the session and process group of pid, whose
// number the signal record keeps (tasklist_lock held for writing).
static void set_special_pid_links(struct pid *pid, pid_t nr)
{
	struct task_struct *curr = current->group_leader;
	static constexpr enum pid_type roles[] = {PIDTYPE_SID, PIDTYPE_PGID};
	for (enum pid_type type : roles) {
		if (curr->pids[type].pid == pid)
			continue;
		if (curr->pids[type].pid)
			detach_pid(curr, type);
		attach_pid(curr, type, pid);
	}
	curr->signal->session = curr->signal->pgrp = nr;
}

// For kernel threads, which may lead the boot task's session and group.
KAPI void set_special_pids(struct pid *pid)
{
	write_lock_irq(&tasklist_lock);
	set_special_pid_links(pid, pid_nr(pid));
	write_unlock_irq(&tasklist_lock);
}

// The caller's process leads the session and the process group numbered
// session (its own number when it calls this).
KAPI void __set_special_pids(pid_t session)
{
	if (struct pid *pid = find_pid(session))
		set_special_pid_links(pid, session);
}

// ---- moving a task into a deeper namespace ----------------------------------------

// Whether anyone but task uses pid as group or session: those users would
// keep an object whose numbers the task's new pid has taken over.
static bool pid_shared_as_group(struct pid *pid, struct task_struct *task)
{
	static constexpr enum pid_type roles[] = {PIDTYPE_PGID, PIDTYPE_SID};
	for (enum pid_type type : roles)
		for (struct task_struct *p = pid_task(pid, type); p; p = next_pid_task(p, type))
			if (p != task)
				return true;
	return false;
}

// The task's link of type moves to pid. A group or session left without
// users goes as free_pid would take it; the process pid goes in any case,
// its numbers and charge now the new object's: its outer records take the
// old ones' places in the hash chains (a hidden namespace's outer levels
// are not hashed), and the new innermost record is added. Under
// tasklist_lock held for writing and pidmap_lock.
static void reattach_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	struct pid_link *link = &task->pids[type];
	struct pid *old = link->pid;
	if (old)
		hlist_del_rcu(&link->node);
	link_pid(link, type, pid);
	if (type != PIDTYPE_PID) {
		if (old && hlist_empty(&old->tasks[PIDTYPE_PID]) && hlist_empty(&old->tasks[PIDTYPE_PGID]) &&
		    hlist_empty(&old->tasks[PIDTYPE_SID])) {
			unhash_pid(old);
			release_unhashed_pid(old);
		}
		return;
	}
	bool hide = pid->numbers[pid->level].ns->flags & PID_NS_HIDDEN;
	for (int i = 0; i <= old->level; i++) {
		struct hlist_node *was = &old->numbers[i].pid_chain, *now = &pid->numbers[i].pid_chain;
		if (hide || hlist_unhashed(was)) {
			hlist_del_init_rcu(was);
			INIT_HLIST_NODE(now);
		} else {
			hlist_replace_rcu(was, now);
		}
	}
	struct upid *inner = &pid->numbers[pid->level];
	hlist_add_head_rcu(&inner->pid_chain, &pid_hash[pid_hashfn(inner->nr, inner->ns)]);
	call_rcu_irqs_off(&old->rcu, delayed_put_pid);
}

// The move of pid_ns_attach_task and pid_ns_attach_init: an init takes
// number 1 in ns and becomes its reaper, any other task any free number.
static int attach_to_pid_ns(struct pid_namespace *ns, struct task_struct *task, bool init)
{
	struct pid *old = task_pid(task);
	BUG_ON(old->level + 1 != ns->level);
	int nr = init ? set_pidmap(ns, 1) : alloc_pidmap(ns);
	if (nr < 0)
		return -ENOMEM;
	struct pid_cache *cache = ns->pid_cachep;
	struct pid *pid = (struct pid *)kmem_cache_alloc(cache->cachep, GFP_KERNEL);
	if (!pid) {
		free_pidmap(ns, nr);
		return -ENOMEM;
	}
	atomic_set(&pid->count, 1);
	for (int type = 0; type < PIDTYPE_MAX; ++type)
		INIT_HLIST_HEAD(&pid->tasks[type]);
	pid->level = ns->level;
	for (int i = 0; i <= old->level; i++)
		pid->numbers[i] = old->numbers[i];
	pid->numbers[ns->level].nr = nr;
	pid->numbers[ns->level].ns = ns;

	// The old object's charge passes to the new one with its beancounter
	// reference; only what the deeper object costs more is charged here.
	struct user_beancounter *ub = old->ub;
	unsigned long more = cache->charge - pid_cache_of(old)->charge;
	unsigned long flags;
	local_irq_save(flags);
	if (ub && more && ub_kmemsize_charge_irqsoff(ub, more, UB_BARRIER)) {
		local_irq_restore(flags);
		free_pidmap(ns, nr);
		kmem_cache_free(cache->cachep, pid);
		return -ENOMEM;
	}
	local_irq_restore(flags);

	struct pid *old_tty_pgrp;
	{
		WriteIrqSaveGuard guard(&tasklist_lock);
		if (!thread_group_empty(task) || pid_shared_as_group(old, task)) {
			if (ub && more)
				ub_kmemsize_uncharge_irqsoff(ub, more);
			free_pidmap(ns, nr);
			kmem_cache_free(cache->cachep, pid);
			return -EBUSY;
		}
		get_pid_ns(ns);
		pid->ub = ub;
		spin_lock(&pidmap_lock);
		reattach_pid(task, PIDTYPE_SID, pid);
		reattach_pid(task, PIDTYPE_PGID, pid);
		reattach_pid(task, PIDTYPE_PID, pid);
		spin_unlock(&pidmap_lock);
		// The task leads a session and a group of its own in ns.
		SpinGuard siglock(&task->sighand->siglock);
		struct signal_struct *sig = task->signal;
		sig->session = sig->pgrp = pid_nr(pid);
		old_tty_pgrp = sig->tty_old_pgrp;
		sig->tty_old_pgrp = nullptr;
		if (init)
			ns->child_reaper = task;
	}
	put_pid(old_tty_pgrp);
	return 0;
}

KAPI int pid_ns_attach_task(struct pid_namespace *ns, struct task_struct *task)
{
	return attach_to_pid_ns(ns, task, false);
}

KAPI int pid_ns_attach_init(struct pid_namespace *ns, struct task_struct *task)
{
	return attach_to_pid_ns(ns, task, true);
}

// ---- namespaces -----------------------------------------------------------------

// The object cache itself is not charged: alloc_pid charges the beancounter
// what one object costs, so that a deeper namespace's bigger pid costs more.
static bool init_pid_cache_record(struct pid_cache *pcache, int nr_ids, unsigned long flags)
{
	size_t size = sizeof(struct pid) + (nr_ids - 1) * sizeof(struct upid);
	pcache->nr_ids = nr_ids;
	snprintf(pcache->name, sizeof(pcache->name), "pid_%d", nr_ids);
	pcache->charge = ALIGN(size, SMP_CACHE_BYTES);
	pcache->cachep = kmem_cache_create(pcache->name, size, 0, SLAB_HWCACHE_ALIGN | flags, nullptr);
	return pcache->cachep != nullptr;
}

static struct pid_cache *create_pid_cachep(int nr_ids)
{
	down(&pid_caches_mutex);
	struct pid_cache *pcache;
	list_for_each_entry(pcache, &pid_caches_lh, list) {
		if (pcache->nr_ids == nr_ids)
			goto out;
	}
	pcache = (struct pid_cache *)kmalloc(sizeof(*pcache), GFP_KERNEL);
	if (pcache && !init_pid_cache_record(pcache, nr_ids, 0)) {
		kfree(pcache);
		pcache = nullptr;
	}
	if (pcache)
		list_add(&pcache->list, &pid_caches_lh);
out:
	up(&pid_caches_mutex);
	return pcache;
}

KAPI struct pid_namespace *create_pid_namespace(int level)
{
	struct pid_namespace *ns = (struct pid_namespace *)kmem_cache_alloc(pid_ns_cachep, GFP_KERNEL);
	if (!ns)
		return (struct pid_namespace *)ERR_PTR(-ENOMEM);
	ns->pidmap[0].page = kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!ns->pidmap[0].page)
		goto out_free;
	ns->pid_cachep = create_pid_cachep(level + 1);
	if (!ns->pid_cachep)
		goto out_free_map;

	atomic_set(&ns->kref, 1);
	ns->last_pid = 0;
	ns->child_reaper = nullptr;
	ns->level = level;
	ns->parent = nullptr;
	ns->flags = 0;
	ns->proc_mnt = nullptr;
	set_bit(0, (unsigned long *)ns->pidmap[0].page); // number 0 is never handed out
	atomic_set(&ns->pidmap[0].nr_free, BITS_PER_PAGE - 1);
	return ns;

out_free_map:
	kfree(ns->pidmap[0].page);
out_free:
	kmem_cache_free(pid_ns_cachep, ns);
	return (struct pid_namespace *)ERR_PTR(-ENOMEM);
}

// Out of line: put_pid_ns, inline in the frees of pids, then costs its
// callers only the test of the count.
KAPI noinline void free_pid_ns(struct pid_namespace *ns)
{
	struct pid_namespace *parent = ns->parent;
	for (int i = 0; i < (int)PIDMAP_ENTRIES; i++)
		kfree(ns->pidmap[i].page);
	kmem_cache_free(pid_ns_cachep, ns);
	if (parent)
		put_pid_ns(parent);
}

KAPI struct pid_namespace *copy_pid_ns(unsigned long flags, struct pid_namespace *old_ns)
{
	BUG_ON(!old_ns);
	get_pid_ns(old_ns);
	if (!(flags & CLONE_NEWPID))
		return old_ns;

	struct pid_namespace *new_ns = (struct pid_namespace *)ERR_PTR(-EINVAL);
	if (!(flags & CLONE_THREAD)) {
		new_ns = create_pid_namespace(old_ns->level + 1);
		if (!IS_ERR(new_ns))
			new_ns->parent = get_pid_ns(old_ns);
	}
	put_pid_ns(old_ns);
	return new_ns;
}

KAPI void init_pid_ns_set_child_reaper(struct task_struct *tsk) { init_pid_ns.child_reaper = tsk; }

// ---- start-up -------------------------------------------------------------------

// 2^n chains, n the bit length of 4 x megabytes of low memory, 4 to 12.
KAPI void __init pidhash_init(void)
{
	unsigned long megabytes = max_low_pfn >> 8;
	pidhash_shift = max(4, fls((int)(megabytes * 4)));
	pidhash_shift = min(12, pidhash_shift);
	int pidhash_size = 1 << pidhash_shift;

	printk("PID hash table entries: %d (order: %d, %Zd bytes)\n", pidhash_size, pidhash_shift,
	       (size_t)pidhash_size * sizeof(struct hlist_head));

	pid_hash = (struct hlist_head *)__alloc_bootmem(pidhash_size * sizeof(*pid_hash), SMP_CACHE_BYTES, 0);
	if (!pid_hash)
		panic("Could not alloc pidhash!\n");
	for (int i = 0; i < pidhash_size; i++)
		INIT_HLIST_HEAD(&pid_hash[i]);

	// The boot task uses number 0 in every role; 0 is never hashed.
	for (int type = 0; type < PIDTYPE_MAX; type++)
		attach_pid(&init_task, (enum pid_type)type, &init_struct_pid);
}

KAPI void __init pidmap_init(void)
{
	init_pid_ns.pidmap[0].page = init_pidmap_page;
	set_bit(0, init_pidmap_page);
	atomic_dec(&init_pid_ns.pidmap[0].nr_free);

	init_pid_cache_record(&init_pid_cache, 1, SLAB_PANIC);
	pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(struct pid_namespace), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	list_add(&init_pid_cache.list, &pid_caches_lh);
	init_pid_ns.pid_cachep = &init_pid_cache;
}
