// The hardening set on a fake machine: which directories exec and
// executable mappings are refused from, for which callers; the alert rate
// limit of five per ten seconds; and the lock on its settings.
#include <gtest/gtest.h>
#include "fake_printk.h"
#include "fake_slab.h"
#include <cstdarg>
#include <string>

#include "hosted.h"
#include "fake_cpu.h"
#include <kavix/zokelan.h>
#include <kavix/start_kernel.h>
#include <kavix/sched.h>
#include <kavix/fs.h>
#include <kavix/fs_struct.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/mman.h>
#include <kavix/ve.h>
#include <kavix/cred.h>
#include <kavix/sysctl.h>
#include <kavix/cpumask.h>
#include <kavix/sprintf.h>
#include <kavix/slab.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>

namespace {
// The task whose credentials the checks read, and the parent named beside it in alerts. Static
// storage zeroes them, so the parent's ids print as 0/0 unless a test sets them.
struct task_struct me, parent;
struct group_info groups;
struct fs_struct fs;
struct dentry root_dentry;
struct vfsmount mnt;
std::string logged;
} // namespace

extern "C" {
struct ve_struct ve0;
// Starts above zero because a zokel_alert_wtime of zero means that no alert window is open. Only
// the rate limit test moves it.
volatile unsigned long jiffies = 1000;
cpumask_t cpu_possible_map = CPU_MASK_NONE;
spinlock_t dcache_lock = __SPIN_LOCK_UNLOCKED(dcache_lock);
void _spin_lock(spinlock_t *) {}
void _spin_unlock(spinlock_t *) {}
void _read_lock(rwlock_t *) {}
void _read_unlock(rwlock_t *) {}
// Matches the fsgid or a supplementary group. That is how a caller with fsgid 50 and extra group
// 100 still falls under a tpe_gid of 100.
int in_group_p(gid_t grp) { return me.fsgid == grp || groups_search(me.group_info, grp); }
int groups_search(struct group_info *gi, gid_t grp)
{
	for (int i = 0; i < gi->ngroups; i++)
		if (gi->small_block[i] == grp)
			return 1;
	return 0;
}
cpumask_t cpu_online_map = CPU_MASK_NONE;
// Takes no reference, and dput drops none, so the dentries need no counts and a leaked reference
// goes unnoticed here.
struct dentry *dget_parent(struct dentry *d) { return d->d_parent; }
struct dentry *dget(struct dentry *d) { return d; }
void dput(struct dentry *) {}
struct vfsmount *mntget(struct vfsmount *m) { return m; }
void mntput(struct vfsmount *) {}
// Ignores the root and joins just the parent's name and the entry's own, so prog in home comes out
// as /home/prog.
char *__d_path(struct dentry *dentry, struct vfsmount *, struct dentry *, struct vfsmount *, char *buf, int len)
{
	snprintf(buf, len, "/%s/%s", (const char *)dentry->d_parent->d_name.name, (const char *)dentry->d_name.name);
	return buf;
}
unsigned long get_zeroed_page(gfp_t) { return (unsigned long)kzalloc(PAGE_SIZE, 0); }
int ve_printk(int dst, const char *fmt, ...)
{
	// Runs for each line logged, so a message sent anywhere but VE_LOG fails the test that caused
	// it.
	EXPECT_EQ(dst, VE_LOG);
	char buf[8192];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	// Appends, so one test can count several messages. A test that wants only the latest must
	// clear the string first.
	logged += buf;
	return 0;
}
// The table refers to handlers that need these two symbols. The tests inspect the table's fields
// and never run the handlers.
int proc_dointvec(struct ctl_table *, int, struct file *, void *, size_t *, loff_t *) { return 0; }
int sysctl_data(struct ctl_table *, int *, int, void *, size_t *, void *, size_t) { return 0; }
}

namespace {

// A directory and a program in it.
struct Dir {
	// The file leads to prog, prog to dir, and dir to dir_inode, whose owner and mode decide the
	// answer; file_inode stays zeroed because the check never looks at it. The pointers aim into
	// the object itself, so a copied Dir would still refer to the original.
	struct inode dir_inode{}, file_inode{};
	struct dentry dir{}, prog{};
	struct file f{};
	Dir(const char *name, uid_t owner, umode_t mode)
	{
		dir_inode.i_uid = owner;
		dir_inode.i_mode = S_IFDIR | mode;
		dir.d_inode = &dir_inode;
		dir.d_name.name = (const unsigned char *)name;
		dir.d_parent = &root_dentry;
		prog.d_inode = &file_inode;
		prog.d_name.name = (const unsigned char *)"prog";
		prog.d_parent = &dir;
		f.f_path.dentry = &prog;
		f.f_path.mnt = &mnt;
	}
};

class Zokelan : public ::testing::Test {
protected:
	// Runs once for the suite. Processor 0 must be marked possible before zokelan_init, which
	// allocates a path page only for possible processors; without one, logging a file name would
	// have no buffer.
	static void SetUpTestSuite()
	{
		cpu_set(0, cpu_possible_map);
		fakecpu::thread.task = &me;
		me.stack = &fakecpu::thread;
		me.parent = &parent;
		me.fs = &fs;
		me.group_info = &groups;
		me.ve_task_info.exec_env = &ve0;
		strlcpy(me.comm, "victim", sizeof(me.comm));
		me.pid = 42;
		strlcpy(parent.comm, "sh", sizeof(parent.comm));
		parent.pid = 41;
		atomic_set(&mnt.mnt_count, 1000);
		zokelan_init();
	}
	void SetUp() override
	{
		// The settings, the log and the limiter are globals shared by the tests. A zero
		// zokel_alert_wtime makes the next alert open a fresh window, so no test inherits
		// another's silence.
		ve0.tpe = ve0.tpe_gid = ve0.tpe_restrict_all = ve0.zokel_lock = 0;
		logged.clear();
		zokel_alert_wtime = zokel_alert_fyet = 0;
	}
	// Sets real, effective and filesystem ids alike. An extra of 0 means no supplementary group,
	// so group 0 cannot be given that way.
	static void as(uid_t uid, gid_t gid, gid_t extra = 0)
	{
		me.uid = me.euid = me.fsuid = uid;
		me.gid = me.egid = me.fsgid = gid;
		groups.ngroups = extra ? 1 : 0;
		groups.small_block[0] = extra;
	}
};

TEST_F(Zokelan, TrustedPathDecisions)
{
	// The modes differ in the group and other write bits: 0775 has the first, 01777 has both, and
	// the sticky bit earns no exception. 0755 has neither, so there the owner alone decides.
	Dir rootdir("bin", 0, 0755), rootgw("shared", 0, 0775), rootow("tmp", 0, 01777), user("home", 500, 0755),
		other("other", 600, 0755), usergw("grp", 500, 0775);
	// In want, 1 is allowed and 0 refused. The text in what is printed on failure to identify the
	// row.
	struct Case {
		const char *what;
		int tpe, gid, all;
		uid_t uid;
		gid_t fsgid, extra;
		Dir *dir;
		int want;
	} cases[] = {
		{"off", 0, 100, 1, 500, 100, 0, &other, 1},
		{"untrusted group, root's directory", 1, 100, 0, 500, 100, 0, &rootdir, 1},
		{"untrusted group, a user's directory", 1, 100, 0, 500, 100, 0, &user, 0},
		{"untrusted group by a supplementary group", 1, 100, 0, 500, 50, 100, &user, 0},
		{"untrusted group, group-writable root directory", 1, 100, 0, 500, 100, 0, &rootgw, 0},
		{"untrusted group, world-writable root directory", 1, 100, 0, 500, 100, 0, &rootow, 0},
		{"outside the group, a user's directory", 1, 100, 0, 500, 50, 0, &other, 1},
		{"root is never restricted", 1, 0, 1, 0, 0, 0, &rootow, 1},
		{"restrict all: own directory", 1, 100, 1, 500, 50, 0, &user, 1},
		{"restrict all: another user's directory", 1, 100, 1, 500, 50, 0, &other, 0},
		{"restrict all: own, group-writable", 1, 100, 1, 500, 50, 0, &usergw, 0},
		{"restrict all: root's directory", 1, 100, 1, 500, 50, 0, &rootdir, 1},
		{"restrict all without tpe", 0, 100, 1, 500, 50, 0, &other, 1},
	};
	for (const Case &c : cases) {
		ve0.tpe = c.tpe;
		ve0.tpe_gid = c.gid;
		ve0.tpe_restrict_all = c.all;
		as(c.uid, c.fsgid, c.extra);
		// Each refused row raises three alerts, and six rows are refused. Without this reset the
		// limiter would go silent after five, and later rows would find the log empty.
		zokel_alert_wtime = 0;
		logged.clear();
		EXPECT_EQ(zk_tpe_allow(&c.dir->f), c.want) << c.what;
		// Checked before the mapping calls, so it sees the output of the exec check alone: a
		// refusal must log and a permission must not.
		EXPECT_EQ(logged.empty(), c.want == 1) << c.what << ": " << logged;
		// Executable mappings follow the same rule; others are free.
		EXPECT_EQ(zk_acl_handle_mmap(&c.dir->f, PROT_READ | PROT_EXEC), c.want) << c.what;
		EXPECT_EQ(zk_acl_handle_mprotect(&c.dir->f, PROT_EXEC), c.want) << c.what;
		EXPECT_EQ(zk_acl_handle_mmap(&c.dir->f, PROT_READ | PROT_WRITE), 1) << c.what;
		// A mapping with no file has no directory to judge, so it passes even when executable.
		EXPECT_EQ(zk_acl_handle_mmap(nullptr, PROT_EXEC), 1) << c.what;
	}
	ve0.tpe = 1;
	ve0.tpe_gid = 100;
	// tpe_restrict_all is still 1 from the last row, but home belongs to 500 and is mode 0755, so
	// the refusal comes from the group rule.
	as(500, 100);
	zokel_alert_wtime = 0;
	logged.clear();
	EXPECT_EQ(zk_tpe_allow(&user.f), 0);
	EXPECT_EQ(logged, "<1>zokel: denied untrusted exec of /home/prog by [victim:42] uid/euid:500/500 "
			  "gid/egid:100/100, parent [sh:41] uid/euid:0/0 gid/egid:0/0\n");
}

// Five alerts in a window, then the notice, then nothing for ten seconds.
TEST_F(Zokelan, AlertsAreLimitedToFivePerTenSeconds)
{
	auto alert = [](int n) { zk_log_varargs(ZK_ALERT, "alert %d ", ZK_ARGS_PLAIN, n); };
	auto count = [](const char *what) {
		int n = 0;
		for (size_t p = logged.find(what); p != std::string::npos; p = logged.find(what, p + 1))
			n++;
		return n;
	};
	// Alerts 0 to 4 at ticks 1100 to 1500 are logged. Alert 5 at 1600 is replaced by the notice,
	// and alert 6 at 1700 leaves no trace.
	for (int i = 0; i < 7; i++) {
		jiffies = jiffies + 100;
		alert(i);
	}
	EXPECT_EQ(count("<1>zokel: alert "), 5);
	EXPECT_EQ(count("<1>zokel: more alerts, logging disabled for 10 seconds\n"), 1);
	EXPECT_EQ(logged.find("alert 5"), std::string::npos);
	// The silence runs ten seconds from the notice (which came with the
	// sixth alert, 100 ticks ago).
	logged.clear();
	// Tick 11599 is 9999 after the notice at 1600, still inside the 10000-tick window. The two
	// further ticks below make it 10001, which opens a new one.
	jiffies = jiffies + 9899;
	alert(7);
	EXPECT_TRUE(logged.empty()) << logged;
	jiffies = jiffies + 2;
	alert(8);
	EXPECT_EQ(count("<1>zokel: alert 8 "), 1);
	// Audit records are not limited.
	logged.clear();
	for (int i = 0; i < 8; i++)
		zk_log_varargs(ZK_AUDIT, "audit %d ", ZK_ARGS_PLAIN, i);
	EXPECT_EQ(count("<6>zokel: audit "), 8);
}

TEST_F(Zokelan, TheLockFreezesTheSettings)
{
	// Uid 0 passes the path checks, but the lock must hold against it too.
	as(0, 0);
	EXPECT_EQ(zk_handle_sysctl_mod("zokelan", "tpe", 2), 0);
	ve0.zokel_lock = 1;
	EXPECT_EQ(zk_handle_sysctl_mod("zokelan", "tpe", 4), 0) << "reading stays open";
	EXPECT_EQ(zk_handle_sysctl_mod("kernel", "tpe", 2), 0) << "other directories are not the set's";
	// 6 contains the bit 2 that the lock tests for, while the 4 used above does not. The lock
	// covers its own entry as well.
	EXPECT_EQ(zk_handle_sysctl_mod("zokelan", "zokel_lock", 6), -EACCES);
	EXPECT_NE(logged.find("<1>zokel: denied modification of zokelan sysctl value : zokel_lock by [victim:42]"),
		  std::string::npos)
		<< logged;
	// Another environment keeps its own settings.
	static struct ve_struct other;
	// Static storage leaves its zokel_lock at zero, so the same call that ve0's lock would refuse
	// is allowed here.
	other.veid = 7;
	me.ve_task_info.exec_env = &other;
	EXPECT_EQ(zk_handle_sysctl_mod("zokelan", "tpe", 2), 0);
	// me is shared by the whole suite, so its environment has to be put back.
	me.ve_task_info.exec_env = &ve0;
	// The table: four entries in order, writable inside containers.
	const char *names[] = {"tpe", "tpe_gid", "tpe_restrict_all", "zokel_lock"};
	const int ids[] = {1, 2, 3, 4};
	for (int i = 0; i < 4; i++) {
		EXPECT_STREQ(zokelan_table[i].procname, names[i]);
		EXPECT_EQ(zokelan_table[i].ctl_name, ids[i]);
		EXPECT_EQ(zokelan_table[i].mode, 0600);
		EXPECT_NE(zokelan_table[i].virt_handler, 0);
	}
	// The entry after the four is empty, and its null procname marks the end of the table.
	EXPECT_EQ(zokelan_table[4].procname, nullptr);
}

} // namespace
