// File locks: POSIX record locks, flock locks and leases, each a file_lock
// record on its inode's single chain (i_flock), with waiters blocked on the
// lock they wait for. One lock, the big kernel lock, serialises all chain
// work.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/wait.h>
#include <kavix/fs.h>

struct file;
struct inode;
struct files_struct;
struct fasync_struct;
struct seq_operations;

#define FL_POSIX 0x01
#define FL_FLOCK 0x02
#define FL_ACCESS 0x08 // only test for conflicts, never insert
#define FL_EXISTS 0x10 // an unlock must find something
#define FL_LEASE 0x20
#define FL_CLOSE 0x40 // unlock made by close
#define FL_SLEEP 0x80 // the caller is willing to wait

#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define F_INPROGRESS 0x10 // added to a lease's target type while it is broken

#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_GETLK64 12
#define F_SETLK64 13
#define F_SETLKW64 14
#define F_SETLEASE 1024
#define F_GETLEASE 1025
#define F_CANCELLK 1029

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#define LOCK_MAND 32 // a mandatory-share flock lock
#define LOCK_READ 64
#define LOCK_WRITE 128
#define LOCK_RW 192

#define FLOCK_VERIFY_READ 1
#define FLOCK_VERIFY_WRITE 2

#define OFFSET_MAX 0x7fffffffffffffffLL
#define OFFT_OFFSET_MAX 0x7fffffffL

typedef struct files_struct *fl_owner_t;

struct file_lock;

struct file_lock_operations {
	void (*fl_insert)(struct file_lock *);
	void (*fl_remove)(struct file_lock *);
	void (*fl_copy_lock)(struct file_lock *, struct file_lock *);
	void (*fl_release_private)(struct file_lock *);
};

struct lock_manager_operations {
	int (*fl_compare_owner)(struct file_lock *, struct file_lock *);
	void (*fl_notify)(struct file_lock *);
	int (*fl_grant)(struct file_lock *, struct file_lock *, int);
	void (*fl_copy_lock)(struct file_lock *, struct file_lock *);
	void (*fl_release_private)(struct file_lock *);
	void (*fl_break)(struct file_lock *);
	int (*fl_mylease)(struct file_lock *, struct file_lock *);
	int (*fl_change)(struct file_lock **, int);
};

struct file_lock {
	struct file_lock *fl_next;   // the chain; for a blocked request, what it waits on
	struct list_head fl_link;    // file_lock_list, or blocked_list for blocked POSIX requests
	struct list_head fl_block;   // as a lock: its waiters; as a waiter: the link among them
	fl_owner_t fl_owner;         // compared, never dereferenced
	unsigned int fl_pid;
	wait_queue_head_t fl_wait;
	struct file *fl_file;
	unsigned char fl_flags;
	unsigned char fl_type;
	unsigned char fl_charged;    // holds one "numflock" unit; never copied
	loff_t fl_start;
	loff_t fl_end;               // inclusive; OFFSET_MAX is to end of file
	struct fasync_struct *fl_fasync;
	unsigned long fl_break_time;
	const struct file_lock_operations *fl_ops;
	const struct lock_manager_operations *fl_lmops;
	union {
		char pad[16];
	} fl_u;
};

// The user records of fcntl.
struct flock {
	short l_type;
	short l_whence;
	long l_start;
	long l_len;
	int l_pid;
};
static_assert(sizeof(struct flock) == 16);
struct flock64 {
	short l_type;
	short l_whence;
	loff_t l_start;
	loff_t l_len;
	int l_pid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct flock64) == 24);

KAPI struct file_lock *locks_alloc_lock(int charge);
KAPI void locks_free_lock(struct file_lock *fl);
KAPI void locks_init_lock(struct file_lock *fl);
KAPI void locks_release_private(struct file_lock *fl);
KAPI void locks_copy_private(struct file_lock *n, struct file_lock *fl);
KAPI void __locks_copy_lock(struct file_lock *n, const struct file_lock *fl);
KAPI void locks_copy_lock(struct file_lock *n, struct file_lock *fl);

KAPI int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock);
KAPI int posix_lock_file_wait(struct file *filp, struct file_lock *fl);
KAPI void posix_test_lock(struct file *filp, struct file_lock *fl);
KAPI int posix_unblock_lock(struct file *filp, struct file_lock *waiter);
KAPI int vfs_test_lock(struct file *filp, struct file_lock *fl);
KAPI int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
KAPI int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
KAPI int fcntl_getlk(struct file *filp, struct flock *l);
KAPI int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *l);
KAPI int fcntl_getlk64(struct file *filp, struct flock64 *l);
KAPI int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *l);
KAPI void locks_remove_posix(struct file *filp, fl_owner_t owner);

KAPI int flock_lock_file_wait(struct file *filp, struct file_lock *fl);
KAPI void locks_remove_flock(struct file *filp);

KAPI int lease_modify(struct file_lock **before, int arg);

KAPI int locks_mandatory_locked(struct inode *inode);
KAPI int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
			      size_t count);
KAPI int lock_may_read(struct inode *inode, loff_t start, unsigned long len);
KAPI int lock_may_write(struct inode *inode, loff_t start, unsigned long len);

// The text of /proc/locks.
KAPI const struct seq_operations locks_seq_operations;

KAPI int filelock_init(void);

// Mandatory locking applies on a file system mounted with it to a file
// with the set-group-id bit but no group execute bit.
static inline bool mandatory_lock(const struct inode *inode)
{
	return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}
static inline int locks_verify_locked(struct inode *inode)
{
	return mandatory_lock(inode) ? locks_mandatory_locked(inode) : 0;
}
static inline int locks_verify_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
				    size_t count)
{
	if (inode->i_flock && mandatory_lock(inode))
		return locks_mandatory_area(read_write, inode, filp, offset, count);
	return 0;
}
