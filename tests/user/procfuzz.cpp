// A seeded fuzzer of the process, credential, tracing and job-control
// calls. Random sequences of id, group, capability and prctl calls run in
// children against a model of the real, effective, saved and file-system
// ids, the capability sets, the keep flag, the dump flag and the
// parent-death signal, checked after every step and by file access; random
// waits judge a pool of children stopped, continued, exited and killed
// against a model of what each may report; random clone flag sets, tracing
// requests and personalities are judged by the rules the code has for
// them. Tables cover threads, job control, scheduling, limits and their
// effects, tracing's events and steps, records the kernel cannot reach and
// the system names. Runs as init of its own initrd; every blocking call
// runs under an alarm or a deadline, and the run must leave no child, no
// zombie, no open descriptor and no memory behind.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <asm/siginfo.h>
#include <kavix/mman.h>
#include <kavix/prctl.h>
#include <kavix/resource.h>
#include <kavix/sysinfo.h>

namespace {

#define PROC "/pf_proc"
#define SYS "/pf_sys"
constexpr long PAGE = 4096;
constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000;
constexpr u32 NC = 0xffffffffU; // an id argument that changes nothing
constexpr long WNOHANG_ = 1, WUNTRACED_ = 2, WSTOPPED_ = 2, WEXITED_ = 4, WCONTINUED_ = 8, WNOWAIT_ = 0x01000000,
	       WNOTHREAD_ = 0x20000000, WALL_ = 0x40000000, WCLONE_ = 0x80000000;
constexpr int P_ALL_ = 0, P_PID_ = 1, P_PGID_ = 2;
constexpr int CLD_EXITED_ = 1, CLD_KILLED_ = 2, CLD_STOPPED_ = 5, CLD_CONTINUED_ = 6;
constexpr int SIGCHLD_ = 17, SIGCONT_ = 18, SIGSTOP_ = 19, SIGUSR1_ = 10, SIGUSR2_ = 12, SIGTERM_ = 15,
	      SIGALRM_ = 14, SIGXFSZ_ = 25, SIGSEGV_ = 11, SIGTRAP_ = 5;
constexpr long SIG_IGN_ = 1;
constexpr int NOBODY = 65534;
constexpr long KERNEL_ADDR = 0xc0001000, UNMAPPED = 0x1000; // addresses no call may use

// ---- the user ABI, written out from its layout ----------------------------------------

struct cap_header {
	u32 version;
	int pid;
};
struct cap_data {
	u32 effective, permitted, inheritable;
};
static_assert(sizeof(cap_header) == 8 && sizeof(cap_data) == 12);
constexpr u32 CAP_VERSION = 0x19980330;
constexpr int CAP_DAC_OVERRIDE = 1, CAP_DAC_READ_SEARCH = 2, CAP_SETGID = 6, CAP_SETUID = 7, CAP_SETPCAP = 8;
constexpr u32 CAP_FS_MASK = 0x1f;

// What a waitid report fills in.
struct wait_info {
	int signo, err, code, pid, uid, status;
	int rest[26];
};
static_assert(sizeof(wait_info) == 128);

struct utsname_record {
	char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};
static_assert(sizeof(utsname_record) == 390);

// Shared with the children: what they report back.
volatile long *shared;
// The slot of the count of system calls whose result was judged, made by
// this program or any of its children.
constexpr int CALLS = 100;

// A call whose result is judged.
long xc(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
	__atomic_fetch_add((long *)&shared[CALLS], 1, __ATOMIC_RELAXED);
	return sc(nr, a, b, c, d, e, 0);
}

long getpid_() { return sc(__NR_getpid); }

long mmap_(long len, long prot = PROT_READ | PROT_WRITE, long flags = MAP_PRIVATE | MAP_ANONYMOUS)
{
	return sc(__NR_mmap2, 0, len, prot, flags, -1, 0);
}

void ignore_signal(int sig)
{
	struct uaction act = {(unsigned long)SIG_IGN_, 0, 0, {0, 0}};
	sc(__NR_rt_sigaction, sig, (long)&act, 0, 8);
}

void block_signal(int sig, bool block)
{
	u64 set = 1ULL << (sig - 1);
	sc(__NR_rt_sigprocmask, block ? 0 : 1, (long)&set, 0, 8);
}

// The number in decimal after the prefix.
char *put_number(char *p, long v)
{
	if (v < 0) {
		*p++ = '-';
		v = -v;
	}
	char digits[12];
	int n = 0;
	do
		digits[n++] = (char)('0' + v % 10);
	while (v /= 10);
	while (n)
		*p++ = digits[--n];
	*p = 0;
	return p;
}

void proc_path(char *buf, long pid, const char *leaf)
{
	const char *root = PROC "/";
	char *p = buf;
	while (*root)
		*p++ = *root++;
	p = put_number(p, pid);
	*p++ = '/';
	while (*leaf)
		*p++ = *leaf++;
	*p = 0;
}

// The state letter of the process's stat file, 0 when it has none.
char proc_state(long pid)
{
	char path[64], buf[512];
	proc_path(path, pid, "stat");
	if (uslurp(path, buf, sizeof(buf)) <= 0)
		return 0;
	char *p = buf;
	while (*p && *p != ')')
		p++;
	return *p && p[1] && p[2] ? p[2] : 0;
}

// Waits (up to five seconds) until the process's state is one of want.
bool settle_state(long pid, const char *want)
{
	for (int k = 0; k < 2500; k++) {
		char s = proc_state(pid);
		for (const char *w = want; *w; w++)
			if (s == *w)
				return true;
		usleep_ms(2);
	}
	uprintf("  pid %ld stays in state %c, not one of %s\n", pid, proc_state(pid), want);
	return false;
}

// The four numbers after key in the status text (Uid: r e s fs).
bool status_ids(const char *text, const char *key, long out[4])
{
	const char *p = text;
	unsigned long n = ustrlen(key);
	while (*p && umemcmp(p, key, n))
		p++;
	if (!*p)
		return false;
	p += n;
	for (int k = 0; k < 4; k++) {
		while (*p == ' ' || *p == '\t')
			p++;
		bool neg = *p == '-';
		if (neg)
			p++;
		if (*p < '0' || *p > '9')
			return false;
		long v = 0;
		while (*p >= '0' && *p <= '9')
			v = v * 10 + (*p++ - '0');
		out[k] = neg ? -v : v;
	}
	return true;
}

cap_data caps_now()
{
	cap_header h = {CAP_VERSION, 0};
	cap_data d = {};
	sc(__NR_capget, (long)&h, (long)&d);
	return d;
}

bool set_limit(int resource, unsigned long cur, unsigned long max)
{
	struct rlimit r = {cur, max};
	return sc(__NR_setrlimit, resource, (long)&r) == 0;
}

// Drops to nobody, capabilities and all.
bool become_nobody()
{
	return sc(__NR_setgroups32, 0, 0) == 0 && sc(__NR_setresgid32, NOBODY, NOBODY, NOBODY) == 0 &&
	       sc(__NR_setresuid32, NOBODY, NOBODY, NOBODY) == 0 && caps_now().permitted == 0;
}

// ---- the credential model ----------------------------------------------------------------

using rng = urng;

struct cred_model {
	u32 uid[4], gid[4]; // real, effective, saved, file system
	u32 eff, prm, inh;
	bool keep;
	long dumpable;
	long pdeath;
	int ngroups;
	u32 groups[8];
	char comm[16];
};

long suid_dumpable; // what an id change leaves the dump flag at

bool cap_in(const cred_model &m, int cap) { return m.eff >> cap & 1; }

// The capability rules of a uid change: leaving uid 0 entirely drops both
// sets unless they are kept, the effective set follows the effective uid
// to and from 0.
void uid_change_caps(cred_model &m, const u32 old[3])
{
	if ((old[0] == 0 || old[1] == 0 || old[2] == 0) && m.uid[0] && m.uid[1] && m.uid[2] && !m.keep)
		m.eff = m.prm = 0;
	if (old[1] == 0 && m.uid[1] != 0)
		m.eff = 0;
	if (old[1] != 0 && m.uid[1] == 0)
		m.eff = m.prm;
}

void fs_change_caps(cred_model &m, u32 old_fs)
{
	if (old_fs == 0 && m.uid[3] != 0)
		m.eff &= ~CAP_FS_MASK;
	if (old_fs != 0 && m.uid[3] == 0)
		m.eff |= m.prm & CAP_FS_MASK;
}

bool one_of(u32 id, const u32 ids[3]) { return id == ids[0] || id == ids[1] || id == ids[2]; }

// An id as a 16-bit call sees it: its low half, with 0xffff for "no change".
u32 widen16(u32 id)
{
	id &= 0xffff;
	return id == 0xffff ? NC : id;
}
u32 narrow16(u32 id) { return id > 0xffff ? 65534 : id; }

// The model's answer to setuid/setreuid/setresuid (kind 0, 1, 2) with
// ids a, b, c (already widened), applied to m on success.
long model_setuid(cred_model &m, int kind, u32 a, u32 b, u32 c, bool is_gid)
{
	u32 *id = is_gid ? m.gid : m.uid;
	bool cap = cap_in(m, is_gid ? CAP_SETGID : CAP_SETUID);
	u32 old[3] = {id[0], id[1], id[2]};
	if (kind == 0) {
		if (cap) {
			id[0] = id[1] = id[2] = id[3] = a;
		} else if (a == old[0] || a == old[2]) {
			id[1] = id[3] = a;
		} else {
			return -EPERM;
		}
	} else if (kind == 1) {
		u32 nr = old[0], ne = old[1];
		if (a != NC) {
			if (old[0] != a && old[1] != a && !cap)
				return -EPERM;
			nr = a;
		}
		if (b != NC) {
			if (!one_of(b, old) && !cap)
				return -EPERM;
			ne = b;
		}
		if (a != NC || (b != NC && b != old[0]))
			id[2] = ne;
		id[0] = nr;
		id[1] = id[3] = ne;
	} else {
		if (!cap && ((a != NC && !one_of(a, old)) || (b != NC && !one_of(b, old)) || (c != NC && !one_of(c, old))))
			return -EPERM;
		if (a != NC)
			id[0] = a;
		if (b != NC)
			id[1] = b;
		if (c != NC)
			id[2] = c;
		id[3] = id[1];
	}
	if (id[1] != old[1])
		m.dumpable = suid_dumpable;
	if (!is_gid)
		uid_change_caps(m, old);
	return 0;
}

long model_setfs(cred_model &m, u32 v, bool is_gid)
{
	u32 *id = is_gid ? m.gid : m.uid;
	u32 old = id[3];
	if (v == id[0] || v == id[1] || v == id[2] || v == id[3] || cap_in(m, is_gid ? CAP_SETGID : CAP_SETUID)) {
		if (v != old) {
			m.dumpable = suid_dumpable;
			id[3] = v;
		}
	}
	if (!is_gid)
		fs_change_caps(m, old);
	return (long)old;
}

bool subset(u32 a, u32 b) { return (a & ~b) == 0; }

long model_capset_self(cred_model &m, u32 e, u32 p, u32 i)
{
	if (!subset(i, m.inh | m.prm) && !cap_in(m, CAP_SETPCAP))
		return -EPERM;
	if (!subset(p, m.prm) || !subset(e, p))
		return -EPERM;
	m.eff = e;
	m.prm = p;
	m.inh = i;
	return 0;
}

// Would the process open a file of this owner, group and mode for reading?
bool may_read(const cred_model &m, u32 owner, u32 group, u32 mode)
{
	u32 bits = mode;
	bool in_group = m.gid[3] == group;
	for (int k = 0; k < m.ngroups; k++)
		in_group = in_group || m.groups[k] == group;
	if (m.uid[3] == owner)
		bits = mode >> 6;
	else if (in_group)
		bits = mode >> 3;
	return (bits & 4) || cap_in(m, CAP_DAC_OVERRIDE) || cap_in(m, CAP_DAC_READ_SEARCH);
}

struct probe_file {
	const char *path;
	u32 owner, group, mode;
};
const probe_file probe_files[] = {
	{"/tmp/pf_root600", 0, 0, 0600},
	{"/tmp/pf_user600", 1000, 0, 0600},
	{"/tmp/pf_group060", 0, 2000, 0060},
	{"/tmp/pf_nobody400", NOBODY, NOBODY, 0400},
};

bool make_probe_files()
{
	bool ok = true;
	for (const probe_file &f : probe_files) {
		long fd = sc(__NR_open, (long)f.path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
		ok = ok && fd >= 0;
		sc(__NR_close, fd);
		ok = ok && sc(__NR_chown32, (long)f.path, f.owner, f.group) == 0 && sc(__NR_chmod, (long)f.path, f.mode) == 0;
	}
	return ok;
}

// What the kernel says, read back in every way it gives it.
struct cred_seen {
	u32 uid[3], gid[3];
	long status_uid[4], status_gid[4];
	cap_data caps;
	long keep, dumpable;
	int pdeath;
	long ngroups;
	u32 groups[8];
	u16 uid16[3];
};

bool read_seen(cred_seen &s)
{
	static char text[4096];
	bool ok = sc(__NR_getresuid32, (long)&s.uid[0], (long)&s.uid[1], (long)&s.uid[2]) == 0 &&
		  sc(__NR_getresgid32, (long)&s.gid[0], (long)&s.gid[1], (long)&s.gid[2]) == 0;
	ok = ok && uslurp(PROC "/self/status", text, sizeof(text)) > 0 && status_ids(text, "Uid:", s.status_uid) &&
	     status_ids(text, "Gid:", s.status_gid);
	s.caps = caps_now();
	s.keep = sc(__NR_prctl, PR_GET_KEEPCAPS, 0, 0, 0, 0);
	s.dumpable = sc(__NR_prctl, PR_GET_DUMPABLE, 0, 0, 0, 0);
	s.pdeath = -1;
	ok = ok && sc(__NR_prctl, PR_GET_PDEATHSIG, (long)&s.pdeath, 0, 0, 0) == 0;
	s.ngroups = sc(__NR_getgroups32, 8, (long)s.groups);
	ok = ok && sc(__NR_getresuid, (long)&s.uid16[0], (long)&s.uid16[1], (long)&s.uid16[2]) == 0;
	return ok;
}

bool sorted_equal(const u32 *a, const u32 *b, int n)
{
	for (int k = 0; k < n; k++)
		if (a[k] != b[k])
			return false;
	return true;
}

// Where the kernel and the model part; a short description in why.
const char *compare(const cred_model &m, const cred_seen &s)
{
	for (int k = 0; k < 3; k++) {
		if (s.uid[k] != m.uid[k] || (u32)s.status_uid[k] != m.uid[k])
			return "uids";
		if (s.gid[k] != m.gid[k] || (u32)s.status_gid[k] != m.gid[k])
			return "gids";
		if (s.uid16[k] != narrow16(m.uid[k]))
			return "16-bit uids";
	}
	if ((u32)s.status_uid[3] != m.uid[3])
		return "fsuid";
	if ((u32)s.status_gid[3] != m.gid[3])
		return "fsgid";
	if (s.caps.effective != m.eff || s.caps.permitted != m.prm || s.caps.inheritable != m.inh)
		return "capabilities";
	if (s.keep != (m.keep ? 1 : 0))
		return "keep flag";
	if (s.dumpable != m.dumpable)
		return "dump flag";
	if (s.pdeath != m.pdeath)
		return "parent-death signal";
	if (s.ngroups != m.ngroups || !sorted_equal(s.groups, m.groups, m.ngroups))
		return "groups";
	return nullptr;
}

void sort_groups(u32 *g, int n)
{
	for (int a = 1; a < n; a++)
		for (int b = a; b > 0 && g[b - 1] > g[b]; b--) {
			u32 t = g[b];
			g[b] = g[b - 1];
			g[b - 1] = t;
		}
}

const u32 id_pool[] = {0, 0, 1000, 2000, 1000, NOBODY, 70000, 131072 + 1000, NC, 65535};

// The steps of one sequence; the result of each against the model.
struct step_result {
	long got, want;
};

// One random credential step: the call made and the model's answer.
step_result cred_step(rng &r, cred_model &m, char *what)
{
	u32 a = r.pick(id_pool), b = r.pick(id_pool), c = r.pick(id_pool);
	bool gid = r.one_in(2);
	bool sixteen = r.one_in(4);
	long got = 0, want = 0;
	const char *name = "?";
	int kind = (int)r.below(16);
	switch (kind) {
	case 0:
	case 1:
	case 2: {
		static const long nr32[2][3] = {{__NR_setuid32, __NR_setreuid32, __NR_setresuid32},
						{__NR_setgid32, __NR_setregid32, __NR_setresgid32}};
		static const long nr16[2][3] = {{__NR_setuid, __NR_setreuid, __NR_setresuid},
						{__NR_setgid, __NR_setregid, __NR_setresgid}};
		static const char *names[2][3] = {{"setuid", "setreuid", "setresuid"}, {"setgid", "setregid", "setresgid"}};
		name = names[gid][kind];
		got = xc(sixteen ? nr16[gid][kind] : nr32[gid][kind], a, b, c);
		if (sixteen)
			want = model_setuid(m, kind, widen16(a), widen16(b), widen16(c), gid);
		else
			want = model_setuid(m, kind, a, b, c, gid);
		break;
	}
	case 3: {
		name = gid ? "setfsgid" : "setfsuid";
		long nr = gid ? (sixteen ? __NR_setfsgid : __NR_setfsgid32) : (sixteen ? __NR_setfsuid : __NR_setfsuid32);
		got = xc(nr, a);
		want = model_setfs(m, sixteen ? widen16(a) : a, gid);
		break;
	}
	case 4: {
		name = sixteen ? "setgroups16" : "setgroups32";
		static const int sizes[] = {0, 1, 2, 3, 5, 8, 65537, -1};
		int n = r.pick(sizes);
		u32 list[8];
		u16 list16[8];
		for (int k = 0; k < 8; k++) {
			list[k] = r.pick(id_pool);
			if (list[k] == NC)
				list[k] = 3000;
			list16[k] = (u16)list[k];
		}
		got = xc(sixteen ? __NR_setgroups : __NR_setgroups32, n, sixteen ? (long)list16 : (long)list);
		if (!cap_in(m, CAP_SETGID))
			want = -EPERM;
		else if ((unsigned)n > 65536)
			want = -EINVAL;
		else {
			m.ngroups = n;
			for (int k = 0; k < n; k++)
				m.groups[k] = sixteen ? widen16(list16[k]) : list[k];
			sort_groups(m.groups, n);
		}
		break;
	}
	case 5:
	case 6: {
		// Sets drawn around the current ones: subsets, one bit more,
		// anything.
		auto draw = [&](u32 base) -> u32 {
			switch (r.below(4)) {
			case 0:
				return base & r.next();
			case 1:
				return base | 1U << r.below(32);
			case 2:
				return r.next();
			default:
				return base;
			}
		};
		cap_header h = {r.one_in(8) ? r.next() : CAP_VERSION, 0};
		long self = getpid_();
		static const long pids[] = {0, 0, 0, -2, 1, 99999, -1, -99999};
		long pid = r.pick(pids);
		if (pid == -2)
			pid = self;
		if (pid == 1)
			pid = sc(__NR_getppid);
		if (pid == -99999 && r.one_in(2))
			pid = -sc(__NR_getpgid, 0);
		h.pid = (int)pid;
		cap_data d = {draw(m.eff), draw(m.prm), draw(m.inh)};
		u32 version = h.version;
		name = "capset";
		got = xc(__NR_capset, (long)&h, (long)&d);
		if (version != CAP_VERSION) {
			want = -EINVAL;
			if (h.version != CAP_VERSION)
				got = -9999;
		} else if (pid == 0 || pid == self || pid == -sc(__NR_getpgid, 0)) {
			if (pid != 0 && pid != self && !cap_in(m, CAP_SETPCAP))
				want = -EPERM;
			else
				want = model_capset_self(m, d.effective, d.permitted, d.inheritable);
		} else if (!cap_in(m, CAP_SETPCAP)) {
			want = -EPERM;
		} else if (pid == 99999) {
			want = -ESRCH;
		} else if (pid == -99999) {
			want = 0; // no such group: nobody to refuse
		} else {
			want = -EPERM; // another's sets are never changed
		}
		break;
	}
	case 7: {
		name = "capget";
		static const int pids[] = {0, 0, 1, 99999, -1, -5};
		cap_header h = {r.one_in(6) ? 0x20071026 : CAP_VERSION, r.pick(pids)};
		u32 version = h.version;
		cap_data d = {0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
		got = xc(__NR_capget, (long)&h, (long)&d);
		if (version != CAP_VERSION)
			want = -EINVAL, got = h.version == CAP_VERSION ? got : -9999;
		else if (h.pid < 0)
			want = -EINVAL;
		else if (h.pid == 99999)
			want = -ESRCH;
		else if (h.pid == 0 && (d.effective != m.eff || d.permitted != m.prm || d.inheritable != m.inh))
			got = -9998;
		break;
	}
	case 8: {
		name = "PR_SET_KEEPCAPS";
		static const long v[] = {0, 1, 1, 2, -1};
		long x = r.pick(v);
		got = xc(__NR_prctl, PR_SET_KEEPCAPS, x, 0, 0, 0);
		if ((unsigned long)x > 1)
			want = -EINVAL;
		else
			m.keep = x;
		break;
	}
	case 9: {
		name = "PR_SET_DUMPABLE";
		long x = (long)r.below(4);
		got = xc(__NR_prctl, PR_SET_DUMPABLE, x, 0, 0, 0);
		if (x > 1)
			want = -EINVAL;
		else
			m.dumpable = x;
		break;
	}
	case 10: {
		name = "PR_SET_PDEATHSIG";
		static const long v[] = {0, 9, 10, 64, 65, -1, 0x100000001LL & 0xffffffff};
		long x = r.pick(v);
		got = xc(__NR_prctl, PR_SET_PDEATHSIG, x, 0, 0, 0);
		if ((unsigned long)x > 64)
			want = -EINVAL;
		else
			m.pdeath = x;
		break;
	}
	case 11: {
		// A name of any length; only its first 15 bytes stay, and the
		// read writes the 16-byte field and nothing past it.
		name = "PR_SET_NAME";
		char nm[40];
		unsigned len = r.below(sizeof(nm));
		for (unsigned k = 0; k < len; k++)
			nm[k] = (char)('a' + r.below(26));
		nm[len] = 0;
		got = xc(__NR_prctl, PR_SET_NAME, (long)nm, 0, 0, 0);
		umemset(m.comm, 0, sizeof(m.comm));
		umemcpy(m.comm, nm, len < 15 ? len : 15);
		char back[32];
		umemset(back, 0x5a, sizeof(back));
		if (xc(__NR_prctl, PR_GET_NAME, (long)back, 0, 0, 0) != 0 || umemcmp(back, m.comm, 16))
			got = -9997;
		for (unsigned k = 16; k < sizeof(back); k++)
			if (back[k] != 0x5a)
				got = -9996;
		break;
	}
	case 12: {
		name = "prctl, unknown or fixed";
		static const long opts[] = {0, 5, 6, 9, 10, 11, 12, 17, 18, 19, 20, 23, 24, 1000, -1, PR_GET_TIMING,
					    PR_SET_TIMING, PR_GET_SECCOMP};
		long o = r.pick(opts);
		long x = (long)r.below(2);
		got = xc(__NR_prctl, o, x, 0, 0, 0);
		want = o == PR_GET_TIMING || o == PR_GET_SECCOMP ? 0 : o == PR_SET_TIMING && x == 0 ? 0 : -EINVAL;
		break;
	}
	case 13: {
		// The word read writes four bytes, no more.
		name = "PR_GET_PDEATHSIG";
		int words[3] = {0x11111111, 0x22222222, 0x33333333};
		got = xc(__NR_prctl, PR_GET_PDEATHSIG, (long)&words[1], 0, 0, 0);
		if (words[0] != 0x11111111 || words[2] != 0x33333333 || words[1] != m.pdeath)
			got = -9995;
		break;
	}
	case 14: {
		name = "personality";
		got = xc(__NR_personality, 0xffffffff);
		long again = xc(__NR_personality, 0);
		if (again != got)
			got = -9994;
		break;
	}
	default: {
		// The file-system ids decide access, as the model has them.
		name = "open for reading";
		const probe_file &f = r.pick(probe_files);
		long fd = xc(__NR_open, (long)f.path, O_RDONLY);
		if (fd >= 0)
			sc(__NR_close, fd);
		got = fd >= 0 ? 0 : fd;
		want = may_read(m, f.owner, f.group, f.mode) ? 0 : -EACCES;
		break;
	}
	}
	char *p = what;
	for (const char *n = name; *n;)
		*p++ = *n++;
	*p++ = ' ';
	p = put_number(p, (long)a);
	*p++ = ' ';
	p = put_number(p, (long)b);
	*p++ = ' ';
	p = put_number(p, (long)c);
	if (sixteen)
		umemcpy(p, " (16)", 6);
	return {got, want};
}

// Shared counters of the credential children.
enum { CRED_STEPS, CRED_WRONG, CRED_SLOTS };

// One sequence in a child that starts as root with init's sets.
int cred_sequence(void *arg)
{
	sc(__NR_alarm, 20);
	rng r = {(u32)(unsigned long)arg};
	cred_seen s;
	cred_model m = {};
	sc(__NR_setpgid, 0, 0);
	// A child of init carries init's sets; the model starts from them.
	m.pdeath = 0;
	m.keep = false;
	if (!read_seen(s))
		return 2;
	for (int k = 0; k < 3; k++)
		m.uid[k] = s.uid[k], m.gid[k] = s.gid[k];
	m.uid[3] = (u32)s.status_uid[3];
	m.gid[3] = (u32)s.status_gid[3];
	m.eff = s.caps.effective;
	m.prm = s.caps.permitted;
	m.inh = s.caps.inheritable;
	m.dumpable = s.dumpable;
	m.ngroups = (int)s.ngroups;
	umemcpy(m.groups, s.groups, sizeof(m.groups));
	int steps = 20 + (int)r.below(40);
	for (int k = 0; k < steps; k++) {
		char what[96];
		step_result res = cred_step(r, m, what);
		shared[CRED_STEPS] = shared[CRED_STEPS] + 1;
		const char *bad = res.got != res.want ? "result" : nullptr;
		if (!read_seen(s))
			bad = "read back";
		else if (!bad)
			bad = compare(m, s);
		if (bad) {
			shared[CRED_WRONG] = shared[CRED_WRONG] + 1;
			if (shared[CRED_WRONG] <= 6) {
				uprintf("  cred seed 0x%lx step %d: %s = %ld (model %ld), then %s differ\n",
					(unsigned long)arg, k, what, res.got, res.want, bad);
				uprintf("    model uid %d %d %d %d gid %d %d %d %d caps %x %x %x keep %d\n", (int)m.uid[0],
					(int)m.uid[1], (int)m.uid[2], (int)m.uid[3], (int)m.gid[0], (int)m.gid[1],
					(int)m.gid[2], (int)m.gid[3], m.eff, m.prm, m.inh, m.keep);
				uprintf("    seen  uid %d %d %d %ld gid %d %d %d %ld caps %x %x %x keep %ld\n", (int)s.uid[0],
					(int)s.uid[1], (int)s.uid[2], s.status_uid[3], (int)s.gid[0], (int)s.gid[1],
					(int)s.gid[2], s.status_gid[3], s.caps.effective, s.caps.permitted,
					s.caps.inheritable, s.keep);
			}
			return 1;
		}
	}
	return 0;
}

// The longest list there may be, one past it, and the same as nobody.
int group_limits(void *)
{
	sc(__NR_alarm, 20);
	constexpr long MAX = 65536;
	long buf = mmap_((MAX + 1) * 4);
	if (!is_addr(buf))
		return 100;
	u32 *list = (u32 *)buf;
	u16 *list16 = (u16 *)buf;
	int wrong = 0;
	auto expect = [&](long got, long want, const char *what) {
		if (got != want && wrong++ < 6)
			uprintf("  %s = %ld, not %ld\n", what, got, want);
	};
	for (long k = 0; k <= MAX; k++)
		list[k] = (u32)(MAX - k) * 3;
	expect(xc(__NR_setgroups32, MAX, buf), 0, "setgroups32 of the maximum");
	expect(xc(__NR_getgroups32, 0, 0), MAX, "the count");
	expect(xc(__NR_getgroups32, MAX - 1, buf), -EINVAL, "getgroups32 short by one");
	expect(xc(__NR_getgroups32, MAX, buf), MAX, "getgroups32 of all");
	bool sorted = true;
	for (long k = 1; k < MAX; k++)
		sorted = sorted && list[k - 1] < list[k];
	expect(sorted && list[0] == 3, 1, "the list comes back sorted");
	expect(xc(__NR_getgroups, MAX, buf), MAX, "getgroups16 of all");
	expect(list16[1] == 6 && list16[MAX - 1] == 65534, 1, "16-bit ids, the large ones as overflow");
	expect(xc(__NR_setgroups32, MAX + 1, buf), -EINVAL, "setgroups32 past the maximum");
	expect(xc(__NR_setgroups, MAX + 1, buf), -EINVAL, "setgroups16 past the maximum");
	expect(xc(__NR_setgroups, MAX, buf), 0, "setgroups16 of the maximum");
	expect(xc(__NR_setgroups32, 4, KERNEL_ADDR), -EFAULT, "setgroups32 from the kernel");
	expect(xc(__NR_getgroups32, 0, 0), MAX, "a refused call changes nothing");
	expect(xc(__NR_getgroups32, -1, buf), -EINVAL, "getgroups32 negative");
	expect(xc(__NR_setgroups32, 0, 0), 0, "setgroups32 of none");
	expect(xc(__NR_getgroups32, 0, 0), 0, "none left");
	if (!become_nobody())
		return 101;
	expect(xc(__NR_setgroups32, 0, 0), -EPERM, "setgroups32 as nobody");
	expect(xc(__NR_setgroups32, MAX + 1, buf), -EPERM, "setgroups32 past the maximum as nobody");
	expect(xc(__NR_setgroups, 1, buf), -EPERM, "setgroups16 as nobody");
	return wrong;
}

void fuzz_credentials(u32 seed, int sequences)
{
	group("credentials against the model");
	CHECK(make_probe_files());
	long f = sc(__NR_open, (long)PROC "/sys/fs/suid_dumpable", O_RDONLY);
	if (f >= 0) {
		char c = '0';
		sc(__NR_read, f, (long)&c, 1);
		suid_dumpable = c - '0';
		sc(__NR_close, f);
	}
	CHECK_EQ(run_child(group_limits, nullptr), 0);
	shared[CRED_STEPS] = 0;
	shared[CRED_WRONG] = 0;
	rng r = {seed};
	int bad = 0;
	for (int k = 0; k < sequences; k++) {
		int status = run_child(cred_sequence, (void *)(unsigned long)r.next());
		if (status != 0 && bad++ < 4)
			uprintf("  credential sequence %d: status 0x%x\n", k, status);
	}
	CHECK_EQ(bad, 0);
	CHECK_EQ(shared[CRED_WRONG], 0);
	uprintf("procfuzz: %ld credential steps in %d sequences\n", shared[CRED_STEPS], sequences);
}

// ---- the wait model ----------------------------------------------------------------------------

// A pool child's slot in the shared page: it sets ready once its pages are
// touched, and exits with code once that is set.
struct pool_slot {
	volatile long ready, code;
};

enum class cstate { free, running, stopped, zombie };

struct pool_child {
	long pid, pgrp;
	int exit_signal; // SIGCHLD, or another for a clone child
	cstate state;
	bool stop_unreported, cont_unreported;
	int status; // a zombie's wait status
	long pages;
	long uid; // the user it runs as
};

constexpr int POOL = 6;
pool_child pool[POOL];
pool_slot *slots;
char clone_stacks[POOL][4096] __attribute__((aligned(16)));
long manager_pgrp;
unsigned long wait_steps, wait_reports, wait_wrong;

int pool_body(void *arg)
{
	long i = (long)arg;
	long pages = pool[i].pages;
	long m = mmap_(pages * PAGE + PAGE);
	for (long k = 0; k < pages; k++)
		((volatile char *)m)[k * PAGE] = 1;
	if (pool[i].uid && sc(__NR_setresuid32, pool[i].uid, pool[i].uid, pool[i].uid))
		return 120;
	slots[i].ready = 1;
	for (int k = 0; k < 90000 && !slots[i].code; k++)
		usleep_ms(1);
	return (int)slots[i].code - 1;
}

bool spawn_pool(rng &r, int i)
{
	pool_child &c = pool[i];
	c = {};
	c.pages = 1 + r.below(12);
	c.uid = r.one_in(3) ? 1000 : 0;
	slots[i].ready = 0;
	slots[i].code = 0;
	static const int signals[] = {SIGCHLD_, SIGCHLD_, SIGCHLD_, SIGUSR2_, 0};
	c.exit_signal = r.pick(signals);
	if (c.exit_signal == SIGCHLD_)
		c.pid = spawn_child(pool_body, (void *)(long)i);
	else
		c.pid = uclone((unsigned long)c.exit_signal, clone_stacks[i] + sizeof(clone_stacks[i]), pool_body,
			       (void *)(long)i);
	if (c.pid <= 0)
		return false;
	c.pgrp = manager_pgrp;
	if (r.one_in(3)) {
		if (sc(__NR_setpgid, c.pid, c.pid) != 0)
			return false;
		c.pgrp = c.pid;
	}
	for (int k = 0; k < 5000 && !slots[i].ready; k++)
		usleep_ms(1);
	c.state = cstate::running;
	return slots[i].ready;
}

// An action on one pool child, settled before the next wait.
bool act_on_pool(rng &r, int i)
{
	pool_child &c = pool[i];
	switch (r.below(6)) {
	case 0: // stop
		if (c.state != cstate::running)
			return true;
		sc(__NR_kill, c.pid, SIGSTOP_);
		c.state = cstate::stopped;
		c.stop_unreported = true;
		c.cont_unreported = false;
		return settle_state(c.pid, "T");
	case 1: // continue
		if (c.state == cstate::stopped) {
			sc(__NR_kill, c.pid, SIGCONT_);
			c.state = cstate::running;
			c.cont_unreported = true;
			c.stop_unreported = false;
			return settle_state(c.pid, "RS");
		}
		if (c.state == cstate::running) {
			// Continuing a running child cancels a report not yet taken.
			sc(__NR_kill, c.pid, SIGCONT_);
			c.cont_unreported = false;
		}
		return true;
	case 2: // exit with a code
		if (c.state != cstate::running)
			return true;
		{
			int code = (int)r.below(256);
			slots[i].code = code + 1;
			c.status = code << 8;
		}
		break;
	case 3: // a fatal signal
		if (c.state == cstate::running) {
			sc(__NR_kill, c.pid, SIGTERM_);
			c.status = SIGTERM_;
		} else if (c.state == cstate::stopped) {
			sc(__NR_kill, c.pid, SIGKILL);
			c.status = SIGKILL;
		} else {
			return true;
		}
		break;
	default:
		return true;
	}
	c.state = cstate::zombie;
	c.stop_unreported = c.cont_unreported = false;
	bool ok = settle_state(c.pid, "Z");
	if (c.exit_signal == SIGUSR2_) {
		// The parent hears of the death by the signal the child asked for.
		struct siginfo si;
		ok = take_signal(1ULL << (SIGUSR2_ - 1), &si, 2) == SIGUSR2_ && ok;
	}
	return ok;
}

struct wait_call {
	int nr; // 0 wait4, 1 waitpid, 2 waitid
	long pid; // wait4's selector, or waitid's id
	int which;
	long options;
};

bool selects(const wait_call &w, const pool_child &c)
{
	if (c.state == cstate::free)
		return false;
	long sel = w.pid;
	if (w.nr == 2)
		sel = w.which == P_ALL_ ? -1 : w.which == P_PID_ ? w.pid : -w.pid;
	if (sel > 0 && c.pid != sel)
		return false;
	if (sel == 0 && c.pgrp != manager_pgrp)
		return false;
	if (sel < -1 && c.pgrp != -sel)
		return false;
	bool clone_child = c.exit_signal != SIGCHLD_;
	long o = w.nr == 2 ? 0 : w.options;
	return (o & WALL_) || clone_child == ((o & WCLONE_) != 0);
}

// The error a call's arguments earn before any child is looked at.
long argument_error(const wait_call &w)
{
	if (w.nr < 2)
		return (w.options & ~(WNOHANG_ | WUNTRACED_ | WCONTINUED_ | WNOTHREAD_ | WCLONE_ | WALL_)) ? -EINVAL : 0;
	if (w.options & ~(WNOHANG_ | WNOWAIT_ | WEXITED_ | WSTOPPED_ | WCONTINUED_))
		return -EINVAL;
	if (!(w.options & (WEXITED_ | WSTOPPED_ | WCONTINUED_)))
		return -EINVAL;
	if (w.which == P_PID_ || w.which == P_PGID_)
		return w.pid <= 0 ? -EINVAL : 0;
	return w.which == P_ALL_ ? 0 : -EINVAL;
}

// What a child would report to the call: 0 none, else the kind.
int report_of(const wait_call &w, const pool_child &c)
{
	long o = w.nr == 2 ? w.options : w.options | WEXITED_;
	if (c.state == cstate::stopped && c.stop_unreported && (o & WSTOPPED_))
		return CLD_STOPPED_;
	if (c.state == cstate::zombie && (o & WEXITED_))
		return (c.status & 0x7f) ? CLD_KILLED_ : CLD_EXITED_;
	if (c.state == cstate::running && c.cont_unreported && (o & WCONTINUED_))
		return CLD_CONTINUED_;
	return 0;
}

wait_call draw_wait(rng &r)
{
	wait_call w = {};
	w.nr = (int)r.below(3);
	const pool_child &c = pool[r.below(POOL)];
	switch (r.below(7)) {
	case 0:
	case 1:
		w.pid = -1;
		break;
	case 2:
		w.pid = 0;
		break;
	case 3:
	case 4:
		w.pid = c.pid ? c.pid : 99999;
		break;
	case 5:
		w.pid = -(c.pgrp ? c.pgrp : manager_pgrp);
		break;
	default:
		w.pid = r.one_in(2) ? 99999 : -99999;
		break;
	}
	if (w.nr == 2) {
		static const int whichs[] = {P_ALL_, P_PID_, P_PID_, P_PGID_, 3, -1};
		w.which = r.pick(whichs);
		if (w.pid < 0 && w.which == P_PGID_)
			w.pid = -w.pid;
		static const long bits[] = {WNOHANG_, WNOWAIT_, WEXITED_, WSTOPPED_, WCONTINUED_};
		for (long b : bits)
			if (r.one_in(2))
				w.options |= b;
		if (r.one_in(12))
			w.options |= r.one_in(2) ? WALL_ : 0x10;
	} else {
		static const long bits[] = {WNOHANG_, WUNTRACED_, WCONTINUED_, WCLONE_, WALL_, WNOTHREAD_};
		for (long b : bits)
			if (r.one_in(3))
				w.options |= b;
		if (r.one_in(12))
			w.options |= r.one_in(2) ? WNOWAIT_ : 0x100;
		if (w.nr == 1 && r.one_in(2))
			w.options |= WNOHANG_;
	}
	if (r.below(8))
		w.options |= WNOHANG_;
	return w;
}

void wait_mismatch(const wait_call &w, long got, const char *why)
{
	if (wait_wrong++ < 6)
		uprintf("  wait nr %d pid %ld which %d options 0x%lx = %ld: %s\n", w.nr, w.pid, w.which, w.options, got,
			why);
}

// One wait against the model.
void wait_step(rng &r)
{
	wait_call w = draw_wait(r);
	long err = argument_error(w);
	bool eligible_live = false, any_report = false;
	for (const pool_child &c : pool) {
		if (!err && selects(w, c)) {
			if (c.state == cstate::running || c.state == cstate::stopped)
				eligible_live = true;
			if (report_of(w, c))
				any_report = true;
		}
	}
	// A wait that would block is made only when something will report.
	if (!err && !any_report && !(w.options & WNOHANG_))
		w.options |= WNOHANG_;
	int status = 0x5a5a5a5a;
	struct rusage ru;
	umemset(&ru, 0xff, sizeof(ru));
	wait_info wi;
	umemset(&wi, 0x5a, sizeof(wi));
	long got;
	long outer = sc(__NR_alarm, 10);
	if (w.nr == 0)
		got = xc(__NR_wait4, w.pid, (long)&status, w.options, (long)&ru);
	else if (w.nr == 1)
		got = xc(__NR_waitpid, w.pid, (long)&status, w.options);
	else
		got = xc(__NR_waitid, w.which, w.pid, (long)&wi, w.options, (long)&ru);
	sc(__NR_alarm, outer);
	wait_steps++;
	if (err) {
		if (got != err)
			wait_mismatch(w, got, "arguments");
		return;
	}
	if (!any_report) {
		long want = eligible_live ? 0 : -ECHILD;
		if (got != want)
			wait_mismatch(w, got, eligible_live ? "nothing to report" : "no such child");
		else if (w.nr == 2 && got == 0 && (wi.signo != 0 || wi.pid != 0 || wi.status != 0))
			wait_mismatch(w, got, "the empty report is not cleared");
		return;
	}
	// Which child reports is the kernel's choice: it must be one that may.
	int who = -1;
	long reported_pid = w.nr == 2 ? (got == 0 ? wi.pid : -1) : got;
	for (int k = 0; k < POOL; k++)
		if (pool[k].state != cstate::free && pool[k].pid == reported_pid && selects(w, pool[k]) &&
		    report_of(w, pool[k]))
			who = k;
	if (who < 0) {
		wait_mismatch(w, got, "a child that had nothing to report, or none");
		return;
	}
	pool_child &c = pool[who];
	int kind = report_of(w, c);
	wait_reports++;
	if (w.nr == 2) {
		int want_status = kind == CLD_STOPPED_ ? SIGSTOP_ : kind == CLD_CONTINUED_ ? SIGCONT_
						      : kind == CLD_EXITED_	? c.status >> 8
										: c.status & 0x7f;
		if (wi.signo != SIGCHLD_ || wi.code != kind || wi.status != want_status || wi.err != 0 || wi.uid != c.uid) {
			wait_mismatch(w, got, "the report's fields");
			uprintf("    signo %d err %d code 0x%x uid %d status %d, not code %d status %d\n", wi.signo, wi.err,
				wi.code, wi.uid, wi.status, kind, want_status);
		}
	} else {
		int want_status = kind == CLD_STOPPED_ ? (SIGSTOP_ << 8 | 0x7f) : kind == CLD_CONTINUED_ ? 0xffff : c.status;
		if (status != want_status)
			wait_mismatch(w, got, "the status");
	}
	// The usage counts at least the pages the child touched.
	if ((w.nr == 0 || w.nr == 2) && ru.ru_minflt < c.pages)
		wait_mismatch(w, got, "the usage");
	bool noreap = w.nr == 2 && (w.options & WNOWAIT_);
	if (noreap)
		return;
	if (kind == CLD_STOPPED_)
		c.stop_unreported = false;
	else if (kind == CLD_CONTINUED_)
		c.cont_unreported = false;
	else
		c.state = cstate::free;
}

int wait_manager(void *arg)
{
	sc(__NR_alarm, 120);
	rng r = {(u32)(unsigned long)arg};
	sc(__NR_setpgid, 0, 0);
	manager_pgrp = getpid_();
	block_signal(SIGUSR2_, true);
	wait_steps = wait_reports = wait_wrong = 0;
	int failures = 0;
	for (int round = 0; round < 400; round++) {
		int i = (int)r.below(POOL);
		if (pool[i].state == cstate::free) {
			if (!spawn_pool(r, i) && failures++ < 4)
				uprintf("  pool child %d did not start\n", i);
		} else if (!act_on_pool(r, i) && failures++ < 4) {
			uprintf("  pool child %d (pid %ld) did not settle\n", i, pool[i].pid);
		}
		for (int k = (int)r.below(4); k > 0; k--)
			wait_step(r);
	}
	// The rest are killed and reaped; nothing must be left.
	for (pool_child &c : pool) {
		if (c.state == cstate::free)
			continue;
		sc(__NR_kill, c.pid, SIGKILL);
		int status;
		if (sc(__NR_wait4, c.pid, (long)&status, WALL_, 0) != c.pid)
			failures++;
	}
	if (sc(__NR_wait4, -1, 0, WNOHANG_ | WALL_, 0) != -ECHILD)
		failures++;
	drain_signals(1ULL << (SIGUSR2_ - 1));
	uprintf("procfuzz: %lu waits, %lu reports, %lu wrong\n", wait_steps, wait_reports, wait_wrong);
	shared[0] = (long)wait_steps;
	return failures || wait_wrong ? 1 : 0;
}

void fuzz_waits(u32 seed)
{
	group("the wait family against a pool of children");
	long page = mmap_(PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
	CHECK(is_addr(page));
	slots = (pool_slot *)page;
	CHECK_EQ(run_child(wait_manager, (void *)(unsigned long)seed), 0);
	sc(__NR_munmap, page, PAGE);
}

int reap_orphans();

// ---- clone flags, threads and exits ----------------------------------------------------------

constexpr unsigned long CL_VM = 0x100, CL_FS = 0x200, CL_FILES = 0x400, CL_SIGHAND = 0x800, CL_VFORK = 0x4000,
			CL_PARENT = 0x8000, CL_THREAD = 0x10000, CL_NEWNS = 0x20000, CL_PARENT_SETTID = 0x100000,
			CL_CHILD_CLEARTID = 0x200000, CL_CHILD_SETTID = 0x1000000, CL_STOPPED = 0x2000000,
			CL_NEWUTS = 0x4000000, CL_NEWIPC = 0x8000000, CL_NEWUSER = 0x10000000, CL_NEWPID = 0x20000000,
			CL_NEWNET = 0x40000000;

char clone_stack[16384] __attribute__((aligned(16)));

int mark_and_exit(void *arg)
{
	shared[1] = shared[1] + 1;
	return (int)(long)arg;
}

struct clone_row {
	const char *what;
	unsigned long flags;
	long ptid, ctid; // 0: a good word; else this address
	long result;     // 0: a child that exits 5; else the error
	bool as_nobody;
};

// The flag rules and tid pointers the kernel cannot write: a bad pointer
// is dropped, the child still runs.

void test_clone_flags()
{
	group("clone flag combinations");
	static const clone_row rows[] = {
		{"thread without signal handlers", CL_THREAD | CL_VM, 0, 0, -EINVAL, false},
		{"signal handlers without memory", CL_SIGHAND, 0, 0, -EINVAL, false},
		{"thread, handlers, no memory", CL_THREAD | CL_SIGHAND, 0, 0, -EINVAL, false},
		{"new uts", CL_NEWUTS, 0, 0, -EINVAL, false},
		{"new ipc", CL_NEWIPC, 0, 0, -EINVAL, false},
		{"new user", CL_NEWUSER, 0, 0, -EINVAL, false},
		{"new pid", CL_NEWPID, 0, 0, -EINVAL, false},
		{"new net", CL_NEWNET, 0, 0, -EINVAL, false},
		{"new mounts as nobody", CL_NEWNS, 0, 0, -EPERM, true},
		{"new mounts", CL_NEWNS, 0, 0, 0, false},
		{"new mounts, shared fs context", CL_NEWNS | CL_FS, 0, 0, -EINVAL, false},
		{"parent tid into the kernel", CL_PARENT_SETTID, KERNEL_ADDR, 0, 0, false},
		{"parent tid unmapped", CL_PARENT_SETTID, UNMAPPED, 0, 0, false},
		{"child tid into the kernel", CL_CHILD_SETTID, 0, KERNEL_ADDR, 0, false},
		{"child tid unmapped", CL_CHILD_SETTID, 0, UNMAPPED, 0, false},
		{"clear tid into the kernel", CL_CHILD_CLEARTID, 0, KERNEL_ADDR, 0, false},
		{"clear tid unmapped", CL_CHILD_CLEARTID | CL_VM, 0, UNMAPPED, 0, false},
		{"shared files and fs", CL_FILES | CL_FS, 0, 0, 0, false},
		{"vfork with memory", CL_VFORK | CL_VM, 0, 0, 0, false},
		{"all tids good", CL_PARENT_SETTID | CL_CHILD_SETTID | CL_CHILD_CLEARTID | CL_VM, 0, 0, 0, false},
	};
	for (const clone_row &row : rows) {
		auto body = [](void *p) -> int {
			const clone_row &c = *(const clone_row *)p;
			sc(__NR_alarm, 10);
			if (c.as_nobody && !become_nobody())
				return 90;
			volatile u32 ptid = 0, ctid = 0;
			volatile u32 *pt = c.ptid ? (volatile u32 *)c.ptid : &ptid;
			volatile u32 *ct = c.ctid ? (volatile u32 *)c.ctid : &ctid;
			shared[1] = 0;
			long pid = uclone_thread(c.flags | SIGCHLD_, clone_stack + sizeof(clone_stack), mark_and_exit,
						 (void *)5L, pt, nullptr, ct);
			if (c.result)
				return pid == c.result ? 0 : (uprintf("  %s: %ld\n", c.what, pid), 91);
			if (pid <= 0)
				return uprintf("  %s: %ld\n", c.what, pid), 92;
			int status = 0;
			if (sc(__NR_wait4, pid, (long)&status, WALL_, 0) != pid || status != 5 << 8)
				return uprintf("  %s: status 0x%x\n", c.what, status), 93;
			if (shared[1] != 1)
				return 94;
			if ((c.flags & CL_PARENT_SETTID) && !c.ptid && ptid != (u32)pid)
				return 95;
			// A child sharing the memory sets the child word, and clears it
			// as it goes; with its own copy the parent's word stays 0.
			u32 left = (c.flags & (CL_VM | CL_CHILD_CLEARTID)) == CL_VM ? (u32)pid : 0;
			if ((c.flags & CL_CHILD_SETTID) && !c.ctid && ctid != left)
				return 96;
			return 0;
		};
		int status = run_child(body, (void *)&row);
		if (status != 0)
			uprintf("  clone %s: status 0x%x\n", row.what, status);
		CHECK_EQ(status, 0);
	}
}

// Random flag sets: each either earns the error of the first rule it
// breaks or makes a child that runs and ends as its flags say.
int random_clone(void *arg)
{
	sc(__NR_alarm, 10);
	rng r = {(u32)(unsigned long)arg};
	static const unsigned long bits[] = {CL_VM, CL_FS, CL_FILES, CL_SIGHAND, CL_VFORK, CL_PARENT, CL_THREAD,
					     CL_NEWNS, 0x40000 /* SYSVSEM */, CL_PARENT_SETTID, CL_CHILD_CLEARTID,
					     0x800000 /* UNTRACED */, CL_CHILD_SETTID, CL_STOPPED, 0x2000 /* PTRACE */};
	unsigned long flags = 0;
	for (unsigned long b : bits)
		if (r.one_in(3))
			flags |= b;
	static const unsigned long refused[] = {CL_NEWUTS, CL_NEWIPC, CL_NEWUSER, CL_NEWPID, CL_NEWNET};
	if (r.one_in(10))
		flags |= r.pick(refused);
	// A vfork parent waits for a child that would never be continued.
	if (flags & CL_STOPPED)
		flags &= ~CL_VFORK;
	static const unsigned long sigs[] = {0, SIGCHLD_, SIGCHLD_, SIGUSR2_, 64, 100};
	flags |= r.pick(sigs);
	// The child's death signal comes to us: it must not end us.
	block_signal(SIGUSR2_, true);
	block_signal(64, true);
	long want = 0;
	if (flags & (CL_NEWUTS | CL_NEWIPC | CL_NEWUSER | CL_NEWPID | CL_NEWNET))
		want = -EINVAL;
	else if ((flags & CL_THREAD) && !(flags & CL_SIGHAND))
		want = -EINVAL;
	else if ((flags & CL_SIGHAND) && !(flags & CL_VM))
		want = -EINVAL;
	else if ((flags & CL_NEWNS) && (flags & CL_FS))
		want = -EINVAL;
	shared[1] = 0;
	volatile u32 ptid = 0, ctid = 0;
	long pid = uclone_thread(flags, clone_stack + sizeof(clone_stack), mark_and_exit, (void *)5L, &ptid, nullptr,
				 &ctid);
	if (want)
		return pid == want ? 0 : (uprintf("  clone 0x%lx = %ld, not %ld\n", flags, pid, want), 1);
	if (pid <= 0)
		return uprintf("  clone 0x%lx = %ld\n", flags, pid), 2;
	if ((flags & CL_PARENT_SETTID) && ptid != (u32)pid)
		return uprintf("  clone 0x%lx: parent tid %u, not %ld\n", flags, ptid, pid), 3;
	if (flags & CL_STOPPED) {
		if (!settle_state(pid, "T"))
			return 4;
		sc(__NR_kill, pid, SIGCONT_);
	}
	if (flags & (CL_THREAD | CL_PARENT)) {
		// Not ours to wait for: the child's run shows in the count.
		for (int k = 0; k < 3000 && shared[1] == 0; k++)
			usleep_ms(1);
		if (shared[1] != 1)
			return uprintf("  clone 0x%lx: the child did not run\n", flags), 5;
		if (flags & CL_THREAD)
			for (int k = 0; k < 3000 && (flags & CL_CHILD_CLEARTID) && ctid; k++)
				usleep_ms(1);
		return 0;
	}
	int status = 0;
	long got = sc(__NR_wait4, pid, (long)&status, WALL_, 0);
	if (got != pid || status != 5 << 8 || shared[1] != 1)
		return uprintf("  clone 0x%lx: wait %ld status 0x%x runs %ld\n", flags, got, status, shared[1]), 6;
	return 0;
}

void fuzz_clone(u32 seed, int cases)
{
	group("random clone flags");
	rng r = {seed};
	int bad = 0;
	for (int k = 0; k < cases; k++) {
		int status = run_child(random_clone, (void *)(unsigned long)r.next());
		if (status != 0 && bad++ < 4)
			uprintf("  clone case %d: status 0x%x\n", k, status);
	}
	CHECK_EQ(bad, 0);
	// The children made as our siblings are init's.
	reap_orphans();
}

// A stopped child runs only once continued; a vfork parent waits for the
// child's exit; a child made with CLONE_PARENT is its creator's sibling.
int stopped_child_case(void *)
{
	sc(__NR_alarm, 10);
	shared[1] = 0;
	long pid = uclone(CL_STOPPED | SIGCHLD_, clone_stack + sizeof(clone_stack), mark_and_exit, (void *)4L);
	if (pid <= 0)
		return 1;
	if (!settle_state(pid, "T"))
		return 2;
	usleep_ms(20);
	if (shared[1] != 0)
		return 3;
	if (sc(__NR_kill, pid, SIGCONT_))
		return 4;
	int status = 0;
	if (sc(__NR_wait4, pid, (long)&status, 0, 0) != pid || status != 4 << 8 || shared[1] != 1)
		return 5;
	return 0;
}

int grandchild_sibling(void *)
{
	sc(__NR_alarm, 10);
	long pid = uclone(CL_PARENT | SIGCHLD_, clone_stack + sizeof(clone_stack), mark_and_exit, (void *)6L);
	if (pid <= 0)
		return 100;
	// Not ours to wait for: the parent's.
	if (sc(__NR_wait4, pid, 0, WNOHANG_ | WALL_, 0) != -ECHILD)
		return 101;
	shared[2] = pid;
	return 0;
}

int vfork_case(void *)
{
	sc(__NR_alarm, 10);
	shared[1] = 0;
	long pid = uvfork();
	if (pid == 0) {
		usleep_ms(30);
		shared[1] = 7;
		sc(__NR_exit, 3);
	}
	// The parent runs again only after the child's exit.
	if (pid <= 0 || shared[1] != 7)
		return 1;
	int status = 0;
	return sc(__NR_wait4, pid, (long)&status, 0, 0) == pid && status == 3 << 8 ? 0 : 2;
}

volatile u32 tid_word;

int thread_exit_group(void *arg)
{
	usleep_ms(10);
	sc(__NR_exit_group, (long)arg);
	return 0;
}

int thread_exit(void *) { return 3; }

// exit_group from a thread ends the whole process with its code; exit of
// a thread ends it alone, and the leader's own exit code is the one the
// parent sees.
int threads_case(void *arg)
{
	sc(__NR_alarm, 10);
	struct uthread t;
	if ((long)arg == 1) {
		if (uthread_start(&t, thread_exit_group, (void *)42L))
			return 1;
		for (;;)
			sc(__NR_pause);
	}
	if (uthread_start(&t, thread_exit, nullptr))
		return 1;
	uthread_join(&t);
	// set_tid_address gives the caller's tid and moves the word.
	if (sc(__NR_set_tid_address, (long)&tid_word) != sc(__NR_gettid))
		return 2;
	return 43;
}

void test_processes()
{
	group("stopped, vfork and sibling children, threads' exits");
	CHECK_EQ(run_child(stopped_child_case, nullptr), 0);
	CHECK_EQ(run_child(vfork_case, nullptr), 0);
	shared[2] = 0;
	CHECK_EQ(run_child(grandchild_sibling, nullptr), 0);
	long sib = shared[2];
	int status = 0;
	CHECK(sib > 0);
	CHECK_EQ(sc(__NR_wait4, sib, (long)&status, 0, 0), sib);
	CHECK_EQ(status, 6 << 8);
	CHECK_EQ(run_child(threads_case, (void *)1L), 42 << 8);
	CHECK_EQ(run_child(threads_case, (void *)2L), 43 << 8);
}

// ---- parent death, orphaned groups and job control ------------------------------------------

int pdeath_grandchild(void *)
{
	block_signal(SIGUSR1_, true);
	if (sc(__NR_prctl, PR_SET_PDEATHSIG, SIGUSR1_, 0, 0, 0))
		return 1;
	shared[3] = getpid_();
	struct siginfo si;
	// The parent's death brings the signal asked for.
	return take_signal(1ULL << (SIGUSR1_ - 1), &si, 5) == SIGUSR1_ ? 0 : 2;
}

int pdeath_parent(void *)
{
	sc(__NR_alarm, 10);
	shared[3] = 0;
	long pid = spawn_child(pdeath_grandchild, nullptr);
	for (int k = 0; k < 1000 && !shared[3]; k++)
		usleep_ms(1);
	usleep_ms(20);
	return pid > 0 && shared[3] == pid ? 0 : 1;
}

// Sleeps five seconds, counting its rounds in shared[12].
int stopped_member(void *)
{
	for (int k = 0; k < 5000; k++) {
		shared[12] = shared[12] + 1;
		usleep_ms(1);
	}
	return 9;
}

// The middle process puts its child in a group of its own, stops it and
// exits: the group is orphaned with a stopped member, and is hung up and
// continued, so the member dies of SIGHUP.
int orphan_parent(void *arg)
{
	sc(__NR_alarm, 10);
	if (arg)
		ignore_signal(1 /* SIGHUP */);
	long pid = spawn_child(stopped_member, nullptr);
	if (pid <= 0 || sc(__NR_setpgid, pid, pid))
		return 1;
	sc(__NR_kill, pid, SIGSTOP_);
	if (!settle_state(pid, "T"))
		return 2;
	shared[4] = pid;
	return 0;
}

constexpr long LONE_UID = 4321; // a user no other case runs as

int exit_five(void *) { return 5; }

// Runs as the lone user: its child exits first and is looked at without
// being reaped, then this process exits and leaves it a zombie for init.
int leave_zombie()
{
	sc(__NR_alarm, 10);
	// Our own child's exit must not be released: the reaper's action for
	// SIGCHLD came with the fork.
	struct uaction dfl = {0 /* SIG_DFL */, 0, 0, {0, 0}};
	if (sc(__NR_rt_sigaction, SIGCHLD_, (long)&dfl, 0, 8) ||
	    sc(__NR_setresuid32, LONE_UID, LONE_UID, LONE_UID))
		return 1;
	long pid = spawn_child(exit_five, nullptr);
	wait_info wi = {};
	if (pid <= 0 || sc(__NR_waitid, P_PID_, pid, (long)&wi, WEXITED_ | WNOWAIT_, 0) || wi.pid != pid)
		return 2;
	shared[14] = pid;
	return 0;
}

// Its parent does not wait for it: the result goes to shared[15].
int zombie_middle(void *)
{
	shared[15] = leave_zombie();
	return 0;
}

// Whether the lone user may start one process beside this one under a
// limit of two: none of its processes may be left over.
int lone_user_forks(void *)
{
	if (sc(__NR_setresuid32, LONE_UID, LONE_UID, LONE_UID) || caps_now().permitted)
		return 1;
	if (!set_limit(RLIMIT_NPROC, 2, 2))
		return 2;
	long pid = spawn_child(exit_five, nullptr);
	if (pid == -EAGAIN)
		return 3;
	return pid > 0 && child_exit_code(pid) == 5 ? 0 : 4;
}

// The count of threads in /proc/loadavg (behind the slash).
long thread_count()
{
	char buf[128];
	if (uslurp(PROC "/loadavg", buf, sizeof(buf)) <= 0)
		return -1;
	const char *p = buf;
	while (*p && *p != '/')
		p++;
	if (!*p)
		return -1;
	long n = 0;
	for (p++; *p >= '0' && *p <= '9'; p++)
		n = n * 10 + (*p - '0');
	return n;
}

// Waits (up to two seconds) until the thread count is back to want; a
// kernel thread may come and go meanwhile.
bool settle_thread_count(long want)
{
	for (int k = 0; k < 1000; k++) {
		if (thread_count() == want)
			return true;
		usleep_ms(2);
	}
	uprintf("  %ld threads, not %ld\n", thread_count(), want);
	return false;
}

// A zombie handed to a reaper that does not wait for children (init,
// ignoring SIGCHLD or asking for no zombies) is released at once: its pid
// and /proc directory, its place in the thread count and its user's count
// of processes come back.
void test_unwaited_orphan()
{
	constexpr unsigned long SA_NOCLDWAIT_ = 2;
	static const struct {
		const char *name;
		unsigned long handler, flags;
	} reapers[] = {
		{"SIGCHLD ignored", (unsigned long)SIG_IGN_, 0},
		{"no zombies asked for", 0 /* SIG_DFL */, SA_NOCLDWAIT_},
	};
	for (const auto &r : reapers) {
		long threads = thread_count();
		CHECK(threads > 0);
		shared[14] = 0;
		shared[15] = -1;
		struct uaction act = {r.handler, r.flags, 0, {0, 0}}, old;
		sc(__NR_rt_sigaction, SIGCHLD_, (long)&act, (long)&old, 8);
		sc(__NR_alarm, 10);
		long mid = spawn_child(zombie_middle, nullptr);
		CHECK(mid > 0);
		// Nobody waits for the middle process either: the wait ends
		// when it has gone.
		CHECK_EQ(sc(__NR_wait4, mid, 0, 0, 0), -ECHILD);
		sc(__NR_alarm, 0);
		sc(__NR_rt_sigaction, SIGCHLD_, (long)&old, 0, 8);
		if (shared[15])
			uprintf("  %s: the middle process ended with %ld\n", r.name, shared[15]);
		CHECK_EQ(shared[15], 0);
		long orphan = shared[14];
		CHECK(orphan > 0);
		// Its own release may follow the wake of the wait.
		for (int k = 0; k < 1000 && proc_state(mid); k++)
			usleep_ms(2);
		CHECK_EQ(proc_state(mid), 0);
		if (orphan > 0 && proc_state(orphan))
			uprintf("  %s: the orphan stays in state %c\n", r.name, proc_state(orphan));
		CHECK(orphan > 0 && !proc_state(orphan));
		CHECK(settle_thread_count(threads));
		CHECK_EQ(run_child(lone_user_forks, nullptr), 0);
	}
}

// The orphan goes to init, which is this program: it reaps it.
void test_parent_death()
{
	group("parent-death signal and orphaned groups");
	shared[3] = 0;
	int status = run_child(pdeath_parent, nullptr);
	CHECK_EQ(status, 0);
	long gc = shared[3];
	CHECK(gc > 0);
	if (gc > 0) {
		sc(__NR_alarm, 10);
		CHECK_EQ(sc(__NR_wait4, gc, (long)&status, 0, 0), gc);
		CHECK_EQ(status, 0);
	}
	shared[4] = 0;
	CHECK_EQ(run_child(orphan_parent, nullptr), 0);
	long orphan = shared[4];
	CHECK(orphan > 0);
	if (orphan > 0) {
		CHECK_EQ(sc(__NR_wait4, orphan, (long)&status, 0, 0), orphan);
		CHECK_EQ(status, 1 /* SIGHUP */);
	}
	// A member that ignores the hang-up is continued and runs on.
	shared[4] = 0;
	CHECK_EQ(run_child(orphan_parent, (void *)1L), 0);
	orphan = shared[4];
	CHECK(orphan > 0);
	if (orphan > 0) {
		CHECK(settle_state(orphan, "RS"));
		long rounds = shared[12];
		usleep_ms(30);
		CHECK(shared[12] != rounds);
		sc(__NR_kill, orphan, SIGKILL);
		CHECK_EQ(sc(__NR_wait4, orphan, (long)&status, 0, 0), orphan);
		CHECK_EQ(status, SIGKILL);
	}
	sc(__NR_alarm, 0);
	test_unwaited_orphan();
}

int exec_self_then_wait(void *)
{
	const char *argv[] = {"/procfuzz", "sleep", nullptr};
	const char *envp[] = {nullptr};
	sc(__NR_execve, (long)argv[0], (long)argv, (long)envp);
	return 120;
}

int setsid_child(void *)
{
	if (sc(__NR_setsid) != getpid_())
		return 1;
	// A session leader is a group leader: neither call may move it.
	if (sc(__NR_setsid) != -EPERM || sc(__NR_setpgid, 0, 0) != -EPERM)
		return 2;
	for (int k = 0; k < 3000; k++)
		usleep_ms(1);
	return 0;
}

// Whether the process runs the image exec'd with "sleep".
bool exec_done(long pid)
{
	char path[64], buf[256];
	proc_path(path, pid, "cmdline");
	long n = uslurp(path, buf, sizeof(buf));
	return n > 10 && !umemcmp(buf + 10, "sleep", 5);
}

int job_control_case(void *)
{
	sc(__NR_alarm, 20);
	int wrong = 0;
	auto expect = [&](long got, long want, const char *what) {
		if (got != want && wrong++ < 4)
			uprintf("  %s = %ld, not %ld\n", what, got, want);
	};
	long self = getpid_();
	expect(sc(__NR_setpgid, 0, 0), 0, "setpgid own");
	// A group leader may not start a session.
	expect(sc(__NR_setsid), -EPERM, "setsid as group leader");
	expect(sc(__NR_setpgid, 0, -1), -EINVAL, "setpgid negative");
	expect(sc(__NR_setpgid, -5, 0), -EINVAL, "setpgid negative pid, own group");
	expect(sc(__NR_setpgid, -5, 7), -ESRCH, "setpgid negative pid");
	expect(sc(__NR_setpgid, 99999, 0), -ESRCH, "setpgid missing");
	expect(sc(__NR_setpgid, 1, 1), -ESRCH, "setpgid init");
	expect(sc(__NR_getpgid, 99999), -ESRCH, "getpgid missing");
	expect(sc(__NR_getsid, 99999), -ESRCH, "getsid missing");
	expect(sc(__NR_getpgid, -3), -ESRCH, "getpgid negative");
	expect(sc(__NR_getpgid, 0), self, "getpgid 0");
	expect(sc(__NR_getpgrp), self, "getpgrp");
	expect(sc(__NR_getsid, self), sc(__NR_getsid, 0), "getsid self");
	// A child in another session may not be moved or joined.
	long other = spawn_child(setsid_child, nullptr);
	for (int k = 0; k < 2000 && sc(__NR_getsid, other) != other; k++)
		usleep_ms(1);
	expect(sc(__NR_getsid, other), other, "the child's session");
	expect(sc(__NR_setpgid, other, self), -EPERM, "setpgid into another session");
	expect(sc(__NR_setpgid, 0, other), -EPERM, "join a group of another session");
	sc(__NR_kill, other, SIGKILL);
	uwait(other, nullptr);
	// A child past its exec may not be moved.
	long execd = spawn_child(exec_self_then_wait, nullptr);
	for (int k = 0; k < 2000 && !exec_done(execd); k++)
		usleep_ms(1);
	expect(sc(__NR_setpgid, execd, execd), -EACCES, "setpgid after exec");
	sc(__NR_kill, execd, SIGKILL);
	uwait(execd, nullptr);
	// A group of our session that has members may be joined.
	long fresh = spawn_child(stopped_member, nullptr);
	expect(sc(__NR_setpgid, fresh, fresh), 0, "child to its own group");
	expect(sc(__NR_setpgid, fresh, self), 0, "child back to ours");
	expect(sc(__NR_setpgid, fresh, 77777), -EPERM, "child to a group nobody has");
	expect(sc(__NR_getpgid, fresh), self, "the child's group");
	sc(__NR_kill, fresh, SIGKILL);
	uwait(fresh, nullptr);
	return wrong;
}

void test_job_control()
{
	group("job control");
	shared[5] = 0;
	CHECK_EQ(run_child(job_control_case, nullptr), 0);
}

// ---- scheduling ------------------------------------------------------------------------------

constexpr int SCHED_OTHER_ = 0, SCHED_FIFO_ = 1, SCHED_RR_ = 2, SCHED_BATCH_ = 3, SCHED_IDLE_ = 5;

int sched_case(void *arg)
{
	sc(__NR_alarm, 20);
	bool nobody = arg != nullptr;
	if (nobody && !become_nobody())
		return 100;
	int wrong = 0;
	auto expect = [&](long got, long want, const char *what, long x = 0) {
		if (got != want && wrong++ < 6)
			uprintf("  %s %ld%s = %ld, not %ld\n", what, x, nobody ? " (nobody)" : "", got, want);
	};
	// Every policy's range, and none for the unknown ones.
	for (int p = -2; p < 9; p++) {
		bool rt = p == SCHED_FIFO_ || p == SCHED_RR_;
		bool known = rt || p == SCHED_OTHER_ || p == SCHED_BATCH_ || p == SCHED_IDLE_;
		expect(sc(__NR_sched_get_priority_max, p), known ? (rt ? 99 : 0) : -EINVAL, "priority max", p);
		expect(sc(__NR_sched_get_priority_min, p), known ? (rt ? 1 : 0) : -EINVAL, "priority min", p);
	}
	// Policies and priorities at and past the limits, judged by a model:
	// a real-time policy needs a priority of 1 to 99, the others 0;
	// nobody (no real-time limit) may not take a real-time policy.
	rng r = {0x5c4ed000u + (nobody ? 1 : 0)};
	int policy = SCHED_OTHER_;
	static const int prios[] = {-1, 0, 1, 50, 98, 99, 100, 1000};
	static const int policies[] = {SCHED_OTHER_, SCHED_FIFO_, SCHED_RR_, SCHED_BATCH_, SCHED_IDLE_, 4, 6, -1};
	for (int k = 0; k < 300; k++) {
		int p = r.pick(policies), prio = r.pick(prios);
		bool set_param = r.one_in(4);
		if (set_param)
			p = policy;
		int want_prio = prio;
		long want;
		bool rt = p == SCHED_FIFO_ || p == SCHED_RR_;
		bool valid = rt || p == SCHED_OTHER_ || p == SCHED_BATCH_ || p == SCHED_IDLE_;
		if (!valid || prio < 0 || prio > 99 || rt != (prio != 0))
			want = -EINVAL;
		else if (nobody && (rt || (policy == SCHED_IDLE_ && p != SCHED_IDLE_)))
			want = -EPERM;
		else
			want = 0;
		long got = set_param ? xc(__NR_sched_setparam, 0, (long)&want_prio)
				     : xc(__NR_sched_setscheduler, 0, p, (long)&want_prio);
		expect(got, want, set_param ? "setparam" : "setscheduler", p * 10000 + prio);
		if (got == 0)
			policy = p;
		int back = -5;
		expect(xc(__NR_sched_getscheduler, 0), policy, "getscheduler");
		expect(xc(__NR_sched_getparam, 0, (long)&back), 0, "getparam");
		expect(back, policy == SCHED_FIFO_ || policy == SCHED_RR_ ? (got == 0 ? prio : back) : 0, "the priority");
		// Nothing here may keep a real-time policy: the rest of the run
		// shares the CPU.
		if (policy == SCHED_FIFO_ || policy == SCHED_RR_) {
			int zero = 0;
			expect(xc(__NR_sched_setscheduler, 0, SCHED_OTHER_, (long)&zero), 0, "back to normal");
			policy = SCHED_OTHER_;
		}
	}
	int zero = 0;
	expect(sc(__NR_sched_setscheduler, -1, 0, (long)&zero), -EINVAL, "setscheduler pid -1");
	expect(sc(__NR_sched_setscheduler, 99999, 0, (long)&zero), -ESRCH, "setscheduler missing");
	expect(sc(__NR_sched_setscheduler, 0, 0, 0), -EINVAL, "setscheduler no param");
	expect(sc(__NR_sched_setscheduler, 0, 0, KERNEL_ADDR), -EFAULT, "setscheduler kernel param");
	expect(sc(__NR_sched_getparam, 0, KERNEL_ADDR), -EFAULT, "getparam kernel param");
	expect(sc(__NR_sched_getscheduler, -1), -EINVAL, "getscheduler -1");
	expect(sc(__NR_sched_getscheduler, 99999), -ESRCH, "getscheduler missing");
	if (nobody)
		expect(sc(__NR_sched_setscheduler, 1, 0, (long)&zero), -EPERM, "setscheduler of init");

	// Affinity: short masks fill the low bytes, a mask without an online
	// CPU is refused, the read needs room for the whole mask and writes
	// just that.
	long ncpu = sc(__NR_sched_getaffinity, 0, 4, (long)&shared[60]);
	expect(ncpu, 4, "getaffinity");
	u32 online = (u32)shared[60];
	struct {
		u32 mask;
		unsigned len;
		long want;
	} aff[] = {{1, 4, 0}, {1, 1, 0}, {1, 3, 0}, {1, 0, -EINVAL}, {0, 4, -EINVAL}, {0x80000000u, 4, -EINVAL},
		   {online, 4, 0}, {online, 7, 0}, {0x100, 1, -EINVAL}, {online, 64, 0}};
	for (auto &a : aff) {
		u32 m[16] = {a.mask};
		expect(sc(__NR_sched_setaffinity, 0, a.len, (long)m), a.want, "setaffinity len", a.len);
	}
	expect(sc(__NR_sched_setaffinity, 0, 4, KERNEL_ADDR), -EFAULT, "setaffinity kernel mask");
	expect(sc(__NR_sched_setaffinity, 99999, 4, (long)&online), -ESRCH, "setaffinity missing");
	if (nobody)
		expect(sc(__NR_sched_setaffinity, 1, 4, (long)&online), -EPERM, "setaffinity of init");
	static const unsigned lens[] = {0, 1, 3, 4, 5, 7, 8, 128};
	for (unsigned len : lens) {
		u32 m[4] = {0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
		long got = sc(__NR_sched_getaffinity, 0, len, (long)m);
		expect(got, len < 4 ? -EINVAL : 4, "getaffinity len", len);
		if (got == 4 && (m[0] != online || m[1] != 0xdeadbeef))
			expect(m[1], 0xdeadbeef, "getaffinity wrote past the mask", len);
	}
	expect(sc(__NR_sched_getaffinity, 0, 4, KERNEL_ADDR), -EFAULT, "getaffinity kernel mask");
	return wrong;
}

// Nice values clamp at -20 and 19; priorities read as 20 - nice; only the
// privileged lower them.
int nice_case(void *arg)
{
	sc(__NR_alarm, 20);
	bool nobody = arg != nullptr;
	if (nobody && !become_nobody())
		return 100;
	int wrong = 0;
	auto expect = [&](long got, long want, const char *what, long x = 0) {
		if (got != want && wrong++ < 6)
			uprintf("  %s %ld%s = %ld, not %ld\n", what, x, nobody ? " (nobody)" : "", got, want);
	};
	long self = getpid_();
	sc(__NR_setpgid, 0, 0);
	long nice = 20 - sc(__NR_getpriority, 0, 0);
	rng r = {0x41ce0000u + (nobody ? 1 : 0)};
	static const long values[] = {-100, -21, -20, -1, 0, 1, 5, 19, 20, 100};
	for (int k = 0; k < 200; k++) {
		long v = r.pick(values);
		long clamped = v < -20 ? -20 : v > 19 ? 19 : v;
		int how = (int)r.below(3);
		long got, want;
		if (how == 0) {
			long inc = v;
			long to = nice + (inc < -40 ? -40 : inc > 40 ? 40 : inc);
			to = to < -20 ? -20 : to > 19 ? 19 : to;
			got = xc(__NR_nice, inc);
			want = nobody && inc < 0 ? -EPERM : 0;
			if (got == 0)
				nice = to;
		} else {
			static const long whos[] = {0, 0, -1};
			long who = r.pick(whos);
			if (who == -1)
				who = self;
			got = xc(__NR_setpriority, how == 1 ? 0 : 1, who, v);
			want = nobody && clamped < nice ? -EACCES : 0;
			if (got == 0)
				nice = clamped;
		}
		expect(got, want, how == 0 ? "nice" : "setpriority", v);
		expect(xc(__NR_getpriority, 0, 0), 20 - nice, "getpriority after", v);
		expect(xc(__NR_getpriority, 1, 0), 20 - nice, "group priority after", v);
	}
	static const int whichs[] = {-1, 3, 100};
	for (int w : whichs) {
		expect(sc(__NR_setpriority, w, 0, 0), -EINVAL, "setpriority which", w);
		expect(sc(__NR_getpriority, w, 0), -EINVAL, "getpriority which", w);
	}
	expect(sc(__NR_getpriority, 0, 99999), -ESRCH, "getpriority missing");
	expect(sc(__NR_setpriority, 0, 99999, 0), -ESRCH, "setpriority missing");
	expect(sc(__NR_getpriority, 1, 77777), -ESRCH, "getpriority missing group");
	// Nobody's processes are ours alone; root's include init's.
	if (nobody) {
		expect(sc(__NR_getpriority, 2, 0), 20 - nice, "getpriority of our user");
		expect(sc(__NR_setpriority, 0, 1, 0), -EPERM, "setpriority of init");
	}

	// I/O priorities: classes and levels at and past their limits.
	auto prio = [](long cls, long data) { return cls << 13 | data; };
	struct {
		long which, who, value, want_root, want_nobody;
	} io[] = {
		{1, 0, prio(2, 0), 0, 0},
		{1, 0, prio(2, 7), 0, 0},
		{1, 0, prio(2, 8), -EINVAL, -EINVAL},
		{1, 0, prio(1, 0), 0, -EPERM},
		{1, 0, prio(1, 7), 0, -EPERM},
		{1, 0, prio(1, 8), -EINVAL, -EPERM},
		{1, 0, prio(3, 0), 0, -EPERM},
		{1, 0, prio(0, 0), 0, 0},
		{1, 0, prio(0, 1), -EINVAL, -EINVAL},
		{1, 0, prio(4, 0), -EINVAL, -EINVAL},
		{1, 0, prio(7, 1), -EINVAL, -EINVAL},
		{1, 0, -1, -EINVAL, -EINVAL},
		{0, 0, prio(2, 0), -EINVAL, -EINVAL},
		{4, 0, prio(2, 0), -EINVAL, -EINVAL},
		{1, 99999, prio(2, 0), -ESRCH, -ESRCH},
		{2, 0, prio(2, 3), 0, 0},
		{2, 77777, prio(2, 3), -ESRCH, -ESRCH},
		{3, 0, prio(2, 4), 0, 0},
		{1, 1, prio(2, 4), 0, -EPERM},
		{1000, 0, prio(2, 4), 0, -EPERM},
		{1000, 0, prio(2, 8), -EINVAL, -EINVAL},
		{1000, 0, prio(3, 0), -ERANGE, -EPERM},
		{1000, 0, prio(0, 0), -ERANGE, -ERANGE},
		{1000, 424242, prio(2, 1), -ESRCH, -EPERM},
	};
	long cur = sc(__NR_ioprio_get, 1, 0);
	for (auto &c : io) {
		long want = nobody ? c.want_nobody : c.want_root;
		long who = c.which == 3 && c.who == 0 ? (nobody ? NOBODY : 0) : c.who;
		// Init's and root's priorities are not ours to move.
		if ((c.which == 1 && c.who == 1 && !nobody) || (c.which == 3 && !nobody))
			continue;
		long got = sc(__NR_ioprio_set, c.which, who, c.value);
		expect(got, want, "ioprio_set", c.value + c.which * 100000);
		if (got == 0 && c.who == 0 && c.which != 1000)
			cur = c.value;
		expect(sc(__NR_ioprio_get, 1, 0), cur, "ioprio_get after", c.value);
	}
	expect(sc(__NR_ioprio_get, 0, 0), -EINVAL, "ioprio_get which 0");
	expect(sc(__NR_ioprio_get, 4, 0), -EINVAL, "ioprio_get which 4");
	expect(sc(__NR_ioprio_get, 1, 99999), -ESRCH, "ioprio_get missing");
	return wrong;
}

void test_scheduling()
{
	group("scheduling policies, affinity, nice and I/O priorities");
	CHECK_EQ(run_child(sched_case, nullptr), 0);
	CHECK_EQ(run_child(sched_case, (void *)1L), 0);
	CHECK_EQ(run_child(nice_case, nullptr), 0);
	CHECK_EQ(run_child(nice_case, (void *)1L), 0);
}

// ---- limits and their effects ----------------------------------------------------------------

constexpr int NLIMITS = 15;

// Random limit changes against a model: cur above max is refused, a raised
// maximum needs the privilege, the open-file maximum has a ceiling, a CPU
// limit of 0 reads as 1.
int limits_model(void *arg)
{
	sc(__NR_alarm, 20);
	bool nobody = arg != nullptr;
	if (nobody && !become_nobody())
		return 100;
	int wrong = 0;
	struct rlimit model[NLIMITS];
	for (int k = 0; k < NLIMITS; k++)
		if (sc(__NR_ugetrlimit, k, (long)&model[k]))
			return 101;
	rng r = {0x11a11700u + (nobody ? 1 : 0)};
	static const unsigned long values[] = {0, 1, 2, 100, 4096, 0x7fffffff, 0x80000000UL, 1024 * 1024,
					       1024 * 1024 + 1, RLIM_INFINITY - 1, RLIM_INFINITY};
	// The limits that do not bite this process's own calls here.
	static const int safe[] = {RLIMIT_CPU, RLIMIT_DATA, RLIMIT_CORE, RLIMIT_RSS, RLIMIT_MEMLOCK, RLIMIT_LOCKS,
				   RLIMIT_MSGQUEUE, RLIMIT_NICE, RLIMIT_RTPRIO, RLIMIT_NOFILE, 15, 16, -1, 1000};
	for (int k = 0; k < 300; k++) {
		int res = r.pick(safe);
		struct rlimit want_l = {r.pick(values), r.pick(values)};
		if (r.one_in(2) && res >= 0 && res < NLIMITS)
			want_l.rlim_max = model[res].rlim_max;
		if (r.one_in(3))
			want_l.rlim_cur = want_l.rlim_max;
		if (res == RLIMIT_NOFILE && want_l.rlim_cur < 16)
			want_l.rlim_cur = 16;
		long want;
		if (res < 0 || res >= NLIMITS)
			want = -EINVAL;
		else if (want_l.rlim_cur > want_l.rlim_max)
			want = -EINVAL;
		else if (want_l.rlim_max > model[res].rlim_max && nobody)
			want = -EPERM;
		else if (res == RLIMIT_NOFILE && want_l.rlim_max > 1024 * 1024)
			want = -EPERM;
		else
			want = 0;
		long got = xc(__NR_setrlimit, res, (long)&want_l);
		if (got == 0) {
			model[res] = want_l;
			if (res == RLIMIT_CPU && want_l.rlim_cur == 0)
				model[res].rlim_cur = 1;
		}
		if (got != want && wrong++ < 6)
			uprintf("  setrlimit(%d, %lu, %lu) = %ld, not %ld\n", res, want_l.rlim_cur, want_l.rlim_max, got, want);
		for (int q = 0; q < NLIMITS; q++) {
			struct rlimit now, old;
			if (xc(__NR_ugetrlimit, q, (long)&now) || now.rlim_cur != model[q].rlim_cur ||
			    now.rlim_max != model[q].rlim_max) {
				if (wrong++ < 6)
					uprintf("  limit %d reads %lu %lu, not %lu %lu\n", q, now.rlim_cur, now.rlim_max,
						model[q].rlim_cur, model[q].rlim_max);
			}
			// The old call gives the same, clamped to a signed value.
			if (xc(__NR_getrlimit, q, (long)&old) ||
			    old.rlim_cur != (model[q].rlim_cur > 0x7fffffff ? 0x7fffffff : model[q].rlim_cur) ||
			    old.rlim_max != (model[q].rlim_max > 0x7fffffff ? 0x7fffffff : model[q].rlim_max)) {
				if (wrong++ < 6)
					uprintf("  old limit %d reads %lu %lu\n", q, old.rlim_cur, old.rlim_max);
			}
		}
	}
	struct rlimit l;
	if (sc(__NR_ugetrlimit, NLIMITS, (long)&l) != -EINVAL || sc(__NR_getrlimit, -1, (long)&l) != -EINVAL ||
	    sc(__NR_ugetrlimit, 0, KERNEL_ADDR) != -EFAULT || sc(__NR_setrlimit, 0, KERNEL_ADDR) != -EFAULT)
		wrong++;
	return wrong;
}

int fsize_case(void *arg)
{
	sc(__NR_alarm, 10);
	bool ignore = arg != nullptr;
	if (ignore)
		ignore_signal(SIGXFSZ_);
	if (!set_limit(RLIMIT_FSIZE, 1000, 1000))
		return 100;
	long fd = sc(__NR_open, (long)"/tmp/pf_fsize", O_RDWR | O_CREAT | O_TRUNC, 0600);
	static char buf[2000];
	if (fd < 0)
		return 101;
	// The write stops at the limit; the next one past it is refused.
	long got = sc(__NR_write, fd, (long)buf, sizeof(buf));
	if (got != 1000)
		return uprintf("  first write past the size limit: %ld\n", got), 102;
	got = sc(__NR_write, fd, (long)buf, 1);
	sc(__NR_close, fd);
	sc(__NR_unlink, (long)"/tmp/pf_fsize");
	return got == -EFBIG ? 0 : 103;
}

int nofile_case(void *)
{
	sc(__NR_alarm, 10);
	long fds = 0;
	for (int fd = 0; fd < 64; fd++)
		if (sc(__NR_fcntl, fd, 1) >= 0)
			fds = fd + 1;
	if (!set_limit(RLIMIT_NOFILE, fds + 2, fds + 2))
		return 100;
	long a = sc(__NR_open, (long)"/", O_RDONLY), b = sc(__NR_open, (long)"/", O_RDONLY);
	long c = sc(__NR_open, (long)"/", O_RDONLY);
	if (a < 0 || b < 0 || c != -EMFILE)
		return uprintf("  opens under the limit: %ld %ld %ld\n", a, b, c), 101;
	if (sc(__NR_dup2, a, fds + 2) != -EBADF || sc(__NR_fcntl, a, 0 /* F_DUPFD */, 0) != -EMFILE)
		return 102;
	return 0;
}

int as_case(void *)
{
	sc(__NR_alarm, 10);
	if (!set_limit(RLIMIT_AS, 64 << 20, 64 << 20))
		return 100;
	long big = mmap_(128 << 20);
	long small = mmap_(1 << 20);
	return big == -ENOMEM && is_addr(small) ? 0 : (uprintf("  mmap under an address limit: %ld %ld\n", big, small), 101);
}

// Recurses through depth kilobytes of stack.
noinline long recurse(long depth)
{
	volatile char pad[1024];
	pad[0] = (char)depth;
	if (depth <= 0)
		return pad[0];
	return recurse(depth - 1) + pad[0];
}

int stack_case(void *arg)
{
	sc(__NR_alarm, 10);
	long kb = (long)arg;
	if (!set_limit(RLIMIT_STACK, 256 << 10, 256 << 10))
		return 100;
	recurse(kb);
	return 0;
}

int core_case(void *arg)
{
	sc(__NR_alarm, 10);
	unsigned long limit = (unsigned long)arg;
	if (!set_limit(RLIMIT_CORE, limit, limit) || sc(__NR_chdir, (long)"/tmp"))
		return 100;
	*(volatile int *)0 = 1;
	return 101;
}

int nproc_sleeper(void *)
{
	for (int k = 0; k < 5000; k++)
		usleep_ms(1);
	return 0;
}

// As nobody with a process limit of 4: three more processes, then EAGAIN.
int nproc_case(void *)
{
	sc(__NR_alarm, 15);
	if (!become_nobody() || !set_limit(RLIMIT_NPROC, 4, 4))
		return 100;
	long pids[4];
	int made = 0;
	long last = 0;
	for (int k = 0; k < 4; k++) {
		last = spawn_child(nproc_sleeper, nullptr);
		if (last <= 0)
			break;
		pids[made++] = last;
	}
	for (int k = 0; k < made; k++) {
		sc(__NR_kill, pids[k], SIGKILL);
		uwait(pids[k], nullptr);
	}
	if (made != 3 || last != -EAGAIN)
		return uprintf("  forks under a process limit of 4: %d, then %ld\n", made, last), 101;
	// With the children gone there is room again.
	long again = spawn_child(mark_and_exit, (void *)0L);
	return again > 0 && child_exit_code(again) == 0 ? 0 : 102;
}

void test_limits()
{
	group("limits against a model");
	CHECK_EQ(run_child(limits_model, nullptr), 0);
	CHECK_EQ(run_child(limits_model, (void *)1L), 0);
	group("limits bite");
	CHECK_EQ(run_child(fsize_case, nullptr), SIGXFSZ_);
	CHECK_EQ(run_child(fsize_case, (void *)1L), 0);
	CHECK_EQ(run_child(nofile_case, nullptr), 0);
	CHECK_EQ(run_child(as_case, nullptr), 0);
	CHECK_EQ(run_child(stack_case, (void *)64L), 0);
	CHECK_EQ(run_child(stack_case, (void *)1024L), SIGSEGV_);
	CHECK_EQ(run_child(core_case, (void *)0L), SIGSEGV_);
	int status = run_child(core_case, (void *)RLIM_INFINITY);
	CHECK_EQ(status, SIGSEGV_ | 0x80);
	sc(__NR_unlink, (long)"/tmp/core");
	CHECK_EQ(run_child(nproc_case, nullptr), 0);
}

// ---- tracing -----------------------------------------------------------------------------------

constexpr long PT_TRACEME = 0, PT_PEEKTEXT = 1, PT_PEEKDATA = 2, PT_PEEKUSR = 3, PT_POKETEXT = 4, PT_POKEDATA = 5,
	       PT_POKEUSR = 6, PT_CONT = 7, PT_SINGLESTEP = 9, PT_ATTACH = 16, PT_DETACH = 17, PT_SYSCALL = 24,
	       PT_SETOPTIONS = 0x4200, PT_GETEVENTMSG = 0x4201;
constexpr long O_TRACESYSGOOD = 1, O_TRACEFORK = 2, O_TRACEVFORK = 4, O_TRACECLONE = 8, O_TRACEEXEC = 0x10,
	       O_TRACEEXIT = 0x40, O_MASK = 0x7f;
constexpr long USER_AREA = 284; // the user area's size: registers, FPU, sizes, debug registers
constexpr int REG_ORIG_EAX = 11, REG_EIP = 12;

long ptrace_(long req, long pid, long addr = 0, long data = 0) { return xc(__NR_ptrace, req, pid, addr, data); }

// Waits for pid's next report, five seconds at most: its status, or -1.
// It polls, so that a report that never comes is the caller's to judge.
int wait_report(long pid)
{
	for (int k = 0; k < 5000; k++) {
		int status = -1;
		long got = sc(__NR_wait4, pid, (long)&status, WALL_ | WNOHANG_, 0);
		if (got != 0)
			return got == pid || (pid == -1 && got > 0) ? status : -1;
		usleep_ms(1);
	}
	return -1;
}

volatile unsigned long peek_word = 0x12345678;

int sleeper(void *)
{
	for (int k = 0; k < 8000; k++)
		usleep_ms(1);
	return 0;
}

int ptrace_errors(void *arg)
{
	sc(__NR_alarm, 20);
	int wrong = 0;
	auto expect = [&](long got, long want, const char *what, long x = 0) {
		if (got != want && wrong++ < 8)
			uprintf("  %s 0x%lx = %ld, not %ld\n", what, x, got, want);
	};
	bool nobody = arg != nullptr;
	long target = spawn_child(sleeper, nullptr);
	if (nobody && !become_nobody())
		return 100;
	expect(sc(__NR_ptrace, PT_ATTACH, getpid_(), 0, 0), -EPERM, "attach to self");
	expect(sc(__NR_ptrace, PT_ATTACH, 1, 0, 0), -EPERM, "attach to init");
	expect(sc(__NR_ptrace, PT_ATTACH, 99999, 0, 0), -ESRCH, "attach to nobody");
	expect(sc(__NR_ptrace, PT_PEEKDATA, target, (long)&peek_word, (long)&shared[6]), -ESRCH, "peek untraced");
	if (nobody) {
		// Root's process is not nobody's to trace.
		expect(sc(__NR_ptrace, PT_ATTACH, target, 0, 0), -EPERM, "attach to another user's");
		return wrong;
	}
	expect(ptrace_(PT_ATTACH, target), 0, "attach");
	expect(ptrace_(PT_ATTACH, target), -EPERM, "attach twice");
	int status = wait_report(target);
	expect(status, SIGSTOP_ << 8 | 0x7f, "the attach stop");
	// Memory words: aligned or not, mapped or not, into a good or bad
	// buffer.
	unsigned long word = 0;
	expect(ptrace_(PT_PEEKDATA, target, (long)&peek_word, (long)&word), 0, "peekdata");
	expect((long)word, 0x12345678, "the word");
	expect(ptrace_(PT_PEEKTEXT, target, (long)&peek_word + 1, (long)&word), 0, "peek unaligned");
	expect((long)word, 0x12345678 >> 8, "the unaligned word", (long)word);
	static const long bad_addrs[] = {0, UNMAPPED, KERNEL_ADDR, (long)0xfffffffe, (long)0xbffffffe};
	for (long a : bad_addrs) {
		expect(ptrace_(PT_PEEKDATA, target, a, (long)&word), -EIO, "peek at", a);
		expect(ptrace_(PT_POKEDATA, target, a, 1), -EIO, "poke at", a);
	}
	expect(ptrace_(PT_PEEKDATA, target, (long)&peek_word, KERNEL_ADDR), -EFAULT, "peek into the kernel");
	expect(ptrace_(PT_POKETEXT, target, (long)&peek_word, 0x55aa), 0, "poketext");
	expect(ptrace_(PT_PEEKDATA, target, (long)&peek_word, (long)&word), 0, "peek back");
	expect((long)word, 0x55aa, "the poked word");
	expect((long)peek_word, 0x12345678, "our own word");
	// The user area: aligned offsets up to its last word.
	for (long off = -4; off <= USER_AREA + 8; off += (off < 80 || off > USER_AREA - 40) ? 1 : 16) {
		long want = (off & 3) || off < 0 || off > USER_AREA - 4 ? -EIO : 0;
		expect(ptrace_(PT_PEEKUSR, target, off, (long)&word), want, "peekuser", off);
	}
	expect(ptrace_(PT_PEEKUSR, target, 0, KERNEL_ADDR), -EFAULT, "peekuser into the kernel");
	expect(ptrace_(PT_POKEUSR, target, 2, 0), -EIO, "pokeuser unaligned");
	expect(ptrace_(PT_POKEUSR, target, -4, 0), -EIO, "pokeuser negative");
	expect(ptrace_(PT_POKEUSR, target, USER_AREA, 0), -EIO, "pokeuser past the end");
	// Options: the known bits only; the event message reads as a word.
	expect(ptrace_(PT_SETOPTIONS, target, 0, O_MASK), 0, "all options");
	expect(ptrace_(PT_SETOPTIONS, target, 0, 0x80), -EINVAL, "an unknown option");
	expect(ptrace_(PT_SETOPTIONS, target, 0, -1), -EINVAL, "every option bit");
	expect(ptrace_(PT_SETOPTIONS, target, 0, 0), 0, "no options");
	expect(ptrace_(PT_GETEVENTMSG, target, 0, (long)&word), 0, "event message");
	expect(ptrace_(PT_GETEVENTMSG, target, 0, KERNEL_ADDR), -EFAULT, "event message into the kernel");
	expect(ptrace_(0x7777, target), -EIO, "an unknown request");
	expect(ptrace_(0x4206 /* seize */, target), -EIO, "seize, which this kernel does not have");
	expect(ptrace_(PT_CONT, target, 0, 65), -EIO, "continue with signal 65");
	expect(ptrace_(PT_DETACH, target, 0, 65), -EIO, "detach with signal 65");
	// Detach with a signal: the tracee takes it (SIGTERM ends it).
	expect(ptrace_(PT_DETACH, target, 0, SIGTERM_), 0, "detach with SIGTERM");
	status = wait_report(target);
	expect(status, SIGTERM_, "the detached tracee's end");
	return wrong;
}

// The tracee's side of the event test: fork, vfork, a clone, an exec and
// its exit, each reported once.
int event_tracee(void *)
{
	sc(__NR_ptrace, PT_TRACEME, 0, 0, 0);
	sc(__NR_kill, getpid_(), SIGSTOP_);
	long a = ufork();
	if (a == 0)
		sc(__NR_exit, 0);
	long b = uvfork();
	if (b == 0)
		sc(__NR_exit, 0);
	long c = uclone(CL_VM | 0, clone_stack + sizeof(clone_stack), mark_and_exit, (void *)0L);
	if (a <= 0 || b <= 0 || c <= 0)
		return 90;
	const char *argv[] = {"/procfuzz", "exit7", nullptr};
	const char *envp[] = {nullptr};
	sc(__NR_execve, (long)argv[0], (long)argv, (long)envp);
	return 91;
}

int trace_events(void *)
{
	sc(__NR_alarm, 20);
	long t = spawn_child(event_tracee, nullptr);
	if (wait_report(t) != (SIGSTOP_ << 8 | 0x7f))
		return 1;
	if (ptrace_(PT_SETOPTIONS, t, 0, O_TRACEFORK | O_TRACEVFORK | O_TRACECLONE | O_TRACEEXEC | O_TRACEEXIT))
		return 2;
	int seen[8] = {};
	if (ptrace_(PT_CONT, t, 0, 0))
		return 3;
	for (int k = 0; k < 60; k++) {
		int status = 0;
		long who = 0;
		for (int q = 0; q < 5000 && !who; q++) {
			who = sc(__NR_wait4, -1, (long)&status, WALL_ | WNOHANG_, 0);
			if (!who)
				usleep_ms(1);
		}
		if (who <= 0)
			return 4;
		bool stopped = (status & 0xff) == 0x7f;
		if (who != t) {
			// A new child stops at birth as a tracee of ours: let it go.
			if (stopped)
				ptrace_(PT_DETACH, who, 0, 0);
			continue;
		}
		if (!stopped) {
			if (status != 7 << 8)
				return uprintf("  the traced program's end: 0x%x\n", status), 5;
			break;
		}
		int event = status >> 16;
		if (event > 0 && event < 8) {
			seen[event]++;
			unsigned long msg = 0;
			if (ptrace_(PT_GETEVENTMSG, t, 0, (long)&msg))
				return 6;
			// A new child's id, or the exit's code.
			if ((event <= 3 && (long)msg <= t) || (event == 6 && msg != 7 << 8))
				return uprintf("  event %d message %lu\n", event, msg), 7;
		}
		if (ptrace_(PT_CONT, t, 0, 0))
			return 8;
	}
	// The children the tracee left are reaped by it or handed to init.
	if (seen[1] != 1 || seen[2] != 1 || seen[3] != 1 || seen[4] != 1 || seen[6] != 1)
		return uprintf("  events fork %d vfork %d clone %d exec %d exit %d\n", seen[1], seen[2], seen[3], seen[4],
			       seen[6]),
		       9;
	return 0;
}

int exec_self_exit7(void *)
{
	const char *argv[] = {"/procfuzz", "exit7", nullptr};
	const char *envp[] = {nullptr};
	sc(__NR_execve, (long)argv[0], (long)argv, (long)envp);
	return 91;
}

// Exec under trace without the exec option stops once with SIGTRAP.
int exec_tracee(void *)
{
	sc(__NR_ptrace, PT_TRACEME, 0, 0, 0);
	const char *argv[] = {"/procfuzz", "exit7", nullptr};
	const char *envp[] = {nullptr};
	sc(__NR_execve, (long)argv[0], (long)argv, (long)envp);
	return 91;
}

int trace_exec(void *)
{
	sc(__NR_alarm, 20);
	long t = spawn_child(exec_tracee, nullptr);
	int traps = 0, status;
	for (;;) {
		status = wait_report(t);
		if (status == -1 || (status & 0xff) != 0x7f)
			break;
		if ((status >> 8 & 0xff) == SIGTRAP_)
			traps++;
		ptrace_(PT_CONT, t, 0, 0);
	}
	return traps == 1 && status == 7 << 8 ? 0 : (uprintf("  exec under trace: %d traps, 0x%x\n", traps, status), 1);
}

// The stepped block: ten one-byte instructions between two labels.
extern "C" void step_block(void);
extern "C" char step_begin[], step_end[];
__asm__(".text\n"
	".globl step_block, step_begin, step_end\n"
	"step_block:\n"
	"step_begin:\n"
	"	nop; nop; nop; nop; nop; nop; nop; nop; nop; nop\n"
	"step_end:\n"
	"	ret\n");

constexpr int STEPPED_CALLS = 25;

int step_tracee(void *)
{
	sc(__NR_ptrace, PT_TRACEME, 0, 0, 0);
	sc(__NR_kill, getpid_(), SIGSTOP_);
	step_block();
	sc(__NR_kill, getpid_(), SIGSTOP_);
	for (int k = 0; k < STEPPED_CALLS; k++)
		sc(__NR_getppid);
	sc(__NR_kill, getpid_(), SIGSTOP_);
	return 0;
}

// Single steps from the first label to the second count its ten
// instructions; system-call stops count two per getppid.
int trace_steps(void *)
{
	sc(__NR_alarm, 20);
	long t = spawn_child(step_tracee, nullptr);
	if (wait_report(t) != (SIGSTOP_ << 8 | 0x7f))
		return 1;
	long steps = -1, total = 0;
	for (; total < 100000; total++) {
		if (ptrace_(PT_SINGLESTEP, t, 0, 0))
			return 2;
		int status = wait_report(t);
		if (status != (SIGTRAP_ << 8 | 0x7f))
			break; // the second SIGSTOP
		unsigned long eip = 0;
		ptrace_(PT_PEEKUSR, t, REG_EIP * 4, (long)&eip);
		if (eip == (unsigned long)step_begin)
			steps = 0;
		else if (steps >= 0 && eip == (unsigned long)step_end) {
			steps++;
			break;
		} else if (steps >= 0)
			steps++;
	}
	if (steps != 10)
		return uprintf("  single steps over ten instructions: %ld\n", steps), 3;
	// Run to the second stop, then count the system-call stops.
	if (ptrace_(PT_CONT, t, 0, 0) || wait_report(t) != (SIGSTOP_ << 8 | 0x7f))
		return 4;
	if (ptrace_(PT_SETOPTIONS, t, 0, O_TRACESYSGOOD))
		return 5;
	int getppid_stops = 0;
	for (int k = 0; k < 1000; k++) {
		if (ptrace_(PT_SYSCALL, t, 0, 0))
			return 6;
		int status = wait_report(t);
		if (status == (SIGSTOP_ << 8 | 0x7f))
			break;
		if (status != ((SIGTRAP_ | 0x80) << 8 | 0x7f))
			return uprintf("  a system-call stop: 0x%x\n", status), 7;
		long nr = -1;
		ptrace_(PT_PEEKUSR, t, REG_ORIG_EAX * 4, (long)&nr);
		if (nr == __NR_getppid)
			getppid_stops++;
	}
	if (getppid_stops != 2 * STEPPED_CALLS)
		return uprintf("  getppid stops: %d\n", getppid_stops), 8;
	if (ptrace_(PT_CONT, t, 0, 0))
		return 9;
	return wait_report(t) == 0 ? 0 : 10;
}

// A tracer that dies with its tracee stopped lets it go: it runs on.
int stopped_runner(void *)
{
	for (int k = 0; k < 4000; k++) {
		shared[7] = shared[7] + 1;
		usleep_ms(1);
	}
	return 0;
}

int dying_tracer(void *arg)
{
	long t = (long)arg;
	if (sc(__NR_ptrace, PT_ATTACH, t, 0, 0))
		return 1;
	return wait_report(t) == (SIGSTOP_ << 8 | 0x7f) ? 0 : 2;
}

// A thread of a two-thread program traced alone.
int thread_spin(void *)
{
	for (int k = 0; k < 4000; k++) {
		shared[8] = shared[8] + 1;
		usleep_ms(1);
	}
	return 0;
}

int threaded_program(void *)
{
	struct uthread t;
	if (uthread_start(&t, thread_spin, nullptr))
		return 1;
	shared[9] = t.tid;
	uthread_join(&t);
	return 0;
}

int trace_others(void *)
{
	sc(__NR_alarm, 20);
	shared[7] = 0;
	long t = spawn_child(stopped_runner, nullptr);
	int status = run_child(dying_tracer, (void *)t);
	if (status != 0)
		return uprintf("  the tracer: 0x%x\n", status), 1;
	long before = shared[7];
	usleep_ms(50);
	if (shared[7] == before || !settle_state(t, "RS"))
		return uprintf("  the tracee of a dead tracer stays stopped\n"), 2;
	sc(__NR_kill, t, SIGKILL);
	if (wait_report(t) != SIGKILL)
		return 3;

	shared[8] = 0;
	shared[9] = 0;
	long prog = spawn_child(threaded_program, nullptr);
	for (int k = 0; k < 2000 && !shared[9]; k++)
		usleep_ms(1);
	long tid = shared[9];
	if (tid <= 0 || ptrace_(PT_ATTACH, tid) || wait_report(tid) != (SIGSTOP_ << 8 | 0x7f))
		return 4;
	// The traced thread is stopped; its sibling, the leader, is not.
	long frozen = shared[8];
	usleep_ms(30);
	unsigned long eip = 0;
	if (shared[8] != frozen || ptrace_(PT_PEEKUSR, tid, REG_EIP * 4, (long)&eip) || !eip)
		return 5;
	if (proc_state(prog) == 'T')
		return 6;
	if (ptrace_(PT_DETACH, tid, 0, 0))
		return 7;
	usleep_ms(30);
	if (shared[8] == frozen)
		return 8;
	sc(__NR_kill, prog, SIGKILL);
	status = 0;
	return uwait(prog, &status) == prog && status == SIGKILL ? 0 : 9;
}

void test_tracing()
{
	group("tracing");
	CHECK_EQ(run_child(ptrace_errors, nullptr), 0);
	CHECK_EQ(run_child(ptrace_errors, (void *)1L), 0);
	CHECK_EQ(run_child(trace_events, nullptr), 0);
	CHECK_EQ(run_child(trace_exec, nullptr), 0);
	CHECK_EQ(run_child(trace_steps, nullptr), 0);
	CHECK_EQ(run_child(trace_others, nullptr), 0);
}

// ---- random tracing requests -----------------------------------------------------------------

constexpr long PT_GETREGS = 12, PT_SETREGS = 13, PT_GETFPREGS = 14, PT_GETFPXREGS = 18, PT_KILL = 8,
	       PT_GET_THREAD_AREA = 25, PT_SYSEMU = 31, PT_SYSEMU_SINGLESTEP = 32, PT_GETSIGINFO = 0x4202,
	       PT_SETSIGINFO = 0x4203;
constexpr long USER_REGS = 68, USER_DEBUGREG = 252;

volatile unsigned long poke_scratch;

int looping_tracee(void *)
{
	sc(__NR_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
	ignore_signal(SIGUSR1_);
	for (;;) {
		sc(__NR_getppid);
		shared[13] = shared[13] + 1;
	}
}

struct tracee {
	long pid;
	unsigned long options;
};

// Starts a tracee and attaches to it once it is in its loop; it is
// stopped on return. Taken earlier, before it ignores SIGUSR1, a resume
// with that signal would kill it, and a system call emulated past its
// sigaction would leave it killable for good.
bool start_tracee(tracee &t)
{
	long before = shared[13];
	t.pid = spawn_child(looping_tracee, nullptr);
	t.options = 0;
	for (int k = 0; k < 2000 && t.pid > 0 && shared[13] == before; k++)
		usleep_ms(1);
	return t.pid > 0 && shared[13] != before && ptrace_(PT_ATTACH, t.pid) == 0 &&
	       wait_report(t.pid) == (SIGSTOP_ << 8 | 0x7f);
}

// Brings a resumed tracee back to a stop: a syscall or step stop comes by
// itself, else a SIGSTOP is sent. Any stop will do (the signal it was
// resumed with, a debug-register trap); false when none came.
bool restop(tracee &t, bool send_stop)
{
	if (send_stop)
		sc(__NR_kill, t.pid, SIGSTOP_);
	for (int k = 0; k < 8; k++) {
		int status = wait_report(t.pid);
		if (status == -1 || (status & 0xff) != 0x7f)
			return false;
		// The stop sent is taken before going on, or it would stop the
		// tracee for good once it is let go.
		if (!send_stop || (status >> 8 & 0xff) == SIGSTOP_)
			return true;
		ptrace_(PT_CONT, t.pid, 0, 0);
	}
	return false;
}

unsigned long pt_steps, pt_wrong;

void pt_mismatch(long req, long addr, long data, long got, const char *why)
{
	if (pt_wrong++ < 8)
		uprintf("  ptrace(%ld, addr 0x%lx, data 0x%lx) = %ld: %s\n", req, addr, data, got, why);
}

long pick_addr(rng &r, bool &valid)
{
	static const long bad[] = {0, UNMAPPED, KERNEL_ADDR, (long)0xfffffffc, (long)0xbffffffc + 0x10};
	valid = r.below(3) != 0;
	if (valid)
		return (long)&peek_word + (long)r.below(4);
	return r.one_in(4) ? (long)(r.next() | 0xc0000000UL) : r.pick(bad);
}

// One random request against the stopped tracee, judged by what the
// code gives for its class of arguments.
bool pt_step(rng &r, tracee &t)
{
	static u8 buf[1024];
	long bad_buf = r.one_in(2) ? UNMAPPED : KERNEL_ADDR;
	bool good_buf = !r.one_in(6);
	long data_ptr = good_buf ? (long)buf : bad_buf;
	long got, want;
	pt_steps++;
	switch (r.below(14)) {
	case 0:
	case 1: { // peek text or data
		bool valid;
		long addr = pick_addr(r, valid);
		long req = r.one_in(2) ? PT_PEEKTEXT : PT_PEEKDATA;
		got = ptrace_(req, t.pid, addr, data_ptr);
		want = !valid ? -EIO : good_buf ? 0 : -EFAULT;
		if (got != want)
			pt_mismatch(req, addr, data_ptr, got, "peek");
		else if (got == 0 && addr == (long)&peek_word && *(unsigned long *)buf != 0x12345678)
			pt_mismatch(req, addr, data_ptr, got, "the word peeked");
		return true;
	}
	case 2: { // poke the scratch word, or nowhere
		bool valid;
		long addr = pick_addr(r, valid);
		if (valid)
			addr = (long)&poke_scratch;
		long v = (long)r.next();
		got = ptrace_(r.one_in(2) ? PT_POKETEXT : PT_POKEDATA, t.pid, addr, v);
		if (got != (valid ? 0 : -EIO))
			pt_mismatch(PT_POKEDATA, addr, v, got, "poke");
		if (valid) {
			unsigned long back = 0;
			if (ptrace_(PT_PEEKDATA, t.pid, addr, (long)&back) || back != (unsigned long)v)
				pt_mismatch(PT_PEEKDATA, addr, v, (long)back, "the word poked");
		}
		return true;
	}
	case 3: { // the user area
		long off = r.one_in(3) ? (long)r.next() % 400 - 40 : (long)r.below(USER_AREA / 4 + 2) * 4;
		got = ptrace_(PT_PEEKUSR, t.pid, off, data_ptr);
		want = (off & 3) || off < 0 || off > USER_AREA - 4 ? -EIO : good_buf ? 0 : -EFAULT;
		if (got != want)
			pt_mismatch(PT_PEEKUSR, off, data_ptr, got, "peekuser");
		return true;
	}
	case 4: { // the debug registers and the holes around them
		int n = (int)r.below(9);
		long off = n == 8 ? USER_REGS + 4 * (long)r.below((USER_DEBUGREG - USER_REGS) / 4) : USER_DEBUGREG + 4 * n;
		static const unsigned long values[] = {0, (unsigned long)&poke_scratch, 0xbffffffc, 0xbffffffd, 0xc0000000,
						       0xffffffff};
		unsigned long v = n == 7 ? (r.one_in(2) ? (r.next() & 0xffff00ff) : 0) : r.pick(values);
		got = ptrace_(PT_POKEUSR, t.pid, off, (long)v);
		if (n == 8 || n == 4 || n == 5 || (n < 4 && v > 0xbffffffc))
			want = -EIO;
		else if (n == 7)
			want = got == -EIO ? -EIO : 0; // the rule on each breakpoint's kind
		else
			want = 0;
		if (got != want)
			pt_mismatch(PT_POKEUSR, off, (long)v, got, "pokeuser");
		return true;
	}
	case 5: { // register and FPU records
		static const long reqs[] = {PT_GETREGS, PT_GETFPREGS, PT_GETFPXREGS};
		long req = r.pick(reqs);
		got = ptrace_(req, t.pid, 0, data_ptr);
		want = good_buf ? 0 : data_ptr == KERNEL_ADDR ? -EIO : -EFAULT;
		if (got != want)
			pt_mismatch(req, 0, data_ptr, got, "a register record");
		if (req == PT_GETREGS && good_buf) {
			// Writing back what was read is always taken.
			got = ptrace_(PT_SETREGS, t.pid, 0, (long)buf);
			if (got != 0)
				pt_mismatch(PT_SETREGS, 0, (long)buf, got, "registers written back");
		}
		return true;
	}
	case 6: { // TLS slots
		long idx = (long)r.below(16) - 3;
		got = ptrace_(PT_GET_THREAD_AREA, t.pid, idx, data_ptr);
		want = idx < 6 || idx > 8 ? -EINVAL : good_buf ? 0 : -EFAULT;
		if (got != want)
			pt_mismatch(PT_GET_THREAD_AREA, idx, data_ptr, got, "a TLS slot");
		return true;
	}
	case 7: { // the stop's signal record, read and written back
		got = ptrace_(PT_GETSIGINFO, t.pid, 0, data_ptr);
		if (got != 0 && got != -EINVAL && !(got == -EFAULT && !good_buf))
			pt_mismatch(PT_GETSIGINFO, 0, data_ptr, got, "getsiginfo");
		if (got == 0) {
			long back = ptrace_(PT_SETSIGINFO, t.pid, 0, (long)buf);
			if (back != 0)
				pt_mismatch(PT_SETSIGINFO, 0, (long)buf, back, "setsiginfo of what was read");
		}
		got = ptrace_(PT_SETSIGINFO, t.pid, 0, UNMAPPED);
		if (got != -EFAULT)
			pt_mismatch(PT_SETSIGINFO, 0, UNMAPPED, got, "setsiginfo from nowhere");
		return true;
	}
	case 8: { // options
		long o = r.one_in(4) ? (long)r.next() : (long)r.below(0x80) & ~O_TRACEEXIT;
		got = ptrace_(r.one_in(4) ? 21 : PT_SETOPTIONS, t.pid, 0, o);
		if (got != ((o & ~O_MASK) ? -EINVAL : 0))
			pt_mismatch(PT_SETOPTIONS, 0, o, got, "options");
		t.options = (unsigned long)o & O_MASK;
		got = ptrace_(PT_GETEVENTMSG, t.pid, 0, data_ptr);
		if (got != (good_buf ? 0 : -EFAULT))
			pt_mismatch(PT_GETEVENTMSG, 0, data_ptr, got, "event message");
		return true;
	}
	case 9: { // requests this kernel does not have
		static const long reqs[] = {10, 11, 20, 22, 23, 27, 28, 29, 30, 33, 34, 0x4204, 0x4205, 0x4206, 0x4207,
					    0x4208, 0x4209, 0x420a, 0x7fffffff, (long)0x80000000};
		long req = r.pick(reqs);
		got = ptrace_(req, t.pid, (long)r.next(), (long)r.next());
		if (got != -EIO)
			pt_mismatch(req, 0, 0, got, "an unknown request");
		return true;
	}
	case 10:
	case 11: { // resume, then stop again
		static const long reqs[] = {PT_CONT, PT_SYSCALL, PT_SINGLESTEP, PT_SYSEMU, PT_SYSEMU_SINGLESTEP};
		long req = r.pick(reqs);
		static const long sigs[] = {0, 0, 0, SIGUSR1_, 65, -1};
		long sig = r.pick(sigs);
		got = ptrace_(req, t.pid, 0, sig);
		want = sig == 65 || sig == -1 ? -EIO : 0;
		if (got != want)
			pt_mismatch(req, 0, sig, got, "resume");
		if (got)
			return true;
		// Running now: only a kill may be asked of it.
		long busy = ptrace_(PT_PEEKDATA, t.pid, (long)&peek_word, (long)buf);
		if (busy != -ESRCH && busy != 0)
			pt_mismatch(PT_PEEKDATA, 0, 0, busy, "a request to a running tracee");
		if (!restop(t, req == PT_CONT))
			pt_mismatch(req, 0, sig, -1, "no stop after the resume");
		return true;
	}
	case 12: { // let go and take again
		got = ptrace_(PT_DETACH, t.pid, 0, 0);
		if (got != 0)
			pt_mismatch(PT_DETACH, 0, 0, got, "detach");
		long before = shared[13];
		for (int k = 0; k < 200 && shared[13] == before; k++)
			usleep_ms(1);
		if (shared[13] == before)
			pt_mismatch(PT_DETACH, 0, 0, 0, "the detached tracee does not run");
		got = ptrace_(PT_ATTACH, t.pid);
		if (got != 0 || wait_report(t.pid) != (SIGSTOP_ << 8 | 0x7f))
			pt_mismatch(PT_ATTACH, 0, 0, got, "attach again");
		t.options = 0;
		return true;
	}
	default: { // kill, and start another
		got = ptrace_(PT_KILL, t.pid, 0, 0);
		if (got != 0)
			pt_mismatch(PT_KILL, 0, 0, got, "kill");
		int status = 0;
		for (int k = 0; k < 4; k++) {
			status = wait_report(t.pid);
			if ((status & 0xff) != 0x7f)
				break;
			ptrace_(PT_CONT, t.pid, 0, 0); // an exit event stop
		}
		if (status != SIGKILL && status != 0)
			pt_mismatch(PT_KILL, 0, 0, status, "the killed tracee's end");
		return start_tracee(t);
	}
	}
}

int ptrace_fuzz(void *arg)
{
	sc(__NR_alarm, 120);
	rng r = {(u32)(unsigned long)arg};
	tracee t;
	pt_steps = pt_wrong = 0;
	if (!start_tracee(t))
		return 100;
	for (int k = 0; k < 1500; k++)
		if (!pt_step(r, t))
			break;
	sc(__NR_kill, t.pid, SIGKILL);
	int status = 0;
	for (int k = 0; k < 4; k++) {
		status = wait_report(t.pid);
		if ((status & 0xff) != 0x7f)
			break;
		ptrace_(PT_CONT, t.pid, 0, 0);
	}
	uprintf("procfuzz: %lu tracing requests, %lu wrong\n", pt_steps, pt_wrong);
	return pt_wrong || status != SIGKILL ? 1 : 0;
}

void fuzz_tracing(u32 seed)
{
	group("random tracing requests");
	CHECK_EQ(run_child(ptrace_fuzz, (void *)(unsigned long)seed), 0);
}

// Random personalities: each is taken and read back, and memory, fork and
// exec go on working under it (the exec'd image exits 7).
int personality_case(void *arg)
{
	sc(__NR_alarm, 10);
	rng r = {(u32)(unsigned long)arg};
	static const u32 flags[] = {0x0020000, 0x0040000, 0x0100000, 0x0200000, 0x0400000,
				    0x0800000, 0x1000000, 0x2000000, 0x4000000, 0x8000000};
	u32 p = r.one_in(3) ? r.below(0x20) : 0;
	for (u32 f : flags)
		if (r.one_in(3))
			p |= f;
	if (r.one_in(8))
		p = r.next() & 0x7fffffff;
	long old = xc(__NR_personality, 0xffffffff);
	long got = xc(__NR_personality, p);
	if (got != old || xc(__NR_personality, 0xffffffff) != (long)p)
		return uprintf("  personality 0x%x = %ld (was %ld)\n", p, got, old), 1;
	long m = mmap_(16 * PAGE);
	if (!is_addr(m))
		return uprintf("  personality 0x%x: mmap %ld\n", p, m), 2;
	for (long k = 0; k < 16; k++)
		((volatile char *)m)[k * PAGE] = 1;
	long pid = spawn_child(exec_self_exit7, nullptr);
	int status = 0;
	if (pid <= 0 || uwait(pid, &status) != pid || status != 7 << 8)
		return uprintf("  personality 0x%x: exec ends 0x%x\n", p, status), 3;
	return 0;
}

void fuzz_personality(u32 seed)
{
	group("random personalities");
	rng r = {seed};
	int bad = 0;
	for (int k = 0; k < 40; k++)
		if (run_child(personality_case, (void *)(unsigned long)r.next()) != 0)
			bad++;
	CHECK_EQ(bad, 0);
}

// Records the kernel cannot read or write: the error, and nothing changed.
int bad_pointers_case(void *)
{
	sc(__NR_alarm, 10);
	int wrong = 0;
	auto expect = [&](long got, long want, const char *what) {
		if (got != want && wrong++ < 8)
			uprintf("  %s = %ld, not %ld\n", what, got, want);
	};
	static const long bad[] = {KERNEL_ADDR, UNMAPPED};
	for (long b : bad) {
		u32 id[3];
		expect(xc(__NR_getresuid32, b, (long)&id[1], (long)&id[2]), -EFAULT, "getresuid32, first bad");
		expect(xc(__NR_getresgid32, (long)&id[0], (long)&id[1], b), -EFAULT, "getresgid32, last bad");
		expect(xc(__NR_getresuid, (long)&id[0], b, (long)&id[2]), -EFAULT, "getresuid16, middle bad");
		u32 one = 5;
		expect(xc(__NR_setgroups32, 1, (long)&one), 0, "one group");
		expect(xc(__NR_getgroups32, 1, b), -EFAULT, "getgroups32 into nowhere");
		expect(xc(__NR_setgroups32, 1, b), -EFAULT, "setgroups32 from nowhere");
		expect(xc(__NR_setgroups, 1, b), -EFAULT, "setgroups16 from nowhere");
		expect(xc(__NR_getgroups32, 1, (long)&one) == 1 && one == 5, 1, "the list kept");
		cap_header h = {CAP_VERSION, 0};
		cap_data before = caps_now(), d = {};
		expect(xc(__NR_capget, b, (long)&d), -EFAULT, "capget, header nowhere");
		expect(xc(__NR_capget, (long)&h, b), -EFAULT, "capget, data nowhere");
		expect(xc(__NR_capset, b, (long)&before), -EFAULT, "capset, header nowhere");
		expect(xc(__NR_capset, (long)&h, b), -EFAULT, "capset, data nowhere");
		cap_data after = caps_now();
		expect(!umemcmp(&before, &after, sizeof(before)), 1, "the sets kept");
		char name[16];
		expect(xc(__NR_prctl, PR_SET_NAME, (long)"kept", 0, 0, 0), 0, "a name");
		expect(xc(__NR_prctl, PR_SET_NAME, b, 0, 0, 0), -EFAULT, "a name from nowhere");
		expect(xc(__NR_prctl, PR_GET_NAME, b, 0, 0, 0), -EFAULT, "the name into nowhere");
		expect(xc(__NR_prctl, PR_GET_NAME, (long)name, 0, 0, 0) == 0 && !umemcmp(name, "kept", 5), 1,
		       "the name kept");
		expect(xc(__NR_prctl, PR_GET_PDEATHSIG, b, 0, 0, 0), -EFAULT, "the parent-death signal into nowhere");
		struct timespec_ {
			long sec, nsec;
		} ts;
		expect(xc(__NR_sched_rr_get_interval, 0, b), -EFAULT, "round-robin interval into nowhere");
		expect(xc(__NR_sched_rr_get_interval, 0, (long)&ts), 0, "round-robin interval");
		expect(xc(__NR_sched_rr_get_interval, -1, (long)&ts), -EINVAL, "round-robin interval of -1");
		expect(xc(__NR_sched_rr_get_interval, 99999, (long)&ts), -ESRCH, "round-robin interval of nobody");
		// A report that cannot be written still reaps the child.
		for (int kind = 0; kind < 3; kind++) {
			long pid = spawn_child(mark_and_exit, (void *)3L);
			for (int k = 0; k < 3000 && proc_state(pid) != 'Z'; k++)
				usleep_ms(1);
			long got = kind == 0   ? xc(__NR_wait4, pid, b, 0, 0)
				   : kind == 1 ? xc(__NR_wait4, pid, 0, 0, b)
					       : xc(__NR_waitid, P_PID_, pid, b, WEXITED_, 0);
			expect(got, -EFAULT, kind == 0 ? "wait4 status into nowhere"
					     : kind == 1 ? "wait4 usage into nowhere"
							 : "waitid record into nowhere");
			expect(xc(__NR_wait4, pid, 0, WNOHANG_, 0), -ECHILD, "the child reaped all the same");
		}
		expect(xc(__NR_waitid, P_ALL_, 0, b, WEXITED_ | WNOHANG_, 0), -ECHILD, "waitid with no child");
		long live = spawn_child(sleeper, nullptr);
		expect(xc(__NR_waitid, P_ALL_, 0, b, WEXITED_ | WNOHANG_, 0), -EFAULT, "an empty report into nowhere");
		sc(__NR_kill, live, SIGKILL);
		uwait(live, nullptr);
	}
	return wrong;
}

// ---- names and system information --------------------------------------------------------------

int names_case(void *arg)
{
	sc(__NR_alarm, 10);
	bool nobody = arg != nullptr;
	if (nobody && !become_nobody())
		return 100;
	int wrong = 0;
	auto expect = [&](long got, long want, const char *what, long x = 0) {
		if (got != want && wrong++ < 6)
			uprintf("  %s %ld%s = %ld, not %ld\n", what, x, nobody ? " (nobody)" : "", got, want);
	};
	static char name[80];
	for (int k = 0; k < 80; k++)
		name[k] = (char)('a' + k % 26);
	static const int lens[] = {0, 1, 63, 64, 65, 100, -1};
	for (int which = 0; which < 2; which++) {
		long nr = which ? __NR_setdomainname : __NR_sethostname;
		for (int len : lens) {
			long want = nobody ? -EPERM : (unsigned)len > 64 ? -EINVAL : 0;
			expect(xc(nr, (long)name, len), want, which ? "setdomainname" : "sethostname", len);
			if (want)
				continue;
			utsname_record u;
			umemset(&u, 0x5a, sizeof(u));
			expect(xc(__NR_uname, (long)&u), 0, "uname");
			const char *field = which ? u.domainname : u.nodename;
			expect(umemcmp(field, name, len) == 0 && field[len] == 0, 1, "the name read back", len);
		}
		expect(xc(nr, KERNEL_ADDR, 8), nobody ? -EPERM : -EFAULT, "a name in the kernel");
	}
	expect(sc(__NR_uname, KERNEL_ADDR), -EFAULT, "uname into the kernel");

	struct sysinfo si;
	umemset(&si, 0, sizeof(si));
	expect(xc(__NR_sysinfo, (long)&si), 0, "sysinfo");
	expect(si.uptime >= 0 && si.totalram > 0 && si.freeram <= si.totalram && si.procs > 0 && si.mem_unit > 0, 1,
	       "sysinfo's figures");
	expect(sc(__NR_sysinfo, KERNEL_ADDR), -EFAULT, "sysinfo into the kernel");
	struct tms t;
	long now = xc(__NR_times, (long)&t);
	expect(now >= 0 && t.tms_utime >= 0 && t.tms_stime >= 0, 1, "times");
	expect(sc(__NR_times, KERNEL_ADDR), -EFAULT, "times into the kernel");
	expect(sc(__NR_times, 0) >= now, 1, "times without a record");
	static const long whos[] = {0, -1, -2, 1, 1000};
	for (long who : whos) {
		struct rusage ru;
		expect(xc(__NR_getrusage, who, (long)&ru), who == 0 || who == -1 ? 0 : -EINVAL, "getrusage who", who);
	}
	expect(sc(__NR_getrusage, 0, KERNEL_ADDR), -EFAULT, "getrusage into the kernel");
	// umask keeps the permission bits only.
	long old = xc(__NR_umask, 0777777);
	expect(xc(__NR_umask, 022), 0777, "umask back");
	expect(xc(__NR_umask, old), 022, "umask restored");
	unsigned cpu = 99, node = 99;
	expect(xc(__NR_getcpu, (long)&cpu, (long)&node, 0), 0, "getcpu");
	long ncpu = sc(__NR_sched_getaffinity, 0, 4, (long)&shared[61]);
	expect(ncpu == 4 && cpu < 32 && ((u32)shared[61] >> cpu & 1) && node == 0, 1, "the cpu and node", cpu);
	expect(xc(__NR_getcpu, 0, 0, 0), 0, "getcpu with no records");
	expect(xc(__NR_getcpu, KERNEL_ADDR, 0, 0), -EFAULT, "getcpu into the kernel");
	return wrong;
}

void test_names()
{
	group("system names and information");
	utsname_record saved;
	CHECK_EQ(sc(__NR_uname, (long)&saved), 0);
	CHECK_EQ(run_child(names_case, nullptr), 0);
	CHECK_EQ(run_child(names_case, (void *)1L), 0);
	sc(__NR_sethostname, (long)saved.nodename, ustrlen(saved.nodename));
	sc(__NR_setdomainname, (long)saved.domainname, ustrlen(saved.domainname));
}

// ---- what the run leaves behind ------------------------------------------------------------------

// Counted settled: /proc keeps the dentries and inodes of the processes a
// run made, reclaimable, and CPU slabs count as full.
long slab_bytes()
{
	if (!uslab_settle(PROC "/sys/vm/drop_caches", SYS "/slab"))
		return -1;
	return uslab_bytes(PROC "/slabinfo");
}

long free_kb()
{
	static char text[4096];
	if (uslurp(PROC "/meminfo", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, "MemFree:");
}

// How many processes /proc lists, and how many of them are zombies.
int count_processes(int *zombies)
{
	static char buf[8192];
	long fd = sc(__NR_open, (long)PROC, O_RDONLY | 0200000 /* O_DIRECTORY */);
	int n = 0;
	*zombies = 0;
	if (fd < 0)
		return -1;
	for (;;) {
		long got = sc(__NR_getdents64, fd, (long)buf, sizeof(buf));
		if (got <= 0)
			break;
		for (long off = 0; off < got;) {
			struct {
				u64 ino;
				s64 off;
				u16 reclen;
				u8 type;
				char name[1];
			} __attribute__((packed)) *d = (decltype(d))(buf + off);
			long pid = 0;
			const char *p = d->name;
			while (*p >= '0' && *p <= '9')
				pid = pid * 10 + (*p++ - '0');
			if (!*p && pid > 0) {
				char path[64], stat[512];
				proc_path(path, pid, "stat");
				// Kernel threads have no parent in user space; count
				// user processes only (their parent is not 0 or 2).
				if (uslurp(path, stat, sizeof(stat)) > 0) {
					const char *q = stat;
					while (*q && *q != ')')
						q++;
					char st = q[0] ? q[2] : 0;
					long ppid = 0;
					if (q[0])
						for (q += 4; *q >= '0' && *q <= '9'; q++)
							ppid = ppid * 10 + (*q - '0');
					if (ppid != 0 && ppid != 2) {
						n++;
						if (st == 'Z')
							++*zombies;
					}
				}
			}
			off += d->reclen;
		}
	}
	sc(__NR_close, fd);
	return n;
}

int open_fds()
{
	int n = 0;
	for (int fd = 0; fd < 64; fd++)
		if (sc(__NR_fcntl, fd, 1 /* F_GETFD */) >= 0)
			n++;
	return n;
}

// Init's part: the orphans handed to it are reaped. Whatever is still
// alive is waited for (under an alarm, so a hang fails the run).
int reap_orphans()
{
	int n = 0;
	sc(__NR_alarm, 20);
	while (sc(__NR_wait4, -1, 0, WALL_, 0) > 0)
		n++;
	sc(__NR_alarm, 0);
	return n;
}

bool set_up()
{
	sc(__NR_mkdir, (long)PROC, 0555);
	if (sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0))
		return false;
	sc(__NR_mkdir, (long)SYS, 0555);
	if (sc(__NR_mount, (long)"sysfs", (long)SYS, (long)"sysfs", 0, 0))
		return false;
	sc(__NR_mkdir, (long)"/tmp", 01777);
	long page = mmap_(PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
	if (!is_addr(page))
		return false;
	shared = (volatile long *)page;
	// No case leaves a core behind unless it asks for one.
	return set_limit(RLIMIT_CORE, 0, RLIM_INFINITY);
}

} // namespace

int test_main(int argc, char **argv)
{
	// The images the job-control and tracing cases exec.
	if (argc > 1 && !umemcmp(argv[1], "sleep", 6)) {
		usleep_ms(5000);
		uexit(0);
	}
	if (argc > 1 && !umemcmp(argv[1], "exit7", 6))
		uexit(7);
	group("set-up");
	bool up = set_up();
	CHECK(up);
	if (!up)
		return 0;
	// A first round warms the caches the calls use.
	fuzz_credentials(0x5eed0001, 4);
	int fds_before = open_fds();
	long slab_before = slab_bytes(), free_before = free_kb();
	int zombies = 0;
	int procs_before = count_processes(&zombies);

	fuzz_credentials(0x5eed0002, 160);
	fuzz_waits(0x5eed0003);
	test_clone_flags();
	fuzz_clone(0x5eed0005, 300);
	test_processes();
	test_parent_death();
	test_job_control();
	test_scheduling();
	test_limits();
	test_tracing();
	fuzz_tracing(0x5eed0004);
	fuzz_personality(0x5eed0006);
	group("records the kernel cannot reach");
	CHECK_EQ(run_child(bad_pointers_case, nullptr), 0);
	test_names();
	// The tracee's children and the orphaned group's member came to init.
	int orphans = reap_orphans();
	uprintf("procfuzz: %d orphans reaped\n", orphans);
	CHECK(orphans <= 4);

	group("nothing left behind");
	int procs_after = count_processes(&zombies);
	CHECK_EQ(procs_after, procs_before);
	CHECK_EQ(zombies, 0);
	CHECK_EQ(sc(__NR_wait4, -1, 0, WNOHANG_ | WALL_, 0), -ECHILD);
	CHECK_EQ(open_fds(), fds_before);
	long slab_after = slab_bytes(), free_after = free_kb();
	uprintf("procfuzz: slab bytes %ld then %ld, free kB %ld then %ld\n", slab_before, slab_after, free_before,
		free_after);
	CHECK(slab_before > 0 && free_before > 0);
	CHECK(slab_after - slab_before <= 32 * 1024);
	// The per-CPU page lists hold a few hundred kB more or less from one
	// reading to the next; a leak of a page per case is well past this.
	CHECK(free_before - free_after <= 1024);
	uprintf("procfuzz: %ld calls judged in all\n", shared[CALLS]);
	return 0;
}
