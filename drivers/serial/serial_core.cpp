// The serial core: turns a UART driver's port descriptions into a terminal
// driver. It owns each line's open count, the 4096-byte transmit ring that
// the hardware driver drains from its interrupt, modem and flow control,
// the translation of termios into a speed and divisor, the serial ioctls and
// the console helpers.
#include <kavix/serial_core.h>
#include <kavix/tty.h>
#include <kavix/console.h>
#include <kavix/fs.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include <kavix/irq.h>
#include <kavix/smp_lock.h>
#include <kavix/kernel.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

// Serialises uart_add_one_port and uart_remove_one_port, from claiming a line's slot to clearing
// it. Locks nest inward from here: port_mutex, then the line's state->mutex, then port->lock or
// uart_detach_lock. The two spinlocks run with interrupts off, so nothing may sleep under them.
static DEFINE_MUTEX(port_mutex);

// A port's removal sleeps here until the sleepers on its line's queues
// have left them; each leaving sleeper wakes it.
static DECLARE_WAIT_QUEUE_HEAD(uart_sleepers_left);

// Drainers of a transmitter sleep here between its polls, so that a
// removal can cut their sleep short.
static DECLARE_WAIT_QUEUE_HEAD(uart_drainers_wait);

// Guards a line state's info and port pointers for the terminal operations
// that reach them without the line mutex (the ring's count, and the drain
// of the transmitter, which runs under that mutex only from the close),
// and each line's count of drainers: a removal detaches both under it, so
// a reader here finds them whole or gone.
static DEFINE_SPINLOCK(uart_detach_lock);

#define HIGH_BITS_OFFSET ((sizeof(long) - sizeof(int)) * 8)

// Output is held either by the terminal itself (stopped) or by the peer's CTS (hw_stopped). The
// port must have a line state with a terminal attached, since both pointers are followed
// unchecked.
static inline int uart_tx_stopped(struct uart_port *port)
{
	struct tty_struct *tty = port->info->tty;
	return tty->stopped || tty->hw_stopped;
}

// Tells whether this port is the one its driver's console runs on. The line is narrowed to short
// because the console's index is kept as a short.
static inline bool uart_console(struct uart_port *port)
{
	return port->cons && port->cons->index == (short)port->line;
}

// Calls the driver on a real change of state and remembers the last one set. uart_add_one_port
// stores -1 first, so the first request, 0 or 3, differs and reaches the driver. Here 0 is the
// state for a line in use and 3 for an idle one.
static void uart_change_pm(struct uart_state *state, int pm_state)
{
	struct uart_port *port = state->port;
	if (state->pm_state != pm_state) {
		if (port->ops->pm)
			port->ops->pm(port, (unsigned)pm_state, (unsigned)state->pm_state);
		state->pm_state = pm_state;
	}
}

// Defers the wake-up to the tasklet, so that tty_wakeup runs outside any lock the caller holds. A
// writer woken there may call uart_write, which takes port->lock itself.
KAPI void uart_write_wakeup(struct uart_port *port)
{
	struct uart_info *info = port->info;
	BUG_ON(!info);
	tasklet_schedule(&info->tlet);
}

static void uart_tasklet_action(unsigned long data)
{
	struct uart_state *state = (struct uart_state *)data;
	// The terminal is detached by the last close or a hang-up while the line state lives on, so
	// both pointers are tested before the wake.
	if (state->info && state->info->tty)
		tty_wakeup(state->info->tty);
}

static void uart_stop(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	SpinIrqSaveGuard guard(&port->lock);
	port->ops->stop_tx(port);
}

// Caller holds port->lock. The transmitter is started when the ring has data and neither the
// terminal nor flow control holds output back; otherwise nothing happens, and a later start, write
// or CTS change has to come back here.
static void __uart_start(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	if (!uart_circ_empty(&state->info->xmit) && state->info->xmit.buf && !tty->stopped && !tty->hw_stopped)
		port->ops->start_tx(port);
}

static void uart_start(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	SpinIrqSaveGuard guard(&state->port->lock);
	__uart_start(tty);
}

// Changes the modem outputs in one step under the port lock. Clear is applied before set, so a bit
// named in both ends up set: with DTR on, setting RTS and clearing DTR leaves RTS alone. The
// hardware is written when the value really changed, and port->mctrl keeps the copy that a resume
// restores.
static void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
	SpinIrqSaveGuard guard(&port->lock);
	unsigned int old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl)
		port->ops->set_mctrl(port, port->mctrl);
}

#define uart_set_mctrl(port, set) uart_update_mctrl(port, set, 0)
#define uart_clear_mctrl(port, clear) uart_update_mctrl(port, 0, clear)

// Derives the two flow flags from c_cflag and then hands the settings to the driver. A null
// old_termios means there are no earlier settings to fall back on. A port of type 0 has no
// hardware to program, so it is left alone.
static void uart_change_speed(struct uart_state *state, struct ktermios *old_termios)
{
	struct tty_struct *tty = state->info->tty;
	struct uart_port *port = state->port;
	if (!tty || !tty->termios || port->type == 0)
		return;
	struct ktermios *termios = tty->termios;
	if (termios->c_cflag & CRTSCTS)
		state->info->flags |= UIF_CTS_FLOW;
	else
		state->info->flags &= ~UIF_CTS_FLOW;
	if (termios->c_cflag & CLOCAL)
		state->info->flags &= ~UIF_CHECK_CD;
	else
		state->info->flags |= UIF_CHECK_CD;
	port->ops->set_termios(port, termios, old_termios);
}

// Brings the hardware up once per run of opens; UIF_INITIALIZED makes later calls return at once.
// With init_hw set, the speed and the RTS and DTR outputs are programmed too. uart_open passes 0,
// because uart_update_termios does that later, after it has picked up the console's settings.
static int uart_startup(struct uart_state *state, int init_hw)
{
	struct uart_info *info = state->info;
	struct uart_port *port = state->port;
	if (info->flags & UIF_INITIALIZED)
		return 0;
	// The error mark goes on first and comes off at the end of a good start, so each early return
	// leaves the line refusing normal I/O.
	set_bit(TTY_IO_ERROR, &info->tty->flags);
	// A port without a type opens successfully but keeps TTY_IO_ERROR. That lets an administrator
	// open it and give it a type through uart_set_info or uart_do_autoconfig.
	if (port->type == 0)
		return 0;
	// The ring is in place before the driver's startup runs, since that can turn on the interrupt
	// that drains it. A ring left by an earlier failed start is used again.
	if (!info->xmit.buf) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		info->xmit.buf = (char *)page;
		uart_circ_clear(&info->xmit);
	}
	int retval = port->ops->startup(port);
	if (retval == 0) {
		if (init_hw) {
			uart_change_speed(state, nullptr);
			if (info->tty->termios->c_cflag & CBAUD)
				uart_set_mctrl(port, TIOCI_M_RTS | TIOCI_M_DTR);
		}
		// CTS may already be low, and no change would then come to report it. The level is read
		// here so that output begins held back.
		if (info->flags & UIF_CTS_FLOW) {
			SpinIrqSaveGuard guard(&port->lock);
			if (!(port->ops->get_mctrl(port) & TIOCI_M_CTS))
				info->tty->hw_stopped = 1;
		}
		info->flags |= UIF_INITIALIZED;
		clear_bit(TTY_IO_ERROR, &info->tty->flags);
	}
	// A failed start-up is reported to every caller, administrators included:
	// hiding it would leave an unusable line that looks opened.
	return retval;
}

// Undoes uart_startup, and can be called on a line that never started: the hardware steps depend
// on UIF_INITIALIZED, while the tasklet and ring are dealt with regardless. Callers hold
// state->mutex. Pending output is lost with the ring, so a caller that wants it sent must drain
// first.
static void uart_shutdown(struct uart_state *state)
{
	struct uart_info *info = state->info;
	struct uart_port *port = state->port;
	if (info->tty)
		set_bit(TTY_IO_ERROR, &info->tty->flags);
	if (info->flags & UIF_INITIALIZED) {
		info->flags &= ~UIF_INITIALIZED;
		// Without a terminal there is no HUPCL setting to consult, so the outputs drop anyway.
		// With one, DTR and RTS stay up if HUPCL is off.
		if (!info->tty || (info->tty->termios->c_cflag & HUPCL))
			uart_clear_mctrl(port, TIOCI_M_DTR | TIOCI_M_RTS);
		// Modem-status waiters find TTY_IO_ERROR, set above, and leave with -EIO.
		wake_up_interruptible(&info->delta_msr_wait);
		port->ops->shutdown(port);
		// Waits for a handler still running on another processor. Such a handler can read the ring
		// and schedule the tasklet, so this must come before the tasklet is killed and the page is
		// freed.
		synchronize_irq(port->irq);
	}
	tasklet_kill(&info->tlet);
	if (info->xmit.buf) {
		free_page((unsigned long)info->xmit.buf);
		info->xmit.buf = nullptr;
	}
}

// Works out how long a full FIFO takes to send, in jiffies, plus a fiftieth of a second of slack.
// With HZ at 1000, 8 data bits, one stop bit, no parity, a 16-byte FIFO and 9600 baud: 10 bits *
// 16 = 160, 1000 * 160 / 9600 = 16, plus 20 gives 36. The baud must not be 0.
KAPI void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	unsigned int bits;
	switch (cflag & CSIZE) {
	case CS5:
		// Each count is the data bits plus one start and one stop bit, so 5 data bits make 7. A
		// second stop bit and parity are added below.
		bits = 7;
		break;
	case CS6:
		bits = 8;
		break;
	case CS7:
		bits = 9;
		break;
	default:
		bits = 10;
		break;
	}
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	bits = bits * port->fifosize;
	// The product is formed in 64 bits so that a large FIFO size cannot overflow it before the
	// division.
	port->timeout = (unsigned)((u64)HZ * bits / baud) + HZ / 50;
}

// Turns termios into a rate within min and max, and rewrites the CBAUD bits in termios when the
// requested rate does not fit, so the caller sees what was really chosen. The first retry uses the
// old settings if given, otherwise 9600. It returns 0 when the second candidate is out of range as
// well.
KAPI unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, struct ktermios *old,
				     unsigned int min, unsigned int max)
{
	unsigned int altbaud;
	// The speed flags replace 38400 with a higher rate, for programs that cannot name one. With
	// UPF_SPD_VHI set, a request for 38400 yields 115200; other rates are unaffected.
	switch (port->flags & UPF_SPD_MASK) {
	case UPF_SPD_HI:
		altbaud = 57600;
		break;
	case UPF_SPD_VHI:
		altbaud = 115200;
		break;
	case UPF_SPD_SHI:
		altbaud = 230400;
		break;
	case UPF_SPD_WARP:
		altbaud = 460800;
		break;
	default:
		altbaud = 38400;
		break;
	}
	for (int tries = 0; tries < 2; tries++) {
		unsigned int baud = tty_termios_baud_rate(termios);
		if (baud == 38400)
			baud = altbaud;
		// B0 means hang up, not a speed. The callers drop DTR and RTS for it, and the hardware
		// still needs a usable rate.
		if (baud == 0)
			baud = 9600;
		if (baud >= min && baud <= max)
			return baud;
		termios->c_cflag &= ~CBAUD;
		if (old) {
			termios->c_cflag |= old->c_cflag & CBAUD;
			// Cleared so that the old settings are tried once; the next failure falls to the 9600
			// line below.
			old = nullptr;
			continue;
		}
		termios->c_cflag |= B9600;
	}
	return 0;
}

KAPI unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	// UPF_SPD_CUST is not among the cases in uart_get_baud_rate, so 38400 comes through unchanged
	// there and selects the user's own divisor here.
	if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
		return port->custom_divisor;
	// Adding half of the denominator rounds to the nearest divisor instead of down. A 1843200 Hz
	// clock at 115200 gives (1843200 + 921600) / 1843200 = 1. The baud must not be 0.
	return (port->uartclk + (8 * baud)) / (16 * baud);
}

// ---- Terminal operations -----------------------------------------------------------------

static void uart_put_char(struct tty_struct *tty, unsigned char ch)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	struct circ_buf *circ = &state->info->xmit;
	// The ring exists between start-up and shutdown; a character that comes outside that time is
	// dropped.
	if (!circ->buf)
		return;
	SpinIrqSaveGuard guard(&port->lock);
	// A character that finds the ring full is dropped without notice. Storing one does not start
	// the transmitter: uart_flush_chars does that once the caller has queued its batch.
	if (uart_circ_chars_free(circ) != 0) {
		circ->buf[circ->head] = (char)ch;
		circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
	}
}

static void uart_flush_chars(struct tty_struct *tty) { uart_start(tty); }

// Copies as much as fits and returns that number, which may be less than count or 0; it does not
// wait for room. The ring lock is let go before uart_start, which takes the same lock again.
static int uart_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	if (!state || !state->info) {
		WARN_ON(1);
		return -EL3HLT;
	}
	struct uart_port *port = state->port;
	struct circ_buf *circ = &state->info->xmit;
	if (!circ->buf)
		return 0;
	int ret = 0;
	{
		SpinIrqSaveGuard guard(&port->lock);
		// Copies in contiguous runs, so a write that crosses the end of the ring takes two. With
		// head at 4090, 105 bytes free and a count of 20, the first run is 6 bytes and head wraps
		// to 0. The second is 14 bytes, and then c is 0 and the loop ends with 20.
		while (1) {
			int c = (UART_XMIT_SIZE - circ->head);
			int free = uart_circ_chars_free(circ);
			if (c > free)
				c = free;
			if (count < c)
				c = count;
			if (c <= 0)
				break;
			memcpy(circ->buf + circ->head, buf, (size_t)c);
			// The mask wraps the head, which requires the ring size to be a power of two.
			circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
			buf += c;
			count -= c;
			ret += c;
		}
	}
	uart_start(tty);
	return ret;
}

static int uart_write_room(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	// A poll or a writer that looked before the port's removal may ask
	// after it: a port without its line state has no room.
	SpinIrqSaveGuard guard(&uart_detach_lock);
	return state->info ? uart_circ_chars_free(&state->info->xmit) : 0;
}

static int uart_chars_in_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	// A drain that slept through the removal of the port asks again: the
	// ring went with the line state.
	SpinIrqSaveGuard guard(&uart_detach_lock);
	return state->info ? uart_circ_chars_pending(&state->info->xmit) : 0;
}

// Throws away the queued output and wakes writers, since the ring has room again. It works without
// a ring buffer too: uart_close calls it after uart_shutdown has freed the page, when just the
// indexes are left to reset.
static void uart_flush_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	if (!state || !state->info) {
		WARN_ON(1);
		return;
	}
	struct uart_port *port = state->port;
	{
		SpinIrqSaveGuard guard(&port->lock);
		uart_circ_clear(&state->info->xmit);
	}
	tty_wakeup(tty);
}

// Sends a flow control character ahead of the ring. A driver with its own method handles it;
// otherwise the character waits in x_char for the transmit interrupt.
static void uart_send_xchar(struct tty_struct *tty, char ch)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, ch);
		return;
	}
	port->x_char = (unsigned char)ch;
	// Calls start_tx directly and not through __uart_start, so the character goes out even when
	// the ring is empty or output is stopped.
	if (ch) {
		SpinIrqSaveGuard guard(&port->lock);
		port->ops->start_tx(port);
	}
}

// Asks the peer to pause, by STOP character, by dropping RTS, or by both, according to what
// termios enables.
static void uart_throttle(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	if (I_IXOFF(tty))
		uart_send_xchar(tty, (char)STOP_CHAR(tty));
	if (tty->termios->c_cflag & CRTSCTS)
		uart_clear_mctrl(state->port, TIOCI_M_RTS);
}

static void uart_unthrottle(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	if (I_IXOFF(tty)) {
		// A character still in x_char means the STOP has not left yet. Cancelling it has the same
		// effect as sending START after it, without using the line.
		if (port->x_char)
			port->x_char = 0;
		else
			uart_send_xchar(tty, (char)START_CHAR(tty));
	}
	if (tty->termios->c_cflag & CRTSCTS)
		uart_set_mctrl(port, TIOCI_M_RTS);
}

static int uart_get_info(struct uart_state *state, struct serial_settings *retinfo)
{
	struct uart_port *port = state->port;
	struct serial_settings tmp;
	// The whole structure is copied to user space, padding included, so it is zeroed first to keep
	// old stack contents from going with it.
	memset(&tmp, 0, sizeof(tmp));
	tmp.type = (int)port->type;
	tmp.line = (int)port->line;
	tmp.port = port->iobase;
	tmp.irq = (int)port->irq;
	tmp.flags = (int)port->flags;
	tmp.xmit_fifo_size = (int)port->fifosize;
	// The base is the highest rate the clock allows with a divisor of 1: a 1843200 Hz clock
	// reports 115200.
	tmp.baud_base = (int)(port->uartclk / 16);
	// The delays are kept in milliseconds and reported in hundredths of a second, so the default
	// of 500 reads as 50. A closing wait of 0xffff stands for no wait at all.
	tmp.close_delay = (unsigned short)(state->close_delay / 10);
	tmp.closing_wait = state->closing_wait == USF_CLOSING_WAIT_NONE ? 0xffff
									   : (unsigned short)(state->closing_wait / 10);
	tmp.custom_divisor = (int)port->custom_divisor;
	tmp.hub6 = port->hub6;
	tmp.io_type = (char)port->iotype;
	tmp.iomem_reg_shift = port->regshift;
	tmp.iomem_base = (unsigned char *)(unsigned long)port->mapbase;
	return copy_to_user(retinfo, &tmp, sizeof(*retinfo)) ? -EFAULT : 0;
}

// Applies new settings in stages: copy in, work out what changes, check permission and values,
// then shut the line down if its address or interrupt moves, switch resources and start it again.
// The checks come before the first change to the port, so a refused request leaves it as it was.
static int uart_set_info(struct uart_state *state, struct serial_settings *newinfo)
{
	struct serial_settings new_serial;
	if (copy_from_user(&new_serial, newinfo, sizeof(new_serial)))
		return -EFAULT;
	struct uart_port *port = state->port;
	unsigned int new_port = new_serial.port;
	// On a PC, interrupt 2 is the cascade from the second controller, and a device wired to it
	// arrives as 9.
	if (new_serial.irq == 2)
		new_serial.irq = 9;
	unsigned int close_delay = new_serial.close_delay * 10u;
	unsigned int closing_wait =
		new_serial.closing_wait == 0xffff ? USF_CLOSING_WAIT_NONE : new_serial.closing_wait * 10u;

	MutexGuard guard(&state->mutex);
	// UPF_FIXED_PORT keeps the address and interrupt from counting as changed, so whatever the
	// caller passes for them is ignored.
	bool change_irq = !(port->flags & UPF_FIXED_PORT) && (unsigned)new_serial.irq != port->irq;
	bool change_port = !(port->flags & UPF_FIXED_PORT) &&
			   (new_port != port->iobase || (unsigned long)new_serial.iomem_base != port->mapbase ||
			    (port->mapbase >> 32) || new_serial.hub6 != port->hub6 ||
			    new_serial.io_type != (char)port->iotype || new_serial.iomem_reg_shift != port->regshift ||
			    (unsigned)new_serial.type != port->type);
	unsigned int old_flags = port->flags;
	unsigned int new_flags = (unsigned)new_serial.flags;
	unsigned int old_custom_divisor = port->custom_divisor;
	int retval = 0;

	// A caller without CAP_SYS_ADMIN may alter the flags in UPF_USR_MASK and the custom divisor. A
	// difference in the other checked settings refuses the whole request, so such a caller has to
	// pass back the values it read.
	if (!capable(CAP_SYS_ADMIN)) {
		if (change_irq || change_port || (unsigned)new_serial.baud_base != port->uartclk / 16 ||
		    close_delay != state->close_delay || closing_wait != state->closing_wait ||
		    (new_serial.xmit_fifo_size && (unsigned)new_serial.xmit_fifo_size != port->fifosize) ||
		    (((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0))
			return -EPERM;
		port->flags = (port->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
		port->custom_divisor = (unsigned)new_serial.custom_divisor;
		goto check_and_exit;
	}
	if (port->ops->verify_port)
		retval = port->ops->verify_port(port, &new_serial);
	// The clock is sixteen times the base: a base whose clock does not fit
	// would leave the speed calculations a clock of 0 to divide by.
	if (new_serial.irq >= 224 || new_serial.irq < 0 || new_serial.baud_base < 9600 ||
	    (unsigned)new_serial.baud_base > ~0U / 16)
		retval = -EINVAL;
	if (retval)
		return retval;
	if (change_port || change_irq) {
		// A blocked opener has taken itself out of state->count, so the two are added to find all
		// users. The caller's own open makes up the one that is allowed.
		if (state->count + (state->info ? state->info->blocked_open : 0) > 1)
			return -EBUSY;
		if (state->info)
			uart_shutdown(state);
	}
	if (change_port) {
		unsigned long old_iobase = port->iobase;
		u64 old_mapbase = port->mapbase;
		unsigned int old_type = port->type, old_hub6 = port->hub6, old_iotype = port->iotype,
			     old_shift = port->regshift;
		// The old region is released before the new one is requested, since the two may overlap.
		if (old_type != 0)
			port->ops->release_port(port);
		port->iobase = new_port;
		port->type = (unsigned)new_serial.type;
		port->hub6 = (unsigned char)new_serial.hub6;
		port->iotype = (unsigned char)new_serial.io_type;
		port->regshift = (unsigned char)new_serial.iomem_reg_shift;
		port->mapbase = (unsigned long)new_serial.iomem_base;
		if (port->type != 0) {
			retval = port->ops->request_port(port);
		} else {
			retval = 0;
		}
		// The new region was refused, so the old description is put back and its region claimed
		// again. If that fails too, the port becomes type 0, for it no longer owns any region.
		if (retval && old_type != 0) {
			port->iobase = (unsigned)old_iobase;
			port->type = old_type;
			port->hub6 = (unsigned char)old_hub6;
			port->iotype = (unsigned char)old_iotype;
			port->regshift = (unsigned char)old_shift;
			port->mapbase = old_mapbase;
			if (port->ops->request_port(port))
				port->type = 0;
			return -EBUSY;
		}
	}
	if (change_irq)
		port->irq = (unsigned)new_serial.irq;
	if (!(port->flags & UPF_FIXED_PORT))
		port->uartclk = (unsigned)new_serial.baud_base * 16;
	port->flags = (port->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
	port->custom_divisor = (unsigned)new_serial.custom_divisor;
	state->close_delay = close_delay;
	state->closing_wait = closing_wait;
	if (new_serial.xmit_fifo_size)
		port->fifosize = (unsigned)new_serial.xmit_fifo_size;
	if (state->info && state->info->tty)
		state->info->tty->low_latency = (port->flags & UPF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
	retval = 0;
	// With no hardware or no line state there is nothing running to update; the stored settings
	// take effect at the next start.
	if (port->type == 0 || !state->info)
		return 0;
	if (state->info->flags & UIF_INITIALIZED) {
		// The speed flags and the custom divisor change the real rate without any change in
		// termios, so uart_set_termios would not notice. The hardware is programmed again here.
		if (((old_flags ^ port->flags) & UPF_SPD_MASK) || old_custom_divisor != port->custom_divisor) {
			if (port->flags & UPF_SPD_MASK) {
				char buf[64];
				printk(KERN_NOTICE "%s sets custom speed on %s. This is deprecated.\n", current->comm,
				       tty_name(state->info->tty, buf));
			}
			uart_change_speed(state, nullptr);
		}
	} else {
		// Reached when the line was shut down above for a new address or interrupt, or was not
		// running before, as with a port that has just been given a type.
		retval = uart_startup(state, 1);
	}
	return retval;
}

static int uart_tiocmget(struct tty_struct *tty, struct file *file)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->port;
	MutexGuard guard(&state->mutex);
	if ((file && tty_hung_up_p(file)) || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	SpinIrqSaveGuard lguard(&port->lock);
	// The outputs come from the software copy and the inputs from the hardware; OR-ing them gives
	// the full set of modem lines.
	return (int)(port->mctrl | port->ops->get_mctrl(port));
}

static int uart_tiocmset(struct tty_struct *tty, struct file *file, unsigned int set, unsigned int clear)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	MutexGuard guard(&state->mutex);
	if ((file && tty_hung_up_p(file)) || test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	uart_update_mctrl(state->port, set, clear);
	return 0;
}

static void uart_break_ctl(struct tty_struct *tty, int break_state)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	MutexGuard guard(&state->mutex);
	// A break that waited for the drain may find the port removed. The
	// port is read once: removal marks it dead under this mutex before
	// it clears the pointer, outside it.
	struct uart_port *port = ACCESS_ONCE(state->port);
	if (port && !(port->flags & UPF_DEAD) && port->type != 0)
		port->ops->break_ctl(port, break_state);
}

// Probes the hardware again at an administrator's request. The line is shut down and its region
// released first, so that config_port can claim and test it, and then started again with full
// initialisation. It is refused with -EBUSY unless the caller is the line's sole user.
static int uart_do_autoconfig(struct uart_state *state)
{
	struct uart_port *port = state->port;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (mutex_lock_interruptible(&state->mutex))
		return -ERESTARTSYS;
	int ret = -EBUSY;
	if (state->count == 1) {
		uart_shutdown(state);
		if (port->type != 0)
			port->ops->release_port(port);
		int flags = 1;
		if (port->flags & UPF_AUTO_IRQ)
			flags |= 2;
		port->ops->config_port(port, flags);
		ret = uart_startup(state, 1);
	}
	mutex_unlock(&state->mutex);
	return ret;
}

// A hang-up or shutdown of the line wakes the waiters, and no modem
// change can follow it (the port's interrupts are off): they leave with
// the error a wait begun then would get. So does a removal of the port,
// which marks it dead under the line mutex: a sleeper joins the queue
// under that mutex too, so the removal sees every sleeper it must wait
// for, and the line state stays until the last has left.
static int uart_wait_modem_status(struct uart_state *state, struct tty_struct *tty, struct file *filp,
				  unsigned long arg)
{
	struct uart_port *port = state->port;
	struct uart_counters cprev, cnow;
	struct uart_info *info;
	DECLARE_WAITQUEUE(wait, current);
	{
		MutexGuard guard(&state->mutex);
		// The mark and error tests and the joining of the queue share one hold of the mutex, so
		// neither a shutdown nor a removal can slip in between them.
		if ((port->flags & UPF_DEAD) || tty_hung_up_p(filp) || test_bit(TTY_IO_ERROR, &tty->flags))
			return -EIO;
		info = state->info;
		{
			SpinIrqSaveGuard lguard(&port->lock);
			// The counts are taken before the modem interrupts are enabled, under the same lock,
			// so the first change they report already differs from this copy.
			cprev = port->icount;
			port->ops->enable_ms(port);
		}
		add_wait_queue(&info->delta_msr_wait, &wait);
	}
	int ret;
	for (;;) {
		{
			SpinIrqSaveGuard guard(&port->lock);
			cnow = port->icount;
		}
		// The state is set before the hang-up, error and dead tests. A wake that comes between
		// those tests and schedule() then makes the task runnable again instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (((arg & TIOCI_M_RNG) && cnow.rng != cprev.rng) || ((arg & TIOCI_M_DSR) && cnow.dsr != cprev.dsr) ||
		    ((arg & TIOCI_M_CD) && cnow.dcd != cprev.dcd) || ((arg & TIOCI_M_CTS) && cnow.cts != cprev.cts)) {
			ret = 0;
			break;
		}
		if (tty_hung_up_p(filp) || test_bit(TTY_IO_ERROR, &tty->flags) || (port->flags & UPF_DEAD)) {
			ret = -EIO;
			break;
		}
		schedule();
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		cprev = cnow;
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&info->delta_msr_wait, &wait);
	// Neither the port nor the line state is touched from here on.
	wake_up(&uart_sleepers_left);
	return ret;
}

static int uart_get_count(struct uart_state *state, struct serial_counters *icnt)
{
	// Filled in under the port lock so that the counters belong to one moment, then copied out
	// after the lock is dropped, because copy_to_user may fault and sleep.
	struct serial_counters icount;
	memset(&icount, 0, sizeof(icount));
	{
		SpinIrqSaveGuard guard(&state->port->lock);
		struct uart_counters c = state->port->icount;
		icount.cts = (int)c.cts;
		icount.dsr = (int)c.dsr;
		icount.rng = (int)c.rng;
		icount.dcd = (int)c.dcd;
		icount.rx = (int)c.rx;
		icount.tx = (int)c.tx;
		icount.frame = (int)c.frame;
		icount.overrun = (int)c.overrun;
		icount.parity = (int)c.parity;
		icount.brk = (int)c.brk;
		icount.buf_overrun = (int)c.buf_overrun;
	}
	return copy_to_user(icnt, &icount, sizeof(icount)) ? -EFAULT : 0;
}

// Reports whether the transmitter is empty. The hardware's answer covers its own registers, so bit
// 0 is cleared while a flow control character waits or the ring holds data that is free to go.
// Data held back by a stopped terminal does not count.
static int uart_get_lsr_info(struct uart_state *state, unsigned int *value)
{
	struct uart_port *port = state->port;
	unsigned int result = port->ops->tx_empty(port);
	if (port->x_char ||
	    (uart_circ_chars_pending(&state->info->xmit) > 0 && !state->info->tty->stopped &&
	     !state->info->tty->hw_stopped))
		result &= ~1u;
	return put_user(result, value);
}

static int uart_ioctl(struct tty_struct *tty, struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	void *uarg = (void *)arg;
	// These requests are served even with TTY_IO_ERROR set, since they are the means of
	// configuring a port that has no type or failed to start. uart_set_info and uart_do_autoconfig
	// take the line mutex themselves, so they cannot be called with it held.
	switch (cmd) {
	case TIOCI_GSERIAL:
		return uart_get_info(state, (struct serial_settings *)uarg);
	case TIOCI_SSERIAL:
		return uart_set_info(state, (struct serial_settings *)uarg);
	case TIOCI_SERCONFIG:
		return uart_do_autoconfig(state);
	case TIOCI_SERGWILD:
	case TIOCI_SERSWILD:
		return 0;
	}
	if (test_bit(TTY_IO_ERROR, &tty->flags))
		return -EIO;
	// Handled before the mutex is taken: the modem wait locks it itself and then sleeps without
	// it, and the counters need just the port lock.
	switch (cmd) {
	case TIOCI_MIWAIT:
		return uart_wait_modem_status(state, tty, filp, arg);
	case TIOCI_GICOUNT:
		return uart_get_count(state, (struct serial_counters *)uarg);
	}
	MutexGuard guard(&state->mutex);
	if (tty_hung_up_p(filp))
		return -EIO;
	if (cmd == TIOCI_SERGETLSR)
		return uart_get_lsr_info(state, (unsigned int *)uarg);
	// The driver's own ioctl runs with the line mutex held, so it must not call anything here that
	// takes that mutex.
	if (state->port->ops->ioctl)
		return state->port->ops->ioctl(state->port, cmd, arg);
	return -ENOIOCTLCMD;
}

static void uart_set_termios(struct tty_struct *tty, struct ktermios *old_termios)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	unsigned int cflag = tty->termios->c_cflag;
#define RELEVANT_IFLAG(iflag) ((iflag) & (IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK))
	// A change that affects neither the speed, the character format nor the error handling needs
	// no work from the hardware, and skipping it avoids disturbing characters in flight.
	if (cflag == old_termios->c_cflag && tty->termios->c_ispeed == old_termios->c_ispeed &&
	    tty->termios->c_ospeed == old_termios->c_ospeed &&
	    RELEVANT_IFLAG(tty->termios->c_iflag ^ old_termios->c_iflag) == 0)
		return;
#undef RELEVANT_IFLAG
	uart_change_speed(state, old_termios);
	// Going to B0 is a request to hang up, so both outputs are dropped.
	if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD))
		uart_clear_mctrl(state->port, TIOCI_M_RTS | TIOCI_M_DTR);
	if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned int mask = TIOCI_M_DTR;
		// Leaving B0 raises the outputs again. RTS stays low if hardware flow control is on and
		// the terminal is throttled, since uart_throttle lowered it and uart_unthrottle will raise
		// it.
		if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tty->flags))
			mask |= TIOCI_M_RTS;
		uart_set_mctrl(state->port, mask);
	}
	// Once CTS is no longer watched, nothing would release output that it had stopped, so the hold
	// is lifted and the ring restarted here.
	if ((old_termios->c_cflag & CRTSCTS) && !(cflag & CRTSCTS)) {
		SpinIrqSaveGuard guard(&state->port->lock);
		tty->hw_stopped = 0;
		__uart_start(tty);
	}
	if (!(old_termios->c_cflag & CRTSCTS) && (cflag & CRTSCTS)) {
		SpinIrqSaveGuard guard(&state->port->lock);
		// CTS is sampled as flow control is turned on, because a line that is already low produces
		// no change to react to.
		if (!(state->port->ops->get_mctrl(state->port) & TIOCI_M_CTS)) {
			tty->hw_stopped = 1;
			state->port->ops->stop_tx(state->port);
		}
	}
}

static bool uart_port_dead(const struct uart_port *port) { return ACCESS_ONCE(port->flags) & UPF_DEAD; }

// A drainer counts itself in where it sees the dead mark that a removal
// sets first, and stops polling once that mark is set: the removal waits
// for the count to fall before the port and the line state go.
static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	struct uart_info *info;
	{
		SpinIrqSaveGuard guard(&uart_detach_lock);
		port = state->port;
		info = state->info;
		// A FIFO size of 0 is turned away because the polling interval below divides by it.
		if (!port || !info || (port->flags & UPF_DEAD) || port->type == 0 || port->fifosize == 0)
			return;
		info->drainers++;
	}
	// Takes back the slack added in uart_update_timeout and divides by the FIFO size, giving the
	// time for one character; a fifth of that is the polling interval, at least one jiffy. With a
	// timeout of 36, HZ at 1000 and a 16-byte FIFO: (36 - 20) / 16 = 1, then 1 / 5 = 0, raised to
	// 1.
	unsigned long char_time = (port->timeout - HZ / 50) / port->fifosize;
	char_time = char_time / 5;
	if (char_time == 0)
		char_time = 1;
	if (timeout && (unsigned long)timeout < char_time)
		char_time = (unsigned long)timeout;
	// A timeout of 0 or an overlong one becomes twice the FIFO time, 72 jiffies for the example
	// above, so a transmitter stuck by flow control cannot hold the caller for ever.
	if (timeout == 0 || timeout > 2 * (int)port->timeout)
		timeout = 2 * (int)port->timeout;
	unsigned long expire = jiffies + (unsigned long)timeout;
	while (!uart_port_dead(port) && !port->ops->tx_empty(port)) {
		DEFINE_WAIT(wait);
		prepare_to_wait(&uart_drainers_wait, &wait, TASK_INTERRUPTIBLE);
		// The dead mark is read again after joining the queue. A removal that set it and sent its
		// wake before that point would otherwise be slept through.
		if (!uart_port_dead(port) && !signal_pending(current))
			schedule_timeout(char_time);
		finish_wait(&uart_drainers_wait, &wait);
		if (signal_pending(current))
			break;
		if (time_after(jiffies, expire))
			break;
	}
	{
		SpinIrqSaveGuard guard(&uart_detach_lock);
		// Uses the pointer saved on entry. It stays valid because the removal frees the line state
		// after this count has reached zero.
		info->drainers--;
	}
	// Neither the port nor the line state is touched from here on.
	wake_up(&uart_sleepers_left);
}

// Gives up one use of the line, and on the last one drains the output, shuts the hardware down and
// lets blocked openers go. The mutex is held throughout, the drains included, so new opens and a
// removal wait until it is over.
static void uart_close(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	if (!state || !state->port)
		return;
	struct uart_port *port = state->port;
	MutexGuard guard(&state->mutex);
	// uart_hangup has already shut the line down and set the count to 0, so a hung-up file has
	// nothing left to give back.
	if (tty_hung_up_p(filp))
		return;
	// The terminal's count says this is the last user. The line's count is brought into agreement,
	// or the shutdown below would be skipped and the line left running.
	if (tty->count == 1 && state->count != 1) {
		printk(KERN_ERR "uart_close: bad serial port count; tty->count is 1, state->count is %d\n",
		       state->count);
		state->count = 1;
	}
	if (--state->count < 0) {
		printk(KERN_ERR "uart_close: bad serial port count for %s: %d\n", tty->name, state->count);
		state->count = 0;
	}
	if (state->count)
		return;
	tty->closing = 1;
	// The ring is drained first, for up to closing_wait milliseconds; the wait further down covers
	// what is left in the transmitter. Both must precede uart_shutdown, which frees the ring.
	if (state->closing_wait != USF_CLOSING_WAIT_NONE)
		tty_wait_until_sent(tty, (long)msecs_to_jiffies(state->closing_wait));
	if (state->info->flags & UIF_INITIALIZED) {
		{
			SpinIrqSaveGuard lguard(&port->lock);
			// Reception stops before the last drain so that no further input arrives for a
			// terminal that is closing.
			port->ops->stop_rx(port);
		}
		uart_wait_until_sent(tty, (int)port->timeout);
	}
	uart_shutdown(state);
	uart_flush_buffer(tty);
	tty_ldisc_flush(tty);
	tty->closing = 0;
	state->info->tty = nullptr;
	// With openers waiting, the line stays powered and DTR is left in its shut-down state for
	// close_delay, so a modem has time to notice. Without any, the port is powered down, unless
	// the console still prints through it.
	if (state->info->blocked_open) {
		if (state->close_delay)
			msleep_interruptible(state->close_delay);
	} else if (!uart_console(port)) {
		uart_change_pm(state, 3);
	}
	state->info->flags &= ~UIF_NORMAL_ACTIVE;
	// Blocked openers wake to find no terminal on the line and return -EAGAIN.
	wake_up_interruptible(&state->info->open_wait);
}

// Ends the current session at once, without draining. The terminal pointer is cleared after
// uart_shutdown, which still needs it to set the error mark and read HUPCL. Both queues are woken
// so that blocked openers and modem waiters see the change.
static void uart_hangup(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	MutexGuard guard(&state->mutex);
	if (state->info && (state->info->flags & UIF_NORMAL_ACTIVE)) {
		uart_flush_buffer(tty);
		uart_shutdown(state);
		state->count = 0;
		state->info->flags &= ~UIF_NORMAL_ACTIVE;
		state->info->tty = nullptr;
		wake_up_interruptible(&state->info->open_wait);
		wake_up_interruptible(&state->info->delta_msr_wait);
	}
}

static void uart_update_termios(struct uart_state *state)
{
	struct tty_struct *tty = state->info->tty;
	struct uart_port *port = state->port;
	// The first opener of a console line takes over the settings that uart_set_options stored, so
	// the console's speed is kept. The stored value is zeroed so that later opens follow the
	// terminal's own termios.
	if (uart_console(port) && port->cons->cflag) {
		tty->termios->c_cflag = (tcflag_t)port->cons->cflag;
		port->cons->cflag = 0;
	}
	if (!test_bit(TTY_IO_ERROR, &tty->flags)) {
		uart_change_speed(state, nullptr);
		if (tty->termios->c_cflag & CBAUD)
			uart_set_mctrl(port, TIOCI_M_DTR | TIOCI_M_RTS);
	}
}

// state->mutex held.
static int uart_block_til_ready(struct file *filp, struct uart_state *state)
{
	DECLARE_WAITQUEUE(wait, current);
	struct uart_info *info = state->info;
	struct uart_port *port = state->port;
	info->blocked_open++;
	// A waiting opener does not count as a user, or the close of an active one would not see
	// itself as the last. The count is restored on the way out, whatever the result, for
	// uart_close to give back.
	state->count--;
	add_wait_queue(&info->open_wait, &wait);
	for (;;) {
		// Set before the conditions are tested, so that a wake arriving between a test and
		// schedule() is kept.
		set_current_state(TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(filp) || info->tty == nullptr || (port->flags & UPF_DEAD))
			break;
		if (!(info->flags & UIF_INITIALIZED))
			break;
		// A non-blocking open, a line with CLOCAL, or one marked with an I/O error does not wait
		// for carrier.
		if ((filp->f_flags & O_NONBLOCK) || (info->tty->termios->c_cflag & CLOCAL) ||
		    test_bit(TTY_IO_ERROR, &info->tty->flags))
			break;
		// DTR is raised on each pass, since a modem will not answer until it sees it and a close
		// may have dropped it meanwhile. At B0 it stays low.
		if (info->tty->termios->c_cflag & CBAUD)
			uart_set_mctrl(port, TIOCI_M_DTR);
		unsigned int mctrl;
		{
			SpinIrqSaveGuard guard(&port->lock);
			port->ops->enable_ms(port);
			mctrl = port->ops->get_mctrl(port);
		}
		if (mctrl & TIOCI_M_CAR)
			break;
		// The mutex is released for the sleep so that closes, hang-ups and a removal can proceed.
		// Everything learned before it may have changed, and the loop tests it all again.
		mutex_unlock(&state->mutex);
		schedule();
		mutex_lock(&state->mutex);
		if (signal_pending(current))
			break;
	}
	set_current_state(TASK_RUNNING);
	remove_wait_queue(&info->open_wait, &wait);
	state->count++;
	info->blocked_open--;
	bool dead = port->flags & UPF_DEAD;
	if (dead)
		wake_up(&uart_sleepers_left);
	if (signal_pending(current))
		return -ERESTARTSYS;
	// Reports -EAGAIN when the line was closed, hung up or removed during the wait, as opposed to
	// a carrier that arrived.
	if (!info->tty || tty_hung_up_p(filp) || dead)
		return -EAGAIN;
	return 0;
}

// On success it returns with state->mutex held and one use counted, and the caller must release
// both. On failure it returns an error pointer with the mutex free and the count unchanged.
static struct uart_state *uart_get(struct uart_driver *drv, int line)
{
	struct uart_state *state = drv->state + line;
	if (mutex_lock_interruptible(&state->mutex))
		return (struct uart_state *)ERR_PTR(-ERESTARTSYS);
	state->count++;
	if (!state->port || (state->port->flags & UPF_DEAD)) {
		state->count--;
		mutex_unlock(&state->mutex);
		return (struct uart_state *)ERR_PTR(-ENXIO);
	}
	// The line state is made at the first open and kept across closes, until uart_remove_one_port
	// frees it. The port is given the same pointer so that the driver's interrupt code can reach
	// the ring.
	if (!state->info) {
		state->info = (struct uart_info *)kzalloc(sizeof(struct uart_info), GFP_KERNEL);
		if (!state->info) {
			state->count--;
			mutex_unlock(&state->mutex);
			return (struct uart_state *)ERR_PTR(-ENOMEM);
		}
		init_waitqueue_head(&state->info->open_wait);
		init_waitqueue_head(&state->info->delta_msr_wait);
		tasklet_init(&state->info->tlet, uart_tasklet_action, (unsigned long)state);
		state->port->info = state->info;
	}
	return state;
}

static int uart_open(struct tty_struct *tty, struct file *filp)
{
	struct uart_driver *drv = (struct uart_driver *)tty->driver->driver_state;
	int line = tty->index;
	if (line >= tty->driver->num)
		return -ENODEV;
	struct uart_state *state = uart_get(drv, line);
	if (IS_ERR(state))
		return (int)PTR_ERR(state);
	tty->driver_data = state;
	tty->low_latency = (state->port->flags & UPF_LOW_LATENCY) ? 1 : 0;
	tty->alt_speed = 0;
	state->info->tty = tty;
	if (tty_hung_up_p(filp)) {
		// Given back here because uart_close returns for a hung-up file before it counts down. A
		// failure further on keeps the count, which uart_close then drops.
		state->count--;
		mutex_unlock(&state->mutex);
		return -EAGAIN;
	}
	// The first user powers the port up before uart_startup touches its registers.
	if (state->count == 1)
		uart_change_pm(state, 0);
	int retval = uart_startup(state, 0);
	if (retval == 0)
		retval = uart_block_til_ready(filp, state);
	// Still under the mutex: once it is let go, a removal may free the
	// line state.
	if (retval == 0 && !(state->info->flags & UIF_NORMAL_ACTIVE)) {
		state->info->flags |= UIF_NORMAL_ACTIVE;
		uart_update_termios(state);
	}
	mutex_unlock(&state->mutex);
	return retval;
}

static const char *uart_type(struct uart_port *port)
{
	const char *str = port->ops->type ? port->ops->type(port) : nullptr;
	return str ? str : "unknown";
}

// Writes one line of text for a port and returns its length, or 0 for an empty slot. The counters
// and modem lines are left out for a port without a type and for callers without CAP_SYS_ADMIN.
static int uart_line_info(char *buf, struct uart_driver *drv, int i)
{
	struct uart_state *state = drv->state + i;
	struct uart_port *port = state->port;
	if (!port)
		return 0;
	bool mmio = port->iotype >= UPIO_MEM;
	int ret = sprintf(buf, "%d: uart:%s %s%08llX irq:%d", port->line, uart_type(port), mmio ? "mmio:0x" : "port:",
			  mmio ? (unsigned long long)port->mapbase : (unsigned long long)port->iobase, port->irq);
	if (port->type == 0 || !capable(CAP_SYS_ADMIN)) {
		strcat(buf, "\n");
		return ret + 1;
	}
	unsigned int status;
	{
		MutexGuard guard(&state->mutex);
		int pm_state = state->pm_state;
		// An idle port is powered up for the register read and then returned to the state it was
		// in.
		if (pm_state)
			uart_change_pm(state, 0);
		{
			SpinIrqSaveGuard lguard(&port->lock);
			status = port->ops->get_mctrl(port);
		}
		if (pm_state)
			uart_change_pm(state, pm_state);
	}
	ret += sprintf(buf + ret, " tx:%d rx:%d", port->icount.tx, port->icount.rx);
	if (port->icount.frame)
		ret += sprintf(buf + ret, " fe:%d", port->icount.frame);
	if (port->icount.parity)
		ret += sprintf(buf + ret, " pe:%d", port->icount.parity);
	if (port->icount.brk)
		ret += sprintf(buf + ret, " brk:%d", port->icount.brk);
	if (port->icount.overrun)
		ret += sprintf(buf + ret, " oe:%d", port->icount.overrun);
	char stat_buf[32];
	stat_buf[0] = stat_buf[1] = 0;
	struct {
		unsigned bit;
		const char *text;
		bool from_mctrl;
	} const items[] = {{TIOCI_M_RTS, "|RTS", true}, {TIOCI_M_CTS, "|CTS", false}, {TIOCI_M_DTR, "|DTR", true},
			   {TIOCI_M_DSR, "|DSR", false}, {TIOCI_M_CAR, "|CD", false},  {TIOCI_M_RNG, "|RI", false}};
	for (const auto &it : items) {
		// RTS and DTR are outputs and come from the software copy; the rest are inputs read from
		// the hardware. The length test leaves room for the newline and the terminator.
		unsigned v = it.from_mctrl ? port->mctrl : status;
		if ((v & it.bit) && strlen(stat_buf) + strlen(it.text) + 2 < sizeof(stat_buf))
			strcat(stat_buf, it.text);
	}
	// Turns the first separator into a space, so that "|RTS|CTS" prints as " RTS|CTS".
	if (stat_buf[0])
		stat_buf[0] = ' ';
	strcat(stat_buf, "\n");
	ret += sprintf(buf + ret, "%s", stat_buf);
	return ret;
}

// Produces the text from the top on each call and returns the window that starts at off. Begin is
// the file offset of the first byte in the page, and len the number of bytes held there.
static int uart_read_proc(char *page, char **start, long off, int count, int *eof, void *data)
{
	struct tty_driver *ttydrv = (struct tty_driver *)data;
	struct uart_driver *drv = (struct uart_driver *)ttydrv->driver_state;
	int len = sprintf(page, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	long begin = 0;
	for (int i = 0; i < drv->nr && len < (int)PAGE_SIZE - 96; i++) {
		len += uart_line_info(page + len, drv, i);
		if (len + begin > off + count)
			goto done;
		// Text that ends before the window is discarded and its space used again. With off at 100
		// and 40 bytes so far, begin becomes 40 and len returns to 0.
		if (len + begin < off) {
			begin += len;
			len = 0;
		}
	}
	*eof = 1;
done:
	if (off >= len + begin)
		return 0;
	*start = page + (off - begin);
	// With off 100, begin 80, len 60 and count 30, the start is page + 20, 40 bytes remain, and 30
	// are returned.
	return (count < begin + len - off) ? count : (int)(begin + len - off);
}

// ---- Console helpers -----------------------------------------------------------------------

KAPI void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			     void (*putchar)(struct uart_port *, int))
{
	// A carriage return goes before each newline, so "a\n" is sent as a, CR, LF.
	for (unsigned int i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, *s);
	}
}

KAPI struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co)
{
	int idx = co->index;
	// Keeps the requested port if its index is in range and it has an address; otherwise the first
	// port with one is taken. The console's index is rewritten to match the choice.
	if (idx < 0 || idx >= nr || (ports[idx].iobase == 0 && ports[idx].membase == nullptr))
		for (idx = 0; idx < nr; idx++)
			if (ports[idx].iobase != 0 || ports[idx].membase != nullptr)
				break;
	co->index = (short)idx;
	return ports + idx;
}

// Reads a string such as "115200n8r" into baud 115200, parity 'n', 8 bits and flow 'r'. Parity,
// bits and flow are left untouched when the string ends before them, so the caller sets defaults
// first. The baud is written in any case, as 0 if there are no digits.
KAPI void uart_parse_options(char *options, int *baud, int *parity, int *bits, int *flow)
{
	char *s = options;
	*baud = (int)simple_strtoul(s, nullptr, 10);
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

struct baud_rates {
	unsigned int rate;
	unsigned int cflag;
};

// Ordered from fast to slow, because uart_set_options takes the first rate not above the request.
// The entry with rate 0 ends the search and supplies the default.
static const struct baud_rates baud_rates[] = {
	{921600, B921600}, {460800, B460800}, {230400, B230400}, {115200, B115200}, {57600, B57600},
	{38400, B38400},   {19200, B19200},   {9600, B9600},     {4800, B4800},     {2400, B2400},
	{1200, B1200},     {0, B38400}};

// Sets up a port for console use before any terminal exists. The chosen flags go to the driver and
// into co->cflag, from which the first open and a resume take them.
KAPI int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow)
{
	static struct ktermios dummy;
	// The console prints before uart_add_one_port runs, so the lock has to be ready here. That
	// function leaves the lock of an enabled console alone.
	spin_lock_init(&port->lock);
	struct ktermios termios;
	memset(&termios, 0, sizeof(termios));
	termios.c_cflag = CREAD | HUPCL | CLOCAL;
	int i;
	// A request for 100000 gives 57600. One below 1200, such as 300, runs to the end entry and
	// gives 38400.
	for (i = 0; baud_rates[i].rate; i++)
		if (baud_rates[i].rate <= (unsigned)baud)
			break;
	termios.c_cflag |= baud_rates[i].cflag;
	termios.c_cflag |= bits == 7 ? CS7 : CS8;
	switch (parity) {
	case 'o':
	case 'O':
		// Odd parity needs both flags, so it falls through to pick up PARENB as well.
		termios.c_cflag |= PARODD;
		[[fallthrough]];
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}
	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;
	// Recorded in the software copy so that later modem updates, which start from this value, keep
	// DTR up.
	port->mctrl |= TIOCI_M_DTR;
	port->ops->set_termios(port, &termios, &dummy);
	co->cflag = (int)termios.c_cflag;
	return 0;
}

KAPI struct tty_driver *uart_console_device(struct console *co, int *index)
{
	// The console's data pointer must hold the uart_driver, whose terminal driver exists once
	// uart_register_driver has run.
	struct uart_driver *p = (struct uart_driver *)co->data;
	*index = co->index;
	return p->tty_driver;
}

// ---- Driver and port registration -------------------------------------------------------

static void uart_configure_port(struct uart_driver *drv, struct uart_state *state, struct uart_port *port)
{
	// A port without any address is an empty slot: it stays registered, so that uart_set_info can
	// describe it later, but nothing is probed or printed. The caller holds port_mutex and the
	// line mutex.
	if (!port->iobase && !port->mapbase && !port->membase)
		return;
	if (port->flags & UPF_BOOT_AUTOCONF) {
		// The type is cleared before the probe, so a port whose config_port finds nothing stays at
		// 0 and skips the rest.
		port->type = 0;
		int flags = 1;
		if (port->flags & UPF_AUTO_IRQ)
			flags |= 2;
		port->ops->config_port(port, flags);
	}
	if (port->type != 0) {
		char address[64];
		switch (port->iotype) {
		case UPIO_PORT:
			snprintf(address, sizeof(address), "I/O 0x%x", port->iobase);
			break;
		case UPIO_HUB6:
			snprintf(address, sizeof(address), "I/O 0x%x offset 0x%x", port->iobase, port->hub6);
			break;
		case UPIO_MEM:
		case UPIO_MEM32:
		case UPIO_AU:
		case UPIO_TSI:
		case UPIO_DWAPB:
			snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
			break;
		default:
			strlcpy(address, "*unknown*", sizeof(address));
			break;
		}
		printk(KERN_INFO "%s%s%s%d at %s (irq = %d) is a %s\n", "", "", drv->dev_name, port->line, address,
		       port->irq, uart_type(port));
		uart_change_pm(state, 0);
		{
			SpinIrqSaveGuard guard(&port->lock);
			// Drops all modem outputs, so a connected modem does not see a ready terminal before
			// the line is opened.
			port->ops->set_mctrl(port, 0);
		}
		// The console is registered now that its port is probed and powered. One that is already
		// enabled from early boot is not registered twice.
		if (port->cons && !(port->cons->flags & CONSOLE_ENABLED))
			register_console(port->cons);
		if (!uart_console(port))
			uart_change_pm(state, 3);
	}
}

static const struct tty_operations uart_ops = {
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.read_proc = uart_read_proc,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
};

// Allocates one line state per possible port and registers a terminal driver over them. The ports
// come later, through uart_add_one_port; until then uart_get answers -ENXIO for the line. A
// failure frees all that was allocated and clears the pointers, so the call can be repeated.
KAPI int uart_register_driver(struct uart_driver *drv)
{
	BUG_ON(drv->state);
	drv->state = (struct uart_state *)kzalloc(sizeof(struct uart_state) * (size_t)drv->nr, GFP_KERNEL);
	if (!drv->state)
		return -ENOMEM;
	struct tty_driver *normal = alloc_tty_driver(drv->nr);
	if (!normal) {
		kfree(drv->state);
		drv->state = nullptr;
		return -ENOMEM;
	}
	drv->tty_driver = normal;
	normal->owner = drv->owner;
	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_TYPE_NORMAL;
	normal->init_termios = tty_std_termios;
	// CLOCAL is among the defaults, so with them an open does not wait for carrier.
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	normal->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV;
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);
	for (int i = 0; i < drv->nr; i++) {
		struct uart_state *state = drv->state + i;
		// Both times are in milliseconds. The mutexes and delays are set before the terminal
		// driver is registered, since a line may be opened from then on.
		state->close_delay = 500;
		state->closing_wait = 30000;
		mutex_init(&state->mutex);
	}
	int retval = tty_register_driver(normal);
	if (retval < 0) {
		put_tty_driver(normal);
		kfree(drv->state);
		drv->state = nullptr;
		drv->tty_driver = nullptr;
	}
	return retval;
}

// Ports must have been removed first: uart_remove_one_port works through drv->state and frees the
// line states hanging from it, while this function frees just the array. The terminal driver goes
// before the array, so no new operation can reach a line.
KAPI void uart_unregister_driver(struct uart_driver *drv)
{
	struct tty_driver *p = drv->tty_driver;
	tty_unregister_driver(p);
	put_tty_driver(p);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

// Attaches a port to its line's slot, probes it and creates its terminal device. A line outside
// the driver's range, or one that already has a port, gives -EINVAL.
KAPI int uart_add_one_port(struct uart_driver *drv, struct uart_port *port)
{
	BUG_ON(in_interrupt());
	if (port->line >= (unsigned)drv->nr)
		return -EINVAL;
	struct uart_state *state = drv->state + port->line;
	MutexGuard pguard(&port_mutex);
	MutexGuard sguard(&state->mutex);
	if (state->port)
		return -EINVAL;
	state->port = port;
	// Matches no real state, so the first power change is passed on to the driver.
	state->pm_state = -1;
	port->cons = drv->cons;
	port->info = state->info;
	// An enabled console may be printing under this lock at this moment, and uart_set_options has
	// initialised it already.
	if (!(uart_console(port) && (port->cons->flags & CONSOLE_ENABLED)))
		spin_lock_init(&port->lock);
	uart_configure_port(drv, state, port);
	struct device *dev = tty_register_device(drv->tty_driver, port->line, port->dev);
	// A missing device node is logged and the port kept, since the console and the line itself
	// work without it.
	if (IS_ERR(dev))
		printk(KERN_ERR "Cannot register tty device on line %d\n", port->line);
	// Until this is cleared, uart_get turns openers away from a port description used before. The
	// line mutex is still held, so an opener sees the port fully set up.
	port->flags &= ~UPF_DEAD;
	return 0;
}

static bool queue_empty(wait_queue_head_t *q)
{
	// Under the queue's lock: a sleeper that left has let it go.
	SpinIrqSaveGuard guard(&q->lock);
	return list_empty(&q->task_list);
}

static int uart_drainers(struct uart_info *info)
{
	SpinIrqSaveGuard guard(&uart_detach_lock);
	return info->drainers;
}

// Wakes the sleepers of a dying line until none is left on its queues:
// blocked opens find the port dead, modem-status waits and drains of the
// transmitter the same, and a close, which holds the line mutex while the
// transmitter drains, is waited for through that mutex. A line a blocked
// opener had started is then shut down, as its last close would have, for
// its port's interrupt handler reaches the line state.
static void uart_drain_sleepers(struct uart_state *state, struct uart_info *info)
{
	for (;;) {
		{
			MutexGuard guard(&state->mutex);
			if (!info->blocked_open && queue_empty(&info->open_wait) && queue_empty(&info->delta_msr_wait) &&
			    !uart_drainers(info)) {
				// A failed open leaves its terminal named here,
				// and its release may free it at any time now.
				info->tty = nullptr;
				if ((info->flags & UIF_INITIALIZED) || info->xmit.buf)
					uart_shutdown(state);
				// Every file of the line is hung up: none counts
				// in it any more.
				state->count = 0;
				return;
			}
			wake_up_interruptible_all(&info->open_wait);
			wake_up_interruptible_all(&info->delta_msr_wait);
			wake_up_interruptible_all(&uart_drainers_wait);
		}
		// Each leaver wakes the queue. The test here, without the
		// mutex, is a hint: the one above decides, and the period
		// bounds a wait the hint got wrong.
		wait_event_timeout(uart_sleepers_left,
				   !info->blocked_open && list_empty(&info->delta_msr_wait.task_list) &&
					   !ACCESS_ONCE(info->drainers),
				   HZ / 10);
	}
}

// Takes a port away while its line may be in use. The order matters: mark it dead so that no one
// new gets in, hang up the terminal, wait for the sleepers, detach the pointers, release the
// hardware, and free the line state last.
KAPI int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port)
{
	struct uart_state *state = drv->state + port->line;
	BUG_ON(in_interrupt());
	if (state->port != port)
		printk(KERN_ALERT "Removing wrong port: %p != %p\n", state->port, port);
	MutexGuard pguard(&port_mutex);
	{
		MutexGuard sguard(&state->mutex);
		// Also under the detach lock: a drainer that counts itself in
		// after this sees the mark.
		SpinIrqSaveGuard dguard(&uart_detach_lock);
		port->flags |= UPF_DEAD;
	}
	tty_unregister_device(drv->tty_driver, port->line);
	struct uart_info *info = state->info;
	// Called without the line mutex, because the hang-up comes back through uart_hangup, which
	// takes it.
	if (info && info->tty)
		tty_vhangup(info->tty);
	if (info)
		uart_drain_sleepers(state, info);
	{
		SpinIrqSaveGuard dguard(&uart_detach_lock);
		// Cleared together under the detach lock, so that uart_write_room and uart_chars_in_buffer
		// see either a complete line state or none, and the memory can then be freed.
		state->info = nullptr;
		port->info = nullptr;
	}
	if (port->type != 0)
		port->ops->release_port(port);
	port->type = 0;
	if (info) {
		// The tasklet is embedded in the line state, so it must have finished before the memory
		// goes.
		tasklet_kill(&info->tlet);
		kfree(info);
	}
	SpinIrqSaveGuard dguard(&uart_detach_lock);
	// The empty slot is what allows uart_add_one_port to use the line again, so it appears when
	// everything else is done.
	state->port = nullptr;
	return 0;
}

// Two descriptions name the same hardware when they use the same kind of access and the same
// address. For a HUB6 port the card's sub-port must match too. An access type not listed matches
// nothing.
KAPI int uart_match_port(struct uart_port *port1, struct uart_port *port2)
{
	if (port1->iotype != port2->iotype)
		return 0;
	switch (port1->iotype) {
	case UPIO_PORT:
		return port1->iobase == port2->iobase;
	case UPIO_HUB6:
		return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_AU:
	case UPIO_TSI:
	case UPIO_DWAPB:
		return port1->mapbase == port2->mapbase;
	}
	return 0;
}

// Without a power-management core the only wake source question is moot:
// suspend always quiesces the line.
KAPI int uart_suspend_port(struct uart_driver *drv, struct uart_port *port)
{
	struct uart_state *state = drv->state + port->line;
	MutexGuard guard(&state->mutex);
	// When consoles are to stay active through a suspend, the console's port is left running; the
	// resume makes the same test.
	if (!console_suspend_enabled && uart_console(port))
		return 0;
	port->suspended = 1;
	if (state->info && (state->info->flags & UIF_INITIALIZED)) {
		// Trades the running flag for the suspended one without calling uart_shutdown. The ring
		// and its unsent data are therefore kept, and uart_resume_port knows which lines to
		// restart.
		state->info->flags = (state->info->flags & ~UIF_INITIALIZED) | UIF_SUSPENDED;
		{
			SpinIrqSaveGuard lguard(&port->lock);
			port->ops->stop_tx(port);
			// Drops the outputs at the hardware but leaves port->mctrl as it was, for the resume
			// to write back.
			port->ops->set_mctrl(port, 0);
			port->ops->stop_rx(port);
		}
		// Gives the transmitter at most three sleeps of 10 ms to empty before the port is shut
		// down.
		for (int tries = 3; !port->ops->tx_empty(port) && tries; tries--)
			msleep(10);
		port->ops->shutdown(port);
	}
	if (uart_console(port))
		console_stop(port->cons);
	uart_change_pm(state, 3);
	return 0;
}

KAPI int uart_resume_port(struct uart_driver *drv, struct uart_port *port)
{
	struct uart_state *state = drv->state + port->line;
	MutexGuard guard(&state->mutex);
	if (!console_suspend_enabled && uart_console(port))
		return 0;
	if (!port->suspended)
		return 0;
	port->suspended = 0;
	uart_change_pm(state, 0);
	if (uart_console(port)) {
		struct ktermios termios;
		memset(&termios, 0, sizeof(termios));
		termios.c_cflag = (tcflag_t)port->cons->cflag;
		// The stored console settings are zeroed once a terminal has taken them over, so a value
		// of 0 means that the terminal's own settings are the current ones.
		if (state->info && state->info->tty && termios.c_cflag == 0)
			termios = *state->info->tty->termios;
		port->ops->set_termios(port, &termios, nullptr);
		console_start(port->cons);
	}
	if (state->info && (state->info->flags & UIF_SUSPENDED)) {
		port->ops->set_mctrl(port, 0);
		int ret = port->ops->startup(port);
		if (ret == 0) {
			uart_change_speed(state, nullptr);
			{
				// The speed is set before the outputs return and transmission starts, so data left
				// in the ring goes out at the right rate.
				SpinIrqSaveGuard lguard(&port->lock);
				port->ops->set_mctrl(port, port->mctrl);
				port->ops->start_tx(port);
			}
			state->info->flags |= UIF_INITIALIZED;
		} else {
			// The running flag is already clear, so this skips the driver's shutdown: it marks the
			// terminal with an I/O error, stops the tasklet and frees the ring.
			uart_shutdown(state);
		}
		state->info->flags &= ~UIF_SUSPENDED;
	}
	return 0;
}
