// The misc device registry: small drivers that need one node each share
// major 10.
#pragma once

#include <kavix/compiler.h>
#include <kavix/list.h>

struct file_operations;
struct device;
struct class_device;

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct list_head list;
	struct device *parent;
	struct class_device *this_device; // made by misc_register
};

// 0, -EBUSY when the minor is taken or no dynamic minor is left, or the
// error of making the class device.
KAPI int misc_register(struct miscdevice *misc);
// 0, or -EINVAL when misc is not registered.
KAPI int misc_deregister(struct miscdevice *misc);
