// Transmeta Crusoe/Efficeon: the processor and Code Morphing Software
// revisions, the hidden feature bits, and the vendor feature word.
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/mm.h>

static void init_transmeta(struct cpuinfo_x86 *c)
{
	unsigned int cap_mask, uk, max, dummy;
	unsigned int cms_rev1, cms_rev2;
	unsigned int cpu_rev, cpu_freq = 0, cpu_flags, new_cpu_rev;
	char cpu_info[65];

	get_model_name(c); // Same as AMD/Cyrix
	display_cacheinfo(c);

	// Print CMS and CPU revision.
	max = cpuid_eax(0x80860000);
	cpu_rev = 0;
	if (max >= 0x80860001) {
		cpuid(0x80860001, &dummy, &cpu_rev, &cpu_freq, &cpu_flags);
		if (cpu_rev != 0x02000000) {
			printk(KERN_INFO "CPU: Processor revision %u.%u.%u.%u, %u MHz\n", (cpu_rev >> 24) & 0xff,
			       (cpu_rev >> 16) & 0xff, (cpu_rev >> 8) & 0xff, cpu_rev & 0xff, cpu_freq);
		}
	}
	if (max >= 0x80860002) {
		cpuid(0x80860002, &new_cpu_rev, &cms_rev1, &cms_rev2, &dummy);
		if (cpu_rev == 0x02000000) {
			printk(KERN_INFO "CPU: Processor revision %08X, %u MHz\n", new_cpu_rev, cpu_freq);
		}
		printk(KERN_INFO "CPU: Code Morphing Software revision %u.%u.%u-%u-%u\n", (cms_rev1 >> 24) & 0xff,
		       (cms_rev1 >> 16) & 0xff, (cms_rev1 >> 8) & 0xff, cms_rev1 & 0xff, cms_rev2);
	}
	if (max >= 0x80860006) {
		unsigned int *w = (unsigned int *)cpu_info;
		cpuid(0x80860003, &w[0], &w[1], &w[2], &w[3]);
		cpuid(0x80860004, &w[4], &w[5], &w[6], &w[7]);
		cpuid(0x80860005, &w[8], &w[9], &w[10], &w[11]);
		cpuid(0x80860006, &w[12], &w[13], &w[14], &w[15]);
		cpu_info[64] = '\0';
		printk(KERN_INFO "CPU: %s\n", cpu_info);
	}

	// Unhide possibly hidden capability flags.
	rdmsr(MSR_TMTA_FEATURES, cap_mask, uk);
	wrmsr(MSR_TMTA_FEATURES, ~0u, uk);
	c->x86_capability[0] = cpuid_edx(0x00000001);
	wrmsr(MSR_TMTA_FEATURES, cap_mask, uk);

	// All Transmeta CPUs have a constant TSC.
	set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

	// Crusoe with TSC, CX8 and CMOV does what a family-6 processor does.
	if (c->x86 == 5 && cpu_has(c, X86_FEATURE_TSC) && cpu_has(c, X86_FEATURE_CX8) &&
	    cpu_has(c, X86_FEATURE_CMOV))
		c->x86 = 6;

	// Randomisation hurts the code-morphing translation cache.
	randomize_va_space = 0;
}

static void transmeta_identify(struct cpuinfo_x86 *c)
{
	u32 xlvl = cpuid_eax(0x80860000);
	if ((xlvl & 0xffff0000) == 0x80860000) {
		if (xlvl >= 0x80860001)
			c->x86_capability[2] = cpuid_edx(0x80860001);
	}
}

static struct cpu_dev transmeta_cpu_dev = {
	.c_vendor = "Transmeta",
	.c_ident = {"GenuineTMx86", "TransmetaCPU"},
	.c_models = {},
	.c_init = init_transmeta,
	.c_identify = transmeta_identify,
	.c_size_cache = nullptr,
};

int __init transmeta_init_cpu(void)
{
	cpu_devs[X86_VENDOR_TRANSMETA] = &transmeta_cpu_dev;
	return 0;
}
