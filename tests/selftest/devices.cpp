// The device core from the init thread, seen through a sysfs mount: a test
// bus and driver with binding, a probe failure that gives back its managed
// resources and leaves no link, the bind/unbind/probe controls (and their
// refusal to a container), class devices with their links and uevent
// file, the uevent helper's path, platform devices with resources, system
// devices with their drivers, shutdown and suspend order, the clock source
// and the interrupt controllers as system devices, the slab caches'
// directories, the processors' directories with the host-only "online"
// switch, and interrupt lines held as managed resources.
#include <kavix/selftest.h>
#include <kavix/tty.h>
#include "kfile.h"
#include <kavix/syscalls.h>
#include <kavix/device.h>
#include <kavix/sysdev.h>
#include <kavix/cpu.h>
#include <asm/processor.h>
#include <kavix/firmware.h>
#include <kavix/dmapool.h>
#include <kavix/dma-mapping.h>
#include <kavix/kexec.h>
#include <kavix/mm.h>
#include <kavix/isa.h>
#include <kavix/iomap.h>
#include <kavix/moduleparam.h>
#include <kavix/completion.h>
#include <kavix/capability.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>
#include <kavix/ktime.h>
#include <kavix/platform_device.h>
#include <kavix/serial_8250.h>
#include <kavix/ioport.h>
#include <kavix/kobject.h>
#include <kavix/fs.h>
#include <kavix/stat.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/interrupt.h>
#include <kavix/irq.h>
#include <asm/uaccess.h>
#include <asm/processor.h>
#include <asm/io.h>
#include <asm/hw_irq.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/mptable.h>
#include <asm/cpufeature.h>

namespace {

#define T __kt

char buf[4096];

long read_file(const char *path) { return kt_read_file(path, buf, sizeof(buf)); }

bool link_is(const char *path, const char *target)
{
	long n = sys_readlink(path, buf, sizeof(buf) - 1);
	if (n < 0)
		return false;
	buf[n] = 0;
	return !strcmp(buf, target);
}

// Writes as a task of another environment would: the file is opened by the
// host, the write made while acting for the container.
long write_as_container(const char *path, const char *text)
{
	static struct ve_struct other;
	long fd = sys_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	struct ve_struct *old = get_exec_env();
	set_exec_env(&other);
	long n = sys_write(fd, text, strlen(text));
	set_exec_env(old);
	sys_close(fd);
	return n;
}

int released_resources;
void count_release(struct device *, void *) { released_resources++; }

int tbus_match(struct device *dev, struct device_driver *) { return strncmp(dev->bus_id, "skip", 4) != 0; }

struct bus_type tbus = {};

int tprobe(struct device *dev)
{
	// Two managed allocations before deciding: a failed probe must give
	// both back.
	void *a = devm_kzalloc(dev, 64, GFP_KERNEL);
	void *r = devres_alloc(count_release, 8, GFP_KERNEL);
	if (!a || !r)
		return -ENOMEM;
	devres_add(dev, r);
	if (!strcmp(dev->bus_id, "bad"))
		return -EIO;
	return 0;
}

int removed;
int tremove(struct device *) { return ++removed, 0; }

struct device_driver tdrv = {};

void tdev_release(struct device *dev) { kfree(dev); }

struct device *new_tdev(const char *name)
{
	auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
	strlcpy(dev->bus_id, name, BUS_ID_SIZE);
	dev->bus = &tbus;
	dev->release = tdev_release;
	return dev;
}

void test_bus_and_binding(struct selftest_ctx *__kt)
{
	tbus.name = "tbus";
	tbus.match = tbus_match;
	KT_EXPECT_EQ(bus_register(&tbus), 0);
	tdrv.name = "tdrv";
	tdrv.bus = &tbus;
	tdrv.probe = tprobe;
	tdrv.remove = tremove;
	KT_EXPECT_EQ(driver_register(&tdrv), 0);
	KT_EXPECT(kt_exists("/syst/bus/tbus/drivers/tdrv/bind"));
	KT_EXPECT_EQ(read_file("/syst/bus/tbus/drivers_autoprobe"), 2);
	KT_EXPECT(!strcmp(buf, "1\n"));

	struct device *good = new_tdev("good");
	struct device *bad = new_tdev("bad");
	KT_EXPECT_EQ(device_register(good), 0);
	KT_EXPECT(good->driver == &tdrv);
	KT_EXPECT(kt_exists("/syst/devices/good/driver"));
	KT_EXPECT(kt_exists("/syst/bus/tbus/drivers/tdrv/good"));
	KT_EXPECT(kt_exists("/syst/bus/tbus/devices/good/uevent"));
	KT_EXPECT_EQ(sys_readlink("/syst/devices/good/subsystem", buf, sizeof(buf)), 14);

	released_resources = 0;
	KT_EXPECT_EQ(device_register(bad), 0);
	KT_EXPECT(bad->driver == nullptr);
	KT_EXPECT_EQ(released_resources, 1);
	KT_EXPECT(list_empty(&bad->devres_head));
	KT_EXPECT(!kt_exists("/syst/devices/bad/driver"));
	KT_EXPECT(!kt_exists("/syst/bus/tbus/drivers/tdrv/bad"));

	// The controls: exact names only; bind/unbind round trip.
	KT_EXPECT_EQ(kt_write_file("/syst/bus/tbus/drivers/tdrv/unbind", "good\n"), -ENODEV);
	KT_EXPECT_EQ(kt_write_file("/syst/bus/tbus/drivers/tdrv/unbind", "good"), 4);
	KT_EXPECT(good->driver == nullptr);
	KT_EXPECT_EQ(removed, 1);
	KT_EXPECT_EQ(released_resources, 2);
	KT_EXPECT(!kt_exists("/syst/devices/good/driver"));
	KT_EXPECT_EQ(kt_write_file("/syst/bus/tbus/drivers/tdrv/bind", "bad"), -ENODEV);
	KT_EXPECT_EQ(kt_write_file("/syst/bus/tbus/drivers/tdrv/bind", "good"), 4);
	KT_EXPECT(good->driver == &tdrv);
	KT_EXPECT_EQ(kt_write_file("/syst/bus/tbus/drivers/tdrv/bind", "good"), -ENODEV);

	// A container may read the shared /sys/bus but never change bindings.
	KT_EXPECT_EQ(write_as_container("/syst/bus/tbus/drivers/tdrv/unbind", "good"), -EPERM);
	KT_EXPECT(good->driver == &tdrv);
	KT_EXPECT_EQ(write_as_container("/syst/bus/tbus/drivers/tdrv/bind", "bad"), -EPERM);
	KT_EXPECT_EQ(write_as_container("/syst/bus/tbus/drivers_probe", "bad"), -EPERM);
	KT_EXPECT_EQ(write_as_container("/syst/bus/tbus/drivers_autoprobe", "0"), -EPERM);
	KT_EXPECT_EQ(tbus.drivers_autoprobe, 1u);

	// With automatic probing off a new device waits for drivers_probe.
	KT_EXPECT_EQ(kt_write_file("/syst/bus/tbus/drivers_autoprobe", "0"), 1);
	struct device *late = new_tdev("late");
	KT_EXPECT_EQ(device_register(late), 0);
	KT_EXPECT(late->driver == nullptr);
	KT_EXPECT_EQ(kt_write_file("/syst/bus/tbus/drivers_probe", "late"), 4);
	KT_EXPECT(late->driver == &tdrv);
	KT_EXPECT_EQ(kt_write_file("/syst/bus/tbus/drivers_probe", "nosuch"), -ENODEV);
	KT_EXPECT_EQ(kt_write_file("/syst/bus/tbus/drivers_autoprobe", "1"), 1);

	// An empty name registers nothing.
	struct device *noname = new_tdev("");
	KT_EXPECT_EQ(device_register(noname), -EINVAL);
	put_device(noname);

	// Unregistering the driver unbinds newest first.
	removed = 0;
	driver_unregister(&tdrv);
	KT_EXPECT_EQ(removed, 2);
	KT_EXPECT(good->driver == nullptr && late->driver == nullptr);
	KT_EXPECT(!kt_exists("/syst/bus/tbus/drivers/tdrv"));
	device_unregister(late);
	device_unregister(bad);
	KT_EXPECT(!kt_exists("/syst/devices/bad"));
	KT_EXPECT(!kt_exists("/syst/bus/tbus/devices/bad"));
	// good stays for the class test.
}

// The entries of /syst/dev/char: how many, and whether each name is the
// number its target's "dev" file reads.
struct dev_links {
	int count;
	bool names_match;
};

dev_links scan_dev_char()
{
	static char dents[2048];
	dev_links r = {0, true};
	long fd = sys_open("/syst/dev/char", O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0)
		return {-1, false};
	for (;;) {
		long n = sys_getdents64((unsigned)fd, (struct linux_dirent64 *)dents, sizeof(dents));
		if (n <= 0)
			break;
		for (long off = 0; off < n;) {
			unsigned short reclen = *(unsigned short *)(dents + off + 16);
			const char *name = dents + off + 19;
			off += reclen;
			if (!strcmp(name, ".") || !strcmp(name, ".."))
				continue;
			r.count++;
			char path[64], want[32];
			snprintf(path, sizeof(path), "/syst/dev/char/%s/dev", name);
			snprintf(want, sizeof(want), "%s\n", name);
			if (read_file(path) <= 0 || strcmp(buf, want))
				r.names_match = false;
		}
	}
	sys_close((unsigned)fd);
	return r;
}

struct device *good_dev()
{
	struct device *dev = bus_find_device(&tbus, nullptr, (void *)"good",
					     [](struct device *d, void *n) { return (int)!strcmp(d->bus_id, (char *)n); });
	return dev;
}

void test_classes(struct selftest_ctx *__kt)
{
	struct dev_class *cls = class_create(nullptr, "tclass");
	KT_EXPECT(!IS_ERR(cls));
	if (IS_ERR(cls))
		return;
	KT_EXPECT(IS_ERR(class_create(nullptr, "tclass")));
	struct device *parent = good_dev();
	KT_EXPECT(parent != nullptr);
	dev_links before = scan_dev_char();
	KT_EXPECT(before.count > 0 && before.names_match);
	struct device *cd = device_create(cls, parent, MKDEV(240, 1), "tc%d", 0);
	KT_EXPECT(!IS_ERR(cd));
	struct device *lone = device_create(cls, nullptr, 0, "a-name-of-thirty-characters-xx");
	KT_EXPECT(!IS_ERR(lone));
	if (IS_ERR(cd) || IS_ERR(lone))
		return;
	KT_EXPECT(!strcmp(lone->bus_id, "a-name-of-thirty-ch"));
	KT_EXPECT_EQ(strlen(lone->bus_id), 19u);

	KT_EXPECT_EQ(read_file("/syst/class/tclass/tc0/dev"), 6);
	KT_EXPECT(!strcmp(buf, "240:1\n"));
	KT_EXPECT(!kt_exists("/syst/class/tclass/a-name-of-thirty-ch/dev"));
	KT_EXPECT(kt_exists("/syst/class/tclass/tc0/subsystem"));
	KT_EXPECT_EQ(sys_readlink("/syst/class/tclass/tc0/device", buf, sizeof(buf)), 21);
	buf[21] = 0;
	KT_EXPECT(!strcmp(buf, "../../../devices/good"));
	KT_EXPECT(kt_exists("/syst/devices/good/tclass:tc0"));
	KT_EXPECT(!kt_exists("/syst/class/tclass/a-name-of-thirty-ch/device"));

	// /sys/dev/char: a link for the numbered device only, reaching its
	// directory; a second device with the same number is refused whole.
	dev_links with = scan_dev_char();
	KT_EXPECT_EQ(with.count, before.count + 1);
	KT_EXPECT(with.names_match);
	KT_EXPECT(link_is("/syst/dev/char/240:1", "../../class/tclass/tc0"));
	struct device *twin = device_create(cls, nullptr, MKDEV(240, 1), "twin");
	KT_EXPECT(IS_ERR(twin) && PTR_ERR(twin) == -EEXIST);
	KT_EXPECT(!kt_exists("/syst/class/tclass/twin"));
	KT_EXPECT(kt_exists("/syst/dev/char/240:1/subsystem"));

	KT_EXPECT(read_file("/syst/class/tclass/tc0/uevent") > 0);
	KT_EXPECT(strstr(buf, "MAJOR=240\nMINOR=1\nDEVNAME=tc0\n") == buf);
	KT_EXPECT(strstr(buf, "PHYSDEVBUS=tbus\n") != nullptr);
	KT_EXPECT(strstr(buf, "PHYSDEVPATH=/devices/good\n") != nullptr);

	u64 seq = uevent_seqnum;
	KT_EXPECT_EQ(kt_write_file("/syst/class/tclass/tc0/uevent", "change\n"), 7);
	KT_EXPECT_EQ(uevent_seqnum, seq + 1);
	KT_EXPECT_EQ(kt_write_file("/syst/class/tclass/tc0/uevent", "bogus"), 5);
	KT_EXPECT_EQ(uevent_seqnum, seq + 2);

	device_destroy(cls, MKDEV(240, 1));
	KT_EXPECT(!kt_exists("/syst/class/tclass/tc0"));
	KT_EXPECT_EQ(sys_readlink("/syst/dev/char/240:1", buf, sizeof(buf)), -ENOENT);
	KT_EXPECT_EQ(scan_dev_char().count, before.count);
	KT_EXPECT(!kt_exists("/syst/devices/good/tclass:tc0"));
	device_unregister(lone);
	class_destroy(cls);
	KT_EXPECT(!kt_exists("/syst/class/tclass"));
	device_unregister(parent);
	put_device(parent);
	bus_unregister(&tbus);
	KT_EXPECT(!kt_exists("/syst/bus/tbus"));
}

// An environment with its own class sets and devices set, as a container's
// control code sets them up (here without a sysfs instance): what its tasks
// register joins its sets, never the host's, and leaves them again.
void test_environment_sets(struct selftest_ctx *__kt)
{
	static struct ve_struct env;
	static struct kset classes, class_objs, devs;
	struct {
		struct kset *mine;
		const struct kset *host;
		const char *name;
	} sets[] = {{&classes, &class_subsys, "class"}, {&class_objs, &class_obj_subsys, "class_obj"},
		    {&devs, &devices_subsys, "devices"}};
	for (auto &set : sets) {
		memset(set.mine, 0, sizeof(*set.mine));
		set.mine->ktype = set.host->ktype;
		set.mine->uevent_ops = set.host->uevent_ops;
		kset_init(set.mine);
		KT_EXPECT_EQ(kobject_set_name(&set.mine->kobj, "%s", set.name), 0);
	}
	env.class_subsys = &classes;
	env.class_obj_subsys = &class_objs;
	env.devices_subsys = &devs;

	struct ve_struct *host = get_exec_env();
	set_exec_env(&env);
	struct dev_class *cls = class_create(nullptr, "tveclass");
	struct device *dev = IS_ERR(cls) ? nullptr : device_create(cls, nullptr, MKDEV(241, 1), "tvedev");
	struct class_device *cd = IS_ERR(cls) ? nullptr : class_device_create(cls, nullptr, MKDEV(241, 2), nullptr, "tvecd");
	set_exec_env(host);
	KT_EXPECT(!IS_ERR(cls) && !IS_ERR(dev) && !IS_ERR(cd));
	if (IS_ERR(cls) || IS_ERR(dev) || IS_ERR(cd))
		return;
	KT_EXPECT(cls->subsys.kobj.kset == &classes);
	KT_EXPECT(dev->kobj.kset == &devs);
	KT_EXPECT(cd->kobj.kset == &class_objs);
	struct kobject *k = kset_find_obj(&classes, "tveclass");
	KT_EXPECT(k == &cls->subsys.kobj);
	kobject_put(k);
	k = kset_find_obj(&devs, "tvedev");
	KT_EXPECT(k == &dev->kobj);
	kobject_put(k);
	// The host sees none of it.
	KT_EXPECT(kset_find_obj(&class_subsys, "tveclass") == nullptr);
	KT_EXPECT(kset_find_obj(&devices_subsys, "tvedev") == nullptr);
	KT_EXPECT(!kt_exists("/syst/class/tveclass"));
	// The host's own registrations still go to the host's sets.
	struct dev_class *hcls = class_create(nullptr, "thostclass");
	KT_EXPECT(!IS_ERR(hcls) && hcls->subsys.kobj.kset == &class_subsys);
	KT_EXPECT(kt_exists("/syst/class/thostclass"));
	if (!IS_ERR(hcls))
		class_destroy(hcls);

	// The environment's own "tty" class, with its ptmx at 5:2, beside the
	// host's of the same name.
	set_exec_env(&env);
	struct dev_class *etty = init_ve_tty_class();
	set_exec_env(host);
	KT_EXPECT(!IS_ERR(etty) && etty != tty_class);
	if (!IS_ERR(etty)) {
		k = kset_find_obj(&classes, "tty");
		KT_EXPECT(k == &etty->subsys.kobj);
		kobject_put(k);
		struct class_device *ptmx = nullptr;
		for (struct class_device *c : list_range<struct class_device, &class_device::node>(&etty->children))
			ptmx = c;
		KT_EXPECT(ptmx && ptmx->devt == MKDEV(5, 2) && !strcmp(ptmx->class_id, "ptmx"));
		KT_EXPECT(ptmx && ptmx->kobj.kset == &class_objs);
		set_exec_env(&env);
		fini_ve_tty_class(etty);
		set_exec_env(host);
	}

	set_exec_env(&env);
	class_device_destroy(cls, MKDEV(241, 2));
	device_destroy(cls, MKDEV(241, 1));
	class_destroy(cls);
	set_exec_env(host);
	for (auto &set : sets) {
		KT_EXPECT(list_empty(&set.mine->list));
		KT_EXPECT_EQ(atomic_read(&set.mine->kobj.kref.refcount), 1);
	}
}

void test_uevent_helper_file(struct selftest_ctx *__kt)
{
	char saved[UEVENT_HELPER_PATH_LEN];
	memcpy(saved, uevent_helper, sizeof(saved));
	KT_EXPECT_EQ(write_as_container("/syst/kernel/uevent_helper", "/bin/evil"), -EPERM);
	KT_EXPECT(!strcmp(uevent_helper, saved));
	KT_EXPECT_EQ(kt_write_file("/syst/kernel/uevent_helper", "/sbin/mdev\n"), 11);
	KT_EXPECT_EQ(read_file("/syst/kernel/uevent_helper"), 11);
	KT_EXPECT(!strcmp(buf, "/sbin/mdev\n"));
	static char longpath[UEVENT_HELPER_PATH_LEN + 1];
	memset(longpath, 'p', UEVENT_HELPER_PATH_LEN);
	KT_EXPECT_EQ(kt_write_file("/syst/kernel/uevent_helper", longpath), -ENOENT);
	longpath[UEVENT_HELPER_PATH_LEN - 1] = 0;
	KT_EXPECT_EQ(kt_write_file("/syst/kernel/uevent_helper", longpath), (long)UEVENT_HELPER_PATH_LEN - 1);
	memcpy(uevent_helper, saved, sizeof(saved));
	KT_EXPECT(read_file("/syst/kernel/uevent_seqnum") > 0);

	// Whether an image is loaded, read-only for everyone.
	struct {
		const char *path;
		struct kimage **image;
	} kexec_files[] = {{"/syst/kernel/kexec_loaded", &kexec_image},
			   {"/syst/kernel/kexec_crash_loaded", &kexec_crash_image}};
	for (auto &k : kexec_files) {
		KT_EXPECT_EQ(read_file(k.path), 2);
		KT_EXPECT(!strcmp(buf, "0\n"));
		struct kimage *loaded = *k.image;
		*k.image = (struct kimage *)buf; // any image
		KT_EXPECT_EQ(read_file(k.path), 2);
		KT_EXPECT(!strcmp(buf, "1\n"));
		*k.image = loaded;
		KT_EXPECT_EQ(sys_open(k.path, O_WRONLY, 0), -EACCES);
	}
	// The crash-dump information note's physical address and text limit.
	char want[32];
	int len = snprintf(want, sizeof(want), "%lx 1000\n", (unsigned long)__pa(vmcoreinfo_note));
	KT_EXPECT_EQ(read_file("/syst/kernel/vmcoreinfo"), len);
	KT_EXPECT(!strcmp(buf, want));
	KT_EXPECT_EQ(sys_open("/syst/kernel/vmcoreinfo", O_WRONLY, 0), -EACCES);
}

int tplat_probed;
int tplat_probe(struct platform_device *) { return ++tplat_probed, 0; }
struct platform_driver tplat_drv = {};
struct platform_driver nomatch_drv = {};

void test_platform(struct selftest_ctx *__kt)
{
	KT_EXPECT(kt_exists("/syst/devices/platform"));
	KT_EXPECT(kt_exists("/syst/bus/platform/drivers_probe"));
	// An unused stretch of memory-mapped space and an interrupt.
	struct resource res[2] = {};
	res[0].start = 0xfe100000;
	res[0].end = 0xfe100fff;
	res[0].flags = IORESOURCE_MEM;
	res[1].start = 9;
	res[1].end = 9;
	res[1].flags = IORESOURCE_IRQ;
	struct platform_device *pd = platform_device_register_simple("tplat", 3, res, 2);
	KT_EXPECT(!IS_ERR(pd));
	if (IS_ERR(pd))
		return;
	KT_EXPECT(!strcmp(pd->dev.bus_id, "tplat.3"));
	KT_EXPECT_EQ(read_file("/syst/devices/platform/tplat.3/modalias"), 15);
	KT_EXPECT(!strcmp(buf, "platform:tplat\n"));
	KT_EXPECT_EQ(platform_get_irq(pd, 0), 9);
	KT_EXPECT_EQ(platform_get_irq(pd, 1), -ENXIO);
	KT_EXPECT(platform_get_resource(pd, IORESOURCE_MEM, 0) != nullptr);

	// The same memory again: refused, and nothing of it stays claimed.
	res[0].start = 0xfe100800;
	res[0].end = 0xfe1017ff;
	struct platform_device *clash = platform_device_register_simple("tplat", 4, res, 1);
	KT_EXPECT(IS_ERR(clash) && PTR_ERR(clash) == -EBUSY);
	KT_EXPECT(!kt_exists("/syst/devices/platform/tplat.4"));

	tplat_drv.probe = tplat_probe;
	tplat_drv.driver.name = "tplat";
	KT_EXPECT_EQ(platform_driver_register(&tplat_drv), 0);
	KT_EXPECT_EQ(tplat_probed, 1);
	KT_EXPECT(kt_exists("/syst/devices/platform/tplat.3/driver"));
	nomatch_drv.driver.name = "nothing-here";
	KT_EXPECT_EQ(platform_driver_probe(&nomatch_drv, tplat_probe), -ENODEV);
	KT_EXPECT(!kt_exists("/syst/bus/platform/drivers/nothing-here"));

	platform_device_unregister(pd);
	platform_driver_unregister(&tplat_drv);
	// The region is free again.
	res[0].start = 0xfe100000;
	res[0].end = 0xfe100fff;
	pd = platform_device_register_simple("tplat", 5, res, 1);
	KT_EXPECT(!IS_ERR(pd));
	if (!IS_ERR(pd))
		platform_device_unregister(pd);
}

// The platform devices of boot, and the serial driver's platform side: a
// device with a port table takes over the slot of its address, and gives
// it back to the legacy device when it goes.
void test_boot_platform_devices(struct selftest_ctx *__kt)
{
	KT_EXPECT(kt_exists("/syst/bus/platform/devices/pcspkr/modalias"));
	KT_EXPECT(link_is("/syst/devices/platform/serial8250/driver", "../../../bus/platform/drivers/serial8250"));
	KT_EXPECT(kt_exists("/syst/devices/platform/serial8250/tty:ttyS0"));
	KT_EXPECT(link_is("/syst/class/tty/ttyS0/device", "../../../devices/platform/serial8250"));
	KT_EXPECT(read_file("/syst/class/tty/ttyS0/uevent") > 0);
	KT_EXPECT(strstr(buf, "PHYSDEVPATH=/devices/platform/serial8250\nPHYSDEVBUS=platform\n"));

	// The fourth legacy address, and a row the driver cannot take (no clock).
	static const struct serial8250_platform_port ports[] = {
		{0x2e8, nullptr, 0, 3, 1843200, 0, UPIO_PORT, 0, UPF_BOOT_AUTOCONF},
		{0x2f0, nullptr, 0, 3, 0, 0, UPIO_PORT, 0, UPF_BOOT_AUTOCONF},
		{},
	};
	struct platform_device *pd = platform_device_alloc("serial8250", 1);
	KT_EXPECT(pd != nullptr);
	if (!pd)
		return;
	KT_EXPECT_EQ(platform_device_add_data(pd, ports, sizeof(ports)), 0);
	KT_EXPECT_EQ(platform_device_add(pd), 0);
	KT_EXPECT(kt_exists("/syst/devices/platform/serial8250.1/driver"));
	KT_EXPECT(kt_exists("/syst/devices/platform/serial8250.1/tty:ttyS3"));
	KT_EXPECT(!kt_exists("/syst/devices/platform/serial8250/tty:ttyS3"));
	KT_EXPECT(kt_exists("/syst/class/tty/ttyS3/dev"));
	platform_device_unregister(pd);
	KT_EXPECT(!kt_exists("/syst/devices/platform/serial8250.1"));
	KT_EXPECT(kt_exists("/syst/devices/platform/serial8250/tty:ttyS3"));
	KT_EXPECT_EQ(read_file("/syst/class/tty/ttyS3/dev"), 5);
	KT_EXPECT(!strcmp(buf, "4:67\n"));
}

// ---- system devices ----

// What the routines saw, in order: "<routine>:<device> ".
char sys_log[512];
void note(const char *what, struct sys_device *dev)
{
	size_t n = strlen(sys_log);
	snprintf(sys_log + n, sizeof(sys_log) - n, "%s:%s ", what, kobject_name(&dev->kobj));
}

int fail_class_suspend_of = -1; // device id whose class suspend fails
int cls_suspend(struct sys_device *dev, pm_message_t)
{
	note("s", dev);
	return (int)dev->id == fail_class_suspend_of ? -EIO : 0;
}
int cls_resume(struct sys_device *dev) { return note("r", dev), 0; }
int cls_shutdown(struct sys_device *dev) { return note("x", dev), 0; }
int drv_add(struct sys_device *dev) { return note("add", dev), 0; }
int drv_remove(struct sys_device *dev) { return note("rm", dev), 0; }
int drv_suspend(struct sys_device *dev, pm_message_t) { return note("ds", dev), 0; }
int drv_resume(struct sys_device *dev) { return note("dr", dev), 0; }
int drv_shutdown(struct sys_device *dev) { return note("dx", dev), 0; }

ssize_t tsa_show(struct sys_device *dev, char *page) { return sprintf(page, "%u\n", dev->id); }
SYSDEV_ATTR(tsa, 0644, tsa_show, nullptr);

void test_sysdev(struct selftest_ctx *__kt)
{
	static struct sysdev_class never = SYSDEV_CLASS_INIT("tnever");
	static struct sysdev_driver drv = {};
	drv.add = drv_add;
	drv.remove = drv_remove;
	drv.suspend = drv_suspend;
	drv.resume = drv_resume;
	drv.shutdown = drv_shutdown;
	KT_EXPECT_EQ(sysdev_driver_register(&never, &drv), -EINVAL);
	KT_EXPECT_EQ(sysdev_driver_register(nullptr, &drv), -EINVAL);

	// tsa registered before tsb: suspend and shutdown take tsb first.
	static struct sysdev_class tsa = SYSDEV_CLASS_INIT("tsa");
	static struct sysdev_class tsb = SYSDEV_CLASS_INIT("tsb");
	tsa.suspend = tsb.suspend = cls_suspend;
	tsa.resume = tsb.resume = cls_resume;
	tsa.shutdown = tsb.shutdown = cls_shutdown;
	KT_EXPECT_EQ(sysdev_class_register(&tsa), 0);
	KT_EXPECT_EQ(sysdev_class_register(&tsb), 0);
	static struct sys_device a[3], b[2];
	for (u32 i = 0; i < 3; i++) {
		a[i].id = i;
		a[i].cls = &tsa;
		KT_EXPECT_EQ(sysdev_register(&a[i]), 0);
	}
	for (u32 i = 0; i < 2; i++) {
		b[i].id = i + 5;
		b[i].cls = &tsb;
		KT_EXPECT_EQ(sysdev_register(&b[i]), 0);
	}
	struct sys_device orphan = {};
	KT_EXPECT_EQ(sysdev_register(&orphan), -EINVAL);
	KT_EXPECT(kt_exists("/syst/devices/system/tsa/tsa2"));
	KT_EXPECT(kt_exists("/syst/devices/system/tsb/tsb6"));
	KT_EXPECT_EQ(sysdev_create_file(&a[1], &attr_tsa), 0);
	KT_EXPECT_EQ(read_file("/syst/devices/system/tsa/tsa1/tsa"), 2);
	KT_EXPECT(!strcmp(buf, "1\n"));
	// No store routine: the write is refused, not reported as taken.
	KT_EXPECT_EQ(kt_write_file("/syst/devices/system/tsa/tsa1/tsa", "7"), -EIO);

	// A driver that arrives late meets the devices in registration order.
	sys_log[0] = 0;
	KT_EXPECT_EQ(sysdev_driver_register(&tsa, &drv), 0);
	KT_EXPECT(!strcmp(sys_log, "add:tsa0 add:tsa1 add:tsa2 "));

	// The walks below must meet only tsa and tsb: the platform's classes
	// would really silence and reset this machine's interrupt controllers.
	// tsa and tsb came last, so putting the others back in front keeps the
	// registration order.
	struct list_head parked;
	INIT_LIST_HEAD(&parked);
	spin_lock(&system_subsys.list_lock);
	struct kobject *ck, *next;
	list_for_each_entry_safe(ck, next, &system_subsys.list, entry)
		if (ck != &tsa.kset.kobj && ck != &tsb.kset.kobj)
			list_move_tail(&ck->entry, &parked);
	spin_unlock(&system_subsys.list_lock);

	sys_log[0] = 0;
	sysdev_shutdown();
	KT_EXPECT(!strcmp(sys_log, "x:tsb5 x:tsb6 dx:tsa0 x:tsa0 dx:tsa1 x:tsa1 dx:tsa2 x:tsa2 "));

	// The second class walked fails on its second device: everything
	// suspended before is resumed, the failing device's drivers included.
	const pm_message_t suspend = {.event = 2};
	sys_log[0] = 0;
	fail_class_suspend_of = 1;
	local_irq_disable();
	int ret = sysdev_suspend(suspend);
	local_irq_enable();
	KT_EXPECT_EQ(ret, -EIO);
	KT_EXPECT(!strcmp(sys_log, "s:tsb5 s:tsb6 ds:tsa0 s:tsa0 ds:tsa1 s:tsa1 dr:tsa1 r:tsa0 dr:tsa0 r:tsb5 r:tsb6 "));
	sys_log[0] = 0;
	fail_class_suspend_of = -1;
	KT_EXPECT_EQ(sysdev_suspend(suspend), 0);
	KT_EXPECT_EQ(sysdev_resume(), 0);
	KT_EXPECT(!strcmp(sys_log, "s:tsb5 s:tsb6 ds:tsa0 s:tsa0 ds:tsa1 s:tsa1 ds:tsa2 s:tsa2 "
				   "r:tsa0 dr:tsa0 r:tsa1 dr:tsa1 r:tsa2 dr:tsa2 r:tsb5 r:tsb6 "));
	spin_lock(&system_subsys.list_lock);
	list_splice(&parked, &system_subsys.list);
	spin_unlock(&system_subsys.list_lock);

	sys_log[0] = 0;
	sysdev_unregister(&a[2]);
	KT_EXPECT(!strcmp(sys_log, "rm:tsa2 "));
	KT_EXPECT(!kt_exists("/syst/devices/system/tsa/tsa2"));
	sys_log[0] = 0;
	sysdev_driver_unregister(&tsa, &drv);
	KT_EXPECT(!strcmp(sys_log, "rm:tsa0 rm:tsa1 "));
	for (int i = 0; i < 2; i++) {
		sysdev_unregister(&a[i]);
		sysdev_unregister(&b[i]);
	}
	sysdev_class_unregister(&tsa);
	sysdev_class_unregister(&tsb);
	KT_EXPECT(!kt_exists("/syst/devices/system/tsa"));
	KT_EXPECT(!kt_exists("/syst/devices/system/tsb"));
}

// A registered system device by class and device name (the platform's are
// static: no reference is kept).
struct sys_device *find_sysdev(const char *cls_name, const char *dev_name)
{
	struct kobject *ck = kset_find_obj(&system_subsys, cls_name);
	if (!ck)
		return nullptr;
	struct kobject *dk = kset_find_obj(&container_of(ck, struct sysdev_class, kset.kobj)->kset, dev_name);
	kobject_put(ck);
	if (!dk)
		return nullptr;
	kobject_put(dk);
	return container_of(dk, struct sys_device, kobj);
}

const pm_message_t pm_suspend = {.event = 2};

// Time keeping's own system device: a suspend of the machine stops the wall
// clock's accumulation and resume carries the time it held on, so a round
// trip in which no second of sleep passes by the persistent clock leaves
// monotonic time running on as before.
void test_timekeeping_device(struct selftest_ctx *__kt)
{
	struct sys_device *dev = find_sysdev("timekeeping", "timekeeping0");
	KT_EXPECT(dev != nullptr && dev->cls->suspend && dev->cls->resume);
	KT_EXPECT(kt_exists("/syst/devices/system/timekeeping/timekeeping0"));
	if (!dev)
		return;
	// Another processor's tick would find the clock stopped.
	if (num_online_cpus() != 1)
		return KT_SKIP("more than one processor on line");
	struct timespec before, after;
	local_irq_disable();
	ktime_get_ts(&before);
	KT_EXPECT_EQ(dev->cls->suspend(dev, pm_suspend), 0);
	KT_EXPECT_EQ(dev->cls->resume(dev), 0);
	ktime_get_ts(&after);
	local_irq_enable();
	s64 ran = timespec_to_ns(&after) - timespec_to_ns(&before);
	KT_EXPECT(ran >= 0 && ran < NSEC_PER_SEC / 10);
	// The tick comes back: jiffies advance again.
	unsigned long j = jiffies;
	unsigned long spins = 0;
	while (jiffies == j && ++spins < 200000000UL)
		cpu_relax();
	KT_EXPECT(jiffies != j);
}

void test_clocksource_device(struct selftest_ctx *__kt)
{
	const char *cur = "/syst/devices/system/clocksource/clocksource0/current_clocksource";
	// The clock source in use is one of those available.
	KT_EXPECT(read_file(cur) > 2);
	char in_use[32];
	strlcpy(in_use, buf, sizeof(in_use));
	KT_EXPECT(strlen(in_use) >= 2 && !strcmp(in_use + strlen(in_use) - 2, " \n"));
	in_use[strlen(in_use) > 2 ? strlen(in_use) - 2 : 0] = 0;
	KT_EXPECT(read_file("/syst/devices/system/clocksource/clocksource0/available_clocksource") > 2);
	KT_EXPECT(strstr(buf, in_use) != nullptr);
	KT_EXPECT(buf[strlen(buf) - 1] == '\n');

	// Too long a name is refused; one that matches nothing is taken and
	// changes nothing; naming the source in use keeps it.
	KT_EXPECT_EQ(kt_write_file(cur, "a-clock-source-name-of-32-chars!"), -EINVAL);
	KT_EXPECT_EQ(kt_write_file(cur, "no-such-clock\n"), 14);
	char again[40];
	snprintf(again, sizeof(again), "%s\n", in_use);
	KT_EXPECT_EQ(kt_write_file(cur, again), (long)strlen(again));
	KT_EXPECT(read_file(cur) > 2);
	KT_EXPECT(!strncmp(buf, in_use, strlen(in_use)) && buf[strlen(in_use)] == ' ');
	KT_EXPECT_EQ(kt_write_file(cur, "\n"), 1); // no override any more
}


// The interrupt controllers' suspend and resume, each through its own class
// with this CPU's interrupts off: what resume writes back is what suspend
// saved, not what the registers held in between.
void test_interrupt_controller_devices(struct selftest_ctx *__kt)
{
	struct sys_device *pic = find_sysdev("i8259", "i82590");
	KT_EXPECT(pic != nullptr);
	KT_EXPECT(kt_exists("/syst/devices/system/i8259/i82590"));
	// Re-initialising the pair drops edges it holds: only while its output
	// reaches no processor (this one's LINT0 masked, every line it passes
	// also routed through an IO-APIC).
	const unsigned open_lines = (unsigned)(~(inb(0x21) | inb(0xa1) << 8) & 0xfffb);
	const bool pic_idle = cpu_has_apic && (apic_read(APIC_LVT0) & APIC_LVT_MASKED) && num_online_cpus() == 1 &&
			      (open_lines & ~io_apic_irqs) == 0;
	if (pic && pic_idle) {
		local_irq_disable();
		u8 elcr[2] = {inb(0x4d0), inb(0x4d1)};
		KT_EXPECT_EQ(pic->cls->suspend(pic, pm_suspend), 0);
		outb(elcr[0] ^ 0xf8, 0x4d0);
		outb(elcr[1] ^ 0xde, 0x4d1);
		KT_EXPECT_EQ(pic->cls->resume(pic), 0);
		u8 now[2] = {inb(0x4d0), inb(0x4d1)};
		u8 imr[2] = {inb(0x21), inb(0xa1)};
		local_irq_enable();
		// Lines 0-2, 8 and 13 stay edge-triggered whatever was saved.
		KT_EXPECT_EQ(now[0], elcr[0] & 0xf8);
		KT_EXPECT_EQ(now[1], elcr[1] & 0xde);
		KT_EXPECT_EQ((unsigned)(~(imr[0] | imr[1] << 8) & 0xfffb), open_lines);
	}

	if (!cpu_has_apic || !(apic_read(APIC_SPIV) & APIC_SPIV_APIC_ENABLED))
		return KT_SKIP("no local APIC in use");
	struct sys_device *lapic = find_sysdev("lapic", "lapic0");
	KT_EXPECT(lapic != nullptr && kt_exists("/syst/devices/system/lapic/lapic0"));
	struct sys_device *ioapic = nr_ioapics ? find_sysdev("ioapic", "ioapic0") : nullptr;
	KT_EXPECT(!nr_ioapics || (ioapic && kt_exists("/syst/devices/system/ioapic/ioapic0")));
	// Another processor could send this one an interrupt or change a pin
	// between suspend and resume: the round trips need the only CPU.
	if (num_online_cpus() != 1 || !lapic)
		return KT_SKIP("more than one processor on line");

	static const unsigned regs[] = {APIC_TASKPRI, APIC_SPIV, APIC_LVT0, APIC_LVT1, APIC_LVTERR, APIC_LVTT, APIC_TDCR};
	u32 before[ARRAY_SIZE(regs)], after[ARRAY_SIZE(regs)];
	local_irq_disable();
	for (size_t i = 0; i < ARRAY_SIZE(regs); i++)
		before[i] = apic_read(regs[i]);
	KT_EXPECT_EQ(lapic->cls->suspend(lapic, pm_suspend), 0);
	u32 spiv_suspended = apic_read(APIC_SPIV);
	KT_EXPECT_EQ(lapic->cls->resume(lapic), 0);
	for (size_t i = 0; i < ARRAY_SIZE(regs); i++)
		after[i] = apic_read(regs[i]);
	local_irq_enable();
	KT_EXPECT(!(spiv_suspended & APIC_SPIV_APIC_ENABLED));
	for (size_t i = 0; i < ARRAY_SIZE(regs); i++)
		KT_EXPECT_EQ(after[i], before[i]);

	// A masked pin changed behind the controller's back gets its saved
	// entry again.
	int pin = -1;
	for (int p = 0; ioapic && p < nr_ioapic_registers[0] && pin < 0; p++)
		if (ioapic_read_entry(0, p).mask)
			pin = p;
	if (pin < 0)
		return;
	local_irq_disable();
	struct IO_APIC_route_entry saved = ioapic_read_entry(0, pin);
	KT_EXPECT_EQ(ioapic->cls->suspend(ioapic, pm_suspend), 0);
	struct IO_APIC_route_entry changed = saved;
	changed.vector ^= 0x10;
	ioapic_write_entry(0, pin, changed);
	KT_EXPECT_EQ(ioapic->cls->resume(ioapic), 0);
	struct IO_APIC_route_entry back = ioapic_read_entry(0, pin);
	local_irq_enable();
	KT_EXPECT_EQ(back.vector, saved.vector);
	KT_EXPECT(back.mask);
}

void test_cpus(struct selftest_ctx *__kt)
{
	KT_EXPECT(kt_exists("/syst/devices/system/cpu/cpu0/crash_notes"));
	KT_EXPECT(!kt_exists("/syst/devices/system/cpu/cpu0/online")); // the boot CPU stays
	KT_EXPECT(get_cpu_sysdev(0) != nullptr && get_cpu_sysdev(NR_CPUS) == nullptr);
	KT_EXPECT(read_file("/syst/devices/system/cpu/cpu0/crash_notes") > 1);
	KT_EXPECT(simple_strtoul(buf, nullptr, 16) != 0);
	KT_EXPECT_EQ(read_file("/syst/devices/system/cpu/cpu0/topology/core_id"), 2);
	KT_EXPECT_EQ(read_file("/syst/devices/system/cpu/cpu0/topology/thread_siblings"), 9);
	// Two hyper-threads of one core are each other's siblings.
	if (smp_num_siblings == 2 && num_online_cpus() == 2) {
		KT_EXPECT(!strcmp(buf, "00000003\n"));
		KT_EXPECT(kt_exists("/syst/devices/system/cpu/sched_smt_power_savings"));
		KT_EXPECT_EQ(kt_write_file("/syst/devices/system/cpu/sched_smt_power_savings", "2"), -EINVAL);
	}
	if (num_online_cpus() < 2)
		return KT_SKIP("one processor: nothing to take off line");

	const char *online = "/syst/devices/system/cpu/cpu1/online";
	KT_EXPECT_EQ(read_file(online), 2);
	KT_EXPECT(!strcmp(buf, "1\n"));
	// A container reaches the file but never the switch.
	KT_EXPECT_EQ(write_as_container(online, "0"), -EPERM);
	KT_EXPECT(cpu_online(1));
	KT_EXPECT_EQ(kt_write_file(online, "2"), -EINVAL);
	KT_EXPECT_EQ(kt_write_file(online, "yes"), -EINVAL);

	// The processor's cache directories go and come with it, each with
	// its own event.
	u64 cache_events = num_cache_leaves ? num_cache_leaves + 1 : 0;
	u64 seq = uevent_seqnum;
	KT_EXPECT_EQ(kt_write_file(online, "0\n"), 2);
	KT_EXPECT(!cpu_online(1));
	KT_EXPECT_EQ(uevent_seqnum, seq + 1 + cache_events);
	KT_EXPECT_EQ(read_file(online), 2);
	KT_EXPECT(!strcmp(buf, "0\n"));
	KT_EXPECT(!kt_exists("/syst/devices/system/cpu/cpu1/topology"));
	// Already off line (or the last one left): the operation's error, no event.
	KT_EXPECT_EQ(kt_write_file(online, "0"), num_online_cpus() == 1 ? -EBUSY : -EINVAL);
	KT_EXPECT_EQ(uevent_seqnum, seq + 1 + cache_events);

	KT_EXPECT_EQ(kt_write_file(online, "1"), 1);
	KT_EXPECT(cpu_online(1));
	KT_EXPECT_EQ(uevent_seqnum, seq + 2 + 2 * cache_events);
	KT_EXPECT(kt_exists("/syst/devices/system/cpu/cpu1/cache/index0/size") == (num_cache_leaves > 0));
	KT_EXPECT(kt_exists("/syst/devices/system/cpu/cpu1/topology/core_siblings"));
}

// ---- firmware loading ----

// The request runs in its own thread (request_firmware_nowait); this
// thread plays the agent through the request device's files.
struct fw_result {
	struct completion done;
	bool got;
	size_t size;
	u8 first, last;
} fw_res;

void fw_callback(const struct firmware *fw, void *context)
{
	auto *r = (struct fw_result *)context;
	r->got = fw != nullptr;
	if (fw) {
		r->size = fw->size;
		r->first = fw->data[0];
		r->last = fw->data[fw->size - 1];
	}
	complete(&r->done);
}

// Waits (bounded) for the request to be announced, as an agent would: its
// files appear before its events are let through, so the files alone say
// too little.
bool wait_for_request(const char *loading)
{
	const char *uevent = "/syst/class/firmware/tfw/uevent";
	for (int i = 0; i < 5 * HZ && !(kt_exists(loading) && read_file(uevent) > 0); i++)
		schedule_timeout_uninterruptible(1);
	return kt_exists(loading) && read_file(uevent) > 0;
}

long write_bytes(long fd, int n, u8 fill)
{
	static u8 bytes[4096];
	memset(bytes, fill, sizeof(bytes));
	return sys_write(fd, (const char *)bytes, n);
}

void test_firmware(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(read_file("/syst/class/firmware/timeout"), 3);
	KT_EXPECT(!strcmp(buf, "60\n"));
	struct platform_device *pd = platform_device_register_simple("tfw", -1, nullptr, 0);
	KT_EXPECT(!IS_ERR(pd));
	if (IS_ERR(pd))
		return;
	const char *loading = "/syst/class/firmware/tfw/loading";
	const char *data = "/syst/class/firmware/tfw/data";

	// 5000 bytes in two writes (a page each at most), then 0: the image.
	// A data file still open once the request is done answers -ENODEV.
	init_completion(&fw_res.done);
	KT_EXPECT_EQ(request_firmware_nowait(nullptr, 1, "tfw-image.bin", &pd->dev, &fw_res, fw_callback), 0);
	KT_EXPECT(wait_for_request(loading));
	KT_EXPECT(read_file("/syst/class/firmware/tfw/uevent") > 0);
	KT_EXPECT(strstr(buf, "FIRMWARE=tfw-image.bin\n") && strstr(buf, "TIMEOUT=60\n"));
	KT_EXPECT_EQ(kt_write_file(loading, "1"), 1);
	KT_EXPECT_EQ(read_file(loading), 2);
	KT_EXPECT(!strcmp(buf, "1\n"));
	long fd = sys_open(data, O_RDWR, 0);
	KT_EXPECT(fd >= 0);
	KT_EXPECT_EQ(write_bytes(fd, 5000, 0xa5), 4096);
	KT_EXPECT_EQ(write_bytes(fd, 904, 0x5a), 904);
	// Without the raw I/O capability the agent may not write the image.
	kernel_cap_t saved = current->cap_effective;
	cap_lower(current->cap_effective, CAP_SYS_RAWIO);
	KT_EXPECT_EQ(write_bytes(fd, 1, 0), -EPERM);
	current->cap_effective = saved;
	// An offset no buffer can reach is refused, not wrapped.
	KT_EXPECT_EQ(sys_lseek(fd, 0x7ffff000, 0), 0x7ffff000);
	KT_EXPECT_EQ(write_bytes(fd, 16, 0), -EFBIG);
	KT_EXPECT_EQ(kt_write_file(loading, "0"), 1);
	wait_for_completion(&fw_res.done);
	KT_EXPECT(fw_res.got);
	KT_EXPECT_EQ(fw_res.size, 5000u);
	KT_EXPECT(fw_res.first == 0xa5 && fw_res.last == 0x5a);
	KT_EXPECT_EQ(sys_lseek(fd, 0, 0), 0);
	KT_EXPECT_EQ(sys_read(fd, buf, 16), -ENODEV);
	sys_close(fd);

	// Loading without data, an unexpected value, or an abort: no image.
	const char *endings[][2] = {{"1", "0"}, {"1", "2"}, {"0", nullptr}, {"-1", nullptr}};
	for (auto &e : endings) {
		init_completion(&fw_res.done);
		KT_EXPECT_EQ(request_firmware_nowait(nullptr, 1, "tfw-image.bin", &pd->dev, &fw_res, fw_callback), 0);
		KT_EXPECT(wait_for_request(loading));
		KT_EXPECT_EQ(kt_write_file(loading, e[0]), (long)strlen(e[0]));
		if (e[1])
			KT_EXPECT_EQ(kt_write_file(loading, e[1]), (long)strlen(e[1]));
		wait_for_completion(&fw_res.done);
		KT_EXPECT(!fw_res.got);
	}

	// No agent at all: the timeout ends the wait with -ENOENT, and the
	// request's device is gone.
	KT_EXPECT_EQ(kt_write_file("/syst/class/firmware/timeout", "-5"), 2);
	KT_EXPECT_EQ(read_file("/syst/class/firmware/timeout"), 2);
	KT_EXPECT(!strcmp(buf, "0\n"));
	KT_EXPECT_EQ(kt_write_file("/syst/class/firmware/timeout", "1"), 1);
	const struct firmware *fw = nullptr;
	unsigned long start = jiffies;
	KT_EXPECT_EQ(request_firmware(&fw, "absent.bin", &pd->dev), -ENOENT);
	KT_EXPECT(fw == nullptr);
	KT_EXPECT(time_after_eq(jiffies, start + HZ));
	KT_EXPECT(!kt_exists(loading));
	KT_EXPECT_EQ(request_firmware(nullptr, "absent.bin", &pd->dev), -EINVAL);
	KT_EXPECT_EQ(kt_write_file("/syst/class/firmware/timeout", "60"), 2);
	platform_device_unregister(pd);
}

// ---- DMA pools ----

// The "pools" line of the named pool, or an empty string.
const char *pool_line(const char *path, const char *name)
{
	if (read_file(path) <= 0)
		return "";
	for (char *line = buf; *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		if (!strncmp(line, name, strlen(name)) && line[strlen(name)] == ' ')
			return line;
		if (!end)
			break;
		line = end + 1;
	}
	return "";
}

// A window of the device's own memory, here four reserved pages of RAM
// standing in for it: buffers come from it zeroed for their size at device
// addresses, a full exclusive window fails rather than fall back, marking
// occupied takes whole aligned runs, and the managed declaration goes with
// the device's other resources.
void test_declared_window(struct selftest_ctx *__kt, struct device *dev)
{
	constexpr dma_addr_t base = 0x40000000;
	unsigned long win = __get_free_pages(GFP_KERNEL, 2);
	KT_EXPECT(win != 0);
	if (!win)
		return;
	for (int i = 0; i < 4; i++)
		SetPageReserved(virt_to_page(win + i * PAGE_SIZE));
	memset((void *)win, 0xa5, 4 * PAGE_SIZE);
	KT_EXPECT_EQ(dma_declare_coherent_memory(dev, __pa(win), base, 4 * PAGE_SIZE, DMA_MEMORY_INCLUDES_CHILDREN), 0);
	KT_EXPECT_EQ(dma_declare_coherent_memory(dev, __pa(win), base, 0, DMA_MEMORY_MAP), 0);
	KT_EXPECT_EQ(dmam_declare_coherent_memory(dev, __pa(win), base, 4 * PAGE_SIZE, DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE),
		     DMA_MEMORY_MAP);
	KT_EXPECT_EQ(dma_declare_coherent_memory(dev, __pa(win), base, 4 * PAGE_SIZE, DMA_MEMORY_MAP), 0); // one per device

	dma_addr_t h1 = 0, h2 = 0, h3 = 0;
	auto *p1 = (unsigned char *)dma_alloc_coherent(dev, 5000, &h1, GFP_KERNEL); // two pages
	void *p2 = dma_alloc_coherent(dev, 100, &h2, GFP_KERNEL);
	KT_EXPECT(p1 && p2);
	if (!p1 || !p2)
		goto out;
	KT_EXPECT_EQ(h1, base);
	KT_EXPECT_EQ(h2, base + 2 * PAGE_SIZE);
	{
		bool zeroed = true;
		for (int i = 0; i < 5000; i++)
			zeroed &= p1[i] == 0;
		KT_EXPECT(zeroed && p1[5000] == 0xa5);
	}
	// One page is left, but not an aligned pair, and the window is exclusive.
	KT_EXPECT(dma_alloc_coherent(dev, 8192, &h3, GFP_KERNEL) == nullptr);
	{
		void *m = dma_mark_declared_memory_occupied(dev, base + 3 * PAGE_SIZE + 16, 100);
		KT_EXPECT(m == p1 + 3 * PAGE_SIZE);
		KT_EXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(dev, base + 3 * PAGE_SIZE, 10)), -EBUSY);
		KT_EXPECT_EQ(PTR_ERR(dma_mark_declared_memory_occupied(dev, base + 4 * PAGE_SIZE, 10)), -EBUSY);
	}
	// A freed buffer's pages go back to the window.
	dma_free_coherent(dev, 5000, p1, h1);
	{
		void *again = dma_alloc_coherent(dev, 8000, &h3, GFP_KERNEL);
		KT_EXPECT(again == p1 && h3 == base);
		dma_free_coherent(dev, 8000, again, h3);
	}
	dma_free_coherent(dev, 100, p2, h2);
	dmam_release_declared_memory(dev);
	KT_EXPECT(dev->dma_mem == nullptr && list_empty(&dev->devres_head));
	{
		void *sys = dma_alloc_coherent(dev, 100, &h3, GFP_KERNEL);
		KT_EXPECT(sys && h3 == (dma_addr_t)__pa(sys));
		if (sys)
			dma_free_coherent(dev, 100, sys, h3);
	}
	KT_EXPECT_EQ(dmam_declare_coherent_memory(dev, __pa(win), 0, PAGE_SIZE, DMA_MEMORY_IO), DMA_MEMORY_IO);
out:
	KT_EXPECT_EQ(devres_release_all(dev), 1);
	KT_EXPECT(dev->dma_mem == nullptr);
	for (int i = 0; i < 4; i++)
		ClearPageReserved(virt_to_page(win + i * PAGE_SIZE));
	free_pages(win, 2);
}

void test_dma_pools(struct selftest_ctx *__kt)
{
	struct platform_device *pd = platform_device_register_simple("tdma", -1, nullptr, 0);
	KT_EXPECT(!IS_ERR(pd));
	if (IS_ERR(pd))
		return;
	struct device *dev = &pd->dev;
	const char *pools = "/syst/devices/platform/tdma/pools";
	KT_EXPECT(!kt_exists(pools));

	// Block sizes: raised to the alignment, or to a multiple of it.
	const struct {
		size_t size, align, block;
	} sizes[] = {{10, 8, 16}, {3, 4, 4}, {16, 0, 16}, {6000, 1, 6000}};
	for (auto &c : sizes) {
		struct dma_pool *pool = dma_pool_create("tsize", nullptr, c.size, c.align, 0);
		KT_EXPECT(pool != nullptr);
		if (!pool)
			continue;
		dma_addr_t h1, h2;
		char *a = (char *)dma_pool_alloc(pool, GFP_KERNEL, &h1);
		char *b = (char *)dma_pool_alloc(pool, GFP_KERNEL, &h2);
		KT_EXPECT(a && b);
		if (c.block < PAGE_SIZE) {
			KT_EXPECT_EQ((size_t)(b - a), c.block);
			KT_EXPECT_EQ((size_t)(h2 - h1), c.block);
		} else {
			// One block per allocation: a second page.
			KT_EXPECT(h2 - h1 >= c.block || h1 - h2 >= c.block);
		}
		KT_EXPECT_EQ(h1, (dma_addr_t)__pa(a)); // coherent memory is system memory
		dma_pool_free(pool, a, h1);
		dma_pool_free(pool, b, h2);
		dma_pool_destroy(pool);
	}
	KT_EXPECT(dma_pool_create("tbad", nullptr, 0, 4, 0) == nullptr);
	KT_EXPECT(dma_pool_create("tbad", nullptr, 100, 4, 64) == nullptr);

	// The device's pools file: three blocks in use on one page of 256.
	struct dma_pool *pool = dma_pool_create("tdesc", dev, 16, 16, 0);
	KT_EXPECT(pool != nullptr);
	if (!pool)
		return;
	KT_EXPECT_EQ(read_file(pools) > 0, true);
	KT_EXPECT(strstr(buf, "poolinfo - 0.1\n") == buf);
	dma_addr_t h[3];
	void *blk[3];
	for (int i = 0; i < 3; i++)
		blk[i] = dma_pool_alloc(pool, GFP_ATOMIC, &h[i]);
	KT_EXPECT(!strcmp(pool_line(pools, "tdesc"), "tdesc               3  256   16  1"));
	// A bus address of no page: refused, nothing changes.
	dma_pool_free(pool, blk[0], h[0] + 2 * PAGE_SIZE);
	KT_EXPECT(!strcmp(pool_line(pools, "tdesc"), "tdesc               3  256   16  1"));
	// A freed block is the next one handed out.
	dma_pool_free(pool, blk[1], h[1]);
	dma_addr_t again;
	KT_EXPECT(dma_pool_alloc(pool, GFP_KERNEL, &again) == blk[1] && again == h[1]);
	for (int i = 0; i < 3; i++)
		dma_pool_free(pool, blk[i], h[i]);
	KT_EXPECT(!strcmp(pool_line(pools, "tdesc"), "tdesc               0  256   16  1"));
	dma_pool_destroy(pool);
	KT_EXPECT(!kt_exists(pools)); // the last pool took the file with it

	// A managed pool goes with the device's managed resources.
	struct dma_pool *managed = dmam_pool_create("tman", dev, 32, 32, 0);
	KT_EXPECT(managed != nullptr && !list_empty(&dev->devres_head));
	KT_EXPECT(kt_exists(pools));
	dmam_pool_destroy(managed);
	KT_EXPECT(list_empty(&dev->devres_head));
	KT_EXPECT(!kt_exists(pools));

	// Managed coherent buffers: freed by hand, or with the device.
	dma_addr_t ha, hb, hc;
	auto *a = (unsigned char *)dmam_alloc_coherent(dev, 5000, &ha, GFP_KERNEL);
	void *b = dmam_alloc_noncoherent(dev, 100, &hb, GFP_KERNEL);
	void *c = dmam_alloc_coherent(dev, 64, &hc, GFP_KERNEL);
	KT_EXPECT(a && b && c);
	if (!a || !b || !c)
		return platform_device_unregister(pd);
	KT_EXPECT_EQ(ha, (dma_addr_t)__pa(a));
	bool zeroed = true;
	for (int i = 0; i < 5000; i++)
		zeroed &= a[i] == 0;
	KT_EXPECT(zeroed);
	KT_EXPECT_EQ(page_count(virt_to_page(a)), 1);
	dmam_free_coherent(dev, 5000, a, ha);
	KT_EXPECT_EQ(page_count(virt_to_page(a)), 0);
	int entries = 0;
	for (struct list_head *p = dev->devres_head.next; p != &dev->devres_head; p = p->next)
		entries++;
	KT_EXPECT_EQ(entries, 2);
	// A free naming the wrong size is reported but still ends the record.
	dmam_free_noncoherent(dev, 200, b, hb);
	KT_EXPECT(dev->devres_head.next->next == &dev->devres_head);
	// What is left goes with the device's other resources (released here
	// by hand: the removal's uevent could take the freed page again).
	KT_EXPECT_EQ(page_count(virt_to_page(c)), 1);
	KT_EXPECT_EQ(devres_release_all(dev), 1);
	KT_EXPECT_EQ(page_count(virt_to_page(c)), 0);
	test_declared_window(__kt, dev);
	platform_device_unregister(pd);
}

// ---- the ISA bus ----

int isa_probed[4], isa_removed;
int isa_match_one(struct device *, unsigned int id) { return id == 1; }
int isa_match_none(struct device *, unsigned int) { return 0; }
int isa_probe(struct device *, unsigned int id) { return isa_probed[id]++, 0; }
int isa_remove(struct device *, unsigned int) { return ++isa_removed, 0; }

void test_isa(struct selftest_ctx *__kt)
{
	KT_EXPECT(kt_exists("/syst/devices/isa"));
	static struct isa_driver one = {}, none = {}, all = {};
	one.match = isa_match_one;
	one.probe = isa_probe;
	one.remove = isa_remove;
	one.driver.name = "tisa";
	KT_EXPECT_EQ(isa_register_driver(&one, 3), 0);
	KT_EXPECT(kt_exists("/syst/devices/isa/tisa.1/driver"));
	KT_EXPECT(!kt_exists("/syst/devices/isa/tisa.0") && !kt_exists("/syst/devices/isa/tisa.2"));
	KT_EXPECT(kt_exists("/syst/bus/isa/drivers/tisa/tisa.1"));
	KT_EXPECT(isa_probed[0] == 0 && isa_probed[1] == 1 && isa_probed[2] == 0);

	none.match = isa_match_none;
	none.driver.name = "tisanone";
	KT_EXPECT_EQ(isa_register_driver(&none, 2), -ENODEV);
	KT_EXPECT(!kt_exists("/syst/bus/isa/drivers/tisanone"));
	KT_EXPECT(!kt_exists("/syst/devices/isa/tisanone.0"));

	all.probe = isa_probe;
	all.remove = isa_remove;
	all.driver.name = "tisaall";
	KT_EXPECT_EQ(isa_register_driver(&all, 2), 0);
	KT_EXPECT(kt_exists("/syst/devices/isa/tisaall.0/driver") && kt_exists("/syst/devices/isa/tisaall.1/driver"));

	isa_removed = 0;
	isa_unregister_driver(&one);
	isa_unregister_driver(&all);
	KT_EXPECT_EQ(isa_removed, 3);
	KT_EXPECT(!kt_exists("/syst/devices/isa/tisa.1") && !kt_exists("/syst/devices/isa/tisaall.0"));
	KT_EXPECT(!kt_exists("/syst/bus/isa/drivers/tisa"));
}

// ---- I/O cookies ----

void test_iomap(struct selftest_ctx *__kt)
{
	// A port cookie: the first serial port's scratch register, written and
	// read back through in/out instructions.
	void *scratch = ioport_map(0x3ff, 1);
	KT_EXPECT(scratch == (void *)0x103ff);
	KT_EXPECT(ioport_map(0x10000, 1) == nullptr);
	iowrite8(0x5a, scratch);
	KT_EXPECT_EQ(ioread8(scratch), 0x5au);
	u8 three[3] = {};
	ioread8_rep(scratch, three, 3);
	KT_EXPECT(three[0] == 0x5a && three[1] == 0x5a && three[2] == 0x5a);
	iowrite8(0, scratch);

	// A memory cookie: loads and stores, byte-swapped for the big-endian
	// forms; the repeated forms hit the one address each time.
	static u32 word;
	iowrite32be(0x11223344, &word);
	KT_EXPECT_EQ(word, 0x44332211u);
	KT_EXPECT_EQ(ioread32be(&word), 0x11223344u);
	KT_EXPECT_EQ(ioread16(&word), 0x2211u);
	KT_EXPECT_EQ(ioread16be(&word), 0x1122u);
	u32 from[2] = {7, 9};
	iowrite32_rep(&word, from, 2);
	KT_EXPECT_EQ(word, 9u);
	u32 copy[4] = {}, src[4] = {1, 2, 3, 4};
	__iowrite32_copy(copy, src, 4);
	KT_EXPECT(!memcmp(copy, src, sizeof(src)));
	KT_EXPECT_EQ(check_signature(src, (const unsigned char *)copy, 16), 1);
	copy[3] = 5;
	KT_EXPECT_EQ(check_signature(src, (const unsigned char *)copy, 16), 0);

	// Neither: all ones, nothing written, reported (ten times at most).
	KT_EXPECT_EQ(ioread8((void *)0x8000), 0xffu);
	KT_EXPECT_EQ(ioread32((void *)0x10000), 0xffffffffu);

	// Managed mappings go with the device's resources.
	struct platform_device *pd = platform_device_register_simple("tio", -1, nullptr, 0);
	KT_EXPECT(!IS_ERR(pd));
	if (IS_ERR(pd))
		return;
	void *regs = devm_ioremap_nocache(&pd->dev, 0xfec00000, 4096);
	KT_EXPECT(regs != nullptr && (unsigned long)regs >= 0x40000);
	void *ports = devm_ioport_map(&pd->dev, 0x3f8, 8);
	KT_EXPECT(ports == (void *)0x103f8);
	KT_EXPECT(!list_empty(&pd->dev.devres_head));
	if (regs)
		devm_iounmap(&pd->dev, regs);
	devm_ioport_unmap(&pd->dev, ports);
	KT_EXPECT(list_empty(&pd->dev.devres_head));
	platform_device_unregister(pd);
}

// ---- managed interrupt lines ----

int managed_calls;

irqreturn_t managed_handler(int, void *)
{
	managed_calls++;
	return IRQ_HANDLED;
}

size_t resources_of(struct device *dev)
{
	size_t n = 0;
	for (struct list_head *p = dev->devres_head.next; p != &dev->devres_head; p = p->next)
		n++;
	return n;
}

// A managed line is a resource of its device: a refused request leaves no
// record, devm_free_irq takes line and record, and the device's removal
// frees every line still requested. Line 100 gets a software-only chip.
void test_managed_irqs(struct selftest_ctx *__kt)
{
	set_irq_chip_and_handler_name(100, &dummy_irq_chip, handle_simple_irq, "simple");
	struct platform_device *pd = platform_device_register_simple("tirq", -1, nullptr, 0);
	KT_EXPECT(!IS_ERR(pd));
	if (IS_ERR(pd))
		return;
	struct device *dev = &pd->dev;
	static int a, b;
	KT_EXPECT_EQ(devm_request_irq(dev, NR_IRQS, managed_handler, 0, "managed", &a), -EINVAL);
	KT_EXPECT_EQ(devm_request_irq(dev, 100, managed_handler, IRQF_SHARED, "managed", nullptr), -EINVAL);
	KT_EXPECT_EQ(resources_of(dev), 0u);

	KT_EXPECT_EQ(devm_request_irq(dev, 100, managed_handler, 0, "managed", &a), 0);
	KT_EXPECT(irq_desc[100].action && irq_desc[100].action->dev_id == &a);
	KT_EXPECT_EQ(devm_request_irq(dev, 100, managed_handler, 0, "managed", &b), -EBUSY);
	KT_EXPECT_EQ(resources_of(dev), 1u);
	managed_calls = 0;
	__asm__ __volatile__("int $0x84" ::: "memory");
	KT_EXPECT_EQ(managed_calls, 1);
	devm_free_irq(dev, 100, &a);
	KT_EXPECT(irq_desc[100].action == nullptr);
	KT_EXPECT_EQ(resources_of(dev), 0u);

	KT_EXPECT_EQ(devm_request_irq(dev, 100, managed_handler, IRQF_SHARED, "managed", &a), 0);
	KT_EXPECT_EQ(devm_request_irq(dev, 100, managed_handler, IRQF_SHARED, "managed", &b), 0);
	KT_EXPECT_EQ(resources_of(dev), 2u);
	__asm__ __volatile__("int $0x84" ::: "memory");
	KT_EXPECT_EQ(managed_calls, 3);
	platform_device_unregister(pd);
	KT_EXPECT(irq_desc[100].action == nullptr);
}

// ---- /sys/slab ----

void tslab_ctor(struct kmem_cache *, void *object) { memset(object, 0, 8); }

long read_number(const char *path)
{
	return read_file(path) > 0 ? simple_strtol(buf, nullptr, 10) : -1;
}

void test_slab_directories(struct selftest_ctx *__kt)
{
	// General classes merge: their names are links to an id directory.
	char target[64];
	long n = sys_readlink("/syst/slab/kmalloc-64", target, sizeof(target) - 1);
	KT_EXPECT(n > 0);
	target[n > 0 ? n : 0] = 0;
	KT_EXPECT(strstr(target, ":0000064") != nullptr);
	KT_EXPECT_EQ(read_number("/syst/slab/kmalloc-64/slab_size"), 64);

	// A cache with a constructor never merges: a directory of its own name.
	struct kmem_cache *c = kmem_cache_create("tslab_own", 40, 0, 0, tslab_ctor);
	KT_EXPECT(c != nullptr);
	if (!c)
		return;
	KT_EXPECT_EQ(sys_readlink("/syst/slab/tslab_own", target, sizeof(target)), -EINVAL);
	KT_EXPECT_EQ(read_number("/syst/slab/tslab_own/object_size"), 40);
	KT_EXPECT(read_file("/syst/slab/tslab_own/ctor") > 0 && strstr(buf, "tslab_ctor"));
	KT_EXPECT_EQ(read_number("/syst/slab/tslab_own/aliases"), 0);
	long per_slab = read_number("/syst/slab/tslab_own/objs_per_slab");
	KT_EXPECT(per_slab > 3);

	// An active slab counts whole; the counts follow allocation and shrink.
	void *objs[3];
	for (auto &o : objs)
		o = kmem_cache_alloc(c, GFP_KERNEL);
	KT_EXPECT_EQ(read_number("/syst/slab/tslab_own/slabs"), 1);
	KT_EXPECT_EQ(read_number("/syst/slab/tslab_own/cpu_slabs"), 1);
	KT_EXPECT_EQ(read_number("/syst/slab/tslab_own/objects"), per_slab);
	// The layout stays while any slab exists.
	KT_EXPECT_EQ(kt_write_file("/syst/slab/tslab_own/red_zone", "1"), -EBUSY);
	for (auto &o : objs)
		kmem_cache_free(c, o);
	KT_EXPECT_EQ(kt_write_file("/syst/slab/tslab_own/shrink", "0"), -EINVAL);
	KT_EXPECT_EQ(kt_write_file("/syst/slab/tslab_own/shrink", "1"), 1);
	KT_EXPECT_EQ(read_number("/syst/slab/tslab_own/slabs"), 0);
	KT_EXPECT_EQ(read_number("/syst/slab/tslab_own/objects"), 0);
	long size = read_number("/syst/slab/tslab_own/slab_size");
	KT_EXPECT_EQ(kt_write_file("/syst/slab/tslab_own/red_zone", "1\n"), 2);
	KT_EXPECT_EQ(read_number("/syst/slab/tslab_own/red_zone"), 1);
	KT_EXPECT(read_number("/syst/slab/tslab_own/slab_size") > size);
	void *o = kmem_cache_alloc(c, GFP_KERNEL);
	KT_EXPECT(o != nullptr);
	kmem_cache_free(c, o);
	KT_EXPECT_EQ(kt_write_file("/syst/slab/tslab_own/sanity_checks", "1"), 1);
	KT_EXPECT_EQ(read_number("/syst/slab/tslab_own/sanity_checks"), 1);
	KT_EXPECT_EQ(kt_write_file("/syst/slab/tslab_own/sanity_checks", "x"), 1);
	KT_EXPECT_EQ(read_number("/syst/slab/tslab_own/sanity_checks"), 0);
	// The debug switches are the host's alone: a container works none of
	// them, not even the ones that change nothing.
	static const char *const debug_switches[] = {"sanity_checks", "trace",    "red_zone", "poison",
						     "store_user",    "validate", "shrink"};
	unsigned long flags = c->flags;
	for (const char *sw : debug_switches) {
		char path[64];
		snprintf(path, sizeof(path), "/syst/slab/tslab_own/%s", sw);
		KT_EXPECT_EQ(write_as_container(path, "1"), -EPERM);
	}
	KT_EXPECT_EQ(c->flags, flags);
	KT_EXPECT_EQ(kt_write_file("/syst/slab/tslab_own/slab_size", "1"), -EACCES);
	kmem_cache_destroy(c);
	KT_EXPECT(!kt_exists("/syst/slab/tslab_own"));

	// A second cache of the same shape becomes a name of the first.
	struct kmem_cache *a = kmem_cache_create("tslab_a", 4000, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	KT_EXPECT(a != nullptr);
	if (!a)
		return;
	long before = read_number("/syst/slab/tslab_a/aliases");
	struct kmem_cache *b = kmem_cache_create("tslab_b", 4000, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	KT_EXPECT(b == a);
	KT_EXPECT_EQ(read_number("/syst/slab/tslab_b/aliases"), before + 1);
	n = sys_readlink("/syst/slab/tslab_b", target, sizeof(target) - 1);
	target[n > 0 ? n : 0] = 0;
	KT_EXPECT(n > 0 && strstr(target, ":a-0004000"));
	kmem_cache_destroy(b);
	kmem_cache_destroy(a);
}

// Two allocation sites the call-site lists must tell apart (different
// calls, so the compiler cannot fold them into one); the barrier keeps each
// call from becoming a jump, which would record our caller.
noinline void *tslab_site_a(struct kmem_cache *c)
{
	void *p = kmem_cache_alloc(c, GFP_KERNEL);
	asm volatile("" ::: "memory");
	return p;
}
noinline void *tslab_site_b(struct kmem_cache *c)
{
	void *p = kmem_cache_zalloc(c, GFP_KERNEL);
	asm volatile("" ::: "memory");
	return p;
}
noinline void tslab_free_site(struct kmem_cache *c, void *p)
{
	kmem_cache_free(c, p);
	asm volatile("" ::: "memory");
}

// The lines of a call-site list naming a function: the count of the first.
long site_count(const char *fn)
{
	const char *at = strstr(buf, fn);
	if (!at)
		return -1;
	while (at > buf && at[-1] != '\n')
		at--;
	while (*at == ' ')
		at++;
	return simple_strtol(at, nullptr, 10);
}

void test_slab_validate_and_call_sites(struct selftest_ctx *__kt)
{
	// Without tracks there are no callers to list; validation still runs.
	struct kmem_cache *plain = kmem_cache_create("tslab_plain", 40, 0, 0, tslab_ctor);
	KT_EXPECT(plain != nullptr);
	if (!plain)
		return;
	void *o = kmem_cache_alloc(plain, GFP_KERNEL);
	KT_EXPECT_EQ(read_file("/syst/slab/tslab_plain/alloc_calls"), -ENOSYS);
	KT_EXPECT_EQ(read_file("/syst/slab/tslab_plain/free_calls"), -ENOSYS);
	KT_EXPECT_EQ(kt_write_file("/syst/slab/tslab_plain/validate", "0"), -EINVAL);
	KT_EXPECT_EQ(kt_write_file("/syst/slab/tslab_plain/validate", "1\n"), 2);
	KT_EXPECT_EQ(read_file("/syst/slab/tslab_plain/validate"), 0);
	kmem_cache_free(plain, o);
	kmem_cache_destroy(plain);

	struct kmem_cache *c = kmem_cache_create("tslab_track", 48, 0, SLAB_STORE_USER | SLAB_RED_ZONE, nullptr);
	KT_EXPECT(c != nullptr);
	if (!c)
		return;
	KT_EXPECT_EQ(read_file("/syst/slab/tslab_track/alloc_calls"), 8);
	KT_EXPECT(!strcmp(buf, "No data\n"));

	void *a[3], *b[2];
	for (auto &p : a)
		p = tslab_site_a(c);
	for (auto &p : b)
		p = tslab_site_b(c);
	KT_EXPECT(read_file("/syst/slab/tslab_track/alloc_calls") > 0);
	KT_EXPECT_EQ(site_count("tslab_site_a"), 3);
	KT_EXPECT_EQ(site_count("tslab_site_b"), 2);
	KT_EXPECT(strstr(buf, " pid=1") != nullptr && strstr(buf, " age=") != nullptr);
	// A slot freed and taken again carries the free's track while in use.
	tslab_free_site(c, b[1]);
	b[1] = tslab_site_b(c);
	KT_EXPECT(read_file("/syst/slab/tslab_track/free_calls") > 0);
	KT_EXPECT_EQ(site_count("tslab_free_site"), 1);
	KT_EXPECT_EQ(site_count("<not-available>"), 4);

	// Validation finds an overwritten red zone behind an object in use and
	// puts the pattern back.
	u8 *redzone = (u8 *)a[1] + c->objsize;
	*redzone = 0;
	KT_EXPECT_EQ(kt_write_file("/syst/slab/tslab_track/validate", "1"), 1);
	KT_EXPECT_EQ(*redzone, 0xcc);
	for (auto p : a)
		kmem_cache_free(c, p);
	for (auto p : b)
		kmem_cache_free(c, p);
	KT_EXPECT_EQ(read_file("/syst/slab/tslab_track/alloc_calls"), 8);
	kmem_cache_destroy(c);
}

} // namespace

// ---- /sys/module ----

// Parameters of a pretend built-in unit "tparam".
#define MODULE_PARAM_PREFIX "tparam."
static int tp_count = 3;
static unsigned char tp_small = 7;
static int tp_hidden;
module_param(tp_count, int, 0644);
module_param(tp_small, byte, 0644);
module_param(tp_hidden, int, 0);

namespace {

void test_module_params(struct selftest_ctx *__kt)
{
	KT_EXPECT(kt_exists("/syst/module/tparam/parameters"));
	KT_EXPECT(!kt_exists("/syst/module/tparam/parameters/tp_hidden"));
	KT_EXPECT(kt_exists("/syst/module/8250/parameters/nr_uarts"));
	KT_EXPECT(kt_exists("/syst/module/rcupdate")); // its parameters have no files
	KT_EXPECT(!kt_exists("/syst/module/rcupdate/parameters"));

	KT_EXPECT_EQ(read_file("/syst/module/tparam/parameters/tp_count"), 2);
	KT_EXPECT(!strcmp(buf, "3\n"));
	KT_EXPECT_EQ(kt_write_file("/syst/module/tparam/parameters/tp_count", "42\n"), 3);
	KT_EXPECT_EQ(tp_count, 42);
	KT_EXPECT_EQ(kt_write_file("/syst/module/tparam/parameters/tp_count", "none"), -EINVAL);
	KT_EXPECT_EQ(tp_count, 42);
	// A byte takes what fits in eight bits only.
	KT_EXPECT_EQ(kt_write_file("/syst/module/tparam/parameters/tp_small", "256"), -EINVAL);
	KT_EXPECT_EQ(kt_write_file("/syst/module/tparam/parameters/tp_small", "65"), 2);
	KT_EXPECT_EQ(tp_small, 65);
	KT_EXPECT_EQ(read_file("/syst/module/tparam/parameters/tp_small"), 3);
	KT_EXPECT(!strcmp(buf, "65\n"));
	(void)tp_hidden;
}

} // namespace

KSELFTEST_THREADS(devices)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/syst", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/syst", (char *)"sysfs", 0, nullptr), 0);
	KT_EXPECT(kt_exists("/syst/devices/system"));
	KT_EXPECT(kt_exists("/syst/class"));
	KT_EXPECT(kt_exists("/syst/firmware"));
	test_bus_and_binding(T);
	test_classes(T);
	test_environment_sets(T);
	test_uevent_helper_file(T);
	test_platform(T);
	test_boot_platform_devices(T);
	test_sysdev(T);
	test_clocksource_device(T);
	test_timekeeping_device(T);
	test_interrupt_controller_devices(T);
	test_slab_directories(T);
	test_slab_validate_and_call_sites(T);
	test_cpus(T);
	test_firmware(T);
	test_dma_pools(T);
	test_isa(T);
	test_iomap(T);
	test_managed_irqs(T);
	test_module_params(T);
	KT_EXPECT_EQ(sys_umount((char *)"/syst", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/syst"), 0);
	set_fs(old_fs);
}
