// File locks on an inode's chain (i_flock): leases first, then flock locks,
// then POSIX locks grouped by owner, each owner's sorted by start, never
// overlapping and never touching another of the same type (those merge).
// Every record on a chain is on file_lock_list; every blocked POSIX request
// is on blocked_list, which the deadlock search walks. All of it is guarded
// by the big kernel lock, which a sleeper drops; every record an operation
// may need is allocated before the lock is taken, so that a failed
// allocation never leaves a chain half-changed.
#include <kavix/locks.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/fdtable.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/slab.h>
#include <kavix/smp_lock.h>
#include <kavix/seq_file.h>
#include <kavix/beancounter.h>
#include <kavix/pid.h>
#include <kavix/ve.h>
#include <kavix/init.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

// Serves fcntl record locks, flock locks, release on close, mandatory-lock checks and the
// /proc/locks listing from one chain of records per inode. A request is built from the user's
// arguments, goes to the filesystem's own method if it has one, and otherwise to __posix_lock_file
// or flock_lock_file, which test for conflicts and then edit the chain. A request that may sleep
// is hung on the record that blocks it and gets -EAGAIN; the wait loops sleep until fl_next is
// cleared and then run the whole attempt again, since being woken grants nothing. So fl_next has
// two meanings: the next record for a lock on a chain, the blocker for a waiter.
#define IS_POSIX(fl) ((fl)->fl_flags & FL_POSIX)
#define IS_FLOCK(fl) ((fl)->fl_flags & FL_FLOCK)
#define IS_LEASE(fl) ((fl)->fl_flags & FL_LEASE)
#define MAX_DEADLK_ITERATIONS 10

// Tunables, set through sysctl.
int leases_enable = 1;
int lease_break_time = 45;

static LIST_HEAD(file_lock_list);
static LIST_HEAD(blocked_list);
static struct kmem_cache *filelock_cache;

// ---- records ----------------------------------------------------------------------------

KAPI void locks_init_lock(struct file_lock *fl)
{
	// The zeroes matter to callers that fill in only some fields: fl_start begins at 0, fl_next at
	// null (not waiting), and both operation tables at null. Records on the stack are set up here
	// too.
	memset(fl, 0, sizeof(*fl));
	INIT_LIST_HEAD(&fl->fl_link);
	INIT_LIST_HEAD(&fl->fl_block);
	init_waitqueue_head(&fl->fl_wait);
}

static void init_once(struct kmem_cache *, void *foo) { locks_init_lock((struct file_lock *)foo); }

KAPI struct file_lock *locks_alloc_lock(int charge)
{
	struct file_lock *fl = (struct file_lock *)kmem_cache_alloc(filelock_cache, GFP_KERNEL);
	if (!fl)
		return nullptr;
	// The slab constructor has run at some earlier time only, and a recycled object still carries
	// the values of its last use, so each allocation resets the record.
	locks_init_lock(fl);
	// A nonzero result means the charge was refused. The object then goes straight back to the
	// cache, because locks_free_lock would also uncharge a unit that was never taken. Callers see
	// the same null for a refusal as for lack of memory.
	if (charge && ub_flock_charge(fl, 1)) {
		kmem_cache_free(filelock_cache, fl);
		return nullptr;
	}
	return fl;
}

KAPI void locks_release_private(struct file_lock *fl)
{
	if (fl->fl_ops) {
		if (fl->fl_ops->fl_release_private)
			fl->fl_ops->fl_release_private(fl);
		// Clearing the table makes a second release harmless: locks_copy_lock may release a record
		// and locks_free_lock does so again at the end.
		fl->fl_ops = nullptr;
	}
	if (fl->fl_lmops) {
		if (fl->fl_lmops->fl_release_private)
			fl->fl_lmops->fl_release_private(fl);
		fl->fl_lmops = nullptr;
	}
}

KAPI void locks_free_lock(struct file_lock *fl)
{
	// A record may be freed only when nobody sleeps on it, no waiter hangs on it, it waits for no
	// one and it is on neither global list. locks_delete_lock gets it into that state first.
	BUG_ON(waitqueue_active(&fl->fl_wait));
	BUG_ON(!list_empty(&fl->fl_block));
	BUG_ON(!list_empty(&fl->fl_link));
	ub_flock_uncharge(fl);
	locks_release_private(fl);
	kmem_cache_free(filelock_cache, fl);
}

KAPI void locks_copy_private(struct file_lock *n, struct file_lock *fl)
{
	if (fl->fl_ops) {
		if (fl->fl_ops->fl_copy_lock)
			fl->fl_ops->fl_copy_lock(n, fl);
		n->fl_ops = fl->fl_ops;
	}
	if (fl->fl_lmops) {
		if (fl->fl_lmops->fl_copy_lock)
			fl->fl_lmops->fl_copy_lock(n, fl);
		n->fl_lmops = fl->fl_lmops;
	}
}

// Makes a detached snapshot: without the file and the operation tables, the copy owes no private
// release and can be handed back to a caller as a plain description of a conflicting lock.
KAPI void __locks_copy_lock(struct file_lock *n, const struct file_lock *fl)
{
	n->fl_owner = fl->fl_owner;
	n->fl_pid = fl->fl_pid;
	n->fl_file = nullptr;
	n->fl_flags = fl->fl_flags;
	n->fl_type = fl->fl_type;
	n->fl_start = fl->fl_start;
	n->fl_end = fl->fl_end;
	n->fl_ops = nullptr;
	n->fl_lmops = nullptr;
}

KAPI void locks_copy_lock(struct file_lock *n, struct file_lock *fl)
{
	// The old private state of n must go before its table pointers are overwritten, or its release
	// callback could no longer be found.
	locks_release_private(n);
	__locks_copy_lock(n, fl);
	n->fl_file = fl->fl_file;
	// Both tables are set before locks_copy_private runs, so that the copy callbacks already see
	// them in the new record.
	n->fl_ops = fl->fl_ops;
	n->fl_lmops = fl->fl_lmops;
	locks_copy_private(n, fl);
}

// Accepts just the three plain types; a value with further bits, such as LOCK_MAND, gives -EINVAL
// and leaves fl_type as it was.
static int assign_type(struct file_lock *fl, int type)
{
	switch (type) {
	case F_RDLCK:
	case F_WRLCK:
	case F_UNLCK:
		fl->fl_type = (unsigned char)type;
		return 0;
	default:
		return -EINVAL;
	}
}

// ---- chains and waiters -------------------------------------------------------------------

static void __locks_delete_block(struct file_lock *waiter)
{
	// The _init form leaves both links as empty lists, so this may be run on a waiter that has
	// already been taken off. The wait loops rely on that when a signal and a wake-up arrive
	// together.
	list_del_init(&waiter->fl_block);
	list_del_init(&waiter->fl_link);
	waiter->fl_next = nullptr;
}

static void locks_delete_block(struct file_lock *waiter)
{
	lock_kernel();
	__locks_delete_block(waiter);
	unlock_kernel();
}

static void locks_insert_block(struct file_lock *blocker, struct file_lock *waiter)
{
	BUG_ON(!list_empty(&waiter->fl_block));
	// Waiters queue at the tail and are woken from the head, so they are woken in the order they
	// came. The BUG_ON above holds a request to one blocker at a time.
	list_add_tail(&waiter->fl_block, &blocker->fl_block);
	waiter->fl_next = blocker;
	// A blocked flock request stays off blocked_list, so the deadlock search does not see flock
	// waits.
	if (IS_POSIX(blocker))
		list_add(&waiter->fl_link, &blocked_list);
}

static void locks_wake_up_blocks(struct file_lock *blocker)
{
	while (!list_empty(&blocker->fl_block)) {
		struct file_lock *waiter = list_entry(blocker->fl_block.next, struct file_lock, fl_block);
		// The waiter is unhooked before it is woken: sleepers test fl_next, and one woken while it
		// was still set would go back to sleep. Taking it off the list is also what ends this
		// loop.
		__locks_delete_block(waiter);
		if (waiter->fl_lmops && waiter->fl_lmops->fl_notify)
			waiter->fl_lmops->fl_notify(waiter);
		else
			wake_up(&waiter->fl_wait);
	}
}

static void locks_insert_lock(struct file_lock **pos, struct file_lock *fl)
{
	list_add(&fl->fl_link, &file_lock_list);
	fl->fl_next = *pos;
	*pos = fl;
	if (fl->fl_ops && fl->fl_ops->fl_insert)
		fl->fl_ops->fl_insert(fl);
}

// Unlinks, wakes the waiters, then frees, in that order, since locks_free_lock insists on empty
// lists. Afterwards *thisfl_p is the record that followed, so a caller walking the chain goes on
// with the same pointer and must not advance it.
static void locks_delete_lock(struct file_lock **thisfl_p)
{
	struct file_lock *fl = *thisfl_p;
	*thisfl_p = fl->fl_next;
	fl->fl_next = nullptr;
	list_del_init(&fl->fl_link);
	// Lease holders' async-I/O registrations: none are made in this
	// system (no fasync lists), so there is nothing to switch off.
	if (fl->fl_fasync) {
		printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->fl_fasync);
		fl->fl_fasync = nullptr;
	}
	if (fl->fl_ops && fl->fl_ops->fl_remove)
		fl->fl_ops->fl_remove(fl);
	locks_wake_up_blocks(fl);
	locks_free_lock(fl);
}

// ---- conflicts and deadlocks --------------------------------------------------------------

static bool locks_conflict(const struct file_lock *a, const struct file_lock *b)
{
	// Only two locks that are both not write locks can coexist. Range and owner are the caller's
	// business.
	return a->fl_type == F_WRLCK || b->fl_type == F_WRLCK;
}

static bool locks_overlap(const struct file_lock *a, const struct file_lock *b)
{
	// Both ends are inclusive: [0,9] and [10,19] do not overlap, since 9 >= 10 fails, while [0,10]
	// and [10,19] share byte 10.
	return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

static bool posix_same_owner(struct file_lock *a, struct file_lock *b)
{
	// A lock manager with its own comparison decides ownership itself, but only between records
	// under the same fl_lmops table; otherwise the fl_owner values are compared.
	if (a->fl_lmops && a->fl_lmops->fl_compare_owner)
		return b->fl_lmops == a->fl_lmops && a->fl_lmops->fl_compare_owner(a, b);
	return a->fl_owner == b->fl_owner;
}

static bool posix_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
	// An owner never conflicts with its own locks; a new request over them converts or merges them
	// instead.
	if (!IS_POSIX(sys) || posix_same_owner(caller, sys))
		return false;
	return locks_overlap(caller, sys) && locks_conflict(caller, sys);
}

static bool flock_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
	// A flock lock belongs to the open file, not to the process, so descriptors that share one
	// struct file never block each other.
	if (!IS_FLOCK(sys) || caller->fl_file == sys->fl_file)
		return false;
	// Mandatory-share locks play no part in conflicts between flock locks; lock_may_access is what
	// looks at them.
	if ((caller->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND))
		return false;
	return locks_conflict(caller, sys);
}

// The lock the owner of block_fl is itself waiting for, if any.
static struct file_lock *what_owner_is_waiting_for(struct file_lock *block_fl)
{
	for (struct file_lock *fl : list_range<struct file_lock, &file_lock::fl_link>(&blocked_list))
		if (posix_same_owner(fl, block_fl))
			return fl->fl_next;
	return nullptr;
}

// Follows "owner waits for a lock held by owner" from the blocker; a way
// back to the caller's owner is a deadlock. Longer chains are not searched.
static bool posix_locks_deadlock(struct file_lock *caller_fl, struct file_lock *block_fl)
{
	// Say A holds X and waits for Y, which B holds, and B now asks for X. The first pass compares
	// B with A's lock on X, finds that A waits for B's lock on Y, and the second pass meets B
	// again: deadlock. The counter also ends the walk where waits form a ring that leaves out the
	// caller; with the limit of 10, it follows at most eleven links and then answers no deadlock.
	for (int i = 0;;) {
		if (posix_same_owner(caller_fl, block_fl))
			return true;
		struct file_lock *next = what_owner_is_waiting_for(block_fl);
		if (!next || i++ > MAX_DEADLK_ITERATIONS)
			return false;
		block_fl = next;
	}
}

// ---- POSIX locks ----------------------------------------------------------------------------

static int __posix_lock_file(struct inode *inode, struct file_lock *request, struct file_lock *conflock)
{
	struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
	struct file_lock *left = nullptr, *right = nullptr;
	struct file_lock *fl, **before;
	int error;
	bool added = false;

	// A pure test adds no record, and an unlock of the whole range can cut no lock in two, so
	// neither allocates. That is why dropping all locks on close cannot fail for want of memory.
	if (!(request->fl_flags & FL_ACCESS) &&
	    (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
		if (request->fl_type != F_UNLCK)
			new_fl = locks_alloc_lock(1);
		// The spare is not charged until a split really needs it. Null results are not tested
		// here, because many requests turn out to need neither record; the checks come further
		// down, before the chain is touched.
		new_fl2 = locks_alloc_lock(0);
	}

	lock_kernel();
	if (request->fl_type != F_UNLCK) {
		for (before = &inode->i_flock; (fl = *before) != nullptr; before = &fl->fl_next) {
			if (!posix_locks_conflict(request, fl))
				continue;
			if (conflock)
				__locks_copy_lock(conflock, fl);
			// -EAGAIN stands both for a plain refusal and for a request now queued on its blocker.
			// Callers tell them apart by FL_SLEEP.
			error = -EAGAIN;
			if (!(request->fl_flags & FL_SLEEP))
				goto out;
			error = -EDEADLK;
			// The search has to come before the request is queued, so that a request that would
			// close a ring never becomes part of it.
			if (posix_locks_deadlock(request, fl))
				goto out;
			error = -EAGAIN;
			locks_insert_block(fl, request);
			goto out;
		}
	}
	error = 0;
	if (request->fl_flags & FL_ACCESS)
		goto out;

	// Skip the locks of other owners; then walk this owner's.
	before = &inode->i_flock;
	// If this owner has no lock yet, before ends at the tail of the chain, and the new record
	// starts a group of its own there.
	while ((fl = *before) && (!IS_POSIX(fl) || !posix_same_owner(request, fl)))
		before = &fl->fl_next;
	while ((fl = *before) && posix_same_owner(request, fl)) {
		if (request->fl_type == fl->fl_type) {
			// Touching or overlapping locks of one type merge.
			if (fl->fl_end < request->fl_start - 1)
				goto next_lock;
			if (fl->fl_start - 1 > request->fl_end)
				break;
			if (fl->fl_start > request->fl_start)
				fl->fl_start = request->fl_start;
			else
				request->fl_start = fl->fl_start;
			if (fl->fl_end < request->fl_end)
				fl->fl_end = request->fl_end;
			else
				request->fl_end = fl->fl_end;
			if (added) {
				locks_delete_lock(before);
				continue;
			}
			// From here on the surviving record stands in for the request, so that later merges
			// and trims use, and widen, what is really on the chain.
			request = fl;
			added = true;
		} else {
			// Locks of different types matter to each other only where they overlap; mere touching
			// leaves both alone.
			if (fl->fl_end < request->fl_start)
				goto next_lock;
			if (fl->fl_start > request->fl_end)
				break;
			// An unlock inserts nothing, so added here means that it met a lock. That skips the
			// insertion below and the -ENOENT for FL_EXISTS.
			if (request->fl_type == F_UNLCK)
				added = true;
			if (fl->fl_start < request->fl_start)
				left = fl;
			if (fl->fl_end > request->fl_end) {
				// Locks are sorted and do not overlap, so nothing after this one can meet the
				// request. Stopping here also leaves before pointing at right, the place where the
				// new record belongs.
				right = fl;
				break;
			}
			if (fl->fl_start >= request->fl_start) {
				// fl lies inside the new range: replaced.
				if (added) {
					locks_delete_lock(before);
					continue;
				}
				// The record is reused for the new range and type. Its waiters are woken because a
				// change from write to read may let them in; those that still conflict queue
				// again.
				locks_wake_up_blocks(fl);
				fl->fl_start = request->fl_start;
				fl->fl_end = request->fl_end;
				fl->fl_type = request->fl_type;
				locks_release_private(fl);
				locks_copy_private(fl, request);
				request = fl;
				added = true;
			}
		}
	next_lock:
		before = &fl->fl_next;
	}

	// The request inside one lock of another type cuts it in two: that
	// needs the spare record.
	error = -ENOLCK;
	// Up to here nothing has changed in this case, so failing is clean. Example: write held on
	// [0,99], read asked for [40,59]; the one lock is both left and right, and the chain must end
	// up as [0,39], [40,59], [60,99].
	if (right && left == right && !new_fl2)
		goto out;
	error = 0;
	if (!added) {
		if (request->fl_type == F_UNLCK) {
			if (request->fl_flags & FL_EXISTS)
				error = -ENOENT;
			goto out;
		}
		error = -ENOLCK;
		// With added false the walk has altered no record, so giving up still leaves the chain as
		// it was.
		if (!new_fl)
			goto out;
		// The unit of the split's second piece, taken now so that a
		// refusal changes nothing.
		if (right && left == right && ub_flock_charge(new_fl, 1))
			goto out;
		error = 0;
		locks_copy_lock(new_fl, request);
		locks_insert_lock(before, new_fl);
		new_fl = nullptr;
	}
	if (right) {
		if (left == right) {
			// With added set, the second piece's unit is taken here; otherwise it was taken above
			// through new_fl, and only the mark on new_fl2 is still to be set.
			if (added && ub_flock_charge(new_fl2, request->fl_type != F_UNLCK)) {
				error = -ENOLCK;
				goto out;
			}
			new_fl2->fl_charged = 1;
			left = new_fl2;
			new_fl2 = nullptr;
			locks_copy_lock(left, right);
			// Inserting at before puts the left piece ahead of the record just inserted, or of
			// right after an unlock, which keeps the owner's locks sorted by start.
			locks_insert_lock(before, left);
		}
		// Whoever waited for the lock may have wanted only the part now given up, so all its
		// waiters are woken to test again.
		right->fl_start = request->fl_end + 1;
		locks_wake_up_blocks(right);
	}
	if (left) {
		left->fl_end = request->fl_start - 1;
		locks_wake_up_blocks(left);
	}
out:
	unlock_kernel();
	// Records left unused are freed after the lock is dropped; for new_fl this also returns its
	// charge.
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	return error;
}

KAPI int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
	return __posix_lock_file(filp->f_path.dentry->d_inode, fl, conflock);
}

KAPI int posix_lock_file_wait(struct file *filp, struct file_lock *fl)
{
	for (;;) {
		int error = posix_lock_file(filp, fl, nullptr);
		if (error != -EAGAIN || !(fl->fl_flags & FL_SLEEP))
			return error;
		// A wake-up leaves the request off the chain, so the loop starts over and may block on
		// another lock. If a signal ends the sleep, the request must be unhooked before returning,
		// as it belongs to the caller, who may free it.
		error = wait_event_interruptible(fl->fl_wait, !fl->fl_next);
		if (error) {
			locks_delete_block(fl);
			return error;
		}
	}
}

KAPI void posix_test_lock(struct file *filp, struct file_lock *fl)
{
	lock_kernel();
	struct file_lock *cfl;
	for (cfl = filp->f_path.dentry->d_inode->i_flock; cfl; cfl = cfl->fl_next)
		if (IS_POSIX(cfl) && posix_locks_conflict(fl, cfl))
			break;
	// fl is both question and answer, so it is overwritten only after the search has ended.
	if (cfl)
		__locks_copy_lock(fl, cfl);
	else
		fl->fl_type = F_UNLCK;
	unlock_kernel();
}

KAPI int posix_unblock_lock(struct file *, struct file_lock *waiter)
{
	int status = 0;
	lock_kernel();
	// A null fl_next means the waiter is no longer blocked, for example because it has just been
	// woken; -ENOENT tells the caller that there was nothing to cancel.
	if (waiter->fl_next)
		__locks_delete_block(waiter);
	else
		status = -ENOENT;
	unlock_kernel();
	return status;
}

KAPI int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, F_GETLK, fl);
	posix_test_lock(filp, fl);
	return 0;
}

KAPI int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
	// On this path conf is not passed on and stays as the caller left it.
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, (int)cmd, fl);
	return posix_lock_file(filp, fl, conf);
}

// Without a lock method there is nothing to do here, and 0 is returned even for a request waiting
// on the local chain; posix_unblock_lock is what takes that off.
KAPI int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
	if (filp->f_op && filp->f_op->lock)
		return filp->f_op->lock(filp, F_CANCELLK, fl);
	return 0;
}

// ---- the user records -------------------------------------------------------------------

static void posix_request_init(struct file_lock *fl, struct file *filp)
{
	fl->fl_owner = current->files;
	fl->fl_pid = (unsigned)current->tgid;
	fl->fl_file = filp;
	fl->fl_flags = FL_POSIX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = nullptr;
}

// The 32-bit record: positions, sizes and sums are 32-bit values, so a
// range that wraps is an overflow.
static int flock_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock *l)
{
	s32 start;
	switch (l->l_whence) {
	case 0:
		start = 0;
		break;
	case 1:
		start = (s32)filp->f_pos;
		break;
	case 2:
		start = (s32)i_size_read(filp->f_path.dentry->d_inode);
		break;
	default:
		return -EINVAL;
	}
	start = (s32)((u32)start + (u32)l->l_start);
	if (start < 0)
		return -EINVAL;
	// A length of 0 means up to the end of the file however far it grows, which is kept as
	// OFFSET_MAX.
	fl->fl_end = OFFSET_MAX;
	if (l->l_len > 0) {
		fl->fl_end = (s32)((u32)start + (u32)l->l_len - 1);
	} else if (l->l_len < 0) {
		// A negative length covers the bytes before start, so the end must be worked out before
		// start moves. Start 100 with length -10 gives [90,99]; length 10 gives [100,109].
		fl->fl_end = start - 1;
		start = (s32)((u32)start + (u32)l->l_len);
		if (start < 0)
			return -EINVAL;
	}
	fl->fl_start = start;
	// Catches a positive length whose end wrapped: start 2147483647 with length 2 comes out at
	// -2147483648, below the start. Length 1 still fits.
	if (fl->fl_end < fl->fl_start)
		return -EOVERFLOW;
	posix_request_init(fl, filp);
	return assign_type(fl, l->l_type);
}

static int flock64_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock64 *l)
{
	loff_t start;
	switch (l->l_whence) {
	case 0:
		start = 0;
		break;
	case 1:
		start = filp->f_pos;
		break;
	case 2:
		start = i_size_read(filp->f_path.dentry->d_inode);
		break;
	default:
		return -EINVAL;
	}
	// Sums that leave the signed 64-bit range count as negative.
	if (__builtin_add_overflow(start, l->l_start, &start) || start < 0)
		return -EINVAL;
	fl->fl_end = OFFSET_MAX;
	if (l->l_len > 0) {
		// Adding l_len - 1 rather than l_len lets a range end exactly on the largest offset
		// without counting as an overflow.
		if (__builtin_add_overflow(start, l->l_len - 1, &fl->fl_end))
			return -EOVERFLOW;
	} else if (l->l_len < 0) {
		fl->fl_end = start - 1;
		if (__builtin_add_overflow(start, l->l_len, &start) || start < 0)
			return -EINVAL;
	}
	fl->fl_start = start;
	if (fl->fl_end < fl->fl_start)
		return -EOVERFLOW;
	posix_request_init(fl, filp);
	return assign_type(fl, l->l_type);
}

static int posix_lock_to_flock(struct flock *flock, const struct file_lock *fl)
{
	flock->l_pid = pid_to_vpid((pid_t)fl->fl_pid);
	// What the 32-bit record cannot show is an overflow.
	if (fl->fl_start > OFFT_OFFSET_MAX)
		return -EOVERFLOW;
	// An end of OFFSET_MAX is exempt because it is reported as length 0 and needs no large number.
	if (fl->fl_end != OFFSET_MAX && fl->fl_end > OFFT_OFFSET_MAX)
		return -EOVERFLOW;
	flock->l_start = (long)fl->fl_start;
	flock->l_len = fl->fl_end == OFFSET_MAX ? 0 : (long)(fl->fl_end - fl->fl_start + 1);
	flock->l_whence = 0;
	flock->l_type = fl->fl_type;
	return 0;
}

static int posix_lock_to_flock64(struct flock64 *flock, const struct file_lock *fl)
{
	flock->l_pid = pid_to_vpid((pid_t)fl->fl_pid);
	flock->l_start = fl->fl_start;
	flock->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
	flock->l_whence = 0;
	flock->l_type = fl->fl_type;
	return 0;
}

// F_GETLK over either user record: the first lock that would conflict,
// or F_UNLCK with the rest of the record as the caller passed it.
template <typename Record, typename Translate, typename Back>
static int do_fcntl_getlk(struct file *filp, Record *l, Translate translate, Back back)
{
	Record flock;
	if (copy_from_user(&flock, l, sizeof(flock)))
		return -EFAULT;
	if (flock.l_type != F_RDLCK && flock.l_type != F_WRLCK)
		return -EINVAL;
	struct file_lock file_lock;
	locks_init_lock(&file_lock);
	int error = translate(filp, &file_lock, &flock);
	if (error)
		return error;
	// The test replaces file_lock's contents with the conflicting lock, or only sets its type to
	// F_UNLCK. In the second case back is skipped, and the user's range goes back as it came.
	error = vfs_test_lock(filp, &file_lock);
	if (error)
		return error;
	flock.l_type = file_lock.fl_type;
	if (file_lock.fl_type != F_UNLCK) {
		error = back(&flock, &file_lock);
		if (error)
			return error;
	}
	return copy_to_user(l, &flock, sizeof(flock)) ? -EFAULT : 0;
}

KAPI int fcntl_getlk(struct file *filp, struct flock *l)
{
	return do_fcntl_getlk(filp, l, flock_to_posix_lock, posix_lock_to_flock);
}

KAPI int fcntl_getlk64(struct file *filp, struct flock64 *l)
{
	return do_fcntl_getlk(filp, l, flock64_to_posix_lock, posix_lock_to_flock64);
}

// The lock call of F_SETLK and F_SETLKW once the request is translated;
// a waiting request sleeps until it is unblocked and tries again.
static int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
	for (;;) {
		int error = vfs_lock_file(filp, cmd, fl, nullptr);
		if (error != -EAGAIN || !(fl->fl_flags & FL_SLEEP))
			return error;
		error = wait_event_interruptible(fl->fl_wait, !fl->fl_next);
		if (error) {
			locks_delete_block(fl);
			return error;
		}
	}
}

// A read lock needs a file open for reading and a write lock one open for writing; unlocking is
// allowed in any mode.
static int check_fmode_for_setlk(struct file_lock *fl)
{
	switch (fl->fl_type) {
	case F_RDLCK:
		return (fl->fl_file->f_mode & FMODE_READ) ? 0 : -EBADF;
	case F_WRLCK:
		return (fl->fl_file->f_mode & FMODE_WRITE) ? 0 : -EBADF;
	default:
		return 0;
	}
}

// Whether the descriptor still names the file after the lock was taken:
// a close that raced with us took its locks away before we added ours.
static bool fd_still_names(unsigned int fd, struct file *filp)
{
	struct files_struct *files = current->files;
	SpinGuard g(&files->file_lock);
	return fcheck(fd) == filp;
}

template <typename Record, typename Translate>
static int do_fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, unsigned int waiting_cmd,
			  Record *l, Translate translate)
{
	struct file_lock *file_lock = locks_alloc_lock(0);
	if (!file_lock)
		return -ENOLCK;
	Record flock;
	int error = -EFAULT;
	struct inode *inode = filp->f_path.dentry->d_inode;
	if (copy_from_user(&flock, l, sizeof(flock)))
		goto out;
	// Mandatory locks cannot hold against shared writable mappings.
	error = -EAGAIN;
	if (mandatory_lock(inode) && filp->f_mapping->i_mmap_writable)
		goto out;
	for (;;) {
		// Translation is repeated on each pass because the lock call may have widened the record.
		// It also resets the flags, so FL_SLEEP has to be set again after it.
		error = translate(filp, file_lock, &flock);
		if (error)
			break;
		if (cmd == waiting_cmd)
			file_lock->fl_flags |= FL_SLEEP;
		error = check_fmode_for_setlk(file_lock);
		if (error)
			break;
		error = do_lock_file_wait(filp, cmd, file_lock);
		if (error || flock.l_type == F_UNLCK || fd_still_names(fd, filp))
			break;
		// The second pass takes the same range off again. It cannot turn into a third, since
		// F_UNLCK ends the loop.
		flock.l_type = F_UNLCK;
	}
out:
	locks_free_lock(file_lock);
	return error;
}

KAPI int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *l)
{
	return do_fcntl_setlk(fd, filp, cmd, F_SETLKW, l, flock_to_posix_lock);
}

KAPI int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *l)
{
	return do_fcntl_setlk(fd, filp, cmd, F_SETLKW64, l, flock64_to_posix_lock);
}

KAPI void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
	// Most files never see a lock: no work for them on close.
	if (!filp->f_path.dentry->d_inode->i_flock)
		return;
	struct file_lock lock;
	locks_init_lock(&lock);
	lock.fl_type = F_UNLCK;
	lock.fl_flags = FL_POSIX | FL_CLOSE;
	lock.fl_start = 0;
	lock.fl_end = OFFSET_MAX;
	lock.fl_owner = owner;
	lock.fl_pid = (unsigned)current->tgid;
	lock.fl_file = filp;
	(void)vfs_lock_file(filp, F_SETLK, &lock, nullptr);
	// This record lives on the stack and never goes through locks_free_lock, so a private state
	// that the filesystem attached is released by hand.
	if (lock.fl_ops && lock.fl_ops->fl_release_private)
		lock.fl_ops->fl_release_private(&lock);
}

// ---- flock locks ------------------------------------------------------------------------------

static int flock_lock_file(struct file *filp, struct file_lock *request)
{
	struct file_lock *new_fl = nullptr, *fl, **before;
	struct inode *inode = filp->f_path.dentry->d_inode;
	int error = 0;
	bool found = false;

	if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
		new_fl = locks_alloc_lock(0);
		if (!new_fl)
			return -ENOMEM;
	}
	lock_kernel();
	if (!(request->fl_flags & FL_ACCESS)) {
		// This file's own lock goes first: a conversion is an unlock
		// and a new lock, and another waiter may get in between.
		for (before = &inode->i_flock; (fl = *before) != nullptr; before = &fl->fl_next) {
			if (IS_POSIX(fl))
				break;
			if (IS_LEASE(fl) || filp != fl->fl_file)
				continue;
			// Asking again for the type already held succeeds without touching the chain; error is
			// still 0.
			if (request->fl_type == fl->fl_type)
				goto out;
			found = true;
			// The old lock is gone even if the new type then meets a conflict: a non-blocking
			// change from shared to exclusive that returns -EAGAIN leaves the file with no lock.
			locks_delete_lock(before);
			break;
		}
		if (request->fl_type == F_UNLCK) {
			if ((request->fl_flags & FL_EXISTS) && !found)
				error = -ENOENT;
			goto out;
		}
		if (found)
			cond_resched();
	}
	// The scan starts again from the head, as the chain may have changed if the reschedule let
	// others run. It stops at the first POSIX lock or at the end, which is where a new flock lock
	// belongs.
	for (before = &inode->i_flock; (fl = *before) != nullptr; before = &fl->fl_next) {
		if (IS_POSIX(fl))
			break;
		if (IS_LEASE(fl) || !flock_locks_conflict(request, fl))
			continue;
		error = -EAGAIN;
		if (request->fl_flags & FL_SLEEP)
			locks_insert_block(fl, request);
		goto out;
	}
	if (request->fl_flags & FL_ACCESS)
		goto out;
	// The inserted record takes over the request's unit.
	WARN_ON(!request->fl_charged && slab_ub(request));
	// The unit moves instead of being charged twice, and the request's mark is cleared so that
	// freeing the request does not give back what the inserted lock now holds.
	new_fl->fl_charged = request->fl_charged;
	request->fl_charged = 0;
	locks_copy_lock(new_fl, request);
	locks_insert_lock(before, new_fl);
	new_fl = nullptr;
	error = 0;
out:
	unlock_kernel();
	if (new_fl)
		locks_free_lock(new_fl);
	return error;
}

KAPI int flock_lock_file_wait(struct file *filp, struct file_lock *fl)
{
	for (;;) {
		int error = flock_lock_file(filp, fl);
		if (error != -EAGAIN || !(fl->fl_flags & FL_SLEEP))
			return error;
		error = wait_event_interruptible(fl->fl_wait, !fl->fl_next);
		if (error) {
			locks_delete_block(fl);
			return error;
		}
	}
}

static int flock_translate_cmd(int cmd)
{
	// Mandatory-share requests keep their LOCK_* bits as the lock type, which is how later code
	// recognises them. Anything else must be exactly one command; shared and exclusive together
	// give -EINVAL.
	if (cmd & LOCK_MAND)
		return cmd & (LOCK_MAND | LOCK_RW);
	switch (cmd) {
	case LOCK_SH:
		return F_RDLCK;
	case LOCK_EX:
		return F_WRLCK;
	case LOCK_UN:
		return F_UNLCK;
	}
	return -EINVAL;
}

static int flock_make_lock(struct file *filp, struct file_lock **lock, unsigned int cmd)
{
	int type = flock_translate_cmd((int)cmd);
	if (type < 0)
		return type;
	// Only a request that can leave a lock behind is charged. The range is the whole file:
	// fl_start is already 0 from the allocation.
	struct file_lock *fl = locks_alloc_lock(type != F_UNLCK);
	if (!fl)
		return -ENOMEM;
	fl->fl_file = filp;
	fl->fl_pid = (unsigned)current->tgid;
	fl->fl_flags = FL_FLOCK;
	fl->fl_type = (unsigned char)type;
	fl->fl_end = OFFSET_MAX;
	*lock = fl;
	return 0;
}

KAPI long sys_flock(unsigned int fd, unsigned int cmd)
{
	struct file *filp = fget(fd);
	if (!filp)
		return -EBADF;
	bool can_sleep = !(cmd & LOCK_NB);
	cmd &= ~LOCK_NB;
	long error = -EBADF;
	struct file_lock *lock;
	// Unlocking and mandatory-share requests are let through whatever the open mode; the others
	// need a file open for reading or writing.
	if (cmd != LOCK_UN && !(cmd & LOCK_MAND) && !(filp->f_mode & (FMODE_READ | FMODE_WRITE)))
		goto out_putf;
	error = flock_make_lock(filp, &lock, cmd);
	if (error)
		goto out_putf;
	if (can_sleep)
		lock->fl_flags |= FL_SLEEP;
	if (filp->f_op && filp->f_op->flock)
		error = filp->f_op->flock(filp, can_sleep ? F_SETLKW : F_SETLK, lock);
	else
		error = flock_lock_file_wait(filp, lock);
	// The request is only a carrier: flock_lock_file puts a copy on the chain, so this one is
	// freed on success as well as on failure.
	locks_free_lock(lock);
out_putf:
	fput(filp);
	return error;
}

// ---- leases -----------------------------------------------------------------------------------

KAPI int lease_modify(struct file_lock **before, int arg)
{
	struct file_lock *fl = *before;
	int error = assign_type(fl, arg);
	if (error)
		return error;
	// Waiters are woken for any valid new type, as a downgrade may be enough for them. With
	// F_UNLCK the record is freed as well, so the caller must not use it afterwards.
	locks_wake_up_blocks(fl);
	if (arg == F_UNLCK)
		locks_delete_lock(before);
	return 0;
}

// ---- release on close -------------------------------------------------------------------------

KAPI void locks_remove_flock(struct file *filp)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	if (!inode->i_flock)
		return;
	if (filp->f_op && filp->f_op->flock) {
		struct file_lock fl;
		locks_init_lock(&fl);
		fl.fl_pid = (unsigned)current->tgid;
		fl.fl_file = filp;
		fl.fl_flags = FL_FLOCK;
		fl.fl_type = F_UNLCK;
		fl.fl_end = OFFSET_MAX;
		// The filesystem is told first; the walk below then clears whatever this file still has on
		// the local chain.
		filp->f_op->flock(filp, F_SETLKW, &fl);
		if (fl.fl_ops && fl.fl_ops->fl_release_private)
			fl.fl_ops->fl_release_private(&fl);
	}
	lock_kernel();
	struct file_lock *fl, **before = &inode->i_flock;
	while ((fl = *before) != nullptr) {
		if (fl->fl_file == filp) {
			if (IS_FLOCK(fl)) {
				// Deletion pulls the next record into *before, here and for the lease below, hence
				// the continue without a step forward.
				locks_delete_lock(before);
				continue;
			}
			if (IS_LEASE(fl)) {
				lease_modify(before, F_UNLCK);
				continue;
			}
			// The close path took this file's POSIX locks away.
			BUG();
		}
		before = &fl->fl_next;
	}
	unlock_kernel();
}

// ---- mandatory locking ------------------------------------------------------------------------

KAPI int locks_mandatory_locked(struct inode *inode)
{
	fl_owner_t owner = current->files;
	int ret = 0;
	lock_kernel();
	for (struct file_lock *fl = inode->i_flock; fl; fl = fl->fl_next) {
		if (IS_POSIX(fl) && fl->fl_owner != owner) {
			ret = -EAGAIN;
			break;
		}
	}
	unlock_kernel();
	return ret;
}

KAPI int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
			      size_t count)
{
	struct file_lock fl;
	locks_init_lock(&fl);
	fl.fl_owner = current->files;
	fl.fl_pid = (unsigned)current->tgid;
	fl.fl_file = filp;
	// FL_ACCESS makes this a test that adds nothing to the chain, but with FL_SLEEP it can still
	// queue behind a conflicting lock.
	fl.fl_flags = FL_POSIX | FL_ACCESS;
	if (filp && !(filp->f_flags & O_NONBLOCK))
		fl.fl_flags |= FL_SLEEP;
	fl.fl_type = read_write == FLOCK_VERIFY_WRITE ? F_WRLCK : F_RDLCK;
	fl.fl_start = offset;
	// Ends are inclusive: offset 4096 with count 512 tests [4096,4607].
	fl.fl_end = offset + (loff_t)count - 1;
	int error;
	for (;;) {
		error = __posix_lock_file(inode, &fl, nullptr);
		if (error != -EAGAIN || !(fl.fl_flags & FL_SLEEP))
			break;
		error = wait_event_interruptible(fl.fl_wait, !fl.fl_next);
		if (!error) {
			// The permissions may have changed while we slept.
			if ((inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID)
				continue;
		}
		break;
	}
	// fl is on the stack, so it must be off every list before returning; if it was not queued,
	// this does nothing.
	locks_delete_block(&fl);
	return error;
}

// Whether no lock stands against an access of the range: POSIX locks over
// it (for a read, only those that are not read locks) and mandatory-share
// flock locks without the access's bit.
static int lock_may_access(struct inode *inode, loff_t start, unsigned long len, bool write)
{
	int result = 1;
	lock_kernel();
	for (struct file_lock *fl = inode->i_flock; fl; fl = fl->fl_next) {
		if (IS_POSIX(fl)) {
			if (!write && fl->fl_type == F_RDLCK)
				continue;
			if (fl->fl_end < start || fl->fl_start > start + (loff_t)len)
				continue;
		} else if (IS_FLOCK(fl)) {
			// Here the bits grant access: a mandatory-share lock with LOCK_READ lets reads pass,
			// and one without it stops them; LOCK_WRITE does the same for writes. Ordinary flock
			// locks stop neither.
			if (!(fl->fl_type & LOCK_MAND) || (fl->fl_type & (write ? LOCK_WRITE : LOCK_READ)))
				continue;
		} else {
			continue;
		}
		result = 0;
		break;
	}
	unlock_kernel();
	return result;
}

KAPI int lock_may_read(struct inode *inode, loff_t start, unsigned long len)
{
	return lock_may_access(inode, start, len, false);
}

KAPI int lock_may_write(struct inode *inode, loff_t start, unsigned long len)
{
	return lock_may_access(inode, start, len, true);
}

// ---- /proc/locks --------------------------------------------------------------------------------

static void lock_get_status(struct seq_file *f, struct file_lock *fl, int id, const char *pfx)
{
	struct inode *inode = fl->fl_file ? fl->fl_file->f_path.dentry->d_inode : nullptr;
	seq_printf(f, "%d:%s ", id, pfx);
	if (IS_POSIX(fl)) {
		seq_printf(f, "%6s %s ", (fl->fl_flags & FL_ACCESS) ? "ACCESS" : "POSIX ",
			   !inode ? "*NOINODE*" : mandatory_lock(inode) ? "MANDATORY" : "ADVISORY ");
	} else if (IS_FLOCK(fl)) {
		seq_printf(f, (fl->fl_type & LOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
	} else if (IS_LEASE(fl)) {
		seq_printf(f, "LEASE  ");
		if (fl->fl_type & F_INPROGRESS)
			seq_printf(f, "BREAKING  ");
		else if (fl->fl_file)
			seq_printf(f, "ACTIVE    ");
		else
			seq_printf(f, "BREAKER   ");
	} else {
		seq_printf(f, "UNKNOWN UNKNOWN  ");
	}
	// The mandatory-share and in-progress bits are tested before the plain types, since a type
	// carrying them would not compare equal to F_WRLCK.
	if (fl->fl_type & LOCK_MAND) {
		seq_printf(f, "%s ",
			   (fl->fl_type & LOCK_READ) ? (fl->fl_type & LOCK_WRITE) ? "RW   " : "READ "
			   : (fl->fl_type & LOCK_WRITE) ? "WRITE"
							: "NONE ");
	} else if (fl->fl_type & F_INPROGRESS) {
		seq_printf(f, "%s ", (fl->fl_type & ~F_INPROGRESS) == F_UNLCK ? "UNLCK" : "READ ");
	} else {
		seq_printf(f, "%s ", fl->fl_type == F_WRLCK ? "WRITE" : "READ ");
	}
	if (inode)
		seq_printf(f, "%d %02x:%02x:%ld ", pid_to_vpid((pid_t)fl->fl_pid), MAJOR(inode->i_sb->s_dev),
			   MINOR(inode->i_sb->s_dev), (long)inode->i_ino);
	else
		seq_printf(f, "%d <none>:0 ", pid_to_vpid((pid_t)fl->fl_pid));
	if (IS_POSIX(fl)) {
		if (fl->fl_end == OFFSET_MAX)
			seq_printf(f, "%lld EOF\n", (long long)fl->fl_start);
		else
			seq_printf(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
	} else {
		seq_printf(f, "0 EOF\n");
	}
}

static bool lock_visible(struct file_lock *fl)
{
	struct ve_struct *env = get_exec_env();
	// The host environment sees every lock, another one only locks on files opened in it. A record
	// without a file is therefore shown to the host alone.
	return env == &ve0 || (fl->fl_file && fl->fl_file->f_env == env);
}

// The id of the next shown lock lives in the seq file's private word:
// ids are consecutive among the locks this reader may see.
static int locks_show(struct seq_file *f, void *v)
{
	struct file_lock *fl = list_entry((struct list_head *)v, struct file_lock, fl_link);
	if (!lock_visible(fl))
		return 0;
	int id = (int)(long)f->private_;
	lock_get_status(f, fl, id, "");
	// Waiters are printed right after the lock they wait for, under the same id and marked with an
	// arrow.
	for (struct file_lock *bfl : list_range<struct file_lock, &file_lock::fl_block>(&fl->fl_block))
		lock_get_status(f, bfl, id, " ->");
	f->private_ = (void *)(long)(id + 1);
	return 0;
}

static void *locks_start(struct seq_file *f, loff_t *pos)
{
	// The lock stays held until locks_stop, so that neither the list nor a record's waiters change
	// while the entries are being printed.
	lock_kernel();
	f->private_ = (void *)1L;
	return seq_list_start(&file_lock_list, *pos);
}

static void *locks_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &file_lock_list, pos); }

static void locks_stop(struct seq_file *, void *) { unlock_kernel(); }

const struct seq_operations locks_seq_operations = {
	.start = locks_start,
	.stop = locks_stop,
	.next = locks_next,
	.show = locks_show,
};

KAPI int __init filelock_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no check here.
	filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0, SLAB_PANIC | SLAB_UBC,
					   init_once);
	return 0;
}
core_initcall(filelock_init);
