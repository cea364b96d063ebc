// The IO-APICs: register and redirection-entry access, the pin lists of each
// interrupt number, the interrupt-chip records the generic layer drives
// IO-APIC lines through, the boot set-up from the MP tables (or the MADT's
// translation of them), the ACPI routing of single pins, id fix-ups, and the
// return to virtual-wire mode at shutdown. ioapic_lock guards every register
// pair and every pin-list walk; it nests outside i8259A_lock.
#include <asm/tsc.h>
#include <asm/div64.h>
#include <asm/hpet.h>
#include <asm/i8253.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/io_apic.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/mptable.h>
#include <asm/fixmap.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/io.h>
#include <asm/hw_irq.h>
#include <asm/mc146818rtc.h>
#include <asm/nmi.h>
#include <asm/bug.h>
#include <kavix/delay.h>
#include <kavix/jiffies.h>
#include <kavix/acpi.h>
#include <kavix/cmdline.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/interrupt.h>
#include <kavix/irq.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/slab.h>
#include <kavix/sysdev.h>

int skip_ioapic_setup;
int sis_apic_bug = -1;
unsigned long io_apic_irqs;
int nr_ioapic_registers[MAX_IO_APICS];
int (*ioapic_renumber_irq)(int ioapic, int irq);
#define MAX_PIRQS 8
int pirq_entries[MAX_PIRQS] = {-1, -1, -1, -1, -1, -1, -1, -1};
int pirqs_enabled;

static DEFINE_SPINLOCK(ioapic_lock);

// Where the 8259A's ExtINT output enters an IO-APIC, when known.
static struct {
	int pin, apic;
} ioapic_i8259 = {-1, -1};

static int __init parse_noapic(char *arg)
{
	skip_ioapic_setup = 1;
	return 0;
}
early_param("noapic", parse_noapic);

// ---- Register access ----

struct io_apic {
	unsigned int index;
	unsigned int unused[3];
	unsigned int data;
};

static inline volatile struct io_apic *io_apic_base(int idx)
{
	return (volatile struct io_apic *)(fix_to_virt(FIX_IO_APIC_BASE_0 + idx) +
					   (mp_ioapics[idx].mpc_apicaddr & ~PAGE_MASK));
}

KAPI unsigned int io_apic_read(unsigned int apic, unsigned int reg)
{
	volatile struct io_apic *io_apic = io_apic_base(apic);
	io_apic->index = reg;
	return io_apic->data;
}

KAPI void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
	volatile struct io_apic *io_apic = io_apic_base(apic);
	io_apic->index = reg;
	io_apic->data = value;
}

// The read half of a read-modify-write left the index in place, except on
// chipsets that lose it.
static void io_apic_modify(unsigned int apic, unsigned int reg, unsigned int value)
{
	volatile struct io_apic *io_apic = io_apic_base(apic);
	if (sis_apic_bug)
		io_apic->index = reg;
	io_apic->data = value;
}

union entry_union {
	struct {
		u32 w1, w2;
	};
	struct IO_APIC_route_entry entry;
};

KAPI struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin)
{
	union entry_union eu;
	SpinIrqSaveGuard guard(&ioapic_lock);
	eu.w1 = io_apic_read(apic, IO_APIC_REDIR(pin));
	eu.w2 = io_apic_read(apic, IO_APIC_REDIR(pin) + 1);
	return eu.entry;
}

// The high half first: the low half may unmask the pin.
KAPI void __ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	union entry_union eu;
	eu.entry = e;
	io_apic_write(apic, IO_APIC_REDIR(pin) + 1, eu.w2);
	io_apic_write(apic, IO_APIC_REDIR(pin), eu.w1);
}

KAPI void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
	SpinIrqSaveGuard guard(&ioapic_lock);
	__ioapic_write_entry(apic, pin, e);
}

// Masked first, so the pin never fires with a half-written entry.
KAPI void ioapic_mask_entry(int apic, int pin)
{
	SpinIrqSaveGuard guard(&ioapic_lock);
	io_apic_write(apic, IO_APIC_REDIR(pin), 0x10000);
	io_apic_write(apic, IO_APIC_REDIR(pin) + 1, 0);
}

static unsigned int io_apic_id_of(int apic)
{
	SpinIrqSaveGuard guard(&ioapic_lock);
	return io_apic_read(apic, IO_APIC_ID) >> 24;
}

// Whether the IO-APIC took the id: it reads back what was written.
static bool set_io_apic_id(int apic, unsigned int id)
{
	{
		SpinIrqSaveGuard guard(&ioapic_lock);
		unsigned int reg_00 = io_apic_read(apic, IO_APIC_ID);
		io_apic_write(apic, IO_APIC_ID, (reg_00 & 0x00ffffff) | (id << 24));
	}
	return io_apic_id_of(apic) == id;
}

static unsigned int io_apic_version_reg(int ioapic)
{
	SpinIrqSaveGuard guard(&ioapic_lock);
	return io_apic_read(ioapic, IO_APIC_VERSION);
}

// ---- Pin lists ----
// Entry i < NR_IRQS heads interrupt i's list; more entries are taken from
// NR_IRQS upwards. next 0 ends a list.

#define PIN_MAP_SIZE (2 * NR_IRQS)

static struct irq_pin_list {
	int apic, pin, next;
} irq_2_pin[PIN_MAP_SIZE];
static int first_free_entry = NR_IRQS;

KAPI void add_pin_to_irq(unsigned int irq, int apic, int pin)
{
	struct irq_pin_list *entry = irq_2_pin + irq;
	while (entry->next)
		entry = irq_2_pin + entry->next;
	if (entry->pin != -1) {
		entry->next = first_free_entry;
		entry = irq_2_pin + entry->next;
		if (++first_free_entry >= PIN_MAP_SIZE)
			panic("io_apic: whoops");
	}
	entry->apic = apic;
	entry->pin = pin;
}

// Only a list's head can be without a pin: the interrupt has none then.
template <typename Fn> static void for_each_irq_pin(unsigned int irq, Fn fn)
{
	struct irq_pin_list *entry = irq_2_pin + irq;
	if (entry->pin == -1)
		return;
	for (;;) {
		fn(entry);
		if (!entry->next)
			break;
		entry = irq_2_pin + entry->next;
	}
}

static void __init replace_pin_at_irq(unsigned int irq, int oldapic, int oldpin, int newapic, int newpin)
{
	for_each_irq_pin(irq, [=](struct irq_pin_list *entry) {
		if (entry->apic == oldapic && entry->pin == oldpin) {
			entry->apic = newapic;
			entry->pin = newpin;
		}
	});
}

// Rewrites the low half of every pin of the interrupt; ioapic_lock held.
static void __modify_IO_APIC_irq(unsigned int irq, unsigned long enable, unsigned long disable)
{
	for_each_irq_pin(irq, [=](struct irq_pin_list *entry) {
		unsigned int reg = io_apic_read(entry->apic, IO_APIC_REDIR(entry->pin));
		reg &= ~disable;
		reg |= enable;
		io_apic_modify(entry->apic, IO_APIC_REDIR(entry->pin), reg);
	});
}

static void __mask_IO_APIC_irq(unsigned int irq) { __modify_IO_APIC_irq(irq, 0x00010000, 0); }
static void __unmask_IO_APIC_irq(unsigned int irq) { __modify_IO_APIC_irq(irq, 0, 0x00010000); }
static void __mask_and_edge_IO_APIC_irq(unsigned int irq) { __modify_IO_APIC_irq(irq, 0x00010000, 0x00008000); }
static void __unmask_and_level_IO_APIC_irq(unsigned int irq) { __modify_IO_APIC_irq(irq, 0x00008000, 0x00010000); }

static void mask_IO_APIC_irq(unsigned int irq)
{
	SpinIrqSaveGuard guard(&ioapic_lock);
	__mask_IO_APIC_irq(irq);
}

static void unmask_IO_APIC_irq(unsigned int irq)
{
	SpinIrqSaveGuard guard(&ioapic_lock);
	__unmask_IO_APIC_irq(irq);
}

// SMI pins belong to the firmware and stay as they are.
KAPI void clear_IO_APIC_pin(unsigned int apic, unsigned int pin)
{
	struct IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);
	if (entry.delivery_mode == 2)
		return;
	ioapic_mask_entry(apic, pin);
}

KAPI void clear_IO_APIC(void)
{
	for (int apic = 0; apic < nr_ioapics; apic++)
		for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++)
			clear_IO_APIC_pin(apic, pin);
}

// ---- Chip operations ----

static unsigned int startup_ioapic_irq(unsigned int irq)
{
	int was_pending = 0;
	SpinIrqSaveGuard guard(&ioapic_lock);
	if (irq < 16) {
		disable_8259A_irq(irq);
		if (i8259A_irq_pending(irq))
			was_pending = 1;
	}
	__unmask_IO_APIC_irq(irq);
	return was_pending;
}

KAPI int ioapic_retrigger_irq(unsigned int irq)
{
	send_IPI_self(irq_vector[irq]);
	return 1;
}

KAPI void ack_ioapic_irq(unsigned int irq)
{
	move_native_irq(irq);
	ack_APIC_irq();
}

// A level interrupt the local APIC took as edge-triggered leaves the pin's
// remote IRR set and the line dead: flip the pin to edge and back.
static void ack_ioapic_quirk_irq(unsigned int irq)
{
	move_native_irq(irq);
	int i = irq_vector[irq];
	unsigned long v = apic_read(APIC_TMR + ((i & ~0x1f) >> 1));
	ack_APIC_irq();
	if (!(v & (1UL << (i & 0x1f)))) {
		atomic_inc(&irq_mis_count);
		SpinGuard guard(&ioapic_lock);
		__mask_and_edge_IO_APIC_irq(irq);
		__unmask_and_level_IO_APIC_irq(irq);
	}
}

static void set_ioapic_affinity_irq(unsigned int irq, cpumask_t cpumask)
{
	cpumask_t tmp;
	cpus_and(tmp, cpumask, cpu_online_map);
	if (cpus_empty(tmp))
		tmp = genapic->target_cpus();
	cpumask = tmp;

	unsigned int apicid_value = genapic->cpu_mask_to_apicid(cpumask) << 24;
	SpinIrqSaveGuard guard(&ioapic_lock);
	for_each_irq_pin(irq, [=](struct irq_pin_list *entry) {
		io_apic_write(entry->apic, IO_APIC_REDIR(entry->pin) + 1, apicid_value);
	});
	irq_desc[irq].affinity = cpumask;
}

static struct irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.startup = startup_ioapic_irq,
	.ack = ack_ioapic_irq,
	.mask = mask_IO_APIC_irq,
	.unmask = unmask_IO_APIC_irq,
	.eoi = ack_ioapic_quirk_irq,
	.set_affinity = set_ioapic_affinity_irq,
	.retrigger = ioapic_retrigger_irq,
};

static void mask_lapic_irq(unsigned int irq) { apic_write_atomic(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED); }
static void unmask_lapic_irq(unsigned int irq) { apic_write_atomic(APIC_LVT0, apic_read(APIC_LVT0) & ~APIC_LVT_MASKED); }
static void ack_apic(unsigned int irq) { ack_APIC_irq(); }

static struct irq_chip lapic_chip = {
	.name = "local-APIC-edge",
	.mask = mask_lapic_irq,
	.unmask = unmask_lapic_irq,
	.eoi = ack_apic,
};

// ---- The firmware's records ----

KAPI int find_irq_entry(int apic, int pin, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].mpc_irqtype == type &&
		    (mp_irqs[i].mpc_dstapic == mp_ioapics[apic].mpc_apicid || mp_irqs[i].mpc_dstapic == MP_APIC_ALL) &&
		    mp_irqs[i].mpc_dstirq == pin)
			return i;
	return -1;
}

static bool is_isa_like(int bus)
{
	int t = mp_bus_id_to_type[bus];
	return t == MP_BUS_ISA || t == MP_BUS_EISA || t == MP_BUS_MCA;
}

static int find_isa_irq_entry(int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (is_isa_like(mp_irqs[i].mpc_srcbus) && mp_irqs[i].mpc_irqtype == type &&
		    mp_irqs[i].mpc_srcbusirq == irq)
			return i;
	return -1;
}

KAPI int find_isa_irq_pin(int irq, int type)
{
	int i = find_isa_irq_entry(irq, type);
	return i < 0 ? -1 : mp_irqs[i].mpc_dstirq;
}

KAPI int find_isa_irq_apic(int irq, int type)
{
	int i = find_isa_irq_entry(irq, type);
	if (i < 0)
		return -1;
	for (int apic = 0; apic < nr_ioapics; apic++)
		if (mp_ioapics[apic].mpc_apicid == mp_irqs[i].mpc_dstapic)
			return apic;
	return -1;
}

// An EISA line's trigger is in the ELCR.
static int EISA_ELCR(unsigned int irq)
{
	if (irq < 16)
		return ELCR_trigger(irq);
	apic_printk(APIC_VERBOSE, KERN_INFO "Broken MPtable reports ISA irq %d\n", irq);
	return 0;
}

// The polarity and trigger fields of an interrupt record take two bits each:
// 0 conforms to the source bus (asked only then), 1 and 3 name the two
// values, 2 is reserved.
static int mp_irq_flag(int idx, unsigned int bits, int (*bus_default)(int idx))
{
	switch (bits) {
	case 0:
		return bus_default(idx);
	case 1:
		return 0;
	case 2:
		printk(KERN_WARNING "broken BIOS!!\n");
		return 1;
	default:
		return 1;
	}
}

static int bus_polarity(int idx)
{
	switch (mp_bus_id_to_type[mp_irqs[idx].mpc_srcbus]) {
	case MP_BUS_ISA:
	case MP_BUS_EISA:
	case MP_BUS_MCA:
		return 0;
	case MP_BUS_PCI:
		return 1;
	default:
		printk(KERN_WARNING "broken BIOS!!\n");
		return 1;
	}
}

static int bus_trigger(int idx)
{
	switch (mp_bus_id_to_type[mp_irqs[idx].mpc_srcbus]) {
	case MP_BUS_ISA:
		return 0;
	case MP_BUS_EISA:
		return EISA_ELCR(mp_irqs[idx].mpc_srcbusirq);
	case MP_BUS_PCI:
	case MP_BUS_MCA:
		return 1;
	default:
		printk(KERN_WARNING "broken BIOS!!\n");
		return 1;
	}
}

// 1 = active low.
static int irq_polarity(int idx) { return mp_irq_flag(idx, mp_irqs[idx].mpc_irqflag & 3, bus_polarity); }
// 1 = level.
static int irq_trigger(int idx) { return mp_irq_flag(idx, (mp_irqs[idx].mpc_irqflag >> 2) & 3, bus_trigger); }

KAPI int pin_2_irq(int idx, int apic, int pin)
{
	int irq = 0;
	int bus = mp_irqs[idx].mpc_srcbus;

	if (mp_irqs[idx].mpc_dstirq != pin)
		printk(KERN_ERR "broken BIOS or MPTABLE parser, ayiee!!\n");

	switch (mp_bus_id_to_type[bus]) {
	case MP_BUS_ISA:
	case MP_BUS_EISA:
	case MP_BUS_MCA:
		irq = mp_irqs[idx].mpc_srcbusirq;
		break;
	case MP_BUS_PCI:
		// Numbered by the pins of the IO-APICs before this one.
		for (int i = 0; i < apic; i++)
			irq += nr_ioapic_registers[i];
		irq += pin;
		if (ioapic_renumber_irq)
			irq = ioapic_renumber_irq(apic, irq);
		break;
	default:
		printk(KERN_ERR "unknown bus type %d.\n", bus);
		irq = 0;
		break;
	}

	if (pin >= 16 && pin <= 23 && pirq_entries[pin - 16] != -1) {
		if (!pirq_entries[pin - 16]) {
			apic_printk(APIC_VERBOSE, KERN_DEBUG "disabling PIRQ%d\n", pin - 16);
		} else {
			irq = pirq_entries[pin - 16];
			apic_printk(APIC_VERBOSE, KERN_DEBUG "using PIRQ%d -> IRQ %d\n", pin - 16, irq);
		}
	}
	return irq;
}

static int IO_APIC_irq_trigger(int irq)
{
	for (int apic = 0; apic < nr_ioapics; apic++) {
		for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++) {
			int idx = find_irq_entry(apic, pin, mp_INT);
			if (idx != -1 && irq == pin_2_irq(idx, apic, pin))
				return irq_trigger(idx);
		}
	}
	return 0;
}

KAPI void ioapic_register_intr(int irq, int vector, unsigned long trigger)
{
	if ((trigger == (unsigned long)IOAPIC_AUTO && IO_APIC_irq_trigger(irq)) || trigger == IOAPIC_LEVEL) {
		irq_desc[irq].status |= IRQ_LEVEL;
		set_irq_chip_and_handler_name(irq, &ioapic_chip, handle_fasteoi_irq, "fasteoi");
	} else {
		irq_desc[irq].status &= ~IRQ_LEVEL;
		set_irq_chip_and_handler_name(irq, &ioapic_chip, handle_edge_irq, "edge");
	}
	set_intr_gate(vector, interrupt[irq]);
}

KAPI int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin)
{
	apic_printk(APIC_DEBUG, "querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus, slot, pin);
	if ((unsigned)bus >= MAX_MP_BUSSES || mp_bus_id_to_pci_bus[bus] == -1) {
		printk(KERN_WARNING "PCI BIOS passed nonexistent PCI bus %d!\n", bus);
		return -1;
	}
	int best_guess = -1;
	for (int i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].mpc_srcbus;
		int apic;
		for (apic = 0; apic < nr_ioapics; apic++)
			if (mp_ioapics[apic].mpc_apicid == mp_irqs[i].mpc_dstapic ||
			    mp_irqs[i].mpc_dstapic == MP_APIC_ALL)
				break;
		if (mp_bus_id_to_type[lbus] == MP_BUS_PCI && mp_irqs[i].mpc_irqtype == mp_INT && apic < nr_ioapics &&
		    mp_bus_id_to_pci_bus[lbus] == bus && ((mp_irqs[i].mpc_srcbusirq >> 2) & 31) == slot) {
			int irq = pin_2_irq(i, apic, mp_irqs[i].mpc_dstirq);
			if (!(apic || IO_APIC_IRQ(irq)))
				continue;
			if (pin == (mp_irqs[i].mpc_srcbusirq & 3))
				return irq;
			if (best_guess < 0)
				best_guess = irq;
		}
	}
	return best_guess;
}

// ---- Boot set-up ----

KAPI void __init enable_IO_APIC(void)
{
	for (int i = 0; i < PIN_MAP_SIZE; i++) {
		irq_2_pin[i].pin = -1;
		irq_2_pin[i].next = 0;
	}
	if (!pirqs_enabled)
		for (int i = 0; i < MAX_PIRQS; i++)
			pirq_entries[i] = -1;

	for (int apic = 0; apic < nr_ioapics; apic++)
		nr_ioapic_registers[apic] = io_apic_get_redir_entries(apic) + 1;

	// Where does the 8259A enter? The pin the firmware left unmasked ExtINT.
	for (int apic = 0; apic < nr_ioapics && ioapic_i8259.pin == -1; apic++) {
		for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++) {
			struct IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);
			if (entry.mask == 0 && entry.delivery_mode == 7) {
				ioapic_i8259.apic = apic;
				ioapic_i8259.pin = pin;
				break;
			}
		}
	}
	int i8259_pin = find_isa_irq_pin(0, mp_ExtINT);
	int i8259_apic = find_isa_irq_apic(0, mp_ExtINT);
	if (ioapic_i8259.pin == -1 && i8259_pin >= 0) {
		printk(KERN_WARNING "ExtINT not setup in hardware but reported by MP table\n");
		ioapic_i8259.pin = i8259_pin;
		ioapic_i8259.apic = i8259_apic;
	}
	if ((ioapic_i8259.apic != i8259_apic || ioapic_i8259.pin != i8259_pin) && i8259_pin >= 0 &&
	    ioapic_i8259.pin >= 0)
		printk(KERN_WARNING "ExtINT in hardware and MP table differ\n");

	clear_IO_APIC();
}

// On an old APIC bus every APIC needs a unique id: give the IO-APICs ids no
// CPU holds, and tell the interrupt records about any id that changed.
static void __init setup_ioapic_ids_from_mpc(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || apic_version[boot_cpu_physical_apicid] >= 0x14)
		return;

	physid_mask_t phys_id_present_map = genapic->ioapic_phys_id_map(phys_cpu_present_map);
	for (int apic = 0; apic < nr_ioapics; apic++) {
		unsigned int hw_id = io_apic_id_of(apic);
		int old_id = mp_ioapics[apic].mpc_apicid;

		if (mp_ioapics[apic].mpc_apicid >= get_physical_broadcast()) {
			printk(KERN_ERR "BIOS bug, IO-APIC#%d ID is %d in the MPC table!...\n", apic,
			       mp_ioapics[apic].mpc_apicid);
			printk(KERN_ERR "... fixing up to %d. (tell your hw vendor)\n", hw_id);
			mp_ioapics[apic].mpc_apicid = hw_id;
		}

		if (genapic->check_apicid_used(phys_id_present_map, mp_ioapics[apic].mpc_apicid)) {
			printk(KERN_ERR "BIOS bug, IO-APIC#%d ID %d is already used!...\n", apic,
			       mp_ioapics[apic].mpc_apicid);
			int i;
			for (i = 0; i < get_physical_broadcast(); i++)
				if (!physid_isset(i, phys_id_present_map))
					break;
			if (i >= get_physical_broadcast())
				panic("Max APIC ID exceeded!\n");
			printk(KERN_ERR "... fixing up to %d. (tell your hw vendor)\n", i);
			physid_set(i, phys_id_present_map);
			mp_ioapics[apic].mpc_apicid = i;
		} else {
			physid_mask_t tmp = genapic->apicid_to_cpu_present(mp_ioapics[apic].mpc_apicid);
			apic_printk(APIC_VERBOSE, "Setting %d in the phys_id_present_map\n", mp_ioapics[apic].mpc_apicid);
			physids_or(phys_id_present_map, phys_id_present_map, tmp);
		}

		if (old_id != mp_ioapics[apic].mpc_apicid)
			for (int i = 0; i < mp_irq_entries; i++)
				if (mp_irqs[i].mpc_dstapic == old_id)
					mp_irqs[i].mpc_dstapic = mp_ioapics[apic].mpc_apicid;

		apic_printk(APIC_VERBOSE, KERN_INFO "...changing IO-APIC physical APIC ID to %d ...",
			    mp_ioapics[apic].mpc_apicid);
		if (!set_io_apic_id(apic, mp_ioapics[apic].mpc_apicid))
			printk("could not set ID!\n");
		else
			apic_printk(APIC_VERBOSE, " ok.\n");
	}
}

static struct IO_APIC_route_entry routed_entry(void)
{
	struct IO_APIC_route_entry entry = {};
	entry.delivery_mode = genapic->int_delivery_mode;
	entry.dest_mode = genapic->int_dest_mode;
	entry.dest = genapic->cpu_mask_to_apicid(genapic->target_cpus());
	return entry;
}

static void __init setup_IO_APIC_irqs(void)
{
	int first_notcon = 1;
	apic_printk(APIC_VERBOSE, KERN_DEBUG "init IO_APIC IRQs\n");

	for (int apic = 0; apic < nr_ioapics; apic++) {
		for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++) {
			struct IO_APIC_route_entry entry = routed_entry();
			int idx = find_irq_entry(apic, pin, mp_INT);
			if (idx == -1) {
				if (first_notcon) {
					apic_printk(APIC_VERBOSE, KERN_DEBUG " IO-APIC (apicid-pin) %d-%d",
						    mp_ioapics[apic].mpc_apicid, pin);
					first_notcon = 0;
				} else {
					apic_printk(APIC_VERBOSE, ", %d-%d", mp_ioapics[apic].mpc_apicid, pin);
				}
				continue;
			}
			if (!first_notcon) {
				apic_printk(APIC_VERBOSE, " not connected.\n");
				first_notcon = 1;
			}

			entry.trigger = irq_trigger(idx);
			entry.polarity = irq_polarity(idx);
			// A level pin stays masked until a driver asks for it.
			if (entry.trigger)
				entry.mask = 1;

			int irq = pin_2_irq(idx, apic, pin);
			if (irq < 0 || irq >= NR_IRQS) {
				printk(KERN_ERR "IO-APIC %d-%d: IRQ %d is out of range, not connected\n",
				       mp_ioapics[apic].mpc_apicid, pin, irq);
				continue;
			}
			if (genapic->multi_timer_check(apic, irq))
				continue;
			add_pin_to_irq(irq, apic, pin);
			if (!apic && !IO_APIC_IRQ(irq))
				continue;

			if (IO_APIC_IRQ(irq)) {
				int vector = assign_irq_vector(irq);
				if (vector < 0) {
					printk(KERN_ERR "IO-APIC %d-%d: no free vector for IRQ %d, left masked\n",
					       mp_ioapics[apic].mpc_apicid, pin, irq);
					continue;
				}
				entry.vector = vector;
				ioapic_register_intr(irq, vector, IOAPIC_AUTO);
				if (!apic && irq < 16)
					disable_8259A_irq(irq);
			}
			ioapic_write_entry(apic, pin, entry);
		}
	}
	if (!first_notcon)
		apic_printk(APIC_VERBOSE, " not connected.\n");
}

// Lines routed here that got no vector go back to the 8259A (or nowhere).
static void __init init_IO_APIC_traps(void)
{
	for (int irq = 0; irq < NR_IRQS; irq++) {
		if (IO_APIC_IRQ(irq) && !irq_vector[irq]) {
			if (irq < 16)
				make_8259A_irq(irq);
			else
				irq_desc[irq].chip = &no_irq_chip;
		}
	}
}

static void __init print_IO_APIC(void)
{
	if (apic_verbosity == APIC_QUIET)
		return;
	printk(KERN_DEBUG "number of MP IRQ sources: %d.\n", mp_irq_entries);
	for (int i = 0; i < nr_ioapics; i++)
		printk(KERN_DEBUG "number of IO-APIC #%d registers: %d.\n", mp_ioapics[i].mpc_apicid,
		       nr_ioapic_registers[i]);
	printk(KERN_INFO "testing the IO APIC.......................\n");
	for (int apic = 0; apic < nr_ioapics; apic++) {
		unsigned int reg[4];
		{
			SpinIrqSaveGuard guard(&ioapic_lock);
			reg[0] = io_apic_read(apic, 0);
			reg[1] = io_apic_read(apic, 1);
			reg[2] = (reg[1] & 0xff) >= 0x10 ? io_apic_read(apic, 2) : 0;
			reg[3] = (reg[1] & 0xff) >= 0x20 ? io_apic_read(apic, 3) : 0;
		}
		printk(KERN_DEBUG "IO APIC #%d......\n", mp_ioapics[apic].mpc_apicid);
		printk(KERN_DEBUG ".... register #00: %08X\n", reg[0]);
		printk(KERN_DEBUG ".......    : physical APIC id: %02X\n", reg[0] >> 24);
		printk(KERN_DEBUG ".... register #01: %08X\n", reg[1]);
		printk(KERN_DEBUG ".......     : max redirection entries: %04X\n", (reg[1] >> 16) & 0xff);
		printk(KERN_DEBUG ".......     : PRQ implemented: %X\n", (reg[1] >> 15) & 1);
		printk(KERN_DEBUG ".......     : IO APIC version: %04X\n", reg[1] & 0xff);
		if ((reg[1] & 0xff) >= 0x10)
			printk(KERN_DEBUG ".... register #02: %08X\n", reg[2]);
		if ((reg[1] & 0xff) >= 0x20)
			printk(KERN_DEBUG ".... register #03: %08X\n", reg[3]);
		printk(KERN_DEBUG ".... IRQ redirection table:\n");
		printk(KERN_DEBUG " NR Log Phy Mask Trig IRR Pol Stat Dest Deli Vect:   \n");
		for (int i = 0; i <= (int)((reg[1] >> 16) & 0xff); i++) {
			struct IO_APIC_route_entry e = ioapic_read_entry(apic, i);
			printk(KERN_DEBUG " %02x %03X %02X  %1d    %1d    %1d   %1d   %1d    %1d    %1d    %02X\n", i,
			       e.dest, e.dest, e.mask, e.trigger, e.irr, e.polarity, e.delivery_status, e.dest_mode,
			       e.delivery_mode, e.vector);
		}
	}
	printk(KERN_DEBUG "IRQ to pin mappings:\n");
	for (int i = 0; i < NR_IRQS; i++) {
		if (irq_2_pin[i].pin < 0)
			continue;
		printk(KERN_DEBUG "IRQ%d ", i);
		for_each_irq_pin(i, [](struct irq_pin_list *entry) { printk("-> %d:%d", entry->apic, entry->pin); });
		printk("\n");
	}
	printk(KERN_INFO ".................................... done.\n");
}

KAPI void __init setup_IO_APIC(void)
{
	reserve_system_vectors();
	enable_IO_APIC();

	// With ACPI every line may be routed here; else all but the cascade.
	io_apic_irqs = acpi_ioapic ? ~0UL : ~(1UL << 2);

	printk("ENABLING IO-APIC IRQs\n");
	if (!acpi_ioapic)
		setup_ioapic_ids_from_mpc();
	sync_Arb_IDs();
	setup_IO_APIC_irqs();
	init_IO_APIC_traps();
	check_timer();
	if (!acpi_ioapic)
		print_IO_APIC();
}

KAPI void setup_ioapic_dest(void)
{
	if (skip_ioapic_setup == 1)
		return;
	for (int ioapic = 0; ioapic < nr_ioapics; ioapic++) {
		for (int pin = 0; pin < nr_ioapic_registers[ioapic]; pin++) {
			int irq_entry = find_irq_entry(ioapic, pin, mp_INT);
			if (irq_entry == -1)
				continue;
			int irq = pin_2_irq(irq_entry, ioapic, pin);
			if (irq >= 0 && irq < NR_IRQS)
				set_ioapic_affinity_irq(irq, genapic->target_cpus());
		}
	}
}

// Shutdown: every pin masked but the 8259A's, which goes back to virtual-wire
// delivery so that the next kernel or the BIOS finds the machine as it was.
KAPI void disable_IO_APIC(void)
{
	clear_IO_APIC();
	if (ioapic_i8259.pin != -1) {
		struct IO_APIC_route_entry entry = {};
		entry.mask = 0;
		entry.trigger = 0;
		entry.polarity = 0;
		entry.dest_mode = 0;
		entry.delivery_mode = 7;
		entry.vector = 0;
		entry.dest = genapic->get_apic_id(apic_read(APIC_ID));
		ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, entry);
	}
	disconnect_bsp_APIC(ioapic_i8259.pin != -1);
}

// ---- ACPI ----

KAPI int io_apic_get_unique_id(int ioapic, int apic_id)
{
	static physid_mask_t apic_id_map;
	static bool map_started;
	if (!map_started) {
		apic_id_map = genapic->ioapic_phys_id_map(phys_cpu_present_map);
		map_started = true;
	}

	unsigned int hw_id = io_apic_id_of(ioapic);
	if (apic_id >= get_physical_broadcast()) {
		printk(KERN_WARNING "IOAPIC[%d]: Invalid apic_id %d, trying %d\n", ioapic, apic_id, hw_id);
		apic_id = hw_id;
	}
	if (genapic->check_apicid_used(apic_id_map, apic_id)) {
		int i;
		for (i = 0; i < get_physical_broadcast(); i++)
			if (!genapic->check_apicid_used(apic_id_map, i))
				break;
		if (i == get_physical_broadcast())
			panic("Max apic_id exceeded!\n");
		printk(KERN_WARNING "IOAPIC[%d]: apic_id %d already used, trying %d\n", ioapic, apic_id, i);
		apic_id = i;
	}
	physid_mask_t tmp = genapic->apicid_to_cpu_present(apic_id);
	physids_or(apic_id_map, apic_id_map, tmp);

	if (hw_id != (unsigned)apic_id && !set_io_apic_id(ioapic, apic_id)) {
		printk("IOAPIC[%d]: Unable to change apic_id!\n", ioapic);
		return -1;
	}
	apic_printk(APIC_VERBOSE, KERN_INFO "IOAPIC[%d]: Assigned apic_id %d\n", ioapic, apic_id);
	return apic_id;
}

KAPI int io_apic_get_version(int ioapic) { return io_apic_version_reg(ioapic) & 0xff; }
KAPI int io_apic_get_redir_entries(int ioapic) { return (io_apic_version_reg(ioapic) >> 16) & 0xff; }

KAPI int io_apic_set_pci_routing(int ioapic, int pin, int irq, int edge_level, int active_high_low)
{
	if (irq < 0 || irq >= NR_IRQS || !IO_APIC_IRQ(irq)) {
		printk(KERN_ERR "IOAPIC[%d]: Invalid reference to IRQ 0\n", ioapic);
		return -EINVAL;
	}

	struct IO_APIC_route_entry entry = routed_entry();
	entry.trigger = edge_level;
	entry.polarity = active_high_low;
	entry.mask = 1;

	if (irq >= 16)
		add_pin_to_irq(irq, ioapic, pin);
	int vector = assign_irq_vector(irq);
	if (vector < 0) {
		printk(KERN_ERR "IOAPIC[%d]: no free vector for IRQ %d\n", ioapic, irq);
		return vector;
	}
	entry.vector = vector;

	apic_printk(APIC_DEBUG,
		    KERN_DEBUG "IOAPIC[%d]: Set PCI routing entry (%d-%d -> 0x%x -> IRQ %d Mode:%i Active:%i)\n",
		    ioapic, mp_ioapics[ioapic].mpc_apicid, pin, entry.vector, irq, edge_level, active_high_low);

	ioapic_register_intr(irq, entry.vector, edge_level);
	if (!ioapic && irq < 16)
		disable_8259A_irq(irq);
	ioapic_write_entry(ioapic, pin, entry);
	return 0;
}

KAPI int acpi_get_override_irq(int bus_irq, int *trigger, int *polarity)
{
	if (skip_ioapic_setup)
		return -1;
	int i;
	for (i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].mpc_irqtype == mp_INT && mp_irqs[i].mpc_srcbusirq == bus_irq)
			break;
	if (i >= mp_irq_entries)
		return -1;
	*trigger = irq_trigger(i);
	*polarity = irq_polarity(i);
	return 0;
}

// ---- Options and late fix-ups ----

static int __init ioapic_pirq_setup(char *str)
{
	int ints[MAX_PIRQS + 1];
	get_options(str, ARRAY_SIZE(ints), ints);
	for (int i = 0; i < MAX_PIRQS; i++)
		pirq_entries[i] = -1;
	pirqs_enabled = 1;
	printk(KERN_INFO "PIRQ redirection, working around broken MP-BIOS.\n");
	int max = ints[0] < MAX_PIRQS ? ints[0] : MAX_PIRQS;
	for (int i = 0; i < max; i++) {
		apic_printk(APIC_VERBOSE, KERN_DEBUG "... PIRQ%d -> IRQ %d\n", i, ints[i + 1]);
		// The first value is for pin 23, counting down.
		pirq_entries[MAX_PIRQS - i - 1] = ints[i + 1];
	}
	return 1;
}
__setup("pirq=", ioapic_pirq_setup);

static int __init io_apic_bug_finalize(void)
{
	if (sis_apic_bug == -1)
		sis_apic_bug = 0;
	return 0;
}
late_initcall(io_apic_bug_finalize);

// ---- Suspend and resume ----

// Each IO-APIC's system device carries room for every one of its pins.
struct sysfs_ioapic_data {
	struct sys_device dev;
	struct IO_APIC_route_entry entry[];
};

static int ioapic_suspend(struct sys_device *dev, pm_message_t)
{
	auto *data = container_of(dev, struct sysfs_ioapic_data, dev);
	for (int pin = 0; pin < nr_ioapic_registers[dev->id]; pin++)
		data->entry[pin] = ioapic_read_entry((int)dev->id, pin);
	return 0;
}

static int ioapic_resume(struct sys_device *dev)
{
	auto *data = container_of(dev, struct sysfs_ioapic_data, dev);
	const int apic = (int)dev->id;
	SpinIrqSaveGuard guard(&ioapic_lock);
	// Firmware may hand the controller back with another id.
	unsigned int reg_00 = io_apic_read(apic, IO_APIC_ID);
	if ((reg_00 >> 24) != mp_ioapics[apic].mpc_apicid)
		io_apic_write(apic, IO_APIC_ID, (reg_00 & 0x00ffffff) | ((unsigned)mp_ioapics[apic].mpc_apicid << 24));
	for (int pin = 0; pin < nr_ioapic_registers[apic]; pin++)
		__ioapic_write_entry(apic, pin, data->entry[pin]);
	return 0;
}

static struct sysdev_class ioapic_sysdev_class = SYSDEV_CLASS_INIT("ioapic");

static int __init ioapic_init_sysfs(void)
{
	ioapic_sysdev_class.suspend = ioapic_suspend;
	ioapic_sysdev_class.resume = ioapic_resume;
	int error = sysdev_class_register(&ioapic_sysdev_class);
	if (error)
		return error;
	for (int i = 0; i < nr_ioapics; i++) {
		size_t size = sizeof(struct sysfs_ioapic_data) +
			      (size_t)nr_ioapic_registers[i] * sizeof(struct IO_APIC_route_entry);
		auto *data = (struct sysfs_ioapic_data *)kzalloc(size, GFP_KERNEL);
		if (!data) {
			printk(KERN_ERR "Can't suspend/resume IOAPIC %d\n", i);
			continue;
		}
		data->dev.id = (u32)i;
		data->dev.cls = &ioapic_sysdev_class;
		if (sysdev_register(&data->dev)) {
			kfree(data);
			printk(KERN_ERR "Can't suspend/resume IOAPIC %d\n", i);
			continue;
		}
	}
	return 0;
}
device_initcall(ioapic_init_sysfs);

// ---- The timer's routing check ----
// Line 0 reaches the CPUs through its own IO-APIC pin, through the 8259A's
// ExtINT pin, as a virtual wire on LINT0, or as ExtINT on LINT0: each route
// is tried in turn by watching jiffies move, and undone when it fails.

int timer_uses_ioapic_pin_0;
int timer_over_8254 = 1;
int disable_timer_pin_1;
int no_timer_check;

static int __init parse_disable_timer_pin_1(char *arg)
{
	disable_timer_pin_1 = 1;
	return 0;
}
early_param("disable_timer_pin_1", parse_disable_timer_pin_1);

static int __init parse_enable_timer_pin_1(char *arg)
{
	disable_timer_pin_1 = -1;
	return 0;
}
early_param("enable_timer_pin_1", parse_enable_timer_pin_1);

static int __init parse_disable_8254_timer(char *arg)
{
	timer_over_8254 = -1;
	return 1;
}
__setup("disable_8254_timer", parse_disable_8254_timer);

static int __init parse_enable_8254_timer(char *arg)
{
	timer_over_8254 = 2;
	return 1;
}
__setup("enable_8254_timer", parse_enable_8254_timer);

static int __init parse_no_timer_check(char *arg)
{
	no_timer_check = 1;
	return 1;
}
__setup("no_timer_check", parse_no_timer_check);

namespace {

// The real time the timer check allows, read from a counter that runs
// whether or not the timer's interrupt gets through: the time-stamp
// counter (its rate measured against the timer itself), else the HPET's
// main counter, else the PIT's own count with its reloads added up. Not
// the delay loop: an emulator on a loaded host can hold the processor
// back while the loop is calibrated (32 BogoMIPS instead of 500), and it
// then runs far short of the time it stands for.
class check_wait {
public:
	explicit check_wait(unsigned ms)
	{
		if (cpu_has_tsc && tsc_khz) {
			src_ = by::tsc;
			limit_ = (u64)ms * tsc_khz;
			last_ = read_tsc();
		} else if (is_hpet_enabled()) {
			src_ = by::hpet;
			limit_ = (u64)ms * 1000000000000ULL; // femtoseconds
			do_div(limit_, (u32)hpet_readl(HPET_PERIOD));
			last_ = hpet_readl(HPET_COUNTER);
		} else {
			src_ = by::pit;
			limit_ = (u64)ms * CLOCK_TICK_RATE / 1000;
			SpinIrqSaveGuard guard(&i8253_lock);
			last_ = (u64)pit_latched_count();
		}
	}

	bool over()
	{
		switch (src_) {
		case by::tsc: {
			u64 now = read_tsc();
			passed_ += now - last_;
			last_ = now;
			break;
		}
		case by::hpet: {
			u32 now = (u32)hpet_readl(HPET_COUNTER);
			passed_ += (u32)(now - (u32)last_);
			last_ = now;
			break;
		}
		case by::pit: {
			int now;
			{
				SpinIrqSaveGuard guard(&i8253_lock);
				now = pit_latched_count();
			}
			// It runs down and reloads: a larger count is the next period.
			int gone = (int)last_ - now;
			if (gone < 0)
				gone += LATCH;
			passed_ += gone > 0 ? (u64)gone : 0;
			// A counter that never moves ends the wait too.
			still_ = now == (int)last_ ? still_ + 1 : 0;
			last_ = (u64)now;
			if (still_ > 100000)
				return true;
			break;
		}
		}
		return passed_ >= limit_;
	}

private:
	enum class by : u8 { tsc, hpet, pit } src_;
	u64 limit_, last_, passed_ = 0;
	unsigned still_ = 0;
};

} // namespace

KAPI int timer_irq_works(void)
{
	if (no_timer_check)
		return 1;
	// More than four ticks: some glue logic locks up after the first one
	// or two, and the local APIC may hold one cached ExtINT interrupt. A
	// working timer gives them in about 5 ms; the wait allows 500 ms, for
	// an emulator on a loaded host can hold its timer back for a while.
	unsigned long t1 = jiffies;
	unsigned long flags;
	local_save_flags(flags);
	local_irq_enable();
	check_wait wait(500);
	while (!time_after(jiffies, t1 + 4) && !wait.over())
		cpu_relax();
	local_irq_restore(flags);
	return time_after(jiffies, t1 + 4);
}

KAPI void setup_nmi(void)
{
	apic_printk(APIC_VERBOSE, KERN_INFO "activating NMI Watchdog ...");
	enable_NMI_through_LVT0(nullptr);
	apic_printk(APIC_VERBOSE, " done.\n");
}

static void __init setup_ExtINT_IRQ0_pin(unsigned int apic, unsigned int pin, int vector)
{
	disable_8259A_irq(0);
	apic_write_atomic(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);

	struct IO_APIC_route_entry entry = routed_entry();
	entry.mask = 0;
	entry.polarity = 0;
	entry.trigger = 0;
	entry.vector = vector;
	set_irq_chip_and_handler(0, &ioapic_chip, handle_edge_irq);
	ioapic_write_entry(apic, pin, entry);
	enable_8259A_irq(0);
}

// Some chipsets only pass ExtINT cycles on after an interrupt went through
// the same path: run the real-time clock's periodic interrupt through the
// pin of line 8 for a moment.
static void __init unlock_ExtINT_logic(void)
{
	int pin = find_isa_irq_pin(8, mp_INT);
	if (WARN_ON_ONCE(pin == -1))
		return;
	int apic = find_isa_irq_apic(8, mp_INT);
	if (WARN_ON_ONCE(apic == -1))
		return;

	struct IO_APIC_route_entry entry0 = ioapic_read_entry(apic, pin);
	clear_IO_APIC_pin(apic, pin);

	struct IO_APIC_route_entry entry1 = {};
	entry1.dest_mode = 0;
	entry1.mask = 0;
	entry1.dest = hard_smp_processor_id() & 0x0f;
	entry1.delivery_mode = 7;
	entry1.polarity = entry0.polarity;
	entry1.trigger = 0;
	entry1.vector = 0;
	ioapic_write_entry(apic, pin, entry1);

	unsigned char save_control = rtc_cmos_read(RTC_CONTROL);
	unsigned char save_freq_select = rtc_cmos_read(RTC_FREQ_SELECT);
	rtc_cmos_write((save_freq_select & ~0x0f) | 0x6, RTC_FREQ_SELECT);
	rtc_cmos_write(save_control | RTC_PIE, RTC_CONTROL);

	for (int i = 100; i > 0; i--) {
		mdelay(10);
		if ((rtc_cmos_read(RTC_INTR_FLAGS) & RTC_PF) == RTC_PF)
			i -= 10;
	}

	rtc_cmos_write(save_control, RTC_CONTROL);
	rtc_cmos_write(save_freq_select, RTC_FREQ_SELECT);
	clear_IO_APIC_pin(apic, pin);
	ioapic_write_entry(apic, pin, entry0);
}

KAPI void __init check_timer(void)
{
	unsigned long flags;
	local_irq_save(flags);

	// The timer's interrupts must not come twice while routes change.
	disable_8259A_irq(0);
	int vector = assign_irq_vector(0);
	set_intr_gate(vector, interrupt[0]);

	// With LINT0 masked, the 8259A runs in automatic-EOI mode behind the
	// IO-APIC and the timer handler acknowledges it (timer_ack).
	apic_write_atomic(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
	init_8259A(1);
	timer_ack = 1;
	if (timer_over_8254 > 0)
		enable_8259A_irq(0);

	int pin1 = find_isa_irq_pin(0, mp_INT);
	int apic1 = find_isa_irq_apic(0, mp_INT);
	int pin2 = ioapic_i8259.pin;
	int apic2 = ioapic_i8259.apic;
	if (pin1 == 0)
		timer_uses_ioapic_pin_0 = 1;

	printk(KERN_INFO "..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n", vector, apic1, pin1, apic2,
	       pin2);

	if (pin1 != -1) {
		unmask_IO_APIC_irq(0);
		if (timer_irq_works()) {
			if (nmi_watchdog == NMI_IO_APIC) {
				disable_8259A_irq(0);
				set_intr_gate(FIRST_EXTERNAL_VECTOR, (void *)legacy_timer_interrupt);
				setup_nmi();
				enable_8259A_irq(0);
			}
			if (disable_timer_pin_1 <= 0)
				goto out;
			// The pin is meant to be a second route for a timer that also
			// arrives another way; where it was the only one, look for
			// another route rather than boot on without a tick.
			clear_IO_APIC_pin(apic1, pin1);
			if (timer_irq_works())
				goto out;
			printk(KERN_ERR "..8254 timer stops with its IO-APIC pin masked (disable_timer_pin_1)\n");
		} else {
			clear_IO_APIC_pin(apic1, pin1);
			printk(KERN_ERR "..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");
		}
	}

	printk(KERN_INFO "...trying to set up timer (IRQ0) through the 8259A ... ");
	if (pin2 != -1) {
		printk("\n..... (found pin %d) ...", pin2);
		setup_ExtINT_IRQ0_pin(apic2, pin2, vector);
		if (timer_irq_works()) {
			printk("works.\n");
			if (pin1 != -1)
				replace_pin_at_irq(0, apic1, pin1, apic2, pin2);
			else
				add_pin_to_irq(0, apic2, pin2);
			if (nmi_watchdog == NMI_IO_APIC)
				setup_nmi();
			goto out;
		}
		clear_IO_APIC_pin(apic2, pin2);
	}
	printk(" failed.\n");

	if (nmi_watchdog == NMI_IO_APIC) {
		printk(KERN_WARNING "timer doesn't work through the IO-APIC - disabling NMI Watchdog!\n");
		nmi_watchdog = NMI_NONE;
	}

	printk(KERN_INFO "...trying to set up timer as Virtual Wire IRQ...");
	disable_8259A_irq(0);
	set_irq_chip_and_handler_name(0, &lapic_chip, handle_fasteoi_irq, "fasteoi");
	apic_write_atomic(APIC_LVT0, APIC_DM_FIXED | vector);
	enable_8259A_irq(0);
	if (timer_irq_works()) {
		printk(" works.\n");
		goto out;
	}
	apic_write_atomic(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | vector);
	printk(" failed.\n");

	printk(KERN_INFO "...trying to set up timer as ExtINT IRQ...");
	timer_ack = 0;
	init_8259A(0);
	make_8259A_irq(0);
	apic_write_atomic(APIC_LVT0, APIC_DM_EXTINT);
	unlock_ExtINT_logic();
	if (timer_irq_works()) {
		printk(" works.\n");
		goto out;
	}
	printk(" failed :(.\n");
	panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try booting with "
	      "the 'noapic' option");
out:
	local_irq_restore(flags);
}
