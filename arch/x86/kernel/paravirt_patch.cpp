// Rewriting of recorded paravirt call sites: the native back-end's inline
// instruction templates (native_patch) and the generic choices every back-end
// shares (a direct call or jump to the slot's function, no-ops, ud2).
#include <asm/paravirt.h>
#include <kavix/string.h>

namespace {

struct patch_template {
	u8 type;
	u8 len;
	u8 bytes[3];
};

// The instructions that the native routines of the hottest slots consist of.
constexpr patch_template native_templates[] = {
	{PARAVIRT_PATCH(pv_irq_ops.irq_disable), 1, {0xfa}},             // cli
	{PARAVIRT_PATCH(pv_irq_ops.irq_enable), 1, {0xfb}},              // sti
	{PARAVIRT_PATCH(pv_irq_ops.restore_fl), 2, {0x50, 0x9d}},        // push %eax; popf
	{PARAVIRT_PATCH(pv_irq_ops.save_fl), 2, {0x9c, 0x58}},           // pushf; pop %eax
	{PARAVIRT_PATCH(pv_cpu_ops.iret), 1, {0xcf}},                    // iret
	{PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit), 3, {0xfb, 0x0f, 0x35}}, // sti; sysexit
	{PARAVIRT_PATCH(pv_mmu_ops.read_cr2), 3, {0x0f, 0x20, 0xd0}},    // mov %cr2, %eax
	{PARAVIRT_PATCH(pv_mmu_ops.write_cr3), 3, {0x0f, 0x22, 0xd8}},   // mov %eax, %cr3
	{PARAVIRT_PATCH(pv_mmu_ops.read_cr3), 3, {0x0f, 0x20, 0xd8}},    // mov %cr3, %eax
	{PARAVIRT_PATCH(pv_cpu_ops.clts), 2, {0x0f, 0x06}},              // clts
	{PARAVIRT_PATCH(pv_cpu_ops.read_tsc), 2, {0x0f, 0x31}},          // rdtsc
};

constexpr u8 ud2_template[] = {0x0f, 0x0b};

// The slot a patch type names, in a snapshot of the six tables.
void *get_call_destination(u8 type)
{
	struct paravirt_patch_template tmpl = {
		.pv_init_ops = pv_init_ops,
		.pv_time_ops = pv_time_ops,
		.pv_cpu_ops = pv_cpu_ops,
		.pv_irq_ops = pv_irq_ops,
		.pv_apic_ops = pv_apic_ops,
		.pv_mmu_ops = pv_mmu_ops,
	};
	void *slots[PARAVIRT_NR_TYPES];
	static_assert(sizeof(slots) == sizeof(tmpl));
	memcpy(slots, &tmpl, sizeof(slots));
	return type < PARAVIRT_NR_TYPES ? slots[type] : nullptr;
}

void put_rel32(u8 *buf, u8 opcode, const void *target, unsigned long addr)
{
	u32 rel = (u32)((unsigned long)target - (addr + 5));
	buf[0] = opcode;
	memcpy(buf + 1, &rel, 4);
}

} // namespace

unsigned paravirt_patch_nop(void) { return 0; }

unsigned paravirt_patch_ignore(unsigned len) { return len; }

unsigned paravirt_patch_call(void *insnbuf, const void *target, u16 tgt_clobbers, unsigned long addr,
			     u16 site_clobbers, unsigned len)
{
	// A direct call may clobber registers the site keeps live, and needs 5
	// bytes: otherwise the indirect call stays.
	if (tgt_clobbers & ~site_clobbers)
		return len;
	if (len < 5)
		return len;
	put_rel32((u8 *)insnbuf, 0xe8, target, addr);
	return 5;
}

unsigned paravirt_patch_jmp(void *insnbuf, const void *target, unsigned long addr, unsigned len)
{
	if (len < 5)
		return len;
	put_rel32((u8 *)insnbuf, 0xe9, target, addr);
	return 5;
}

unsigned paravirt_patch_insns(void *insnbuf, unsigned len, const char *start, const char *end)
{
	unsigned insn_len = (unsigned)(end - start);
	if (insn_len > len || start == nullptr)
		insn_len = len;
	else
		memcpy(insnbuf, start, insn_len);
	return insn_len;
}

unsigned paravirt_patch_default(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned len)
{
	void *opfunc = get_call_destination(type);

	if (opfunc == nullptr)
		// An empty slot: calling it is a fatal assertion.
		return paravirt_patch_insns(insnbuf, len, (const char *)ud2_template,
					    (const char *)ud2_template + sizeof(ud2_template));
	if (opfunc == (void *)_paravirt_nop)
		return paravirt_patch_nop();
	if (type == PARAVIRT_PATCH(pv_cpu_ops.iret) || type == PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit))
		return paravirt_patch_jmp(insnbuf, opfunc, addr, len);
	return paravirt_patch_call(insnbuf, opfunc, CLBR_ANY, addr, clobbers, len);
}

unsigned native_patch(u8 type, u16 clobbers, void *ibuf, unsigned long addr, unsigned len)
{
	for (const patch_template &t : native_templates) {
		if (t.type == type)
			return paravirt_patch_insns(ibuf, len, (const char *)t.bytes, (const char *)t.bytes + t.len);
	}
	return paravirt_patch_default(type, clobbers, ibuf, addr, len);
}
