// What user space shares with the beancounters: the resource numbers, the
// functions of the statistics call (513) and the records it reads and
// writes, all 32-bit words.
#pragma once

#include <kavix/types.h>

// Resource numbers: the 24 limited resources, then the internal counters
// that only have a name.
enum {
	UB_KMEMSIZE = 0,
	UB_LOCKEDPAGES = 1,
	UB_PRIVVMPAGES = 2,
	UB_SHMPAGES = 3,
	UB_DUMMY = 4,
	UB_NUMPROC = 5,
	UB_PHYSPAGES = 6,
	UB_VMGUARPAGES = 7,
	UB_OOMGUARPAGES = 8,
	UB_NUMTCPSOCK = 9,
	UB_NUMFLOCK = 10,
	UB_NUMPTY = 11,
	UB_NUMSIGINFO = 12,
	UB_TCPSNDBUF = 13,
	UB_TCPRCVBUF = 14,
	UB_OTHERSOCKBUF = 15,
	UB_DGRAMRCVBUF = 16,
	UB_NUMOTHERSOCK = 17,
	UB_DCACHESIZE = 18,
	UB_NUMFILE = 19,
	UB_RESERVED_20 = 20,
	UB_RESERVED_21 = 21,
	UB_RESERVED_22 = 22,
	UB_NUMXTENT = 23, // "numiptent": named, never charged
	UB_RESOURCES = 24,

	UB_UNUSEDPRIVVM = UB_RESOURCES + 0,
	UB_TMPFSPAGES = UB_RESOURCES + 1,
	UB_SWAPPAGES = UB_RESOURCES + 2,
	UB_HELDPAGES = UB_RESOURCES + 3,
	UB_RESOURCES_NAMED = UB_RESOURCES + 4,
};

// Functions of the statistics call.
#define UBSTAT_READ_ONE 0x10000 // | resource: {start, end, maxheld, failcnt}
#define UBSTAT_READ_ALL 0x20000 // {start, end}, then {maxheld, failcnt} per resource
#define UBSTAT_READ_FULL 0x30000 // {start, end}, then a ubstatparmf per resource
#define UBSTAT_UBLIST 0x40000  // the ids of the top-level beancounters
#define UBSTAT_UBPARMNUM 0x50000 // the number of resources
#define UBSTAT_GETTIME 0x60000   // {start, end, current}: the period times

// The notification request every read (but the id list and the resource
// count) carries: the longest period the caller accepts, in seconds, and
// the signal it wants at the period's end (0: none).
struct ubnotifrq {
	int maxinterval;
	int signum;
};

struct ubstattime {
	u32 start_time;
	u32 end_time;
	u32 cur_time;
};

struct ubstatparm {
	u32 maxheld;
	u32 failcnt;
};

struct ubstatparmf {
	u32 barrier;
	u32 limit;
	u32 held;
	u32 maxheld;
	u32 minheld;
	u32 failcnt;
	u32 __unused1;
	u32 __unused2;
};

static_assert(sizeof(struct ubnotifrq) == 8 && sizeof(struct ubstattime) == 12);
static_assert(sizeof(struct ubstatparm) == 8 && sizeof(struct ubstatparmf) == 32);
