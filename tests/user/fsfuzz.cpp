// A seeded fuzzer of the file calls' semantics, each checked against a
// small model of what the kernel must keep: ACL blobs through the xattr
// calls (parse, read back, and the access they decide for a table of users
// in children), attribute names, values and flags, record locks of random
// ranges from several processes with flock beside them, leases broken by
// other processes' opens, splice/tee/vmsplice against a plain copy, and the
// notifiers (inotify with its queue limit, epoll sets in nests and loops,
// event counters at the ceiling, signal files whose set changes). Blocking
// calls run under an alarm in a child, so a hang is that child's death.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <asm/siginfo.h>

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000, O_NONBLOCK = 04000;
constexpr long F_GETFL = 3, F_SETFL = 4, F_GETLK64 = 12, F_SETLK64 = 13, F_SETLKW64 = 14;
constexpr long F_SETLEASE = 1024, F_GETLEASE = 1025;
constexpr short RD = 0, WR = 1, UN = 2;
constexpr int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;
constexpr long XATTR_CREATE = 1, XATTR_REPLACE = 2;
constexpr int SIGALRM_ = 14;
constexpr long long OFFSET_MAX = 0x7fffffffffffffffLL;

using rng = urng;

// Counted in a shared page: each seed runs in a child under an alarm.
struct counters {
	unsigned long calls, faults;
};
counters *shared;
#define calls (shared->calls)
#define faults (shared->faults)
// The first few of each kind are printed.
void fault(const char *what, long a = 0, long b = 0, long c = 0, long d = 0)
{
	static const char *kinds[64];
	static int times[64];
	int k = 0;
	while (k < 63 && kinds[k] && kinds[k] != what)
		k++;
	kinds[k] = what;
	faults++;
	if (times[k]++ < 3)
		uprintf("fsfuzz: %s (%ld %ld %ld %ld)\n", what, a, b, c, d);
}
long call(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	calls++;
	return sc(nr, a, b, c, d, e, f);
}
long sclose(long fd) { return sc(__NR_close, fd); }
long sopen(const char *p, long flags, long mode = 0644) { return sc(__NR_open, (long)p, flags, mode); }
long sread(long fd, void *b, long n) { return sc(__NR_read, fd, (long)b, n); }
long swrite(long fd, const void *b, long n) { return sc(__NR_write, fd, (long)b, n); }
void set_nonblock(long fd) { sc(__NR_fcntl, fd, F_SETFL, sc(__NR_fcntl, fd, F_GETFL) | O_NONBLOCK); }
bool write_file(const char *path, const char *text)
{
	long fd = sopen(path, O_WRONLY);
	bool ok = fd >= 0 && swrite(fd, text, (long)ustrlen(text)) == (long)ustrlen(text);
	sclose(fd);
	return ok;
}
// Drops to uid/gid with no other groups (and so no capabilities).
bool become(long uid, long gid)
{
	return sc(__NR_setgroups32, 0, 0) == 0 && sc(__NR_setresgid32, gid, gid, gid) == 0 &&
	       sc(__NR_setresuid32, uid, uid, uid) == 0;
}

// The writable file systems the tree mounts, and what each keeps.
struct fs_kind {
	const char *name, *dir;
	bool keeps_acls;
};
constexpr fs_kind filesystems[] = {{"tmpfs", "/fz_tmp", true}, {"ramfs", "/fz_ram", false}};

char path_buf[128];
const char *in(const fs_kind &f, const char *name)
{
	umemset(path_buf, 0, sizeof(path_buf));
	unsigned long n = ustrlen(f.dir);
	umemcpy(path_buf, f.dir, n);
	path_buf[n] = '/';
	umemcpy(path_buf + n + 1, name, ustrlen(name));
	return path_buf;
}

// ---- ACL blobs ----

constexpr u16 USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20;
constexpr u32 NOID = 0xffffffff;
constexpr const char *ACCESS = "system.posix_acl_access", *DEFAULT = "system.posix_acl_default";
struct acl_entry {
	u16 tag, perm;
	u32 id;
};
constexpr int ACL_MAX = 8190; // the most a 64 KiB value holds
struct acl_blob {
	u32 version;
	acl_entry e[ACL_MAX];
};
acl_blob blob, readback;
constexpr long acl_size(long n) { return 4 + 8 * n; }

// The owner and group of the file the ACLs go on, and the users that try it.
constexpr long OWNER = 500, OWNER_GROUP = 500;
struct who {
	long uid, gid;
};
constexpr who users[] = {{OWNER, 7}, {1000, 1000}, {1001, OWNER_GROUP}, {1002, 2000}, {1003, 1003}, {1004, 2001}};
constexpr u32 named_ids[] = {OWNER, 1000, 1001, 1002, 2000, 2001, 7};

int tag_rank(u16 tag)
{
	switch (tag) {
	case USER_OBJ: return 0;
	case USER: return 1;
	case GROUP_OBJ: return 2;
	case GROUP: return 3;
	case MASK: return 4;
	case OTHER: return 5;
	}
	return -1;
}

// What setxattr must answer for the blob: the parser's verdict.
long acl_verdict(long size, bool is_dir, bool is_default)
{
	if (size < 4) // an empty value too: it is a value, not a removal
		return -EINVAL;
	if (blob.version != 2)
		return -EOPNOTSUPP;
	if ((size - 4) % 8)
		return -EINVAL;
	long n = (size - 4) / 8;
	if (n == 0)
		return 0; // an empty ACL removes the attribute
	int seen[6] = {};
	int last_rank = -1;
	u32 last_id = 0;
	bool named = false;
	for (long i = 0; i < n; i++) {
		const acl_entry &e = blob.e[i];
		int r = tag_rank(e.tag);
		if (r < 0 || (e.perm & ~7))
			return -EINVAL;
		if (r < last_rank)
			return -EINVAL;
		if (r == 1 || r == 3) {
			if (e.id == NOID)
				return -EINVAL;
			if (r == last_rank && e.id <= last_id)
				return -EINVAL;
			last_id = e.id;
			named = true;
		} else if (seen[r])
			return -EINVAL;
		seen[r]++;
		last_rank = r;
	}
	if (!seen[0] || !seen[2] || !seen[5] || (named && !seen[4]))
		return -EINVAL;
	return is_default && !is_dir ? -EINVAL : 0;
}

// A random blob: a valid ACL, then now and then a mutation.
long make_acl(rng &r)
{
	long n = 0;
	blob.version = 2;
	auto add = [&](u16 tag, u32 id) { blob.e[n++] = {tag, (u16)r.below(8), id}; };
	add(USER_OBJ, NOID);
	u32 id = 0;
	for (u32 k = r.below(3); k; k--)
		add(USER, id += 1 + r.below(600));
	add(GROUP_OBJ, NOID);
	for (u32 k = r.below(3); k; k--)
		add(GROUP, id += 1 + r.below(600));
	if (n > 3 || r.one_in(3))
		add(MASK, NOID);
	add(OTHER, NOID);
	// Named entries more often name the users of the table.
	for (long i = 0; i < n; i++)
		if ((blob.e[i].tag == USER || blob.e[i].tag == GROUP) && r.one_in(2))
			blob.e[i].id = r.pick(named_ids);
	long size = acl_size(n);
	switch (r.below(16)) {
	case 0: blob.version = r.pick((const u32[]){0, 1, 3, 0x10002, NOID}); break;
	case 1: size -= 1 + r.below(7); break;
	case 2: size = 4; break;
	case 3: size = r.below(4); break;
	case 4: { // huge counts: a long run of named users, in order or not
		long k = 3 + r.below(ACL_MAX - 6);
		n = 0;
		add(USER_OBJ, NOID);
		for (long i = 0; i < k; i++)
			add(USER, r.one_in(4) ? (u32)(k - i) : (u32)(i + 1));
		add(GROUP_OBJ, NOID);
		add(MASK, NOID);
		add(OTHER, NOID);
		size = acl_size(n);
		break;
	}
	case 5: blob.e[r.below(n)].tag = r.pick((const u16[]){0, 0x40, 0x03, 0x8000, 0xffff}); break;
	case 6: blob.e[r.below(n)] = blob.e[r.below(n)]; break; // a duplicate
	case 7: { // one entry missing
		long k = r.below(n);
		for (long i = k; i + 1 < n; i++)
			blob.e[i] = blob.e[i + 1];
		size = acl_size(--n);
		break;
	}
	case 8: { // two entries swapped
		long a = r.below(n), b = r.below(n);
		acl_entry t = blob.e[a];
		blob.e[a] = blob.e[b];
		blob.e[b] = t;
		break;
	}
	case 9: blob.e[r.below(n)].id = NOID; break;
	case 10: blob.e[r.below(n)].perm |= (u16)(8 << r.below(8)); break;
	default: break;
	}
	return size;
}

// The access the ACL (or, with none stored, the mode) gives a user: the
// rwx bits it grants.
int acl_grants(const acl_entry *e, long n, const who &w)
{
	int mask = 7;
	for (long i = 0; i < n; i++)
		if (e[i].tag == MASK)
			mask = e[i].perm;
	if (w.uid == OWNER)
		for (long i = 0; i < n; i++)
			if (e[i].tag == USER_OBJ)
				return e[i].perm;
	for (long i = 0; i < n; i++)
		if (e[i].tag == USER && e[i].id == (u32)w.uid)
			return e[i].perm & mask;
	bool group_match = false;
	int granted = 0;
	for (long i = 0; i < n; i++)
		if ((e[i].tag == GROUP_OBJ && w.gid == OWNER_GROUP) || (e[i].tag == GROUP && e[i].id == (u32)w.gid)) {
			group_match = true;
			granted |= e[i].perm & mask;
		}
	// Any matching group entry that grants the access decides; the read
	// and write checks below are asked one at a time.
	if (group_match)
		return granted;
	for (long i = 0; i < n; i++)
		if (e[i].tag == OTHER)
			return e[i].perm;
	return 0;
}

struct try_open {
	const char *path;
	who w;
};
// Bit 0: the read open worked; bit 1: the write open; 100: the switch failed.
int open_both(void *arg)
{
	const try_open *t = (const try_open *)arg;
	if (!become(t->w.uid, t->w.gid))
		return 100;
	int got = 0;
	long fd = sopen(t->path, O_RDONLY);
	if (fd >= 0)
		got |= 1;
	sclose(fd);
	fd = sopen(t->path, O_WRONLY);
	if (fd >= 0)
		got |= 2;
	sclose(fd);
	return got;
}

// What the group's grant means for read and write opens, asked one at a
// time: a group that grants each bit separately still grants it.
int expected_opens(const acl_entry *e, long n, const who &w)
{
	int bits = acl_grants(e, n, w);
	return ((bits & 4) ? 1 : 0) | ((bits & 2) ? 2 : 0);
}

void fuzz_acls(const fs_kind &f, rng &r, int rounds)
{
	const char *file = in(f, "acl");
	char fpath[128];
	umemcpy(fpath, file, sizeof(fpath));
	char dpath[128];
	umemcpy(dpath, in(f, "acld"), sizeof(dpath));
	sclose(sopen(fpath, O_CREAT | O_RDWR, 0600));
	sc(__NR_mkdir, (long)dpath, 0700);
	CHECK_EQ(sc(__NR_chown32, (long)fpath, OWNER, OWNER_GROUP), 0);
	int accepted = 0;
	for (int round = 0; round < rounds; round++) {
		long size = make_acl(r);
		bool dir = r.one_in(4), deflt = r.one_in(4);
		const char *target = dir ? dpath : fpath;
		const char *name = deflt ? DEFAULT : ACCESS;
		long want = f.keeps_acls ? acl_verdict(size, dir, deflt) : -EOPNOTSUPP;
		long got = call(__NR_setxattr, (long)target, (long)name, (long)&blob, size, r.below(3));
		if (got != want) {
			fault("ACL verdict", got, want, size, blob.version);
			continue;
		}
		if (got)
			continue;
		long n = (size - 4) / 8;
		long back = call(__NR_getxattr, (long)target, (long)name, (long)&readback, sizeof(readback));
		// One that says no more than a mode is kept as that mode.
		bool as_mode = n == 0 || (!deflt && n == 3);
		if (as_mode) {
			if (back != -ENODATA)
				fault("ACL kept that a mode says", back, n);
			if (n == 3 && !deflt) {
				stat64_rec st = {};
				sc(__NR_stat64, (long)target, (long)&st);
				u32 m = (u32)blob.e[0].perm << 6 | (u32)blob.e[1].perm << 3 | blob.e[2].perm;
				if ((st.st_mode & 0777) != m)
					fault("mode of a plain ACL", st.st_mode & 0777, m);
			}
		} else if (back != size || umemcmp(&readback, &blob, size))
			fault("ACL read back", back, size);
		if (dir || deflt || !f.keeps_acls || accepted++ % 6)
			continue;
		// The table of users, each in a child of its own.
		for (const who &w : users) {
			try_open t = {fpath, w};
			int st = run_child(open_both, &t);
			int opened = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
			int expect;
			if (as_mode) {
				acl_entry m3[3] = {{USER_OBJ, blob.e[0].perm, NOID},
						   {GROUP_OBJ, blob.e[1].perm, NOID},
						   {OTHER, blob.e[2].perm, NOID}};
				expect = n ? expected_opens(m3, 3, w) : -2;
			} else
				expect = expected_opens(blob.e, n, w);
			if (expect != -2 && opened != expect)
				fault("ACL decides access otherwise", w.uid, w.gid, opened, expect);
		}
	}
	sc(__NR_removexattr, (long)fpath, (long)ACCESS);
	sc(__NR_removexattr, (long)dpath, (long)DEFAULT);
	sc(__NR_unlink, (long)fpath);
	sc(__NR_rmdir, (long)dpath);
}

// ---- attribute names, values and flags ----

char longname[300], bigvalue[65537 + 16];

struct xname {
	const char *prefix;
	enum { PREFIX_ONLY, NAMED, ACL } kind;
};
constexpr xname prefixes[] = {{"user.", xname::NAMED},	  {"trusted.", xname::NAMED}, {"security.", xname::NAMED},
			      {"system.", xname::NAMED},  {"", xname::NAMED},	      {"bogus.", xname::NAMED},
			      {"user.", xname::PREFIX_ONLY}, {ACCESS, xname::ACL}};

// What a set by root (or by nobody on a file not theirs) must answer.
long xattr_verdict(const fs_kind &f, const xname &x, long namelen, long size, long flags, bool nobody)
{
	if (flags & ~3)
		return -EINVAL;
	if (namelen == 0 || namelen > 255)
		return -ERANGE;
	if (size > 65536)
		return -E2BIG;
	bool trusted = !umemcmp(x.prefix, "trusted.", 8);
	bool security = !umemcmp(x.prefix, "security.", 9), system = !umemcmp(x.prefix, "system.", 7);
	// Not theirs: the privileged name spaces need a capability, the
	// system ones are the file system's to judge, and the rest (known or
	// not) need the right to write the file.
	if (nobody && x.kind != xname::ACL && !system)
		return trusted || security ? -EPERM : -EACCES;
	if (x.kind != xname::ACL || !f.keeps_acls)
		return -EOPNOTSUPP;
	if (nobody)
		return -EPERM;
	return 0;
}

void fuzz_names(const fs_kind &f, rng &r, int rounds, bool nobody)
{
	char fpath[128];
	umemcpy(fpath, in(f, nobody ? "root-owned" : "names"), sizeof(fpath));
	if (!nobody)
		sclose(sopen(fpath, O_CREAT | O_RDWR, 0644));
	const acl_entry plain_acl[] = {{USER_OBJ, 6, NOID}, {USER, 4, 1000}, {GROUP_OBJ, 4, NOID}, {MASK, 4, NOID},
				       {OTHER, 4, NOID}};
	for (int round = 0; round < rounds; round++) {
		u32 xi = r.below(sizeof(prefixes) / sizeof(prefixes[0]));
		const xname &x = prefixes[xi];
		long plen = (long)ustrlen(x.prefix);
		long namelen = plen;
		umemcpy(longname, x.prefix, plen);
		if (x.kind == xname::NAMED) {
			long extra = r.one_in(6) ? 250 + r.below(10) : 1 + r.below(12);
			for (long i = 0; i < extra && namelen < 290; i++)
				longname[namelen++] = (char)('a' + r.below(26));
		}
		if (r.one_in(12))
			namelen = 0;
		longname[namelen] = 0;
		long size = r.pick((const long[]){0, 1, 7, 4096, 65536, 65537, 200000});
		if (x.kind == xname::ACL && r.one_in(2)) {
			umemcpy(bigvalue, "\2\0\0\0", 4);
			umemcpy(bigvalue + 4, plain_acl, sizeof(plain_acl));
			size = acl_size(5);
		} else
			umemset(bigvalue, (int)r.below(256), sizeof(bigvalue));
		long flags = r.one_in(8) ? 4 << r.below(4) : r.below(4);
		if (x.kind == xname::ACL && size != acl_size(5) && size <= 65536 && !(flags & ~3) && f.keeps_acls &&
		    !nobody)
			continue; // the ACL fuzz covers these blobs
		long want = xattr_verdict(f, x, namelen, size, flags, nobody);
		long got = call(__NR_setxattr, (long)fpath, (long)longname, (long)bigvalue, size, flags);
		if (got != want)
			fault(nobody ? "xattr set as nobody" : "xattr set", got, want, (long)xi, namelen);
		// A read of what was never stored finds nothing (or what was).
		long g = call(__NR_getxattr, (long)fpath, (long)longname, (long)bigvalue, 65536);
		if (g >= 0 && !(x.kind == xname::ACL && f.keeps_acls))
			fault("xattr read of a name never kept", g, namelen);
		long l = call(__NR_listxattr, (long)fpath, (long)bigvalue, r.below(64));
		if (l < -ERANGE || l > 64)
			fault("xattr list", l);
	}
	if (!nobody) {
		sc(__NR_removexattr, (long)fpath, (long)ACCESS);
		sc(__NR_unlink, (long)fpath);
	}
}

// XATTR_CREATE and XATTR_REPLACE against a model of whether the attribute
// is there: the ACL names have no such rule, so a present ACL is replaced
// under either flag and an absent one created under either.
void fuzz_create_replace(const fs_kind &f, rng &r)
{
	if (!f.keeps_acls)
		return;
	char fpath[128];
	umemcpy(fpath, in(f, "cr"), sizeof(fpath));
	sclose(sopen(fpath, O_CREAT | O_RDWR, 0600));
	bool present = false;
	const acl_entry rich[] = {{USER_OBJ, 6, NOID}, {USER, 4, 1000}, {GROUP_OBJ, 4, NOID}, {MASK, 4, NOID},
				  {OTHER, 0, NOID}};
	for (int i = 0; i < 60; i++) {
		long flags = r.below(3);
		u8 v[4 + sizeof(rich)];
		umemcpy(v, "\2\0\0\0", 4);
		umemcpy(v + 4, rich, sizeof(rich));
		if (r.one_in(3)) {
			// Nor has a removal: an absent ACL is removed too.
			long rm = call(__NR_removexattr, (long)fpath, (long)ACCESS);
			if (rm != 0)
				fault("ACL remove against the model", rm, present);
			present = false;
			continue;
		}
		long got = call(__NR_setxattr, (long)fpath, (long)ACCESS, (long)v, sizeof(v), flags);
		if (got != 0)
			fault("ACL create/replace", got, flags, present);
		present = true;
	}
	sc(__NR_unlink, (long)fpath);
}

// ---- record locks and flock ----

struct range {
	short type;
	long long start, end;
};
constexpr int WORKERS = 3, MAXR = 64;
struct owner_model {
	range r[MAXR];
	int n;
	int flock; // 0 none, LOCK_SH, LOCK_EX
};
owner_model model[WORKERS];
long worker_pid[WORKERS];
long to_worker[WORKERS], from_worker[WORKERS];

struct uflock64 {
	short type, whence;
	long long start, len;
	int pid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(uflock64) == 24);

enum op_kind { OP_LOCK, OP_CLOSE_OTHER, OP_REOPEN, OP_FLOCK, OP_EXIT };
struct command {
	int op;
	long cmd;
	uflock64 l;
	int how;
};
struct reply {
	long rc;
	uflock64 l;
};
constexpr long LOCK_POS = 100, LOCK_SIZE = 1000;
const char *lock_path;

void worker(int i)
{
	long fd = sopen(lock_path, O_RDWR);
	sc(__NR_lseek, fd, LOCK_POS, 0);
	sc(__NR_alarm, 20);
	for (;;) {
		command c;
		if (sread(to_worker[i], &c, sizeof(c)) != sizeof(c))
			uexit(1);
		reply rp = {};
		switch (c.op) {
		case OP_LOCK:
			rp.l = c.l;
			rp.rc = sc(__NR_fcntl64, fd, c.cmd, (long)&rp.l);
			break;
		case OP_CLOSE_OTHER: { // any descriptor of the file closed drops the process's locks
			long other = sopen(lock_path, O_RDONLY);
			rp.rc = sclose(other);
			break;
		}
		case OP_REOPEN:
			sclose(fd);
			fd = sopen(lock_path, O_RDWR);
			rp.rc = sc(__NR_lseek, fd, LOCK_POS, 0) == LOCK_POS ? 0 : -1;
			break;
		case OP_FLOCK: rp.rc = sc(__NR_flock, fd, c.how); break;
		case OP_EXIT: uexit(0);
		}
		swrite(from_worker[i], &rp, sizeof(rp));
	}
}

reply ask(int i, const command &c)
{
	calls++;
	swrite(to_worker[i], &c, sizeof(c));
	reply rp = {-9999, {}};
	sread(from_worker[i], &rp, sizeof(rp));
	return rp;
}

// The range a request names, or its error.
long normalise(const uflock64 &l, range *out)
{
	long long base;
	switch (l.whence) {
	case 0: base = 0; break;
	case 1: base = LOCK_POS; break;
	case 2: base = LOCK_SIZE; break;
	default: return -EINVAL;
	}
	// A start that runs past the limit from its base is a bad start.
	if (l.start > OFFSET_MAX - base)
		return -EINVAL;
	long long start = base + l.start, end;
	if (start < 0)
		return -EINVAL;
	if (l.len > 0) {
		if (l.len - 1 > OFFSET_MAX - start)
			return -EOVERFLOW;
		end = start + l.len - 1;
	} else if (l.len == 0)
		end = OFFSET_MAX;
	else {
		end = start - 1;
		if (l.len < -start)
			return -EINVAL;
		start += l.len;
	}
	if (l.type != RD && l.type != WR && l.type != UN)
		return -EINVAL;
	out->type = l.type;
	out->start = start;
	out->end = end;
	return 0;
}

bool overlap(const range &a, const range &b) { return a.start <= b.end && b.start <= a.end; }
bool conflicts(const range &held, const range &want) { return overlap(held, want) && (held.type == WR || want.type == WR); }

// The owner's ranges with want applied: cut out, put in, neighbours of one
// type joined.
void apply(owner_model &m, const range &want)
{
	range out[MAXR + 2];
	int n = 0;
	for (int i = 0; i < m.n; i++) {
		const range &h = m.r[i];
		if (!overlap(h, want)) {
			out[n++] = h;
			continue;
		}
		if (h.start < want.start)
			out[n++] = {h.type, h.start, want.start - 1};
		if (h.end > want.end)
			out[n++] = {h.type, want.end + 1, h.end};
	}
	if (want.type != UN)
		out[n++] = want;
	// Sort by start, then join touching ranges of one type.
	for (int i = 1; i < n; i++)
		for (int j = i; j > 0 && out[j].start < out[j - 1].start; j--) {
			range t = out[j];
			out[j] = out[j - 1];
			out[j - 1] = t;
		}
	m.n = 0;
	for (int i = 0; i < n; i++) {
		if (m.n && m.r[m.n - 1].type == out[i].type && m.r[m.n - 1].end != OFFSET_MAX &&
		    m.r[m.n - 1].end + 1 >= out[i].start) {
			if (out[i].end > m.r[m.n - 1].end)
				m.r[m.n - 1].end = out[i].end;
			continue;
		}
		if (m.n < MAXR)
			m.r[m.n++] = out[i];
	}
}

const range *first_conflict(int self, const range &want, int *holder)
{
	for (int o = 0; o < WORKERS; o++)
		if (o != self)
			for (int i = 0; i < model[o].n; i++)
				if (conflicts(model[o].r[i], want)) {
					*holder = o;
					return &model[o].r[i];
				}
	return nullptr;
}

// Whether the reported lock is one the model has conflicting with want.
bool reported_matches(int self, const range &want, const uflock64 &l)
{
	for (int o = 0; o < WORKERS; o++)
		if (o != self)
			for (int i = 0; i < model[o].n; i++) {
				const range &h = model[o].r[i];
				long long len = h.end == OFFSET_MAX ? 0 : h.end - h.start + 1;
				if (conflicts(h, want) && l.type == h.type && l.start == h.start && l.len == len &&
				    l.pid == worker_pid[o] && l.whence == 0)
					return true;
			}
	return false;
}

long long pick_start(rng &r)
{
	switch (r.below(8)) {
	case 0: return -(long long)r.below(300);
	case 1: return OFFSET_MAX - r.below(4);
	case 2: return -OFFSET_MAX;
	default: return r.below(400);
	}
}
long long pick_len(rng &r)
{
	switch (r.below(8)) {
	case 0: return 0;
	case 1: return -(long long)r.below(300);
	case 2: return OFFSET_MAX - r.below(3);
	default: return 1 + r.below(150);
	}
}

void fuzz_locks(rng &r, int rounds)
{
	for (int i = 0; i < WORKERS; i++) {
		model[i] = {};
		long p1[2], p2[2];
		int q1[2], q2[2];
		sc(__NR_pipe, (long)q1);
		sc(__NR_pipe, (long)q2);
		p1[0] = q1[0], p1[1] = q1[1], p2[0] = q2[0], p2[1] = q2[1];
		to_worker[i] = p1[1];
		from_worker[i] = p2[0];
		long pid = ufork();
		if (pid == 0) {
			to_worker[i] = p1[0];
			from_worker[i] = p2[1];
			worker(i);
		}
		worker_pid[i] = pid;
		sclose(p1[0]);
		sclose(p2[1]);
	}
	for (int round = 0; round < rounds; round++) {
		int w = (int)r.below(WORKERS);
		u32 what = r.below(40);
		if (what == 0) {
			if (ask(w, {OP_CLOSE_OTHER, 0, {}, 0}).rc != 0)
				fault("close of a second descriptor");
			model[w].n = 0;
			continue;
		}
		if (what == 1) {
			if (ask(w, {OP_REOPEN, 0, {}, 0}).rc != 0)
				fault("reopen");
			model[w].n = 0;
			model[w].flock = 0;
			continue;
		}
		if (what < 6) { // flock beside the record locks: its own model
			int how = r.pick((const int[]){LOCK_SH, LOCK_EX, LOCK_UN}) | LOCK_NB;
			bool refused = false;
			for (int o = 0; o < WORKERS; o++)
				if (o != w && model[o].flock && !(how & LOCK_UN) && ((how & LOCK_EX) || model[o].flock == LOCK_EX))
					refused = true;
			long rc = ask(w, {OP_FLOCK, 0, {}, how}).rc;
			if (rc != (refused ? -EAGAIN : 0))
				fault("flock against the model", rc, how, w);
			// A conversion lets go of the old lock first, so a
			// refused one leaves none.
			if (!refused)
				model[w].flock = how & LOCK_UN ? 0 : how & ~LOCK_NB;
			else if (model[w].flock != (how & ~LOCK_NB))
				model[w].flock = 0;
			continue;
		}
		uflock64 l = {(short)r.pick((const short[]){RD, WR, UN, RD, WR, 3}), (short)r.pick((const short[]){0, 1, 2, 0, 3}),
			      pick_start(r), pick_len(r), -7};
		range want;
		long err = normalise(l, &want);
		bool get = r.one_in(3);
		if (get) {
			reply rp = ask(w, {OP_LOCK, F_GETLK64, l, 0});
			// A test asks for a lock: its type is looked at first.
			long exp = l.type != RD && l.type != WR ? -EINVAL : err;
			if (rp.rc != exp) {
				fault("F_GETLK result", rp.rc, exp, l.type, l.whence);
				continue;
			}
			if (rp.rc)
				continue;
			int holder;
			if (!first_conflict(w, want, &holder)) {
				if (rp.l.type != UN)
					fault("F_GETLK reports a lock none holds", rp.l.type, (long)rp.l.start, (long)rp.l.len);
			} else if (!reported_matches(w, want, rp.l))
				fault("F_GETLK reports other than the holder", rp.l.type, (long)rp.l.start, rp.l.pid);
			continue;
		}
		int holder = -1;
		bool busy = !err && want.type != UN && first_conflict(w, want, &holder);
		// A blocking request only where it must be granted at once.
		long cmd = !busy && r.one_in(3) ? F_SETLKW64 : F_SETLK64;
		long exp = err ? err : busy ? -EAGAIN : 0;
		reply rp = ask(w, {OP_LOCK, cmd, l, 0});
		if (rp.rc != exp)
			fault("F_SETLK against the model", rp.rc, exp, l.type, (long)l.start);
		if (rp.rc == 0) // granted (a wrong grant is counted above): keep in step
			apply(model[w], want);
	}
	for (int i = 0; i < WORKERS; i++) {
		command c = {OP_EXIT, 0, {}, 0};
		swrite(to_worker[i], &c, sizeof(c));
		int st = -1;
		uwait(worker_pid[i], &st);
		if (!WIFEXITED(st) || WEXITSTATUS(st))
			fault("lock worker died", st);
		sclose(to_worker[i]);
		sclose(from_worker[i]);
	}
}

// Two processes that each hold a range and each wait for the other's: the
// second wait is refused with EDEADLK, and the first is granted once the
// holder lets go.
struct deadlock_case {
	long long a_start, a_len, b_start, b_len;
};
int deadlock_child(void *arg)
{
	const deadlock_case *d = (const deadlock_case *)arg;
	sc(__NR_alarm, 10);
	long fd = sopen(lock_path, O_RDWR);
	uflock64 mine = {WR, 0, d->b_start, d->b_len, 0};
	if (sc(__NR_fcntl64, fd, F_SETLK64, (long)&mine))
		return 1;
	uflock64 theirs = {WR, 0, d->a_start, d->a_len, 0};
	// Tell the parent it holds, then wait for the parent's range.
	swrite(from_worker[0], "h", 1);
	long rc = sc(__NR_fcntl64, fd, F_SETLKW64, (long)&theirs);
	return rc == 0 ? 0 : 2;
}

void fuzz_deadlocks(rng &r, int rounds)
{
	for (int i = 0; i < rounds; i++) {
		deadlock_case d;
		d.a_start = r.below(200);
		d.a_len = 1 + r.below(50);
		d.b_start = d.a_start + d.a_len + r.below(100);
		d.b_len = r.one_in(3) ? 0 : 1 + r.below(50);
		if (r.one_in(2)) { // the other order on the file
			long long s = d.a_start, l = d.a_len;
			d.a_start = d.b_len ? d.b_start : 5000;
			d.a_len = d.b_len ? d.b_len : 10;
			d.b_start = s;
			d.b_len = l;
		}
		long fd = sopen(lock_path, O_RDWR);
		uflock64 mine = {WR, 0, d.a_start, d.a_len, 0};
		CHECK_EQ(sc(__NR_fcntl64, fd, F_SETLK64, (long)&mine), 0);
		int p[2];
		sc(__NR_pipe, (long)p);
		from_worker[0] = p[1];
		long pid = spawn_child(deadlock_child, &d);
		char c = 0;
		sread(p[0], &c, 1);
		// Once the child waits, our wait for its range would close a cycle.
		CHECK(wait_sleeping("/fz_proc", pid));
		uflock64 theirs = {WR, 0, d.b_start, d.b_len, 0};
		calls++;
		long rc = sc(__NR_fcntl64, fd, F_SETLKW64, (long)&theirs);
		if (rc != -EDEADLK)
			fault("a wait that closes a cycle", rc, (long)d.a_start, (long)d.b_start);
		sclose(fd); // drops ours: the child's wait is granted
		int code = child_exit_code(pid);
		if (code != 0)
			fault("the waiter after the holder let go", code);
		sclose(p[0]);
		sclose(p[1]);
	}
}

// ---- leases ----

struct lease_case {
	long lease;	  // RD or WR
	long open_flags;  // of the other process
	const char *path; // the leased file
};
int lease_opener(void *arg)
{
	const lease_case *c = (const lease_case *)arg;
	sc(__NR_alarm, 8);
	if (!become(1000, 1000))
		return 100;
	long fd = sopen(c->path, c->open_flags | O_NONBLOCK);
	if (fd >= 0) {
		sclose(fd);
		return 0;
	}
	if (fd != -EAGAIN)
		return 50;
	// Blocking, it waits out the break time at most.
	fd = sopen(c->path, c->open_flags);
	if (fd < 0)
		return 51;
	sclose(fd);
	return 1;
}

void fuzz_leases(rng &r, const char *file, int rounds)
{
	CHECK(write_file("/fz_proc/sys/fs/lease-break-time", "1\n"));
	// The break's signal is taken here, not the holder's death.
	u64 sigio = 1ULL << 28;
	sc(__NR_rt_sigprocmask, 0, (long)&sigio, 0, 8);
	sclose(sopen(file, O_CREAT | O_RDWR, 0666));
	for (int i = 0; i < rounds; i++) {
		lease_case c = {r.one_in(3) ? WR : RD, r.pick((const long[]){O_RDONLY, O_WRONLY, O_RDWR}), file};
		if (c.lease == WR)
			c.path = "/fz_proc/version", c.open_flags = O_RDONLY;
		long fd = sopen(c.path, c.lease == WR ? O_RDONLY : O_RDONLY);
		long got = call(__NR_fcntl, fd, F_SETLEASE, c.lease);
		if (got != 0) {
			fault("lease refused", got, c.lease);
			sclose(fd);
			continue;
		}
		bool breaks = c.lease == WR || c.open_flags != O_RDONLY;
		long pid = spawn_child(lease_opener, &c);
		int code = child_exit_code(pid);
		if (code != (breaks ? 1 : 0))
			fault("an open against a lease", code, c.lease, c.open_flags);
		long now = call(__NR_fcntl, fd, F_GETLEASE);
		long want = !breaks ? c.lease : (c.lease == WR && c.open_flags == O_RDONLY) ? RD : UN;
		if (now != want)
			fault("the lease after the break", now, want, c.lease);
		call(__NR_fcntl, fd, F_SETLEASE, UN);
		sclose(fd);
		drain_signals(sigio);
	}
	sc(__NR_unlink, (long)file);
}

// ---- splice, tee, vmsplice ----

constexpr long FILE_LEN = 20000, PIPE_CAP = 65536;
u8 file_model[FILE_LEN], out_bytes[FILE_LEN + 5000 + PIPE_CAP], sock_bytes[1 << 19], tmp[1 << 19];
struct byte_queue {
	u8 *b;
	long n;
};
u8 qa_bytes[PIPE_CAP], qb_bytes[PIPE_CAP];
u8 vm_ring[1 << 20] __attribute__((aligned(4096)));
long vm_next;

void fuzz_splice(const fs_kind &f, rng &r, int rounds)
{
	char fpath[128];
	umemcpy(fpath, in(f, "splice"), sizeof(fpath));
	long file = sopen(fpath, O_CREAT | O_RDWR | O_TRUNC, 0644);
	for (long i = 0; i < FILE_LEN; i++)
		file_model[i] = (u8)r.next();
	CHECK_EQ(swrite(file, file_model, FILE_LEN), FILE_LEN);
	// Pages spliced from a file stay the file's in the pipe, so what is
	// written goes to a file of its own: the pipe's bytes stay a copy.
	char dpath[128];
	umemcpy(dpath, in(f, "splice-out"), sizeof(dpath));
	long dfile = sopen(dpath, O_CREAT | O_RDWR | O_TRUNC, 0644);
	long file_len = 0;
	u8 *out_model = out_bytes;
	int pa[2], pb[2], sv[2];
	CHECK_EQ(sc(__NR_pipe, (long)pa), 0);
	CHECK_EQ(sc(__NR_pipe, (long)pb), 0);
	long socks[2] = {-1, -1};
	{
		long args[4] = {1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, (long)sv};
		CHECK_EQ(sc(__NR_socketcall, 8 /* SYS_SOCKETPAIR */, (long)args), 0);
		socks[0] = sv[0], socks[1] = sv[1];
	}
	const long ends[] = {pa[0], pa[1], pb[0], pb[1], socks[0], socks[1], file, dfile};
	for (int k = 0; k < 6; k++)
		set_nonblock(ends[k]);
	byte_queue qa = {qa_bytes, 0}, qb = {qb_bytes, 0};
	long sock_queued = 0;
	auto push = [](byte_queue &q, const u8 *p, long n) {
		umemcpy(q.b + q.n, p, n);
		q.n += n;
	};
	auto pop = [](byte_queue &q, long n) {
		for (long i = n; i < q.n; i++)
			q.b[i - n] = q.b[i];
		q.n -= n;
	};
	for (int round = 0; round < rounds; round++) {
		long len = r.pick((const long[]){0, 1, 100, 4095, 4096, 5000, 70000, 0x7fffffff});
		// Never blocking: the pipes' own flag is not the splice's.
		unsigned flags = r.below(16) | 2;
		byte_queue &q = r.one_in(2) ? qa : qb;
		int *p = &q == &qa ? pa : pb;
		switch (r.below(6)) {
		case 0: { // file into a pipe at an offset
			long long off = r.one_in(6) ? -(long long)r.below(10) : r.below(FILE_LEN + 100);
			long long off_in = off;
			long got = call(__NR_splice, file, (long)&off_in, p[1], 0, len, flags);
			long room = PIPE_CAP - q.n;
			long avail = off < 0 ? 0 : off >= FILE_LEN ? 0 : FILE_LEN - off;
			long want = len == 0 ? 0 : off < 0 ? -EINVAL : avail == 0 ? 0 : room == 0 ? -EAGAIN : -1;
			// The pipe's room is counted in pages, not bytes.
			if (want == -1 && got == -EAGAIN && q.n)
				break;
			if (want == -1) {
				if (got <= 0 || got > len || got > avail || got > room) {
					fault("splice from a file", got, len, (long)off, room);
					break;
				}
			} else if (got != want) {
				fault("splice from a file (edge)", got, want, (long)off, len);
				break;
			}
			if (got > 0) {
				push(q, file_model + off, got);
				if (off_in != off + got)
					fault("splice offset not advanced", (long)off_in, (long)off, got);
			}
			break;
		}
		case 1: { // a pipe into the file at an offset
			long long off = r.below(FILE_LEN + 5000), off_out = off;
			long got = call(__NR_splice, p[0], 0, dfile, (long)&off_out, len, flags);
			long want = len == 0 ? 0 : !f.keeps_acls ? -EINVAL : q.n == 0 ? -EAGAIN : -1;
			if (want == -1) {
				if (got <= 0 || got > len || got > q.n) {
					fault("splice into a file", got, len, q.n);
					break;
				}
			} else if (got != want) {
				fault("splice into a file (edge)", got, want, len, q.n);
				break;
			}
			if (got > 0) {
				if (off > file_len)
					umemset(out_model + file_len, 0, off - file_len);
				umemcpy(out_model + off, q.b, got);
				if (off + got > file_len)
					file_len = off + got;
				pop(q, got);
			}
			break;
		}
		case 2: { // tee into the other pipe
			byte_queue &o = &q == &qa ? qb : qa;
			int *po = &o == &qa ? pa : pb;
			long got = call(__NR_tee, p[0], po[1], len, flags);
			long most = q.n < PIPE_CAP - o.n ? q.n : PIPE_CAP - o.n;
			if (len == 0 ? got != 0 : q.n == 0 ? got != -EAGAIN : (got < 0 ? got != -EAGAIN || !o.n : got > most || got > len))
				fault("tee", got, len, q.n, o.n);
			if (got > 0)
				push(o, q.b, got);
			break;
		}
		case 3: { // user memory into a pipe
			// The pipe keeps the user's pages: each call's bytes are
			// memory not written again while a pipe may hold them.
			long n = 1 + r.below(9000);
			if (vm_next + n > (long)sizeof(vm_ring))
				vm_next = 0;
			u8 *src = vm_ring + vm_next;
			vm_next += (n + 4095) & ~4095L;
			for (long i = 0; i < n; i++)
				src[i] = (u8)r.next();
			struct {
				void *base;
				long len;
			} v[2] = {{src, n / 2}, {src + n / 2, n - n / 2}};
			long got = call(__NR_vmsplice, p[1], (long)v, 2, flags & ~8u);
			if (got > 0 && got <= n)
				push(q, src, got);
			else if (!(got == -EAGAIN && q.n))
				fault("vmsplice", got, n, q.n);
			break;
		}
		case 4: { // a pipe into a socket
			long got = call(__NR_splice, p[0], 0, socks[0], 0, len, flags);
			if (got > 0 && got <= q.n) {
				umemcpy(sock_bytes + sock_queued, q.b, got);
				sock_queued += got;
				pop(q, got);
			} else if (!(got == 0 && len == 0) && got != -EAGAIN && !(got == -EINVAL && len > 0x7ffff000))
				fault("splice into a socket", got, len, q.n);
			break;
		}
		case 5: { // the socket drained: its bytes are the pipe's, in order
			long got = sread(socks[1], tmp, sizeof(tmp));
			long want = sock_queued ? sock_queued : -EAGAIN;
			if (got != want && !(got > 0 && got < want))
				fault("socket bytes", got, want);
			if (got > 0) {
				if (umemcmp(tmp, sock_bytes, got))
					fault("socket bytes differ from the pipe's", got);
				for (long i = got; i < sock_queued; i++)
					sock_bytes[i - got] = sock_bytes[i];
				sock_queued -= got;
			}
			break;
		}
		}
	}
	// What is left in the pipes, and the file, as the model has them.
	for (int k = 0; k < 2; k++) {
		byte_queue &q = k ? qb : qa;
		long got = sread(k ? pb[0] : pa[0], tmp, sizeof(tmp));
		if ((q.n ? got != q.n : got != -EAGAIN) || (got > 0 && umemcmp(tmp, q.b, got)))
			fault("pipe bytes differ from a plain copy", k, got, q.n);
	}
	stat64_rec st = {};
	sc(__NR_fstat64, dfile, (long)&st);
	if (st.st_size != file_len)
		fault("file length after splices", (long)st.st_size, file_len);
	long got = sc(__NR_pread64, dfile, (long)tmp, file_len, 0, 0);
	if (got != file_len || umemcmp(tmp, out_model, file_len))
		fault("file bytes differ from a plain copy", got, file_len);
	for (long fd : ends)
		sclose(fd);
	sc(__NR_unlink, (long)fpath);
	sc(__NR_unlink, (long)dpath);
}

// ---- inotify ----

constexpr u32 IN_MODIFY = 0x2, IN_ATTRIB = 0x4, IN_MOVED_FROM = 0x40, IN_MOVED_TO = 0x80, IN_CREATE = 0x100,
	      IN_DELETE = 0x200, IN_DELETE_SELF = 0x400, IN_Q_OVERFLOW = 0x4000, IN_IGNORED = 0x8000;
struct in_event {
	s32 wd;
	u32 mask, cookie, len;
};
struct expect_ev {
	s32 wd;
	u32 mask;
	char name[16];
};
expect_ev expected[4096];
int n_expected;
u8 evbuf[65536];

void name_of(char *out, int k)
{
	umemcpy(out, "f", 1);
	out[1] = (char)('a' + k / 26 % 26);
	out[2] = (char)('a' + k % 26);
	out[3] = 0;
}

void fuzz_inotify(const fs_kind &f, rng &r, int rounds)
{
	// Nobody may not set the queue's limit: it runs with the one set.
	unsigned limit = 16 + r.below(48);
	bool as_root = sc(__NR_geteuid32) == 0;
	char text[16];
	umemset(text, 0, sizeof(text));
	{
		unsigned v = limit;
		int n = 0;
		char d[8];
		do
			d[n++] = (char)('0' + v % 10);
		while (v /= 10);
		for (int i = 0; i < n; i++)
			text[i] = d[n - 1 - i];
		text[n] = '\n';
	}
	if (as_root)
		CHECK(write_file("/fz_proc/sys/fs/inotify/max_queued_events", text));
	else {
		uslurp("/fz_proc/sys/fs/inotify/max_queued_events", text, sizeof(text));
		limit = (unsigned)unumber_after(text, "");
	}
	char dir[128];
	umemcpy(dir, in(f, "watched"), sizeof(dir));
	sc(__NR_mkdir, (long)dir, 0755);
	long ifd = sc(__NR_inotify_init);
	CHECK(ifd >= 0);
	set_nonblock(ifd);
	s32 dwd = (s32)call(__NR_inotify_add_watch, ifd, (long)dir, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
	CHECK(dwd > 0);
	bool exists[64] = {};
	s32 fwd[64] = {};
	n_expected = 0;
	unsigned queued = 0;
	bool overflowed = false;
	auto expect = [&](s32 wd, u32 mask, const char *name) {
		if (overflowed)
			return;
		if (queued == limit) {
			expected[n_expected++] = {-1, IN_Q_OVERFLOW, ""};
			overflowed = true;
			return;
		}
		expected[n_expected] = {wd, mask, ""};
		if (name)
			umemcpy(expected[n_expected].name, name, ustrlen(name) + 1);
		n_expected++;
		queued++;
	};
	char name[8], name2[8], full[160], full2[160];
	auto path = [&](char *out, const char *n) {
		unsigned long dl = ustrlen(dir);
		umemcpy(out, dir, dl);
		out[dl] = '/';
		umemcpy(out + dl + 1, n, ustrlen(n) + 1);
	};
	for (int round = 0; round < rounds; round++) {
		int k = (int)r.below(64);
		name_of(name, k);
		path(full, name);
		switch (r.below(4)) {
		case 0:
			if (exists[k])
				break;
			sclose(call(__NR_open, (long)full, O_CREAT | O_RDWR, 0644));
			exists[k] = true;
			expect(dwd, IN_CREATE, name);
			break;
		case 1: {
			if (!exists[k])
				break;
			int k2 = (int)r.below(64);
			if (exists[k2])
				break;
			name_of(name2, k2);
			path(full2, name2);
			CHECK_EQ(call(__NR_rename, (long)full, (long)full2), 0);
			exists[k] = false;
			exists[k2] = true;
			fwd[k2] = fwd[k];
			fwd[k] = 0;
			expect(dwd, IN_MOVED_FROM, name);
			expect(dwd, IN_MOVED_TO, name2);
			break;
		}
		case 2:
			if (!exists[k])
				break;
			CHECK_EQ(call(__NR_unlink, (long)full), 0);
			exists[k] = false;
			if (fwd[k]) { // its own watch reports the removal and goes
				expect(fwd[k], IN_DELETE_SELF, nullptr);
				expect(fwd[k], IN_IGNORED, nullptr);
			}
			expect(dwd, IN_DELETE, name);
			fwd[k] = 0;
			break;
		case 3:
			if (!exists[k])
				break;
			if (fwd[k] && r.one_in(2)) {
				CHECK_EQ(call(__NR_inotify_rm_watch, ifd, fwd[k]), 0);
				expect(fwd[k], IN_IGNORED, nullptr);
				fwd[k] = 0;
			} else if (!fwd[k]) {
				fwd[k] = (s32)call(__NR_inotify_add_watch, ifd, (long)full, IN_DELETE_SELF);
				CHECK(fwd[k] > 0);
			}
			break;
		}
	}
	// The queue as the model has it, and the overflow as its last event.
	long n = sread(ifd, evbuf, sizeof(evbuf));
	int got = 0;
	bool differ = false;
	for (long off = 0; n > 0 && off < n; got++) {
		in_event e;
		umemcpy(&e, evbuf + off, sizeof(e));
		const char *nm = (const char *)evbuf + off + sizeof(e);
		if (got >= n_expected || e.wd != expected[got].wd || (e.mask & ~0x40000000u) != expected[got].mask ||
		    (expected[got].name[0] && (e.len == 0 || umemcmp(nm, expected[got].name, ustrlen(expected[got].name) + 1)))) {
			if (!differ)
				fault("inotify event", got, e.wd, e.mask, got < n_expected ? expected[got].mask : 0);
			differ = true;
		}
		off += sizeof(e) + e.len;
	}
	if (got != n_expected)
		fault("inotify event count", got, n_expected, limit);
	sclose(ifd);
	for (int k = 0; k < 64; k++)
		if (exists[k]) {
			name_of(name, k);
			path(full, name);
			sc(__NR_unlink, (long)full);
		}
	sc(__NR_rmdir, (long)dir);
	if (as_root)
		write_file("/fz_proc/sys/fs/inotify/max_queued_events", "16384\n");
}

// ---- epoll nests and loops ----

constexpr u32 EPOLLIN = 1;
struct ep_event {
	u32 events;
	u64 data;
} __attribute__((packed));

void fuzz_epoll(rng &r, int rounds)
{
	constexpr int N = 8;
	long ep[N];
	bool edge[N][N] = {};
	int loops = 0;
	for (long &e : ep)
		e = sc(__NR_epoll_create, 4);
	int ev = (int)sc(__NR_eventfd, 1);
	auto reaches = [&](int from, int to) {
		bool seen[N] = {};
		int stack[N * N], sp = 0;
		stack[sp++] = from;
		while (sp) {
			int v = stack[--sp];
			if (v == to)
				return true;
			if (seen[v])
				continue;
			seen[v] = true;
			for (int w = 0; w < N; w++)
				if (edge[v][w])
					stack[sp++] = w;
		}
		return false;
	};
	for (int e = 0; e < N; e++) {
		ep_event x = {EPOLLIN, 99};
		sc(__NR_epoll_ctl, ep[e], 1, ev, (long)&x);
	}
	for (int round = 0; round < rounds; round++) {
		int a = (int)r.below(N), b = (int)r.below(N);
		ep_event x = {EPOLLIN, (u64)b};
		if (edge[a][b] && r.one_in(2)) {
			long rc = call(__NR_epoll_ctl, ep[a], 2, ep[b], (long)&x);
			if (rc != 0)
				fault("epoll remove of a nested set", rc, a, b);
			edge[a][b] = false;
			continue;
		}
		long want;
		if (a == b)
			want = -EINVAL;
		else if (edge[a][b])
			want = -EEXIST;
		else
			want = 0;
		long rc = call(__NR_epoll_ctl, ep[a], 1, ep[b], (long)&x);
		if (rc != want)
			fault("epoll add of a set", rc, want, a, b);
		// Sets that watch each other are taken: their wake-ups stop at
		// the cycle, and an item holds no reference to its file.
		if (rc == 0)
			edge[a][b] = true;
		loops += rc == 0 && reaches(b, a);
		// Every set sees the counter ready, through however many nests.
		ep_event out[N + 1];
		long n = call(__NR_epoll_wait, ep[a], (long)out, N + 1, 0);
		if (n < 1)
			fault("epoll wait through nests", n, a);
	}
	for (long e : ep)
		sclose(e);
	sclose(ev);
	if (!loops && rounds > 50)
		fault("no epoll loop was made", rounds);
}

// ---- event counters at the ceiling ----

constexpr u64 CEILING = 0xfffffffffffffffeULL;
int blocked_writer(void *arg)
{
	sc(__NR_alarm, 5);
	long fd = (long)arg;
	u64 one = 1;
	return swrite(fd, &one, 8) == 8 ? 0 : 1;
}

void fuzz_eventfd(rng &r, int rounds)
{
	for (int round = 0; round < rounds; round++) {
		long fd = sc(__NR_eventfd, 0);
		set_nonblock(fd);
		u64 count = 0;
		for (int i = 0; i < 12; i++) {
			u64 v = r.pick((const u64[]){0, 1, 2, CEILING, CEILING - 1, ~0ULL, CEILING / 2, 1ULL << 63});
			long rc = call(__NR_write, fd, (long)&v, 8);
			long want = v == ~0ULL ? -EINVAL : v > CEILING - count ? -EAGAIN : 8;
			if (rc != want)
				fault("eventfd write at the ceiling", rc, want, (long)(v >> 32), (long)(count >> 32));
			if (rc == 8)
				count += v;
			if (r.one_in(4)) {
				u64 got = 0;
				rc = call(__NR_read, fd, (long)&got, 8);
				if (count ? rc != 8 || got != count : rc != -EAGAIN)
					fault("eventfd read", rc, (long)(got >> 32), (long)(count >> 32));
				count = 0;
			}
		}
		// At the ceiling a blocking write waits for a read.
		u64 v = CEILING - count;
		CHECK_EQ(swrite(fd, &v, 8), 8);
		sc(__NR_fcntl, fd, F_SETFL, 0);
		long pid = spawn_child(blocked_writer, (void *)fd);
		CHECK(wait_sleeping("/fz_proc", pid));
		u64 got = 0;
		CHECK_EQ(sread(fd, &got, 8), 8);
		CHECK(got == CEILING);
		CHECK_EQ(child_exit_code(pid), 0);
		CHECK_EQ(sread(fd, &got, 8), 8);
		CHECK(got == 1);
		sclose(fd);
	}
}

// ---- signal files whose set changes while signals wait ----

#define BIT(sig) (1ULL << ((sig)-1))
struct sfd_info {
	u32 signo;
	s32 err, code;
	u32 pid, uid;
	s32 fd;
	u32 tid, band, overrun, trapno;
	s32 status, int_;
	u64 ptr, utime, stime, addr;
	u8 pad[48];
};
static_assert(sizeof(sfd_info) == 128);

int signalfd_run(void *arg)
{
	rng r = {(u32)(unsigned long)arg};
	constexpr int sigs[] = {10, 12, 17, 28, SIGRTMIN + 1, SIGRTMIN + 2, SIGRTMIN + 5};
	u64 all = 0;
	for (int s : sigs)
		all |= BIT(s);
	sc(__NR_rt_sigprocmask, 0, (long)&all, 0, 8);
	long pid = sc(__NR_getpid);
	int pending[65] = {};
	u64 set = BIT(10);
	long fd = sc(__NR_signalfd, -1, (long)&set, 8);
	set_nonblock(fd);
	int wrong = 0;
	for (int round = 0; round < 200; round++) {
		switch (r.below(3)) {
		case 0: {
			int s = r.pick(sigs);
			sc(__NR_kill, pid, s);
			if (s >= SIGRTMIN || !pending[s])
				pending[s]++;
			break;
		}
		case 1: {
			set = 0;
			for (int s : sigs)
				if (r.one_in(2))
					set |= BIT(s);
			if (r.one_in(8))
				set |= BIT(9) | BIT(19); // never taken
			if (sc(__NR_signalfd, fd, (long)&set, 8) != fd)
				wrong |= 1;
			break;
		}
		case 2: {
			sfd_info rec[4];
			long n = sc(__NR_read, fd, (long)rec, r.one_in(4) ? 100 : sizeof(rec));
			int any = 0;
			for (int s : sigs)
				if ((set & BIT(s)) && pending[s])
					any++;
			if (n == -EINVAL)
				break; // shorter than a record
			if (!any) {
				if (n != -EAGAIN)
					wrong |= 2;
				break;
			}
			if (n <= 0 || n % 128) {
				wrong |= 4;
				break;
			}
			for (long i = 0; i < n / 128; i++) {
				int s = (int)rec[i].signo;
				if (s < 1 || s > 64 || !(set & BIT(s)) || !pending[s])
					wrong |= 8;
				else
					pending[s]--;
			}
			break;
		}
		}
	}
	// What is left pending is what the model says, signal by signal.
	set = all;
	sc(__NR_signalfd, fd, (long)&set, 8);
	sfd_info rec;
	while (sc(__NR_read, fd, (long)&rec, sizeof(rec)) == 128)
		if (rec.signo > 64 || !pending[rec.signo]--)
			wrong |= 16;
	for (int s : sigs)
		if (pending[s])
			wrong |= 32;
	return wrong;
}

// ---- what a run must leave ----

int open_fds()
{
	int n = 0;
	for (long fd = 0; fd < 256; fd++)
		if (sc(__NR_fcntl, fd, 1 /* F_GETFD */) >= 0)
			n++;
	return n;
}

long slab_bytes() { return uslab_bytes("/fz_proc/slabinfo"); }
long free_kb()
{
	static char text[4096];
	if (uslurp("/fz_proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, "MemFree:");
}

void run_seed(u32 seed, bool as_root)
{
	rng r = {seed};
	uprintf("fsfuzz: seed %x%s, %lu calls so far\n", seed, as_root ? "" : " as nobody", calls);
	for (const fs_kind &f : filesystems) {
		if (as_root) {
			fuzz_acls(f, r, 400);
			fuzz_create_replace(f, r);
			fuzz_names(f, r, 200, false);
			lock_path = in(f, "locks");
			char lp[128];
			umemcpy(lp, lock_path, sizeof(lp));
			lock_path = lp;
			long fd = sopen(lp, O_CREAT | O_RDWR, 0666);
			sc(__NR_ftruncate, fd, LOCK_SIZE);
			sclose(fd);
			fuzz_locks(r, 600);
			fuzz_deadlocks(r, 4);
			sc(__NR_unlink, (long)lp);
			char lease_file[128];
			umemcpy(lease_file, in(f, "lease"), sizeof(lease_file));
			fuzz_leases(r, lease_file, 4);
		} else
			fuzz_names(f, r, 200, true);
		fuzz_splice(f, r, 500);
		fuzz_inotify(f, r, 150);
	}
	fuzz_epoll(r, 200);
	if (as_root)
		fuzz_eventfd(r, 6);
	int st = run_child(signalfd_run, (void *)(unsigned long)r.next());
	if (!WIFEXITED(st) || WEXITSTATUS(st))
		fault("signal file against the model", st);
}

constexpr u32 seeds[] = {0x9e3779b9, 0x00000001, 0x2545f491};

int seed_child(void *arg)
{
	u32 seed = (u32)(unsigned long)arg;
	sc(__NR_alarm, 120);
	run_seed(seed, true);
	return 0;
}

int as_nobody(void *)
{
	sc(__NR_alarm, 120);
	if (!become(65534, 65534))
		return 100;
	for (u32 s : seeds)
		run_seed(s ^ 0x5a5a5a5a, false);
	return 0;
}

// A seed's run in a child: a hang is its alarm, a crash its signal.
void in_child(int (*fn)(void *), u32 seed)
{
	int st = run_child(fn, (void *)(unsigned long)seed);
	if (!WIFEXITED(st) || WEXITSTATUS(st))
		fault("a seed's run did not finish", seed, st);
}

void test_fuzz()
{
	group("file calls against the model, by seed");
	int fds_before = open_fds();
	in_child(seed_child, 0x1234567); // warm: caches the first use sets up stay
	long slab_before = slab_bytes(), free_before = free_kb();
	for (u32 s : seeds)
		in_child(seed_child, s);
	group("file calls as nobody");
	for (const fs_kind &f : filesystems) {
		// A file of root's, and the directory open to all for the rest.
		long fd = sopen(in(f, "root-owned"), O_CREAT | O_RDWR, 0644);
		CHECK(fd >= 0);
		sclose(fd);
		CHECK_EQ(sc(__NR_chmod, (long)f.dir, 01777), 0);
	}
	in_child(as_nobody, 0);
	uprintf("fsfuzz: %lu calls made, %lu faults\n", calls, faults);
	CHECK_EQ(faults, 0);
	group("what the run leaves");
	CHECK_EQ(open_fds(), fds_before);
	static char locks[4096];
	CHECK_EQ(uslurp("/fz_proc/locks", locks, sizeof(locks)), 0);
	long slab_after = slab_bytes(), free_after = free_kb();
	uprintf("fsfuzz: slab bytes %ld then %ld, free KiB %ld then %ld\n", slab_before, slab_after, free_before,
		free_after);
	CHECK(slab_before > 0 && slab_after - slab_before <= 64 * 1024);
	CHECK(free_before > 0 && free_before - free_after <= 512);
}

} // namespace

int test_main(int, char **)
{
	sc(__NR_umask, 0);
	long page = sc(__NR_mmap2, 0, 4096, 3, 0x21 /* MAP_SHARED | MAP_ANONYMOUS */, -1, 0);
	CHECK(is_addr(page));
	shared = (counters *)page;
	long r = sc(__NR_mkdir, (long)"/fz_proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/fz_proc", (long)"proc", 0, 0), 0);
	for (const fs_kind &f : filesystems) {
		r = sc(__NR_mkdir, (long)f.dir, 0755);
		CHECK(r == 0 || r == -EEXIST);
	}
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)"/fz_tmp", (long)"tmpfs", 0, 0), 0);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)"/fz_ram", (long)"ramfs", 0, 0), 0);
	test_fuzz();
	return 0;
}
