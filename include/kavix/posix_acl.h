// POSIX access control lists: validation, the permission check, the
// equivalence with the mode bits, the rules for new files and chmod, and
// the attribute format under "system.posix_acl_access" and
// "system.posix_acl_default".
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/gfp.h>
#include <asm/atomic.h>

struct inode;

// All ones, for entries whose tag already says whom they apply to; only ACL_USER and ACL_GROUP
// entries need a real id.
#define ACL_UNDEFINED_ID ((u32)-1)

#define ACL_TYPE_ACCESS 0x8000
#define ACL_TYPE_DEFAULT 0x4000

#define ACL_USER_OBJ 0x01
#define ACL_USER 0x02
#define ACL_GROUP_OBJ 0x04
#define ACL_GROUP 0x08
#define ACL_MASK 0x10
#define ACL_OTHER 0x20

// Same bits as one rwx digit of a file mode: 6 is ACL_READ | ACL_WRITE.
#define ACL_READ 0x04
#define ACL_WRITE 0x02
#define ACL_EXECUTE 0x01

#define POSIX_ACL_XATTR_ACCESS "system.posix_acl_access"
#define POSIX_ACL_XATTR_DEFAULT "system.posix_acl_default"
#define POSIX_ACL_XATTR_VERSION 0x0002

struct posix_acl_entry {
	s16 e_tag;
	u16 e_perm;
	u32 e_id;
};
static_assert(sizeof(struct posix_acl_entry) == 8);

// The entries follow the 8-byte header in the same allocation, so four entries take 8 + 4 * 8 = 40
// bytes.
struct posix_acl {
	atomic_t a_refcount;
	unsigned int a_count;
	struct posix_acl_entry a_entries[];
};
static_assert(sizeof(struct posix_acl) == 8);

// The attribute value: a version word, then the entries.
struct posix_acl_xattr_entry {
	u16 e_tag;
	u16 e_perm;
	u32 e_id;
};
// No entry count is stored; it follows from the value's size: 28 bytes less the 4 of the version
// leaves 24, three entries.
struct posix_acl_xattr_header {
	u32 a_version;
	struct posix_acl_xattr_entry a_entries[];
};

// Shares the ACL instead of copying it: the caller must already hold a reference, and each one
// taken here needs its own posix_acl_release. Null passes straight through.
static inline struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
	if (acl)
		atomic_inc(&acl->a_refcount);
	return acl;
}
KAPI void posix_acl_release(struct posix_acl *acl);

KAPI struct posix_acl *posix_acl_alloc(int count, gfp_t flags);
KAPI struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags);
KAPI int posix_acl_valid(const struct posix_acl *acl);
KAPI int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
KAPI struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);
KAPI int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want);
// This and the chmod variant edit the entries in place, so give them a private posix_acl_clone,
// not an ACL that others share.
KAPI int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p);
KAPI int posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode);
KAPI struct posix_acl *posix_acl_from_xattr(const void *value, size_t size);
KAPI int posix_acl_to_xattr(const struct posix_acl *acl, void *buffer, size_t size);
