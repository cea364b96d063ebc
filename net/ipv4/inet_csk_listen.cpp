// The listening side of connection sockets: the SYN table of open
// requests and its pruning, the accept queue, starting and stopping to
// listen, the child a finished handshake clones from its listener, the
// route of an open request, the end of a socket, and the control sockets
// that send what belongs to no socket.
#include <net/tcp_conn.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/jhash.h>
#include <kavix/sched.h>
#include <kavix/errno.h>
#include <kavix/fs.h>
#include <kavix/string.h>
#include <kavix/net.h>

// ---- the SYN table ----

static u32 synq_hash(__be32 raddr, __be16 rport, u32 rnd, u32 slots)
{
	// The mask stands in for a modulo only while slots is a power of two: 512 slots give a mask of
	// 511 and buckets 0 to 511. Adding and searching must use the same seed and slot count, or a
	// request is never found again.
	return jhash_2words((u32)raddr, (u32)rport, rnd) & (slots - 1);
}

// Hands back through prevp the address of the pointer that leads to the request, either the bucket
// head or the previous req_next, so that unlinking needs no second walk. When nothing matches,
// prevp is left unset. The SYN table must exist, as it is used without a check.
KAPI struct request_sock *inet_csk_search_req(struct sock *sk, struct request_sock ***prevp, __be16 rport,
					      __be32 raddr, __be32 laddr)
{
	struct listen_sock *lopt = inet_csk(sk)->accept_queue.syn_table;
	struct request_sock **prev = &lopt->syn_table[synq_hash(raddr, rport, lopt->hash_seed, lopt->slot_count)];
	for (struct request_sock *req; (req = *prev) != nullptr; prev = &req->req_next) {
		struct tcp_request_sock *treq = tcp_rsk(req);
		if (treq->req_peer_port == rport && treq->req_peer_addr == raddr && treq->req_local_addr == laddr &&
		    req->rsk_ops->family == AF_INET) {
			CONN_ASSERT(!req->req_child);
			*prevp = prev;
			return req;
		}
	}
	return nullptr;
}

KAPI void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
	struct reqsk_queue *q = &inet_csk(sk)->accept_queue;
	struct listen_sock *lopt = q->syn_table;
	u32 h = synq_hash(tcp_rsk(req)->req_peer_addr, tcp_rsk(req)->req_peer_port, lopt->hash_seed,
			  lopt->slot_count);
	req->req_expires = jiffies + timeout;
	req->req_retrans = 0;
	req->req_child = nullptr;
	// The next pointer is filled in before the request becomes the bucket head, so a walker
	// holding the lock finds the rest of the chain behind it.
	req->req_next = lopt->syn_table[h];
	write_lock(&q->syn_wait_lock);
	lopt->syn_table[h] = req;
	write_unlock(&q->syn_wait_lock);
	lopt->pending_young++;
	// Only the first pending request arms the timer. Later ones leave its deadline alone, and
	// pruning rearms it for as long as requests remain.
	if (lopt->pending++ == 0)
		inet_csk_reset_keepalive_timer(sk, timeout);
}

// Takes the request out of the SYN table; it then moves on or is freed.
KAPI void inet_csk_reqsk_queue_unlink(struct sock *sk, struct request_sock *req, struct request_sock **prev)
{
	struct reqsk_queue *q = &inet_csk(sk)->accept_queue;
	struct listen_sock *lopt = q->syn_table;
	write_lock(&q->syn_wait_lock);
	*prev = req->req_next;
	write_unlock(&q->syn_wait_lock);
	// pending_young counts requests whose SYN-ACK was never resent. Pruning already subtracts a
	// request at its first resend, so taking it off again here would count it twice.
	if (req->req_retrans == 0)
		lopt->pending_young--;
	if (--lopt->pending == 0)
		inet_csk_delete_keepalive_timer(sk);
}

KAPI void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req, struct request_sock **prev)
{
	inet_csk_reqsk_queue_unlink(sk, req, prev);
	reqsk_free(req);
}

// A finished handshake: the request with its child waits for accept.
KAPI void inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child)
{
	struct reqsk_queue *q = &inet_csk(sk)->accept_queue;
	// The request must already be out of the SYN table, because req_next is reused below as the
	// accept queue's link. The child stays with the request until accept or listen_stop takes it.
	req->req_child = child;
	sk->sk_ack_backlog++;
	req->req_next = nullptr;
	// accept_tail has meaning only while accept_head is set, so the head decides whether the queue
	// is empty.
	if (q->accept_head)
		q->accept_tail->req_next = req;
	else
		q->accept_head = req;
	q->accept_tail = req;
}

KAPI void inet_csk_reqsk_queue_prune(struct sock *sk, unsigned long interval, unsigned long timeout,
				     unsigned long max_rto)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct reqsk_queue *q = &icsk->accept_queue;
	struct listen_sock *lopt = q->syn_table;
	if (!lopt || !lopt->pending)
		return;
	int max_retries = icsk->syn_retry_max ? icsk->syn_retry_max : sysctl_tcp_synack_retries;
	int thresh = max_retries;
	// Old requests lose retries while the young ones are few.
	if (lopt->pending >> (lopt->limit_log - 1)) {
		// Runs once pending reaches half of 1 << limit_log. With 200 pending, 60 young and thresh
		// 5, young goes 120, 240 and thresh stops at 4; with 20 young it goes 40, 80, 160, 320 and
		// thresh falls to its floor of 2.
		int young = lopt->pending_young << 1;
		while (thresh > 2) {
			if (lopt->pending < young)
				break;
			thresh--;
			young <<= 1;
		}
	}
	// Set after thresh was derived, so the deferred limit reaches only requests marked REQ_ACKED.
	if (q->defer_accept)
		max_retries = q->defer_accept;
	// One call scans just part of the table, sized so that two passes fit into one timeout. With
	// 512 slots and a timeout of 15 intervals, that is 2 * 34 = 68 buckets.
	unsigned long budget = 2 * (lopt->slot_count / (timeout / interval));
	u32 i = (u32)lopt->timer_cursor;
	do {
		struct request_sock **reqp = &lopt->syn_table[i], *req;
		while ((req = *reqp) != nullptr) {
			if (time_after_eq(jiffies, req->req_expires)) {
				bool acked = tcp_rsk(req)->req_flags & REQ_ACKED;
				// A request is dropped when its retries are used up, and also when resending the
				// SYN-ACK fails.
				if ((req->req_retrans < thresh || (acked && req->req_retrans < max_retries)) &&
				    !req->rsk_ops->rtx_syn_ack(sk, req, nullptr)) {
					if (req->req_retrans++ == 0)
						lopt->pending_young--;
					// The count has already gone up, so the first resend waits twice the timeout,
					// the next four times, up to max_rto.
					unsigned long t = timeout << req->req_retrans;
					req->req_expires = jiffies + (t < max_rto ? t : max_rto);
					reqp = &req->req_next;
					continue;
				}
				// Dropping stores the next request in *reqp, so reqp must not advance here or that
				// request would be skipped.
				inet_csk_reqsk_queue_drop(sk, req, reqp);
				if (!lopt->pending)
					break;
				continue;
			}
			reqp = &req->req_next;
		}
		i = (i + 1) & (lopt->slot_count - 1);
	} while (--budget > 0);
	// The next call resumes at this bucket, so successive calls cover the whole table.
	lopt->timer_cursor = (int)i;
	if (lopt->pending)
		inet_csk_reset_keepalive_timer(sk, interval);
}

// ---- accept and listen ----

static int inet_csk_wait_for_connect(struct sock *sk, long timeo)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int err;
	for (;;) {
		DEFINE_WAIT(wait);
		// The task joins the wait queue before the socket lock is released and the queue checked,
		// so a connection arriving in between still wakes it. The exclusive wait keeps one
		// connection from waking every sleeper.
		prepare_to_wait_exclusive(sk->sk_sleep_queue, &wait, TASK_INTERRUPTIBLE);
		release_sock(sk);
		if (reqsk_queue_empty(&icsk->accept_queue))
			timeo = schedule_timeout(timeo);
		lock_sock(sk);
		finish_wait(sk->sk_sleep_queue, &wait);
		err = 0;
		// The queue is checked first, so a waiting connection wins over a signal, a timeout or a
		// listener that has closed.
		if (!reqsk_queue_empty(&icsk->accept_queue))
			break;
		err = -EINVAL;
		if (sk->sk_state != TCP_LISTEN)
			break;
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			break;
		err = -EAGAIN;
		if (!timeo)
			break;
	}
	return err;
}

// Returns the oldest finished child, sleeping for one if the flags and receive timeout allow. err
// is written only on failure.
KAPI struct sock *inet_csk_accept(struct sock *sk, int flags, int *err)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct reqsk_queue *q = &icsk->accept_queue;
	struct sock *newsk = nullptr;
	int error;
	lock_sock(sk);
	error = -EINVAL;
	if (sk->sk_state != TCP_LISTEN)
		goto out_err;
	if (reqsk_queue_empty(q)) {
		long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
		error = -EAGAIN;
		if (!timeo)
			goto out_err;
		error = inet_csk_wait_for_connect(sk, timeo);
		if (error)
			goto out_err;
	}
	{
		struct request_sock *req = q->accept_head;
		CONN_ASSERT(req != NULL);
		q->accept_head = req->req_next;
		if (!q->accept_head)
			q->accept_tail = nullptr;
		// The child passes to the caller; only the request that carried it is freed.
		newsk = req->req_child;
		CONN_ASSERT(newsk != NULL);
		sk->sk_ack_backlog--;
		__reqsk_free(req);
		CONN_ASSERT(newsk->sk_state != TCP_SYN_RECV);
	}
	release_sock(sk);
	return newsk;
out_err:
	release_sock(sk);
	*err = error;
	return nullptr;
}

KAPI int inet_csk_listen_start(struct sock *sk, int nr_table_entries)
{
	struct inet_sock *inet = inet_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int rc = reqsk_queue_alloc(&icsk->accept_queue, (unsigned)nr_table_entries);
	if (rc)
		return rc;
	sk->sk_max_ack_backlog = 0;
	sk->sk_ack_backlog = 0;
	memset(&icsk->ack, 0, sizeof(icsk->ack));
	// The state changes before get_port runs, so the port is checked for a socket that already
	// counts as listening. On failure both the state and the queue are undone.
	sk->sk_state = TCP_LISTEN;
	if (!sk->sk_prot->get_port(sk, inet->num)) {
		inet->sport = htons(inet->num);
		sk_dst_reset(sk);
		sk->sk_prot->hash(sk);
		return 0;
	}
	sk->sk_state = TCP_CLOSE;
	__reqsk_queue_destroy(&icsk->accept_queue);
	return -EADDRINUSE;
}

KAPI void inet_csk_listen_stop(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	inet_csk_delete_keepalive_timer(sk);
	struct request_sock *acc = icsk->accept_queue.accept_head;
	// The accept queue is detached first, so destroying the queue structure leaves these requests
	// and their children to the loop below.
	icsk->accept_queue.accept_head = icsk->accept_queue.accept_tail = nullptr;
	reqsk_queue_destroy(&icsk->accept_queue);
	while (acc) {
		struct request_sock *req = acc;
		struct sock *child = req->req_child;
		acc = req->req_next;
		local_bh_disable();
		bh_lock_sock(child);
		CONN_ASSERT(!sock_owned_by_user(child));
		// inet_csk_destroy_sock drops a reference, and the child must outlive it for the unlock
		// that follows.
		sock_hold(child);
		sk->sk_prot->disconnect(child, O_NONBLOCK);
		sock_orphan(child);
		// Balances the decrement in inet_csk_destroy_sock.
		atomic_inc(sk->sk_prot->orphan_count);
		inet_csk_destroy_sock(child);
		bh_unlock_sock(child);
		local_bh_enable();
		sock_put(child);
		sk->sk_ack_backlog--;
		__reqsk_free(req);
	}
	CONN_ASSERT(!sk->sk_ack_backlog);
}

// ---- children and the end of a socket ----

KAPI struct sock *inet_csk_clone(struct sock *sk, const struct request_sock *req, gfp_t priority)
{
	struct sock *newsk = sk_clone(sk, priority);
	if (newsk) {
		struct inet_connection_sock *newicsk = inet_csk(newsk);
		newsk->sk_state = TCP_SYN_RECV;
		// The clone copied the listener's bind bucket pointer, but the child has not been entered
		// in that bucket itself.
		newicsk->icsk_bind_hash = nullptr;
		inet_sk(newsk)->dport = tcp_rsk(const_cast<struct request_sock *>(req))->req_peer_port;
		// The listener's options are its own; the child takes the SYN's.
		inet_sk(newsk)->ip_opts = nullptr;
		newsk->sk_write_space = sk_stream_write_space;
		newicsk->rexmit_count = 0;
		newicsk->backoff_shift = 0;
		newicsk->probes_unanswered = 0;
		// The copied queue still points at the listener's SYN table and waiting requests, which
		// the child must not use or free.
		memset(&newicsk->accept_queue, 0, sizeof(newicsk->accept_queue));
	}
	return newsk;
}

// Final teardown. The socket must be closed, dead, unhashed and counted as an orphan, and the
// caller's pointer may be stale afterwards unless it holds its own reference.
KAPI void inet_csk_destroy_sock(struct sock *sk)
{
	CONN_ASSERT(sk->sk_state == TCP_CLOSE);
	CONN_ASSERT(sock_flag(sk, SOCK_DEAD));
	CONN_ASSERT(sk_unhashed(sk));
	CONN_ASSERT(!inet_sk(sk)->num || inet_csk(sk)->icsk_bind_hash);
	sk->sk_prot->destroy(sk);
	sk_stream_kill_queues(sk);
	atomic_dec(sk->sk_prot->orphan_count);
	sock_put(sk);
}

KAPI struct dst_entry *inet_csk_route_req(struct sock *sk, const struct request_sock *req)
{
	const struct tcp_request_sock *treq = static_cast<const struct tcp_request_sock *>(req);
	struct flowi fl = {};
	fl.out_ifindex = sk->sk_bound_ifindex;
	const struct ipv4_options *opt = treq->req_opts;
	// With a source route the lookup uses the address held in the options instead of the peer's.
	fl.daddr = opt && opt->srr_off ? opt->final_dst : treq->req_peer_addr;
	fl.saddr = treq->req_local_addr;
	fl.tos = RT_TOS(inet_sk(sk)->tos);
	fl.proto = sk->sk_protocol;
	if (sock_flag(sk, SOCK_LOCALROUTE))
		fl.scope = RT_SCOPE_LINK;
	struct rtable *rt;
	if (ip_route_output_key(sk->sk_net, &rt, &fl)) {
		ipv4_count(sk->sk_net, IPSTATS_OutNoRoutes);
		return nullptr;
	}
	// The caller receives the route's reference and has to release it.
	return &rt->dst;
}

KAPI void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
	auto *sin = (struct sockaddr_in *)uaddr;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = inet_sk(sk)->peer_addr;
	sin->sin_port = inet_sk(sk)->dport;
}

// ---- control sockets ----

KAPI int inet_csk_ctl_sock_create(struct socket **sockp, int family, int type, int protocol)
{
	int err = sock_create_kern(family, type, protocol, sockp);
	if (err < 0)
		return err;
	struct sock *sk = (*sockp)->sk;
	// Replies go out from softirq context.
	sk->sk_alloc_gfp = GFP_ATOMIC;
	inet_sk(sk)->uc_ttl = -1;
	// Hashed, a raw socket of the protocol would be handed every segment.
	sk->sk_prot->unhash(sk);
	return 0;
}
