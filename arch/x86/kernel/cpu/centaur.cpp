// Centaur/IDT WinChip and VIA C3 processors: the WinChip feature-control
// register, naming, and the C3's ACE crypto and random-number units.
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>

// Feature-control bits of the WinChip FCR (MSR 0x107).
#define ECX8 (1 << 1)
#define EIERRINT (1 << 2)
#define DPM (1 << 3)
#define DMCE (1 << 4)
#define DSTPCLK (1 << 5)
#define ELINEAR (1 << 6)
#define DSMC (1 << 7)
#define DTLOCK (1 << 8)
#define EDCTLB (1 << 8)
#define EMMX (1 << 9)
#define DPDC (1 << 11)
#define EBRPRED (1 << 12)
#define DIC (1 << 13)
#define DDC (1 << 14)
#define DNA (1 << 15)
#define ERETSTK (1 << 16)
#define E2MMX (1 << 19)
#define EAMD3D (1 << 20)

static void init_c3(struct cpuinfo_x86 *c)
{
	u32 lo, hi;

	// Test for Centaur Extended Feature Flags presence.
	if (cpuid_eax(0xC0000000) >= 0xC0000001) {
		u32 tmp = cpuid_edx(0xC0000001);

		// Enable ACE unit, if present and disabled.
		if ((tmp & (0x40 | 0x80)) == 0x40) {
			rdmsr(MSR_VIA_FCR, lo, hi);
			lo |= (1 << 28);
			wrmsr(MSR_VIA_FCR, lo, hi);
			printk(KERN_INFO "CPU: Enabled ACE h/w crypto\n");
		}

		// Enable RNG unit, if present and disabled.
		if ((tmp & (0x04 | 0x08)) == 0x04) {
			rdmsr(MSR_VIA_RNG, lo, hi);
			lo |= (1 << 6);
			wrmsr(MSR_VIA_RNG, lo, hi);
			printk(KERN_INFO "CPU: Enabled h/w RNG\n");
		}

		// Store Centaur Extended Feature Flags as word 5 of the CPU capability bit array.
		c->x86_capability[5] = cpuid_edx(0xC0000001);
	}

	// Cyrix III family needs CX8 & PGE explicitly enabled.
	if (c->x86_model >= 6 && c->x86_model <= 9) {
		rdmsr(MSR_VIA_FCR, lo, hi);
		lo |= (1 << 1 | 1 << 7);
		wrmsr(MSR_VIA_FCR, lo, hi);
		set_cpu_cap(c, X86_FEATURE_CX8);
	}

	// Before Nehemiah, the C3's had 3dNOW!
	if (c->x86_model >= 6 && c->x86_model < 9)
		set_cpu_cap(c, X86_FEATURE_3DNOW);

	get_model_name(c);
	display_cacheinfo(c);
}

static void init_centaur(struct cpuinfo_x86 *c)
{
	const char *name;
	u32 fcr_set = 0, fcr_clr = 0;
	u32 lo, hi, newlo;
	u32 aa, bb, cc, dd;

	// Bit 31 of word 0 is Centaur's old 3DNow flag; word 1 has the real one.
	clear_cpu_cap(c, 0 * 32 + 31);

	switch (c->x86) {
	case 5:
		switch (c->x86_model) {
		case 4:
			name = "C6";
			fcr_set = ECX8 | DSMC | EDCTLB | EMMX | ERETSTK;
			fcr_clr = DPDC;
			printk(KERN_NOTICE "Disabling bugged TSC.\n");
			clear_cpu_cap(c, X86_FEATURE_TSC);
			break;
		case 8:
			switch (c->x86_mask) {
			default:
				name = "2";
				break;
			case 7 ... 9:
				name = "2A";
				break;
			case 10 ... 15:
				name = "2B";
				break;
			}
			fcr_set = ECX8 | DSMC | DTLOCK | EMMX | EBRPRED | ERETSTK | E2MMX | EAMD3D;
			fcr_clr = DPDC;
			break;
		case 9:
			name = "3";
			fcr_set = ECX8 | DSMC | DTLOCK | EMMX | EBRPRED | ERETSTK | E2MMX | EAMD3D;
			fcr_clr = DPDC;
			break;
		default:
			name = "??";
		}

		rdmsr(MSR_IDT_FCR1, lo, hi);
		newlo = (lo | fcr_set) & (~fcr_clr);
		if (newlo != lo) {
			printk(KERN_INFO "Centaur FCR was 0x%X now 0x%X\n", lo, newlo);
			wrmsr(MSR_IDT_FCR1, newlo, hi);
		} else {
			printk(KERN_INFO "Centaur FCR is 0x%X\n", lo);
		}
		// Emulate MTRRs using Centaur's MCR.
		set_cpu_cap(c, X86_FEATURE_CENTAUR_MCR);
		// Report CX8.
		set_cpu_cap(c, X86_FEATURE_CX8);
		// Set 3DNow! on Winchip 2 and above.
		if (c->x86_model >= 8)
			set_cpu_cap(c, X86_FEATURE_3DNOW);
		// See if we can find out some more.
		if (cpuid_eax(0x80000000) >= 0x80000005) {
			// Yes, we can.
			cpuid(0x80000005, &aa, &bb, &cc, &dd);
			// Add L1 data and code cache sizes.
			c->x86_cache_size = (cc >> 24) + (dd >> 24);
		}
		sprintf(c->x86_model_id, "WinChip %s", name);
		break;

	case 6:
		init_c3(c);
		break;
	}
}

static unsigned int centaur_size_cache(struct cpuinfo_x86 *c, unsigned int size)
{
	// VIA C3 CPUs (670-68F) need further shifting.
	if ((c->x86 == 6) && ((c->x86_model == 7) || (c->x86_model == 8)))
		size >>= 8;

	// VIA also screwed up Nehemiah stepping 1, and made it return '65KB'
	// instead of '64KB'.
	if ((c->x86 == 6) && (c->x86_model == 9) && (c->x86_mask == 1) && (size == 65))
		size -= 1;

	return size;
}

static struct cpu_dev centaur_cpu_dev = {
	.c_vendor = "Centaur",
	.c_ident = {"CentaurHauls", nullptr},
	.c_models = {},
	.c_init = init_centaur,
	.c_identify = nullptr,
	.c_size_cache = centaur_size_cache,
};

int __init centaur_init_cpu(void)
{
	cpu_devs[X86_VENDOR_CENTAUR] = &centaur_cpu_dev;
	return 0;
}
