// Signal delivery for units tested without it: the restart that refuses.
#include "hosted.h"
#include <kavix/errno.h>
#include <asm/thread_info.h>

long do_no_restart_syscall(struct restart_block *param) { return -EINTR; }
