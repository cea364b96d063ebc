// The I/O priority of a beancounter: how long its group's turn on a disk
// lasts under CFQ.
#include <kavix/beancounter.h>
#include <kavix/ioprio.h>
#include <kavix/errno.h>
#include <kavix/cfq-iosched.h>
#include <kavix/elevator.h>
#include <kavix/blkdev.h>
#include <kavix/slab.h>
#include <kavix/jiffies.h>
#include <kavix/spinlock.h>
#include <asm/bug.h>

KAPI int bc_set_ioprio(int id, int prio)
{
	if (prio < 0 || prio >= IOPRIO_BE_NR)
		return -ERANGE;
	struct user_beancounter *ub = get_beancounter_byuid((unsigned int)id, 0);
	if (!ub)
		return -ESRCH;
	ub->io_prio.ioprio = prio;
	put_beancounter(ub);
	return 0;
}

// ---- the group records of CFQ instances ----------------------------------------------
// One record per (beancounter, instance), on the beancounter's list under
// its cfq_bc_list_lock (taken with interrupts off: instances look records
// up under their queue locks); an instance's active list and the counts
// are guarded by that instance's queue lock.

KAPI struct cfq_bc_data *__find_cfq_bc(struct ub_iopriv *iopriv, struct cfq_data *cfqd)
{
	for (struct cfq_bc_data *b : list_range<cfq_bc_data, &cfq_bc_data::cfq_bc_list>(&iopriv->cfq_bc_head))
		if (b->cfqd == cfqd)
			return b;
	return nullptr;
}

static struct cfq_bc_data *bc_find_cfq_bc(struct ub_iopriv *iopriv, struct cfq_data *cfqd)
{
	ReadIrqSaveGuard g(&iopriv->cfq_bc_list_lock);
	return __find_cfq_bc(iopriv, cfqd);
}

KAPI struct cfq_bc_data *bc_findcreate_cfq_bc(struct ub_iopriv *iopriv, struct cfq_data *cfqd, gfp_t gfp)
{
	struct cfq_bc_data *b = bc_find_cfq_bc(iopriv, cfqd);
	if (b)
		return b;
	auto *fresh = (struct cfq_bc_data *)kzalloc(sizeof(struct cfq_bc_data), gfp);
	if (!fresh)
		return nullptr;
	fresh->cfqd = cfqd;
	fresh->ub_iopriv = iopriv;
	INIT_LIST_HEAD(&fresh->act_cfq_bc_list);
	{
		WriteIrqSaveGuard g(&iopriv->cfq_bc_list_lock);
		b = __find_cfq_bc(iopriv, cfqd);
		if (!b) {
			list_add_tail(&fresh->cfq_bc_list, &iopriv->cfq_bc_head);
			return fresh;
		}
	}
	kfree(fresh);
	return b;
}

KAPI void bc_inc_rqnum(struct cfq_bc_data *b)
{
	if (b->rqnum++ == 0)
		list_add_tail(&b->act_cfq_bc_list, &b->cfqd->act_cfq_bc_head);
}

KAPI void bc_dec_rqnum(struct cfq_bc_data *b)
{
	BUG_ON(!b->rqnum);
	if (--b->rqnum == 0)
		list_del_init(&b->act_cfq_bc_list);
}

KAPI bool bc_expired(struct cfq_data *cfqd) { return time_after(jiffies, cfqd->slice_end); }

KAPI void bc_schedule_active(struct cfq_data *cfqd)
{
	struct cfq_bc_data *b = cfqd->active_cfq_bc;
	if (b && !bc_expired(cfqd) && (b->rqnum || b->on_dispatch))
		return;
	if (list_empty(&cfqd->act_cfq_bc_head)) {
		cfqd->active_cfq_bc = nullptr;
		return;
	}
	b = list_first_entry(&cfqd->act_cfq_bc_head, struct cfq_bc_data, act_cfq_bc_list);
	list_move_tail(&b->act_cfq_bc_list, &cfqd->act_cfq_bc_head);
	cfqd->active_cfq_bc = b;
	cfqd->slice_end = jiffies + cfq_bc_slice_len(cfqd->cfq_ub_slice, b->ub_iopriv->ioprio);
}

KAPI void bc_put_async_queues(struct cfq_bc_data *b, void (*put_queue)(void *))
{
	for (auto &cls : b->async_cfqq)
		for (auto &slot : cls)
			if (slot) {
				put_queue(slot);
				slot = nullptr;
			}
	if (b->async_idle_cfqq) {
		put_queue(b->async_idle_cfqq);
		b->async_idle_cfqq = nullptr;
	}
}

// Queue lock held.
static void bc_release_cfq_bc(struct cfq_bc_data *b)
{
	struct cfq_data *cfqd = b->cfqd;
	bc_put_async_queues(b, cfqd->queue->elevator->ops->put_queue);
	if (cfqd->active_cfq_bc == b)
		cfqd->active_cfq_bc = nullptr;
	BUG_ON(!RB_EMPTY_ROOT(&b->service_tree.rb));
	list_del(&b->cfq_bc_list);
	list_del(&b->act_cfq_bc_list);
	kfree(b);
}

static void bc_exit_queue_in(struct ub_iopriv *iopriv, struct cfq_data *cfqd)
{
	WriteIrqSaveGuard g(&iopriv->cfq_bc_list_lock);
	if (struct cfq_bc_data *b = __find_cfq_bc(iopriv, cfqd))
		bc_release_cfq_bc(b);
}

// The instance is going: its queues are gone already, only the empty
// records are left.
KAPI void bc_cfq_exit_queue(struct cfq_data *cfqd)
{
	SpinIrqSaveGuard l(&ub_hash_lock);
	for (struct user_beancounter *ub : list_range<user_beancounter, &user_beancounter::list>(&ub_list_head))
		bc_exit_queue_in(&ub->io_prio, cfqd);
	bc_exit_queue_in(&ub0.io_prio, cfqd);
}

// A released beancounter: each of its records goes under its instance's
// queue lock (the instance may be serving it).
KAPI __no_lock_analysis void bc_fini_ioprio(struct ub_iopriv *iopriv)
{
	for (;;) {
		struct cfq_bc_data *b;
		{
			ReadIrqSaveGuard g(&iopriv->cfq_bc_list_lock);
			if (list_empty(&iopriv->cfq_bc_head))
				return;
			b = list_first_entry(&iopriv->cfq_bc_head, struct cfq_bc_data, cfq_bc_list);
		}
		spinlock_t *qlock = b->cfqd->queue->queue_lock;
		unsigned long flags;
		spin_lock_irqsave(qlock, flags);
		write_lock(&iopriv->cfq_bc_list_lock);
		bc_release_cfq_bc(b);
		write_unlock(&iopriv->cfq_bc_list_lock);
		spin_unlock_irqrestore(qlock, flags);
	}
}
