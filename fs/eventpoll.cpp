// epoll: an instance keeps its watched items in a tree keyed by (file,
// descriptor) and a ready list that the watched files' wait-queue callbacks
// fill. Delivery runs under the instance mutex without the ready-list lock:
// wake-ups that arrive meanwhile are chained on the overflow list and joined
// to the ready list afterwards. Level-triggered items go back on the ready
// list after each report; edge-triggered ones wait for the next wake-up; a
// one-shot item is disabled until modified.
//
// Lock order: epmutex, then an instance's mtx, then its lock (interrupts
// off). A file's f_ep_lock is taken alone. The callback runs under the
// watched wait queue's lock and takes only the instance lock.
#include <kavix/eventpoll.h>
#include <kavix/anon_inodes.h>
#include <kavix/fs.h>
#include <kavix/poll.h>
#include <kavix/rbtree.h>
#include <kavix/sched.h>
#include <kavix/timer.h>
#include <kavix/signal.h>
#include <kavix/slab.h>
#include <kavix/mutex.h>
#include <kavix/wait.h>
#include <kavix/rcupdate.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <kavix/jiffies.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>
#include <asm/atomic.h>

#define EP_PRIVATE_BITS (EPOLLONESHOT | EPOLLET)
// The largest count whose records fit in 2^31 - 1 bytes.
#define EP_MAX_EVENTS (0x7fffffff / (int)sizeof(struct epoll_event))
static_assert(EP_MAX_EVENTS == 178956970);
// Time-outs from here on (or negative) mean no limit.
#define EP_MAX_MSTIMEO ((0x7fffffffL - 999) / HZ)
static_assert(EP_MAX_MSTIMEO == 2147482);
// Wake-ups of epoll poll queues one task may have nested inside each other.
#define EP_MAX_POLLWAKE_NESTS 4

struct epitem;
// "No delivery in progress" in ovflist, "not chained" in an item's next.
#define EP_UNACTIVE_PTR ((struct epitem *)-1L)

struct eventpoll {
	spinlock_t lock; // rdllist and ovflist
	struct mutex mtx;
	wait_queue_head_t wq;
	wait_queue_head_t poll_wait;
	struct list_head rdllist;
	struct rb_root rbr;
	struct epitem *ovflist;
};

struct epoll_filefd {
	struct file *file;
	int fd;
};

struct epitem {
	struct rb_node rbn;
	struct list_head rdllink; // self-linked when not ready
	struct epitem *next;
	struct epoll_filefd ffd;
	int nwait; // -1 after a hook could not be allocated
	struct list_head pwqlist;
	struct eventpoll *ep;
	struct list_head fllink; // under the watched file's f_ep_lock
	struct epoll_event event;
};

struct eppoll_entry {
	struct list_head llink;
	struct epitem *base;
	wait_queue_t wait;
	wait_queue_head_t *whead;
};
static_assert(sizeof(struct eppoll_entry) == 36);

struct ep_pqueue {
	poll_table pt;
	struct epitem *epi;
};

// Wake-ups of epoll poll queues in progress: a cycle of instances watching
// each other, or too deep a nesting, stops here instead of recursing.
struct wake_task_node {
	struct list_head llink;
	struct task_struct *task;
	wait_queue_head_t *wq;
};
struct poll_safewake {
	struct list_head wake_task_list;
	spinlock_t lock;
};

static struct mutex epmutex;
static struct poll_safewake psw;
static struct kmem_cache *epi_cache;
static struct kmem_cache *pwq_cache;

static bool ep_is_linked(struct list_head *p) { return !list_empty(p); }

static void ep_poll_safewake(struct poll_safewake *s, wait_queue_head_t *wq)
{
	int wake_nests = 0;
	struct wake_task_node tnode;
	{
		SpinIrqSaveGuard g(&s->lock);
		for (struct wake_task_node *t : list_range<struct wake_task_node, &wake_task_node::llink>(&s->wake_task_list))
			if (t->wq == wq || (t->task == current && ++wake_nests > EP_MAX_POLLWAKE_NESTS))
				return;
		tnode.task = current;
		tnode.wq = wq;
		list_add(&tnode.llink, &s->wake_task_list);
	}
	__wake_up(wq, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE, 1, nullptr);
	SpinIrqSaveGuard g(&s->lock);
	list_del(&tnode.llink);
}

// Queues a ready item and wakes one epoll_wait caller; true when pollers of
// the instance must be woken too.
static bool ep_make_ready(struct eventpoll *ep, struct epitem *epi) __requires(ep->lock)
{
	if (!ep_is_linked(&epi->rdllink))
		list_add_tail(&epi->rdllink, &ep->rdllist);
	if (waitqueue_active(&ep->wq))
		__wake_up_locked(&ep->wq, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE);
	return waitqueue_active(&ep->poll_wait);
}

// The watched file became ready: queue the item (or chain it while a
// delivery runs); true when pollers of the instance must be woken.
static bool ep_item_woken(struct eventpoll *ep, struct epitem *epi)
{
	SpinIrqSaveGuard g(&ep->lock);
	// A disabled one-shot item.
	if (!(epi->event.events & ~EP_PRIVATE_BITS))
		return false;
	if (ep->ovflist != EP_UNACTIVE_PTR) {
		// A delivery is running: it joins these to the ready list.
		if (epi->next == EP_UNACTIVE_PTR) {
			epi->next = ep->ovflist;
			ep->ovflist = epi;
		}
		return false;
	}
	if (ep_is_linked(&epi->rdllink))
		return false;
	return ep_make_ready(ep, epi);
}

static int ep_poll_callback(wait_queue_t *wait, unsigned, int, void *key)
{
	struct eppoll_entry *pwq = container_of(wait, struct eppoll_entry, wait);
	struct epitem *epi = pwq->base;
	struct eventpoll *ep = epi->ep;
	if (ep_item_woken(ep, epi))
		ep_poll_safewake(&psw, &ep->poll_wait);
	if ((unsigned long)key & POLLFREE) {
		// The queue goes once this wake-up, which holds its lock, is
		// over: off it now. The cleared head lets an unhook skip it and
		// free the hook and the item, so nothing of them is touched
		// after it.
		list_del_init(&wait->task_list);
		rcu_assign_pointer(pwq->whead, nullptr);
	}
	return 1;
}

static void ep_ptable_queue_proc(struct file *, wait_queue_head_t *whead, poll_table *pt)
{
	struct epitem *epi = container_of(pt, struct ep_pqueue, pt)->epi;
	struct eppoll_entry *pwq;
	if (epi->nwait >= 0 && (pwq = (struct eppoll_entry *)kmem_cache_alloc(pwq_cache, GFP_KERNEL))) {
		init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
		pwq->whead = whead;
		pwq->base = epi;
		add_wait_queue(whead, &pwq->wait);
		list_add_tail(&pwq->llink, &epi->pwqlist);
		epi->nwait++;
	} else {
		epi->nwait = -1;
	}
}

// Only the first caller does the work; once the hooks are off their
// queues the callback can no longer run for this item. A hook whose queue
// was freed has no queue left (POLLFREE); one whose queue is being freed
// now waits on that queue's lock for the wake-up that unhooks it. Such a
// queue's memory stays a queue meanwhile: it lives in a cache destroyed by
// RCU, whose grace period cannot end inside this sleepless stretch.
static void ep_unregister_pollwait(struct epitem *epi)
{
	int nwait = xchg(&epi->nwait, 0);
	if (!nwait)
		return;
	while (!list_empty(&epi->pwqlist)) {
		struct eppoll_entry *pwq = list_entry(epi->pwqlist.next, struct eppoll_entry, llink);
		list_del_init(&pwq->llink);
		rcu_read_lock();
		if (wait_queue_head_t *whead = rcu_dereference(pwq->whead))
			remove_wait_queue(whead, &pwq->wait);
		rcu_read_unlock();
		kmem_cache_free(pwq_cache, pwq);
	}
}

static int ep_cmp_ffd(const struct epoll_filefd *a, const struct epoll_filefd *b)
{
	if (a->file != b->file)
		return a->file > b->file ? 1 : -1;
	return a->fd - b->fd;
}

static struct epitem *ep_find(struct eventpoll *ep, struct file *file, int fd)
{
	struct epoll_filefd ffd = {file, fd};
	for (struct rb_node *rbp = ep->rbr.rb_node; rbp;) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);
		if (kcmp > 0)
			rbp = rbp->rb_right;
		else if (kcmp < 0)
			rbp = rbp->rb_left;
		else
			return epi;
	}
	return nullptr;
}

static void ep_rbtree_insert(struct eventpoll *ep, struct epitem *epi)
{
	struct rb_node **p = &ep->rbr.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct epitem *epic = rb_entry(parent, struct epitem, rbn);
		p = ep_cmp_ffd(&epi->ffd, &epic->ffd) > 0 ? &parent->rb_right : &parent->rb_left;
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color(&epi->rbn, &ep->rbr);
}

static int ep_remove(struct eventpoll *ep, struct epitem *epi)
{
	struct file *file = epi->ffd.file;
	ep_unregister_pollwait(epi);
	spin_lock(&file->f_ep_lock);
	if (ep_is_linked(&epi->fllink))
		list_del_init(&epi->fllink);
	spin_unlock(&file->f_ep_lock);
	rb_erase(&epi->rbn, &ep->rbr);
	{
		SpinIrqSaveGuard g(&ep->lock);
		if (ep_is_linked(&epi->rdllink))
			list_del_init(&epi->rdllink);
	}
	kmem_cache_free(epi_cache, epi);
	return 0;
}

static int ep_insert(struct eventpoll *ep, struct epoll_event *event, struct file *tfile, int fd)
{
	struct epitem *epi = (struct epitem *)kmem_cache_alloc(epi_cache, GFP_KERNEL);
	if (!epi)
		return -ENOMEM;
	RB_CLEAR_NODE(&epi->rbn);
	INIT_LIST_HEAD(&epi->rdllink);
	INIT_LIST_HEAD(&epi->fllink);
	INIT_LIST_HEAD(&epi->pwqlist);
	epi->ep = ep;
	epi->ffd = {tfile, fd};
	epi->event = *event;
	epi->nwait = 0;
	epi->next = EP_UNACTIVE_PTR;

	struct ep_pqueue epq;
	epq.epi = epi;
	init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
	unsigned int revents = tfile->f_op->poll(tfile, &epq.pt);
	if (epi->nwait < 0) {
		ep_unregister_pollwait(epi);
		{
			SpinIrqSaveGuard g(&ep->lock);
			if (ep_is_linked(&epi->rdllink))
				list_del_init(&epi->rdllink);
		}
		kmem_cache_free(epi_cache, epi);
		return -ENOMEM;
	}
	spin_lock(&tfile->f_ep_lock);
	list_add_tail(&epi->fllink, &tfile->f_ep_links);
	spin_unlock(&tfile->f_ep_lock);
	ep_rbtree_insert(ep, epi);

	bool pwake = false;
	{
		SpinIrqSaveGuard g(&ep->lock);
		if ((revents & event->events) && !ep_is_linked(&epi->rdllink))
			pwake = ep_make_ready(ep, epi);
	}
	if (pwake)
		ep_poll_safewake(&psw, &ep->poll_wait);
	return 0;
}

static int ep_modify(struct eventpoll *ep, struct epitem *epi, struct epoll_event *event)
{
	// The new mask first, so that a wake-up racing with the poll below
	// already sees it.
	epi->event.events = event->events;
	unsigned int revents = epi->ffd.file->f_op->poll(epi->ffd.file, nullptr);
	bool pwake = false;
	{
		SpinIrqSaveGuard g(&ep->lock);
		epi->event.data = event->data;
		if ((revents & event->events) && !ep_is_linked(&epi->rdllink))
			pwake = ep_make_ready(ep, epi);
	}
	if (pwake)
		ep_poll_safewake(&psw, &ep->poll_wait);
	return 0;
}

static int ep_send_events(struct eventpoll *ep, struct epoll_event *events, int maxevents)
{
	LIST_HEAD(txlist);
	mutex_lock(&ep->mtx);
	{
		SpinIrqSaveGuard g(&ep->lock);
		list_splice(&ep->rdllist, &txlist);
		INIT_LIST_HEAD(&ep->rdllist);
		ep->ovflist = nullptr;
	}

	int eventcnt = 0, error = 0;
	while (!list_empty(&txlist) && eventcnt < maxevents) {
		struct epitem *epi = list_entry(txlist.next, struct epitem, rdllink);
		list_del_init(&epi->rdllink);
		unsigned int revents = epi->ffd.file->f_op->poll(epi->ffd.file, nullptr) & epi->event.events;
		if (!revents)
			continue;
		struct epoll_event ev = {revents, epi->event.data};
		if (copy_to_user(&events[eventcnt], &ev, sizeof(ev))) {
			// Still ready: it goes back with the rest, not lost.
			list_add(&epi->rdllink, &txlist);
			if (!eventcnt)
				error = -EFAULT;
			break;
		}
		if (epi->event.events & EPOLLONESHOT)
			epi->event.events &= EP_PRIVATE_BITS;
		eventcnt++;
		if (!(epi->event.events & EPOLLET)) {
			SpinIrqSaveGuard g(&ep->lock);
			list_add_tail(&epi->rdllink, &ep->rdllist);
		}
	}

	bool pwake = false;
	{
		SpinIrqSaveGuard g(&ep->lock);
		struct epitem *nepi;
		for (struct epitem *epi = ep->ovflist; epi != nullptr; epi = nepi) {
			nepi = epi->next;
			epi->next = EP_UNACTIVE_PTR;
			if (!ep_is_linked(&epi->rdllink))
				list_add_tail(&epi->rdllink, &ep->rdllist);
		}
		ep->ovflist = EP_UNACTIVE_PTR;
		list_splice(&txlist, &ep->rdllist);
		if (!list_empty(&ep->rdllist)) {
			if (waitqueue_active(&ep->wq))
				__wake_up_locked(&ep->wq, TASK_UNINTERRUPTIBLE | TASK_INTERRUPTIBLE);
			pwake = waitqueue_active(&ep->poll_wait);
		}
	}
	mutex_unlock(&ep->mtx);
	if (pwake)
		ep_poll_safewake(&psw, &ep->poll_wait);
	return eventcnt ? eventcnt : error;
}

static int ep_poll(struct eventpoll *ep, struct epoll_event *events, int maxevents, long timeout)
{
	long jtimeout =
		(timeout < 0 || timeout >= EP_MAX_MSTIMEO) ? MAX_SCHEDULE_TIMEOUT : wait_ticks((timeout * HZ + 999) / 1000);
	for (;;) {
		int res = 0;
		bool eavail;
		unsigned long flags;
		spin_lock_irqsave(&ep->lock, flags);
		if (list_empty(&ep->rdllist)) {
			// Exclusive: each ready event wakes one caller.
			wait_queue_t wait;
			init_waitqueue_entry(&wait, current);
			wait.flags |= WQ_FLAG_EXCLUSIVE;
			__add_wait_queue_tail(&ep->wq, &wait);
			for (;;) {
				set_current_state(TASK_INTERRUPTIBLE);
				if (!list_empty(&ep->rdllist) || !jtimeout)
					break;
				if (signal_pending(current)) {
					res = -EINTR;
					break;
				}
				spin_unlock_irqrestore(&ep->lock, flags);
				jtimeout = schedule_timeout(jtimeout);
				spin_lock_irqsave(&ep->lock, flags);
			}
			__remove_wait_queue(&ep->wq, &wait);
			__set_current_state(TASK_RUNNING);
		}
		eavail = !list_empty(&ep->rdllist);
		spin_unlock_irqrestore(&ep->lock, flags);
		if (res || !eavail)
			return res;
		res = ep_send_events(ep, events, maxevents);
		// Every ready item turned out not ready any more: wait again.
		if (res || !jtimeout)
			return res;
	}
}

static unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait)
{
	struct eventpoll *ep = (struct eventpoll *)file->private_data;
	poll_wait(file, &ep->poll_wait, wait);
	SpinIrqSaveGuard g(&ep->lock);
	return list_empty(&ep->rdllist) ? 0 : POLLIN | POLLRDNORM;
}

static void ep_free(struct eventpoll *ep)
{
	if (waitqueue_active(&ep->poll_wait))
		ep_poll_safewake(&psw, &ep->poll_wait);
	// Under epmutex so that a watched file's release cannot pick an item
	// of this instance meanwhile.
	mutex_lock(&epmutex);
	for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp))
		ep_unregister_pollwait(rb_entry(rbp, struct epitem, rbn));
	while (struct rb_node *rbp = rb_first(&ep->rbr))
		ep_remove(ep, rb_entry(rbp, struct epitem, rbn));
	mutex_unlock(&epmutex);
	kfree(ep);
}

static int ep_eventpoll_release(struct inode *, struct file *file)
{
	if (file->private_data)
		ep_free((struct eventpoll *)file->private_data);
	return 0;
}

static const struct file_operations eventpoll_fops = {
	.poll = ep_eventpoll_poll,
	.release = ep_eventpoll_release,
};

static bool is_file_epoll(struct file *f) { return f->f_op == &eventpoll_fops; }

KAPI void eventpoll_release_file(struct file *file)
{
	struct list_head *lsthead = &file->f_ep_links;
	mutex_lock(&epmutex);
	while (!list_empty(lsthead)) {
		struct epitem *epi = list_first_entry(lsthead, struct epitem, fllink);
		struct eventpoll *ep = epi->ep;
		list_del_init(&epi->fllink);
		mutex_lock(&ep->mtx);
		ep_remove(ep, epi);
		mutex_unlock(&ep->mtx);
	}
	mutex_unlock(&epmutex);
}

KAPI long sys_epoll_create(int size)
{
	if (size <= 0)
		return -EINVAL;
	struct eventpoll *ep = (struct eventpoll *)kzalloc(sizeof(*ep), GFP_KERNEL);
	if (!ep)
		return -ENOMEM;
	spin_lock_init(&ep->lock);
	mutex_init(&ep->mtx);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr = RB_ROOT;
	ep->ovflist = EP_UNACTIVE_PTR;
	int fd;
	int error = anon_inode_getfd(&fd, nullptr, nullptr, "[eventpoll]", &eventpoll_fops, ep);
	if (error) {
		kfree(ep);
		return error;
	}
	return fd;
}

KAPI long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event)
{
	struct epoll_event epds;
	if (op != EPOLL_CTL_DEL && copy_from_user(&epds, event, sizeof(epds)))
		return -EFAULT;
	struct file *file = fget((unsigned)epfd);
	if (!file)
		return -EBADF;
	int error = -EBADF;
	struct file *tfile = fget((unsigned)fd);
	if (!tfile)
		goto error_fput;
	error = -EPERM;
	if (!tfile->f_op || !tfile->f_op->poll)
		goto error_tgt_fput;
	error = -EINVAL;
	if (file == tfile || !is_file_epoll(file))
		goto error_tgt_fput;
	{
		struct eventpoll *ep = (struct eventpoll *)file->private_data;
		mutex_lock(&ep->mtx);
		struct epitem *epi = ep_find(ep, tfile, fd);
		switch (op) {
		case EPOLL_CTL_ADD:
			epds.events |= POLLERR | POLLHUP;
			error = epi ? -EEXIST : ep_insert(ep, &epds, tfile, fd);
			break;
		case EPOLL_CTL_DEL:
			error = epi ? ep_remove(ep, epi) : -ENOENT;
			break;
		case EPOLL_CTL_MOD:
			epds.events |= POLLERR | POLLHUP;
			error = epi ? ep_modify(ep, epi, &epds) : -ENOENT;
			break;
		default:
			error = -EINVAL;
			break;
		}
		mutex_unlock(&ep->mtx);
	}
error_tgt_fput:
	fput(tfile);
error_fput:
	fput(file);
	return error;
}

KAPI long sys_epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout)
{
	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	if (!access_ok(VERIFY_WRITE, events, maxevents * sizeof(struct epoll_event)))
		return -EFAULT;
	struct file *file = fget((unsigned)epfd);
	if (!file)
		return -EBADF;
	long error = -EINVAL;
	if (is_file_epoll(file))
		error = ep_poll((struct eventpoll *)file->private_data, events, maxevents, timeout);
	fput(file);
	return error;
}

KAPI long sys_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout, const sigset_t *sigmask,
			  size_t sigsetsize)
{
	sigset_t saved;
	if (sigmask)
		if (long err = set_temp_sigmask(sigmask, sigsetsize, &saved))
			return err;
	long error = sys_epoll_wait(epfd, events, maxevents, timeout);
	if (sigmask)
		end_temp_sigmask(&saved, error == -EINTR);
	return error;
}

KAPI int __init eventpoll_init(void)
{
	mutex_init(&epmutex);
	INIT_LIST_HEAD(&psw.wake_task_list);
	spin_lock_init(&psw.lock);
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct epitem), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eppoll_entry), 0, SLAB_PANIC, nullptr);
	return 0;
}
fs_initcall(eventpoll_init);
