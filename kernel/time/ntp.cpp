// The kernel clock discipline of the NTP kernel model: a phase-locked loop
// and the adjtime slew steer tick_length, the length of one accumulation
// interval; leap seconds are inserted or deleted at midnight UTC, and a
// synchronised clock is written back to the CMOS clock every 11 minutes.
// Everything here is guarded by xtime_lock.
#include <kavix/timex.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/printk.h>

#include <asm/mc146818rtc.h>

unsigned long tick_usec = USEC_PER_SEC / USER_HZ; // one user tick
unsigned long tick_nsec;
u64 tick_length;
static u64 tick_length_base;

int time_state = TIME_OK;
int time_status = STA_UNSYNC;
static s64 time_offset; // ns << SHIFT_UPDATE
long time_constant = 2;
long time_maxerror = NTP_PHASE_LIMIT;
long time_esterror = NTP_PHASE_LIMIT;
long time_freq; // ppb << SHIFT_NSEC
static long time_reftime;
long time_adjust;

// Shifts the magnitude, so negative values truncate towards zero too.
static inline s64 shift_right(s64 x, int s) { return x < 0 ? -((-x) >> s) : x >> s; }

KAPI void ntp_update_frequency(void)
{
	s64 second_length = ((s64)((u64)tick_usec * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT) +
			    ((s64)CLOCK_TICK_ADJUST << NTP_SCALE_SHIFT) + ((s64)time_freq << (NTP_SCALE_SHIFT - SHIFT_NSEC));
	u64 len = (u64)second_length;
	tick_nsec = (unsigned long)((len / HZ) >> NTP_SCALE_SHIFT);
	tick_length_base = len / NTP_INTERVAL_FREQ;
}

KAPI void ntp_clear(void)
{
	time_adjust = 0;
	time_status |= STA_UNSYNC;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;
	ntp_update_frequency();
	tick_length = tick_length_base;
	time_offset = 0;
}

KAPI u64 current_tick_length(void) { return tick_length; }

// Once a wall-clock second, with xtime already advanced to secs.
KAPI void second_overflow(unsigned long secs)
{
	time_maxerror += MAXERROR_GROWTH;
	if (time_maxerror > NTP_PHASE_LIMIT) {
		time_maxerror = NTP_PHASE_LIMIT;
		time_status |= STA_UNSYNC;
	}

	switch (time_state) {
	case TIME_OK:
		if (time_status & STA_INS)
			time_state = TIME_INS;
		else if (time_status & STA_DEL)
			time_state = TIME_DEL;
		break;
	case TIME_INS:
		if (xtime.tv_sec % 86400 == 0) {
			xtime.tv_sec--;
			wall_to_monotonic.tv_sec++;
			time_state = TIME_OOP;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if ((xtime.tv_sec + 1) % 86400 == 0) {
			xtime.tv_sec++;
			wall_to_monotonic.tv_sec--;
			time_state = TIME_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		time_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL)))
			time_state = TIME_OK;
		break;
	}

	// The phase correction: a fraction of the remaining offset per second.
	tick_length = tick_length_base;
	s64 time_adj = shift_right(time_offset, SHIFT_PLL + time_constant);
	time_offset -= time_adj;
	tick_length += (u64)time_adj << (NTP_SCALE_SHIFT - SHIFT_UPDATE);

	// adjtime: at most MAX_TICKADJ us a second, spread over both intervals.
	constexpr u64 slew = (u64)(MAX_TICKADJ * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
	if (unlikely(time_adjust)) {
		if (time_adjust > MAX_TICKADJ) {
			time_adjust -= MAX_TICKADJ;
			tick_length += slew;
		} else if (time_adjust < -MAX_TICKADJ) {
			time_adjust += MAX_TICKADJ;
			tick_length -= slew;
		} else {
			tick_length += (u64)((s64)time_adjust * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
			time_adjust = 0;
		}
	}
}

// ---- Writing the clock back to the CMOS ------------------------------------------

static void sync_cmos_clock(unsigned long dummy);
static DEFINE_TIMER(sync_cmos_timer, sync_cmos_clock, 0, 0);

// Runs near the middle of a second, when the CMOS clock's own second
// boundary is half a second away and a write lands cleanly.
static void sync_cmos_clock(unsigned long dummy)
{
	if (!ntp_synced())
		return;

	struct timespec now;
	getnstimeofday(&now);
	int fail = 1;
	long from_half = now.tv_nsec - NSEC_PER_SEC / 2;
	if ((from_half < 0 ? -from_half : from_half) <= (long)tick_nsec / 2)
		fail = update_persistent_clock(now);

	struct timespec next;
	next.tv_nsec = (NSEC_PER_SEC / 2) - now.tv_nsec;
	if (next.tv_nsec <= 0)
		next.tv_nsec += NSEC_PER_SEC;
	next.tv_sec = fail ? 0 : 659; // 11 minutes after a write
	if (next.tv_nsec >= NSEC_PER_SEC) {
		next.tv_sec++;
		next.tv_nsec -= NSEC_PER_SEC;
	}
	mod_timer(&sync_cmos_timer, jiffies + timespec_to_jiffies(&next));
}

KAPI void notify_cmos_timer(void)
{
	if (!no_sync_cmos_clock)
		mod_timer(&sync_cmos_timer, jiffies + 1);
}

// ---- adjtimex --------------------------------------------------------------------

KAPI int do_adjtimex(struct timex *txc)
{
	// As for setting the time: the host's alone.
	if (txc->modes && (!capable(CAP_SYS_TIME) || !ve_is_super(get_exec_env())))
		return -EPERM;

	// The single-shot adjtime forms stand alone.
	if ((txc->modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT) {
		if (txc->modes != ADJ_OFFSET_SINGLESHOT && txc->modes != ADJ_OFFSET_SS_READ)
			return -EINVAL;
	}
	if (txc->modes != ADJ_OFFSET_SINGLESHOT && (txc->modes & ADJ_OFFSET)) {
		if (txc->offset <= -MAXPHASE || txc->offset >= MAXPHASE)
			return -EINVAL;
	}
	if (txc->modes & ADJ_TICK) {
		if (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ)
			return -EINVAL;
	}

	int result;
	long save_adjust;
	{
		SeqWriteIrqSaveGuard guard(&xtime_lock);
		result = time_state;
		save_adjust = time_adjust;

		if (txc->modes) {
			if (txc->modes & ADJ_STATUS)
				time_status = (txc->status & ~STA_RONLY) | (time_status & STA_RONLY);

			if (txc->modes & ADJ_FREQUENCY) {
				if (txc->freq > MAXFREQ || txc->freq < -MAXFREQ) {
					result = -EINVAL;
					goto leave;
				}
				// 64 bits: the largest frequency times 1000 does not fit a long.
				time_freq = (long)(((s64)txc->freq * NSEC_PER_USEC) >> (SHIFT_USEC - SHIFT_NSEC));
			}

			if (txc->modes & ADJ_MAXERROR) {
				if (txc->maxerror < 0 || txc->maxerror >= NTP_PHASE_LIMIT) {
					result = -EINVAL;
					goto leave;
				}
				time_maxerror = txc->maxerror;
			}

			if (txc->modes & ADJ_ESTERROR) {
				if (txc->esterror < 0 || txc->esterror >= NTP_PHASE_LIMIT) {
					result = -EINVAL;
					goto leave;
				}
				time_esterror = txc->esterror;
			}

			if (txc->modes & ADJ_TIMECONST) {
				if (txc->constant < 0) {
					result = -EINVAL;
					goto leave;
				}
				time_constant = txc->constant + 4 < MAXTC ? txc->constant + 4 : MAXTC;
			}

			// The read-only single-shot form reports the slew and must not
			// feed whatever the offset field holds into the loop.
			if ((txc->modes & ADJ_OFFSET) && txc->modes != ADJ_OFFSET_SS_READ) {
				if (txc->modes == ADJ_OFFSET_SINGLESHOT) {
					time_adjust = txc->offset;
				} else if (time_status & STA_PLL) {
					time_offset = (s64)txc->offset * NSEC_PER_USEC;
					if (time_offset > (s64)MAXPHASE * NSEC_PER_USEC)
						time_offset = (s64)MAXPHASE * NSEC_PER_USEC;
					if (time_offset < -(s64)MAXPHASE * NSEC_PER_USEC)
						time_offset = -(s64)MAXPHASE * NSEC_PER_USEC;

					if ((time_status & STA_FREQHOLD) || time_reftime == 0)
						time_reftime = xtime.tv_sec;
					long mtemp = xtime.tv_sec - time_reftime;
					time_reftime = xtime.tv_sec;

					s64 freq_adj = time_offset * mtemp;
					freq_adj = shift_right(freq_adj, time_constant * 2 + (SHIFT_PLL + 2) * 2 - SHIFT_NSEC);
					if (mtemp >= MINSEC && ((time_status & STA_FLL) || mtemp > MAXSEC))
						freq_adj += (time_offset << (SHIFT_NSEC - SHIFT_FLL)) / mtemp;
					freq_adj += time_freq;
					if (freq_adj > MAXFREQ_NSEC)
						freq_adj = MAXFREQ_NSEC;
					if (freq_adj < -MAXFREQ_NSEC)
						freq_adj = -MAXFREQ_NSEC;
					time_freq = (long)freq_adj;
					time_offset = (time_offset / NTP_INTERVAL_FREQ) << SHIFT_UPDATE;
				}
			}

			if (txc->modes & ADJ_TICK)
				tick_usec = txc->tick;

			if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
				ntp_update_frequency();
		}
	leave:
		if ((time_status & (STA_UNSYNC | STA_CLOCKERR)) && result >= 0)
			result = TIME_ERROR;

		if (txc->modes == ADJ_OFFSET_SINGLESHOT || txc->modes == ADJ_OFFSET_SS_READ)
			txc->offset = save_adjust;
		else
			txc->offset = (long)(((time_offset >> SHIFT_UPDATE) * NTP_INTERVAL_FREQ) / 1000);
		txc->freq = (time_freq / NSEC_PER_USEC) << (SHIFT_USEC - SHIFT_NSEC);
		txc->maxerror = time_maxerror;
		txc->esterror = time_esterror;
		txc->status = time_status;
		txc->constant = time_constant;
		txc->precision = 1;
		txc->tolerance = MAXFREQ;
		txc->tick = tick_usec;

		// No pulse-per-second support.
		txc->ppsfreq = 0;
		txc->jitter = 0;
		txc->shift = 0;
		txc->stabil = 0;
		txc->jitcnt = 0;
		txc->calcnt = 0;
		txc->errcnt = 0;
		txc->stbcnt = 0;
	}

	do_gettimeofday(&txc->time);
	notify_cmos_timer();
	return result;
}
