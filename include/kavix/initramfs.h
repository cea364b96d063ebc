// Unpacking cpio "newc" archives into rootfs at start-up: the archive
// linked into the image and the loader's initial RAM disk.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/mm.h>

KAPI char __initramfs_start[], __initramfs_end[];

// The first error text, or null; with check_only nothing is created.
KAPI const char *unpack_to_rootfs(char *buf, unsigned long len, int check_only);
KAPI int populate_rootfs(void);
