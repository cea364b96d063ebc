// ktime_t: signed 64-bit nanoseconds.
#pragma once
#include <kavix/types.h>
#include <kavix/compiler.h>
typedef s64 ktime_t;
KAPI ktime_t ktime_get(void);
