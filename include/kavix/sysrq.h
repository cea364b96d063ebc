// The magic SysRq keys: emergency actions chosen by one key, from the
// keyboard, a serial break or /proc/sysrq-trigger.
#pragma once

#include <kavix/compiler.h>

struct tty_struct;

struct sysrq_key_op {
	void (*handler)(int key, struct tty_struct *tty);
	const char *help_msg;
	const char *action_msg;
	int enable_mask;
};

#define SYSRQ_ENABLE_LOG 0x0002
#define SYSRQ_ENABLE_KEYBOARD 0x0004
#define SYSRQ_ENABLE_DUMP 0x0008
#define SYSRQ_ENABLE_SYNC 0x0010
#define SYSRQ_ENABLE_REMOUNT 0x0020
#define SYSRQ_ENABLE_SIGNAL 0x0040
#define SYSRQ_ENABLE_BOOT 0x0080
#define SYSRQ_ENABLE_RTNICE 0x0100

KAPI int __sysrq_enabled;
// The keyboard's keycode that acts as SysRq beside the SysRq key (99).
KAPI int sysrq_key_scancode;
KAPI int sysrq_always_enabled;
// The memory debugger ('g') only exists with "sysrq_debugger" on the
// command line, and only from the host environment.
KAPI int sysrq_debugger_enabled;
KAPI void handle_sysrq(int key, struct tty_struct *tty);
KAPI void __handle_sysrq(int key, struct tty_struct *tty, int check_mask);
KAPI int register_sysrq_key(int key, struct sysrq_key_op *op);
KAPI int unregister_sysrq_key(int key, struct sysrq_key_op *op);
KAPI int sysrq_on(void);
