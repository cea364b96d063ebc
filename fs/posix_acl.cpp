// POSIX access control lists: reference-counted entry arrays, their
// validation (entries in tag order, named entries by increasing id, a mask
// whenever named entries exist), the permission check, the correspondence
// with the mode's permission bits, and the attribute value format.
#include <kavix/posix_acl.h>
#include <kavix/fs.h>
#include <kavix/sched.h>
#include <kavix/cred.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>

// Builds, checks and applies access lists held as one allocation: a header with a reference count
// and a_count entries behind it. Lists come from a mode, from an attribute value or from a clone,
// each starting with one reference that posix_acl_release gives back. posix_acl_valid enforces the
// entry order, and the other functions lean on it: the permission check and the mode conversion
// expect a mask after the entries it limits. posix_acl_from_xattr does not check that order, so
// posix_acl_valid has to run before a list from there is used.
KAPI void posix_acl_release(struct posix_acl *acl)
{
	if (acl && atomic_dec_and_test(&acl->a_refcount))
		kfree(acl);
}

// Only the count and the reference are set; the caller must fill in the entries. Failure gives
// null here, while posix_acl_from_mode and posix_acl_from_xattr turn it into an error pointer.
KAPI struct posix_acl *posix_acl_alloc(int count, gfp_t flags)
{
	size_t size = sizeof(struct posix_acl) + (size_t)count * sizeof(struct posix_acl_entry);
	struct posix_acl *acl = (struct posix_acl *)kmalloc(size, flags);
	if (acl) {
		atomic_set(&acl->a_refcount, 1);
		acl->a_count = (unsigned)count;
	}
	return acl;
}

KAPI struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags)
{
	if (!acl)
		return nullptr;
	size_t size = sizeof(struct posix_acl) + acl->a_count * sizeof(struct posix_acl_entry);
	struct posix_acl *clone = (struct posix_acl *)kmalloc(size, flags);
	if (clone) {
		memcpy(clone, acl, size);
		// The memcpy brought along the source's reference count, but the clone has just one
		// holder.
		atomic_set(&clone->a_refcount, 1);
	}
	return clone;
}

// The state names what may come next, and id is the lowest id still allowed. After a named user
// 100, id is 101, so a second 100 or a lower id fails. A list that is empty or has no ACL_OTHER
// entry runs out of the loop and is refused.
KAPI int posix_acl_valid(const struct posix_acl *acl)
{
	enum { ACL_USER_OBJ_STATE, ACL_USER_STATE, ACL_GROUP_STATE, ACL_OTHER_STATE } state = ACL_USER_OBJ_STATE;
	u32 id = 0;
	bool needs_mask = false;
	for (unsigned i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];
		if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
			return -EINVAL;
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			if (state != ACL_USER_OBJ_STATE)
				return -EINVAL;
			state = ACL_USER_STATE;
			break;
		case ACL_USER:
			if (state != ACL_USER_STATE || pa->e_id == ACL_UNDEFINED_ID || pa->e_id < id)
				return -EINVAL;
			id = pa->e_id + 1;
			needs_mask = true;
			break;
		case ACL_GROUP_OBJ:
			if (state != ACL_USER_STATE)
				return -EINVAL;
			state = ACL_GROUP_STATE;
			// Group ids are counted apart from user ids, so the order starts afresh.
			id = 0;
			break;
		case ACL_GROUP:
			if (state != ACL_GROUP_STATE || pa->e_id == ACL_UNDEFINED_ID || pa->e_id < id)
				return -EINVAL;
			id = pa->e_id + 1;
			needs_mask = true;
			break;
		case ACL_MASK:
			if (state != ACL_GROUP_STATE)
				return -EINVAL;
			state = ACL_OTHER_STATE;
			break;
		case ACL_OTHER:
			// A mask may be left out only if no named entry was seen: owner, user 100, group,
			// other is refused. A mask without named entries is accepted.
			if (state == ACL_OTHER_STATE || (state == ACL_GROUP_STATE && !needs_mask)) {
				// The other entry ends the list.
				if (i + 1 != acl->a_count)
					return -EINVAL;
				return 0;
			}
			return -EINVAL;
		default:
			return -EINVAL;
		}
	}
	return -EINVAL;
}

// Returns 0 if the mode bits say all that the list says, 1 if a mask or named entry goes beyond
// them, and -EINVAL for an unknown tag. mode_p may be null when just the answer is wanted.
KAPI int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
	umode_t mode = 0;
	int not_equiv = 0;
	for (unsigned i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			mode |= (umode_t)((pa->e_perm & 7) << 6);
			break;
		case ACL_GROUP_OBJ:
			mode |= (umode_t)((pa->e_perm & 7) << 3);
			break;
		case ACL_OTHER:
			mode |= (umode_t)(pa->e_perm & 7);
			break;
		case ACL_MASK:
			// The mask replaces the group bits instead of adding to them: group rwx with mask r--
			// gives 040. This needs the mask to come after ACL_GROUP_OBJ, whose bits would
			// otherwise be or-ed back in.
			mode = (umode_t)((mode & ~070) | ((pa->e_perm & 7) << 3));
			not_equiv = 1;
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		default:
			return -EINVAL;
		}
	}
	if (mode_p)
		*mode_p = (umode_t)((*mode_p & ~S_IRWXUGO) | mode);
	return not_equiv;
}

KAPI struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags)
{
	struct posix_acl *acl = posix_acl_alloc(3, flags);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	// Mode 0640 gives entries of 6, 4 and 0, in the order posix_acl_valid asks for.
	acl->a_entries[0] = {ACL_USER_OBJ, (u16)((mode & S_IRWXU) >> 6), ACL_UNDEFINED_ID};
	acl->a_entries[1] = {ACL_GROUP_OBJ, (u16)((mode & S_IRWXG) >> 3), ACL_UNDEFINED_ID};
	acl->a_entries[2] = {ACL_OTHER, (u16)(mode & S_IRWXO), ACL_UNDEFINED_ID};
	return acl;
}

// The first class that fits the caller decides: owner, named user, groups, then other. An owner
// refused by the owner entry gets no second chance from a later one. -EIO means a malformed list,
// not a refusal.
KAPI int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want)
{
	const struct posix_acl_entry *pa, *end = acl->a_entries + acl->a_count, *found = nullptr;
	bool found_group = false;
	for (pa = acl->a_entries; pa < end; pa++) {
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			// The owner's own entry is never masked.
			if (inode->i_uid == current->fsuid)
				return (pa->e_perm & want) == want ? 0 : -EACCES;
			break;
		case ACL_USER:
			if (pa->e_id == current->fsuid) {
				found = pa;
				goto mask;
			}
			break;
		case ACL_GROUP_OBJ:
			if (in_group_p(inode->i_gid)) {
				found_group = true;
				// One group entry must grant all of want; read from one group and write from
				// another do not add up. A group that falls short is remembered, and the search
				// goes on.
				if ((pa->e_perm & want) == want) {
					found = pa;
					goto mask;
				}
			}
			break;
		case ACL_GROUP:
			if (in_group_p(pa->e_id)) {
				found_group = true;
				if ((pa->e_perm & want) == want) {
					found = pa;
					goto mask;
				}
			}
			break;
		case ACL_MASK:
			break;
		case ACL_OTHER:
			// Someone in a listed group does not fall through to the rights of others, even if
			// those are wider.
			if (found_group)
				return -EACCES;
			return (pa->e_perm & want) == want ? 0 : -EACCES;
		default:
			return -EIO;
		}
	}
	return -EIO;

mask:
	for (const struct posix_acl_entry *mpa = found + 1; mpa < end; mpa++) {
		// An entry of 6 under a mask of 4, asked for 2, gives 6 & 4 & 2 = 0 and is refused.
		if (mpa->e_tag == ACL_MASK)
			return (found->e_perm & mpa->e_perm & want) == want ? 0 : -EACCES;
	}
	return (found->e_perm & want) == want ? 0 : -EACCES;
}

// Narrows a new object's list and its requested mode against each other, so that both end up with
// the rights common to the two. On -EIO some entries may already be narrowed, though *mode_p is
// unchanged.
KAPI int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p)
{
	umode_t mode = *mode_p;
	int not_equiv = 0;
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	for (unsigned i = 0; i < acl->a_count; i++) {
		struct posix_acl_entry *pa = &acl->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			// The ~7 leaves the bits above the three permission bits alone. With mode 0666 and an
			// owner entry of 7, the entry becomes 6; an entry of 4 would cut the mode to 0466.
			pa->e_perm &= (u16)((mode >> 6) | ~7);
			mode &= (umode_t)((pa->e_perm << 6) | ~S_IRWXU);
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm &= (u16)(mode | ~7);
			mode &= (umode_t)(pa->e_perm | ~S_IRWXO);
			break;
		case ACL_MASK:
			mask_obj = pa;
			not_equiv = 1;
			break;
		default:
			return -EIO;
		}
	}
	// With a mask, the mode's group bits stand for the mask and the group entry keeps its value.
	// The choice waits for the end of the loop because the mask comes after the group entry.
	struct posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
	if (!g)
		return -EIO;
	g->e_perm &= (u16)((mode >> 3) | ~7);
	mode &= (umode_t)((g->e_perm << 3) | ~S_IRWXG);
	*mode_p = (umode_t)((*mode_p & ~S_IRWXUGO) | mode);
	return not_equiv;
}

// Sets the entries from the mode instead of narrowing them, so rights can grow too. With a mask,
// chmod 0750 sets owner 7, mask 5 and other 0, and leaves the group and named entries as they are.
KAPI int posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode)
{
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	for (unsigned i = 0; i < acl->a_count; i++) {
		struct posix_acl_entry *pa = &acl->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			pa->e_perm = (u16)((mode & S_IRWXU) >> 6);
			break;
		case ACL_USER:
		case ACL_GROUP:
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_MASK:
			mask_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm = (u16)(mode & S_IRWXO);
			break;
		default:
			return -EIO;
		}
	}
	struct posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
	if (!g)
		return -EIO;
	g->e_perm = (u16)((mode & S_IRWXG) >> 3);
	return 0;
}

// Returns null for no value or a header without entries, an error pointer for a bad value, else a
// list with one reference for the caller. The size is checked before the header is read, and a
// trailing part of an entry is refused.
KAPI struct posix_acl *posix_acl_from_xattr(const void *value, size_t size)
{
	const struct posix_acl_xattr_header *header = (const struct posix_acl_xattr_header *)value;
	if (!value)
		return nullptr;
	if (size < sizeof(*header))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (header->a_version != POSIX_ACL_XATTR_VERSION)
		return (struct posix_acl *)ERR_PTR(-EOPNOTSUPP);
	size -= sizeof(*header);
	if (size % sizeof(struct posix_acl_xattr_entry))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	int count = (int)(size / sizeof(struct posix_acl_xattr_entry));
	if (!count)
		return nullptr;
	struct posix_acl *acl = posix_acl_alloc(count, GFP_KERNEL);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	for (int i = 0; i < count; i++) {
		const struct posix_acl_xattr_entry *e = &header->a_entries[i];
		struct posix_acl_entry *pa = &acl->a_entries[i];
		pa->e_tag = (s16)e->e_tag;
		pa->e_perm = e->e_perm;
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
		case ACL_GROUP_OBJ:
		case ACL_MASK:
		case ACL_OTHER:
			// The stored id means nothing for these tags and is replaced, so that it cannot leak
			// into the list.
			pa->e_id = ACL_UNDEFINED_ID;
			break;
		case ACL_USER:
		case ACL_GROUP:
			pa->e_id = e->e_id;
			if (pa->e_id == ACL_UNDEFINED_ID)
				goto fail;
			break;
		default:
			goto fail;
		}
	}
	return acl;
fail:
	posix_acl_release(acl);
	return (struct posix_acl *)ERR_PTR(-EINVAL);
}

// Called without a buffer, it returns the size needed; a buffer that is too small gets -ERANGE and
// is not written to.
KAPI int posix_acl_to_xattr(const struct posix_acl *acl, void *buffer, size_t size)
{
	size_t real_size = sizeof(struct posix_acl_xattr_header) + acl->a_count * sizeof(struct posix_acl_xattr_entry);
	if (!buffer)
		return (int)real_size;
	if (real_size > size)
		return -ERANGE;
	struct posix_acl_xattr_header *header = (struct posix_acl_xattr_header *)buffer;
	header->a_version = POSIX_ACL_XATTR_VERSION;
	for (unsigned i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];
		header->a_entries[i] = {(u16)pa->e_tag, pa->e_perm, pa->e_id};
	}
	return (int)real_size;
}
