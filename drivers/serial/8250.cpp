// The PC serial ports: the 8250/16450/16550 UART family. A fixed table of 32
// slots filled from the legacy ISA list (below the platform device
// "serial8250") and registrations, detection of the UART at each address,
// the interrupt handler shared by the ports of one line, the run-time port
// operations and the system console on these ports.
#include <kavix/serial_core.h>
#include <kavix/serial_8250.h>
#include <kavix/serial_reg.h>
#include <kavix/tty.h>
#include <kavix/console.h>
#include <kavix/init.h>
#include <kavix/ioport.h>
#include <kavix/interrupt.h>
#include <kavix/irq.h>
#include <kavix/delay.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/platform_device.h>
#include <kavix/nmi.h>
#include <kavix/sysrq.h>
#include <kavix/kernel.h>
#include <kavix/sched.h>
// Runs a table of UART slots whose registers are reached through serial_in and serial_out, which
// pick the bus access by iotype. config_port probes a slot and fixes its type, which then selects
// capabilities and FIFO sizes from uart_config. startup puts an open port on its interrupt's
// chain, or on a timer when it has none; both lead to serial8250_handle_port, which receives,
// checks modem lines and transmits under port.lock. The fields ier, lcr, mcr and acr shadow what
// was written to the chip, so a change must go to both. serial_mutex guards handing out slots.
#define MODULE_PARAM_PREFIX "8250."
#include <kavix/moduleparam.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/bug.h>

#define UART_NR 32
#define NR_IRQS_8250 224
#define PASS_LIMIT 256

static unsigned int nr_uarts = 4;
static unsigned int share_irqs = 1;
// I/O addresses at which an RSA card may be tried. autoconfig switches to RSA mode only for a
// 16550A whose iobase is listed here, so an empty list means no RSA probing.
static unsigned long probe_rsa[4];
static unsigned int probe_rsa_count;
module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param_array(probe_rsa, ulong, &probe_rsa_count, 0444);

// The port-type table.
struct serial8250_config {
	const char *name;
	unsigned short fifo_size;
	// Bytes transmit_chars may write for one transmit interrupt. It can be less than the FIFO
	// holds: the ST16650V2 entry has a FIFO of 32 and loads 16.
	unsigned short tx_loadsz;
	// FIFO control value that set_termios uses from 2400 baud upwards; below that it picks a
	// trigger level of one byte.
	unsigned char fcr;
	// The capabilities a port of this type ends up with. They replace whatever autoconfig found by
	// probing.
	unsigned int flags;
};

// Indexed by the PORT_* number, so the order of the rows matters and row 0 belongs to
// PORT_UNKNOWN.
static const struct serial8250_config uart_config[] = {
	{"unknown", 1, 1, 0, 0},
	{"8250", 1, 1, 0, 0},
	{"16450", 1, 1, 0, 0},
	{"16550", 1, 1, 0, 0},
	{"16550A", 16, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10, UART_CAP_FIFO},
	{"Cirrus", 1, 1, 0, 0},
	{"ST16650", 1, 1, 0, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
	{"ST16650V2", 32, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_01, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
	{"TI16750", 64, 64, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10 | UART_FCR7_64BYTE,
	 UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE},
	{"Startech", 1, 1, 0, 0},
	{"16C950/954", 128, 128, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10, UART_CAP_FIFO},
	{"ST16654", 64, 32, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10 | 0x20, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
	{"XR16850", 128, 128, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
	{"RSA", 2048, 2048, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_11, UART_CAP_FIFO},
	{"NS16550A", 16, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10, UART_CAP_FIFO | UART_NATSEMI},
	{"XScale", 32, 32, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10, UART_CAP_FIFO | UART_CAP_UUE},
	{"RM9000", 16, 16, UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10, UART_CAP_FIFO},
};
// Checks the number of rows only; a swapped pair of rows would still pass.
static_assert(sizeof(uart_config) / sizeof(uart_config[0]) == PORT_MAX_8250 + 1);

struct old_serial_port {
	// Highest plain baud rate. The UART clock is 16 times this: 115200 gives 1843200.
	unsigned int baud_base;
	unsigned int port;
	unsigned int irq;
	unsigned int flags;
};

#define STD_COM_FLAGS (UPF_BOOT_AUTOCONF | UPF_SKIP_TEST)
// Without UPF_SKIP_TEST the fourth port must also pass the loopback test in autoconfig before a
// UART is believed to be there.
#define STD_COM4_FLAGS UPF_BOOT_AUTOCONF
static const struct old_serial_port old_serial_port[] = {
	{115200, 0x3F8, 4, STD_COM_FLAGS | UPF_AUTO_IRQ},
	{115200, 0x2F8, 3, STD_COM_FLAGS | UPF_AUTO_IRQ},
	{115200, 0x3E8, 4, STD_COM_FLAGS | UPF_AUTO_IRQ},
	{115200, 0x2E8, 3, STD_COM4_FLAGS | UPF_AUTO_IRQ},
};

// The ports sharing one interrupt line, as a ring without a separate list head: head points at the
// list member of one of the ports and is null when there is none. With a single port in the ring,
// list_empty(head) is therefore true. The lock covers head and the links.
struct irq_info {
	spinlock_t lock;
	struct list_head *head;
};

// Indexed directly by interrupt number, which is why serial8250_verify_port refuses numbers from
// NR_IRQS_8250 up.
static struct irq_info irq_lists[NR_IRQS_8250];
static struct serial8250_port serial8250_ports[UART_NR];
static DEFINE_MUTEX(serial_mutex);
// The "serial8250" platform device the legacy slots hang below, from driver
// start on.
static struct platform_device *serial8250_isa_devs;

// Valid only for a uart_port embedded in a serial8250_port. The temporary uart_port that
// serial8250_probe fills in must not be passed here.
static inline struct serial8250_port *up_of(struct uart_port *port)
{
	return container_of(port, struct serial8250_port, port);
}

// ---- Register access -----------------------------------------------------------------

// Port I/O with the bus-settle pause old boards need.
static inline void outb_p(u8 v, u16 port)
{
	outb(v, port);
	outb(0, 0x80);
}
static inline u8 inb_p(u16 port)
{
	u8 v = inb(port);
	outb(0, 0x80);
	return v;
}

static unsigned int serial_in(struct serial8250_port *up, int offset)
{
	// Callers pass register numbers; regshift spreads them over the bus. With a regshift of 2,
	// register 5 lies at byte offset 20.
	offset <<= up->port.regshift;
	switch (up->port.iotype) {
	case UPIO_HUB6:
		// The first access selects the register and the second moves its byte, so the pair has to
		// stay together.
		outb((u8)(up->port.hub6 - 1 + offset), (u16)up->port.iobase);
		return inb((u16)(up->port.iobase + 1));
	case UPIO_MEM:
	case UPIO_DWAPB:
		return readb(up->port.membase + offset);
	case UPIO_MEM32:
	case UPIO_RM9000:
		return readl(up->port.membase + offset);
	case UPIO_TSI:
		// IIR is not read as a byte on this bus type: the whole first word is read and bits 16 to
		// 23 are taken from it.
		if (offset == (UART_IIR << up->port.regshift))
			return (readl(up->port.membase) >> 16) & 0xff;
		return readb(up->port.membase + offset);
	default:
		return inb((u16)(up->port.iobase + offset));
	}
}

static void serial_out(struct serial8250_port *up, int offset, int value)
{
	int save_offset = offset;
	offset <<= up->port.regshift;
	switch (up->port.iotype) {
	case UPIO_HUB6:
		outb((u8)(up->port.hub6 - 1 + offset), (u16)up->port.iobase);
		outb((u8)value, (u16)(up->port.iobase + 1));
		break;
	case UPIO_MEM:
		writeb((u8)value, up->port.membase + offset);
		break;
	case UPIO_MEM32:
	case UPIO_RM9000:
		writel((u32)value, up->port.membase + offset);
		break;
	case UPIO_TSI:
		// A write to IER with the UUE bit set is dropped whole. The XScale test in
		// autoconfig_16550a then sees the bit stay clear and does not mistake this UART for one.
		if (!(save_offset == UART_IER && (value & UART_IER_UUE)))
			writeb((u8)value, up->port.membase + offset);
		break;
	case UPIO_DWAPB:
		// Remembered because the interrupt handler must write the same LCR value again when the
		// chip reports that it was busy.
		if (save_offset == UART_LCR)
			up->lcr = (unsigned char)value;
		writeb((u8)value, up->port.membase + offset);
		// Reading a register back pushes the posted write out to the chip before the caller goes
		// on.
		if (save_offset == UART_TX || save_offset == UART_IER)
			(void)readb(up->port.membase + (UART_IER << up->port.regshift));
		break;
	default:
		outb((u8)value, (u16)(up->port.iobase + offset));
		break;
	}
}

// Writes a register and makes sure the write has arrived. On a memory-mapped bus the write may be
// posted, and the read after it forces it through; LCR serves because reading it changes nothing
// in the chip. Port I/O needs no such read.
static void serial_out_sync(struct serial8250_port *up, int offset, int value)
{
	serial_out(up, offset, value);
	switch (up->port.iotype) {
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_DWAPB:
		(void)serial_in(up, UART_LCR);
		break;
	}
}

#define serial_inp(up, offset) serial_in(up, offset)
#define serial_outp(up, offset, value) serial_out(up, offset, value)

// The caller must have switched LCR to a bank that shows the divisor. Otherwise these two
// addresses are the data register and IER, and the read would swallow a received byte.
static unsigned int serial_dl_read(struct serial8250_port *up)
{
	return serial_inp(up, UART_DLL) | serial_inp(up, UART_DLM) << 8;
}

// Needs the same bank as serial_dl_read. A divisor of 384, which is 300 baud on a 115200 base,
// goes out as 0x80 in the low byte and 0x01 in the high byte.
static void serial_dl_write(struct serial8250_port *up, unsigned int value)
{
	serial_outp(up, UART_DLL, (int)(value & 0xff));
	serial_outp(up, UART_DLM, (int)(value >> 8 & 0xff));
}

// The enhanced-feature register is reached through the 0xBF line-control
// value: writes it and returns to the normal register bank.
static void serial_efr_write(struct serial8250_port *up, int efr)
{
	serial_outp(up, UART_LCR, 0xBF);
	serial_outp(up, UART_EFR, efr);
	// LCR is left at 0, not at its former value. A caller that still needs the old line format has
	// to put it back, as autoconfig does from save_lcr.
	serial_outp(up, UART_LCR, 0);
}

// The indexed registers are reached in two steps: the index goes into the scratch register, then
// the value through ICR. Whatever the scratch register held is lost.
static void serial_icr_write(struct serial8250_port *up, int offset, int value)
{
	serial_out(up, UART_SCR, offset);
	serial_out(up, UART_ICR, value);
}

// Reading an indexed register needs the ICRRD bit in ACR. While it is set, the address of LSR
// shows the indexed register instead, so the bit is cleared straight after the one read. The rest
// of ACR comes from the shadow up->acr, which must therefore be current.
static unsigned int serial_icr_read(struct serial8250_port *up, int offset)
{
	serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
	serial_out(up, UART_SCR, offset);
	unsigned int value = serial_in(up, UART_ICR);
	serial_icr_write(up, UART_ACR, up->acr);
	return value;
}

static void serial8250_clear_fifos(struct serial8250_port *p)
{
	if (p->capabilities & UART_CAP_FIFO) {
		// The clear bits take effect only with the enable bit set. The last write leaves the FIFOs
		// off, and set_termios turns them on again with the proper trigger level.
		serial_outp(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_outp(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_outp(p, UART_FCR, 0);
	}
}

// ---- Resources ---------------------------------------------------------------------------

static unsigned int serial8250_port_size(struct serial8250_port *pt)
{
	if (pt->port.iotype == UPIO_AU)
		return 0x100000;
	// Eight registers, spread by regshift: a shift of 2 claims 32 bytes.
	return 8u << pt->port.regshift;
}

// Whether the registers are memory-mapped or I/O ports.
static bool serial8250_mmio(const struct serial8250_port *up)
{
	switch (up->port.iotype) {
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_MEM32:
	case UPIO_MEM:
	case UPIO_DWAPB:
		return true;
	}
	return false;
}

// A bus type listed neither here nor in serial8250_mmio has no region claimed and nothing mapped,
// yet the request still returns 0. A new iotype has to join one of the two helpers.
static bool serial8250_ioport(const struct serial8250_port *up)
{
	return up->port.iotype == UPIO_HUB6 || up->port.iotype == UPIO_PORT;
}

static int serial8250_request_std_resource(struct serial8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	if (serial8250_mmio(up)) {
		// No physical address means there is nothing to claim, and that counts as success. The
		// release function makes the same test, so the two stay paired.
		if (!up->port.mapbase)
			return 0;
		if (!request_mem_region((resource_size_t)up->port.mapbase, size, "serial"))
			return -EBUSY;
		// Without UPF_IOREMAP, membase is used as the caller supplied it, and the release leaves
		// it mapped.
		if (up->port.flags & UPF_IOREMAP) {
			up->port.membase = (unsigned char *)ioremap_nocache((unsigned long)up->port.mapbase, size);
			if (!up->port.membase) {
				// A failed request must leave nothing held, as the callers do not release after an
				// error.
				release_mem_region((resource_size_t)up->port.mapbase, size);
				return -ENOMEM;
			}
		}
	} else if (serial8250_ioport(up)) {
		if (!request_region(up->port.iobase, size, "serial"))
			return -EBUSY;
	}
	return 0;
}

static void serial8250_release_std_resource(struct serial8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	if (serial8250_mmio(up)) {
		if (!up->port.mapbase)
			return;
		if (up->port.flags & UPF_IOREMAP) {
			iounmap(up->port.membase);
			up->port.membase = nullptr;
		}
		release_mem_region((resource_size_t)up->port.mapbase, size);
	} else if (serial8250_ioport(up)) {
		release_region(up->port.iobase, size);
	}
}

// The RSA card's registers: eight more ports above the UART's.
static unsigned long serial8250_rsa_start(const struct serial8250_port *up)
{
	return up->port.iobase + (UART_RSA_BASE << up->port.regshift);
}

static int serial8250_request_rsa_resource(struct serial8250_port *up)
{
	if (!serial8250_ioport(up))
		return -EINVAL;
	if (!request_region(serial8250_rsa_start(up), 8u << up->port.regshift, "serial-rsa"))
		return -EBUSY;
	return 0;
}

static void serial8250_release_rsa_resource(struct serial8250_port *up)
{
	if (serial8250_ioport(up))
		release_region(serial8250_rsa_start(up), 8u << up->port.regshift);
}

// The type must still be the one the port was requested with, since it decides whether the RSA
// region is given back as well.
static void serial8250_release_port(struct uart_port *port)
{
	struct serial8250_port *up = up_of(port);
	serial8250_release_std_resource(up);
	if (up->port.type == PORT_RSA)
		serial8250_release_rsa_resource(up);
}

// Claims either everything or nothing: when the RSA region is taken by someone else, the standard
// one claimed just before is released again.
static int serial8250_request_port(struct uart_port *port)
{
	struct serial8250_port *up = up_of(port);
	int ret = serial8250_request_std_resource(up);
	if (ret == 0 && up->port.type == PORT_RSA) {
		ret = serial8250_request_rsa_resource(up);
		if (ret < 0)
			serial8250_release_std_resource(up);
	}
	return ret;
}

// ---- RSA -------------------------------------------------------------------------------

// Turns the RSA FIFO on or off: whether it now is as asked.
static bool rsa_switch_fifo(struct serial8250_port *up, bool on)
{
	unsigned char mode = (unsigned char)serial_inp(up, UART_RSA_MSR);
	bool is_on = mode & UART_RSA_MSR_FIFO;
	// The bit is written only when it has to change, and is then read back. Where no RSA card
	// answers, the bit does not follow and the result is false, which is how autoconfig tells that
	// the card is missing.
	if (is_on != on) {
		serial_outp(up, UART_RSA_MSR, on ? mode | UART_RSA_MSR_FIFO : mode & ~UART_RSA_MSR_FIFO);
		is_on = serial_inp(up, UART_RSA_MSR) & UART_RSA_MSR_FIFO;
	}
	return is_on == on;
}

// Expects port.lock to be held. uartclk changes only after the switch has worked, because
// enable_rsa and disable_rsa take the clock value as the record of which mode the card is in.
static bool __enable_rsa(struct serial8250_port *up)
{
	bool on = rsa_switch_fifo(up, true);
	if (on)
		up->port.uartclk = SERIAL_RSA_BAUD_BASE * 16;
	return on;
}

static void enable_rsa(struct serial8250_port *up)
{
	if (up->port.type != PORT_RSA)
		return;
	if (up->port.uartclk != SERIAL_RSA_BAUD_BASE * 16) {
		SpinIrqSaveGuard guard(&up->port.lock);
		__enable_rsa(up);
	}
	if (up->port.uartclk == SERIAL_RSA_BAUD_BASE * 16)
		serial_outp(up, UART_RSA_FRR, 0);
}

static void disable_rsa(struct serial8250_port *up)
{
	if (up->port.type == PORT_RSA && up->port.uartclk == SERIAL_RSA_BAUD_BASE * 16) {
		SpinIrqSaveGuard guard(&up->port.lock);
		if (rsa_switch_fifo(up, false))
			up->port.uartclk = SERIAL_RSA_BAUD_BASE_LO * 16;
	}
}

// ---- Detection --------------------------------------------------------------------------

static int size_fifo(struct serial8250_port *up)
{
	unsigned char old_lcr = (unsigned char)serial_inp(up, UART_LCR);
	serial_outp(up, UART_LCR, 0);
	unsigned char old_fcr = (unsigned char)serial_inp(up, UART_FCR);
	unsigned char old_mcr = (unsigned char)serial_inp(up, UART_MCR);
	serial_outp(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	// Loopback mode sends the test bytes back into the receiver, so none of them reaches the line.
	serial_outp(up, UART_MCR, UART_MCR_LOOP);
	serial_outp(up, UART_LCR, UART_LCR_DLAB);
	unsigned int old_dl = serial_dl_read(up);
	// The smallest divisor gives the highest rate, which keeps the wait below short.
	serial_dl_write(up, 0x0001);
	serial_outp(up, UART_LCR, 0x03);
	// More bytes than any FIFO in the table except the RSA one can hold. The surplus is lost, and
	// the number that comes back is the FIFO size.
	for (int count = 0; count < 256; count++)
		serial_outp(up, UART_TX, count);
	// On a 115200 base with a divisor of 1, a byte of ten bits takes about 87 microseconds, so
	// even 128 bytes are through in about 11 ms.
	mdelay(20);
	int count;
	// The limit of 256 ends the loop if the data-ready bit never clears, as when the status
	// register reads as all ones.
	for (count = 0; (serial_inp(up, UART_LSR) & UART_LSR_DR) && (count < 256); count++)
		serial_inp(up, UART_RX);
	serial_outp(up, UART_FCR, old_fcr);
	serial_outp(up, UART_MCR, old_mcr);
	// The divisor is put back while DLAB is set, and LCR comes last because its old value decides
	// which registers are visible afterwards.
	serial_outp(up, UART_LCR, UART_LCR_DLAB);
	serial_dl_write(up, old_dl);
	serial_outp(up, UART_LCR, old_lcr);
	return count;
}

// Writes a divisor of 0 and reads it back. An ordinary UART returns the 0, while some chips answer
// with an identifier: 0x1004, for example, has 0x10 in its high byte, which autoconfig_has_efr
// takes as a 16850. The old divisor and LCR are restored, so the line speed survives.
static unsigned int autoconfig_read_divisor_id(struct serial8250_port *p)
{
	unsigned char old_lcr = (unsigned char)serial_inp(p, UART_LCR);
	serial_outp(p, UART_LCR, UART_LCR_DLAB);
	unsigned int old_dl = serial_dl_read(p);
	serial_dl_write(p, 0);
	unsigned int id = serial_dl_read(p);
	serial_dl_write(p, old_dl);
	serial_outp(p, UART_LCR, old_lcr);
	return id;
}

// Tells apart the chips that have an enhanced-feature register, from the most specific test to the
// least: the indexed identifiers of the 16C950, then the divisor identifier of the 16850, and last
// the measured FIFO size, where 64 means 16654 and anything else 16650V2.
static void autoconfig_has_efr(struct serial8250_port *up)
{
	up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
	// serial_icr_read builds its ACR writes from this shadow, so it must be set before the
	// identifiers are read.
	up->acr = 0;
	serial_efr_write(up, UART_EFR_ECB);
	unsigned int id1 = serial_icr_read(up, UART_ID1);
	unsigned int id2 = serial_icr_read(up, UART_ID2);
	unsigned int id3 = serial_icr_read(up, UART_ID3);
	unsigned int rev = serial_icr_read(up, UART_REV);
	if (id1 == 0x16 && id2 == 0xC9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
		up->port.type = PORT_16C950;
		// This one revision cannot take a divisor whose low byte is zero; set_termios works round
		// it when the flag is set.
		if (id3 == 0x52 && rev == 0x01)
			up->bugs |= UART_BUG_QUOT;
		return;
	}
	id1 = autoconfig_read_divisor_id(up);
	id2 = id1 >> 8;
	if (id2 == 0x10 || id2 == 0x12 || id2 == 0x14) {
		up->port.type = PORT_16850;
		return;
	}
	if (size_fifo(up) == 64)
		up->port.type = PORT_16654;
	else
		up->port.type = PORT_16650V2;
}

// Tells a 16450 from an 8250 by the scratch register. Two patterns with opposite bits must both
// read back, so a line stuck high or low cannot pass. The old contents are restored before the
// result is judged.
static void autoconfig_8250(struct serial8250_port *up)
{
	up->port.type = PORT_8250;
	unsigned char scratch = (unsigned char)serial_in(up, UART_SCR);
	serial_outp(up, UART_SCR, 0xa5);
	unsigned char status1 = (unsigned char)serial_in(up, UART_SCR);
	serial_outp(up, UART_SCR, 0x5a);
	unsigned char status2 = (unsigned char)serial_in(up, UART_SCR);
	serial_outp(up, UART_SCR, scratch);
	if (status1 == 0xa5 && status2 == 0x5a)
		up->port.type = PORT_16450;
}

// Starts from plain 16550A and refines it test by test; the first match returns. The order
// matters, as later tests use register banks that mean something else on the chips sorted out
// earlier. autoconfig has already turned the FIFO on and holds port.lock.
static void autoconfig_16550a(struct serial8250_port *up)
{
	up->port.type = PORT_16550A;
	up->capabilities |= UART_CAP_FIFO;

	serial_outp(up, UART_LCR, UART_LCR_DLAB);
	// On a plain 16550A this address still reads as IIR, whose top bits are set while the FIFO is
	// on. A zero therefore means that some other register is answering.
	if (serial_in(up, UART_EFR) == 0) {
		serial_outp(up, UART_EFR, 0xA8);
		// A register that now holds a value marks the 16650. One that stays zero leaves the type
		// at 16550A, and the remaining tests are skipped.
		if (serial_in(up, UART_EFR) != 0) {
			up->port.type = PORT_16650;
			up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
		}
		serial_outp(up, UART_EFR, 0);
		return;
	}
	serial_outp(up, UART_LCR, 0xBF);
	if (serial_in(up, UART_EFR) == 0) {
		// Some chips read zero here without having a usable enhanced register; both signs together
		// mark them, and they go on to the tests below. The slow FIFO measurement runs only when
		// the identifier matches.
		bool broken_efr = autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16;
		if (!broken_efr) {
			autoconfig_has_efr(up);
			return;
		}
	}

	serial_outp(up, UART_LCR, 0);
	unsigned int status1 = serial_in(up, UART_MCR);
	serial_outp(up, UART_LCR, 0xE0);
	unsigned int status2 = serial_in(up, 0x02); // EXCR1
	// On the chips looked for here, EXCR1 shows the same loop bit as MCR. Only if the two agree is
	// it worth flipping the bit to see whether they are linked.
	if (!((status2 ^ status1) & UART_MCR_LOOP)) {
		serial_outp(up, UART_LCR, 0);
		serial_outp(up, UART_MCR, (int)(status1 ^ UART_MCR_LOOP));
		serial_outp(up, UART_LCR, 0xE0);
		status2 = serial_in(up, 0x02);
		serial_outp(up, UART_LCR, 0);
		serial_outp(up, UART_MCR, (int)status1);
		// status1 still holds MCR from before the flip. With the bit at 0 then and at 1 in EXCR1
		// now, the difference shows that EXCR1 followed MCR.
		if ((status2 ^ status1) & UART_MCR_LOOP) {
			serial_outp(up, UART_LCR, 0xE0);
			unsigned int quot = serial_dl_read(up);
			// The clock rises from 115200 * 16 to 921600 * 16, eight times as fast, so the divisor
			// grows by the same factor. A divisor of 12 becomes 96 and the line stays at 9600
			// baud.
			quot <<= 3;
			status1 = serial_in(up, 0x04); // EXCR2
			status1 &= ~0xB0u;
			status1 |= 0x10;
			serial_outp(up, 0x04, (int)status1);
			serial_dl_write(up, quot);
			serial_outp(up, UART_LCR, 0);
			up->port.uartclk = 921600 * 16;
			up->port.type = PORT_NS16550A;
			up->capabilities |= UART_NATSEMI;
			return;
		}
	}

	// The 16750 accepts the 64-byte FIFO bit only while DLAB is set. The bit is tried without and
	// with DLAB: 0xC0 in IIR shifts down to 6, a 16-byte FIFO, and 0xE0 shifts to 7, a 64-byte
	// one. Only the pair 6 and 7 identifies the chip.
	serial_outp(up, UART_LCR, 0);
	serial_outp(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status1 = serial_in(up, UART_IIR) >> 5;
	serial_outp(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_outp(up, UART_LCR, UART_LCR_DLAB);
	serial_outp(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status2 = serial_in(up, UART_IIR) >> 5;
	serial_outp(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_outp(up, UART_LCR, 0);
	if (status1 == 6 && status2 == 7) {
		up->port.type = PORT_16750;
		up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
		return;
	}

	unsigned int iersave = serial_in(up, UART_IER);
	// Looks for a UUE bit that can be both cleared and set. On success the function returns with
	// the bit still on, and autoconfig writes IER once more at its end; otherwise the old value is
	// restored below.
	serial_outp(up, UART_IER, (int)(iersave & ~UART_IER_UUE));
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_outp(up, UART_IER, (int)(iersave | UART_IER_UUE));
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			up->port.type = PORT_XSCALE;
			up->capabilities |= UART_CAP_UUE;
			return;
		}
	}
	serial_outp(up, UART_IER, (int)iersave);
}

// Finds out what UART, if any, sits at the port's address. Interrupts stay off and the lock is
// held throughout, as the probing rewrites registers that the handler uses. Where a test finds no
// UART, the early returns leave the type as it was on entry.
static void autoconfig(struct serial8250_port *up, unsigned int probeflags)
{
	if (!up->port.iobase && !up->port.mapbase && !up->port.membase)
		return;
	unsigned long flags;
	spin_lock_irqsave(&up->port.lock, flags);
	up->capabilities = 0;
	up->bugs = 0;
	if (!(up->port.flags & UPF_BUGGY_UART)) {
		unsigned char scratch = (unsigned char)serial_inp(up, UART_IER);
		serial_outp(up, UART_IER, 0);
		// Puts the opposite pattern on the bus between the write and the read, so that a bus
		// merely holding the last value is not taken for a register. The step after it does the
		// same the other way round.
		outb(0xff, 0x80);
		unsigned char scratch2 = (unsigned char)(serial_inp(up, UART_IER) & 0x0f);
		serial_outp(up, UART_IER, 0x0F);
		outb(0, 0x80);
		unsigned char scratch3 = (unsigned char)(serial_inp(up, UART_IER) & 0x0f);
		serial_outp(up, UART_IER, scratch);
		// The low four bits of IER must follow both writes. An empty address reading 0xff fails at
		// once, because 0x0f is not 0.
		if (scratch2 != 0 || scratch3 != 0x0F) {
			spin_unlock_irqrestore(&up->port.lock, flags);
			return;
		}
	}
	unsigned char save_mcr = (unsigned char)serial_in(up, UART_MCR);
	unsigned char save_lcr = (unsigned char)serial_in(up, UART_LCR);
	if (!(up->port.flags & UPF_SKIP_TEST)) {
		// In loopback the chip wires RTS to CTS and OUT2 to DCD. Setting those two outputs (0x0A)
		// must therefore show as 0x90 in the upper half of MSR, which real modem lines cannot
		// upset.
		serial_outp(up, UART_MCR, UART_MCR_LOOP | 0x0A);
		unsigned char status1 = (unsigned char)(serial_inp(up, UART_MSR) & 0xF0);
		serial_outp(up, UART_MCR, save_mcr);
		if (status1 != 0x90) {
			spin_unlock_irqrestore(&up->port.lock, flags);
			return;
		}
	}
	// Turns enhanced features off and leaves LCR at 0, so that the next two accesses really reach
	// FCR and IIR.
	serial_efr_write(up, 0);
	serial_outp(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	// The top two bits of IIR tell how the chip answered the FIFO enable: 0 means no FIFO, 2 a
	// 16550, and 3 a working FIFO, whose exact type is then worked out.
	unsigned char scratch = (unsigned char)(serial_in(up, UART_IIR) >> 6);
	switch (scratch) {
	case 0:
		autoconfig_8250(up);
		break;
	case 1:
		up->port.type = PORT_UNKNOWN;
		break;
	case 2:
		up->port.type = PORT_16550;
		break;
	case 3:
		autoconfig_16550a(up);
		break;
	}
	if (up->port.type == PORT_16550A && (probeflags & PROBE_RSA)) {
		for (unsigned i = 0; i < probe_rsa_count; ++i) {
			// The address must be listed first; only then is the card's mode register touched.
			if (probe_rsa[i] == up->port.iobase && __enable_rsa(up)) {
				up->port.type = PORT_RSA;
				break;
			}
		}
	}
	serial_outp(up, UART_LCR, save_lcr);
	if (up->capabilities != uart_config[up->port.type].flags)
		printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n", up->port.line, up->capabilities,
		       uart_config[up->port.type].flags);
	// From here on the table decides and not the probing, so two ports of the same type always
	// behave alike.
	up->port.fifosize = uart_config[up->port.type].fifo_size;
	up->capabilities = uart_config[up->port.type].flags;
	up->tx_loadsz = uart_config[up->port.type].tx_loadsz;
	if (up->port.type != PORT_UNKNOWN) {
		if (up->port.type == PORT_RSA)
			serial_outp(up, UART_RSA_FRR, 0);
		serial_outp(up, UART_MCR, save_mcr);
		serial8250_clear_fifos(up);
		serial_in(up, UART_RX);
		// A chip that needs UUE to run keeps it even while the port is closed; for the others IER
		// goes to 0.
		serial_outp(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
	}
	spin_unlock_irqrestore(&up->port.lock, flags);
}

static void autoconfig_irq(struct serial8250_port *up)
{
	unsigned char save_ICP = 0;
	unsigned int ICP = 0;
	if (up->port.flags & UPF_FOURPORT) {
		// One control port serves a block of 32 addresses: a base of 0x1a8 and a base of 0x1a0
		// both give 0x1bf.
		ICP = (up->port.iobase & 0xfe0) | 0x1f;
		save_ICP = inb_p((u16)ICP);
		outb_p(0x80, (u16)ICP);
		(void)inb_p((u16)ICP);
	}
	// A throwaway round, so that an interrupt already waiting on some line is not credited to this
	// UART.
	probe_irq_off(probe_irq_on());
	unsigned char save_mcr = (unsigned char)serial_inp(up, UART_MCR);
	unsigned char save_ier = (unsigned char)serial_inp(up, UART_IER);
	serial_outp(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
	unsigned long irqs = probe_irq_on();
	serial_outp(up, UART_MCR, 0);
	udelay(10);
	if (up->port.flags & UPF_FOURPORT)
		serial_outp(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
	else
		serial_outp(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
	// Enabling the transmitter-empty interrupt with the transmitter idle
	// raises it: no byte needs to go out, so none reaches the terminal.
	serial_outp(up, UART_IER, 0x0f);
	(void)serial_inp(up, UART_LSR);
	(void)serial_inp(up, UART_RX);
	(void)serial_inp(up, UART_IIR);
	(void)serial_inp(up, UART_MSR);
	udelay(20);
	int irq = probe_irq_off(irqs);
	serial_outp(up, UART_MCR, save_mcr);
	serial_outp(up, UART_IER, save_ier);
	if (up->port.flags & UPF_FOURPORT)
		outb_p(save_ICP, (u16)ICP);
	// A negative result means that several lines fired. It becomes 0 like no result at all, and
	// startup then polls the port with a timer.
	up->port.irq = irq > 0 ? (unsigned)irq : 0;
}

static void serial8250_config_port(struct uart_port *port, int flags)
{
	struct serial8250_port *up = up_of(port);
	// Probing touches the registers, so the region must be ours first. The RSA region is optional:
	// failing to get it only rules out the RSA test. What detection shows to be unneeded is
	// released at the end, so a slot with nothing in it keeps no region.
	if (serial8250_request_std_resource(up) < 0)
		return;
	int probeflags = 0;
	if (serial8250_request_rsa_resource(up) == 0)
		probeflags |= PROBE_RSA;
	if (flags & UART_CONFIG_TYPE)
		autoconfig(up, (unsigned)probeflags);
	if (up->port.type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
		autoconfig_irq(up);
	if (up->port.type != PORT_RSA && (probeflags & PROBE_RSA))
		serial8250_release_rsa_resource(up);
	if (up->port.type == PORT_UNKNOWN)
		serial8250_release_std_resource(up);
}

static int serial8250_verify_port(struct uart_port *, struct serial_settings *ser)
{
	// Settings from user space: the interrupt indexes irq_lists and the type indexes uart_config,
	// so both must stay within their tables.
	if (ser->irq >= NR_IRQS_8250 || ser->irq < 0 || ser->baud_base < 9600 || ser->type < PORT_UNKNOWN ||
	    ser->type > PORT_MAX_8250 || ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
		return -EINVAL;
	return 0;
}

static const char *serial8250_type(struct uart_port *port)
{
	unsigned int type = port->type;
	if (type >= sizeof(uart_config) / sizeof(uart_config[0]))
		type = 0;
	return uart_config[type].name;
}

// ---- Run-time operations ------------------------------------------------------------------

static inline void __stop_tx(struct serial8250_port *p)
{
	// Skips the register write when the interrupt is already off.
	if (p->ier & UART_IER_THRI) {
		p->ier &= ~UART_IER_THRI;
		serial_out(p, UART_IER, p->ier);
	}
}

static void serial8250_stop_tx(struct uart_port *port)
{
	struct serial8250_port *up = up_of(port);
	__stop_tx(up);
	// Turning the interrupt off only stops the FIFO from being refilled. TXDIS also stops the
	// bytes that are already in it, and serial8250_start_tx undoes it.
	if (up->port.type == PORT_16C950) {
		up->acr |= UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
}

static void transmit_chars(struct serial8250_port *up);

// Does not normally send anything: enabling the transmit interrupt while the holding register is
// empty raises it, and the handler does the sending. UARTs marked with UART_BUG_TXEN may stay
// silent, so for them the first load is sent from here. Nothing needs doing if the interrupt is
// already enabled.
static void serial8250_start_tx(struct uart_port *port)
{
	struct serial8250_port *up = up_of(port);
	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
		if (up->bugs & UART_BUG_TXEN) {
			unsigned char lsr = (unsigned char)serial_in(up, UART_LSR);
			// Reading LSR clears its error bits. They are kept here so that receive_chars can
			// still report them with the next character.
			up->lsr_saved_flags |= lsr & LSR_SAVE_FLAGS;
			unsigned char iir = (unsigned char)(serial_in(up, UART_IIR) & 0x0f);
			// A read that finds the transmit interrupt pending also
			// clears it: the handler, already on its way, then finds
			// nothing, so the characters must go now or never. That
			// holds as soon as the holding register is free, even
			// while the last character is still being shifted out:
			// waiting for the shifter too stalled the port until the
			// next console message toggled the interrupt again.
			bool consumed = iir == UART_IIR_THRI && (lsr & UART_LSR_THRE);
			if ((up->port.type == PORT_RM9000) ? ((lsr & UART_LSR_THRE) && (iir == 1 || iir == 2))
							   : (consumed || ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))))
				transmit_chars(up);
		}
	}
	if (up->port.type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
		up->acr &= ~UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
}

static void serial8250_stop_rx(struct uart_port *port)
{
	struct serial8250_port *up = up_of(port);
	up->ier &= ~UART_IER_RLSI;
	up->port.read_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
}

static void serial8250_enable_ms(struct uart_port *port)
{
	struct serial8250_port *up = up_of(port);
	if (up->bugs & UART_BUG_NOMSR)
		return;
	up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
}

// Called with the port lock held; drops it while the flip buffer is pushed.
static void receive_chars(struct serial8250_port *up, unsigned int *status) __requires(up->port.lock)
{
	struct tty_struct *tty = up->port.info ? up->port.info->tty : nullptr;
	unsigned int lsr = *status;
	// Bounds the time spent here if data never stops coming. The counter is tested after the first
	// pass, so at most 257 characters are taken per call.
	int max_count = 256;
	do {
		unsigned char ch = 0;
		if (lsr & UART_LSR_DR)
			ch = (unsigned char)serial_inp(up, UART_RX);
		char flag = TTY_NORMAL;
		up->port.icount.rx++;
		lsr |= up->lsr_saved_flags;
		up->lsr_saved_flags = 0;
		if (lsr & UART_LSR_BRK_ERROR_BITS) {
			if (lsr & UART_LSR_BI) {
				// A break also looks like a framing error, and perhaps a parity error; dropping
				// those bits counts it once, as a break.
				lsr &= ~(UART_LSR_FE | UART_LSR_PE);
				up->port.icount.brk++;
				if (up->port.cons && up->port.cons->index == (short)up->port.line) {
					// A break on the console arms the break-then-key sequence.
					if (!up->port.sysrq) {
						// Arms the sequence for five seconds by storing the deadline. A second
						// break while armed disarms it and goes on to the tty as an ordinary
						// break.
						up->port.sysrq = jiffies + HZ * 5;
						goto ignore_char;
					}
					up->port.sysrq = 0;
				}
				if ((up->port.flags & UPF_SAK) && tty)
					do_SAK(tty);
			} else if (lsr & UART_LSR_PE) {
				up->port.icount.parity++;
			} else if (lsr & UART_LSR_FE) {
				up->port.icount.frame++;
			}
			if (lsr & UART_LSR_OE)
				up->port.icount.overrun++;
			// Conditions the terminal settings did not ask for are masked out here, after being
			// counted, so the character then passes as normal.
			lsr &= up->port.read_status_mask;
			if (lsr & UART_LSR_BI)
				flag = TTY_BREAK;
			else if (lsr & UART_LSR_PE)
				flag = TTY_PARITY;
			else if (lsr & UART_LSR_FE)
				flag = TTY_FRAME;
		}
		if (up->port.sysrq) {
			// Disarmed only after the handler: while armed, the console
			// write it triggers knows this path holds the port lock.
			if (ch && time_before(jiffies, up->port.sysrq)) {
				handle_sysrq(ch, tty);
				up->port.sysrq = 0;
				goto ignore_char;
			}
			up->port.sysrq = 0;
		}
		// Overrun is left out of this test because it concerns a lost character, not this one. It
		// is reported by an extra entry of its own below.
		if (tty && !(lsr & up->port.ignore_status_mask & ~UART_LSR_OE))
			tty_insert_flip_char(tty, ch, flag);
		if (tty && (lsr & ~up->port.ignore_status_mask & UART_LSR_OE))
			tty_insert_flip_char(tty, 0, TTY_OVERRUN);
	ignore_char:
		lsr = serial_inp(up, UART_LSR);
	} while ((lsr & UART_LSR_DR) && (max_count-- > 0));
	// Pushing the buffer can lead back into driver operations that take this lock. Port state may
	// have changed by the time the lock is held again.
	spin_unlock(&up->port.lock);
	if (tty)
		tty_flip_buffer_push(tty);
	spin_lock(&up->port.lock);
	*status = lsr;
}

static void transmit_chars(struct serial8250_port *up)
{
	// A flow-control character goes ahead of the buffer and is sent even when the tty is stopped,
	// since the other side may be waiting for it.
	if (up->port.x_char) {
		serial_outp(up, UART_TX, up->port.x_char);
		up->port.icount.tx++;
		up->port.x_char = 0;
		return;
	}
	struct uart_info *info = up->port.info;
	if (!info || !info->tty || info->tty->stopped || info->tty->hw_stopped) {
		// A stopped tty uses the full stop, which can also hold back bytes in the FIFO. An empty
		// buffer uses __stop_tx, so bytes already loaded still go out.
		serial8250_stop_tx(&up->port);
		return;
	}
	struct circ_buf *xmit = &info->xmit;
	if (uart_circ_empty(xmit)) {
		__stop_tx(up);
		return;
	}
	// The status is not checked between bytes: the caller has seen the holding register empty, so
	// a whole load fits.
	unsigned int count = up->tx_loadsz;
	do {
		serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
		// The mask works because the buffer size is a power of two: with 4096 bytes, position 4095
		// is followed by 0.
		xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
		up->port.icount.tx++;
		if (uart_circ_empty(xmit))
			break;
	} while (--count > 0);
	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(&up->port);
	// If data is left over, the transmit interrupt stays on and the next one carries on from tail.
	if (uart_circ_empty(xmit))
		__stop_tx(up);
}

static unsigned int check_modem_status(struct serial8250_port *up)
{
	unsigned int status = serial_in(up, UART_MSR);
	// Reading MSR clears its change bits, so those seen earlier by wait_for_xmitr were saved and
	// are added back here. Without that, a CTS change during console output would be lost.
	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	struct uart_info *info = up->port.info;
	if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && info) {
		if (status & UART_MSR_TERI)
			up->port.icount.rng++;
		if (status & UART_MSR_DDSR)
			up->port.icount.dsr++;
		if (status & UART_MSR_DDCD) {
			up->port.icount.dcd++;
			if (info->flags & UIF_CHECK_CD) {
				// Carrier coming up lets a waiting open go on; carrier going away hangs the
				// terminal up.
				if (status & UART_MSR_DCD)
					wake_up_interruptible(&info->open_wait);
				else if (info->tty)
					tty_hangup(info->tty);
			}
		}
		if (status & UART_MSR_DCTS) {
			up->port.icount.cts++;
			if ((info->flags & UIF_CTS_FLOW) && info->tty) {
				struct tty_struct *tty = info->tty;
				// hw_stopped remembers that CTS stopped the output, so transmission is started or
				// stopped only when the state really changes.
				if (tty->hw_stopped) {
					if (status & UART_MSR_CTS) {
						tty->hw_stopped = 0;
						up->port.ops->start_tx(&up->port);
						uart_write_wakeup(&up->port);
					}
				} else if (!(status & UART_MSR_CTS)) {
					tty->hw_stopped = 1;
					up->port.ops->stop_tx(&up->port);
				}
			}
		}
		wake_up_interruptible(&info->delta_msr_wait);
	}
	return status;
}

// The common service routine for interrupts and both timers. receive_chars hands back the last LSR
// value it read, so the transmit test below uses a fresh status and not the one from before
// reception.
static void serial8250_handle_port(struct serial8250_port *up)
{
	unsigned long flags;
	spin_lock_irqsave(&up->port.lock, flags);
	unsigned int status = serial_inp(up, UART_LSR);
	if (status & UART_LSR_DR)
		receive_chars(up, &status);
	check_modem_status(up);
	if (status & UART_LSR_THRE)
		transmit_chars(up);
	spin_unlock_irqrestore(&up->port.lock, flags);
}

static irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
	struct irq_info *i = (struct irq_info *)dev_id;
	int pass_counter = 0, handled = 0;
	SpinGuard guard(&i->lock);
	// end marks the first idle port seen since the last one that had work, and any work resets it.
	// The loop stops only after a whole idle round, which an edge-triggered line needs, as it
	// gives no new edge while one port still asserts it. With three ports where the second has
	// work, the third becomes end, the first and second are asked again, and the loop stops on
	// returning to the third.
	struct list_head *l = i->head, *end = nullptr;
	do {
		struct serial8250_port *up = list_entry(l, struct serial8250_port, list);
		unsigned int iir = serial_in(up, UART_IIR);
		if (!(iir & UART_IIR_NO_INT)) {
			serial8250_handle_port(up);
			handled = 1;
			end = nullptr;
		} else if (up->port.iotype == UPIO_DWAPB && (iir & 0xf) == UART_IIR_BUSY && up->port.private_data) {
			(void)readl(up->port.private_data);
			// Reading the status register above clears the busy condition. The LCR write that the
			// chip refused while busy is then repeated from the shadow.
			serial_out(up, UART_LCR, up->lcr);
			handled = 1;
			end = nullptr;
		} else if (end == nullptr) {
			end = l;
		}
		l = l->next;
		// Counts full rounds, not ports. The old value of the counter is compared, so the loop
		// gives up on the 258th return to the head.
		if (l == i->head && pass_counter++ > PASS_LIMIT) {
			printk(KERN_ERR "serial8250: too much work for irq%d\n", irq);
			break;
		}
	} while (l != end);
	return IRQ_RETVAL(handled);
}

// Takes a port out of its ring. If head points at this port, it first moves on to the next one; if
// the port is alone, list_empty holds and head becomes null, which tells the next
// serial_link_irq_chain to request the interrupt again.
static void serial_do_unlink(struct irq_info *i, struct serial8250_port *up)
{
	SpinIrqSaveGuard guard(&i->lock);
	if (!list_empty(i->head)) {
		if (i->head == &up->list)
			i->head = i->head->next;
		list_del(&up->list);
	} else {
		BUG_ON(i->head != &up->list);
		i->head = nullptr;
	}
}

static int serial_link_irq_chain(struct serial8250_port *up)
{
	struct irq_info *i = irq_lists + up->port.irq;
	unsigned long irq_flags = (up->port.flags & UPF_SHARE_IRQ) ? IRQF_SHARED : 0;
	{
		SpinIrqSaveGuard guard(&i->lock);
		// A ring that already has a port also has the handler installed, so joining it is enough.
		if (i->head) {
			list_add(&up->list, i->head);
			return 0;
		}
		INIT_LIST_HEAD(&up->list);
		// The ring must be complete before request_irq, because the handler may run at once and
		// follows head without a null test.
		i->head = &up->list;
	}
	int ret = request_irq(up->port.irq, serial8250_interrupt, irq_flags, "serial", i);
	if (ret < 0)
		serial_do_unlink(i, up);
	return ret;
}

// The last port frees the interrupt before it leaves the ring. free_irq waits for a running
// handler, so none can still follow head when it becomes null.
static void serial_unlink_irq_chain(struct serial8250_port *up)
{
	struct irq_info *i = irq_lists + up->port.irq;
	BUG_ON(i->head == nullptr);
	if (list_empty(i->head))
		free_irq(up->port.irq, i);
	serial_do_unlink(i, up);
}

// Polls about twice per FIFO time with a little in hand: 20 gives 8 ticks and 7 gives 1. Values up
// to 6 also give 1, so the result is never zero or negative.
static inline int poll_timeout(int timeout) { return timeout > 6 ? (timeout / 2 - 2) : 1; }

// Stands in for the interrupt on a port without one: it asks IIR what is pending, serves it and
// sets itself up again.
static void serial8250_timeout(unsigned long data)
{
	struct serial8250_port *up = (struct serial8250_port *)data;
	unsigned int iir = serial_in(up, UART_IIR);
	if (!(iir & UART_IIR_NO_INT))
		serial8250_handle_port(up);
	mod_timer(&up->timer, jiffies + (unsigned long)poll_timeout((int)up->port.timeout));
}

// Helps a port that has an interrupt but may fail to raise it for an empty transmitter. It runs
// besides the handler and about a fifth of a second slower than plain polling.
static void serial8250_backup_timeout(unsigned long data)
{
	struct serial8250_port *up = (struct serial8250_port *)data;
	unsigned int ier = 0;
	if (is_real_interrupt(up->port.irq)) {
		ier = serial_in(up, UART_IER);
		// Keeps the port's own interrupts quiet while the timer looks at IIR; the saved value goes
		// back near the end.
		serial_out(up, UART_IER, 0);
	}
	unsigned int iir = serial_in(up, UART_IIR);
	unsigned int lsr;
	{
		SpinIrqSaveGuard guard(&up->port.lock);
		lsr = serial_in(up, UART_LSR);
		up->lsr_saved_flags |= lsr & LSR_SAVE_FLAGS;
	}
	// The chip reports nothing, yet sending is enabled, there is data and the holding register is
	// empty: the interrupt was lost. IIR is rewritten as if it had come, so the test below calls
	// the service routine.
	if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) && up->port.info &&
	    (!uart_circ_empty(&up->port.info->xmit) || up->port.x_char) && (lsr & UART_LSR_THRE)) {
		iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
		iir |= UART_IIR_THRI;
	}
	if (!(iir & UART_IIR_NO_INT))
		serial8250_handle_port(up);
	if (is_real_interrupt(up->port.irq))
		serial_out(up, UART_IER, (int)ier);
	mod_timer(&up->timer, jiffies + (unsigned long)poll_timeout((int)up->port.timeout) + HZ / 5);
}

static unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct serial8250_port *up = up_of(port);
	SpinIrqSaveGuard guard(&up->port.lock);
	unsigned int lsr = serial_in(up, UART_LSR);
	up->lsr_saved_flags |= lsr & LSR_SAVE_FLAGS;
	// TEMT covers the shift register too, so 1 means the last bit has left and not merely that the
	// FIFO is empty.
	return (lsr & UART_LSR_TEMT) ? 1 : 0;
}

static unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	struct serial8250_port *up = up_of(port);
	// Goes through check_modem_status because a plain MSR read would clear the change bits unseen.
	// Asking for the lines can therefore also start or stop output or hang up the terminal.
	unsigned int status = check_modem_status(up);
	unsigned int ret = 0;
	if (status & UART_MSR_DCD)
		ret |= TIOCI_M_CAR;
	if (status & UART_MSR_RI)
		ret |= TIOCI_M_RNG;
	if (status & UART_MSR_DSR)
		ret |= TIOCI_M_DSR;
	if (status & UART_MSR_CTS)
		ret |= TIOCI_M_CTS;
	return ret;
}

static void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct serial8250_port *up = up_of(port);
	unsigned char mcr = 0;
	if (mctrl & TIOCI_M_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCI_M_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCI_M_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCI_M_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCI_M_LOOP)
		mcr |= UART_MCR_LOOP;
	// mcr_mask removes bits from the request, then mcr_force and up->mcr add theirs. Automatic
	// flow control, which set_termios keeps in up->mcr, thus survives each change of the modem
	// lines.
	mcr = (unsigned char)((mcr & up->mcr_mask) | up->mcr_force | up->mcr);
	serial_out(up, UART_MCR, mcr);
}

static void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct serial8250_port *up = up_of(port);
	SpinIrqSaveGuard guard(&up->port.lock);
	// -1 starts a break and any other value ends it. Working on the lcr shadow keeps word length
	// and parity as they are.
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= ~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
}

// Waits for the transmitter with a bound: a UART that never drains must not
// hang the console.
static void wait_for_xmitr(struct serial8250_port *up, int bits)
{
	// At least a microsecond per try, so it gives up after roughly 10 ms.
	unsigned int status, tmout = 10000;
	do {
		status = serial_in(up, UART_LSR);
		up->lsr_saved_flags |= status & LSR_SAVE_FLAGS;
		if (--tmout == 0)
			break;
		udelay(1);
	} while ((status & (unsigned)bits) != (unsigned)bits);
	if (up->port.flags & UPF_CONS_FLOW) {
		tmout = 1000000;
		// Waits up to about a second for CTS. That may happen with interrupts off, hence the call
		// that keeps the NMI watchdog quiet.
		while (--tmout) {
			unsigned int msr = serial_in(up, UART_MSR);
			up->msr_saved_flags |= msr & MSR_SAVE_FLAGS;
			if (msr & UART_MSR_CTS)
				break;
			udelay(1);
			touch_nmi_watchdog();
		}
	}
}

static int serial8250_startup(struct uart_port *port)
{
	struct serial8250_port *up = up_of(port);
	up->capabilities = uart_config[up->port.type].flags;
	up->mcr = 0;
	if (up->port.type == PORT_16C950) {
		up->acr = 0;
		serial_outp(up, UART_LCR, 0xBF);
		serial_outp(up, UART_EFR, UART_EFR_ECB);
		serial_outp(up, UART_IER, 0);
		serial_outp(up, UART_LCR, 0);
		// Resets the chip, which also clears the enhanced-mode bit set above, so the bit is
		// written again.
		serial_icr_write(up, UART_CSR, 0);
		serial_efr_write(up, UART_EFR_ECB);
	}
	enable_rsa(up);
	serial8250_clear_fifos(up);
	(void)serial_inp(up, UART_LSR);
	(void)serial_inp(up, UART_RX);
	(void)serial_inp(up, UART_IIR);
	(void)serial_inp(up, UART_MSR);
	// No working UART shows all LSR bits set, while an empty address does. The check comes before
	// any interrupt or timer is set up.
	if (!(up->port.flags & UPF_BUGGY_UART) && (serial_inp(up, UART_LSR) == 0xff)) {
		printk("ttyS%d: LSR safety check engaged!\n", up->port.line);
		return -ENODEV;
	}
	if (up->port.type == PORT_16850) {
		serial_outp(up, UART_LCR, 0xbf);
		unsigned char fctr = (unsigned char)(serial_inp(up, UART_FCTR) & ~(UART_FCTR_RX | UART_FCTR_TX));
		// A single trigger register serves both directions. FCTR chooses which one the next write
		// to it sets, hence the two rounds.
		serial_outp(up, UART_FCTR, fctr | UART_FCTR_TRGD | UART_FCTR_RX);
		serial_outp(up, UART_TRG, UART_TRG_96);
		serial_outp(up, UART_FCTR, fctr | UART_FCTR_TRGD | UART_FCTR_TX);
		serial_outp(up, UART_TRG, UART_TRG_96);
		serial_outp(up, UART_LCR, 0);
	}
	if (is_real_interrupt(up->port.irq)) {
		// Enables the transmit interrupt twice with the holding register empty. Reading IIR clears
		// the first one, and only the second result is kept: a UART that does not raise it again
		// gets the backup timer.
		unsigned char iir1;
		{
			SpinIrqSaveGuard guard(&up->port.lock);
			wait_for_xmitr(up, UART_LSR_THRE);
			serial_out_sync(up, UART_IER, UART_IER_THRI);
			udelay(1);
			iir1 = (unsigned char)serial_in(up, UART_IIR);
			serial_out(up, UART_IER, 0);
			serial_out_sync(up, UART_IER, UART_IER_THRI);
			udelay(1);
			iir1 = (unsigned char)serial_in(up, UART_IIR);
			serial_out(up, UART_IER, 0);
		}
		if (iir1 & UART_IIR_NO_INT) {
			up->timer.function = serial8250_backup_timeout;
			up->timer.data = (unsigned long)up;
			mod_timer(&up->timer, jiffies + (unsigned long)poll_timeout((int)up->port.timeout) + HZ / 5);
		}
		int retval = serial_link_irq_chain(up);
		if (retval)
			return retval;
	} else {
		// The timer function is still serial8250_timeout here: it is set with the slot, and
		// shutdown puts it back after the backup timer was used.
		up->timer.data = (unsigned long)up;
		mod_timer(&up->timer, jiffies + (unsigned long)poll_timeout((int)up->port.timeout));
	}
	serial_outp(up, UART_LCR, UART_LCR_WLEN8);
	// The transmit test below reads IIR; a handler running on another CPU
	// would read it first and make a sound UART look like one that needs
	// the quirk, so the line stays off while it runs.
	bool line = is_real_interrupt(up->port.irq);
	if (line)
		disable_irq(up->port.irq);
	{
		SpinIrqSaveGuard guard(&up->port.lock);
		if (up->port.flags & UPF_FOURPORT) {
			if (!is_real_interrupt(up->port.irq))
				up->port.mctrl |= TIOCI_M_OUT1;
		} else if (is_real_interrupt(up->port.irq)) {
			// Opens the gate between the UART and its interrupt line on PC boards; shutdown closes
			// it again.
			up->port.mctrl |= TIOCI_M_OUT2;
		}
		serial8250_set_mctrl(&up->port, up->port.mctrl);
		// Does the UART assert its transmit interrupt again when enabled
		// while the transmitter is already empty?
		serial_outp(up, UART_IER, UART_IER_THRI);
		unsigned int lsr = serial_in(up, UART_LSR);
		unsigned int iir = serial_in(up, UART_IIR);
		serial_outp(up, UART_IER, 0);
		// The transmitter is empty and its interrupt enabled, yet IIR reports nothing, so
		// serial8250_start_tx will have to send the first load itself.
		if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
			up->bugs |= UART_BUG_TXEN;
		else
			up->bugs &= ~UART_BUG_TXEN;
	}
	if (line)
		enable_irq(up->port.irq);
	(void)serial_inp(up, UART_LSR);
	(void)serial_inp(up, UART_RX);
	(void)serial_inp(up, UART_IIR);
	(void)serial_inp(up, UART_MSR);
	// Errors and line changes gathered during the tests would otherwise be charged to the first
	// character received.
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;
	// Only receive and line-status interrupts are enabled now; the transmit interrupt waits for
	// serial8250_start_tx.
	up->ier = UART_IER_RLSI | UART_IER_RDI;
	serial_outp(up, UART_IER, up->ier);
	if (up->port.flags & UPF_FOURPORT) {
		unsigned int icp = (up->port.iobase & 0xfe0) | 0x01f;
		outb_p(0x80, (u16)icp);
		(void)inb_p((u16)icp);
	}
	return 0;
}

// Quiets the chip first, then stops the timer, and leaves the interrupt ring last, so that a late
// interrupt still finds a handler.
static void serial8250_shutdown(struct uart_port *port)
{
	struct serial8250_port *up = up_of(port);
	up->ier = 0;
	serial_outp(up, UART_IER, 0);
	{
		SpinIrqSaveGuard guard(&up->port.lock);
		if (up->port.flags & UPF_FOURPORT) {
			inb((u16)((up->port.iobase & 0xfe0) | 0x1f));
			up->port.mctrl |= TIOCI_M_OUT1;
		} else {
			up->port.mctrl &= ~TIOCI_M_OUT2;
		}
		serial8250_set_mctrl(&up->port, up->port.mctrl);
	}
	serial_out(up, UART_LCR, (int)(serial_inp(up, UART_LCR) & ~UART_LCR_SBC));
	serial8250_clear_fifos(up);
	disable_rsa(up);
	(void)serial_in(up, UART_RX);
	// Waits for a timer function that is still running, even one about to set itself up again. It
	// must stay outside port.lock, which those functions take.
	del_timer_sync(&up->timer);
	up->timer.function = serial8250_timeout;
	if (is_real_interrupt(up->port.irq))
		serial_unlink_irq_chain(up);
}

static unsigned int serial8250_get_divisor(struct uart_port *port, unsigned int baud)
{
	// These two rates lie above what a divisor of 1 reaches. With a clock of 1843200 they are
	// 460800 and 230400, against 115200, and the chip gets special values in place of a computed
	// divisor.
	if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == (port->uartclk / 4))
		return 0x8001;
	if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == (port->uartclk / 8))
		return 0x8002;
	return uart_get_divisor(port, baud);
}

static void serial8250_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old)
{
	struct serial8250_port *up = up_of(port);
	unsigned char cval;
	switch (termios->c_cflag & CSIZE) {
	case CS5:
		cval = UART_LCR_WLEN5;
		break;
	case CS6:
		cval = UART_LCR_WLEN6;
		break;
	case CS7:
		cval = UART_LCR_WLEN7;
		break;
	default:
		cval = UART_LCR_WLEN8;
		break;
	}
	if (termios->c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (termios->c_cflag & PARENB)
		cval |= UART_LCR_PARITY;
	if (!(termios->c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (termios->c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;

	unsigned int baud = uart_get_baud_rate(port, termios, old, 0, port->uartclk / 16);
	unsigned int quot = serial8250_get_divisor(port, baud);
	// Avoids the low byte of zero that the marked chips cannot take: 0x100 becomes 0x101, an error
	// of under half a percent.
	if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0)
		quot++;
	unsigned char fcr = 0;
	// At low speed a trigger level above one would delay input: at 1200 baud a byte takes about
	// 8.3 ms, so eight of them take about 67 ms.
	if ((up->capabilities & UART_CAP_FIFO) && up->port.fifosize > 1)
		fcr = baud < 2400 ? (unsigned char)(UART_FCR_ENABLE_FIFO | UART_FCR_TRIGGER_1)
				  : uart_config[up->port.type].fcr;
	if ((up->capabilities & UART_CAP_AFE) && (up->port.fifosize >= 32)) {
		up->mcr &= ~UART_MCR_AFE;
		if (termios->c_cflag & CRTSCTS)
			up->mcr |= UART_MCR_AFE;
	}

	SpinIrqSaveGuard guard(&up->port.lock);
	uart_update_timeout(port, termios->c_cflag, baud);
	up->port.read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		up->port.read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (BRKINT | PARMRK))
		up->port.read_status_mask |= UART_LSR_BI;
	up->port.ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		up->port.ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		up->port.ignore_status_mask |= UART_LSR_BI;
		if (termios->c_iflag & IGNPAR)
			up->port.ignore_status_mask |= UART_LSR_OE;
	}
	// Data-ready is set for each received character, so with reception off receive_chars drops
	// them all through this bit.
	if ((termios->c_cflag & CREAD) == 0)
		up->port.ignore_status_mask |= UART_LSR_DR;

	up->ier &= ~UART_IER_MSI;
	// Modem interrupts are needed when CTS steers the output, when carrier matters because CLOCAL
	// is off, or when carrier is used for time pulses.
	if (!(up->bugs & UART_BUG_NOMSR) &&
	    ((up->port.flags & UPF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)))
		up->ier |= UART_IER_MSI;
	if (up->capabilities & UART_CAP_UUE)
		up->ier |= UART_IER_UUE | UART_IER_RTOIE;
	serial_out(up, UART_IER, up->ier);

	if (up->capabilities & UART_CAP_EFR) {
		unsigned char efr = 0;
		if (termios->c_cflag & CRTSCTS)
			efr |= UART_EFR_CTS;
		serial_outp(up, UART_LCR, 0xBF);
		serial_outp(up, UART_EFR, efr);
	}
	// This bank shows the divisor as well, but leaves alone the EXCR2 setting that detection made;
	// plain DLAB would reset it.
	if (up->capabilities & UART_NATSEMI)
		serial_outp(up, UART_LCR, 0xe0);
	else
		serial_outp(up, UART_LCR, cval | UART_LCR_DLAB);
	serial_dl_write(up, quot);
	// The 16750 takes the 64-byte bit only while DLAB is set, so FCR must be written before LCR
	// goes back. Other types get it afterwards.
	if (up->port.type == PORT_16750)
		serial_outp(up, UART_FCR, fcr);
	serial_outp(up, UART_LCR, cval);
	up->lcr = cval;
	if (up->port.type != PORT_16750) {
		// Trigger bits count only once the FIFO is enabled, so the enable bit goes first on its
		// own.
		if (fcr & UART_FCR_ENABLE_FIFO)
			serial_outp(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_outp(up, UART_FCR, fcr);
	}
	// Repeated so that a changed automatic flow-control bit in up->mcr reaches the chip.
	serial8250_set_mctrl(&up->port, up->port.mctrl);
}

static void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int)
{
	struct serial8250_port *p = up_of(port);
	if (p->capabilities & UART_CAP_SLEEP) {
		// On chips with an enhanced-feature register, the sleep bit in IER can be written only in
		// enhanced mode, which is therefore switched on just around the write.
		if (p->capabilities & UART_CAP_EFR)
			serial_efr_write(p, UART_EFR_ECB);
		serial_outp(p, UART_IER, state != 0 ? UART_IERX_SLEEP : 0);
		if (p->capabilities & UART_CAP_EFR)
			serial_efr_write(p, 0);
	}
}

// With send_xchar null, the serial core leaves the flow-control character in x_char and starts
// transmission, and transmit_chars sends it first.
static const struct uart_port_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.send_xchar = nullptr,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.set_termios = serial8250_set_termios,
	.pm = serial8250_pm,
	.set_wake = nullptr,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
	.ioctl = nullptr,
};

static void serial8250_console_write(struct console *co, const char *s, unsigned int count);
static int serial8250_console_setup(struct console *co, char *options);
static int serial8250_console_early_setup(void);

static struct console serial8250_console = {
	.name = "ttyS",
	.write = serial8250_console_write,
	.read = nullptr,
	.device = uart_console_device,
	.unblank = nullptr,
	.setup = serial8250_console_setup,
	.early_setup = serial8250_console_early_setup,
	.flags = CONSOLE_REPLAY_LOG,
	.index = -1,
	.cflag = 0,
	.data = nullptr, // the driver, set at console start-up
	.next = nullptr,
};

// Lines count up from minor 64, so ttyS3 is 67. state and tty_driver are filled in by
// uart_register_driver.
static struct uart_driver serial8250_reg = {
	.owner = nullptr,
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = 4,
	.minor = 64,
	.nr = UART_NR,
	.cons = &serial8250_console,
	.state = nullptr,
	.tty_driver = nullptr,
};

// ---- Slots ----------------------------------------------------------------------------------

static void serial8250_isa_init_ports(void)
{
	// Console start-up, early_serial_setup and the driver start all call this, and whichever comes
	// first does the work. Later calls must not run it again, or they would overwrite ports set up
	// in between.
	static int first = 1;
	if (!first)
		return;
	first = 0;
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	for (unsigned i = 0; i < nr_uarts; i++) {
		struct serial8250_port *up = &serial8250_ports[i];
		up->port.line = i;
		spin_lock_init(&up->port.lock);
		setup_timer(&up->timer, serial8250_timeout, (unsigned long)up);
		up->mcr_mask = 0xff;
		up->mcr_force = 0;
		up->port.ops = &serial8250_pops;
	}
	for (unsigned i = 0; i < sizeof(old_serial_port) / sizeof(old_serial_port[0]) && i < nr_uarts; i++) {
		struct serial8250_port *up = &serial8250_ports[i];
		up->port.iobase = old_serial_port[i].port;
		// Interrupt 2 links the second interrupt controller to the first, so a device wired to it
		// arrives as 9.
		up->port.irq = old_serial_port[i].irq == 2 ? 9 : old_serial_port[i].irq;
		up->port.uartclk = old_serial_port[i].baud_base * 16;
		up->port.flags = old_serial_port[i].flags;
		if (share_irqs)
			up->port.flags |= UPF_SHARE_IRQ;
		up->port.hub6 = 0;
		up->port.membase = nullptr;
		up->port.iotype = UPIO_PORT;
		up->port.regshift = 0;
	}
}

// Looks for a slot in three rounds: one already describing the same hardware, then one of unknown
// type with no I/O address, then any of unknown type. A legacy slot where nothing was found is
// thus given up only when no blank one is left. Call it with serial_mutex held, as the slot is not
// reserved.
static struct serial8250_port *serial8250_find_match_or_unused(struct uart_port *port)
{
	for (unsigned i = 0; i < nr_uarts; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];
	for (unsigned i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
			return &serial8250_ports[i];
	for (unsigned i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			return &serial8250_ports[i];
	return nullptr;
}

// Returns the line number of the slot used, which is what the unregister, suspend and resume
// functions expect, or a negative error. The fields are copied, so the caller's structure may be
// temporary, as in serial8250_probe.
KAPI int serial8250_register_port(struct uart_port *port)
{
	if (port->uartclk == 0)
		return -EINVAL;
	MutexGuard guard(&serial_mutex);
	struct serial8250_port *uart = serial8250_find_match_or_unused(port);
	if (!uart)
		return -ENOSPC;
	// The slot may already be a line of the driver, perhaps an empty legacy one. It has to leave
	// before its address changes and is then added again.
	uart_remove_one_port(&serial8250_reg, &uart->port);
	uart->port.iobase = port->iobase;
	uart->port.membase = port->membase;
	uart->port.irq = port->irq;
	uart->port.uartclk = port->uartclk;
	uart->port.fifosize = port->fifosize;
	uart->port.regshift = port->regshift;
	uart->port.iotype = port->iotype;
	// UPF_BOOT_AUTOCONF makes the serial core run config_port when the line is added, and that
	// detects the type.
	uart->port.flags = port->flags | UPF_BOOT_AUTOCONF;
	uart->port.mapbase = port->mapbase;
	if (port->dev)
		uart->port.dev = port->dev;
	int ret = uart_add_one_port(&serial8250_reg, &uart->port);
	return ret == 0 ? (int)uart->port.line : ret;
}

KAPI void serial8250_unregister_port(int line)
{
	struct serial8250_port *uart = &serial8250_ports[line];
	MutexGuard guard(&serial_mutex);
	uart_remove_one_port(&serial8250_reg, &uart->port);
	if (serial8250_isa_devs) {
		// A legacy slot stays a line of the driver, empty, below the
		// legacy device.
		uart->port.flags &= ~UPF_BOOT_AUTOCONF;
		uart->port.type = PORT_UNKNOWN;
		uart->port.dev = &serial8250_isa_devs->dev;
		(void)uart_add_one_port(&serial8250_reg, &uart->port);
	} else {
		uart->port.dev = nullptr;
	}
}

KAPI void serial8250_suspend_port(int line) { uart_suspend_port(&serial8250_reg, &serial8250_ports[line].port); }

KAPI void serial8250_resume_port(int line)
{
	struct serial8250_port *up = &serial8250_ports[line];
	if (up->capabilities & UART_NATSEMI) {
		// Sleep loses the high-speed prescaler the detection chose.
		serial_outp(up, UART_LCR, 0xE0);
		unsigned int excr2 = serial_in(up, 0x04); // EXCR2
		serial_outp(up, 0x04, (int)((excr2 & 0x4f) | 0x10));
		serial_outp(up, UART_LCR, 0);
	}
	// Comes last: resuming programs divisors worked out for the high-speed clock, which the code
	// above has just brought back.
	uart_resume_port(&serial8250_reg, &up->port);
}

KAPI int serial8250_find_port(struct uart_port *p)
{
	for (unsigned line = 0; line < nr_uarts; line++)
		if (uart_match_port(p, &serial8250_ports[line].port))
			return (int)line;
	return -ENODEV;
}

KAPI int early_serial_setup(struct uart_port *port)
{
	if (port->line >= UART_NR)
		return -ENODEV;
	// Must come before the copy. Otherwise the first later call would fill the slot from the
	// legacy table and lose what was set here.
	serial8250_isa_init_ports();
	serial8250_ports[port->line].port = *port;
	// The copy has just replaced the operations with the caller's.
	serial8250_ports[port->line].port.ops = &serial8250_pops;
	return 0;
}

// ---- Console -------------------------------------------------------------------------------

static void serial8250_console_putchar(struct uart_port *port, int ch)
{
	struct serial8250_port *up = up_of(port);
	wait_for_xmitr(up, UART_LSR_THRE);
	serial_out(up, UART_TX, ch);
}

// What programs wrote and the transmit interrupt has not sent yet goes out
// before an oops or panic report: the report may stop the processor that
// takes that interrupt (a panic does), and what the last program said
// before the end belongs on the line, ahead of the report.
static void serial8250_drain_for_oops(struct serial8250_port *up) __requires(up->port.lock)
{
	struct uart_info *info = up->port.info;
	if (!info || !info->tty || info->tty->stopped || info->tty->hw_stopped)
		return;
	struct circ_buf *xmit = &info->xmit;
	while (!uart_circ_empty(xmit)) {
		serial8250_console_putchar(&up->port, (unsigned char)xmit->buf[xmit->tail]);
		xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
		up->port.icount.tx++;
	}
}

// While an oops is printed another CPU may hold the port lock for a moment
// in the transmit interrupt; writing past it then splices the panic text into
// the middle of the tty's last line. Wait a little for the lock, but only
// until it once fails to come: a holder that crashed must not slow every
// later line of the report.
static bool oops_lock_given_up;

static __no_lock_analysis int serial8250_oops_trylock(struct serial8250_port *up)
{
	if (spin_trylock(&up->port.lock))
		return 1;
	if (oops_lock_given_up)
		return 0;
	// Waits about 20 ms at most, and only once: after a failure the flag makes later calls return
	// after a single try.
	for (int us = 0; us < 20000; us++) {
		udelay(1);
		if (spin_trylock(&up->port.lock))
			return 1;
	}
	oops_lock_given_up = true;
	return 0;
}

// The port lock is taken only when this path does not already hold it (a
// break-then-key sequence calls the console from the receive path) and is
// only tried while an oops is printed: conditional by design.
// The pending output is drained only under the lock.
static __no_lock_analysis void serial8250_console_write(struct console *co, const char *s, unsigned int count)
{
	struct serial8250_port *up = &serial8250_ports[co->index];
	touch_nmi_watchdog();
	unsigned long flags;
	local_irq_save(flags);
	int locked = 1;
	if (up->port.sysrq)
		locked = 0; // the receive path holds the lock and is calling us
	else if (oops_in_progress)
		locked = serial8250_oops_trylock(up);
	else
		spin_lock(&up->port.lock);
	// With its interrupts masked the port cannot mix tty output from the handler into the message.
	// The old IER value comes back only after the last byte has left.
	unsigned int ier = serial_in(up, UART_IER);
	serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
	if (oops_in_progress && locked)
		serial8250_drain_for_oops(up);
	uart_console_write(&up->port, s, count, serial8250_console_putchar);
	wait_for_xmitr(up, BOTH_EMPTY);
	serial_out(up, UART_IER, (int)ier);
	// Waiting for CTS may have read away modem changes; they are handled now, not at some later
	// interrupt.
	if (up->msr_saved_flags)
		check_modem_status(up);
	if (locked)
		spin_unlock(&up->port.lock);
	local_irq_restore(flags);
}

static int serial8250_console_setup(struct console *co, char *options)
{
	if (co->index < 0 || (unsigned)co->index >= nr_uarts)
		co->index = 0;
	struct uart_port *port = &serial8250_ports[co->index].port;
	// A slot without an address cannot serve as a console yet, so set-up fails.
	if (!port->iobase && !port->membase)
		return -ENODEV;
	// Used when the command line gives no options; a string such as 115200n8 replaces them.
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';
	if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	return uart_set_options(port, co, baud, parity, bits, flow);
}

static int serial8250_console_early_setup(void) { return serial8250_find_port_for_earlycon(); }


static int __init serial8250_console_init(void)
{
	// Must be set before registration, because uart_console_device finds the driver through it.
	serial8250_console.data = &serial8250_reg;
	serial8250_isa_init_ports();
	register_console(&serial8250_console);
	return 0;
}
console_initcall(serial8250_console_init);


// ---- The legacy platform device and driver --------------------------------------------------

static int serial8250_probe(struct platform_device *dev)
{
	auto *p = (struct serial8250_platform_port *)dev->dev.platform_data;
	// The legacy device carries no table: its slots are registered at start.
	for (int i = 0; p && p->flags != 0; p++, i++) {
		struct uart_port port = {};
		port.iobase = (unsigned int)p->iobase;
		port.membase = (unsigned char *)p->membase;
		port.mapbase = p->mapbase;
		port.irq = p->irq;
		port.uartclk = p->uartclk;
		port.regshift = p->regshift;
		port.iotype = p->iotype;
		port.hub6 = p->hub6;
		port.flags = p->flags;
		port.dev = &dev->dev;
		if (share_irqs)
			port.flags |= UPF_SHARE_IRQ;
		// A failed entry is only logged and the next one is tried. The table ends at the first
		// entry whose flags are 0.
		int ret = serial8250_register_port(&port);
		if (ret < 0)
			printk(KERN_ERR "%s %s: unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n",
			       dev_driver_string(&dev->dev), dev->dev.bus_id, i, p->iobase,
			       (unsigned long long)p->mapbase, p->irq, ret);
	}
	return 0;
}

static int serial8250_remove(struct platform_device *dev)
{
	// The device pointer stored at registration tells which slots belong to this device.
	// serial8250_unregister_port takes serial_mutex itself, so it must not be held here.
	for (unsigned i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.dev == &dev->dev)
			serial8250_unregister_port((int)i);
	return 0;
}

static int serial8250_suspend(struct platform_device *dev, pm_message_t)
{
	for (unsigned i = 0; i < UART_NR; i++) {
		struct serial8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			uart_suspend_port(&serial8250_reg, &up->port);
	}
	return 0;
}

static int serial8250_resume(struct platform_device *dev)
{
	for (unsigned i = 0; i < UART_NR; i++) {
		struct serial8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			serial8250_resume_port((int)i);
	}
	return 0;
}

static struct platform_driver serial8250_isa_driver = {
	.probe = serial8250_probe,
	.remove = serial8250_remove,
	.shutdown = nullptr,
	.suspend = serial8250_suspend,
	.suspend_late = nullptr,
	.resume_early = nullptr,
	.resume = serial8250_resume,
	.driver = {},
};

// Adds a line for each slot, including those with no UART behind them, so that they can still be
// configured later. A slot that fails is logged and does not stop the others.
static void serial8250_register_ports(struct device *dev)
{
	MutexGuard guard(&serial_mutex);
	for (unsigned i = 0; i < nr_uarts; i++) {
		struct serial8250_port *up = &serial8250_ports[i];
		up->port.dev = dev;
		if (uart_add_one_port(&serial8250_reg, &up->port))
			printk(KERN_ERR "serial8250: unable to register port %u\n", i);
	}
}

static int __init serial8250_init(void)
{
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	printk(KERN_INFO "Serial: 8250/16550 driver $Revision: 1.90 $ %d ports, IRQ sharing %sabled\n", nr_uarts,
	       share_irqs ? "en" : "dis");
	// The handler and the ring functions take these locks, so they are set up before any line can
	// be opened.
	for (int i = 0; i < NR_IRQS_8250; i++)
		spin_lock_init(&irq_lists[i].lock);
	int ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;
	serial8250_isa_init_ports();

	serial8250_isa_devs = platform_device_alloc("serial8250", -1);
	if (!serial8250_isa_devs) {
		ret = -ENOMEM;
		goto unreg_uart_drv;
	}
	ret = platform_device_add(serial8250_isa_devs);
	if (ret)
		goto put_dev;
	// The device must already be there, as it becomes the parent of the lines. Registering the
	// platform driver comes last, since that may call serial8250_probe for further devices at
	// once.
	serial8250_register_ports(&serial8250_isa_devs->dev);
	serial8250_isa_driver.driver.name = "serial8250";
	ret = platform_driver_register(&serial8250_isa_driver);
	if (ret == 0)
		return 0;
	{
		// The lines go first: each holds a reference on its parent.
		MutexGuard guard(&serial_mutex);
		for (unsigned i = 0; i < nr_uarts; i++) {
			uart_remove_one_port(&serial8250_reg, &serial8250_ports[i].port);
			serial8250_ports[i].port.dev = nullptr;
		}
	}
	// Undoes platform_device_add only. Dropping the reference below undoes the allocation, and
	// that is all a failed add needs.
	platform_device_del(serial8250_isa_devs);
put_dev:
	platform_device_put(serial8250_isa_devs);
	// Unregistering a port tests this pointer to decide whether a slot returns to the legacy
	// device, so it must not keep pointing at a freed one.
	serial8250_isa_devs = nullptr;
unreg_uart_drv:
	uart_unregister_driver(&serial8250_reg);
	return ret;
}
device_initcall(serial8250_init);

// Null until uart_register_driver has run in serial8250_init.
KAPI struct tty_driver *serial8250_tty_driver(void) { return serial8250_reg.tty_driver; }
