// The machine's restart, halt and power-off, each ending a boot of its own:
// the reboot notifiers are told first, then the machine acts. Also the "reboot=" choices, printed for the boot test to compare.
#include <kavix/selftest.h>
#include <kavix/reboot.h>
#include <kavix/notifier.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/syscalls.h>
#include <kavix/string.h>
#include "ktask.h"

// These end the boot: they run only when named on the command line, not
// as part of "selftest=all".
static bool named(const char *words)
{
	return strstr(saved_command_line, words) != nullptr;
}

static int note_event(struct notifier_block *, unsigned long event, void *cmd)
{
	printk("reboot notifier: event %lu, command %s\n", event, cmd ? (char *)cmd : "none");
	return NOTIFY_DONE;
}
static struct notifier_block note = {note_event, nullptr, 0};

KSELFTEST_THREADS(rebootopts)
{
	printk("reboot options: bios %d, mode %#x, cpu %d\n", reboot_thru_bios, reboot_mode, reboot_cpu);
	KT_EXPECT(reboot_cpu >= -1 && reboot_cpu < 100);
}

// Restarting goes through the notifiers and does not return.
KSELFTEST_THREADS(restart)
{
	if (!named("selftest=restart")) {
		KT_SKIP("restarts the machine: only when named");
		return;
	}
	register_reboot_notifier(&note);
	kernel_restart(nullptr);
	KT_EXPECT(false);
}

KSELFTEST_THREADS(poweroff)
{
	if (!named("selftest=poweroff")) {
		KT_SKIP("powers the machine off: only when named");
		return;
	}
	KT_EXPECT(pm_power_off != nullptr);
	register_reboot_notifier(&note);
	kernel_power_off();
	KT_EXPECT(false);
}

// The power-off command on a machine without a power-off routine halts,
// and the caller exits; halting itself returns to its caller.
static int powers_off(void *)
{
	sys_reboot((int)REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, nullptr);
	return 1; // not reached: the call ends the task
}

KSELFTEST_THREADS(halt)
{
	if (!named("selftest=halt")) {
		KT_SKIP("leaves the system halted: only when named");
		return;
	}
	register_reboot_notifier(&note);
	void (*saved)(void) = pm_power_off;
	pm_power_off = nullptr;
	parent_takes_sigchld();
	long pid = ut_spawn(powers_off, nullptr, SIGCHLD | CLONE_UNTRACED);
	int status = -1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
	KT_EXPECT_EQ(system_state, SYSTEM_HALT);
	pm_power_off = saved;
	unregister_reboot_notifier(&note);
}
