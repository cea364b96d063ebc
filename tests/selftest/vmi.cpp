// The kernel on a VMI ROM: every interrupt-flag, iret and sysexit call site
// rewritten as the ROM's lookup says (a direct call or jump into the ROM,
// no-ops, or left alone), the tables' slots on the ROM's routines or on a
// no-op of the kernel's, and the features "vmi=" took away
// gone from CPUID and from the boot processor's record. With the ROM's
// timer, every CPU ticks on its own APIC timer as IRQ 0.
#include <kavix/selftest.h>
#include <asm/vmi.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <kavix/clocksource.h>
#include <kavix/cpumask.h>
#include <kavix/timer.h>
#include <kavix/time.h>
#include <kavix/init.h>
#include <kavix/irq.h>
#include <kavix/kernel_stat.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <kavix/string.h>

namespace {

struct site_call {
	u8 type;
	int call;
} constexpr patched[] = {
	{PARAVIRT_PATCH(pv_irq_ops.irq_disable), VMI_CALL_DisableInterrupts},
	{PARAVIRT_PATCH(pv_irq_ops.irq_enable), VMI_CALL_EnableInterrupts},
	{PARAVIRT_PATCH(pv_irq_ops.restore_fl), VMI_CALL_SetInterruptMask},
	{PARAVIRT_PATCH(pv_irq_ops.save_fl), VMI_CALL_GetInterruptMask},
	{PARAVIRT_PATCH(pv_cpu_ops.iret), VMI_CALL_IRET},
	{PARAVIRT_PATCH(pv_cpu_ops.irq_enable_sysexit), VMI_CALL_SYSEXIT},
};

bool in_rom(const void *p)
{
	auto a = (unsigned long)p, base = (unsigned long)vmi_rom;
	return a >= base && a < base + vmi_rom[2] * 512u;
}

} // namespace

KSELFTEST_THREADS(vmi)
{
	if (!vmi_rom)
		return KT_SKIP("no VMI ROM");
	KT_EXPECT(!strcmp(pv_info.name, "vmi"));
	KT_EXPECT_EQ(pv_info.paravirt_enabled, 1);

	// Each site of the six patched types, against the lookup's answer.
	int sites[6] = {}, wrong = 0;
	for (struct paravirt_patch_site *p = __parainstructions; p < __parainstructions_end; p++) {
		for (int i = 0; i < 6; i++) {
			if (p->instrtype != patched[i].type)
				continue;
			struct vmi_relocation_info rel = vmi_lookup(patched[i].call);
			const u8 *at = p->instr;
			u32 rel32;
			memcpy(&rel32, at + 1, 4);
			unsigned long target = (unsigned long)at + 5 + rel32;
			bool ok;
			switch (rel.type) {
			case VMI_RELOCATION_CALL_REL:
			case VMI_RELOCATION_JUMP_REL:
				ok = at[0] == (rel.type == VMI_RELOCATION_CALL_REL ? 0xe8 : 0xe9) && target == rel.eip &&
				     in_rom((void *)target);
				break;
			case VMI_RELOCATION_NOP:
				ok = at[0] != 0xe8 && at[0] != 0xe9 && at[0] != 0xff;
				break;
			default:
				ok = at[0] == 0xff; // the indirect call through the table
			}
			if (!ok && wrong++ < 3)
				printk(KERN_INFO "selftest vmi: site %p of type %d reads %02x\n", at, p->instrtype, at[0]);
			sites[i]++;
		}
	}
	KT_EXPECT_EQ(wrong, 0);
	for (int n : sites)
		KT_EXPECT(n > 0);

	// The slots: the ROM's routine, or the kernel's own no-op.
	struct vmi_relocation_info delay = vmi_lookup(VMI_CALL_IODelay);
	if (delay.type == VMI_RELOCATION_CALL_REL)
		KT_EXPECT_EQ((unsigned long)pv_cpu_ops.io_delay, delay.eip);
	else if (delay.type == VMI_RELOCATION_NOP)
		KT_EXPECT(!in_rom((void *)pv_cpu_ops.io_delay) && pv_cpu_ops.io_delay != native_io_delay);
	KT_EXPECT_EQ((unsigned long)pv_cpu_ops.clts, vmi_lookup(VMI_CALL_CLTS).eip);
	struct vmi_relocation_info cr3 = vmi_lookup(VMI_CALL_GetCR3);
	if (cr3.type == VMI_RELOCATION_CALL_REL) {
		KT_EXPECT_EQ((unsigned long)pv_mmu_ops.read_cr3, cr3.eip);
		KT_EXPECT_EQ(pv_mmu_ops.read_cr3(), native_read_cr3());
	}
	// Page-table writes through the ROM's SetPxE.
	if (vmi_lookup(VMI_CALL_SetPxE).type == VMI_RELOCATION_CALL_REL)
		KT_EXPECT(pv_mmu_ops.set_pte != native_set_pte);
	// A type the kernel does not know leaves the slot native.
	struct vmi_relocation_info tr = vmi_lookup(VMI_CALL_GetTR);
	if (tr.type > VMI_RELOCATION_NOP)
		KT_EXPECT_EQ(pv_cpu_ops.store_tr, native_store_tr);

	// With the ROM's timer: IRQ 0 is every CPU's own APIC timer, each CPU
	// ticks, and the clock is the ROM's counter.
	bool rom_timer = vmi_lookup(VMI_CALL_GetCycleFrequency).type == VMI_RELOCATION_CALL_REL;
	if (rom_timer && strstr(saved_command_line, "vmi=disable_timer")) {
		KT_EXPECT(pv_time_ops.time_init == hpet_time_init);
		KT_EXPECT(!irq_desc[0].chip || strcmp(irq_desc[0].chip->name, "VMI-LOCAL"));
	} else if (rom_timer) {
		KT_EXPECT(irq_desc[0].chip && !strcmp(irq_desc[0].chip->name, "VMI-LOCAL"));
		unsigned int before[NR_CPUS];
		int cpu;
		for_each_online_cpu(cpu)
			before[cpu] = kstat_cpu(cpu).irqs[0];
		// An idle CPU with no timer due stops its tick: a timer on
		// each CPU, due within the sleep, has every CPU's timer fire
		// in it however the CPUs' other work falls.
		static struct timer_list due[NR_CPUS];
		static int fired_on[NR_CPUS];
		for_each_online_cpu(cpu) {
			fired_on[cpu] = -1;
			init_timer(&due[cpu]);
			setup_timer(&due[cpu], [](unsigned long c) { fired_on[c] = smp_processor_id(); }, cpu);
			due[cpu].expires = jiffies + msecs_to_jiffies(20);
			add_timer_on(&due[cpu], cpu);
		}
		msleep(100);
		for_each_online_cpu(cpu) {
			del_timer_sync(&due[cpu]);
			KT_EXPECT_EQ(fired_on[cpu], cpu);
			KT_EXPECT(kstat_cpu(cpu).irqs[0] > before[cpu]);
		}
		static char buf[PAGE_SIZE];
		sysfs_show_current_clocksources(buf);
		KT_EXPECT(!strcmp(buf, "vmi-timer \n"));
	}

	if (strstr(saved_command_line, "vmi=disable_tsc")) {
		unsigned int a = 1, b, c = 0, d;
		pv_cpu_ops.cpuid(&a, &b, &c, &d);
		KT_EXPECT_EQ(d & (1u << 4), 0u);
		KT_EXPECT(!cpu_has_tsc);
	}
}
