// A crashing process leaves an ELF core file (this program runs with an
// unlimited core size): the parent reads it back and checks the header,
// the notes (status with the signal and pid, process information, the
// auxiliary vector) and that a written private page is there byte for
// byte while a file-backed read-only area contributes no data.
#include "runtime/ulib.h"
#include <kavix/elf.h>

namespace {

constexpr unsigned long MARK_ADDR = 0x50000000;

int crash(void *)
{
	long a = sc(__NR_mmap2, MARK_ADDR, 4096, 3, 0x32, -1, 0); // fixed, private, anonymous
	if (a != (long)MARK_ADDR)
		return 1;
	for (int i = 0; i < 4096; i++)
		((char *)a)[i] = (char)(i * 7);
	volatile int *null_page = nullptr;
	__asm__("" : "+r"(null_page));
	*null_page = 1;
	return 2;
}

long pread(long fd, void *b, long n, long pos) { return sc(__NR_pread64, fd, (long)b, n, pos, 0); }

} // namespace

int test_main(int, char **)
{
	group("core file");
	CHECK_EQ(sc(__NR_mkdir, (long)"/coredir", 0755), 0);
	CHECK_EQ(sc(__NR_chdir, (long)"/coredir"), 0);
	long pid = ufork();
	if (pid == 0)
		uexit(crash(nullptr));
	int status = 0;
	CHECK_EQ(uwait(pid, &status), pid);
	// Killed by SIGSEGV, with the core-dumped bit.
	CHECK_EQ(status & 0xff, 0x80 | 11);

	long fd = sc(__NR_open, (long)"/coredir/core", 0, 0);
	CHECK(fd >= 0);
	Elf32_Ehdr eh;
	CHECK_EQ(pread(fd, &eh, sizeof(eh), 0), sizeof(eh));
	CHECK(umemcmp(eh.e_ident, ELFMAG, SELFMAG) == 0);
	CHECK_EQ(eh.e_type, 4);
	CHECK_EQ(eh.e_machine, EM_386);
	CHECK_EQ(eh.e_phentsize, sizeof(Elf32_Phdr));
	Elf32_Phdr ph[64];
	CHECK(eh.e_phnum > 2 && eh.e_phnum < 64);
	CHECK_EQ(pread(fd, ph, eh.e_phnum * sizeof(Elf32_Phdr), eh.e_phoff), (long)(eh.e_phnum * sizeof(Elf32_Phdr)));
	CHECK_EQ(ph[0].p_type, PT_NOTE);

	// The notes, in order.
	static char notes[4096];
	CHECK(ph[0].p_filesz < sizeof(notes));
	CHECK_EQ(pread(fd, notes, ph[0].p_filesz, ph[0].p_offset), (long)ph[0].p_filesz);
	int types[8], n = 0;
	bool status_ok = false, info_ok = false, auxv_ok = false;
	for (unsigned off = 0; off < ph[0].p_filesz && n < 8;) {
		Elf32_Nhdr *nh = (Elf32_Nhdr *)(notes + off);
		const char *name = notes + off + sizeof(*nh);
		const char *desc = name + ((nh->n_namesz + 3) & ~3u);
		CHECK(umemcmp(name, "CORE", 5) == 0);
		types[n++] = (int)nh->n_type;
		if (nh->n_type == 1 && nh->n_descsz == 144)
			status_ok = *(short *)(desc + 12) == 11 && *(int *)(desc + 24) == pid;
		if (nh->n_type == 3 && nh->n_descsz == 124)
			info_ok = umemcmp(desc + 28, "core", 5) == 0 && umemcmp(desc + 44, "core", 4) == 0;
		if (nh->n_type == 6) {
			const unsigned long *aux = (const unsigned long *)desc;
			for (unsigned i = 0; i + 1 < nh->n_descsz / 4; i += 2)
				if (aux[i] == AT_PAGESZ && aux[i + 1] == 4096)
					auxv_ok = true;
		}
		off += sizeof(*nh) + ((nh->n_namesz + 3) & ~3u) + ((nh->n_descsz + 3) & ~3u);
	}
	CHECK(n >= 3);
	CHECK(types[0] == 1 && types[1] == 3 && types[2] == 6);
	CHECK(status_ok);
	CHECK(info_ok);
	CHECK(auxv_ok);

	// The marked page is dumped whole; the program's text is not.
	bool mark_found = false, text_empty = false;
	extern char _start[];
	for (int i = 1; i < eh.e_phnum; i++) {
		CHECK_EQ(ph[i].p_type, PT_LOAD);
		CHECK(ph[i].p_offset % 4096 == 0);
		if (ph[i].p_vaddr == MARK_ADDR) {
			static char page[4096];
			CHECK_EQ(ph[i].p_filesz, 4096);
			CHECK_EQ(pread(fd, page, 4096, ph[i].p_offset), 4096);
			bool same = true;
			for (int j = 0; j < 4096; j++)
				same = same && page[j] == (char)(j * 7);
			mark_found = same;
		}
		if (ph[i].p_vaddr <= (unsigned long)_start && (unsigned long)_start < ph[i].p_vaddr + ph[i].p_memsz)
			text_empty = ph[i].p_filesz == 0 && (ph[i].p_flags & PF_X);
	}
	CHECK(mark_found);
	CHECK(text_empty);
	sc(__NR_close, fd);
	sc(__NR_chdir, (long)"/");
	return 0;
}
