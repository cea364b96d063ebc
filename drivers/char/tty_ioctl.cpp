// Terminal attributes: reading and changing termios (with the locked mask),
// the speed codes and exact speeds, waiting for output to drain, flushing,
// flow-control requests and the ioctls every discipline inherits.
#include <kavix/tty.h>
#include <kavix/fs.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <asm/uaccess.h>

const unsigned int baud_table[] = {0,      50,      75,      110,     134,     150,     200,     300,
				   600,    1200,    1800,    2400,    4800,    9600,    19200,   38400,
				   57600,  115200,  230400,  460800,  500000,  576000,  921600,  1000000,
				   1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
const int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(sizeof(baud_table) / sizeof(baud_table[0]) == 31);

static const tcflag_t baud_bits[] = {B0,      B50,     B75,     B110,    B134,    B150,    B200,    B300,
				     B600,    B1200,   B1800,   B2400,   B4800,   B9600,   B19200,  B38400,
				     0x1001,  0x1002,  0x1003,  0x1004,  0x1005,  0x1006,  0x1007,  0x1008,
				     0x1009,  0x100a,  0x100b,  0x100c,  0x100d,  0x100e,  0x100f};
static_assert(sizeof(baud_bits) == sizeof(baud_table));

KAPI speed_t tty_termios_baud_rate(struct ktermios *termios)
{
	unsigned int cbaud = termios->c_cflag & CBAUD;
	if (cbaud == BOTHER)
		return termios->c_ospeed;
	if (cbaud & CBAUDEX) {
		cbaud &= ~CBAUDEX;
		if (cbaud < 1 || cbaud + 15 > (unsigned)n_baud_table)
			termios->c_cflag &= ~CBAUDEX;
		else
			cbaud += 15;
	}
	return baud_table[cbaud];
}

KAPI speed_t tty_termios_input_baud_rate(struct ktermios *termios)
{
	unsigned int cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
	if (cbaud == B0)
		return tty_termios_baud_rate(termios);
	if (cbaud == BOTHER)
		return termios->c_ispeed;
	if (cbaud & CBAUDEX) {
		cbaud &= ~CBAUDEX;
		if (cbaud < 1 || cbaud + 15 > (unsigned)n_baud_table)
			termios->c_cflag &= ~(CBAUDEX << IBSHIFT);
		else
			cbaud += 15;
	}
	return baud_table[cbaud];
}

KAPI void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
	int i = 0, ifound = -1, ofound = -1;
	unsigned oclose = obaud / 50, iclose = ibaud / 50;
	int ibinput = 0;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;
	if ((termios->c_cflag & CBAUD) == BOTHER)
		oclose = 0;
	if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;
	if ((termios->c_cflag >> IBSHIFT) & CBAUD)
		ibinput = 1;
	if (obaud == 0)
		termios->c_ispeed = ibaud = 0;
	termios->c_cflag &= ~CBAUD;
	do {
		if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
			termios->c_cflag |= baud_bits[i];
			ofound = i;
		}
		if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
			if (ofound == i && !ibinput) {
				ifound = i;
			} else {
				ifound = i;
				termios->c_cflag |= (baud_bits[i] << IBSHIFT);
			}
		}
	} while (++i < n_baud_table);
	if (ofound == -1)
		termios->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		termios->c_cflag |= (BOTHER << IBSHIFT);
}

KAPI void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(tty->termios, ibaud, obaud);
}

KAPI speed_t tty_get_baud_rate(struct tty_struct *tty)
{
	speed_t baud = tty_termios_baud_rate(tty->termios);
	if (baud == 38400 && tty->alt_speed) {
		if (!tty->warned) {
			printk(KERN_WARNING "Use of setserial/setrocket to set SPD_* flags is deprecated\n");
			tty->warned = 1;
		}
		baud = (speed_t)tty->alt_speed;
	}
	return baud;
}

KAPI void tty_termios_copy_hw(struct ktermios *new_termios, struct ktermios *old)
{
	new_termios->c_cflag &= HUPCL | CREAD | CLOCAL;
	new_termios->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
	new_termios->c_ispeed = old->c_ispeed;
	new_termios->c_ospeed = old->c_ospeed;
}

KAPI int tty_termios_hw_change(struct ktermios *a, struct ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return 1;
	return ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL)) ? 1 : 0;
}

KAPI void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	if (!tty->driver->chars_in_buffer)
		return;
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;
	DEFINE_WAIT(wait);
	for (;;) {
		prepare_to_wait(&tty->write_wait, &wait, TASK_INTERRUPTIBLE);
		if (!tty->driver->chars_in_buffer(tty) || !timeout)
			break;
		if (signal_pending(current)) {
			finish_wait(&tty->write_wait, &wait);
			return;
		}
		timeout = schedule_timeout(timeout);
	}
	finish_wait(&tty->write_wait, &wait);
	if (tty->driver->wait_until_sent)
		tty->driver->wait_until_sent(tty, (int)(timeout == MAX_SCHEDULE_TIMEOUT ? 0 : timeout));
}

static void unset_locked_termios(struct ktermios *termios, struct ktermios *old, struct ktermios *locked)
{
	if (!locked) {
		printk(KERN_WARNING "Warning?!? termios_locked is NULL.\n");
		return;
	}
#define NOSET_MASK(x, y, z) (x = ((x) & ~(z)) | ((y) & (z)))
	NOSET_MASK(termios->c_iflag, old->c_iflag, locked->c_iflag);
	NOSET_MASK(termios->c_oflag, old->c_oflag, locked->c_oflag);
	NOSET_MASK(termios->c_cflag, old->c_cflag, locked->c_cflag);
	NOSET_MASK(termios->c_lflag, old->c_lflag, locked->c_lflag);
#undef NOSET_MASK
	termios->c_line = locked->c_line ? old->c_line : termios->c_line;
	for (int i = 0; i < NCCS; i++)
		termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
}

KAPI void change_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
	MutexGuard guard(&tty->termios_mutex);
	struct ktermios old_termios = *tty->termios;
	*tty->termios = *new_termios;
	unset_locked_termios(tty->termios, &old_termios, tty->termios_locked);
	int canon_change = (old_termios.c_lflag ^ tty->termios->c_lflag) & ICANON;
	if (canon_change) {
		SpinIrqSaveGuard rguard(&tty->read_lock);
		memset(&tty->read_flags, 0, sizeof(tty->read_flags));
		tty->canon_head = (unsigned long)tty->read_tail;
		tty->canon_data = 0;
		tty->erasing = 0;
	}
	if (canon_change && !L_FLAG(tty, ICANON) && tty->read_cnt)
		wake_up_interruptible(&tty->read_wait);

	if (tty->link && tty->link->packet) {
		int old_flow = (old_termios.c_iflag & IXON) && old_termios.c_cc[VSTOP] == '\023' &&
			       old_termios.c_cc[VSTART] == '\021';
		int new_flow = I_FLAG(tty, IXON) && STOP_CHAR(tty) == '\023' && START_CHAR(tty) == '\021';
		if (old_flow != new_flow) {
			tty->ctrl_status &= ~(TIOCPKT_NOSTOP | TIOCPKT_DOSTOP);
			tty->ctrl_status |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
			wake_up_interruptible(&tty->link->read_wait);
		}
	}
	if (tty->driver->set_termios)
		tty->driver->set_termios(tty, &old_termios);
	else
		tty_termios_copy_hw(tty->termios, &old_termios);
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->set_termios)
			ld->set_termios(tty, &old_termios);
		tty_ldisc_deref(ld);
	}
}

KAPI void tty_reset_termios(struct tty_struct *tty)
{
	MutexGuard guard(&tty->termios_mutex);
	*tty->termios = tty->driver->init_termios;
	tty->termios->c_ispeed = tty_termios_input_baud_rate(tty->termios);
	tty->termios->c_ospeed = tty_termios_baud_rate(tty->termios);
}

#define TERMIOS_FLUSH 1
#define TERMIOS_WAIT 2
#define TERMIOS_TERMIO 4
#define TERMIOS_OLD 8

static int set_termios(struct tty_struct *tty, void *arg, int opt)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;
	struct ktermios tmp_termios;
	{
		MutexGuard guard(&tty->termios_mutex);
		tmp_termios = *tty->termios;
	}
	if (opt & TERMIOS_TERMIO) {
		struct termio tmp;
		if (copy_from_user(&tmp, arg, sizeof(tmp)))
			return -EFAULT;
		tmp_termios.c_iflag = (tmp_termios.c_iflag & 0xffff0000) | tmp.c_iflag;
		tmp_termios.c_oflag = (tmp_termios.c_oflag & 0xffff0000) | tmp.c_oflag;
		tmp_termios.c_cflag = (tmp_termios.c_cflag & 0xffff0000) | tmp.c_cflag;
		tmp_termios.c_lflag = (tmp_termios.c_lflag & 0xffff0000) | tmp.c_lflag;
		memcpy(tmp_termios.c_cc, tmp.c_cc, NCC);
	} else if (opt & TERMIOS_OLD) {
		if (copy_from_user(&tmp_termios, arg, sizeof(struct termios)))
			return -EFAULT;
	} else {
		if (copy_from_user(&tmp_termios, arg, sizeof(struct ktermios)))
			return -EFAULT;
	}
	tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
	tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

	if (opt & TERMIOS_FLUSH) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->flush_buffer)
				ld->flush_buffer(tty);
			tty_ldisc_deref(ld);
		}
	}
	if (opt & TERMIOS_WAIT) {
		tty_wait_until_sent(tty, 0);
		if (signal_pending(current))
			return -EINTR;
	}
	change_termios(tty, &tmp_termios);
	return 0;
}

static int get_termio(struct tty_struct *tty, struct termio *termio)
{
	struct termio tmp;
	{
		MutexGuard guard(&tty->termios_mutex);
		tmp.c_iflag = (unsigned short)tty->termios->c_iflag;
		tmp.c_oflag = (unsigned short)tty->termios->c_oflag;
		tmp.c_cflag = (unsigned short)tty->termios->c_cflag;
		tmp.c_lflag = (unsigned short)tty->termios->c_lflag;
		tmp.c_line = tty->termios->c_line;
		memcpy(tmp.c_cc, tty->termios->c_cc, NCC);
	}
	return copy_to_user(termio, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int send_prio_char(struct tty_struct *tty, char ch)
{
	if (tty->driver->send_xchar) {
		tty->driver->send_xchar(tty, ch);
		return 0;
	}
	if (mutex_lock_interruptible(&tty->atomic_write_lock))
		return -ERESTARTSYS;
	int was_stopped = tty->stopped;
	if (was_stopped)
		start_tty(tty);
	tty->driver->write(tty, (const unsigned char *)&ch, 1);
	if (was_stopped)
		stop_tty(tty);
	mutex_unlock(&tty->atomic_write_lock);
	return 0;
}

KAPI int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	void *p = (void *)arg;
	struct tty_struct *real_tty = tty;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		real_tty = tty->link;
	(void)file;
	switch (cmd) {
	case TCI_GETS: {
		struct termios t;
		{
			MutexGuard guard(&real_tty->termios_mutex);
			memcpy(&t, real_tty->termios, sizeof(t));
		}
		return copy_to_user(p, &t, sizeof(t)) ? -EFAULT : 0;
	}
	case TCI_SETSF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCI_SETSW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
	case TCI_SETS:
		return set_termios(real_tty, p, TERMIOS_OLD);
	case TCI_GETS2: {
		struct ktermios t;
		{
			MutexGuard guard(&real_tty->termios_mutex);
			t = *real_tty->termios;
		}
		return copy_to_user(p, &t, sizeof(t)) ? -EFAULT : 0;
	}
	case TCI_SETSF2:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCI_SETSW2:
		return set_termios(real_tty, p, TERMIOS_WAIT);
	case TCI_SETS2:
		return set_termios(real_tty, p, 0);
	case TCI_GETA:
		return get_termio(real_tty, (struct termio *)p);
	case TCI_SETAF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCI_SETAW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCI_SETA:
		return set_termios(real_tty, p, TERMIOS_TERMIO);
	case TIOCI_GLCKTRMIOS: {
		struct termios t;
		{
			MutexGuard guard(&real_tty->termios_mutex);
			memcpy(&t, real_tty->termios_locked, sizeof(t));
		}
		return copy_to_user(p, &t, sizeof(t)) ? -EFAULT : 0;
	}
	case TIOCI_SLCKTRMIOS: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		struct termios t;
		if (copy_from_user(&t, p, sizeof(t)))
			return -EFAULT;
		MutexGuard guard(&real_tty->termios_mutex);
		memcpy(real_tty->termios_locked, &t, sizeof(t));
		return 0;
	}
	case TIOCI_GSOFTCAR: {
		int v = C_CLOCAL(tty) ? 1 : 0;
		return put_user(v, (int *)p);
	}
	case TIOCI_SSOFTCAR: {
		int v;
		if (get_user(v, (int *)p))
			return -EFAULT;
		MutexGuard guard(&tty->termios_mutex);
		tty->termios->c_cflag = (tty->termios->c_cflag & ~CLOCAL) | (v ? CLOCAL : 0);
		return 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

KAPI int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;
	if (arg > TCIOFLUSH)
		return -EINVAL;
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (arg == TCIFLUSH || arg == TCIOFLUSH) {
		if (ld && ld->flush_buffer)
			ld->flush_buffer(tty);
	}
	if ((arg == TCOFLUSH || arg == TCIOFLUSH) && tty->driver->flush_buffer)
		tty->driver->flush_buffer(tty);
	if (ld)
		tty_ldisc_deref(ld);
	return 0;
}

KAPI int n_tty_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *real_tty = tty;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		real_tty = tty->link;
	switch (cmd) {
	case TCI_XONC: {
		int retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF:
			if (!tty->flow_stopped) {
				tty->flow_stopped = 1;
				stop_tty(tty);
			}
			break;
		case TCOON:
			if (tty->flow_stopped) {
				tty->flow_stopped = 0;
				start_tty(tty);
			}
			break;
		case TCIOFF:
			if (STOP_CHAR(tty))
				return send_prio_char(tty, (char)STOP_CHAR(tty));
			break;
		case TCION:
			if (START_CHAR(tty))
				return send_prio_char(tty, (char)START_CHAR(tty));
			break;
		default:
			return -EINVAL;
		}
		return 0;
	}
	case TCI_FLSH:
		return tty_perform_flush(tty, arg);
	case TIOCI_OUTQ: {
		int n = tty->driver->chars_in_buffer ? tty->driver->chars_in_buffer(tty) : 0;
		return put_user(n, (int *)arg);
	}
	case TIOCI_INQ: {
		int n = L_FLAG(tty, ICANON) ? n_tty_inq_canon(tty) : tty->read_cnt;
		return put_user(n, (int *)arg);
	}
	case TIOCI_PKT: {
		if (tty->driver->type != TTY_DRIVER_TYPE_PTY || tty->driver->subtype != PTY_TYPE_MASTER)
			return -ENOTTY;
		int pktmode;
		if (get_user(pktmode, (int *)arg))
			return -EFAULT;
		if (pktmode) {
			if (!tty->packet) {
				tty->packet = 1;
				tty->link->ctrl_status = 0;
			}
		} else {
			tty->packet = 0;
		}
		return 0;
	}
	default:
		return tty_mode_ioctl(tty, file, cmd, arg);
	}
	(void)real_tty;
}
