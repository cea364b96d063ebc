// A seeded fuzzer of the container calls, run as init of its own initrd
// with the qzdev and envctl modules loaded from /lib: the beancounter
// calls (510-513), the fair-share calls (500-505) against a model of the
// nodes, and the control device /dev/qzctl. Each call must give the error
// its input earns, a caller without the right is refused, and from inside
// an environment (as its root) nothing reaches the host or a second
// environment; a fork bomb and a memory hog there are held by their
// limits. At the end no environment, node, task, environment record or
// memory is left over.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include "../modules/envctl.h"
#include <kavix/ubstat.h>
#include <kavix/resource.h>

namespace {

constexpr int CAP_SYS_ADMIN_ = 21, CAP_SETUID_ = 7, CAP_SYS_RESOURCE_ = 24, CAP_SETVEID_ = 29;
constexpr unsigned long UB_MAX = 0x7fffffffUL;
constexpr unsigned int INIT_NODE = 0x7fffffffU, MAX_WEIGHT = 65535U;
constexpr int SET_RATE = 0, DROP_RATE = 1, GET_RATE = 2;
constexpr u64 DEF_PERMS = 4;

using rng = urng;

unsigned long calls;

// path + "/" + a number, for the /proc files named by ids.
void path_of(char *out, const char *dir, long n, const char *tail)
{
	unsigned long k = ustrlen(dir);
	umemcpy(out, dir, k);
	out[k++] = '/';
	char digits[16];
	int d = 0;
	unsigned long v = n < 0 ? (unsigned long)-n : (unsigned long)n;
	do
		digits[d++] = (char)('0' + v % 10);
	while (v /= 10);
	if (n < 0)
		out[k++] = '-';
	while (d)
		out[k++] = digits[--d];
	unsigned long t = ustrlen(tail);
	umemcpy(out + k, tail, t + 1);
}

long xc(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
	calls++;
	return sc(nr, a, b, c, d, e);
}

long setublimit(long id, long res, unsigned long barrier, unsigned long limit)
{
	unsigned long pair[2] = {barrier, limit};
	return xc(__NR_setublimit, id, res, (long)pair);
}

struct ubnotifrq no_signal = {100, 0};

// ---- what /proc shows ----

char text[65536];

// Field col (1: held ... 5: failcnt) of resource name in a resources file.
long bc_field(long id, const char *name, int col)
{
	char path[64];
	path_of(path, "/proc/bc", id, "/resources");
	if (uslurp(path, text, sizeof(text)) <= 0)
		return -1;
	unsigned long n = ustrlen(name);
	for (char *p = text; *p;) {
		while (*p == ' ')
			p++;
		if (!umemcmp(p, name, n) && p[n] == ' ') {
			p += n;
			long v = -1;
			for (int k = 0; k < col; k++) {
				while (*p == ' ')
					p++;
				v = 0;
				while (*p >= '0' && *p <= '9')
					v = v * 10 + (*p++ - '0');
			}
			return v;
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return -1;
}

long count_lines(const char *path)
{
	long n = uslurp(path, text, sizeof(text));
	if (n < 0)
		return n;
	long lines = 0;
	for (long k = 0; k < n; k++)
		lines += text[k] == '\n';
	return lines;
}

// The weight column of node id in /proc/fairsched2, -1 when not listed.
long listed_weight(unsigned int id)
{
	if (uslurp("/proc/fairsched2", text, sizeof(text)) <= 0)
		return -2;
	for (char *p = text; *p;) {
		char *q = p;
		while (*q == ' ')
			q++;
		unsigned long v = 0;
		bool digits = *q >= '0' && *q <= '9';
		while (*q >= '0' && *q <= '9')
			v = v * 10 + (unsigned long)(*q++ - '0');
		if (digits && v == id) {
			while (*q == ' ')
				q++;
			long w = 0;
			while (*q >= '0' && *q <= '9')
				w = w * 10 + (*q++ - '0');
			return w;
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return -1;
}

// The numbered entries of a /proc directory: its tasks.
long count_pids(const char *dir)
{
	long fd = sc(__NR_open, (long)dir, 0200000 /* O_DIRECTORY */);
	if (fd < 0)
		return fd;
	static char buf[8192];
	long pids = 0;
	for (;;) {
		long n = sc(__NR_getdents64, fd, (long)buf, sizeof(buf));
		if (n <= 0)
			break;
		for (long off = 0; off < n;) {
			u16 reclen = *(u16 *)(buf + off + 16);
			const char *name = buf + off + 19;
			pids += name[0] >= '1' && name[0] <= '9';
			off += reclen;
		}
	}
	sc(__NR_close, fd);
	return pids;
}

bool pid_listed(const char *dir, long pid)
{
	char path[64];
	path_of(path, dir, pid, "");
	stat64_rec st;
	return sc(__NR_stat64, (long)path, (long)&st) == 0;
}

// Slab bytes in use once the caches have settled (CPU slabs given back,
// unused dentries and inodes dropped), or -1.
long settled_slab_bytes()
{
	if (!uslab_settle("/proc/sys/vm/drop_caches", "/sys/slab"))
		return -1;
	return uslab_bytes("/proc/slabinfo");
}

long mem_free_kb()
{
	if (uslurp("/proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, "MemFree:");
}

// Environment records alive. Each holds a reference on the control
// module, which /proc/modules counts: the record is a page, out of reach
// of the slab counts. A command under way pins the module too; the one
// caller, this fuzzer, reads it between commands.
long env_records()
{
	if (uslurp("/proc/modules", text, sizeof(text)) <= 0)
		return -1;
	for (const char *p = text; *p;) {
		if (!umemcmp(p, "envctl ", 7)) {
			p += 7;
			while (*p >= '0' && *p <= '9') // its size
				p++;
			while (*p == ' ')
				p++;
			long n = 0;
			while (*p >= '0' && *p <= '9')
				n = n * 10 + (*p++ - '0');
			return n;
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return -1;
}

// Those alive before the first test made any.
long records_before;

// The last reference to a record may go a moment after the stop that
// gave up its id: awaited, as env_gone does.
bool env_records_are(long want)
{
	for (int k = 0; k < 200; k++) {
		if (env_records() == want)
			return true;
		usleep_ms(10);
	}
	uprintf("  environment records: %ld, not %ld\n", env_records(), want);
	return false;
}

// ---- environments ----

long qz_ioctl(unsigned long cmd, long arg)
{
	long fd = sc(__NR_open, (long)"/dev/qzctl", 2);
	if (fd < 0)
		return fd;
	long r = xc(__NR_ioctl, fd, (long)cmd, arg);
	sc(__NR_close, fd);
	return r;
}

struct env_spec {
	u32 veid;
	const char *limit_name; // a resource of envtest's names, or null
	int res;
	unsigned long barrier, limit;
	u32 weight;
	u32 flags;
	int (*body)(void *); // run as the environment's first child
	void *arg;
	u64 features = DEF_PERMS;
};

void create_env(const env_spec *s)
{
	struct envctl_create req = {s->veid, s->weight, s->features, s->flags, 0};
	long r = qz_ioctl(ENVCTL_CREATE, (long)&req);
	if (r) {
		uprintf("vefuzz: create %u: %ld\n", s->veid, r);
		uexit(103);
	}
}

// In a forked child: binds a beancounter, makes the environment, runs
// the body in a child there and exits with its status (100 + the step
// when a step fails). With a pid namespace of its own the child makes
// the environment and runs the body as its init, this one waits outside.
[[noreturn]] void env_child(const env_spec *s)
{
	if (sc(__NR_setluid, s->veid))
		uexit(101);
	if (s->limit_name && setublimit(s->veid, s->res, s->barrier, s->limit))
		uexit(102);
	bool own_pids = s->flags & ENVCTL_NEWPID;
	if (!own_pids)
		create_env(s);
	long pid = ufork();
	if (pid == 0) {
		if (own_pids)
			create_env(s);
		uexit(s->body(s->arg));
	}
	if (pid < 0)
		uexit(104);
	int status = 0;
	uwait(pid, &status);
	uexit(WIFEXITED(status) ? WEXITSTATUS(status) : 120);
}

long start_env(const env_spec *s)
{
	long pid = ufork();
	if (pid == 0)
		env_child(s);
	return pid;
}

int run_env(const env_spec *s)
{
	long pid = start_env(s);
	if (pid < 0)
		return -1;
	int status = 0;
	uwait(pid, &status);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Whether environment veid is gone: entering it finds none and its node
// (if it had one) is no longer listed. The stop runs in the clean-up
// thread after the last task: entry is refused from that task's release
// on, but the node goes only in the stop, which on another processor may
// still be running. So both are awaited, for a moment.
bool env_gone(u32 veid)
{
	for (int k = 0; k < 200; k++) {
		// Entering moves the caller in: only a throw-away child tries.
		long pid = ufork();
		if (pid == 0)
			uexit(qz_ioctl(ENVCTL_ENTER, veid) == -ESRCH ? 0 : 1);
		int status = 0;
		uwait(pid, &status);
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && listed_weight(veid) == -1)
			return true;
		usleep_ms(10);
	}
	return false;
}

// ---- beancounter calls ----

int bc_sleeper(void *id)
{
	if (sc(__NR_setluid, (long)id))
		return 1;
	for (;;)
		sc(__NR_pause);
}

// The beancounter 301 is held by a sleeping child that charges nothing
// more, so any limit may go on it.
void test_setublimit(u32 seed)
{
	group("setublimit rows and a model of random ones");
	long holder = spawn_child(bc_sleeper, (void *)301L);
	for (int k = 0; k < 100 && bc_field(301, "numproc", 3) < 0; k++)
		usleep_ms(10);
	CHECK(bc_field(301, "numproc", 3) >= 0);
	struct row {
		long id, res;
		unsigned long barrier, limit;
		long result;
	};
	static const row rows[] = {
		{301, UB_NUMPROC, 40, 40, 0},
		{301, UB_KMEMSIZE, 0, 0, 0},
		{301, UB_NUMFILE, UB_MAX, UB_MAX, 0},
		{301, UB_RESOURCES - 1, 5, 9, 0},
		{301, UB_RESOURCES, 1, 1, -EINVAL},
		{301, UB_RESOURCES_NAMED, 1, 1, -EINVAL},
		{301, -1, 1, 1, -EINVAL},
		{301, 0x7fffffff, 1, 1, -EINVAL},
		{301, UB_NUMPROC, UB_MAX + 1, UB_MAX + 1, -EINVAL},
		{301, UB_NUMPROC, 1, UB_MAX + 1, -EINVAL},
		{301, UB_NUMPROC, ~0UL, ~0UL, -EINVAL},
		{777777, UB_NUMPROC, 1, 1, -ENOENT},
		{-1, UB_NUMPROC, 1, 1, -ENOENT},
		{0x7ffffffe, UB_NUMPROC, 1, 1, -ENOENT},
	};
	for (const row &r : rows) {
		long got = setublimit(r.id, r.res, r.barrier, r.limit);
		if (got != r.result)
			uprintf("  setublimit(%ld, %ld, %lu, %lu) = %ld\n", r.id, r.res, r.barrier, r.limit, got);
		CHECK_EQ(got, r.result);
		if (got == 0 && r.res == UB_NUMPROC) {
			CHECK_EQ(bc_field(301, "numproc", 3), (long)r.barrier);
			CHECK_EQ(bc_field(301, "numproc", 4), (long)r.limit);
		}
	}
	CHECK_EQ(xc(__NR_setublimit, 301, UB_NUMPROC, 16), -EFAULT);

	rng g = {seed};
	static const unsigned long values[] = {0, 1, 2, 100, 4096, UB_MAX - 1, UB_MAX, UB_MAX + 1, ~0UL};
	static const long ids[] = {301, 301, 301, 424242, -5};
	unsigned long mismatched = 0;
	for (int k = 0; k < 600; k++) {
		long id = g.pick(ids);
		long res = (long)g.below(UB_RESOURCES + 8) - 2;
		unsigned long b = g.pick(values), l = g.pick(values);
		long want = (unsigned long)res >= UB_RESOURCES || b > UB_MAX || l > UB_MAX ? -EINVAL
			    : id == 301						? 0
										: -ENOENT;
		long got = setublimit(id, res, b, l);
		if (got != want && mismatched++ < 4)
			uprintf("  setublimit(%ld, %ld, %lu, %lu) = %ld, not %ld\n", id, res, b, l, got, want);
	}
	CHECK_EQ(mismatched, 0);
	sc(__NR_kill, holder, 9);
	uwait(holder, nullptr);
}

// Guarded buffer: the call writes into its first size bytes only.
constexpr unsigned long ROOM = 1024, GUARD = 64;
u8 gbuf[ROOM + GUARD];
void fill_guard()
{
	for (unsigned long k = 0; k < sizeof(gbuf); k++)
		gbuf[k] = (u8)(0x5a + k * 7);
}
bool untouched_from(unsigned long n)
{
	for (unsigned long k = n; k < sizeof(gbuf); k++)
		if (gbuf[k] != (u8)(0x5a + k * 7))
			return false;
	return true;
}

void test_ubstat()
{
	group("ubstat: every function and buffer size");
	struct fn {
		long func, id;
		long full; // its record's size, or the error it earns
	};
	static const fn fns[] = {
		{UBSTAT_READ_ONE | UB_NUMPROC, 0, 16},
		{UBSTAT_READ_ONE | (UB_RESOURCES - 1), 0, 16},
		{UBSTAT_READ_ONE | UB_RESOURCES, 0, -EINVAL},
		{UBSTAT_READ_ONE | 0xffff, 0, -EINVAL},
		{UBSTAT_READ_ALL, 0, 200},
		{UBSTAT_READ_FULL, 0, 776},
		{UBSTAT_READ_FULL, 555555, -ESRCH},
		{UBSTAT_READ_ONE, -1, -ESRCH},
		{UBSTAT_GETTIME, 0, 12},
		{0, 0, -EINVAL},
		{0x70000, 0, -EINVAL},
		{-1, 0, -EINVAL},
	};
	static const unsigned long sizes[] = {0, 1, 3, 4, 11, 12, 13, 15, 16, 17, 199, 200, 201, 775, 776, 777, ROOM};
	unsigned long wrong = 0;
	for (const fn &f : fns) {
		for (unsigned long size : sizes) {
			fill_guard();
			long r = xc(__NR_ubstat, f.func, f.id, (long)&no_signal, (long)gbuf, (long)size);
			long want = f.full < 0 ? f.full : (long)(size < (unsigned long)f.full ? size : f.full);
			if ((r != want || !untouched_from(size) || (r >= 0 && !untouched_from((unsigned long)r))) &&
			    wrong++ < 4)
				uprintf("  ubstat(%#lx, %ld, size %lu) = %ld, not %ld\n", f.func, f.id, size, r, want);
		}
	}
	CHECK_EQ(wrong, 0);
	CHECK_EQ(xc(__NR_ubstat, UBSTAT_UBPARMNUM, 0, 0, 0, 0), UB_RESOURCES);
	// The id list, cut at the size and nothing written past it. The
	// beancounters of environments stopped just before may still be
	// going: a cut is judged against a whole list that read the same on
	// either side of it.
	long whole = xc(__NR_ubstat, UBSTAT_UBLIST, 0, 0, (long)gbuf, (long)ROOM);
	CHECK(whole >= 4 && whole % 4 == 0 && whole < (long)ROOM);
	for (unsigned long size : sizes) {
		for (int tries = 0;; tries++) {
			long before = xc(__NR_ubstat, UBSTAT_UBLIST, 0, 0, (long)gbuf, (long)ROOM);
			fill_guard();
			long r = xc(__NR_ubstat, UBSTAT_UBLIST, 0, 0, (long)gbuf, (long)size);
			bool cut_right = untouched_from((unsigned long)r);
			long after = xc(__NR_ubstat, UBSTAT_UBLIST, 0, 0, (long)gbuf, (long)ROOM);
			if (before != after && tries < 200) {
				usleep_ms(10);
				continue;
			}
			if (r != ((long)size < after ? (long)size : after) || !cut_right) {
				uprintf("  ubstat list, size %lu = %ld of %ld\n", size, r, after);
				wrong++;
			}
			break;
		}
	}
	CHECK_EQ(wrong, 0);
	// A request for no notice, bad and missing requests, a bad buffer.
	struct ubnotifrq bad = {0, 0}, ask = {1000, 10};
	CHECK_EQ(xc(__NR_ubstat, UBSTAT_GETTIME, 0, (long)&bad, (long)gbuf, 12), -EINVAL);
	CHECK_EQ(xc(__NR_ubstat, UBSTAT_GETTIME, 0, 0, (long)gbuf, 12), -EFAULT);
	CHECK_EQ(xc(__NR_ubstat, UBSTAT_READ_ALL, 0, (long)&no_signal, 16, 200), -EFAULT);
	CHECK_EQ(xc(__NR_ubstat, UBSTAT_GETTIME, 0, (long)&ask, (long)gbuf, 12), 12);
	CHECK_EQ(xc(__NR_ubstat, UBSTAT_GETTIME, 0, (long)&no_signal, (long)gbuf, 12), 12);
}

int bc_twice(void *)
{
	if (sc(__NR_setluid, -1) != -EINVAL)
		return 1;
	if (sc(__NR_setluid, 302) || sc(__NR_getluid) != 302)
		return 2;
	if (sc(__NR_setluid, 303) || sc(__NR_getluid) != 303)
		return 3;
	// Each has its entries; the second binding left the first alive.
	if (bc_field(303, "numproc", 4) < 0 || bc_field(302, "numproc", 4) < 0)
		return 4;
	return 0;
}

// As nobody without the capabilities: each beancounter change refused.
int bc_nobody(void *)
{
	drop_capability(CAP_SETUID_);
	if (sc(__NR_setluid, 304) != -EPERM)
		return 1;
	drop_capability(CAP_SYS_RESOURCE_);
	if (setublimit(0, UB_NUMPROC, 1, 1) != -EPERM)
		return 2;
	return 0;
}

int bc_nobody_uid(void *)
{
	if (sc(__NR_setgid32, 65534) || sc(__NR_setuid32, 65534))
		return 3;
	if (sc(__NR_setluid, 304) != -EPERM || setublimit(0, UB_KMEMSIZE, 0, 0) != -EPERM)
		return 4;
	if (sc(__NR_ubstat, UBSTAT_READ_FULL, 0, (long)&no_signal, (long)gbuf, 776) != -EPERM)
		return 5;
	// The id list is anyone's.
	if (sc(__NR_ubstat, UBSTAT_UBLIST, 0, 0, (long)gbuf, 64) < 4)
		return 6;
	return 0;
}

void test_bc_callers()
{
	group("setluid twice, and callers without the right");
	CHECK_EQ(run_child(bc_twice, nullptr), 0);
	CHECK_EQ(run_child(bc_nobody, nullptr), 0);
	CHECK_EQ(run_child(bc_nobody_uid, nullptr), 0);
}

// ---- fair-share nodes against a model ----

struct node_model {
	bool live;
	unsigned int id, weight;
	int rate; // 0: not limited
	int tasks;
};
constexpr int NODES = 6;
node_model nodes[NODES];
unsigned int self_node = INIT_NODE;

node_model *model_find(unsigned int id)
{
	for (node_model &n : nodes)
		if (n.live && n.id == id)
			return &n;
	return nullptr;
}

long mk_want(unsigned int weight, unsigned int id)
{
	if (weight < 1 || weight > MAX_WEIGHT || (int)id < 0)
		return -EINVAL;
	if (id == INIT_NODE || model_find(id))
		return -EBUSY;
	return id;
}

void test_fairsched(u32 seed)
{
	group("fair-share calls against a model of the nodes");
	long lines_before = count_lines("/proc/fairsched2");
	CHECK(lines_before >= 3);
	static const unsigned int ids[] = {1000, 1001, 1002, 1003, 1004, 1005, 0, INIT_NODE, 0x80000000U, 0xffffffffU};
	static const unsigned int weights[] = {0, 1, 2, 500, MAX_WEIGHT, MAX_WEIGHT + 1, 0xffffffffU};
	static const int rates[] = {-1, 0, 1, 100, 0x7fffffff};
	rng g = {seed};
	unsigned long wrong = 0;
	auto expect = [&](const char *what, long got, long want, long a, long b) {
		if (got != want && wrong++ < 6)
			uprintf("  %s(%ld, %ld) = %ld, not %ld\n", what, a, b, got, want);
	};
	for (int k = 0; k < 1500; k++) {
		unsigned int id = g.pick(ids);
		unsigned int other = id == INIT_NODE ? 1000 : id; // the host's weight and rate stay
		node_model *n = model_find(id);
		switch (g.below(7)) {
		case 0: {
			unsigned int w = g.pick(weights);
			long want = mk_want(w, id);
			long got = xc(__NR_fairsched_mknod, g.below(3), w, id);
			expect("mknod", got, want, w, id);
			if (got >= 0 && want >= 0) {
				for (node_model &m : nodes)
					if (!m.live) {
						m = {true, id, w, 0, 0};
						break;
					}
			}
			break;
		}
		case 1: {
			long want = !n ? -EINVAL : n->tasks ? -EBUSY : 0;
			long got = xc(__NR_fairsched_rmnod, id);
			expect("rmnod", got, want, id, 0);
			if (got == 0 && n)
				n->live = false;
			break;
		}
		case 2: {
			unsigned int w = g.pick(weights);
			n = model_find(other);
			long want = other == 0 || w < 1 || w > MAX_WEIGHT ? -EINVAL : !n ? -ENOENT : 0;
			long got = xc(__NR_fairsched_chwt, other, w);
			expect("chwt", got, want, id, w);
			if (got == 0 && n)
				n->weight = w;
			break;
		}
		case 3: {
			int op = (int)g.below(4), rate = g.pick(rates);
			n = model_find(other);
			id = other;
			long want;
			if (id == 0 || (op == SET_RATE && rate <= 0))
				want = -EINVAL;
			else if (!n)
				want = -ENOENT;
			else if (op == SET_RATE)
				want = rate;
			else if (op == DROP_RATE)
				want = 0;
			else if (op == GET_RATE)
				want = n->rate ? n->rate : -ENODATA;
			else
				want = -EINVAL;
			long got = xc(__NR_fairsched_rate, id, op, rate);
			expect("rate", got, want, id, op);
			if (n && got >= 0 && op == SET_RATE)
				n->rate = rate;
			if (n && got == 0 && op == DROP_RATE)
				n->rate = 0;
			break;
		}
		case 4: {
			static const unsigned int counts[] = {0, 1, 2, 64, 0xffffffffU};
			long want = id == 0 ? -EINVAL : (n || id == INIT_NODE) ? 0 : -ENOENT;
			expect("vcpus", xc(__NR_fairsched_vcpus, id, g.pick(counts)), want, id, 0);
			break;
		}
		case 5: {
			// The fuzzer itself moves between the nodes.
			long want = (n || id == INIT_NODE) ? 0 : -ENOENT;
			long got = xc(__NR_fairsched_mvpr, sc(__NR_getpid), id);
			expect("mvpr self", got, want, id, 0);
			if (got == 0 && want == 0) {
				if (node_model *old = model_find(self_node))
					old->tasks--;
				if (n)
					n->tasks++;
				self_node = id;
			}
			break;
		}
		default: {
			static const long pids[] = {0, -1, 99999, 0x7fffffff};
			long want = (n || id == INIT_NODE) ? -ESRCH : -ENOENT;
			long pid = g.pick(pids);
			expect("mvpr", xc(__NR_fairsched_mvpr, pid, id), want, pid, id);
			break;
		}
		}
		if (k % 100 == 99) {
			long live = 0;
			for (node_model &m : nodes)
				if (m.live) {
					live++;
					if (listed_weight(m.id) != (long)m.weight && wrong++ < 6)
						uprintf("  node %u listed with %ld, not %u\n", m.id, listed_weight(m.id), m.weight);
				}
			CHECK_EQ(count_lines("/proc/fairsched2"), lines_before + live);
		}
	}
	CHECK_EQ(wrong, 0);
	CHECK_EQ(xc(__NR_fairsched_mvpr, sc(__NR_getpid), INIT_NODE), 0);
	for (node_model &m : nodes)
		if (m.live) {
			CHECK_EQ(xc(__NR_fairsched_rmnod, m.id), 0);
			m.live = false;
		}
	CHECK_EQ(count_lines("/proc/fairsched2"), lines_before);
}

int sleep_forever(void *)
{
	for (;;)
		sc(__NR_pause);
}

volatile long *forked_pid;
int fork_and_sleep(void *)
{
	usleep_ms(100); // moved first
	*forked_pid = spawn_child(sleep_forever, nullptr);
	return 0;
}

void test_fairsched_tasks()
{
	group("fair-share nodes with tasks: others', zombies, kernel threads");
	CHECK_EQ(xc(__NR_fairsched_mknod, 0, 10, 1100), 1100);
	// Another task, and the child it forks there, hold the node.
	long a = spawn_child(sleep_forever, nullptr);
	CHECK_EQ(xc(__NR_fairsched_mvpr, a, 1100), 0);
	CHECK_EQ(xc(__NR_fairsched_rmnod, 1100), -EBUSY);
	CHECK_EQ(xc(__NR_fairsched_mvpr, a, 5555), -ENOENT);
	sc(__NR_kill, a, 9);
	uwait(a, nullptr);
	CHECK_EQ(xc(__NR_fairsched_rmnod, 1100), 0);

	CHECK_EQ(xc(__NR_fairsched_mknod, 0, 10, 1100), 1100);
	forked_pid = (volatile long *)sc6(__NR_mmap2, 0, 4096, 3, 0x21, -1, 0);
	CHECK(is_addr((long)forked_pid));
	*forked_pid = 0;
	long b = spawn_child(fork_and_sleep, nullptr);
	CHECK_EQ(xc(__NR_fairsched_mvpr, b, 1100), 0);
	usleep_ms(300); // b has forked its sleeper into the node and exited
	CHECK_EQ(xc(__NR_fairsched_mvpr, b, INIT_NODE), 0); // a zombie moves too
	CHECK_EQ(xc(__NR_fairsched_rmnod, 1100), -EBUSY);   // its child is there
	uwait(b, nullptr);
	CHECK_EQ(xc(__NR_fairsched_rmnod, 1100), -EBUSY);
	// The orphan is init's (the fuzzer's) child now.
	int status;
	long orphan = *forked_pid;
	CHECK(orphan > 0);
	sc(__NR_munmap, (long)forked_pid, 4096);
	sc(__NR_kill, orphan, 9);
	CHECK_EQ(uwait(orphan, &status), orphan);
	CHECK_EQ(xc(__NR_fairsched_rmnod, 1100), 0);

	// Kernel threads move and come back; the node is empty after.
	CHECK_EQ(xc(__NR_fairsched_mknod, 0, 1, 1101), 1101);
	long moved = 0;
	for (long p = 2; p < 12; p++)
		if (xc(__NR_fairsched_mvpr, p, 1101) == 0) {
			moved++;
			CHECK_EQ(xc(__NR_fairsched_mvpr, p, INIT_NODE), 0);
		}
	CHECK(moved > 0);
	CHECK_EQ(xc(__NR_fairsched_rmnod, 1101), 0);
}

int fs_nobody(void *)
{
	drop_capability(CAP_SETVEID_);
	if (sc(__NR_fairsched_mknod, 0, 1, 1200) != -EPERM || sc(__NR_fairsched_rmnod, 1200) != -EPERM)
		return 1;
	if (sc(__NR_fairsched_mvpr, sc(__NR_getpid), INIT_NODE) != -EPERM)
		return 2;
	if (sc(__NR_fairsched_chwt, INIT_NODE, 5) != -EPERM || sc(__NR_fairsched_rate, INIT_NODE, 2, 0) != -EPERM)
		return 3;
	if (sc(__NR_setgid32, 65534) || sc(__NR_setuid32, 65534))
		return 4;
	if (sc(__NR_fairsched_mknod, 0, 1, 1200) != -EPERM || sc(__NR_fairsched_vcpus, INIT_NODE, 1) != -EPERM)
		return 5;
	return 0;
}

// ---- the control device ----

int qz_nobody(void *)
{
	// Open as root, then lose the right: the commands are refused.
	long fd = sc(__NR_open, (long)"/dev/qzctl", 2);
	if (fd < 0)
		return 1;
	drop_capability(CAP_SYS_ADMIN_);
	struct envctl_create req = {600, 0, 0, 0, 0};
	struct envctl_devperms dp = {600, 0x2018, 1 << 20 | 3, 06};
	if (sc(__NR_ioctl, fd, ENVCTL_CREATE, (long)&req) != -EPERM || sc(__NR_ioctl, fd, ENVCTL_ENTER, 600) != -EPERM ||
	    sc(__NR_ioctl, fd, ENVCTL_DEVPERMS, (long)&dp) != -EPERM)
		return 2;
	if (sc(__NR_setgid32, 65534) || sc(__NR_setuid32, 65534))
		return 3;
	if (sc(__NR_open, (long)"/dev/qzctl", 2) != -EACCES)
		return 4;
	return 0;
}

void test_callers_without_right()
{
	group("fair-share and control device without the right");
	CHECK_EQ(run_child(fs_nobody, nullptr), 0);
	CHECK_EQ(run_child(qz_nobody, nullptr), 0);
}

int exit_zero(void *) { return 0; }
int exit_seven(void *) { return 7; }

int create_and_report(void *arg)
{
	auto *req = (struct envctl_create *)arg;
	long r = qz_ioctl(ENVCTL_CREATE, (long)req);
	return r == 0 ? 0 : (int)(-r & 0xff);
}

void test_qzctl_records(u32 seed)
{
	group("control device: commands and records");
	// Commands the modules do not handle.
	static const unsigned long unknown[] = {0, ('E' << 8), ('E' << 8) | 4, ('E' << 8) | 0xff, ('Z' << 8) | 1,
						0xc0044501, 0xffffffff};
	for (unsigned long cmd : unknown)
		CHECK_EQ(qz_ioctl(cmd, 0), -ENOTTY);
	CHECK_EQ(qz_ioctl(ENVCTL_CREATE, 16), -EFAULT);
	CHECK_EQ(qz_ioctl(ENVCTL_DEVPERMS, 16), -EFAULT);
	CHECK_EQ(qz_ioctl(ENVCTL_ENTER, 4242), -ESRCH);

	// Creation records with random fields, each in a throw-away child:
	// what is made must stop and free its id, a refused one leaves none.
	rng g = {seed};
	static const u32 veids[] = {0, 610, 611, 612, 0xffffffffU};
	static const u32 weights[] = {0, 0, 1, 700, MAX_WEIGHT, MAX_WEIGHT + 1};
	unsigned long made = 0, wrong = 0;
	for (int k = 0; k < 30; k++) {
		struct envctl_create req = {g.pick(veids), g.pick(weights), (u64)g.next() << 32 | g.next(),
					    g.next() & ~(u32)ENVCTL_NEWPID, g.next()};
		if (g.below(2))
			req.flags |= ENVCTL_NEWPID;
		// A node's id is a positive int.
		long want = req.veid == 0 || req.weight > MAX_WEIGHT || (req.weight && (int)req.veid < 0) ? EINVAL : 0;
		int st = run_child(create_and_report, &req);
		long got = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
		if (got != want && wrong++ < 4)
			uprintf("  create(%u, weight %u, flags %x) = -%ld, not -%ld\n", req.veid, req.weight, req.flags, got,
				want);
		if (got == 0) {
			made++;
			if (!env_gone(req.veid) && wrong++ < 4)
				uprintf("  environment %u, weight %u: not gone, its node listed with %ld\n", req.veid,
					req.weight, listed_weight(req.veid));
		}
	}
	CHECK(made > 5);
	CHECK_EQ(wrong, 0);

	// Device-permission records of every kind and mode for ids that run
	// and stop below, so the stops clear them all.
	static const u32 types[] = {0x2000, 0x6000, 0x2008, 0x2018, 0x6018, 0x0018, 0xffffffffU, 0};
	for (int k = 0; k < 200; k++) {
		struct envctl_devperms dp = {g.below(2) ? 611U : 613U, g.pick(types), g.next(), g.next() & 0x1f};
		CHECK_EQ(qz_ioctl(ENVCTL_DEVPERMS, (long)&dp), 0);
	}
	static const u32 run_ids[] = {611U, 613U};
	for (u32 v : run_ids) {
		env_spec s = {v, nullptr, 0, 0, 0, 0, 0, exit_zero, nullptr};
		CHECK_EQ(run_env(&s), 0);
		CHECK(env_gone(v));
	}
}

int enter_and_report(void *veid)
{
	long r = qz_ioctl(ENVCTL_ENTER, (long)veid);
	if (r)
		return (int)(-r & 0xff);
	return sc(__NR_getluid) >= 0 ? 0 : 99;
}

// With the device opened on the host, the caller makes environment 622
// and, its only task, leaves it for 620 (running) and then for a new 623:
// each environment left holds no task and must stop.
int hop_between(void *)
{
	long fd = sc(__NR_open, (long)"/dev/qzctl", 2);
	if (fd < 0)
		return 1;
	struct envctl_create first = {622, 0, 0, 0, 0}, last = {623, 0, 0, 0, 0};
	if (xc(__NR_ioctl, fd, ENVCTL_CREATE, (long)&first))
		return 2;
	if (xc(__NR_ioctl, fd, ENVCTL_ENTER, 620))
		return 3;
	if (xc(__NR_ioctl, fd, ENVCTL_CREATE, (long)&last))
		return 4;
	return 0;
}

// A word shared with the children of the order tests.
volatile u32 *shared_word;

// Made as hop_between, but environment 624 has a node, which the caller
// is still on when it leaves for a new 625: 624 stops with a task on its
// node. The caller stays in 625 until the word is 3.
int hop_off_node(void *)
{
	long fd = sc(__NR_open, (long)"/dev/qzctl", 2);
	if (fd < 0)
		return 1;
	struct envctl_create first = {624, 3, 0, 0, 0}, last = {625, 0, 0, 0, 0};
	if (xc(__NR_ioctl, fd, ENVCTL_CREATE, (long)&first))
		return 2;
	if (xc(__NR_ioctl, fd, ENVCTL_CREATE, (long)&last))
		return 3;
	*shared_word = 2;
	while (*shared_word != 3)
		usleep_ms(5);
	return 0;
}

// Whether veid is free again: a throw-away child makes it anew, which
// waits for a stop under way. Entering cannot tell a stop from a count
// gone to 0 with no stop to come; such a wait is cut by the alarm.
bool id_free_again(u32 veid)
{
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_alarm, 5);
		struct envctl_create req = {veid, 0, 0, 0, 0};
		uexit(qz_ioctl(ENVCTL_CREATE, (long)&req) == 0 ? 0 : 1);
	}
	int status = 0;
	uwait(pid, &status);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first task of an environment waiting for the word to change.
int wait_word(void *)
{
	while (*shared_word == 0)
		usleep_ms(5);
	return 7;
}

void test_qzctl_order()
{
	group("control device: start, enter and stop in every order");
	shared_word = (volatile u32 *)sc6(__NR_mmap2, 0, 4096, 3, 0x21 /* MAP_SHARED|MAP_ANONYMOUS */, -1, 0);
	CHECK(is_addr((long)shared_word));
	*shared_word = 0;
	env_spec s = {620, nullptr, 0, 0, 0, 1, 0, wait_word, nullptr};
	long first = start_env(&s);
	usleep_ms(100);
	// The id is taken while it runs; others may enter it.
	struct envctl_create again = {620, 0, 0, 0, 0};
	CHECK_EQ(run_child(create_and_report, &again), EEXIST << 8);
	CHECK_EQ(run_child(enter_and_report, (void *)620L), 0);
	CHECK_EQ(run_child(enter_and_report, (void *)620L), 0);
	CHECK_EQ(listed_weight(620), 1);
	// The node goes only with the environment, tasks or not.
	CHECK_EQ(xc(__NR_fairsched_rmnod, 620), -EBUSY);
	// Leaving one environment for another stops the one left.
	CHECK_EQ(run_child(hop_between, nullptr), 0);
	CHECK(env_gone(622) && id_free_again(622) && env_gone(622));
	CHECK(env_gone(623));
	*shared_word = 1;
	int status = 0;
	uwait(first, &status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7);
	// Entering while it stops finds it or nothing; it still goes.
	int st = run_child(enter_and_report, (void *)620L);
	CHECK(st == 0 || st == (ESRCH << 8));
	CHECK(env_gone(620));
	CHECK_EQ(listed_weight(620), -1);
	// An environment left by a task still on its node: the stop takes the
	// node off the list at once and the id makes a new one; the old node,
	// and the record it holds, go with the task.
	*shared_word = 0;
	long hopper = spawn_child(hop_off_node, nullptr);
	for (int k = 0; k < 500 && *shared_word != 2; k++)
		usleep_ms(10);
	CHECK_EQ(*shared_word, 2u);
	CHECK(env_gone(624));
	struct envctl_create remake = {624, 5, 0, 0, 0};
	CHECK_EQ(run_child(create_and_report, &remake), 0);
	CHECK(env_gone(624));
	CHECK(env_records_are(records_before + 2));
	*shared_word = 3;
	CHECK_EQ(child_exit_code(hopper), 0);
	CHECK(env_gone(625));
	CHECK(env_records_are(records_before));
	// The same id starts again at once after a stop.
	for (int k = 0; k < 5; k++) {
		env_spec quick = {621, nullptr, 0, 0, 0, 5, 0, k % 2 ? exit_zero : exit_seven, nullptr};
		CHECK_EQ(run_env(&quick), k % 2 ? 0 : 7);
	}
	CHECK(env_gone(621));
	sc(__NR_munmap, (long)shared_word, 4096);
}

// ---- isolation from inside ----

long host_sleeper, other_env_pid;
volatile u32 *other_word;

// As the root of environment 630 (the host's pid numbers, no pid
// namespace): every host-owned change refused with the code's error.
int inside_refusals(void *)
{
	int bad = 0;
	auto want = [&](const char *what, long got, long expected) {
		if (got != expected) {
			uprintf("  inside: %s = %ld, not %ld\n", what, got, expected);
			bad++;
		}
	};
	static u8 image[64];
	want("init_module", sc(__NR_init_module, (long)image, sizeof(image), (long)""), -EPERM);
	want("delete_module", sc(__NR_delete_module, (long)"envctl", 04000), -EPERM);
	// The device's own record keeps it from the environment.
	want("open qzctl", sc(__NR_open, (long)"/dev/qzctl", 2), -EACCES);
	// The host's clock: set, stepped and slewed.
	struct {
		long sec, usec;
	} tv = {1000000, 0};
	want("settimeofday", sc(__NR_settimeofday, (long)&tv, 0), -EPERM);
	struct {
		long sec, nsec;
	} ts = {1000000, 0};
	want("clock_settime", sc(__NR_clock_settime, 0, (long)&ts), -EPERM);
	long when = 1000000;
	want("stime", sc(__NR_stime, (long)&when), -EPERM);
	static u32 timex[32] = {0x0001}; // ADJ_OFFSET
	want("adjtimex", sc(__NR_adjtimex, (long)timex), -EPERM);
	want("reboot", sc(__NR_reboot, (long)0xfee1dead, 672274793, 0x01234567), -EPERM);
	want("halt", sc(__NR_reboot, (long)0xfee1dead, 672274793, (long)0xcdef0123), -EPERM);
	want("iopl", sc(__NR_iopl, 3), -EPERM);
	want("ioperm", sc(__NR_ioperm, 0x80, 1, 1), -EPERM);
	want("ioperm off", sc(__NR_ioperm, 0x80, 1, 0), 0);
	long fd = sc(__NR_open, (long)"/proc/sys/vm/drop_caches", 1);
	if (fd >= 0) {
		want("write drop_caches", sc(__NR_write, fd, (long)"3\n", 2), -EPERM);
		sc(__NR_close, fd);
	}
	want("setluid", sc(__NR_setluid, 631), -EPERM);
	want("setublimit own", setublimit(630, UB_NUMPROC, 1000, 1000), -EPERM);
	want("setublimit other", setublimit(640, UB_NUMPROC, 0, 0), -EPERM);
	want("setublimit host", setublimit(0, UB_KMEMSIZE, 0, 0), -EPERM);
	want("ubstat", sc(__NR_ubstat, UBSTAT_READ_FULL, 640, (long)&no_signal, (long)gbuf, 776), -EPERM);
	want("fairsched_mknod", sc(__NR_fairsched_mknod, 0, 1, 1300), -EPERM);
	want("fairsched_mvpr", sc(__NR_fairsched_mvpr, sc(__NR_getpid), INIT_NODE), -EPERM);
	want("fairsched_rmnod", sc(__NR_fairsched_rmnod, 640), -EPERM);
	// The host's and the other environment's tasks are out of reach.
	const long others[] = {host_sleeper, other_env_pid, 1L};
	for (long pid : others) {
		want("kill", sc(__NR_kill, pid, 9), -ESRCH);
		want("kill probe", sc(__NR_kill, pid, 0), -ESRCH);
		want("tkill", sc(__NR_tkill, pid, 10), -ESRCH);
		want("ptrace attach", sc(__NR_ptrace, 16, pid, 0, 0), -EPERM);
	}
	// A signal to all reaches the environment's tasks only: its first
	// task, waiting for this one, is stopped and let go again, while the
	// host's and the other environment's tasks go on (checked outside).
	want("kill all", sc(__NR_kill, -1, 19 /* SIGSTOP */), 0);
	want("continue first", sc(__NR_kill, sc(__NR_getppid), 18 /* SIGCONT */), 0);
	// Root's tasks here are the environment's only: the host's root tasks
	// and the other environment's keep their nice values (checked outside).
	want("setpriority user", sc(__NR_setpriority, PRIO_USER, 0, 13), 0);
	want("getpriority user", sc(__NR_getpriority, PRIO_USER, 0), 20 - 13);
	// Its own /proc lists its own tasks only.
	sc(__NR_mkdir, (long)"/tmp/vefuzz_proc", 0555);
	want("mount proc", sc(__NR_mount, (long)"proc", (long)"/tmp/vefuzz_proc", (long)"proc", 0, 0), 0);
	want("host task listed", pid_listed("/tmp/vefuzz_proc", host_sleeper), 0);
	want("other task listed", pid_listed("/tmp/vefuzz_proc", other_env_pid), 0);
	want("own task listed", pid_listed("/tmp/vefuzz_proc", sc(__NR_getpid)), 1);
	// The environment holds this task and its parent, which waits.
	want("tasks listed", count_pids("/tmp/vefuzz_proc"), 2);
	sc(__NR_umount2, (long)"/tmp/vefuzz_proc", 0);
	return bad ? 1 : 0;
}

int other_env_body(void *)
{
	other_env_pid = sc(__NR_getpid);
	*other_word = (u32)other_env_pid;
	while (*other_word != 0)
		usleep_ms(5);
	return 0;
}

// In a pid namespace of its own, a restart ends the environment's init.
int reboot_from_child(void *)
{
	long pid = ufork();
	if (pid == 0)
		uexit(sc(__NR_reboot, (long)0xfee1dead, 672274793, 0x01234567) == 0 ? 0 : 1);
	for (;;)
		sc(__NR_pause);
}

int bomb(void *)
{
	long made = 0, last = 0;
	for (int k = 0; k < 200; k++) {
		long pid = ufork();
		if (pid == 0) {
			usleep_ms(400);
			uexit(0);
		}
		if (pid < 0) {
			last = pid;
			break;
		}
		made++;
	}
	while (uwait(-1, nullptr) > 0)
		;
	return last == -EAGAIN && made > 0 && made < 20 ? 0 : 1;
}

int hog(void *)
{
	long got = 0, last = 0;
	for (int k = 0; k < 256; k++) {
		long a = sc6(__NR_mmap2, 0, 1 << 20, 3, 0x22 /* MAP_PRIVATE|MAP_ANONYMOUS */, -1, 0);
		if (!is_addr(a)) {
			last = a;
			break;
		}
		got++;
	}
	return last == -ENOMEM && got > 0 && got < 16 ? 0 : 1;
}

int host_ping(void *)
{
	return sc(__NR_getpid) > 0 ? 0 : 1;
}

void test_isolation()
{
	group("isolation from inside an environment");
	host_sleeper = spawn_child(sleep_forever, nullptr);
	other_word = (volatile u32 *)sc6(__NR_mmap2, 0, 4096, 3, 0x21, -1, 0);
	CHECK(is_addr((long)other_word));
	*other_word = 0;
	env_spec other = {640, nullptr, 0, 0, 0, 3, 0, other_env_body, nullptr};
	long other_pid = start_env(&other);
	for (int k = 0; k < 200 && !*other_word; k++)
		usleep_ms(5);
	other_env_pid = *other_word;
	CHECK(other_env_pid > 0);
	env_spec in = {630, nullptr, 0, 0, 0, 2, 0, inside_refusals, nullptr};
	CHECK_EQ(run_env(&in), 0);
	const long untouched[] = {0L, host_sleeper, other_env_pid};
	for (long pid : untouched)
		CHECK_EQ(sc(__NR_getpriority, PRIO_PROCESS, pid), 20);
	const long not_stopped[] = {host_sleeper, other_pid};
	for (long pid : not_stopped)
		CHECK_EQ(sc(__NR_wait4, pid, 0, 1 | 2 /* WNOHANG | WUNTRACED */, 0), 0);
	*other_word = 0;
	CHECK_EQ(uwait(other_pid, nullptr), other_pid);
	sc(__NR_kill, host_sleeper, 9);
	uwait(host_sleeper, nullptr);
	sc(__NR_munmap, (long)other_word, 4096);
	CHECK(env_gone(630) && env_gone(640));
	env_spec rb = {641, nullptr, 0, 0, 0, 0, ENVCTL_NEWPID, reboot_from_child, nullptr};
	CHECK_EQ(run_env(&rb), 120); // its init killed
	// The caller of the restart died with the init and was reaped inside:
	// no orphan of the environment comes out to the fuzzer.
	CHECK_EQ(sc(__NR_wait4, -1, 0, 1 /* WNOHANG */, 0), -ECHILD);
	CHECK(env_gone(641));

	group("a fork bomb and a memory hog held by their limits");
	env_spec b = {650, "numproc", UB_NUMPROC, 12, 12, 0, ENVCTL_NEWPID, bomb, nullptr};
	long bomber = start_env(&b);
	usleep_ms(100);
	CHECK_EQ(run_child(host_ping, nullptr), 0);
	int st = 0;
	uwait(bomber, &st);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK(env_gone(650));
	env_spec h = {651, "privvmpages", UB_PRIVVMPAGES, 2048, 2048, 0, 0, hog, nullptr};
	CHECK_EQ(run_env(&h), 0);
	CHECK(env_gone(651));
	CHECK_EQ(run_child(host_ping, nullptr), 0);
}

// ---- block devices ----

constexpr long O_RDONLY_ = 0, O_WRONLY_ = 1, O_RDWR_ = 2;
constexpr unsigned int Q_SYNC_CMD = 0x800001U << 8; // user quotas

struct blk_row {
	const char *path;
	int how; // an open mode, or -1 for a quota sync through the path
	long want;
};

// What an open of a RAM disk node (or a quota sync naming it) gives, as
// 0 for an open that succeeded.
long blk_try(const blk_row &row)
{
	if (row.how < 0)
		return sc(__NR_quotactl, (long)Q_SYNC_CMD, (long)row.path, 0, 0);
	long fd = sc(__NR_open, (long)row.path, row.how);
	if (fd < 0)
		return fd;
	sc(__NR_close, fd);
	return 0;
}

int blk_rows(void *arg)
{
	int bad = 0;
	for (const blk_row *row = (const blk_row *)arg; row->path; row++) {
		long got = blk_try(*row);
		if (got != row->want) {
			uprintf("  inside: %s mode %d = %ld, not %ld\n", row->path, row->how, got, row->want);
			bad++;
		}
	}
	return bad;
}

// Environment 670 may read RAM disk 0 and may not quota-control it; disk
// 1 has no record, so the default deny applies. 671 has no defaults and
// may read and quota-control disk 0: disk 1 is no device to it, and the
// sync passes the check and finds no file system there.
const blk_row env670_rows[] = {
	{"/tmp/vf_ram0", O_RDONLY_, 0},	       {"/tmp/vf_ram0", O_RDWR_, -EACCES}, {"/tmp/vf_ram0", O_WRONLY_, -EACCES},
	{"/tmp/vf_ram1", O_RDONLY_, -EACCES}, {"/tmp/vf_ram0", -1, -EACCES},	    {nullptr, 0, 0},
};
const blk_row env671_rows[] = {
	{"/tmp/vf_ram0", O_RDONLY_, 0}, {"/tmp/vf_ram0", O_RDWR_, -EACCES}, {"/tmp/vf_ram1", O_RDONLY_, -ENODEV},
	{"/tmp/vf_ram1", -1, -ENODEV},  {"/tmp/vf_ram0", -1, -ENODEV},	     {nullptr, 0, 0},
};
const blk_row host_rows[] = {
	{"/tmp/vf_ram0", O_RDWR_, 0}, {"/tmp/vf_ram1", O_RDWR_, 0}, {"/tmp/vf_ram0", -1, -ENODEV}, {nullptr, 0, 0},
};

void test_block_devices()
{
	group("block devices inside an environment: its records decide");
	constexpr long S_IFBLK_ = 060000;
	CHECK_EQ(sc(__NR_mknod, (long)"/tmp/vf_ram0", S_IFBLK_ | 0600, (1 << 8) | 0), 0);
	CHECK_EQ(sc(__NR_mknod, (long)"/tmp/vf_ram1", S_IFBLK_ | 0600, (1 << 8) | 1), 0);
	CHECK_EQ(blk_rows((void *)host_rows), 0);
	struct envctl_devperms read0 = {670, 0x6018, 1 << 20 | 0, 04}, quota0 = {671, 0x6018, 1 << 20 | 0, 014};
	CHECK_EQ(qz_ioctl(ENVCTL_DEVPERMS, (long)&read0), 0);
	CHECK_EQ(qz_ioctl(ENVCTL_DEVPERMS, (long)&quota0), 0);
	env_spec with_defaults = {670, nullptr, 0, 0, 0, 0, 0, blk_rows, (void *)env670_rows};
	CHECK_EQ(run_env(&with_defaults), 0);
	env_spec without = {671, nullptr, 0, 0, 0, 0, 0, blk_rows, (void *)env671_rows, 0};
	CHECK_EQ(run_env(&without), 0);
	CHECK(env_gone(670) && env_gone(671));
	sc(__NR_unlink, (long)"/tmp/vf_ram0");
	sc(__NR_unlink, (long)"/tmp/vf_ram1");
}

// Failure counts of the bombed beancounters, read while they live.
int bomb_counted(void *)
{
	if (sc(__NR_setluid, 660) || setublimit(660, UB_NUMPROC, 6, 6))
		return 1;
	long pid = 0;
	for (int k = 0; k < 10 && pid >= 0; k++) {
		pid = ufork();
		if (pid == 0) {
			usleep_ms(300);
			uexit(0);
		}
	}
	long failcnt = bc_field(660, "numproc", 5), maxheld = bc_field(660, "numproc", 2);
	while (uwait(-1, nullptr) > 0)
		;
	return pid == -EAGAIN && failcnt > 0 && maxheld == 6 ? 0 : 2;
}

void test_failcnt()
{
	group("the failure count moves when a limit holds");
	CHECK_EQ(run_child(bomb_counted, nullptr), 0);
}

constexpr u32 seeds[] = {0x9e3779b9, 0x00000001, 0x2545f491};

char module_image[262144];

bool load(const char *path)
{
	long n = uslurp(path, module_image, sizeof(module_image));
	if (n <= 0 || n == (long)sizeof(module_image))
		return false;
	return sc(__NR_init_module, (long)module_image, n, (long)"") == 0;
}

} // namespace

int test_main(int, char **)
{
	long r = sc(__NR_mkdir, (long)"/proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
	r = sc(__NR_mkdir, (long)"/sys", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0), 0);
	r = sc(__NR_mkdir, (long)"/tmp", 01777);
	CHECK(r == 0 || r == -EEXIST);
	CHECK(load("/lib/qzdev.ko"));
	CHECK(load("/lib/envctl.ko"));
	// On more than one processor a load runs a stop-machine thread whose
	// end comes to init, which this is: reaped before any check of who
	// comes out of an environment.
	for (int k = 0; k < 10; k++) {
		while (sc(__NR_wait4, -1, 0, 1 /* WNOHANG */, 0) > 0)
			;
		usleep_ms(10);
	}

	long slab_before = settled_slab_bytes(), free_before = mem_free_kb();
	long pids_before = count_pids("/proc");
	long nodes_before = count_lines("/proc/fairsched2");
	records_before = env_records();
	CHECK(slab_before > 0 && free_before > 0 && pids_before > 0 && records_before >= 0);

	for (u32 s : seeds) {
		test_setublimit(s);
		test_fairsched(s);
		test_qzctl_records(s);
	}
	test_ubstat();
	test_bc_callers();
	test_fairsched_tasks();
	test_callers_without_right();
	test_qzctl_order();
	test_isolation();
	test_block_devices();
	test_failcnt();

	group("nothing left behind");
	usleep_ms(500);
	static const u32 used[] = {610U, 612U, 620U, 622U, 623U, 624U, 625U, 630U, 640U, 641U, 650U, 651U};
	for (u32 v : used)
		CHECK(env_gone(v));
	CHECK(env_records_are(records_before));
	CHECK_EQ(count_lines("/proc/fairsched2"), nodes_before);
	CHECK_EQ(count_pids("/proc"), pids_before);
	long slab_after = settled_slab_bytes(), free_after = mem_free_kb();
	CHECK(slab_after > 0);
	long slab_grown = slab_after - slab_before;
	uprintf("vefuzz: slab bytes grown by %ld, free kB %ld then %ld\n", slab_grown, free_before, free_after);
	CHECK(slab_grown <= 64 * 1024);
	CHECK(free_before - free_after <= 1024);
	uprintf("vefuzz: %lu calls made in all\n", calls);
	return 0;
}
