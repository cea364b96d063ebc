// /proc from user mode: the program mounts it, then parses its own entries
// and checks them against what it knows of itself (pid, parent, state,
// command line, a mapping it just made, descriptors it opened, a limit it
// set), a sleeping child's entries, the system files' formats, the root
// listing, and the errors of bad offsets, seeks and writes.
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

long parse_hex(const char **pp)
{
	const char *p = *pp;
	long v = 0;
	for (;;) {
		char c = *p;
		int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
		if (d < 0)
			break;
		v = v * 16 + d;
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
		long start = parse_hex(&p);
		p++; // '-'
		long end = parse_hex(&p);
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
		if (parse_hex(&p) == base)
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

void test_child(void)
{
	group("child");
	long pid = ufork();
	if (pid == 0) {
		sleeper(nullptr);
		uexit(0);
	}
	CHECK(pid > 0);
	char dir[32] = "/proc/";
	int dl = 6 + fmt_dec(dir + 6, pid);
	umemcpy(path, dir, (unsigned long)dl);
	umemcpy(path + dl, "/stat", 6);
	// Wait until the child sleeps.
	stat_head h = {};
	for (int i = 0; i < 1000; i++) {
		CHECK(slurp(path, buf, sizeof(buf)) > 0);
		CHECK(parse_stat(buf, &h));
		if (h.state == 'S')
			break;
		sc(__NR_sched_yield);
	}
	CHECK_EQ(h.pid, pid);
	CHECK_EQ(h.state, 'S');
	CHECK_EQ(h.ppid, sc(__NR_getpid));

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
	long t = sopen("/proc/sysrq-trigger", O_WRONLY);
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
	sc(__NR_close, k);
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

	CHECK(slurp("/proc/stat", buf, sizeof(buf)) > 0);
	CHECK(!umemcmp(buf, "cpu  ", 5));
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
	// mounts names our own mount through self/mounts.
	CHECK(slurp("/proc/mounts", buf, sizeof(buf)) > 0);
	CHECK(field(buf, "proc /proc proc ") != nullptr);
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
	struct {
		int *name;
		int nlen;
		void *oldval;
		unsigned long *oldlenp;
		void *newval;
		unsigned long newlen;
		unsigned long unused[4];
	} args = {name, 2, &value, &len, nullptr, 0, {}};
	CHECK_EQ(sc(__NR__sysctl, (long)&args), 0);
	CHECK_EQ(value, pid_max);
	CHECK_EQ(len, 4);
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

int test_main(int argc, char **argv)
{
	mount_proc();
	test_self(argc, argv);
	test_maps();
	test_fds_and_limits();
	test_child();
	test_root_listing();
	test_system_files();
	test_kmsg_and_sysrq();
	test_bad_input();
	test_sysctl();
	CHECK_EQ(sc(__NR_umount2, (long)"/proc", 0), 0);
	return 0;
}
