// Character devices: claimed device-number ranges with a driver name, and
// the cdev objects that device inodes are bound to on first open.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/kobject.h>

// Declares both halves of a driver's setup, claiming device numbers by range and attaching a cdev
// that serves them, with the calls that undo each and the open path from an inode.
struct file_operations;
struct inode;
struct module;
struct seq_file;

struct cdev {
	struct kobject kobj;
	struct module *owner;
	const struct file_operations *ops;
	struct list_head list;
	// First number served; with count the range runs to dev + count - 1, so a count of 4 from
	// minor 0 covers minors 0 to 3.
	dev_t dev;
	unsigned int count;
};

#define CHRDEV_MAJOR_HASH_SIZE 255

KAPI int register_chrdev_region(dev_t from, unsigned count, const char *name);
// No major is passed in: the first number of the range comes back through dev.
KAPI int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
KAPI void unregister_chrdev_region(dev_t from, unsigned count);
KAPI int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
KAPI int unregister_chrdev(unsigned int major, const char *name);
KAPI struct cdev *cdev_alloc(void);
KAPI void cdev_init(struct cdev *cdev, const struct file_operations *fops);
KAPI int cdev_add(struct cdev *p, dev_t dev, unsigned count);
KAPI void cdev_del(struct cdev *p);
KAPI struct cdev *cdev_get(struct cdev *p);
KAPI void cdev_put(struct cdev *p);
KAPI int chrdev_open(struct inode *inode, struct file *filp);
KAPI void cd_forget(struct inode *inode);
KAPI void chrdev_show(struct seq_file *f, int index);
KAPI void chrdev_init(void);
