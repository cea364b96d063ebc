// Cyrix and National Semiconductor processors: recognising a Cyrix without
// CPUID, the device-id registers, naming from DIR0/DIR1, the SLOP and coma
// errata, and the MediaGX/Geode configuration.
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/io.h>
#include <asm/dma.h>
#include <asm/irqflags.h>
#include <asm/pci-direct.h>
#include <asm/tsc.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/delay.h>
#include <kavix/calibrate.h>
#include <kavix/start_kernel.h>

unsigned char Cx86_dir0_msb;

// Extended registers are reachable while CCR3's high nibble is 1.
static inline u8 mapen_on(void)
{
	u8 ccr3 = getCx86(CX86_CCR3);
	setCx86(CX86_CCR3, (ccr3 & 0x0f) | 0x10);
	return ccr3;
}

static void do_cyrix_devid(unsigned char *dir0, unsigned char *dir1)
{
	unsigned char ccr2, ccr3;
	unsigned long flags;

	local_irq_save(flags);
	ccr3 = getCx86(CX86_CCR3);
	setCx86(CX86_CCR3, ccr3 ^ 0x80);
	getCx86(0xc0); // dummy to change the bus

	if (getCx86(CX86_CCR3) == ccr3) { // no DIR registers
		ccr2 = getCx86(CX86_CCR2);
		setCx86(CX86_CCR2, ccr2 ^ 0x04);
		getCx86(0xc0);

		if (getCx86(CX86_CCR2) == ccr2) { // old Cx486SLC/DLC
			*dir0 = 0xfd;
		} else { // Cx486S A step
			setCx86(CX86_CCR2, ccr2);
			*dir0 = 0xfe;
		}
	} else {
		setCx86(CX86_CCR3, ccr3);
		*dir0 = getCx86(CX86_DIR0);
		*dir1 = getCx86(CX86_DIR1);
	}
	local_irq_restore(flags);
}

// Name pieces indexed by the DIR0 high nibble and the clock-ratio bits.
static char Cx86_model[][9] = {"Cx486", "Cx486", "5x86 ", "6x86", "MediaGX ", "6x86MX ", "M II ", "Unknown"};
static const char Cx486_name[][5] = {"SLC", "DLC", "SLC2", "DLC2", "SRx", "DRx", "SRx2", "DRx2"};
static const char Cx486S_name[][4] = {"S", "S2", "Se", "S2e"};
static const char Cx486D_name[][4] = {"DX", "DX2", "?", "?", "?", "DX4"};
static char Cx86_cb[] = "?.5x Core/Bus Clock";
static const char cyrix_model_mult1[] = "12??43";
static const char cyrix_model_mult2[] = "12233445";

// Cyrix 6x86 (not MX) lose time when SLOP is set: clear it and recalibrate.
static void check_cx686_slop(struct cpuinfo_x86 *c)
{
	if (Cx86_dir0_msb == 3) {
		unsigned long flags;
		local_irq_save(flags);
		u8 ccr3 = mapen_on();
		u8 ccr5 = getCx86(CX86_CCR5);
		if (ccr5 & 2)
			setCx86(CX86_CCR5, ccr5 & 0xfd);
		setCx86(CX86_CCR3, ccr3);
		local_irq_restore(flags);

		if (ccr5 & 2) {
			printk(KERN_INFO "Recalibrating delay loop with SLOP bit reset\n");
			calibrate_delay();
			c->loops_per_jiffy = loops_per_jiffy;
		}
	}
}

static void set_cx86_reorder(void)
{
	printk(KERN_INFO "Enable Memory access reorder on Cyrix/NSC processor.\n");
	u8 ccr3 = mapen_on();
	// PCR0 bit 7 off: load/store serialise only from 1 GB up (CCR3 bits 5-7).
	setCx86(CX86_PCR0, getCx86(CX86_PCR0) & ~0x80);
	setCx86(CX86_CCR3, ccr3 | 0xe0);
}

static void set_cx86_memwb(void)
{
	printk(KERN_INFO "Enable Memory-Write-back mode on Cyrix/NSC processor.\n");
	// CCR2 bit 2: lock NW bit and set WT1.
	setCx86(CX86_CCR2, getCx86(CX86_CCR2) & ~0x04);
	write_cr0(read_cr0() | X86_CR0_NW);
	setCx86(CX86_CCR2, getCx86(CX86_CCR2) | 0x14);
}

static void set_cx86_inc(void)
{
	printk(KERN_INFO "Enable Incrementor on Cyrix/NSC processor.\n");
	u8 ccr3 = mapen_on();
	setCx86(CX86_PCR1, getCx86(CX86_PCR1) | 0x02);
	setCx86(CX86_PCR0, getCx86(CX86_PCR0) | 0x04);
	setCx86(CX86_CCR3, ccr3);
}

static void geode_configure(void)
{
	unsigned long flags;
	local_irq_save(flags);
	// Suspend on halt, SUSP pin.
	setCx86(CX86_CCR2, getCx86(CX86_CCR2) | 0x88);
	u8 ccr3 = mapen_on();
	// Fast FPU, DTE cache, memory bypass.
	setCx86(CX86_CCR4, getCx86(CX86_CCR4) | 0x38);
	setCx86(CX86_CCR3, ccr3);

	set_cx86_memwb();
	set_cx86_reorder();
	set_cx86_inc();
	local_irq_restore(flags);
}

static void init_cyrix(struct cpuinfo_x86 *c)
{
	unsigned char dir0, dir0_msn, dir0_lsn, dir1 = 0;
	const char *tmp = Cx86_cb + 2;
	const char *p = nullptr;

	// Bit 31 of word 0 is Cyrix's old 3DNow flag; word 1 bit 24 is their MMX
	// extensions, not FXSR.
	clear_cpu_cap(c, 0 * 32 + 31);
	if (test_cap(c->x86_capability, 1 * 32 + 24)) {
		clear_cpu_cap(c, 1 * 32 + 24);
		set_cpu_cap(c, X86_FEATURE_CXMMX);
	}

	do_cyrix_devid(&dir0, &dir1);
	check_cx686_slop(c);

	Cx86_dir0_msb = dir0_msn = dir0 >> 4;
	dir0_lsn = dir0 & 0xf;

	c->x86_model = (dir1 >> 4) + 1;
	c->x86_mask = dir1 & 0xf;

	switch (dir0_msn) {
	case 0: // Cx486SLC/DLC/SRx/DRx
		p = Cx486_name[dir0_lsn & 7];
		break;

	case 1: // Cx486S/DX/DX2/DX4
		p = (dir0_lsn & 8) ? Cx486D_name[dir0_lsn & 5] : Cx486S_name[dir0_lsn & 3];
		break;

	case 2: // 5x86
		Cx86_cb[2] = cyrix_model_mult1[dir0_lsn & 5];
		p = Cx86_cb + 2;
		break;

	case 3: // 6x86/6x86L
		Cx86_cb[1] = ' ';
		Cx86_cb[2] = cyrix_model_mult1[dir0_lsn & 5];
		if (dir1 > 0x21) { // 686L
			Cx86_cb[0] = 'L';
			p = Cx86_cb;
			(c->x86_model)++;
		} else {
			p = Cx86_cb + 1;
		}
		set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
		// The coma bug: xchg with a locked bus can hang the processor.
		c->coma_bug = 1;
		break;

	case 4: // MediaGX/GXm or Geode GXM/GXLV/GX1
		printk(KERN_INFO "Working around Cyrix MediaGX virtual DMA bugs.\n");
		isa_dma_bridge_buggy = 2;

		// The 5510/5520 companion chips stop the TSC in suspend.
		{
			u32 id = read_pci_config(0, 0x12, 0, 0);
			u16 vendor = id & 0xffff, device = id >> 16;
			if (vendor == 0x1078 && (device == 0x0000 || device == 0x0002))
				mark_tsc_unstable("cyrix 5510/5520 detected");
		}
		c->x86_cache_size = 16;

		// GXm supports extended cpuid levels 'ala' AMD.
		if (c->cpuid_level == 2) {
			setCx86(CX86_CCR7, getCx86(CX86_CCR7) | 1); // enable MMX extensions
			if ((0x30 <= dir1 && dir1 <= 0x6f) || (0x80 <= dir1 && dir1 <= 0x8f))
				geode_configure();
			get_model_name(c);
			return;
		}
		// MediaGX
		Cx86_cb[2] = (dir0_lsn & 1) ? '3' : '4';
		p = Cx86_cb + 2;
		c->x86_model = (dir1 & 0x20) ? 1 : 2;
		break;

	case 5: // 6x86MX/M II
		if (dir1 > 7) {
			dir0_msn++; // M II
			// Enable MMX extensions (App note 108).
			setCx86(CX86_CCR7, getCx86(CX86_CCR7) | 1);
		} else {
			c->coma_bug = 1; // 6x86MX, it has the bug.
		}
		tmp = (!(dir0_lsn & 7) || dir0_lsn & 1) ? Cx86_cb + 2 : Cx86_cb;
		Cx86_cb[tmp - Cx86_cb] = cyrix_model_mult2[dir0_lsn & 7];
		p = tmp;
		if (((dir1 & 0x0f) > 4) || ((dir1 & 0xf0) == 0x20))
			(c->x86_model)++;
		set_cpu_cap(c, X86_FEATURE_CYRIX_ARR);
		break;

	case 0xf: // Cyrix 486 without DEVID registers
		switch (dir0_lsn) {
		case 0xd: // either a 486SLC or DLC w/o DEVID
			dir0_msn = 0;
			p = Cx486_name[c->hard_math ? 1 : 0];
			break;
		case 0xe: // a 486S A step
			dir0_msn = 0;
			p = Cx486S_name[0];
			break;
		}
		break;

	default: // unknown (shouldn't happen, we know everyone ;-)
		dir0_msn = 7;
		break;
	}
	strcpy(c->x86_model_id, Cx86_model[dir0_msn & 7]);
	if (p)
		strcat(c->x86_model_id, p);
}

// NSC Geode GX1 (family 5 model 5) only needs its caches shown.
static void init_nsc(struct cpuinfo_x86 *c)
{
	if (c->x86 == 5 && c->x86_model == 5)
		display_cacheinfo(c);
	else
		init_cyrix(c);
}

// A Cyrix leaves the flags untouched by a division: 5 / 2 keeps 0x02.
static inline int test_cyrix_52div(void)
{
#ifndef __KAVIX_HOSTED_TEST
	unsigned int test;
	__asm__ __volatile__("sahf\n\t" // clear flags (%eax = 0x0005)
			     "div %b2\n\t" // divide 5 by 2
			     "lahf"	       // store flags into %ah
			     : "=a"(test)
			     : "0"(5), "q"(2)
			     : "cc");
	// AH is 0x02 on Cyrix after the divide.
	return (unsigned char)(test >> 8) == 0x02;
#else
	return 0;
#endif
}

static void cyrix_identify(struct cpuinfo_x86 *c)
{
	// Detect Cyrix with disabled CPUID.
	if (c->x86 == 4 && test_cyrix_52div()) {
		unsigned char dir0, dir1;

		strcpy(c->x86_vendor_id, "CyrixInstead");
		c->x86_vendor = X86_VENDOR_CYRIX;

		// Actually enable cpuid on the older cyrix.
		do_cyrix_devid(&dir0, &dir1);
		dir0 >>= 4;

		// Check it is an affected model.
		if (dir0 == 5 || dir0 == 3) {
			unsigned long flags;
			local_irq_save(flags);
			u8 ccr3 = mapen_on();
			setCx86(CX86_CCR4, getCx86(CX86_CCR4) | 0x80); // enable cpuid
			setCx86(CX86_CCR3, ccr3);
			local_irq_restore(flags);
			printk(KERN_INFO "Enabling CPUID on Cyrix processor.\n");
		}
	}
}

static struct cpu_dev cyrix_cpu_dev = {
	.c_vendor = "Cyrix",
	.c_ident = {"CyrixInstead", nullptr},
	.c_models = {},
	.c_init = init_cyrix,
	.c_identify = cyrix_identify,
	.c_size_cache = nullptr,
};

int __init cyrix_init_cpu(void)
{
	cpu_devs[X86_VENDOR_CYRIX] = &cyrix_cpu_dev;
	return 0;
}

static struct cpu_dev nsc_cpu_dev = {
	.c_vendor = "NSC",
	.c_ident = {"Geode by NSC", nullptr},
	.c_models = {},
	.c_init = init_nsc,
	.c_identify = nullptr,
	.c_size_cache = nullptr,
};

int __init nsc_init_cpu(void)
{
	cpu_devs[X86_VENDOR_NSC] = &nsc_cpu_dev;
	return 0;
}
