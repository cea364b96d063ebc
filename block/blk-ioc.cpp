// Per-task I/O contexts: made at a task's first queued I/O, carrying the
// batching state of request allocation and the schedulers' per-task data.
#include <kavix/blkdev.h>
#include <kavix/elevator.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/jiffies.h>
#include <asm/bug.h>
#include "blk.h"
#include "as-iosched.h"
#include <kavix/cfq-iosched.h>

struct kmem_cache *iocontext_cachep;

// Any of CFQ's records on a context carries its routines.
static struct cfq_io_context *cic_of(struct io_context *ioc)
{
	return rb_entry(rb_first(&ioc->cic_root), struct cfq_io_context, rb_node);
}

// The schedulers that hang records on a context give them their own
// destructors and exit routines.
KAPI void put_io_context(struct io_context *ioc)
{
	if (!ioc)
		return;
	BUG_ON(atomic_read(&ioc->refcount) == 0);
	if (atomic_dec_and_test(&ioc->refcount)) {
		if (ioc->aic && ioc->aic->dtor)
			ioc->aic->dtor(ioc->aic);
		if (!RB_EMPTY_ROOT(&ioc->cic_root))
			cic_of(ioc)->dtor(ioc);
		kmem_cache_free(iocontext_cachep, ioc);
	}
}

KAPI void exit_io_context(void)
{
	struct io_context *ioc;
	task_lock(current);
	ioc = current->io_context;
	current->io_context = nullptr;
	task_unlock(current);
	if (ioc->aic && ioc->aic->exit)
		ioc->aic->exit(ioc->aic);
	if (!RB_EMPTY_ROOT(&ioc->cic_root))
		cic_of(ioc)->exit(ioc);
	ioc->task = nullptr;
	put_io_context(ioc);
}

KAPI struct io_context *current_io_context(gfp_t gfp_flags, int node)
{
	struct task_struct *tsk = current;
	if (likely(tsk->io_context))
		return tsk->io_context;
	auto *ret = (struct io_context *)kmem_cache_zalloc(iocontext_cachep, gfp_flags);
	if (ret) {
		atomic_set(&ret->refcount, 1);
		ret->task = current;
		ret->last_waited = jiffies;
		ret->cic_root = RB_ROOT;
		task_lock(tsk);
		tsk->io_context = ret;
		task_unlock(tsk);
	}
	return ret;
}

KAPI struct io_context *get_io_context(gfp_t gfp_flags, int node)
{
	struct io_context *ret = current_io_context(gfp_flags, node);
	if (likely(ret))
		atomic_inc(&ret->refcount);
	return ret;
}

KAPI void copy_io_context(struct io_context **pdst, struct io_context **psrc)
{
	struct io_context *src = *psrc;
	if (src) {
		BUG_ON(atomic_read(&src->refcount) == 0);
		atomic_inc(&src->refcount);
		put_io_context(*pdst);
		*pdst = src;
	}
}

KAPI void swap_io_context(struct io_context **ioc1, struct io_context **ioc2)
{
	struct io_context *temp = *ioc1;
	*ioc1 = *ioc2;
	*ioc2 = temp;
}
