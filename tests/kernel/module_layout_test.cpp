// The module image before anything is allocated for it: the checks of an
// image against its length, including the sums that wrap; the placement of
// the loaded sections in the core and init regions; the .modinfo lookup and
// the kallsyms type letters.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include "../../kernel/module_internal.h"
#include <kavix/errno.h>
#include <kavix/string.h>

namespace {

// A small relocatable image: .text with one relocation against a symbol of
// .symtab, whose names are in .strtab; section names in .shstrtab.
struct image_builder {
	// The whole file as the loader would receive it. hdr(), sec() and at() point into this buffer,
	// so a pointer from them must not be kept across a resize.
	std::vector<unsigned char> bytes;
	// Numbering starts at 1 because ELF reserves section 0. NSEC is 6, which makes it both the
	// section count and the first index out of range.
	enum { TEXT = 1, REL, SYMTAB, STRTAB, SHSTRTAB, NSEC };

	image_builder()
	{
		const char shstr[] = "\0.text\0.rel.text\0.symtab\0.strtab\0.shstrtab";
		const char str[] = "\0sym";
		Elf32_Ehdr h{};
		memcpy(h.e_ident, ELFMAG, SELFMAG);
		h.e_type = ET_REL;
		h.e_machine = EM_386;
		h.e_shentsize = sizeof(Elf32_Shdr);
		h.e_shnum = NSEC;
		h.e_shstrndx = SHSTRTAB;
		// Holds room for the header, which is copied in last because e_shoff is known only once
		// the sections are in place.
		bytes.resize(sizeof(h));
		// Appends without padding and returns the offset where the data began. With the 52-byte
		// header, .text lands at 52, the relocation at 68, the symbols at 76, the two string
		// tables at 108 and 113, and the section table at 156.
		auto put = [&](const void *p, size_t n) {
			size_t off = bytes.size();
			bytes.insert(bytes.end(), (const unsigned char *)p, (const unsigned char *)p + n);
			return (Elf32_Word)off;
		};
		unsigned char text[16] = {};
		// Patches the four bytes at offset 4 of .text, using symbol 1.
		Elf32_Rel rel{4, ELF32_R_INFO(1u, R_386_32)};
		Elf32_Sym syms[2] = {};
		syms[1].st_name = 1;
		syms[1].st_shndx = TEXT;
		Elf32_Shdr s[NSEC] = {};
		// The first field of each header is a byte offset into shstr: 1 is .text, 7 is .rel.text,
		// 17 is .symtab, 25 is .strtab and 33 is .shstrtab. Renaming a section moves the offsets
		// after it.
		s[TEXT] = {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0, put(text, sizeof(text)), sizeof(text), 0, 0, 4, 0};
		// For a relocation section, sh_link is the symbol table it uses and sh_info the section it
		// patches; several cases below break one or the other.
		s[REL] = {7, SHT_REL, 0, 0, put(&rel, sizeof(rel)), sizeof(rel), SYMTAB, TEXT, 4, sizeof(rel)};
		s[SYMTAB] = {17, SHT_SYMTAB, 0, 0, put(syms, sizeof(syms)), sizeof(syms), STRTAB, 1, 4, sizeof(Elf32_Sym)};
		s[STRTAB] = {25, SHT_STRTAB, 0, 0, put(str, sizeof(str)), sizeof(str), 0, 0, 1, 0};
		s[SHSTRTAB] = {33, SHT_STRTAB, 0, 0, put(shstr, sizeof(shstr)), sizeof(shstr), 0, 0, 1, 0};
		h.e_shoff = put(s, sizeof(s));
		memcpy(bytes.data(), &h, sizeof(h));
	}
	Elf32_Ehdr *hdr() { return (Elf32_Ehdr *)bytes.data(); }
	Elf32_Shdr *sec(int i) { return (Elf32_Shdr *)(bytes.data() + hdr()->e_shoff) + i; }
	unsigned char *at(Elf32_Off off) { return bytes.data() + off; }
	int check()
	{
		struct load_info info;
		// The length is read afresh on each call, so a case that shortens the buffer is checked
		// against its new size.
		return module_check_image(&info, hdr(), bytes.size());
	}
};

TEST(ModuleImage, ChecksEveryOffsetAndIndexWithoutWrapping)
{
	image_builder good;
	// The untouched image must pass first; otherwise the refusals below would prove nothing about
	// the field each case breaks.
	ASSERT_EQ(good.check(), 0);
	struct load_info info;
	ASSERT_EQ(module_check_image(&info, good.hdr(), good.bytes.size()), 0);
	EXPECT_EQ(info.symindex, (unsigned)image_builder::SYMTAB);
	EXPECT_EQ(info.strindex, (unsigned)image_builder::STRTAB);

	using B = image_builder;
	// The wrapping cases use values whose 32-bit sum looks harmless. A table offset of 0xFFFFFFF0
	// plus 6 * 40 bytes gives 0xE0, and 0xFFFFFF00 + 0x200 gives 0x100, both inside the 396-byte
	// image. A relocation at 0xFFFFFFFE plus 4 gives 2, inside .text. Comparing the plain sum with
	// the limit would accept all three.
	const struct {
		const char *what;
		std::function<void(B &)> corrupt;
	} cases[] = {
		{"short header", [](B &b) { b.bytes.resize(sizeof(Elf32_Ehdr) - 1); }},
		{"section table offset wraps", [](B &b) { b.hdr()->e_shoff = 0xFFFFFFF0; }},
		{"section count times 40 passes the end", [](B &b) { b.hdr()->e_shnum = 0xFFFF; }},
		{"section offset plus size wraps",
		 [](B &b) { b.sec(B::TEXT)->sh_offset = 0xFFFFFF00, b.sec(B::TEXT)->sh_size = 0x200; }},
		{"section ends one past the image", [](B &b) { b.sec(B::TEXT)->sh_size = b.bytes.size(); }},
		{"names' table index", [](B &b) { b.hdr()->e_shstrndx = B::NSEC; }},
		{"section name offset", [](B &b) { b.sec(B::TEXT)->sh_name = 0xFFFFFFFF; }},
		{"names' table unterminated", [](B &b) { *b.at(b.sec(B::SHSTRTAB)->sh_offset + b.sec(B::SHSTRTAB)->sh_size - 1) = 'x'; }},
		{"symbol names' table index", [](B &b) { b.sec(B::SYMTAB)->sh_link = 0xFFFF; }},
		{"symbol name offset", [](B &b) { ((Elf32_Sym *)b.at(b.sec(B::SYMTAB)->sh_offset))[1].st_name = 0x7FFFFFFF; }},
		{"symbol section index", [](B &b) { ((Elf32_Sym *)b.at(b.sec(B::SYMTAB)->sh_offset))[1].st_shndx = B::NSEC; }},
		{"symbol section index reserved, first of the range",
		 [](B &b) { ((Elf32_Sym *)b.at(b.sec(B::SYMTAB)->sh_offset))[1].st_shndx = SHN_LORESERVE; }},
		{"symbol section index reserved, the extended one",
		 [](B &b) { ((Elf32_Sym *)b.at(b.sec(B::SYMTAB)->sh_offset))[1].st_shndx = 0xFFFF; }},
		{"relocation symbol index", [](B &b) { ((Elf32_Rel *)b.at(b.sec(B::REL)->sh_offset))->r_info = ELF32_R_INFO(2u, 1); }},
		{"relocation offset wraps", [](B &b) { ((Elf32_Rel *)b.at(b.sec(B::REL)->sh_offset))->r_offset = 0xFFFFFFFE; }},
		{"relocation's last word passes its section",
		 [](B &b) { ((Elf32_Rel *)b.at(b.sec(B::REL)->sh_offset))->r_offset = 13; }},
		{"relocation section names another table", [](B &b) { b.sec(B::REL)->sh_link = B::STRTAB; }},
		{"relocation section's target past the table", [](B &b) { b.sec(B::REL)->sh_info = B::NSEC; }},
		{"relocations without a symbol table", [](B &b) { b.sec(B::SYMTAB)->sh_type = SHT_PROGBITS; }},
	};
	for (const auto &c : cases) {
		// Built anew for each case, so that one corruption cannot hide behind another.
		image_builder b;
		c.corrupt(b);
		EXPECT_EQ(b.check(), -ENOEXEC) << c.what;
	}
	// An absolute symbol is no section's.
	image_builder abs;
	((Elf32_Sym *)abs.at(abs.sec(B::SYMTAB)->sh_offset))[1].st_shndx = SHN_ABS;
	// SHN_ABS lies in the reserved range the table above refuses, and far above e_shnum, so it has
	// to be recognised by value before any range test.
	EXPECT_EQ(abs.check(), 0);
	// A relocation's last word may end the section exactly.
	image_builder edge;
	((Elf32_Rel *)edge.at(edge.sec(B::REL)->sh_offset))->r_offset = 12;
	// The word covers bytes 12 to 15 of the 16. Offset 13, refused above, would need byte 16.
	EXPECT_EQ(edge.check(), 0);
}

// Code, read-only data, writable data, then the rest, each region on its
// own; the init region's offsets carry bit 31.
TEST(ModuleImage, LayoutPlacesCoreAndInitSectionsByKind)
{
	// Starts with a NUL so that name offset 0, which the zeroed section 0 uses, is the empty
	// string.
	std::string names(1, '\0');
	Elf32_Shdr s[10] = {};
	auto set = [&](int i, const char *n, Elf32_Word type, Elf32_Word flags, Elf32_Word size, Elf32_Word align) {
		s[i] = {(Elf32_Word)names.size(), type, flags, 0, 0, size, 0, 0, align, 0};
		names += n;
		names += '\0';
	};
	set(1, ".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x10, 16);
	set(2, ".init.text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 8, 4);
	set(3, ".rodata", SHT_PROGBITS, SHF_ALLOC, 5, 1);
	set(4, ".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 4, 4);
	set(5, ".init.data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 12, 8);
	set(6, ".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 16, 32);
	set(7, ".symtab", SHT_SYMTAB, SHF_ALLOC, 32, 4);
	set(8, ".comment", SHT_PROGBITS, 0, 10, 1);
	set(9, ".other", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR | SHF_WRITE, 3, 0);
	Elf32_Ehdr h{};
	h.e_shnum = 10;
	struct load_info info{};
	info.hdr = &h;
	info.sechdrs = s;
	info.secstrings = names.data();
	struct module mod{};
	ASSERT_EQ(module_layout_sections(&mod, &info), 0);
	const unsigned long init = INIT_OFFSET_MASK;
	// The layout reports each section's place in sh_entsize. In the core region .text fills 0 to
	// 0x10 and .other the next 3 bytes, which gives the text size of 0x13.
	EXPECT_EQ(s[1].sh_entsize, 0x00UL);
	EXPECT_EQ(s[9].sh_entsize, 0x10UL); // code first, alignment 0 counts as 1
	EXPECT_EQ(mod.core_text_size, 0x13UL);
	EXPECT_EQ(s[3].sh_entsize, 0x13UL);
	// An allocated symbol table is neither code nor writable, so it goes with the read-only data:
	// .rodata ends at 0x13 + 5 = 0x18, already a multiple of 4.
	EXPECT_EQ(s[7].sh_entsize, 0x18UL);
	EXPECT_EQ(s[4].sh_entsize, 0x38UL);
	// .data ends at 0x3C, and the alignment of 32 moves .bss up to 0x40; its 16 bytes bring the
	// core size to 0x50.
	EXPECT_EQ(s[6].sh_entsize, 0x40UL);
	EXPECT_EQ(mod.core_size, 0x50UL);
	EXPECT_EQ(s[2].sh_entsize, init | 0);
	EXPECT_EQ(mod.init_text_size, 8UL);
	EXPECT_EQ(s[5].sh_entsize, init | 8);
	// .init.data starts at 8, already aligned, and its 12 bytes end at 0x14. Bit 31 is part of the
	// section offsets but not of the size.
	EXPECT_EQ(mod.init_size, 0x14UL);
	EXPECT_EQ(s[8].sh_entsize, ~0UL); // not loaded
	EXPECT_EQ(s[0].sh_entsize, ~0UL);

	// Regions that would pass the loader's limit, or an alignment that is
	// no power of two, are refused rather than wrapped.
	set(6, ".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0x7FFFFFFF, 32);
	// Placed at 0x40, this size would end at 0x8000003F and run into bit 31, which marks init
	// offsets.
	EXPECT_EQ(module_layout_sections(&mod, &info), -ENOEXEC);
	set(6, ".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 16, 24);
	EXPECT_EQ(module_layout_sections(&mod, &info), -ENOEXEC);
	set(6, ".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 16, 0x80000000);
	// This one is a power of two, but rounding 0x3C up to it would put .bss at 0x80000000, on the
	// init mark itself.
	EXPECT_EQ(module_layout_sections(&mod, &info), -ENOEXEC);
}

TEST(ModuleImage, ModinfoMatchesTheWholeTagAndSkipsGaps)
{
	// vermagicx comes before vermagic so that a lookup comparing just the tag's length would
	// return the wrong entry. The runs of NULs are the gaps to be skipped, and sizeof counts the
	// NUL that ends the last entry.
	static const char modinfo[] = "license=GPL\0\0\0vermagicx=no\0vermagic=2.6 SMP \0\0version=1.2";
	Elf32_Shdr s[2] = {};
	s[1].sh_addr = (Elf32_Addr)(uintptr_t)modinfo;
	s[1].sh_size = sizeof(modinfo);
	Elf32_Ehdr h{};
	h.e_shnum = 2;
	struct load_info info{};
	info.hdr = &h;
	info.sechdrs = s;
	ASSERT_NE(module_get_modinfo(&info, 1, "vermagic"), nullptr);
	EXPECT_STREQ(module_get_modinfo(&info, 1, "vermagic"), "2.6 SMP ");
	EXPECT_STREQ(module_get_modinfo(&info, 1, "version"), "1.2");
	EXPECT_STREQ(module_get_modinfo(&info, 1, "license"), "GPL");
	// A prefix of an existing tag must not match: the name has to end where the '=' stands.
	EXPECT_EQ(module_get_modinfo(&info, 1, "vermag"), nullptr);
	EXPECT_EQ(module_get_modinfo(&info, 1, "alias"), nullptr);
	// Section 0 is empty here, so a lookup in it has to find nothing.
	EXPECT_EQ(module_get_modinfo(&info, 0, "vermagic"), nullptr);
}

TEST(ModuleImage, TypeLettersFollowBindingThenSection)
{
	const char names[] = "\0.text\0.rodata\0.data\0.bss\0.debug_info\0.comment";
	Elf32_Shdr s[7] = {};
	s[1] = {1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0, 0, 0, 0, 0, 0, 0};
	s[2] = {7, SHT_PROGBITS, SHF_ALLOC, 0, 0, 0, 0, 0, 0, 0};
	s[3] = {15, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0, 0, 0, 0, 0, 0, 0};
	s[4] = {21, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0, 0, 0, 0, 0, 0, 0};
	s[5] = {26, SHT_PROGBITS, 0, 0, 0, 0, 0, 0, 0, 0};
	s[6] = {38, SHT_PROGBITS, 0, 0, 0, 0, 0, 0, 0, 0};
	// Order decides the letter. A weak symbol gets 'v' or 'w' even when its section index is 0,
	// where a global one gets 'U'. Special indexes come next, and 0xff05 has no header to look at,
	// hence '?'. After that the section's flags and type decide. Sections 5 and 6 differ in name
	// alone, so the 'n' must come from the .debug prefix.
	const struct {
		unsigned char info;
		Elf32_Half shndx;
		char letter;
	} cases[] = {
		{STB_WEAK << 4 | STT_OBJECT, 3, 'v'}, {STB_WEAK << 4 | STT_FUNC, 0, 'w'},
		{STB_GLOBAL << 4 | STT_FUNC, SHN_UNDEF, 'U'}, {STB_GLOBAL << 4, SHN_ABS, 'a'},
		{STB_GLOBAL << 4, 0xff05, '?'}, {STB_LOCAL << 4 | STT_FUNC, 1, 't'},
		{STB_GLOBAL << 4 | STT_OBJECT, 2, 'r'}, {STB_GLOBAL << 4 | STT_OBJECT, 3, 'd'},
		{STB_LOCAL << 4 | STT_OBJECT, 4, 'b'}, {STB_LOCAL << 4, 5, 'n'}, {STB_LOCAL << 4, 6, '?'},
	};
	for (const auto &c : cases) {
		Elf32_Sym sym{};
		sym.st_info = c.info;
		sym.st_shndx = c.shndx;
		EXPECT_EQ(module_elf_type(&sym, s, 7, names), c.letter) << (int)c.info << " " << c.shndx;
	}
}

} // namespace
