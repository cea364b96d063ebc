// The system-information record of the sysinfo call, as user space sees it.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

#define SI_LOAD_SHIFT 16
struct sysinfo {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram;
	unsigned long freeram;
	unsigned long sharedram;
	unsigned long bufferram;
	unsigned long totalswap;
	unsigned long freeswap;
	unsigned short procs;
	unsigned short pad;
	unsigned long totalhigh;
	unsigned long freehigh;
	unsigned int mem_unit;
	char _f[8];
};
static_assert(sizeof(struct sysinfo) == 64);
static_assert(__builtin_offsetof(struct sysinfo, procs) == 40);
static_assert(__builtin_offsetof(struct sysinfo, totalhigh) == 44);
static_assert(__builtin_offsetof(struct sysinfo, mem_unit) == 52);

// The swap totals.
KAPI void si_swapinfo(struct sysinfo *val);
