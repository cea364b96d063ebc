// The virtual file system's objects: open files, inodes with their page
// cache, super blocks and file-system types, with the operation tables that
// every file system fills in, the open and mount flags, and the entry points
// of the file layer that other subsystems call.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/mutex.h>
#include <kavix/rwsem.h>
#include <kavix/wait.h>
#include <kavix/time.h>
#include <kavix/rcupdate.h>
#include <kavix/radix-tree.h>
#include <kavix/prio_tree.h>
#include <kavix/writeback.h>
#include <kavix/pagemap.h>
#include <kavix/uio.h>
#include <asm/atomic.h>
#include <kavix/quota.h>

struct dentry;
struct vfsmount;
struct nameidata;
struct super_block;
struct file_system_type;
struct inode;
struct file;
struct page;
struct kstat;
struct kstatfs;
struct iattr;
struct seq_file;
struct pid;
struct dnotify_struct;
struct module;
struct backing_dev_info;
struct cdev;
struct block_device;
struct pipe_inode_info;
struct poll_table_struct;
struct vm_fault;
struct vm_area_struct;
struct file_lock;
struct kiocb;
struct iovec;
struct user_beancounter;
struct ve_struct;
struct files_struct;
struct writeback_control;
struct export_operations;
struct xattr_handler;
struct kmem_cache;
struct buffer_head;

// ---- Numbers user space sees ----------------------------------------------------

#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000
#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

#define O_ACCMODE 00000003
#define O_RDONLY 00000000
#define O_WRONLY 00000001
#define O_RDWR 00000002
#define O_CREAT 00000100
#define O_EXCL 00000200
#define O_NOCTTY 00000400
#define O_TRUNC 00001000
#define O_APPEND 00002000
#define O_NONBLOCK 00004000
#define O_SYNC 00010000
#define FASYNC 00020000
#define O_DIRECT 00040000
#define O_LARGEFILE 00100000
#define O_DIRECTORY 00200000
#define O_NOFOLLOW 00400000
#define O_NOATIME 01000000
#define O_CLOEXEC 02000000
static_assert(O_CREAT == 0x40 && O_TRUNC == 0x200 && O_DIRECT == 0x4000 && O_DIRECTORY == 0x10000 &&
	      O_NOFOLLOW == 0x20000 && O_NOATIME == 0x40000 && O_CLOEXEC == 0x80000);

#define AT_FDCWD -100
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define AT_EMPTY_PATH 0x1000

#define MAY_EXEC 1
#define MAY_WRITE 2
#define MAY_READ 4
#define MAY_APPEND 8

#define FMODE_READ 1
#define FMODE_WRITE 2
#define FMODE_LSEEK 4
#define FMODE_PREAD 8
#define FMODE_PWRITE FMODE_PREAD // one bit for both positional calls
#define FMODE_EXEC 16 // opened to be executed
// The file has no position: its read and write neither use nor move it,
// and it stays 0 (pipes and FIFOs), so read and write leave it alone.
// Such a file always has its operations (read and write do not test).
#define FMODE_STREAM 32

// Super-block and mount request flags.
#define MS_RDONLY 1
#define MS_NOSUID 2
#define MS_NODEV 4
#define MS_NOEXEC 8
#define MS_SYNCHRONOUS 16
#define MS_REMOUNT 32
#define MS_MANDLOCK 64
#define MS_DIRSYNC 128
#define MS_NOATIME 1024
#define MS_NODIRATIME 2048
#define MS_BIND 4096
#define MS_MOVE 8192
#define MS_REC 16384
#define MS_SILENT 32768
#define MS_POSIXACL (1 << 16)
#define MS_UNBINDABLE (1 << 17)
#define MS_PRIVATE (1 << 18)
#define MS_SLAVE (1 << 19)
#define MS_SHARED (1 << 20)
#define MS_RELATIME (1 << 21)
#define MS_KERNMOUNT (1 << 22)
#define MS_ACTIVE (1 << 30)
#define MS_NOUSER (1U << 31)
#define MS_RMT_MASK (MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK)
#define MS_MGC_VAL 0xC0ED0000
#define MS_MGC_MSK 0xffff0000

// Inode flags.
#define S_SYNC 1
#define S_NOATIME 2
#define S_APPEND 4
#define S_IMMUTABLE 8
#define S_DEAD 16
#define S_NOQUOTA 32
#define S_DIRSYNC 64
#define S_NOCMTIME 128
#define S_SWAPFILE 256 // an active swap file: never truncated

// i_state bits.
#define I_DIRTY_SYNC 1
#define I_DIRTY_DATASYNC 2
#define I_DIRTY_PAGES 4
#define I_DIRTY (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES)
#define I_NEW 8
#define I_WILL_FREE 16
#define I_FREEING 32
#define I_CLEAR 64
#define __I_LOCK 7
#define I_LOCK (1 << __I_LOCK)
#define __I_SYNC 8
#define I_SYNC (1 << __I_SYNC)

// File-system type flags.
#define FS_REQUIRES_DEV 1
#define FS_HAS_SUBTYPE 4
#define FS_ALL_ENVS 0x40
#define FS_MANGLE_PROC 0x80
#define FS_REVAL_DOT 0x4000
#define FS_RENAME_DOES_D_MOVE 0x8000

#define MAX_NON_LFS ((1UL << 31) - 1)
#define NR_FILE 8192
#define NR_OPEN (1024 * 1024)
#define INR_OPEN 1024 // the default descriptor limit
#define PATH_MAX 4096
#define NAME_MAX 255

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((ma) << MINORBITS) | (mi))

static inline u32 new_encode_dev(dev_t dev)
{
	unsigned major = MAJOR(dev), minor = MINOR(dev);
	return (minor & 0xff) | (major << 8) | ((minor & ~0xff) << 12);
}
static inline dev_t new_decode_dev(u32 dev)
{
	unsigned major = (dev & 0xfff00) >> 8, minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return MKDEV(major, minor);
}
static inline bool old_valid_dev(dev_t dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
static inline u16 old_encode_dev(dev_t dev) { return (u16)(MAJOR(dev) << 8 | MINOR(dev)); }

// ---- Open files ------------------------------------------------------------------

struct fown_struct {
	rwlock_t lock;
	struct pid *pid;
	int pid_type;
	uid_t uid, euid;
	int signum;
};

// One file's registration for I/O signals on a list kept by whatever raises
// the events (a device, a pipe side, a lease). fasync_lock guards every list.
#define FASYNC_MAGIC 0x4601
struct fasync_struct {
	int magic;
	int fa_fd;
	struct fasync_struct *fa_next;
	struct file *fa_file; // not counted: the file leaves the list before it goes
};
static_assert(sizeof(struct fasync_struct) == 16);

// 1 when the list changed, 0 when not, -ENOMEM.
KAPI int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
// Signals every file on the list; band is one of the POLL_* reasons.
// Callable from interrupt handlers.
KAPI void kill_fasync(struct fasync_struct **fp, int sig, int band);
KAPI void __kill_fasync(struct fasync_struct *fa, int sig, int band);
KAPI void send_sigio(struct fown_struct *fown, int fd, int band);
// 1 when the file has an owner (whether or not anyone got the signal).
KAPI int send_sigurg(struct fown_struct *fown);
// Signal owner: arg names a process, or a process group when negative.
// Without force an owner already recorded stays.
KAPI int f_setown(struct file *filp, unsigned long arg, int force);
KAPI int __f_setown(struct file *filp, struct pid *pid, int type, int force);
KAPI void f_delown(struct file *filp);
// The owner's number as the caller sees it, negated for a process group.
KAPI pid_t f_getown(struct file *filp);

struct file_ra_state {
	unsigned long start;
	unsigned int size;
	unsigned int async_size;
	unsigned int ra_pages;
	int mmap_miss;
	loff_t prev_pos;
};

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

struct file {
	union {
		struct list_head fu_list;
		struct rcu_head fu_rcuhead;
	} f_u;
	struct path f_path;
#define f_dentry f_path.dentry
#define f_vfsmnt f_path.mnt
	const struct file_operations *f_op;
	atomic_t f_count;
	unsigned int f_flags;
	unsigned short f_mode;
	loff_t f_pos;
	struct fown_struct f_owner;
	unsigned int f_uid, f_gid;
	struct file_ra_state f_ra;
	struct user_beancounter *f_ub;
	u64 f_version;
	void *private_data;
	struct list_head f_ep_links;
	spinlock_t f_ep_lock;
	struct address_space *f_mapping;
	struct ve_struct *f_env;
};

typedef int (*filldir_t)(void *buf, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type);

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
	ssize_t (*aio_read)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
	ssize_t (*aio_write)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
	int (*readdir)(struct file *, void *, filldir_t);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, void *id);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, struct dentry *, int datasync);
	int (*aio_fsync)(struct kiocb *, int datasync);
	int (*fasync)(int, struct file *, int);
	int (*lock)(struct file *, int, struct file_lock *);
	ssize_t (*sendpage)(struct file *, struct page *, int, size_t, loff_t *, int);
	unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long);
	int (*check_flags)(int);
	int (*dir_notify)(struct file *filp, unsigned long arg);
	int (*flock)(struct file *, int, struct file_lock *);
	ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int);
	ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int);
	int (*setlease)(struct file *, long, struct file_lock **);
};

struct files_stat_struct {
	int nr_files;
	int nr_free_files;
	int max_files;
};
KAPI struct files_stat_struct files_stat;
// Lease tunables: whether leases may be taken, and the seconds a holder
// gets to give one up.
KAPI int leases_enable, lease_break_time;
// Clear: opens by callers without the raw-I/O capability lose O_DIRECT.
KAPI int odirect_enable;
// Whether the container calls lchmod and lutime answer at all.
KAPI int lsyscall_enable;

// fallocate: reserve without changing the file's size.
#define FALLOC_FL_KEEP_SIZE 0x01
KAPI spinlock_t files_lock;

// ---- Page cache -------------------------------------------------------------------

// writepage's answer when the page could not be written and should stay
// active: it is still locked.
#define AOP_WRITEPAGE_ACTIVATE 0x80000
// readpage found the page truncated and unlocked it: not an error.
#define AOP_TRUNCATED_PAGE 0x80001
// write_begin must not fail on a signal.
#define AOP_FLAG_UNINTERRUPTIBLE 0x0001
// A write of no bytes that only moves the end of file out.
#define AOP_FLAG_CONT_EXPAND 0x0002

struct address_space_operations {
	int (*writepage)(struct page *page, struct writeback_control *wbc);
	int (*readpage)(struct file *, struct page *);
	void (*sync_page)(struct page *);
	int (*writepages)(struct address_space *, struct writeback_control *);
	int (*set_page_dirty)(struct page *page);
	int (*readpages)(struct file *filp, struct address_space *mapping, struct list_head *pages, unsigned nr_pages);
	int (*prepare_write)(struct file *, struct page *, unsigned, unsigned);
	int (*commit_write)(struct file *, struct page *, unsigned, unsigned);
	int (*write_begin)(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			   struct page **pagep, void **fsdata);
	int (*write_end)(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
			 struct page *page, void *fsdata);
	sector_t (*bmap)(struct address_space *, sector_t);
	void (*invalidatepage)(struct page *, unsigned long);
	int (*releasepage)(struct page *, gfp_t);
	ssize_t (*direct_IO)(int, struct kiocb *, const struct iovec *iov, loff_t offset, unsigned long nr_segs);
	struct page *(*get_xip_page)(struct address_space *, sector_t, int);
	int (*migratepage)(struct address_space *, struct page *, struct page *);
	int (*launder_page)(struct page *);
};

struct address_space {
	struct inode *host;
	struct radix_tree_root page_tree; // pages by index
	rwlock_t tree_lock;
	unsigned int i_mmap_writable; // shared mappings that may write
	struct prio_tree_root i_mmap; // the areas mapping the file, by page range
	struct list_head i_mmap_nonlinear;
	spinlock_t i_mmap_lock; // i_mmap, i_mmap_nonlinear, truncate_count
	// Counts truncations of the mapped areas; never a value with its low
	// 12 bits clear, which an area's vm_truncate_count uses for a restart
	// address.
	unsigned int truncate_count;
	unsigned long nrpages;
	unsigned long writeback_index;
	const struct address_space_operations *a_ops;
	unsigned long flags; // allocation mask of its pages
	struct backing_dev_info *backing_dev_info;
	spinlock_t private_lock;
	struct list_head private_list;
	struct address_space *assoc_mapping;
};

#define IS_SWAPFILE(inode) ((inode)->i_flags & S_SWAPFILE)
#define IS_NOQUOTA(inode) ((inode)->i_flags & S_NOQUOTA)
#define IS_SYNC(inode) (((inode)->i_sb->s_flags & MS_SYNCHRONOUS) || ((inode)->i_flags & S_SYNC))

static inline gfp_t mapping_gfp_mask(struct address_space *mapping) { return (gfp_t)mapping->flags & __GFP_BITS_MASK; }

// Some process maps the file.
static inline bool mapping_mapped(const struct address_space *mapping)
{
	return !prio_tree_empty(&mapping->i_mmap) || !list_empty(&mapping->i_mmap_nonlinear);
}

// The page cache of memory-only files: pages by index in the mapping's tree.
KAPI int add_to_page_cache(struct page *page, struct address_space *mapping, unsigned long index, gfp_t gfp);
KAPI struct page *find_get_page(struct address_space *mapping, unsigned long index);
KAPI struct page *find_lock_page(struct address_space *mapping, unsigned long index);
KAPI struct page *__grab_cache_page(struct address_space *mapping, unsigned long index);
KAPI void page_cache_release(struct page *page);
// Takes a locked page out of its mapping when only the caller and the cache
// hold it; 1 when it did.
KAPI int remove_mapping(struct address_space *mapping, struct page *page);
KAPI void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
// Pages from lstart (a partial first page keeps its head) to the page
// holding lend, whose last byte it must be; -1 for the end of the file.
KAPI void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
// Copies nr bytes of a page-cache page from offset to user memory, or
// zeros for a hole (no page); the bytes not copied.
KAPI unsigned long copy_page_to_user(struct page *page, unsigned offset, char *buf, size_t nr);
// The page cache's pages for other subsystems: found or made, locked
// (null when that fails); never waiting for a page's lock (null when it is
// held); read through a filler for a page not in the cache (a referenced
// up-to-date page or an error pointer; the async form does not wait for
// the filler's I/O).
KAPI struct page *find_or_create_page(struct address_space *mapping, unsigned long index, gfp_t gfp_mask);
KAPI struct page *grab_cache_page_nowait(struct address_space *mapping, unsigned long index);
typedef int filler_t(void *, struct page *);
KAPI struct page *read_cache_page_async(struct address_space *mapping, unsigned long index, filler_t *filler,
					void *data);
KAPI struct page *read_cache_page(struct address_space *mapping, unsigned long index, filler_t *filler, void *data);

// One segment of a buffered read: what the actor copied, what is still
// wanted, where it goes and the first error.
typedef struct read_descriptor {
	size_t written;
	size_t count;
	union {
		char *buf;
		void *data;
	} arg;
	int error;
} read_descriptor_t;
typedef int (*read_actor_t)(read_descriptor_t *, struct page *, unsigned long, unsigned long);

// The generic read side: the vector's checks (cut before the first segment
// the caller may not reach), the buffered read of one segment through an
// actor, and the direct-I/O step reads and writes share.
KAPI int generic_segment_checks(const struct iovec *iov, unsigned long *nr_segs, size_t *count, int access_flags);
KAPI int file_read_actor(read_descriptor_t *desc, struct page *page, unsigned long offset, unsigned long size);
KAPI void do_generic_mapping_read(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				  loff_t *ppos, read_descriptor_t *desc, read_actor_t actor);
// Execute-in-place files (mapping operation get_xip_page).
KAPI ssize_t xip_file_read(struct file *filp, char *buf, size_t len, loff_t *ppos);
KAPI ssize_t xip_file_write(struct file *filp, const char *buf, size_t len, loff_t *ppos);
KAPI int xip_file_mmap(struct file *file, struct vm_area_struct *vma);
KAPI int xip_truncate_page(struct address_space *mapping, loff_t from);
// Direct I/O. The lock type says who serialises against truncation and
// allocation: the generic locks (regular files), nobody (block devices),
// or the file system itself. The end-of-I/O callback gets the mapping
// buffer's private word.
enum { DIO_LOCKING = 1, DIO_NO_LOCKING, DIO_OWN_LOCKING };
typedef void(dio_iodone_t)(struct kiocb *iocb, loff_t offset, ssize_t bytes, void *private_);
typedef int(get_block_t)(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create);
KAPI ssize_t __blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
				  const struct iovec *iov, loff_t offset, unsigned long nr_segs, get_block_t get_block,
				  dio_iodone_t end_io, int dio_lock_type);
static inline ssize_t blockdev_direct_IO(int rw, struct kiocb *iocb, struct inode *inode,
					 struct block_device *bdev, const struct iovec *iov, loff_t offset,
					 unsigned long nr_segs, get_block_t get_block, dio_iodone_t end_io)
{
	return __blockdev_direct_IO(rw, iocb, inode, bdev, iov, offset, nr_segs, get_block, end_io, DIO_LOCKING);
}
static inline ssize_t blockdev_direct_IO_no_locking(int rw, struct kiocb *iocb, struct inode *inode,
						    struct block_device *bdev, const struct iovec *iov, loff_t offset,
						    unsigned long nr_segs, get_block_t get_block, dio_iodone_t end_io)
{
	return __blockdev_direct_IO(rw, iocb, inode, bdev, iov, offset, nr_segs, get_block, end_io,
				    DIO_NO_LOCKING);
}
static inline ssize_t blockdev_direct_IO_own_locking(int rw, struct kiocb *iocb, struct inode *inode,
						     struct block_device *bdev, const struct iovec *iov,
						     loff_t offset, unsigned long nr_segs, get_block_t get_block,
						     dio_iodone_t end_io)
{
	return __blockdev_direct_IO(rw, iocb, inode, bdev, iov, offset, nr_segs, get_block, end_io,
				    DIO_OWN_LOCKING);
}
KAPI ssize_t generic_file_direct_IO(int rw, struct kiocb *iocb, const struct iovec *iov, loff_t offset,
				    unsigned long nr_segs);

// The synchronous adapters: read and write of a file that has only the
// asynchronous operations.
KAPI ssize_t do_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos);
KAPI ssize_t do_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos);
// Runs an asynchronous read or write slot to completion on a vector of
// len bytes, waiting out retries and queued completions.
typedef ssize_t (*iov_fn_t)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
KAPI ssize_t do_sync_readv_writev(struct file *filp, const struct iovec *iov, unsigned long nr_segs, size_t len,
				  loff_t *ppos, iov_fn_t fn);

// A writer's place in its vector: the current segment, the segments left,
// the bytes taken of the current one and the bytes left in all.
struct iov_iter {
	const struct iovec *iov;
	unsigned long nr_segs;
	size_t iov_offset;
	size_t count;
};

KAPI void iov_iter_advance(struct iov_iter *i, size_t bytes);
static inline void iov_iter_init(struct iov_iter *i, const struct iovec *iov, unsigned long nr_segs, size_t count,
				 size_t written)
{
	i->iov = iov;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count + written;
	// Past what was written, and past empty segments in front.
	if (written || !iov->iov_len)
		iov_iter_advance(i, written);
}

// The generic write side: where a write may go, the set-id bits it drops,
// the iterator's copies (the atomic one with page faults off), the page
// steps of a write whatever the mapping's operations, and the writes
// buffered and direct.
KAPI int generic_write_checks(struct file *file, loff_t *pos, size_t *count, int isblk);
KAPI int should_remove_suid(struct dentry *dentry);
KAPI int __remove_suid(struct dentry *dentry, int kill);
KAPI int remove_suid(struct dentry *dentry);
KAPI size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes);
KAPI size_t iov_iter_copy_from_user(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes);
KAPI int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);
KAPI size_t iov_iter_single_seg_count(const struct iov_iter *i);
KAPI int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			       unsigned flags, struct page **pagep, void **fsdata);
KAPI int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			     unsigned copied, struct page *page, void *fsdata);
KAPI ssize_t generic_file_buffered_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
					 loff_t pos, loff_t *ppos, size_t count, ssize_t written);
KAPI ssize_t generic_file_direct_write(struct kiocb *iocb, const struct iovec *iov, unsigned long *nr_segs,
				       loff_t pos, loff_t *ppos, size_t count, size_t ocount);
KAPI ssize_t generic_file_aio_write_nolock(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
					   loff_t pos);
KAPI int __set_page_dirty_no_writeback(struct page *page);
KAPI int generic_file_mmap(struct file *, struct vm_area_struct *);
// The fault of generic_file_mmap's areas, for file systems that add to it.
KAPI int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
KAPI int generic_file_readonly_mmap(struct file *, struct vm_area_struct *);

// ---- Inodes -----------------------------------------------------------------------

struct inode_operations {
	int (*create)(struct inode *, struct dentry *, int, struct nameidata *);
	struct dentry *(*lookup)(struct inode *, struct dentry *, struct nameidata *);
	int (*link)(struct dentry *, struct inode *, struct dentry *);
	int (*unlink)(struct inode *, struct dentry *);
	int (*symlink)(struct inode *, struct dentry *, const char *);
	int (*mkdir)(struct inode *, struct dentry *, int);
	int (*rmdir)(struct inode *, struct dentry *);
	int (*mknod)(struct inode *, struct dentry *, int, dev_t);
	int (*rename)(struct inode *, struct dentry *, struct inode *, struct dentry *);
	int (*readlink)(struct dentry *, char *, int);
	void *(*follow_link)(struct dentry *, struct nameidata *);
	void (*put_link)(struct dentry *, struct nameidata *, void *);
	void (*truncate)(struct inode *);
	int (*permission)(struct inode *, int, struct nameidata *);
	int (*setattr)(struct dentry *, struct iattr *);
	int (*getattr)(struct vfsmount *mnt, struct dentry *, struct kstat *);
	int (*setxattr)(struct dentry *, const char *, const void *, size_t, int);
	ssize_t (*getxattr)(struct dentry *, const char *, void *, size_t);
	ssize_t (*listxattr)(struct dentry *, char *, size_t);
	int (*removexattr)(struct dentry *, const char *);
	void (*truncate_range)(struct inode *, loff_t, loff_t);
	long (*fallocate)(struct inode *inode, int mode, loff_t offset, loff_t len);
};

struct inode {
	struct hlist_node i_hash;
	struct list_head i_list;
	struct list_head i_sb_list;
	struct list_head i_dentry;
	unsigned long i_ino;
	atomic_t i_count;
	unsigned int i_nlink;
	uid_t i_uid;
	gid_t i_gid;
	dev_t i_rdev;
	unsigned long i_version;
	loff_t i_size;
	unsigned int i_size_seqcount;
	struct timespec i_atime, i_mtime, i_ctime;
	unsigned int i_blkbits;
	u64 i_blocks;
	unsigned short i_bytes;
	umode_t i_mode;
	spinlock_t i_lock;
	struct mutex i_mutex;
	struct rw_semaphore i_alloc_sem;
	const struct inode_operations *i_op;
	const struct file_operations *i_fop;
	struct super_block *i_sb;
	struct file_lock *i_flock;
	struct address_space *i_mapping;
	struct address_space i_data;
	struct dquot *i_dquot[MAXQUOTAS];
	struct list_head i_devices;
	union {
		struct pipe_inode_info *i_pipe;
		struct block_device *i_bdev;
		struct cdev *i_cdev;
	};
	int i_cindex;
	u32 i_generation;
	unsigned long i_dnotify_mask;
	struct dnotify_struct *i_dnotify;
	struct list_head inotify_watches;
	struct mutex inotify_mutex;
	unsigned long i_state;
	unsigned long dirtied_when;
	unsigned int i_flags;
	atomic_t i_writecount;
	void *i_private;
};

static inline loff_t i_size_read(const struct inode *inode)
{
	for (;;) {
		unsigned seq = ACCESS_ONCE(inode->i_size_seqcount);
		barrier();
		loff_t size = inode->i_size;
		barrier();
		if (!(seq & 1) && seq == ACCESS_ONCE(inode->i_size_seqcount))
			return size;
	}
}
static inline void i_size_write(struct inode *inode, loff_t size)
{
	inode->i_size_seqcount++;
	barrier();
	inode->i_size = size;
	barrier();
	inode->i_size_seqcount++;
}

struct inodes_stat_t {
	int nr_inodes;
	int nr_unused;
	int dummy[5];
};
KAPI struct inodes_stat_t inodes_stat;
KAPI spinlock_t inode_lock;
// Clean inodes: referenced ones, and the unused ones the cache may prune.
KAPI struct list_head inode_in_use __guarded_by(inode_lock);
KAPI struct list_head inode_unused __guarded_by(inode_lock);
KAPI const struct inode_operations vfs_empty_iops;
KAPI const struct file_operations vfs_empty_fops;
KAPI const struct address_space_operations vfs_empty_aops;
KAPI const struct inode_operations bad_inode_ops;
KAPI const struct file_operations bad_file_ops;
KAPI int sysctl_vfs_cache_pressure;

KAPI void inode_init_once(struct inode *inode);
KAPI struct inode *alloc_inode(struct super_block *sb);
KAPI void destroy_inode(struct inode *inode);
KAPI struct inode *new_inode(struct super_block *sb);
KAPI struct inode *iget_locked(struct super_block *sb, unsigned long ino);
KAPI struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
				int (*set)(struct inode *, void *), void *data);
KAPI void unlock_new_inode(struct inode *inode);
KAPI struct inode *ilookup(struct super_block *sb, unsigned long ino);
KAPI struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			    void *data);
KAPI struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
				   int (*test)(struct inode *, void *), void *data);
KAPI void __insert_inode_hash(struct inode *inode, unsigned long hashval);
KAPI void remove_inode_hash(struct inode *inode);
static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
KAPI unsigned long iunique(struct super_block *sb, unsigned long max_reserved);
KAPI struct inode *igrab(struct inode *inode);
KAPI void __iget(struct inode *inode) __requires(inode_lock);
KAPI void iput(struct inode *inode);
// The drop routines: called with inode_lock held, they release it.
KAPI void generic_drop_inode(struct inode *inode) __releases(inode_lock);
KAPI void generic_delete_inode(struct inode *inode) __releases(inode_lock);
KAPI void generic_forget_inode(struct inode *inode) __releases(inode_lock);
KAPI void clear_inode(struct inode *inode);
KAPI int invalidate_inodes_check(struct super_block *sb, int check);
KAPI int shrink_icache_memory(int nr, gfp_t gfp_mask);
KAPI void touch_atime(struct vfsmount *mnt, struct dentry *dentry);
KAPI void file_update_time(struct file *file);

// Whether the times are the clock's present value, read once for both:
// an update would store what is there already, at any granularity (a
// truncated time truncates to itself). Most reads and writes land within
// the tick of the one before, and test it inline. One pass, never a wait:
// the count is taken with its low bit cleared, so that a writer inside
// (an odd count) fails the test after as surely as one that came and
// went; then the answer is no, and the caller's full update, which reads
// the clock under the lock, finds out for itself.
static __always_inline bool file_times_are_now(const struct timespec *a, const struct timespec *b)
{
	unsigned seq = ACCESS_ONCE(xtime_lock.sequence) & ~1U;
	seq_barrier();
	// Each word is expected equal: the update's call is the one way out.
	const struct timespec *x = &xtime_cache;
	bool now = likely(a->tv_sec == x->tv_sec) && likely(a->tv_nsec == x->tv_nsec) &&
		   (a == b || (likely(b->tv_sec == x->tv_sec) && likely(b->tv_nsec == x->tv_nsec)));
	// After the barrier a plain read is a fresh one, and a compare
	// against memory.
	seq_barrier();
	return now && xtime_lock.sequence == seq;
}

// A read or mapping of the file, unless it was opened without access times.
static inline void file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(file->f_path.mnt, file->f_path.dentry);
}

// file_accessed, for a caller that holds the file's inode: the time
// already current is told inline.
static __always_inline void file_accessed_inode(struct file *file, struct inode *inode)
{
	if (!(file->f_flags & O_NOATIME) && !file_times_are_now(&inode->i_atime, &inode->i_atime))
		touch_atime(file->f_path.mnt, file->f_path.dentry);
}

// file_update_time likewise: a write's modification and change times.
static __always_inline void file_modified_inode(struct file *file, struct inode *inode)
{
	if (!file_times_are_now(&inode->i_mtime, &inode->i_ctime))
		file_update_time(file);
}
KAPI int inode_needs_sync(struct inode *inode);
KAPI sector_t bmap(struct inode *inode, sector_t block);
KAPI void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
KAPI void inode_double_lock(struct inode *inode1, struct inode *inode2);
KAPI void inode_double_unlock(struct inode *inode1, struct inode *inode2);
KAPI int inode_wait(void *word);
KAPI void wake_up_inode(struct inode *inode);
KAPI void make_bad_inode(struct inode *inode);
KAPI int is_bad_inode(struct inode *inode);
KAPI void fsstack_copy_inode_size(struct inode *dst, const struct inode *src);
KAPI void fsstack_copy_attr_all(struct inode *dest, const struct inode *src, int (*get_nlinks)(struct inode *));
KAPI void mark_inode_dirty_sync(struct inode *inode);
static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }
// Inline: every quota charge of a write runs it. Charges are whole
// blocks nearly always: those leave i_bytes, and the carry, alone.
KAPI inline void inode_add_bytes(struct inode *inode, loff_t bytes)
{
	SpinGuard g(&inode->i_lock);
	inode->i_blocks += bytes >> 9;
	bytes &= 511;
	if (!bytes)
		return;
	inode->i_bytes += bytes;
	if (inode->i_bytes >= 512) {
		inode->i_blocks++;
		inode->i_bytes -= 512;
	}
}
KAPI void inode_sub_bytes(struct inode *inode, loff_t bytes);
KAPI loff_t inode_get_bytes(struct inode *inode);
KAPI void inode_set_bytes(struct inode *inode, loff_t bytes);
KAPI void inode_init(void);
KAPI void inode_init_early(void);

static inline void inc_nlink(struct inode *inode) { inode->i_nlink++; }
static inline void drop_nlink(struct inode *inode) { inode->i_nlink--; }
static inline void clear_nlink(struct inode *inode) { inode->i_nlink = 0; }
static inline void inode_inc_link_count(struct inode *inode) { inc_nlink(inode); }
static inline void inode_dec_link_count(struct inode *inode) { drop_nlink(inode); }

// Write access: positive counts writers, negative counts executions that deny them.
KAPI int get_write_access(struct inode *inode);
KAPI int deny_write_access(struct file *file);
static inline void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }
KAPI void allow_write_access(struct file *file);

// ---- Super blocks -------------------------------------------------------------------

struct kstatfs {
	long f_type;
	long f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	struct {
		int val[2];
	} f_fsid;
	long f_namelen;
	long f_frsize;
	long f_spare[5];
};
static_assert(sizeof(struct kstatfs) == 84, "statfs64 copies it unchanged");

struct super_operations {
	struct inode *(*alloc_inode)(struct super_block *sb);
	void (*destroy_inode)(struct inode *);
	void (*read_inode)(struct inode *);
	void (*dirty_inode)(struct inode *);
	int (*write_inode)(struct inode *, int);
	void (*put_inode)(struct inode *);
	void (*drop_inode)(struct inode *);
	void (*delete_inode)(struct inode *);
	void (*put_super)(struct super_block *);
	void (*write_super)(struct super_block *);
	int (*sync_fs)(struct super_block *sb, int wait);
	void (*write_super_lockfs)(struct super_block *);
	void (*unlockfs)(struct super_block *);
	int (*statfs)(struct dentry *, struct kstatfs *);
	int (*remount_fs)(struct super_block *, int *, char *);
	void (*clear_inode)(struct inode *);
	void (*umount_begin)(struct vfsmount *, int);
	int (*show_options)(struct seq_file *, struct vfsmount *);
	int (*show_stats)(struct seq_file *, struct vfsmount *);
	ssize_t (*quota_read)(struct super_block *, int, char *, size_t, loff_t);
	ssize_t (*quota_write)(struct super_block *, int, const char *, size_t, loff_t);
};

struct super_block {
	struct list_head s_list;
	dev_t s_dev;
	unsigned long s_blocksize;
	unsigned char s_blocksize_bits;
	unsigned char s_dirt;
	unsigned long long s_maxbytes;
	struct file_system_type *s_type;
	const struct super_operations *s_op;
	const struct dquot_operations *dq_op;
	const struct quotactl_ops *s_qcop;
	const struct export_operations *s_export_op;
	unsigned long s_flags;
	unsigned long s_magic;
	struct dentry *s_root;
	struct rw_semaphore s_umount;
	struct mutex s_lock;
	int s_count;
	int s_syncing;
	int s_need_sync_fs;
	atomic_t s_active;
	struct xattr_handler **s_xattr;
	struct list_head s_inodes;
	struct list_head s_dirty;
	struct list_head s_io;
	struct list_head s_more_io;
	struct hlist_head s_anon;
	struct list_head s_files;
	struct block_device *s_bdev;
	struct list_head s_instances;
	struct quota_info s_dquot;
	int s_frozen; // SB_UNFROZEN, or the accesses a freeze holds back
	wait_queue_head_t s_wait_unfrozen;
	char s_id[32];
	void *s_fs_info;
	struct mutex s_vfs_rename_mutex;
	u32 s_time_gran;
	char *s_subtype;
};

// How far a freeze holds a file system's accesses back; a writer waits
// (uninterruptibly) while writes are held.
#define SB_UNFROZEN 0
#define SB_FREEZE_WRITE 1
#define SB_FREEZE_TRANS 2
#define vfs_check_frozen(sb, level) wait_event((sb)->s_wait_unfrozen, ((sb)->s_frozen < (level)))

#define S_BIAS (1 << 30) // the passive count carried by the first active reference

struct file_system_type {
	const char *name;
	int fs_flags;
	int (*get_sb)(struct file_system_type *, int, const char *, void *, struct vfsmount *);
	void (*kill_sb)(struct super_block *);
	struct module *owner;
	struct file_system_type *next;
	struct list_head fs_supers;
	struct file_system_type *origin;
	struct ve_struct *env;
};

KAPI spinlock_t sb_lock;
KAPI struct list_head super_blocks __guarded_by(sb_lock);

KAPI struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			      int (*set)(struct super_block *, void *), void *data);
KAPI int get_sb_nodev(struct file_system_type *fs_type, int flags, void *data,
		      int (*fill_super)(struct super_block *, void *, int), struct vfsmount *mnt);
KAPI int get_sb_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		     int (*fill_super)(struct super_block *, void *, int), struct vfsmount *mnt);
KAPI int set_bdev_super(struct super_block *s, void *data);
KAPI int test_bdev_super(struct super_block *s, void *data);
KAPI void kill_block_super(struct super_block *sb);
KAPI int get_sb_single(struct file_system_type *fs_type, int flags, void *data,
		       int (*fill_super)(struct super_block *, void *, int), struct vfsmount *mnt);
KAPI int set_anon_super(struct super_block *s, void *data);
KAPI void kill_anon_super(struct super_block *sb);
KAPI void kill_litter_super(struct super_block *sb);
KAPI void deactivate_super(struct super_block *s);
KAPI void put_super(struct super_block *sb);
KAPI void drop_super(struct super_block *sb);
KAPI int __put_super_and_need_restart(struct super_block *sb) __requires(sb_lock);
KAPI void generic_shutdown_super(struct super_block *sb);
// The mounted super block of the device, with a passive reference and
// s_umount held for reading (drop_super releases both); null when none.
KAPI struct super_block *get_super(struct block_device *bdev);
KAPI struct super_block *user_get_super(dev_t dev);
KAPI void lock_super(struct super_block *sb);
KAPI void unlock_super(struct super_block *sb);
KAPI int fsync_super(struct super_block *sb);
KAPI void sync_supers(void);
KAPI void sync_filesystems(int wait);
KAPI int do_remount_sb(struct super_block *sb, int flags, void *data, int force);
KAPI struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data);
KAPI struct vfsmount *do_kern_mount(const char *fstype, int flags, const char *name, void *data);
KAPI struct vfsmount *kern_mount_data(struct file_system_type *type, void *data);
#define kern_mount(type) kern_mount_data((type), nullptr)
KAPI int register_filesystem(struct file_system_type *fs);
KAPI int unregister_filesystem(struct file_system_type *fs);
KAPI struct file_system_type *get_fs_type(const char *name);
KAPI void get_filesystem(struct file_system_type *fs);
KAPI void put_filesystem(struct file_system_type *fs);
KAPI int register_ve_fs_type(struct ve_struct *ve, struct file_system_type *template_,
			     struct file_system_type **p_fs_type, struct vfsmount **p_mnt);
KAPI void unregister_ve_fs_type(struct file_system_type *local_fs_type, struct vfsmount *local_fs_mount);
KAPI int get_filesystem_list(char *buf);
KAPI int fs_may_remount_ro(struct super_block *sb);

// ---- The file layer ------------------------------------------------------------------

static inline void get_file(struct file *f) { atomic_inc(&f->f_count); }
KAPI struct file *get_empty_filp(void);
KAPI int init_file(struct file *file, struct vfsmount *mnt, struct dentry *dentry, unsigned int mode,
		   const struct file_operations *fop);
KAPI struct file *alloc_file(struct vfsmount *mnt, struct dentry *dentry, unsigned int mode,
			     const struct file_operations *fop);
KAPI void fput(struct file *file);
KAPI void __fput(struct file *file);
KAPI void put_filp(struct file *file);
KAPI struct file *fget(unsigned int fd);
KAPI struct file *fget_light(unsigned int fd, int *fput_needed);
static inline void fput_light(struct file *file, int fput_needed)
{
	if (fput_needed)
		fput(file);
}
KAPI void file_move(struct file *file, struct list_head *list);
KAPI void file_kill(struct file *file);
KAPI int get_max_files(void);
KAPI int get_nr_files(void);
KAPI void files_init(unsigned long mempages);
KAPI int get_unused_fd_flags(int flags);
KAPI int get_unused_fd(void);
KAPI void put_unused_fd(unsigned int fd);
KAPI void set_close_on_exec(unsigned int fd, int flag);
KAPI int get_close_on_exec(unsigned int fd);
KAPI int vfs_readdir(struct file *file, filldir_t filler, void *buf);
KAPI ssize_t vfs_readv(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos);
KAPI ssize_t vfs_writev(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos);
KAPI ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
				   unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer);
KAPI int rw_verify_area(int read_write, struct file *file, loff_t *ppos, size_t count);
KAPI loff_t vfs_llseek(struct file *file, loff_t offset, int origin);
KAPI loff_t no_llseek(struct file *file, loff_t offset, int origin);
KAPI int do_fsync(struct file *file, int datasync);
KAPI int file_fsync(struct file *file, struct dentry *dentry, int datasync);
// sync_file_range's steps: wait for writeback under way, start it, wait for it.
#define SYNC_FILE_RANGE_WAIT_BEFORE 1
#define SYNC_FILE_RANGE_WRITE 2
#define SYNC_FILE_RANGE_WAIT_AFTER 4
KAPI int do_sync_mapping_range(struct address_space *mapping, loff_t offset, loff_t endbyte, unsigned int flags);
KAPI void emergency_sync(void);
KAPI void emergency_remount(void);
KAPI void fd_install(unsigned int fd, struct file *file);
KAPI int dupfd(struct file *file, unsigned int start, int cloexec);
KAPI struct file *dentry_open(struct dentry *dentry, struct vfsmount *mnt, int flags);
KAPI struct file *do_filp_open(int dfd, const char *filename, int flags, int mode);
KAPI struct file *filp_open(const char *filename, int flags, int mode);
KAPI struct file *nameidata_to_filp(struct nameidata *nd, int flags);
KAPI struct file *lookup_instantiate_filp(struct nameidata *nd, struct dentry *dentry,
					  int (*open)(struct inode *, struct file *));
KAPI long do_sys_open(int dfd, const char *filename, int flags, int mode);
KAPI int generic_file_open(struct inode *inode, struct file *filp);
KAPI int nonseekable_open(struct inode *inode, struct file *filp);
KAPI loff_t generic_file_llseek(struct file *file, loff_t offset, int origin);
KAPI loff_t default_llseek(struct file *file, loff_t offset, int origin);
KAPI loff_t remote_llseek(struct file *file, loff_t offset, int origin);
KAPI ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos);
KAPI ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);
KAPI int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp);
KAPI int notify_change(struct dentry *dentry, struct iattr *attr);
KAPI int inode_change_ok(struct inode *inode, struct iattr *attr);
KAPI int inode_setattr(struct inode *inode, struct iattr *attr);
KAPI int vfs_statfs(struct dentry *dentry, struct kstatfs *buf);
KAPI int vfs_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
KAPI void generic_fillattr(struct inode *inode, struct kstat *stat);
KAPI int vfs_readlink(struct dentry *dentry, char *buffer, int buflen, const char *link);
KAPI int generic_readlink(struct dentry *dentry, char *buffer, int buflen);
KAPI void *page_follow_link_light(struct dentry *dentry, struct nameidata *nd);
KAPI void page_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie);
KAPI int page_readlink(struct dentry *dentry, char *buffer, int buflen);
// Writes len - 1 bytes of symname (len counts its NUL) as page 0's body.
KAPI int __page_symlink(struct inode *inode, const char *symname, int len, gfp_t gfp_mask);
KAPI int page_symlink(struct inode *inode, const char *symname, int len);
KAPI const struct inode_operations page_symlink_inode_operations;
KAPI const struct file_operations def_chr_fops;
KAPI const struct file_operations def_fifo_fops;

// Directory-entry operations, called with the directories' mutexes held.
KAPI int vfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd);
KAPI int vfs_mkdir(struct inode *dir, struct dentry *dentry, int mode);
KAPI int vfs_mknod(struct inode *dir, struct dentry *dentry, int mode, dev_t dev);
KAPI int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname, int mode);
KAPI int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
KAPI int vfs_rmdir(struct inode *dir, struct dentry *dentry);
KAPI int vfs_unlink(struct inode *dir, struct dentry *dentry);
KAPI int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		    struct dentry *new_dentry);

KAPI struct kmem_cache *names_cachep;
KAPI struct kmem_cache *filp_cachep;
KAPI struct kmem_cache *inode_cachep;
