// Extended attributes and POSIX ACLs in the kernel: the handler dispatch
// of a super block's prefix table (through the system calls, on a ramfs
// file given the generic attribute operations and a recording handler),
// and the ACL library: validation of entry orders, the mode equivalence,
// the permission check with its mask, the rules for new files and chmod,
// and the attribute value format both ways.
#include <kavix/selftest.h>
#include <kavix/syscalls.h>
#include <kavix/xattr.h>
#include <kavix/posix_acl.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/namei.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>

namespace {

// ---- dispatch ------------------------------------------------------------------------------

struct call {
	char op;
	char name[16];
	size_t size;
	int flags;
	bool value_null;
} last;
int calls;

int rec_get(struct inode *, const char *name, void *buffer, size_t size)
{
	calls++;
	last = {'g', {}, size, 0, buffer == nullptr};
	strlcpy(last.name, name, sizeof(last.name));
	if (buffer && size >= 3)
		memcpy(buffer, "val", 3);
	return 3;
}

int rec_set(struct inode *, const char *name, const void *value, size_t size, int flags)
{
	calls++;
	last = {'s', {}, size, flags, value == nullptr};
	strlcpy(last.name, name, sizeof(last.name));
	return 0;
}

size_t rec_list_user(struct inode *, char *list, size_t size, const char *, size_t)
{
	if (list && size >= 7)
		memcpy(list, "user.a", 7);
	return 7;
}

size_t rec_list_trusted(struct inode *, char *list, size_t size, const char *, size_t)
{
	if (list && size >= 10)
		memcpy(list, "trusted.b", 10);
	return 10;
}

struct xattr_handler user_handler = {"user.", rec_list_user, rec_get, rec_set};
struct xattr_handler trusted_handler = {"trusted.", rec_list_trusted, rec_get, rec_set};
struct xattr_handler *handlers[] = {&user_handler, &trusted_handler, nullptr};

void dispatch(struct selftest_ctx *__kt)
{
	long fd = sys_open("/xattr-file", O_CREAT | O_RDWR, 0600);
	KT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	struct file *f = fget((unsigned)fd);
	struct inode *inode = f->f_path.dentry->d_inode;
	struct super_block *sb = inode->i_sb;
	const struct inode_operations *saved_ops = inode->i_op;
	struct xattr_handler **saved_handlers = sb->s_xattr;
	struct inode_operations ops = *saved_ops;
	ops.getxattr = generic_getxattr;
	ops.setxattr = generic_setxattr;
	ops.listxattr = generic_listxattr;
	ops.removexattr = generic_removexattr;
	inode->i_op = &ops;
	sb->s_xattr = handlers;

	KT_EXPECT_EQ(sys_setxattr("/xattr-file", "user.colour", "red", 3, XATTR_CREATE), 0);
	KT_EXPECT(last.op == 's' && !strcmp(last.name, "colour") && last.size == 3 && last.flags == XATTR_CREATE);
	// An empty value is passed as one, not as a removal.
	KT_EXPECT_EQ(sys_fsetxattr((int)fd, "trusted.x", nullptr, 0, 0), 0);
	KT_EXPECT(last.op == 's' && !strcmp(last.name, "x") && !last.value_null);
	KT_EXPECT_EQ(sys_removexattr("/xattr-file", "user.colour"), 0);
	KT_EXPECT(last.op == 's' && last.value_null && last.flags == XATTR_REPLACE);
	char buf[32];
	KT_EXPECT_EQ(sys_getxattr("/xattr-file", "user.colour", buf, sizeof(buf)), 3);
	KT_EXPECT(!memcmp(buf, "val", 3));
	// Size 0 asks for the length only.
	KT_EXPECT_EQ(sys_getxattr("/xattr-file", "user.colour", nullptr, 0), 3);
	KT_EXPECT(last.value_null);
	// No handler for the prefix, or a partial prefix.
	calls = 0;
	KT_EXPECT_EQ(sys_setxattr("/xattr-file", "other.name", "v", 1, 0), -EOPNOTSUPP);
	KT_EXPECT_EQ(sys_getxattr("/xattr-file", "user", buf, sizeof(buf)), -EOPNOTSUPP);
	KT_EXPECT_EQ(calls, 0);
	// The list: every handler's names, or their total length.
	KT_EXPECT_EQ(sys_listxattr("/xattr-file", nullptr, 0), 17);
	KT_EXPECT_EQ(sys_flistxattr((int)fd, buf, sizeof(buf)), 17);
	KT_EXPECT(!memcmp(buf, "user.a\0trusted.b", 17));
	KT_EXPECT_EQ(sys_listxattr("/xattr-file", buf, 12), -ERANGE);
	// Flags outside the two are refused before any handler runs.
	KT_EXPECT_EQ(sys_setxattr("/xattr-file", "user.a", "v", 1, 4), -EINVAL);
	KT_EXPECT_EQ(calls, 0);

	sb->s_xattr = saved_handlers;
	inode->i_op = saved_ops;
	fput(f);
	sys_close((unsigned)fd);
	KT_EXPECT_EQ(sys_unlink("/xattr-file"), 0);
}

// ---- ACLs ----------------------------------------------------------------------------------

// An ACL of up to 8 entries; the list ends at the first zero tag.
struct entries {
	struct posix_acl_entry e[8];
};

struct posix_acl *make_acl(const entries &list)
{
	int n = 0;
	while (n < 8 && list.e[n].e_tag)
		n++;
	struct posix_acl *acl = posix_acl_alloc(n, GFP_KERNEL);
	for (int i = 0; i < n; i++)
		acl->a_entries[i] = list.e[i];
	return acl;
}

constexpr u32 U = ACL_UNDEFINED_ID;

void acl_validity(struct selftest_ctx *__kt)
{
	static const struct {
		entries list;
		int valid;
	} cases[] = {
		{{{{ACL_USER_OBJ, 6, U}, {ACL_GROUP_OBJ, 4, U}, {ACL_OTHER, 4, U}}}, 0},
		{{{{ACL_USER_OBJ, 7, U}, {ACL_USER, 5, 10}, {ACL_USER, 5, 20}, {ACL_GROUP_OBJ, 5, U}, {ACL_GROUP, 1, 3},
		  {ACL_MASK, 7, U}, {ACL_OTHER, 0, U}}},
		 0},
		// Named entries without a mask.
		{{{{ACL_USER_OBJ, 7, U}, {ACL_USER, 5, 10}, {ACL_GROUP_OBJ, 5, U}, {ACL_OTHER, 0, U}}}, -EINVAL},
		// Ids not strictly increasing.
		{{{{ACL_USER_OBJ, 7, U}, {ACL_USER, 5, 20}, {ACL_USER, 5, 20}, {ACL_GROUP_OBJ, 5, U}, {ACL_MASK, 7, U},
		  {ACL_OTHER, 0, U}}},
		 -EINVAL},
		// Out of order, a bad bit, other not last, an unknown tag, empty.
		{{{{ACL_GROUP_OBJ, 5, U}, {ACL_USER_OBJ, 7, U}, {ACL_OTHER, 0, U}}}, -EINVAL},
		{{{{ACL_USER_OBJ, 8, U}, {ACL_GROUP_OBJ, 4, U}, {ACL_OTHER, 4, U}}}, -EINVAL},
		{{{{ACL_USER_OBJ, 6, U}, {ACL_GROUP_OBJ, 4, U}, {ACL_OTHER, 4, U}, {ACL_MASK, 4, U}}}, -EINVAL},
		{{{{ACL_USER_OBJ, 6, U}, {0x40, 4, U}, {ACL_OTHER, 4, U}}}, -EINVAL},
		{{}, -EINVAL},
	};
	for (const auto &c : cases) {
		struct posix_acl *acl = make_acl(c.list);
		KT_EXPECT_EQ(posix_acl_valid(acl), c.valid);
		posix_acl_release(acl);
	}
}

void acl_modes(struct selftest_ctx *__kt)
{
	struct posix_acl *acl = posix_acl_from_mode(0754, GFP_KERNEL);
	KT_EXPECT_EQ(posix_acl_valid(acl), 0);
	umode_t mode = S_IFREG | 0;
	KT_EXPECT_EQ(posix_acl_equiv_mode(acl, &mode), 0);
	KT_EXPECT_EQ(mode, S_IFREG | 0754);
	// chmod rewrites the three classes.
	KT_EXPECT_EQ(posix_acl_chmod_masq(acl, 0640), 0);
	mode = 0;
	KT_EXPECT_EQ(posix_acl_equiv_mode(acl, &mode), 0);
	KT_EXPECT_EQ(mode, 0640);
	posix_acl_release(acl);

	// A mask stands for the group class and makes the list richer than
	// the mode.
	acl = make_acl({{{ACL_USER_OBJ, 7, U}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 7, U}, {ACL_MASK, 5, U},
			{ACL_OTHER, 1, U}}});
	mode = 0;
	KT_EXPECT_EQ(posix_acl_equiv_mode(acl, &mode), 1);
	KT_EXPECT_EQ(mode, 0751);
	// A new file's mode 0666 under this default list.
	mode = S_IFREG | 0666;
	KT_EXPECT_EQ(posix_acl_create_masq(acl, &mode), 1);
	KT_EXPECT_EQ(mode, S_IFREG | 0640);
	KT_EXPECT_EQ(acl->a_entries[0].e_perm, 6);
	KT_EXPECT_EQ(acl->a_entries[3].e_perm, 4); // the mask, not the group entry
	KT_EXPECT_EQ(acl->a_entries[2].e_perm, 7);
	KT_EXPECT_EQ(acl->a_entries[4].e_perm, 0);
	posix_acl_release(acl);
}

void acl_permission(struct selftest_ctx *__kt)
{
	static struct inode inode;
	inode.i_uid = 500;
	inode.i_gid = 600;
	uid_t saved_uid = current->fsuid;
	gid_t saved_gid = current->fsgid;
	struct posix_acl *acl = make_acl({{{ACL_USER_OBJ, 6, U}, {ACL_USER, 7, 1000}, {ACL_GROUP_OBJ, 4, U},
					  {ACL_GROUP, 6, 700}, {ACL_MASK, 5, U}, {ACL_OTHER, 1, U}}});
	static const struct {
		uid_t uid;
		gid_t gid;
		int want;
		int result;
	} cases[] = {
		{500, 1, MAY_READ | MAY_WRITE, 0},      // the owner: never masked
		{500, 1, MAY_EXEC, -EACCES},
		{1000, 1, MAY_READ | MAY_EXEC, 0},      // named user, within the mask
		{1000, 1, MAY_WRITE, -EACCES},          // granted by the entry, not by the mask
		{1, 600, MAY_READ, 0},                  // the owning group
		{1, 700, MAY_WRITE, -EACCES},           // named group: write masked away
		{1, 600, MAY_EXEC, -EACCES},            // a group matched: other does not apply
		{1, 1, MAY_EXEC, 0},                    // other
		{1, 1, MAY_READ, -EACCES},
	};
	for (const auto &c : cases) {
		current->fsuid = c.uid;
		current->fsgid = c.gid;
		KT_EXPECT_EQ(posix_acl_permission(&inode, acl, c.want), c.result);
	}
	current->fsuid = saved_uid;
	current->fsgid = saved_gid;
	posix_acl_release(acl);
}

void acl_xattr_format(struct selftest_ctx *__kt)
{
	struct posix_acl *acl = make_acl({{{ACL_USER_OBJ, 7, U}, {ACL_USER, 5, 42}, {ACL_GROUP_OBJ, 5, U},
					  {ACL_MASK, 5, U}, {ACL_OTHER, 0, U}}});
	KT_EXPECT_EQ(posix_acl_to_xattr(acl, nullptr, 0), 44);
	char buf[64];
	KT_EXPECT_EQ(posix_acl_to_xattr(acl, buf, 40), -ERANGE);
	KT_EXPECT_EQ(posix_acl_to_xattr(acl, buf, sizeof(buf)), 44);
	KT_EXPECT_EQ(*(u32 *)buf, 2u);
	KT_EXPECT_EQ(*(u16 *)(buf + 12), ACL_USER);
	KT_EXPECT_EQ(*(u32 *)(buf + 16), 42u);
	struct posix_acl *back = posix_acl_from_xattr(buf, 44);
	KT_EXPECT(!IS_ERR(back) && back && back->a_count == 5);
	if (!IS_ERR(back) && back) {
		KT_EXPECT(!memcmp(back->a_entries, acl->a_entries, 5 * sizeof(struct posix_acl_entry)));
		posix_acl_release(back);
	}
	KT_EXPECT_EQ(PTR_ERR(posix_acl_from_xattr(buf, 43)), -EINVAL);
	KT_EXPECT(posix_acl_from_xattr(buf, 4) == nullptr); // a header alone: no list
	*(u32 *)buf = 1;
	KT_EXPECT_EQ(PTR_ERR(posix_acl_from_xattr(buf, 44)), -EOPNOTSUPP);
	posix_acl_release(acl);
}

} // namespace

KSELFTEST_THREADS(xattr)
{
	dispatch(__kt);
	acl_validity(__kt);
	acl_modes(__kt);
	acl_permission(__kt);
	acl_xattr_format(__kt);
}
