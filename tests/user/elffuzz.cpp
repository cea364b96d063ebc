// A seeded fuzzer of the binary loaders, run as init of its own initrd: a
// small static program (/elftarget, which exits with 42) mutated in its ELF
// header and program headers, cut short, given broken interpreters, run
// through scripts and binfmt_misc entries fuzzed through the register file,
// and started with argument and environment arrays about the size limit;
// then a test module's image (/modsyms.ko) mutated in its headers and
// tables only, so that an image the loader takes is still sound. Every exec
// must fail with a loader's error or end its process with a signal, every
// refused module must leave nothing behind, and after the runs free memory
// and the slab totals are back within a small margin.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <kavix/elf.h>
#include <asm/siginfo.h>

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0100, O_TRUNC = 01000, O_DIRECTORY = 0200000;
constexpr long WNOHANG = 1;
// Header values the kernel's own headers have no name for.
constexpr u16 ET_NONE_ = 0, ET_CORE_ = 4;
constexpr u32 PT_SHLIB_ = 5;
constexpr int EI_DATA_ = 5, EI_VERSION_ = 6;
constexpr int TARGET_EXIT = 42;
// The child's exit code when its execve failed: this base plus the error.
constexpr int EXEC_FAILED = 150;

using rng = urng;

bool streq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

long sclose(long fd) { return sc(__NR_close, fd); }

bool write_file(const char *path, const void *data, unsigned long len, long mode = 0755)
{
	long fd = sc(__NR_open, (long)path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		return false;
	long n = len ? sc(__NR_write, fd, (long)data, (long)len) : 0;
	sclose(fd);
	return n == (long)len;
}

long write_str(const char *path, const char *text, long len = -1)
{
	long fd = sc(__NR_open, (long)path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = sc(__NR_write, fd, (long)text, len < 0 ? (long)ustrlen(text) : len);
	sclose(fd);
	return n;
}

// Anonymous memory of n bytes (rounded up to pages), or null.
char *map(unsigned long n)
{
	long a = sc(__NR_mmap2, 0, (long)((n + 4095) & ~4095UL), 3, 0x22, -1, 0);
	return is_addr(a) ? (char *)a : nullptr;
}

// A whole file into fresh memory with room to spare after it.
char *load(const char *path, long *len, unsigned long spare)
{
	long fd = sc(__NR_open, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return nullptr;
	long size = sc(__NR_lseek, fd, 0, 2);
	sc(__NR_lseek, fd, 0, 0);
	char *buf = size > 0 ? map(size + spare) : nullptr;
	long got = buf ? sc(__NR_read, fd, (long)buf, size) : -1;
	sclose(fd);
	*len = got;
	return got == size ? buf : nullptr;
}

// Reads a file of any size into buf (up to size - 1 bytes), terminated.
long slurp_big(const char *path, char *buf, long size)
{
	long fd = sc(__NR_open, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = 0;
	for (;;) {
		long r = sc(__NR_read, fd, (long)(buf + n), size - 1 - n);
		if (r <= 0)
			break;
		n += r;
	}
	buf[n] = 0;
	sclose(fd);
	return n;
}

// ---- what the kernel holds ----------------------------------------------------------------

// Bytes the object caches hold in use, as /proc/slabinfo counts them once
// settled: CPU slabs count as full, and files closed a moment ago are
// freed after a grace period, which a loaded host stretches.
long slab_bytes()
{
	if (!uslab_settle("/ef_proc/sys/vm/drop_caches", "/ef_sys/slab"))
		return -1;
	return uslab_bytes("/ef_proc/slabinfo");
}

long meminfo(const char *key)
{
	static char text[4096];
	if (uslurp("/ef_proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, key);
}

struct usage {
	long free_kb, slab, vmalloc_kb;
};

usage usage_now()
{
	// Freed objects and pages some caches hold back are let go first.
	write_str("/ef_proc/sys/vm/drop_caches", "3\n");
	return {meminfo("MemFree:"), slab_bytes(), meminfo("VmallocUsed:")};
}

void check_usage(const char *what, const usage &before)
{
	usage after = usage_now();
	uprintf("elffuzz: %s: free kB %ld then %ld, slab bytes %ld then %ld, vmalloc kB %ld then %ld\n", what,
		before.free_kb, after.free_kb, before.slab, after.slab, before.vmalloc_kb, after.vmalloc_kb);
	CHECK(before.free_kb > 0 && before.slab > 0);
	CHECK(before.free_kb - after.free_kb <= 512);
	CHECK(after.slab - before.slab <= 48 * 1024);
	CHECK(after.vmalloc_kb - before.vmalloc_kb <= 16);
}

// ---- running a file ------------------------------------------------------------------------

// The errors an exec may fail with when its file or arguments are wrong.
constexpr int loader_errors[] = {ENOENT, EIO, E2BIG, ENOEXEC, ENOMEM, EACCES, EFAULT, ENOTDIR,
				  EISDIR, EINVAL, ETXTBSY, ENAMETOOLONG, ELOOP, ELIBBAD};
// The signals that end a process whose exec went past the point of no
// return, or whose program went wrong at its start (a hang ends by alarm).
constexpr int end_signals[] = {SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGKILL, SIGSEGV, SIGALRM};

enum class outcome { refused, killed, ran, wrong };

struct tally {
	unsigned long runs, refused, killed, ran, wrong, strays;
	unsigned long by_error[64];
} t;

long execve(const char *path, const char *const *argv, const char *const *envp)
{
	return sc(__NR_execve, (long)path, (long)argv, (long)envp);
}

// Processes left behind by a child (reparented to this program, init):
// killed and reaped. How many there were.
unsigned long reap_strays()
{
	unsigned long n = 0;
	int status;
	while (sc(__NR_wait4, -1, (long)&status, WNOHANG, 0) == 0) {
		sc(__NR_kill, -1, SIGKILL);
		usleep_ms(5);
		n++;
	}
	while (sc(__NR_wait4, -1, (long)&status, WNOHANG, 0) > 0)
		;
	return n;
}

outcome classify(int status, int *error)
{
	*error = 0;
	if (WIFEXITED(status)) {
		int code = WEXITSTATUS(status);
		// 42, or the runtime's own ending (0, 1): the program ran, from
		// where the headers placed it; segments moved onto each other's
		// pages start it inside another of its functions.
		if (code == TARGET_EXIT || code == 0 || code == 1)
			return outcome::ran;
		for (int e : loader_errors)
			if (code == EXEC_FAILED + e) {
				*error = e;
				return outcome::refused;
			}
	} else if (WIFSIGNALED(status)) {
		for (int s : end_signals)
			if (WTERMSIG(status) == s)
				return outcome::killed;
	}
	return outcome::wrong;
}

// Runs path in a child; the outcome, counted. what names the case when it
// went wrong.
outcome run(const char *path, const char *const *argv, const char *const *envp, const char *what, int *error = nullptr)
{
	long pid = ufork();
	if (pid == 0) {
		sc(__NR_alarm, 3);
		long err = execve(path, argv, envp);
		uexit(err < 0 && err > -100 ? EXEC_FAILED + (int)-err : 255);
	}
	int status = -1, e = 0;
	outcome o = pid > 0 && uwait(pid, &status) == pid ? classify(status, &e) : outcome::wrong;
	t.runs++;
	unsigned long strays = reap_strays();
	t.strays += strays;
	switch (o) {
	case outcome::refused:
		t.refused++;
		t.by_error[e]++;
		break;
	case outcome::killed: t.killed++; break;
	case outcome::ran: t.ran++; break;
	case outcome::wrong: t.wrong++; break;
	}
	if (o == outcome::wrong && t.wrong <= 8)
		uprintf("elffuzz: %s: status %x\n", what, status);
	if (strays && t.strays <= 8)
		uprintf("elffuzz: %s: %lu processes left behind\n", what, strays);
	if (error)
		*error = o == outcome::refused ? e : 0;
	return o;
}

const char *const plain_argv[] = {"elftarget", "x", nullptr};
const char *const plain_envp[] = {"A=1", nullptr};

// ---- ELF images ------------------------------------------------------------------------------

char *target;
long target_len;
// The mutated copy and its length; interpreter paths go after the image.
char *work, *interp_work;
constexpr unsigned long SPARE = 32768;

Elf32_Ehdr *ehdr(char *img) { return (Elf32_Ehdr *)img; }
// The program headers where the unmutated image has them.
Elf32_Phdr *phdrs(char *img) { return (Elf32_Phdr *)(img + ehdr(target)->e_phoff); }
int nphdrs() { return ehdr(target)->e_phnum; }

int find_phdr(char *img, u32 type, int from = 0)
{
	for (int i = from; i < nphdrs(); i++)
		if (phdrs(img)[i].p_type == type)
			return i;
	return -1;
}

int random_load(rng &r, char *img)
{
	int loads[16], n = 0;
	for (int i = 0; i < nphdrs() && n < 16; i++)
		if (phdrs(img)[i].p_type == PT_LOAD)
			loads[n++] = i;
	return n ? loads[r.below(n)] : 0;
}

// A header that is not a PT_LOAD (the GNU stack, notes, ...), or -1.
int spare_phdr(char *img, int not_this = -1)
{
	for (int i = 0; i < nphdrs(); i++)
		if (i != not_this && phdrs(img)[i].p_type != PT_LOAD && phdrs(img)[i].p_type != PT_INTERP)
			return i;
	return -1;
}

// The highest address any segment of the unmutated image covers.
u32 image_end()
{
	u32 end = 0;
	for (int i = 0; i < nphdrs(); i++) {
		const Elf32_Phdr &p = phdrs(target)[i];
		if (p.p_type == PT_LOAD && p.p_vaddr + p.p_memsz > end)
			end = p.p_vaddr + p.p_memsz;
	}
	return end;
}

enum class interp_kind { missing, self, dir, text, script, target, mutated, empty, one_byte, unterminated, too_long,
			 name_too_long, past_file, count };

void mutate_elf(rng &r, char *img, long *len, bool may_interp);

// Turns header i into a PT_INTERP of the kind asked; the path is stored
// at the image's end.
void make_interp(rng &r, char *img, long *len, int i, interp_kind k)
{
	Elf32_Phdr &p = phdrs(img)[i];
	static const char *const paths[] = {"/ef/none", "/ef/m", "/ef", "/ef/text", "/ef/s_ok", "/elftarget", "/ef/i"};
	p.p_type = PT_INTERP;
	p.p_offset = (Elf32_Off)*len;
	if ((int)k < (int)interp_kind::empty) {
		const char *path = paths[(int)k];
		unsigned long n = ustrlen(path) + 1;
		umemcpy(img + *len, path, n);
		p.p_filesz = (Elf32_Word)n;
		*len += (long)n;
		if (k == interp_kind::mutated) {
			// The interpreter is another mutated copy of the program.
			long ilen = target_len;
			umemcpy(interp_work, target, target_len);
			for (u32 m = r.below(3); m; m--)
				mutate_elf(r, interp_work, &ilen, false);
			write_file("/ef/i", interp_work, ilen);
		}
		return;
	}
	switch (k) {
	case interp_kind::empty: p.p_filesz = 0; break;
	case interp_kind::one_byte:
		img[*len] = 0;
		p.p_filesz = 1;
		*len += 1;
		break;
	case interp_kind::unterminated:
		umemcpy(img + *len, "/elftarget", 10);
		p.p_filesz = 10;
		*len += 10;
		break;
	case interp_kind::too_long:
	case interp_kind::name_too_long: {
		// Past PATH_MAX, or a terminated name longer than a path may be.
		unsigned long n = k == interp_kind::too_long ? 4097 : 4096;
		umemset(img + *len, 'a', n);
		img[*len] = '/';
		img[*len + n - 1] = k == interp_kind::too_long ? 'a' : 0;
		p.p_filesz = (Elf32_Word)n;
		*len += (long)n;
		break;
	}
	case interp_kind::past_file:
		p.p_offset = (Elf32_Off)(*len + 4096 * (1 + r.below(4)));
		p.p_filesz = 8;
		break;
	default: break;
	}
}

void mutate_elf(rng &r, char *img, long *len, bool may_interp)
{
	Elf32_Ehdr *eh = ehdr(img);
	const long orig_len = target_len;
	switch (r.below(may_interp ? 16 : 15)) {
	case 0: {
		static const u8 cls[] = {0, 2, 3, 0xff};
		static const u8 data[] = {0, 2, 3, 0x80};
		static const u8 ver[] = {0, 2, 0xff};
		switch (r.below(4)) {
		case 0: eh->e_ident[EI_CLASS] = r.pick(cls); break;
		case 1: eh->e_ident[EI_DATA_] = r.pick(data); break;
		case 2: eh->e_ident[EI_VERSION_] = r.pick(ver); break;
		default: eh->e_ident[r.below(4)] ^= (u8)(1 + r.below(255)); break;
		}
		break;
	}
	case 1: {
		static const u16 machines[] = {0, 2, 6, 7, 62, 0xffff};
		static const u16 types[] = {ET_NONE_, ET_REL, ET_DYN, ET_CORE_, 0xff00, 0xffff};
		static const u32 versions[] = {0, 2, 0xffffffff};
		if (r.one_in(3))
			eh->e_machine = r.pick(machines);
		else if (r.one_in(2))
			eh->e_type = r.pick(types);
		else
			eh->e_version = r.pick(versions);
		break;
	}
	case 2: {
		const u32 offs[] = {0, 1, (u32)orig_len, (u32)orig_len - 16, (u32)orig_len + 4096, 0x7fffffff, 0xffffffe0,
				    0xffffffff, eh->e_phoff + 1 + r.below(31)};
		eh->e_phoff = r.pick(offs);
		break;
	}
	case 3: {
		static const u16 sizes[] = {0, 1, 31, 33, 56, 0xffff};
		eh->e_phentsize = r.pick(sizes);
		break;
	}
	case 4: {
		const u16 nums[] = {0, 1, 2048, 2049, 0xffff, (u16)((orig_len - eh->e_phoff) / 32 + 1),
				    (u16)(eh->e_phnum + 1 + r.below(4))};
		eh->e_phnum = r.pick(nums);
		break;
	}
	case 5: {
		// An entry point outside every segment.
		const u32 entries[] = {0, 0x1000, (image_end() + 0x100fff) & ~0xfffu, 0xbfffe000, 0xbffffffc,
				       0xc0000000, 0xfffffff0};
		eh->e_entry = r.pick(entries);
		break;
	}
	case 6:
	case 7:
	case 8: {
		Elf32_Phdr &p = phdrs(img)[random_load(r, img)];
		switch (r.below(12)) {
		case 0: p.p_filesz = p.p_memsz + 1 + r.below(0x3000); break;
		case 1: p.p_offset = (Elf32_Off)(orig_len + r.below(3) * 4096) + (p.p_vaddr & 0xfff); break;
		case 2: p.p_offset = 0xfffff000 + (p.p_vaddr & 0xfff); break;
		case 3: p.p_filesz = p.p_memsz = (Elf32_Word)(orig_len * 2 + 0x10000); break;
		case 4: p.p_vaddr += 1 + r.below(0xfff); break;
		case 5: p.p_vaddr = 0xc0000000 + (p.p_vaddr & 0xfff); break;
		case 6:
			p.p_vaddr = 0xbffff000 + (p.p_vaddr & 0xfff);
			p.p_memsz = 0x2000 + p.p_filesz;
			break;
		case 7: p.p_vaddr = 0xfffff000 + (p.p_vaddr & 0xfff); break;
		case 8: {
			static const u32 bss[] = {0x40000000, 0x7fff0000, 0xb0000000, 0xfffff000};
			p.p_memsz = r.pick(bss);
			break;
		}
		case 9: p.p_align = r.pick((const u32[]){0, 3, 0x80000000, 0xffffffff}); break;
		case 10: p.p_flags = r.next(); break;
		default: p.p_memsz = 0; break;
		}
		break;
	}
	case 9: {
		// Unordered: two headers trade places.
		int a = (int)r.below(nphdrs()), b = (int)r.below(nphdrs());
		Elf32_Phdr tmp = phdrs(img)[a];
		phdrs(img)[a] = phdrs(img)[b];
		phdrs(img)[b] = tmp;
		break;
	}
	case 10: {
		// Overlapping: one load segment over another's pages.
		int a = random_load(r, img), b = random_load(r, img);
		Elf32_Phdr &pb = phdrs(img)[b];
		pb.p_vaddr = (phdrs(img)[a].p_vaddr & ~0xfffu) + (pb.p_vaddr & 0xfff) + (r.one_in(2) ? 0x1000 : 0);
		break;
	}
	case 11: {
		int s = find_phdr(img, PT_GNU_STACK);
		if (s >= 0)
			phdrs(img)[s].p_flags = r.one_in(2) ? PF_R | PF_W | PF_X : r.next();
		break;
	}
	case 12: {
		// Cut short at a header boundary or anywhere.
		const long cuts[] = {(long)r.below(sizeof(Elf32_Ehdr)), (long)sizeof(Elf32_Ehdr),
				     (long)(ehdr(target)->e_phoff + 32 * r.below(nphdrs() + 1)), (long)r.below((u32)orig_len), 4096,
				     orig_len - 1};
		long cut = r.pick(cuts);
		if (cut < *len)
			*len = cut;
		break;
	}
	case 13: {
		// Any byte of the headers.
		u32 span = (u32)(ehdr(target)->e_phoff + 32 * nphdrs());
		img[r.below(span)] = (char)r.next();
		break;
	}
	case 14: {
		Elf32_Phdr &p = phdrs(img)[r.below(nphdrs())];
		static const u32 types[] = {PT_NULL, PT_DYNAMIC, PT_NOTE, PT_SHLIB_, PT_PHDR, 0x6474e551, 0x70000000,
					    0xffffffff};
		p.p_type = r.pick(types);
		break;
	}
	default: {
		int i = spare_phdr(img);
		if (i < 0)
			break;
		make_interp(r, img, len, i, (interp_kind)r.below((u32)interp_kind::count));
		// Several interpreters: the next spare header, or a load one.
		if (r.one_in(3)) {
			int j = spare_phdr(img, i);
			make_interp(r, img, len, j >= 0 ? j : random_load(r, img),
				    (interp_kind)r.below((u32)interp_kind::count));
		}
		break;
	}
	}
}

// The files the interpreters name.
void make_fixtures()
{
	CHECK(write_file("/ef/text", "plain text, no format\n", 22));
	static char line[64];
	int n = 0;
	for (const char *p = "#!/elftarget arg\n"; *p; p++)
		line[n++] = *p;
	CHECK(write_file("/ef/s_ok", line, n));
}

unsigned long elf_cases;

void fuzz_elf(u32 seed, int cases)
{
	rng r = {seed};
	for (int c = 0; c < cases; c++) {
		long len = target_len;
		umemcpy(work, target, target_len);
		for (u32 m = 1 + r.below(3); m; m--)
			mutate_elf(r, work, &len, true);
		long fd = sc(__NR_open, (long)"/ef/m", O_WRONLY | O_CREAT | O_TRUNC, 0755);
		long n = fd >= 0 && len ? sc(__NR_write, fd, (long)work, len) : 0;
		if (fd >= 0)
			sclose(fd);
		if (fd < 0 || n != len) {
			uprintf("elffuzz: seed %x case %d: write %ld bytes of the mutated file: %ld, %ld\n", seed, c, len, fd,
				n);
			CHECK(!"write the mutated file");
			return;
		}
		run("/ef/m", plain_argv, plain_envp, "mutated ELF");
		elf_cases++;
	}
}

// ---- scripts ---------------------------------------------------------------------------------

void append(char *buf, int *n, const char *s)
{
	while (*s)
		buf[(*n)++] = *s++;
}

// A script chain of depth n: /ef/c1 runs /ef/c2 ... runs the program.
void make_chain(int depth)
{
	for (int k = 1; k <= depth; k++) {
		char path[16] = "/ef/c", line[32];
		path[5] = (char)('0' + k);
		path[6] = 0;
		int n = 0;
		append(line, &n, "#!");
		if (k == depth) {
			append(line, &n, "/elftarget\n");
		} else {
			append(line, &n, "/ef/c");
			line[n++] = (char)('0' + k + 1);
			line[n++] = '\n';
		}
		write_file(path, line, n);
	}
}

void test_scripts()
{
	group("scripts");
	// A script runs; one through another is refused, however deep.
	for (int depth = 1; depth <= 6; depth++) {
		make_chain(depth);
		int e;
		outcome o = run("/ef/c1", plain_argv, plain_envp, "script chain", &e);
		if (depth == 1)
			CHECK(o == outcome::ran);
		else
			CHECK(o == outcome::refused && (e == ENOEXEC || e == ELOOP));
	}
	// Fixed lines and their outcome.
	static char big[5000];
	static const struct {
		const char *head; // then filler bytes
		unsigned long filler;
		bool newline;
		outcome want;
	} lines[] = {
		{"#!/elftarget", 0, false, outcome::ran},
		{"#!/elftarget ", 200, true, outcome::ran},    // a long argument, cut
		{"#!/elftarget", 300, false, outcome::refused}, // the name runs on
		{"#!", 4000, false, outcome::refused},
		{"#!", 0, false, outcome::refused},
		{"#!\t \t", 0, true, outcome::refused},
		{"#!/ef/selfscript", 0, true, outcome::refused},
		{"#!/ef", 0, true, outcome::refused},
		{"#!/ef/text", 0, true, outcome::refused},
	};
	for (const auto &l : lines) {
		int n = 0;
		append(big, &n, l.head);
		for (unsigned long k = 0; k < l.filler; k++)
			big[n++] = (char)('a' + k % 26);
		if (l.newline)
			big[n++] = '\n';
		CHECK(write_file("/ef/selfscript", big, n));
		outcome o = run("/ef/selfscript", plain_argv, plain_envp, l.head);
		if (o != l.want)
			uprintf("  script '%s' + %lu: outcome %d\n", l.head, l.filler, (int)o);
		CHECK(o == l.want);
	}
}

void fuzz_scripts(u32 seed, int cases)
{
	rng r = {seed};
	static char line[512];
	static const char *const interps[] = {"/elftarget", "/ef/m", "/ef/c1", "/ef/rs", "/ef/none", "/ef", "/ef/text",
					      "/ef/s_ok", "/ef/mf", ""};
	for (int c = 0; c < cases; c++) {
		int n = 0;
		append(line, &n, "#!");
		for (u32 k = r.below(4); k; k--)
			line[n++] = r.one_in(2) ? ' ' : '\t';
		if (r.one_in(8)) {
			for (u32 k = 1 + r.below(200); k; k--)
				line[n++] = (char)('a' + r.below(26));
		} else {
			append(line, &n, r.pick(interps));
		}
		for (u32 k = r.below(4); k; k--) {
			line[n++] = ' ';
			for (u32 m = r.below(r.one_in(4) ? 300 : 8); m; m--)
				line[n++] = (char)('!' + r.below(90));
		}
		if (!r.one_in(4))
			line[n++] = '\n';
		write_file("/ef/rs", line, n);
		run("/ef/rs", plain_argv, plain_envp, "fuzzed script");
	}
}

// ---- arguments and environment ---------------------------------------------------------------

// Runs the program with one environment string of n bytes; its outcome.
outcome run_env_size(char *s, unsigned long n, int *e)
{
	umemset(s, 'e', n);
	s[0] = 'E';
	s[1] = '=';
	s[n] = 0;
	const char *envp[] = {s, nullptr};
	return run("/elftarget", plain_argv, envp, "environment size", e);
}

void test_arg_limits()
{
	group("argument and environment limits");
	const unsigned long room = 1 << 20;
	char *s = map(room + 8);
	CHECK(s != nullptr);
	if (!s)
		return;
	// The largest string that runs, found by halving; every size up to it
	// runs, every size past it is E2BIG.
	unsigned long lo = 16, hi = room;
	int e;
	CHECK(run_env_size(s, lo, &e) == outcome::ran);
	CHECK(run_env_size(s, hi, &e) == outcome::refused && e == E2BIG);
	while (hi - lo > 1) {
		unsigned long mid = (lo + hi) / 2;
		if (run_env_size(s, mid, &e) == outcome::ran)
			lo = mid;
		else
			hi = mid;
	}
	uprintf("elffuzz: longest environment string %lu bytes\n", lo);
	CHECK(lo >= 4096);
	for (unsigned long n = lo - 8; n <= lo + 8; n++) {
		outcome o = run_env_size(s, n, &e);
		CHECK(n <= lo ? o == outcome::ran : o == outcome::refused && e == E2BIG);
	}
	// The strings together past a quarter of the stack limit: E2BIG; half
	// as many run.
	static const char *many[48];
	umemset(s, 'm', 65535);
	s[65535] = 0;
	for (auto &p : many)
		p = s;
	many[47] = nullptr;
	CHECK(run("/elftarget", many, plain_envp, "many arguments", &e) == outcome::refused && e == E2BIG);
	many[20] = nullptr;
	CHECK(run("/elftarget", many, plain_envp, "fewer arguments") == outcome::ran);
	for (int k = 0; k < 20; k++)
		many[k] = "";
	CHECK(run("/elftarget", many, plain_envp, "empty arguments") == outcome::ran);
	char *edge = page_before_hole();
	CHECK(edge != nullptr);
	if (edge) {
		// A string that runs into the hole, and an array that does.
		umemset(edge, 'x', 4096);
		const char *into_hole[] = {"a", edge + 4090, nullptr};
		CHECK(run("/elftarget", into_hole, plain_envp, "string into a hole", &e) == outcome::refused &&
		      e == EFAULT);
		const char **arr = (const char **)(edge + 4096 - 2 * sizeof(char *));
		arr[0] = arr[1] = "a";
		CHECK(run("/elftarget", arr, plain_envp, "array into a hole", &e) == outcome::refused && e == EFAULT);
		const char *bad[] = {"a", (const char *)0xc0000000, nullptr};
		CHECK(run("/elftarget", plain_argv, bad, "kernel pointer", &e) == outcome::refused && e == EFAULT);
	}
	sc(__NR_munmap, (long)s, (long)((room + 8 + 4095) & ~4095UL));
}

// ---- binfmt_misc -----------------------------------------------------------------------------

#define BM "/ef_proc/sys/fs/binfmt_misc"

// A register line from fields that are each valid, broken or missing.
int register_line(rng &r, char *buf, char *name)
{
	static const char *const types[] = {"M", "E", "X", "", "MM"};
	static const char *const offsets[] = {"", "0", "4", "127", "128", "1x", "-1", "99999999999"};
	static const char *const magics[] = {"ORVM", "\\x7fELF", "\\x01\\x02", "\\xz1", "ab\\x4", "", "#!",
					     "0123456789012345678901234567890123456789012345678901234567890123456789"
					     "0123456789012345678901234567890123456789012345678901234567890123456789",
					     "ORVM\\x00"};
	static const char *const masks[] = {"", "", "\\xff\\xff\\xff\\xff", "\\xdf\\xdf", "\\xff", "\\xzz",
					    "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff"};
	static const char *const exts[] = {"ovx", "", "a/b", "mf", "x.y"};
	static const char *const interps[] = {"/elftarget", "/ef/m", "/ef/s_ok", "/ef/mf", "/ef/none", "/ef", "",
					      "/ef/f.mf"};
	static const char *const flags[] = {"", "P", "O", "C", "OC", "Q", "P\nx", "\n"};
	int n = 0;
	char sep = r.one_in(20) ? (char)('!' + r.below(90)) : ':';
	buf[n++] = sep;
	int name_at = n;
	u32 nk = r.below(10);
	if (nk == 0) {
		append(buf, &n, r.one_in(2) ? "." : "..");
	} else {
		buf[n++] = 'f';
		for (u32 k = r.below(nk == 9 ? 300 : 3); k; k--)
			buf[n++] = (char)('a' + r.below(4));
		if (r.one_in(20))
			buf[n++] = '/';
	}
	buf[n++] = sep;
	bool ext = r.one_in(3);
	append(buf, &n, ext ? "E" : r.one_in(10) ? r.pick(types) : "M");
	buf[n++] = sep;
	const int fields = 6 - (r.one_in(8) ? (int)r.below(5) : 0);
	for (int f = 0; f < fields; f++) {
		switch (f) {
		case 0: append(buf, &n, ext ? "" : r.pick(offsets)); break;
		case 1: append(buf, &n, ext ? r.pick(exts) : r.pick(magics)); break;
		case 2: append(buf, &n, ext ? "" : r.pick(masks)); break;
		case 3:
			if (r.one_in(12))
				for (u32 k = 250; k; k--)
					buf[n++] = 'i';
			else
				append(buf, &n, r.pick(interps));
			break;
		case 4: append(buf, &n, r.pick(flags)); break;
		default: break;
		}
		if (f < 4)
			buf[n++] = sep;
	}
	if (r.one_in(10))
		buf[r.below(n)] = (char)r.next();
	// The name as the line now has it: up to the next separator.
	int k = 0;
	for (int at = name_at; at < n && buf[at] != buf[0] && k < 63; at++)
		name[k++] = buf[at];
	name[k] = 0;
	return n;
}

void fuzz_misc(u32 seed, int rounds)
{
	rng r = {seed};
	static char line[1024];
	static char names[16][64];
	int nnames = 0;
	// Files the entries may match: by magic at 0 or 4, and by extension.
	CHECK(write_file("/ef/mf", "ORVMORVM\x01\x02 data", 15));
	CHECK(write_file("/ef/f.mf", "\x01\x02ORVM", 6));
	CHECK(write_file("/ef/f.ovx", "ORVM", 4));
	static const char *const files[] = {"/ef/mf", "/ef/f.mf", "/ef/f.ovx"};
	for (int round = 0; round < rounds; round++) {
		char name[64];
		int n = register_line(r, line, name);
		long got = write_str(BM "/register", line, n);
		if (got == n && nnames < 16)
			umemcpy(names[nnames++], name, 64);
		else if (got != n && got != -EINVAL && got != -EEXIST && got != -ENOMEM) {
			uprintf("elffuzz: register of %d bytes: %ld\n", n, got);
			CHECK(!"register answer");
		}
		// An entry switched, removed or sent junk.
		if (nnames && r.one_in(2)) {
			int k = (int)r.below(nnames);
			char path[128] = BM "/";
			umemcpy(path + sizeof(BM), names[k], ustrlen(names[k]) + 1);
			static const char *const cmds[] = {"0", "1", "1\n", "-1", "2", "", "-1\n\n"};
			const char *cmd = r.pick(cmds);
			long w = write_str(path, cmd);
			if (w != (long)ustrlen(cmd) && w != -EINVAL && w != -ENOENT)
				uprintf("elffuzz: '%s' to entry '%s': %ld\n", cmd, names[k], w);
			CHECK(w == (long)ustrlen(cmd) || w == -EINVAL || w == -ENOENT);
			if (streq(cmd, "-1") && w == 2) {
				umemcpy(names[k], names[nnames - 1], 64);
				nnames--;
			}
		}
		if (r.one_in(16)) {
			long w = write_str(BM "/status", r.one_in(2) ? "0" : "1");
			CHECK(w == 1);
		}
		for (int k = 0; k < 2; k++)
			run(r.pick(files), plain_argv, plain_envp, "binfmt_misc match");
	}
	// Every entry goes with "-1" on status.
	CHECK_EQ(write_str(BM "/status", "1"), 1);
	CHECK_EQ(write_str(BM "/status", "-1"), 2);
	for (int k = 0; k < nnames; k++) {
		char path[128] = BM "/";
		umemcpy(path + sizeof(BM), names[k], ustrlen(names[k]) + 1);
		long fd = sc(__NR_open, (long)path, O_RDONLY, 0);
		if (fd != -ENOENT)
			uprintf("elffuzz: entry '%s' still there\n", names[k]);
		CHECK_EQ(fd, -ENOENT);
		if (fd >= 0)
			sclose(fd);
	}
	int e;
	CHECK(run("/ef/mf", plain_argv, plain_envp, "after removal", &e) == outcome::refused && e == ENOEXEC);
}

// ---- modules ---------------------------------------------------------------------------------

struct module_image {
	const char *path;
	char *img;
	long len;
	char name[60];
	// Where its tables are.
	int symtab, strtab, shstrtab, modinfo, rels[16], nrels, this_module;
};

module_image mods[] = {{"/modsyms.ko"}};

Elf32_Shdr *shdr(char *img, int i) { return (Elf32_Shdr *)(img + ehdr(img)->e_shoff) + i; }
const char *secname(const module_image &m, int i)
{
	return m.img + shdr(m.img, m.shstrtab)->sh_offset + shdr(m.img, i)->sh_name;
}

bool parse_module(module_image &m)
{
	m.img = load(m.path, &m.len, 4096);
	if (!m.img)
		return false;
	Elf32_Ehdr *eh = ehdr(m.img);
	m.shstrtab = eh->e_shstrndx;
	m.symtab = m.strtab = m.modinfo = m.this_module = -1;
	m.nrels = 0;
	for (int i = 1; i < eh->e_shnum; i++) {
		Elf32_Shdr *s = shdr(m.img, i);
		if (s->sh_type == SHT_SYMTAB) {
			m.symtab = i;
			m.strtab = (int)s->sh_link;
		} else if (s->sh_type == SHT_REL && m.nrels < 16) {
			m.rels[m.nrels++] = i;
		}
		if (streq(secname(m, i), ".modinfo"))
			m.modinfo = i;
		if (streq(secname(m, i), ".gnu.linkonce.this_module"))
			m.this_module = i;
	}
	if (m.symtab < 0 || m.modinfo < 0 || m.this_module < 0 || !m.nrels)
		return false;
	// The record's name follows its state and list link.
	const char *name = m.img + shdr(m.img, m.this_module)->sh_offset + 12;
	umemcpy(m.name, name, sizeof(m.name) - 1);
	return true;
}

bool module_listed(const char *name)
{
	static char text[16384];
	if (uslurp("/ef_proc/modules", text, sizeof(text)) < 0)
		return true;
	unsigned long n = ustrlen(name);
	for (char *line = text; *line;) {
		if (!umemcmp(line, name, n) && line[n] == ' ')
			return true;
		while (*line && *line != '\n')
			line++;
		if (*line)
			line++;
	}
	return false;
}

// Whether /proc/kallsyms names a symbol of the module ("[name]").
bool module_symbols_listed(const char *name)
{
	static char *text = map(8 << 20);
	if (!text || slurp_big("/ef_proc/kallsyms", text, 8 << 20) <= 0)
		return true;
	char tag[64] = "[";
	unsigned long n = ustrlen(name);
	umemcpy(tag + 1, name, n);
	tag[n + 1] = ']';
	tag[n + 2] = 0;
	return ucontains(text, tag);
}

long init_module(const void *img, unsigned long len, const char *args)
{
	return sc(__NR_init_module, (long)img, (long)len, (long)args);
}
long delete_module(const char *name) { return sc(__NR_delete_module, (long)name, 04000 /* O_NONBLOCK */); }

struct module_tally {
	unsigned long tries, accepted, refused, wrong, left;
} mt;

// What init_module may answer a malformed image or argument.
bool module_error(long r)
{
	static const long errors[] = {-ENOEXEC, -EINVAL, -ENOMEM, -EFAULT, -ENOENT, -EEXIST, -E2BIG, -ENOSPC};
	for (long e : errors)
		if (r == e)
			return true;
	return false;
}

// One load of the image: an image taken must unload cleanly, one refused
// must leave no module behind.
void try_module(const module_image &m, const void *img, unsigned long len, const char *args, const char *what)
{
	long r = init_module(img, len, args);
	mt.tries++;
	if (r == 0) {
		mt.accepted++;
		long d = delete_module(m.name);
		if (d != 0 && mt.wrong++ < 8)
			uprintf("elffuzz: %s: accepted, delete gives %ld\n", what, d);
	} else if (!module_error(r)) {
		if (mt.wrong++ < 8)
			uprintf("elffuzz: %s: init_module gives %ld\n", what, r);
	} else {
		mt.refused++;
	}
	if (module_listed(m.name)) {
		if (mt.left++ < 8)
			uprintf("elffuzz: %s: module left listed\n", what);
		delete_module(m.name);
	}
}

// Section i of the copy where the image as built has it: mutations pile
// up, and one may already have moved the table.
Elf32_Shdr *sec_of(const module_image &m, char *img, int i) { return (Elf32_Shdr *)(img + ehdr(m.img)->e_shoff) + i; }

void mutate_module(rng &r, const module_image &m, char *img, unsigned long *len)
{
	Elf32_Ehdr *eh = ehdr(img);
	const u32 n = (u32)m.len;
	const int shnum = ehdr(m.img)->e_shnum;
	const int sec = 1 + (int)r.below(shnum - 1);
	Elf32_Shdr *s = sec_of(m, img, sec);
	const u32 nsyms = shdr(m.img, m.symtab)->sh_size / sizeof(Elf32_Sym);
	Elf32_Sym *syms = (Elf32_Sym *)(img + shdr(m.img, m.symtab)->sh_offset);
	const u32 strsize = shdr(m.img, m.strtab)->sh_size;
	switch (r.below(14)) {
	case 0: {
		static const u16 types[] = {ET_NONE_, ET_EXEC, ET_DYN, ET_CORE_, 0xffff};
		static const u16 machines[] = {0, 2, 62, 0xffff};
		static const u16 entsizes[] = {0, 39, 41, 0xffff};
		switch (r.below(4)) {
		case 0: eh->e_ident[r.below(4)] ^= (u8)(1 + r.below(255)); break;
		case 1: eh->e_type = r.pick(types); break;
		case 2: eh->e_machine = r.pick(machines); break;
		default: eh->e_shentsize = r.pick(entsizes); break;
		}
		break;
	}
	case 1: {
		const u32 offs[] = {n, n - 39, n - 40 * (u32)shnum + 1, 0xffffffff, 0xffffffd8, 0x80000000};
		eh->e_shoff = r.pick(offs);
		break;
	}
	case 2: {
		const u16 nums[] = {0, 1, 0xffff, (u16)(shnum + 1), (u16)(shnum + 1000)};
		eh->e_shnum = r.pick(nums);
		break;
	}
	case 3: {
		const u16 idx[] = {0, (u16)shnum, 0xffff, (u16)m.symtab, (u16)m.this_module, (u16)m.rels[0]};
		eh->e_shstrndx = r.pick(idx);
		break;
	}
	case 4: {
		// A section's place past the image or wrapping.
		const u32 offs[] = {n, n + 1 - (s->sh_size ? s->sh_size : 1), 0xffffffff, 0x80000000,
				    0xffffffff - s->sh_size + 2};
		const u32 sizes[] = {n + 1, n - s->sh_offset + 1, 0xffffffff, 0x7fffffff};
		// Or an alignment that is no power of two or past any region
		// (the per-CPU section's too).
		const u32 aligns[] = {3, 0x80000000, 0x10000000, 0xffffffff, 6};
		if (r.one_in(3)) {
			s->sh_addralign = r.pick(aligns);
			break;
		}
		if (s->sh_type == SHT_NOBITS)
			s->sh_type = SHT_PROGBITS; // then its place counts
		if (r.one_in(2))
			s->sh_offset = r.pick(offs);
		else
			s->sh_size = r.pick(sizes);
		break;
	}
	case 5: {
		// Names past their table, or the table's last byte not a zero.
		Elf32_Shdr *names = shdr(m.img, r.one_in(2) ? m.shstrtab : m.strtab);
		if (r.one_in(2))
			s->sh_name = r.pick((const u32[]){shdr(m.img, m.shstrtab)->sh_size, 0xffffffff, 0x7fffffff});
		else
			img[names->sh_offset + names->sh_size - 1] = 'x';
		break;
	}
	case 6: {
		// Links and infos out of range, or to the wrong kind of section.
		// (A relocation section's target moved to another section of
		// the image would relocate the wrong words: only indices that
		// name none.)
		Elf32_Shdr *t = sec_of(m, img, r.one_in(2) ? m.symtab : m.rels[r.below(m.nrels)]);
		const u32 idx[] = {0, (u32)shnum, 0xffff, (u32)m.symtab, (u32)m.this_module, (u32)m.shstrtab, 0xffffffff};
		const u32 none[] = {0, (u32)shnum, 0xffff, 0xffffffff};
		if (r.one_in(2) || t->sh_type == SHT_SYMTAB)
			t->sh_link = r.pick(idx);
		else
			t->sh_info = r.pick(none);
		break;
	}
	case 7: {
		// Overlapping tables: one name table over another.
		Elf32_Shdr *a = sec_of(m, img, m.strtab), *b = sec_of(m, img, r.one_in(2) ? m.shstrtab : m.modinfo);
		if (r.one_in(2))
			a->sh_offset = b->sh_offset;
		else
			b->sh_offset = a->sh_offset;
		break;
	}
	case 8: {
		// A symbol's name or section out of range.
		Elf32_Sym &y = syms[1 + r.below(nsyms - 1)];
		static const u16 shndx[] = {0xff00, 0xff1f, 0xff20, 0xff3f, 0xfff2, 0xffef, 0xffff};
		switch (r.below(3)) {
		case 0: y.st_name = r.pick((const u32[]){strsize, 0xffffffff, strsize + 1000}); break;
		case 1: y.st_shndx = (u16)(shnum + r.below(0xff00 - shnum)); break;
		default: y.st_shndx = r.pick(shndx); break;
		}
		break;
	}
	case 9: {
		// The symbol table's own size and link.
		Elf32_Shdr *t = sec_of(m, img, m.symtab);
		if (r.one_in(2))
			t->sh_size += 1 + r.below(15);
		else
			t->sh_size = t->sh_size + (u32)sizeof(Elf32_Sym) * (1 + r.below(4000));
		break;
	}
	case 10: {
		// A relocation past its section, past the symbols, of no known type.
		const int ri = m.rels[r.below(m.nrels)];
		Elf32_Shdr *rs = shdr(m.img, ri);
		u32 nrel = rs->sh_size / sizeof(Elf32_Rel);
		Elf32_Rel &rel = ((Elf32_Rel *)(img + rs->sh_offset))[r.below(nrel)];
		const u32 target_size = shdr(m.img, rs->sh_info)->sh_size;
		switch (r.below(4)) {
		case 0:
			rel.r_offset = r.pick((const u32[]){target_size - 3, target_size, 0xfffffffc, 0xffffffff});
			break;
		case 1: rel.r_info = ELF32_R_INFO(nsyms + r.below(0xffff), ELF32_R_TYPE(rel.r_info)); break;
		case 2: {
			static const u8 types[] = {0, 3, 4, 7, 10, 11, 20, 255};
			rel.r_info = ELF32_R_INFO(ELF32_R_SYM(rel.r_info), r.pick(types));
			break;
		}
		default: sec_of(m, img, ri)->sh_size += 1 + r.below(7); break;
		}
		break;
	}
	case 11: {
		// .modinfo without its terminator, or the version magic changed.
		Elf32_Shdr *mi = shdr(m.img, m.modinfo);
		char *p = img + mi->sh_offset;
		if (r.one_in(2)) {
			p[mi->sh_size - 1] = 'x';
		} else {
			for (u32 k = 0; k + 9 < mi->sh_size; k++)
				if (!umemcmp(p + k, "vermagic=", 9)) {
					p[k + 9 + r.below(8)] ^= 0x20;
					break;
				}
		}
		break;
	}
	case 12: {
		// A module record cut short or its name unterminated.
		Elf32_Shdr *tm = shdr(m.img, m.this_module);
		if (r.one_in(2))
			sec_of(m, img, m.this_module)->sh_size = r.below(tm->sh_size);
		else
			umemset(img + tm->sh_offset + 12, 'n', 60);
		break;
	}
	default: {
		const unsigned long lens[] = {0, 1, sizeof(Elf32_Ehdr) - 1, sizeof(Elf32_Ehdr), n / 2, n - 1,
					      r.below(n)};
		*len = r.pick(lens);
		break;
	}
	}
}

char *mod_work;
// Room for the image, then a page that is not mapped.
constexpr unsigned long MOD_ROOM = 256 * 1024;

void fuzz_modules(const module_image &m, u32 seed, int cases)
{
	rng r = {seed};
	for (int c = 0; c < cases; c++) {
		unsigned long len = (unsigned long)m.len;
		umemcpy(mod_work, m.img, m.len);
		for (u32 k = 1 + r.below(2); k; k--)
			mutate_module(r, m, mod_work, &len);
		try_module(m, mod_work, len, "", "mutated module");
	}
}

void test_module_args(const module_image &m)
{
	group("module lengths and arguments");
	umemcpy(mod_work, m.img, m.len);
	// The image against the end of its mapping: a length past it faults.
	char *edge = mod_work + MOD_ROOM - m.len;
	umemcpy(edge, m.img, m.len);
	static const struct {
		unsigned long len;
		long error, or_error;
	} lens[] = {
		{0, -ENOEXEC, -ENOEXEC},
		{1, -ENOEXEC, -ENOEXEC},
		{sizeof(Elf32_Ehdr) - 1, -ENOEXEC, -ENOEXEC},
		{(unsigned long)-1, -ENOMEM, -EFAULT},
		{64UL << 20, -ENOMEM, -EFAULT},
	};
	for (const auto &l : lens) {
		long r = init_module(edge, l.len, "");
		if (r != l.error && r != l.or_error)
			uprintf("  length %lu: %ld\n", l.len, r);
		CHECK(r == l.error || r == l.or_error);
	}
	CHECK_EQ(init_module(edge, m.len + 1, ""), -EFAULT);
	CHECK_EQ(init_module((const void *)0xc0000000, m.len, ""), -EFAULT);
	CHECK(!module_listed(m.name));

	// Parameters: known and unknown names, bad values, strings that run
	// into a hole or never end.
	static char longarg[200000];
	umemcpy(longarg, "count=", 6);
	umemset(longarg + 6, '7', sizeof(longarg) - 7);
	char *hole = page_before_hole();
	CHECK(hole != nullptr);
	umemset(hole, 'c', 4096);
	enum class want { loads, refused, either };
	static const struct {
		const char *args;
		want w;
	} params[] = {
		{"count=5", want::loads},
		{"", want::loads},
		{"count=5 count=6", want::loads},
		{"count=abc", want::refused},
		{"nosuch=1", want::refused},
		{"count", want::refused},
		{"=", want::refused},
		{hole + 4000, want::refused},
		{(const char *)0xc0000000, want::refused},
		{nullptr, want::refused},
		{longarg, want::either}, // the number's overflow is the parser's
	};
	for (const auto &p : params) {
		long r = init_module(m.img, m.len, p.args);
		bool good = p.w == want::loads ? r == 0 : p.w == want::refused ? module_error(r) : r == 0 || module_error(r);
		if (!good)
			uprintf("  args %p: %ld\n", (const void *)p.args, r);
		CHECK(good);
		if (r == 0)
			CHECK_EQ(delete_module(m.name), 0);
		CHECK(!module_listed(m.name));
	}
}

int unprivileged_modules(void *arg)
{
	const module_image &m = *(const module_image *)arg;
	if (sc(__NR_setuid32, 65534) != 0)
		return 1;
	if (init_module(m.img, m.len, "") != -EPERM)
		return 2;
	if (init_module(mod_work, 1, "") != -EPERM)
		return 3;
	if (delete_module(m.name) != -EPERM)
		return 4;
	if (delete_module("nosuch") != -EPERM)
		return 5;
	return 0;
}

void test_module_rights(module_image &m)
{
	group("modules without the rights");
	CHECK_EQ(init_module(m.img, m.len, ""), 0);
	CHECK_EQ(run_child(unprivileged_modules, &m), 0);
	CHECK(module_listed(m.name));
	CHECK_EQ(delete_module(m.name), 0);
	CHECK_EQ(run_child(unprivileged_modules, &m), 0);
	CHECK(!module_listed(m.name));
}

// ---- the runs --------------------------------------------------------------------------------

// The seeds of a run; "elfseed=N" on the kernel's command line (which
// reaches init's environment) replaces them by eight drawn from N, to
// look further than the fixed ones.
u32 seeds[] = {0x9e3779b9, 0x00000001, 0x2545f491, 0xdeadbeef, 0x0badcafe, 0x13579bdf, 0x7f4a7c15, 0xa5a5a5a5};

void pick_seeds()
{
	for (char **e = uenviron; *e; e++)
		if (!umemcmp(*e, "elfseed=", 8)) {
			rng r = {0x9e3779b9};
			for (const char *p = *e + 8; *p >= '0' && *p <= '9'; p++)
				r.s = r.s * 10 + (u32)(*p - '0');
			for (u32 &s : seeds)
				s = r.next() | 1;
			uprintf("elffuzz: seeds from %s\n", *e + 8);
		}
}

void unlink_work()
{
	static const char *const files[] = {"/ef/m", "/ef/i", "/ef/rs", "/ef/selfscript", "/ef/c1", "/ef/c2", "/ef/c3",
					    "/ef/c4", "/ef/c5", "/ef/c6"};
	for (const char *f : files)
		sc(__NR_unlink, (long)f);
}

void test_exec_fuzz()
{
	group("exec of mutated files");
	if (!target || !work || !interp_work)
		return;
	// The program as built runs.
	CHECK(run("/elftarget", plain_argv, plain_envp, "as built") == outcome::ran);

	// A first round sets up the caches the later ones reuse.
	fuzz_elf(0x5eed, 200);
	fuzz_scripts(0x5eed, 50);
	unlink_work();
	usage before = usage_now();
	unsigned long wrong_before = t.wrong;
	for (u32 s : seeds) {
		fuzz_elf(s, 1500);
		fuzz_scripts(s, 200);
	}
	unlink_work();
	CHECK_EQ(t.wrong - wrong_before, 0);
	CHECK_EQ(t.strays, 0);
	CHECK_EQ(sc(__NR_wait4, -1, 0, WNOHANG, 0), -ECHILD);
	check_usage("exec", before);
}

void test_misc_fuzz()
{
	group("binfmt_misc registrations fuzzed");
	CHECK_EQ(sc(__NR_mount, (long)"none", (long)BM, (long)"binfmt_misc", 0, 0), 0);
	// Warm: one round, then counted ones.
	fuzz_misc(0x5eed, 20);
	usage before = usage_now();
	unsigned long wrong_before = t.wrong;
	for (u32 s : seeds)
		fuzz_misc(s, 120);
	CHECK_EQ(t.wrong - wrong_before, 0);
	CHECK_EQ(t.strays, 0);
	check_usage("binfmt_misc", before);
	CHECK_EQ(sc(__NR_umount2, (long)BM, 0), 0);
}

void test_module_fuzz()
{
	group("init_module of mutated images");
	// The page after the room is given back, so that it is a hole.
	mod_work = map(MOD_ROOM + 4096);
	CHECK(mod_work != nullptr);
	if (mod_work)
		CHECK_EQ(sc(__NR_munmap, (long)(mod_work + MOD_ROOM), 4096), 0);
	for (auto &m : mods) {
		CHECK(parse_module(m));
		if (!m.img || !mod_work || m.len > (long)MOD_ROOM)
			return;
		// The image as built loads and unloads.
		CHECK_EQ(init_module(m.img, m.len, ""), 0);
		CHECK(module_listed(m.name));
		CHECK(module_symbols_listed(m.name));
		CHECK_EQ(delete_module(m.name), 0);
		CHECK(!module_listed(m.name));
		test_module_args(m);
		test_module_rights(m);
		fuzz_modules(m, 0x5eed, 200);
		usage before = usage_now();
		for (u32 s : seeds)
			fuzz_modules(m, s, 1000);
		CHECK_EQ(mt.wrong, 0);
		CHECK_EQ(mt.left, 0);
		CHECK(!module_symbols_listed(m.name));
		check_usage("modules", before);
		// Still loads as built.
		CHECK_EQ(init_module(m.img, m.len, ""), 0);
		CHECK_EQ(delete_module(m.name), 0);
	}
	uprintf("elffuzz: %lu module loads, %lu accepted, %lu refused\n", mt.tries, mt.accepted, mt.refused);
}

} // namespace

int test_main(int, char **)
{
	long r = sc(__NR_mkdir, (long)"/ef_proc", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/ef_proc", (long)"proc", 0, 0), 0);
	r = sc(__NR_mkdir, (long)"/ef_sys", 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"sysfs", (long)"/ef_sys", (long)"sysfs", 0, 0), 0);
	r = sc(__NR_mkdir, (long)"/ef", 0755);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"tmpfs", (long)"/ef", (long)"tmpfs", 0, 0), 0);
	long fd = sc(__NR_open, (long)"/ef", O_RDONLY | O_DIRECTORY, 0);
	CHECK(fd >= 0);
	sclose(fd);
	pick_seeds();
	target = load("/elftarget", &target_len, 0);
	CHECK(target != nullptr);
	work = target ? map(target_len + SPARE) : nullptr;
	interp_work = target ? map(target_len + SPARE) : nullptr;
	CHECK(work && interp_work);
	make_fixtures();

	test_scripts();
	test_arg_limits();
	test_exec_fuzz();
	test_misc_fuzz();
	test_module_fuzz();
	// A file reference an exec or a loader kept would hold the mount.
	unlink_work();
	CHECK_EQ(sc(__NR_umount2, (long)"/ef", 0), 0);
	uprintf("elffuzz: %lu execs: %lu refused, %lu killed, %lu ran, %lu mutated ELF files\n", t.runs, t.refused,
		t.killed, t.ran, elf_cases);
	for (int e = 0; e < 64; e++)
		if (t.by_error[e])
			uprintf("elffuzz:   error %d: %lu\n", e, t.by_error[e]);
	return 0;
}
