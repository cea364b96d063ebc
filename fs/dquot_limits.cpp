// Quota limit and grace logic over one record: what a charge may do, how a
// release or an administrator's new limits move the grace times. Callers
// hold dq_data_lock; nothing here sleeps or allocates.
#include <kavix/quota.h>
#include <kavix/time.h>
#include <kavix/bitops.h>

namespace {
bool fake(struct dquot *dquot) { return test_bit(DQ_FAKE, &dquot->dq_flags); }
s32 now() { return (s32)get_seconds(); }
} // namespace

KAPI int check_idq(struct dquot *dquot, unsigned long inodes, int *warn)
{
	*warn = QUOTA_NL_NOWARN;
	struct mem_dqblk &b = dquot->dq_dqb;
	if (!inodes || fake(dquot))
		return QUOTA_OK;
	const u64 newinodes = (u64)b.dqb_curinodes + inodes;
	if (b.dqb_ihardlimit && newinodes > b.dqb_ihardlimit && !dquot_ignore_hardlimit(dquot)) {
		*warn = QUOTA_NL_IHARDWARN;
		return NO_QUOTA;
	}
	if (!b.dqb_isoftlimit || newinodes <= b.dqb_isoftlimit)
		return QUOTA_OK;
	if (b.dqb_itime && now() >= b.dqb_itime && !dquot_ignore_hardlimit(dquot)) {
		*warn = QUOTA_NL_ISOFTLONGWARN;
		return NO_QUOTA;
	}
	if (!b.dqb_itime) {
		*warn = QUOTA_NL_ISOFTWARN;
		b.dqb_itime = now() + (s32)dquot_info(dquot)->dqi_igrace;
	}
	return QUOTA_OK;
}

KAPI int check_bdq(struct dquot *dquot, u64 space, int prealloc, int *warn)
{
	*warn = QUOTA_NL_NOWARN;
	struct mem_dqblk &b = dquot->dq_dqb;
	if (!space || fake(dquot))
		return QUOTA_OK;
	const u64 blocks = toqb(b.dqb_curspace + space);
	if (b.dqb_bhardlimit && blocks > b.dqb_bhardlimit && !dquot_ignore_hardlimit(dquot)) {
		if (!prealloc)
			*warn = QUOTA_NL_BHARDWARN;
		return NO_QUOTA;
	}
	if (!b.dqb_bsoftlimit || blocks <= b.dqb_bsoftlimit)
		return QUOTA_OK;
	if (b.dqb_btime && now() >= b.dqb_btime && !dquot_ignore_hardlimit(dquot)) {
		if (!prealloc)
			*warn = QUOTA_NL_BSOFTLONGWARN;
		return NO_QUOTA;
	}
	if (!b.dqb_btime) {
		// A preallocation may not start the grace period on its own.
		if (prealloc)
			return NO_QUOTA;
		*warn = QUOTA_NL_BSOFTWARN;
		b.dqb_btime = now() + (s32)dquot_info(dquot)->dqi_bgrace;
	}
	return QUOTA_OK;
}

KAPI void dquot_decr_inodes(struct dquot *dquot, unsigned long number)
{
	struct mem_dqblk &b = dquot->dq_dqb;
	b.dqb_curinodes = b.dqb_curinodes > number ? b.dqb_curinodes - (u32)number : 0;
	if (b.dqb_curinodes <= b.dqb_isoftlimit)
		b.dqb_itime = 0;
	clear_bit(DQ_INODES, &dquot->dq_flags);
}

KAPI void dquot_decr_space(struct dquot *dquot, u64 number)
{
	struct mem_dqblk &b = dquot->dq_dqb;
	b.dqb_curspace = b.dqb_curspace > number ? b.dqb_curspace - number : 0;
	if (toqb(b.dqb_curspace) <= b.dqb_bsoftlimit)
		b.dqb_btime = 0;
	clear_bit(DQ_BLKS, &dquot->dq_flags);
}

KAPI void dquot_apply_dqblk(struct dquot *dquot, const struct if_dqblk *di)
{
	struct mem_dqblk &b = dquot->dq_dqb;
	const struct mem_dqinfo *info = dquot_info(dquot);
	bool check_blim = false, check_ilim = false;
	if (di->dqb_valid & QIF_SPACE) {
		b.dqb_curspace = di->dqb_curspace;
		check_blim = true;
	}
	if (di->dqb_valid & QIF_BLIMITS) {
		b.dqb_bsoftlimit = (u32)di->dqb_bsoftlimit;
		b.dqb_bhardlimit = (u32)di->dqb_bhardlimit;
		check_blim = true;
	}
	if (di->dqb_valid & QIF_INODES) {
		b.dqb_curinodes = (u32)di->dqb_curinodes;
		check_ilim = true;
	}
	if (di->dqb_valid & QIF_ILIMITS) {
		b.dqb_isoftlimit = (u32)di->dqb_isoftlimit;
		b.dqb_ihardlimit = (u32)di->dqb_ihardlimit;
		check_ilim = true;
	}
	if (di->dqb_valid & QIF_BTIME)
		b.dqb_btime = (s32)di->dqb_btime;
	if (di->dqb_valid & QIF_ITIME)
		b.dqb_itime = (s32)di->dqb_itime;
	if (check_blim) {
		if (!b.dqb_bsoftlimit || toqb(b.dqb_curspace) < b.dqb_bsoftlimit) {
			b.dqb_btime = 0;
			clear_bit(DQ_BLKS, &dquot->dq_flags);
		} else if (!(di->dqb_valid & QIF_BTIME)) {
			b.dqb_btime = now() + (s32)info->dqi_bgrace;
		}
	}
	if (check_ilim) {
		if (!b.dqb_isoftlimit || b.dqb_curinodes < b.dqb_isoftlimit) {
			b.dqb_itime = 0;
			clear_bit(DQ_INODES, &dquot->dq_flags);
		} else if (!(di->dqb_valid & QIF_ITIME)) {
			b.dqb_itime = now() + (s32)info->dqi_igrace;
		}
	}
	if (!b.dqb_bhardlimit && !b.dqb_bsoftlimit && !b.dqb_ihardlimit && !b.dqb_isoftlimit)
		set_bit(DQ_FAKE, &dquot->dq_flags);
	else
		clear_bit(DQ_FAKE, &dquot->dq_flags);
}
