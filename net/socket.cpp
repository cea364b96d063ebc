// The socket layer: the pseudo file system "sockfs" whose inodes carry the
// user-side sockets, the table of address families with the container
// layer's family check, the file operations of socket files, the socket
// system calls behind their multiplexer, the kernel's own socket calls and
// the ioctl hooks of the bridge, VLAN and DLCI modules. Each call finds the
// socket behind a descriptor and hands the work to the family's proto_ops.
#include <kavix/net.h>
#include <kavix/socket.h>
#include <kavix/skbuff.h>
#include <kavix/netdevice.h>
#include <kavix/netfilter.h>
#include <kavix/net_ratelimit.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/libfs.h>
#include <kavix/poll.h>
#include <kavix/aio.h>
#include <kavix/splice.h>
#include <kavix/module.h>
#include <kavix/mutex.h>
#include <kavix/rcupdate.h>
#include <kavix/seq_file.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/ktime.h>
#include <kavix/syscalls.h>
#include <kavix/init.h>
#include <kavix/sockios.h>
#include <kavix/ve.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/percpu.h>
#include <asm/uaccess.h>
#include <net/sock.h>
#include <net/net_namespace.h>

// Ties descriptors, files, inodes and sockets together and passes requests on to the address
// family's proto_ops. sock_alloc makes an inode with its socket embedded, __sock_create lets the
// registered family fill it in, and sock_attach_fd links it to a file; from then on the file owns
// the socket, and its last put runs sock_close and sock_release. System calls reach the socket
// from a descriptor through with_socket, file operations through private_data, and kernel callers
// hold the socket itself. The family table and the ioctl hooks are shared and have their own
// locks, and sock_init must have mounted sockfs before a socket can be made.
#define SOCKFS_MAGIC 0x534F434B
#define INT_MAX 0x7fffffff

// ---- sockfs ------------------------------------------------------------------------------

struct socket_alloc {
	// Socket and inode share one allocation, so SOCKET_I and SOCK_INODE get from one to the other
	// by a fixed offset, and freeing the inode frees the socket too.
	struct socket socket;
	struct inode vfs_inode;
};

KAPI struct socket *SOCKET_I(struct inode *inode) { return &container_of(inode, struct socket_alloc, vfs_inode)->socket; }

KAPI struct inode *SOCK_INODE(struct socket *socket) { return &container_of(socket, struct socket_alloc, socket)->vfs_inode; }

static struct kmem_cache *sock_inode_cachep;
static struct vfsmount *sock_mnt;

// One CPU's slot means nothing alone: a socket made on CPU 0 and released on CPU 1 leaves +1 and
// -1, and only the sum is right.
static DEFINE_PER_CPU(int, sockets_in_use);
// Changed in process context only, which the kernel never preempts: this
// CPU's count needs no lock.
static void sockets_in_use_add(int delta) { __get_cpu_var(sockets_in_use) += delta; }

// The ceiling sys_listen puts on a backlog; kernel_listen passes its backlog on unclipped.
int sysctl_somaxconn = 128;

static struct inode *sock_alloc_inode(struct super_block *)
{
	struct socket_alloc *ei = (struct socket_alloc *)kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	// These fields are set at each allocation, because an object from the cache may still carry
	// its last user's values.
	struct socket *sock = &ei->socket;
	init_waitqueue_head(&sock->wait);
	sock->fasync_list = nullptr;
	sock->state = SS_UNCONNECTED;
	sock->flags = 0;
	sock->ops = nullptr;
	sock->sk = nullptr;
	// A null file tells sock_release that no file owns the inode yet.
	sock->file = nullptr;
	return &ei->vfs_inode;
}

static void sock_destroy_inode(struct inode *inode)
{
	kmem_cache_free(sock_inode_cachep, container_of(inode, struct socket_alloc, vfs_inode));
}

// The cache's constructor runs when an object is first set up and not at each allocation, so it
// may only prepare state that is intact again when the object is freed.
static void init_once(struct kmem_cache *, void *foo)
{
	inode_init_once(&((struct socket_alloc *)foo)->vfs_inode);
}

static const struct super_operations sockfs_ops = {
	.alloc_inode = sock_alloc_inode,
	.destroy_inode = sock_destroy_inode,
	.statfs = simple_statfs,
};

static int sockfs_get_sb(struct file_system_type *fs_type, int, const char *, void *, struct vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "socket:", &sockfs_ops, SOCKFS_MAGIC, mnt);
}

static struct file_system_type sock_fs_type = {
	.name = "sockfs",
	.get_sb = sockfs_get_sb,
	.kill_sb = kill_anon_super,
};

// The dentry only pretended to be hashed (so that the descriptor directory
// can reopen it); the truth comes back before dput unhashes it.
static int sockfs_delete_dentry(struct dentry *dentry)
{
	dentry->d_flags |= DCACHE_UNHASHED;
	return 0;
}

static char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	// The name is made when somebody asks for it: inode 4711 reads as "socket:[4711]".
	return dynamic_dname(dentry, buffer, buflen, "socket:[%lu]", dentry->d_inode->i_ino);
}

static const struct dentry_operations sockfs_dentry_operations = {
	.d_delete = sockfs_delete_dentry,
	.d_dname = sockfs_dname,
};

// ---- sockets and their files -------------------------------------------------------------

KAPI struct socket *sock_alloc(void)
{
	// The result has no type, ops or sock yet. Until a file is attached, the caller gives it back
	// with sock_release.
	struct inode *inode = new_inode(sock_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	struct socket *sock = SOCKET_I(inode);
	// Never on a dirty list.
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IFSOCK | S_IRWXUGO;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	// Balanced in sock_release, which is why failure paths go through that function and do not put
	// the inode themselves.
	sockets_in_use_add(1);
	return sock;
}

// Also the open method of live socket files, so reopening one through the descriptor directory
// gives -ENXIO.
static int sock_no_open(struct inode *, struct file *) { return -ENXIO; }

// The operations of a socket node in a directory: it cannot be opened.
const struct file_operations bad_sock_fops = {
	.owner = nullptr,
	.open = sock_no_open,
};

// Takes a socket apart at whatever stage it has reached: sk and ops may still be null. Without a
// file the inode is put here; with one, the file's dentry holds the inode, and the final put of
// the file lets it go.
KAPI void sock_release(struct socket *sock)
{
	if (sock->sk)
		ub_sock_sndqueuedel(sock->sk);
	if (sock->ops) {
		// The owner is saved because ops is cleared before the module is put. The put comes after
		// release, whose code may live in that module.
		struct module *owner = sock->ops->owner;
		sock->ops->release(sock);
		sock->ops = nullptr;
		module_put(owner);
	}
	if (sock->fasync_list)
		printk(KERN_ERR "sock_release: fasync list not empty!\n");
	sockets_in_use_add(-1);
	if (!sock->file) {
		iput(SOCK_INODE(sock));
		return;
	}
	sock->file = nullptr;
}

static ssize_t sock_read(struct file *file, char *buf, size_t len, loff_t *ppos);
static ssize_t sock_write(struct file *file, const char *buf, size_t len, loff_t *ppos);
static ssize_t sock_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
static ssize_t sock_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
static unsigned int sock_poll(struct file *file, struct poll_table_struct *wait);
static long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
static int sock_mmap(struct file *file, struct vm_area_struct *vma);
static int sock_close(struct inode *inode, struct file *file);
static int sock_fasync(int fd, struct file *filp, int on);
static ssize_t sock_sendpage(struct file *file, struct page *page, int offset, size_t size, loff_t *ppos, int more);

// The address of this table is also the identity test: sock_from_file takes a file for a socket
// when its f_op points here.
static const struct file_operations socket_file_ops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = sock_read,
	.write = sock_write,
	.aio_read = sock_aio_read,
	.aio_write = sock_aio_write,
	.poll = sock_poll,
	.unlocked_ioctl = sock_ioctl,
	.mmap = sock_mmap,
	.open = sock_no_open,
	.release = sock_close,
	.fasync = sock_fasync,
	.sendpage = sock_sendpage,
	.splice_write = generic_splice_sendpage,
};

// A file for the socket at a free descriptor, not yet installed.
static int sock_attach_fd(struct socket *sock, struct file *file)
{
	struct qstr this_ = {.hash = 0, .len = 0, .name = (const unsigned char *)""};
	struct dentry *dentry = d_alloc(sock_mnt->mnt_sb->s_root, &this_);
	if (unlikely(!dentry))
		return -ENOMEM;
	dentry->d_op = &sockfs_dentry_operations;
	// Hashed for the descriptor directory, but never found by a lookup.
	dentry->d_flags &= ~DCACHE_UNHASHED;
	// The dentry carries the inode reference from here on. The one step that can fail lies above,
	// so on an error sock->file is still null and sock_release puts the inode itself.
	d_instantiate(dentry, SOCK_INODE(sock));
	sock->file = file;
	init_file(file, sock_mnt, dentry, FMODE_READ | FMODE_WRITE, &socket_file_ops);
	SOCK_INODE(sock)->i_fop = &socket_file_ops;
	file->f_flags = O_RDWR;
	file->f_pos = 0;
	file->private_data = sock;
	return 0;
}

// Reserves a descriptor number and an empty file. On failure the caller holds neither and *filep
// is null, so there is nothing to undo.
static int sock_alloc_fd(struct file **filep)
{
	int fd = get_unused_fd();
	if (likely(fd >= 0)) {
		struct file *file = get_empty_filp();
		*filep = file;
		if (unlikely(!file)) {
			put_unused_fd((unsigned)fd);
			return -ENFILE;
		}
	} else {
		*filep = nullptr;
	}
	return fd;
}

// On failure the socket still belongs to the caller, which has to release it as sys_socket does.
// On success it belongs to the file.
KAPI int sock_map_fd(struct socket *sock)
{
	struct file *newfile;
	int fd = sock_alloc_fd(&newfile);
	if (likely(fd >= 0)) {
		int err = sock_attach_fd(sock, newfile);
		if (unlikely(err < 0)) {
			put_filp(newfile);
			put_unused_fd((unsigned)fd);
			return err;
		}
		// This comes last, because another thread can use or close the descriptor as soon as it is
		// installed.
		fd_install((unsigned)fd, newfile);
	}
	return fd;
}

// *err is written only when the file is not a socket; on success it keeps its old value.
KAPI struct socket *sock_from_file(struct file *file, int *err)
{
	if (file->f_op == &socket_file_ops)
		return (struct socket *)file->private_data;
	*err = -ENOTSOCK;
	return nullptr;
}

// On success the reference taken by fget stays held, and the caller drops it with fput on
// sock->file.
KAPI struct socket *sockfd_lookup(int fd, int *err)
{
	struct file *file = fget((unsigned)fd);
	if (!file) {
		*err = -EBADF;
		return nullptr;
	}
	struct socket *sock = sock_from_file(file, err);
	if (!sock)
		fput(file);
	return sock;
}

// fget_light can skip the reference count when the descriptor table is not shared. *fput_needed
// records which case it was and must be handed to fput_light with the same file.
static struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed)
{
	*err = -EBADF;
	struct file *file = fget_light((unsigned)fd, fput_needed);
	if (!file)
		return nullptr;
	struct socket *sock = sock_from_file(file, err);
	if (!sock)
		fput_light(file, *fput_needed);
	return sock;
}

// ---- data calls --------------------------------------------------------------------------

static int __sock_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size)
{
	return sock->ops->sendmsg(iocb, sock, msg, size);
}

static int __sock_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	return sock->ops->recvmsg(iocb, sock, msg, size, flags);
}

KAPI int sock_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	// The control block lives on this stack frame, so a request the family has queued must be
	// waited for before returning.
	struct kiocb iocb;
	init_sync_kiocb(&iocb, nullptr);
	int ret = __sock_sendmsg(&iocb, sock, msg, size);
	if (ret == -EIOCBQUEUED)
		ret = (int)wait_on_sync_kiocb(&iocb);
	return ret;
}

KAPI int sock_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct kiocb iocb;
	init_sync_kiocb(&iocb, nullptr);
	int ret = __sock_recvmsg(&iocb, sock, msg, size, flags);
	if (ret == -EIOCBQUEUED)
		ret = (int)wait_on_sync_kiocb(&iocb);
	return ret;
}

// The kernel's own calls raise the address limit so that the families'
// user copies reach kernel buffers.
class KernelDS {
	// The limit found on entry. Putting back this value, and not a fixed one, lets such scopes
	// nest.
	mm_segment_t old_;

public:
	KernelDS() : old_(get_fs()) { set_fs(KERNEL_DS); }
	// Runs on each return path of the enclosing function, so an early return cannot leave the task
	// with the raised limit.
	~KernelDS() { set_fs(old_); }
	KernelDS(const KernelDS &) = delete;
	KernelDS &operator=(const KernelDS &) = delete;
};

KAPI int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
	KernelDS ds;
	// A kvec is laid out like an iovec, so the cast merely relabels kernel addresses as user ones;
	// the limit raised above makes the user copies accept them.
	msg->msg_iov = (struct iovec *)vec;
	msg->msg_iovlen = num;
	return sock_sendmsg(sock, msg, size);
}

KAPI int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size, int flags)
{
	KernelDS ds;
	msg->msg_iov = (struct iovec *)vec;
	msg->msg_iovlen = num;
	return sock_recvmsg(sock, msg, size, flags);
}

KAPI void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	// A buffer that arrived without a stamp gets the present time. It is stored in the buffer, so
	// a second look at the same buffer reports the same time.
	if (!skb->stamp)
		skb->stamp = ktime_get_real();
	// One control message is written, in nanoseconds if the socket asked for that and in
	// microseconds otherwise.
	if (sock_flag(sk, SOCK_RCVTSTAMPNS)) {
		struct timespec ts = ktime_to_timespec(skb->stamp);
		(void)put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(ts), &ts);
	} else {
		struct timeval tv = ktime_to_timeval(skb->stamp);
		(void)put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(tv), &tv);
	}
}

static size_t iov_total(const struct iovec *iov, unsigned long nr_segs)
{
	size_t size = 0;
	for (unsigned long i = 0; i < nr_segs; i++)
		size += iov[i].iov_len;
	return size;
}

static ssize_t do_sock_read(struct kiocb *iocb, struct file *file, struct iovec *iov, unsigned long nr_segs,
			    size_t size)
{
	struct socket *sock = (struct socket *)file->private_data;
	struct msghdr msg = {};
	msg.msg_iov = iov;
	msg.msg_iovlen = nr_segs;
	// The file's non-blocking mode becomes a flag for this one call.
	int flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
	msg.msg_flags = (unsigned)flags;
	int ret = __sock_recvmsg(iocb, sock, &msg, size, flags);
	// Only a synchronous control block is waited for. An asynchronous caller gets -EIOCBQUEUED
	// back and learns of the completion later.
	if (ret == -EIOCBQUEUED && iocb->ki_key == KIOCB_SYNC_KEY)
		ret = (int)wait_on_sync_kiocb(iocb);
	return ret;
}

static ssize_t do_sock_write(struct kiocb *iocb, struct file *file, struct iovec *iov, unsigned long nr_segs,
			     size_t size)
{
	struct socket *sock = (struct socket *)file->private_data;
	struct msghdr msg = {};
	msg.msg_iov = iov;
	msg.msg_iovlen = nr_segs;
	msg.msg_flags = (file->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
	// Each write to such a socket ends a record.
	if (sock->type == SOCK_SEQPACKET)
		msg.msg_flags |= MSG_EOR;
	int ret = __sock_sendmsg(iocb, sock, &msg, size);
	if (ret == -EIOCBQUEUED && iocb->ki_key == KIOCB_SYNC_KEY)
		ret = (int)wait_on_sync_kiocb(iocb);
	return ret;
}

static ssize_t sock_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	// Sockets have no file position, so a positioned request is refused.
	if (pos != 0)
		return -ESPIPE;
	size_t size = iov_total(iov, nr_segs);
	// An empty read returns here, as the family might otherwise wait for data. An empty write does
	// go down to the family, since it can stand for an empty datagram.
	if (!size)
		return 0;
	return do_sock_read(iocb, iocb->ki_filp, const_cast<struct iovec *>(iov), nr_segs, size);
}

static ssize_t sock_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	if (pos != 0)
		return -ESPIPE;
	return do_sock_write(iocb, iocb->ki_filp, const_cast<struct iovec *>(iov), nr_segs, iov_total(iov, nr_segs));
}

// read and write are the asynchronous forms for one buffer, waited for.
static ssize_t sock_read(struct file *file, char *buf, size_t len, loff_t *)
{
	if (!len)
		return 0;
	struct kiocb iocb;
	init_sync_kiocb(&iocb, file);
	struct iovec iov = {buf, len};
	return do_sock_read(&iocb, file, &iov, 1, len);
}

static ssize_t sock_write(struct file *file, const char *buf, size_t len, loff_t *)
{
	struct kiocb iocb;
	init_sync_kiocb(&iocb, file);
	struct iovec iov = {const_cast<char *>(buf), len};
	return do_sock_write(&iocb, file, &iov, 1, len);
}

static int sock_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct socket *sock = (struct socket *)file->private_data;
	return sock->ops->mmap(file, sock, vma);
}

static ssize_t sock_sendpage(struct file *file, struct page *page, int offset, size_t size, loff_t *, int more)
{
	struct socket *sock = (struct socket *)file->private_data;
	int flags = !(file->f_flags & O_NONBLOCK) ? 0 : MSG_DONTWAIT;
	// More pages are to follow, so the protocol may hold back a partly filled segment.
	if (more)
		flags |= MSG_MORE;
	return sock->ops->sendpage(sock, page, offset, size, flags);
}

static unsigned int sock_poll(struct file *file, struct poll_table_struct *wait)
{
	struct socket *sock = (struct socket *)file->private_data;
	return sock->ops->poll(file, sock, wait);
}

static int sock_close(struct inode *inode, struct file *filp)
{
	if (!inode) {
		printk(KERN_DEBUG "sock_close: NULL inode\n");
		return 0;
	}
	// Takes this file off the signal list first, since sock_release complains about a list that is
	// not empty. It has to happen while sock->sk is still there, as sock_fasync needs it for the
	// lock.
	sock_fasync(-1, filp, 0);
	sock_release(SOCKET_I(inode));
	return 0;
}

static int sock_fasync(int fd, struct file *filp, int on)
{
	struct socket *sock = (struct socket *)filp->private_data;
	struct sock *sk = sock->sk;
	if (!sk)
		return -EINVAL;
	// The socket lock, held to the end of the function, serialises changes to the list.
	SockGuard owned(sk);
	int ret = fasync_helper(fd, filp, on, &sock->fasync_list);
	// A positive result says that the list changed, which callers should see as plain success.
	return ret < 0 ? ret : 0;
}

KAPI int sock_wake_async(struct socket *sock, int how, int band)
{
	if (!sock || !sock->fasync_list)
		return -1;
	// Case 0 signals unconditionally. Case 1 stays quiet when a reader is already waiting for
	// data. Case 2 signals only if a writer had run out of space, and clears that mark, so one
	// shortage gives one signal. Case 3 sends SIGURG in place of SIGIO.
	switch (how) {
	case 1:
		if (test_bit(SOCK_ASYNC_WAITDATA, &sock->flags))
			break;
		goto call_kill;
	case 2:
		if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &sock->flags))
			break;
		[[fallthrough]];
	case 0:
	call_kill:
		__kill_fasync(sock->fasync_list, SIGIO, band);
		break;
	case 3:
		__kill_fasync(sock->fasync_list, SIGURG, band);
		break;
	}
	return 0;
}

// ---- ioctls ------------------------------------------------------------------------------

static DEFINE_MUTEX(br_ioctl_mutex);
// Null until a module sets it. Each hook has its own mutex, which call_hook holds while the hook
// runs, so a setter that clears the hook returns only after a running call has ended.
static int (*br_ioctl_hook)(struct net *, unsigned int cmd, void *arg);
static DEFINE_MUTEX(vlan_ioctl_mutex);
static int (*vlan_ioctl_hook)(struct net *, void *arg);
static DEFINE_MUTEX(dlci_ioctl_mutex);
static int (*dlci_ioctl_hook)(unsigned int, void *);

KAPI void brioctl_set(int (*hook)(struct net *, unsigned int, void *))
{
	MutexGuard guard(&br_ioctl_mutex);
	br_ioctl_hook = hook;
}

KAPI void vlan_ioctl_set(int (*hook)(struct net *, void *))
{
	MutexGuard guard(&vlan_ioctl_mutex);
	vlan_ioctl_hook = hook;
}

KAPI void dlci_ioctl_set(int (*hook)(unsigned int, void *))
{
	MutexGuard guard(&dlci_ioctl_mutex);
	dlci_ioctl_hook = hook;
}

// The hook of a module, loaded when it is not there; -ENOPKG without it.
template <typename Hook, typename Call>
static long call_hook(struct mutex *lock, Hook &hook, const char *module, Call call)
{
	// Tested without the mutex, because a module being loaded sets its hook through a setter that
	// takes the same mutex. The test under the guard below is the one that counts, as the load may
	// have failed.
	if (!hook)
		request_module("%s", module);
	MutexGuard guard(lock);
	return hook ? call(hook) : -ENOPKG;
}

static long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct socket *sock = (struct socket *)file->private_data;
	void *argp = (void *)arg;
	// A socket that has no sock yet uses the caller's namespace.
	struct net *net = sock->sk ? sock->sk->sk_net : current_net();
	// The sixteen private device commands and the wireless range go to the device layer before the
	// family sees them.
	if ((cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) || (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST))
		return dev_ioctl(net, cmd, argp);
	switch (cmd) {
	case FIOSETOWN:
	case SIOCSPGRP: {
		int pid;
		if (get_user_val(pid, (int *)argp))
			return -EFAULT;
		return f_setown(sock->file, (unsigned long)pid, 1);
	}
	case FIOGETOWN:
	case SIOCGPGRP:
		return put_user_val((int)f_getown(sock->file), (int *)argp);
	case SIOCGIFBR:
	case SIOCSIFBR:
	case SIOCBRADDBR:
	case SIOCBRDELBR:
		return call_hook(&br_ioctl_mutex, br_ioctl_hook, "bridge",
				 [&](auto hook) { return hook(net, cmd, argp); });
	case SIOCGIFVLAN:
	case SIOCSIFVLAN:
		return call_hook(&vlan_ioctl_mutex, vlan_ioctl_hook, "8021q",
				 [&](auto hook) { return hook(net, argp); });
	case SIOCADDDLCI:
	case SIOCDELDLCI:
		return call_hook(&dlci_ioctl_mutex, dlci_ioctl_hook, "dlci", [&](auto hook) { return hook(cmd, argp); });
	default: {
		// With -ENOIOCTLCMD the family says that it does not know the command, and the device
		// layer gets its turn. Any other result is final.
		long err = sock->ops->ioctl(sock, cmd, arg);
		if (err == -ENOIOCTLCMD)
			err = dev_ioctl(net, cmd, argp);
		return err;
	}
	}
}

// ---- the family table and creation -------------------------------------------------------

static DEFINE_SPINLOCK(net_family_lock);
// Writers hold net_family_lock, and __sock_create reads under RCU. A null slot means that the
// family is not registered.
static const struct net_proto_family *net_families[NPROTO];

// Outside the host an environment may make only the families 0, 1, 2,
// 10, 16 and 17.
KAPI int qz_security_family_check(int family)
{
	if (ve_is_super(get_exec_env()))
		return 0;
	// The mask is 0x7 for families 0 to 2, 0x400 for 10 and 0x30000 for 16 and 17. Family 3 gives
	// 0x8, which is not in it. The range test goes first, because a shift by more than the word's
	// width is undefined.
	if (family >= 18 || !((1UL << family) & 0x30407UL))
		return -EAFNOSUPPORT;
	return 0;
}

KAPI int qz_security_protocol_check(int protocol)
{
	// The host may use any protocol number; elsewhere only the listed ones pass.
	if (ve_is_super(get_exec_env()))
		return 0;
	switch (protocol) {
	case 0:
	case 6:
	case 17:
	case 255:
		return 0;
	}
	return -EAFNOSUPPORT;
}

KAPI int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int)
{
	// The family indexes net_families below, so its range is settled before anything else.
	if (family < 0 || family >= NPROTO)
		return -EAFNOSUPPORT;
	if (type < 0 || type >= SOCK_MAX)
		return -EINVAL;
	if (family == PF_INET && type == SOCK_PACKET) {
		static int warned;
		if (!warned) {
			warned = 1;
			printk(KERN_INFO "%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
		}
		// Replaced before the environment check, so that the check judges the family that will
		// really be used.
		family = PF_PACKET;
	}
	int err = qz_security_family_check(family);
	if (err)
		return err;

	struct socket *sock = sock_alloc();
	if (!sock) {
		if (net_ratelimit())
			printk(KERN_WARNING "socket: no more sockets\n");
		return -ENFILE;
	}
	sock->type = (short)type;

	// This look without RCU is only a hint whether to load a module. Loading can sleep, so it must
	// come before the read section; the lookup inside that section decides.
	if (!net_families[family])
		request_module("net-pf-%d", family);

	rcu_read_lock();
	const struct net_proto_family *pf = rcu_dereference(net_families[family]);
	err = -EAFNOSUPPORT;
	// The module reference must be gained inside the read section. Later, sock_unregister could
	// have finished its synchronize_rcu and the record could be gone. With the reference held,
	// create may run, and sleep, outside the section.
	if (!pf || !try_module_get(pf->owner)) {
		rcu_read_unlock();
		goto out_release;
	}
	rcu_read_unlock();

	err = pf->create(net, sock, protocol);
	if (err < 0)
		goto out_module_put;
	// The ops may belong to another module than the family record. This reference stays with the
	// socket until sock_release, while the family's is needed only during create.
	if (!try_module_get(sock->ops->owner)) {
		err = -EAFNOSUPPORT;
		goto out_module_put;
	}
	module_put(pf->owner);
	*res = sock;
	return 0;

out_module_put:
	// With ops cleared, sock_release neither calls the family's release nor puts a module
	// reference that was not gained.
	sock->ops = nullptr;
	module_put(pf->owner);
out_release:
	sock_release(sock);
	return err;
}

KAPI int sock_create(int family, int type, int protocol, struct socket **res)
{
	return __sock_create(current_net(), family, type, protocol, res, 0);
}

KAPI int sock_create_kern(int family, int type, int protocol, struct socket **res)
{
	// The namespace is init_net whoever calls, but the family check still goes by the current
	// environment.
	return __sock_create(&init_net, family, type, protocol, res, 1);
}

KAPI int sock_create_lite(int, int type, int, struct socket **res)
{
	// No family is looked up, and the family and protocol arguments are ignored. The socket comes
	// back with only its type set, and its ops are left to the caller.
	struct socket *sock = sock_alloc();
	if (!sock) {
		*res = nullptr;
		return -ENOMEM;
	}
	sock->type = (short)type;
	*res = sock;
	return 0;
}

KAPI int sock_register(const struct net_proto_family *ops)
{
	if (ops->family < 0 || ops->family >= NPROTO) {
		printk(KERN_CRIT "protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	{
		SpinGuard guard(&net_family_lock);
		// The first registration keeps the slot; it has to be unregistered before another can take
		// its place.
		if (net_families[ops->family])
			return -EEXIST;
		rcu_assign_pointer(net_families[ops->family], ops);
	}
	printk(KERN_INFO "NET: Registered protocol family %d\n", ops->family);
	return 0;
}

KAPI void sock_unregister(int family)
{
	BUG_ON(family < 0 || family >= NPROTO);
	{
		SpinGuard guard(&net_family_lock);
		// New creations fail from here on. Sockets that exist keep working, as they hold their own
		// module reference.
		net_families[family] = nullptr;
	}
	// No creation still uses the record.
	synchronize_rcu();
	printk(KERN_INFO "NET: Unregistered protocol family %d\n", family);
}

// ---- addresses ---------------------------------------------------------------------------

KAPI int move_addr_to_kernel(void *uaddr, int ulen, void *kaddr)
{
	// kaddr must have room for MAX_SOCK_ADDR bytes, which is how the callers here size their
	// buffers.
	if (ulen < 0 || ulen > MAX_SOCK_ADDR)
		return -EINVAL;
	// Without an address there is nothing to copy, and kaddr is left untouched.
	if (ulen == 0)
		return 0;
	if (copy_from_user(kaddr, uaddr, (unsigned long)ulen))
		return -EFAULT;
	return 0;
}

KAPI int move_addr_to_user(void *kaddr, int klen, void *uaddr, int *ulen)
{
	int len;
	if (get_user_val(len, ulen))
		return -EFAULT;
	// *ulen is the room on entry and the full size on return: with klen 16 and room for 8, the
	// user gets 8 bytes and reads back 16.
	if (len > klen)
		len = klen;
	// Clipping leaves a negative length from the user as it is, so it is caught here before it
	// becomes a huge unsigned count.
	if (len < 0 || len > MAX_SOCK_ADDR)
		return -EINVAL;
	if (len && copy_to_user(uaddr, kaddr, (unsigned long)len))
		return -EFAULT;
	// The caller learns the real size even when its buffer was short.
	return put_user_val(klen, ulen);
}

// ---- the system calls --------------------------------------------------------------------

KAPI asmlinkage long sys_socket(int family, int type, int protocol)
{
	struct socket *sock;
	int retval = sock_create(family, type, protocol, &sock);
	if (retval < 0)
		return retval;
	retval = sock_map_fd(sock);
	if (retval < 0)
		sock_release(sock);
	return retval;
}

KAPI asmlinkage long sys_socketpair(int family, int type, int protocol, int *usockvec)
{
	struct socket *sock1, *sock2;
	struct file *newfile1, *newfile2;
	int fd1, fd2, err = sock_create(family, type, protocol, &sock1);
	if (err < 0)
		return err;
	err = sock_create(family, type, protocol, &sock2);
	if (err < 0)
		goto out_release_1;
	// The sockets are joined first, then two descriptors and files are reserved, attached and
	// installed. The labels at the end undo just the stages that were reached.
	err = sock1->ops->socketpair(sock1, sock2);
	if (err < 0)
		goto out_release_both;
	fd1 = sock_alloc_fd(&newfile1);
	if (unlikely(fd1 < 0)) {
		err = fd1;
		goto out_release_both;
	}
	fd2 = sock_alloc_fd(&newfile2);
	if (unlikely(fd2 < 0)) {
		err = fd2;
		// The file is still empty, so it is discarded with put_filp, and the sockets are released
		// on their own.
		put_filp(newfile1);
		put_unused_fd((unsigned)fd1);
		goto out_release_both;
	}
	err = sock_attach_fd(sock1, newfile1);
	if (unlikely(err < 0))
		goto out_fd2;
	err = sock_attach_fd(sock2, newfile2);
	if (unlikely(err < 0)) {
		// The first file owns its socket now: its last put releases it.
		fput(newfile1);
		goto out_fd1;
	}
	fd_install((unsigned)fd1, newfile1);
	fd_install((unsigned)fd2, newfile2);
	{
		int fds[2] = {fd1, fd2};
		if (copy_to_user(usockvec, fds, sizeof(fds))) {
			// The descriptors are already visible to other threads, so they are closed in the
			// ordinary way, which also releases the files and sockets.
			sys_close((unsigned)fd1);
			sys_close((unsigned)fd2);
			return -EFAULT;
		}
	}
	return 0;

out_release_both:
	sock_release(sock2);
out_release_1:
	sock_release(sock1);
	return err;
// Reached when the first attach failed, so neither file owns a socket and both are given back
// separately. The code falls through to the label for the second pair, which a failed second
// attach enters directly.
out_fd2:
	put_filp(newfile1);
	sock_release(sock1);
out_fd1:
	put_filp(newfile2);
	sock_release(sock2);
	put_unused_fd((unsigned)fd1);
	put_unused_fd((unsigned)fd2);
	return err;
}

// Runs fn on the socket behind the descriptor, held by a light reference.
template <typename Fn> static long with_socket(int fd, Fn fn)
{
	int err, fput_needed;
	struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
	if (!sock)
		return err;
	long ret = fn(sock);
	// sock_attach_fd made sock->file and the file's private_data point at each other, so this is
	// the file the lookup found. fn must not detach it.
	fput_light(sock->file, fput_needed);
	return ret;
}

KAPI asmlinkage long sys_bind(int fd, struct sockaddr *umyaddr, int addrlen)
{
	return with_socket(fd, [&](struct socket *sock) -> long {
		char address[MAX_SOCK_ADDR];
		int err = move_addr_to_kernel(umyaddr, addrlen, address);
		if (err < 0)
			return err;
		return sock->ops->bind(sock, (struct sockaddr *)address, addrlen);
	});
}

KAPI asmlinkage long sys_listen(int fd, int backlog)
{
	return with_socket(fd, [&](struct socket *sock) -> long {
		// The unsigned comparison also catches negative values: -1 turns into 4294967295 and is
		// cut to the limit.
		if ((unsigned)backlog > (unsigned)sysctl_somaxconn)
			backlog = sysctl_somaxconn;
		return sock->ops->listen(sock, backlog);
	});
}

KAPI asmlinkage long sys_accept(int fd, struct sockaddr *upeer_sockaddr, int *upeer_addrlen)
{
	return with_socket(fd, [&](struct socket *sock) -> long {
		struct socket *newsock = sock_alloc();
		if (!newsock)
			return -ENFILE;
		newsock->type = sock->type;
		// The new socket keeps the family's module until it is released.
		if (!try_module_get(sock->ops->owner)) {
			// newsock->ops is still null, so the release does not put the module reference that
			// could not be gained.
			sock_release(newsock);
			return -ENFILE;
		}
		newsock->ops = sock->ops;

		struct file *newfile;
		// The descriptor and file are reserved before the family's accept, so that running out of
		// either fails the call without taking a connection off the queue.
		int newfd = sock_alloc_fd(&newfile);
		if (unlikely(newfd < 0)) {
			sock_release(newsock);
			return newfd;
		}
		int err = sock_attach_fd(newsock, newfile);
		if (err < 0)
			goto out_fd_simple;
		err = sock->ops->accept(sock, newsock, (int)sock->file->f_flags);
		if (err < 0)
			goto out_fd;
		if (upeer_sockaddr) {
			char address[MAX_SOCK_ADDR];
			int len;
			// The peer may be gone already, in which case there is no address to report and the
			// new connection is given up.
			if (newsock->ops->getname(newsock, (struct sockaddr *)address, &len, 1) < 0) {
				err = -ECONNABORTED;
				goto out_fd;
			}
			err = move_addr_to_user(address, len, upeer_sockaddr, upeer_addrlen);
			if (err < 0)
				goto out_fd;
		}
		// Nothing after this can fail, so the user never sees the descriptor of an accept that did
		// not succeed.
		fd_install((unsigned)newfd, newfile);
		return newfd;

	out_fd_simple:
		// The attach failed, so sock->file is null and this release puts the inode; the empty file
		// is then simply discarded.
		sock_release(newsock);
		put_filp(newfile);
		put_unused_fd((unsigned)newfd);
		return err;
	out_fd:
		// The file owns the new socket: its last put releases it.
		fput(newfile);
		put_unused_fd((unsigned)newfd);
		return err;
	});
}

KAPI asmlinkage long sys_connect(int fd, struct sockaddr *uservaddr, int addrlen)
{
	return with_socket(fd, [&](struct socket *sock) -> long {
		char address[MAX_SOCK_ADDR];
		int err = move_addr_to_kernel(uservaddr, addrlen, address);
		if (err < 0)
			return err;
		return sock->ops->connect(sock, (struct sockaddr *)address, addrlen, (int)sock->file->f_flags);
	});
}

// peer is 0 for the socket's own address and 1 for the other end's. The address is built in a
// kernel buffer first and then copied out, cut to the user's room.
static long get_name(int fd, struct sockaddr *usockaddr, int *usockaddr_len, int peer)
{
	return with_socket(fd, [&](struct socket *sock) -> long {
		char address[MAX_SOCK_ADDR];
		int len;
		int err = sock->ops->getname(sock, (struct sockaddr *)address, &len, peer);
		if (err)
			return err;
		return move_addr_to_user(address, len, usockaddr, usockaddr_len);
	});
}

KAPI asmlinkage long sys_getsockname(int fd, struct sockaddr *usockaddr, int *usockaddr_len)
{
	return get_name(fd, usockaddr, usockaddr_len, 0);
}

KAPI asmlinkage long sys_getpeername(int fd, struct sockaddr *usockaddr, int *usockaddr_len)
{
	return get_name(fd, usockaddr, usockaddr_len, 1);
}

KAPI asmlinkage long sys_sendto(int fd, void *buff, size_t len, unsigned flags, struct sockaddr *addr, int addr_len)
{
	return with_socket(fd, [&](struct socket *sock) -> long {
		char address[MAX_SOCK_ADDR];
		struct iovec iov = {buff, len};
		struct msghdr msg = {};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		// Without an address msg_name stays null from the initialiser, which is the case sys_send
		// relies on.
		if (addr) {
			int err = move_addr_to_kernel(addr, addr_len, address);
			if (err < 0)
				return err;
			msg.msg_name = address;
			msg.msg_namelen = addr_len;
		}
		// The file's non-blocking mode can add the flag but does not remove one the caller passed.
		if (sock->file->f_flags & O_NONBLOCK)
			flags |= MSG_DONTWAIT;
		msg.msg_flags = flags;
		return sock_sendmsg(sock, &msg, len);
	});
}

KAPI asmlinkage long sys_send(int fd, void *buff, size_t len, unsigned flags)
{
	return sys_sendto(fd, buff, len, flags, nullptr, 0);
}

KAPI asmlinkage long sys_recvfrom(int fd, void *ubuf, size_t size, unsigned flags, struct sockaddr *addr,
				  int *addr_len)
{
	return with_socket(fd, [&](struct socket *sock) -> long {
		char address[MAX_SOCK_ADDR];
		struct iovec iov = {ubuf, size};
		struct msghdr msg = {};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_name = address;
		msg.msg_namelen = sizeof(address);
		if (sock->file->f_flags & O_NONBLOCK)
			flags |= MSG_DONTWAIT;
		int err = sock_recvmsg(sock, &msg, size, (int)flags);
		if (err >= 0 && addr) {
			// A second variable keeps the byte count in err when the copy works. If it fails, the
			// error replaces the count, although the data has already been received.
			int err2 = move_addr_to_user(address, msg.msg_namelen, addr, addr_len);
			if (err2 < 0)
				err = err2;
		}
		return err;
	});
}

KAPI asmlinkage long sys_recv(int fd, void *ubuf, size_t size, unsigned flags)
{
	return sys_recvfrom(fd, ubuf, size, flags, nullptr, nullptr);
}

KAPI asmlinkage long sys_setsockopt(int fd, int level, int optname, char *optval, int optlen)
{
	if (optlen < 0)
		return -EINVAL;
	return with_socket(fd, [&](struct socket *sock) -> long {
		// Options at this level are common to the families and are handled by the generic code;
		// other levels go to the family.
		if (level == SOL_SOCKET)
			return sock_setsockopt(sock, level, optname, optval, optlen);
		return sock->ops->setsockopt(sock, level, optname, optval, optlen);
	});
}

KAPI asmlinkage long sys_getsockopt(int fd, int level, int optname, char *optval, int *optlen)
{
	return with_socket(fd, [&](struct socket *sock) -> long {
		if (level == SOL_SOCKET)
			return sock_getsockopt(sock, level, optname, optval, optlen);
		return sock->ops->getsockopt(sock, level, optname, optval, optlen);
	});
}

KAPI asmlinkage long sys_shutdown(int fd, int how)
{
	return with_socket(fd, [&](struct socket *sock) -> long { return sock->ops->shutdown(sock, how); });
}

// Vectors of up to eight elements, and control data of up to 32 bytes,
// stay on the stack; larger ones are the socket's option memory.
struct msg_buffers {
	struct iovec iovstack[UIO_FASTIOV];
	// Points at iovstack unless msg_vector allocated something larger, and msg_vector_free
	// compares the two to tell the cases apart. Because it can point into its own object, the
	// structure must not be copied.
	struct iovec *iov = iovstack;
	// Kept because sock_kfree_s needs the size the memory was allocated with.
	int iov_size = 0;
};

static int msg_vector(struct socket *sock, struct msghdr *msg_sys, struct msg_buffers *b)
{
	// The count is bounded before it is multiplied, so the byte size below fits an int.
	if (msg_sys->msg_iovlen > UIO_MAXIOV)
		return -EMSGSIZE;
	b->iov_size = (int)(msg_sys->msg_iovlen * sizeof(struct iovec));
	if (msg_sys->msg_iovlen > UIO_FASTIOV) {
		b->iov = (struct iovec *)sock_kmalloc(sock->sk, b->iov_size, GFP_KERNEL);
		if (!b->iov) {
			// Back to the stack array, so that msg_vector_free would not try to free a null
			// vector.
			b->iov = b->iovstack;
			return -ENOMEM;
		}
	}
	return 0;
}

static void msg_vector_free(struct socket *sock, struct msg_buffers *b)
{
	if (b->iov != b->iovstack)
		sock_kfree_s(sock->sk, b->iov, b->iov_size);
}

KAPI asmlinkage long sys_sendmsg(int fd, struct msghdr *msg, unsigned flags)
{
	struct msghdr msg_sys;
	// The header is copied once, before the lookup, so the checks and the later use see the same
	// values even if the user changes its memory meanwhile.
	if (copy_from_user(&msg_sys, msg, sizeof(msg_sys)))
		return -EFAULT;
	return with_socket(fd, [&](struct socket *sock) -> long {
		char address[MAX_SOCK_ADDR];
		unsigned char ctl[sizeof(struct cmsghdr) + 20] __aligned(sizeof(size_t));
		unsigned char *ctl_buf = ctl;
		struct msg_buffers b;
		int ctl_len = 0;
		int err = msg_vector(sock, &msg_sys, &b);
		if (err)
			return err;
		// On success the result is the total number of data bytes, which is why it is saved as
		// total_len before err is used again.
		err = verify_iovec(&msg_sys, b.iov, address, 0);
		if (err < 0)
			goto out_freeiov;
		{
			int total_len = err;
			err = -ENOBUFS;
			// msg_controllen is unsigned and can be wider than ctl_len, so it must be tested
			// before the cast.
			if (msg_sys.msg_controllen > INT_MAX)
				goto out_freeiov;
			ctl_len = (int)msg_sys.msg_controllen;
			if (ctl_len) {
				if (ctl_len > (int)sizeof(ctl)) {
					ctl_buf = (unsigned char *)sock_kmalloc(sock->sk, ctl_len, GFP_KERNEL);
					if (!ctl_buf) {
						err = -ENOMEM;
						ctl_buf = ctl;
						goto out_freeiov;
					}
				}
				err = -EFAULT;
				if (copy_from_user(ctl_buf, msg_sys.msg_control, (unsigned long)ctl_len))
					goto out_freectl;
				// From here the family reads the kernel copy and not the user's memory.
				msg_sys.msg_control = ctl_buf;
			}
			// The flags argument replaces whatever the user left in the header's own flags field.
			msg_sys.msg_flags = flags;
			if (sock->file->f_flags & O_NONBLOCK)
				msg_sys.msg_flags |= MSG_DONTWAIT;
			err = sock_sendmsg(sock, &msg_sys, (size_t)total_len);
		}
	out_freectl:
		// ctl_buf differs from ctl only when memory was allocated, and ctl_len is then the size it
		// was allocated with.
		if (ctl_buf != ctl)
			sock_kfree_s(sock->sk, ctl_buf, ctl_len);
	out_freeiov:
		msg_vector_free(sock, &b);
		return err;
	});
}

KAPI asmlinkage long sys_recvmsg(int fd, struct msghdr *msg, unsigned flags)
{
	struct msghdr msg_sys;
	if (copy_from_user(&msg_sys, msg, sizeof(msg_sys)))
		return -EFAULT;
	return with_socket(fd, [&](struct socket *sock) -> long {
		char addr[MAX_SOCK_ADDR];
		struct msg_buffers b;
		int err = msg_vector(sock, &msg_sys, &b);
		if (err)
			return err;
		// The user's pointer is saved before verify_iovec, which is given addr to stand in for it
		// as the message name.
		void *uaddr = msg_sys.msg_name;
		// The lengths and flags go back to the user's own header, so its address is used here and
		// not the kernel copy.
		int *uaddr_len = &msg->msg_namelen;
		err = verify_iovec(&msg_sys, b.iov, addr, 1);
		if (err >= 0) {
			int total_len = err;
			// Control messages move msg_control forward as they are written, so the distance from
			// this start is the number of bytes used: from 0x1000 to 0x1018 is 24.
			unsigned long cmsg_ptr = (unsigned long)msg_sys.msg_control;
			msg_sys.msg_flags = flags & MSG_CMSG_CLOEXEC;
			if (sock->file->f_flags & O_NONBLOCK)
				flags |= MSG_DONTWAIT;
			err = sock_recvmsg(sock, &msg_sys, (size_t)total_len, (int)flags);
			// The byte count is set aside, because err is used by the copies to the user below and
			// gets the count back only if they all succeed.
			int len = err;
			if (err >= 0 && uaddr)
				err = move_addr_to_user(addr, msg_sys.msg_namelen, uaddr, uaddr_len);
			if (err >= 0 && put_user_val(msg_sys.msg_flags, &msg->msg_flags))
				err = -EFAULT;
			if (err >= 0 &&
			    put_user_val((size_t)((unsigned long)msg_sys.msg_control - cmsg_ptr), &msg->msg_controllen))
				err = -EFAULT;
			if (err >= 0)
				err = len;
		}
		msg_vector_free(sock, &b);
		return err;
	});
}

// Argument bytes of each sub-call.
static const unsigned char socketcall_args[18] = {0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20, 12, 12};

KAPI asmlinkage long sys_socketcall(int call, unsigned long *args)
{
	// The bounds also guard the index into socketcall_args; there is no call 0.
	if (call < 1 || call > SYS_RECVMSG)
		return -EINVAL;
	// Six is the largest argument count, used by sendto and recvfrom. Only the bytes listed for
	// the call are copied; the remaining elements stay unset, and the chosen case does not read
	// them.
	unsigned long a[6];
	if (copy_from_user(a, args, socketcall_args[call]))
		return -EFAULT;
	switch (call) {
	case SYS_SOCKET:
		return sys_socket((int)a[0], (int)a[1], (int)a[2]);
	case SYS_BIND:
		return sys_bind((int)a[0], (struct sockaddr *)a[1], (int)a[2]);
	case SYS_CONNECT:
		return sys_connect((int)a[0], (struct sockaddr *)a[1], (int)a[2]);
	case SYS_LISTEN:
		return sys_listen((int)a[0], (int)a[1]);
	case SYS_ACCEPT:
		return sys_accept((int)a[0], (struct sockaddr *)a[1], (int *)a[2]);
	case SYS_GETSOCKNAME:
		return sys_getsockname((int)a[0], (struct sockaddr *)a[1], (int *)a[2]);
	case SYS_GETPEERNAME:
		return sys_getpeername((int)a[0], (struct sockaddr *)a[1], (int *)a[2]);
	case SYS_SOCKETPAIR:
		return sys_socketpair((int)a[0], (int)a[1], (int)a[2], (int *)a[3]);
	case SYS_SEND:
		return sys_send((int)a[0], (void *)a[1], a[2], (unsigned)a[3]);
	case SYS_SENDTO:
		return sys_sendto((int)a[0], (void *)a[1], a[2], (unsigned)a[3], (struct sockaddr *)a[4], (int)a[5]);
	case SYS_RECV:
		return sys_recv((int)a[0], (void *)a[1], a[2], (unsigned)a[3]);
	case SYS_RECVFROM:
		return sys_recvfrom((int)a[0], (void *)a[1], a[2], (unsigned)a[3], (struct sockaddr *)a[4],
				    (int *)a[5]);
	case SYS_SHUTDOWN:
		return sys_shutdown((int)a[0], (int)a[1]);
	case SYS_SETSOCKOPT:
		return sys_setsockopt((int)a[0], (int)a[1], (int)a[2], (char *)a[3], (int)a[4]);
	case SYS_GETSOCKOPT:
		return sys_getsockopt((int)a[0], (int)a[1], (int)a[2], (char *)a[3], (int *)a[4]);
	case SYS_SENDMSG:
		return sys_sendmsg((int)a[0], (struct msghdr *)a[1], (unsigned)a[2]);
	case SYS_RECVMSG:
		return sys_recvmsg((int)a[0], (struct msghdr *)a[1], (unsigned)a[2]);
	}
	return -EINVAL;
}

// ---- the kernel's own socket calls -------------------------------------------------------

KAPI int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen)
{
	// The address is already in kernel memory, so it goes to the family without the copy and the
	// length check of sys_bind.
	return sock->ops->bind(sock, addr, addrlen);
}

KAPI int kernel_listen(struct socket *sock, int backlog) { return sock->ops->listen(sock, backlog); }

KAPI int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
	struct sock *sk = sock->sk;
	int err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
	if (err < 0)
		return err;
	err = sock->ops->accept(sock, *newsock, flags);
	if (err < 0) {
		// The new socket has no ops yet, so the release skips the family's part and puts the
		// inode. The pointer is then cleared, so the caller cannot use it after a failure.
		sock_release(*newsock);
		*newsock = nullptr;
		return err;
	}
	(*newsock)->ops = sock->ops;
	return err;
}

KAPI int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
	return sock->ops->connect(sock, addr, addrlen, flags);
}

KAPI int kernel_getsockname(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
	return sock->ops->getname(sock, addr, addrlen, 0);
}

KAPI int kernel_getpeername(struct socket *sock, struct sockaddr *addr, int *addrlen)
{
	return sock->ops->getname(sock, addr, addrlen, 1);
}

KAPI int kernel_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
	// With the limit raised, optval and optlen may be kernel pointers, though the handlers treat
	// them as user memory.
	KernelDS ds;
	if (level == SOL_SOCKET)
		return sock_getsockopt(sock, level, optname, optval, optlen);
	return sock->ops->getsockopt(sock, level, optname, optval, optlen);
}

KAPI int kernel_setsockopt(struct socket *sock, int level, int optname, char *optval, int optlen)
{
	KernelDS ds;
	if (level == SOL_SOCKET)
		return sock_setsockopt(sock, level, optname, optval, optlen);
	return sock->ops->setsockopt(sock, level, optname, optval, optlen);
}

KAPI int kernel_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	// A family without its own sendpage gets the generic replacement.
	if (sock->ops->sendpage)
		return (int)sock->ops->sendpage(sock, page, offset, size, flags);
	return (int)sock_no_sendpage(sock, page, offset, size, flags);
}

KAPI int kernel_sock_ioctl(struct socket *sock, int cmd, unsigned long arg)
{
	KernelDS ds;
	// The ioctl runs in the environment that owns the socket, and the caller's is put back
	// afterwards. sock->sk must be set here, as it is read without a test.
	struct ve_struct *old_env = get_exec_env();
	set_exec_env(sock->sk->sk_owner_env);
	int err = sock->ops->ioctl(sock, (unsigned)cmd, arg);
	set_exec_env(old_env);
	return err;
}

KAPI int kernel_sock_shutdown(struct socket *sock, int how) { return sock->ops->shutdown(sock, how); }

// ---- counts and start-up -----------------------------------------------------------------

KAPI void socket_seq_show(struct seq_file *seq)
{
	int counter = 0;
	// Every possible CPU is counted, not just those online, since a CPU that went offline keeps
	// its share of the sum.
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			counter += per_cpu(sockets_in_use, cpu);
	// Sockets released on another CPU than they were made on can make
	// the sum look negative for a moment.
	if (counter < 0)
		counter = 0;
	seq_printf(seq, "sockets: used %d\n", counter);
}

KAPI int __init sock_init(void)
{
	sk_init();
	skb_init();
	// The cache must exist before kern_mount, as mounting sockfs already allocates the root inode
	// through sock_alloc_inode.
	sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, init_once);
	int err = register_filesystem(&sock_fs_type);
	if (err)
		return err;
	sock_mnt = kern_mount(&sock_fs_type);
	if (IS_ERR(sock_mnt)) {
		err = (int)PTR_ERR(sock_mnt);
		// A failed mount takes the registration back, so no file system type stays listed without
		// its mount.
		unregister_filesystem(&sock_fs_type);
		return err;
	}
	netfilter_init();
	return 0;
}
// Core initcalls run ahead of device initcalls, so sockfs is mounted by the time drivers and
// protocols of the later levels start.
core_initcall(sock_init);
