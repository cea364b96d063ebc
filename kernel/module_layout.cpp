// The module image before anything is allocated for it: the checks that
// every header, offset, size and index in it stays inside the image, the
// lookups by section name and .modinfo tag, and the placement of the
// loaded sections in the core and init regions. Nothing here sleeps or
// allocates.
#include "module_internal.h"
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>

namespace {

// [off, off + size) inside len, without the sum.
bool fits(unsigned long off, unsigned long size, unsigned long len) { return off <= len && size <= len - off; }

bool truncated(unsigned long len)
{
	printk(KERN_ERR "Module len %lu truncated\n", len);
	return false;
}

// A string table whose last byte is a zero: any offset below its size then
// names a terminated string.
bool terminated_table(const Elf32_Ehdr *hdr, const Elf32_Shdr *s)
{
	return s->sh_type != SHT_NOBITS && s->sh_size > 0 && ((const char *)hdr)[s->sh_offset + s->sh_size - 1] == 0;
}

bool is_rel(const Elf32_Shdr *s) { return s->sh_type == SHT_REL || s->sh_type == SHT_RELA; }

// A relocation section's entries name symbols of the table and words of
// its target section, all in range.
bool check_relocations(const struct load_info *info, unsigned int i)
{
	const Elf32_Shdr *rs = &info->sechdrs[i];
	unsigned int shnum = info->hdr->e_shnum;
	// A target that is no section would leave the words it was meant to
	// fix unrelocated, and the module's code would run with them.
	if (rs->sh_info == 0 || rs->sh_info >= shnum)
		return false;
	if (rs->sh_link != info->symindex)
		return false;
	const unsigned long entsize = rs->sh_type == SHT_REL ? sizeof(Elf32_Rel) : sizeof(Elf32_Rela);
	if (rs->sh_size % entsize)
		return false;
	const Elf32_Shdr *target = &info->sechdrs[rs->sh_info];
	const unsigned long nsyms = info->sechdrs[info->symindex].sh_size / sizeof(Elf32_Sym);
	const char *base = (const char *)info->hdr + rs->sh_offset;
	for (unsigned long off = 0; off < rs->sh_size; off += entsize) {
		// r_offset and r_info lead both kinds of entry.
		Elf32_Rel rel;
		memcpy(&rel, base + off, sizeof(rel));
		if (ELF32_R_SYM(rel.r_info) >= nsyms || !fits(rel.r_offset, sizeof(u32), target->sh_size))
			return false;
	}
	return true;
}

// The offset of a section of `size` bytes aligned to `align` at the end
// of a region of *size_io bytes; false when the region would outgrow the
// loader's limit.
bool place(unsigned long *size_io, unsigned long align, unsigned long size, unsigned long *offset)
{
	if (align == 0)
		align = 1;
	if (align & (align - 1) || align > MODULE_MAX_IMAGE)
		return false;
	unsigned long off = (*size_io + align - 1) & ~(align - 1);
	if (off > MODULE_MAX_IMAGE || size > MODULE_MAX_IMAGE - off)
		return false;
	*offset = off;
	*size_io = off + size;
	return true;
}

} // namespace

int module_check_image(struct load_info *info, Elf32_Ehdr *hdr, unsigned long len)
{
	*info = {};
	info->hdr = hdr;
	info->len = len;
	if (len < sizeof(*hdr) || memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0 || hdr->e_type != ET_REL ||
	    (hdr->e_machine != EM_386 && hdr->e_machine != EM_486) || hdr->e_shentsize != sizeof(Elf32_Shdr))
		return -ENOEXEC;
	const unsigned int shnum = hdr->e_shnum;
	if (hdr->e_shoff > len || shnum > (len - hdr->e_shoff) / sizeof(Elf32_Shdr))
		return truncated(len), -ENOEXEC;
	info->sechdrs = (Elf32_Shdr *)((char *)hdr + hdr->e_shoff);
	Elf32_Shdr *sechdrs = info->sechdrs;
	for (unsigned int i = 1; i < shnum; i++)
		if (sechdrs[i].sh_type != SHT_NOBITS && !fits(sechdrs[i].sh_offset, sechdrs[i].sh_size, len))
			return truncated(len), -ENOEXEC;
	// Every name is looked at: the names' table must end every one of them.
	if (hdr->e_shstrndx == 0 || hdr->e_shstrndx >= shnum || !terminated_table(hdr, &sechdrs[hdr->e_shstrndx]))
		return -ENOEXEC;
	info->secstrings = (char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;
	for (unsigned int i = 1; i < shnum; i++) {
		if (sechdrs[i].sh_name >= sechdrs[hdr->e_shstrndx].sh_size)
			return -ENOEXEC;
		// Its values are read as strings.
		if (strcmp(info->secstrings + sechdrs[i].sh_name, ".modinfo") == 0 && sechdrs[i].sh_size &&
		    !terminated_table(hdr, &sechdrs[i]))
			return -ENOEXEC;
		if (sechdrs[i].sh_type == SHT_SYMTAB)
			info->symindex = i;
	}
	if (info->symindex) {
		const Elf32_Shdr *symsec = &sechdrs[info->symindex];
		info->strindex = symsec->sh_link;
		if (info->strindex == 0 || info->strindex >= shnum || info->strindex == info->symindex ||
		    !terminated_table(hdr, &sechdrs[info->strindex]) || symsec->sh_size % sizeof(Elf32_Sym))
			return -ENOEXEC;
		const Elf32_Sym *sym = (const Elf32_Sym *)((char *)hdr + symsec->sh_offset);
		const unsigned long nsyms = symsec->sh_size / sizeof(Elf32_Sym);
		for (unsigned long n = 1; n < nsyms; n++) {
			Elf32_Sym s;
			memcpy(&s, &sym[n], sizeof(s));
			if (s.st_name >= sechdrs[info->strindex].sh_size)
				return -ENOEXEC;
			// Of the reserved indices only the absolute and the common
			// ones mean anything to the loader; any other would be
			// looked up as a section.
			if (s.st_shndx >= shnum && s.st_shndx != SHN_ABS && s.st_shndx != SHN_COMMON)
				return -ENOEXEC;
		}
	}
	for (unsigned int i = 1; i < shnum; i++)
		if (is_rel(&sechdrs[i]) && (!info->symindex || !check_relocations(info, i)))
			return -ENOEXEC;
	return 0;
}

unsigned int module_find_sec(const struct load_info *info, const char *name)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++)
		if ((info->sechdrs[i].sh_flags & SHF_ALLOC) && strcmp(info->secstrings + info->sechdrs[i].sh_name, name) == 0)
			return i;
	return 0;
}

const char *module_get_modinfo(const struct load_info *info, unsigned int infoindex, const char *tag)
{
	if (!infoindex)
		return nullptr;
	const Elf32_Shdr *s = &info->sechdrs[infoindex];
	const char *p = (const char *)s->sh_addr, *end = p + s->sh_size;
	const size_t taglen = strlen(tag);
	// The section ends with a zero (module_check_image), so a value found
	// is terminated inside it.
	while (p < end) {
		size_t n = strnlen(p, end - p);
		if (n > taglen && strncmp(p, tag, taglen) == 0 && p[taglen] == '=')
			return p + taglen + 1;
		p += n;
		while (p < end && *p == 0)
			p++;
	}
	return nullptr;
}

int module_layout_sections(struct module *mod, const struct load_info *info)
{
	static constexpr unsigned long masks[][2] = {
		{SHF_EXECINSTR | SHF_ALLOC, 0},
		{SHF_ALLOC, SHF_WRITE},
		{SHF_WRITE | SHF_ALLOC, 0},
		{SHF_ALLOC, 0},
	};
	const unsigned int shnum = info->hdr->e_shnum;
	Elf32_Shdr *sechdrs = info->sechdrs;
	for (unsigned int i = 0; i < shnum; i++)
		sechdrs[i].sh_entsize = ~0UL;
	mod->core_size = mod->init_size = 0;
	for (int init = 0; init < 2; init++) {
		unsigned long *size = init ? &mod->init_size : &mod->core_size;
		for (unsigned int m = 0; m < ARRAY_SIZE(masks); m++) {
			for (unsigned int i = 0; i < shnum; i++) {
				Elf32_Shdr *s = &sechdrs[i];
				const char *name = info->secstrings + s->sh_name;
				if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
				    s->sh_entsize != ~0UL || (strncmp(name, ".init", 5) == 0) != (init == 1))
					continue;
				unsigned long off;
				if (!place(size, s->sh_addralign, s->sh_size, &off))
					return -ENOEXEC;
				s->sh_entsize = off | (init ? INIT_OFFSET_MASK : 0);
			}
			if (m == 0)
				(init ? mod->init_text_size : mod->core_text_size) = *size;
		}
	}
	return 0;
}

char module_elf_type(const Elf32_Sym *sym, const Elf32_Shdr *sechdrs, unsigned int shnum, const char *secstrings)
{
	if (ELF32_ST_BIND(sym->st_info) == STB_WEAK)
		return ELF32_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
	if (sym->st_shndx == SHN_UNDEF)
		return 'U';
	if (sym->st_shndx == SHN_ABS)
		return 'a';
	if (sym->st_shndx >= SHN_LORESERVE || sym->st_shndx >= shnum)
		return '?';
	const Elf32_Shdr *s = &sechdrs[sym->st_shndx];
	if (s->sh_flags & SHF_EXECINSTR)
		return 't';
	if ((s->sh_flags & SHF_ALLOC) && s->sh_type != SHT_NOBITS)
		return (s->sh_flags & SHF_WRITE) ? 'd' : 'r';
	if (s->sh_type == SHT_NOBITS)
		return 'b';
	if (strncmp(secstrings + s->sh_name, ".debug", 6) == 0)
		return 'n';
	return '?';
}

bool module_holds(const struct module *mod, const void *ptr, unsigned long size)
{
	const unsigned long p = (unsigned long)ptr;
	const unsigned long core = (unsigned long)mod->module_core, init = (unsigned long)mod->module_init;
	return (p >= core && p - core <= mod->core_size && size <= mod->core_size - (p - core)) ||
	       (init && p >= init && p - init <= mod->init_size && size <= mod->init_size - (p - init));
}

bool module_holds_string(const struct module *mod, const char *s)
{
	const unsigned long p = (unsigned long)s;
	const unsigned long core = (unsigned long)mod->module_core, init = (unsigned long)mod->module_init;
	unsigned long room = 0;
	if (p >= core && p - core < mod->core_size)
		room = mod->core_size - (p - core);
	else if (init && p >= init && p - init < mod->init_size)
		room = mod->init_size - (p - init);
	return room && memchr(s, 0, room) != nullptr;
}
