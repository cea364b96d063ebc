// The early serial console: "earlycon=uart8250,io|mmio,ADDRESS[,OPTIONS]"
// drives an 8250 by polling before the real driver exists, and hands the
// console over to the matching "ttyS" line when that registers.
#include <kavix/serial_8250.h>
#include <kavix/serial_reg.h>
#include <kavix/console.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/delay.h>
#include <kavix/kernel.h>
#include <asm/io.h>
#include <asm/fixmap.h>
#include <asm/processor.h>

// Polls an 8250 through a single static device record that the setup, write and handover paths
// share. Setup parses the address and rate into the record, programs the port, and then registers
// the console. Each write goes through the register accessors, which pick memory or port access
// from iotype. A nonzero membase or iobase marks the record as set up, and the handover reads the
// saved options text from it.
struct early_uart_device {
	struct uart_port port;
	char options[16];
	unsigned int baud;
};

static struct early_uart_device early_device;

static unsigned int serial_in(struct uart_port *port, int offset)
{
	if (port->iotype == UPIO_MEM)
		return readb(port->membase + offset);
	return inb((u16)(port->iobase + offset));
}

static void serial_out(struct uart_port *port, int offset, int value)
{
	if (port->iotype == UPIO_MEM)
		writeb((u8)value, port->membase + offset);
	else
		outb((u8)value, (u16)(port->iobase + offset));
}

// The wait is bounded as the UART driver's is: a transmitter that never
// drains must not stop the boot.
static void wait_for_xmitr(struct uart_port *port)
{
	// Gives up after 10000 polls with a 1 µs delay each, roughly 10 ms, and doesn't report it;
	// serial_putc then sends the byte anyway.
	for (unsigned int tmout = 10000; tmout; tmout--) {
		if ((serial_in(port, UART_LSR) & BOTH_EMPTY) == BOTH_EMPTY)
			return;
		udelay(1);
	}
}

static void serial_putc(struct uart_port *port, int c)
{
	wait_for_xmitr(port);
	serial_out(port, UART_TX, c);
}

static void early_serial8250_write(struct console *, const char *s, unsigned int count)
{
	struct uart_port *port = &early_device.port;
	// Interrupts stay masked while polling, and the old mask returns only after the last byte has
	// drained or the wait has run out.
	unsigned int ier = serial_in(port, UART_IER);
	serial_out(port, UART_IER, 0);
	uart_console_write(port, s, count, serial_putc);
	wait_for_xmitr(port);
	serial_out(port, UART_IER, (int)ier);
}

// Reads the divisor already in the chip, so it must run before init_port overwrites it. With a
// 1843200 clock, a divisor of 12 gives 115200 / 12 = 9600; a zero divisor yields 0.
static unsigned int probe_baud(struct uart_port *port)
{
	unsigned char lcr = (unsigned char)serial_in(port, UART_LCR);
	serial_out(port, UART_LCR, lcr | UART_LCR_DLAB);
	unsigned char dll = (unsigned char)serial_in(port, UART_DLL);
	unsigned char dlm = (unsigned char)serial_in(port, UART_DLM);
	serial_out(port, UART_LCR, lcr);
	unsigned int quot = (unsigned)(dlm << 8) | dll;
	return quot ? (port->uartclk / 16) / quot : 0;
}

static void init_port(struct early_uart_device *device)
{
	struct uart_port *port = &device->port;
	// This value leaves DLAB clear, so the next write reaches IER and not the divisor's high byte,
	// which shares its offset.
	serial_out(port, UART_LCR, 0x3);
	serial_out(port, UART_IER, 0);
	serial_out(port, UART_FCR, 0);
	serial_out(port, UART_MCR, 0x3);
	// A baud of 0 would divide by zero, so it falls back to divisor 1. At 115200 the result is
	// also 1843200 / (16 * 115200) = 1.
	unsigned int divisor = device->baud ? port->uartclk / (16 * device->baud) : 1;
	unsigned char c = (unsigned char)serial_in(port, UART_LCR);
	serial_out(port, UART_LCR, c | UART_LCR_DLAB);
	serial_out(port, UART_DLL, (int)(divisor & 0xff));
	serial_out(port, UART_DLM, (int)((divisor >> 8) & 0xff));
	serial_out(port, UART_LCR, c & ~UART_LCR_DLAB);
}

static int parse_options(struct early_uart_device *device, char *options)
{
	struct uart_port *port = &device->port;
	if (!options)
		return -ENODEV;
	port->uartclk = 1843200;
	int mmio = !strncmp(options, "mmio,", 5);
	if (mmio) {
		port->iotype = UPIO_MEM;
		port->mapbase = simple_strtoul(options + 5, &options, 0);
		// The fixmap maps whole pages, so the offset within the page is added back: with 4 KiB
		// pages, 0xfe001010 maps 0xfe001000 and adds 0x10.
		set_fixmap_nocache(FIX_EARLYCON_MEM_BASE, (unsigned long)port->mapbase & PAGE_MASK);
		port->membase = (unsigned char *)fix_to_virt(FIX_EARLYCON_MEM_BASE) + (port->mapbase & ~PAGE_MASK);
	} else if (!strncmp(options, "io,", 3)) {
		port->iotype = UPIO_PORT;
		port->iobase = (unsigned)simple_strtoul(options + 3, &options, 0);
	} else {
		return -EINVAL;
	}
	// simple_strtoul left options just past the address, so this comma starts the rate.
	options = strchr(options, ',');
	if (options) {
		options++;
		device->baud = (unsigned)simple_strtoul(options, nullptr, 0);
		// Stops at a space to keep later command line words out, and cuts the text to 15
		// characters plus the terminator. "115200n8" gives baud 115200 and is stored whole.
		size_t length = strcspn(options, " ");
		if (length >= sizeof(device->options))
			length = sizeof(device->options) - 1;
		memcpy(device->options, options, length);
		device->options[length] = 0;
	} else {
		device->baud = probe_baud(port);
		// The probed rate is stored as text so that the handover can pass it on like a typed
		// option.
		snprintf(device->options, sizeof(device->options), "%u", device->baud);
	}
	printk(KERN_INFO "Early serial console at %s 0x%llx (options '%s')\n", mmio ? "MMIO" : "I/O port",
	       mmio ? (unsigned long long)port->mapbase : (unsigned long long)port->iobase, device->options);
	return 0;
}

// No setup hook is given, so the port must be programmed before this is registered.
static struct console early_serial8250_console = {
	.name = "uart",
	.write = early_serial8250_write,
	.read = nullptr,
	.device = nullptr,
	.unblank = nullptr,
	.setup = nullptr,
	.early_setup = nullptr,
	.flags = CONSOLE_REPLAY_LOG | CONSOLE_BOOT,
	.index = -1,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

static int early_serial8250_setup(char *options)
{
	struct early_uart_device *device = &early_device;
	// Once an address is recorded, later calls keep the first port and ignore their options.
	if (device->port.membase || device->port.iobase)
		return 0;
	int err = parse_options(device, options);
	if (err < 0)
		return err;
	init_port(device);
	return 0;
}

KAPI int setup_early_serial8250_console(char *cmdline)
{
	// A string naming neither form is not an error: it returns 0 and registers nothing.
	if (!strstr(cmdline, "uart8250,") && !strstr(cmdline, "uart,"))
		return 0;
	char *options = strchr(cmdline, ',') + 1;
	int err = early_serial8250_setup(options);
	if (err < 0)
		return err;
	register_console(&early_serial8250_console);
	return 0;
}

KAPI int serial8250_find_port_for_earlycon(void)
{
	struct early_uart_device *device = &early_device;
	struct uart_port *port = &device->port;
	// Without an early console there is nothing to hand over.
	if (!device->port.membase && !device->port.iobase)
		return -ENODEV;
	int line = serial8250_find_port(port);
	if (line < 0)
		return -ENODEV;
	// Index 8250 matches the "uart8250" spelling; index 0 is tried only if that update fails.
	int ret = update_console_cmdline((char *)"uart", 8250, (char *)"ttyS", line, device->options);
	if (ret < 0)
		ret = update_console_cmdline((char *)"uart", 0, (char *)"ttyS", line, device->options);
	return ret;
}

static int __init earlycon_setup(char *buf)
{
	return setup_early_serial8250_console(buf);
}
early_param("earlycon", earlycon_setup);
