// What the loader's units share: the module list and its mutex, the image
// as the load sees it, the ELF checks and layout (module_layout.cpp), the
// symbol resolution (module_symbols.cpp) and the sysfs directory
// (module_sysfs.cpp).
#pragma once

#include <kavix/module.h>
#include <kavix/mutex.h>
#include <kavix/elf.h>

// Newest first. Changed only inside stop_machine_run with module_mutex
// held, so walks with preemption off need no lock.
KAPI struct list_head modules;
KAPI struct mutex module_mutex;
KAPI const char vermagic[];

// A section offset with this bit lies in the init region.
#define INIT_OFFSET_MASK (1UL << 31)
// The largest image the loader takes.
#define MODULE_MAX_IMAGE 0x4000000UL

// The image being loaded: the kernel copy and what the checks found in it.
struct load_info {
	Elf32_Ehdr *hdr;
	unsigned long len;
	Elf32_Shdr *sechdrs;
	char *secstrings;
	unsigned int symindex, strindex; // 0: none
	unsigned int modindex;          // .gnu.linkonce.this_module, 0 if none
};

// Checks the header, the section table, every section's place in the
// image, the names, the symbol table and its strings, and the relocation
// sections' entries against the sections they name, all without
// overflow; fills info. 0 or -ENOEXEC.
[[nodiscard]] int module_check_image(struct load_info *info, Elf32_Ehdr *hdr, unsigned long len);
// The first loaded section of that name from section 1 on; 0 if none.
unsigned int module_find_sec(const struct load_info *info, const char *name);
// The value of "tag=" in the .modinfo section, or null.
const char *module_get_modinfo(const struct load_info *info, unsigned int infoindex, const char *tag);
// Places the loaded sections in the core and init regions (sh_entsize
// holds each one's offset); -ENOEXEC when the regions would not fit the
// loader's size limit.
[[nodiscard]] int module_layout_sections(struct module *mod, const struct load_info *info);
// The kallsyms type letter of a symbol of the image.
char module_elf_type(const Elf32_Sym *sym, const Elf32_Shdr *sechdrs, unsigned int shnum, const char *secstrings);
// Whether [ptr, ptr + size) lies in the module's core or init region, and
// whether a string there ends inside it.
bool module_holds(const struct module *mod, const void *ptr, unsigned long size);
bool module_holds_string(const struct module *mod, const char *s);

// Symbol resolution at load time, with module_mutex held.
[[nodiscard]] int simplify_symbols(struct module *mod, const struct load_info *info, unsigned int pcpuindex);
[[nodiscard]] int verify_export_symbols(struct module *mod);
void add_kallsyms(struct module *mod, const struct load_info *info);
// A strong reference, refused while the module is coming or going.
[[nodiscard]] bool module_try_ref_live(struct module *mod);
// Drops the module's uses of other modules.
void module_unload_free(struct module *mod);

// The sysfs directory, /proc/modules and the driver links.
[[nodiscard]] int mod_sysfs_init(struct module *mod);
[[nodiscard]] int mod_sysfs_setup(struct module *mod, struct kernel_param *kparam, unsigned int num_params);
void module_setup_modinfo(struct module *mod, const struct load_info *info, unsigned int infoindex);
void module_free_modinfo(struct module *mod);
void add_sect_attrs(struct module *mod, const struct load_info *info);
void add_notes_attrs(struct module *mod, const struct load_info *info);
void mod_sysfs_fini(struct module *mod);
// The taint marks "(F)" of /proc/modules and oops reports; empty when none.
const char *taint_flags(unsigned int taints, char *buf);
