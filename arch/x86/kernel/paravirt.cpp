// The paravirt operation tables with their native (bare-hardware) back-end.
// The interrupt-flag table is in place; the others join it with the
// processor set-up.
#include <asm/paravirt.h>
#include <asm/irqflags.h>

static unsigned long native_save_fl(void)
{
	unsigned long f;
	__asm__ __volatile__("pushfl; popl %0" : "=r"(f) : : "memory");
	return f;
}

static void native_restore_fl(unsigned long f)
{
	__asm__ __volatile__("pushl %0; popfl" : : "g"(f) : "memory", "cc");
}

static void native_irq_disable(void) { __asm__ __volatile__("cli" ::: "memory"); }
static void native_irq_enable(void) { __asm__ __volatile__("sti" ::: "memory"); }
static void native_safe_halt(void) { __asm__ __volatile__("sti; hlt" ::: "memory"); }
static void native_halt(void) { __asm__ __volatile__("hlt" ::: "memory"); }

KAPI void native_init_IRQ(void);

struct pv_irq_ops pv_irq_ops = {
	native_init_IRQ,
	native_save_fl,
	native_restore_fl,
	native_irq_disable,
	native_irq_enable,
	native_safe_halt,
	native_halt,
};
