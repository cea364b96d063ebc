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
// as stress-ng asks after its children. Freestanding: no C library and no
// host headers; built -m32 -fPIC -shared -nostdlib.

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

// The new entry. Socket calls (eax 102, ebx the sub-call, ecx the
// arguments) and the capability calls (eax 184 and 185, ebx the header,
// ecx the sets) go to the functions above, with every register but eax
// kept as the kernel entry keeps them; the rest jump to the old entry with
// the caller's return address still on the stack.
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
	".size sockcompat_entry, .-sockcompat_entry\n");

extern "C" void sockcompat_entry(void);

__attribute__((constructor)) static void sockcompat_init(void)
{
	unsigned long old;
	__asm__ __volatile__("movl %%gs:0x10, %0" : "=r"(old));
	sockcompat_real_entry = old;
	__asm__ __volatile__("movl %0, %%gs:0x10" : : "r"((unsigned long)&sockcompat_entry) : "memory");
}
