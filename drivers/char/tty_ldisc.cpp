// The line-discipline registry: 17 numbered disciplines with reference
// counts, and the per-tty copy through which readers, writers and the flip
// work use a tty's discipline while it may be changed or torn down.
#include <kavix/tty.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/sched.h>
#include <asm/bug.h>

// This lock covers the registry and the reference count in a tty's own copy. The two counts
// differ: the registry's tells how many users hold a number, the copy's how many are inside the
// discipline right now.
DEFINE_SPINLOCK(tty_ldisc_lock);
DECLARE_WAIT_QUEUE_HEAD(tty_ldisc_wait);
static struct tty_ldisc tty_ldiscs[NR_LDISCS];

KAPI int tty_register_ldisc(int disc, struct tty_ldisc *new_ldisc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	SpinIrqSaveGuard guard(&tty_ldisc_lock);
	tty_ldiscs[disc] = *new_ldisc;
	tty_ldiscs[disc].num = disc;
	tty_ldiscs[disc].flags |= LDISC_FLAG_DEFINED;
	tty_ldiscs[disc].refcount = 0;
	return 0;
}

KAPI int tty_unregister_ldisc(int disc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	SpinIrqSaveGuard guard(&tty_ldisc_lock);
	// A discipline with holders stays registered, since tty_ldisc_get hands out pointers into this
	// table.
	if (tty_ldiscs[disc].refcount)
		return -EBUSY;
	tty_ldiscs[disc].flags &= ~LDISC_FLAG_DEFINED;
	return 0;
}

KAPI struct tty_ldisc *tty_ldisc_get(int disc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return nullptr;
	SpinIrqSaveGuard guard(&tty_ldisc_lock);
	struct tty_ldisc *ld = &tty_ldiscs[disc];
	if (!(ld->flags & LDISC_FLAG_DEFINED))
		return nullptr;
	ld->refcount++;
	return ld;
}

KAPI void tty_ldisc_put(int disc)
{
	BUG_ON(disc < N_TTY || disc >= NR_LDISCS);
	SpinIrqSaveGuard guard(&tty_ldisc_lock);
	struct tty_ldisc *ld = &tty_ldiscs[disc];
	BUG_ON(ld->refcount == 0);
	ld->refcount--;
}

KAPI void tty_ldisc_assign(struct tty_struct *tty, struct tty_ldisc *ld)
{
	tty->ldisc = *ld;
	// The registry's count came along with the struct copy; the tty's own users start from none.
	tty->ldisc.refcount = 0;
}

static int tty_ldisc_try(struct tty_struct *tty)
{
	SpinIrqSaveGuard guard(&tty_ldisc_lock);
	// Bit and count are handled under one lock, so once tty_set_ldisc has cleared the bit no new
	// user can slip in.
	if (test_bit(TTY_LDISC, &tty->flags)) {
		tty->ldisc.refcount++;
		return 1;
	}
	return 0;
}

KAPI struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
	wait_event(tty_ldisc_wait, tty_ldisc_try(tty));
	if (tty->ldisc.refcount == 0)
		printk(KERN_ERR "tty_ldisc_ref_wait\n");
	return &tty->ldisc;
}

KAPI struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	return tty_ldisc_try(tty) ? &tty->ldisc : nullptr;
}

KAPI void tty_ldisc_deref(struct tty_ldisc *ld)
{
	BUG_ON(ld == nullptr);
	{
		SpinIrqSaveGuard guard(&tty_ldisc_lock);
		if (ld->refcount == 0)
			printk(KERN_ERR "tty_ldisc_deref: no references.\n");
		else
			ld->refcount--;
	}
	if (ld->refcount == 0)
		wake_up(&tty_ldisc_wait);
}

KAPI void tty_ldisc_enable(struct tty_struct *tty)
{
	set_bit(TTY_LDISC, &tty->flags);
	wake_up(&tty_ldisc_wait);
}

KAPI void tty_ldisc_flush(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->flush_buffer)
			ld->flush_buffer(tty);
		tty_ldisc_deref(ld);
	}
	tty_buffer_flush(tty);
}

static void tty_set_termios_ldisc(struct tty_struct *tty, int num)
{
	MutexGuard guard(&tty->termios_mutex);
	tty->termios->c_line = (cc_t)num;
}

static int tty_ldisc_install(struct tty_struct *tty, struct tty_ldisc *ld)
{
	tty_ldisc_assign(tty, ld);
	tty_set_termios_ldisc(tty, ld->num);
	return tty->ldisc.open ? tty->ldisc.open(tty) : 0;
}

KAPI int tty_set_ldisc(struct tty_struct *tty, int ldisc)
{
	if ((unsigned)ldisc >= NR_LDISCS)
		return -EINVAL;
restart:
	// The new discipline is pinned first. The early exits and restarts below give that reference
	// back, while success leaves it with the tty.
	struct tty_ldisc *ld = tty_ldisc_get(ldisc);
	if (!ld)
		return -EINVAL;
	tty_wait_until_sent(tty, 0);
	if (tty->ldisc.num == ldisc) {
		tty_ldisc_put(ldisc);
		return 0;
	}
	tty->receive_room = 0;
	struct tty_ldisc o_ldisc = tty->ldisc;
	struct tty_struct *o_tty = tty->link;

	unsigned long flags;
	spin_lock_irqsave(&tty_ldisc_lock, flags);
	// Both sides of a pair must be idle. The wait happens with the lock and the new reference
	// given up, and because things may have changed by then, the whole attempt starts over.
	if (tty->ldisc.refcount || (o_tty && o_tty->ldisc.refcount)) {
		spin_unlock_irqrestore(&tty_ldisc_lock, flags);
		tty_ldisc_put(ldisc);
		if (wait_event_interruptible(tty_ldisc_wait,
					     tty->ldisc.refcount == 0 && (!o_tty || o_tty->ldisc.refcount == 0)) < 0)
			return -ERESTARTSYS;
		goto restart;
	}
	// A clear bit means another change is under way; taking and dropping a reference sleeps until
	// it is finished.
	if (!test_bit(TTY_LDISC, &tty->flags)) {
		spin_unlock_irqrestore(&tty_ldisc_lock, flags);
		tty_ldisc_put(ldisc);
		tty_ldisc_deref(tty_ldisc_ref_wait(tty));
		goto restart;
	}
	clear_bit(TTY_LDISC, &tty->flags);
	if (o_tty)
		clear_bit(TTY_LDISC, &o_tty->flags);
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);

	// With the bits clear nobody can gain a reference, but queued flip work could still run, so it
	// is stopped, and remembered to be queued again at the end.
	bool work = delayed_work_pending(&tty->buf.work);
	cancel_delayed_work_sync(&tty->buf.work);
	bool o_work = o_tty && delayed_work_pending(&o_tty->buf.work);
	if (o_tty)
		cancel_delayed_work_sync(&o_tty->buf.work);
	flush_scheduled_work();

	if (tty->ldisc.close)
		tty->ldisc.close(tty);
	int retval = tty_ldisc_install(tty, ld);
	if (retval < 0) {
		tty_ldisc_put(ldisc);
		// A failed open falls back to the old discipline and then to N_TTY; the tty must end up
		// with some discipline, so failure there panics. retval keeps the first error, so the
		// caller learns that the change failed.
		struct tty_ldisc *old = tty_ldisc_get(o_ldisc.num);
		if (!old || tty_ldisc_install(tty, old) < 0) {
			if (old)
				tty_ldisc_put(o_ldisc.num);
			struct tty_ldisc *ntty = tty_ldisc_get(N_TTY);
			int r = ntty ? tty_ldisc_install(tty, ntty) : -EINVAL;
			if (r < 0)
				panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty->name, r);
		}
	}
	if (tty->ldisc.num != o_ldisc.num && tty->driver->set_ldisc)
		tty->driver->set_ldisc(tty);
	// This is the reference the tty held on its old discipline. After a fallback to the old one,
	// tty_ldisc_get has taken a second, so one remains.
	tty_ldisc_put(o_ldisc.num);
	tty_ldisc_enable(tty);
	if (o_tty)
		tty_ldisc_enable(o_tty);
	if (work)
		schedule_delayed_work(&tty->buf.work, 1);
	if (o_work)
		schedule_delayed_work(&o_tty->buf.work, 1);
	return retval;
}
