// The PC's interrupt hardware as the rest of the kernel sees it: the 8259A
// pair and its lock, the external vectors' entry stubs, the platform's
// set-up hooks, and what the APIC code shares with them.
#pragma once

#include <kavix/compiler.h>
#include <kavix/interrupt.h>
#include <kavix/irq.h>
#include <kavix/spinlock.h>

// Guards both controllers; the PIT code shares it.
KAPI spinlock_t i8259A_lock;
KAPI void init_ISA_irqs(void);
KAPI void init_8259A(int auto_eoi);
KAPI void make_8259A_irq(unsigned int irq);
KAPI void disable_8259A_irq(unsigned int irq);
KAPI void enable_8259A_irq(unsigned int irq);
KAPI int i8259A_irq_pending(unsigned int irq);
KAPI void mask_and_ack_8259A(unsigned int irq);

// One entry stub per external vector (irq_entry.S).
KAPI void *const interrupt[NR_IRQS];
// Entry i of the interrupt listing (0..NR_IRQS-1 one line each, the header
// before line 0, NR_IRQS the summary) formatted into buf; returns its length.
KAPI int show_interrupts(char *buf, size_t size, int i);

// The platform's hooks around the gate, trap and timer set-up, and the
// timer line's handler.
KAPI void pre_intr_init_hook(void);
KAPI void intr_init_hook(void);
KAPI void trap_init_hook(void);
KAPI void time_init_hook(void);
KAPI irqreturn_t timer_interrupt(int irq, void *dev_id);

// Lines the IO-APIC delivers, and whether ACPI routed the legacy lines to it
// (no cascade then); the local APIC's set-up on the boot processor and its
// gates.
KAPI unsigned long io_apic_irqs;
KAPI int acpi_ioapic;
KAPI void init_bsp_APIC(void);
KAPI void apic_intr_init(void);
// Whether the local APIC registers are mapped, and where.
KAPI int apic_is_mapped(void);
KAPI unsigned long apic_fixmap_base(void);
