// Reading, writing and seeking through a file's operations, with the
// position kept in the file. Positional and vectored calls, sync and
// sendfile come with the rest of the read/write family.
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

KAPI loff_t generic_file_llseek(struct file *file, loff_t offset, int origin)
{
	struct inode *inode = file->f_mapping->host;
	mutex_lock(&inode->i_mutex);
	switch (origin) {
	case 2:
		offset += i_size_read(inode);
		break;
	case 1:
		offset += file->f_pos;
		break;
	}
	loff_t retval = -EINVAL;
	if (offset >= 0 && (unsigned long long)offset <= inode->i_sb->s_maxbytes) {
		if (offset != file->f_pos) {
			file->f_pos = offset;
			file->f_version = 0;
		}
		retval = offset;
	}
	mutex_unlock(&inode->i_mutex);
	return retval;
}

KAPI loff_t default_llseek(struct file *file, loff_t offset, int origin)
{
	switch (origin) {
	case 2:
		offset += i_size_read(file->f_path.dentry->d_inode);
		break;
	case 1:
		offset += file->f_pos;
		break;
	}
	if (offset < 0)
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		file->f_version = 0;
	}
	return offset;
}

KAPI ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!file->f_op || !file->f_op->read)
		return -EINVAL;
	if (!access_ok(VERIFY_WRITE, buf, count))
		return -EFAULT;
	if ((ssize_t)count < 0)
		return -EINVAL;
	return file->f_op->read(file, buf, count, pos);
}

KAPI ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!file->f_op || !file->f_op->write)
		return -EINVAL;
	if (!access_ok(VERIFY_READ, buf, count))
		return -EFAULT;
	if ((ssize_t)count < 0)
		return -EINVAL;
	return file->f_op->write(file, buf, count, pos);
}

KAPI long sys_read(unsigned int fd, char *buf, size_t count)
{
	int fput_needed;
	struct file *file = fget_light(fd, &fput_needed);
	if (!file)
		return -EBADF;
	loff_t pos = file->f_pos;
	ssize_t ret = vfs_read(file, buf, count, &pos);
	file->f_pos = pos;
	fput_light(file, fput_needed);
	return ret;
}

KAPI long sys_write(unsigned int fd, const char *buf, size_t count)
{
	int fput_needed;
	struct file *file = fget_light(fd, &fput_needed);
	if (!file)
		return -EBADF;
	loff_t pos = file->f_pos;
	ssize_t ret = vfs_write(file, buf, count, &pos);
	file->f_pos = pos;
	fput_light(file, fput_needed);
	return ret;
}

KAPI long sys_lseek(unsigned int fd, long offset, unsigned int origin)
{
	int fput_needed;
	struct file *file = fget_light(fd, &fput_needed);
	if (!file)
		return -EBADF;
	long retval = -EINVAL;
	if (origin <= 2) {
		loff_t (*fn)(struct file *, loff_t, int) = default_llseek;
		if (file->f_op && file->f_op->llseek)
			fn = file->f_op->llseek;
		loff_t res = fn(file, offset, origin);
		retval = (long)res;
		if (res != (loff_t)retval)
			retval = -EOVERFLOW;
	}
	fput_light(file, fput_needed);
	return retval;
}
