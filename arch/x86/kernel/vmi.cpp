// The VMI back-end: when a hypervisor ROM sits in the option-ROM area, its
// routines take over the privileged operations it offers. Each operation is
// looked up by call number; a slot is pointed at the ROM routine, at a
// kernel wrapper that adapts the arguments, or left native. The call sites
// are patched at once, before interrupts are enabled: the iret and sysexit
// sites must reach the ROM before they are ever used.
#include <asm/vmi.h>
#include <asm/alternative.h>
#include <asm/apic.h>
#include <asm/asm-offsets.h>
#include <asm/bug.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/fixmap.h>
#include <asm/highmem.h>
#include <asm/io_apic.h>
#include <asm/mc146818rtc.h>
#include <asm/msr.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <kavix/bootmem.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <asm/irqflags.h>
#include <kavix/mm.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <kavix/string.h>

// Finds a ROM, checks its header, and redirects the kernel's paravirt tables to it. vmi_init sets
// vmi_rom, and vmi_lookup calls through that pointer, so no slot can be filled before it is set.
// vmi_activate then asks for one call number after another and either stores the ROM address
// straight in a pv_*_ops slot or keeps it in vmi_ops behind a wrapper. Only after the tables and
// the patch hook are in place does vmi_init rewrite the call sites, with interrupts off
// throughout.
const u8 *vmi_rom;

namespace {

// The routines reached through wrappers, with the ROM's arguments.
struct {
	// Takes its inputs and leaves its results in eax, ebx, ecx and edx, which no C prototype can
	// express; vmi_cpuid therefore calls it from inline assembly.
	void (*cpuid)(void); // register convention of the instruction
	void (*set_ldt)(u32 selector) __pvregs;
	void (*set_tr)(u32 selector) __pvregs;
	void (*update_kernel_stack)(u32 ss, u32 esp) __pvregs;
	void (*allocate_page)(u32 pfn, u32 flags, u32 clone_pfn, u32 start, u32 count) __pvregs;
	void (*release_page)(u32 pfn, u32 flags) __pvregs;
	void (*set_pte)(pv_pteval_t value, pv_pteval_t *ptep, u32 flags) __pvregs;
	void (*update_pte)(pv_pteval_t *ptep, u32 flags) __pvregs;
	void (*set_linear_mapping)(int slot, unsigned long va, u32 pages, u32 pfn) __pvregs;
	void (*flush_tlb)(int how) __pvregs;
	void (*set_initial_ap_state)(void *state, u32 apic_id) __pvregs;
	void (*set_lazy_mode)(u32 mode) __pvregs;
} vmi_ops;

// Features the "vmi=" option takes away.
bool disable_pge, disable_sep, disable_tsc, disable_mtrr, disable_vmi_timer;
// Kept apart from the kernel's own disable_pse variable, which parse_vmi sets as well.
bool hide_pse;

// Copies the bytes instead of dereferencing a cast pointer, so the offset may have any alignment.
// The value is read in the CPU's little-endian order.
inline u16 rom16(const u8 *rom, int off)
{
	u16 v;
	memcpy(&v, rom + off, 2);
	return v;
}
inline u32 rom32(const u8 *rom, int off)
{
	u32 v;
	memcpy(&v, rom + off, 4);
	return v;
}

typedef u64 (*vmi_lookup_fn)(int call) __pvregs;

} // namespace

// The ROM answers with a 64-bit integer in edx:eax. Its bytes are copied into the structure to
// split it into a relocation type and an address. Requires vmi_rom to be set.
KAPI struct vmi_relocation_info vmi_lookup(int call)
{
	auto fn = (vmi_lookup_fn)(vmi_rom + VMI_ROM_LOOKUP);
	u64 reloc = fn(call);
	struct vmi_relocation_info rel;
	memcpy(&rel, &reloc, sizeof(rel));
	return rel;
}

namespace {

// Stands in for operations the ROM declares unnecessary. Its address is cast through void * so
// that it fits a slot of any function type.
void vmi_nop(void) {}

// A slot pointed at the ROM routine, or at vmi_nop, or left native.
template <typename F> void para_fill(F &slot, int call, const char *name)
{
	struct vmi_relocation_info rel = vmi_lookup(call);
	switch (rel.type) {
	case VMI_RELOCATION_CALL_REL:
		slot = (F)rel.eip;
		break;
	case VMI_RELOCATION_NOP:
		slot = (F)(void *)vmi_nop;
		break;
	case VMI_RELOCATION_NONE:
		break;
	// A jump relocation also ends here, since a slot in the table is called and has to return; the
	// slot then keeps its previous routine.
	default:
		printk(KERN_WARNING "VMI: Unknown relocation type %d for %s\n", rel.type, name);
	}
}

// A slot whose wrapper calls the ROM routine kept in rom_fn.
template <typename F, typename R> void para_wrap(F &slot, F wrapper, R &rom_fn, int call, const char *name)
{
	// The wrapper goes into the slot only together with a ROM address in rom_fn, so it never runs
	// with a null routine behind it. Several slots may share one rom_fn: the lazy-mode entries
	// each store the same address again.
	struct vmi_relocation_info rel = vmi_lookup(call);
	switch (rel.type) {
	case VMI_RELOCATION_CALL_REL:
		rom_fn = (R)rel.eip;
		slot = wrapper;
		break;
	case VMI_RELOCATION_JUMP_REL:
		BUG(); // a wrapper has to come back
	case VMI_RELOCATION_NOP:
		slot = (F)(void *)vmi_nop;
		break;
	case VMI_RELOCATION_NONE:
		break;
	default:
		printk(KERN_WARNING "VMI: Unknown relocation type %d for %s\n", rel.type, name);
	}
}

// ---- Wrappers ----

static void vmi_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx) __pvregs;
// Runs the ROM's CPUID and then hides the features the "vmi=" option took away. Without this, code
// that executes CPUID again later would rediscover bits that parse_vmi had cleared from
// boot_cpu_data.
void vmi_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx)
{
	// Saved now because the call overwrites *eax with its result.
	int leaf = (int)*eax;
	// Operand 4 is the memory slot holding the ROM address, after the four outputs. ecx is passed
	// in as well as eax, since some leaves select a subleaf with it.
	__asm__ __volatile__("call *%4"
			     : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx)
			     : "m"(vmi_ops.cpuid), "0"(*eax), "2"(*ecx)
			     : "memory");
	// The feature bits masked below are those of leaf 1's edx; other leaves pass through
	// unchanged.
	if (leaf == 1) {
		if (hide_pse)
			*edx &= ~(1u << 3);
		if (disable_pge)
			*edx &= ~(1u << 13);
		if (disable_sep)
			*edx &= ~(1u << 11);
		if (disable_tsc)
			*edx &= ~(1u << 4);
		if (disable_mtrr)
			*edx &= ~(1u << 12);
	}
}

void vmi_set_tr(void) { vmi_ops.set_tr(GDT_ENTRY_TSS * 8); }

static void vmi_set_ldt(const void *addr, unsigned entries) __pvregs;
// The ROM takes a selector, not an address, so the table must first be described in this CPU's
// GDT. The descriptor is written before the selector is loaded, or the load would pick up the old
// one. With no entries, the null selector 0 is loaded and the GDT stays as it was.
void vmi_set_ldt(const void *addr, unsigned entries)
{
	if (entries) {
		u32 a, b;
		// The limit is the offset of the last valid byte: 512 entries of 8 bytes give 4095.
		pack_descriptor(&a, &b, (unsigned long)addr, entries * 8 - 1, DESCTYPE_LDT, 0);
		write_gdt_entry(get_cpu_gdt_table(smp_processor_id()), GDT_ENTRY_LDT, a, b);
	}
	vmi_ops.set_ldt(entries ? GDT_ENTRY_LDT * 8 : 0);
}

// Each descriptor write is a trip to the hypervisor: only the changed ones.
static void vmi_load_tls(struct thread_struct *t, unsigned int cpu) __pvregs;
void vmi_load_tls(struct thread_struct *t, unsigned int cpu)
{
	struct desc_struct *gdt = get_cpu_gdt_table(cpu);
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++) {
		const struct desc_struct &d = t->tls_array[i];
		// Both 32-bit halves are compared, as a change in either one makes the descriptor differ.
		if (gdt[GDT_ENTRY_TLS_MIN + i].a != d.a || gdt[GDT_ENTRY_TLS_MIN + i].b != d.b)
			write_gdt_entry(gdt, GDT_ENTRY_TLS_MIN + i, d.a, d.b);
	}
}

static void vmi_load_esp0(struct tss_struct *tss, struct thread_struct *thread) __pvregs;
void vmi_load_esp0(struct tss_struct *tss, struct thread_struct *thread)
{
	// The native routine still runs to update the TSS in memory; the ROM is then told the same
	// stack as a segment and pointer pair.
	native_load_esp0(tss, thread);
	vmi_ops.update_kernel_stack(__KERNEL_DS, thread->esp0);
}

void vmi_flush_tlb_user(void) { vmi_ops.flush_tlb(1); }
void vmi_flush_tlb_kernel(void) { vmi_ops.flush_tlb(3); }

static void vmi_set_pte(pv_pteval_t *ptep, pv_pteval_t pte) __pvregs;
// The kernel's hook passes the pointer first, the ROM's routine takes the value first. The last
// argument tells the table level: 1 here, 2 in vmi_set_pmd.
void vmi_set_pte(pv_pteval_t *ptep, pv_pteval_t pte) { vmi_ops.set_pte(pte, ptep, 1); }
static void vmi_set_pmd(pv_pteval_t *pmdp, pv_pteval_t pmd) __pvregs;
void vmi_set_pmd(pv_pteval_t *pmdp, pv_pteval_t pmd) { vmi_ops.set_pte(pmd, pmdp, 2); }

// The hypervisor tracks the live address spaces: a change there names
// the page it maps.
u32 pte_flags(struct mm_struct *mm, unsigned long addr, u32 live)
{
	if (mm == current->active_mm || mm == &init_mm)
		return (addr & PAGE_MASK) | live;
	return 1;
}
static void vmi_set_pte_at(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep, pv_pteval_t pte) __pvregs;
void vmi_set_pte_at(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep, pv_pteval_t pte)
{
	vmi_ops.set_pte(pte, ptep, pte_flags(mm, addr, 0x11));
}
static void vmi_update_pte(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep) __pvregs;
void vmi_update_pte(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep)
{
	vmi_ops.update_pte(ptep, pte_flags(mm, addr, 0x11));
}
static void vmi_update_pte_defer(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep) __pvregs;
void vmi_update_pte_defer(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep)
{
	// Differs from vmi_update_pte only in the extra bit 0x20, which marks the update as
	// deferrable.
	vmi_ops.update_pte(ptep, pte_flags(mm, addr, 0x31));
}

static void vmi_allocate_pt(struct mm_struct *mm, u32 pfn) __pvregs;
void vmi_allocate_pt(struct mm_struct *mm, u32 pfn) { vmi_ops.allocate_page(pfn, 0x41, 0, 0, 0); }
static void vmi_allocate_pd(u32 pfn) __pvregs;
void vmi_allocate_pd(u32 pfn) { vmi_ops.allocate_page(pfn, 0x42, 0, 0, 0); }
static void vmi_allocate_pd_clone(u32 pfn, u32 clonepfn, u32 start, u32 count) __pvregs;
void vmi_allocate_pd_clone(u32 pfn, u32 clonepfn, u32 start, u32 count)
{
	// The clone form adds 0x20 to the 0x42 of a plain page directory and names the source page
	// with the range of entries concerned; the plain calls pass zeros there.
	vmi_ops.allocate_page(pfn, 0x62, clonepfn, start, count);
}
static void vmi_release_pt(u32 pfn) __pvregs;
void vmi_release_pt(u32 pfn) { vmi_ops.release_page(pfn, 0x41); }
static void vmi_release_pd(u32 pfn) __pvregs;
void vmi_release_pd(u32 pfn) { vmi_ops.release_page(pfn, 0x42); }

static void *vmi_kmap_atomic_pte(struct page *page, int type) __pvregs;
void *vmi_kmap_atomic_pte(struct page *page, int type)
{
	void *va = kmap_atomic(page, type);
	// Only these two mapping types have a slot number, 1 and 2. Slot 0 is the kernel's linear
	// mapping, set up in vmi_init.
	BUG_ON(type != KM_PTE0 && type != KM_PTE1);
	vmi_ops.set_linear_mapping(type == KM_PTE0 ? 1 : 2, (unsigned long)va, 1, (u32)page_to_pfn(page));
	return va;
}

void vmi_enter_lazy_cpu(void)
{
	paravirt_enter_lazy_cpu();
	vmi_ops.set_lazy_mode(2);
}
void vmi_enter_lazy_mmu(void)
{
	paravirt_enter_lazy_mmu();
	vmi_ops.set_lazy_mode(1);
}
void vmi_leave_lazy(void)
{
	// The current mode is read back rather than fixed, so this one routine can serve both the CPU
	// and the MMU leave slots.
	paravirt_leave_lazy(paravirt_get_lazy_mode());
	vmi_ops.set_lazy_mode(0);
}

// A secondary processor's first state, given to the hypervisor instead of
// the real-mode start-up code.
struct vmi_ap_state {
	u32 cr0, cr2, cr3, cr4;
	u64 efer;
	u32 eip, eflags, eax, ebx, ecx, edx, esp, ebp, esi, edi;
	u16 cs, ss, ds, es, fs, gs, ldtr;
	u16 gdtr_limit;
	u32 gdtr_base;
	u32 idtr_base;
	u16 idtr_limit;
	u16 tr;
	u64 tr_base, tr_limit, tr_flags;
	u64 ldtr_base, ldtr_limit, ldtr_flags;
};
// One static buffer serves each secondary start in turn, so two starts must not overlap while it
// is being filled.
struct vmi_ap_state ap;

static void vmi_startup_ipi_hook(int phys_apicid, unsigned long start_eip, unsigned long start_esp) __pvregs;
void vmi_startup_ipi_hook(int phys_apicid, unsigned long start_eip, unsigned long start_esp)
{
	// Clears what an earlier start left behind. Fields not set below stay zero, among them eflags,
	// whose clear interrupt flag starts the processor with interrupts off.
	memset(&ap, 0, sizeof(ap));
	ap.cr0 = 0x80050023; // PG, WP, NE, MP, PE
	ap.cr3 = (u32)__pa(swapper_pg_dir);
	ap.cr4 = (u32)mmu_cr4_features;
	ap.eip = (u32)start_eip;
	ap.esp = (u32)start_esp;
	ap.cs = __KERNEL_CS;
	ap.ss = __KERNEL_DS;
	ap.ds = ap.es = __USER_DS;
	ap.fs = __KERNEL_PERCPU;
	// Descriptor-table limits hold the last valid offset, hence the size less one, here and for
	// the IDT.
	ap.gdtr_limit = GDT_SIZE - 1;
	ap.gdtr_base = (u32)get_cpu_gdt_table(smp_processor_id());
	ap.idtr_limit = sizeof(idt_table) - 1;
	ap.idtr_base = (u32)idt_table;
	vmi_ops.set_initial_ap_state(&ap, (u32)phys_apicid);
}

// ---- The "vmi=" option ----

int __init parse_vmi(char *arg)
{
	// An option without a value is rejected, while an unknown value is silently accepted. Each
	// feature case works twice: it clears the bit already recorded for the boot CPU and sets a
	// flag that makes vmi_cpuid mask later reads. The option must be parsed before vmi_activate,
	// which reads disable_vmi_timer.
	if (!arg)
		return -EINVAL;
	unsigned long *caps = (unsigned long *)boot_cpu_data.x86_capability;
	if (!strcmp(arg, "disable_pge")) {
		clear_bit(X86_FEATURE_PGE, caps);
		disable_pge = true;
	} else if (!strcmp(arg, "disable_pse")) {
		clear_bit(X86_FEATURE_PSE, caps);
		hide_pse = true;
		disable_pse = 1;
	} else if (!strcmp(arg, "disable_sep")) {
		clear_bit(X86_FEATURE_SEP, caps);
		disable_sep = true;
	} else if (!strcmp(arg, "disable_tsc")) {
		clear_bit(X86_FEATURE_TSC, caps);
		disable_tsc = true;
	} else if (!strcmp(arg, "disable_mtrr")) {
		clear_bit(X86_FEATURE_MTRR, caps);
		disable_mtrr = true;
	} else if (!strcmp(arg, "disable_timer")) {
		disable_vmi_timer = true;
	}
	// "disable_noidle" is accepted and changes nothing.
	return 0;
}
early_param("vmi", parse_vmi);

// ---- Patching ----

unsigned patch_internal(int call, unsigned len, u8 *insnbuf, unsigned long eip)
{
	// The return value is the number of bytes of the site that are in use: 5 for a written call or
	// jump, 0 when the operation vanishes, and len when the existing instructions stay.
	struct vmi_relocation_info rel = vmi_lookup(call);
	switch (rel.type) {
	case VMI_RELOCATION_CALL_REL:
	case VMI_RELOCATION_JUMP_REL: {
		// One opcode byte plus a 32-bit displacement need five bytes; a shorter site cannot hold
		// them.
		BUG_ON(len < 5);
		insnbuf[0] = rel.type == VMI_RELOCATION_CALL_REL ? 0xe8 : 0xe9;
		// The displacement counts from the end of the instruction, and from eip, where the code
		// will run, not from the buffer's address. A site at 0xc0100000 with its target at
		// 0xc0200000 gets 0xffffb.
		u32 rel32 = (u32)(rel.eip - (eip + 5));
		memcpy(insnbuf + 1, &rel32, 4);
		return 5;
	}
	case VMI_RELOCATION_NOP:
		return 0;
	case VMI_RELOCATION_NONE:
		return len;
	default:
		BUG();
	}
}

} // namespace

// Picks the ROM call by the table slot a site refers to. Sites of other slots keep their code and
// reach the ROM, if at all, through the table.
KAPI unsigned vmi_patch(u8 type, u16 clobbers, void *insns, unsigned long eip, unsigned len)
{
	u8 *insnbuf = (u8 *)insns;
	switch (type) {
	case PARAVIRT_PATCH(pv_irq_ops.irq_disable):
		return patch_internal(VMI_CALL_DisableInterrupts, len, insnbuf, eip);
	case PARAVIRT_PATCH(pv_irq_ops.irq_enable):
		return patch_internal(VMI_CALL_EnableInterrupts, len, insnbuf, eip);
	case PARAVIRT_PATCH(pv_irq_ops.restore_fl):
		return patch_internal(VMI_CALL_SetInterruptMask, len, insnbuf, eip);
	case PARAVIRT_PATCH(pv_irq_ops.save_fl):
		return patch_internal(VMI_CALL_GetInterruptMask, len, insnbuf, eip);
	case PARAVIRT_PATCH(pv_cpu_ops.iret):
		return patch_internal(VMI_CALL_IRET, len, insnbuf, eip);
	case PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit):
		return patch_internal(VMI_CALL_SYSEXIT, len, insnbuf, eip);
	default:
		return len;
	}
}

KAPI bool vmi_check_rom(const u8 *rom)
{
	if (rom16(rom, 0) != 0xaa55 || rom32(rom, 8) != VMI_ROM_SIGNATURE)
		return false;
	// The major version must match exactly; the minor one is only reported.
	u8 minor = rom[12], major = rom[13];
	if (major != VMI_API_REV_MAJOR) {
		printk(KERN_WARNING "VMI: Found mismatched rom version %d.%d\n", major, minor);
		return false;
	}
	u16 pci_off = rom16(rom, 24);
	if (!pci_off) {
		printk(KERN_WARNING "VMI: ROM does not contain PCI header.\n");
		return false;
	}
	const u8 *pci = rom + pci_off;
	// A foreign vendor or device number only draws a warning, and the ROM is still accepted.
	if (rom16(pci, 4) != 0x15ad || rom16(pci, 6) != 0x0801)
		printk(KERN_WARNING "VMI: ROM from unknown manufacturer\n");
	const char *manufacturer = "UNKNOWN", *product = "UNKNOWN";
	// The Plug and Play header is optional. A zero offset, for the header or for either string,
	// leaves "UNKNOWN" in the message. String offsets count from the start of the ROM, not of the
	// header.
	if (u16 pnp_off = rom16(rom, 26)) {
		const u8 *pnp = rom + pnp_off;
		if (u16 m = rom16(pnp, 14))
			manufacturer = (const char *)rom + m;
		if (u16 p = rom16(pnp, 16))
			product = (const char *)rom + p;
	}
	printk(KERN_INFO "VMI: Found %s %s, API version %d.%d, ROM version %d.%d\n", manufacturer, product, major,
	       minor, pci[19], pci[18]);
	return true;
}

KAPI void __init vmi_activate(void)
{
	pv_info.paravirt_enabled = 1;
	unsigned short cs;
	__asm__("movw %%cs, %0" : "=r"(cs));
	// The low two bits of CS are the privilege level the kernel really runs at, which a hypervisor
	// may have made other than 0: a selector of 0x61 gives 1.
	pv_info.kernel_rpl = cs & 3;
	pv_info.name = "vmi";
	// Must be set before vmi_init calls apply_paravirt, which patches the sites through this hook.
	pv_init_ops.patch = vmi_patch;

	para_wrap(pv_cpu_ops.cpuid, vmi_cpuid, vmi_ops.cpuid, VMI_CALL_CPUID, "CPUID");
	para_fill(pv_cpu_ops.clts, VMI_CALL_CLTS, "CLTS");
	para_fill(pv_cpu_ops.get_debugreg, VMI_CALL_GetDR, "GetDR");
	para_fill(pv_cpu_ops.set_debugreg, VMI_CALL_SetDR, "SetDR");
	para_fill(pv_cpu_ops.read_cr0, VMI_CALL_GetCR0, "GetCR0");
	para_fill(pv_mmu_ops.read_cr2, VMI_CALL_GetCR2, "GetCR2");
	para_fill(pv_mmu_ops.read_cr3, VMI_CALL_GetCR3, "GetCR3");
	para_fill(pv_cpu_ops.read_cr4, VMI_CALL_GetCR4, "GetCR4");
	para_fill(pv_cpu_ops.write_cr0, VMI_CALL_SetCR0, "SetCR0");
	para_fill(pv_mmu_ops.write_cr2, VMI_CALL_SetCR2, "SetCR2");
	para_fill(pv_mmu_ops.write_cr3, VMI_CALL_SetCR3, "SetCR3");
	para_fill(pv_cpu_ops.write_cr4, VMI_CALL_SetCR4, "SetCR4");
	para_fill(pv_irq_ops.save_fl, VMI_CALL_GetInterruptMask, "GetInterruptMask");
	para_fill(pv_irq_ops.restore_fl, VMI_CALL_SetInterruptMask, "SetInterruptMask");
	para_fill(pv_irq_ops.irq_disable, VMI_CALL_DisableInterrupts, "DisableInterrupts");
	para_fill(pv_irq_ops.irq_enable, VMI_CALL_EnableInterrupts, "EnableInterrupts");
	para_fill(pv_cpu_ops.wbinvd, VMI_CALL_WBINVD, "WBINVD");
	para_fill(pv_cpu_ops.read_tsc, VMI_CALL_RDTSC, "RDTSC");
	para_wrap(pv_cpu_ops.load_tr_desc, vmi_set_tr, vmi_ops.set_tr, VMI_CALL_SetTR, "SetTR");
	para_wrap(pv_cpu_ops.set_ldt, vmi_set_ldt, vmi_ops.set_ldt, VMI_CALL_SetLDT, "SetLDT");
	para_fill(pv_cpu_ops.load_gdt, VMI_CALL_SetGDT, "SetGDT");
	para_fill(pv_cpu_ops.load_idt, VMI_CALL_SetIDT, "SetIDT");
	para_fill(pv_cpu_ops.store_gdt, VMI_CALL_GetGDT, "GetGDT");
	para_fill(pv_cpu_ops.store_idt, VMI_CALL_GetIDT, "GetIDT");
	para_fill(pv_cpu_ops.store_tr, VMI_CALL_GetTR, "GetTR");
	// Needs no ROM routine of its own: it goes through write_gdt_entry, whose slot is filled just
	// below.
	pv_cpu_ops.load_tls = vmi_load_tls;
	para_fill(pv_cpu_ops.write_ldt_entry, VMI_CALL_WriteLDTEntry, "WriteLDTEntry");
	para_fill(pv_cpu_ops.write_gdt_entry, VMI_CALL_WriteGDTEntry, "WriteGDTEntry");
	para_fill(pv_cpu_ops.write_idt_entry, VMI_CALL_WriteIDTEntry, "WriteIDTEntry");
	para_wrap(pv_cpu_ops.load_esp0, vmi_load_esp0, vmi_ops.update_kernel_stack, VMI_CALL_UpdateKernelStack,
		  "UpdateKernelStack");
	para_fill(pv_cpu_ops.set_iopl_mask, VMI_CALL_SetIOPLMask, "SetIOPLMask");
	para_fill(pv_cpu_ops.io_delay, VMI_CALL_IODelay, "IODelay");
	para_wrap(pv_cpu_ops.lazy_mode.enter, vmi_enter_lazy_cpu, vmi_ops.set_lazy_mode, VMI_CALL_SetLazyMode,
		  "SetLazyMode");
	para_wrap(pv_cpu_ops.lazy_mode.leave, vmi_leave_lazy, vmi_ops.set_lazy_mode, VMI_CALL_SetLazyMode,
		  "SetLazyMode");
	para_wrap(pv_mmu_ops.lazy_mode.enter, vmi_enter_lazy_mmu, vmi_ops.set_lazy_mode, VMI_CALL_SetLazyMode,
		  "SetLazyMode");
	para_wrap(pv_mmu_ops.lazy_mode.leave, vmi_leave_lazy, vmi_ops.set_lazy_mode, VMI_CALL_SetLazyMode,
		  "SetLazyMode");
	para_wrap(pv_mmu_ops.flush_tlb_user, vmi_flush_tlb_user, vmi_ops.flush_tlb, VMI_CALL_FlushTLB, "FlushTLB");
	para_wrap(pv_mmu_ops.flush_tlb_kernel, vmi_flush_tlb_kernel, vmi_ops.flush_tlb, VMI_CALL_FlushTLB,
		  "FlushTLB");
	para_fill(pv_mmu_ops.flush_tlb_single, VMI_CALL_InvalPage, "InvalPage");

	// One ROM routine backs several slots here, so it is looked up once and the wrappers are
	// installed as a group; otherwise all of them stay as they were.
	if (vmi_rom_routine(vmi_ops.set_pte, VMI_CALL_SetPxE)) {
		pv_mmu_ops.set_pte = vmi_set_pte;
		pv_mmu_ops.set_pte_at = vmi_set_pte_at;
		pv_mmu_ops.set_pmd = vmi_set_pmd;
	}
	if (vmi_rom_routine(vmi_ops.update_pte, VMI_CALL_UpdatePxE)) {
		pv_mmu_ops.pte_update = vmi_update_pte;
		pv_mmu_ops.pte_update_defer = vmi_update_pte_defer;
	}
	if (vmi_rom_routine(vmi_ops.allocate_page, VMI_CALL_AllocatePage)) {
		pv_mmu_ops.alloc_pt = vmi_allocate_pt;
		pv_mmu_ops.alloc_pd = vmi_allocate_pd;
		pv_mmu_ops.alloc_pd_clone = vmi_allocate_pd_clone;
	}
	if (vmi_rom_routine(vmi_ops.release_page, VMI_CALL_ReleasePage)) {
		pv_mmu_ops.release_pt = vmi_release_pt;
		pv_mmu_ops.release_pd = vmi_release_pd;
	}
	if (vmi_rom_routine(vmi_ops.set_linear_mapping, VMI_CALL_SetLinearMapping))
		pv_mmu_ops.kmap_atomic_pte = vmi_kmap_atomic_pte;

	// These sites are jumped to and must all be patched: a call through
	// the table would land on the poison.
	pv_cpu_ops.irq_enable_sysexit = (void (*)(void))0xfeedbab0;
	pv_cpu_ops.iret = (void (*)(void))0x0badbab0;

	para_wrap(pv_apic_ops.startup_ipi_hook, vmi_startup_ipi_hook, vmi_ops.set_initial_ap_state,
		  VMI_CALL_SetInitialAPState, "SetInitialAPState");
	para_fill(pv_apic_ops.apic_read, VMI_CALL_APICRead, "APICRead");
	para_fill(pv_apic_ops.apic_write, VMI_CALL_APICWrite, "APICWrite");
	para_fill(pv_apic_ops.apic_write_atomic, VMI_CALL_APICWrite, "APICWrite");

	// Does its own lookups and replaces the time and APIC clock hooks, unless the option disabled
	// it or the ROM offers no cycle frequency call.
	vmi_time_setup(disable_vmi_timer);

	para_fill(pv_irq_ops.safe_halt, VMI_CALL_Halt, "Halt");
}

KAPI void __init vmi_init(void)
{
	// A ROM pointer that is already set skips the scan. Otherwise 64 places are tried, every 2 KB
	// from 0xc0000 up to 0xe0000, and the first ROM that passes the check wins.
	if (!vmi_rom) {
		for (unsigned long phys = 0xc0000; phys < 0xe0000; phys += 2048) {
			const u8 *rom = (const u8 *)__va(phys);
			if (vmi_check_rom(rom)) {
				vmi_rom = rom;
				break;
			}
		}
	}
	if (!vmi_rom)
		return;

	// The header gives the lowest address the ROM wants kept free; negated in 32 bits, it becomes
	// the size up to 4 GB. For example, 0xfc000000 reserves 0x04000000 bytes, 64 MB.
	reserve_top_address(-rom32(vmi_rom, 16));

	unsigned long flags;
	local_irq_save(flags);
	auto rom_init = (int (*)(void))(vmi_rom + VMI_ROM_INIT);
	// Nonzero means failure: the tables and call sites are then left untouched and the kernel goes
	// on with its native operations.
	if (rom_init()) {
		printk(KERN_ERR "VMI ROM failed to initialize!");
	} else {
		vmi_activate();
		// Follows vmi_activate because patching needs its hook, and comes before interrupts return
		// because the iret slot now holds a poison address.
		apply_paravirt(__parainstructions, __parainstructions_end);
		// Describes all of low memory as slot 0: max_low_pfn pages at PAGE_OFFSET, starting with
		// page frame 0. The pointer stays null if the ROM lacks the routine.
		if (vmi_ops.set_linear_mapping)
			vmi_ops.set_linear_mapping(0, PAGE_OFFSET, (u32)max_low_pfn, 0);
	}
	no_timer_check = 1;
	local_irq_restore(flags);
}
