// The numpty charge of pseudo-terminal masters.
#include <kavix/beancounter.h>
#include <kavix/slab.h>
#include <kavix/tty.h>
#include <kavix/errno.h>

// Charges a pty master one UB_NUMPTY unit and later returns it, with TTY_CHARGED marking that the
// unit is held.
KAPI int ub_pty_charge(struct tty_struct *tty)
{
	if (tty->driver->subtype != PTY_TYPE_MASTER || test_bit(TTY_CHARGED, &tty->flags))
		return 0;
	struct user_beancounter *ub = slab_ub(tty);
	if (!ub)
		return 0;
	if (charge_beancounter(ub, UB_NUMPTY, 1, UB_BARRIER))
		return -ENOMEM;
	// Set only after the charge succeeds, so uncharging a refused tty returns nothing.
	set_bit(TTY_CHARGED, &tty->flags);
	return 0;
}

KAPI void ub_pty_uncharge(struct tty_struct *tty)
{
	// Test and clear are one atomic step, so a second uncharge finds the bit gone.
	if (tty->driver->subtype != PTY_TYPE_MASTER || !test_and_clear_bit(TTY_CHARGED, &tty->flags))
		return;
	struct user_beancounter *ub = slab_ub(tty);
	if (ub)
		uncharge_beancounter(ub, UB_NUMPTY, 1);
}
