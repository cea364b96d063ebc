// Sequential files: an owner's four-callback iterator turned into read and
// lseek over any user buffer size, regrowing the buffer for long records.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/mutex.h>
#include <kavix/list.h>

// Declares the iterator table an owner fills in, the per-file state that buffers its output, and
// the calls that work on both. seq_open ties a table to an open file, and seq_read and seq_lseek
// then serve that file. The callbacks receive the seq_file, and the output helpers take the same
// pointer, so show can write its record through them. The single_ and _private variants have
// release calls of their own.
struct file;
struct inode;
struct dentry;
struct vfsmount;

struct seq_operations;

struct seq_file {
	char *buf;
	size_t size;
	size_t from;
	size_t count;
	loff_t index;
	u64 version;
	struct mutex lock;
	const struct seq_operations *op;
	// The trailing underscore keeps the name clear of the C++ keyword private.
	void *private_;
};

struct seq_operations {
	// The position is passed by pointer, so start and next can change the caller's copy.
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

// Differs from null and is no real object's address, so an iterator can return it for a step that
// has no element. Callbacks that may receive it must compare before dereferencing.
#define SEQ_START_TOKEN ((void *)1)

KAPI int seq_open(struct file *file, const struct seq_operations *op);
KAPI ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos);
KAPI loff_t seq_lseek(struct file *file, loff_t offset, int origin);
KAPI int seq_release(struct inode *inode, struct file *file);
KAPI int seq_escape(struct seq_file *m, const char *s, const char *esc);
KAPI int seq_putc(struct seq_file *m, char c);
KAPI int seq_puts(struct seq_file *m, const char *s);
// The attribute lets the compiler check the arguments from the third on against the format, which
// is the second.
KAPI int seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
KAPI int seq_path(struct seq_file *m, struct vfsmount *mnt, struct dentry *dentry, const char *esc);
KAPI int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
KAPI int single_release(struct inode *inode, struct file *file);
KAPI void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize);
KAPI int seq_open_private(struct file *f, const struct seq_operations *ops, int psize);
KAPI int seq_release_private(struct inode *inode, struct file *file);
KAPI struct list_head *seq_list_start(struct list_head *head, loff_t pos);
KAPI struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
// Takes the position by pointer, unlike the two start helpers, so it can move the position on.
KAPI struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
