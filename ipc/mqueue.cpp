// POSIX message queues: named queues that live as files of the small
// internal file system "mqueue", used through mq_open, mq_unlink,
// mq_timedsend, mq_timedreceive, mq_notify and mq_getsetattr. A receiver
// gets the oldest message of the highest priority; waiters are served by
// task priority and are handed their message (or have theirs taken) under
// the queue's lock, publishing the state in two stores.
//
// One super block serves the whole system, but every environment has a
// root directory of its own in it: names resolve there, a mount made in an
// environment shows its own, and the limit on queues counts per
// environment, so that no environment reaches another's queues by name or
// uses up the count for all.
#include "mq_order.h"
#include <kavix/mqueue.h>
#include <kavix/msg.h>
#include <kavix/capability.h>
#include <kavix/dcache.h>
#include <kavix/fs.h>
#include <kavix/fs_struct.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/libfs.h>
#include <kavix/mount.h>
#include <kavix/mutex.h>
#include <kavix/namei.h>
#include <kavix/net.h>
#include <kavix/pid_namespace.h>
#include <kavix/poll.h>
#include <kavix/posix-timers.h>
#include <kavix/resource.h>
#include <kavix/sched.h>
#include <kavix/timer.h>
#include <kavix/slab.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/syscalls.h>
#include <kavix/sysctl.h>
#include <kavix/user_namespace.h>
#include <kavix/ve.h>
#include <kavix/err.h>
#include <kavix/skbuff.h>
#include <net/netlink.h>
#include <asm/uaccess.h>

#define DIRENT_SIZE 20
#define FILENT_SIZE 80

#define SEND 0
#define RECV 1

#define STATE_NONE 0
#define STATE_PENDING 1 // a waker is between its two stores
#define STATE_READY 2

// A waiting sender or receiver, on its stack.
struct ext_wait_queue {
	struct task_struct *task;
	struct list_head list;
	struct msg_msg *msg; // the sender's message, or the one handed to a receiver
	volatile int state;
};

// An environment's part of the file system: its root directory and its
// count of queues. It lives while the environment runs and while queues
// made in it exist.
struct mq_env {
	struct list_head link; // in mq_envs while the environment runs
	struct ve_struct *ve;
	struct dentry *root;
	int queues_count; // under mq_lock
	bool alive;       // under mq_lock
};

struct mqueue_inode_info {
	spinlock_t lock; // everything below
	struct inode vfs_inode;
	wait_queue_head_t wait_q; // poll
	struct msg_msg **messages; // mq_maxmsg slots, by priority ascending
	struct mq_attr attr;
	struct sigevent notify;
	struct pid *notify_owner; // the registered process, referenced, or null
	struct user_struct *user; // charged for the queue's memory
	struct mq_env *env;       // counts the queue
	// Netlink notification (SIGEV_THREAD): the socket, referenced, and the
	// cookie already attached to it, so that the send cannot fail.
	struct sock *notify_sock;
	struct sk_buff *notify_cookie;
	struct list_head e_wait_q[2]; // senders, receivers
	unsigned long qsize;          // text bytes queued
};

// The caller's process, as a registration records it.
static struct pid *current_tgid(void) { return task_pid(current->group_leader); }

static struct mqueue_inode_info *MQUEUE_I(struct inode *inode)
{
	return container_of(inode, struct mqueue_inode_info, vfs_inode);
}

static int mqueue_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd);
static int mqueue_unlink(struct inode *dir, struct dentry *dentry);
static ssize_t mqueue_read_file(struct file *filp, char *u_data, size_t count, loff_t *off);
static unsigned int mqueue_poll_file(struct file *filp, struct poll_table_struct *poll_tab);
static int mqueue_flush_file(struct file *filp, void *id);
static struct inode *mqueue_alloc_inode(struct super_block *sb);
static void mqueue_destroy_inode(struct inode *inode);
static void mqueue_delete_inode(struct inode *inode);
static void remove_notification(struct mqueue_inode_info *info) __requires(info->lock);
static int mqueue_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
			 struct vfsmount *mnt);

static const struct inode_operations mqueue_dir_inode_operations = {
	.create = mqueue_create,
	.lookup = simple_lookup,
	.unlink = mqueue_unlink,
};

static const struct file_operations mqueue_file_operations = {
	.read = mqueue_read_file,
	.poll = mqueue_poll_file,
	.flush = mqueue_flush_file,
};

static const struct super_operations mqueue_super_ops = {
	.alloc_inode = mqueue_alloc_inode,
	.destroy_inode = mqueue_destroy_inode,
	.drop_inode = generic_delete_inode,
	.delete_inode = mqueue_delete_inode,
	.statfs = simple_statfs,
};

static struct file_system_type mqueue_fs_type = {
	.name = "mqueue",
	.get_sb = mqueue_get_sb,
	.kill_sb = kill_litter_super,
};

static struct kmem_cache *mqueue_inode_cachep;
static struct vfsmount *mqueue_mnt;

// The queues' count per environment and every user's bytes.
static DEFINE_SPINLOCK(mq_lock);
static unsigned int queues_max = DFLT_QUEUESMAX;
static unsigned int msg_max = DFLT_MSGMAX;
static unsigned int msgsize_max = DFLT_MSGSIZEMAX;

static struct mq_env mq_host = {
	.link = LIST_HEAD_INIT(mq_host.link),
	.ve = &ve0,
	.root = nullptr, // the super block's root, set when it is filled
	.queues_count = 0,
	.alive = true,
};
static DEFINE_MUTEX(mq_env_mutex); // mq_envs and the making of roots
static LIST_HEAD(mq_envs);

static struct inode *mqueue_get_inode(struct super_block *sb, int mode, struct mq_attr *attr, struct mq_env *env)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = (umode_t)mode;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	inode->i_blocks = 0;
	inode->i_mtime = inode->i_ctime = inode->i_atime = current_fs_time(sb);
	if (S_ISREG(mode)) {
		struct mqueue_inode_info *info = MQUEUE_I(inode);
		inode->i_fop = &mqueue_file_operations;
		inode->i_size = FILENT_SIZE;
		spin_lock_init(&info->lock);
		init_waitqueue_head(&info->wait_q);
		INIT_LIST_HEAD(&info->e_wait_q[SEND]);
		INIT_LIST_HEAD(&info->e_wait_q[RECV]);
		info->messages = nullptr;
		info->notify_owner = nullptr;
		info->notify_sock = nullptr;
		info->notify_cookie = nullptr;
		info->qsize = 0;
		info->user = nullptr;
		info->env = env;
		memset(&info->attr, 0, sizeof(info->attr));
		info->attr.mq_maxmsg = DFLT_MSGMAX;
		info->attr.mq_msgsize = DFLT_MSGSIZEMAX;
		if (attr) {
			info->attr.mq_maxmsg = attr->mq_maxmsg;
			info->attr.mq_msgsize = attr->mq_msgsize;
		}
		unsigned long mq_bytes =
			(unsigned long)info->attr.mq_maxmsg * ((unsigned long)info->attr.mq_msgsize + sizeof(void *));
		struct user_struct *u = current->user;
		{
			SpinGuard g(&mq_lock);
			if (u->mq_bytes + mq_bytes < u->mq_bytes || u->mq_bytes + mq_bytes > rlimit_cur(RLIMIT_MSGQUEUE))
				goto out_inode;
			u->mq_bytes += mq_bytes;
		}
		info->messages =
			(struct msg_msg **)kmalloc((size_t)info->attr.mq_maxmsg * sizeof(struct msg_msg *), GFP_KERNEL_UBC);
		if (!info->messages) {
			SpinGuard g(&mq_lock);
			u->mq_bytes -= mq_bytes;
			goto out_inode;
		}
		// From here the inode's deletion gives the bytes and the count back.
		info->user = get_uid(u);
	} else if (S_ISDIR(mode)) {
		inc_nlink(inode);
		inode->i_size = 2 * DIRENT_SIZE;
		inode->i_op = &mqueue_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inode->i_private = env;
	}
	return inode;
out_inode:
	iput(inode);
	return nullptr;
}

static int mqueue_fill_super(struct super_block *sb, void *, int)
{
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = MQUEUE_MAGIC;
	sb->s_op = &mqueue_super_ops;
	struct inode *inode = mqueue_get_inode(sb, S_IFDIR | S_ISVTX | S_IRWXUGO, nullptr, &mq_host);
	if (!inode)
		return -ENOMEM;
	sb->s_root = d_alloc_root(inode);
	if (!sb->s_root) {
		iput(inode);
		return -ENOMEM;
	}
	mq_host.root = sb->s_root;
	return 0;
}

// The environment's part, made at its first use.
static struct mq_env *mq_env_of(struct ve_struct *ve)
{
	if (ve_is_super(ve))
		return &mq_host;
	MutexGuard g(&mq_env_mutex);
	for (struct mq_env *env : list_range<struct mq_env, &mq_env::link>(&mq_envs))
		if (env->ve == ve)
			return env;
	struct mq_env *env = (struct mq_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	if (!env)
		return (struct mq_env *)ERR_PTR(-ENOMEM);
	env->ve = ve;
	env->alive = true;
	struct inode *inode = mqueue_get_inode(mqueue_mnt->mnt_sb, S_IFDIR | S_ISVTX | S_IRWXUGO, nullptr, env);
	if (inode) {
		// Root's, as the host's is, whoever uses the names first: the
		// owner of a sticky directory may unlink every name in it.
		inode->i_uid = 0;
		inode->i_gid = 0;
		env->root = d_alloc_root(inode);
	}
	if (!env->root) {
		if (inode)
			iput(inode);
		kfree(env);
		return (struct mq_env *)ERR_PTR(-ENOMEM);
	}
	list_add(&env->link, &mq_envs);
	return env;
}

// A mount shows the root of the environment that makes it. The super
// block is the one of the host's type, also for an environment's copy of
// the type.
static int mqueue_get_sb(struct file_system_type *, int flags, const char *, void *data, struct vfsmount *mnt)
{
	struct mq_env *env = mqueue_mnt ? mq_env_of(get_exec_env()) : &mq_host;
	if (IS_ERR(env))
		return (int)PTR_ERR(env);
	int err = get_sb_single(&mqueue_fs_type, flags, data, mqueue_fill_super, mnt);
	if (err || env == &mq_host)
		return err;
	dput(mnt->mnt_root);
	mnt->mnt_root = dget(env->root);
	return 0;
}

static struct inode *mqueue_alloc_inode(struct super_block *)
{
	struct mqueue_inode_info *ei =
		(struct mqueue_inode_info *)kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL);
	return ei ? &ei->vfs_inode : nullptr;
}

static void mqueue_destroy_inode(struct inode *inode) { kmem_cache_free(mqueue_inode_cachep, MQUEUE_I(inode)); }

static void mqueue_init_once(struct kmem_cache *, void *obj)
{
	inode_init_once(&((struct mqueue_inode_info *)obj)->vfs_inode);
}

static void mqueue_delete_inode(struct inode *inode)
{
	if (S_ISDIR(inode->i_mode)) {
		clear_inode(inode);
		return;
	}
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	{
		SpinGuard g(&info->lock);
		// An owner that shares its descriptors with another process may
		// never close the queue itself: its registration ends here, or
		// the owner and the netlink socket stay held for ever.
		if (info->notify_owner)
			remove_notification(info);
		for (long i = 0; i < info->attr.mq_curmsgs; i++)
			free_msg(info->messages[i]);
		kfree(info->messages);
	}
	clear_inode(inode);
	struct user_struct *user = info->user;
	if (!user)
		return; // never finished: nothing was counted
	unsigned long mq_bytes =
		(unsigned long)info->attr.mq_maxmsg * ((unsigned long)info->attr.mq_msgsize + sizeof(void *));
	struct mq_env *env = info->env;
	bool last;
	{
		SpinGuard g(&mq_lock);
		user->mq_bytes -= mq_bytes;
		env->queues_count--;
		last = !env->alive && !env->queues_count;
	}
	if (last)
		kfree(env);
	free_uid(user);
}

static int mqueue_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *)
{
	struct mq_env *env = (struct mq_env *)dir->i_private;
	struct mq_attr *attr = (struct mq_attr *)dentry->d_fsdata;
	{
		SpinGuard g(&mq_lock);
		if ((unsigned int)env->queues_count >= queues_max && !capable(CAP_SYS_RESOURCE))
			return -ENOSPC;
		env->queues_count++;
	}
	struct inode *inode = mqueue_get_inode(dir->i_sb, mode, attr, env);
	if (!inode) {
		SpinGuard g(&mq_lock);
		env->queues_count--;
		return -ENOMEM;
	}
	dir->i_size += DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = dir->i_atime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	dget(dentry); // the name holds it until unlinked
	return 0;
}

static int mqueue_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	dir->i_ctime = dir->i_mtime = dir->i_atime = current_fs_time(dir->i_sb);
	dir->i_size -= DIRENT_SIZE;
	drop_nlink(inode);
	dput(dentry);
	return 0;
}

// ---- the queue file: status text, poll, flush ------------------------------------------

static pid_t owner_pid(struct mqueue_inode_info *info)
{
	return info->notify_owner ? pid_nr_ns(info->notify_owner, task_active_pid_ns(current)) : 0;
}

static ssize_t mqueue_read_file(struct file *filp, char *u_data, size_t count, loff_t *off)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	char buffer[FILENT_SIZE];
	{
		SpinGuard g(&info->lock);
		bool owned = info->notify_owner;
		snprintf(buffer, sizeof(buffer), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->qsize,
			 owned ? info->notify.sigev_notify : 0,
			 (owned && info->notify.sigev_notify == SIGEV_SIGNAL) ? info->notify.sigev_signo : 0,
			 owner_pid(info));
	}
	buffer[sizeof(buffer) - 1] = '\0';
	loff_t slen = (loff_t)strlen(buffer) + 1;
	if (*off < 0)
		return -EINVAL;
	if (*off >= slen || !count)
		return 0;
	size_t ret = (size_t)(slen - *off);
	if (ret > count)
		ret = count;
	if (copy_to_user(u_data, buffer + *off, ret))
		return -EFAULT;
	*off += (loff_t)ret;
	inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	return (ssize_t)ret;
}

// Sends the netlink registration's cookie, which ends it.
static void send_cookie(struct mqueue_inode_info *info, u8 why) __requires(info->lock)
{
	info->notify_cookie->data[NOTIFY_COOKIE_LEN - 1] = why;
	netlink_sendskb(info->notify_sock, info->notify_cookie);
	info->notify_sock = nullptr;
	info->notify_cookie = nullptr;
}

static void remove_notification(struct mqueue_inode_info *info) __requires(info->lock)
{
	if (info->notify_cookie)
		send_cookie(info, NOTIFY_REMOVED);
	put_pid(info->notify_owner);
	info->notify_owner = nullptr;
}

static int mqueue_flush_file(struct file *filp, void *)
{
	struct mqueue_inode_info *info = MQUEUE_I(filp->f_path.dentry->d_inode);
	SpinGuard g(&info->lock);
	if (info->notify_owner == current_tgid())
		remove_notification(info);
	return 0;
}

static unsigned int mqueue_poll_file(struct file *filp, struct poll_table_struct *poll_tab)
{
	struct mqueue_inode_info *info = MQUEUE_I(filp->f_path.dentry->d_inode);
	poll_wait(filp, &info->wait_q, poll_tab);
	SpinGuard g(&info->lock);
	unsigned int retval = 0;
	if (info->attr.mq_curmsgs)
		retval = POLLIN | POLLRDNORM;
	if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
		retval |= POLLOUT | POLLWRNORM;
	return retval;
}

// ---- waiting ---------------------------------------------------------------------------

static int waiter_prio(struct ext_wait_queue *w) { return w->task->static_priority; }

// Sleeps until handed its message (or relieved of it), a signal or the
// timeout; the queue is locked on entry and not on return.
static int wq_sleep(struct mqueue_inode_info *info, int sr, long timeout, struct ext_wait_queue *ewp)
	__releases(info->lock)
{
	mq_add_waiter<struct ext_wait_queue, &ext_wait_queue::list>(&info->e_wait_q[sr], ewp, waiter_prio);
	int retval;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&info->lock);
		long left = schedule_timeout(timeout);
		while (ewp->state == STATE_PENDING)
			cpu_relax();
		if (ewp->state == STATE_READY)
			return 0;
		spin_lock(&info->lock);
		if (ewp->state == STATE_READY) {
			retval = 0;
			goto out_unlock;
		}
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (left == 0) {
			retval = -ETIMEDOUT;
			break;
		}
		timeout = left;
	}
	list_del(&ewp->list);
out_unlock:
	spin_unlock(&info->lock);
	return retval;
}

// A call that must wait: not on a non-blocking descriptor, nor with a
// timeout that could not be read. *msg is a sender's message, or gets the
// one handed to a receiver. The queue is locked on entry, not on return.
static int mq_wait(struct mqueue_inode_info *info, struct file *filp, int sr, long timeout, long timeout_err,
		   struct msg_msg **msg) __releases(info->lock)
{
	if ((filp->f_flags & O_NONBLOCK) || timeout_err) {
		spin_unlock(&info->lock);
		return (filp->f_flags & O_NONBLOCK) ? -EAGAIN : (int)timeout_err;
	}
	struct ext_wait_queue wait;
	wait.task = current;
	wait.msg = *msg;
	wait.state = STATE_NONE;
	int ret = wq_sleep(info, sr, timeout, &wait);
	*msg = wait.msg;
	return ret;
}

// The waiter served next: the last of the list.
static struct ext_wait_queue *wq_get_first_waiter(struct mqueue_inode_info *info, int sr)
{
	struct list_head *h = &info->e_wait_q[sr];
	return list_empty(h) ? nullptr : list_entry(h->prev, struct ext_wait_queue, list);
}

static void wake_waiter(struct ext_wait_queue *w)
{
	list_del(&w->list);
	w->state = STATE_PENDING;
	wake_up_process(w->task);
	smp_wmb();
	w->state = STATE_READY;
}

static void msg_insert(struct msg_msg *ptr, struct mqueue_inode_info *info)
{
	mq_insert_msg(info->messages, &info->attr.mq_curmsgs, ptr);
	info->qsize += (unsigned long)ptr->m_ts;
}

static struct msg_msg *msg_get(struct mqueue_inode_info *info)
{
	struct msg_msg *m = mq_take_msg(info->messages, &info->attr.mq_curmsgs);
	info->qsize -= (unsigned long)m->m_ts;
	return m;
}

// The first message into an empty queue tells the registered process once.
static void __do_notify(struct mqueue_inode_info *info) __requires(info->lock)
{
	if (info->notify_owner && info->attr.mq_curmsgs == 1) {
		if (info->notify.sigev_notify == SIGEV_SIGNAL) {
			struct siginfo sig_i;
			memset(&sig_i, 0, sizeof(sig_i));
			sig_i.si_signo = info->notify.sigev_signo;
			sig_i.si_errno = 0;
			sig_i.si_code = SI_MESGQ;
			sig_i.si_value = info->notify.sigev_value;
			sig_i.si_pid = task_pid_vnr(current);
			sig_i.si_uid = current->uid;
			kill_pid_info(info->notify.sigev_signo, &sig_i, info->notify_owner);
		} else if (info->notify.sigev_notify == SIGEV_THREAD) {
			send_cookie(info, NOTIFY_WOKENUP);
		}
		remove_notification(info);
	}
	wake_up(&info->wait_q);
}

// Ticks until the absolute time (one more, so that a wait never ends
// early), or MAX_SCHEDULE_TIMEOUT without one; *err says why the time
// cannot be used, for a call that turns out to wait.
static long prepare_timeout(const struct timespec *u_arg, long *err)
{
	*err = 0;
	if (!u_arg)
		return MAX_SCHEDULE_TIMEOUT;
	struct timespec ts;
	if (copy_from_user(&ts, u_arg, sizeof(ts))) {
		*err = -EFAULT;
		return 0;
	}
	if (ts.tv_nsec < 0 || ts.tv_sec < 0 || ts.tv_nsec >= (long)NSEC_PER_SEC) {
		*err = -EINVAL;
		return 0;
	}
	struct timespec now;
	getnstimeofday(&now);
	ts.tv_sec -= now.tv_sec;
	ts.tv_nsec -= now.tv_nsec;
	if (ts.tv_nsec < 0) {
		ts.tv_sec--;
		ts.tv_nsec += NSEC_PER_SEC;
	}
	if (ts.tv_sec < 0)
		return 0;
	// A deadline now still waits one expiry; jiffies may lag the clock.
	unsigned long ticks = timespec_to_jiffies(&ts) + 1 + tick_jiffies_behind();
	return ticks >= (unsigned long)MAX_SCHEDULE_TIMEOUT ? MAX_SCHEDULE_TIMEOUT - 1 : (long)ticks;
}

// A descriptor of a queue opened with every bit of `need` in its mode,
// with a reference; null otherwise.
static struct file *fget_queue(int mqdes, unsigned int need = 0)
{
	struct file *filp = fget((unsigned int)mqdes);
	if (filp && (filp->f_path.dentry->d_inode->i_fop != &mqueue_file_operations ||
		     (filp->f_mode & need) != need)) {
		fput(filp);
		return nullptr;
	}
	return filp;
}

// ---- the calls -------------------------------------------------------------------------

static bool mq_attr_ok(const struct mq_attr *attr)
{
	if (attr->mq_maxmsg <= 0 || attr->mq_msgsize <= 0)
		return false;
	if (capable(CAP_SYS_RESOURCE)) {
		if (attr->mq_maxmsg > HARD_MSGMAX)
			return false;
	} else {
		if ((unsigned long)attr->mq_maxmsg > msg_max || (unsigned long)attr->mq_msgsize > msgsize_max)
			return false;
	}
	// The queue's bytes must fit in a word, slots included.
	if ((unsigned long)attr->mq_msgsize > ~0UL / (unsigned long)attr->mq_maxmsg)
		return false;
	unsigned long total = (unsigned long)attr->mq_maxmsg * (unsigned long)attr->mq_msgsize;
	if (total + (unsigned long)attr->mq_maxmsg * sizeof(struct msg_msg *) < total)
		return false;
	return true;
}

// What an open that fails lets go of.
static struct file *open_failed(struct dentry *dentry, int err)
{
	dput(dentry);
	mntput(mqueue_mnt);
	return (struct file *)ERR_PTR(err);
}

// Both consume the dentry and the mount reference, whatever the outcome.
static struct file *do_create(struct dentry *dir, struct dentry *dentry, int oflag, int mode,
			      const struct mq_attr *u_attr)
{
	struct mq_attr attr;
	int ret;
	if (u_attr) {
		ret = -EFAULT;
		if (copy_from_user(&attr, u_attr, sizeof(attr)))
			goto out;
		ret = -EINVAL;
		if (!mq_attr_ok(&attr))
			goto out;
		dentry->d_fsdata = &attr;
	}
	mode &= ~current->fs->umask;
	ret = vfs_create(dir->d_inode, dentry, mode, nullptr);
	dentry->d_fsdata = nullptr;
	if (ret)
		goto out;
	return dentry_open(dentry, mqueue_mnt, oflag);
out:
	return open_failed(dentry, ret);
}

static struct file *do_open(struct dentry *dentry, int oflag)
{
	static const int oflag2acc[O_ACCMODE] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE};
	int ret = -EINVAL;
	if ((oflag & O_ACCMODE) == O_ACCMODE)
		goto out;
	ret = -EACCES;
	if (permission(dentry->d_inode, oflag2acc[oflag & O_ACCMODE], nullptr))
		goto out;
	return dentry_open(dentry, mqueue_mnt, oflag);
out:
	return open_failed(dentry, ret);
}

KAPI long sys_mq_open(const char *u_name, int oflag, int mode, struct mq_attr *u_attr)
{
	char *name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	long fd = get_unused_fd();
	if (fd < 0) {
		putname(name);
		return fd;
	}
	struct mq_env *env = mq_env_of(get_exec_env());
	if (IS_ERR(env)) {
		put_unused_fd((unsigned int)fd);
		putname(name);
		return PTR_ERR(env);
	}
	struct dentry *root = env->root;
	struct file *filp;
	{
		MutexGuard g(&root->d_inode->i_mutex);
		struct dentry *dentry = lookup_one_len(name, root, (int)strlen(name));
		if (IS_ERR(dentry)) {
			filp = (struct file *)dentry;
		} else {
			mntget(mqueue_mnt);
			if (!(oflag & O_CREAT))
				filp = dentry->d_inode ? do_open(dentry, oflag) : open_failed(dentry, -ENOENT);
			else if (!dentry->d_inode)
				filp = do_create(root, dentry, oflag, mode, u_attr);
			else
				filp = (oflag & O_EXCL) ? open_failed(dentry, -EEXIST) : do_open(dentry, oflag);
		}
		if (IS_ERR(filp)) {
			put_unused_fd((unsigned int)fd);
			fd = PTR_ERR(filp);
		} else {
			set_close_on_exec((unsigned int)fd, 1);
			fd_install((unsigned int)fd, filp);
		}
	}
	putname(name);
	return fd;
}

KAPI long sys_mq_unlink(const char *u_name)
{
	char *name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct mq_env *env = mq_env_of(get_exec_env());
	if (IS_ERR(env)) {
		putname(name);
		return PTR_ERR(env);
	}
	struct dentry *root = env->root;
	struct inode *inode = nullptr;
	long err;
	{
		MutexGuard g(&root->d_inode->i_mutex);
		struct dentry *dentry = lookup_one_len(name, root, (int)strlen(name));
		if (IS_ERR(dentry)) {
			err = PTR_ERR(dentry);
		} else {
			if (!dentry->d_inode) {
				err = -ENOENT;
			} else {
				// The queue goes with this reference, after the mutex.
				inode = igrab(dentry->d_inode);
				err = vfs_unlink(root->d_inode, dentry);
			}
			dput(dentry);
		}
	}
	putname(name);
	if (inode)
		iput(inode);
	return err;
}

KAPI long sys_mq_timedsend(int mqdes, const char *u_msg_ptr, size_t msg_len, unsigned int msg_prio,
			   const struct timespec *u_abs_timeout)
{
	if (msg_prio >= (unsigned long)MQ_PRIO_MAX)
		return -EINVAL;
	long timeout_err;
	long timeout = prepare_timeout(u_abs_timeout, &timeout_err);
	struct file *filp = fget_queue(mqdes, FMODE_WRITE);
	if (!filp)
		return -EBADF;
	struct inode *inode = filp->f_path.dentry->d_inode;
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	long ret = -EMSGSIZE;
	struct msg_msg *msg_ptr;
	if (msg_len > (size_t)info->attr.mq_msgsize)
		goto out_fput;
	msg_ptr = load_msg(u_msg_ptr, (int)msg_len);
	if (IS_ERR(msg_ptr)) {
		ret = PTR_ERR(msg_ptr);
		goto out_fput;
	}
	msg_ptr->m_ts = (int)msg_len;
	msg_ptr->m_type = msg_prio;

	spin_lock(&info->lock);
	if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
		ret = mq_wait(info, filp, SEND, timeout, timeout_err, &msg_ptr);
		if (ret < 0)
			free_msg(msg_ptr);
	} else {
		struct ext_wait_queue *receiver = wq_get_first_waiter(info, RECV);
		if (receiver) {
			receiver->msg = msg_ptr;
			wake_waiter(receiver);
		} else {
			msg_insert(msg_ptr, info);
			__do_notify(info);
		}
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
		spin_unlock(&info->lock);
		ret = 0;
	}
out_fput:
	fput(filp);
	return ret;
}

KAPI long sys_mq_timedreceive(int mqdes, char *u_msg_ptr, size_t msg_len, unsigned int *u_msg_prio,
			      const struct timespec *u_abs_timeout)
{
	long timeout_err;
	long timeout = prepare_timeout(u_abs_timeout, &timeout_err);
	struct file *filp = fget_queue(mqdes, FMODE_READ);
	if (!filp)
		return -EBADF;
	struct inode *inode = filp->f_path.dentry->d_inode;
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	long ret = -EMSGSIZE;
	struct msg_msg *msg_ptr = nullptr;
	if (msg_len < (size_t)info->attr.mq_msgsize)
		goto out_fput;

	spin_lock(&info->lock);
	if (info->attr.mq_curmsgs == 0) {
		ret = mq_wait(info, filp, RECV, timeout, timeout_err, &msg_ptr);
	} else {
		msg_ptr = msg_get(info);
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
		// A waiting sender's message takes the slot just freed.
		struct ext_wait_queue *sender = wq_get_first_waiter(info, SEND);
		if (sender) {
			msg_insert(sender->msg, info);
			wake_waiter(sender);
		} else {
			wake_up_interruptible(&info->wait_q);
		}
		spin_unlock(&info->lock);
		ret = 0;
	}
	if (ret == 0) {
		ret = msg_ptr->m_ts;
		if ((u_msg_prio && put_user((unsigned int)msg_ptr->m_type, u_msg_prio)) ||
		    store_msg(u_msg_ptr, msg_ptr, msg_ptr->m_ts))
			ret = -EFAULT;
		free_msg(msg_ptr);
	}
out_fput:
	fput(filp);
	return ret;
}

// The cookie of a netlink registration, attached to the socket behind the
// descriptor in sigev_signo before the queue is looked at, waiting for room
// as long as it takes.
static long attach_cookie(const struct sigevent *notification, struct sock **sockp, struct sk_buff **cookiep)
{
	struct sk_buff *skb = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	if (copy_from_user(skb_put(skb, NOTIFY_COOKIE_LEN), notification->sigev_value.sival_ptr,
			   NOTIFY_COOKIE_LEN)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	long timeo = MAX_SCHEDULE_TIMEOUT;
	for (;;) {
		struct file *file = fget((unsigned int)notification->sigev_signo);
		if (!file) {
			kfree_skb(skb);
			return -EBADF;
		}
		struct sock *sock = netlink_getsockbyfilp(file);
		fput(file);
		if (IS_ERR(sock)) {
			kfree_skb(skb);
			return PTR_ERR(sock);
		}
		int err = netlink_attachskb(sock, skb, &timeo, nullptr);
		if (err == 1)
			continue;
		if (err)
			return err; // the buffer is gone with the reference
		*sockp = sock;
		*cookiep = skb;
		return 0;
	}
}

KAPI long sys_mq_notify(int mqdes, const struct sigevent *u_notification)
{
	struct sigevent notification;
	if (u_notification) {
		if (copy_from_user(&notification, u_notification, sizeof(notification)))
			return -EFAULT;
		int kind = notification.sigev_notify;
		if (kind != SIGEV_NONE && kind != SIGEV_SIGNAL && kind != SIGEV_THREAD)
			return -EINVAL;
		if (kind == SIGEV_SIGNAL && !valid_signal((unsigned long)notification.sigev_signo))
			return -EINVAL;
	}
	struct sock *sock = nullptr;
	struct sk_buff *cookie = nullptr;
	if (u_notification && notification.sigev_notify == SIGEV_THREAD) {
		long err = attach_cookie(&notification, &sock, &cookie);
		if (err)
			return err;
	}
	struct file *filp = fget_queue(mqdes);
	if (!filp) {
		if (sock)
			netlink_detachskb(sock, cookie);
		return -EBADF;
	}
	struct inode *inode = filp->f_path.dentry->d_inode;
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	long ret = 0;
	{
		SpinGuard g(&info->lock);
		if (!u_notification) {
			if (info->notify_owner == current_tgid()) {
				remove_notification(info);
				inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
			}
		} else if (info->notify_owner) {
			ret = -EBUSY;
		} else {
			info->notify.sigev_notify = notification.sigev_notify;
			if (notification.sigev_notify == SIGEV_SIGNAL) {
				info->notify.sigev_signo = notification.sigev_signo;
				info->notify.sigev_value = notification.sigev_value;
			} else if (notification.sigev_notify == SIGEV_THREAD) {
				info->notify_sock = sock;
				info->notify_cookie = cookie;
				sock = nullptr;
			}
			info->notify_owner = get_pid(current_tgid());
			inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
		}
	}
	fput(filp);
	if (sock)
		netlink_detachskb(sock, cookie);
	return ret;
}

KAPI long sys_mq_getsetattr(int mqdes, const struct mq_attr *u_mqstat, struct mq_attr *u_omqstat)
{
	struct mq_attr mqstat, omqstat;
	if (u_mqstat) {
		if (copy_from_user(&mqstat, u_mqstat, sizeof(mqstat)))
			return -EFAULT;
		if (mqstat.mq_flags & ~O_NONBLOCK)
			return -EINVAL;
	}
	struct file *filp = fget_queue(mqdes);
	if (!filp)
		return -EBADF;
	struct inode *inode = filp->f_path.dentry->d_inode;
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	{
		SpinGuard g(&info->lock);
		omqstat = info->attr;
		omqstat.mq_flags = filp->f_flags & O_NONBLOCK;
		if (u_mqstat) {
			if (mqstat.mq_flags & O_NONBLOCK)
				filp->f_flags |= O_NONBLOCK;
			else
				filp->f_flags &= ~O_NONBLOCK;
			inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
		}
	}
	fput(filp);
	if (u_omqstat && copy_to_user(u_omqstat, &omqstat, sizeof(omqstat)))
		return -EFAULT;
	return 0;
}

// ---- an environment's end --------------------------------------------------------------

KAPI void mq_fini_ve(struct ve_struct *ve)
{
	struct mq_env *env = nullptr;
	{
		MutexGuard g(&mq_env_mutex);
		for (struct mq_env *e : list_range<struct mq_env, &mq_env::link>(&mq_envs))
			if (e->ve == ve) {
				env = e;
				break;
			}
		if (!env)
			return;
		list_del(&env->link);
	}
	struct inode *dir = env->root->d_inode;
	{
		MutexGuard g(&dir->i_mutex);
		for (;;) {
			struct dentry *child = nullptr;
			{
				SpinGuard dg(&dcache_lock);
				// A name still linked: hashed and positive.
				struct dentry *d;
				list_for_each_entry(d, &env->root->d_subdirs, d_u.d_child)
				{
					if (d->d_inode && !d_unhashed(d)) {
						child = dget_locked(d);
						break;
					}
				}
			}
			if (!child)
				break;
			mqueue_unlink(dir, child);
			d_delete(child);
			dput(child);
		}
	}
	dput(env->root);
	bool last;
	{
		SpinGuard g(&mq_lock);
		env->alive = false;
		last = !env->queues_count;
	}
	if (last)
		kfree(env);
}

static int mq_ve_start(void *) { return 0; }
static void mq_ve_stop(void *data) { mq_fini_ve((struct ve_struct *)data); }

static struct ve_hook mq_ve_hook = {
	.init = mq_ve_start,
	.fini = mq_ve_stop,
	.owner = nullptr,
	.priority = HOOK_PRIO_FS,
	.list = LIST_HEAD_INIT(mq_ve_hook.list),
};

// ---- the file system and its limits ----------------------------------------------------

static int msg_max_limit_min = DFLT_MSGMAX, msg_max_limit_max = HARD_MSGMAX;
static int msg_maxsize_limit_min = DFLT_MSGSIZEMAX, msg_maxsize_limit_max = INT_MAX;

static struct ctl_table mq_sysctls[] = {
	{0, "queues_max", &queues_max, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr,
	 nullptr, 0},
	{0, "msg_max", &msg_max, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, nullptr, &msg_max_limit_min,
	 &msg_max_limit_max, nullptr, 0},
	{0, "msgsize_max", &msgsize_max, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, nullptr,
	 &msg_maxsize_limit_min, &msg_maxsize_limit_max, nullptr, 0},
	{},
};

static struct ctl_table mq_sysctl_dir[] = {
	{0, "mqueue", nullptr, 0, 0555, mq_sysctls, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
	{},
};

static struct ctl_table mq_sysctl_root[] = {
	{CTL_FS, "fs", nullptr, 0, 0555, mq_sysctl_dir, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
	{},
};

static int __init init_mqueue_fs(void)
{
	mqueue_inode_cachep =
		kmem_cache_create("mqueue_inode_cache", sizeof(struct mqueue_inode_info), 0, 0, mqueue_init_once);
	if (!mqueue_inode_cachep)
		return -ENOMEM;
	struct ctl_table_header *mq_sysctl_table = register_sysctl_table(mq_sysctl_root);
	int error = register_filesystem(&mqueue_fs_type);
	if (error)
		goto out_sysctl;
	mqueue_mnt = kern_mount(&mqueue_fs_type);
	if (IS_ERR(mqueue_mnt)) {
		error = (int)PTR_ERR(mqueue_mnt);
		mqueue_mnt = nullptr;
		goto out_filesystem;
	}
	ve_hook_register(VE_SS_CHAIN, &mq_ve_hook);
	return 0;

out_filesystem:
	unregister_filesystem(&mqueue_fs_type);
out_sysctl:
	if (mq_sysctl_table)
		unregister_sysctl_table(mq_sysctl_table);
	kmem_cache_destroy(mqueue_inode_cachep);
	return error;
}
device_initcall(init_mqueue_fs);
