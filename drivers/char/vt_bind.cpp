// Console display drivers: the registry of up to 16 drivers, which driver
// draws each of the 63 consoles, taking consoles over and giving them back,
// the "vtconsole" class whose "bind" file does the same from user space, and
// the boot-time start of console 0 on the default driver.
//
// The registry and the map change under the console semaphore; module
// references are taken before it. The boot driver is never unbound: it is
// the backup that takes consoles back when another driver lets them go.
#include <kavix/console.h>
#include <kavix/vt_kern.h>
#include <kavix/device.h>
#include <kavix/init.h>
#include <kavix/module.h>
#include <kavix/bootmem.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/fs.h>
#include <asm/page.h>

#define CON_DRIVER_FLAG_MODULE 1 // may be unbound: every driver registered after boot
#define CON_DRIVER_FLAG_INIT 2   // startup has run
#define CON_DRIVER_FLAG_ATTR 4   // the sysfs files exist

struct display_driver_record {
	// Null marks a free slot. Registration takes the first such slot, and unregister_con_driver
	// frees one by clearing the whole record.
	const struct consw *con;
	const char *desc;
	struct device *dev;
	// The slot's index in registered_con_driver, which also names the device: slot 2 appears as
	// vtcon2.
	int node;
	// Zero-based and inclusive, so 0 and 62 cover all 63 consoles. Binding and unbinding clamp
	// their requests to this range.
	int first, last;
	int flag;
};

static struct display_driver_record registered_con_driver[MAX_NR_CON_DRIVER];
// Entry i is the driver of console i, counted from 0. An entry set by bind_con_driver holds its
// own reference on the driver's module. Unbinding leaves entries null until the backup is bound to
// them.
const struct consw *con_driver_map[MAX_NR_CONSOLES];
// No text-mode display driver exists: consoles start as in-memory screens.
const struct consw *conswitchp = &dummy_con;
// Null until vtconsole_class_init succeeds; registration then skips the sysfs part and the driver
// works without files.
static struct dev_class *vtconsole_class;

// ---- sysfs -----------------------------------------------------------------------------------

static void vt_bind(struct display_driver_record *rec);
static void vt_unbind(struct display_driver_record *rec);

// Any non-zero number binds and zero unbinds. The full count is returned whatever happens, so a
// writer learns the outcome only by reading the file back.
static ssize_t store_bind(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	auto *rec = (struct display_driver_record *)dev_get_drvdata(dev);
	if (simple_strtoul(buf, nullptr, 0))
		vt_bind(rec);
	else
		vt_unbind(rec);
	return (ssize_t)count;
}

static ssize_t show_bind(struct device *dev, struct device_attribute *, char *buf)
{
	auto *rec = (struct display_driver_record *)dev_get_drvdata(dev);
	ConsoleSemGuard guard;
	return snprintf(buf, PAGE_SIZE, "%i\n", con_is_bound(rec->con));
}

// "(M)" marks a driver that may be unbound, "(S)" the boot driver.
static ssize_t show_name(struct device *dev, struct device_attribute *, char *buf)
{
	auto *rec = (struct display_driver_record *)dev_get_drvdata(dev);
	return snprintf(buf, PAGE_SIZE, "%s %s\n", (rec->flag & CON_DRIVER_FLAG_MODULE) ? "(M)" : "(S)", rec->desc);
}

static struct device_attribute device_attrs[] = {
	__ATTR(bind, 0644, show_bind, store_bind),
	__ATTR(name, 0444, show_name, nullptr),
};

static void vtconsole_init_device(struct display_driver_record *rec)
{
	rec->dev = device_create(vtconsole_class, nullptr, MKDEV(0, rec->node), "vtcon%i", rec->node);
	if (IS_ERR(rec->dev)) {
		printk(KERN_WARNING "Unable to create device for %s; errno = %ld\n", rec->desc, PTR_ERR(rec->dev));
		// Later code tests dev for null, so an error pointer must not stay in the record.
		rec->dev = nullptr;
		return;
	}
	// Set before the files exist, because their handlers fetch the record from here as soon as
	// someone opens them.
	dev_set_drvdata(rec->dev, rec);
	rec->flag |= CON_DRIVER_FLAG_ATTR;
	for (unsigned i = 0; i < ARRAY_SIZE(device_attrs); i++) {
		if (device_create_file(rec->dev, &device_attrs[i])) {
			// Removes only the files already made: a failure at index 1 removes index 0, a failure
			// at index 0 removes nothing. The device itself stays, and with the flag cleared
			// vtconsole_deinit_device will just unregister it.
			while (i--)
				device_remove_file(rec->dev, &device_attrs[i]);
			rec->flag &= ~CON_DRIVER_FLAG_ATTR;
			return;
		}
	}
}

static void vtconsole_deinit_device(struct device *dev, int flag)
{
	if (!dev)
		return;
	if (flag & CON_DRIVER_FLAG_ATTR)
		for (auto &attr : device_attrs)
			device_remove_file(dev, &attr);
	device_unregister(dev);
}

// ---- Registry --------------------------------------------------------------------------------

static struct display_driver_record *find_record(const struct consw *csw)
{
	for (auto &rec : registered_con_driver)
		if (rec.con == csw)
			return &rec;
	return nullptr;
}

// The boot driver, which takes back whatever another driver lets go.
static struct display_driver_record *backup_record(void)
{
	for (auto &rec : registered_con_driver)
		if (rec.con && !(rec.flag & CON_DRIVER_FLAG_MODULE))
			return &rec;
	return nullptr;
}

// True if at least one console is mapped to csw. The map is read without locking here; the callers
// in this file hold the console semaphore.
KAPI int con_is_bound(const struct consw *csw)
{
	for (const struct consw *c : con_driver_map)
		if (c == csw)
			return 1;
	return 0;
}

KAPI int register_con_driver(const struct consw *csw, int first, int last)
{
	if (!try_module_get(csw->owner))
		return -ENODEV;
	struct display_driver_record *added = nullptr;
	int retval = 0;
	{
		ConsoleSemGuard guard;
		// A driver has at most one record, since find_record returns the first match.
		if (find_record(csw)) {
			retval = -EINVAL;
		} else if (const char *desc = csw->con_startup()) {
			retval = -EINVAL;
			for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
				struct display_driver_record &rec = registered_con_driver[i];
				if (rec.con)
					continue;
				rec.con = csw;
				rec.desc = desc;
				rec.node = i;
				rec.flag = CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT;
				rec.first = first;
				rec.last = last;
				added = &rec;
				retval = 0;
				break;
			}
		}
	}
	// Registration does not pin the module: the reference covered only the calls into the driver
	// above. Pinning comes with each console bound to it.
	module_put(csw->owner);
	// sysfs may sleep on a reader of the "bind" file, which takes the
	// console semaphore: make the files outside it.
	if (added && vtconsole_class)
		vtconsole_init_device(added);
	return retval;
}

KAPI int unregister_con_driver(const struct consw *csw)
{
	struct device *dev;
	int flag;
	{
		ConsoleSemGuard guard;
		struct display_driver_record *rec = find_record(csw);
		// A driver that still draws a console, or the boot driver, is refused, so no map entry is
		// left pointing at a driver without a record.
		if (!rec || con_is_bound(csw) || !(rec->flag & CON_DRIVER_FLAG_MODULE))
			return -ENODEV;
		// Copied out because the record is wiped under the semaphore, while the files must be
		// removed outside it: a running "bind" handler may be waiting for that semaphore.
		dev = rec->dev;
		flag = rec->flag;
		*rec = {};
	}
	vtconsole_deinit_device(dev, flag);
	return 0;
}

KAPI int take_over_console(const struct consw *csw, int first, int last, int deflt)
{
	int err = register_con_driver(csw, first, last);
	if (!err)
		(void)bind_con_driver(csw, first, last, deflt);
	// Reports the registration only; a driver that registered but could not be bound still gives
	// 0.
	return err;
}

// The refusal for a driver that is still bound is dropped here, so such a driver simply stays
// registered.
KAPI void give_up_console(const struct consw *csw) { (void)unregister_con_driver(csw); }

// ---- Binding ---------------------------------------------------------------------------------

static void move_module_ref(const struct consw *from, const struct consw *to)
{
	// A null entry was emptied by unbind_con_driver, which already dropped its reference. When
	// from and to share a module, the reference held by bind_con_driver keeps the count above zero
	// between the put and the get.
	if (from)
		module_put(from->owner);
	(void)try_module_get(to->owner);
}

KAPI int bind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
	if (!try_module_get(csw->owner))
		return -ENODEV;
	acquire_console_sem();
	struct display_driver_record *rec = find_record(csw);
	if (!rec) {
		release_console_sem();
		module_put(csw->owner);
		return -ENODEV;
	}
	// unbind_con_driver clears this flag when a driver loses its last console, so the hardware is
	// started again on the next bind.
	if (!(rec->flag & CON_DRIVER_FLAG_INIT)) {
		csw->con_startup();
		rec->flag |= CON_DRIVER_FLAG_INIT;
	}
	if (deflt) {
		move_module_ref(conswitchp, csw);
		conswitchp = csw;
	}
	// A driver registered for 0-7 and asked to take 0-62 gets 0-7, reported below as "consoles
	// 1-8" when deflt is 0.
	if (first < rec->first)
		first = rec->first;
	if (last > rec->last)
		last = rec->last;
	struct vc_data *seen = nullptr, *shown = nullptr;
	for (int i = first; i <= last; i++) {
		// The map changes even for a console that is not allocated yet; the rest of the loop is
		// only for consoles that already have a driver.
		move_module_ref(con_driver_map[i], csw);
		con_driver_map[i] = csw;
		struct vc_data *vc = vc_cons[i].d;
		if (!vc || !vc->driver)
			continue;
		seen = vc;
		if (con_is_visible(vc)) {
			shown = vc;
			// Must come before con_deinit, while the old driver can still supply what is on the
			// screen.
			save_screen(vc);
		}
		unsigned old_was_color = vc->has_colour;
		// vc->driver is still the old driver here; visual_init switches the console to the one now
		// in the map. Origin goes to the memory buffer in between, so that it does not refer to
		// the old driver's screen.
		vc->driver->con_deinit(vc);
		vc->origin = (unsigned long)vc->screen_buffer;
		visual_init(vc, i, 0);
		set_origin(vc);
		update_attr(vc);
		// Attribute bytes mean different things in colour and mono, so cells written under the
		// other kind are reset.
		if (old_was_color != vc->has_colour)
			clear_buffer_attributes(vc);
	}
	printk("Console: switching ");
	if (!deflt)
		printk("consoles %d-%d ", first + 1, last + 1);
	if (seen) {
		printk("to %s %s %dx%d\n", seen->has_colour ? "colour" : "mono", rec->desc, seen->cols, seen->rows);
		if (shown)
			redraw_screen(shown, 0);
	} else {
		printk("to %s\n", rec->desc);
	}
	release_console_sem();
	// Drops only the reference taken on entry; the map entries keep theirs.
	module_put(csw->owner);
	return 0;
}

KAPI int unbind_con_driver(const struct consw *csw, int first, int last, int deflt)
{
	if (!try_module_get(csw->owner))
		return -ENODEV;
	struct display_driver_record *backup;
	{
		ConsoleSemGuard guard;
		struct display_driver_record *rec = find_record(csw);
		backup = backup_record();
		if (!rec || !(rec->flag & CON_DRIVER_FLAG_MODULE) || !backup) {
			module_put(csw->owner);
			return -ENODEV;
		}
		// Nothing to hand back counts as success.
		if (!con_is_bound(csw)) {
			module_put(csw->owner);
			return 0;
		}
		if (first < rec->first)
			first = rec->first;
		if (last > rec->last)
			last = rec->last;
		for (int i = first; i <= last; i++) {
			if (con_driver_map[i] != csw)
				continue;
			// Drops this console's reference; the one taken on entry keeps the module loaded until
			// the end. The entry is then nulled so that move_module_ref does not drop it a second
			// time.
			module_put(csw->owner);
			con_driver_map[i] = nullptr;
		}
		// The backup has to be started again before it draws. Its INIT flag stays set when another
		// driver takes its consoles, so bind_con_driver would skip the startup; it is run here
		// instead.
		if (!con_is_bound(backup->con)) {
			// A startup may make itself the default; the default stays.
			const struct consw *saved = conswitchp;
			backup->con->con_startup();
			conswitchp = saved;
			backup->flag |= CON_DRIVER_FLAG_INIT;
		}
		if (!con_is_bound(csw))
			rec->flag &= ~CON_DRIVER_FLAG_INIT;
	}
	(void)bind_con_driver(backup->con, first, last, deflt);
	module_put(csw->owner);
	return 0;
}

// The first run of consecutive consoles of rec's range mapped to want, or false.
static bool first_run(const struct display_driver_record *rec, const struct consw *want, int *first, int *last)
{
	*first = *last = -1;
	// With want at 2, 3, 4 and 6 in a range of 0-7, the result is 2-4. Once that run has been
	// remapped, the next call finds 6-6.
	for (int i = rec->first; i <= rec->last; i++) {
		if (con_driver_map[i] == want) {
			if (*first < 0)
				*first = i;
			*last = i;
		} else if (*first >= 0) {
			break;
		}
	}
	return *first >= 0;
}

// "1" written to "bind": rec takes every run of its consoles that the boot
// driver holds, unless one of them belongs to a graphics program.
static void vt_bind(struct display_driver_record *rec)
{
	// One run per pass. The semaphore is released before bind_con_driver, which takes it itself,
	// so every condition is checked again each time. The loop ends because a bound run no longer
	// belongs to the backup.
	for (;;) {
		const struct consw *csw;
		int first, last;
		{
			ConsoleSemGuard guard;
			struct display_driver_record *backup = backup_record();
			if (!(rec->flag & CON_DRIVER_FLAG_MODULE) || !backup)
				return;
			for (int i = rec->first; i <= rec->last; i++)
				if (vc_cons[i].d && vc_cons[i].d->mode == KD_GRAPHICS)
					return;
			csw = rec->con;
			if (!first_run(rec, backup->con, &first, &last))
				return;
		}
		// Only a run of all 63 consoles, 0 to 62, also makes the driver the default for
		// conswitchp.
		if (bind_con_driver(csw, first, last, first == 0 && last == MAX_NR_CONSOLES - 1))
			return;
	}
}

// The mirror of vt_bind: it looks for runs held by rec itself, so consoles drawn by a third driver
// are left alone.
static void vt_unbind(struct display_driver_record *rec)
{
	for (;;) {
		const struct consw *csw;
		int first, last;
		{
			ConsoleSemGuard guard;
			if (!(rec->flag & CON_DRIVER_FLAG_MODULE) || !backup_record())
				return;
			for (int i = rec->first; i <= rec->last; i++)
				if (vc_cons[i].d && vc_cons[i].d->mode == KD_GRAPHICS)
					return;
			csw = rec->con;
			if (!first_run(rec, csw, &first, &last))
				return;
		}
		if (unbind_con_driver(csw, first, last, first == 0 && last == MAX_NR_CONSOLES - 1))
			return;
	}
}

// ---- Boot ------------------------------------------------------------------------------------

static int __init con_init(void)
{
	const char *display_desc = nullptr;
	acquire_console_sem();
	if (conswitchp)
		display_desc = conswitchp->con_startup();
	// Without a working driver the registry and map stay empty, and backup_record finds nothing to
	// bind or unbind against.
	if (!display_desc) {
		fg_console = 0;
		release_console_sem();
		return 0;
	}
	for (auto &rec : registered_con_driver) {
		if (rec.con)
			continue;
		rec.con = conswitchp;
		rec.desc = display_desc;
		// Leaving out the MODULE flag is what makes this record the one backup_record returns.
		rec.flag = CON_DRIVER_FLAG_INIT;
		rec.first = 0;
		rec.last = MAX_NR_CONSOLES - 1;
		rec.node = (int)(&rec - registered_con_driver);
		break;
	}
	// Filled before visual_init, which gives console 0 its driver.
	for (auto &map : con_driver_map)
		map = conswitchp;

	// Console 0 lives in boot memory and is never freed.
	auto *vc = (struct vc_data *)alloc_bootmem(sizeof(struct vc_data));
	vc_cons[0].d = vc;
	INIT_WORK(&vc_cons[0].SAK_work, vc_SAK);
	visual_init(vc, 0, 1);
	// visual_init has to run first, as it sets buffer_size.
	vc->screen_buffer = (unsigned short *)alloc_bootmem(vc->buffer_size);
	vc->heap_buffer = 0;
	// A driver that can save its screen keeps the boot text on it.
	vc_init(vc, vc->rows, vc->cols, !vc->driver->con_save_screen);
	fg_console = 0;
	master_display_fg = vc;
	set_origin(vc);
	save_screen(vc);
	gotoxy(vc, (int)vc->x, (int)vc->y);
	auto *p = (unsigned short *)vc->pos;
	// Blanks from the cursor to the end of the screen, keeping any text above it.
	for (auto *end = (unsigned short *)vc->screen_end; p < end; p++)
		*p = vc->erase_cell;
	redraw_screen(vc, 0);
	printk("Console: %s %s %dx%d", vc->has_colour ? "colour" : "mono", display_desc, vc->cols, vc->rows);
	// vt_console_print discards text while this is 0, so it is set only once console 0 has its
	// buffer, cursor and picture.
	printable = 1;
	printk("\n");
	release_console_sem();
	// The setup hook reads con_driver_map[0], filled above, and declines if that is the dummy
	// driver.
	register_console(&vt_console_driver);
	return 0;
}
console_initcall(con_init);

static int __init vtconsole_class_init(void)
{
	vtconsole_class = class_create(nullptr, "vtconsole");
	if (IS_ERR(vtconsole_class)) {
		printk(KERN_WARNING "Unable to create vt console class; errno = %ld\n", PTR_ERR(vtconsole_class));
		vtconsole_class = nullptr;
		return 0;
	}
	// Picks up drivers registered before the class existed, the boot driver among them;
	// register_con_driver makes the files for later ones.
	for (auto &rec : registered_con_driver)
		if (rec.con && !rec.dev)
			vtconsole_init_device(&rec);
	return 0;
}
postcore_initcall(vtconsole_class_init);
