// Kexec for units tested without it: no region is kept for a crash kernel.
#include "hosted.h"
#include <kavix/kexec.h>

struct resource crashk_res;
