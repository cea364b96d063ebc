// Each registered device's "power" directory. Its "wakeup" file shows and
// sets whether a device able to wake the system is allowed to.
#include <kavix/pm.h>
#include <kavix/sysfs.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>

namespace {

ssize_t wake_show(struct device *dev, struct device_attribute *, char *buf)
{
	if (!dev->power.can_wakeup)
		return sprintf(buf, "\n");
	return sprintf(buf, "%s\n", dev->power.should_wakeup ? "enabled" : "disabled");
}

// The whole word, with at most a newline after it.
ssize_t wake_store(struct device *dev, struct device_attribute *, const char *buf, size_t n)
{
	if (!dev->power.can_wakeup)
		return -EINVAL;
	size_t len = n;
	if (len && buf[len - 1] == '\n')
		len--;
	if (len == 7 && !strncmp(buf, "enabled", 7))
		dev->power.should_wakeup = 1;
	else if (len == 8 && !strncmp(buf, "disabled", 8))
		dev->power.should_wakeup = 0;
	else
		return -EINVAL;
	return n;
}

struct device_attribute dev_attr_wakeup = __ATTR(wakeup, 0644, wake_show, wake_store);
struct attribute *power_attrs[] = {&dev_attr_wakeup.attr, nullptr};
const struct attribute_group pm_attr_group = {.name = "power", .attrs = power_attrs};

} // namespace

KAPI int dpm_sysfs_add(struct device *dev) { return sysfs_create_group(&dev->kobj, &pm_attr_group); }

KAPI void dpm_sysfs_remove(struct device *dev) { sysfs_remove_group(&dev->kobj, &pm_attr_group); }
