// The protocol socket core: allocation, cloning and freeing of socks with
// their namespace, module and beancounter references; the ownership lock
// and its backlog; send and receive memory accounting against the socket's
// limits; the default wake-up callbacks and time stamps; the generic "not
// supported" operations; the buffer-size defaults; and the protocol
// registry with /proc/net/protocols.
#include <net/sock.h>
#include <net/xfrm.h>
#include <net/request_sock.h>
#include <kavix/filter.h>
#include <kavix/netdevice.h>
#include <kavix/module.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/percpu.h>
#include <kavix/ktime.h>
#include <kavix/highmem.h>
#include <kavix/mm.h>
#include <kavix/init.h>
#include <kavix/ve.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/siginfo.h>

// Buffer limits; sk_init adjusts them to the machine's memory.
#define SK_WMEM_MAX 113664
#define SK_RMEM_MAX 113664
int sysctl_wmem_max = SK_WMEM_MAX;
int sysctl_rmem_max = SK_RMEM_MAX;
// The defaults are what sock_init_data hands to a new socket. The maxima cap what an unprivileged
// SO_SNDBUF or SO_RCVBUF may ask for, before that value is doubled.
int sysctl_wmem_default = SK_WMEM_MAX;
int sysctl_rmem_default = SK_RMEM_MAX;
// The ceiling under which sock_kmalloc keeps one socket's sk_optmem_alloc; unlike the four limits
// above, sk_init leaves it alone.
int sysctl_optmem_max = 10240;

// ---- life of a sock ----------------------------------------------------------------------

static struct sock *sk_prot_alloc(struct proto *prot, gfp_t priority)
{
	// A protocol registered without a slab falls back to kmalloc of obj_size, and sk_prot_free
	// repeats the same test. prot->slab must therefore not change while socks of the protocol
	// live, or their memory would go back to the wrong allocator.
	struct sock *sk = prot->slab ? (struct sock *)kmem_cache_alloc(prot->slab, priority)
				     : (struct sock *)kmalloc(prot->obj_size, priority);
	if (!sk)
		return nullptr;
	// Each sock holds one reference on the protocol's module, so its code cannot be unloaded under
	// a live socket. If the module is already going away the reference is refused and the fresh
	// memory is returned.
	if (!try_module_get(prot->owner)) {
		if (prot->slab)
			kmem_cache_free(prot->slab, sk);
		else
			kfree(sk);
		return nullptr;
	}
	return sk;
}

static void sk_prot_free(struct proto *prot, struct sock *sk)
{
	struct module *owner = prot->owner;
	if (prot->slab)
		kmem_cache_free(prot->slab, sk);
	else
		kfree(sk);
	// The module reference goes last: once it is dropped the module may be unloaded, and prot and
	// its cache may vanish with it.
	module_put(owner);
}

// Returns a zeroed sock with little more than its family, protocol, locks and namespace filled in.
// Until sock_init_data has run, the callbacks are null and sk_refcount is 0.
KAPI struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot)
{
	struct sock *sk = sk_prot_alloc(prot, priority);
	if (!sk)
		return nullptr;
	memset(static_cast<void *>(sk), 0, prot->obj_size);
	sk->sk_family = (unsigned short)family;
	sk->sk_prot = sk->sk_prot_creator = prot;
	spin_lock_init(&sk->sk_owner_lock.slock);
	sk->sk_owner_lock.owned = 0;
	init_waitqueue_head(&sk->sk_owner_lock.wq);
	spin_lock_init(&sk->sk_flow_lock);
	sk->sk_owner_env = get_exec_env();
	// This reference pairs with the put_net in sk_free.
	sk->sk_net = get_net(net);
	return sk;
}

// Runs when no reference is left. The destructor comes first, while the filter, namespace and
// charge are still in place; the memory and the module reference go last. A null sk_destruct is
// allowed, and sk_clone relies on that for a half-made copy.
KAPI void sk_free(struct sock *sk)
{
	if (sk->sk_destruct)
		sk->sk_destruct(sk);
	struct sk_filter *filter = sk->sk_filter_prog;
	if (filter) {
		sk_filter_release(sk, filter);
		sk->sk_filter_prog = nullptr;
	}
	sock_disable_timestamp(sk);
	xfrm_sk_flow_release(sk);
	// With the destructor run and the filter released, a nonzero count means option memory that
	// was charged and not given back. It is only logged; the freeing goes on.
	if (atomic_read(&sk->sk_optmem_alloc))
		printk(KERN_DEBUG "%s: optmem leakage (%d bytes) detected.\n", __func__, atomic_read(&sk->sk_optmem_alloc));
	put_net(sk->sk_net);
	ub_sock_uncharge(sk);
	sk_prot_free(sk->sk_prot_creator, sk);
}

// The second step after sk_alloc. A null sock is allowed for a sock without a user-side socket; it
// then has no wait queue, and the default callbacks find no sleepers.
KAPI void sock_init_data(struct socket *sock, struct sock *sk)
{
	skb_queue_head_init(&sk->sk_receive_queue);
	skb_queue_head_init(&sk->sk_write_queue);
	skb_queue_head_init(&sk->sk_error_queue);
	skb_queue_head_init(&sk->sk_async_wait_queue);
	init_timer(&sk->sk_timer);
	sk->sk_alloc_gfp = GFP_KERNEL;
	sk->sk_recv_limit = sysctl_rmem_default;
	sk->sk_send_limit = sysctl_wmem_default;
	sk->sk_state = TCP_CLOSE;
	sock_set_flag(sk, SOCK_ZAPPED);
	if (sock) {
		sk->sk_type = (unsigned short)sock->type;
		// The sock borrows the wait queue that lies inside the struct socket, so this pointer must
		// not outlive that socket.
		sk->sk_sleep_queue = &sock->wait;
		sock->sk = sk;
	} else {
		sk->sk_sleep_queue = nullptr;
	}
	sk->sk_socket = sock;
	rwlock_init(&sk->sk_route_cache_lock);
	rwlock_init(&sk->sk_callback_lock);
	// A protocol that wants callbacks of its own must store them after this call, which overwrites
	// whatever was there.
	sk->sk_state_change = sock_def_wakeup;
	sk->sk_data_ready = sock_def_readable;
	sk->sk_write_space = sock_def_write_space;
	sk->sk_error_report = sock_def_error_report;
	sk->sk_destruct = sock_def_destruct;
	sk->sk_send_page = nullptr;
	sk->sk_send_page_offset = 0;
	sk->sk_send_head = nullptr;
	// Until something records a peer, SO_PEERCRED reads back exactly these values.
	sk->sk_peer_cred = {0, (u32)-1, (u32)-1};
	sk->sk_write_pending = 0;
	sk->sk_recv_lowat = 1;
	// Blocking calls wait without limit by default; timeout_of shows this value to the user as {0,
	// 0}.
	sk->sk_recv_timeout = MAX_SCHEDULE_TIMEOUT;
	sk->sk_send_timeout = MAX_SCHEDULE_TIMEOUT;
	sk->sk_stamp = SK_STAMP_UNSET;
	atomic_set(&sk->sk_refcount, 1);
}

// The child comes back with its owner spin lock held (the caller's bottom
// half owns it), which the analysis cannot follow.
KAPI __no_lock_analysis struct sock *sk_clone(const struct sock *sk, gfp_t priority)
{
	struct sock *newsk = sk_prot_alloc(sk->sk_prot, priority);
	if (!newsk)
		return nullptr;
	// The bytewise copy also brings over the protocol's private part, and with it pointers and
	// counts that belong to the parent. The lines below replace or clear the generic ones, so a
	// new field of struct sock that owns something needs its own line here.
	memcpy(static_cast<void *>(newsk), sk, sk->sk_prot->obj_size);
	// The copied pointer needs a reference of its own, since sk_free will put one for the child as
	// well.
	get_net(newsk->sk_net);
	sk_node_init(&newsk->sk_hash_link);
	spin_lock_init(&newsk->sk_owner_lock.slock);
	newsk->sk_owner_lock.owned = 0;
	init_waitqueue_head(&newsk->sk_owner_lock.wq);
	// The parent's flows hold their policies for the parent alone.
	spin_lock_init(&newsk->sk_flow_lock);
	memset(static_cast<void *>(newsk->sk_flow_policy), 0, sizeof(newsk->sk_flow_policy));
	// Only the spin lock is taken and owned stays 0, so the caller must already have bottom halves
	// off and must unlock the child itself.
	bh_lock_sock(newsk);
	newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
	// The buffers counted so far name the parent as owner_sock and will be subtracted there.
	// Inherited counts would never fall back to zero in the child.
	atomic_set(&newsk->sk_rmem_alloc, 0);
	atomic_set(&newsk->sk_wmem_alloc, 0);
	atomic_set(&newsk->sk_optmem_alloc, 0);
	skb_queue_head_init(&newsk->sk_receive_queue);
	skb_queue_head_init(&newsk->sk_write_queue);
	skb_queue_head_init(&newsk->sk_async_wait_queue);
	skb_queue_head_init(&newsk->sk_error_queue);
	rwlock_init(&newsk->sk_route_cache_lock);
	rwlock_init(&newsk->sk_callback_lock);
	// The cached route's reference is the parent's. Keeping the pointer would let both socks
	// release it.
	newsk->sk_route_cache = nullptr;
	newsk->sk_wmem_queued = 0;
	newsk->sk_forward_alloc = 0;
	newsk->sk_send_head = nullptr;
	newsk->sk_user_locks &= ~SOCK_BINDPORT_LOCK;
	sock_reset_flag(newsk, SOCK_DONE);
	struct sk_filter *filter = newsk->sk_filter_prog;
	if (filter) {
		// The filter is shared, not copied: the child takes a reference and is charged for the
		// length in its own option memory. This has to follow the reset of sk_optmem_alloc above,
		// which would wipe the charge.
		atomic_inc(&filter->refcnt);
		atomic_add((int)sk_filter_len(filter), &newsk->sk_optmem_alloc);
	}
	// The copied charge is the parent's; it is cleared so that neither the new charge nor the
	// uncharge in sk_free works on it.
	newsk->sk_ub_charge = {};
	if (ub_sock_charge(newsk, newsk->sk_family, newsk->sk_type) < 0 ||
	    ((newsk->sk_ipsec_policy[0] || newsk->sk_ipsec_policy[1]) && __xfrm_sk_clone_policy(newsk))) {
		// Not yet a sock of its own: free it without its destructor.
		sock_reset_flag(newsk, SOCK_TIMESTAMP);
		// The copied destructor would act on what the copy still shares with the parent;
		// sock_def_destruct, for one, would free the parent's sk_protinfo.
		newsk->sk_destruct = nullptr;
		// The spin lock lies inside the sock, so it is dropped before the memory goes.
		bh_unlock_sock(newsk);
		sk_free(newsk);
		return nullptr;
	}
	newsk->sk_err = 0;
	newsk->sk_priority = 0;
	// The child starts with two references, and whoever receives it has to account for both: a
	// single sock_put does not free it.
	atomic_set(&newsk->sk_refcount, 2);
	// Until the child is attached to a user-side socket, its default callbacks wake nobody and
	// sock_i_uid and sock_i_ino answer 0.
	newsk->sk_socket = nullptr;
	newsk->sk_sleep_queue = nullptr;
	if (newsk->sk_prot->sockets_allocated)
		atomic_inc(newsk->sk_prot->sockets_allocated);
	return newsk;
}

// Takes a sock out of service: the protocol's optional destroy first, then unhash, which must be
// set, so that lookups stop finding it, then the break with the user-side socket. The final
// sock_put frees the sock only if nobody else, such as a pending timer or a buffer in flight,
// still holds a reference.
KAPI void sk_common_release(struct sock *sk)
{
	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	sk->sk_prot->unhash(sk);
	sock_orphan(sk);
	if (sk->sk_ipsec_policy[0]) {
		// Per-socket policies use the direction numbers from XFRM_POLICY_MAX up: slot 0 is
		// XFRM_POLICY_MAX, slot 1 the next.
		xfrm_policy_delete(sk->sk_ipsec_policy[0], XFRM_POLICY_MAX);
		sk->sk_ipsec_policy[0] = nullptr;
	}
	if (sk->sk_ipsec_policy[1]) {
		xfrm_policy_delete(sk->sk_ipsec_policy[1], XFRM_POLICY_MAX + 1);
		sk->sk_ipsec_policy[1] = nullptr;
	}
	sock_put(sk);
}

// Both callers hold sk_callback_lock for reading across the test of sk_socket and their use of the
// inode.
static struct inode *sock_inode(struct sock *sk)
{
	return sk->sk_socket ? SOCK_INODE(sk->sk_socket) : nullptr;
}

// A zero obsolete mark is trusted without asking. Otherwise the route's own check decides with the
// cookie, and a route type without a check counts as stale.
static bool dst_still_valid(struct dst_entry *dst, u32 cookie)
{
	return !dst->obsolete || (dst->ops->check && dst->ops->check(dst, cookie));
}

// Takes no lock and no reference: the result is borrowed from the cache. The caller must keep
// others from changing sk_route_cache meanwhile, and must take a hold if it keeps the route
// longer.
KAPI struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie)
{
	struct dst_entry *dst = sk->sk_route_cache;
	if (dst && !dst_still_valid(dst, cookie)) {
		sk->sk_route_cache = nullptr;
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

// The variant for callers that do not own the sock: the returned route carries a reference which
// they must release. The lock is taken for writing because a stale entry is cleared under it.
KAPI struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie)
{
	write_lock(&sk->sk_route_cache_lock);
	struct dst_entry *dst = sk->sk_route_cache;
	if (dst && !dst_still_valid(dst, cookie)) {
		sk->sk_route_cache = nullptr;
		write_unlock(&sk->sk_route_cache_lock);
		dst_release(dst);
		return nullptr;
	}
	// The hold is taken under the lock. After the unlock another CPU could empty the cache and
	// drop the last reference.
	if (dst)
		dst_hold(dst);
	write_unlock(&sk->sk_route_cache_lock);
	return dst;
}

// A sock without a user-side socket reports 0, which reads the same as root's id.
KAPI int sock_i_uid(struct sock *sk)
{
	ReadGuard guard(&sk->sk_callback_lock);
	struct inode *inode = sock_inode(sk);
	return inode ? (int)inode->i_uid : 0;
}

KAPI unsigned long sock_i_ino(struct sock *sk)
{
	ReadGuard guard(&sk->sk_callback_lock);
	struct inode *inode = sock_inode(sk);
	return inode ? inode->i_ino : 0;
}

// ---- buffer memory -----------------------------------------------------------------------

// The write-space call and the reference after it, in a frame of their
// own: without the call, sock_wfree keeps nothing across one and needs
// no frame (a stream's buffers, whose socket frees write space from its
// queue, go that way).
static noinline void sock_wfree_write_space(struct sock *sk)
{
	sk->sk_write_space(sk);
	sock_put(sk);
}

KAPI void sock_wfree(struct sk_buff *skb)
{
	struct sock *sk = skb->owner_sock;
	// Subtracted first, so that the write-space callback sees the room just freed. The buffer's
	// reference on the sock is dropped last, since it may be the final one.
	atomic_sub((int)skb->truesize, &sk->sk_wmem_alloc);
	if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE))
		return sock_wfree_write_space(sk);
	sock_put(sk);
}

// Unlike sock_wfree this drops no reference, so a buffer charged to the receive side must be freed
// before its sock is.
KAPI void sock_rfree(struct sk_buff *skb)
{
	atomic_sub((int)skb->truesize, &skb->owner_sock->sk_rmem_alloc);
}

// The test looks at what is already in use, not at the new size, so one buffer may overshoot: with
// a limit of 113664 and 113000 in use, a buffer of 4000 is still granted. A nonzero force skips
// the test. Null stands for both a full socket and a failed allocation; the function does not wait
// for room.
KAPI struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
	if (force || atomic_read(&sk->sk_wmem_alloc) < sk->sk_send_limit) {
		struct sk_buff *skb = alloc_skb((unsigned)size, priority);
		if (skb) {
			skb_set_owner_w(skb, sk);
			return skb;
		}
	}
	return nullptr;
}

KAPI struct sk_buff *sock_rmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority)
{
	if (force || atomic_read(&sk->sk_rmem_alloc) < sk->sk_recv_limit) {
		struct sk_buff *skb = alloc_skb((unsigned)size, priority);
		if (skb) {
			skb_set_owner_r(skb, sk);
			return skb;
		}
	}
	return nullptr;
}

KAPI void *sock_kmalloc(struct sock *sk, int size, gfp_t priority)
{
	// The unsigned comparison turns a negative size into a huge one and refuses it. The sum must
	// stay below the limit: with 10240 allowed and 4096 in use, 6143 bytes pass and 6144 do not.
	if ((unsigned)size <= (unsigned)sysctl_optmem_max &&
	    atomic_read(&sk->sk_optmem_alloc) + size < sysctl_optmem_max) {
		// Counted before the allocation, so that a racing one sees it.
		atomic_add(size, &sk->sk_optmem_alloc);
		void *mem = kmalloc((size_t)size, priority);
		if (mem)
			return mem;
		atomic_sub(size, &sk->sk_optmem_alloc);
	}
	return nullptr;
}

// The size must be the one given to sock_kmalloc, as nothing records it. A different one leaves
// sk_optmem_alloc off, and sk_free then reports a leak.
KAPI void sock_kfree_s(struct sock *sk, void *mem, int size)
{
	kfree(mem);
	atomic_sub(size, &sk->sk_optmem_alloc);
}

// Sleeps until the sock's send memory is below its limit, the send side
// shuts, an error is pending, the time runs out or a signal comes.
static long sock_wait_for_wmem(struct sock *sk, long timeo)
{
	DEFINE_WAIT(wait);
	clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
	for (;;) {
		if (!timeo || signal_pending(current))
			break;
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		// The task queues itself before testing. A buffer freed between the test and
		// schedule_timeout then makes it runnable again and the sleep ends at once; with the test
		// first, that wake-up would be lost.
		prepare_to_wait(sk->sk_sleep_queue, &wait, TASK_INTERRUPTIBLE);
		if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_send_limit)
			break;
		if (sk->sk_shutdown_bits & SEND_SHUTDOWN)
			break;
		if (sk->sk_err)
			break;
		timeo = schedule_timeout(timeo);
	}
	finish_wait(sk->sk_sleep_queue, &wait);
	// Only the time left is returned, not the reason for waking; sock_alloc_send_skb2 goes round
	// its loop and tests everything again.
	return timeo;
}

KAPI struct sk_buff *sock_alloc_send_skb2(struct sock *sk, unsigned long size, unsigned long size2, int noblock,
					  int *errcode)
{
	gfp_t gfp = sk->sk_alloc_gfp;
	if (gfp & __GFP_WAIT)
		gfp |= __GFP_REPEAT;
	long timeo = sock_sndtimeo(sk, noblock);
	struct sk_buff *skb;
	int err;
	// Each pass needs two grants, the beancounter's and room under the socket's send limit. Errors
	// and shutdown are tested first in every pass, because they may have come during a sleep. A
	// pass that ends without a buffer keeps no charge.
	for (;;) {
		err = sock_error(sk);
		if (err)
			goto failure;
		err = -EPIPE;
		if (sk->sk_shutdown_bits & SEND_SHUTDOWN)
			goto failure;
		unsigned long chargesize = skb_charge_size(size);
		if (ub_sock_getwres_other(sk, chargesize) < 0) {
			// When the beancounter refuses the full size, the smaller size2 is tried once; size
			// then equals size2 and the test cannot succeed again. The caller has to look at the
			// buffer to learn which size it got.
			if (size2 < size) {
				size = size2;
				continue;
			}
			set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
			err = -EAGAIN;
			if (!timeo)
				goto failure;
			if (signal_pending(current))
				goto interrupted;
			timeo = ub_sock_wait_for_space(sk, timeo, chargesize);
			continue;
		}
		if (atomic_read(&sk->sk_wmem_alloc) < sk->sk_send_limit) {
			skb = alloc_skb((unsigned)size, gfp);
			if (skb) {
				// The charge now goes with the buffer, so the success path does not give it back
				// here.
				ub_skb_set_charge(skb, sk, chargesize, UB_OTHERSOCKBUF);
				break;
			}
			ub_sock_retwres_other(sk, chargesize, SOCK_MIN_UBCSPACE_CH);
			err = -ENOBUFS;
			goto failure;
		}
		// Returned before sleeping, so that a waiting socket does not sit on resources that others
		// could use.
		ub_sock_retwres_other(sk, chargesize, SOCK_MIN_UBCSPACE_CH);
		set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		err = -EAGAIN;
		if (!timeo)
			goto failure;
		if (signal_pending(current))
			goto interrupted;
		timeo = sock_wait_for_wmem(sk, timeo);
	}
	skb_set_owner_w(skb, sk);
	return skb;

interrupted:
	// The error depends on the time left: a wait without limit can be restarted after the signal,
	// one with a time-out cannot.
	err = sock_intr_errno(timeo);
failure:
	*errcode = err;
	return nullptr;
}

KAPI struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode)
{
	return sock_alloc_send_skb2(sk, size, size, noblock, errcode);
}

// On a nonzero return the buffer was not queued and has not been freed here; it is still the
// caller's. Unlike sock_rmalloc, the test includes the new buffer: with a limit of 113664 and
// 113000 in use, a truesize of 700 is refused.
KAPI int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	if ((unsigned)atomic_read(&sk->sk_rmem_alloc) + skb->truesize >= (unsigned)sk->sk_recv_limit)
		return -ENOMEM;
	int err = ub_sockrcvbuf_charge(sk, skb);
	if (err < 0)
		return err;
	err = sk_filter_skb(sk, skb);
	if (err)
		return err;
	// A queued buffer holds no reference on its device, so the pointer is cleared before it can go
	// stale.
	skb->dev = nullptr;
	skb_set_owner_r(skb, sk);
	// The length before the buffer is queued: a reader may take it at once.
	int len = (int)skb->len;
	skb_queue_tail(&sk->sk_receive_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk, len);
	return 0;
}

// Called with the owner spin lock held. A null tail alone marks the list as empty, so head and
// tail must be reset together; the null next of the last buffer is what ends the inner loop of
// __release_sock.
static void sk_add_backlog(struct sock *sk, struct sk_buff *skb)
{
	if (!sk->sk_backlog.tail)
		sk->sk_backlog.head = sk->sk_backlog.tail = skb;
	else
		sk->sk_backlog.tail = sk->sk_backlog.tail->next = skb;
	skb->next = nullptr;
}

// Uses up both the buffer and the caller's reference on the sock, whatever happens. The result is
// that of sk_backlog_rcv, or 0 when the filter dropped the buffer or it went to the backlog.
KAPI int sk_receive_skb(struct sock *sk, struct sk_buff *skb, int)
{
	int rc = 0;
	if (sk_filter_skb(sk, skb)) {
		kfree_skb(skb);
	} else {
		skb->dev = nullptr;
		// The plain spin lock expects bottom halves to be off already. A bottom half cannot sleep
		// until a process gives up the sock, so it parks the buffer for release_sock instead.
		bh_lock_sock(sk);
		if (!sock_owned_by_user(sk))
			rc = sk->sk_backlog_rcv(sk, skb);
		else
			sk_add_backlog(sk, skb);
		bh_unlock_sock(sk);
	}
	sock_put(sk);
	return rc;
}

// ---- the ownership lock ------------------------------------------------------------------

KAPI void lock_sock_nested(struct sock *sk, int)
{
	// Ownership is a flag guarded by the spin lock, not the spin lock itself. The owner may
	// therefore sleep, while bottom halves hold the lock briefly and look at the flag.
	spin_lock_bh(&sk->sk_owner_lock.slock);
	if (sk->sk_owner_lock.owned) {
		DEFINE_WAIT(wait);
		for (;;) {
			// Queued while the spin lock is held, so release_sock cannot clear the flag unnoticed
			// in between. The wait is exclusive, so a release wakes one waiter, and the flag is
			// tested again because another task may have taken the sock first.
			prepare_to_wait_exclusive(&sk->sk_owner_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
			spin_unlock_bh(&sk->sk_owner_lock.slock);
			schedule();
			spin_lock_bh(&sk->sk_owner_lock.slock);
			if (!sk->sk_owner_lock.owned)
				break;
		}
		finish_wait(&sk->sk_owner_lock.wq, &wait);
	}
	sk->sk_owner_lock.owned = 1;
	spin_unlock_bh(&sk->sk_owner_lock.slock);
}

// Runs what arrived while the sock was owned, with the spin lock dropped
// and bottom halves still off.
static void __release_sock(struct sock *sk) __requires(sk->sk_owner_lock.slock)
{
	struct sk_buff *skb = sk->sk_backlog.head;
	do {
		// The whole list is detached under the lock. The flag is still set, so buffers that arrive
		// during the run start a new list behind this one, which the outer loop takes up next;
		// order is kept.
		sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
		bh_unlock_sock(sk);
		do {
			// Read before the handler runs, since the handler may free or requeue the buffer.
			struct sk_buff *next = skb->next;
			skb->next = nullptr;
			sk->sk_backlog_rcv(sk, skb);
			// A long backlog would otherwise hold the CPU with bottom halves off.
			cond_resched_softirq();
			skb = next;
		} while (skb);
		bh_lock_sock(sk);
	} while ((skb = sk->sk_backlog.head) != nullptr);
}

// The backlog is found empty and the flag cleared under one hold of the spin lock. A buffer thus
// either joins the list in time to be run or finds the sock free; none is left stranded.
KAPI void release_sock(struct sock *sk)
{
	spin_lock_bh(&sk->sk_owner_lock.slock);
	if (sk->sk_backlog.tail)
		__release_sock(sk);
	sk->sk_owner_lock.owned = 0;
	if (waitqueue_active(&sk->sk_owner_lock.wq))
		wake_up(&sk->sk_owner_lock.wq);
	spin_unlock_bh(&sk->sk_owner_lock.slock);
}

// Called with the sock owned; ownership is given up for the sleep and taken back before returning.
// A result of 0 may mean a time-out, a signal or some other wake-up, so the caller looks at *timeo
// and the sock's state.
KAPI int sk_wait_data(struct sock *sk, long *timeo)
{
	DEFINE_WAIT(wait);
	prepare_to_wait(sk->sk_sleep_queue, &wait, TASK_INTERRUPTIBLE);
	set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
	// Releasing may run the backlog and so deliver the awaited data. The task is already on the
	// wait queue by then, and the queue is tested afterwards, so that data is not slept through.
	release_sock(sk);
	if (skb_queue_empty(&sk->sk_receive_queue))
		*timeo = schedule_timeout(*timeo);
	lock_sock(sk);
	int rc = !skb_queue_empty(&sk->sk_receive_queue);
	clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
	finish_wait(sk->sk_sleep_queue, &wait);
	return rc;
}

// ---- default callbacks -------------------------------------------------------------------

static bool sleepers(struct sock *sk) { return sk->sk_sleep_queue && waitqueue_active(sk->sk_sleep_queue); }

// A state change wakes every sleeper, exclusive ones included; the other default callbacks stop
// after one exclusive waiter.
KAPI void sock_def_wakeup(struct sock *sk)
{
	ReadGuard guard(&sk->sk_callback_lock);
	if (sleepers(sk))
		wake_up_interruptible_all(sk->sk_sleep_queue);
}

KAPI void sock_def_error_report(struct sock *sk)
{
	ReadGuard guard(&sk->sk_callback_lock);
	if (sleepers(sk))
		wake_up_interruptible(sk->sk_sleep_queue);
	sk_wake_async(sk, 0, POLL_ERR);
}

KAPI void sock_def_readable(struct sock *sk, int)
{
	ReadGuard guard(&sk->sk_callback_lock);
	if (sleepers(sk))
		wake_up_interruptible_sync(sk->sk_sleep_queue);
	sk_wake_async(sk, 1, POLL_IN);
}

// With a limit of 113664, sleepers are left alone until 56832 bytes or less are in flight. Waking
// them for each freed buffer would cost a task switch for little room.
KAPI void sock_def_write_space(struct sock *sk)
{
	ReadGuard guard(&sk->sk_callback_lock);
	// Writers are woken only once half the send space is free.
	if ((atomic_read(&sk->sk_wmem_alloc) << 1) <= sk->sk_send_limit) {
		if (sleepers(sk))
			wake_up_interruptible_sync(sk->sk_sleep_queue);
		if (sock_writeable(sk))
			sk_wake_async(sk, 2, POLL_OUT);
	}
}

KAPI void sock_def_destruct(struct sock *sk) { kfree(sk->sk_protinfo); }

KAPI void sk_send_sigurg(struct sock *sk)
{
	if (sk->sk_socket && sk->sk_socket->file && send_sigurg(&sk->sk_socket->file->f_owner))
		sk_wake_async(sk, 3, POLL_PRI);
}

// A pending timer holds one reference on the sock. mod_timer returns 0 only if the timer was idle,
// so rearming a pending one adds none. The timer's handler has to drop the reference when it has
// run.
KAPI void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires)
{
	if (!mod_timer(timer, expires))
		sock_hold(sk);
}

// The reference is dropped only if del_timer really removed the timer; once the handler has
// started, the reference is the handler's. __sock_put does not free the sock, so the caller needs
// a reference of its own.
KAPI void sk_stop_timer(struct sock *sk, struct timer_list *timer)
{
	if (timer_pending(timer) && del_timer(timer))
		__sock_put(sk);
}

// ---- time stamps -------------------------------------------------------------------------

KAPI void sock_enable_timestamp(struct sock *sk)
{
	if (!sock_flag(sk, SOCK_TIMESTAMP)) {
		sock_set_flag(sk, SOCK_TIMESTAMP);
		net_enable_timestamp();
	}
}

KAPI void sock_disable_timestamp(struct sock *sk)
{
	if (sock_flag(sk, SOCK_TIMESTAMP)) {
		sock_reset_flag(sk, SOCK_TIMESTAMP);
		net_disable_timestamp();
	}
}

// The last packet's stamp, enabling stamping first; -ENOENT before any.
static int sock_stamp(struct sock *sk, struct timespec *ts)
{
	// Stamping is switched on even if the call then fails with -ENOENT, so a later call can
	// succeed.
	sock_enable_timestamp(sk);
	*ts = ns_to_timespec(sk->sk_stamp);
	if (ts->tv_sec == -1)
		return -ENOENT;
	// A stamp of zero seconds is replaced by the present time, and stored so that the next read
	// gives the same answer.
	if (ts->tv_sec == 0) {
		sk->sk_stamp = ktime_get_real();
		*ts = ns_to_timespec(sk->sk_stamp);
	}
	return 0;
}

KAPI int sock_get_timestamp(struct sock *sk, struct timeval *userstamp)
{
	struct timespec ts;
	if (int err = sock_stamp(sk, &ts))
		return err;
	// Nanoseconds are cut, not rounded: 1999 ns become 1 us.
	struct timeval tv = {ts.tv_sec, (suseconds_t)(ts.tv_nsec / 1000)};
	return copy_to_user(userstamp, &tv, sizeof(tv)) ? -EFAULT : 0;
}

KAPI int sock_get_timestampns(struct sock *sk, struct timespec *userstamp)
{
	struct timespec ts;
	if (int err = sock_stamp(sk, &ts))
		return err;
	return copy_to_user(userstamp, &ts, sizeof(ts)) ? -EFAULT : 0;
}

// ---- operations of families without a feature --------------------------------------------

KAPI int sock_no_bind(struct socket *, struct sockaddr *, int) { return -EOPNOTSUPP; }
KAPI int sock_no_connect(struct socket *, struct sockaddr *, int, int) { return -EOPNOTSUPP; }
KAPI int sock_no_socketpair(struct socket *, struct socket *) { return -EOPNOTSUPP; }
KAPI int sock_no_accept(struct socket *, struct socket *, int) { return -EOPNOTSUPP; }
KAPI int sock_no_getname(struct socket *, struct sockaddr *, int *, int) { return -EOPNOTSUPP; }
// The result of poll is an event mask, not an error code; 0 says that nothing is ready.
KAPI unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *) { return 0; }
KAPI int sock_no_ioctl(struct socket *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
KAPI int sock_no_listen(struct socket *, int) { return -EOPNOTSUPP; }
KAPI int sock_no_shutdown(struct socket *, int) { return -EOPNOTSUPP; }
KAPI int sock_no_setsockopt(struct socket *, int, int, char *, int) { return -EOPNOTSUPP; }
KAPI int sock_no_getsockopt(struct socket *, int, int, char *, int *) { return -EOPNOTSUPP; }
KAPI int sock_no_sendmsg(struct kiocb *, struct socket *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
KAPI int sock_no_recvmsg(struct kiocb *, struct socket *, struct msghdr *, size_t, int) { return -EOPNOTSUPP; }
KAPI int sock_no_mmap(struct file *, struct socket *, struct vm_area_struct *) { return -ENODEV; }

// Stands in for real page sending by mapping the page and passing it to the ordinary sendmsg. One
// page is mapped, so offset plus size must stay within it. A short count is returned as it is.
KAPI ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct msghdr msg = {};
	msg.msg_flags = (unsigned)flags;
	char *kaddr = (char *)kmap(page);
	struct kvec iov = {kaddr + offset, size};
	int res = kernel_sendmsg(sock, &msg, &iov, 1, size);
	kunmap(page);
	return res;
}

KAPI int sock_common_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	struct sock *sk = sock->sk;
	return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

KAPI int sock_common_setsockopt(struct socket *sock, int level, int optname, char *optval, int optlen)
{
	struct sock *sk = sock->sk;
	return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

KAPI int sock_common_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	// The protocol takes the non-blocking flag apart from the rest. The name length is stored only
	// on success, and stays 0 if the protocol fills in no address.
	int err = sk->sk_prot->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

// ---- the protocol registry ---------------------------------------------------------------

static DEFINE_RWLOCK(proto_list_lock);
static LIST_HEAD(proto_list);

// The caller must not migrate between CPUs here, or two of them could update one counter.
static void generic_inuse_add(struct proto *prot, int inc) { *percpu_ptr(prot->inuse_percpu, smp_processor_id()) += inc; }

// Single counters may be negative: a socket added on CPU 0 and removed on CPU 1 leaves +1 and -1,
// and only the sum of 0 means anything. Possible CPUs are walked, not just those online, so that
// counts left on an offline one are included.
static int generic_inuse_getval(const struct proto *prot)
{
	int res = 0, *counts = prot->inuse_percpu;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			res += *percpu_ptr(counts, cpu);
	return res;
}

// The request and time-wait caches are named after the protocol; a cache
// keeps the name it was made with, which goes with it.
static struct kmem_cache *named_cache(const char *fmt, const char *proto_name, size_t size)
{
	// The two characters of %s vanish from the result and leave space for the terminator:
	// "tw_sock_%s" with "TCP" gives 10 + 3 = 13 bytes, and the name needs 12.
	size_t len = strlen(fmt) + strlen(proto_name);
	char *name = (char *)kmalloc(len, GFP_KERNEL);
	if (!name)
		return nullptr;
	snprintf(name, len, fmt, proto_name);
	struct kmem_cache *cache = kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN | SLAB_UBC, nullptr);
	if (!cache)
		kfree(name);
	return cache;
}

static void destroy_named_cache(struct kmem_cache **cache)
{
	if (!*cache)
		return;
	// The cache still uses the name until it is destroyed, so the pointer is fetched first and
	// freed afterwards.
	const char *name = kmem_cache_name(*cache);
	kmem_cache_destroy(*cache);
	kfree(name);
	*cache = nullptr;
}

KAPI int proto_register(struct proto *prot, int alloc_slab)
{
	// Both callbacks must be present to count as the protocol's own; if one is missing, both are
	// replaced by the generic per-CPU pair.
	bool own_inuse = prot->inuse_add && prot->inuse_getval;
	if (!own_inuse) {
		prot->inuse_percpu = alloc_percpu(int);
		if (!prot->inuse_percpu)
			return -ENOBUFS;
		prot->inuse_add = generic_inuse_add;
		prot->inuse_getval = generic_inuse_getval;
	}
	if (alloc_slab) {
		prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN | SLAB_UBC, nullptr);
		if (!prot->slab) {
			printk(KERN_CRIT "%s: Can't create sock SLAB cache!\n", prot->name);
			goto out;
		}
		if (prot->rsk_prot) {
			prot->rsk_prot->slab =
				named_cache("request_sock_%s", prot->name, (size_t)prot->rsk_prot->obj_size);
			if (!prot->rsk_prot->slab) {
				printk(KERN_CRIT "%s: Can't create request sock SLAB cache!\n", prot->name);
				goto out_free_sock_slab;
			}
		}
		if (prot->twsk_prot) {
			prot->twsk_prot->twsk_slab = named_cache("tw_sock_%s", prot->name, prot->twsk_prot->twsk_obj_size);
			if (!prot->twsk_prot->twsk_slab)
				goto out_free_request_sock_slab;
		}
	}
	{
		// Listed last, so that readers of the list never meet a half-prepared protocol.
		WriteGuard guard(&proto_list_lock);
		list_add(&prot->node, &proto_list);
	}
	return 0;

// The labels fall through and undo the steps in reverse order. All failures are reported as
// -ENOBUFS.
out_free_request_sock_slab:
	if (prot->rsk_prot)
		destroy_named_cache(&prot->rsk_prot->slab);
out_free_sock_slab:
	kmem_cache_destroy(prot->slab);
	prot->slab = nullptr;
out:
	if (!own_inuse) {
		free_percpu(prot->inuse_percpu);
		prot->inuse_percpu = nullptr;
		prot->inuse_add = nullptr;
		prot->inuse_getval = nullptr;
	}
	return -ENOBUFS;
}

// The protocol leaves the list first, so that /proc readers cannot reach what is freed next. No
// sock of it may still be alive, as its cache is destroyed here.
KAPI void proto_unregister(struct proto *prot)
{
	{
		WriteGuard guard(&proto_list_lock);
		list_del(&prot->node);
	}
	if (prot->inuse_percpu) {
		free_percpu(prot->inuse_percpu);
		prot->inuse_percpu = nullptr;
	}
	if (prot->slab) {
		kmem_cache_destroy(prot->slab);
		prot->slab = nullptr;
	}
	// The slab pointer may be null, for instance after registration without alloc_slab;
	// destroy_named_cache then does nothing.
	if (prot->rsk_prot)
		destroy_named_cache(&prot->rsk_prot->slab);
	if (prot->twsk_prot)
		destroy_named_cache(&prot->twsk_prot->twsk_slab);
}

// ---- /proc/net/protocols -----------------------------------------------------------------

static void *proto_seq_start(struct seq_file *seq, loff_t *pos) __acquires_shared(proto_list_lock)
{
	// The lock stays held from here to proto_seq_stop, which seq_file calls even when this returns
	// null. The show step in between must not sleep.
	read_lock(&proto_list_lock);
	// Position 0 yields the list head itself, which proto_seq_show recognises and prints as the
	// heading.
	return seq_list_start_head(&proto_list, *pos);
}

static void *proto_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	return seq_list_next(v, &proto_list, pos);
}

static void proto_seq_stop(struct seq_file *, void *) __releases_shared(proto_list_lock)
{
	read_unlock(&proto_list_lock);
}

static char proto_method_implemented(const void *method) { return method ? 'y' : 'n'; }

static int proto_seq_show(struct seq_file *seq, void *v)
{
	if (v == &proto_list) {
		seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
			   "press", "maxhdr", "slab", "module",
			   "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
		return 0;
	}
	struct proto *p = list_entry((struct list_head *)v, struct proto, node);
	// A count of -1 or an NI marks something the protocol does not keep. The y/n columns follow
	// the order of the two-letter headings, so a new method needs a change in the heading, the
	// format and the arguments together.
	seq_printf(seq,
		   "%-9s %4u %6d  %6d   %-3s %6u   %-3s  %-10s %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c "
		   "%2c %2c %2c %2c %2c\n",
		   p->name, p->obj_size, p->sockets_allocated ? atomic_read(p->sockets_allocated) : -1,
		   p->memory_allocated ? atomic_read(p->memory_allocated) : -1,
		   p->memory_pressure ? (*p->memory_pressure ? "yes" : "no") : "NI", p->max_header,
		   p->slab ? "yes" : "no", p->owner ? p->owner->name : "kernel", proto_method_implemented((void *)p->close),
		   proto_method_implemented((void *)p->connect), proto_method_implemented((void *)p->disconnect),
		   proto_method_implemented((void *)p->accept), proto_method_implemented((void *)p->ioctl),
		   proto_method_implemented((void *)p->init), proto_method_implemented((void *)p->destroy),
		   proto_method_implemented((void *)p->shutdown), proto_method_implemented((void *)p->setsockopt),
		   proto_method_implemented((void *)p->getsockopt), proto_method_implemented((void *)p->sendmsg),
		   proto_method_implemented((void *)p->recvmsg), proto_method_implemented((void *)p->sendpage),
		   proto_method_implemented((void *)p->bind), proto_method_implemented((void *)p->backlog_rcv),
		   proto_method_implemented((void *)p->hash), proto_method_implemented((void *)p->unhash),
		   proto_method_implemented((void *)p->get_port),
		   proto_method_implemented((void *)p->enter_memory_pressure));
	return 0;
}

static const struct seq_operations proto_seq_ops = {
	.start = proto_seq_start,
	.stop = proto_seq_stop,
	.next = proto_seq_next,
	.show = proto_seq_show,
};

static int proto_seq_open(struct inode *, struct file *file) { return seq_open(file, &proto_seq_ops); }

static const struct file_operations proto_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proto_seq_open,
	.release = seq_release,
};

// Every namespace gets its own file, but all of them print the one global list.
static int proto_init_net(struct net *net)
{
	return proc_net_fops_create(net, "protocols", 0444, &proto_seq_fops) ? 0 : -ENOMEM;
}

static void proto_exit_net(struct net *net) { proc_net_remove(net, "protocols"); }

static struct pernet_operations proto_net_ops = {
	.list = LIST_HEAD_INIT(proto_net_ops.list),
	.init = proto_init_net,
	.exit = proto_exit_net,
};

static int __init proto_init(void) { return register_pernet_subsys(&proto_net_ops); }
subsys_initcall(proto_init);

// ---- start-up ----------------------------------------------------------------------------

// Buffer defaults by the machine's memory.
KAPI void __init sk_init(void)
{
	// With 4 KiB pages the bounds are 16 MiB and 512 MiB. Machines in between keep the initial
	// values, and large ones get higher maxima while their defaults stay.
	if (num_physpages <= 4096) {
		sysctl_wmem_max = 32767;
		sysctl_rmem_max = 32767;
		sysctl_wmem_default = 32767;
		sysctl_rmem_default = 32767;
	} else if (num_physpages >= 131072) {
		sysctl_wmem_max = 131071;
		sysctl_rmem_max = 131071;
	}
}
