// Beancounter statistics in periods: the thread ubstatd ends each period
// (every beancounter's resources copied into their store, the period's
// maxheld and minheld restarted at held) and signals the tasks that asked
// to be told; do_ubstat reads the stored values, the id list and the
// period times for the ubstat call, and takes the callers' requests for
// the end-of-period signal, which may shorten the current period.
// ubs_notify_lock guards the period times, the shortest interval asked
// for, the period timer and the registrations.
#include <kavix/beancounter.h>
#include <kavix/kernel.h>
#include <kavix/capability.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/kthread.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/timer.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/uaccess.h>

#define UBS_TIME_MAX_SEC 2147483UL
#define UBS_TIME_MAX_JIF (UBS_TIME_MAX_SEC * 1000UL)

struct ubstat_notify_entry {
	struct list_head list;
	struct task_struct *task; // referenced
	int signum;
};

unsigned long ubs_start_time, ubs_end_time; // seconds (jiffies / 1000)
unsigned long ubs_min_interval = UBS_TIME_MAX_SEC;
DEFINE_SPINLOCK(ubs_notify_lock);
LIST_HEAD(ubs_notify_list); // guarded by ubs_notify_lock
struct timer_list ubs_timer;
static struct task_struct *ubstatd_task;

static inline unsigned long now_seconds(unsigned long start)
{
	return start + (jiffies - start * 1000UL) / 1000UL;
}

// ---- reading -------------------------------------------------------------------------------

// The stored record of one beancounter, ubs_notify_lock held: its size, or
// -EINVAL for a function that reads nothing of it.
static long ubstat_fill(int func, struct user_beancounter *ub, u32 *out)
{
	u32 start = (u32)ubs_start_time, end = (u32)ubs_end_time;
	switch (func & 0xf0000) {
	case UBSTAT_READ_ONE: {
		int res = func & 0xffff;
		if (res >= UB_RESOURCES)
			return -EINVAL;
		const struct ub_resource &r = ub->store[res];
		out[0] = start;
		out[1] = end;
		out[2] = (u32)r.maxheld;
		out[3] = (u32)r.failcnt;
		return 4 * sizeof(u32);
	}
	case UBSTAT_READ_ALL: {
		out[0] = start;
		out[1] = end;
		auto *p = (struct ubstatparm *)(out + 2);
		for (int k = 0; k < UB_RESOURCES; k++)
			p[k] = {(u32)ub->store[k].maxheld, (u32)ub->store[k].failcnt};
		return 2 * sizeof(u32) + UB_RESOURCES * sizeof(struct ubstatparm);
	}
	case UBSTAT_READ_FULL: {
		out[0] = start;
		out[1] = end;
		auto *p = (struct ubstatparmf *)(out + 2);
		for (int k = 0; k < UB_RESOURCES; k++) {
			const struct ub_resource &r = ub->store[k];
			p[k] = {(u32)r.barrier, (u32)r.limit, (u32)r.held, (u32)r.maxheld, (u32)r.minheld, (u32)r.failcnt,
				0, 0};
		}
		return 2 * sizeof(u32) + UB_RESOURCES * sizeof(struct ubstatparmf);
	}
	default:
		return -EINVAL;
	}
}
static_assert(2 * 4 + UB_RESOURCES * sizeof(struct ubstatparm) == 200);
static_assert(2 * 4 + UB_RESOURCES * sizeof(struct ubstatparmf) == 776);

static long ubstat_get_time(void *buf, unsigned long size)
{
	struct ubstattime t;
	{
		SpinIrqSaveGuard guard(&ubs_notify_lock);
		t = {(u32)ubs_start_time, (u32)ubs_end_time, (u32)now_seconds(ubs_start_time)};
	}
	unsigned long n = min(size, (unsigned long)sizeof(t));
	return copy_to_user(buf, &t, n) ? -EFAULT : (long)n;
}

static long ubstat_get_stat(int func, unsigned int id, void *buf, unsigned long size)
{
	struct user_beancounter *ub = get_exec_ub();
	if (ub && ub->id == id)
		get_beancounter(ub);
	else
		ub = get_beancounter_byuid(id, 0);
	if (!ub)
		return -ESRCH;
	long ret;
	u32 *page = (u32 *)__get_free_page(GFP_KERNEL);
	if (!page) {
		ret = -ENOMEM;
	} else {
		{
			SpinIrqSaveGuard guard(&ubs_notify_lock);
			ret = ubstat_fill(func, ub, page);
		}
		if (ret >= 0) {
			unsigned long n = min(size, (unsigned long)ret);
			ret = copy_to_user(buf, page, n) ? -EFAULT : (long)n;
		}
		free_page((unsigned long)page);
	}
	put_beancounter(ub);
	return ret;
}

// The ids of the top-level beancounters in list order, a page at a time:
// the beancounter the walk stopped at is held while the page is copied
// with the lock dropped, and the walk goes on from it.
static long ubstat_get_list(void *buf, unsigned long size)
{
	u32 *page = (u32 *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	const unsigned long per_page = PAGE_SIZE / sizeof(u32);
	long copied = 0;
	struct user_beancounter *held = nullptr;
	struct list_head *pos = &ub_list_head;
	unsigned long flags;
	spin_lock_irqsave(&ub_hash_lock, flags);
	for (;;) {
		unsigned long n = 0;
		for (pos = pos->next; pos != &ub_list_head && n < per_page; pos = pos->next) {
			struct user_beancounter *ub = list_entry(pos, struct user_beancounter, list);
			if (!ub->parent)
				page[n++] = ub->id;
		}
		bool more = pos != &ub_list_head;
		struct user_beancounter *resume = nullptr;
		if (more) {
			// Resume after the last one taken: step back to it.
			pos = pos->prev;
			resume = get_beancounter(list_entry(pos, struct user_beancounter, list));
		}
		spin_unlock_irqrestore(&ub_hash_lock, flags);
		put_beancounter(held);
		held = resume;

		unsigned long bytes = min(n * sizeof(u32), size - (unsigned long)copied);
		if (copy_to_user((char *)buf + copied, page, bytes)) {
			copied = -EFAULT;
			break;
		}
		copied += (long)bytes;
		if (!more || (unsigned long)copied == size)
			break;
		spin_lock_irqsave(&ub_hash_lock, flags);
	}
	put_beancounter(held);
	free_page((unsigned long)page);
	return copied;
}

// ---- registrations -------------------------------------------------------------------------

static struct ubstat_notify_entry *find_registration(struct task_struct *task)
{
	for (struct ubstat_notify_entry *e : list_range<struct ubstat_notify_entry, &ubstat_notify_entry::list>(&ubs_notify_list))
		if (e->task == task)
			return e;
	return nullptr;
}

// Brings the period's end to at most maxinterval seconds from now.
static void shorten_period(unsigned long maxinterval)
{
	if (maxinterval >= ubs_min_interval)
		return;
	ubs_min_interval = maxinterval;
	long left = (long)(ubs_timer.expires - jiffies);
	unsigned long left_sec = left > 0 ? ((unsigned long)left + 999) / 1000 : 0;
	if (left_sec > maxinterval)
		mod_timer(&ubs_timer, ubs_timer.expires - (left_sec - maxinterval) * 1000UL);
}

static int ubstat_handle_notifrq(const struct ubnotifrq *ureq)
{
	struct ubnotifrq req;
	if (copy_from_user(&req, ureq, sizeof(req)))
		return -EFAULT;
	auto *fresh = (struct ubstat_notify_entry *)kmalloc(sizeof(struct ubstat_notify_entry), GFP_KERNEL);
	if (!fresh)
		return -ENOMEM;

	struct ubstat_notify_entry *stale = nullptr;
	struct task_struct *dropped = nullptr;
	bool used_fresh = false;
	int ret = 0;
	{
		SpinIrqSaveGuard guard(&ubs_notify_lock);
		struct ubstat_notify_entry *existing = find_registration(current);
		if (req.maxinterval <= 0) {
			ret = -EINVAL;
		} else {
			shorten_period(min((unsigned long)req.maxinterval, UBS_TIME_MAX_SEC));
			if (existing) {
				list_del(&existing->list);
				dropped = existing->task;
			}
			if (req.signum) {
				struct ubstat_notify_entry *entry = existing ? existing : fresh;
				used_fresh = !existing;
				get_task_struct(current);
				entry->task = current;
				entry->signum = req.signum;
				list_add(&entry->list, &ubs_notify_list);
			} else {
				stale = existing; // signal 0 only cancels
			}
		}
	}
	if (dropped)
		put_task_struct(dropped);
	if (!used_fresh)
		kfree(fresh);
	kfree(stale);
	return ret;
}

KAPI long do_ubstat(int func, unsigned long arg1, unsigned long arg2, void *buf, unsigned long size)
{
	if (func == UBSTAT_UBPARMNUM)
		return UB_RESOURCES;
	if (func == UBSTAT_UBLIST)
		return ubstat_get_list(buf, size);
	if (!capable(CAP_DAC_OVERRIDE) && !capable(CAP_DAC_READ_SEARCH))
		return -EPERM;

	long ret = func == UBSTAT_GETTIME ? ubstat_get_time(buf, size)
					  : ubstat_get_stat(func, (unsigned int)arg1, buf, size);
	if (ret >= 0) {
		int err = ubstat_handle_notifrq((const struct ubnotifrq *)arg2);
		if (err)
			ret = err;
	}
	return ret;
}

// ---- the period's end ------------------------------------------------------------------

// The beancounter after prev on the list (the first for null), with a
// reference, and prev's reference dropped. A held beancounter stays on the
// list, so the walk goes on from it with the hash lock dropped: the hash
// lock and a beancounter's lock are never held together.
static struct user_beancounter *next_held(struct user_beancounter *prev)
{
	struct user_beancounter *next = nullptr;
	{
		SpinIrqSaveGuard guard(&ub_hash_lock);
		for (struct list_head *pos = prev ? prev->list.next : ub_list_head.next; pos != &ub_list_head;
		     pos = pos->next) {
			struct user_beancounter *ub = list_entry(pos, struct user_beancounter, list);
			if (atomic_inc_not_zero(&ub->refcount)) {
				next = ub;
				break;
			}
		}
	}
	put_beancounter(prev);
	return next;
}

static void ubstat_save_statistics(void)
{
	for (struct user_beancounter *ub = next_held(nullptr); ub; ub = next_held(ub)) {
		SpinIrqSaveGuard guard(&ub->lock);
		memcpy(ub->store, ub->parms, sizeof(ub->store));
		for (int k = 0; k < UB_RESOURCES; k++)
			ub->parms[k].maxheld = ub->parms[k].minheld = ub->parms[k].held;
	}
}

static void ubstat_end_period(void)
{
	{
		SpinIrqSaveGuard guard(&ubs_notify_lock);
		unsigned long expiry = ubs_timer.expires;
		ubs_start_time = ubs_end_time;
		ubs_end_time = ubs_start_time + (expiry - ubs_start_time * 1000UL) / 1000UL;
		mod_timer(&ubs_timer, expiry + ubs_min_interval * 1000UL);
		ubs_min_interval = UBS_TIME_MAX_SEC;
	}
	ubstat_save_statistics();

	// Each registration is used once.
	LIST_HEAD(done);
	{
		ReadGuard tasks(&tasklist_lock);
		SpinIrqSaveGuard guard(&ubs_notify_lock);
		list_splice_init(&ubs_notify_list, &done);
		for (struct ubstat_notify_entry *e : list_range<struct ubstat_notify_entry, &ubstat_notify_entry::list>(&done))
			if (e->task->signal)
				(void)send_sig(e->signum, e->task, 1);
	}
	while (!list_empty(&done)) {
		struct ubstat_notify_entry *e = list_first_entry(&done, struct ubstat_notify_entry, list);
		list_del(&e->list);
		put_task_struct(e->task);
		kfree(e);
	}
}

static int ubstatd(void *)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (time_before(jiffies, ubs_timer.expires)) {
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		ubstat_end_period();
	}
	return 0;
}

// The timer only wakes the thread.
static void ubstat_timer_fn(unsigned long) { wake_up_process(ubstatd_task); }

static int __init ubstatd_init(void)
{
	init_timer(&ubs_timer);
	ubs_timer.function = ubstat_timer_fn;
	// The longest period from now: jiffies start near their wrap, where a
	// fixed 2147483000 would lie half the counter away.
	ubs_timer.expires = jiffies + UBS_TIME_MAX_JIF;
	struct task_struct *task = kthread_run(ubstatd, nullptr, "ubstatd");
	if (IS_ERR(task))
		return (int)PTR_ERR(task);
	ubstatd_task = task;
	add_timer(&ubs_timer);
	return 0;
}
module_init(ubstatd_init);
