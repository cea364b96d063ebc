// kobjects and ksets: naming, the parent and set rules, and the order in
// which references are dropped when an object goes.
#include <kavix/kobject.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/bug.h>
#include <stdarg.h>

KAPI struct kobj_type *get_ktype(struct kobject *kobj)
{
	if (kobj->kset && kobj->kset->ktype)
		return kobj->kset->ktype;
	return kobj->ktype;
}

namespace {

int populate_dir(struct kobject *kobj)
{
	struct kobj_type *t = get_ktype(kobj);
	if (!t || !t->default_attrs)
		return 0;
	for (struct attribute **a = t->default_attrs; *a; a++) {
		int error = sysfs_create_file(kobj, *a);
		if (error)
			return error;
	}
	return 0;
}

int create_dir(struct kobject *kobj)
{
	if (!kobject_name(kobj))
		return 0;
	int error = sysfs_create_dir(kobj);
	if (!error) {
		error = populate_dir(kobj);
		if (error)
			sysfs_remove_dir(kobj);
	}
	return error;
}

void unlink(struct kobject *kobj)
{
	if (kobj->kset) {
		SpinGuard g(&kobj->kset->list_lock);
		list_del_init(&kobj->entry);
	}
	kobject_put(kobj);
}

int get_kobj_path_length(struct kobject *kobj)
{
	int length = 1;
	for (struct kobject *p = kobj; p; p = p->parent) {
		if (!kobject_name(p))
			return 0;
		length += strlen(kobject_name(p)) + 1;
	}
	return length;
}

void fill_kobj_path(struct kobject *kobj, char *path, int length)
{
	--length;
	for (struct kobject *p = kobj; p; p = p->parent) {
		int cur = strlen(kobject_name(p));
		length -= cur;
		memcpy(path + length, kobject_name(p), cur);
		*(path + --length) = '/';
	}
}

void kobject_cleanup(struct kobject *kobj)
{
	struct kobj_type *t = get_ktype(kobj);
	struct kset *s = kobj->kset;
	struct kobject *parent = kobj->parent;
	const char *name = kobj->k_name;
	if (t && t->release) {
		t->release(kobj);
		// Without a release function the object is static and so, as a
		// rule, is its name.
		kfree(name);
	}
	if (s)
		kset_put(s);
	kobject_put(parent);
}

void kobject_release(struct kref *kref) { kobject_cleanup(container_of(kref, struct kobject, kref)); }

void dir_release(struct kobject *kobj) { kfree(kobj); }

struct kobj_type dir_ktype = {.release = dir_release, .sysfs_ops = nullptr, .default_attrs = nullptr};

} // namespace

KAPI char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask)
{
	int len = get_kobj_path_length(kobj);
	if (len == 0)
		return nullptr;
	char *path = (char *)kzalloc(len, gfp_mask);
	if (!path)
		return nullptr;
	fill_kobj_path(kobj, path, len);
	return path;
}

KAPI void kobject_init(struct kobject *kobj)
{
	if (!kobj)
		return;
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->kset = kset_get(kobj->kset);
}

KAPI int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	char *scratch = (char *)kmalloc(1024, GFP_KERNEL);
	if (!scratch)
		return -ENOMEM;
	va_list args;
	va_start(args, fmt);
	int need = vsnprintf(scratch, 1024, fmt, args);
	va_end(args);
	kfree(scratch);
	if (need < 0)
		return -EINVAL;
	char *name = (char *)kmalloc(need + 1, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	va_start(args, fmt);
	int got = vsnprintf(name, need + 1, fmt, args);
	va_end(args);
	// The arguments may have changed between the two passes.
	if (got >= need + 1) {
		kfree(name);
		return -EFAULT;
	}
	kfree(kobj->k_name);
	kobj->k_name = name;
	return 0;
}

KAPI int kobject_add(struct kobject *kobj)
{
	if (!(kobj = kobject_get(kobj)))
		return -ENOENT;
	if (!kobj->k_name) {
		int err = kobject_set_name(kobj, "NO_NAME");
		if (err) {
			kobject_put(kobj);
			return err;
		}
	}
	if (!*kobj->k_name) {
		WARN_ON(1);
		kobject_put(kobj);
		return -EINVAL;
	}
	struct kobject *parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		SpinGuard g(&kobj->kset->list_lock);
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		list_add_tail(&kobj->entry, &kobj->kset->list);
		kobj->parent = parent;
	}
	int error = create_dir(kobj);
	if (error) {
		// The object holds a parent reference only while it is added: the
		// one taken here goes now, and the field is cleared so that the
		// final release does not drop it a second time.
		unlink(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
		if (error == -EEXIST)
			printk(KERN_ERR "kobject_add failed for %s with -EEXIST, don't try to register things with "
			       "the same name in the same directory.\n",
			       kobject_name(kobj));
		else
			printk(KERN_ERR "kobject_add failed for %s (%d)\n", kobject_name(kobj), error);
		dump_stack();
	}
	return error;
}

KAPI int kobject_register(struct kobject *kobj)
{
	if (!kobj)
		return -EINVAL;
	kobject_init(kobj);
	int error = kobject_add(kobj);
	if (!error)
		kobject_uevent(kobj, KOBJ_ADD);
	return error;
}

KAPI void kobject_del(struct kobject *kobj)
{
	if (!kobj)
		return;
	sysfs_remove_dir(kobj);
	unlink(kobj);
}

KAPI void kobject_unregister(struct kobject *kobj)
{
	if (!kobj)
		return;
	kobject_uevent(kobj, KOBJ_REMOVE);
	kobject_del(kobj);
	kobject_put(kobj);
}

KAPI struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj)
		kref_get(&kobj->kref);
	return kobj;
}

KAPI void kobject_put(struct kobject *kobj)
{
	if (kobj)
		kref_put(&kobj->kref, kobject_release);
}

KAPI int kobject_rename(struct kobject *kobj, const char *new_name)
{
	if (!(kobj = kobject_get(kobj)))
		return -EINVAL;
	int error = -EINVAL;
	char *devpath = nullptr, *devpath_string = nullptr;
	if (!kobj->parent)
		goto out;
	if (kobj->kset) {
		struct kobject *temp = kset_find_obj(kobj->kset, new_name);
		if (temp) {
			printk(KERN_WARNING "kobject '%s' cannot be renamed to '%s' as '%s' is already in existence.\n",
			       kobject_name(kobj), new_name, new_name);
			kobject_put(temp);
			goto out;
		}
	}
	error = -ENOMEM;
	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		goto out;
	devpath_string = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
	if (!devpath_string)
		goto out;
	sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
	{
		char *envp[] = {devpath_string, nullptr};
		error = sysfs_rename_dir(kobj, new_name);
		if (!error)
			kobject_uevent_env(kobj, KOBJ_MOVE, envp);
	}
out:
	kfree(devpath_string);
	kfree(devpath);
	kobject_put(kobj);
	return error;
}

KAPI int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	if (!(kobj = kobject_get(kobj)))
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);
	int error = -ENOMEM;
	char *devpath_string = nullptr;
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (devpath)
		devpath_string = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
	if (devpath_string) {
		sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
		char *envp[] = {devpath_string, nullptr};
		error = sysfs_move_dir(kobj, new_parent);
		if (!error) {
			struct kobject *old_parent = kobj->parent;
			kobj->parent = new_parent;
			new_parent = nullptr; // its reference now belongs to kobj
			kobject_put(old_parent);
			kobject_uevent_env(kobj, KOBJ_MOVE, envp);
		}
	}
	kobject_put(new_parent);
	kobject_put(kobj);
	kfree(devpath_string);
	kfree(devpath);
	return error;
}

KAPI struct kobject *kobject_kset_add_dir(struct kset *kset, struct kobject *parent, const char *name)
{
	if (!parent)
		return nullptr;
	struct kobject *k = (struct kobject *)kzalloc(sizeof(*k), GFP_KERNEL);
	if (!k)
		return nullptr;
	k->kset = kset;
	k->parent = parent;
	k->ktype = &dir_ktype;
	if (kobject_set_name(k, "%s", name)) {
		kfree(k);
		return nullptr;
	}
	int ret = kobject_register(k);
	if (ret) {
		printk(KERN_WARNING "%s: kobject_register error: %d\n", "kobject_kset_add_dir", ret);
		kobject_del(k);
		return nullptr;
	}
	return k;
}

KAPI struct kobject *kobject_add_dir(struct kobject *parent, const char *name)
{
	return kobject_kset_add_dir(nullptr, parent, name);
}

KAPI void kset_init(struct kset *k)
{
	kobject_init(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

KAPI int kset_add(struct kset *k) { return kobject_add(&k->kobj); }

KAPI int kset_register(struct kset *k)
{
	if (!k)
		return -EINVAL;
	kset_init(k);
	int err = kset_add(k);
	if (err)
		return err;
	kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

KAPI void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_unregister(&k->kobj);
}

KAPI struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	SpinGuard g(&kset->list_lock);
	for (struct kobject *k : list_range<struct kobject, &kobject::entry>(&kset->list)) {
		if (kobject_name(k) && !strcmp(kobject_name(k), name))
			return kobject_get(k);
	}
	return nullptr;
}

KAPI int subsystem_register(struct kset *s) { return kset_register(s); }
KAPI void subsystem_unregister(struct kset *s) { kset_unregister(s); }

KAPI int subsys_create_file(struct kset *s, struct subsys_attribute *a)
{
	if (!s || !a)
		return -EINVAL;
	int error = 0;
	if (kset_get(s)) {
		error = sysfs_create_file(&s->kobj, &a->attr);
		kset_put(s);
	}
	return error;
}
