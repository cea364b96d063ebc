// Local sockets: stream, datagram and sequenced-packet sockets between the
// processes of one machine, named by a path (a socket node in a directory)
// or an abstract name (kept only in the family's table), or unnamed. Data is
// queued straight on the receiver's receive queue in socket buffers that
// carry the sender's credentials and may carry open files. Names are
// matched within the caller's network namespace. Locks: unix_table_lock
// over the table and name checks, each sock's state_lock over its peer and
// state (two are taken lower address first), read_mutex over readers and
// binding.
#include <net/af_unix.h>
#include <kavix/fs.h>
#include <kavix/fs_struct.h>
#include <kavix/namei.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/poll.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/sockios.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/init.h>
#include <kavix/ve.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/checksum.h>
#include <asm/siginfo.h>
#include <asm/uaccess.h>

// The flag /proc/net/unix shows for a listening socket.
#define SO_ACCEPTCON_FLAG 0x10000

// unix_create1 copies this into each new sock's sk_max_ack_backlog, so a change reaches the
// sockets made after it. The queue tests use "greater than": with 10, a sender still gets in while
// 10 datagrams wait and is held back once 11 do.
int sysctl_unix_max_dgram_qlen = 10;
// Raised in unix_create1 before the limit is tested and lowered there on failure, otherwise by the
// destructor. A closed sock that something still references therefore keeps counting.
atomic_t unix_nr_socks = ATOMIC_INIT(0);

// The chains below UNIX_HASH_SIZE hold bound sockets: abstract names by name hash xor type, path
// names by inode number. The last chain holds the unbound ones and also embryos and accepted
// connections, which share their listener's address but stay where unix_create1 put them. A lookup
// thus meets the listener and not its connections, and may take bound_addr as set on the chains it
// walks.
static struct hlist_head unix_socket_table[UNIX_HASH_SIZE + 1];
static DEFINE_SPINLOCK(unix_table_lock);

static struct hlist_head *unix_sockets_unbound() { return &unix_socket_table[UNIX_HASH_SIZE]; }

// A path address stores UNIX_HASH_SIZE as its hash, a value the fold cannot yield. The sock must
// already have an address when this is asked.
static bool unix_abstract(struct sock *sk) { return unix_sk(sk)->bound_addr->hash != UNIX_HASH_SIZE; }

// Gives a C++ reference, so callers assign through it. A peer that is set owns one count on the
// sock it points to; whoever clears or replaces it has to drop that count.
static struct sock *&unix_peer(struct sock *sk) { return unix_sk(sk)->peer; }

static void unix_state_lock(struct sock *sk) __no_lock_analysis { spin_lock(&unix_sk(sk)->state_lock); }
static void unix_state_unlock(struct sock *sk) __no_lock_analysis { spin_unlock(&unix_sk(sk)->state_lock); }

// Two state locks, lower address first; other may be none.
static void unix_state_double_lock(struct sock *sk1, struct sock *sk2)
{
	// A datagram socket may be connected to its own name, and taking one spinlock twice would
	// hang. The unlock below makes the same test, so locks and unlocks stay paired.
	if (unlikely(sk1 == sk2) || !sk2) {
		unix_state_lock(sk1);
		return;
	}
	// Two tasks connecting the same two sockets to each other would otherwise each hold one lock
	// and wait for the other.
	if (sk1 < sk2) {
		unix_state_lock(sk1);
		unix_state_lock(sk2);
	} else {
		unix_state_lock(sk2);
		unix_state_lock(sk1);
	}
}

static void unix_state_double_unlock(struct sock *sk1, struct sock *sk2)
{
	if (unlikely(sk1 == sk2) || !sk2) {
		unix_state_unlock(sk1);
		return;
	}
	unix_state_unlock(sk1);
	unix_state_unlock(sk2);
}

// The 8-bit fold of an abstract name's checksum.
static unsigned unix_hash_fold(__wsum n)
{
	// Example: 0x12345678 becomes 0x1234444C after the first step; its low byte 0x4C xor the next
	// byte 0x44 gives 0x08, so the name lands on hash 8 before the type is mixed in.
	unsigned hash = n;
	hash ^= hash >> 16;
	hash ^= hash >> 8;
	return hash & (UNIX_HASH_SIZE - 1);
}

static void unix_release_addr(struct unix_address *addr)
{
	// An address is shared: a listener and each connection made through it hold one count, so the
	// name stays readable on a connection after the listener has closed.
	if (atomic_dec_and_test(&addr->refcount))
		kfree(addr);
}

// Checks a name and gives its effective length: a path is cut at the given
// length and counts up to its terminating zero; an abstract name keeps its
// length and gets its hash. The address buffer holds MAX_SOCK_ADDR bytes.
static int unix_mkname(struct sockaddr_un *sunaddr, int len, unsigned *hashp)
{
	// A length of 2 is the family alone and names nothing. unix_bind takes that case out
	// beforehand as a request for an automatic name; for connecting and sending it is an error.
	if (len <= (int)sizeof(short) || len > (int)sizeof(*sunaddr))
		return -EINVAL;
	if (!sunaddr || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	// The caller's path need not be terminated. With len equal to the structure's size the zero
	// lands one byte past it, hence the need for a larger buffer.
	if (sunaddr->sun_path[0]) {
		((char *)sunaddr)[len] = 0;
		// Example: "/tmp/s" passed with length 8 counts 6 + 1 + 2 = 9, and the same path passed in
		// a zero-filled full structure also gives 9.
		return (int)strlen(sunaddr->sun_path) + 1 + (int)sizeof(short);
	}
	*hashp = unix_hash_fold(csum_partial(sunaddr, len, 0));
	// Every byte within the length belongs to an abstract name, zeros included, so the same text
	// given with two different lengths makes two different names.
	return len;
}

static void __unix_remove_socket(struct sock *sk) { sk_del_node_init(sk); }

static void __unix_insert_socket(struct hlist_head *list, struct sock *sk)
{
	BUG_TRAP(sk_unhashed(sk));
	sk_add_node(sk, list);
}

static void unix_remove_socket(struct sock *sk)
{
	SpinGuard guard(&unix_table_lock);
	__unix_remove_socket(sk);
}

static void unix_insert_socket(struct hlist_head *list, struct sock *sk)
{
	SpinGuard guard(&unix_table_lock);
	__unix_insert_socket(list, sk);
}

static struct sock *__unix_find_socket_byname(struct net *net, struct sockaddr_un *sunname, int len, int type,
					       unsigned hash) __requires(unix_table_lock)
{
	// The chain is picked by hash xor type, so callers pass the plain hash. Abstract sockets of
	// different types can carry the same name side by side.
	for (struct sock *s = sk_head(&unix_socket_table[hash ^ type]); s; s = sk_next(s)) {
		struct unix_address *addr = unix_sk(s)->bound_addr;
		// Lengths are compared first, so memcmp does not run past a shorter stored name. A
		// path-bound sock sharing the chain cannot match an abstract name, since its first path
		// byte is not zero.
		if (s->sk_net == net && s->sk_type == type && addr->len == len && !memcmp(addr->name, sunname, (size_t)len))
			return s;
	}
	return nullptr;
}

// The count is taken before the table lock is dropped, as the sock could otherwise be freed in
// between. It may still be closed at once, so callers test SOCK_DEAD under its state lock, and
// they owe a sock_put.
static struct sock *unix_find_socket_byname(struct net *net, struct sockaddr_un *sunname, int len, int type,
					     unsigned hash)
{
	SpinGuard guard(&unix_table_lock);
	struct sock *s = __unix_find_socket_byname(net, sunname, len, type, hash);
	if (s)
		sock_hold(s);
	return s;
}

// Path names match by inode and not by text, so a hard link or another spelling of the path
// reaches the same socket. The chain index must be computed as in unix_bind.
static struct sock *unix_find_socket_byinode(struct net *net, struct inode *i)
{
	SpinGuard guard(&unix_table_lock);
	for (struct sock *s = sk_head(&unix_socket_table[i->i_ino & (UNIX_HASH_SIZE - 1)]); s; s = sk_next(s)) {
		struct dentry *dentry = unix_sk(s)->path_dentry;
		// Abstract sockets share these chains and have no dentry, so the pointer is tested before
		// it is followed.
		if (dentry && dentry->d_inode == i && s->sk_net == net) {
			sock_hold(s);
			return s;
		}
	}
	return nullptr;
}

// Writable means that at most a quarter of the send limit is in flight: with a limit of 100000, up
// to 25000 charged bytes. Waking at a quarter rather than at the first free byte gives a sender
// room for a good amount at once.
static bool unix_writable(struct sock *sk) { return (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sk_send_limit; }

static void unix_write_space(struct sock *sk)
{
	// sock_orphan and sock_graft change sk_socket and the sleep queue under the write side of this
	// lock, so both stay valid while the guard is held.
	ReadGuard guard(&sk->sk_callback_lock);
	if (!unix_writable(sk))
		return;
	// Only those who found no room wait for it (a blocked sender or a
	// poller marks the socket): a reader sleeping on the same queue is not
	// woken each time its peer frees what it sent.
	struct socket *sock = sk->sk_socket;
	if (sock && test_and_clear_bit(SOCK_NOSPACE, &sock->flags) && sk->sk_sleep_queue &&
	    waitqueue_active(sk->sk_sleep_queue))
		wake_up_interruptible_sync(sk->sk_sleep_queue);
	sk_wake_async(sk, 2, POLL_OUT);
}

// A datagram socket that lost its partner while datagrams were queued: the
// partner, if it was connected back to us, learns of the loss.
static void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
	// With an empty queue nothing is lost, and the old partner is not told.
	if (skb_queue_empty(&sk->sk_receive_queue))
		return;
	// The purge makes room, so senders asleep in unix_wait_for_peer on this sock are woken to try
	// again.
	skb_queue_purge(&sk->sk_receive_queue);
	wake_up_interruptible_all(&unix_sk(sk)->peer_wait_queue);
	if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
		other->sk_err = ECONNRESET;
		other->sk_error_report(other);
	}
}

static void unix_sock_destructor(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	// A buffer stays charged to its sender until it is freed, so a remainder here would mean that
	// a message of this sock is still queued somewhere.
	BUG_TRAP(!atomic_read(&sk->sk_wmem_alloc));
	BUG_TRAP(sk_unhashed(sk));
	BUG_TRAP(!sk->sk_socket);
	// A sock that was never orphaned keeps its address and its place in unix_nr_socks: the return
	// comes before both are given up.
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk("Attempt to release alive unix socket: %p\n", sk);
		return;
	}
	if (u->bound_addr)
		unix_release_addr(u->bound_addr);
	atomic_dec(&unix_nr_socks);
}

// Closes a sock in a fixed order: out of the table, marked dead, waiters woken, peer told, queue
// drained, path released, count dropped. With embrion set the peer gets ECONNRESET even if nothing
// was unread, because its connection was never accepted.
static int unix_release_sock(struct sock *sk, int embrion)
{
	struct unix_sock *u = unix_sk(sk);
	// Leaving the table first stops new lookups. Those who already hold a reference see SOCK_DEAD,
	// which sock_orphan sets below under the state lock.
	unix_remove_socket(sk);

	unix_state_lock(sk);
	sock_orphan(sk);
	sk->sk_shutdown_bits = SHUTDOWN_MASK;
	// The path references move to locals under the lock and are dropped much later, because dput
	// may sleep and must not run under a spinlock.
	struct dentry *dentry = u->path_dentry;
	struct vfsmount *mnt = u->path_mount;
	u->path_dentry = nullptr;
	u->path_mount = nullptr;
	int state = sk->sk_state;
	sk->sk_state = TCP_CLOSE;
	unix_state_unlock(sk);

	// Senders and connecting clients asleep in unix_wait_for_peer look again, find the sock dead
	// and give up or search the name anew.
	wake_up_interruptible_all(&u->peer_wait_queue);

	struct sock *skpair = unix_peer(sk);
	if (skpair) {
		if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
			unix_state_lock(skpair);
			skpair->sk_shutdown_bits = SHUTDOWN_MASK;
			// Unread data is about to be thrown away, so the peer learns of a reset; with an empty
			// queue it sees a plain end of file.
			if (!skb_queue_empty(&sk->sk_receive_queue) || embrion)
				skpair->sk_err = ECONNRESET;
			unix_state_unlock(skpair);
			skpair->sk_state_change(skpair);
			// The guard ends with this block, before the sock_put below that may free skpair.
			ReadGuard guard(&skpair->sk_callback_lock);
			sk_wake_async(skpair, 1, POLL_HUP);
		}
		sock_put(skpair);
		unix_peer(sk) = nullptr;
	}

	// A listener's queue holds the unaccepted connections: their embryos
	// go first, resetting their clients.
	while (struct sk_buff *skb = skb_dequeue(&sk->sk_receive_queue)) {
		// The request buffer is charged to its embryo, so owner_sock leads to it. The embryo is in
		// state TCP_ESTABLISHED, not TCP_LISTEN, so the recursion goes one level deep.
		if (state == TCP_LISTEN)
			unix_release_sock(skb->owner_sock, 1);
		kfree_skb(skb);
	}
	if (dentry) {
		dput(dentry);
		mntput(mnt);
	}
	sock_put(sk);

	// Closing a socket may have left cycles of sockets only messages reach.
	if (atomic_read(&unix_tot_inflight))
		unix_gc();
	return 0;
}

static int unix_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	sock->sk = nullptr;
	return unix_release_sock(sk, 0);
}

// ---- names -------------------------------------------------------------------------------

static int unix_autobind(struct socket *sock)
{
	// Shared by all sockets and namespaces. Read without the lock it is just a candidate; the
	// search made under the table lock decides whether the name is free.
	static u32 ordernum = 1;
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	MutexGuard guard(&u->read_mutex);
	// Callers test bound_addr without a lock before coming here. Of two that race, the second
	// waits on the mutex, finds the address set and succeeds without making another.
	if (u->bound_addr)
		return 0;
	struct unix_address *addr =
		(struct unix_address *)kzalloc(sizeof(*addr) + sizeof(short) + 16, GFP_KERNEL);
	if (!addr)
		return -ENOMEM;
	addr->name->sun_family = AF_UNIX;
	atomic_set(&addr->refcount, 1);
	for (;;) {
		// sun_path[0] stays zero from kzalloc, which makes the name abstract. Order number 1 gives
		// "00001" and a length of 5 + 1 + 2 = 8; the terminating zero is not counted.
		addr->len = sprintf(addr->name->sun_path + 1, "%05x", ordernum) + 1 + (int)sizeof(short);
		addr->hash = unix_hash_fold(csum_partial(addr->name, addr->len, 0));
		spin_lock(&unix_table_lock);
		ordernum = (ordernum + 1) & 0xFFFFF;
		if (!__unix_find_socket_byname(sk->sk_net, addr->name, addr->len, sock->type, addr->hash))
			break;
		// After each run of 256 numbers the task yields once, so a long search through taken names
		// leaves the processor to others.
		bool yield_now = !(ordernum & 0xFF);
		// Never give the processor up holding the table lock: whoever
		// waits for it spins.
		spin_unlock(&unix_table_lock);
		if (yield_now)
			yield();
	}
	// The search adds the type itself, so the stored hash takes it only now. The table lock has
	// been held since that search, and nobody can claim the name before the insertion.
	addr->hash ^= sk->sk_type;
	__unix_remove_socket(sk);
	u->bound_addr = addr;
	__unix_insert_socket(&unix_socket_table[addr->hash], sk);
	spin_unlock(&unix_table_lock);
	return 0;
}

static int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	if (addr_len < (int)sizeof(short) || sunaddr->sun_family != AF_UNIX)
		return -EINVAL;
	if (addr_len == sizeof(short))
		return unix_autobind(sock);
	unsigned hash = 0;
	int err = unix_mkname(sunaddr, addr_len, &hash);
	if (err < 0)
		return err;
	addr_len = err;

	// Held until the end, so two binds of one socket cannot both find it unbound and both create a
	// node.
	MutexGuard guard(&u->read_mutex);
	if (u->bound_addr)
		return -EINVAL;
	struct unix_address *addr = (struct unix_address *)kmalloc(sizeof(*addr) + (size_t)addr_len, GFP_KERNEL);
	if (!addr)
		return -ENOMEM;
	memcpy(addr->name, sunaddr, (size_t)addr_len);
	addr->len = addr_len;
	addr->hash = hash ^ sk->sk_type;
	atomic_set(&addr->refcount, 1);

	struct nameidata nd;
	struct dentry *dentry = nullptr;
	if (sunaddr->sun_path[0]) {
		// A socket node in a directory, made with the socket's
		// permissions less the umask.
		err = path_lookup(sunaddr->sun_path, LOOKUP_PARENT, &nd);
		if (err)
			goto out_mknod_parent;
		// lookup_create returns with the directory's i_mutex held even when it fails, which is why
		// the error below goes to the unlocking label.
		dentry = lookup_create(&nd, 0);
		err = (int)PTR_ERR(dentry);
		if (IS_ERR(dentry))
			goto out_mknod_unlock;
		{
			int mode = S_IFSOCK | (SOCK_INODE(sock)->i_mode & ~current->fs->umask);
			err = vfs_mknod(nd.dentry->d_inode, dentry, mode, 0);
		}
		if (err)
			goto out_mknod_dput;
		mutex_unlock(&nd.dentry->d_inode->i_mutex);
		// nd held the parent directory. From here it holds the new node instead, and that
		// reference together with nd.mnt passes to the sock below.
		dput(nd.dentry);
		nd.dentry = dentry;
		// Marks the address as a path for unix_abstract. The chain is then chosen by inode number,
		// not by this value.
		addr->hash = UNIX_HASH_SIZE;
	}

	{
		// Until the insertion the node exists with no socket behind it, and a connect to it gets
		// -ECONNREFUSED.
		SpinGuard table(&unix_table_lock);
		struct hlist_head *list;
		if (!sunaddr->sun_path[0]) {
			// Search and insertion share one hold of the table lock, so two sockets cannot take
			// one abstract name. For paths vfs_mknod has already refused a duplicate.
			if (__unix_find_socket_byname(sk->sk_net, sunaddr, addr_len, sk->sk_type, hash)) {
				unix_release_addr(addr);
				return -EADDRINUSE;
			}
			list = &unix_socket_table[addr->hash];
		} else {
			list = &unix_socket_table[dentry->d_inode->i_ino & (UNIX_HASH_SIZE - 1)];
			u->path_dentry = nd.dentry;
			u->path_mount = nd.mnt;
		}
		__unix_remove_socket(sk);
		u->bound_addr = addr;
		__unix_insert_socket(list, sk);
	}
	return 0;

// The labels undo the steps in reverse order, each falling into the next: the node's dentry, the
// directory mutex with the lookup, then the address.
out_mknod_dput:
	dput(dentry);
out_mknod_unlock:
	mutex_unlock(&nd.dentry->d_inode->i_mutex);
	path_release(&nd);
out_mknod_parent:
	// An existing file at the path, of whatever kind, is reported as a name in use.
	if (err == -EEXIST)
		err = -EADDRINUSE;
	unix_release_addr(addr);
	return err;
}

// The bound sock of a name, referenced; none with *error set.
static struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunname, int len, int type, unsigned hash,
				    int *error)
{
	struct sock *u;
	int err;
	if (sunname->sun_path[0]) {
		struct nameidata nd;
		err = path_lookup(sunname->sun_path, LOOKUP_FOLLOW, &nd);
		if (err)
			goto fail;
		// For a path, connecting or sending takes write permission on the node. Abstract names
		// have no such check.
		err = vfs_permission(&nd, MAY_WRITE);
		if (err)
			goto put_fail;
		err = -ECONNREFUSED;
		if (!S_ISSOCK(nd.dentry->d_inode->i_mode))
			goto put_fail;
		u = unix_find_socket_byinode(net, nd.dentry->d_inode);
		if (!u)
			goto put_fail;
		// The access time moves when the type fits, and this is done while nd still holds the
		// mount and dentry.
		if (u->sk_type == type)
			touch_atime(nd.mnt, nd.dentry);
		path_release(&nd);
		// A path names one socket, so a stream connect to a datagram socket's path gets
		// -EPROTOTYPE. For abstract names the type is part of the search, and the same mistake
		// gives -ECONNREFUSED.
		err = -EPROTOTYPE;
		if (u->sk_type != type) {
			sock_put(u);
			goto fail;
		}
		return u;
	put_fail:
		path_release(&nd);
		goto fail;
	}
	err = -ECONNREFUSED;
	u = unix_find_socket_byname(net, sunname, len, type, hash);
	if (!u)
		goto fail;
	if (struct dentry *dentry = unix_sk(u)->path_dentry)
		touch_atime(unix_sk(u)->path_mount, dentry);
	return u;
fail:
	*error = err;
	return nullptr;
}

static int unix_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	if (peer) {
		// The peer is held before this lock is dropped, so it survives until its own lock is
		// taken. The two locks are not held together here, and no order between them matters.
		unix_state_lock(sk);
		struct sock *p = unix_peer(sk);
		if (p)
			sock_hold(p);
		unix_state_unlock(sk);
		if (!p)
			return -ENOTCONN;
		sk = p;
	} else {
		sock_hold(sk);
	}
	unix_state_lock(sk);
	struct unix_address *addr = unix_sk(sk)->bound_addr;
	// An unnamed socket reports a length of 2, the family alone.
	if (!addr) {
		sunaddr->sun_family = AF_UNIX;
		sunaddr->sun_path[0] = 0;
		*uaddr_len = sizeof(short);
	} else {
		*uaddr_len = addr->len;
		memcpy(sunaddr, addr->name, (size_t)addr->len);
	}
	unix_state_unlock(sk);
	sock_put(sk);
	return 0;
}

// ---- creation ----------------------------------------------------------------------------

static struct proto unix_proto = {
	.obj_size = sizeof(struct unix_sock),
	.owner = nullptr,
	.name = "UNIX",
};

// Makes a sock on the unbound chain. sock is null for the embryo of a connection, which gets its
// socket later in unix_accept. Returns null when the count limit, memory or the resource charge
// refuses.
static struct sock *unix_create1(struct net *net, struct socket *sock)
{
	atomic_inc(&unix_nr_socks);
	struct sock *sk = nullptr;
	if (atomic_read(&unix_nr_socks) <= 2 * get_max_files())
		sk = sk_alloc(net, PF_UNIX, GFP_KERNEL, &unix_proto);
	// The destructor is not installed yet at this point, so sk_free does not touch unix_nr_socks
	// and the count is undone below.
	if (sk && ub_other_sock_charge(sk)) {
		sk_free(sk);
		sk = nullptr;
	}
	if (!sk) {
		atomic_dec(&unix_nr_socks);
		return nullptr;
	}
	sock_init_data(sock, sk);
	sk->sk_write_space = unix_write_space;
	sk->sk_max_ack_backlog = (unsigned short)sysctl_unix_max_dgram_qlen;
	sk->sk_destruct = unix_sock_destructor;
	struct unix_sock *u = unix_sk(sk);
	u->path_dentry = nullptr;
	u->path_mount = nullptr;
	spin_lock_init(&u->state_lock);
	atomic_set(&u->inflight, 0);
	INIT_LIST_HEAD(&u->gc_link);
	u->gc_candidate = false;
	mutex_init(&u->read_mutex);
	init_waitqueue_head(&u->peer_wait_queue);
	unix_insert_socket(unix_sockets_unbound(), sk);
	return sk;
}

// ---- connections -------------------------------------------------------------------------

static bool unix_may_send(struct sock *sk, struct sock *osk) { return !unix_peer(osk) || unix_peer(osk) == sk; }

// Waits for room in other's queue; other's state lock is held on entry and
// dropped.
static long unix_wait_for_peer(struct sock *other, long timeo)
{
	struct unix_sock *u = unix_sk(other);
	DEFINE_WAIT(wait);
	// Joining the queue before the tests and before the unlock means a wake in between is not
	// lost. The wait is exclusive, so a reader that takes one datagram wakes one sender and not
	// the whole crowd.
	prepare_to_wait_exclusive(&u->peer_wait_queue, &wait, TASK_INTERRUPTIBLE);
	// If other is dead, shut for receiving or has room again, there is no sleep and timeo comes
	// back unchanged. In each case the caller has to look at other afresh.
	bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown_bits & RCV_SHUTDOWN) &&
		     skb_queue_len(&other->sk_receive_queue) > other->sk_max_ack_backlog;
	unix_state_unlock(other);
	if (sched)
		timeo = schedule_timeout(timeo);
	finish_wait(&u->peer_wait_queue, &wait);
	return timeo;
}

// Sets, replaces or, for AF_UNSPEC, dissolves the default receiver. No message passes and other's
// own peer pointer is left alone.
static int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int)
{
	struct sock *sk = sock->sk;
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)addr;
	struct sock *other;
	int err;
	if (alen >= (int)sizeof(addr->sa_family) && addr->sa_family == AF_UNSPEC) {
		other = nullptr;
		unix_state_double_lock(sk, other);
	} else {
		unsigned hash = 0;
		err = unix_mkname(sunaddr, alen, &hash);
		if (err < 0)
			return err;
		alen = err;
		// A receiver of credentials gets a name first, so that the other side has an address to
		// answer to.
		if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->bound_addr && (err = unix_autobind(sock)))
			return err;
		for (;;) {
			other = unix_find_other(sk->sk_net, sunaddr, alen, sock->type, hash, &err);
			if (!other)
				return err;
			unix_state_double_lock(sk, other);
			// The name outlived its socket: look again.
			if (!sock_flag(other, SOCK_DEAD))
				break;
			unix_state_double_unlock(sk, other);
			sock_put(other);
		}
		if (!unix_may_send(sk, other)) {
			unix_state_double_unlock(sk, other);
			sock_put(other);
			return -EPERM;
		}
	}
	// The reference taken for other becomes the peer's.
	if (struct sock *old_peer = unix_peer(sk)) {
		// On a reconnect to the same socket the new count replaces the old one and the queue is
		// kept. With a different partner, the datagrams still queued are dropped by
		// unix_dgram_disconnected.
		unix_peer(sk) = other;
		unix_state_double_unlock(sk, other);
		if (other != old_peer)
			unix_dgram_disconnected(sk, old_peer);
		sock_put(old_peer);
	} else {
		unix_peer(sk) = other;
		unix_state_double_unlock(sk, other);
	}
	return 0;
}

static struct ucred current_creds(void)
{
	return {(u32)task_tgid_vnr(current), current->euid, current->egid};
}

// Finds the listener, ties the caller to a fresh embryo sock and queues a request buffer for
// unix_accept. The caller is connected on return, before the server accepts, and may send at once:
// its data waits on the embryo's receive queue.
static int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	struct sock *sk = sock->sk;
	struct net *net = sk->sk_net;
	struct unix_sock *u = unix_sk(sk), *newu, *otheru;
	struct sock *newsk = nullptr, *other = nullptr;
	struct sk_buff *skb = nullptr;
	unsigned hash = 0;
	int st;
	long timeo;
	int err = unix_mkname(sunaddr, addr_len, &hash);
	if (err < 0)
		goto out;
	addr_len = err;
	if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->bound_addr && (err = unix_autobind(sock)) != 0)
		goto out;
	timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

	// The embryo the server will accept, and the one-byte request that
	// stands for the connection on the server's queue.
	err = -ENOMEM;
	// Both allocations may sleep, so they are made before the listener's spinlock is taken, and
	// they are reused across each restart.
	newsk = unix_create1(net, nullptr);
	if (!newsk)
		goto out;
	// Charged to the embryo and not to the caller, so that owner_sock tells unix_accept and
	// unix_release_sock which sock the request stands for.
	skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
	if (!skb)
		goto out;
	if (ub_sock_getwres_other(newsk, skb_charge_fullsize(skb)) < 0)
		goto out;
	ub_skb_set_charge(skb, newsk, skb_charge_fullsize(skb), UB_OTHERSOCKBUF);

restart:
	other = unix_find_other(net, sunaddr, addr_len, sk->sk_type, hash, &err);
	if (!other)
		goto out;
	unix_state_lock(other);
	if (sock_flag(other, SOCK_DEAD)) {
		unix_state_unlock(other);
		sock_put(other);
		goto restart;
	}
	err = -ECONNREFUSED;
	if (other->sk_state != TCP_LISTEN)
		goto out_unlock;
	// With a backlog of 5, a sixth request still enters and the seventh client waits, or gets
	// -EAGAIN if it may not block.
	if (skb_queue_len(&other->sk_receive_queue) > other->sk_max_ack_backlog) {
		err = -EAGAIN;
		if (!timeo)
			goto out_unlock;
		timeo = unix_wait_for_peer(other, timeo);
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			goto out;
		// The wait dropped the lock, and the listener may have closed meanwhile, so the name is
		// looked up again with the time that is left.
		sock_put(other);
		goto restart;
	}

	// The state is tested before sk's lock is taken while other's is held. other is listening and
	// sk must be closed, so they cannot be the same sock, and two listeners connecting to each
	// other are turned away here instead of deadlocking.
	st = sk->sk_state;
	switch (st) {
	case TCP_CLOSE:
		break;
	case TCP_ESTABLISHED:
		err = -EISCONN;
		goto out_unlock;
	default:
		err = -EINVAL;
		goto out_unlock;
	}
	unix_state_lock(sk);
	// The first look was made without sk's lock. If another thread connected or listened on sk
	// meanwhile, everything is decided again.
	if (sk->sk_state != st) {
		unix_state_unlock(sk);
		unix_state_unlock(other);
		sock_put(other);
		goto restart;
	}

	// The way is open: the embryo and the caller become each other's peer.
	sock_hold(sk);
	unix_peer(newsk) = sk;
	newsk->sk_state = TCP_ESTABLISHED;
	newsk->sk_type = sk->sk_type;
	newsk->sk_peer_cred = current_creds();
	newu = unix_sk(newsk);
	// The embryo has no socket and so no sleep queue of its own. It borrows its peer_wait_queue
	// until sock_graft gives it the accepted socket's queue.
	newsk->sk_sleep_queue = &newu->peer_wait_queue;
	otheru = unix_sk(other);
	// The connection shares the listener's name, with its own counts on the address, the dentry
	// and the mount, so each side can close first.
	if (otheru->bound_addr) {
		atomic_inc(&otheru->bound_addr->refcount);
		newu->bound_addr = otheru->bound_addr;
	}
	if (otheru->path_dentry) {
		newu->path_dentry = dget(otheru->path_dentry);
		newu->path_mount = mntget(otheru->path_mount);
	}
	// The client sees the credentials recorded when the server called listen, not those of the
	// process that accepts later.
	sk->sk_peer_cred = other->sk_peer_cred;
	sock->state = SS_CONNECTED;
	sk->sk_state = TCP_ESTABLISHED;
	sock_hold(newsk);
	// The barrier makes the embryo's set-up visible before the pointer to it, because
	// unix_stream_sendmsg reads the peer without a lock.
	smp_mb();
	unix_peer(sk) = newsk;
	unix_state_unlock(sk);

	// other's lock has been held since the checks, so the listener cannot close between them and
	// this step and leave the request stranded.
	skb_queue_tail(&other->sk_receive_queue, skb);
	unix_state_unlock(other);
	other->sk_data_ready(other, 0);
	sock_put(other);
	return 0;

out_unlock:
	unix_state_unlock(other);
out:
	// The buffer goes before the embryo it is charged to. Here the embryo has no peer yet, so its
	// release disturbs nobody.
	kfree_skb(skb);
	if (newsk)
		unix_release_sock(newsk, 0);
	if (other)
		sock_put(other);
	return err;
}

static int unix_socketpair(struct socket *socka, struct socket *sockb)
{
	// In this function skb is the second sock, not a buffer.
	struct sock *ska = socka->sk, *skb = sockb->sk;
	sock_hold(ska);
	sock_hold(skb);
	unix_peer(ska) = skb;
	unix_peer(skb) = ska;
	ska->sk_peer_cred = skb->sk_peer_cred = current_creds();
	// A datagram pair has peers but stays unconnected in state, because datagram sending looks at
	// the peer pointer alone.
	if (ska->sk_type != SOCK_DGRAM) {
		ska->sk_state = TCP_ESTABLISHED;
		skb->sk_state = TCP_ESTABLISHED;
		socka->state = SS_CONNECTED;
		sockb->state = SS_CONNECTED;
	}
	return 0;
}

static int unix_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (!u->bound_addr)
		return -EINVAL;
	unix_state_lock(sk);
	int err = -EINVAL;
	// A second listen on a listening socket is allowed and just changes the backlog and the
	// recorded credentials.
	if (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN) {
		// Clients waiting for room may fit now.
		if (backlog > sk->sk_max_ack_backlog)
			wake_up_interruptible_all(&u->peer_wait_queue);
		sk->sk_max_ack_backlog = (unsigned short)backlog;
		sk->sk_state = TCP_LISTEN;
		sk->sk_peer_cred = current_creds();
		err = 0;
	}
	unix_state_unlock(sk);
	return err;
}

static int unix_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk = sock->sk;
	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (sk->sk_state != TCP_LISTEN)
		return -EINVAL;
	int err;
	struct sk_buff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
	if (!skb)
		return err ? err : -EINVAL;
	// Freeing the request does not free the embryo, which still holds the count from its creation;
	// grafting hands that to newsock.
	struct sock *tsk = skb->owner_sock;
	skb_free_datagram(sk, skb);
	// One request has left the queue, so one waiting client is woken.
	wake_up_interruptible(&unix_sk(sk)->peer_wait_queue);
	unix_state_lock(tsk);
	newsock->state = SS_CONNECTED;
	sock_graft(tsk, newsock);
	unix_state_unlock(tsk);
	return 0;
}

static int unix_shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk;
	if (how < SHUT_RD || how > SHUT_RDWR)
		return 0;
	// Turns the argument into bits: 0 becomes RCV_SHUTDOWN (1), 1 becomes SEND_SHUTDOWN (2), and 2
	// becomes 3, both.
	int mode = how + 1;
	unix_state_lock(sk);
	sk->sk_shutdown_bits |= mode;
	struct sock *other = unix_peer(sk);
	if (other)
		sock_hold(other);
	unix_state_unlock(sk);
	sk->sk_state_change(sk);
	if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
		// The peer gets the mirror image: when this side stops sending, the other has nothing more
		// to receive. A datagram peer is not touched, since others may still write to it.
		int peer_mode = 0;
		if (mode & RCV_SHUTDOWN)
			peer_mode |= SEND_SHUTDOWN;
		if (mode & SEND_SHUTDOWN)
			peer_mode |= RCV_SHUTDOWN;
		unix_state_lock(other);
		other->sk_shutdown_bits |= peer_mode;
		unix_state_unlock(other);
		other->sk_state_change(other);
		ReadGuard guard(&other->sk_callback_lock);
		if (peer_mode == SHUTDOWN_MASK)
			sk_wake_async(other, 1, POLL_HUP);
		else if (peer_mode & RCV_SHUTDOWN)
			sk_wake_async(other, 1, POLL_IN);
	}
	if (other)
		sock_put(other);
	return 0;
}

// ---- sending -----------------------------------------------------------------------------

static int unix_dgram_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)msg->msg_name;
	struct sock *other = nullptr;
	int namelen = 0;
	unsigned hash = 0;
	struct sk_buff *skb = nullptr;
	long timeo;
	struct control_cookie scm;
	int err = scm_send(sock, msg, &scm);
	if (err < 0)
		return err;
	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out;
	// A name given with the message overrides the connected peer for this one message.
	if (msg->msg_namelen) {
		err = unix_mkname(sunaddr, msg->msg_namelen, &hash);
		if (err < 0)
			goto out;
		namelen = err;
	} else {
		sunaddr = nullptr;
		err = -ENOTCONN;
		unix_state_lock(sk);
		other = unix_peer(sk);
		if (other)
			sock_hold(other);
		unix_state_unlock(sk);
		if (!other)
			goto out;
	}
	if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->bound_addr && (err = unix_autobind(sock)) != 0)
		goto out;
	err = -EMSGSIZE;
	// A datagram is not split, so one that cannot fit the send limit would wait for ever; it is
	// refused at once.
	if (len > (size_t)sk->sk_send_limit - 32)
		goto out;
	skb = sock_alloc_send_skb(sk, len, msg->msg_flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto out;
	UNIXCB(skb).creds = scm.creds;
	UNIXCB(skb).fp = nullptr;
	if (scm.fp)
		unix_attach_fds(&scm, skb);
	err = memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len);
	if (err)
		goto out_free;
	timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

restart:
	if (!other) {
		err = -ECONNRESET;
		if (!sunaddr)
			goto out_free;
		other = unix_find_other(sk->sk_net, sunaddr, namelen, sk->sk_type, hash, &err);
		if (!other)
			goto out_free;
	}
	unix_state_lock(other);
	err = -EPERM;
	if (!unix_may_send(sk, other))
		goto out_unlock;
	// Two counts may be due: the one this call took and, if the dead sock is still the peer, the
	// one the peer pointer owns. A message sent by name then retries the lookup, while a lost peer
	// ends it with -ECONNREFUSED.
	if (sock_flag(other, SOCK_DEAD)) {
		// A dead receiver: the peer is forgotten, a name looked up again.
		unix_state_unlock(other);
		sock_put(other);
		err = 0;
		unix_state_lock(sk);
		if (unix_peer(sk) == other) {
			unix_peer(sk) = nullptr;
			unix_state_unlock(sk);
			unix_dgram_disconnected(sk, other);
			sock_put(other);
			err = -ECONNREFUSED;
		} else {
			unix_state_unlock(sk);
		}
		other = nullptr;
		if (err)
			goto out_free;
		goto restart;
	}
	err = -EPIPE;
	if (other->sk_shutdown_bits & RCV_SHUTDOWN)
		goto out_unlock;
	// The connected peer is never held back by the queue length.
	if (unix_peer(other) != sk && skb_queue_len(&other->sk_receive_queue) > other->sk_max_ack_backlog) {
		if (!timeo) {
			err = -EAGAIN;
			goto out_unlock;
		}
		// The wait released other's lock but not its count, so the checks start over on the same
		// sock.
		timeo = unix_wait_for_peer(other, timeo);
		err = sock_intr_errno(timeo);
		if (signal_pending(current))
			goto out_free;
		goto restart;
	}
	// Under the lock held since the SOCK_DEAD test, so unix_release_sock drains the queue after
	// this buffer is on it and does not miss it.
	skb_queue_tail(&other->sk_receive_queue, skb);
	unix_state_unlock(other);
	other->sk_data_ready(other, (int)len);
	sock_put(other);
	scm_destroy(&scm);
	return (int)len;

out_unlock:
	unix_state_unlock(other);
out_free:
	kfree_skb(skb);
out:
	if (other)
		sock_put(other);
	scm_destroy(&scm);
	return err;
}

static int unix_seqpacket_sendmsg(struct kiocb *kiocb, struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	// Reports a pending reset once; sock_error clears it as it reads it.
	int err = sock_error(sk);
	if (err)
		return err;
	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	// A sequenced packet goes to the connected peer, so a name in the message is ignored and the
	// datagram path uses the peer pointer.
	msg->msg_namelen = 0;
	return unix_dgram_sendmsg(kiocb, sock, msg, len);
}

// A stream buffer holds at most this much: with its shared info it fills
// a 16 KB block exactly.
#define UNIX_SKB_MAX_DATA 16128

// Cuts the data into buffers and queues each on the peer before making the next. Once something
// has been sent, a later failure returns the count so far and not the error.
static int unix_stream_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct sock *other = nullptr;
	struct sk_buff *skb = nullptr;
	int sent = 0;
	struct control_cookie scm;
	int err = scm_send(sock, msg, &scm);
	if (err < 0)
		return err;
	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out_err;
	if (msg->msg_namelen) {
		err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
		goto out_err;
	}
	err = -ENOTCONN;
	other = unix_peer(sk);
	if (!other)
		goto out_err;
	if (sk->sk_shutdown_bits & SEND_SHUTDOWN)
		goto pipe_err;

	while ((size_t)sent < len) {
		// Two buffers fit the send limit, so the pipe keeps flowing.
		int size = (int)(len - (size_t)sent);
		// Example with a send limit of 65536: half less 64 is 32704, which the cap lowers to
		// 16128, so 40000 bytes go as 16128, 16128 and 7744. With a limit of 16384 a buffer holds
		// 8128.
		if (size > (sk->sk_send_limit >> 1) - 64)
			size = (sk->sk_send_limit >> 1) - 64;
		if (size > UNIX_SKB_MAX_DATA)
			size = UNIX_SKB_MAX_DATA;
		unsigned long chargesize = skb_charge_size((unsigned long)size);
		if (msg->msg_flags & MSG_DONTWAIT)
			(void)ub_sock_make_wreserv(sk, UB_OTHERSOCKBUF, chargesize);
		// When the charge already reserved is usable but too small for this buffer, the buffer
		// shrinks to fit it instead of waiting for more.
		unsigned long reserv = sk->sk_ub_charge.send_reserve;
		if (reserv >= SOCK_MIN_UBCSPACE && reserv < chargesize)
			size = (int)skb_charge_datalen(reserv);
		skb = sock_alloc_send_skb2(sk, (unsigned long)size, SOCK_MIN_UBCSPACE, msg->msg_flags & MSG_DONTWAIT,
					   &err);
		if (!skb)
			goto out_err;
		// The allocator may return a smaller buffer than asked for; the rest goes in the next
		// round, as sent grows by the real size.
		if (size > skb_tailroom(skb))
			size = skb_tailroom(skb);
		UNIXCB(skb).creds = scm.creds;
		UNIXCB(skb).fp = nullptr;
		if (scm.fp)
			unix_attach_fds(&scm, skb);
		err = memcpy_fromiovec(skb_put(skb, (unsigned)size), msg->msg_iov, size);
		if (err) {
			kfree_skb(skb);
			goto out_err;
		}
		unix_state_lock(other);
		// Tested under the peer's lock together with the queueing, so nothing lands on a queue
		// that a closing peer has already drained.
		if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown_bits & RCV_SHUTDOWN))
			goto pipe_err_free;
		skb_queue_tail(&other->sk_receive_queue, skb);
		unix_state_unlock(other);
		other->sk_data_ready(other, size);
		sent += size;
	}
	scm_destroy(&scm);
	return sent;

pipe_err_free:
	unix_state_unlock(other);
	kfree_skb(skb);
pipe_err:
	// The signal is sent when nothing was delivered. After a partial send the caller gets the
	// count, and meets the error on its next call.
	if (sent == 0 && !(msg->msg_flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	err = -EPIPE;
out_err:
	scm_destroy(&scm);
	return sent ? sent : err;
}

// ---- receiving ---------------------------------------------------------------------------

static void unix_copy_addr(struct msghdr *msg, struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);
	// An unnamed sender leaves the length at 0, which tells the caller there is no address.
	msg->msg_namelen = 0;
	if (u->bound_addr) {
		msg->msg_namelen = u->bound_addr->len;
		memcpy(msg->msg_name, u->bound_addr->name, (size_t)u->bound_addr->len);
	}
}

static int unix_dgram_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	// A sequenced-packet listener's queue holds connection requests: read
	// as packets, each would vanish with its embryo left behind forever.
	if (sk->sk_state == TCP_LISTEN)
		return -EINVAL;
	msg->msg_namelen = 0;
	MutexGuard guard(&u->read_mutex);
	int err;
	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
	if (!skb) {
		// A disconnected sequenced-packet socket reads end of file.
		unix_state_lock(sk);
		// Data queued before the shutdown is still delivered, because this is reached when no
		// buffer could be had.
		if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown_bits & RCV_SHUTDOWN))
			err = 0;
		unix_state_unlock(sk);
		return err;
	}
	// Senders blocked on this sock sleep on its peer_wait_queue; taking a datagram may have made
	// room for one.
	wake_up_interruptible_sync(&u->peer_wait_queue);
	if (msg->msg_name)
		unix_copy_addr(msg, skb->owner_sock);
	// A 100-byte datagram read with room for 60 returns 60 and sets MSG_TRUNC, and the other 40
	// bytes are lost unless the call was a peek.
	if (size > skb->len)
		size = skb->len;
	else if (size < skb->len)
		msg->msg_flags |= MSG_TRUNC;
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)size);
	if (!err) {
		struct control_cookie scm = {UNIXCB(skb).creds, nullptr};
		// A real read takes the open files off the buffer; a peek goes through unix_peek_fds, as
		// the buffer stays queued for a later reader.
		if (!(flags & MSG_PEEK)) {
			if (UNIXCB(skb).fp)
				unix_detach_fds(&scm, skb);
		} else if (UNIXCB(skb).fp) {
			unix_peek_fds(&scm, skb);
		}
		err = (int)size;
		scm_recv(sock, msg, &scm, flags);
	}
	skb_free_datagram(sk, skb);
	return err;
}

// Sleeps until data arrives, an error or the receive shut comes, a signal
// is pending or the time runs out.
static long unix_stream_data_wait(struct sock *sk, long timeo)
{
	DEFINE_WAIT(wait);
	unix_state_lock(sk);
	for (;;) {
		// The task is marked sleeping before the conditions are tested. A wake that comes after
		// the test then makes schedule_timeout return at once instead of being lost.
		prepare_to_wait(sk->sk_sleep_queue, &wait, TASK_INTERRUPTIBLE);
		if (!skb_queue_empty(&sk->sk_receive_queue) || sk->sk_err || (sk->sk_shutdown_bits & RCV_SHUTDOWN) ||
		    signal_pending(current) || !timeo)
			break;
		set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
		unix_state_unlock(sk);
		timeo = schedule_timeout(timeo);
		unix_state_lock(sk);
		clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
	}
	finish_wait(sk->sk_sleep_queue, &wait);
	unix_state_unlock(sk);
	return timeo;
}

// Takes buffers off the queue one at a time under read_mutex, so two readers cannot interleave
// their bytes. A buffer that is not used up goes back to the head, which keeps the byte order.
static int unix_stream_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)msg->msg_name;
	int copied = 0;
	bool check_creds = false;
	if (sk->sk_state != TCP_ESTABLISHED)
		return -EINVAL;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	int target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)size);
	long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
	msg->msg_namelen = 0;
	struct control_cookie scm = {};
	int err = 0;

	mutex_lock(&u->read_mutex);
	do {
		// Senders queue and closers set the shutdown bits under this same lock, so an empty queue
		// seen along with RCV_SHUTDOWN really is the end of the data.
		unix_state_lock(sk);
		struct sk_buff *skb = skb_dequeue(&sk->sk_receive_queue);
		if (!skb) {
			// The order matters: once enough has been copied, a pending error is left for the next
			// call. Otherwise sock_error also resets err to 0, so a shutdown with nothing copied
			// returns 0, end of file.
			bool stop = copied >= target || (err = sock_error(sk)) != 0 ||
				    (sk->sk_shutdown_bits & RCV_SHUTDOWN);
			unix_state_unlock(sk);
			if (stop)
				break;
			err = -EAGAIN;
			if (!timeo)
				break;
			// The mutex is released for the sleep so that other readers are not shut out, and the
			// queue is examined afresh afterwards.
			mutex_unlock(&u->read_mutex);
			timeo = unix_stream_data_wait(sk, timeo);
			if (signal_pending(current)) {
				err = sock_intr_errno(timeo);
				return copied ? copied : err;
			}
			mutex_lock(&u->read_mutex);
			continue;
		}
		unix_state_unlock(sk);

		// Never glue messages of different writers.
		if (check_creds) {
			// The first buffer fixes the credentials for the whole call. One from another writer
			// goes back to the head and starts the next read.
			if (memcmp(&UNIXCB(skb).creds, &scm.creds, sizeof(scm.creds))) {
				skb_queue_head(&sk->sk_receive_queue, skb);
				break;
			}
		} else {
			scm.creds = UNIXCB(skb).creds;
			check_creds = true;
		}
		if (sunaddr) {
			unix_copy_addr(msg, skb->owner_sock);
			sunaddr = nullptr;
		}
		int chunk = skb->len < size ? (int)skb->len : (int)size;
		if (memcpy_toiovec(msg->msg_iov, skb->data, chunk)) {
			// The buffer goes back whole. Bytes copied from earlier buffers are still reported,
			// and -EFAULT appears if there were none.
			skb_queue_head(&sk->sk_receive_queue, skb);
			if (copied == 0)
				copied = -EFAULT;
			break;
		}
		copied += chunk;
		size -= (size_t)chunk;
		if (!(flags & MSG_PEEK)) {
			skb_pull(skb, (unsigned)chunk);
			if (UNIXCB(skb).fp)
				unix_detach_fds(&scm, skb);
			// A buffer with bytes left goes back, and the read ends.
			if (skb->len) {
				skb_queue_head(&sk->sk_receive_queue, skb);
				break;
			}
			kfree_skb(skb);
			// The read ends after a buffer that carried files, so the files of two messages are
			// not merged into one control message.
			if (scm.fp)
				break;
		} else {
			// A peek looks at one buffer and stops: with the buffer back at the head, another
			// round would copy the same bytes again.
			if (UNIXCB(skb).fp)
				unix_peek_fds(&scm, skb);
			skb_queue_head(&sk->sk_receive_queue, skb);
			break;
		}
	} while (size);
	mutex_unlock(&u->read_mutex);
	scm_recv(sock, msg, &scm, flags);
	return copied ? copied : err;
}

// ---- poll and ioctl ----------------------------------------------------------------------

static unsigned int unix_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	poll_wait(file, sk->sk_sleep_queue, wait);
	unsigned int mask = 0;
	if (sk->sk_err)
		mask |= POLLERR;
	if (sk->sk_shutdown_bits == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (sk->sk_shutdown_bits & RCV_SHUTDOWN)
		mask |= POLLRDHUP;
	// If the resource charge for a minimal buffer cannot be reserved, the socket is not reported
	// writable whatever its own limit says, and it is queued to hear when resources return.
	int no_ub_res = ub_sock_make_wreserv(sk, UB_OTHERSOCKBUF, SOCK_MIN_UBCSPACE_CH);
	if (no_ub_res)
		(void)ub_sock_snd_queue_add(sk, UB_OTHERSOCKBUF, SOCK_MIN_UBCSPACE_CH);
	if (!skb_queue_empty(&sk->sk_receive_queue) || (sk->sk_shutdown_bits & RCV_SHUTDOWN))
		mask |= POLLIN | POLLRDNORM;
	// A stream or packet socket that was never connected or has been closed reports a hang-up.
	if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && sk->sk_state == TCP_CLOSE)
		mask |= POLLHUP;
	if (!no_ub_res && unix_writable(sk)) {
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	} else {
		// The write-space callback wakes only pollers that found no room;
		// the locked set orders the mark before the second look.
		set_bit(SOCK_NOSPACE, &sock->flags);
		if (!no_ub_res && unix_writable(sk))
			mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	}
	return mask;
}

static int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	int amount = 0;
	switch (cmd) {
	case SIOCOUTQ:
		// Bytes sent but not yet freed by the receiver, counted as charged memory and so more than
		// the payload.
		amount = atomic_read(&sk->sk_wmem_alloc);
		break;
	case SIOCINQ: {
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		// The guard ends with this case block, before put_user_val, which may fault and sleep. The
		// lock keeps readers from unlinking a buffer during the walk.
		SpinIrqSaveGuard guard(&sk->sk_receive_queue.lock);
		// A stream or packet socket reports the sum of its queue, a datagram socket the size of
		// the next datagram: with 10 and 20 bytes queued, 30 against 10.
		if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
			for (struct sk_buff *skb = sk->sk_receive_queue.next; skb != (struct sk_buff *)&sk->sk_receive_queue;
			     skb = skb->next)
				amount += (int)skb->len;
		} else if (struct sk_buff *skb = skb_peek(&sk->sk_receive_queue)) {
			amount = (int)skb->len;
		}
		break;
	}
	default:
		return -ENOIOCTLCMD;
	}
	return put_user_val(amount, (int *)arg);
}

// ---- operations --------------------------------------------------------------------------

static const struct proto_ops unix_stream_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_stream_sendmsg,
	.recvmsg = unix_stream_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

// The datagram table refuses listen and accept and connects by setting a peer, with no embryo or
// request involved.
static const struct proto_ops unix_dgram_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_dgram_connect,
	.socketpair = unix_socketpair,
	.accept = sock_no_accept,
	.getname = unix_getname,
	.poll = datagram_poll,
	.ioctl = unix_ioctl,
	.listen = sock_no_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_dgram_sendmsg,
	.recvmsg = unix_dgram_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

// A mix of the two above: connections are set up as for streams, while messages keep their
// boundaries through the datagram send and receive paths.
static const struct proto_ops unix_seqpacket_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = datagram_poll,
	.ioctl = unix_ioctl,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = sock_no_setsockopt,
	.getsockopt = sock_no_getsockopt,
	.sendmsg = unix_seqpacket_sendmsg,
	.recvmsg = unix_dgram_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
};

static int unix_create(struct net *net, struct socket *sock, int protocol)
{
	if (protocol && protocol != PF_UNIX)
		return -EPROTONOSUPPORT;
	sock->state = SS_UNCONNECTED;
	switch (sock->type) {
	case SOCK_STREAM:
		sock->ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		// A raw local socket is a datagram socket.
		sock->type = SOCK_DGRAM;
		[[fallthrough]];
	case SOCK_DGRAM:
		sock->ops = &unix_dgram_ops;
		break;
	case SOCK_SEQPACKET:
		sock->ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	return unix_create1(net, sock) ? 0 : -ENOMEM;
}

// ---- /proc/net/unix ----------------------------------------------------------------------

// The reader's namespace, fixed at open, and the chain of the socket
// last shown.
struct unix_iter_state : seq_net_private {
	// Tells unix_next_in_net which chain to continue with when the current one ends. It holds good
	// while the table lock is kept, and unix_seq_start sets it anew for each read.
	int bucket;
};

// The namespace's next socket after s (or the first of the chains from
// *bucket on when s is none), walking the chains 0..256.
static struct sock *unix_next_in_net(struct net *net, struct sock *s, int *bucket) __requires(unix_table_lock)
{
	for (;;) {
		s = s ? sk_next(s) : sk_head(&unix_socket_table[*bucket]);
		// Empty chains are skipped here. The test lets UNIX_HASH_SIZE itself through, so the last
		// chain with the unbound sockets is listed too.
		while (!s) {
			if (++*bucket > UNIX_HASH_SIZE)
				return nullptr;
			s = sk_head(&unix_socket_table[*bucket]);
		}
		if (s->sk_net == net)
			return s;
	}
}

// Position pos counts the namespace's sockets after the header.
static struct sock *unix_seq_idx(struct unix_iter_state *iter, loff_t pos) __requires(unix_table_lock)
{
	iter->bucket = 0;
	// Position 1 is the first socket, as 0 is the header. The walk restarts from chain 0 each
	// time, so sockets that come or go between two reads can shift what a position means.
	for (struct sock *s = unix_next_in_net(iter->net, nullptr, &iter->bucket); s;
	     s = unix_next_in_net(iter->net, s, &iter->bucket))
		if (--pos == 0)
			return s;
	return nullptr;
}

// The lock is taken even when the result is null, because seq_file calls stop in that case as well
// and stop unlocks unconditionally.
static void *unix_seq_start(struct seq_file *seq, loff_t *pos) __acquires(unix_table_lock)
{
	spin_lock(&unix_table_lock);
	struct unix_iter_state *iter = (struct unix_iter_state *)seq->private_;
	return *pos ? (void *)unix_seq_idx(iter, *pos) : SEQ_START_TOKEN;
}

static void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos) __requires(unix_table_lock)
{
	struct unix_iter_state *iter = (struct unix_iter_state *)seq->private_;
	++*pos;
	// The header is not a sock and must not be followed as one; the walk begins at the first
	// socket instead.
	if (v == SEQ_START_TOKEN)
		return unix_seq_idx(iter, 1);
	return unix_next_in_net(iter->net, (struct sock *)v, &iter->bucket);
}

static void unix_seq_stop(struct seq_file *, void *) __releases(unix_table_lock) { spin_unlock(&unix_table_lock); }

static int unix_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
		return 0;
	}
	struct sock *s = (struct sock *)v;
	struct unix_sock *u = unix_sk(s);
	// A kernel address is the host administrator's to see.
	const void *shown = capable(CAP_SYS_ADMIN) && ve_is_super(get_exec_env()) ? s : nullptr;
	// Nests inside the table lock, which start has taken. Code holding a state lock must therefore
	// not go for the table lock.
	unix_state_lock(s);
	seq_printf(seq, "%p: %08X %08X %08X %04X %02X %5lu", shown, (unsigned)atomic_read(&s->sk_refcount), 0u,
		   s->sk_state == TCP_LISTEN ? SO_ACCEPTCON_FLAG : 0u, (unsigned)s->sk_type,
		   s->sk_socket ? (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED)
				: (s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING),
		   sock_i_ino(s));
	if (u->bound_addr) {
		// For the path "/a" the stored length is 5: less the family 3, less the terminating zero 2
		// characters. The automatic name "00001" has length 8, leaving 6, and skipping the leading
		// zero byte prints "@00001".
		int i = 0, len = u->bound_addr->len - (int)sizeof(short);
		seq_putc(seq, ' ');
		if (!unix_abstract(s)) {
			len--;
		} else {
			seq_putc(seq, '@');
			i++;
		}
		for (; i < len; i++)
			seq_putc(seq, u->bound_addr->name->sun_path[i]);
	}
	unix_state_unlock(s);
	seq_putc(seq, '\n');
	return 0;
}

static const struct seq_operations unix_seq_ops = {
	.start = unix_seq_start,
	.stop = unix_seq_stop,
	.next = unix_seq_next,
	.show = unix_seq_show,
};

static int unix_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &unix_seq_ops, sizeof(struct unix_iter_state));
}

static const struct file_operations unix_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = unix_seq_open,
	.release = seq_release_net,
};

// Runs once for each network namespace, giving each its own entry that lists its own sockets.
static int unix_net_init(struct net *net)
{
	return proc_net_fops_create(net, "unix", 0, &unix_seq_fops) ? 0 : -ENOMEM;
}

static void unix_net_exit(struct net *net) { proc_net_remove(net, "unix"); }

static struct pernet_operations unix_net_ops = {
	.list = LIST_HEAD_INIT(unix_net_ops.list),
	.init = unix_net_init,
	.exit = unix_net_exit,
};

static const struct net_proto_family unix_family_ops = {
	.family = PF_UNIX,
	.create = unix_create,
	.owner = nullptr,
};

// The slab cache comes first, since unix_create1 allocates from it as soon as the family is
// registered and sockets can be made.
static int __init af_unix_init(void)
{
	int rc = proto_register(&unix_proto, 1);
	if (rc) {
		printk(KERN_CRIT "%s: Cannot create unix_sock SLAB cache!\n", __func__);
		return rc;
	}
	rc = sock_register(&unix_family_ops);
	if (!rc)
		rc = register_pernet_subsys(&unix_net_ops);
	unix_sysctl_register();
	return rc;
}
device_initcall(af_unix_init);
