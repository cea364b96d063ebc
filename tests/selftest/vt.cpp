// Virtual consoles from the init thread: the dummy display bound at boot,
// the console terminals (/dev/ttyN opens allocate consoles, output lands in
// the screen, TIOCKAVIX answers and refuses), kernel messages through the
// system console record (redirect, wrap at the last column), and display
// drivers registered, bound and unbound through the calls and through the
// "vtconsole" class's "bind" and "name" files.
#include <kavix/selftest.h>
#include "devnode.h"
#include "kfile.h"
#include <kavix/vt_kern.h>
#include <kavix/console.h>
#include <kavix/tty.h>
#include <kavix/fs.h>
#include <kavix/fdtable.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/dcache.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/uaccess.h>

#define T __kt

namespace {

void close_file(struct file *f) { filp_close(f, current->files); }

ssize_t wr(struct file *f, const char *buf, size_t n)
{
	loff_t pos = 0;
	return f->f_op->write(f, buf, n, &pos);
}

long ioc(struct file *f, unsigned cmd, unsigned long arg)
{
	return f->f_op->ioctl(f->f_path.dentry->d_inode, f, cmd, arg);
}

// The glyphs of row y of a console's screen, up to the first blank run.
void row_text(struct vc_data *vc, unsigned y, char *out, unsigned size)
{
	unsigned n = 0;
	for (; n < vc->cols && n + 1 < size; n++)
		out[n] = (char)(vc->screen_buffer[y * vc->cols + n] & 0xff);
	out[n] = 0;
}

void console_print(const char *text)
{
	acquire_console_sem();
	vt_console_print(&vt_console_driver, text, strlen(text));
	release_console_sem();
}

// ---- Console terminals -------------------------------------------------------------------

void test_boot_console(struct selftest_ctx *__kt)
{
	KT_EXPECT(vc_cons_allocated(0));
	KT_EXPECT_EQ(conswitchp, &dummy_con);
	KT_EXPECT_EQ(con_is_bound(&dummy_con), 1);
	KT_EXPECT(printable);
	struct vc_data *vc = vc_cons[0].d;
	KT_EXPECT(vc && vc->cols == 80 && vc->rows == 25 && vc->driver == &dummy_con);
	// The dummy display never asks for a redraw.
	if (vc)
		KT_EXPECT_EQ(dummy_con.con_switch(vc), 0);
	// A serial console is the system console: the record of the consoles
	// does not take over while nothing shows them.
	KT_EXPECT(!(vt_console_driver.flags & CONSOLE_ENABLED));
}

void test_terminal(struct selftest_ctx *__kt)
{
	KT_EXPECT(!vc_cons_allocated(4));
	struct file *f = open_dev("/vt_tty5", 4, 5, O_RDWR | O_NOCTTY);
	KT_EXPECT(!IS_ERR(f));
	if (IS_ERR(f))
		return;
	KT_EXPECT(vc_cons_allocated(4));
	struct vc_data *vc = vc_cons[4].d;
	auto *tty = (struct tty_struct *)f->private_data;
	KT_EXPECT(tty->driver_data == vc && vc->tty == tty);
	KT_EXPECT(tty->winsize.ws_row == 25 && tty->winsize.ws_col == 80);
	char row[96];
	KT_EXPECT_EQ(wr(f, "hi there\n", 9), 9);
	row_text(vc, 0, row, 9);
	KT_EXPECT(!strcmp(row, "hi there"));
	KT_EXPECT(vc->x == 0 && vc->y == 1); // ONLCR: "\r\n"
	KT_EXPECT_EQ(wr(f, "ab\bc\tx", 6), 6);
	row_text(vc, 1, row, 10);
	KT_EXPECT(!strcmp(row, "ac      x"));

	// A second open leaves a window size the user set.
	struct winsize ws = {30, 100, 0, 0};
	KT_EXPECT_EQ(ioc(f, TIOCI_SWINSZ, (unsigned long)&ws), 0);
	struct file *g = open_dev("/vt_tty5", 4, 5, O_RDWR | O_NOCTTY);
	KT_EXPECT(!IS_ERR(g));
	if (!IS_ERR(g)) {
		KT_EXPECT(tty->winsize.ws_row == 30 && tty->winsize.ws_col == 100);
		close_file(g);
	}
	KT_EXPECT(vc->tty == tty); // not the last close

	// A stopped terminal has no room.
	stop_tty(tty);
	KT_EXPECT_EQ(tty->driver->write_room(tty), 0);
	start_tty(tty);
	KT_EXPECT_EQ(tty->driver->write_room(tty), 4096);

	// TIOCKAVIX: a table of requests and what they answer.
	struct {
		char arg[8];
		long result;
	} cases[] = {
		{{TIOCK_GETFGCONSOLE}, 0},
		{{TIOCK_SETKMSGREDIRECT, 5}, 0},
		{{TIOCK_GETKMSGREDIRECT}, 0},
		{{TIOCK_SETVESABLANK, 9}, 0},
		{{TIOCK_BLANKEDSCREEN}, 0},
		{{TIOCK_GETSHIFTSTATE}, 0},
		{{99}, -EINVAL},
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(ioc(f, TIOCKAVIX, (unsigned long)c.arg), c.result);
	KT_EXPECT_EQ(cases[2].arg[0], 5); // the redirect set just before
	KT_EXPECT_EQ(kmsg_redirect, 5);
	KT_EXPECT_EQ(vesa_blank_mode, 0); // out of range becomes 0
	kmsg_redirect = 0;
	// Blanking is reported until an explicit unblank.
	char blank[8] = {TIOCK_BLANKSCREEN};
	KT_EXPECT_EQ(ioc(f, TIOCKAVIX, (unsigned long)blank), 0);
	blank[0] = TIOCK_BLANKEDSCREEN;
	KT_EXPECT_EQ(ioc(f, TIOCKAVIX, (unsigned long)blank), fg_console + 1);
	blank[0] = TIOCK_UNBLANKSCREEN;
	KT_EXPECT_EQ(ioc(f, TIOCKAVIX, (unsigned long)blank), 0);
	KT_EXPECT_EQ(console_blanked, 0);
	// An unreadable argument, a caller that neither owns the terminal nor
	// is privileged, and a terminal that is not a console are refused.
	set_fs(USER_DS);
	KT_EXPECT_EQ(ioc(f, TIOCKAVIX, 0xc0001000UL), -EFAULT);
	set_fs(KERNEL_DS);
	kernel_cap_t cap = current->cap_effective;
	current->cap_effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
	char fgc[8] = {TIOCK_GETFGCONSOLE};
	KT_EXPECT_EQ(ioc(f, TIOCKAVIX, (unsigned long)fgc), -EPERM);
	current->cap_effective = cap;
	struct file *m = open_dev("/vt_ptmx", 5, 2, O_RDWR | O_NOCTTY);
	KT_EXPECT(!IS_ERR(m));
	if (!IS_ERR(m)) {
		KT_EXPECT_EQ(ioc(m, TIOCKAVIX, (unsigned long)fgc), -EINVAL);
		close_file(m);
	}
	close_file(f);
	KT_EXPECT(vc->tty == nullptr);
	KT_EXPECT(vc_cons_allocated(4)); // consoles stay until deallocated

	// /dev/tty0 is the foreground console.
	f = open_dev("/vt_tty0", 4, 0, O_RDWR | O_NOCTTY);
	KT_EXPECT(!IS_ERR(f));
	if (!IS_ERR(f)) {
		KT_EXPECT_EQ(((struct tty_struct *)f->private_data)->driver_data, vc_cons[fg_console].d);
		close_file(f);
	}
}

void test_kernel_messages(struct selftest_ctx *__kt)
{
	struct vc_data *vc = vc_cons[4].d;
	KT_EXPECT(vc != nullptr);
	if (!vc)
		return;
	char row[96];
	// Redirected to console 4 although console 0 is shown.
	kmsg_redirect = 5;
	{
		ConsoleSemGuard guard;
		gotoxy(vc, 0, 3);
	}
	console_print("kmsg!\nnext");
	row_text(vc, 3, row, 6);
	KT_EXPECT(!strcmp(row, "kmsg!"));
	row_text(vc, 4, row, 5);
	KT_EXPECT(!strcmp(row, "next"));
	KT_EXPECT(vc->x == 4 && vc->y == 4);
	// A line of exactly cols characters leaves the cursor in the last
	// column with a wrap pending; the next character starts a new row.
	char line[81];
	memset(line, 'w', 80);
	line[80] = 0;
	console_print("\r");
	console_print(line);
	KT_EXPECT(vc->x == 79 && vc->y == 4 && vc->wrap_pending);
	console_print("z");
	KT_EXPECT(vc->x == 1 && vc->y == 5 && !vc->wrap_pending);
	KT_EXPECT_EQ(vc->screen_buffer[5 * 80] & 0xff, 'z');
	KT_EXPECT_EQ(vc->screen_buffer[4 * 80 + 79] & 0xff, 'w');
	// A redirect to a console that does not exist falls back to the foreground one.
	kmsg_redirect = 40;
	struct vc_data *fg = vc_cons[fg_console].d;
	unsigned y = fg->y;
	console_print("\nfg line\n");
	row_text(fg, y + 1 < fg->rows ? y + 1 : fg->rows - 2, row, 8);
	KT_EXPECT(!strcmp(row, "fg line"));
	kmsg_redirect = 0;
}

// ---- Display drivers ---------------------------------------------------------------------

// A display that records what it draws.
char shown[30][100];
int putcs_calls, inits, deinits;

const char *fake_startup(void) { return "test device"; }
void fake_init(struct vc_data *vc, int init)
{
	inits++;
	vc->has_colour = 1;
	if (init) {
		vc->cols = 100;
		vc->rows = 30;
	} else {
		(void)vc_resize(vc, 100, 30);
	}
}
void fake_deinit(struct vc_data *) { deinits++; }
void fake_putc(struct vc_data *, int c, int y, int x)
{
	if (y < 30 && x < 100)
		shown[y][x] = (char)c;
}
void fake_putcs(struct vc_data *, const unsigned short *s, int count, int y, int x)
{
	putcs_calls++;
	for (; count-- && y < 30 && x < 100; x++)
		shown[y][x] = (char)(*s++ & 0xff);
}
void fake_cursor(struct vc_data *, int) {}
int fake_scroll(struct vc_data *, int, int, int, int) { return 0; }
int fake_switch(struct vc_data *) { return 1; }
int fake_blank(struct vc_data *, int, int) { return 0; }
int fake_scrolldelta(struct vc_data *, int) { return 0; }

const struct consw fake_con = {
	.owner = nullptr,
	.con_startup = fake_startup,
	.con_init = fake_init,
	.con_deinit = fake_deinit,
	.con_clear = nullptr,
	.con_putc = fake_putc,
	.con_putcs = fake_putcs,
	.con_cursor = fake_cursor,
	.con_scroll = fake_scroll,
	.con_bmove = nullptr,
	.con_switch = fake_switch,
	.con_blank = fake_blank,
	.con_scrolldelta = fake_scrolldelta,
};

char text[128];

long read_attr(const char *node, const char *name)
{
	char path[64];
	snprintf(path, sizeof(path), "/vtsys/class/vtconsole/%s/%s", node, name);
	return kt_read_file(path, text, sizeof(text));
}

long write_bind(const char *node, const char *value)
{
	char path[64];
	snprintf(path, sizeof(path), "/vtsys/class/vtconsole/%s/bind", node);
	return kt_write_file(path, value);
}

bool mapped_to(const struct consw *csw, int first, int last)
{
	bool all = true;
	for (int i = first; i <= last; i++)
		all &= con_driver_map[i] == csw;
	return all;
}

void test_binding(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(sys_mkdir("/vtsys", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/vtsys", (char *)"sysfs", 0, nullptr), 0);
	KT_EXPECT(read_attr("vtcon0", "name") > 0 && !strcmp(text, "(S) dummy device\n"));
	KT_EXPECT(read_attr("vtcon0", "bind") > 0 && !strcmp(text, "1\n"));

	KT_EXPECT_EQ(register_con_driver(&fake_con, 1, 5), 0);
	KT_EXPECT_EQ(register_con_driver(&fake_con, 1, 5), -EINVAL);
	KT_EXPECT(read_attr("vtcon1", "name") > 0 && !strcmp(text, "(M) test device\n"));
	KT_EXPECT(read_attr("vtcon1", "bind") > 0 && !strcmp(text, "0\n"));
	KT_EXPECT_EQ(con_is_bound(&fake_con), 0);

	// Consoles 1-5 (only 4 exists): console 4 is rebuilt on the new driver
	// and keeps its text; the shown console is not redrawn.
	struct vc_data *vc4 = vc_cons[4].d;
	int calls = putcs_calls;
	KT_EXPECT_EQ(bind_con_driver(&fake_con, 1, 5, 0), 0);
	KT_EXPECT(mapped_to(&fake_con, 1, 5) && mapped_to(&dummy_con, 0, 0) && mapped_to(&dummy_con, 6, 62));
	KT_EXPECT_EQ(con_is_bound(&fake_con), 1);
	KT_EXPECT(vc4->driver == &fake_con && vc4->cols == 100 && vc4->rows == 30);
	KT_EXPECT_EQ(vc4->screen_buffer[3 * 100] & 0xff, 'k'); // "kmsg!" kept its row
	KT_EXPECT_EQ(putcs_calls, calls);
	KT_EXPECT(read_attr("vtcon1", "bind") > 0 && !strcmp(text, "1\n"));
	KT_EXPECT_EQ(unregister_con_driver(&fake_con), -ENODEV);
	KT_EXPECT_EQ(unregister_con_driver(&dummy_con), -ENODEV);

	// "0": the boot driver takes the consoles back.
	int gone = deinits;
	KT_EXPECT_EQ(write_bind("vtcon1", "0\n"), 2);
	KT_EXPECT_EQ(con_is_bound(&fake_con), 0);
	KT_EXPECT(mapped_to(&dummy_con, 0, 62));
	KT_EXPECT(vc4->driver == &dummy_con && vc4->cols == 80 && vc4->rows == 25);
	KT_EXPECT_EQ(deinits, gone + 1);
	// A console of the range in graphics mode keeps "1" from binding.
	vc4->mode = KD_GRAPHICS;
	KT_EXPECT_EQ(write_bind("vtcon1", "1"), 1);
	KT_EXPECT_EQ(con_is_bound(&fake_con), 0);
	vc4->mode = KD_TEXT;
	KT_EXPECT_EQ(write_bind("vtcon1", "0x1"), 3);
	KT_EXPECT(mapped_to(&fake_con, 1, 5) && mapped_to(&dummy_con, 6, 62));
	KT_EXPECT_EQ(write_bind("vtcon1", "0"), 1);
	KT_EXPECT_EQ(unregister_con_driver(&fake_con), 0);
	KT_EXPECT(!kt_exists("/vtsys/class/vtconsole/vtcon1"));

	// Text written while the dummy display is shown appears when a real
	// driver takes all consoles over; giving them back makes the boot
	// driver the default again.
	console_print("\nshown later");
	struct vc_data *vc0 = vc_cons[0].d;
	unsigned y = vc0->y;
	memset(shown, 0, sizeof(shown));
	KT_EXPECT_EQ(take_over_console(&fake_con, 0, MAX_NR_CONSOLES - 1, 1), 0);
	KT_EXPECT_EQ(conswitchp, &fake_con);
	KT_EXPECT(y < 30 && !memcmp(shown[y], "shown later", 11));
	KT_EXPECT_EQ(write_bind("vtcon1", "0"), 1);
	KT_EXPECT_EQ(conswitchp, &dummy_con);
	KT_EXPECT(mapped_to(&dummy_con, 0, 62));
	KT_EXPECT(vc0->cols == 80 && vc0->driver == &dummy_con);

	// Sixteen drivers at most: fake and dummy plus fourteen more.
	static struct consw more[15];
	int registered = 0;
	for (auto &c : more) {
		c = fake_con;
		if (register_con_driver(&c, 1, 1) == 0)
			registered++;
	}
	KT_EXPECT_EQ(registered, 14);
	for (auto &c : more)
		(void)unregister_con_driver(&c);
	give_up_console(&fake_con);
	KT_EXPECT(!kt_exists("/vtsys/class/vtconsole/vtcon1"));
	KT_EXPECT_EQ(register_con_driver(&more[0], 1, 1), 0); // the slots are free again
	KT_EXPECT_EQ(unregister_con_driver(&more[0]), 0);

	KT_EXPECT_EQ(sys_umount((char *)"/vtsys", 0), 0);
	sys_rmdir("/vtsys");
}

} // namespace

KSELFTEST_THREADS(vt)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	test_boot_console(T);
	test_terminal(T);
	test_kernel_messages(T);
	test_binding(T);
	set_fs(old_fs);
}
