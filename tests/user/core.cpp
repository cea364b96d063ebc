// A crashing process leaves an ELF core file (this program runs with an
// unlimited core size): the parent reads it back and checks the header,
// the notes (status with the signal and pid, process information, the
// auxiliary vector, the FXSAVE area with an SSE register as the crash left
// it) and that a written private page is there byte for byte while a
// file-backed read-only area contributes no data. A crashing thread stops
// its sibling before the dump: the sibling's notes hold the registers it
// was stopped with, and it did nothing more after the dump. A pattern
// that starts with a bar pipes the core to a helper: this same program,
// linked as /bin/corehelp, reads it on its standard input and reports
// what came.
#include "runtime/ulib.h"
#include <kavix/elf.h>
#include <kavix/elfcore.h>

extern "C" char _start[], core_spin_start[], core_spin_end[];

namespace {

constexpr unsigned long MARK_ADDR = 0x50000000;
constexpr unsigned SPIN_MAGIC = 0x5eed1234;
// Offsets in the FXSAVE area.
constexpr unsigned FX_XMM3 = 160 + 3 * 16;

bool have_sse()
{
	for (unsigned long *a = uauxv; a[0] != AT_NULL; a += 2)
		if (a[0] == AT_HWCAP)
			return (a[1] >> 25) & 1;
	return false;
}

// xmm3 = sixteen bytes of value.
void load_xmm3(unsigned char value)
{
	static unsigned char bytes[16];
	umemset(bytes, value, sizeof(bytes));
	if (have_sse())
		__asm__ __volatile__("movups %0, %%xmm3" : : "m"(bytes) : "memory");
}

void crash_now()
{
	volatile int *null_page = nullptr;
	__asm__("" : "+r"(null_page));
	*null_page = 1;
}

int crash(void *)
{
	long a = sc(__NR_mmap2, MARK_ADDR, 4096, 3, 0x32, -1, 0); // fixed, private, anonymous
	if (a != (long)MARK_ADDR)
		return 1;
	for (int i = 0; i < 4096; i++)
		((char *)a)[i] = (char)(i * 7);
	load_xmm3(0xa5);
	crash_now();
	return 2;
}

long pread(long fd, void *b, long n, long pos) { return sc(__NR_pread64, fd, (long)b, n, pos, 0); }

// A core file read back: its headers and its notes, split.
struct note {
	unsigned type;
	const char *name;
	const char *desc;
	unsigned descsz;
};

struct core_file {
	long fd = -1;
	Elf32_Ehdr eh;
	Elf32_Phdr ph[64];
	char notes[8192];
	note list[16];
	int n = 0;

	bool open(const char *path)
	{
		fd = sc(__NR_open, (long)path, 0, 0);
		if (fd < 0)
			return false;
		if (pread(fd, &eh, sizeof(eh), 0) != sizeof(eh) || umemcmp(eh.e_ident, ELFMAG, SELFMAG) ||
		    eh.e_type != 4 || eh.e_machine != EM_386 || eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum < 2 ||
		    eh.e_phnum > 64)
			return false;
		long len = eh.e_phnum * (long)sizeof(Elf32_Phdr);
		if (pread(fd, ph, len, eh.e_phoff) != len || ph[0].p_type != PT_NOTE || ph[0].p_filesz > sizeof(notes))
			return false;
		if (pread(fd, notes, ph[0].p_filesz, ph[0].p_offset) != (long)ph[0].p_filesz)
			return false;
		for (unsigned off = 0; off < ph[0].p_filesz && n < 16;) {
			Elf32_Nhdr *nh = (Elf32_Nhdr *)(notes + off);
			const char *name = notes + off + sizeof(*nh);
			list[n++] = {nh->n_type, name, name + ((nh->n_namesz + 3) & ~3u), nh->n_descsz};
			off += sizeof(*nh) + ((nh->n_namesz + 3) & ~3u) + ((nh->n_descsz + 3) & ~3u);
		}
		return true;
	}
	~core_file()
	{
		if (fd >= 0)
			sc(__NR_close, fd);
	}
	// The load header of the area at vaddr.
	const Elf32_Phdr *area(unsigned long vaddr) const
	{
		for (int i = 1; i < eh.e_phnum; i++)
			if (ph[i].p_vaddr == vaddr)
				return &ph[i];
		return nullptr;
	}
};

// The FXSAVE note carries xmm3 = sixteen bytes of value.
bool xmm3_is(const note &nt, unsigned char value)
{
	if (umemcmp(nt.name, "KAVIX", 6) || nt.type != NT_PRXFPREG || nt.descsz != 512)
		return false;
	for (int i = 0; i < 16; i++)
		if ((unsigned char)nt.desc[FX_XMM3 + i] != value)
			return false;
	return true;
}

void test_single(void)
{
	group("core file");
	long pid = ufork();
	if (pid == 0)
		uexit(crash(nullptr));
	int status = 0;
	CHECK_EQ(uwait(pid, &status), pid);
	// Killed by SIGSEGV, with the core-dumped bit.
	CHECK_EQ(status & 0xff, 0x80 | 11);

	core_file core;
	CHECK(core.open("/coredir/core"));
	const Elf32_Ehdr &eh = core.eh;
	// The notes, in order: status, information, auxiliary vector, and the
	// two floating-point records of a process that used SSE.
	bool sse = have_sse();
	CHECK_EQ(core.n, sse ? 5 : 3);
	bool status_ok = false, info_ok = false, auxv_ok = false;
	for (int i = 0; i < core.n && i < 3; i++) {
		const note &nt = core.list[i];
		CHECK(umemcmp(nt.name, "CORE", 5) == 0);
		CHECK_EQ(nt.type, i == 0 ? NT_PRSTATUS : i == 1 ? NT_PRPSINFO : NT_AUXV);
		const char *desc = nt.desc;
		if (nt.type == NT_PRSTATUS && nt.descsz == 144)
			status_ok = *(short *)(desc + 12) == 11 && *(int *)(desc + 24) == pid;
		if (nt.type == NT_PRPSINFO && nt.descsz == 124)
			info_ok = umemcmp(desc + 28, "core", 5) == 0 && umemcmp(desc + 44, "core", 4) == 0;
		if (nt.type == NT_AUXV) {
			const unsigned long *aux = (const unsigned long *)desc;
			for (unsigned j = 0; j + 1 < nt.descsz / 4; j += 2)
				if (aux[j] == AT_PAGESZ && aux[j + 1] == 4096)
					auxv_ok = true;
		}
	}
	CHECK(status_ok);
	CHECK(info_ok);
	CHECK(auxv_ok);
	if (sse && core.n == 5) {
		CHECK(core.list[3].type == NT_PRFPREG && core.list[3].descsz == 108);
		CHECK(xmm3_is(core.list[4], 0xa5));
		// The status says the floating-point record is there.
		CHECK_EQ(((const elf_prstatus *)core.list[0].desc)->pr_fpvalid, 1);
	}

	// The marked page is dumped whole; the program's text is not.
	bool mark_found = false, text_empty = false;
	for (int i = 1; i < eh.e_phnum; i++) {
		const Elf32_Phdr &ph = core.ph[i];
		CHECK_EQ(ph.p_type, PT_LOAD);
		CHECK(ph.p_offset % 4096 == 0);
		if (ph.p_vaddr == MARK_ADDR) {
			static char page[4096];
			CHECK_EQ(ph.p_filesz, 4096);
			CHECK_EQ(pread(core.fd, page, 4096, ph.p_offset), 4096);
			bool same = true;
			for (int j = 0; j < 4096; j++)
				same = same && page[j] == (char)(j * 7);
			mark_found = same;
		}
		if (ph.p_vaddr <= (unsigned long)_start && (unsigned long)_start < ph.p_vaddr + ph.p_memsz)
			text_empty = ph.p_filesz == 0 && (ph.p_flags & PF_X);
	}
	CHECK(mark_found);
	CHECK(text_empty);
}

// ---- a threaded crash -------------------------------------------------------------------

// Shared between the crashing process and this one.
struct spin_state {
	volatile u32 counter;
	volatile u32 tid;
	volatile u32 ready;
};

// Counts for ever with a marker in esi; the dump must find it stopped in
// this loop.
noinline int spinner(void *arg)
{
	spin_state *s = (spin_state *)arg;
	s->tid = (u32)sc(__NR_gettid);
	// With a second processor the loop runs there, alongside the dump
	// unless the dump stops it first.
	unsigned long cpu1 = 2;
	(void)sc(__NR_sched_setaffinity, 0, sizeof(cpu1), (long)&cpu1);
	load_xmm3(0x3c);
	s->ready = 1;
	__asm__ __volatile__("movl %1, %%esi\n"
			     ".globl core_spin_start\n"
			     "core_spin_start:\n"
			     "1: lock incl (%0)\n"
			     "jmp 1b\n"
			     ".globl core_spin_end\n"
			     "core_spin_end:\n"
			     :
			     : "r"(&s->counter), "i"(SPIN_MAGIC)
			     : "esi", "memory");
	return 0;
}

int crash_threaded(void *arg)
{
	spin_state *s = (spin_state *)arg;
	static uthread t;
	unsigned long cpu0 = 1;
	(void)sc(__NR_sched_setaffinity, 0, sizeof(cpu0), (long)&cpu0);
	if (uthread_start(&t, spinner, s) < 0)
		return 1;
	// Sleeps rather than yields, so that the sibling runs even where it
	// shares this processor; bounded, so that a sibling that never ran
	// shows as a failed check, not a hang.
	for (int i = 0; i < 5000 && (!s->ready || s->counter < 1000); i++) {
		struct {
			long sec, nsec;
		} ms = {0, 1000 * 1000};
		sc(__NR_nanosleep, (long)&ms, 0);
	}
	if (!s->ready || s->counter < 1000)
		uprintf("  sibling not counting: ready %u, count %u\n", s->ready, s->counter);
	load_xmm3(0x5a);
	crash_now();
	return 2;
}

void test_threads(void)
{
	group("threaded crash");
	long shared = sc(__NR_mmap2, 0, 4096, 3, 0x21, -1, 0); // shared, anonymous
	CHECK(is_addr(shared));
	spin_state *s = (spin_state *)shared;
	long pid = ufork();
	if (pid == 0)
		uexit(crash_threaded(s));
	int status = 0;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK_EQ(status & 0xff, 0x80 | 11);

	// Two users of the memory at the crash: the name carries the pid.
	char path[48] = "/coredir/core.";
	unsigned long n = ustrlen(path);
	char digits[12];
	int nd = 0;
	for (long v = pid; v; v /= 10)
		digits[nd++] = (char)('0' + v % 10);
	while (nd)
		path[n++] = digits[--nd];
	path[n] = 0;
	core_file core;
	CHECK(core.open(path));

	// The crashing thread's notes, then its sibling's: a status record
	// each, the sibling's with its own id and the registers of its loop.
	bool sse = have_sse();
	const note *own_status = nullptr, *other_status = nullptr, *own_xfp = nullptr, *other_xfp = nullptr;
	int statuses = 0;
	for (int i = 0; i < core.n; i++) {
		const note &nt = core.list[i];
		if (nt.type == NT_PRSTATUS) {
			statuses++;
			(own_status ? other_status : own_status) = &nt;
		}
		if (nt.type == NT_PRXFPREG)
			(other_status ? other_xfp : own_xfp) = &nt;
	}
	CHECK_EQ(statuses, 2);
	CHECK_EQ(core.n, sse ? 8 : 4);
	if (own_status && other_status) {
		const elf_prstatus *own = (const elf_prstatus *)own_status->desc;
		const elf_prstatus *other = (const elf_prstatus *)other_status->desc;
		CHECK_EQ(own->pr_pid, pid);
		CHECK_EQ(own->pr_cursig, 11);
		CHECK_EQ(other->pr_pid, s->tid);
		CHECK_EQ(other->pr_cursig, 0);
		CHECK_EQ(other->pr_reg[3], SPIN_MAGIC); // esi
		unsigned long eip = other->pr_reg[12];
		if (eip < (unsigned long)core_spin_start || eip >= (unsigned long)core_spin_end)
			uprintf("  sibling eip %lx, loop %p-%p\n", eip, core_spin_start, core_spin_end);
		CHECK(eip >= (unsigned long)core_spin_start && eip < (unsigned long)core_spin_end);
	}
	if (sse) {
		CHECK(own_xfp && xmm3_is(*own_xfp, 0x5a));
		CHECK(other_xfp && xmm3_is(*other_xfp, 0x3c));
	}

	// The shared counter in the dump is its last value: the sibling did
	// not count on while or after the dump was written.
	const Elf32_Phdr *area = core.area((unsigned long)shared);
	CHECK(area && area->p_filesz == 4096);
	u32 dumped = 0;
	if (area)
		CHECK_EQ(pread(core.fd, &dumped, 4, area->p_offset), 4);
	CHECK(dumped >= 1000);
	CHECK_EQ(dumped, s->counter);
	sc(__NR_munmap, shared, 4096);
}

// ---- core patterns and the pipe helper --------------------------------------------------

constexpr const char *PATTERN = "/core_proc/sys/kernel/core_pattern";
constexpr const char *REPORT = "/coredir/report";
constexpr long O_WRONLY = 1, O_CREAT = 0100, O_TRUNC = 01000;

// What the helper saw: its arguments and the core on its standard input.
struct helper_report {
	u32 size;     // bytes read up to the end of input
	u32 expected; // the end of the last area's data, from the headers read
	u32 is_core;  // an ELF core header
	u32 argc;
	char argv[3][64];
};

bool ends_with(const char *s, const char *tail)
{
	unsigned long n = ustrlen(s), t = ustrlen(tail);
	return n >= t && !umemcmp(s + n - t, tail, t);
}

// The helper: reads its input to the end and leaves a report at argv[1]
// (written under another name first, so that it appears whole).
int helper_main(int argc, char **argv)
{
	static char head[4096];
	helper_report r = {};
	for (;;) {
		static char buf[4096];
		long n = sc(__NR_read, 0, (long)buf, sizeof(buf));
		if (n <= 0)
			break;
		if (r.size < sizeof(head))
			umemcpy(head + r.size, buf, (unsigned long)n < sizeof(head) - r.size ? n : sizeof(head) - r.size);
		r.size += (u32)n;
	}
	const Elf32_Ehdr *eh = (const Elf32_Ehdr *)head;
	r.is_core = r.size >= sizeof(*eh) && !umemcmp(eh->e_ident, ELFMAG, SELFMAG) && eh->e_type == 4;
	if (r.is_core && eh->e_phoff + eh->e_phnum * sizeof(Elf32_Phdr) <= sizeof(head)) {
		const Elf32_Phdr *ph = (const Elf32_Phdr *)(head + eh->e_phoff);
		for (int i = 0; i < eh->e_phnum; i++)
			if (ph[i].p_offset + ph[i].p_filesz > r.expected)
				r.expected = ph[i].p_offset + ph[i].p_filesz;
	}
	r.argc = (u32)argc;
	for (int i = 0; i < argc && i < 3; i++) {
		unsigned long n = ustrlen(argv[i]);
		umemcpy(r.argv[i], argv[i], n < 63 ? n : 63);
	}
	if (argc < 2)
		return 1;
	char tmp[80];
	unsigned long n = ustrlen(argv[1]);
	if (n + 5 > sizeof(tmp))
		return 1;
	umemcpy(tmp, argv[1], n);
	umemcpy(tmp + n, ".tmp", 5);
	long fd = sc(__NR_open, (long)tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || sc(__NR_write, fd, (long)&r, sizeof(r)) != sizeof(r))
		return 1;
	sc(__NR_close, fd);
	return sc(__NR_rename, (long)tmp, (long)argv[1]) ? 1 : 0;
}

long set_pattern(const char *text)
{
	long fd = sc(__NR_open, (long)PATTERN, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = sc(__NR_write, fd, (long)text, (long)ustrlen(text));
	sc(__NR_close, fd);
	return n;
}

// Crashes a child named name; its wait status.
int crash_named(const char *name)
{
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_prctl, 15 /* PR_SET_NAME */, (long)name);
		crash_now();
		uexit(2);
	}
	int status = -1;
	uwait(pid, &status);
	return status;
}

// The helper runs on after the crashed process is gone: waits up to five
// seconds for its report.
bool wait_report(helper_report *r)
{
	for (int i = 0; i < 500; i++) {
		long fd = sc(__NR_open, (long)REPORT, 0, 0);
		if (fd >= 0) {
			long n = sc(__NR_read, fd, (long)r, sizeof(*r));
			sc(__NR_close, fd);
			sc(__NR_unlink, (long)REPORT);
			return n == sizeof(*r);
		}
		struct {
			long sec, nsec;
		} ts = {0, 10 * 1000 * 1000};
		sc(__NR_nanosleep, (long)&ts, 0);
	}
	return false;
}

void test_patterns(void)
{
	group("core pattern");
	CHECK_EQ(sc(__NR_link, (long)"/bin/core", (long)"/bin/corehelp"), 0);
	CHECK_EQ(sc(__NR_mkdir, (long)"/core_proc", 0755), 0);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/core_proc", (long)"proc", 0, 0), 0);

	// The whole core reaches the helper's standard input (holes as
	// zeros); a task name with blanks and slashes stays one argument.
	CHECK(set_pattern("|/bin/corehelp /coredir/report %e %s") > 0);
	CHECK_EQ(crash_named("a b/c"), 0x80 | 11);
	helper_report r = {};
	CHECK(wait_report(&r));
	CHECK(r.is_core);
	CHECK(r.size > 4096);
	CHECK_EQ(r.size, r.expected);
	CHECK_EQ(r.argc, 4);
	CHECK(!umemcmp(r.argv[0], "/bin/corehelp", 14));
	CHECK(!umemcmp(r.argv[1], REPORT, ustrlen(REPORT) + 1));
	CHECK(!umemcmp(r.argv[2], "a b/c", 6));

	// No dump: a helper that is the crashing program itself, one that
	// cannot be started, and a program path a task name would steer
	// into another directory.
	static const struct {
		const char *pattern;
		const char *name;
	} refused[] = {
		{"|/bin/corehelp /coredir/report", "corehelp"},
		{"|/no/such/helper", "crasher"},
		{"|/bin/%e /coredir/report", "../bin/corehelp"},
	};
	for (auto &c : refused) {
		CHECK(set_pattern(c.pattern) > 0);
		int status = crash_named(c.name);
		if (status != 11)
			uprintf("  pattern '%s', name '%s': status %x\n", c.pattern, c.name, status);
		CHECK_EQ(status, 11);
	}
	CHECK_EQ(sc(__NR_access, (long)REPORT, 0), -ENOENT);

	// In a file name the task's slashes name no directory.
	CHECK(set_pattern("/coredir/f.%e") > 0);
	CHECK_EQ(crash_named("x/../../y"), 0x80 | 11);
	CHECK_EQ(sc(__NR_access, (long)"/coredir/f.x!..!..!y", 0), 0);
	CHECK_EQ(sc(__NR_access, (long)"/y", 0), -ENOENT);

	CHECK(set_pattern("core") > 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/core_proc", 0), 0);
	CHECK_EQ(sc(__NR_rmdir, (long)"/core_proc"), 0);
	CHECK_EQ(sc(__NR_unlink, (long)"/bin/corehelp"), 0);
}

} // namespace

int test_main(int argc, char **argv)
{
	if (argc > 0 && ends_with(argv[0], "/corehelp"))
		uexit(helper_main(argc, argv));
	CHECK_EQ(sc(__NR_mkdir, (long)"/coredir", 0755), 0);
	CHECK_EQ(sc(__NR_chdir, (long)"/coredir"), 0);
	test_single();
	test_threads();
	test_patterns();
	sc(__NR_chdir, (long)"/");
	return 0;
}
