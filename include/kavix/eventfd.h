// Event counters: a 64-bit count that writers add to and readers drain,
// reachable from user space through a descriptor and from the kernel
// (asynchronous I/O completions signal one).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct file;

// Adds n (clipped so that the count stays below its ceiling) and wakes the
// readers; callable from interrupt context. The amount added, or -EINVAL.
KAPI int eventfd_signal(struct file *file, int n);
// The event counter behind a descriptor (one reference the caller drops),
// ERR_PTR(-EBADF) when it is not open, ERR_PTR(-EINVAL) for another file.
KAPI struct file *eventfd_fget(int fd);
