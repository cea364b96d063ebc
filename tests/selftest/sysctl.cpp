// sysctl from the init thread: the text handlers as tables of writes and
// reads, the bounds of the built-in entries, registration seen through
// /proc/sys, the rule that keeps the machine's tunables the host's, and the
// binary call's string copy.
#include <kavix/selftest.h>
#include <net/tcp.h>
#include <kavix/sysctl.h>
#include <kavix/acct.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/binfmts.h>
#include <kavix/highuid.h>
#include <kavix/pid_namespace.h>
#include <kavix/stat.h>
#include <kavix/fs_struct.h>
#include <asm/uaccess.h>

namespace {

#define T __kt

int vec[4];
int vmin = 0, vmax = 100;
char str[8];
unsigned long uvec[2];
unsigned long umin[2] = {10, 10}, umax[2] = {1000, 1000};

struct ctl_table tables[] = {
	{0, "vec3", vec, 3 * sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{0, "vec2", vec, 2 * sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{0, "one", vec, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{0, "range2", vec, 2 * sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, nullptr, &vmin, &vmax},
	{0, "secs", vec, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_jiffies},
	{0, "str", str, sizeof(str), 0644, nullptr, nullptr, proc_dostring},
	{0, "ulong", uvec, 2 * sizeof(unsigned long), 0644, nullptr, nullptr, proc_doulongvec_minmax, nullptr, umin,
	 umax},
	{0, "ulong_ms", uvec, 2 * sizeof(unsigned long), 0644, nullptr, nullptr, proc_doulongvec_ms_jiffies_minmax,
	 nullptr, umin, umax},
};

struct ctl_table *entry(const char *name)
{
	for (auto &t : tables)
		if (!strcmp(t.procname, name))
			return &t;
	return nullptr;
}

// One handler call on a kernel buffer: the result, the length it left.
int call(const char *name, int write, char *buf, size_t len, size_t *outlen, loff_t pos = 0)
{
	struct ctl_table *t = entry(name);
	size_t l = len;
	int r = t->proc_handler(t, write, nullptr, buf, &l, &pos);
	*outlen = l;
	return r;
}

void test_writes(struct selftest_ctx *__kt)
{
	struct {
		const char *entry;
		const char *text;
		int result;
		size_t consumed;
		int v0, v1, v2; // the vector afterwards (preset to 9 9 9)
	} cases[] = {
		{"vec3", "3 0x10 010", 0, 10, 3, 16, 8},
		{"vec3", "  7\n", 0, 4, 7, 9, 9},
		{"vec2", "5 abc", 0, 2, 5, 9, 9},
		{"vec2", "abc", -EINVAL, 0, 9, 9, 9},
		{"vec2", "", 0, 0, 9, 9, 9},
		{"one", "-5", 0, 2, -5, 9, 9},
		{"one", "-", -EINVAL, 0, 9, 9, 9},
		{"one", "12x", -EINVAL, 0, 9, 9, 9},
		{"one", "1 2 3", 0, 2, 1, 9, 9},
		{"range2", "150", -EINVAL, 0, 9, 9, 9},
		{"range2", "-1", -EINVAL, 0, 9, 9, 9},
		// A later value refused: the earlier one stays and the length
		// reports only what was taken before the refusal.
		{"range2", "5 150", 0, 1, 5, 9, 9},
		{"range2", "5 100", 0, 5, 5, 100, 9},
		{"secs", "5", 0, 1, 5000, 9, 9},
		{"secs", "3000000", -EINVAL, 0, 9, 9, 9},
		// Too large for an unsigned long: refused, not wrapped into
		// the range (to 0, 100 and 5 seconds).
		{"range2", "4294967296", -EINVAL, 0, 9, 9, 9},
		{"range2", "0x100000064", -EINVAL, 0, 9, 9, 9},
		{"secs", "4294967301", -EINVAL, 0, 9, 9, 9},
		{"vec3", "1 99999999999999999999", 0, 2, 1, 9, 9},
		{"one", "4294967295", 0, 10, -1, 9, 9}, // still fits: kept as before
	};
	for (const auto &c : cases) {
		vec[0] = vec[1] = vec[2] = 9;
		char buf[32];
		strlcpy(buf, c.text, sizeof(buf));
		size_t len;
		int r = call(c.entry, 1, buf, strlen(c.text), &len);
		KT_EXPECT_EQ(r, c.result);
		if (!r)
			KT_EXPECT_EQ(len, c.consumed);
		KT_EXPECT(vec[0] == c.v0 && vec[1] == c.v1 && vec[2] == c.v2);
	}
}

void test_reads(struct selftest_ctx *__kt)
{
	struct {
		const char *entry;
		int v0, v1, v2;
		loff_t pos;
		size_t room;
		const char *text;
	} cases[] = {
		{"vec3", 7, 4, 1, 0, 64, "7\t4\t1\n"},
		{"vec3", 7, 4, 1, 6, 64, ""}, // read again after the end
		{"vec3", 7, -4, 1, 0, 64, "7\t-4\t1\n"},
		{"vec3", 700, 4, 1, 0, 4, "700\t"}, // cut to the room
		{"secs", 5000, 0, 0, 0, 64, "5\n"},
		{"secs", -3000, 0, 0, 0, 64, "-3\n"},
	};
	for (const auto &c : cases) {
		vec[0] = c.v0;
		vec[1] = c.v1;
		vec[2] = c.v2;
		char buf[64];
		memset(buf, 0, sizeof(buf));
		size_t len;
		KT_EXPECT_EQ(call(c.entry, 0, buf, c.room, &len, c.pos), 0);
		KT_EXPECT_EQ(len, strlen(c.text));
		KT_EXPECT(!memcmp(buf, c.text, strlen(c.text)));
	}
}

void test_strings_and_ulongs(struct selftest_ctx *__kt)
{
	size_t len;
	char buf[40];
	strlcpy(buf, "0123456789abcdefghij", sizeof(buf));
	KT_EXPECT_EQ(call("str", 1, buf, 20, &len), 0);
	KT_EXPECT_EQ(len, 20u); // all taken, the stored text cut to the room
	KT_EXPECT(!strcmp(str, "0123456"));
	strlcpy(buf, "abc\ndef", sizeof(buf));
	KT_EXPECT_EQ(call("str", 1, buf, 7, &len), 0);
	KT_EXPECT(!strcmp(str, "abc"));
	// Reads in pieces: "ab", then "c\n", then nothing.
	loff_t pos = 0;
	struct ctl_table *t = entry("str");
	char out[8] = {};
	size_t l = 2;
	KT_EXPECT_EQ(t->proc_handler(t, 0, nullptr, out, &l, &pos), 0);
	KT_EXPECT(l == 2 && pos == 2 && !memcmp(out, "ab", 2));
	l = 5;
	KT_EXPECT_EQ(t->proc_handler(t, 0, nullptr, out, &l, &pos), 0);
	KT_EXPECT(l == 2 && pos == 4 && !memcmp(out, "c\n", 2));
	l = 5;
	KT_EXPECT_EQ(t->proc_handler(t, 0, nullptr, out, &l, &pos), 0);
	KT_EXPECT_EQ(l, 0u);

	// Unsigned longs: negative and out-of-range values are skipped.
	uvec[0] = uvec[1] = 50;
	strlcpy(buf, "-3 20", sizeof(buf));
	KT_EXPECT_EQ(call("ulong", 1, buf, 5, &len), 0);
	KT_EXPECT(uvec[0] == 50 && uvec[1] == 20);
	strlcpy(buf, "5 2000", sizeof(buf));
	KT_EXPECT_EQ(call("ulong", 1, buf, 6, &len), 0);
	KT_EXPECT(uvec[0] == 50 && uvec[1] == 20);
	strlcpy(buf, "x", sizeof(buf));
	KT_EXPECT_EQ(call("ulong", 1, buf, 1, &len), -EINVAL);
	strlcpy(buf, "4294967306", sizeof(buf)); // 10 after a wrap
	KT_EXPECT_EQ(call("ulong", 1, buf, 10, &len), -EINVAL);
	KT_EXPECT_EQ(uvec[0], 50ul);
	// Milliseconds scaled by 1000: 4295067 would wrap to 99 inside the
	// bounds; it is skipped like any value out of them.
	strlcpy(buf, "4295067 30", sizeof(buf));
	KT_EXPECT_EQ(call("ulong_ms", 1, buf, 10, &len), 0);
	KT_EXPECT(uvec[0] == 50 && uvec[1] == 30);
}

long write_file(const char *path, const char *text)
{
	long fd = sys_open(path, 1 /* O_WRONLY */, 0);
	if (fd < 0)
		return fd;
	long n = sys_write((unsigned)fd, text, strlen(text));
	sys_close((unsigned)fd);
	return n;
}

long read_file(const char *path, char *buf, size_t size)
{
	long fd = sys_open(path, 0, 0);
	if (fd < 0)
		return fd;
	long n = sys_read((unsigned)fd, buf, size - 1);
	sys_close((unsigned)fd);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

struct ctl_table test_dir_entries[] = {
	{0, "value", vec, sizeof(int), 0644, nullptr, nullptr, proc_dointvec},
	{},
};
struct ctl_table test_root[] = {
	{0, "psysctl", nullptr, 0, 0555, test_dir_entries},
	{},
};

void test_tree(struct selftest_ctx *__kt)
{
	char buf[128];
	// The built-in bounds hold the boot values: lease-break-time boots at
	// 45 and takes it back.
	KT_EXPECT_EQ(read_file("/pss/sys/fs/lease-break-time", buf, sizeof(buf)), 3);
	KT_EXPECT(!strcmp(buf, "45\n"));
	KT_EXPECT_EQ(write_file("/pss/sys/fs/lease-break-time", "45\n"), 3);
	KT_EXPECT_EQ(write_file("/pss/sys/kernel/pid_max", "100"), -EINVAL);
	KT_EXPECT_EQ(read_file("/pss/sys/kernel/ngroups_max", buf, sizeof(buf)), 6);
	KT_EXPECT_EQ(write_file("/pss/sys/kernel/ngroups_max", "1"), -EACCES);
	KT_EXPECT_EQ(read_file("/pss/sys/kernel", buf, sizeof(buf)), -EISDIR);
	KT_EXPECT_EQ(sys_chmod("/pss/sys/kernel/panic", 0600), -EPERM);
	// The 16-bit overflow ids of file systems keep to 16 bits; the pid
	// namespace's flag is the caller's namespace's.
	KT_EXPECT_EQ(write_file("/pss/sys/fs/overflowuid", "65536"), -EINVAL);
	KT_EXPECT_EQ(write_file("/pss/sys/fs/overflowgid", "65535"), 5);
	KT_EXPECT_EQ(fs_overflowgid, 65535);
	fs_overflowgid = 65534;
	KT_EXPECT_EQ(write_file("/pss/sys/kernel/pid_ns_hide_child", "1"), 1);
	KT_EXPECT(init_pid_ns.flags & PID_NS_HIDE_CHILD);
	KT_EXPECT_EQ(read_file("/pss/sys/kernel/pid_ns_hide_child", buf, sizeof(buf)), 2);
	KT_EXPECT(!strcmp(buf, "1\n"));
	KT_EXPECT_EQ(write_file("/pss/sys/kernel/pid_ns_hide_child", "0"), 1);
	KT_EXPECT(!(init_pid_ns.flags & PID_NS_HIDE_CHILD));
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_stat64("/pss/sys/kernel/pid_ns_hide_child", &st), 0);
	KT_EXPECT_EQ(st.st_mode & 0777, 0600u);
	// The binary call reaches the new numbered entries.
	int name[2] = {CTL_KERN, 16}, value = -1;
	size_t len = sizeof(value);
	KT_EXPECT_EQ(do_sysctl(name, 2, &value, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(value, 0);
	int fs_name[2] = {CTL_FS, 11};
	len = sizeof(value);
	KT_EXPECT_EQ(do_sysctl(fs_name, 2, &value, &len, nullptr, 0), 0);
	KT_EXPECT_EQ(value, 65534);

	// A registered tree shows at once and goes with its header.
	struct ctl_table_header *h = register_sysctl_table(test_root);
	KT_EXPECT(h != nullptr);
	vec[0] = 42;
	KT_EXPECT_EQ(read_file("/pss/sys/psysctl/value", buf, sizeof(buf)), 3);
	KT_EXPECT(!strcmp(buf, "42\n"));
	KT_EXPECT_EQ(write_file("/pss/sys/psysctl/value", "43"), 2);
	KT_EXPECT_EQ(vec[0], 43);
	long fd = sys_open("/pss/sys/psysctl/value", 0, 0);
	unregister_sysctl_table(h);
	KT_EXPECT_EQ(sys_read((unsigned)fd, buf, sizeof(buf)), -ENOENT);
	sys_close((unsigned)fd);
	KT_EXPECT_EQ(read_file("/pss/sys/psysctl/value", buf, sizeof(buf)), -ENOENT);
}

// The first six names of /proc/sys, after "." and "..", joined by spaces.
const char *root_names(char *out, size_t size)
{
	static char dents[1024];
	out[0] = 0;
	long fd = sys_open("/pss/sys", O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0)
		return out;
	const long n = sys_getdents64((unsigned)fd, (struct linux_dirent64 *)dents, sizeof(dents));
	sys_close((unsigned)fd);
	int taken = 0;
	for (long off = 0; off < n && taken < 6;) {
		const char *name = dents + off + 19;
		off += *(unsigned short *)(dents + off + 16);
		if (!strcmp(name, ".") || !strcmp(name, ".."))
			continue;
		if (taken++)
			strlcat(out, " ", size);
		strlcat(out, name, size);
	}
	return out;
}

// The machine's tunables are the host's: a container's root reads them
// but cannot make the host run a helper or drop its caches.
void test_container_rule(struct selftest_ctx *__kt)
{
	static struct ve_struct fake_ve;
	fake_ve = ve0;
	fake_ve.veid = 102;
	INIT_LIST_HEAD(&fake_ve.sysctl_lh);
	char buf[160];
	struct ve_struct *saved = get_exec_env();
	// The host's own entry: ve0's, not a container's.
	KT_EXPECT_EQ(read_file("/pss/sys/fs/ve-area-access-check", buf, sizeof(buf)), 2);
	set_exec_env(&fake_ve);
	KT_EXPECT_EQ(read_file("/pss/sys/fs/ve-area-access-check", buf, sizeof(buf)), -ENOENT);
	static const char *const global_entries[] = {"/pss/sys/kernel/core_pattern", "/pss/sys/kernel/hotplug",
						     "/pss/sys/vm/drop_caches", "/pss/sys/fs/file-max"};
	for (const char *p : global_entries) {
		KT_EXPECT(read_file(p, buf, sizeof(buf)) > 0);
		KT_EXPECT_EQ(write_file(p, "1"), -EACCES);
	}
	// With no tree of its own, the environment lists the built-in root
	// first, net/ in its place among the others.
	KT_EXPECT(!strcmp(root_names(buf, sizeof(buf)), "kernel vm net fs debug dev"));
	// An entry the container owns stays writable for it.
	struct ctl_table *clone = clone_sysctl_template(test_root);
	KT_EXPECT(clone != nullptr);
	struct ctl_table_header *h = clone ? register_sysctl_table(clone) : nullptr;
	KT_EXPECT(h != nullptr);
	KT_EXPECT_EQ(write_file("/pss/sys/psysctl/value", "44"), 2);
	KT_EXPECT_EQ(vec[0], 44);
	set_exec_env(saved);
	// The host does not see the container's tree.
	KT_EXPECT_EQ(read_file("/pss/sys/psysctl/value", buf, sizeof(buf)), -ENOENT);
	KT_EXPECT(read_file("/pss/sys/kernel/core_pattern", buf, sizeof(buf)) > 0);
	set_exec_env(&fake_ve);
	unregister_sysctl_table(h);
	set_exec_env(saved);
	free_sysctl_clone(clone);
	// The host's root may write them.
	KT_EXPECT_EQ(write_file("/pss/sys/kernel/core_pattern", buf), (long)strlen(buf));
}

void test_binary(struct selftest_ctx *__kt)
{
	char saved[128];
	strlcpy(saved, core_pattern, sizeof(saved));
	int name[2] = {CTL_KERN, 56};
	char out[2];
	size_t len = sizeof(out);
	KT_EXPECT_EQ(do_sysctl(name, 2, out, &len, nullptr, 0), 0);
	KT_EXPECT(out[0] == saved[0] && out[1] == 0);
	KT_EXPECT_EQ(len, strlen(saved));
	// Numbers the tree has, and ones it has not: kernel.acct is 30 only.
	struct {
		int num;
		long result;
	} numbers[] = {{30, 0}, {51, -ENOTDIR}, {9999, -ENOTDIR}};
	for (const auto &n : numbers) {
		int at[2] = {CTL_KERN, n.num};
		int ints[3] = {};
		size_t ilen = sizeof(ints);
		KT_EXPECT_EQ(do_sysctl(at, 2, ints, &ilen, nullptr, 0), n.result);
		if (n.num == 30)
			KT_EXPECT(ilen == sizeof(ints) && !memcmp(ints, acct_parm, sizeof(ints)));
	}
	// Seconds in, jiffies stored: a count that overflows is refused.
	struct {
		int secs;
		int result;
		int stored;
	} secs[] = {{5, 1, 5000}, {-5, 1, -5000}, {3000000, -EINVAL, 9}, {-3000000, -EINVAL, 9}};
	for (const auto &c : secs) {
		vec[0] = 9;
		int v = c.secs;
		KT_EXPECT_EQ(sysctl_jiffies(entry("secs"), nullptr, 0, nullptr, nullptr, &v, sizeof(v)), c.result);
		KT_EXPECT_EQ(vec[0], c.stored);
	}
	KT_EXPECT_EQ(do_sysctl(name, 10, out, &len, nullptr, 0), -ENOTDIR);
	KT_EXPECT_EQ(do_sysctl(name, 2, out, nullptr, nullptr, 0), -EFAULT);
}

// The receive path keeps the window growth's bound from tcp_rmem and
// tcp_adv_win_scale: a write through either interface, even of the value
// already there, recomputes it. The values stay as they were, so the
// connections of other tests see no change.
void test_tcp_rmem_bound(struct selftest_ctx *__kt)
{
	char rmem[64];
	KT_EXPECT(read_file("/pss/sys/net/ipv4/tcp_rmem", rmem, sizeof(rmem)) > 0);
	const int want = tcp_win_from_space(sysctl_tcp_rmem[2]) >> 1;
	KT_EXPECT_EQ(ACCESS_ONCE(tcp_grow_ceiling_max), want);
	ACCESS_ONCE(tcp_grow_ceiling_max) = -1;
	KT_EXPECT_EQ(write_file("/pss/sys/net/ipv4/tcp_rmem", rmem), (long)strlen(rmem));
	KT_EXPECT_EQ(ACCESS_ONCE(tcp_grow_ceiling_max), want);
	int name[3] = {CTL_NET, 5, 87}, scale = sysctl_tcp_adv_win_scale;
	ACCESS_ONCE(tcp_grow_ceiling_max) = -1;
	KT_EXPECT_EQ(do_sysctl(name, 3, nullptr, nullptr, &scale, sizeof(scale)), 0);
	KT_EXPECT_EQ(ACCESS_ONCE(tcp_grow_ceiling_max), want);
}

} // namespace

KSELFTEST_THREADS(sysctl)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	test_writes(T);
	test_reads(T);
	test_strings_and_ulongs(T);
	KT_EXPECT_EQ(sys_mkdir("/pss", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/pss", (char *)"proc", 0, nullptr), 0);
	test_tree(T);
	test_container_rule(T);
	test_tcp_rmem_bound(T);
	// The rest of ve0's start-up: every capability but module loading, and
	// the first program's root.
	KT_EXPECT_EQ(ve0.ve_cap_bset, 0xfffffeffU);
	KT_EXPECT(ve0.fs_root == init_pid_ns.child_reaper->fs->root);
	KT_EXPECT(ve0.fs_rootmnt == init_pid_ns.child_reaper->fs->rootmnt);
	test_binary(T);
	KT_EXPECT_EQ(sys_umount((char *)"/pss", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/pss"), 0);
	set_fs(old_fs);
}
