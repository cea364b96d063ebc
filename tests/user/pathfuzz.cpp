// A seeded fuzzer of the name space and of file contents against a model
// of the tree: every step (open with random flags, mkdir, mknod, symlink,
// link, unlink, rmdir, rename, writes, truncations, seeks, attribute and
// time changes, directory fds and the working directory) has its result
// predicted by the model first, and after the step the kernel's view
// (directory listings, lstat of every name, contents, link targets) must
// be the model's. Then a table of edge cases, a part as nobody whose
// refusals follow the model's mode bits, and processes that mutate one
// directory at once, judged by invariants after they quiesce.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"

namespace {

// O_RDONLY is zero, so no mask can find it: the steps compare flags & 3 with the three access
// modes instead, and treat whatever is not O_RDONLY as writable.
constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_EXCL = 0200, O_TRUNC = 01000,
	       O_APPEND = 02000, O_NONBLOCK = 04000, O_DIRECTORY = 0200000, O_NOFOLLOW = 0400000,
	       O_DIRECT = 040000, O_LARGEFILE = 0100000;
constexpr long AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100, AT_REMOVEDIR = 0x200, AT_SYMLINK_FOLLOW = 0x400;
constexpr long S_IFMT = 0170000, S_IFDIR = 040000, S_IFREG = 0100000, S_IFLNK = 0120000, S_IFIFO = 010000,
	       S_IFCHR = 020000;
// Both specials lie above 999999999, the largest nanosecond count that is valid, so neither can be
// mistaken for a real time. They are 1073741823 and 1073741822.
constexpr long UTIME_NOW = (1L << 30) - 1, UTIME_OMIT = (1L << 30) - 2;
constexpr long NOBODY = 65534;

const char *pfs_name = "-";
// fuzz_tree sets this to its random draw before each step. It runs in child processes, so a
// message from the race or the permission part still shows -1.
int last_step = -1; // the kind of the step a mismatch follows
// Counted in a shared page: the runs happen in children.
struct counters {
	// A step is one turn of a fuzzer. done and refused are raised by expect when the result was
	// the predicted one: refused for a negative result, done for the rest, which includes the
	// yes-or-no checks that compare 1 with 1.
	unsigned long steps, calls, mismatches, done, refused;
};
// test_main maps this page shared before the first child starts. It must be set before mismatch,
// call or expect runs, as all three write through it.
counters *shared;

const char *current_fs_name();
// Kinds of mismatch are told apart by the address of the message, not by its text. The count goes
// up on each call, but one process prints a kind at most four times, so a fifth shows only in the
// total.
void mismatch(const char *what, long a = 0, long b = 0, long c = 0)
{
	static const char *kinds[64];
	static int times[64];
	int k = 0;
	// The search stops at slot 63, so when more than 64 kinds turn up the late ones share the last
	// slot and its limit of four messages.
	while (k < 63 && kinds[k] && kinds[k] != what)
		k++;
	kinds[k] = what;
	shared->mismatches++;
	if (times[k]++ < 4)
		uprintf("pathfuzz: %s on %s after step %d (%ld %ld %ld)\n", what, current_fs_name(), last_step, a, b, c);
}
// Counts the calls that belong to the test proper. Setup, cleanup and many of the checking calls
// go straight to sc and stay out of the number printed at the end.
long call(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	shared->calls++;
	return sc(nr, a, b, c, d, e, f);
}
long sclose(long fd) { return sc(__NR_close, fd); }
long sopen(const char *p, long flags, long mode = 0644) { return sc(__NR_open, (long)p, flags, mode); }
long slstat(const char *p, stat64_rec *st) { return sc(__NR_lstat64, (long)p, (long)st); }
long now() { return sc(__NR_time, 0); }
// Sets the clock secs ahead and waits for the tick that carries the new
// time to the seconds inode times come from; the new time.
long clock_ahead(long secs)
{
	struct {
		long sec, nsec;
	} t = {now() + secs, 0};
	if (sc(__NR_clock_settime, 0 /* CLOCK_REALTIME */, (long)&t))
		mismatch("setting the clock");
	// At most a hundred short sleeps: a clock that does not get there ends the wait instead of
	// hanging the run, and the caller works with whatever time it then reads.
	for (int i = 0; i < 100 && now() < t.sec; i++)
		usleep_ms(1);
	return now();
}
// A 64-bit offset travels in two 32-bit registers. 0x100000005 splits into low 5 and high 1, and
// -1 into two words of all ones. The casts through unsigned types keep the sign from spreading
// when the value is shifted.
long off_lo(long long v) { return (long)(unsigned long)(unsigned long long)v; }
long off_hi(long long v) { return (long)(unsigned long)((unsigned long long)v >> 32); }
long pread64(long fd, void *b, long n, long long off) { return call(__NR_pread64, fd, (long)b, n, off_lo(off), off_hi(off)); }
long pwrite64(long fd, const void *b, long n, long long off)
{
	return call(__NR_pwrite64, fd, (long)b, n, off_lo(off), off_hi(off));
}
// This call takes the high half first, the reverse of pread64 and pwrite64. It returns 0 or an
// error, and the new position arrives through res, since it may not fit in a 32-bit result.
long llseek(long fd, long long off, int whence, long long *res)
{
	return call(__NR__llseek, fd, off_hi(off), off_lo(off), (long)res, whence);
}
// The order matters: the user id goes last, because once it is no longer root's the kernel would
// refuse to change the groups. Real, effective and saved ids are all replaced, so the process
// cannot turn back.
bool become(long uid, long gid)
{
	return sc(__NR_setgroups32, 0, 0) == 0 && sc(__NR_setresgid32, gid, gid, gid) == 0 &&
	       sc(__NR_setresuid32, uid, uid, uid) == 0;
}

// A small bounded string builder for paths.
struct pbuf {
	// The buffer is larger than the 4096 bytes of PATH_MAX, so paths and link bodies just past the
	// limit can be built. Text that does not fit is cut without a sign. The bytes are not
	// terminated until add, rep or clear has run once.
	char s[4200];
	int n = 0;
	pbuf &add(const char *t)
	{
		while (*t && n < (int)sizeof(s) - 1)
			s[n++] = *t++;
		s[n] = 0;
		return *this;
	}
	pbuf &rep(char c, int k)
	{
		while (k-- > 0 && n < (int)sizeof(s) - 1)
			s[n++] = c;
		s[n] = 0;
		return *this;
	}
	void clear()
	{
		n = 0;
		s[0] = 0;
	}
};

// The writable file systems the tree mounts from an initrd.
struct fs_kind {
	// mnt is where the file system is mounted, and root is a directory inside it that fuzz_tree
	// makes and removes. The mount itself stays for the edge, permission and race parts.
	// bogo_dir_size also selects the allowance for tmpfs index pages in the block checks.
	const char *name, *mnt, *root;
	long long max_bytes;
	// counts_blocks: the blocks are the pages that hold data, none made
	// by a read (ramfs shows its page cache, which a read past the end
	// adds a page to, as filemap's own test has it).
	bool counts_blocks, bogo_dir_size;
	// truncate(2) asks for no new times: only a file system whose own
	// truncation sets them (tmpfs, when the size changes) touches the
	// file; ftruncate and open's O_TRUNC always do.
	bool named_truncate_touches;
};
constexpr fs_kind filesystems[] = {{"tmpfs", "/pf_tmp", "/pf_tmp/pf", 0x20080010000LL, true, true, true},
				   {"ramfs", "/pf_ram", "/pf_ram/pf", 0x7FFFFFFFFFFLL, false, false, false}};

// ---- the model ----

constexpr int NAMES = 6;
// Each name is a single letter. The listing checks rely on that: they compare two bytes, the
// letter and its terminator. A longer name here would need those comparisons changed too.
constexpr const char *names[NAMES] = {"a", "b", "c", "d", "e", "f"};
// DATA is one and a half pages, so a file can have a full page and a partly filled one. The model
// stores bytes only below DATA, and whatever a file has beyond it must read as zeros.
constexpr int NODES = 48, DATA = 6144, HELD = 5;
// The order is part of the code: check_listing and check_node index their type tables by this
// value, and FREE must be 0 because cleared memory stands for unused nodes.
enum kind : u8 { FREE, REG, DIR, LNK, FIFO, CHR };
enum tkind : u8 { T_NAME, T_ROOT, T_LONG };
// Longer than the 255 bytes one name may have but shorter than a path may be, so making such a
// link works and following it gives ENAMETOOLONG.
constexpr int LONG_TARGET = 300;

struct mnode {
	// One inode of the model. links counts names for a file, but for a directory it is only 1
	// while it has a name and 0 after; the kernel's count for directories is worked out from
	// subdirs. held counts the kept fds plus the working directory.
	kind k;
	bool dead; // a removed directory still held by an fd or the cwd
	u8 tk, tn;  // a link's target: a name beside it, the model's root, or a long name
	int links, held, parent;
	int child[NAMES];
	u32 mode, uid, gid;
	long long size;
	// mt is the modification time in seconds. With mt_exact set the kernel must show that very
	// value; without it mt is a lower bound. ino is read from the kernel once, when the node is
	// made, and must not change afterwards.
	long mt;
	bool mt_exact;
	unsigned long long ino;
	u8 data[DATA];
};
struct held_fd {
	// An fd kept open across steps, with the flags it was opened with. pos is the position the
	// steps last recorded, which step_seek puts back after it has moved about.
	long fd;
	int node;
	long flags;
	long long pos;
};
struct model {
	// Node 0 is the model's root and is neither handed out nor freed: the searches for free nodes
	// begin at 1. The first nheld entries of held are in use, in no fixed order. nobody says the
	// run lacks root's capabilities, which changes several predictions.
	const fs_kind *fs;
	mnode n[NODES];
	held_fd held[HELD];
	int nheld;
	int cwd; // -1: outside the model
	bool nobody;
} m;

// In a fuzz_tree run the model knows its file system. The permission and race parts do not fill in
// the model, so their messages take the name from pfs_name.
const char *current_fs_name() { return m.fs ? m.fs->name : pfs_name; }
bool is_dir(int i) { return i >= 0 && m.n[i].k == DIR; }
// Takes the first unused node with no name, no parent and no children. The caller must link it in
// at once and fix the group if the directory is set-gid. It returns -1 when nothing is free, so
// steps ask free_nodes before they make the system call.
int alloc_node(kind k, u32 mode)
{
	for (int i = 1; i < NODES; i++)
		if (m.n[i].k == FREE) {
			mnode &x = m.n[i];
			umemset(&x, 0, sizeof(x) - DATA);
			umemset(x.data, 0, DATA);
			x.k = k;
			x.mode = mode;
			x.parent = -1;
			for (int &c : x.child)
				c = -1;
			x.uid = m.nobody ? NOBODY : 0;
			x.gid = m.nobody ? NOBODY : 0;
			return i;
		}
	return -1;
}
// Steps that may create something call this first and give up at 0. If the kernel made an inode
// the model has no room for, each later comparison would be wrong.
int free_nodes()
{
	int k = 0;
	for (int i = 1; i < NODES; i++)
		k += m.n[i].k == FREE;
	return k;
}
// An inode lives as long as a name or a holder refers to it, as in the kernel. A freed index may
// be given out by the next alloc_node, so no index may be used after its last reference has gone.
void maybe_free(int i)
{
	mnode &x = m.n[i];
	if (x.links == 0 && x.held == 0)
		x.k = FREE;
}
int subdirs(int d)
{
	int k = 0;
	for (int c : m.n[d].child)
		k += is_dir(c);
	return k;
}
bool empty_dir(int d)
{
	for (int c : m.n[d].child)
		if (c >= 0)
			return false;
	return true;
}
// Whether directory a is d or one of d's ancestors.
bool ancestor_or_self(int a, int d)
{
	// The climb ends at a parent of -1, which the root and removed directories have. When a is a
	// file or -1 nothing on the way matches, so the answer is false and callers need not check
	// first.
	for (int p = d; p >= 0; p = m.n[p].parent)
		if (p == a)
			return true;
	return false;
}
// Clearing mt_exact turns the later comparison from an equality into a lower bound, because the
// kernel picks the actual time and the model only knows when the step began.
void touch(int i, long t)
{
	m.n[i].mt = t;
	m.n[i].mt_exact = false;
}
// The set-uid bit goes from any node that is not a directory. The set-gid bit goes only when group
// execute is set as well: 02755 becomes 0755, while 02745 has no group execute and keeps its bit.
void kill_suid(int i)
{
	mnode &x = m.n[i];
	if (x.k == DIR)
		return;
	x.mode &= ~04000u;
	if ((x.mode & 02010) == 02010)
		x.mode &= ~02000u;
}
// Links name of directory d to node i (a new entry).
void link_in(int d, int name, int i, long t)
{
	// The slot must be empty, as the old child would otherwise keep a link nobody can remove. For
	// a directory the count is forced to 1 after the increment. Only the directory's time changes,
	// not that of the node linked.
	m.n[d].child[name] = i;
	m.n[i].links++;
	if (m.n[i].k == DIR) {
		m.n[i].parent = d;
		m.n[i].links = 1;
	}
	touch(d, t);
}
// Removes the entry; a directory dies, a file loses a link.
void unlink_entry(int d, int name, long t)
{
	// The entry must exist. A removed directory loses its parent, which makes dir_path refuse it
	// and ends an ancestor search there. Its node stays while an fd or the working directory holds
	// it, and maybe_free decides that last.
	int i = m.n[d].child[name];
	m.n[d].child[name] = -1;
	touch(d, t);
	if (m.n[i].k == DIR) {
		m.n[i].dead = true;
		m.n[i].parent = -1;
		m.n[i].links = 0;
	} else
		m.n[i].links--;
	maybe_free(i);
}

// The path of directory d from the mount's root, or from the model's root
// when relative (false when d is removed).
bool dir_path(int d, pbuf &p, bool relative)
{
	// Climbs from d to the root and notes the nodes, then writes them in reverse, finding each
	// name by searching the parent's children. For a directory b inside a it adds "/a/b" after the
	// root's path, or "a/b" when relative. It appends, so p must be cleared by the caller.
	int chain[NODES], k = 0;
	for (int x = d; x != 0; x = m.n[x].parent) {
		// A parent of -1 before node 0 is reached means a removed directory. The second test stops
		// the climb if the parents ever formed a circle.
		if (x < 0 || k == NODES)
			return false;
		chain[k++] = x;
	}
	if (!relative)
		p.add(m.fs->root);
	for (int j = k - 1; j >= 0; j--) {
		int x = chain[j], par = m.n[x].parent, name = -1;
		for (int c = 0; c < NAMES; c++)
			if (m.n[par].child[c] == x)
				name = c;
		if (name < 0)
			return false;
		if (relative && j == k - 1)
			p.add(names[name]);
		else
			p.add("/").add(names[name]);
	}
	return true;
}
// The root is a live directory throughout a run, so the list has at least one entry and the draw
// is not made from an empty range.
int live_dir(urng &r)
{
	int dirs[NODES], k = 0;
	for (int i = 0; i < NODES; i++)
		if (m.n[i].k == DIR && !m.n[i].dead)
			dirs[k++] = i;
	return dirs[r.below(k)];
}
// A regular file that lost its last name but is still held can be returned here, so pick_file
// looks at links afterwards. The result is -1 when no node of that kind exists.
int any_node(urng &r, kind k)
{
	int v[NODES], c = 0;
	for (int i = 0; i < NODES; i++)
		if (m.n[i].k == k && !(k == DIR && m.n[i].dead))
			v[c++] = i;
	return c ? v[r.below(c)] : -1;
}

// A name as the fuzzer asks for it: components from a base directory.
struct target {
	// base is a node index and comp holds indexes into names. With two components the first must
	// lead to a directory. slash asks for a trailing slash, which changes the rules for the last
	// component.
	int base;
	u8 comp[2];
	u8 ncomp;
	bool slash;
};
struct outcome {
	// dir is -1 when a link led to the model's root, which has no entry in the model, so code that
	// needs the place of an entry must not use the outcome of such a lookup.
	int err; // the negated error, or 0
	int dir, name, node; // where the last component landed; node -1 when missing
};

// Follows the link at node l in directory d to what its body names.
outcome follow(int d, int l, int depth)
{
	// A body that is a name is looked up in the link's own directory, so a chain cannot leave it.
	// There are six names, so a chain without a loop has at most six links; callers start depth at
	// 1, and a depth above 7 can only come from a loop.
	const mnode &x = m.n[l];
	if (depth > NAMES + 1)
		return {-ELOOP, d, 0, -1};
	if (x.tk == T_LONG)
		return {-ENAMETOOLONG, d, 0, -1};
	// The body is the absolute path of the model's root, so the result is node 0 whatever
	// directory the link is in.
	if (x.tk == T_ROOT)
		return {0, -1, 0, 0};
	int c = m.n[d].child[x.tn];
	if (c >= 0 && m.n[c].k == LNK)
		return follow(d, c, depth + 1);
	// The node may be -1 here for a dangling link. That is not yet an error: resolve and
	// walk_parent turn it into ENOENT.
	return {0, d, x.tn, c};
}
// The directory the components before the last lead to.
int walk_parent(const target &t, int &dir)
{
	// dir is written only when the walk succeeds. A removed directory as the base needs no special
	// case: it was empty when it was removed, so a first component looked up in it is missing and
	// gives ENOENT.
	int cur = t.base;
	for (int i = 0; i + 1 < t.ncomp; i++) {
		int c = m.n[cur].child[t.comp[i]];
		if (c < 0)
			return -ENOENT;
		// A link in the middle of a path is followed whatever the caller asked for the last
		// component; O_NOFOLLOW and its like concern the last one only.
		if (m.n[c].k == LNK) {
			outcome o = follow(cur, c, 1);
			if (o.err)
				return o.err;
			if (o.node < 0)
				return -ENOENT;
			c = o.node;
		}
		if (m.n[c].k != DIR)
			return -ENOTDIR;
		cur = c;
	}
	dir = cur;
	return 0;
}
// The whole lookup; follow decides a link in the last place (a trailing
// slash follows and asks for a directory).
outcome resolve(const target &t, bool follow_last, bool want_dir = false)
{
	// When the last name is missing, dir and name still say where it would be. Errors from the
	// walk come first, then those from a link, then a missing name, and last the wrong type.
	outcome o = {0, -1, t.comp[t.ncomp - 1], -1};
	o.err = walk_parent(t, o.dir);
	if (o.err)
		return o;
	o.node = m.n[o.dir].child[o.name];
	// With a trailing slash a link is followed even if the caller wanted the link itself. If a is
	// a link to a file, "a/" therefore ends in ENOTDIR, not in the link.
	if (t.slash)
		follow_last = want_dir = true;
	if (follow_last && o.node >= 0 && m.n[o.node].k == LNK) {
		o = follow(o.dir, o.node, 1);
		if (o.err)
			return o;
	}
	if (o.node < 0)
		o.err = -ENOENT;
	else if (want_dir && m.n[o.node].k != DIR)
		o.err = -ENOTDIR;
	return o;
}

// How a target is spelt: from the root, from the working directory, or
// from a directory fd (the caller closes *dfd when it is not AT_FDCWD).
pbuf pathb, pathb2;
// Returns false when the target has no spelling of the kind drawn, and the step is then skipped.
// No fd stays open in that case. On true the path is in p, and dfd is either AT_FDCWD or a new fd
// the caller owns.
bool spell(urng &r, const target &t, pbuf &p, long *dfd)
{
	p.clear();
	*dfd = AT_FDCWD;
	int how = r.below(4);
	// A removed base has just one spelling that works: ".", when it is also the working directory.
	// The other ways need a path to it and fail. A plain relative path is used only while the
	// working directory is the model's root, since dir_path counts from there.
	if (how == 1 && m.cwd >= 0 && t.base == m.cwd) {
		p.add(".");
	} else if (how == 2 && m.n[t.base].dead) {
		return false;
	} else if (how == 2) {
		pbuf d;
		if (!dir_path(t.base, d, false))
			return false;
		*dfd = call(__NR_open, (long)d.s, O_RDONLY | O_DIRECTORY);
		if (*dfd < 0) {
			mismatch("opening a live directory", *dfd, t.base);
			return false;
		}
		p.add(".");
	} else if (how == 3 && m.cwd >= 0 && !m.n[m.cwd].dead && t.base != 0 && m.cwd == 0) {
		if (!dir_path(t.base, p, true))
			return false;
	} else {
		if (m.n[t.base].dead || !dir_path(t.base, p, false))
			return false;
	}
	// Doubled slashes and "./" between components do not change what a path names, so the model
	// needs to know nothing of them.
	for (int i = 0; i < t.ncomp; i++) {
		p.add(r.one_in(8) ? "//" : "/");
		if (r.one_in(10))
			p.add("./");
		p.add(names[t.comp[i]]);
	}
	if (t.slash)
		p.add(r.one_in(3) ? "//" : "/");
	// The leading "./" of a relative spelling is dropped at times.
	if (p.s[0] == '.' && p.s[1] == '/' && r.one_in(2)) {
		// All slashes after the dot must go too: of ".//a" only "a" may stay, because "/a" would
		// be an absolute path. For that string k becomes 3, and two bytes move, the letter and the
		// terminator.
		int k = 2;
		while (p.s[k] == '/')
			k++;
		umemcpy(p.s, p.s + k, (unsigned long)(p.n - k + 1));
		p.n -= k;
	}
	return true;
}
target pick_target(urng &r, bool live_base = true)
{
	// With live_base false the base can be a directory that is gone but still held, which lets
	// steps predict ENOENT for new entries in it. Node 0 serves as "none chosen yet", and live_dir
	// then picks the base.
	target t = {};
	t.base = live_base ? live_dir(r) : 0;
	if (!live_base) {
		// Now and then a directory that was removed while held.
		for (int i = 0; i < m.nheld; i++)
			if (m.n[m.held[i].node].dead && r.one_in(2))
				t.base = m.held[i].node;
		if (t.base == 0)
			t.base = live_dir(r);
	}
	t.ncomp = r.one_in(6) ? 2 : 1;
	for (int i = 0; i < t.ncomp; i++)
		t.comp[i] = (u8)r.below(NAMES);
	t.slash = r.one_in(10);
	return t;
}

// ---- the steps ----

long step_time;
// The room beyond DATA is needed: contents are read with DATA + 100 bytes to see the end of the
// file, and step_far reads back up to 6300 bytes.
u8 iobuf[DATA + 4096], readbuf[DATA + 4096];
// No byte is zero, so written data differs from a hole and check_blocks can tell which pages hold
// data. Each byte also differs from its neighbours, which makes data shifted by a few bytes show.
void fill(urng &r, u8 *p, long n)
{
	u8 v = (u8)r.next();
	for (long i = 0; i < n; i++)
		p[i] = (u8)(v + i * 7) ? (u8)(v + i * 7) : 1;
}
// off + n must not exceed DATA; the callers see to that. A gap between the old size and off needs
// no work, because truncate_model has cleared everything past the size.
void write_model(int i, long long off, const u8 *p, long n)
{
	mnode &x = m.n[i];
	umemcpy(x.data + off, p, (unsigned long)n);
	if (off + n > x.size)
		x.size = off + n;
	touch(i, step_time);
	// A write without the capability drops the set-id bits.
	if (m.nobody)
		kill_suid(i);
}
// The bytes past the new size are cleared so that a file cut and then grown again reads as zeros
// there. A size beyond DATA is recorded without data. Negative sizes must be refused before this
// is called.
void truncate_model(int i, long long size, bool times = true)
{
	mnode &x = m.n[i];
	if (size < DATA)
		umemset(x.data + size, 0, (unsigned long)(DATA - size));
	x.size = size;
	if (times)
		touch(i, step_time);
	// As a write: the set-id bits go only without the capability.
	if (m.nobody)
		kill_suid(i);
}
// Compares a result with the prediction and counts it either way. extra only goes into the
// message, to tell the variants of a step apart.
void expect(long got, long want, const char *what, int extra = 0)
{
	if (got != want)
		mismatch(what, got, want, extra);
	else if (got < 0)
		shared->refused++;
	else
		shared->done++;
}
// A new node's ino, from lstat of its new name.
void learn_ino(const char *path, int i)
{
	// The model cannot predict an inode number, so it takes the first one the kernel shows. Later
	// checks compare with it, and a name that moved to another inode is noticed.
	stat64_rec st;
	if (slstat(path, &st) == 0)
		m.n[i].ino = st.st_ino;
	else
		mismatch("lstat of a name just made", i);
}
// The number of the node a successful open or lookup must have reached.
void check_fd_node(long fd, int node, const char *what)
{
	// Takes an fd instead of a path, so it works for files and directories that no longer have a
	// name.
	stat64_rec st;
	if (sc(__NR_fstat64, fd, (long)&st) || st.st_ino != m.n[node].ino)
		mismatch(what, node, (long)st.st_ino, (long)m.n[node].ino);
}
// Takes over the fd: it is either stored or, with the table full, closed. The caller must not
// close it after this. The raised count keeps the node in the model when its last name is removed.
void hold(long fd, int node, long flags)
{
	if (m.nheld < HELD) {
		m.held[m.nheld++] = {fd, node, flags, 0};
		m.n[node].held++;
	} else
		sclose(fd);
}
void release(int h)
{
	// The entry is copied first because the last one is moved into its slot. The count drops only
	// after the close, and a node without names is then free for reuse.
	held_fd x = m.held[h];
	sclose(x.fd);
	m.held[h] = m.held[--m.nheld];
	m.n[x.node].held--;
	maybe_free(x.node);
}

// The flags an open may get, unknown bits among them.
long random_open_flags(urng &r)
{
	// The access mode is one of the three valid ones. O_NONBLOCK is always added, for without it
	// opening a fifo that has no other end would block the whole run; with it a write-only open
	// fails with ENXIO at once.
	long f = r.below(3);
	constexpr long extra[] = {O_CREAT, O_EXCL, O_TRUNC, O_APPEND, O_NOFOLLOW, O_DIRECTORY, O_LARGEFILE, 0x40000000};
	for (long e : extra)
		if (r.one_in(4))
			f |= e;
	return f | O_NONBLOCK;
}

void step_open(urng &r)
{
	target t = pick_target(r, false);
	// Nobody keeps the owner's read and write bits, which the model's
	// own reads and writes need.
	long flags = random_open_flags(r), mode = m.nobody ? r.pick((const long[]){0644, 0600, 0755, 04755})
							   : r.pick((const long[]){0644, 0600, 0755, 04755, 0});
	if (flags & O_CREAT)
		flags &= ~O_DIRECTORY; // the pair means different things to different kernels
	long dfd;
	if (!spell(r, t, pathb, &dfd))
		return;
	long acc = flags & 3;
	bool writes = acc != O_RDONLY || (flags & O_TRUNC);
	int want = 0, node = -1;
	bool created = false;
	outcome o;
	// Without O_CREAT a plain lookup gives the answer. With it the links are followed one at a
	// time below, because the new file is made where the last link points.
	if (!(flags & O_CREAT)) {
		o = resolve(t, !(flags & O_NOFOLLOW), flags & O_DIRECTORY);
		want = o.err;
	} else {
		o = {0, -1, t.comp[t.ncomp - 1], -1};
		want = walk_parent(t, o.dir);
		// With O_CREAT a trailing slash is refused before the last name is looked at, so the
		// answer is the same whether or not the name exists.
		if (!want && t.slash)
			want = -EISDIR;
		// Goes from link to link until it finds a node, a free name or an error. If a is a link to
		// b and b is missing, o.name becomes b and the file is created there, while a stays a
		// link. The directory does not change, since such bodies are plain names.
		for (int hop = 0; !want; hop++) {
			o.node = m.n[o.dir].child[o.name];
			if (o.node < 0) {
				if (m.n[o.dir].dead)
					want = -ENOENT;
				else if (free_nodes() == 0)
					want = 1; // no room in the model: skipped
				else
					created = true;
				break;
			}
			if (flags & O_EXCL)
				want = -EEXIST;
			else if (m.n[o.node].k != LNK)
				break;
			else if (flags & O_NOFOLLOW)
				want = -ELOOP;
			else if (hop > NAMES)
				want = -ELOOP;
			else if (m.n[o.node].tk == T_ROOT)
				want = -EISDIR;
			else if (m.n[o.node].tk == T_LONG)
				want = -ENAMETOOLONG;
			else
				o.name = m.n[o.node].tn;
		}
		if (!want && !created && m.n[o.node].k == DIR)
			want = -EISDIR;
	}
	if (want == 1) {
		if (dfd != AT_FDCWD)
			sclose(dfd);
		return;
	}
	// A link can be left here only when O_NOFOLLOW stopped the lookup at it. The fifo case can
	// count on having no reader, because step_open closes fifos within the step and holds only
	// files and directories.
	if (!want && !created) {
		node = o.node;
		kind k = m.n[node].k;
		if (k == LNK)
			want = -ELOOP;
		else if (k == DIR && writes)
			want = -EISDIR;
		else if (k == FIFO && acc == O_WRONLY)
			want = -ENXIO;
	}
	// open and openat with AT_FDCWD must behave alike, so either may be used there. With a real
	// directory fd only openat will do.
	long fd = dfd == AT_FDCWD && r.one_in(2) ? call(__NR_open, (long)pathb.s, flags, mode)
						 : call(__NR_openat, dfd, (long)pathb.s, flags, mode);
	if (dfd != AT_FDCWD)
		sclose(dfd);
	// An open that worked against the prediction is closed and passed on as 0, so expect reports
	// it. The step ends here, because the model cannot follow a result it did not foresee.
	if (fd < 0 || want < 0) {
		if (fd >= 0)
			sclose(fd);
		expect(fd < 0 ? fd : 0, want, "open's result", (int)flags);
		return;
	}
	if (created) {
		// The mode is taken as asked because test_main set the umask to 0. The inode number below
		// comes from the fd, not from the path, which may have gone through a link.
		node = alloc_node(REG, (u32)(mode & 07777));
		link_in(o.dir, o.name, node, step_time);
		if (m.n[o.dir].mode & 02000)
			m.n[node].gid = m.n[o.dir].gid;
		stat64_rec st;
		sc(__NR_fstat64, fd, (long)&st);
		m.n[node].ino = st.st_ino;
	} else {
		check_fd_node(fd, node, "open reached another inode");
		if ((flags & O_TRUNC) && m.n[node].k == REG)
			truncate_model(node, 0);
	}
	// A write through it lands at the end with O_APPEND, else at 0.
	if (m.n[node].k == REG && acc != O_RDONLY && r.one_in(2)) {
		long n = 1 + r.below(300);
		fill(r, iobuf, n);
		long long at = (flags & O_APPEND) ? m.n[node].size : 0;
		if (at + n <= DATA) {
			long got = call(__NR_write, fd, (long)iobuf, n);
			expect(got, n, "write after open");
			if (got == n)
				write_model(node, at, iobuf, n);
		}
	}
	// Holding an fd lets the file or directory outlive its names, and later steps then work on it
	// without one. Fifos and devices are closed at once.
	if (r.one_in(3) && (m.n[node].k == REG || m.n[node].k == DIR))
		hold(fd, node, flags);
	else
		sclose(fd);
}

void step_mkdir(urng &r)
{
	// The modes offered to nobody keep all the owner's bits, since the model predicts no EACCES.
	// Root may also get 0555, which does not stop it.
	target t = pick_target(r, false);
	long mode = m.nobody ? r.pick((const long[]){0755, 0700, 01777, 02755, 07777})
			     : r.pick((const long[]){0755, 0700, 01777, 0555, 02755, 07777});
	long dfd;
	if (!spell(r, t, pathb, &dfd))
		return;
	// mkdir does not follow a link in the last place: a link there, dangling or not, counts as an
	// existing name. A trailing slash is allowed and needs no rule.
	int dir = -1, want = walk_parent(t, dir);
	int name = t.comp[t.ncomp - 1];
	if (!want && m.n[dir].child[name] >= 0)
		want = -EEXIST;
	else if (!want && m.n[dir].dead)
		want = -ENOENT;
	if (!want && free_nodes() == 0) {
		if (dfd != AT_FDCWD)
			sclose(dfd);
		return;
	}
	long got = dfd == AT_FDCWD ? call(__NR_mkdir, (long)pathb.s, mode) : call(__NR_mkdirat, dfd, (long)pathb.s, mode);
	if (dfd != AT_FDCWD)
		sclose(dfd);
	expect(got, want, "mkdir's result", t.slash);
	if (got || want)
		return;
	// mkdir keeps the permission and sticky bits only. Asked for 07777 it gives 01777, and 03777
	// below a set-gid directory, which also passes on its group.
	int i = alloc_node(DIR, (u32)(mode & 01777));
	link_in(dir, name, i, step_time);
	if (m.n[dir].mode & 02000) {
		m.n[i].gid = m.n[dir].gid;
		m.n[i].mode |= 02000;
	}
	pbuf p;
	if (dir_path(i, p, false))
		learn_ino(p.s, i);
}

void step_mknod(urng &r)
{
	target t = pick_target(r, false);
	struct shape {
		long mode;
		kind k;
	};
	// A mode without type bits makes a regular file. FREE marks the row whose type does not exist,
	// so no node is made for it.
	constexpr shape shapes[] = {{S_IFIFO | 0644, FIFO}, {S_IFREG | 0640, REG}, {0600, REG}, {S_IFCHR | 0666, CHR},
				    {S_IFDIR | 0755, DIR}, {0070000 | 0644, FREE}};
	shape s = r.pick(shapes);
	long dfd;
	if (!spell(r, t, pathb, &dfd))
		return;
	// The chain follows the order in which the kernel finds errors: a directory is refused before
	// the path is walked, a bad type after the walk but before an existing name, and a missing
	// privilege for the device last. Where several apply, the first decides.
	int dir = -1, want = 0, name = t.comp[t.ncomp - 1];
	if (s.k == DIR)
		want = -EPERM;
	else if ((want = walk_parent(t, dir)))
		;
	else if (t.slash && m.n[dir].child[name] < 0)
		want = -ENOENT; // a new name cannot be a directory
	else if (s.k == FREE)
		want = -EINVAL;
	else if (m.n[dir].child[name] >= 0)
		want = -EEXIST;
	else if (m.n[dir].dead)
		want = -ENOENT;
	else if (s.k == CHR && m.nobody)
		want = -EPERM;
	if (!want && free_nodes() == 0) {
		if (dfd != AT_FDCWD)
			sclose(dfd);
		return;
	}
	long dev = (1 << 8) | 3; // the null device
	long got = dfd == AT_FDCWD ? call(__NR_mknod, (long)pathb.s, s.mode, dev)
				   : call(__NR_mknodat, dfd, (long)pathb.s, s.mode, dev);
	if (dfd != AT_FDCWD)
		sclose(dfd);
	expect(got, want, "mknod's result", (int)s.mode);
	if (got || want)
		return;
	int i = alloc_node(s.k, (u32)(s.mode & 07777));
	link_in(dir, name, i, step_time);
	if (m.n[dir].mode & 02000)
		m.n[i].gid = m.n[dir].gid;
	// The path is built anew from the model, as pathb may be relative to a directory fd that is
	// already closed.
	pbuf p;
	dir_path(dir, p, false);
	p.add("/").add(names[name]);
	learn_ino(p.s, i);
}

pbuf bodyb;
// A link body of the kind asked for, into bodyb.
void link_body(int tk, int tn)
{
	bodyb.clear();
	if (tk == T_NAME)
		bodyb.add(names[tn]);
	else if (tk == T_ROOT)
		bodyb.add(m.fs->root);
	else
		bodyb.rep('x', LONG_TARGET);
}

void step_symlink(urng &r)
{
	target t = pick_target(r, false);
	// Bodies: a name beside it, the root, a long name, empty, past PATH_MAX.
	int tk = (int)r.below(8), tn = (int)r.below(NAMES);
	// Values 5 to 7 fold into T_NAME, so half of the draws make a link to a name beside it. 3 and
	// 4 are no tkind: they stand for the empty and the overlong body, which the kernel refuses, so
	// they are not stored in a node.
	if (tk > 4)
		tk = T_NAME;
	long dfd;
	if (!spell(r, t, pathb, &dfd))
		return;
	if (tk <= T_LONG)
		link_body(tk, tn);
	else if (tk == 3)
		bodyb.clear();
	else {
		bodyb.clear();
		bodyb.rep('y', 4096);
	}
	// The body is judged before the path, so an empty or overlong body gives its own error even
	// when the path is bad too. dir stays -1 in those cases and is not used.
	int dir = -1, want = 0, name = t.comp[t.ncomp - 1];
	if (tk == 3)
		want = -ENOENT;
	else if (tk == 4)
		want = -ENAMETOOLONG;
	else if ((want = walk_parent(t, dir)))
		;
	else if (t.slash && m.n[dir].child[name] < 0)
		want = -ENOENT;
	else if (m.n[dir].child[name] >= 0)
		want = -EEXIST;
	else if (m.n[dir].dead)
		want = -ENOENT;
	if (!want && free_nodes() == 0) {
		if (dfd != AT_FDCWD)
			sclose(dfd);
		return;
	}
	long got = dfd == AT_FDCWD && r.one_in(2) ? call(__NR_symlink, (long)bodyb.s, (long)pathb.s)
						  : call(__NR_symlinkat, (long)bodyb.s, dfd, (long)pathb.s);
	if (dfd != AT_FDCWD)
		sclose(dfd);
	expect(got, want, "symlink's result", tk);
	if (got || want)
		return;
	int i = alloc_node(LNK, 0777);
	m.n[i].tk = (u8)tk;
	m.n[i].tn = (u8)tn;
	// A link's size is the length of its body, for instance 1 for a name and 300 for the long one,
	// and check_node compares it with st_size.
	m.n[i].size = (long long)ustrlen(bodyb.s);
	link_in(dir, name, i, step_time);
	pbuf p;
	dir_path(dir, p, false);
	p.add("/").add(names[name]);
	learn_ino(p.s, i);
}

void step_link(urng &r)
{
	target from = pick_target(r), to = pick_target(r, false);
	bool follow = r.one_in(3);
	long dfd1, dfd2;
	if (!spell(r, from, pathb, &dfd1))
		return;
	if (!spell(r, to, pathb2, &dfd2)) {
		if (dfd1 != AT_FDCWD)
			sclose(dfd1);
		return;
	}
	outcome o = resolve(from, follow);
	// Errors of the source come first, then those of the target's path and name. That the source
	// is a directory is noticed last, so linking a directory onto an existing name gives EEXIST
	// and not EPERM.
	int dir = -1, want = o.err, name = to.comp[to.ncomp - 1];
	if (!want)
		want = walk_parent(to, dir);
	if (!want && to.slash && m.n[dir].child[name] < 0)
		want = -ENOENT;
	else if (!want && m.n[dir].child[name] >= 0)
		want = -EEXIST;
	else if (!want && m.n[dir].dead)
		want = -ENOENT;
	else if (!want && m.n[o.node].k == DIR)
		want = -EPERM;
	long got;
	// link and linkat without a flag agree: neither follows a link in the last place unless it has
	// a trailing slash, so the new name is a second name of the link itself.
	if (dfd1 == AT_FDCWD && dfd2 == AT_FDCWD && !follow && r.one_in(2))
		got = call(__NR_link, (long)pathb.s, (long)pathb2.s);
	else
		got = call(__NR_linkat, dfd1, (long)pathb.s, dfd2, (long)pathb2.s, follow ? AT_SYMLINK_FOLLOW : 0);
	if (dfd1 != AT_FDCWD)
		sclose(dfd1);
	if (dfd2 != AT_FDCWD)
		sclose(dfd2);
	expect(got, want, "link's result", follow);
	if (!got && !want)
		link_in(dir, name, o.node, step_time);
}

void step_unlink(urng &r, bool rmdir)
{
	target t = pick_target(r, false);
	long dfd;
	if (!spell(r, t, pathb, &dfd))
		return;
	// The last component is not followed: unlink removes the link itself and rmdir refuses it. A
	// target has at least one component, so the model's root cannot be removed here.
	int dir = -1, want = walk_parent(t, dir), name = t.comp[t.ncomp - 1], node = -1;
	if (!want) {
		node = m.n[dir].child[name];
		// With a trailing slash unlink gives ENOENT for a missing name, EISDIR for a directory and
		// ENOTDIR for anything else. rmdir accepts the slash. A held directory or the working
		// directory may be removed like any other.
		if (node < 0)
			want = -ENOENT;
		else if (rmdir && m.n[node].k != DIR)
			want = -ENOTDIR;
		else if (rmdir && !empty_dir(node))
			want = -ENOTEMPTY;
		else if (!rmdir && m.n[node].k == DIR)
			want = -EISDIR;
		else if (!rmdir && t.slash)
			want = -ENOTDIR;
	}
	long got;
	if (dfd == AT_FDCWD && r.one_in(2))
		got = call(rmdir ? __NR_rmdir : __NR_unlink, (long)pathb.s);
	else
		got = call(__NR_unlinkat, dfd, (long)pathb.s, rmdir ? AT_REMOVEDIR : 0);
	if (dfd != AT_FDCWD)
		sclose(dfd);
	expect(got, want, rmdir ? "rmdir's result" : "unlink's result", t.slash);
	if (!got && !want)
		unlink_entry(dir, name, step_time);
}

void step_rename(urng &r)
{
	target from = pick_target(r), to = pick_target(r);
	// With one component this makes the new name the old one, and with two it makes both paths go
	// through the same first name, cases that independent draws would seldom give.
	if (r.one_in(4)) {
		// Within one directory, or onto the source's own name.
		to.base = from.base;
		to.ncomp = from.ncomp;
		to.comp[0] = from.comp[0];
	}
	long dfd1, dfd2;
	if (!spell(r, from, pathb, &dfd1))
		return;
	if (!spell(r, to, pathb2, &dfd2)) {
		if (dfd1 != AT_FDCWD)
			sclose(dfd1);
		return;
	}
	int od = -1, nd = -1, on = from.comp[from.ncomp - 1], nn = to.comp[to.ncomp - 1], oi = -1, ni = -1;
	int want = walk_parent(from, od);
	if (!want)
		want = walk_parent(to, nd);
	if (!want) {
		// oi is the source's node and ni the one the target name has now, or -1. Moving a to a/b/c
		// finds a above the target's directory and gives EINVAL; moving a/b onto a finds the
		// target above the source's directory and gives ENOTEMPTY. Both come before the checks of
		// the two types.
		oi = m.n[od].child[on];
		ni = m.n[nd].child[nn];
		if (oi < 0)
			want = -ENOENT;
		else if (!is_dir(oi) && (from.slash || to.slash))
			want = -ENOTDIR;
		else if (nd != od && ancestor_or_self(od, nd) && od != nd) {
			// The source's directory holds the target's: moving an
			// ancestor of the target's directory is refused.
			if (ancestor_or_self(oi, nd))
				want = -EINVAL;
		} else if (nd != od && ancestor_or_self(nd, od) && ni >= 0 && ancestor_or_self(ni, od))
			want = -ENOTEMPTY;
		// Two names of one inode, or the same name twice: the call succeeds and both names stay.
		// The value 2 makes the step return before it changes the model.
		if (!want && oi == ni)
			want = 2; // nothing happens
		else if (!want && ni >= 0 && is_dir(oi) && !is_dir(ni))
			want = -ENOTDIR;
		else if (!want && ni >= 0 && !is_dir(oi) && is_dir(ni))
			want = -EISDIR;
		else if (!want && ni >= 0 && is_dir(ni) && !empty_dir(ni))
			want = -ENOTEMPTY;
	}
	long got = dfd1 == AT_FDCWD && dfd2 == AT_FDCWD && r.one_in(2)
			   ? call(__NR_rename, (long)pathb.s, (long)pathb2.s)
			   : call(__NR_renameat, dfd1, (long)pathb.s, dfd2, (long)pathb2.s);
	if (dfd1 != AT_FDCWD)
		sclose(dfd1);
	if (dfd2 != AT_FDCWD)
		sclose(dfd2);
	expect(got, want == 2 ? 0 : want, "rename's result", oi >= 0 ? m.n[oi].k : -1);
	if (got || want)
		return;
	// The old target goes first, which frees the slot and drops its link; it lives on if held or
	// linked elsewhere. The moved node keeps its link count. Its parent must be set as well when
	// it is a directory, or dir_path and the ancestor checks would follow the old place.
	if (ni >= 0)
		unlink_entry(nd, nn, step_time);
	m.n[od].child[on] = -1;
	touch(od, step_time);
	m.n[nd].child[nn] = oi;
	touch(nd, step_time);
	if (is_dir(oi))
		m.n[oi].parent = nd;
}

// A regular file to work on: a held fd, or one opened by a path.
struct work_fd {
	// held is an index into the model's table, or -1 when the fd was opened for this step alone.
	// done closes only the latter, so each user of pick_file must end with done on every path.
	long fd;
	int node, held;
	bool writable;
};
// A held fd is used only if its access mode allows what the step will do. Otherwise a file is
// opened for reading and writing. False means there is nothing suitable, and the step is skipped
// with no fd left over.
bool pick_file(urng &r, work_fd &w, bool need_write)
{
	if (m.nheld && r.one_in(2)) {
		int h = (int)r.below(m.nheld);
		const held_fd &x = m.held[h];
		bool readable = (x.flags & 3) != O_WRONLY, writable = (x.flags & 3) != O_RDONLY;
		if (m.n[x.node].k == REG && (need_write ? writable : readable)) {
			w = {x.fd, x.node, h, (x.flags & 3) != O_RDONLY};
			return true;
		}
	}
	// A file whose last name is gone can be reached through a held fd only, so it is passed over
	// here.
	int i = any_node(r, REG);
	if (i < 0 || m.n[i].links == 0)
		return false;
	// Any of its names will do: find one.
	for (int d = 0; d < NODES; d++)
		if (m.n[d].k == DIR && !m.n[d].dead)
			for (int c = 0; c < NAMES; c++)
				if (m.n[d].child[c] == i) {
					pathb.clear();
					dir_path(d, pathb, false);
					pathb.add("/").add(names[c]);
					long fd = call(__NR_open, (long)pathb.s, O_RDWR | O_LARGEFILE);
					if (fd < 0) {
						mismatch("opening a file by its name", fd, i);
						return false;
					}
					w = {fd, i, -1, true};
					return true;
				}
	return false;
}
void done(work_fd &w)
{
	if (w.held < 0)
		sclose(w.fd);
}

void step_write(urng &r)
{
	work_fd w;
	if (!pick_file(r, w, true))
		return;
	// n is at most 4096 and off is below DATA - n, so the write ends below DATA. With n = 4096 the
	// offset stays under 2048.
	long n = 1 + r.below(r.one_in(4) ? 4096 : 200);
	long long off = r.below(DATA - (u32)n);
	fill(r, iobuf, n);
	// An fd opened to append writes at the end, whatever the offset.
	if (w.held >= 0 && (m.held[w.held].flags & O_APPEND)) {
		off = m.n[w.node].size;
		if (off + n > DATA) {
			done(w);
			return;
		}
	}
	long got;
	int how = (int)r.below(3);
	if (how == 0) {
		got = pwrite64(w.fd, iobuf, n, off);
	} else {
		long long res;
		llseek(w.fd, off, 0, &res);
		if (how == 1) {
			// The middle vector is empty on purpose of the split: 10 bytes go as 3, 0 and 7.
			// writev must pass over it and return the full count.
			struct {
				const void *b;
				long n;
			} iov[3] = {{iobuf, n / 3}, {iobuf + n / 3, 0}, {iobuf + n / 3, n - n / 3}};
			got = call(__NR_writev, w.fd, (long)iov, 3);
		} else
			got = call(__NR_write, w.fd, (long)iobuf, n);
		// Only the ways that move the position record it. pwrite64 leaves the position alone, so a
		// held fd keeps its old value there.
		if (w.held >= 0)
			m.held[w.held].pos = off + (got > 0 ? got : 0);
	}
	expect(got, n, "write's count", how);
	if (got == n)
		write_model(w.node, off, iobuf, n);
	done(w);
}

void step_truncate(urng &r)
{
	work_fd w;
	if (!pick_file(r, w, true))
		return;
	// Lengths on both sides of a page and of the 2^31 and 2^32 borders, a negative one, and the
	// limits of the two file systems. On tmpfs 0x20080010000 is accepted and one more gives EFBIG,
	// while ramfs takes both.
	constexpr long long sizes[] = {0, 1, 4095, 4096, 4097, 100000, 0x7fffffffLL, 0x80000000LL, 0x100000005LL,
				       -1, 0x20080010000LL, 0x20080010001LL, 0x7FFFFFFFFFFLL};
	long long size = r.one_in(2) ? (long long)r.below(DATA) : r.pick(sizes);
	long long maxbytes = m.fs->max_bytes;
	int how = (int)r.below(3);
	long want = size < 0 ? -EINVAL : size > maxbytes ? -EFBIG : 0;
	long got;
	bool times = true;
	if (how == 0) {
		got = call(__NR_ftruncate64, w.fd, off_lo(size), off_hi(size));
	} else if (how == 1) {
		// The 32-bit call takes the length unsigned and refuses past 2^31.
		got = call(__NR_ftruncate, w.fd, off_lo(size));
		// Only the low half reaches the kernel here: 0x100000005 cuts the file to 5, and -1
		// arrives as 4294967295. size is set to what was really asked, so the model follows the
		// kernel. An fd opened in pick_file has O_LARGEFILE and may go past 2^31.
		unsigned long len = (unsigned long)off_lo(size);
		bool large = w.held < 0 || (m.held[w.held].flags & O_LARGEFILE);
		want = len > 0x7fffffffUL && !large ? -EINVAL : 0;
		size = (long long)len;
	} else {
		// truncate64 works on a name, so any name of the file is searched for. A held file that
		// has none is left alone.
		pbuf p;
		bool named = false;
		for (int d = 0; d < NODES && !named; d++)
			if (m.n[d].k == DIR && !m.n[d].dead)
				for (int c = 0; c < NAMES && !named; c++)
					if (m.n[d].child[c] == w.node) {
						dir_path(d, p, false);
						p.add("/").add(names[c]);
						named = true;
					}
		if (!named) {
			done(w);
			return;
		}
		got = call(__NR_truncate64, (long)p.s, off_lo(size), off_hi(size));
		times = m.fs->named_truncate_touches && size != m.n[w.node].size;
	}
	expect(got, want, "truncate's result", how);
	if (!got && !want)
		truncate_model(w.node, size, times);
	done(w);
}

void check_contents(long fd, int node, long long off, long n, const char *what)
{
	const mnode &x = m.n[node];
	// The count is what is left of the file, at most n: with size 5000 and offset 4900, a read of
	// 300 must give 100. pread64 is used so that the position of a held fd does not move. n must
	// fit in readbuf.
	long want = off >= x.size ? 0 : (long)(x.size - off < n ? x.size - off : n);
	long got = pread64(fd, readbuf, n, off);
	if (got != want) {
		mismatch(what, got, want, (long)off);
		return;
	}
	for (long i = 0; i < got; i++) {
		u8 v = off + i < DATA ? x.data[off + i] : 0;
		if (readbuf[i] != v) {
			mismatch(what, (long)(off + i), readbuf[i], v);
			return;
		}
	}
}

void step_read(urng &r)
{
	work_fd w;
	if (!pick_file(r, w, false))
		return;
	const mnode &x = m.n[w.node];
	long n = 1 + r.below(r.one_in(3) ? DATA : 300);
	// A file longer than DATA is sometimes read near its end, where the model expects zeros up to
	// the size and a short count at the end.
	long long off = r.one_in(4) && x.size > DATA ? x.size - (long long)r.below(9000) : (long long)r.below(DATA + 100);
	if (off < 0)
		off = 0;
	int how = (int)r.below(3);
	if (how == 0) {
		check_contents(w.fd, w.node, off, n, "pread64 against the model");
	} else {
		long long res = -1;
		long s = llseek(w.fd, off, 0, &res);
		expect(s, 0, "_llseek to a place");
		expect(res == off, 1, "_llseek's result");
		long want = off >= x.size ? 0 : (long)(x.size - off < n ? x.size - off : n);
		long got;
		if (how == 1)
			got = call(__NR_read, w.fd, (long)readbuf, n);
		else {
			struct {
				void *b;
				long n;
			} iov[2] = {{readbuf, n / 2}, {readbuf + n / 2, n - n / 2}};
			got = call(__NR_readv, w.fd, (long)iov, 2);
		}
		expect(got, want, "read's count", how);
		for (long i = 0; i < got && i < want; i++)
			if (readbuf[i] != (off + i < DATA ? x.data[off + i] : 0)) {
				mismatch("read against the model", (long)(off + i), how);
				break;
			}
		// The position moved by the count.
		long long pos = -1;
		llseek(w.fd, 0, 1, &pos);
		expect(pos == off + (got > 0 ? got : 0), 1, "position after a read");
		if (w.held >= 0)
			m.held[w.held].pos = pos;
	}
	done(w);
}

void step_seek(urng &r)
{
	work_fd w;
	if (!pick_file(r, w, false))
		return;
	// Indexed by whence: the start, the current position, filled in below, and the size. A whence
	// of 3 is invalid and must not be used as an index.
	long long base[] = {0, 0, m.n[w.node].size};
	long long pos = -1;
	llseek(w.fd, 0, 1, &pos);
	base[1] = pos;
	int whence = (int)r.below(4);
	constexpr long long offs[] = {0, 1, -1, 4096, 0x100000000LL, 0x7fffffffffffLL, -0x100000000LL, 0x1234567890LL};
	long long off = r.pick(offs);
	long long res = -7;
	long got = llseek(w.fd, off, whence, &res);
	long want = 0;
	long long at = 0;
	long long maxbytes = m.fs->max_bytes;
	if (whence > 2)
		want = -EINVAL;
	else {
		// The target must lie between 0 and the file system's limit, both included. From the end
		// of a 10-byte file, an offset of -1 leads to 9, and -0x100000000 to a negative place and
		// EINVAL.
		at = base[whence] + off;
		if (at < 0 || at > maxbytes)
			want = -EINVAL;
	}
	expect(got, want, "_llseek's result", whence);
	if (!got && !want) {
		expect(res == at, 1, "_llseek's offset", whence);
		llseek(w.fd, 0, 1, &pos);
		expect(pos == at, 1, "position after _llseek");
		// Reads there see the model (zeros past the data, nothing at the end).
		check_contents(w.fd, w.node, at, 64, "pread64 at a seek's result");
	}
	// A held fd goes back to its recorded position; otherwise the jumps made here would stay with
	// the fd after the step.
	if (w.held >= 0)
		llseek(w.fd, m.held[w.held].pos, 0, &res);
	done(w);
}

// A write far out (past 2^31, 2^32, near the size limit) and back: the
// size, the data and the hole before it, the blocks it takes, and all of
// it gone with the truncation that follows.
void step_far(urng &r)
{
	work_fd w;
	if (!pick_file(r, w, true))
		return;
	// A held fd must have O_LARGEFILE, without which the kernel refuses to write past 2^31, and
	// must not have O_APPEND, which would put the data at the end of the file. One comparison of
	// the two bits tests both.
	if (w.held >= 0 && (m.held[w.held].flags & (O_APPEND | O_LARGEFILE)) != O_LARGEFILE) {
		done(w);
		return;
	}
	const mnode &x = m.n[w.node];
	long long maxb = m.fs->max_bytes;
	long long bases[] = {0x7ffff000LL, 0x100000000LL, 0x3fffff000LL, 0x10000000000LL, maxb - 8192, maxb - 100};
	long long at = r.pick(bases) + r.below(5000);
	long n = 1 + r.below(6000);
	// A file that already reaches past this place is left out, since the checks below expect the
	// write to set the new size.
	if (at < x.size) {
		done(w);
		return;
	}
	stat64_rec before, after;
	sc(__NR_fstat64, w.fd, (long)&before);
	fill(r, iobuf, n);
	// A write that begins at the limit or beyond fails, and one that crosses it is cut short: 60
	// bytes before the limit, a write of 200 returns 60.
	long want = at >= maxb ? -EFBIG : at + n > maxb ? (long)(maxb - at) : n;
	long got = pwrite64(w.fd, iobuf, n, at);
	expect(got, want, "a write far out", (int)(at >> 32));
	if (got > 0) {
		sc(__NR_fstat64, w.fd, (long)&after);
		expect(after.st_size == at + got, 1, "the size after a write far out");
		// tmpfs charges the index pages that reach so far to the file.
		long long pages = (at + got - 1) / 4096 - at / 4096 + 1;
		// st_blocks counts 512 bytes each, eight to a page. Pages are counted by where the write
		// starts and ends: 6000 bytes from 3000 into a page touch three of them, so tmpfs must
		// charge three to seven.
		long long grown = (long long)(after.st_blocks - before.st_blocks) / 8;
		if (m.fs->bogo_dir_size && (grown < pages || grown > pages + 4))
			mismatch("the blocks a far write takes", (long)grown, (long)pages, (long)(at >> 12));
		if (w.held < 0 || (m.held[w.held].flags & 3) != O_WRONLY) {
			// The 300 bytes in front lie far beyond DATA, where the model has nothing but zeros,
			// so they must read as a hole whatever the size was before.
			long k = pread64(w.fd, readbuf, got + 300, at - 300);
			expect(k, got + 300, "reading back far out");
			bool ok = true;
			for (long i = 0; i < 300; i++)
				ok &= readbuf[i] == 0;
			expect(ok && !umemcmp(readbuf + 300, iobuf, (unsigned long)got), 1, "the data far out");
		}
	}
	// x refers to the model's node, which was not told of the far write, so its size is still the
	// one to return to.
	long long size = x.size;
	expect(sc(__NR_ftruncate64, w.fd, off_lo(size), off_hi(size)), 0, "cutting back a far write");
	sc(__NR_fstat64, w.fd, (long)&after);
	// Back to the size, back to the blocks, but for the index pages a
	// tmpfs file past its direct pages keeps for what stays.
	long long kept = (long long)(after.st_blocks - before.st_blocks) / 8;
	bool indexed = size > 16 * 4096;
	if (after.st_size != size || (m.fs->bogo_dir_size && (kept < 0 || kept > (indexed ? 4 : 0))))
		mismatch("the blocks after cutting a far write", (long)kept, (long)size, (long)(at >> 12));
	// Data and size are as before, but the write and the cut did set the times and, without the
	// capability, drop the set-id bits, so the model has to follow.
	touch(w.node, step_time);
	if (m.nobody)
		kill_suid(w.node);
	done(w);
}

// Calls on a file's data that change nothing the model sees.
void step_hints(urng &r)
{
	work_fd w;
	if (!pick_file(r, w, false))
		return;
	long long off = r.below(DATA), len = r.below(DATA);
	switch (r.below(7)) {
	case 0: expect(call(__NR_fsync, w.fd), 0, "fsync"); break;
	case 1: expect(call(__NR_fdatasync, w.fd), 0, "fdatasync"); break;
	case 2: {
		// The three valid flag bits make 0 to 7 acceptable, so 8 is the one value drawn that must
		// be refused. Advice below works alike, with 0 to 5 valid and 6 and 7 not.
		long flags = (long)r.below(9);
		long want = flags > 7 ? -EINVAL : 0;
		expect(call(__NR_sync_file_range, w.fd, off_lo(off), off_hi(off), off_lo(len), off_hi(len), flags), want,
		       "sync_file_range", flags);
		break;
	}
	case 3: expect(call(__NR_readahead, w.fd, off_lo(off), off_hi(off), (long)len), 0, "readahead"); break;
	case 4: {
		long advice = (long)r.below(8);
		long want = advice > 5 ? -EINVAL : 0;
		expect(call(__NR_fadvise64_64, w.fd, off_lo(off), off_hi(off), off_lo(len), off_hi(len), advice), want,
		       "fadvise64_64", advice);
		break;
	}
	case 5: {
		// sendfile64 from an offset into a socket: the model's bytes, the
		// fd's position untouched, the offset moved on.
		long p[2];
		if (usock(8 /* socketpair */, 1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0, (long)p))
			break;
		long long pos0 = -1, pos1 = -1, o = off;
		llseek(w.fd, 0, 1, &pos0);
		// The bytes stay in the socket until the read below, with nobody emptying it meanwhile, so
		// the count is kept small, at most 3000.
		long n = 1 + r.below(3000);
		long got = call(__NR_sendfile64, p[1], w.fd, (long)&o, n);
		const mnode &x = m.n[w.node];
		long want = off >= x.size ? 0 : (long)(x.size - off < n ? x.size - off : n);
		expect(got, want, "sendfile64's count");
		expect(o == off + (got > 0 ? got : 0), 1, "sendfile64's offset");
		llseek(w.fd, 0, 1, &pos1);
		expect(pos0 == pos1, 1, "sendfile64 moved the position");
		if (got > 0 && ufull(__NR_read, p[0], readbuf, got))
			for (long i = 0; i < got; i++)
				if (readbuf[i] != (off + i < DATA ? x.data[off + i] : 0)) {
					mismatch("sendfile64 against the model", (long)(off + i));
					break;
				}
		sclose(p[0]);
		sclose(p[1]);
		break;
	}
	case 6: {
		// Reservation: the code refuses it or does it within the size.
		long got = call(__NR_fallocate, w.fd, 1 /* keep size */, off_lo(off), off_hi(off), off_lo(len + 1),
				off_hi(len + 1));
		// The length is passed as len + 1, because a length of 0 would be an error of its own. An
		// fd that cannot write must give EBADF; any other may succeed or say that the file system
		// does not support it.
		if (!w.writable ? got != -EBADF : got != 0 && got != -EOPNOTSUPP)
			mismatch("fallocate's result", got, w.writable);
		break;
	}
	}
	done(w);
}

void step_attrs(urng &r)
{
	target t = pick_target(r);
	long dfd;
	if (!spell(r, t, pathb, &dfd))
		return;
	int what = (int)r.below(3);
	bool nofollow = r.one_in(2);
	if (what == 0)
		nofollow = false; // fchmodat takes no flags
	// The lookup is predicted before the call. chmod follows a link in the last place, so a link's
	// own mode is not changed, and check_node does not compare it.
	outcome o = resolve(t, !nofollow);
	long got;
	const char *name;
	if (what == 0) {
		name = "fchmodat";
		// As nobody the owner's bits stay set, because this can hit a directory or a file that
		// later steps must still get into without the right to override modes.
		long mode = m.nobody ? r.pick((const long[]){0744, 0700, 0755, 04755, 02755, 02745, 01777})
				     : r.pick((const long[]){0644, 0600, 0755, 04755, 02755, 02745, 01777, 0});
		got = dfd == AT_FDCWD && r.one_in(2) ? call(__NR_chmod, (long)pathb.s, mode)
						     : call(__NR_fchmodat, dfd, (long)pathb.s, mode);
		if (!got && !o.err)
			m.n[o.node].mode = (u32)(mode & 07777);
	} else if (what == 1) {
		name = "fchownat";
		long uid = r.pick((const long[]){0, 500, NOBODY, -1}), gid = r.pick((const long[]){0, 500, 123, -1});
		got = call(__NR_fchownat, dfd, (long)pathb.s, uid, gid, nofollow ? AT_SYMLINK_NOFOLLOW : 0);
		// Without the capability, only to one's own ids.
		if (!o.err && m.nobody && ((uid != -1 && uid != NOBODY) || (gid != -1 && gid != NOBODY)))
			o.err = -EPERM;
		// An id of -1 leaves that id alone. A successful chown clears the set-id bits of a file
		// for root too, even when both ids were -1; directories keep theirs.
		if (!got && !o.err) {
			mnode &x = m.n[o.node];
			if (uid != -1)
				x.uid = (u32)uid;
			if (gid != -1)
				x.gid = (u32)gid;
			kill_suid(o.node);
		}
	} else {
		name = "utimensat";
		struct {
			long sec, nsec;
		} ts[2];
		constexpr long nsecs[] = {0, 5, 999999999, UTIME_NOW, UTIME_OMIT, UTIME_OMIT, 1000000000, -1};
		for (auto &x : ts) {
			x.sec = 1000000 + (long)r.below(1000000);
			x.nsec = r.pick(nsecs);
		}
		bool null_times = r.one_in(4);
		// With both times omitted the kernel returns success without looking up the path, so even
		// a missing name gives 0. The error is therefore cleared below, and the node set to -1 so
		// that the model is not changed.
		bool omit = ts[0].nsec == UTIME_OMIT && ts[1].nsec == UTIME_OMIT && !null_times;
		bool bad = false;
		for (auto &x : ts)
			bad |= x.nsec == 1000000000 || x.nsec == -1;
		got = call(__NR_utimensat, dfd, (long)pathb.s, null_times ? 0 : (long)ts,
			   nofollow ? AT_SYMLINK_NOFOLLOW : 0);
		if (omit)
			o.err = 0, o.node = -1;
		else if (bad && !null_times)
			o.err = -EINVAL;
		if (!got && !o.err && o.node >= 0) {
			mnode &x = m.n[o.node];
			// A small code: -1 means now, -2 means leave it, anything else is the exact second.
			// The seconds drawn start at 1000000, so they cannot clash with the codes.
			long mt = null_times || ts[1].nsec == UTIME_NOW ? -1 : ts[1].nsec == UTIME_OMIT ? -2 : ts[1].sec;
			if (mt == -1)
				touch(o.node, step_time);
			else if (mt >= 0) {
				x.mt = mt;
				x.mt_exact = true;
			}
			// The model keeps no access time, so it is compared at once, before a later read can
			// move it. The directory fd must still be open for this.
			if (!null_times && ts[0].nsec >= 0 && ts[0].nsec <= 999999999) {
				stat64_rec st;
				if (sc(__NR_fstatat64, dfd, (long)pathb.s, (long)&st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) ||
				    st.times[0] != (unsigned long)ts[0].sec || st.times[1] != (unsigned long)ts[0].nsec)
					mismatch("utimensat's access time", (long)st.times[0], ts[0].sec);
			}
		}
	}
	if (dfd != AT_FDCWD)
		sclose(dfd);
	expect(got, o.err, name, what);
}

void step_dirs(urng &r)
{
	switch (r.below(4)) {
	case 0: {
		// Into a live directory, or one held by an fd (which may be gone).
		int d = live_dir(r);
		// The directory of the first held fd may have been removed, and fchdir into it must still
		// work. That is how the working directory comes to be one without a name.
		if (m.nheld && r.one_in(2) && m.n[m.held[0].node].k == DIR) {
			d = m.held[0].node;
			expect(call(__NR_fchdir, m.held[0].fd), 0, "fchdir");
		} else {
			pbuf p;
			dir_path(d, p, false);
			expect(call(__NR_chdir, (long)p.s), 0, "chdir");
		}
		// The old directory is let go before the new one is counted. If both are the same removed
		// directory, the held fd still has its count, so the node is not freed in between.
		if (m.cwd >= 0) {
			m.n[m.cwd].held--;
			maybe_free(m.cwd);
		}
		m.cwd = d;
		m.n[d].held++;
		break;
	}
	case 1: {
		// getcwd names the directory, or refuses once it is removed.
		char buf[512];
		long got = call(__NR_getcwd, (long)buf, sizeof(buf));
		if (m.cwd < 0)
			break;
		// getcwd's length includes the terminator: for the root "/pf_tmp/pf" of 10 characters it
		// returns 11.
		if (m.n[m.cwd].dead) {
			expect(got, -ENOENT, "getcwd of a removed directory");
			break;
		}
		pbuf p;
		dir_path(m.cwd, p, false);
		if (got != p.n + 1 || umemcmp(buf, p.s, (unsigned long)p.n + 1))
			mismatch("getcwd's name", got, p.n + 1);
		break;
	}
	case 2: {
		// A held directory fd: new entries in a removed one are refused.
		int d = live_dir(r);
		pbuf p;
		dir_path(d, p, false);
		// The directory is live when it is opened. Kept by hold, it may be removed by a later
		// step, and pick_target can then choose it as a base.
		long fd = call(__NR_open, (long)p.s, O_RDONLY | O_DIRECTORY);
		if (fd < 0)
			mismatch("opening a directory", fd);
		else
			hold(fd, d, O_RDONLY);
		break;
	}
	case 3:
		if (m.nheld)
			release((int)r.below(m.nheld));
		break;
	}
}

// A listing read in pieces while names come and go: every name there
// throughout shows once, a name removed before the cursor reached it
// does not show, and nothing shows twice.
u8 piecebuf[64];
// A record has its length at byte 16 and its name at 19. A one-letter name takes 24 bytes after
// rounding, so two fit in the 64 of piecebuf and the listing has to resume often. An error and the
// end both return 0; only err tells them apart.
int list_piece(long fd, bool seen[NAMES], long *err)
{
	long n = call(__NR_getdents64, fd, (long)piecebuf, sizeof(piecebuf));
	if (n < 0) {
		*err = n;
		return 0;
	}
	for (long at = 0; at < n;) {
		u16 reclen;
		umemcpy(&reclen, piecebuf + at + 16, 2);
		const char *nm = (const char *)piecebuf + at + 19;
		at += reclen;
		for (int c = 0; c < NAMES; c++)
			if (!umemcmp(nm, names[c], 2)) {
				if (seen[c])
					mismatch("a piecewise listing shows a name twice", c);
				seen[c] = true;
			}
	}
	return (int)n;
}
void step_listing(urng &r)
{
	int d = live_dir(r);
	pbuf p;
	dir_path(d, p, false);
	long fd = call(__NR_open, (long)p.s, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		mismatch("opening a directory to list", fd);
		return;
	}
	// kept marks names there from the start and not removed since, which must show. gone marks
	// names removed before the listing reached them, which must not. A name in neither group may
	// show or not.
	bool seen[NAMES] = {}, kept[NAMES], gone[NAMES] = {};
	for (int c = 0; c < NAMES; c++)
		kept[c] = m.n[d].child[c] >= 0;
	long err = 0;
	for (int k = (int)r.below(4); k > 0; k--)
		list_piece(fd, seen, &err);
	// Now some files go and some come, under the open listing.
	for (int k = 1 + (int)r.below(4); k > 0; k--) {
		int c = (int)r.below(NAMES), i = m.n[d].child[c];
		pbuf q;
		q.add(p.s).add("/").add(names[c]);
		// Only entries that are not directories are removed, so no check for an empty directory is
		// needed. The model is changed along with the kernel, as check_tree runs after this step.
		if (i >= 0 && m.n[i].k != DIR) {
			expect(call(__NR_unlink, (long)q.s), 0, "unlink under a listing");
			unlink_entry(d, c, step_time);
			kept[c] = false;
			gone[c] = !seen[c];
		} else if (i < 0 && free_nodes()) {
			long f = call(__NR_open, (long)q.s, O_CREAT | O_EXCL | O_RDWR, 0644);
			expect(f < 0 ? f : 0, 0, "create under a listing");
			if (f < 0)
				continue;
			int n = alloc_node(REG, 0644);
			link_in(d, c, n, step_time);
			if (m.n[d].mode & 02000)
				m.n[n].gid = m.n[d].gid;
			stat64_rec st;
			sc(__NR_fstat64, f, (long)&st);
			m.n[n].ino = st.st_ino;
			sclose(f);
			// A name that has come back may or may not be met by the open listing, so it is no
			// longer counted as gone.
			gone[c] = false;
		}
	}
	while (list_piece(fd, seen, &err) > 0)
		;
	expect(err, 0, "a piecewise listing's error");
	for (int c = 0; c < NAMES; c++) {
		if (kept[c] && !seen[c])
			mismatch("a piecewise listing misses a name kept throughout", c);
		if (gone[c] && seen[c] && m.n[d].child[c] < 0)
			mismatch("a piecewise listing shows a removed name", c);
	}
	sclose(fd);
}

// ---- comparing the kernel with the model ----

u8 dentbuf[4096];
bool small_listing; // this step lists directories with a small buffer
// The names getdents64 lists, each once, with their inode numbers.
void check_listing(long fd, int d)
{
	bool seen[NAMES] = {};
	int dots = 0;
	// With a buffer of 64 bytes the kernel must stop and resume within one directory, which tests
	// the saved position as well as the records.
	for (long n; (n = call(__NR_getdents64, fd, (long)dentbuf, small_listing ? 64 : sizeof(dentbuf))) != 0;) {
		if (n < 0) {
			mismatch("getdents64 failed", n, d);
			return;
		}
		for (long at = 0; at < n;) {
			u64 ino;
			u16 reclen;
			umemcpy(&ino, dentbuf + at, 8);
			umemcpy(&reclen, dentbuf + at + 16, 2);
			const char *nm = (const char *)dentbuf + at + 19;
			// A record shorter than 20 bytes cannot hold even an empty name, and a length of 0
			// would keep this loop at the same place for ever.
			if (reclen < 20 || at + reclen > n) {
				mismatch("getdents64 record length", reclen);
				return;
			}
			at += reclen;
			if (!umemcmp(nm, ".", 2) || !umemcmp(nm, "..", 3)) {
				dots++;
				continue;
			}
			int k = -1;
			for (int c = 0; c < NAMES; c++)
				if (!umemcmp(nm, names[c], 2))
					k = c;
			if (k < 0 || seen[k] || m.n[d].child[k] < 0) {
				mismatch("getdents64 lists a name the model has not", k, d);
				continue;
			}
			seen[k] = true;
			const mnode &x = m.n[m.n[d].child[k]];
			if (ino != x.ino)
				mismatch("getdents64's inode number", k, (long)ino);
			// The kernel's directory entry types for file, directory, link, fifo and character
			// device, in the order of the kind enum. The type byte sits at 18, in front of the
			// name.
			constexpr u8 types[] = {0, 8, 4, 10, 1, 2}; // by kind
			if (dentbuf[at - reclen + 18] != types[x.k])
				mismatch("getdents64's type", dentbuf[at - reclen + 18], x.k);
		}
	}
	expect(dots, 2, "getdents64's dot entries", d);
	for (int c = 0; c < NAMES; c++)
		if (m.n[d].child[c] >= 0 && !seen[c])
			mismatch("getdents64 misses a name", c, d);
}

// Blocks: no more than the pages under the size, at least the pages the
// model holds data in.
void check_blocks(const stat64_rec &st, int i)
{
	const mnode &x = m.n[i];
	if (!m.fs->counts_blocks)
		return;
	// A page is 8 blocks of 512 bytes. A file of 5000 bytes with data in its first page only has
	// two pages under its size and one with data, so 8 to 16 blocks are right.
	long long pages = (x.size + 4095) / 4096;
	long long data_pages = 0;
	// A page counts as soon as one byte in it is not zero. fill writes no zeros, so a page that
	// was written to and not cut away since is counted.
	for (long p = 0; p * 4096 < DATA && p * 4096 < x.size; p++)
		for (long b = p * 4096; b < (p + 1) * 4096 && b < DATA; b++)
			if (x.data[b]) {
				data_pages++;
				break;
			}
	if ((long long)st.st_blocks > pages * 8 || (long long)st.st_blocks < data_pages * 8)
		mismatch("a file's blocks", (long)st.st_blocks, (long)pages, (long)data_pages);
}

void check_node(const char *path, int i, bool contents)
{
	stat64_rec st;
	long e = call(__NR_lstat64, (long)path, (long)&st);
	if (e) {
		mismatch("lstat64 of a model name", e, i);
		return;
	}
	const mnode &x = m.n[i];
	constexpr long fmt[] = {0, S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO, S_IFCHR};
	if ((long)(st.st_mode & S_IFMT) != fmt[x.k])
		mismatch("a name's type", (long)st.st_mode, x.k, i);
	if (x.k != LNK && (st.st_mode & 07777) != x.mode)
		mismatch("a name's mode", (long)st.st_mode, (long)x.mode, i);
	if (st.st_ino != x.ino)
		mismatch("a name's inode number", i, (long)st.st_ino);
	if (st.st_uid != x.uid || st.st_gid != x.gid)
		mismatch("a name's owner", (long)st.st_uid, (long)st.st_gid, i);
	// A directory has its own entry, its "." and one ".." for each subdirectory: with two
	// subdirectories the count is 4.
	long links = x.k == DIR ? 2 + subdirs(i) : x.links;
	if ((long)st.st_nlink != links)
		mismatch("a name's link count", (long)st.st_nlink, links, i);
	if (x.k == REG || x.k == LNK) {
		if (st.st_size != x.size)
			mismatch("a name's size", (long)st.st_size, (long)x.size, i);
	} else if (x.k == DIR && m.fs->bogo_dir_size) {
		long entries = 0;
		for (int c : x.child)
			entries += c >= 0;
		// tmpfs shows 20 bytes for each entry, with "." and ".." among them: three names give 100.
		if (st.st_size != 20 * (2 + entries))
			mismatch("a directory's size", (long)st.st_size, entries, i);
	}
	if (x.k == REG)
		check_blocks(st, i);
	// Inode times come from the tick's clock, which may lag the
	// second time() read before the step.
	if (x.mt_exact ? (long)st.times[2] != x.mt : (long)st.times[2] < x.mt - 1)
		mismatch("a name's modification time", (long)st.times[2], x.mt, x.mt_exact);
	// Each change of the modification time also sets the change time, so the latter cannot be
	// older, unless the modification time was given by hand.
	if ((long)st.times[4] < (long)st.times[2] && !x.mt_exact)
		mismatch("a change time before the modification", (long)st.times[4], (long)st.times[2]);
	if (x.k == LNK) {
		char buf[400];
		long n = call(__NR_readlink, (long)path, (long)buf, sizeof(buf));
		// Rebuilds the body from the node into the shared bodyb, which replaces whatever
		// step_symlink left there. readlink adds no terminator, so the lengths are compared and
		// then exactly that many bytes.
		link_body(x.tk, x.tn);
		if (n != bodyb.n || umemcmp(buf, bodyb.s, (unsigned long)n))
			mismatch("readlink against the model", n, bodyb.n, i);
	}
	if (x.k == REG && contents) {
		long fd = call(__NR_open, (long)path, O_RDONLY | O_LARGEFILE);
		if (fd < 0) {
			mismatch("opening a model file", fd, i);
			return;
		}
		check_contents(fd, i, 0, DATA + 100, "contents against the model");
		// Reading takes no blocks.
		sc(__NR_fstat64, fd, (long)&st);
		check_blocks(st, i);
		sclose(fd);
	}
}

void check_tree(bool contents)
{
	for (int d = 0; d < NODES; d++) {
		if (m.n[d].k != DIR || m.n[d].dead)
			continue;
		pbuf p;
		// A live directory without a path means that the model contradicts itself, through a wrong
		// parent or child, and says nothing about the kernel.
		if (!dir_path(d, p, false)) {
			mismatch("a directory unreachable in the model", d);
			continue;
		}
		long fd = call(__NR_open, (long)p.s, O_RDONLY | O_DIRECTORY);
		if (fd < 0) {
			mismatch("opening a model directory", fd, d);
			continue;
		}
		check_listing(fd, d);
		sclose(fd);
		check_node(p.s, d, false);
		// Subdirectories are left out here because the outer loop visits each live directory in
		// its own turn.
		for (int c = 0; c < NAMES; c++) {
			int i = m.n[d].child[c];
			if (i >= 0 && m.n[i].k != DIR) {
				pbuf q;
				dir_path(d, q, false);
				q.add("/").add(names[c]);
				check_node(q.s, i, contents);
			}
		}
	}
	// Held fds still reach their inodes, removed or not.
	for (int h = 0; h < m.nheld; h++) {
		// These files may have no name left, so the walk above does not meet them. A removed file
		// must show 0 links and still give its data.
		const held_fd &x = m.held[h];
		check_fd_node(x.fd, x.node, "a held fd reaches another inode");
		stat64_rec st;
		sc(__NR_fstat64, x.fd, (long)&st);
		if (m.n[x.node].k == REG) {
			check_blocks(st, x.node);
			if ((long)st.st_nlink != m.n[x.node].links)
				mismatch("a held file's link count", (long)st.st_nlink, m.n[x.node].links);
			if (contents && (x.flags & 3) != O_WRONLY)
				check_contents(x.fd, x.node, 0, DATA + 100, "a held file against the model");
		} else if (m.n[x.node].dead && st.st_nlink != 0)
			mismatch("a removed directory's link count", (long)st.st_nlink);
	}
}

// Removes the tree at path, depth first; false when anything stays.
bool remove_tree(const char *path)
{
	// Callers in the recursion pass directories only. If the path cannot be opened as a directory,
	// it is removed as a file, and the result says whether that worked.
	long fd = sopen(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return sc(__NR_unlink, (long)path) == 0;
	// Each level has its own buffer, because a deeper call would overwrite the records the outer
	// loop is still reading. Below 16 levels the tree is not entered and the answer is false.
	static u8 buf[16][2048];
	static int depth;
	bool ok = depth < 16;
	if (ok) {
		u8 *b = buf[depth++];
		for (long n; ok && (n = sc(__NR_getdents64, fd, (long)b, 2048)) > 0;)
			for (long at = 0; at < n;) {
				u16 reclen;
				umemcpy(&reclen, b + at + 16, 2);
				const char *nm = (const char *)b + at + 19;
				at += reclen;
				if (!umemcmp(nm, ".", 2) || !umemcmp(nm, "..", 3))
					continue;
				pbuf p;
				p.add(path).add("/").add(nm);
				stat64_rec st;
				// lstat shows the link itself, so a link to a directory is unlinked and not
				// entered. A link to the model's root would otherwise lead the removal round in a
				// circle.
				if (slstat(p.s, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR)
					ok &= remove_tree(p.s);
				else
					ok &= sc(__NR_unlink, (long)p.s) == 0;
			}
		depth--;
	}
	sclose(fd);
	return sc(__NR_rmdir, (long)path) == 0 && ok;
}

void fuzz_tree(const fs_kind &f, u32 seed, int steps)
{
	// All choices of the run come from this generator, so a seed repeats the same draws. A new
	// draw in any step shifts every choice after it.
	urng r = {seed};
	umemset(&m, 0, sizeof(m));
	m.fs = &f;
	// Whoever calls decides the kind of run: a child that has become nobody gets the predictions
	// for a process without capabilities.
	m.nobody = sc(__NR_getuid) != 0;
	m.cwd = -1;
	for (int i = 0; i < NODES; i++)
		m.n[i].k = FREE;
	int root = 0;
	m.n[root].k = DIR;
	m.n[root].parent = -1;
	m.n[root].mode = 0755;
	m.n[root].uid = m.n[root].gid = m.nobody ? NOBODY : 0;
	for (int &c : m.n[root].child)
		c = -1;
	long e = sc(__NR_mkdir, (long)f.root, 0755);
	if (e)
		mismatch("making the model's root", e);
	learn_ino(f.root, root);
	// The root is set up by hand, as no directory of the model links it. Its one link keeps
	// maybe_free from ever releasing it.
	m.n[root].links = 1;
	m.n[root].mt = now();
	sc(__NR_chdir, (long)f.root);
	m.cwd = root;
	m.n[root].held++;
	for (int s = 0; s < steps; s++) {
		shared->steps++;
		// Every few steps the clock leaps two seconds (where it may be
		// set), so a time the model says a step sets but the kernel
		// left behind shows, however fast the run.
		step_time = s % 4 || m.nobody ? now() : clock_ahead(2);
		small_listing = r.one_in(8);
		// The 22 values weight the steps: opening has three of them, while mkdir, rename and write
		// have two each. The value is also what mismatch prints as the step.
		last_step = (int)r.below(22);
		switch (last_step) {
		case 0:
		case 1:
		case 2: step_open(r); break;
		case 3:
		case 4: step_mkdir(r); break;
		case 5: step_mknod(r); break;
		case 6: step_symlink(r); break;
		case 7: step_link(r); break;
		case 8: step_unlink(r, false); break;
		case 9: step_unlink(r, true); break;
		case 10:
		case 11: step_rename(r); break;
		case 12:
		case 13: step_write(r); break;
		case 14: step_truncate(r); break;
		case 15: step_read(r); break;
		case 16: step_seek(r); break;
		case 17: step_hints(r); break;
		case 18: step_attrs(r); break;
		case 19: step_dirs(r); break;
		case 20: step_listing(r); break;
		case 21: step_far(r); break;
		}
		// Names, attributes and listings are compared after each step, so a difference is blamed
		// on the step that made it. The contents of the files are read on every sixteenth.
		check_tree(s % 16 == 0);
		// The count is shared by all runs and not reset, so once it has passed 40 each later run
		// stops after its first step.
		if (shared->mismatches > 40)
			break;
	}
	check_tree(true);
	// Everything goes: the held fds, the working directory, the tree.
	while (m.nheld)
		release(m.nheld - 1);
	// The process leaves the tree before it is removed; otherwise the working directory would keep
	// the root's inode in use.
	sc(__NR_chdir, (long)"/");
	if (m.cwd >= 0)
		m.n[m.cwd].held--;
	if (!remove_tree(f.root))
		mismatch("removing the fuzzed tree");
}

// ---- the edges: a table of calls on a small fixture ----

// The fixture under dir: a directory with a subdirectory, an empty one, a
// file, links (to the file, dangling, in a loop, to itself) and a mount.
pbuf ea, eb;
// The result points into p and lasts until the next call with the same buffer. That is why there
// are two: a call with two paths must use ea for one and eb for the other. An empty rel gives the
// fixture's own directory.
const char *at(const fs_kind &f, const char *rel, pbuf &p)
{
	p.clear();
	p.add(f.mnt).add("/edge");
	if (*rel)
		p.add("/").add(rel);
	return p.s;
}
// E_LINK is a plain link, and E_LINKF is linkat told to follow the source.
enum ecall : u8 { E_OPEN, E_MKDIR, E_RMDIR, E_UNLINK, E_RENAME, E_LINK, E_LINKF, E_SYMLINK, E_STAT, E_TRUNC, E_MKNOD };
struct edge {
	// flags means what the call needs: open flags, the mode for mknod, or the length for truncate.
	// b is null for calls with one path. want is 0 or a negated error.
	ecall c;
	const char *a, *b;
	long flags, want;
};
// The rows run in order on one fixture. The first mknod of fifo makes it, and the later rows with
// fifo count on it. No other row changes a name, so a new row that succeeds in doing so may upset
// those after it.
constexpr edge edges[] = {
	{E_RMDIR, "dir/.", nullptr, 0, -EINVAL},
	{E_RMDIR, "dir/..", nullptr, 0, -ENOTEMPTY},
	{E_RMDIR, "dir", nullptr, 0, -ENOTEMPTY},
	{E_RMDIR, "mp", nullptr, 0, -EBUSY},
	{E_RMDIR, "f", nullptr, 0, -ENOTDIR},
	{E_RMDIR, "ln", nullptr, 0, -ENOTDIR},
	{E_RMDIR, "f/", nullptr, 0, -ENOTDIR},
	{E_UNLINK, "mp", nullptr, 0, -EISDIR},
	{E_UNLINK, "dir/.", nullptr, 0, -EISDIR},
	{E_UNLINK, "f/", nullptr, 0, -ENOTDIR},
	{E_UNLINK, "nothing/", nullptr, 0, -ENOENT},
	{E_UNLINK, "f/x", nullptr, 0, -ENOTDIR},
	{E_RENAME, "dir", "dir/sub/x", 0, -EINVAL},
	{E_RENAME, "dir", "dir/x", 0, -EINVAL},
	{E_RENAME, "dir/sub", "dir", 0, -ENOTEMPTY},
	{E_RENAME, "dir", "dir", 0, 0},
	{E_RENAME, "f", "f", 0, 0},
	{E_RENAME, "f", "hard", 0, 0}, // one inode's two names: nothing happens
	{E_RENAME, "dir/.", "x", 0, -EBUSY},
	{E_RENAME, "f", "dir/..", 0, -EBUSY},
	{E_RENAME, "f", "mp/f", 0, -EXDEV},
	{E_RENAME, "mp", "mp2", 0, -EBUSY},
	{E_RENAME, "f/", "g", 0, -ENOTDIR},
	{E_RENAME, "f", "g/", 0, -ENOTDIR},
	{E_RENAME, "empty", "dir", 0, -ENOTEMPTY},
	{E_RENAME, "f", "empty", 0, -EISDIR},
	{E_RENAME, "empty", "f", 0, -ENOTDIR},
	{E_RENAME, "nothing", "g", 0, -ENOENT},
	{E_RENAME, "f", "nothing/g", 0, -ENOENT},
	{E_LINK, "dir", "dl", 0, -EPERM},
	{E_LINK, "f", "mp/f", 0, -EXDEV},
	{E_LINK, "f", "hard", 0, -EEXIST},
	{E_LINK, "f", "g/", 0, -ENOENT},
	{E_LINK, "f", "hard/", 0, -EEXIST}, // a trailing slash on a name that exists
	{E_LINK, "f", "dir/", 0, -EEXIST},
	{E_LINK, "nothing", "g", 0, -ENOENT},
	{E_LINKF, "loop1", "g", 0, -ELOOP},
	{E_OPEN, "loop1", nullptr, O_RDONLY, -ELOOP},
	{E_OPEN, "self", nullptr, O_RDONLY | O_CREAT, -ELOOP},
	{E_OPEN, "loop1/x", nullptr, O_RDONLY, -ELOOP},
	{E_OPEN, "ln", nullptr, O_RDONLY | O_NOFOLLOW, -ELOOP},
	{E_OPEN, "ln", nullptr, O_RDONLY | O_NOFOLLOW | O_CREAT, -ELOOP},
	{E_OPEN, "dangling", nullptr, O_RDONLY | O_CREAT | O_EXCL, -EEXIST},
	{E_OPEN, "f", nullptr, O_RDONLY | O_DIRECTORY, -ENOTDIR},
	{E_OPEN, "f", nullptr, O_RDONLY | O_CREAT | O_EXCL, -EEXIST},
	{E_OPEN, "f/", nullptr, O_RDONLY, -ENOTDIR},
	{E_OPEN, "g/", nullptr, O_RDONLY | O_CREAT, -EISDIR},
	{E_OPEN, "dir", nullptr, O_WRONLY, -EISDIR},
	{E_OPEN, "dir", nullptr, O_RDONLY | O_TRUNC, -EISDIR},
	{E_OPEN, "dir", nullptr, O_RDONLY | O_CREAT, -EISDIR},
	{E_OPEN, "dir/.", nullptr, O_RDONLY | O_CREAT, -EISDIR},
	{E_OPEN, "empty", nullptr, O_RDONLY | O_DIRECTORY | 0x40000000, 0},
	{E_OPEN, "nothing", nullptr, O_RDONLY, -ENOENT},
	{E_OPEN, "", nullptr, O_RDONLY, 0},
	{E_MKDIR, "dir", nullptr, 0, -EEXIST},
	{E_MKDIR, "ln", nullptr, 0, -EEXIST},
	{E_MKDIR, "dangling", nullptr, 0, -EEXIST},
	{E_MKDIR, "dir/.", nullptr, 0, -EEXIST},
	{E_MKDIR, "f/x", nullptr, 0, -ENOTDIR},
	{E_SYMLINK, "f", "f", 0, -EEXIST},
	{E_SYMLINK, "f", "nothing/x", 0, -ENOENT},
	{E_SYMLINK, "f", "g/", 0, -ENOENT},
	{E_SYMLINK, "f", "f/", 0, -EEXIST},
	{E_SYMLINK, "f", "ln/", 0, -EEXIST},
	{E_STAT, "loop1", nullptr, 0, -ELOOP},
	{E_STAT, "self/", nullptr, 0, -ELOOP},
	{E_STAT, "dangling", nullptr, 0, -ENOENT},
	{E_STAT, "ln/", nullptr, 0, -ENOTDIR},
	{E_STAT, "f/.", nullptr, 0, -ENOTDIR},
	{E_STAT, "dir/sub/../../f", nullptr, 0, 0},
	{E_TRUNC, "dir", nullptr, 0, -EISDIR},
	{E_TRUNC, "f", nullptr, -1, -EINVAL},
	{E_TRUNC, "nothing", nullptr, 0, -ENOENT},
	{E_MKNOD, "fifo", nullptr, S_IFIFO | 0644, 0},
	{E_MKNOD, "fifo", nullptr, S_IFIFO | 0644, -EEXIST},
	{E_MKNOD, "g", nullptr, S_IFDIR | 0755, -EPERM},
	{E_MKNOD, "g", nullptr, 0070000 | 0644, -EINVAL},
	{E_MKNOD, "g/", nullptr, S_IFIFO | 0644, -ENOENT},
	{E_MKNOD, "fifo/", nullptr, S_IFIFO | 0644, -EEXIST},
	{E_MKNOD, "dir/", nullptr, S_IFREG | 0644, -EEXIST},
	{E_TRUNC, "fifo", nullptr, 0, -EINVAL},
};

void make_fixture(const fs_kind &f)
{
	// Later code depends on details here: "f" holds exactly 8 bytes, it has the second name "hard"
	// and so two links, and "mp" is another file system with a file of its own, which the EXDEV
	// and EBUSY rows need.
	CHECK_EQ(sc(__NR_mkdir, (long)at(f, "", ea), 0755), 0);
	// Parents stand before their children, as each mkdir needs the directory above it.
	constexpr const char *dirs[] = {"dir", "dir/sub", "dir/sub/deeper", "empty", "mp"};
	for (const char *d : dirs)
		CHECK_EQ(sc(__NR_mkdir, (long)at(f, d, ea), 0755), 0);
	long fd = sopen(at(f, "f", ea), O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_write, fd, (long)"contents", 8), 8);
	sclose(fd);
	CHECK_EQ(sc(__NR_link, (long)at(f, "f", ea), (long)at(f, "hard", eb)), 0);
	struct {
		const char *body, *name;
	} links[] = {{"f", "ln"}, {"loop2", "loop1"}, {"loop1", "loop2"}, {"self", "self"}, {"nowhere", "dangling"}};
	for (auto &l : links)
		CHECK_EQ(sc(__NR_symlink, (long)l.body, (long)at(f, l.name, ea)), 0);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)at(f, "mp", ea), (long)"tmpfs", 0, 0), 0);
	fd = sopen(at(f, "mp/f", ea), O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	sclose(fd);
}

long run_edge(const fs_kind &f, const edge &e)
{
	// Two buffers, since rename and link need both paths at once. An empty first name is passed on
	// as an empty string, not as the fixture's directory.
	const char *a = at(f, e.a, ea), *b = e.b ? at(f, e.b, eb) : nullptr;
	if (!*e.a)
		a = "";
	stat64_rec st;
	switch (e.c) {
	case E_OPEN: {
		long fd = call(__NR_open, (long)a, e.flags | O_NONBLOCK, 0644);
		if (fd >= 0)
			sclose(fd);
		// The empty name is no name at all.
		return fd >= 0 ? 0 : (!*e.a && fd == -ENOENT ? 0 : fd);
	}
	case E_MKDIR: return call(__NR_mkdir, (long)a, 0755);
	case E_RMDIR: return call(__NR_rmdir, (long)a);
	case E_UNLINK: return call(__NR_unlink, (long)a);
	case E_RENAME: return call(__NR_rename, (long)a, (long)b);
	case E_LINK: return call(__NR_link, (long)a, (long)b);
	case E_LINKF: return call(__NR_linkat, AT_FDCWD, (long)a, AT_FDCWD, (long)b, AT_SYMLINK_FOLLOW);
	case E_SYMLINK: return call(__NR_symlink, (long)a, (long)b);
	case E_STAT: return call(__NR_stat64, (long)a, (long)&st);
	case E_TRUNC: return call(__NR_truncate64, (long)a, off_lo(e.flags), off_hi(e.flags));
	case E_MKNOD: return call(__NR_mknod, (long)a, e.flags, 0);
	}
	// 1 is neither success nor a negated error, so a kind without a case fails its row whatever
	// the row wants.
	return 1;
}

// The data calls on each kind of fd, at their limits.
void check_data_edges(const fs_kind &f)
{
	group("the data calls at their limits");
	// One fd for each way in: F reads and writes large files, R only reads, W only writes, and D
	// is a directory. The rows use them to draw each call's error for a wrong kind of fd.
	long F = sopen(at(f, "f", ea), O_RDWR | O_LARGEFILE), R = sopen(at(f, "f", ea), O_RDONLY),
	     W = sopen(at(f, "f", ea), O_WRONLY), D = sopen(at(f, "dir", ea), O_RDONLY | O_DIRECTORY);
	long q[2], sv[2];
	CHECK(F >= 0 && R >= 0 && W >= 0 && D >= 0);
	CHECK_EQ(sc(__NR_pipe, (long)q), 0);
	CHECK_EQ(usock(8 /* socketpair */, 1, 1, 0, (long)sv), 0);
	long long maxb = f.max_bytes, big = 0x100000000LL;
	char b[16];
	long long res;
	// The calls are made while the table is filled, from top to bottom, and some rows need the one
	// before: lseek goes to 0x7fffffff, one step further would not fit a 32-bit result, and the
	// next row sees that the position did not move. The file has 8 bytes, hence big + 8.
	struct row {
		const char *what;
		long got, want;
	} rows[] = {
		{"pread64 before 0", pread64(F, b, 1, -1), -EINVAL},
		{"pread64 of a pipe", pread64(q[0], b, 1, 0), -ESPIPE},
		{"pread64 of a directory", pread64(D, b, 1, 0), -EISDIR},
		{"pwrite64 of a read-only fd", pwrite64(R, b, 1, 0), -EBADF},
		{"read of a directory", sc(__NR_read, D, (long)b, 1), -EISDIR},
		{"_llseek of a pipe", llseek(q[0], 0, 0, &res), -ESPIPE},
		{"_llseek with whence 3", llseek(F, 0, 3, &res), -EINVAL},
		{"_llseek before 0", llseek(F, -1, 0, &res), -EINVAL},
		{"_llseek past the limit", llseek(F, maxb + 1, 0, &res), -EINVAL},
		{"_llseek to the limit", llseek(F, maxb, 0, &res), 0},
		{"lseek to 2^31 - 1", sc(__NR_lseek, F, 0x7fffffff, 0), 0x7fffffff},
		{"lseek past 2^31 - 1", sc(__NR_lseek, F, 1, 1), -EOVERFLOW},
		{"the position kept", llseek(F, 0, 1, &res) || res != 0x7fffffff, 0},
		{"_llseek past 2^32 from the end", llseek(F, big, 2, &res) || res != big + 8, 0},
		{"ftruncate64 of a read-only fd", sc(__NR_ftruncate64, R, 0, 0), -EINVAL},
		{"ftruncate64 of a directory", sc(__NR_ftruncate64, D, 0, 0), -EINVAL},
		{"ftruncate64 of a pipe", sc(__NR_ftruncate64, q[1], 0, 0), -EINVAL},
		{"ftruncate64 before 0", sc(__NR_ftruncate64, F, -1, -1), -EINVAL},
		{"ftruncate64 past the limit", sc(__NR_ftruncate64, F, off_lo(maxb + 1), off_hi(maxb + 1)), -EFBIG},
		{"fallocate of nothing", sc(__NR_fallocate, F, 1, 0, 0, 0, 0), -EINVAL},
		{"fallocate before 0", sc(__NR_fallocate, F, 1, -1, -1, 1, 0), -EINVAL},
		{"fallocate with another mode", sc(__NR_fallocate, F, 2, 0, 0, 1, 0), -EOPNOTSUPP},
		{"fallocate of a read-only fd", sc(__NR_fallocate, R, 1, 0, 0, 1, 0), -EBADF},
		{"fallocate of a pipe", sc(__NR_fallocate, q[1], 1, 0, 0, 1, 0), -ESPIPE},
		{"fallocate past the limit", sc(__NR_fallocate, F, 1, off_lo(maxb), off_hi(maxb), 1, 0), -EFBIG},
		{"fallocate wrapping", sc(__NR_fallocate, F, 1, -1, 0x7fffffff, -1, 0x7fffffff), -EFBIG},
		{"sync_file_range with flag 8", sc(__NR_sync_file_range, F, 0, 0, 0, 0, 8), -EINVAL},
		{"sync_file_range before 0", sc(__NR_sync_file_range, F, -1, -1, 0, 0, 0), -EINVAL},
		{"sync_file_range of less than nothing", sc(__NR_sync_file_range, F, 0, 0, -1, -1, 0), -EINVAL},
		{"sync_file_range of a pipe", sc(__NR_sync_file_range, q[0], 0, 0, 0, 0, 0), -ESPIPE},
		{"sync_file_range to the end", sc(__NR_sync_file_range, F, 0, 0, 0, 0, 7), 0},
		{"fadvise64_64 of a pipe", sc(__NR_fadvise64_64, q[0], 0, 0, 0, 0, 0), -ESPIPE},
		{"fadvise64_64 of less than nothing", sc(__NR_fadvise64_64, F, 0, 0, -1, -1, 0), -EINVAL},
		{"fadvise64_64 with advice 6", sc(__NR_fadvise64_64, F, 0, 0, 0, 0, 6), -EINVAL},
		{"fadvise64_64 to keep everything", sc(__NR_fadvise64_64, F, 0, 0, 0, 0, 3), 0},
		{"fadvise64 to drop", sc(__NR_fadvise64, F, 0, 0, 100, 4), 0},
		{"readahead of a pipe", sc(__NR_readahead, q[0], 0, 0, 10), -EINVAL},
		{"readahead of a write-only fd", sc(__NR_readahead, W, 0, 0, 10), -EBADF},
		{"readahead of nothing", sc(__NR_readahead, R, 0, 0, 0), 0},
		{"readahead far out", sc(__NR_readahead, R, 0, 8, 4096), 0},
		{"sendfile64 before 0", [&] {
			 long long o = -1;
			 return sc(__NR_sendfile64, sv[0], R, (long)&o, 1);
		 }(), -EINVAL},
		{"sendfile64 from a pipe", sc(__NR_sendfile64, sv[0], q[0], 0, 1), -EINVAL},
		{"sendfile64 into a file", sc(__NR_sendfile64, F, R, 0, 1), -EINVAL},
		{"sendfile64 from a write-only fd", sc(__NR_sendfile64, sv[0], W, 0, 1), -EBADF},
		{"sendfile64 of nothing", sc(__NR_sendfile64, sv[0], R, 0, 0), 0},
		{"sendfile at the old limit", [&] {
			 long o = 0x7fffffff;
			 return sc(__NR_sendfile, sv[0], R, (long)&o, 1);
		 }(), -EOVERFLOW},
		{"getdents64 of a file", sc(__NR_getdents64, R, (long)dentbuf, sizeof(dentbuf)), -ENOTDIR},
		{"getdents64 of a closed fd", sc(__NR_getdents64, 200, (long)dentbuf, sizeof(dentbuf)), -EBADF},
		{"fsync of a pipe", sc(__NR_fsync, q[0]), -EINVAL},
		{"readv of no vectors", sc(__NR_readv, R, (long)b, 0), 0},
		{"readv of too many vectors", sc(__NR_readv, R, (long)b, 1025), -EINVAL},
	};
	for (const row &x : rows) {
		if (x.got != x.want)
			uprintf("  %s: %s gave %ld, not %ld\n", f.name, x.what, x.got, x.want);
		CHECK(x.got == x.want);
	}
	stat64_rec st;
	CHECK_EQ(sc(__NR_fstat64, F, (long)&st), 0);
	CHECK_EQ(st.st_size, 8); // none of it changed the file
	// The blocks a file holds follow its size through every way of
	// cutting it and every read past its end.
	{
		long t = sopen(at(f, "blocks", ea), O_CREAT | O_RDWR | O_LARGEFILE, 0644);
		static u8 buf[12000];
		umemset(buf, 'b', sizeof(buf));
		// In units of 512 bytes, so one page of data is 8.
		auto blocks = [&] {
			stat64_rec s;
			sc(__NR_fstat64, t, (long)&s);
			return (long)s.st_blocks;
		};
		// Each case starts from 12000 bytes, three pages or 24 blocks. A cut to 5000 leaves two
		// pages, 16 blocks; a cut to 10 leaves one, 8 blocks. A size of -1 stands for opening with
		// O_TRUNC.
		struct cut {
			const char *what;
			long long size, want_blocks;
		} cuts[] = {{"ftruncate64 down", 5000, 16}, {"ftruncate64 to 0", 0, 0}, {"truncate64 to 10", 10, 8},
			    {"ftruncate64 up", 9000, 8}, {"open with O_TRUNC", -1, 0}};
		for (const cut &c : cuts) {
			CHECK_EQ(pwrite64(t, buf, 12000, 0), 12000);
			// To grow a file it is first cut to 10 bytes and then set to 9000. The added part is a
			// hole, so the blocks stay at the 8 of the first page.
			if (c.size >= 0 && c.want_blocks == 8 && c.size == 9000) {
				sc(__NR_ftruncate64, t, 10, 0);
				sc(__NR_ftruncate64, t, 9000, 0);
			} else if (!umemcmp(c.what, "truncate64", 10))
				sc(__NR_truncate64, (long)at(f, "blocks", ea), off_lo(c.size), off_hi(c.size));
			else if (c.size >= 0)
				sc(__NR_ftruncate64, t, off_lo(c.size), off_hi(c.size));
			else
				sclose(sopen(at(f, "blocks", ea), O_RDWR | O_TRUNC));
			if (blocks() != c.want_blocks)
				uprintf("  %s: %s leaves %ld blocks, not %ld\n", f.name, c.what, blocks(), (long)c.want_blocks);
			CHECK(blocks() == c.want_blocks);
		}
		// Reads past the end take nothing where blocks are the data's.
		auto refill = [&] {
			// Cutting to 0 first makes sure no page from the last case is left. The 100 bytes then
			// take one page, which is where the 8 expected below comes from.
			sc(__NR_ftruncate64, t, 0, 0);
			pwrite64(t, buf, 100, 0);
		};
		refill();
		long long o = 50000;
		long sv2[2];
		usock(8, 1, 1, 0, (long)sv2);
		constexpr const char *reads[] = {"pread64 past the end", "readahead past the end", "fadvise64_64 past the end",
						 "sendfile64 past the end", "sendfile64 across the end"};
		// Skipped where counts_blocks is false. The last case starts at 50 in a file of 100 bytes,
		// so half of the data is sent and the rest of the request lies past the end.
		for (int k = 0; k < 5 && f.counts_blocks; k++) {
			long got = 0;
			switch (k) {
			case 0: got = pread64(t, buf, 100, 50000); break;
			case 1: got = sc(__NR_readahead, t, 50000, 0, 100000); break;
			case 2: got = sc(__NR_fadvise64_64, t, 50000, 0, 100000, 0, 3); break;
			case 3: got = sc(__NR_sendfile64, sv2[0], t, (long)&o, 100); break;
			case 4:
				o = 50;
				got = sc(__NR_sendfile64, sv2[0], t, (long)&o, 10000);
				break;
			}
			if (blocks() != 8)
				uprintf("  %s: %s (%ld) leaves %ld blocks\n", f.name, reads[k], got, blocks());
			CHECK_EQ(blocks(), 8);
			refill();
		}
		sclose(sv2[0]);
		sclose(sv2[1]);
		// Holes read (which makes pages of zeros), then cut away.
		constexpr long long holes[] = {100000, 0x100000000LL + 5000, 0x7fffffffLL};
		// The file is grown to h without data, then read just below its end and again from the
		// second page. Once it is cut to 100 bytes, only the first page may still be counted.
		for (long long h : holes) {
			refill();
			CHECK_EQ(sc(__NR_ftruncate64, t, off_lo(h), off_hi(h)), 0);
			static u8 back[12000];
			CHECK_EQ(pread64(t, back, 12000, h - 12000), 12000);
			CHECK_EQ(pread64(t, back, 12000, 4096), 12000);
			CHECK_EQ(sc(__NR_ftruncate64, t, 100, 0), 0);
			if (blocks() != 8)
				uprintf("  %s: holes read below %lx:%lx leave %ld blocks\n", f.name, off_hi(h), off_lo(h), blocks());
			CHECK_EQ(blocks(), 8);
		}
		// Two pages written far out, then cut away again.
		constexpr long long far[] = {0x7ffff000LL + 3000, 0x100000000LL - 4096 + 3000, 0x100000000LL + 3000,
					     0x10000000000LL + 3000};
		for (long long x : far) {
			refill();
			long before = blocks();
			CHECK_EQ(pwrite64(t, buf, 6000, x), 6000);
			// Each write begins 3000 bytes into a page and is 6000 long, so it touches three pages
			// and must add at least 24 blocks. tmpfs may add up to four index pages, another 32
			// blocks. After the cut nothing may remain.
			long grown = blocks() - before, pages = (x + 5999) / 4096 - x / 4096 + 1;
			static u8 back[6000];
			CHECK_EQ(pread64(t, back, 6000, x), 6000);
			CHECK_EQ(umemcmp(back, buf, 6000), 0);
			CHECK_EQ(sc(__NR_ftruncate64, t, 100, 0), 0);
			long kept = blocks() - before;
			if (grown < pages * 8 || grown > (pages + (f.bogo_dir_size ? 4 : 0)) * 8 || kept)
				uprintf("  %s: two pages at %lx:%lx grew the blocks by %ld, kept %ld\n", f.name, off_hi(x),
					off_lo(x), grown, kept);
			CHECK(grown >= pages * 8 && grown <= (pages + (f.bogo_dir_size ? 4 : 0)) * 8 && kept == 0);
		}
		sclose(t);
		sc(__NR_unlink, (long)at(f, "blocks", ea));
	}
	long fds[] = {F, R, W, D, q[0], q[1], sv[0], sv[1]};
	for (long fd : fds)
		sclose(fd);
}

void check_edges(const fs_kind &f)
{
	for (const edge &e : edges) {
		// A row that fails is printed with its call and names before the check, because the check
		// sees only that two numbers differ.
		long got = run_edge(f, e);
		if (got != e.want)
			uprintf("  %s: call %d on %s %s: %ld, not %ld\n", f.name, e.c, e.a, e.b ? e.b : "", got, e.want);
		CHECK(got == e.want);
	}
	stat64_rec s1, s2;
	// The renames that did nothing left both names on one inode.
	CHECK_EQ(slstat(at(f, "f", ea), &s1), 0);
	CHECK_EQ(slstat(at(f, "hard", eb), &s2), 0);
	CHECK(s1.st_ino == s2.st_ino && s1.st_nlink == 2);
	// linkat follows the link only when asked.
	CHECK_EQ(sc(__NR_linkat, AT_FDCWD, (long)at(f, "ln", ea), AT_FDCWD, (long)at(f, "l1", eb), 0), 0);
	// With the flag the new name belongs to the file behind "ln"; without it, to the link itself.
	// So l1 is a link, while l2 raises the file's count to 3, beside "f" and "hard".
	CHECK_EQ(sc(__NR_linkat, AT_FDCWD, (long)at(f, "ln", ea), AT_FDCWD, (long)at(f, "l2", eb), AT_SYMLINK_FOLLOW), 0);
	CHECK_EQ(sc(__NR_linkat, AT_FDCWD, (long)at(f, "ln", ea), AT_FDCWD, (long)at(f, "l3", eb), 0x1), -EINVAL);
	stat64_rec s3;
	CHECK_EQ(slstat(at(f, "l1", ea), &s2), 0);
	CHECK_EQ(slstat(at(f, "l2", ea), &s3), 0);
	CHECK((s2.st_mode & S_IFMT) == S_IFLNK && s3.st_ino == s1.st_ino && s3.st_nlink == 3);
	sc(__NR_unlink, (long)at(f, "l1", ea));
	sc(__NR_unlink, (long)at(f, "l2", ea));

	group("long names and paths");
	{
		pbuf p;
		// 255 bytes is the longest name accepted. The same calls with one byte more must each give
		// ENAMETOOLONG, also as the target of a rename, link or symlink.
		p.add(at(f, "", ea)).add("/").rep('n', 255);
		long fd = sopen(p.s, O_CREAT | O_RDWR, 0644);
		CHECK(fd >= 0);
		sclose(fd);
		CHECK_EQ(slstat(p.s, &s1), 0);
		pbuf q;
		q.add(at(f, "", ea)).add("/").rep('n', 256);
		CHECK_EQ(sopen(q.s, O_CREAT | O_RDWR, 0644), -ENAMETOOLONG);
		CHECK_EQ(sc(__NR_mkdir, (long)q.s, 0755), -ENAMETOOLONG);
		CHECK_EQ(slstat(q.s, &s1), -ENAMETOOLONG);
		CHECK_EQ(sc(__NR_rename, (long)p.s, (long)q.s), -ENAMETOOLONG);
		CHECK_EQ(sc(__NR_link, (long)p.s, (long)q.s), -ENAMETOOLONG);
		CHECK_EQ(sc(__NR_symlink, (long)"f", (long)q.s), -ENAMETOOLONG);
		CHECK_EQ(sc(__NR_mknod, (long)q.s, S_IFIFO | 0600, 0), -ENAMETOOLONG);
		CHECK_EQ(sc(__NR_unlink, (long)p.s), 0);
		// A path of 4095 bytes resolves; one of 4096 is refused whole.
		pbuf l;
		l.add(at(f, "f", ea));
		// Pairs of "/." lengthen the path without changing what it names. The loop stops short of
		// the goal, and two or three slashes then bring it to 4093, so that "/f" ends it at
		// exactly 4095.
		int pad = 4095 - l.n;
		pbuf w;
		w.add(at(f, "", ea));
		for (int k = 0; k < (pad - 2) / 2; k++)
			w.add("/.");
		w.rep('/', 4095 - 2 - w.n).add("/f");
		CHECK_EQ(w.n, 4095);
		CHECK_EQ(slstat(w.s, &s2), 0);
		CHECK(s2.st_ino == s1.st_ino || s2.st_nlink == 2);
		w.s[w.n - 2] = '/';
		pbuf w2;
		w2.add("/").add(w.s);
		CHECK_EQ(w2.n, 4096);
		CHECK_EQ(slstat(w2.s, &s2), -ENAMETOOLONG);
		// A link whose body names a component past the limit.
		pbuf body;
		// The body may be up to 4095 bytes, so making this link works. Only following it fails,
		// since 256 bytes are too many for one name; lstat still sees the link.
		body.rep('z', 256);
		CHECK_EQ(sc(__NR_symlink, (long)body.s, (long)at(f, "toolong", ea)), 0);
		CHECK_EQ(sc(__NR_stat64, (long)at(f, "toolong", ea), (long)&s2), -ENAMETOOLONG);
		CHECK_EQ(slstat(at(f, "toolong", ea), &s2), 0);
		CHECK_EQ(s2.st_size, 256);
		sc(__NR_unlink, (long)at(f, "toolong", ea));
		// The longest body a link takes, read back whole and cut short.
		body.clear();
		body.rep('q', 4095);
		CHECK_EQ(sc(__NR_symlink, (long)body.s, (long)at(f, "longest", ea)), 0);
		static char back[4200];
		CHECK_EQ(sc(__NR_readlink, (long)at(f, "longest", ea), (long)back, sizeof(back)), 4095);
		CHECK_EQ(umemcmp(back, body.s, 4095), 0);
		CHECK_EQ(slstat(at(f, "longest", ea), &s2), 0);
		CHECK_EQ(s2.st_size, 4095);
		// readlink cuts without an error and adds no terminator. With room for 3 bytes it must
		// return 3 and leave back[3] as set here; a fourth byte would be a 'q'.
		back[3] = 0;
		CHECK_EQ(sc(__NR_readlink, (long)at(f, "longest", ea), (long)back, 3), 3);
		CHECK_EQ(back[3], 0);
		CHECK_EQ(sc(__NR_readlink, (long)at(f, "longest", ea), (long)back, 0), -EINVAL);
		CHECK_EQ(sc(__NR_readlink, (long)at(f, "f", ea), (long)back, 10), -EINVAL);
		CHECK_EQ(sc(__NR_readlink, (long)at(f, "nothing", ea), (long)back, 10), -ENOENT);
		sc(__NR_unlink, (long)at(f, "longest", ea));
	}

	group("the *at calls and their directory fds");
	{
		long dfd = sopen(at(f, "dir", ea), O_RDONLY | O_DIRECTORY);
		long ffd = sopen(at(f, "f", ea), O_RDONLY);
		CHECK(dfd >= 0 && ffd >= 0);
		CHECK_EQ(sc(__NR_openat, ffd, (long)"x", O_RDONLY | O_CREAT, 0644), -ENOTDIR);
		CHECK_EQ(sc(__NR_mkdirat, ffd, (long)"x", 0755), -ENOTDIR);
		CHECK_EQ(sc(__NR_fstatat64, ffd, (long)"x", (long)&s1, 0), -ENOTDIR);
		CHECK_EQ(sc(__NR_unlinkat, ffd, (long)"x", 0), -ENOTDIR);
		// 200 is used as a number that no open fd has, so the calls must refuse the fd itself.
		CHECK_EQ(sc(__NR_openat, 200, (long)"x", O_RDONLY), -EBADF);
		CHECK_EQ(sc(__NR_mknodat, 200, (long)"x", S_IFIFO | 0600, 0), -EBADF);
		CHECK_EQ(sc(__NR_renameat, 200, (long)"x", dfd, (long)"y"), -EBADF);
		// The source is looked up first, so its missing name is reported and the bad fd of the
		// target is not reached.
		CHECK_EQ(sc(__NR_linkat, dfd, (long)"x", 200, (long)"y", 0), -ENOENT);
		// An absolute name needs no directory fd.
		CHECK_EQ(sc(__NR_fstatat64, 200, (long)at(f, "f", ea), (long)&s1, 0), 0);
		CHECK_EQ(sc(__NR_fstatat64, dfd, (long)"../ln", (long)&s1, AT_SYMLINK_NOFOLLOW), 0);
		CHECK_EQ(s1.st_mode & S_IFMT, S_IFLNK);
		CHECK_EQ(sc(__NR_fstatat64, dfd, (long)"../ln", (long)&s2, 0), 0);
		CHECK_EQ(s2.st_mode & S_IFMT, S_IFREG);
		CHECK_EQ(sc(__NR_fstatat64, dfd, (long)"../ln", (long)&s2, 0x4), -EINVAL);
		CHECK_EQ(sc(__NR_unlinkat, dfd, (long)"sub", 0x1), -EINVAL);
		CHECK_EQ(sc(__NR_unlinkat, dfd, (long)"sub", 0), -EISDIR);
		CHECK_EQ(sc(__NR_unlinkat, dfd, (long)"sub", AT_REMOVEDIR), -ENOTEMPTY);
		// The flag decides whose owner changes: first the link gets 7 and 8 while the file keeps
		// its own, then without the flag the file behind it gets 9.
		CHECK_EQ(sc(__NR_fchownat, dfd, (long)"../ln", 7, 8, AT_SYMLINK_NOFOLLOW), 0);
		CHECK_EQ(slstat(at(f, "ln", ea), &s1), 0);
		CHECK_EQ(slstat(at(f, "f", ea), &s2), 0);
		CHECK(s1.st_uid == 7 && s1.st_gid == 8 && s2.st_uid == 0);
		CHECK_EQ(sc(__NR_fchownat, dfd, (long)"../ln", 9, 9, 0), 0);
		CHECK_EQ(slstat(at(f, "f", ea), &s2), 0);
		CHECK(s2.st_uid == 9 && s2.st_gid == 9);
		CHECK_EQ(sc(__NR_fchownat, dfd, (long)"../ln", 0, 0, 0x1), -EINVAL);
		CHECK_EQ(sc(__NR_fchmodat, dfd, (long)"../f", 0600), 0);
		// The mode is now 0600. Root may read and write whatever the bits say, but may execute a
		// file only if some execute bit is set, hence EACCES. A mode beyond 7 is invalid.
		CHECK_EQ(sc(__NR_faccessat, dfd, (long)"../f", 1 /* X_OK */), -EACCES);
		CHECK_EQ(sc(__NR_faccessat, dfd, (long)"../f", 6), 0);
		CHECK_EQ(sc(__NR_faccessat, dfd, (long)"../f", 8), -EINVAL);
		CHECK_EQ(sc(__NR_faccessat, dfd, (long)"sub", 1), 0);
		CHECK_EQ(sc(__NR_faccessat, dfd, (long)"../dangling", 0), -ENOENT);
		// Times: exact ones read back, the specials, and the refusals.
		struct {
			long sec, nsec;
		} ts[2] = {{1000, 5}, {2000, UTIME_OMIT}};
		// The times array holds access, modification and change time, each as seconds and
		// nanoseconds. The omitted modification time must stay as it was, so it must not become
		// the 2000 given with it.
		CHECK_EQ(sc(__NR_utimensat, dfd, (long)"../f", (long)ts, 0), 0);
		CHECK_EQ(slstat(at(f, "f", ea), &s2), 0);
		CHECK(s2.times[0] == 1000 && s2.times[1] == 5 && s2.times[2] != 2000);
		ts[1] = {3000, 999999999};
		CHECK_EQ(sc(__NR_utimensat, dfd, (long)"../f", (long)ts, 0), 0);
		CHECK_EQ(slstat(at(f, "f", ea), &s2), 0);
		CHECK(s2.times[2] == 3000 && s2.times[3] == 999999999);
		ts[1].nsec = 1000000000;
		CHECK_EQ(sc(__NR_utimensat, dfd, (long)"../f", (long)ts, 0), -EINVAL);
		ts[1].nsec = -1;
		CHECK_EQ(sc(__NR_utimensat, dfd, (long)"../f", (long)ts, 0), -EINVAL);
		ts[1].nsec = 0;
		CHECK_EQ(sc(__NR_utimensat, dfd, (long)"../f", (long)ts, 0x1), -EINVAL);
		CHECK_EQ(sc(__NR_utimensat, dfd, (long)"../ln", (long)ts, AT_SYMLINK_NOFOLLOW), 0);
		CHECK_EQ(slstat(at(f, "ln", ea), &s1), 0);
		CHECK_EQ(s1.times[2], 3000);
		long t0 = now();
		// Without a path the call acts on the fd itself, and without times it sets both to now.
		CHECK_EQ(sc(__NR_utimensat, ffd, 0, 0, 0), 0);
		CHECK_EQ(sc(__NR_fstat64, ffd, (long)&s2), 0);
		CHECK((long)s2.times[2] >= t0 && (long)s2.times[0] >= t0);
		struct {
			long sec, usec;
		} tv[2] = {{10, 0}, {20, 1000000}};
		// These are microseconds, so 1000000 is one too many. The 7 used next must come back as
		// 7000 nanoseconds.
		CHECK_EQ(sc(__NR_futimesat, dfd, (long)"../f", (long)tv), -EINVAL);
		tv[1].usec = 7;
		CHECK_EQ(sc(__NR_futimesat, dfd, (long)"../f", (long)tv), 0);
		CHECK_EQ(slstat(at(f, "f", ea), &s2), 0);
		CHECK(s2.times[0] == 10 && s2.times[2] == 20 && s2.times[3] == 7000);
		sclose(ffd);
		// A directory renamed while held: names resolve in it still; once it
		// is removed, nothing new goes in.
		CHECK_EQ(sc(__NR_rename, (long)at(f, "dir", ea), (long)at(f, "moved", eb)), 0);
		CHECK_EQ(sc(__NR_fstatat64, dfd, (long)"sub", (long)&s1, 0), 0);
		long fd = sc(__NR_openat, dfd, (long)"new", O_CREAT | O_RDWR, 0644);
		CHECK(fd >= 0);
		sclose(fd);
		CHECK_EQ(slstat(at(f, "moved/new", ea), &s1), 0);
		// The directory gets its old name back, as later checks use "dir" again.
		CHECK_EQ(sc(__NR_rename, (long)at(f, "moved", ea), (long)at(f, "dir", eb)), 0);
		CHECK_EQ(sc(__NR_mkdir, (long)at(f, "gone", ea), 0755), 0);
		long gfd = sopen(at(f, "gone", ea), O_RDONLY | O_DIRECTORY);
		// The process enters the directory before it is removed, so that the refusals can be seen
		// both through the fd and through a plain relative name.
		CHECK_EQ(sc(__NR_chdir, (long)at(f, "gone", ea)), 0);
		CHECK_EQ(sc(__NR_rmdir, (long)at(f, "gone", ea)), 0);
		CHECK_EQ(sc(__NR_openat, gfd, (long)"x", O_CREAT | O_RDWR, 0644), -ENOENT);
		CHECK_EQ(sc(__NR_mkdirat, gfd, (long)"x", 0755), -ENOENT);
		CHECK_EQ(sc(__NR_symlinkat, (long)"f", gfd, (long)"x"), -ENOENT);
		CHECK_EQ(sc(__NR_mknodat, gfd, (long)"x", S_IFIFO | 0600, 0), -ENOENT);
		CHECK_EQ(sc(__NR_open, (long)"x", O_CREAT | O_RDWR, 0644), -ENOENT);
		CHECK_EQ(sc(__NR_fstatat64, gfd, (long)"x", (long)&s1, 0), -ENOENT);
		char cwd[256];
		CHECK_EQ(sc(__NR_getcwd, (long)cwd, sizeof(cwd)), -ENOENT);
		CHECK_EQ(sc(__NR_fstat64, gfd, (long)&s1), 0);
		CHECK_EQ(s1.st_nlink, 0);
		CHECK_EQ(sc(__NR_getdents64, gfd, (long)dentbuf, sizeof(dentbuf)), -ENOENT);
		// Leaves the removed directory for one that has a name, after which getcwd must work
		// again.
		CHECK_EQ(sc(__NR_fchdir, dfd), 0);
		CHECK(sc(__NR_getcwd, (long)cwd, sizeof(cwd)) > 0 && ucontains(cwd, "/edge/dir"));
		CHECK_EQ(sc(__NR_getcwd, (long)cwd, 5), -ERANGE);
		sc(__NR_chdir, (long)"/");
		sclose(gfd);
		sclose(dfd);
	}

	group("listing with small buffers and the old calls");
	{
		long dfd = sopen(at(f, "", ea), O_RDONLY | O_DIRECTORY);
		// Neither buffer can hold one record. The answer must be an error, because a 0 would look
		// like the end of the directory.
		CHECK_EQ(sc(__NR_getdents64, dfd, (long)dentbuf, 10), -EINVAL);
		CHECK_EQ(sc(__NR_getdents, dfd, (long)dentbuf, 8), -EINVAL);
		// One record at a time: the buffer fits exactly one; the list is
		// what the large buffer gives.
		int big = 0, small = 0;
		for (long n; (n = sc(__NR_getdents64, dfd, (long)dentbuf, sizeof(dentbuf))) > 0;)
			for (long p = 0; p < n; p += *(u16 *)(dentbuf + p + 16))
				big++;
		sc(__NR_lseek, dfd, 0, 0);
		// Records here take 24 or 32 bytes, the longest for "dangling": 19 and 8 and the
		// terminator make 28, rounded to 32. So 32 bytes hold any one of them and no two, and the
		// calls count the entries.
		for (long n; (n = sc(__NR_getdents64, dfd, (long)dentbuf, 32)) > 0;)
			small++;
		CHECK(big > 10 && small == big);
		// Back to where each record was: the next read starts with it.
		struct rec {
			char name[260];
			long long off;
		};
		// off is the position after a record, not its own. Record k is reached by seeking to the
		// off of record k - 1, and the first one by seeking to 0.
		static rec recs[64];
		int nrec = 0;
		sc(__NR_lseek, dfd, 0, 0);
		for (long n; (n = sc(__NR_getdents64, dfd, (long)dentbuf, sizeof(dentbuf))) > 0;)
			for (long p = 0; p < n && nrec < 64; p += *(u16 *)(dentbuf + p + 16), nrec++) {
				umemcpy(&recs[nrec].off, dentbuf + p + 8, 8);
				umemcpy(recs[nrec].name, dentbuf + p + 19, 255);
			}
		CHECK_EQ(nrec, big);
		// Goes backwards in steps of three, so that each seek returns to an earlier place. 40
		// bytes hold the one record wanted, not two.
		for (int k = nrec - 1; k >= 0; k -= 3) {
			long long back = k ? recs[k - 1].off : 0, res = -1;
			CHECK(llseek(dfd, back, 0, &res) == 0 && res == back);
			long n = sc(__NR_getdents64, dfd, (long)dentbuf, 40);
			if (n <= 0 || umemcmp(dentbuf + 19, recs[k].name, ustrlen(recs[k].name) + 1)) {
				uprintf("  record %d after a seek to %lld: %ld\n", k, back, n);
				CHECK(false);
			}
		}
		long long res;
		CHECK_EQ(llseek(dfd, 0, 2, &res), -EINVAL);
		CHECK_EQ(llseek(dfd, -1, 0, &res), -EINVAL);
		// The old record (32-bit numbers) lists the same names.
		sc(__NR_lseek, dfd, 0, 0);
		int same = 0;
		for (long n; (n = sc(__NR_getdents, dfd, (long)dentbuf, sizeof(dentbuf))) > 0;)
			for (long p = 0; p < n; p += *(u16 *)(dentbuf + p + 8)) {
				// In the old record the inode number and the offset take 4 bytes each, so the
				// length is at 8 and the name at 10.
				const char *nm = (const char *)dentbuf + p + 10;
				for (int k = 0; k < nrec; k++)
					same += !umemcmp(nm, recs[k].name, ustrlen(nm) + 1);
			}
		CHECK_EQ(same, nrec);
		// readdir(2): one entry per call, then 0.
		sc(__NR_lseek, dfd, 0, 0);
		int old = 0;
		struct {
			unsigned long ino, off;
			unsigned short len;
			char name[260];
		} d;
		// The second condition ends the loop should the call go on returning entries.
		while (sc(__NR_readdir, dfd, (long)&d, 1) == 1 && old < 100)
			old++;
		CHECK_EQ(old, big);
		sclose(dfd);
	}

	group("ustat, sysfs, chroot and pivot_root");
	{
		CHECK_EQ(slstat(at(f, "f", ea), &s1), 0);
		// Puts the major and the low eight bits of the minor number into 16 bits, the form that
		// ustat takes.
		unsigned dev = (unsigned)(((s1.st_dev >> 8) & 0xfff) << 8 | (s1.st_dev & 0xff));
		u8 us[32];
		CHECK_EQ(sc(__NR_ustat, dev, (long)us), 0);
		CHECK_EQ(sc(__NR_ustat, 0xfff0, (long)us), -EINVAL);
		// Option 3 gives the number of file system types, 1 turns a name into an index and 2 an
		// index into a name. The pair must lead back to the same name, and the count itself is
		// already one index too far.
		long count = sc(__NR_sysfs, 3);
		long idx = sc(__NR_sysfs, 1, (long)f.name);
		CHECK(count > 2 && idx >= 0 && idx < count);
		char name[64] = {};
		CHECK_EQ(sc(__NR_sysfs, 2, idx, (long)name), 0);
		CHECK(!umemcmp(name, f.name, ustrlen(f.name) + 1));
		CHECK_EQ(sc(__NR_sysfs, 2, count, (long)name), -EINVAL);
		CHECK_EQ(sc(__NR_sysfs, 1, (long)"nosuchfs"), -EINVAL);
		CHECK_EQ(sc(__NR_sysfs, 4), -EINVAL);
		CHECK_EQ(sc(__NR_pivot_root, (long)at(f, "dir", ea), (long)at(f, "dir/sub", eb)), -EINVAL);
		CHECK_EQ(sc(__NR_pivot_root, (long)at(f, "nothing", ea), (long)at(f, "dir/sub", eb)), -ENOENT);
		// The child changes its root, which could not be undone in this process. The lambda
		// captures nothing, so that it can be passed as a plain function, and gets f through its
		// argument. Its exit code tells which of the five checks failed.
		int st = run_child(
			[](void *arg) -> int {
				const fs_kind &f = *(const fs_kind *)arg;
				stat64_rec a, b, c;
				// Opened before the change of root, since no path leads there afterwards.
				long outside = sopen(at(f, "empty", ea), O_RDONLY | O_DIRECTORY);
				if (slstat(at(f, "dir", ea), &a) || sc(__NR_chroot, (long)at(f, "dir", ea)))
					return 1;
				if (sc(__NR_chdir, (long)"/") || slstat("/", &b) || slstat("/../..", &c))
					return 2;
				if (b.st_ino != a.st_ino || c.st_ino != a.st_ino || slstat("/sub", &c))
					return 3;
				if (slstat("/f", &c) != -ENOENT)
					return 4;
				// A working directory outside the new root has no name in it.
				char cwd[64];
				if (sc(__NR_fchdir, outside) || sc(__NR_getcwd, (long)cwd, sizeof(cwd)) != -EINVAL)
					return 5;
				return 0;
			},
			(void *)&f);
		CHECK_EQ(st, 0);
	}
	check_data_edges(f);
	// The mount must go first: a mount point cannot be removed, so remove_tree would fail on "mp".
	CHECK_EQ(sc(__NR_umount, (long)at(f, "mp", ea)), 0);
	CHECK(remove_tree(at(f, "", ea)));
}

// ---- as nobody: refusals by the mode bits ----

bool allows(u32 mode, u32 uid, u32 gid, u32 want)
{
	// One class alone decides, as in the kernel: the owner's bits for the owner, even if others
	// may do more. Mode 0077 on a file of nobody refuses to read, as the owner's digit is 0. want
	// uses 4, 2 and 1 for read, write and execute.
	u32 bits = uid == NOBODY ? mode >> 6 : gid == NOBODY ? mode >> 3 : mode;
	return (bits & want & 7) == (want & 7);
}
struct perm_case {
	// The fields with d describe the directory, those with f the file in it: mode, owner and
	// group.
	u32 dmode, duid, dgid, fmode, fuid, fgid;
};
// fuzz_perms fills this in before it starts the child, and the child reads its own copy.
perm_case pc;
const fs_kind *pfs;

// Prints the whole case before the mismatch, because the message alone would not say which modes
// and owners led to it.
void pexpect(long got, long want, const char *what)
{
	if (got != want) {
		uprintf("  %s: d %lx %u/%u f %lx %u/%u\n", pfs->name, (long)pc.dmode, pc.duid, pc.dgid, (long)pc.fmode,
			pc.fuid, pc.fgid);
		mismatch(what, got, want);
	}
}

int perm_child(void *)
{
	if (!become(NOBODY, NOBODY))
		return 100;
	pbuf d, f, g, h;
	d.add(pfs->mnt).add("/perm/d");
	f.add(d.s).add("/f");
	g.add(d.s).add("/g");
	h.add(d.s).add("/h");
	// x and w are the right to search and to change the directory, fr and fw to read and write the
	// file. Every prediction below is made from these four, the ownership and the set-gid and
	// sticky bits.
	bool x = allows(pc.dmode, pc.duid, pc.dgid, 1), w = allows(pc.dmode, pc.duid, pc.dgid, 2);
	bool fr = allows(pc.fmode, pc.fuid, pc.fgid, 4), fw = allows(pc.fmode, pc.fuid, pc.fgid, 2);
	bool own = pc.fuid == NOBODY;
	// A new entry needs both write and search permission on the directory.
	long create = !x || !w ? -EACCES : 0;
	long fd = call(__NR_open, (long)f.s, O_RDONLY);
	pexpect(fd < 0 ? fd : 0, !x || !fr ? -EACCES : 0, "open to read as nobody");
	sclose(fd);
	fd = call(__NR_open, (long)f.s, O_WRONLY);
	pexpect(fd < 0 ? fd : 0, !x || !fw ? -EACCES : 0, "open to write as nobody");
	sclose(fd);
	pexpect(call(__NR_faccessat, AT_FDCWD, (long)f.s, 4), !x || !fr ? -EACCES : 0, "faccessat as nobody");
	pexpect(call(__NR_truncate64, (long)f.s, 0, 0), !x || !fw ? -EACCES : 0, "truncate as nobody");
	fd = call(__NR_open, (long)g.s, O_CREAT | O_EXCL | O_RDWR, 0640);
	pexpect(fd < 0 ? fd : 0, create, "create as nobody");
	stat64_rec st;
	if (fd >= 0) {
		sc(__NR_fstat64, fd, (long)&st);
		// A set-gid directory hands its own group to what is made in it; otherwise the group is
		// that of the process.
		u32 gid = pc.dmode & 02000 ? pc.dgid : NOBODY;
		pexpect(st.st_uid == NOBODY && st.st_gid == gid, 1, "a new file's owner as nobody");
		sclose(fd);
		call(__NR_unlink, (long)g.s);
	}
	long e = call(__NR_mkdir, (long)h.s, 0750);
	pexpect(e, create, "mkdir as nobody");
	if (!e) {
		slstat(h.s, &st);
		bool sg = pc.dmode & 02000;
		pexpect(st.st_gid == (sg ? pc.dgid : NOBODY) && !!(st.st_mode & 02000) == sg, 1,
			"a new directory's group as nobody");
		call(__NR_rmdir, (long)h.s);
	}
	// The directory's refusal comes first. Only where an entry could be made does the missing
	// right to make devices show.
	pexpect(call(__NR_mknod, (long)h.s, S_IFCHR | 0600, 0x103), create ? create : -EPERM, "mknod of a device as nobody");
	long lookup = x ? 0 : -EACCES;
	// When this works it changes the file's mode, and fr and fw then no longer describe it. That
	// does no harm: it works only for the owner, and the checks after it that ask for fw also
	// accept the owner.
	pexpect(call(__NR_chmod, (long)f.s, 0640), lookup ? lookup : own ? 0 : -EPERM, "chmod as nobody");
	pexpect(call(__NR_chown, (long)f.s, NOBODY, -1), lookup ? lookup : own ? 0 : -EPERM, "chown as nobody");
	pexpect(call(__NR_chown, (long)f.s, 0, -1), lookup ? lookup : -EPERM, "chown to root as nobody");
	// Setting the times to now is allowed to the owner and to anyone who may write. Setting a
	// chosen time, as below, is for the owner alone.
	pexpect(call(__NR_utimensat, AT_FDCWD, (long)f.s, 0, 0), lookup ? lookup : own || fw ? 0 : -EACCES,
		"utimensat now as nobody");
	struct {
		long sec, nsec;
	} ts[2] = {{5, 0}, {6, 0}};
	pexpect(call(__NR_utimensat, AT_FDCWD, (long)f.s, (long)ts, 0), lookup ? lookup : own ? 0 : -EPERM,
		"utimensat to a time as nobody");
	// chroot looks up the path and checks the search permission before the privilege, so the error
	// depends on x. pivot_root checks the privilege first and gives the same error in every case.
	pexpect(call(__NR_chroot, (long)d.s), x ? -EPERM : -EACCES, "chroot as nobody");
	pexpect(call(__NR_pivot_root, (long)d.s, (long)f.s), -EPERM, "pivot_root as nobody");
	// Removal: the directory's bits, then its sticky bit.
	bool sticky_refuses = (pc.dmode & 01000) && pc.fuid != NOBODY && pc.duid != NOBODY;
	// In a sticky directory an entry may be removed by the owner of the file or of the directory.
	// With root's file in root's directory of mode 01777, nobody can create but not rename or
	// unlink. Removal needs the same bits as creation, so that error comes first.
	long remove = create ? create : sticky_refuses ? -EPERM : 0;
	e = call(__NR_link, (long)f.s, (long)h.s);
	pexpect(e, create, "link as nobody");
	if (!e)
		call(__NR_unlink, (long)h.s);
	e = call(__NR_rename, (long)f.s, (long)g.s);
	pexpect(e, remove, "rename as nobody");
	// The file has its new name only if the rename worked, so the name depends on e.
	pexpect(call(__NR_unlink, (long)(e ? f.s : g.s)), remove, "unlink as nobody");
	return 0;
}

void fuzz_perms(const fs_kind &f, u32 seed, int rounds)
{
	urng r = {seed};
	pfs = &f;
	pfs_name = f.name;
	pbuf p, d, fl;
	p.add(f.mnt).add("/perm");
	d.add(p.s).add("/d");
	fl.add(d.s).add("/f");
	CHECK_EQ(sc(__NR_mkdir, (long)p.s, 0777), 0);
	sc(__NR_chmod, (long)p.s, 0777);
	constexpr u32 owners[] = {0, NOBODY}, groups[] = {0, NOBODY, 123};
	for (int i = 0; i < rounds; i++) {
		// The directory gets random permission bits and, one time in three each, the sticky and
		// the set-gid bit. The file gets permission bits only.
		pc = {(u32)r.below(01000) | (r.one_in(3) ? 01000 : 0) | (r.one_in(3) ? 02000 : 0), r.pick(owners), r.pick(groups),
		      (u32)r.below(01000), r.pick(owners), r.pick(groups)};
		if (sc(__NR_mkdir, (long)d.s, 0700) || sc(__NR_chown, (long)d.s, pc.duid, pc.dgid) ||
		    sc(__NR_chmod, (long)d.s, pc.dmode)) {
			mismatch("setting up a directory");
			break;
		}
		// The file is made after the directory has its final mode, which does not hinder root. The
		// chown that follows replaces the group a set-gid directory would have given it.
		long fd = sopen(fl.s, O_CREAT | O_RDWR, 0600);
		sclose(fd);
		if (fd < 0 || sc(__NR_chown, (long)fl.s, pc.fuid, pc.fgid) || sc(__NR_chmod, (long)fl.s, pc.fmode))
			mismatch("setting up a file");
		shared->steps++;
		// A child that could not become nobody returns 100 and is reported here as well, so its
		// missing checks do not pass for success.
		int st = run_child(perm_child, nullptr);
		if (st)
			mismatch("the child as nobody", st);
		if (!remove_tree(d.s))
			mismatch("removing what nobody left");
	}
	CHECK_EQ(sc(__NR_rmdir, (long)p.s), 0);
}

// ---- several processes on one directory ----

constexpr int RACERS = 3;
int racer(void *arg)
{
	// Each racer has its own seed and works on the same few names. Two of the directories exist as
	// s/t and t/s, so renames try to move each below the other.
	urng r = {(u32)(unsigned long)arg};
	const char *base = pfs->mnt;
	constexpr const char *rn[] = {"c/a", "c/b", "c/c", "c/d", "c/s/a", "c/s/b", "c/t/a", "c/s/t/a"};
	constexpr const char *rd[] = {"c/s", "c/t", "c/s/t", "c/t/s"};
	// Which of these a call returns depends on who came first, so no single result can be
	// predicted. An error outside the list cannot be explained by the race and is reported.
	constexpr long ok[] = {0, -ENOENT, -EEXIST, -ENOTEMPTY, -EISDIR, -ENOTDIR, -EINVAL, -EPERM, -ELOOP};
	pbuf a, b;
	for (int i = 0; i < 400; i++) {
		a.clear();
		b.clear();
		bool dirs = r.one_in(4);
		a.add(base).add("/").add(dirs ? r.pick(rd) : r.pick(rn));
		b.add(base).add("/").add(r.one_in(4) ? r.pick(rd) : r.pick(rn));
		long e = 0;
		switch (r.below(8)) {
		case 0: {
			long fd = call(__NR_open, (long)a.s, O_CREAT | O_RDWR, 0644);
			if (fd >= 0) {
				sc(__NR_write, fd, (long)"x", 1);
				sclose(fd);
				fd = 0;
			}
			e = fd;
			break;
		}
		case 1: e = call(__NR_mkdir, (long)a.s, 0755); break;
		case 2: e = call(__NR_rmdir, (long)a.s); break;
		case 3: e = call(__NR_unlink, (long)a.s); break;
		case 4:
		case 5: e = call(__NR_rename, (long)a.s, (long)b.s); break;
		case 6: e = call(__NR_link, (long)a.s, (long)b.s); break;
		// The body is the bare name "a", so the link c/a made this way points to itself, which is
		// one way for ELOOP to come up.
		case 7: e = call(__NR_symlink, (long)"a", (long)a.s); break;
		}
		bool fine = false;
		for (long o : ok)
			fine |= e == o;
		if (!fine)
			mismatch("a racer's unexpected error", e, i);
	}
	return 0;
}

struct seen_ino {
	// One inode met in the walk: how many names lead to it, and the link count the kernel gave
	// when it was first seen. The two must agree once all names are counted.
	unsigned long long ino;
	int names;
	long nlink;
};
seen_ino inos[256];
int ninos;
// Counts names per inode below path; a directory's count is checked here.
void count_names(const char *path, int depth)
{
	// Walks the tree when nobody changes it any more. The depth is limited because the static
	// buffers below are indexed by it.
	long fd = sopen(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0 || depth > 8) {
		mismatch("opening a raced directory", fd);
		return;
	}
	// Each level needs its own buffer, as the recursion happens in the middle of the records. The
	// names are copied to namestore because the next getdents64 overwrites the buffer they came
	// from.
	static u8 bufs[10][2048];
	u8 *b = bufs[depth];
	const char *seen[64];
	static char namestore[10][64][8];
	int nseen = 0, subdirs = 0;
	for (long n; (n = sc(__NR_getdents64, fd, (long)b, 2048)) > 0;)
		for (long at = 0; at < n;) {
			u16 reclen;
			umemcpy(&reclen, b + at + 16, 2);
			const char *nm = (const char *)b + at + 19;
			at += reclen;
			if (!umemcmp(nm, ".", 2) || !umemcmp(nm, "..", 3))
				continue;
			for (int k = 0; k < nseen; k++)
				if (!umemcmp(seen[k], nm, ustrlen(nm) + 1))
					mismatch("a name listed twice", depth);
			if (nseen < 64 && ustrlen(nm) < 8) {
				umemcpy(namestore[depth][nseen], nm, ustrlen(nm) + 1);
				seen[nseen] = namestore[depth][nseen];
				nseen++;
			}
			pbuf p;
			p.add(path).add("/").add(nm);
			stat64_rec st;
			if (slstat(p.s, &st)) {
				mismatch("a listed name does not resolve", depth);
				continue;
			}
			if ((st.st_mode & S_IFMT) == S_IFDIR) {
				subdirs++;
				count_names(p.s, depth + 1);
				continue;
			}
			int k = 0;
			while (k < ninos && inos[k].ino != st.st_ino)
				k++;
			// A file is entered at its first name, and further names of the same inode only raise
			// the count. Directories do not come here: their link count is compared at the end of
			// their own visit.
			if (k == ninos && ninos < 256)
				inos[ninos++] = {st.st_ino, 0, (long)st.st_nlink};
			if (k < ninos)
				inos[k].names++;
		}
	sclose(fd);
	stat64_rec st;
	if (slstat(path, &st) || (long)st.st_nlink != 2 + subdirs)
		mismatch("a raced directory's link count", (long)st.st_nlink, 2 + subdirs);
}

void race(const fs_kind &f, u32 seed)
{
	pfs = &f;
	pfs_name = f.name;
	pbuf c;
	c.add(f.mnt).add("/c");
	CHECK_EQ(sc(__NR_mkdir, (long)c.s, 0755), 0);
	long pids[RACERS];
	for (int i = 0; i < RACERS; i++)
		pids[i] = spawn_child(racer, (void *)(unsigned long)(seed + 977 * i));
	// All racers must have ended before the tree is judged, since names and link counts need to
	// agree only at rest.
	for (long pid : pids)
		CHECK_EQ(child_exit_code(pid), 0);
	// Settled: every name resolves, each inode's names are its links.
	ninos = 0;
	// The table was emptied just before, as this function runs once for each seed and old inodes
	// would be counted again.
	count_names(c.s, 0);
	for (int k = 0; k < ninos; k++)
		if (inos[k].names != inos[k].nlink)
			mismatch("a raced file's link count", inos[k].names, inos[k].nlink);
	shared->steps += RACERS * 400;
	CHECK(remove_tree(c.s));
}

// ---- the run ----

int open_fds()
{
	// Asks for the flags of each number below 256; a closed one gives an error. test_main compares
	// the count from before and after the runs.
	int n = 0;
	for (long fd = 0; fd < 256; fd++)
		n += sc(__NR_fcntl, fd, 1 /* F_GETFD */) >= 0;
	return n;
}
long free_kb()
{
	// -1 means that the file could not be read; the check for more than 0 in test_main turns that
	// into a failure.
	static char text[4096];
	if (uslurp("/pf_proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, "MemFree:");
}

constexpr u32 seeds[] = {0x9e3779b9, 0x00000001, 0x2545f491, 0x7f4a7c15};

int seed_child(void *arg)
{
	u32 seed = (u32)(unsigned long)arg;
	// A run that hangs is ended by the alarm signal after 200 seconds, and in_child reports it as
	// not finished.
	sc(__NR_alarm, 200);
	// Both names have five letters, so both file systems start from the same value, the seed with
	// 5 mixed in: seed 1 gives 4.
	for (const fs_kind &f : filesystems)
		fuzz_tree(f, seed ^ (u32)ustrlen(f.name), 1500);
	return 0;
}
int nobody_tree(void *arg)
{
	// The same limit on time as for the runs as root. The change of user must come before
	// fuzz_tree, which reads the user id to choose its predictions.
	sc(__NR_alarm, 200);
	if (!become(NOBODY, NOBODY))
		return 100;
	for (const fs_kind &f : filesystems)
		fuzz_tree(f, (u32)(unsigned long)arg, 800);
	return 0;
}
// The object caches' bytes in use, settled (CPU slabs count as full; files
// closed a moment ago go after a grace period, which load stretches).
long slab_bytes()
{
	// Settling comes first, since memory still waiting to be freed would look like a leak. A
	// failure gives -1.
	if (!uslab_settle("/pf_proc/sys/vm/drop_caches", "/pf_sys/slab"))
		return -1;
	return uslab_bytes("/pf_proc/slabinfo");
}
void in_child(int (*fn)(void *), u32 seed)
{
	// A child killed by a signal and one with a non-zero exit code both count as a mismatch, and
	// the raw status is printed with the seed.
	int st = run_child(fn, (void *)(unsigned long)seed);
	if (!WIFEXITED(st) || WEXITSTATUS(st))
		mismatch("a run did not finish", (long)seed, st);
}

} // namespace

int test_main(int, char **)
{
	// With a mask of 0 the modes asked for are the modes given, which is what the model assumes;
	// children inherit it.
	sc(__NR_umask, 0);
	// The mapping must be shared and made before the first child, or the counts made in children
	// would be lost when they exit.
	long page = sc(__NR_mmap2, 0, 4096, 3, 0x21 /* MAP_SHARED | MAP_ANONYMOUS */, -1, 0);
	CHECK(is_addr(page));
	shared = (counters *)page;
	// The directory may already be there, so EEXIST is accepted. The mount that follows has to
	// succeed.
	long r = sc(__NR_mkdir, (long)"/pf_proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/pf_proc", (long)"proc", 0, 0), 0);
	r = sc(__NR_mkdir, (long)"/pf_sys", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"sysfs", (long)"/pf_sys", (long)"sysfs", 0, 0), 0);
	for (const fs_kind &f : filesystems) {
		r = sc(__NR_mkdir, (long)f.mnt, 0755);
		CHECK(r == 0 || r == -EEXIST);
		CHECK_EQ(sc(__NR_mount, (long)"none", (long)f.mnt, (long)f.name, 0, 0), 0);
	}
	// The clock starts at 3000000, above every second step_attrs hands out, which end at 1999999.
	// If the kernel fails to renew such an old time, it lies far below the model's bound and
	// shows.
	struct {
		long sec, nsec;
	} past_set = {3000000, 0};
	CHECK_EQ(sc(__NR_clock_settime, 0 /* CLOCK_REALTIME */, (long)&past_set), 0);
	int fds_before = open_fds();
	in_child(seed_child, 0x1234567); // warm: caches the first use sets up stay
	// Measured after the warm run, so that only what later runs leave behind counts. slab_bytes
	// comes first here and at the end, so that free memory is read after the same settling.
	long slab_before = slab_bytes(), free_before = free_kb();

	group("the tree against the model, by seed");
	for (u32 s : seeds)
		in_child(seed_child, s);
	group("the tree against the model as nobody");
	// Nobody has to make the model's root inside the mount, so the mount is opened to all for this
	// run and closed again after it.
	for (const fs_kind &f : filesystems)
		CHECK_EQ(sc(__NR_chmod, (long)f.mnt, 0777), 0);
	in_child(nobody_tree, 0x5a5a5a5a);
	for (const fs_kind &f : filesystems)
		CHECK_EQ(sc(__NR_chmod, (long)f.mnt, 0755), 0);

	for (const fs_kind &f : filesystems) {
		group("edge cases on a fixture");
		uprintf("pathfuzz: edges on %s\n", f.name);
		make_fixture(f);
		check_edges(f);
		group("refusals as nobody by the mode bits");
		fuzz_perms(f, 0xc0ffee ^ (u32)f.max_bytes, 80);
		group("processes on one directory at once");
		for (u32 s : seeds)
			race(f, s);
	}
	uprintf("pathfuzz: %lu steps, %lu calls (%lu predicted to work, %lu refusals), %lu mismatches\n",
		shared->steps, shared->calls, shared->done, shared->refused, shared->mismatches);
	// The children only count and print; this is where their mismatches make the test fail.
	CHECK_EQ(shared->mismatches, 0);

	group("what the run leaves");
	CHECK_EQ(open_fds(), fds_before);
	long slab_after = slab_bytes(), free_after = free_kb();
	uprintf("pathfuzz: slab bytes %ld then %ld, free KiB %ld then %ld\n", slab_before, slab_after, free_before,
		free_after);
	// Up to 64 KiB more in the object caches and 512 KiB less free memory are accepted, as neither
	// number returns to exactly the same value. The tests against 0 catch a measurement that
	// failed.
	CHECK(slab_before > 0 && slab_after - slab_before <= 64 * 1024);
	CHECK(free_before > 0 && free_before - free_after <= 512);
	// An unmount fails while anything still uses the file system, so success also shows that no
	// fd, working directory or inner mount was left behind.
	for (const fs_kind &f : filesystems)
		CHECK_EQ(sc(__NR_umount, (long)f.mnt), 0);
	for (const fs_kind &f : filesystems)
		CHECK(!ufile_has("/pf_proc/mounts", f.mnt));
	return 0;
}
