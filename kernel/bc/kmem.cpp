// Kernel-memory charges: kmemsize with the per-task reserve, charged slab
// objects and page blocks, tasks (numproc and their file batch), dentry
// memory, the bracket around dentry allocation and the dentry watermarks.
// The file, lock, signal, terminal and dentry-record entry points join them
// when those records exist.
#include <kavix/fs.h>
#include <kavix/beancounter.h>
#include <kavix/signal.h>
#include <kavix/mm_types.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/rwsem.h>
#include <kavix/sched.h>
#include <kavix/highmem.h>
#include <kavix/slab.h>
#include <kavix/sysctl.h>
#include <asm/atomic.h>
#include <asm/bug.h>
#include <asm/page.h>

// The file object's footprint; before the file cache exists the batch
// charges numfile alone.
static unsigned long file_objuse(void)
{
	if (filp_cachep)
		return kmem_cache_objuse(filp_cachep);
	return 0;
}

// ---- kmemsize --------------------------------------------------------------

// An interrupt may charge the same reserve: its refill and its trim run with
// interrupts off, its plain takes and returns change it in one instruction.
// The slab allocator calls with interrupts off already and pays nothing.
enum class Irqs { save, off };

template <Irqs irqs> class ReserveGuard {
public:
	__always_inline ReserveGuard()
	{
		if constexpr (irqs == Irqs::save)
			flags_ = __raw_local_irq_save();
	}
	__always_inline ~ReserveGuard()
	{
		if constexpr (irqs == Irqs::save)
			raw_local_irq_restore(flags_);
	}
	ReserveGuard(const ReserveGuard &) = delete;
	ReserveGuard &operator=(const ReserveGuard &) = delete;

private:
	unsigned long flags_ = 0;
};

// A refill and a trim of the reserve charge one resource of one beancounter;
// a top-level one (the usual case) takes its lock without the chain walk.
// Interrupts are off.
static __always_inline int charge_kmem_quantum(struct user_beancounter *ub)
{
	if (unlikely(ub->parent))
		return charge_beancounter_irqsoff(ub, UB_KMEMSIZE, UB_KMEM_QUANT, UB_BARRIER);
	SpinGuard guard(&ub->lock);
	return ub_charge_locked(ub, UB_KMEMSIZE, UB_KMEM_QUANT);
}

// A charge the reserve cannot cover: refill it by a quantum when the charge
// is the task's own and small, else (or when the refill is refused) charge
// the beancounter chain directly.
template <Irqs irqs>
static noinline int kmemsize_charge_slow(struct user_beancounter *ub, unsigned long size, enum ub_severity strict)
{
	struct task_beancounter *tbc = &current->task_bc;

	if (ub == tbc->own_bc && size <= UB_KMEM_QUANT) {
		ReserveGuard<irqs> guard;
		// An interrupt may have refilled it meanwhile.
		if (tbc->kmem_precharged >= size) {
			tbc->kmem_precharged -= size;
			return 0;
		}
		if (charge_kmem_quantum(ub) == 0) {
			tbc->kmem_precharged += UB_KMEM_QUANT - size;
			return 0;
		}
	}
	return charge_beancounter(ub, UB_KMEMSIZE, size, strict);
}

// The charge and uncharge proper: a small charge to the task's own
// beancounter comes out of the reserve it holds in advance and goes back into
// it, through the helpers SLUB (interrupts off) and the page allocator
// (interrupts on) inline too. True when the reserve covered the charge.
template <Irqs irqs>
static __always_inline bool kmemsize_reserve_take(struct user_beancounter *ub, unsigned long size)
{
	struct task_beancounter *tbc = &current->task_bc;

	if constexpr (irqs == Irqs::off)
		return ub_kmem_reserve_take_irqsoff(tbc, ub, size);
	return ub_kmem_reserve_take(tbc, ub, size);
}

template <Irqs irqs = Irqs::save>
static __always_inline int kmemsize_charge(struct user_beancounter *ub, unsigned long size, enum ub_severity strict)
{
	if (kmemsize_reserve_take<irqs>(ub, size))
		return 0;
	return kmemsize_charge_slow<irqs>(ub, size, strict);
}

// The same for a charge whose strictness comes from allocation flags,
// worked out only when the reserve cannot serve it.
template <Irqs irqs = Irqs::save>
static __always_inline int kmemsize_charge_gfp(struct user_beancounter *ub, unsigned long size, gfp_t gfp)
{
	if (kmemsize_reserve_take<irqs>(ub, size))
		return 0;
	return kmemsize_charge_slow<irqs>(ub, size, ub_gfp_strictness(gfp));
}

static noinline __cold void report_bad_uncharge(unsigned long size)
{
	printk("ub_kmemsize_uncharge: size %lu\n", size);
	dump_stack();
}

// A return that takes the reserve over its ceiling: it keeps a quantum and
// the rest goes back to the beancounter.
template <Irqs irqs>
static noinline void kmemsize_uncharge_excess(struct user_beancounter *ub, unsigned long size)
{
	struct task_beancounter *tbc = &current->task_bc;
	unsigned long excess = 0;
	{
		ReserveGuard<irqs> guard;
		unsigned long reserve = tbc->kmem_precharged + size;
		if (reserve > UB_KMEM_MAXRESERVE) {
			excess = reserve - UB_KMEM_QUANT;
			reserve = UB_KMEM_QUANT;
		}
		tbc->kmem_precharged = reserve;
		if (excess && likely(!ub->parent)) {
			SpinGuard lock(&ub->lock);
			ub_uncharge_locked(ub, UB_KMEMSIZE, excess);
			return;
		}
	}
	if (excess)
		uncharge_beancounter(ub, UB_KMEMSIZE, excess);
}

template <Irqs irqs = Irqs::save>
static __always_inline void kmemsize_uncharge(struct user_beancounter *ub, unsigned long size)
{
	struct task_beancounter *tbc = &current->task_bc;

	if (unlikely((long)size < 0))
		report_bad_uncharge(size);
	if (unlikely(ub != tbc->own_bc)) {
		uncharge_beancounter(ub, UB_KMEMSIZE, size);
		return;
	}
	bool kept;
	if constexpr (irqs == Irqs::off)
		kept = ub_kmem_reserve_return_irqsoff(tbc, ub, size);
	else
		kept = ub_kmem_reserve_return(tbc, ub, size);
	if (unlikely(!kept))
		kmemsize_uncharge_excess<irqs>(ub, size);
}

KAPI int ub_kmemsize_charge(struct user_beancounter *ub, unsigned long size, enum ub_severity strict)
{
	return kmemsize_charge(ub, size, strict);
}

KAPI void ub_kmemsize_uncharge(struct user_beancounter *ub, unsigned long size) { kmemsize_uncharge(ub, size); }

// ---- slab objects ----------------------------------------------------------

// What SLUB's inline charge leaves (interrupts off): a charge the reserve
// could not serve, a return that is not the task's own or goes over the
// ceiling. The caller's execution beancounter cannot go while the caller
// runs: the object's reference is taken once the charge has held.
KAPI int ub_slab_charge_slow(struct user_beancounter **slot, struct user_beancounter *ub, unsigned long size,
			    gfp_t gfp)
{
	if (kmemsize_charge_gfp<Irqs::off>(ub, size, gfp))
		return -ENOMEM;
	*slot = get_beancounter(ub);
	return 0;
}

KAPI void ub_slab_uncharge_slow(struct user_beancounter **slot, struct user_beancounter *ub, unsigned long size)
{
	kmemsize_uncharge<Irqs::off>(ub, size);
	put_beancounter(ub);
	*slot = nullptr;
}

KAPI int ub_slab_charge(struct kmem_cache *cachep, void *objp, gfp_t gfp)
{
	struct user_beancounter **slot = ub_slab_ptr(cachep, objp);
	return ub_slab_charge_owner([slot] { return slot; }, kmem_cache_objuse(cachep), gfp);
}

KAPI void ub_slab_uncharge(struct kmem_cache *cachep, void *objp)
{
	struct user_beancounter **slot = ub_slab_ptr(cachep, objp);
	if (*slot)
		ub_slab_uncharge_owner(slot, *slot, kmem_cache_objuse(cachep));
}

// ---- page blocks -----------------------------------------------------------

// A __GFP_NOFAIL block is charged by force: the allocator would otherwise
// hand the caller the null it promised never to return.
KAPI int ub_page_charge(struct page *page, int order, gfp_t gfp)
{
	if (!(gfp & __GFP_UBC))
		return 0;
	return ub_page_charge_block(page, order, gfp);
}

KAPI void ub_page_uncharge(struct page *page, int order)
{
	if (page->bc.page_ub)
		ub_page_uncharge_block(page, order);
}

// ---- tasks -----------------------------------------------------------------

// The state of a task's file batch, worked on in registers by the pre-charge
// and written back by its caller once.
struct file_batch {
	int quant, count, precharged;
};
static constexpr struct file_batch fresh_file_batch = {UB_FILE_INIQUANT, 0, 0};

static inline void store_file_batch(struct task_beancounter *tbc, const struct file_batch &b)
{
	tbc->file_quant = b.quant;
	tbc->file_count = b.count;
	tbc->file_precharged = b.precharged;
}

// The reserves a task starts with, its file batch's after the others.
static inline void init_task_reserves(struct task_beancounter *tbc, const struct file_batch &files)
{
	store_file_batch(tbc, files);
	tbc->kmem_precharged = 0;
	tbc->dentry_alloc = 0;
}

KAPI void ub_init_task_bc(struct task_beancounter *tbc) { init_task_reserves(tbc, fresh_file_batch); }

// Charges a batch of files to the locked top beancounter so that the task's
// next opens need no lock. Returns the files charged (0 when none) and the
// memory they stand for in *kmem; the caller adds the batch's references to
// the task's own beancounter (one per file) and stores the batch state.
static __always_inline int ub_file_precharge(struct file_batch *b, struct user_beancounter *top, unsigned long *kmem)
{
	int quant = b->quant, count = b->count;
	int n = 1 << quant;
	unsigned long objuse = file_objuse();

	*kmem = 0;
	if (top->parms[UB_NUMPROC].held > (top->parms[UB_NUMFILE].barrier >> quant))
		goto fail;
	if (ub_charge_locked(top, UB_NUMFILE, n))
		goto fail;
	if (ub_charge_locked(top, UB_KMEMSIZE, objuse * n)) {
		ub_uncharge_locked(top, UB_NUMFILE, n);
		goto fail;
	}

	if (quant < UB_FILE_MAXQUANT && count + 1 >= quant) {
		count = 0;
		quant++;
	} else {
		count++;
	}
	b->precharged += n;
	b->count = count;
	b->quant = quant;
	*kmem = objuse * n;
	return n;

fail:
	b->quant = quant > UB_FILE_MINQUANT ? quant - 1 : quant;
	b->count = 0;
	return 0;
}

KAPI int ub_task_charge(struct task_struct *parent, struct task_struct *task)
{
	struct task_beancounter *ptbc = &parent->task_bc;
	struct task_beancounter *tbc = &task->task_bc;
	struct user_beancounter *ub = ptbc->fork_bc;
	struct user_beancounter *top = top_beancounter(ub);
	unsigned long flags, kmem;
	int files;

	tbc->own_bc = tbc->exec_bc = ub;
	spin_lock_irqsave(&top->lock, flags);
	if (ub_charge_locked(top, UB_NUMPROC, 1)) {
		spin_unlock_irqrestore(&top->lock, flags);
		tbc->exec_bc = tbc->own_bc = nullptr;
		return -ENOMEM;
	}
	// The child's reserves start fresh; the batch works from the fresh
	// values and the fields are written once, after it.
	struct file_batch batch = fresh_file_batch;
	files = ub_file_precharge(&batch, top, &kmem);
	spin_unlock_irqrestore(&top->lock, flags);
	init_task_reserves(tbc, batch);
	// The parent's fork_bc keeps ub alive meanwhile, so the child's
	// references (own, exec, fork and one per pre-charged file) can come
	// after the charge, in one step.
	atomic_add(3 + files, &ub->refcount);

	if (ub->parent) {
		__charge_beancounter_notop(ub, UB_NUMPROC, 1);
		if (files) {
			__charge_beancounter_notop(ub, UB_NUMFILE, files);
			__charge_beancounter_notop(ub, UB_KMEMSIZE, kmem);
		}
	}

	// What the child inherits and what it starts afresh.
	tbc->pgfault_flag = 0;
	tbc->pgfault_handle = nullptr;
	tbc->pgfault_allot = ptbc->pgfault_allot;
	ptbc->pgfault_allot = nullptr;
	tbc->oom_generation = ptbc->oom_generation;
	for (unsigned long &w : tbc->spare)
		w = 0;
	tbc->fault_allot = 0;

	tbc->fork_bc = ub;
	return 0;
}

KAPI void ub_task_uncharge(struct task_struct *task)
{
	struct task_beancounter *tbc = &task->task_bc;
	struct user_beancounter *ub = tbc->own_bc;
	struct user_beancounter *top = top_beancounter(ub);
	unsigned long flags;
	int files;
	unsigned long kmem = 0;

	spin_lock_irqsave(&top->lock, flags);
	ub_uncharge_locked(top, UB_NUMPROC, 1);
	files = tbc->file_precharged;
	if (files) {
		kmem = files * file_objuse();
		ub_uncharge_locked(top, UB_NUMFILE, files);
		ub_uncharge_locked(top, UB_KMEMSIZE, kmem);
	}
	tbc->file_precharged = 0;
	spin_unlock_irqrestore(&top->lock, flags);

	if (ub->parent) {
		__uncharge_beancounter_notop(ub, UB_NUMPROC, 1);
		if (files) {
			__uncharge_beancounter_notop(ub, UB_NUMFILE, files);
			__uncharge_beancounter_notop(ub, UB_KMEMSIZE, kmem);
		}
	}
	// The pre-charged files' references go in one step.
	put_beancounter_batch(ub, files);
}

KAPI void ub_task_put(struct task_struct *task)
{
	struct task_beancounter *tbc = &task->task_bc;
	struct user_beancounter *ub = tbc->own_bc;
	struct user_beancounter *top = top_beancounter(ub);
	unsigned long flags, kmem;

	spin_lock_irqsave(&top->lock, flags);
	kmem = tbc->kmem_precharged;
	tbc->kmem_precharged = 0;
	if (kmem)
		ub_uncharge_locked(top, UB_KMEMSIZE, kmem);
	spin_unlock_irqrestore(&top->lock, flags);
	if (kmem && ub->parent)
		__uncharge_beancounter_notop(ub, UB_KMEMSIZE, kmem);

	// Usually all three are the same beancounter: one drop for them.
	if (tbc->exec_bc == ub && tbc->fork_bc == ub) {
		put_beancounter_batch(ub, 3);
	} else {
		put_beancounter(tbc->exec_bc);
		put_beancounter(ub);
		put_beancounter(tbc->fork_bc);
	}
	tbc->exec_bc = UB_POISON_EXEC;
	tbc->own_bc = UB_POISON_OWN;
}

// ---- dentry memory ---------------------------------------------------------

int ub_dentry_on = 1;
int sysctl_ub_dentry_chk = 10;
int sysctl_ub_watermark[2] = {0, 100};
unsigned long checklowat = 0;
unsigned long checkhiwat = 4294967295UL;

// Each level holds both charges (kmemsize and one other resource) or
// neither: a failing level undoes its own kmemsize and every level below it.
// Guard is the level lock's guard: SpinGuard where the caller already runs
// with interrupts off.
template <typename Guard = SpinIrqSaveGuard>
static __always_inline int __charge_kmem_and(struct user_beancounter *ub, unsigned long size, int resource,
					     unsigned long val, enum ub_severity strict)
{
	struct user_beancounter *p;

	for (p = ub; p; p = p->parent) {
		Guard guard(&p->lock);
		if (charge_level_locked(p, UB_KMEMSIZE, size, strict))
			break;
		if (charge_level_locked(p, resource, val, strict)) {
			ub_uncharge_locked(p, UB_KMEMSIZE, size);
			break;
		}
	}
	if (!p)
		return 0;

	for (struct user_beancounter *q = ub; q != p; q = q->parent) {
		Guard guard(&q->lock);
		__uncharge_beancounter_locked(q, resource, val);
		__uncharge_beancounter_locked(q, UB_KMEMSIZE, size);
	}
	return -ENOMEM;
}

template <typename Guard = SpinIrqSaveGuard>
static __always_inline void __uncharge_kmem_and(struct user_beancounter *ub, unsigned long size, int resource,
						unsigned long val)
{
	for (struct user_beancounter *p = ub; p; p = p->parent) {
		Guard guard(&p->lock);
		ub_uncharge_locked(p, resource, val);
		ub_uncharge_locked(p, UB_KMEMSIZE, size);
	}
}

// The dentry charges take these out of line; a queued signal's, on the
// path of every kill, has its resource and strictness folded in.
static int charge_kmem_and(struct user_beancounter *ub, unsigned long size, int resource, unsigned long val,
			   enum ub_severity strict)
{
	return __charge_kmem_and(ub, size, resource, val, strict);
}

static void uncharge_kmem_and(struct user_beancounter *ub, unsigned long size, int resource, unsigned long val)
{
	__uncharge_kmem_and(ub, size, resource, val);
}

KAPI int charge_dcache(struct user_beancounter *ub, unsigned long size, enum ub_severity strict)
{
	return charge_kmem_and(ub, size, UB_DCACHESIZE, size, strict);
}

KAPI void uncharge_dcache(struct user_beancounter *ub, unsigned long size)
{
	uncharge_kmem_and(ub, size, UB_DCACHESIZE, size);
}

// ---- queued signals ----------------------------------------------------------

// Both run with interrupts off: a kill charges under the receiver's siglock,
// so the level locks need no flag save of their own.

KAPI int ub_siginfo_charge(struct sigqueue *sq, struct user_beancounter *ub)
{
	sq->sig_ub = nullptr;
	if (!ub)
		return 0;
	if (__charge_kmem_and<SpinGuard>(ub, kmem_obj_objuse(sq), UB_NUMSIGINFO, 1, UB_BARRIER))
		return -ENOMEM;
	sq->sig_ub = get_beancounter(ub);
	return 0;
}

KAPI void ub_siginfo_uncharge(struct sigqueue *sq)
{
	struct user_beancounter *ub = sq->sig_ub;
	if (!ub)
		return;
	sq->sig_ub = nullptr;
	__uncharge_kmem_and<SpinGuard>(ub, kmem_obj_objuse(sq), UB_NUMSIGINFO, 1);
	put_beancounter(ub);
}

KAPI void ub_dentry_set_limits(unsigned long pages, unsigned long cap)
{
	unsigned long k = pages >> 10;

	checklowat = (unsigned long)sysctl_ub_watermark[0] * k;
	checkhiwat = (unsigned long)sysctl_ub_watermark[1] * k;
	if (checkhiwat > cap) {
		checkhiwat = cap;
		checklowat = sysctl_ub_watermark[1] ? cap / sysctl_ub_watermark[1] * sysctl_ub_watermark[0] : 0;
	}
}

// Dentry allocations run under the read side; changing the watermarks takes
// the write side.
DECLARE_RWSEM(ub_dentry_alloc_sem);

KAPI void __ub_dentry_alloc_start(void)
{
	down_read(&ub_dentry_alloc_sem);
	current->task_bc.dentry_alloc = 1;
}

KAPI void __ub_dentry_alloc_end(void)
{
	current->task_bc.dentry_alloc = 0;
	up_read(&ub_dentry_alloc_sem);
}

#define UB_DENTRY_BOOT_CAP 0x18000UL

static unsigned long lowmem_pages(void) { return totalram_pages - totalhigh_pages; }

// A new pair of watermarks takes effect at once, no longer capped as at
// start-up.
static int ub_dentry_watermark_handler(struct ctl_table *table, int write, struct file *filp, void *buffer,
				       size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(table, write, filp, buffer, lenp, ppos);
	if (write && !ret) {
		down_write(&ub_dentry_alloc_sem);
		ub_dentry_set_limits(lowmem_pages(), 4294967295UL);
		up_write(&ub_dentry_alloc_sem);
	}
	return ret;
}

static struct ctl_table ub_dentry_table[] = {
	{0, "dentry_check", &sysctl_ub_dentry_chk, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{0, "dentry_watermark", sysctl_ub_watermark, sizeof(sysctl_ub_watermark), 0644, nullptr, nullptr,
	 ub_dentry_watermark_handler},
	{},
};

static struct ctl_table ub_sysctl_root[] = {
	{0, "ubc", nullptr, 0, 0555, ub_dentry_table},
	{},
};

KAPI int __init ub_dentry_init(void)
{
	down_write(&ub_dentry_alloc_sem);
	ub_dentry_set_limits(lowmem_pages(), UB_DENTRY_BOOT_CAP);
	up_write(&ub_dentry_alloc_sem);
	return register_sysctl_table(ub_sysctl_root) ? 0 : -ENOMEM;
}
__initcall(ub_dentry_init);

// ---- files -------------------------------------------------------------------

// Charges one file and its memory to ub's whole chain, strictness barrier.
static int charge_one_file(struct user_beancounter *ub)
{
	struct user_beancounter *top = top_beancounter(ub);
	unsigned long objuse = file_objuse();
	{
		SpinIrqSaveGuard g(&top->lock);
		if (__charge_beancounter_locked(top, UB_NUMFILE, 1, UB_BARRIER))
			return -ENOMEM;
		if (__charge_beancounter_locked(top, UB_KMEMSIZE, objuse, UB_BARRIER)) {
			__uncharge_beancounter_locked(top, UB_NUMFILE, 1);
			return -ENOMEM;
		}
	}
	if (ub->parent) {
		__charge_beancounter_notop(ub, UB_NUMFILE, 1);
		__charge_beancounter_notop(ub, UB_KMEMSIZE, objuse);
	}
	return 0;
}

static void uncharge_files(struct user_beancounter *ub, unsigned long n)
{
	unsigned long kmem = n * file_objuse();
	uncharge_beancounter(ub, UB_NUMFILE, n);
	uncharge_beancounter(ub, UB_KMEMSIZE, kmem);
}

KAPI int ub_file_charge(struct file *f)
{
	struct task_beancounter *tbc = &current->task_bc;
	struct user_beancounter *ub = tbc->exec_bc;
	if (ub == tbc->own_bc) {
		unsigned long flags;
		local_irq_save(flags);
		if (tbc->file_precharged > 0) {
			tbc->file_precharged--;
			local_irq_restore(flags);
			f->f_ub = ub; // the reference comes with the batch
			return 0;
		}
		local_irq_restore(flags);
		struct user_beancounter *top = top_beancounter(ub);
		unsigned long kmem;
		int files;
		{
			SpinIrqSaveGuard g(&top->lock);
			struct file_batch batch = {tbc->file_quant, tbc->file_count, tbc->file_precharged};
			files = ub_file_precharge(&batch, top, &kmem);
			store_file_batch(tbc, batch);
		}
		if (files) {
			atomic_add(files, &ub->refcount);
			if (ub->parent) {
				__charge_beancounter_notop(ub, UB_NUMFILE, files);
				__charge_beancounter_notop(ub, UB_KMEMSIZE, kmem);
			}
			local_irq_save(flags);
			tbc->file_precharged--;
			local_irq_restore(flags);
			f->f_ub = ub;
			return 0;
		}
	}
	if (charge_one_file(ub))
		return -ENOMEM;
	f->f_ub = get_beancounter(ub);
	return 0;
}

KAPI void ub_file_uncharge(struct file *f)
{
	struct user_beancounter *ub = f->f_ub;
	if (!ub)
		return;
	f->f_ub = nullptr;
	struct task_beancounter *tbc = &current->task_bc;
	if (ub != tbc->own_bc) {
		uncharge_files(ub, 1);
		put_beancounter(ub);
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	tbc->file_precharged++;
	local_irq_restore(flags);
	// Keep the batch while the beancounter is far from its barriers.
	struct user_beancounter *top = top_beancounter(ub);
	if (top->parms[UB_NUMFILE].held <= top->parms[UB_NUMFILE].barrier / 8 &&
	    top->parms[UB_KMEMSIZE].held <= top->parms[UB_KMEMSIZE].barrier / 8 &&
	    top->parms[UB_KMEMSIZE].barrier >= 1048576)
		return;
	local_irq_save(flags);
	int extra = 0;
	if (tbc->file_precharged >> tbc->file_quant) {
		int keep = 1 << (tbc->file_quant - 1);
		extra = tbc->file_precharged - keep;
		tbc->file_precharged = keep;
	}
	local_irq_restore(flags);
	if (extra > 0) {
		uncharge_files(ub, extra);
		while (extra--)
			put_beancounter(ub);
	}
}

