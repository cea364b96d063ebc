// BSD process accounting: acct(2) installs the one accounting file; every
// exiting thread adds its share to its group's accumulator (acct_collect)
// and the group's last thread appends the record (acct_process). Writing
// pauses by itself while the file's file system is short of space, checked
// at most once per interval (kernel.acct), and the file is closed when its
// mount goes or its file system turns read-only.
#include <kavix/acct.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/mm_types.h>
#include <kavix/tty.h>
#include <kavix/timer.h>
#include <kavix/time.h>
#include <kavix/jiffies.h>
#include <kavix/spinlock.h>
#include <kavix/capability.h>
#include <kavix/ve.h>
#include <kavix/resource.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/div64.h>
#include <asm/uaccess.h>

int acct_parm[3] = {4, 2, 30};

static void acct_timeout(unsigned long);

// The global state shares one cache line with its lock.
static struct acct_glbs {
	spinlock_t lock;
	volatile int active;    // records are written
	volatile int needcheck; // the free space is checked before the next one
	struct file *file;
	struct timer_list timer;
} __aligned(64) acct_globals = {
	__SPIN_LOCK_UNLOCKED(acct_globals.lock), 0, 0, nullptr, TIMER_INITIALIZER(acct_timeout, 0, 0)};

static void write_record(struct file *file);

static void acct_timeout(unsigned long) { acct_globals.needcheck = 1; }

static void acct_arm_timer(void) { mod_timer(&acct_globals.timer, jiffies + (unsigned long)acct_parm[ACCT_TIMEOUT] * HZ); }

// Whether to write: the last verdict, unless the check is due, in which
// case the file system's free share of blocks decides (statfs is asked
// without the lock). A verdict for a file replaced meanwhile changes nothing.
static int check_free_space(struct file *file)
{
	int res;
	{
		SpinGuard g(&acct_globals.lock);
		res = acct_globals.active;
		if (!file || !acct_globals.needcheck)
			return res;
	}
	struct kstatfs sbuf;
	if (vfs_statfs(file->f_path.dentry, &sbuf))
		return res;
	int act = acct_space_verdict(sbuf.f_blocks, sbuf.f_bavail, acct_parm[ACCT_RESUME], acct_parm[ACCT_SUSPEND]);

	SpinGuard g(&acct_globals.lock);
	if (file != acct_globals.file)
		return act ? act > 0 : res;
	if (acct_globals.active) {
		if (act < 0) {
			acct_globals.active = 0;
			printk(KERN_INFO "Process accounting paused\n");
		}
	} else if (act > 0) {
		acct_globals.active = 1;
		printk(KERN_INFO "Process accounting resumed\n");
	}
	del_timer(&acct_globals.timer);
	acct_globals.needcheck = 0;
	acct_arm_timer();
	return acct_globals.active;
}

// Replaces the installed file (null: none), called with the lock held. The
// old file gets one last record, for the caller, outside the lock, unless
// its records were paused: asked after the file is taken out, the
// free-space check would always say paused.
static void acct_file_reopen(struct file *file) __requires(&acct_globals.lock)
{
	struct file *old_acct = nullptr;
	bool last_record = false;
	if (acct_globals.file) {
		old_acct = acct_globals.file;
		last_record = acct_globals.active;
		del_timer(&acct_globals.timer);
		acct_globals.active = 0;
		acct_globals.needcheck = 0;
		acct_globals.file = nullptr;
	}
	if (file) {
		acct_globals.file = file;
		acct_globals.needcheck = 0;
		acct_globals.active = 1;
		acct_arm_timer();
	}
	if (old_acct) {
		mnt_unpin(old_acct->f_path.mnt);
		spin_unlock(&acct_globals.lock);
		if (last_record)
			write_record(old_acct);
		filp_close(old_acct, nullptr);
		spin_lock(&acct_globals.lock);
	}
}

static int acct_on(const char *name)
{
	struct file *file = filp_open(name, O_WRONLY | O_APPEND | O_LARGEFILE, 0);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (!S_ISREG(file->f_path.dentry->d_inode->i_mode)) {
		filp_close(file, nullptr);
		return -EACCES;
	}
	if (!file->f_op->write) {
		filp_close(file, nullptr);
		return -EIO;
	}
	// The pin keeps the mount from going quietly; the open's own
	// reference is given back (the pin turns into one when it closes).
	spin_lock(&acct_globals.lock);
	mnt_pin(file->f_path.mnt);
	acct_file_reopen(file);
	spin_unlock(&acct_globals.lock);
	mntput(file->f_path.mnt);
	return 0;
}

// Process accounting is the host's: an environment must not switch off or
// redirect the machine's records, whatever its capability bounds say.
KAPI asmlinkage long sys_acct(const char *name)
{
	if (!capable(CAP_SYS_PACCT) || !ve_is_super(get_exec_env()))
		return -EPERM;
	if (!name) {
		spin_lock(&acct_globals.lock);
		acct_file_reopen(nullptr);
		spin_unlock(&acct_globals.lock);
		return 0;
	}
	char *tmp = getname(name);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	int error = acct_on(tmp);
	putname(tmp);
	return error;
}

KAPI void acct_auto_close_mnt(struct vfsmount *m)
{
	spin_lock(&acct_globals.lock);
	if (acct_globals.file && acct_globals.file->f_path.mnt == m)
		acct_file_reopen(nullptr);
	spin_unlock(&acct_globals.lock);
}

KAPI void acct_auto_close(struct super_block *sb)
{
	spin_lock(&acct_globals.lock);
	if (acct_globals.file && acct_globals.file->f_path.mnt->mnt_sb == sb)
		acct_file_reopen(nullptr);
	spin_unlock(&acct_globals.lock);
}

// Ticks in the record's 1/100 s: one tick is 999848 ns of the timer.
static unsigned long jiffies_to_AHZ(unsigned long ticks)
{
	u64 t = (u64)ticks * 999848;
	do_div(t, 10000000);
	return (unsigned long)t;
}

KAPI bool acct_recording(void) { return ACCESS_ONCE(acct_globals.file) != nullptr; }

KAPI void acct_collect(long exitcode, int group_dead)
{
	struct task_struct *tsk = current;
	struct pacct_struct *pacct = &tsk->signal->pacct;
	// The sum of the areas' lengths, which the area code keeps in pages.
	unsigned long vsize = group_dead && tsk->mm ? tsk->mm->total_vm << PAGE_SHIFT : 0;
	SpinIrqSaveGuard g(&tsk->sighand->siglock);
	if (group_dead)
		pacct->ac_mem = vsize / 1024;
	if (thread_group_leader(tsk)) {
		pacct->ac_exitcode = exitcode;
		if (tsk->flags & PF_FORKNOEXEC)
			pacct->ac_flag |= AFORK;
	}
	if (tsk->flags & PF_SUPERPRIV)
		pacct->ac_flag |= ASU;
	if (tsk->flags & PF_DUMPCORE)
		pacct->ac_flag |= ACORE;
	if (tsk->flags & PF_SIGNALED)
		pacct->ac_flag |= AXSIG;
	pacct->ac_utime += tsk->utime;
	pacct->ac_stime += tsk->stime;
	pacct->ac_minflt += tsk->min_flt;
	pacct->ac_majflt += tsk->maj_flt;
}

static void write_record(struct file *file)
{
	struct acct_v2 ac;
	memset(&ac, 0, sizeof(ac));
	ac.ac_version = ACCT_VERSION;
	strlcpy(ac.ac_comm, current->comm, sizeof(ac.ac_comm));

	struct timespec uptime;
	ktime_get_ts(&uptime);
	u64 elapsed = (u64)(timespec_to_ns(&uptime) - (s64)current->group_leader->start_time);
	do_div(elapsed, 10000000); // 1/100 s
	ac.ac_etime = encode_comp_t(elapsed < 0xffffffffULL ? (unsigned long)elapsed : 0xffffffffUL);
	u32 etime = encode_comp2_t(elapsed);
	ac.ac_etime_hi = (u8)(etime >> 16);
	ac.ac_etime_lo = (u16)etime;
	u64 whole = elapsed;
	do_div(whole, AHZ);
	ac.ac_btime = (u32)(get_seconds() - (unsigned long)whole);
	ac.ac_uid = current->uid;
	ac.ac_gid = current->gid;
	ac.ac_uid16 = (u16)current->uid;
	ac.ac_gid16 = (u16)current->gid;
	ac.ac_ahz = AHZ;

	{
		SpinIrqSaveGuard g(&current->sighand->siglock);
		const struct pacct_struct *pacct = &current->signal->pacct;
		struct tty_struct *tty = current->signal->tty;
		ac.ac_tty = tty ? old_encode_dev(tty_devnum(tty)) : 0;
		ac.ac_utime = encode_comp_t(jiffies_to_AHZ(pacct->ac_utime));
		ac.ac_stime = encode_comp_t(jiffies_to_AHZ(pacct->ac_stime));
		ac.ac_flag = (char)pacct->ac_flag;
		ac.ac_mem = encode_comp_t(pacct->ac_mem);
		ac.ac_minflt = encode_comp_t(pacct->ac_minflt);
		ac.ac_majflt = encode_comp_t(pacct->ac_majflt);
		ac.ac_exitcode = (u32)pacct->ac_exitcode;
	}
	ac.ac_io = encode_comp_t(0);
	ac.ac_rw = encode_comp_t(ac.ac_io / 1024);
	ac.ac_swaps = encode_comp_t(0);

	// One append from kernel memory, whatever the process's size limit.
	mm_segment_t fs = get_fs();
	set_fs(KERNEL_DS);
	unsigned long flim = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
	current->signal->rlim[RLIMIT_FSIZE].rlim_cur = RLIM_INFINITY;
	(void)file->f_op->write(file, (char *)&ac, sizeof(ac), &file->f_pos);
	current->signal->rlim[RLIMIT_FSIZE].rlim_cur = flim;
	set_fs(fs);
}

KAPI void acct_process(void)
{
	if (!acct_globals.file)
		return;
	struct file *file;
	{
		SpinGuard g(&acct_globals.lock);
		file = acct_globals.file;
		if (!file)
			return;
		get_file(file);
	}
	if (check_free_space(file))
		write_record(file);
	fput(file);
}
