// The devpts file system: the device nodes of pseudo-terminal slaves under
// /dev/pts, one per slave named by its number, one instance per environment.
#pragma once

#include <kavix/compiler.h>

struct tty_struct;
struct file_system_type;

#define DEVPTS_SUPER_MAGIC 0x1cd1

KAPI struct file_system_type devpts_fs_type;
// Makes /dev/pts/<index> for a new slave: 0 or -ENOMEM.
KAPI int devpts_pty_new(struct tty_struct *tty);
// The slave tty behind a node, or null.
KAPI struct tty_struct *devpts_get_tty(int number);
KAPI void devpts_pty_kill(int number);
// Unregisters the type and drops the host's internal mount.
KAPI void exit_devpts_fs(void);
// An environment's own devpts instance, for the container control module:
// 0 or the error of registering or mounting its copy of the type.
struct ve_struct;
KAPI int init_ve_devpts(struct ve_struct *ve);
KAPI void fini_ve_devpts(struct ve_struct *ve);
