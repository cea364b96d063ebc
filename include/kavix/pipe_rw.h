// The plain read and write of a pipe, inline in read and write as well
// as in the pipe's own slots: a pipe's call nearly always moves one
// buffer's worth with no wait, and this is its whole path. Anything else
// (a wait for room, more buffers, a fault, a closed other side, a buffer
// of another kind or in high memory) goes to the full bodies in pipe.cpp,
// which start over with the mutex still held: nothing here changes the
// pipe's state until its copy has succeeded.
#pragma once
#include <kavix/pipe_fs_i.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/mm.h>
#include <kavix/mutex.h>
#include <kavix/sched.h>
#include <kavix/poll.h>
#include <asm/siginfo.h>
#include <asm/uaccess.h>

// The table of an anonymous buffer in low memory, whose address it carries.
KAPI const struct pipe_buf_operations anon_pipe_buf_ops;
// The inode mutex's waits, out of line.
KAPI void pipe_lock_resched(struct inode *inode);
KAPI void pipe_lock_contended(struct inode *inode);
KAPI void pipe_unlock_contended(struct inode *inode);
// The full bodies on a vector of one, entered with the mutex held.
KAPI ssize_t pipe_sync_read_locked(struct file *filp, struct inode *inode, char *ubuf, size_t len);
KAPI ssize_t pipe_sync_write_locked(struct file *filp, struct inode *inode, char *ubuf, size_t len);
// The tables of an anonymous pipe's read and write ends, which read and
// write tell by their address.
KAPI const struct file_operations read_pipe_fops, write_pipe_fops;
// The plain slots of the pipe and FIFO tables.
KAPI ssize_t pipe_sync_read(struct file *filp, char *ubuf, size_t len, loff_t *pos);
KAPI ssize_t pipe_sync_write(struct file *filp, const char *ubuf, size_t len, loff_t *pos);

// mutex_lock_inline and mutex_unlock_inline on the inode's mutex, whose
// waits take the inode: the fast paths then never work out the mutex's
// address, which only the waits need.
static __always_inline void pipe_lock(struct inode *inode, struct thread_info *ti = current_thread_info())
{
	mutex_lock_fast([=] { return &inode->i_mutex.count; }, [=] { pipe_lock_resched(inode); },
			[=] { pipe_lock_contended(inode); }, ti);
}

static __always_inline void pipe_unlock(struct inode *inode)
{
	mutex_unlock_fast(&inode->i_mutex.count, [=] { pipe_unlock_contended(inode); });
}

// pipe_lock right after a sleep, without the offer to reschedule (see
// mutex_relock_fast).
static __always_inline void pipe_relock(struct inode *inode)
{
	mutex_relock_fast(&inode->i_mutex.count, [=] { pipe_lock_contended(inode); });
}

// pipe_sleep for the plain read, which holds the calling thread's record
// (ti) across the sleep: the task, its state and its flags are reached
// from it instead of from the stack pointer each time. Both sleeps queue
// on a queue of tasks: the pipe's wake-ups are the pipe's and splice's
// calls, its opens and releases, and its other entries are pollers' that
// their own calls queue and unqueue, all in process context (the wakers
// turn interrupts off only for the runqueue lock inside).
static __always_inline void pipe_read_sleep(struct thread_info *ti, struct pipe_inode_info *pipe, struct inode *inode)
{
	struct task_struct *task = ti->task;
	wait_queue_t wait;
	prepare_to_wait_new<true>(&pipe->wait, &wait, TASK_INTERRUPTIBLE, task);
	pipe_unlock(inode);
	schedule();
	finish_wait_inline<true>(&pipe->wait, &wait, task);
	pipe_relock(inode);
}

// An anonymous buffer's release, inline in the reads that empty one.
static __always_inline void anon_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	// The only reference and no spare yet: keep it for the next write. A
	// pipe's own page is a single frame, its count its own. A pipe whose
	// reader keeps up with its writer takes this branch every time.
	if (likely(atomic_read_is(&page->_count, 1) && !pipe->tmp_page)) {
		pipe->tmp_page = page;
		pipe->tmp_addr = (char *)buf->private_;
	} else
		put_page(page);
}

// A byte to or from user memory whose range the caller checked, moved by
// one inline instruction: a fault the fault handler cannot repair resumes
// through the exception table at the failure.
static __always_inline bool user_byte_get(char *to, const char *ubuf)
{
	char v;
	__asm__ goto("1:\tmovb %1, %0\n" EXTABLE_ENTRY(1b, %l2) : "=q"(v) : "m"(*ubuf) : : fault);
	*to = v;
	return true;
fault:
	return false;
}

static __always_inline bool user_byte_put(char v, char *ubuf)
{
	__asm__ goto("1:\tmovb %1, %0\n" EXTABLE_ENTRY(1b, %l2) : "=m"(*ubuf) : "q"(v) : "memory" : fault);
	return true;
fault:
	return false;
}

// Copies chars bytes between user memory and a low-memory buffer's bytes
// at addr, by a copy that may fault and sleep like any other; a single
// byte is a single value. False when the user's memory faulted.
static __always_inline bool pipe_copy_lowmem(char *addr, char *ubuf, size_t chars, bool to_user)
{
	if (chars == 1)
		return to_user ? user_byte_put(*addr, ubuf) : user_byte_get(addr, ubuf);
	return !(to_user ? __copy_to_user(ubuf, addr, chars) : __copy_from_user_inatomic(addr, ubuf, chars));
}

// Wakes the sleepers and signals the other side's registered files: data
// to read after a write, room to write after a read. Most calls find
// nobody asleep and skip the queue's lock: a sleeper queues itself under
// the pipe's mutex, and a poller's barrier (pipe_poll) pairs with this one,
// so it either is seen here or sees this side's change. Unlocked: the
// caller has just released the mutex, whose atomic increment is a full
// barrier on this processor already. Every caller may sleep, so the
// queue's lock needs no saving of the interrupt flag.
template <bool Unlocked = false>
static __always_inline void wake_other_side(struct pipe_inode_info *pipe, bool writer)
{
	if (!Unlocked)
		smp_mb();
	else
		barrier();
	if (waitqueue_active(&pipe->wait)) {
		SpinIrqGuard guard(&pipe->wait.lock);
		wake_up_sync_locked(&pipe->wait, TASK_INTERRUPTIBLE, 1, 1);
	}
	// kill_fasync's own unlocked test, without the call for the empty
	// lists nearly every pipe has.
	if (writer) {
		if (ACCESS_ONCE(pipe->fasync_readers))
			kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
	} else if (ACCESS_ONCE(pipe->fasync_writers)) {
		kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
	}
}

// inode is the file's, ti the calling thread's record.
static __always_inline ssize_t pipe_read_fast(struct file *filp, struct inode *inode, char *ubuf, size_t len,
					      struct thread_info *ti)
{
	if (!len)
		return 0;
	pipe_lock(inode, ti);
	struct pipe_inode_info *pipe = inode->i_pipe;
	int bufs;
	// An empty pipe with a writer is waited on here, as the body would
	// with nothing read yet: a reader that blocks is the other common
	// call. End of file and a non-blocking reader are the body's.
	while (unlikely(!(bufs = pipe->nrbufs))) {
		if (!pipe->writers || (filp->f_flags & O_NONBLOCK))
			return pipe_sync_read_locked(filp, inode, ubuf, len);
		if (unlikely((ti->flags >> TIF_SIGPENDING) & 1)) {
			pipe_unlock(inode);
			return -ERESTARTSYS;
		}
		pipe_read_sleep(ti, pipe, inode);
	}
	struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
	// The call ends with this buffer when it holds all the call asks for,
	// or is all there is with no writer waiting to add more.
	size_t chars = buf->len;
	if (chars >= len)
		chars = len;
	else if (!chars || bufs > 1 || pipe->waiting_writers)
		return pipe_sync_read_locked(filp, inode, ubuf, len);
	char *addr;
	if (unlikely(buf->ops != &anon_pipe_buf_ops ||
		     !pipe_copy_lowmem((addr = (char *)buf->private_) + buf->offset, ubuf, chars, true)))
		return pipe_sync_read_locked(filp, inode, ubuf, len);
	buf->offset += chars;
	buf->len -= chars;
	if (buf->len) {
		pipe_unlock(inode);
	} else {
		buf->ops = nullptr;
		anon_buf_release(pipe, buf);
		pipe->curbuf = (pipe->curbuf + 1) & (PIPE_BUFFERS - 1);
		pipe->nrbufs--;
		pipe_unlock(inode);
		wake_other_side<true>(pipe, false);
	}
	file_accessed_inode(filp, inode);
	return (ssize_t)chars;
}

static __always_inline ssize_t pipe_write_fast(struct file *filp, struct inode *inode, const char *cubuf,
					       size_t len, struct thread_info *ti)
{
	if (!len)
		return 0;
	char *ubuf = (char *)cubuf, *addr;
	pipe_lock(inode, ti);
	struct pipe_inode_info *pipe = inode->i_pipe;
	int bufs = pipe->nrbufs;
	struct pipe_buffer *buf;
	struct page *page;
	if (unlikely(!pipe->readers || len > PAGE_SIZE))
		goto slow;
	if (bufs) {
		// A short write into the newest buffer, as the body would.
		if (len < PAGE_SIZE) {
			buf = pipe->bufs + ((pipe->curbuf + bufs - 1) & (PIPE_BUFFERS - 1));
			unsigned offset = buf->offset + buf->len;
			if (buf->ops->can_merge && page_count(buf->page) == 1 && offset + len <= PAGE_SIZE) {
				if (unlikely(buf->ops != &anon_pipe_buf_ops ||
					     !pipe_copy_lowmem((addr = (char *)buf->private_) + offset, ubuf, len, false)))
					goto slow;
				buf->len += (unsigned)len;
				goto done;
			}
		}
		if (bufs == PIPE_BUFFERS)
			goto slow;
	}
	// The spare page into the next free slot, known to be there by its
	// address. Under the mutex the spare stays: it is read again after
	// the copy rather than kept across it.
	if (unlikely(!(addr = pipe->tmp_addr) || !pipe_copy_lowmem(addr, ubuf, len, false)))
		goto slow;
	page = pipe->tmp_page;
	buf = pipe->bufs + ((pipe->curbuf + bufs) & (PIPE_BUFFERS - 1));
	buf->page = page;
	buf->ops = &anon_pipe_buf_ops;
	buf->flags = 0;
	buf->private_ = (unsigned long)addr;
	buf->offset = 0;
	buf->len = (unsigned)len;
	pipe->nrbufs = bufs + 1;
	pipe->tmp_page = nullptr;
	pipe->tmp_addr = nullptr;
done:
	pipe_unlock(inode);
	wake_other_side<true>(pipe, true);
	file_modified_inode(filp, inode);
	return (ssize_t)len;
slow:
	return pipe_sync_write_locked(filp, inode, ubuf, len);
}
