// The quotactl call: a command word checked against the super block found by
// its block device, the caller's privilege, then the super block's quota
// control operations; the older command set is translated on the way in.
// sync_dquots writes dirty quota back for sync and fsync_super.
#include <kavix/quotaops.h>
#include <kavix/fs.h>
#include <kavix/namei.h>
#include <kavix/blkdev.h>
#include <kavix/capability.h>
#include <kavix/cred.h>
#include <kavix/sched.h>
#include <kavix/syscalls.h>
#include <kavix/err.h>
#include <kavix/devperms.h>
#include <asm/uaccess.h>

namespace {

// A command not listed here has to be stopped at this point. The switches in
// generic_quotactl_valid have no default, so it would pass them as if its operation existed, and
// only do_quotactl would refuse it.
bool quota_cmd_known(int cmd)
{
	switch (cmd) {
	case Q_GETFMT:
	case Q_GETINFO:
	case Q_QUOTAOFF:
	case Q_SETINFO:
	case Q_SETQUOTA:
	case Q_GETQUOTA:
	case Q_QUOTAON:
	case Q_SYNC:
		return true;
	}
	return false;
}

// The order of the checks matters. Past the second one sb can be null only for Q_SYNC, so q is
// null for that command alone and its case tests sb before using q. Q_GETFMT has no case among the
// operations, because do_quotactl answers it from quota_info without calling one.
int generic_quotactl_valid(struct super_block *sb, int type, int cmd, u32 id)
{
	if (type >= MAXQUOTAS)
		return -EINVAL;
	if (!sb && cmd != Q_SYNC)
		return -ENODEV;
	if (sb && !sb->s_qcop)
		return -ENOSYS;
	if (!quota_cmd_known(cmd))
		return -EINVAL;
	const struct quotactl_ops *q = sb ? sb->s_qcop : nullptr;
	switch (cmd) {
	case Q_QUOTAON:
		if (!q->quota_on)
			return -ENOSYS;
		break;
	case Q_QUOTAOFF:
		if (!q->quota_off)
			return -ENOSYS;
		break;
	case Q_SETINFO:
		if (!q->set_info)
			return -ENOSYS;
		break;
	case Q_GETINFO:
		if (!q->get_info)
			return -ENOSYS;
		break;
	case Q_SETQUOTA:
		if (!q->set_dqblk)
			return -ENOSYS;
		break;
	case Q_GETQUOTA:
		if (!q->get_dqblk)
			return -ENOSYS;
		break;
	case Q_SYNC:
		if (sb && !q->quota_sync)
			return -ENOSYS;
		break;
	}
	// These commands need the quota type to be on already. Q_QUOTAON is left out because it is
	// what turns the type on, and Q_SYNC because sb may be null.
	switch (cmd) {
	case Q_QUOTAOFF:
	case Q_GETFMT:
	case Q_GETINFO:
	case Q_SETINFO:
	case Q_GETQUOTA:
	case Q_SETQUOTA:
		if (!sb_has_quota_enabled(sb, type))
			return -ESRCH;
	}
	// Callers may read their own usage: a process with effective uid 1000 can ask for user id 1000
	// freely but needs the capability for 1001, and for groups membership decides. Q_GETFMT,
	// Q_SYNC and Q_GETINFO need no privilege.
	if (cmd == Q_GETQUOTA) {
		const bool own = type == USRQUOTA ? current->euid == id : in_egroup_p(id);
		if (!own && !capable(CAP_VE_ADMIN))
			return -EPERM;
	} else if (cmd != Q_GETFMT && cmd != Q_SYNC && cmd != Q_GETINFO && !capable(CAP_VE_ADMIN)) {
		return -EPERM;
	}
	return 0;
}

// Unlike the generic check, this one demands a super block for every command, sync included, and
// has its own limit of three types. The default case refuses unknown commands, so do_quotactl can
// rely on the operation being there.
int xqm_quotactl_valid(struct super_block *sb, int type, int cmd, u32 id)
{
	if (type >= 3)
		return -EINVAL;
	if (!sb)
		return -ENODEV;
	if (!sb->s_qcop)
		return -ENOSYS;
	const struct quotactl_ops *q = sb->s_qcop;
	switch (cmd) {
	case Q_XQUOTAON:
	case Q_XQUOTAOFF:
	case Q_XQUOTARM:
		if (!q->set_xstate)
			return -ENOSYS;
		break;
	case Q_XGETQSTAT:
		if (!q->get_xstate)
			return -ENOSYS;
		break;
	case Q_XSETQLIM:
		if (!q->set_xquota)
			return -ENOSYS;
		break;
	case Q_XGETQUOTA:
		if (!q->get_xquota)
			return -ENOSYS;
		break;
	case Q_XQUOTASYNC:
		if (!q->quota_sync)
			return -ENOSYS;
		break;
	default:
		return -EINVAL;
	}
	// Q_XGETQSTAT and Q_XQUOTASYNC are absent here because they need no privilege.
	switch (cmd) {
	case Q_XQUOTAON:
	case Q_XQUOTAOFF:
	case Q_XQUOTARM:
	case Q_XSETQLIM:
		if (!capable(CAP_VE_ADMIN))
			return -EPERM;
		break;
	case Q_XGETQUOTA:
		if (type == 2)
			break;
		if ((type == USRQUOTA ? current->euid != id : !in_egroup_p(id)) && !capable(CAP_VE_ADMIN))
			return -EPERM;
		break;
	}
	return 0;
}

int check_quotactl_valid(struct super_block *sb, int type, int cmd, u32 id)
{
	if (((unsigned)cmd >> SUBCMDSHIFT & 0xff) == 'X')
		return xqm_quotactl_valid(sb, type, cmd, id);
	return generic_quotactl_valid(sb, type, cmd, id);
}

// Sizes in bytes of two records that pass through as raw bytes, without a struct of their own
// here. The buffers for the two get commands start zeroed, so bytes the operation leaves alone
// reach the caller as zero and not as old stack contents.
constexpr size_t XQUOTA_RECORD = 112, XSTATE_RECORD = 68;

// Expects a command that check_quotactl_valid has passed for the same sb and type, since
// operations are called here without testing their pointers. A null sb arrives only with Q_SYNC,
// where sync_dquots takes it to mean every super block.
int do_quotactl(struct super_block *sb, int type, int cmd, u32 id, void *addr)
{
	switch (cmd) {
	case Q_QUOTAON: {
		char *pathname = getname((const char *)addr);
		if (IS_ERR(pathname))
			return (int)PTR_ERR(pathname);
		const int ret = sb->s_qcop->quota_on(sb, type, (int)id, pathname);
		putname(pathname);
		return ret;
	}
	case Q_QUOTAOFF:
		return sb->s_qcop->quota_off(sb, type);
	case Q_GETFMT: {
		u32 fmt;
		{
			// The type is tested again under dqptr_sem because quota may have been turned off
			// since the validity check, and dqi_format must not be followed then. The id goes to a
			// local so that the semaphore is released before the user copy, which may fault.
			ReadSemGuard sem(&sb_dqopt(sb)->dqptr_sem);
			if (!sb_has_quota_enabled(sb, type))
				return -ESRCH;
			fmt = (u32)sb_dqopt(sb)->info[type].dqi_format->qf_fmt_id;
		}
		return copy_to_user(addr, &fmt, sizeof(fmt)) ? -EFAULT : 0;
	}
	case Q_GETINFO: {
		struct if_dqinfo info;
		const int ret = sb->s_qcop->get_info(sb, type, &info);
		if (ret)
			return ret;
		return copy_to_user(addr, &info, sizeof(info)) ? -EFAULT : 0;
	}
	case Q_SETINFO: {
		struct if_dqinfo info;
		if (copy_from_user(&info, addr, sizeof(info)))
			return -EFAULT;
		return sb->s_qcop->set_info(sb, type, &info);
	}
	case Q_GETQUOTA: {
		struct if_dqblk idq;
		const int ret = sb->s_qcop->get_dqblk(sb, type, id, &idq);
		if (ret)
			return ret;
		return copy_to_user(addr, &idq, sizeof(idq)) ? -EFAULT : 0;
	}
	case Q_SETQUOTA: {
		struct if_dqblk idq;
		if (copy_from_user(&idq, addr, sizeof(idq)))
			return -EFAULT;
		return sb->s_qcop->set_dqblk(sb, type, id, &idq);
	}
	case Q_SYNC:
		sync_dquots(sb, type);
		return 0;
	case Q_XQUOTAON:
	case Q_XQUOTAOFF:
	case Q_XQUOTARM: {
		u32 flags;
		if (copy_from_user(&flags, addr, sizeof(flags)))
			return -EFAULT;
		return sb->s_qcop->set_xstate(sb, flags, cmd);
	}
	case Q_XGETQSTAT: {
		char fqs[XSTATE_RECORD] = {};
		const int ret = sb->s_qcop->get_xstate(sb, fqs);
		if (ret)
			return ret;
		return copy_to_user(addr, fqs, sizeof(fqs)) ? -EFAULT : 0;
	}
	case Q_XSETQLIM: {
		char fdq[XQUOTA_RECORD];
		if (copy_from_user(fdq, addr, sizeof(fdq)))
			return -EFAULT;
		return sb->s_qcop->set_xquota(sb, type, id, fdq);
	}
	case Q_XGETQUOTA: {
		char fdq[XQUOTA_RECORD] = {};
		const int ret = sb->s_qcop->get_xquota(sb, type, id, fdq);
		if (ret)
			return ret;
		return copy_to_user(addr, fdq, sizeof(fdq)) ? -EFAULT : 0;
	}
	case Q_XQUOTASYNC:
		return sb->s_qcop->quota_sync(sb, type);
	}
	return -EINVAL;
}

// On success the caller owns the super block and must release it with drop_super; on failure the
// result is null and *err is set. The name and the device are needed for the lookup only, so both
// are released before returning.
struct super_block *quotactl_block(const char *special, int *err)
{
	char *name = getname(special);
	if (IS_ERR(name)) {
		*err = (int)PTR_ERR(name);
		return nullptr;
	}
	struct block_device *bdev = lookup_bdev(name, MAY_DEV_QUOTACTL);
	putname(name);
	if (IS_ERR(bdev)) {
		*err = (int)PTR_ERR(bdev);
		return nullptr;
	}
	struct super_block *sb = get_super(bdev);
	bdput(bdev);
	if (!sb)
		*err = -ENODEV;
	return sb;
}

// The older records.
struct v1c_mem_dqblk {
	u32 dqb_ihardlimit, dqb_isoftlimit, dqb_curinodes, dqb_bhardlimit, dqb_bsoftlimit;
	u64 dqb_curspace;
	u32 dqb_btime, dqb_itime;
} __attribute__((packed));
// Five u32 fields take 20 bytes, then 8 and 8 make 36. Unpacked, where u64 aligns to eight,
// dqb_curspace would move from offset 20 to 24 and the size would be 40, which no longer matches
// the caller's record.
static_assert(sizeof(v1c_mem_dqblk) == 36);
struct v1c_mem_dqinfo {
	u32 dqi_bgrace, dqi_igrace, dqi_flags, dqi_blocks, dqi_free_blk, dqi_free_entry;
};
struct v1c_dqstats {
	u32 counters[8];
	u32 version;
};

constexpr int OLD_QUOTAON = 0x100, OLD_QUOTAOFF = 0x200, OLD_GETQUOTA = 0xD00, OLD_SETQUOTA = 0x700,
	      OLD_SETUSE = 0xF00, OLD_SETQLIM = 0xE00, OLD_SYNC = 0x600, OLD_GETINFO = 0x900,
	      OLD_SETINFO = 0xA00, OLD_SETGRACE = 0xB00, OLD_SETFLAGS = 0xC00, OLD_GETSTATS = 0x1100;

// The first three commands only change their number and go back through sys_quotactl, which finds
// the super block itself. OLD_GETSTATS needs none. The rest carry records that must be converted,
// so they share one lookup below and leave their cases by break, never by return, to reach
// drop_super.
long compat_quotactl(int cmd, int type, const char *special, u32 id, void *addr)
{
	switch (cmd) {
	case OLD_QUOTAON:
		return sys_quotactl((unsigned)QCMD(Q_QUOTAON, type), special, id, addr);
	case OLD_QUOTAOFF:
		return sys_quotactl((unsigned)QCMD(Q_QUOTAOFF, type), special, id, addr);
	case OLD_SYNC:
		return sys_quotactl((unsigned)QCMD(Q_SYNC, type), special, id, addr);
	case OLD_GETSTATS: {
		const v1c_dqstats st = {{}, 60500};
		return copy_to_user(addr, &st, sizeof(st)) ? -EFAULT : 0;
	}
	case OLD_SETQUOTA:
	case OLD_SETQLIM:
	case OLD_SETUSE:
	case OLD_GETQUOTA:
	case OLD_GETINFO:
	case OLD_SETINFO:
	case OLD_SETGRACE:
	case OLD_SETFLAGS:
		break;
	default:
		return -ENOSYS;
	}
	int ret = 0;
	struct super_block *sb = quotactl_block(special, &ret);
	if (!sb)
		return ret;
	switch (cmd) {
	case OLD_SETQUOTA:
	case OLD_SETQLIM:
	case OLD_SETUSE: {
		if ((ret = check_quotactl_valid(sb, type, Q_SETQUOTA, id)))
			break;
		v1c_mem_dqblk old;
		if (copy_from_user(&old, addr, sizeof(old))) {
			ret = -EFAULT;
			break;
		}
		struct if_dqblk idq = {};
		idq.dqb_bhardlimit = old.dqb_bhardlimit;
		idq.dqb_bsoftlimit = old.dqb_bsoftlimit;
		idq.dqb_curspace = old.dqb_curspace;
		idq.dqb_ihardlimit = old.dqb_ihardlimit;
		idq.dqb_isoftlimit = old.dqb_isoftlimit;
		idq.dqb_curinodes = old.dqb_curinodes;
		// The mask tells set_dqblk which of the copied fields count: limits only for OLD_SETQUOTA,
		// usage only for OLD_SETUSE, both for OLD_SETQLIM. The two times are not copied, and no
		// bit claims them.
		idq.dqb_valid = cmd == OLD_SETQUOTA	? QIF_BLIMITS | QIF_ILIMITS
				: cmd == OLD_SETQLIM	? QIF_BLIMITS | QIF_SPACE | QIF_ILIMITS | QIF_INODES
							: QIF_SPACE | QIF_INODES;
		ret = sb->s_qcop->set_dqblk(sb, type, id, &idq);
		break;
	}
	case OLD_GETQUOTA: {
		if ((ret = check_quotactl_valid(sb, type, Q_GETQUOTA, id)))
			break;
		struct if_dqblk idq;
		if ((ret = sb->s_qcop->get_dqblk(sb, type, id, &idq)))
			break;
		const v1c_mem_dqblk old = {(u32)idq.dqb_ihardlimit, (u32)idq.dqb_isoftlimit,
					   (u32)idq.dqb_curinodes,  (u32)idq.dqb_bhardlimit,
					   (u32)idq.dqb_bsoftlimit, idq.dqb_curspace,
					   (u32)idq.dqb_btime,	    (u32)idq.dqb_itime};
		ret = copy_to_user(addr, &old, sizeof(old)) ? -EFAULT : 0;
		break;
	}
	case OLD_GETINFO: {
		if ((ret = check_quotactl_valid(sb, type, Q_GETINFO, id)))
			break;
		struct if_dqinfo info;
		if ((ret = sb->s_qcop->get_info(sb, type, &info)))
			break;
		const v1c_mem_dqinfo old = {(u32)info.dqi_bgrace, (u32)info.dqi_igrace,
					    info.dqi_flags & DQF_INFO_DIRTY ? 16u : 0u, 0, 0, 0};
		ret = copy_to_user(addr, &old, sizeof(old)) ? -EFAULT : 0;
		break;
	}
	default: { // OLD_SETINFO, OLD_SETGRACE, OLD_SETFLAGS
		if ((ret = check_quotactl_valid(sb, type, Q_SETINFO, id)))
			break;
		v1c_mem_dqinfo old;
		if (copy_from_user(&old, addr, sizeof(old))) {
			ret = -EFAULT;
			break;
		}
		struct if_dqinfo info = {old.dqi_bgrace, old.dqi_igrace, old.dqi_flags, 0};
		// All three commands send the same record, and this mask alone separates them:
		// OLD_SETGRACE applies the two grace times, OLD_SETFLAGS only the flags.
		info.dqi_valid = cmd == OLD_SETINFO ? IIF_ALL : cmd == OLD_SETGRACE ? IIF_BGRACE | IIF_IGRACE : IIF_FLAGS;
		ret = sb->s_qcop->set_info(sb, type, &info);
		break;
	}
	}
	drop_super(sb);
	return ret;
}

// Quota goes to its files first, then the filesystem and the device are synced, and only then are
// cached pages dropped. Dropping them earlier would let a reader refill the cache with the old
// contents. The caller has checked that quota_sync exists; a type of -1 means every type.
void quota_sync_sb(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	sb->s_qcop->quota_sync(sb, type);
	if (sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, 1);
	if (sb->s_bdev)
		sync_blockdev(sb->s_bdev);
	// Readers of the quota files through the page cache must see what was
	// written beside it.
	MutexGuard g(&dqopt->dqonoff_mutex);
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if ((type != -1 && cnt != type) || !sb_has_quota_enabled(sb, cnt) || !dqopt->files[cnt])
			continue;
		MutexGuard im(&dqopt->files[cnt]->i_mutex);
		truncate_inode_pages(&dqopt->files[cnt]->i_data, 0);
	}
}

} // namespace

KAPI void sync_dquots(struct super_block *sb, int type)
{
	if (sb) {
		if (sb->s_qcop && sb->s_qcop->quota_sync)
			quota_sync_sb(sb, type);
		return;
	}
	spin_lock(&sb_lock);
restart:
	for (struct super_block *s : list_range<struct super_block, &super_block::s_list>(&super_blocks)) {
		if (!dquot_sb_dirty(s, type))
			continue;
		// The count keeps s in memory while sb_lock is dropped, which is necessary because taking
		// s_umount can sleep. s_root is tested only after that, since the filesystem may have been
		// unmounted in the meantime.
		s->s_count++;
		spin_unlock(&sb_lock);
		down_read(&s->s_umount);
		if (s->s_root && s->s_qcop && s->s_qcop->quota_sync)
			quota_sync_sb(s, type);
		up_read(&s->s_umount);
		spin_lock(&sb_lock);
		// This gives the count back. If s has left the list meanwhile, its link can't be followed,
		// so the walk starts again from the head.
		if (__put_super_and_need_restart(s))
			goto restart;
	}
	spin_unlock(&sb_lock);
}

KAPI asmlinkage long sys_quotactl(unsigned int cmd, const char *special, u32 id, void *addr)
{
	const int cmds = (int)(cmd >> SUBCMDSHIFT), type = (int)(cmd & SUBCMDMASK);
	// The older command numbers fall in this range. What compat_quotactl passes back must lie
	// outside it, or the two functions would call each other without end.
	if (cmds >= 0x100 && cmds < 0x3000)
		return compat_quotactl(cmds, type, special, id, addr);
	struct super_block *sb = nullptr;
	int ret = 0;
	// Q_SYNC without a device name is the one form that runs with no super block.
	if (cmds != Q_SYNC || special) {
		sb = quotactl_block(special, &ret);
		if (!sb)
			return ret;
	}
	ret = check_quotactl_valid(sb, type, cmds, id);
	if (ret >= 0)
		ret = do_quotactl(sb, type, cmds, id, addr);
	if (sb)
		drop_super(sb);
	return ret;
}
