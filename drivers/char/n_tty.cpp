// The default line discipline: a 4096-byte read ring filled from the flip
// buffers, canonical line editing with echo, input and output processing,
// software flow control, signals from the keyboard, and the read, write and
// poll semantics of a terminal, job control included.
#include <kavix/tty.h>
#include <kavix/fs.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <kavix/ctype.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/jiffies.h>
#include <kavix/poll.h>
#include <kavix/bitops.h>
#include <kavix/hardirq.h>
#include <asm/uaccess.h>
#include <asm/siginfo.h>

// Received bytes enter through n_tty_receive_buf, which copies them as a block when real_raw is
// set and otherwise sends each one, by its flag, to n_tty_receive_char or an error handler. They
// go into the ring at read_head, and read_chan takes them out at read_tail. In canonical mode
// canon_head marks the end of the last finished line, so what lies between it and read_head can
// still be edited. read_lock guards changes to the head, tail and count, while atomic_read_lock
// admits one reader at a time. n_tty_set_termios derives icanon, raw, real_raw and
// process_char_map, so it must run before input arrives, as n_tty_open ensures.
#define TTY_THRESHOLD_THROTTLE 128
// The reader releases a throttled driver once at most this many bytes are left in the ring.
// Throttling starts when receive_room drops below 128, that is at 3968 queued bytes (4096 - 3968 -
// 1 = 127), so the wide gap keeps the two from alternating on every byte.
#define TTY_THRESHOLD_UNTHROTTLE 128
#define WAKEUP_CHARS 256

static inline bool L_ICANON(struct tty_struct *t) { return L_FLAG(t, ICANON); }

static inline unsigned char *rbuf(struct tty_struct *tty) { return (unsigned char *)tty->read_buf; }

static void n_tty_set_room(struct tty_struct *tty)
{
	int left = N_TTY_BUF_SIZE - tty->read_cnt - 1;
	// A full ring in canonical mode with no finished line still reports room for one byte.
	// Otherwise the erase character or newline that could free or end the line would not be
	// delivered, and the reader would wait for a line that cannot end.
	if (left <= 0)
		left = (tty->icanon && !tty->canon_data) ? 1 : 0;
	tty->receive_room = (unsigned)left;
}

// The caller holds read_lock. A byte that finds the ring full is dropped silently, and the mask
// wraps the head from 4095 to 0, which needs a power-of-two size.
static void put_tty_queue_nolock(unsigned char c, struct tty_struct *tty)
{
	if (tty->read_cnt < N_TTY_BUF_SIZE) {
		rbuf(tty)[tty->read_head] = c;
		tty->read_head = (tty->read_head + 1) & (N_TTY_BUF_SIZE - 1);
		tty->read_cnt++;
	}
}

static void put_tty_queue(unsigned char c, struct tty_struct *tty)
{
	SpinIrqSaveGuard guard(&tty->read_lock);
	put_tty_queue_nolock(c, tty);
}

static void check_unthrottle(struct tty_struct *tty)
{
	// The count is tested first, so the throttled bit stays set while nobody has the terminal
	// open. Clearing the bit atomically gives one unthrottle call for each throttle.
	if (tty->count && test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->driver->unthrottle)
		tty->driver->unthrottle(tty);
}

static void reset_buffer_flags(struct tty_struct *tty)
{
	{
		SpinIrqSaveGuard guard(&tty->read_lock);
		tty->read_head = tty->read_tail = tty->read_cnt = 0;
	}
	tty->erasing = 0;
	tty->canon_data = 0;
	tty->canon_head = 0;
	memset(tty->read_flags, 0, sizeof(tty->read_flags));
	// Room is computed from the counters cleared above, and only then may the driver be told to
	// send again.
	n_tty_set_room(tty);
	check_unthrottle(tty);
}

KAPI void n_tty_flush_buffer(struct tty_struct *tty)
{
	if (!tty->read_buf)
		return;
	reset_buffer_flags(tty);
	// In packet mode the other side's read_chan picks this status up through its link, so it is
	// woken to report the flush.
	if (tty->link && tty->link->packet) {
		tty->ctrl_status |= TIOCPKT_FLUSHREAD;
		wake_up_interruptible(&tty->link->read_wait);
	}
}

KAPI ssize_t n_tty_chars_in_buffer(struct tty_struct *tty)
{
	SpinIrqSaveGuard guard(&tty->read_lock);
	if (!tty->icanon)
		return tty->read_cnt;
	if (!tty->canon_data)
		return 0;
	// Only bytes of finished lines count here. With canon_head 10 and read_tail 4090 the
	// difference is -4080, and adding 4096 gives 16. Equal indexes mean a full ring rather than an
	// empty one, because canon_data has already been found nonzero.
	ssize_t n = (ssize_t)tty->canon_head - tty->read_tail;
	if (tty->read_tail >= (int)tty->canon_head)
		n += N_TTY_BUF_SIZE;
	return n;
}

static inline bool is_utf8_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }
static inline bool is_continuation(unsigned char c, struct tty_struct *tty)
{
	return I_FLAG(tty, IUTF8) && is_utf8_continuation(c);
}

// Output processing of one character: -1 when the driver has no room.
static int opost(unsigned char c, struct tty_struct *tty)
{
	int space = tty->driver->write_room(tty);
	if (!space)
		return -1;
	if (O_FLAG(tty, OPOST)) {
		switch (c) {
		case '\n':
			if (O_FLAG(tty, ONLRET))
				tty->column = 0;
			if (O_FLAG(tty, ONLCR)) {
				// The pair is refused as a whole: the caller retries the same newline later, and a
				// carriage return already sent would then go out twice.
				if (space < 2)
					return -1;
				tty->driver->put_char(tty, '\r');
				tty->column = 0;
			}
			tty->canon_column = tty->column;
			break;
		case '\r':
			// Returning 0 counts the character as handled although nothing is sent.
			if (O_FLAG(tty, ONOCR) && tty->column == 0)
				return 0;
			if (O_FLAG(tty, OCRNL)) {
				c = '\n';
				if (O_FLAG(tty, ONLRET))
					tty->canon_column = tty->column = 0;
				break;
			}
			tty->canon_column = tty->column = 0;
			break;
		case '\t': {
			// Distance to the next multiple of eight: at column 10, 10 & 7 is 2, so 6 spaces lead
			// to column 16. The expansion is sent whole or not at all, for the same reason as the
			// newline pair.
			unsigned spaces = 8 - (tty->column & 7);
			if (O_FLAG(tty, TABDLY) == XTABS) {
				if ((unsigned)space < spaces)
					return -1;
				tty->column += spaces;
				tty->driver->write(tty, (const unsigned char *)"        ", (int)spaces);
				return 0;
			}
			tty->column += spaces;
			break;
		}
		case '\b':
			if (tty->column > 0)
				tty->column--;
			break;
		default:
			if (O_FLAG(tty, OLCUC))
				c = (unsigned char)toupper(c);
			// Continuation bytes take no column of their own, so a two-byte UTF-8 character
			// advances the column by one.
			if (!iscntrl(c) && !is_continuation(c, tty))
				tty->column++;
			break;
		}
	}
	tty->driver->put_char(tty, c);
	return 0;
}

// Sends the leading run of characters that can go out unchanged in one driver write, keeping the
// column up to date on the way. It stops before a character that must be expanded, changed or
// suppressed, and write_chan passes that one to opost. A result of 0 means either no room or such
// a character at the very start; opost then tells the two apart.
static ssize_t opost_block(struct tty_struct *tty, const unsigned char *buf, unsigned int nr)
{
	int space = tty->driver->write_room(tty);
	if (!space)
		return 0;
	if (nr > (unsigned)space)
		nr = (unsigned)space;
	unsigned i;
	const unsigned char *cp = buf;
	for (i = 0; i < nr; i++, cp++) {
		unsigned char c = *cp;
		switch (c) {
		case '\n':
			if (O_FLAG(tty, ONLRET))
				tty->column = 0;
			if (O_FLAG(tty, ONLCR))
				goto break_out;
			tty->canon_column = tty->column;
			break;
		case '\r':
			if (O_FLAG(tty, ONOCR) && tty->column == 0)
				goto break_out;
			if (O_FLAG(tty, OCRNL))
				goto break_out;
			tty->canon_column = tty->column = 0;
			break;
		case '\t':
			goto break_out;
		case '\b':
			if (tty->column > 0)
				tty->column--;
			break;
		default:
			if (O_FLAG(tty, OLCUC))
				goto break_out;
			if (!iscntrl(c))
				tty->column++;
			break;
		}
	}
break_out:
	if (tty->driver->flush_chars)
		tty->driver->flush_chars(tty);
	return tty->driver->write(tty, buf, (int)i);
}

static void echo_char(unsigned char c, struct tty_struct *tty)
{
	// Flipping bit 0100 gives the printable partner: 3 becomes 67, shown as ^C, and 127 becomes
	// 63, shown as ^?. Tab is left out so that opost can move to the next tab stop.
	if (L_FLAG(tty, ECHOCTL) && iscntrl(c) && c != '\t') {
		tty->driver->put_char(tty, '^');
		tty->driver->put_char(tty, c ^ 0100);
		tty->column += 2;
	} else {
		opost(c, tty);
	}
}

static inline void finish_erasing(struct tty_struct *tty)
{
	// Under ECHOPRT erased characters are printed between a backslash and a slash; this closes
	// such a run before anything else is echoed.
	if (tty->erasing) {
		tty->driver->put_char(tty, '/');
		tty->column++;
		tty->erasing = 0;
	}
}

static void eraser(unsigned char c, struct tty_struct *tty)
{
	enum { ERASE, WERASE, KILL } kill_type;
	// Nothing before canon_head may be erased, since those bytes belong to finished lines that a
	// reader may already be taking.
	if (tty->read_head == (int)tty->canon_head)
		return;
	if (c == tty->termios->c_cc[VERASE])
		kill_type = ERASE;
	else if (c == tty->termios->c_cc[VWERASE])
		kill_type = WERASE;
	else {
		if (!L_FLAG(tty, ECHO)) {
			SpinIrqSaveGuard guard(&tty->read_lock);
			// The mask gives the length of the unfinished line across the wrap: with read_head 5
			// and canon_head 4090, -4085 & 4095 is 11.
			tty->read_cnt -= ((tty->read_head - (int)tty->canon_head) & (N_TTY_BUF_SIZE - 1));
			tty->read_head = (int)tty->canon_head;
			return;
		}
		// Unless all three flags are set, the killed line stays on the screen: the kill character
		// itself is echoed, followed by a new line under ECHOK.
		if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHOKE) || !L_FLAG(tty, ECHOE)) {
			{
				SpinIrqSaveGuard guard(&tty->read_lock);
				tty->read_cnt -= ((tty->read_head - (int)tty->canon_head) & (N_TTY_BUF_SIZE - 1));
				tty->read_head = (int)tty->canon_head;
			}
			finish_erasing(tty);
			echo_char(c, tty);
			if (L_FLAG(tty, ECHOK))
				opost('\n', tty);
			return;
		}
		kill_type = KILL;
	}

	int seen_alnums = 0;
	while (tty->read_head != (int)tty->canon_head) {
		int head = tty->read_head;
		unsigned char ch;
		// Erase a whole UTF-8 character: back to its lead byte.
		do {
			head = (head - 1) & (N_TTY_BUF_SIZE - 1);
			ch = rbuf(tty)[head];
		} while (is_continuation(ch, tty) && head != (int)tty->canon_head);
		// A line that starts with a continuation byte has nothing to erase there.
		if (is_continuation(ch, tty))
			break;
		// A word erase first removes trailing separators, then the word, and stops at the
		// separator before it: "foo bar  " becomes "foo ". The test comes before read_head moves,
		// so the separator that ends the loop stays in the line.
		if (kill_type == WERASE) {
			if (isalnum(ch) || ch == '_')
				seen_alnums++;
			else if (seen_alnums)
				break;
		}
		int cnt = (tty->read_head - head) & (N_TTY_BUF_SIZE - 1);
		{
			SpinIrqSaveGuard guard(&tty->read_lock);
			tty->read_head = head;
			tty->read_cnt -= cnt;
		}
		if (L_FLAG(tty, ECHO)) {
			if (L_FLAG(tty, ECHOPRT)) {
				if (!tty->erasing) {
					tty->driver->put_char(tty, '\\');
					tty->column++;
					tty->erasing = 1;
				}
				echo_char(ch, tty);
				// The remaining bytes of a UTF-8 character follow its lead byte directly to the
				// driver, since echo_char has already counted its column.
				while (--cnt > 0) {
					head = (head + 1) & (N_TTY_BUF_SIZE - 1);
					tty->driver->put_char(tty, rbuf(tty)[head]);
				}
			} else if (kill_type == ERASE && !L_FLAG(tty, ECHOE)) {
				echo_char(tty->termios->c_cc[VERASE], tty);
			} else if (ch == '\t') {
				// read_head already stands before the erased tab, so the replay ends at the column
				// where the tab began. If the line started at column 2 and held "ab" before the
				// tab, col ends at 4, and a cursor at column 8 needs four backspaces.
				unsigned int col = tty->canon_column;
				unsigned long tail = tty->canon_head;
				// The column the tab started at, by replaying the line.
				while (tail != (unsigned long)tty->read_head) {
					unsigned char t = rbuf(tty)[tail];
					tail = (tail + 1) & (N_TTY_BUF_SIZE - 1);
					if (t == '\t')
						col = (col | 7) + 1;
					else if (iscntrl(t)) {
						if (L_FLAG(tty, ECHOCTL))
							col += 2;
					} else if (!is_continuation(t, tty))
						col++;
				}
				if (tty->column > 0x80000000)
					tty->column = 0;
				while (tty->column > col) {
					tty->driver->put_char(tty, '\b');
					if (tty->column > 0)
						tty->column--;
				}
			} else {
				// A control character echoed as ^X covers two cells. This step wipes one of them
				// and the next block wipes the other.
				if (iscntrl(ch) && L_FLAG(tty, ECHOCTL)) {
					tty->driver->put_char(tty, '\b');
					tty->driver->put_char(tty, ' ');
					tty->driver->put_char(tty, '\b');
					if (tty->column > 0)
						tty->column--;
				}
				if (!iscntrl(ch) || L_FLAG(tty, ECHOCTL)) {
					tty->driver->put_char(tty, '\b');
					tty->driver->put_char(tty, ' ');
					tty->driver->put_char(tty, '\b');
					if (tty->column > 0)
						tty->column--;
				}
			}
		}
		if (kill_type == ERASE)
			break;
	}
	if (tty->read_head == (int)tty->canon_head)
		finish_erasing(tty);
}

static void isig(int sig, struct tty_struct *tty, int flush)
{
	if (tty->pgrp)
		tty_kill_pgrp(tty->pgrp, sig, 1);
	// The caller's flush argument overrides NOFLSH: a break always discards pending data, while a
	// signal character respects the flag. The flush happens even when there is no foreground group
	// to signal.
	if (flush || !L_FLAG(tty, NOFLSH)) {
		n_tty_flush_buffer(tty);
		if (tty->driver->flush_buffer)
			tty->driver->flush_buffer(tty);
	}
}

static inline void n_tty_receive_break(struct tty_struct *tty)
{
	if (I_FLAG(tty, IGNBRK))
		return;
	if (I_FLAG(tty, BRKINT)) {
		isig(SIGINT, tty, 1);
		return;
	}
	// With marking on, the reader sees a break as the three bytes 0377, 0, 0; otherwise it sees a
	// single zero byte.
	if (I_FLAG(tty, PARMRK)) {
		put_tty_queue('\377', tty);
		put_tty_queue('\0', tty);
	}
	put_tty_queue('\0', tty);
	wake_up_interruptible(&tty->read_wait);
}

static inline void n_tty_receive_overrun(struct tty_struct *tty)
{
	tty->num_overrun++;
	// At most about one message a second is printed, and the overruns in between add up in the
	// counter. The second test covers a stamp that appears to lie in the future after jiffies has
	// moved far on.
	if (time_before(tty->overrun_time, jiffies - HZ) || time_after(tty->overrun_time, jiffies)) {
		char buf[64];
		printk(KERN_WARNING "%s: %d input overrun(s)\n", tty_name(tty, buf), tty->num_overrun);
		tty->overrun_time = jiffies;
		tty->num_overrun = 0;
	}
}

static inline void n_tty_receive_parity_error(struct tty_struct *tty, unsigned char c)
{
	if (I_FLAG(tty, IGNPAR))
		return;
	// A marked error arrives as 0377, 0 and the byte received. Without marks, INPCK replaces the
	// byte with zero, and with neither flag it passes through unchanged.
	if (I_FLAG(tty, PARMRK)) {
		put_tty_queue('\377', tty);
		put_tty_queue('\0', tty);
		put_tty_queue(c, tty);
	} else if (I_FLAG(tty, INPCK)) {
		put_tty_queue('\0', tty);
	} else {
		put_tty_queue(c, tty);
	}
	wake_up_interruptible(&tty->read_wait);
}

static void n_tty_end_line(unsigned char c, struct tty_struct *tty)
{
	{
		SpinIrqSaveGuard guard(&tty->read_lock);
		// The flag belongs to the delimiter's own slot, so it is set before queueing moves
		// read_head. canon_head is taken afterwards and thus points past the delimiter. One hold
		// of the lock covers all of it, so a reader taking bytes under the lock never meets a
		// half-finished line.
		set_bit(tty->read_head, tty->read_flags);
		put_tty_queue_nolock(c, tty);
		tty->canon_head = (unsigned long)tty->read_head;
		tty->canon_data++;
	}
	kill_fasync(&tty->fasync, SIGIO, POLL_IN);
	wake_up_interruptible(&tty->read_wait);
}

// Echo of an input character: the line's first character records where
// the line began, for the tab arithmetic of erase.
static void echo_input(unsigned char c, struct tty_struct *tty)
{
	if (tty->canon_head == (unsigned long)tty->read_head)
		tty->canon_column = tty->column;
	echo_char(c, tty);
}

// A received 0xFF is doubled under PARMRK so a reader tells it from a mark.
static void queue_input(unsigned char c, struct tty_struct *tty)
{
	if (I_FLAG(tty, PARMRK) && c == 0xff)
		put_tty_queue(c, tty);
	put_tty_queue(c, tty);
}

// An ordinary character that would take the ring's last place is refused
// (with a bell when echoing), echo or not: a ring filled to the last byte
// would make the line look empty to the eraser and leave no place for the
// delimiter that ends it. Non-canonical input may use the whole ring.
static bool canon_line_full(struct tty_struct *tty)
{
	bool full = tty->read_cnt >= N_TTY_BUF_SIZE - 1 && (tty->icanon || L_FLAG(tty, ECHO));
	if (full && L_FLAG(tty, ECHO))
		tty->driver->put_char(tty, '\a');
	return full;
}

static inline void n_tty_receive_char(struct tty_struct *tty, unsigned char c)
{
	if (tty->raw) {
		put_tty_queue(c, tty);
		return;
	}
	// With IXANY any character restarts output held by a stop character and is itself consumed. A
	// stop recorded in flow_stopped is not lifted this way.
	if (tty->stopped && !tty->flow_stopped && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
		start_tty(tty);
		return;
	}
	if (I_FLAG(tty, ISTRIP))
		c &= 0x7f;
	if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
		c = (unsigned char)tolower(c);

	// During close, input is discarded, but start and stop characters still control the output.
	if (tty->closing) {
		if (I_FLAG(tty, IXON)) {
			if (c == START_CHAR(tty))
				start_tty(tty);
			else if (c == STOP_CHAR(tty))
				stop_tty(tty);
		}
		return;
	}

	// Most input takes this short path: the map marks the characters that need a closer look under
	// the current settings. A character following the literal-next key comes here too, so even an
	// erase or interrupt character is stored as data.
	if (!test_bit(c, tty->process_char_map) || tty->lnext) {
		finish_erasing(tty);
		tty->lnext = 0;
		if (canon_line_full(tty))
			return;
		if (L_FLAG(tty, ECHO))
			echo_input(c, tty);
		queue_input(c, tty);
		return;
	}

	const cc_t *cc = tty->termios->c_cc;
	// Translation comes before the tests below, so a carriage return turned into a newline ends a
	// canonical line like a typed newline.
	if (c == '\r') {
		if (I_FLAG(tty, IGNCR))
			return;
		if (I_FLAG(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && I_FLAG(tty, INLCR)) {
		c = '\r';
	}

	// The order settles which role wins when one character is assigned to several: flow control,
	// then signals, then line editing. A character that matches is consumed and never reaches the
	// ring.
	if (I_FLAG(tty, IXON)) {
		if (c == cc[VSTART]) {
			start_tty(tty);
			return;
		}
		if (c == cc[VSTOP]) {
			stop_tty(tty);
			return;
		}
	}

	if (L_FLAG(tty, ISIG)) {
		int signal = 0;
		if (c == cc[VINTR])
			signal = SIGINT;
		else if (c == cc[VQUIT])
			signal = SIGQUIT;
		else if (c == cc[VSUSP])
			signal = SIGTSTP;
		if (signal) {
			isig(signal, tty, 0);
			return;
		}
	}

	if (tty->icanon) {
		if (c == cc[VERASE] || c == cc[VKILL] || (c == cc[VWERASE] && L_FLAG(tty, IEXTEN))) {
			eraser(c, tty);
			return;
		}
		if (c == cc[VLNEXT] && L_FLAG(tty, IEXTEN)) {
			tty->lnext = 1;
			if (L_FLAG(tty, ECHO)) {
				finish_erasing(tty);
				// The backspace puts the cursor back on the caret, so the echo of the quoted
				// character overwrites it.
				if (L_FLAG(tty, ECHOCTL)) {
					tty->driver->put_char(tty, '^');
					tty->driver->put_char(tty, '\b');
				}
			}
			return;
		}
		if (c == cc[VREPRINT] && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
			// Only the unfinished line is shown again, from canon_head to read_head; the ring
			// itself does not change.
			unsigned long tail = tty->canon_head;
			finish_erasing(tty);
			echo_char(c, tty);
			opost('\n', tty);
			while (tail != (unsigned long)tty->read_head) {
				echo_char(rbuf(tty)[tail], tty);
				tail = (tail + 1) & (N_TTY_BUF_SIZE - 1);
			}
			return;
		}
		if (c == '\n') {
			if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
				if (tty->read_cnt >= N_TTY_BUF_SIZE - 1)
					tty->driver->put_char(tty, '\a');
				opost('\n', tty);
			}
			n_tty_end_line(c, tty);
			return;
		}
		if (c == cc[VEOF]) {
			// An end-of-file character is queued as a flagged zero byte that read_chan does not
			// hand out. When text precedes it, TTY_PUSH tells the reader that this marker ends a
			// partial line and is not an end of file.
			if (tty->canon_head != (unsigned long)tty->read_head)
				set_bit(TTY_PUSH, &tty->flags);
			n_tty_end_line(0, tty);
			return;
		}
		if ((c == cc[VEOL]) || (c == cc[VEOL2] && L_FLAG(tty, IEXTEN))) {
			if (L_FLAG(tty, ECHO)) {
				if (tty->read_cnt >= N_TTY_BUF_SIZE - 1)
					tty->driver->put_char(tty, '\a');
				echo_input(c, tty);
			}
			if (I_FLAG(tty, PARMRK) && c == 0xff)
				put_tty_queue(c, tty);
			n_tty_end_line(c, tty);
			return;
		}
	}

	finish_erasing(tty);
	if (canon_line_full(tty))
		return;
	if (L_FLAG(tty, ECHO)) {
		// echo_char would show the newline as ^J under ECHOCTL, so it goes straight to output
		// processing.
		if (c == '\n')
			opost('\n', tty);
		else
			echo_input(c, tty);
	}
	queue_input(c, tty);
}

static void n_tty_receive_buf(struct tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
	if (!tty->read_buf)
		return;
	if (tty->real_raw) {
		SpinIrqSaveGuard guard(&tty->read_lock);
		// Two pieces cover the wrap: with read_head 4090 and 10 bytes to store, 6 go to the end of
		// the ring and 4 to its start. Bytes beyond the free space are not stored. The flags in fp
		// are ignored here, which is why real_raw has conditions on break and parity handling.
		for (int piece = 0; piece < 2 && count > 0; piece++) {
			int i = N_TTY_BUF_SIZE - tty->read_cnt;
			int to_end = N_TTY_BUF_SIZE - tty->read_head;
			if (i > to_end)
				i = to_end;
			if (i > count)
				i = count;
			memcpy(rbuf(tty) + tty->read_head, cp, (size_t)i);
			tty->read_head = (tty->read_head + i) & (N_TTY_BUF_SIZE - 1);
			tty->read_cnt += i;
			cp += i;
			count -= i;
		}
	} else {
		for (int i = 0; i < count; i++, cp++) {
			char flag = fp ? *fp++ : TTY_NORMAL;
			switch (flag) {
			case TTY_NORMAL:
				n_tty_receive_char(tty, *cp);
				break;
			case TTY_BREAK:
				n_tty_receive_break(tty);
				break;
			case TTY_PARITY:
			case TTY_FRAME:
				n_tty_receive_parity_error(tty, *cp);
				break;
			case TTY_OVERRUN:
				n_tty_receive_overrun(tty);
				break;
			default: {
				char buf[64];
				printk("%s: unknown flag %d\n", tty_name(tty, buf), flag);
				break;
			}
			}
		}
		if (tty->driver->flush_chars)
			tty->driver->flush_chars(tty);
	}
	n_tty_set_room(tty);
	// Canonical readers are woken by n_tty_end_line instead, since single characters are of no use
	// to them.
	if (!tty->icanon && tty->read_cnt >= tty->minimum_to_wake) {
		kill_fasync(&tty->fasync, SIGIO, POLL_IN);
		wake_up_interruptible(&tty->read_wait);
	}
	if (tty->receive_room < TTY_THRESHOLD_THROTTLE && !test_and_set_bit(TTY_THROTTLED, &tty->flags) &&
	    tty->driver->throttle)
		tty->driver->throttle(tty);
}

static void n_tty_set_termios(struct tty_struct *tty, struct ktermios *old)
{
	if (!tty)
		return;
	// Output held by a stop character starts when flow control goes off:
	// no start character could start it after that. A TCOOFF stop stays.
	if (old && (old->c_iflag & IXON) && !I_FLAG(tty, IXON) && !tty->flow_stopped)
		start_tty(tty);
	// This must precede n_tty_set_room, whose result depends on icanon.
	tty->icanon = L_FLAG(tty, ICANON) != 0;
	if (test_bit(TTY_HW_COOK_IN, &tty->flags)) {
		tty->raw = 1;
		tty->real_raw = 1;
		n_tty_set_room(tty);
		return;
	}
	if (I_FLAG(tty, ISTRIP) || I_FLAG(tty, IUCLC) || I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL) ||
	    I_FLAG(tty, INLCR) || L_FLAG(tty, ICANON) || I_FLAG(tty, IXON) || L_FLAG(tty, ISIG) ||
	    L_FLAG(tty, ECHO) || I_FLAG(tty, PARMRK)) {
		const cc_t *cc = tty->termios->c_cc;
		memset(tty->process_char_map, 0, sizeof(tty->process_char_map));
		if (I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL))
			set_bit('\r', tty->process_char_map);
		if (I_FLAG(tty, INLCR))
			set_bit('\n', tty->process_char_map);
		if (L_FLAG(tty, ICANON)) {
			set_bit(cc[VERASE], tty->process_char_map);
			set_bit(cc[VKILL], tty->process_char_map);
			set_bit(cc[VEOF], tty->process_char_map);
			set_bit('\n', tty->process_char_map);
			set_bit(cc[VEOL], tty->process_char_map);
			if (L_FLAG(tty, IEXTEN)) {
				set_bit(cc[VWERASE], tty->process_char_map);
				set_bit(cc[VLNEXT], tty->process_char_map);
				set_bit(cc[VEOL2], tty->process_char_map);
				if (L_FLAG(tty, ECHO))
					set_bit(cc[VREPRINT], tty->process_char_map);
			}
		}
		if (I_FLAG(tty, IXON)) {
			set_bit(cc[VSTART], tty->process_char_map);
			set_bit(cc[VSTOP], tty->process_char_map);
		}
		if (L_FLAG(tty, ISIG)) {
			set_bit(cc[VINTR], tty->process_char_map);
			set_bit(cc[VQUIT], tty->process_char_map);
			set_bit(cc[VSUSP], tty->process_char_map);
		}
		// A control slot holding 0 is thereby switched off: a received zero byte is treated as
		// ordinary data rather than matching it.
		clear_bit(0, tty->process_char_map);
		tty->raw = 0;
		tty->real_raw = 0;
	} else {
		tty->raw = 1;
		// Block copying loses the per-byte flags, so it is allowed only when breaks and parity
		// errors need no special treatment and the driver declares support for it.
		tty->real_raw = (I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK))) &&
				(I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK)) &&
				(tty->driver->flags & TTY_DRIVER_REAL_RAW);
	}
	n_tty_set_room(tty);
}

static void n_tty_close(struct tty_struct *tty)
{
	// The flush must come first, because n_tty_flush_buffer returns at once when read_buf is null.
	n_tty_flush_buffer(tty);
	if (tty->read_buf) {
		free_page((unsigned long)tty->read_buf);
		tty->read_buf = nullptr;
	}
}

static int n_tty_open(struct tty_struct *tty)
{
	if (!tty)
		return -EINVAL;
	if (!tty->read_buf) {
		// An allocation with GFP_KERNEL may sleep, which interrupt context does not permit.
		tty->read_buf = (char *)get_zeroed_page(in_interrupt() ? GFP_ATOMIC : GFP_KERNEL);
		if (!tty->read_buf)
			return -ENOMEM;
	}
	memset(tty->read_buf, 0, N_TTY_BUF_SIZE);
	reset_buffer_flags(tty);
	tty->column = 0;
	n_tty_set_termios(tty, nullptr);
	tty->minimum_to_wake = 1;
	tty->closing = 0;
	return 0;
}

static inline int input_available_p(struct tty_struct *tty, int amt)
{
	if (tty->icanon)
		return tty->canon_data ? 1 : 0;
	return tty->read_cnt >= (amt ? amt : 1);
}

static int copy_from_read_buf(struct tty_struct *tty, unsigned char **b, size_t *nr)
{
	int retval = 0;
	size_t n;
	{
		// One call covers only the contiguous part up to the ring's end, so the caller makes two.
		// The lock is dropped for the copy because copy_to_user may fault and sleep; meanwhile
		// atomic_read_lock keeps other readers from moving read_tail.
		SpinIrqSaveGuard guard(&tty->read_lock);
		n = (size_t)(N_TTY_BUF_SIZE - tty->read_tail);
		if ((size_t)tty->read_cnt < n)
			n = (size_t)tty->read_cnt;
	}
	if (*nr < n)
		n = *nr;
	if (n) {
		// Only what reached the caller is taken from the ring and
		// counted; the rest waits for a read with a good buffer.
		size_t left = copy_to_user(*b, rbuf(tty) + tty->read_tail, n);
		if (left)
			retval = -EFAULT;
		n -= left;
		SpinIrqSaveGuard guard(&tty->read_lock);
		tty->read_tail = (tty->read_tail + (int)n) & (N_TTY_BUF_SIZE - 1);
		tty->read_cnt -= (int)n;
		*b += n;
		*nr -= n;
	}
	return retval;
}


static bool is_console_file(struct file *file) { return file->f_op == &console_fops; }

static int job_control(struct tty_struct *tty, struct file *file)
{
	if (is_console_file(file) || current->signal->tty != tty)
		return 0;
	if (!tty->pgrp) {
		printk("read_chan: no tty->pgrp!\n");
		return 0;
	}
	if (task_pgrp(current) == tty->pgrp)
		return 0;
	// A background reader that ignores SIGTTIN, or whose group is orphaned, would not be usefully
	// stopped by the signal and gets an error. Otherwise its whole group is signalled, and the
	// read can restart once it is continued.
	if (is_ignored(SIGTTIN) || tty_pgrp_orphaned(task_pgrp(current)))
		return -EIO;
	tty_kill_pgrp(task_pgrp(current), SIGTTIN, 1);
	return -ERESTARTSYS;
}

static ssize_t read_chan(struct tty_struct *tty, struct file *file, unsigned char *buf, size_t nr)
{
	unsigned char *b = buf;
do_it_again:
	if (!tty->read_buf) {
		printk("n_tty_read_chan: called with read_buf == NULL?!?\n");
		return -EIO;
	}
	int c = job_control(tty, file);
	if (c < 0)
		return c;

	int minimum = 0, time = 0;
	long timeout = MAX_SCHEDULE_TIMEOUT;
	// VTIME counts tenths of a second, so 5 gives about HZ / 2. With VMIN set the wait for the
	// first byte has no limit, and the timer is armed only after data has come. With VMIN zero the
	// timer covers the whole wait, or there is no wait when VTIME is zero too. Canonical mode
	// keeps minimum 0, so one line satisfies the read.
	if (!tty->icanon) {
		time = (HZ / 10) * tty->termios->c_cc[VTIME];
		minimum = tty->termios->c_cc[VMIN];
		if (minimum) {
			if (time)
				tty->minimum_to_wake = 1;
			else if (!waitqueue_active(&tty->read_wait) || tty->minimum_to_wake > minimum)
				tty->minimum_to_wake = (unsigned short)minimum;
		} else {
			timeout = 0;
			if (time) {
				timeout = time;
				time = 0;
			}
			tty->minimum_to_wake = minimum = 1;
		}
	}

	if (file->f_flags & O_NONBLOCK) {
		if (!mutex_trylock(&tty->atomic_read_lock))
			return -EAGAIN;
	} else if (mutex_lock_interruptible(&tty->atomic_read_lock)) {
		return -ERESTARTSYS;
	}

	ssize_t retval = 0;
	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		// A status byte is returned alone. If data has already been copied, the read ends and
		// leaves the status for the next one.
		if (tty->packet && tty->link->ctrl_status) {
			if (b != buf)
				break;
			unsigned char cs = tty->link->ctrl_status;
			tty->link->ctrl_status = 0;
			if (put_user(cs, b)) {
				retval = -EFAULT;
				break;
			}
			b++;
			nr--;
			break;
		}
		// The state is set before input is tested, so a wake-up arriving between the test and
		// schedule_timeout makes the task runnable again instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		// The wake threshold shrinks as bytes arrive: with VMIN 10 and 4 bytes copied it becomes
		// 6, so the reader is not left waiting for ten more.
		if (((minimum - (b - buf)) < tty->minimum_to_wake) && ((minimum - (b - buf)) >= 1))
			tty->minimum_to_wake = (unsigned short)(minimum - (b - buf));
		// Queued input is tested before the closed and hung-up states, so data that arrived
		// earlier is still delivered before the read ends.
		if (!input_available_p(tty, 0)) {
			if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
				retval = -EIO;
				break;
			}
			if (tty_hung_up_p(file))
				break;
			if (!timeout)
				break;
			if (file->f_flags & O_NONBLOCK) {
				retval = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				retval = -ERESTARTSYS;
				break;
			}
			n_tty_set_room(tty);
			timeout = schedule_timeout(timeout);
			continue;
		}
		__set_current_state(TASK_RUNNING);

		if (tty->packet && b == buf) {
			if (put_user((unsigned char)TIOCPKT_DATA, b)) {
				retval = -EFAULT;
				break;
			}
			b++;
			nr--;
		}

		if (tty->icanon) {
			while (nr && tty->read_cnt) {
				int eol;
				unsigned char ch;
				{
					SpinIrqSaveGuard guard(&tty->read_lock);
					eol = test_and_clear_bit(tty->read_tail, tty->read_flags);
					ch = rbuf(tty)[tty->read_tail];
					tty->read_tail = (tty->read_tail + 1) & (N_TTY_BUF_SIZE - 1);
					tty->read_cnt--;
					if (eol && --tty->canon_data < 0)
						tty->canon_data = 0;
				}
				// Only a zero byte with its flag set is an end-of-file marker and is withheld; a
				// zero byte typed as data has no flag and is copied.
				if (!eol || ch != 0) {
					if (put_user(ch, b)) {
						retval = -EFAULT;
						break;
					}
					b++;
					nr--;
				}
				if (eol)
					break;
			}
			if (retval)
				break;
		} else {
			// The first call reaches at most the end of the ring and the second continues from its
			// start.
			int uncopied = copy_from_read_buf(tty, &b, &nr);
			uncopied += copy_from_read_buf(tty, &b, &nr);
			if (uncopied) {
				retval = -EFAULT;
				break;
			}
		}

		if (tty->read_cnt <= TTY_THRESHOLD_UNTHROTTLE) {
			n_tty_set_room(tty);
			check_unthrottle(tty);
		}
		if (b - buf >= minimum)
			break;
		if (time)
			timeout = time;
	}
	mutex_unlock(&tty->atomic_read_lock);
	remove_wait_queue(&tty->read_wait, &wait);
	__set_current_state(TASK_RUNNING);
	if (!waitqueue_active(&tty->read_wait))
		tty->minimum_to_wake = (unsigned short)minimum;

	size_t size = (size_t)(b - buf);
	if (size) {
		retval = (ssize_t)size;
		// If a read takes exactly the 3 bytes of "abc", its end-of-file marker stays queued and
		// TTY_PUSH stays set. The next read finds only the marker, and the branch below starts
		// over instead of returning 0, which would look like end of file. With room left over, the
		// marker went with the text and the bit is no longer needed.
		if (nr)
			clear_bit(TTY_PUSH, &tty->flags);
	} else if (test_and_clear_bit(TTY_PUSH, &tty->flags)) {
		goto do_it_again;
	}
	n_tty_set_room(tty);
	return retval;
}

static ssize_t write_chan(struct tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr)
{
	const unsigned char *b = buf;
	ssize_t retval = 0;
	if (L_FLAG(tty, TOSTOP) && !is_console_file(file)) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}
	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(&tty->write_wait, &wait);
	for (;;) {
		// As in read_chan, the state is set before the driver is tried, so room that appears
		// before schedule is not missed.
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (O_FLAG(tty, OPOST) && !test_bit(TTY_HW_COOK_OUT, &tty->flags)) {
			while (nr > 0) {
				ssize_t num = opost_block(tty, b, (unsigned)nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= (size_t)num;
				if (nr == 0)
					break;
				// opost_block stopped at this character or ran out of room. opost either handles
				// it or returns -1, and then the same character is tried again after a wake-up.
				if (opost(*b, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->driver->flush_chars)
				tty->driver->flush_chars(tty);
		} else {
			while (nr > 0) {
				int c = tty->driver->write(tty, b, (int)nr);
				if (c < 0) {
					retval = c;
					goto break_out;
				}
				if (!c)
					break;
				b += c;
				nr -= (size_t)c;
			}
		}
		if (!nr)
			break;
		if (file->f_flags & O_NONBLOCK) {
			retval = -EAGAIN;
			break;
		}
		schedule();
	}
break_out:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&tty->write_wait, &wait);
	// Bytes already accepted take precedence over an error or signal; the caller gets the short
	// count.
	return (b - buf) ? (ssize_t)(b - buf) : retval;
}

static unsigned int normal_poll(struct tty_struct *tty, struct file *file, poll_table *wait)
{
	unsigned int mask = 0;
	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	// With a timer, or with VMIN zero, one byte makes the terminal readable; otherwise poll waits
	// for the full VMIN, as a read would.
	int tmin = (tty->termios->c_cc[VTIME] || !tty->termios->c_cc[VMIN]) ? 1 : tty->termios->c_cc[VMIN];
	if (input_available_p(tty, tmin))
		mask |= POLLIN | POLLRDNORM;
	if (tty->packet && tty->link->ctrl_status)
		mask |= POLLPRI | POLLIN | POLLRDNORM;
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
		mask |= POLLHUP;
	if (tty_hung_up_p(file))
		mask |= POLLHUP;
	// With nothing to report, the wake threshold is set to match tmin, so n_tty_receive_buf wakes
	// the poller at the point where poll would report input.
	if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) {
		if (tty->termios->c_cc[VMIN] && !tty->termios->c_cc[VTIME])
			tty->minimum_to_wake = tty->termios->c_cc[VMIN];
		else
			tty->minimum_to_wake = 1;
	}
	if (!mutex_is_locked(&tty->atomic_write_lock) && tty->driver->chars_in_buffer(tty) < WAKEUP_CHARS &&
	    tty->driver->write_room(tty) > 0)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

// Writers that sleep are woken by the core; only the asynchronous ones
// need telling, and they keep the wake-up flag set for the next drain.
static void n_tty_write_wakeup(struct tty_struct *tty)
{
	if (tty->fasync) {
		set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
		kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
	}
}

KAPI int n_tty_inq_canon(struct tty_struct *tty)
{
	if (!tty->canon_data || !tty->read_buf)
		return 0;
	int head = (int)tty->canon_head;
	int tail = tty->read_tail;
	int nr = (head - tail) & (N_TTY_BUF_SIZE - 1);
	// Counts the bytes of finished lines that a read would hand out: "abc" ended by the
	// end-of-file character fills 4 slots, and subtracting the flagged zero leaves 3.
	while (head != tail) {
		if (test_bit(tail, tty->read_flags) && rbuf(tty)[tail] == 0)
			nr--;
		tail = (tail + 1) & (N_TTY_BUF_SIZE - 1);
	}
	return nr;
}

struct tty_ldisc tty_ldisc_N_TTY = {
	.magic = TTY_LDISC_MAGIC,
	.name = "n_tty",
	.num = 0,
	.flags = 0,
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.chars_in_buffer = n_tty_chars_in_buffer,
	.read = read_chan,
	.write = write_chan,
	.ioctl = n_tty_ioctl,
	.compat_ioctl = nullptr,
	.set_termios = n_tty_set_termios,
	.poll = normal_poll,
	.hangup = nullptr,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.owner = nullptr,
	.refcount = 0,
};
