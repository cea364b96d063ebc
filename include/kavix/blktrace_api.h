// Block tracing: fixed-size binary records of every step of a request's
// life on one queue, written without locks into per-CPU relay buffers that
// user space reads from debugfs "block/<device>/trace<cpu>". Every event
// site tests the queue's blk_trace pointer first, so an untraced queue
// pays one test.
#pragma once

#include <kavix/types.h>
#include <kavix/blkdev.h>
#include <kavix/bio.h>

struct rchan;
struct dentry;
struct block_device;

// Categories (the high half of a record's action).
enum blktrace_cat {
	BLK_TC_READ = 1 << 0,
	BLK_TC_WRITE = 1 << 1,
	BLK_TC_BARRIER = 1 << 2,
	BLK_TC_SYNC = 1 << 3,
	BLK_TC_QUEUE = 1 << 4,
	BLK_TC_REQUEUE = 1 << 5,
	BLK_TC_ISSUE = 1 << 6,
	BLK_TC_COMPLETE = 1 << 7,
	BLK_TC_FS = 1 << 8,
	BLK_TC_PC = 1 << 9,
	BLK_TC_NOTIFY = 1 << 10,
	BLK_TC_AHEAD = 1 << 11,
	BLK_TC_META = 1 << 12,
	BLK_TC_END = 1 << 15,
};
#define BLK_TC_SHIFT 16
#define BLK_TC_ACT(act) ((u32)(act) << BLK_TC_SHIFT)

// Action codes (the low half).
enum blktrace_act {
	__BLK_TA_QUEUE = 1,
	__BLK_TA_BACKMERGE,
	__BLK_TA_FRONTMERGE,
	__BLK_TA_GETRQ,
	__BLK_TA_SLEEPRQ,
	__BLK_TA_REQUEUE,
	__BLK_TA_ISSUE,
	__BLK_TA_COMPLETE,
	__BLK_TA_PLUG,
	__BLK_TA_UNPLUG_IO,
	__BLK_TA_UNPLUG_TIMER,
	__BLK_TA_INSERT,
	__BLK_TA_SPLIT,
	__BLK_TA_BOUNCE,
	__BLK_TA_REMAP,
};
enum blktrace_notify { __BLK_TN_PROCESS = 0, __BLK_TN_TIMESTAMP };

#define BLK_TA_QUEUE (__BLK_TA_QUEUE | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_BACKMERGE (__BLK_TA_BACKMERGE | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_FRONTMERGE (__BLK_TA_FRONTMERGE | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_GETRQ (__BLK_TA_GETRQ | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_SLEEPRQ (__BLK_TA_SLEEPRQ | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_REQUEUE (__BLK_TA_REQUEUE | BLK_TC_ACT(BLK_TC_REQUEUE))
#define BLK_TA_ISSUE (__BLK_TA_ISSUE | BLK_TC_ACT(BLK_TC_ISSUE))
#define BLK_TA_COMPLETE (__BLK_TA_COMPLETE | BLK_TC_ACT(BLK_TC_COMPLETE))
#define BLK_TA_PLUG (__BLK_TA_PLUG | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_UNPLUG_IO (__BLK_TA_UNPLUG_IO | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_UNPLUG_TIMER (__BLK_TA_UNPLUG_TIMER | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_INSERT (__BLK_TA_INSERT | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_SPLIT (__BLK_TA_SPLIT)
#define BLK_TA_BOUNCE (__BLK_TA_BOUNCE)
#define BLK_TA_REMAP (__BLK_TA_REMAP | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TN_PROCESS (__BLK_TN_PROCESS | BLK_TC_ACT(BLK_TC_NOTIFY))
#define BLK_TN_TIMESTAMP (__BLK_TN_TIMESTAMP | BLK_TC_ACT(BLK_TC_NOTIFY))

#define BLK_IO_TRACE_MAGIC 0x65617400
#define BLK_IO_TRACE_VERSION 0x07

struct blk_io_trace {
	u32 magic;
	u32 sequence;
	u64 time;
	u64 sector;
	u32 bytes;
	u32 action;
	u32 pid;
	u32 device;
	u32 cpu;
	u16 error;
	u16 pdu_len;
} __attribute__((packed));
static_assert(sizeof(struct blk_io_trace) == 48, "trace records are 48 bytes");

// A remap's payload, big-endian: where the bio was, where it goes.
struct blk_io_trace_remap {
	u32 device_from;
	u32 device_to;
	u64 sector_from;
} __attribute__((packed));
static_assert(sizeof(struct blk_io_trace_remap) == 16);

struct blk_user_trace_setup {
	char name[32];
	u16 act_mask;
	u32 buf_size;
	u32 buf_nr;
	u64 start_lba;
	u64 end_lba;
	u32 pid;
};
static_assert(sizeof(struct blk_user_trace_setup) == 64, "the set-up record is 64 bytes");
static_assert(__builtin_offsetof(blk_user_trace_setup, buf_size) == 36 &&
	      __builtin_offsetof(blk_user_trace_setup, start_lba) == 44 &&
	      __builtin_offsetof(blk_user_trace_setup, pid) == 60);

enum blktrace_state { Blktrace_setup = 1, Blktrace_running, Blktrace_stopped };

struct blk_trace {
	int trace_state;
	struct rchan *rchan;
	unsigned long *sequence; // one per CPU
	u16 act_mask;
	u64 start_lba;
	u64 end_lba;
	u32 pid;
	u32 dev;
	struct dentry *dir;
	struct dentry *dropped_file;
	atomic_t dropped;
};

enum : unsigned {
	BLKTRACESETUP = 0xc0401273,
	BLKTRACESTART = 0x1274,
	BLKTRACESTOP = 0x1275,
	BLKTRACETEARDOWN = 0x1276,
};

// A trace's whole buffer space (sub-buffer size times count) stays below
// this: the set-up is open to the host's administrator only, but a typo
// must not take the machine's memory.
#define BLK_TRACE_MAX_BYTES (64u << 20)

KAPI void __blk_add_trace(struct blk_trace *bt, sector_t sector, int bytes, int rw, u32 what, int error, int pdu_len,
			  void *pdu_data);
KAPI int blk_trace_ioctl(struct block_device *bdev, unsigned cmd, char *arg);
KAPI void blk_trace_shutdown(struct request_queue *q);
KAPI int blk_trace_remove(struct request_queue *q);

// The event sites.
KAPI void __blk_add_trace_rq(struct request_queue *q, struct request *rq, u32 what);
static inline void blk_add_trace_rq(struct request_queue *q, struct request *rq, u32 what)
{
	if (unlikely(q->blk_trace))
		__blk_add_trace_rq(q, rq, what);
}

static inline void blk_add_trace_bio(struct request_queue *q, struct bio *bio, u32 what)
{
	auto *bt = (struct blk_trace *)q->blk_trace;
	if (likely(!bt))
		return;
	__blk_add_trace(bt, bio->bi_sector, (int)bio->bi_size, (int)bio->bi_rw, what,
			!bio_flagged(bio, BIO_UPTODATE), 0, nullptr);
}

// Get-request and sleep events, with or without a bio.
static inline void blk_add_trace_generic(struct request_queue *q, struct bio *bio, int rw, u32 what)
{
	auto *bt = (struct blk_trace *)q->blk_trace;
	if (likely(!bt))
		return;
	if (bio)
		blk_add_trace_bio(q, bio, what);
	else
		__blk_add_trace(bt, 0, 0, rw, what, 0, 0, nullptr);
}

KAPI void __blk_add_trace_pdu_int(struct blk_trace *bt, u32 what, unsigned int pdu);
static inline void blk_add_trace_pdu_int(struct request_queue *q, u32 what, unsigned int pdu)
{
	if (unlikely(q->blk_trace))
		__blk_add_trace_pdu_int((struct blk_trace *)q->blk_trace, what, pdu);
}

KAPI void __blk_add_trace_remap(struct blk_trace *bt, struct bio *bio, dev_t dev, sector_t from);
static inline void blk_add_trace_remap(struct request_queue *q, struct bio *bio, dev_t dev, sector_t from)
{
	if (unlikely(q->blk_trace))
		__blk_add_trace_remap((struct blk_trace *)q->blk_trace, bio, dev, from);
}
