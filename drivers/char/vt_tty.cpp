// The virtual consoles as the rest of the system sees them: the terminal
// driver "tty" (major 4, minors 1-63, line i is console i), its TIOCKAVIX
// requests, and the system console record "tty" that prints kernel messages
// on a console.
#include <kavix/vt_kern.h>
#include <kavix/kbd_kern.h>
#include <kavix/console.h>
#include <kavix/tty.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/hardirq.h>
#include <kavix/bitops.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/kernel.h>
#include <asm/uaccess.h>

struct tty_driver *console_driver;
int kmsg_redirect;

// ---- The terminal driver --------------------------------------------------------------------

static int con_open(struct tty_struct *tty, struct file *)
{
	ConsoleSemGuard guard;
	if (tty->driver_data)
		return 0;
	int ret = vc_allocate((unsigned)tty->index);
	if (ret)
		return ret;
	struct vc_data *vc = vc_cons[tty->index].d;
	vc->tty = tty;
	tty->driver_data = vc;
	if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
		tty->winsize.ws_row = (unsigned short)vc->rows;
		tty->winsize.ws_col = (unsigned short)vc->cols;
	}
	return 0;
}

static void con_close(struct tty_struct *tty, struct file *)
{
	MutexGuard tguard(&tty_mutex);
	ConsoleSemGuard guard;
	if (tty->count != 1)
		return;
	if (auto *vc = (struct vc_data *)tty->driver_data)
		vc->tty = nullptr;
	tty->driver_data = nullptr;
}

static void con_flush_chars(struct tty_struct *tty)
{
	if (in_interrupt())
		return;
	ConsoleSemGuard guard;
	if (auto *vc = (struct vc_data *)tty->driver_data)
		if (vc_cons_allocated(vc->num))
			set_cursor(vc);
}

static int con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	int retval = do_con_write(tty, buf, count);
	con_flush_chars(tty);
	return retval;
}

static void con_put_char(struct tty_struct *tty, unsigned char ch)
{
	if (in_interrupt())
		return;
	do_con_write(tty, &ch, 1);
}

static int con_write_room(struct tty_struct *tty) { return tty->stopped ? 0 : 4096; }

static int con_chars_in_buffer(struct tty_struct *) { return 0; }

static void con_throttle(struct tty_struct *) {}

static void con_unthrottle(struct tty_struct *tty)
{
	if (auto *vc = (struct vc_data *)tty->driver_data)
		wake_up_interruptible(&vc->paste_queue);
}

// Stopped output lights scroll lock on the console's keyboard.
static void con_stop(struct tty_struct *tty)
{
	if (vc_cons_allocated((unsigned)tty->index))
		set_vc_kbd_led(&kbd_table[tty->index], VC_SCROLLOCK);
}

static void con_start(struct tty_struct *tty)
{
	if (vc_cons_allocated((unsigned)tty->index))
		clr_vc_kbd_led(&kbd_table[tty->index], VC_SCROLLOCK);
}

// The virtual-terminal ioctls belong to a later piece of the console
// work; until it lands every request falls through to the tty layer.
static int vt_ioctl(struct tty_struct *, struct file *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

static const struct tty_operations con_ops = {
	.open = con_open,
	.close = con_close,
	.write = con_write,
	.put_char = con_put_char,
	.flush_chars = con_flush_chars,
	.write_room = con_write_room,
	.chars_in_buffer = con_chars_in_buffer,
	.ioctl = vt_ioctl,
	.throttle = con_throttle,
	.unthrottle = con_unthrottle,
	.stop = con_stop,
	.start = con_start,
};

KAPI void __init vty_init(void)
{
	console_driver = alloc_tty_driver(MAX_NR_CONSOLES);
	if (!console_driver)
		panic("Couldn't allocate console driver\n");
	console_driver->owner = nullptr;
	console_driver->name = "tty";
	console_driver->name_base = 1;
	console_driver->major = 4;
	console_driver->minor_start = 1;
	console_driver->type = TTY_DRIVER_TYPE_CONSOLE;
	console_driver->init_termios = tty_std_termios;
	console_driver->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
	tty_set_operations(console_driver, &con_ops);
	if (tty_register_driver(console_driver))
		panic("Couldn't register console driver\n");
	kbd_init();
}

// ---- TIOCKAVIX ---------------------------------------------------------------------------------

KAPI int tiockavix(struct tty_struct *tty, unsigned long arg)
{
	char type, data;
	char *p = (char *)arg;
	if (tty->driver->type != TTY_DRIVER_TYPE_CONSOLE)
		return -EINVAL;
	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (get_user(type, p))
		return -EFAULT;
	switch (type) {
	case TIOCK_UNBLANKSCREEN: {
		ConsoleSemGuard guard;
		unblank_screen();
		return 0;
	}
	case TIOCK_GETSHIFTSTATE:
		return put_user((char)shift_state, p) ? -EFAULT : 0;
	case TIOCK_GETMOUSEREPORTING: {
		ConsoleSemGuard guard;
		struct vc_data *vc = vc_cons[fg_console].d;
		data = vc ? (char)vc->report_mouse : 0;
		return put_user(data, p) ? -EFAULT : 0;
	}
	case TIOCK_SETVESABLANK:
		if (get_user(data, p + 1))
			return -EFAULT;
		vesa_blank_mode = data >= 0 && data <= 3 ? data : 0;
		return 0;
	case TIOCK_SETKMSGREDIRECT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(data, p + 1))
			return -EFAULT;
		kmsg_redirect = (unsigned char)data;
		return 0;
	case TIOCK_GETFGCONSOLE:
		return fg_console;
	case TIOCK_SCROLLCONSOLE: {
		int lines;
		if (get_user(lines, (int *)(p + 4)))
			return -EFAULT;
		ConsoleSemGuard guard;
		if (struct vc_data *vc = vc_cons[fg_console].d)
			scrollfront(vc, lines);
		return 0;
	}
	case TIOCK_BLANKSCREEN: {
		ConsoleSemGuard guard;
		ignore_poke = 1;
		do_blank_screen(0);
		return 0;
	}
	case TIOCK_BLANKEDSCREEN:
		return console_blanked;
	case TIOCK_GETKMSGREDIRECT:
		return put_user((char)kmsg_redirect, p) ? -EFAULT : 0;
	}
	// The selection requests (2, 3, 5) wait for the selection code.
	return -EINVAL;
}

// ---- The system console ------------------------------------------------------------------------

static unsigned long printing; // bit 0: a print is running

// Called by printk with the console semaphore held. Text is written raw with
// the current attribute; a run of ordinary characters is drawn at once.
KAPI void vt_console_print(struct console *, const char *b, unsigned count)
{
	if (!printable || test_and_set_bit(0, &printing))
		return;
	struct vc_data *vc = vc_cons[fg_console].d;
	if (kmsg_redirect > 0 && vc_cons_allocated((unsigned)kmsg_redirect - 1))
		vc = vc_cons[kmsg_redirect - 1].d;
	if (!vc_cons_allocated((unsigned)fg_console) || vc->mode != KD_TEXT) {
		clear_bit(0, &printing);
		return;
	}
	if (vc->num == fg_console)
		hide_cursor(vc);
	auto *start = (unsigned short *)vc->pos;
	unsigned start_x = vc->x, myx = vc->x;
	int cnt = 0;
	auto flush = [&] {
		if (cnt <= 0)
			return;
		if (con_is_visible(vc))
			vc->driver->con_putcs(vc, start, cnt, (int)vc->y, (int)start_x);
		vc->x += cnt;
		if (vc->wrap_pending)
			vc->x--;
		cnt = 0;
	};
	while (count--) {
		unsigned char c = (unsigned char)*b++;
		if (c == 10 || c == 13 || c == 8 || vc->wrap_pending) {
			flush();
			if (c == 8) {
				if (vc->x) {
					vc->pos -= 2;
					vc->x--;
					vc->wrap_pending = 0;
				}
			} else {
				if (c != 13)
					lf(vc);
				cr(vc);
			}
			start = (unsigned short *)vc->pos;
			start_x = myx = vc->x;
			if (c == 10 || c == 13 || c == 8)
				continue;
		}
		*(unsigned short *)vc->pos = (unsigned short)((vc->attr << 8) | c);
		cnt++;
		if (myx == vc->cols - 1) {
			vc->wrap_pending = 1;
			continue;
		}
		vc->pos += 2;
		myx++;
	}
	if (cnt > 0) {
		if (con_is_visible(vc))
			vc->driver->con_putcs(vc, start, cnt, (int)vc->y, (int)start_x);
		vc->x += cnt;
		if (vc->x == vc->cols) {
			vc->x--;
			vc->wrap_pending = 1;
		}
	}
	set_cursor(vc);
	clear_bit(0, &printing);
}

KAPI struct tty_driver *vt_console_device(struct console *co, int *index)
{
	*index = co->index ? co->index : fg_console + 1;
	*index -= 1;
	return console_driver;
}

// A console that shows nothing would swallow the kernel messages that a
// later console (the serial line) is there to show: while console 0 is
// drawn by the dummy driver the record does not offer itself.
static int vt_console_setup(struct console *, char *) { return con_driver_map[0] == &dummy_con ? -ENODEV : 0; }

struct console vt_console_driver = {
	.name = "tty",
	.write = vt_console_print,
	.read = nullptr,
	.device = vt_console_device,
	.unblank = unblank_screen,
	.setup = vt_console_setup,
	.early_setup = nullptr,
	.flags = CONSOLE_REPLAY_LOG,
	.index = -1,
};
