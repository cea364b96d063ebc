// The process directories of /proc: made on demand from tables of rows and
// a counted reference to the process's pid, checked again on every use and
// dropped from the dentry cache as soon as the process is gone.
#include <kavix/proc_fs.h>
#include <kavix/cgroup.h>
#include <kavix/cpuset.h>
#include <kavix/fs.h>
#include <kavix/fs_struct.h>
#include <kavix/fdtable.h>
#include <kavix/libfs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/attr.h>
#include <kavix/stat.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/nsproxy.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/ptrace.h>
#include <kavix/binfmts.h>
#include <kavix/resource.h>
#include <kavix/seq_file.h>
#include <kavix/mm.h>
#include <kavix/oom.h>
#include <kavix/oom_policy.h>
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/poll.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/time.h>
#include <kavix/rcupdate.h>
#include <kavix/ve.h>
#include <kavix/user_namespace.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

// Names under a process directory are looked up or listed from two row tables, or from live
// descriptor and thread numbers, and become a dentry whose inode carries a pid reference plus a
// read or link callback. Lookup and readdir share the same instantiate functions, so both build an
// entry in the same way. An operation turns the inode's pid back into a task and returns an error
// or nothing once that task is gone. After an entry is hashed it is revalidated, which catches a
// task that died meanwhile. On exit, proc_flush_task walks the namespaces that number the task and
// drops its cached entries.
#define PROC_FDINFO_MAX 64

static unsigned long parent_ino(struct dentry *dentry)
{
	// d_lock holds d_parent still while the parent's inode number is read.
	spin_lock(&dentry->d_lock);
	unsigned long res = dentry->d_parent->d_inode->i_ino;
	spin_unlock(&dentry->d_lock);
	return res;
}
// This position lies past that of the highest possible pid, so a listing that has reached it finds
// nothing more when it is called again.
#define PID_LISTING_END (PID_MAX_LIMIT + FIRST_PROCESS_ENTRY + 1) // 33025

enum pid_entry_kind { PE_NONE, PE_LINK, PE_READ };

// One row describes one fixed name in a process or thread directory. proc_pident_instantiate
// copies it into a new inode, and a row's index plus two is its readdir position.
struct pid_entry {
	const char *name;
	// Length without the terminating zero. proc_pident_lookup compares it before the bytes, so
	// "fd" does not match "fdinfo".
	int len;
	umode_t mode;
	// Null leaves the inode with proc_def_inode_operations, which has setattr alone.
	const struct inode_operations *iop;
	const struct file_operations *fop;
	// The callback for rows that share generic operations: proc_read for proc_info_read,
	// proc_get_link for the link operations. It is a union, so the row's operations must match the
	// member that was set.
	union proc_op op;
};

// Returns the task with a reference that the caller must drop with put_task_struct, or null when
// the inode has no pid or the task has gone.
KAPI struct task_struct *get_proc_task(struct inode *inode)
{
	struct task_struct *task = nullptr;
	// The pointer from pid_task is good only inside this RCU section, so the reference has to be
	// taken before the unlock.
	rcu_read_lock();
	struct pid *pid = PROC_I(inode)->pid;
	if (pid) {
		task = pid_task(pid, PIDTYPE_PID);
		if (task)
			get_task_struct(task);
	}
	rcu_read_unlock();
	return task;
}

static struct pid_namespace *sb_pid_ns(struct super_block *sb) { return (struct pid_namespace *)sb->s_fs_info; }

// Counts by walking the list under tasklist_lock, so the cost grows with the number of tasks and
// the result may be out of date as soon as the lock is dropped.
KAPI int proc_nr_processes(void)
{
	int n = 0;
	read_lock(&tasklist_lock);
	for (struct task_struct *p = first_task_ve(); p; p = next_task_ve(p))
		n++;
	read_unlock(&tasklist_lock);
	return n;
}

// Decimal digits only, no leading zero, at most 4294967279.
static unsigned name_to_int(const struct qstr *qstr)
{
	const unsigned char *name = qstr->name;
	unsigned len = qstr->len;
	unsigned n = 0;
	// "0" is a valid name but "007" is not, so that one number cannot be reached under several
	// names.
	if (len > 1 && *name == '0')
		return ~0U;
	if (len == 0)
		return ~0U;
	while (len-- > 0) {
		// The subtraction is unsigned: a character below '0' wraps to a huge value, and the one
		// test against 9 rejects both sides of the digit range.
		unsigned c = *name++ - (unsigned)'0';
		if (c > 9)
			return ~0U;
		// The bound is 429496728. A prefix of 429496727 may still take a last digit, giving at
		// most 4294967279, so no accepted name can produce ~0U, the failure value.
		if (n >= (~0U - 9) / 10)
			return ~0U;
		n = n * 10 + c;
	}
	return n;
}

// True only when the dumpable setting is exactly 1. A task without an mm, such as a kernel thread
// or one far into its exit, counts as not dumpable.
static int task_dumpable(struct task_struct *task)
{
	int dumpable = 0;
	// task_lock keeps task->mm from being detached and freed between the read of the pointer and
	// the use of it.
	task_lock(task);
	struct mm_struct *mm = task->mm;
	if (mm)
		dumpable = get_dumpable(mm);
	task_unlock(task);
	return dumpable == 1;
}

// Gives the inode to the task's effective user, or to root when the task is not dumpable.
// Directories of mode 0555 show the task's user in either case, since the mode lets everyone in
// anyway.
static void set_owner(struct inode *inode, struct task_struct *task)
{
	if ((inode->i_mode == (S_IFDIR | 0555)) || task_dumpable(task)) {
		inode->i_uid = task->euid;
		inode->i_gid = task->egid;
	} else {
		inode->i_uid = 0;
		inode->i_gid = 0;
	}
}

// Refuses a mode change, because the modes from the rows are part of the access rules. An owner
// change that passes inode_change_ok lasts until the next revalidation sets the owner again.
static int proc_setattr(struct dentry *dentry, struct iattr *attr)
{
	if (attr->ia_valid & ATTR_MODE)
		return -EPERM;
	struct inode *inode = dentry->d_inode;
	int error = inode_change_ok(inode, attr);
	if (!error)
		error = inode_setattr(inode, attr);
	return error;
}

static const struct inode_operations proc_def_inode_operations = {
	.setattr = proc_setattr,
};

// A container's proc shows its own tasks only, in lookups and listings.
static bool task_hidden(struct super_block *sb, struct task_struct *task)
{
	// A file system type without an owner, or one owned by the host, hides nothing. Otherwise a
	// task is visible only if it belongs to that same container.
	struct ve_struct *owner = sb->s_type->env;
	return owner && !ve_is_super(owner) && owner != task->ve_task_info.owner_env;
}

// Makes the common part of an inode for a task and returns null if the task is hidden, memory is
// short or the pid is already detached. The caller still has to set the mode and any special
// operations.
static struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task)
{
	if (task_hidden(sb, task))
		return nullptr;
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	inode->i_op = &proc_def_inode_operations;
	// The inode holds the pid and not the task, so a cached entry does not keep a dead task's
	// structure in memory.
	PROC_I(inode)->pid = get_task_pid(task, PIDTYPE_PID);
	if (!PROC_I(inode)->pid) {
		iput(inode);
		return nullptr;
	}
	inode->i_uid = 0;
	inode->i_gid = 0;
	// i_mode is not set yet, so the exception for 0555 directories cannot be applied here.
	// set_owner applies it in the revalidation that follows d_add.
	if (task_dumpable(task)) {
		inode->i_uid = task->euid;
		inode->i_gid = task->egid;
	}
	return inode;
}

// Returns 1 and refreshes the owner while the task exists, which lets an entry follow a change of
// user or of the dumpable setting. Otherwise it unhashes the dentry and returns 0, so that the
// name is looked up again.
static int pid_revalidate(struct dentry *dentry, struct nameidata *)
{
	struct inode *inode = dentry->d_inode;
	struct task_struct *task = get_proc_task(inode);
	if (task) {
		set_owner(inode, task);
		// A set-id bit must not survive on an inode whose owner may just have changed.
		inode->i_mode &= (umode_t)~(S_ISUID | S_ISGID);
		put_task_struct(task);
		return 1;
	}
	d_drop(dentry);
	return 0;
}

static int pid_delete_dentry(struct dentry *dentry)
{
	// Nothing is cached: a dentry of a dead process goes at once.
	return !pid_task(PROC_I(dentry->d_inode)->pid, PIDTYPE_PID);
}

static const struct dentry_operations pid_dentry_operations = {
	.d_revalidate = pid_revalidate,
	.d_delete = pid_delete_dentry,
};

// Works out the owner afresh, since stat on an open file reaches the inode without a revalidation.
// The result goes into stat alone and the inode is left as it was.
static int pid_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	stat->uid = 0;
	stat->gid = 0;
	// RCU is enough here: the task is used only within the section, so no reference is needed.
	rcu_read_lock();
	struct task_struct *task = pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
	if (task && (inode->i_mode == (S_IFDIR | 0555) || task_dumpable(task))) {
		stat->uid = task->euid;
		stat->gid = task->egid;
	}
	rcu_read_unlock();
	return 0;
}

// ---- page readers ---------------------------------------------------------------

static ssize_t proc_info_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	ssize_t length = -ENOMEM;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (page) {
		length = PROC_I(inode)->op.proc_read(task, page);
		// A negative result from the callback is passed on as the error. Otherwise it is the
		// number of valid bytes in the page.
		if (length >= 0)
			length = simple_read_from_buffer(buf, count, ppos, page, (size_t)length);
		free_page((unsigned long)page);
	}
	put_task_struct(task);
	return length;
}

static const struct file_operations proc_info_file_operations = {
	.read = proc_info_read,
};

// Reads up to len bytes of another task's memory, stopping short at an
// unreadable page.
static int read_task_area(struct task_struct *task, unsigned long addr, char *buf, int len)
{
	return access_process_vm(task, addr, buf, len, 0);
}

// Returns the bytes of the argument area, zeros between arguments included, up to one page. The
// result is empty for a task without an mm or with arg_end still zero.
static int proc_pid_cmdline(struct task_struct *task, char *buffer)
{
	struct mm_struct *mm = get_task_mm(task);
	if (!mm)
		return 0;
	int res = 0;
	if (mm->arg_end) {
		unsigned int len = (unsigned int)(mm->arg_end - mm->arg_start);
		if (len > PAGE_SIZE)
			len = PAGE_SIZE;
		res = read_task_area(task, mm->arg_start, buffer, (int)len);
		// A rewritten argument area may run on into the environment.
		if (res > 0 && buffer[res - 1] != '\0' && len < PAGE_SIZE) {
			// Example: a 10-byte area rewritten as "server: on" has no zero inside, so strnlen
			// gives 10 and the text continues in the environment. Rewritten as "idle", a zero,
			// then five other bytes, it gives 4 and the result is cut there.
			len = (unsigned int)strnlen(buffer, (size_t)res);
			if (len < (unsigned int)res) {
				res = (int)len;
			} else {
				len = (unsigned int)(mm->env_end - mm->env_start);
				// The environment gets only the room left in the page after the res bytes already
				// read.
				if (len > PAGE_SIZE - (unsigned int)res)
					len = PAGE_SIZE - (unsigned int)res;
				res += read_task_area(task, mm->env_start, buffer + res, (int)len);
				// The first zero ends the joined text, which keeps the untouched environment
				// variables behind it out of the result.
				res = (int)strnlen(buffer, (size_t)res);
			}
		}
	}
	mmput(mm);
	return res;
}

// Row names and units indexed by resource number, so the order must be that of the RLIMIT
// constants. A null unit leaves the last column empty.
static const struct {
	const char *name;
	const char *unit;
} lnames[RLIM_NLIMITS] = {
	{"Max cpu time", "ms"},	       {"Max file size", "bytes"},	{"Max data size", "bytes"},
	{"Max stack size", "bytes"},   {"Max core file size", "bytes"}, {"Max resident set", "bytes"},
	{"Max processes", "processes"}, {"Max open files", "files"},	{"Max locked memory", "bytes"},
	{"Max address space", "bytes"}, {"Max file locks", "locks"},	{"Max pending signals", "signals"},
	{"Max msgqueue size", "bytes"}, {"Max nice priority", nullptr}, {"Max realtime priority", nullptr},
};

static int proc_pid_limits(struct task_struct *task, char *buffer)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;
	// Fails once the task has given up its signal handling during exit. The file is then empty and
	// not an error.
	if (!lock_task_sighand(task, &flags))
		return 0;
	// The limits are copied out so that the formatting below runs without the lock and the rows
	// come from one moment.
	memcpy(rlim, task->signal->rlim, sizeof(rlim));
	unlock_task_sighand(task, &flags);

	int count = snprintf(buffer, PAGE_SIZE, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit",
			     "Units");
	for (int i = 0; i < RLIM_NLIMITS; i++) {
		char *b = buffer + count;
		size_t room = PAGE_SIZE - (size_t)count;
		// A full row takes 25, 20, 20 and 10 columns, three spaces and a newline, 79 characters.
		// The header and the fifteen named rows thus need at most 1264 bytes, and room stays
		// positive.
		int n = snprintf(b, room, "%-25s ", lnames[i].name);
		unsigned long vals[2] = {rlim[i].rlim_cur, rlim[i].rlim_max};
		for (unsigned long v : vals) {
			if (v == RLIM_INFINITY)
				n += snprintf(b + n, room - (size_t)n, "%-20s ", "unlimited");
			else
				n += snprintf(b + n, room - (size_t)n, "%-20lu ", v);
		}
		if (lnames[i].unit)
			n += snprintf(b + n, room - (size_t)n, "%-10s\n", lnames[i].unit);
		else
			n += snprintf(b + n, room - (size_t)n, "\n");
		count += n;
	}
	return count;
}

// The caller may look into the task: it may trace it.
static int proc_fd_access_allowed(struct inode *inode)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	// Nonzero means permitted. The two failures stay apart: -ENOENT for a task that is gone,
	// -EACCES for one the caller may not trace.
	int allowed = ptrace_may_attach(task);
	put_task_struct(task);
	return allowed ? 0 : -EACCES;
}

// Copies the environment through a kernel page, one piece per round. With 5000 bytes of
// environment, 4 KiB pages and a request for 8192, the rounds move 4096 and 904 bytes, then offset
// 5000 ends the loop and 5000 is returned.
static ssize_t environ_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	ssize_t ret = -ESRCH;
	// A caller without the right to trace gets the same -ESRCH as for a task that no longer
	// exists.
	if (!ptrace_may_attach(task))
		goto out_task;
	ret = -ENOMEM;
	{
		char *page = (char *)__get_free_page(GFP_KERNEL);
		if (!page)
			goto out_task;
		ret = 0;
		// The reference keeps the address space in place across the sleeping copies below. A task
		// without one yields an empty file.
		struct mm_struct *mm = get_task_mm(task);
		if (mm) {
			while (count > 0) {
				// Checked as an offset before it becomes an address: one
				// past 4 GiB would wrap back into the environment.
				if (*ppos < 0 || *ppos >= (loff_t)(mm->env_end - mm->env_start))
					break;
				unsigned long src = mm->env_start + (unsigned long)*ppos;
				int this_len = (int)(mm->env_end - src);
				if (this_len > (int)PAGE_SIZE)
					this_len = (int)PAGE_SIZE;
				if ((size_t)this_len > count)
					this_len = (int)count;
				int got = read_task_area(task, src, page, this_len);
				if (got <= 0) {
					// An error or a zero-length read is reported only if nothing was copied before
					// it. Otherwise the earlier bytes are returned.
					if (!ret)
						ret = got;
					break;
				}
				if (copy_to_user(buf, page, (unsigned long)got)) {
					ret = -EFAULT;
					break;
				}
				ret += got;
				buf += got;
				*ppos += got;
				count -= (size_t)got;
			}
			mmput(mm);
		}
		free_page((unsigned long)page);
	}
out_task:
	put_task_struct(task);
	return ret;
}

static const struct file_operations proc_environ_operations = {
	.read = environ_read,
};

// ---- the OOM killer's view ---------------------------------------------------

static int proc_oom_score(struct task_struct *task, char *buffer)
{
	// badness takes the uptime in whole seconds, and the task list is held still for as long as it
	// computes.
	struct timespec uptime;
	ktime_get_ts(&uptime);
	read_lock(&tasklist_lock);
	unsigned long points = badness(task, (unsigned long)uptime.tv_sec);
	read_unlock(&tasklist_lock);
	return snprintf(buffer, PAGE_SIZE, "%lu\n", points);
}

static ssize_t oom_adjust_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	char buffer[PROC_NUMBUF];
	// The value is copied first, so the reference can be dropped before the copy to the caller,
	// which may sleep.
	int oom_adjust = task->oomkilladj;
	put_task_struct(task);
	size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%i\n", oom_adjust);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t oom_adjust_write(struct file *file, const char *buf, size_t count, loff_t *)
{
	char buffer[PROC_NUMBUF];
	memset(buffer, 0, sizeof(buffer));
	// One byte is kept back from the input, so the zeroed buffer stays terminated for the parser.
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	char *end;
	// Twelve bytes of digits fit 64 bits, so a number out of range is
	// seen as such rather than wrapped into it.
	long long oom_adjust = simple_strtoll(buffer, &end, 0);
	if ((oom_adjust < oom_policy::adjust_min || oom_adjust > oom_policy::adjust_max) &&
	    oom_adjust != oom_policy::adjust_disable)
		return -EINVAL;
	// Exempting a task from the killer is the host's decision alone.
	if (oom_adjust == oom_policy::adjust_disable && !ve_is_super(get_exec_env()))
		return -EPERM;
	// Nothing parsed must not read as a request for 0.
	if (end == buffer)
		return -EIO;
	// A trailing newline counts as consumed. For "-5" with a newline, end moves from offset 2 to 3
	// and the write returns 3, so echo sees its whole input taken.
	if (*end == '\n')
		end++;
	struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	// Raising the value is free, but lowering it makes the task a less likely victim and needs
	// CAP_SYS_RESOURCE.
	if (oom_adjust < task->oomkilladj && !capable(CAP_SYS_RESOURCE)) {
		put_task_struct(task);
		return -EACCES;
	}
	task->oomkilladj = (signed char)oom_adjust;
	put_task_struct(task);
	return end - buffer;
}

static const struct file_operations proc_oom_adjust_operations = {
	.read = oom_adjust_read,
	.write = oom_adjust_write,
};

// ---- mounts -------------------------------------------------------------------

static int do_mounts_open(struct inode *inode, struct file *file, const struct seq_operations *ops)
{
	struct task_struct *task = get_proc_task(inode);
	struct mnt_namespace *ns = nullptr;
	if (task) {
		task_lock(task);
		// nsproxy is gone once the task has left its namespaces in exit. task_lock keeps it in
		// place until the namespace is counted.
		if (task->nsproxy) {
			ns = task->nsproxy->mnt_ns;
			if (ns)
				get_mnt_ns(ns);
		}
		task_unlock(task);
		put_task_struct(task);
	}
	if (!ns)
		return -EINVAL;
	struct proc_mounts *p = (struct proc_mounts *)kmalloc(sizeof(*p), GFP_KERNEL);
	if (!p) {
		put_mnt_ns(ns);
		return -ENOMEM;
	}
	int ret = seq_open(file, ops);
	if (ret) {
		kfree(p);
		put_mnt_ns(ns);
		return ret;
	}
	p->ns = ns;
	// The event number at open is the starting point, so mounts_poll reports changes made after
	// the open and not older ones. private_ can be set only now, because seq_open has just created
	// the seq_file.
	p->event = ns->event;
	((struct seq_file *)file->private_data)->private_ = p;
	return 0;
}

static int mounts_open(struct inode *inode, struct file *file) { return do_mounts_open(inode, file, &mounts_op); }
static int mountstats_open(struct inode *inode, struct file *file)
{
	return do_mounts_open(inode, file, &mountstats_op);
}

static int mounts_release(struct inode *inode, struct file *file)
{
	// Fetched before seq_release, which frees the seq_file that holds this pointer.
	struct proc_mounts *p = (struct proc_mounts *)((struct seq_file *)file->private_data)->private_;
	put_mnt_ns(p->ns);
	kfree(p);
	return seq_release(inode, file);
}

// An error condition once after each change of the namespace's mounts.
static unsigned int mounts_poll(struct file *file, poll_table *wait)
{
	struct proc_mounts *p = (struct proc_mounts *)((struct seq_file *)file->private_data)->private_;
	struct mnt_namespace *ns = p->ns;
	// The queue is joined before the numbers are compared, so a mount made between the two steps
	// still wakes the caller.
	poll_wait(file, &ns->poll, wait);
	SpinGuard guard(&vfsmount_lock);
	if (p->event == ns->event)
		return 0;
	// Storing the new number under vfsmount_lock is what makes the report a single one. Several
	// changes between two polls are also reported once.
	p->event = ns->event;
	return POLLERR;
}

static const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mounts_open,
	.release = mounts_release,
};

static const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountstats_open,
	.release = mounts_release,
};

// ---- links --------------------------------------------------------------------

// The task's working or root directory, referenced.
static int task_fs_path(struct inode *inode, bool root, struct dentry **dentry, struct vfsmount **mnt)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	task_lock(task);
	struct fs_struct *fs = task->fs;
	// The count is raised under task_lock, so an exiting task cannot free the structure. From then
	// on neither the lock nor the task is needed.
	if (fs)
		atomic_inc(&fs->count);
	task_unlock(task);
	put_task_struct(task);
	if (!fs)
		return -ENOENT;
	// fs->lock makes the mount and the dentry a matching pair even if the task changes directory
	// at the same time.
	read_lock(&fs->lock);
	*mnt = mntget(root ? fs->rootmnt : fs->pwdmnt);
	*dentry = dget(root ? fs->root : fs->pwd);
	read_unlock(&fs->lock);
	put_fs_struct(fs);
	return 0;
}

// Refuses a path the caller cannot reach from its own root.
static int checked_path(int result, struct dentry **dentry, struct vfsmount **mnt)
{
	if (result)
		return result;
	int err = d_root_check(*dentry, *mnt);
	if (err) {
		dput(*dentry);
		mntput(*mnt);
	}
	return err;
}

static int proc_cwd_link(struct inode *inode, struct dentry **dentry, struct vfsmount **mnt)
{
	return checked_path(task_fs_path(inode, false, dentry, mnt), dentry, mnt);
}

static int proc_root_link(struct inode *inode, struct dentry **dentry, struct vfsmount **mnt)
{
	return task_fs_path(inode, true, dentry, mnt);
}

// Takes the file behind the first executable mapping in the address list. A task without an mm, or
// with no such mapping left, gives -ENOENT.
static int proc_exe_link(struct inode *inode, struct dentry **dentry, struct vfsmount **mnt)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	int result = -ENOENT;
	// mmap_sem keeps the list and the files of its mappings in place until both references are
	// taken.
	down_read(&mm->mmap_sem);
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if ((vma->vm_flags & VM_EXECUTABLE) && vma->vm_file) {
			*mnt = mntget(vma->vm_file->f_path.mnt);
			*dentry = dget(vma->vm_file->f_path.dentry);
			result = 0;
			break;
		}
	}
	up_read(&mm->mmap_sem);
	mmput(mm);
	return checked_path(result, dentry, mnt);
}

// The walk's place is let go only once the target is in hand: on an error
// the walk releases the place itself, and must find it still held.
static void *proc_pid_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	struct inode *inode = dentry->d_inode;
	struct dentry *de;
	struct vfsmount *mnt;
	int error = proc_fd_access_allowed(inode);
	if (!error)
		error = PROC_I(inode)->op.proc_get_link(inode, &de, &mnt);
	if (error)
		return ERR_PTR(error);
	path_release(nd);
	// The walk takes over the two references from the callback, so they are not dropped here.
	// LAST_BIND tells it that the place was set directly and there is no path text to follow.
	nd->dentry = de;
	nd->mnt = mnt;
	nd->last_type = LAST_BIND;
	return nullptr;
}

// Returns the length without a terminating zero, as readlink does, and cuts a path longer than
// buflen without an error.
static int do_proc_readlink(struct dentry *dentry, struct vfsmount *mnt, char *buffer, int buflen)
{
	char *tmp = (char *)__get_free_page(GFP_KERNEL);
	if (!tmp)
		return -ENOMEM;
	char *path = d_path(dentry, mnt, tmp, (int)PAGE_SIZE);
	int len = (int)PTR_ERR(path);
	if (!IS_ERR(path)) {
		// d_path builds the text at the end of the page with its zero in the last byte. With
		// 4096-byte pages "/bin" starts at offset 4091, and 4096 - 1 - 4091 gives 4.
		len = (int)(tmp + PAGE_SIZE - 1 - path);
		if (len > buflen)
			len = buflen;
		if (copy_to_user(buffer, path, (unsigned long)len))
			len = -EFAULT;
	}
	free_page((unsigned long)tmp);
	return len;
}

static int proc_pid_readlink(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = dentry->d_inode;
	int error = proc_fd_access_allowed(inode);
	if (error)
		return error;
	struct dentry *de;
	struct vfsmount *mnt = nullptr;
	error = PROC_I(inode)->op.proc_get_link(inode, &de, &mnt);
	if (error)
		return error;
	error = do_proc_readlink(de, mnt, buffer, buflen);
	dput(de);
	mntput(mnt);
	return error;
}

static const struct inode_operations proc_pid_link_inode_operations = {
	.readlink = proc_pid_readlink,
	.follow_link = proc_pid_follow_link,
	.setattr = proc_setattr,
};

// ---- rows ---------------------------------------------------------------------

typedef struct dentry *instantiate_t(struct inode *, struct dentry *, struct task_struct *, const void *);

// Emits one directory entry with the inode number and type of its dentry,
// made on the way when the dentry cache does not hold it.
static int proc_fill_cache(struct file *filp, void *dirent, filldir_t filldir, const char *name, int len,
			   instantiate_t instantiate, struct task_struct *task, const void *ptr)
{
	struct dentry *child, *dir = filp->f_path.dentry;
	unsigned long ino = 0;
	unsigned type = 0;
	struct qstr qname = {full_name_hash((const unsigned char *)name, (unsigned)len), (unsigned int)len,
			     (const unsigned char *)name};
	child = d_lookup(dir, &qname);
	if (!child) {
		struct dentry *fresh = d_alloc(dir, &qname);
		if (fresh) {
			// Null means fresh itself was made live. An error or a different dentry leaves fresh
			// unused, so its reference is dropped.
			struct dentry *res = instantiate(dir->d_inode, fresh, task, ptr);
			if (IS_ERR(res)) {
				dput(fresh);
			} else if (res) {
				dput(fresh);
				child = res;
			} else {
				child = fresh;
			}
		}
	}
	if (child && !IS_ERR(child) && child->d_inode) {
		ino = child->d_inode->i_ino;
		// The top four bits of the mode are the directory entry type: 0040000 gives 4 for a
		// directory, 0100000 gives 8 for a file and 0120000 gives 10 for a link.
		type = child->d_inode->i_mode >> 12;
	}
	if (child && !IS_ERR(child))
		dput(child);
	if (!ino)
		ino = find_inode_number(dir, &qname);
	// Readers may take inode number 0 as a deleted entry, so an unknown number becomes 1.
	if (!ino)
		ino = 1;
	return filldir(dirent, name, len, filp->f_pos, ino, type);
}

static struct dentry *proc_pident_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
					      const void *ptr)
{
	auto *p = (const struct pid_entry *)ptr;
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return (struct dentry *)ERR_PTR(-EINVAL);
	// The inode is filled in completely before d_add, because from then on other lookups can find
	// it.
	PROC_I(inode)->op = p->op;
	inode->i_mode = p->mode;
	if (S_ISDIR(inode->i_mode))
		inode->i_nlink = 2;
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	dentry->d_op = &pid_dentry_operations;
	d_add(dentry, inode);
	// The task may have exited before the entry was hashed, when the flush on exit could not find
	// it yet. This check drops such an entry.
	if (pid_revalidate(dentry, nullptr))
		return nullptr;
	return (struct dentry *)ERR_PTR(-EINVAL);
}

static struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *ents,
					 unsigned nents)
{
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct dentry *error = (struct dentry *)ERR_PTR(-ENOENT);
	for (unsigned i = 0; i < nents; i++) {
		const struct pid_entry *p = &ents[i];
		if (p->len == (int)dentry->d_name.len && !memcmp(dentry->d_name.name, p->name, (size_t)p->len)) {
			error = proc_pident_instantiate(dir, dentry, task, p);
			break;
		}
	}
	put_task_struct(task);
	return error;
}

// Positions 0 and 1 are the dot entries and position n is row n - 2, so f_pos 5 resumes at row 3.
// Returns 1 when the table is finished and 0 when filldir refused an entry.
static int proc_pident_readdir(struct file *filp, void *dirent, filldir_t filldir, const struct pid_entry *ents,
			       unsigned nents)
{
	struct dentry *dentry = filp->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	int ret = 0;
	unsigned i = (unsigned)filp->f_pos;
	if (i == 0) {
		if (filldir(dirent, ".", 1, i, inode->i_ino, 4) < 0)
			goto out;
		i++;
		filp->f_pos++;
	}
	if (i == 1) {
		if (filldir(dirent, "..", 2, i, parent_ino(dentry), 4) < 0)
			goto out;
		i++;
		filp->f_pos++;
	}
	for (i -= 2; i < nents; i++) {
		const struct pid_entry *p = &ents[i];
		if (proc_fill_cache(filp, dirent, filldir, p->name, p->len, proc_pident_instantiate, task, p) < 0)
			goto out;
		// The position moves only after the entry was accepted, so a refused one is offered again
		// on the next call.
		filp->f_pos++;
	}
	ret = 1;
out:
	put_task_struct(task);
	return ret;
}

// ---- descriptors ----------------------------------------------------------------

static int proc_fd_info(struct inode *inode, struct dentry **dentry, struct vfsmount **mnt, char *info)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	struct files_struct *files = get_files_struct(task);
	put_task_struct(task);
	if (!files)
		return -ENOENT;
	int fd = PROC_I(inode)->fd;
	int result = -EACCES;
	spin_lock(&files->file_lock);
	// fcheck_files takes no reference, so the file is used only under file_lock, which holds off a
	// close. A closed descriptor and a file the caller's root does not reach both give -EACCES.
	struct file *file = fcheck_files(files, (unsigned int)fd);
	if (file && !d_root_check(file->f_path.dentry, file->f_path.mnt)) {
		if (mnt)
			*mnt = mntget(file->f_path.mnt);
		if (dentry)
			*dentry = dget(file->f_path.dentry);
		// The text needs at most 46 characters and a zero: 20 for the position, 11 octal digits
		// for the flags and 15 fixed ones. It therefore fits in PROC_FDINFO_MAX.
		if (info)
			snprintf(info, PROC_FDINFO_MAX, "pos:\t%lli\nflags:\t0%o\n", (long long)file->f_pos,
				 file->f_flags);
		result = 0;
	}
	spin_unlock(&files->file_lock);
	put_files_struct(files);
	return result;
}

static int proc_fd_link(struct inode *inode, struct dentry **dentry, struct vfsmount **mnt)
{
	return proc_fd_info(inode, dentry, mnt, nullptr);
}

// Like pid_revalidate, but the descriptor must also be open. A number closed and opened again on
// another file passes, and proc_fd_link then resolves it to the new file.
static int tid_fd_revalidate(struct dentry *dentry, struct nameidata *)
{
	struct inode *inode = dentry->d_inode;
	struct task_struct *task = get_proc_task(inode);
	if (task) {
		struct files_struct *files = get_files_struct(task);
		if (files) {
			spin_lock(&files->file_lock);
			bool open = fcheck_files(files, (unsigned int)PROC_I(inode)->fd) != nullptr;
			spin_unlock(&files->file_lock);
			put_files_struct(files);
			if (open) {
				set_owner(inode, task);
				inode->i_mode &= (umode_t)~(S_ISUID | S_ISGID);
				put_task_struct(task);
				return 1;
			}
		}
		put_task_struct(task);
	}
	d_drop(dentry);
	return 0;
}

static const struct dentry_operations tid_fd_dentry_operations = {
	.d_revalidate = tid_fd_revalidate,
	.d_delete = pid_delete_dentry,
};

// The inode of a descriptor's entry, and the entry made live once the
// descriptor is seen open.
static struct inode *proc_fd_make_inode(struct inode *dir, struct task_struct *task, unsigned fd)
{
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (inode)
		PROC_I(inode)->fd = (int)fd;
	return inode;
}

// Hashes the entry and checks it at once, since the descriptor may have been closed or the task
// may have exited while the inode was made. On failure the dentry is already unhashed.
static struct dentry *proc_fd_add(struct dentry *dentry, struct inode *inode)
{
	dentry->d_op = &tid_fd_dentry_operations;
	d_add(dentry, inode);
	if (tid_fd_revalidate(dentry, nullptr))
		return nullptr;
	return (struct dentry *)ERR_PTR(-ENOENT);
}

static struct dentry *proc_fd_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
					  const void *ptr)
{
	unsigned fd = *(const unsigned *)ptr;
	struct inode *inode = proc_fd_make_inode(dir, task, fd);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct files_struct *files = get_files_struct(task);
	if (!files) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOENT);
	}
	spin_lock(&files->file_lock);
	struct file *file = fcheck_files(files, fd);
	if (!file) {
		// The lock is released before iput, which may sleep.
		spin_unlock(&files->file_lock);
		put_files_struct(files);
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOENT);
	}
	umode_t mode = S_IFLNK;
	// The owner bits show how the file was opened: 0500 for reading, 0300 for writing, and
	// together 0700.
	if (file->f_mode & FMODE_READ)
		mode |= 0500;
	if (file->f_mode & FMODE_WRITE)
		mode |= 0300;
	inode->i_mode = mode;
	spin_unlock(&files->file_lock);
	put_files_struct(files);
	inode->i_op = &proc_pid_link_inode_operations;
	inode->i_size = 64;
	PROC_I(inode)->op.proc_get_link = proc_fd_link;
	return proc_fd_add(dentry, inode);
}

static struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry, instantiate_t instantiate)
{
	struct task_struct *task = get_proc_task(dir);
	unsigned fd = name_to_int(&dentry->d_name);
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
	if (!task)
		return result;
	// A name that is not a plain number skips the instantiation and ends as -ENOENT, the same as a
	// closed descriptor.
	if (fd != ~0U)
		result = instantiate(dir, dentry, task, &fd);
	put_task_struct(task);
	return result;
}

static struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

// Lists the open descriptors, with position fd + 2, so descriptor 5 sits at 7. Closed numbers
// advance the position without an entry, and a refused entry leaves it in place for the next call.
static int proc_readfd_common(struct file *filp, void *dirent, filldir_t filldir, instantiate_t instantiate)
{
	struct dentry *dentry = filp->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ENOENT;
	int retval = 0;
	unsigned fd = (unsigned)filp->f_pos;
	switch (fd) {
	case 0:
		if (filldir(dirent, ".", 1, 0, inode->i_ino, 4) < 0)
			goto out;
		filp->f_pos++;
		[[fallthrough]];
	case 1:
		if (filldir(dirent, "..", 2, 1, parent_ino(dentry), 4) < 0)
			goto out;
		filp->f_pos++;
		[[fallthrough]];
	default: {
		struct files_struct *files = get_files_struct(p);
		if (!files)
			goto out;
		for (fd = (unsigned)filp->f_pos - 2;; fd++, filp->f_pos++) {
			// The lock is taken anew for each number because proc_fill_cache may sleep and its
			// instantiate functions take the same lock. The table is fetched again too, as it may
			// have been replaced by a larger one meanwhile.
			spin_lock(&files->file_lock);
			struct fdtable *fdt = files_fdtable(files);
			if (fd >= fdt->max_fds) {
				spin_unlock(&files->file_lock);
				break;
			}
			bool open = fcheck_files(files, fd) != nullptr;
			spin_unlock(&files->file_lock);
			if (!open)
				continue;
			char name[PROC_NUMBUF];
			int len = snprintf(name, sizeof(name), "%u", fd);
			if (proc_fill_cache(filp, dirent, filldir, name, len, instantiate, p, &fd) < 0)
				break;
		}
		put_files_struct(files);
	}
	}
out:
	put_task_struct(p);
	return retval;
}

static int proc_readfd(struct file *filp, void *dirent, filldir_t filldir)
{
	return proc_readfd_common(filp, dirent, filldir, proc_fd_instantiate);
}

static int proc_fd_permission(struct inode *inode, int mask, struct nameidata *)
{
	int rv = generic_permission(inode, mask, nullptr);
	if (rv == 0)
		return 0;
	// A process may look into its own fd directory even when the mode denies it, for instance
	// after it became undumpable and the directory went to root.
	if (task_pid(current) == PROC_I(inode)->pid)
		rv = 0;
	return rv;
}

static const struct file_operations proc_fd_operations = {
	.read = generic_read_dir,
	.readdir = proc_readfd,
};

static const struct inode_operations proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_fd_permission,
	.setattr = proc_setattr,
};

// fdinfo: one file per open descriptor with its position and open flags.
static ssize_t proc_fdinfo_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	// The text is made afresh on every read, so the position shown is the current one of the open
	// file.
	char tmp[PROC_FDINFO_MAX];
	int err = proc_fd_info(file->f_path.dentry->d_inode, nullptr, nullptr, tmp);
	if (err)
		return err;
	return simple_read_from_buffer(buf, len, ppos, tmp, strlen(tmp));
}

static const struct file_operations proc_fdinfo_file_operations = {
	.read = proc_fdinfo_read,
};

static struct dentry *proc_fdinfo_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
					      const void *ptr)
{
	struct inode *inode = proc_fd_make_inode(dir, task, *(const unsigned *)ptr);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_mode = S_IFREG | S_IRUSR;
	inode->i_fop = &proc_fdinfo_file_operations;
	// No check for an open descriptor comes before this, because the revalidation inside
	// proc_fd_add makes it.
	return proc_fd_add(dentry, inode);
}

static struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

static int proc_readfdinfo(struct file *filp, void *dirent, filldir_t filldir)
{
	return proc_readfd_common(filp, dirent, filldir, proc_fdinfo_instantiate);
}

static const struct file_operations proc_fdinfo_operations = {
	.read = generic_read_dir,
	.readdir = proc_readfdinfo,
};

static const struct inode_operations proc_fdinfo_inode_operations = {
	.lookup = proc_lookupfdinfo,
	.setattr = proc_setattr,
};

// ---- the process and thread directories ----------------------------------------

#define NOD(NAME, MODE, IOP, FOP, OP) {NAME, sizeof(NAME) - 1, (umode_t)(MODE), IOP, FOP, OP}
// OTYPE is pasted into two names: DIR("fd", 0500, fd) picks proc_fd_inode_operations and
// proc_fd_operations, so both must exist for each directory row.
#define DIR(NAME, MODE, OTYPE) NOD(NAME, (S_IFDIR | (MODE)), &proc_##OTYPE##_inode_operations, &proc_##OTYPE##_operations, {})
// The mode of 0777 grants nothing by itself. Access is decided by proc_fd_access_allowed when the
// link is read or followed.
#define LNK(NAME, OTYPE) \
	NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, {.proc_get_link = &proc_##OTYPE##_link})
#define REG(NAME, MODE, OTYPE) NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_##OTYPE##_operations, {})
#define INF(NAME, MODE, OTYPE) \
	NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_info_file_operations, {.proc_read = &proc_##OTYPE})

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *);
static int proc_task_readdir(struct file *filp, void *dirent, filldir_t filldir);
static int proc_task_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat);

static const struct inode_operations proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.setattr = proc_setattr,
	.getattr = proc_task_getattr,
};
static const struct file_operations proc_task_operations = {
	.read = generic_read_dir,
	.readdir = proc_task_readdir,
};

// Rows of a process directory. Their order fixes the readdir positions, and the number of DIR rows
// enters the link count in proc_dir_instantiate.
static const struct pid_entry tgid_base_stuff[] = {
	DIR("task", 0555, task),
	DIR("fd", 0500, fd),
	DIR("fdinfo", 0500, fdinfo),
	REG("environ", 0400, environ),
	INF("auxv", 0400, pid_auxv),
	INF("status", 0444, pid_status),
	INF("limits", 0400, pid_limits),
	INF("cmdline", 0444, pid_cmdline),
	INF("stat", 0444, tgid_stat),
	INF("statm", 0444, pid_statm),
	REG("maps", 0444, maps),
	REG("mem", 0600, mem),
	LNK("cwd", cwd),
	LNK("root", root),
	LNK("exe", exe),
	REG("mounts", 0444, mounts),
	REG("mountstats", 0400, mountstats),
	REG("clear_refs", 0200, clear_refs),
	REG("smaps", 0444, smaps),
	INF("wchan", 0444, pid_wchan),
	REG("cpuset", 0444, cpuset),
	REG("cgroup", 0444, cgroup),
	INF("oom_score", 0444, oom_score),
	REG("oom_adj", 0644, oom_adjust),
	REG("coredump_filter", 0644, coredump_filter),
	INF("io", 0444, pid_io_accounting),
};

// Rows of a thread directory: those above without task, mountstats, coredump_filter and io, and
// with a stat callback for the single thread.
static const struct pid_entry tid_base_stuff[] = {
	DIR("fd", 0500, fd),
	DIR("fdinfo", 0500, fdinfo),
	REG("environ", 0400, environ),
	INF("auxv", 0400, pid_auxv),
	INF("status", 0444, pid_status),
	INF("limits", 0400, pid_limits),
	INF("cmdline", 0444, pid_cmdline),
	INF("stat", 0444, tid_stat),
	INF("statm", 0444, pid_statm),
	REG("maps", 0444, maps),
	REG("mem", 0600, mem),
	LNK("cwd", cwd),
	LNK("root", root),
	LNK("exe", exe),
	REG("mounts", 0444, mounts),
	REG("clear_refs", 0200, clear_refs),
	REG("smaps", 0444, smaps),
	INF("wchan", 0444, pid_wchan),
	REG("cpuset", 0444, cpuset),
	REG("cgroup", 0444, cgroup),
	INF("oom_score", 0444, oom_score),
	REG("oom_adj", 0644, oom_adjust),
};

static int proc_tgid_base_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	return proc_pident_readdir(filp, dirent, filldir, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}
static struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	return proc_pident_lookup(dir, dentry, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}
static int proc_tid_base_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	return proc_pident_readdir(filp, dirent, filldir, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}
static struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	return proc_pident_lookup(dir, dentry, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static const struct file_operations proc_tgid_base_operations = {
	.read = generic_read_dir,
	.readdir = proc_tgid_base_readdir,
};
static const struct inode_operations proc_tgid_base_inode_operations = {
	.lookup = proc_tgid_base_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};
static const struct file_operations proc_tid_base_operations = {
	.read = generic_read_dir,
	.readdir = proc_tid_base_readdir,
};
static const struct inode_operations proc_tid_base_inode_operations = {
	.lookup = proc_tid_base_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

// Makes a top-level process directory or one below "task". The two differ only in the table behind
// their operations and in the link count.
static struct dentry *proc_dir_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
					   bool thread)
{
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_mode = S_IFDIR | 0555;
	inode->i_op = thread ? &proc_tid_base_inode_operations : &proc_tgid_base_inode_operations;
	inode->i_fop = thread ? &proc_tid_base_operations : &proc_tgid_base_operations;
	inode->i_flags |= S_IMMUTABLE;
	// Two links for the directory itself plus one per subdirectory: task, fd and fdinfo make 5,
	// and a thread without task has 4. A new DIR row changes this number.
	inode->i_nlink = thread ? 4 : 5;
	dentry->d_op = &pid_dentry_operations;
	d_add(dentry, inode);
	if (pid_revalidate(dentry, nullptr))
		return nullptr;
	return (struct dentry *)ERR_PTR(-ENOENT);
}

static struct dentry *proc_pid_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
					   const void *)
{
	return proc_dir_instantiate(dir, dentry, task, false);
}

static struct dentry *proc_task_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
					    const void *)
{
	return proc_dir_instantiate(dir, dentry, task, true);
}

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
	struct task_struct *leader = get_proc_task(dir);
	if (!leader)
		return result;
	unsigned tid = name_to_int(&dentry->d_name);
	if (tid != ~0U) {
		struct pid_namespace *ns = sb_pid_ns(dentry->d_sb);
		rcu_read_lock();
		struct task_struct *task = find_task_by_pid_ns((pid_t)tid, ns);
		if (task)
			get_task_struct(task);
		rcu_read_unlock();
		if (task) {
			// Without this test any task of the namespace could be reached below any process. Only
			// threads of the same group belong here.
			if (task->tgid == leader->tgid)
				result = proc_task_instantiate(dir, dentry, task, nullptr);
			put_task_struct(task);
		}
	}
	put_task_struct(leader);
	return result;
}

// Lists up to 64 threads per call, and a larger group is finished by later calls. Position n skips
// n - 2 threads of the group, so 5 skips three.
static int proc_task_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct dentry *dentry = filp->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	struct task_struct *start = get_proc_task(inode);
	if (!start)
		return -ENOENT;
	int retval = 0;
	struct pid_namespace *ns = sb_pid_ns(dentry->d_sb);
	long pos = (long)filp->f_pos;
	if (pos == 0) {
		if (filldir(dirent, ".", 1, pos, inode->i_ino, 4) < 0)
			goto out;
		pos++;
		filp->f_pos = pos;
	}
	if (pos == 1) {
		if (filldir(dirent, "..", 2, pos, parent_ino(dentry), 4) < 0)
			goto out;
		pos++;
		filp->f_pos = pos;
	}
	{
		// The thread ids from this position on, gathered under RCU and
		// emitted outside it; the next call resumes at the position.
		long skip = pos - 2;
		int nthreads = 0;
		pid_t tids[64];
		rcu_read_lock();
		struct task_struct *leader = start->group_leader;
		struct task_struct *t = leader;
		do {
			if (skip > 0)
				skip--;
			else if (nthreads < (int)ARRAY_SIZE(tids))
				tids[nthreads++] = task_pid_nr_ns(t, ns);
			// The group is a ring, so the walk runs until it is back at the leader, even after the
			// array is full.
			t = next_thread(t);
		} while (t != leader);
		rcu_read_unlock();
		for (int k = 0; k < nthreads; k++) {
			// Only numbers were kept, so the thread is looked up again and may be gone by now.
			// proc_fill_cache can sleep and must run outside RCU, with a reference on the task.
			rcu_read_lock();
			struct task_struct *task = find_task_by_pid_ns(tids[k], ns);
			if (task)
				get_task_struct(task);
			rcu_read_unlock();
			if (!task)
				continue;
			char name[PROC_NUMBUF];
			int len = snprintf(name, sizeof(name), "%d", tids[k]);
			int r = proc_fill_cache(filp, dirent, filldir, name, len, proc_task_instantiate, task, nullptr);
			put_task_struct(task);
			if (r < 0)
				goto out;
			filp->f_pos++;
		}
	}
out:
	put_task_struct(start);
	return retval;
}

static int proc_task_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	struct task_struct *p = get_proc_task(inode);
	if (p) {
		// The inode starts with 2 links, so a process with three live threads shows 5, as if each
		// thread directory were a counted subdirectory.
		stat->nlink += (unsigned)atomic_read(&p->signal->live);
		put_task_struct(p);
	}
	return 0;
}

// ---- self and the root's process part ----------------------------------------------

// The reader's number in this instance's namespace, which may be an outer
// one than the reader's own.
static int proc_self_readlink(struct dentry *dentry, char *buffer, int buflen)
{
	char tmp[PROC_NUMBUF];
	int len = snprintf(tmp, sizeof(tmp), "%d", task_tgid_nr_ns(current, sb_pid_ns(dentry->d_sb)));
	if (len > buflen)
		len = buflen;
	return copy_to_user(buffer, tmp, (unsigned long)len) ? -EFAULT : len;
}

static void *proc_self_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	// The walk reads the link from saved_names until put_link.
	char *tmp = (char *)kmalloc(PROC_NUMBUF, GFP_KERNEL);
	if (!tmp)
		return ERR_PTR(-ENOMEM);
	snprintf(tmp, PROC_NUMBUF, "%d", task_tgid_nr_ns(current, sb_pid_ns(dentry->d_sb)));
	nd_set_link(nd, tmp);
	// The return value comes back to proc_self_put_link as the cookie, which frees the buffer
	// after the walk has used it.
	return tmp;
}

static void proc_self_put_link(struct dentry *, struct nameidata *, void *cookie) { kfree(cookie); }

static const struct inode_operations proc_self_inode_operations = {
	.readlink = proc_self_readlink,
	.follow_link = proc_self_follow_link,
	.put_link = proc_self_put_link,
};

// Checks only that the bound process still exists. It leaves the owner alone, so "self" keeps
// belonging to root.
static int proc_base_revalidate(struct dentry *dentry, struct nameidata *)
{
	if (pid_task(PROC_I(dentry->d_inode)->pid, PIDTYPE_PID))
		return 1;
	d_drop(dentry);
	return 0;
}

static const struct dentry_operations proc_base_dentry_operations = {
	.d_revalidate = proc_base_revalidate,
	.d_delete = pid_delete_dentry,
};

// Makes "self" with the pid of the namespace's process 1, so the entry stays valid as long as that
// process and not only for one reader. The target is worked out from the current task on each use.
static struct dentry *proc_base_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
					    const void *)
{
	struct inode *inode = new_inode(dir->i_sb);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	PROC_I(inode)->pid = get_task_pid(task, PIDTYPE_PID);
	if (!PROC_I(inode)->pid) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOENT);
	}
	inode->i_uid = 0;
	inode->i_gid = 0;
	inode->i_mode = S_IFLNK | S_IRWXUGO;
	inode->i_op = &proc_self_inode_operations;
	inode->i_size = 64;
	dentry->d_op = &proc_base_dentry_operations;
	d_add(dentry, inode);
	return nullptr;
}

// The process the root is bound to: process 1 of the super block's namespace.
static struct task_struct *root_task(struct super_block *sb)
{
	rcu_read_lock();
	struct task_struct *task = find_task_by_pid_ns(1, sb_pid_ns(sb));
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	return task;
}

KAPI struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *)
{
	// Tested before the number, since name_to_int would refuse the word.
	if (dentry->d_name.len == 4 && !memcmp(dentry->d_name.name, "self", 4)) {
		struct task_struct *task = root_task(dir->i_sb);
		if (!task)
			return (struct dentry *)ERR_PTR(-ENOENT);
		struct dentry *res = proc_base_instantiate(dir, dentry, task, nullptr);
		put_task_struct(task);
		return res;
	}
	unsigned tgid = name_to_int(&dentry->d_name);
	if (tgid == ~0U)
		return (struct dentry *)ERR_PTR(-ENOENT);
	rcu_read_lock();
	// Unlike the listing, which shows group leaders only, this also finds a thread by its number.
	// Hidden tasks are refused later, in proc_pid_make_inode.
	struct task_struct *task = find_task_by_pid_ns((pid_t)tgid, sb_pid_ns(dir->i_sb));
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct dentry *result = proc_pid_instantiate(dir, dentry, task, nullptr);
	put_task_struct(task);
	return result;
}

// A pid directory's name: the number in decimal, as "%d" prints it. Every
// exit formats one, so without the formatter.
static unsigned int pid_dir_name(char (&buf)[PROC_NUMBUF], pid_t nr)
{
	char digits[PROC_NUMBUF];
	unsigned int n = 0, len = 0;
	// The negation is done in unsigned arithmetic, which is defined even for the smallest pid_t,
	// whose positive value would not fit the type.
	unsigned long v = nr < 0 ? 0UL - (unsigned long)nr : (unsigned long)nr;
	do {
		digits[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	if (nr < 0)
		buf[len++] = '-';
	// The digits were produced from the lowest up: 307 is stored as 7, 0, 3 and copied out
	// backwards.
	while (n)
		buf[len++] = digits[--n];
	buf[len] = '\0';
	return len;
}

// Lists "self" and then the group leaders in rising order of pid. The position encodes the pid and
// not a count, so processes that exit between two calls do not shift the rest. f_pos must be at
// least FIRST_PROCESS_ENTRY, or the starting number would be negative.
KAPI int proc_pid_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct super_block *sb = filp->f_path.dentry->d_sb;
	struct task_struct *reaper = root_task(sb);
	// Without a process 1 the namespace is coming to its end, so the listing is empty and not an
	// error.
	if (!reaper)
		return 0;
	struct pid_namespace *ns = sb_pid_ns(sb);
	if (filp->f_pos == FIRST_PROCESS_ENTRY) {
		if (proc_fill_cache(filp, dirent, filldir, "self", 4, proc_base_instantiate, reaper, nullptr) < 0)
			goto out;
		filp->f_pos++;
	}
	for (int nr = (int)filp->f_pos - (FIRST_PROCESS_ENTRY + 1);; nr++) {
		rcu_read_lock();
		struct pid *pid = find_ge_pid(nr, ns);
		struct task_struct *task = nullptr;
		int tgid = 0;
		while (pid) {
			task = pid_task(pid, PIDTYPE_PID);
			// Thread numbers, pids without a task and tasks of other containers are passed over,
			// and the search goes on from the next higher number.
			if (task && task->group_leader == task && !task_hidden(sb, task)) {
				tgid = pid_nr_ns(pid, ns);
				get_task_struct(task);
				break;
			}
			task = nullptr;
			pid = find_ge_pid(pid_nr_ns(pid, ns) + 1, ns);
		}
		rcu_read_unlock();
		if (!task) {
			filp->f_pos = PID_LISTING_END;
			break;
		}
		nr = tgid;
		// Set before the entry is emitted: if pid 300 does not fit, the position is
		// FIRST_PROCESS_ENTRY + 301 and the next call starts at 300 again.
		filp->f_pos = nr + FIRST_PROCESS_ENTRY + 1;
		char name[PROC_NUMBUF];
		int len = (int)pid_dir_name(name, tgid);
		int r = proc_fill_cache(filp, dirent, filldir, name, len, proc_pid_instantiate, task, nullptr);
		put_task_struct(task);
		if (r < 0)
			break;
	}
out:
	put_task_struct(reaper);
	return 0;
}

static void flush_one(struct task_struct *task, struct dentry *root, pid_t nr);
static noinline void flush_instances(struct task_struct *task, struct pid *pid);

// Drops the cached directories of an exiting task from every proc
// instance that numbers it.
KAPI void proc_flush_task(struct task_struct *task)
{
	struct pid *pid = task_pid(task);
	// Every proc inode made for a task holds a reference to its pid:
	// without one, no proc instance has a directory of it to drop.
	if (pid && pid_held_elsewhere(pid))
		flush_instances(task, pid);
}

// Out of line, so that a task that was never looked up in /proc does not
// pay for the registers of the walk.
static noinline void flush_instances(struct task_struct *task, struct pid *pid)
{
	// A pid has one number per namespace level, from the outermost at 0 to its own. At level 2 the
	// task may have a directory in three proc instances, under three different names.
	for (int i = 0; i <= pid->level; i++) {
		struct pid_namespace *ns = pid->numbers[i].ns;
		if (!ns || !ns->proc_mnt)
			continue;
		// Looked-up children charge their parent: the root must be held
		// as a user of the dentry cache first.
		spin_lock(&dcache_lock);
		struct dentry *root = dget_locked(ns->proc_mnt->mnt_root);
		spin_unlock(&dcache_lock);
		flush_one(task, root, pid->numbers[i].nr);
		dput(root);
	}
}

// Drops a looked-up entry and the reference the lookup took. The unused
// entries below are freed now: left on the LRU list they would keep the
// dead process's inodes and pid until memory ran short.
static void drop_dentry(struct dentry *dentry)
{
	// The children go first, while the reference from the lookup still holds this dentry. After
	// the dput it may be freed and must not be touched.
	shrink_dcache_parent(dentry);
	d_drop(dentry);
	dput(dentry);
}

static void flush_one(struct task_struct *task, struct dentry *root, pid_t nr)
{
	char buf[PROC_NUMBUF];
	struct qstr name;
	name.name = (const unsigned char *)buf;
	name.len = pid_dir_name(buf, nr);
	// The hash must be computed just as in proc_fill_cache, or the lookup would miss the cached
	// entry.
	name.hash = full_name_hash(name.name, name.len);
	struct dentry *dentry = d_hash_and_lookup(root, &name);
	// No cached directory under this name means there is nothing below it to drop either.
	if (!dentry)
		return;
	if (thread_group_leader(task)) {
		// A leader is also listed in its own task directory.
		struct qstr tname = {full_name_hash((const unsigned char *)"task", 4), 4,
				     (const unsigned char *)"task"};
		struct dentry *dir = d_hash_and_lookup(dentry, &tname);
		if (dir) {
			// The same number names the process directory and the leader's entry below "task", so
			// name serves for both lookups. drop_dentry uses up the reference on the inner entry,
			// and the one on dir is dropped separately.
			if (struct dentry *self = d_hash_and_lookup(dir, &name))
				drop_dentry(self);
			dput(dir);
		}
	}
	drop_dentry(dentry);
}
