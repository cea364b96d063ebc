// Terminals and sessions: which session a tty controls, its foreground
// process group, acquiring and giving up a controlling terminal, the check
// that stops background processes from changing their terminal, and the
// ioctl dispatcher of every terminal file.
#include <kavix/tty.h>
#include <kavix/fs.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/capability.h>
#include <kavix/delay.h>
#include <kavix/string.h>
#include <kavix/ve.h>
#include <kavix/vt_kern.h>
#include <asm/bug.h>
#include <asm/uaccess.h>
#include <asm/siginfo.h>

// ---- Process groups --------------------------------------------------------------------

KAPI int tty_kill_pgrp(struct pid *pgrp, int sig, int priv)
{
	if (!pgrp)
		return -ESRCH;
	// One successful send makes ret 0 and later failures leave it there; without one, the last
	// member's error is returned. Sends giving -EPERM, 0, -EPERM return 0, and an empty group
	// returns -ESRCH.
	int ret = -ESRCH;
	ReadGuard guard(&tasklist_lock);
	for (struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID); p; p = next_pid_task(p, PIDTYPE_PGID)) {
		int err = send_sig(sig, p, priv);
		if (ret)
			ret = err;
	}
	return ret;
}

KAPI int is_ignored(int sig)
{
	// A blocked signal counts as ignored, since neither would stop the caller now. Signal numbers
	// start at 1 and the action table at 0, hence sig - 1; sig must not be 0.
	return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

// A group is orphaned when no member has a parent in another group of the
// same session: nobody is left to continue it after a stop.
KAPI int tty_pgrp_orphaned(struct pid *pgrp)
{
	ReadGuard guard(&tasklist_lock);
	for (struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID); p; p = next_pid_task(p, PIDTYPE_PGID)) {
		struct task_struct *parent = p->real_parent;
		// Skipped members cannot prove that somebody is left to continue the group. A group with
		// no qualifying member, even an empty one, is therefore reported as orphaned.
		if (!parent || p->exit_state || is_container_init(parent))
			continue;
		if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(p))
			return 0;
	}
	return 1;
}

// ---- Controlling terminal ----------------------------------------------------------------

KAPI int tty_check_change(struct tty_struct *tty)
{
	if (current->signal->tty != tty)
		return 0;
	if (!tty->pgrp) {
		printk(KERN_WARNING "tty_check_change: tty->pgrp == NULL!\n");
		return 0;
	}
	if (task_pgrp(current) == tty->pgrp)
		return 0;
	// A SIGTTOU that is blocked or ignored could not stop the group, and restarting the call would
	// lead straight back here, so the change is allowed.
	if (is_ignored(SIGTTOU))
		return 0;
	// This has to precede the send: nobody would continue an orphaned group once it stopped.
	if (tty_pgrp_orphaned(task_pgrp(current)))
		return -EIO;
	tty_kill_pgrp(task_pgrp(current), SIGTTOU, 1);
	// -ERESTARTSYS is acted on in the signal path on return to user space, and the flag makes the
	// caller take it. After a continue the call runs again from the start and repeats the checks.
	set_thread_flag(TIF_SIGPENDING);
	return -ERESTARTSYS;
}

KAPI struct tty_struct *get_current_tty(void)
{
	static bool warned;
	if (!mutex_is_locked(&tty_mutex) && !warned) {
		warned = true;
		printk("WARNING: at %s:%d %s()\n", __FILE__, __LINE__, __func__);
	}
	return current->signal->tty;
}

KAPI void __proc_set_tty(struct task_struct *tsk, struct tty_struct *tty)
{
	// The caller holds tsk's siglock, as proc_set_tty does. The tty owns a reference to its
	// session and one to its foreground group, so the old ones are dropped as the new ones are
	// taken; tsk's group becomes the foreground group.
	if (tty) {
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->session = get_pid(task_session(tsk));
		tty->pgrp = get_pid(task_pgrp(tsk));
	}
	put_pid(tsk->signal->tty_old_pgrp);
	tsk->signal->tty_old_pgrp = nullptr;
	tsk->signal->tty = tty;
}

KAPI void proc_set_tty(struct task_struct *tsk, struct tty_struct *tty)
{
	SpinIrqSaveGuard guard(&tsk->sighand->siglock);
	__proc_set_tty(tsk, tty);
}

KAPI void proc_clear_tty(struct task_struct *p)
{
	// Just the pointer goes: the tty's session and group references and tty_old_pgrp stay for the
	// caller to deal with.
	SpinIrqSaveGuard guard(&p->sighand->siglock);
	p->signal->tty = nullptr;
}

// tasklist_lock held for reading.
KAPI void session_clear_tty(struct pid *session)
{
	if (!session)
		return;
	for (struct task_struct *p = pid_task(session, PIDTYPE_SID); p; p = next_pid_task(p, PIDTYPE_SID))
		proc_clear_tty(p);
}

KAPI void disassociate_ctty(int on_exit)
{
	struct tty_struct *tty;
	struct pid *tty_pgrp = nullptr;
	// A leader reaches this with on_exit 0 through no_tty. The session's pointers are cleared
	// last, because the earlier steps find the tty through current->signal->tty.
	mutex_lock(&tty_mutex);
	tty = current->signal->tty;
	if (tty) {
		// Its own reference keeps the group valid after tty_mutex is released, even if the tty
		// drops its one meanwhile.
		tty_pgrp = get_pid(tty->pgrp);
		mutex_unlock(&tty_mutex);
		if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY)
			tty_vhangup(tty);
	} else if (on_exit) {
		struct pid *old_pgrp;
		{
			// Taking the pointer out under siglock makes this path the sole owner of its
			// reference. The signals wait until the spinlock is free, since sending takes the
			// targets' siglocks and current may be one of them.
			SpinIrqSaveGuard guard(&current->sighand->siglock);
			old_pgrp = current->signal->tty_old_pgrp;
			current->signal->tty_old_pgrp = nullptr;
		}
		if (old_pgrp) {
			tty_kill_pgrp(old_pgrp, SIGHUP, on_exit);
			// SIGCONT follows so that stopped members run and meet the pending SIGHUP.
			tty_kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		mutex_unlock(&tty_mutex);
		return;
	} else {
		mutex_unlock(&tty_mutex);
	}
	if (tty_pgrp) {
		tty_kill_pgrp(tty_pgrp, SIGHUP, on_exit);
		if (!on_exit)
			tty_kill_pgrp(tty_pgrp, SIGCONT, on_exit);
		put_pid(tty_pgrp);
	}
	{
		SpinIrqSaveGuard guard(&current->sighand->siglock);
		put_pid(current->signal->tty_old_pgrp);
		current->signal->tty_old_pgrp = nullptr;
	}
	{
		MutexGuard guard(&tty_mutex);
		// Read again, because tty_mutex was released in between and the terminal may have been
		// detached by a hang-up.
		tty = current->signal->tty;
		if (tty) {
			put_pid(tty->session);
			put_pid(tty->pgrp);
			tty->session = nullptr;
			tty->pgrp = nullptr;
		}
	}
	ReadGuard guard(&tasklist_lock);
	session_clear_tty(task_session(current));
}

KAPI void no_tty(void)
{
	struct task_struct *tsk = current;
	if (tsk->signal->leader)
		disassociate_ctty(0);
	proc_clear_tty(tsk);
}

// ---- ioctl handlers -------------------------------------------------------------------------

static int tiocsti(struct tty_struct *tty, char *p)
{
	if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	char ch;
	if (get_user(ch, p))
		return -EFAULT;
	// The reference keeps tty_set_ldisc from replacing the discipline while receive_buf runs.
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	char mbz = 0;
	ld->receive_buf(tty, (const unsigned char *)&ch, &mbz, 1);
	tty_ldisc_deref(ld);
	return 0;
}

static int tiocgwinsz(struct tty_struct *tty, struct winsize *arg)
{
	struct winsize ws;
	{
		MutexGuard guard(&tty->termios_mutex);
		ws = tty->winsize;
	}
	return copy_to_user(arg, &ws, sizeof(ws)) ? -EFAULT : 0;
}

static int tiocswinsz(struct tty_struct *tty, struct tty_struct *real_tty, struct winsize *arg)
{
	struct winsize tmp_ws;
	if (copy_from_user(&tmp_ws, arg, sizeof(tmp_ws)))
		return -EFAULT;
	// A pair has one window size, the slave's: set from either side, it
	// is read and compared there.
	MutexGuard guard(&real_tty->termios_mutex);
	if (!memcmp(&tmp_ws, &real_tty->winsize, sizeof(*arg)))
		return 0;
	// Console terminals resize their screens first, once virtual consoles exist.
	if (tty->pgrp)
		tty_kill_pgrp(tty->pgrp, SIGWINCH, 1);
	if (real_tty->pgrp && real_tty->pgrp != tty->pgrp)
		tty_kill_pgrp(real_tty->pgrp, SIGWINCH, 1);
	// Stored after the signals, yet termios_mutex is still held and tiocgwinsz takes it too, so a
	// handler asking for the size waits and gets the new one.
	tty->winsize = tmp_ws;
	real_tty->winsize = tmp_ws;
	return 0;
}

static int tioccons(struct file *file)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!ve_is_super(get_exec_env()))
		return -EACCES;
	return tty_set_console_redirect(file);
}

static int fionbio(struct file *file, int *p)
{
	int nonblock;
	if (get_user(nonblock, p))
		return -EFAULT;
	if (nonblock)
		file->f_flags |= O_NONBLOCK;
	else
		file->f_flags &= ~O_NONBLOCK;
	return 0;
}

static int tiocsctty(struct tty_struct *tty, int arg)
{
	if (current->signal->leader && task_session(current) == tty->session)
		return 0;
	MutexGuard guard(&tty_mutex);
	if (!current->signal->leader || current->signal->tty)
		return -EPERM;
	if (tty->session) {
		// Taking a terminal from another session needs arg 1 and the capability. That session's
		// tasks lose their pointers first, or they would go on treating the terminal as theirs.
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			ReadGuard tguard(&tasklist_lock);
			session_clear_tty(tty->session);
		} else {
			return -EPERM;
		}
	}
	proc_set_tty(current, tty);
	return 0;
}

static int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t *p)
{
	// A pty master differs from its real_tty, so its holder may ask about the slave from outside
	// the session.
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	pid_t nr = pid_vnr(real_tty->pgrp);
	return put_user(nr, p);
}

static int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t *p)
{
	int retval = tty_check_change(real_tty);
	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	if (!current->signal->tty || current->signal->tty != real_tty || real_tty->session != task_session(current))
		return -ENOTTY;
	pid_t pgrp_nr;
	if (get_user(pgrp_nr, p))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;
	// Held from the lookup until get_pid, so that the group cannot vanish in between. The session
	// test below stops the foreground from going to another session's job.
	ReadGuard guard(&tasklist_lock);
	struct pid *pgrp = find_vpid(pgrp_nr);
	if (!pgrp)
		return -ESRCH;
	struct task_struct *member = pid_task(pgrp, PIDTYPE_PGID);
	if (!member || task_session(member) != task_session(current))
		return -EPERM;
	put_pid(real_tty->pgrp);
	real_tty->pgrp = get_pid(pgrp);
	(void)tty;
	return 0;
}

static int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, pid_t *p)
{
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	if (!real_tty->session)
		return -ENOTTY;
	return put_user(pid_vnr(real_tty->session), p);
}

static int tiocsetd(struct tty_struct *tty, int *p)
{
	int ldisc;
	if (get_user(ldisc, p))
		return -EFAULT;
	return tty_set_ldisc(tty, ldisc);
}

static int send_break(struct tty_struct *tty, unsigned int duration)
{
	if (mutex_lock_interruptible(&tty->atomic_write_lock))
		return -EINTR;
	tty->driver->break_ctl(tty, -1);
	if (!signal_pending(current))
		msleep_interruptible(duration);
	// Reached after an interrupted sleep as well, or the line would stay in the break state.
	tty->driver->break_ctl(tty, 0);
	mutex_unlock(&tty->atomic_write_lock);
	return signal_pending(current) ? -EINTR : 0;
}

static int tty_tiocmget(struct tty_struct *tty, struct file *file, int *p)
{
	if (!tty->driver->tiocmget)
		return -EINVAL;
	int retval = tty->driver->tiocmget(tty, file);
	if (retval >= 0)
		retval = put_user(retval, p);
	return retval;
}

static int tty_tiocmset(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned *p)
{
	if (!tty->driver->tiocmset)
		return -EINVAL;
	unsigned int val;
	if (get_user(val, p))
		return -EFAULT;
	unsigned int set = 0, clear = 0;
	switch (cmd) {
	case TIOCI_MBIS:
		set = val;
		break;
	case TIOCI_MBIC:
		clear = val;
		break;
	// Lines missing from val must go down, so clear is the complement: val = TIOCI_M_DTR raises
	// DTR and drops RTS, OUT1, OUT2 and LOOP once the mask below has cut both sets to the settable
	// lines.
	case TIOCI_MSET:
		set = val;
		clear = ~val;
		break;
	}
	const unsigned mask = TIOCI_M_DTR | TIOCI_M_RTS | TIOCI_M_OUT1 | TIOCI_M_OUT2 | TIOCI_M_LOOP;
	return tty->driver->tiocmset(tty, file, set & mask, clear & mask);
}

KAPI int tty_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	void *p = (void *)arg;
	if (tty_paranoia_check(tty, inode, "tty_ioctl"))
		return -EINVAL;
	// For a pty master this becomes the slave, whose session, foreground group and window size are
	// the ones that count.
	struct tty_struct *real_tty = tty;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		real_tty = tty->link;

	// Drivers without break_ctl leave here for the four break commands, so the last switch may
	// call it untested. An unknown timed break counts as success, an unknown on or off as -EINVAL.
	if (!tty->driver->break_ctl) {
		switch (cmd) {
		case TIOCI_SBRK:
		case TIOCI_CBRK: {
			// A driver's "not mine" must not reach user space.
			int retval = tty->driver->ioctl ? tty->driver->ioctl(tty, file, cmd, arg) : -EINVAL;
			return retval == -ENOIOCTLCMD ? -EINVAL : retval;
		}
		case TCI_SBRK:
		case TCI_SBRKP:
			if (!tty->driver->ioctl)
				return 0;
			int retval = tty->driver->ioctl(tty, file, cmd, arg);
			return retval == -ENOIOCTLCMD ? 0 : retval;
		}
	}

	switch (cmd) {
	case TIOCI_SETD:
	case TIOCI_SBRK:
	case TIOCI_CBRK:
	case TCI_SBRK:
	case TCI_SBRKP: {
		int retval = tty_check_change(tty);
		if (retval)
			return retval;
		// Earlier output drains first, so that a break or a new discipline does not catch bytes
		// already written; ending a break need not wait.
		if (cmd != TIOCI_CBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
			// A hang-up ended the wait (the removal of a serial
			// port among its causes): the call ends as it would
			// have begun on the hung-up file.
			if (tty_hung_up_p(file))
				return -EIO;
		}
		break;
	}
	}

	switch (cmd) {
	case TIOCI_STI:
		return tiocsti(tty, (char *)p);
	case TIOCKAVIX:
		return tiockavix(tty, arg);
	case TIOCI_GWINSZ:
		return tiocgwinsz(real_tty, (struct winsize *)p);
	case TIOCI_SWINSZ:
		return tiocswinsz(tty, real_tty, (struct winsize *)p);
	case TIOCI_CONS:
		return real_tty != tty ? -EINVAL : tioccons(file);
	case FIOI_NBIO:
		return fionbio(file, (int *)p);
	case TIOCI_EXCL:
		set_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCI_NXCL:
		clear_bit(TTY_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCI_NOTTY:
		if (current->signal->tty != tty)
			return -ENOTTY;
		no_tty();
		return 0;
	case TIOCI_SCTTY:
		return tiocsctty(real_tty, (int)arg);
	case TIOCI_GPGRP:
		return tiocgpgrp(tty, real_tty, (pid_t *)p);
	case TIOCI_SPGRP:
		return tiocspgrp(tty, real_tty, (pid_t *)p);
	case TIOCI_GSID:
		return tiocgsid(tty, real_tty, (pid_t *)p);
	case TIOCI_GETD:
		return put_user((int)tty->ldisc.num, (int *)p);
	case TIOCI_SETD:
		return tiocsetd(tty, (int *)p);
	case TIOCI_SBRK:
		tty->driver->break_ctl(tty, -1);
		return 0;
	case TIOCI_CBRK:
		tty->driver->break_ctl(tty, 0);
		return 0;
	case TCI_SBRK:
		// With a nonzero arg the drain above was the whole job, which is how tcdrain works.
		return arg ? 0 : send_break(tty, 250);
	case TCI_SBRKP:
		// arg counts tenths of a second: 3 gives 300 ms, and 0 the default 250.
		return send_break(tty, arg ? (unsigned)arg * 100 : 250);
	case TIOCI_MGET:
		return tty_tiocmget(tty, file, (int *)p);
	case TIOCI_MSET:
	case TIOCI_MBIC:
	case TIOCI_MBIS:
		return tty_tiocmset(tty, file, cmd, (unsigned *)p);
	case TCI_FLSH:
		if (arg == TCIFLUSH || arg == TCIOFLUSH)
			tty_buffer_flush(tty);
		break;
	}
	if (tty->driver->ioctl) {
		int retval = tty->driver->ioctl(tty, file, cmd, arg);
		// -ENOIOCTLCMD means not mine: the discipline is asked next, and if it declines too the
		// result is -EINVAL.
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	int retval = -EINVAL;
	if (ld->ioctl) {
		retval = ld->ioctl(tty, file, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -EINVAL;
	}
	tty_ldisc_deref(ld);
	return retval;
}
