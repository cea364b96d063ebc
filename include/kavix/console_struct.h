// The virtual consoles: one vc_data per console with its in-memory screen,
// cursor and colours, the table of allocated consoles and the globals of the
// foreground display. Everything here is guarded by the console semaphore.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/wait.h>
#include <kavix/workqueue.h>

struct consw;
struct tty_struct;

#define MAX_NR_CONSOLES 63

// vc_data.mode
#define KD_TEXT 0
#define KD_GRAPHICS 1

struct vc_data {
	unsigned short num; // 0..62
	unsigned int cols, rows;
	unsigned int row_bytes; // cols * 2
	unsigned int scan_lines;
	// Cell addresses: the real screen, where it ends, and the first shown cell.
	unsigned long origin;
	unsigned long screen_end;
	unsigned long view_origin;
	unsigned int top, bottom; // scrolling region [top, bottom)
	const struct consw *driver;
	unsigned short *screen_buffer; // attribute * 256 + glyph
	unsigned int buffer_size;      // bytes
	unsigned char mode;            // KD_TEXT or KD_GRAPHICS
	unsigned char attr;
	unsigned char default_colour;
	unsigned char color;
	unsigned char underline_colour, italic_colour, half_colour;
	unsigned int cursor_type;
	unsigned short pointer_mask;
	unsigned short default_pointer_mask;
	unsigned int x, y;
	unsigned long pos; // address of the cursor cell
	unsigned short high_glyph_mask;
	struct {
		unsigned int width, height, charcount;
		unsigned char *data;
	} font;
	unsigned short erase_cell;
	struct tty_struct *tty;
	wait_queue_head_t paste_queue;
	unsigned int cursor_visible : 1;
	unsigned int autowrap : 1;
	unsigned int wrap_pending : 1;
	unsigned int has_colour : 1;
	unsigned int report_mouse : 2;
	unsigned int heap_buffer : 1;
	unsigned int utf8_mode : 1;
	struct vc_data **display_visible; // &master_display_fg
};

struct vc {
	struct vc_data *d;
	struct work_struct SAK_work;
};

KAPI struct vc vc_cons[MAX_NR_CONSOLES];
KAPI int fg_console;
KAPI int last_console;
KAPI struct vc_data *master_display_fg;
KAPI const struct consw *con_driver_map[MAX_NR_CONSOLES];
KAPI int printable; // the boot console works
KAPI int default_utf8;

static inline bool con_is_visible(const struct vc_data *vc) { return *vc->display_visible == vc; }
