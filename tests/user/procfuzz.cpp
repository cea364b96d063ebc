// A seeded fuzzer of the process, credential, tracing and job-control
// calls. Random sequences of id, group, capability and prctl calls run in
// children against a model of the real, effective, saved and file-system
// ids, the capability sets, the keep flag, the dump flag and the
// parent-death signal, checked after every step and by file access; random
// waits judge a pool of children stopped, continued, exited and killed
// against a model of what each may report. Tables cover clone flags,
// threads, job control, scheduling, limits and their effects, tracing and
// the system names. Runs as init of its own initrd; every blocking call
// runs under an alarm, and the run must leave no child, no zombie, no open
// descriptor and no memory behind.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <asm/siginfo.h>
#include <kavix/mman.h>
#include <kavix/prctl.h>
#include <kavix/resource.h>
#include <kavix/sysinfo.h>

namespace {

#define PROC "/pf_proc"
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

unsigned long calls; // system calls whose result was judged

// A call whose result is judged.
long xc(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
	calls++;
	return sc(nr, a, b, c, d, e, 0);
}

long getpid_() { return sc(__NR_getpid); }

long mmap_(long len, long prot = PROT_READ | PROT_WRITE, long flags = MAP_PRIVATE | MAP_ANONYMOUS)
{
	return sc(__NR_mmap2, 0, len, prot, flags, -1, 0);
}

// Shared with the children: what they report back.
volatile long *shared;

[[maybe_unused]] void ignore_signal(int sig)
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

[[maybe_unused]] bool set_limit(int resource, unsigned long cur, unsigned long max)
{
	struct rlimit r = {cur, max};
	return sc(__NR_setrlimit, resource, (long)&r) == 0;
}

// Drops to nobody, capabilities and all.
[[maybe_unused]] bool become_nobody()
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
	calls += shared[CRED_STEPS];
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
	sc(__NR_alarm, 10);
	if (w.nr == 0)
		got = xc(__NR_wait4, w.pid, (long)&status, w.options, (long)&ru);
	else if (w.nr == 1)
		got = xc(__NR_waitpid, w.pid, (long)&status, w.options);
	else
		got = xc(__NR_waitid, w.which, w.pid, (long)&wi, w.options, (long)&ru);
	sc(__NR_alarm, 0);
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
	calls += shared[0];
	sc(__NR_munmap, page, PAGE);
}

// ---- what the run leaves behind ------------------------------------------------------------------

long slab_bytes() { return uslab_bytes(PROC "/slabinfo"); }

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

bool set_up()
{
	sc(__NR_mkdir, (long)PROC, 0555);
	if (sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0))
		return false;
	sc(__NR_mkdir, (long)"/tmp", 01777);
	long page = mmap_(PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
	if (!is_addr(page))
		return false;
	shared = (volatile long *)page;
	return true;
}

} // namespace

int test_main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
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
	CHECK(slab_after - slab_before <= 64 * 1024);
	CHECK(free_before - free_after <= 512);
	uprintf("procfuzz: %lu calls judged in all\n", calls);
	return 0;
}
