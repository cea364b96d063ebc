// Relay channels: buffers of vmapped pages cut into sub-buffers, the
// producer's sub-buffer switch, and the buffer files' read, mmap, poll and
// splice. Producers touch only their CPU's buffer; readers are serialised
// by the file's inode mutex; channel-wide operations and hotplug by
// relay_channels_mutex. Open files, mappings and the pipe buffers a splice
// made hold buffer references, so a closed channel's buffers stay readable
// until the last one goes; their files go at the close. An open finds its
// buffer through the file's inode, which outlives the buffer;
// relay_file_lock makes that lookup and the file's removal exclusive.
#include <kavix/relay.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/kernel.h>
#include <kavix/mm.h>
#include <kavix/vmalloc.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/mutex.h>
#include <kavix/cpumask.h>
#include <kavix/notifier.h>
#include <kavix/poll.h>
#include <kavix/splice.h>
#include <kavix/pipe_fs_i.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/sprintf.h>
#include <kavix/jiffies.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

static LIST_HEAD(relay_channels);
static DEFINE_MUTEX(relay_channels_mutex);
static DEFINE_SPINLOCK(relay_file_lock);

// ---- Default callbacks ----

// Never overwrites: the switch waits for the reader.
static int subbuf_start_default_callback(struct rchan_buf *buf, void *, void *, size_t)
{
	return relay_buf_full(buf) ? 0 : 1;
}
static void buf_mapped_default_callback(struct rchan_buf *, struct file *) {}
static void buf_unmapped_default_callback(struct rchan_buf *, struct file *) {}
static struct dentry *create_buf_file_default_callback(const char *, struct dentry *, int, struct rchan_buf *, int *)
{
	return nullptr;
}
static int remove_buf_file_default_callback(struct dentry *) { return -EINVAL; }

static struct rchan_callbacks default_channel_callbacks = {
	.subbuf_start = subbuf_start_default_callback,
	.buf_mapped = buf_mapped_default_callback,
	.buf_unmapped = buf_unmapped_default_callback,
	.create_buf_file = create_buf_file_default_callback,
	.remove_buf_file = remove_buf_file_default_callback,
};

static void setup_callbacks(struct rchan *chan, struct rchan_callbacks *cb)
{
	if (!cb) {
		chan->cb = &default_channel_callbacks;
		return;
	}
	if (!cb->subbuf_start)
		cb->subbuf_start = subbuf_start_default_callback;
	if (!cb->buf_mapped)
		cb->buf_mapped = buf_mapped_default_callback;
	if (!cb->buf_unmapped)
		cb->buf_unmapped = buf_unmapped_default_callback;
	if (!cb->create_buf_file)
		cb->create_buf_file = create_buf_file_default_callback;
	if (!cb->remove_buf_file)
		cb->remove_buf_file = remove_buf_file_default_callback;
	chan->cb = cb;
}

KAPI int relay_buf_full(struct rchan_buf *buf)
{
	return buf->subbufs_produced - buf->subbufs_consumed >= buf->chan->n_subbufs;
}

static int relay_buf_empty(struct rchan_buf *buf) { return buf->subbufs_produced == buf->subbufs_consumed; }

// ---- Buffers ----

static void *relay_alloc_buf(struct rchan_buf *buf, size_t *size)
{
	*size = PAGE_ALIGN(*size);
	unsigned int n_pages = (unsigned int)(*size >> PAGE_SHIFT);
	if (n_pages > ~0UL / sizeof(struct page *))
		return nullptr;
	buf->page_array = (struct page **)kzalloc(n_pages * sizeof(struct page *), GFP_KERNEL);
	if (!buf->page_array)
		return nullptr;
	unsigned int i;
	for (i = 0; i < n_pages; i++) {
		buf->page_array[i] = alloc_page(GFP_KERNEL);
		if (!buf->page_array[i])
			goto depopulate;
		set_page_private(buf->page_array[i], (unsigned long)buf);
	}
	{
		void *mem = vmap(buf->page_array, n_pages, VM_MAP, PAGE_KERNEL);
		if (!mem)
			goto depopulate;
		memset(mem, 0, *size);
		buf->page_count = n_pages;
		return mem;
	}
depopulate:
	while (i > 0)
		__free_page(buf->page_array[--i]);
	kfree(buf->page_array);
	buf->page_array = nullptr;
	return nullptr;
}

static void relay_destroy_channel(struct kref *kref)
{
	kfree(container_of(kref, struct rchan, kref));
}

static void relay_destroy_buf(struct rchan_buf *buf)
{
	struct rchan *chan = buf->chan;
	vunmap(buf->start);
	for (unsigned int i = 0; i < buf->page_count; i++)
		__free_page(buf->page_array[i]);
	kfree(buf->page_array);
	// A global buffer sits in every slot.
	for (unsigned int cpu = 0; cpu < RELAY_MAX_CPUS; cpu++)
		if (chan->buf[cpu] == buf)
			chan->buf[cpu] = nullptr;
	kfree(buf->padding);
	kfree(buf);
	kref_put(&chan->kref, relay_destroy_channel);
}

static void relay_remove_buf(struct kref *kref)
{
	relay_destroy_buf(container_of(kref, struct rchan_buf, kref));
}

// The file goes with the channel, not with the buffer's last holder: the
// client removes its directory once the channel is closed, and a file an
// open or a pipe still holds would keep it, and its name, taken. A path
// walk may already hold the dentry and be about to open it: from here on
// that open finds no buffer.
static void relay_remove_buf_file(struct rchan_buf *buf)
{
	struct dentry *dentry = buf->dentry;
	if (!dentry)
		return;
	if (struct inode *inode = dentry->d_inode) {
		SpinGuard g(&relay_file_lock);
		if (inode->i_private == buf)
			inode->i_private = nullptr;
	}
	buf->dentry = nullptr;
	buf->chan->cb->remove_buf_file(dentry);
}

static void wakeup_readers(unsigned long data)
{
	wake_up_interruptible(&((struct rchan_buf *)data)->read_wait);
}

static void __relay_reset(struct rchan_buf *buf, bool init)
{
	if (init) {
		init_waitqueue_head(&buf->read_wait);
		kref_init(&buf->kref);
		setup_timer(&buf->timer, wakeup_readers, (unsigned long)buf);
	} else {
		del_timer_sync(&buf->timer);
	}
	buf->subbufs_produced = 0;
	buf->subbufs_consumed = 0;
	buf->bytes_consumed = 0;
	buf->finalized = 0;
	buf->data = buf->start;
	buf->offset = 0;
	for (size_t i = 0; i < buf->chan->n_subbufs; i++)
		buf->padding[i] = 0;
	buf->chan->cb->subbuf_start(buf, buf->data, nullptr, 0);
}

static struct rchan_buf *relay_create_buf(struct rchan *chan)
{
	if (chan->n_subbufs > ~0UL / sizeof(size_t))
		return nullptr;
	auto *buf = (struct rchan_buf *)kzalloc(sizeof(struct rchan_buf), GFP_KERNEL);
	if (!buf)
		return nullptr;
	buf->padding = (size_t *)kmalloc(chan->n_subbufs * sizeof(size_t), GFP_KERNEL);
	if (!buf->padding)
		goto free_buf;
	buf->start = relay_alloc_buf(buf, &chan->alloc_size);
	if (!buf->start)
		goto free_buf;
	buf->chan = chan;
	kref_get(&chan->kref);
	return buf;
free_buf:
	kfree(buf->padding);
	kfree(buf);
	return nullptr;
}

// With relay_channels_mutex held.
static struct rchan_buf *relay_open_buf(struct rchan *chan, unsigned int cpu)
{
	if (chan->is_global)
		return chan->buf[0];
	struct rchan_buf *buf = relay_create_buf(chan);
	if (!buf)
		return nullptr;
	char tmpname[256];
	snprintf(tmpname, sizeof(tmpname), "%s%u", chan->base_filename, cpu);
	struct dentry *dentry = chan->cb->create_buf_file(tmpname, chan->parent, 0400, buf, &chan->is_global);
	if (!dentry) {
		relay_destroy_buf(buf);
		return nullptr;
	}
	buf->dentry = dentry;
	buf->cpu = cpu;
	__relay_reset(buf, true);
	if (chan->is_global) {
		chan->buf[0] = buf;
		buf->cpu = 0;
	}
	return buf;
}

static void relay_close_buf(struct rchan_buf *buf)
{
	buf->finalized = 1;
	del_timer_sync(&buf->timer);
	relay_remove_buf_file(buf);
	kref_put(&buf->kref, relay_remove_buf);
}

// ---- Channels ----

KAPI struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size, size_t n_subbufs,
			      struct rchan_callbacks *cb, void *private_data)
{
	if (!base_filename || !subbuf_size || !n_subbufs)
		return nullptr;
	if (subbuf_size > ~0UL / n_subbufs)
		return nullptr;
	auto *chan = (struct rchan *)kzalloc(sizeof(struct rchan), GFP_KERNEL);
	if (!chan)
		return nullptr;
	chan->version = RELAYFS_CHANNEL_VERSION;
	chan->n_subbufs = n_subbufs;
	chan->subbuf_size = subbuf_size;
	chan->alloc_size = PAGE_ALIGN(subbuf_size * n_subbufs);
	chan->parent = parent;
	chan->private_data = private_data;
	strlcpy(chan->base_filename, base_filename, sizeof(chan->base_filename));
	setup_callbacks(chan, cb);
	kref_init(&chan->kref);

	MutexGuard g(&relay_channels_mutex);
	unsigned int i;
	for_each_online_cpu(i) {
		chan->buf[i] = relay_open_buf(chan, i);
		if (!chan->buf[i])
			goto free_bufs;
	}
	list_add(&chan->list, &relay_channels);
	return chan;

free_bufs:
	for_each_possible_cpu(i) {
		if (!chan->buf[i])
			break;
		relay_close_buf(chan->buf[i]);
		if (chan->is_global)
			break;
	}
	kref_put(&chan->kref, relay_destroy_channel);
	return nullptr;
}

KAPI size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length)
{
	if (length > buf->chan->subbuf_size)
		goto toobig;
	if (buf->offset != buf->chan->subbuf_size + 1) {
		buf->prev_padding = buf->chan->subbuf_size - buf->offset;
		size_t old_subbuf = buf->subbufs_produced % buf->chan->n_subbufs;
		buf->padding[old_subbuf] = buf->prev_padding;
		buf->subbufs_produced++;
		// A closed channel's buffer has no file left to grow.
		if (struct dentry *dentry = buf->dentry)
			dentry->d_inode->i_size += buf->chan->subbuf_size - buf->padding[old_subbuf];
		smp_mb();
		if (waitqueue_active(&buf->read_wait))
			mod_timer(&buf->timer, jiffies + 1);
	}
	{
		void *old = buf->data;
		size_t new_subbuf = buf->subbufs_produced % buf->chan->n_subbufs;
		void *fresh = (char *)buf->start + new_subbuf * buf->chan->subbuf_size;
		buf->offset = 0;
		if (!buf->chan->cb->subbuf_start(buf, fresh, old, buf->prev_padding)) {
			buf->offset = buf->chan->subbuf_size + 1;
			return 0;
		}
		buf->data = fresh;
		buf->padding[new_subbuf] = 0;
	}
	if (length + buf->offset > buf->chan->subbuf_size)
		goto toobig;
	return length;
toobig:
	buf->chan->last_toobig = length;
	return 0;
}

KAPI void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t subbufs_consumed)
{
	if (!chan || cpu >= RELAY_MAX_CPUS || !chan->buf[cpu])
		return;
	struct rchan_buf *buf = chan->buf[cpu];
	buf->subbufs_consumed += subbufs_consumed;
	if (buf->subbufs_consumed > buf->subbufs_produced)
		buf->subbufs_consumed = buf->subbufs_produced;
}

KAPI void relay_close(struct rchan *chan)
{
	if (!chan)
		return;
	MutexGuard g(&relay_channels_mutex);
	if (chan->is_global && chan->buf[0]) {
		relay_close_buf(chan->buf[0]);
	} else {
		unsigned int i;
		for_each_possible_cpu(i)
			if (chan->buf[i])
				relay_close_buf(chan->buf[i]);
	}
	if (chan->last_toobig)
		printk(KERN_WARNING "relay: one or more items not logged [item size (%Zd) > sub-buffer size (%Zd)]\n",
		       chan->last_toobig, chan->subbuf_size);
	list_del(&chan->list);
	kref_put(&chan->kref, relay_destroy_channel);
}

KAPI void relay_flush(struct rchan *chan)
{
	if (!chan)
		return;
	MutexGuard g(&relay_channels_mutex);
	if (chan->is_global && chan->buf[0]) {
		relay_switch_subbuf(chan->buf[0], 0);
		return;
	}
	unsigned int i;
	for_each_possible_cpu(i)
		if (chan->buf[i])
			relay_switch_subbuf(chan->buf[i], 0);
}

KAPI void relay_reset(struct rchan *chan)
{
	if (!chan)
		return;
	if (chan->is_global && chan->buf[0]) {
		__relay_reset(chan->buf[0], false);
		return;
	}
	MutexGuard g(&relay_channels_mutex);
	unsigned int i;
	for_each_online_cpu(i)
		if (chan->buf[i])
			__relay_reset(chan->buf[i], false);
}

static int relay_hotcpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int hotcpu = (unsigned int)(unsigned long)hcpu;
	if (action != CPU_UP_PREPARE && action != CPU_UP_PREPARE_FROZEN)
		return NOTIFY_OK;
	MutexGuard g(&relay_channels_mutex);
	for (struct rchan *chan : list_range<struct rchan, &rchan::list>(&relay_channels)) {
		if (chan->buf[hotcpu])
			continue;
		chan->buf[hotcpu] = relay_open_buf(chan, hotcpu);
		if (!chan->buf[hotcpu]) {
			printk(KERN_ERR "relay_hotcpu_callback: cpu %d buffer creation failed\n", hotcpu);
			return NOTIFY_BAD;
		}
	}
	return NOTIFY_OK;
}

static struct notifier_block relay_cpu_nb = {
	.notifier_call = relay_hotcpu_callback,
	.next = nullptr,
	.priority = 0,
};

static int __init relay_init(void)
{
	return register_cpu_notifier(&relay_cpu_nb);
}
module_init(relay_init);

// ---- The buffer files ----

static int relay_file_open(struct inode *inode, struct file *filp)
{
	struct rchan_buf *buf;
	{
		// The channel's close clears the pointer under the lock
		// before it drops its reference.
		SpinGuard g(&relay_file_lock);
		buf = (struct rchan_buf *)inode->i_private;
		if (!buf || !atomic_inc_not_zero(&buf->kref.refcount))
			return -ENODEV;
	}
	filp->private_data = buf;
	return nonseekable_open(inode, filp);
}

static int relay_file_release(struct inode *, struct file *filp)
{
	kref_put(&((struct rchan_buf *)filp->private_data)->kref, relay_remove_buf);
	return 0;
}

static int relay_buf_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	auto *buf = (struct rchan_buf *)vma->vm_private_data;
	if (!buf)
		return VM_FAULT_OOM;
	unsigned long pgoff = vmf->pgoff;
	if (pgoff >= buf->page_count)
		return VM_FAULT_SIGBUS;
	struct page *page = buf->page_array[pgoff];
	if (!page)
		return VM_FAULT_OOM;
	get_page(page);
	vmf->page = page;
	return 0;
}

static void relay_file_mmap_close(struct vm_area_struct *vma)
{
	auto *buf = (struct rchan_buf *)vma->vm_private_data;
	buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

static const struct vm_operations_struct relay_file_mmap_ops = {
	.open = nullptr,
	.close = relay_file_mmap_close,
	.fault = relay_buf_fault,
	.nopage = nullptr,
	.nopfn = nullptr,
	.page_mkwrite = nullptr,
};

static int relay_file_mmap(struct file *filp, struct vm_area_struct *vma)
{
	auto *buf = (struct rchan_buf *)filp->private_data;
	if (!buf)
		return -EBADF;
	if (vma->vm_end - vma->vm_start != buf->chan->alloc_size)
		return -EINVAL;
	vma->vm_ops = &relay_file_mmap_ops;
	vma->vm_flags |= VM_DONTEXPAND;
	vma->vm_private_data = buf;
	buf->chan->cb->buf_mapped(buf, filp);
	return 0;
}

static unsigned int relay_file_poll(struct file *filp, poll_table *wait)
{
	auto *buf = (struct rchan_buf *)filp->private_data;
	if (buf->finalized)
		return POLLERR;
	unsigned int mask = 0;
	if (filp->f_mode & FMODE_READ) {
		poll_wait(filp, &buf->read_wait, wait);
		if (!relay_buf_empty(buf))
			mask |= POLLIN | POLLRDNORM;
	}
	return mask;
}

static void relay_file_read_consume(struct rchan_buf *buf, size_t read_pos, size_t bytes_consumed)
{
	const size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
	if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
	buf->bytes_consumed += bytes_consumed;
	size_t read_subbuf = read_pos ? read_pos / subbuf_size : buf->subbufs_consumed % n_subbufs;
	if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
		if (read_subbuf == buf->subbufs_produced % n_subbufs && buf->offset == subbuf_size)
			return; // the writer's sub-buffer, full but not yet switched
		relay_subbufs_consumed(buf->chan, buf->cpu, 1);
		buf->bytes_consumed = 0;
	}
}

static int relay_file_read_avail(struct rchan_buf *buf, size_t read_pos)
{
	const size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
	size_t produced = buf->subbufs_produced, consumed = buf->subbufs_consumed;
	relay_file_read_consume(buf, read_pos, 0);
	consumed = buf->subbufs_consumed;
	if (buf->offset == subbuf_size + 1)
		return produced != consumed;
	// Overwritten while the reader lagged: start at the oldest left.
	if (produced - consumed >= n_subbufs) {
		consumed = produced - n_subbufs + 1;
		buf->subbufs_consumed = consumed;
		buf->bytes_consumed = 0;
	}
	produced = (produced % n_subbufs) * subbuf_size + buf->offset;
	consumed = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
	if (consumed > produced)
		produced += n_subbufs * subbuf_size;
	return consumed != produced;
}

static size_t relay_file_read_subbuf_avail(size_t read_pos, struct rchan_buf *buf)
{
	const size_t subbuf_size = buf->chan->subbuf_size;
	size_t write_subbuf = ((char *)buf->data - (char *)buf->start) / subbuf_size;
	size_t read_offset = read_pos % subbuf_size;
	size_t read_subbuf = read_pos / subbuf_size;
	size_t padding = buf->padding[read_subbuf];
	size_t avail;
	if (read_subbuf == write_subbuf) {
		size_t written = buf->offset > subbuf_size ? subbuf_size : buf->offset;
		avail = written > read_offset + padding ? written - read_offset - padding : 0;
	} else {
		avail = subbuf_size - padding - read_offset;
		if (read_offset + padding > subbuf_size)
			avail = 0;
	}
	return avail;
}

static size_t relay_file_read_start_pos(size_t read_pos, struct rchan_buf *buf)
{
	const size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
	size_t consumed = buf->subbufs_consumed % n_subbufs;
	if (!read_pos)
		read_pos = consumed * subbuf_size + buf->bytes_consumed;
	size_t read_subbuf = read_pos / subbuf_size;
	size_t padding = buf->padding[read_subbuf];
	size_t padding_start = (read_subbuf + 1) * subbuf_size - padding;
	size_t padding_end = (read_subbuf + 1) * subbuf_size;
	if (read_pos >= padding_start && read_pos < padding_end) {
		read_subbuf = (read_subbuf + 1) % n_subbufs;
		read_pos = read_subbuf * subbuf_size;
	}
	return read_pos;
}

static size_t relay_file_read_end_pos(struct rchan_buf *buf, size_t read_pos, size_t count)
{
	const size_t subbuf_size = buf->chan->subbuf_size, n_subbufs = buf->chan->n_subbufs;
	size_t read_subbuf = read_pos / subbuf_size;
	size_t padding = buf->padding[read_subbuf];
	size_t end_pos;
	if (read_pos % subbuf_size + count + padding == subbuf_size)
		end_pos = (read_subbuf + 1) * subbuf_size;
	else
		end_pos = read_pos + count;
	if (end_pos >= subbuf_size * n_subbufs)
		end_pos = 0;
	return end_pos;
}

static ssize_t relay_file_read(struct file *filp, char *buffer, size_t count, loff_t *ppos)
{
	auto *buf = (struct rchan_buf *)filp->private_data;
	struct inode *inode = filp->f_path.dentry->d_inode;
	ssize_t copied = 0;
	if (!count)
		return 0;
	MutexGuard g(&inode->i_mutex);
	do {
		if (!relay_file_read_avail(buf, (size_t)*ppos))
			break;
		size_t read_start = relay_file_read_start_pos((size_t)*ppos, buf);
		size_t avail = relay_file_read_subbuf_avail(read_start, buf);
		if (!avail)
			break;
		size_t n = count < avail ? count : avail;
		const char *from = (const char *)buf->start + read_start;
		if (copy_to_user(buffer, from, n)) {
			copied = copied ? copied : -EFAULT;
			break;
		}
		buffer += n;
		copied += (ssize_t)n;
		count -= n;
		relay_file_read_consume(buf, read_start, n);
		*ppos = (loff_t)relay_file_read_end_pos(buf, read_start, n);
	} while (count);
	return copied;
}

// ---- Splice ----

static void relay_consume_bytes(struct rchan_buf *rbuf, int bytes_consumed)
{
	rbuf->bytes_consumed += (size_t)bytes_consumed;
	if (rbuf->bytes_consumed >= rbuf->chan->subbuf_size) {
		relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
		rbuf->bytes_consumed %= rbuf->chan->subbuf_size;
	}
}

// One spliced range, shared by the pipe buffer splice made and the copies
// tee makes of it: its bytes count as consumed once, when the last copy
// goes, so the producer does not get the sub-buffer back while some pipe
// still shows it. The range holds a reference on the relay buffer for
// them all: the channel may close and its file be released while a pipe
// still has the data. Each copy holds the page as well, which keeps a
// reader from stealing it out of the ring.
struct relay_pipe_range {
	atomic_t users; // pipe buffers naming it
	struct rchan_buf *rbuf;
	size_t consume; // its bytes, and the padding when it ends the data
};

static void relay_pipe_range_put(struct relay_pipe_range *range)
{
	if (!atomic_dec_and_test(&range->users))
		return;
	struct rchan_buf *rbuf = range->rbuf;
	relay_consume_bytes(rbuf, (int)range->consume);
	kfree(range);
	kref_put(&rbuf->kref, relay_remove_buf);
}

static void relay_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
	relay_pipe_range_put((struct relay_pipe_range *)buf->private_);
}

static void relay_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	get_page(buf->page);
	atomic_inc(&((struct relay_pipe_range *)buf->private_)->users);
}

static const struct pipe_buf_operations relay_pipe_buf_ops = {
	.can_merge = 0,
	.map = generic_pipe_buf_map,
	.unmap = generic_pipe_buf_unmap,
	.confirm = generic_pipe_buf_confirm,
	.release = relay_pipe_buf_release,
	.steal = generic_pipe_buf_steal,
	.get = relay_pipe_buf_get,
};

#define RELAY_PIPE_BUFFERS 16

// Whether the sub-buffer at the splice position is complete: the one the
// producer writes in is not, unless every sub-buffer is full.
static bool splice_ready(struct rchan_buf *rbuf, loff_t pos)
{
	const size_t subbuf_size = rbuf->chan->subbuf_size, n_subbufs = rbuf->chan->n_subbufs;
	if (relay_buf_empty(rbuf))
		return false;
	size_t read_subbuf = (size_t)(pos % (loff_t)(subbuf_size * n_subbufs)) / subbuf_size;
	return read_subbuf != rbuf->subbufs_produced % n_subbufs || relay_buf_full(rbuf);
}

// One pass over the sub-buffer at the position: the bytes handed to the
// pipe (0: none ready), *advance the position's move, padding included.
static ssize_t subbuf_splice_actor(struct file *in, loff_t pos, struct pipe_inode_info *pipe, size_t len,
				   unsigned int flags, size_t *advance)
{
	auto *rbuf = (struct rchan_buf *)in->private_data;
	const size_t subbuf_size = rbuf->chan->subbuf_size;
	*advance = 0;
	if (!splice_ready(rbuf, pos))
		return 0;
	// The ring, not the page-rounded allocation: past its end is no data.
	const size_t read_start = (size_t)(pos % (loff_t)(subbuf_size * rbuf->chan->n_subbufs));
	const size_t read_subbuf = read_start / subbuf_size;
	const size_t padding = rbuf->padding[read_subbuf];
	const size_t data_end = read_subbuf * subbuf_size + subbuf_size - padding;
	if (read_start >= data_end) {
		// Only padding left: consumed at once.
		relay_consume_bytes(rbuf, (int)(subbuf_size - read_start % subbuf_size));
		*advance = subbuf_size - read_start % subbuf_size;
		return 0;
	}
	size_t want = len < data_end - read_start ? len : data_end - read_start;
	struct page *pages[RELAY_PIPE_BUFFERS];
	struct partial_page partial[RELAY_PIPE_BUFFERS];
	struct splice_pipe_desc spd = {pages, partial, 0, flags, &relay_pipe_buf_ops};
	size_t pos_in = read_start, total = 0;
	bool reached_end = false;
	while (want && spd.nr_pages < RELAY_PIPE_BUFFERS) {
		size_t poff = pos_in & ~PAGE_MASK;
		size_t this_len = PAGE_SIZE - poff < want ? PAGE_SIZE - poff : want;
		auto *range = (struct relay_pipe_range *)kmalloc(sizeof(struct relay_pipe_range), GFP_KERNEL);
		if (!range)
			break;
		atomic_set(&range->users, 1);
		range->rbuf = rbuf;
		range->consume = this_len;
		if (pos_in + this_len == data_end) {
			range->consume += padding; // releasing it consumes the padding too
			reached_end = true;
		}
		struct page *page = rbuf->page_array[pos_in >> PAGE_SHIFT];
		get_page(page);
		kref_get(&rbuf->kref);
		spd.pages[spd.nr_pages] = page;
		spd.partial[spd.nr_pages].offset = (unsigned int)poff;
		spd.partial[spd.nr_pages].len = (unsigned int)this_len;
		spd.partial[spd.nr_pages].private_ = (unsigned long)range;
		spd.nr_pages++;
		pos_in += this_len;
		total += this_len;
		want -= this_len;
	}
	if (!spd.nr_pages)
		return -ENOMEM;
	const int described = spd.nr_pages;
	ssize_t ret = splice_to_pipe(pipe, &spd);
	// The pages the pipe did not take, the last ones (it counts them down
	// in nr_pages), have had their page reference dropped there; their
	// ranges go here, unconsumed. The open file keeps the buffer alive.
	for (int i = described - spd.nr_pages; i < described; i++) {
		auto *range = (struct relay_pipe_range *)spd.partial[i].private_;
		kfree(range);
		kref_put(&rbuf->kref, relay_remove_buf);
	}
	if (ret > 0)
		*advance = (size_t)ret + ((size_t)ret == total && reached_end ? padding : 0);
	return ret;
}

static ssize_t relay_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				      unsigned int flags)
{
	auto *rbuf = (struct rchan_buf *)in->private_data;
	ssize_t spliced = 0, ret = 0;
	while (len) {
		size_t advance;
		ret = subbuf_splice_actor(in, *ppos, pipe, len, flags, &advance);
		*ppos += (loff_t)advance;
		if (ret < 0)
			break;
		if (ret == 0) {
			if (advance)
				continue; // stepped over padding
			if (spliced)
				break;
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			// Nothing ready: sleep until the producer switches a
			// sub-buffer or the channel closes, never spin.
			loff_t pos = *ppos;
			ret = wait_event_interruptible(rbuf->read_wait, splice_ready(rbuf, pos) || rbuf->finalized);
			if (ret)
				break;
			if (!splice_ready(rbuf, pos))
				break; // finalized with nothing more
			continue;
		}
		len = (size_t)ret >= len ? 0 : len - (size_t)ret;
		spliced += ret;
	}
	return spliced ? spliced : ret;
}

KAPI const struct file_operations relay_file_operations = {
	.llseek = no_llseek,
	.read = relay_file_read,
	.poll = relay_file_poll,
	.mmap = relay_file_mmap,
	.open = relay_file_open,
	.release = relay_file_release,
	.splice_read = relay_file_splice_read,
};
