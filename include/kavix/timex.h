// The kernel clock discipline: the adjtimex record and its mode and status
// bits, and the NTP state that steers the length of a time-keeping interval.
#pragma once

#include <kavix/time.h>

struct timex {
	unsigned int modes; // ADJ_* bits: which fields to apply
	long offset;        // time offset (usec)
	long freq;          // frequency offset (scaled ppm)
	long maxerror;      // maximum error (usec)
	long esterror;      // estimated error (usec)
	int status;         // STA_* clock status
	long constant;      // PLL time constant
	long precision;     // clock precision (usec), read only
	long tolerance;     // clock frequency tolerance (ppm), read only
	struct timeval time;
	long tick; // usec between clock ticks
	long ppsfreq, jitter;
	int shift;
	long stabil, jitcnt, calcnt, errcnt, stbcnt;
	int pad[12];
};
static_assert(sizeof(timex) == 128, "the adjtimex record is copied whole");

#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TICK 0x4000
#define ADJ_OFFSET_SINGLESHOT 0x8001 // old-fashioned adjtime
#define ADJ_OFFSET_SS_READ 0xa001    // read the remaining adjtime only

#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#ifdef __KAVIX_HOSTED_TEST
#undef STA_RONLY // the C library's timex bits, seen by unit tests, count more bits
#endif
#define STA_RONLY 0x1f00

#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

#define NTP_SCALE_SHIFT 32
#define NTP_INTERVAL_FREQ 2                     // accumulation intervals a second
#define NTP_INTERVAL_LENGTH (NSEC_PER_SEC / NTP_INTERVAL_FREQ)
#define SHIFT_PLL 4
#define SHIFT_FLL 2
#define SHIFT_UPDATE 11 // time_offset is ns << SHIFT_UPDATE
#define SHIFT_USEC 16   // the user's frequency is ppm << SHIFT_USEC
#define SHIFT_NSEC 12   // time_freq is ppb << SHIFT_NSEC
#define MAXTC 10
#define MAXPHASE 512000L        // usec
#define MAXFREQ 0x2000000L      // 512 ppm << SHIFT_USEC
#define MAXFREQ_NSEC 0x7d000000L // 512000 ppb << SHIFT_NSEC
#define MINSEC 256
#define MAXSEC 2048
#define NTP_PHASE_LIMIT 16384000L // usec
#define MAXERROR_GROWTH 512       // usec a second
#define MAX_TICKADJ 500           // usec a second of adjtime slew
#define CLOCK_TICK_ADJUST (-152533L) // ns a second: the PIT's rate against the nominal tick
#define PPM_SCALE 0x2000000L       // the tolerance reported: 512 ppm

KAPI unsigned long tick_usec;
KAPI unsigned long tick_nsec;
KAPI int time_state;
KAPI int time_status;
KAPI long time_maxerror;
KAPI long time_esterror;
KAPI long time_constant;
KAPI long time_freq;
KAPI long time_adjust;
KAPI u64 tick_length;

KAPI void ntp_clear(void);
KAPI void ntp_update_frequency(void);
KAPI void second_overflow(unsigned long secs);
KAPI u64 current_tick_length(void);
KAPI int do_adjtimex(struct timex *txc);
KAPI void notify_cmos_timer(void);

static inline int ntp_synced(void) { return !(time_status & STA_UNSYNC); }
