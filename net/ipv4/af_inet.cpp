// The IPv4 family: its socket kinds and their creation, its
// per-environment state, and the start-up of the IPv4 layer.
#include <kavix/mroute.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <kavix/net.h>
#include <kavix/socket.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/seq_file.h>
#include <kavix/fs.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/sockios.h>
#include <kavix/inetdevice.h>
#include <net/inet_sock.h>
#include <kavix/igmp.h>
#include <net/udp.h>
#include <net/tcp_conn.h>
#include <net/inet_hashtables.h>
#include <kavix/err.h>
#include <kavix/random.h>
#include <asm/checksum.h>
#include <kavix/fs.h>
#include <net/raw.h>
#include <kavix/beancounter.h>
#include "internal.h"

// Connects the socket calls to the IPv4 protocols and builds the IPv4 state of each network
// environment. inetsw holds one list of protocol entries per socket type; inet_create picks an
// entry, which gives the socket its ops and the sock its sk_prot. From then on the operations here
// do the common checks, locking and socket states and leave the rest to sk_prot. inet_init fills
// the lists at start-up, while ipv4_net_init runs per environment. The offload functions split
// large packets through the handlers in inet_protos.
static struct list_head inetsw[SOCK_MAX];
// Guards the lists, and also the one-time setting of inet_ehash_secret.
static DEFINE_SPINLOCK(inetsw_lock);

// Permanent entries form the head of each list, and a new entry goes right behind them. A later
// entry therefore cannot take over a permanent protocol, but it is found before the other entries
// that are not permanent.
KAPI void inet_register_protosw(struct inet_protosw *p)
{
	if (p->type >= SOCK_MAX) {
		printk(KERN_ERR "Attempt to register invalid socket type %d.\n", p->type);
		return;
	}
	SpinGuard g(&inetsw_lock);
	struct list_head *last_perm = &inetsw[p->type];
	struct inet_protosw *answer;
	list_for_each_entry(answer, &inetsw[p->type], list) {
		// No permanent entry can follow one that is not, so the search for a conflict ends here.
		if (!(answer->flags & INET_PROTOSW_PERMANENT))
			break;
		if (p->protocol == answer->protocol) {
			printk(KERN_ERR "Attempt to override permanent protocol %d.\n", p->protocol);
			return;
		}
		last_perm = &answer->list;
	}
	list_add(&p->list, last_perm);
}

KAPI void inet_unregister_protosw(struct inet_protosw *p)
{
	if (p->flags & INET_PROTOSW_PERMANENT) {
		printk(KERN_ERR "Attempt to unregister permanent protocol %d.\n", p->protocol);
		return;
	}
	{
		SpinGuard g(&inetsw_lock);
		list_del(&p->list);
	}
	// Can sleep, so it has to wait until the spinlock is released.
	synchronize_net();
}

static void inet_sock_destruct(struct sock *sk)
{
	__skb_queue_purge(&sk->sk_receive_queue);
	__skb_queue_purge(&sk->sk_error_queue);
	// A sock that still looks in use is only reported, and its route and options are left alone.
	if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
		printk("Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
		return;
	}
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk("Attempt to release alive inet socket %p\n", sk);
		return;
	}
	// With the queues purged, all four counts must be zero; anything else means a buffer was
	// charged and not given back.
	BUG_TRAP(!atomic_read(&sk->sk_rmem_alloc));
	BUG_TRAP(!atomic_read(&sk->sk_wmem_alloc));
	BUG_TRAP(!sk->sk_wmem_queued);
	BUG_TRAP(!sk->sk_forward_alloc);
	dst_release(sk->sk_route_cache);
	sk->sk_route_cache = nullptr;
	kfree(inet_sk(sk)->ip_opts);
	inet_sk(sk)->ip_opts = nullptr;
	ip_cork_release(inet_sk(sk));
}

KAPI int inet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	long timeout = 0;
	// An exiting process does not linger, so its teardown is not held up by a slow peer.
	if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
		timeout = (long)sk->sk_linger_ticks;
	// Detached before the close, which may free the sock. A second release finds null and returns
	// 0.
	sock->sk = nullptr;
	// The protocol closes the sock as its own environment.
	ExecEnvGuard env(sk->sk_owner_env);
	ip_mc_drop_socket(sk);
	sk->sk_prot->close(sk, timeout);
	return 0;
}

KAPI int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	auto *addr = (struct sockaddr_in *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	unsigned type = inet_addr_type(sk->sk_net, addr->sin_addr.s_addr);
	// An address that is not local to the environment passes only if the sysctl or the socket's
	// freebind allows it; INADDR_ANY, multicast and broadcast addresses need no such leave.
	if (!sysctl_ip_nonlocal_bind && !inet->freebind && addr->sin_addr.s_addr != htonl(INADDR_ANY) && type != RTN_LOCAL &&
	    type != RTN_MULTICAST && type != RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	unsigned short snum = ntohs(addr->sin_port);
	if (snum && snum < PROT_SOCK && !capable(CAP_NET_BIND_SERVICE))
		return -EACCES;
	lock_sock(sk);
	int err = -EINVAL;
	// A socket is bound once: num already set, or any state but closed, gives -EINVAL.
	if (sk->sk_state != TCP_CLOSE || inet->num)
		goto out;
	// Stored before get_port, which is handed only the sock and the port and so must find the
	// address there when it looks for conflicts. A failure sets both back to zero.
	inet->rcv_saddr = inet->saddr = addr->sin_addr.s_addr;
	if (type == RTN_MULTICAST || type == RTN_BROADCAST)
		inet->saddr = 0; // the device's address is used
	if (sk->sk_prot->get_port(sk, snum)) {
		inet->saddr = inet->rcv_saddr = 0;
		err = -EADDRINUSE;
		goto out;
	}
	// The lock bits record what the user chose: an INADDR_ANY address or port 0 sets none.
	// inet_sk_rebuild_header leaves an address marked this way unchanged.
	if (inet->rcv_saddr)
		sk->sk_user_locks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->sk_user_locks |= SOCK_BINDPORT_LOCK;
	inet->sport = htons(inet->num);
	inet->peer_addr = 0;
	inet->dport = 0;
	// A route cached before the bind may have been chosen for another source address.
	dst_release(sk->sk_route_cache);
	sk->sk_route_cache = nullptr;
	err = 0;
out:
	release_sock(sk);
	return err;
}

// Port 0 lets the protocol choose. Callers look at num without the lock, so it is tested again
// here; of two threads sending at once, only the first picks a port.
static int inet_autobind(struct sock *sk)
{
	lock_sock(sk);
	struct inet_sock *inet = inet_sk(sk);
	if (!inet->num) {
		if (sk->sk_prot->get_port(sk, 0)) {
			release_sock(sk);
			return -EAGAIN;
		}
		inet->sport = htons(inet->num);
	}
	release_sock(sk);
	return 0;
}

KAPI int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int)
{
	struct sock *sk = sock->sk;
	// Connecting to AF_UNSPEC dissolves the association with the peer. The length is tested first,
	// so that the family is not read from an address too short to hold one.
	if (addr_len >= (int)sizeof(uaddr->sa_family) && uaddr->sa_family == AF_UNSPEC)
		return sk->sk_prot->disconnect(sk, 0);
	if (!inet_sk(sk)->num && inet_autobind(sk))
		return -EAGAIN;
	return sk->sk_prot->connect(sk, uaddr, addr_len);
}

KAPI int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	auto *sin = (struct sockaddr_in *)uaddr;
	memset(sin, 0, sizeof(*sin));
	sin->sin_family = AF_INET;
	if (peer) {
		// With peer equal to 1 the socket must be connected. Another nonzero value needs only a
		// remote port, so it also names the peer of a socket in SYN_SENT or already closed.
		if (!inet->dport || (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1))
			return -ENOTCONN;
		sin->sin_port = inet->dport;
		sin->sin_addr.s_addr = inet->peer_addr;
	} else {
		sin->sin_port = inet->sport;
		// rcv_saddr is zero when the socket is bound to any address; saddr then tells which source
		// address it uses.
		sin->sin_addr.s_addr = inet->rcv_saddr ? inet->rcv_saddr : inet->saddr;
	}
	*uaddr_len = (int)sizeof(*sin);
	return 0;
}

KAPI int inet_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;
	if (!inet_sk(sk)->num && inet_autobind(sk))
		return -EAGAIN;
	return sk->sk_prot->sendmsg(iocb, sk, msg, size);
}

KAPI ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	if (!inet_sk(sk)->num && inet_autobind(sk))
		return -EAGAIN;
	if (sk->sk_prot->sendpage)
		return sk->sk_prot->sendpage(sk, page, offset, size, flags);
	return sock_no_sendpage(sock, page, offset, size, flags);
}

// The flow of a connection's packets, towards the first hop of its
// source route if it has one.
static struct flowi inet_sk_flow(struct sock *sk, __be32 saddr)
{
	struct inet_sock *inet = inet_sk(sk);
	struct flowi fl = {};
	fl.out_ifindex = sk->sk_bound_ifindex;
	fl.daddr = inet->ip_opts && inet->ip_opts->srr_off ? inet->ip_opts->final_dst : inet->peer_addr;
	fl.saddr = saddr;
	fl.tos = RT_TOS(inet->tos);
	if (sock_flag(sk, SOCK_LOCALROUTE))
		fl.scope = RT_SCOPE_LINK;
	fl.proto = sk->sk_protocol;
	fl.fl_ip_sport = inet->sport;
	fl.fl_ip_dport = inet->dport;
	return fl;
}

// A connection still opening whose address went away (a dial-up link
// came back with another) takes the address of its new route.
static int inet_sk_reselect_saddr(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 old_saddr = inet->saddr;
	// The first lookup leaves the source open so that routing picks one. The second repeats it
	// with the addresses found and on behalf of the sock.
	struct flowi fl = inet_sk_flow(sk, 0);
	struct rtable *rt;
	int err = __ip_route_output_key(sk->sk_net, &rt, &fl);
	if (err)
		return err;
	// Both addresses must be copied out before ip_rt_put gives up the route they are read from.
	fl.saddr = rt->rt_src;
	fl.daddr = rt->rt_dst;
	ip_rt_put(rt);
	if ((err = ip_route_output_flow(sk->sk_net, &rt, &fl, sk, 0)) != 0)
		return err;
	sk_setup_caps(sk, &rt->dst);
	__be32 new_saddr = rt->rt_src;
	if (new_saddr == old_saddr)
		return 0;
	if (sysctl_ip_dynaddr > 1)
		printk(KERN_INFO "%s(): shifting inet->saddr from %d.%d.%d.%d to %d.%d.%d.%d\n", "inet_sk_reselect_saddr",
		       NIPQUAD(old_saddr), NIPQUAD(new_saddr));
	inet->saddr = inet->rcv_saddr = new_saddr;
	// The connection's chain follows its new address.
	sk->sk_prot->unhash(sk);
	sk->sk_prot->hash(sk);
	return 0;
}

KAPI int inet_sk_rebuild_header(struct sock *sk)
{
	// A cached route that still holds needs no further work; past this point a new one is looked
	// up from the sock's own addresses.
	if (__sk_dst_check(sk, 0))
		return 0;
	struct inet_sock *inet = inet_sk(sk);
	struct flowi fl = inet_sk_flow(sk, inet->saddr);
	struct rtable *rt;
	int err = ip_route_output_flow(sk->sk_net, &rt, &fl, sk, 0);
	if (!err) {
		sk_setup_caps(sk, &rt->dst);
		return 0;
	}
	sk->sk_route_caps = 0;
	// The source address may change only during SYN_SENT, with ip_dynaddr on and no address bound
	// by the user; later the peer knows the connection by that address. If this does not apply or
	// fails, the error is kept in sk_err_soft as a positive number.
	if (!sysctl_ip_dynaddr || sk->sk_state != TCP_SYN_SENT || (sk->sk_user_locks & SOCK_BINDADDR_LOCK) ||
	    (err = inet_sk_reselect_saddr(sk)) != 0)
		sk->sk_err_soft = -err;
	return err;
}

KAPI int inet_shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk;
	// how 0, 1, 2 become the bits 1 (receive), 2 (send), 3 (both).
	how++;
	// After the increment, -1 has become 0 and 3 has become 4, and both are refused here.
	if ((how & ~SHUTDOWN_MASK) || !how)
		return -EINVAL;
	lock_sock(sk);
	// Settles a connect that returned before its handshake ended: an unfinished or failed one
	// becomes SS_DISCONNECTING, any other SS_CONNECTED.
	if (sock->state == SS_CONNECTING) {
		if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
			sock->state = SS_DISCONNECTING;
		else
			sock->state = SS_CONNECTED;
	}
	int err = 0;
	switch (sk->sk_state) {
	case TCP_CLOSE:
		// The caller gets -ENOTCONN, yet the shutdown bits are still set, so that whoever
		// sk_state_change wakes can see them.
		err = -ENOTCONN;
		[[fallthrough]];
	default:
		sk->sk_shutdown_bits |= how;
		if (sk->sk_prot->shutdown)
			sk->sk_prot->shutdown(sk, how);
		break;
	case TCP_LISTEN:
		// Shutting down only the send side of a listener does nothing and returns 0. With the
		// receive side included, it stops listening through disconnect, just as any shutdown
		// abandons a connection in SYN_SENT.
		if (!(how & RCV_SHUTDOWN))
			break;
		[[fallthrough]];
	case TCP_SYN_SENT:
		err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		break;
	}
	sk->sk_state_change(sk);
	release_sock(sk);
	return err;
}

KAPI int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	// Routing, ARP and interface requests act on the environment the socket belongs to, whoever
	// makes the call.
	struct net *net = sk->sk_net;
	switch (cmd) {
	case SIOCGSTAMP:
		return sock_get_timestamp(sk, (struct timeval *)arg);
	case SIOCGSTAMPNS:
		return sock_get_timestampns(sk, (struct timespec *)arg);
	case SIOCADDRT:
	case SIOCDELRT:
	case SIOCRTMSG:
		return ip_rt_ioctl(net, cmd, (void *)arg);
	case SIOCDARP:
	case SIOCGARP:
	case SIOCSARP:
		return arp_ioctl(net, cmd, (void *)arg);
	case SIOCSIFFLAGS:
	case SIOCGIFADDR:
	case SIOCSIFADDR:
	case SIOCGIFDSTADDR:
	case SIOCSIFDSTADDR:
	case SIOCGIFBRDADDR:
	case SIOCSIFBRDADDR:
	case SIOCGIFNETMASK:
	case SIOCSIFNETMASK:
	case SIOCSIFPFLAGS:
	case SIOCGIFPFLAGS:
		return devinet_ioctl(net, cmd, (void *)arg);
	default:
		// -ENOIOCTLCMD says that the command is unknown here, which leaves the caller free to try
		// another handler.
		return sk->sk_prot->ioctl ? sk->sk_prot->ioctl(sk, (int)cmd, arg) : -ENOIOCTLCMD;
	}
}

const struct proto_ops inet_dgram_ops = {
	.family = PF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = udp_poll,
	.ioctl = inet_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = sock_common_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_sendpage,
};

// ---- stream sockets ----

KAPI int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	if (addr_len < (int)sizeof(uaddr->sa_family))
		return -EINVAL;
	// Held until every return, but the wait below gives ownership up while asleep. Another thread
	// may disconnect the sock in that time, so the state is read afresh afterwards.
	SockGuard g(sk);
	if (uaddr->sa_family == AF_UNSPEC) {
		int err = sk->sk_prot->disconnect(sk, flags);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		return err;
	}
	int err;
	// sock->state is the socket's view of the connection, sk_state the protocol's. err is set for
	// a wait that does not finish: -EINPROGRESS for the call that starts the handshake, -EALREADY
	// for a later one.
	switch (sock->state) {
	default:
		return -EINVAL;
	case SS_CONNECTED:
		return -EISCONN;
	case SS_CONNECTING:
		err = -EALREADY;
		break;
	case SS_UNCONNECTED:
		if (sk->sk_state != TCP_CLOSE)
			return -EISCONN;
		err = sk->sk_prot->connect(sk, uaddr, addr_len);
		if (err < 0)
			return err;
		sock->state = SS_CONNECTING;
		err = -EINPROGRESS;
		break;
	}
	long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
	if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
		if (!timeo)
			return err;
		// Sleeps until the handshake ends one way or the other.
		while ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
			DEFINE_WAIT(wait);
			// Queued before ownership is released, so a wakeup that comes between the two steps is
			// not lost.
			prepare_to_wait(sk->sk_sleep_queue, &wait, TASK_INTERRUPTIBLE);
			release_sock(sk);
			timeo = schedule_timeout(timeo);
			lock_sock(sk);
			finish_wait(sk->sk_sleep_queue, &wait);
			if (signal_pending(current))
				return sock_intr_errno(timeo);
			if (!timeo)
				return err;
		}
	}
	// Closed at this point means the attempt was refused, timed out or was disconnected by another
	// thread. The disconnect resets the sock so that it can try again; if that fails,
	// SS_DISCONNECTING makes further connects return -EINVAL.
	if (sk->sk_state == TCP_CLOSE) {
		err = sock_error(sk) ?: -ECONNABORTED;
		sock->state = SS_UNCONNECTED;
		if (sk->sk_prot->disconnect(sk, flags))
			sock->state = SS_DISCONNECTING;
		return err;
	}
	sock->state = SS_CONNECTED;
	return 0;
}

KAPI int inet_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk1 = sock->sk;
	int err = -EINVAL;
	struct sock *sk2 = sk1->sk_prot->accept(sk1, flags, &err);
	if (!sk2)
		return err;
	SockGuard g(sk2);
	// A closed sock is allowed here, since the connection can end between the handshake and its
	// acceptance. The caller still gets a socket and learns of the end when using it.
	BUG_TRAP((1 << sk2->sk_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT) | (1 << TCP_CLOSE)));
	sock_graft(sk2, newsock);
	newsock->state = SS_CONNECTED;
	return 0;
}

KAPI int inet_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	SockGuard g(sk);
	if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
		return -EINVAL;
	unsigned char old = sk->sk_state;
	if (!((1 << old) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN))))
		return -EINVAL;
	// Calling listen on a socket that already listens only changes its backlog.
	if (old != TCP_LISTEN) {
		int err = inet_csk_listen_start(sk, backlog);
		if (err)
			return err;
	}
	sk->sk_max_ack_backlog = (unsigned short)backlog;
	return 0;
}

const struct proto_ops inet_stream_ops = {
	.family = PF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet_getname,
	.poll = tcp_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = nullptr,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = inet_sendmsg,
	.recvmsg = sock_common_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = tcp_sendpage,
};

// The order counts within a type, because protocol 0 takes the first entry: UDP stands before
// UDP-Lite, so SOCK_DGRAM with 0 gives UDP. A capability of -1 asks for no privilege, as
// inet_create checks only positive ones.
static struct inet_protosw inetsw_array[] = {
	{
		.list = {},
		.type = SOCK_STREAM,
		.protocol = IPPROTO_TCP,
		.prot = &tcp_prot,
		.ops = &inet_stream_ops,
		.capability = -1,
		.no_check = 0,
		.flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
	},
	{
		.list = {},
		.type = SOCK_DGRAM,
		.protocol = IPPROTO_UDP,
		.prot = &udp_prot,
		.ops = &inet_dgram_ops,
		.capability = -1,
		.no_check = 0,
		.flags = INET_PROTOSW_PERMANENT,
	},
	{
		.list = {},
		.type = SOCK_DGRAM,
		.protocol = IPPROTO_UDPLITE,
		.prot = &udplite_prot,
		.ops = &inet_dgram_ops,
		.capability = -1,
		.no_check = 0,
		.flags = INET_PROTOSW_PERMANENT,
	},
	{
		.list = {},
		.type = SOCK_RAW,
		.protocol = IPPROTO_IP, // any: the socket's own is asked
		.prot = &raw_prot,
		.ops = &inet_sockraw_ops,
		.capability = CAP_NET_RAW,
		.no_check = 0,
		.flags = INET_PROTOSW_REUSE,
	},
};

// Drawn when the first connecting socket is made rather than at boot,
// so the pool has gathered what the devices and timers gave it; 0 is
// never drawn, as it marks the secret as missing.
KAPI void build_ehash_secret(void)
{
	u32 rnd;
	do {
		get_random_bytes(&rnd, sizeof(rnd));
	} while (!rnd);
	// Two threads may draw at the same time. The first value stored stays, since replacing it
	// would make connections already hashed with it impossible to find.
	SpinGuard g(&inetsw_lock);
	if (!inet_ehash_secret)
		inet_ehash_secret = rnd;
}

static int inet_create(struct net *net, struct socket *sock, int protocol)
{
	if (sock->type < 0 || sock->type >= SOCK_MAX)
		return -ESOCKTNOSUPPORT;
	if (unlikely(!inet_ehash_secret) && sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		build_ehash_secret();
	// Outside the host only some protocols may be asked for; the check
	// is on the protocol asked, not on the kind that would serve it.
	int err = qz_security_protocol_check(protocol);
	if (err)
		return err;
	sock->state = SS_UNCONNECTED;
	struct inet_protosw *answer = nullptr, *p;
	err = -ESOCKTNOSUPPORT;
	{
		SpinGuard g(&inetsw_lock);
		// An exact match wins, protocol 0 takes the number of the first entry, and an entry with
		// protocol 0 serves any number asked. SOCK_STREAM with 0 becomes TCP, and SOCK_RAW with 1
		// gets the raw entry. SOCK_RAW with 0 matches nothing, because 0 against 0 does not count,
		// and ends in -EPROTONOSUPPORT. An empty list leaves -ESOCKTNOSUPPORT.
		list_for_each_entry(p, &inetsw[sock->type], list) {
			err = 0;
			if (protocol == p->protocol) {
				if (protocol != IPPROTO_IP) {
					answer = p;
					break;
				}
			} else {
				if (protocol == IPPROTO_IP) {
					protocol = p->protocol;
					answer = p;
					break;
				}
				if (p->protocol == IPPROTO_IP) {
					answer = p;
					break;
				}
			}
			err = -EPROTONOSUPPORT;
		}
	}
	if (!answer)
		return err ? err : -ESOCKTNOSUPPORT;
	if (answer->capability > 0 && !capable(answer->capability))
		return -EPERM;
	sock->ops = answer->ops;
	struct sock *sk = sk_alloc(net, PF_INET, GFP_KERNEL, answer->prot);
	if (!sk)
		return -ENOBUFS;
	// A stream socket counts in numtcpsock, any other in numothersock.
	if (ub_sock_charge(sk, PF_INET, sock->type)) {
		// Nothing but the allocation has to be undone yet, so sk_free is enough. When the
		// protocol's init fails further down, the sock is attached and perhaps hashed, which takes
		// sk_common_release.
		sk_free(sk);
		return -ENOBUFS;
	}
	sk->sk_no_check = (unsigned char)(answer->no_check & 3);
	if (answer->flags & INET_PROTOSW_REUSE)
		sk->sk_reuse = 1;
	struct inet_sock *inet = inet_sk(sk);
	inet->is_icsk = (answer->flags & INET_PROTOSW_ICSK) != 0;
	if (sock->type == SOCK_RAW) {
		// A raw socket keeps its protocol in num, where others keep a port. That counts as bound,
		// so sending does not ask for a port, and the sock is hashed below. With IPPROTO_RAW the
		// sender supplies the IP header too.
		inet->num = (unsigned short)protocol;
		if (protocol == IPPROTO_RAW)
			inet->hdrincl = 1;
	}
	inet->pmtudisc = ipv4_config.no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
	inet->id = 0;
	sock_init_data(sock, sk);
	sk->sk_destruct = inet_sock_destruct;
	sk->sk_protocol = (unsigned char)protocol;
	sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;
	// A unicast TTL of -1 leaves the value to the route's default. Multicast starts at 1, which
	// keeps datagrams on the local network.
	inet->uc_ttl = -1;
	inet->mc_loop = 1;
	inet->mc_ttl = 1;
	inet->mc_index = 0;
	if (inet->num) {
		inet->sport = htons(inet->num);
		sk->sk_prot->hash(sk);
	}
	if (sk->sk_prot->init && (err = sk->sk_prot->init(sk)) != 0) {
		sk_common_release(sk);
		return err;
	}
	return 0;
}

static const struct net_proto_family inet_family_ops = {
	.family = PF_INET,
	.create = inet_create,
	.owner = nullptr,
};

// ---- per environment ----

int ipv4_proc_open(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *))
{
	struct net *net = get_proc_net(inode);
	if (!net)
		return -ENXIO;
	int err = single_open(file, show, net);
	// The reference from get_proc_net lasts as long as the file is open and is dropped in
	// ipv4_proc_release. A failed open has no release, so it is dropped here.
	if (err)
		put_net(net);
	return err;
}

int ipv4_proc_release(struct inode *inode, struct file *file)
{
	// Read before single_release, which frees the seq_file that holds the pointer.
	put_net((struct net *)((struct seq_file *)file->private_data)->private_);
	return single_release(inode, file);
}

// Allocates the two per-CPU halves of a counter set, both or neither. Given a set that began
// zeroed, snmp_mib_free can therefore run after a failure too.
KAPI int snmp_mib_init(struct snmp_mib *set, size_t size)
{
	set->mib[0] = __alloc_percpu(size);
	if (!set->mib[0])
		return -ENOMEM;
	set->mib[1] = __alloc_percpu(size);
	if (!set->mib[1]) {
		free_percpu(set->mib[0]);
		set->mib[0] = nullptr;
		return -ENOMEM;
	}
	return 0;
}

KAPI void snmp_mib_free(struct snmp_mib *set)
{
	for (void *&half : set->mib) {
		if (half)
			free_percpu(half);
		half = nullptr;
	}
}

// Adds up both halves over every possible CPU, as one that went offline keeps its counts. Nothing
// is locked, so the sum can be slightly behind while counting goes on.
KAPI unsigned long snmp_fold_field(const struct snmp_mib *set, int index)
{
	unsigned long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		sum += percpu_ptr((unsigned long *)set->mib[0], cpu)[index];
		sum += percpu_ptr((unsigned long *)set->mib[1], cpu)[index];
	}
	return sum;
}

// Matched by position with ipv4_mib_sizes. The static_assert compares only the number of entries,
// so a new set must take the same place in both arrays.
static struct snmp_mib netns_ipv4::*const ipv4_mibs[] = {
	&netns_ipv4::mib_ext, &netns_ipv4::mib_ip,  &netns_ipv4::mib_icmp,    &netns_ipv4::mib_icmpmsg,
	&netns_ipv4::mib_tcp, &netns_ipv4::mib_udp, &netns_ipv4::mib_udplite,
};
static constexpr size_t ipv4_mib_sizes[] = {
	LINUX_MIB_MAX, IPSTATS_MIB_MAX, ICMP_MIB_MAX, ICMPMSG_MIB_MAX, TCP_MIB_MAX, UDP_MIB_MAX, UDP_MIB_MAX,
};
static_assert(sizeof(ipv4_mibs) / sizeof(ipv4_mibs[0]) == sizeof(ipv4_mib_sizes) / sizeof(ipv4_mib_sizes[0]));

static void free_ipv4_mibs(struct netns_ipv4 *n)
{
	for (auto set : ipv4_mibs)
		snmp_mib_free(&(n->*set));
}

// The environment's seven counter sets, with TCP's constants preset.
static int init_ipv4_mibs(struct netns_ipv4 *n)
{
	for (size_t i = 0; i < sizeof(ipv4_mibs) / sizeof(ipv4_mibs[0]); i++)
		if (snmp_mib_init(&(n->*ipv4_mibs[i]), ipv4_mib_sizes[i] * sizeof(unsigned long))) {
			// Sets not reached yet are still null from the kzalloc in ipv4_net_init, and
			// snmp_mib_free skips null halves.
			free_ipv4_mibs(n);
			return -ENOMEM;
		}
	// The constants are added to counters that start at zero, so the sum over all CPUs gives the
	// value itself. A MaxConn of -1 means there is no fixed limit.
	snmp_add(&n->mib_tcp, TCP_RtoAlgorithm, 1);
	snmp_add(&n->mib_tcp, TCP_RtoMin, 200);
	snmp_add(&n->mib_tcp, TCP_RtoMax, 120000);
	snmp_add(&n->mib_tcp, TCP_MaxConn, -1);
	return 0;
}

static int ipv4_net_init(struct net *net)
{
	auto *n = (struct netns_ipv4 *)kzalloc(sizeof(struct netns_ipv4), GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	n->sysctl_icmp_echo_ignore_broadcasts = 1;
	n->sysctl_icmp_ratelimit = HZ;
	n->sysctl_icmp_ratemask = 0x1818;
	n->sysctl_ip_default_ttl = 64;
	if (init_ipv4_mibs(n)) {
		printk(KERN_CRIT "inet_init: Cannot init ipv4 mibs\n");
		kfree(n);
		return -ENOMEM;
	}
	// Set before the calls below, which are handed only net and reach this state through it. The
	// labels at the end undo the finished steps in reverse order and clear the pointer before
	// freeing.
	net->ipv4 = n;
	int err = devinet_sysctl_init(net);
	if (err)
		goto free;
	if ((err = fib_net_init(net)) != 0)
		goto devinet;
	if ((err = arp_net_init(net)) != 0)
		goto fib;
	return 0;
fib:
	fib_net_exit(net);
devinet:
	devinet_sysctl_fini(net);
	devinet_sysctl_free(net);
free:
	net->ipv4 = nullptr;
	free_ipv4_mibs(n);
	kfree(n);
	return err;
}

static void ipv4_net_exit(struct net *net)
{
	// The settings are withdrawn first, but their memory goes only after routes, fragments and ARP
	// are torn down. The counters and the structure come last, because the earlier steps may still
	// reach them through net->ipv4.
	devinet_sysctl_fini(net);
	rt_cache_flush(net, 0);
	ipfrag_net_exit(net);
	fib_net_exit(net);
	arp_net_exit(net);
	devinet_sysctl_free(net);
	free_ipv4_mibs(net->ipv4);
	kfree(net->ipv4);
	net->ipv4 = nullptr;
}

static struct pernet_operations ipv4_net_ops = {
	.list = {},
	.init = ipv4_net_init,
	.exit = ipv4_net_exit,
};

// ---- segmentation offload ----

// Checks the IPv4 header at the data and pulls it; its length in bytes,
// or 0 when it is short or not linear.
static unsigned gso_pull_ip_header(struct sk_buff *skb)
{
	// The fixed part must be linear before ihl can be read from it, and then the whole header with
	// its options. ihl counts 32-bit words: 5 means 20 bytes, 15 means 60, and less than 5 is
	// malformed.
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return 0;
	unsigned ihl = ip_hdr(skb)->ihl * 4u;
	if (ihl < sizeof(struct iphdr) || !pskb_may_pull(skb, ihl))
		return 0;
	// Only the data pointer moves; ip_hdr still finds the header afterwards, which both callers
	// depend on.
	__skb_pull(skb, ihl);
	skb_reset_transport_header(skb);
	return ihl;
}

KAPI int inet_gso_send_check(struct sk_buff *skb)
{
	if (!gso_pull_ip_header(skb))
		return -EINVAL;
	int err = -EPROTONOSUPPORT;
	rcu_read_lock();
	// The handler is looked up and run within one RCU read section, so that it cannot be removed
	// in between.
	const struct net_protocol *ops = inet_protos[ip_hdr(skb)->protocol];
	if (ops && ops->gso_send_check)
		err = ops->gso_send_check(skb);
	rcu_read_unlock();
	return err;
}

KAPI struct sk_buff *inet_gso_segment(struct sk_buff *skb, int features)
{
	// Any other bit asks for a kind of segmentation that is not handled here.
	if (skb_shinfo(skb)->gso_type & ~(SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (!gso_pull_ip_header(skb))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	u16 id = ntohs(ip_hdr(skb)->id);
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	rcu_read_lock();
	const struct net_protocol *ops = inet_protos[ip_hdr(skb)->protocol];
	if (ops && ops->gso_segment)
		segs = ops->gso_segment(skb, features);
	rcu_read_unlock();
	// Null means there is no list of segments to finish; it goes back to the caller just as an
	// error pointer does.
	if (!segs || IS_ERR(segs))
		return segs;
	for (struct sk_buff *seg = segs; seg; seg = seg->next) {
		struct iphdr *iph = ip_hdr(seg);
		// Segments are numbered on from the packet's own id: three pieces of id 100 carry 100, 101
		// and 102, and 65535 wraps to 0. The length leaves out the link header, so 1514 bytes with
		// 14 of link header give 1500. The checksum covers both fields and is computed after them.
		iph->id = htons(id++);
		iph->tot_len = htons((u16)(seg->len - seg->link_header_len));
		ip_send_check(iph);
	}
	return segs;
}

static struct packet_type ip_packet_type = {
	.type = htons(ETH_P_IP),
	.dev = nullptr,
	.func = ip_rcv,
	.gso_segment = inet_gso_segment,
	.gso_send_check = inet_gso_send_check,
	.af_packet_priv = nullptr,
	.list = {},
};

KAPI void ip_init(void)
{
	ip_rt_init();
	inet_initpeers();
	ipfrag_init();
	igmp_init();
	if (igmp_mc_proc_init())
		printk(KERN_CRIT "ip_init: Cannot list the multicast groups\n");
}

KAPI int inet_init(void)
{
	// The lists must be valid before inet_register_protosw walks them.
	for (auto &l : inetsw)
		INIT_LIST_HEAD(&l);
	// Comes before the protocols start, so that net->ipv4 exists for them. This failure alone ends
	// the start-up; the other failures checked here are logged and the rest goes on.
	if (register_pernet_subsys(&ipv4_net_ops)) {
		printk(KERN_CRIT "inet_init: Cannot set up the environments' IPv4\n");
		return -ENOMEM;
	}
	if (sock_register(&inet_family_ops))
		printk(KERN_CRIT "inet_init: Cannot register the family\n");
	if (proto_register(&tcp_prot, 1))
		printk(KERN_CRIT "inet_init: Cannot add the TCP sockets\n");
	if (proto_register(&udp_prot, 1))
		printk(KERN_CRIT "inet_init: Cannot add the UDP sockets\n");
	if (proto_register(&udplite_prot, 1))
		printk(KERN_CRIT "inet_init: Cannot add the UDP-Lite sockets\n");
	if (proto_register(&raw_prot, 1))
		printk(KERN_CRIT "inet_init: Cannot add the raw sockets\n");
	// Registered in table order, which keeps TCP, UDP and UDP-Lite in that order at the head of
	// their lists.
	for (auto &q : inetsw_array)
		inet_register_protosw(&q);
	tcp_v4_init();
	udp_init();
	tcp_congestion_init();
	icmp_init();
	ipv4_sysctl_init();
	arp_init();
	ip_init();
	ip_mr_init();
	if (ipv4_proc_init())
		printk(KERN_CRIT "inet_init: Cannot create the IPv4 listings\n");
	// Comes last, so that no packet reaches ip_rcv before the protocols, ARP and routing are set
	// up.
	dev_add_pack(&ip_packet_type);
	return 0;
}
fs_initcall(inet_init);

