// What the module loader asks of the architecture: executable memory for
// module code, the relocations of a loaded image, and the code patches
// (alternatives, LOCK prefixes, paravirt sites) and check tables set up
// once the image sits at its final address.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/elf.h>

struct module;

// Executable memory of size bytes; none for 0 or when memory is short.
KAPI void *module_alloc(unsigned long size);
KAPI void module_free(struct module *mod, void *module_region);
KAPI int module_frob_arch_sections(Elf32_Ehdr *hdr, Elf32_Shdr *sechdrs, char *secstrings, struct module *mod);
// Applies the REL section relsec to the section it names, resolving
// symbols through the symbol table symindex; 0 or -ENOEXEC.
KAPI int apply_relocate(Elf32_Shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
			struct module *mod);
KAPI int apply_relocate_add(Elf32_Shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
			    struct module *mod);
KAPI int module_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *mod);
KAPI void module_arch_cleanup(struct module *mod);
