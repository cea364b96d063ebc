// Beancounters: the resource account of a user id or container. The record,
// the resource numbering, the charge strictness levels and every charge entry
// point that the memory, process, file and network code calls.
#pragma once

#include <kavix/types.h>
#include <kavix/ubstat.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/gfp.h>
#include <kavix/cpumask.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/mm_types.h>
#include <kavix/mm.h>
#include <kavix/workqueue.h>
#include <kavix/rcupdate.h>
#include <asm/atomic.h>
#include <asm/bug.h>
#include <asm/page.h>

// Charge strictness: the last argument of every charge operation.
enum ub_severity {
	UB_BARRIER = 0, // the new held value stays within the barrier and the limit
	UB_HARD = 1,    // within the limit
	UB_FORCE = 2,   // always succeeds: the use is recorded, never refused
};

#define UB_MAXVALUE 0x7fffffffUL // "no limit"
#define BC_DIR_INO_BASE 0xbc000000U
#define UB_MAGIC 0x62756275U     // "ubub"

// A task's kmemsize reserve is refilled by this much and never exceeds the ceiling.
#define UB_KMEM_QUANT 16384
#define UB_KMEM_MAXRESERVE 32767
// The file batch of a task is 1 << quant files, quant from 3 to 10.
#define UB_FILE_MINQUANT 3
#define UB_FILE_MAXQUANT 10
#define UB_FILE_INIQUANT 4

// Poison left in a released task's beancounter pointers.
#define UB_POISON_EXEC ((struct user_beancounter *)0xdeadbcbcUL)
#define UB_POISON_OWN ((struct user_beancounter *)0xdead100cUL)

struct ub_resource {
	unsigned long barrier;
	unsigned long limit;
	unsigned long held;
	unsigned long maxheld;
	unsigned long minheld;
	unsigned long failcnt;
};
static_assert(sizeof(struct ub_resource) == 24, "six 32-bit words");

struct ub_ratelimit_info {
	int burst;
	unsigned long interval; // jiffies
	int printed;
	unsigned long last;     // jiffies
};

#define UB_MSG_BURST 4
#define UB_MSG_INTERVAL 300000UL

// Per-CPU counters of one beancounter: paging events, then I/O statistics.
struct ub_percpu_struct {
	unsigned long unmap;
	unsigned long swapin;
	u64 bytes_wrote;
	u64 bytes_read;
	u64 bytes_cancelled;
	unsigned long sync;
	unsigned long sync_done;
	unsigned long fsync;
	unsigned long fsync_done;
	unsigned long fdsync;
	unsigned long fdsync_done;
	unsigned long frsync;
	unsigned long frsync_done;
	unsigned long vfs_writes;
	unsigned long vfs_reads;
	u64 wchar;
	u64 rchar;
} __aligned(64);

// I/O priority block: the per-CFQ-instance records of the beancounter.
struct ub_iopriv {
	struct list_head cfq_bc_head;
	rwlock_t cfq_bc_list_lock;
	unsigned int ioprio; // 0 to 7
};
#define UB_IOPRIO_BASE 4

struct user_beancounter {
	unsigned long magic;
	atomic_t refcount;
	struct list_head list;  // in ub_list_head, newest first
	struct hlist_node hash; // in its ub_hash chain
	// Release runs from the shared workqueue, and once unhashed the record
	// is freed after an RCU grace period; one storage serves both.
	union {
		struct work_struct release_work;
		struct rcu_head rcu;
	} release;
	spinlock_t lock; // guards parms, store and the internal counters
	unsigned int id; // uid/container id, or the sub-id below a parent
	// Numbers the beancounter's /proc/bc directory (its inode number is
	// BC_DIR_INO_BASE + dir_index): unique while the record lives, 0 for ub0.
	unsigned int dir_index;
	struct ub_ratelimit_info msg_limit;
	int oom_chosen;

	unsigned long unused_privvmpages;
	unsigned long tmpfs_respages;
	unsigned long swap_pages;
	u64 held_pages; // in 1/2^24 page

	unsigned long rmem_thres;
	unsigned long maxadvmss;
	int rmem_pressure;
	int tw_count;
	struct list_head other_wait_list;
	struct list_head tcp_wait_list;
	atomic_t orphan_count;

	struct ub_iopriv io_prio;

	struct user_beancounter *parent;
	unsigned long notify_flags;
	struct ub_resource parms[UB_RESOURCES];
	struct ub_resource store[UB_RESOURCES];

	struct ub_percpu_struct *stat_percpu; // one record per CPU slot
	u64 io_written;
	u64 io_dirtied;
	u64 io_missed;
	unsigned long io_pbs;
};

// The per-task part, struct task_beancounter, is in <kavix/sched.h>.

// The last beancounter up the parent chain (the beancounter itself at the top,
// the usual case, which takes one test and no loop).
static inline struct user_beancounter *top_beancounter(struct user_beancounter *ub)
{
	if (likely(!ub->parent))
		return ub;
	do
		ub = ub->parent;
	while (ub->parent);
	return ub;
}

KAPI struct user_beancounter ub0;
KAPI const char *const ub_rnames[UB_RESOURCES_NAMED];
KAPI struct list_head ub_list_head;
KAPI spinlock_t ub_hash_lock;
#define UB_HASH_SIZE 256
KAPI struct hlist_head ub_hash[UB_HASH_SIZE];
KAPI struct user_beancounter default_beancounter;
KAPI struct kmem_cache *ub_cachep;

#define get_ub0() (&ub0)

// The current task's execution beancounter; set_exec_ub returns the old one.
#define get_exec_ub() (current->task_bc.exec_bc)
static inline struct user_beancounter *set_exec_ub(struct user_beancounter *ub)
{
	struct user_beancounter *old = current->task_bc.exec_bc;
	current->task_bc.exec_bc = ub;
	return old;
}

// References.
static inline struct user_beancounter *get_beancounter(struct user_beancounter *ub)
{
	if (ub)
		atomic_inc(&ub->refcount);
	return ub;
}
KAPI void __put_beancounter(struct user_beancounter *ub);
static inline void put_beancounter(struct user_beancounter *ub)
{
	if (!ub)
		return;
	// A drop that leaves the count above zero needs neither the hash lock
	// nor interrupts off: only the last one goes the long way.
	int old = atomic_read(&ub->refcount);
	if (old > 1 && atomic_cmpxchg(&ub->refcount, old, old - 1) == old)
		return;
	__put_beancounter(ub);
}
// Drops n references held together (n >= 1) in one step while others stay;
// a batch that may hold the last reference goes the long way for it.
static inline void put_beancounter_batch(struct user_beancounter *ub, int n)
{
	if (!ub || n <= 0)
		return;
	int old = atomic_read(&ub->refcount);
	if (old > n && atomic_cmpxchg(&ub->refcount, old, old - n) == old)
		return;
	if (n > 1)
		atomic_sub(n - 1, &ub->refcount);
	__put_beancounter(ub);
}
KAPI void put_beancounter_safe(struct user_beancounter *ub);

KAPI struct user_beancounter *get_beancounter_byuid(unsigned int uid, int create);
KAPI struct user_beancounter *get_subbeancounter_byid(struct user_beancounter *parent, int id, int create);

// Generic charging: 0 or -ENOMEM (-EINVAL for a negative value on the chain charge).
KAPI [[nodiscard]] int charge_beancounter(struct user_beancounter *ub, int resource, unsigned long val,
					  enum ub_severity strict);
// The same for a caller that has interrupts off already (a task reserve's
// refill), which saves and restores nothing.
KAPI [[nodiscard]] int charge_beancounter_irqsoff(struct user_beancounter *ub, int resource, unsigned long val,
						  enum ub_severity strict);
KAPI [[nodiscard]] int __charge_beancounter_locked(struct user_beancounter *ub, int resource,
						   unsigned long val, enum ub_severity strict);
KAPI void __charge_beancounter_notop(struct user_beancounter *ub, int resource, unsigned long val);
KAPI void uncharge_beancounter(struct user_beancounter *ub, int resource, unsigned long val);
KAPI void __uncharge_beancounter_locked(struct user_beancounter *ub, int resource, unsigned long val);
KAPI void __uncharge_beancounter_notop(struct user_beancounter *ub, int resource, unsigned long val);
// After a direct change of held outside a charge: refresh maxheld/minheld.
KAPI void ub_adjust_maxheld(struct user_beancounter *ub, int resource);

// A new held value with its high and low marks brought along.
static inline void ub_set_held(struct ub_resource *r, unsigned long held)
{
	r->held = held;
	if (r->maxheld < held)
		r->maxheld = held;
	if (r->minheld > held)
		r->minheld = held;
}

// The locked steps inline for the batches charged on every fork and exit and
// for every socket buffer: a barrier charge that fits only moves held and its
// marks, an uncharge of no more than is held only lowers it; anything else (a
// refusal, a report) goes the exported way. A sum that wraps is not tested
// for: the exported step stores the same sum and marks and grants it the same
// way.
[[nodiscard]] static inline int ub_charge_locked(struct user_beancounter *ub, int resource, unsigned long val)
{
	struct ub_resource *r = &ub->parms[resource];
	unsigned long held = r->held + val;
	if (unlikely(held > r->barrier || held > r->limit))
		return __charge_beancounter_locked(ub, resource, val, UB_BARRIER);
	ub_set_held(r, held);
	return 0;
}

// One level of a charge: a barrier charge that fits takes the inline steps,
// anything else (another strictness, a refusal, an overflow) the exported one.
[[nodiscard]] static __always_inline int charge_level_locked(struct user_beancounter *ub, int resource,
							      unsigned long val, enum ub_severity strict)
{
	if (strict == UB_BARRIER)
		return ub_charge_locked(ub, resource, val);
	return __charge_beancounter_locked(ub, resource, val, strict);
}

static inline void ub_uncharge_locked(struct user_beancounter *ub, int resource, unsigned long val)
{
	struct ub_resource *r = &ub->parms[resource];
	if (unlikely(r->held < val)) {
		__uncharge_beancounter_locked(ub, resource, val);
		return;
	}
	r->held -= val;
}

KAPI int print_ub_uid(struct user_beancounter *ub, char *buf, int size);
KAPI int ub_ratelimit(struct ub_ratelimit_info *rl);

KAPI void init_beancounter_struct(struct user_beancounter *ub);
KAPI void init_beancounter_store(struct user_beancounter *ub);
KAPI void init_beancounter_nolimits(struct user_beancounter *ub);
KAPI void init_beancounter_syslimits(struct user_beancounter *ub);

// Kernel memory, pages, slab objects, tasks, files, locks, signals, terminals.
struct page;
struct file;
struct file_lock;
struct file_lock;
// A lock record's "numflock" unit (kernel/bc/flock.cpp): hard charges up to
// the barrier, otherwise up to the limit; the record is marked charged.
KAPI [[nodiscard]] int ub_flock_charge(struct file_lock *fl, int hard);
KAPI void ub_flock_uncharge(struct file_lock *fl);
struct sigqueue;
struct tty_struct;
struct dentry;

// The strictness a charge carries for an allocation with these flags: a
// no-fail allocation is recorded by force, the soft charge bit asks for the
// limit only, every other charge keeps under the barrier.
static inline enum ub_severity ub_gfp_strictness(gfp_t gfp)
{
	if (gfp & 0x800u) // __GFP_NOFAIL
		return UB_FORCE;
	if (gfp & 0x400000u) // __GFP_SOFT_UBC
		return UB_HARD;
	return UB_BARRIER;
}

KAPI [[nodiscard]] int ub_kmemsize_charge(struct user_beancounter *ub, unsigned long size, enum ub_severity strict);
KAPI void ub_kmemsize_uncharge(struct user_beancounter *ub, unsigned long size);

// Called by the page allocator after a block was taken: 0, or -ENOMEM and the
// caller frees the block. A __GFP_NOFAIL block is never refused.
KAPI [[nodiscard]] int ub_page_charge(struct page *page, int order, gfp_t gfp);
KAPI void ub_page_uncharge(struct page *page, int order);
// ---- I/O accounting (kernel/bc/io_acct.cpp) ----
// A dirty page of an accounting mapping carries a record of the beancounter
// that dirtied it, so that its write-back is charged there whoever does it.
// Process context only: an interrupt-context call only warns.
KAPI void ub_io_save_context(struct page *page, size_t bytes_dirty);
KAPI void ub_io_release_context(struct page *page, size_t bytes_dirty);
// Makes the page's dirtier the current execution beancounter for its
// write-back: the one to restore, or null when nothing was switched.
KAPI struct user_beancounter *bc_io_switch_context(struct page *page);
KAPI void bc_io_restore_context(struct user_beancounter *old);
KAPI void ub_init_io(struct kmem_cache *cachep);
// The page-beancounter slot's lock: owner rings and I/O records.
KAPI spinlock_t pb_lock;

// The current execution beancounter's per-CPU I/O statistics.
static inline struct ub_percpu_struct *ub_exec_stat(void)
{
	struct user_beancounter *ub = get_exec_ub();
	return ub ? &ub->stat_percpu[smp_processor_id()] : nullptr;
}
// ub_io_account_call for a call that moved bytes (a positive result).
static __always_inline void ub_io_account_bytes(struct thread_info *ti, struct task_struct *task, bool write,
						unsigned long bytes)
{
	struct user_beancounter *ub = task->task_bc.exec_bc;
	if (!ub)
		return;
	struct ub_percpu_struct *st = &ub->stat_percpu[ti->cpu];
	if (write) {
		st->vfs_writes++;
		counter_add(&st->wchar, bytes);
	} else {
		st->vfs_reads++;
		counter_add(&st->rchar, bytes);
	}
}
// A read or write call that returned ret (read and write calls and their
// vector and positional forms), for the thread whose record ti is: a caller
// that holds it already reads the task and processor from it; one that
// holds the task too passes it, not to read it again after stores through
// the task.
static __always_inline void ub_io_account_call(struct thread_info *ti, struct task_struct *task, bool write,
					       long ret)
{
	if (ret > 0)
		return ub_io_account_bytes(ti, task, write, (unsigned long)ret);
	struct user_beancounter *ub = task->task_bc.exec_bc;
	if (!ret || !ub)
		return;
	struct ub_percpu_struct *st = &ub->stat_percpu[ti->cpu];
	if (write)
		st->vfs_writes++;
	else
		st->vfs_reads++;
}
static __always_inline void ub_io_account_call(struct thread_info *ti, bool write, long ret)
{
	ub_io_account_call(ti, ti->task, write, ret);
}
static inline void ub_io_account_call(bool write, long ret) { ub_io_account_call(current_thread_info(), write, ret); }
// The statistics of the current task's top-level beancounter, where bytes
// moved to and from storage are counted.
static inline struct ub_percpu_struct *ub_top_stat(void)
{
	struct user_beancounter *ub = get_exec_ub();
	if (!ub)
		ub = current->task_bc.fork_bc;
	return ub ? &top_beancounter(ub)->stat_percpu[smp_processor_id()] : nullptr;
}
// 0, -ERANGE for a priority above 7, -ESRCH for no such beancounter.
KAPI [[nodiscard]] int bc_set_ioprio(int id, int prio);
// Called with interrupts off for objects of charged caches: 0 or -ENOMEM.
KAPI [[nodiscard]] int ub_slab_charge(struct kmem_cache *cachep, void *objp, gfp_t gfp);
KAPI void ub_slab_uncharge(struct kmem_cache *cachep, void *objp);
// The same for SLUB's own paths, which hold the object's slab and so find
// its owner slot without the address lookup; size is the cache's footprint
// of one object. A small charge of the task's own beancounter comes out of
// its reserve inline; the rest is the slow calls' (interrupts off for all).
KAPI [[nodiscard]] int ub_slab_charge_slow(struct user_beancounter **slot, struct user_beancounter *ub,
					   unsigned long size, gfp_t gfp);
KAPI void ub_slab_uncharge_slow(struct user_beancounter **slot, struct user_beancounter *ub, unsigned long size);

// The task reserve's take and return where interrupts are off already (an
// interrupt may charge the same reserve): true when the reserve served, a
// small charge of the task's own beancounter or a return that stays under
// the ceiling; the refill and the trim are the slow paths'.
static inline bool ub_kmem_reserve_take_irqsoff(struct task_beancounter *tbc, struct user_beancounter *ub,
						unsigned long size)
{
	unsigned long reserve = tbc->kmem_precharged;
	if (unlikely(ub != tbc->own_bc || size > UB_KMEM_QUANT || reserve < size))
		return false;
	tbc->kmem_precharged = reserve - size;
	return true;
}

// The reserve never exceeds its ceiling, so a return of no more than the
// ceiling cannot wrap the sum (and a size with its top bit set, to be
// reported, goes the slow way); the sum is formed in place of the reserve.
static inline bool ub_kmem_reserve_return_irqsoff(struct task_beancounter *tbc, struct user_beancounter *ub,
						  unsigned long size)
{
	unsigned long reserve = tbc->kmem_precharged + size;
	if (unlikely(ub != tbc->own_bc || size > UB_KMEM_MAXRESERVE || reserve > UB_KMEM_MAXRESERVE))
		return false;
	tbc->kmem_precharged = reserve;
	return true;
}

// A kmemsize charge and uncharge with interrupts off already, for memory
// that is neither a slab object nor a page block: the task's reserve inline,
// the beancounter's calls for what it cannot serve.
[[nodiscard]] static __always_inline int ub_kmemsize_charge_irqsoff(struct user_beancounter *ub, unsigned long size,
								   enum ub_severity strict)
{
	if (likely(ub_kmem_reserve_take_irqsoff(&current->task_bc, ub, size)))
		return 0;
	return ub_kmemsize_charge(ub, size, strict);
}

static __always_inline void ub_kmemsize_uncharge_irqsoff(struct user_beancounter *ub, unsigned long size)
{
	if (unlikely(!ub_kmem_reserve_return_irqsoff(&current->task_bc, ub, size)))
		ub_kmemsize_uncharge(ub, size);
}

// The same with interrupts on: the reserve changes by a compare-exchange
// that an interrupt charging the same reserve cannot split, instead of
// turning them off.
static inline bool ub_kmem_reserve_take(struct task_beancounter *tbc, struct user_beancounter *ub, unsigned long size)
{
	if (unlikely(ub != tbc->own_bc || size > UB_KMEM_QUANT))
		return false;
	unsigned long reserve = tbc->kmem_precharged;
	while (likely(reserve >= size)) {
		unsigned long seen = cmpxchg_local(&tbc->kmem_precharged, reserve, reserve - size);
		if (likely(seen == reserve))
			return true;
		reserve = seen;
	}
	return false;
}

static inline bool ub_kmem_reserve_return(struct task_beancounter *tbc, struct user_beancounter *ub,
					  unsigned long size)
{
	if (unlikely(ub != tbc->own_bc || size > UB_KMEM_MAXRESERVE))
		return false;
	unsigned long reserve = tbc->kmem_precharged;
	while (likely(reserve + size <= UB_KMEM_MAXRESERVE)) {
		unsigned long seen = cmpxchg_local(&tbc->kmem_precharged, reserve, reserve + size);
		if (likely(seen == reserve))
			return true;
		reserve = seen;
	}
	return false;
}

// slot_of () gives the object's owner slot. It is asked for only once the
// reserve has answered, so that the slot is not held through the check.
template <typename SlotOf>
[[nodiscard]] static inline int ub_slab_charge_owner(SlotOf slot_of, unsigned long size, gfp_t gfp)
{
	struct task_beancounter *tbc = &current->task_bc;
	struct user_beancounter *ub = tbc->exec_bc;
	if (!ub)
		return 0;
	if (unlikely(!ub_kmem_reserve_take_irqsoff(tbc, ub, size)))
		return ub_slab_charge_slow(slot_of(), ub, size, gfp);
	*slot_of() = get_beancounter(ub);
	return 0;
}

// For a slot that holds an owner, ub. The slot is cleared before the
// reference goes, so that it is not held through the drop.
static inline void ub_slab_uncharge_owner(struct user_beancounter **slot, struct user_beancounter *ub,
					  unsigned long size)
{
	if (unlikely(!ub_kmem_reserve_return_irqsoff(&current->task_bc, ub, size)))
		return ub_slab_uncharge_slow(slot, ub, size);
	*slot = nullptr;
	put_beancounter(ub);
}

// SLUB provides the object footprints and owner slots (<kavix/slab.h>).

// The charge of a block taken with __GFP_UBC and the uncharge of a block
// whose slot holds an owner: inline in the page allocator, and the bodies
// of ub_page_charge and ub_page_uncharge. A block of the task's own
// beancounter that its reserve covers takes these steps alone; a refill or
// a trim of the reserve and a charge of another beancounter are the kmemsize
// calls'.
[[nodiscard]] static __always_inline int ub_page_charge_block(struct page *page, int order, gfp_t gfp)
{
	struct task_beancounter *tbc = &current->task_bc;
	struct user_beancounter *ub = tbc->exec_bc;
	unsigned long size = PAGE_SIZE << order;
	if (ub && unlikely(!ub_kmem_reserve_take(tbc, ub, size)) &&
	    ub_kmemsize_charge(ub, size, ub_gfp_strictness(gfp)))
		return -ENOMEM;
	BUG_ON(page->bc.page_ub != nullptr);
	page->bc.page_ub = get_beancounter(ub);
	return 0;
}

static __always_inline void ub_page_uncharge_block(struct page *page, int order)
{
	struct user_beancounter *ub = page->bc.page_ub;
	unsigned long size = PAGE_SIZE << order;
	BUG_ON(ub->magic != UB_MAGIC);
	if (unlikely(!ub_kmem_reserve_return(&current->task_bc, ub, size)))
		ub_kmemsize_uncharge(ub, size);
	put_beancounter(ub);
	page->bc.page_ub = nullptr;
}

KAPI struct user_beancounter *vmalloc_ub(void *obj);
KAPI struct user_beancounter *mem_ub(void *obj);

KAPI [[nodiscard]] int ub_task_charge(struct task_struct *parent, struct task_struct *task);
KAPI void ub_task_uncharge(struct task_struct *task);
KAPI void ub_task_put(struct task_struct *task);
KAPI void ub_init_task_bc(struct task_beancounter *tbc);

KAPI [[nodiscard]] int charge_dcache(struct user_beancounter *ub, unsigned long size, enum ub_severity strict);
KAPI void uncharge_dcache(struct user_beancounter *ub, unsigned long size);

struct sigqueue;
// A queued signal costs its receiver's beancounter numsiginfo 1 and the
// record's memory; the record keeps the beancounter (referenced) until freed.
// Both are called with interrupts off.
KAPI [[nodiscard]] int ub_siginfo_charge(struct sigqueue *sq, struct user_beancounter *ub);
KAPI void ub_siginfo_uncharge(struct sigqueue *sq);

KAPI int ub_dentry_on;
KAPI int sysctl_ub_dentry_chk;
KAPI int sysctl_ub_watermark[2];
KAPI unsigned long checklowat, checkhiwat;
KAPI void ub_dentry_set_limits(unsigned long pages, unsigned long cap);
struct rw_semaphore;
KAPI struct rw_semaphore ub_dentry_alloc_sem;
KAPI void __ub_dentry_alloc_start(void);
KAPI void __ub_dentry_alloc_end(void);
KAPI int ub_dentry_init(void);
KAPI [[nodiscard]] int ub_file_charge(struct file *f);
KAPI void ub_file_uncharge(struct file *f);

// ---- /proc/user_beancounters and /proc/bc ----
// A file of every beancounter's directory in /proc/bc (show prints it for
// the beancounter in the seq_file's private word), or of /proc/bc itself
// (with its own file operations). Entries are only ever added.
struct seq_file;
struct bc_proc_entry {
	const char *name;
	union {
		int (*show)(struct seq_file *f, void *v);
		const struct file_operations *fops;
	} u;
	struct bc_proc_entry *next;
	unsigned int cookie; // from 1, in registration order
};
KAPI void bc_register_proc_entry(struct bc_proc_entry *e);
KAPI void bc_register_proc_root_entry(struct bc_proc_entry *e);
// The line formats of the files other units add.
KAPI const char *bc_proc_lu_fmt;
KAPI const char *bc_proc_lu_lfmt;
KAPI const char *bc_proc_llu_fmt;
KAPI const char *bc_proc_lu_lu_fmt;

// The statistics call's work (kernel/bc/statd.cpp): the bytes written, the
// resource count, or a negative error.
KAPI long do_ubstat(int func, unsigned long arg1, unsigned long arg2, void *buf, unsigned long size);

// Start-up.
KAPI void ub_init_early(void);
KAPI void ub_init_late(void);
KAPI void ub_init_pbc(void);

// ---- Virtual-memory pages of address spaces ---------------------------------------
// privvmpages counts the private writable mappings of an address space (not
// yet present pages in unused_privvmpages, present ones through the page
// beancounters' held_pages), lockedpages its locked mappings.
struct mm_struct;
struct vm_area_struct;
KAPI [[nodiscard]] int ub_memory_charge(struct mm_struct *mm, unsigned long size, unsigned long vm_flags,
					struct file *vm_file, int strict);

// Only private writable mappings count in privvmpages.
static inline bool ub_privvm_mapping(unsigned long vm_flags, struct file *vm_file)
{
	return (vm_flags & VM_WRITE) && !(vm_file && (vm_flags & VM_SHARED));
}

// A privvmpages charge of the top beancounter; the pages stay unused until
// faulted in. 0, or -ENOMEM when refused. IrqsOn says the caller runs with
// interrupts on (it holds mmap_sem, which sleeps): the lock then need not
// save the flags.
template <bool IrqsOn = false>
[[nodiscard]] static __always_inline int ub_privvm_charge_top(struct user_beancounter *top, unsigned long pages,
							     int strict)
{
	// The same grant under either form of the lock. It returns from
	// inside the lock and a refusal leaves its scope: each exit gets its
	// own unlock, and the grant carries no result through it.
	auto grant = [&]() __no_lock_analysis {
		if (unlikely(charge_level_locked(top, UB_PRIVVMPAGES, pages, (enum ub_severity)strict)))
			return false;
		top->unused_privvmpages += pages;
		return true;
	};
	if constexpr (IrqsOn) {
		SpinIrqGuard guard(&top->lock);
		if (likely(grant()))
			return 0;
	} else {
		SpinIrqSaveGuard guard(&top->lock);
		if (likely(grant()))
			return 0;
	}
	return -ENOMEM;
}

// ub_memory_charge's steps, inline in mmap and brk where every call takes
// them: a barrier charge of privvmpages that fits moves held and its marks
// under the top's lock, anything else (a refusal, another strictness,
// locked pages) the exported calls. IrqsOn as for ub_privvm_charge_top.
template <bool IrqsOn = false>
[[nodiscard]] static __always_inline int __ub_memory_charge(struct mm_struct *mm, unsigned long size,
							     unsigned long vm_flags, struct file *vm_file, int strict)
{
	struct user_beancounter *ub = mm->mm_ub;
	if (!ub)
		return 0;
	BUG_ON(strict > UB_HARD);
	unsigned long pages = size >> PAGE_SHIFT;
	if ((vm_flags & VM_LOCKED) && charge_beancounter(ub, UB_LOCKEDPAGES, pages, (enum ub_severity)strict))
		return -ENOMEM;
	if (ub_privvm_mapping(vm_flags, vm_file) && ub_privvm_charge_top<IrqsOn>(top_beancounter(ub), pages, strict)) {
		if (vm_flags & VM_LOCKED)
			uncharge_beancounter(ub, UB_LOCKEDPAGES, pages);
		return -ENOMEM;
	}
	return 0;
}
KAPI void ub_memory_uncharge(struct mm_struct *mm, unsigned long size, unsigned long vm_flags, struct file *vm_file);
// 0 nothing to do, 1 charged, 2 uncharge after success, -1 refused.
KAPI [[nodiscard]] int ub_protected_charge(struct mm_struct *mm, unsigned long pages, unsigned long newflags,
					   struct vm_area_struct *vma);
KAPI unsigned long pages_in_vma_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
KAPI void ub_unused_privvm_sub(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long pages);
KAPI void ub_unused_privvm_add(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long pages);
KAPI void __ub_unused_privvm_dec(struct mm_struct *mm, long pages);
KAPI [[nodiscard]] int ub_locked_charge(struct mm_struct *mm, unsigned long size);
KAPI void ub_locked_uncharge(struct mm_struct *mm, unsigned long size);
KAPI void ub_update_resources_locked(struct user_beancounter *ub);
// Shared-memory files: shmpages for the indices a file has set up, the
// resident pages of tmpfs (in physpages), and memory-locked files.
struct shmem_inode_info;
KAPI [[nodiscard]] int ub_shmpages_charge(struct shmem_inode_info *info, unsigned long pages);
KAPI void ub_shmpages_uncharge(struct shmem_inode_info *info, unsigned long pages);
KAPI void ub_tmpfs_respages_inc(struct shmem_inode_info *info);
KAPI void ub_tmpfs_respages_sub(struct shmem_inode_info *info, unsigned long pages);
// Swap slots: their owners in the area's table, counted in swap_pages.
struct swap_info_struct;
KAPI void ub_swapentry_inc(struct swap_info_struct *si, unsigned long offset, struct user_beancounter *ub);
KAPI void ub_swapentry_dec(struct swap_info_struct *si, unsigned long offset);
KAPI [[nodiscard]] int ub_swap_init(struct swap_info_struct *si, unsigned long pages);
KAPI void ub_swap_fini(struct swap_info_struct *si);
KAPI [[nodiscard]] int ub_lockedshm_charge(struct shmem_inode_info *info, unsigned long size);
KAPI void ub_lockedshm_uncharge(struct shmem_inode_info *info, unsigned long size);
struct virtinfo_block;
KAPI int vmguar_enough_memory(struct virtinfo_block *self, unsigned long event, void *arg, int old_ret);
// Its answer to the enough-memory event for the current address space mm,
// inline where every map asks (mmap.cpp answers the block in place): an
// address space within the vmguarpages guarantee is granted memory without
// the overcommit check. top is the address space's top beancounter, null
// for one without a beancounter: the form for a caller that has it already.
static inline int ub_vmguar_answer_top(const struct user_beancounter *top, int old_ret)
{
	if (!top)
		return 0;
	if (top->parms[UB_PRIVVMPAGES].held > top->parms[UB_VMGUARPAGES].barrier)
		return old_ret;
	return 1; // VIRTNOTIFY_CHANGE
}

// The same for an mm known to be there (a task's own).
static inline int ub_vmguar_answer_mm(const struct mm_struct *mm, int old_ret)
{
	return ub_vmguar_answer_top(mm->mm_ub ? top_beancounter(mm->mm_ub) : nullptr, old_ret);
}

static inline int ub_vmguar_answer(struct mm_struct *mm, int old_ret)
{
	return mm ? ub_vmguar_answer_mm(mm, old_ret) : 0;
}

// ---- Page beancounters -------------------------------------------------------------
// The owners of a mapped user page: one record per beancounter that maps it,
// in a ring, each charged a power-of-two share so that the shares of a page
// add up to exactly one page (PB_PAGE units).
#define PB_MAGIC 0x62700001UL
#define PB_SHIFT_UNIT 24
#define PB_PAGE (1ULL << PB_SHIFT_UNIT)
struct page_beancounter {
	unsigned long magic;
	struct page *page;
	struct user_beancounter *bc;
	struct page_beancounter *next_hash; // hash chain; also links a preallocated chain
	unsigned long refcnt_shift;       // low 24 bits mappings, top 8 bits the share's shift
	struct list_head page_list;       // the ring of the page's owners
};

// privvmpages.held recomputed from its parts, under the top's lock.
static inline void ub_update_privvm_locked(struct user_beancounter *ub)
{
	ub_set_held(&ub->parms[UB_PRIVVMPAGES], (unsigned long)(ub->held_pages >> PB_SHIFT_UNIT) +
							  ub->unused_privvmpages + ub->parms[UB_SHMPAGES].held);
}
// Lowers unused_privvmpages under the lock, saying so and stopping at 0
// when asked for more, and recomputes the derived resources.
KAPI void ub_unused_privvm_dec_locked(struct user_beancounter *ub, unsigned long pages);

// ub_memory_uncharge's steps, inline where munmap frees an area: an area's
// pages never made present leave unused_privvmpages, and only privvmpages
// follows (physpages and oomguarpages never counted them).
static __always_inline void __ub_memory_uncharge(struct mm_struct *mm, unsigned long size, unsigned long vm_flags,
						 struct file *vm_file)
{
	struct user_beancounter *ub = mm->mm_ub;
	if (!ub)
		return;
	unsigned long pages = size >> PAGE_SHIFT;
	if (vm_flags & VM_LOCKED)
		uncharge_beancounter(ub, UB_LOCKEDPAGES, pages);
	if (ub_privvm_mapping(vm_flags, vm_file)) {
		struct user_beancounter *top = top_beancounter(ub);
		SpinIrqSaveGuard guard(&top->lock);
		if (unlikely(top->unused_privvmpages < pages)) {
			ub_unused_privvm_dec_locked(top, pages);
			return;
		}
		top->unused_privvmpages -= pages;
		ub_update_privvm_locked(top);
	}
}

// A fork into an address space of the same beancounter preallocates nothing.
#define PBC_COPY_SAME ((struct page_beancounter *)1)
KAPI [[nodiscard]] int pb_alloc(struct page_beancounter **pbc);
KAPI void pb_free(struct page_beancounter **pbc);
KAPI [[nodiscard]] int pb_alloc_list(struct page_beancounter **pbc, int num);
KAPI [[nodiscard]] int pb_alloc_all(struct page_beancounter **pbc);
KAPI void pb_free_list(struct page_beancounter **pbc);
KAPI void pb_add_ref(struct page *page, struct mm_struct *mm, struct page_beancounter **pbc);
KAPI void pb_dup_ref(struct page *page, struct mm_struct *mm, struct page_beancounter **pbc);
KAPI void pb_remove_ref(struct page *page, struct mm_struct *mm);
KAPI struct user_beancounter *pb_grab_page_ub(struct page *page);
// The slot of a dirty page with an I/O record (page_pblist follows it).
struct io_record {
	struct page *page;
	struct user_beancounter *bc;       // the dirtier, referenced
	struct page_beancounter *pblist;   // the ring head it displaced
};
KAPI struct page_beancounter **page_pblist(struct page *page);
KAPI void inc_held_pages(struct user_beancounter *ub, long long value);
KAPI void dec_held_pages(struct user_beancounter *ub, long long value);

// A pseudo-terminal master counts against numpty while it is open: 0 or
// -ENOMEM. Only masters whose record is charged memory are counted.
struct tty_struct;
KAPI [[nodiscard]] int ub_pty_charge(struct tty_struct *tty);
KAPI void ub_pty_uncharge(struct tty_struct *tty);

// ---- Sockets and their buffers ----
// A socket is charged to its creator's beancounter: numtcpsock or
// numothersock for itself, tcpsndbuf, tcprcvbuf, othersockbuf and
// dgramrcvbuf for its buffers (kernel/bc/net.cpp). It holds a send
// reservation so that most buffers are charged without the beancounter's
// lock, and a socket refused send space above the barrier waits on its
// beancounter's list until space comes back.
struct sock;
struct sk_buff;

// The socket's accounting record (its sk_ub_charge); changed under the
// lock of the top beancounter.
struct sock_beancounter {
	struct user_beancounter *bc; // referenced; null: the socket is not accounted
	unsigned long send_reserve;  // send bytes charged and not yet in buffers
	unsigned long recv_pool;     // tcprcvbuf bytes charged ahead for received buffers
	unsigned long wait_size;     // the reservation it waits for
	unsigned long over_barrier;  // bytes it charged to its send resource above the barrier
	struct list_head wait_link;  // in the top beancounter's tcp_wait_list or other_wait_list
};

// Charge modes of a received TCP buffer.
enum {
	UB_RECV_HARD = 0, // refused above the barrier
	UB_RECV_SOFT = 1, // above the barrier only within the limit and the socket's share
	UB_RECV_FORCE = 2,
};

// The othersockbuf charge of a 1792-byte buffer: what a socket may keep
// reserved, and what poll asks for before it reports room to write.
#define SOCK_MIN_UBCSPACE_CH 2236

KAPI unsigned long skb_charge_fullsize(struct sk_buff *skb);
KAPI [[nodiscard]] int ub_sock_charge(struct sock *sk, int family, int type);
KAPI [[nodiscard]] int ub_other_sock_charge(struct sock *sk);
KAPI void ub_sock_uncharge(struct sock *sk);
KAPI void ub_skb_set_charge(struct sk_buff *skb, struct sock *sk, unsigned long size, int resource);
KAPI void ub_skb_uncharge(struct sk_buff *skb);
KAPI [[nodiscard]] int ub_sock_make_wreserv(struct sock *sk, int resource, unsigned long size);
KAPI [[nodiscard]] int ub_sock_get_wreserv(struct sock *sk, int resource, unsigned long size);
KAPI void ub_sock_ret_wreserv(struct sock *sk, int resource, unsigned long size, unsigned long keep);
KAPI [[nodiscard]] int ub_sock_getwres_other(struct sock *sk, unsigned long size);
KAPI void ub_sock_retwres_other(struct sock *sk, unsigned long size, unsigned long keep);
// 0 when the reservation could be made after all (and the caller's sleep
// is cancelled); else the socket waits on its beancounter's list.
KAPI int ub_sock_snd_queue_add(struct sock *sk, int resource, unsigned long size);
KAPI void ub_sock_sndqueuedel(struct sock *sk);
KAPI long ub_sock_wait_for_space(struct sock *sk, long timeout, unsigned long size);
KAPI [[nodiscard]] int ub_sockrcvbuf_charge(struct sock *sk, struct sk_buff *skb);
KAPI [[nodiscard]] int ub_nlrcvbuf_charge(struct sk_buff *skb, struct sock *sk);
KAPI [[nodiscard]] int ub_sock_tcp_chargerecv(struct sock *sk, struct sk_buff *skb, int mode);
// The state of the top beancounter's TCP receive memory: well below its
// barrier, near it, or above it (UB_RMEM_EXPAND without a beancounter).
enum {
	UB_RMEM_EXPAND = 0,
	UB_RMEM_KEEP = 1,
	UB_RMEM_SHRINK = 2,
};
KAPI int ub_tcp_rmem_state(struct sock *sk);
// A receive window may grow: expanding, or keeping while the socket's
// receive buffer is within the beancounter's threshold.
KAPI bool ub_tcp_rmem_allows_expand(struct sock *sk);
KAPI [[nodiscard]] int ub_sock_tcp_chargesend(struct sock *sk, struct sk_buff *skb, enum ub_severity strict);
KAPI void ub_sock_tcp_unchargesend(struct sock *sk, unsigned long size);
KAPI [[nodiscard]] int ub_sock_tcp_chargepage(struct sock *sk);
KAPI void ub_sock_tcp_detachpage(struct sock *sk);
KAPI int __ub_too_many_orphans(struct sock *sk, int count);
// The fallback size of a stream send buffer, and the smallest reservation
// a socket shrinks its chunks to fit.
#define SOCK_MIN_UBCSPACE 1792
