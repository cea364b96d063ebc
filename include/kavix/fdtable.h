// The open-file table of a process and its descriptor table: shared by
// CLONE_FILES, copied by fork otherwise, closed with the last reference.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/rcupdate.h>
#include <asm/atomic.h>

struct file;
struct task_struct;
struct kmem_cache;
struct work_struct;

#define NR_OPEN_DEFAULT 32 // slots of the embedded table: one bitmap word

struct fdtable {
	unsigned int max_fds;
	struct file **fd; // slot array
	unsigned long *close_on_exec;
	unsigned long *open_fds;
	struct rcu_head rcu;
	struct fdtable *next; // free-list link
};

struct files_struct {
	atomic_t count;
	struct fdtable *fdt; // the current table: fdtab until it grows
	struct fdtable fdtab;
	spinlock_t file_lock;
	int next_fd __guarded_by(file_lock); // where the search for a free descriptor starts
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	struct file *fd_array[NR_OPEN_DEFAULT];
};

#define files_fdtable(files) ((files)->fdt)

KAPI struct files_struct init_files;
KAPI struct kmem_cache *files_cachep;
KAPI void init_files_struct(struct files_struct *f);
KAPI struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
KAPI int copy_files(unsigned long clone_flags, struct task_struct *tsk);
KAPI int unshare_files(void);
KAPI struct files_struct *get_files_struct(struct task_struct *task);
KAPI void put_files_struct(struct files_struct *files);
KAPI void reset_files_struct(struct task_struct *tsk, struct files_struct *files);
KAPI void exit_files(struct task_struct *tsk);
KAPI void __exit_files(struct task_struct *tsk);
// The file layer's side: growing a table, taking and closing a file.
// With file_lock held, which is dropped and retaken while a table is
// allocated: 0 when nr fits, 1 when the table grew, or an error.
KAPI int expand_files(struct files_struct *files, int nr) __requires(files->file_lock);
KAPI void free_fdtable_rcu(struct rcu_head *rcu);
KAPI int filp_close(struct file *filp, struct files_struct *id);
// fcheck_files' body, inline for the system calls that look a descriptor
// up on every call; the caller holds the RCU read side or owns the table.
static __always_inline struct file *__fcheck_files(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = rcu_dereference(files->fdt);
	return fd < fdt->max_fds ? rcu_dereference(fdt->fd[fd]) : nullptr;
}
KAPI struct file *fcheck_files(struct files_struct *files, unsigned int fd);
#define fcheck(fd) fcheck_files(current->files, (fd))
KAPI void free_fdtable_work(struct work_struct *work);
KAPI void fdtable_defer_init(void);
