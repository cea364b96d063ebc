// Root mounting and RAM-disk images at start-up: what the root mount and
// the initrd loader share.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>

#define Root_RAM0 MKDEV(1, 0)
#define FLOPPY_MAJOR 2

KAPI dev_t ROOT_DEV;
KAPI int root_mountflags;
KAPI int rd_doload;

KAPI dev_t name_to_dev_t(const char *name);
KAPI int create_dev(const char *name, dev_t dev);
KAPI void mount_block_root(const char *name, int flags);
KAPI void mount_root(void);

KAPI int initrd_load(void);
KAPI int rd_load_disk(int n);
KAPI int rd_load_image(const char *from);
