// Terminals from the init thread: the default line discipline's canonical
// editing and echo against a fake driver (tables of input, what read returns
// and what was echoed), non-canonical reads, the flip buffers, termios speed
// encoding and the locked mask, the hung-up file operations, the serial core
// (transmit ring, start-up errors, a port removed under a sleeping open,
// modem-status wait or close), pseudo-terminal pairs through /dev/ptmx
// and devpts, each environment's own ptys and devpts instance, and the
// SysRq key table.
#include <kavix/selftest.h>
#include <kavix/delay.h>
#include <kavix/tty.h>
#include <kavix/pty.h>
#include <kavix/serial_core.h>
#include <kavix/serial_8250.h>
#include <kavix/serial_reg.h>
#include <kavix/sysrq.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/dcache.h>
#include <kavix/jiffies.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/poll.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/devpts.h>
#include <kavix/kbd_kern.h>
#include <kavix/ve.h>
#include <kavix/rcupdate.h>
#include "kfile.h"
#include "ktask.h"
#include <asm/uaccess.h>

#define T __kt

namespace {

// ---- A fake terminal driver that records what it is asked to send ----------------------

char echoed[8192];
int echoed_len;
int fake_room = 4096;

int fake_write(struct tty_struct *, const unsigned char *buf, int count)
{
	int n = count < fake_room ? count : fake_room;
	if (echoed_len + n > (int)sizeof(echoed))
		n = (int)sizeof(echoed) - echoed_len;
	memcpy(echoed + echoed_len, buf, (size_t)n);
	echoed_len += n;
	return n;
}
int fake_write_room(struct tty_struct *) { return fake_room; }
int fake_chars_in_buffer(struct tty_struct *) { return 0; }
int fake_open(struct tty_struct *, struct file *) { return 0; }
// The fake hardware takes any setting.
void fake_set_termios(struct tty_struct *, struct ktermios *) {}

const struct tty_operations fake_ops = {
	.open = fake_open,
	.write = fake_write,
	.write_room = fake_write_room,
	.chars_in_buffer = fake_chars_in_buffer,
	.set_termios = fake_set_termios,
};

struct tty_driver *fake_driver;

struct file *open_node(const char *path, int flags) { return filp_open(path, flags, 0); }

void close_file(struct file *f) { filp_close(f, current->files); }

ssize_t rd(struct file *f, char *buf, size_t n)
{
	loff_t pos = 0;
	return f->f_op->read(f, buf, n, &pos);
}

ssize_t wr(struct file *f, const char *buf, size_t n)
{
	loff_t pos = 0;
	return f->f_op->write(f, buf, n, &pos);
}

long ioc(struct file *f, unsigned cmd, unsigned long arg)
{
	return f->f_op->ioctl(f->f_path.dentry->d_inode, f, cmd, arg);
}

void feed(struct tty_struct *tty, const char *s, int n)
{
	tty->ldisc.receive_buf(tty, (const unsigned char *)s, nullptr, n);
}

// ---- Canonical editing ------------------------------------------------------------------

struct edit_case {
	const char *name;
	const char *input;
	int input_len;
	const char *read; // what one read returns
	int read_len;
	const char *echo; // what the driver was asked to print
	tcflag_t lflag_set, lflag_clear, iflag_set;
};

#define S(x) x, (int)(sizeof(x) - 1)

const edit_case edit_cases[] = {
	{"plain line", S("abc\n"), S("abc\n"), "abc\r\n", 0, 0, 0},
	{"erase", S("ab\x7f" "c\n"), S("ac\n"), "ab\b \bc\r\n", 0, 0, 0},
	{"erase at line start", S("\x7f" "a\n"), S("a\n"), "a\r\n", 0, 0, 0},
	{"kill", S("abc\x15xy\n"), S("xy\n"), "abc\b \b\b \b\b \bxy\r\n", 0, 0, 0},
	{"kill without echoke", S("abc\x15xy\n"), S("xy\n"), "abc^U\r\nxy\r\n", 0, ECHOKE, 0},
	{"werase", S("foo bar  \x17\n"), S("foo \n"), "foo bar  \b \b\b \b\b \b\b \b\b \b\r\n", 0, 0, 0},
	{"eof after text", S("ab\x04"), S("ab"), "ab", 0, 0, 0},
	{"literal next", S("a\x16\x7f\n"), S("a\x7f\n"), "a^\b^?\r\n", 0, 0, 0},
	{"control echo", S("\x01\n"), S("\x01\n"), "^A\r\n", 0, 0, 0},
	{"control erase", S("\x01\x7f\n"), S("\n"), "^A\b \b\b \b\r\n", 0, 0, 0},
	{"no echo", S("secret\n"), S("secret\n"), "", 0, ECHO, 0},
	{"echonl only", S("hid\n"), S("hid\n"), "\r\n", ECHONL, ECHO, 0},
	{"cr to nl", S("x\r"), S("x\n"), "x\r\n", 0, 0, 0},
	{"utf8 erase", S("a\xc3\xa9\x7f\n"), S("a\n"), "a\xc3\xa9\b \b\r\n", 0, 0, IUTF8},
	{"echoprt", S("ab\x7f\x7f" "c\n"), S("c\n"), "ab\\ba/c\r\n", ECHOPRT, ECHOE, 0},
	{"intr flushes and is not echoed", S("junk\x03ok\n"), S("ok\n"), "junkok\r\n", 0, 0, 0},
};

void set_flags(struct tty_struct *tty, tcflag_t lset, tcflag_t lclear, tcflag_t iset)
{
	struct ktermios t = tty_std_termios;
	t.c_lflag = (t.c_lflag | lset) & ~lclear;
	t.c_iflag |= iset;
	change_termios(tty, &t);
}

void test_canonical_editing(struct selftest_ctx *__kt, struct file *f, struct tty_struct *tty)
{
	for (const edit_case &c : edit_cases) {
		set_flags(tty, c.lflag_set, c.lflag_clear, c.iflag_set);
		tty_ldisc_flush(tty);
		echoed_len = 0;
		tty->column = 0;
		feed(tty, c.input, c.input_len);
		char buf[64];
		ssize_t n = rd(f, buf, sizeof(buf));
		bool ok = n == c.read_len && !memcmp(buf, c.read, (size_t)c.read_len);
		bool echo_ok = echoed_len == (int)strlen(c.echo) && !memcmp(echoed, c.echo, (size_t)echoed_len);
		if (!ok || !echo_ok)
			printk("tty: case '%s': read %d, echo %d bytes\n", c.name, (int)n, echoed_len);
		KT_EXPECT(ok);
		KT_EXPECT(echo_ok);
	}
	set_flags(tty, 0, 0, 0);

	// EOF on an empty line reads as end of file, and the next line follows.
	tty_ldisc_flush(tty);
	feed(tty, "\x04" "z\n", 3);
	char buf[16];
	KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), 2);
	// No complete line: a non-blocking reader is told to come back.
	feed(tty, "part", 4);
	KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), -EAGAIN);
	int inq = -1;
	KT_EXPECT_EQ(ioc(f, TIOCI_INQ, (unsigned long)&inq), 0);
	KT_EXPECT_EQ(inq, 0);
	feed(tty, "\n", 1);
	KT_EXPECT_EQ(ioc(f, TIOCI_INQ, (unsigned long)&inq), 0);
	KT_EXPECT_EQ(inq, 5);
	// A short read takes part of the line; the rest follows.
	KT_EXPECT_EQ(rd(f, buf, 2), 2);
	KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), 3);

	// A full line still takes erase and kill: ordinary characters stop one
	// short of the ring's end, echo or not, so the line never wraps onto
	// itself and the delimiter always fits.
	tty_ldisc_flush(tty);
	set_flags(tty, 0, ECHO, 0);
	char big[512];
	memset(big, 'q', sizeof(big));
	for (int i = 0; i < 9; i++)
		feed(tty, big, sizeof(big));
	KT_EXPECT_EQ(tty->read_cnt, N_TTY_BUF_SIZE - 1);
	KT_EXPECT_EQ(tty->receive_room, 1u);
	feed(tty, "\x7f", 1);
	KT_EXPECT_EQ(tty->read_cnt, N_TTY_BUF_SIZE - 2);
	feed(tty, "\x15", 1);
	KT_EXPECT_EQ(tty->read_cnt, 0);
	// With echo the bell rings for characters beyond the line's room.
	set_flags(tty, 0, 0, 0);
	for (int i = 0; i < 8; i++)
		feed(tty, big, sizeof(big));
	echoed_len = 0;
	feed(tty, "q", 1);
	KT_EXPECT(echoed_len == 1 && echoed[0] == '\a');
	feed(tty, "\n", 1);
	static char line[N_TTY_BUF_SIZE];
	KT_EXPECT_EQ(rd(f, line, sizeof(line)), N_TTY_BUF_SIZE);
	KT_EXPECT_EQ(line[N_TTY_BUF_SIZE - 1], '\n');
}

void test_raw_reads(struct selftest_ctx *__kt, struct file *f, struct tty_struct *tty)
{
	struct ktermios t = tty_std_termios;
	t.c_lflag &= ~(ICANON | ECHO);
	t.c_cc[VMIN] = 0;
	t.c_cc[VTIME] = 0;
	change_termios(tty, &t);
	tty_ldisc_flush(tty);
	char buf[16];
	// MIN 0, TIME 0: returns at once with whatever is there.
	f->f_flags &= ~O_NONBLOCK;
	KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), 0);
	feed(tty, "xyz", 3);
	KT_EXPECT_EQ(rd(f, buf, 2), 2);
	KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), 1);
	KT_EXPECT_EQ(buf[0], 'z');
	// MIN 0, TIME 1: waits at most a tenth of a second.
	t.c_cc[VTIME] = 1;
	change_termios(tty, &t);
	unsigned long start = jiffies;
	KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), 0);
	KT_EXPECT(time_after_eq(jiffies, start + HZ / 10 - 1));
	f->f_flags |= O_NONBLOCK;

	// Real raw with the driver's flag: bytes pass untouched, flags ignored.
	t.c_iflag = 0;
	t.c_lflag = 0;
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	change_termios(tty, &t);
	KT_EXPECT(tty->real_raw);
	feed(tty, "\x03\r\x7f", 3);
	KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), 3);
	KT_EXPECT(!memcmp(buf, "\x03\r\x7f", 3));

	// Received through the flip buffers and the flush work.
	KT_EXPECT_EQ(tty_insert_flip_string(tty, (const unsigned char *)"flip", 4), 4);
	tty_flip_buffer_push(tty);
	ssize_t n = -EAGAIN;
	for (int i = 0; i < 100 && n == -EAGAIN; i++) {
		schedule_timeout_uninterruptible(1);
		n = rd(f, buf, sizeof(buf));
	}
	KT_EXPECT_EQ(n, 4);
	KT_EXPECT(!memcmp(buf, "flip", 4));
	// Break and parity marks with PARMRK.
	t.c_iflag = PARMRK | INPCK;
	change_termios(tty, &t);
	const char flags[2] = {TTY_BREAK, TTY_PARITY};
	tty->ldisc.receive_buf(tty, (const unsigned char *)"\x00" "e", flags, 2);
	KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), 6);
	KT_EXPECT(!memcmp(buf, "\xff\x00\x00\xff\x00" "e", 6));
	change_termios(tty, &tty_std_termios);
}

void test_output_processing(struct selftest_ctx *__kt, struct file *f, struct tty_struct *tty)
{
	echoed_len = 0;
	tty->column = 0;
	KT_EXPECT_EQ(wr(f, "a\tb\n", 4), 4);
	KT_EXPECT(echoed_len == 5 && !memcmp(echoed, "a\tb\r\n", 5));
	struct ktermios t = tty_std_termios;
	t.c_oflag |= XTABS | OLCUC;
	change_termios(tty, &t);
	echoed_len = 0;
	tty->column = 0;
	KT_EXPECT_EQ(wr(f, "ab\tc", 4), 4);
	KT_EXPECT(echoed_len == 9 && !memcmp(echoed, "AB      C", 9));
	change_termios(tty, &tty_std_termios);
	// A driver without room: a non-blocking write takes nothing.
	fake_room = 0;
	KT_EXPECT_EQ(wr(f, "x", 1), -EAGAIN);
	fake_room = 4096;
}

// ---- Termios ------------------------------------------------------------------------------

struct encode_case {
	speed_t ibaud, obaud;
	tcflag_t cflag_in, cflag_out;
};

const encode_case encode_cases[] = {
	{0, 115200, 0, B115200},
	{9600, 115200, 0, B115200 | (B9600 << IBSHIFT)},
	{0, 100000, 0, BOTHER},
	{9700, 9700, 0, B9600},
	{9700, 9700, BOTHER, BOTHER | (B9600 << IBSHIFT)},
	{38400, 38400, CS8, CS8 | B38400},
	{0, 0, CS7, CS7 | B0},
};

void test_termios(struct selftest_ctx *__kt, struct file *f, struct tty_struct *tty)
{
	for (const encode_case &c : encode_cases) {
		struct ktermios t = {};
		t.c_cflag = c.cflag_in;
		tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
		if (t.c_cflag != c.cflag_out)
			printk("tty: encode %u/%u gave %x\n", c.ibaud, c.obaud, t.c_cflag);
		KT_EXPECT_EQ(t.c_cflag, c.cflag_out);
	}
	struct ktermios t = {};
	t.c_cflag = B115200;
	KT_EXPECT_EQ(tty_termios_baud_rate(&t), 115200u);
	KT_EXPECT_EQ(tty_termios_input_baud_rate(&t), 115200u);
	t.c_cflag = BOTHER;
	t.c_ospeed = 12345;
	KT_EXPECT_EQ(tty_termios_baud_rate(&t), 12345u);

	// TCSETS with B0 and a stray speed: speeds follow the codes.
	struct ktermios k = *tty->termios;
	k.c_cflag = (k.c_cflag & ~CBAUD) | B0;
	k.c_ospeed = 4711;
	KT_EXPECT_EQ(ioc(f, TCI_SETS2, (unsigned long)&k), 0);
	KT_EXPECT_EQ(tty->termios->c_ospeed, 0u);
	// termio leaves c_line and the high halves alone.
	struct termio tio;
	KT_EXPECT_EQ(ioc(f, TCI_GETA, (unsigned long)&tio), 0);
	tty->termios->c_iflag |= 0x10000;
	tio.c_iflag = ICRNL;
	KT_EXPECT_EQ(ioc(f, TCI_SETA, (unsigned long)&tio), 0);
	KT_EXPECT_EQ(tty->termios->c_iflag, 0x10000u | ICRNL);
	// A locked ICANON stays set.
	tty->termios_locked->c_lflag = ICANON;
	struct termios old;
	KT_EXPECT_EQ(ioc(f, TCI_GETS, (unsigned long)&old), 0);
	old.c_lflag &= ~ICANON;
	KT_EXPECT_EQ(ioc(f, TCI_SETS, (unsigned long)&old), 0);
	KT_EXPECT(tty->termios->c_lflag & ICANON);
	tty->termios_locked->c_lflag = 0;
	change_termios(tty, &tty_std_termios);

	KT_EXPECT_EQ(ioc(f, TCI_FLSH, 3), -EINVAL);
	KT_EXPECT_EQ(ioc(f, 0x54ff, 0), -EINVAL);
	KT_EXPECT_EQ(ioc(f, TIOCI_PKT, 0), -ENOTTY);
	// Under the user address limit, unmapped and kernel addresses are faults.
	set_fs(USER_DS);
	KT_EXPECT_EQ(ioc(f, TCI_GETS, 0xbfff0000UL), -EFAULT);
	KT_EXPECT_EQ(ioc(f, TCI_SETS, 0xc0001000UL), -EFAULT);
	KT_EXPECT_EQ(ioc(f, TIOCI_GWINSZ, 0xbfff0000UL), -EFAULT);
	set_fs(KERNEL_DS);
	struct winsize ws = {24, 80, 0, 0}, back = {};
	KT_EXPECT_EQ(ioc(f, TIOCI_SWINSZ, (unsigned long)&ws), 0);
	KT_EXPECT_EQ(ioc(f, TIOCI_GWINSZ, (unsigned long)&back), 0);
	KT_EXPECT(back.ws_row == 24 && back.ws_col == 80);
	// No controlling terminal: the session requests are refused.
	pid_t pg;
	KT_EXPECT_EQ(ioc(f, TIOCI_GPGRP, (unsigned long)&pg), -ENOTTY);
	KT_EXPECT_EQ(ioc(f, TIOCI_NOTTY, 0), -ENOTTY);
	int d = -1;
	KT_EXPECT_EQ(ioc(f, TIOCI_GETD, (unsigned long)&d), 0);
	KT_EXPECT_EQ(d, N_TTY);
	d = 17;
	KT_EXPECT_EQ(ioc(f, TIOCI_SETD, (unsigned long)&d), -EINVAL);
	d = 5; // not registered
	KT_EXPECT_EQ(ioc(f, TIOCI_SETD, (unsigned long)&d), -EINVAL);
	KT_EXPECT_EQ(tty_register_ldisc(17, &tty_ldisc_N_TTY), -EINVAL);
	KT_EXPECT_EQ(tty_unregister_ldisc(N_TTY), -EBUSY);
}

void test_hangup(struct selftest_ctx *__kt, struct file *f, struct tty_struct *tty)
{
	tty_vhangup(tty);
	KT_EXPECT(tty_hung_up_p(f));
	char buf[4];
	KT_EXPECT_EQ(rd(f, buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(wr(f, "x", 1), -EIO);
	KT_EXPECT_EQ(f->f_op->poll(f, nullptr), (unsigned)(POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM));
	KT_EXPECT_EQ(ioc(f, TIOCI_SPGRP, 0), -ENOTTY);
	KT_EXPECT_EQ(ioc(f, TCI_GETS, 0), -EIO);
}

void test_fake_terminal(struct selftest_ctx *__kt)
{
	fake_driver = alloc_tty_driver(2);
	KT_EXPECT(fake_driver != nullptr);
	if (!fake_driver)
		return;
	fake_driver->driver_name = "fake";
	fake_driver->name = "ttyX";
	fake_driver->major = 0;
	fake_driver->type = TTY_DRIVER_TYPE_SYSTEM;
	fake_driver->init_termios = tty_std_termios;
	fake_driver->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
	tty_set_operations(fake_driver, &fake_ops);
	KT_EXPECT_EQ(tty_register_driver(fake_driver), 0);
	KT_EXPECT(IS_ERR(tty_register_device(fake_driver, 2, nullptr)));
	KT_EXPECT_EQ(sys_mknod("/ttyX0", S_IFCHR | 0600, new_encode_dev(MKDEV(fake_driver->major, 0))), 0);
	struct file *f = open_node("/ttyX0", O_RDWR | O_NOCTTY | O_NONBLOCK);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		struct tty_struct *tty = (struct tty_struct *)f->private_data;
		KT_EXPECT(tty && tty->magic == TTY_MAGIC && !strcmp(tty->name, "ttyX0"));
		KT_EXPECT_EQ(fake_driver->refcount, 1);
		KT_EXPECT_EQ(tty_unregister_driver(fake_driver), -EBUSY);
		test_canonical_editing(__kt, f, tty);
		test_raw_reads(__kt, f, tty);
		test_output_processing(__kt, f, tty);
		test_termios(__kt, f, tty);
		test_hangup(__kt, f, tty);
		close_file(f);
	}
	KT_EXPECT_EQ(fake_driver->refcount, 0);
	// The line is reusable after the last close, with fresh termios.
	f = open_node("/ttyX0", O_RDWR | O_NOCTTY | O_NONBLOCK);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		struct tty_struct *tty = (struct tty_struct *)f->private_data;
		KT_EXPECT_EQ(tty->termios->c_lflag, tty_std_termios.c_lflag);
		KT_EXPECT(!tty_hung_up_p(f));
		close_file(f);
	}
	sys_unlink("/ttyX0");
	KT_EXPECT_EQ(tty_unregister_driver(fake_driver), 0);
	put_tty_driver(fake_driver);
}

// ---- Serial core ---------------------------------------------------------------------------

int fake_uart_startup_result;
// The line's carrier and transmitter as the removal tests set them, and
// who last shut the port down.
unsigned int fake_uart_carrier = TIOCI_M_CAR;
unsigned int fake_uart_tx_idle = 1;
int fake_uart_startups, fake_uart_shutdowns, fake_uart_tx_polls;
pid_t fake_uart_shut_by;
unsigned int fake_uart_tx_empty(struct uart_port *)
{
	fake_uart_tx_polls++;
	return fake_uart_tx_idle;
}
void fake_uart_set_mctrl(struct uart_port *, unsigned int) {}
unsigned int fake_uart_get_mctrl(struct uart_port *) { return fake_uart_carrier | TIOCI_M_CTS; }
void fake_uart_nop(struct uart_port *) {}
void fake_uart_break(struct uart_port *, int) {}
int fake_uart_startup(struct uart_port *)
{
	fake_uart_startups += !fake_uart_startup_result;
	return fake_uart_startup_result;
}
void fake_uart_shutdown(struct uart_port *)
{
	fake_uart_shutdowns++;
	fake_uart_shut_by = current->pid;
}
void fake_uart_set_termios(struct uart_port *port, struct ktermios *t, struct ktermios *old)
{
	unsigned baud = uart_get_baud_rate(port, t, old, 0, port->uartclk / 16);
	uart_update_timeout(port, t->c_cflag, baud);
}
void fake_uart_config(struct uart_port *, int) {}
const char *fake_uart_type(struct uart_port *) { return "fake"; }
int fake_uart_request(struct uart_port *) { return 0; }

const struct uart_port_ops fake_uart_ops = {
	.tx_empty = fake_uart_tx_empty,
	.set_mctrl = fake_uart_set_mctrl,
	.get_mctrl = fake_uart_get_mctrl,
	.stop_tx = fake_uart_nop,
	.start_tx = fake_uart_nop,
	.send_xchar = nullptr,
	.stop_rx = fake_uart_nop,
	.enable_ms = fake_uart_nop,
	.break_ctl = fake_uart_break,
	.startup = fake_uart_startup,
	.shutdown = fake_uart_shutdown,
	.set_termios = fake_uart_set_termios,
	.pm = nullptr,
	.set_wake = nullptr,
	.type = fake_uart_type,
	.release_port = fake_uart_nop,
	.request_port = fake_uart_request,
	.config_port = fake_uart_config,
	.verify_port = nullptr,
	.ioctl = nullptr,
};

struct uart_driver fake_uart_driver = {
	.owner = nullptr,
	.driver_name = "fakeserial",
	.dev_name = "ttyF",
	.major = 0,
	.minor = 0,
	.nr = 1,
	.cons = nullptr,
	.state = nullptr,
	.tty_driver = nullptr,
};

struct uart_port fake_port;

void fake_port_attach()
{
	memset(&fake_port, 0, sizeof(fake_port));
	fake_port.iobase = 0x1000;
	fake_port.uartclk = 1843200;
	fake_port.fifosize = 16;
	fake_port.type = 1;
	fake_port.ops = &fake_uart_ops;
	fake_port.line = 0;
}

struct baud_case {
	tcflag_t cbaud;
	unsigned flags;
	unsigned baud;
};

void test_serial_core(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(uart_register_driver(&fake_uart_driver), 0);
	if (!fake_uart_driver.tty_driver)
		return;
	fake_port_attach();
	KT_EXPECT_EQ(uart_add_one_port(&fake_uart_driver, &fake_port), 0);
	KT_EXPECT_EQ(uart_add_one_port(&fake_uart_driver, &fake_port), -EINVAL);

	// Speeds: the alternative rates for 38400, B0 as 9600, out-of-range fallbacks.
	const baud_case cases[] = {
		{B38400, 0, 38400}, {B38400, UPF_SPD_VHI, 115200}, {B0, 0, 9600}, {B115200, 0, 115200},
	};
	for (const baud_case &c : cases) {
		struct ktermios t = {};
		t.c_cflag = c.cbaud | CS8;
		fake_port.flags = c.flags;
		KT_EXPECT_EQ(uart_get_baud_rate(&fake_port, &t, nullptr, 0, 115200), c.baud);
	}
	struct ktermios t = {};
	t.c_cflag = B230400;
	KT_EXPECT_EQ(uart_get_baud_rate(&fake_port, &t, nullptr, 0, 115200), 9600u);
	t.c_cflag = B230400;
	KT_EXPECT_EQ(uart_get_baud_rate(&fake_port, &t, nullptr, 300000, 400000), 0u);
	fake_port.flags = UPF_SPD_CUST;
	fake_port.custom_divisor = 7;
	KT_EXPECT_EQ(uart_get_divisor(&fake_port, 38400), 7u);
	fake_port.flags = 0;
	KT_EXPECT_EQ(uart_get_divisor(&fake_port, 115200), 1u);
	KT_EXPECT_EQ(uart_get_divisor(&fake_port, 9600), 12u);

	int major = fake_uart_driver.tty_driver->major;
	KT_EXPECT_EQ(sys_mknod("/ttyF0", S_IFCHR | 0600, new_encode_dev(MKDEV(major, 0))), 0);
	// A start-up failure reaches the opener even with administrator rights.
	fake_uart_startup_result = -EBUSY;
	struct file *f = open_node("/ttyF0", O_RDWR | O_NOCTTY | O_NONBLOCK);
	KT_EXPECT(IS_ERR(f) && PTR_ERR(f) == -EBUSY);
	fake_uart_startup_result = 0;
	f = open_node("/ttyF0", O_RDWR | O_NOCTTY | O_NONBLOCK);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		struct tty_struct *tty = (struct tty_struct *)f->private_data;
		// The transmit ring takes at most 4095 bytes.
		struct ktermios raw = *tty->termios;
		raw.c_oflag &= ~OPOST;
		change_termios(tty, &raw);
		static char big[5000];
		memset(big, 'w', sizeof(big));
		KT_EXPECT_EQ(tty->driver->write(tty, (const unsigned char *)big, 5000), 4095);
		KT_EXPECT_EQ(tty->driver->write_room(tty), 0);
		KT_EXPECT_EQ(tty->driver->chars_in_buffer(tty), 4095);
		unsigned lsr = 7;
		KT_EXPECT_EQ(ioc(f, TIOCI_SERGETLSR, (unsigned long)&lsr), 0);
		KT_EXPECT_EQ(lsr, 0u);
		tty->driver->flush_buffer(tty);
		KT_EXPECT_EQ(tty->driver->chars_in_buffer(tty), 0);
		struct serial_settings ss;
		KT_EXPECT_EQ(ioc(f, TIOCI_GSERIAL, (unsigned long)&ss), 0);
		KT_EXPECT(ss.port == 0x1000 && ss.baud_base == 115200 && ss.close_delay == 50 && ss.closing_wait == 3000);
		ss.irq = 2;
		KT_EXPECT_EQ(ioc(f, TIOCI_SSERIAL, (unsigned long)&ss), 0);
		KT_EXPECT_EQ(fake_port.irq, 9u);
		// A base too slow, or one whose clock (sixteen times it) does not fit.
		static const int bad_bases[] = {100, 0x10000000, 0x7fffffff};
		for (int base : bad_bases) {
			ss.baud_base = base;
			KT_EXPECT_EQ(ioc(f, TIOCI_SSERIAL, (unsigned long)&ss), -EINVAL);
		}
		KT_EXPECT_EQ(fake_port.uartclk, 115200u * 16);
		int m = TIOCI_M_DTR | TIOCI_M_RTS;
		KT_EXPECT_EQ(ioc(f, TIOCI_MSET, (unsigned long)&m), 0);
		KT_EXPECT_EQ(fake_port.mctrl & (TIOCI_M_DTR | TIOCI_M_RTS | TIOCI_M_OUT1), (unsigned)(TIOCI_M_DTR | TIOCI_M_RTS));
		KT_EXPECT_EQ(ioc(f, TIOCI_MGET, (unsigned long)&m), 0);
		KT_EXPECT(m & TIOCI_M_CAR);
		close_file(f);
	}
	sys_unlink("/ttyF0");
	KT_EXPECT_EQ(uart_remove_one_port(&fake_uart_driver, &fake_port), 0);
	uart_unregister_driver(&fake_uart_driver);
}

// A task sleeping on the fake line while its port is removed: an open
// waiting for carrier, a modem-status wait, a close waiting for the
// transmitter, or a drain (tcdrain's break request with a non-zero
// argument) waiting for the ring or for the transmitter, each in a thread
// of its own.
enum class line_wait { open, modem, close, drain_ring, drain_tx };
struct line_sleeper {
	line_wait what;
	struct file *f; // the open file of all but the open
	volatile long result;
	volatile int done;
};

int sleep_on_line(void *arg)
{
	auto *s = (line_sleeper *)arg;
	set_fs(KERNEL_DS);
	switch (s->what) {
	case line_wait::open: {
		struct file *f = open_node("/ttyF0", O_RDWR | O_NOCTTY);
		s->result = IS_ERR(f) ? PTR_ERR(f) : 0;
		if (!IS_ERR(f))
			close_file(f);
		break;
	}
	case line_wait::modem:
		s->result = ioc(s->f, TIOCI_MIWAIT, TIOCI_M_CD);
		break;
	case line_wait::close:
		close_file(s->f);
		s->result = 0;
		break;
	case line_wait::drain_ring:
	case line_wait::drain_tx:
		s->result = ioc(s->f, TCI_SBRK, 1);
		break;
	}
	s->done = 1;
	return 0;
}

bool sleeps_on(wait_queue_head_t *q)
{
	SpinIrqSaveGuard guard(&q->lock);
	return !list_empty(&q->task_list);
}

// Removing a port while a task sleeps on its line: the removal wakes it,
// waits until it has left the line state (a close it lets finish) and
// only then frees that state, and nobody polls the port after it; the
// sleeper gets the error of a hung-up line, and a line the sleeper had
// started is shut down.
void test_serial_remove(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(uart_register_driver(&fake_uart_driver), 0);
	if (!fake_uart_driver.tty_driver)
		return;
	// Without CLOCAL an open waits for carrier.
	fake_uart_driver.tty_driver->init_termios.c_cflag &= ~CLOCAL;
	int major = fake_uart_driver.tty_driver->major;
	KT_EXPECT_EQ(sys_mknod("/ttyF0", S_IFCHR | 0600, new_encode_dev(MKDEV(major, 0))), 0);
	struct uart_state *state = fake_uart_driver.state;
	static const line_wait cases[] = {line_wait::open, line_wait::modem, line_wait::close, line_wait::drain_tx,
					  line_wait::drain_ring};
	for (line_wait what : cases) {
		fake_port_attach();
		KT_EXPECT_EQ(uart_add_one_port(&fake_uart_driver, &fake_port), 0);
		fake_uart_carrier = what == line_wait::open ? 0 : TIOCI_M_CAR;
		fake_uart_startups = fake_uart_shutdowns = 0;
		static line_sleeper s;
		s.what = what;
		s.f = nullptr;
		s.result = 1;
		s.done = 0;
		struct tty_struct *tty = nullptr;
		if (what != line_wait::open) {
			s.f = open_node("/ttyF0", O_RDWR | O_NOCTTY | O_NONBLOCK);
			KT_EXPECT(!IS_ERR(s.f));
			if (IS_ERR(s.f))
				break;
			tty = (struct tty_struct *)s.f->private_data;
		}
		if (what == line_wait::close) {
			// Output the transmitter never takes, and a short wait for it.
			struct serial_settings ss;
			KT_EXPECT_EQ(ioc(s.f, TIOCI_GSERIAL, (unsigned long)&ss), 0);
			ss.closing_wait = 30;
			KT_EXPECT_EQ(ioc(s.f, TIOCI_SSERIAL, (unsigned long)&ss), 0);
		}
		if (what == line_wait::close || what == line_wait::drain_ring)
			KT_EXPECT_EQ(tty->driver->write(tty, (const unsigned char *)"stuck", 5), 5);
		if (what == line_wait::drain_tx) {
			// An empty ring and a transmitter that stays busy: at 50
			// baud the drain polls it for seconds.
			struct ktermios slow = *tty->termios;
			slow.c_cflag = (slow.c_cflag & ~CBAUD) | B50;
			change_termios(tty, &slow);
		}
		if (what != line_wait::open && what != line_wait::modem)
			fake_uart_tx_idle = 0;
		fake_uart_tx_polls = 0;
		// The init thread's children go without a wait; the thread
		// touches nothing once done is set.
		int pid = kernel_thread(sleep_on_line, &s, SIGCHLD);
		KT_EXPECT(pid > 0);
		if (pid <= 0)
			break;
		bool asleep = false;
		switch (what) {
		case line_wait::open:
			asleep = wait_until([&] { return state->info && state->info->blocked_open == 1; });
			break;
		case line_wait::modem:
			asleep = wait_until([&] { return sleeps_on(&state->info->delta_msr_wait); });
			break;
		case line_wait::close:
			asleep = wait_until([&] { return tty->closing != 0; });
			break;
		case line_wait::drain_ring:
			asleep = wait_until([&] { return sleeps_on(&tty->write_wait); });
			break;
		case line_wait::drain_tx:
			asleep = wait_until([] { return fake_uart_tx_polls >= 2; });
			break;
		}
		KT_EXPECT(asleep);
		KT_EXPECT_EQ(uart_remove_one_port(&fake_uart_driver, &fake_port), 0);
		int polls = fake_uart_tx_polls;
		KT_EXPECT(state->info == nullptr && state->port == nullptr && fake_port.info == nullptr);
		// The line was shut down once, by the close when there was one.
		KT_EXPECT_EQ(fake_uart_startups, 1);
		KT_EXPECT_EQ(fake_uart_shutdowns, 1);
		if (what == line_wait::close)
			KT_EXPECT_EQ(fake_uart_shut_by, (pid_t)pid);
		fake_uart_tx_idle = 1;
		bool left = wait_until([] { return s.done != 0; });
		KT_EXPECT(left);
		if (!left)
			break;
		KT_EXPECT_EQ(fake_uart_tx_polls, polls);
		static const long want[] = {-EAGAIN, -EIO, 0, -EIO, -EIO};
		KT_EXPECT_EQ(s.result, want[(int)what]);
		if (what != line_wait::open && what != line_wait::close) {
			// The file outlives the line state: a late look at the
			// ring finds neither room nor output.
			KT_EXPECT_EQ(tty->driver->write_room(tty), 0);
			KT_EXPECT_EQ(tty->driver->chars_in_buffer(tty), 0);
			close_file(s.f);
		}
		// Gone: opening the line finds no port.
		struct file *f = open_node("/ttyF0", O_RDWR | O_NOCTTY | O_NONBLOCK);
		KT_EXPECT(IS_ERR(f) && PTR_ERR(f) == -ENXIO);
	}
	fake_uart_carrier = TIOCI_M_CAR;
	fake_uart_tx_idle = 1;
	sys_unlink("/ttyF0");
	uart_unregister_driver(&fake_uart_driver);
}

// ---- Pseudo-terminals ---------------------------------------------------------------------

void test_pty(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(sys_mknod("/ptmx_t", S_IFCHR | 0666, new_encode_dev(MKDEV(5, 2))), 0);
	struct file *m = open_node("/ptmx_t", O_RDWR | O_NOCTTY | O_NONBLOCK);
	KT_EXPECT(!IS_ERR(m));
	if (IS_ERR(m))
		return;
	int index = -1;
	KT_EXPECT_EQ(ioc(m, TIOCI_GPTN, (unsigned long)&index), 0);
	KT_EXPECT(index >= 0);
	KT_EXPECT_EQ(sys_mknod("/pts_t", S_IFCHR | 0600, new_encode_dev(MKDEV(136, index))), 0);
	// Locked until the master unlocks it.
	struct file *s = open_node("/pts_t", O_RDWR | O_NOCTTY | O_NONBLOCK);
	KT_EXPECT(IS_ERR(s) && PTR_ERR(s) == -EIO);
	int zero = 0;
	KT_EXPECT_EQ(ioc(m, TIOCI_SPTLCK, (unsigned long)&zero), 0);
	s = open_node("/pts_t", O_RDWR | O_NOCTTY | O_NONBLOCK);
	KT_EXPECT(!IS_ERR(s));
	if (!IS_ERR(s)) {
		char buf[32];
		// Master to slave in canonical mode, echoed back to the master.
		KT_EXPECT_EQ(wr(m, "hi\n", 3), 3);
		KT_EXPECT_EQ(rd(s, buf, sizeof(buf)), 3);
		KT_EXPECT(!memcmp(buf, "hi\n", 3));
		KT_EXPECT_EQ(rd(m, buf, sizeof(buf)), 4);
		KT_EXPECT(!memcmp(buf, "hi\r\n", 4));
		// Slave to master with output processing.
		KT_EXPECT_EQ(wr(s, "ok\n", 3), 3);
		KT_EXPECT_EQ(rd(m, buf, sizeof(buf)), 4);
		KT_EXPECT(!memcmp(buf, "ok\r\n", 4));
		// termios on the master acts on the slave; a pty keeps CS8.
		struct termios t;
		KT_EXPECT_EQ(ioc(m, TCI_GETS, (unsigned long)&t), 0);
		t.c_lflag &= ~(ICANON | ECHO);
		t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
		KT_EXPECT_EQ(ioc(m, TCI_SETS, (unsigned long)&t), 0);
		struct tty_struct *slave = (struct tty_struct *)s->private_data;
		KT_EXPECT_EQ(slave->termios->c_cflag & (CSIZE | PARENB), (tcflag_t)CS8);
		KT_EXPECT(!(slave->termios->c_lflag & ICANON));
		KT_EXPECT_EQ(wr(m, "r", 1), 1);
		KT_EXPECT_EQ(rd(s, buf, sizeof(buf)), 1);
		// Packet mode: data reads start with a zero byte.
		int one = 1;
		KT_EXPECT_EQ(ioc(m, TIOCI_PKT, (unsigned long)&one), 0);
		KT_EXPECT_EQ(ioc(s, TIOCI_PKT, (unsigned long)&one), -ENOTTY);
		KT_EXPECT_EQ(wr(s, "d", 1), 1);
		KT_EXPECT_EQ(rd(m, buf, sizeof(buf)), 2);
		KT_EXPECT(buf[0] == TIOCPKT_DATA && buf[1] == 'd');
		// A second master open of the same pair is refused.
		KT_EXPECT_EQ(((struct tty_struct *)m->private_data)->count, 1);
		// Window size through the master reaches the slave.
		struct winsize ws = {30, 100, 0, 0}, back = {};
		KT_EXPECT_EQ(ioc(m, TIOCI_SWINSZ, (unsigned long)&ws), 0);
		KT_EXPECT_EQ(ioc(s, TIOCI_GWINSZ, (unsigned long)&back), 0);
		KT_EXPECT(back.ws_row == 30 && back.ws_col == 100);
		// The master goes: the slave is hung up.
		int live = pty_nr();
		close_file(m);
		m = nullptr;
		KT_EXPECT(tty_hung_up_p(s));
		KT_EXPECT_EQ(rd(s, buf, sizeof(buf)), 0);
		KT_EXPECT_EQ(wr(s, "x", 1), -EIO);
		close_file(s);
		KT_EXPECT_EQ(pty_nr(), live - 1);
	}
	if (m)
		close_file(m);
	sys_unlink("/pts_t");
	sys_unlink("/ptmx_t");
	// The index is free again: the next master gets it.
	m = open_node("/dev/ptmx", O_RDWR | O_NOCTTY);
	if (IS_ERR(m)) {
		KT_EXPECT_EQ(sys_mknod("/ptmx_t", S_IFCHR | 0666, new_encode_dev(MKDEV(5, 2))), 0);
		m = open_node("/ptmx_t", O_RDWR | O_NOCTTY);
		sys_unlink("/ptmx_t");
	}
	KT_EXPECT(!IS_ERR(m));
	if (!IS_ERR(m)) {
		int again = -1;
		KT_EXPECT_EQ(ioc(m, TIOCI_GPTN, (unsigned long)&again), 0);
		KT_EXPECT_EQ(again, index);
		// With the limit at the live count, the next open fails and takes no index.
		int saved = pty_limit;
		pty_limit = again + 1;
		struct file *m2 = open_node("/dev/ptmx", O_RDWR | O_NOCTTY);
		if (IS_ERR(m2) && PTR_ERR(m2) == -ENOENT) {
			sys_mknod("/ptmx_t", S_IFCHR | 0666, new_encode_dev(MKDEV(5, 2)));
			m2 = open_node("/ptmx_t", O_RDWR | O_NOCTTY);
			sys_unlink("/ptmx_t");
		}
		KT_EXPECT(IS_ERR(m2) && PTR_ERR(m2) == -EIO);
		pty_limit = saved;
		close_file(m);
	}
}

// An environment's ptys: its own masters numbered from 0 in its own devpts
// instance, none of them visible to the host, and none of the host's to it.
int pty_index(struct file *m)
{
	int index = -1;
	return ioc(m, TIOCI_GPTN, (unsigned long)&index) ? -1 : index;
}

void test_pty_environments(struct selftest_ctx *__kt)
{
	static struct ve_struct env;
	env = ve0;
	env.veid = 117;
	// The default device records let it open the pty devices: the
	// drivers' answers are what is seen.
	env.features |= VE_FEATURE_DEF_PERMS;
	atomic_set(&env.counter, 1);
	env.ptm_driver = nullptr;
	env.allocated_ptys = nullptr;
	env.devpts_fstype = nullptr;
	env.devpts_mnt = nullptr;
	env.devpts_root = nullptr;
	env.devpts_config = nullptr;
	struct ve_struct *host = get_exec_env();
	KT_EXPECT_EQ(sys_mknod("/ptmx_v", S_IFCHR | 0666, new_encode_dev(MKDEV(5, 2))), 0);
	KT_EXPECT_EQ(sys_mknod("/pts_v1", S_IFCHR | 0666, new_encode_dev(MKDEV(136, 1))), 0);
	KT_EXPECT_EQ(sys_mkdir("/ptsenv", 0755), 0);
	KT_EXPECT_EQ(sys_mkdir("/ptshost", 0755), 0);
	const int O = O_RDWR | O_NOCTTY | O_NONBLOCK;
	int zero = 0;

	// Without drivers of its own an environment has no Unix98 ptys.
	set_exec_env(&env);
	struct file *f = open_node("/ptmx_v", O);
	KT_EXPECT(IS_ERR(f) && PTR_ERR(f) == -ENODEV);
	set_exec_env(host);
	KT_EXPECT_EQ(init_ve_pty(&env), 0);
	KT_EXPECT_EQ(init_ve_devpts(&env), 0);

	int host_live = ptm_driver->refcount;
	rcu_barrier(); // a file gives its environment reference back after a grace period
	int env_refs = atomic_read(&env.counter);
	struct file *hm = open_node("/ptmx_v", O);
	KT_EXPECT(!IS_ERR(hm));
	set_exec_env(&env);
	struct file *em0 = open_node("/ptmx_v", O);
	struct file *em1 = open_node("/ptmx_v", O);
	set_exec_env(host);
	if (IS_ERR(hm) || IS_ERR(em0) || IS_ERR(em1)) {
		KT_EXPECT(!IS_ERR(em0) && !IS_ERR(em1));
		return;
	}
	KT_EXPECT_EQ(pty_index(hm), 0);
	KT_EXPECT_EQ(pty_index(em0), 0);
	KT_EXPECT_EQ(pty_index(em1), 1);
	auto *etty = (struct tty_struct *)em1->private_data;
	KT_EXPECT(etty->driver == env.ptm_driver && etty->owner_env == &env);
	KT_EXPECT_EQ(ptm_driver->refcount, host_live + 1);
	KT_EXPECT_EQ(env.ptm_driver->refcount, 2);
	// Each of the environment's drivers with live ttys pins it (as each file does).
	KT_EXPECT_EQ(atomic_read(&env.counter), env_refs + 2 + 2);
	KT_EXPECT_EQ(ioc(em1, TIOCI_SPTLCK, (unsigned long)&zero), 0);
	KT_EXPECT_EQ(ioc(hm, TIOCI_SPTLCK, (unsigned long)&zero), 0);

	// The environment's node 1 is its own slave; the host has no node 1.
	set_exec_env(&env);
	struct file *es1 = open_node("/pts_v1", O);
	KT_EXPECT(!IS_ERR(es1) && es1->private_data == etty->link);
	KT_EXPECT_EQ(devpts_get_tty(0), ((struct tty_struct *)em0->private_data)->link);
	KT_EXPECT_EQ(sys_mount((char *)"devpts", (char *)"/ptsenv", (char *)"devpts", 0, (void *)"mode=0620"), 0);
	set_exec_env(host);
	KT_EXPECT(kt_exists("/ptsenv/0") && kt_exists("/ptsenv/1"));
	struct file *hs1 = open_node("/pts_v1", O);
	KT_EXPECT(IS_ERR(hs1) && PTR_ERR(hs1) == -EIO);
	KT_EXPECT(devpts_get_tty(1) == nullptr);
	KT_EXPECT_EQ(devpts_get_tty(0), ((struct tty_struct *)hm->private_data)->link);
	KT_EXPECT_EQ(sys_mount((char *)"devpts", (char *)"/ptshost", (char *)"devpts", 0, nullptr), 0);
	KT_EXPECT(kt_exists("/ptshost/0") && !kt_exists("/ptshost/1"));
	// Nodes made before the mount keep the mode they were made with.
	struct kernel_stat64 st;
	KT_EXPECT(sys_lstat64("/ptsenv/0", &st) == 0 && (st.st_mode & 07777) == 0600);

	// Data still flows within the environment's pair.
	if (!IS_ERR(es1)) {
		char buf[8];
		KT_EXPECT_EQ(wr(em1, "e\n", 2), 2);
		KT_EXPECT_EQ(rd(es1, buf, sizeof(buf)), 2);
		close_file(es1);
	}
	KT_EXPECT_EQ(fini_ve_pty(&env), -EBUSY);
	// A master's close removes its node from its own environment's instance.
	close_file(em1);
	KT_EXPECT(!kt_exists("/ptsenv/1"));
	KT_EXPECT(kt_exists("/ptsenv/0"));
	set_exec_env(&env);
	em1 = open_node("/ptmx_v", O); // the freed index is the environment's again
	set_exec_env(host);
	KT_EXPECT(!IS_ERR(em1) && pty_index(em1) == 1);
	// The environment's mount options apply to its new nodes only.
	KT_EXPECT(sys_lstat64("/ptsenv/1", &st) == 0 && (st.st_mode & 07777) == 0620);
	struct file *hm1 = open_node("/ptmx_v", O);
	KT_EXPECT(!IS_ERR(hm1) && pty_index(hm1) == 1);
	KT_EXPECT(sys_lstat64("/ptshost/1", &st) == 0 && (st.st_mode & 07777) == 0600);
	if (!IS_ERR(hm1))
		close_file(hm1);
	if (!IS_ERR(em1))
		close_file(em1);
	close_file(em0);
	close_file(hm);
	KT_EXPECT(!kt_exists("/ptsenv/0") && !kt_exists("/ptshost/0"));
	KT_EXPECT_EQ(ptm_driver->refcount, host_live);
	KT_EXPECT_EQ(sys_umount((char *)"/ptsenv", 0), 0);
	KT_EXPECT_EQ(sys_umount((char *)"/ptshost", 0), 0);
	KT_EXPECT_EQ(fini_ve_pty(&env), 0);
	fini_ve_devpts(&env);
	rcu_barrier();
	KT_EXPECT_EQ(atomic_read(&env.counter), 1);
	sys_rmdir("/ptsenv");
	sys_rmdir("/ptshost");
	sys_unlink("/ptmx_v");
	sys_unlink("/pts_v1");
}

// ---- /proc/tty ------------------------------------------------------------------------------

int ptest_read_proc(char *page, char **, long, int, int *eof, void *data)
{
	*eof = 1;
	return sprintf(page, "report of %s\n", ((struct tty_driver *)data)->driver_name);
}

const struct tty_operations ptest_ops = {.open = fake_open, .write = fake_write, .read_proc = ptest_read_proc};

// The whole file read a few bytes at a time.
long read_in_pieces(const char *path, char *out, size_t size, size_t piece)
{
	long fd = sys_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	size_t total = 0;
	long n;
	while (total + piece < size && (n = sys_read(fd, out + total, piece)) > 0)
		total += (size_t)n;
	sys_close(fd);
	out[total] = 0;
	return (long)total;
}

// A driver with a report gets its file in tty/driver and its line in
// tty/drivers, both gone when it goes and the line hidden from every other
// environment; a second line discipline comes through reads of 5 bytes
// without a line repeated or lost.
void test_proc_tty(struct selftest_ctx *__kt)
{
	static char text[4096];
	KT_EXPECT_EQ(sys_mkdir("/tty_proc", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/tty_proc", (char *)"proc", 0, nullptr), 0);
	struct tty_driver *d = alloc_tty_driver(3);
	KT_EXPECT(d != nullptr);
	if (!d)
		return;
	d->driver_name = "ptest";
	d->name = "ttyQ";
	d->type = TTY_DRIVER_TYPE_SERIAL;
	d->init_termios = tty_std_termios;
	d->flags = TTY_DRIVER_DYNAMIC_DEV;
	tty_set_operations(d, &ptest_ops);
	KT_EXPECT_EQ(tty_register_driver(d), 0);
	char line[80];
	sprintf(line, "\nptest                /dev/ttyQ     %3d 0-2 serial\n", d->major);
	KT_EXPECT(kt_read_file("/tty_proc/tty/driver/ptest", text, sizeof(text)) > 0);
	KT_EXPECT(!strcmp(text, "report of ptest\n"));
	KT_EXPECT(read_in_pieces("/tty_proc/tty/drivers", text, sizeof(text), 7) > 0);
	KT_EXPECT(strstr(text, line) != nullptr);
	static struct ve_struct other;
	other = ve0;
	other.veid = 118;
	d->owner_env = &other;
	KT_EXPECT(read_in_pieces("/tty_proc/tty/drivers", text, sizeof(text), 7) > 0);
	KT_EXPECT(strstr(text, "ptest") == nullptr && strstr(text, "/dev/ttyS") != nullptr);
	d->owner_env = get_exec_env();
	KT_EXPECT_EQ(tty_unregister_driver(d), 0);
	put_tty_driver(d);
	KT_EXPECT(!kt_exists("/tty_proc/tty/driver/ptest"));
	KT_EXPECT(read_in_pieces("/tty_proc/tty/drivers", text, sizeof(text), 7) > 0);
	KT_EXPECT(strstr(text, "ptest") == nullptr);

	static struct tty_ldisc second = {.magic = TTY_LDISC_MAGIC, .name = "second"};
	KT_EXPECT_EQ(tty_register_ldisc(5, &second), 0);
	KT_EXPECT(read_in_pieces("/tty_proc/tty/ldiscs", text, sizeof(text), 5) > 0);
	KT_EXPECT(!strcmp(text, "n_tty       0\nsecond      5\n"));
	KT_EXPECT_EQ(tty_unregister_ldisc(5), 0);
	KT_EXPECT_EQ(sys_umount((char *)"/tty_proc", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/tty_proc"), 0);
}

// ---- SysRq -------------------------------------------------------------------------------

int sysrq_hits;
void sysrq_test_handler(int, struct tty_struct *) { sysrq_hits++; }
struct sysrq_key_op sysrq_test_op = {sysrq_test_handler, "testX", "Test action", 0x10};
struct sysrq_key_op sysrq_other_op = {sysrq_test_handler, "other", nullptr, 0};

void test_sysrq(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(register_sysrq_key('x', &sysrq_test_op), 0);
	KT_EXPECT_EQ(register_sysrq_key('x', &sysrq_other_op), -1);
	KT_EXPECT_EQ(register_sysrq_key('b', &sysrq_other_op), -1); // reboot holds it
	int saved = __sysrq_enabled;
	__sysrq_enabled = 0x10;
	handle_sysrq('x', nullptr);
	KT_EXPECT_EQ(sysrq_hits, 1);
	__sysrq_enabled = 0x2;
	handle_sysrq('x', nullptr);
	KT_EXPECT_EQ(sysrq_hits, 1);
	__sysrq_enabled = 0;
	handle_sysrq('x', nullptr);
	KT_EXPECT_EQ(sysrq_hits, 1);
	__handle_sysrq('x', nullptr, 0); // the trigger file ignores the mask
	KT_EXPECT_EQ(sysrq_hits, 2);
	__sysrq_enabled = saved;
	// The memory debugger is off unless asked for at boot.
	int level = console_loglevel;
	__handle_sysrq('g', nullptr, 0);
	KT_EXPECT_EQ(console_loglevel, level);
	KT_EXPECT_EQ(unregister_sysrq_key('x', &sysrq_other_op), -1);
	KT_EXPECT_EQ(unregister_sysrq_key('x', &sysrq_test_op), 0);
	// Sync and the read-only remount run on a pdflush thread and say so
	// (the boot test reads their lines); a key without action prints the
	// help of every key once.
	__sysrq_enabled = 0x10;
	handle_sysrq('u', nullptr); // refused by the mask
	handle_sysrq('s', nullptr);
	__sysrq_enabled = saved;
	__handle_sysrq('u', nullptr, 0);
	__handle_sysrq('h', nullptr, 0);
	// 'r' gives the foreground keyboard its default mode back, when the
	// keyboard bit allows it.
	unsigned char mode = kbd_table[fg_console].kbdmode;
	int utf8 = default_utf8;
	kbd_table[fg_console].kbdmode = VC_RAW;
	__sysrq_enabled = SYSRQ_ENABLE_SYNC;
	handle_sysrq('r', nullptr);
	KT_EXPECT_EQ(kbd_table[fg_console].kbdmode, VC_RAW);
	__sysrq_enabled = SYSRQ_ENABLE_KEYBOARD;
	handle_sysrq('r', nullptr);
	KT_EXPECT_EQ(kbd_table[fg_console].kbdmode, VC_XLATE);
	kbd_table[fg_console].kbdmode = VC_MEDIUMRAW;
	default_utf8 = 1;
	__handle_sysrq('r', nullptr, 0);
	KT_EXPECT_EQ(kbd_table[fg_console].kbdmode, VC_UNICODE);
	default_utf8 = utf8;
	kbd_table[fg_console].kbdmode = mode;
	__sysrq_enabled = saved;
	// 'q' reports the timers on the console.
	__handle_sysrq('q', nullptr, 0);
	msleep(200); // the pdflush threads report before the suite ends
}

// A UART marked as not raising its transmit interrupt again when enabled
// still sends what is written while its transmitter is idle. The start's
// IIR read clears the interrupt it finds pending, so the handler finds
// nothing; the mark itself can be set by mistake at start-up when another
// CPU's handler reads IIR in between.
void test_serial_tx_quirk(struct selftest_ctx *__kt)
{
	struct tty_driver *drv = serial8250_tty_driver();
	KT_EXPECT(drv != nullptr);
	if (!drv)
		return;
	KT_EXPECT_EQ(sys_mknod("/ttyS0_q", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 64))), 0);
	long fd = sys_open("/ttyS0_q", O_WRONLY | O_NOCTTY, 0);
	KT_EXPECT(fd >= 0);
	if (fd < 0) {
		sys_unlink("/ttyS0_q");
		return;
	}
	struct uart_port *port = ((struct uart_driver *)drv->driver_state)->state[0].port;
	struct serial8250_port *up = (struct serial8250_port *)port;
	struct circ_buf *xmit = &port->info->xmit;
	// What others wrote goes first: the transmit interrupt is off once idle.
	for (int i = 0; i < 1000 && (up->ier & UART_IER_THRI); i++)
		msleep(1);
	KT_EXPECT(!(up->ier & UART_IER_THRI));
	unsigned short bugs = up->bugs;
	up->bugs |= UART_BUG_TXEN;
	unsigned long sent = port->icount.tx;
	static const char text[] = "serial start with the transmit quirk\n";
	KT_EXPECT_EQ(sys_write((unsigned int)fd, text, sizeof(text) - 1), (long)(sizeof(text) - 1));
	for (int i = 0; i < 500 && !uart_circ_empty(xmit); i++)
		msleep(1);
	KT_EXPECT(uart_circ_empty(xmit));
	KT_EXPECT(port->icount.tx - sent >= sizeof(text) - 1);
	up->bugs = bugs;
	if (!uart_circ_empty(xmit)) {
		// Stalled: start the port afresh so the console's readers still
		// see the rest.
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		up->ier &= ~UART_IER_THRI;
		port->ops->start_tx(port);
		spin_unlock_irqrestore(&port->lock, flags);
	}
	sys_close((unsigned int)fd);
	sys_unlink("/ttyS0_q");
}

} // namespace

KSELFTEST_THREADS(tty)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	test_fake_terminal(T);
	test_serial_core(T);
	test_serial_remove(T);
	test_serial_tx_quirk(T);
	test_pty(T);
	test_pty_environments(T);
	test_proc_tty(T);
	test_sysrq(T);
	set_fs(old_fs);
}
