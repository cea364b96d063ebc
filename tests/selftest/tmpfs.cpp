// tmpfs seen from inside: the shared-memory accounting of a file's
// beancounter (shmpages for the indices a file has set up, tmpfs_respages
// and physpages for its pages in memory), holes read without a charge, the
// lookup's limits, and everything given back when an unlinked file goes;
// then the umask and POSIX ACLs through the attribute operations (access
// decisions, mode equivalence, inheritance, chmod, refused names).
#include <kavix/selftest.h>
#include <kavix/shmem_fs.h>
#include <kavix/beancounter.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/dcache.h>
#include <kavix/err.h>
#include <kavix/namei.h>
#include <kavix/fs_struct.h>
#include <kavix/attr.h>
#include <kavix/posix_acl.h>
#include <kavix/syscalls.h>
#include <kavix/capability.h>
#include <kavix/string.h>

namespace {

// An attribute value: the version word, then (tag, perm, id) entries.
struct acl_value {
	u32 version = POSIX_ACL_XATTR_VERSION;
	struct {
		u16 tag, perm;
		u32 id;
	} e[6];
};

size_t acl_size(int n) { return 4 + 8 * (size_t)n; }

struct dentry *lookup(const char *path, struct nameidata *nd)
{
	return path_lookup(path, 0, nd) ? nullptr : nd->dentry;
}

// May the caller with this file-system uid and gid (and no capabilities)
// do mask?
int access_as(struct inode *inode, uid_t uid, int mask)
{
	uid_t fsuid = current->fsuid;
	gid_t fsgid = current->fsgid;
	kernel_cap_t caps = current->cap_effective;
	current->fsuid = uid;
	current->fsgid = uid;
	current->cap_effective = CAP_EMPTY_SET;
	int ret = permission(inode, mask, nullptr);
	current->fsuid = fsuid;
	current->fsgid = fsgid;
	current->cap_effective = caps;
	return ret;
}

void check_acls(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(sys_mkdir("/ktacl", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"none", (char *)"/ktacl", (char *)"tmpfs", 0, (void *)"size=64k"), 0);
	int umask = current->fs->umask;
	current->fs->umask = 022;
	long fd = sys_open("/ktacl/f", O_CREAT | O_WRONLY, 0666);
	KT_EXPECT(fd >= 0);
	sys_close(fd);
	struct nameidata nd;
	struct dentry *d = lookup("/ktacl/f", &nd);
	KT_EXPECT(d != nullptr);
	if (!d)
		goto out;
	{
		struct inode *inode = d->d_inode;
		const struct inode_operations *op = inode->i_op;
		KT_EXPECT_EQ(inode->i_mode & 07777, 0644u); // the umask applies without a default ACL

		// Owner rw, user 1000 r, group r, mask r, others nothing.
		acl_value v;
		v.e[0] = {ACL_USER_OBJ, 6, ACL_UNDEFINED_ID};
		v.e[1] = {ACL_USER, 4, 1000};
		v.e[2] = {ACL_GROUP_OBJ, 4, ACL_UNDEFINED_ID};
		v.e[3] = {ACL_MASK, 4, ACL_UNDEFINED_ID};
		v.e[4] = {ACL_OTHER, 0, ACL_UNDEFINED_ID};
		KT_EXPECT_EQ(op->setxattr(d, POSIX_ACL_XATTR_ACCESS, &v, acl_size(5), 0), 0);
		KT_EXPECT_EQ(inode->i_mode & 0777, 0640u);
		acl_value got;
		KT_EXPECT_EQ(op->getxattr(d, POSIX_ACL_XATTR_ACCESS, &got, sizeof(got)), (ssize_t)acl_size(5));
		KT_EXPECT(!memcmp(&got, &v, acl_size(5)));
		char list[64];
		KT_EXPECT_EQ(op->listxattr(d, list, sizeof(list)), (ssize_t)sizeof(POSIX_ACL_XATTR_ACCESS));
		KT_EXPECT(!strcmp(list, POSIX_ACL_XATTR_ACCESS));
		KT_EXPECT_EQ(access_as(inode, 1000, MAY_READ), 0);
		KT_EXPECT_EQ(access_as(inode, 1000, MAY_WRITE), -EACCES);
		KT_EXPECT_EQ(access_as(inode, 1001, MAY_READ), -EACCES);

		// chmod narrows the mask: user 1000 loses its read.
		struct iattr ia = {};
		ia.ia_valid = ATTR_MODE;
		ia.ia_mode = S_IFREG | 0600;
		KT_EXPECT_EQ(op->setattr(d, &ia), 0);
		KT_EXPECT_EQ(access_as(inode, 1000, MAY_READ), -EACCES);

		// An ACL the mode says in full is not kept.
		v.e[0] = {ACL_USER_OBJ, 7, ACL_UNDEFINED_ID};
		v.e[1] = {ACL_GROUP_OBJ, 5, ACL_UNDEFINED_ID};
		v.e[2] = {ACL_OTHER, 0, ACL_UNDEFINED_ID};
		KT_EXPECT_EQ(op->setxattr(d, POSIX_ACL_XATTR_ACCESS, &v, acl_size(3), 0), 0);
		KT_EXPECT_EQ(inode->i_mode & 0777, 0750u);
		KT_EXPECT_EQ(op->getxattr(d, POSIX_ACL_XATTR_ACCESS, &got, sizeof(got)), -ENODATA);

		// Refusals: default ACLs on files, bad forms, other names.
		KT_EXPECT_EQ(op->setxattr(d, POSIX_ACL_XATTR_DEFAULT, &v, acl_size(3), 0), -EINVAL);
		KT_EXPECT_EQ(op->setxattr(d, POSIX_ACL_XATTR_ACCESS, &v, acl_size(3) - 2, 0), -EINVAL);
		KT_EXPECT_EQ(op->getxattr(d, "system.posix_acl_accessX", &got, sizeof(got)), -EINVAL);
		KT_EXPECT_EQ(op->getxattr(d, "security.selinux", &got, sizeof(got)), -EOPNOTSUPP);
		KT_EXPECT_EQ(op->getxattr(d, "security.", &got, sizeof(got)), -EINVAL);
		KT_EXPECT_EQ(op->getxattr(d, "user.x", &got, sizeof(got)), -EOPNOTSUPP);
		uid_t fsuid = current->fsuid;
		kernel_cap_t caps = current->cap_effective;
		current->fsuid = 1000;
		current->cap_effective = CAP_EMPTY_SET;
		KT_EXPECT_EQ(op->setxattr(d, POSIX_ACL_XATTR_ACCESS, &v, acl_size(3), 0), -EPERM); // not the owner
		current->fsuid = fsuid;
		current->cap_effective = caps;
		path_release(&nd);
	}

	// A directory's default ACL passes to what is made in it, whatever the umask.
	KT_EXPECT_EQ(sys_mkdir("/ktacl/d", 0755), 0);
	d = lookup("/ktacl/d", &nd);
	KT_EXPECT(d != nullptr);
	if (d) {
		acl_value v;
		v.e[0] = {ACL_USER_OBJ, 7, ACL_UNDEFINED_ID};
		v.e[1] = {ACL_USER, 6, 1000};
		v.e[2] = {ACL_GROUP_OBJ, 5, ACL_UNDEFINED_ID};
		v.e[3] = {ACL_MASK, 7, ACL_UNDEFINED_ID};
		v.e[4] = {ACL_OTHER, 5, ACL_UNDEFINED_ID};
		KT_EXPECT_EQ(d->d_inode->i_op->setxattr(d, POSIX_ACL_XATTR_DEFAULT, &v, acl_size(5), 0), 0);
		path_release(&nd);
		current->fs->umask = 077;
		fd = sys_open("/ktacl/d/g", O_CREAT | O_WRONLY, 0666);
		KT_EXPECT(fd >= 0);
		sys_close(fd);
		struct dentry *g = lookup("/ktacl/d/g", &nd);
		KT_EXPECT(g != nullptr);
		if (g) {
			// Mode: owner and others from the ACL, group bits the mask's (rw).
			KT_EXPECT_EQ(g->d_inode->i_mode & 0777, 0664u);
			KT_EXPECT_EQ(access_as(g->d_inode, 1000, MAY_WRITE), 0);
			path_release(&nd);
		}
		KT_EXPECT_EQ(sys_unlink("/ktacl/d/g"), 0);
		KT_EXPECT_EQ(sys_rmdir("/ktacl/d"), 0);
	}
	KT_EXPECT_EQ(sys_unlink("/ktacl/f"), 0);
out:
	current->fs->umask = umask;
	KT_EXPECT_EQ(sys_umount((char *)"/ktacl", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/ktacl"), 0);
}

} // namespace

KSELFTEST_THREADS(tmpfs)
{
	struct user_beancounter *ub = get_exec_ub();
	struct user_beancounter *top = top_beancounter(ub);
	const unsigned long shm0 = top->parms[UB_SHMPAGES].held, res0 = ub->tmpfs_respages,
			    phys0 = ub->parms[UB_PHYSPAGES].held;

	struct file *f = shmem_file_setup("kt", 10 * PAGE_SIZE, 0);
	KT_EXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;
	struct dentry *dentry = f->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	KT_EXPECT(SHMEM_I(inode)->shmi_ub == ub);
	KT_EXPECT(is_shmem_mapping(inode->i_mapping));
	// The whole size is charged at creation.
	KT_EXPECT_EQ(top->parms[UB_SHMPAGES].held, shm0 + 10);

	static const unsigned long present[] = {0, 3, 9};
	for (unsigned long idx : present) {
		struct page *page = nullptr;
		KT_EXPECT_EQ(shmem_getpage(inode, idx, &page, SGP_CACHE, nullptr), 0);
		KT_EXPECT(page != nullptr && PageUptodate(page) && !PageLocked(page));
		if (page)
			put_page(page);
	}
	KT_EXPECT_EQ(ub->tmpfs_respages, res0 + 3);
	KT_EXPECT_EQ(ub->parms[UB_PHYSPAGES].held, phys0 + 3);
	KT_EXPECT_EQ(inode->i_mapping->nrpages, 3UL);

	struct page *page = nullptr;
	KT_EXPECT_EQ(shmem_getpage(inode, 10, &page, SGP_CACHE, nullptr), -EINVAL); // beyond the size
	KT_EXPECT_EQ(shmem_getpage(inode, SHMEM_MAX_INDEX, &page, SGP_WRITE, nullptr), -EFBIG);
	KT_EXPECT_EQ(shmem_getpage(inode, 5, &page, SGP_QUICK, nullptr), 0); // not in the cache
	KT_EXPECT(page == nullptr);

	// Shrinking gives back the pages and the charge of the indices cut.
	KT_EXPECT_EQ(do_truncate(dentry, 2 * PAGE_SIZE, 0, f), 0);
	KT_EXPECT_EQ(top->parms[UB_SHMPAGES].held, shm0 + 2);
	KT_EXPECT_EQ(ub->tmpfs_respages, res0 + 1);
	KT_EXPECT_EQ(inode->i_mapping->nrpages, 1UL);

	// Growing sets nothing up, and reading holes that have no index pages
	// charges nothing, however often they are read.
	KT_EXPECT_EQ(do_truncate(dentry, 40 * PAGE_SIZE, 0, f), 0);
	for (int i = 0; i < 3; i++) {
		page = nullptr;
		KT_EXPECT_EQ(shmem_getpage(inode, 30, &page, SGP_READ, nullptr), 0);
		KT_EXPECT(page == nullptr);
	}
	KT_EXPECT_EQ(top->parms[UB_SHMPAGES].held, shm0 + 2);
	KT_EXPECT_EQ(inode->i_mapping->nrpages, 1UL);
	KT_EXPECT(SHMEM_I(inode)->i_indirect == nullptr);
	// Writing there sets the index up and charges up to that index.
	page = nullptr;
	KT_EXPECT_EQ(shmem_getpage(inode, 30, &page, SGP_WRITE, nullptr), 0);
	if (page)
		put_page(page);
	KT_EXPECT_EQ(top->parms[UB_SHMPAGES].held, shm0 + 31);
	KT_EXPECT(SHMEM_I(inode)->i_indirect != nullptr);

	fput(f);
	KT_EXPECT_EQ(top->parms[UB_SHMPAGES].held, shm0);
	KT_EXPECT_EQ(ub->tmpfs_respages, res0);
	KT_EXPECT_EQ(ub->parms[UB_PHYSPAGES].held, phys0);

	check_acls(__kt);
}
