// The parameters of built-in units and loaded modules under
// /sys/module/<name>/parameters: the link packs the records of built-in
// units unit by unit, each named "<unit>.<parameter>", so one walk cuts the
// table into one module directory per unit; a module brings its own.
#include <kavix/module.h>
#include <kavix/moduleparam.h>
#include <kavix/kobject.h>
#include <kavix/slab.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/page.h>

// Exposes parameters as sysfs files: a record with a nonzero perm becomes a param_attribute,
// stored with its group in one module_param_attrs block. A read or write enters through
// module_sysfs_ops, which recovers the module attribute and module kobject from their embedded
// members, then reaches param_attr_show or param_attr_store, which call the record's own get or
// set. param_sysfs_init must register the subsystem before the walk over the built-in records can
// add directories to it. Modules go through the same param_sysfs_setup but keep the block for
// removal.
struct param_attribute {
	struct module_attribute mattr;
	const struct kernel_param *param;
};

// One allocation holds the group, the attributes and, behind them, the null-terminated pointer
// list that grp.attrs refers to, so a single kfree releases everything.
struct module_param_attrs {
	struct attribute_group grp;
	struct param_attribute attrs[];
};

namespace {

// Unit names are looked for within this many characters.
constexpr size_t MAX_KBUILD_MODNAME = 20;

ssize_t param_attr_show(struct module_attribute *mattr, struct module *, char *buf)
{
	auto *attribute = container_of(mattr, struct param_attribute, mattr);
	if (!attribute->param->get)
		return -EPERM;
	int count = attribute->param->get(buf, attribute->param);
	// An empty or failed result gets no newline and is passed on as it is.
	if (count > 0) {
		strcat(buf, "\n");
		++count;
	}
	return count;
}

ssize_t param_attr_store(struct module_attribute *mattr, struct module *, const char *buf, size_t len)
{
	auto *attribute = container_of(mattr, struct param_attribute, mattr);
	if (!attribute->param->set)
		return -EPERM;
	int err = attribute->param->set(buf, attribute->param);
	return err ? err : (ssize_t)len;
}

ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *a = container_of(attr, struct module_attribute, attr);
	auto *mk = container_of(kobj, struct module_kobject, kobj);
	return a->show ? a->show(a, mk->mod, buf) : -EIO;
}

ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	auto *a = container_of(attr, struct module_attribute, attr);
	auto *mk = container_of(kobj, struct module_kobject, kobj);
	return a->store ? a->store(a, mk->mod, buf, len) : -EIO;
}

const struct sysfs_ops module_sysfs_ops = {.show = module_attr_show, .store = module_attr_store};

// Frees nothing, so kernel_param_sysfs_setup can still kfree the object itself after its
// kobject_put.
void module_release(struct kobject *) {}

struct kobj_type module_ktype = {.release = module_release, .sysfs_ops = &module_sysfs_ops, .default_attrs = nullptr};

int uevent_filter(struct kset *, struct kobject *kobj) { return get_ktype(kobj) == &module_ktype; }

const struct kset_uevent_ops module_uevent_ops = {.filter = uevent_filter, .name = nullptr, .uevent = nullptr};

void kernel_param_sysfs_setup(const char *name, const struct kernel_param *kparam, unsigned int num_params,
			      unsigned int name_skip)
{
	auto *mk = (struct module_kobject *)kzalloc(sizeof(struct module_kobject), GFP_KERNEL);
	if (!mk)
		return;
	mk->mod = nullptr;
	// The kobject is given no type of its own here; it comes from the set, which is declared with
	// module_ktype.
	mk->kobj.kset = &module_subsys;
	if (kobject_set_name(&mk->kobj, "%s", name)) {
		kfree(mk);
		return;
	}
	if (kobject_register(&mk->kobj)) {
		printk(KERN_ERR "Module '%s' failed to be added to sysfs\n", name);
		kobject_put(&mk->kobj); // the name and the set's reference
		kfree(mk);
		return;
	}
	// A null result, meaning no visible parameter, is not an error: the directory stays, without a
	// parameters group.
	struct module_param_attrs *attrs = param_sysfs_setup(mk, kparam, num_params, name_skip);
	if (IS_ERR(attrs)) {
		printk(KERN_ERR "Module '%s' failed to add its parameters\n", name);
		kobject_unregister(&mk->kobj);
	}
}

void param_sysfs_builtin(void)
{
	const struct kernel_param *kp_begin = nullptr;
	unsigned int count = 0;
	char modname[MAX_KBUILD_MODNAME + 1] = "";
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		size_t max_name_len = min(MAX_KBUILD_MODNAME, strlen(kp->name));
		const char *dot = (const char *)memchr(kp->name, '.', max_name_len);
		if (!dot)
			continue;
		size_t name_len = dot - kp->name;
		// The length test tells apart units whose names merely begin the same: after "usbcore",
		// the record "usb.x" matches in its first 3 characters, but 7 differs from 3.
		if (strlen(modname) != name_len || strncmp(modname, kp->name, name_len) != 0) {
			// The count is still 0 at the first dotted record, when no unit has been collected
			// yet. The skip covers the name and its dot: for "foo.bar" it is 4, which leaves
			// "bar".
			if (count)
				kernel_param_sysfs_setup(modname, kp_begin, count, strlen(modname) + 1);
			memcpy(modname, kp->name, name_len);
			modname[name_len] = 0;
			count = 0;
			kp_begin = kp;
		}
		count++;
	}
	// The last unit has no successor to trigger its set-up.
	if (count)
		kernel_param_sysfs_setup(modname, kp_begin, count, strlen(modname) + 1);
}

} // namespace

decl_subsys(module, &module_ktype, &module_uevent_ops);

KAPI struct module_param_attrs *param_sysfs_setup(struct module_kobject *mk, const struct kernel_param *kparam,
						   unsigned int num_params, unsigned int name_skip)
{
	unsigned int valid_attrs = 0;
	for (unsigned int i = 0; i < num_params; i++)
		valid_attrs += kparam[i].perm != 0;
	if (!valid_attrs)
		return nullptr;
	// With three records of which one has perm 0, this is the header, two attributes and three
	// pointers, the third being the terminator.
	size_t size = sizeof(struct module_param_attrs) + valid_attrs * sizeof(struct param_attribute) +
		      (valid_attrs + 1) * sizeof(struct attribute *);
	auto *mp = (struct module_param_attrs *)kzalloc(size, GFP_KERNEL);
	if (!mp)
		return (struct module_param_attrs *)ERR_PTR(-ENOMEM);
	auto **gattr = (struct attribute **)&mp->attrs[valid_attrs];
	mp->grp.name = "parameters";
	mp->grp.attrs = gattr;
	struct param_attribute *pattr = &mp->attrs[0];
	for (unsigned int i = 0; i < num_params; i++) {
		if (!kparam[i].perm)
			continue;
		pattr->param = &kparam[i];
		pattr->mattr.show = param_attr_show;
		pattr->mattr.store = param_attr_store;
		// Points into the record's name rather than copying it, so the records must outlive the
		// group.
		pattr->mattr.attr.name = kparam[i].name + name_skip;
		pattr->mattr.attr.owner = nullptr;
		pattr->mattr.attr.mode = kparam[i].perm;
		*gattr++ = &pattr->mattr.attr;
		pattr++;
	}
	*gattr = nullptr;
	int err = sysfs_create_group(&mk->kobj, &mp->grp);
	if (err) {
		kfree(mp);
		return (struct module_param_attrs *)ERR_PTR(err);
	}
	return mp;
}

// A loaded module's parameters: its records are named without prefix.
KAPI int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam, unsigned int num_params)
{
	struct module_param_attrs *attrs = param_sysfs_setup(&mod->mkobj, kparam, num_params, 0);
	if (IS_ERR(attrs))
		return (int)PTR_ERR(attrs);
	// Null when no parameter is visible; module_param_sysfs_remove then has nothing to do.
	mod->param_attrs = attrs;
	return 0;
}

KAPI void module_param_sysfs_remove(struct module *mod)
{
	if (!mod->param_attrs)
		return;
	// The group goes first because its files still refer to the block freed next.
	sysfs_remove_group(&mod->mkobj.kobj, &mod->param_attrs->grp);
	kfree(mod->param_attrs);
	mod->param_attrs = nullptr;
}

int module_sysfs_initialized;

KAPI int __init param_sysfs_init(void)
{
	int ret = subsystem_register(&module_subsys);
	if (ret < 0) {
		printk(KERN_WARNING "%s (%d): error registering kset\n", "param_sysfs_init", ret);
		return ret;
	}
	module_sysfs_initialized = 1;
	param_sysfs_builtin();
	return 0;
}
subsys_initcall(param_sysfs_init);
