// exec from a user process: the argument, environment and auxiliary
// vectors a new program finds on its stack (checked by the child itself),
// scripts and their interpreter line, close-on-exec, the errors that leave
// the caller running, and malformed ELF files made from this program's own
// file that either fail the exec or kill the process past the point of no
// return, and an exec from a process of several threads, by its leader or
// by another thread. The same program is the child: EXEC_MODE in its
// environment says what it checks.
#include "runtime/ulib.h"
#include <kavix/elf.h>

extern "C" char _start[];

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0100, O_TRUNC = 01000, O_CLOEXEC = 02000000;

bool streq(const char *a, const char *b)
{
	if (!a || !b)
		return a == b;
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

const char *getenv(const char *name)
{
	unsigned long n = ustrlen(name);
	for (char **e = uenviron; *e; e++)
		if (!umemcmp(*e, name, n) && (*e)[n] == '=')
			return *e + n + 1;
	return nullptr;
}

unsigned long getauxval(unsigned long type, bool *found = nullptr)
{
	for (unsigned long *a = uauxv; a[0] != AT_NULL; a += 2)
		if (a[0] == type) {
			if (found)
				*found = true;
			return a[1];
		}
	if (found)
		*found = false;
	return 0;
}

long to_long(const char *s)
{
	long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

// The path this program runs from.
char self[64];

long execve(const char *path, const char *const *argv, const char *const *envp)
{
	return sc(__NR_execve, (long)path, (long)argv, (long)envp);
}

// Forks a child that execs path; the wait status (or -1000 - error when the
// exec itself failed).
int spawn(const char *path, const char *const *argv, const char *const *envp)
{
	long pid = ufork();
	if (pid == 0) {
		long err = execve(path, argv, envp);
		uexit(err < 0 && err > -256 ? (int)(200 + -err) % 256 : 255);
	}
	int status = -1;
	if (pid < 0 || uwait(pid, &status) != pid)
		return -1;
	return status;
}

bool write_file(const char *path, const void *data, unsigned long len, long mode = 0755)
{
	long fd = sc(__NR_open, (long)path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		return false;
	long n = sc(__NR_write, fd, (long)data, (long)len);
	sc(__NR_close, fd);
	return n == (long)len;
}

// The descriptor the threads of a threaded exec and its new image write to.
constexpr long GROUP_FD = 20;

// ---- child side -------------------------------------------------------------------------

// What the parent handed over: "args" expects argv = {exec-child, a, "", bb}
// and the environment {EXEC_MODE=args, X=1}; the auxiliary vector matches
// this program's headers.
int child_args(int argc, char **argv)
{
	CHECK_EQ(argc, 4);
	CHECK(streq(argv[0], "exec-child"));
	CHECK(streq(argv[1], "a"));
	CHECK(streq(argv[2], ""));
	CHECK(streq(argv[3], "bb"));
	CHECK(argv[4] == nullptr);
	CHECK(streq(uenviron[0], "EXEC_MODE=args"));
	CHECK(streq(uenviron[1], "X=1"));
	CHECK(uenviron[2] == nullptr);
	CHECK_EQ(getauxval(AT_PAGESZ), 4096);
	CHECK_EQ(getauxval(AT_ENTRY), (unsigned long)_start);
	CHECK_EQ(getauxval(AT_PHENT), sizeof(Elf32_Phdr));
	const Elf32_Phdr *ph = (const Elf32_Phdr *)getauxval(AT_PHDR);
	unsigned long phnum = getauxval(AT_PHNUM);
	CHECK(ph != nullptr && phnum > 0);
	bool text_found = false;
	for (unsigned long i = 0; ph && i < phnum; i++)
		if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr <= (unsigned long)_start &&
		    (unsigned long)_start < ph[i].p_vaddr + ph[i].p_memsz)
			text_found = true;
	CHECK(text_found);
	CHECK_EQ(getauxval(AT_BASE), 0);
	CHECK_EQ(getauxval(AT_CLKTCK), 100);
	// Sixteen random bytes for the C library, on the stack above the vectors.
	unsigned long rnd = getauxval(AT_RANDOM);
	CHECK(rnd > (unsigned long)uauxv && rnd < 0xc0000000UL - 16);
	bool found;
	const char *platform = (const char *)getauxval(AT_PLATFORM, &found);
	// The platform is the machine name, when the system has one.
	CHECK(!found || (platform && platform[0] == 'i' && platform[2] == '8' && platform[3] == '6'));
	// The strings lie above the vectors, in order: arguments, environment.
	CHECK((unsigned long)argv[0] > (unsigned long)uauxv);
	CHECK(argv[1] == argv[0] + 11 && argv[2] == argv[1] + 2 && argv[3] == argv[2] + 1);
	CHECK(uenviron[0] == argv[3] + 3);
	return checks_failed ? 1 : 0;
}

int child_main(const char *mode, int argc, char **argv)
{
	if (streq(mode, "args"))
		return child_args(argc, argv);
	if (streq(mode, "stack"))
		return (int)(((unsigned long)argv >> 4) & 0xff);
	if (streq(mode, "ids")) {
		// A set-user-id-root copy: whether the rise took place.
		long euid = sc(__NR_geteuid32);
		return euid == 0 ? 0 : euid == sc(__NR_getuid32) ? 1 : 2;
	}
	if (streq(mode, "argc0"))
		return argc == 0 && argv[0] == nullptr ? 0 : 1;
	if (streq(mode, "script")) {
		// interpreter, the line's one argument, the script, the rest.
		const char *script = getenv("SCRIPT");
		bool ok = argc == 5 && streq(argv[0], self) && streq(argv[1], "-x  y") && streq(argv[2], script) &&
			  streq(argv[3], "one") && streq(argv[4], "two");
		if (!ok)
			for (int i = 0; i < argc; i++)
				uprintf("  script argv[%d] = '%s'\n", i, argv[i]);
		return ok ? 0 : 1;
	}
	if (streq(mode, "cloexec")) {
		// The kept descriptor is still open, the other one is not.
		char b;
		long kept = sc(__NR_read, to_long(getenv("KEPT")), (long)&b, 1);
		long gone = sc(__NR_read, to_long(getenv("GONE")), (long)&b, 1);
		return kept == 1 && gone == -EBADF ? 0 : 1;
	}
	if (streq(mode, "argv")) {
		// The arguments, joined by '|', are WANT.
		char got[256];
		unsigned long n = 0;
		for (int i = 0; i < argc; i++) {
			unsigned long len = ustrlen(argv[i]);
			if (n + len + 2 > sizeof(got))
				return 3;
			if (i)
				got[n++] = '|';
			umemcpy(got + n, argv[i], len);
			n += len;
		}
		got[n] = 0;
		bool ok = streq(got, getenv("WANT"));
		if (!ok)
			uprintf("  argv '%s', want '%s'\n", got, getenv("WANT"));
		bool execfd_found;
		long fd = (long)getauxval(AT_EXECFD, &execfd_found);
		if (getenv("EXECFD")) {
			// The binary is open for its interpreter, which reads it.
			char head[8] = {};
			ok = ok && execfd_found && sc(__NR_pread64, fd, (long)head, 8, 0, 0) == 8 &&
			     !umemcmp(head, getenv("EXECFD"), 8);
		} else {
			ok = ok && !execfd_found;
		}
		return ok ? 0 : 1;
	}
	if (streq(mode, "group")) {
		// The only thread, under the old process's pid, which it reports on
		// GROUP_FD once the killed threads would have written there.
		long pid = sc(__NR_getpid);
		usleep_ms(500);
		bool ok = sc(__NR_write, GROUP_FD, (long)&pid, sizeof(pid)) == sizeof(pid);
		return ok && sc(__NR_gettid) == pid ? 0 : 1;
	}
	if (streq(mode, "vsyscall")) {
		// The vDSO is announced only when the system asks for it.
		bool sysinfo, ehdr;
		getauxval(AT_SYSINFO, &sysinfo);
		getauxval(AT_SYSINFO_EHDR, &ehdr);
		bool want = getenv("AT_VSYSCALL") != nullptr;
		return sysinfo == want && ehdr == want ? 0 : 1;
	}
	return 2;
}

// ---- parent side ------------------------------------------------------------------------

void test_vectors(void)
{
	group("vectors");
	const char *argv[] = {"exec-child", "a", "", "bb", nullptr};
	const char *envp[] = {"EXEC_MODE=args", "X=1", nullptr};
	CHECK_EQ(spawn(self, argv, envp), 0);
	const char *env0[] = {"EXEC_MODE=argc0", nullptr};
	CHECK_EQ(spawn(self, nullptr, env0), 0);
	const char *venv[] = {"EXEC_MODE=vsyscall", getenv("AT_VSYSCALL") ? "AT_VSYSCALL=1" : nullptr, nullptr};
	CHECK_EQ(spawn(self, argv, venv), 0);

	// One string may hold 128 KiB with its zero, not a byte more.
	long big = sc(__NR_mmap2, 0, 0x21000, 3, 0x22, -1, 0);
	CHECK(is_addr(big));
	char *s = (char *)big;
	umemset(s, 'x', 0x20000);
	s[0x20000] = 0;
	const char *too_long[] = {"exec-child", s, nullptr};
	CHECK_EQ(execve(self, too_long, envp), -E2BIG);
	s[0x1ffff] = 0;
	const char *fits[] = {"exec-child", s, nullptr};
	const char *enva[] = {"EXEC_MODE=argc0", nullptr};
	// It runs (as a child with the wrong argc, which says so).
	CHECK_EQ(WEXITSTATUS(spawn(self, fits, enva)), 1);
	sc(__NR_munmap, big, 0x21000);
	const char *bad_vec[] = {"x", (const char *)0xc0000000, nullptr};
	CHECK_EQ(execve(self, bad_vec, envp), -EFAULT);
	CHECK_EQ(execve(self, (const char *const *)0xc0001000, envp), -EFAULT);
}

void test_errors(void)
{
	group("errors");
	const char *argv[] = {"x", nullptr};
	CHECK_EQ(execve("/no/such/file", argv, nullptr), -ENOENT);
	CHECK_EQ(execve("/", argv, nullptr), -EACCES);
	CHECK(write_file("/ex_text", "plain text\n", 11));
	CHECK_EQ(execve("/ex_text", argv, nullptr), -ENOEXEC);
	CHECK(write_file("/ex_noexec", "#!/bin/x\n", 9, 0644));
	CHECK_EQ(execve("/ex_noexec", argv, nullptr), -EACCES);
	CHECK(write_file("/ex_empty", "", 0));
	CHECK_EQ(execve("/ex_empty", argv, nullptr), -ENOEXEC);
	CHECK_EQ(execve((const char *)0xc0000000, argv, nullptr), -EFAULT);
	// A file open for writing cannot be executed.
	long fd = sc(__NR_open, (long)"/ex_text", O_WRONLY, 0);
	CHECK_EQ(execve("/ex_text", argv, nullptr), -ETXTBSY);
	sc(__NR_close, fd);
}

void test_scripts(void)
{
	group("scripts");
	char line[128];
	// Blanks around the name and after the argument are dropped; the
	// blanks inside the argument stay.
	int n = 0;
	for (const char *p = "#! \t"; *p; p++)
		line[n++] = *p;
	for (const char *p = self; *p; p++)
		line[n++] = *p;
	for (const char *p = "  -x  y \t\necho never\n"; *p; p++)
		line[n++] = *p;
	CHECK(write_file("/ex_script", line, n));
	const char *argv[] = {"ignored", "one", "two", nullptr};
	char self_env[80];
	umemcpy(self_env, "SELF=", 5);
	umemcpy(self_env + 5, self, ustrlen(self) + 1);
	const char *envp[] = {"EXEC_MODE=script", "SCRIPT=/ex_script", self_env, nullptr};
	CHECK_EQ(spawn("/ex_script", argv, envp), 0);

	// The interpreter of a script may not be a script itself.
	CHECK(write_file("/ex_script2", "#!/ex_script\n", 13));
	CHECK_EQ(execve("/ex_script2", argv, envp), -ENOEXEC);
	CHECK(write_file("/ex_blank", "#!  \t \n", 7));
	CHECK_EQ(execve("/ex_blank", argv, envp), -ENOEXEC);
	CHECK(write_file("/ex_missing", "#!/no/interpreter\n", 18));
	CHECK_EQ(execve("/ex_missing", argv, envp), -ENOENT);
	// A line without an end: the first 127 bytes count.
	char longline[200];
	umemset(longline, 'z', sizeof(longline));
	longline[0] = '#';
	longline[1] = '!';
	longline[2] = '/';
	CHECK(write_file("/ex_long", longline, sizeof(longline)));
	CHECK_EQ(execve("/ex_long", argv, envp), -ENOENT);
}

// Bits 4-11 of where a new program's vectors start, as its exit code;
// fixed asks for the personality that turns the random offset off.
int vector_bits(bool fixed)
{
	long pid = ufork();
	if (pid == 0) {
		if (fixed)
			sc(__NR_personality, 0x0040000 /* ADDR_NO_RANDOMIZE */);
		const char *argv[] = {"exec-child", nullptr};
		const char *envp[] = {"EXEC_MODE=stack", nullptr};
		execve(self, argv, envp);
		uexit(255);
	}
	int status = -1;
	if (pid < 0 || uwait(pid, &status) != pid || (status & 0x7f))
		return -1;
	return (status >> 8) & 0xff;
}

// Each exec starts its stack at a random place below the strings; with
// the random offset turned off, always at the same one.
void test_stack_placement(void)
{
	group("stack placement");
	int first = vector_bits(false), distinct = 1;
	CHECK(first >= 0);
	for (int i = 0; i < 5; i++)
		distinct += vector_bits(false) != first;
	CHECK(distinct > 1);
	first = vector_bits(true);
	CHECK(first >= 0);
	for (int i = 0; i < 3; i++)
		CHECK_EQ(vector_bits(true), first);
}

void test_cloexec(void)
{
	group("close-on-exec");
	CHECK(write_file("/ex_data", "d", 1));
	long kept = sc(__NR_open, (long)"/ex_data", O_RDONLY, 0);
	long gone = sc(__NR_open, (long)"/ex_data", O_RDONLY | O_CLOEXEC, 0);
	CHECK(kept >= 3 && gone >= 3);
	char kept_env[32], gone_env[32];
	umemcpy(kept_env, "KEPT=", 5);
	umemcpy(gone_env, "GONE=", 5);
	kept_env[5] = (char)('0' + kept / 10), kept_env[6] = (char)('0' + kept % 10), kept_env[7] = 0;
	gone_env[5] = (char)('0' + gone / 10), gone_env[6] = (char)('0' + gone % 10), gone_env[7] = 0;
	const char *argv[] = {"exec-child", nullptr};
	const char *envp[] = {"EXEC_MODE=cloexec", kept_env, gone_env, nullptr};
	CHECK_EQ(spawn(self, argv, envp), 0);
	sc(__NR_close, kept);
	sc(__NR_close, gone);
}

// ---- user-registered formats ------------------------------------------------------------

#define BM_DIR "/exm_proc/sys/fs/binfmt_misc"

long write_str(const char *path, const char *text, long len = -1)
{
	long fd = sc(__NR_open, (long)path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = sc(__NR_write, fd, (long)text, len < 0 ? (long)ustrlen(text) : len);
	sc(__NR_close, fd);
	return n;
}

// Registers ":name:" + rest with this program as the interpreter when
// rest ends with the interpreter's place ("::" then flags).
long bm_register(const char *head, const char *flags)
{
	char line[256];
	unsigned long n = ustrlen(head);
	umemcpy(line, head, n);
	umemcpy(line + n, self, ustrlen(self));
	n += ustrlen(self);
	line[n++] = ':';
	umemcpy(line + n, flags, ustrlen(flags));
	n += ustrlen(flags);
	return write_str(BM_DIR "/register", line, (long)n);
}

// Runs path with argv; the child (this program as interpreter) checks
// that its arguments, joined by '|', are want.
int spawn_misc(const char *path, const char *const *argv, const char *want, const char *execfd = nullptr)
{
	char want_env[160], fd_env[32];
	umemcpy(want_env, "WANT=", 5);
	umemcpy(want_env + 5, want, ustrlen(want) + 1);
	umemcpy(fd_env, "EXECFD=", 7);
	umemcpy(fd_env + 7, execfd ? execfd : "", ustrlen(execfd ? execfd : "") + 1);
	char self_env[80];
	umemcpy(self_env, "SELF=", 5);
	umemcpy(self_env + 5, self, ustrlen(self) + 1);
	const char *envp[] = {"EXEC_MODE=argv", want_env, self_env, execfd ? fd_env : nullptr, nullptr};
	return spawn(path, argv, envp);
}

// want with "%" standing for this program's path.
const char *with_self(char *buf, const char *want)
{
	char *d = buf;
	for (; *want; want++) {
		if (*want == '%') {
			umemcpy(d, self, ustrlen(self));
			d += ustrlen(self);
		} else {
			*d++ = *want;
		}
	}
	*d = 0;
	return buf;
}

long next_fd(void)
{
	long fd = sc(__NR_open, (long)"/", O_RDONLY, 0);
	sc(__NR_close, fd);
	return fd;
}

void test_misc(void)
{
	group("binfmt_misc");
	CHECK_EQ(sc(__NR_mkdir, (long)"/exm_proc", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/exm_proc", (long)"proc", 0, 0), 0);
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)BM_DIR, (long)"binfmt_misc", 0, 0), 0);
	char buf[256];
	long n = uslurp(BM_DIR "/status", buf, sizeof(buf));
	CHECK(n == 7 && !umemcmp(buf, "enabled", 7));

	const char bin_head[] = "xxxxORVM\x01 data\n";
	CHECK(write_file("/exm_bin", bin_head, sizeof(bin_head) - 1));
	CHECK(write_file("/exm_case", "oRvK data", 9));
	CHECK(write_file("/exm_f.ovx", "plain data", 10));
	CHECK(write_file("/exm_f.ovx.txt", "plain data", 10));
	CHECK_EQ(bm_register(":orvm:M:4:ORVM\\x01::", ""), 21 + (long)ustrlen(self));
	CHECK(bm_register(":orvx:E::ovx::", "P\n") > 0);
	CHECK(bm_register(":orvk:M::orvk:\\xdf\\xdf\\xdf\\xdf:", "") > 0);
	// ELF files never reach an entry for their magic: ELF is tried first.
	CHECK(write_str(BM_DIR "/register", ":elf:M::\\x7fELF::/no/such:") > 0);

	// Magic: the interpreter, the binary, then the arguments after the
	// first; extension with P: the first argument stays.
	const char *argv[] = {"given0", "one", "two", nullptr};
	char want[160];
	CHECK_EQ(spawn_misc("/exm_bin", argv, with_self(want, "%|/exm_bin|one|two")), 0);
	CHECK_EQ(spawn_misc("/exm_f.ovx", argv, with_self(want, "%|/exm_f.ovx|given0|one|two")), 0);
	CHECK_EQ(spawn_misc("/exm_case", argv, with_self(want, "%|/exm_case|one|two")), 0);
	const char *envp[] = {"EXEC_MODE=args", nullptr};
	CHECK_EQ(execve("/exm_f.ovx.txt", argv, envp), -ENOEXEC);
	const char *self_argv[] = {"exec-child", "a", "", "bb", nullptr};
	const char *self_envp[] = {"EXEC_MODE=args", "X=1", nullptr};
	CHECK_EQ(spawn(self, self_argv, self_envp), 0);

	// The entry's file describes it; "0" and "1" switch it, and "0" and
	// "1" on status switch the whole format.
	char desc[256];
	uslurp(BM_DIR "/orvm", buf, sizeof(buf));
	CHECK(streq(buf, with_self(desc, "enabled\ninterpreter %\nflags: \noffset 4\nmagic 4f52564d01\n")));
	uslurp(BM_DIR "/orvk", buf, sizeof(buf));
	CHECK(streq(buf, with_self(desc, "enabled\ninterpreter %\nflags: \noffset 0\nmagic 6f72766b\nmask dfdfdfdf\n")));
	uslurp(BM_DIR "/orvx", buf, sizeof(buf));
	CHECK(streq(buf, with_self(desc, "enabled\ninterpreter %\nflags: P\nextension .ovx\n")));
	// Past 4 GiB is past the description's end, not its start again.
	long dfd = sc(__NR_open, (long)BM_DIR "/orvx", 0, 0);
	CHECK_EQ(sc(__NR_pread64, dfd, (long)buf, 8, 0, 1), 0);
	CHECK_EQ(sc(__NR_pread64, dfd, (long)buf, 7, 0, 0), 7);
	sc(__NR_close, dfd);
	CHECK_EQ(write_str(BM_DIR "/orvm", "0\n"), 2);
	CHECK_EQ(execve("/exm_bin", argv, envp), -ENOEXEC);
	n = uslurp(BM_DIR "/orvm", buf, sizeof(buf));
	CHECK(n > 9 && !umemcmp(buf, "disabled\n", 9));
	CHECK_EQ(write_str(BM_DIR "/orvm", "1"), 1);
	CHECK_EQ(spawn_misc("/exm_bin", argv, with_self(want, "%|/exm_bin|one|two")), 0);
	CHECK_EQ(write_str(BM_DIR "/status", "0"), 1);
	CHECK_EQ(execve("/exm_bin", argv, envp), -ENOEXEC);
	n = uslurp(BM_DIR "/status", buf, sizeof(buf));
	CHECK(n == 8 && !umemcmp(buf, "disabled", 8));
	CHECK_EQ(write_str(BM_DIR "/status", "1\n"), 2);
	CHECK_EQ(spawn_misc("/exm_bin", argv, with_self(want, "%|/exm_bin|one|two")), 0);

	// "-1" removes an entry and its file.
	CHECK_EQ(write_str(BM_DIR "/orvk", "-1"), 2);
	CHECK_EQ(sc(__NR_open, (long)BM_DIR "/orvk", O_RDONLY, 0), -ENOENT);
	CHECK_EQ(execve("/exm_case", argv, envp), -ENOEXEC);

	// O: the interpreter finds the binary open (its descriptor in the
	// auxiliary vector). A failed exec puts the descriptors back as they
	// were.
	CHECK_EQ(write_str(BM_DIR "/orvm", "-1\n"), 3);
	CHECK(bm_register(":orvo:M:4:ORVM\\x01::", "O") > 0);
	CHECK_EQ(spawn_misc("/exm_bin", argv, with_self(want, "%|/exm_bin|one|two"), "xxxxORVM"), 0);
	CHECK(write_str(BM_DIR "/register", ":orvn:E::ovn::/no/such:O") > 0);
	CHECK(write_file("/exm_f.ovn", "plain data", 10));
	long fd_before = next_fd();
	CHECK_EQ(execve("/exm_f.ovn", argv, envp), -ENOENT);
	CHECK_EQ(next_fd(), fd_before);

	// An entry whose interpreter it claims itself, or two that name each
	// other: the nesting ends with ELOOP instead of the kernel stack.
	CHECK(write_str(BM_DIR "/register", ":orvl:E::ovl::/exm_f.ovl:") > 0);
	CHECK(write_str(BM_DIR "/register", ":orva:E::ova::/exm_f.ovb:") > 0);
	CHECK(write_str(BM_DIR "/register", ":orvb:E::ovb::/exm_f.ova:") > 0);
	static const char *const loops[] = {"/exm_f.ovl", "/exm_f.ova", "/exm_f.ovb"};
	for (const char *f : loops)
		CHECK(write_file(f, "plain data", 10));
	for (const char *f : loops)
		CHECK_EQ(execve(f, argv, envp), -ELOOP);
	static const char *const loop_entries[] = {BM_DIR "/orvl", BM_DIR "/orva", BM_DIR "/orvb"};
	for (const char *e : loop_entries)
		CHECK_EQ(write_str(e, "-1"), 2);
	for (const char *f : loops)
		CHECK_EQ(sc(__NR_unlink, (long)f), 0);

	// Bad registrations and commands.
	static const struct {
		const char *text;
		int error;
	} bad[] = {
		{":short:E:", EINVAL},
		{":n1:X::abc::/bin/x:", EINVAL},
		{"::E::ext::/bin/x:", EINVAL},
		{":.:E::ext::/bin/x:", EINVAL},
		{":..:E::ext::/bin/x:", EINVAL},
		{":a/b:E::ext::/bin/x:", EINVAL},
		{":n2:M::\\xz1::/bin/x:", EINVAL},
		{":n3:M::ab\\x4::/bin/x:", EINVAL},
		{":n4:M::abc:\\xff:/bin/x:", EINVAL},
		{":n5:M:120:123456789::/bin/x:", EINVAL},
		{":n6:M:1x:abc::/bin/x:", EINVAL},
		{":n7:M::::/bin/x:", EINVAL},
		{":n8:E::ext:::", EINVAL},
		{":n9:E::a/b::/bin/x:", EINVAL},
		{":n10:E::ext::/bin/x:Q", EINVAL},
		{":n11:E::ext::/bin/x:P\nx", EINVAL},
		{":n12:E::::/bin/x:", EINVAL},
		{":orvx:E::ext::/bin/x:", EEXIST},
	};
	for (auto &b : bad) {
		long r = write_str(BM_DIR "/register", b.text);
		if (r != -b.error)
			uprintf("  register '%s': %ld\n", b.text, r);
		CHECK_EQ(r, -b.error);
	}
	char big[300];
	umemset(big, 'a', sizeof(big));
	umemcpy(big, ":big:E::ext::/", 14);
	CHECK_EQ(write_str(BM_DIR "/register", big, 257), -EINVAL);
	CHECK_EQ(write_str(BM_DIR "/register", ":ok8:M:120:12345678::/bin/x:"), 28);
	CHECK_EQ(write_str(BM_DIR "/register", (const char *)0xc0000000, 20), -EFAULT);
	CHECK_EQ(write_str(BM_DIR "/status", "2"), -EINVAL);
	CHECK_EQ(write_str(BM_DIR "/status", "1\n\n"), -EINVAL);
	CHECK_EQ(write_str(BM_DIR "/status", "-1\n\n"), -EINVAL);
	CHECK_EQ(write_str(BM_DIR "/status", "", 0), 0);
	CHECK_EQ(write_str(BM_DIR "/orvx", "x1"), -EINVAL);

	// "-1" on status removes every entry; the file system goes with its
	// last mount.
	CHECK_EQ(write_str(BM_DIR "/status", "-1"), 2);
	CHECK_EQ(sc(__NR_open, (long)BM_DIR "/orvx", O_RDONLY, 0), -ENOENT);
	CHECK_EQ(sc(__NR_open, (long)BM_DIR "/ok8", O_RDONLY, 0), -ENOENT);
	CHECK_EQ(execve("/exm_f.ovx", argv, envp), -ENOEXEC);
	CHECK_EQ(sc(__NR_umount2, (long)BM_DIR, 0), 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/exm_proc", 0), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/exm_proc"), 0);
	static const char *const made[] = {"/exm_bin", "/exm_case", "/exm_f.ovx", "/exm_f.ovx.txt", "/exm_f.ovn"};
	for (const char *f : made)
		CHECK_EQ(sc(__NR_unlink, (long)f), 0);
}

// ---- malformed files --------------------------------------------------------------------

// This program's file, read into memory to be edited.
char *image;
long image_len;

bool load_self(void)
{
	long fd = sc(__NR_open, (long)self, O_RDONLY, 0);
	if (fd < 0)
		return false;
	long size = sc(__NR_lseek, fd, 0, 2);
	sc(__NR_lseek, fd, 0, 0);
	long buf = sc(__NR_mmap2, 0, size + 8192, 3, 0x22, -1, 0);
	if (!is_addr(buf)) {
		sc(__NR_close, fd);
		return false;
	}
	image = (char *)buf;
	image_len = sc(__NR_read, fd, buf, size);
	sc(__NR_close, fd);
	return image_len == size;
}

Elf32_Phdr *phdr(char *img, int type)
{
	Elf32_Ehdr *eh = (Elf32_Ehdr *)img;
	Elf32_Phdr *ph = (Elf32_Phdr *)(img + eh->e_phoff);
	for (int i = 0; i < eh->e_phnum; i++)
		if ((int)ph[i].p_type == type)
			return &ph[i];
	return nullptr;
}

enum class edit {
	magic, machine, type_rel, phentsize, phnum0, phnum_huge, phoff_past_end, interp_missing,
	interp_no_zero, interp_short, load_kernel, load_wrap, load_filesz, entry_kernel,
};

// Applies one fault to a copy of the image after it (room for an
// interpreter path is kept after the image).
void apply(char *img, edit e)
{
	Elf32_Ehdr *eh = (Elf32_Ehdr *)img;
	Elf32_Phdr *load = phdr(img, PT_LOAD);
	// An unused header (the GNU stack one) turns into the interpreter's.
	Elf32_Phdr *spare = phdr(img, PT_GNU_STACK);
	switch (e) {
	case edit::magic: img[1] = 'X'; break;
	case edit::machine: eh->e_machine = 62; break;
	case edit::type_rel: eh->e_type = 1; break;
	case edit::phentsize: eh->e_phentsize = 31; break;
	case edit::phnum0: eh->e_phnum = 0; break;
	case edit::phnum_huge: eh->e_phnum = 2049; break;
	case edit::phoff_past_end: eh->e_phoff = (Elf32_Off)image_len; break;
	case edit::interp_missing:
	case edit::interp_no_zero:
	case edit::interp_short: {
		const char path[] = "/no/ld.so";
		umemcpy(img + image_len, path, sizeof(path));
		spare->p_type = PT_INTERP;
		spare->p_offset = (Elf32_Off)image_len;
		spare->p_filesz = e == edit::interp_short ? 1 : sizeof(path) - (e == edit::interp_no_zero ? 1 : 0);
		break;
	}
	case edit::load_kernel: load->p_vaddr = 0xc0000000; break;
	case edit::load_wrap: load->p_memsz = 0xfffff000; break;
	case edit::load_filesz: load->p_filesz = load->p_memsz + 1; break;
	case edit::entry_kernel: eh->e_entry = 0xc0001000; break;
	}
}

void test_malformed(void)
{
	group("malformed");
	if (!load_self()) {
		CHECK(!"read own file");
		return;
	}
	// The exec fails and the caller goes on; status 200 + error when the
	// child saw the error, a signal when it got past the point of no return.
	struct {
		edit e;
		int error;  // the exec's error, or
		int signal; // the signal that ends the process
	} cases[] = {
		{edit::magic, ENOEXEC, 0},
		{edit::machine, ENOEXEC, 0},
		{edit::type_rel, ENOEXEC, 0},
		{edit::phentsize, ENOEXEC, 0},
		{edit::phnum0, ENOEXEC, 0},
		{edit::phnum_huge, ENOEXEC, 0},
		{edit::phoff_past_end, EIO, 0},
		{edit::interp_missing, ENOENT, 0},
		{edit::interp_no_zero, ENOEXEC, 0},
		{edit::interp_short, ENOEXEC, 0},
		{edit::load_kernel, 0, 9},
		{edit::load_wrap, 0, 9},
		{edit::load_filesz, 0, 9},
		{edit::entry_kernel, 0, 11},
	};
	long copy = sc(__NR_mmap2, 0, image_len + 4096, 3, 0x22, -1, 0);
	CHECK(is_addr(copy));
	const char *argv[] = {"bad", nullptr};
	const char *envp[] = {"EXEC_MODE=args", nullptr};
	for (auto &c : cases) {
		umemcpy((void *)copy, image, image_len);
		apply((char *)copy, c.e);
		CHECK(write_file("/ex_bad", (void *)copy, image_len + 64));
		int status = spawn("/ex_bad", argv, envp);
		if (c.signal) {
			if (!WIFSIGNALED(status) || WTERMSIG(status) != c.signal)
				uprintf("  case %d: status %x\n", (int)c.e, status);
			CHECK(WIFSIGNALED(status) && WTERMSIG(status) == c.signal);
		} else {
			if (status != ((200 + c.error) % 256) << 8)
				uprintf("  case %d: status %x\n", (int)c.e, status);
			CHECK_EQ(status, ((200 + c.error) % 256) << 8);
		}
	}
	sc(__NR_munmap, copy, image_len + 4096);
}

// ---- old-style libraries (uselib) ------------------------------------------------------

constexpr unsigned long LIB_ADDR = 0x60000000;
constexpr unsigned long LIB_FILESZ = 0x1064;      // a code page and a little data
constexpr unsigned long LIB_MEMSZ = 0x3000;       // then a page of zeroed memory
constexpr unsigned long LIB_FILE_LEN = 0x2000;    // bytes after the data are not the library's

// A library file: an ELF header, a load header and a note header, code at
// 0x100 that returns 42, a data pattern at 0x1000, and junk up to the
// file's end that must not show in memory.
struct lib_image {
	Elf32_Ehdr eh;
	Elf32_Phdr ph[2];
};

void build_lib(char *img)
{
	umemset(img, 0, LIB_FILE_LEN);
	lib_image *l = (lib_image *)img;
	umemcpy(l->eh.e_ident, ELFMAG, SELFMAG);
	l->eh.e_ident[4] = 1; // 32-bit
	l->eh.e_ident[5] = 1; // little-endian
	l->eh.e_ident[6] = 1; // version
	l->eh.e_type = ET_EXEC;
	l->eh.e_machine = EM_386;
	l->eh.e_version = 1;
	l->eh.e_phoff = sizeof(Elf32_Ehdr);
	l->eh.e_ehsize = sizeof(Elf32_Ehdr);
	l->eh.e_phentsize = sizeof(Elf32_Phdr);
	l->eh.e_phnum = 2;
	l->ph[0].p_type = PT_LOAD;
	l->ph[0].p_vaddr = LIB_ADDR;
	l->ph[0].p_filesz = LIB_FILESZ;
	l->ph[0].p_memsz = LIB_MEMSZ;
	l->ph[0].p_flags = PF_R | PF_X;
	l->ph[0].p_align = 4096;
	l->ph[1].p_type = PT_NOTE;
	static const unsigned char ret42[] = {0xb8, 42, 0, 0, 0, 0xc3}; // mov $42, %eax; ret
	umemcpy(img + 0x100, ret42, sizeof(ret42));
	for (unsigned long i = 0x1000; i < LIB_FILE_LEN; i++)
		img[i] = i < LIB_FILESZ ? (char)(i * 3) : (char)0xee;
}

long uselib(const char *path) { return sc(__NR_uselib, (long)path); }

// Loaded where it asks: its code runs, its data is there, the rest of its
// last file page and the memory after it read as zero and take writes.
int use_good_lib(void *)
{
	long r = uselib("/ul_lib");
	if (r != 0) {
		uprintf("  uselib: %ld\n", r);
		return 1;
	}
	int (*fn)() = (int (*)())(LIB_ADDR + 0x100);
	CHECK_EQ(fn(), 42);
	const char *mem = (const char *)LIB_ADDR;
	bool data_ok = true, zero_ok = true;
	for (unsigned long i = 0x1000; i < LIB_FILESZ; i++)
		data_ok = data_ok && mem[i] == (char)(i * 3);
	for (unsigned long i = LIB_FILESZ; i < LIB_MEMSZ; i++)
		zero_ok = zero_ok && mem[i] == 0;
	CHECK(data_ok);
	CHECK(zero_ok);
	// Writable, privately: the file keeps its bytes.
	((char *)LIB_ADDR)[0x1000] = 7;
	((char *)LIB_ADDR)[0x2fff] = 7;
	char head;
	long fd = sc(__NR_open, (long)"/ul_lib", O_RDONLY, 0);
	CHECK_EQ(sc(__NR_pread64, fd, (long)&head, 1, 0x1000, 0), 1);
	CHECK_EQ(head, 0);
	sc(__NR_close, fd);
	return checks_failed ? 1 : 0;
}

enum class lib_edit { magic, type_dyn, machine, phnum3, two_loads, no_load, phoff_past_end, short_file, misaligned, kernel_addr, wrap };

void apply_lib(char *img, lib_edit e, unsigned long *len)
{
	lib_image *l = (lib_image *)img;
	switch (e) {
	case lib_edit::magic: img[3] = 'f'; break;
	case lib_edit::type_dyn: l->eh.e_type = ET_DYN; break;
	case lib_edit::machine: l->eh.e_machine = 62; break;
	case lib_edit::phnum3: l->eh.e_phnum = 3; break;
	case lib_edit::two_loads: l->ph[1] = l->ph[0]; l->ph[1].p_vaddr += 0x10000; break;
	case lib_edit::no_load: l->ph[0].p_type = PT_NOTE; break;
	case lib_edit::phoff_past_end: l->eh.e_phoff = LIB_FILE_LEN - 8; break;
	case lib_edit::short_file: *len = 40; break;
	case lib_edit::misaligned: l->ph[0].p_offset = 0x10; break;
	case lib_edit::kernel_addr: l->ph[0].p_vaddr = 0xc0000000; break;
	case lib_edit::wrap: l->ph[0].p_memsz = 0xa0001000; break;
	}
}

void test_uselib(void)
{
	group("uselib");
	static char img[LIB_FILE_LEN];
	build_lib(img);
	CHECK(write_file("/ul_lib", img, LIB_FILE_LEN));
	CHECK_EQ(run_child(use_good_lib, nullptr), 0);

	static const struct {
		lib_edit e;
		int error;
	} bad[] = {
		{lib_edit::magic, ENOEXEC},     {lib_edit::type_dyn, ENOEXEC},       {lib_edit::machine, ENOEXEC},
		{lib_edit::phnum3, ENOEXEC},    {lib_edit::two_loads, ENOEXEC},      {lib_edit::no_load, ENOEXEC},
		{lib_edit::short_file, ENOEXEC}, {lib_edit::phoff_past_end, ENOEXEC}, {lib_edit::misaligned, EINVAL},
		{lib_edit::kernel_addr, EINVAL}, {lib_edit::wrap, EINVAL},
	};
	for (auto &b : bad) {
		build_lib(img);
		unsigned long len = LIB_FILE_LEN;
		apply_lib(img, b.e, &len);
		CHECK(write_file("/ul_bad", img, len));
		long r = uselib("/ul_bad");
		if (r != -b.error)
			uprintf("  case %d: %ld\n", (int)b.e, r);
		CHECK_EQ(r, -b.error);
	}
	// A refused library leaves nothing mapped at its address.
	CHECK_EQ(sc(__NR_mincore, LIB_ADDR, 4096, (long)img), -ENOMEM);

	// The file itself: a regular file the caller may read and execute.
	CHECK_EQ(uselib("/no/such/lib"), -ENOENT);
	CHECK_EQ(uselib("/"), -EINVAL);
	CHECK_EQ(uselib((const char *)0xc0000000), -EFAULT);
	build_lib(img);
	CHECK(write_file("/ul_noexec", img, LIB_FILE_LEN, 0644));
	CHECK_EQ(uselib("/ul_noexec"), -EACCES);
	// A file that is not ELF at all.
	CHECK_EQ(uselib("/ex_text"), -ENOEXEC);
	static const char *const made[] = {"/ul_lib", "/ul_bad", "/ul_noexec"};
	for (const char *f : made)
		CHECK_EQ(sc(__NR_unlink, (long)f), 0);
}

} // namespace

// ---- set-user-id programs under a tracer or shared state ----------------------------------

const char SUID[] = "/ex_suid";
const char *const suid_argv[] = {"ex_suid", nullptr};
const char *const suid_envp[] = {"EXEC_MODE=ids", nullptr};
constexpr long USER = 1000;
constexpr long PTRACE_TRACEME = 0, PTRACE_CONT = 7, PTRACE_ATTACH = 16;
constexpr int WAS_ROOT = 0, STAYED_USER = 1;

long ptrace_(long req, long pid, long addr = 0, long data = 0) { return sc(__NR_ptrace, req, pid, addr, data); }

// Lets a traced child run to its end: its exit code, or -1.
int finish_traced(long pid)
{
	int status;
	for (;;) {
		if (uwait(pid, &status) != pid)
			return -1;
		if (WIFEXITED(status))
			return WEXITSTATUS(status);
		if (WIFSIGNALED(status) || ptrace_(PTRACE_CONT, pid) != 0)
			return -1;
	}
}

int exec_suid(void *)
{
	execve(SUID, suid_argv, suid_envp);
	return 100;
}

// Each case runs as user USER (but the attaching root) and gives the
// program's exit code.
int untraced(void *) { return sc(__NR_setuid32, USER) ? 101 : WEXITSTATUS(run_child(exec_suid, nullptr)); }

int traced_by_user(void *)
{
	if (sc(__NR_setuid32, USER))
		return 101;
	long pid = ufork();
	if (pid == 0) {
		ptrace_(PTRACE_TRACEME, 0);
		uexit(exec_suid(nullptr));
	}
	return finish_traced(pid);
}

int share_fs(void *)
{
	if (sc(__NR_setuid32, USER))
		return 101;
	static char stack[4 * 4096] __attribute__((aligned(16)));
	long pid = uclone(0x200 /* CLONE_FS */ | 17 /* SIGCHLD */, stack + sizeof(stack), exec_suid, nullptr);
	int status;
	return pid > 0 && uwait(pid, &status) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int attached_by_root(void *)
{
	long go[2];
	if (sc(__NR_pipe, (long)go))
		return 102;
	long pid = ufork();
	if (pid == 0) {
		char c;
		if (sc(__NR_setuid32, USER) || sc(__NR_read, go[0], (long)&c, 1) != 1)
			uexit(101);
		uexit(exec_suid(nullptr));
	}
	int status;
	// The attach stops it first.
	if (ptrace_(PTRACE_ATTACH, pid) || uwait(pid, &status) != pid || ptrace_(PTRACE_CONT, pid))
		return 103;
	sc(__NR_write, go[1], (long)"g", 1);
	return finish_traced(pid);
}

void test_setid(void)
{
	group("set-user-id programs");
	CHECK(load_self());
	CHECK(write_file(SUID, image, (unsigned long)image_len));
	CHECK_EQ(sc(__NR_chmod, (long)SUID, 04755), 0);
	// An exec that a tracer or a sharer could take over keeps the
	// caller's ids; a tracer that held CAP_SYS_PTRACE when it attached
	// may watch the program rise.
	static const struct {
		const char *what;
		int (*run)(void *);
		int want;
	} cases[] = {
		{"untraced", untraced, WAS_ROOT},
		{"traced by a user", traced_by_user, STAYED_USER},
		{"file-system context shared", share_fs, STAYED_USER},
		{"attached by root", attached_by_root, WAS_ROOT},
	};
	for (const auto &c : cases) {
		int got = WEXITSTATUS(run_child(c.run, nullptr));
		if (got != c.want)
			uprintf("  %s: %d\n", c.what, got);
		CHECK_EQ(got, c.want);
	}
	CHECK_EQ(sc(__NR_unlink, (long)SUID), 0);
}

// ---- exec from a threaded process ------------------------------------------------------------

struct uthread group_threads[2];

// A thread the exec must kill: alive past 300 ms, it writes on GROUP_FD.
int late_writer(void *)
{
	usleep_ms(300);
	sc(__NR_write, GROUP_FD, (long)"x", 1);
	usleep_ms(3000);
	return 0;
}

int exec_group_child(void *)
{
	const char *argv[] = {self, nullptr};
	const char *envp[] = {"EXEC_MODE=group", nullptr};
	long err = execve(self, argv, envp);
	uexit(100 + (int)-err);
}

// Execs once the leader has ended alone and is a zombie.
int exec_after_leader(void *)
{
	usleep_ms(100);
	return exec_group_child(nullptr);
}

enum class exec_by { leader, thread, thread_after_leader };

void test_threaded(void)
{
	group("exec from a threaded process");
	static const struct {
		const char *what;
		exec_by by;
	} cases[] = {
		{"leader", exec_by::leader},
		{"other thread", exec_by::thread},
		{"thread of an ended leader", exec_by::thread_after_leader},
	};
	for (auto &c : cases) {
		int fds[2];
		CHECK_EQ(sc(__NR_pipe, (long)fds), 0);
		long pid = ufork();
		if (pid == 0) {
			sc(__NR_dup2, fds[1], GROUP_FD);
			sc(__NR_close, fds[0]);
			sc(__NR_close, fds[1]);
			if (uthread_start(&group_threads[0], late_writer, nullptr))
				uexit(98);
			switch (c.by) {
			case exec_by::leader:
				if (uthread_start(&group_threads[1], late_writer, nullptr))
					uexit(98);
				exec_group_child(nullptr);
				break;
			case exec_by::thread:
				if (uthread_start(&group_threads[1], exec_group_child, nullptr))
					uexit(98);
				usleep_ms(2000);
				uexit(99);
			case exec_by::thread_after_leader:
				if (uthread_start(&group_threads[1], exec_after_leader, nullptr))
					uexit(98);
				sc(__NR_exit, 0);
			}
			uexit(97);
		}
		sc(__NR_close, fds[1]);
		int status = -1;
		CHECK_EQ(uwait(pid, &status), pid);
		// The new image's pid and nothing from the old threads.
		char got[16];
		long n = 0, r;
		while (n < (long)sizeof(got) && (r = sc(__NR_read, fds[0], (long)(got + n), (long)sizeof(got) - n)) > 0)
			n += r;
		sc(__NR_close, fds[0]);
		long reported = 0;
		if (n == sizeof(reported))
			umemcpy(&reported, got, sizeof(reported));
		if (status != 0 || n != sizeof(reported) || reported != pid)
			uprintf("  %s: status %d, %ld bytes, pid %ld of %ld\n", c.what, status, n, reported, pid);
		CHECK_EQ(status, 0);
		CHECK_EQ(n, (long)sizeof(reported));
		CHECK_EQ(reported, pid);
	}
}

int test_main(int argc, char **argv)
{
	const char *name = argv[0] ? argv[0] : "exec";
	if (name[0] == '/') {
		umemcpy(self, name, ustrlen(name) + 1);
	} else {
		umemcpy(self, "/bin/", 5);
		umemcpy(self + 5, name, ustrlen(name) + 1);
	}
	if (const char *mode = getenv("EXEC_MODE")) {
		if (const char *s = getenv("SELF"))
			umemcpy(self, s, ustrlen(s) + 1);
		uexit(child_main(mode, argc, argv));
	}
	if (streq(self, "/init")) {
		// Started by the kernel as the first program.
		group("first program");
		CHECK(streq(getenv("HOME"), "/"));
		CHECK(streq(getenv("TERM"), "kavix"));
		CHECK_EQ(argc, 1);
		char st[96];
		for (long fd = 0; fd < 3; fd++)
			CHECK_EQ(sc(__NR_fstat64, fd, (long)st), 0);
	}
	test_vectors();
	test_errors();
	test_scripts();
	test_cloexec();
	test_stack_placement();
	test_misc();
	test_malformed();
	test_uselib();
	test_setid();
	test_threaded();
	return 0;
}
