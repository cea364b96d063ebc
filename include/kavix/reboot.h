// Restarting, halting and powering off the machine: the reboot call's magic
// words and commands (user ABI), the in-kernel sequences, the reboot
// notifier events, and the machine operations underneath.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

// The reboot call's guard words: the first must match, the second one of four.
#define REBOOT_MAGIC1 0xfee1dead
#define REBOOT_MAGIC2 672274793
#define REBOOT_MAGIC2A 85072278
#define REBOOT_MAGIC2B 369367448
#define REBOOT_MAGIC2C 537993216

#define REBOOT_CMD_RESTART 0x01234567
#define REBOOT_CMD_HALT 0xCDEF0123
#define REBOOT_CMD_CAD_ON 0x89ABCDEF
#define REBOOT_CMD_CAD_OFF 0x00000000
#define REBOOT_CMD_POWER_OFF 0x4321FEDC
#define REBOOT_CMD_RESTART2 0xA1B2C3D4
#define REBOOT_CMD_SW_SUSPEND 0xD000FCE2
#define REBOOT_CMD_KEXEC 0x45584543

// Reboot notifier events.
#define SYS_DOWN 0x0001
#define SYS_RESTART SYS_DOWN
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

#define POWEROFF_CMD_PATH_LEN 256

struct pid;
struct pt_regs;

// Ctrl-Alt-Del: 1 restarts at once, 0 sends SIGINT to cad_pid.
KAPI int C_A_D;
KAPI struct pid *cad_pid;
KAPI char poweroff_cmd[POWEROFF_CMD_PATH_LEN];

KAPI void kernel_restart_prepare(char *cmd);
KAPI void kernel_restart(char *cmd);
KAPI void kernel_shutdown_prepare(int state);
KAPI void kernel_halt(void);
KAPI void kernel_power_off(void);
KAPI void kernel_kexec(void);
KAPI void emergency_restart(void);
KAPI void ctrl_alt_del(void);
KAPI int orderly_poweroff(bool force);
KAPI int can_nice(struct task_struct *p, int nice);

// The machine's side: six operations, dispatched through machine_ops.
struct machine_ops {
	void (*restart)(char *cmd);
	void (*halt)(void);
	void (*power_off)(void);
	void (*shutdown)(void);
	void (*crash_shutdown)(struct pt_regs *regs);
	void (*emergency_restart)(void);
};
KAPI struct machine_ops machine_ops;

KAPI void machine_restart(char *cmd);
KAPI void machine_halt(void);
KAPI void machine_power_off(void);
KAPI void machine_shutdown(void);
KAPI void machine_emergency_restart(void);
// Runs length bytes of real-mode code after leaving protected mode; the
// code must fit in 100 bytes. Does not return.
KAPI void __noreturn machine_real_restart(const unsigned char *code, int length);

// The "reboot=" choices: the BIOS reset route, the mode stored at 0x472
// for the BIOS (0x1234 warm), the processor the shutdown runs on (-1 any).
KAPI int reboot_thru_bios;
KAPI int reboot_mode;
KAPI int reboot_cpu;

// The platform's power-off routine (and its preparation), null when none.
KAPI void (*pm_power_off)(void);
KAPI void (*pm_power_off_prepare)(void);
