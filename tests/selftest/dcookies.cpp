// Dentry cookies from a registered user, turned back into paths by
// lookup_dcookie, and gone with the last user; nfsservctl's refusals and
// its end at the missing nfsd file system.
#include <kavix/selftest.h>
#include <kavix/dcookies.h>
#include <kavix/namei.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/syscalls.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include "kfile.h"

namespace {

#define T __kt

const char FILE_A[] = "/dck/a";
const char FILE_B[] = "/dck/sub/b";

bool cookie_of(const char *path, unsigned long *cookie, int *err)
{
	struct nameidata nd;
	if (path_lookup(path, LOOKUP_FOLLOW, &nd))
		return false;
	*err = get_dcookie(nd.dentry, nd.mnt, cookie);
	path_release(&nd);
	return true;
}

void test_cookies(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(sys_mkdir("/dck", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"tmpfs", (char *)"/dck", (char *)"tmpfs", 0, nullptr), 0);
	KT_EXPECT_EQ(sys_mkdir("/dck/sub", 0755), 0);
	for (const char *f : (const char *[]){FILE_A, FILE_B}) {
		long fd = sys_open(f, O_WRONLY | O_CREAT, 0644);
		KT_EXPECT(fd >= 0);
		sys_close((unsigned int)fd);
	}

	unsigned long a = 0, b = 0, again = 0;
	int err = 0;
	KT_EXPECT(cookie_of(FILE_A, &a, &err));
	KT_EXPECT_EQ(err, -EINVAL); // nobody registered

	struct dcookie_user *first = dcookie_register(), *second = dcookie_register();
	KT_EXPECT(first && second);
	KT_EXPECT(cookie_of(FILE_A, &a, &err) && err == 0);
	KT_EXPECT(cookie_of(FILE_B, &b, &err) && err == 0);
	KT_EXPECT(cookie_of(FILE_A, &again, &err) && err == 0);
	KT_EXPECT_EQ(a, again);
	KT_EXPECT(a != b);

	char buf[64];
	const struct {
		unsigned long cookie;
		size_t len;
		long result;
		const char *path;
	} lookups[] = {
		{a, sizeof(buf), sizeof(FILE_A), FILE_A},
		{b, sizeof(FILE_B), sizeof(FILE_B), FILE_B}, // just fits with its zero
		{b, sizeof(FILE_B) - 1, -ERANGE, nullptr},
		{a + 4, sizeof(buf), -EINVAL, nullptr}, // never issued
	};
	for (const auto &l : lookups) {
		memset(buf, 'x', sizeof(buf));
		KT_EXPECT_EQ(sys_lookup_dcookie(l.cookie, buf, l.len), l.result);
		if (l.path)
			KT_EXPECT(!memcmp(buf, l.path, sizeof(l.path[0]) * (strlen(l.path) + 1)));
	}
	// The high half of the 64-bit cookie is not used.
	KT_EXPECT_EQ(sys_lookup_dcookie(a | (1ULL << 32), buf, sizeof(buf)), (long)sizeof(FILE_A));

	kernel_cap_t eff = current->cap_effective;
	current->cap_effective = cap_drop(eff, CAP_TO_MASK(CAP_SYS_ADMIN));
	KT_EXPECT_EQ(sys_lookup_dcookie(a, buf, sizeof(buf)), -EPERM);
	current->cap_effective = eff;

	// The records pin the files: the mount is busy until the last user goes.
	dcookie_unregister(first);
	KT_EXPECT_EQ(sys_lookup_dcookie(a, buf, sizeof(buf)), (long)sizeof(FILE_A));
	KT_EXPECT_EQ(sys_umount((char *)"/dck", 0), -EBUSY);
	dcookie_unregister(second);
	KT_EXPECT_EQ(sys_lookup_dcookie(a, buf, sizeof(buf)), -EINVAL);
	KT_EXPECT_EQ(sys_umount((char *)"/dck", 0), 0);
}

void test_nfsservctl(struct selftest_ctx *__kt)
{
	static int arg[600];
	static char res[132];
	const struct {
		int version, cmd;
		bool admin;
		long result;
	} cases[] = {
		{0x0201, 0, false, -EPERM}, // before anything is mounted
		{0x0200, 0, true, -EINVAL},
		{0x0201, 5, true, -EINVAL},
		{0x0201, 9, true, -EINVAL},
		{0x0201, -1, true, -EINVAL},
		{0x0201, 0, true, -ENODEV}, // no nfsd file system
		{0x0201, 8, true, -ENODEV},
	};
	kernel_cap_t eff = current->cap_effective;
	for (const auto &c : cases) {
		arg[0] = c.version;
		if (!c.admin)
			current->cap_effective = cap_drop(eff, CAP_TO_MASK(CAP_SYS_ADMIN));
		KT_EXPECT_EQ(sys_nfsservctl(c.cmd, arg, res), c.result);
		current->cap_effective = eff;
	}
	KT_EXPECT_EQ(sys_nfsservctl(0, nullptr, res), -EFAULT);
}

} // namespace

KSELFTEST_THREADS(dcookies)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	test_cookies(__kt);
	test_nfsservctl(__kt);
	set_fs(old_fs);
}
