// Random bytes for the kernel's own use.
#pragma once
#include <kavix/compiler.h>
KAPI void get_random_bytes(void *buf, int nbytes);
