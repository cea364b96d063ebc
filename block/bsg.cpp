// bsg: a character device per registered queue for SCSI pass-through
// commands with the 160-byte header. The ioctl runs one command and waits;
// write queues commands (up to max_queue per open device) and read returns
// their completed headers in completion order.
#include <kavix/bsg.h>
#include <kavix/blkdev.h>
#include <kavix/bio.h>
#include <kavix/capability.h>
#include <kavix/cdev.h>
#include <kavix/device.h>
#include <kavix/err.h>
#include <kavix/fs.h>
#include <kavix/idr.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/list.h>
#include <kavix/mutex.h>
#include <kavix/poll.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/spinlock.h>
#include <kavix/string.h>
#include <kavix/sysfs.h>
#include <kavix/time.h>
#include <kavix/wait.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

// Turns a sg_io_v4 header from user space into a block request, runs it and writes the outcome
// back into the same header. SG_IO and write both build the request with bsg_map_hdr and finish it
// in blk_complete_sgv4_hdr_rq. SG_IO does so in one call, while write parks the request in a
// bsg_command that bsg_rq_end_io moves from the busy list to the done list for a later read. Opens
// of one minor share a bsg_device; bsg_mutex covers finding and tearing it down, its spinlock the
// lists and counts.
#define BSG_MAX_DEVS 32768
#define BSG_DEFAULT_CMDS 64
// Has to stay a power of two, because bsg_dev_idx_hash masks with the size less one: minor 13 goes
// to chain 13 & 7 = 5.
#define BSG_LIST_SIZE 8

// Bits of bsg_device.flags, taken from the open file by bsg_set_flags.
enum {
	BSG_F_BLOCK = 1 << 1,
	BSG_F_WRITE_PERM = 1 << 2,
};

enum {
	SG_GET_COMMAND_Q = 0x2270,
	SG_SET_COMMAND_Q = 0x2271,
	SG_IO = 0x2285,
};

// One per minor in use, however many times it is open; ref_count counts the opens and the last
// release frees it. A command holds its slot in queued_cmds from bsg_alloc_command to
// bsg_free_command, so that count also covers commands that are on neither list.
struct bsg_device {
	// Holds a queue reference from bsg_get_device, dropped in bsg_put_device after the last
	// command is finished.
	struct request_queue *queue;
	spinlock_t lock; // the lists and counts; completion takes it from interrupts
	struct list_head busy_list;
	struct list_head done_list;
	struct hlist_node dev_list; // in its minor's chain, under bsg_mutex
	atomic_t ref_count;
	int minor;
	int queued_cmds; // slots taken, queued or done and not yet read
	// Length of done_list, changed together with it under the lock; the waits on wq_done use it as
	// their condition.
	int done_cmds;
	wait_queue_head_t wq_done;
	wait_queue_head_t wq_free;
	char name[20];
	int max_queue;
	unsigned long flags;
};

// A command sent by write. It lives from there until a read or the last close has finished it, and
// its sense buffer has to last as long because the request points into it.
struct bsg_command {
	struct bsg_device *bd;
	struct list_head list;
	struct request *rq;
	// Both bio pointers are saved before the request runs; the unmapping at the end works from
	// these and not from the request.
	struct bio *bio;
	struct bio *bidi_bio;
	unsigned long start; // jiffies
	struct sg_io_v4 hdr;
	char sense[SCSI_SENSE_BUFFERSIZE];
};

static DEFINE_MUTEX(bsg_mutex); // the device chains, the minors, device teardown
static struct hlist_head bsg_device_list[BSG_LIST_SIZE];
static struct idr bsg_minor_idr;
// Null until bsg_init has succeeded; bsg_register_queue refuses with -ENODEV while it is.
static struct dev_class *bsg_class;
static int bsg_major;
static struct cdev bsg_cdev;
static struct kmem_cache *bsg_cmd_cachep;

// A user pointer of the header: one that does not fit this machine's
// addresses cannot be user memory.
static void *uptr(u64 p) { return (p >> 32) ? (void *)~0UL : (void *)(unsigned long)p; }

// ---- requests from headers ---------------------------------------------------------------

static int bsg_validate_sgv4_hdr(struct request_queue *q, const struct sg_io_v4 *hdr, int *rw)
{
	// The length check matters later: blk_fill_sgv4_hdr_rq copies request_len bytes into a command
	// buffer of BLK_MAX_CDB.
	if (hdr->guard != 'Q' || hdr->request_len > BLK_MAX_CDB)
		return -EINVAL;
	// max_sectors counts 512-byte sectors: with 1024 of them, either direction may carry up to
	// 1024 << 9 = 524288 bytes. Zero lengths pass, for a command without data.
	if (hdr->dout_xfer_len > (q->max_sectors << 9) || hdr->din_xfer_len > (q->max_sectors << 9))
		return -EIO;
	if (hdr->protocol != BSG_PROTOCOL_SCSI)
		return -EINVAL;
	if (hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_CMD && hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_TRANSPORT)
		return -EINVAL;
	*rw = hdr->dout_xfer_len ? WRITE : READ;
	return 0;
}

static int blk_fill_sgv4_hdr_rq(struct request_queue *q, struct request *rq, const struct sg_io_v4 *hdr,
				bool has_write_perm)
{
	// A command shorter than BLK_MAX_CDB leaves zeros behind it.
	memset(rq->cmd, 0, BLK_MAX_CDB);
	if (copy_from_user(rq->cmd, uptr(hdr->request), hdr->request_len))
		return -EFAULT;
	// The two subprotocols have different gates: a SCSI command is checked by its bytes and the
	// write permission, a transport request needs CAP_SYS_RAWIO whatever it contains.
	if (hdr->subprotocol == BSG_SUB_PROTOCOL_SCSI_CMD) {
		if (blk_verify_command(rq->cmd, has_write_perm))
			return -EPERM;
	} else if (!capable(CAP_SYS_RAWIO)) {
		return -EPERM;
	}
	rq->cmd_len = (unsigned short)hdr->request_len;
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->timeout = msecs_to_jiffies(hdr->timeout);
	// A timeout of zero, or one that converts to zero ticks, falls back to the queue's own, and if
	// that is zero too, to 60 seconds.
	if (!rq->timeout)
		rq->timeout = q->sg_timeout;
	if (!rq->timeout)
		rq->timeout = msecs_to_jiffies(60000);
	return 0;
}

// Undoes bsg_map_hdr for a request that was not run. Either bio may still be null, depending on
// how far the mapping got. The second request of a bidirectional pair goes first, as it is reached
// through the first.
static void bsg_put_rq(struct request *rq)
{
	if (struct request *next = rq->next_rq) {
		if (next->bio)
			(void)blk_rq_unmap_user(next->bio);
		blk_put_request(next);
	}
	if (rq->bio)
		(void)blk_rq_unmap_user(rq->bio);
	blk_put_request(rq);
}

// Returns a request ready to run or an ERR_PTR, not null. From the moment the request exists,
// failures leave through out, where bsg_put_rq releases whatever has been attached so far.
static struct request *bsg_map_hdr(struct bsg_device *bd, const struct sg_io_v4 *hdr)
{
	struct request_queue *q = bd->queue;
	int rw;
	int ret = bsg_validate_sgv4_hdr(q, hdr, &rw);
	if (ret)
		return (struct request *)ERR_PTR(ret);
	struct request *rq = blk_get_request(q, rw, GFP_KERNEL);
	if (!rq)
		return (struct request *)ERR_PTR(-ENOMEM);
	ret = blk_fill_sgv4_hdr_rq(q, rq, hdr, bd->flags & BSG_F_WRITE_PERM);
	if (ret)
		goto out;
	// Data both ways: rw is WRITE whenever there is output, so input as well means a second, READ
	// request for the other half.
	if (rw == WRITE && hdr->din_xfer_len) {
		if (!test_bit(QUEUE_FLAG_BIDI, &q->queue_flags)) {
			ret = -EOPNOTSUPP;
			goto out;
		}
		struct request *next = blk_get_request(q, READ, GFP_KERNEL);
		if (!next) {
			ret = -ENOMEM;
			goto out;
		}
		// Linked before its buffer is mapped, so that bsg_put_rq finds and releases it if the
		// mapping fails.
		rq->next_rq = next;
		next->cmd_type = rq->cmd_type;
		ret = blk_rq_map_user(q, next, uptr(hdr->din_xferp), hdr->din_xfer_len);
		if (ret)
			goto out;
	}
	// With both lengths set, rq takes the output and the input already sits on next_rq. With
	// neither, ret is still 0 and the request goes out without a buffer.
	if (hdr->dout_xfer_len)
		ret = blk_rq_map_user(q, rq, uptr(hdr->dout_xferp), hdr->dout_xfer_len);
	else if (hdr->din_xfer_len)
		ret = blk_rq_map_user(q, rq, uptr(hdr->din_xferp), hdr->din_xfer_len);
	if (!ret)
		return rq;
out:
	bsg_put_rq(rq);
	return (struct request *)ERR_PTR(ret);
}

// Fills the header's results in and releases the request and its buffers.
static int blk_complete_sgv4_hdr_rq(struct request *rq, struct sg_io_v4 *hdr, struct bio *bio, struct bio *bidi_bio)
{
	int ret = 0;
	// Splits the result word into its parts: errors of 0x08000002 gives device status 1, transport
	// status 0 and driver status 8, and sets bit 0 of info.
	hdr->device_status = (u32)(rq->errors >> 1) & 0x7f;
	hdr->transport_status = (u32)(rq->errors >> 16) & 0xff;
	hdr->driver_status = (u32)(rq->errors >> 24) & 0xff;
	hdr->info = 0;
	if (hdr->device_status || hdr->transport_status || hdr->driver_status)
		hdr->info |= 1;
	hdr->response_len = 0;
	if (rq->sense_len && hdr->response) {
		// Copies the shorter of the two lengths: 18 bytes of sense into a 32-byte response area
		// gives a response_len of 18. It stays 0 if the copy fails.
		const unsigned len = hdr->max_response_len < rq->sense_len ? hdr->max_response_len : rq->sense_len;
		if (copy_to_user(uptr(hdr->response), rq->sense, len))
			ret = -EFAULT;
		else
			hdr->response_len = len;
	}
	// After completion data_len holds what was not transferred. A pair reports output from the
	// first request and input from the second; a single request fills only the field of its own
	// direction.
	if (struct request *next = rq->next_rq) {
		hdr->dout_resid = (s32)rq->data_len;
		hdr->din_resid = (s32)next->data_len;
		(void)blk_rq_unmap_user(bidi_bio);
		blk_put_request(next);
		rq->next_rq = nullptr;
	} else if (rq_data_dir(rq) == READ) {
		hdr->din_resid = (s32)rq->data_len;
	} else {
		hdr->dout_resid = (s32)rq->data_len;
	}
	// A failed sense copy does not skip the clean-up: the buffers are still unmapped and the
	// request put, and the copy's error is returned ahead of the unmap's.
	int r = bio ? blk_rq_unmap_user(bio) : 0;
	blk_put_request(rq);
	return ret ?: r;
}

// ---- queued commands ---------------------------------------------------------------------

static struct bsg_command *bsg_alloc_command(struct bsg_device *bd)
{
	{
		// The slot is taken before the allocation, which may sleep and so cannot run under the
		// spinlock. Testing and counting under one hold keeps concurrent writers within the limit:
		// at 64 taken of 64 the next one gets -EINVAL.
		SpinIrqSaveGuard g(&bd->lock);
		if (bd->queued_cmds >= bd->max_queue)
			return (struct bsg_command *)ERR_PTR(-EINVAL);
		bd->queued_cmds++;
	}
	auto *bc = (struct bsg_command *)kmem_cache_zalloc(bsg_cmd_cachep, GFP_KERNEL);
	if (!bc) {
		// Gives the reserved slot back.
		SpinIrqSaveGuard g(&bd->lock);
		bd->queued_cmds--;
		return (struct bsg_command *)ERR_PTR(-ENOMEM);
	}
	bc->bd = bd;
	INIT_LIST_HEAD(&bc->list);
	return bc;
}

static void bsg_free_command(struct bsg_command *bc)
{
	// Read out first, because bc is gone after the free. The slot is released last, and then
	// writers polling for room are woken.
	struct bsg_device *bd = bc->bd;
	kmem_cache_free(bsg_cmd_cachep, bc);
	{
		SpinIrqSaveGuard g(&bd->lock);
		bd->queued_cmds--;
	}
	wake_up(&bd->wq_free);
}

// The completion path, with the queue lock held.
static void bsg_rq_end_io(struct request *rq, int)
{
	// Only times the command and changes its list. Unmapping and copying to user memory wait for
	// bsg_complete, which runs in the process that reads or closes.
	auto *bc = (struct bsg_command *)rq->end_io_data;
	struct bsg_device *bd = bc->bd;
	bc->hdr.duration = jiffies_to_msecs(jiffies - bc->start);
	{
		SpinIrqSaveGuard g(&bd->lock);
		// Adding at the tail gives readers completion order; queued_cmds stays as it is, since the
		// slot is held until the command is freed.
		list_move_tail(&bc->list, &bd->done_list);
		bd->done_cmds++;
	}
	wake_up(&bd->wq_done);
}

// Takes over rq, which from here on is released through bsg_complete.
static void bsg_add_command(struct bsg_device *bd, struct bsg_command *bc, struct request *rq)
{
	rq->sense = bc->sense;
	rq->sense_len = 0;
	bc->rq = rq;
	bc->bio = rq->bio;
	if (rq->next_rq)
		bc->bidi_bio = rq->next_rq->bio;
	bc->start = jiffies;
	{
		// On the busy list before the request starts: it may complete at once, and bsg_rq_end_io
		// moves the entry from whatever list it is on.
		SpinIrqSaveGuard g(&bd->lock);
		list_add_tail(&bc->list, &bd->busy_list);
	}
	rq->end_io_data = bc;
	blk_execute_rq_nowait(bd->queue, nullptr, rq, 1, bsg_rq_end_io);
}

static struct bsg_command *bsg_next_done(struct bsg_device *bd)
{
	// Takes the oldest finished command off the list, so two readers cannot get the same one; null
	// when there is none.
	SpinIrqSaveGuard g(&bd->lock);
	if (list_empty(&bd->done_list))
		return nullptr;
	auto *bc = list_first_entry(&bd->done_list, struct bsg_command, list);
	list_del(&bc->list);
	bd->done_cmds--;
	return bc;
}

static struct bsg_command *bsg_get_done_cmd(struct bsg_device *bd)
{
	// Loops because a wake-up promises nothing: another reader may have taken the command between
	// the wake-up and bsg_next_done.
	for (;;) {
		if (struct bsg_command *bc = bsg_next_done(bd))
			return bc;
		if (!(bd->flags & BSG_F_BLOCK))
			return (struct bsg_command *)ERR_PTR(-EAGAIN);
		if (wait_event_interruptible(bd->wq_done, bd->done_cmds))
			return (struct bsg_command *)ERR_PTR(-ERESTARTSYS);
	}
}

static int bsg_complete(struct bsg_command *bc)
{
	return blk_complete_sgv4_hdr_rq(bc->rq, &bc->hdr, bc->bio, bc->bidi_bio);
}

// The last close: every command still queued is waited for, whatever
// signals come, and thrown away.
static int bsg_complete_all_commands(struct bsg_device *bd)
{
	bd->flags |= BSG_F_BLOCK;
	int ret = 0;
	for (;;) {
		{
			SpinIrqSaveGuard g(&bd->lock);
			// Counts slots and not list entries, so commands still with the driver keep the loop
			// going. The break leaves the outer loop and drops the lock on the way.
			if (!bd->queued_cmds)
				break;
		}
		wait_event(bd->wq_done, bd->done_cmds);
		struct bsg_command *bc = bsg_next_done(bd);
		if (!bc)
			continue;
		// The first error is kept for the caller, but the remaining commands are still finished
		// and freed.
		int r = bsg_complete(bc);
		if (!ret)
			ret = r;
		bsg_free_command(bc);
	}
	return ret;
}

static void bsg_set_flags(struct bsg_device *bd, struct file *file)
{
	// Read from the file again for each transfer and SG_IO, since O_NONBLOCK can be switched on an
	// open file between calls.
	if (file->f_flags & O_NONBLOCK)
		bd->flags &= ~BSG_F_BLOCK;
	else
		bd->flags |= BSG_F_BLOCK;
	if (file->f_mode & FMODE_WRITE)
		bd->flags |= BSG_F_WRITE_PERM;
	else
		bd->flags &= ~BSG_F_WRITE_PERM;
}

// What a transfer of whole headers returns: the bytes done, unless it
// stopped early on an error other than running out of commands or room.
static ssize_t bsg_result(ssize_t bytes, int err)
{
	// A non-blocking read of three headers with one command done gets -EAGAIN on the second and
	// returns 160, the size of one header; with none done it returns -EAGAIN itself.
	if (bytes && (!err || err == -ENOSPC || err == -ENODATA || err == -EAGAIN))
		return bytes;
	return err ? err : bytes;
}

// Runs each on the headers of a read or write, one after the other, until
// one fails.
template <typename Each> static ssize_t bsg_transfer(struct file *file, size_t count, Each each)
{
	auto *bd = (struct bsg_device *)file->private_data;
	bsg_set_flags(bd, file);
	// Only whole headers: a count of 200 is refused before anything runs, and a count of 0 returns
	// 0.
	if (count % sizeof(struct sg_io_v4))
		return -EINVAL;
	ssize_t bytes = 0;
	int err = 0;
	for (size_t n = count / sizeof(struct sg_io_v4); n; n--) {
		err = each(bd, bytes);
		if (err)
			break;
		bytes += sizeof(struct sg_io_v4);
	}
	return bsg_result(bytes, err);
}

static ssize_t bsg_read(struct file *file, char *buf, size_t count, loff_t *)
{
	return bsg_transfer(file, count, [buf](struct bsg_device *bd, ssize_t off) {
		struct bsg_command *bc = bsg_get_done_cmd(bd);
		if (IS_ERR(bc))
			return (int)PTR_ERR(bc);
		// The command leaves the queue here whether or not the copies to the user succeed; it is
		// freed below in both cases.
		int err = bsg_complete(bc);
		if (!err && copy_to_user(buf + off, &bc->hdr, sizeof(bc->hdr)))
			err = -EFAULT;
		bsg_free_command(bc);
		return err;
	});
}

static ssize_t bsg_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	return bsg_transfer(file, count, [buf](struct bsg_device *bd, ssize_t off) {
		struct bsg_command *bc = bsg_alloc_command(bd);
		if (IS_ERR(bc))
			return (int)PTR_ERR(bc);
		if (copy_from_user(&bc->hdr, buf + off, sizeof(bc->hdr))) {
			bsg_free_command(bc);
			return -EFAULT;
		}
		// Until bsg_add_command has the request, a failure has to free the command itself, which
		// also gives the slot back.
		struct request *rq = bsg_map_hdr(bd, &bc->hdr);
		if (IS_ERR(rq)) {
			bsg_free_command(bc);
			return (int)PTR_ERR(rq);
		}
		bsg_add_command(bd, bc, rq);
		return 0;
	});
}

static unsigned int bsg_poll(struct file *file, poll_table *wait)
{
	auto *bd = (struct bsg_device *)file->private_data;
	// Registered on both wait queues before the state is looked at, so that a completion or a
	// freed slot in between still wakes the poller.
	poll_wait(file, &bd->wq_done, wait);
	poll_wait(file, &bd->wq_free, wait);
	unsigned int mask = 0;
	SpinIrqSaveGuard g(&bd->lock);
	if (!list_empty(&bd->done_list))
		mask |= POLLIN | POLLRDNORM;
	if (bd->queued_cmds < bd->max_queue)
		mask |= POLLOUT;
	return mask;
}

static long bsg_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *bd = (struct bsg_device *)file->private_data;
	void *uarg = (void *)arg;
	switch (cmd) {
	case SG_GET_COMMAND_Q:
		return put_user(bd->max_queue, (int *)uarg);
	case SG_SET_COMMAND_Q: {
		int queue;
		if (get_user(queue, (int *)uarg))
			return -EFAULT;
		if (queue < 1)
			return -EINVAL;
		// Lowering the limit below the number now queued cancels nothing; writes are refused until
		// enough commands have been read.
		SpinIrqSaveGuard g(&bd->lock);
		bd->max_queue = queue;
		return 0;
	}
	// Takes no slot and touches neither list, so it works even when the queue of written commands
	// is full.
	case SG_IO: {
		struct sg_io_v4 hdr;
		if (copy_from_user(&hdr, uarg, sizeof(hdr)))
			return -EFAULT;
		bsg_set_flags(bd, file);
		struct request *rq = bsg_map_hdr(bd, &hdr);
		if (IS_ERR(rq))
			return PTR_ERR(rq);
		// Saved before the request runs, as bsg_add_command does for queued ones.
		struct bio *bio = rq->bio;
		struct bio *bidi_bio = rq->next_rq ? rq->next_rq->bio : nullptr;
		// Cleared: a driver may give a sense length without filling
		// every byte, and the buffer goes back to the caller.
		char sense[SCSI_SENSE_BUFFERSIZE] = {};
		// A buffer on the stack is enough here because blk_execute_rq returns only when the
		// request has finished.
		rq->sense = sense;
		rq->sense_len = 0;
		const unsigned long start = jiffies;
		(void)blk_execute_rq(bd->queue, nullptr, rq, 0);
		hdr.duration = jiffies_to_msecs(jiffies - start);
		(void)blk_complete_sgv4_hdr_rq(rq, &hdr, bio, bidi_bio);
		if (copy_to_user(uarg, &hdr, sizeof(hdr)))
			return -EFAULT;
		return 0;
	}
	// Older SCSI ioctl numbers, handed on unchanged to the block layer's common handler.
	case 1: // SCSI_IOCTL_SEND_COMMAND
	case 0x2201:
	case 0x2202:
	case 0x2203:
	case 0x2272:
	case 0x2275:
	case 0x2282:
	case 0x5382:
	case 0x5386:
		return scsi_cmd_ioctl(file, bd->queue, nullptr, cmd, uarg);
	default:
		return -ENOTTY;
	}
}

// ---- open devices ------------------------------------------------------------------------

static struct hlist_head *bsg_dev_idx_hash(int minor) { return &bsg_device_list[minor & (BSG_LIST_SIZE - 1)]; }

// With bsg_mutex held.
static struct bsg_device *__bsg_get_device(int minor)
{
	struct hlist_node *n;
	hlist_for_each(n, bsg_dev_idx_hash(minor)) {
		struct bsg_device *bd = hlist_entry(n, struct bsg_device, dev_list);
		if (bd->minor == minor) {
			// The reference is taken while bsg_mutex is held, so the last close cannot free the
			// device in between.
			atomic_inc(&bd->ref_count);
			return bd;
		}
	}
	return nullptr;
}

static struct bsg_device *bsg_get_device(struct inode *inode, struct file *file)
{
	const int minor = (int)MINOR(inode->i_rdev);
	// Held from the lookup to hlist_add_head, so two first opens of one minor cannot each create a
	// device.
	MutexGuard g(&bsg_mutex);
	if (struct bsg_device *bd = __bsg_get_device(minor))
		return bd;
	auto *bcd = (struct bsg_class_device *)idr_find(&bsg_minor_idr, minor);
	if (!bcd)
		return (struct bsg_device *)ERR_PTR(-ENODEV);
	struct request_queue *q = bcd->queue;
	// Non-zero means that no reference could be had on the queue. Later failures have to put it
	// again.
	if (blk_get_queue(q))
		return (struct bsg_device *)ERR_PTR(-ENXIO);
	auto *bd = (struct bsg_device *)kzalloc(sizeof(struct bsg_device), GFP_KERNEL);
	if (!bd) {
		blk_put_queue(q);
		return (struct bsg_device *)ERR_PTR(-ENOMEM);
	}
	bd->queue = q;
	spin_lock_init(&bd->lock);
	INIT_LIST_HEAD(&bd->busy_list);
	INIT_LIST_HEAD(&bd->done_list);
	init_waitqueue_head(&bd->wq_done);
	init_waitqueue_head(&bd->wq_free);
	bd->max_queue = BSG_DEFAULT_CMDS;
	bd->minor = minor;
	atomic_set(&bd->ref_count, 1);
	bsg_set_flags(bd, file);
	strlcpy(bd->name, bcd->class_dev->class_id, sizeof(bd->name));
	hlist_add_head(&bd->dev_list, bsg_dev_idx_hash(minor));
	return bd;
}

static int bsg_put_device(struct bsg_device *bd)
{
	// Covers the drop to zero and the unlinking together, so an open cannot find a device that is
	// going away. It stays held until the outstanding commands are finished.
	MutexGuard g(&bsg_mutex);
	if (!atomic_dec_and_test(&bd->ref_count))
		return 0;
	hlist_del(&bd->dev_list);
	int ret = bsg_complete_all_commands(bd);
	blk_put_queue(bd->queue);
	kfree(bd);
	return ret;
}

static int bsg_open(struct inode *inode, struct file *file)
{
	struct bsg_device *bd = bsg_get_device(inode, file);
	if (IS_ERR(bd))
		return (int)PTR_ERR(bd);
	file->private_data = bd;
	return 0;
}

static int bsg_release(struct inode *, struct file *file)
{
	auto *bd = (struct bsg_device *)file->private_data;
	file->private_data = nullptr;
	return bsg_put_device(bd);
}

static const struct file_operations bsg_fops = {
	.read = bsg_read,
	.write = bsg_write,
	.poll = bsg_poll,
	.unlocked_ioctl = bsg_ioctl,
	.open = bsg_open,
	.release = bsg_release,
};

// ---- registration ------------------------------------------------------------------------

KAPI int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name)
{
	// A queue without a request function gets no bsg device, and that counts as success.
	if (!q->request_fn)
		return 0;
	struct bsg_class_device *bcd = &q->bsg_dev;
	// Cleared before the first failure return below, so bsg_unregister_queue sees a null class_dev
	// and does nothing.
	memset(bcd, 0, sizeof(*bcd));
	if (!bsg_class)
		return -ENODEV;
	MutexGuard g(&bsg_mutex);
	int minor;
	if (!idr_pre_get(&bsg_minor_idr, GFP_KERNEL) || idr_get_new(&bsg_minor_idr, bcd, &minor) < 0)
		return -ENOMEM;
	// The character region covers minors 0 to 32767, so 32768 is the first one refused.
	if (minor >= BSG_MAX_DEVS) {
		printk(KERN_ERR "bsg: too many bsg devices\n");
		idr_remove(&bsg_minor_idr, minor);
		return -EINVAL;
	}
	bcd->minor = minor;
	bcd->queue = q;
	bcd->parent = get_device(parent);
	const char *devname = name ? name : parent->bus_id;
	struct class_device *cd = class_device_create(bsg_class, nullptr, MKDEV(bsg_major, minor), parent, "%s", devname);
	int ret = 0;
	if (IS_ERR(cd)) {
		ret = (int)PTR_ERR(cd);
		goto put_dev;
	}
	bcd->class_dev = cd;
	// The link is made only when the queue already has a sysfs directory. If it fails, the labels
	// below undo the steps in reverse order.
	if (q->kobj.sd) {
		ret = sysfs_create_link(&q->kobj, &cd->kobj, "bsg");
		if (ret)
			goto unregister;
	}
	return 0;
unregister:
	class_device_unregister(cd);
	bcd->class_dev = nullptr;
put_dev:
	put_device(parent);
	idr_remove(&bsg_minor_idr, minor);
	return ret;
}

KAPI void bsg_unregister_queue(struct request_queue *q)
{
	struct bsg_class_device *bcd = &q->bsg_dev;
	if (!bcd->class_dev)
		return;
	MutexGuard g(&bsg_mutex);
	// Taken out of the idr first, so that a new open no longer finds the queue through it.
	idr_remove(&bsg_minor_idr, bcd->minor);
	if (q->kobj.sd)
		sysfs_remove_link(&q->kobj, "bsg");
	class_device_unregister(bcd->class_dev);
	put_device(bcd->parent);
	bcd->class_dev = nullptr;
}

static int __init bsg_init(void)
{
	bsg_cmd_cachep = kmem_cache_create("bsg_cmd", sizeof(struct bsg_command), 0, 0, nullptr);
	if (!bsg_cmd_cachep) {
		printk(KERN_ERR "bsg: failed creating slab cache\n");
		return -ENOMEM;
	}
	for (struct hlist_head &h : bsg_device_list)
		INIT_HLIST_HEAD(&h);
	idr_init(&bsg_minor_idr);
	struct dev_class *cls = class_create(nullptr, "bsg");
	int ret;
	dev_t devid;
	if (IS_ERR(cls)) {
		ret = (int)PTR_ERR(cls);
		goto destroy_cache;
	}
	ret = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
	if (ret)
		goto destroy_class;
	bsg_major = (int)MAJOR(devid);
	cdev_init(&bsg_cdev, &bsg_fops);
	ret = cdev_add(&bsg_cdev, MKDEV(bsg_major, 0), BSG_MAX_DEVS);
	if (ret)
		goto unregister_chrdev;
	// Set last: registrations are refused until the device numbers and the cdev are in place.
	bsg_class = cls;
	printk(KERN_INFO "Block layer SCSI generic (bsg) driver version 0.4 loaded (major %d)\n", bsg_major);
	return 0;
unregister_chrdev:
	unregister_chrdev_region(MKDEV(bsg_major, 0), BSG_MAX_DEVS);
destroy_class:
	class_destroy(cls);
destroy_cache:
	kmem_cache_destroy(bsg_cmd_cachep);
	return ret;
}
device_initcall(bsg_init);
