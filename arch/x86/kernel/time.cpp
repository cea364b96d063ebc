// The CMOS clock and the timer interrupt: byte access to the CMOS registers,
// the wall clock read at boot and written back by NTP, the handler of line 0
// that drives the global clock-event device, and the order of the clocks'
// set-up at boot.
#include <asm/mc146818rtc.h>
#include <asm/tsc.h>
#include <asm/i8253.h>
#include <asm/hw_irq.h>
#include <asm/hpet.h>
#include <asm/io_apic.h>
#include <asm/io.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <kavix/start_kernel.h>
#include <kavix/clockchips.h>
#include <kavix/interrupt.h>
#include <kavix/hardirq.h>
#include <kavix/spinlock.h>
#include <kavix/smp.h>
#include <kavix/init.h>
#include <kavix/profile.h>
#include <asm/hpet.h>
#include <asm/hw_irq.h>


void (*late_time_init)(void);

// ---- CMOS registers -----------------------------------------------------------------

volatile unsigned long cmos_lock;
DEFINE_SPINLOCK(rtc_lock);

// The NMI path rewrites port 0x70 too: it recognises its own CPU in the lock
// word and restores the index we hold instead of waiting for us.
static inline void lock_cmos(unsigned char reg)
{
	unsigned long mine = ((unsigned long)(smp_processor_id() + 1) << 8) | reg;
	while (!__sync_bool_compare_and_swap(&cmos_lock, 0UL, mine))
		cpu_relax();
}

static inline void unlock_cmos(void) { __sync_lock_release(&cmos_lock); }

// No platform of ours needs the CMOS clock left alone by NTP.
int no_sync_cmos_clock;

KAPI unsigned char rtc_cmos_read(unsigned char addr)
{
	IrqSaveGuard irqs;
	lock_cmos(addr);
	outb(addr, RTC_PORT(0));
	io_delay();
	unsigned char val = inb(RTC_PORT(1));
	io_delay();
	unlock_cmos();
	return val;
}

KAPI void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	IrqSaveGuard irqs;
	lock_cmos(addr);
	outb(addr, RTC_PORT(0));
	io_delay();
	outb(val, RTC_PORT(1));
	io_delay();
	unlock_cmos();
}

// ---- The persistent clock -------------------------------------------------------------

KAPI int set_rtc_mmss(unsigned long nowtime)
{
	SpinIrqSaveGuard guard(&rtc_lock);
	return set_wallclock(nowtime);
}

KAPI int update_persistent_clock(struct timespec now) { return set_rtc_mmss((unsigned long)now.tv_sec); }

KAPI unsigned long read_persistent_clock(void)
{
	SpinIrqSaveGuard guard(&rtc_lock);
	return get_wallclock();
}

// ---- The timer interrupt ------------------------------------------------------------

// Set by the IO-APIC's timer check when the 8259A must be acknowledged by
// hand (the timer routed through it in virtual-wire mode).
int timer_ack;

KAPI irqreturn_t timer_interrupt(int irq, void *dev_id)
{
	irq_stat[smp_processor_id()].irq0_irqs++;

	if (timer_ack) {
		// OCW3 poll: reading the master acknowledges the interrupt.
		SpinGuard guard(&i8259A_lock);
		outb(0x0c, 0x20);
		inb(0x20);
	}

	if (hpet_periodic_echo())
		return IRQ_HANDLED;
	global_clock_event->event_handler(global_clock_event);
	return IRQ_HANDLED;
}

static struct irqaction irq0 = {
	.handler = timer_interrupt,
	.flags = IRQF_DISABLED | IRQF_NOBALANCING | IRQF_IRQPOLL,
	.mask = CPU_MASK_NONE,
	.name = "timer",
};

// Line 0 for the tick, handled on CPU 0 only. The platform may replace this.
KAPI void time_init_hook(void)
{
	irq0.mask = cpumask_of_cpu(0);
	(void)setup_irq(0, &irq0);
}

// ---- Profiling ---------------------------------------------------------------------------

#define KERNEL_CS_MASKED 0x60

// A tick inside a lock function is charged to the code that took the lock:
// the return address is on the stack, after the saved flags of the
// interrupt-disabling forms.
KAPI unsigned long profile_pc(struct pt_regs *regs)
{
	unsigned long pc = regs->eip;
	if (!(regs->eflags & 0x00020000) && (regs->xcs & 0xfc) == KERNEL_CS_MASKED && in_lock_functions(pc)) {
		// The kernel's interrupt frame has no esp: the interrupted stack
		// begins where the frame ends.
		unsigned long *sp = (unsigned long *)&regs->esp;
		if (sp[0] >> 22)
			return sp[0];
		if (sp[1] >> 22)
			return sp[1];
	}
	return pc;
}

// ---- Set-up ------------------------------------------------------------------------------

KAPI void __init hpet_time_init(void)
{
	// Without an HPET the PIT gives the tick.
	if (!hpet_enable())
		setup_pit_timer();
	time_init_hook();
}

KAPI void __init time_init(void)
{
	tsc_init();
	// The tick starts once the allocator is up: interrupt set-up may need it.
	late_time_init = pv_time_ops.time_init;
}
