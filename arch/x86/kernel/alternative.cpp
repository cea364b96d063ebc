// Patching the kernel text in place: feature alternatives, switching the
// LOCK prefixes between uniprocessor and SMP form, and rewriting the paravirt
// call sites through the back-end's patch operation. All writes go through
// text_poke with the processor's own no-ops as padding.
#include <asm/alternative.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/bug.h>
#include <asm/sections.h>
#include <asm/traps.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/list.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/spinlock.h>
#include <kavix/cpumask.h>

// Rewrites instructions in the running kernel from tables of patch sites. alternative_instructions
// does the boot pass: CPU feature replacements first, then the LOCK prefixes, then the paravirt
// calls. Later, alternatives_smp_switch walks a list of text areas, kept by the module add and
// delete functions under the smp_alt lock, and changes every recorded prefix for one or several
// processors. Setting smp_alt_once makes the first choice final, so no list is kept and the core
// kernel's lock table can be freed.
int smp_alt_once;
int debug_alternative;
int noreplace_smp;
int noreplace_paravirt;

static int __init bootonly(char *str)
{
	smp_alt_once = 1;
	return 1;
}
__setup("smp-alt-boot", bootonly);

static int __init debug_alt(char *str)
{
	debug_alternative = 1;
	return 1;
}
__setup("debug-alternative", debug_alt);

static int __init setup_noreplace_smp(char *str)
{
	noreplace_smp = 1;
	return 1;
}
__setup("noreplace-smp", setup_noreplace_smp);

static int __init setup_noreplace_paravirt(char *str)
{
	noreplace_paravirt = 1;
	return 1;
}
__setup("noreplace-paravirt", setup_noreplace_paravirt);

// The arguments are evaluated only when "debug-alternative" was given, so they must have no side
// effects.
#define DPRINTK(fmt, ...)                                         \
	do {                                                      \
		if (debug_alternative)                            \
			printk(KERN_DEBUG fmt, ##__VA_ARGS__);    \
	} while (0)

// ---- No-op tables ----

// Each table: entry n points at the n-byte no-op (n = 1..8).
namespace {
// Holds eight no-ops back to back, 1 + 2 + ... + 8 = 36 bytes in all. NOP_TABLE's offsets depend
// on exactly this packing: the 4-byte one starts at 1 + 2 + 3 = 6.
struct nop_bytes {
	unsigned char b[36];
};

constexpr nop_bytes intel_nop_bytes = {{
	0x90,
	0x89, 0xf6,
	0x8d, 0x76, 0x00,
	0x8d, 0x74, 0x26, 0x00,
	0x90, 0x8d, 0x74, 0x26, 0x00,
	0x8d, 0xb6, 0x00, 0x00, 0x00, 0x00,
	0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00,
	0x90, 0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00,
}};
constexpr nop_bytes k8_nop_bytes = {{
	0x90,
	0x66, 0x90,
	0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x90, 0x66, 0x90,
	0x66, 0x66, 0x90, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x90,
	0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90,
}};
constexpr nop_bytes k7_nop_bytes = {{
	0x90,
	0x8b, 0xc0,
	0x8d, 0x04, 0x20,
	0x8d, 0x44, 0x20, 0x00,
	0x8d, 0x44, 0x20, 0x00, 0x90,
	0x8d, 0x80, 0x00, 0x00, 0x00, 0x00,
	0x8d, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00,
	0x8d, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x90,
}};
constexpr nop_bytes p6_nop_bytes = {{
	0x90,
	0x66, 0x90,
	0x0f, 0x1f, 0x00,
	0x0f, 0x1f, 0x40, 0x00,
	0x0f, 0x1f, 0x44, 0x00, 0x00,
	0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00,
	0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00,
	0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00,
}};

// Start of the n-byte no-op: after the 1 + 2 + ... + (n-1) bytes before it.
#define NOP_TABLE(bytes)                                                                               \
	{nullptr, bytes.b, bytes.b + 1, bytes.b + 3, bytes.b + 6, bytes.b + 10, bytes.b + 15, bytes.b + 21, \
	 bytes.b + 28}
} // namespace


// Indexed by length. Entry 0 is null and must not be copied from; add_nops stops before it would
// ask for length 0.
const unsigned char *const intel_nops[ASM_NOP_MAX + 1] = NOP_TABLE(intel_nop_bytes);

const unsigned char *const k8_nops[ASM_NOP_MAX + 1] = NOP_TABLE(k8_nop_bytes);

const unsigned char *const k7_nops[ASM_NOP_MAX + 1] = NOP_TABLE(k7_nop_bytes);

const unsigned char *const p6_nops[ASM_NOP_MAX + 1] = NOP_TABLE(p6_nop_bytes);

// Searched from the top with the first match winning, so order decides for a processor with
// several of these features. The entry with -1 ends the search.
static const struct nop {
	int cpuid;
	const unsigned char *const *noptable;
} noptypes[] = {
	{X86_FEATURE_K8, k8_nops},
	{X86_FEATURE_K7, k7_nops},
	{X86_FEATURE_P4, p6_nops},
	{X86_FEATURE_P3, p6_nops},
	{-1, nullptr},
};

// Falls back to the Intel table when no listed feature is set, so there is a usable result for
// every processor.
const unsigned char *const *find_nop_table(void)
{
	for (int i = 0; noptypes[i].cpuid >= 0; i++) {
		if (boot_cpu_has(noptypes[i].cpuid))
			return noptypes[i].noptable;
	}
	return intel_nops;
}

void add_nops(void *insns, unsigned int len)
{
	const unsigned char *const *noptable = find_nop_table();
	u8 *p = (u8 *)insns;

	// Uses the longest no-op that fits each time, so that few instructions are executed: 11 bytes
	// become one of 8 and one of 3. A length of 0 writes nothing.
	while (len > 0) {
		unsigned int noplen = len;
		if (noplen > ASM_NOP_MAX)
			noplen = ASM_NOP_MAX;
		memcpy(p, noptable[noplen], noplen);
		p += noplen;
		len -= noplen;
	}
}

// ---- Writing the text ----

// The new bytes are fetched after a serialising instruction; the caller
// makes sure nobody executes them half-written.
void *text_poke(void *addr, const void *opcode, size_t len)
{
	// Writes straight through the given address, so the text must be writable there. CPUID below
	// serialises only the processor that runs it.
	memcpy(addr, opcode, len);
#ifndef __KAVIX_HOSTED_TEST
	unsigned int a = 1, b, c = 0, d;
	__asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d) : : "memory");
#endif
	return addr;
}

// ---- Alternatives ----

void apply_alternatives(struct alt_instr *start, struct alt_instr *end)
{
	u8 insnbuf[254];

	DPRINTK("%s: alt table %p -> %p\n", __func__, (void *)start, (void *)end);
	// The step is a fixed 12 bytes, so the table's entries must lie at that spacing.
	for (struct alt_instr *a = start; a < end; a = (struct alt_instr *)((u8 *)a + 12)) {
		// A replacement may be shorter than the original but not longer, or it would run over the
		// instruction that follows.
		BUG_ON(a->replacementlen > a->instrlen);
		BUG_ON(a->instrlen > sizeof(insnbuf));
		if (!boot_cpu_has(a->cpuid))
			continue;
		// The bytes are copied unchanged, so a displacement relative to the instruction pointer is
		// not adjusted to the new place. A 3-byte replacement for 5 bytes is followed by a 2-byte
		// no-op.
		memcpy(insnbuf, a->replacement, a->replacementlen);
		add_nops(insnbuf + a->replacementlen, a->instrlen - a->replacementlen);
		text_poke(a->instr, insnbuf, a->instrlen);
	}
}

// ---- LOCK prefixes ----

void alternatives_smp_lock(u8 **start, u8 **end, u8 *text, u8 *text_end)
{
	static const u8 lock = 0xf0;
	for (u8 **ptr = start; ptr < end; ptr++) {
		// Sites outside the given text range are skipped, so pointers in the table to other code
		// are left untouched.
		if (*ptr < text || *ptr > text_end)
			continue;
		text_poke(*ptr, &lock, 1);
	}
}

void alternatives_smp_unlock(u8 **start, u8 **end, u8 *text, u8 *text_end)
{
	if (noreplace_smp)
		return;
	// The LOCK prefix is a single byte, so the 1-byte no-op replaces it exactly and
	// alternatives_smp_lock can put it back later.
	const u8 *nop = find_nop_table()[1];
	for (u8 **ptr = start; ptr < end; ptr++) {
		if (*ptr < text || *ptr > text_end)
			continue;
		text_poke(*ptr, nop, 1);
	}
}

// Describes one text area whose prefixes can be switched again later. The name and the tables are
// referenced, not copied, so they must outlive the record.
struct smp_alt_module {
	struct module *mod; // null for the core kernel
	const char *name;
	u8 **locks; // the lock sites of this text area
	u8 **locks_end;
	u8 *text; // the text area itself
	u8 *text_end;
	struct list_head next;
};
static LIST_HEAD(smp_alt_modules);
static DEFINE_SPINLOCK(smp_alt);

void alternatives_smp_module_add(struct module *mod, const char *name, void *locks, void *locks_end, void *text,
				 void *text_end)
{
	if (noreplace_smp)
		return;

	// With the choice final, the area is patched at most once and no record is kept.
	if (smp_alt_once) {
		if (boot_cpu_has(X86_FEATURE_UP))
			alternatives_smp_unlock((u8 **)locks, (u8 **)locks_end, (u8 *)text, (u8 *)text_end);
		return;
	}

	struct smp_alt_module *smp = (struct smp_alt_module *)kzalloc(sizeof(*smp), GFP_KERNEL);
	if (smp == nullptr)
		return; // the area keeps its (safe) SMP form

	smp->mod = mod;
	smp->name = name;
	smp->locks = (u8 **)locks;
	smp->locks_end = (u8 **)locks_end;
	smp->text = (u8 *)text;
	smp->text_end = (u8 *)text_end;
	DPRINTK("%s: locks %p -> %p, text %p -> %p, name %s\n", __func__, (void *)smp->locks,
		(void *)smp->locks_end, (void *)smp->text, (void *)smp->text_end, smp->name);

	// Listing the area and checking the UP feature happen under the same lock as a switch, so a
	// new area cannot miss a change of mode.
	SpinIrqSaveGuard guard(&smp_alt);
	list_add_tail(&smp->next, &smp_alt_modules);
	if (boot_cpu_has(X86_FEATURE_UP))
		alternatives_smp_unlock(smp->locks, smp->locks_end, smp->text, smp->text_end);
}

void alternatives_smp_module_del(struct module *mod)
{
	if (smp_alt_once || noreplace_smp)
		return;

	struct smp_alt_module *found = nullptr;
	{
		SpinIrqSaveGuard guard(&smp_alt);
		struct smp_alt_module *item;
		list_for_each_entry(item, &smp_alt_modules, next)
		{
			if (mod != item->mod)
				continue;
			list_del(&item->next);
			found = item;
			break;
		}
	}
	// The record is off the list by now, so no switch can still reach it and it can be freed
	// without the lock.
	if (found) {
		DPRINTK("%s: %s\n", __func__, found->name);
		kfree(found);
	}
}

void alternatives_smp_switch(int smp)
{
	if (noreplace_smp || smp_alt_once)
		return;
	// Dropping the prefixes while several processors are online would make their atomic operations
	// lose updates.
	BUG_ON(!smp && (num_online_cpus() > 1));

	SpinIrqSaveGuard guard(&smp_alt);
	struct smp_alt_module *mod;
	if (smp) {
		printk(KERN_INFO "SMP alternatives: switching to SMP code\n");
		// Cleared in the boot processor's data as well, since that is what
		// alternatives_smp_module_add checks for areas added later.
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
		clear_cpu_cap(&cpu_data(smp_processor_id()), X86_FEATURE_UP);
		list_for_each_entry(mod, &smp_alt_modules, next)
			alternatives_smp_lock(mod->locks, mod->locks_end, mod->text, mod->text_end);
	} else {
		printk(KERN_INFO "SMP alternatives: switching to UP code\n");
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
		set_cpu_cap(&cpu_data(smp_processor_id()), X86_FEATURE_UP);
		list_for_each_entry(mod, &smp_alt_modules, next)
			alternatives_smp_unlock(mod->locks, mod->locks_end, mod->text, mod->text_end);
	}
}

// ---- Paravirt call sites ----

void apply_paravirt(struct paravirt_patch_site *start, struct paravirt_patch_site *end)
{
	char insnbuf[254];

	if (noreplace_paravirt)
		return;

	for (struct paravirt_patch_site *p = start; p < end; p++) {
		BUG_ON(p->len > sizeof(insnbuf));
		memcpy(insnbuf, p->instr, p->len);
		// The back-end edits a copy but is also given the site's real address, which it needs to
		// work out relative branches. It returns the number of bytes it used.
		unsigned used = pv_init_ops.patch(p->instrtype, p->clobbers, insnbuf, (unsigned long)p->instr, p->len);
		BUG_ON(used > p->len);
		// Pad the rest with the processor's no-ops; a gap longer than one
		// no-op is jumped over instead, so a patched site costs its
		// instructions and one more, however long the call it replaced.
		unsigned gap = p->len - used;
		if (gap > ASM_NOP_MAX) {
			insnbuf[used] = (char)0xeb; // jmp rel8
			insnbuf[used + 1] = (char)(gap - 2);
			add_nops(insnbuf + used + 2, gap - 2);
		} else {
			add_nops(insnbuf + used, gap);
		}
		text_poke(p->instr, insnbuf, p->len);
	}
}

// ---- The boot pass ----

void __init alternative_instructions(void)
{
	unsigned long flags;

	// NMI and machine-check handlers may run code being patched.
	stop_nmi();
	// NMIs and machine checks are not held off by disabling interrupts, so each is stopped
	// separately and restarted only after all patching is done.
	stop_mce();
	local_irq_save(flags);

	apply_alternatives(__alt_instructions, __alt_instructions_end);

	// With one possible processor nothing will ever switch.
	if (num_possible_cpus() <= 1)
		smp_alt_once = 1;

	if (smp_alt_once) {
		// "smp-alt-boot" can get here with several possible processors; the LOCK prefixes are then
		// left in place.
		if (num_possible_cpus() == 1) {
			printk(KERN_INFO "SMP alternatives: switching to UP code\n");
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
			set_cpu_cap(&cpu_data(0), X86_FEATURE_UP);
			alternatives_smp_unlock(__smp_locks, __smp_locks_end, (u8 *)_text, (u8 *)_etext);
		}
	} else {
		// The core kernel must be on the list before the switch, which patches listed areas only.
		// The switch also requires that no second processor is online yet.
		alternatives_smp_module_add(nullptr, "core kernel", __smp_locks, __smp_locks_end, _text, _etext);
		alternatives_smp_switch(0);
	}

	apply_paravirt(__parainstructions, __parainstructions_end);
	local_irq_restore(flags);

	// The table can go only when no later switch will read it; otherwise the core kernel's record
	// still points into it.
	if (smp_alt_once)
		free_init_pages("SMP alternatives", (unsigned long)__smp_locks, (unsigned long)__smp_locks_end);

	restart_nmi();
	restart_mce();
}
