// Asynchronous I/O: contexts with a completion ring mapped into the owner's
// address space, requests (kiocb) handed to a file's aio_read, aio_write or
// aio_fsync, and the synchronous kiocbs of the plain read and write paths.
#pragma once

#include <kavix/types.h>
#include <kavix/aio_abi.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/wait.h>
#include <kavix/mutex.h>
#include <kavix/uio.h>
#include <kavix/workqueue.h>
#include <asm/atomic.h>
#include <asm/thread_info.h>

struct file;
struct mm_struct;
struct page;
struct task_struct;
struct kioctx;

#define EIOCBQUEUED 529 // the operation completes later through aio_complete
#define EIOCBRETRY 530  // the operation must be retried when kicked

#define KIF_KICKED 1
#define KIF_CANCELLED 2


#define KIOCB_SYNC_KEY (~0U)
#define AIO_RING_PAGES 8


struct kiocb {
	struct list_head ki_run_list;
	unsigned long ki_flags;
	int ki_users;
	unsigned ki_key;
	struct file *ki_filp;
	struct kioctx *ki_ctx;
	int (*ki_cancel)(struct kiocb *, struct io_event *);
	ssize_t (*ki_retry)(struct kiocb *);
	void (*ki_dtor)(struct kiocb *);
	union {
		void *user;
		struct task_struct *tsk;
	} ki_obj;
	u64 ki_user_data;
	wait_queue_t ki_wait;
	loff_t ki_pos;
	void *private_;
	unsigned short ki_opcode;
	size_t ki_nbytes;
	char *ki_buf;
	size_t ki_left;
	struct iovec ki_inline_vec;
	struct iovec *ki_iovec;
	unsigned long ki_nr_segs;
	unsigned long ki_cur_seg;
	struct list_head ki_list;
	struct file *ki_eventfd;
};

// A kiocb on the caller's stack for a plain read or write: one user, the
// synchronous key, owned by the calling task; completion wakes it. Only
// the fields a synchronous request is read by are set (every read and
// write of a pipe or socket makes one, and clearing the whole record
// cost it a sixth of a pipe's round trip): the caller sets the position
// and lengths, and the lists, waits and ring fields serve queued requests
// alone.
static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	kiocb->ki_flags = 0;
	kiocb->ki_users = 1;
	kiocb->ki_key = KIOCB_SYNC_KEY;
	kiocb->ki_filp = filp;
	kiocb->ki_ctx = nullptr;
	kiocb->ki_cancel = nullptr;
	kiocb->ki_retry = nullptr;
	kiocb->ki_dtor = nullptr;
	kiocb->ki_obj.tsk = current_thread_info()->task;
	kiocb->ki_eventfd = nullptr;
}
static inline bool is_sync_kiocb(const struct kiocb *kiocb) { return kiocb->ki_key == KIOCB_SYNC_KEY; }

struct aio_ring_info {
	unsigned long mmap_base;
	unsigned long mmap_size;
	struct page **ring_pages;
	struct mutex ring_lock; // consumers: an event leaves the ring only once copied out
	long nr_pages;
	unsigned nr, tail;
	struct page *internal_pages[AIO_RING_PAGES];
};

struct kioctx {
	atomic_t users;
	int dead;
	struct mm_struct *mm;
	unsigned long user_id;
	struct list_head list; // in the address space's ioctx_list
	wait_queue_head_t wait;
	spinlock_t ctx_lock;
	int reqs_active;
	struct list_head active_reqs;
	struct list_head run_list;
	unsigned max_reqs;
	struct aio_ring_info ring_info;
	struct delayed_work wq; // runs the run list in the "aio" workqueue
};

KAPI unsigned long aio_nr;
KAPI unsigned long aio_max_nr;

KAPI int aio_complete(struct kiocb *iocb, long res, long res2);
KAPI int aio_put_req(struct kiocb *iocb);
KAPI void kick_iocb(struct kiocb *iocb);
KAPI ssize_t wait_on_sync_kiocb(struct kiocb *iocb);
KAPI void exit_aio(struct mm_struct *mm);
KAPI void wait_for_all_aios(struct kioctx *ctx);
KAPI void aio_kick_handler(struct work_struct *work);
// A kernel thread borrows a user address space, and gives it back.
KAPI void use_mm(struct mm_struct *mm);
KAPI void unuse_mm(struct mm_struct *mm);
KAPI int aio_setup(void);

// The page cache's read and write as asynchronous operations
// (mm/filemap.cpp, mm/filemap_write.cpp).
KAPI ssize_t generic_file_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
KAPI ssize_t generic_file_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
