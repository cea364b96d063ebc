// Relay channels: per-CPU rings of fixed-size sub-buffers that kernel
// producers fill without locks and user space reads, maps, polls or
// splices through one file per buffer (normally in debugfs).
#pragma once
#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/kref.h>
#include <kavix/wait.h>
#include <kavix/timer.h>
#include <kavix/string.h>
#include <kavix/smp.h>
#include <asm/irqflags.h>

#define RELAYFS_CHANNEL_VERSION 7
#define RELAY_MAX_CPUS 32

struct dentry;
struct file;
struct page;
struct rchan;

struct rchan_buf {
	void *start;
	void *data; // the current sub-buffer
	size_t offset; // in it; subbuf_size + 1: the producer is stopped
	size_t subbufs_produced, subbufs_consumed; // only grow
	struct rchan *chan;
	wait_queue_head_t read_wait;
	// Readers are woken from a timer: a producer inside the scheduler
	// could not take the wait queue's lock.
	struct timer_list timer;
	struct dentry *dentry;
	struct kref kref;
	struct page **page_array;
	unsigned int page_count;
	unsigned int finalized;
	size_t *padding; // unused bytes at the end of each sub-buffer
	size_t prev_padding;
	size_t bytes_consumed; // in the sub-buffer being read
	unsigned int cpu;
};

struct rchan_callbacks {
	// Non-zero allows the switch to subbuf.
	int (*subbuf_start)(struct rchan_buf *buf, void *subbuf, void *prev_subbuf, size_t prev_padding);
	void (*buf_mapped)(struct rchan_buf *buf, struct file *filp);
	void (*buf_unmapped)(struct rchan_buf *buf, struct file *filp);
	struct dentry *(*create_buf_file)(const char *filename, struct dentry *parent, int mode, struct rchan_buf *buf,
					  int *is_global);
	int (*remove_buf_file)(struct dentry *dentry);
};

struct rchan {
	u32 version;
	size_t subbuf_size;
	size_t n_subbufs;
	size_t alloc_size;
	struct rchan_callbacks *cb;
	struct kref kref;
	void *private_data;
	size_t last_toobig; // the last record that fitted no sub-buffer
	struct rchan_buf *buf[RELAY_MAX_CPUS]; // a global channel's buffer in every slot
	int is_global;
	struct list_head list;
	struct dentry *parent;
	char base_filename[256];
};

KAPI struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size, size_t n_subbufs,
			      struct rchan_callbacks *cb, void *private_data);
KAPI void relay_close(struct rchan *chan);
KAPI void relay_flush(struct rchan *chan);
KAPI void relay_reset(struct rchan *chan);
KAPI size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length);
KAPI void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t subbufs_consumed);
KAPI int relay_buf_full(struct rchan_buf *buf);
KAPI const struct file_operations relay_file_operations;

// The producers' side: a record into this CPU's buffer, switching
// sub-buffers when it does not fit. relay_write keeps interrupts off
// around it; __relay_write leaves that to the caller.
static inline void __relay_write(struct rchan *chan, const void *data, size_t length)
{
	struct rchan_buf *buf = chan->buf[smp_processor_id()];
	if (unlikely(buf->offset + length > chan->subbuf_size))
		length = relay_switch_subbuf(buf, length);
	memcpy((char *)buf->data + buf->offset, data, length);
	buf->offset += length;
}

static inline void relay_write(struct rchan *chan, const void *data, size_t length)
{
	unsigned long flags;
	local_irq_save(flags);
	__relay_write(chan, data, length);
	local_irq_restore(flags);
}
