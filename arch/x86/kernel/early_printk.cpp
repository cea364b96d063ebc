// The early console: kernel messages before any real console driver exists,
// on the VGA text screen, a polled 16550 serial port or a machine simulator's
// file. "earlyprintk=" picks one and registers it as a boot console.
#include <kavix/init.h>
#include <kavix/console.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/setup.h>

// ---- VGA text screen ----

static int max_ypos = 25, max_xpos = 80;
// Starting at max_ypos makes the first character scroll the screen and land on the bottom row,
// unless setup_early_printk first moves the row to the boot loader's cursor.
static int current_ypos = 25, current_xpos = 0;

#define VGA_BASE ((volatile u16 *)0xC00B8000)
#define VGA_BLANK 0x0720

// Scrolling is lazy: a newline or a full row may leave current_ypos equal to max_ypos, and the
// screen moves only when another character arrives. Output stops at n characters or at a NUL,
// whichever comes first.
static void early_vga_write(struct console *con, const char *str, unsigned n)
{
	char c;
	while ((c = *str++) != '\0' && n-- > 0) {
		if (current_ypos >= max_ypos) {
			// Scroll up one line, then blank the last one.
			for (int k = 1, j = 0; k < max_ypos; k++, j++)
				for (int i = 0; i < max_xpos; i++)
					VGA_BASE[(max_xpos * j) + i] = VGA_BASE[(max_xpos * k) + i];
			for (int i = 0; i < max_xpos; i++)
				VGA_BASE[(max_xpos * (max_ypos - 1)) + i] = VGA_BLANK;
			current_ypos = max_ypos - 1;
		}
		if (c == '\n') {
			current_xpos = 0;
			current_ypos++;
		} else if (c != '\r') {
			// The high byte is the attribute, so 'A' is stored as 0x0741. The u8 cast keeps a
			// character of 0x80 or above from sign-extending over that attribute.
			VGA_BASE[(max_xpos * current_ypos) + current_xpos++] = (u16)(0x0700 | (u8)c);
			if (current_xpos >= max_xpos) {
				current_xpos = 0;
				current_ypos++;
			}
		}
	}
}

static struct console early_vga_console = {
	"earlyvga", early_vga_write, nullptr, nullptr, nullptr, nullptr, nullptr,
	CONSOLE_REPLAY_LOG, -1, 0, nullptr, nullptr,
};

// ---- Polled 16550 serial port ----

#define XMTRDY 0x20
#define DLAB 0x80
#define TXR 0 // transmit register
#define RXR 0 // receive register
#define IER 1 // interrupt enable
#define IIR 2 // interrupt id
#define FCR 2 // FIFO control
#define LCR 3 // line control
#define MCR 4 // modem control
#define LSR 5 // line status
#define MSR 6 // modem status
#define DLL 0 // divisor latch low
#define DLH 1 // divisor latch high

static int early_serial_base = 0x3f8;

// The wait is bounded at 65535 polls so that an absent or stuck port cannot hang the boot. After a
// timeout the character is still sent and -1 is returned.
static int early_serial_putc(unsigned char ch)
{
	unsigned timeout = 0xffff;
	while ((inb(early_serial_base + LSR) & XMTRDY) == 0 && --timeout)
		cpu_relax();
	outb(ch, early_serial_base + TXR);
	return timeout ? 0 : -1;
}

// Each newline goes out as CR LF; the added CR does not count against n.
static void early_serial_write(struct console *con, const char *s, unsigned n)
{
	while (*s && n-- > 0) {
		if (*s == '\n')
			early_serial_putc('\r');
		early_serial_putc(*s);
		s++;
	}
}

#define DEFAULT_BAUD 9600

// Accepts an optional port, then an optional baud rate, each ended by a comma. "ttyS1,115200"
// selects base 0x2f8 and divisor 1; a bare number works like ttyS, and a "0x" prefix gives the I/O
// base itself.
static __init void early_serial_init(char *s)
{
	static const int bases[] = {0x3f8, 0x2f8};
	char *e;
	unsigned long baud = DEFAULT_BAUD;

	if (*s == ',')
		++s;

	if (*s) {
		unsigned port;
		if (!strncmp(s, "0x", 2)) {
			early_serial_base = simple_strtoul(s, &e, 16);
		} else {
			if (!strncmp(s, "ttyS", 4))
				s += 4;
			port = simple_strtoul(s, &e, 10);
			// No digits, or a port beyond the table, falls back to the first port.
			if (port > 1 || s == e)
				port = 0;
			early_serial_base = bases[port];
		}
		s += strcspn(s, ",");
		if (*s == ',')
			s++;
	}

	// This write also clears DLAB, so the next one reaches IER and not the divisor's high byte.
	outb(0x3, early_serial_base + LCR); // 8n1
	outb(0, early_serial_base + IER);   // no interrupts
	outb(0, early_serial_base + FCR);   // no FIFO
	outb(0x3, early_serial_base + MCR); // DTR + RTS

	if (*s) {
		baud = simple_strtoul(s, &e, 0);
		if (baud == 0 || s == e)
			baud = DEFAULT_BAUD;
	}

	// 9600 baud gives 115200 / 9600 = 12, written as low byte 12 and high byte 0.
	unsigned divisor = 115200 / baud;
	unsigned char c = inb(early_serial_base + LCR);
	outb(c | DLAB, early_serial_base + LCR);
	outb(divisor & 0xff, early_serial_base + DLL);
	outb((divisor >> 8) & 0xff, early_serial_base + DLH);
	// With DLAB still set, offset 0 would be the divisor latch and early_serial_putc could not
	// transmit.
	outb(c & ~DLAB, early_serial_base + LCR);
}

static struct console early_serial_console = {
	"earlyser", early_serial_write, nullptr, nullptr, nullptr, nullptr, nullptr,
	CONSOLE_REPLAY_LOG, -1, 0, nullptr, nullptr,
};

// ---- Machine simulator back door ----

static int simnow_fd;

enum {
	MAGIC1 = (int)0xBACCD00A,
	MAGIC2 = (int)0xCA110000,
	XOPEN = 5,
	XWRITE = 4,
};

// The request travels in the registers of a cpuid instruction: cmd in ESI, a, b and c in EBX, ECX
// and EDX, the result in EAX. The memory clobber makes the compiler store pending data, such as
// the text to write, beforehand.
static noinline long simnow(long cmd, long a, long b, long c)
{
	long ret;
	__asm__ __volatile__("cpuid"
			     : "=a"(ret), "+b"(a), "+c"(b), "+d"(c)
			     : "0"(MAGIC1), "S"(cmd), "D"(MAGIC2 + cmd)
			     : "memory");
	return ret;
}

static void __init simnow_init(char *str)
{
	const char *fn = "klog";
	// Everything after '=' becomes the file name, including any later commas or words.
	if (*str == '=')
		fn = ++str;
	simnow_fd = simnow(XOPEN, (long)fn, 0x441, 0644);
}

static void simnow_write(struct console *con, const char *s, unsigned n)
{
	simnow(XWRITE, simnow_fd, (long)s, n);
}

static struct console simnow_console = {
	"simnow", simnow_write, nullptr, nullptr, nullptr, nullptr, nullptr,
	CONSOLE_REPLAY_LOG, -1, 0, nullptr, nullptr,
};

// ---- Choosing and using the early console ----

struct console *early_console = &early_vga_console;
static int early_console_initialized;
static int keep_early;

// Usable before the option is parsed, since early_console starts out as the VGA console. Longer
// messages are cut to 511 characters, and n is the length actually stored.
KAPI int early_printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;

	va_start(ap, fmt);
	int n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	early_console->write(early_console, buf, n);
	return n;
}

static int __init setup_early_printk(char *buf)
{
	// Only the first option takes effect, so no second console is registered.
	if (!buf || early_console_initialized)
		return 0;
	early_console_initialized = 1;

	if (strstr(buf, "keep"))
		keep_early = 1;

	if (!strncmp(buf, "serial", 6)) {
		early_serial_init(buf + 6);
		early_console = &early_serial_console;
	} else if (!strncmp(buf, "ttyS", 4)) {
		early_serial_init(buf);
		early_console = &early_serial_console;
	} else if (!strncmp(buf, "vga", 3) && boot_params.screen_info.orig_video_isVGA == 1) {
		max_xpos = boot_params.screen_info.orig_video_cols;
		max_ypos = boot_params.screen_info.orig_video_lines;
		current_ypos = boot_params.screen_info.orig_y;
		early_console = &early_vga_console;
	} else if (!strncmp(buf, "simnow", 6)) {
		simnow_init(buf + 6);
		early_console = &simnow_console;
		keep_early = 1;
	}

	// An unrecognised option still gets here, with the default VGA console. The flag must be
	// settled before register_console sees it.
	if (keep_early)
		early_console->flags &= ~CONSOLE_BOOT;
	else
		early_console->flags |= CONSOLE_BOOT;
	register_console(early_console);
	return 0;
}
early_param("earlyprintk", setup_early_printk);
