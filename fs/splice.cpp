// Splice: page references move from a file's page cache into a pipe, and a
// pipe's buffers are drained into a file (copied into its page cache), into
// user memory, or through a file's sendpage; tee duplicates buffers between
// two pipes and vmsplice puts user pages into a pipe. sendfile runs through
// a private pipe of the calling task. A pipe's state is guarded by its
// inode's mutex; two inode mutexes are taken in address order.
#include <kavix/security.h>
#include <kavix/splice.h>
#include <kavix/pipe_fs_i.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/backing-dev.h>
#include <kavix/mm.h>
#include <kavix/highmem.h>
#include <kavix/pagemap.h>
#include <kavix/writeback.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/uio.h>
#include <kavix/string.h>
#include <kavix/rwsem.h>
#include <kavix/syscalls.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <asm/uaccess.h>
#include <asm/siginfo.h>
#include <asm/bug.h>

// ---- buffer operations ------------------------------------------------------------------

static int page_cache_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	lock_page(page);
	struct address_space *mapping = page->mapping;
	if (mapping) {
		WARN_ON(!PageUptodate(page));
		// Memory-only caches have no write-back or private buffers to
		// wait for.
		if (remove_mapping(mapping, page)) {
			buf->flags |= PIPE_BUF_FLAG_LRU;
			return 0; // stolen, still locked
		}
	}
	unlock_page(page);
	return 1;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	page_cache_release(buf->page);
	buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

static int page_cache_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	if (PageUptodate(page))
		return 0;
	lock_page(page);
	int err = 0;
	if (!page->mapping)
		err = -ENODATA; // truncated meanwhile
	else if (!PageUptodate(page))
		err = -EIO;
	unlock_page(page);
	return err;
}

static const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.can_merge = 0,
	.map = generic_pipe_buf_map,
	.unmap = generic_pipe_buf_unmap,
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = page_cache_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

static int user_page_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
		return 1;
	buf->flags |= PIPE_BUF_FLAG_LRU;
	return generic_pipe_buf_steal(pipe, buf);
}

static const struct pipe_buf_operations user_page_pipe_buf_ops = {
	.can_merge = 0,
	.map = generic_pipe_buf_map,
	.unmap = generic_pipe_buf_unmap,
	.confirm = generic_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.steal = user_page_pipe_buf_steal,
	.get = generic_pipe_buf_get,
};

static struct pipe_inode_info *pipe_info(struct inode *inode)
{
	return S_ISFIFO(inode->i_mode) ? inode->i_pipe : nullptr;
}

static void pipe_lock(struct pipe_inode_info *pipe)
{
	if (pipe->inode)
		mutex_lock(&pipe->inode->i_mutex);
}

static void pipe_unlock(struct pipe_inode_info *pipe)
{
	if (pipe->inode)
		mutex_unlock(&pipe->inode->i_mutex);
}

static void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
	smp_mb();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible_sync(&pipe->wait);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

static void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
	smp_mb();
	if (waitqueue_active(&pipe->wait))
		wake_up_interruptible_sync(&pipe->wait);
	kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

// ---- into a pipe --------------------------------------------------------------------------

KAPI ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	unsigned int spd_pages = (unsigned)spd->nr_pages;
	ssize_t ret = 0;
	bool do_wakeup = false;
	unsigned page_nr = 0;
	pipe_lock(pipe);
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (pipe->nrbufs < PIPE_BUFFERS) {
			unsigned newbuf = (pipe->curbuf + pipe->nrbufs) & (PIPE_BUFFERS - 1);
			struct pipe_buffer *buf = pipe->bufs + newbuf;
			buf->page = spd->pages[page_nr];
			buf->offset = spd->partial[page_nr].offset;
			buf->len = spd->partial[page_nr].len;
			buf->private_ = spd->partial[page_nr].private_;
			buf->ops = spd->ops;
			buf->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
			pipe->nrbufs++;
			page_nr++;
			ret += buf->len;
			if (pipe->inode)
				do_wakeup = true;
			if (!--spd->nr_pages)
				break;
			if (pipe->nrbufs < PIPE_BUFFERS)
				continue;
			break;
		}
		if (spd->flags & SPLICE_F_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			wakeup_pipe_readers(pipe);
			do_wakeup = false;
		}
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);
	if (do_wakeup)
		wakeup_pipe_readers(pipe);
	while (page_nr < spd_pages)
		page_cache_release(spd->pages[page_nr++]);
	return ret;
}

// One pass: up to 16 pages from the page cache at *ppos, placed in the pipe.
static ssize_t __generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
					  unsigned int flags)
{
	struct address_space *mapping = in->f_mapping;
	struct page *pages[PIPE_BUFFERS];
	struct partial_page partial[PIPE_BUFFERS];
	struct splice_pipe_desc spd = {pages, partial, 0, flags, &page_cache_pipe_buf_ops};
	unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
	unsigned loff = (unsigned)(*ppos & (PAGE_SIZE - 1));
	unsigned req_pages = (unsigned)((len + loff + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned nr_pages = req_pages < PIPE_BUFFERS ? req_pages : PIPE_BUFFERS;
	int error = 0;

	// The pages, cached or made now; memory-only caches have no
	// read-ahead to start.
	unsigned collected = 0;
	for (unsigned long idx = index; collected < nr_pages; idx++) {
		struct page *page = find_get_page(mapping, idx);
		if (!page) {
			page = alloc_page(mapping_gfp_mask(mapping));
			if (!page)
				break;
			error = add_to_page_cache_lru(page, mapping, idx, mapping_gfp_mask(mapping));
			if (error) {
				put_page(page);
				if (error == -EEXIST) {
					error = 0;
					idx--; // someone else added it: look it up again
					continue;
				}
				break;
			}
			unlock_page(page);
		}
		pages[collected++] = page;
	}

	unsigned page_nr;
	for (page_nr = 0; page_nr < collected; page_nr++) {
		if (!len)
			break;
		unsigned this_len = (unsigned)(len < PAGE_SIZE - loff ? len : PAGE_SIZE - loff);
		struct page *page = pages[page_nr];
		if (!PageUptodate(page)) {
			if (flags & SPLICE_F_NONBLOCK) {
				if (TestSetPageLocked(page))
					break;
			} else {
				lock_page(page);
			}
			if (!page->mapping) { // truncated
				unlock_page(page);
				break;
			}
			if (PageUptodate(page)) {
				unlock_page(page);
			} else {
				error = mapping->a_ops->readpage(in, page);
				if (error) {
					if (error == AOP_TRUNCATED_PAGE)
						error = 0;
					break;
				}
			}
		}
		// The size only counts once the page is up to date.
		loff_t isize = i_size_read(mapping->host);
		if (!isize)
			break;
		unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
		if (index > end_index)
			break;
		if (index == end_index) {
			unsigned plen = (unsigned)((isize - 1) & (PAGE_SIZE - 1)) + 1;
			if (plen <= loff)
				break;
			if (this_len > plen - loff)
				this_len = plen - loff;
			len = this_len;
		}
		partial[page_nr] = {loff, this_len, 0};
		len -= this_len;
		loff = 0;
		spd.nr_pages++;
		index++;
	}
	for (unsigned i = (unsigned)spd.nr_pages; i < collected; i++)
		page_cache_release(pages[i]);
	in->f_ra.prev_pos = (loff_t)index << PAGE_SHIFT;
	if (spd.nr_pages)
		return splice_to_pipe(pipe, &spd);
	return error;
}

// How often a pass that moved nothing, without an error, is tried again
// before the read gives up with 0: it happens when the file is truncated
// under us, and a file that keeps shrinking and growing must not hold the
// caller forever.
#define SPLICE_READ_RETRIES 8

KAPI ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				      unsigned int flags)
{
	loff_t isize = i_size_read(in->f_mapping->host);
	if (*ppos >= isize)
		return 0;
	loff_t left = isize - *ppos;
	if ((loff_t)len > left)
		len = (size_t)left;
	ssize_t spliced = 0, ret = 0;
	int retries = 0;
	while (len && !spliced) {
		ret = __generic_file_splice_read(in, ppos, pipe, len, flags);
		if (ret < 0)
			break;
		if (ret == 0) {
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			// Past the end now, or truncated too often: end of file.
			if (*ppos >= i_size_read(in->f_mapping->host) || ++retries > SPLICE_READ_RETRIES)
				break;
			if (signal_pending(current)) {
				ret = -ERESTARTSYS;
				break;
			}
			cond_resched();
			continue;
		}
		*ppos += ret;
		len -= (size_t)ret;
		spliced += ret;
	}
	return spliced ? spliced : ret;
}

// ---- out of a pipe -----------------------------------------------------------------------

KAPI ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
	ssize_t ret = 0;
	bool do_wakeup = false;
	for (;;) {
		if (pipe->nrbufs) {
			struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
			const struct pipe_buf_operations *ops = buf->ops;
			sd->len = buf->len < sd->total_len ? buf->len : sd->total_len;
			int err = actor(pipe, buf, sd);
			if (err <= 0) {
				if (!ret && err != -ENODATA)
					ret = err;
				break;
			}
			ret += err;
			buf->offset += (unsigned)err;
			buf->len -= (unsigned)err;
			sd->len -= (unsigned)err;
			sd->pos += err;
			sd->total_len -= (unsigned)err;
			if (sd->len)
				continue;
			if (!buf->len) {
				buf->ops = nullptr;
				ops->release(pipe, buf);
				pipe->curbuf = (pipe->curbuf + 1) & (PIPE_BUFFERS - 1);
				pipe->nrbufs--;
				if (pipe->inode)
					do_wakeup = true;
			}
			if (!sd->total_len)
				break;
		}
		if (pipe->nrbufs)
			continue;
		if (!pipe->writers)
			break;
		if (!pipe->waiting_writers && ret)
			break;
		if (sd->flags & SPLICE_F_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		if (do_wakeup) {
			wakeup_pipe_writers(pipe);
			do_wakeup = false;
		}
		pipe_wait(pipe);
	}
	if (do_wakeup)
		wakeup_pipe_writers(pipe);
	return ret;
}

KAPI ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			      unsigned int flags, splice_actor *actor)
{
	struct inode *inode = out->f_mapping->host;
	struct splice_desc sd = {};
	sd.total_len = (unsigned)len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	// Address order: two opposite splices cannot deadlock.
	inode_double_lock(inode, pipe->inode);
	ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
	inode_double_unlock(inode, pipe->inode);
	return ret;
}

KAPI int pipe_to_file(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	struct file *file = sd->u.file;
	struct address_space *mapping = file->f_mapping;
	int ret = buf->ops->confirm(pipe, buf);
	if (ret)
		return ret;
	unsigned offset = (unsigned)(sd->pos & (PAGE_SIZE - 1));
	unsigned this_len = sd->len;
	if (this_len + offset > PAGE_SIZE)
		this_len = PAGE_SIZE - offset;
	struct page *page;
	void *fsdata = nullptr;
	ret = mapping->a_ops->write_begin(file, mapping, sd->pos, this_len, AOP_FLAG_UNINTERRUPTIBLE, &page, &fsdata);
	if (ret)
		return ret;
	// The data is in place only when the destination is the very bytes
	// the buffer holds; the same page at another offset still moves them.
	if (buf->page != page) {
		char *src = (char *)buf->ops->map(pipe, buf, 1);
		char *dst = (char *)kmap_atomic(page, KM_USER1);
		memcpy(dst + offset, src + buf->offset, this_len);
		kunmap_atomic(dst, KM_USER1);
		buf->ops->unmap(pipe, buf, src);
	} else if (buf->offset != offset) {
		char *dst = (char *)kmap_atomic(page, KM_USER1);
		memmove(dst + offset, dst + buf->offset, this_len);
		kunmap_atomic(dst, KM_USER1);
	}
	return mapping->a_ops->write_end(file, mapping, sd->pos, this_len, this_len, page, fsdata);
}

KAPI int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	struct file *file = sd->u.file;
	int ret = buf->ops->confirm(pipe, buf);
	if (ret)
		return ret;
	loff_t pos = sd->pos;
	int more = (sd->flags & SPLICE_F_MORE) || sd->len < sd->total_len;
	return (int)file->f_op->sendpage(file, buf->page, (int)buf->offset, sd->len, &pos, more);
}

KAPI int pipe_to_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
	int ret = buf->ops->confirm(pipe, buf);
	if (ret)
		return ret;
	char *uaddr = (char *)sd->u.userptr;
	// The atomic mapping first, with the user side touched beforehand;
	// a fault there is retried with a mapping that may sleep.
	char c;
	if (!__put_user(0, uaddr) && !__put_user(0, uaddr + sd->len - 1) && !__get_user(c, uaddr)) {
		char *src = (char *)buf->ops->map(pipe, buf, 1);
		unsigned long left = __copy_to_user_inatomic(uaddr, src + buf->offset, sd->len);
		buf->ops->unmap(pipe, buf, src);
		if (!left) {
			ret = (int)sd->len;
			goto out;
		}
	}
	{
		char *src = (char *)buf->ops->map(pipe, buf, 0);
		ret = (int)sd->len;
		if (copy_to_user(uaddr, src + buf->offset, sd->len))
			ret = -EFAULT;
		buf->ops->unmap(pipe, buf, src);
	}
out:
	if (ret > 0)
		sd->u.userptr = uaddr + ret;
	return ret;
}

// What a write does after the copy: a synchronous file has its data and
// inode on storage before the call returns, and the writer is held back
// while too much of the system's memory waits for writeback.
static ssize_t splice_write_end(struct file *out, ssize_t written, bool lock)
{
	struct address_space *mapping = out->f_mapping;
	struct inode *inode = mapping->host;
	ssize_t ret = written;
	if ((out->f_flags & O_SYNC) || IS_SYNC(inode)) {
		if (lock)
			mutex_lock(&inode->i_mutex);
		int err = generic_osync_inode(inode, mapping, OSYNC_METADATA | OSYNC_DATA);
		if (lock)
			mutex_unlock(&inode->i_mutex);
		if (err)
			ret = err;
	}
	balance_dirty_pages_ratelimited_nr(mapping, ((size_t)written + PAGE_SIZE - 1) >> PAGE_SHIFT);
	return ret;
}

// New contents lose the set-id bits as a write's do: a writer who is not
// the owner must not leave a privileged program of its own making.
KAPI ssize_t generic_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				       unsigned int flags)
{
	struct dentry *dentry = out->f_path.dentry;
	if (should_remove_suid(dentry) || cap_inode_need_killpriv(dentry)) {
		struct inode *inode = out->f_mapping->host;
		mutex_lock(&inode->i_mutex);
		int err = remove_suid(dentry);
		mutex_unlock(&inode->i_mutex);
		if (err)
			return err;
	}
	ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_file);
	if (ret > 0) {
		*ppos += ret;
		file_update_time(out);
		ret = splice_write_end(out, ret, true);
	}
	return ret;
}

// The caller holds the inode's mutex.
KAPI ssize_t generic_file_splice_write_nolock(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
					      size_t len, unsigned int flags)
{
	int err = remove_suid(out->f_path.dentry);
	if (err)
		return err;
	struct splice_desc sd = {};
	sd.total_len = (unsigned)len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	ssize_t ret = __splice_from_pipe(pipe, &sd, pipe_to_file);
	if (ret > 0) {
		*ppos += ret;
		ret = splice_write_end(out, ret, false);
	}
	return ret;
}

KAPI ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				     unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

// ---- the checked slot calls and the direct splice -----------------------------------------

KAPI long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags)
{
	if (!out->f_op || !out->f_op->splice_write)
		return -EINVAL;
	if (!(out->f_mode & FMODE_WRITE))
		return -EBADF;
	int ret = rw_verify_area(WRITE, out, ppos, len);
	if (ret < 0)
		return ret;
	return out->f_op->splice_write(pipe, out, ppos, (size_t)ret, flags);
}

KAPI long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags)
{
	if (!in->f_op || !in->f_op->splice_read)
		return -EINVAL;
	if (!(in->f_mode & FMODE_READ))
		return -EBADF;
	int ret = rw_verify_area(READ, in, ppos, len);
	if (ret < 0)
		return ret;
	return in->f_op->splice_read(in, ppos, pipe, (size_t)ret, flags);
}

KAPI ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor)
{
	umode_t i_mode = in->f_path.dentry->d_inode->i_mode;
	if (!S_ISREG(i_mode) && !S_ISBLK(i_mode))
		return -EINVAL;
	struct pipe_inode_info *pipe = current->splice_pipe;
	if (!pipe) {
		pipe = alloc_pipe_info(nullptr);
		if (!pipe)
			return -ENOMEM;
		// Readers, so that splicing into it works; no writer, so that
		// draining it never waits.
		pipe->readers = 1;
		current->splice_pipe = pipe;
	}
	ssize_t ret = 0, bytes = 0;
	size_t len = sd->total_len;
	unsigned int flags = sd->flags;
	// Output always blocks: no data may be left stranded in the pipe.
	sd->flags &= ~SPLICE_F_NONBLOCK;
	while (len) {
		loff_t pos = sd->pos;
		ret = do_splice_to(in, &pos, pipe, len, flags);
		if (ret <= 0)
			goto out_release;
		size_t read_len = (size_t)ret;
		sd->total_len = (unsigned)read_len;
		ret = actor(pipe, sd);
		if (ret <= 0)
			goto out_release;
		bytes += ret;
		len -= (size_t)ret;
		sd->pos = pos;
		if ((size_t)ret < read_len)
			goto out_release;
	}
	pipe->nrbufs = pipe->curbuf = 0;
	return bytes;

out_release:
	for (int i = 0; i < PIPE_BUFFERS; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops) {
			buf->ops->release(pipe, buf);
			buf->ops = nullptr;
		}
	}
	pipe->nrbufs = pipe->curbuf = 0;
	return bytes ? bytes : ret;
}

static int direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	struct file *file = sd->u.file;
	return (int)do_splice_from(pipe, file, &file->f_pos, sd->total_len, sd->flags);
}

KAPI long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, size_t len, unsigned int flags)
{
	struct splice_desc sd = {};
	sd.len = (unsigned)len;
	sd.total_len = (unsigned)len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	long ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

// ---- splice ---------------------------------------------------------------------------------

// The position a splice uses on its file side: the caller's (copied in,
// for a seekable file) or the file's own.
static long splice_offset(struct file *file, loff_t *uoff, loff_t *offset, loff_t **off)
{
	if (!uoff) {
		*off = &file->f_pos;
		return 0;
	}
	if (file->f_op->llseek == no_llseek)
		return -EINVAL;
	if (copy_from_user(offset, uoff, sizeof(loff_t)))
		return -EFAULT;
	*off = offset;
	return 0;
}

static long do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len,
		      unsigned int flags)
{
	struct pipe_inode_info *ipipe = pipe_info(in->f_path.dentry->d_inode);
	struct pipe_inode_info *opipe = ipipe ? nullptr : pipe_info(out->f_path.dentry->d_inode);
	if (!ipipe && !opipe)
		return -EINVAL;
	// The pipe side takes no offset; the other side's is used and stored back.
	if (ipipe ? off_in : off_out)
		return -ESPIPE;
	struct file *file = ipipe ? out : in;
	loff_t *uoff = ipipe ? off_out : off_in;
	loff_t offset, *off;
	long ret = splice_offset(file, uoff, &offset, &off);
	if (ret)
		return ret;
	ret = ipipe ? do_splice_from(ipipe, out, off, len, flags) : do_splice_to(in, off, opipe, len, flags);
	if (uoff && copy_to_user(uoff, off, sizeof(loff_t)))
		ret = -EFAULT;
	return ret;
}

// Runs fn on the two files when the first is open for reading and the
// second for writing; -EBADF otherwise.
template <typename Fn>
static long with_in_out(int fd_in, int fd_out, Fn fn)
{
	long error = -EBADF;
	int fput_in, fput_out;
	struct file *in = fget_light((unsigned)fd_in, &fput_in);
	if (!in)
		return error;
	if (in->f_mode & FMODE_READ) {
		struct file *out = fget_light((unsigned)fd_out, &fput_out);
		if (out) {
			if (out->f_mode & FMODE_WRITE)
				error = fn(in, out);
			fput_light(out, fput_out);
		}
	}
	fput_light(in, fput_in);
	return error;
}

KAPI long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags)
{
	if (!len)
		return 0;
	return with_in_out(fd_in, fd_out, [&](struct file *in, struct file *out) {
		return do_splice(in, off_in, out, off_out, len, flags);
	});
}

// ---- vmsplice -------------------------------------------------------------------------------

// Pins the user pages the iovec names, at most 16, read-only. The address
// space's semaphore is held: the iovec is read without faulting, and read
// again with the semaphore dropped when that fails.
static int get_iovec_page_array(const struct iovec *iov, unsigned int nr_vecs, struct page **pages,
				struct partial_page *partial, bool aligned)
{
	struct mm_struct *mm = current->mm;
	int buffers = 0, error = 0;
	down_read(&mm->mmap_sem);
	while (nr_vecs) {
		struct iovec entry;
		if (__copy_from_user_inatomic(&entry, iov, sizeof(entry))) {
			up_read(&mm->mmap_sem);
			unsigned long left = copy_from_user(&entry, iov, sizeof(entry));
			down_read(&mm->mmap_sem);
			if (left) {
				error = -EFAULT;
				break;
			}
		}
		unsigned long base = (unsigned long)entry.iov_base;
		size_t len = entry.iov_len;
		if (!len)
			break;
		error = -EFAULT;
		if (!access_ok(VERIFY_READ, base, len))
			break;
		unsigned off = (unsigned)(base & (PAGE_SIZE - 1));
		// A gift must be whole pages.
		error = -EINVAL;
		if (aligned && (off || (len & (PAGE_SIZE - 1))))
			break;
		int npages = (int)((off + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
		if (npages > PIPE_BUFFERS - buffers)
			npages = PIPE_BUFFERS - buffers;
		error = get_user_pages(current, mm, base, npages, 0, 0, &pages[buffers], nullptr);
		if (error <= 0)
			break;
		for (int i = 0; i < error; i++) {
			unsigned plen = (unsigned)(len < PAGE_SIZE - off ? len : PAGE_SIZE - off);
			partial[buffers] = {off, plen, 0};
			off = 0;
			buffers++;
			len -= plen;
		}
		// A partly covered entry, a short pin or a full array ends it.
		if (len || error < npages || buffers == PIPE_BUFFERS)
			break;
		nr_vecs--;
		iov++;
	}
	up_read(&mm->mmap_sem);
	return buffers ? buffers : error;
}

static long vmsplice_to_pipe(struct file *file, const struct iovec *iov, unsigned long nr_segs, unsigned int flags)
{
	struct pipe_inode_info *pipe = pipe_info(file->f_path.dentry->d_inode);
	if (!pipe)
		return -EBADF;
	struct page *pages[PIPE_BUFFERS];
	struct partial_page partial[PIPE_BUFFERS];
	struct splice_pipe_desc spd = {pages, partial, 0, flags, &user_page_pipe_buf_ops};
	spd.nr_pages = get_iovec_page_array(iov, (unsigned)nr_segs, pages, partial, flags & SPLICE_F_GIFT);
	if (spd.nr_pages <= 0)
		return spd.nr_pages;
	return splice_to_pipe(pipe, &spd);
}

static long vmsplice_to_user(struct file *file, const struct iovec *iov, unsigned long nr_segs, unsigned int flags)
{
	struct pipe_inode_info *pipe = pipe_info(file->f_path.dentry->d_inode);
	if (!pipe)
		return -EBADF;
	long ret = 0;
	pipe_lock(pipe);
	while (nr_segs) {
		struct iovec entry;
		if (copy_from_user(&entry, iov, sizeof(entry))) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		if (!entry.iov_len)
			break;
		if (!entry.iov_base || !access_ok(VERIFY_WRITE, entry.iov_base, entry.iov_len)) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		struct splice_desc sd = {};
		sd.total_len = (unsigned)entry.iov_len;
		sd.flags = flags;
		sd.u.userptr = entry.iov_base;
		ssize_t size = __splice_from_pipe(pipe, &sd, pipe_to_user);
		if (size < 0) {
			if (!ret)
				ret = size;
			break;
		}
		ret += size;
		if ((size_t)size < entry.iov_len)
			break;
		nr_segs--;
		iov++;
	}
	pipe_unlock(pipe);
	return ret;
}

KAPI long sys_vmsplice(int fd, const struct iovec *iov, unsigned long nr_segs, unsigned int flags)
{
	if (nr_segs > UIO_MAXIOV)
		return -EINVAL;
	if (!nr_segs)
		return 0;
	long error = -EBADF;
	int fput;
	struct file *file = fget_light((unsigned)fd, &fput);
	if (file) {
		if (file->f_mode & FMODE_WRITE)
			error = vmsplice_to_pipe(file, iov, nr_segs, flags);
		else if (file->f_mode & FMODE_READ)
			error = vmsplice_to_user(file, iov, nr_segs, flags);
		fput_light(file, fput);
	}
	return error;
}

// ---- tee ------------------------------------------------------------------------------------

// Waits until the input pipe has a buffer; 0 when it has none and no
// writer, -EAGAIN when it must not wait.
static int link_ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	if (pipe->nrbufs)
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (!pipe->nrbufs) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!pipe->writers)
			break;
		if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

static int link_opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	if (pipe->nrbufs < PIPE_BUFFERS)
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe->nrbufs >= PIPE_BUFFERS) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		pipe->waiting_writers++;
		pipe_wait(pipe);
		pipe->waiting_writers--;
	}
	pipe_unlock(pipe);
	return ret;
}

// Copies buffer records (with a reference each) from ipipe to opipe
// without consuming the input.
static int link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len, unsigned int flags)
{
	int ret = 0;
	inode_double_lock(ipipe->inode, opipe->inode);
	for (unsigned i = 0;; i++) {
		if (!opipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (i >= ipipe->nrbufs || opipe->nrbufs >= PIPE_BUFFERS)
			break;
		struct pipe_buffer *ibuf = ipipe->bufs + ((ipipe->curbuf + i) & (PIPE_BUFFERS - 1));
		unsigned nbuf = (opipe->curbuf + opipe->nrbufs) & (PIPE_BUFFERS - 1);
		ibuf->ops->get(ipipe, ibuf);
		struct pipe_buffer *obuf = opipe->bufs + nbuf;
		*obuf = *ibuf;
		// Only the input's owner may give its pages away.
		obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
		if (obuf->len > len)
			obuf->len = (unsigned)len;
		opipe->nrbufs++;
		ret += obuf->len;
		len -= obuf->len;
		if (!len)
			break;
	}
	inode_double_unlock(ipipe->inode, opipe->inode);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

static long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags)
{
	struct pipe_inode_info *ipipe = pipe_info(in->f_path.dentry->d_inode);
	struct pipe_inode_info *opipe = pipe_info(out->f_path.dentry->d_inode);
	if (!ipipe || !opipe || ipipe == opipe)
		return -EINVAL;
	int ret = link_ipipe_prep(ipipe, flags);
	if (!ret) {
		ret = link_opipe_prep(opipe, flags);
		if (!ret) {
			ret = link_pipe(ipipe, opipe, len, flags);
			if (!ret && (flags & SPLICE_F_NONBLOCK))
				ret = -EAGAIN;
		}
	}
	return ret;
}

KAPI long sys_tee(int fdin, int fdout, size_t len, unsigned int flags)
{
	if (!len)
		return 0;
	return with_in_out(fdin, fdout, [&](struct file *in, struct file *out) { return do_tee(in, out, len, flags); });
}

// ---- sendfile -------------------------------------------------------------------------------

// The output half: checks and the transfer, with the input checked.
static long sendfile_to(struct file *in_file, loff_t *ppos, struct file *out_file, size_t count, loff_t max)
{
	if (!(out_file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!out_file->f_op || !out_file->f_op->sendpage)
		return -EINVAL;
	long retval = rw_verify_area(WRITE, out_file, &out_file->f_pos, count);
	if (retval < 0)
		return retval;
	count = (size_t)retval;
	if (!max) {
		unsigned long long a = in_file->f_path.dentry->d_inode->i_sb->s_maxbytes;
		unsigned long long b = out_file->f_path.dentry->d_inode->i_sb->s_maxbytes;
		max = (loff_t)(a < b ? a : b);
	}
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if (pos + (loff_t)count > max) {
		if (pos >= max)
			return -EOVERFLOW;
		count = (size_t)(max - pos);
	}
	retval = do_splice_direct(in_file, ppos, out_file, count, 0);
	// One call that both reads and writes.
	if (retval > 0) {
		current->ioac.rchar += (u64)retval;
		current->ioac.wchar += (u64)retval;
	}
	current->ioac.syscr++;
	current->ioac.syscw++;
	if (*ppos > max)
		retval = -EOVERFLOW;
	return retval;
}

static long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	int fput_in, fput_out;
	struct file *in_file = fget_light((unsigned)in_fd, &fput_in);
	if (!in_file)
		return -EBADF;
	long retval = -EBADF;
	if (!(in_file->f_mode & FMODE_READ))
		goto out;
	retval = -EINVAL;
	if (!in_file->f_path.dentry->d_inode || !in_file->f_op || !in_file->f_op->splice_read)
		goto out;
	if (!ppos) {
		ppos = &in_file->f_pos;
	} else if (!(in_file->f_mode & FMODE_PREAD)) {
		retval = -ESPIPE;
		goto out;
	}
	retval = rw_verify_area(READ, in_file, ppos, count);
	if (retval < 0)
		goto out;
	// The count the check allows, before retval turns into an error.
	count = (size_t)retval;
	{
		struct file *out_file = fget_light((unsigned)out_fd, &fput_out);
		retval = -EBADF;
		if (out_file) {
			retval = sendfile_to(in_file, ppos, out_file, count, max);
			fput_light(out_file, fput_out);
		}
	}
out:
	fput_light(in_file, fput_in);
	return retval;
}

KAPI long sys_sendfile(int out_fd, int in_fd, long *offset, size_t count)
{
	if (offset) {
		long off;
		if (get_user(off, offset))
			return -EFAULT;
		loff_t pos = off;
		long ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
		if (put_user((long)pos, offset))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

KAPI long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count)
{
	if (offset) {
		loff_t pos;
		if (copy_from_user(&pos, offset, sizeof(pos)))
			return -EFAULT;
		long ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
		if (copy_to_user(offset, &pos, sizeof(pos)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}
