// The hardening set zokelan: trusted-path execution (exec and executable
// mappings of files from directories an untrusted user could have
// written), the lock that freezes the set's sysctls, and its security log,
// whose alerts are limited to five per ten seconds. Every setting is the
// caller's environment's own.
#include <kavix/zokelan.h>
#include <kavix/start_kernel.h>
#include <kavix/sched.h>
#include <kavix/fs.h>
#include <kavix/fs_struct.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/mman.h>
#include <kavix/sysctl.h>
#include <kavix/ve.h>
#include <kavix/cred.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/percpu.h>
#include <kavix/smp.h>
#include <kavix/cpumask.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/jiffies.h>
#include <kavix/spinlock.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/stat.h>
#include <kavix/init.h>
#include <asm/page.h>

// Tick at which the current alert window began, or zero when none has. zk_alert_allowed reads and
// changes both this and the counter below under zk_alert_lock.
unsigned long zokel_alert_wtime;
// Alerts logged since the one that opened the window. One more than ZK_FLOODBURST means the notice
// has been printed and the rest are dropped.
unsigned long zokel_alert_fyet;

namespace {

constexpr unsigned ZK_FMT_SIZE = 512;
constexpr unsigned long ZK_FLOODTIME = 10; // seconds
constexpr unsigned long ZK_FLOODBURST = 4; // alerts after the first of a window

// Alerts and audit records have separate locks and buffers, so neither kind waits for or
// overwrites the other.
DEFINE_SPINLOCK(zk_alert_lock);
DEFINE_SPINLOCK(zk_audit_lock);
char *zk_alert_log_buf, *zk_audit_log_buf;
char *zk_alert_log_fmt, *zk_audit_log_fmt;
char *zk_shared_page[NR_CPUS]; // path names, one page per processor

// The alert lock held: whether this alert may be logged.
bool zk_alert_allowed(void)
{
	unsigned long now = jiffies;
	unsigned long window = ZK_FLOODTIME * HZ;
	// The unsigned difference stays right when jiffies wraps: a start 5 ticks before the wrap and
	// a now of 5 give 10.
	if (!zokel_alert_wtime || now - zokel_alert_wtime > window) {
		zokel_alert_wtime = now;
		zokel_alert_fyet = 0;
		return true;
	}
	if (now - zokel_alert_wtime < window && zokel_alert_fyet < ZK_FLOODBURST) {
		zokel_alert_fyet++;
		return true;
	}
	// True once per window, because the increment moves the counter from 4 to 5, which neither
	// branch accepts. Restarting the window here makes the silence last its full length from the
	// notice, not from the first alert.
	if (zokel_alert_fyet == ZK_FLOODBURST) {
		zokel_alert_fyet++;
		zokel_alert_wtime = now;
		// Printed directly because the caller already holds zk_alert_lock, which zk_log_varargs
		// would try to take again.
		ve_printk(VE_LOG, "<1>zokel: more alerts, logging disabled for %d seconds\n", (int)ZK_FLOODTIME);
	}
	return false;
}

// The path of dentry in mnt relative to root, in this processor's page.
const char *zk_to_filename(struct dentry *dentry, struct vfsmount *mnt, struct dentry *root, struct vfsmount *rootmnt)
{
	char *page = zk_shared_page[smp_processor_id()];
	spin_lock(&dcache_lock);
	char *path = __d_path(dentry, mnt, root, rootmnt, page, PAGE_SIZE);
	spin_unlock(&dcache_lock);
	// __d_path reports failure as an error pointer, which must not reach a %s.
	return IS_ERR(path) ? "<path too long>" : path;
}

// The root paths are taken relative to: the environment's, or for the
// host the caller's own.
void zk_get_root(struct dentry **root, struct vfsmount **rootmnt)
{
	struct ve_struct *ve = get_exec_env();
	if (!ve_is_super(ve) && ve->fs_root) {
		*root = dget(ve->fs_root);
		*rootmnt = mntget(ve->fs_rootmnt);
		return;
	}
	struct fs_struct *fs = current->fs;
	// Held across both reads so that root and mount come from the same moment, and until both
	// references are taken.
	ReadGuard guard(&fs->lock);
	*root = dget(fs->root);
	*rootmnt = mntget(fs->rootmnt);
}

int zk_in_trusted_dir(const struct file *file, unsigned long prot_exec)
{
	return prot_exec ? zk_tpe_allow(file) : 1;
}

} // namespace

// With ZK_FILENAME the variable arguments must be a dentry and then its mount, and msg must have
// one string conversion for the path. Otherwise they go to msg as an ordinary argument list.
KAPI void zk_log_varargs(int audit, const char *msg, int argtypes, ...)
{
	char *buf = audit == ZK_ALERT ? zk_alert_log_buf : zk_audit_log_buf;
	// Despite its name, this buffer receives the finished message text and never serves as a
	// format.
	char *fmt = audit == ZK_ALERT ? zk_alert_log_fmt : zk_audit_log_fmt;
	if (!buf)
		return; // before the set started
	struct dentry *root = nullptr;
	struct vfsmount *rootmnt = nullptr;
	// The root is looked up before the log lock is taken and released after it is dropped, so
	// fs->lock never nests inside the log lock.
	if (argtypes == ZK_FILENAME)
		zk_get_root(&root, &rootmnt);
	va_list ap;
	va_start(ap, argtypes);
	{
		SpinGuard guard(audit == ZK_ALERT ? &zk_alert_lock : &zk_audit_lock);
		if (audit != ZK_ALERT || zk_alert_allowed()) {
			memset(buf, 0, PAGE_SIZE);
			size_t len = (size_t)snprintf(buf, PAGE_SIZE, "%s%s", audit == ZK_ALERT ? "<1>" : "<6>", "zokel: ");
			if (argtypes == ZK_FILENAME) {
				struct dentry *dentry = va_arg(ap, struct dentry *);
				struct vfsmount *mnt = va_arg(ap, struct vfsmount *);
				snprintf(fmt, ZK_FMT_SIZE, msg, zk_to_filename(dentry, mnt, root, rootmnt));
			} else {
				vsnprintf(fmt, ZK_FMT_SIZE, msg, ap);
			}
			// Appended as plain text, so a percent sign in a file name is not interpreted. strlcat
			// returns the length it tried to build, hence the check before the remaining space is
			// computed.
			len = strlcat(buf, fmt, PAGE_SIZE);
			struct task_struct *task = current, *parent = task->parent;
			if (len < PAGE_SIZE)
				snprintf(buf + len, PAGE_SIZE - len,
					 "%.256s[%.16s:%d] uid/euid:%u/%u gid/egid:%u/%u, parent %.256s[%.16s:%d] "
					 "uid/euid:%u/%u gid/egid:%u/%u",
					 "", task->comm, task->pid, task->uid, task->euid, task->gid, task->egid, "",
					 parent->comm, parent->pid, parent->uid, parent->euid, parent->gid, parent->egid);
			buf[PAGE_SIZE - 1] = 0;
			ve_printk(VE_LOG, "%s\n", buf);
		}
	}
	va_end(ap);
	if (root) {
		dput(root);
		mntput(rootmnt);
	}
}

// Judges the directory holding the file, not the file itself. The group rule accepts only
// directories owned by root; the restrict-all rule also accepts the caller's own. Either refuses
// one writable by group or others: uid 500 under restrict-all may run from its own 0755 directory
// but not from its own 0775 one.
KAPI int zk_tpe_allow(const struct file *file)
{
	struct ve_struct *ve = get_exec_env();
	struct task_struct *task = current;
	if (!task->uid || !ve->tpe)
		return 1;
	struct dentry *dentry = file->f_path.dentry;
	struct dentry *parent = dget_parent(dentry);
	struct inode *inode = parent->d_inode;
	bool writable = inode->i_mode & (S_IWGRP | S_IWOTH);
	bool refuse = (in_group_p((gid_t)ve->tpe_gid) && (inode->i_uid || writable)) ||
		      (ve->tpe_restrict_all && ((inode->i_uid && inode->i_uid != task->uid) || writable));
	// The inode is reached through parent, so the decision is complete before the reference goes.
	// The log call below uses the file's own dentry.
	dput(parent);
	if (!refuse)
		return 1;
	zk_log_varargs(ZK_ALERT, "denied untrusted exec of %.950s by ", ZK_FILENAME, dentry, file->f_path.mnt);
	return 0;
}

KAPI int zk_acl_handle_mmap(const struct file *file, unsigned long prot)
{
	// The mask leaves zero when execution is not requested, and zk_in_trusted_dir then allows the
	// mapping without looking at the directory.
	return file ? zk_in_trusted_dir(file, prot & PROT_EXEC) : 1;
}

KAPI int zk_acl_handle_mprotect(const struct file *file, unsigned long prot)
{
	return file ? zk_in_trusted_dir(file, prot & PROT_EXEC) : 1;
}

KAPI int zk_handle_sysctl_mod(const char *dirname, const char *name, int op)
{
	// op is a bit mask, and only requests containing bit 2 are refused. zokel_lock is in the same
	// directory, so once set it also blocks its own clearing through this check.
	if (!strcmp(dirname, "zokelan") && get_exec_env()->zokel_lock && (op & 2)) {
		zk_log_varargs(ZK_ALERT, "denied modification of zokelan sysctl value : %.32s by ", ZK_ARGS_PLAIN, name);
		return -EACCES;
	}
	return 0;
}

// ---- the sysctls ----------------------------------------------------------------------

namespace {

// The entry as the caller's environment has it: its data is the same
// field of that environment's record.
struct ctl_table zokel_env_entry(const struct ctl_table *table)
{
	struct ctl_table tmp = *table;
	// Keeps the field's offset and swaps the base: an entry pointing at ve0.tpe_gid yields the
	// caller's own tpe_gid. This requires data to point inside ve0. Working on a copy leaves the
	// shared table untouched for other environments.
	tmp.data = (char *)get_exec_env() + ((char *)table->data - (char *)&ve0);
	return tmp;
}

} // namespace

KAPI int zokel_proc_dointvec(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			     loff_t *ppos)
{
	// The host's fields are the ones the table already points at, so no copy is needed.
	if (ve_is_super(get_exec_env()))
		return proc_dointvec(table, write, filp, buffer, lenp, ppos);
	struct ctl_table tmp = zokel_env_entry(table);
	return proc_dointvec(&tmp, write, filp, buffer, lenp, ppos);
}

// The binary call on the same fields.
KAPI int zokel_sysctl_intvec(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
			     void *newval, size_t newlen)
{
	struct ctl_table tmp = zokel_env_entry(table);
	int rc = sysctl_data(&tmp, name, nlen, oldval, oldlenp, newval, newlen);
	// Errors pass through unchanged; zero and positive results both become 1.
	return rc < 0 ? rc : 1;
}

// Each field must be an int of ve_struct, as the size and the integer handlers assume. Its address
// in ve0 is what zokel_env_entry turns into an offset.
#define ZOKEL_ENTRY(id, name, field)                                                                         \
	{id, name, &ve0.field, sizeof(int), 0600, nullptr, nullptr, zokel_proc_dointvec, zokel_sysctl_intvec, \
	 nullptr, nullptr, nullptr, 1}

struct ctl_table zokelan_table[] = {
	ZOKEL_ENTRY(1, "tpe", tpe),
	ZOKEL_ENTRY(2, "tpe_gid", tpe_gid),
	ZOKEL_ENTRY(3, "tpe_restrict_all", tpe_restrict_all),
	ZOKEL_ENTRY(4, "zokel_lock", zokel_lock),
	{},
};

// ---- start-up ---------------------------------------------------------------------------

KAPI void zokelan_setup(void) {}

KAPI void zokelan_init(void)
{
	// A second call would otherwise replace buffers that may be in use and lose the old ones.
	if (zk_alert_log_buf)
		return; // once
	int cpu;
	// Covers possible processors, not just those online now, because zk_to_filename indexes by the
	// running processor without checking for a page.
	for_each_possible_cpu(cpu) {
		zk_shared_page[cpu] = (char *)get_zeroed_page(GFP_KERNEL);
		if (!zk_shared_page[cpu])
			panic("Unable to allocate zokelan shared page");
	}
	if (!(zk_alert_log_fmt = (char *)kzalloc(ZK_FMT_SIZE, GFP_KERNEL)))
		panic("Unable to allocate zokelan alert log format buffer");
	if (!(zk_audit_log_fmt = (char *)kzalloc(ZK_FMT_SIZE, GFP_KERNEL)))
		panic("Unable to allocate zokelan audit log format buffer");
	// Kept in a local until everything else is allocated. zk_log_varargs drops alerts while
	// zk_alert_log_buf is null, so none can meet a missing format buffer or path page.
	char *alert = (char *)get_zeroed_page(GFP_KERNEL);
	if (!alert)
		panic("Unable to allocate zokelan alert log buffer");
	if (!(zk_audit_log_buf = (char *)get_zeroed_page(GFP_KERNEL)))
		panic("Unable to allocate zokelan audit log buffer");
	// Last: its presence says the set is up.
	zk_alert_log_buf = alert;
}
