// Priorities and the machine's state: the nice-value calls for a process, a
// process group or a user (within the caller's environment), and the reboot
// call with the restart, halt and power-off sequences it and the rest of the
// kernel use. Inside a container the machine-state commands end the
// container by killing its init instead of touching the machine.
#include <kavix/kexec.h>
#include <kavix/sysdev.h>
#include <kavix/pm.h>
#include <kavix/reboot.h>
#include <kavix/kmod.h>
#include <kavix/argv_split.h>
#include <kavix/fs.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/user_namespace.h>
#include <kavix/prio_walk.h>
#include <kavix/capability.h>
#include <kavix/security.h>
#include <kavix/resource.h>
#include <kavix/notifier.h>
#include <kavix/workqueue.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <kavix/start_kernel.h>
#include <asm/uaccess.h>

// ---- priorities -----------------------------------------------------------------------

// The nice limit allows 20 - nice up to its soft value.
KAPI int can_nice(struct task_struct *p, int nice)
{
	int nice_rlim = 20 - nice;
	return (unsigned long)nice_rlim <= p->signal->rlim[RLIMIT_NICE].rlim_cur || capable(CAP_SYS_NICE);
}

KAPI long sys_nice(int increment)
{
	if (increment < -40)
		increment = -40;
	if (increment > 40)
		increment = 40;
	long nice = TASK_NICE(current) + increment;
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	if (increment < 0 && !can_nice(current, nice))
		return -EPERM;
	int retval = cap_task_setnice(current, nice);
	if (retval)
		return retval;
	set_user_nice(current, nice);
	return 0;
}

// The error so far is threaded through a walk: a refused task sets it, a
// changed one turns only -ESRCH into 0.
static int set_one_prio(struct task_struct *p, int niceval, int error)
{
	if (p->uid != current->euid && p->euid != current->euid && !capable(CAP_SYS_NICE))
		return -EPERM;
	if (niceval < TASK_NICE(p) && !can_nice(p, niceval))
		return -EACCES;
	int no_nice = cap_task_setnice(p, niceval);
	if (no_nice)
		return no_nice;
	if (error == -ESRCH)
		error = 0;
	set_user_nice(p, niceval);
	return error;
}

KAPI long sys_setpriority(int which, int who, int niceval)
{
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	if (niceval < -20)
		niceval = -20;
	if (niceval > 19)
		niceval = 19;
	int error = -ESRCH;
	read_lock(&tasklist_lock);
	int err = for_each_prio_task(which, who, [&](struct task_struct *p) {
		error = set_one_prio(p, niceval, error);
		return true;
	});
	read_unlock(&tasklist_lock);
	return err ? err : error;
}

// 20 - nice, so the result is never negative.
KAPI long sys_getpriority(int which, int who)
{
	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	long retval = -ESRCH;
	read_lock(&tasklist_lock);
	int err = for_each_prio_task(which, who, [&](struct task_struct *p) {
		long niceval = 20 - TASK_NICE(p);
		if (niceval > retval)
			retval = niceval;
		return true;
	});
	read_unlock(&tasklist_lock);
	return err ? err : retval;
}

// ---- restart, halt and power-off -------------------------------------------------

int C_A_D = 1;
struct pid *cad_pid;
char poweroff_cmd[POWEROFF_CMD_PATH_LEN] = "/sbin/poweroff";

KAPI void emergency_restart(void) { machine_emergency_restart(); }

// Devices are told to shut down, then system devices, last of all.
KAPI void kernel_restart_prepare(char *cmd)
{
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_RESTART, cmd);
	system_state = SYSTEM_RESTART;
	device_shutdown();
	sysdev_shutdown();
}

KAPI void kernel_restart(char *cmd)
{
	kernel_restart_prepare(cmd);
	if (!cmd)
		printk(KERN_EMERG "Restarting system.\n");
	else
		printk(KERN_EMERG "Restarting system with command '%s'.\n", cmd);
	machine_restart(cmd);
}

KAPI void kernel_shutdown_prepare(int state)
{
	blocking_notifier_call_chain(&reboot_notifier_list, state == SYSTEM_HALT ? SYS_HALT : SYS_POWER_OFF, nullptr);
	system_state = state;
	device_shutdown();
}

KAPI void kernel_halt(void)
{
	kernel_shutdown_prepare(SYSTEM_HALT);
	sysdev_shutdown();
	printk(KERN_EMERG "System halted.\n");
	machine_halt();
}

KAPI void kernel_power_off(void)
{
	kernel_shutdown_prepare(SYSTEM_POWER_OFF);
	if (pm_power_off_prepare)
		pm_power_off_prepare();
	sysdev_shutdown();
	printk(KERN_EMERG "Power down.\n");
	machine_power_off();
}

static void argv_cleanup(char **argv, char **) { argv_free(argv); }

// Asks user space to power the machine off through poweroff_cmd (for a
// driver that must not just cut the power, as at a critical temperature);
// with force, a helper that cannot even be started powers off at once.
KAPI int orderly_poweroff(bool force)
{
	static char *envp[] = {(char *)"HOME=/", (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};
	int argc, ret = -ENOMEM;
	char **argv = argv_split(GFP_ATOMIC, poweroff_cmd, &argc);
	if (!argv) {
		printk(KERN_WARNING "%s failed to allocate memory for \"%s\"\n", __func__, poweroff_cmd);
		goto out;
	}
	// An empty command names no program: nothing can be started.
	if (!argc) {
		argv_free(argv);
		ret = -ENOENT;
		goto out;
	}
	{
		struct subprocess_info *info = call_usermodehelper_setup(argv[0], argv, envp);
		if (!info) {
			argv_free(argv);
			goto out;
		}
		call_usermodehelper_setcleanup(info, argv_cleanup);
		ret = call_usermodehelper_exec(info, UMH_NO_WAIT);
	}
out:
	if (ret && force) {
		printk(KERN_WARNING "Failed to start orderly shutdown: forcing the issue\n");
		emergency_sync();
		kernel_power_off();
	}
	return ret;
}

// Enters the loaded reboot image; returns only when none is loaded.
KAPI void kernel_kexec(void)
{
	struct kimage *image = __atomic_exchange_n(&kexec_image, (struct kimage *)nullptr, __ATOMIC_SEQ_CST);
	if (!image)
		return;
	kernel_restart_prepare(nullptr);
	printk(KERN_EMERG "Starting new kernel\n");
	machine_shutdown();
	machine_kexec(image);
}

// The keyboard interrupt must not restart the machine itself.
static void deferred_cad(struct work_struct *) { kernel_restart(nullptr); }
static DECLARE_WORK(cad_work, deferred_cad);

KAPI void ctrl_alt_del(void)
{
	if (C_A_D)
		schedule_work(&cad_work);
	else
		kill_pid(cad_pid, SIGINT, 1);
}

KAPI long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if (magic1 != (int)REBOOT_MAGIC1 ||
	    (magic2 != REBOOT_MAGIC2 && magic2 != REBOOT_MAGIC2A && magic2 != REBOOT_MAGIC2B && magic2 != REBOOT_MAGIC2C))
		return -EINVAL;

	// A container ends itself: its init is killed, the machine stays.
	if (!ve_is_super(get_exec_env())) {
		switch (cmd) {
		case REBOOT_CMD_RESTART:
		case REBOOT_CMD_HALT:
		case REBOOT_CMD_POWER_OFF:
		case REBOOT_CMD_RESTART2: {
			// Its init is its namespace's reaper, or task 1 there when
			// none is set; without a namespace of its own that is the
			// host's init, not the container's to end.
			ReadGuard guard(&tasklist_lock);
			struct task_struct *init = task_active_pid_ns(current)->child_reaper;
			if (!init)
				init = find_task_by_vpid(1);
			if (!init || init->ve_task_info.owner_env != get_exec_env())
				return -EPERM;
			force_sig(SIGKILL, init);
			return 0;
		}
		case REBOOT_CMD_CAD_ON:
		case REBOOT_CMD_CAD_OFF:
			return 0;
		default:
			return -EINVAL;
		}
	}

	if (cmd == REBOOT_CMD_POWER_OFF && !pm_power_off)
		cmd = REBOOT_CMD_HALT;

	lock_kernel();
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case REBOOT_CMD_HALT:
		kernel_halt();
		unlock_kernel();
		do_exit(0);
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		unlock_kernel();
		do_exit(0);
	case REBOOT_CMD_RESTART2: {
		char buffer[256];
		if (strncpy_from_user(buffer, (char *)arg, sizeof(buffer) - 1) < 0) {
			unlock_kernel();
			return -EFAULT;
		}
		buffer[sizeof(buffer) - 1] = '\0';
		kernel_restart(buffer);
		break;
	}
	case REBOOT_CMD_KEXEC:
		kernel_kexec();
		unlock_kernel();
		return -EINVAL;
	case REBOOT_CMD_SW_SUSPEND:
		// No suspend to disk in this kernel.
		unlock_kernel();
		return -ENOSYS;
	default:
		unlock_kernel();
		return -EINVAL;
	}
	unlock_kernel();
	return 0;
}
