// The basic and extended fields of a task-statistics record, and the memory
// integrals (resident and virtual pages times system ticks) that the
// extended fields report.
#include <kavix/tsacct_kern.h>
#include <kavix/taskstats.h>
#include <kavix/acct.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/mm_types.h>
#include <kavix/time.h>
#include <kavix/string.h>
#include <kavix/rcupdate.h>
#include <asm/div64.h>
#include <asm/page.h>

KAPI void bacct_add_tsk(struct taskstats *stats, struct task_struct *tsk)
{
	struct timespec uptime;
	ktime_get_ts(&uptime);
	u64 delta = (u64)(timespec_to_ns(&uptime) - (s64)tsk->start_time);
	u64 secs = delta;
	do_div(delta, 1000);
	do_div(secs, NSEC_PER_SEC);
	stats->ac_etime = delta;
	stats->ac_btime = (u32)(get_seconds() - (unsigned long)secs);
	if (thread_group_leader(tsk)) {
		stats->ac_exitcode = (u32)tsk->exit_code;
		if (tsk->flags & PF_FORKNOEXEC)
			stats->ac_flag |= AFORK;
	}
	if (tsk->flags & PF_SUPERPRIV)
		stats->ac_flag |= ASU;
	if (tsk->flags & PF_DUMPCORE)
		stats->ac_flag |= ACORE;
	if (tsk->flags & PF_SIGNALED)
		stats->ac_flag |= AXSIG;
	stats->ac_nice = (u8)task_nice(tsk);
	stats->ac_sched = (u8)tsk->policy;
	stats->ac_uid = tsk->uid;
	stats->ac_gid = tsk->gid;
	stats->ac_pid = (u32)tsk->pid;
	rcu_read_lock();
	stats->ac_ppid = tsk->pids[PIDTYPE_PID].pid ? (u32)rcu_dereference(tsk->real_parent)->tgid : 0;
	rcu_read_unlock();
	stats->ac_utime = (u64)jiffies_to_msecs(tsk->utime) * USEC_PER_MSEC;
	stats->ac_stime = (u64)jiffies_to_msecs(tsk->stime) * USEC_PER_MSEC;
	stats->ac_utimescaled = (u64)jiffies_to_msecs(tsk->utimescaled) * USEC_PER_MSEC;
	stats->ac_stimescaled = (u64)jiffies_to_msecs(tsk->stimescaled) * USEC_PER_MSEC;
	stats->ac_minflt = tsk->min_flt;
	stats->ac_majflt = tsk->maj_flt;
	strncpy(stats->ac_comm, tsk->comm, sizeof(stats->ac_comm));
}

// Pages x ticks in MB x us: a tick is 1000 us here.
static u64 integral_mb_usecs(u64 pages_ticks)
{
	u64 v = pages_ticks * USEC_PER_MSEC * PAGE_SIZE;
	do_div(v, 1024 * 1024);
	return v;
}

KAPI void xacct_add_tsk(struct taskstats *stats, struct task_struct *tsk)
{
	stats->coremem = integral_mb_usecs(tsk->acct_rss_mem1);
	stats->virtmem = integral_mb_usecs(tsk->acct_vm_mem1);
	// A queried task may be exiting on another CPU: its address space is
	// read only with a use of our own, or exit_mm could free it under us.
	if (struct mm_struct *mm = get_task_mm(tsk)) {
		unsigned long rss = get_mm_rss(mm), hiwater_rss = mm->hiwater_rss > rss ? mm->hiwater_rss : rss;
		unsigned long hiwater_vm = mm->hiwater_vm > mm->total_vm ? mm->hiwater_vm : mm->total_vm;
		stats->hiwater_rss = (u64)hiwater_rss * PAGE_SIZE / 1024;
		stats->hiwater_vm = (u64)hiwater_vm * PAGE_SIZE / 1024;
		mmput(mm);
	}
	stats->read_char = tsk->ioac.rchar;
	stats->write_char = tsk->ioac.wchar;
	stats->read_syscalls = tsk->ioac.syscr;
	stats->write_syscalls = tsk->ioac.syscw;
	stats->read_bytes = tsk->ioac.read_bytes;
	stats->write_bytes = tsk->ioac.write_bytes;
	stats->cancelled_write_bytes = tsk->ioac.cancelled_write_bytes;
}

KAPI void acct_clear_integrals(struct task_struct *tsk)
{
	tsk->acct_stimexpd = 0;
	tsk->acct_rss_mem1 = 0;
	tsk->acct_vm_mem1 = 0;
}

KAPI void acct_update_integrals(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;
	if (!mm)
		return;
	unsigned long delta = tsk->stime - tsk->acct_stimexpd;
	if (!delta)
		return;
	tsk->acct_stimexpd = tsk->stime;
	tsk->acct_rss_mem1 += (u64)delta * get_mm_rss(mm);
	tsk->acct_vm_mem1 += (u64)delta * mm->total_vm;
}
