// The display driver that shows nothing: consoles bound to it are in-memory
// screens of 80 x 25 cells, drawn by whichever real driver binds next.
#include <kavix/console.h>
#include <kavix/vt_kern.h>

// Provides a console operations table in which only the name and the set-up hook do real work; the
// drawing, font, palette and scroll slots are stamped from one template that ignores its
// arguments.
static const char *dummycon_startup(void) { return "dummy device"; }

static void dummycon_init(struct vc_data *vc, int init)
{
	vc->has_colour = 1;
	// With init set, the size is just stored in the fields; otherwise the change goes through
	// vc_resize, columns before rows, and its result stops here because the hook returns void.
	if (init) {
		vc->cols = 80;
		vc->rows = 25;
	} else {
		(void)vc_resize(vc, 80, 25);
	}
}

// Every drawing operation: nothing to draw, nothing to redraw (0).
template <typename R, typename... Args> static R dummycon_dummy(Args...) { return R(); }

// Each instantiation must spell out its slot's exact signature, or the pointer types won't match.
// R() gives int slots 0, as in con_blank, and is also valid for void.
const struct consw dummy_con = {
	.owner = nullptr,
	.con_startup = dummycon_startup,
	.con_init = dummycon_init,
	.con_deinit = dummycon_dummy<void, struct vc_data *>,
	.con_clear = dummycon_dummy<void, struct vc_data *, int, int, int, int>,
	.con_putc = dummycon_dummy<void, struct vc_data *, int, int, int>,
	.con_putcs = dummycon_dummy<void, struct vc_data *, const unsigned short *, int, int, int>,
	.con_cursor = dummycon_dummy<void, struct vc_data *, int>,
	.con_scroll = dummycon_dummy<int, struct vc_data *, int, int, int, int>,
	.con_bmove = dummycon_dummy<void, struct vc_data *, int, int, int, int, int, int>,
	.con_switch = dummycon_dummy<int, struct vc_data *>,
	.con_blank = dummycon_dummy<int, struct vc_data *, int, int>,
	.con_font_set = dummycon_dummy<int, struct vc_data *, struct console_font *, unsigned>,
	.con_font_get = dummycon_dummy<int, struct vc_data *, struct console_font *>,
	.con_font_default = dummycon_dummy<int, struct vc_data *, struct console_font *, char *>,
	.con_font_copy = dummycon_dummy<int, struct vc_data *, int>,
	.con_resize = nullptr,
	.con_set_palette = dummycon_dummy<int, struct vc_data *, const unsigned char *>,
	.con_scrolldelta = dummycon_dummy<int, struct vc_data *, int>,
};
