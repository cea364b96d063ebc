// The data path between a descriptor and a file's operations: read, write,
// their vector and positional forms, seeking, and the sync calls. The
// system calls work on a copy of the file position and store it back.
#include <kavix/beancounter.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/locks.h>
#include <kavix/fsnotify.h>
#include <kavix/pipe_rw.h>
#include <kavix/uio.h>
#include <kavix/aio.h>
#include <kavix/dcache.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/smp_lock.h>
#include <kavix/backing-dev.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <asm/uaccess.h>

// The largest single transfer: the largest signed 32-bit value rounded
// down to a page.
#define SSIZE_MAX 0x7fffffff
#define MAX_RW_COUNT (0x7fffffffUL & PAGE_MASK)

// Moves the position relative to the start, the position or the end of
// inode, up to max; a position that changes resets the file's version.
static loff_t seek_within(struct file *file, loff_t offset, int origin, struct inode *inode,
			  unsigned long long max)
{
	switch (origin) {
	case 2:
		offset += i_size_read(inode);
		break;
	case 1:
		offset += file->f_pos;
		break;
	}
	if (offset < 0 || (unsigned long long)offset > max)
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		file->f_version = 0;
	}
	return offset;
}

KAPI loff_t generic_file_llseek(struct file *file, loff_t offset, int origin)
{
	struct inode *inode = file->f_mapping->host;
	MutexGuard guard(&inode->i_mutex);
	return seek_within(file, offset, origin, inode, inode->i_sb->s_maxbytes);
}

KAPI loff_t default_llseek(struct file *file, loff_t offset, int origin)
{
	lock_kernel();
	loff_t retval = seek_within(file, offset, origin, file->f_path.dentry->d_inode, ~0ULL);
	unlock_kernel();
	return retval;
}

// For file systems whose sizes change behind the kernel's back: the size
// is read, not trusted under a lock, and the file system's maximum holds.
KAPI loff_t remote_llseek(struct file *file, loff_t offset, int origin)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	lock_kernel();
	loff_t retval = seek_within(file, offset, origin, inode, inode->i_sb->s_maxbytes);
	unlock_kernel();
	return retval;
}

KAPI loff_t no_llseek(struct file *, loff_t, int) { return -ESPIPE; }

KAPI loff_t vfs_llseek(struct file *file, loff_t offset, int origin)
{
	loff_t (*fn)(struct file *, loff_t, int) = no_llseek;
	if (file->f_mode & FMODE_LSEEK) {
		fn = default_llseek;
		if (file->f_op && file->f_op->llseek)
			fn = file->f_op->llseek;
	}
	return fn(file, offset, origin);
}

// fget_light's path for a table with one user, inline: the calls here
// are the hottest on the descriptor table.
static __always_inline struct file *file_of(unsigned int fd, int *fput_needed)
{
	struct files_struct *files = current->files;
	if (unlikely(!atomic_read_is(&files->count, 1)))
		return fget_light(fd, fput_needed);
	*fput_needed = 0;
	return __fcheck_files(files, fd);
}

// Runs fn on the descriptor's file, held by the light reference of a
// system call.
template <typename Fn> static inline long with_file(unsigned int fd, Fn fn)
{
	int fput_needed;
	struct file *file = file_of(fd, &fput_needed);
	if (!file)
		return -EBADF;
	long ret = fn(file);
	fput_light(file, fput_needed);
	return ret;
}

KAPI long sys_lseek(unsigned int fd, long offset, unsigned int origin)
{
	return with_file(fd, [=](struct file *file) -> long {
		if (origin > 2)
			return -EINVAL;
		loff_t old_pos = file->f_pos;
		unsigned long long old_version = file->f_version;
		loff_t res = vfs_llseek(file, offset, (int)origin);
		if (res != (loff_t)(long)res) {
			// A position the caller cannot be told is not taken.
			file->f_pos = old_pos;
			file->f_version = old_version;
			return -EOVERFLOW;
		}
		return (long)res;
	});
}

KAPI long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t *result,
		     unsigned int origin)
{
	return with_file(fd, [=](struct file *file) -> long {
		if (origin > 2)
			return -EINVAL;
		loff_t offset = vfs_llseek(file, (loff_t)(((u64)offset_high << 32) | offset_low), (int)origin);
		if (offset < 0)
			return (long)offset;
		return copy_to_user(result, &offset, sizeof(offset)) ? -EFAULT : 0;
	});
}

// rw_verify_area's body, inline in read and write. The range test is
// done in 32-bit halves: with count below 2^31, pos + count reaches the
// sign only from a high word of 0x7fffffff, by the low word's carry.
// A stream's position stays 0, which no count can take out of range: it
// is not even read. A count's sign is looked at only when the count is
// over the largest transfer, the test every call makes anyway.
// Small: the caller saw the count within the largest transfer.
template <bool Stream = false, bool Small = false>
static __always_inline int verify_area(int read_write, struct file *file, loff_t *ppos, size_t count,
				       struct inode *inode)
{
	loff_t pos = Stream ? 0 : *ppos;
	size_t clamped = count;
	if (!Small && unlikely(count > MAX_RW_COUNT)) {
		// Hidden from the compiler, which would otherwise test the
		// sign on every call, the over-size test being implied by it.
		size_t c = count;
		__asm__("" : "+r"(c));
		if ((ssize_t)c < 0)
			return -EINVAL;
		clamped = MAX_RW_COUNT;
	}
	if (!Stream) {
		u32 high = (u32)((u64)pos >> 32), low = (u32)pos, end;
		if ((s32)high < 0 ||
		    (unlikely(high == 0x7fffffffU) && __builtin_add_overflow(low, (u32)count, &end)))
			return -EINVAL;
	}
	int retval = locks_verify_area(read_write == READ ? FLOCK_VERIFY_READ : FLOCK_VERIFY_WRITE,
				       inode, file, pos, count);
	if (retval < 0)
		return retval;
	return (int)clamped;
}

KAPI int rw_verify_area(int read_write, struct file *file, loff_t *ppos, size_t count)
{
	return verify_area(read_write, file, ppos, count, file->f_path.dentry->d_inode);
}

// ---- the synchronous adapters -----------------------------------------------------------------

// Runs an asynchronous operation to its end: a retry is called again once
// kicked, a queued request waited for.
template <typename Op> static ssize_t run_sync_kiocb(struct file *filp, loff_t *ppos, size_t len, Op op)
{
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, filp);
	kiocb.ki_pos = *ppos;
	kiocb.ki_left = len;
	kiocb.ki_nbytes = len;
	ssize_t ret;
	for (;;) {
		ret = op(&kiocb);
		if (ret != -EIOCBRETRY)
			break;
		// Sleep until kicked, unless the kick came already.
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!test_and_clear_bit(KIF_KICKED, &kiocb.ki_flags))
			io_schedule();
		__set_current_state(TASK_RUNNING);
	}
	if (ret == -EIOCBQUEUED)
		ret = wait_on_sync_kiocb(&kiocb);
	*ppos = kiocb.ki_pos;
	return ret;
}

KAPI ssize_t do_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = {buf, len};
	return run_sync_kiocb(filp, ppos, len, [&](struct kiocb *k) { return filp->f_op->aio_read(k, &iov, 1, k->ki_pos); });
}

KAPI ssize_t do_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = {(void *)buf, len};
	return run_sync_kiocb(filp, ppos, len,
			      [&](struct kiocb *k) { return filp->f_op->aio_write(k, &iov, 1, k->ki_pos); });
}

KAPI ssize_t do_sync_readv_writev(struct file *filp, const struct iovec *iov, unsigned long nr_segs, size_t len,
				  loff_t *ppos, iov_fn_t fn)
{
	return run_sync_kiocb(filp, ppos, len, [&](struct kiocb *k) { return fn(k, iov, nr_segs, k->ki_pos); });
}

KAPI unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to)
{
	unsigned long seg = 0;
	size_t len = 0;
	while (seg < nr_segs) {
		seg++;
		if (len + iov->iov_len >= to) {
			iov->iov_len = to - len;
			break;
		}
		len += iov->iov_len;
		iov++;
	}
	return seg;
}

// ---- read and write ------------------------------------------------------------------------------

// A read needs a file opened for reading with a read or an asynchronous
// read operation; a write likewise.
// ModeKnown: the caller saw the mode already. Stream: the file is a
// stream, which always has its operations.
template <int Type, bool ModeKnown = false, bool Stream = false> static inline ssize_t rw_allowed(struct file *file)
{
	if (!ModeKnown && !(file->f_mode & (Type == READ ? FMODE_READ : FMODE_WRITE)))
		return -EBADF;
	if (!Stream && !file->f_op)
		return -EINVAL;
	const struct file_operations *op = file->f_op;
	if (Type == READ ? !op->read && !op->aio_read : !op->write && !op->aio_write)
		return -EINVAL;
	return 0;
}

// The table of an anonymous pipe's end of the call's side.
template <int Type> static inline const struct file_operations *pipe_end_fops()
{
	return Type == READ ? &read_pipe_fops : &write_pipe_fops;
}

// The operation a read or write runs: the file's own, or the synchronous
// adapter over its asynchronous one (what rw_allowed found).
template <int Type, typename UBuf>
using rw_op = ssize_t (*)(struct file *, UBuf, size_t, loff_t *);

// Inline in read and write as well as in vfs_read and vfs_write: the
// plain system calls are the hottest callers. ti is the calling thread's
// record, which read and write hold already. Sys: the call is read or
// write itself, which saw the file's mode already and counts the call in
// the execution beancounter here, where each result's kind is known.
template <int Type, bool Stream = false, bool Sys = false, bool Small = false, typename UBuf>
static __always_inline ssize_t vfs_rw(struct file *file, UBuf buf, size_t count, loff_t *pos,
				      struct thread_info *ti)
{
	auto out = [=](ssize_t r) {
		if constexpr (Sys)
			ub_io_account_call(ti, Type == WRITE, r);
		return r;
	};
	auto out_task = [=](struct task_struct *task, ssize_t r) {
		if constexpr (Sys)
			ub_io_account_call(ti, task, Type == WRITE, r);
		return r;
	};
	const struct file_operations *op = file->f_op;
	ssize_t n;
	// An anonymous pipe's end, the stream read and written most, has its
	// common call in line: no frame of its own, and the file, its inode
	// and the thread's record are the ones found here. Its table alone
	// answers what the generic path asks each file: the slot is there, and
	// no mandatory lock applies, pipefs being mounted once, inside the
	// kernel, without that flag. A FIFO has tables of its own and goes the
	// generic way.
	if (Stream && Sys && Small && likely(op == pipe_end_fops<Type>())) {
		if (!__range_ok_for(ti, buf, count))
			return out(-EFAULT);
		struct inode *inode = file->f_path.dentry->d_inode;
		if constexpr (Type == READ)
			n = pipe_read_fast(file, inode, buf, count, ti);
		else
			n = pipe_write_fast(file, inode, buf, count, ti);
	} else {
		if (ssize_t err = rw_allowed<Type, Sys, Stream && Sys>(file))
			return out(err);
		rw_op<Type, UBuf> fn;
		if constexpr (Type == READ)
			fn = op->read ? op->read : do_sync_read;
		else
			fn = op->write ? op->write : do_sync_write;
		if (!__range_ok_for(ti, buf, count))
			return out(-EFAULT);
		int ret = verify_area<Stream, Small>(Type, file, pos, count, file->f_path.dentry->d_inode);
		if (ret < 0)
			return out(ret);
		n = fn(file, buf, (size_t)ret, pos);
	}
	struct task_struct *task = ti->task;
	struct task_io_accounting &ioac = task->ioac;
	// A transfer that moved bytes is the common case: keep it in line,
	// with all its counts.
	if (likely(n > 0)) {
		if constexpr (Type == READ)
			fsnotify_access(file->f_path.dentry);
		else
			fsnotify_modify(file->f_path.dentry);
		size_t bytes = (size_t)n;
		counter_add(Type == READ ? &ioac.rchar : &ioac.wchar, bytes);
		(Type == READ ? ioac.syscr : ioac.syscw)++;
		if constexpr (Sys)
			ub_io_account_bytes(ti, task, Type == WRITE, bytes);
		return n;
	}
	(Type == READ ? ioac.syscr : ioac.syscw)++;
	return out_task(task, n);
}

KAPI ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	return vfs_rw<READ>(file, buf, count, pos, current_thread_info());
}

KAPI ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	return vfs_rw<WRITE>(file, buf, count, pos, current_thread_info());
}

// Runs a transfer on a copy of the descriptor's position and stores the
// position back afterwards; a stream's transfer takes the file alone.
// The call is counted in the execution beancounter's statistics.
template <int Type, typename Xfer, typename StreamXfer>
static inline long at_file_pos(unsigned int fd, Xfer xfer, StreamXfer stream_xfer)
{
	long ret = with_file(fd, [&](struct file *file) -> long {
		if (file->f_mode & FMODE_STREAM)
			return stream_xfer(file);
		loff_t pos = file->f_pos;
		ssize_t n = xfer(file, &pos);
		file->f_pos = pos;
		return n;
	});
	ub_io_account_call(Type == WRITE, ret);
	return ret;
}

// Runs a transfer at a given position, which the descriptor's position
// never sees; a file that cannot be read or written at a position refuses.
template <int Type, typename Xfer> static inline long at_given_pos(unsigned int fd, loff_t pos, Xfer xfer)
{
	if (pos < 0)
		return -EINVAL;
	long ret = with_file(fd, [&](struct file *file) -> long {
		if (!(file->f_mode & (Type == WRITE ? FMODE_PWRITE : FMODE_PREAD)))
			return -ESPIPE;
		return xfer(file, &pos);
	});
	ub_io_account_call(Type == WRITE, ret);
	return ret;
}

// read and write on a descriptor table that other threads share: the file
// is held by a reference of its own, the transfer out of line.
template <int Type, typename UBuf> static noinline long read_write_shared(unsigned int fd, UBuf buf, size_t count)
{
	auto xfer = [=](struct file *file, loff_t *pos) -> ssize_t {
		if constexpr (Type == READ)
			return vfs_read(file, buf, count, pos);
		else
			return vfs_write(file, buf, count, pos);
	};
	return at_file_pos<Type>(fd, xfer, [=](struct file *file) { return xfer(file, &file->f_pos); });
}

// A stream's read or write of nothing or of more than the largest
// transfer, which is clamped or refused: out of line, so that the common
// call has one count.
template <int Type, typename UBuf>
static noinline long stream_rw_big(struct file *file, UBuf buf, size_t count, struct thread_info *ti)
{
	return vfs_rw<Type, true, true>(file, buf, count, &file->f_pos, ti);
}

// read and write: a table with one user needs no reference on the file,
// and the thread's record, read once, serves the table, the address
// limit and the accounting. A stream, which has no position to copy and
// test, goes straight to the file's operation with its own.
template <int Type, typename UBuf> static __always_inline long read_write(unsigned int fd, UBuf buf, size_t count)
{
	struct thread_info *ti = current_thread_info();
	struct files_struct *files = ti->task->files;
	if (unlikely(!atomic_read_is(&files->count, 1)))
		return read_write_shared<Type>(fd, buf, count);
	// The table's only user is the only one that changes it: the
	// lookup needs no ordered loads.
	struct fdtable *fdt = files->fdt;
	struct file *file = fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
	if (unlikely(!file)) {
		ub_io_account_call(ti, Type == WRITE, -EBADF);
		return -EBADF;
	}
	// A stream open for the call's side, told by one test of its mode,
	// or before that by the table of an anonymous pipe's end, which has
	// that mode from its making to its release (nothing changes the mode
	// of a pipe's file). The mode is read again for the other files: kept
	// for them, it would cost the stream a copy.
	constexpr unsigned int side = Type == READ ? FMODE_READ : FMODE_WRITE;
	if (likely(file->f_op == pipe_end_fops<Type>() || !(~ACCESS_ONCE(file->f_mode) & (FMODE_STREAM | side)))) {
		// A count of 0 goes the same way: one test, and the pipe's
		// own test for it is then left out of line.
		if (unlikely(count - 1 >= MAX_RW_COUNT))
			return stream_rw_big<Type>(file, buf, count, ti);
		return vfs_rw<Type, true, true, true>(file, buf, count, &file->f_pos, ti);
	}
	if (!(file->f_mode & side)) {
		ub_io_account_call(ti, Type == WRITE, -EBADF);
		return -EBADF;
	}
	loff_t pos = file->f_pos;
	long ret = vfs_rw<Type, false, true>(file, buf, count, &pos, ti);
	file->f_pos = pos;
	return ret;
}

KAPI long sys_read(unsigned int fd, char *buf, size_t count) { return read_write<READ>(fd, buf, count); }

KAPI long sys_write(unsigned int fd, const char *buf, size_t count) { return read_write<WRITE>(fd, buf, count); }

KAPI long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos)
{
	return at_given_pos<READ>(fd, pos,
			    [=](struct file *file, loff_t *ppos) { return vfs_read(file, buf, count, ppos); });
}

KAPI long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos)
{
	return at_given_pos<WRITE>(fd, pos,
			    [=](struct file *file, loff_t *ppos) { return vfs_write(file, buf, count, ppos); });
}

// ---- vectors ------------------------------------------------------------------------------

KAPI ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
				   unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer)
{
	struct iovec *iov = fast_pointer;
	ssize_t ret = 0;
	if (nr_segs == 0)
		goto out;
	if (nr_segs > UIO_MAXIOV) {
		ret = -EINVAL;
		goto out;
	}
	if (nr_segs > fast_segs) {
		iov = (struct iovec *)kmalloc(nr_segs * sizeof(struct iovec), GFP_KERNEL);
		if (!iov) {
			ret = -ENOMEM;
			goto out;
		}
	}
	if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
		ret = -EFAULT;
		goto out;
	}
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		void *buf = iov[seg].iov_base;
		ssize_t len = (ssize_t)iov[seg].iov_len;
		// The total must stay a positive 32-bit count (added unsigned:
		// a signed overflow would not be seen).
		if (len < 0 || (size_t)ret + (size_t)len > (size_t)SSIZE_MAX) {
			ret = -EINVAL;
			goto out;
		}
		if (!access_ok(type == READ ? VERIFY_WRITE : VERIFY_READ, buf, len)) {
			ret = -EFAULT;
			goto out;
		}
		ret += len;
	}
out:
	*ret_pointer = iov;
	return ret;
}

static ssize_t do_readv_writev(int type, struct file *file, const struct iovec *uvector, unsigned long nr_segs,
			       loff_t *pos)
{
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	if (!file->f_op)
		return -EINVAL;
	ssize_t ret = rw_copy_check_uvector(type, uvector, nr_segs, UIO_FASTIOV, iovstack, &iov);
	if (ret <= 0)
		goto out;
	{
		size_t tot_len = (size_t)ret;
		ret = rw_verify_area(type, file, pos, tot_len);
		if (ret < 0)
			goto out;
		tot_len = (size_t)ret;
		// The asynchronous slot sees the whole vector at once: a pipe
		// takes it in one piece or not at all, as it does a write.
		if (iov_fn_t fn = type == READ ? file->f_op->aio_read : file->f_op->aio_write) {
			ret = do_sync_readv_writev(file, iov, nr_segs, tot_len, pos, fn);
			goto out;
		}
		// One call per segment; a short one ends the transfer.
		ret = 0;
		for (unsigned long seg = 0; seg < nr_segs && tot_len; seg++) {
			size_t len = iov[seg].iov_len;
			if (len > tot_len)
				len = tot_len;
			ssize_t nr = type == READ ? file->f_op->read(file, (char *)iov[seg].iov_base, len, pos)
						  : file->f_op->write(file, (const char *)iov[seg].iov_base, len, pos);
			if (nr < 0) {
				if (!ret)
					ret = nr;
				break;
			}
			ret += nr;
			tot_len -= (size_t)nr;
			if ((size_t)nr != len)
				break;
		}
	}
out:
	if (iov != iovstack)
		kfree(iov);
	if (ret > 0) {
		if (type == READ)
			fsnotify_access(file->f_path.dentry);
		else
			fsnotify_modify(file->f_path.dentry);
	}
	return ret;
}

KAPI ssize_t vfs_readv(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos)
{
	if (ssize_t err = rw_allowed<READ>(file))
		return err;
	return do_readv_writev(READ, file, vec, vlen, pos);
}

KAPI ssize_t vfs_writev(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos)
{
	if (ssize_t err = rw_allowed<WRITE>(file))
		return err;
	return do_readv_writev(WRITE, file, vec, vlen, pos);
}

// The vector calls count their call even when the descriptor was bad.
template <int Type> static long vector_call(unsigned long fd, const struct iovec *vec, unsigned long vlen)
{
	auto xfer = [=](struct file *file, loff_t *pos) {
		return Type == READ ? vfs_readv(file, vec, vlen, pos) : vfs_writev(file, vec, vlen, pos);
	};
	long ret = at_file_pos<Type>((unsigned)fd, xfer, [=](struct file *file) { return xfer(file, &file->f_pos); });
	struct task_io_accounting &ioac = current->ioac;
	if (ret > 0)
		(Type == READ ? ioac.rchar : ioac.wchar) += (u64)ret;
	(Type == READ ? ioac.syscr : ioac.syscw)++;
	return ret;
}

KAPI long sys_readv(unsigned long fd, const struct iovec *vec, unsigned long vlen)
{
	return vector_call<READ>(fd, vec, vlen);
}

KAPI long sys_writev(unsigned long fd, const struct iovec *vec, unsigned long vlen)
{
	return vector_call<WRITE>(fd, vec, vlen);
}
