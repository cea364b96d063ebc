// Directory listing: vfs_readdir with its fill-callback contract and the
// three user formats, readdir(2) (one entry a call), getdents(2) and
// getdents64(2).
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/sched.h>
#include <kavix/syscalls.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

// Lists directories into user memory in three record layouts, all through vfs_readdir, which runs
// the file's own readdir operation under the directory's i_mutex. That operation hands entries to
// a filler along with a callback record; the filler writes one user record and returns nonzero to
// refuse. The outcome stays in the callback record, which the system calls read only when
// vfs_readdir reports no error. A directory marked S_DEAD gives -ENOENT without its operation
// being called.
KAPI int vfs_readdir(struct file *file, filldir_t filler, void *buf)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	if (!file->f_op || !file->f_op->readdir)
		return -ENOTDIR;
	int res = -ENOENT;
	mutex_lock(&inode->i_mutex);
	if (!(inode->i_flags & S_DEAD)) {
		res = file->f_op->readdir(file, buf, filler);
		if (!(file->f_flags & O_NOATIME))
			touch_atime(file->f_path.mnt, file->f_path.dentry);
	}
	mutex_unlock(&inode->i_mutex);
	return res;
}

// ---- readdir(2) --------------------------------------------------------------------------

struct old_linux_dirent {
	unsigned long d_ino;
	unsigned long d_offset;
	unsigned short d_namlen;
	char d_name[1];
};

struct readdir_callback {
	struct old_linux_dirent *dirent;
	int result;
};

static int fillonedir(void *__buf, const char *name, int namlen, loff_t offset, u64 ino, unsigned int)
{
	struct readdir_callback *buf = (struct readdir_callback *)__buf;
	// One entry a call: a nonzero result, whether 1 for a stored entry or an error, makes the
	// filler refuse the next entry.
	if (buf->result)
		return -EINVAL;
	unsigned long d_ino = (unsigned long)ino;
	// An inode number that does not survive the cast is refused, not cut short: with a 4-byte
	// long, 0x100000001 would read back as 1.
	if (d_ino != ino) {
		buf->result = -EOVERFLOW;
		return -EOVERFLOW;
	}
	buf->result++;
	struct old_linux_dirent *dirent = buf->dirent;
	// The range is checked here, name and NUL included, because old_readdir checks nothing and the
	// __ forms do no range check of their own.
	if (!access_ok(VERIFY_WRITE, dirent, (unsigned long)(dirent->d_name + namlen + 1) - (unsigned long)dirent) ||
	    __put_user(d_ino, &dirent->d_ino) || __put_user((unsigned long)offset, &dirent->d_offset) ||
	    __put_user((unsigned short)namlen, &dirent->d_namlen) || __copy_to_user(dirent->d_name, name, namlen) ||
	    __put_user(0, dirent->d_name + namlen)) {
		buf->result = -EFAULT;
		return -EFAULT;
	}
	return 0;
}

KAPI long old_readdir(unsigned int fd, struct old_linux_dirent *dirent, unsigned int)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	struct readdir_callback buf = {dirent, 0};
	int error = vfs_readdir(file, fillonedir, &buf);
	if (error >= 0)
		error = buf.result;
	fput(file);
	return error;
}

// ---- getdents(2) -------------------------------------------------------------------------

struct linux_dirent {
	unsigned long d_ino;
	unsigned long d_off;
	unsigned short d_reclen;
	char d_name[1];
};

struct getdents_callback {
	struct linux_dirent *current_dir;
	// The last record written, whose d_off is still open; null until one entry has been stored.
	struct linux_dirent *previous;
	int count;
	int error;
};

#define ROUND_UP(x, a) (((x) + (a) - 1) & ~((a) - 1))

static int filldir(void *__buf, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type)
{
	struct getdents_callback *buf = (struct getdents_callback *)__buf;
	// Room for the name, its NUL and a type byte, rounded up so the next record is aligned. With a
	// 4-byte long d_name starts at 10, so a 3-letter name needs 10 + 3 + 2 = 15, rounded to 16,
	// and the type goes into byte 15.
	int reclen = ROUND_UP((int)offsetof(struct linux_dirent, d_name) + namlen + 2, (int)sizeof(long));
	// Set before the size test, so a buffer too small for even one record yields -EINVAL; after a
	// stored record the byte count replaces it.
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return -EINVAL;
	unsigned long d_ino = (unsigned long)ino;
	if (d_ino != ino) {
		buf->error = -EOVERFLOW;
		return -EOVERFLOW;
	}
	struct linux_dirent *dirent = buf->previous;
	// d_off is where the next entry starts, known only when that entry arrives, so each call
	// completes the record before it.
	if (dirent && __put_user((unsigned long)offset, &dirent->d_off))
		goto efault;
	dirent = buf->current_dir;
	if (__put_user(d_ino, &dirent->d_ino) || __put_user((unsigned short)reclen, &dirent->d_reclen) ||
	    __copy_to_user(dirent->d_name, name, namlen) || __put_user(0, dirent->d_name + namlen) ||
	    __put_user((char)d_type, (char *)dirent + reclen - 1))
		goto efault;
	buf->previous = dirent;
	buf->current_dir = (struct linux_dirent *)((char *)dirent + reclen);
	buf->count -= reclen;
	return 0;
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

KAPI long sys_getdents(unsigned int fd, struct linux_dirent *dirent, unsigned int count)
{
	if (!access_ok(VERIFY_WRITE, dirent, count))
		return -EFAULT;
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	struct getdents_callback buf = {dirent, nullptr, (int)count, 0};
	long error = vfs_readdir(file, filldir, &buf);
	if (error >= 0) {
		error = buf.error;
		if (buf.previous) {
			// No later entry completed the last record, so its d_off comes from the file position.
			if (put_user((unsigned long)file->f_pos, &buf.previous->d_off))
				error = -EFAULT;
			else
				error = (long)count - buf.count;
		}
	}
	fput(file);
	return error;
}

// ---- getdents64(2) -----------------------------------------------------------------------

struct linux_dirent64 {
	u64 d_ino;
	s64 d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[1];
};
static_assert(offsetof(struct linux_dirent64, d_name) == 19);

struct getdents_callback64 {
	struct linux_dirent64 *current_dir;
	struct linux_dirent64 *previous;
	int count;
	int error;
};

static int filldir64(void *__buf, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type)
{
	struct getdents_callback64 *buf = (struct getdents_callback64 *)__buf;
	// The type has its own field here, so only the NUL is added: a 3-letter name needs 19 + 3 + 1
	// = 23, rounded to 24.
	int reclen = ROUND_UP((int)offsetof(struct linux_dirent64, d_name) + namlen + 1, (int)sizeof(u64));
	buf->error = -EINVAL;
	if (reclen > buf->count)
		return -EINVAL;
	struct linux_dirent64 *dirent = buf->previous;
	if (dirent && __copy_to_user(&dirent->d_off, &offset, sizeof(offset)))
		goto efault;
	dirent = buf->current_dir;
	{
		s64 zero = 0;
		if (__copy_to_user(&dirent->d_ino, &ino, sizeof(ino)) || __copy_to_user(&dirent->d_off, &zero, sizeof(zero)) ||
		    __put_user((unsigned short)reclen, &dirent->d_reclen) ||
		    __put_user((unsigned char)d_type, &dirent->d_type) || __copy_to_user(dirent->d_name, name, namlen) ||
		    __put_user(0, dirent->d_name + namlen))
			goto efault;
	}
	buf->previous = dirent;
	buf->current_dir = (struct linux_dirent64 *)((char *)dirent + reclen);
	buf->count -= reclen;
	return 0;
efault:
	buf->error = -EFAULT;
	return -EFAULT;
}

KAPI long sys_getdents64(unsigned int fd, struct linux_dirent64 *dirent, unsigned int count)
{
	if (!access_ok(VERIFY_WRITE, dirent, count))
		return -EFAULT;
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	struct getdents_callback64 buf = {dirent, nullptr, (int)count, 0};
	long error = vfs_readdir(file, filldir64, &buf);
	if (error >= 0) {
		error = buf.error;
		// Stored records win over the error that stopped the filler: the caller gets the bytes
		// used.
		if (buf.previous) {
			loff_t d_off = file->f_pos;
			if (copy_to_user(&buf.previous->d_off, &d_off, sizeof(d_off)))
				error = -EFAULT;
			else
				error = (long)count - buf.count;
		}
	}
	fput(file);
	return error;
}
