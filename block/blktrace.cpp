// Block tracing: the four control ioctls, the debugfs directory per traced
// device with its per-CPU relay files and "dropped" count, and the record
// writer the event sites call. Records are reserved and filled with
// interrupts off in this CPU's buffer, the trace's state tested in the
// same stretch, so a stop can wait out the writers before it flushes; the
// queue's pointer is swapped atomically at set-up and teardown.
#include <kavix/blktrace_api.h>
#include <kavix/relay.h>
#include <kavix/debugfs.h>
#include <kavix/genhd.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/mutex.h>
#include <kavix/spinlock.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/ve.h>
#include <kavix/ktime.h>
#include <kavix/time.h>
#include <kavix/smp.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/irqflags.h>
#include <kavix/rcupdate.h>

static unsigned int blktrace_seq = 1;
static DEFINE_MUTEX(blk_tree_mutex);
static struct dentry *blk_tree_root;
static unsigned int root_users;
// An open "dropped" file outlives its trace: teardown clears the inode's
// pointer under this lock before the trace is freed, and a read looks the
// trace up under it.
static DEFINE_SPINLOCK(blk_dropped_lock);

// Fills a record at the current write position of this CPU's buffer;
// interrupts are off. False when no sub-buffer could take it.
static struct blk_io_trace *trace_reserve(struct blk_trace *bt, size_t len)
{
	struct rchan_buf *buf = bt->rchan->buf[smp_processor_id()];
	if (unlikely(buf->offset + len > bt->rchan->subbuf_size) && !relay_switch_subbuf(buf, len))
		return nullptr;
	auto *t = (struct blk_io_trace *)((char *)buf->data + buf->offset);
	buf->offset += len;
	return t;
}

static void trace_note(struct blk_trace *bt, pid_t pid, u32 action, const void *data, size_t len)
{
	struct blk_io_trace *t = trace_reserve(bt, sizeof(*t) + len);
	if (!t)
		return;
	*t = {};
	t->magic = BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION;
	t->time = (u64)ktime_to_ns(ktime_get());
	t->device = bt->dev;
	t->action = action;
	t->pid = (u32)pid;
	t->cpu = (u32)smp_processor_id();
	t->pdu_len = (u16)len;
	memcpy(t + 1, data, len);
}

// A task whose generation is not the current one has not been named in
// this trace yet.
static void trace_note_tsk(struct blk_trace *bt, struct task_struct *tsk)
{
	tsk->btrace_seq = blktrace_seq;
	trace_note(bt, tsk->pid, BLK_TN_PROCESS, tsk->comm, sizeof(tsk->comm));
}

static void trace_note_time(struct blk_trace *bt)
{
	struct timespec now;
	getnstimeofday(&now);
	const u32 words[2] = {(u32)now.tv_sec, (u32)now.tv_nsec};
	unsigned long flags;
	local_irq_save(flags);
	trace_note(bt, 0, BLK_TN_TIMESTAMP, words, sizeof(words));
	local_irq_restore(flags);
}

static bool act_log_check(struct blk_trace *bt, u32 what, sector_t sector, pid_t pid)
{
	if (!(((u32)bt->act_mask << BLK_TC_SHIFT) & what))
		return false;
	if (sector < bt->start_lba || sector > bt->end_lba)
		return false;
	return !bt->pid || (pid_t)bt->pid == pid;
}

KAPI void __blk_add_trace(struct blk_trace *bt, sector_t sector, int bytes, int rw, u32 what, int error, int pdu_len,
			  void *pdu_data)
{
	struct task_struct *tsk = current;
	what |= (rw & 1) ? BLK_TC_ACT(BLK_TC_WRITE) : BLK_TC_ACT(BLK_TC_READ);
	if (rw & (1 << BIO_RW_BARRIER))
		what |= BLK_TC_ACT(BLK_TC_BARRIER);
	if (rw & (1 << BIO_RW_SYNC))
		what |= BLK_TC_ACT(BLK_TC_SYNC);
	if (rw & (1 << BIO_RW_AHEAD))
		what |= BLK_TC_ACT(BLK_TC_AHEAD);
	if (rw & (1 << BIO_RW_META))
		what |= BLK_TC_ACT(BLK_TC_META);
	const pid_t pid = tsk->pid;
	if (!act_log_check(bt, what, sector, pid))
		return;

	unsigned long flags;
	local_irq_save(flags);
	// The state is tested in the same stretch with interrupts off as the
	// record is written: a stop that has seen every processor take an
	// interrupt since it changed the state knows no record is on its way.
	if (unlikely(bt->trace_state != Blktrace_running)) {
		local_irq_restore(flags);
		return;
	}
	if (unlikely(tsk->btrace_seq != blktrace_seq))
		trace_note_tsk(bt, tsk);
	if (struct blk_io_trace *t = trace_reserve(bt, sizeof(*t) + (size_t)pdu_len)) {
		const int cpu = smp_processor_id();
		t->magic = BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION;
		t->sequence = (u32)++bt->sequence[cpu];
		t->time = (u64)ktime_to_ns(ktime_get());
		t->sector = sector;
		t->bytes = (u32)bytes;
		t->action = what;
		t->pid = (u32)pid;
		t->device = bt->dev;
		t->cpu = (u32)cpu;
		t->error = (u16)error;
		t->pdu_len = (u16)pdu_len;
		if (pdu_len)
			memcpy(t + 1, pdu_data, (size_t)pdu_len);
	}
	local_irq_restore(flags);
}

// A request's flags in the bio layout __blk_add_trace reads.
static int rq_trace_rw(struct request *rq)
{
	int rw = rq_data_dir(rq);
	if (blk_barrier_rq(rq))
		rw |= 1 << BIO_RW_BARRIER;
	if (rq_is_sync(rq))
		rw |= 1 << BIO_RW_SYNC;
	if (rq->cmd_flags & REQ_RW_META)
		rw |= 1 << BIO_RW_META;
	return rw;
}

KAPI void __blk_add_trace_rq(struct request_queue *q, struct request *rq, u32 what)
{
	auto *bt = (struct blk_trace *)q->blk_trace;
	const int rw = rq_trace_rw(rq);
	if (blk_pc_request(rq)) {
		what |= BLK_TC_ACT(BLK_TC_PC);
		__blk_add_trace(bt, 0, (int)rq->data_len, rw, what, rq->errors, sizeof(rq->cmd), rq->cmd);
	} else {
		what |= BLK_TC_ACT(BLK_TC_FS);
		__blk_add_trace(bt, rq->hard_sector, (int)(rq->hard_nr_sectors << 9), rw, what, rq->errors, 0, nullptr);
	}
}

KAPI void __blk_add_trace_pdu_int(struct blk_trace *bt, u32 what, unsigned int pdu)
{
	const u64 be = __builtin_bswap64((u64)pdu);
	__blk_add_trace(bt, 0, 0, 0, what, 0, sizeof(be), (void *)&be);
}

KAPI void __blk_add_trace_remap(struct blk_trace *bt, struct bio *bio, dev_t dev, sector_t from)
{
	struct blk_io_trace_remap r = {__builtin_bswap32((u32)dev), __builtin_bswap32((u32)bio->bi_bdev->bd_dev),
				       __builtin_bswap64((u64)from)};
	__blk_add_trace(bt, bio->bi_sector, (int)bio->bi_size, (int)bio->bi_rw, BLK_TA_REMAP,
			!bio_flagged(bio, BIO_UPTODATE), sizeof(r), &r);
}

// ---- debugfs and relay ----------------------------------------------------------------

static void blk_remove_root(void)
{
	if (blk_tree_root) {
		debugfs_remove(blk_tree_root);
		blk_tree_root = nullptr;
	}
}

static void blk_remove_tree(struct dentry *dir)
{
	MutexGuard g(&blk_tree_mutex);
	debugfs_remove(dir);
	if (--root_users == 0)
		blk_remove_root();
}

static struct dentry *blk_create_tree(const char *blk_name)
{
	MutexGuard g(&blk_tree_mutex);
	bool created = false;
	if (!blk_tree_root) {
		blk_tree_root = debugfs_create_dir("block", nullptr);
		if (!blk_tree_root)
			return nullptr;
		created = true;
	}
	struct dentry *dir = debugfs_create_dir(blk_name, blk_tree_root);
	if (dir)
		root_users++;
	else if (created)
		blk_remove_root();
	return dir;
}

static void blk_remove_dropped(struct blk_trace *bt)
{
	{
		SpinGuard g(&blk_dropped_lock);
		bt->dropped_file->d_inode->i_private = nullptr;
	}
	debugfs_remove(bt->dropped_file);
}

static void blk_trace_cleanup(struct blk_trace *bt)
{
	relay_close(bt->rchan);
	blk_remove_dropped(bt);
	blk_remove_tree(bt->dir);
	kfree(bt->sequence);
	kfree(bt);
}

static ssize_t blk_dropped_read(struct file *filp, char *buffer, size_t count, loff_t *ppos)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	char buf[16];
	{
		SpinGuard g(&blk_dropped_lock);
		auto *bt = (struct blk_trace *)inode->i_private;
		if (!bt)
			return -ENODEV; // torn down while the file was open
		snprintf(buf, sizeof(buf), "%u\n", (unsigned)atomic_read(&bt->dropped));
	}
	return simple_read_from_buffer(buffer, count, ppos, buf, strlen(buf));
}

static const struct file_operations blk_dropped_fops = {.owner = nullptr, .read = blk_dropped_read};

static int blk_subbuf_start_callback(struct rchan_buf *buf, void *, void *, size_t)
{
	if (!relay_buf_full(buf))
		return 1;
	auto *bt = (struct blk_trace *)buf->chan->private_data;
	atomic_inc(&bt->dropped);
	return 0;
}

static int blk_remove_buf_file_callback(struct dentry *dentry)
{
	debugfs_remove(dentry);
	return 0;
}

static struct dentry *blk_create_buf_file_callback(const char *filename, struct dentry *parent, int mode,
						   struct rchan_buf *buf, int *)
{
	return debugfs_create_file(filename, (unsigned)mode, parent, buf, &relay_file_operations);
}

static struct rchan_callbacks blk_relay_callbacks = {
	.subbuf_start = blk_subbuf_start_callback,
	.buf_mapped = nullptr,
	.buf_unmapped = nullptr,
	.create_buf_file = blk_create_buf_file_callback,
	.remove_buf_file = blk_remove_buf_file_callback,
};

// ---- control --------------------------------------------------------------------------

static int do_blk_trace_setup(struct request_queue *q, struct block_device *bdev, struct blk_user_trace_setup *buts)
{
	if (!buts->buf_size || !buts->buf_nr)
		return -EINVAL;
	// Checked again when the trace is installed; this keeps a second
	// set-up from failing on the first one's directory instead.
	if (q->blk_trace)
		return -EBUSY;
	if ((u64)buts->buf_size * buts->buf_nr > BLK_TRACE_MAX_BYTES)
		return -EINVAL;
	char b[BDEVNAME_SIZE];
	strcpy(buts->name, bdevname(bdev, b));
	for (char *p = buts->name; *p; p++)
		if (*p == '/')
			*p = '_';

	int ret = -ENOMEM;
	auto *bt = (struct blk_trace *)kzalloc(sizeof(struct blk_trace), GFP_KERNEL);
	if (!bt)
		return ret;
	bt->sequence = (unsigned long *)kzalloc(sizeof(unsigned long) * NR_CPUS, GFP_KERNEL);
	if (!bt->sequence)
		goto err;
	ret = -ENOENT;
	bt->dir = blk_create_tree(buts->name);
	if (!bt->dir)
		goto err;
	bt->dev = (u32)bdev->bd_dev;
	atomic_set(&bt->dropped, 0);
	ret = -EIO;
	bt->dropped_file = debugfs_create_file("dropped", 0444, bt->dir, bt, &blk_dropped_fops);
	if (!bt->dropped_file)
		goto err;
	bt->rchan = relay_open("trace", bt->dir, buts->buf_size, buts->buf_nr, &blk_relay_callbacks, bt);
	if (!bt->rchan)
		goto err;
	bt->act_mask = buts->act_mask ?: (u16)0xffff;
	bt->start_lba = buts->start_lba;
	bt->end_lba = buts->end_lba ?: ~0ULL;
	bt->pid = buts->pid;
	bt->trace_state = Blktrace_setup;
	if (cmpxchg(&q->blk_trace, (void *)nullptr, (void *)bt) != nullptr) {
		ret = -EBUSY;
		goto err;
	}
	return 0;
err:
	if (bt->rchan)
		relay_close(bt->rchan);
	if (bt->dropped_file)
		blk_remove_dropped(bt);
	if (bt->dir)
		blk_remove_tree(bt->dir);
	kfree(bt->sequence);
	kfree(bt);
	return ret;
}

static int blk_trace_setup(struct request_queue *q, struct block_device *bdev, char *arg)
{
	struct blk_user_trace_setup buts;
	if (copy_from_user(&buts, arg, sizeof(buts)))
		return -EFAULT;
	int ret = do_blk_trace_setup(q, bdev, &buts);
	if (ret)
		return ret;
	if (copy_to_user(arg, &buts, sizeof(buts))) {
		blk_trace_remove(q);
		return -EFAULT;
	}
	return 0;
}

static void blk_trace_sync_cpu(void *) {}

// Records are written with interrupts off, the state tested first: once
// every other processor has taken a call interrupt after the state left
// running, none is still writing into the buffers, which the flush that
// follows switches under their feet otherwise. This processor is not in
// such a stretch: it is here.
static void blk_trace_wait_writers(void)
{
	smp_mb();
	(void)smp_call_function(blk_trace_sync_cpu, nullptr, 0, 1);
}

static int blk_trace_startstop(struct request_queue *q, bool start)
{
	auto *bt = (struct blk_trace *)q->blk_trace;
	if (!bt)
		return -EINVAL;
	if (start) {
		if (bt->trace_state != Blktrace_setup && bt->trace_state != Blktrace_stopped)
			return -EINVAL;
		blktrace_seq++;
		smp_mb();
		bt->trace_state = Blktrace_running;
		trace_note_time(bt);
		return 0;
	}
	if (bt->trace_state != Blktrace_running)
		return -EINVAL;
	bt->trace_state = Blktrace_stopped;
	blk_trace_wait_writers();
	relay_flush(bt->rchan);
	return 0;
}

// A running trace is stopped first, so no event site writes into the
// channel being closed.
KAPI int blk_trace_remove(struct request_queue *q)
{
	auto *bt = (struct blk_trace *)xchg(&q->blk_trace, (void *)nullptr);
	if (!bt)
		return -EINVAL;
	bt->trace_state = Blktrace_stopped;
	// Event sites that read the pointer before the swap may still be
	// writing: they run with interrupts off on some CPU.
	synchronize_rcu();
	blk_trace_cleanup(bt);
	return 0;
}

KAPI int blk_trace_ioctl(struct block_device *bdev, unsigned cmd, char *arg)
{
	struct request_queue *q = bdev_get_queue(bdev);
	if (!q)
		return -ENXIO;
	// Traces show every task's I/O on the device and take kernel memory
	// of the caller's choosing.
	if (!ve_is_super(get_exec_env()) || !capable(CAP_SYS_ADMIN))
		return -EPERM;
	MutexGuard g(&bdev->bd_mutex);
	switch (cmd) {
	case BLKTRACESETUP:
		return blk_trace_setup(q, bdev, arg);
	case BLKTRACESTART:
		return blk_trace_startstop(q, true);
	case BLKTRACESTOP:
		return blk_trace_startstop(q, false);
	case BLKTRACETEARDOWN:
		return blk_trace_remove(q);
	default:
		return -ENOTTY;
	}
}

KAPI void blk_trace_shutdown(struct request_queue *q)
{
	if (q->blk_trace) {
		blk_trace_startstop(q, false);
		blk_trace_remove(q);
	}
}
