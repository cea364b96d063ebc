// Module requests for units tested without the loader: nothing can be
// loaded on demand.
#include "hosted.h"
#include <kavix/module.h>
#include <kavix/errno.h>

int request_module(const char *fmt, ...) { return -ENOSYS; }
