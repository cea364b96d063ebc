// The hardening set in the running kernel: exec and executable mappings
// refused from a directory an untrusted user owns, its alerts limited to
// five, a notice and ten seconds of silence, and its sysctls frozen by the
// lock of one environment only.
#include "user_env.h"
#include "user_images.h"
#include "kfile.h"
#include "klog.h"
#include <kavix/selftest.h>
#include <kavix/zokelan.h>
#include <kavix/start_kernel.h>
#include <kavix/syscalls.h>
#include <kavix/printk.h>
#include <kavix/mman.h>
#include <kavix/sysctl.h>
#include <kavix/ve.h>
#include <kavix/slab.h>
#include <kavix/jiffies.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/err.h>
#include <asm/uaccess.h>

namespace {

constexpr gid_t UNTRUSTED = 4242;

// Runs as a user of the untrusted group: exec and mappings of the program
// in the user's own directory.
int untrusted_user(void *)
{
	current->gid = current->egid = current->fsgid = UNTRUSTED;
	current->uid = current->euid = current->fsuid = 5000;
	if (!ut_enter_new_mm())
		return 10;
	long fd = sys_open("/zk-home/prog", O_RDONLY, 0);
	if (fd < 0)
		return 11;
	unsigned long a = sys_mmap2(0, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
	if (a != (unsigned long)-EACCES)
		return 12;
	a = sys_mmap2(0, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
	if (IS_ERR_VALUE(a))
		return 13;
	if (sys_mprotect(a, 4096, PROT_READ | PROT_EXEC) != -EACCES)
		return 14;
	// A range whose first mapping is anonymous still answers for the
	// file mapped after it.
	unsigned long anon = sys_mmap2(0, 8192, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, (unsigned long)-1, 0);
	if (IS_ERR_VALUE(anon))
		return 16;
	if ((unsigned long)sys_mmap2(anon + 4096, 4096, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) != anon + 4096)
		return 17;
	if (sys_mprotect(anon, 8192, PROT_READ | PROT_EXEC) != -EACCES)
		return 18;
	sys_close((unsigned)fd);
	const char *argv[] = {"prog", nullptr};
	const char *envp[] = {nullptr};
	int err = kernel_execve("/zk-home/prog", argv, envp);
	return err == -EACCES ? 0 : 15;
}

void untrusted_path(struct selftest_ctx *__kt)
{
	const struct user_image *img = user_images;
	KT_EXPECT(img->name != nullptr);
	KT_EXPECT_EQ(sys_mkdir("/zk-home", 0755), 0);
	KT_EXPECT_EQ(sys_chown("/zk-home", 5000, 5000), 0);
	long fd = sys_open("/zk-home/prog", O_WRONLY | O_CREAT, 0755);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_write((unsigned)fd, img->start, (size_t)(img->end - img->start)), img->end - img->start);
	sys_close((unsigned)fd);

	ve0.tpe = 1;
	ve0.tpe_gid = UNTRUSTED;
	zokel_alert_wtime = 0;
	int before = kt_log_count("zokel: denied untrusted exec of /zk-home/prog by ");
	long pid = ut_spawn(untrusted_user, nullptr, SIGCHLD);
	KT_EXPECT(pid > 0);
	int status = -1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
	// The three mappings and the exec, each with its alert.
	KT_EXPECT_EQ(kt_log_count("zokel: denied untrusted exec of /zk-home/prog by "), before + 4);
	ve0.tpe = 0;
	ve0.tpe_gid = 0;
	KT_EXPECT_EQ(sys_unlink("/zk-home/prog"), 0);
	KT_EXPECT_EQ(sys_rmdir("/zk-home"), 0);
}

void alert_rate_limit(struct selftest_ctx *__kt)
{
	zokel_alert_wtime = 0;
	zokel_alert_fyet = 0;
	int notices = kt_log_count("zokel: more alerts, logging disabled for 10 seconds");
	for (int i = 0; i < 7; i++)
		zk_log_varargs(ZK_ALERT, "selftest flood %d ", ZK_ARGS_PLAIN, i);
	KT_EXPECT_EQ(kt_log_count("zokel: selftest flood "), 5);
	KT_EXPECT_EQ(kt_log_count("zokel: more alerts, logging disabled for 10 seconds"), notices + 1);
	// Nothing while the ten seconds run; the next window logs again.
	zk_log_varargs(ZK_ALERT, "selftest silent ", ZK_ARGS_PLAIN);
	KT_EXPECT_EQ(kt_log_count("zokel: selftest silent "), 0);
	zokel_alert_wtime -= 10 * HZ + 1;
	zk_log_varargs(ZK_ALERT, "selftest again ", ZK_ARGS_PLAIN);
	KT_EXPECT_EQ(kt_log_count("zokel: selftest again "), 1);
}

// The lock of one environment freezes its settings only.
void locked_settings(struct selftest_ctx *__kt)
{
	static struct ve_struct fake_ve;
	fake_ve = ve0;
	fake_ve.veid = 103;
	INIT_LIST_HEAD(&fake_ve.sysctl_lh);
	KT_EXPECT_EQ(sys_mkdir("/kt_zk_proc", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/kt_zk_proc", (char *)"proc", 0, nullptr), 0);
	char buf[16];
	struct ve_struct *saved = get_exec_env();
	set_exec_env(&fake_ve);
	KT_EXPECT_EQ(kt_write_file("/kt_zk_proc/sys/kernel/zokelan/tpe_gid", "77"), 2);
	KT_EXPECT_EQ(fake_ve.tpe_gid, 77);
	KT_EXPECT_EQ(kt_write_file("/kt_zk_proc/sys/kernel/zokelan/zokel_lock", "1"), 1);
	zokel_alert_wtime = 0;
	KT_EXPECT_EQ(kt_write_file("/kt_zk_proc/sys/kernel/zokelan/tpe", "1"), -EACCES);
	KT_EXPECT_EQ(kt_write_file("/kt_zk_proc/sys/kernel/zokelan/zokel_lock", "0"), -EACCES);
	KT_EXPECT(kt_read_file("/kt_zk_proc/sys/kernel/zokelan/tpe_gid", buf, sizeof(buf)) > 0);
	KT_EXPECT(!strcmp(buf, "77\n"));
	KT_EXPECT_EQ(fake_ve.tpe, 0);
	set_exec_env(saved);
	// The refusals alerted (to the environment's own log; the text is the
	// host test's to check).
	KT_EXPECT(zokel_alert_wtime != 0);
	// The host's settings are its own, and still open.
	KT_EXPECT_EQ(ve0.tpe_gid, 0);
	KT_EXPECT_EQ(ve0.zokel_lock, 0);
	KT_EXPECT_EQ(kt_write_file("/kt_zk_proc/sys/kernel/zokelan/tpe_restrict_all", "0"), 1);
	KT_EXPECT_EQ(sys_umount((char *)"/kt_zk_proc", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/kt_zk_proc"), 0);
}

// In a thread of its own, whose children are reaped by waiting for them.
void zokelan_body(struct selftest_ctx *__kt)
{
	// The start-up sequence sets the set up after the self-tests.
	zokelan_init();
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	untrusted_path(__kt);
	alert_rate_limit(__kt);
	locked_settings(__kt);
	zokel_alert_wtime = 0;
	zokel_alert_fyet = 0;
	set_fs(old_fs);
}

} // namespace

KSELFTEST_THREADS(zokelan) { ut_run_in_thread(__kt, zokelan_body); }
