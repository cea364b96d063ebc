// The protocol-level socket: the generic part of every protocol's sock, the
// transport-protocol record proto, the ownership lock with its backlog,
// memory accounting of buffers, the default callbacks, the generic socket
// options, and the datagram and stream helpers every family shares.
// net/core/sock.cpp, net/core/datagram.cpp and net/core/stream.cpp own them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <kavix/timer.h>
#include <kavix/skbuff.h>
#include <kavix/net.h>
#include <kavix/socket.h>
#include <kavix/beancounter.h>
#include <kavix/bitops.h>
#include <asm/atomic.h>
#include <net/net_namespace.h>
#include <net/dst.h>
#include <net/route.h>
#include <kavix/errno.h>
#include <asm/page.h>

struct proto;
struct sk_filter;
struct dst_entry;
struct xfrm_policy;
struct module;
struct request_sock_ops;
struct timewait_sock_ops;
struct ve_struct;
struct kmem_cache;
struct poll_table_struct;

// The start of every sock, and of the time-wait socks that share the
// connection hash tables with them.
struct sock_common {
	unsigned short sk_family;
	volatile unsigned char sk_state; // 7 closed, 10 listening
	unsigned char sk_reuse;
	int sk_bound_ifindex; // 0 = any device
	struct hlist_node sk_hash_link;
	struct hlist_node sk_bind_link;
	atomic_t sk_refcount;
	unsigned int sk_hash;
	struct proto *sk_prot;
	struct net *sk_net; // one reference
};

// Ownership of a sock by a process: the spin lock bottom halves take, the
// owned flag, and the processes waiting to own it.
struct socket_lock {
	spinlock_t slock;
	int owned;
	wait_queue_head_t wq;
};

// Protocol states the generic code tests.
enum {
	TCP_ESTABLISHED = 1,
	TCP_SYN_SENT = 2,
	TCP_SYN_RECV = 3,
	TCP_FIN_WAIT1 = 4,
	TCP_FIN_WAIT2 = 5,
	TCP_TIME_WAIT = 6,
	TCP_CLOSE = 7,
	TCP_CLOSE_WAIT = 8,
	TCP_LAST_ACK = 9,
	TCP_LISTEN = 10,
	TCP_CLOSING = 11,
};

// sk_shutdown_bits.
#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
#define SHUTDOWN_MASK 3

// sk_user_locks.
#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
#define SOCK_BINDADDR_LOCK 4
#define SOCK_BINDPORT_LOCK 8

// Bits of sk_flags.
enum sock_flags {
	SOCK_DEAD = 0,
	SOCK_DONE = 1,
	SOCK_URGINLINE = 2,
	SOCK_KEEPOPEN = 3,
	SOCK_LINGER = 4,
	SOCK_BROADCAST = 6,
	SOCK_TIMESTAMP = 7,
	SOCK_ZAPPED = 8,
	SOCK_USE_WRITE_QUEUE = 9,
	SOCK_DBG = 10,
	SOCK_RCVTSTAMP = 11,
	SOCK_RCVTSTAMPNS = 12,
	SOCK_LOCALROUTE = 13,
	SOCK_QUEUE_SHRUNK = 14,
};

struct sock : sock_common {
	unsigned char sk_shutdown_bits : 2, sk_no_check : 2, sk_user_locks : 4;
	unsigned char sk_protocol;
	unsigned short sk_type;
	int sk_recv_limit;
	struct socket_lock sk_owner_lock;
	struct {
		struct sk_buff *head;
		struct sk_buff *tail;
	} sk_backlog;
	wait_queue_head_t *sk_sleep_queue;
	struct dst_entry *sk_route_cache;
	struct xfrm_policy *sk_ipsec_policy[2];
	// The last flow of each direction (in, out) and the policy it
	// resolved to (held, or none), while gen - 1 is the flow cache's
	// generation; 0 = nothing kept.
	spinlock_t sk_flow_lock;
	struct sk_flow_policy {
		u32 gen;
		struct flowi key;
		struct xfrm_policy *pol;
	} sk_flow_policy[2] __guarded_by(sk_flow_lock);
	rwlock_t sk_route_cache_lock;
	atomic_t sk_rmem_alloc;
	atomic_t sk_wmem_alloc;
	atomic_t sk_optmem_alloc;
	int sk_send_limit;
	struct sk_buff_head sk_receive_queue;
	struct sk_buff_head sk_write_queue;
	struct sk_buff_head sk_async_wait_queue;
	int sk_wmem_queued;
	int sk_forward_alloc;
	gfp_t sk_alloc_gfp;
	u32 sk_route_caps;
	int sk_gso_type;
	int sk_recv_lowat;
	unsigned long sk_flags;
	unsigned long sk_linger_ticks;
	struct sk_buff_head sk_error_queue;
	struct proto *sk_prot_creator;
	rwlock_t sk_callback_lock; // guards sk_sleep_queue, sk_socket and the callbacks against orphaning
	int sk_err;
	int sk_err_soft;
	unsigned short sk_ack_backlog;
	unsigned short sk_max_ack_backlog;
	u32 sk_priority;
	struct ucred sk_peer_cred;
	long sk_recv_timeout;
	long sk_send_timeout;
	struct sk_filter *sk_filter_prog;
	void *sk_protinfo;
	struct timer_list sk_timer;
	s64 sk_stamp;
	struct socket *sk_socket;
	void *sk_user_data;
	struct page *sk_send_page;
	int sk_send_page_offset;
	struct sk_buff *sk_send_head;
	int sk_write_pending;
	void (*sk_state_change)(struct sock *sk);
	void (*sk_data_ready)(struct sock *sk, int bytes);
	void (*sk_write_space)(struct sock *sk);
	void (*sk_error_report)(struct sock *sk);
	int (*sk_backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*sk_destruct)(struct sock *sk);
	struct sock_beancounter sk_ub_charge;
	struct ve_struct *sk_owner_env;
};

// The unstamped marker of sk_stamp: seconds -1.
#define SK_STAMP_UNSET (-1000000000LL)

struct proto {
	void (*close)(struct sock *sk, long timeout);
	int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*disconnect)(struct sock *sk, int flags);
	struct sock *(*accept)(struct sock *sk, int flags, int *err);
	int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
	int (*init)(struct sock *sk);
	int (*destroy)(struct sock *sk);
	void (*shutdown)(struct sock *sk, int how);
	int (*setsockopt)(struct sock *sk, int level, int optname, char *optval, int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char *optval, int *option);
	int (*compat_setsockopt)(struct sock *sk, int level, int optname, char *optval, int optlen);
	int (*compat_getsockopt)(struct sock *sk, int level, int optname, char *optval, int *option);
	int (*sendmsg)(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len);
	int (*recvmsg)(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		       int *addr_len);
	int (*sendpage)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
	int (*bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*hash)(struct sock *sk);
	void (*unhash)(struct sock *sk);
	int (*get_port)(struct sock *sk, unsigned short snum);
	void (*inuse_add)(struct proto *prot, int inc);
	int (*inuse_getval)(const struct proto *prot);
	int *inuse_percpu;
	void (*enter_memory_pressure)(void);
	atomic_t *memory_allocated;
	atomic_t *sockets_allocated;
	int *memory_pressure;
	int *sysctl_mem;
	int *sysctl_wmem;
	int *sysctl_rmem;
	int max_header;
	struct kmem_cache *slab;
	unsigned int obj_size;
	atomic_t *orphan_count;
	struct request_sock_ops *rsk_prot;
	struct timewait_sock_ops *twsk_prot;
	struct module *owner;
	char name[32];
	struct list_head node;
};

// Time-wait operations of a protocol (its own hooks follow in its Part).
struct tcp_timewait_sock;
struct timewait_sock_ops {
	struct kmem_cache *twsk_slab;
	unsigned int twsk_obj_size;
	// Whether a connecting socket may take the time-wait socket's 4-tuple
	// over (holding it then); reuse is asked for an automatic port.
	int (*twsk_unique)(struct sock *sk, struct tcp_timewait_sock *tw, int reuse);
};

// The net.core settings of this Part.
KAPI int sysctl_wmem_max, sysctl_rmem_max, sysctl_wmem_default, sysctl_rmem_default, sysctl_optmem_max;
KAPI int sysctl_somaxconn;
KAPI int sysctl_max_syn_backlog;

// ---- flags, references, links ----

static inline void sock_set_flag(struct sock *sk, enum sock_flags flag) { __set_bit(flag, &sk->sk_flags); }
static inline void sock_reset_flag(struct sock *sk, enum sock_flags flag) { __clear_bit(flag, &sk->sk_flags); }
static inline bool sock_flag(const struct sock *sk, enum sock_flags flag)
{
	return test_bit(flag, &sk->sk_flags);
}
static inline void sock_valbool_flag(struct sock *sk, enum sock_flags bit, int valbool)
{
	if (valbool)
		sock_set_flag(sk, bit);
	else
		sock_reset_flag(sk, bit);
}

KAPI void sk_free(struct sock *sk);
// The socket's route segments its packets in hardware or in the device
// layer. A socket that never chose a segmentation type builds one
// segment per buffer.
static inline bool sk_can_gso(const struct sock *sk)
{
	u32 want = (u32)sk->sk_gso_type << 16;
	return want && (sk->sk_route_caps & want) == want;
}
static inline void sock_hold(struct sock *sk) { atomic_inc(&sk->sk_refcount); }
// Drops a reference that cannot be the last.
static inline void __sock_put(struct sock *sk) { atomic_dec(&sk->sk_refcount); }
static inline void sock_put(struct sock *sk)
{
	if (atomic_dec_and_test(&sk->sk_refcount))
		sk_free(sk);
}

static inline bool sk_unhashed(const struct sock *sk) { return hlist_unhashed(&sk->sk_hash_link); }
static inline bool sk_hashed(const struct sock *sk) { return !sk_unhashed(sk); }
static inline void sk_node_init(struct hlist_node *node) { node->pprev = nullptr; }
static inline struct sock *sk_head(const struct hlist_head *head)
{
	return head->first ? (struct sock *)hlist_entry(head->first, struct sock_common, sk_hash_link) : nullptr;
}
static inline struct sock *sk_next(const struct sock *sk)
{
	struct hlist_node *n = sk->sk_hash_link.next;
	return n ? (struct sock *)hlist_entry(n, struct sock_common, sk_hash_link) : nullptr;
}
// The socks of a port or protocol chain (linked by sk_hash_link).
#define sk_chain_for_each(sk, node, head)                                                                  \
	for (node = (head)->first;                                                                          \
	     node && ((sk = (struct sock *)hlist_entry(node, struct sock_common, sk_hash_link)), true);      \
	     node = node->next)
static inline void __sk_add_node(struct sock *sk, struct hlist_head *list) { hlist_add_head(&sk->sk_hash_link, list); }
// The table holds a reference while the sock is on it.
static inline void sk_add_node(struct sock *sk, struct hlist_head *list)
{
	sock_hold(sk);
	__sk_add_node(sk, list);
}
static inline bool sk_del_node_init(struct sock *sk)
{
	if (sk_unhashed(sk))
		return false;
	hlist_del_init(&sk->sk_hash_link);
	__sock_put(sk);
	return true;
}

// Detaches the sock from its user-side socket (under the callback lock).
static inline void sock_orphan(struct sock *sk)
{
	write_lock_bh(&sk->sk_callback_lock);
	sock_set_flag(sk, SOCK_DEAD);
	sk->sk_socket = nullptr;
	sk->sk_sleep_queue = nullptr;
	write_unlock_bh(&sk->sk_callback_lock);
}
static inline void sock_graft(struct sock *sk, struct socket *parent)
{
	write_lock_bh(&sk->sk_callback_lock);
	sk->sk_sleep_queue = &parent->wait;
	parent->sk = sk;
	sk->sk_socket = parent;
	write_unlock_bh(&sk->sk_callback_lock);
}

static inline int sock_error(struct sock *sk)
{
	if (likely(!sk->sk_err))
		return 0;
	return -xchg(&sk->sk_err, 0);
}
// A call's wait: the option keeps the ticks as set, the wait covers them.
static inline long sock_rcvtimeo(const struct sock *sk, bool noblock)
{
	return noblock ? 0 : wait_ticks(sk->sk_recv_timeout);
}
static inline long sock_sndtimeo(const struct sock *sk, bool noblock)
{
	return noblock ? 0 : wait_ticks(sk->sk_send_timeout);
}
static inline int sock_rcvlowat(const struct sock *sk, int waitall, int len)
{
	int lowat = sk->sk_recv_lowat < len ? sk->sk_recv_lowat : len;
	return (waitall ? len : lowat) ?: 1;
}
// The error of a wait a signal ended: restartable only without a time-out.
static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }

static inline void sk_wake_async(struct sock *sk, int how, int band)
{
	if (sk->sk_socket && sk->sk_socket->fasync_list)
		sock_wake_async(sk->sk_socket, how, band);
}

// ---- buffers owned by a sock ----

KAPI void sock_wfree(struct sk_buff *skb);
KAPI void sock_rfree(struct sk_buff *skb);
static inline void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
	sock_hold(sk);
	skb->owner_sock = sk;
	skb->destructor = sock_wfree;
	atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);
}
static inline void skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
	skb->owner_sock = sk;
	skb->destructor = sock_rfree;
	atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
}
// The othersockbuf charge of a send buffer of size data bytes: the power
// of two (at least 64) its rounded data and shared info take, and the
// descriptor.
static inline unsigned long skb_charge_size(unsigned long size)
{
	unsigned long need = SKB_DATA_ALIGN(size) + sizeof(struct skb_shared_info), p = 64;
	while (p < need)
		p <<= 1;
	return p + sizeof(struct sk_buff);
}
// The most data whose charge fits in chargesize bytes.
static inline unsigned long skb_charge_datalen(unsigned long chargesize)
{
	unsigned long slab = chargesize - sizeof(struct sk_buff), p = 64;
	while (p * 2 <= slab)
		p <<= 1;
	return p > sizeof(struct skb_shared_info) ? (p - sizeof(struct skb_shared_info)) & ~127UL : 0;
}

static inline int sock_writeable(const struct sock *sk)
{
	return atomic_read(&sk->sk_wmem_alloc) < (sk->sk_send_limit / 2);
}

// ---- life of a sock (sock.cpp) ----

KAPI struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot);
KAPI void sock_init_data(struct socket *sock, struct sock *sk);
KAPI struct sock *sk_clone(const struct sock *sk, gfp_t priority);
KAPI void sk_common_release(struct sock *sk);
KAPI int sock_i_uid(struct sock *sk);
KAPI unsigned long sock_i_ino(struct sock *sk);

KAPI struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
KAPI struct sk_buff *sock_rmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
KAPI void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
KAPI void sock_kfree_s(struct sock *sk, void *mem, int size);
KAPI struct sk_buff *sock_alloc_send_skb2(struct sock *sk, unsigned long size, unsigned long size2, int noblock,
					  int *errcode);
KAPI struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode);
KAPI [[nodiscard]] int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
KAPI int sk_receive_skb(struct sock *sk, struct sk_buff *skb, int nested);

KAPI void lock_sock_nested(struct sock *sk, int subclass);
static inline void lock_sock(struct sock *sk) { lock_sock_nested(sk, 0); }
KAPI void release_sock(struct sock *sk);
#define sock_owned_by_user(sk) ((sk)->sk_owner_lock.owned)
#define bh_lock_sock(sk) spin_lock(&(sk)->sk_owner_lock.slock)
#define bh_unlock_sock(sk) spin_unlock(&(sk)->sk_owner_lock.slock)
KAPI int sk_wait_data(struct sock *sk, long *timeo);

// A scope that owns the sock.
class SockGuard {
	struct sock *sk_;

public:
	explicit SockGuard(struct sock *sk) : sk_(sk) { lock_sock(sk); }
	~SockGuard() { release_sock(sk_); }
	SockGuard(const SockGuard &) = delete;
	SockGuard &operator=(const SockGuard &) = delete;
};

KAPI void sock_def_wakeup(struct sock *sk);
KAPI void sock_def_readable(struct sock *sk, int len);
KAPI void sock_def_error_report(struct sock *sk);
KAPI void sock_def_write_space(struct sock *sk);
KAPI void sock_def_destruct(struct sock *sk);
KAPI void sk_send_sigurg(struct sock *sk);
KAPI void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires);
KAPI void sk_stop_timer(struct sock *sk, struct timer_list *timer);

KAPI void sock_enable_timestamp(struct sock *sk);
KAPI void sock_disable_timestamp(struct sock *sk);
struct timeval;
struct timespec;
KAPI int sock_get_timestamp(struct sock *sk, struct timeval *userstamp);
KAPI int sock_get_timestampns(struct sock *sk, struct timespec *userstamp);

// The operations of families without a feature.
KAPI int sock_no_bind(struct socket *, struct sockaddr *, int);
KAPI int sock_no_connect(struct socket *, struct sockaddr *, int, int);
KAPI int sock_no_socketpair(struct socket *, struct socket *);
KAPI int sock_no_accept(struct socket *, struct socket *, int);
KAPI int sock_no_getname(struct socket *, struct sockaddr *, int *, int);
KAPI unsigned int sock_no_poll(struct file *, struct socket *, struct poll_table_struct *);
KAPI int sock_no_ioctl(struct socket *, unsigned int, unsigned long);
KAPI int sock_no_listen(struct socket *, int);
KAPI int sock_no_shutdown(struct socket *, int);
KAPI int sock_no_setsockopt(struct socket *, int, int, char *, int);
KAPI int sock_no_getsockopt(struct socket *, int, int, char *, int *);
KAPI int sock_no_sendmsg(struct kiocb *, struct socket *, struct msghdr *, size_t);
KAPI int sock_no_recvmsg(struct kiocb *, struct socket *, struct msghdr *, size_t, int);
KAPI int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
KAPI ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
KAPI int sock_common_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
KAPI int sock_common_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags);
KAPI int sock_common_setsockopt(struct socket *sock, int level, int optname, char *optval, int optlen);

// The generic options of level 1 (sock_options.cpp).
KAPI int sock_setsockopt(struct socket *sock, int level, int op, char *optval, int optlen);
KAPI int sock_getsockopt(struct socket *sock, int level, int op, char *optval, int *optlen);

KAPI [[nodiscard]] int proto_register(struct proto *prot, int alloc_slab);
// Buffer-size defaults by the machine's memory, at the socket layer's start-up.
KAPI void sk_init(void);
KAPI void proto_unregister(struct proto *prot);

static inline void sk_dst_reset(struct sock *sk)
{
	write_lock(&sk->sk_route_cache_lock);
	struct dst_entry *old = sk->sk_route_cache;
	sk->sk_route_cache = nullptr;
	write_unlock(&sk->sk_route_cache_lock);
	dst_release(old);
}

// The socket's cached route unless it went obsolete and its family will
// not vouch for it again; such a route is dropped from the socket. The
// caller owns the socket; the second form takes the route's lock and
// hands out a reference.
KAPI struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie);
KAPI struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie);

// ---- datagram helpers (datagram.cpp) ----

KAPI struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned flags, int noblock, int *err);
KAPI void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
KAPI void skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags);
KAPI [[nodiscard]] int skb_copy_datagram_iovec(const struct sk_buff *from, int offset, struct iovec *to, int size);
KAPI [[nodiscard]] int skb_copy_and_csum_datagram_iovec(struct sk_buff *skb, int hlen, struct iovec *iov);
KAPI __sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len);
KAPI __sum16 __skb_checksum_complete(struct sk_buff *skb);
KAPI unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);

// ---- stream helpers (stream.cpp) ----

#define SK_STREAM_MEM_QUANTUM ((int)PAGE_SIZE)
KAPI void sk_stream_write_space(struct sock *sk);
KAPI int sk_stream_wait_connect(struct sock *sk, long *timeo_p);
KAPI void sk_stream_wait_close(struct sock *sk, long timeo);
KAPI int __sk_stream_wait_memory(struct sock *sk, long *timeo_p, unsigned long amount);
static inline int sk_stream_wait_memory(struct sock *sk, long *timeo_p) { return __sk_stream_wait_memory(sk, timeo_p, 0); }
KAPI void sk_stream_rfree(struct sk_buff *skb);
KAPI int sk_stream_error(struct sock *sk, int flags, int err);
KAPI void __sk_stream_mem_reclaim(struct sock *sk);
KAPI int sk_stream_mem_schedule(struct sock *sk, int size, int kind);
KAPI void sk_stream_kill_queues(struct sock *sk);

// ---- time stamps on received messages (socket.cpp) ----

KAPI void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
static inline void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	if (sock_flag(sk, SOCK_RCVTSTAMP))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sk->sk_stamp = skb->stamp;
}
