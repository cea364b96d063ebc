// Bad inodes: every operation of a file system's broken inode fails with
// -EIO, so a damaged object can stay reachable without being used.
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/errno.h>
#include <kavix/time.h>
#include <kavix/err.h>

namespace {

loff_t bad_llseek(struct file *, loff_t, int) { return -EIO; }
ssize_t bad_read(struct file *, char *, size_t, loff_t *) { return -EIO; }
ssize_t bad_write(struct file *, const char *, size_t, loff_t *) { return -EIO; }
ssize_t bad_aio(struct kiocb *, const struct iovec *, unsigned long, loff_t) { return -EIO; }
int bad_readdir(struct file *, void *, filldir_t) { return -EIO; }
unsigned int bad_poll(struct file *, struct poll_table_struct *) { return 8; } // POLLERR
int bad_ioctl(struct inode *, struct file *, unsigned int, unsigned long) { return -EIO; }
long bad_unlocked_ioctl(struct file *, unsigned, unsigned long) { return -EIO; }
int bad_mmap(struct file *, struct vm_area_struct *) { return -EIO; }
int bad_open(struct inode *, struct file *) { return -EIO; }
int bad_flush(struct file *, void *) { return -EIO; }
int bad_release(struct inode *, struct file *) { return -EIO; }
int bad_fsync(struct file *, struct dentry *, int) { return -EIO; }
int bad_aio_fsync(struct kiocb *, int) { return -EIO; }
int bad_fasync(int, struct file *, int) { return -EIO; }
int bad_lock(struct file *, int, struct file_lock *) { return -EIO; }
ssize_t bad_sendpage(struct file *, struct page *, int, size_t, loff_t *, int) { return -EIO; }
unsigned long bad_gua(struct file *, unsigned long, unsigned long, unsigned long, unsigned long)
{
	return (unsigned long)-EIO;
}
int bad_check_flags(int) { return -EIO; }
int bad_dir_notify(struct file *, unsigned long) { return -EIO; }
ssize_t bad_splice_write(struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int) { return -EIO; }
ssize_t bad_splice_read(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int) { return -EIO; }
int bad_setlease(struct file *, long, struct file_lock **) { return -EIO; }

int bad_create(struct inode *, struct dentry *, int, struct nameidata *) { return -EIO; }
struct dentry *bad_lookup(struct inode *, struct dentry *, struct nameidata *) { return (struct dentry *)ERR_PTR(-EIO); }
int bad_link(struct dentry *, struct inode *, struct dentry *) { return -EIO; }
int bad_unlink(struct inode *, struct dentry *) { return -EIO; }
int bad_symlink(struct inode *, struct dentry *, const char *) { return -EIO; }
int bad_mkdir(struct inode *, struct dentry *, int) { return -EIO; }
int bad_rmdir(struct inode *, struct dentry *) { return -EIO; }
int bad_mknod(struct inode *, struct dentry *, int, dev_t) { return -EIO; }
int bad_rename(struct inode *, struct dentry *, struct inode *, struct dentry *) { return -EIO; }
int bad_readlink(struct dentry *, char *, int) { return -EIO; }
int bad_permission(struct inode *, int, struct nameidata *) { return -EIO; }
int bad_setattr(struct dentry *, struct iattr *) { return -EIO; }
int bad_getattr(struct vfsmount *, struct dentry *, struct kstat *) { return -EIO; }
int bad_setxattr(struct dentry *, const char *, const void *, size_t, int) { return -EIO; }
ssize_t bad_getxattr(struct dentry *, const char *, void *, size_t) { return -EIO; }
ssize_t bad_listxattr(struct dentry *, char *, size_t) { return -EIO; }
int bad_removexattr(struct dentry *, const char *) { return -EIO; }

} // namespace

const struct file_operations bad_file_ops = {
	nullptr,	   bad_llseek,	  bad_read,	       bad_write,      bad_aio,
	bad_aio,	   bad_readdir,	  bad_poll,	       bad_ioctl,      bad_unlocked_ioctl,
	bad_unlocked_ioctl, bad_mmap,	  bad_open,	       bad_flush,      bad_release,
	bad_fsync,	   bad_aio_fsync, bad_fasync,	       bad_lock,       bad_sendpage,
	bad_gua,	   bad_check_flags, bad_dir_notify,    bad_lock,       bad_splice_write,
	bad_splice_read,   bad_setlease,
};

const struct inode_operations bad_inode_ops = {
	bad_create,	bad_lookup,	bad_link,	bad_unlink,	bad_symlink,	bad_mkdir,
	bad_rmdir,	bad_mknod,	bad_rename,	bad_readlink,	nullptr,	nullptr,
	nullptr,	bad_permission, bad_setattr,	bad_getattr,	bad_setxattr,	bad_getxattr,
	bad_listxattr,	bad_removexattr, nullptr,	nullptr,
};

KAPI void make_bad_inode(struct inode *inode)
{
	remove_inode_hash(inode);
	inode->i_mode = S_IFREG;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	inode->i_op = &bad_inode_ops;
	inode->i_fop = &bad_file_ops;
}

KAPI int is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_ops; }
