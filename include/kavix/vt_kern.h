// The virtual-console core's services: allocating consoles, drawing through
// the bound display driver, console output, the console terminal driver
// ("tty", major 4) with its TIOCKAVIX requests, and the system console record
// through which kernel messages reach the consoles.
#pragma once

#include <kavix/compiler.h>
#include <kavix/console_struct.h>

struct console;
struct tty_driver;

// First byte of the TIOCKAVIX argument.
#define TIOCK_SETSEL 2
#define TIOCK_PASTESEL 3
#define TIOCK_UNBLANKSCREEN 4
#define TIOCK_SELLOADLUT 5
#define TIOCK_GETSHIFTSTATE 6
#define TIOCK_GETMOUSEREPORTING 7
#define TIOCK_SETVESABLANK 10
#define TIOCK_SETKMSGREDIRECT 11
#define TIOCK_GETFGCONSOLE 12
#define TIOCK_SCROLLCONSOLE 13
#define TIOCK_BLANKSCREEN 14
#define TIOCK_BLANKEDSCREEN 15
#define TIOCK_GETKMSGREDIRECT 17

// ---- Consoles (console semaphore held) -------------------------------------------------

KAPI int vc_cons_allocated(unsigned int n);
// 0, -ENXIO (n > 62) or -ENOMEM.
KAPI [[nodiscard]] int vc_allocate(unsigned int n);
KAPI void vc_deallocate(unsigned int n);
// 0, -ENXIO, -EINVAL, -ENOMEM or the driver's refusal.
KAPI int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int rows);
KAPI void visual_init(struct vc_data *vc, int num, int init);
KAPI void vc_init(struct vc_data *vc, unsigned int rows, unsigned int cols, int do_clear);
KAPI void redraw_screen(struct vc_data *vc, int is_switch);
KAPI void do_update_region(struct vc_data *vc, unsigned long start, int count);
KAPI void set_origin(struct vc_data *vc);
KAPI void save_screen(struct vc_data *vc);
KAPI void hide_cursor(struct vc_data *vc);
KAPI void set_cursor(struct vc_data *vc);
KAPI void update_attr(struct vc_data *vc);
KAPI void clear_buffer_attributes(struct vc_data *vc);
KAPI void gotoxy(struct vc_data *vc, int new_x, int new_y);
KAPI void lf(struct vc_data *vc);
KAPI void cr(struct vc_data *vc);
KAPI void scrollback(struct vc_data *vc, int lines);
KAPI void scrollfront(struct vc_data *vc, int lines);
KAPI void schedule_console_callback(void);
// The secure attention key of a console's terminal (console_struct's SAK work).
struct work_struct;
KAPI void vc_SAK(struct work_struct *work);

// Console output from a terminal: the bytes taken.
KAPI int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count);

// ---- Blanking ----------------------------------------------------------------------------

KAPI int console_blanked; // the blanked console + 1, 0 when shown
KAPI int ignore_poke;
KAPI int vesa_blank_mode;
KAPI void do_blank_screen(int entering_gfx);
KAPI void do_unblank_screen(int leaving_gfx);
KAPI void unblank_screen(void);

// ---- The console terminal driver and the system console ---------------------------------

KAPI struct console vt_console_driver;
KAPI int kmsg_redirect; // console + 1 that gets kernel messages, 0: the foreground one
KAPI void vty_init(void);
KAPI int tiockavix(struct tty_struct *tty, unsigned long arg);
KAPI void vt_console_print(struct console *co, const char *b, unsigned count);
KAPI struct tty_driver *vt_console_device(struct console *co, int *index);
