// The test programs' runtime: entry, system calls, output and checks.
#include "ulib.h"
#include <kavix/elf.h>
#include <kavix/mman.h>
#include <asm/ldt.h>
#include <asm/siginfo.h>
#include <stdarg.h>

// Gives a test program its start, system calls, printing, checks, processes and threads without a
// C library. Control enters at ulib_start, which reads the auxiliary vector, picks the system call
// path, runs test_main, prints the totals and exits. Nearly every helper reaches the kernel
// through sc, which goes by default_path, so that choice must come before the first call that is
// to use the vDSO. The check counters are plain globals: the exit status is made from them, and a
// forked child changes only its own copy.
enum syscall_path default_path = SYSCALL_INT80;
unsigned long vdso_entry, vdso_base;
char **uenviron;
unsigned long *uauxv;
int checks_passed, checks_failed;

extern "C" long sc6_int80(long nr, long a, long b, long c, long d, long e, long f);
extern "C" long sc6_vdso(long nr, long a, long b, long c, long d, long e, long f);

long sc6_via(enum syscall_path path, long nr, long a, long b, long c, long d, long e, long f)
{
	// Asking for the vDSO without having one falls back to the interrupt, so a caller may name
	// either path on any kernel.
	if (path == SYSCALL_VDSO && vdso_entry)
		return sc6_vdso(nr, a, b, c, d, e, f);
	return sc6_int80(nr, a, b, c, d, e, f);
}

long sc6(long nr, long a, long b, long c, long d, long e, long f)
{
	return sc6_via(default_path, nr, a, b, c, d, e, f);
}

void uexit(int status)
{
	// The loop keeps the noreturn promise even if the call were to come back.
	for (;;)
		sc(__NR_exit_group, status);
}

long uwrite(int fd, const void *buf, unsigned long n) { return sc(__NR_write, fd, (long)buf, (long)n); }

long uslurp(const char *path, char *buf, long size)
{
	long fd = sc(__NR_open, (long)path, 0, 0);
	if (fd < 0)
		return fd;
	// A single read, one byte short of size so that the NUL below has room. A longer file is cut
	// off without an error.
	long n = sc(__NR_read, fd, (long)buf, size - 1);
	sc(__NR_close, fd);
	// After a failed read the buffer holds an empty string, so callers that search it anyway find
	// nothing; the error itself is still returned.
	buf[n > 0 ? n : 0] = 0;
	return n;
}

long uwrite_file(const char *path, const char *text, long len, long flags)
{
	long fd = sc(__NR_open, (long)path, flags, 0644);
	if (fd < 0)
		return fd;
	long n = sc(__NR_write, fd, (long)text, len);
	sc(__NR_close, fd);
	return n;
}

bool ucontains(const char *hay, const char *needle)
{
	unsigned long n = ustrlen(needle);
	// The needle holds no NUL within its n bytes, so a match cannot run over the end of hay. An
	// empty needle matches any hay but an empty one.
	for (; *hay; hay++)
		if (!umemcmp(hay, needle, n))
			return true;
	return false;
}

// With the key "MemFree:", the text "MemFree:  123 kB" gives 123. A key with no digits behind it
// gives 0, not -1, and later occurrences are not tried.
long unumber_after(const char *text, const char *key)
{
	unsigned long klen = ustrlen(key);
	for (const char *p = text; *p; p++) {
		if (umemcmp(p, key, klen))
			continue;
		p += klen;
		while (*p == ' ')
			p++;
		long v = 0;
		while (*p >= '0' && *p <= '9')
			v = v * 10 + (*p++ - '0');
		return v;
	}
	return -1;
}

bool ufile_has(const char *path, const char *needle)
{
	// Static to keep 16 KB off the stack; each call overwrites what the last one read.
	static char buf[16384];
	return uslurp(path, buf, sizeof(buf)) >= 0 && ucontains(buf, needle);
}

void *umemset(void *d, int c, unsigned long n)
{
	unsigned char *p = (unsigned char *)d;
	while (n--)
		*p++ = (unsigned char)c;
	return d;
}

void *umemcpy(void *d, const void *s, unsigned long n)
{
	unsigned char *p = (unsigned char *)d;
	const unsigned char *q = (const unsigned char *)s;
	while (n--)
		*p++ = *q++;
	return d;
}

int umemcmp(const void *a, const void *b, unsigned long n)
{
	const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
	// Word by word up to the first word that differs, whose bytes then
	// decide: the fuzzers compare megabytes of what they read.
	typedef unsigned int __attribute__((may_alias, aligned(1))) word;
	// With n = 10 and a difference at byte 6, the first word matches, the second does not, and the
	// byte loop starts at byte 4 and decides at byte 6. The sign thus follows the bytes in memory
	// order, not the value of a little-endian word.
	for (; n >= sizeof(word) && *(const word *)p == *(const word *)q; n -= sizeof(word))
		p += sizeof(word), q += sizeof(word);
	for (; n; n--, p++, q++)
		if (*p != *q)
			return *p - *q;
	return 0;
}

unsigned long ustrlen(const char *s)
{
	unsigned long n = 0;
	while (s[n])
		n++;
	return n;
}

// ---- formatted output ---------------------------------------------------------------

struct outbuf {
	// Output gathers here so that a line costs one write rather than one for each character; only
	// text over 256 bytes is split.
	char buf[256];
	unsigned len;
	int total;
};

static void flush(struct outbuf *o)
{
	if (o->len)
		uwrite(1, o->buf, o->len);
	o->len = 0;
}

static void put(struct outbuf *o, char c)
{
	// Flushing before the store, not after it, guarantees a free byte at buf[len].
	if (o->len == sizeof(o->buf))
		flush(o);
	o->buf[o->len++] = c;
	o->total++;
}

static void put_num(struct outbuf *o, unsigned long v, unsigned base, bool neg, int width, char pad)
{
	// Digits come out lowest first and are printed backwards. A 32-bit value needs at most ten
	// decimal digits and a sign, so 16 bytes suffice.
	char tmp[16];
	int n = 0;
	// The test comes last so that zero still prints one digit.
	do {
		tmp[n++] = "0123456789abcdef"[v % base];
		v /= base;
	} while (v);
	if (neg)
		tmp[n++] = '-';
	for (int i = n; i < width; i++)
		put(o, pad);
	while (n)
		put(o, tmp[--n]);
}

int uprintf(const char *fmt, ...)
{
	struct outbuf o;
	o.len = 0;
	o.total = 0;
	va_list ap;
	va_start(ap, fmt);
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			put(&o, *fmt);
			continue;
		}
		fmt++;
		char pad = ' ';
		int width = 0;
		if (*fmt == '0') {
			pad = '0';
			fmt++;
		}
		while (*fmt >= '0' && *fmt <= '9')
			width = width * 10 + (*fmt++ - '0');
		// The l is skipped because int and long are both 32 bits here: %d and %ld fetch the same
		// argument.
		while (*fmt == 'l')
			fmt++;
		switch (*fmt) {
		case 'd': {
			long v = va_arg(ap, long);
			// Negating as unsigned keeps the most negative long well defined, where -v would
			// overflow.
			put_num(&o, v < 0 ? -(unsigned long)v : (unsigned long)v, 10, v < 0, width, pad);
			break;
		}
		case 'u':
			put_num(&o, va_arg(ap, unsigned long), 10, false, width, pad);
			break;
		case 'x':
			put_num(&o, va_arg(ap, unsigned long), 16, false, width, pad);
			break;
		case 'p':
			put(&o, '0');
			put(&o, 'x');
			put_num(&o, (unsigned long)va_arg(ap, void *), 16, false, 8, '0');
			break;
		case 's': {
			const char *s = va_arg(ap, const char *);
			for (; *s; s++)
				put(&o, *s);
			break;
		}
		case 'c':
			put(&o, (char)va_arg(ap, int));
			break;
		case '%':
			put(&o, '%');
			break;
		// An unknown conversion prints a question mark and takes no argument, so later conversions
		// read the arguments from that point on.
		default:
			put(&o, '?');
			break;
		}
	}
	va_end(ap);
	flush(&o);
	return o.total;
}

// ---- benchmarks -------------------------------------------------------------------------

static const char *bench_name = "";
// The default makes one cycle one nanosecond, for runs without an argument.
static unsigned long bench_khz = 1000000;

unsigned long long urdtsc(void)
{
	unsigned lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}

void bench_settle_pair(void) { uspin(1000000); }

void bench_on_settled_stack(void (*fn)(const char *), const char *arg)
{
	// fn's frames start 3 KB into their page: more room than a child's
	// frames on the way to its exit take.
	unsigned long sp = (unsigned long)__builtin_frame_address(0);
	// Example: with sp at offset 256 of its page, pad is (256 - 3072) & 4095 = 1280, and 1280
	// bytes lower lies offset 3072 of the page below.
	unsigned long pad = (sp - 3072) & 4095;
	volatile char *p = (volatile char *)__builtin_alloca(pad + 16);
	// The volatile write keeps the compiler from dropping the otherwise unused block.
	p[0] = 0;
	fn(arg);
}

void bench_start(const char *name, int argc, char **argv)
{
	bench_name = name;
	// "2400000,alt" sets 2400000 kHz and reports under the name alt instead of the one passed in.
	if (argc > 1) {
		unsigned long v = 0;
		const char *s = argv[1];
		for (; *s >= '0' && *s <= '9'; s++)
			v = v * 10 + (unsigned long)(*s - '0');
		bench_khz = v;
		// "KHZ,SUITE": the same figures from another set-up, under a
		// suite name of their own.
		if (*s == ',' && s[1])
			bench_name = s + 1;
	}
}

void bench_report(const char *what, unsigned long ops, unsigned long long cycles)
{
	// Cycles per microsecond, at least 1 so that a rate below 1000 kHz cannot divide by zero. At
	// 2400000 kHz, 4800000 cycles are 2000000 ns; for 1000 ops that prints 2000.0 ns/op and 500000
	// ops/s. ops must not be zero.
	unsigned long long per_us = bench_khz / 1000 ? bench_khz / 1000 : 1;
	unsigned long long ns_total = cycles * 1000 / per_us;
	unsigned long long ns_x10 = ns_total * 10 / ops;
	unsigned long long rate = ns_total ? (unsigned long long)ops * 1000000000ULL / ns_total : 0;
	uprintf("bench %s %s: %lu ops, %lu.%lu ns/op, %lu ops/s\n", bench_name, what, ops,
		(unsigned long)(ns_x10 / 10), (unsigned long)(ns_x10 % 10), (unsigned long)rate);
}

void bench_bandwidth(const char *what, unsigned long long bytes, unsigned long long cycles)
{
	unsigned long long per_us = bench_khz / 1000 ? bench_khz / 1000 : 1;
	unsigned long long ns = cycles * 1000 / per_us;
	// Thousandths of a byte per nanosecond, to print three decimals without floating point: 4096
	// bytes in 2048 ns give 2000, shown as 2.000.
	unsigned long long milli = ns ? bytes * 1000 / ns : 0;
	uprintf("bench %s %s: %lu.%03lu bytes/instruction\n", bench_name, what, (unsigned long)(milli / 1000),
		(unsigned long)(milli % 1000));
}

bool ufull(long nr, long fd, void *p, long len)
{
	char *at = (char *)p;
	// Pipes and sockets may move less than asked, so the rest is tried again from where the last
	// call stopped. A len of zero succeeds without a call.
	while (len > 0) {
		long r = sc(nr, fd, (long)at, len);
		if (r <= 0)
			return false;
		at += r;
		len -= r;
	}
	return true;
}

// ---- checks and processes ---------------------------------------------------------------

static const char *current_group = "";

void group(const char *name) { current_group = name; }

void check(bool ok, const char *what, const char *file, int line)
{
	if (ok) {
		checks_passed++;
		return;
	}
	checks_failed++;
	uprintf("FAILED [%s] %s at %s:%d\n", current_group, what, file, line);
}

long drop_capability(int cap)
{
	struct {
		unsigned int version;
		int pid;
	} header = {0x19980330, 0};
	struct {
		unsigned int effective, permitted, inheritable;
	} data;
	// The current sets are read first so that only the one bit changes. Each set is a 32-bit mask,
	// so cap must lie in 0 to 31.
	long err = sc(__NR_capget, (long)&header, (long)&data);
	if (err)
		return err;
	data.effective &= ~(1U << cap);
	data.permitted &= ~(1U << cap);
	data.inheritable &= ~(1U << cap);
	return sc(__NR_capset, (long)&header, (long)&data);
}

long uwait(long pid, int *status) { return sc(__NR_wait4, pid, (long)status, 0, 0); }

// Checks made inside fn count in the child's memory only; the parent has to judge the child by the
// returned status.
int run_child(int (*fn)(void *), void *arg)
{
	long pid = ufork();
	if (pid < 0)
		return -1;
	if (pid == 0)
		uexit(fn(arg));
	int status = 0;
	if (uwait(pid, &status) != pid)
		return -1;
	return status;
}

// A failed fork comes back as the negated error. The child stays a zombie after its exit until
// someone waits for it, as child_exit_code does.
long spawn_child(int (*fn)(void *), void *arg)
{
	long pid = ufork();
	if (pid == 0)
		uexit(fn(arg));
	return pid;
}

int child_exit_code(long pid)
{
	int status = 0;
	if (uwait(pid, &status) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void usleep_ms(long ms)
{
	struct {
		long sec, nsec;
	} ts = {ms / 1000, (ms % 1000) * 1000000};
	sc(__NR_nanosleep, (long)&ts, 0);
}

bool wait_sleeping(const char *proc, long pid)
{
	char path[64], buf[256];
	char *p = path;
	while (*proc)
		*p++ = *proc++;
	*p++ = '/';
	char digits[12];
	int n = 0;
	do
		digits[n++] = (char)('0' + pid % 10);
	while (pid /= 10);
	while (n)
		*p++ = digits[--n];
	for (const char *s = "/stat"; *s; s++)
		*p++ = *s;
	*p = 0;
	// 500 tries 10 ms apart make the five seconds. A failed read counts as a try and does not end
	// the wait.
	for (int i = 0; i < 500; i++) {
		if (uslurp(path, buf, sizeof(buf)) > 0) {
			const char *q = buf;
			// The state letter follows the command name's closing bracket, as in "12 (sh) S".
			while (*q && *q != ')')
				q++;
			if (q[0] == ')' && q[1] == ' ' && q[2] == 'S')
				return true;
		}
		usleep_ms(10);
	}
	return false;
}

// ---- threads ------------------------------------------------------------------------------

#define THREAD_STACK (16 * 4096L)
// The kernel accepts THREAD only with SIGHAND, and SIGHAND only with VM. CHILD_CLEARTID is what
// uthread_join relies on.
#define CLONE_THREAD_FLAGS                                                                        \
	(0x100 /* VM */ | 0x200 /* FS */ | 0x400 /* FILES */ | 0x800 /* SIGHAND */ | 0x10000 /* THREAD */ | \
	 0x80000 /* SETTLS */ | 0x100000 /* PARENT_SETTID */ | 0x200000 /* CHILD_CLEARTID */)

static struct user_desc tls_desc(unsigned entry, void *base)
{
	struct user_desc d;
	umemset(&d, 0, sizeof(d));
	d.entry_number = entry;
	d.base_addr = (unsigned long)base;
	// Counted in pages, this limit spans the whole 4 GiB, so only the base tells one thread's
	// segment from another's.
	d.limit = 0xfffff;
	d.seg_32bit = 1;
	d.limit_in_pages = 1;
	d.useable = 1;
	return d;
}

// The main thread's TLS: the slot the kernel picks first, loaded into %gs.
static unsigned int main_tls[4];
static int tls_entry = -1;

static void setup_main_tls(void)
{
	// Only the first successful call does the work; later threads reuse the slot number.
	if (tls_entry >= 0)
		return;
	struct user_desc d = tls_desc(-1U, main_tls);
	if (sc(__NR_set_thread_area, (long)&d))
		return;
	tls_entry = (int)d.entry_number;
	// A selector is the descriptor's index times 8 plus privilege level 3: entry 6 gives 51.
	unsigned sel = (unsigned)tls_entry * 8 + 3;
	__asm__ __volatile__("movl %0, %%gs" : : "r"(sel));
}

unsigned int uthread_tls_word(void)
{
	unsigned int v;
	__asm__ __volatile__("movl %%gs:0, %0" : "=r"(v));
	return v;
}

long uthread_start(struct uthread *t, int (*fn)(void *), void *arg)
{
	setup_main_tls();
	long stack = sc(__NR_mmap2, 0, THREAD_STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!is_addr(stack))
		return stack;
	t->stack = (unsigned long)stack;
	// Cleared before the clone, since the kernel writes the id during it and a later store could
	// wipe that out. The struct must stay in place until the join, because the kernel writes to
	// tid again at the thread's exit.
	t->tid = 0;
	struct user_desc d = tls_desc((unsigned)tls_entry, t->tls);
	long tid = uclone_thread(CLONE_THREAD_FLAGS, (void *)(stack + THREAD_STACK), fn, arg, &t->tid, &d, &t->tid);
	if (tid < 0) {
		sc(__NR_munmap, stack, THREAD_STACK);
		t->stack = 0;
		return tid;
	}
	return 0;
}

void uthread_join(struct uthread *t)
{
	for (;;) {
		// Read once, so that the value tested is also the one the futex compares. If the thread
		// exits in between, the wait returns at once and the loop sees zero.
		u32 tid = t->tid;
		if (!tid)
			break;
		ufutex(&t->tid, 0 /* FUTEX_WAIT */, tid);
	}
	// Only now is the stack free to go: until tid is cleared the thread may still be running on
	// it.
	if (t->stack)
		sc(__NR_munmap, (long)t->stack, THREAD_STACK);
	t->stack = 0;
}

void uspin(unsigned long loops)
{
	for (unsigned long i = 0; i < loops; i++) {
		if (!(i & 63))
			ucpu_relax();
		// The empty statement claims to touch memory, so the compiler must keep the loop.
		__asm__ __volatile__("" : : : "memory");
	}
}

// ---- entry ------------------------------------------------------------------------------

extern "C" void ulib_start(int argc, char **argv, char **envp) __attribute__((noreturn));
extern "C" void ulib_start(int argc, char **argv, char **envp)
{
	// The auxiliary vector starts right behind the null that ends the environment.
	char **p = envp;
	while (*p)
		p++;
	uenviron = envp;
	uauxv = (unsigned long *)(p + 1);
	for (unsigned long *aux = (unsigned long *)(p + 1); aux[0] != AT_NULL; aux += 2) {
		if (aux[0] == AT_SYSINFO)
			vdso_entry = aux[1];
		else if (aux[0] == AT_SYSINFO_EHDR)
			vdso_base = aux[1];
	}
	if (vdso_entry)
		default_path = SYSCALL_VDSO;
	// The body's return value is ignored; the exit status depends on failed checks alone.
	test_main(argc, argv);
	uprintf("%s: %d passed, %d failed\n", argc ? argv[0] : "?", checks_passed, checks_failed);
	uexit(checks_failed ? 1 : 0);
}

long take_signal(u64 set, struct siginfo *si, long wait_sec)
{
	struct {
		long sec, nsec;
	} ts = {wait_sec, 0};
	umemset(si, 0, sizeof(*si));
	long r = sc(__NR_rt_sigtimedwait, (long)&set, (long)si, (long)&ts, 8);
	// Only a timeout becomes 0; any other error stays negative, which also ends the loop in
	// drain_signals.
	return r == -EAGAIN ? 0 : r;
}

int drain_signals(u64 set)
{
	struct siginfo si;
	int n = 0;
	while (take_signal(set, &si) > 0)
		n++;
	return n;
}

void uactions_set(const struct uaction want[64])
{
	for (int sig = 1; sig <= 64; sig++)
		if (sig != 9 && sig != 19) // SIGKILL, SIGSTOP
			sc(__NR_rt_sigaction, sig, (long)&want[sig - 1], 0, 8);
}

// SIGKILL and SIGSTOP are compared too although uactions_set skips them, so want[8] and want[18]
// must hold what the kernel reports for them.
int uactions_differ(const struct uaction want[64])
{
	int differ = 0;
	for (int sig = 1; sig <= 64; sig++) {
		struct uaction got;
		// The filler makes bytes the kernel leaves unwritten show up as a difference instead of
		// passing as zeros.
		umemset(&got, 0xa5, sizeof(got));
		if (sc(__NR_rt_sigaction, sig, 0, (long)&got, 8) == 0 && !umemcmp(&got, &want[sig - 1], sizeof(got)))
			continue;
		uprintf("  signal %d: handler %lx flags %lx restorer %lx mask %lx:%lx\n", sig, got.handler, got.flags,
			got.restorer, got.mask[0], got.mask[1]);
		differ++;
	}
	return differ;
}

int ufutex_wait_until_set(volatile u32 *word)
{
	struct {
		long sec, nsec;
	} two = {2, 0};
	// A wake that finds the word still zero sleeps again with a fresh two seconds.
	while (!*word)
		if (ufutex(word, 0 /* FUTEX_WAIT */, 0, (const struct timespec *)&two) == -ETIMEDOUT)
			return 1;
	return 0;
}

long ufutex_wake_waiter(volatile u32 *word)
{
	long woken = 0;
	// The word stays zero during these wakes, so the waiter can leave its sleep only through one
	// of them; setting it first would let the waiter return without proving that a wake arrived.
	// Yielding gives it time to fall asleep. An error also ends the loop and is returned.
	for (int i = 0; i < 200000 && !woken; i++) {
		woken = ufutex(word, 1 /* FUTEX_WAKE */, 1);
		if (!woken)
			sc(__NR_sched_yield);
	}
	*word = 1;
	// The waiter may have gone back to sleep on the zero word, so it needs this second wake to see
	// the 1.
	ufutex(word, 1, 1);
	return woken;
}

char *page_before_hole(void)
{
	// Both pages are mapped together and the second is then given back, which leaves a hole
	// exactly at a + 4096.
	long a = sc(__NR_mmap2, 0, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!is_addr(a))
		return nullptr;
	sc(__NR_munmap, a + 4096, 4096);
	return (char *)a;
}
