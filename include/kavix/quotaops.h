// The quota hooks the generic file-system code and the file systems call:
// one flag test when quotas are off for the super block or the inode is a
// quota file, the super block's dquot_operations otherwise.
#pragma once
#include <kavix/fs.h>
#include <kavix/quota.h>
#include <kavix/errno.h>

static inline struct quota_info *sb_dqopt(struct super_block *sb) { return &sb->s_dquot; }
static inline bool sb_has_quota_enabled(const struct super_block *sb, int type)
{
	return sb->s_dquot.flags & (type == USRQUOTA ? DQUOT_USR_ENABLED : DQUOT_GRP_ENABLED);
}
static inline bool sb_any_quota_enabled(const struct super_block *sb)
{
	return sb->s_dquot.flags & (DQUOT_USR_ENABLED | DQUOT_GRP_ENABLED);
}

static inline void DQUOT_INIT(struct inode *inode)
{
	if (sb_any_quota_enabled(inode->i_sb) && !IS_NOQUOTA(inode))
		inode->i_sb->dq_op->initialize(inode, -1);
}

static inline void DQUOT_DROP(struct inode *inode)
{
	if (!IS_NOQUOTA(inode) && inode->i_sb && inode->i_sb->dq_op && inode->i_sb->dq_op->drop &&
	    (inode->i_dquot[USRQUOTA] || inode->i_dquot[GRPQUOTA]))
		inode->i_sb->dq_op->drop(inode);
}

// 0 or -EDQUOT; with quotas off only the inode's byte count moves.
[[nodiscard]] static inline int DQUOT_ALLOC_SPACE(struct inode *inode, u64 nr)
{
	if (sb_any_quota_enabled(inode->i_sb))
		return inode->i_sb->dq_op->alloc_space(inode, nr, 0) == NO_QUOTA ? -EDQUOT : 0;
	inode_add_bytes(inode, (loff_t)nr);
	return 0;
}

static inline void DQUOT_FREE_SPACE(struct inode *inode, u64 nr)
{
	if (sb_any_quota_enabled(inode->i_sb))
		inode->i_sb->dq_op->free_space(inode, nr);
	else
		inode_sub_bytes(inode, (loff_t)nr);
}

// 0 or -EDQUOT for a new inode, charged to its owner and group.
[[nodiscard]] static inline int DQUOT_ALLOC_INODE(struct inode *inode)
{
	if (sb_any_quota_enabled(inode->i_sb)) {
		DQUOT_INIT(inode);
		if (inode->i_sb->dq_op->alloc_inode(inode, 1) == NO_QUOTA)
			return -EDQUOT;
	}
	return 0;
}

static inline void DQUOT_FREE_INODE(struct inode *inode)
{
	if (sb_any_quota_enabled(inode->i_sb))
		inode->i_sb->dq_op->free_inode(inode, 1);
}

// 0 or -EDQUOT for a change of owner or group.
[[nodiscard]] static inline int DQUOT_TRANSFER(struct inode *inode, struct iattr *iattr)
{
	if (sb_any_quota_enabled(inode->i_sb) && !IS_NOQUOTA(inode)) {
		DQUOT_INIT(inode);
		if (inode->i_sb->dq_op->transfer(inode, iattr) == NO_QUOTA)
			return -EDQUOT;
	}
	return 0;
}

static inline void DQUOT_OFF(struct super_block *sb)
{
	if (sb_any_quota_enabled(sb) && sb->s_qcop && sb->s_qcop->quota_off)
		sb->s_qcop->quota_off(sb, -1);
}
