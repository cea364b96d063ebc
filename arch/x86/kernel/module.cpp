// The architecture's side of loading a module: executable memory for its
// code, the two i386 relocation types, and the text patches a module needs
// like the kernel's own once it sits at its final address.
#include <kavix/moduleloader.h>
#include <kavix/module.h>
#include <kavix/bug.h>
#include <kavix/vmalloc.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/alternative.h>

KAPI void *module_alloc(unsigned long size)
{
	if (size == 0)
		return nullptr;
	return vmalloc_exec(size);
}

// Freed code is filled with int3 first, as the kernel's own init text is: a
// call through a stale pointer into it traps at once instead of running
// whatever the pages hold next. Emulators that translate code also drop
// their translations of these bytes on the stores, so a page reused as a
// stack or a slab is not kept on their slow path for writes to code.
KAPI void module_free(struct module *mod, void *module_region)
{
	if (!module_region)
		return;
	unsigned long text = 0;
	if (mod && module_region == mod->module_init)
		text = mod->init_text_size;
	else if (mod && module_region == mod->module_core)
		text = mod->core_text_size;
	memset(module_region, 0xcc, text);
	vfree(module_region);
}

KAPI int module_frob_arch_sections(Elf32_Ehdr *, Elf32_Shdr *, char *, struct module *)
{
	return 0;
}

KAPI int apply_relocate(Elf32_Shdr *sechdrs, const char *, unsigned int symindex, unsigned int relsec,
			struct module *mod)
{
	const Elf32_Shdr *rs = &sechdrs[relsec];
	const Elf32_Rel *rel = (const Elf32_Rel *)rs->sh_addr;
	const Elf32_Sym *symtab = (const Elf32_Sym *)sechdrs[symindex].sh_addr;
	const Elf32_Addr target = sechdrs[rs->sh_info].sh_addr;

	for (unsigned i = 0; i < rs->sh_size / sizeof(*rel); i++) {
		// The words patched need not be aligned.
		u8 *location = (u8 *)(target + rel[i].r_offset);
		const Elf32_Sym *sym = symtab + ELF32_R_SYM(rel[i].r_info);
		u32 word;
		memcpy(&word, location, sizeof(word));
		switch (ELF32_R_TYPE(rel[i].r_info)) {
		case R_386_32:
			word += sym->st_value;
			break;
		case R_386_PC32:
			word += sym->st_value - (u32)(unsigned long)location;
			break;
		default:
			printk(KERN_ERR "module %s: Unknown relocation: %u\n", mod->name,
			       (unsigned)ELF32_R_TYPE(rel[i].r_info));
			return -ENOEXEC;
		}
		memcpy(location, &word, sizeof(word));
	}
	return 0;
}

// This architecture's modules carry REL sections only.
KAPI int apply_relocate_add(Elf32_Shdr *, const char *, unsigned int, unsigned int, struct module *mod)
{
	printk(KERN_ERR "module %s: ADD RELOCATION unsupported\n", mod->name);
	return -ENOEXEC;
}

KAPI int module_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *mod)
{
	const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;
	const Elf32_Shdr *text = nullptr, *alt = nullptr, *locks = nullptr, *para = nullptr;

	for (const Elf32_Shdr *s = sechdrs; s < sechdrs + hdr->e_shnum; s++) {
		const char *name = secstrings + s->sh_name;
		if (!strcmp(".text", name))
			text = s;
		else if (!strcmp(".altinstructions", name))
			alt = s;
		else if (!strcmp(".smp_locks", name))
			locks = s;
		else if (!strcmp(".parainstructions", name))
			para = s;
	}

	auto start = [](const Elf32_Shdr *s) { return (void *)s->sh_addr; };
	auto end = [](const Elf32_Shdr *s) { return (void *)(s->sh_addr + s->sh_size); };
	if (alt)
		apply_alternatives((struct alt_instr *)start(alt), (struct alt_instr *)end(alt));
	if (locks && text)
		alternatives_smp_module_add(mod, mod->name, start(locks), end(locks), start(text), end(text));
	if (para)
		apply_paravirt((struct paravirt_patch_site *)start(para), (struct paravirt_patch_site *)end(para));
	return module_bug_finalize(hdr, sechdrs, mod);
}

KAPI void module_arch_cleanup(struct module *mod)
{
	alternatives_smp_module_del(mod);
	module_bug_cleanup(mod);
}
