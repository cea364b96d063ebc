// Segment descriptors: the per-CPU GDT, the IDT and task-state descriptors,
// and the helpers that build and load them. Every load and every descriptor
// write goes through pv_cpu_ops, so a hypervisor sees them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <asm/paravirt.h>
#include <asm/percpu.h>

// One 8-byte descriptor as two 32-bit halves.
struct desc_struct {
	u32 a, b;
};
static_assert(sizeof(struct desc_struct) == 8);

// The 6-byte operand of lgdt/lidt/sgdt/sidt.
struct desc_ptr {
	u16 size;
	unsigned long address;
} __packed;
static_assert(sizeof(struct desc_ptr) == 6);

// GDT layout (selector = entry * 8, user ones | 3).
#define GDT_ENTRIES 32
#define GDT_SIZE (GDT_ENTRIES * 8)
#define GDT_ENTRY_TLS_MIN 6
#define GDT_ENTRY_TLS_ENTRIES 3
#define GDT_ENTRY_TLS_MAX (GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES - 1)
#define GDT_ENTRY_KERNEL_CS 12
#define GDT_ENTRY_KERNEL_DS 13
#define GDT_ENTRY_DEFAULT_USER_CS 14
#define GDT_ENTRY_DEFAULT_USER_DS 15
#define GDT_ENTRY_TSS 16
#define GDT_ENTRY_LDT 17
#define GDT_ENTRY_PERCPU 27
#define GDT_ENTRY_DOUBLEFAULT_TSS 31

#define __TSS_SEL (GDT_ENTRY_TSS * 8)
#define __LDT_SEL (GDT_ENTRY_LDT * 8)
#define __KERNEL_PERCPU_SEL (GDT_ENTRY_PERCPU * 8)

// System descriptor types (present bit included).
#define DESCTYPE_TSS 0x89 // available 32-bit TSS
#define DESCTYPE_LDT 0x82
#define DESCTYPE_INT 0x8e // interrupt gate
#define DESCTYPE_TRAP 0x8f
#define DESCTYPE_TASK 0x85
#define DESCTYPE_DPL3 0x60

// The limit of a TSS with its I/O bitmap, as loaded into every TSS descriptor.
#define TSS_DESC_LIMIT 0x2073

struct gdt_page {
	struct desc_struct gdt[GDT_ENTRIES];
} __aligned(4096);
static_assert(sizeof(struct gdt_page) == 4096);

// The boot entry loads the template by its plain symbol name.
KAPI struct gdt_page per_cpu__gdt_page __asm__("gdt_page");
KAPI struct desc_struct idt_table[256];
KAPI struct desc_ptr idt_descr;
KAPI struct desc_ptr early_gdt_descr;

static inline struct desc_struct *get_cpu_gdt_table(unsigned int cpu) { return per_cpu(gdt_page, cpu).gdt; }

// A gate: handler offset split around the segment selector.
static inline void pack_gate(u32 *a, u32 *b, unsigned long base, unsigned short seg, unsigned char type,
			     unsigned char flags)
{
	*a = ((u32)seg << 16) | (base & 0xffff);
	*b = (base & 0xffff0000) | (((u32)type | flags) & 0xff) << 8;
}

// A segment or system descriptor: byte-granular limit unless flags say 4 KB.
static inline void pack_descriptor(u32 *a, u32 *b, unsigned long base, unsigned long limit, unsigned char type,
				   unsigned char flags)
{
	*a = ((base & 0xffff) << 16) | (limit & 0xffff);
	*b = (base & 0xff000000) | ((base & 0xff0000) >> 16) | (limit & 0x000f0000) | ((u32)type << 8) |
	     ((u32)(flags & 0xf) << 20);
}

static inline void write_gdt_entry(struct desc_struct *dt, int entry, u32 a, u32 b)
{
	PVOP_VCALL(pv_cpu_ops.write_gdt_entry, dt, entry, a, b);
}
static inline void write_ldt_entry(struct desc_struct *dt, int entry, u32 a, u32 b)
{
	PVOP_VCALL(pv_cpu_ops.write_ldt_entry, dt, entry, a, b);
}
static inline void write_idt_entry(struct desc_struct *dt, int entry, u32 a, u32 b)
{
	PVOP_VCALL(pv_cpu_ops.write_idt_entry, dt, entry, a, b);
}

static inline void load_gdt(const struct desc_ptr *dtr) { PVOP_VCALL(pv_cpu_ops.load_gdt, dtr); }
static inline void load_idt(const struct desc_ptr *dtr) { PVOP_VCALL(pv_cpu_ops.load_idt, dtr); }
static inline void store_gdt(struct desc_ptr *dtr) { PVOP_VCALL(pv_cpu_ops.store_gdt, dtr); }
static inline void store_idt(struct desc_ptr *dtr) { PVOP_VCALL(pv_cpu_ops.store_idt, dtr); }
static inline void load_tr_desc(void) { PVOP_VCALL(pv_cpu_ops.load_tr_desc); }
static inline unsigned long store_tr(void) { return PVOP_CALL(unsigned long, pv_cpu_ops.store_tr); }
static inline void set_ldt(const void *addr, unsigned entries) { PVOP_VCALL(pv_cpu_ops.set_ldt, addr, entries); }
static inline void load_TLS(struct thread_struct *t, unsigned int cpu) { PVOP_VCALL(pv_cpu_ops.load_tls, t, cpu); }

// Installs an IDT gate for vector 'gate' (trap engineer's set_*_gate use it).
static inline void _set_gate(int gate, unsigned int type, const void *addr, unsigned short seg)
{
	u32 a, b;
	pack_gate(&a, &b, (unsigned long)addr, seg, type, 0);
	write_idt_entry(idt_table, gate, a, b);
}

// An available-TSS descriptor in this CPU's GDT slot 'entry'.
static inline void __set_tss_desc(unsigned int cpu, unsigned int entry, const void *addr)
{
	u32 a, b;
	pack_descriptor(&a, &b, (unsigned long)addr, TSS_DESC_LIMIT, DESCTYPE_TSS, 0);
	write_gdt_entry(get_cpu_gdt_table(cpu), entry, a, b);
}
#define set_tss_desc(cpu, addr) __set_tss_desc(cpu, GDT_ENTRY_TSS, addr)

static inline void set_ldt_desc(unsigned int cpu, const void *addr, unsigned int entries)
{
	u32 a, b;
	pack_descriptor(&a, &b, (unsigned long)addr, entries * 8 - 1, DESCTYPE_LDT, 0);
	write_gdt_entry(get_cpu_gdt_table(cpu), GDT_ENTRY_LDT, a, b);
}

static inline unsigned long get_desc_base(const struct desc_struct *d)
{
	return (d->a >> 16) | ((d->b & 0xff) << 16) | (d->b & 0xff000000);
}

static inline void clear_LDT(void) { set_ldt(nullptr, 0); }

// ---- Descriptors that user programs define (LDT entries, TLS slots) ----

#include <asm/ldt.h>
#include <kavix/errno.h>

// The empty record clears a descriptor (two zero words).
static inline bool LDT_empty(const struct user_desc *info)
{
	return info->base_addr == 0 && info->limit == 0 && info->contents == 0 && info->read_exec_only == 1 &&
	       info->seg_32bit == 0 && info->limit_in_pages == 0 && info->seg_not_present == 1 &&
	       info->useable == 0;
}

// A privilege-3 code or data segment described by the record.
static inline struct desc_struct desc_from_user(const struct user_desc *info)
{
	struct desc_struct d;
	d.a = ((info->base_addr & 0x0000ffff) << 16) | (info->limit & 0x0ffff);
	d.b = (info->base_addr & 0xff000000) | ((info->base_addr & 0x00ff0000) >> 16) | (info->limit & 0xf0000) |
	      ((info->read_exec_only ^ 1) << 9) | (info->contents << 10) | ((info->seg_not_present ^ 1) << 15) |
	      (info->seg_32bit << 22) | (info->limit_in_pages << 23) | (info->useable << 20) | 0x7000;
	return d;
}

// The record back from a descriptor; entry_number is left to the caller.
static inline void desc_to_user(const struct desc_struct *d, struct user_desc *info)
{
	info->base_addr = get_desc_base(d);
	info->limit = (d->a & 0xffff) | (d->b & 0xf0000);
	info->seg_32bit = (d->b >> 22) & 1;
	info->contents = (d->b >> 10) & 3;
	info->read_exec_only = !((d->b >> 9) & 1);
	info->limit_in_pages = (d->b >> 23) & 1;
	info->seg_not_present = !((d->b >> 15) & 1);
	info->useable = (d->b >> 20) & 1;
}

// modify_ldt's write: checks the record and gives the descriptor to store,
// or a negated error. Old-mode writes may not define code segments and never
// keep the useable bit; new-mode writes may define a code segment only as
// not present.
static inline int ldt_encode_write(const struct user_desc *info, bool oldmode, struct desc_struct *out)
{
	if (info->entry_number >= LDT_ENTRIES)
		return -EINVAL;
	if (info->contents == MODIFY_LDT_CONTENTS_CODE && (oldmode || !info->seg_not_present))
		return -EINVAL;
	if (info->base_addr == 0 && info->limit == 0 && (oldmode || LDT_empty(info))) {
		out->a = out->b = 0;
		return 0;
	}
	*out = desc_from_user(info);
	if (oldmode)
		out->b &= ~(1u << 20);
	return 0;
}
