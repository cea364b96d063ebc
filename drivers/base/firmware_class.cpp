// Firmware loading. Each request is a device of the class "firmware" below
// the device that asked; the request's thread sleeps until the agent has
// written the image and "0" to "loading", aborts, or the timeout fires.
// fw_lock orders the agent's writes with the hand-over of the image, after
// which the files answer -ENODEV until the device is gone.
#include "base.h"
#include <kavix/firmware.h>
#include <kavix/completion.h>
#include <kavix/timer.h>
#include <kavix/mutex.h>
#include <kavix/kthread.h>
#include <kavix/sched.h>
#include <kavix/kernel.h>
#include <kavix/module.h>
#include <kavix/vmalloc.h>
#include <kavix/capability.h>
#include <kavix/bitops.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/jiffies.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>

namespace {

// Gets an image from user space through two sysfs files. _request_firmware registers a temporary
// device carrying a fw_request, sleeps on its completion, then hands the filled struct firmware to
// the caller or frees it. Meanwhile the agent works through the file handlers: "loading" starts,
// ends or aborts the transfer, and "data" fills a buffer that grows as needed.
// request_firmware_nowait takes the same path in a kernel thread and reports through a callback.
enum { FW_STATUS_LOADING, FW_STATUS_DONE, FW_STATUS_ABORT };

int loading_timeout = 60; // seconds; 0: wait without limit

DEFINE_MUTEX(fw_lock);

struct fw_request {
	char fw_id[FIRMWARE_NAME_MAX];
	struct completion completion;
	// Each request has its own copy of firmware_attr_data_tmpl, as sysfs is given this address.
	struct bin_attribute attr_data;
	// Set to null under fw_lock at the hand-over; from then on the handlers must not touch the
	// image.
	struct firmware *fw;
	// The FW_STATUS_ values are bit numbers, not masks: abort alone makes this 4.
	unsigned long status;
	// Bytes allocated for fw->data, in whole pages; fw->size says how far the image reaches.
	int alloc_size;
	struct timer_list timeout;
};

void fw_load_abort(struct fw_request *fw_priv)
{
	set_bit(FW_STATUS_ABORT, &fw_priv->status);
	// The sleeper tests ABORT after it wakes, so the bit must be visible before the completion is.
	smp_mb();
	complete(&fw_priv->completion);
}

ssize_t firmware_timeout_show(struct dev_class *, char *buf) { return sprintf(buf, "%d\n", loading_timeout); }

ssize_t firmware_timeout_store(struct dev_class *, const char *buf, size_t count)
{
	// Text without a number gives 0, and a negative value is raised to 0, so both mean no limit.
	loading_timeout = simple_strtol(buf, nullptr, 10);
	if (loading_timeout < 0)
		loading_timeout = 0;
	return count;
}

const struct class_attribute class_attr_timeout = __ATTR(timeout, 0644, firmware_timeout_show, firmware_timeout_store);

// Runs when the last reference to the device goes. The request lives as long as its device, so a
// handler that still holds the device can read fw_priv and find fw null.
void fw_dev_release(struct device *dev)
{
	kfree(dev_get_drvdata(dev));
	kfree(dev);
}

int firmware_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	auto *fw_priv = (struct fw_request *)dev_get_drvdata(dev);
	if (add_uevent_var(env, "FIRMWARE=%s", fw_priv->fw_id))
		return -ENOMEM;
	if (add_uevent_var(env, "TIMEOUT=%i", loading_timeout))
		return -ENOMEM;
	return 0;
}

struct dev_class firmware_class = {};

ssize_t firmware_loading_show(struct device *dev, struct device_attribute *, char *buf)
{
	auto *fw_priv = (struct fw_request *)dev_get_drvdata(dev);
	return sprintf(buf, "%d\n", test_bit(FW_STATUS_LOADING, &fw_priv->status));
}

ssize_t firmware_loading_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	auto *fw_priv = (struct fw_request *)dev_get_drvdata(dev);
	int loading = simple_strtol(buf, nullptr, 10);
	switch (loading) {
	case 1: {
		MutexGuard g(&fw_lock);
		if (!fw_priv->fw)
			break;
		// A 1 starts over: whatever an earlier attempt had written is dropped.
		vfree(fw_priv->fw->data);
		fw_priv->fw->data = nullptr;
		fw_priv->fw->size = 0;
		fw_priv->alloc_size = 0;
		set_bit(FW_STATUS_LOADING, &fw_priv->status);
		break;
	}
	case 0:
		// A 0 counts only after a 1. Otherwise it falls through, is reported as unexpected and
		// aborts the request.
		if (test_bit(FW_STATUS_LOADING, &fw_priv->status)) {
			complete(&fw_priv->completion);
			clear_bit(FW_STATUS_LOADING, &fw_priv->status);
			break;
		}
		[[fallthrough]];
	default:
		printk(KERN_ERR "%s: unexpected value (%d)\n", "firmware_loading_store", loading);
		[[fallthrough]];
	// -1 is the agent's regular way to give up, so it aborts without the message.
	case -1:
		fw_load_abort(fw_priv);
		break;
	}
	return count;
}

struct device_attribute dev_attr_loading = __ATTR(loading, 0644, firmware_loading_show, firmware_loading_store);

ssize_t firmware_data_read(struct kobject *kobj, struct bin_attribute *, char *buffer, loff_t offset, size_t count)
{
	auto *fw_priv = (struct fw_request *)dev_get_drvdata(kobj_to_dev(kobj));
	MutexGuard g(&fw_lock);
	struct firmware *fw = fw_priv->fw;
	// DONE closes the files as soon as a request with an event wakes up, before fw is cleared.
	if (!fw || test_bit(FW_STATUS_DONE, &fw_priv->status))
		return -ENODEV;
	if (offset < 0 || offset > (loff_t)fw->size)
		return 0;
	// offset is at most size here, so the subtraction cannot wrap. For a 5000-byte image, a read
	// of 4096 at offset 4096 gives 904 bytes, and one at 5000 gives 0, the end of the file.
	if (count > fw->size - offset)
		count = fw->size - offset;
	memcpy(buffer, fw->data + offset, count);
	return count;
}

// The caller holds fw_lock, as the buffer is replaced and the old one freed. It grows only; the
// bytes written so far are copied over.
int fw_realloc_buffer(struct fw_request *fw_priv, int min_size)
{
	if (min_size <= fw_priv->alloc_size)
		return 0;
	// With 4096-byte pages, 5000 becomes 8192, so small writes that follow need no new buffer.
	int size = ALIGN(min_size, PAGE_SIZE);
	auto *new_data = (u8 *)vmalloc(size);
	if (!new_data) {
		printk(KERN_ERR "%s: unable to alloc buffer\n", "fw_realloc_buffer");
		// The image can no longer be completed, so the sleeper is woken now and not left to the
		// timeout.
		fw_load_abort(fw_priv);
		return -ENOMEM;
	}
	fw_priv->alloc_size = size;
	if (fw_priv->fw->data)
		memcpy(new_data, fw_priv->fw->data, fw_priv->fw->size);
	vfree(fw_priv->fw->data);
	fw_priv->fw->data = new_data;
	return 0;
}

ssize_t firmware_data_write(struct kobject *kobj, struct bin_attribute *, char *buffer, loff_t offset, size_t count)
{
	auto *fw_priv = (struct fw_request *)dev_get_drvdata(kobj_to_dev(kobj));
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	MutexGuard g(&fw_lock);
	struct firmware *fw = fw_priv->fw;
	if (!fw || test_bit(FW_STATUS_DONE, &fw_priv->status))
		return -ENODEV;
	// An image past what one buffer size can say is no image.
	if (offset < 0 || offset > __INT_MAX__ - (loff_t)PAGE_SIZE - (loff_t)count)
		return -EFBIG;
	// The limit above leaves a page of headroom, so neither the int argument nor its rounding to
	// whole pages overflows.
	int retval = fw_realloc_buffer(fw_priv, offset + count);
	if (retval)
		return retval;
	memcpy(fw->data + offset, buffer, count);
	// Rewriting earlier bytes must not shrink the image: 100 bytes written at offset 0 leave a
	// size of 5000 as it is.
	fw->size = max_t(size_t, offset + count, fw->size);
	return count;
}

const struct bin_attribute firmware_attr_data_tmpl = {
	.attr = {.name = "data", .owner = nullptr, .mode = 0644},
	.size = 0,
	.private_data = nullptr,
	.read = firmware_data_read,
	.write = firmware_data_write,
	.mmap = nullptr,
};

void firmware_class_timeout(unsigned long data) { fw_load_abort((struct fw_request *)data); }

int fw_register_device(struct device **dev_p, const char *fw_name, struct device *device)
{
	*dev_p = nullptr;
	auto *fw_priv = (struct fw_request *)kzalloc(sizeof(struct fw_request), GFP_KERNEL);
	auto *f_dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
	if (!fw_priv || !f_dev) {
		printk(KERN_ERR "%s: kmalloc failed\n", "fw_register_device");
		kfree(fw_priv);
		kfree(f_dev);
		return -ENOMEM;
	}
	init_completion(&fw_priv->completion);
	fw_priv->attr_data = firmware_attr_data_tmpl;
	strlcpy(fw_priv->fw_id, fw_name, FIRMWARE_NAME_MAX);
	setup_timer(&fw_priv->timeout, firmware_class_timeout, (unsigned long)fw_priv);

	// From here on the device is reference counted and fw_dev_release frees both objects, so error
	// paths must drop the reference and not call kfree.
	device_initialize(f_dev);
	strlcpy(f_dev->bus_id, device->bus_id, BUS_ID_SIZE);
	f_dev->parent = device;
	f_dev->cls = &firmware_class;
	dev_set_drvdata(f_dev, fw_priv);
	// The event is held back until both files exist; an agent told sooner might not find them.
	f_dev->uevent_suppress = 1;
	int retval = device_add(f_dev);
	if (retval) {
		printk(KERN_ERR "%s: device_register failed\n", "fw_register_device");
		put_device(f_dev); // its release frees both
		return retval;
	}
	*dev_p = f_dev;
	return 0;
}

int fw_setup_device(struct firmware *fw, struct device **dev_p, const char *fw_name, struct device *device,
		    int uevent)
{
	*dev_p = nullptr;
	struct device *f_dev;
	int retval = fw_register_device(&f_dev, fw_name, device);
	if (retval)
		return retval;
	auto *fw_priv = (struct fw_request *)dev_get_drvdata(f_dev);
	// Set before the files are created, so that the first write already finds an image to fill.
	fw_priv->fw = fw;
	retval = sysfs_create_bin_file(&f_dev->kobj, &fw_priv->attr_data);
	if (retval) {
		printk(KERN_ERR "%s: sysfs_create_bin_file failed\n", "fw_setup_device");
		device_unregister(f_dev);
		return retval;
	}
	retval = device_create_file(f_dev, &dev_attr_loading);
	if (retval) {
		printk(KERN_ERR "%s: device_create_file failed\n", "fw_setup_device");
		device_unregister(f_dev);
		return retval;
	}
	if (uevent)
		f_dev->uevent_suppress = 0;
	*dev_p = f_dev;
	return 0;
}

// Sleeps until the request ends. Unless firmware_p itself is null, a failure leaves *firmware_p
// null; request_firmware_work_func relies on this when it releases fw whatever the result.
int _request_firmware(const struct firmware **firmware_p, const char *name, struct device *device, int uevent)
{
	if (!firmware_p)
		return -EINVAL;
	auto *firmware = (struct firmware *)kzalloc(sizeof(struct firmware), GFP_KERNEL);
	*firmware_p = firmware;
	if (!firmware) {
		printk(KERN_ERR "%s: kmalloc(struct firmware) failed\n", "_request_firmware");
		return -ENOMEM;
	}
	struct device *f_dev;
	int retval = fw_setup_device(firmware, &f_dev, name, device, uevent);
	if (retval) {
		kfree(firmware);
		*firmware_p = nullptr;
		return retval;
	}
	auto *fw_priv = (struct fw_request *)dev_get_drvdata(f_dev);

	if (uevent) {
		if (loading_timeout > 0) {
			// Armed before the event goes out, so the limit includes the time the agent takes to
			// start.
			fw_priv->timeout.expires = jiffies + loading_timeout * HZ;
			add_timer(&fw_priv->timeout);
		}
		kobject_uevent(&f_dev->kobj, KOBJ_ADD);
		wait_for_completion(&fw_priv->completion);
		set_bit(FW_STATUS_DONE, &fw_priv->status);
		// The timer's handler uses fw_priv, which may be freed by device_unregister below, so it
		// must have finished by then.
		del_timer_sync(&fw_priv->timeout);
	} else {
		// With no event and no timer, this waits until someone finds the files and ends the
		// request.
		wait_for_completion(&fw_priv->completion);
	}

	{
		MutexGuard g(&fw_lock);
		// An empty image counts as missing, as when 1 and then 0 are written with no data in
		// between.
		if (!fw_priv->fw->size || test_bit(FW_STATUS_ABORT, &fw_priv->status)) {
			retval = -ENOENT;
			release_firmware(fw_priv->fw);
			*firmware_p = nullptr;
		}
		// Holding fw_lock means no write is halfway through the buffer, and later ones see null.
		fw_priv->fw = nullptr;
	}
	device_unregister(f_dev);
	return retval;
}

struct firmware_work {
	struct module *module;
	const char *name;
	struct device *device;
	void *context;
	void (*cont)(const struct firmware *fw, void *context);
	int uevent;
};

int request_firmware_work_func(void *arg)
{
	auto *fw_work = (struct firmware_work *)arg;
	const struct firmware *fw;
	int ret = _request_firmware(&fw, fw_work->name, fw_work->device, fw_work->uevent);
	fw_work->cont(ret ? nullptr : fw, fw_work->context);
	// The callback copied what it keeps.
	release_firmware(fw);
	// cont may be code of this module, so the reference is kept until it has returned.
	module_put(fw_work->module);
	kfree(fw_work);
	return ret;
}

} // namespace

KAPI int request_firmware(const struct firmware **firmware_p, const char *name, struct device *device)
{
	return _request_firmware(firmware_p, name, device, 1);
}

KAPI void release_firmware(const struct firmware *fw)
{
	if (fw) {
		vfree(fw->data);
		kfree(fw);
	}
}

// name, device and context are kept as plain pointers, so they must stay valid until the thread
// has finished with them.
KAPI int request_firmware_nowait(struct module *module, int uevent, const char *name, struct device *device,
				 void *context, void (*cont)(const struct firmware *fw, void *context))
{
	auto *fw_work = (struct firmware_work *)kmalloc(sizeof(struct firmware_work), GFP_ATOMIC);
	if (!fw_work)
		return -ENOMEM;
	if (!try_module_get(module)) {
		kfree(fw_work);
		return -EFAULT;
	}
	*fw_work = {module, name, device, context, cont, uevent};
	struct task_struct *task = kthread_run(request_firmware_work_func, fw_work, "firmware/%s", name);
	if (IS_ERR(task)) {
		// This failure is reported twice, through cont and through the return value; the two above
		// never call cont.
		fw_work->cont(nullptr, fw_work->context);
		module_put(fw_work->module);
		kfree(fw_work);
		return PTR_ERR(task);
	}
	return 0;
}

KAPI int __init firmware_class_init(void)
{
	// The callbacks must be in place before the class is registered, as request devices depend on
	// them for their event and their release.
	firmware_class.name = "firmware";
	firmware_class.dev_uevent = firmware_uevent;
	firmware_class.dev_release = fw_dev_release;
	int error = class_register(&firmware_class);
	if (error) {
		printk(KERN_ERR "%s: class_register failed\n", "firmware_class_init");
		return error;
	}
	error = class_create_file(&firmware_class, &class_attr_timeout);
	if (error) {
		printk(KERN_ERR "%s: class_create_file failed\n", "firmware_class_init");
		class_unregister(&firmware_class);
	}
	return error;
}
subsys_initcall(firmware_class_init);

KAPI void firmware_class_exit(void) { class_unregister(&firmware_class); }
