// The MTRR core: one set of variable ranges on every processor, changed
// through a rendezvous of all of them; use counts per register so ranges
// are shared and firmware ranges survive; the boot processor's state copied
// to every processor that starts or resumes. mtrr_mutex serialises changes,
// with CPU hot-plug blocked so the set of processors in a rendezvous holds.
#include "mtrr.h"
#include <asm/atomic.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/bug.h>
#include <kavix/cpu.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/smp.h>
#include <kavix/sysdev.h>

DEFINE_MUTEX(mtrr_mutex);

unsigned int num_var_ranges;
unsigned int *usage_table;
u64 size_or_mask, size_and_mask;
struct mtrr_ops *mtrr_ops[X86_VENDOR_NUM];
struct mtrr_ops *mtrr_if;

KAPI void set_mtrr_ops(struct mtrr_ops *ops)
{
	if (ops->vendor && ops->vendor < X86_VENDOR_NUM)
		mtrr_ops[ops->vendor] = ops;
}

// Chip sets on which write-combining corrupts data.
static int have_wrcomb(void)
{
	for (u8 slot = 0; slot < 32; slot++) {
		u32 id = read_pci_config(0, slot, 0, 0x00);
		if (id == 0xffffffff)
			continue;
		u32 class_rev = read_pci_config(0, slot, 0, 0x08);
		if (class_rev >> 16 != 0x0600)
			continue;
		u16 vendor = id & 0xffff, device = id >> 16;
		if (vendor == 0x1166 && device == 0x0009 && (class_rev & 0xff) <= 5) {
			printk(KERN_INFO "mtrr: Serverworks LE rev < 6 detected. Write-combining disabled.\n");
			return 0;
		}
		if (vendor == 0x8086 && device == 0x84ca) {
			printk(KERN_INFO "mtrr: Intel 450NX MMC detected. Write-combining disabled.\n");
			return 0;
		}
		break; // the first host bridge decides
	}
	return mtrr_if->have_wrcomb ? mtrr_if->have_wrcomb() : 0;
}

static void init_table(void)
{
	usage_table = (unsigned int *)kmalloc(num_var_ranges * sizeof(*usage_table), GFP_KERNEL);
	if (!usage_table) {
		printk(KERN_ERR "mtrr: could not allocate\n");
		return;
	}
	// Firmware ranges get a count of 1: one delete that does not name them
	// cannot free them.
	for (unsigned int i = 0; i < num_var_ranges; i++)
		usage_table[i] = 1;
}

// ---- The rendezvous ----

namespace {

struct set_mtrr_data {
	atomic_t count;
	atomic_t gate;
	unsigned long smp_base;
	unsigned long smp_size;
	unsigned int smp_reg;
	mtrr_type smp_type;
};

void wait_for_count(atomic_t *count)
{
	while (atomic_read(count))
		cpu_relax();
}

// Every other processor: in with interrupts off, wait for the gate to open,
// update, wait for it to close, out. The record lives on the initiator's
// stack until the last count has come in.
void ipi_handler(void *info)
{
	auto *data = (struct set_mtrr_data *)info;
	IrqSaveGuard irqs;
	atomic_dec(&data->count);
	while (!atomic_read(&data->gate))
		cpu_relax();
	if (data->smp_reg != ~0U)
		mtrr_if->set(data->smp_reg, data->smp_base, data->smp_size, data->smp_type);
	else
		mtrr_if->set_all();
	atomic_dec(&data->count);
	while (atomic_read(&data->gate))
		cpu_relax();
	atomic_dec(&data->count);
}

} // namespace

KAPI void set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
	struct set_mtrr_data data;
	int others = cpus_weight(cpu_callout_map) - 1;
	data.smp_reg = reg;
	data.smp_base = base;
	data.smp_size = size;
	data.smp_type = type;
	atomic_set(&data.count, others > 0 ? others : 0);
	smp_wmb();
	atomic_set(&data.gate, 0);
	if (smp_call_function(ipi_handler, &data, 1, 0) != 0)
		panic("mtrr: timed out waiting for other CPUs\n");

	IrqSaveGuard irqs;
	wait_for_count(&data.count);
	// All are in, interrupts off: release them and update here too.
	atomic_set(&data.count, others > 0 ? others : 0);
	smp_wmb();
	atomic_set(&data.gate, 1);
	if (reg != ~0U)
		mtrr_if->set(reg, base, size, type);
	wait_for_count(&data.count);
	// All have updated: close the gate and wait until they have seen it.
	atomic_set(&data.count, others > 0 ? others : 0);
	smp_wmb();
	atomic_set(&data.gate, 0);
	wait_for_count(&data.count);
}

// ---- Adding and removing ranges ----

static bool types_compatible(mtrr_type type1, mtrr_type type2)
{
	return type1 == MTRR_TYPE_UNCACHABLE || type2 == MTRR_TYPE_UNCACHABLE ||
	       (type1 == MTRR_TYPE_WRTHROUGH && type2 == MTRR_TYPE_WRBACK) ||
	       (type1 == MTRR_TYPE_WRBACK && type2 == MTRR_TYPE_WRTHROUGH);
}

// Under mtrr_mutex: a register of this range and type, a register it
// replaces, or a free one.
static int add_locked(unsigned long base, unsigned long size, mtrr_type type, char increment)
{
	int replace = -1;
	for (unsigned int i = 0; i < num_var_ranges; ++i) {
		unsigned long lbase, lsize;
		mtrr_type ltype;
		mtrr_if->get(i, &lbase, &lsize, &ltype);
		if (!lsize || base > lbase + lsize - 1 || base + size - 1 < lbase)
			continue;
		if (base < lbase || base + size - 1 > lbase + lsize - 1) {
			// Not inside the register: the request may only cover it whole.
			if (base <= lbase && base + size - 1 >= lbase + lsize - 1) {
				if (type == ltype) {
					replace = replace == -1 ? (int)i : -2;
					continue;
				}
				if (types_compatible(type, ltype))
					continue;
			}
			printk(KERN_WARNING "mtrr: 0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n", base, size, lbase,
			       lsize);
			return -EINVAL;
		}
		if (ltype != type) {
			if (types_compatible(type, ltype))
				continue;
			printk(KERN_WARNING "mtrr: type mismatch for %lx000,%lx000 old: %s new: %s\n", base, size,
			       mtrr_attrib_to_str(ltype), mtrr_attrib_to_str(type));
			return -EINVAL;
		}
		if (increment)
			++usage_table[i];
		return i;
	}

	int i = mtrr_if->get_free_region(base, size, replace);
	if (i < 0) {
		printk(KERN_INFO "mtrr: no more MTRRs available\n");
		return i;
	}
	set_mtrr(i, base, size, type);
	if (likely(replace < 0)) {
		usage_table[i] = 1;
	} else {
		usage_table[i] = usage_table[replace] + !!increment;
		if (unlikely(replace != i)) {
			set_mtrr(replace, 0, 0, 0);
			usage_table[replace] = 0;
		}
	}
	return i;
}

KAPI int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, char increment)
{
	if (!mtrr_if)
		return -ENXIO;
	int error = mtrr_if->validate_add_page(base, size, type);
	if (error)
		return error;
	if (type >= MTRR_NUM_TYPES) {
		printk(KERN_WARNING "mtrr: type: %u invalid\n", type);
		return -EINVAL;
	}
	if (type == MTRR_TYPE_WRCOMB && !have_wrcomb()) {
		printk(KERN_WARNING "mtrr: your processor doesn't support write-combining\n");
		return -ENOSYS;
	}
	if (!size) {
		printk(KERN_WARNING "mtrr: zero sized request\n");
		return -EINVAL;
	}
	if ((base & size_or_mask) || (size & size_or_mask)) {
		printk(KERN_WARNING "mtrr: base or size exceeds the MTRR width\n");
		return -EINVAL;
	}
	lock_cpu_hotplug();
	{
		MutexGuard g(&mtrr_mutex);
		error = add_locked(base, size, type, increment);
	}
	unlock_cpu_hotplug();
	return error;
}

static int mtrr_check(unsigned long base, unsigned long size)
{
	if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1))) {
		printk(KERN_WARNING "mtrr: size and base must be multiples of 4 kiB\n");
		printk(KERN_DEBUG "mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
		dump_stack();
		return -1;
	}
	return 0;
}

KAPI int mtrr_add(unsigned long base, unsigned long size, unsigned int type, char increment)
{
	if (mtrr_check(base, size))
		return -EINVAL;
	return mtrr_add_page(base >> PAGE_SHIFT, size >> PAGE_SHIFT, type, increment);
}

// fcount: the use counts of the file deleting through /proc/mtrr, or null.
// A file that holds no count of the register is refused before anything
// changes.
static int del_locked(int reg, unsigned long base, unsigned long size, unsigned int *fcount)
{
	unsigned long lbase, lsize;
	mtrr_type ltype;
	if (reg < 0) {
		for (unsigned int i = 0; i < num_var_ranges; ++i) {
			mtrr_if->get(i, &lbase, &lsize, &ltype);
			if (lbase == base && lsize == size) {
				reg = i;
				break;
			}
		}
		if (reg < 0) {
			printk(KERN_DEBUG "mtrr: no MTRR for %lx000,%lx000 found\n", base, size);
			return -EINVAL;
		}
	}
	if ((unsigned int)reg >= num_var_ranges) {
		printk(KERN_WARNING "mtrr: register: %d too big\n", reg);
		return -EINVAL;
	}
	mtrr_if->get(reg, &lbase, &lsize, &ltype);
	if (lsize < 1) {
		printk(KERN_WARNING "mtrr: MTRR %d not used\n", reg);
		return -EINVAL;
	}
	if (usage_table[reg] < 1) {
		printk(KERN_WARNING "mtrr: reg: %d has count=0\n", reg);
		return -EINVAL;
	}
	if (fcount && fcount[reg] < 1)
		return -EINVAL;
	if (--usage_table[reg] < 1)
		set_mtrr(reg, 0, 0, 0);
	if (fcount)
		--fcount[reg];
	return reg;
}

static int del_page(int reg, unsigned long base, unsigned long size, unsigned int *fcount)
{
	if (!mtrr_if)
		return -ENXIO;
	int error;
	lock_cpu_hotplug();
	{
		MutexGuard g(&mtrr_mutex);
		error = del_locked(reg, base, size, fcount);
	}
	unlock_cpu_hotplug();
	return error;
}

KAPI int mtrr_del_page(int reg, unsigned long base, unsigned long size) { return del_page(reg, base, size, nullptr); }

KAPI int mtrr_file_del_page(unsigned long base, unsigned long size, unsigned int *fcount)
{
	return del_page(-1, base, size, fcount);
}

KAPI int mtrr_del(int reg, unsigned long base, unsigned long size)
{
	if (mtrr_check(base, size))
		return -EINVAL;
	return mtrr_del_page(reg, base >> PAGE_SHIFT, size >> PAGE_SHIFT);
}

// ---- Suspend and resume of the non-generic back-ends ----

namespace {

struct mtrr_value {
	mtrr_type ltype;
	unsigned long lbase;
	unsigned long lsize;
};

struct mtrr_value *mtrr_state_saved;

int mtrr_save(struct sys_device *, pm_message_t)
{
	mtrr_state_saved = (struct mtrr_value *)kzalloc(sizeof(struct mtrr_value) * num_var_ranges, GFP_ATOMIC);
	if (!mtrr_state_saved)
		return -ENOMEM;
	for (unsigned int i = 0; i < num_var_ranges; i++)
		mtrr_if->get(i, &mtrr_state_saved[i].lbase, &mtrr_state_saved[i].lsize, &mtrr_state_saved[i].ltype);
	return 0;
}

int mtrr_restore(struct sys_device *)
{
	// A suspend whose save failed has nothing to put back.
	if (!mtrr_state_saved)
		return 0;
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		if (mtrr_state_saved[i].lsize)
			set_mtrr(i, mtrr_state_saved[i].lbase, mtrr_state_saved[i].lsize, mtrr_state_saved[i].ltype);
	}
	kfree(mtrr_state_saved);
	mtrr_state_saved = nullptr;
	return 0;
}

struct sysdev_driver mtrr_sysdev_driver = {
	.entry = {}, .add = nullptr, .remove = nullptr, .shutdown = nullptr, .suspend = mtrr_save, .resume = mtrr_restore};

} // namespace

// ---- Processor set-up ----

void __init mtrr_bp_init(void)
{
	amd_init_mtrr();
	cyrix_init_mtrr();
	centaur_init_mtrr();

	if (cpu_has_mtrr) {
		mtrr_if = &generic_mtrr_ops;
		size_or_mask = 0xff000000ull; // 36 physical address bits
		size_and_mask = 0x00f00000ull;
		if (cpuid_eax(0x80000000) >= 0x80000008) {
			u32 phys_addr = cpuid_eax(0x80000008) & 0xff;
			// Some P4 steppings report 40 bits but implement 36.
			if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 15 &&
			    boot_cpu_data.x86_model == 3 && (boot_cpu_data.x86_mask == 3 || boot_cpu_data.x86_mask == 4))
				phys_addr = 36;
			size_or_mask = ~((1ull << (phys_addr - PAGE_SHIFT)) - 1);
			size_and_mask = ~size_or_mask & 0xfffff00000ull;
		} else if (boot_cpu_data.x86_vendor == X86_VENDOR_CENTAUR && boot_cpu_data.x86 == 6) {
			// VIA C3 and up: 32 bits.
			size_or_mask = 0xfff00000ull;
			size_and_mask = 0;
		}
	} else {
		switch (boot_cpu_data.x86_vendor) {
		case X86_VENDOR_AMD:
			if (boot_cpu_has(X86_FEATURE_K6_MTRR))
				mtrr_if = mtrr_ops[X86_VENDOR_AMD];
			break;
		case X86_VENDOR_CENTAUR:
			if (boot_cpu_has(X86_FEATURE_CENTAUR_MCR))
				mtrr_if = mtrr_ops[X86_VENDOR_CENTAUR];
			break;
		case X86_VENDOR_CYRIX:
			if (boot_cpu_has(X86_FEATURE_CYRIX_ARR))
				mtrr_if = mtrr_ops[X86_VENDOR_CYRIX];
			break;
		}
		if (mtrr_if) {
			size_or_mask = 0xfff00000ull;
			size_and_mask = 0;
		}
	}

	if (!mtrr_if)
		return;
	if (mtrr_if->use_intel_if) {
		u64 cap;
		rdmsrl(MTRRcap_MSR, cap);
		num_var_ranges = cap & 0xff;
	} else if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD) {
		num_var_ranges = 2;
	} else {
		num_var_ranges = 8;
	}
	init_table();
	if (mtrr_if->use_intel_if)
		get_mtrr_state();
}

void mtrr_ap_init(void)
{
	if (!mtrr_if || !mtrr_if->use_intel_if)
		return;
	// Starting or resuming, with hot-plug of others held off: nothing else
	// changes the registers meanwhile, and this CPU alone is loaded.
	IrqSaveGuard irqs;
	mtrr_if->set_all();
}

KAPI void mtrr_save_state(void)
{
	if (smp_processor_id() == 0)
		mtrr_save_fixed_ranges(nullptr);
	else
		(void)smp_call_function_single(0, mtrr_save_fixed_ranges, nullptr, 1, 1);
}

KAPI int __init mtrr_init_finialize(void)
{
	if (!mtrr_if)
		return 0;
	if (mtrr_if->use_intel_if) {
		mtrr_state_warn();
	} else {
		// The generic back-end's state comes back through mtrr_ap_init; the
		// others are saved and restored around suspend.
		return sysdev_driver_register(&cpu_sysdev_class, &mtrr_sysdev_driver);
	}
	return 0;
}
subsys_initcall(mtrr_init_finialize);
