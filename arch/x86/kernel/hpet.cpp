// The HPET, when the firmware names one: its main counter as the "hpet"
// clock source and, in legacy replacement mode (timer 0 on line 0), its
// timer 0 as the global clock-event device in place of the PIT. Set up on
// the boot CPU before the others start.
#include <asm/hpet.h>
#include <asm/io.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/paravirt.h>
#include <asm/div64.h>
#include <kavix/clockchips.h>
#include <kavix/clocksource.h>
#include <kavix/delay.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/smp.h>
#include <kavix/string.h>
#include <kavix/time.h>

unsigned long hpet_address;
unsigned long force_hpet_address;
int boot_hpet_disable;
int hpet_force_user;
static void *hpet_virt_address;
static unsigned long hpet_period; // fs per counter tick
static int hpet_legacy_int_enabled;

static int __init hpet_setup(char *str)
{
	if (str) {
		if (!strncmp("disable", str, 7))
			boot_hpet_disable = 1;
		if (!strncmp("force", str, 5))
			hpet_force_user = 1;
	}
	return 1;
}
__setup("hpet=", hpet_setup);

static int __init disable_hpet(char *str)
{
	boot_hpet_disable = 1;
	return 1;
}
__setup("nohpet", disable_hpet);

KAPI unsigned long hpet_readl(unsigned long a) { return readl((char *)hpet_virt_address + a); }
static void hpet_writel(unsigned long d, unsigned long a) { writel(d, (char *)hpet_virt_address + a); }

static bool is_hpet_capable(void) { return !boot_hpet_disable && hpet_address; }

KAPI int is_hpet_enabled(void) { return is_hpet_capable() && hpet_legacy_int_enabled; }

// ---- Clock source ----

static void hpet_start_counter(void)
{
	unsigned long cfg = hpet_readl(HPET_CFG);
	cfg &= ~HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
	cfg |= HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}

// A chipset whose HPET a quirk unhid restores it itself; the counter then
// starts from 0.
static void hpet_restart_counter(void) { hpet_start_counter(); }

static cycle_t read_hpet(void) { return (cycle_t)hpet_readl(HPET_COUNTER); }

static struct clocksource clocksource_hpet = {
	.name = "hpet",
	.rating = 250,
	.read = read_hpet,
	.mask = CLOCKSOURCE_MASK(32),
	.shift = 22,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
	.resume = hpet_restart_counter,
};

static int hpet_clocksource_register(void)
{
	hpet_start_counter();

	// A counter that does not move in 200000 TSC cycles (without a TSC,
	// in some 200 port delays of about a microsecond) is not counting.
	u64 t1 = hpet_readl(HPET_COUNTER);
	if (cpu_has_tsc) {
		u64 start = read_tsc(), now;
		do {
			rep_nop();
			now = read_tsc();
		} while (now - start < 200000UL);
	} else {
		for (int i = 0; i < 200; i++)
			io_delay();
	}
	if (t1 == hpet_readl(HPET_COUNTER)) {
		printk(KERN_WARNING "HPET counter not counting. HPET disabled\n");
		return -ENODEV;
	}

	u64 tmp = (u64)hpet_period << clocksource_hpet.shift;
	do_div(tmp, 1000000);
	clocksource_hpet.mult = (u32)tmp;
	return clocksource_register(&clocksource_hpet);
}

// ---- Clock-event device (timer 0, legacy replacement) ----

// In periodic mode the hardware moves timer 0's comparator on by one period
// at each match. Emulated HPETs raise the line twice when the counter meets
// the comparator exactly (once on the match, once when they advance it a
// moment later), which ran the tick a third fast: an interrupt that finds the
// comparator where the last one left it is that echo.
static int hpet_t0_periodic;
static unsigned long hpet_t0_seen_cmp;

KAPI int hpet_periodic_echo(void)
{
	if (!hpet_t0_periodic)
		return 0;
	unsigned long cmp = hpet_readl(HPET_T0_CMP);
	if (cmp == hpet_t0_seen_cmp)
		return 1;
	hpet_t0_seen_cmp = cmp;
	return 0;
}

static void hpet_legacy_set_mode(enum clock_event_mode mode, struct clock_event_device *evt)
{
	unsigned long cfg;
	hpet_t0_periodic = 0;
	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC: {
		u64 delta = (u64)(NSEC_PER_SEC / HZ) * evt->mult;
		delta >>= evt->shift;
		unsigned long now = hpet_readl(HPET_COUNTER);
		unsigned long cmp = now + (unsigned long)delta;
		cfg = hpet_readl(HPET_T0_CFG);
		cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
		hpet_writel(cfg, HPET_T0_CFG);
		// After SETVAL the first write sets the comparator, the second
		// the period.
		hpet_writel(cmp, HPET_T0_CMP);
		udelay(1);
		hpet_writel((unsigned long)delta, HPET_T0_CMP);
		hpet_t0_seen_cmp = cmp;
		hpet_t0_periodic = 1;
		break;
	}
	case CLOCK_EVT_MODE_ONESHOT:
		cfg = hpet_readl(HPET_T0_CFG);
		cfg &= ~HPET_TN_PERIODIC;
		cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
		hpet_writel(cfg, HPET_T0_CFG);
		break;
	case CLOCK_EVT_MODE_UNUSED:
	case CLOCK_EVT_MODE_SHUTDOWN:
		cfg = hpet_readl(HPET_T0_CFG);
		cfg &= ~HPET_TN_ENABLE;
		hpet_writel(cfg, HPET_T0_CFG);
		break;
	case CLOCK_EVT_MODE_RESUME:
		cfg = hpet_readl(HPET_CFG);
		hpet_writel(cfg | HPET_CFG_LEGACY, HPET_CFG);
		break;
	}
}

static int hpet_legacy_next_event(unsigned long delta, struct clock_event_device *evt)
{
	unsigned long cnt = hpet_readl(HPET_COUNTER) + delta;
	hpet_writel(cnt, HPET_T0_CMP);
	// Past already: the core retries with a later time.
	return (long)(hpet_readl(HPET_COUNTER) - cnt) > 0 ? -ETIME : 0;
}

static struct clock_event_device hpet_clockevent = {
	.name = "hpet",
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT,
	.shift = 32,
	.rating = 50,
	.irq = 0,
	.set_next_event = hpet_legacy_next_event,
	.set_mode = hpet_legacy_set_mode,
};

static void hpet_legacy_clockevent_register(void)
{
	unsigned long cfg = hpet_readl(HPET_CFG);
	hpet_writel(cfg | HPET_CFG_LEGACY, HPET_CFG);
	hpet_legacy_int_enabled = 1;

	u64 freq = 1000000000000000ULL;
	do_div(freq, hpet_period);
	hpet_clockevent.mult = div_sc((unsigned long)freq, NSEC_PER_SEC, hpet_clockevent.shift);
	hpet_clockevent.max_delta_ns = clockevent_delta2ns(0x7FFFFFFF, &hpet_clockevent);
	hpet_clockevent.min_delta_ns = clockevent_delta2ns(0x30, &hpet_clockevent);
	hpet_clockevent.cpumask = cpumask_of_cpu(smp_processor_id());
	clockevents_register_device(&hpet_clockevent);
	global_clock_event = &hpet_clockevent;
	printk(KERN_DEBUG "hpet clockevent registered\n");
}

// ---- Set-up ----

KAPI int hpet_enable(void)
{
	if (!is_hpet_capable())
		return 0;

	hpet_virt_address = ioremap_nocache(hpet_address, HPET_MMAP_SIZE);
	if (hpet_virt_address) {
		hpet_period = hpet_readl(HPET_PERIOD);
		unsigned long id = hpet_readl(HPET_ID);
		if (hpet_period >= HPET_MIN_PERIOD && hpet_period <= HPET_MAX_PERIOD &&
		    !hpet_clocksource_register()) {
			// Without legacy replacement timer 0 cannot drive line 0.
			if (id & HPET_ID_LEGSUP) {
				hpet_legacy_clockevent_register();
				return 1;
			}
			return 0;
		}
		iounmap(hpet_virt_address);
		hpet_virt_address = nullptr;
	}
	boot_hpet_disable = 1;
	return 0;
}

// The remaining timers are the /dev/hpet driver's, which takes them when it
// is built; here only the chipset-quirk path may still switch the HPET on.
static int __init hpet_late_init(void)
{
	if (boot_hpet_disable)
		return -ENODEV;
	if (!hpet_address) {
		if (!force_hpet_address)
			return -ENODEV;
		hpet_address = force_hpet_address;
		(void)hpet_enable();
		if (!hpet_virt_address)
			return -ENODEV;
	}
	return 0;
}
fs_initcall(hpet_late_init);

KAPI void hpet_disable(void)
{
	if (!is_hpet_capable() || !hpet_virt_address)
		return;
	unsigned long cfg = hpet_readl(HPET_CFG);
	if (hpet_legacy_int_enabled) {
		cfg &= ~HPET_CFG_LEGACY;
		hpet_legacy_int_enabled = 0;
	}
	cfg &= ~HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}
