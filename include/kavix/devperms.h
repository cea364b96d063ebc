// Device permissions of environments: which character and block devices
// each environment may open, from records in one hash keyed by environment,
// device type and number. The open paths ask get_device_perms_ve; the
// control module sets and clears the records.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/rcupdate.h>

// Bits of a record's type beside the file type: the key holds the major,
// and the minor, of its device.
#define VE_USE_MAJOR 0x8
#define VE_USE_MINOR 0x10
#define VE_USE_MASK (VE_USE_MAJOR | VE_USE_MINOR)

// The request bits of get_device_perms_ve; a record's mask grants 004
// read, 002 write and 010 quota control.
#define MAY_DEV_READ 1
#define MAY_DEV_WRITE 2
#define MAY_DEV_QUOTACTL 4

struct devperms_struct {
	u32 dev; // major in the top 12 bits, minor in the low 20
	u8 mask;
	u32 type;
	u32 veid;
	struct hlist_node hash;
	struct rcu_head rcu;
};

#define DEVPERMS_HASH_SZ 512
KAPI struct hlist_head devperms_hash[DEVPERMS_HASH_SZ];

// 0 when the current environment may open the device with the requested
// access, -EACCES when its record lacks a bit, -ENODEV when none applies.
KAPI [[nodiscard]] int get_device_perms_ve(int dev_type, dev_t dev, int access_mode);
// Adds a record or changes its mask: 0, or -ENOMEM with the table unchanged.
KAPI [[nodiscard]] int set_device_perms_ve(u32 veid, unsigned type, dev_t dev, unsigned mask);
KAPI void clean_device_perms_ve(u32 veid);

struct file_operations;
KAPI const struct file_operations proc_devperms_ops;
// Start-up: the host's records, full access to every device.
KAPI int init_devperms_hash(void);
