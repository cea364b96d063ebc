// Device power management: the lists that order every registered device
// for system sleep, the passes that suspend and resume them, the "power"
// directory each device has in sysfs, and the shutdown calls made before a
// restart or power-off.
#pragma once

#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/mutex.h>
#include <kavix/device.h>

// The event a pass is made for (pm_message_t.event).
#define PM_EVENT_ON 0
#define PM_EVENT_FREEZE 1   // before a hibernation image is made
#define PM_EVENT_SUSPEND 2
#define PM_EVENT_PRETHAW 3  // before a hibernation image is restored

// A device is on exactly one of these, or on none once removed:
// working (oldest first), suspended and late-suspended (last one first).
KAPI struct list_head dpm_active;
KAPI struct list_head dpm_off;
KAPI struct list_head dpm_off_irq;
KAPI struct mutex dpm_list_mtx; // guards the three lists
KAPI struct mutex dpm_mtx;      // one whole suspend or resume pass at a time

KAPI void device_pm_add(struct device *dev);
KAPI void device_pm_remove(struct device *dev);
KAPI int dpm_sysfs_add(struct device *dev) __must_check;
KAPI void dpm_sysfs_remove(struct device *dev);

// Suspend newest first; an error resumes what was suspended and is returned.
KAPI int device_suspend(pm_message_t state) __must_check;
// With interrupts off: the late step of every suspended device, then the
// system devices; an error brings back what was already taken down.
KAPI int device_power_down(pm_message_t state) __must_check;
KAPI void device_power_up(void);
KAPI void device_resume(void);
KAPI void device_shutdown(void);

KAPI void __suspend_report_result(const char *function, void *fn, int ret);
#define suspend_report_result(fn, ret) __suspend_report_result(__func__, (void *)(fn), ret)
