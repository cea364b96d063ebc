// Pipes and FIFOs: a ring of 16 page buffers hanging off an inode, read and
// written under the inode's mutex, with readers and writers sleeping on one
// wait queue. Anonymous pipes live on the internal pipefs; a FIFO gets its
// ring at its first open and loses it at its last close.
#include <kavix/pipe_fs_i.h>
#include <kavix/pipe_rw.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/libfs.h>
#include <kavix/poll.h>
#include <kavix/highmem.h>
#include <kavix/bootmem.h>
#include <kavix/uaccess.h>
#include <kavix/uio.h>
#include <kavix/aio.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/syscalls.h>
#include <kavix/string.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <asm/uaccess.h>
#include <asm/siginfo.h>
#include <asm/traps.h>

#define PIPEFS_MAGIC 0x50495045
#define FIONREAD 0x541B

static struct vfsmount *pipe_mnt;

KAPI noinline void pipe_lock_resched(struct inode *inode) { mutex_lock(&inode->i_mutex); }
KAPI noinline void pipe_lock_contended(struct inode *inode) { mutex_lock_contended(&inode->i_mutex); }
KAPI noinline void pipe_unlock_contended(struct inode *inode) { mutex_unlock_contended(&inode->i_mutex); }

// One sleep on the pipe's queue with the mutex m dropped (none for a pipe
// without an inode), inline in the waits of the reading and writing paths.
// It runs with interrupts enabled, as every sleep does.
static __always_inline void pipe_sleep(struct pipe_inode_info *pipe, struct mutex *m)
{
	wait_queue_t wait;
	prepare_to_wait_new<true>(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
	if (m)
		mutex_unlock_inline(m);
	schedule();
	finish_wait_inline<true>(&pipe->wait, &wait);
	if (m)
		mutex_relock_inline(m);
}

KAPI void pipe_wait(struct pipe_inode_info *pipe) { pipe_sleep(pipe, pipe->inode ? &pipe->inode->i_mutex : nullptr); }

// ---- buffer operations ------------------------------------------------------------------

KAPI void *generic_pipe_buf_map(struct pipe_inode_info *, struct pipe_buffer *buf, int atomic)
{
	if (atomic) {
		buf->flags |= PIPE_BUF_FLAG_ATOMIC;
		return kmap_atomic(buf->page, KM_USER0);
	}
	return kmap(buf->page);
}

KAPI void generic_pipe_buf_unmap(struct pipe_inode_info *, struct pipe_buffer *buf, void *map_data)
{
	if (buf->flags & PIPE_BUF_FLAG_ATOMIC) {
		buf->flags &= ~PIPE_BUF_FLAG_ATOMIC;
		kunmap_atomic(map_data, KM_USER0);
	} else {
		kunmap(buf->page);
	}
}

KAPI int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	if (page_count(page) == 1) {
		lock_page(page);
		return 0;
	}
	return 1;
}

KAPI void generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf) { get_page(buf->page); }

KAPI int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *) { return 0; }

static void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	anon_buf_release(pipe, buf);
}

#define ANON_PIPE_BUF_OPS                                                                            \
	{                                                                                            \
		.can_merge = 1, .map = generic_pipe_buf_map, .unmap = generic_pipe_buf_unmap,        \
		.confirm = generic_pipe_buf_confirm, .release = anon_pipe_buf_release,               \
		.steal = generic_pipe_buf_steal, .get = generic_pipe_buf_get,                        \
	}

// An anonymous buffer in low memory, which carries its page's address;
// one in high memory has the same operations under another table, so
// that the first table alone tells the plain read and write the address
// is there.
const struct pipe_buf_operations anon_pipe_buf_ops = ANON_PIPE_BUF_OPS;
static const struct pipe_buf_operations anon_pipe_buf_ops_high = ANON_PIPE_BUF_OPS;

// An anonymous buffer's data is always valid: its confirmation is not
// worth an indirect call on every read.
static inline int pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (likely(buf->ops == &anon_pipe_buf_ops))
		return 0;
	return buf->ops->confirm(pipe, buf);
}

// A place in the caller's vector: the rest of the current segment, and the
// segments after it. Kept by value in the bodies, so that the plain slots'
// single segment stays in registers.
struct iov_cursor {
	char *base;
	size_t left;
	const struct iovec *next;
};

// The start of a vector whose total is not 0. A lone segment has nothing
// after it to point at: the plain slots' vector of one then never has its
// address taken.
static __always_inline struct iov_cursor iov_start(const struct iovec *iov, unsigned long nr_segs)
{
	return {(char *)iov->iov_base, iov->iov_len, nr_segs > 1 ? iov + 1 : nullptr};
}

// The next piece of at most n bytes from *c, which moves past it.
static char *next_piece(struct iov_cursor *c, size_t n, size_t *piece)
{
	while (!c->left) {
		c->base = (char *)c->next->iov_base;
		c->left = c->next->iov_len;
		c->next++;
	}
	*piece = c->left < n ? c->left : n;
	char *ubuf = c->base;
	c->base += *piece;
	c->left -= *piece;
	return ubuf;
}

// Copies chars bytes between the caller's vector at *at and a buffer page
// at offset, and moves *at past them: the atomic mapping first (a fault
// there fails instead of sleeping), with each piece of user memory touched
// beforehand, then a sleeping retry. first 1 skips the atomic attempt
// (the caller made it already).
static noinline int pipe_copy_walk(struct pipe_inode_info *pipe, struct pipe_buffer *buf, unsigned offset,
				   struct iov_cursor *at, size_t chars, bool to_user, int first)
{
	for (int attempt = first; attempt < 2; attempt++) {
		bool atomic = attempt == 0;
		struct iov_cursor c = *at;
		size_t piece;
		if (atomic) {
			bool ok = true;
			for (size_t n = chars; n && ok; n -= piece) {
				char *ubuf = next_piece(&c, n, &piece), ch;
				ok = to_user ? !__put_user(0, ubuf) && !__put_user(0, ubuf + piece - 1)
					     : !__get_user(ch, ubuf) && !__get_user(ch, ubuf + piece - 1);
			}
			if (!ok)
				continue;
			c = *at;
		}
		char *map = (char *)buf->ops->map(pipe, buf, atomic), *addr = map + offset;
		unsigned long left = 0;
		for (size_t n = chars; n && !left; n -= piece, addr += piece) {
			char *ubuf = next_piece(&c, n, &piece);
			left = to_user ? __copy_to_user_inatomic(ubuf, addr, piece)
				       : __copy_from_user_inatomic(addr, ubuf, piece);
		}
		buf->ops->unmap(pipe, buf, map);
		if (!left) {
			*at = c;
			return 0;
		}
	}
	return -EFAULT;
}

// Whether the page lies in low memory, and then its own address. Low
// memory is told by the frame number the address needs anyway.
static __always_inline bool page_lowmem(struct page *page, char **addr)
{
	unsigned long pfn = page_to_pfn(page);
	*addr = (char *)__va(pfn << PAGE_SHIFT);
	return likely(pfn < max_low_pfn);
}

// The copy, inline in the callers for the case nearly every call is:
// bytes within the current segment, needing no walk of the vector. A
// buffer of the generic kind in low memory is mapped for good: the bytes
// go to and from the page's own address by a copy that may fault and
// sleep like any other, with no mapping made or dropped and no touch of
// the user's memory first; a single byte is a single value. Other buffers
// take pipe_copy_walk's atomic attempt, a single byte being touched once
// as both first and last.
static __always_inline int pipe_copy(struct pipe_inode_info *pipe, struct pipe_buffer *buf, unsigned offset,
				     struct iov_cursor &at, size_t chars, bool to_user)
{
	if (unlikely(at.left < chars)) {
		struct iov_cursor c = at;
		int error = pipe_copy_walk(pipe, buf, offset, &c, chars, to_user, 0);
		at = c;
		return error;
	}
	char *ubuf = at.base, ch, *addr;
	// An anonymous buffer carries its address; another of the generic
	// kind has it worked out.
	const struct pipe_buf_operations *ops = buf->ops;
	if (likely(ops == &anon_pipe_buf_ops ? (addr = (char *)buf->private_) != nullptr
					     : ops->map == generic_pipe_buf_map && page_lowmem(buf->page, &addr))) {
		if (likely(pipe_copy_lowmem(addr + offset, ubuf, chars, to_user))) {
			at.base += chars;
			at.left -= chars;
			return 0;
		}
		return -EFAULT;
	}
	char *last = ubuf + chars - 1;
	bool ok = chars && (to_user ? !__put_user(0, ubuf) && (last == ubuf || !__put_user(0, last))
				    : !__get_user(ch, ubuf) && (last == ubuf || !__get_user(ch, last)));
	if (likely(ok)) {
		char *map = (char *)buf->ops->map(pipe, buf, 1);
		addr = map + offset;
		unsigned long left = to_user ? __copy_to_user_inatomic(ubuf, addr, chars)
					     : __copy_from_user_inatomic(addr, ubuf, chars);
		buf->ops->unmap(pipe, buf, map);
		if (likely(!left)) {
			at.base += chars;
			at.left -= chars;
			return 0;
		}
	}
	struct iov_cursor c = at;
	int error = pipe_copy_walk(pipe, buf, offset, &c, chars, to_user, !!chars);
	at = c;
	return error;
}

// ---- reading and writing ----------------------------------------------------------------

// Waits for the other side with the pipe's mutex dropped, having woken it
// first when this side changed the pipe. A pending signal ends the wait
// instead: -ERESTARTSYS, the call's result when nothing has moved yet. A
// writer counts itself among the waiting writers, so that a reader with
// data already in hand waits for the rest of a write. The flags go by
// value, so the caller's count and wake-up flag stay in registers.
static int pipe_wait_other_side(struct pipe_inode_info *pipe, bool do_wakeup, bool writer)
{
	if (signal_pending(current))
		return -ERESTARTSYS;
	if (do_wakeup)
		wake_other_side(pipe, writer);
	if (writer)
		pipe->waiting_writers++;
	pipe_sleep(pipe, &pipe->inode->i_mutex);
	if (writer)
		pipe->waiting_writers--;
	return 0;
}

static size_t iov_total(const struct iovec *iov, unsigned long nr_segs)
{
	size_t total = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++)
		total += iov[seg].iov_len;
	return total;
}

// The reading and writing bodies take the file and its inode, whose mutex
// the caller took and the body drops: they never queue or retry, so the
// plain slots call them without building a request. Inline in each slot,
// so the plain ones' single segment is known to the body.
static __always_inline ssize_t pipe_readv_locked(struct file *filp, struct inode *inode, const struct iovec *iov,
						 unsigned long nr_segs, size_t total_len)
{
	struct iov_cursor to = iov_start(iov, nr_segs);
	bool do_wakeup = false;
	ssize_t ret = 0;
	struct pipe_inode_info *pipe = inode->i_pipe;
	for (;;) {
		int bufs = pipe->nrbufs;
		if (bufs) {
			int curbuf = pipe->curbuf;
			struct pipe_buffer *buf = pipe->bufs + curbuf;
			size_t chars = buf->len;
			if (chars > total_len)
				chars = total_len;
			int error = pipe_buf_confirm(pipe, buf);
			if (!error)
				error = pipe_copy(pipe, buf, buf->offset, to, chars, true);
			if (error) {
				if (!ret)
					ret = error;
				break;
			}
			ret += chars;
			buf->offset += chars;
			buf->len -= chars;
			if (!buf->len) {
				const struct pipe_buf_operations *ops = buf->ops;
				buf->ops = nullptr;
				if (likely(ops == &anon_pipe_buf_ops))
					anon_pipe_buf_release(pipe, buf);
				else
					ops->release(pipe, buf);
				curbuf = (curbuf + 1) & (PIPE_BUFFERS - 1);
				pipe->curbuf = curbuf;
				pipe->nrbufs = --bufs;
				do_wakeup = true;
			}
			total_len -= chars;
			if (!total_len)
				break;
		}
		if (bufs)
			continue;
		if (!pipe->writers)
			break;
		if (!pipe->waiting_writers) {
			if (ret)
				break;
			if (filp->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
		}
		if (int error = pipe_wait_other_side(pipe, do_wakeup, false)) {
			if (!ret)
				ret = error;
			break;
		}
		do_wakeup = false;
	}
	mutex_unlock(&inode->i_mutex);
	if (do_wakeup)
		wake_other_side<true>(pipe, false);
	if (ret > 0)
		file_accessed_inode(filp, inode);
	return ret;
}

static __always_inline ssize_t pipe_writev_locked(struct file *filp, struct inode *inode, const struct iovec *iov,
						  unsigned long nr_segs, size_t total_len)
{
	struct iov_cursor from = iov_start(iov, nr_segs);
	bool do_wakeup = false;
	// What was written so far, until an error ends the call.
	ssize_t ret = 0;
	struct pipe_inode_info *pipe = inode->i_pipe;
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}

	{
		// A short tail goes into the newest buffer when it fits there,
		// unless another pipe holds its page too (a tee copied the
		// buffer): the data would appear in both.
		size_t chars = total_len & (PAGE_SIZE - 1);
		if (pipe->nrbufs && likely(chars)) {
			int lastbuf = (pipe->curbuf + pipe->nrbufs - 1) & (PIPE_BUFFERS - 1);
			struct pipe_buffer *buf = pipe->bufs + lastbuf;
			unsigned offset = buf->offset + buf->len;
			if (buf->ops->can_merge && page_count(buf->page) == 1 && offset + chars <= PAGE_SIZE) {
				int error = pipe_buf_confirm(pipe, buf);
				if (!error)
					error = pipe_copy(pipe, buf, offset, from, chars, false);
				if (error) {
					ret = error;
					goto out;
				}
				do_wakeup = true;
				buf->len += chars;
				ret = (ssize_t)chars;
				if (chars == total_len)
					goto out;
			}
		}
	}

	// The readers were counted above, and only a wait drops the mutex
	// that keeps them: they are counted again after each.
	for (;;) {
		int bufs = pipe->nrbufs;
		if (bufs < PIPE_BUFFERS) {
			int newbuf = (pipe->curbuf + bufs) & (PIPE_BUFFERS - 1);
			struct pipe_buffer *buf = pipe->bufs + newbuf;
			struct page *page = pipe->tmp_page;
			if (!page) {
				page = alloc_page(GFP_HIGHUSER | __GFP_UBC);
				if (!page) {
					if (!ret)
						ret = -ENOMEM;
					break;
				}
				pipe->tmp_page = page;
				char *addr;
				pipe->tmp_addr = page_lowmem(page, &addr) ? addr : nullptr;
			}
			do_wakeup = true;
			size_t chars = total_len - (size_t)ret;
			if (chars > PAGE_SIZE)
				chars = PAGE_SIZE;
			// The free slot holds the page for the copy, which maps it
			// through the slot; a failed copy frees the slot again and
			// the page stays the spare.
			buf->page = page;
			buf->ops = pipe->tmp_addr ? &anon_pipe_buf_ops : &anon_pipe_buf_ops_high;
			buf->flags = 0;
			buf->private_ = (unsigned long)pipe->tmp_addr;
			if (pipe_copy(pipe, buf, 0, from, chars, false)) {
				buf->ops = nullptr;
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += chars;
			buf->offset = 0;
			buf->len = (unsigned)chars;
			pipe->nrbufs = ++bufs;
			pipe->tmp_page = nullptr;
			pipe->tmp_addr = nullptr;
			if ((size_t)ret == total_len)
				break;
		}
		if (bufs < PIPE_BUFFERS)
			continue;
		if (filp->f_flags & O_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (int error = pipe_wait_other_side(pipe, do_wakeup, true)) {
			if (!ret)
				ret = error;
			break;
		}
		do_wakeup = false;
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
	}
out:
	mutex_unlock(&inode->i_mutex);
	if (do_wakeup)
		wake_other_side<true>(pipe, true);
	if (ret > 0)
		file_modified_inode(filp, inode);
	return ret;
}

// The asynchronous slots: the whole vector in one call of a body.
template <bool Write>
static __always_inline ssize_t pipe_rw(struct file *filp, const struct iovec *iov, unsigned long nr_segs)
{
	size_t total_len = iov_total(iov, nr_segs);
	if (!total_len)
		return 0;
	struct inode *inode = filp->f_path.dentry->d_inode;
	mutex_lock(&inode->i_mutex);
	if constexpr (Write)
		return pipe_writev_locked(filp, inode, iov, nr_segs, total_len);
	else
		return pipe_readv_locked(filp, inode, iov, nr_segs, total_len);
}

static ssize_t pipe_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t)
{
	return pipe_rw<false>(iocb->ki_filp, iov, nr_segs);
}

static ssize_t pipe_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t)
{
	return pipe_rw<true>(iocb->ki_filp, iov, nr_segs);
}

// The plain slots: what the generic synchronous wrappers would do, less
// the request they build (a pipe has no position, and its bodies complete
// every call). Their common call is pipe_rw.h's, inline in read and
// write too; the rest runs the whole body on a vector of one.
KAPI noinline ssize_t pipe_sync_read_locked(struct file *filp, struct inode *inode, char *ubuf, size_t len)
{
	struct iovec iov = {ubuf, len};
	return pipe_readv_locked(filp, inode, &iov, 1, len);
}

KAPI noinline ssize_t pipe_sync_write_locked(struct file *filp, struct inode *inode, char *ubuf, size_t len)
{
	struct iovec iov = {ubuf, len};
	return pipe_writev_locked(filp, inode, &iov, 1, len);
}

KAPI ssize_t pipe_sync_read(struct file *filp, char *ubuf, size_t len, loff_t *)
{
	return pipe_read_fast(filp, filp->f_path.dentry->d_inode, ubuf, len, current_thread_info());
}

KAPI ssize_t pipe_sync_write(struct file *filp, const char *ubuf, size_t len, loff_t *)
{
	return pipe_write_fast(filp, filp->f_path.dentry->d_inode, ubuf, len, current_thread_info());
}

static ssize_t bad_pipe_r(struct file *, char *, size_t, loff_t *) { return -EBADF; }
static ssize_t bad_pipe_w(struct file *, const char *, size_t, loff_t *) { return -EBADF; }

static int pipe_ioctl(struct inode *pino, struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (cmd != FIONREAD)
		return -EINVAL;
	struct inode *inode = filp->f_path.dentry->d_inode;
	int count = 0;
	{
		mutex_lock(&inode->i_mutex);
		struct pipe_inode_info *pipe = inode->i_pipe;
		int buf = pipe->curbuf;
		for (int nrbufs = pipe->nrbufs; nrbufs-- > 0; buf = (buf + 1) & (PIPE_BUFFERS - 1))
			count += pipe->bufs[buf].len;
		mutex_unlock(&inode->i_mutex);
	}
	return put_user(count, (int *)arg);
}

static unsigned int pipe_poll(struct file *filp, poll_table *wait)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	struct pipe_inode_info *pipe = inode->i_pipe;
	poll_wait(filp, &pipe->wait, wait);
	smp_mb(); // queued before the state is read: see wake_other_side
	int nrbufs = pipe->nrbufs;
	unsigned int mask = 0;
	if (filp->f_mode & FMODE_READ) {
		mask = nrbufs ? POLLIN | POLLRDNORM : 0;
		if (!pipe->writers && filp->f_version != pipe->w_counter)
			mask |= POLLHUP;
	}
	if (filp->f_mode & FMODE_WRITE) {
		mask |= nrbufs < PIPE_BUFFERS ? POLLOUT | POLLWRNORM : 0;
		if (!pipe->readers)
			mask |= POLLERR;
	}
	return mask;
}

static int pipe_release(struct inode *inode, int decr, int decw)
{
	mutex_lock(&inode->i_mutex);
	struct pipe_inode_info *pipe = inode->i_pipe;
	pipe->readers -= decr;
	pipe->writers -= decw;
	if (!pipe->readers && !pipe->writers) {
		free_pipe_info(inode);
	} else {
		wake_up_interruptible_sync(&pipe->wait);
		kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
	mutex_unlock(&inode->i_mutex);
	return 0;
}

// Registers the file for I/O signals on the sides it has open; the
// read-write variant stops at the first failure.
static int pipe_fasync(int fd, struct file *filp, int on, bool rd, bool wr)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	mutex_lock(&inode->i_mutex);
	int ret = rd ? fasync_helper(fd, filp, on, &inode->i_pipe->fasync_readers) : 0;
	if (ret >= 0 && wr)
		ret = fasync_helper(fd, filp, on, &inode->i_pipe->fasync_writers);
	mutex_unlock(&inode->i_mutex);
	return ret < 0 ? ret : 0;
}

static int pipe_read_fasync(int fd, struct file *filp, int on) { return pipe_fasync(fd, filp, on, true, false); }
static int pipe_write_fasync(int fd, struct file *filp, int on) { return pipe_fasync(fd, filp, on, false, true); }
static int pipe_rdwr_fasync(int fd, struct file *filp, int on) { return pipe_fasync(fd, filp, on, true, true); }

// A closing file leaves the signal lists before its side is counted out.
static int pipe_read_release(struct inode *inode, struct file *filp)
{
	pipe_read_fasync(-1, filp, 0);
	return pipe_release(inode, 1, 0);
}
static int pipe_write_release(struct inode *inode, struct file *filp)
{
	pipe_write_fasync(-1, filp, 0);
	return pipe_release(inode, 0, 1);
}
static int pipe_rdwr_release(struct inode *inode, struct file *filp)
{
	pipe_rdwr_fasync(-1, filp, 0);
	return pipe_release(inode, !!(filp->f_mode & FMODE_READ), !!(filp->f_mode & FMODE_WRITE));
}

static int pipe_open(struct inode *inode, int incr, int incw)
{
	mutex_lock(&inode->i_mutex);
	inode->i_pipe->readers += incr;
	inode->i_pipe->writers += incw;
	mutex_unlock(&inode->i_mutex);
	return 0;
}

static int pipe_read_open(struct inode *inode, struct file *) { return pipe_open(inode, 1, 0); }
static int pipe_write_open(struct inode *inode, struct file *) { return pipe_open(inode, 0, 1); }
static int pipe_rdwr_open(struct inode *inode, struct file *filp)
{
	return pipe_open(inode, !!(filp->f_mode & FMODE_READ), !!(filp->f_mode & FMODE_WRITE));
}



// The plain slots run the asynchronous slots' bodies on a vector of one.
#define PIPE_FOPS(NAME, READ, WRITE, AIO_READ, AIO_WRITE, OPEN, RELEASE, FASYNC)                         \
	const struct file_operations NAME = {                                                             \
		.llseek = no_llseek, .read = READ, .write = WRITE, .aio_read = AIO_READ,                  \
		.aio_write = AIO_WRITE, .poll = pipe_poll, .ioctl = pipe_ioctl, .open = OPEN,             \
		.release = RELEASE, .fasync = FASYNC,                                                     \
	}
#define READ_FOPS(NAME) PIPE_FOPS(NAME, pipe_sync_read, bad_pipe_w, pipe_read, nullptr, pipe_read_open, \
				  pipe_read_release, pipe_read_fasync)
#define WRITE_FOPS(NAME) PIPE_FOPS(NAME, bad_pipe_r, pipe_sync_write, nullptr, pipe_write, pipe_write_open, \
				   pipe_write_release, pipe_write_fasync)
#define RDWR_FOPS(NAME) PIPE_FOPS(NAME, pipe_sync_read, pipe_sync_write, pipe_read, pipe_write, pipe_rdwr_open, \
				  pipe_rdwr_release, pipe_rdwr_fasync)

READ_FOPS(read_pipe_fops);
WRITE_FOPS(write_pipe_fops);
static RDWR_FOPS(rdwr_pipe_fops);
// A FIFO's tables hold the same operations, opened through fifo_open, but
// are tables of their own: an anonymous pipe's end is told by its table,
// as one that never has mandatory locking (see vfs_rw).
static READ_FOPS(read_fifo_fops);
static WRITE_FOPS(write_fifo_fops);
static RDWR_FOPS(rdwr_fifo_fops);

// ---- the pipe state ---------------------------------------------------------------------

KAPI struct pipe_inode_info *alloc_pipe_info(struct inode *inode)
{
	struct pipe_inode_info *pipe = (struct pipe_inode_info *)kzalloc(sizeof(*pipe), GFP_KERNEL_UBC);
	if (pipe) {
		init_waitqueue_head(&pipe->wait);
		pipe->r_counter = pipe->w_counter = 1;
		pipe->inode = inode;
	}
	return pipe;
}

KAPI void __free_pipe_info(struct pipe_inode_info *pipe)
{
	for (int i = 0; i < PIPE_BUFFERS; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops)
			buf->ops->release(pipe, buf);
	}
	if (pipe->tmp_page)
		put_page(pipe->tmp_page);
	kfree(pipe);
}

KAPI void free_pipe_info(struct inode *inode)
{
	__free_pipe_info(inode->i_pipe);
	inode->i_pipe = nullptr;
}

// ---- anonymous pipes --------------------------------------------------------------------

// The dentry only pretended to be hashed (so that the descriptor directory
// can reopen it); the truth comes back before dput unhashes it.
static int pipefs_delete_dentry(struct dentry *dentry)
{
	dentry->d_flags |= DCACHE_UNHASHED;
	return 0;
}

static char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "pipe:[%lu]", dentry->d_inode->i_ino);
}

static const struct dentry_operations pipefs_dentry_operations = {
	.d_delete = pipefs_delete_dentry,
	.d_dname = pipefs_dname,
};

static struct inode *get_pipe_inode(void)
{
	struct inode *inode = new_inode(pipe_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	struct pipe_inode_info *pipe = alloc_pipe_info(inode);
	if (!pipe) {
		iput(inode);
		return nullptr;
	}
	inode->i_pipe = pipe;
	pipe->readers = pipe->writers = 1;
	inode->i_fop = &rdwr_pipe_fops;
	// Never on a dirty list.
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
	return inode;
}

KAPI struct file *create_write_pipe(void)
{
	struct file *f = get_empty_filp();
	if (!f)
		return (struct file *)ERR_PTR(-ENFILE);
	struct inode *inode = get_pipe_inode();
	if (!inode) {
		put_filp(f);
		return (struct file *)ERR_PTR(-ENFILE);
	}
	struct qstr name = {.hash = 0, .len = 0, .name = (const unsigned char *)""};
	struct dentry *dentry = d_alloc(pipe_mnt->mnt_sb->s_root, &name);
	if (!dentry) {
		free_pipe_info(inode);
		iput(inode);
		put_filp(f);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	dentry->d_op = &pipefs_dentry_operations;
	// Hashed for the descriptor directory, but never found by a lookup.
	dentry->d_flags &= ~DCACHE_UNHASHED;
	d_instantiate(dentry, inode);
	init_file(f, pipe_mnt, dentry, FMODE_WRITE | FMODE_STREAM, &write_pipe_fops);
	f->f_flags = O_WRONLY;
	f->f_version = 0;
	return f;
}

KAPI void free_write_pipe(struct file *f)
{
	free_pipe_info(f->f_path.dentry->d_inode);
	dput(f->f_path.dentry);
	mntput(f->f_path.mnt);
	put_filp(f);
}

KAPI struct file *create_read_pipe(struct file *wrf)
{
	struct file *f = get_empty_filp();
	if (!f)
		return (struct file *)ERR_PTR(-ENFILE);
	init_file(f, wrf->f_path.mnt, dget(wrf->f_path.dentry), FMODE_READ | FMODE_STREAM, &read_pipe_fops);
	f->f_pos = 0;
	f->f_flags = O_RDONLY;
	f->f_version = 0;
	return f;
}

// O_NONBLOCK goes on both ends, O_CLOEXEC on both descriptors, before
// either is installed: a thread that forks and execs meanwhile never
// inherits a descriptor meant to close.
static int do_pipe_flags(int *fd, int flags)
{
	struct file *fw = create_write_pipe();
	if (IS_ERR(fw))
		return (int)PTR_ERR(fw);
	struct file *fr = create_read_pipe(fw);
	int error = (int)PTR_ERR(fr);
	if (IS_ERR(fr))
		goto err_write_pipe;
	fr->f_flags |= flags & O_NONBLOCK;
	fw->f_flags |= flags & O_NONBLOCK;
	error = get_unused_fd_flags(flags & O_CLOEXEC);
	if (error < 0)
		goto err_read_pipe;
	fd[0] = error;
	error = get_unused_fd_flags(flags & O_CLOEXEC);
	if (error < 0)
		goto err_fdr;
	fd[1] = error;
	fd_install((unsigned)fd[0], fr);
	fd_install((unsigned)fd[1], fw);
	return 0;

err_fdr:
	put_unused_fd((unsigned)fd[0]);
err_read_pipe:
	dput(fr->f_path.dentry);
	mntput(fr->f_path.mnt);
	put_filp(fr);
err_write_pipe:
	free_write_pipe(fw);
	return error;
}

KAPI int do_pipe(int *fd) { return do_pipe_flags(fd, 0); }

// Current C libraries make pipe() a pipe2() with no flags.
KAPI long sys_pipe2(int *fildes, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK))
		return -EINVAL;
	int fd[2];
	int error = do_pipe_flags(fd, flags);
	if (!error && copy_to_user(fildes, fd, sizeof(fd))) {
		sys_close((unsigned)fd[0]);
		sys_close((unsigned)fd[1]);
		error = -EFAULT;
	}
	return error;
}

KAPI long sys_pipe(int *fildes)
{
	return sys_pipe2(fildes, 0);
}

// ---- FIFOs ------------------------------------------------------------------------------

static void wake_up_partner(struct inode *inode) { wake_up_interruptible(&inode->i_pipe->wait); }

static int wait_for_partner(struct inode *inode, unsigned int *cnt)
{
	unsigned int cur = *cnt;
	while (cur == *cnt) {
		pipe_wait(inode->i_pipe);
		if (signal_pending(current))
			break;
	}
	return cur == *cnt ? -ERESTARTSYS : 0;
}

static int fifo_open(struct inode *inode, struct file *filp)
{
	int ret;
	mutex_lock(&inode->i_mutex);
	struct pipe_inode_info *pipe = inode->i_pipe;
	if (!pipe) {
		ret = -ENOMEM;
		pipe = alloc_pipe_info(inode);
		if (!pipe)
			goto err_nocleanup;
		inode->i_pipe = pipe;
	}
	filp->f_version = 0;
	filp->f_mode &= (FMODE_READ | FMODE_WRITE);
	switch (filp->f_mode) {
	case FMODE_READ:
		filp->f_op = &read_fifo_fops;
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			wake_up_partner(inode);
		if (!pipe->writers) {
			if (filp->f_flags & O_NONBLOCK) {
				// No hang-up until a writer has come and gone.
				filp->f_version = pipe->w_counter;
			} else if (wait_for_partner(inode, &pipe->w_counter)) {
				ret = -ERESTARTSYS;
				goto err_rd;
			}
		}
		break;
	case FMODE_WRITE:
		ret = -ENXIO;
		if ((filp->f_flags & O_NONBLOCK) && !pipe->readers)
			goto err;
		filp->f_op = &write_fifo_fops;
		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_partner(inode);
		if (!pipe->readers && wait_for_partner(inode, &pipe->r_counter)) {
			ret = -ERESTARTSYS;
			goto err_wr;
		}
		break;
	case FMODE_READ | FMODE_WRITE:
		filp->f_op = &rdwr_fifo_fops;
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_partner(inode);
		break;
	default:
		ret = -EINVAL;
		goto err;
	}
	filp->f_mode |= FMODE_STREAM;
	mutex_unlock(&inode->i_mutex);
	return 0;

err_rd:
	if (!--pipe->readers)
		wake_up_interruptible(&pipe->wait);
	goto err;
err_wr:
	if (!--pipe->writers)
		wake_up_interruptible(&pipe->wait);
err:
	if (!pipe->readers && !pipe->writers)
		free_pipe_info(inode);
err_nocleanup:
	mutex_unlock(&inode->i_mutex);
	return ret;
}

const struct file_operations def_fifo_fops = {
	.open = fifo_open,
};

// ---- pipefs -----------------------------------------------------------------------------

static int pipefs_get_sb(struct file_system_type *fs_type, int, const char *, void *, struct vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "pipe:", nullptr, PIPEFS_MAGIC, mnt);
}

static struct file_system_type pipe_fs_type = {
	.name = "pipefs",
	.get_sb = pipefs_get_sb,
	.kill_sb = kill_anon_super,
};

KAPI int __init init_pipe_fs(void)
{
	int err = register_filesystem(&pipe_fs_type);
	if (!err) {
		pipe_mnt = vfs_kern_mount(&pipe_fs_type, 0, pipe_fs_type.name, nullptr);
		if (IS_ERR(pipe_mnt)) {
			err = (int)PTR_ERR(pipe_mnt);
			unregister_filesystem(&pipe_fs_type);
		} else {
			// read and write skip the mandatory-lock test for an
			// anonymous pipe's ends on the strength of this.
			WARN_ON(pipe_mnt->mnt_sb->s_flags & MS_MANDLOCK);
		}
	}
	return err;
}
fs_initcall(init_pipe_fs);
