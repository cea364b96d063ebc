// The misc device registry: small drivers that need one node each share
// major 10.
#pragma once

#include <kavix/compiler.h>
#include <kavix/list.h>

struct file_operations;

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct list_head list;
	void *parent;
	void *this_device;
};

// 0, or -EBUSY when the minor is taken or no dynamic minor is left.
KAPI int misc_register(struct miscdevice *misc);
// 0, or -EINVAL when misc is not registered.
KAPI int misc_deregister(struct miscdevice *misc);
KAPI int misc_show(char *buf, int size);
