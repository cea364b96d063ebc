// Moving data between files and pipes as page references: splice from a
// file's page cache into a pipe and from a pipe into a file, tee between
// pipes, vmsplice of user pages, and the direct splice sendfile uses.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct file;
struct page;
struct pipe_inode_info;
struct pipe_buffer;
struct pipe_buf_operations;

#define SPLICE_F_MOVE 0x01     // accepted, no effect
#define SPLICE_F_NONBLOCK 0x02
#define SPLICE_F_MORE 0x04     // more data follows (for socket sending)
#define SPLICE_F_GIFT 0x08     // user pages may be stolen by the reader

struct splice_desc {
	unsigned int len;       // bytes for the current buffer
	unsigned int total_len; // bytes still wanted
	unsigned int flags;
	union {
		void *userptr;
		struct file *file;
		void *data;
	} u;
	loff_t pos;
};

struct partial_page {
	unsigned int offset;
	unsigned int len;
	unsigned long private_;
};
static_assert(sizeof(struct partial_page) == 12);

struct splice_pipe_desc {
	struct page **pages;
	struct partial_page *partial;
	int nr_pages;
	unsigned int flags;
	const struct pipe_buf_operations *ops;
};

typedef int(splice_actor)(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *);
typedef int(splice_direct_actor)(struct pipe_inode_info *, struct splice_desc *);

KAPI ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
KAPI ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			      unsigned int flags, splice_actor *actor);
KAPI ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor);
KAPI int pipe_to_file(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
KAPI int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
KAPI int pipe_to_user(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);
KAPI ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				      unsigned int flags);
KAPI ssize_t generic_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				       unsigned int flags);
KAPI ssize_t generic_file_splice_write_nolock(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
					      size_t len, unsigned int flags);
KAPI ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				     unsigned int flags);
KAPI long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags);
KAPI long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags);
KAPI ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor);
KAPI long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, size_t len, unsigned int flags);
