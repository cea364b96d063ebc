// Character devices: the registry of claimed (major, minor range, name)
// records in 255 chains, the map from device numbers to cdev objects, and
// the opener of every character-device inode, which checks the caller's
// environment, binds the inode to its cdev and switches the file to the
// driver's operations.
#include <kavix/cdev.h>
#include <kavix/kobj_map.h>
#include <kavix/kernel.h>
#include <kavix/fs.h>
#include <kavix/devperms.h>
#include <kavix/seq_file.h>
#include <kavix/module.h>
#include <kavix/mutex.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/init.h>
#include <kavix/backing-dev.h>
#include <kavix/start_kernel.h>
#include <asm/bug.h>

namespace {

// One claimed range of minors under a single major. The claiming function allocates it and links
// it into a chain sorted by major, then by first minor. Whoever unlinks it must free it. The cdev
// field stays null unless register_chrdev made the claim, since only that path creates the cdev
// along with the range.
struct char_device_struct {
	struct char_device_struct *next;
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[64];
	const struct file_operations *fops;
	struct cdev *cdev;
};

char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];
struct kobj_map *cdev_map;
// Guards the chrdevs chains, and is also handed to cdev_map as the map's own lock.
DEFINE_MUTEX(chrdevs_lock);
// Guards every inode's i_cdev pointer and its link on the cdev's list; the two change together.
spinlock_t cdev_lock = __SPIN_LOCK_UNLOCKED(cdev_lock);

int major_to_index(int major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

// Claims minorct minors from baseminor and returns the linked record, or an ERR_PTR. Major 0 asks
// for a free major to be picked.
struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor, int minorct,
						    const char *name)
{
	struct char_device_struct *cd = (struct char_device_struct *)kzalloc(sizeof(*cd), GFP_KERNEL);
	if (!cd)
		return (struct char_device_struct *)ERR_PTR(-ENOMEM);
	MutexGuard g(&chrdevs_lock);
	if (major == 0) {
		// Only a completely empty chain qualifies, searched from the top down. Its index then
		// serves as the major, because a number below the table size hashes to itself. Major 509
		// shares chain 254, so claiming it also rules 254 out here. Chain 0 is never tried, so i
		// == 0 means nothing was free.
		int i;
		for (i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--)
			if (!chrdevs[i])
				break;
		if (i == 0) {
			kfree(cd);
			return (struct char_device_struct *)ERR_PTR(-EBUSY);
		}
		major = i;
	}
	cd->major = major;
	cd->baseminor = baseminor;
	cd->minorct = minorct;
	strlcpy(cd->name, name, sizeof(cd->name));
	int i = major_to_index(major);
	struct char_device_struct **cp;
	// Stops at the first record that sorts after the new one or reaches past its first minor. With
	// 0-255 claimed, a request for 100-109 stops at that record (0 + 256 > 100) and fails the
	// overlap test below, while one starting at 256 walks on. Ranges in a chain are disjoint and
	// sorted, so only the record stopped at needs testing.
	for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
		if ((*cp)->major > major || ((*cp)->major == major && (((*cp)->baseminor >= baseminor) ||
								       ((*cp)->baseminor + (*cp)->minorct > baseminor))))
			break;
	if (*cp && (*cp)->major == major) {
		int old_min = (*cp)->baseminor;
		int old_max = (*cp)->baseminor + (*cp)->minorct - 1;
		int new_min = baseminor;
		int new_max = baseminor + minorct - 1;
		if (new_max >= old_min && new_min <= old_max) {
			kfree(cd);
			return (struct char_device_struct *)ERR_PTR(-EBUSY);
		}
	}
	cd->next = *cp;
	*cp = cd;
	return cd;
}

// Unlinks the record whose major, first minor and count all match, and hands it to the caller to
// free. A part of a claimed range matches nothing and gives null.
struct char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct)
{
	MutexGuard g(&chrdevs_lock);
	struct char_device_struct **cp;
	for (cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next)
		if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct)
			break;
	struct char_device_struct *cd = *cp;
	if (cd)
		*cp = cd->next;
	return cd;
}

// Inodes point at a cdev without holding a reference, so the pointers are cleared before the
// object goes away. Otherwise the next open would follow i_cdev into freed memory.
void cdev_purge(struct cdev *cdev)
{
	SpinGuard g(&cdev_lock);
	while (!list_empty(&cdev->list)) {
		struct inode *inode = list_first_entry(&cdev->list, struct inode, i_devices);
		list_del_init(&inode->i_devices);
		inode->i_cdev = nullptr;
	}
}

void cdev_default_release(struct kobject *kobj)
{
	cdev_purge(container_of(kobj, struct cdev, kobj));
}

void cdev_dynamic_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	cdev_purge(p);
	kfree(p);
}

// The two types differ in who owns the memory: the default one leaves it to whoever embedded the
// cdev, the dynamic one frees what cdev_alloc allocated.
struct kobj_type ktype_cdev_default = {.release = cdev_default_release, .sysfs_ops = nullptr, .default_attrs = nullptr};
struct kobj_type ktype_cdev_dynamic = {.release = cdev_dynamic_release, .sysfs_ops = nullptr, .default_attrs = nullptr};

struct kobject *exact_match(dev_t, int *, void *data) { return &((struct cdev *)data)->kobj; }

// Takes the reference that a successful kobj_lookup passes on to chrdev_open.
int exact_lock(dev_t, void *data) { return cdev_get((struct cdev *)data) ? 0 : -1; }

// A number nobody registered asks the module loader for its driver: by
// major and minor, and if that ran and failed, by major alone. Finding
// nothing here makes the lookup try the map again, with whatever the
// loaded module registered.
struct kobject *base_probe(dev_t dev, int *, void *)
{
	if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		request_module("char-major-%d", MAJOR(dev));
	return nullptr;
}

} // namespace

KAPI int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	dev_t to = from + count;
	dev_t n, next;
	for (n = from; n < to; n = next) {
		// A record covers one major, so the range is cut at each major boundary. Two numbers
		// starting at the last minor of major 10 become two records, one under 10 and one under
		// 11.
		next = MKDEV(MAJOR(n) + 1, 0);
		if (next > to)
			next = to;
		struct char_device_struct *cd = __register_chrdev_region(MAJOR(n), MINOR(n), next - n, name);
		if (IS_ERR(cd)) {
			// Numbers from `from` up to n are exactly those claimed so far, and they split at the
			// same boundaries, so each record is found again.
			unregister_chrdev_region(from, n - from);
			return PTR_ERR(cd);
		}
	}
	return 0;
}

KAPI int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
	struct char_device_struct *cd = __register_chrdev_region(0, baseminor, count, name);
	if (IS_ERR(cd))
		return PTR_ERR(cd);
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}

// Must be given the same start and count as the registration, as records are matched whole. A
// piece with no match yields null, which kfree ignores.
KAPI void unregister_chrdev_region(dev_t from, unsigned count)
{
	dev_t to = from + count;
	dev_t n, next;
	for (n = from; n < to; n = next) {
		next = MKDEV(MAJOR(n) + 1, 0);
		if (next > to)
			next = to;
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
	}
}

KAPI int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	struct char_device_struct *cd = __register_chrdev_region(major, 0, 256, name);
	if (IS_ERR(cd))
		return PTR_ERR(cd);
	int err = -ENOMEM;
	struct cdev *cdev = cdev_alloc();
	if (!cdev)
		goto out2;
	cdev->owner = fops->owner;
	cdev->ops = fops;
	err = kobject_set_name(&cdev->kobj, "%s", name);
	if (err)
		goto out;
	// The name becomes a kobject name, where a slash would read as a directory separator: "a/b"
	// turns into "a!b".
	for (char *s = strchr(cdev->kobj.k_name, '/'); s; s = strchr(s, '/'))
		*s = '!';
	err = cdev_add(cdev, MKDEV(cd->major, 0), 256);
	if (err)
		goto out;
	cd->cdev = cdev;
	// A caller that passed 0 learns its major from the positive return value; one that named its
	// major gets 0.
	return major ? 0 : (int)cd->major;
out:
	cdev_put(cdev);
out2:
	kfree(__unregister_chrdev_region(cd->major, 0, 256));
	return err;
}

KAPI int unregister_chrdev(unsigned int major, const char *)
{
	struct char_device_struct *cd = __unregister_chrdev_region(major, 0, 256);
	// A range claimed through register_chrdev_region can match too, and has no cdev.
	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
	return 0;
}

KAPI struct cdev *cdev_get(struct cdev *p)
{
	struct module *owner = p->owner;
	if (!try_module_get(owner))
		return nullptr;
	// An object whose last reference is going may still be in the map
	// for a moment; it must not come back to life.
	if (!atomic_inc_not_zero(&p->kobj.kref.refcount)) {
		module_put(owner);
		return nullptr;
	}
	return p;
}

KAPI void cdev_put(struct cdev *p)
{
	if (!p)
		return;
	// Read before the put, which may free p.
	struct module *owner = p->owner;
	kobject_put(&p->kobj);
	module_put(owner);
}

KAPI struct cdev *cdev_alloc(void)
{
	struct cdev *p = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);
	if (p) {
		p->kobj.ktype = &ktype_cdev_dynamic;
		kobject_init(&p->kobj);
		INIT_LIST_HEAD(&p->list);
	}
	return p;
}

KAPI void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	// This wipes owner as well, so a caller sets it after this call, not before.
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	cdev->kobj.ktype = &ktype_cdev_default;
	kobject_init(&cdev->kobj);
	cdev->ops = fops;
}

KAPI int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
	p->dev = dev;
	p->count = count;
	// Once mapped, the device can be opened before this call returns, so p must be fully set up
	// beforehand.
	return kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
}

KAPI void cdev_del(struct cdev *p)
{
	kobj_unmap(cdev_map, p->dev, p->count);
	cdev_put(p);
}

KAPI int chrdev_open(struct inode *inode, struct file *filp)
{
	// Checked ahead of the lookup, so a refused caller cannot cause a module to be loaded.
	int ret = get_device_perms_ve(S_IFCHR, inode->i_rdev, filp->f_mode & (FMODE_READ | FMODE_WRITE));
	if (ret)
		return ret;
	struct cdev *p, *new_cdev = nullptr;
	spin_lock(&cdev_lock);
	p = inode->i_cdev;
	if (!p) {
		int idx;
		// The lookup may sleep, for instance in base_probe's module request, so the spinlock is
		// dropped and i_cdev has to be read again afterwards.
		spin_unlock(&cdev_lock);
		struct kobject *kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
		if (!kobj)
			return -ENXIO;
		new_cdev = container_of(kobj, struct cdev, kobj);
		spin_lock(&cdev_lock);
		p = inode->i_cdev;
		if (!p) {
			// The inode is bound without a reference of its own; the one from the lookup now
			// belongs to this open, and clearing new_cdev keeps it from being dropped below.
			inode->i_cdev = p = new_cdev;
			inode->i_cindex = idx;
			list_add(&inode->i_devices, &p->list);
			new_cdev = nullptr;
		} else if (!cdev_get(p)) {
			ret = -ENXIO;
		}
	} else if (!cdev_get(p)) {
		ret = -ENXIO;
	}
	spin_unlock(&cdev_lock);
	// Only after unlocking: a last put runs cdev_purge, which takes cdev_lock itself.
	cdev_put(new_cdev);
	if (ret)
		return ret;
	filp->f_op = p->ops;
	// The operations may belong to a different module than the cdev, so their owner is pinned
	// separately.
	if (filp->f_op && !try_module_get(filp->f_op->owner))
		filp->f_op = nullptr;
	if (!filp->f_op) {
		cdev_put(p);
		return -ENXIO;
	}
	if (filp->f_op->open) {
		lock_kernel();
		ret = filp->f_op->open(inode, filp);
		unlock_kernel();
	}
	if (ret)
		cdev_put(p);
	return ret;
}

KAPI void cd_forget(struct inode *inode)
{
	SpinGuard g(&cdev_lock);
	// Leaves the link as an empty list, so forgetting an inode twice does no harm.
	list_del_init(&inode->i_devices);
	inode->i_cdev = nullptr;
}

KAPI void chrdev_show(struct seq_file *f, int index)
{
	if (index >= CHRDEV_MAJOR_HASH_SIZE)
		return;
	// Keeps records from being unlinked, and then freed, during the walk.
	MutexGuard g(&chrdevs_lock);
	for (struct char_device_struct *cd = chrdevs[index]; cd; cd = cd->next)
		seq_printf(f, "%3d %s\n", cd->major, cd->name);
}

const struct file_operations def_chr_fops = {
	.open = chrdev_open,
};

struct backing_dev_info directly_mappable_cdev_bdi = {
	.ra_pages = 0,
	.state = 0,
	.capabilities = BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_READ_MAP | BDI_CAP_WRITE_MAP | BDI_CAP_EXEC_MAP,
	.bdi_stat = nullptr,
	.dirty_exceeded = 0,
	.completions = {},
	.unplug_io_fn = nullptr,
	.unplug_io_data = nullptr,
};

KAPI void __init chrdev_init(void)
{
	// base_probe answers for any number no cdev covers.
	cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
	if (!cdev_map)
		panic("chrdev_init: no memory for the device-number map");
	if (bdi_init(&directly_mappable_cdev_bdi))
		panic("chrdev_init: no memory for the directly mappable backing device");
}
