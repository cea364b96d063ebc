// Processor identification and per-CPU set-up: the boot template GDT that
// the entry code loads, the identification records and the vendor table,
// identify_cpu and its helpers, the per-CPU GDT switch and cpu_init. The
// vendor units correct what CPUID says; everything goes through pv_cpu_ops.
#include <asm/processor.h>
#include <asm/mtrr.h>
#include <asm/vdso.h>
#include <asm/i387.h>
#include <asm/traps.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/msr.h>
#include <asm/percpu.h>
#include <asm/ptrace.h>
#include <asm/asm-offsets.h>
#include <asm/bug.h>
#include <asm/mmu_context.h>
#include <kavix/mm_types.h>
#include <kavix/compiler.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/cmdline.h>
#include <kavix/cpumask.h>
#include <kavix/smp.h>
#include <kavix/sched.h>
#include <kavix/delay.h>
#include <asm/irqflags.h>

static_assert(__builtin_offsetof(cpuinfo_x86, x86) == CPUINFO_x86);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_vendor) == CPUINFO_x86_vendor);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_model) == CPUINFO_x86_model);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_mask) == CPUINFO_x86_mask);
static_assert(__builtin_offsetof(cpuinfo_x86, hard_math) == CPUINFO_hard_math);
static_assert(__builtin_offsetof(cpuinfo_x86, cpuid_level) == CPUINFO_cpuid_level);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_capability) == CPUINFO_x86_capability);
static_assert(__builtin_offsetof(cpuinfo_x86, x86_vendor_id) == CPUINFO_x86_vendor_id);

// Filled by the entry code before the zero-initialised data is set up, so it
// must live in initialised data.
// HLT is trusted until told otherwise; WP is unknown (-1) until mem_init has
// tried a supervisor write to a read-only page.
__section(".data") struct cpuinfo_x86 new_cpu_data = {.wp_works_ok = -1, .hlt_works_ok = 1, .cpuid_level = -1};
struct cpuinfo_x86 boot_cpu_data;
__section(".data") unsigned long mmu_cr4_features = 0;

// A flat segment descriptor: base, limit (4 KB units) and the access/flag bits.
static constexpr desc_struct gdt_entry(u32 flags, u32 base, u32 limit)
{
	return desc_struct{((base & 0xffff) << 16) | (limit & 0xffff),
			   (base & 0xff000000) | ((flags & 0xf0ff) << 8) | (limit & 0x000f0000) | ((base >> 16) & 0xff)};
}

// The template the per-CPU areas are copied from: 12 kernel code (0x60),
// 13 kernel data (0x68), 14 user code (0x73), 15 user data (0x7b),
// 27 per-CPU data (0xd8, based at the processor's per-CPU offset).
static constexpr gdt_page boot_gdt_template()
{
	gdt_page g = {};
	g.gdt[GDT_ENTRY_KERNEL_CS] = gdt_entry(0xc09a, 0, 0xfffff);
	g.gdt[GDT_ENTRY_KERNEL_DS] = gdt_entry(0xc092, 0, 0xfffff);
	g.gdt[GDT_ENTRY_DEFAULT_USER_CS] = gdt_entry(0xc0fa, 0, 0xfffff);
	g.gdt[GDT_ENTRY_DEFAULT_USER_DS] = gdt_entry(0xc0f2, 0, 0xfffff);
	g.gdt[GDT_ENTRY_PERCPU] = gdt_entry(0xc092, 0, 0xfffff);
	// The stack segment of returns to 16-bit user stacks; its base is set
	// on each such return.
	g.gdt[GDT_ENTRY_ESPFIX_SS] = gdt_entry(0xc092, 0, 0xfffff);
	return g;
}

// The boot entry loads this template by its plain name.
__section(".data.percpu") __aligned(4096) struct gdt_page per_cpu__gdt_page __asm__("gdt_page") = boot_gdt_template();
static_assert(boot_gdt_template().gdt[GDT_ENTRY_KERNEL_CS].a == 0x0000ffff &&
	      boot_gdt_template().gdt[GDT_ENTRY_KERNEL_CS].b == 0x00cf9a00);

DEFINE_PER_CPU(unsigned long, this_cpu_off) = 0;

// ---- Globals ----

struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
int cachesize_override = -1;
int disable_x86_fxsr;
int disable_x86_sep;
int disable_x86_serial_nr = 1;
int smp_num_siblings = 1;
cpumask_t cpu_initialized;

DEFINE_PER_CPU(struct cpuinfo_x86, cpu_info);
DEFINE_PER_CPU(struct tss_struct, init_tss) __aligned(64);

// The APIC driver's package id: the APIC id without its index bits.
static int phys_pkg_id(int apicid, int index_msb) { return apicid >> index_msb; }

// ---- The fallback vendor ----

static void default_init(struct cpuinfo_x86 *c)
{
	// Not much to do: name the processors that cannot name themselves.
	if (c->cpuid_level == -1) {
		if (c->x86 == 4)
			strcpy(c->x86_model_id, "486");
		else if (c->x86 == 3)
			strcpy(c->x86_model_id, "386");
	}
}

static struct cpu_dev default_cpu = {
	.c_vendor = "Unknown",
	.c_ident = {},
	.c_models = {},
	.c_init = default_init,
	.c_identify = nullptr,
	.c_size_cache = nullptr,
};

// A processor without CPUID never reaches the vendor lookup: it is identified
// by the fallback record from the start.
struct cpu_dev *this_cpu = &default_cpu;

// ---- Options ----

static int __init cachesize_setup(char *str)
{
	get_option(&str, &cachesize_override);
	return 1;
}
__setup("cachesize=", cachesize_setup);

static int __init x86_fxsr_setup(char *s)
{
	disable_x86_fxsr = 1;
	// Also at once in the boot record: the early FPU set-up reads it.
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_FXSR);
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_XMM);
	return 1;
}
__setup("nofxsr", x86_fxsr_setup);

static int __init x86_sep_setup(char *s)
{
	disable_x86_sep = 1;
	return 1;
}
__setup("nosep", x86_sep_setup);

static int __init x86_serial_nr_setup(char *s)
{
	disable_x86_serial_nr = 0;
	return 1;
}
__setup("serialnumber", x86_serial_nr_setup);

// ---- Identification helpers ----

int get_model_name(struct cpuinfo_x86 *c)
{
	if (cpuid_eax(0x80000000) < 0x80000004)
		return 0;

	unsigned int *v = (unsigned int *)c->x86_model_id;
	cpuid(0x80000002, &v[0], &v[1], &v[2], &v[3]);
	cpuid(0x80000003, &v[4], &v[5], &v[6], &v[7]);
	cpuid(0x80000004, &v[8], &v[9], &v[10], &v[11]);
	c->x86_model_id[48] = 0;

	// Intel pads the name on the left: move it to the front.
	char *p = c->x86_model_id, *q = c->x86_model_id;
	while (*p == ' ')
		p++;
	if (p != q) {
		while (*p)
			*q++ = *p++;
		while (q <= &c->x86_model_id[48])
			*q++ = '\0';
	}
	return 1;
}

void display_cacheinfo(struct cpuinfo_x86 *c)
{
	unsigned int n, dummy, ecx, edx, l2size;

	n = cpuid_eax(0x80000000);
	if (n >= 0x80000005) {
		cpuid(0x80000005, &dummy, &dummy, &ecx, &edx);
		printk(KERN_INFO "CPU: L1 I Cache: %dK (%d bytes/line), D cache %dK (%d bytes/line)\n", edx >> 24,
		       edx & 0xFF, ecx >> 24, ecx & 0xFF);
		c->x86_cache_size = (ecx >> 24) + (edx >> 24);
	}

	if (n < 0x80000006)
		return;

	ecx = cpuid_ecx(0x80000006);
	l2size = ecx >> 16;

	if (this_cpu && this_cpu->c_size_cache)
		l2size = this_cpu->c_size_cache(c, l2size);

	if (cachesize_override != -1)
		l2size = cachesize_override;

	if (l2size == 0)
		return;

	c->x86_cache_size = l2size;
	printk(KERN_INFO "CPU: L2 Cache: %dK (%d bytes/line)\n", l2size, ecx & 0xFF);
}

// Family, model and stepping from leaf 1 EAX.
static void decode_signature(struct cpuinfo_x86 *c, unsigned int tfms)
{
	c->x86 = (tfms >> 8) & 15;
	c->x86_model = (tfms >> 4) & 15;
	if (c->x86 == 0xf)
		c->x86 += (tfms >> 20) & 0xff;
	if (c->x86 >= 0x6)
		c->x86_model += ((tfms >> 16) & 0xF) << 4;
	c->x86_mask = tfms & 15;
}

static void get_cpu_vendor(struct cpuinfo_x86 *c, int early)
{
	const char *v = c->x86_vendor_id;
	static int printed;

	for (int i = 0; i < X86_VENDOR_NUM; i++) {
		if (!cpu_devs[i])
			continue;
		if (!strcmp(v, cpu_devs[i]->c_ident[0]) ||
		    (cpu_devs[i]->c_ident[1] && !strcmp(v, cpu_devs[i]->c_ident[1]))) {
			c->x86_vendor = i;
			if (!early)
				this_cpu = cpu_devs[i];
			return;
		}
	}
	if (!printed) {
		printed++;
		printk(KERN_ERR "CPU: Vendor unknown, using generic init.\n");
		printk(KERN_ERR "CPU: Your system may be unstable.\n");
	}
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	this_cpu = &default_cpu;
}

// Can this EFLAGS bit be toggled?
static int flag_is_changeable_p(u32 flag)
{
#ifndef __KAVIX_HOSTED_TEST
	u32 f1, f2;
	__asm__("pushfl\n\t"
		"pushfl\n\t"
		"popl %0\n\t"
		"movl %0,%1\n\t"
		"xorl %2,%0\n\t"
		"pushl %0\n\t"
		"popfl\n\t"
		"pushfl\n\t"
		"popl %0\n\t"
		"popfl\n\t"
		: "=&r"(f1), "=&r"(f2)
		: "ir"(flag));
	return ((f1 ^ f2) & flag) != 0;
#else
	return kt_flag_is_changeable(flag);
#endif
}

static int have_cpuid_p(void) { return flag_is_changeable_p(X86_EFLAGS_ID); }

void cpu_detect(struct cpuinfo_x86 *c)
{
	cpuid(0x00000000, (unsigned int *)&c->cpuid_level, (unsigned int *)&c->x86_vendor_id[0],
	      (unsigned int *)&c->x86_vendor_id[8], (unsigned int *)&c->x86_vendor_id[4]);

	c->x86 = 4;
	if (c->cpuid_level >= 0x00000001) {
		unsigned int tfms, misc, junk, cap0;
		cpuid(0x00000001, &tfms, &misc, &junk, &cap0);
		decode_signature(c, tfms);
		if (cap0 & (1u << 19))
			c->x86_cache_alignment = ((misc >> 8) & 0xff) * 8;
	}
}

// Only the vendor is wanted this early (for the memory set-up's errata).
static void __init early_cpu_detect(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	c->x86_cache_alignment = 32;
	if (!have_cpuid_p())
		return;
	cpu_detect(c);
	get_cpu_vendor(c, 1);
}

void init_scattered_cpuid_features(struct cpuinfo_x86 *c)
{
	struct cpuid_bit {
		u16 feature;
		u8 reg;
		u8 bit;
		u32 level;
	};
	static const struct cpuid_bit cpuid_bits[] = {
		{X86_FEATURE_IDA, 0, 1, 0x00000006},
		{0, 0, 0, 0},
	};

	for (const struct cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
		// The range's highest leaf must reach this one.
		unsigned int max_level = cpuid_eax(cb->level & 0xffff0000);
		if (max_level < cb->level || max_level > (cb->level | 0xffff))
			continue;
		unsigned int regs[4];
		cpuid(cb->level, &regs[0], &regs[1], &regs[2], &regs[3]);
		if (regs[cb->reg] & (1u << cb->bit))
			set_cpu_cap(c, cb->feature);
	}
}

static void generic_identify(struct cpuinfo_x86 *c)
{
	if (have_cpuid_p()) {
		cpuid(0x00000000, (unsigned int *)&c->cpuid_level, (unsigned int *)&c->x86_vendor_id[0],
		      (unsigned int *)&c->x86_vendor_id[8], (unsigned int *)&c->x86_vendor_id[4]);
		get_cpu_vendor(c, 0);

		c->x86 = 4;
		if (c->cpuid_level >= 0x00000001) {
			unsigned int tfms, ebx, excap, capability;
			cpuid(0x00000001, &tfms, &ebx, &excap, &capability);
			c->x86_capability[0] = capability;
			c->x86_capability[4] = excap;
			decode_signature(c, tfms);
			c->apicid = phys_pkg_id((ebx >> 24) & 0xFF, 0);
			if (capability & (1u << 19))
				c->x86_clflush_size = ((ebx >> 8) & 0xff) * 8;
		}

		unsigned int xlvl = cpuid_eax(0x80000000);
		if ((xlvl & 0xffff0000) == 0x80000000) {
			if (xlvl >= 0x80000001) {
				c->x86_capability[1] = cpuid_edx(0x80000001);
				c->x86_capability[6] = cpuid_ecx(0x80000001);
			}
			if (xlvl >= 0x80000004)
				get_model_name(c);
		}
		init_scattered_cpuid_features(c);
		// Reading leaf 1 on a processor without CPUID would fault: the
		// package id is only known with it.
		c->phys_proc_id = (cpuid_ebx(1) >> 24) & 0xff;
	}

	// Intel's family 15 fetches two 64-byte lines at a time.
	if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 == 15 && c->x86_cache_alignment == 64)
		c->x86_cache_alignment = 128;
}

static void print_caps(const char *head, const struct cpuinfo_x86 *c)
{
	printk(KERN_DEBUG "%s", head);
	for (int i = 0; i < NCAPINTS; i++)
		printk(" %08lx", (unsigned long)c->x86_capability[i]);
	printk("\n");
}

static void squash_the_stupid_serial_number(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_PN) && disable_x86_serial_nr) {
		u32 lo, hi;
		rdmsr(MSR_IA32_BBL_CR_CTL, lo, hi);
		lo |= 0x200000;
		wrmsr(MSR_IA32_BBL_CR_CTL, lo, hi);
		printk(KERN_NOTICE "CPU serial number disabled.\n");
		clear_cpu_cap(c, X86_FEATURE_PN);
		// Disabling the serial number may lower the highest leaf.
		c->cpuid_level = cpuid_eax(0);
	}
}

static const char *table_lookup_model(struct cpuinfo_x86 *c)
{
	if (c->x86_model >= 16 || !this_cpu)
		return nullptr;
	const struct cpu_model_info *info = this_cpu->c_models;
	for (int i = 0; i < 4 && info[i].family; i++) {
		if (info[i].family == c->x86)
			return info[i].model_names[c->x86_model];
	}
	return nullptr;
}

void identify_cpu(struct cpuinfo_x86 *c)
{
	c->loops_per_jiffy = loops_per_jiffy;
	c->x86_cache_size = -1;
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	c->cpuid_level = -1;
	c->x86_model = c->x86_mask = 0;
	c->x86_vendor_id[0] = '\0';
	c->x86_model_id[0] = '\0';
	c->x86_max_cores = 1;
	c->x86_clflush_size = 32;
	memset(&c->x86_capability, 0, sizeof c->x86_capability);

	if (!have_cpuid_p()) {
		// A 486 lets the AC flag be toggled, a 386 does not.
		c->x86 = flag_is_changeable_p(X86_EFLAGS_AC) ? 4 : 3;
	}

	generic_identify(c);
	print_caps("CPU: After generic identify, caps:", c);

	if (this_cpu->c_identify) {
		this_cpu->c_identify(c);
		print_caps("CPU: After vendor identify, caps:", c);
	}

	if (this_cpu->c_init)
		this_cpu->c_init(c);

	squash_the_stupid_serial_number(c);

	if (tsc_disable)
		clear_cpu_cap(c, X86_FEATURE_TSC);
	if (disable_x86_fxsr) {
		clear_cpu_cap(c, X86_FEATURE_FXSR);
		clear_cpu_cap(c, X86_FEATURE_XMM);
	}
	if (disable_x86_sep)
		clear_cpu_cap(c, X86_FEATURE_SEP);
	if (disable_pse)
		clear_cpu_cap(c, X86_FEATURE_PSE);

	if (!c->x86_model_id[0]) {
		const char *p = table_lookup_model(c);
		if (p)
			strcpy(c->x86_model_id, p);
		else
			sprintf(c->x86_model_id, "%02x/%02x", c->x86, c->x86_model);
	}

	print_caps("CPU: After all inits, caps:", c);

	// The boot record ends up with what every processor has.
	if (c != &boot_cpu_data) {
		for (int i = 0; i < NCAPINTS; i++)
			boot_cpu_data.x86_capability[i] &= c->x86_capability[i];
	}

	mcheck_init(c);
}

void __init identify_boot_cpu(void)
{
	identify_cpu(&boot_cpu_data);
	sysenter_setup();
	enable_sep_cpu();
	mtrr_bp_init();
}

void identify_secondary_cpu(struct cpuinfo_x86 *c)
{
	BUG_ON(c == &boot_cpu_data);
	identify_cpu(c);
	enable_sep_cpu();
	mtrr_ap_init();
}

void detect_ht(struct cpuinfo_x86 *c)
{
	unsigned int eax, ebx, ecx, edx;
	int index_msb, core_bits;

	cpuid(1, &eax, &ebx, &ecx, &edx);
	if (!cpu_has(c, X86_FEATURE_HT) || cpu_has(c, X86_FEATURE_CMP_LEGACY))
		return;

	smp_num_siblings = (ebx & 0xff0000) >> 16;
	if (smp_num_siblings == 1) {
		printk(KERN_INFO "CPU: Hyper-Threading is disabled\n");
	} else if (smp_num_siblings > 1) {
		if (smp_num_siblings > NR_CPUS) {
			printk(KERN_WARNING "CPU: Unsupported number of the siblings %d", smp_num_siblings);
			smp_num_siblings = 1;
			return;
		}
		index_msb = get_count_order(smp_num_siblings);
		c->phys_proc_id = phys_pkg_id((ebx >> 24) & 0xFF, index_msb);
		printk(KERN_INFO "CPU: Physical Processor ID: %d\n", c->phys_proc_id);

		smp_num_siblings = smp_num_siblings / c->x86_max_cores;
		index_msb = get_count_order(smp_num_siblings);
		core_bits = get_count_order(c->x86_max_cores);
		c->cpu_core_id = phys_pkg_id((ebx >> 24) & 0xFF, index_msb) & ((1 << core_bits) - 1);
		if (c->x86_max_cores > 1)
			printk(KERN_INFO "CPU: Processor Core ID: %d\n", c->cpu_core_id);
	}
}

void print_cpu_info(struct cpuinfo_x86 *c)
{
	const char *vendor = nullptr;

	if (c->x86_vendor < X86_VENDOR_NUM && cpu_devs[c->x86_vendor])
		vendor = cpu_devs[c->x86_vendor]->c_vendor;
	else if (c->cpuid_level >= 0)
		vendor = c->x86_vendor_id;

	if (vendor && strncmp(c->x86_model_id, vendor, strlen(vendor)))
		printk("%s ", vendor);

	if (!c->x86_model_id[0])
		printk("%d86", c->x86);
	else
		printk("%s", c->x86_model_id);

	if (c->x86_mask || c->cpuid_level >= 0)
		printk(" stepping %02x\n", c->x86_mask);
	else
		printk("\n");
}

void __init early_cpu_init(void)
{
	intel_cpu_init();
	cyrix_init_cpu();
	nsc_init_cpu();
	amd_init_cpu();
	centaur_init_cpu();
	transmeta_init_cpu();
	nexgen_init_cpu();
	umc_init_cpu();
	early_cpu_detect();
}

// ---- Per-CPU descriptor tables ----

// Points the CPU's copy of the GDT at its per-CPU area: entry 27 (FS) is
// based at the area, and the area records its own offset.
void init_gdt(int cpu)
{
	struct desc_struct *gdt = get_cpu_gdt_table(cpu);
	u32 a, b;
	// Present writable data, 4 KB granular, 32-bit.
	pack_descriptor(&a, &b, per_cpu_offset(cpu), 0xFFFFF, 0x92, 0xC);
	gdt[GDT_ENTRY_PERCPU].a = a;
	gdt[GDT_ENTRY_PERCPU].b = b;
	per_cpu(this_cpu_off, cpu) = per_cpu_offset(cpu);
}

// Loads this CPU's own GDT and its per-CPU segment.
void switch_to_new_gdt(void)
{
	struct desc_ptr gdt_descr;
	gdt_descr.address = (unsigned long)get_cpu_gdt_table(smp_processor_id());
	gdt_descr.size = GDT_SIZE - 1;
	load_gdt(&gdt_descr);
#ifndef __KAVIX_HOSTED_TEST
	__asm__ __volatile__("movl %0, %%fs" : : "r"(__KERNEL_PERCPU) : "memory");
#endif
}

void idle_regs(struct pt_regs *regs)
{
	memset(regs, 0, sizeof(struct pt_regs));
	regs->xfs = __KERNEL_PERCPU;
}

void cpu_init(void)
{
	int cpu = smp_processor_id();
	struct task_struct *curr = current;
	struct tss_struct *t = &per_cpu(init_tss, cpu);

	if (cpu_test_and_set(cpu, cpu_initialized)) {
		printk(KERN_WARNING "CPU#%d already initialized!\n", cpu);
		for (;;)
			local_irq_enable();
	}

	printk(KERN_INFO "Initializing CPU#%d\n", cpu);

	if (cpu_has_vme || cpu_has_tsc || cpu_has_de)
		clear_in_cr4(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE);
	if (tsc_disable && cpu_has_tsc) {
		printk(KERN_NOTICE "Disabling TSC...\n");
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
		set_in_cr4(X86_CR4_TSD);
	}

	load_idt(&idt_descr);
	switch_to_new_gdt();

	// The CPU starts in the kernel's own address space; its idle task holds
	// a reference there as a borrower, dropped when it first switches away.
	atomic_inc(&init_mm.mm_count);
	curr->active_mm = &init_mm;
	BUG_ON(curr->mm);
	enter_lazy_tlb(&init_mm, curr);

	// Ring-0 stack of the boot thread, its TSS and the (empty) LDT.
	t->x86_tss.esp0 = (unsigned long)curr->stack + THREAD_SIZE;
	t->x86_tss.ss0 = __KERNEL_DS;
	// The lazy copy of a thread's bitmap only writes the words that thread
	// uses and trusts the rest of the copy to deny: every port starts
	// denied, the terminating long included.
	t->x86_tss.io_bitmap_base = INVALID_IO_BITMAP_OFFSET;
	for (unsigned int i = 0; i <= IO_BITMAP_LONGS; i++)
		t->io_bitmap[i] = ~0UL;
	t->io_bitmap_max = 0;
	t->io_bitmap_owner = nullptr;
	struct thread_struct boot_thread = {};
	boot_thread.esp0 = t->x86_tss.esp0;
	boot_thread.sysenter_cs = t->x86_tss.ss1;
	load_esp0(t, &boot_thread);
	set_tss_desc(cpu, t);
	load_tr_desc();
	clear_LDT();

	// The double-fault handler runs on its own task.
	__set_tss_desc(cpu, GDT_ENTRY_DOUBLEFAULT_TSS, &doublefault_tss);

	loadsegment(gs, 0);
	set_debugreg(0, 0);
	set_debugreg(0, 1);
	set_debugreg(0, 2);
	set_debugreg(0, 3);
	set_debugreg(0, 6);
	set_debugreg(0, 7);

	current_thread_info()->status = 0;
	mxcsr_feature_mask_init();
}

void cpu_uninit(void)
{
	int cpu = smp_processor_id();
	cpu_clear(cpu, cpu_initialized);
}
