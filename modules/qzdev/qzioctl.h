// The container control device's handler registry, for the modules that
// serve its ioctls: each registers one record per ioctl type byte (bits
// 8-15 of a command number), newest first, and the device hands every
// command of that type to the newest record while pinning its owner.
//
// The device checks nothing but that its opener is in the host
// environment: a handler checks its caller's capabilities itself, for
// every command it serves.
#pragma once

#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/compiler.h>

struct file;
struct module;

struct qzioctlinfo {
	u8 type;
	long (*ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	struct module *owner; // null for code that cannot be unloaded
	struct list_head list;
};

// The record stays the registering module's, and must stay registered
// until qzioctl_unregister, which is harmless a second time.
KAPI void qzioctl_register(struct qzioctlinfo *inf);
KAPI void qzioctl_unregister(struct qzioctlinfo *inf);

// The device's dispatch: the handler's result, or -ENOTTY (-ENOIOCTLCMD for
// the compat path) when no live record serves the type.
KAPI long qzctl_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
KAPI long compat_qzctl_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
