// /proc from user mode: the program mounts it, then parses its own entries
// and checks them against what it knows of itself (pid, parent, state,
// command line, a mapping it just made, descriptors it opened, a limit it
// set), a sleeping child's entries, the missing links and memory of a
// kernel thread and a zombie, the system files' formats, the root listing,
// and the errors of bad offsets, seeks and writes.
#include "runtime/ulib.h"
#include <kavix/mman.h>

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_DIRECTORY = 0200000;
constexpr long SEEK_SET = 0, SEEK_END = 2;

long sopen(const char *p, long flags) { return sc(__NR_open, (long)p, flags, 0); }

// The whole file (up to size - 1 bytes), zero-terminated; its length or an error.
long slurp(const char *path, char *buf, long size)
{
	long fd = sopen(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long total = 0;
	for (;;) {
		// Small reads: a file must come out whole across many calls.
		long want = size - 1 - total < 61 ? size - 1 - total : 61;
		if (want <= 0)
			break;
		long n = sc(__NR_read, fd, (long)(buf + total), want);
		if (n < 0) {
			total = n;
			break;
		}
		if (n == 0)
			break;
		total += n;
	}
	sc(__NR_close, fd);
	if (total >= 0)
		buf[total] = 0;
	return total;
}

bool has_text(const char *text, const char *what)
{
	unsigned long n = 0;
	while (what[n])
		n++;
	for (; *text; text++)
		if (!umemcmp(text, what, n))
			return true;
	return false;
}

// Formats n in decimal; returns the length.
int fmt_dec(char *out, long n)
{
	char tmp[16];
	int len = 0;
	bool neg = n < 0;
	unsigned long v = neg ? (unsigned long)-n : (unsigned long)n;
	do {
		tmp[len++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	int k = 0;
	if (neg)
		out[k++] = '-';
	while (len)
		out[k++] = tmp[--len];
	out[k] = 0;
	return k;
}

// The text after the first line starting with key, or null.
const char *field(const char *text, const char *key)
{
	unsigned long kl = ustrlen(key);
	const char *p = text;
	while (*p) {
		if (!umemcmp(p, key, kl))
			return p + kl;
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return nullptr;
}

// Parses an unsigned decimal (skipping blanks); advances *pp.
long parse_num(const char **pp)
{
	const char *p = *pp;
	while (*p == ' ' || *p == '\t')
		p++;
	bool neg = *p == '-';
	if (neg)
		p++;
	long v = 0;
	bool any = false;
	while (*p >= '0' && *p <= '9') {
		v = v * 10 + (*p++ - '0');
		any = true;
	}
	*pp = p;
	if (!any)
		return -999999;
	return neg ? -v : v;
}

// Unsigned arithmetic: kernel addresses overflow a long.
unsigned long parse_hex(const char **pp)
{
	const char *p = *pp;
	unsigned long v = 0;
	for (;;) {
		char c = *p;
		int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
		if (d < 0)
			break;
		v = v * 16 + (unsigned long)d;
		p++;
	}
	*pp = p;
	return v;
}

// Fields 1-4 of a stat line: pid, comm, state, ppid.
struct stat_head {
	long pid;
	char comm[17];
	char state;
	long ppid;
};

bool parse_stat(const char *s, stat_head *h)
{
	const char *p = s;
	h->pid = parse_num(&p);
	if (p[0] != ' ' || p[1] != '(')
		return false;
	p += 2;
	// The name may hold anything; it ends at the last ')'.
	const char *end = p;
	for (const char *q = p; *q; q++)
		if (*q == ')')
			end = q;
	long n = end - p;
	if (n > 16)
		return false;
	umemcpy(h->comm, p, (unsigned long)n);
	h->comm[n] = 0;
	p = end + 1;
	if (p[0] != ' ')
		return false;
	h->state = p[1];
	p += 2;
	h->ppid = parse_num(&p);
	return true;
}

char buf[8192];
char path[64];

void mount_proc(void)
{
	group("mount");
	long r = sc(__NR_mkdir, (long)"/proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
	struct {
		long f_type, f_bsize;
		long rest[20];
	} st;
	CHECK_EQ(sc(__NR_statfs, (long)"/proc", (long)&st), 0);
	CHECK_EQ(st.f_type, 0x9fa0);
	// A second mount in the same pid namespace shares the super block.
	CHECK_EQ(sc(__NR_mkdir, (long)"/proc2", 0555), 0);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc2", (long)"proc", 0, 0), 0);
	char a[32], b[32];
	long la = sc(__NR_readlink, (long)"/proc/self", (long)a, sizeof(a));
	long lb = sc(__NR_readlink, (long)"/proc2/self", (long)b, sizeof(b));
	CHECK(la > 0 && la == lb && !umemcmp(a, b, (unsigned long)la));
	CHECK_EQ(sc(__NR_umount2, (long)"/proc2", 0), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/proc2"), 0);
}

void test_self(int argc, char **argv)
{
	group("self");
	long pid = sc(__NR_getpid), ppid = sc(__NR_getppid);
	char want[16];
	int wl = fmt_dec(want, pid);
	char got[32];
	CHECK_EQ(sc(__NR_readlink, (long)"/proc/self", (long)got, sizeof(got)), wl);
	CHECK(!umemcmp(got, want, (unsigned long)wl));

	CHECK(slurp("/proc/self/stat", buf, sizeof(buf)) > 0);
	stat_head h;
	CHECK(parse_stat(buf, &h));
	CHECK_EQ(h.pid, pid);
	CHECK_EQ(h.ppid, ppid);
	CHECK_EQ(h.state, 'R');
	CHECK(!umemcmp(h.comm, "proc", 5));

	CHECK(slurp("/proc/self/status", buf, sizeof(buf)) > 0);
	const char *p = field(buf, "Name:\t");
	CHECK(p && !umemcmp(p, "proc\n", 5));
	p = field(buf, "State:\t");
	CHECK(p && !umemcmp(p, "R (running)\n", 12));
	p = field(buf, "Pid:\t");
	CHECK(p && parse_num(&p) == pid);
	p = field(buf, "PPid:\t");
	CHECK(p && parse_num(&p) == ppid);
	p = field(buf, "Tgid:\t");
	CHECK(p && parse_num(&p) == pid);
	p = field(buf, "Uid:\t");
	CHECK(p && parse_num(&p) == sc(__NR_getuid32));
	p = field(buf, "VmSize:\t");
	long vmsize = p ? parse_num(&p) : -1;
	CHECK(vmsize > 0);
	p = field(buf, "Threads:\t");
	CHECK(p && parse_num(&p) == 1);
	// The host's beancounter owns us and our address space; a kernel
	// thread has no address space to charge.
	p = field(buf, "TaskUB:\t");
	CHECK(p && !umemcmp(p, "0\nMMUB:\t0\n", 10));
	CHECK(slurp("/proc/2/status", buf, sizeof(buf)) > 0);
	p = field(buf, "TaskUB:\t");
	CHECK(p && !umemcmp(p, "0\nMMUB:\tN/A\n", 12));
	long sl = slurp("/proc/self/stat", buf, sizeof(buf));
	CHECK(sl > 5 && !umemcmp(buf + sl - 5, " 0 0\n", 5));

	// statm's size in pages is status's VmSize in kB.
	CHECK(slurp("/proc/self/statm", buf, sizeof(buf)) > 0);
	p = buf;
	long size = parse_num(&p), resident = parse_num(&p);
	CHECK_EQ(size * 4, vmsize);
	CHECK(resident > 0 && resident <= size);

	// cmdline: the arguments with their terminating zeros.
	long n = slurp("/proc/self/cmdline", buf, sizeof(buf));
	long want_len = 0;
	for (int i = 0; i < argc; i++)
		want_len += (long)ustrlen(argv[i]) + 1;
	CHECK_EQ(n, want_len);
	CHECK(n > 0 && !umemcmp(buf, argv[0], ustrlen(argv[0]) + 1));

	// environ: the environment as the program got it.
	n = slurp("/proc/self/environ", buf, sizeof(buf));
	CHECK(n > 0 && uenviron[0] && !umemcmp(buf, uenviron[0], ustrlen(uenviron[0]) + 1));
	// Past 4 GiB is past its end, not back at its start.
	long efd = sopen("/proc/self/environ", O_RDONLY);
	CHECK_EQ(sc(__NR_pread64, efd, (long)buf, 4, 0, 1), 0);
	sc(__NR_close, efd);

	CHECK_EQ(sc(__NR_chdir, (long)"/bin"), 0);
	CHECK_EQ(sc(__NR_readlink, (long)"/proc/self/cwd", (long)got, sizeof(got)), 4);
	CHECK(!umemcmp(got, "/bin", 4));
	CHECK_EQ(sc(__NR_chdir, (long)"/"), 0);
	n = sc(__NR_readlink, (long)"/proc/self/exe", (long)got, sizeof(got));
	CHECK(n == 9 && !umemcmp(got, "/bin/proc", 9));
	// Through the links: the directory and the program.
	long fd = sopen("/proc/self/root/bin", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	sc(__NR_close, fd);
}

void test_maps(void)
{
	group("maps");
	long base = sc(__NR_mmap2, 0, 3 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(base));
	long rw = sc(__NR_mmap2, 0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(rw));
	CHECK(slurp("/proc/self/maps", buf, sizeof(buf)) > 0);
	bool found_ro = false, found_rw = false, found_exe = false, found_stack = false;
	for (const char *p = buf; *p;) {
		const char *line = p;
		long start = (long)parse_hex(&p);
		p++; // '-'
		long end = (long)parse_hex(&p);
		char perms[5];
		umemcpy(perms, p + 1, 4);
		perms[4] = 0;
		if (start == base && end == base + 3 * 4096 && !umemcmp(perms, "r--p", 4))
			found_ro = true;
		if (start == rw && end == rw + 4096 && !umemcmp(perms, "rwxp", 4))
			found_rw = true;
		while (*p && *p != '\n')
			p++;
		if (p - line > 9 && !umemcmp(p - 9, "/bin/proc", 9) && perms[2] == 'x')
			found_exe = true;
		if (p - line > 7 && !umemcmp(p - 7, "[stack]", 7))
			found_stack = true;
		if (*p)
			p++;
	}
	CHECK(found_ro);
	CHECK(found_rw);
	CHECK(found_exe);
	CHECK(found_stack);
	sc(__NR_munmap, base, 3 * 4096);
	sc(__NR_munmap, rw, 4096);
	// The listing no longer shows the area.
	CHECK(slurp("/proc/self/maps", buf, sizeof(buf)) > 0);
	const char *p = buf;
	bool still = false;
	while (*p) {
		if ((long)parse_hex(&p) == base)
			still = true;
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	CHECK(!still);
}

void test_fds_and_limits(void)
{
	group("fds");
	long fd = sopen("/proc/version", O_RDONLY);
	CHECK(fd >= 0);
	char name[32] = "/proc/self/fd/";
	fmt_dec(name + 14, fd);
	char got[64];
	long n = sc(__NR_readlink, (long)name, (long)got, sizeof(got));
	CHECK(n == 13 && !umemcmp(got, "/proc/version", 13));
	sc(__NR_close, fd);
	CHECK_EQ(sc(__NR_readlink, (long)name, (long)got, sizeof(got)), -ENOENT);

	group("limits");
	struct {
		unsigned long cur, max;
	} rl = {100, 200};
	CHECK_EQ(sc(__NR_setrlimit, 7 /* RLIMIT_NOFILE */, (long)&rl), 0);
	CHECK(slurp("/proc/self/limits", buf, sizeof(buf)) > 0);
	CHECK(!umemcmp(buf, "Limit                     Soft Limit           Hard Limit           Units     \n", 79));
	const char *p = field(buf, "Max open files            ");
	CHECK(p && !umemcmp(p, "100                  200                  files     \n", 52));
	p = field(buf, "Max nice priority         ");
	// Rows without a unit end right after the two padded limits.
	CHECK(p && p[42] == '\n');
}

int sleeper(void *)
{
	for (;;)
		sc(__NR_pause);
	return 0;
}

// The child's proc directory in dir (its length returned; path holds it
// too), once the child's stat line shows the state (or after 1000 looks).
int child_in_state(long pid, char state, char *dir, stat_head *h)
{
	umemcpy(dir, "/proc/", 7);
	int dl = 6 + fmt_dec(dir + 6, pid);
	umemcpy(path, dir, (unsigned long)dl);
	umemcpy(path + dl, "/stat", 6);
	for (int i = 0; i < 1000; i++) {
		CHECK(slurp(path, buf, sizeof(buf)) > 0);
		CHECK(parse_stat(buf, h));
		if (h->state == state)
			break;
		sc(__NR_sched_yield);
	}
	return dl;
}

void test_child(void)
{
	group("child");
	long pid = ufork();
	if (pid == 0) {
		sleeper(nullptr);
		uexit(0);
	}
	CHECK(pid > 0);
	char dir[32];
	stat_head h = {};
	int dl = child_in_state(pid, 'S', dir, &h);
	CHECK_EQ(h.pid, pid);
	CHECK_EQ(h.state, 'S');
	CHECK_EQ(h.ppid, sc(__NR_getpid));
	// A sleeper names the function it waits in; a running task shows 0.
	umemcpy(path + dl, "/wchan", 7);
	CHECK(slurp(path, buf, sizeof(buf)) > 0);
	CHECK((buf[0] >= 'a' && buf[0] <= 'z') || buf[0] == '_');
	CHECK(slurp("/proc/self/wchan", buf, sizeof(buf)) == 1 && buf[0] == '0');

	// The root lists it, and the task directory lists its one thread.
	umemcpy(path + dl, "/task", 6);
	long fd = sopen(path, O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	long n = sc(__NR_getdents64, fd, (long)buf, sizeof(buf));
	CHECK(n > 0);
	int entries = 0;
	bool self_thread = false;
	for (long off = 0; off < n;) {
		unsigned short reclen = *(unsigned short *)(buf + off + 16);
		const char *nm = buf + off + 19;
		entries++;
		if (!umemcmp(nm, dir + 6, (unsigned long)(dl - 6) + 1))
			self_thread = true;
		off += reclen;
	}
	CHECK_EQ(entries, 3);
	CHECK(self_thread);
	sc(__NR_close, fd);

	// An open file of the process outlives it with errors, not faults.
	umemcpy(path + dl, "/status", 8);
	long sfd = sopen(path, O_RDONLY);
	CHECK(sfd >= 0);
	CHECK_EQ(sc(__NR_kill, pid, 9), 0);
	int status = 0;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 9);
	CHECK_EQ(sc(__NR_read, sfd, (long)buf, 100), -ESRCH);
	sc(__NR_close, sfd);
	CHECK_EQ(sopen(dir, O_RDONLY), -ENOENT);
	CHECK_EQ(sopen(path, O_RDONLY), -ENOENT);
}

// The links and memory of tasks that have no address space or file-system
// context (a kernel thread, a zombie) are missing, not faults: every way of
// reaching a link answers -ENOENT, reading the memory fails, and the proc
// entries' counts stay whole however often it is tried.
void expect_no_link(const char *dir, const char *name)
{
	char p[48];
	unsigned long dl = ustrlen(dir), nl = ustrlen(name);
	umemcpy(p, dir, dl);
	umemcpy(p + dl, name, nl + 1);
	char text[64];
	stat64_rec st;
	for (int i = 0; i < 20; i++) {
		long fd = sopen(p, O_RDONLY);
		if (fd >= 0)
			sc(__NR_close, fd);
		CHECK_EQ(fd, -ENOENT);
		CHECK_EQ(sc(__NR_readlink, (long)p, (long)text, sizeof(text)), -ENOENT);
		CHECK_EQ(sc(__NR_stat64, (long)p, (long)&st), -ENOENT);
		CHECK_EQ(sc(__NR_lstat64, (long)p, (long)&st), 0);
		CHECK_EQ(st.st_mode & 0170000, 0120000);
	}
}

void expect_no_memory(const char *dir)
{
	char p[48];
	unsigned long dl = ustrlen(dir);
	umemcpy(p, dir, dl);
	umemcpy(p + dl, "mem", 4);
	for (int i = 0; i < 20; i++) {
		long fd = sopen(p, O_RDONLY);
		CHECK(fd >= 0);
		long word = 0;
		CHECK(sc(__NR_pread64, fd, (long)&word, sizeof(word), 0x08048000L, 0) < 0);
		CHECK(sc(__NR_read, fd, (long)buf, sizeof(buf)) < 0);
		sc(__NR_close, fd);
	}
}

void test_taskless_links(void)
{
	group("links without context");
	// kthreadd has no address space.
	expect_no_link("/proc/2/", "exe");
	expect_no_memory("/proc/2/");
	long pid = ufork();
	if (pid == 0)
		uexit(0);
	CHECK(pid > 0);
	char dir[32];
	stat_head h = {};
	int dl = child_in_state(pid, 'Z', dir, &h);
	CHECK_EQ(h.state, 'Z');
	umemcpy(dir + dl, "/", 2);
	static const char *const names[] = {"exe", "cwd", "root"};
	for (const char *name : names)
		expect_no_link(dir, name);
	expect_no_memory(dir);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
}

void test_root_listing(void)
{
	group("listing");
	long fd = sopen("/proc", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	char me[16];
	fmt_dec(me, sc(__NR_getpid));
	bool seen_self = false, seen_me = false, seen_version = false, seen_one = false;
	int dots = 0;
	for (;;) {
		// Small buffers: the listing resumes across many calls.
		long n = sc(__NR_getdents64, fd, (long)buf, 96);
		CHECK(n >= 0);
		if (n <= 0)
			break;
		for (long off = 0; off < n;) {
			unsigned short reclen = *(unsigned short *)(buf + off + 16);
			const char *nm = buf + off + 19;
			if (!umemcmp(nm, "self", 5))
				seen_self = true;
			if (!umemcmp(nm, me, ustrlen(me) + 1))
				seen_me = true;
			if (!umemcmp(nm, "version", 8))
				seen_version = true;
			if (!umemcmp(nm, "1", 2))
				seen_one = true;
			if (!umemcmp(nm, ".", 2) || !umemcmp(nm, "..", 3))
				dots++;
			off += reclen;
		}
	}
	CHECK(seen_self && seen_me && seen_version && seen_one);
	CHECK_EQ(dots, 2);
	sc(__NR_close, fd);
	// Names that are not plain process numbers.
	static const char *const bad[] = {"/proc/0001", "/proc/4294967295", "/proc/12x", "/proc/-1", "/proc/999999"};
	for (const char *b : bad)
		CHECK_EQ(sopen(b, O_RDONLY), -ENOENT);
}

// The log reader never blocks when asked not to, and a SysRq command
// written to the trigger file (an unknown key prints the help line) makes
// the log readable again with that text.
void test_kmsg_and_sysrq(void)
{
	group("kmsg and sysrq");
	constexpr long O_NONBLOCK_ = 04000;
	constexpr short POLLIN_ = 1;
	struct {
		int fd;
		short events, revents;
	} pf;
	long k = sopen("/proc/kmsg", O_RDONLY | O_NONBLOCK_);
	CHECK(k >= 0);
	long r = 0;
	for (int i = 0; i < 100000 && (r = sc(__NR_read, k, (long)buf, sizeof(buf))) > 0; i++)
		;
	CHECK_EQ(r, -EAGAIN);
	// A blocking reader of the drained log sleeps (rather than spinning in
	// restarts) until a message comes.
	long pid = ufork();
	if (pid == 0) {
		long kb = sopen("/proc/kmsg", O_RDONLY);
		uexit(kb >= 0 && sc(__NR_read, kb, (long)buf, sizeof(buf)) > 0 ? 0 : 1);
	}
	CHECK(pid > 0);
	char dir[32];
	stat_head h = {};
	child_in_state(pid, 'S', dir, &h);
	CHECK_EQ(h.state, 'S');
	long t = sopen("/proc/sysrq-trigger", O_WRONLY);
	CHECK_EQ(sc(__NR_write, t, (long)"?", 1), 1);
	sc(__NR_close, t);
	int status = -1;
	CHECK_EQ(sc(__NR_wait4, pid, (long)&status, 0, 0), pid);
	CHECK_EQ(status, 0);
	t = sopen("/proc/sysrq-trigger", O_WRONLY);
	CHECK(t >= 0);
	CHECK_EQ(sc(__NR_write, t, (long)"", 0), 0);
	CHECK_EQ(sc(__NR_write, t, (long)"?\nb", 3), 3); // nothing after the newline runs
	sc(__NR_close, t);
	pf.fd = (int)k;
	pf.events = POLLIN_;
	pf.revents = 0;
	CHECK_EQ(sc(__NR_poll, (long)&pf, 1, 0), 1);
	CHECK(pf.revents & POLLIN_);
	bool seen = false;
	for (int i = 0; i < 100 && !seen && (r = sc(__NR_read, k, (long)buf, sizeof(buf) - 1)) > 0; i++) {
		buf[r] = 0;
		for (long j = 0; j + 10 <= r && !seen; j++)
			seen = !umemcmp(buf + j, "SysRq HELP", 10);
	}
	CHECK(seen);

	// 'q' prints the timer report that /proc/timer_list shows.
	t = sopen("/proc/sysrq-trigger", O_WRONLY);
	CHECK_EQ(sc(__NR_write, t, (long)"q", 1), 1);
	sc(__NR_close, t);
	static char log[16384];
	long got = 0;
	for (int i = 0; i < 1000 && got < (long)sizeof(log) - 1 &&
			(r = sc(__NR_read, k, (long)(log + got), (long)sizeof(log) - 1 - got)) > 0;
	     i++)
		got += r;
	log[got] = 0;
	CHECK(has_text(log, "Show Pending Timers\n"));
	CHECK(has_text(log, "Timer List Version: v0.3\n"));
	sc(__NR_close, k);
	CHECK(slurp("/proc/timer_list", buf, sizeof(buf)) > 0);
	CHECK(!umemcmp(buf, "Timer List Version: v0.3\nHRTIMER_MAX_CLOCK_BASES: 2\nnow at ", 59));
	CHECK(has_text(buf, "\ncpu: 0\n clock 0:\n  .index:      0\n"));
	CHECK(has_text(buf, "\n clock 1:\n  .index:      1\n"));
	CHECK(has_text(buf, "active timers:\n"));
	CHECK(has_text(buf, "  .nohz_mode      : "));
	CHECK(has_text(buf, "\njiffies: "));
}

// The value after `name` and a space at a line's start, or -1.
long field_value(const char *text, const char *name)
{
	unsigned long n = ustrlen(name);
	for (const char *p = text; *p;) {
		if (!umemcmp(p, name, n) && p[n] == ' ') {
			p += n;
			return parse_num(&p);
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return -1;
}

// The memory reports: vmstat's 50 counters in order, with page faults that
// follow the test's own touches; buddyinfo's eleven orders per zone; the
// fixed head of pagetypeinfo; zoneinfo's free pages against vmstat's.
void test_memory_reports(void)
{
	group("memory reports");
	static char vm1[4096], vm2[4096];
	CHECK(slurp("/proc/vmstat", vm1, sizeof(vm1)) > 0);
	int lines = 0;
	for (const char *p = vm1; *p; p++)
		lines += *p == '\n';
	CHECK_EQ(lines, 50);
	CHECK(!umemcmp(vm1, "nr_free_pages ", 14));
	long faults = field_value(vm1, "pgfault");
	CHECK(faults > 0 && field_value(vm1, "nr_free_pages") > 0);
	CHECK(field_value(vm1, "pgrotated") >= 0);
	long a = sc(__NR_mmap2, 0, 16 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(a));
	for (int i = 0; i < 16; i++)
		((volatile char *)a)[i * 4096] = 1;
	CHECK(slurp("/proc/vmstat", vm2, sizeof(vm2)) > 0);
	CHECK(field_value(vm2, "pgfault") >= faults + 16);
	sc(__NR_munmap, a, 16 * 4096);

	CHECK(slurp("/proc/buddyinfo", buf, sizeof(buf)) > 0);
	CHECK(!umemcmp(buf, "Node 0, zone ", 13));
	const char *p = buf + 13;
	while (*p == ' ')
		p++;
	while (*p && *p != ' ')
		p++;
	int orders = 0;
	for (;;) {
		while (*p == ' ')
			p++;
		if (*p < '0' || *p > '9')
			break;
		parse_num(&p);
		orders++;
	}
	CHECK_EQ(orders, 11);
	CHECK(*p == '\n');

	CHECK(slurp("/proc/pagetypeinfo", buf, sizeof(buf)) > 0);
	CHECK(!umemcmp(buf, "Page block order: 10\nPages per block:  1024\n\n", 45));

	static char zi[65536];
	CHECK(slurp("/proc/zoneinfo", zi, sizeof(zi)) > 0);
	CHECK(!umemcmp(zi, "Node 0, zone ", 13));
	long free_sum = 0;
	for (const char *q = zi; *q; q++)
		if (!umemcmp(q, "\n  pages free     ", 18)) {
			const char *r = q + 18;
			free_sum += parse_num(&r);
		}
	long vm_free = field_value(vm2, "nr_free_pages");
	// Read at different moments: the two agree to within what the test's
	// own reads may have taken.
	CHECK(free_sum > 0 && free_sum <= vm_free + 256 && free_sum + 256 >= vm_free);

	// Each CPU's threshold for folding its counter deltas grows with the
	// CPUs on line and the zone's size in 128 MB: 2 x fls(cpus) x
	// (1 + fls(size)), at most 125. It is recomputed when a CPU dies, not
	// when one comes up: after a CPU went and came back it is the figure
	// for fewer CPUs.
	CHECK(slurp("/proc/cpuinfo", buf, sizeof(buf)) > 0);
	int cpus = 0;
	for (const char *q = buf; (q = field(q, "processor\t: ")); q++)
		cpus++;
	auto fls = [](long x) {
		int n = 0;
		for (; x; x >>= 1)
			n++;
		return n;
	};
	int zones = 0;
	for (const char *q = zi; (q = field(q, "        present  ")); zones++) {
		long present = parse_num(&q);
		const char *t = field(q, "  vm stats threshold: ");
		long got = t ? parse_num(&t) : -1;
		bool known = false;
		for (int online = 1; online <= cpus; online++) {
			long want = 2 * fls(online) * (1 + fls(present / 32768));
			known |= got == (want > 125 ? 125 : want);
		}
		CHECK(known);
	}
	CHECK(cpus >= 1 && zones >= 1);
}

// The smaps counters of the area starting at start, in kB, or false.
struct smaps_area {
	long size, rss, shared_clean, shared_dirty, private_clean, private_dirty, referenced;
};

bool smaps_of(long start, smaps_area *out)
{
	static char sm[32768];
	if (slurp("/proc/self/smaps", sm, sizeof(sm)) <= 0)
		return false;
	static const char *const keys[] = {"Size:", "Rss:", "Shared_Clean:", "Shared_Dirty:", "Private_Clean:",
					   "Private_Dirty:", "Referenced:"};
	for (const char *p = sm; *p;) {
		const char *q = p;
		if ((long)parse_hex(&q) == start && *q == '-') {
			long *v = &out->size;
			for (const char *k : keys) {
				while (*p && *p != '\n')
					p++;
				p++;
				unsigned long kl = ustrlen(k);
				if (umemcmp(p, k, kl))
					return false;
				const char *r = p + kl;
				*v++ = parse_num(&r);
				if (umemcmp(r, " kB\n", 4))
					return false;
			}
			return true;
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return false;
}

long write_file(const char *file, const char *text) { return uwrite_file(file, text, (long)ustrlen(text)); }

// The file read one byte a call, up to max bytes: how many it gave.
long read_bytewise(const char *file, char *out, long max)
{
	long fd = sopen(file, O_RDONLY);
	if (fd < 0)
		return fd;
	long got = 0;
	while (got < max && sc(__NR_read, fd, (long)(out + got), 1) == 1)
		got++;
	sc(__NR_close, fd);
	return got;
}

// smaps counts the pages the test touched, privately until a fork shares
// them; clear_refs forgets which were referenced until they are touched again.
void test_smaps(void)
{
	group("smaps");
	long a = sc(__NR_mmap2, 0, 8 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(a));
	for (int i = 0; i < 5; i++)
		((volatile char *)a)[i * 4096] = 1;
	smaps_area s = {};
	CHECK(smaps_of(a, &s));
	CHECK(s.size == 32 && s.rss == 20 && s.private_dirty == 20 && s.referenced == 20);
	CHECK(s.shared_clean == 0 && s.shared_dirty == 0 && s.private_clean == 0);

	CHECK_EQ(write_file("/proc/self/clear_refs", "1\n"), 2);
	CHECK_EQ(write_file("/proc/self/clear_refs", "0"), -EINVAL);
	CHECK(smaps_of(a, &s));
	CHECK(s.rss == 20 && s.referenced == 0);
	(void)((volatile char *)a)[0];
	(void)((volatile char *)a)[4096];
	CHECK(smaps_of(a, &s));
	CHECK_EQ(s.referenced, 8);

	long pid = ufork();
	if (pid == 0) {
		sleeper(nullptr);
		uexit(0);
	}
	CHECK(pid > 0);
	CHECK(smaps_of(a, &s));
	CHECK(s.rss == 20 && s.shared_dirty + s.shared_clean == 20 && s.private_dirty == 0);
	sc(__NR_kill, pid, 9);
	int status = 0;
	CHECK_EQ(uwait(pid, &status), pid);
	sc(__NR_munmap, a, 8 * 4096);
}

// auxv as the program received it; fdinfo of a descriptor the test moved;
// the core-dump filter keeps only its five bits; mountstats names /proc.
void test_task_files(char **argv)
{
	group("task files");
	char **p = argv;
	while (*p)
		p++;
	p++;
	while (*p)
		p++;
	const unsigned long *auxv = (const unsigned long *)(p + 1);
	static unsigned long got[64];
	long n = slurp("/proc/self/auxv", (char *)got, sizeof(got));
	CHECK(n > 0 && n % 8 == 0);
	long pairs = n / 8;
	CHECK(got[2 * pairs - 2] == 0);
	bool same = true, pagesz = false;
	for (long i = 0; i < pairs; i++) {
		same = same && got[2 * i] == auxv[2 * i] && got[2 * i + 1] == auxv[2 * i + 1];
		pagesz = pagesz || (got[2 * i] == 6 && got[2 * i + 1] == 4096);
	}
	CHECK(same && pagesz);

	long fd = sopen("/proc/version", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_lseek, fd, 5, SEEK_SET), 5);
	char name[40] = "/proc/self/fdinfo/";
	fmt_dec(name + 18, fd);
	CHECK(slurp(name, buf, sizeof(buf)) > 0);
	CHECK(!umemcmp(buf, "pos:\t5\nflags:\t0", 15));
	const char *q = buf + 14;
	long flags = 0;
	while (*q >= '0' && *q <= '7')
		flags = flags * 8 + (*q++ - '0');
	CHECK(*q == '\n' && (flags & 3) == O_RDONLY);
	sc(__NR_close, fd);
	CHECK_EQ(sopen(name, O_RDONLY), -ENOENT);

	CHECK(slurp("/proc/self/coredump_filter", buf, sizeof(buf)) == 9);
	char old[16];
	umemcpy(old, buf, 9);
	old[9] = 0;
	CHECK_EQ(write_file("/proc/self/coredump_filter", "0x23"), 4);
	CHECK(slurp("/proc/self/coredump_filter", buf, sizeof(buf)) == 9);
	CHECK(!umemcmp(buf, "00000003\n", 9));
	CHECK_EQ(write_file("/proc/self/coredump_filter", "x"), -EINVAL);
	CHECK_EQ(write_file("/proc/self/coredump_filter", old), 9);

	CHECK(slurp("/proc/self/mountstats", buf, sizeof(buf)) > 0);
	CHECK(field(buf, "device proc mounted on /proc with fstype proc\n") != nullptr);
}

// The seven counters of /proc/PATH/io, in their order; false when the text
// is not exactly those lines.
bool read_io(const char *path, unsigned long long out[7], long *text_len = nullptr)
{
	static const char *const keys[7] = {"rchar: ", "wchar: ", "syscr: ", "syscw: ", "read_bytes: ", "write_bytes: ",
					    "cancelled_write_bytes: "};
	// One read call, so that the figures move by a known amount.
	static char text[512];
	long fd = sopen(path, O_RDONLY);
	if (fd < 0)
		return false;
	long n = sc(__NR_read, fd, (long)text, sizeof(text) - 1);
	sc(__NR_close, fd);
	if (n <= 0)
		return false;
	text[n] = 0;
	if (text_len)
		*text_len = n;
	const char *p = text;
	for (int i = 0; i < 7; i++) {
		unsigned long kl = ustrlen(keys[i]);
		if (umemcmp(p, keys[i], kl))
			return false;
		p += kl;
		out[i] = 0;
		if (*p < '0' || *p > '9')
			return false;
		while (*p >= '0' && *p <= '9')
			out[i] = out[i] * 10 + (unsigned long long)(*p++ - '0');
		if (*p++ != '\n')
			return false;
	}
	return *p == 0;
}

enum { RCHAR, WCHAR, SYSCR, SYSCW };

int fresh_counters(void *)
{
	unsigned long long io[7];
	// Nothing the parent moved is carried over; this read is not yet counted.
	return read_io("/proc/self/io", io) && io[RCHAR] == 0 && io[WCHAR] == 0 && io[SYSCR] == 0 && io[SYSCW] == 0
		       ? 0
		       : 1;
}

// The counters move by exactly what the calls between two reads moved:
// the first read of the file itself, plain and vector writes and a read.
void test_io(void)
{
	group("io");
	unsigned long long before[7], after[7];
	long first = 0;
	CHECK(read_io("/proc/self/io", before, &first));
	int fds[2];
	CHECK_EQ(sc(__NR_pipe, (long)fds), 0);
	static char data[1500];
	CHECK_EQ(sc(__NR_write, fds[1], (long)data, 1000), 1000);
	struct {
		void *base;
		unsigned long len;
	} iov[2] = {{data, 300}, {data + 300, 200}};
	CHECK_EQ(sc(__NR_writev, fds[1], (long)iov, 2), 500);
	CHECK_EQ(sc(__NR_read, fds[0], (long)data, sizeof(data)), 1500);
	// A refused transfer is a call all the same; a bad descriptor is not.
	CHECK_EQ(sc(__NR_write, fds[1], (long)16, 10), -EFAULT);
	CHECK_EQ(sc(__NR_read, 999, (long)data, 10), -EBADF);
	sc(__NR_close, fds[0]);
	sc(__NR_close, fds[1]);
	CHECK(read_io("/proc/self/io", after));
	CHECK_EQ(after[RCHAR] - before[RCHAR], 1500 + first);
	CHECK_EQ(after[WCHAR] - before[WCHAR], 1500);
	CHECK_EQ(after[SYSCR] - before[SYSCR], 2);
	CHECK_EQ(after[SYSCW] - before[SYSCW], 3);
	CHECK_EQ(run_child(fresh_counters, nullptr), 0);
}

volatile long mem_word = 0x1234;

// The reader's own memory through its file; the file position is the address.
void test_mem_self(void)
{
	long fd = sopen("/proc/self/mem", 2 /* O_RDWR */);
	CHECK(fd >= 0);
	long addr = (long)&mem_word;
	CHECK_EQ(sc(__NR_lseek, fd, addr, SEEK_SET), addr);
	long word = 0;
	CHECK_EQ(sc(__NR_read, fd, (long)&word, sizeof(word)), 4);
	CHECK_EQ(word, 0x1234);
	CHECK_EQ(sc(__NR_lseek, fd, 0, 1 /* SEEK_CUR */), addr + 4);
	CHECK_EQ(sc(__NR_lseek, fd, -4, 1), addr);
	CHECK_EQ(sc(__NR_lseek, fd, 0, SEEK_END), -EINVAL);
	// Nothing mapped at the first page.
	CHECK_EQ(sc(__NR_lseek, fd, 4096, SEEK_SET), 4096);
	CHECK_EQ(sc(__NR_read, fd, (long)&word, sizeof(word)), -EIO);
	// Nor does the kernel's memory show through it.
	CHECK_EQ(sc(__NR_pread64, fd, (long)&word, sizeof(word), 0xc0001000L, 0), -EIO);
	// The file has no write.
	CHECK_EQ(sc(__NR_write, fd, (long)&word, sizeof(word)), -EINVAL);
	sc(__NR_close, fd);
}

// A child's memory: refused while the child runs free, readable while the
// test traces it and holds it stopped, refused again once let go.
void test_mem_child(void)
{
	int ready[2];
	CHECK_EQ(sc(__NR_pipe, (long)ready), 0);
	long pid = ufork();
	if (pid == 0) {
		mem_word = 0x5678;
		sc(__NR_write, ready[1], (long)"x", 1);
		sleeper(nullptr);
	}
	CHECK(pid > 0);
	char c;
	CHECK_EQ(sc(__NR_read, ready[0], (long)&c, 1), 1);
	sc(__NR_close, ready[0]);
	sc(__NR_close, ready[1]);
	char name[32] = "/proc/";
	umemcpy(name + 6 + fmt_dec(name + 6, pid), "/mem", 5);
	long fd = sopen(name, O_RDONLY);
	CHECK(fd >= 0);
	long word = 0;
	CHECK_EQ(sc(__NR_pread64, fd, (long)&word, sizeof(word), (long)&mem_word, 0), -ESRCH);
	CHECK_EQ(sc(__NR_ptrace, 16 /* ATTACH */, pid, 0, 0), 0);
	int status = 0;
	CHECK_EQ(sc(__NR_wait4, pid, (long)&status, 0x40000000 /* __WALL */, 0), pid);
	CHECK_EQ(status, (19 /* SIGSTOP */ << 8) | 0x7f);
	CHECK_EQ(sc(__NR_pread64, fd, (long)&word, sizeof(word), (long)&mem_word, 0), 4);
	CHECK_EQ(word, 0x5678);
	CHECK_EQ(mem_word, 0x1234);
	CHECK_EQ(sc(__NR_ptrace, 17 /* DETACH */, pid, 0, 0), 0);
	CHECK_EQ(sc(__NR_pread64, fd, (long)&word, sizeof(word), (long)&mem_word, 0), -ESRCH);
	sc(__NR_kill, pid, 9);
	CHECK_EQ(uwait(pid, &status), pid);
	// A descriptor that outlived its process.
	CHECK_EQ(sc(__NR_pread64, fd, (long)&word, sizeof(word), (long)&mem_word, 0), -ESRCH);
	sc(__NR_close, fd);
}

// The program run again with an open mem descriptor: the new program may
// seek it but not read through it.
int mem_after_exec(const char *fdtext)
{
	long fd = 0;
	while (*fdtext >= '0' && *fdtext <= '9')
		fd = fd * 10 + (*fdtext++ - '0');
	long word = 0;
	if (sc(__NR_lseek, fd, (long)&mem_word, SEEK_SET) != (long)&mem_word)
		return 2;
	return sc(__NR_read, fd, (long)&word, sizeof(word)) == -EIO ? 0 : 1;
}

int exec_with_mem(void *)
{
	long fd = sopen("/proc/self/mem", O_RDONLY);
	if (fd < 0)
		return 3;
	char fdtext[16];
	fmt_dec(fdtext, fd);
	const char *argv[] = {"proc", "mem-after-exec", fdtext, nullptr};
	sc(__NR_execve, (long)"/bin/proc", (long)argv, (long)uenviron);
	return 4;
}

void test_mem(void)
{
	group("mem");
	test_mem_self();
	test_mem_child();
	int status = run_child(exec_with_mem, nullptr);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

// The stored configuration, compressed: the same bytes whatever the read
// sizes, as many as the file's size says, a gzip stream, nothing past the end.
void test_config_gz(void)
{
	group("config.gz");
	stat64_rec st = {};
	CHECK_EQ(sc(__NR_stat64, (long)"/proc/config.gz", (long)&st), 0);
	CHECK_EQ(st.st_mode, 0100444);
	long n = slurp("/proc/config.gz", buf, sizeof(buf));
	CHECK(n > 18);
	CHECK_EQ(n, (long)st.st_size);
	const unsigned char *gz = (const unsigned char *)buf;
	CHECK(gz[0] == 0x1f && gz[1] == 0x8b && gz[2] == 8);
	// The trailer's length of the text: the configuration is not empty.
	CHECK(n > 18 && (gz[n - 4] | gz[n - 3] << 8 | gz[n - 2] << 16 | (unsigned long)gz[n - 1] << 24) > 0);

	static char whole[sizeof(buf)];
	long fd = sopen("/proc/config.gz", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_read, fd, (long)whole, sizeof(whole)), n);
	CHECK(!umemcmp(whole, buf, (unsigned long)n));
	CHECK_EQ(sc(__NR_read, fd, (long)whole, sizeof(whole)), 0);
	CHECK_EQ(sc(__NR_pread64, fd, (long)whole, 1, n + 100, 0), 0);
	CHECK_EQ(sc(__NR_pread64, fd, (long)whole, 3, n - 2, 0), 2);
	CHECK(!umemcmp(whole, buf + n - 2, 2));
	// Past 4 GiB is past the end, not the start again: nothing read, and
	// nothing copied beyond the count.
	static const long high_words[] = {1, 256};
	for (long hi : high_words) {
		umemset(whole, 0x5a, 64);
		CHECK_EQ(sc(__NR_pread64, fd, (long)whole, 1, 0, hi), 0);
		long moved = 0;
		for (int i = 0; i < 64; i++)
			moved += whole[i] != 0x5a;
		CHECK_EQ(moved, 0);
	}
	sc(__NR_close, fd);
}

unsigned long kallsyms_lookup(const char *name);

// ioports: the PC's fixed ports and the serial line; iomem: the memory map
// with the kernel image nested in RAM where the symbol table puts it.
void test_resources(void)
{
	group("resources");
	CHECK(slurp("/proc/ioports", buf, sizeof(buf)) > 0);
	static const char *const ports[] = {"0000-001f : dma1\n", "0020-0021 : pic1\n", "0040-0043 : timer0\n",
					    "0060-006f : keyboard\n", "00f0-00ff : fpu\n", "03f8-03ff : serial\n"};
	int seen = 0;
	for (const char *port : ports)
		seen += field(buf, port) != nullptr;
	CHECK_EQ(seen, 6);

	static char mem[8192];
	CHECK(slurp("/proc/iomem", mem, sizeof(mem)) > 0);
	CHECK(field(mem, "000a0000-000bffff : Video RAM area\n") != nullptr);
	unsigned long text = kallsyms_lookup("_text") - 0xc0000000ul, etext = kallsyms_lookup("_etext") - 0xc0000000ul;
	unsigned long ram_kb = 0, ram_start = 0, ram_end = 0;
	bool code_inside = false;
	int bad = 0;
	for (const char *p = mem; *p;) {
		int depth = 0;
		while (*p == ' ')
			p++, depth++;
		unsigned long start = parse_hex(&p);
		if (*p++ != '-')
			bad++;
		unsigned long end = parse_hex(&p);
		if (umemcmp(p, " : ", 3))
			bad++;
		p += 3;
		if (depth == 0 && !umemcmp(p, "System RAM\n", 11)) {
			ram_kb += (end - start + 1) >> 10;
			ram_start = start;
			ram_end = end;
		}
		if (depth == 2 && !umemcmp(p, "Kernel code\n", 12))
			code_inside = start == text && end == etext - 1 && start >= ram_start && end <= ram_end;
		if (end < start || depth % 2)
			bad++;
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	CHECK_EQ(bad, 0);
	CHECK(code_inside);
	CHECK(slurp("/proc/meminfo", buf, sizeof(buf)) > 0);
	const char *q = field(buf, "MemTotal:");
	CHECK(q && (unsigned long)parse_num(&q) <= ram_kb);
}

// Every line of /proc/interrupts that names a handler has its directory,
// with a directory per handler; the affinity file shows a mask with an
// online CPU and refuses masks without one, or every write when the
// controller cannot steer.
void test_irq_dir(void)
{
	group("irq");
	static char ints[4096];
	CHECK(slurp("/proc/interrupts", ints, sizeof(ints)) > 0);
	int lines = 0, found = 0;
	for (const char *p = ints; *p;) {
		while (*p == ' ')
			p++;
		const char *e = p;
		while (*e && *e != '\n')
			e++;
		// A line without a handler (it only counted interrupts) ends in the
		// padding of its flow name; otherwise its last word is a handler's name.
		if (*p >= '0' && *p <= '9' && e > p && e[-1] != ' ') {
			long irq = parse_num(&p);
			lines++;
			const char *w = e;
			while (w > p && w[-1] != ' ')
				w--;
			char dir[48] = "/proc/irq/";
			int l = 10 + fmt_dec(dir + 10, irq);
			dir[l++] = '/';
			umemcpy(dir + l, w, (unsigned long)(e - w));
			dir[l + (e - w)] = 0;
			long fd = sopen(dir, O_RDONLY | O_DIRECTORY);
			found += fd >= 0;
			sc(__NR_close, fd);
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	CHECK(lines > 0);
	CHECK_EQ(found, lines);

	CHECK_EQ(slurp("/proc/irq/0/smp_affinity", buf, sizeof(buf)), 9);
	const char *p = buf;
	unsigned long mask = parse_hex(&p);
	CHECK(*p == '\n' && (mask & 1));
	char old[12];
	umemcpy(old, buf, 9);
	old[9] = 0;
	// A byte at a time gives the same text, newline and all.
	char bytes[16];
	CHECK_EQ(read_bytewise("/proc/irq/0/smp_affinity", bytes, sizeof(bytes)), 9);
	CHECK(!umemcmp(bytes, old, 9));
	long r = write_file("/proc/irq/0/smp_affinity", old);
	CHECK(r == 9 || r == -EIO);
	if (r == 9) {
		CHECK_EQ(write_file("/proc/irq/0/smp_affinity", "80000000\n"), -EINVAL);
		CHECK_EQ(write_file("/proc/irq/0/smp_affinity", "zz\n"), -EINVAL);
	} else {
		CHECK_EQ(write_file("/proc/irq/0/smp_affinity", "1\n"), -EIO);
	}
	CHECK_EQ(slurp("/proc/irq/0/smp_affinity", buf, sizeof(buf)), 9);
	CHECK(!umemcmp(buf, old, 9));
}

// One cache's slabinfo line: its six figures and the slabdata triple.
struct slab_line {
	long active, num, objsize, perslab, pages, sd[3];
};

bool find_slab_line(const char *text, const char *name, slab_line *out)
{
	unsigned long nl = ustrlen(name);
	for (const char *p = text; *p;) {
		if (!umemcmp(p, name, nl) && p[nl] == ' ') {
			p += nl;
			out->active = parse_num(&p);
			out->num = parse_num(&p);
			out->objsize = parse_num(&p);
			out->perslab = parse_num(&p);
			out->pages = parse_num(&p);
			if (umemcmp(p, " : tunables    0    0    0 : slabdata ", 37))
				return false;
			p += 37;
			for (long &v : out->sd)
				v = parse_num(&p);
			return *p == '\n';
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return false;
}

// slabinfo: the header, every line's figures consistent with each other,
// and the file cache holding at least the descriptors the test opened.
void test_slabinfo(void)
{
	group("slabinfo");
	static char si[32768];
	constexpr int nfiles = 80; // below the limit test_fds_and_limits set
	long fds[nfiles];
	int opened = 0;
	for (int i = 0; i < nfiles; i++) {
		fds[i] = sopen("/proc/version", O_RDONLY);
		opened += fds[i] >= 0;
	}
	CHECK_EQ(opened, nfiles);
	CHECK(slurp("/proc/slabinfo", si, sizeof(si)) > 0);
	for (int i = 0; i < nfiles; i++)
		sc(__NR_close, fds[i]);
	CHECK(!umemcmp(si, "slabinfo - version: 2.1\n# name            <active_objs> <num_objs> <objsize> "
			   "<objperslab> <pagesperslab> : tunables <limit> <batchcount> <sharedfactor> : slabdata "
			   "<active_slabs> <num_slabs> <sharedavail>\n",
		       204));
	slab_line filp;
	CHECK(find_slab_line(si, "filp", &filp));
	CHECK(filp.active >= nfiles && filp.active <= filp.num);
	CHECK_EQ(filp.num, filp.sd[1] * filp.perslab);
	// Every line: names a cache, objects fit their slabs.
	int lines = 0, bad = 0;
	const char *p = si;
	for (int skip = 0; skip < 2; p++)
		skip += *p == '\n';
	while (*p) {
		char name[24];
		int n = 0;
		while (*p && *p != ' ' && n < 23)
			name[n++] = *p++;
		name[n] = 0;
		slab_line l;
		if (!find_slab_line(p - n, name, &l) || l.active > l.num || l.num != l.sd[1] * l.perslab ||
		    l.sd[0] != l.sd[1] || l.sd[2] != 0 || l.perslab < 1 || (l.pages & (l.pages - 1)) ||
		    l.objsize * l.perslab > l.pages * 4096)
			bad++;
		lines++;
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	CHECK(lines > 10);
	CHECK_EQ(bad, 0);
	long fd = sopen("/proc/slabinfo", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_write, fd, (long)"filp 1 1 1\n", 11), -EINVAL);
	sc(__NR_close, fd);
}

// The address of a symbol in /proc/kallsyms, or 0.
unsigned long kallsyms_lookup(const char *name)
{
	long fd = sopen("/proc/kallsyms", O_RDONLY);
	if (fd < 0)
		return 0;
	static char chunk[4096 + 256];
	unsigned long nl = ustrlen(name), found = 0;
	long have = 0;
	for (;;) {
		long n = sc(__NR_read, fd, (long)(chunk + have), 4096);
		if (n <= 0)
			break;
		have += n;
		chunk[have] = 0;
		// Whole lines only; a partial last line waits for the next read.
		long last = have;
		while (last > 0 && chunk[last - 1] != '\n')
			last--;
		for (long i = 0; i < last;) {
			const char *q = chunk + i;
			if (q[8] == ' ' && q[10] == ' ' && !umemcmp(q + 11, name, nl) && q[11 + nl] == '\n') {
				const char *h = q;
				found = parse_hex(&h);
			}
			while (chunk[i] != '\n')
				i++;
			i++;
		}
		umemcpy(chunk, chunk + last, (unsigned long)(have - last));
		have -= last;
		if (found)
			break;
	}
	sc(__NR_close, fd);
	return found;
}

struct elf_hdr {
	unsigned char ident[16];
	unsigned short type, machine;
	unsigned int version, entry, phoff, shoff, flags;
	unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_phdr {
	unsigned int type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(elf_hdr) == 52 && sizeof(elf_phdr) == 32);

int kcore_unprivileged(void *)
{
	if (drop_capability(17))
		return 10;
	return sopen("/proc/kcore", O_RDONLY) == -EPERM ? 0 : 1;
}

// kcore: an ELF core header whose load segments place kernel memory in the
// file so that the version format string the symbol table names is found
// where its address says; the notes name the kernel; a hole reads as zeros.
void test_kcore(void)
{
	group("kcore");
	long fd = sopen("/proc/kcore", O_RDONLY);
	CHECK(fd >= 0);
	elf_hdr eh;
	CHECK_EQ(sc(__NR_read, fd, (long)&eh, sizeof(eh)), (long)sizeof(eh));
	CHECK(!umemcmp(eh.ident, "\177ELF\1\1\1", 7));
	CHECK(eh.type == 4 && eh.machine == 3 && eh.version == 1 && eh.phoff == 52);
	CHECK(eh.ehsize == 52 && eh.phentsize == 32);
	CHECK_EQ(eh.phnum, 3); // the notes, vmalloc, the direct mapping
	elf_phdr ph[3];
	CHECK_EQ(sc(__NR_read, fd, (long)ph, sizeof(ph)), (long)sizeof(ph));
	CHECK(ph[0].type == 4 && ph[0].offset == 52 + 3 * 32);
	CHECK(ph[1].type == 1 && ph[2].type == 1 && ph[2].vaddr == 0xc0000000u);
	CHECK(ph[1].vaddr > ph[2].vaddr + ph[2].memsz && ph[1].flags == 7 && ph[2].align == 4096);
	unsigned int header = ph[2].offset;
	CHECK(header >= 4096 && header % 4096 == 0 && ph[1].offset == ph[1].vaddr - 0xc0000000u + header);

	// Notes: status, process information naming the kernel, the reader's task.
	static char notes[8192];
	CHECK(ph[0].filesz < sizeof(notes));
	CHECK_EQ(sc(__NR_lseek, fd, ph[0].offset, SEEK_SET), ph[0].offset);
	CHECK_EQ(sc(__NR_read, fd, (long)notes, ph[0].filesz), (long)ph[0].filesz);
	const unsigned int *n1 = (const unsigned int *)notes;
	CHECK(n1[0] == 5 && n1[1] == 144 && n1[2] == 1 && !umemcmp(notes + 12, "CORE", 5));
	const unsigned int *n2 = (const unsigned int *)(notes + 20 + 144);
	CHECK(n2[0] == 5 && n2[1] == 124 && n2[2] == 3);
	const char *ps = notes + 20 + 144 + 20;
	CHECK(ps[1] == 'R' && !umemcmp(ps + 28, "orvane", 7));
	const unsigned int *n3 = (const unsigned int *)(notes + 2 * 20 + 144 + 124);
	CHECK(n3[2] == 4 && 2 * 20 + 144 + 124 + 20 + n3[1] == ph[0].filesz);

	unsigned long fmt = kallsyms_lookup("kavix_proc_banner");
	CHECK(fmt > 0xc0000000ul && fmt < ph[2].vaddr + ph[2].memsz);
	long off = (long)(fmt - 0xc0000000ul + header);
	CHECK_EQ(sc(__NR_lseek, fd, off, SEEK_SET), off);
	char text[16] = {};
	CHECK_EQ(sc(__NR_read, fd, (long)text, 15), 15);
	CHECK(!umemcmp(text, "%s version %s (", 15));

	// Between the direct mapping and the vmalloc window nothing is
	// registered: a read across the page boundary there gives zeros.
	off = (long)(ph[2].offset + ph[2].memsz + 4096 - 8);
	CHECK_EQ(sc(__NR_lseek, fd, off, SEEK_SET), off);
	umemset(text, 0x55, sizeof(text));
	CHECK_EQ(sc(__NR_read, fd, (long)text, 16), 16);
	bool zeros = true;
	for (char c : text)
		zeros = zeros && c == 0;
	CHECK(zeros);
	sc(__NR_close, fd);
	// Raw memory is for the privileged only.
	CHECK_EQ(run_child(kcore_unprivileged, nullptr), 0);
}

void test_system_files(void)
{
	group("system");
	struct {
		char sysname[65], nodename[65], release[65], version[65], machine[65], domain[65];
	} u;
	CHECK_EQ(sc(__NR_uname, (long)&u), 0);
	CHECK(slurp("/proc/version", buf, sizeof(buf)) > 0);
	unsigned long sl = ustrlen(u.sysname), rl = ustrlen(u.release);
	CHECK(!umemcmp(buf, u.sysname, sl) && !umemcmp(buf + sl, " version ", 9) &&
	      !umemcmp(buf + sl + 9, u.release, rl));

	// uptime: two figures with hundredths; it does not go backwards.
	CHECK(slurp("/proc/uptime", buf, sizeof(buf)) > 0);
	const char *p = buf;
	long up1 = parse_num(&p);
	CHECK(*p == '.');
	p++;
	long up1c = parse_num(&p);
	CHECK(up1 >= 0 && up1c >= 0 && up1c < 100);
	CHECK(slurp("/proc/uptime", buf, sizeof(buf)) > 0);
	p = buf;
	long up2 = parse_num(&p);
	CHECK(up2 >= up1);

	// loadavg: three loads, running/threads, last pid (at least ours).
	CHECK(slurp("/proc/loadavg", buf, sizeof(buf)) > 0);
	p = buf;
	for (int i = 0; i < 3; i++) {
		CHECK(parse_num(&p) >= 0);
		CHECK(*p == '.');
		p++;
		CHECK(parse_num(&p) >= 0);
	}
	long running = parse_num(&p);
	CHECK(*p == '/');
	p++;
	long threads = parse_num(&p);
	long last = parse_num(&p);
	CHECK(running >= 1 && threads >= running);
	CHECK(last >= sc(__NR_getpid));

	CHECK(slurp("/proc/meminfo", buf, sizeof(buf)) > 0);
	p = field(buf, "MemTotal:");
	long total = p ? parse_num(&p) : -1;
	p = field(buf, "MemFree:");
	long mfree = p ? parse_num(&p) : -1;
	CHECK(total > 0 && mfree > 0 && mfree < total);
	p = field(buf, "LowTotal:");
	long low = p ? parse_num(&p) : -1;
	p = field(buf, "HighTotal:");
	long high = p ? parse_num(&p) : -1;
	CHECK_EQ(low + high, total);

	// A sleep is idle time, wherever the idle loop's stopped tick is
	// caught up; none of it may land in the interrupt column.
	long before[7], after[7];
	long *samples[] = {before, after};
	for (long *cols : samples) {
		if (cols == after) {
			struct {
				long sec, nsec;
			} nap = {0, 300000000};
			sc(__NR_nanosleep, (long)&nap, 0);
		}
		CHECK(slurp("/proc/stat", buf, sizeof(buf)) > 0);
		CHECK(!umemcmp(buf, "cpu  ", 5));
		p = buf + 5;
		for (int i = 0; i < 7; i++)
			cols[i] = parse_num(&p);
	}
	CHECK(after[3] - before[3] >= 15); // idle, in hundredths
	CHECK(after[5] - before[5] <= 3);  // irq
	p = field(buf, "processes ");
	CHECK(p && parse_num(&p) > 1);
	p = field(buf, "btime ");
	CHECK(p && parse_num(&p) >= 0);

	CHECK(slurp("/proc/filesystems", buf, sizeof(buf)) > 0);
	CHECK(field(buf, "nodev\tproc\n") != nullptr);
	CHECK(slurp("/proc/cpuinfo", buf, sizeof(buf)) > 0);
	CHECK(field(buf, "processor\t: 0\n") != nullptr);
	CHECK(slurp("/proc/interrupts", buf, sizeof(buf)) > 0);
	CHECK(slurp("/proc/devices", buf, sizeof(buf)) > 0);
	CHECK(!umemcmp(buf, "Character devices:\n", 19));
	CHECK(field(buf, "  1 mem\n") != nullptr);
	CHECK(slurp("/proc/cmdline", buf, sizeof(buf)) > 0);
	// Only the controllers' link holds an ISA DMA channel.
	CHECK_EQ(slurp("/proc/dma", buf, sizeof(buf)), 12);
	CHECK(!umemcmp(buf, " 4: cascade\n", 12));
	// mounts names our own mount through self/mounts.
	CHECK(slurp("/proc/mounts", buf, sizeof(buf)) > 0);
	CHECK(field(buf, "proc /proc proc ") != nullptr);
}

// Polling mounts reports the error condition once after each change of
// the mount table, and wakes a waiting poller.
void test_mounts_poll(void)
{
	group("mounts poll");
	struct upollfd {
		int fd;
		short events, revents;
	};
	long fd = sopen("/proc/self/mounts", O_RDONLY);
	CHECK(fd >= 0);
	upollfd pfd = {(int)fd, 0, 0};
	CHECK_EQ(sc(__NR_poll, (long)&pfd, 1, 0), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/pmnt", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)"/pmnt", (long)"ramfs", 0, 0), 0);
	CHECK_EQ(sc(__NR_poll, (long)&pfd, 1, 0), 1);
	CHECK_EQ(pfd.revents, 8); // POLLERR
	CHECK_EQ(sc(__NR_poll, (long)&pfd, 1, 0), 0);
	// A poller asleep is woken by the unmount of a child.
	long pid = ufork();
	if (pid == 0) {
		struct {
			long sec, nsec;
		} nap = {0, 50000000};
		sc(__NR_nanosleep, (long)&nap, 0);
		uexit(sc(__NR_umount2, (long)"/pmnt", 0) == 0 ? 0 : 1);
	}
	CHECK_EQ(sc(__NR_poll, (long)&pfd, 1, 5000), 1);
	CHECK_EQ(pfd.revents, 8);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status, 0);
	sc(__NR_close, fd);
	CHECK_EQ(sc(__NR_rmdir, (long)"/pmnt"), 0);
}

void test_bad_input(void)
{
	group("bad input");
	long fd = sopen("/proc/uptime", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_lseek, fd, 0, SEEK_END), -EINVAL);
	// Past 2^31 nothing is read.
	long long res = 0;
	CHECK_EQ(sc(__NR__llseek, fd, 0, (long)0x80000000UL, (long)&res, SEEK_SET), -EINVAL);
	CHECK_EQ(sc(__NR_lseek, fd, 0x7fffffff, SEEK_SET), 0x7fffffff);
	CHECK_EQ(sc(__NR_read, fd, (long)buf, 100), 0);
	CHECK_EQ(sc(__NR_lseek, fd, 3, SEEK_SET), 3);
	CHECK(sc(__NR_read, fd, (long)buf, 100) > 0);
	CHECK_EQ(sc(__NR_read, fd, 0x10, 100), 0); // at the end already: nothing copied
	CHECK_EQ(sc(__NR_lseek, fd, 0, SEEK_SET), 0);
	CHECK_EQ(sc(__NR_read, fd, 0x10, 100), -EFAULT);
	sc(__NR_close, fd);
	// A file without a writer.
	fd = sopen("/proc/version", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_write, fd, (long)"x", 1), -EIO);
	sc(__NR_close, fd);
	// Nothing can be created in /proc.
	CHECK(sc(__NR_mkdir, (long)"/proc/newdir", 0755) < 0);
	CHECK(sopen("/proc/self/nothing", O_RDONLY) == -ENOENT);
}

// The binary sysctl call's argument record.
struct sysctl_args {
	int *name;
	int nlen;
	void *oldval;
	unsigned long *oldlenp;
	void *newval;
	unsigned long newlen;
	unsigned long unused[4];
};

int rename_helper_without_admin(void *)
{
	if (drop_capability(21 /* CAP_SYS_ADMIN */))
		return 1;
	if (write_file("/proc/sys/kernel/hotplug", "/tmp/evil") != -EPERM)
		return 2;
	int name[2] = {1, 49};
	static char evil[] = "/tmp/evil";
	sysctl_args args = {name, 2, nullptr, nullptr, evil, sizeof(evil), {}};
	return sc(__NR__sysctl, (long)&args) == -EPERM ? 0 : 3;
}

void test_sysctl(void)
{
	group("sysctl");
	CHECK(slurp("/proc/sys/kernel/pid_max", buf, sizeof(buf)) > 0);
	const char *p = buf;
	long pid_max = parse_num(&p);
	CHECK(pid_max >= 301 && pid_max <= 32768 && *p == '\n');
	// The binary call reads the same figure.
	int name[2] = {1, 55};
	int value = 0;
	unsigned long len = sizeof(value);
	sysctl_args args = {name, 2, &value, &len, nullptr, 0, {}};
	CHECK_EQ(sc(__NR__sysctl, (long)&args), 0);
	CHECK_EQ(value, pid_max);
	CHECK_EQ(len, 4);
	// A string entry by its number.
	static char text[64];
	int modprobe_name[2] = {1, 28};
	args.name = modprobe_name;
	args.oldval = text;
	len = sizeof(text);
	CHECK_EQ(sc(__NR__sysctl, (long)&args), 0);
	CHECK(len == 14 && !umemcmp(text, "/sbin/modprobe", 15));
	args.name = name;
	args.oldval = &value;
	len = sizeof(value);
	args.nlen = 11;
	CHECK_EQ(sc(__NR__sysctl, (long)&args), -ENOTDIR);
	args.nlen = 2;
	args.name = (int *)16;
	CHECK_EQ(sc(__NR__sysctl, (long)&args), -EFAULT);
	CHECK_EQ(sc(__NR__sysctl, 16), -EFAULT);

	// Writes: out of bounds refused, the value kept; a good one taken.
	long fd = sopen("/proc/sys/kernel/pid_max", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_write, fd, (long)"100\n", 4), -EINVAL);
	CHECK_EQ(sc(__NR_write, fd, (long)"40000", 5), -EINVAL);
	CHECK_EQ(sc(__NR_write, fd, (long)"garbage", 7), -EINVAL);
	CHECK_EQ(sc(__NR_write, fd, (long)"20000", 5), 5);
	sc(__NR_close, fd);
	CHECK(slurp("/proc/sys/kernel/pid_max", buf, sizeof(buf)) > 0);
	CHECK(!umemcmp(buf, "20000\n", 7));
	char old[16];
	int ol = fmt_dec(old, pid_max);
	fd = sopen("/proc/sys/kernel/pid_max", O_WRONLY);
	CHECK_EQ(sc(__NR_write, fd, (long)old, ol), ol);
	sc(__NR_close, fd);

	// Values read a byte at a time join up into what one read gives.
	static const char *const bytewise[] = {"/proc/sys/kernel/pid_max", "/proc/sys/vm/lowmem_reserve_ratio",
					       "/proc/sys/kernel/ostype"};
	for (const char *f : bytewise) {
		long whole = slurp(f, buf, sizeof(buf));
		char bytes[64];
		long got = read_bytewise(f, bytes, sizeof(bytes));
		CHECK(whole > 1 && got == whole && !umemcmp(bytes, buf, (unsigned long)whole));
	}

	// Built-in entries show the values the kernel starts with.
	static const struct {
		const char *path, *text;
	} boot_values[] = {
		{"/proc/sys/kernel/printk_ratelimit", "5\n"},	  {"/proc/sys/kernel/printk_ratelimit_burst", "10\n"},
		{"/proc/sys/kernel/poweroff_cmd", "/sbin/poweroff\n"}, {"/proc/sys/kernel/max_lock_depth", "1024\n"},
		{"/proc/sys/kernel/sysrq", "1\n"},			  {"/proc/sys/debug/decode_call_traces", "1\n"},
		{"/proc/sys/fs/lease-break-time", "45\n"},	  {"/proc/sys/vm/lowmem_reserve_ratio", "256\t32\t32\n"},
		{"/proc/sys/vm/percpu_pagelist_fraction", "0\n"},
		{"/proc/sys/kernel/modprobe", "/sbin/modprobe\n"},   {"/proc/sys/kernel/hotplug", "/sbin/hotplug\n"},
		{"/proc/sys/kernel/maps_protect", "0\n"},		  {"/proc/sys/fs/odirect_enable", "0\n"},
		{"/proc/sys/kernel/nmi_watchdog", "0\n"},		  {"/proc/sys/kernel/bootloader_type", "255\n"},
	};
	for (const auto &bv : boot_values) {
		long n = slurp(bv.path, buf, sizeof(buf));
		CHECK(n > 0 && !umemcmp(buf, bv.text, ustrlen(bv.text) + 1));
	}
	// Seconds stored as jiffies: too many seconds store nothing.
	CHECK_EQ(write_file("/proc/sys/kernel/printk_ratelimit", "3000000"), -EINVAL);
	CHECK_EQ(write_file("/proc/sys/kernel/printk_ratelimit", "7\n"), 2);
	CHECK(slurp("/proc/sys/kernel/printk_ratelimit", buf, sizeof(buf)) > 0 && !umemcmp(buf, "7\n", 3));
	CHECK_EQ(write_file("/proc/sys/kernel/printk_ratelimit", "5"), 1);
	// A refused write of a memory tunable says so and changes nothing.
	CHECK(slurp("/proc/sys/vm/min_free_kbytes", buf, sizeof(buf)) > 0);
	char mfk[16];
	umemcpy(mfk, buf, sizeof(mfk));
	CHECK_EQ(write_file("/proc/sys/vm/min_free_kbytes", "lots"), -EINVAL);
	CHECK_EQ(write_file("/proc/sys/vm/min_free_kbytes", "-5"), -EINVAL); // below the minimum 0
	CHECK_EQ(write_file("/proc/sys/vm/min_free_kbytes", mfk), (long)ustrlen(mfk));
	CHECK(slurp("/proc/sys/vm/min_free_kbytes", buf, sizeof(buf)) > 0 && !umemcmp(buf, mfk, ustrlen(mfk) + 1));
	CHECK_EQ(write_file("/proc/sys/vm/percpu_pagelist_fraction", "7"), -EINVAL);
	// Writes that store no number keep the boot value 0, with nothing to
	// divide by.
	static const struct {
		const char *v;
		long r;
	} no_number[] = {{"", 0}, {"zz", -EINVAL}, {"\n", -EINVAL}};
	for (const auto &w : no_number) {
		CHECK_EQ(write_file("/proc/sys/vm/percpu_pagelist_fraction", w.v), w.r);
		CHECK(slurp("/proc/sys/vm/percpu_pagelist_fraction", buf, sizeof(buf)) > 0 && !umemcmp(buf, "0\n", 3));
	}
	// Taint bits are only ever added.
	CHECK(slurp("/proc/sys/kernel/tainted", buf, sizeof(buf)) > 0);
	char taint[16];
	umemcpy(taint, buf, sizeof(taint));
	CHECK_EQ(write_file("/proc/sys/kernel/tainted", "0"), 1);
	CHECK(slurp("/proc/sys/kernel/tainted", buf, sizeof(buf)) > 0 && !umemcmp(buf, taint, ustrlen(taint) + 1));
	// The random driver's tunables, bounded; boot_id stays, uuid is new
	// on every read; the binary call gives boot_id's bytes.
	CHECK(slurp("/proc/sys/kernel/random/poolsize", buf, sizeof(buf)) > 0 && !umemcmp(buf, "4096\n", 6));
	CHECK(slurp("/proc/sys/kernel/random/entropy_avail", buf, sizeof(buf)) > 0);
	p = buf;
	long avail = parse_num(&p);
	CHECK(avail >= 0 && avail <= 4096 && *p == '\n');
	CHECK_EQ(write_file("/proc/sys/kernel/random/read_wakeup_threshold", "7"), -EINVAL);
	CHECK_EQ(write_file("/proc/sys/kernel/random/read_wakeup_threshold", "4097"), -EINVAL);
	CHECK_EQ(write_file("/proc/sys/kernel/random/read_wakeup_threshold", "8"), 1);
	CHECK(slurp("/proc/sys/kernel/random/read_wakeup_threshold", buf, sizeof(buf)) > 0 && !umemcmp(buf, "8\n", 3));
	CHECK_EQ(write_file("/proc/sys/kernel/random/read_wakeup_threshold", "64"), 2);
	CHECK_EQ(write_file("/proc/sys/kernel/random/write_wakeup_threshold", "-1"), -EINVAL);
	static char id1[64], id2[64];
	CHECK(slurp("/proc/sys/kernel/random/boot_id", id1, sizeof(id1)) == 37);
	CHECK(slurp("/proc/sys/kernel/random/boot_id", id2, sizeof(id2)) == 37 && !umemcmp(id1, id2, 37));
	CHECK(id1[8] == '-' && id1[13] == '-' && id1[18] == '-' && id1[23] == '-' && id1[36] == '\n');
	CHECK(id1[14] == '4' && (id1[19] == '8' || id1[19] == '9' || id1[19] == 'a' || id1[19] == 'b'));
	CHECK(slurp("/proc/sys/kernel/random/uuid", id2, sizeof(id2)) == 37 && umemcmp(id1, id2, 37));
	int boot_id_name[3] = {1, 40, 5};
	unsigned char raw[16];
	args.name = boot_id_name;
	args.nlen = 3;
	args.oldval = raw;
	len = sizeof(raw);
	CHECK_EQ(sc(__NR__sysctl, (long)&args), 0);
	CHECK_EQ(len, 16);
	static const char hex[] = "0123456789abcdef";
	bool same = true;
	for (int i = 0, at = 0; i < 16; i++, at += 2) {
		if (at == 8 || at == 13 || at == 18 || at == 23)
			at++;
		same = same && id1[at] == hex[raw[i] >> 4] && id1[at + 1] == hex[raw[i] & 15];
	}
	CHECK(same);

	// The watchdog switch shows what runs: a refused start leaves it off.
	CHECK_EQ(write_file("/proc/sys/kernel/nmi_watchdog", "0"), 1);
	CHECK_EQ(write_file("/proc/sys/kernel/nmi_watchdog", "1"), -EIO);
	CHECK(slurp("/proc/sys/kernel/nmi_watchdog", buf, sizeof(buf)) > 0 && !umemcmp(buf, "0\n", 3));
	// The hotplug helper's path is the one /sys/kernel shows.
	CHECK_EQ(write_file("/proc/sys/kernel/hotplug", "/sbin/other\n"), 12);
	long made = sc(__NR_mkdir, (long)"/sys", 0755);
	CHECK(made == 0 || made == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0), 0);
	CHECK(slurp("/sys/kernel/uevent_helper", buf, sizeof(buf)) == 12 && !umemcmp(buf, "/sbin/other\n", 12));
	// An attribute read past 4 GiB is past its end, not at its start.
	fd = sopen("/sys/kernel/uevent_helper", O_RDONLY);
	CHECK_EQ(sc(__NR_pread64, fd, (long)buf, 4, 0, 1), 0);
	CHECK_EQ(sc(__NR_pread64, fd, (long)buf, 4, 3, 0), 4);
	sc(__NR_close, fd);
	CHECK_EQ(sc(__NR_umount2, (long)"/sys", 0), 0);
	CHECK_EQ(write_file("/proc/sys/kernel/hotplug", "/sbin/hotplug"), 13);
	// Root without CAP_SYS_ADMIN names no program for the kernel to run as
	// root, by either call.
	CHECK_EQ(run_child(rename_helper_without_admin, nullptr), 0);
	CHECK(slurp("/proc/sys/kernel/hotplug", buf, sizeof(buf)) > 0 && !umemcmp(buf, "/sbin/hotplug\n", 15));
	// A directory the misc binary formats fill, empty here.
	fd = sopen("/proc/sys/fs/binfmt_misc", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_getdents64, fd, (long)buf, sizeof(buf)), 48);
	sc(__NR_close, fd);
	// The Ctrl-Alt-Del receiver must exist.
	CHECK(slurp("/proc/sys/kernel/cad_pid", buf, sizeof(buf)) > 0);
	char cad[16];
	umemcpy(cad, buf, sizeof(cad));
	CHECK_EQ(write_file("/proc/sys/kernel/cad_pid", "99999"), -ESRCH);
	char me[16];
	int ml = fmt_dec(me, sc(__NR_getpid));
	CHECK_EQ(write_file("/proc/sys/kernel/cad_pid", me), ml);
	CHECK(slurp("/proc/sys/kernel/cad_pid", buf, sizeof(buf)) > 0 && !umemcmp(buf, me, (unsigned long)ml) &&
	      buf[ml] == '\n');
	CHECK_EQ(write_file("/proc/sys/kernel/cad_pid", cad), (long)ustrlen(cad));

	// The top of the tree.
	fd = sopen("/proc/sys", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0);
	long n = sc(__NR_getdents64, fd, (long)buf, sizeof(buf));
	int seen = 0;
	for (long off = 0; off < n;) {
		unsigned short reclen = *(unsigned short *)(buf + off + 16);
		const char *nm = buf + off + 19;
		if (!umemcmp(nm, "kernel", 7) || !umemcmp(nm, "vm", 3) || !umemcmp(nm, "fs", 3))
			seen++;
		off += reclen;
	}
	CHECK_EQ(seen, 3);
	sc(__NR_close, fd);
}

} // namespace

// ---- the system's names -------------------------------------------------------------

struct utsname_record {
	char f[6][65]; // system, node, release, version, machine, domain
};

void test_uts_names(void)
{
	group("system names");
	utsname_record u;
	CHECK_EQ(sc(__NR_uname, (long)&u), 0);
	static const struct {
		const char *path;
		int field;
		bool writable;
	} entries[] = {
		{"/proc/sys/kernel/ostype", 0, false},	  {"/proc/sys/kernel/osrelease", 2, false},
		{"/proc/sys/kernel/version", 3, false},	  {"/proc/sys/kernel/hostname", 1, true},
		{"/proc/sys/kernel/domainname", 5, true}, {"/proc/sys/kernel/virt_osrelease", 2, true},
	};
	for (const auto &e : entries) {
		long len = (long)ustrlen(u.f[e.field]);
		CHECK_EQ(slurp(e.path, buf, sizeof(buf)), len + 1);
		CHECK(!umemcmp(buf, u.f[e.field], len) && buf[len] == '\n');
		long fd = sopen(e.path, O_WRONLY);
		CHECK_EQ(fd >= 0, e.writable);
		if (fd >= 0)
			sc(__NR_close, fd);
	}
	// A written node name is uname's, and the binary call's by number.
	char saved[65];
	umemcpy(saved, u.f[1], sizeof(saved));
	CHECK_EQ(write_file("/proc/sys/kernel/hostname", "sysctl-node\n"), 12);
	CHECK_EQ(sc(__NR_uname, (long)&u), 0);
	CHECK(!umemcmp(u.f[1], "sysctl-node", 12));
	int name[2] = {1, 7};
	static char text[65];
	unsigned long len = sizeof(text);
	sysctl_args args = {name, 2, text, &len, nullptr, 0, {}};
	CHECK_EQ(sc(__NR__sysctl, (long)&args), 0);
	CHECK(len == 11 && !umemcmp(text, "sysctl-node", 12));
	CHECK_EQ(sc(__NR_sethostname, (long)saved, (long)ustrlen(saved)), 0);
}

// /proc/tty: the pseudo-drivers head the driver list, the serial driver
// shows its range, the line disciplines and the serial core's report come
// whole through small reads, and a port of no known type ends at its IRQ.
void test_tty_tree(void)
{
	group("tty");
	CHECK(slurp("/proc/tty/drivers", buf, sizeof(buf)) > 0);
	static const char head[] = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
				   "/dev/console         /dev/console    5       1 system:console\n"
				   "/dev/ptmx            /dev/ptmx       5       2 system\n"
				   "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n";
	CHECK(!umemcmp(buf, head, sizeof(head) - 1));
	static const char *const lines[] = {
		"\nserial               /dev/ttyS       4 64-95 serial\n",
		"\nunknown              /dev/tty        4 1-63 console\n",
		"\npty_slave            /dev/pts      136 0-1048575 pty:slave\n",
		"\npty_master           /dev/pty        2 0-255 pty:master\n",
	};
	for (const char *l : lines)
		CHECK(has_text(buf, l));
	CHECK(slurp("/proc/tty/ldiscs", buf, sizeof(buf)) > 0);
	CHECK(!umemcmp(buf, "n_tty       0\n", 15));
	struct stat64_rec st;
	CHECK_EQ(sc(__NR_stat64, (long)"/proc/tty/driver", (long)&st), 0);
	CHECK_EQ(st.st_mode & 07777, 0500u);
	CHECK(slurp("/proc/tty/driver/serial", buf, sizeof(buf)) > 0);
	CHECK(!umemcmp(buf, "serinfo:1.0 driver revision:\n0: uart:16550A port:000003F8 irq:4 tx:", 66));
	CHECK(has_text(buf, "\n1: uart:unknown port:000002F8 irq:3\n2: uart:unknown port:000003E8 irq:4\n"
			    "3: uart:unknown port:000002E8 irq:3\n"));
}

int test_main(int argc, char **argv)
{
	if (argc == 3 && !umemcmp(argv[1], "mem-after-exec", 15))
		uexit(mem_after_exec(argv[2]));
	mount_proc();
	test_self(argc, argv);
	test_maps();
	test_fds_and_limits();
	test_child();
	test_taskless_links();
	test_root_listing();
	test_system_files();
	test_kmsg_and_sysrq();
	test_memory_reports();
	test_slabinfo();
	test_kcore();
	test_resources();
	test_irq_dir();
	test_smaps();
	test_task_files(argv);
	test_io();
	test_mem();
	test_config_gz();
	test_bad_input();
	test_mounts_poll();
	test_sysctl();
	test_uts_names();
	test_tty_tree();
	CHECK_EQ(sc(__NR_umount2, (long)"/proc", 0), 0);
	return 0;
}
