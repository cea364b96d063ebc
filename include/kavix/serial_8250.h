// The 8250 driver's port record, its registry of slots and the early console
// hand-over.
#pragma once

#include <kavix/serial_core.h>
#include <kavix/timer.h>
#include <kavix/list.h>

// Port types (rows of the type table).
#define PORT_UNKNOWN 0
#define PORT_8250 1
#define PORT_16450 2
#define PORT_16550 3
#define PORT_16550A 4
#define PORT_CIRRUS 5
#define PORT_16650 6
#define PORT_16650V2 7
#define PORT_16750 8
#define PORT_STARTECH 9
#define PORT_16C950 10
#define PORT_16654 11
#define PORT_16850 12
#define PORT_RSA 13
#define PORT_NS16550A 14
#define PORT_XSCALE 15
#define PORT_RM9000 16
#define PORT_MAX_8250 16

// Capabilities.
#define UART_NATSEMI 0x0008
#define UART_CAP_FIFO 0x0100
#define UART_CAP_EFR 0x0200
#define UART_CAP_SLEEP 0x0400
#define UART_CAP_AFE 0x0800
#define UART_CAP_UUE 0x1000

// Quirks.
#define UART_BUG_QUOT 0x1
#define UART_BUG_TXEN 0x2
#define UART_BUG_NOMSR 0x4

#define PROBE_RSA 1
#define UART_CONFIG_TYPE 1
#define UART_CONFIG_IRQ 2
#define SERIAL_RSA_BAUD_BASE 921600
#define SERIAL_RSA_BAUD_BASE_LO (SERIAL_RSA_BAUD_BASE / 8)

#define is_real_interrupt(irq) ((irq) != 0)

struct serial8250_port {
	struct uart_port port; // first: a uart_port of this driver is a serial8250_port
	struct timer_list timer;
	struct list_head list;
	unsigned short capabilities;
	unsigned short bugs;
	unsigned int tx_loadsz;
	unsigned char acr;
	unsigned char ier;
	unsigned char lcr;
	unsigned char mcr;
	unsigned char mcr_mask;
	unsigned char mcr_force;
	unsigned char lsr_saved_flags;
	unsigned char msr_saved_flags;
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
};

// Platform data of a "serial8250" platform device: one row per port, the
// table ended by a row whose flags are 0.
struct serial8250_platform_port {
	unsigned long iobase;
	void *membase;
	u64 mapbase;
	unsigned int irq;
	unsigned int uartclk;
	unsigned char regshift;
	unsigned char iotype;
	unsigned char hub6;
	unsigned int flags;
};

KAPI int serial8250_register_port(struct uart_port *port);
KAPI void serial8250_unregister_port(int line);
KAPI void serial8250_suspend_port(int line);
KAPI void serial8250_resume_port(int line);
KAPI int serial8250_find_port(struct uart_port *p);
KAPI int early_serial_setup(struct uart_port *port);
KAPI struct tty_driver *serial8250_tty_driver(void);
// The "ttyS" line of the UART an earlycon= console used: the console layer's
// command line is renamed to it. -ENODEV without such a console.
KAPI int serial8250_find_port_for_earlycon(void);
KAPI int setup_early_serial8250_console(char *cmdline);
