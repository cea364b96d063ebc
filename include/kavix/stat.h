// File attributes as the kernel keeps them (kstat) and the i386 layouts
// the stat and statfs calls copy out.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/time.h>

// Keeps one wide internal record of file attributes and, beside it, the fixed layouts that user
// programs read. The vfs_* calls take a path or descriptor and a kstat to fill; the layouts below
// carry the same attributes in narrower or differently placed fields. Programs have those offsets
// compiled in, so the static_asserts stop the build when a field is moved or resized.
struct kstat {
	u64 ino;
	dev_t dev;
	umode_t mode;
	unsigned int nlink;
	uid_t uid;
	gid_t gid;
	dev_t rdev;
	loff_t size;
	struct timespec atime;
	struct timespec mtime;
	struct timespec ctime;
	unsigned long blksize;
	unsigned long long blocks;
};

// Seven shorts take 14 bytes, 2 bytes of padding bring st_size to offset 16, and four longs end at
// 32. An inode number or id above 65535 does not fit its field.
struct __old_kernel_stat {
	unsigned short st_dev;
	unsigned short st_ino;
	unsigned short st_mode;
	unsigned short st_nlink;
	unsigned short st_uid;
	unsigned short st_gid;
	unsigned short st_rdev;
	unsigned long st_size;
	unsigned long st_atime;
	unsigned long st_mtime;
	unsigned long st_ctime;
};
static_assert(sizeof(struct __old_kernel_stat) == 32);

struct kernel_stat_new {
	unsigned long st_dev;
	unsigned long st_ino;
	unsigned short st_mode;
	unsigned short st_nlink;
	unsigned short st_uid;
	unsigned short st_gid;
	unsigned long st_rdev;
	unsigned long st_size;
	unsigned long st_blksize;
	unsigned long st_blocks;
	unsigned long st_atime;
	unsigned long st_atime_nsec;
	unsigned long st_mtime;
	unsigned long st_mtime_nsec;
	unsigned long st_ctime;
	unsigned long st_ctime_nsec;
	unsigned long __unused4;
	unsigned long __unused5;
};
static_assert(sizeof(struct kernel_stat_new) == 64);

// Packed, so the pads written out here fix the offsets: __pad3 ends at 44, where st_size starts
// off an 8-byte boundary.
struct kernel_stat64 {
	unsigned long long st_dev;
	unsigned char __pad0[4];
	// Room for 32 bits of the inode number; the 64-bit st_ino sits at the end, at offset 88.
	unsigned long __st_ino;
	unsigned int st_mode;
	unsigned int st_nlink;
	unsigned long st_uid;
	unsigned long st_gid;
	unsigned long long st_rdev;
	unsigned char __pad3[4];
	long long st_size;
	unsigned long st_blksize;
	unsigned long long st_blocks;
	unsigned long st_atime;
	unsigned long st_atime_nsec;
	unsigned long st_mtime;
	unsigned int st_mtime_nsec;
	unsigned long st_ctime;
	unsigned long st_ctime_nsec;
	unsigned long long st_ino;
} __attribute__((packed));
static_assert(sizeof(struct kernel_stat64) == 96);
static_assert(__builtin_offsetof(struct kernel_stat64, st_size) == 44);
static_assert(__builtin_offsetof(struct kernel_stat64, st_ino) == 88);

struct kernel_statfs {
	long f_type;
	long f_bsize;
	long f_blocks;
	long f_bfree;
	long f_bavail;
	long f_files;
	long f_ffree;
	struct {
		int val[2];
	} f_fsid;
	long f_namelen;
	long f_frsize;
	long f_spare[5];
};
static_assert(sizeof(struct kernel_statfs) == 64);

KAPI int vfs_stat(const char *name, struct kstat *stat);
KAPI int vfs_lstat(const char *name, struct kstat *stat);
KAPI int vfs_stat_fd(int dfd, const char *name, struct kstat *stat);
KAPI int vfs_lstat_fd(int dfd, const char *name, struct kstat *stat);
KAPI int vfs_fstat(unsigned int fd, struct kstat *stat);
