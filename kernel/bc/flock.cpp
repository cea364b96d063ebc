// The "numflock" resource: one unit per lock record that holds a charge,
// taken from the beancounter that owns the record's memory.
#include <kavix/beancounter.h>
#include <kavix/locks.h>
#include <kavix/slab.h>
#include <kavix/errno.h>

KAPI int ub_flock_charge(struct file_lock *fl, int hard)
{
	struct user_beancounter *ub = slab_ub(fl);
	if (!ub)
		return 0;
	// A lock stops at the barrier; the extra piece of a split made by an
	// unlock may go up to the limit.
	if (charge_beancounter(ub, UB_NUMFLOCK, 1, hard ? UB_BARRIER : UB_HARD))
		return -ENOMEM;
	fl->fl_charged = 1;
	return 0;
}

KAPI void ub_flock_uncharge(struct file_lock *fl)
{
	if (!fl->fl_charged)
		return;
	fl->fl_charged = 0;
	if (struct user_beancounter *ub = slab_ub(fl))
		uncharge_beancounter(ub, UB_NUMFLOCK, 1);
}
