// The 32-bit ELF format as far as the kernel reads or writes it: headers,
// program and section headers, symbols, dynamic entries and the auxiliary
// vector's types. Plain definitions, so user programs may include this
// header as well.
#pragma once

#include <kavix/types.h>

typedef u32 Elf32_Addr;
typedef u16 Elf32_Half;
typedef u32 Elf32_Off;
typedef s32 Elf32_Sword;
typedef u32 Elf32_Word;

#define EI_NIDENT 16
// EI_CLASS and EI_VERSION are indexes into e_ident, not values.
#define EI_CLASS 4
#define EI_VERSION 6
// The octal escape is the byte 0x7f. A hexadecimal escape would swallow the following E as another
// digit.
#define ELFMAG "\177ELF"
// Leaves out the string's terminating zero: the file has no such byte after the magic, so compare
// exactly 4 bytes.
#define SELFMAG 4
#define ET_REL 1
#define ET_EXEC 2
#define ET_DYN 3
#define EM_386 3
#define EM_486 6
#define EM_X86_64 62
// Check the class before reading past e_version, as the layouts part there: e_phoff is at byte 28
// in the 32-bit header and at 32 in the 64-bit one.
#define ELFCLASS32 1
#define ELFCLASS64 2
#define EV_CURRENT 1

typedef struct {
	unsigned char e_ident[EI_NIDENT];
	Elf32_Half e_type;
	Elf32_Half e_machine;
	Elf32_Word e_version;
	Elf32_Addr e_entry;
	Elf32_Off e_phoff;
	Elf32_Off e_shoff;
	Elf32_Word e_flags;
	Elf32_Half e_ehsize;
	Elf32_Half e_phentsize;
	Elf32_Half e_phnum;
	Elf32_Half e_shentsize;
	Elf32_Half e_shnum;
	Elf32_Half e_shstrndx;
} Elf32_Ehdr;
// The structures are laid over file bytes, so padding would shift fields; the size checks stop the
// build instead. Here 16 + 2*2 + 5*4 + 6*2 = 52.
static_assert(sizeof(Elf32_Ehdr) == 52);

#define PT_NULL 0
#define PT_LOAD 1
#define PT_DYNAMIC 2
#define PT_INTERP 3
#define PT_NOTE 4
#define PT_PHDR 6
#define PT_GNU_STACK 0x6474e551
// Not the order of the mmap protection bits, where read is 1 and execute 4, so flags must be
// translated bit by bit. A readable, executable segment has 5.
#define PF_X 1
#define PF_W 2
#define PF_R 4

// Memory beyond p_filesz up to p_memsz is zero-filled: with 0x300 and 0x500, the last 0x200 bytes
// do not come from the file.
typedef struct {
	Elf32_Word p_type;
	Elf32_Off p_offset;
	Elf32_Addr p_vaddr;
	Elf32_Addr p_paddr;
	Elf32_Word p_filesz;
	Elf32_Word p_memsz;
	Elf32_Word p_flags;
	Elf32_Word p_align;
} Elf32_Phdr;
static_assert(sizeof(Elf32_Phdr) == 32);

#define SHT_PROGBITS 1
#define SHT_SYMTAB 2
#define SHT_STRTAB 3
#define SHT_RELA 4
#define SHT_NOTE 7
// Such a section has a size but takes no room in the file, so sh_size must not be used to read it.
#define SHT_NOBITS 8
#define SHT_REL 9
#define SHT_DYNSYM 11
#define SHF_WRITE 0x1
#define SHF_ALLOC 0x2
#define SHF_EXECINSTR 0x4
#define SHN_UNDEF 0
// Section numbers from here up are reserved meanings, such as absolute or common symbols, and must
// not index the section table.
#define SHN_LORESERVE 0xff00
#define SHN_ABS 0xfff1
#define SHN_COMMON 0xfff2

typedef struct {
	Elf32_Word sh_name;
	Elf32_Word sh_type;
	Elf32_Word sh_flags;
	Elf32_Addr sh_addr;
	Elf32_Off sh_offset;
	Elf32_Word sh_size;
	Elf32_Word sh_link;
	Elf32_Word sh_info;
	Elf32_Word sh_addralign;
	Elf32_Word sh_entsize;
} Elf32_Shdr;
static_assert(sizeof(Elf32_Shdr) == 40);

// Relocation entries: the symbol index sits above the 8-bit type.
typedef struct {
	Elf32_Addr r_offset;
	Elf32_Word r_info;
} Elf32_Rel;
static_assert(sizeof(Elf32_Rel) == 8);

// The addend is explicit here; with Elf32_Rel it is whatever already stands at the place being
// relocated.
typedef struct {
	Elf32_Addr r_offset;
	Elf32_Word r_info;
	Elf32_Sword r_addend;
} Elf32_Rela;
static_assert(sizeof(Elf32_Rela) == 12);

// For info 0x502 the symbol index is 5 and the type 2, R_386_PC32; ELF32_R_INFO(5, 2) builds it
// again.
#define ELF32_R_SYM(info) ((info) >> 8)
#define ELF32_R_TYPE(info) ((unsigned char)(info))
#define ELF32_R_INFO(sym, type) (((sym) << 8) + (unsigned char)(type))

#define R_386_NONE 0
#define R_386_32 1
#define R_386_PC32 2
#define R_386_GOT32 3

#define STT_OBJECT 1
#define STT_FUNC 2
#define STT_SECTION 3
#define STT_FILE 4
// st_info packs the binding above a 4-bit type: 0x12 is a global function.
#define ELF32_ST_TYPE(info) ((info) & 0xf)
#define STB_LOCAL 0
#define STB_GLOBAL 1
#define STB_WEAK 2
#define ELF32_ST_BIND(info) ((info) >> 4)

typedef struct {
	Elf32_Word st_name;
	Elf32_Addr st_value;
	Elf32_Word st_size;
	unsigned char st_info;
	unsigned char st_other;
	Elf32_Half st_shndx;
} Elf32_Sym;
static_assert(sizeof(Elf32_Sym) == 16);

#define DT_NULL 0
#define DT_PLTGOT 3
#define DT_HASH 4
#define DT_STRTAB 5
#define DT_SYMTAB 6
#define DT_RELA 7
#define DT_INIT 12
#define DT_FINI 13
#define DT_REL 17
#define DT_DEBUG 21
#define DT_JMPREL 23
#define DT_ENCODING 32
#define OLD_DT_LOOS 0x60000000
#define DT_LOOS 0x6000000d
#define DT_HIOS 0x6ffff000
#define DT_VALRNGLO 0x6ffffd00
#define DT_VALRNGHI 0x6ffffdff
#define DT_ADDRRNGLO 0x6ffffe00
#define DT_ADDRRNGHI 0x6ffffeff
#define DT_VERSYM 0x6ffffff0
#define DT_RELACOUNT 0x6ffffff9
#define DT_RELCOUNT 0x6ffffffa
#define DT_FLAGS_1 0x6ffffffb
#define DT_VERDEF 0x6ffffffc
#define DT_VERDEFNUM 0x6ffffffd
#define DT_VERNEED 0x6ffffffe
#define DT_VERNEEDNUM 0x6fffffff

// The tag decides which union member applies. The array carries no count and ends at DT_NULL.
typedef struct {
	Elf32_Sword d_tag;
	union {
		Elf32_Word d_val;
		Elf32_Addr d_ptr;
	} d_un;
} Elf32_Dyn;
static_assert(sizeof(Elf32_Dyn) == 8);

// A note's header: name and descriptor follow, each padded to 4 bytes.
typedef struct {
	// Sizes exclude the padding: the name "CORE" counts 5 with its zero but takes 8 bytes, so its
	// descriptor starts at 12 + 8 = 20.
	Elf32_Word n_namesz;
	Elf32_Word n_descsz;
	Elf32_Word n_type;
} Elf32_Nhdr;
static_assert(sizeof(Elf32_Nhdr) == 12);

// The 64-bit forms, as far as a crash dump written by a 64-bit loader needs
// them: file header, program header and note header.
typedef u64 Elf64_Addr;
typedef u16 Elf64_Half;
typedef u64 Elf64_Off;
typedef u32 Elf64_Word;
typedef u64 Elf64_Xword;

typedef struct {
	unsigned char e_ident[EI_NIDENT];
	Elf64_Half e_type;
	Elf64_Half e_machine;
	Elf64_Word e_version;
	Elf64_Addr e_entry;
	Elf64_Off e_phoff;
	Elf64_Off e_shoff;
	Elf64_Word e_flags;
	Elf64_Half e_ehsize;
	Elf64_Half e_phentsize;
	Elf64_Half e_phnum;
	Elf64_Half e_shentsize;
	Elf64_Half e_shnum;
	Elf64_Half e_shstrndx;
} Elf64_Ehdr;
static_assert(sizeof(Elf64_Ehdr) == 64);

// p_flags comes second here, unlike in the 32-bit form, so the 8-byte fields start at offset 8
// without padding.
typedef struct {
	Elf64_Word p_type;
	Elf64_Word p_flags;
	Elf64_Off p_offset;
	Elf64_Addr p_vaddr;
	Elf64_Addr p_paddr;
	Elf64_Xword p_filesz;
	Elf64_Xword p_memsz;
	Elf64_Xword p_align;
} Elf64_Phdr;
static_assert(sizeof(Elf64_Phdr) == 56);

typedef struct {
	Elf64_Word n_namesz;
	Elf64_Word n_descsz;
	Elf64_Word n_type;
} Elf64_Nhdr;
static_assert(sizeof(Elf64_Nhdr) == 12);

// Auxiliary vector entries handed to a new program.
#define AT_NULL 0
#define AT_EXECFD 2
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_UID 11
#define AT_EUID 12
#define AT_GID 13
#define AT_EGID 14
#define AT_PLATFORM 15
#define AT_HWCAP 16
#define AT_CLKTCK 17
#define AT_SECURE 23
// The value is the address of 16 random bytes, not the bytes themselves.
#define AT_RANDOM 25
#define AT_SYSINFO 32
#define AT_SYSINFO_EHDR 33
