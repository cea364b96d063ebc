// The virtual-console core: the table of consoles, each an in-memory screen
// of attribute/glyph cells, and the primitives that draw it through the
// display driver bound to it. All of it runs under the console semaphore.
//
// Scaffolding for the virtual-console issue: this holds only what the
// display-driver binding, the console terminal driver and the system console
// need. Console output stores characters and handles CR, LF, BS and TAB, with
// no escape sequences, character sets or UTF-8; the terminal reset is a plain
// clear; console switching, the vt notifier events, the palette, fonts, the
// software cursor, selection and the screen-memory devices are absent;
// blanking only calls the driver.
#include <kavix/vt_kern.h>
#include <kavix/console.h>
#include <kavix/tty.h>
#include <kavix/kbd_kern.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/module.h>
#include <kavix/workqueue.h>
#include <kavix/interrupt.h>
#include <kavix/hardirq.h>

struct vc vc_cons[MAX_NR_CONSOLES];
int fg_console;
int last_console;
struct vc_data *master_display_fg;
int printable;
int default_utf8;
int console_blanked;
int ignore_poke;
int vesa_blank_mode;

static int scrollback_delta; // pending scroll in rows, negative = back

static void console_callback(struct work_struct *);
static DECLARE_WORK(console_work, console_callback);

KAPI void schedule_console_callback(void) { schedule_work(&console_work); }

// ---- Cells and attributes ------------------------------------------------------------------

static unsigned short *cell_at(unsigned long addr) { return (unsigned short *)addr; }

static void fill_cells(unsigned short *p, unsigned short cell, unsigned n)
{
	while (n--)
		*p++ = cell;
}

static u8 build_attr(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic)
{
	if (vc->driver->con_build_attr)
		return vc->driver->con_build_attr(vc, color, intensity, blink, underline, reverse, italic);
	// Monochrome packs the styles as bits: intensity 0 to 2 in the low two, where italic shares
	// bit 1, then underline 4, reverse 8 and blink 0x80.
	if (!vc->has_colour)
		return (u8)(intensity | (italic ? 2 : 0) | (underline ? 4 : 0) | (reverse ? 8 : 0) | (blink ? 0x80 : 0));
	u8 a = color;
	if (italic)
		a = (u8)((a & 0xF0) | vc->italic_colour);
	else if (underline)
		a = (u8)((a & 0xF0) | vc->underline_colour);
	else if (intensity == 0)
		a = (u8)((a & 0xF0) | vc->half_colour);
	// Foreground and background swap their three colour bits while bits 3 and 7 stay put: 0x17
	// becomes 0x71.
	if (reverse)
		a = (u8)((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
	if (blink)
		a ^= 0x80;
	if (intensity == 2)
		a ^= 0x08;
	// With this mask bit 8 of a cell belongs to the glyph number, so the attribute moves up by
	// one: 0x07 becomes 0x0e.
	if (vc->high_glyph_mask == 0x100)
		a = (u8)(a << 1);
	return a;
}

KAPI void update_attr(struct vc_data *vc)
{
	vc->attr = build_attr(vc, vc->color, 1, 0, 0, 0, 0);
	// Normal intensity, no styles: colour 0x07 on a colour console without a high-glyph mask gives
	// the blank cell 0x0720, unless the driver builds attributes itself.
	vc->erase_cell = (unsigned short)((build_attr(vc, vc->color, 1, 0, 0, 0, 0) << 8) | ' ');
}

KAPI void clear_buffer_attributes(struct vc_data *vc)
{
	unsigned short *p = cell_at(vc->origin);
	// Glyph bits stay, including bit 8 if the high-glyph mask claims it, and the rest comes from
	// the erase cell: 0x1741 with an erase cell of 0x0720 becomes 0x0741.
	unsigned short keep = (unsigned short)(0xff | vc->high_glyph_mask);
	for (unsigned n = vc->buffer_size / 2; n; n--, p++)
		*p = (unsigned short)((*p & keep) | (vc->erase_cell & ~keep));
}

// ---- Origin, drawing and the cursor ------------------------------------------------------------

KAPI void set_origin(struct vc_data *vc)
{
	// A visible console may live in memory the driver offers; otherwise, or when the driver
	// declines, the cells are in screen_buffer. The derived addresses are recomputed here, so the
	// row and buffer sizes must already be right.
	if (!con_is_visible(vc) || !vc->driver->con_set_origin || !vc->driver->con_set_origin(vc))
		vc->origin = (unsigned long)vc->screen_buffer;
	vc->view_origin = vc->origin;
	vc->screen_end = vc->origin + vc->buffer_size;
	vc->pos = vc->origin + vc->row_bytes * vc->y + 2 * vc->x;
}

KAPI void save_screen(struct vc_data *vc)
{
	if (vc->driver->con_save_screen)
		vc->driver->con_save_screen(vc);
}

KAPI void do_update_region(struct vc_data *vc, unsigned long start, int count)
{
	// Cells are two bytes wide, so on 80 columns a start 162 bytes past the origin is cell 81,
	// which is column 1 of row 1.
	unsigned offset = (unsigned)((start - vc->origin) / 2);
	int x = (int)(offset % vc->cols), y = (int)(offset / vc->cols);
	unsigned short *p = cell_at(start);
	while (count > 0 && (unsigned)y < vc->rows) {
		unsigned short *run = p;
		int run_x = x;
		unsigned short attr = *p & 0xff00;
		while (x < (int)vc->cols && count > 0) {
			// A run ends where the attribute byte changes, so con_putcs gets cells of one
			// attribute; at the end of a row the remainder is flushed, so a run does not cross
			// rows.
			if ((*p & 0xff00) != attr) {
				vc->driver->con_putcs(vc, run, (int)(p - run), y, run_x);
				run = p;
				run_x = x;
				attr = *p & 0xff00;
			}
			p++;
			x++;
			count--;
		}
		if (p > run)
			vc->driver->con_putcs(vc, run, (int)(p - run), y, run_x);
		x = 0;
		y++;
	}
}

KAPI void hide_cursor(struct vc_data *vc) { vc->driver->con_cursor(vc, CM_ERASE); }

KAPI void set_cursor(struct vc_data *vc)
{
	if (vc->num != fg_console || console_blanked || vc->mode == KD_GRAPHICS)
		return;
	if (vc->cursor_visible)
		vc->driver->con_cursor(vc, CM_DRAW);
	else
		hide_cursor(vc);
}

KAPI void redraw_screen(struct vc_data *vc, int is_switch)
{
	if (!vc)
		return;
	bool redraw = true;
	if (is_switch) {
		struct vc_data *old = vc_cons[fg_console].d;
		if (old == vc)
			return;
		// Visibility has to be read before vc is made the shown one, or the test would find it
		// visible already.
		redraw = !con_is_visible(vc);
		*vc->display_visible = vc;
		fg_console = vc->num;
		hide_cursor(old);
		// For a console that lost the display, save_screen has to run before set_origin moves it
		// back to its own buffer and so changes where its screen is.
		if (!con_is_visible(old)) {
			save_screen(old);
			set_origin(old);
		}
	} else {
		hide_cursor(vc);
	}
	if (redraw) {
		unsigned old_colour = vc->has_colour;
		set_origin(vc);
		int update = vc->driver->con_switch(vc);
		// con_switch can change the colour ability, and cells stored in the other attribute format
		// would then show wrong, so their attributes are reset.
		if (old_colour != vc->has_colour) {
			update_attr(vc);
			clear_buffer_attributes(vc);
		}
		if (update && vc->mode != KD_GRAPHICS)
			do_update_region(vc, vc->origin, (int)(vc->buffer_size / 2));
	}
	set_cursor(vc);
}

KAPI void gotoxy(struct vc_data *vc, int new_x, int new_y)
{
	if (new_x < 0)
		new_x = 0;
	else if (new_x >= (int)vc->cols)
		new_x = (int)vc->cols - 1;
	if (new_y < 0)
		new_y = 0;
	else if (new_y >= (int)vc->rows)
		new_y = (int)vc->rows - 1;
	vc->x = (unsigned)new_x;
	vc->y = (unsigned)new_y;
	vc->wrap_pending = 0;
	vc->pos = vc->origin + vc->y * vc->row_bytes + 2 * vc->x;
}

// Rows [t+n, b) move up to t; the last n rows of the region are erased.
static void scrup(struct vc_data *vc, unsigned t, unsigned b, unsigned n)
{
	// The count is capped so that one row is left to move: t 0, b 25 and n 30 scroll by 24. A
	// wrapped result for t >= b is caught by the next test.
	if (t + n >= b)
		n = b - t - 1;
	if (b > vc->rows || t >= b || n < 1)
		return;
	// A driver returning true has done the whole scroll, cells included; otherwise the cells are
	// moved here and the region redrawn.
	if (con_is_visible(vc) && vc->driver->con_scroll(vc, (int)t, (int)b, SM_UP, (int)n))
		return;
	unsigned short *d = cell_at(vc->origin + vc->row_bytes * t);
	unsigned short *s = cell_at(vc->origin + vc->row_bytes * (t + n));
	memmove(d, s, (b - t - n) * vc->row_bytes);
	fill_cells(d + vc->cols * (b - t - n), vc->erase_cell, vc->cols * n);
	if (con_is_visible(vc))
		do_update_region(vc, vc->origin + vc->row_bytes * t, (int)(vc->cols * (b - t)));
}

KAPI void lf(struct vc_data *vc)
{
	if (vc->y + 1 == vc->bottom)
		scrup(vc, vc->top, vc->bottom, 1);
	else if (vc->y < vc->rows - 1) {
		vc->y++;
		vc->pos += vc->row_bytes;
	}
	vc->wrap_pending = 0;
}

KAPI void cr(struct vc_data *vc)
{
	vc->pos -= 2 * vc->x;
	vc->x = 0;
	vc->wrap_pending = 0;
}

// ---- Allocation -----------------------------------------------------------------------------

KAPI int vc_cons_allocated(unsigned int n) { return n < MAX_NR_CONSOLES && vc_cons[n].d; }

KAPI void visual_init(struct vc_data *vc, int num, int init)
{
	if (vc->driver)
		module_put(vc->driver->owner);
	vc->driver = con_driver_map[num] ? con_driver_map[num] : conswitchp;
	(void)try_module_get(vc->driver->owner);
	vc->has_colour = 0;
	vc->num = (unsigned short)num;
	vc->display_visible = &master_display_fg;
	vc->high_glyph_mask = 0;
	vc->pointer_mask = 0;
	// The sizes below are computed from cols and rows, so these must be set once con_init returns.
	// pointer_mask was zeroed before the call so that a driver's choice can be told from none.
	vc->driver->con_init(vc, init);
	if (!vc->pointer_mask)
		vc->pointer_mask = vc->has_colour ? 0x7700 : 0x0800;
	vc->default_pointer_mask = vc->pointer_mask;
	vc->row_bytes = vc->cols * 2;
	vc->buffer_size = vc->rows * vc->row_bytes;
}

// The terminal reset of the output parser, reduced to what plain output uses.
static void reset_terminal(struct vc_data *vc, int do_clear)
{
	vc->top = 0;
	vc->bottom = vc->rows;
	vc->color = vc->default_colour;
	vc->autowrap = 1;
	vc->cursor_visible = 1;
	vc->utf8_mode = default_utf8 ? 1 : 0;
	kbd_table[vc->num].kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
	// Must follow the colour assignment, since the clear below fills with the erase cell built
	// here.
	update_attr(vc);
	gotoxy(vc, 0, 0);
	if (do_clear)
		fill_cells(cell_at(vc->origin), vc->erase_cell, vc->buffer_size / 2);
}

KAPI void vc_init(struct vc_data *vc, unsigned int rows, unsigned int cols, int do_clear)
{
	vc->cols = cols;
	vc->rows = rows;
	vc->row_bytes = cols * 2;
	vc->buffer_size = rows * vc->row_bytes;
	set_origin(vc);
	vc->pos = vc->origin;
	vc->default_colour = 0x07;
	vc->underline_colour = 3;
	vc->italic_colour = 2;
	vc->half_colour = 0x08;
	init_waitqueue_head(&vc->paste_queue);
	reset_terminal(vc, do_clear);
}

KAPI void vc_SAK(struct work_struct *work)
{
	struct vc *slot = container_of(work, struct vc, SAK_work);
	ConsoleSemGuard guard;
	if (slot->d && slot->d->tty)
		__do_SAK(slot->d->tty);
}

KAPI int vc_allocate(unsigned int n)
{
	if (n >= MAX_NR_CONSOLES)
		return -ENXIO;
	if (vc_cons[n].d)
		return 0;
	auto *vc = (struct vc_data *)kzalloc(sizeof(struct vc_data), GFP_KERNEL);
	if (!vc)
		return -ENOMEM;
	vc_cons[n].d = vc;
	INIT_WORK(&vc_cons[n].SAK_work, vc_SAK);
	visual_init(vc, (int)n, 1);
	if (!vc->heap_buffer)
		vc->screen_buffer = (unsigned short *)kmalloc(vc->buffer_size, GFP_KERNEL);
	if (!vc->screen_buffer) {
		// Undo in full: the module reference from visual_init, the struct and the table slot, or
		// the slot would point at freed memory.
		module_put(vc->driver->owner);
		kfree(vc);
		vc_cons[n].d = nullptr;
		return -ENOMEM;
	}
	vc->heap_buffer = 1;
	// kmalloc left the cells unset, so the 1 asks for a clear.
	vc_init(vc, vc->rows, vc->cols, 1);
	return 0;
}

KAPI void vc_deallocate(unsigned int n)
{
	if (!vc_cons_allocated(n))
		return;
	struct vc_data *vc = vc_cons[n].d;
	// con_deinit comes first, while the driver's module is still held and the buffer exists.
	vc->driver->con_deinit(vc);
	module_put(vc->driver->owner);
	if (vc->heap_buffer)
		kfree(vc->screen_buffer);
	vc->screen_buffer = nullptr;
	if (n)
		kfree(vc);
	vc_cons[n].d = nullptr;
}

KAPI int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int rows)
{
	if (!vc)
		return -ENXIO;
	// The limits keep the byte size in range: 32767 * 32767 * 2 is 2147352578, which fits in 32
	// bits. Zero for either size means keep the current one.
	if (cols > 32767 || rows > 32767)
		return -EINVAL;
	unsigned new_cols = cols ? cols : vc->cols;
	unsigned new_rows = rows ? rows : vc->rows;
	if (new_cols == vc->cols && new_rows == vc->rows)
		return 0;
	unsigned new_row_bytes = new_cols * 2;
	// Allocated before the driver is asked to resize, so running out of memory leaves the console
	// as it was.
	auto *newscreen = (unsigned short *)kmalloc(new_rows * new_row_bytes, GFP_USER);
	if (!newscreen)
		return -ENOMEM;
	if (vc->mode != KD_GRAPHICS && vc->driver->con_resize) {
		int err = vc->driver->con_resize(vc, new_cols, new_rows, 0);
		if (err) {
			kfree(newscreen);
			return err;
		}
	}
	unsigned old_rows = vc->rows, old_row_bytes = vc->row_bytes;
	unsigned first = 0; // first old row kept
	// Picks the rows to keep when the cursor would fall below the new screen. From 50 to 25 rows
	// with the cursor on 40, the bottom 25 stay, first is 25 and the cursor lands on 15. From 100
	// to 25 with the cursor on 30, first is 18, centring it on row 12.
	if (vc->y > new_rows)
		first = old_rows - vc->y < new_rows ? old_rows - new_rows : vc->y - new_rows / 2;
	unsigned copy_rows = old_rows - first < new_rows ? old_rows - first : new_rows;
	unsigned copy_bytes = old_row_bytes < new_row_bytes ? old_row_bytes : new_row_bytes;
	update_attr(vc);
	const unsigned short *src = cell_at(vc->origin + first * old_row_bytes);
	unsigned short *dst = newscreen;
	for (unsigned r = 0; r < copy_rows; r++) {
		memcpy(dst, src, copy_bytes);
		// Wider rows are padded and narrower ones cut, and rows beyond the copied ones are blanked
		// after the loop.
		fill_cells(dst + copy_bytes / 2, vc->erase_cell, (new_row_bytes - copy_bytes) / 2);
		src += old_row_bytes / 2;
		dst += new_cols;
	}
	fill_cells(dst, vc->erase_cell, (new_rows - copy_rows) * new_cols);
	if (vc->heap_buffer)
		kfree(vc->screen_buffer);
	vc->screen_buffer = newscreen;
	vc->heap_buffer = 1;
	vc->cols = new_cols;
	vc->rows = new_rows;
	vc->row_bytes = new_row_bytes;
	vc->buffer_size = new_rows * new_row_bytes;
	// set_origin computes pos from the old cursor, so gotoxy has to follow to bring it into the
	// new size.
	set_origin(vc);
	vc->top = 0;
	vc->bottom = new_rows;
	gotoxy(vc, (int)vc->x, (int)(vc->y - first));
	if (vc->tty) {
		struct winsize *ws = &vc->tty->winsize;
		if ((ws->ws_row != new_rows || ws->ws_col != new_cols) && vc->tty->pgrp)
			kill_pgrp(vc->tty->pgrp, SIGWINCH, 1);
		ws->ws_row = (unsigned short)new_rows;
		ws->ws_col = (unsigned short)new_cols;
		ws->ws_xpixel = 0;
		ws->ws_ypixel = (unsigned short)vc->scan_lines;
	}
	if (con_is_visible(vc))
		redraw_screen(vc, 0);
	return 0;
}

// ---- Scrollback and the console work -----------------------------------------------------------

KAPI void scrollback(struct vc_data *vc, int lines)
{
	scrollback_delta -= lines ? lines : (int)vc->rows / 2;
	schedule_console_callback();
}

KAPI void scrollfront(struct vc_data *vc, int lines)
{
	scrollback_delta += lines ? lines : (int)vc->rows / 2;
	schedule_console_callback();
}

static void console_callback(struct work_struct *)
{
	ConsoleSemGuard guard;
	struct vc_data *vc = vc_cons[fg_console].d;
	if (scrollback_delta && vc) {
		if (vc->mode == KD_TEXT)
			vc->driver->con_scrolldelta(vc, scrollback_delta);
		scrollback_delta = 0;
	}
}

// ---- Blanking ---------------------------------------------------------------------------------

KAPI void do_blank_screen(int entering_gfx)
{
	struct vc_data *vc = vc_cons[fg_console].d;
	if (console_blanked || !vc)
		return;
	hide_cursor(vc);
	// One more than the number, so that blanked console 0 is not mistaken for 0, meaning not
	// blanked.
	console_blanked = fg_console + 1;
	vc->driver->con_blank(vc, vesa_blank_mode + 1, entering_gfx);
}

KAPI void do_unblank_screen(int leaving_gfx)
{
	ignore_poke = 0;
	if (!console_blanked)
		return;
	struct vc_data *vc = vc_cons[fg_console].d;
	// Cleared before set_cursor, which draws nothing while it is set.
	console_blanked = 0;
	if (!vc)
		return;
	if (vc->driver->con_blank(vc, 0, leaving_gfx) && vc->mode == KD_TEXT)
		do_update_region(vc, vc->origin, (int)(vc->buffer_size / 2));
	set_cursor(vc);
}

KAPI void unblank_screen(void) { do_unblank_screen(0); }

// ---- Output -------------------------------------------------------------------------------------

// One byte of terminal output on vc: control characters move the cursor,
// anything else is stored with the current attribute and drawn when shown.
static void con_put_byte(struct vc_data *vc, unsigned char c)
{
	switch (c) {
	case 7: // the bell has no sound here
		return;
	case 8:
		if (vc->x) {
			vc->pos -= 2;
			vc->x--;
			vc->wrap_pending = 0;
		}
		return;
	case 9:
		// The cursor moves to the next multiple of 8 or stops in the last column: on 80 columns 5
		// goes to 8 and 75 to 79.
		while (vc->x < vc->cols - 1) {
			vc->x++;
			vc->pos += 2;
			if ((vc->x & 7) == 0)
				break;
		}
		return;
	case 10:
	case 11:
	case 12:
		lf(vc);
		return;
	case 13:
		cr(vc);
		return;
	}
	if (c < 32)
		return;
	// A character in the last column leaves the cursor there, and the wrap comes with the next
	// printable one. A full 80-character line followed by CR LF thus produces no blank line.
	if (vc->wrap_pending && vc->autowrap) {
		cr(vc);
		lf(vc);
	}
	unsigned short cell = (unsigned short)((vc->attr << 8) | c);
	*cell_at(vc->pos) = cell;
	if (con_is_visible(vc) && vc->mode == KD_TEXT)
		vc->driver->con_putc(vc, cell, (int)vc->y, (int)vc->x);
	if (vc->x == vc->cols - 1)
		vc->wrap_pending = 1;
	else {
		vc->x++;
		vc->pos += 2;
	}
}

KAPI int do_con_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	// The console semaphore sleeps: nothing is taken in interrupt context.
	if (in_interrupt())
		return 0;
	ConsoleSemGuard guard;
	struct vc_data *vc = (struct vc_data *)tty->driver_data;
	if (!vc || !vc_cons_allocated(vc->num))
		return 0;
	if (vc->num == fg_console)
		hide_cursor(vc);
	for (int i = 0; i < count; i++)
		con_put_byte(vc, buf[i]);
	return count;
}
