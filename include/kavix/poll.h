// Readiness polling: the table through which a file's poll operation puts
// the caller on the file's wait queues, the wait record select and poll
// keep while they sleep, and the event bits user space sees.
#pragma once

#include <kavix/types.h>
#include <kavix/wait.h>
#include <kavix/compiler.h>

struct file;

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM 0x0100
#define POLLWRBAND 0x0200
#define POLLMSG 0x0400
#define POLLREMOVE 0x1000
#define POLLRDHUP 0x2000
// Never reported: in a wake-up's key, the queue is about to be freed, and a
// watcher that stays on it past the wake-up must take itself off now.
#define POLLFREE 0x4000

// What a file without a poll operation reports.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

struct pollfd {
	int fd;
	short events;
	short revents;
};
static_assert(sizeof(struct pollfd) == 8);

struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);

typedef struct poll_table_struct {
	poll_queue_proc qproc;
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	if (p && wait_address)
		p->qproc(filp, wait_address, p);
}

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc) { pt->qproc = qproc; }

struct poll_table_entry {
	struct file *filp;
	wait_queue_t wait;
	wait_queue_head_t *wait_address;
};

#define N_INLINE_POLL_ENTRIES 20

struct poll_table_page;

struct poll_wqueues {
	poll_table pt;
	struct poll_table_page *table;
	int error;
	int inline_index;
	struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

KAPI void poll_initwait(struct poll_wqueues *pwq);
KAPI void poll_freewait(struct poll_wqueues *pwq);

// Select's six bitmaps: requested in, out, ex, then the results.
typedef struct {
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
} fd_set_bits;

KAPI int do_select(int n, fd_set_bits *fds, s64 *timeout);
KAPI int core_sys_select(int n, void *inp, void *outp, void *exp, s64 *timeout);
KAPI int do_sys_poll(struct pollfd *ufds, unsigned int nfds, s64 *timeout);
