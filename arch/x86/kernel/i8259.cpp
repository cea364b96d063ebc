// The legacy pair of 8259A interrupt controllers (master, and a slave on the
// master's input 2) that deliver ISA lines 0-15 as vectors 0x20-0x2f, their
// chip record "XT-PIC", and the boot set-up of the descriptors and of the
// interrupt gates of all external vectors 0x20-0xff (native init_IRQ).
#include <kavix/irq.h>
#include <kavix/interrupt.h>
#include <kavix/hardirq.h>
#include <kavix/printk.h>
#include <kavix/delay.h>
#include <kavix/bitops.h>
#include <kavix/smp.h>
#include <asm/hw_irq.h>
#include <asm/io.h>
#include <asm/paravirt.h>
#include <asm/traps.h>
#include <asm/hw_irq.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <kavix/acpi.h>
#include <kavix/sysdev.h>
#include <kavix/init.h>

#define PIC_MASTER_CMD 0x20
#define PIC_MASTER_IMR 0x21
#define PIC_SLAVE_CMD 0xa0
#define PIC_SLAVE_IMR 0xa1
#define PIC_ELCR1 0x4d0 // lines 0-7, 1 = level-triggered
#define PIC_ELCR2 0x4d1 // lines 8-15
#define PIC_CASCADE_IR 2

atomic_t irq_err_count;

// Guards the controllers and everything below; the PIT code shares it.
spinlock_t i8259A_lock = SPIN_LOCK_UNLOCKED;
// The software copy of both mask registers (bit set = masked); the hardware
// registers are only ever written from here.
static unsigned int cached_irq_mask = 0xffff;
static inline u8 cached_master_mask() { return cached_irq_mask & 0xff; }
static inline u8 cached_slave_mask() { return (cached_irq_mask >> 8) & 0xff; }
static int i8259A_auto_eoi;
static unsigned int spurious_irq_reported; // each line's spurious interrupt is reported once
static u8 irq_trigger[2];		 // ELCR saved across suspend

static inline void outb_pic(u8 v, u16 port)
{
	outb(v, port);
	io_delay();
}

KAPI void disable_8259A_irq(unsigned int irq)
{
	unsigned int mask = 1U << irq;
	SpinIrqSaveGuard guard(&i8259A_lock);
	cached_irq_mask |= mask;
	if (irq & 8)
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
	else
		outb(cached_master_mask(), PIC_MASTER_IMR);
}

KAPI void enable_8259A_irq(unsigned int irq)
{
	unsigned int mask = ~(1U << irq);
	SpinIrqSaveGuard guard(&i8259A_lock);
	cached_irq_mask &= mask;
	if (irq & 8)
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
	else
		outb(cached_master_mask(), PIC_MASTER_IMR);
}

KAPI int i8259A_irq_pending(unsigned int irq)
{
	unsigned int mask = 1U << irq;
	SpinIrqSaveGuard guard(&i8259A_lock);
	if (irq < 8)
		return inb(PIC_MASTER_CMD) & mask;
	return inb(PIC_SLAVE_CMD) & (mask >> 8);
}

// In-service register of the chip that owns the line: is it really in service?
static inline int i8259A_irq_real(unsigned int irq)
{
	int value;
	int irqmask = 1 << irq;
	if (irq < 8) {
		outb(0x0b, PIC_MASTER_CMD); // ISR register
		value = inb(PIC_MASTER_CMD) & irqmask;
		outb(0x0a, PIC_MASTER_CMD); // back to IRR
		return value;
	}
	outb(0x0b, PIC_SLAVE_CMD);
	value = inb(PIC_SLAVE_CMD) & (irqmask >> 8);
	outb(0x0a, PIC_SLAVE_CMD);
	return value;
}

// Masks and acknowledges with specific end-of-interrupt commands. An
// interrupt on a line that is masked and not in service is spurious (noise on
// input 7 or 15); it still gets its acknowledge.
KAPI void mask_and_ack_8259A(unsigned int irq)
{
	unsigned int irqmask = 1U << irq;
	SpinIrqSaveGuard guard(&i8259A_lock);

	if (cached_irq_mask & irqmask) {
		if (!i8259A_irq_real(irq)) {
			if (!(spurious_irq_reported & irqmask)) {
				printk(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
				spurious_irq_reported |= irqmask;
			}
			atomic_inc(&irq_err_count);
		}
	} else {
		cached_irq_mask |= irqmask;
	}

	if (irq & 8) {
		inb(PIC_SLAVE_IMR); // dummy read: some chipsets need it before the write
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
		outb(0x60 + (irq & 7), PIC_SLAVE_CMD);			// specific EOI on the slave
		outb(0x60 + PIC_CASCADE_IR, PIC_MASTER_CMD);	// then the cascade on the master
	} else {
		inb(PIC_MASTER_IMR);
		outb(cached_master_mask(), PIC_MASTER_IMR);
		outb(0x60 + irq, PIC_MASTER_CMD);
	}
}

struct irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.disable = disable_8259A_irq,
	.mask = disable_8259A_irq,
	.mask_ack = mask_and_ack_8259A,
	.unmask = enable_8259A_irq,
};

KAPI void init_8259A(int auto_eoi)
{
	SpinIrqSaveGuard guard(&i8259A_lock);
	i8259A_auto_eoi = auto_eoi;

	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);

	// ICW1 edge-triggered, cascaded, ICW4 follows; ICW2 vector base; ICW3
	// the slave on input 2; ICW4 8086 mode, automatic EOI if asked.
	outb_pic(0x11, PIC_MASTER_CMD);
	outb_pic(FIRST_EXTERNAL_VECTOR + 0, PIC_MASTER_IMR);
	outb_pic(1U << PIC_CASCADE_IR, PIC_MASTER_IMR);
	outb_pic(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR);

	outb_pic(0x11, PIC_SLAVE_CMD);
	outb_pic(FIRST_EXTERNAL_VECTOR + 8, PIC_SLAVE_IMR);
	outb_pic(PIC_CASCADE_IR, PIC_SLAVE_IMR);
	outb_pic(0x01, PIC_SLAVE_IMR); // the slave always wants its EOI

	// With automatic EOI the controller needs no acknowledge.
	i8259A_chip.mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;

	udelay(100); // let the controllers settle

	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
}

// Hands a line back from the IO-APIC to the 8259A.
KAPI void make_8259A_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	io_apic_irqs &= ~(1UL << irq);
	set_irq_chip_and_handler_name(irq, &i8259A_chip, handle_level_irq, "XT");
	enable_irq(irq);
}

// ---- Power management ----
// Lines 0, 1, 2, 8 and 13 are always edge-triggered.

static void save_ELCR(u8 *trigger)
{
	trigger[0] = inb(PIC_ELCR1) & 0xf8;
	trigger[1] = inb(PIC_ELCR2) & 0xde;
}

static void restore_ELCR(const u8 *trigger)
{
	outb(trigger[0], PIC_ELCR1);
	outb(trigger[1], PIC_ELCR2);
}

static int i8259A_suspend(struct sys_device *, pm_message_t)
{
	save_ELCR(irq_trigger);
	return 0;
}

static int i8259A_resume(struct sys_device *)
{
	init_8259A(i8259A_auto_eoi);
	restore_ELCR(irq_trigger);
	return 0;
}

// Silences both controllers; the software copy keeps what drivers asked for.
static int i8259A_shutdown(struct sys_device *)
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
	return 0;
}

static struct sysdev_class i8259_sysdev_class = SYSDEV_CLASS_INIT("i8259");
static struct sys_device device_i8259A = {.id = 0, .cls = &i8259_sysdev_class, .kobj = {}};

static int __init i8259A_init_sysfs(void)
{
	i8259_sysdev_class.shutdown = i8259A_shutdown;
	i8259_sysdev_class.suspend = i8259A_suspend;
	i8259_sysdev_class.resume = i8259A_resume;
	int error = sysdev_class_register(&i8259_sysdev_class);
	if (!error)
		error = sysdev_register(&device_i8259A);
	return error;
}
device_initcall(i8259A_init_sysfs);

// ---- Boot set-up ----

static struct irqaction irq2 = {
	.handler = no_action,
	.flags = 0,
	.mask = CPU_MASK_NONE,
	.name = "cascade",
};

KAPI void init_ISA_irqs(void)
{
	init_bsp_APIC();
	init_8259A(0);

	for (unsigned int i = 0; i < NR_IRQS; i++) {
		struct irq_desc *desc = irq_desc + i;
		desc->status = IRQ_DISABLED;
		desc->action = nullptr;
		desc->depth = 1;
		if (i < 16)
			set_irq_chip_and_handler_name(i, &i8259A_chip, handle_level_irq, "XT");
		else
			set_irq_chip(i, &no_irq_chip);
	}
}

// The platform's hooks around the gate set-up.
KAPI void pre_intr_init_hook(void) { init_ISA_irqs(); }

KAPI void intr_init_hook(void)
{
	apic_intr_init();
	// Cannot fail: line 2 has the 8259A chip and no handler yet.
	if (!acpi_ioapic)
		(void)setup_irq(PIC_CASCADE_IR, &irq2);
}

KAPI void native_init_IRQ(void)
{
	pre_intr_init_hook();

	// Every external vector the traps did not claim goes to its stub.
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		unsigned int vector = FIRST_EXTERNAL_VECTOR + i;
		if (!test_bit(vector, used_vectors))
			set_intr_gate(vector, interrupt[i]);
	}

	intr_init_hook();
	irq_ctx_init(smp_processor_id());
}
