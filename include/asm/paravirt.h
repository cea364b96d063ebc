// Replaceable tables of privileged processor operations. The native back-end
// fills them at boot; a hypervisor back-end may overwrite slots before use.
// Only the interrupt-flag table is in place so far; the others join it with
// the processor set-up.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

struct pv_irq_ops {
	void (*init_IRQ)(void);
	unsigned long (*save_fl)(void);
	void (*restore_fl)(unsigned long);
	void (*irq_disable)(void);
	void (*irq_enable)(void);
	void (*safe_halt)(void);
	void (*halt)(void);
};

extern "C" struct pv_irq_ops pv_irq_ops;
