// Self-patching of the kernel text: instruction alternatives chosen by the
// boot processor's features, LOCK prefixes switched off while one processor
// runs, and paravirt call sites handed to the active back-end.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/paravirt.h>

// One alternative (section .altinstructions, 12-byte stride).
struct alt_instr {
	u8 *instr;	  // the generic instructions in the text
	u8 *replacement;  // in .altinstr_replacement
	u8 cpuid;	  // feature bit number
	u8 instrlen;
	u8 replacementlen; // never more than instrlen
	u8 pad;
};
static_assert(sizeof(struct alt_instr) == 12);

#define ASM_NOP_MAX 8

KAPI struct alt_instr __alt_instructions[], __alt_instructions_end[];
KAPI u8 *__smp_locks[], *__smp_locks_end[];

struct module;

KAPI void alternative_instructions(void);
KAPI void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
KAPI void apply_paravirt(struct paravirt_patch_site *start, struct paravirt_patch_site *end);
KAPI void alternatives_smp_lock(u8 **start, u8 **end, u8 *text, u8 *text_end);
KAPI void alternatives_smp_unlock(u8 **start, u8 **end, u8 *text, u8 *text_end);
KAPI void alternatives_smp_module_add(struct module *mod, const char *name, void *locks, void *locks_end,
				      void *text, void *text_end);
KAPI void alternatives_smp_module_del(struct module *mod);
KAPI void alternatives_smp_switch(int smp);
KAPI void *text_poke(void *addr, const void *opcode, size_t len);
KAPI void add_nops(void *insns, unsigned int len);
// The no-op table for this processor: entry n is the n-byte no-op.
KAPI const unsigned char *const *find_nop_table(void);
KAPI const unsigned char *const intel_nops[ASM_NOP_MAX + 1], *const k8_nops[ASM_NOP_MAX + 1],
	*const k7_nops[ASM_NOP_MAX + 1], *const p6_nops[ASM_NOP_MAX + 1];

KAPI int smp_alt_once;
KAPI int debug_alternative;
KAPI int noreplace_smp;
KAPI int noreplace_paravirt;

// An instruction sequence replaced by a better one when the boot processor
// has the feature; the replacement must not be longer.
#define ALTERNATIVE(oldinstr, newinstr, feature)                              \
	"661:\n\t" oldinstr "\n662:\n"                                        \
	".pushsection .altinstructions,\"a\"\n"                               \
	" .balign 4\n"                                                        \
	" .long 661b\n"                                                       \
	" .long 663f\n"                                                       \
	" .byte " __stringify(feature) "\n"                                   \
	" .byte 662b-661b\n"                                                  \
	" .byte 664f-663f\n"                                                  \
	" .byte 0\n"                                                          \
	".popsection\n"                                                       \
	".pushsection .altinstr_replacement,\"ax\"\n"                         \
	"663:\n\t" newinstr "\n664:\n"                                        \
	".popsection"

#define alternative(oldinstr, newinstr, feature) \
	__asm__ __volatile__(ALTERNATIVE(oldinstr, newinstr, feature) : : : "memory")

// A LOCK prefix recorded so that it can be dropped while one processor runs.
#define LOCK_PREFIX_SMP                      \
	".pushsection .smp_locks,\"a\"\n"    \
	" .balign 4\n"                       \
	" .long 671f\n"                      \
	".popsection\n"                      \
	"671:\n\tlock; "
