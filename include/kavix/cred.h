// Credentials: the supplementary group lists (sorted blocks of ids, shared
// and counted), the membership tests the file systems use, and the switch of
// a task's real uid to another per-user structure.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/atomic.h>
#include <asm/page.h>

#define NGROUPS_SMALL 32
#define NGROUPS_PER_BLOCK ((unsigned int)(PAGE_SIZE / sizeof(gid_t)))
#define NGROUPS_MAX 65536

struct group_info {
	int ngroups;
	atomic_t usage;
	gid_t small_block[NGROUPS_SMALL];
	int nblocks;
	gid_t *blocks[0]; // at least one; the small block itself for up to 32 ids
};

#define GROUP_AT(gi, i) ((gi)->blocks[(i) / NGROUPS_PER_BLOCK][(i) % NGROUPS_PER_BLOCK])

KAPI struct group_info init_groups;

// Null when memory is short.
KAPI struct group_info *groups_alloc(int gidsetsize);
KAPI void groups_free(struct group_info *group_info);
static inline struct group_info *get_group_info(struct group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}
static inline void put_group_info(struct group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}
// Sorts the list and installs it (with a reference of its own) as the
// caller's; the old list is dropped.
KAPI int set_current_groups(struct group_info *group_info);
KAPI int groups_search(struct group_info *group_info, gid_t grp);
KAPI void groups_sort(struct group_info *group_info);
KAPI int groups_to_user(gid_t *grouplist, struct group_info *group_info);
KAPI int groups_from_user(struct group_info *group_info, gid_t *grouplist);
// setgroups for both list widths: the caller's right and the size checked,
// a list of that size filled from the user's by fill and installed.
KAPI long set_user_groups(int gidsetsize, int (*fill)(struct group_info *, const void *), const void *grouplist);
// 1 when gid is the caller's fsgid (egid) or one of its supplementary groups.
KAPI int in_group_p(gid_t grp);
KAPI int in_egroup_p(gid_t grp);

// Moves the caller to new_ruid's per-user structure: -EAGAIN when that user
// cannot be made or is at its process limit.
KAPI int set_user(uid_t new_ruid, int dumpclear);
