// Path lookup: the walk's state, its flags, and the lookup and permission
// entry points that every system call taking a path goes through.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/dcache.h>

struct vfsmount;
struct file;
struct inode;

#define MAX_NESTED_LINKS 8
#define MAX_TOTAL_LINKS 40

struct open_intent {
	int flags;
	int create_mode;
	struct file *file;
};

enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };

struct nameidata {
	struct dentry *dentry;
	struct vfsmount *mnt;
	struct qstr last;
	unsigned int flags;
	int last_type;
	unsigned depth;
	char *saved_names[MAX_NESTED_LINKS + 1];
	union {
		struct open_intent open;
	} intent;
};

#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
#define LOOKUP_CONTINUE 0x0004
#define LOOKUP_PARENT 0x0010
#define LOOKUP_NOALT 0x0020
#define LOOKUP_REVAL 0x0040
#define LOOKUP_OPEN 0x0100
#define LOOKUP_CREATE 0x0200
#define LOOKUP_ACCESS 0x0400
#define LOOKUP_CHDIR 0x0800
#define LOOKUP_NOAREACHECK 0x1000
#define LOOKUP_STRICT 0x2000

static inline void nd_set_link(struct nameidata *nd, char *path) { nd->saved_names[nd->depth] = path; }
static inline char *nd_get_link(struct nameidata *nd) { return nd->saved_names[nd->depth]; }

// Names from user space, in "names_cache" buffers.
KAPI char *getname(const char *filename);
KAPI void putname(const char *name);

KAPI int path_lookup(const char *name, unsigned int flags, struct nameidata *nd);
KAPI int do_path_lookup(int dfd, const char *name, unsigned int flags, struct nameidata *nd);
KAPI int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
			 struct nameidata *nd);
KAPI int __user_walk_fd(int dfd, const char *name, unsigned flags, struct nameidata *nd);
KAPI int __user_walk(const char *name, unsigned flags, struct nameidata *nd);
#define user_path_walk(name, nd) __user_walk_fd(AT_FDCWD, name, LOOKUP_FOLLOW, nd)
#define user_path_walk_link(name, nd) __user_walk_fd(AT_FDCWD, name, 0, nd)
KAPI int path_lookup_open(int dfd, const char *name, unsigned int lookup_flags, struct nameidata *nd,
			  int open_flags);
KAPI int path_lookup_create(int dfd, const char *name, unsigned int lookup_flags, struct nameidata *nd,
			    int open_flags, int create_mode);
KAPI int __user_path_lookup_open(const char *name, unsigned lookup_flags, struct nameidata *nd, int open_flags);
KAPI int path_walk(const char *name, struct nameidata *nd);
KAPI int link_path_walk(const char *name, struct nameidata *nd);
KAPI void path_release(struct nameidata *nd);
KAPI void path_release_on_umount(struct nameidata *nd);
KAPI void release_open_intent(struct nameidata *nd);
KAPI void set_fs_altroot(void);

KAPI struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
KAPI struct dentry *lookup_one_noperm(const char *name, struct dentry *base);
KAPI struct dentry *lookup_hash(struct nameidata *nd);
KAPI struct dentry *__lookup_hash(struct qstr *name, struct dentry *base, struct nameidata *nd);
KAPI struct dentry *lookup_create(struct nameidata *nd, int is_dir);

KAPI int permission(struct inode *inode, int mask, struct nameidata *nd);
// Walks a link body for a file system's follow_link.
KAPI int vfs_follow_link(struct nameidata *nd, const char *link);
KAPI int generic_permission(struct inode *inode, int mask, int (*check_acl)(struct inode *inode, int mask));
KAPI int vfs_permission(struct nameidata *nd, int mask);
KAPI int file_permission(struct file *file, int mask);

KAPI int open_namei(int dfd, const char *pathname, int flag, int mode, struct nameidata *nd);
KAPI int may_open(struct nameidata *nd, int acc_mode, int flag);
KAPI int follow_down(struct vfsmount **mnt, struct dentry **dentry);
KAPI int follow_up(struct vfsmount **mnt, struct dentry **dentry);
KAPI struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
KAPI void unlock_rename(struct dentry *p1, struct dentry *p2);
