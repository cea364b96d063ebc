// The consistency-check tables of loaded modules: each module's
// "__bug_table" section joins the search once the module is linked in.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/elf.h>
#include <asm/bug.h>

struct module;

// Records the module's table (none is fine); 0.
KAPI int module_bug_finalize(const Elf32_Ehdr *hdr, const Elf32_Shdr *sechdrs, struct module *mod);
// Takes the module's table out of the search before its memory goes.
KAPI void module_bug_cleanup(struct module *mod);
