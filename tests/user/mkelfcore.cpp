// The ELF core header a crash kernel's /proc/vmcore is built from, made the
// way a kexec loader makes it for the image formats it knows: one note
// segment per processor's crash notes and one for vmcoreinfo (their
// addresses from /sys), one load segment per range of System RAM in
// /proc/iomem outside the crash kernel's region. The header goes into the
// region's last page through /dev/mem, and the crash kernel's options
// (elfcorehdr= and a memory map of the region without that page) are
// written to the file named by argv[1]. Run by the kexec boot test
// (tests/boot/kexec.cmake), not by the user self-test.
#include "runtime/ulib.h"
#include <kavix/elf.h>

namespace {

constexpr long O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000;

struct range {
	unsigned long long start, end; // inclusive
};

unsigned long long parse_hex(const char *&p)
{
	unsigned long long v = 0;
	for (;; p++) {
		char c = *p;
		int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
		if (d < 0)
			return v;
		v = v * 16 + (unsigned long long)d;
	}
}

bool starts_with(const char *p, const char *word) { return !umemcmp(p, word, ustrlen(word)); }

char iomem[8192];
range ram[32];
int nr_ram;
range crash;

// Top-level "System RAM" lines and the "Crash kernel" line nested in one.
void read_iomem(void)
{
	CHECK(uslurp("/proc/iomem", iomem, sizeof(iomem)) > 0);
	for (const char *p = iomem; *p;) {
		int depth = 0;
		while (*p == ' ')
			p++, depth++;
		range r;
		r.start = parse_hex(p);
		p++; // '-'
		r.end = parse_hex(p);
		p += 3; // " : "
		if (depth == 0 && starts_with(p, "System RAM\n") && nr_ram < 32)
			ram[nr_ram++] = r;
		else if (depth == 2 && starts_with(p, "Crash kernel\n"))
			crash = r;
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
}

unsigned char hdr[4096];
int nr_phdrs;

void add_phdr(u32 type, unsigned long long paddr, unsigned long long size)
{
	auto *ph = (Elf32_Phdr *)(hdr + sizeof(Elf32_Ehdr)) + nr_phdrs++;
	ph->p_type = type;
	ph->p_offset = (u32)paddr;
	ph->p_paddr = (u32)paddr;
	ph->p_vaddr = type == PT_LOAD && paddr < 0x38000000ULL ? (u32)(paddr + 0xc0000000ULL) : 0;
	ph->p_filesz = ph->p_memsz = (u32)size;
	ph->p_flags = type == PT_LOAD ? 7 : 0;
}

void add_load(unsigned long long start, unsigned long long end)
{
	if (end >= start)
		add_phdr(PT_LOAD, start, end - start + 1);
}

char buf[256];

} // namespace

int test_main(int argc, char **argv)
{
	read_iomem();
	CHECK(nr_ram > 0);
	CHECK(crash.end > crash.start);
	if (argc < 2 || !nr_ram || crash.end <= crash.start)
		return 0;

	auto *eh = (Elf32_Ehdr *)hdr;
	umemcpy(eh->e_ident, "\177ELF\001\001\001", 7);
	eh->e_type = 4; // core
	eh->e_machine = EM_386;
	eh->e_version = 1;
	eh->e_phoff = sizeof(Elf32_Ehdr);
	eh->e_ehsize = sizeof(Elf32_Ehdr);
	eh->e_phentsize = sizeof(Elf32_Phdr);

	for (int cpu = 0; cpu < 32; cpu++) {
		char path[64];
		umemcpy(path, "/sys/devices/system/cpu/cpu", 27);
		int n = 27;
		if (cpu >= 10)
			path[n++] = (char)('0' + cpu / 10);
		path[n++] = (char)('0' + cpu % 10);
		umemcpy(path + n, "/crash_notes", 13);
		if (uslurp(path, buf, sizeof(buf)) <= 0)
			break;
		const char *p = buf;
		add_phdr(PT_NOTE, parse_hex(p), 176);
	}
	CHECK(nr_phdrs > 0);
	CHECK(uslurp("/sys/kernel/vmcoreinfo", buf, sizeof(buf)) > 0);
	const char *p = buf;
	unsigned long long info = parse_hex(p);
	p++;
	add_phdr(PT_NOTE, info, parse_hex(p));

	for (int i = 0; i < nr_ram; i++) {
		if (crash.start > ram[i].end || crash.end < ram[i].start) {
			add_load(ram[i].start, ram[i].end);
			continue;
		}
		add_load(ram[i].start, crash.start - 1);
		add_load(crash.end + 1, ram[i].end);
	}
	eh->e_phnum = (Elf32_Half)nr_phdrs;

	unsigned long long at = crash.end + 1 - 4096;
	long fd = sc(__NR_open, (long)"/dev/mem", O_RDWR);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_pwrite64, fd, (long)hdr, sizeof(hdr), (long)(at & 0xffffffff), (long)(at >> 32)),
		 (long)sizeof(hdr));
	sc(__NR_close, fd);

	// elfcorehdr=ADDR memmap=exactmap memmap=640K@0 memmap=SIZEK@STARTK
	char opts[160];
	int n = 0;
	auto put = [&](const char *s) {
		while (*s)
			opts[n++] = *s++;
	};
	auto put_dec = [&](unsigned long long v) {
		char d[24];
		int k = 0;
		do
			d[k++] = (char)('0' + v % 10);
		while (v /= 10);
		while (k)
			opts[n++] = d[--k];
	};
	put("elfcorehdr=");
	put_dec(at >> 10);
	put("K memmap=exactmap memmap=640K@0 memmap=");
	put_dec((at - crash.start) >> 10);
	put("K@");
	put_dec(crash.start >> 10);
	put("K\n");
	long out = sc(__NR_open, (long)argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(out >= 0);
	CHECK_EQ(uwrite((int)out, opts, (unsigned long)n), n);
	sc(__NR_close, out);
	return 0;
}
