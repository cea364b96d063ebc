// Opening files, checking access, changing the current and root
// directories, and file-system statistics. Every open ends in
// __dentry_open, which turns a looked-up place into a live file.
#include <kavix/fs.h>
#include <kavix/fsnotify.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/fs_struct.h>
#include <kavix/fdtable.h>
#include <kavix/stat.h>
#include <kavix/syscalls.h>
#include <kavix/module.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/virtinfo.h>
#include <kavix/string.h>
#include <kavix/tty.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/uaccess.h>

// Turns paths and descriptors into file-system statistics, access answers, new working or root
// directories, and open files. Statistics flow from the file system through vfs_statfs and an
// optional override, and are then copied out in one of two layouts picked by the buffer's type. An
// open reserves a descriptor, walks the path, fills a struct file and only then publishes it.
// References taken by a walk are either released by the function that made it or handed over to
// the new file.
int odirect_enable;

// Argument block for the notifier call in vfs_statfs64. buf points at figures already filled in,
// and err becomes the result when the call returns nonzero; it starts at 0, so a handler that
// leaves it alone reports success.
struct virt_statfs_data {
	int err;
	struct super_block *sb;
	struct kstatfs *buf;
};

KAPI int vfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	if (!dentry)
		return -ENODEV;
	struct super_block *sb = dentry->d_sb;
	if (!sb->s_op->statfs)
		return -ENOSYS;
	// Cleared first, so a field the file system does not set reads as zero. The f_frsize test
	// below depends on this: with f_bsize 4096 and no fragment size given, f_frsize becomes 4096.
	memset(buf, 0, sizeof(*buf));
	int retval = sb->s_op->statfs(dentry, buf);
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

// The 84-byte layout is the record itself. The container layer may answer
// with per-environment figures.
static int vfs_statfs64(struct dentry *dentry, struct vfsmount *mnt, struct kstatfs *st)
{
	int retval = vfs_statfs(dentry, st);
	if (retval)
		return retval;
	struct virt_statfs_data data = {0, mnt ? mnt->mnt_sb : dentry->d_sb, st};
	if (virtinfo_notifier_call(VI_CHAIN_FSAUDIT, 1, &data))
		return data.err;
	return 0;
}

// The 64-byte layout: counts that do not fit 32 bits are refused, except
// file counts of all ones (unknown), which pass through.
static int vfs_statfs_native(struct dentry *dentry, struct vfsmount *mnt, struct kernel_statfs *buf)
{
	struct kstatfs st;
	int retval = vfs_statfs64(dentry, mnt, &st);
	if (retval)
		return retval;
	memset(buf, 0, sizeof(*buf));
	// OR-ing the three counts tests their upper halves at once. 0xffffffff blocks still fits,
	// while 0x100000000 gives -EOVERFLOW.
	if ((st.f_blocks | st.f_bfree | st.f_bavail) & 0xffffffff00000000ULL)
		return -EOVERFLOW;
	if (st.f_files != ~0ULL && (st.f_files & 0xffffffff00000000ULL))
		return -EOVERFLOW;
	if (st.f_ffree != ~0ULL && (st.f_ffree & 0xffffffff00000000ULL))
		return -EOVERFLOW;
	buf->f_type = st.f_type;
	buf->f_bsize = st.f_bsize;
	buf->f_blocks = (long)st.f_blocks;
	buf->f_bfree = (long)st.f_bfree;
	buf->f_bavail = (long)st.f_bavail;
	buf->f_files = (long)st.f_files;
	buf->f_ffree = (long)st.f_ffree;
	memcpy(&buf->f_fsid, &st.f_fsid, sizeof(buf->f_fsid));
	buf->f_namelen = st.f_namelen;
	buf->f_frsize = st.f_frsize;
	return 0;
}

// Both record layouts, copied out to the caller.
static long put_statfs(struct dentry *dentry, struct vfsmount *mnt, struct kernel_statfs *buf)
{
	struct kernel_statfs tmp;
	long error = vfs_statfs_native(dentry, mnt, &tmp);
	if (!error && copy_to_user(buf, &tmp, sizeof(tmp)))
		error = -EFAULT;
	return error;
}

static long put_statfs(struct dentry *dentry, struct vfsmount *mnt, struct kstatfs *buf)
{
	struct kstatfs st;
	long error = vfs_statfs64(dentry, mnt, &st);
	if (!error && copy_to_user(buf, &st, sizeof(st)))
		error = -EFAULT;
	return error;
}

// The type of buf selects the put_statfs overload, so one body serves both record layouts. The
// walk's references are held until the figures are copied out.
template <typename Layout>
static long statfs_path(const char *path, Layout *buf)
{
	struct nameidata nd;
	long error = user_path_walk(path, &nd);
	if (!error) {
		error = put_statfs(nd.dentry, nd.mnt, buf);
		path_release(&nd);
	}
	return error;
}

template <typename Layout>
static long statfs_fd(unsigned int fd, Layout *buf)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	long error = put_statfs(file->f_path.dentry, file->f_path.mnt, buf);
	fput(file);
	return error;
}

KAPI long sys_statfs(const char *path, struct kernel_statfs *buf) { return statfs_path(path, buf); }

// The caller's idea of the record size must match exactly. The test comes before the walk, so a
// wrong size gives -EINVAL even for a path that does not exist.
KAPI long sys_statfs64(const char *path, size_t sz, struct kstatfs *buf)
{
	return sz == sizeof(*buf) ? statfs_path(path, buf) : -EINVAL;
}

KAPI long sys_fstatfs(unsigned int fd, struct kernel_statfs *buf) { return statfs_fd(fd, buf); }

KAPI long sys_fstatfs64(unsigned int fd, size_t sz, struct kstatfs *buf)
{
	return sz == sizeof(*buf) ? statfs_fd(fd, buf) : -EINVAL;
}

// ---- access ----------------------------------------------------------------------

KAPI long sys_faccessat(int dfd, const char *filename, int mode)
{
	// Only the three permission bits are accepted; mode 0 passes and asks for no permission bits.
	// This return precedes the credential swap, so there is nothing to restore.
	if (mode & ~7)
		return -EINVAL;
	// Checked as the real ids would be.
	uid_t old_fsuid = current->fsuid;
	gid_t old_fsgid = current->fsgid;
	kernel_cap_t old_cap = current->cap_effective;
	current->fsuid = current->uid;
	current->fsgid = current->gid;
	// A nonzero real uid is checked with no capabilities at all, while real uid 0 gets its whole
	// permitted set. The walk runs under these credentials too, so they must be in place before it
	// and restored on both its success and failure.
	current->cap_effective = current->uid ? CAP_EMPTY_SET : current->cap_permitted;

	struct nameidata nd;
	long res = __user_walk_fd(dfd, filename, LOOKUP_FOLLOW | LOOKUP_ACCESS, &nd);
	if (!res) {
		res = vfs_permission(&nd, mode);
		if (!res && (mode & MAY_WRITE)) {
			umode_t m = nd.dentry->d_inode->i_mode;
			// Writing to a device, fifo or socket does not modify the file system holding its
			// node, so a read-only mount does not refuse these.
			if (!S_ISCHR(m) && !S_ISBLK(m) && !S_ISFIFO(m) && !S_ISSOCK(m) &&
			    (nd.dentry->d_inode->i_sb->s_flags & MS_RDONLY))
				res = -EROFS;
		}
		path_release(&nd);
	}
	current->fsuid = old_fsuid;
	current->fsgid = old_fsgid;
	current->cap_effective = old_cap;
	return res;
}

KAPI long sys_access(const char *filename, int mode) { return sys_faccessat(AT_FDCWD, filename, mode); }

// ---- directories ---------------------------------------------------------------------

KAPI long sys_chdir(const char *filename)
{
	struct nameidata nd;
	long error = __user_walk(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY | LOOKUP_CHDIR, &nd);
	if (error)
		return error;
	error = vfs_permission(&nd, MAY_EXEC);
	// The new directory is set while the walk's references still pin it, so path_release has to
	// come after.
	if (!error)
		set_fs_pwd(current->fs, nd.mnt, nd.dentry);
	path_release(&nd);
	return error;
}

KAPI long sys_fchdir(unsigned int fd)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	long error = -ENOTDIR;
	struct dentry *dentry = file->f_path.dentry;
	// The descriptor may refer to any kind of file, so the type is tested here, where sys_chdir
	// leaves that to LOOKUP_DIRECTORY.
	if (S_ISDIR(dentry->d_inode->i_mode)) {
		error = file_permission(file, MAY_EXEC);
		if (!error)
			set_fs_pwd(current->fs, file->f_path.mnt, dentry);
	}
	fput(file);
	return error;
}

KAPI long sys_chroot(const char *filename)
{
	struct nameidata nd;
	long error = __user_walk(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY | LOOKUP_NOALT, &nd);
	if (error)
		return error;
	error = vfs_permission(&nd, MAY_EXEC);
	if (!error) {
		// Search permission is tested before the capability, so a caller lacking both gets the
		// permission error and not -EPERM.
		error = -EPERM;
		if (capable(CAP_SYS_CHROOT)) {
			set_fs_root(current->fs, nd.mnt, nd.dentry);
			set_fs_altroot();
			error = 0;
		}
	}
	path_release(&nd);
	return error;
}

KAPI long sys_vhangup(void)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	// The hang-up takes tty_mutex itself, as the exit path's does.
	struct tty_struct *tty;
	{
		// The guard's scope ends before the hang-up; holding the mutex across it would deadlock.
		MutexGuard guard(&tty_mutex);
		tty = get_current_tty();
	}
	if (tty)
		tty_vhangup(tty);
	return 0;
}

// ---- opening ------------------------------------------------------------------------

static struct file *__dentry_open(struct dentry *dentry, struct vfsmount *mnt, int flags, struct file *f,
				  int (*open)(struct inode *, struct file *))
{
	// Takes over the caller's references on dentry and mnt as well as f: on success they belong to
	// the file, and on failure they are dropped here. Callers must not release them afterwards.
	struct inode *inode = dentry->d_inode;
	int error;
	f->f_flags = flags;
	// Adding one turns the open mode into read and write bits: O_RDONLY 0 becomes 1, O_WRONLY 1
	// becomes 2, O_RDWR 2 becomes 3. Mode 3 wraps to 0, giving neither read nor write.
	f->f_mode = ((flags + 1) & O_ACCMODE) | FMODE_LSEEK | FMODE_PREAD;
	if (f->f_mode & FMODE_WRITE) {
		error = get_write_access(inode);
		if (error)
			goto cleanup_file;
	}
	f->f_mapping = inode->i_mapping;
	f->f_path.dentry = dentry;
	f->f_path.mnt = mnt;
	f->f_pos = 0;
	f->f_op = inode->i_fop;
	if (f->f_op && f->f_op->owner && !try_module_get(f->f_op->owner))
		f->f_op = nullptr; // its module is going away
	file_move(f, &inode->i_sb->s_files);
	if (!open && f->f_op)
		open = f->f_op->open;
	if (open) {
		error = open(inode, f);
		if (error)
			goto cleanup_all;
	}
	// Cleared only after the open method has run, so that method can still see them.
	f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
	if (f->f_flags & O_DIRECT) {
		if (!f->f_mapping->a_ops ||
		    (!f->f_mapping->a_ops->direct_IO && !f->f_mapping->a_ops->get_xip_page)) {
			// The open method has already succeeded, so the file goes through the normal final
			// fput, which also drops the dentry and mount, instead of the cleanup labels.
			fput(f);
			return (struct file *)ERR_PTR(-EINVAL);
		}
	}
	return f;

// Undoes the steps in reverse. A null f_op means no module reference was gained, so none is
// returned.
cleanup_all:
	if (f->f_op && f->f_op->owner)
		module_put(f->f_op->owner);
	if (f->f_mode & FMODE_WRITE)
		put_write_access(inode);
	file_kill(f);
	f->f_path.dentry = nullptr;
	f->f_path.mnt = nullptr;
cleanup_file:
	put_filp(f);
	dput(dentry);
	mntput(mnt);
	return (struct file *)ERR_PTR(error);
}

KAPI struct file *lookup_instantiate_filp(struct nameidata *nd, struct dentry *dentry,
					  int (*open)(struct inode *, struct file *))
{
	if (IS_ERR(nd->intent.open.file))
		return nd->intent.open.file;
	// A failed lookup frees the unused file and stores the error in the intent, where the file
	// pointer was.
	if (IS_ERR(dentry)) {
		put_filp(nd->intent.open.file);
		nd->intent.open.file = (struct file *)dentry;
		return nd->intent.open.file;
	}
	// The extra references are for the file, since nd keeps its own. Subtracting one undoes the
	// shift made in do_filp_open, so 2 becomes O_WRONLY again.
	nd->intent.open.file = __dentry_open(dget(dentry), mntget(nd->mnt), nd->intent.open.flags - 1,
					     nd->intent.open.file, open);
	return nd->intent.open.file;
}

KAPI struct file *nameidata_to_filp(struct nameidata *nd, int flags)
{
	struct file *filp = nd->intent.open.file;
	// A null dentry means the file is not opened yet, so nd's references pass to __dentry_open and
	// no path_release follows.
	if (!filp->f_path.dentry)
		return __dentry_open(nd->dentry, nd->mnt, flags, filp, nullptr);
	path_release(nd); // the file system opened it during the lookup
	return filp;
}

KAPI struct file *do_filp_open(int dfd, const char *filename, int flags, int mode)
{
	struct nameidata nd;
	// The walk's access bits: 1 read, 2 write, 3 both (3 stays 3).
	int namei_flags = flags;
	if ((namei_flags + 1) & O_ACCMODE)
		namei_flags++;
	int error = open_namei(dfd, filename, namei_flags, mode, &nd);
	if (!error)
		return nameidata_to_filp(&nd, flags);
	return (struct file *)ERR_PTR(error);
}

KAPI struct file *filp_open(const char *filename, int flags, int mode)
{
	return do_filp_open(AT_FDCWD, filename, flags, mode);
}

KAPI struct file *dentry_open(struct dentry *dentry, struct vfsmount *mnt, int flags)
{
	// Without the capability or the global switch, O_DIRECT is silently dropped and the open goes
	// ahead.
	if (!capable(CAP_SYS_RAWIO) && !odirect_enable)
		flags &= ~O_DIRECT;
	struct file *f = get_empty_filp();
	// The references are consumed on this path too, matching what __dentry_open does when it
	// fails.
	if (!f) {
		dput(dentry);
		mntput(mnt);
		return (struct file *)ERR_PTR(-ENFILE);
	}
	return __dentry_open(dentry, mnt, flags, f, nullptr);
}

KAPI long do_sys_open(int dfd, const char *filename, int flags, int mode)
{
	char *tmp = getname(filename);
	long fd = PTR_ERR(tmp);
	if (IS_ERR(tmp))
		return fd;
	// Reserving the descriptor first means a full table fails before anything is opened or
	// created.
	fd = get_unused_fd_flags(flags);
	if (fd >= 0) {
		struct file *f = do_filp_open(dfd, tmp, flags, mode);
		if (IS_ERR(f)) {
			put_unused_fd(fd);
			fd = PTR_ERR(f);
		} else {
			fsnotify_open(f->f_path.dentry);
			// Must come last: once installed, another thread sharing the table can use or close
			// the file, so f is not touched again.
			fd_install(fd, f);
		}
	}
	putname(tmp);
	return fd;
}

KAPI long sys_open(const char *filename, int flags, int mode) { return do_sys_open(AT_FDCWD, filename, flags, mode); }

KAPI long sys_openat(int dfd, const char *filename, int flags, int mode)
{
	return do_sys_open(dfd, filename, flags, mode);
}

KAPI long sys_creat(const char *pathname, int mode)
{
	return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

KAPI int generic_file_open(struct inode *inode, struct file *filp)
{
	// The limit is inclusive: a file of exactly MAX_NON_LFS bytes still opens without O_LARGEFILE.
	if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > MAX_NON_LFS)
		return -EOVERFLOW;
	return 0;
}

KAPI int nonseekable_open(struct inode *, struct file *filp)
{
	// Works from within an open method because __dentry_open sets these mode bits before calling
	// it and does not set them again.
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}
