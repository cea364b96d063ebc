// Pseudo-terminals: the legacy and Unix98 pty drivers, the Unix98 index map
// and the limits of the kernel.pty sysctl directory.
#pragma once

#include <kavix/compiler.h>

struct tty_driver;
struct tty_struct;

KAPI struct tty_driver *ptm_driver;
KAPI struct tty_driver *pts_driver;
KAPI int pty_limit;    // kernel.pty.max
KAPI int legacy_count; // pty.legacy_count

struct ve_struct;

// The lowest free Unix98 index of the caller's environment: the index,
// -ENOMEM, -EIO at the limit, or -ENODEV when the environment has no ptys.
KAPI int pty_alloc_index(void);
// Gives an index back to the map of the environment that owns the pair.
KAPI void pty_free_index(struct ve_struct *ve, int index);
KAPI void prepare_pty(void);
// An environment's own Unix98 drivers and index map, for the container
// control module: 0 or -ENOMEM; fini gives -EBUSY while a pair is open.
KAPI int init_ve_pty(struct ve_struct *ve);
KAPI int fini_ve_pty(struct ve_struct *ve);
// Live Unix98 masters (kernel.pty.nr).
KAPI int pty_nr(void);
