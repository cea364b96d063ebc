// Allocation flags: how an allocation may wait and which memory it may use.
#pragma once

#include <kavix/types.h>

#define GFP_NOIO 0x10u
#define GFP_ATOMIC 0x20u
#define GFP_NOFS 0x50u
#define GFP_KERNEL 0xd0u
#define GFP_KERNEL_UBC 0x2000d0u
#define GFP_USER 0x200d0u
#define GFP_HIGHUSER 0x200d2u
#define GFP_HIGHUSER_MOVABLE 0x1200d2u
