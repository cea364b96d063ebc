// /proc/vmcore in a crash kernel whose "crashed kernel" memory QEMU loaded
// from tests/boot/make_vmcore.py (the layout below mirrors that script):
// the merged header, the notes of both note segments, the load segments at
// their file offsets, reads across segment and page boundaries and at the
// end. "vmcore_expect=32" or "64" names the header booted with, "note" the
// one with an oversized note; "bad" a
// header that must have been refused, "none" (the default, as in a run of
// every suite) a boot without elfcorehdr=.
#include <kavix/selftest.h>
#include <kavix/proc_fs.h>
#include <kavix/crash_dump.h>
#include <kavix/elf.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/stat.h>
#include <kavix/string.h>
#include <kavix/init.h>
#include <asm/uaccess.h>

namespace {

#define T __kt

char vmcore_expect[8] = "none";

int __init vmcore_expect_setup(char *str)
{
	strlcpy(vmcore_expect, str, sizeof(vmcore_expect));
	return 1;
}

constexpr u32 BASE = 0x4000000;

struct note_desc {
	const char *name;
	u32 type, descsz;
};
struct note_seg {
	u32 paddr;
	u32 memsz;
	note_desc notes[2];
};
// Both note segments' notes, in the order the file must show them.
constexpr note_seg note_segs[] = {
	{BASE + 0x1F90, 256, {{"CORE", 1, 144}, {"VMCOREINFO", 0, 13}}},
	{BASE + 0x3000, 192, {{"CORE", 1, 144}, {"AB", 7, 0}}},
};
struct load_seg {
	u32 paddr, size;
};
constexpr load_seg load_segs[] = {{BASE + 0x5100, 0x1834}, {BASE + 0x9000, 0x2000}};

u8 pattern(u32 p) { return (u8)(p * 13 + (p >> 8) * 7 + (p >> 16)); }
u32 pad4(u32 n) { return (n + 3) & ~3U; }

// The expected bytes after the header: every note as written, then the load
// segments, each byte the pattern of its physical address.
u8 expected[16384];
u32 notes_size;

u32 build_expected()
{
	u32 at = 0;
	for (const note_seg &s : note_segs) {
		u32 in_seg = 0;
		for (const note_desc &n : s.notes) {
			u32 namesz = (u32)strlen(n.name) + 1;
			Elf32_Nhdr nh = {namesz, n.descsz, n.type};
			memcpy(expected + at, &nh, sizeof(nh));
			memset(expected + at + 12, 0, pad4(namesz) + pad4(n.descsz));
			memcpy(expected + at + 12, n.name, namesz);
			u32 desc_paddr = s.paddr + in_seg + 12 + pad4(namesz);
			for (u32 i = 0; i < n.descsz; i++)
				expected[at + 12 + pad4(namesz) + i] = pattern(desc_paddr + i);
			u32 sz = 12 + pad4(namesz) + pad4(n.descsz);
			at += sz;
			in_seg += sz;
		}
	}
	notes_size = at;
	for (const load_seg &l : load_segs)
		for (u32 i = 0; i < l.size; i++)
			expected[at++] = pattern(l.paddr + i);
	return at;
}

char rbuf[16384];

// A file of size 0 that reads nothing, wherever it is read.
void check_empty(struct selftest_ctx *__kt, long fd)
{
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_fstat64(fd, &st), 0);
	KT_EXPECT_EQ(st.st_size, 0);
	KT_EXPECT_EQ(sys_pread64(fd, rbuf, sizeof(rbuf), 0), 0);
	KT_EXPECT_EQ(sys_pread64(fd, rbuf, 16, 4096), 0);
}

template <class Ehdr, class Phdr>
void check_header(struct selftest_ctx *__kt, long fd, u32 data_size, unsigned char elf_class)
{
	constexpr u32 hdr_sz = sizeof(Ehdr) + 3 * sizeof(Phdr);
	const u32 total = hdr_sz + data_size;
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_fstat64(fd, &st), 0);
	KT_EXPECT_EQ(st.st_size, (long long)total);

	KT_EXPECT_EQ(sys_pread64(fd, rbuf, hdr_sz, 0), (long)hdr_sz);
	auto *eh = (const Ehdr *)rbuf;
	KT_EXPECT(!memcmp(eh->e_ident, ELFMAG, SELFMAG));
	KT_EXPECT_EQ(eh->e_ident[EI_CLASS], elf_class);
	KT_EXPECT_EQ(eh->e_type, 4);
	KT_EXPECT_EQ(eh->e_phnum, 3);
	auto *ph = (const Phdr *)(rbuf + sizeof(Ehdr));
	KT_EXPECT_EQ(ph[0].p_type, (u32)PT_NOTE);
	KT_EXPECT_EQ(ph[0].p_offset, hdr_sz);
	KT_EXPECT_EQ(ph[0].p_filesz, notes_size);
	KT_EXPECT_EQ(ph[0].p_memsz, notes_size);
	KT_EXPECT_EQ(ph[0].p_paddr, 0U);
	u32 off = hdr_sz + notes_size;
	for (int i = 0; i < 2; i++) {
		const Phdr &p = ph[1 + i];
		KT_EXPECT_EQ(p.p_type, (u32)PT_LOAD);
		KT_EXPECT_EQ(p.p_offset, off);
		KT_EXPECT_EQ(p.p_paddr, load_segs[i].paddr);
		KT_EXPECT_EQ(p.p_vaddr, 0xC0000000U + load_segs[i].paddr);
		KT_EXPECT_EQ(p.p_memsz, load_segs[i].size);
		off += load_segs[i].size;
	}
	KT_EXPECT_EQ(off, total);
}

// Reads of the data part, as (file offset after the header, length):
// each must give the expected bytes, cut at the end of the file.
void check_data(struct selftest_ctx *__kt, long fd, u32 hdr_sz, u32 data_size)
{
	const u32 load1 = notes_size, load2 = notes_size + load_segs[0].size;
	const struct {
		u32 at, len;
	} reads[] = {
		{0, notes_size},               // the merged notes
		{200, 16},                     // from the first segment's notes into the second's
		{load1, load_segs[0].size},    // a whole load segment
		{load1 - 10, 20},              // notes into the first load
		{load1 + 0xEF0, 0x20},         // a page boundary of old memory
		{load2 - 3, 4099},             // one load into the next, then a page boundary
		{data_size - 5, 100},          // the last bytes: cut at the end
		{0, data_size},                // everything at once
	};
	for (const auto &r : reads) {
		u32 want = r.len < data_size - r.at ? r.len : data_size - r.at;
		memset(rbuf, 0x5a, sizeof(rbuf));
		KT_EXPECT_EQ(sys_pread64(fd, rbuf, r.len, hdr_sz + r.at), (long)want);
		KT_EXPECT(!memcmp(rbuf, expected + r.at, want));
	}
	// The header and the data in one read, across their border.
	KT_EXPECT_EQ(sys_pread64(fd, rbuf, 8, hdr_sz - 4), 8);
	KT_EXPECT(!memcmp(rbuf + 4, expected, 4));
	// In odd steps from the start, as a copying program reads.
	KT_EXPECT_EQ(sys_lseek(fd, (long)hdr_sz, 0), (long)hdr_sz);
	u32 got = 0;
	long n;
	while ((n = sys_read(fd, rbuf + got, 777)) > 0)
		got += (u32)n;
	KT_EXPECT_EQ(n, 0);
	KT_EXPECT_EQ(got, data_size);
	KT_EXPECT(!memcmp(rbuf, expected, data_size));
	KT_EXPECT_EQ(sys_pread64(fd, rbuf, 16, hdr_sz + data_size), 0);
	KT_EXPECT_EQ(sys_pread64(fd, rbuf, 16, hdr_sz + data_size + 5000), 0);
}

// A note claiming more than its segment holds ends the walk: only the note
// before it counts, and the load segment follows that.
void check_oversized_note(struct selftest_ctx *__kt, long fd)
{
	constexpr u32 hdr_sz = sizeof(Elf32_Ehdr) + 2 * sizeof(Elf32_Phdr), note_sz = 12 + 8 + 144;
	struct kernel_stat64 st;
	KT_EXPECT_EQ(sys_fstat64(fd, &st), 0);
	KT_EXPECT_EQ(st.st_size, (long long)(hdr_sz + note_sz + load_segs[0].size));
	KT_EXPECT_EQ(sys_pread64(fd, rbuf, hdr_sz, 0), (long)hdr_sz);
	auto *ph = (const Elf32_Phdr *)(rbuf + sizeof(Elf32_Ehdr));
	KT_EXPECT_EQ(((const Elf32_Ehdr *)rbuf)->e_phnum, 2);
	KT_EXPECT_EQ(ph[0].p_filesz, note_sz);
	KT_EXPECT_EQ(ph[1].p_offset, hdr_sz + note_sz);
	KT_EXPECT_EQ(sys_pread64(fd, rbuf, 8, hdr_sz + note_sz), 8);
	KT_EXPECT(!memcmp(rbuf, expected + notes_size, 8));
}

} // namespace

__setup("vmcore_expect=", vmcore_expect_setup);

KSELFTEST_THREADS(vmcore)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/vmc_mnt", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/vmc_mnt", (char *)"proc", 0, nullptr), 0);
	long fd = sys_open("/vmc_mnt/vmcore", 0, 0);
	KT_EXPECT(fd >= 0);
	if (fd >= 0) {
		const u32 data_size = build_expected();
		if (!strcmp(vmcore_expect, "32")) {
			check_header<Elf32_Ehdr, Elf32_Phdr>(T, fd, data_size, ELFCLASS32);
			check_data(T, fd, sizeof(Elf32_Ehdr) + 3 * sizeof(Elf32_Phdr), data_size);
		} else if (!strcmp(vmcore_expect, "64")) {
			check_header<Elf64_Ehdr, Elf64_Phdr>(T, fd, data_size, ELFCLASS64);
			check_data(T, fd, sizeof(Elf64_Ehdr) + 3 * sizeof(Elf64_Phdr), data_size);
		} else if (!strcmp(vmcore_expect, "note")) {
			check_oversized_note(T, fd);
		} else {
			KT_EXPECT(!strcmp(vmcore_expect, "bad") || !strcmp(vmcore_expect, "none"));
			KT_EXPECT_EQ(elfcorehdr_addr == ELFCORE_ADDR_MAX, !strcmp(vmcore_expect, "none"));
			check_empty(T, fd);
		}
		sys_close(fd);
	}
	KT_EXPECT_EQ(sys_umount((char *)"/vmc_mnt", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/vmc_mnt"), 0);
	set_fs(old_fs);
}
