// A process's file-system context: root, working directory, alternate root
// and umask. Shared by CLONE_FS, copied by fork otherwise.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <asm/atomic.h>

struct dentry;
struct vfsmount;
struct task_struct;
struct kmem_cache;

struct fs_struct {
	atomic_t count;
	rwlock_t lock;
	int umask;
	struct dentry *root, *pwd, *altroot;
	struct vfsmount *rootmnt, *pwdmnt, *altrootmnt;
};

KAPI struct fs_struct init_fs;
KAPI struct fs_struct *copy_fs_struct(struct fs_struct *old);
KAPI struct fs_struct *__copy_fs_struct(struct fs_struct *old);
KAPI int copy_fs(unsigned long clone_flags, struct task_struct *tsk);
KAPI void put_fs_struct(struct fs_struct *fs);
KAPI void __put_fs_struct(struct fs_struct *fs);
KAPI void exit_fs(struct task_struct *tsk);
KAPI void __exit_fs(struct task_struct *tsk);
KAPI struct kmem_cache *fs_cachep;
