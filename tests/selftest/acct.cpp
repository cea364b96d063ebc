// acct(2) from the kernel's side: what it refuses (outside the host, a
// directory, a device, a file system without a write operation, a missing
// file), the record a process leaves, and the two ways a file system takes
// the file away: a read-only remount closes it after one last record, and
// an unmount is not kept busy by it.
#include <kavix/selftest.h>
#include <kavix/acct.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/stat.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/debugfs.h>
#include <asm/uaccess.h>
#include "ktask.h"

namespace {

#define T __kt

struct ve_struct other_env;

struct refusal {
	const char *path;
	long result;
};
const refusal refusals[] = {
	{"/acct_mnt", -EISDIR},
	{"/dev/console", -EACCES},
	{"/acct_dbg/acct_blob", -EIO}, // a debugfs blob: read only
	{"/acct_mnt/none", -ENOENT},
};

long file_size(const char *path)
{
	struct kernel_stat64 st;
	return sys_stat64(path, &st) ? -1 : (long)st.st_size;
}

int child(void *arg)
{
	set_task_comm(current, "acctchild");
	return (int)(long)arg;
}

// A process that ends with exit(3): its record, appended.
long run_child(void)
{
	long pid = ut_spawn(child, (void *)3L, SIGCHLD);
	int status = 0;
	if (pid > 0)
		sys_wait4(pid, &status, 0, nullptr);
	return pid;
}

void check_record(struct selftest_ctx *__kt, const char *path, long at)
{
	struct acct_v2 ac;
	long fd = sys_open(path, O_RDONLY, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_pread64((unsigned int)fd, (char *)&ac, sizeof(ac), at), (long)sizeof(ac));
	sys_close((unsigned int)fd);
	KT_EXPECT_EQ(ac.ac_version, ACCT_VERSION);
	KT_EXPECT(!strcmp(ac.ac_comm, "acctchild"));
	KT_EXPECT_EQ(ac.ac_exitcode, 3u);
	// A kernel thread forks and never executes a program.
	KT_EXPECT(ac.ac_flag & AFORK);
	KT_EXPECT(!(ac.ac_flag & (ACORE | AXSIG)));
	KT_EXPECT_EQ(ac.ac_ahz, AHZ);
	KT_EXPECT_EQ(ac.ac_uid, 0u);
	KT_EXPECT_EQ(ac.ac_mem, encode_comp_t(0));
}

} // namespace

KSELFTEST_THREADS(acct)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	UtDefaultSigchld sigchld;
	KT_EXPECT_EQ(sys_mkdir("/acct_mnt", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/acct_dbg", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"debugfs", (char *)"/acct_dbg", (char *)"debugfs", 0, nullptr), 0);
	static char blob_text[] = "acct";
	static struct debugfs_blob_wrapper blob = {blob_text, 4};
	struct dentry *blob_file = debugfs_create_blob("acct_blob", 0644, nullptr, &blob);
	KT_EXPECT_EQ(sys_mount((char *)"tmpfs", (char *)"/acct_mnt", (char *)"tmpfs", 0, nullptr), 0);
	long fd = sys_open("/acct_mnt/pacct", O_WRONLY | O_CREAT, 0600);
	KT_EXPECT(fd >= 0);
	sys_close((unsigned int)fd);

	for (const refusal &r : refusals) {
		long got = sys_acct(r.path);
		if (got != r.result)
			printk(KERN_ERR "acct: %s gave %ld\n", r.path, got);
		KT_EXPECT_EQ(got, r.result);
	}
	struct ve_struct *old = get_exec_env();
	set_exec_env(&other_env);
	KT_EXPECT_EQ(sys_acct("/acct_mnt/pacct"), -EPERM);
	KT_EXPECT_EQ(sys_acct(nullptr), -EPERM);
	set_exec_env(old);

	KT_EXPECT_EQ(sys_acct("/acct_mnt/pacct"), 0);
	KT_EXPECT(run_child() > 0);
	KT_EXPECT_EQ(file_size("/acct_mnt/pacct"), (long)sizeof(struct acct_v2));
	check_record(T, "/acct_mnt/pacct", 0);

	// Read-only: one last record (this thread's), then none.
	KT_EXPECT_EQ(sys_mount(nullptr, (char *)"/acct_mnt", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
	KT_EXPECT_EQ(file_size("/acct_mnt/pacct"), 2 * (long)sizeof(struct acct_v2));
	KT_EXPECT(run_child() > 0);
	KT_EXPECT_EQ(file_size("/acct_mnt/pacct"), 2 * (long)sizeof(struct acct_v2));
	KT_EXPECT_EQ(sys_mount(nullptr, (char *)"/acct_mnt", nullptr, MS_REMOUNT, nullptr), 0);

	// The accounting file does not keep its mount busy.
	KT_EXPECT_EQ(sys_acct("/acct_mnt/pacct"), 0);
	KT_EXPECT_EQ(sys_umount((char *)"/acct_mnt", 0), 0);
	KT_EXPECT(run_child() > 0);
	KT_EXPECT_EQ(sys_acct(nullptr), 0);

	debugfs_remove(blob_file);
	KT_EXPECT_EQ(sys_umount((char *)"/acct_dbg", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/acct_dbg"), 0);
	KT_EXPECT_EQ(sys_rmdir("/acct_mnt"), 0);
	set_fs(old_fs);
}
