// AMD processors: K5 to family 0x10. Firmware left-overs switched on or off
// (TLB flush filter, SSE on some K7s, the K6 write allocation, CLK_CTL),
// cache-size corrections, core topology, power bits and the C1E check.
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <kavix/mm.h>
#include <kavix/start_kernel.h>
#include <asm/apic.h>


static void vide(void) {}

// Whether C1E stops the local APIC timer on this processor.
int amd_apic_timer_broken(void)
{
	u32 lo, hi;
	u32 eax = cpuid_eax(1);

	switch (eax & 0x0ff00000) {
	case 0x00000000:
		if ((eax & 0x000f0000) < 0x00040000)
			return 0;
		[[fallthrough]];
	case 0x00100000:
	case 0x00200000:
		rdmsr(MSR_K8_ENABLE_C1E, lo, hi);
		(void)hi;
		if (lo & (3 << 27)) {
			if ((int)smp_processor_id() != boot_cpu_physical_apicid)
				printk(KERN_INFO "AMD C1E detected late. \tForce timer broadcast.\n");
			return 1;
		}
		return 0;
	default:
		return 1;
	}
}

static void k6_write_allocation(struct cpuinfo_x86 *c)
{
	u32 l, h;
	unsigned long mbytes = num_physpages >> 8;

	if (c->x86_model < 6)
		return;
	if (c->x86_model == 6 || c->x86_model == 7 || (c->x86_model == 8 && c->x86_mask < 8)) {
		// Old style: 4 MB granules in bits 1-7, 508 MB at most.
		if (mbytes > 508)
			mbytes = 508;
		rdmsr(MSR_K6_WHCR, l, h);
		if ((l & 0x0000FFFF) == 0) {
			l = (1 << 0) | ((mbytes / 4) << 1);
			unsigned long flags;
			local_irq_save(flags);
			wbinvd();
			wrmsr(MSR_K6_WHCR, l, h);
			local_irq_restore(flags);
			printk(KERN_INFO "Enabling old style K6 write allocation for %d Mb\n", (int)mbytes);
		}
		return;
	}
	if ((c->x86_model == 8 && c->x86_mask > 7) || c->x86_model == 9 || c->x86_model == 13) {
		// New style: bits 22-31, 4092 MB at most.
		if (mbytes > 4092)
			mbytes = 4092;
		rdmsr(MSR_K6_WHCR, l, h);
		if ((l & 0xFFFF0000) == 0) {
			l = ((mbytes >> 2) << 22) | (1 << 16);
			unsigned long flags;
			local_irq_save(flags);
			wbinvd();
			wrmsr(MSR_K6_WHCR, l, h);
			local_irq_restore(flags);
			printk(KERN_INFO "Enabling new style K6 write allocation for %d Mb\n", (int)mbytes);
		}
		// Set the MTRR capability flag if appropriate.
		set_cpu_cap(c, X86_FEATURE_K6_MTRR);
	}
}

static void init_amd(struct cpuinfo_x86 *c)
{
	u32 l, h;

	// Family 15: the TLB flush filter can lose flushes; switch it off.
	if (c->x86 == 15) {
		rdmsr(MSR_K7_HWCR, l, h);
		l |= 1 << 6;
		wrmsr(MSR_K7_HWCR, l, h);
	}

	// Bit 31 of word 0 is AMD's old 3DNow flag; word 1 carries the real one.
	clear_cpu_cap(c, 0 * 32 + 31);

	get_model_name(c);

	switch (c->x86) {
	case 4:
		// Firmware aliases the frequency registers at 0xFFFC on these.
		if (c->x86_model == 9 || c->x86_model == 10) {
			if (inl(0xfffc) & (1u << 31))
				outl(0xcb, 0xfffc);
		}
		break;
	case 5:
		if (c->x86_model == 0) {
			clear_cpu_cap(c, X86_FEATURE_APIC);
			set_cpu_cap(c, X86_FEATURE_PGE);
		}
		if (c->x86_model == 6 && c->x86_mask == 1) {
			const int K6_BUG_LOOP = 1000000;
			printk(KERN_INFO "AMD K6 stepping B detected - ");
			// Stepping B runs this loop slowly when affected.
			u64 t0 = read_tsc();
			for (int n = 0; n < K6_BUG_LOOP; n++) {
				void (*volatile f)(void) = vide;
				f();
			}
			u64 t1 = read_tsc();
			if (t1 - t0 > 20000000ULL)
				printk("system stability may be impaired when more than 32 MB are used.\n");
			else
				printk("probably OK (after B9730xxxx).\n");
			printk(KERN_INFO "The erratum is described in AMD's K6 revision guide (www.amd.com).\n");
		}
		k6_write_allocation(c);
		break;
	case 6: // K7
		// Some firmware leaves SSE off on SSE-capable Athlons.
		if (c->x86_model >= 6 && c->x86_model <= 10) {
			if (!cpu_has(c, X86_FEATURE_XMM)) {
				printk(KERN_INFO "Enabling disabled K7/SSE Support.\n");
				rdmsr(MSR_K7_HWCR, l, h);
				l &= ~0x00008000;
				wrmsr(MSR_K7_HWCR, l, h);
				set_cpu_cap(c, X86_FEATURE_XMM);
			}
		}
		// Athlon MP: CLK_CTL must hold 0x200xxxxx or the machine hangs.
		if ((c->x86_model == 8 && c->x86_mask >= 1) || c->x86_model > 8) {
			rdmsr(MSR_K7_CLK_CTL, l, h);
			if ((l & 0xfff00000) != 0x20000000) {
				printk("CPU: CLK_CTL MSR was %x. Reprogramming to %x\n", l,
				       (l & 0x000fffff) | 0x20000000);
				wrmsr(MSR_K7_CLK_CTL, (l & 0x000fffff) | 0x20000000, h);
			}
		}
		break;
	}

	switch (c->x86) {
	case 15:
	case 16:
	case 17:
		set_cpu_cap(c, X86_FEATURE_K8);
		break;
	case 6:
		set_cpu_cap(c, X86_FEATURE_K7);
		break;
	}
	if (c->x86 >= 6)
		set_cpu_cap(c, X86_FEATURE_FXSAVE_LEAK);

	display_cacheinfo(c);

	if (cpuid_eax(0x80000000) >= 0x80000008)
		c->x86_max_cores = (cpuid_ecx(0x80000008) & 0xff) + 1;

	if (cpuid_eax(0x80000000) >= 0x80000007) {
		c->x86_power = cpuid_edx(0x80000007);
		if (c->x86_power & (1 << 8))
			set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
	}

	// Split the initial APIC id into package and core.
	if (c->x86_max_cores > 1) {
		int cpu = smp_processor_id();
		unsigned bits = (cpuid_ecx(0x80000008) >> 12) & 0xf;
		if (bits == 0) {
			while ((1u << bits) < c->x86_max_cores)
				bits++;
		}
		c->cpu_core_id = c->phys_proc_id & ((1 << bits) - 1);
		c->phys_proc_id >>= bits;
		printk(KERN_INFO "CPU %d(%d) -> Core %d\n", cpu, c->x86_max_cores, c->cpu_core_id);
	}

	if (cpuid_eax(0x80000000) >= 0x80000006) {
		if ((c->x86 == 0x10) && (cpuid_edx(0x80000006) & 0xf000))
			num_cache_leaves = 4;
		else
			num_cache_leaves = 3;
	}

	if (amd_apic_timer_broken())
		local_apic_timer_disabled = 1;

	// MONITOR/MWAIT do not save power in C1 on family 0x10.
	if (c->x86 == 0x10 && !force_mwait)
		clear_cpu_cap(c, X86_FEATURE_MWAIT);

	// K5 and K6 machine checks are not the architectural kind.
	if (c->x86 < 6)
		clear_cpu_cap(c, X86_FEATURE_MCE);
}

static unsigned int amd_size_cache(struct cpuinfo_x86 *c, unsigned int size)
{
	if (c->x86 == 6) {
		// Duron rev A0 reports 1 KB.
		if (c->x86_model == 3)
			size = 64;
		// Tbird rev A1/A2 reports 1 KB.
		if (c->x86_model == 4 && (c->x86_mask == 0 || c->x86_mask == 1))
			size = 256;
	}
	return size;
}

static struct cpu_dev amd_cpu_dev = {
	.c_vendor = "AMD",
	.c_ident = {"AuthenticAMD", nullptr},
	.c_models =
		{
			{X86_VENDOR_AMD, 4,
			 {nullptr, nullptr, nullptr, "486 DX/2", nullptr, nullptr, nullptr, "486 DX/2-WB", "486 DX/4",
			  "486 DX/4-WB", nullptr, nullptr, nullptr, nullptr, "Am5x86-WT", "Am5x86-WB"}},
		},
	.c_init = init_amd,
	.c_identify = nullptr,
	.c_size_cache = amd_size_cache,
};

int __init amd_init_cpu(void)
{
	cpu_devs[X86_VENDOR_AMD] = &amd_cpu_dev;
	return 0;
}
