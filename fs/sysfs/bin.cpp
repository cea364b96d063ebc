// Binary sysfs files: byte ranges passed straight to the attribute's read,
// write and mmap routines through a one-page buffer.
#include "sysfs.h"
#include <kavix/dcache.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

namespace {

// Serves reads, writes and mappings of a binary attribute by calling its owner's routines. Opening
// a file checks that the attribute can do what the mode asks and allocates a bin_buffer, which
// stays in private_data until release. Reads and writes cut the request, then pass the data
// through the buffer's page under its mutex. Owner routines run between sysfs_get_active_two and
// sysfs_put_active_two, so a node being removed answers -ENODEV instead.
struct bin_buffer {
	struct mutex mutex;
	void *buffer;
	int mmapped;
};

struct sysfs_dirent *bin_sd(struct file *file) { return (struct sysfs_dirent *)file->f_path.dentry->d_fsdata; }

// Cuts a request to the page and, for a file of fixed size, to its end;
// 0 when nothing is left.
size_t clip(struct file *file, loff_t offs, size_t bytes)
{
	// A size of 0 sets no end. With size 100, 16 bytes asked at offset 96 become 4; at offset 100
	// the count comes out 0.
	loff_t size = file->f_path.dentry->d_inode->i_size;
	size_t count = min(bytes, (size_t)PAGE_SIZE);
	if (size) {
		if (offs > size)
			return 0;
		if (offs + (loff_t)count > size)
			count = size - offs;
	}
	return count;
}

ssize_t read(struct file *file, char *userbuf, size_t bytes, loff_t *off)
{
	auto *bb = (struct bin_buffer *)file->private_data;
	struct sysfs_dirent *attr_sd = bin_sd(file);
	loff_t offs = *off;
	size_t count = clip(file, offs, bytes);
	if (!count)
		return 0;
	MutexGuard g(&bb->mutex);
	if (!sysfs_get_active_two(attr_sd))
		return -ENODEV;
	struct bin_attribute *attr = attr_sd->s_bin_attr.bin_attr;
	struct kobject *kobj = attr_sd->s_parent->s_dir.kobj;
	ssize_t rc = attr->read ? attr->read(kobj, attr, (char *)bb->buffer, offs, count) : -EIO;
	sysfs_put_active_two(attr_sd);
	if (rc < 0)
		return rc;
	// The data is already in the private page, so the copy to the user, which may fault and sleep,
	// does not hold up a removal.
	if (copy_to_user(userbuf, bb->buffer, rc))
		return -EFAULT;
	*off = offs + rc;
	return rc;
}

ssize_t write(struct file *file, const char *userbuf, size_t bytes, loff_t *off)
{
	auto *bb = (struct bin_buffer *)file->private_data;
	struct sysfs_dirent *attr_sd = bin_sd(file);
	loff_t offs = *off;
	size_t count = clip(file, offs, bytes);
	if (!count)
		return 0;
	MutexGuard g(&bb->mutex);
	// Copied before the active references are taken, so a slow user page cannot delay a removal.
	if (copy_from_user(bb->buffer, userbuf, count))
		return -EFAULT;
	if (!sysfs_get_active_two(attr_sd))
		return -ENODEV;
	struct bin_attribute *attr = attr_sd->s_bin_attr.bin_attr;
	struct kobject *kobj = attr_sd->s_parent->s_dir.kobj;
	ssize_t rc = attr->write ? attr->write(kobj, attr, (char *)bb->buffer, offs, count) : -EIO;
	sysfs_put_active_two(attr_sd);
	if (rc > 0)
		*off = offs + rc;
	return rc;
}

int mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *bb = (struct bin_buffer *)file->private_data;
	struct sysfs_dirent *attr_sd = bin_sd(file);
	// The mutex also covers mmapped, so two mappings made at once cannot both keep their
	// references.
	MutexGuard g(&bb->mutex);
	if (!sysfs_get_active_two(attr_sd))
		return -ENODEV;
	struct bin_attribute *attr = attr_sd->s_bin_attr.bin_attr;
	struct kobject *kobj = attr_sd->s_parent->s_dir.kobj;
	int rc = attr->mmap ? attr->mmap(kobj, attr, vma) : -EINVAL;
	// The first mapping keeps the object alive until the file is released.
	if (!rc && !bb->mmapped)
		bb->mmapped = 1;
	else
		sysfs_put_active_two(attr_sd);
	return rc;
}

int open(struct inode *, struct file *file)
{
	struct sysfs_dirent *attr_sd = bin_sd(file);
	if (!sysfs_get_active_two(attr_sd))
		return -ENODEV;
	struct bin_attribute *attr = attr_sd->s_bin_attr.bin_attr;
	int error = -EACCES;
	struct bin_buffer *bb = nullptr;
	// An attribute with only an mmap routine may be opened in either mode; read and write on it
	// then answer -EIO.
	if ((file->f_mode & FMODE_WRITE) && !(attr->write || attr->mmap))
		goto err_out;
	if ((file->f_mode & FMODE_READ) && !(attr->read || attr->mmap))
		goto err_out;
	error = -ENOMEM;
	bb = (struct bin_buffer *)kzalloc(sizeof(*bb), GFP_KERNEL);
	if (!bb)
		goto err_out;
	bb->buffer = kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!bb->buffer) {
		kfree(bb);
		goto err_out;
	}
	mutex_init(&bb->mutex);
	file->private_data = bb;
	// The open keeps no active reference; each later operation takes its own.
	sysfs_put_active_two(attr_sd);
	return 0;
err_out:
	sysfs_put_active_two(attr_sd);
	return error;
}

int release(struct inode *, struct file *file)
{
	auto *bb = (struct bin_buffer *)file->private_data;
	// Gives back the pair the first mapping kept. Until then a removal of the node waits in
	// sysfs_deactivate.
	if (bb->mmapped)
		sysfs_put_active_two(bin_sd(file));
	kfree(bb->buffer);
	kfree(bb);
	return 0;
}

} // namespace

const struct file_operations bin_fops = {
	.llseek = generic_file_llseek,
	.read = read,
	.write = write,
	.mmap = mmap,
	.open = open,
	.release = release,
};

KAPI int sysfs_create_bin_file(struct kobject *kobj, struct bin_attribute *attr)
{
	// Without a sysfs super block this reports success and creates nothing.
	if (!sysfs_sb_cur())
		return 0;
	BUG_ON(!kobj || !kobj->sd || !attr);
	return sysfs_add_file(kobj->sd, &attr->attr, SYSFS_KOBJ_BIN_ATTR);
}

KAPI int sysfs_remove_bin_file(struct kobject *kobj, struct bin_attribute *attr)
{
	if (!sysfs_sb_cur())
		return 0;
	return sysfs_hash_and_remove(kobj->sd, attr->attr.name);
}
