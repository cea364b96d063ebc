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

// The lowest free Unix98 index: the index, -ENOMEM, or -EIO at the limit.
KAPI int pty_alloc_index(void);
KAPI void pty_free_index(int index);
// Live Unix98 masters (kernel.pty.nr).
KAPI int pty_nr(void);
