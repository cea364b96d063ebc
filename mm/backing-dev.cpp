// Backing-device congestion: per-direction bits set and cleared by the block
// layer, and the waits that throttle reclaim and the allocator until a device
// of that direction is no longer congested. The per-device page counters
// live here as per-CPU objects.
#include <kavix/backing-dev.h>
#include <kavix/percpu.h>
#include <kavix/bitops.h>
#include <kavix/errno.h>
#include <kavix/sched.h>
#include <kavix/wait.h>
#include <kavix/smp.h>
#include <asm/atomic.h>

static wait_queue_head_t congestion_wqh[2] = {
	__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
	__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1]),
};

struct bdi_counters {
	long v[NR_BDI_STAT_ITEMS];
};

// The backing device of mappings with no device of their own.
struct backing_dev_info default_backing_dev_info = {32, 0, 0, nullptr, 0};

KAPI int bdi_init(struct backing_dev_info *bdi)
{
	bdi->dirty_exceeded = 0;
	bdi->bdi_stat = alloc_percpu(struct bdi_counters);
	if (!bdi->bdi_stat)
		return -ENOMEM;
	int err = prop_local_init_percpu(&bdi->completions);
	if (err) {
		free_percpu(bdi->bdi_stat);
		bdi->bdi_stat = nullptr;
	}
	return err;
}

KAPI void bdi_destroy(struct backing_dev_info *bdi)
{
	prop_local_destroy_percpu(&bdi->completions);
	free_percpu(bdi->bdi_stat);
	bdi->bdi_stat = nullptr;
}

// Counts may be negative on one CPU; only the sum means anything.
KAPI long bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
	long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += percpu_ptr((struct bdi_counters *)bdi->bdi_stat, cpu)->v[item];
	return sum < 0 ? 0 : sum;
}

KAPI void inc_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
	percpu_ptr((struct bdi_counters *)bdi->bdi_stat, smp_processor_id())->v[item]++;
}

KAPI void dec_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
	percpu_ptr((struct bdi_counters *)bdi->bdi_stat, smp_processor_id())->v[item]--;
}

static int congested_bit(int rw) { return rw == WRITE ? BDI_write_congested : BDI_read_congested; }

KAPI void set_bdi_congested(struct backing_dev_info *bdi, int rw)
{
	set_bit(congested_bit(rw), &bdi->state);
}

KAPI void clear_bdi_congested(struct backing_dev_info *bdi, int rw)
{
	wait_queue_head_t *wqh = &congestion_wqh[rw == WRITE ? 1 : 0];
	clear_bit(congested_bit(rw), &bdi->state);
	// After the clear, so that a waiter that saw the bit set is woken.
	smp_mb();
	if (waitqueue_active(wqh))
		__wake_up(wqh, TASK_NORMAL, 1, nullptr);
}

KAPI long congestion_wait(int rw, long timeout)
{
	wait_queue_head_t *wqh = &congestion_wqh[rw == WRITE ? 1 : 0];
	DEFINE_WAIT(wait);
	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	long ret = io_schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	return ret;
}
