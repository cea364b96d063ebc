// The beancounter system calls: the caller's beancounter id (510), binding
// the caller to a beancounter by id (511), setting a resource's barrier
// and limit (512) and the statistics call (513). All but the first are the
// host environment's alone.
#include <kavix/beancounter.h>
#include <kavix/syscalls.h>
#include <kavix/capability.h>
#include <kavix/virtinfo.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

KAPI long sys_getluid(void)
{
	struct user_beancounter *ub = get_exec_ub();
	return ub ? (long)ub->id : -EINVAL;
}

KAPI long sys_setluid(uid_t uid)
{
	if (uid == (uid_t)-1)
		return -EINVAL;
	if (!capable(CAP_SETUID) || !ve_is_super(get_exec_env()))
		return -EPERM;
	struct user_beancounter *ub = get_beancounter_byuid(uid, 1);
	if (!ub)
		return -ENOBUFS;
	int answer = virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_NEW_BEANCOUNTER, ub);
	if (answer & VIRTNOTIFY_FAIL) {
		put_beancounter(ub);
		return -ENOBUFS;
	}
	// The new beancounter is in place before the old one's reference
	// goes: an interrupt meanwhile charges one that is alive.
	struct task_beancounter *tbc = &current->task_bc;
	struct user_beancounter *old = tbc->exec_bc;
	tbc->exec_bc = ub;
	put_beancounter(old);
	if (!(answer & VIRTNOTIFY_CHANGE)) {
		old = tbc->fork_bc;
		tbc->fork_bc = get_beancounter(ub);
		put_beancounter(old);
	}
	return 0;
}

static long do_setublimit(uid_t uid, unsigned long resource, const unsigned long *limits)
{
	if (!capable(CAP_SYS_RESOURCE) || !ve_is_super(get_exec_env()))
		return -EPERM;
	if (resource >= UB_RESOURCES || limits[0] > UB_MAXVALUE || limits[1] > UB_MAXVALUE)
		return -EINVAL;
	struct user_beancounter *ub = get_beancounter_byuid(uid, 0);
	if (!ub)
		return -ENOENT;
	{
		SpinIrqSaveGuard guard(&ub->lock);
		ub->parms[resource].barrier = limits[0];
		ub->parms[resource].limit = limits[1];
	}
	put_beancounter(ub);
	return 0;
}

KAPI long sys_setublimit(uid_t uid, unsigned long resource, const unsigned long *limits)
{
	unsigned long pair[2];
	if (copy_from_user(pair, limits, sizeof(pair)))
		return -EFAULT;
	return do_setublimit(uid, resource, pair);
}

KAPI long sys_ubstat(int func, unsigned long arg1, unsigned long arg2, void *buf, unsigned long size)
{
	if (!ve_is_super(get_exec_env()))
		return -EPERM;
	return do_ubstat(func, arg1, arg2, buf, size);
}
