// Replaceable tables of privileged processor operations. They start out with
// the native (bare-hardware) routines; a hypervisor back-end overwrites slots
// before anything else runs, and the recorded call sites are then patched.
// Slots take their arguments in EAX, EDX, ECX, then the stack (the
// interrupt-flag table excepted, see below).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

// The register convention of every table slot that takes arguments: the
// patch templates rely on it (a one-argument slot finds it in EAX). It means
// nothing for a slot without arguments, which is declared without it.
#define __pvregs __attribute__((regparm(3)))

struct desc_struct;
struct desc_ptr;
struct tss_struct;
struct thread_struct;
struct mm_struct;
struct task_struct;
struct page;

// Page-table values are plain 32-bit words at this interface.
typedef unsigned long pv_pteval_t;

struct pv_info {
	unsigned int kernel_rpl;
	int shared_kernel_pmd;
	int paravirt_enabled;
	const char *name;
};

struct pv_lazy_ops {
	void (*enter)(void);
	void (*leave)(void);
};

struct pv_init_ops {
	// Rewrites one call site: returns how many bytes of insnbuf now hold
	// replacement code (never more than len).
	unsigned (*patch)(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned len) __pvregs;
	void (*arch_setup)(void);
	char *(*memory_setup)(void);
	void (*post_allocator_init)(void);
	void (*banner)(void);
};

struct pv_time_ops {
	void (*time_init)(void);
	unsigned long (*get_wallclock)(void);
	int (*set_wallclock)(unsigned long seconds) __pvregs;
	unsigned long long (*sched_clock)(void);
	unsigned long (*get_cpu_khz)(void);
};

struct pv_cpu_ops {
	unsigned long (*get_debugreg)(int regno) __pvregs;
	void (*set_debugreg)(int regno, unsigned long value) __pvregs;
	void (*clts)(void);
	unsigned long (*read_cr0)(void);
	void (*write_cr0)(unsigned long) __pvregs;
	unsigned long (*read_cr4_safe)(void);
	unsigned long (*read_cr4)(void);
	void (*write_cr4)(unsigned long) __pvregs;
	void (*load_tr_desc)(void);
	void (*load_gdt)(const struct desc_ptr *) __pvregs;
	void (*load_idt)(const struct desc_ptr *) __pvregs;
	void (*store_gdt)(struct desc_ptr *) __pvregs;
	void (*store_idt)(struct desc_ptr *) __pvregs;
	void (*set_ldt)(const void *desc, unsigned entries) __pvregs;
	unsigned long (*store_tr)(void);
	void (*load_tls)(struct thread_struct *t, unsigned int cpu) __pvregs;
	void (*write_ldt_entry)(struct desc_struct *dt, int entrynum, u32 low, u32 high) __pvregs;
	void (*write_gdt_entry)(struct desc_struct *dt, int entrynum, u32 low, u32 high) __pvregs;
	void (*write_idt_entry)(struct desc_struct *dt, int entrynum, u32 low, u32 high) __pvregs;
	void (*load_esp0)(struct tss_struct *tss, struct thread_struct *t) __pvregs;
	void (*set_iopl_mask)(unsigned mask) __pvregs;
	void (*wbinvd)(void);
	void (*io_delay)(void);
	void (*cpuid)(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx) __pvregs;
	u64 (*read_msr)(unsigned int msr, int *err) __pvregs;
	int (*write_msr)(unsigned int msr, unsigned low, unsigned high) __pvregs;
	u64 (*read_tsc)(void);
	u64 (*read_pmc)(void);
	void (*irq_enable_sysexit)(void); // jumped to, never called
	void (*iret)(void);               // jumped to, never called
	struct pv_lazy_ops lazy_mode;
};

// The interrupt-flag slots keep the plain convention: all but restore_fl
// take no argument, and the recorded restore_fl site hands its flags in EAX
// and on the stack, so either convention finds them.
struct pv_irq_ops {
	void (*init_IRQ)(void);
	unsigned long (*save_fl)(void);
	void (*restore_fl)(unsigned long);
	void (*irq_disable)(void);
	void (*irq_enable)(void);
	void (*safe_halt)(void);
	void (*halt)(void);
};

struct pv_apic_ops {
	void (*apic_write)(unsigned long reg, unsigned long v) __pvregs;
	void (*apic_write_atomic)(unsigned long reg, unsigned long v) __pvregs;
	unsigned long (*apic_read)(unsigned long reg) __pvregs;
	void (*setup_boot_clock)(void);
	void (*setup_secondary_clock)(void);
	void (*startup_ipi_hook)(int phys_apicid, unsigned long start_eip, unsigned long start_esp) __pvregs;
};

struct pv_mmu_ops {
	void (*pagetable_setup_start)(void *base) __pvregs;
	void (*pagetable_setup_done)(void *base) __pvregs;
	unsigned long (*read_cr2)(void);
	void (*write_cr2)(unsigned long) __pvregs;
	unsigned long (*read_cr3)(void);
	void (*write_cr3)(unsigned long) __pvregs;
	void (*activate_mm)(struct mm_struct *prev, struct mm_struct *next) __pvregs;
	void (*dup_mmap)(struct mm_struct *oldmm, struct mm_struct *mm) __pvregs;
	void (*exit_mmap)(struct mm_struct *mm) __pvregs;
	void (*flush_tlb_user)(void);
	void (*flush_tlb_kernel)(void);
	void (*flush_tlb_single)(unsigned long addr) __pvregs;
	void (*flush_tlb_others)(const void *cpumask, struct mm_struct *mm, unsigned long va) __pvregs;
	void (*alloc_pt)(struct mm_struct *mm, u32 pfn) __pvregs;
	void (*alloc_pd)(u32 pfn) __pvregs;
	void (*alloc_pd_clone)(u32 pfn, u32 clonepfn, u32 start, u32 count) __pvregs;
	void (*release_pt)(u32 pfn) __pvregs;
	void (*release_pd)(u32 pfn) __pvregs;
	void (*set_pte)(pv_pteval_t *ptep, pv_pteval_t pteval) __pvregs;
	void (*set_pte_at)(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep, pv_pteval_t pteval) __pvregs;
	void (*set_pmd)(pv_pteval_t *pmdp, pv_pteval_t pmdval) __pvregs;
	void (*pte_update)(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep) __pvregs;
	void (*pte_update_defer)(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep) __pvregs;
	unsigned long (*pte_val)(pv_pteval_t) __pvregs;
	unsigned long (*pgd_val)(pv_pteval_t) __pvregs;
	pv_pteval_t (*make_pte)(unsigned long) __pvregs;
	pv_pteval_t (*make_pgd)(unsigned long) __pvregs;
	void *(*kmap_atomic_pte)(struct page *page, int type) __pvregs;
	struct pv_lazy_ops lazy_mode;
};

KAPI struct pv_info pv_info;
KAPI struct pv_init_ops pv_init_ops;
KAPI struct pv_time_ops pv_time_ops;
KAPI struct pv_cpu_ops pv_cpu_ops;
KAPI struct pv_irq_ops pv_irq_ops;
KAPI struct pv_apic_ops pv_apic_ops;
KAPI struct pv_mmu_ops pv_mmu_ops;

// The six tables laid end to end: a call site's patch type is its slot's
// index here.
struct paravirt_patch_template {
	struct pv_init_ops pv_init_ops;
	struct pv_time_ops pv_time_ops;
	struct pv_cpu_ops pv_cpu_ops;
	struct pv_irq_ops pv_irq_ops;
	struct pv_apic_ops pv_apic_ops;
	struct pv_mmu_ops pv_mmu_ops;
};

#define PARAVIRT_PATCH(x) (__builtin_offsetof(struct paravirt_patch_template, x) / sizeof(void *))
#define PARAVIRT_NR_TYPES (sizeof(struct paravirt_patch_template) / sizeof(void *))

static_assert(sizeof(struct pv_info) == 16);
static_assert(sizeof(struct pv_init_ops) == 5 * sizeof(void *));
static_assert(sizeof(struct pv_time_ops) == 5 * sizeof(void *));
static_assert(sizeof(struct pv_cpu_ops) == 32 * sizeof(void *));
static_assert(sizeof(struct pv_irq_ops) == 7 * sizeof(void *));
static_assert(sizeof(struct pv_apic_ops) == 6 * sizeof(void *));
static_assert(sizeof(struct pv_mmu_ops) == 30 * sizeof(void *));
static_assert(PARAVIRT_NR_TYPES == 85);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.clts) == 12);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.read_tsc) == 36);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit) == 38);
static_assert(PARAVIRT_PATCH(pv_cpu_ops.iret) == 39);
static_assert(PARAVIRT_PATCH(pv_irq_ops.save_fl) == 43);
static_assert(PARAVIRT_PATCH(pv_irq_ops.irq_enable) == 46);
static_assert(PARAVIRT_PATCH(pv_mmu_ops.read_cr2) == 57);
static_assert(PARAVIRT_PATCH(pv_mmu_ops.write_cr3) == 60);

// Clobber masks of a call site.
#define CLBR_NONE 0
#define CLBR_EAX 1
#define CLBR_ECX 2
#define CLBR_EDX 4
#define CLBR_ANY 7

// One recorded call site (section .parainstructions).
struct paravirt_patch_site {
	u8 *instr;
	u8 instrtype;
	u8 len;
	u16 clobbers;
};
static_assert(sizeof(struct paravirt_patch_site) == 8);

KAPI struct paravirt_patch_site __parainstructions[], __parainstructions_end[];

// ---- Patch routines ----
KAPI unsigned native_patch(u8 type, u16 clobbers, void *ibuf, unsigned long addr, unsigned len) __pvregs;
KAPI unsigned paravirt_patch_default(u8 type, u16 clobbers, void *ibuf, unsigned long addr, unsigned len);
KAPI unsigned paravirt_patch_insns(void *insnbuf, unsigned len, const char *start, const char *end);
KAPI unsigned paravirt_patch_call(void *insnbuf, const void *target, u16 tgt_clobbers, unsigned long addr,
				  u16 site_clobbers, unsigned len);
KAPI unsigned paravirt_patch_jmp(void *insnbuf, const void *target, unsigned long addr, unsigned len);
KAPI unsigned paravirt_patch_nop(void);
KAPI unsigned paravirt_patch_ignore(unsigned len);
KAPI void _paravirt_nop(void);

// ---- Lazy modes ----
enum paravirt_lazy_mode {
	PARAVIRT_LAZY_NONE = 0,
	PARAVIRT_LAZY_MMU = 1,
	PARAVIRT_LAZY_CPU = 2,
};
KAPI void paravirt_enter_lazy_mmu(void);
KAPI void paravirt_leave_lazy_mmu(void);
KAPI void paravirt_enter_lazy_cpu(void);
KAPI void paravirt_leave_lazy_cpu(void);
KAPI void paravirt_leave_lazy(enum paravirt_lazy_mode mode);
KAPI enum paravirt_lazy_mode paravirt_get_lazy_mode(void);


// ---- Native operations (the default table entries) ----
KAPI unsigned long native_get_debugreg(int regno) __pvregs;
KAPI void native_set_debugreg(int regno, unsigned long value) __pvregs;
KAPI void native_clts(void);
KAPI unsigned long native_read_cr0(void);
KAPI void native_write_cr0(unsigned long val) __pvregs;
KAPI unsigned long native_read_cr2(void);
KAPI void native_write_cr2(unsigned long val) __pvregs;
KAPI unsigned long native_read_cr3(void);
KAPI void native_write_cr3(unsigned long val) __pvregs;
KAPI unsigned long native_read_cr4(void);
KAPI unsigned long native_read_cr4_safe(void);
KAPI void native_write_cr4(unsigned long val) __pvregs;
KAPI void native_load_tr_desc(void);
KAPI void native_load_gdt(const struct desc_ptr *dtr) __pvregs;
KAPI void native_load_idt(const struct desc_ptr *dtr) __pvregs;
KAPI void native_store_gdt(struct desc_ptr *dtr) __pvregs;
KAPI void native_store_idt(struct desc_ptr *dtr) __pvregs;
KAPI void native_set_ldt(const void *addr, unsigned entries) __pvregs;
KAPI unsigned long native_store_tr(void);
KAPI void native_load_tls(struct thread_struct *t, unsigned int cpu) __pvregs;
KAPI void write_dt_entry(struct desc_struct *dt, int entry, u32 entry_low, u32 entry_high) __pvregs;
KAPI void native_load_esp0(struct tss_struct *tss, struct thread_struct *thread) __pvregs;
KAPI void native_set_iopl_mask(unsigned mask) __pvregs;
KAPI void native_wbinvd(void);
KAPI void native_io_delay(void);
KAPI void native_cpuid(unsigned int *eax, unsigned int *ebx, unsigned int *ecx, unsigned int *edx) __pvregs;
KAPI u64 native_read_msr_safe(unsigned int msr, int *err) __pvregs;
KAPI int native_write_msr_safe(unsigned int msr, unsigned low, unsigned high) __pvregs;
KAPI u64 native_read_tsc(void);
KAPI u64 native_read_pmc(void);
KAPI void native_irq_enable_sysexit(void);
KAPI void native_iret(void);
KAPI unsigned long native_save_fl(void);
KAPI void native_restore_fl(unsigned long flags);
KAPI void native_irq_disable(void);
KAPI void native_irq_enable(void);
KAPI void native_safe_halt(void);
KAPI void native_halt(void);
KAPI void native_init_IRQ(void);
KAPI unsigned long native_apic_read(unsigned long reg) __pvregs;
KAPI void native_apic_write(unsigned long reg, unsigned long v) __pvregs;
KAPI void native_apic_write_atomic(unsigned long reg, unsigned long v) __pvregs;
KAPI void native_flush_tlb(void);
KAPI void native_flush_tlb_global(void);
KAPI void native_flush_tlb_single(unsigned long addr) __pvregs;
KAPI void native_pagetable_setup_start(void *base) __pvregs;
KAPI void native_pagetable_setup_done(void *base) __pvregs;
KAPI void native_set_pte(pv_pteval_t *ptep, pv_pteval_t pteval) __pvregs;
KAPI void native_set_pte_at(struct mm_struct *mm, unsigned long addr, pv_pteval_t *ptep, pv_pteval_t pteval) __pvregs;
KAPI void native_set_pmd(pv_pteval_t *pmdp, pv_pteval_t pmdval) __pvregs;
KAPI unsigned long native_pte_val(pv_pteval_t pte) __pvregs;
KAPI unsigned long native_pgd_val(pv_pteval_t pgd) __pvregs;
KAPI pv_pteval_t native_make_pte(unsigned long val) __pvregs;
KAPI pv_pteval_t native_make_pgd(unsigned long val) __pvregs;
KAPI unsigned long native_get_wallclock(void);
KAPI int native_set_wallclock(unsigned long seconds) __pvregs;
KAPI void default_banner(void);

// Defined by the units that own them. Those with arguments are reached
// through adapters in paravirt.cpp, as their owners use the plain convention.
KAPI char *machine_specific_memory_setup(void);
KAPI void hpet_time_init(void);
KAPI void setup_boot_APIC_clock(void);
KAPI void setup_secondary_APIC_clock(void);
KAPI void native_flush_tlb_others(const void *cpumask, struct mm_struct *mm, unsigned long va);

// Claims every I/O port and memory address for a guest without devices.
KAPI int paravirt_disable_iospace(void);

// ---- Thin entry points ----
KAPI char *memory_setup(void);

// ---- Recorded call sites ----
// A site is an indirect call through its slot; the record lets the patcher
// replace it with the inline instruction or a direct call.
#define _paravirt_site(type, clobber, ops)                                    \
	"771:\n\t" ops "\n772:\n"                                           \
	".pushsection .parainstructions,\"a\"\n"                            \
	" .balign 4\n"                                                      \
	" .long 771b\n"                                                     \
	" .byte " type "\n"                                                 \
	" .byte 772b-771b\n"                                                \
	" .short " clobber "\n"                                             \
	".popsection\n"

#ifndef __KAVIX_HOSTED_TEST
#define PVOP_SITE_CALL _paravirt_site("%c[pv_type]", "%c[pv_clobber]", "call *%[pv_op]")
#define PVOP_SITE_ARGS(slot, clobber) \
	[pv_type] "i"(PARAVIRT_PATCH(slot)), [pv_clobber] "i"(clobber), [pv_op] "m"(slot)

// A recorded call of a table slot with up to four word arguments (EAX, EDX,
// ECX, then one on the stack: the slots' register convention). The slot's
// function may change EAX, ECX and EDX, so all three are outputs here; the
// site itself is the six-byte indirect call alone.
template <unsigned Type, typename... A>
static __always_inline unsigned long pvop_call(void *const *slot, A... args)
{
	static_assert(sizeof...(A) <= 4);
	unsigned long v[4] = {(unsigned long)args...};
	unsigned long a = v[0], d = v[1], c = v[2];
#define PVOP_ARGS_ [pv_type] "i"(Type), [pv_clobber] "i"(CLBR_ANY), [pv_op] "m"(*slot)
	if constexpr (sizeof...(A) == 0)
		__asm__ __volatile__(PVOP_SITE_CALL : "=a"(a), "=d"(d), "=c"(c) : PVOP_ARGS_ : "memory", "cc");
	else if constexpr (sizeof...(A) == 1)
		__asm__ __volatile__(PVOP_SITE_CALL : "+a"(a), "=d"(d), "=c"(c) : PVOP_ARGS_ : "memory", "cc");
	else if constexpr (sizeof...(A) == 2)
		__asm__ __volatile__(PVOP_SITE_CALL : "+a"(a), "+d"(d), "=c"(c) : PVOP_ARGS_ : "memory", "cc");
	else if constexpr (sizeof...(A) == 3)
		__asm__ __volatile__(PVOP_SITE_CALL : "+a"(a), "+d"(d), "+c"(c) : PVOP_ARGS_ : "memory", "cc");
	else
		__asm__ __volatile__("pushl %[a4]\n\t" PVOP_SITE_CALL "\n\taddl $4, %%esp"
				     : "+a"(a), "+d"(d), "+c"(c)
				     : [a4] "g"(v[3]), PVOP_ARGS_
				     : "memory", "cc");
	return a;
}

// The same for the slots with a 64-bit result (EDX:EAX).
template <unsigned Type, typename... A>
static __always_inline u64 pvop_call64(void *const *slot, A... args)
{
	static_assert(sizeof...(A) <= 2);
	unsigned long v[2] = {(unsigned long)args...};
	unsigned long a = v[0], d = v[1], c;
	if constexpr (sizeof...(A) == 0)
		__asm__ __volatile__(PVOP_SITE_CALL : "=a"(a), "=d"(d), "=c"(c) : PVOP_ARGS_ : "memory", "cc");
	else if constexpr (sizeof...(A) == 1)
		__asm__ __volatile__(PVOP_SITE_CALL : "+a"(a), "=d"(d), "=c"(c) : PVOP_ARGS_ : "memory", "cc");
	else
		__asm__ __volatile__(PVOP_SITE_CALL : "+a"(a), "+d"(d), "=c"(c) : PVOP_ARGS_ : "memory", "cc");
#undef PVOP_ARGS_
	return ((u64)d << 32) | a;
}

// PVOP_CALL(type, slot, args...) calls the slot through a recorded site and
// gives its result as `type`; PVOP_VCALL for slots without one. The unused
// decltype makes the compiler check the arguments against the slot's type.
#define PVOP_CALL(ret, slot, ...)                                                              \
	((void)sizeof(decltype((slot)(__VA_ARGS__)) *),                                        \
	 (ret)pvop_call<PARAVIRT_PATCH(slot)>((void *const *)&(slot) __VA_OPT__(, ) __VA_ARGS__))
#define PVOP_CALL64(slot, ...)                                                                  \
	((void)sizeof(decltype((slot)(__VA_ARGS__)) *),                                         \
	 pvop_call64<PARAVIRT_PATCH(slot)>((void *const *)&(slot) __VA_OPT__(, ) __VA_ARGS__))
#define PVOP_VCALL(slot, ...) ((void)PVOP_CALL(unsigned long, slot, __VA_ARGS__))

static inline unsigned long paravirt_read_cr2(void) { return PVOP_CALL(unsigned long, pv_mmu_ops.read_cr2); }
static inline unsigned long paravirt_read_cr3(void) { return PVOP_CALL(unsigned long, pv_mmu_ops.read_cr3); }
static inline void paravirt_write_cr3(unsigned long val) { PVOP_VCALL(pv_mmu_ops.write_cr3, val); }
static inline void paravirt_clts(void) { PVOP_VCALL(pv_cpu_ops.clts); }
static inline u64 paravirt_read_tsc(void) { return PVOP_CALL64(pv_cpu_ops.read_tsc); }

// The interrupt-flag sites keep ECX and EDX live: only EAX may change, so a
// native patch can put the bare instruction in place of the call. They are
// always inline: an out-of-line copy would turn each patched instruction
// back into a call.
#define PVOP_IRQ_SITE \
	_paravirt_site("%c[pv_type]", "%c[pv_clobber]", "pushl %%ecx; pushl %%edx; call *%[pv_op]; popl %%edx; popl %%ecx")

static __always_inline unsigned long paravirt_save_fl(void)
{
	unsigned long f;
	__asm__ __volatile__(PVOP_IRQ_SITE : "=a"(f) : PVOP_SITE_ARGS(pv_irq_ops.save_fl, CLBR_EAX) : "memory", "cc");
	return f;
}

static __always_inline void paravirt_restore_fl(unsigned long f)
{
	unsigned long a;
	__asm__ __volatile__(_paravirt_site("%c[pv_type]", "%c[pv_clobber]",
					    "pushl %%ecx; pushl %%edx; pushl %%eax; call *%[pv_op]; "
					    "popl %%eax; popl %%edx; popl %%ecx")
			     : "=a"(a)
			     : "0"(f), PVOP_SITE_ARGS(pv_irq_ops.restore_fl, CLBR_EAX)
			     : "memory", "cc");
}

static __always_inline void paravirt_irq_disable(void)
{
	unsigned long a;
	__asm__ __volatile__(PVOP_IRQ_SITE : "=a"(a) : PVOP_SITE_ARGS(pv_irq_ops.irq_disable, CLBR_EAX) : "memory", "cc");
}

static __always_inline void paravirt_irq_enable(void)
{
	unsigned long a;
	__asm__ __volatile__(PVOP_IRQ_SITE : "=a"(a) : PVOP_SITE_ARGS(pv_irq_ops.irq_enable, CLBR_EAX) : "memory", "cc");
}
#else
// Unit tests call the slots directly: nothing patches their text.
#define PVOP_CALL(ret, slot, ...) ((ret)(slot)(__VA_ARGS__))
#define PVOP_CALL64(slot, ...) ((slot)(__VA_ARGS__))
#define PVOP_VCALL(slot, ...) ((void)(slot)(__VA_ARGS__))
static inline unsigned long paravirt_read_cr2(void) { return pv_mmu_ops.read_cr2(); }
static inline unsigned long paravirt_read_cr3(void) { return pv_mmu_ops.read_cr3(); }
static inline void paravirt_write_cr3(unsigned long v) { pv_mmu_ops.write_cr3(v); }
static inline void paravirt_clts(void) { pv_cpu_ops.clts(); }
static inline u64 paravirt_read_tsc(void) { return pv_cpu_ops.read_tsc(); }
static inline unsigned long paravirt_save_fl(void) { return pv_irq_ops.save_fl(); }
static inline void paravirt_restore_fl(unsigned long f) { pv_irq_ops.restore_fl(f); }
static inline void paravirt_irq_disable(void) { pv_irq_ops.irq_disable(); }
static inline void paravirt_irq_enable(void) { pv_irq_ops.irq_enable(); }
#endif

// ---- Lazy modes and thin entry points, all through recorded sites ----
static inline void arch_enter_lazy_cpu_mode(void) { PVOP_VCALL(pv_cpu_ops.lazy_mode.enter); }
static inline void arch_leave_lazy_cpu_mode(void) { PVOP_VCALL(pv_cpu_ops.lazy_mode.leave); }
static inline void arch_enter_lazy_mmu_mode(void) { PVOP_VCALL(pv_mmu_ops.lazy_mode.enter); }
static inline void arch_leave_lazy_mmu_mode(void) { PVOP_VCALL(pv_mmu_ops.lazy_mode.leave); }

// Lets the hypervisor apply the queued page-table updates while batching
// goes on.
static inline void arch_flush_lazy_mmu_mode(void)
{
	if (unlikely(paravirt_get_lazy_mode() == PARAVIRT_LAZY_MMU)) {
		arch_leave_lazy_mmu_mode();
		arch_enter_lazy_mmu_mode();
	}
}

static inline void arch_flush_lazy_cpu_mode(void)
{
	if (unlikely(paravirt_get_lazy_mode() == PARAVIRT_LAZY_CPU)) {
		arch_leave_lazy_cpu_mode();
		arch_enter_lazy_cpu_mode();
	}
}

static inline void paravirt_arch_setup(void) { PVOP_VCALL(pv_init_ops.arch_setup); }
static inline void paravirt_post_allocator_init(void)
{
	if (pv_init_ops.post_allocator_init)
		PVOP_VCALL(pv_init_ops.post_allocator_init);
}
static inline int paravirt_enabled(void) { return pv_info.paravirt_enabled; }
static inline unsigned long get_wallclock(void) { return PVOP_CALL(unsigned long, pv_time_ops.get_wallclock); }
static inline int set_wallclock(unsigned long nowtime) { return PVOP_CALL(int, pv_time_ops.set_wallclock, nowtime); }
static inline void io_delay(void) { PVOP_VCALL(pv_cpu_ops.io_delay); }
static inline void wbinvd(void) { PVOP_VCALL(pv_cpu_ops.wbinvd); }
static inline void set_iopl_mask(unsigned mask) { PVOP_VCALL(pv_cpu_ops.set_iopl_mask, mask); }
