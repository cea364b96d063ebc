// Supplementary group lists: up to 32 ids in the record itself, longer lists
// in page-sized blocks; installed sorted so membership is a binary search.
#include <kavix/cred.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>

// Builds a task's supplementary group list, copies it to and from user space, and answers
// membership queries. Setting a list runs allocate, fill, sort, then swap into current under
// task_lock, with a reference count deciding who still holds it. The searches take no lock and
// rely on the list having been sorted before it was installed.
struct group_info init_groups = {.ngroups = 0, .usage = ATOMIC_INIT(2), .small_block = {}, .nblocks = 0};

KAPI struct group_info *groups_alloc(int gidsetsize)
{
	// Rounds up: were a block to hold 1024 ids, 1024 would need one block and 1025 two.
	int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
	if (nblocks < 1) // the block pointer is used even for an empty list
		nblocks = 1;
	struct group_info *gi =
		(struct group_info *)kmalloc(sizeof(*gi) + nblocks * sizeof(gid_t *), GFP_USER);
	if (!gi)
		return nullptr;
	gi->ngroups = gidsetsize;
	gi->nblocks = nblocks;
	atomic_set(&gi->usage, 1);

	if (gidsetsize <= NGROUPS_SMALL) {
		gi->blocks[0] = gi->small_block;
		return gi;
	}
	for (int i = 0; i < nblocks; i++) {
		gid_t *b = (gid_t *)__get_free_page(GFP_USER);
		if (!b) {
			// The failed slot i holds no page, so the unwind starts at i - 1.
			while (--i >= 0)
				free_page((unsigned long)gi->blocks[i]);
			kfree(gi);
			return nullptr;
		}
		gi->blocks[i] = b;
	}
	return gi;
}

KAPI void groups_free(struct group_info *gi)
{
	// Small lists point blocks[0] into the record itself, so only a different pointer means there
	// are pages to free.
	if (gi->blocks[0] != gi->small_block)
		for (int i = 0; i < gi->nblocks; i++)
			free_page((unsigned long)gi->blocks[i]);
	kfree(gi);
}

// Block by block: a fault stops the copy with -EFAULT.
KAPI int groups_to_user(gid_t *grouplist, struct group_info *gi)
{
	unsigned int count = gi->ngroups;
	for (int i = 0; i < gi->nblocks && count; i++) {
		unsigned int cp_count = count < NGROUPS_PER_BLOCK ? count : NGROUPS_PER_BLOCK;
		if (copy_to_user(grouplist, gi->blocks[i], cp_count * sizeof(gid_t)))
			return -EFAULT;
		grouplist += NGROUPS_PER_BLOCK;
		count -= cp_count;
	}
	return 0;
}

KAPI int groups_from_user(struct group_info *gi, gid_t *grouplist)
{
	unsigned int count = gi->ngroups;
	for (int i = 0; i < gi->nblocks && count; i++) {
		unsigned int cp_count = count < NGROUPS_PER_BLOCK ? count : NGROUPS_PER_BLOCK;
		if (copy_from_user(gi->blocks[i], grouplist, cp_count * sizeof(gid_t)))
			return -EFAULT;
		grouplist += NGROUPS_PER_BLOCK;
		count -= cp_count;
	}
	return 0;
}

// Shell sort with the gaps 1, 4, 13, 40, ... across the blocks.
KAPI void groups_sort(struct group_info *gi)
{
	int gidsetsize = gi->ngroups;
	int stride = 1;
	// For 10 ids the stride grows 1, 4, 13 and the division brings it back to 4, so the passes use
	// 4 and 1. With 0 or 1 ids it becomes 0 and no pass runs.
	while (stride < gidsetsize)
		stride = 3 * stride + 1;
	stride /= 3;
	for (; stride; stride /= 3) {
		int max = gidsetsize - stride;
		for (int base = 0; base < max; base++) {
			int left = base;
			int right = left + stride;
			gid_t tmp = GROUP_AT(gi, right);
			// left must be signed: it drops below zero once tmp belongs at the start of its chain.
			while (left >= 0 && GROUP_AT(gi, left) > tmp) {
				GROUP_AT(gi, right) = GROUP_AT(gi, left);
				right = left;
				left -= stride;
			}
			GROUP_AT(gi, right) = tmp;
		}
	}
}

KAPI int groups_search(struct group_info *gi, gid_t grp)
{
	if (!gi)
		return 0;
	// The candidates are the half-open range [left, right), so an empty list fails the loop test
	// at once.
	unsigned int left = 0, right = gi->ngroups;
	while (left < right) {
		unsigned int mid = left + (right - left) / 2;
		gid_t g = GROUP_AT(gi, mid);
		if (grp > g)
			left = mid + 1;
		else if (grp < g)
			right = mid;
		else
			return 1;
	}
	return 0;
}

KAPI int set_current_groups(struct group_info *gi)
{
	// Sorts in place, so it must come before the list is visible to searches. The extra reference
	// belongs to the task; the caller keeps its own.
	groups_sort(gi);
	get_group_info(gi);
	task_lock(current);
	struct group_info *old = current->group_info;
	current->group_info = gi;
	task_unlock(current);
	put_group_info(old);
	return 0;
}

KAPI long sys_getgroups(int gidsetsize, gid_t *grouplist)
{
	if (gidsetsize < 0)
		return -EINVAL;
	// Only the task itself changes its list, so it stays put meanwhile.
	struct group_info *gi = current->group_info;
	// A size of 0 asks for the count alone and leaves grouplist untouched.
	int i = gi->ngroups;
	if (gidsetsize) {
		if (i > gidsetsize)
			return -EINVAL;
		if (groups_to_user(grouplist, gi))
			return -EFAULT;
	}
	return i;
}

KAPI long set_user_groups(int gidsetsize, int (*fill)(struct group_info *, const void *), const void *grouplist)
{
	if (!capable(CAP_SETGID))
		return -EPERM;
	// The cast also rejects negative sizes, as -1 becomes 4294967295.
	if ((unsigned)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	struct group_info *gi = groups_alloc(gidsetsize);
	if (!gi)
		return -ENOMEM;
	int retval = fill(gi, grouplist);
	if (!retval)
		retval = set_current_groups(gi);
	// Drops the reference from groups_alloc on both paths; after success the task's own reference
	// keeps the list.
	put_group_info(gi);
	return retval;
}

KAPI long sys_setgroups(int gidsetsize, gid_t *grouplist)
{
	return set_user_groups(
		gidsetsize, [](struct group_info *gi, const void *list) { return groups_from_user(gi, (gid_t *)list); },
		grouplist);
}

KAPI int in_group_p(gid_t grp)
{
	if (grp == current->fsgid)
		return 1;
	return groups_search(current->group_info, grp);
}

KAPI int in_egroup_p(gid_t grp)
{
	if (grp == current->egid)
		return 1;
	return groups_search(current->group_info, grp);
}
