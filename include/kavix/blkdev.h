// Request queues and requests: the per-device entry of the block layer, the
// requests request-based drivers execute, and the per-task I/O contexts.
#pragma once

#include <kavix/bsg.h>
#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/rbtree.h>
#include <kavix/spinlock.h>
#include <kavix/mutex.h>
#include <kavix/wait.h>
#include <kavix/timer.h>
#include <kavix/workqueue.h>
#include <kavix/kobject.h>
#include <kavix/mempool.h>
#include <kavix/backing-dev.h>
#include <kavix/bio.h>
#include <kavix/genhd.h>
#include <kavix/semaphore.h>
#include <kavix/bitops.h>

struct request_queue;
struct request;
struct elevator_queue;
struct block_device;
struct task_struct;
struct as_io_context;

// Per-task context the schedulers hang their per-process data on.
struct io_context {
	// Atomic, so references can be taken and dropped without a common lock; put_io_context gives
	// one back.
	atomic_t refcount;
	struct task_struct *task;
	unsigned int ioprio_changed;
	unsigned long last_waited; // when the task last became a batcher
	int nr_batch_requests;     // requests it may still allocate while batching
	struct as_io_context *aic; // the anticipatory scheduler's record
	struct rb_root cic_root;
	void *ioc_data;
};

struct request_list {
	// The two-entry arrays hold one entry for each data direction, indexed by the 0 or 1 that
	// rq_data_dir gives, so reads and writes are counted and waited for apart.
	int count[2];
	int starved[2];
	int elvpriv;
	mempool_t *rq_pool;
	wait_queue_head_t wait[2];
};

// This names a function type, not a pointer to one, which is why fields and parameters spell out
// the star. The same goes for the queue's callback types below.
typedef void(rq_end_io_fn)(struct request *, int);

// cmd_type values.
enum rq_cmd_type_bits {
	// cmd_type holds exactly one of these and is compared for equality by blk_fs_request and
	// blk_pc_request; the values are not flags to be combined, and they live apart from cmd_flags.
	REQ_TYPE_FS = 1,
	REQ_TYPE_BLOCK_PC = 2,
	REQ_TYPE_SPECIAL = 8,
};

// cmd_flags bits.
enum rq_flag_bits {
	// Must stay at position 0, since rq_data_dir takes the direction from cmd_flags & 1. The other
	// positions do not follow the bio's: failfast is bit 1 here but bit 3 in bi_rw, so the bits
	// have to be translated one by one and not copied.
	__REQ_RW,
	__REQ_FAILFAST,
	__REQ_SORTED,
	__REQ_SOFTBARRIER,
	__REQ_HARDBARRIER,
	__REQ_FUA,
	__REQ_NOMERGE,
	__REQ_STARTED,
	__REQ_DONTPREP,
	__REQ_QUEUED,
	__REQ_ELVPRIV,
	__REQ_FAILED,
	__REQ_QUIET,
	__REQ_PREEMPT,
	__REQ_ORDERED_COLOR,
	__REQ_RW_SYNC,
	__REQ_ALLOCED,
	__REQ_RW_META,
};
#define REQ_RW (1u << __REQ_RW)
#define REQ_FAILFAST (1u << __REQ_FAILFAST)
#define REQ_SORTED (1u << __REQ_SORTED)
#define REQ_SOFTBARRIER (1u << __REQ_SOFTBARRIER)
#define REQ_HARDBARRIER (1u << __REQ_HARDBARRIER)
#define REQ_FUA (1u << __REQ_FUA)
#define REQ_NOMERGE (1u << __REQ_NOMERGE)
#define REQ_STARTED (1u << __REQ_STARTED)
#define REQ_DONTPREP (1u << __REQ_DONTPREP)
#define REQ_QUEUED (1u << __REQ_QUEUED)
#define REQ_ELVPRIV (1u << __REQ_ELVPRIV)
#define REQ_QUIET (1u << __REQ_QUIET)
#define REQ_ORDERED_COLOR (1u << __REQ_ORDERED_COLOR)
#define REQ_RW_SYNC (1u << __REQ_RW_SYNC)
#define REQ_ALLOCED (1u << __REQ_ALLOCED)
#define REQ_RW_META (1u << __REQ_RW_META)
// Any one of these flags makes rq_mergeable false: a started request may already be with the
// driver, and a barrier must keep its place.
#define RQ_NOMERGE_FLAGS (REQ_NOMERGE | REQ_STARTED | REQ_HARDBARRIER | REQ_SOFTBARRIER)
// Bits 6, 7, 4 and 3 give 0x40 + 0x80 + 0x10 + 0x08 = 0xd8. A name inserted earlier in the enum
// shifts these bits and stops the build here.
static_assert(RQ_NOMERGE_FLAGS == 0xd8);

#define BLK_MAX_CDB 16

struct request {
	struct list_head queuelist;
	struct list_head donelist;
	struct request_queue *q;
	unsigned int cmd_flags;
	unsigned int cmd_type;
	sector_t sector;      // next sector to transfer (driver's view)
	sector_t hard_sector; // next sector to complete (block layer's view)
	unsigned long nr_sectors;
	unsigned int current_nr_sectors;
	// Completion state: rq_byte_size and blk_empty_barrier read this count, while rq_end_sector is
	// built from the driver's sector and nr_sectors. Code that changes one set has to keep in mind
	// who reads the other.
	unsigned long hard_nr_sectors;
	unsigned int hard_cur_sectors;
	// First and last bio of a chain linked through bi_next. The tail pointer lets a back merge
	// append without walking the chain, so both ends must be kept right when the chain changes.
	struct bio *bio;
	struct bio *biotail;
	struct hlist_node hash; // merge hash, keyed by end sector
	struct rb_node rb_node;
	void *elevator_private;
	void *elevator_private2;
	struct gendisk *rq_disk;
	unsigned long start_time;
	unsigned short nr_phys_segments;
	unsigned short nr_hw_segments;
	unsigned short ioprio;
	void *special; // driver data: a request with it never merges
	char *buffer;
	// Meaningful while REQ_QUEUED is set, which is what blk_rq_tagged tests.
	int tag;
	int errors;
	// A plain int, unlike the atomic_t counts in this header, so changes to it need a lock or a
	// single owner.
	int ref_count;
	unsigned int cmd_len;
	unsigned char cmd[BLK_MAX_CDB];
	unsigned int data_len;
	unsigned int sense_len;
	void *data;
	void *sense;
	unsigned int timeout;
	int retries;
	rq_end_io_fn *end_io;
	void *end_io_data;
	struct request *next_rq;
};

#define rq_data_dir(rq) ((rq)->cmd_flags & 1)
// Tests for equality and gives 0 or 1. The flag macros below give the masked bit instead:
// blk_barrier_rq yields 0x10 and rq_is_sync 0x8000, so use them as truth values and do not compare
// them with 1.
#define blk_fs_request(rq) ((rq)->cmd_type == REQ_TYPE_FS)
#define blk_pc_request(rq) ((rq)->cmd_type == REQ_TYPE_BLOCK_PC)
#define blk_sorted_rq(rq) ((rq)->cmd_flags & REQ_SORTED)
#define blk_barrier_rq(rq) ((rq)->cmd_flags & REQ_HARDBARRIER)
#define blk_fua_rq(rq) ((rq)->cmd_flags & REQ_FUA)
#define blk_rq_started(rq) ((rq)->cmd_flags & REQ_STARTED)
#define blk_rq_tagged(rq) ((rq)->cmd_flags & REQ_QUEUED)
// A pass-through request is refused even with no flag set, because its command bytes describe one
// fixed transfer. The argument is evaluated twice, so it must have no side effects.
#define rq_mergeable(rq) (!((rq)->cmd_flags & RQ_NOMERGE_FLAGS) && blk_fs_request(rq))
// A barrier that carries no data, the form blkdev_issue_flush sends. It looks at hard_nr_sectors,
// the block layer's own count.
#define blk_empty_barrier(rq) (blk_barrier_rq(rq) && blk_fs_request(rq) && !(rq)->hard_nr_sectors)
// The sector just after the request: sector 100 with 8 sectors gives 108. A bio that starts at 108
// can therefore be appended, which is why the merge hash is keyed by this value.
#define rq_end_sector(rq) ((rq)->sector + (rq)->nr_sectors)
#define rq_is_sync(rq) ((rq)->cmd_flags & REQ_RW_SYNC)

// Gets the queue alone and has to take the requests from it, whereas make_request_fn_t is handed
// each bio before any request exists for it.
typedef void(request_fn_proc)(struct request_queue *q);
typedef int(make_request_fn_t)(struct request_queue *q, struct bio *bio);
typedef int(prep_rq_fn_t)(struct request_queue *, struct request *);
typedef void(unplug_fn_t)(struct request_queue *);
typedef int(merge_bvec_fn_t)(struct request_queue *, struct bio *, struct bio_vec *);
typedef void(prepare_flush_fn_t)(struct request_queue *, struct request *);
typedef void(softirq_done_fn_t)(struct request *);

// Tag map shared by the queues of one host.
struct blk_queue_tag {
	// tag_index leads from a tag to its request, and tag_map has a bit for each tag.
	struct request **tag_index;
	unsigned long *tag_map;
	int busy;
	int max_depth;
	int real_max_depth;
	// Queues can share one map, so it has to outlive each of them until the last reference is
	// dropped.
	atomic_t refcnt;
};

// queue_flags bits.
#define QUEUE_FLAG_CLUSTER 0
// These are bit numbers for test_bit and set_bit, not masks. Passing 1 << QUEUE_FLAG_PLUGGED,
// which is 128, would address word 4 after queue_flags and change another field.
#define QUEUE_FLAG_QUEUED 1
#define QUEUE_FLAG_STOPPED 2
#define QUEUE_FLAG_READFULL 3
#define QUEUE_FLAG_WRITEFULL 4
#define QUEUE_FLAG_DEAD 5
#define QUEUE_FLAG_REENTER 6
#define QUEUE_FLAG_PLUGGED 7
#define QUEUE_FLAG_ELVSWITCH 8
#define QUEUE_FLAG_BIDI 9
// The one mask in this group, meant for assigning to the whole flag word.
#define QUEUE_FLAG_DEFAULT (1 << QUEUE_FLAG_CLUSTER)

struct request_queue {
	struct list_head queue_head;
	struct request *last_merge;
	struct elevator_queue *elevator;
	struct request_list rq;
	request_fn_proc *request_fn;
	make_request_fn_t *make_request_fn;
	prep_rq_fn_t *prep_rq_fn;
	unplug_fn_t *unplug_fn;
	merge_bvec_fn_t *merge_bvec_fn;
	prepare_flush_fn_t *prepare_flush_fn;
	softirq_done_fn_t *softirq_done_fn;
	sector_t end_sector;
	struct request *boundary_rq;
	struct timer_list unplug_timer;
	int unplug_thresh;
	unsigned long unplug_delay;
	struct work_struct unplug_work;
	struct backing_dev_info backing_dev_info;
	void *queuedata;
	// may_bounce is worked out from this field and bounce_gfp. Code that changes either must bring
	// it up to date, or blk_queue_may_bounce answers from the old limits.
	unsigned long bounce_pfn;
	gfp_t bounce_gfp;
	bool may_bounce; // from the two above, for every bio's test
	unsigned long queue_flags;
	spinlock_t __queue_lock;
	// Lock the queue through this pointer: it can lead to a driver's own lock, given to
	// blk_init_queue, instead of the embedded __queue_lock. Taking the embedded one directly could
	// then guard nothing.
	spinlock_t *queue_lock;
	struct kobject kobj;
	unsigned long nr_requests;
	// Separate on and off thresholds keep the congested state from flipping with each request that
	// comes or goes around a single limit.
	unsigned int nr_congestion_on;
	unsigned int nr_congestion_off;
	unsigned int nr_batching;
	unsigned int max_sectors;
	unsigned int max_hw_sectors;
	unsigned short max_phys_segments;
	unsigned short max_hw_segments;
	unsigned short hardsect_size;
	unsigned int max_segment_size;
	unsigned long seg_boundary_mask;
	unsigned int dma_alignment;
	struct blk_queue_tag *queue_tags;
	struct list_head tag_busy_list;
	unsigned int nr_sorted;
	unsigned int in_flight;
	unsigned int sg_timeout;
	unsigned int sg_reserved_size;
	int node;
	void *blk_trace;
	// ordseq collects the QUEUE_ORDSEQ_ bits of the running barrier sequence. Zero means that none
	// is running, which is what blk_queue_flushing tests.
	unsigned int ordered, next_ordered, ordseq;
	int orderr, ordcolor;
	// Embedded, so a barrier sequence needs no allocation for its own requests. There is one set
	// in the queue, hence one sequence at a time.
	struct request pre_flush_rq, bar_rq, post_flush_rq;
	struct request *orig_bar_rq;
	struct mutex sysfs_lock;
	struct bsg_class_device bsg_dev;
};

#define blk_queue_plugged(q) test_bit(QUEUE_FLAG_PLUGGED, &(q)->queue_flags)
#define blk_queue_tagged(q) test_bit(QUEUE_FLAG_QUEUED, &(q)->queue_flags)
#define blk_queue_stopped(q) test_bit(QUEUE_FLAG_STOPPED, &(q)->queue_flags)
#define blk_queue_flushing(q) ((q)->ordseq)

// Any rw other than READ selects the write flag. Pass a plain data direction, not a bio_rw value,
// whose read-ahead bit would make a read look like a write.
static inline int blk_queue_full(struct request_queue *q, int rw)
{
	return test_bit(rw == READ ? QUEUE_FLAG_READFULL : QUEUE_FLAG_WRITEFULL, &q->queue_flags);
}
static inline void blk_set_queue_full(struct request_queue *q, int rw)
{
	// The atomic form matters: the other queue flags share this word, and a plain read and write
	// back could lose a change made to one of them at the same moment.
	set_bit(rw == READ ? QUEUE_FLAG_READFULL : QUEUE_FLAG_WRITEFULL, &q->queue_flags);
}
static inline void blk_clear_queue_full(struct request_queue *q, int rw)
{
	clear_bit(rw == READ ? QUEUE_FLAG_READFULL : QUEUE_FLAG_WRITEFULL, &q->queue_flags);
}

KAPI unsigned long blk_max_low_pfn, blk_max_pfn;
// The cast comes before the shift because unsigned long has 32 bits: page frame 0x100000 is byte
// address 0x100000000, which would wrap to 0 without it.
#define BLK_BOUNCE_HIGH ((u64)blk_max_low_pfn << 12)
#define BLK_BOUNCE_ANY ((u64)blk_max_pfn << 12)
// The last byte reachable with the 24 address bits of ISA DMA, 16 MiB less one.
#define BLK_BOUNCE_ISA ((u64)0xffffff)

// A queue that reaches all memory and wants no ISA pages never bounces:
// known inline, before the call, on the path every bio of such a queue takes.
static inline bool blk_queue_may_bounce(const struct request_queue *q) { return q->may_bounce; }

#define BLKDEV_MIN_RQ 4
#define BLKDEV_MAX_RQ 128
#define BLK_BATCH_TIME 20 // ticks a woken task may keep batching
#define BLK_BATCH_REQ 32
#define SAFE_MAX_SECTORS 255
// In 512-byte sectors, so 512 KiB. A bio of BIO_MAX_SECTORS has 2048 sectors, twice as much: a bio
// within its own limit can still be too large for a queue with this one.
#define BLK_DEF_MAX_SECTORS 1024
#define MAX_PHYS_SEGMENTS 128
#define MAX_HW_SEGMENTS 128
// Does not fit in 16 bits, which is why max_segment_size is an unsigned int while the segment
// counts beside it are shorts.
#define MAX_SEGMENT_SIZE 65536

// Creation, limits and life cycle.
KAPI struct request_queue *blk_alloc_queue(gfp_t gfp);
KAPI struct request_queue *blk_alloc_queue_node(gfp_t gfp, int node);
// For drivers that work on requests. A driver that takes bios directly starts from blk_alloc_queue
// and installs its function with blk_queue_make_request.
KAPI struct request_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock);
KAPI struct request_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node);
KAPI void blk_queue_make_request(struct request_queue *q, make_request_fn_t *mfn);
KAPI void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors);
KAPI void blk_queue_max_phys_segments(struct request_queue *q, unsigned short max_segments);
KAPI void blk_queue_max_hw_segments(struct request_queue *q, unsigned short max_segments);
KAPI void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
// Takes a mask of ones, the window size less one. With 0xffff a segment may not cross a 64 KiB
// line, so bytes at 0x1ff00 and 0x20000 cannot share one even when they are adjacent in a
// transfer.
KAPI void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
KAPI void blk_queue_hardsect_size(struct request_queue *q, unsigned short size);
// Also a mask: 511 asks for buffers aligned to 512 bytes.
KAPI void blk_queue_dma_alignment(struct request_queue *q, int mask);
KAPI void blk_queue_bounce_limit(struct request_queue *q, u64 dma_addr);
KAPI void blk_queue_prep_rq(struct request_queue *q, prep_rq_fn_t *pfn);
KAPI void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn_t *mbfn);
KAPI void blk_queue_softirq_done(struct request_queue *q, softirq_done_fn_t *fn);
KAPI void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b);
KAPI void blk_queue_congestion_threshold(struct request_queue *q);
KAPI struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev);
KAPI int blk_get_queue(struct request_queue *q);
KAPI void blk_put_queue(struct request_queue *q);
KAPI void blk_cleanup_queue(struct request_queue *q);
KAPI void blk_start_queue(struct request_queue *q);
KAPI void blk_stop_queue(struct request_queue *q);
KAPI void blk_sync_queue(struct request_queue *q);
KAPI void blk_run_queue(struct request_queue *q);
KAPI int kblockd_schedule_work(struct work_struct *work);
KAPI void kblockd_flush_work(struct work_struct *work);
KAPI int blk_register_queue(struct gendisk *disk);
KAPI void blk_unregister_queue(struct gendisk *disk);
KAPI int blk_dev_init(void);

// Requests.
KAPI struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask);
// Pass-through requests carry a sense buffer of this size.
#define SCSI_SENSE_BUFFERSIZE 96
struct gendisk;
// Returns without waiting and reports through done, so the request and its buffers must stay valid
// until that call. blk_execute_rq is the form that waits.
KAPI void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head,
				rq_end_io_fn *done);
KAPI int blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head);
KAPI void blk_end_sync_rq(struct request *rq, int error);
// SCSI-style command blocks from user space (block/scsi_ioctl.cpp).
struct file;
// Eight entries, one for each SCSI command group, which is the top three bits of the opcode:
// opcode 0x28 belongs to group 0x28 >> 5 = 1.
KAPI const unsigned char scsi_command_size[8];
KAPI [[nodiscard]] int blk_verify_command(unsigned char *cmd, int has_write_perm);
KAPI int scsi_cmd_ioctl(struct file *file, struct request_queue *q, struct gendisk *bd_disk, unsigned int cmd,
			void *arg);
KAPI void blk_put_request(struct request *rq);
KAPI void __blk_put_request(struct request_queue *q, struct request *rq);
KAPI void blk_requeue_request(struct request_queue *q, struct request *rq);
KAPI void blk_insert_request(struct request_queue *q, struct request *rq, int at_head, void *data);
KAPI void blk_start_queueing(struct request_queue *q);
KAPI struct request *get_request_wait(struct request_queue *q, int rw_flags, struct bio *bio);

// I/O contexts.
KAPI struct io_context *current_io_context(gfp_t gfp_flags, int node);
KAPI struct io_context *get_io_context(gfp_t gfp_flags, int node);
KAPI void put_io_context(struct io_context *ioc);
KAPI void exit_io_context(void);
KAPI void copy_io_context(struct io_context **pdst, struct io_context **psrc);
// Takes the addresses of the two pointers, so the pointers change places and the contexts
// themselves stay where they are.
KAPI void swap_io_context(struct io_context **ioc1, struct io_context **ioc2);

// Submission, merging and plugging.
KAPI int __make_request(struct request_queue *q, struct bio *bio);
KAPI void blk_plug_device(struct request_queue *q);
KAPI int blk_remove_plug(struct request_queue *q);
KAPI void __generic_unplug_device(struct request_queue *q);
KAPI void generic_unplug_device(struct request_queue *q);
KAPI void blk_unplug(struct request_queue *q);
KAPI void blk_backing_dev_unplug(struct backing_dev_info *bdi, struct page *page);
KAPI void blk_recount_segments(struct request_queue *q, struct bio *bio);
KAPI void blk_recalc_rq_segments(struct request *rq);
struct scatterlist;
// Fills sglist (entries enough for the request's physical segments; the
// last one used is marked) and returns the number of entries.
KAPI int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist);
// An empty barrier to the device, waited for; the sector it reached into
// *error_sector when given. -ENXIO without a queue, -EIO when it failed.
KAPI int blkdev_issue_flush(struct block_device *bdev, sector_t *error_sector);
KAPI void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio);

// Pass-through requests over a caller's buffer.
struct sg_iovec;
KAPI int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio);
KAPI int blk_rq_map_user(struct request_queue *q, struct request *rq, void *ubuf, unsigned long len);
KAPI int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct sg_iovec *iov, int iov_count,
			     unsigned int len);
// Takes the bio and not the request. Keep the bio pointer from the time of mapping, since
// completion moves the request along its chain.
KAPI int blk_rq_unmap_user(struct bio *bio);
KAPI int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len,
			 gfp_t gfp_mask);
KAPI void init_request_from_bio(struct request *req, struct bio *bio);
// A back merge adds a bio that starts where the request ends, a front merge one that ends where
// the request starts. For a request on sectors 100 to 107, that is a bio at sector 108, or one of
// 8 sectors at 92.
KAPI int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
KAPI int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
KAPI int attempt_back_merge(struct request_queue *q, struct request *rq);
KAPI int attempt_front_merge(struct request_queue *q, struct request *rq);

// Completion and statistics.
KAPI int end_that_request_first(struct request *req, int uptodate, int nr_sectors);
// Counts bytes where end_that_request_first counts 512-byte sectors: 8 there is 4096 here.
KAPI int end_that_request_chunk(struct request *req, int uptodate, int nr_bytes);
// Comes once the calls above have completed all of the request's data; the request is finished
// with after it.
KAPI void end_that_request_last(struct request *req, int uptodate);
KAPI void end_request(struct request *req, int uptodate);
KAPI void end_queued_request(struct request *rq, int uptodate);
KAPI void end_dequeued_request(struct request *rq, int uptodate);
KAPI void blk_complete_request(struct request *req);
KAPI void drive_stat_acct(struct request *rq, int new_io);
KAPI void blk_dump_rq_flags(struct request *rq, const char *msg);
KAPI void blk_recalc_rq_sectors(struct request *rq, int nsect);

// Ordered (barrier) sequences.
#define QUEUE_ORDERED_NONE 0x00
// The low two bits choose how order is kept, by draining the queue or by ordered tags. The bits
// from 0x10 up choose the steps around the barrier and combine with either.
#define QUEUE_ORDERED_BY_DRAIN 0x01
#define QUEUE_ORDERED_BY_TAG 0x02
#define QUEUE_ORDERED_PREFLUSH 0x10
#define QUEUE_ORDERED_POSTFLUSH 0x20
#define QUEUE_ORDERED_FUA 0x40
#define QUEUE_ORDERED_DRAIN QUEUE_ORDERED_BY_DRAIN
#define QUEUE_ORDERED_DRAIN_FLUSH (QUEUE_ORDERED_DRAIN | QUEUE_ORDERED_PREFLUSH | QUEUE_ORDERED_POSTFLUSH)
// FUA takes the place of the flush after the barrier: the write itself reaches the medium before
// it completes, so only data written earlier needs a flush.
#define QUEUE_ORDERED_DRAIN_FUA (QUEUE_ORDERED_DRAIN | QUEUE_ORDERED_PREFLUSH | QUEUE_ORDERED_FUA)
#define QUEUE_ORDERED_TAG QUEUE_ORDERED_BY_TAG
#define QUEUE_ORDERED_TAG_FLUSH (QUEUE_ORDERED_TAG | QUEUE_ORDERED_PREFLUSH | QUEUE_ORDERED_POSTFLUSH)
#define QUEUE_ORDERED_TAG_FUA (QUEUE_ORDERED_TAG | QUEUE_ORDERED_PREFLUSH | QUEUE_ORDERED_FUA)
// 0x01 + 0x10 + 0x20 = 0x31 and 0x02 + 0x10 + 0x40 = 0x52.
static_assert(QUEUE_ORDERED_DRAIN_FLUSH == 0x31 && QUEUE_ORDERED_TAG_FUA == 0x52);

// Steps of a sequence, filled in this order; the current one is the
// lowest clear bit.
#define QUEUE_ORDSEQ_STARTED 0x01
// With ordseq at 0x07 the start, drain and first flush are over, and the lowest clear bit, 0x08,
// names the barrier itself as the current step. At 0x1f the lowest clear bit is QUEUE_ORDSEQ_DONE.
#define QUEUE_ORDSEQ_DRAIN 0x02
#define QUEUE_ORDSEQ_PREFLUSH 0x04
#define QUEUE_ORDSEQ_BAR 0x08
#define QUEUE_ORDSEQ_POSTFLUSH 0x10
#define QUEUE_ORDSEQ_DONE 0x20

// A mode with a flush step needs prepare_flush_fn, since only the driver knows the command that
// flushes its device.
KAPI int blk_queue_ordered(struct request_queue *q, unsigned ordered, prepare_flush_fn_t *prepare_flush_fn);
// Takes the address of the caller's request pointer, so the request to be issued next can be
// replaced by a step of the sequence.
KAPI int blk_do_ordered(struct request_queue *q, struct request **rqp);
KAPI unsigned blk_ordered_cur_seq(struct request_queue *q);
KAPI unsigned blk_ordered_req_seq(struct request *rq);
KAPI void blk_ordered_complete_seq(struct request_queue *q, unsigned seq, int error);

// Tagged queueing.
KAPI int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags);
// Makes a map that belongs to no queue yet, so that it can be given to blk_queue_init_tags for
// several of them.
KAPI struct blk_queue_tag *blk_init_tags(int depth);
KAPI int blk_queue_resize_tags(struct request_queue *q, int new_depth);
KAPI struct request *blk_queue_find_tag(struct request_queue *q, int tag);
KAPI int blk_queue_start_tag(struct request_queue *q, struct request *rq);
KAPI void blk_queue_end_tag(struct request_queue *q, struct request *rq);
KAPI void blk_queue_invalidate_tags(struct request_queue *q);
KAPI void blk_queue_free_tags(struct request_queue *q);
KAPI void blk_free_tags(struct blk_queue_tag *bqt);

// A file system request is measured by the sectors still to complete, so 8 left gives 4096 and the
// result shrinks as parts finish. Other types may move lengths that are not whole sectors and use
// data_len.
static inline unsigned int rq_byte_size(const struct request *rq)
{
	return blk_fs_request(rq) ? rq->hard_nr_sectors << 9 : rq->data_len;
}

// What HDIO_GETGEO returns.
struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned long start;
};
// User space reads this layout, 1 + 1 + 2 + 4 bytes, so a changed or added field would break
// programs already built.
static_assert(sizeof(struct hd_geometry) == 8);
struct file;
struct inode;

// A disk driver's operations.
struct block_device_operations {
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
	int (*ioctl)(struct inode *, struct file *, unsigned, unsigned long);
	long (*unlocked_ioctl)(struct file *, unsigned, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned, unsigned long);
	int (*direct_access)(struct block_device *, sector_t, unsigned long *);
	int (*media_changed)(struct gendisk *);
	int (*revalidate_disk)(struct gendisk *);
	int (*getgeo)(struct block_device *, struct hd_geometry *);
	// The module behind these functions, which has to stay loaded while a device can still call
	// them.
	struct module *owner;
};

// An opened block device: a whole disk or one partition, allocated with its
// inode in the bdev file system.
struct block_device {
	dev_t bd_dev;
	struct inode *bd_inode;
	int bd_openers;
	struct mutex bd_mutex;
	struct semaphore bd_mount_sem;
	struct list_head bd_inodes;
	void *bd_holder;
	// A count beside the holder pointer, because one holder may claim the device more than once
	// and must release it as often.
	int bd_holders;
	struct list_head bd_holder_list;
	struct block_device *bd_contains; // the whole disk while open
	// The inode's size in sectors, 0 for unknown: the end-of-device test
	// of every bio reads it without the size's sequence count and shift.
	// Whoever sets the size sets both, through bd_size_write.
	sector_t bd_nr_sectors;
	unsigned bd_block_size;
	struct hd_struct *bd_part;
	unsigned bd_part_count;
	int bd_invalidated;
	struct gendisk *bd_disk;
	struct list_head bd_list;
	struct backing_dev_info *bd_inode_backing_dev_info;
	unsigned long bd_private;
};

// Follows bd_disk without a test, so the device must have its disk attached. bdev_hardsect_size
// below is the one that accepts a device without a disk.
static inline struct request_queue *bdev_get_queue(struct block_device *bdev)
{
	return bdev->bd_disk->queue;
}

// The device's sector size, 512 for a device without a queue.
static inline unsigned bdev_hardsect_size(struct block_device *bdev)
{
	struct request_queue *q = bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
	// A queue whose sector size is still 0 also gets 512, so callers can divide by the result.
	return q && q->hardsect_size ? q->hardsect_size : 512;
}

// Block devices.
KAPI struct block_device *I_BDEV(struct inode *inode);
// The device comes with a reference, to be given back with bdput.
KAPI struct block_device *bdget(dev_t dev);
KAPI void bdput(struct block_device *bdev);
KAPI void bd_forget(struct inode *inode);
// The holder is compared by address, so it should be a pointer that is unique to the claimer;
// bd_release ends the claim. Check the result, as another holder may have the device.
KAPI int bd_claim(struct block_device *bdev, void *holder);
KAPI void bd_release(struct block_device *bdev);
// A claim that a holding directory (a disk's "slaves") shows in sysfs, with
// a link back in the device's "holders"; claims through one directory
// share its links.
struct kobject;
KAPI int bd_claim_by_kobject(struct block_device *bdev, void *holder, struct kobject *kobj);
KAPI void bd_release_from_kobject(struct block_device *bdev, struct kobject *kobj);
KAPI int bd_claim_by_disk(struct block_device *bdev, void *holder, struct gendisk *disk);
KAPI void bd_release_from_disk(struct block_device *bdev, struct gendisk *disk);
KAPI void kill_bdev(struct block_device *bdev);
KAPI int sync_blockdev(struct block_device *bdev);
KAPI int fsync_bdev(struct block_device *bdev);
// Holds the device's file system still (writers wait) until thaw_bdev,
// which takes what freeze_bdev returned: the super block or null.
KAPI struct super_block *freeze_bdev(struct block_device *bdev);
KAPI void thaw_bdev(struct block_device *bdev, struct super_block *sb);
KAPI int __invalidate_device(struct block_device *bdev);
KAPI int check_disk_change(struct block_device *bdev);
KAPI int set_blocksize(struct block_device *bdev, int size);
KAPI int sb_set_blocksize(struct super_block *sb, int size);
KAPI int sb_min_blocksize(struct super_block *sb, int size);
KAPI void bd_set_size(struct block_device *bdev, loff_t size);
// The device's size in bytes, in its inode and in sectors beside it.
KAPI void bd_size_write(struct block_device *bdev, loff_t size);
KAPI int blkdev_get(struct block_device *bdev, unsigned mode, unsigned flags);
KAPI int blkdev_put(struct block_device *bdev);
KAPI struct block_device *open_by_devnum(dev_t dev, unsigned mode);
KAPI struct block_device *lookup_bdev(const char *path, int mask);
// Opens and claims in one step, so it is paired with close_bdev_excl, which gives up both. A
// device from open_by_devnum carries no claim and goes back through blkdev_put.
KAPI struct block_device *open_bdev_excl(const char *path, int flags, void *holder);
KAPI void close_bdev_excl(struct block_device *bdev);
KAPI void bdev_cache_init(void);
KAPI const struct file_operations def_blk_fops;
KAPI struct super_block *blockdev_superblock;
KAPI int blkdev_ioctl(struct inode *inode, struct file *file, unsigned cmd, unsigned long arg);
// Direct I/O on a device file: every block maps to itself, no locking.
KAPI ssize_t blkdev_direct_IO(int rw, struct kiocb *iocb, const struct iovec *iov, loff_t offset,
			      unsigned long nr_segs);
KAPI int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg);

// Block-device ioctl command numbers.
enum : unsigned {
	// The fixed unsigned type matches the cmd parameter of the ioctl functions and holds values
	// with the top bit set, such as 0x80041270, which do not fit in an int.
	HDIO_GETGEO = 0x0301,
	BLKROSET = 0x125d,
	BLKROGET = 0x125e,
	BLKRRPART = 0x125f,
	// Answers in 512-byte sectors in an unsigned long; BLKGETSIZE64 answers in bytes.
	BLKGETSIZE = 0x1260,
	BLKFLSBUF = 0x1261,
	BLKRASET = 0x1262,
	BLKRAGET = 0x1263,
	BLKFRASET = 0x1264,
	BLKFRAGET = 0x1265,
	BLKSECTGET = 0x1267,
	BLKSSZGET = 0x1268,
	BLKPG = 0x1269,
	// From here the numbers carry the usual ioctl encoding: 0x8 on top for a result read by the
	// caller, 0x4 for an argument written, then the size 4, the type 0x12 and the command 0x70.
	BLKBSZGET = 0x80041270,
	BLKBSZSET = 0x40041271,
	// The encoded size is 4, that of a 32-bit size_t, although the value stored is 64 bits wide;
	// the number is fixed by the user interface, so do not derive the copy length from it.
	BLKGETSIZE64 = 0x80041272,
};
