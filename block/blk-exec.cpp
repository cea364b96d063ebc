// Running a prepared request (pass-through commands, driver-special
// requests) on a queue, from a caller that waits for it or from one that
// gets a callback.
#include <kavix/blkdev.h>
#include <kavix/elevator.h>
#include <kavix/completion.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <asm/bug.h>
#include <asm/irqflags.h>
#include "blk.h"

KAPI void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head,
				rq_end_io_fn *done)
{
	WARN_ON(irqs_disabled());
	rq->rq_disk = bd_disk;
	rq->cmd_flags |= REQ_NOMERGE;
	rq->end_io = done;
	spin_lock_irq(q->queue_lock);
	__elv_add_request(q, rq, at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK, 1);
	__generic_unplug_device(q);
	spin_unlock_irq(q->queue_lock);
}

// Queue lock held (the completion path).
KAPI void blk_end_sync_rq(struct request *rq, int error)
{
	auto *waiting = (struct completion *)rq->end_io_data;
	rq->end_io_data = nullptr;
	__blk_put_request(rq->q, rq);
	complete(waiting);
}

KAPI int blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head)
{
	DECLARE_COMPLETION_ONSTACK(wait);
	char sense[SCSI_SENSE_BUFFERSIZE];
	rq->ref_count++;
	if (!rq->sense) {
		memset(sense, 0, sizeof(sense));
		rq->sense = sense;
		rq->sense_len = 0;
	}
	rq->end_io_data = &wait;
	blk_execute_rq_nowait(q, bd_disk, rq, at_head, blk_end_sync_rq);
	wait_for_completion(&wait);
	const int err = rq->errors ? -EIO : 0;
	if (rq->sense == sense) {
		rq->sense = nullptr;
		rq->sense_len = 0;
	}
	return err;
}
