// The proc file system: a tree of entries that subsystems register, turned
// into inodes on lookup. Each environment sees its own local tree merged
// with the global tree that all environments share.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/list.h>
#include <asm/atomic.h>
#include <asm/page.h>
#include <kavix/fs.h>

struct completion;
struct module;
struct task_struct;
struct pid;
struct pid_namespace;
struct vfsmount;
struct mm_struct;
struct inode;

typedef int(read_proc_t)(char *page, char **start, long off, int count, int *eof, void *data);
typedef int(write_proc_t)(struct file *file, const char *buffer, unsigned long count, void *data);
typedef int(get_info_t)(char *page, char **start, long off, int count);

struct proc_dir_entry {
	unsigned int low_ino;
	unsigned short namelen;
	const char *name;
	umode_t mode;
	unsigned short nlink;
	uid_t uid;
	gid_t gid;
	loff_t size;
	const struct inode_operations *proc_iops;
	// Null also while the entry is being removed: no new file operation
	// enters it then.
	const struct file_operations *proc_fops;
	get_info_t *get_info;
	struct module *owner;
	struct proc_dir_entry *next, *parent, *subdir;
	void *data;
	read_proc_t *read_proc;
	write_proc_t *write_proc;
	atomic_t count;
	int pde_users; // file operations running inside proc_fops
	spinlock_t pde_unload_lock;
	struct completion *pde_unload_completion;
	struct proc_dir_entry *(*shadow_proc)(struct task_struct *task, struct proc_dir_entry *pde);
};

// Per-process callbacks of the process directories.
union proc_op {
	int (*proc_get_link)(struct inode *, struct dentry **, struct vfsmount **);
	int (*proc_read)(struct task_struct *task, char *page);
	int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
};

struct proc_inode {
	struct pid *pid;
	int fd;
	union proc_op op;
	struct proc_dir_entry *pde;
	struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
	return container_of(const_cast<struct inode *>(inode), struct proc_inode, vfs_inode);
}
static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }
// The global entry lives in the pipe slot, which proc inodes never use.
static inline struct proc_dir_entry *&GPDE(struct inode *inode)
{
	return *reinterpret_cast<struct proc_dir_entry **>(&inode->i_pipe);
}

#define PROC_SUPER_MAGIC 0x9fa0
#define PROC_ROOT_INO 1
#define PROC_BLOCK_SIZE (PAGE_SIZE - 1024)
#define FIRST_PROCESS_ENTRY 256
#define PROC_DYNAMIC_FIRST 0xF0000000U

KAPI struct proc_dir_entry proc_root;
// /proc/kmsg: the caller environment's kernel log.
KAPI const struct file_operations proc_kmsg_operations;
KAPI struct proc_dir_entry ve0_proc_root;
KAPI struct proc_dir_entry *proc_root_fs, *proc_root_driver, *proc_bus;
KAPI spinlock_t proc_subdir_lock;
KAPI struct file_system_type proc_fs_type;
KAPI const struct inode_operations proc_dir_inode_operations;
KAPI const struct file_operations proc_dir_operations;
KAPI const struct dentry_operations proc_dentry_operations;
KAPI const struct super_operations proc_sops;

// The entry tree.
KAPI struct proc_dir_entry *create_proc_entry(const char *name, umode_t mode, struct proc_dir_entry *parent);
KAPI struct proc_dir_entry *create_proc_glob_entry(const char *name, umode_t mode, struct proc_dir_entry *parent);
KAPI struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
KAPI struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
KAPI struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);
KAPI void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
KAPI void remove_proc_glob_entry(const char *name, struct proc_dir_entry *parent);
KAPI void remove_proc_loc_entry(const char *name, struct proc_dir_entry *parent);
// The directory of path below root, referenced, and the last component in
// residual; a parent given in *ret is taken as it is.
KAPI int __xlate_proc_name(struct proc_dir_entry *root, const char *name, struct proc_dir_entry **ret,
			   const char **residual);
KAPI int proc_match(int len, const char *name, struct proc_dir_entry *de);
KAPI struct proc_dir_entry *de_get(struct proc_dir_entry *de);
KAPI void de_put(struct proc_dir_entry *de);
KAPI struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd);
KAPI int proc_readdir(struct file *filp, void *dirent, filldir_t filldir);
KAPI void pde_users_dec(struct proc_dir_entry *pde);
// Moves the named top-level entries of the host's local tree to the global
// tree; the container layer calls it once at start-up.
KAPI void proc_move_to_global(const char *const *names, int n);

// /proc/tty: made at start-up; a terminal driver with a report of its own
// gets (and at its end loses) a file in tty/driver.
struct tty_driver;
KAPI void proc_tty_init(void);
KAPI void proc_tty_register_driver(struct tty_driver *driver);
KAPI void proc_tty_unregister_driver(struct tty_driver *driver);

static inline struct proc_dir_entry *create_proc_read_entry(const char *name, umode_t mode,
							  struct proc_dir_entry *base, read_proc_t *read_proc,
							  void *data)
{
	struct proc_dir_entry *res = create_proc_entry(name, mode, base);
	if (res) {
		res->read_proc = read_proc;
		res->data = data;
	}
	return res;
}

static inline struct proc_dir_entry *create_proc_info_entry(const char *name, umode_t mode,
							  struct proc_dir_entry *base, get_info_t *get_info)
{
	struct proc_dir_entry *res = create_proc_entry(name, mode, base);
	if (res)
		res->get_info = get_info;
	return res;
}

// Inodes and the file system.
KAPI struct inode *proc_get_inode(struct super_block *sb, unsigned int ino, struct proc_dir_entry *de);
KAPI int proc_fill_super(struct super_block *s);
KAPI void proc_init_inodecache(void);
KAPI int pid_ns_prepare_proc(struct pid_namespace *ns);
KAPI void pid_ns_release_proc(struct pid_namespace *ns);

// The top-level files, and the process directories of the root.
KAPI void proc_net_init(void);
KAPI void proc_misc_init(void);
KAPI struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd);
KAPI int proc_pid_readdir(struct file *filp, void *dirent, filldir_t filldir);
KAPI int proc_nr_processes(void);
KAPI void proc_flush_task(struct task_struct *task);

// /proc/kcore: the regions of kernel memory the memory set-up registers.
struct kcore_list {
	struct kcore_list *next;
	unsigned long addr;
	size_t size;
};
KAPI void kclist_add(struct kcore_list *new_region, void *addr, size_t size);
KAPI const struct file_operations proc_kcore_operations;
KAPI struct proc_dir_entry *proc_root_kcore;

// /proc/vmcore: the crashed kernel's memory, in a kernel started after a crash.
KAPI const struct file_operations proc_vmcore_operations;
KAPI struct proc_dir_entry *proc_vmcore;

// Numbers written to a control file: 12 characters and a zero.
#define PROC_NUMBUF 13

// The text files of a process directory.
KAPI int proc_pid_status(struct task_struct *task, char *buffer);
KAPI int proc_tid_stat(struct task_struct *task, char *buffer);
KAPI int proc_tgid_stat(struct task_struct *task, char *buffer);
KAPI int proc_pid_statm(struct task_struct *task, char *buffer);
// Pieces of those texts: each writer returns the end of what it wrote.
KAPI char *task_mem(struct mm_struct *mm, char *buffer);
KAPI char *task_sig(struct task_struct *task, char *buffer);
KAPI unsigned long task_vsize(struct mm_struct *mm);
// Total pages; shared, text, data and resident pages through the pointers.
KAPI int task_statm(struct mm_struct *mm, int *shared, int *text, int *data, int *resident);
struct vmalloc_info {
	unsigned long used;
	unsigned long largest_chunk;
};
KAPI void get_vmalloc_info(struct vmalloc_info *vmi);
KAPI const struct file_operations proc_maps_operations;
KAPI int maps_protect;
KAPI const struct file_operations proc_smaps_operations;
KAPI struct task_struct *get_proc_task(struct inode *inode);
KAPI int proc_pid_auxv(struct task_struct *task, char *buffer);
KAPI int proc_pid_wchan(struct task_struct *task, char *buffer);
KAPI const struct file_operations proc_coredump_filter_operations;
KAPI const struct file_operations proc_clear_refs_operations;
KAPI int proc_pid_io_accounting(struct task_struct *task, char *buffer);
KAPI const struct file_operations proc_mem_operations;
KAPI void clear_refs_smap(struct mm_struct *mm);
