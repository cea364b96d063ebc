// Console drivers as the kernel log sees them: the record a driver registers,
// the registry that printk writes through, and the console semaphore that
// serialises console output and the list itself. Also the display drivers
// of the virtual consoles (consw) and their registry.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct tty_driver;
struct module;
struct vc_data;
struct console_font;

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
// The late start-up call that drops a boot console nobody took over from.
KAPI int disable_boot_consoles(void);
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

// ---- Console display drivers ----------------------------------------------------------

// The operations the virtual-console core calls on a display driver, always
// with the console semaphore held. Slots from con_font_set on may be null.
struct consw {
	struct module *owner;
	const char *(*con_startup)(void); // null: the driver cannot run here
	void (*con_init)(struct vc_data *vc, int init);
	void (*con_deinit)(struct vc_data *vc);
	void (*con_clear)(struct vc_data *vc, int y, int x, int height, int width);
	void (*con_putc)(struct vc_data *vc, int cell, int y, int x);
	void (*con_putcs)(struct vc_data *vc, const unsigned short *cells, int count, int y, int x);
	void (*con_cursor)(struct vc_data *vc, int mode);
	int (*con_scroll)(struct vc_data *vc, int top, int bottom, int dir, int lines);
	void (*con_bmove)(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width);
	int (*con_switch)(struct vc_data *vc);
	int (*con_blank)(struct vc_data *vc, int level, int mode_switch);
	int (*con_font_set)(struct vc_data *vc, struct console_font *font, unsigned flags);
	int (*con_font_get)(struct vc_data *vc, struct console_font *font);
	int (*con_font_default)(struct vc_data *vc, struct console_font *font, char *name);
	int (*con_font_copy)(struct vc_data *vc, int con);
	int (*con_resize)(struct vc_data *vc, unsigned cols, unsigned rows, unsigned user);
	int (*con_set_palette)(struct vc_data *vc, const unsigned char *table);
	int (*con_scrolldelta)(struct vc_data *vc, int lines);
	int (*con_set_origin)(struct vc_data *vc);
	void (*con_save_screen)(struct vc_data *vc);
	u8 (*con_build_attr)(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
			     u8 italic);
	void (*con_invert_region)(struct vc_data *vc, unsigned short *cells, int count);
	unsigned short *(*con_screen_pos)(struct vc_data *vc, int offset);
	unsigned long (*con_getxy)(struct vc_data *vc, unsigned long pos, int *x, int *y);
};

// con_cursor modes and con_scroll directions.
#define CM_DRAW 1
#define CM_ERASE 2
#define CM_MOVE 3
#define SM_UP 1
#define SM_DOWN 2

#define MAX_NR_CON_DRIVER 16

KAPI const struct consw *conswitchp; // the driver of newly allocated consoles
KAPI const struct consw dummy_con;

// 0, -ENODEV (owner module going away) or -EINVAL (already registered, registry full).
KAPI [[nodiscard]] int register_con_driver(const struct consw *csw, int first, int last);
// 0, or -ENODEV when csw is bound, not registered or the boot driver.
KAPI [[nodiscard]] int unregister_con_driver(const struct consw *csw);
KAPI int take_over_console(const struct consw *csw, int first, int last, int deflt);
KAPI void give_up_console(const struct consw *csw);
KAPI [[nodiscard]] int bind_con_driver(const struct consw *csw, int first, int last, int deflt);
KAPI int unbind_con_driver(const struct consw *csw, int first, int last, int deflt);
// 1 when some console is shown through csw.
KAPI int con_is_bound(const struct consw *csw);
