// The state of a pipe or FIFO: a ring of page buffers, its readers and
// writers, and the operations on one buffer that pipes and splice share.
#pragma once

#include <kavix/types.h>
#include <kavix/wait.h>
#include <kavix/compiler.h>

#define PIPE_BUFFERS 16
#define PIPE_BUF_FLAG_LRU 0x01
#define PIPE_BUF_FLAG_ATOMIC 0x02
#define PIPE_BUF_FLAG_GIFT 0x04

struct page;
struct inode;
struct file;
struct fasync_struct;
struct pipe_inode_info;

struct pipe_buf_operations;

struct pipe_buffer {
	struct page *page;
	unsigned int offset, len;
	const struct pipe_buf_operations *ops;
	unsigned int flags;
	// An anonymous buffer's: its page's own address when the page lies in
	// low memory, else 0 (what the plain read and write copy through).
	unsigned long private_;
};

struct pipe_buf_operations {
	int can_merge;
	void *(*map)(struct pipe_inode_info *, struct pipe_buffer *, int);
	void (*unmap)(struct pipe_inode_info *, struct pipe_buffer *, void *);
	int (*confirm)(struct pipe_inode_info *, struct pipe_buffer *);
	void (*release)(struct pipe_inode_info *, struct pipe_buffer *);
	int (*steal)(struct pipe_inode_info *, struct pipe_buffer *);
	void (*get)(struct pipe_inode_info *, struct pipe_buffer *);
};

struct pipe_inode_info {
	wait_queue_head_t wait;
	unsigned int nrbufs, curbuf;
	struct page *tmp_page;
	// tmp_page's own address when there is one in low memory, else null:
	// an address is a spare ready for the plain write's copy.
	char *tmp_addr;
	unsigned int readers;
	unsigned int writers;
	unsigned int waiting_writers;
	unsigned int r_counter;
	unsigned int w_counter;
	struct fasync_struct *fasync_readers;
	struct fasync_struct *fasync_writers;
	struct inode *inode;
	struct pipe_buffer bufs[PIPE_BUFFERS];
};

KAPI void pipe_wait(struct pipe_inode_info *pipe);
KAPI struct pipe_inode_info *alloc_pipe_info(struct inode *inode);
KAPI void free_pipe_info(struct inode *inode);
KAPI void __free_pipe_info(struct pipe_inode_info *pipe);
KAPI void *generic_pipe_buf_map(struct pipe_inode_info *, struct pipe_buffer *, int);
KAPI void generic_pipe_buf_unmap(struct pipe_inode_info *, struct pipe_buffer *, void *);
KAPI void generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *);
KAPI int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *);
KAPI int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *);
KAPI struct file *create_write_pipe(void);
KAPI void free_write_pipe(struct file *f);
KAPI struct file *create_read_pipe(struct file *wrf);
KAPI int do_pipe(int *fd);
KAPI int init_pipe_fs(void);
