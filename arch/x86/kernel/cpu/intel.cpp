// Intel processors: cache sizes and names of the P6 variants, cores and
// siblings, the errata worked around at identification, the feature marks
// the rest of the kernel keys on, and the Pentium Pro RAM erratum check.
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/uaccess.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>


// Cores per package from deterministic-cache leaf 4.
static int num_cpu_cores(struct cpuinfo_x86 *c)
{
	unsigned int eax, ebx, ecx, edx;
	if (c->cpuid_level < 4)
		return 1;
	cpuid_count(4, 0, &eax, &ebx, &ecx, &edx);
	if (eax & 0x1f)
		return (eax >> 26) + 1;
	return 1;
}

static void init_intel(struct cpuinfo_x86 *c)
{
	unsigned int l2;
	const char *p = nullptr;

	select_idle_routine(c);
	l2 = init_intel_cacheinfo(c);

	if (c->cpuid_level > 9) {
		unsigned eax = cpuid_eax(10);
		// A version and more than one counter.
		if ((eax & 0xff) && (((eax >> 8) & 0xff) > 1))
			set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
	}

	// SEP is broken before family 6 model 3 stepping 3.
	if ((c->x86 << 8 | c->x86_model << 4 | c->x86_mask) < 0x633)
		clear_cpu_cap(c, X86_FEATURE_SEP);

	// Names CPUID leaves unsaid: by the L2 size.
	if (c->x86 == 6) {
		switch (c->x86_model) {
		case 5:
			if (c->x86_mask == 0) {
				if (l2 == 0)
					p = "Celeron (Covington)";
				else if (l2 == 256)
					p = "Mobile Pentium II (Dixon)";
			}
			break;
		case 6:
			if (l2 == 128)
				p = "Celeron (Mendocino)";
			else if (c->x86_mask == 0 || c->x86_mask == 5)
				p = "Celeron-A";
			break;
		case 8:
			if (l2 == 128)
				p = "Celeron (Coppermine)";
			break;
		}
	}
	if (p)
		strcpy(c->x86_model_id, p);

	c->x86_max_cores = num_cpu_cores(c);
	detect_ht(c);

	// P4 Xeon C0: hardware prefetch corrupts data (erratum 037).
	if (c->x86 == 15 && c->x86_model == 1 && c->x86_mask == 1) {
		u32 lo, hi;
		rdmsr(MSR_IA32_MISC_ENABLE, lo, hi);
		if ((lo & (1 << 9)) == 0) {
			printk(KERN_INFO "CPU: C0 stepping P4 Xeon detected.\n");
			printk(KERN_INFO "CPU: Disabling hardware prefetching (Errata 037)\n");
			lo |= (1 << 9);
			wrmsr(MSR_IA32_MISC_ENABLE, lo, hi);
		}
	}

	// The bulk user copies align their string moves on these processors.
	if (c->x86 == 15 || c->x86 == 6)
		movsl_mask.mask = 7;

	if (c->x86 == 15) {
		set_cpu_cap(c, X86_FEATURE_P4);
		set_cpu_cap(c, X86_FEATURE_SYNC_RDTSC);
	}
	if (c->x86 == 6)
		set_cpu_cap(c, X86_FEATURE_P3);
	if ((c->x86 == 0xf && c->x86_model >= 0x03) || (c->x86 == 0x6 && c->x86_model >= 0x0e))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

	if (cpu_has_ds) {
		u32 l1, l2hi;
		rdmsr(MSR_IA32_MISC_ENABLE, l1, l2hi);
		(void)l2hi;
		if (!(l1 & (1 << 11)))
			set_cpu_cap(c, X86_FEATURE_BTS);
		if (!(l1 & (1 << 12)))
			set_cpu_cap(c, X86_FEATURE_PEBS);
	}
}

static unsigned int intel_size_cache(struct cpuinfo_x86 *c, unsigned int size)
{
	// Intel PIII Tualatin reports no L2 through CPUID.
	if (c->x86 == 6 && c->x86_model == 11 && size == 0)
		size = 256;
	return size;
}

static struct cpu_dev intel_cpu_dev = {
	.c_vendor = "Intel",
	.c_ident = {"GenuineIntel", nullptr},
	.c_models =
		{
			{X86_VENDOR_INTEL, 4,
			 {"486 DX-25/33", "486 DX-50", "486 SX", "486 DX/2", "486 SL", "486 SX/2", nullptr,
			  "486 DX/2-WB", "486 DX/4", "486 DX/4-WB"}},
			{X86_VENDOR_INTEL, 5,
			 {"Pentium 60/66 A-step", "Pentium 60/66", "Pentium 75 - 200", "OverDrive PODP5V83",
			  "Pentium MMX", nullptr, nullptr, "Mobile Pentium 75 - 200", "Mobile Pentium MMX"}},
			{X86_VENDOR_INTEL, 6,
			 {"Pentium Pro A-step", "Pentium Pro", nullptr, "Pentium II (Klamath)",
			  "Pentium II (Deschutes)", "Pentium II (Deschutes)", "Mobile Pentium II",
			  "Pentium III (Katmai)", "Pentium III (Coppermine)", nullptr, "Pentium III (Cascades)",
			  "Pentium III (Tualatin)"}},
			{X86_VENDOR_INTEL, 15,
			 {"Pentium 4 (Unknown)", "Pentium 4 (Willamette)", "Pentium 4 (Northwood)", nullptr,
			  "Pentium 4 (Foster)", "Pentium 4 (Foster)"}},
		},
	.c_init = init_intel,
	.c_identify = nullptr,
	.c_size_cache = intel_size_cache,
};

int __init intel_cpu_init(void)
{
	cpu_devs[X86_VENDOR_INTEL] = &intel_cpu_dev;
	return 0;
}

// Pentium Pro stepping 7 and lower may corrupt memory above a limit (erratum
// 50): the page-table set-up then avoids it.
int ppro_with_ram_bug(void)
{
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6 &&
	    boot_cpu_data.x86_model == 1 && boot_cpu_data.x86_mask < 8) {
		printk(KERN_INFO "Pentium Pro with Errata#50 detected. Taking evasive action.\n");
		return 1;
	}
	return 0;
}
