// File times: utime, utimes, futimesat and utimensat set a file's access
// and modification times, given or the current time, through the one
// attribute-change path.
#include <kavix/fs.h>
#include <kavix/attr.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/dcache.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/syscalls.h>
#include <kavix/time.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

// The nanosecond field's specials of utimensat.
#define UTIME_NOW ((1L << 30) - 1L)
#define UTIME_OMIT ((1L << 30) - 2L)

namespace {

bool nsec_valid(long nsec)
{
	return nsec == UTIME_OMIT || nsec == UTIME_NOW || (nsec >= 0 && nsec <= 999999999);
}

bool owner_or_cap(struct inode *inode) { return current->fsuid == inode->i_uid || capable(CAP_FOWNER); }

// times: null for "both now"; the file when the call names a descriptor.
long utimes_common(struct dentry *dentry, struct file *file, struct nameidata *nd, struct timespec *times)
{
	struct inode *inode = dentry->d_inode;
	if (inode->i_sb->s_flags & MS_RDONLY)
		return -EROFS;
	struct iattr newattrs = {};
	newattrs.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
	if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
		times = nullptr;
	if (times) {
		if (inode->i_flags & (S_APPEND | S_IMMUTABLE))
			return -EPERM;
		if ((times[0].tv_nsec == UTIME_NOW || times[1].tv_nsec == UTIME_NOW) && !owner_or_cap(inode))
			return -EPERM;
		if (times[0].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			newattrs.ia_atime = times[0];
			newattrs.ia_valid |= ATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			newattrs.ia_mtime = times[1];
			newattrs.ia_valid |= ATTR_MTIME_SET;
		}
	} else {
		// Both now: writing the file would do as much.
		if (inode->i_flags & S_IMMUTABLE)
			return -EACCES;
		if (!owner_or_cap(inode)) {
			if (file) {
				if (!(file->f_mode & FMODE_WRITE))
					return -EACCES;
			} else {
				long error = vfs_permission(nd, MAY_WRITE);
				if (error)
					return error;
			}
		}
	}
	mutex_lock(&inode->i_mutex);
	long error = notify_change(dentry, &newattrs);
	mutex_unlock(&inode->i_mutex);
	return error;
}

long do_utimes(int dfd, const char *filename, struct timespec *times, int flags)
{
	if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
		return -EINVAL;
	if (flags & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;
	long error;
	if (!filename && dfd != AT_FDCWD) {
		if (flags & AT_SYMLINK_NOFOLLOW)
			return -EINVAL;
		struct file *file = fget((unsigned)dfd);
		if (!file)
			return -EBADF;
		error = utimes_common(file->f_path.dentry, file, nullptr, times);
		fput(file);
		return error;
	}
	struct nameidata nd;
	error = __user_walk_fd(dfd, filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW, &nd);
	if (error)
		return error;
	error = utimes_common(nd.dentry, nullptr, &nd, times);
	path_release(&nd);
	return error;
}

} // namespace

// The old record: two 32-bit seconds, no nanoseconds.
static int read_utimbuf(struct utimbuf *times, struct timespec *tv)
{
	long secs[2];
	if (copy_from_user(secs, times, sizeof(secs)))
		return -EFAULT;
	tv[0] = {secs[0], 0};
	tv[1] = {secs[1], 0};
	return 0;
}

KAPI long sys_utime(const char *filename, struct utimbuf *times)
{
	struct timespec tv[2];
	if (times && read_utimbuf(times, tv))
		return -EFAULT;
	return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

// utime on the link itself, a container call the host may switch off.
KAPI long sys_lutime(const char *filename, struct utimbuf *times)
{
	if (!lsyscall_enable)
		return -ENOSYS;
	struct timespec tv[2];
	if (times && read_utimbuf(times, tv))
		return -EFAULT;
	return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, AT_SYMLINK_NOFOLLOW);
}

KAPI long sys_futimesat(int dfd, const char *filename, struct timeval *utimes)
{
	struct timespec tv[2];
	if (utimes) {
		struct timeval times[2];
		if (copy_from_user(times, utimes, sizeof(times)))
			return -EFAULT;
		// Microseconds past a second would carry into the seconds.
		for (int i = 0; i < 2; i++) {
			if (times[i].tv_usec < 0 || times[i].tv_usec >= 1000000)
				return -EINVAL;
			tv[i] = {times[i].tv_sec, times[i].tv_usec * 1000};
		}
	}
	return do_utimes(dfd, filename, utimes ? tv : nullptr, 0);
}

KAPI long sys_utimes(const char *filename, struct timeval *utimes)
{
	return sys_futimesat(AT_FDCWD, filename, utimes);
}

KAPI long sys_utimensat(int dfd, const char *filename, struct timespec *utimes, int flags)
{
	struct timespec tstimes[2];
	if (utimes) {
		if (copy_from_user(tstimes, utimes, sizeof(tstimes)))
			return -EFAULT;
		// A special in the nanoseconds makes the seconds meaningless:
		// callers such as busybox touch leave whatever was on their
		// stack there.
		// Nothing to change.
		if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}
