// The processor set-up as the boot left it: the identification record and
// its /proc/cpuinfo text (printed, for the boot tests to compare with the
// emulated model), the per-CPU segment and GDT, the task register, the lazy
// modes and the patched paravirt call sites.
#include <kavix/selftest.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/seq_file.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/alternative.h>
#include <kavix/cpumask.h>

// A recorded call site whose native patch is the inline instruction.
static noinline unsigned long cr3_through_site(void) { return read_cr3(); }

static const struct paravirt_patch_site *find_site(u8 type, unsigned long lo, unsigned long hi)
{
	for (const struct paravirt_patch_site *p = __parainstructions; p < __parainstructions_end; p++)
		if (p->instrtype == type && (unsigned long)p->instr >= lo && (unsigned long)p->instr < hi)
			return p;
	return nullptr;
}

KSELFTEST(cpu)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	printk(KERN_INFO "CPU: ");
	print_cpu_info(c);

	static char buf[2048];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf) - 1;
	KT_EXPECT(show_cpuinfo(&m, c) == 0 && m.count > 0 && m.count < m.size);
	buf[m.count] = '\0';
	for (char *line = buf; *line;) {
		char *nl = strchr(line, '\n');
		if (!nl)
			break;
		*nl = '\0';
		if (*line)
			printk(KERN_INFO "cpuinfo: %s\n", line);
		line = nl + 1;
	}

	// The vendor index names the record whose identification string matched.
	KT_EXPECT(c->x86_vendor < X86_VENDOR_NUM);
	if (c->x86_vendor < X86_VENDOR_NUM && cpu_devs[c->x86_vendor])
		KT_EXPECT(!strcmp(cpu_devs[c->x86_vendor]->c_ident[0], c->x86_vendor_id));
	KT_EXPECT(c->cpuid_level >= 1);
	// The feature words are the processor's own (a model may lack a TSC).
	KT_EXPECT(cpu_has(c, X86_FEATURE_FPU));
	KT_EXPECT_EQ(cpu_has(c, X86_FEATURE_TSC) != 0, (cpuid_edx(1) & (1u << X86_FEATURE_TSC)) != 0);
	KT_EXPECT(!c->fdiv_bug);

	// FS reaches this processor's own copy of the per-CPU data.
	KT_EXPECT_EQ(x86_read_percpu(this_cpu_off), per_cpu_offset(0));
	KT_EXPECT(&__get_cpu_var(this_cpu_off) == &per_cpu(this_cpu_off, 0));
	KT_EXPECT(per_cpu_offset(0) != 0);

	// The GDT in use is this processor's copy, and it holds the TSS.
	struct desc_ptr gdt;
	store_gdt(&gdt);
	KT_EXPECT_EQ(gdt.address, (unsigned long)get_cpu_gdt_table(0));
	KT_EXPECT_EQ(gdt.size, GDT_SIZE - 1);
	if (cpu_isset(0, cpu_initialized))
		KT_EXPECT_EQ(store_tr(), (unsigned long)(GDT_ENTRY_TSS * 8));
	KT_EXPECT_EQ(get_desc_base(&get_cpu_gdt_table(0)[GDT_ENTRY_PERCPU]), per_cpu_offset(0));

	// Lazy modes nest nowhere: enter, query, leave.
	paravirt_enter_lazy_mmu();
	KT_EXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_MMU);
	paravirt_leave_lazy_mmu();
	KT_EXPECT_EQ(paravirt_get_lazy_mode(), PARAVIRT_LAZY_NONE);

	// One processor: the kernel runs its uniprocessor code.
	KT_EXPECT(boot_cpu_has(X86_FEATURE_UP));

	// The CR3 site became "mov %cr3, %eax" padded with no-ops, and still works.
	const struct paravirt_patch_site *s = find_site(PARAVIRT_PATCH(pv_mmu_ops.read_cr3),
							(unsigned long)cr3_through_site,
							(unsigned long)cr3_through_site + 64);
	KT_EXPECT(s != nullptr);
	if (s) {
		KT_EXPECT_EQ(s->len, 6);
		KT_EXPECT(s->instr[0] == 0x0f && s->instr[1] == 0x20 && s->instr[2] == 0xd8);
		KT_EXPECT(!memcmp(s->instr + 3, find_nop_table()[3], 3));
	}
	KT_EXPECT_EQ(cr3_through_site(), native_read_cr3());
}
