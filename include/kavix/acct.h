// BSD process accounting: one 64-byte record appended to the accounting file
// for every thread group that ends, with the encodings its fields use.
#pragma once
#include <kavix/compiler.h>
#include <kavix/types.h>

// The record (version 2, little-endian), written as one unit.
struct acct_v2 {
	char ac_flag;
	char ac_version;
	u16 ac_uid16, ac_gid16;
	u16 ac_tty;
	u32 ac_btime; // start, seconds since the epoch
	u16 ac_utime, ac_stime, ac_etime; // comp_t, in 1/ac_ahz s
	u16 ac_mem;                       // comp_t, KB
	u16 ac_io, ac_rw;
	u16 ac_minflt, ac_majflt, ac_swaps;
	u16 ac_ahz;
	u32 ac_exitcode;
	char ac_comm[17];
	u8 ac_etime_hi;  // elapsed as comp2_t: bits 16-23
	u16 ac_etime_lo; // and bits 0-15
	u32 ac_uid, ac_gid;
} __packed;
static_assert(sizeof(struct acct_v2) == 64, "the accounting record is 64 bytes");
static_assert(__builtin_offsetof(struct acct_v2, ac_comm) == 36 && __builtin_offsetof(struct acct_v2, ac_uid) == 56);

#define ACCT_VERSION 2
#define AHZ 100
// ac_flag
#define AFORK 0x01 // forked but did not exec
#define ASU 0x02   // used superuser privileges
#define ACORE 0x08 // dumped core
#define AXSIG 0x10 // killed by a signal

// What a thread group gathers from its threads as they exit (in its
// signal record, under the signal-hand lock).
struct pacct_struct {
	int ac_flag;
	long ac_exitcode;
	unsigned long ac_mem; // KB, taken when the group dies
	unsigned long ac_utime, ac_stime; // ticks
	unsigned long ac_minflt, ac_majflt;
};

// A new thread group's sums start empty.
static inline void acct_init_pacct(struct pacct_struct *pacct) { *pacct = {}; }

// The sysctl kernel.acct: resume and suspend thresholds (percent of the
// file system's blocks free) and the seconds between free-space checks.
enum { ACCT_RESUME, ACCT_SUSPEND, ACCT_TIMEOUT };
KAPI int acct_parm[3];

// comp_t: a 3-bit base-8 exponent over a 13-bit mantissa, rounded.
static constexpr u16 encode_comp_t(unsigned long value)
{
	int exp = 0, rnd = 0;
	while (value > 0x1fff) {
		rnd = (int)(value & (1 << 2));
		value >>= 3;
		exp++;
	}
	if (rnd && (++value > 0x1fff)) {
		value >>= 3;
		exp++;
	}
	return (u16)((exp << 13) + value);
}

// comp2_t: a 5-bit base-2 exponent over a 20-bit mantissa whose top bit is
// implied for non-zero exponents; 0xffffff when too large.
static constexpr u32 encode_comp2_t(u64 value)
{
	int exp = value > 0x7ffff ? 1 : 0, rnd = 0;
	while (value > 0xfffff) {
		rnd = (int)(value & 1);
		value >>= 1;
		exp++;
	}
	if (rnd && (++value > 0xfffff)) {
		value >>= 1;
		exp++;
	}
	if (exp > 31)
		return 0xffffff;
	return (u32)((value & 0x7ffff) | ((u32)exp << 19));
}

// The free-space check: -1 at or below the suspend share of the blocks
// free (pause), 1 at or above the resume share (resume), 0 between (stay).
static constexpr int acct_space_verdict(u64 blocks, u64 avail, int resume_pct, int suspend_pct)
{
	u64 suspend = blocks * (u64)suspend_pct / 100, resume = blocks * (u64)resume_pct / 100;
	return avail <= suspend ? -1 : avail >= resume ? 1 : 0;
}

struct vfsmount;
struct super_block;
KAPI asmlinkage long sys_acct(const char *name);
KAPI void acct_collect(long exitcode, int group_dead);
// Whether a file takes records now: an ending group that finds none gathers
// no share for the record it would not write.
KAPI bool acct_recording(void);
KAPI void acct_process(void);
KAPI void acct_auto_close_mnt(struct vfsmount *m);
KAPI void acct_auto_close(struct super_block *sb);
