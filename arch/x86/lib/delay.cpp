// Busy-wait delays: a counted loop until the time-stamp counter is set up,
// then spinning on the counter itself.
#include <kavix/delay.h>
#include <kavix/types.h>
#include <asm/msr.h>
#include <asm/processor.h>

// Until calibration a rough figure; calibrate_delay replaces it.
unsigned long loops_per_jiffy = (1 << 12);

static void delay_loop(unsigned long loops)
{
	int d0;
	__asm__ __volatile__("\tjmp 1f\n"
			     ".align 16\n"
			     "1:\tjmp 2f\n"
			     ".align 16\n"
			     "2:\tdecl %0\n\tjns 2b"
			     : "=&a"(d0)
			     : "0"(loops));
}

static inline unsigned long rdtsc_low(void) { return (unsigned long)__native_read_tsc(); }

static void delay_tsc(unsigned long loops)
{
	unsigned long bclock = rdtsc_low();
	while (rdtsc_low() - bclock < loops)
		cpu_relax();
}

static void (*delay_fn)(unsigned long) = delay_loop;

KAPI void use_tsc_delay(void) { delay_fn = delay_tsc; }

KAPI int read_current_timer(unsigned long *timer_val)
{
	if (delay_fn == delay_tsc) {
		*timer_val = rdtsc_low();
		return 0;
	}
	return -1;
}

KAPI void __delay(unsigned long loops) { delay_fn(loops); }

// xloops is microseconds scaled by 2^32/10^6.
KAPI void __const_udelay(unsigned long xloops)
{
	u64 product = (u64)(xloops * 4) * (u64)(loops_per_jiffy * (1000 / 4));
	__delay((unsigned long)(product >> 32) + 1);
}

KAPI void __udelay(unsigned long usecs) { __const_udelay(usecs * 0x000010c7); }
KAPI void __ndelay(unsigned long nsecs) { __const_udelay(nsecs * 0x00005); }
