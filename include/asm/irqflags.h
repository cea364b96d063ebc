// The interrupt flag, always reached through the paravirt interrupt table so a
// hypervisor back-end can take it over.
#pragma once

#include <asm/paravirt.h>

#define X86_EFLAGS_IF 0x00000200

static __always_inline unsigned long __raw_local_save_flags(void) { return paravirt_save_fl(); }
static __always_inline void raw_local_irq_restore(unsigned long flags) { paravirt_restore_fl(flags); }
static __always_inline void raw_local_irq_disable(void) { paravirt_irq_disable(); }
static __always_inline void raw_local_irq_enable(void) { paravirt_irq_enable(); }
static inline void raw_safe_halt(void) { PVOP_VCALL(pv_irq_ops.safe_halt); }
static inline void halt(void) { PVOP_VCALL(pv_irq_ops.halt); }

static __always_inline unsigned long __raw_local_irq_save(void)
{
	unsigned long flags = __raw_local_save_flags();
	raw_local_irq_disable();
	return flags;
}

static inline bool raw_irqs_disabled_flags(unsigned long flags) { return !(flags & X86_EFLAGS_IF); }

#define local_save_flags(flags) ((flags) = __raw_local_save_flags())
#define local_irq_save(flags) ((flags) = __raw_local_irq_save())
#define local_irq_restore(flags) raw_local_irq_restore(flags)
#define local_irq_disable() raw_local_irq_disable()
#define local_irq_enable() raw_local_irq_enable()
#define irqs_disabled() raw_irqs_disabled_flags(__raw_local_save_flags())
#define safe_halt() raw_safe_halt()

// Scope guard: interrupts off for the lifetime of the object, restored after.
class IrqSaveGuard {
public:
	__always_inline IrqSaveGuard() : flags_(__raw_local_irq_save()) {}
	__always_inline ~IrqSaveGuard() { raw_local_irq_restore(flags_); }
	IrqSaveGuard(const IrqSaveGuard &) = delete;
	IrqSaveGuard &operator=(const IrqSaveGuard &) = delete;

private:
	unsigned long flags_;
};
