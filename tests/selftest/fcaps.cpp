// File capabilities through exec: a probe program on the root file system
// carries "security.capability" through fcap_handler.h, is executed by an
// ordinary user and reports the sets it got; malformed values fail the
// exec; a set-uid root program in an environment whose bound holds
// everything gets none of the host-only capabilities; and a write drops
// the attribute.
#include "user_env.h"
#include "user_images.h"
#include "kfile.h"
#include "klog.h"
#include "fcap_handler.h"
#include <kavix/selftest.h>
#include <kavix/start_kernel.h>
#include <kavix/syscalls.h>
#include <kavix/printk.h>
#include <kavix/namei.h>
#include <kavix/ve.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/err.h>
#include <asm/uaccess.h>

namespace {

const char PROG[] = "/kt-fcaps/prog";
const char OUT[] = "/kt-fcaps/out";
struct ve_struct bound_ve;

struct probe_run {
	bool in_env; // run in an environment whose bound holds everything
};

int probe(void *arg)
{
	auto *run = (struct probe_run *)arg;
	if (run->in_env)
		set_exec_env(&bound_ve);
	current->uid = current->euid = current->suid = current->fsuid = 1000;
	current->gid = current->egid = current->sgid = current->fsgid = 1000;
	current->cap_effective = current->cap_permitted = current->cap_inheritable = 0;
	const char *argv[] = {"prog", OUT, nullptr};
	const char *envp[] = {nullptr};
	int err = kernel_execve(PROG, argv, envp);
	return err == -EINVAL ? 22 : 1; // a thread's result is its raw exit status
}

// The probe's exit status and what it wrote.
int run_probe(struct selftest_ctx *__kt, bool in_env, char *out, size_t size)
{
	(void)sys_unlink(OUT);
	probe_run run = {in_env};
	long pid = ut_spawn(probe, &run, SIGCHLD);
	KT_EXPECT(pid > 0);
	int status = -1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	out[0] = 0;
	(void)kt_read_file(OUT, out, size);
	return status;
}

void through_exec(struct selftest_ctx *__kt, struct fcap_attr *attr)
{
	constexpr u32 RAW = 1u << CAP_NET_RAW, KILL = 1u << CAP_KILL;
	char out[64];
	struct Case {
		const char *what;
		u32 words[4];
		int nwords;
		int status;
		const char *want;
	} cases[] = {
		{"effective", {0x01000001, RAW, KILL}, 3, 0, "00002000 00002000 00000000 00000001\n"},
		{"not effective", {0x01000000, RAW | KILL, 0}, 3, 0, "00000000 00002020 00000000 00000001\n"},
		{"none", {}, 0, 0, "00000000 00000000 00000000 00000000\n"},
		{"16 bytes", {0x01000001, RAW, 0, 0}, 4, 22, ""},
		{"version 2", {0x02000001, RAW, 0}, 3, 22, ""},
	};
	for (const Case &c : cases) {
		fcap_set(attr, c.words, c.nwords);
		int status = run_probe(__kt, false, out, sizeof(out));
		KT_EXPECT_EQ(status, c.status);
		KT_EXPECT(!strcmp(out, c.want));
		if (status != c.status || strcmp(out, c.want))
			printk("fcaps: %s: status %x, probe wrote %s\n", c.what, status, out);
	}
	KT_EXPECT(kt_log_count("get_file_caps: cap_from_disk returned -22 for /kt-fcaps/prog") > 0);
	KT_EXPECT(kt_log_count("cap_bprm_set_security: get_file_caps returned -22 for /kt-fcaps/prog") > 0);
}

// A set-uid root program: the host's bound, or an environment's without
// the capabilities only the host holds, however wide its bound.
void setuid_root_in_an_environment(struct selftest_ctx *__kt, struct fcap_attr *attr)
{
	char out[64];
	attr->len = 0;
	KT_EXPECT_EQ(sys_chmod(PROG, 04755), 0);
	KT_EXPECT_EQ(run_probe(__kt, false, out, sizeof(out)), 0);
	KT_EXPECT(!strcmp(out, "fffffeff fffffeff 00000000 00000001\n"));
	bound_ve = ve0;
	bound_ve.veid = 104;
	bound_ve.ve_cap_bset = ~0u;
	INIT_LIST_HEAD(&bound_ve.sysctl_lh);
	KT_EXPECT_EQ(run_probe(__kt, true, out, sizeof(out)), 0);
	char want[64];
	u32 env = ~0u & ~CAP_HOST_ONLY_MASK;
	snprintf(want, sizeof(want), "%08x %08x 00000000 00000001\n", env, env);
	KT_EXPECT(!strcmp(out, want));
	if (strcmp(out, want))
		printk("fcaps: in an environment the probe wrote %s\n", out);
	KT_EXPECT_EQ(sys_chmod(PROG, 0755), 0);
}

void a_write_drops_them(struct selftest_ctx *__kt, struct fcap_attr *attr)
{
	const u32 words[] = {0x01000001, 1u << CAP_NET_RAW, 0};
	fcap_set(attr, words, 3);
	long fd = sys_open(PROG, O_WRONLY, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_pwrite64((unsigned)fd, "\177", 1, 0), 1);
	sys_close((unsigned)fd);
	KT_EXPECT_EQ(attr->removed, 1);
	KT_EXPECT_EQ(attr->len, 0u);
}

// In a thread of its own, whose children are reaped by waiting for them.
void fcaps_body(struct selftest_ctx *__kt)
{
	const struct user_image *img = nullptr;
	for (const struct user_image *i = user_images; i->name; i++)
		if (!strcmp(i->name, "helper_caps"))
			img = i;
	KT_EXPECT(img != nullptr);
	if (!img)
		return;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/kt-fcaps", 0777), 0);
	KT_EXPECT_EQ(sys_chmod("/kt-fcaps", 0777), 0); // the probe writes there as a user
	long fd = sys_open(PROG, O_WRONLY | O_CREAT, 0755);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(sys_write((unsigned)fd, img->start, (size_t)(img->end - img->start)), img->end - img->start);
	sys_close((unsigned)fd);
	struct nameidata nd;
	KT_EXPECT_EQ(path_lookup(PROG, 0, &nd), 0);
	static struct fcap_attr attr;
	fcap_attach(&attr, nd.dentry->d_inode);

	through_exec(__kt, &attr);
	setuid_root_in_an_environment(__kt, &attr);
	a_write_drops_them(__kt, &attr);

	fcap_detach(&attr);
	path_release(&nd);
	(void)sys_unlink(OUT);
	KT_EXPECT_EQ(sys_unlink(PROG), 0);
	KT_EXPECT_EQ(sys_rmdir("/kt-fcaps"), 0);
	set_fs(old_fs);
}

} // namespace

KSELFTEST_THREADS(fcaps) { ut_run_in_thread(__kt, fcaps_body); }
