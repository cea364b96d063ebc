// Device power management from the init thread, seen through a sysfs
// mount: the order of suspend, late suspend, early resume and resume over
// the class, type and bus callbacks, roll-back after a failing suspend or
// late suspend, a device removed while it is being suspended, the "wakeup"
// file, and which shutdown callback a device gets. Every other device and
// system device is parked off the lists while a pass runs: the machine's
// own must not really be suspended.
#include <kavix/selftest.h>
#include "kfile.h"
#include <kavix/pm.h>
#include <kavix/sysdev.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/irqflags.h>

namespace {

#define T __kt

char log[256];
char buf[256];

void note(const char *what, struct device *dev)
{
	size_t len = strlen(log);
	snprintf(log + len, sizeof(log) - len, "%s:%s ", what, dev->bus_id);
}

// Devices whose callbacks fail, and with which error.
struct device *fail_suspend, *fail_late, *remove_in_suspend;
int fail_error = -EIO;

int bus_suspend(struct device *dev, pm_message_t)
{
	note("s", dev);
	return dev == fail_suspend ? fail_error : 0;
}
int bus_suspend_late(struct device *dev, pm_message_t)
{
	note("l", dev);
	return dev == fail_late ? -EIO : 0;
}
int bus_resume_early(struct device *dev) { return note("e", dev), 0; }
int bus_resume(struct device *dev) { return note("r", dev), 0; }
void bus_shutdown(struct device *dev) { note("bx", dev); }
void drv_shutdown(struct device *dev) { note("dx", dev); }
int drv_probe(struct device *) { return 0; }
// Only pma is bound, so that pmb shows the device without a driver.
int bus_match(struct device *dev, struct device_driver *) { return !strcmp(dev->bus_id, "pma"); }

int cls_suspend(struct device *dev, pm_message_t)
{
	note("cs", dev);
	// Taken off the lists while its own suspend runs.
	if (dev == remove_in_suspend)
		device_del(dev);
	return 0;
}
int cls_resume(struct device *dev) { return note("cr", dev), 0; }
int type_suspend(struct device *dev, pm_message_t) { return note("ts", dev), 0; }
int type_resume(struct device *dev) { return note("tr", dev), 0; }

struct bus_type pmbus = {};
struct device_driver pmdrv = {};
struct dev_class pmclass = {};
struct device_type pmtype = {};

void pm_release(struct device *dev) { kfree(dev); }

struct device *new_dev(const char *name, bool on_bus)
{
	auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
	strlcpy(dev->bus_id, name, BUS_ID_SIZE);
	if (on_bus)
		dev->bus = &pmbus;
	dev->release = pm_release;
	return dev;
}

// The power-management lists and the system devices hold only the test's
// own while parked.
struct list_head parked_active, parked_sys;

void park()
{
	INIT_LIST_HEAD(&parked_active);
	INIT_LIST_HEAD(&parked_sys);
	MutexGuard g(&dpm_list_mtx);
	struct list_head *p, *n;
	for (p = dpm_active.next, n = p->next; p != &dpm_active; p = n, n = p->next) {
		struct device *dev = container_of(p, struct device, power.entry);
		if (dev->bus != &pmbus && dev->cls != &pmclass)
			list_move_tail(p, &parked_active);
	}
	SpinGuard s(&system_subsys.list_lock);
	list_splice_init(&system_subsys.list, &parked_sys);
}

void unpark()
{
	MutexGuard g(&dpm_list_mtx);
	list_splice(&parked_active, &dpm_active);
	SpinGuard s(&system_subsys.list_lock);
	list_splice(&parked_sys, &system_subsys.list);
}

// Whether the newest part of the kernel log holds text.
bool logged(const char *text)
{
	static char tail[512];
	int len = log_buf_get_len();
	int n = len < 511 ? len : 511;
	int got = log_buf_copy(tail, len - n, n);
	tail[got < 0 ? 0 : got] = 0;
	return strstr(tail, text) != nullptr;
}

const pm_message_t suspend = {.event = PM_EVENT_SUSPEND};

int power_down()
{
	local_irq_disable();
	int error = device_power_down(suspend);
	local_irq_enable();
	return error;
}

void power_up()
{
	local_irq_disable();
	device_power_up();
	local_irq_enable();
}

void test_passes(struct selftest_ctx *__kt, struct device *a, struct device *c)
{
	park();
	// Newest first down, oldest first up; each step's callbacks in order.
	log[0] = 0;
	KT_EXPECT_EQ(device_suspend(suspend), 0);
	KT_EXPECT(!strcmp(log, "cs:pmc s:pmb ts:pma s:pma "));
	KT_EXPECT(list_empty(&dpm_active));
	log[0] = 0;
	KT_EXPECT_EQ(power_down(), 0);
	KT_EXPECT(!strcmp(log, "l:pmb l:pma "));
	KT_EXPECT(list_empty(&dpm_off));
	log[0] = 0;
	power_up();
	KT_EXPECT(!strcmp(log, "e:pma e:pmb "));
	log[0] = 0;
	device_resume();
	KT_EXPECT(!strcmp(log, "r:pma tr:pma r:pmb cr:pmc "));
	KT_EXPECT(dpm_active.next == &a->power.entry && dpm_active.prev == &c->power.entry);

	// The first failure stops the pass and brings back what went down; the
	// failing device never left.
	fail_suspend = a;
	fail_error = -EAGAIN;
	log[0] = 0;
	KT_EXPECT_EQ(device_suspend(suspend), -EAGAIN);
	KT_EXPECT(!strcmp(log, "cs:pmc s:pmb ts:pma s:pma r:pmb cr:pmc "));
	KT_EXPECT(logged("<3>Could not suspend device pma: error -11 (please convert to suspend_late)\n"));
	KT_EXPECT(logged("<3>suspend_device(): bus_suspend() returns -11\n"));
	KT_EXPECT(list_empty(&dpm_off));
	KT_EXPECT(dpm_active.next == &a->power.entry && dpm_active.prev == &c->power.entry);
	fail_suspend = nullptr;

	// A failing late step powers up what it took down and reports.
	KT_EXPECT_EQ(device_suspend(suspend), 0);
	fail_late = a;
	log[0] = 0;
	KT_EXPECT_EQ(power_down(), -EIO);
	KT_EXPECT(!strcmp(log, "l:pmb l:pma e:pmb "));
	KT_EXPECT(logged("<3>Could not power down device pma: error -5\n"));
	KT_EXPECT(list_empty(&dpm_off_irq));
	fail_late = nullptr;
	log[0] = 0;
	device_resume();
	KT_EXPECT(!strcmp(log, "r:pma tr:pma r:pmb cr:pmc "));
	unpark();
}

void test_removed_while_suspending(struct selftest_ctx *__kt, struct device *c)
{
	park();
	remove_in_suspend = c;
	log[0] = 0;
	KT_EXPECT_EQ(device_suspend(suspend), 0);
	KT_EXPECT(!strcmp(log, "cs:pmc s:pmb ts:pma s:pma "));
	// It is on no list, and the pass went on without it.
	KT_EXPECT(list_empty(&c->power.entry));
	KT_EXPECT(list_empty(&dpm_active));
	remove_in_suspend = nullptr;
	log[0] = 0;
	device_resume();
	KT_EXPECT(!strcmp(log, "r:pma tr:pma r:pmb "));
	unpark();
	KT_EXPECT(!kt_exists("/syst/class/pmclass/pmc"));
	put_device(c);
}

void test_wakeup_file(struct selftest_ctx *__kt, struct device *a)
{
	const char *path = "/syst/devices/pma/power/wakeup";
	// A device that cannot wake the system: an empty line, and no change.
	KT_EXPECT_EQ(kt_read_file(path, buf, sizeof(buf)), 1);
	KT_EXPECT(!strcmp(buf, "\n"));
	KT_EXPECT_EQ(kt_write_file(path, "enabled"), -EINVAL);
	KT_EXPECT_EQ(a->power.should_wakeup, 0u);

	a->power.can_wakeup = 1;
	KT_EXPECT_EQ(kt_read_file(path, buf, sizeof(buf)), 9);
	KT_EXPECT(!strcmp(buf, "disabled\n"));
	const struct {
		const char *text;
		long result;
		unsigned should;
	} writes[] = {
		{"enabled\n", 8, 1}, {"disabled", 8, 0}, {"enabled", 7, 1}, {"enable", -EINVAL, 1},
		{"enabledx", -EINVAL, 1}, {"disabled\n\n", -EINVAL, 1}, {"disabled\nx", -EINVAL, 1}, {"\n", -EINVAL, 1},
	};
	for (auto &w : writes) {
		KT_EXPECT_EQ(kt_write_file(path, w.text), w.result);
		KT_EXPECT_EQ(a->power.should_wakeup, w.should);
	}
	KT_EXPECT_EQ(kt_read_file(path, buf, sizeof(buf)), 8);
	KT_EXPECT(!strcmp(buf, "enabled\n"));
	a->power.can_wakeup = 0;
}

void test_shutdown(struct selftest_ctx *__kt)
{
	// Only the test's devices are on the host set while this runs.
	struct list_head parked;
	INIT_LIST_HEAD(&parked);
	{
		SpinGuard s(&devices_subsys.list_lock);
		struct kobject *k, *n;
		list_for_each_entry_safe(k, n, &devices_subsys.list, entry) {
			struct device *dev = kobj_to_dev(k);
			if (dev->bus != &pmbus)
				list_move_tail(&k->entry, &parked);
		}
	}
	// pma is bound: with a bus callback only that one runs, the newest first.
	log[0] = 0;
	device_shutdown();
	KT_EXPECT(!strcmp(log, "bx:pmb bx:pma "));
	pmbus.shutdown = nullptr;
	log[0] = 0;
	device_shutdown();
	KT_EXPECT(!strcmp(log, "dx:pma "));
	pmbus.shutdown = bus_shutdown;
	SpinGuard s(&devices_subsys.list_lock);
	list_splice(&parked, &devices_subsys.list);
}

} // namespace

KSELFTEST_THREADS(devpm)
{
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	KT_EXPECT_EQ(sys_mkdir("/syst", 0755), 0);
	KT_EXPECT_EQ(sys_mount((char *)"sysfs", (char *)"/syst", (char *)"sysfs", 0, nullptr), 0);

	pmbus.name = "pmbus";
	pmbus.suspend = bus_suspend;
	pmbus.suspend_late = bus_suspend_late;
	pmbus.resume_early = bus_resume_early;
	pmbus.resume = bus_resume;
	pmbus.shutdown = bus_shutdown;
	pmbus.match = bus_match;
	KT_EXPECT_EQ(bus_register(&pmbus), 0);
	pmdrv.name = "pmdrv";
	pmdrv.bus = &pmbus;
	pmdrv.probe = drv_probe;
	pmdrv.shutdown = drv_shutdown;
	pmclass.name = "pmclass";
	pmclass.suspend = cls_suspend;
	pmclass.resume = cls_resume;
	KT_EXPECT_EQ(class_register(&pmclass), 0);
	pmtype.name = "pmtype";
	pmtype.suspend = type_suspend;
	pmtype.resume = type_resume;

	// pma on the bus with a type, pmb on the bus alone, pmc in a class.
	struct device *a = new_dev("pma", true), *b = new_dev("pmb", true), *c = new_dev("pmc", false);
	a->type = &pmtype;
	c->cls = &pmclass;
	KT_EXPECT_EQ(device_register(a), 0);
	KT_EXPECT_EQ(device_register(b), 0);
	KT_EXPECT_EQ(device_register(c), 0);
	KT_EXPECT(kt_exists("/syst/devices/pma/power/wakeup"));
	KT_EXPECT(kt_exists("/syst/class/pmclass/pmc/power/wakeup"));
	KT_EXPECT_EQ(driver_register(&pmdrv), 0);
	KT_EXPECT(a->driver == &pmdrv && b->driver == nullptr);

	test_wakeup_file(T, a);
	test_passes(T, a, c);
	test_removed_while_suspending(T, c);

	test_shutdown(T);

	driver_unregister(&pmdrv);
	device_unregister(a);
	device_unregister(b);
	KT_EXPECT(!kt_exists("/syst/devices/pma"));
	KT_EXPECT(!kt_exists("/syst/devices/pmb"));
	class_unregister(&pmclass);
	bus_unregister(&pmbus);
	KT_EXPECT_EQ(sys_umount((char *)"/syst", 0), 0);
	KT_EXPECT_EQ(sys_rmdir("/syst"), 0);
	set_fs(old_fs);
}
