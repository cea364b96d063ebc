// The architecture's module hooks on a small hand-built image: relocations
// of both i386 kinds (aligned or not, against several symbols), refusal of
// every other kind with the loader's message, the RELA refusal, and the
// finishing pass that finds the patch sections by name, hands them to the
// patchers and makes the module's check table searchable until clean-up.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include <kavix/moduleloader.h>
#include <kavix/module.h>
#include <kavix/bug.h>
#include <kavix/vmalloc.h>
#include <kavix/rcupdate.h>
#include <kavix/spinlock.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/alternative.h>
#include <asm/ptrace.h>

// ---- What the units under test need from the rest of the kernel ----

namespace {
struct calls {
	unsigned long exec_size = 0;
	void *freed = nullptr;
	struct alt_instr *alt_start = nullptr, *alt_end = nullptr;
	struct module *smp_mod = nullptr, *smp_del = nullptr;
	std::string smp_name;
	void *locks = nullptr, *locks_end = nullptr, *text = nullptr, *text_end = nullptr;
	struct paravirt_patch_site *pv_start = nullptr, *pv_end = nullptr;
	int alt_calls = 0, smp_calls = 0, pv_calls = 0, rcu_waits = 0;
} seen;
} // namespace

extern "C" void *vmalloc_exec(unsigned long size)
{
	seen.exec_size = size;
	return malloc(size);
}
extern "C" void vfree(void *addr)
{
	seen.freed = addr;
	free(addr);
}
extern "C" void apply_alternatives(struct alt_instr *start, struct alt_instr *end)
{
	seen.alt_calls++;
	seen.alt_start = start;
	seen.alt_end = end;
}
extern "C" void alternatives_smp_module_add(struct module *mod, const char *name, void *locks, void *locks_end,
					   void *text, void *text_end)
{
	seen.smp_calls++;
	seen.smp_mod = mod;
	seen.smp_name = name;
	seen.locks = locks;
	seen.locks_end = locks_end;
	seen.text = text;
	seen.text_end = text_end;
}
extern "C" void alternatives_smp_module_del(struct module *mod) { seen.smp_del = mod; }
extern "C" void apply_paravirt(struct paravirt_patch_site *start, struct paravirt_patch_site *end)
{
	seen.pv_calls++;
	seen.pv_start = start;
	seen.pv_end = end;
}
extern "C" void synchronize_rcu(void) { seen.rcu_waits++; }
extern "C" int is_valid_bugaddr(unsigned long) { return 1; }
extern "C" void show_regs(struct pt_regs *) {}
extern "C" void _spin_lock(spinlock_t *) {}
extern "C" void _spin_unlock(spinlock_t *) {}
// The kernel's own check table is empty here.
__asm__(".section .rodata\n.globl __start___bug_table\n.globl __stop___bug_table\n"
	"__start___bug_table:\n__stop___bug_table:\n.previous");

namespace {

Elf32_Addr addr_of(const void *p) { return (Elf32_Addr)(unsigned long)p; }

// A module image as the loader leaves it before relocation: section
// headers whose addresses are the sections' final places, a section-name
// table, and the sections themselves in host buffers.
class image {
public:
	image()
	{
		add("", 0, nullptr, 0); // section 0 is null
		strcpy(mod.name, "fix");
	}
	// Adds a section; its index.
	unsigned add(const char *name, Elf32_Word type, void *data, Elf32_Word size, Elf32_Word info = 0)
	{
		Elf32_Shdr s{};
		s.sh_name = (Elf32_Word)names.size();
		names.append(name).push_back('\0');
		s.sh_type = type;
		s.sh_addr = addr_of(data);
		s.sh_size = size;
		s.sh_info = info;
		shdrs.push_back(s);
		return (unsigned)shdrs.size() - 1;
	}
	// The header, with the section-name table placed after it.
	const Elf32_Ehdr *finish()
	{
		unsigned idx = add(".shstrtab", SHT_STRTAB, nullptr, 0);
		file.assign(sizeof(Elf32_Ehdr), 0);
		file.insert(file.end(), names.begin(), names.end());
		shdrs[idx].sh_offset = sizeof(Elf32_Ehdr);
		shdrs[idx].sh_size = (Elf32_Word)names.size();
		Elf32_Ehdr *h = (Elf32_Ehdr *)file.data();
		h->e_shnum = (Elf32_Half)shdrs.size();
		h->e_shstrndx = (Elf32_Half)idx;
		return h;
	}
	std::vector<Elf32_Shdr> shdrs;
	std::string names;
	std::vector<char> file;
	struct module mod{};
};

// Text to patch, two symbols, and one REL section against the text.
struct reloc_fixture {
	alignas(4) u8 text[32];
	Elf32_Sym syms[3]{};
	std::vector<Elf32_Rel> rels;
	image img;
	unsigned symtab, relsec;

	explicit reloc_fixture(std::vector<Elf32_Rel> r) : rels(std::move(r))
	{
		memset(text, 0, sizeof(text));
		syms[1].st_value = 0x1000;
		syms[2].st_value = 0x00c0ffee;
		unsigned textsec = img.add(".text", SHT_PROGBITS, text, sizeof(text));
		symtab = img.add(".symtab", SHT_SYMTAB, syms, sizeof(syms));
		relsec = img.add(".rel.text", SHT_REL, rels.data(), (Elf32_Word)(rels.size() * sizeof(Elf32_Rel)),
				 textsec);
	}
	void put(unsigned off, u32 v) { memcpy(text + off, &v, 4); }
	u32 get(unsigned off) const
	{
		u32 v;
		memcpy(&v, text + off, 4);
		return v;
	}
	int run() { return apply_relocate(img.shdrs.data(), "", symtab, relsec, &img.mod); }
};

Elf32_Rel rel(Elf32_Addr off, unsigned sym, unsigned type) { return Elf32_Rel{off, ELF32_R_INFO(sym, type)}; }

struct reloc_case {
	const char *what;
	unsigned offset, sym, type;
	u32 before;
	// The expected word, given the location's own address.
	u32 (*after)(u32 location);
};

const reloc_case reloc_cases[] = {
	{"absolute", 0, 1, R_386_32, 4, [](u32) -> u32 { return 0x1004; }},
	{"absolute, unaligned", 5, 2, R_386_32, 0, [](u32) -> u32 { return 0x00c0ffee; }},
	{"absolute, wraps", 8, 2, R_386_32, 0xffffffff, [](u32) -> u32 { return 0x00c0ffed; }},
	{"pc-relative call", 12, 1, R_386_PC32, (u32)-4, [](u32 loc) -> u32 { return 0x1000 - 4 - loc; }},
	{"pc-relative, unaligned", 17, 2, R_386_PC32, 0, [](u32 loc) -> u32 { return 0x00c0ffee - loc; }},
};

TEST(ModuleRelocate, EachKindPatchesItsWord)
{
	for (const reloc_case &c : reloc_cases) {
		SCOPED_TRACE(c.what);
		reloc_fixture f({rel(c.offset, c.sym, c.type)});
		f.put(c.offset, c.before);
		EXPECT_EQ(f.run(), 0);
		EXPECT_EQ(f.get(c.offset), c.after(addr_of(f.text + c.offset)));
		// The bytes around the word stay as they were.
		EXPECT_EQ(f.text[c.offset ? c.offset - 1 : 4], 0);
	}
}

TEST(ModuleRelocate, WholeSectionApplied)
{
	std::vector<Elf32_Rel> rels;
	for (unsigned i = 0; i < 8; i++)
		rels.push_back(rel(i * 4, 1 + i % 2, i % 3 ? R_386_32 : R_386_PC32));
	reloc_fixture f(rels);
	for (unsigned i = 0; i < 8; i++)
		f.put(i * 4, i);
	EXPECT_EQ(f.run(), 0);
	for (unsigned i = 0; i < 8; i++) {
		u32 value = f.syms[1 + i % 2].st_value + i;
		EXPECT_EQ(f.get(i * 4), i % 3 ? value : value - addr_of(f.text + i * 4)) << "entry " << i;
	}
}

TEST(ModuleRelocate, OtherKindsFailTheLoad)
{
	for (unsigned type : {(unsigned)R_386_NONE, (unsigned)R_386_GOT32, 4u, 10u, 255u}) {
		SCOPED_TRACE(type);
		printk_log().clear();
		reloc_fixture f({rel(0, 1, R_386_32), rel(4, 1, type)});
		EXPECT_EQ(f.run(), -ENOEXEC);
		EXPECT_EQ(printk_log(), "<3>module fix: Unknown relocation: " + std::to_string(type) + "\n");
	}
}

TEST(ModuleRelocate, RelaRefused)
{
	printk_log().clear();
	reloc_fixture f({});
	EXPECT_EQ(apply_relocate_add(f.img.shdrs.data(), "", f.symtab, f.relsec, &f.img.mod), -ENOEXEC);
	EXPECT_EQ(printk_log(), "<3>module fix: ADD RELOCATION unsupported\n");
}

TEST(ModuleMemory, ExecutableRegionsOfTheAskedSize)
{
	seen = calls{};
	EXPECT_EQ(module_alloc(0), nullptr);
	EXPECT_EQ(seen.exec_size, 0u);
	void *p = module_alloc(3000);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(seen.exec_size, 3000u);
	module_free(nullptr, p);
	EXPECT_EQ(seen.freed, p);
	EXPECT_EQ(module_frob_arch_sections(nullptr, nullptr, nullptr, nullptr), 0);
}

// The four patch sections and a check table, each a plain buffer.
struct patch_fixture {
	alignas(4) u8 text[16]{}, alts[24]{}, locks[8]{}, para[16]{};
	struct bug_entry bugs[2]{};
	image img;

	explicit patch_fixture(const std::vector<const char *> &present)
	{
		bugs[0].bug_addr = 0x12340;
		bugs[1].bug_addr = 0x12350;
		auto has = [&](const char *n) {
			for (const char *p : present)
				if (!strcmp(p, n))
					return true;
			return false;
		};
		// Names that merely begin like the wanted ones are not taken.
		img.add(".text.unlikely", SHT_PROGBITS, para, 4);
		if (has(".text"))
			img.add(".text", SHT_PROGBITS, text, sizeof(text));
		if (has(".altinstructions"))
			img.add(".altinstructions", SHT_PROGBITS, alts, sizeof(alts));
		if (has(".smp_locks"))
			img.add(".smp_locks", SHT_PROGBITS, locks, sizeof(locks));
		if (has(".parainstructions"))
			img.add(".parainstructions", SHT_PROGBITS, para, sizeof(para));
		if (has("__bug_table"))
			img.add("__bug_table", SHT_PROGBITS, bugs, sizeof(bugs));
	}
	int finalize()
	{
		const Elf32_Ehdr *hdr = img.finish(); // adds a section: the table may move
		return module_finalize(hdr, img.shdrs.data(), &img.mod);
	}
};

TEST(ModuleFinalize, EachSectionGoesToItsPatcher)
{
	seen = calls{};
	patch_fixture f({".text", ".altinstructions", ".smp_locks", ".parainstructions", "__bug_table"});
	EXPECT_EQ(f.finalize(), 0);
	EXPECT_EQ(seen.alt_calls, 1);
	EXPECT_EQ((void *)seen.alt_start, f.alts);
	EXPECT_EQ((void *)seen.alt_end, f.alts + sizeof(f.alts));
	EXPECT_EQ(seen.smp_calls, 1);
	EXPECT_EQ(seen.smp_mod, &f.img.mod);
	EXPECT_EQ(seen.smp_name, "fix");
	EXPECT_EQ(seen.locks, f.locks);
	EXPECT_EQ(seen.locks_end, f.locks + sizeof(f.locks));
	EXPECT_EQ(seen.text, f.text);
	EXPECT_EQ(seen.text_end, f.text + sizeof(f.text));
	EXPECT_EQ(seen.pv_calls, 1);
	EXPECT_EQ((void *)seen.pv_start, f.para);
	EXPECT_EQ((void *)seen.pv_end, f.para + sizeof(f.para));

	// The module's checks are found until it is cleaned up.
	EXPECT_EQ(f.img.mod.num_bugs, 2u);
	EXPECT_EQ(find_bug(0x12350), &f.bugs[1]);
	EXPECT_EQ(find_bug(0x12344), nullptr);
	module_arch_cleanup(&f.img.mod);
	EXPECT_EQ(seen.smp_del, &f.img.mod);
	EXPECT_EQ(seen.rcu_waits, 1);
	EXPECT_EQ(find_bug(0x12350), nullptr);
}

TEST(ModuleFinalize, MissingSectionsSkipTheirPatcher)
{
	struct {
		std::vector<const char *> present;
		int alt, smp, pv;
		bool bugs;
	} cases[] = {
		{{}, 0, 0, 0, false},
		{{".smp_locks"}, 0, 0, 0, false}, // lock sites need the text range
		{{".text", ".smp_locks"}, 0, 1, 0, false},
		{{".text", ".altinstructions"}, 1, 0, 0, false},
		{{".parainstructions", "__bug_table"}, 0, 0, 1, true},
	};
	for (const auto &c : cases) {
		seen = calls{};
		patch_fixture f(c.present);
		EXPECT_EQ(f.finalize(), 0);
		EXPECT_EQ(seen.alt_calls, c.alt);
		EXPECT_EQ(seen.smp_calls, c.smp);
		EXPECT_EQ(seen.pv_calls, c.pv);
		// Two modules on the list at once: each finds only its own checks.
		patch_fixture other({"__bug_table"});
		other.bugs[0].bug_addr = 0x999990;
		EXPECT_EQ(other.finalize(), 0);
		EXPECT_EQ(find_bug(0x999990), &other.bugs[0]);
		EXPECT_EQ(find_bug(0x12340), c.bugs ? &f.bugs[0] : nullptr);
		module_arch_cleanup(&other.img.mod);
		module_arch_cleanup(&f.img.mod);
		EXPECT_EQ(find_bug(0x12340), nullptr);
	}
}

} // namespace
