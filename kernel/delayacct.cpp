// Delay accounting: each task's record of its block-I/O and swap-in waits
// (the waits themselves are marked by io_schedule and the swap-in path),
// and the sums task statistics report with the scheduler's run-queue
// delays. A task created while accounting is off does not point at its
// record.
#include <kavix/delayacct.h>
#include <kavix/taskstats.h>
#include <kavix/init.h>
#include <kavix/time.h>
#include <kavix/string.h>
#include <kavix/start_kernel.h>

int delayacct_on = 1;

static int __init delayacct_setup_disable(char *)
{
	delayacct_on = 0;
	return 1;
}
__setup("nodelayacct", delayacct_setup_disable);

KAPI void __init delayacct_init(void) { delayacct_tsk_init(&init_task); }

KAPI void __delayacct_tsk_init(struct task_struct *tsk)
{
	spin_lock_init(&tsk->delay_record.lock);
	tsk->delays = &tsk->delay_record;
}

// A negative interval (the clock stepped) is dropped.
static void delayacct_end(struct timespec *start, struct timespec *end, u64 *total, u32 *count)
{
	ktime_get_ts(end);
	struct timespec ts = timespec_sub(*end, *start);
	s64 ns = timespec_to_ns(&ts);
	if (ns < 0)
		return;
	SpinIrqSaveGuard g(&current->delays->lock);
	*total += (u64)ns;
	(*count)++;
}

KAPI void __delayacct_blkio_start(void) { ktime_get_ts(&current->delays->blkio_start); }

KAPI void __delayacct_blkio_end(void)
{
	struct task_delay_info *d = current->delays;
	if (d->flags & DELAYACCT_PF_SWAPIN)
		delayacct_end(&d->blkio_start, &d->blkio_end, &d->swapin_delay, &d->swapin_count);
	else
		delayacct_end(&d->blkio_start, &d->blkio_end, &d->blkio_delay, &d->blkio_count);
}

static u64 ticks_to_ns(unsigned long ticks)
{
	struct timespec ts;
	jiffies_to_timespec(ticks, &ts);
	return (u64)timespec_to_ns(&ts);
}

// A signed total that went backwards (wrapped) reads 0.
static u64 add_wrapsafe(u64 total, u64 more)
{
	s64 sum = (s64)total + (s64)more;
	return sum < (s64)total ? 0 : (u64)sum;
}

KAPI int __delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk)
{
	d->cpu_run_real_total = add_wrapsafe(d->cpu_run_real_total, ticks_to_ns(tsk->utime + tsk->stime));
	d->cpu_scaled_run_real_total =
		add_wrapsafe(d->cpu_scaled_run_real_total, ticks_to_ns(tsk->utimescaled + tsk->stimescaled));

	// The scheduler's figures, read without its lock.
	d->cpu_count += tsk->sched_info.pcount;
	d->cpu_delay_total = add_wrapsafe(d->cpu_delay_total, tsk->sched_info.run_delay);
	d->cpu_run_virtual_total = add_wrapsafe(d->cpu_run_virtual_total, tsk->se.total_runtime);

	SpinIrqSaveGuard g(&tsk->delays->lock);
	u64 tmp = d->blkio_delay_total + tsk->delays->blkio_delay;
	d->blkio_delay_total = tmp < d->blkio_delay_total ? 0 : tmp;
	tmp = d->swapin_delay_total + tsk->delays->swapin_delay;
	d->swapin_delay_total = tmp < d->swapin_delay_total ? 0 : tmp;
	d->blkio_count += tsk->delays->blkio_count;
	d->swapin_count += tsk->delays->swapin_count;
	return 0;
}

KAPI u64 __delayacct_blkio_ticks(struct task_struct *tsk)
{
	SpinIrqSaveGuard g(&tsk->delays->lock);
	return nsec_to_clock_t(tsk->delays->blkio_delay + tsk->delays->swapin_delay);
}
