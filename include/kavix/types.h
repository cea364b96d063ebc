// Fixed-width integer types and the handful of kernel-wide typedefs that every
// header needs. Only compiler-provided freestanding headers are used here.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s8 __s8;
typedef s16 __s16;
typedef s32 __s32;
typedef s64 __s64;

// i386: long and pointers are 32 bits; size_t is unsigned int.
typedef int ssize_t;
typedef int pid_t;
typedef long long loff_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned short umode_t;
typedef unsigned int gfp_t;
typedef unsigned long phys_addr_t;
typedef u64 sector_t;
typedef u32 dev_t;
typedef int key_t;

static_assert(sizeof(long) == 4, "orvane is a 32-bit kernel");
static_assert(sizeof(void *) == 4, "orvane is a 32-bit kernel");
static_assert(sizeof(size_t) == 4, "orvane is a 32-bit kernel");
