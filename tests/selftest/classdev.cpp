// Class devices, attribute containers and transport classes, seen through a
// sysfs mount: the class device's directory, files and links (under a parent
// class device too), its uevent variables, interfaces told of members in
// order, refused and failed registrations that leave nothing behind; a
// device matched by two containers, a container kept while it holds class
// devices, and a transport class's steps beside an anonymous one's.
#include <kavix/selftest.h>
#include "kfile.h"
#include <kavix/syscalls.h>
#include <kavix/device.h>
#include <kavix/attribute_container.h>
#include <kavix/transport_class.h>
#include <kavix/kobject.h>
#include <kavix/fs.h>
#include <kavix/stat.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/uaccess.h>

namespace {

#define T __kt

char buf[512];

long read_file(const char *path) { return kt_read_file(path, buf, sizeof(buf)); }

// Plain devices under /sys/devices whose release is counted, so a test sees
// every reference a class device took on them given back.
int devices_released;
void tdev_release(struct device *dev)
{
	devices_released++;
	kfree(dev);
}

struct device *new_device(const char *name)
{
	auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
	if (!dev)
		return nullptr;
	strlcpy(dev->bus_id, name, BUS_ID_SIZE);
	dev->release = tdev_release;
	if (device_register(dev)) {
		put_device(dev);
		return nullptr;
	}
	return dev;
}

// Whether the event of a class device would carry a variable starting so.
bool uevent_has(struct class_device *cd, const char *var)
{
	auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
	if (!env)
		return false;
	const struct kset_uevent_ops *ops = class_obj_subsys.uevent_ops;
	bool found = false;
	if (ops->filter(&class_obj_subsys, &cd->kobj) && !ops->uevent(&class_obj_subsys, &cd->kobj, env))
		for (int i = 0; i < env->envp_idx; i++)
			found |= !strncmp(env->envp[i], var, strlen(var));
	kfree(env);
	return found;
}

ssize_t show_colour(struct class_device *cd, char *page) { return sprintf(page, "%s\n", cd->class_id); }
CLASS_DEVICE_ATTR(colour, 0444, show_colour, nullptr);
struct class_device_attribute per_member_attrs[] = {__ATTR(colour, 0444, show_colour, nullptr), {}};

// What an interface was told, in order.
char told[128];
void tell(const char *what, struct class_device *cd)
{
	strlcat(told, what, sizeof(told));
	strlcat(told, cd->class_id, sizeof(told));
	strlcat(told, " ", sizeof(told));
}
int iface_add(struct class_device *cd, struct class_interface *) { return tell("+", cd), 0; }
void iface_remove(struct class_device *cd, struct class_interface *) { tell("-", cd); }

int own_released;
void own_release(struct class_device *) { own_released++; }

void test_class_devices(struct selftest_ctx *__kt)
{
	static struct dev_class cls = {};
	cls.name = "tcd";
	cls.class_dev_attrs = per_member_attrs;
	KT_EXPECT_EQ(class_register(&cls), 0);
	struct device *phys = new_device("tphys");
	KT_EXPECT(phys != nullptr);
	if (!phys)
		return;

	KT_EXPECT(PTR_ERR(class_device_create(nullptr, nullptr, 0, phys, "x")) == -ENODEV);
	struct class_device *cd = class_device_create(&cls, nullptr, MKDEV(241, 3), phys, "tcd%d", 0);
	KT_EXPECT(!IS_ERR(cd));
	if (IS_ERR(cd))
		return;
	KT_EXPECT_EQ(read_file("/sysc/class/tcd/tcd0/dev"), 6);
	KT_EXPECT(!strcmp(buf, "241:3\n"));
	KT_EXPECT_EQ(read_file("/sysc/class/tcd/tcd0/colour"), 5);
	KT_EXPECT_EQ(sys_readlink("/sysc/class/tcd/tcd0/device", buf, sizeof(buf)), 22);
	buf[22] = 0;
	KT_EXPECT(!strcmp(buf, "../../../devices/tphys"));
	KT_EXPECT(kt_exists("/sysc/class/tcd/tcd0/subsystem"));
	KT_EXPECT(kt_exists("/sysc/devices/tphys/tcd:tcd0"));
	KT_EXPECT(uevent_has(cd, "MAJOR=241") && uevent_has(cd, "MINOR=3"));
	KT_EXPECT(uevent_has(cd, "PHYSDEVPATH=/devices/tphys"));
	// Any write to "uevent" announces it again and is taken whole.
	u64 seq = uevent_seqnum;
	KT_EXPECT_EQ(kt_write_file("/sysc/class/tcd/tcd0/uevent", "whatever"), 8);
	KT_EXPECT_EQ(uevent_seqnum, seq + 1);

	// A member under a parent member: in the parent's directory, with no
	// number and no physical device behind it. The name is cut to fit.
	struct class_device *child = class_device_create(&cls, cd, 0, nullptr, "child-with-a-long-name");
	KT_EXPECT(!IS_ERR(child));
	if (IS_ERR(child))
		return;
	KT_EXPECT(!strcmp(child->class_id, "child-with-a-long-n"));
	KT_EXPECT(kt_exists("/sysc/class/tcd/tcd0/child-with-a-long-n/colour"));
	KT_EXPECT(!kt_exists("/sysc/class/tcd/child-with-a-long-n"));
	KT_EXPECT(!kt_exists("/sysc/class/tcd/tcd0/child-with-a-long-n/dev"));
	KT_EXPECT(!kt_exists("/sysc/class/tcd/tcd0/child-with-a-long-n/device"));
	KT_EXPECT(!uevent_has(child, "PHYSDEV") && !uevent_has(child, "MAJOR"));

	// An interface registered late hears of every member, in order, and
	// of those that come and go after it.
	static struct class_interface iface = {};
	iface.cls = &cls;
	iface.add = iface_add;
	iface.remove = iface_remove;
	told[0] = 0;
	KT_EXPECT_EQ(class_interface_register(&iface), 0);
	static struct class_device own = {};
	own.cls = &cls;
	own.devt = MKDEV(241, 7);
	own.release = own_release;
	strlcpy(own.class_id, "own", BUS_ID_SIZE);
	KT_EXPECT_EQ(class_device_register(&own), 0);
	KT_EXPECT(!strcmp(told, "+tcd0 +child-with-a-long-n +own "));

	// Refused or failed registrations leave no directory and no reference.
	static struct class_device bad = {};
	bad.cls = &cls;
	bad.release = own_release;
	class_device_initialize(&bad);
	KT_EXPECT_EQ(class_device_add(&bad), -EINVAL); // no name
	class_device_put(&bad);
	KT_EXPECT_EQ(own_released, 1);
	strlcpy(bad.class_id, "own", BUS_ID_SIZE);
	KT_EXPECT(class_device_register(&bad) < 0); // the name is taken
	class_device_put(&bad);
	KT_EXPECT_EQ(own_released, 2);
	KT_EXPECT_EQ(class_device_add(nullptr), -EINVAL);

	class_device_destroy(&cls, MKDEV(241, 7));
	KT_EXPECT_EQ(own_released, 3);
	KT_EXPECT(!kt_exists("/sysc/class/tcd/own"));
	told[0] = 0;
	class_interface_unregister(&iface);
	KT_EXPECT(!strcmp(told, "-tcd0 -child-with-a-long-n "));
	class_device_unregister(child);
	class_device_destroy(&cls, MKDEV(241, 3));
	KT_EXPECT(!kt_exists("/sysc/class/tcd/tcd0"));
	KT_EXPECT(!kt_exists("/sysc/devices/tphys/tcd:tcd0"));
	int released = devices_released;
	device_unregister(phys);
	KT_EXPECT_EQ(devices_released, released + 1);
	class_unregister(&cls);
	KT_EXPECT(!kt_exists("/sysc/class/tcd"));
}

// ---- attribute containers ----

int match_prefix(struct device *dev, const char *prefix) { return !strncmp(dev->bus_id, prefix, strlen(prefix)); }

struct class_device_attribute *container_attrs[] = {&class_device_attr_colour, nullptr};

int triggered;
int count_trigger(struct attribute_container *, struct device *) { return ++triggered, 0; }

void test_attribute_containers(struct selftest_ctx *__kt)
{
	static struct dev_class cls_a = {}, cls_b = {};
	cls_a.name = "tacA";
	cls_b.name = "tacB";
	KT_EXPECT_EQ(class_register(&cls_a), 0);
	KT_EXPECT_EQ(class_register(&cls_b), 0);
	static struct attribute_container a = {}, b = {};
	a.cls = &cls_a;
	a.attrs = container_attrs;
	a.match = [](struct attribute_container *, struct device *dev) { return match_prefix(dev, "ac"); };
	b.cls = &cls_b;
	b.match = a.match;
	KT_EXPECT_EQ(attribute_container_register(&a), 0);
	KT_EXPECT_EQ(attribute_container_register(&b), 0);

	struct device *dev = new_device("ac0");
	struct device *other = new_device("zz0");
	KT_EXPECT(dev && other);
	if (!dev || !other)
		return;
	attribute_container_add_device(dev, nullptr);
	attribute_container_add_device(other, nullptr);
	// One class device in each container's class, named after the device.
	KT_EXPECT_EQ(read_file("/sysc/class/tacA/ac0/colour"), 4);
	KT_EXPECT(!strcmp(buf, "ac0\n"));
	KT_EXPECT(kt_exists("/sysc/class/tacB/ac0/device"));
	KT_EXPECT(!kt_exists("/sysc/class/tacA/zz0"));
	struct class_device *cd = attribute_container_find_class_device(&a, dev);
	KT_EXPECT(cd != nullptr && attribute_container_classdev_to_container(cd) == &a);
	KT_EXPECT(attribute_container_find_class_device(&a, other) == nullptr);
	triggered = 0;
	attribute_container_trigger(dev, count_trigger);
	KT_EXPECT_EQ(triggered, 2);

	// Busy while it holds a class device: still registered afterwards.
	KT_EXPECT_EQ(attribute_container_unregister(&a), -EBUSY);
	triggered = 0;
	attribute_container_trigger(dev, count_trigger);
	KT_EXPECT_EQ(triggered, 2);

	attribute_container_remove_device(dev, nullptr);
	KT_EXPECT(!kt_exists("/sysc/class/tacA/ac0"));
	KT_EXPECT(!kt_exists("/sysc/class/tacB/ac0"));
	KT_EXPECT(attribute_container_find_class_device(&b, dev) == nullptr);
	// Every reference the class devices held on the device is back.
	int released = devices_released;
	device_unregister(dev);
	device_unregister(other);
	KT_EXPECT_EQ(devices_released, released + 2);
	KT_EXPECT_EQ(attribute_container_unregister(&a), 0);
	KT_EXPECT_EQ(attribute_container_unregister(&b), 0);
	class_unregister(&cls_a);
	class_unregister(&cls_b);
}

// ---- transport classes ----

struct steps {
	int setup, configure, remove;
	bool null_classdev; // the anonymous class is called without one
} named, anon;

int t_setup(struct transport_container *, struct device *, struct class_device *) { return ++named.setup, 0; }
int t_configure(struct transport_container *, struct device *, struct class_device *) { return ++named.configure, 0; }
int t_remove(struct transport_container *, struct device *, struct class_device *) { return ++named.remove, 0; }
int anon_configure(struct transport_container *, struct device *, struct class_device *cd)
{
	anon.null_classdev = cd == nullptr;
	return ++anon.configure, 0;
}

ssize_t show_errors(struct class_device *, char *page) { return sprintf(page, "0\n"); }
struct class_device_attribute errors_attr = __ATTR(errors, 0444, show_errors, nullptr);
struct attribute *stats_attrs[] = {&errors_attr.attr, nullptr};
struct attribute_group stats_group = {.name = "statistics", .attrs = stats_attrs};

void test_transport_classes(struct selftest_ctx *__kt)
{
	static struct transport_class tclass = {};
	tclass.cls.name = "ttA";
	tclass.setup = t_setup;
	tclass.configure = t_configure;
	tclass.remove = t_remove;
	static struct transport_container tcont = {};
	tcont.ac.cls = &tclass.cls;
	tcont.ac.attrs = container_attrs;
	tcont.ac.match = [](struct attribute_container *, struct device *dev) { return match_prefix(dev, "tt"); };
	tcont.statistics = &stats_group;
	static struct anon_transport_class atc = {};
	atc.tclass.cls.name = "tanon";
	atc.tclass.configure = anon_configure;
	atc.container.match = tcont.ac.match;
	KT_EXPECT_EQ(transport_class_register(&tclass), 0);
	KT_EXPECT_EQ(attribute_container_register(&tcont.ac), 0);
	KT_EXPECT_EQ(anon_transport_class_register(&atc), 0);
	KT_EXPECT(kt_exists("/sysc/class/ttA"));

	struct device *dev = new_device("tt0");
	KT_EXPECT(dev != nullptr);
	if (!dev)
		return;
	// Set-up makes the class device but shows nothing yet.
	transport_setup_device(dev);
	KT_EXPECT_EQ(named.setup, 1);
	KT_EXPECT(attribute_container_find_class_device(&tcont.ac, dev) != nullptr);
	KT_EXPECT(!kt_exists("/sysc/class/ttA/tt0"));
	KT_EXPECT(attribute_container_find_class_device(&atc.container, dev) == nullptr);

	transport_add_device(dev);
	KT_EXPECT(kt_exists("/sysc/class/ttA/tt0/colour"));
	KT_EXPECT_EQ(read_file("/sysc/class/ttA/tt0/statistics/errors"), 2);
	transport_configure_device(dev);
	KT_EXPECT_EQ(named.configure, 1);
	KT_EXPECT(anon.configure == 1 && anon.null_classdev);

	transport_remove_device(dev);
	KT_EXPECT_EQ(named.remove, 1);
	KT_EXPECT(!kt_exists("/sysc/class/ttA/tt0"));
	transport_destroy_device(dev);
	KT_EXPECT(attribute_container_find_class_device(&tcont.ac, dev) == nullptr);
	int released = devices_released;
	device_unregister(dev);
	KT_EXPECT_EQ(devices_released, released + 1);

	anon_transport_class_unregister(&atc);
	KT_EXPECT_EQ(attribute_container_unregister(&tcont.ac), 0);
	transport_class_unregister(&tclass);
	KT_EXPECT(!kt_exists("/sysc/class/ttA"));
}

} // namespace

KSELFTEST_THREADS(classdev)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/sysc", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/sysc", (char *)"sysfs", 0, nullptr), 0);
	test_class_devices(T);
	test_attribute_containers(T);
	test_transport_classes(T);
	KT_EXPECT_EQ(sys_umount((char *)"/sysc", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/sysc"), 0);
	set_fs(old_fs);
}
