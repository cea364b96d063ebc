// tmpfs: memory-backed files, their per-file swap index, the mount limits
// and the unlinked files behind shared anonymous mappings and System V
// shared memory.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/fs.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <asm/page.h>
#include <asm/pgtable.h> // swp_entry_t: a swap slot, 0 for none

struct user_beancounter;
struct posix_acl;
struct vm_area_struct;
struct user_struct;
struct file_system_type;

// Index layout: 16 direct entries, then a top page whose first half points
// at leaf pages of entries and whose second half at middle pages of leaf
// pointers.
#define SHMEM_NR_DIRECT 16
#define ENTRIES_PER_PAGE (PAGE_SIZE / sizeof(unsigned long))
#define ENTRIES_PER_PAGEPAGE (ENTRIES_PER_PAGE * ENTRIES_PER_PAGE)
#define SHMEM_MAX_INDEX \
	(SHMEM_NR_DIRECT + (ENTRIES_PER_PAGEPAGE / 2) * (ENTRIES_PER_PAGE + 1))
#define SHMEM_MAX_BYTES ((unsigned long long)SHMEM_MAX_INDEX << PAGE_SHIFT)
static_assert(SHMEM_MAX_INDEX == 537395216UL);
static_assert(SHMEM_MAX_BYTES == 0x20080010000ULL);
#define BLOCKS_PER_PAGE (PAGE_SIZE / 512)
// Symbolic links up to this long (with their terminating zero) live in
// the inode's info itself.
#define SHMEM_SYMLINK_INLINE_LEN 96

// Bits of shmem_inode_info::flags, borrowed from the memory-area flags.
#define SHMEM_PAGEIN 0x00000001UL   // a page may have been added since the last truncation began
#define SHMEM_TRUNCATE 0x00000002UL // a truncation runs
#define SHMEM_LOCKED 0x00002000UL   // the file is memory-locked
#define SHMEM_ACCOUNT 0x00100000UL  // the whole size was committed at creation

#define TMPFS_MAGIC 0x01021994

struct shmem_inode_info {
	spinlock_t lock; // the fields below and the index
	unsigned long flags;
	unsigned long alloced;     // data pages held, in the page cache or on swap
	unsigned long swapped;     // data pages on swap
	unsigned long next_index;  // highest index ever set up, plus one
	struct page *i_indirect;   // top index page
	swp_entry_t i_direct[SHMEM_NR_DIRECT];
	struct list_head swaplist; // on shmem_swaplist
	struct inode vfs_inode;
	struct posix_acl *i_acl;         // under vfs_inode.i_lock
	struct posix_acl *i_default_acl; // under vfs_inode.i_lock
	struct user_beancounter *shmi_ub;
};
// An inline link overwrites everything before the inode.
static_assert(__builtin_offsetof(struct shmem_inode_info, vfs_inode) == SHMEM_SYMLINK_INLINE_LEN);

struct shmem_sb_info {
	unsigned long max_blocks;  // 0: no limit
	unsigned long free_blocks;
	unsigned long max_inodes;  // 0: no limit
	unsigned long free_inodes;
	int policy;                // kept and copied on remount only
	unsigned long policy_nodes;
	spinlock_t stat_lock;      // the four counters
};

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
	return container_of(inode, struct shmem_inode_info, vfs_inode);
}
static inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
	return (struct shmem_sb_info *)sb->s_fs_info;
}

// How far shmem_getpage may go.
enum sgp_type {
	SGP_QUICK, // the page cache only
	SGP_READ,  // no allocation; a hole stays a hole
	SGP_CACHE, // may allocate within the size
	SGP_WRITE, // may allocate beyond the size
	SGP_FAULT, // as SGP_CACHE, the page comes back locked
};

KAPI spinlock_t shmem_swaplist_lock;
KAPI struct list_head shmem_swaplist;

// Files (mm/shmem.cpp).
KAPI int shmem_getpage(struct inode *inode, unsigned long idx, struct page **pagep, enum sgp_type sgp, int *type);
KAPI int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
KAPI int shmem_mmap(struct file *file, struct vm_area_struct *vma);
KAPI int shmem_writepage(struct page *page, struct writeback_control *wbc);
KAPI int shmem_readpage(struct file *file, struct page *page);
KAPI int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			   unsigned flags, struct page **pagep, void **fsdata);
KAPI int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			 unsigned copied, struct page *page, void *fsdata);
KAPI ssize_t shmem_file_read(struct file *filp, char *buf, size_t count, loff_t *ppos);
KAPI ssize_t shmem_file_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
KAPI int shmem_lock(struct file *file, int lock, struct user_struct *user);
KAPI struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
KAPI int shmem_zero_setup(struct vm_area_struct *vma);
KAPI int shmem_insertpage(struct inode *inode, unsigned long index, swp_entry_t swap);
KAPI int shmem_unuse(swp_entry_t entry, struct page *page);
KAPI void shmem_truncate(struct inode *inode);
KAPI void shmem_truncate_range(struct inode *inode, loff_t start, loff_t end);
KAPI int is_shmem_mapping(struct address_space *mapping);
KAPI const struct address_space_operations shmem_aops;
KAPI const struct file_operations shmem_file_operations;
KAPI const struct vm_operations_struct shmem_vm_ops;
// Gives back the data pages that left the page cache; for the inode side.
KAPI void shmem_recalc_inode(struct inode *inode, unsigned long swp_freed);
KAPI void shmem_unacct_size(unsigned long flags, loff_t size);

// Mounts, inodes and names (mm/shmem_inode.cpp).
KAPI struct file_system_type tmpfs_fs_type;
KAPI struct backing_dev_info shmem_backing_dev_info;
KAPI const struct inode_operations shmem_inode_operations;
KAPI struct inode *shmem_get_inode(struct super_block *sb, int mode, dev_t dev);
KAPI int shmem_parse_options(char *options, int *mode, uid_t *uid, gid_t *gid, unsigned long *blocks,
			     unsigned long *inodes);
KAPI int shmem_fill_super(struct super_block *sb, void *data, int silent);
KAPI int shmem_remount_fs(struct super_block *sb, int *flags, char *data);
KAPI int shmem_statfs(struct dentry *dentry, struct kstatfs *buf);
KAPI int init_tmpfs(void);

// ACLs and extended attributes (mm/shmem_acl.cpp).
struct xattr_handler;
struct generic_acl_operations;
struct nameidata;
KAPI struct xattr_handler *shmem_xattr_handlers[];
KAPI const struct generic_acl_operations shmem_acl_ops;
KAPI int shmem_check_acl(struct inode *inode, int mask);
KAPI int shmem_permission(struct inode *inode, int mask, struct nameidata *nd);
KAPI int shmem_acl_init(struct inode *inode, struct inode *dir);
