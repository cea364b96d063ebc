// Shared operations for file systems that keep their whole tree in the
// dentry cache: lookups, listings, link counting, memory-only page I/O,
// pseudo and fixed-layout super blocks, pinned internal mounts, transaction
// and numeric attribute files, and generic file-handle decoding.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>

// Mostly declares functions whose signatures fit the slots of file, inode, super block and address
// space operation tables, so a file system can point its own tables at them. Records of name,
// operations and mode feed simple_fill_super. The pin and release pair works on a mount pointer
// and counter that the caller supplies, while simple_transaction_set reaches its reply record
// through file->private_data. The attribute and file-handle helpers leave the specific part, the
// value or the inode search, to callbacks.
struct tree_descr {
	const char *name;
	const struct file_operations *ops;
	int mode;
};

KAPI const struct file_operations simple_dir_operations;
KAPI const struct inode_operations simple_dir_inode_operations;
KAPI const struct super_operations simple_super_operations;
KAPI const struct dentry_operations simple_dentry_operations;

KAPI struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd);
KAPI int simple_delete_dentry(struct dentry *dentry);
KAPI int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
KAPI int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
KAPI int simple_sync_file(struct file *file, struct dentry *dentry, int datasync);
KAPI ssize_t generic_read_dir(struct file *filp, char *buf, size_t siz, loff_t *ppos);
KAPI int dcache_dir_open(struct inode *inode, struct file *file);
KAPI int dcache_dir_close(struct inode *inode, struct file *file);
KAPI loff_t dcache_dir_lseek(struct file *file, loff_t offset, int origin);
KAPI int dcache_readdir(struct file *filp, void *dirent, filldir_t filldir);
KAPI int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
KAPI int simple_empty(struct dentry *dentry);
KAPI int simple_unlink(struct inode *dir, struct dentry *dentry);
KAPI int simple_rmdir(struct inode *dir, struct dentry *dentry);
KAPI int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		       struct dentry *new_dentry);
KAPI int simple_readpage(struct file *file, struct page *page);
KAPI int simple_prepare_write(struct file *file, struct page *page, unsigned from, unsigned to);
// Pairs with simple_write_end: the page handed back through pagep is the one to pass there, with
// the same pos and len. copied may be less than len after a short copy.
KAPI int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			    unsigned flags, struct page **pagep, void **fsdata);
KAPI int simple_commit_write(struct file *file, struct page *page, unsigned from, unsigned to);
KAPI int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned copied, struct page *page, void *fsdata);
KAPI int get_sb_pseudo(struct file_system_type *fs_type, const char *name, const struct super_operations *ops,
		       unsigned long magic, struct vfsmount *mnt);
// No length comes with files, so its end must be recognisable from the entries themselves.
KAPI int simple_fill_super(struct super_block *s, int magic, const struct tree_descr *files);
// simple_release_fs must get the same mount and count pair, since the count tells when the last
// pin goes.
KAPI int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
KAPI void simple_release_fs(struct vfsmount **mount, int *count);
KAPI ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);

// What one page holds after the size header: with 4096-byte pages and a 4-byte ssize_t, 4092
// bytes.
#define SIMPLE_TRANSACTION_LIMIT (PAGE_SIZE - sizeof(struct simple_transaction_argresp))
// data takes no space in sizeof; its bytes follow size directly, so an allocation must add room
// for them.
struct simple_transaction_argresp {
	ssize_t size;
	char data[0];
};
KAPI char *simple_transaction_get(struct file *file, const char *buf, size_t size);
KAPI ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos);
KAPI int simple_transaction_release(struct inode *inode, struct file *file);
// Records only the length of a reply already placed in data. private_data must point at such a
// record by then, and keeping n within SIMPLE_TRANSACTION_LIMIT is up to the caller.
static inline void simple_transaction_set(struct file *file, size_t n)
{
	struct simple_transaction_argresp *ar = (struct simple_transaction_argresp *)file->private_data;
	ar->size = (ssize_t)n;
}

// Values pass as u64 both ways, so fmt needs a 64-bit conversion such as %llu.
KAPI int simple_attr_open(struct inode *inode, struct file *file, u64 (*get)(void *), void (*set)(void *, u64),
			  const char *fmt);
KAPI int simple_attr_close(struct inode *inode, struct file *file);
KAPI ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos);
KAPI ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos);

struct fid;
KAPI struct dentry *exportfs_d_alloc(struct inode *inode);
// get_inode receives the generation besides the number so that it can tell a reused inode number
// from the file the handle was made for.
KAPI struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
					 struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));
KAPI struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
					 struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen));
struct export_operations {
	int (*encode_fh)(struct dentry *de, u32 *fh, int *max_len, int connectable);
	struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
	struct dentry *(*get_parent)(struct dentry *child);
};
