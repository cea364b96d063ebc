// NexGen Nx586 (no CPUID: found by how a division leaves the zero flag) and
// the UMC U5 processors, which need nothing but their names.
#include <asm/processor.h>
#include <kavix/init.h>
#include <kavix/string.h>

// A NexGen leaves ZF as it was across a division; others clear it.
static int deep_magic_nexgen_probe(void)
{
#ifndef __KAVIX_HOSTED_TEST
	int ret;
	__asm__ __volatile__("movw $0x5555, %%ax\n"
			     "xorw %%dx, %%dx\n"
			     "movw $2, %%cx\n"
			     "divw %%cx\n"
			     "movl $0, %%eax\n"
			     "jnz 1f\n"
			     "movl $1, %%eax\n"
			     "1:\n"
			     : "=a"(ret)
			     :
			     : "%ecx", "%edx", "cc");
	return ret;
#else
	return 0;
#endif
}

static void init_nexgen(struct cpuinfo_x86 *c) { c->x86_cache_size = 256; }

static void nexgen_identify(struct cpuinfo_x86 *c)
{
	// Without CPUID: is this a NexGen?
	if (deep_magic_nexgen_probe())
		strcpy(c->x86_vendor_id, "NexGenDriven");
}

static struct cpu_dev nexgen_cpu_dev = {
	.c_vendor = "Nexgen",
	.c_ident = {"NexGenDriven", nullptr},
	.c_models = {{X86_VENDOR_NEXGEN, 5, {nullptr, "Nx586"}}},
	.c_init = init_nexgen,
	.c_identify = nexgen_identify,
	.c_size_cache = nullptr,
};

int __init nexgen_init_cpu(void)
{
	cpu_devs[X86_VENDOR_NEXGEN] = &nexgen_cpu_dev;
	return 0;
}

static struct cpu_dev umc_cpu_dev = {
	.c_vendor = "UMC",
	.c_ident = {"UMC UMC UMC", nullptr},
	.c_models = {{X86_VENDOR_UMC, 4, {nullptr, "U5D", "U5S"}}},
	.c_init = nullptr,
	.c_identify = nullptr,
	.c_size_cache = nullptr,
};

int __init umc_init_cpu(void)
{
	cpu_devs[X86_VENDOR_UMC] = &umc_cpu_dev;
	return 0;
}
