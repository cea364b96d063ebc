// A seeded fuzzer of the memory calls against a model of the program's own
// address space: an arena of pages, each with its protection, what backs it
// (nothing, a tmpfs file, a shared anonymous object or a SysV segment, and
// at which page) and the pattern it must read. Random mmap, munmap,
// mprotect, mremap, madvise, mlock, msync, mincore, brk, remap_file_pages,
// shmat/shmdt, forks and threads are applied; after each step every page is
// read (a page that may not be read must fault), /proc/self/maps must list
// the model page for page, and a table of bad arguments must give its
// error. Runs as init of its own initrd; the kernel must give back the
// memory it took.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <asm/sigcontext.h>
#include <kavix/capability.h>
#include <kavix/ipc.h>
#include <kavix/mman.h>
#include <kavix/resource.h>
#include <kavix/shm.h>

extern "C" int mf_probe(const volatile void *p);
extern "C" char mf_probe_insn[], mf_probe_fix[];
// Reads one byte: its value, or the negated signal number when it faulted
// (the handler sends the faulting read to the fix-up, which returns it).
__asm__(".text\n.globl mf_probe\nmf_probe:\n\tmovl 4(%esp), %edx\n\txorl %eax, %eax\n"
	".globl mf_probe_insn\nmf_probe_insn:\n\tmovb (%edx), %al\n\tret\n"
	".globl mf_probe_fix\nmf_probe_fix:\n\tret\n");

namespace {

constexpr long PAGE = 4096, WORDS = PAGE / 4;
constexpr long O_RDONLY_ = 0, O_RDWR_ = 2, O_CREAT_ = 0100, O_TRUNC_ = 01000;
constexpr unsigned long BASE = 0x58000000UL; // the arena the model covers
constexpr int NP = 160;                       // its pages
constexpr unsigned long END = BASE + NP * PAGE;
// Where self-contained cases map, away from the arena.
constexpr unsigned long SIDE = 0x5c000000UL;
constexpr int FILE_PAGES = 40; // each tmpfs file's size
constexpr int NOBJ = 24;
#define PROC "/proc"
#define TMP "/mf_tmp"

using rng = urng;
rng r = {0x3c6ef372};

// ---- faults and the record of what went wrong ----------------------------------------------

struct usigaction {
	void (*handler)(int, void *, void *);
	unsigned long flags;
	void (*restorer)(void);
	unsigned long mask[2];
};
constexpr unsigned long F_SIGINFO = 0x4, F_NODEFER = 0x40000000;

void on_fault(int sig, void *, void *uc)
{
	struct sigcontext *mc = (struct sigcontext *)((char *)uc + 20);
	if (mc->eip != (unsigned long)mf_probe_insn) {
		// A fault outside a probe is the fault being looked for: die of it.
		usigaction dfl = {nullptr, 0, nullptr, {0, 0}};
		sc(__NR_rt_sigaction, sig, (long)&dfl, 0, 8);
		return;
	}
	mc->eax = (unsigned long)-sig;
	mc->eip = (unsigned long)mf_probe_fix;
}

void catch_faults()
{
	usigaction sa = {on_fault, F_SIGINFO | F_NODEFER, nullptr, {0, 0}};
	sc(__NR_rt_sigaction, SIGSEGV, (long)&sa, 0, 8);
	sc(__NR_rt_sigaction, SIGBUS, (long)&sa, 0, 8);
}

struct totals {
	unsigned long steps, calls, pages_read, pages_written, faults, forks, threads, bad_args, mismatches;
} t;
long step_no;
const char *step_name = "";

void bad(const char *what, unsigned long addr, long got, long want)
{
	t.mismatches++;
	if (t.mismatches <= 30)
		uprintf("mmfuzz: step %ld (%s): %s at 0x%lx: %ld, want %ld\n", step_no, step_name, what, addr, got,
			want);
}

// ---- the model ----------------------------------------------------------------------------

enum class kind : u8 { file, anon_shared, shm };
struct object {
	bool live;
	kind k;
	int fd;                  // files: the read-write descriptor
	int npages;              // pages past this fault (SIGBUS)
	unsigned long ino;       // 0 until learned from the maps
	unsigned long shm_addr;  // segments: where attached
	u32 tag[NP + FILE_PAGES]; // each page's pattern, 0 for zeros
};
object objs[NOBJ];
int rofd; // file 1 again, read-only

struct page {
	bool mapped, shared, own, locked, dontfork, rofd, growsdown;
	u8 prot;
	s8 obj;  // -1: anonymous private
	u16 idx; // the page of the object (what the maps line's offset gives)
	u32 tag; // own pages: the pattern
};
page pages[NP];
u32 next_tag = 1;

page &at(unsigned long a) { return pages[(a - BASE) / PAGE]; }
unsigned long addr_of(int i) { return BASE + (unsigned long)i * PAGE; }

u32 word(u32 tag, long w) { return tag ? (tag * 0x9e3779b1u) ^ ((u32)w * 0x85ebca6bu) ^ 0x5bd1e995u : 0; }

void fill(unsigned long a, u32 tag)
{
	volatile u32 *p = (volatile u32 *)a;
	for (long w = 0; w < WORDS; w++)
		p[w] = word(tag, w);
}

// What the page should read: its pattern, or -1 when a read must fault.
long expect_tag(const page &p)
{
	if (!p.mapped || p.prot == PROT_NONE)
		return -1;
	if (p.own || p.obj < 0)
		return p.tag;
	const object &o = objs[(int)p.obj];
	return p.idx < o.npages ? (long)o.tag[p.idx] : -1;
}

// Writes a new pattern where the model may: a private page gets its own
// copy, a shared one changes its object's page for every mapping of it.
void write_page(int i, u32 tag)
{
	page &p = pages[i];
	fill(addr_of(i), tag);
	t.pages_written++;
	if (p.shared) {
		objs[(int)p.obj].tag[p.idx] = tag;
	} else {
		p.own = true;
		p.tag = tag;
	}
}

bool writable(const page &p) { return p.mapped && (p.prot & PROT_WRITE) && expect_tag(p) >= 0; }

// Bringing in a private writable page of a file (locking it, populating
// it) may give it its own copy of the file page at once or leave it on the
// file's until written: either is allowed, and after it later writes to
// the file would show or not. Writing the page makes it the model's again.
void settle(int i)
{
	const page &p = pages[i];
	if (!p.shared && !p.own && p.obj >= 0 && writable(p))
		write_page(i, next_tag++);
}

// Checks one page against the model; full reads every word.
void verify_page(int i, bool full)
{
	const page &p = pages[i];
	unsigned long a = addr_of(i);
	long want = expect_tag(p);
	long got = mf_probe((void *)a);
	t.pages_read++;
	if (want < 0) {
		if (got >= 0)
			bad(p.mapped ? "a page that may not be read reads" : "an unmapped page reads", a, got, -1);
		else
			t.faults++;
		return;
	}
	if (got < 0) {
		bad("a mapped page faults", a, got, want);
		return;
	}
	const volatile u32 *w = (const volatile u32 *)a;
	long ws[3] = {0, WORDS - 1, step_no % WORDS};
	for (long k = 0; k < (full ? WORDS : 3); k++) {
		long n = full ? k : ws[k];
		if (w[n] != word((u32)want, n)) {
			bad("a word differs from its pattern", a + n * 4, w[n], word((u32)want, n));
			return;
		}
	}
}

void verify_all()
{
	bool below_stack = false;
	for (int i = NP - 1; i >= 0; i--) {
		const page &p = pages[i];
		// An access below a stack-like area may grow it: not probed.
		if (p.mapped)
			below_stack = p.growsdown;
		else if (below_stack)
			continue;
		// Unmapped pages cost a fault each: a few a step, and those that
		// border a mapped one, which a wrong split or move shows first.
		if (!p.mapped && !(i > 0 && pages[i - 1].mapped) && !(i + 1 < NP && pages[i + 1].mapped) &&
		    !r.one_in(16))
			continue;
		verify_page(i, r.one_in(8));
	}
}

// ---- /proc/self/maps ----------------------------------------------------------------------

char maps_text[32768];

unsigned long hex(const char *&s)
{
	unsigned long v = 0;
	for (;; s++) {
		char c = *s;
		if (c >= '0' && c <= '9')
			v = v * 16 + (c - '0');
		else if (c >= 'a' && c <= 'f')
			v = v * 16 + (c - 'a' + 10);
		else
			return v;
	}
}

struct maps_line {
	unsigned long start, end, off, ino;
	char perms[4];
};

// Calls fn for each line of the maps; false when they cannot be read.
template <typename F> bool each_maps_line(F fn)
{
	if (uslurp(PROC "/self/maps", maps_text, sizeof(maps_text)) <= 0)
		return false;
	for (const char *s = maps_text; *s;) {
		maps_line l;
		l.start = hex(s);
		s++;
		l.end = hex(s);
		s++;
		for (int k = 0; k < 4; k++)
			l.perms[k] = *s++;
		s++;
		l.off = hex(s);
		s++;
		hex(s); // major
		s++;
		hex(s); // minor
		s++;
		l.ino = 0;
		while (*s >= '0' && *s <= '9')
			l.ino = l.ino * 10 + (*s++ - '0');
		while (*s && *s != '\n')
			s++;
		if (*s)
			s++;
		fn(l);
	}
	return true;
}

// The maps must list the arena exactly as the model holds it, page for page:
// mapped or not, protections, shared or private, and for what an object
// backs, the object and the page of it.
void verify_maps()
{
	static bool seen[NP];
	umemset(seen, 0, sizeof(seen));
	bool ok = each_maps_line([](const maps_line &l) {
		if (l.end <= BASE || l.start >= END)
			return;
		if (l.start < BASE || l.end > END) {
			bad("a maps line runs out of the arena", l.start, (long)l.end, (long)END);
			return;
		}
		for (unsigned long a = l.start; a < l.end; a += PAGE) {
			int i = (a - BASE) / PAGE;
			page &p = pages[i];
			seen[i] = true;
			if (!p.mapped) {
				bad("the maps list an unmapped page", a, 1, 0);
				return;
			}
			u8 prot = (l.perms[0] == 'r' ? PROT_READ : 0) | (l.perms[1] == 'w' ? PROT_WRITE : 0) |
				  (l.perms[2] == 'x' ? PROT_EXEC : 0);
			if (prot != p.prot)
				bad("the maps give other protections", a, prot, p.prot);
			if ((l.perms[3] == 's') != p.shared)
				bad("the maps give another sharing", a, l.perms[3] == 's', p.shared);
			if (p.obj < 0) {
				if (l.ino != 0)
					bad("an anonymous page has an inode", a, (long)l.ino, 0);
				continue;
			}
			object &o = objs[(int)p.obj];
			if (!o.ino)
				o.ino = l.ino;
			if (l.ino != o.ino)
				bad("the maps give another object", a, (long)l.ino, (long)o.ino);
			long idx = (long)(l.off / PAGE + (a - l.start) / PAGE);
			if (idx != p.idx)
				bad("the maps give another offset", a, idx, p.idx);
		}
	});
	if (!ok)
		bad("the maps cannot be read", 0, 0, 1);
	for (int i = 0; i < NP; i++)
		if (pages[i].mapped && !seen[i])
			bad("the maps leave out a mapped page", addr_of(i), 0, 1);
}

// ---- the calls ----------------------------------------------------------------------------

bool is_err(long v) { return v < 0 && v > -4096; }

long mmap2(unsigned long a, long len, long prot, long flags, long fd, long pgoff)
{
	t.calls++;
	return sc(__NR_mmap2, (long)a, len, prot, flags, fd, pgoff);
}
long call(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
	t.calls++;
	return sc(nr, a, b, c, d, e);
}
long ipc(long c, long first, long second = 0, long third = 0, const void *ptr = nullptr, long fifth = 0)
{
	t.calls++;
	return sc(__NR_ipc, c, first, second, third, (long)ptr, fifth);
}

void drop(int i)
{
	pages[i] = page{};
	pages[i].obj = -1;
}

// Objects no page maps any more are forgotten (the kernel frees them).
void reap_objects()
{
	static bool used[NOBJ];
	umemset(used, 0, sizeof(used));
	for (int i = 0; i < NP; i++)
		if (pages[i].mapped && pages[i].obj >= 0)
			used[(int)pages[i].obj] = true;
	for (int k = 2; k < NOBJ; k++)
		if (objs[k].live && !used[k])
			objs[k].live = false;
}

int new_object(kind k, int npages)
{
	reap_objects();
	for (int n = 2; n < NOBJ; n++)
		if (!objs[n].live) {
			object &o = objs[n];
			umemset(&o, 0, sizeof(o));
			o.live = true;
			o.k = k;
			o.npages = npages;
			return n;
		}
	return -1;
}

// A run of pages [i, i + n) all in the arena.
struct range {
	int i, n;
	unsigned long a() const { return addr_of(i); }
	long len() const { return n * PAGE; }
};
// A length of n pages as a call may give it: the last page only begun.
long ragged(int n) { return n * PAGE - (r.one_in(3) ? (long)r.below(PAGE - 1) : 0); }
range any_range(int max)
{
	int n = 1 + r.below(max);
	int i = r.below(NP - n + 1);
	return {i, n};
}
// A run of mapped pages, or n == 0.
range mapped_range(int max)
{
	for (int tries = 0; tries < 8; tries++) {
		int i = r.below(NP);
		if (!pages[i].mapped)
			continue;
		int n = 1, want = 1 + r.below(max);
		while (n < want && i + n < NP && pages[i + n].mapped)
			n++;
		return {i, n};
	}
	return {0, 0};
}
template <typename F> bool all(range g, F f)
{
	for (int k = 0; k < g.n; k++)
		if (!f(pages[g.i + k]))
			return false;
	return true;
}
// A mapping the kernel placed outside the arena: it must read as a new
// mapping does, and is let go at once.
void let_go_outside(unsigned long a, long len, long want_tag)
{
	if (want_tag >= 0) {
		long got = mf_probe((void *)a);
		if (got < 0 || *(volatile u32 *)a != word((u32)want_tag, 0))
			bad("a mapping placed outside the arena reads wrong", a, got, want_tag);
	}
	long v = call(__NR_munmap, (long)a, len);
	if (v)
		bad("munmap of a mapping placed outside the arena", a, v, 0);
}

constexpr u8 prots[] = {PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE, PROT_READ | PROT_EXEC,
			PROT_READ | PROT_WRITE | PROT_EXEC, PROT_WRITE};

void op_mmap()
{
	int n = 1 + r.below(12);
	int style = r.below(10); // fixed, hint or anywhere
	unsigned long a = style < 6 ? addr_of(r.below(NP - n + 1)) : style < 8 ? addr_of(r.below(NP - n + 1)) : 0;
	long flags = style < 6 ? MAP_FIXED : 0;
	u8 prot = prots[r.below(sizeof(prots))];
	int what = r.below(6); // anon private, anon shared, file private x2, file shared x2
	int obj = -1, fd = -1;
	long pgoff = 0;
	bool shared = false, ro = false;
	if (what == 0) {
		flags |= MAP_PRIVATE | MAP_ANONYMOUS;
		if (r.one_in(4))
			flags |= MAP_GROWSDOWN;
	} else if (what == 1) {
		flags |= MAP_SHARED | MAP_ANONYMOUS;
		shared = true;
	} else {
		obj = r.below(2);
		fd = objs[obj].fd;
		shared = what >= 4;
		flags |= shared ? MAP_SHARED : MAP_PRIVATE;
		// A few pages start past the end of the file.
		pgoff = r.below(FILE_PAGES + 4);
		if (shared && obj == 1 && r.one_in(3)) {
			fd = rofd;
			ro = true;
			prot &= ~PROT_WRITE;
		}
	}
	if (r.one_in(4))
		flags |= MAP_POPULATE;
	if (r.one_in(4))
		flags |= MAP_NORESERVE;
	long v = mmap2(a, ragged(n), prot, flags, fd, pgoff);
	if (is_err(v)) {
		bad("mmap fails", a, v, (long)a);
		return;
	}
	unsigned long got = (unsigned long)v;
	if ((flags & MAP_FIXED) && got != a)
		bad("mmap at a fixed address lands elsewhere", a, v, (long)a);
	if (got < BASE || got + n * PAGE > END) {
		long want = prot == PROT_NONE || prot == PROT_WRITE ? -1 : 0;
		if (obj >= 0)
			want = pgoff < FILE_PAGES && prot != PROT_NONE ? (long)objs[obj].tag[pgoff] : -1;
		if (got < END && got + n * PAGE > BASE)
			bad("mmap straddles the arena's edge", got, v, (long)a);
		else
			let_go_outside(got, n * PAGE, prot & PROT_READ ? want : -1);
		return;
	}
	if (what == 1) {
		obj = new_object(kind::anon_shared, n);
		if (obj < 0) {
			call(__NR_munmap, v, n * PAGE);
			for (int k = 0; k < n; k++)
				drop((got - BASE) / PAGE + k);
			return;
		}
	}
	for (int k = 0; k < n; k++) {
		page &p = at(got + k * PAGE);
		p = page{};
		p.mapped = true;
		p.prot = prot;
		p.shared = shared;
		p.obj = (s8)obj;
		p.idx = (u16)(pgoff + k);
		p.rofd = ro;
		p.growsdown = flags & MAP_GROWSDOWN;
	}
	for (int k = 0; (flags & MAP_POPULATE) && k < n; k++)
		settle((got - BASE) / PAGE + k);
}

void op_munmap()
{
	range g = any_range(16);
	long v = call(__NR_munmap, (long)g.a(), ragged(g.n));
	if (v)
		bad("munmap", g.a(), v, 0);
	for (int k = 0; k < g.n; k++)
		drop(g.i + k);
}

void op_mprotect()
{
	range g = mapped_range(12);
	if (!g.n)
		return;
	u8 prot = prots[r.below(sizeof(prots))];
	long want = 0;
	if ((prot & PROT_WRITE) && all(g, [](const page &p) { return !p.rofd; }) == false) {
		// A shared map of a read-only descriptor may not become writable:
		// only where that is the first page, so nothing before it changes.
		if (!pages[g.i].rofd)
			prot &= ~PROT_WRITE;
		else
			want = -EACCES;
	}
	long v = call(__NR_mprotect, (long)g.a(), ragged(g.n), prot);
	if (v != want)
		bad("mprotect", g.a(), v, want);
	if (want || v)
		return;
	for (int k = 0; k < g.n; k++) {
		pages[g.i + k].prot = prot;
		if (pages[g.i + k].locked)
			settle(g.i + k);
	}
}

// The kernel's mapping (one maps line) around page i, clipped to the arena.
range vma_of(int i)
{
	range g = {0, 0};
	unsigned long a = addr_of(i);
	each_maps_line([&](const maps_line &l) {
		if (l.start <= a && a < l.end && l.start >= BASE && l.end <= END)
			g = {(int)((l.start - BASE) / PAGE), (int)((l.end - l.start) / PAGE)};
	});
	return g;
}

// Pages [i, i + n) as the kernel makes them when an area grows: what
// follows in the object, or fresh zeros.
void grow_pages(const page &last, int i, int n)
{
	for (int k = 0; k < n; k++) {
		page &p = pages[i + k];
		p = last;
		p.own = false;
		p.tag = 0;
		p.idx = (u16)(last.idx + 1 + k);
	}
}

void op_mremap()
{
	range g = mapped_range(1);
	if (!g.n)
		return;
	range vma = vma_of(g.i);
	if (!vma.n)
		return;
	// Old: a tail of the kernel's area from page g.i.
	int old_n = 1 + r.below(vma.i + vma.n - g.i);
	int new_n = 1 + r.below(old_n + 8);
	unsigned long old_a = g.a();
	static page saved[NP];
	for (int k = 0; k < old_n; k++)
		saved[k] = pages[g.i + k];
	int mode = r.below(3); // in place, may move, fixed
	unsigned long dst = 0;
	long flags = mode ? MREMAP_MAYMOVE : 0;
	if (mode == 2) {
		flags |= MREMAP_FIXED;
		dst = addr_of(r.below(NP - new_n + 1));
		// The old and new ranges may not overlap.
		if (dst < old_a + old_n * PAGE && old_a < dst + new_n * PAGE)
			flags &= ~MREMAP_FIXED, dst = 0;
	}
	bool ends_area = g.i + old_n == vma.i + vma.n;
	// Past the arena's end the model cannot say whether it may grow.
	if (ends_area && g.i + new_n > NP && !(flags & MREMAP_FIXED))
		return;
	bool room = g.i + new_n <= NP;
	for (int k = old_n; room && k < new_n; k++)
		room = !pages[g.i + k].mapped;
	long want = (long)old_a;
	if (new_n > old_n && !(flags & MREMAP_FIXED) && !(ends_area && room)) {
		if (!(flags & MREMAP_MAYMOVE))
			want = -ENOMEM;
		else
			want = 0; // anywhere
	}
	if (flags & MREMAP_FIXED)
		want = (long)dst;
	t.calls++;
	long v = sc(__NR_mremap, (long)old_a, ragged(old_n), ragged(new_n), flags, (long)dst);
	if (want == -ENOMEM || is_err(v)) {
		if (v != want)
			bad("mremap", old_a, v, want);
		return;
	}
	if (want && v != want)
		bad("mremap lands elsewhere", old_a, v, want);
	unsigned long to = (unsigned long)v;
	for (int k = 0; k < old_n; k++)
		drop(g.i + k);
	if (to < BASE || to + new_n * PAGE > END) {
		long tag = expect_tag(saved[0]);
		let_go_outside(to, new_n * PAGE, saved[0].prot & PROT_READ ? tag : -1);
		return;
	}
	int ti = (to - BASE) / PAGE;
	if (flags & MREMAP_FIXED)
		for (int k = 0; k < new_n; k++)
			drop(ti + k);
	int keep = new_n < old_n ? new_n : old_n;
	for (int k = 0; k < keep; k++)
		pages[ti + k] = saved[k];
	if (new_n > old_n)
		grow_pages(saved[old_n - 1], ti + old_n, new_n - old_n);
	for (int k = old_n; saved[0].locked && k < new_n; k++)
		settle(ti + k);
}

void op_madvise()
{
	range g = mapped_range(10);
	if (!g.n)
		return;
	static const int advice[] = {MADV_NORMAL, MADV_RANDOM, MADV_SEQUENTIAL, MADV_WILLNEED, MADV_DONTNEED,
				     MADV_REMOVE, MADV_DONTFORK, MADV_DOFORK};
	int adv = advice[r.below(sizeof(advice) / sizeof(advice[0]))];
	auto file_backed = [](const page &p) { return p.obj >= 0 && objs[(int)p.obj].k == kind::file; };
	auto removable = [](const page &p) {
		return p.shared && (p.prot & PROT_WRITE) && !p.locked && p.obj >= 0 && objs[(int)p.obj].k != kind::shm;
	};
	if (adv == MADV_WILLNEED && !all(g, file_backed))
		return;
	if (adv == MADV_REMOVE && !all(g, removable))
		return;
	if (adv == MADV_DONTNEED && !all(g, [](const page &p) { return !p.locked; }))
		return;
	long v = call(__NR_madvise, (long)g.a(), ragged(g.n), adv);
	if (v)
		bad("madvise", g.a(), v, adv * 1000);
	if (v)
		return;
	for (int k = 0; k < g.n; k++) {
		page &p = pages[g.i + k];
		if (adv == MADV_DONTNEED && !p.shared) {
			// A private page drops its copy: zeros, or the file again.
			p.own = false;
			p.tag = 0;
		} else if (adv == MADV_REMOVE && p.idx < objs[(int)p.obj].npages) {
			objs[(int)p.obj].tag[p.idx] = 0;
		} else if (adv == MADV_DONTFORK || adv == MADV_DOFORK) {
			p.dontfork = adv == MADV_DONTFORK;
		}
	}
}

void op_mlock()
{
	range g = mapped_range(8);
	// Pages that cannot be brought in are left out of the ranges locked.
	if (!g.n || !all(g, [](const page &p) { return p.prot != PROT_NONE && expect_tag(p) >= 0; }))
		return;
	bool lock = r.below(3) != 0;
	long v = call(lock ? __NR_mlock : __NR_munlock, (long)g.a(), ragged(g.n));
	if (v)
		bad(lock ? "mlock" : "munlock", g.a(), v, 0);
	for (int k = 0; !v && k < g.n; k++) {
		pages[g.i + k].locked = lock;
		if (lock)
			settle(g.i + k);
	}
}

void op_mlockall()
{
	long v = call(__NR_mlockall, MCL_CURRENT | MCL_FUTURE);
	if (v)
		bad("mlockall", 0, v, 0);
	for (int i = 0; i < NP; i++)
		settle(i);
	verify_all();
	v = call(__NR_munlockall);
	if (v)
		bad("munlockall", 0, v, 0);
	for (auto &p : pages)
		p.locked = false;
}

void op_msync()
{
	range g = mapped_range(10);
	if (!g.n)
		return;
	static const long how[] = {MS_ASYNC, MS_SYNC, MS_INVALIDATE, MS_SYNC | MS_INVALIDATE};
	long f = how[r.below(4)];
	if ((f & MS_INVALIDATE) && !all(g, [](const page &p) { return !p.locked; }))
		f = MS_SYNC;
	long v = call(__NR_msync, (long)g.a(), ragged(g.n), f);
	if (v)
		bad("msync", g.a(), v, 0);
}

void op_mincore()
{
	range g = mapped_range(16);
	if (!g.n)
		return;
	static u8 vec[NP + 1];
	umemset(vec, 0xaa, sizeof(vec));
	long v = call(__NR_mincore, (long)g.a(), ragged(g.n), (long)vec);
	if (v) {
		bad("mincore", g.a(), v, 0);
		return;
	}
	if (vec[g.n] != 0xaa)
		bad("mincore writes past its vector", g.a() + g.len(), vec[g.n], 0xaa);
	for (int k = 0; k < g.n; k++) {
		const page &p = pages[g.i + k];
		if (vec[k] & ~1)
			bad("mincore sets an undefined bit", addr_of(g.i + k), vec[k], vec[k] & 1);
		// Pages holding data are in memory: there is no swap.
		bool holds = p.own ? p.tag != 0 : p.obj >= 0 && p.idx < objs[(int)p.obj].npages && objs[(int)p.obj].tag[p.idx];
		if (holds && !(vec[k] & 1))
			bad("mincore calls a page with data absent", addr_of(g.i + k), vec[k], 1);
	}
}

void op_shmat()
{
	int n = 1 + r.below(6);
	int i = r.below(NP - n + 1);
	range g = {i, n};
	bool busy = !all(g, [](const page &p) { return !p.mapped; });
	bool remap = busy && r.one_in(2);
	long id = ipc(SHMGET, IPC_PRIVATE, n * PAGE, IPC_CREAT | 0600);
	if (is_err(id)) {
		bad("shmget", 0, id, 0);
		return;
	}
	int obj = new_object(kind::shm, n);
	unsigned long got = 0;
	long v = obj < 0 ? -1 : ipc(SHMAT, id, remap ? SHM_REMAP : 0, (long)&got, (void *)g.a());
	long want = busy && !remap ? -EINVAL : 0;
	if (obj >= 0 && (v != want || (!v && got != g.a())))
		bad("shmat", g.a(), v ? v : (long)got, want ? want : (long)g.a());
	if (ipc(SHMCTL, id, IPC_RMID, 0, nullptr))
		bad("shmctl IPC_RMID", 0, 1, 0);
	if (obj >= 0 && v)
		objs[obj].live = false;
	if (obj < 0 || v)
		return;
	objs[obj].shm_addr = g.a();
	for (int k = 0; k < n; k++) {
		page &p = pages[i + k];
		p = page{};
		p.mapped = true;
		p.prot = PROT_READ | PROT_WRITE;
		p.shared = true;
		p.obj = (s8)obj;
		p.idx = (u16)k;
	}
}

void op_shmdt()
{
	for (int k = 2; k < NOBJ; k++) {
		object &o = objs[k];
		if (!o.live || o.k != kind::shm || !o.shm_addr)
			continue;
		const page &head = at(o.shm_addr);
		if (!head.mapped || head.obj != k || head.idx != 0)
			continue;
		// The area at the attach address goes whole, however far it has
		// grown; the segment's later areas at their own offsets go with it
		// where they lie wholly within its size.
		// The kernel's areas before the call: a later one goes where it
		// starts at its own offset and ends within the segment's size.
		unsigned long end = o.shm_addr + o.npages * PAGE;
		static range going[NP];
		int n = 0;
		for (int i = (o.shm_addr - BASE) / PAGE; i < NP;) {
			range g = vma_of(i);
			if (!g.n) {
				i++;
				continue;
			}
			const page &p = pages[g.i];
			bool at_offset = p.obj >= 0 && objs[(int)p.obj].k == kind::shm &&
					 p.idx == (g.a() - o.shm_addr) / PAGE;
			if (n && g.a() + g.len() > end)
				break;
			if (at_offset)
				going[n++] = g;
			i = g.i + g.n;
		}
		long v = ipc(SHMDT, 0, 0, 0, (void *)o.shm_addr);
		if (v)
			bad("shmdt", o.shm_addr, v, 0);
		for (int j = 0; !v && j < n; j++)
			for (int m = 0; m < going[j].n; m++)
				drop(going[j].i + m);
		return;
	}
}

// brk, modelled apart from the arena: the pages past the start of the heap.
unsigned long brk0, brk_base, brk_now;
u32 brk_tag[64];

void op_brk()
{
	long n = r.below(64);
	unsigned long want = brk_base + n * PAGE;
	t.calls++;
	unsigned long got = (unsigned long)sc(__NR_brk, (long)want);
	if (got != want) {
		bad("brk", want, (long)got, (long)want);
		return;
	}
	long before = brk_now > brk_base ? (long)((brk_now - brk_base) / PAGE) : 0;
	for (long k = before; k < n; k++)
		brk_tag[k] = 0;
	brk_now = want;
	for (long k = 0; k < n; k++) {
		if (r.one_in(3)) {
			brk_tag[k] = next_tag++;
			fill(brk_base + k * PAGE, brk_tag[k]);
		}
		volatile u32 *w = (volatile u32 *)(brk_base + k * PAGE);
		if (w[k] != word(brk_tag[k], k))
			bad("a heap page differs", brk_base + k * PAGE, w[k], word(brk_tag[k], k));
	}
	if (mf_probe((void *)brk_now) >= 0)
		bad("the page past the heap reads", brk_now, 0, -1);
}

// remap_file_pages on a shared map of file 0, apart from the arena: each
// page must show the file page it was pointed at.
void op_remap_file_pages()
{
	constexpr int n = 8;
	long v = mmap2(SIDE, n * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, objs[0].fd, 0);
	if (v != (long)SIDE) {
		bad("mmap for remap_file_pages", SIDE, v, (long)SIDE);
		return;
	}
	int idx[n];
	for (int k = 0; k < n; k++)
		idx[k] = k;
	int first = r.below(n), cnt = 1 + r.below(n - first), to = r.below(FILE_PAGES - cnt + 1);
	v = call(__NR_remap_file_pages, (long)(SIDE + first * PAGE), cnt * PAGE, 0, to, 0);
	if (v)
		bad("remap_file_pages", SIDE + first * PAGE, v, 0);
	for (int k = 0; !v && k < cnt; k++)
		idx[first + k] = to + k;
	if (r.one_in(2)) {
		int k = r.below(n);
		u32 tag = next_tag++;
		fill(SIDE + k * PAGE, tag);
		objs[0].tag[idx[k]] = tag;
	}
	for (int k = 0; k < n; k++) {
		const volatile u32 *w = (const volatile u32 *)(SIDE + k * PAGE);
		u32 want = word(objs[0].tag[idx[k]], 7);
		if (w[7] != want)
			bad("a rearranged page shows another file page", SIDE + k * PAGE, w[7], want);
	}
	if (call(__NR_munmap, (long)SIDE, n * PAGE))
		bad("munmap after remap_file_pages", SIDE, 1, 0);
}

void op_write()
{
	for (int k = 0; k < 6; k++) {
		int i = r.below(NP);
		if (writable(pages[i]))
			write_page(i, next_tag++);
	}
}

// A child checks the parent's pages, writes its own copies and one shared
// page; the parent's private bytes must not change.
void op_fork()
{
	int shared_i = -1;
	for (int i = 0; i < NP; i++)
		if (writable(pages[i]) && pages[i].shared && !pages[i].dontfork && r.one_in(4)) {
			shared_i = i;
			break;
		}
	u32 shared_tag = next_tag++, child_tag = next_tag++;
	t.forks++;
	long pid = ufork();
	if (pid == 0) {
		unsigned long before = t.mismatches;
		for (int i = 0; i < NP; i++) {
			page &p = pages[i];
			if (p.dontfork)
				p.mapped = false;
			verify_page(i, true);
		}
		for (int i = 0; i < NP; i++)
			if (writable(pages[i]) && !pages[i].shared)
				fill(addr_of(i), child_tag);
		if (shared_i >= 0)
			fill(addr_of(shared_i), shared_tag);
		uexit(t.mismatches != before);
	}
	if (pid < 0) {
		bad("fork", 0, pid, 1);
		return;
	}
	int status = 0;
	uwait(pid, &status);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		bad("the child of a fork saw other pages", 0, status, 0);
	if (shared_i >= 0)
		objs[(int)pages[shared_i].obj].tag[pages[shared_i].idx] = shared_tag;
}

// Threads write pages of the arena while the main thread writes others, and
// map and unmap beside them.
struct job {
	int pages[16];
	int n;
	u32 tag;
};
int thread_body(void *arg)
{
	job *j = (job *)arg;
	for (int k = 0; k < j->n; k++)
		fill(addr_of(j->pages[k]), j->tag);
	for (int k = 0; k < 4; k++) {
		long v = sc(__NR_mmap2, (long)(SIDE + 64 * PAGE), 4 * PAGE, PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		if (v != (long)(SIDE + 64 * PAGE))
			return 1;
		*(volatile u32 *)v = 1;
		sc(__NR_munmap, v, 4 * PAGE);
	}
	return 0;
}

void op_threads()
{
	static job j;
	static uthread th;
	j.n = 0;
	j.tag = next_tag++;
	int mine[16], nm = 0;
	for (int i = 0; i < NP; i++) {
		// Private pages only: each thread's bytes are then its own.
		if (!writable(pages[i]) || pages[i].shared || !r.one_in(3))
			continue;
		if (r.one_in(2) && j.n < 16)
			j.pages[j.n++] = i;
		else if (nm < 16)
			mine[nm++] = i;
	}
	t.threads++;
	long v = uthread_start(&th, thread_body, &j);
	if (v) {
		bad("a thread", 0, v, 0);
		return;
	}
	u32 tag = next_tag++;
	for (int k = 0; k < nm; k++)
		write_page(mine[k], tag);
	uthread_join(&th);
	// The thread wrote j.tag into its pages the same way.
	for (int k = 0; k < j.n; k++) {
		page &p = pages[j.pages[k]];
		p.own = true;
		p.tag = j.tag;
	}
}

// ---- bad arguments: the table ------------------------------------------------------------

// The page index of an unmapped arena page with an unmapped successor, or -1.
int hole()
{
	for (int tries = 0; tries < 32; tries++) {
		int i = r.below(NP - 1);
		if (!pages[i].mapped && !pages[i + 1].mapped)
			return i;
	}
	return -1;
}
int mapped_where(bool (*f)(const page &))
{
	for (int tries = 0; tries < 64; tries++) {
		int i = r.below(NP);
		if (pages[i].mapped && f(pages[i]))
			return i;
	}
	return -1;
}
bool is_private(const page &p) { return !p.shared; }
bool is_rofd(const page &p) { return p.rofd; }
bool any_page(const page &) { return true; }

struct old_mmap_args {
	unsigned long addr, len, prot, flags, fd, off;
};

long memlock_over_limit()
{
	// As an unprivileged process the lock limit holds.
	long pid = ufork();
	if (pid == 0) {
		unsigned long lim[2] = {PAGE, PAGE};
		drop_capability(CAP_IPC_LOCK);
		sc(__NR_setrlimit, RLIMIT_MEMLOCK, (long)lim);
		long a = sc(__NR_mmap2, 0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		long v = sc(__NR_mlock, a, 4 * PAGE);
		long w = sc(__NR_mlockall, MCL_CURRENT);
		uexit(v == -ENOMEM && w == -ENOMEM ? 0 : 1);
	}
	int status = 0;
	uwait(pid, &status);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? -ENOMEM : -1;
}

struct bad_case {
	const char *name;
	long want;
	// The call's result; NOT_HERE when the model has no place to try it.
	long (*fn)();
};
constexpr long NOT_HERE = 1;

const bad_case bad_cases[] = {
	{"mmap of no length", -EINVAL,
	 [] { return mmap2(0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
	{"mmap neither shared nor private", -EINVAL,
	 [] { return mmap2(0, PAGE, PROT_READ, MAP_ANONYMOUS, -1, 0); }},
	{"mmap of a length that wraps", -ENOMEM,
	 [] { return mmap2(0, -1L, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
	{"mmap of a huge length", -ENOMEM,
	 [] { return mmap2(0, 0xf0000000L, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0); }},
	{"mmap fixed across the top of user space", -ENOMEM,
	 [] { return mmap2(0xbffff000UL, 2 * PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0); }},
	{"mmap fixed at an unaligned address", -EINVAL,
	 [] { return mmap2(BASE + 100, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0); }},
	{"mmap of an unaligned offset", -EINVAL,
	 [] {
		 old_mmap_args m = {0, PAGE, PROT_READ, MAP_PRIVATE, (unsigned long)objs[0].fd, 100};
		 return call(__NR_mmap, (long)&m);
	 }},
	{"mmap of a bad descriptor", -EBADF, [] { return mmap2(0, PAGE, PROT_READ, MAP_PRIVATE, 999, 0); }},
	{"mmap shared writable of a read-only descriptor", -EACCES,
	 [] { return mmap2(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, rofd, 0); }},
	{"munmap of an unaligned address", -EINVAL, [] { return call(__NR_munmap, (long)BASE + 1, PAGE); }},
	{"munmap of no length", -EINVAL, [] { return call(__NR_munmap, (long)BASE, 0); }},
	{"munmap past the top of user space", -EINVAL, [] { return call(__NR_munmap, (long)0xbffff000UL, 2 * PAGE); }},
	{"mprotect of an unaligned address", -EINVAL,
	 [] { return call(__NR_mprotect, (long)BASE + 8, PAGE, PROT_READ); }},
	{"mprotect of unknown bits", -EINVAL,
	 [] {
		 int i = mapped_where(any_page);
		 return i < 0 ? NOT_HERE : call(__NR_mprotect, (long)addr_of(i), PAGE, pages[i].prot | 0x10);
	 }},
	{"mprotect from a hole", -ENOMEM,
	 [] {
		 int i = hole();
		 return i < 0 ? NOT_HERE : call(__NR_mprotect, (long)addr_of(i), 2 * PAGE, PROT_READ);
	 }},
	{"mprotect writable of a read-only shared file", -EACCES,
	 [] {
		 int i = mapped_where(is_rofd);
		 return i < 0 ? NOT_HERE : call(__NR_mprotect, (long)addr_of(i), PAGE, PROT_READ | PROT_WRITE);
	 }},
	{"mremap of an unaligned address", -EINVAL,
	 [] { return call(__NR_mremap, (long)BASE + 4, PAGE, 2 * PAGE, MREMAP_MAYMOVE, 0); }},
	{"mremap to no length", -EINVAL,
	 [] {
		 int i = mapped_where(any_page);
		 return i < 0 ? NOT_HERE : call(__NR_mremap, (long)addr_of(i), PAGE, 0, 0, 0);
	 }},
	{"mremap fixed without may-move", -EINVAL,
	 [] {
		 int i = mapped_where(any_page), h = hole();
		 return i < 0 || h < 0 ? NOT_HERE
				       : call(__NR_mremap, (long)addr_of(i), PAGE, PAGE, MREMAP_FIXED, (long)addr_of(h));
	 }},
	{"mremap fixed onto its own range", -EINVAL,
	 [] {
		 int i = mapped_where(any_page);
		 return i < 0 ? NOT_HERE
			      : call(__NR_mremap, (long)addr_of(i), PAGE, PAGE, MREMAP_MAYMOVE | MREMAP_FIXED,
				     (long)addr_of(i));
	 }},
	{"mremap of a hole", -EFAULT,
	 [] {
		 int i = hole();
		 return i < 0 ? NOT_HERE : call(__NR_mremap, (long)addr_of(i), PAGE, 2 * PAGE, MREMAP_MAYMOVE, 0);
	 }},
	{"madvise of unknown advice", -EINVAL,
	 [] {
		 int i = mapped_where(any_page);
		 return i < 0 ? NOT_HERE : call(__NR_madvise, (long)addr_of(i), PAGE, 12345);
	 }},
	{"madvise of an unaligned address", -EINVAL,
	 [] { return call(__NR_madvise, (long)BASE + 2, PAGE, MADV_NORMAL); }},
	{"madvise of a hole", -ENOMEM,
	 [] {
		 int i = hole();
		 return i < 0 ? NOT_HERE : call(__NR_madvise, (long)addr_of(i), 2 * PAGE, MADV_NORMAL);
	 }},
	{"msync both sync and async", -EINVAL,
	 [] {
		 int i = mapped_where(any_page);
		 return i < 0 ? NOT_HERE : call(__NR_msync, (long)addr_of(i), PAGE, MS_SYNC | MS_ASYNC);
	 }},
	{"msync of an unaligned address", -EINVAL, [] { return call(__NR_msync, (long)BASE + 16, PAGE, MS_SYNC); }},
	{"msync of a hole", -ENOMEM,
	 [] {
		 int i = hole();
		 return i < 0 ? NOT_HERE : call(__NR_msync, (long)addr_of(i), 2 * PAGE, MS_SYNC);
	 }},
	{"mincore of an unaligned address", -EINVAL,
	 [] {
		 static u8 v[4];
		 return call(__NR_mincore, (long)BASE + 12, PAGE, (long)v);
	 }},
	{"mincore of a hole", -ENOMEM,
	 [] {
		 static u8 v[4];
		 int i = hole();
		 return i < 0 ? NOT_HERE : call(__NR_mincore, (long)addr_of(i), 2 * PAGE, (long)v);
	 }},
	{"mincore into a bad vector", -EFAULT,
	 [] {
		 int i = mapped_where(any_page);
		 return i < 0 ? NOT_HERE : call(__NR_mincore, (long)addr_of(i), PAGE, 0x10);
	 }},
	{"mlock of a hole", -ENOMEM,
	 [] {
		 int i = hole();
		 return i < 0 ? NOT_HERE : call(__NR_mlock, (long)addr_of(i), 2 * PAGE);
	 }},
	{"mlock past the lock limit", -ENOMEM, memlock_over_limit},
	{"remap_file_pages of a private map", -EINVAL,
	 [] {
		 int i = mapped_where(is_private);
		 return i < 0 ? NOT_HERE : call(__NR_remap_file_pages, (long)addr_of(i), PAGE, 0, 0, 0);
	 }},
	{"shmat at an unaligned address", -EINVAL,
	 [] {
		 long id = ipc(SHMGET, IPC_PRIVATE, PAGE, IPC_CREAT | 0600);
		 unsigned long got = 0;
		 long v = ipc(SHMAT, id, 0, (long)&got, (void *)(BASE + 10));
		 ipc(SHMCTL, id, IPC_RMID, 0, nullptr);
		 return v;
	 }},
};

void op_bad_args()
{
	const bad_case &c = bad_cases[r.below(sizeof(bad_cases) / sizeof(bad_cases[0]))];
	long v = c.fn();
	if (v == NOT_HERE)
		return;
	t.bad_args++;
	if (v != c.want) {
		t.mismatches++;
		uprintf("mmfuzz: step %ld: %s gives %ld, want %ld\n", step_no, c.name, v, c.want);
	}
}

// ---- the run ------------------------------------------------------------------------------

struct op {
	const char *name;
	void (*fn)();
	int weight;
};
const op ops[] = {
	{"mmap", op_mmap, 12},         {"munmap", op_munmap, 5},     {"mprotect", op_mprotect, 6},
	{"mremap", op_mremap, 6},      {"madvise", op_madvise, 5},   {"mlock", op_mlock, 3},
	{"mlockall", op_mlockall, 1},  {"msync", op_msync, 2},       {"mincore", op_mincore, 3},
	{"shmat", op_shmat, 2},        {"shmdt", op_shmdt, 2},       {"brk", op_brk, 2},
	{"remap_file_pages", op_remap_file_pages, 1}, {"write", op_write, 10}, {"fork", op_fork, 2},
	{"threads", op_threads, 1},    {"bad arguments", op_bad_args, 6},
};

unsigned long ran[sizeof(ops) / sizeof(ops[0])];

const op &pick_op()
{
	int total = 0;
	for (const op &o : ops)
		total += o.weight;
	int w = r.below(total);
	for (const op &o : ops) {
		if (w < o.weight)
			return o;
		w -= o.weight;
	}
	return ops[0];
}

long meminfo(const char *key)
{
	static char text[4096];
	if (uslurp(PROC "/meminfo", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, key);
}

// Each slab cache's bytes in use, to name the caches a leak shows in.
struct cache_use {
	char name[28];
	long bytes;
};
constexpr int NCACHES = 160;
int slab_caches(cache_use *out)
{
	static char text[65536];
	if (uslurp_all(PROC "/slabinfo", text, sizeof(text)) <= 0)
		return 0;
	int n = 0;
	uslab_each(text, [&](const char *name, long len, long bytes) {
		if (n == NCACHES)
			return;
		long k = len < (long)sizeof(out[n].name) - 1 ? len : (long)sizeof(out[n].name) - 1;
		umemcpy(out[n].name, name, k);
		out[n].name[k] = 0;
		out[n++].bytes = bytes;
	});
	return n;
}
cache_use caches_before[NCACHES], caches_after[NCACHES];

void print_grown_caches(int nb)
{
	int na = slab_caches(caches_after);
	for (int i = 0; i < na; i++) {
		long was = 0;
		for (int j = 0; j < nb; j++)
			if (!umemcmp(caches_before[j].name, caches_after[i].name, sizeof(caches_after[i].name)))
				was = caches_before[j].bytes;
		if (caches_after[i].bytes - was >= 4096)
			uprintf("mmfuzz: slab cache %s: %ld bytes then %ld\n", caches_after[i].name, was,
				caches_after[i].bytes);
	}
}

struct usage {
	long free_kb, cpu_lists_kb, slab_kb, tables_kb;
};
usage usage_now()
{
	// Files and inodes are freed after a grace period, and each CPU's
	// share of the counters is folded in once a second: let both pass.
	usleep_ms(1500);
	long fd = sc(__NR_open, (long)PROC "/sys/vm/drop_caches", 1);
	if (fd >= 0) {
		uwrite(fd, "3\n", 2);
		sc(__NR_close, fd);
	}
	return {meminfo("MemFree:"), ucpu_lists_free_kb(PROC "/zoneinfo"), meminfo("Slab:"), meminfo("PageTables:")};
}

int open_file(const char *path, long flags)
{
	return (int)sc(__NR_open, (long)path, flags, 0600);
}

void set_up_files()
{
	static const char *const names[2] = {TMP "/f0", TMP "/f1"};
	static u32 buf[WORDS];
	for (int k = 0; k < 2; k++) {
		object &o = objs[k];
		umemset(&o, 0, sizeof(o));
		o.live = true;
		o.k = kind::file;
		o.npages = FILE_PAGES;
		o.fd = open_file(names[k], O_RDWR_ | O_CREAT_ | O_TRUNC_);
		CHECK(o.fd >= 0);
		for (int i = 0; i < FILE_PAGES; i++) {
			o.tag[i] = i % 5 ? next_tag++ : 0;
			for (long w = 0; w < WORDS; w++)
				buf[w] = word(o.tag[i], w);
			CHECK(ufull(__NR_write, o.fd, buf, PAGE));
		}
		stat64_rec st;
		CHECK_EQ(sc(__NR_fstat64, o.fd, (long)&st), 0);
		o.ino = (unsigned long)st.st_ino;
	}
	rofd = open_file(names[1], O_RDONLY_);
	CHECK(rofd >= 0);
}

void tear_down()
{
	CHECK_EQ(sc(__NR_munmap, (long)BASE, NP * PAGE), 0);
	for (int i = 0; i < NP; i++)
		drop(i);
	CHECK_EQ(sc(__NR_brk, (long)brk0), (long)brk0);
	brk_now = brk0;
	sc(__NR_close, objs[0].fd);
	sc(__NR_close, objs[1].fd);
	sc(__NR_close, rofd);
	CHECK_EQ(sc(__NR_unlink, (long)TMP "/f0"), 0);
	CHECK_EQ(sc(__NR_unlink, (long)TMP "/f1"), 0);
}

void run(u32 seed, int steps)
{
	r.s = seed;
	set_up_files();
	for (int s = 0; s < steps; s++) {
		step_no++;
		const op &o = pick_op();
		step_name = o.name;
		unsigned long calls = t.calls + t.pages_written + t.forks + t.threads;
		o.fn();
		if (t.calls + t.pages_written + t.forks + t.threads != calls)
			ran[&o - ops]++;
		verify_all();
		verify_maps();
		t.steps++;
	}
	tear_down();
}

} // namespace

int test_main(int, char **)
{
	group("memory calls against a model");
	sc(__NR_mkdir, (long)PROC, 0555);
	sc(__NR_mkdir, (long)TMP, 0755);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0), 0);
	CHECK_EQ(sc(__NR_mount, (long)"tmpfs", (long)TMP, (long)"tmpfs", 0, 0), 0);
	catch_faults();
	brk0 = brk_now = (unsigned long)sc(__NR_brk, 0);
	brk_base = (brk0 + PAGE - 1) & ~(PAGE - 1);
	for (auto &p : pages)
		p.obj = -1;
	// A first round warms the caches the kernel keeps, so the later ones
	// show what they leave behind.
	run(0x1234567, 40);
	usage before = usage_now();
	int ncaches = slab_caches(caches_before);
	// Every cache slabinfo lists is named, so a leak shows in the one
	// that holds it: their bytes add up to the file's count taken next.
	long named = 0, counted = uslab_bytes(PROC "/slabinfo");
	for (int i = 0; i < ncaches; i++)
		named += caches_before[i].bytes;
	CHECK(counted > 0 && named > counted - 16384 && named < counted + 16384);
	static const u32 seeds[] = {0x9e3779b9, 0x7f4a7c15, 0xbb67ae85, 0x3c6ef372, 11, 22, 33, 44, 55, 66, 77, 88, 99, 111};
	for (u32 seed : seeds)
		run(seed, 800);
	usage after = usage_now();
	uprintf("mmfuzz: %lu steps, %lu calls, %lu pages read, %lu written, %lu faults, %lu forks, %lu threads, "
		"%lu bad arguments, %lu mismatches\n",
		t.steps, t.calls, t.pages_read, t.pages_written, t.faults, t.forks, t.threads, t.bad_args,
		t.mismatches);
	uprintf("mmfuzz: free kB %ld then %ld, on CPU lists %ld then %ld, slab kB %ld then %ld, page tables kB %ld "
		"then %ld\n",
		before.free_kb, after.free_kb, before.cpu_lists_kb, after.cpu_lists_kb, before.slab_kb, after.slab_kb,
		before.tables_kb, after.tables_kb);
	print_grown_caches(ncaches);
	for (const op &o : ops)
		uprintf("mmfuzz: %s acted in %lu steps\n", o.name, ran[&o - ops]);
	CHECK_EQ(t.mismatches, 0);
	CHECK(t.faults > 0 && t.forks > 0 && t.bad_args > 0);
	// Pages on the CPUs' lists are free, and how many sit there varies
	// from one count to the next by more than the margin (1 run in 30
	// under load): the comparison counts them with MemFree.
	CHECK(before.free_kb > 0 && before.cpu_lists_kb >= 0 && after.cpu_lists_kb >= 0);
	CHECK((before.free_kb + before.cpu_lists_kb) - (after.free_kb + after.cpu_lists_kb) <= 512);
	// Each CPU holds a slab of its own per cache, counted as in use.
	CHECK(after.slab_kb - before.slab_kb <= 128);
	CHECK(before.tables_kb >= 0 && after.tables_kb - before.tables_kb <= 16);
	return 0;
}
