// The collector of local sockets that only in-flight messages keep alive.
// Every local socket whose file a queued message carries is counted in
// flight; a collection takes the sockets whose every file reference is in
// flight as candidates, discounts the references candidates' queues hold
// on each other, revives what is still reached from outside, and frees the
// messages that carry the rest. unix_gc_lock guards the lists, the counts'
// list membership and the collection; the hit list is freed outside it,
// since freeing messages comes back to unix_notinflight.
#include <net/af_unix.h>
#include <kavix/fs.h>
#include <kavix/net.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <asm/bug.h>

static LIST_HEAD(gc_inflight_list);
static LIST_HEAD(gc_candidates);
static DEFINE_SPINLOCK(unix_gc_lock);
static bool gc_in_progress;

atomic_t unix_tot_inflight = ATOMIC_INIT(0);

KAPI struct sock *unix_get_socket(struct file *filp)
{
	int err;
	struct socket *sock = sock_from_file(filp, &err);
	if (sock && sock->sk && sock->ops && sock->ops->family == PF_UNIX)
		return sock->sk;
	return nullptr;
}

KAPI void unix_inflight(struct file *fp)
{
	struct sock *s = unix_get_socket(fp);
	if (!s)
		return;
	struct unix_sock *u = unix_sk(s);
	SpinGuard guard(&unix_gc_lock);
	if (atomic_inc_return(&u->inflight) == 1) {
		BUG_ON(!list_empty(&u->gc_link));
		list_add_tail(&u->gc_link, &gc_inflight_list);
	} else {
		BUG_ON(list_empty(&u->gc_link));
	}
	atomic_inc(&unix_tot_inflight);
}

KAPI void unix_notinflight(struct file *fp)
{
	struct sock *s = unix_get_socket(fp);
	if (!s)
		return;
	struct unix_sock *u = unix_sk(s);
	SpinGuard guard(&unix_gc_lock);
	BUG_ON(list_empty(&u->gc_link));
	if (atomic_dec_and_test(&u->inflight))
		list_del_init(&u->gc_link);
	atomic_dec(&unix_tot_inflight);
}

KAPI void unix_attach_fds(struct control_cookie *scm, struct sk_buff *skb)
{
	UNIXCB(skb).fp = scm->fp;
	skb->destructor = unix_destruct_fds;
	for (int i = scm->fp->count - 1; i >= 0; i--)
		unix_inflight(scm->fp->fp[i]);
	scm->fp = nullptr;
}

KAPI void unix_detach_fds(struct control_cookie *scm, struct sk_buff *skb)
{
	scm->fp = UNIXCB(skb).fp;
	skb->destructor = sock_wfree;
	UNIXCB(skb).fp = nullptr;
	for (int i = scm->fp->count - 1; i >= 0; i--)
		unix_notinflight(scm->fp->fp[i]);
}

// A peek copies the message's list and takes its own references: under
// unix_gc_lock, so that a collection that found a carried socket with no
// reference outside flight does not see it gain one before it is done.
KAPI void unix_peek_fds(struct control_cookie *scm, struct sk_buff *skb)
{
	struct passed_file_list *fpl = UNIXCB(skb).fp;
	auto *copy = (struct passed_file_list *)kmalloc(sizeof(*fpl), GFP_KERNEL);
	if (!copy)
		return;
	SpinGuard guard(&unix_gc_lock);
	for (int i = fpl->count - 1; i >= 0; i--)
		get_file(fpl->fp[i]);
	memcpy(copy, fpl, sizeof(*copy));
	scm->fp = copy;
}

KAPI void unix_destruct_fds(struct sk_buff *skb)
{
	struct control_cookie scm = {};
	unix_detach_fds(&scm, skb);
	scm_destroy(&scm);
	sock_wfree(skb);
}

// Applies func to every candidate whose file a message queued on x
// carries; with a hit list, those messages move to it.
template <typename Func>
static void scan_inflight(struct sock *x, Func func, struct sk_buff_head *hitlist) __requires(unix_gc_lock)
{
	SpinIrqSaveGuard guard(&x->sk_receive_queue.lock);
	struct sk_buff_head *queue = &x->sk_receive_queue;
	for (struct sk_buff *skb = queue->next, *next; skb != (struct sk_buff *)queue; skb = next) {
		next = skb->next;
		struct passed_file_list *fpl = UNIXCB(skb).fp;
		if (!fpl)
			continue;
		bool hit = false;
		for (int i = 0; i < fpl->count; i++) {
			struct sock *sk = unix_get_socket(fpl->fp[i]);
			// Non-candidates may have been queued after the collection
			// started; they are no part of a cycle.
			if (sk && unix_sk(sk)->gc_candidate) {
				hit = true;
				func(unix_sk(sk));
			}
		}
		if (hit && hitlist) {
			__skb_unlink(skb, queue);
			__skb_queue_tail(hitlist, skb);
		}
	}
}

// The children of x: those of its messages, and for a listener those of
// each embryo's messages too.
template <typename Func>
static void scan_children(struct sock *x, Func func, struct sk_buff_head *hitlist) __requires(unix_gc_lock)
{
	if (x->sk_state != TCP_LISTEN) {
		scan_inflight(x, func, hitlist);
		return;
	}
	LIST_HEAD(embryos);
	{
		SpinIrqSaveGuard guard(&x->sk_receive_queue.lock);
		struct sk_buff_head *queue = &x->sk_receive_queue;
		for (struct sk_buff *skb = queue->next; skb != (struct sk_buff *)queue; skb = skb->next) {
			struct unix_sock *u = unix_sk(skb->owner_sock);
			// An embryo has no file: it is never in flight.
			BUG_ON(!list_empty(&u->gc_link));
			list_add_tail(&u->gc_link, &embryos);
		}
	}
	while (!list_empty(&embryos)) {
		struct unix_sock *u = unix_sock_of(embryos.next);
		scan_inflight(u, func, hitlist);
		list_del_init(&u->gc_link);
	}
}

KAPI void unix_gc(void)
{
	SpinGuard guard(&unix_gc_lock);
	if (gc_in_progress)
		return;
	gc_in_progress = true;

	// Candidates: every file reference is in flight.
	for (struct list_head *pos = gc_inflight_list.next, *n; pos != &gc_inflight_list; pos = n) {
		n = pos->next;
		struct unix_sock *u = unix_sock_of(pos);
		long total_refs = atomic_read(&u->sk_socket->file->f_count);
		long inflight_refs = atomic_read(&u->inflight);
		BUG_ON(inflight_refs < 1);
		BUG_ON(total_refs < inflight_refs);
		if (total_refs == inflight_refs) {
			list_move_tail(&u->gc_link, &gc_candidates);
			u->gc_candidate = true;
			u->gc_maybe_cycle = true;
		}
	}

	// Discount what candidates hold on each other.
	auto dec_inflight = [](struct unix_sock *c) { atomic_dec(&c->inflight); };
	for (struct unix_sock *u : list_range<unix_sock, &unix_sock::gc_link>(&gc_candidates))
		scan_children(u, dec_inflight, nullptr);

	// A candidate still referenced is alive, and so is everything it
	// reaches: the cursor lets revived children join the walk's tail.
	// The living keep their candidate mark until the garbage is found,
	// so that reviving one restores what it took from candidates revived
	// before it.
	LIST_HEAD(not_cycle);
	struct list_head cursor;
	list_add(&cursor, &gc_candidates);
	while (cursor.next != &gc_candidates) {
		struct unix_sock *u = unix_sock_of(cursor.next);
		list_move(&cursor, &u->gc_link);
		if (atomic_read(&u->inflight) > 0) {
			list_move_tail(&u->gc_link, &not_cycle);
			u->gc_maybe_cycle = false;
			scan_children(u,
				      [](struct unix_sock *c) {
					      atomic_inc(&c->inflight);
					      if (c->gc_maybe_cycle)
						      list_move_tail(&c->gc_link, &gc_candidates);
				      },
				      nullptr);
		}
	}
	list_del(&cursor);

	// The rest is garbage: restore the counts and take its messages.
	struct sk_buff_head hitlist;
	skb_queue_head_init(&hitlist);
	auto inc_inflight = [](struct unix_sock *c) { atomic_inc(&c->inflight); };
	for (struct unix_sock *u : list_range<unix_sock, &unix_sock::gc_link>(&gc_candidates))
		scan_children(u, inc_inflight, &hitlist);

	// The living go back to the in-flight list.
	while (!list_empty(&not_cycle)) {
		struct unix_sock *u = unix_sock_of(not_cycle.next);
		u->gc_candidate = false;
		list_move_tail(&u->gc_link, &gc_inflight_list);
	}

	spin_unlock(&unix_gc_lock);
	__skb_queue_purge(&hitlist);
	spin_lock(&unix_gc_lock);

	BUG_ON(!list_empty(&gc_candidates));
	gc_in_progress = false;
}
