// A preload library for glibc programs of today on this kernel, whose
// socket calls keep the interface of their era: socket and socketpair take
// no close-on-exec or non-blocking flag in the type, and socketcall has no
// accept4. As a C library of that era would, it retries a refused call
// without the flags and sets them with fcntl afterwards, and makes accept4
// an accept. It takes over the system-call entry glibc calls through
// (%gs:0x10) when it is loaded, so the C library's own calls (syslog's
// socket among them) pass through it too. It also answers time() with the
// era's time call: today's glibc reads a coarse clock the kernel does not
// have and returns -1 (iproute2 then numbers its requests from 0, and its
// check of the answers' numbers wraps). And capget and capset of the later
// header versions (two 32-bit sets, refused with -EINVAL here) are made
// calls of the one-set version this kernel knows, with an empty upper set,
// as stress-ng asks after its children. The class-level list of CPUs on
// line, which blktrace reads, is answered from the affinity mask, and the
// bitset futex commands become the plain ones, prlimit64 on oneself the
// era's getrlimit and setrlimit, epoll_create1 the era's epoll_create.
// Freestanding: no C library and no host headers; built -m32 -fPIC
// -shared -nostdlib.

namespace {

constexpr long NR_time = 13, NR_fcntl = 55, NR_socketcall = 102, NR_capget = 184;
constexpr unsigned CAP_VERSION_1 = 0x19980330, CAP_VERSION_2 = 0x20071026, CAP_VERSION_3 = 0x20080522;
constexpr long SYS_SOCKET = 1, SYS_ACCEPT = 5, SYS_SOCKETPAIR = 8, SYS_ACCEPT4 = 18;
constexpr long SOCK_CLOEXEC = 0x80000, SOCK_NONBLOCK = 0x800;
constexpr long F_SETFD = 2, F_GETFL = 3, F_SETFL = 4, FD_CLOEXEC = 1, O_NONBLOCK = 0x800;
constexpr long EINVAL = 22;

long sys3(long nr, long a, long b, long c)
{
	long ret;
	__asm__ __volatile__("int $0x80" : "=a"(ret) : "0"(nr), "b"(a), "c"(b), "d"(c) : "memory");
	return ret;
}

long socketcall(long call, const unsigned long *args) { return sys3(NR_socketcall, call, (long)args, 0); }

void apply_flags(long fd, long flags)
{
	if (flags & SOCK_CLOEXEC)
		sys3(NR_fcntl, fd, F_SETFD, FD_CLOEXEC);
	if (flags & SOCK_NONBLOCK)
		sys3(NR_fcntl, fd, F_SETFL, sys3(NR_fcntl, fd, F_GETFL, 0) | O_NONBLOCK);
}

} // namespace

extern "C" __attribute__((visibility("default"))) long time(long *t) { return sys3(NR_time, (long)t, 0, 0); }

// The entry glibc called through before this library took it over.
extern "C" __attribute__((visibility("hidden"))) unsigned long sockcompat_real_entry;
unsigned long sockcompat_real_entry;

extern "C" __attribute__((visibility("hidden"), used)) long sockcompat_socketcall(long call, unsigned long *args)
{
	long ret = socketcall(call, args);
	if (ret != -EINVAL)
		return ret;
	switch (call) {
	case SYS_SOCKET:
	case SYS_SOCKETPAIR: {
		long flags = (long)args[1] & (SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (!flags)
			return ret;
		unsigned long plain[4] = {args[0], args[1] & ~(unsigned long)flags, args[2], call == SYS_SOCKETPAIR ? args[3] : 0};
		ret = socketcall(call, plain);
		if (ret < 0)
			return ret;
		if (call == SYS_SOCKET) {
			apply_flags(ret, flags);
		} else {
			const int *fds = (const int *)args[3];
			apply_flags(fds[0], flags);
			apply_flags(fds[1], flags);
		}
		return ret;
	}
	case SYS_ACCEPT4:
		ret = socketcall(SYS_ACCEPT, args);
		if (ret >= 0)
			apply_flags(ret, (long)args[3]);
		return ret;
	}
	return ret;
}

struct cap_header {
	unsigned version;
	int pid;
};

struct cap_data {
	unsigned effective, permitted, inheritable;
};

extern "C" __attribute__((visibility("hidden"), used)) long sockcompat_capcall(long nr, cap_header *hdr,
									      cap_data *data)
{
	unsigned asked = hdr ? hdr->version : 0;
	long ret = sys3(nr, (long)hdr, (long)data, 0);
	if (ret != -EINVAL || (asked != CAP_VERSION_2 && asked != CAP_VERSION_3))
		return ret;
	hdr->version = CAP_VERSION_1;
	ret = sys3(nr, (long)hdr, (long)data, 0);
	if (ret == 0 && data && nr == NR_capget)
		data[1] = cap_data{0, 0, 0};
	hdr->version = asked;
	return ret;
}

long sys4(long nr, long a, long b, long c, long d)
{
	long ret;
	__asm__ __volatile__("int $0x80" : "=a"(ret) : "0"(nr), "b"(a), "c"(b), "d"(c), "S"(d) : "memory");
	return ret;
}

// "/sys/devices/system/cpu/online", the list of CPUs on line that later
// kernels keep at the class level (blktrace reads it and crashes without
// it): answered with a pipe holding the CPUs this process may run on, as
// a range from 0.
extern "C" __attribute__((visibility("hidden"), used)) long sockcompat_openat(long dirfd, const char *path, long flags,
									     long mode)
{
	constexpr long NR_openat = 295, NR_pipe = 42, NR_write = 4, NR_close = 6, NR_sched_getaffinity = 242;
	constexpr char online[] = "/sys/devices/system/cpu/online";
	bool match = path != nullptr;
	for (unsigned i = 0; match && i < sizeof(online); i++)
		match = path[i] == online[i];
	if (!match)
		return sys4(NR_openat, dirfd, (long)path, flags, mode);
	unsigned long mask[8] = {};
	long got = sys3(NR_sched_getaffinity, 0, sizeof(mask), (long)mask);
	int cpus = 0;
	for (long w = 0; got > 0 && w < got / 4; w++)
		for (unsigned long m = mask[w]; m; m &= m - 1)
			cpus++;
	if (cpus < 1)
		cpus = 1;
	char text[16];
	int n = 0;
	text[n++] = '0';
	if (cpus > 1) {
		text[n++] = '-';
		int last = cpus - 1;
		if (last >= 10)
			text[n++] = (char)('0' + last / 10);
		text[n++] = (char)('0' + last % 10);
	}
	text[n++] = '\n';
	int fds[2];
	long ret = sys3(NR_pipe, (long)fds, 0, 0);
	if (ret < 0)
		return ret;
	sys3(NR_write, fds[1], (long)text, n);
	sys3(NR_close, fds[1], 0, 0);
	if (flags & 0x80000) // O_CLOEXEC
		sys3(NR_fcntl, fds[0], F_SETFD, FD_CLOEXEC);
	return fds[0];
}

long sys6(long nr, long a, long b, long c, long d, long e, long f)
{
	long args[6] = {a, b, c, d, e, f};
	long *p = args;
	long ret;
	// ebx and ebp are the PIC and frame registers: saved by hand.
	__asm__ __volatile__("pushl %%ebp\n\tpushl %%ebx\n\t"
			     "movl 20(%%edi), %%ebp\n\tmovl 0(%%edi), %%ebx\n\tmovl 4(%%edi), %%ecx\n\t"
			     "movl 8(%%edi), %%edx\n\tmovl 12(%%edi), %%esi\n\tmovl 16(%%edi), %%edi\n\t"
			     "int $0x80\n\tpopl %%ebx\n\tpopl %%ebp"
			     : "=a"(ret), "+D"(p)
			     : "0"(nr)
			     : "ecx", "edx", "esi", "memory");
	return ret;
}

// The bitset futex commands of later kernels (wait 9 and wake 10), which
// glibc's condition variables use with every bit set: refused, they are
// made the plain wait and wake, the wait's absolute time on the clock its
// flag names turned into the plain wait's relative one.
extern "C" __attribute__((visibility("hidden"), used)) long sockcompat_futex(long uaddr, long op, long val,
									    long timeout, long uaddr2, long val3)
{
	constexpr long NR_futex = 240, NR_clock_gettime = 265, ENOSYS = 38, ETIMEDOUT = 110;
	constexpr long PRIVATE = 128, CLOCK_REALTIME_FLAG = 256, WAIT = 0, WAKE = 1, WAIT_BITSET = 9,
		       WAKE_BITSET = 10;
	long ret = sys6(NR_futex, uaddr, op, val, timeout, uaddr2, val3);
	const long cmd = op & ~(PRIVATE | CLOCK_REALTIME_FLAG);
	if (ret != -ENOSYS || (cmd != WAIT_BITSET && cmd != WAKE_BITSET) || (unsigned long)val3 != ~0ul)
		return ret;
	const long priv = op & PRIVATE;
	if (cmd == WAKE_BITSET)
		return sys6(NR_futex, uaddr, WAKE | priv, val, 0, 0, 0);
	struct span {
		long sec, nsec;
	} rel = {}, now = {};
	const span *until = (const span *)timeout;
	if (until) {
		if (sys3(NR_clock_gettime, (op & CLOCK_REALTIME_FLAG) ? 0 : 1, (long)&now, 0) < 0)
			return -ENOSYS;
		rel.sec = until->sec - now.sec;
		rel.nsec = until->nsec - now.nsec;
		if (rel.nsec < 0) {
			rel.nsec += 1000000000;
			rel.sec--;
		}
		if (rel.sec < 0)
			return -ETIMEDOUT;
	}
	return sys6(NR_futex, uaddr, WAIT | priv, val, until ? (long)&rel : 0, 0, 0);
}

// prlimit64 of later kernels, which glibc's getrlimit and setrlimit call
// first: refused, the caller's own limits are read and set with the era's
// calls, whose 32-bit values saturate at the unlimited mark.
extern "C" __attribute__((visibility("hidden"), used)) long sockcompat_prlimit(long pid, long resource,
									      const unsigned long long *set,
									      unsigned long long *old)
{
	constexpr long NR_prlimit64 = 340, NR_setrlimit = 75, NR_ugetrlimit = 191, NR_getpid = 20, ENOSYS = 38;
	constexpr unsigned long INFINITY32 = ~0ul;
	long ret = sys4(NR_prlimit64, pid, resource, (long)set, (long)old);
	if (ret != -ENOSYS || (pid != 0 && pid != sys3(NR_getpid, 0, 0, 0)))
		return ret;
	unsigned long was[2];
	if (old && (ret = sys3(NR_ugetrlimit, resource, (long)was, 0)) < 0)
		return ret;
	if (set) {
		unsigned long now[2];
		for (int i = 0; i < 2; i++)
			now[i] = set[i] >= INFINITY32 ? INFINITY32 : (unsigned long)set[i];
		if ((ret = sys3(NR_setrlimit, resource, (long)now, 0)) < 0)
			return ret;
	}
	if (old)
		for (int i = 0; i < 2; i++)
			old[i] = was[i] == INFINITY32 ? ~0ull : was[i];
	return 0;
}

// epoll_create1 of later kernels, which Python's epoll objects call with
// EPOLL_CLOEXEC: refused, the era's epoll_create with the flag set after.
extern "C" __attribute__((visibility("hidden"), used)) long sockcompat_epoll_create1(long flags)
{
	constexpr long NR_epoll_create1 = 329, NR_epoll_create = 254, ENOSYS = 38, EPOLL_CLOEXEC = 0x80000;
	long ret = sys3(NR_epoll_create1, flags, 0, 0);
	if (ret != -ENOSYS)
		return ret;
	if (flags & ~EPOLL_CLOEXEC)
		return -EINVAL;
	ret = sys3(NR_epoll_create, 1, 0, 0);
	if (ret >= 0 && flags)
		sys3(NR_fcntl, ret, F_SETFD, FD_CLOEXEC);
	return ret;
}

// The new entry. Socket calls (eax 102, ebx the sub-call, ecx the
// arguments), the capability calls (eax 184 and 185, ebx the header, ecx
// the sets), openat (eax 295), futex (eax 240), epoll_create1 (eax 329)
// and prlimit64 (eax 340) go to the functions above, with every register
// but eax kept as the kernel entry keeps them; the rest jump to the old
// entry with the caller's return address still on the stack.
__asm__(".text\n"
	".globl sockcompat_entry\n"
	".hidden sockcompat_entry\n"
	".type sockcompat_entry, @function\n"
	"sockcompat_entry:\n"
	"\tcmpl $102, %eax\n"
	"\tje 2f\n"
	"\tcmpl $184, %eax\n"
	"\tje 3f\n"
	"\tcmpl $185, %eax\n"
	"\tje 3f\n"
	"\tcmpl $295, %eax\n"
	"\tje 4f\n"
	"\tcmpl $240, %eax\n"
	"\tje 5f\n"
	"\tcmpl $340, %eax\n"
	"\tje 6f\n"
	"\tcmpl $329, %eax\n"
	"\tje 7f\n"
	"\tpushl %eax\n" // the slot for the old entry's address
	"\tpushl %eax\n"
	"\tcall 1f\n"
	"1:\tpopl %eax\n"
	"\taddl $_GLOBAL_OFFSET_TABLE_+(.-1b), %eax\n"
	"\tmovl sockcompat_real_entry@GOTOFF(%eax), %eax\n"
	"\tmovl %eax, 4(%esp)\n"
	"\tpopl %eax\n"
	"\tret\n"
	"2:\tpushl %edx\n"
	"\tpushl %ecx\n"
	"\tpushl %ecx\n"
	"\tpushl %ebx\n"
	"\tcall sockcompat_socketcall\n"
	"\taddl $8, %esp\n"
	"\tpopl %ecx\n"
	"\tpopl %edx\n"
	"\tret\n"
	"3:\tpushl %edx\n"
	"\tpushl %ecx\n"
	"\tpushl %ecx\n"
	"\tpushl %ebx\n"
	"\tpushl %eax\n"
	"\tcall sockcompat_capcall\n"
	"\taddl $12, %esp\n"
	"\tpopl %ecx\n"
	"\tpopl %edx\n"
	"\tret\n"
	"4:\tpushl %edx\n"
	"\tpushl %ecx\n"
	"\tpushl %esi\n"
	"\tpushl %edx\n"
	"\tpushl %ecx\n"
	"\tpushl %ebx\n"
	"\tcall sockcompat_openat\n"
	"\taddl $16, %esp\n"
	"\tpopl %ecx\n"
	"\tpopl %edx\n"
	"\tret\n"
	"5:\tpushl %edx\n"
	"\tpushl %ecx\n"
	"\tpushl %ebp\n"
	"\tpushl %edi\n"
	"\tpushl %esi\n"
	"\tpushl %edx\n"
	"\tpushl %ecx\n"
	"\tpushl %ebx\n"
	"\tcall sockcompat_futex\n"
	"\taddl $24, %esp\n"
	"\tpopl %ecx\n"
	"\tpopl %edx\n"
	"\tret\n"
	"6:\tpushl %edx\n"
	"\tpushl %ecx\n"
	"\tpushl %esi\n"
	"\tpushl %edx\n"
	"\tpushl %ecx\n"
	"\tpushl %ebx\n"
	"\tcall sockcompat_prlimit\n"
	"\taddl $16, %esp\n"
	"\tpopl %ecx\n"
	"\tpopl %edx\n"
	"\tret\n"
	"7:\tpushl %edx\n"
	"\tpushl %ecx\n"
	"\tpushl %ebx\n"
	"\tcall sockcompat_epoll_create1\n"
	"\taddl $4, %esp\n"
	"\tpopl %ecx\n"
	"\tpopl %edx\n"
	"\tret\n"
	".size sockcompat_entry, .-sockcompat_entry\n");

extern "C" void sockcompat_entry(void);

__attribute__((constructor)) static void sockcompat_init(void)
{
	unsigned long old;
	__asm__ __volatile__("movl %%gs:0x10, %0" : "=r"(old));
	sockcompat_real_entry = old;
	__asm__ __volatile__("movl %0, %%gs:0x10" : : "r"((unsigned long)&sockcompat_entry) : "memory");
}
