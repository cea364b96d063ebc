// The IO-APICs: the redirection entry, register and pin access, the routing
// of interrupt lines to vectors, the set-up from the firmware tables, the
// ACPI routing entry point and the timer's routing check.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/cpumask.h>
#include <asm/apic.h>
#include <asm/mptable.h>
#include <asm/traps.h> // used_vectors

struct __packed IO_APIC_route_entry {
	u32 vector : 8, delivery_mode : 3, dest_mode : 1, delivery_status : 1, polarity : 1, irr : 1,
		trigger : 1, mask : 1, __reserved_2 : 15;
	u32 __reserved_3 : 24, dest : 8;
};
static_assert(sizeof(struct IO_APIC_route_entry) == 8);

#define IOAPIC_AUTO -1
#define IOAPIC_EDGE 0
#define IOAPIC_LEVEL 1

// Register indexes.
#define IO_APIC_ID 0x00
#define IO_APIC_VERSION 0x01
#define IO_APIC_ARB 0x02
#define IO_APIC_BOOT_CFG 0x03
#define IO_APIC_REDIR(pin) (0x10 + 2 * (pin))

KAPI int skip_ioapic_setup;
KAPI int sis_apic_bug;
KAPI int nr_ioapic_registers[MAX_IO_APICS];
KAPI u8 irq_vector[1024];
KAPI int (*ioapic_renumber_irq)(int ioapic, int irq);
KAPI int pirq_entries[8];
KAPI int pirqs_enabled;
KAPI int timer_uses_ioapic_pin_0;
KAPI int timer_over_8254;
KAPI int disable_timer_pin_1;
KAPI int no_timer_check;
KAPI int timer_ack;

#define IO_APIC_IRQ(x) (((x) >= 16) || ((1UL << (x)) & io_apic_irqs))

KAPI unsigned int io_apic_read(unsigned int apic, unsigned int reg);
KAPI void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value);
KAPI struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin);
KAPI void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);
KAPI void __ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);
KAPI void ioapic_mask_entry(int apic, int pin);
KAPI void add_pin_to_irq(unsigned int irq, int apic, int pin);
KAPI void clear_IO_APIC_pin(unsigned int apic, unsigned int pin);
KAPI void clear_IO_APIC(void);

KAPI int assign_irq_vector(int irq);
KAPI int __assign_irq_vector(int irq);
KAPI void reserve_system_vectors(void);
KAPI void ioapic_register_intr(int irq, int vector, unsigned long trigger);
KAPI int find_irq_entry(int apic, int pin, int type);
KAPI int find_isa_irq_pin(int irq, int type);
KAPI int find_isa_irq_apic(int irq, int type);
KAPI int pin_2_irq(int idx, int apic, int pin);
KAPI int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin);
KAPI int io_apic_set_pci_routing(int ioapic, int pin, int irq, int edge_level, int active_high_low);
KAPI int acpi_get_override_irq(int bus_irq, int *trigger, int *polarity);
KAPI int io_apic_get_unique_id(int ioapic, int apic_id);
KAPI int io_apic_get_version(int ioapic);
KAPI int io_apic_get_redir_entries(int ioapic);
KAPI void setup_IO_APIC(void);
KAPI void setup_ioapic_dest(void);
KAPI void disable_IO_APIC(void);
KAPI void enable_IO_APIC(void);
KAPI int ioapic_retrigger_irq(unsigned int irq);
KAPI void ack_ioapic_irq(unsigned int irq);

// The timer's routing check.
KAPI int timer_irq_works(void);
KAPI void setup_nmi(void);
KAPI void check_timer(void);
