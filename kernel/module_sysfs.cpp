// A loaded module as user space sees it: its /sys/module/<name> directory
// (version, srcversion, initstate, refcnt, parameters, holders, sections,
// notes, drivers), the /proc/modules listing (the host's only) and the
// module list of oops reports.
#include "module_internal.h"
#include <kavix/device.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/sysfs.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/errno.h>

// Builds and tears down what sysfs shows of a module, and prints the loaded modules for seq_file
// readers and the kernel log. The module's embedded kobject comes first: mod_sysfs_init prepares
// it and mod_sysfs_setup makes it visible, with its holders directory, parameters and modinfo
// files. The strings behind those files must be stored by module_setup_modinfo beforehand, since a
// missing string means no file. Section files, and then the note files that borrow their names,
// hang off the same kobject and are optional: their builders return nothing and leave no pointer
// in the module on failure. mod_sysfs_fini takes everything down, dependants first.
struct module_sect_attr {
	struct module_attribute mattr;
	char *name;
	unsigned long address;
};

// One allocation holds this header, the attrs entries and, behind them, the null-terminated
// pointer array that grp.attrs points to, so a single kfree releases them all. The name strings
// are separate copies. nsections counts only entries whose name was copied, which lets a
// half-built object be freed.
struct module_sect_attrs {
	struct attribute_group grp;
	unsigned int nsections;
	struct module_sect_attr attrs[];
};

// The names in attrs belong to the module's section attributes, so this must be freed before them.
// notes is the number of entries allocated; it equals the number of files made only once the
// object is stored in the module.
struct module_notes_attrs {
	struct kobject *dir;
	unsigned int notes;
	struct bin_attribute attrs[];
};

namespace {

// ---- The modinfo attributes ----

// "version" and "srcversion": a kernel copy of the .modinfo string, shown
// only when the image had one.
template <const char *module::*field> ssize_t show_string(struct module_attribute *, struct module *mod, char *buf)
{
	return sprintf(buf, "%s\n", mod->*field);
}
// A failed copy leaves null just as a missing string does, so running out of memory here only
// costs the module that file.
template <const char *module::*field> void setup_string(struct module *mod, const char *s)
{
	mod->*field = s ? kstrdup(s, GFP_KERNEL) : nullptr;
}
template <const char *module::*field> int test_string(struct module *mod) { return mod->*field != nullptr; }
// Clearing the pointer makes test_string report the field as absent and a second call harmless, as
// kfree accepts null.
template <const char *module::*field> void free_string(struct module *mod)
{
	kfree(mod->*field);
	mod->*field = nullptr;
}
// The field's name serves three times: as the struct module member, as the file name and, through
// module_setup_modinfo, as the key looked up in .modinfo. Renaming the member therefore changes
// both the file and the key.
#define MODINFO_STRING(field)                                                                      \
	{{#field, nullptr, 0444}, show_string<&module::field>, nullptr, setup_string<&module::field>, \
	 test_string<&module::field>, free_string<&module::field>}

ssize_t show_initstate(struct module_attribute *, struct module *mod, char *buf)
{
	const char *state = "unknown";
	switch (mod->state) {
	case MODULE_STATE_LIVE:
		state = "live";
		break;
	case MODULE_STATE_COMING:
		state = "coming";
		break;
	case MODULE_STATE_GOING:
		state = "going";
		break;
	}
	return sprintf(buf, "%s\n", state);
}

ssize_t show_refcnt(struct module_attribute *, struct module *mod, char *buf)
{
	return sprintf(buf, "%u\n", module_refcount(mod));
}

// This is the template; each module gets its own packed copy of the entries that apply to it. An
// entry with no test function applies to every module.
const struct module_attribute modinfo_attrs[] = {
	MODINFO_STRING(version),
	MODINFO_STRING(srcversion),
	{{"initstate", nullptr, 0444}, show_initstate, nullptr, nullptr, nullptr, nullptr},
	{{"refcnt", nullptr, 0444}, show_refcnt, nullptr, nullptr, nullptr, nullptr},
};

// Returns at the first error with the array still attached to the module; the caller must then run
// module_remove_modinfo_attrs, as mod_sysfs_setup does.
int module_add_modinfo_attrs(struct module *mod)
{
	// One more slot than the table: the first copy without a name ends it.
	mod->modinfo_attrs = (struct module_attribute *)kzalloc(sizeof(modinfo_attrs) + sizeof(modinfo_attrs[0]),
								 GFP_KERNEL);
	if (!mod->modinfo_attrs)
		return -ENOMEM;
	struct module_attribute *temp = mod->modinfo_attrs;
	for (const struct module_attribute &attr : modinfo_attrs) {
		// A skipped entry does not advance temp, so the copies stay packed. Without a version
		// string, slots 0 to 2 hold srcversion, initstate and refcnt, and the zeroed slots 3 and 4
		// end the list.
		if (attr.test && !attr.test(mod))
			continue;
		*temp = attr;
		int error = sysfs_create_file(&mod->mkobj.kobj, &temp->attr);
		if (error)
			return error;
		temp++;
	}
	return 0;
}

void module_remove_modinfo_attrs(struct module *mod)
{
	if (!mod->modinfo_attrs)
		return;
	// The nameless slot ends the walk, so this also copes with an array that was only partly
	// filled. The array must outlive its files, hence the kfree after the loop.
	for (struct module_attribute *attr = mod->modinfo_attrs; attr->attr.name; attr++)
		sysfs_remove_file(&mod->mkobj.kobj, &attr->attr);
	kfree(mod->modinfo_attrs);
	mod->modinfo_attrs = nullptr;
}

// ---- sections and notes ----

ssize_t module_sect_show(struct module_attribute *mattr, struct module *, char *buf)
{
	auto *sattr = container_of(mattr, struct module_sect_attr, mattr);
	return sprintf(buf, "0x%lx\n", sattr->address);
}

void free_sect_attrs(struct module_sect_attrs *sect_attrs)
{
	for (unsigned int i = 0; i < sect_attrs->nsections; i++)
		kfree(sect_attrs->attrs[i].name);
	kfree(sect_attrs);
}

void remove_sect_attrs(struct module *mod)
{
	if (!mod->sect_attrs)
		return;
	// The files go first: the group and the attributes that sysfs reads through live in the memory
	// freed next.
	sysfs_remove_group(&mod->mkobj.kobj, &mod->sect_attrs->grp);
	free_sect_attrs(mod->sect_attrs);
	mod->sect_attrs = nullptr;
}

ssize_t module_notes_read(struct kobject *, struct bin_attribute *battr, char *buf, loff_t pos, size_t count)
{
	// Within the note's size: the sysfs layer bounds pos and count by it.
	memcpy(buf, (const char *)battr->private_data + pos, count);
	return (ssize_t)count;
}

// made is the number of files that exist, not the number of entries. If creating index 2 failed,
// made is 2 and the loop removes files 1 and 0. With no directory there are no files, and only the
// memory is freed.
void free_notes_attrs(struct module_notes_attrs *notes_attrs, unsigned int made)
{
	if (notes_attrs->dir) {
		while (made-- > 0)
			sysfs_remove_bin_file(notes_attrs->dir, &notes_attrs->attrs[made]);
		kobject_unregister(notes_attrs->dir);
	}
	kfree(notes_attrs);
}

void remove_notes_attrs(struct module *mod)
{
	if (!mod->notes_attrs)
		return;
	free_notes_attrs(mod->notes_attrs, mod->notes_attrs->notes);
	mod->notes_attrs = nullptr;
}

// Shows the module in the holders directory of each module it uses: the
// uses were recorded while its symbols resolved, before it had a directory.
// The links only show the uses, which count without them.
void add_holder_links(struct module *mod)
{
	for (struct module *used : list_range<struct module, &module::list>(&modules))
		for (struct module_use *use :
		     list_range<struct module_use, &module_use::list>(&used->modules_which_use_me))
			if (use->module_which_uses == mod) {
				int no_link = sysfs_create_link(used->holders_dir, &mod->mkobj.kobj, mod->name);
				(void)no_link;
			}
}

// ---- /proc/modules ----

void *m_start(struct seq_file *, loff_t *pos)
{
	// The lock is taken before the container check because seq_file calls m_stop, which unlocks,
	// even when the start returned null. Returning earlier without the lock would unbalance the
	// mutex.
	mutex_lock(&module_mutex);
	// A container sees no modules: they are the host's business.
	if (!ve_is_super(get_exec_env()))
		return nullptr;
	return seq_list_start(&modules, *pos);
}

void *m_next(struct seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &modules, pos); }

void m_stop(struct seq_file *, void *) { mutex_unlock(&module_mutex); }

// Prints one line: name, total size, reference count, users, state, core address and any taint.
// Each user is followed by a comma, so a module used by a and b shows "a,b,".
int m_show(struct seq_file *m, void *p)
{
	struct module *mod = list_entry((struct list_head *)p, struct module, list);
	char buf[8];
	seq_printf(m, "%s %lu", mod->name, mod->init_size + mod->core_size);
	seq_printf(m, " %u ", module_refcount(mod));
	bool printed = false;
	for (struct module_use *use : list_range<struct module_use, &module_use::list>(&mod->modules_which_use_me)) {
		seq_printf(m, "%s,", use->module_which_uses->name);
		printed = true;
	}
	// A module with an init function but no exit function is marked permanent, in the same
	// comma-ended list as its users. The dash appears only when that list would be empty.
	if (mod->init && !mod->exit) {
		seq_printf(m, "[permanent],");
		printed = true;
	}
	if (!printed)
		seq_printf(m, "-");
	seq_printf(m, " %s", mod->state == MODULE_STATE_GOING ? "Unloading"
			     : mod->state == MODULE_STATE_COMING ? "Loading"
								  : "Live");
	seq_printf(m, " 0x%p", mod->module_core);
	if (mod->taints)
		seq_printf(m, " %s", taint_flags(mod->taints, buf));
	seq_printf(m, "\n");
	return 0;
}

const struct seq_operations modules_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

int modules_open(struct inode *, struct file *file) { return seq_open(file, &modules_op); }

} // namespace

const struct file_operations proc_modules_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = modules_open,
	.release = seq_release,
};

// ---- The directory ----

int mod_sysfs_init(struct module *mod)
{
	// The kobject is attached to module_subsys below, so nothing may be prepared before that set
	// is ready.
	if (!module_sysfs_initialized) {
		printk(KERN_ERR "%s: module sysfs not initialized\n", mod->name);
		return -EINVAL;
	}
	memset(&mod->mkobj.kobj, 0, sizeof(mod->mkobj.kobj));
	int err = kobject_set_name(&mod->mkobj.kobj, "%s", mod->name);
	if (err)
		return err;
	mod->mkobj.kobj.kset = &module_subsys;
	mod->mkobj.mod = mod;
	// Null means no driver has been linked yet; module_add_driver creates the directory on first
	// need.
	mod->mkobj.drivers_dir = nullptr;
	kobject_init(&mod->mkobj.kobj);
	return 0;
}

void module_setup_modinfo(struct module *mod, const struct load_info *info, unsigned int infoindex)
{
	for (const struct module_attribute &attr : modinfo_attrs)
		if (attr.setup)
			attr.setup(mod, module_get_modinfo(info, infoindex, attr.attr.name));
}

void module_free_modinfo(struct module *mod)
{
	for (const struct module_attribute &attr : modinfo_attrs)
		if (attr.free)
			attr.free(mod);
}

// The labels undo the steps in reverse order, each falling through to the next. Sections and notes
// are not handled here.
int mod_sysfs_setup(struct module *mod, struct kernel_param *kparam, unsigned int num_params)
{
	int err = kobject_add(&mod->mkobj.kobj);
	if (err)
		return err;
	mod->holders_dir = kobject_add_dir(&mod->mkobj.kobj, "holders");
	if (!mod->holders_dir) {
		err = -ENOMEM;
		goto out_unreg;
	}
	add_holder_links(mod);
	err = module_param_sysfs_setup(mod, kparam, num_params);
	if (err)
		goto out_unreg_holders;
	err = module_add_modinfo_attrs(mod);
	if (err)
		goto out_unreg_param;
	// The event is sent last, so that a listener in user space finds the parameters and modinfo
	// files already there.
	kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
	return 0;

out_unreg_param:
	// Needed although the add step failed, because that step keeps the files it had already made.
	// If it failed for lack of memory, the null array makes this call do nothing.
	module_remove_modinfo_attrs(mod);
	module_param_sysfs_remove(mod);
out_unreg_holders:
	kobject_unregister(mod->holders_dir);
	mod->holders_dir = nullptr;
out_unreg:
	kobject_del(&mod->mkobj.kobj);
	// The caller's unwinding drops the last reference.
	return err;
}

void add_sect_attrs(struct module *mod, const struct load_info *info)
{
	unsigned int nloaded = 0;
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
		if (info->sechdrs[i].sh_flags & SHF_ALLOC)
			nloaded++;
	// Three loaded sections need three entries and four pointers, the fourth being the null that
	// ends the group's list.
	size_t size = sizeof(struct module_sect_attrs) + nloaded * sizeof(struct module_sect_attr) +
		      (nloaded + 1) * sizeof(struct attribute *);
	auto *sect_attrs = (struct module_sect_attrs *)kzalloc(size, GFP_KERNEL);
	if (!sect_attrs)
		return;
	auto **gattr = (struct attribute **)&sect_attrs->attrs[nloaded];
	sect_attrs->grp.name = "sections";
	sect_attrs->grp.attrs = gattr;
	struct module_sect_attr *sattr = &sect_attrs->attrs[0];
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		if (!(info->sechdrs[i].sh_flags & SHF_ALLOC))
			continue;
		// The address is taken as it stands in the section header, which must already give the
		// section's place in memory: add_notes_attrs uses the same field as a pointer to read
		// from.
		sattr->address = info->sechdrs[i].sh_addr;
		sattr->name = kstrdup(info->secstrings + info->sechdrs[i].sh_name, GFP_KERNEL);
		if (!sattr->name) {
			free_sect_attrs(sect_attrs);
			return;
		}
		// Counted only after the name was copied, so free_sect_attrs never goes past the entries
		// filled so far.
		sect_attrs->nsections++;
		sattr->mattr.show = module_sect_show;
		sattr->mattr.attr.name = sattr->name;
		sattr->mattr.attr.owner = mod;
		sattr->mattr.attr.mode = 0444;
		*gattr++ = &sattr->mattr.attr;
		sattr++;
	}
	*gattr = nullptr;
	if (sysfs_create_group(&mod->mkobj.kobj, &sect_attrs->grp)) {
		free_sect_attrs(sect_attrs);
		return;
	}
	// Stored only once the group exists, so a non-null pointer tells remove_sect_attrs and
	// add_notes_attrs that the section files are in place.
	mod->sect_attrs = sect_attrs;
}

void add_notes_attrs(struct module *mod, const struct load_info *info)
{
	// Must run after add_sect_attrs: without its entries there are no names to borrow.
	if (!mod->sect_attrs)
		return;
	unsigned int notes = 0;
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
		if ((info->sechdrs[i].sh_flags & SHF_ALLOC) && info->sechdrs[i].sh_type == SHT_NOTE)
			notes++;
	if (notes == 0)
		return;
	auto *notes_attrs = (struct module_notes_attrs *)kzalloc(
		sizeof(struct module_notes_attrs) + notes * sizeof(struct bin_attribute), GFP_KERNEL);
	if (!notes_attrs)
		return;
	notes_attrs->notes = notes;
	// The names are the section attributes' own: both lists follow the
	// sections in file order.
	struct bin_attribute *nattr = &notes_attrs->attrs[0];
	const struct module_sect_attr *sattr = &mod->sect_attrs->attrs[0];
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		if (!(info->sechdrs[i].sh_flags & SHF_ALLOC))
			continue;
		if (info->sechdrs[i].sh_type == SHT_NOTE) {
			nattr->attr.name = sattr->name;
			nattr->attr.owner = mod;
			nattr->attr.mode = 0444;
			nattr->size = info->sechdrs[i].sh_size;
			nattr->private_data = (void *)info->sechdrs[i].sh_addr;
			nattr->read = module_notes_read;
			nattr++;
		}
		// Advances for every loaded section, while nattr advances only for notes. With .text, a
		// note and .data loaded in that order, the note takes its name from section entry 1 and
		// fills note entry 0.
		sattr++;
	}
	notes_attrs->dir = kobject_add_dir(&mod->mkobj.kobj, "notes");
	if (!notes_attrs->dir) {
		free_notes_attrs(notes_attrs, 0);
		return;
	}
	for (unsigned int i = 0; i < notes; i++) {
		if (sysfs_create_bin_file(notes_attrs->dir, &notes_attrs->attrs[i])) {
			free_notes_attrs(notes_attrs, i);
			return;
		}
	}
	mod->notes_attrs = notes_attrs;
}

// Notes go before sections because they use the sections' name strings, and the modinfo files go
// before the strings they print. The module's own kobject goes last, as the other directories lie
// beneath it.
void mod_sysfs_fini(struct module *mod)
{
	remove_notes_attrs(mod);
	remove_sect_attrs(mod);
	module_remove_modinfo_attrs(mod);
	module_free_modinfo(mod);
	module_param_sysfs_remove(mod);
	if (mod->mkobj.drivers_dir)
		kobject_unregister(mod->mkobj.drivers_dir);
	kobject_unregister(mod->holders_dir);
	kobject_unregister(&mod->mkobj.kobj);
}

// Writes into the caller's buffer and returns it, so the call can sit inside a printk argument
// list. The longest result, "(F)", needs four bytes with its terminator; no taint gives an empty
// string.
const char *taint_flags(unsigned int taints, char *buf)
{
	int bx = 0;
	if (taints) {
		buf[bx++] = '(';
		if (taints & TAINT_FORCED_MODULE)
			buf[bx++] = 'F';
		buf[bx++] = ')';
	}
	buf[bx] = 0;
	return buf;
}

KAPI void print_modules(void)
{
	char buf[8];
	printk("Modules linked in:");
	for (struct module *mod : list_range<struct module, &module::list>(&modules))
		printk(" %s%s", mod->name, taint_flags(mod->taints, buf));
	printk("\n");
}

// ---- Drivers ----

namespace {

char *make_driver_name(struct device_driver *drv)
{
	// The 2 covers the colon and the terminator: bus "usb" and driver "hub" need 3 + 3 + 2 = 8
	// bytes for "usb:hub".
	size_t len = strlen(drv->name) + strlen(drv->bus->name) + 2;
	char *name = (char *)kmalloc(len, GFP_KERNEL);
	if (name)
		sprintf(name, "%s:%s", drv->bus->name, drv->name);
	return name;
}

} // namespace

KAPI void module_add_driver(struct module *mod, struct device_driver *drv)
{
	if (!drv)
		return;
	// Stays null for a driver with neither a module nor a directory found by name; such a driver
	// gets no links.
	struct module_kobject *mk = nullptr;
	if (mod) {
		mk = &mod->mkobj;
	} else if (drv->mod_name) {
		// A built-in driver that names its unit's directory.
		struct kobject *mkobj = kset_find_obj(&module_subsys, drv->mod_name);
		if (mkobj) {
			mk = container_of(mkobj, struct module_kobject, kobj);
			drv->mkobj = mkobj;
			// kset_find_obj took a reference; the directory stays.
			kobject_put(mkobj);
		}
	}
	if (!mk)
		return;
	// The links only show the relation; the driver works without them.
	int no_link = sysfs_create_link(&drv->kobj, &mk->kobj, "module");
	char *driver_name = make_driver_name(drv);
	if (!driver_name)
		return;
	if (!mk->drivers_dir)
		mk->drivers_dir = kobject_add_dir(&mk->kobj, "drivers");
	if (mk->drivers_dir)
		no_link = sysfs_create_link(mk->drivers_dir, &drv->kobj, driver_name);
	(void)no_link;
	kfree(driver_name);
}

KAPI void module_remove_driver(struct device_driver *drv)
{
	if (!drv)
		return;
	sysfs_remove_link(&drv->kobj, "module");
	// A driver without an owner falls back on the kobject that module_add_driver recorded in it,
	// which is null if no directory was found.
	struct kobject *mkobj = drv->owner ? &drv->owner->mkobj.kobj : drv->mkobj;
	if (!mkobj)
		return;
	struct module_kobject *mk = container_of(mkobj, struct module_kobject, kobj);
	if (!mk->drivers_dir)
		return;
	// The link is found by building its name again, so the driver and bus names must not change
	// while the driver is registered. The drivers directory itself stays, even when empty, for
	// later drivers.
	if (char *driver_name = make_driver_name(drv)) {
		sysfs_remove_link(mk->drivers_dir, driver_name);
		kfree(driver_name);
	}
}
