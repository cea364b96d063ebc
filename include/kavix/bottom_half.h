// Bottom-half (softirq) disabling around data shared with softirq handlers.
#pragma once

#include <kavix/compiler.h>

KAPI void local_bh_disable(void);
KAPI void local_bh_enable(void);
KAPI void local_bh_enable_ip(unsigned long ip);
