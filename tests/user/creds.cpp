// Credentials and the process calls from user mode: uid and gid changes as
// a table of cases from root and from an ordinary user (real, effective,
// saved and file-system ids, the capability sets kept or dropped, refusals
// that change nothing), supplementary groups, process groups and sessions,
// the system names, resource limits, usage and times, priorities, prctl and
// the file-creation mask.
#include "runtime/ulib.h"
#include <asm/siginfo.h>
#include <kavix/mman.h>
#include <kavix/personality.h>
#include <kavix/prctl.h>
#include <kavix/resource.h>

namespace {

constexpr long PAGE = 4096;
constexpr long O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0100, F_DUPFD = 0;
constexpr long NC = -1; // an id argument that changes nothing

// ---- the user ABI, written out from its layout -------------------------------------------

struct cap_header {
	u32 version;
	int pid;
};
struct cap_data {
	u32 effective, permitted, inheritable;
};
static_assert(sizeof(cap_header) == 8 && sizeof(cap_data) == 12);
constexpr u32 CAP_VERSION = 0x19980330;
constexpr int CAP_SYS_RESOURCE = 24, CAP_SYS_NICE = 23, CAP_ENV_ADMIN = 30;
constexpr u32 CAP_FS_MASK = 0x1f;

struct utsname_record {
	char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
static_assert(sizeof(utsname_record) == 390);

struct utimespec {
	long sec, nsec;
};

long getpid_(void) { return sc(__NR_getpid); }
long wait_(long pid, int *status, struct rusage *ru = nullptr) { return sc(__NR_wait4, pid, (long)status, 0, (long)ru); }
long prctl_(long option, long arg2 = 0) { return sc(__NR_prctl, option, arg2, 0, 0, 0); }
long sleep_ms(long ms)
{
	utimespec t = {ms / 1000, (ms % 1000) * 1000000};
	return sc(__NR_nanosleep, (long)&t, 0);
}
long kill_and_reap(long pid)
{
	int status;
	sc(__NR_kill, pid, SIGKILL);
	return wait_(pid, &status);
}
cap_data caps_now(void)
{
	cap_header h = {CAP_VERSION, 0};
	cap_data d = {};
	sc(__NR_capget, (long)&h, (long)&d);
	return d;
}
long get_limit(int resource, struct rlimit *r) { return sc(__NR_ugetrlimit, resource, (long)r); }
long set_limit(int resource, unsigned long cur, unsigned long max)
{
	struct rlimit r = {cur, max};
	return sc(__NR_setrlimit, resource, (long)&r);
}

// What a child reports back: a page shared with its parent.
volatile long *shared;

// Busy until the process has used ticks more of processor time (or, on
// a starved machine, ten seconds have passed).
long cpu_ticks(void)
{
	struct tms t;
	sc(__NR_times, (long)&t);
	return t.tms_utime + t.tms_stime;
}
void burn_ticks(long ticks)
{
	long start = cpu_ticks(), wall = sc(__NR_times, 0);
	while (cpu_ticks() - start < ticks && sc(__NR_times, 0) - wall < 1000)
		uspin(20000);
}

// ---- uid and gid changes ---------------------------------------------------------------

struct triple {
	long r, e, s;
};
struct quad {
	unsigned long r, e, s, fs;
};

// The capability sets after a change, against the sets root started with.
enum class caps_after {
	full,           // as root had them
	none,           // both sets cleared
	permitted_only, // the effective set cleared, the permitted kept
	no_fs,          // the file-system capabilities gone from the effective set
	fs_only,        // only the file-system capabilities effective
};

struct id_case {
	const char *name;
	triple uid_start, gid_start; // set up from root before the call
	bool keepcaps;               // PR_SET_KEEPCAPS before the setup
	bool nproc_zero;             // RLIMIT_NPROC of 0 before the call
	long nr, a, b, c;
	long ret;
	quad uid, gid; // afterwards
	caps_after caps;
};

constexpr triple ROOT = {0, 0, 0}, USER = {1000, 2000, 3000}, SAVED_ROOT = {1000, 1000, 0},
		 PLAIN = {1000, 1000, 1000}, GROUPS = {100, 200, 300};

const id_case id_cases[] = {
	// From root: an ordinary user's ids clear both sets unless the keep
	// flag is on; a saved or real 0 keeps the permitted set.
	{"root setuid", ROOT, ROOT, false, false, __NR_setuid32, 1000, 0, 0, 0, {1000, 1000, 1000, 1000}, {0, 0, 0, 0},
	 caps_after::none},
	{"root setuid, keepcaps", ROOT, ROOT, true, false, __NR_setuid32, 1000, 0, 0, 0, {1000, 1000, 1000, 1000},
	 {0, 0, 0, 0}, caps_after::permitted_only},
	{"root setuid, user at its process limit", ROOT, ROOT, false, true, __NR_setuid32, 1000, 0, 0, -EAGAIN,
	 {0, 0, 0, 0}, {0, 0, 0, 0}, caps_after::full},
	{"root setresuid, user at its process limit", ROOT, ROOT, false, true, __NR_setresuid32, 1000, 1000, 1000,
	 -EAGAIN, {0, 0, 0, 0}, {0, 0, 0, 0}, caps_after::full},
	{"root setreuid", ROOT, ROOT, false, false, __NR_setreuid32, 1000, 2000, 0, 0, {1000, 2000, 2000, 2000},
	 {0, 0, 0, 0}, caps_after::none},
	{"root setreuid effective only", ROOT, ROOT, false, false, __NR_setreuid32, NC, 1000, 0, 0,
	 {0, 1000, 1000, 1000}, {0, 0, 0, 0}, caps_after::permitted_only},
	{"root setresuid keeping saved 0", ROOT, ROOT, false, false, __NR_setresuid32, 1000, 1000, 0, 0,
	 {1000, 1000, 0, 1000}, {0, 0, 0, 0}, caps_after::permitted_only},
	{"root setresuid, keepcaps", ROOT, ROOT, true, false, __NR_setresuid32, 1000, 1000, 1000, 0,
	 {1000, 1000, 1000, 1000}, {0, 0, 0, 0}, caps_after::permitted_only},
	{"root setresuid nothing", ROOT, ROOT, false, false, __NR_setresuid32, NC, NC, NC, 0, {0, 0, 0, 0}, {0, 0, 0, 0},
	 caps_after::full},
	{"root setfsuid", ROOT, ROOT, false, false, __NR_setfsuid32, 1000, 0, 0, 0, {0, 0, 0, 1000}, {0, 0, 0, 0},
	 caps_after::no_fs},
	// An ordinary user with a saved 0 takes root back.
	{"saved root setuid 0", SAVED_ROOT, ROOT, false, false, __NR_setuid32, 0, 0, 0, 0, {1000, 0, 0, 0}, {0, 0, 0, 0},
	 caps_after::full},
	{"saved root setfsuid 0", SAVED_ROOT, ROOT, false, false, __NR_setfsuid32, 0, 0, 0, 1000, {1000, 1000, 0, 0},
	 {0, 0, 0, 0}, caps_after::fs_only},
	{"saved root setresuid effective 0", SAVED_ROOT, ROOT, false, false, __NR_setresuid32, NC, 0, NC, 0,
	 {1000, 0, 0, 0}, {0, 0, 0, 0}, caps_after::full},
	// An ordinary user moves only among its own ids; a refusal changes
	// none of them, even when part of the request was allowed.
	{"user setuid saved", USER, ROOT, false, false, __NR_setuid32, 3000, 0, 0, 0, {1000, 3000, 3000, 3000},
	 {0, 0, 0, 0}, caps_after::none},
	{"user setuid effective", USER, ROOT, false, false, __NR_setuid32, 2000, 0, 0, -EPERM, {1000, 2000, 3000, 2000},
	 {0, 0, 0, 0}, caps_after::none},
	{"user setuid stranger", USER, ROOT, false, false, __NR_setuid32, 4000, 0, 0, -EPERM, {1000, 2000, 3000, 2000},
	 {0, 0, 0, 0}, caps_after::none},
	{"user setreuid swap", USER, ROOT, false, false, __NR_setreuid32, 2000, 1000, 0, 0, {2000, 1000, 1000, 1000},
	 {0, 0, 0, 0}, caps_after::none},
	{"user setreuid effective = real", USER, ROOT, false, false, __NR_setreuid32, NC, 1000, 0, 0,
	 {1000, 1000, 3000, 1000}, {0, 0, 0, 0}, caps_after::none},
	{"user setreuid effective != real", USER, ROOT, false, false, __NR_setreuid32, NC, 2000, 0, 0,
	 {1000, 2000, 2000, 2000}, {0, 0, 0, 0}, caps_after::none},
	{"user setreuid real from saved", USER, ROOT, false, false, __NR_setreuid32, 3000, NC, 0, -EPERM,
	 {1000, 2000, 3000, 2000}, {0, 0, 0, 0}, caps_after::none},
	{"user setreuid half allowed", USER, ROOT, false, false, __NR_setreuid32, 2000, 4000, 0, -EPERM,
	 {1000, 2000, 3000, 2000}, {0, 0, 0, 0}, caps_after::none},
	{"user setresuid permutation", USER, ROOT, false, false, __NR_setresuid32, 3000, 1000, 2000, 0,
	 {3000, 1000, 2000, 1000}, {0, 0, 0, 0}, caps_after::none},
	{"user setresuid one stranger", USER, ROOT, false, false, __NR_setresuid32, 2000, 3000, 4000, -EPERM,
	 {1000, 2000, 3000, 2000}, {0, 0, 0, 0}, caps_after::none},
	{"user setfsuid stranger", USER, ROOT, false, false, __NR_setfsuid32, 4000, 0, 0, 2000, {1000, 2000, 3000, 2000},
	 {0, 0, 0, 0}, caps_after::none},
	{"user setfsuid saved", USER, ROOT, false, false, __NR_setfsuid32, 3000, 0, 0, 2000, {1000, 2000, 3000, 3000},
	 {0, 0, 0, 0}, caps_after::none},
	// Group ids: the same rules under CAP_SETGID, which root holds.
	{"root setgid", ROOT, ROOT, false, false, __NR_setgid32, 100, 0, 0, 0, {0, 0, 0, 0}, {100, 100, 100, 100},
	 caps_after::full},
	{"root setregid", ROOT, ROOT, false, false, __NR_setregid32, 100, 200, 0, 0, {0, 0, 0, 0}, {100, 200, 200, 200},
	 caps_after::full},
	{"root setresgid", ROOT, ROOT, false, false, __NR_setresgid32, 100, 200, 300, 0, {0, 0, 0, 0},
	 {100, 200, 300, 200}, caps_after::full},
	{"root setfsgid", ROOT, ROOT, false, false, __NR_setfsgid32, 500, 0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 500},
	 caps_after::full},
	{"user setgid saved", PLAIN, GROUPS, false, false, __NR_setgid32, 300, 0, 0, 0, {1000, 1000, 1000, 1000},
	 {100, 300, 300, 300}, caps_after::none},
	{"user setgid effective", PLAIN, GROUPS, false, false, __NR_setgid32, 200, 0, 0, -EPERM, {1000, 1000, 1000, 1000},
	 {100, 200, 300, 200}, caps_after::none},
	{"user setregid effective = real", PLAIN, GROUPS, false, false, __NR_setregid32, NC, 100, 0, 0,
	 {1000, 1000, 1000, 1000}, {100, 100, 300, 100}, caps_after::none},
	{"user setregid swap", PLAIN, GROUPS, false, false, __NR_setregid32, 200, 100, 0, 0, {1000, 1000, 1000, 1000},
	 {200, 100, 100, 100}, caps_after::none},
	{"user setregid real from saved", PLAIN, GROUPS, false, false, __NR_setregid32, 300, NC, 0, -EPERM,
	 {1000, 1000, 1000, 1000}, {100, 200, 300, 200}, caps_after::none},
	{"user setresgid permutation", PLAIN, GROUPS, false, false, __NR_setresgid32, 300, 100, 200, 0,
	 {1000, 1000, 1000, 1000}, {300, 100, 200, 100}, caps_after::none},
	{"user setresgid one stranger", PLAIN, GROUPS, false, false, __NR_setresgid32, 100, 100, 400, -EPERM,
	 {1000, 1000, 1000, 1000}, {100, 200, 300, 200}, caps_after::none},
	{"user setfsgid stranger", PLAIN, GROUPS, false, false, __NR_setfsgid32, 400, 0, 0, 200, {1000, 1000, 1000, 1000},
	 {100, 200, 300, 200}, caps_after::none},
	{"user setfsgid real", PLAIN, GROUPS, false, false, __NR_setfsgid32, 100, 0, 0, 200, {1000, 1000, 1000, 1000},
	 {100, 200, 300, 100}, caps_after::none},
};

// What the child of a case saw, in the shared page.
struct id_result {
	long setup, ret, dumpable;
	quad uid, gid;
	cap_data caps;
};

int run_id_case(void *arg)
{
	const id_case &c = *(const id_case *)arg;
	id_result *out = (id_result *)shared;
	out->setup = sc(__NR_setresgid32, c.gid_start.r, c.gid_start.e, c.gid_start.s);
	if (!out->setup && c.keepcaps)
		out->setup = prctl_(PR_SET_KEEPCAPS, 1);
	if (!out->setup)
		out->setup = sc(__NR_setresuid32, c.uid_start.r, c.uid_start.e, c.uid_start.s);
	if (!out->setup && c.nproc_zero)
		out->setup = set_limit(RLIMIT_NPROC, 0, RLIM_INFINITY);
	if (!out->setup)
		out->setup = prctl_(PR_SET_DUMPABLE, 1);
	out->ret = sc(c.nr, c.a, c.b, c.c);
	out->dumpable = prctl_(PR_GET_DUMPABLE);
	out->caps = caps_now();
	unsigned long id[3];
	sc(__NR_getresuid32, (long)&id[0], (long)&id[1], (long)&id[2]);
	out->uid = {id[0], id[1], id[2], 0};
	sc(__NR_getresgid32, (long)&id[0], (long)&id[1], (long)&id[2]);
	out->gid = {id[0], id[1], id[2], 0};
	// Read last: both calls answer the old file-system id, and may change it.
	out->uid.fs = (unsigned long)sc(__NR_setfsuid32, -1);
	out->gid.fs = (unsigned long)sc(__NR_setfsgid32, -1);
	return 0;
}

void check_quad(const quad &got, const quad &want)
{
	CHECK_EQ(got.r, want.r);
	CHECK_EQ(got.e, want.e);
	CHECK_EQ(got.s, want.s);
	CHECK_EQ(got.fs, want.fs);
}

void test_id_changes(void)
{
	group("root's starting point");
	unsigned long id[3] = {1, 1, 1};
	CHECK_EQ(sc(__NR_getresuid32, (long)&id[0], (long)&id[1], (long)&id[2]), 0);
	CHECK(id[0] == 0 && id[1] == 0 && id[2] == 0);
	const cap_data root = caps_now();
	CHECK_EQ(root.effective, root.permitted);
	CHECK(root.permitted & (1U << 7)); // CAP_SETUID
	CHECK_EQ(prctl_(PR_GET_KEEPCAPS), 0);
	// getresuid stops at the first fault.
	CHECK_EQ(sc(__NR_getresuid32, (long)&id[0], 0x10, (long)&id[2]), -EFAULT);
	CHECK_EQ(sc(__NR_getresgid32, 0x10, (long)&id[1], (long)&id[2]), -EFAULT);

	for (const id_case &c : id_cases) {
		group(c.name);
		umemset((void *)shared, 0xee, sizeof(id_result));
		int status = run_child(run_id_case, (void *)&c);
		CHECK_EQ(status, 0);
		const id_result &r = *(const id_result *)shared;
		CHECK_EQ(r.setup, 0);
		CHECK_EQ(r.ret, c.ret);
		check_quad(r.uid, c.uid);
		check_quad(r.gid, c.gid);
		// A changed effective or file-system id turns core dumps off.
		bool changed = c.uid.e != (unsigned long)c.uid_start.e || c.uid.fs != (unsigned long)c.uid_start.e ||
			       c.gid.e != (unsigned long)c.gid_start.e || c.gid.fs != (unsigned long)c.gid_start.e;
		CHECK_EQ(r.dumpable, changed ? 0 : 1);
		cap_data want = root;
		switch (c.caps) {
		case caps_after::full:
			break;
		case caps_after::none:
			want.effective = want.permitted = 0;
			break;
		case caps_after::permitted_only:
			want.effective = 0;
			break;
		case caps_after::no_fs:
			want.effective &= ~CAP_FS_MASK;
			break;
		case caps_after::fs_only:
			want.effective = want.permitted & CAP_FS_MASK;
			break;
		}
		CHECK_EQ(r.caps.effective, want.effective);
		CHECK_EQ(r.caps.permitted, want.permitted);
	}
}

// ---- capability records ----------------------------------------------------------------

void test_capability_records(void)
{
	group("capget and capset");
	cap_header h = {0, 0};
	cap_data d = {0x11, 0x22, 0x33};
	// A wrong version is answered with the right one, and nothing else.
	CHECK_EQ(sc(__NR_capget, (long)&h, (long)&d), -EINVAL);
	CHECK_EQ(h.version, CAP_VERSION);
	CHECK(d.effective == 0x11 && d.permitted == 0x22 && d.inheritable == 0x33);
	h = {CAP_VERSION, -5};
	CHECK_EQ(sc(__NR_capget, (long)&h, (long)&d), -EINVAL);
	h = {CAP_VERSION, 99999};
	CHECK_EQ(sc(__NR_capget, (long)&h, (long)&d), -ESRCH);
	h = {CAP_VERSION, (int)getpid_()};
	CHECK_EQ(sc(__NR_capget, (long)&h, (long)&d), 0);
	CHECK_EQ(d.effective, caps_now().effective);
	CHECK_EQ(sc(__NR_capget, (long)&h, 0x10), -EFAULT);

	// One's own sets: the effective within the permitted, the permitted
	// never grown. Another process's: refused, and without CAP_SETPCAP
	// before the data is read.
	long pid = ufork();
	if (pid == 0) {
		volatile long *out = shared;
		const cap_data now = caps_now();
		cap_header self = {CAP_VERSION, 0}, parent = {CAP_VERSION, (int)sc(__NR_getppid)};
		cap_data fewer = {now.effective & ~1U, now.permitted & ~1U, 0};
		cap_data regrow = {fewer.effective, now.permitted, 0};
		cap_data beyond = {now.effective, fewer.permitted, 0};
		out[0] = sc(__NR_capset, (long)&self, (long)&fewer);
		out[1] = caps_now().permitted == fewer.permitted && caps_now().effective == fewer.effective;
		out[2] = sc(__NR_capset, (long)&self, (long)&regrow);
		out[3] = sc(__NR_capset, (long)&self, (long)&beyond);
		out[4] = sc(__NR_capset, (long)&parent, (long)&fewer);
		out[5] = drop_capability(8 /* CAP_SETPCAP */);
		out[6] = sc(__NR_capset, (long)&parent, 0x10);
		out[7] = sc(__NR_capset, (long)&self, 0x10);
		uexit(0);
	}
	int status;
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, 0);
	static const long want[] = {0, 1, -EPERM, -EPERM, -EPERM, 0, -EPERM, -EFAULT};
	for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		if (shared[i] != want[i])
			uprintf("  result %u\n", i);
		CHECK_EQ(shared[i], want[i]);
	}
}

// ---- supplementary groups --------------------------------------------------------------

unsigned long group_list[2048];

int groups_child(void *)
{
	volatile long *out = shared;
	static const unsigned long unsorted[] = {30, 10, 20};
	unsigned long got[4] = {0, 0, 0, 0};
	out[0] = sc(__NR_setgroups32, 3, (long)unsorted);
	out[1] = sc(__NR_getgroups32, 0, 0);
	out[2] = sc(__NR_getgroups32, 4, (long)got);
	out[3] = got[0] == 10 && got[1] == 20 && got[2] == 30;
	out[4] = sc(__NR_getgroups32, 2, (long)got);
	out[5] = sc(__NR_getgroups32, -1, (long)got);
	out[6] = sc(__NR_setgroups32, 65537, (long)group_list);
	// A list that faults on the way in leaves the old one.
	out[7] = sc(__NR_setgroups32, 2, 0x10);
	out[8] = sc(__NR_getgroups32, 0, 0);
	// A long list spans page blocks and comes back sorted.
	for (int i = 0; i < 2048; i++)
		group_list[i] = 5000 - (unsigned long)i;
	out[9] = sc(__NR_setgroups32, 2048, (long)group_list);
	umemset(group_list, 0, sizeof(group_list));
	out[10] = sc(__NR_getgroups32, 2048, (long)group_list);
	bool sorted = true;
	for (int i = 0; i < 2048; i++)
		sorted = sorted && group_list[i] == 2953 + (unsigned long)i;
	out[11] = sorted;
	// A group in the list opens a group-only file; the list is taken
	// as given, unsorted.
	out[12] = sc(__NR_setgroups32, 3, (long)unsorted);
	out[13] = sc(__NR_setresuid32, 1000, 1000, 1000);
	long fd = sc(__NR_open, (long)"/creds/group-only", O_RDONLY, 0);
	out[14] = fd >= 0;
	sc(__NR_close, fd);
	// Without the capability the list stays.
	out[15] = sc(__NR_setgroups32, 0, 0);
	out[16] = sc(__NR_getgroups32, 0, 0);
	return 0;
}

int outsider_child(void *)
{
	static const unsigned long others[] = {30, 10};
	if (sc(__NR_setgroups32, 2, (long)others) || sc(__NR_setresuid32, 1000, 1000, 1000))
		return 10;
	return sc(__NR_open, (long)"/creds/group-only", O_RDONLY, 0) == -EACCES ? 0 : 11;
}

void test_groups(void)
{
	group("supplementary groups");
	long fd = sc(__NR_open, (long)"/creds/group-only", O_WRONLY | O_CREAT, 0040);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_fchown32, fd, 0, 20), 0);
	sc(__NR_close, fd);
	CHECK_EQ(sc(__NR_chmod, (long)"/creds/group-only", 0040), 0);

	CHECK_EQ(run_child(groups_child, nullptr), 0);
	static const long want[] = {0, 3, 3, 1, -EINVAL, -EINVAL, -EINVAL, -EFAULT, 3, 0, 2048, 1, 0, 0, 1, -EPERM, 3};
	for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		if (shared[i] != want[i])
			uprintf("  result %u\n", i);
		CHECK_EQ(shared[i], want[i]);
	}
	CHECK_EQ(run_child(outsider_child, nullptr), 0);
	sc(__NR_unlink, (long)"/creds/group-only");
}

// ---- 16-bit ids ----------------------------------------------------------------------

// The old calls with 16-bit ids, run in a child that ends as an ordinary
// user: 0xffff means "no change" on the way in, an id above 0xffff shows as
// the overflow id 65534 on the way out. Its checks print their failures;
// it exits 1 after one.
int uid16_child(void *)
{
	const int failed = checks_failed;
	u16 r = 1, e = 1, sv = 1;
	unsigned long r32, e32, s32;
	CHECK_EQ(sc(__NR_getuid), 0);

	// Groups: a 16-bit list in, -1 among them, then read back in both sizes.
	u16 in[3] = {5, 0xffff, 70}, out[4] = {};
	CHECK_EQ(sc(__NR_setgroups, 3, (long)in), 0);
	CHECK_EQ(sc(__NR_getgroups, 0, 0), 3);
	CHECK_EQ(sc(__NR_getgroups, 2, (long)out), -EINVAL);
	CHECK_EQ(sc(__NR_getgroups, -1, (long)out), -EINVAL);
	CHECK_EQ(sc(__NR_getgroups, 4, (long)out), 3);
	CHECK(out[0] == 5 && out[1] == 70 && out[2] == 65534 && out[3] == 0);
	unsigned long big[4] = {};
	CHECK_EQ(sc(__NR_getgroups32, 4, (long)big), 3);
	CHECK(big[0] == 5 && big[1] == 70 && big[2] == 0xffffffffUL);
	CHECK_EQ(sc(__NR_setgroups, 1, 0x10), -EFAULT);
	CHECK_EQ(sc(__NR_setgroups, 65537, (long)in), -EINVAL);

	// Owners: 0xffff keeps the owner, other values are taken as they are.
	long fd = sc(__NR_open, (long)"/creds/u16", O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0);
	stat64_rec st;
	CHECK_EQ(sc(__NR_chown, (long)"/creds/u16", 0xffff, 300), 0);
	CHECK_EQ(sc(__NR_stat64, (long)"/creds/u16", (long)&st), 0);
	CHECK(st.st_uid == 0 && st.st_gid == 300);
	CHECK_EQ(sc(__NR_fchown, fd, 7, 0xffff), 0);
	CHECK_EQ(sc(__NR_fstat64, fd, (long)&st), 0);
	CHECK(st.st_uid == 7 && st.st_gid == 300);
	CHECK_EQ(sc(__NR_symlink, (long)"u16", (long)"/creds/u16l"), 0);
	CHECK_EQ(sc(__NR_lchown, (long)"/creds/u16l", 8, 9), 0);
	CHECK_EQ(sc(__NR_lstat64, (long)"/creds/u16l", (long)&st), 0);
	CHECK(st.st_uid == 8 && st.st_gid == 9);
	CHECK_EQ(sc(__NR_stat64, (long)"/creds/u16", (long)&st), 0);
	CHECK(st.st_uid == 7 && st.st_gid == 300);
	sc(__NR_close, fd);
	sc(__NR_unlink, (long)"/creds/u16l");
	sc(__NR_unlink, (long)"/creds/u16");

	// Group ids: 0xffff leaves the effective and saved ones alone.
	CHECK_EQ(sc(__NR_setresgid, 100, 0xffff, 0xffff), 0);
	CHECK_EQ(sc(__NR_getresgid32, (long)&r32, (long)&e32, (long)&s32), 0);
	CHECK(r32 == 100 && e32 == 0 && s32 == 0);
	CHECK_EQ(sc(__NR_setregid, 0xffff, 200), 0);
	CHECK_EQ(sc(__NR_getgid), 100);
	CHECK_EQ(sc(__NR_getegid), 200);
	CHECK_EQ(sc(__NR_setgid, 70001), 0); // 16 bits: 4465
	CHECK_EQ(sc(__NR_getgid32), 70001 & 0xffff);
	CHECK_EQ(sc(__NR_setgid32, 70001), 0);
	CHECK_EQ(sc(__NR_getgid), 65534);
	CHECK_EQ(sc(__NR_getegid), 65534);
	CHECK_EQ(sc(__NR_getresgid, (long)&r, (long)&e, (long)&sv), 0);
	CHECK(r == 65534 && e == 65534 && sv == 65534);
	CHECK_EQ(sc(__NR_setfsgid, 0xffff), 70001); // the old fsgid, as the 32-bit call gives it

	// User ids, ending unprivileged.
	CHECK_EQ(sc(__NR_setresuid32, 70000, 70000, 70000), 0);
	CHECK_EQ(sc(__NR_getuid), 65534);
	CHECK_EQ(sc(__NR_geteuid), 65534);
	CHECK_EQ(sc(__NR_getuid32), 70000);
	CHECK_EQ(sc(__NR_getresuid, (long)&r, (long)&e, (long)&sv), 0);
	CHECK(r == 65534 && e == 65534 && sv == 65534);
	CHECK_EQ(sc(__NR_getresuid, (long)&r, 0x10, (long)&sv), -EFAULT);
	CHECK_EQ(sc(__NR_setuid, 0xffff), -EPERM);   // the 32-bit -1: not one of ours
	CHECK_EQ(sc(__NR_setreuid, 0xffff, 0xffff), 0); // changes nothing
	CHECK_EQ(sc(__NR_setresuid, 0xffff, 0xffff, 0xffff), 0);
	CHECK_EQ(sc(__NR_getuid32), 70000);
	CHECK_EQ(sc(__NR_geteuid32), 70000);
	CHECK_EQ(sc(__NR_setfsuid, 0xffff), 70000);
	CHECK_EQ(sc(__NR_setgroups, 1, (long)in), -EPERM);
	return checks_failed != failed;
}

void test_uid16(void)
{
	group("16-bit ids");
	CHECK_EQ(run_child(uid16_child, nullptr), 0);
}

// ---- process groups and sessions ------------------------------------------------------

int pause_forever(void *)
{
	for (;;)
		sc(__NR_pause);
}

// Forks a child that runs fn and tells through the pipe when it is ready.
long fork_ready(int (*fn)(int), int *fds)
{
	long pid = ufork();
	if (pid == 0)
		uexit(fn(fds[1]));
	char c;
	if (sc(__NR_read, fds[0], (long)&c, 1) != 1)
		return -1;
	return pid;
}

int new_session_then_wait(int ready)
{
	sc(__NR_setsid);
	sc(__NR_write, ready, (long)"s", 1);
	return pause_forever(nullptr);
}

// The program again, past an exec: it reports on descriptor 9 and waits.
constexpr int HOLD_FD = 9;
int exec_then_wait(int ready)
{
	sc(__NR_dup2, ready, HOLD_FD);
	const char *argv[] = {"creds", "hold", nullptr};
	const char *envp[] = {"HOME=/", nullptr};
	sc(__NR_execve, (long)"/bin/creds", (long)argv, (long)envp);
	return 1;
}

volatile u32 thread_release;
int wait_for_release(void *)
{
	while (!thread_release)
		ufutex(&thread_release, 0 /* FUTEX_WAIT */, 0);
	return 0;
}

int session_rules_child(void *)
{
	volatile long *out = shared;
	long me = getpid_();
	// Not a group leader: a session of its own, whose group it leads.
	out[0] = sc(__NR_setsid) == me;
	out[1] = sc(__NR_getsid, 0) == me && sc(__NR_getpgrp) == me && sc(__NR_getpgid, me) == me;
	out[2] = sc(__NR_setsid);       // already leads one
	out[3] = sc(__NR_setpgid, 0, 0); // a session leader keeps its group
	return 0;
}

int group_leader_child(void *)
{
	volatile long *out = shared;
	out[0] = sc(__NR_setpgid, 0, 0);
	out[1] = sc(__NR_getpgrp) == getpid_();
	out[2] = sc(__NR_setsid);
	return 0;
}

void test_sessions(void)
{
	group("sessions");
	CHECK_EQ(run_child(session_rules_child, nullptr), 0);
	CHECK_EQ(shared[0], 1);
	CHECK_EQ(shared[1], 1);
	CHECK_EQ(shared[2], -EPERM);
	CHECK_EQ(shared[3], -EPERM);
	CHECK_EQ(run_child(group_leader_child, nullptr), 0);
	CHECK_EQ(shared[0], 0);
	CHECK_EQ(shared[1], 1);
	CHECK_EQ(shared[2], -EPERM);
	CHECK_EQ(sc(__NR_getsid, 99999), -ESRCH);
	CHECK_EQ(sc(__NR_getpgid, 99999), -ESRCH);

	group("process groups");
	long my_group = sc(__NR_getpgrp);
	long a = ufork();
	if (a == 0)
		pause_forever(nullptr);
	long b = ufork();
	if (b == 0)
		pause_forever(nullptr);
	// A child moves into a group of its own, and another child joins it.
	CHECK_EQ(sc(__NR_getpgid, a), my_group);
	CHECK_EQ(sc(__NR_setpgid, a, 0), 0);
	CHECK_EQ(sc(__NR_getpgid, a), a);
	CHECK_EQ(sc(__NR_setpgid, b, a), 0);
	CHECK_EQ(sc(__NR_getpgid, b), a);
	CHECK_EQ(sc(__NR_getsid, a), sc(__NR_getsid, 0));
	// Bad requests.
	CHECK_EQ(sc(__NR_setpgid, b, -1), -EINVAL);
	CHECK_EQ(sc(__NR_setpgid, b, 99999), -EPERM); // no such group
	CHECK_EQ(sc(__NR_setpgid, 99999, 0), -ESRCH);
	CHECK_EQ(sc(__NR_setpgid, 1, 0), -ESRCH); // neither a child nor the caller
	// A thread is not a process.
	struct uthread t;
	thread_release = 0;
	CHECK_EQ(uthread_start(&t, wait_for_release, nullptr), 0);
	CHECK_EQ(sc(__NR_setpgid, t.tid, 0), -EINVAL);
	thread_release = 1;
	ufutex(&thread_release, 1 /* FUTEX_WAKE */, 1);
	uthread_join(&t);

	int fds[2];
	CHECK_EQ(sc(__NR_pipe, (long)fds), 0);
	// A child in a session of its own is out of reach, and so is its group.
	long c = fork_ready(new_session_then_wait, fds);
	CHECK(c > 0);
	CHECK_EQ(sc(__NR_getsid, c), c);
	CHECK_EQ(sc(__NR_setpgid, c, c), -EPERM);
	CHECK_EQ(sc(__NR_setpgid, b, c), -EPERM);
	// A child past an exec keeps its group.
	long d = fork_ready(exec_then_wait, fds);
	CHECK(d > 0);
	CHECK_EQ(sc(__NR_setpgid, d, d), -EACCES);
	CHECK_EQ(sc(__NR_getpgid, d), my_group);
	const long children[] = {a, b, c, d};
	for (long pid : children)
		CHECK_EQ(kill_and_reap(pid), pid);

	group("a group without its leader");
	// x leads a group, y joins it, x moves on: the group lives on in y,
	// and x may not start a session (its group would be in two).
	long x = ufork();
	if (x == 0) {
		char go;
		sc(__NR_read, fds[0], (long)&go, 1);
		shared[0] = sc(__NR_setsid);
		shared[1] = 1;
		pause_forever(nullptr);
	}
	long y = ufork();
	if (y == 0)
		pause_forever(nullptr);
	long z = ufork();
	if (z == 0)
		pause_forever(nullptr);
	CHECK_EQ(sc(__NR_setpgid, z, 0), 0);
	CHECK_EQ(sc(__NR_setpgid, x, 0), 0);
	CHECK_EQ(sc(__NR_setpgid, y, x), 0);
	CHECK_EQ(sc(__NR_setpgid, x, z), 0);
	CHECK_EQ(sc(__NR_getpgid, y), x);
	shared[1] = 0;
	CHECK_EQ(sc(__NR_write, fds[1], (long)"g", 1), 1);
	for (int i = 0; i < 100 && !shared[1]; i++)
		sleep_ms(10);
	CHECK_EQ(shared[1], 1);
	CHECK_EQ(shared[0], -EPERM);
	// Its number still names the group after x has gone, until the last
	// member leaves it.
	CHECK_EQ(kill_and_reap(x), x);
	CHECK_EQ(sc(__NR_setpgid, z, x), 0);
	CHECK_EQ(sc(__NR_getpgid, z), x);
	CHECK_EQ(kill_and_reap(y), y);
	CHECK_EQ(sc(__NR_setpgid, z, z), 0);
	CHECK_EQ(sc(__NR_setpgid, z, x), -EPERM);
	CHECK_EQ(kill_and_reap(z), z);
	sc(__NR_close, fds[0]);
	sc(__NR_close, fds[1]);
}

// ---- system names -----------------------------------------------------------------------

int names_without_capability(void *how)
{
	static const char name[] = "not-allowed";
	if (how ? sc(__NR_setresuid32, 1000, 1000, 1000) : drop_capability(CAP_ENV_ADMIN))
		return 10;
	if (sc(__NR_sethostname, (long)name, 11) != -EPERM)
		return 11;
	return sc(__NR_setdomainname, (long)name, 11) == -EPERM ? 0 : 12;
}

void test_names(void)
{
	static utsname_record saved, u;
	CHECK_EQ(sc(__NR_uname, (long)&saved), 0);
	CHECK_EQ(sc(__NR_uname, 0x10), -EFAULT);
	CHECK_EQ(sc(__NR_uname, (long)0xc0000000UL), -EFAULT);
	char *p = page_before_hole();
	CHECK(p != nullptr);
	static const char long_name[] = "a-name-of-exactly-sixty-four-characters-for-the-node-and-domain!";
	static_assert(sizeof(long_name) == 65);

	static const struct {
		const char *what;
		long nr;
		unsigned field; // offset in the record
	} setters[] = {
		{"sethostname", __NR_sethostname, __builtin_offsetof(utsname_record, nodename)},
		{"setdomainname", __NR_setdomainname, __builtin_offsetof(utsname_record, domainname)},
	};
	for (const auto &s : setters) {
		group(s.what);
		auto field = [&]() { return (const char *)&u + s.field; };
		CHECK_EQ(sc(s.nr, (long)long_name, 64), 0);
		CHECK_EQ(sc(__NR_uname, (long)&u), 0);
		CHECK(!umemcmp(field(), long_name, 65));
		// The length counts, not a terminating zero in the bytes.
		CHECK_EQ(sc(s.nr, (long)"short-name", 5), 0);
		CHECK_EQ(sc(__NR_uname, (long)&u), 0);
		CHECK(!umemcmp(field(), "short", 6));
		// Too long, negative, or faulting: the name stays.
		CHECK_EQ(sc(s.nr, (long)long_name, 65), -EINVAL);
		CHECK_EQ(sc(s.nr, (long)long_name, -1), -EINVAL);
		CHECK_EQ(sc(s.nr, 0x10, 8), -EFAULT);
		umemcpy(p + PAGE - 4, "abcd", 4);
		CHECK_EQ(sc(s.nr, (long)(p + PAGE - 4), 5), -EFAULT);
		CHECK_EQ(sc(s.nr, (long)(p + PAGE - 4), 4), 0);
		CHECK_EQ(sc(__NR_uname, (long)&u), 0);
		CHECK(!umemcmp(field(), "abcd", 5));
		CHECK_EQ(sc(s.nr, (long)"", 0), 0);
		CHECK_EQ(sc(__NR_uname, (long)&u), 0);
		CHECK_EQ(field()[0], 0);
		// The other names are not touched.
		CHECK(!umemcmp(u.sysname, saved.sysname, 65) && !umemcmp(u.release, saved.release, 65));
	}
	group("names need the administrator");
	CHECK_EQ(sc(__NR_sethostname, (long)"guarded", 7), 0);
	CHECK_EQ(run_child(names_without_capability, nullptr), 0);
	CHECK_EQ(run_child(names_without_capability, (void *)1), 0);
	CHECK_EQ(sc(__NR_uname, (long)&u), 0);
	CHECK(!umemcmp(u.nodename, "guarded", 8));
	CHECK_EQ(sc(__NR_sethostname, (long)saved.nodename, (long)ustrlen(saved.nodename)), 0);
	CHECK_EQ(sc(__NR_setdomainname, (long)saved.domainname, (long)ustrlen(saved.domainname)), 0);
	CHECK_EQ(sc(__NR_uname, (long)&u), 0);
	CHECK(!umemcmp(u.nodename, saved.nodename, ustrlen(saved.nodename) + 1));
	CHECK(!umemcmp(u.domainname, saved.domainname, ustrlen(saved.domainname) + 1));
	sc(__NR_munmap, (long)p, PAGE);
}

// ---- resource limits --------------------------------------------------------------------

int nofile_child(void *)
{
	volatile long *out = shared;
	out[0] = set_limit(RLIMIT_NOFILE, 8, 16);
	long last = -1, fd;
	while ((fd = sc(__NR_open, (long)"/", O_RDONLY, 0)) >= 0)
		last = fd;
	out[1] = last;
	out[2] = fd;
	out[3] = sc(__NR_dup, 0);
	out[4] = sc(__NR_fcntl64, 0, F_DUPFD, 8);
	out[5] = sc(__NR_dup2, 0, 8);
	int fds[2];
	sc(__NR_close, 7);
	out[6] = sc(__NR_pipe, (long)fds);
	out[7] = sc(__NR_dup2, 0, 7);
	// A higher soft limit opens more; without CAP_SYS_RESOURCE the hard
	// limit only comes down.
	out[8] = set_limit(RLIMIT_NOFILE, 16, 16);
	out[9] = sc(__NR_dup, 0);
	out[10] = drop_capability(CAP_SYS_RESOURCE);
	out[11] = set_limit(RLIMIT_NOFILE, 16, 32);
	out[12] = set_limit(RLIMIT_NOFILE, 12, 12);
	out[13] = set_limit(RLIMIT_NOFILE, 12, 16);
	struct rlimit r = {0, 0};
	get_limit(RLIMIT_NOFILE, &r);
	out[14] = r.rlim_cur == 12 && r.rlim_max == 12;
	// Limits are inherited.
	long pid = ufork();
	if (pid == 0) {
		struct rlimit c = {0, 0};
		get_limit(RLIMIT_NOFILE, &c);
		uexit(c.rlim_cur == 12 && c.rlim_max == 12 ? 0 : 1);
	}
	int status = -1;
	wait_(pid, &status);
	out[15] = status;
	return 0;
}

// The process limit binds an ordinary user's fork, not root's.
int nproc_child(void *)
{
	volatile long *out = shared;
	out[0] = set_limit(RLIMIT_NPROC, 0, RLIM_INFINITY);
	long pid = ufork();
	if (pid == 0)
		uexit(0);
	int status;
	out[1] = pid > 0 && wait_(pid, &status) == pid;
	out[2] = set_limit(RLIMIT_NPROC, 1, RLIM_INFINITY);
	out[3] = sc(__NR_setresuid32, 1000, 1000, 1000);
	out[4] = ufork();
	if (out[4] == 0)
		uexit(0);
	return 0;
}

void test_limits(void)
{
	group("limits");
	struct rlimit r;
	CHECK_EQ(get_limit(RLIM_NLIMITS, &r), -EINVAL);
	CHECK_EQ(get_limit(-1, &r), -EINVAL);
	CHECK_EQ(sc(__NR_setrlimit, RLIM_NLIMITS, (long)&r), -EINVAL);
	CHECK_EQ(get_limit(RLIMIT_NOFILE, (struct rlimit *)0x10), -EFAULT);
	CHECK_EQ(sc(__NR_setrlimit, RLIMIT_NOFILE, 0x10), -EFAULT);
	// The old call reports infinity as the largest signed value.
	struct rlimit old = {0, 0};
	CHECK_EQ(get_limit(RLIMIT_CPU, &r), 0);
	CHECK(r.rlim_cur == RLIM_INFINITY && r.rlim_max == RLIM_INFINITY);
	CHECK_EQ(sc(__NR_getrlimit, RLIMIT_CPU, (long)&old), 0);
	CHECK(old.rlim_cur == 0x7fffffff && old.rlim_max == 0x7fffffff);
	CHECK_EQ(sc(__NR_getrlimit, RLIM_NLIMITS, (long)&old), -EINVAL);

	struct rlimit saved;
	CHECK_EQ(get_limit(RLIMIT_NOFILE, &saved), 0);
	CHECK_EQ(set_limit(RLIMIT_NOFILE, 20, 10), -EINVAL);
	// Above the system's ceiling even root may not go; up to it, it may.
	CHECK_EQ(set_limit(RLIMIT_NOFILE, 1024, NR_OPEN + 1), -EPERM);
	CHECK_EQ(set_limit(RLIMIT_NOFILE, 1024, NR_OPEN), 0);
	CHECK_EQ(get_limit(RLIMIT_NOFILE, &r), 0);
	CHECK(r.rlim_cur == 1024 && r.rlim_max == NR_OPEN);
	CHECK_EQ(set_limit(RLIMIT_NOFILE, saved.rlim_cur, saved.rlim_max), 0);

	group("open files limit");
	CHECK_EQ(run_child(nofile_child, nullptr), 0);
	static const long want[] = {0, 7, -EMFILE, -EMFILE, -EINVAL, -EBADF, -EMFILE, 7, 0, 8, 0, -EPERM, 0, -EPERM, 1, 0};
	for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		if (shared[i] != want[i])
			uprintf("  result %u\n", i);
		CHECK_EQ(shared[i], want[i]);
	}

	group("process limit");
	CHECK_EQ(run_child(nproc_child, nullptr), 0);
	CHECK_EQ(shared[0], 0);
	CHECK_EQ(shared[1], 1);
	CHECK_EQ(shared[2], 0);
	CHECK_EQ(shared[3], 0);
	CHECK_EQ(shared[4], -EAGAIN);

	group("cpu limit");
	// A soft limit of 0 would read as never set: it is stored as 1.
	long pid = ufork();
	if (pid == 0) {
		struct rlimit c = {0, 0};
		if (set_limit(RLIMIT_CPU, 0, RLIM_INFINITY) || get_limit(RLIMIT_CPU, &c))
			uexit(10);
		uexit(c.rlim_cur == 1 && c.rlim_max == RLIM_INFINITY ? 0 : 11);
	}
	int status;
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, 0);
}

// ---- usage and times ---------------------------------------------------------------------

constexpr int TOUCHED_PAGES = 64;

int busy_child(void *)
{
	long a = sc(__NR_mmap2, 0, TOUCHED_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!is_addr(a))
		return 1;
	for (int i = 0; i < TOUCHED_PAGES; i++)
		((volatile char *)a)[i * PAGE] = 1;
	burn_ticks(10);
	return 0;
}

long total_ticks(const struct tms &t) { return t.tms_utime + t.tms_stime; }
long long total_us(const struct rusage &r)
{
	return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}
long total_ms(const struct rusage &r) { return (long)(total_us(r) / 1000); }
// Times converted from ticks each on its own may differ from their sum
// converted by a microsecond or two.
bool about(long long a, long long b) { return a - b <= 10 && b - a <= 10; }

// Runs in a fresh process, so that the children's totals start at zero.
int usage_child(void *)
{
	volatile long *out = shared;
	struct rusage ru, waited;
	struct tms tm;
	umemset(&ru, 0x5a, sizeof(ru));
	out[0] = sc(__NR_getrusage, RUSAGE_CHILDREN, (long)&ru);
	out[1] = total_ms(ru) == 0 && ru.ru_minflt == 0 && ru.ru_nvcsw == 0;
	sc(__NR_times, (long)&tm);
	out[2] = tm.tms_cutime + tm.tms_cstime;

	long pid = ufork();
	if (pid == 0)
		uexit(busy_child(nullptr));
	int status = -1;
	umemset(&waited, 0x5a, sizeof(waited));
	out[3] = wait_(pid, &status, &waited) == pid && status == 0;
	// wait4's record and the children's totals both hold the child's
	// time (100 ms) and its faults.
	out[4] = total_ms(waited) >= 100 && total_ms(waited) < 2000;
	out[5] = waited.ru_minflt >= TOUCHED_PAGES;
	out[6] = sc(__NR_getrusage, RUSAGE_CHILDREN, (long)&ru);
	out[7] = about(total_us(ru), total_us(waited)) && ru.ru_minflt == waited.ru_minflt;
	sc(__NR_times, (long)&tm);
	out[8] = tm.tms_cutime + tm.tms_cstime >= 10;
	// The process's own record: the fields this system keeps are filled,
	// the others 0.
	out[9] = sc(__NR_getrusage, RUSAGE_SELF, (long)&ru);
	out[10] = ru.ru_minflt > 0 && ru.ru_maxrss == 0 && ru.ru_ixrss == 0 && ru.ru_idrss == 0 && ru.ru_isrss == 0 &&
		  ru.ru_nswap == 0 && ru.ru_msgsnd == 0 && ru.ru_msgrcv == 0 && ru.ru_nsignals == 0;
	// A child's totals include the children it waited for.
	pid = ufork();
	if (pid == 0) {
		long grandchild = ufork();
		if (grandchild == 0)
			uexit(busy_child(nullptr));
		int s = -1;
		uexit(wait_(grandchild, &s) == grandchild && s == 0 ? 0 : 1);
	}
	struct rusage before = ru;
	sc(__NR_getrusage, RUSAGE_CHILDREN, (long)&before);
	umemset(&waited, 0x5a, sizeof(waited));
	out[13] = wait_(pid, &status, &waited) == pid && status == 0 && total_ms(waited) >= 100 &&
		  waited.ru_minflt >= TOUCHED_PAGES;
	sc(__NR_getrusage, RUSAGE_CHILDREN, (long)&ru);
	out[14] = about(total_us(ru) - total_us(before), total_us(waited)) && ru.ru_minflt - before.ru_minflt == waited.ru_minflt;
	// Stop and continue reports fill the record as well.
	pid = ufork();
	if (pid == 0)
		pause_forever(nullptr);
	sc(__NR_kill, pid, SIGSTOP);
	umemset(&waited, 0x5a, sizeof(waited));
	out[11] = sc(__NR_wait4, pid, (long)&status, 2 /* WUNTRACED */, (long)&waited) == pid &&
		  waited.ru_minflt > 0 && waited.ru_maxrss == 0 && total_ms(waited) < 2000;
	sc(__NR_kill, pid, SIGCONT);
	umemset(&waited, 0x5a, sizeof(waited));
	out[12] = sc(__NR_wait4, pid, (long)&status, 8 /* WCONTINUED */, (long)&waited) == pid &&
		  waited.ru_minflt > 0 && waited.ru_maxrss == 0 && total_ms(waited) < 2000;
	kill_and_reap(pid);
	return 0;
}

void test_usage_and_times(void)
{
	group("getrusage");
	struct rusage ru;
	CHECK_EQ(sc(__NR_getrusage, 1, (long)&ru), -EINVAL);
	CHECK_EQ(sc(__NR_getrusage, RUSAGE_BOTH, (long)&ru), -EINVAL);
	CHECK_EQ(sc(__NR_getrusage, RUSAGE_SELF, 0x10), -EFAULT);
	CHECK_EQ(sc(__NR_getrusage, RUSAGE_CHILDREN, (long)0xc0000000UL), -EFAULT);
	CHECK_EQ(run_child(usage_child, nullptr), 0);
	static const long want[] = {0, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1};
	for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		if (shared[i] != want[i])
			uprintf("  result %u\n", i);
		CHECK_EQ(shared[i], want[i]);
	}

	group("times");
	struct tms before, after;
	long t0 = sc(__NR_times, (long)&before);
	CHECK(t0 > 0);
	CHECK_EQ(sleep_ms(100), 0);
	long t1 = sc(__NR_times, 0);
	// 100 clock ticks a second.
	CHECK(t1 - t0 >= 10 && t1 - t0 < 1000);
	// The process's own time grows with the processor time it uses (the
	// children's stays: none was waited for).
	burn_ticks(10);
	CHECK(sc(__NR_times, (long)&after) >= t1);
	CHECK(total_ticks(after) - total_ticks(before) >= 10);
	CHECK_EQ(after.tms_cutime + after.tms_cstime, before.tms_cutime + before.tms_cstime);
	CHECK_EQ(sc(__NR_times, 0x10), -EFAULT);
}

// ---- priorities ------------------------------------------------------------------------

int priority_child(void *)
{
	volatile long *out = shared;
	// Nice values are clamped; getpriority answers 20 - nice.
	out[0] = sc(__NR_setpriority, PRIO_PROCESS, 0, 100);
	out[1] = sc(__NR_getpriority, PRIO_PROCESS, 0);
	out[2] = sc(__NR_setpriority, PRIO_PROCESS, 0, -100);
	out[3] = sc(__NR_getpriority, PRIO_PROCESS, 0);
	// A group: every member changes.
	sc(__NR_setpgid, 0, 0);
	long member = ufork();
	if (member == 0)
		pause_forever(nullptr);
	out[4] = sc(__NR_setpriority, PRIO_PGRP, 0, 5);
	out[5] = sc(__NR_getpriority, PRIO_PROCESS, member);
	kill_and_reap(member);
	// An ordinary user may weaken itself, not strengthen again, and may
	// not touch another user's process (its root parent).
	if (sc(__NR_setresuid32, 1000, 1000, 1000))
		return 10;
	out[6] = sc(__NR_setpriority, PRIO_PROCESS, 0, 10);
	out[7] = sc(__NR_setpriority, PRIO_PROCESS, 0, 0);
	out[8] = sc(__NR_setpriority, PRIO_PROCESS, sc(__NR_getppid), 10);
	out[9] = sc(__NR_getpriority, PRIO_PROCESS, 0);
	return 0;
}

void test_priorities(void)
{
	group("priorities");
	CHECK_EQ(sc(__NR_getpriority, 3, 0), -EINVAL);
	CHECK_EQ(sc(__NR_setpriority, 3, 0, 0), -EINVAL);
	CHECK_EQ(sc(__NR_setpriority, -1, 0, 0), -EINVAL);
	CHECK_EQ(sc(__NR_getpriority, PRIO_PROCESS, 99999), -ESRCH);
	CHECK_EQ(sc(__NR_setpriority, PRIO_USER, 54321, 0), -ESRCH);
	CHECK_EQ(sc(__NR_getpriority, PRIO_USER, 54321), -ESRCH);
	CHECK_EQ(run_child(priority_child, nullptr), 0);
	static const long want[] = {0, 1, 0, 40, 0, 15, 0, -EACCES, -EPERM, 10};
	for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		if (shared[i] != want[i])
			uprintf("  result %u\n", i);
		CHECK_EQ(shared[i], want[i]);
	}
}

// ---- prctl and umask ---------------------------------------------------------------------

// The grandchild of a parent that dies: it waits for the parent-death
// signal and reports it in the shared page.
int orphan_to_be(int ready)
{
	volatile long *out = shared;
	unsigned long set[2] = {1UL << (SIGUSR2 - 1), 0};
	sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)set, 0, 8);
	out[1] = prctl_(PR_SET_PDEATHSIG, SIGUSR2);
	sc(__NR_write, ready, (long)"r", 1);
	siginfo_t si;
	out[2] = take_signal(1ULL << (SIGUSR2 - 1), &si, 5);
	out[0] = 1;
	return 0;
}

int dying_parent(void *arg)
{
	int *fds = (int *)arg;
	long pid = ufork();
	if (pid == 0)
		uexit(orphan_to_be(fds[1]));
	char c;
	return sc(__NR_read, fds[0], (long)&c, 1) == 1 ? 0 : 1;
}

int dumps_core(void *dumpable)
{
	if (set_limit(RLIMIT_CORE, RLIM_INFINITY, RLIM_INFINITY) || sc(__NR_chdir, (long)"/creds"))
		return 10;
	if (prctl_(PR_SET_DUMPABLE, (long)dumpable))
		return 11;
	sc(__NR_kill, getpid_(), SIGQUIT);
	return 12;
}

int dumpable_after_setuid(void *)
{
	if (prctl_(PR_GET_DUMPABLE) != 1 || sc(__NR_setuid32, 1000))
		return 10;
	return (int)prctl_(PR_GET_DUMPABLE);
}

void test_prctl(void)
{
	group("prctl names");
	char name[16];
	static const char twenty[] = "creds-twenty-letters";
	static_assert(sizeof(twenty) == 21);
	CHECK_EQ(prctl_(PR_SET_NAME, (long)twenty), 0);
	umemset(name, 0x5a, sizeof(name));
	CHECK_EQ(prctl_(PR_GET_NAME, (long)name), 0);
	CHECK(!umemcmp(name, twenty, 15) && name[15] == 0);
	// A short name at the very end of the memory: read up to its zero.
	char *p = page_before_hole();
	CHECK(p != nullptr);
	umemcpy(p + PAGE - 6, "short", 6);
	CHECK_EQ(prctl_(PR_SET_NAME, (long)(p + PAGE - 6)), 0);
	CHECK_EQ(prctl_(PR_GET_NAME, (long)name), 0);
	CHECK(!umemcmp(name, "short", 6));
	umemcpy(p + PAGE - 3, "abc", 3);
	CHECK_EQ(prctl_(PR_SET_NAME, (long)(p + PAGE - 3)), -EFAULT);
	CHECK_EQ(prctl_(PR_SET_NAME, 0x10), -EFAULT);
	CHECK_EQ(prctl_(PR_GET_NAME, 0x10), -EFAULT);
	CHECK_EQ(prctl_(PR_GET_NAME, (long)(p + PAGE - 8)), -EFAULT);
	CHECK_EQ(prctl_(PR_GET_NAME, (long)name), 0);
	CHECK(!umemcmp(name, "short", 6));
	CHECK_EQ(prctl_(PR_SET_NAME, (long)"creds"), 0);
	sc(__NR_munmap, (long)p, PAGE);

	group("parent-death signal");
	int v = -1;
	CHECK_EQ(prctl_(PR_GET_PDEATHSIG, (long)&v), 0);
	CHECK_EQ(v, 0);
	CHECK_EQ(prctl_(PR_SET_PDEATHSIG, 65), -EINVAL);
	CHECK_EQ(prctl_(PR_SET_PDEATHSIG, -1), -EINVAL);
	CHECK_EQ(prctl_(PR_SET_PDEATHSIG, SIGUSR1), 0);
	CHECK_EQ(prctl_(PR_GET_PDEATHSIG, (long)&v), 0);
	CHECK_EQ(v, SIGUSR1);
	CHECK_EQ(prctl_(PR_GET_PDEATHSIG, 0x10), -EFAULT);
	// A child does not inherit it.
	long pid = ufork();
	if (pid == 0) {
		int c = -1;
		uexit(prctl_(PR_GET_PDEATHSIG, (long)&c) == 0 && c == 0 ? 0 : 1);
	}
	int status;
	CHECK_EQ(wait_(pid, &status), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(prctl_(PR_SET_PDEATHSIG, 0), 0);
	// Delivered when the parent dies.
	int fds[2];
	CHECK_EQ(sc(__NR_pipe, (long)fds), 0);
	umemset((void *)shared, 0, 4 * sizeof(long));
	CHECK_EQ(run_child(dying_parent, fds), 0);
	for (int i = 0; i < 100 && !shared[0]; i++)
		sleep_ms(20);
	CHECK_EQ(shared[0], 1);
	CHECK_EQ(shared[1], 0);
	CHECK_EQ(shared[2], SIGUSR2);
	sc(__NR_close, fds[0]);
	sc(__NR_close, fds[1]);

	group("dumpable");
	CHECK_EQ(prctl_(PR_GET_DUMPABLE), 1);
	CHECK_EQ(prctl_(PR_SET_DUMPABLE, 2), -EINVAL);
	CHECK_EQ(prctl_(PR_GET_DUMPABLE), 1);
	// A change of effective id follows the set-id dump policy (off).
	CHECK_EQ(run_child(dumpable_after_setuid, nullptr), 0);
	// The core bit of the wait status follows the flag.
	CHECK_EQ(run_child(dumps_core, (void *)0), SIGQUIT);
	CHECK_EQ(sc(__NR_unlink, (long)"/creds/core"), -ENOENT);
	CHECK_EQ(run_child(dumps_core, (void *)1), 0x80 | SIGQUIT);
	CHECK_EQ(sc(__NR_unlink, (long)"/creds/core"), 0);

	group("keep capabilities, timing, unknown options");
	CHECK_EQ(prctl_(PR_GET_KEEPCAPS), 0);
	CHECK_EQ(prctl_(PR_SET_KEEPCAPS, 2), -EINVAL);
	CHECK_EQ(prctl_(PR_SET_KEEPCAPS, 1), 0);
	CHECK_EQ(prctl_(PR_GET_KEEPCAPS), 1);
	CHECK_EQ(prctl_(PR_SET_KEEPCAPS, 0), 0);
	CHECK_EQ(prctl_(PR_GET_KEEPCAPS), 0);
	CHECK_EQ(prctl_(PR_GET_TIMING), 0);
	CHECK_EQ(prctl_(PR_SET_TIMING, 0), 0);
	CHECK_EQ(prctl_(PR_SET_TIMING, 1), -EINVAL);
	static const long unknown[] = {0,  PR_GET_UNALIGN, PR_SET_UNALIGN, PR_GET_FPEMU, PR_SET_FPEMU, PR_GET_FPEXC,
				       PR_SET_FPEXC, 17, 18, PR_GET_ENDIAN, PR_SET_ENDIAN, 23, 1000, -1};
	for (long option : unknown)
		CHECK_EQ(sc(__NR_prctl, option, (long)&v, 0, 0, 0), -EINVAL);

	group("personality");
	CHECK_EQ(sc(__NR_personality, 0xffffffff), 0);
	CHECK_EQ(sc(__NR_personality, STICKY_TIMEOUTS), 0);
	CHECK_EQ(sc(__NR_personality, 0xffffffff), STICKY_TIMEOUTS);
	// select leaves the caller's time as given, and otherwise writes
	// back what was left.
	struct {
		long sec, usec;
	} tv = {0, 20000};
	CHECK_EQ(sc(__NR__newselect, 0, 0, 0, 0, (long)&tv), 0);
	CHECK(tv.sec == 0 && tv.usec == 20000);
	// A personality no domain serves falls back to the default domain.
	CHECK_EQ(sc(__NR_personality, 8), STICKY_TIMEOUTS);
	CHECK_EQ(sc(__NR_personality, 0xffffffff), 8);
	CHECK_EQ(sc(__NR_personality, 0), 8);
	CHECK_EQ(sc(__NR__newselect, 0, 0, 0, 0, (long)&tv), 0);
	CHECK(tv.sec == 0 && tv.usec == 0);

	group("umask");
	long old = sc(__NR_umask, 022);
	CHECK_EQ(sc(__NR_umask, 01777), 022);
	CHECK_EQ(sc(__NR_umask, old), 0777);
}

} // namespace

int test_main(int argc, char **argv)
{
	// The image test_sessions starts past an exec: it reports and waits.
	if (argc == 2 && !umemcmp(argv[1], "hold", 5)) {
		sc(__NR_write, HOLD_FD, (long)"h", 1);
		pause_forever(nullptr);
	}
	long page = sc(__NR_mmap2, 0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(page));
	if (!is_addr(page))
		return 1;
	shared = (volatile long *)page;
	CHECK_EQ(sc(__NR_mkdir, (long)"/creds", 0755), 0);

	test_id_changes();
	test_capability_records();
	test_groups();
	test_uid16();
	test_sessions();
	test_names();
	test_limits();
	test_usage_and_times();
	test_priorities();
	test_prctl();
	sc(__NR_rmdir, (long)"/creds");
	return 0;
}
