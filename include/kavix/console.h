// Console drivers as the kernel log sees them: the record a driver registers,
// the registry that printk writes through, and the console semaphore that
// serialises console output and the list itself.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct tty_driver;

struct console {
	char name[16];
	// Called with interrupts off and must not sleep; text is not terminated.
	void (*write)(struct console *co, const char *text, unsigned count);
	int (*read)(struct console *co, char *buf, unsigned count);
	struct tty_driver *(*device)(struct console *co, int *index);
	void (*unblank)(void);
	int (*setup)(struct console *co, char *options); // 0 on success
	int (*early_setup)(void);
	short flags;
	short index; // -1: any, chosen at registration
	int cflag;
	void *data;
	struct console *next;
};

#define CONSOLE_REPLAY_LOG 1 // the whole readable log is written on registration
#define CONSOLE_DEVICE 2     // what /dev/console opens
#define CONSOLE_ENABLED 4
#define CONSOLE_BOOT 8     // a boot console, replaced by the first real console device
#define CONSOLE_ANY_CPU 16 // usable on a processor that is not yet online

// Head of the registered consoles; the console device, when there is one, is first.
KAPI struct console *console_drivers;
KAPI int console_suspend_enabled;

KAPI void register_console(struct console *co);
// 0 when removed, 1 when it was not registered.
KAPI int unregister_console(struct console *co);
// 0, or -E2BIG when every command-line slot is used.
KAPI int add_preferred_console(char *name, int idx, char *options);
// The slot that was renamed, or -1.
KAPI int update_console_cmdline(char *name, int idx, char *name_new, int idx_new, char *options);
KAPI struct tty_driver *console_device(int *index);
KAPI void console_stop(struct console *co);
KAPI void console_start(struct console *co);
KAPI void console_unblank(void);
KAPI void suspend_console(void);
KAPI void resume_console(void);
KAPI int have_callable_console(void);

// Sleeps: never from interrupt context.
KAPI void acquire_console_sem(void);
// 0 when taken, -1 when busy.
KAPI int try_acquire_console_sem(void);
// Prints everything logged while the semaphore was held, then releases it.
KAPI void release_console_sem(void);
KAPI int is_console_locked(void);
// Set while the semaphore holder may sleep between records (a console write
// from process context); console drivers then yield through
// console_conditional_schedule.
KAPI int console_may_schedule;
KAPI void console_conditional_schedule(void);

// Scope guard for the console semaphore.
class ConsoleSemGuard {
public:
	ConsoleSemGuard() { acquire_console_sem(); }
	~ConsoleSemGuard() { release_console_sem(); }
	ConsoleSemGuard(const ConsoleSemGuard &) = delete;
	ConsoleSemGuard &operator=(const ConsoleSemGuard &) = delete;
};
