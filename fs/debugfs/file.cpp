// debugfs file contents: the default file that reads nothing and swallows
// writes, links, and typed files over one caller variable each.
#include <kavix/debugfs.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

static ssize_t default_read_file(struct file *, char *, size_t, loff_t *) { return 0; }
static ssize_t default_write_file(struct file *, const char *, size_t count, loff_t *) { return count; }
static int default_open(struct inode *inode, struct file *file)
{
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

const struct file_operations debugfs_file_operations = {
	.read = default_read_file,
	.write = default_write_file,
	.open = default_open,
};

static void *debugfs_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	nd_set_link(nd, (char *)dentry->d_inode->i_private);
	return nullptr;
}

const struct inode_operations debugfs_link_operations = {
	.readlink = generic_readlink,
	.follow_link = debugfs_follow_link,
};

// One pair of value accessors and the attribute file over them per type.
#define DEBUGFS_ATTR(name, type, fmt)                                                                  \
	static u64 name##_get(void *data) { return *(type *)data; }                                    \
	static void name##_set(void *data, u64 val) { *(type *)data = (type)val; }                      \
	static int name##_open(struct inode *inode, struct file *file)                                 \
	{                                                                                               \
		return simple_attr_open(inode, file, name##_get, name##_set, fmt);                      \
	}                                                                                               \
	static const struct file_operations name##_fops = {                                             \
		.owner = nullptr,                                                                       \
		.read = simple_attr_read,                                                               \
		.write = simple_attr_write,                                                             \
		.open = name##_open,                                                                    \
		.release = simple_attr_close,                                                           \
	};

DEBUGFS_ATTR(fops_u8, u8, "%llu\n")
DEBUGFS_ATTR(fops_u16, u16, "%llu\n")
DEBUGFS_ATTR(fops_u32, u32, "%llu\n")
DEBUGFS_ATTR(fops_u64, u64, "%llu\n")
DEBUGFS_ATTR(fops_x8, u8, "0x%02llx\n")
DEBUGFS_ATTR(fops_x16, u16, "0x%04llx\n")
DEBUGFS_ATTR(fops_x32, u32, "0x%08llx\n")

#define DEBUGFS_CREATOR(fn, type, ops)                                                          \
	KAPI struct dentry *fn(const char *name, unsigned int mode, struct dentry *parent, type *value) \
	{                                                                                       \
		return debugfs_create_file(name, mode, parent, value, &ops);                    \
	}

DEBUGFS_CREATOR(debugfs_create_u8, u8, fops_u8_fops)
DEBUGFS_CREATOR(debugfs_create_u16, u16, fops_u16_fops)
DEBUGFS_CREATOR(debugfs_create_u32, u32, fops_u32_fops)
DEBUGFS_CREATOR(debugfs_create_u64, u64, fops_u64_fops)
DEBUGFS_CREATOR(debugfs_create_x8, u8, fops_x8_fops)
DEBUGFS_CREATOR(debugfs_create_x16, u16, fops_x16_fops)
DEBUGFS_CREATOR(debugfs_create_x32, u32, fops_x32_fops)

static ssize_t read_file_bool(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
	u32 *val = (u32 *)file->private_data;
	char buf[3] = {*val ? 'Y' : 'N', '\n', 0};
	return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t write_file_bool(struct file *file, const char *user_buf, size_t count, loff_t *)
{
	char buf[32] = {}; // an empty write leaves the value as it is
	size_t buf_size = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	u32 *val = (u32 *)file->private_data;
	switch (buf[0]) {
	case 'y':
	case 'Y':
	case '1':
		*val = 1;
		break;
	case 'n':
	case 'N':
	case '0':
		*val = 0;
		break;
	}
	return count;
}

static const struct file_operations fops_bool = {
	.read = read_file_bool,
	.write = write_file_bool,
	.open = default_open,
};

KAPI struct dentry *debugfs_create_bool(const char *name, unsigned int mode, struct dentry *parent, u32 *value)
{
	return debugfs_create_file(name, mode, parent, value, &fops_bool);
}

static ssize_t read_file_blob(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
	struct debugfs_blob_wrapper *blob = (struct debugfs_blob_wrapper *)file->private_data;
	return simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
}

static const struct file_operations fops_blob = {
	.read = read_file_blob,
	.open = default_open,
};

KAPI struct dentry *debugfs_create_blob(const char *name, unsigned int mode, struct dentry *parent,
					struct debugfs_blob_wrapper *blob)
{
	return debugfs_create_file(name, mode, parent, blob, &fops_blob);
}
